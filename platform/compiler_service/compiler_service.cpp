/*
 * Plays the part of a compiler service by answering requests with programs registered in advance
 * instead of compiling. A compile request is logged, takes the oldest injected fault, and has its
 * key data parsed for a one-byte token that selects a program. The program is then serialised into
 * an object image whose sections carry code and FlatBuffers metadata, and the reply goes to the
 * handler either on the calling thread or through the global dispatch queue. The programs, faults,
 * request log and held answers are shared between threads under one mutex, while installation
 * settings have a process-wide state with its own lock. Faults and programs must be in place
 * before the request they are meant to affect, because both are read when it arrives.
 */
#include "platform/compiler_service/compiler_service.h"

#include <dlfcn.h>

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/compiler_service/metadata_schema.h"
#include "platform/system/digest.h"
#include "platform/system/dispatch.h"

namespace {

constexpr uint32_t kStreamHead = 0x100;
constexpr uint32_t kStreamEnd = 0x60;
// Reflection option bits of the pipeline options, and the debug-instrumentation bit.
constexpr uint64_t kReflectionOptionBits = 0x330003;
constexpr uint64_t kDebugInstrumentationOption = 0x1000000;

// A table written field by field; children (vectors, strings, tables) are made before it starts.
class TableWriter {
public:
    // The constructor already opens the table, and FlatBuffers permits no string, vector or other
    // table to be built until it is closed. Offsets for children must therefore exist before a
    // writer is constructed, and two writers on one builder may not overlap.
    explicit TableWriter(flatbuffers::FlatBufferBuilder& builder) : _b(builder), _start(builder.StartTable()) {}
    template <class T>
    TableWriter& scalar(unsigned field, T value)
    {
        // Passing T{} as the default makes the builder leave a zero value out of the table by
        // default. A reader then sees the field as absent and reads its own default, so zero and
        // "not given" look the same for scalars and flags.
        _b.AddElement<T>(TKCMetadata::fieldSlot(field), value, T{});
        return *this;
    }
    TableWriter& flag(unsigned field, bool value) { return scalar<uint8_t>(field, value ? 1 : 0); }
    TableWriter& child(unsigned field, flatbuffers::uoffset_t offset)
    {
        // A null offset is dropped by the builder, so the field stays absent rather than pointing
        // nowhere.
        _b.AddOffset(TKCMetadata::fieldSlot(field), flatbuffers::Offset<void>(offset));
        return *this;
    }
    flatbuffers::uoffset_t end() { return _b.EndTable(_start); }

private:
    flatbuffers::FlatBufferBuilder& _b;
    // The position returned when the table was opened; EndTable needs it to work out which fields
    // belong to this table.
    flatbuffers::uoffset_t _start;
};

// Closes the buffer with its root offset and copies the bytes out, since the builder owns its
// storage and frees it when it goes out of scope. The builder must have no open table at this
// point.
std::vector<uint8_t> finished(flatbuffers::FlatBufferBuilder& builder, flatbuffers::uoffset_t root)
{
    builder.Finish(flatbuffers::Offset<void>(root));
    return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// Fields given later replace earlier ones of the same number, whatever type either was written as.
void mergeFields(TKCTableFields& into, const TKCTableFields& from)
{
    // A field number may sit in one of twelve typed maps. Clearing the number from each of them
    // before storing keeps one value per field; otherwise a field first given as u8 and later as
    // u32 would be written twice into the same slot.
    auto erase = [&](unsigned f) {
        into.u8.erase(f), into.i8.erase(f), into.u16.erase(f), into.i32.erase(f), into.u32.erase(f);
        into.u64.erase(f), into.flags.erase(f), into.u8Vectors.erase(f), into.u32Vectors.erase(f);
        into.u64Vectors.erase(f), into.strings.erase(f), into.tableVectors.erase(f);
    };
    auto take = [&](const auto& source, auto& target) {
        for (const auto& [f, v] : source) {
            erase(f);
            target[f] = v;
        }
    };
    // The order of these calls settles a clash inside `from` itself: with field 5 present both as
    // u8 and as u32, the u32 value is taken later and is the one that stays.
    take(from.u8, into.u8);
    take(from.i8, into.i8);
    take(from.u16, into.u16);
    take(from.i32, into.i32);
    take(from.u32, into.u32);
    take(from.u64, into.u64);
    take(from.flags, into.flags);
    take(from.u8Vectors, into.u8Vectors);
    take(from.u32Vectors, into.u32Vectors);
    take(from.u64Vectors, into.u64Vectors);
    take(from.strings, into.strings);
    take(from.tableVectors, into.tableVectors);
}

// Writes a table of the fields and the given child offsets (made before).
flatbuffers::uoffset_t writeTable(flatbuffers::FlatBufferBuilder& b, const TKCTableFields& fields,
                                  std::map<unsigned, flatbuffers::uoffset_t> children = {})
{
    // Tables inside vectors are written first, by recursion, so that their offsets are known when
    // the vector is created. The map of children was passed by value, so entries added here are
    // not seen by the caller, and a vector of the same field number replaces a child the caller
    // gave.
    for (const auto& [f, tables] : fields.tableVectors) {
        std::vector<flatbuffers::Offset<void>> offsets;
        for (const TKCTableFields& t : tables) offsets.emplace_back(writeTable(b, t));
        children[f] = b.CreateVector(offsets).o;
    }
    for (const auto& [f, v] : fields.u8Vectors) children[f] = b.CreateVector(v).o;
    for (const auto& [f, v] : fields.u32Vectors) children[f] = b.CreateVector(v).o;
    for (const auto& [f, v] : fields.u64Vectors) children[f] = b.CreateVector(v).o;
    for (const auto& [f, v] : fields.strings) children[f] = b.CreateString(v).o;
    // From here on nothing with its own storage may be created on the builder: the remaining steps
    // add inline scalars and offsets gathered above.
    TableWriter t(b);
    for (const auto& [f, v] : fields.u64) t.scalar<uint64_t>(f, v);
    for (const auto& [f, v] : fields.u32) t.scalar<uint32_t>(f, v);
    for (const auto& [f, v] : fields.u16) t.scalar<uint16_t>(f, v);
    for (const auto& [f, v] : fields.i32) t.scalar<int32_t>(f, v);
    for (const auto& [f, v] : fields.u8) t.scalar<uint8_t>(f, v);
    for (const auto& [f, v] : fields.i8) t.scalar<int8_t>(f, v);
    for (const auto& [f, v] : fields.flags) t.flag(f, v);
    for (const auto& [f, o] : children) t.child(f, o);
    return t.end();
}

// A vector of tables, each made by `make` from one element.
template <class T, class F>
flatbuffers::uoffset_t tableVector(flatbuffers::FlatBufferBuilder& b, const std::vector<T>& items, F make)
{
    // The tables are completed one after another in item order, and the vector of their offsets
    // follows. An empty list still yields a real vector of length zero, so callers that want the
    // field absent must test for emptiness themselves.
    std::vector<flatbuffers::Offset<void>> tables;
    for (const T& item : items) tables.emplace_back(make(item));
    return b.CreateVector(tables).o;
}

// ---- Fragment stage tables
flatbuffers::uoffset_t writeNestedTable(flatbuffers::FlatBufferBuilder& b, const TKCNestedTable& table)
{
    // Works depth first: a child table is finished before its parent is started, which is the
    // order FlatBuffers requires at whatever depth the tree has.
    std::map<unsigned, flatbuffers::uoffset_t> children;
    for (const auto& [field, child] : table.children) children[field] = writeNestedTable(b, child);
    return writeTable(b, table.fields, children);
}

// The module metadata buffer and the position of its relocation origin (the first element of the program
// table's field 13 vector).
std::pair<std::vector<uint8_t>, size_t> moduleMetadata(const TKCCannedProgram& p)
{
    flatbuffers::FlatBufferBuilder b(256);
    std::map<unsigned, flatbuffers::uoffset_t> children;
    TKCTableFields program;
    for (unsigned i = 0; i < TKCMetadata::Program::kResourceMaskCount; ++i)
        program.u64[TKCMetadata::Program::kResourceMaskFirst + i] = p.resourceMasks[i];
    // Merged after the resource masks, so a mask field that the program also lists in its module
    // fields takes the value listed there.
    mergeFields(program, p.moduleProgram);
    // The constant data (field 13) is written here, where the relocation origin is taken from it: the
    // given bytes, else the zero words of the link module's origin vector.
    const auto given = program.u8Vectors.find(TKCMetadata::Program::kConstantData);
    // The vector is written here and then removed from the field set. Left in place, writeTable
    // would write a second copy and point the table at that one, while the offset kept in
    // `children` would still name the first, and relocations would be applied to bytes the table
    // does not use.
    if (given != program.u8Vectors.end()) {
        children[TKCMetadata::Program::kConstantData] = b.CreateVector(given->second).o;
        program.u8Vectors.erase(given);
    } else if (p.link.relocationOriginWords) {
        // The length is given in 32-bit words, so a count of 2 makes a vector of 8 zero bytes.
        // They give relocations a place to land when the program brings no constant data.
        children[TKCMetadata::Program::kConstantData] =
            b.CreateVector(std::vector<uint8_t>(4 * size_t{*p.link.relocationOriginWords}, 0)).o;
    }
    if (!p.arguments.empty())
        children[TKCMetadata::Program::kArguments] =
            tableVector(b, p.arguments, [&](const TKCTableFields& f) { return writeTable(b, f); });
    for (const auto& [field, tables] : p.moduleProgramTables)
        children[field] = tableVector(b, tables, [&](const TKCTableFields& f) { return writeTable(b, f); });
    // writeTable receives a copy of `children`, so the local map still holds the offset of the
    // constant data when the origin is looked up after the buffer is finished.
    const auto programTable = writeTable(b, program, children);
    // Zero stands in for an absent table here and in the similar lines below. It does not reach
    // the root, because the fields are added under the same conditions that made the tables.
    const flatbuffers::uoffset_t intersectionTable = p.intersection ? writeTable(b, *p.intersection) : 0;
    const flatbuffers::uoffset_t stageTable = p.backendStage ? writeTable(b, *p.backendStage) : 0;
    const TKCNestedTable* fragmentInfo = p.fragmentTables && p.fragmentTables->shaderInfo ? &*p.fragmentTables->shaderInfo : nullptr;
    const flatbuffers::uoffset_t fragmentInfoTable = fragmentInfo ? writeNestedTable(b, *fragmentInfo) : 0;
    TableWriter root(b);
    if (fragmentInfo) root.child(TKCMetadata::FragmentRoot::kFragmentShaderInfo, fragmentInfoTable);
    // Without the binding table the program table is still in the buffer, but the root does not
    // refer to it. The relocation origin is computed either way.
    if (p.withBindingTable) root.child(TKCMetadata::Root::kProgram, programTable);
    if (p.backendStage) root.child(TKCMetadata::Root::kStage, stageTable);
    if (p.intersection) root.child(TKCMetadata::Root::kIntersection, intersectionTable);
    std::vector<uint8_t> bytes = finished(b, root.end());
    const auto origin = children.find(TKCMetadata::Program::kRelocationOrigin);
    // Offsets count from the end of the buffer; the vector's length word precedes its elements.
    const size_t at = origin == children.end() ? 0 : bytes.size() - origin->second + 4;
    return {std::move(bytes), at};
}

// Writes one function's metadata as a buffer of its own, with a program table and a function table
// under one root. The same layout serves the entry, the linked symbols and the metadata-only
// names.
std::vector<uint8_t> functionMetadata(const TKCFunctionMetadata& tables)
{
    flatbuffers::FlatBufferBuilder b(256);
    const auto programTable = writeTable(b, tables.program);
    const auto functionTable = writeTable(b, tables.function);
    TableWriter root(b);
    root.child(TKCMetadata::Root::kProgram, programTable).child(TKCMetadata::Root::kFunction, functionTable);
    return finished(b, root.end());
}

// The entry's metadata: the program's figures, then the link module's further fields.
TKCFunctionMetadata entryMetadata(const TKCCannedProgram& p, uint32_t spillBytes)
{
    // The spill size comes in as a parameter because a fault may replace the program's own figure.
    // The link module's fields are merged last, so they can override the figures set here, even
    // with a different integer type.
    TKCFunctionMetadata m;
    m.program.u32[TKCMetadata::Program::kTemporaryRegisters] = p.temporaryRegisters;
    m.program.u32[TKCMetadata::Program::kSpillBytes] = spillBytes;
    m.program.u32[TKCMetadata::Program::kPerInvocationSizeA] = p.perInvocationSizeA;
    m.program.u32[TKCMetadata::Program::kInterfaceRegisters] = p.interfaceRegisters;
    m.program.u32[TKCMetadata::Program::kPerInvocationSizeB] = p.perInvocationSizeB;
    m.program.flags[TKCMetadata::Program::kLargeStack] = p.largeStack;
    mergeFields(m.program, p.link.entry.program);
    mergeFields(m.function, p.link.entry.function);
    return m;
}

std::string hex(std::span<const uint8_t> bytes)
{
    std::string out;
    // Two digits and the terminating zero. The format pads to two digits, so byte 0x0a becomes
    // "0a" and a digest of 32 bytes gives 64 characters.
    char digits[3];
    for (uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

flatbuffers::uoffset_t visibleFunctionVector(flatbuffers::FlatBufferBuilder& b, const std::vector<std::string>& names,
                                             const std::vector<uint64_t>& offsets = {})
{
    // Counts along with the calls of the lambda, which tableVector makes in the order of the
    // names. With three names and one offset, the first table gets the offset and the other two
    // are written with a name alone.
    size_t i = 0;
    return tableVector(b, names, [&](const std::string& name) {
        TKCTableFields f;
        f.strings[TKCMetadata::VisibleFunction::kName] = name;
        if (i < offsets.size()) f.u64[TKCMetadata::VisibleFunction::kOffset] = offsets[i];
        ++i;
        return writeTable(b, f);
    });
}

std::vector<uint8_t> linkMetadata(const TKCCannedProgram& p, std::span<const uint8_t> keyData)
{
    namespace ML = TKCMetadata::ModuleLink;
    flatbuffers::FlatBufferBuilder b(256);
    // The hash is taken over the raw key bytes, so replies built from the same program for
    // different keys still differ in their link metadata.
    const SysSHA256Digest digest = SysSHA256(keyData.data(), keyData.size());
    TKCTableFields module;
    module.u32[ML::kModuleId] = p.moduleId;
    module.strings[ML::kTypeName] = "function";
    module.u32[ML::kDataSize] = static_cast<uint32_t>(p.data.size());
    module.u32[ML::kDataAlignment] = 16;
    module.strings[ML::kRequestHash] = hex(digest);
    // The link module's own values replace the ones set above, including the type name and the
    // request hash.
    mergeFields(module, p.link.moduleLink);

    std::map<unsigned, flatbuffers::uoffset_t> children;
    const TKCLinkModule& link = p.link;
    if (!link.moduleDataSymbols.empty())
        children[ML::kModuleDataSymbols] = tableVector(b, link.moduleDataSymbols, [&](const auto& symbol) {
            TKCTableFields f;
            f.strings[TKCMetadata::ModuleDataSymbol::kName] = symbol.first;
            f.u32[TKCMetadata::ModuleDataSymbol::kValue] = symbol.second;
            return writeTable(b, f);
        });
    if (!link.constantSamplers.empty())
        children[ML::kConstantSamplers] = tableVector(b, link.constantSamplers, [&](const auto& keys) {
            TKCTableFields f;
            f.u64[TKCMetadata::ConstantSampler::kKey1] = keys.first;
            f.u64[TKCMetadata::ConstantSampler::kKey2] = keys.second;
            return writeTable(b, f);
        });
    if (!link.visibleFunctions.empty()) children[ML::kVisibleFunctions] = visibleFunctionVector(b, link.visibleFunctions, link.visibleFunctionOffsets);
    for (const auto& [field, tables] : p.moduleLinkTables)
        children[field] = tableVector(b, tables, [&](const TKCTableFields& f) { return writeTable(b, f); });
    const auto moduleTable = writeTable(b, module, children);

    // Optionals separate "not wanted" from "present but empty". A list of functions that is given
    // but has no names still produces an empty vector and the table around it.
    std::optional<flatbuffers::uoffset_t> listed;
    if (link.listedFunctions || p.statelessMasks) {
        std::optional<flatbuffers::uoffset_t> functions, masks;
        if (link.listedFunctions) functions = visibleFunctionVector(b, *link.listedFunctions);
        if (p.statelessMasks)
            masks = tableVector(b, *p.statelessMasks, [&](const TKCTableFields& f) { return writeTable(b, f); });
        // Both vectors were completed before this table is opened; making one of them between its
        // fields would break the builder's nesting rule.
        TableWriter t(b);
        if (functions) t.child(TKCMetadata::ListedFunctions::kFunctions, *functions);
        if (masks) t.child(TKCMetadata::ListedFunctions::kStatelessMasks, *masks);
        listed = t.end();
    }
    std::optional<flatbuffers::uoffset_t> postTessellation, meshForm;
    if (p.postTessellation) postTessellation = writeTable(b, *p.postTessellation);
    // The flag alone yields a table, empty unless sub-tables were given, which marks the reply as
    // a mesh form. Sub-tables are ignored if neither the flag nor the mesh table is set.
    if (p.meshForm || p.meshTable) {
        std::map<unsigned, flatbuffers::uoffset_t> meshChildren;
        for (const auto& [field, table] : p.meshTableTables) meshChildren[field] = writeTable(b, table);
        meshForm = writeTable(b, p.meshTable.value_or(TKCTableFields{}), meshChildren);
    }
    std::optional<flatbuffers::uoffset_t> stage;
    // One of these four sources is enough to produce the stage table, so a program that sets just
    // varyings needs no stage fields. Varyings and outputs are stored after the general sub-tables
    // and replace one with the same field number.
    if (p.stageVaryings || p.vertexOutputs || p.stageTable || !p.stageTables.empty()) {
        std::map<unsigned, flatbuffers::uoffset_t> stageChildren;
        for (const auto& [field, table] : p.stageTables) stageChildren[field] = writeTable(b, table);
        if (p.stageVaryings) stageChildren[TKCMetadata::Stage::kVaryings] = writeTable(b, *p.stageVaryings);
        if (p.vertexOutputs)
            stageChildren[TKCMetadata::Stage::kOutputs] =
                tableVector(b, *p.vertexOutputs, [&](const TKCTableFields& f) { return writeTable(b, f); });
        TKCTableFields fields = p.stageTable.value_or(TKCTableFields{});
        stage = writeTable(b, fields, stageChildren);
    }
    std::optional<flatbuffers::uoffset_t> vertexVaryings;
    if (p.vertexVaryings) vertexVaryings = writeTable(b, *p.vertexVaryings);
    std::optional<flatbuffers::uoffset_t> computeLoadStage, objectLoadStage;
    if (p.computeLoadStage) computeLoadStage = writeTable(b, *p.computeLoadStage);
    // The sub-tables depend on the stage itself: without an object load stage they are not
    // written, even when the program lists some.
    if (p.objectLoadStage) {
        std::map<unsigned, flatbuffers::uoffset_t> sizes;
        for (const auto& [field, table] : p.objectLoadStageTables) sizes[field] = writeTable(b, table);
        objectLoadStage = writeTable(b, *p.objectLoadStage, sizes);
    }
    std::optional<flatbuffers::uoffset_t> pass, fragmentLoad;
    if (p.fragmentTables && p.fragmentTables->pass) pass = writeNestedTable(b, *p.fragmentTables->pass);
    if (p.fragmentTables && p.fragmentTables->fragmentLoad) fragmentLoad = writeNestedTable(b, *p.fragmentTables->fragmentLoad);
    // The root comes last because the tables above must be closed first. An optional without a
    // value leaves its root field out, which a reader can tell apart from an empty table.
    TableWriter root(b);
    root.child(TKCMetadata::LinkRoot::kModuleLink, moduleTable);
    if (pass) root.child(TKCMetadata::FragmentLinkRoot::kPass, *pass);
    if (fragmentLoad) root.child(TKCMetadata::FragmentLinkRoot::kFragmentLoad, *fragmentLoad);
    if (stage) root.child(TKCMetadata::LinkRoot::kStage, *stage);
    if (vertexVaryings) root.child(TKCMetadata::LinkRoot::kVaryings, *vertexVaryings);
    if (computeLoadStage) root.child(TKCMetadata::LinkRoot::kComputeLoadStage, *computeLoadStage);
    if (objectLoadStage) root.child(TKCMetadata::LinkRoot::kObjectLoadStage, *objectLoadStage);
    if (listed) root.child(TKCMetadata::LinkRoot::kListedFunctions, *listed);
    if (postTessellation) root.child(TKCMetadata::LinkRoot::kPostTessellation, *postTessellation);
    if (meshForm) root.child(TKCMetadata::LinkRoot::kMeshForm, *meshForm);
    return finished(b, root.end());
}

std::vector<uint8_t> archLinkMetadata(const TKCCannedProgram& p)
{
    flatbuffers::FlatBufferBuilder b(64);
    TKCTableFields limits;
    limits.u32[TKCMetadata::ArchLimits::kImageblockBytesPerThread] = p.imageblockBytesPerThread;
    limits.flags[TKCMetadata::ArchLimits::kImageblockFlag] = p.imageblockFlag;
    // Explicit limits win over the two plain imageblock values, since merging replaces fields of
    // the same number.
    if (p.archLimits) mergeFields(limits, *p.archLimits);
    const auto limitsTable = writeTable(b, limits);
    const flatbuffers::uoffset_t tileTable = p.archTile ? writeTable(b, *p.archTile) : 0;
    const TKCNestedTable* fragment = p.fragmentTables && p.fragmentTables->archFragment ? &*p.fragmentTables->archFragment : nullptr;
    const flatbuffers::uoffset_t fragmentTable = fragment ? writeNestedTable(b, *fragment) : 0;
    TableWriter root(b);
    root.child(TKCMetadata::ArchRoot::kLimits, limitsTable);
    if (fragment) root.child(TKCMetadata::FragmentArchRoot::kFragment, fragmentTable);
    if (p.archTile) root.child(TKCMetadata::ArchRoot::kTile, tileTable);
    return finished(b, root.end());
}

std::vector<uint8_t> statsMetadata(const TKCCannedProgram& p)
{
    flatbuffers::FlatBufferBuilder b(64);
    // The vector is built before the root is opened, even when there are no phases; in that case
    // it remains in the buffer without a reference to it.
    const auto phases = tableVector(b, p.compilePhaseTicks, [&](uint64_t ticks) {
        TKCTableFields f;
        f.u64[TKCMetadata::StatsPhase::kTicks] = ticks;
        return writeTable(b, f);
    });
    TableWriter root(b);
    // A tick count of zero is dropped by the scalar writer, so it reads like a count that was not
    // given.
    if (p.compileTicks) root.scalar<uint64_t>(TKCMetadata::StatsRoot::kTicks, *p.compileTicks);
    if (!p.compilePhaseTicks.empty()) root.child(TKCMetadata::StatsRoot::kPhases, phases);
    return finished(b, root.end());
}

std::vector<uint8_t> telemetryMetadata(const std::vector<std::pair<std::string, uint32_t>>& entries)
{
    flatbuffers::FlatBufferBuilder b(64);
    // Names and values become two parallel vectors: the value at index 2 belongs to the name at
    // index 2. Both are filled in one loop to keep that pairing, and the strings must exist before
    // the vector of their offsets.
    std::vector<flatbuffers::Offset<flatbuffers::String>> names;
    std::vector<uint32_t> values;
    for (const auto& [name, value] : entries) {
        names.push_back(b.CreateString(name));
        values.push_back(value);
    }
    const auto nameVector = b.CreateVector(names).o;
    const auto valueVector = b.CreateVector(values).o;
    TableWriter root(b);
    root.child(TKCMetadata::TelemetryRoot::kNames, nameVector).child(TKCMetadata::TelemetryRoot::kValues, valueVector);
    return finished(b, root.end());
}

std::vector<uint8_t> countersMetadata(const TKCTableFields& counters)
{
    flatbuffers::FlatBufferBuilder b(64);
    // The counters table is itself the root, unlike the other metadata buffers, which wrap their
    // tables in one.
    return finished(b, writeTable(b, counters));
}

void padTo(std::vector<uint8_t>& bytes, size_t alignment)
{
    // Rounds the size up with zero bytes: for an alignment of 16, 13 becomes 16, 16 stays 16 and
    // 17 becomes 32. The alignment must not be zero, as it is a divisor.
    bytes.resize((bytes.size() + alignment - 1) / alignment * alignment, 0);
}

Ref<KLNData> dataOf(const std::string& text)
{
    return KLNData::dataWithBytes(text.data(), text.size());
}

template <class Layout>
Ref<KLNData> dataOf(const SysRecord<Layout>& record)
{
    return KLNData::dataWithBytes(record.bytes, sizeof record.bytes);
}

// The reflection blob of a function for the reflection kinds of the options.
Ref<KLNData> reflectionOf(const std::string& name, uint64_t options)
{
    char kinds[24];
    // Bits outside the reflection mask are removed first, so options 0x1000001 and 0x1 give the
    // same text, "0x1". The buffer has room for the prefix, sixteen digits and the terminating
    // zero.
    std::snprintf(kinds, sizeof kinds, "0x%llx", static_cast<unsigned long long>(options & kReflectionOptionBits));
    return dataOf("reflection of " + name + " for options " + kinds);
}

// The identity under which driver programs are archived: SHA-256 of their key data.
KLNUINT256_t keyIdentity(const KLNData* keyData)
{
    // Must stay in step with how entries are added to an archive, since the lookup compares this
    // value. Null key data gives a default identity instead of a hash.
    return keyData ? SysSHA256(keyData->bytes(), keyData->length()) : KLNUINT256_t{};
}

const char* messageOf(const std::optional<std::string>& message)
{
    // The pointer borrows from the optional, so the optional has to outlive its use. The reply
    // closures keep the owning answer object alive while the handler runs for this reason.
    return message ? message->c_str() : nullptr;
}

}  // namespace

std::optional<TKCKeyStream> TKCParseKeyStream(std::span<const uint8_t> bytes)
{
    // The shortest stream is a head word and an end word, which makes 8 bytes. A length that is
    // not a multiple of four cannot be split into words.
    if (bytes.size() < 8 || bytes.size() % 4 != 0) return std::nullopt;
    const size_t words = bytes.size() / 4;
    auto word = [&](size_t i) {
        uint32_t w;
        // Copied rather than read through a cast pointer, because the span carries no promise of
        // 4-byte alignment.
        std::memcpy(&w, bytes.data() + 4 * i, 4);
        return w;
    };
    const uint32_t head = word(0);
    // The upper three bytes must match the head marker and the low byte is the token: 0x107 is
    // accepted with token 7, while 0x207 is refused.
    if ((head & ~0xFFu) != kStreamHead) return std::nullopt;
    TKCKeyStream stream;
    stream.token = static_cast<uint8_t>(head);
    size_t i = 1;
    while (i < words && word(i) != kStreamEnd) {
        const uint32_t header = word(i);
        // The upper bits give the word index where the record ends, counted from the start of the
        // stream, not a length. In the words 0x107, 0x302, 5, 0x60 the header at index 1 has low
        // byte 2 and end 3, so its payload is the single word 5 and parsing goes on at index 3.
        const size_t end = header >> 8;
        // A record ends after its header and before the end word.
        if (end <= i || end >= words) return std::nullopt;
        TKCKeyStream::Record record{static_cast<uint8_t>(header), {}};
        for (size_t w = i + 1; w < end; ++w) record.payload.push_back(word(w));
        stream.records.push_back(std::move(record));
        i = end;
    }
    // The end word must be the last one; extra words behind it make the whole stream malformed.
    if (i != words - 1) return std::nullopt;
    return stream;
}

namespace {

struct InstallationState {
    // Guards the three settings below, which may be set on one thread while another reads them.
    std::mutex lock;
    std::optional<std::string> directory;
    bool internalDiagnostics = false;
    bool loadFails = false;
};

InstallationState& installation()
{
    // Created once on first use and deliberately not deleted, so code that runs while static
    // objects are destroyed at exit can still take its lock.
    static auto* s = new InstallationState;  // lives for the process
    return *s;
}

// Has no work to do; its address tells dladdr which loaded binary this code is in.
void installationAnchor() {}

}  // namespace

std::string TarnCompilerCoreInstallationDirectory()
{
    InstallationState& s = installation();
    {
        std::lock_guard<std::mutex> g(s.lock);
        // A directory that was set takes precedence and is returned as a copy made under the lock.
        // The lookup through the dynamic loader runs after the lock is released.
        if (s.directory) return *s.directory;
    }
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&installationAnchor), &info) || !info.dli_fname) return ".";
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // "/opt/lib/libx.so" gives "/opt/lib", and a bare file name gives ".". A file directly in the
    // root gives an empty string, which still works for the plugin path because a slash is added
    // after it.
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string TarnCompilerCorePluginPath()
{
    return TarnCompilerCoreInstallationDirectory() + "/" + kTarnCompilerCoreLibraryName;
}

void TarnCompilerCoreSetInstallationDirectoryForTesting(std::optional<std::string> directory)
{
    InstallationState& s = installation();
    std::lock_guard<std::mutex> g(s.lock);
    // Passing no value removes the override and returns to the directory derived from the loaded
    // binary.
    s.directory = std::move(directory);
}

bool TarnCompilerCoreHasInternalDiagnostics()
{
    InstallationState& s = installation();
    std::lock_guard<std::mutex> g(s.lock);
    return s.internalDiagnostics;
}

void TarnCompilerCoreSetInternalDiagnosticsForTesting(bool enabled)
{
    InstallationState& s = installation();
    std::lock_guard<std::mutex> g(s.lock);
    s.internalDiagnostics = enabled;
}

bool TarnCompilerCoreLoadFails()
{
    InstallationState& s = installation();
    std::lock_guard<std::mutex> g(s.lock);
    // Reports the stored flag and nothing else: no load is attempted here, so a caller that wants
    // the failure has to ask for it and act on it.
    return s.loadFails;
}

void TarnCompilerCoreSetLoadFailsForTesting(bool fail)
{
    InstallationState& s = installation();
    std::lock_guard<std::mutex> g(s.lock);
    s.loadFails = fail;
}

Ref<TarnCompilerCoreService> TarnCompilerCoreService::create()
{
    return Ref<TarnCompilerCoreService>::adopt(new TarnCompilerCoreService());
}

TarnCompilerCoreService* TarnCompilerCoreService::shared()
{
    // The static is initialised once even with concurrent first calls. Giving up the reference
    // keeps the service alive until the process ends, so callers can use the plain pointer without
    // owning it.
    static TarnCompilerCoreService* const service = create().leak();
    return service;
}

void TarnCompilerCoreService::registerProgram(uint8_t token, TKCCannedProgram program)
{
    std::lock_guard<std::mutex> g(_lock);
    // Replaces an earlier program with the same token. Requests already under way are not
    // affected, because programFor hands out copies.
    _programs[token] = std::move(program);
}

void TarnCompilerCoreService::setUncachedDriverAnswerDelay(uint64_t delayNs)
{
    std::lock_guard<std::mutex> g(_lock);
    // Applies to driver programs requested without a pipeline cache, on top of the delay a fault
    // asks for. Synchronous answers ignore it.
    _uncachedDriverDelayNs = delayNs;
}

void TarnCompilerCoreService::holdUncachedDriverAnswers()
{
    std::lock_guard<std::mutex> g(_lock);
    _holdUncachedDriverAnswers = true;
}

void TarnCompilerCoreService::releaseHeldDriverAnswers()
{
    // The list is swapped out under the lock and delivered after it is released, so no answer is
    // handed over while the mutex is held. Clearing the flag in the same critical section means
    // that no answer can be parked behind the ones being released.
    std::vector<std::pair<uint64_t, std::function<void()>>> held;
    {
        std::lock_guard<std::mutex> g(_lock);
        _holdUncachedDriverAnswers = false;
        held.swap(_heldAnswers);
    }
    // Held answers come from asynchronous requests, hence the false. Their delay starts at the
    // release, not at the original request.
    for (auto& [delayNs, answer] : held) deliver(false, delayNs, std::move(answer));
}

void TarnCompilerCoreService::injectFault(TKCCompileFault fault)
{
    std::lock_guard<std::mutex> g(_lock);
    // Faults form a queue: one is used up by each function, driver or library compile, in order of
    // arrival. Reflection requests leave the queue alone.
    _faults.push_back(std::move(fault));
}

namespace {

// A new request record with the plain values of `q` (flags, options, data) and none of its objects.
Ref<KLNCompileFunctionRequestData> plainValuesOf(const KLNCompileFunctionRequestData& q)
{
    // The object references are left out on purpose, so the copy can be kept in the log without
    // prolonging the life of archives or functions. A value added to the request type has to be
    // added here too, or it will be missing from restored requests.
    Ref<KLNCompileFunctionRequestData> plain = makeRef<KLNCompileFunctionRequestData>();
    plain->setSync(q.sync());
    plain->setFrameworkData(q.frameworkData());
    plain->setPipelineCache(q.pipelineCache());
    plain->setArchiverId(q.archiverId());
    plain->setUseKIRNTInterfaces(q.useKIRNTInterfaces());
    plain->setPipelineOptions(q.pipelineOptions());
    plain->setTimeoutInSeconds(q.timeoutInSeconds());
    plain->setKirScript(q.kirScript());
    plain->setGpuCompilerSPIOptions(q.gpuCompilerSPIOptions());
    plain->setDriverKeyData(q.driverKeyData());
    plain->setVendorPluginFunctionId(q.vendorPluginFunctionId());
    return plain;
}

// A function with the plain values of `f` (identity, name, kind, options, compiled output) and none of
// its objects, which may own a device.
Ref<KLNFunction> plainFunctionOf(const KLNFunction* f)
{
    // A missing function stays missing, so a restored request does not gain an empty function it
    // did not have.
    if (!f) return nullptr;
    Ref<KLNFunction> plain = makeRef<KLNFunction>();
    plain->setBitCodeHash(f->bitCodeHash());
    plain->setName(f->name());
    plain->setLabel(f->label());
    plain->setFunctionType(f->functionType());
    plain->setOptions(f->options());
    plain->setPrecompiledOutput(f->precompiledOutput());
    return plain;
}

template <class T>
std::vector<WeakRef<T>> weakly(const std::vector<Ref<T>>& objects)
{
    std::vector<WeakRef<T>> out;
    for (const Ref<T>& o : objects) out.emplace_back(o.get());
    return out;
}

template <class T>
std::vector<Ref<T>> stillAlive(const std::vector<WeakRef<T>>& objects)
{
    // Objects that have died are skipped, so the result can be shorter than the list that was
    // recorded and positions may shift.
    std::vector<Ref<T>> out;
    for (const WeakRef<T>& o : objects)
        if (Ref<T> r = o.lock()) out.push_back(std::move(r));
    return out;
}

}  // namespace

TarnCompilerCoreService::StoredRequest TarnCompilerCoreService::store(const ReceivedRequest& r)
{
    StoredRequest s;
    s.kind = r.kind;
    // Requests for driver programs, libraries and reflection carry no function request, and the
    // stored fields for it then stay at their defaults.
    if (const KLNCompileFunctionRequestData* q = r.request.get()) {
        s.request = WeakRef<KLNCompileFunctionRequestData>(r.request.get());
        // Taken at once, while the request surely exists. Together with the weak references this
        // lets the log describe a request after its sender has let go of it, without the log
        // itself keeping a device alive.
        s.plainValues = plainValuesOf(*q);
        s.requestFunction = WeakRef<KLNFunction>(q->function().get());
        s.plainRequestFunction = plainFunctionOf(q->function().get());
        s.destinationArchive = WeakRef<KLNBinaryArchive>(q->destinationBinaryArchive().get());
        s.requestArchives = weakly(q->binaryArchives());
        s.visibleFunctions = weakly(q->visibleFunctions());
        s.privateVisibleFunctions = weakly(q->privateVisibleFunctions());
        for (const auto& [name, functions] : q->visibleFunctionGroups()) s.visibleFunctionGroups[name] = weakly(functions);
    }
    s.task = r.task;
    s.keyData = r.keyData;
    s.archives = weakly(r.archives);
    s.failOnBinaryArchiveMiss = r.failOnBinaryArchiveMiss;
    s.pipelineCache = r.pipelineCache;
    s.sync = r.sync;
    s.function = WeakRef<KLNFunction>(r.function.get());
    s.plainFunction = plainFunctionOf(r.function.get());
    s.options = r.options;
    s.library = WeakRef<KLNLibrary>(r.library.get());
    s.useKIRNTInterfaces = r.useKIRNTInterfaces;
    s.thread = r.thread;
    return s;
}

TarnCompilerCoreService::ReceivedRequest TarnCompilerCoreService::restore(const StoredRequest& s)
{
    ReceivedRequest r;
    r.kind = s.kind;
    // While the original request exists, that very object is returned, so later changes to it are
    // visible. The copy is the fallback when it has gone.
    r.request = s.request.lock();
    if (!r.request && s.plainValues) {
        // The request is gone: a copy of its values, with the objects that are still alive.
        Ref<KLNCompileFunctionRequestData> copy = plainValuesOf(*s.plainValues);
        Ref<KLNFunction> function = s.requestFunction.lock();
        copy->setFunction(function ? std::move(function) : s.plainRequestFunction);
        copy->setDestinationBinaryArchive(s.destinationArchive.lock());
        copy->setBinaryArchives(stillAlive(s.requestArchives));
        copy->setVisibleFunctions(stillAlive(s.visibleFunctions));
        copy->setPrivateVisibleFunctions(stillAlive(s.privateVisibleFunctions));
        KLNFunctionGroups groups;
        for (const auto& [name, functions] : s.visibleFunctionGroups) groups[name] = stillAlive(functions);
        copy->setVisibleFunctionGroups(std::move(groups));
        r.request = std::move(copy);
    }
    r.task = s.task;
    r.keyData = s.keyData;
    r.archives = stillAlive(s.archives);
    r.failOnBinaryArchiveMiss = s.failOnBinaryArchiveMiss;
    r.pipelineCache = s.pipelineCache;
    r.sync = s.sync;
    r.function = s.function.lock();
    // The name, hash and type of a dead function remain available through its plain copy. A dead
    // library has no such copy and comes back as null.
    if (!r.function) r.function = s.plainFunction;
    r.options = s.options;
    r.library = s.library.lock();
    r.useKIRNTInterfaces = s.useKIRNTInterfaces;
    r.thread = s.thread;
    return r;
}

std::vector<TarnCompilerCoreService::ReceivedRequest> TarnCompilerCoreService::receivedRequests() const
{
    std::lock_guard<std::mutex> g(_lock);
    std::vector<ReceivedRequest> out;
    out.reserve(_received.size());
    for (const StoredRequest& s : _received) out.push_back(restore(s));
    return out;
}

size_t TarnCompilerCoreService::requestCount(RequestKind kind) const
{
    // Counts what the log still holds, so the number restarts after clearing and stops being a
    // full total once old entries have been dropped.
    std::lock_guard<std::mutex> g(_lock);
    size_t n = 0;
    for (const StoredRequest& r : _received) n += r.kind == kind;
    return n;
}

void TarnCompilerCoreService::record(ReceivedRequest request)
{
    // The log is bounded: request 4097 pushes out the first. One entry is added per call under the
    // lock, so testing for equality is enough to hold the limit.
    constexpr size_t kKeptRequests = 4096;
    // Recording happens on the thread that called the service, so this identifies the requester
    // even when the answer is later given on a queue.
    request.thread = std::this_thread::get_id();
    StoredRequest stored = store(request);
    // The strong references the caller handed over go before the lock is taken: releasing the last one
    // may destroy a device.
    request = {};
    std::lock_guard<std::mutex> g(_lock);
    if (_received.size() == kKeptRequests) _received.pop_front();
    _received.push_back(std::move(stored));
}

void TarnCompilerCoreService::clearReceivedRequests()
{
    std::lock_guard<std::mutex> g(_lock);
    _received.clear();
}

TKCCompileFault TarnCompilerCoreService::takeFault()
{
    std::lock_guard<std::mutex> g(_lock);
    // No queued fault yields a default one. A fault is consumed even if the request then fails for
    // another reason, such as malformed key data, so tests must count requests when they queue
    // several.
    if (_faults.empty()) return {};
    TKCCompileFault fault = std::move(_faults.front());
    _faults.pop_front();
    return fault;
}

TKCCannedProgram TarnCompilerCoreService::intersectionProgramFor(const TKCCannedProgram& fallback) const
{
    constexpr uint8_t kUserIntersectionToken = 7;
    std::lock_guard<std::mutex> g(_lock);
    // A program registered under token 7 serves as the user's intersection function; otherwise the
    // program chosen for the request stands in. The result is a copy, so it can be used after the
    // lock is released.
    const auto it = _programs.find(kUserIntersectionToken);
    return it != _programs.end() ? it->second : fallback;
}

TKCCannedProgram TKCBVHBuilderKernel(uint32_t kernelIndex)
{
    TKCCannedProgram kernel;
    // The index goes into the low bits of the first code word, so index 5 gives 0xB0000005 and the
    // kernels can be told apart by their code. The other three words fill the code up to 16 bytes.
    const uint32_t words[4] = {0xB0000000u | kernelIndex, 0, 0, 0};
    kernel.code.resize(sizeof words);
    std::memcpy(kernel.code.data(), words, sizeof words);
    return kernel;
}

// ---- driver kernels of compute passes ----
bool TKCIsDriverComputeKernelToken(uint8_t token)
{
    for (uint8_t t : kTKCDriverComputeKernelTokens)
        if (t == token) return true;
    return false;
}

TKCCannedProgram TKCDriverComputeKernel(uint8_t token)
{
    TKCCannedProgram kernel;
    // The token is merged into the first code word in the same way as the index of the builder
    // kernels, which keeps the code of different tokens distinguishable.
    const uint32_t words[4] = {kTKCDriverComputeKernelCodeTag | token, 0, 0, 0};
    kernel.code.resize(sizeof words);
    std::memcpy(kernel.code.data(), words, sizeof words);
    // Project choice: the driver's kernels take up to 1024 threads per threadgroup.
    kernel.moduleProgram.u32[TKCMetadata::Program::kMaxTotalThreads] = kTKCDriverComputeKernelMaxThreads;
    if (token == kTKCProgressMarkerKernelToken || token == 22 || token == 23)
        kernel.computeLoadStage = TKCTableFields{.flags = {{TKCMetadata::ComputeLoadStage::kAnyThreadgroupSize, true}}};
    return kernel;
}
// ---- end of the driver kernels ----

TKCCannedProgram TarnCompilerCoreService::programFor(std::span<const uint8_t> keyData, bool& wellFormed) const
{
    // The choice goes from specific to general: a registered program, then a builder kernel, then
    // a driver compute kernel, then the filler. Registering a program for a built-in token
    // therefore overrides the built-in one. A malformed key still gets the filler, and the flag
    // tells the caller to report the error.
    const std::optional<TKCKeyStream> stream = TKCParseKeyStream(keyData);
    wellFormed = stream.has_value();
    if (stream) {
        {
            std::lock_guard<std::mutex> g(_lock);
            auto it = _programs.find(stream->token);
            if (it != _programs.end()) {
                // Changes below are made to this copy, so the registered program keeps its
                // fragment tables unset.
                TKCCannedProgram program = it->second;
                if (stream->token == kTKCFragmentProgramToken && program.withFragmentTables && !program.fragmentTables)
                    program.fragmentTables = TKCFragmentTables{};
                return program;
            }
        }
        if (stream->token == kTKCBVHBuilderToken && !stream->records.empty() && !stream->records[0].payload.empty()) {
            // The top two bits are masked off before the range check, so payload word 0xC0000005
            // selects index 5. An index beyond the number of kernels is not an error here; the
            // search goes on to the remaining choices.
            const uint32_t index = stream->records[0].payload[0] & 0x3FFFFFFFu;
            if (index < kTKCBVHBuilderKernelCount) return TKCBVHBuilderKernel(index);
        }
        if (TKCIsDriverComputeKernelToken(stream->token)) return TKCDriverComputeKernel(stream->token);
    }
    // The filler program: four 32-bit words of zero code (with the fragment tables for a fragment key).
    TKCCannedProgram filler;
    filler.code.assign(16, 0);
    if (stream && stream->token == kTKCFragmentProgramToken) filler.fragmentTables = TKCFragmentTables{};
    return filler;
}

size_t TarnCompilerCoreService::metadataRelocationOrigin(const TKCCannedProgram& program)
{
    // Builds the whole buffer to learn one position. The result also holds inside a reply image,
    // because the module metadata sits at the very start of its section there.
    return moduleMetadata(program).second;
}

std::vector<uint8_t> TarnCompilerCoreService::buildReplyImage(const TKCCannedProgram& p, const std::string& functionName,
                                                              const TKCCompileFault& fault,
                                                              std::span<const uint8_t> keyData)
{
    using Section = TKCImage::ObjectImageWriter::Section;
    using Symbol = TKCImage::ObjectImageWriter::Symbol;
    // The program's own entry name comes first, then the requested function's name, then "main".
    // Reply arrays clear the program's name beforehand so that each nested image is named after
    // its function.
    const std::string entry = !p.entryName.empty() ? p.entryName : !functionName.empty() ? functionName : "main";
    TKCImage::ObjectImageWriter writer;
    std::map<std::string, uint8_t> sectionOfSlot;

    // Zero means that there is no code section. With the missing-code fault it stays zero, and
    // neither the entry symbol nor relocations in the code are written.
    uint8_t code = 0;
    if (!fault.missingCode) code = sectionOfSlot["__CODE"] = writer.addSection(Section{"__CODE", "__text", p.code, 0, 16, p.codeRelocations});
    if (!p.constants.empty()) sectionOfSlot["__CODE_CONST"] = writer.addSection(Section{"__CODE", "__const", p.constants});
    if (!p.strings.empty()) sectionOfSlot["__CODE_CSTRING"] = writer.addSection(Section{"__CODE", "__cstring", p.strings});
    if (!p.data.empty()) sectionOfSlot["__DATA"] = writer.addSection(Section{"__DATA", "__data", p.data});
    // Passed with a size but no bytes, as common storage has no contents in the image.
    if (p.commonBytes) sectionOfSlot["__DATA_COMMON"] = writer.addSection(Section{"__DATA", "__common", {}, p.commonBytes});

    // The module metadata starts the metadata section; each function's buffer follows, 16-byte aligned.
    std::pair<std::vector<uint8_t>, size_t> module = moduleMetadata(p);
    // A reference, so the function buffers below are appended to the module's own bytes. Growing
    // at the end leaves the relocation origin computed for the module valid.
    std::vector<uint8_t>& metadata = module.first;
    const size_t origin = module.second;
    std::vector<std::pair<std::string, size_t>> metadataSymbols;
    auto appendMetadata = [&](const std::string& name, const std::vector<uint8_t>& buffer) {
        // Padding comes before the offset is noted: after 100 bytes of module metadata the next
        // buffer starts at 112, and its symbol gets the value 112.
        padTo(metadata, 16);
        metadataSymbols.emplace_back(name, metadata.size());
        metadata.insert(metadata.end(), buffer.begin(), buffer.end());
    };
    appendMetadata(entry + "@md", functionMetadata(entryMetadata(p, fault.spillBytes.value_or(p.spillBytes))));
    for (const TKCLinkSymbol& s : p.link.symbols)
        if (s.metadata) appendMetadata(s.name + "@md", functionMetadata(*s.metadata));
    // These names are used exactly as given, without the "@md" suffix that the entry and the
    // linked symbols receive.
    for (const auto& [name, tables] : p.link.metadataOnly) appendMetadata(name, functionMetadata(tables));
    const uint8_t md = sectionOfSlot["__GPU_METADATA"] = writer.addSection(Section{"__GPU_METADATA", "__module", metadata});

    const TKCNestedTable* secondIterations =
        p.fragmentTables && p.fragmentTables->secondIterations ? &*p.fragmentTables->secondIterations : nullptr;
    if (p.secondaryMetadataRoot || secondIterations) {
        flatbuffers::FlatBufferBuilder b(64);
        std::map<unsigned, flatbuffers::uoffset_t> children;
        if (secondIterations) children[TKCMetadata::FragmentSecondaryRoot::kSecondIterations] = writeNestedTable(b, *secondIterations);
        const TKCTableFields fields = p.secondaryMetadataRoot.value_or(TKCTableFields{});
        writer.addSection(Section{"__GPU_METADATA_2", "__module", finished(b, writeTable(b, fields, children))});
    }
    if (p.withLinkMetadata) writer.addSection(Section{"__GPU_LD_MD", "__link", linkMetadata(p, keyData)});
    // The architecture metadata follows the link metadata unless the program decides it
    // separately, so either can be present without the other.
    if (p.withArchLinkMetadata.value_or(p.withLinkMetadata))
        writer.addSection(Section{"__GPU_ARCH_LD_MD", "__arch", archLinkMetadata(p)});
    if (!p.compilePhaseTicks.empty() || p.compileTicks)
        writer.addSection(Section{"__GPU_STATS_MD", "__stats", statsMetadata(p)});
    if (p.counters) writer.addSection(Section{"__GPU_STATS", "__counters", countersMetadata(*p.counters)});
    if (p.telemetry) writer.addSection(Section{"__GPU_STATS", "__telemetry", telemetryMetadata(*p.telemetry)});
    if (p.remarks)
        writer.addSection(Section{"__GPU_REMARKS_MD", "__remarks", std::vector<uint8_t>(p.remarks->begin(), p.remarks->end())});
    // Added without an entry in the slot map, so they take no part in resolving the link symbols
    // and relocations below.
    for (const Section& extra : p.extraSections) writer.addSection(extra);

    // Symbols: the entry, the module's defined symbols, the metadata symbols, then the imports; the
    // externally defined range covers all but the imports.
    std::vector<Symbol> symbols;
    auto defined = [&](const std::string& name, uint8_t section, uint64_t offset, bool privateExternal) {
        Symbol s;
        s.storedName = "_" + name;
        s.sectionNumber = section;
        s.value = offset;
        if (privateExternal) s.type |= 0x10;
        symbols.push_back(std::move(s));
    };
    if (code) defined(entry, code, 0, false);
    // A symbol with an empty slot is an import and is handled after the defined ones. A slot whose
    // section was not written gives section number 0.
    for (const TKCLinkSymbol& s : p.link.symbols)
        if (!s.slot.empty()) defined(s.name, sectionOfSlot.count(s.slot) ? sectionOfSlot[s.slot] : 0, s.offset, s.privateExternal);
    for (const auto& [name, at] : metadataSymbols) defined(name, md, at, false);
    // Must be read before the imports are appended, since it is the length of the external range
    // that starts at 0. One entry and two metadata symbols give 3, and the first import then has
    // index 3.
    const uint32_t definedCount = static_cast<uint32_t>(symbols.size());
    for (const TKCLinkSymbol& s : p.link.symbols) {
        if (!s.slot.empty()) continue;
        Symbol u;
        u.storedName = "_" + s.name;
        u.type = TKCImage::kSymbolTypeExternal;
        u.sectionRelative = false;
        symbols.push_back(std::move(u));
    }
    for (const Symbol& s : symbols) writer.addRawSymbol(s);
    writer.setExternalSymbols(0, definedCount);

    // Relocation entries of the link module, by the names of their symbols and targets.
    auto symbolIndex = [&](const std::string& name) -> uint32_t {
        // The index found here is valid in the image because the symbols were handed to the writer
        // in this same order. The first match wins, and an unknown name gives a number with all 24
        // bits set instead of stopping the build.
        for (size_t i = 0; i < symbols.size(); ++i)
            if (symbols[i].storedName == "_" + name) return static_cast<uint32_t>(i);
        return 0xFFFFFF;
    };
    for (const TKCLinkRelocation& r : p.link.relocations) {
        const auto holder = sectionOfSlot.find(r.section);
        // A relocation for a section that this image does not have is left out, for instance one
        // in the code when the code is missing.
        if (holder == sectionOfSlot.end() || !holder->second) continue;
        const bool external = !r.symbol.empty();
        // With a symbol named, the number is a symbol index; without one, it is the section number
        // of the target. An explicit number in the relocation overrides both, while the external
        // bit still follows the symbol name.
        uint32_t number = external ? symbolIndex(r.symbol)
                                   : (sectionOfSlot.count(r.targetSlot) ? sectionOfSlot[r.targetSlot] : 0);
        if (r.symbolNumber) number = *r.symbolNumber;
        // Metadata addresses are given relative to the constant data: address 8 with an origin at
        // 84 becomes 92 in the section. Signed arithmetic lets an address point in front of the
        // origin. Other sections use the address unchanged.
        const int64_t address = r.section == "__GPU_METADATA" ? r.address + static_cast<int64_t>(origin) : r.address;
        writer.section(holder->second)
            .relocations.push_back(TKCImage::encodeRelocation(static_cast<uint32_t>(address), number, r.pcRelative,
                                                              external, r.type));
    }

    std::vector<uint8_t> image = writer.write();
    // Done on the finished image so that the rest stays well formed. Flipping the low eight bits
    // guarantees a value different from the right one.
    if (fault.badMagic) sysRecordSet(image, TKCImage::Header::magic, TKCImage::kMagic ^ 0xFF);
    return image;
}

namespace {

// A reply array of the given (name, reply) pairs.
std::vector<uint8_t> replyArrayOf(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& replies,
                                  const TKCCompileFault& fault)
{
    TKCImage::ObjectImageWriter writer;
    // Symbol values count from 1 in the order of the replies, matching the order in which their
    // sections are added. The symbols are absolute, so the value is an ordinal and not an address.
    uint64_t index = 0;
    for (const auto& [name, bytes] : replies) {
        writer.addSection({"__REPLIES", "__reply", bytes});
        TKCImage::ObjectImageWriter::Symbol symbol;
        symbol.storedName = "_" + name;
        symbol.type = TKCImage::kSymbolTypeAbsolute;
        symbol.value = ++index;
        symbol.sectionRelative = false;
        writer.addRawSymbol(symbol);
    }
    std::vector<uint8_t> image = writer.write();
    if (fault.badMagic) sysRecordSet(image, TKCImage::Header::magic, TKCImage::kMagic ^ 0xFF);
    return image;
}

}  // namespace

std::vector<uint8_t> TarnCompilerCoreService::buildIntersectionVariantsImage(const TKCCannedProgram& p,
                                                                             const std::string& name,
                                                                             const TKCCompileFault& fault,
                                                                             std::span<const uint8_t> keyData)
{
    TKCCannedProgram nested = p;
    // Lets the requested name become the entry of the nested images. The variant number, as in
    // "name.0" and "name.1", appears in the outer symbols.
    nested.entryName.clear();
    // An empty table is enough to make the module metadata carry its intersection field, which
    // marks the nested image even if the program gives no figures.
    if (!nested.intersection) nested.intersection = TKCTableFields{};
    std::vector<std::pair<std::string, std::vector<uint8_t>>> replies;
    // A count of zero still produces one variant, so the array is not empty. The fault is passed
    // inwards as well, so a bad magic number affects both the nested images and the array around
    // them.
    for (uint32_t i = 0; i < std::max<uint32_t>(p.intersectionVariants, 1); ++i)
        replies.emplace_back(name + "." + std::to_string(i), buildReplyImage(nested, name, fault, keyData));
    return replyArrayOf(replies, fault);
}

std::vector<uint8_t> TarnCompilerCoreService::buildReplyArrayImage(
    const TKCCannedProgram& p, const std::vector<std::string>& functionNames, const TKCCompileFault& fault,
    std::span<const uint8_t> keyData, const std::map<std::string, TKCCannedProgram>* intersectionFunctions)
{
    TKCImage::ObjectImageWriter writer;
    TKCCannedProgram nested = p;
    nested.entryName.clear();
    uint64_t index = 0;
    for (const std::string& name : functionNames) {
        // Without a map the iterator is merely default-constructed. The next condition tests the
        // map pointer first, so such an iterator is not compared or read.
        const auto intersection = intersectionFunctions ? intersectionFunctions->find(name) : decltype(intersectionFunctions->end()){};
        if (intersectionFunctions && intersection != intersectionFunctions->end())
            writer.addSection({"__REPLIES", "__reply", buildIntersectionVariantsImage(intersection->second, name, fault, keyData)});
        else
            writer.addSection({"__REPLIES", "__reply", buildReplyImage(nested, name, fault, keyData)});
        TKCImage::ObjectImageWriter::Symbol symbol;
        symbol.storedName = "_" + name;
        symbol.type = TKCImage::kSymbolTypeAbsolute;
        // As in the array of variants, replies are numbered from 1 in the order of the names. A
        // function with intersection variants takes one number here, its variants being an array
        // nested within that reply.
        symbol.value = ++index;
        symbol.sectionRelative = false;
        writer.addRawSymbol(symbol);
    }
    std::vector<uint8_t> image = writer.write();
    if (fault.badMagic) sysRecordSet(image, TKCImage::Header::magic, TKCImage::kMagic ^ 0xFF);
    return image;
}

void TarnCompilerCoreService::deliver(bool sync, uint64_t delayNs, std::function<void()> answer)
{
    // A synchronous answer runs on the calling thread before this method returns, and its delay is
    // ignored. Callers must not hold the service's lock here, because the handler may call back
    // into the service.
    if (sync) {
        answer();
        return;
    }
    // The service stays alive until the answer was given.
    SysDispatchQueue::globalQueue()->async([self = Ref<TarnCompilerCoreService>(this), delayNs, answer = std::move(answer)] {
        // Sleeps on the queue's thread, so a delayed answer occupies that thread for the whole
        // time.
        if (delayNs) std::this_thread::sleep_for(std::chrono::nanoseconds(delayNs));
        answer();
    });
}

void TarnCompilerCoreService::compileFunction(Ref<KLNCompileFunctionRequestData> request, Ref<KLN4CompilerTask> task,
                                              KLNCompiler::BinaryHandler handler)
{
    ReceivedRequest r{RequestKind::Function};
    r.request = request;
    r.task = task;
    r.keyData = request->driverKeyData();
    r.archives = request->binaryArchives();
    r.pipelineCache = request->pipelineCache();
    r.sync = request->sync();
    // The record is made before anything can fail, so malformed and faulty requests show up in the
    // log too.
    record(std::move(r));
    const TKCCompileFault fault = takeFault();
    const Ref<KLNData> keyData = request->driverKeyData();
    const std::span<const uint8_t> keyBytes = keyData ? keyData->span() : std::span<const uint8_t>{};
    bool wellFormed = false;
    TKCCannedProgram program = programFor(keyBytes, wellFormed);
    const Ref<KLNFunction> function = request->function();
    // A mesh function's reply carries its mesh table, unless the program leaves it out.
    if (function && function->functionType() == KLNFunctionTypeMesh && !program.withoutMeshTable) program.meshForm = true;
    const std::string name = function ? function->name() : std::string();
    const uint64_t options = request->pipelineOptions();

    // Owns what the reply passes on as raw pointers. It is shared with the delivery closure, so
    // these objects survive until the handler has returned, after this method is long finished in
    // the asynchronous case.
    struct Answer {
        int64_t error = KLNCompilerErrorNoError;
        std::optional<std::string> message;
        Ref<KLNData> object, reflection, driverStatistics, serviceStatistics, debugData, archiverId;
    };
    auto answer = std::make_shared<Answer>();
    answer->error = fault.error;
    answer->message = fault.message;
    // An injected error takes precedence, so its code and message are not replaced by the one for
    // a malformed key.
    if (!wellFormed && fault.error == KLNCompilerErrorNoError) {
        answer->error = KLNCompilerErrorFatalError;
        answer->message = "Malformed driver key data";
    }
    // A visible function that must come from the archives named (option 0x4) fails when none of them
    // holds it. (Stage programs are looked up by the driver itself.)
    if (answer->error == KLNCompilerErrorNoError && (options & 0x4) && function &&
        function->functionType() == KLNFunctionTypeVisible && !request->binaryArchives().empty()) {
        // One archive holding the function's bit-code hash is enough, and null entries in the list
        // are skipped. The archive is just checked for presence; the object in the reply is still
        // built below.
        bool found = false;
        for (const auto& archive : request->binaryArchives())
            if (archive && archive->function(function->bitCodeHash())) found = true;
        if (!found) {
            answer->error = KLNCompilerErrorFatalError;
            answer->message = "Function not found in binary archives";
        }
    }
    if (answer->error == KLNCompilerErrorNoError) {
        const TKCCannedProgram intersectionProgram = intersectionProgramFor(program);
        if (!fault.noObject && function && function->functionType() == KLNFunctionTypeIntersection) {
            answer->object = KLNData::dataWithBytes(buildIntersectionVariantsImage(intersectionProgram, name, fault, keyBytes));
        } else if (!fault.noObject && program.replyArray) {
            // The requested function comes first, so its reply has number 1 unless the program
            // omits it. The functions added after it follow the order of the request.
            std::vector<std::string> names = {name};
            std::map<std::string, TKCCannedProgram> intersections;
            auto add = [&](const Ref<KLNFunction>& f) {
                if (!f) return;
                names.push_back(f->name());
                if (f->functionType() == KLNFunctionTypeIntersection) intersections.emplace(f->name(), intersectionProgram);
            };
            for (const auto& f : request->visibleFunctions()) add(f);
            for (const auto& f : request->privateVisibleFunctions()) add(f);
            // Members of visible-function groups are compiled with the stage too; those listed already
            // (groups usually gather listed functions by call site) get no second reply.
            for (const auto& [group, members] : request->visibleFunctionGroups())
                for (const auto& f : members)
                    if (f && std::find(names.begin(), names.end(), f->name()) == names.end()) add(f);
            // A stage function that is not in its own array (tests of a missing stage reply).
            if (program.omitStageReply) names.erase(names.begin());
            answer->object = KLNData::dataWithBytes(buildReplyArrayImage(program, names, fault, keyBytes, &intersections));
        } else if (!fault.noObject) {
            answer->object = KLNData::dataWithBytes(buildReplyImage(program, name, fault, keyBytes));
        }
        if (options & kReflectionOptionBits) answer->reflection = reflectionOf(name, options);
        if (fault.reflection && !answer->reflection) answer->reflection = reflectionOf(name, options);
        if ((options & kDebugInstrumentationOption) || fault.debugInstrumentation)
            answer->debugData = dataOf("debug instrumentation of " + name);
        // Fixed figures that agree with each other: translator 1000 and backend 2000 make the
        // compiler total of 3000, and the service's 500 queued and 3500 serving add up to the
        // driver total of 4000.
        SysRecord<TKCDriverStatistics> driver;
        driver.set(TKCDriverStatistics::driverTotal, 4000);
        driver.set(TKCDriverStatistics::compilerTotal, 3000);
        driver.set(TKCDriverStatistics::translator, 1000);
        driver.set(TKCDriverStatistics::backend, 2000);
        answer->driverStatistics = dataOf(driver);
        SysRecord<TKCServiceStatistics> service;
        service.set(TKCServiceStatistics::queued, 500);
        service.set(TKCServiceStatistics::serving, 3500);
        answer->serviceStatistics = dataOf(service);
        answer->archiverId = request->archiverId();
        // A compile that names a destination archive leaves its result there under its function identity.
        // Requests of functions compiled on their own (visible functions) carry the all-zero identity:
        // those are stored under the function's bit-code hash, which their archive lookups use, so that
        // each keeps an entry of its own.
        if (request->destinationBinaryArchive() && request->vendorPluginFunctionId() && answer->object) {
            KLNUINT256_t identity = *request->vendorPluginFunctionId();
            if (identity == KLNUINT256_t{} && function) identity = function->bitCodeHash();
            // Without a function the entry is filed as a kernel. It is added before the answer is
            // delivered, so the archive already holds the result when the handler runs, even if
            // that happens after a delay.
            const KLNFunctionType type = function ? function->functionType() : KLNFunctionTypeKernel;
            request->destinationBinaryArchive()->addFunction(identity, {type, answer->object, answer->reflection});
        }
    }
    // Covers the case of an error that still comes with an object. It is a plain reply image, even
    // for functions that would otherwise get an array or intersection variants.
    if (answer->error != KLNCompilerErrorNoError && fault.objectWithError && !fault.noObject)
        answer->object = KLNData::dataWithBytes(buildReplyImage(program, name, fault, keyBytes));
    deliver(request->sync(), fault.asyncDelayNs, [answer, handler = std::move(handler)] {
        // Value initialisation leaves fields without an answer null. The pointers are borrowed
        // from the captured answer, so a handler that keeps one beyond its call must take its own
        // reference.
        KLNBinaryRequestReply reply{};
        reply.error = answer->error;
        reply.errorMessage = messageOf(answer->message);
        reply.compiledObject = answer->object.get();
        reply.reflectionData = answer->reflection.get();
        reply.driverStatistics = answer->driverStatistics.get();
        reply.compilerServiceStatistics = answer->serviceStatistics.get();
        reply.debugInstrumentationData = answer->debugData.get();
        reply.pipelineArchiverId = answer->archiverId.get();
        handler(reply);
    });
}

void TarnCompilerCoreService::compileDriverProgram(Ref<KLNData> keyData, std::vector<Ref<KLNBinaryArchive>> archives,
                                                   bool withArchives, bool failOnBinaryArchiveMiss,
                                                   Ref<KLNPipelineCache> cache, bool sync,
                                                   KLNCompiler::CompiledHandler handler)
{
    ReceivedRequest r{withArchives ? RequestKind::DriverWithArchives : RequestKind::Driver};
    r.keyData = keyData;
    r.archives = archives;
    r.failOnBinaryArchiveMiss = failOnBinaryArchiveMiss;
    r.pipelineCache = cache;
    r.sync = sync;
    record(std::move(r));
    const TKCCompileFault fault = takeFault();
    const std::span<const uint8_t> keyBytes = keyData ? keyData->span() : std::span<const uint8_t>{};
    struct Answer {
        int64_t error = KLNCompilerErrorNoError;
        std::optional<std::string> message;
        Ref<KLNData> object, reflection;
    };
    auto answer = std::make_shared<Answer>();
    answer->error = fault.error;
    answer->message = fault.message;
    // Set before the outcome is known, so this reflection data accompanies an error as well.
    if (fault.reflection) answer->reflection = dataOf(std::string("reflection of a driver program"));
    bool wellFormed = false;
    const TKCCannedProgram program = programFor(keyBytes, wellFormed);
    if (!wellFormed && fault.error == KLNCompilerErrorNoError) {
        answer->error = KLNCompilerErrorFatalError;
        answer->message = "Malformed driver key data";
    }
    if (answer->error == KLNCompilerErrorNoError && !fault.noObject) {
        // An archived copy of the program is answered as it is.
        const KLNUINT256_t identity = keyIdentity(keyData.get());
        // Archives are searched in the order given and the first hit ends the search. An archived
        // binary is passed on unchanged, so a fault that alters the image, such as a bad magic
        // number, has no effect on it.
        for (const auto& archive : archives) {
            if (!archive) continue;
            if (auto entry = archive->function(identity)) {
                answer->object = entry->binary;
                break;
            }
        }
        // This also applies when the list of archives is empty: with the option set, a new image
        // is not built under any circumstances.
        if (!answer->object && failOnBinaryArchiveMiss) {
            answer->error = KLNCompilerErrorFatalError;
            answer->message = "Function not found in binary archives";
        } else if (!answer->object) {
            // No function name is passed, so the entry is called by the program's own name or,
            // failing that, "main".
            answer->object = KLNData::dataWithBytes(buildReplyImage(program, {}, fault, keyBytes));
        }
    }
    uint64_t delayNs = fault.asyncDelayNs;
    bool held = false;
    // A request with a cache is neither slowed nor held. The extra delay is added to the one from
    // the fault, so 5 and 10 give 15.
    if (!cache) {
        std::lock_guard<std::mutex> g(_lock);
        delayNs += _uncachedDriverDelayNs;
        // Synchronous requests are exempt, because their caller waits on this very thread and
        // could not release the answer.
        held = !sync && _holdUncachedDriverAnswers;
    }
    std::function<void()> give = [answer, handler = std::move(handler)] {
        KLNCompiledRequestReply reply{};
        reply.error = answer->error;
        reply.errorMessage = messageOf(answer->message);
        reply.compiledObject = answer->object.get();
        reply.reflectionData = answer->reflection.get();
        handler(reply);
    };
    if (held) {
        // The flag is read again because the lock was dropped in between. If a release has emptied
        // the list meanwhile, an answer parked now would wait for another release that may not
        // come.
        std::lock_guard<std::mutex> g(_lock);
        // Released in between: give it now.
        if (_holdUncachedDriverAnswers) {
            _heldAnswers.emplace_back(delayNs, std::move(give));
            return;
        }
    }
    deliver(sync, delayNs, std::move(give));
}

void TarnCompilerCoreService::reflect(Ref<KLNFunction> function, uint64_t options, bool sync,
                                      KLNCompiler::ReflectionHandler handler)
{
    // Reflection takes no fault and looks up no program: the answer depends on the function's name
    // and the options, and reports no error. A null function is treated as one with an empty name.
    ReceivedRequest r{RequestKind::Reflection};
    r.function = function;
    r.options = options;
    r.sync = sync;
    record(std::move(r));
    const Ref<KLNData> reflection = reflectionOf(function ? function->name() : std::string(), options);
    deliver(sync, 0, [reflection, handler = std::move(handler)] {
        handler(reflection.get(), KLNCompilerErrorNoError, nullptr);
    });
}

void TarnCompilerCoreService::compileLibrary(const KLNCompileLibraryRequest& request, Ref<KLN4CompilerTask> task,
                                             KLNCompiler::BinaryHandler handler)
{
    ReceivedRequest r{RequestKind::Library};
    r.task = task;
    // The request holds plain pointers, so they are wrapped in references for the log entry. The
    // request itself is used only before this method returns and is not captured by the delivery,
    // which may run later.
    r.keyData = Ref<KLNData>(request.driverKeyData);
    r.library = Ref<KLNLibrary>(request.library);
    r.options = request.options;
    r.sync = request.sync;
    r.useKIRNTInterfaces = request.useKIRNTInterfaces;
    record(std::move(r));
    const TKCCompileFault fault = takeFault();
    const std::span<const uint8_t> keyBytes = request.driverKeyData ? request.driverKeyData->span() : std::span<const uint8_t>{};
    bool wellFormed = false;
    const TKCCannedProgram program = programFor(keyBytes, wellFormed);
    struct Answer {
        int64_t error = KLNCompilerErrorNoError;
        std::optional<std::string> message;
        Ref<KLNData> object, debugData;
    };
    auto answer = std::make_shared<Answer>();
    answer->error = fault.error;
    answer->message = fault.message;
    if (!wellFormed && fault.error == KLNCompilerErrorNoError) {
        answer->error = KLNCompilerErrorFatalError;
        answer->message = "Malformed driver key data";
    }
    // A fault may come with an object even when it reports an error.
    if ((answer->error == KLNCompilerErrorNoError || fault.objectWithError) && !fault.noObject)
        answer->object = KLNData::dataWithBytes(buildReplyImage(program, {}, fault, keyBytes));
    // Debug data needs a successful outcome, unlike the object, which a fault can attach to an
    // error. Either the option bit or the fault is enough to ask for it.
    if (answer->error == KLNCompilerErrorNoError && ((request.options & kDebugInstrumentationOption) || fault.debugInstrumentation))
        answer->debugData = dataOf("debug instrumentation of library " + (request.library ? request.library->label() : ""));
    deliver(request.sync, fault.asyncDelayNs, [answer, handler = std::move(handler)] {
        // Reflection, statistics and the archiver identity are not set for libraries and stay
        // null, so a handler shared with function requests has to cope with that.
        KLNBinaryRequestReply reply{};
        reply.error = answer->error;
        reply.errorMessage = messageOf(answer->message);
        reply.compiledObject = answer->object.get();
        reply.debugInstrumentationData = answer->debugData.get();
        handler(reply);
    });
}
