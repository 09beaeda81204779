// Feeds compiler replies to the reply view and the reply array: raw bytes, stand-in reply images with
// input-chosen bytes overwritten or cut off, and containers of such replies. Whatever the view accepts
// is read back in full (every slot's bytes and relocations, the metadata buffers of every metadata
// symbol), so a pointer outside the image shows up under the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "compiler/user_stage_variant.h"
#include "compute/compute_variant_figures.h"
#include "programs/driver_program_variants.h"
#include "programs/stage_variant_properties.h"
#include "programs/visible_functions_map.h"
#include "programs/state_load/vertex_program_variant_esl_state.h"
#include "programs/variants/stage_launch_words.h"
#include "programs/variants/user_program_variants.h"
#include "programs/variants/vs_state_words.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"

namespace {

// Hands out the input a few bytes at a time. Once it runs dry byte() gives 0, so the code that
// builds images needs no length checks and still finishes. index() gives a position from 0 to size
// - 1 built from three bytes, and 0 for size 0, which avoids a remainder by zero.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    size_t index(size_t size) { return size ? (byte() | (size_t(byte()) << 8) | (size_t(byte()) << 16)) % size : 0; }
};

// Results are stored here because a volatile write cannot be dropped, so the reads that feed it
// have to happen. The value itself means nothing.
volatile uint8_t sink;

// Reads each of the n bytes and folds them into one by exclusive or, so a single byte outside the
// allocation is enough for the sanitizer to report. With n of 0 the pointer is not dereferenced.
void touch(const uint8_t* p, uint64_t n)
{
    uint8_t x = 0;
    for (uint64_t i = 0; i < n; ++i) x ^= p[i];
    sink = x;
}

// Expects a reply whose deserialize returned true, either straight from check() or out of a reply
// array. The image behind it must still be alive, since the pointers held in the reply are
// followed here.
void readBack(const TKCDeserializedReply& reply)
{
    for (const Tarn::ReplySection& s : reply.sections) {
        const std::span<const uint8_t> bytes = s.bytes();
        touch(bytes.data(), bytes.size());
        // Each relocation takes 8 bytes. The count is widened before the multiply, so 0x20000000
        // relocations would ask for 0x100000000 bytes instead of wrapping to 0.
        if (s.relocationCount) touch(s.relocations, uint64_t{s.relocationCount} * 8);
    }
    if (reply.hasExtraMetadata) touch(reply.extraMetadata.data, reply.extraMetadata.size);
    const std::span<const uint8_t> module = reply.getBackendMetadataBuffer();
    touch(module.data(), module.size());
    // A null root is an accepted answer, but a non-null one must have at least four readable bytes
    // behind it.
    if (const uint8_t* root = reply.getBackendMetadataFBPtr()) touch(root, 4);
    for (const auto& [name, value] : reply.symbolsBySlot[TKCDeserializedReply::kSlotGPUMetadata]) {
        const std::span<const uint8_t> buffer = reply.getBackendMetadataBuffer(name.c_str());
        touch(buffer.data(), buffer.size());
        if (const uint8_t* root = reply.getBackendMetadataFBPtr(name.c_str())) touch(root, 4);
    }
    // What the user-stage factories read of a reply.
    const Tarn::PostTessellationRecord record = Tarn::replyPostTessellationRecord(reply);
    sink = static_cast<uint8_t>(record.tessellationMode + record.second + record.kind + record.flag +
                                Tarn::replyIsMeshForm(reply) + Tarn::statsMetadataCompileTimeNs(reply));
    const Tarn::VertexProgramVaryings varyings = Tarn::replyVertexVaryings(reply);
    touch(reinterpret_cast<const uint8_t*>(varyings.varying_semantics.data()), varyings.varying_semantics.size());
    touch(reinterpret_cast<const uint8_t*>(varyings.varying_types.data()), varyings.varying_types.size());
    // The vertex variant's output locations and its vs-state record halves.
    std::unordered_map<std::string, uint32_t> locations;
    // A read that fails must leave the map empty, so a caller cannot pick up half of the
    // locations. The map starts empty here, so anything left in it came from the failed call.
    if (!Tarn::VertexProgramVariantESLState::readOutputLocations(reply, locations) && !locations.empty()) std::abort();
    for (const auto& [name, location] : locations) sink = static_cast<uint8_t>(sink + name.size() + location);
    const Tarn::TKCMetadataTable stage = Tarn::linkRootTable(reply, TKCMetadata::LinkRoot::kStage);
    const auto vsRecord = Tarn::vsStateRecord(Tarn::vertexSubTableCounts(stage.table(TKCMetadata::Stage::kVaryings)),
                                            Tarn::vertexSubTableCounts(stage.table(TKCMetadata::Stage::kSecondVaryings)));
    sink = static_cast<uint8_t>(sink + vsRecord[1] + vsRecord[4]);
    // What pipelines read of a stage variant (masks, limits, constant samplers).
    const Tarn::StageVariantProperties properties = Tarn::readStageVariantProperties(Tarn::driverProgramTable(reply), 0);
    sink = static_cast<uint8_t>(sink + properties.constantSamplers.size() + properties.usedBuffers.highest() +
                                properties.maxMeshGrid[2]);
    // What compute pipelines read of a compute variant's reply.
    const Tarn::ComputeVariantFigures figures = Tarn::readComputeVariantFigures(Tarn::driverProgramTable(reply));
    sink = static_cast<uint8_t>(figures.flags + figures.indirectArgumentSize);
    // The fragment varying table's words and the visible-function map, from whatever the reply holds.
    const Tarn::FragmentVaryingInputs inputs = Tarn::readFragmentVaryingInputs(reply);
    // Both lists are built against the same output order and outputs. Tables and names are
    // declared inside the loop, so nothing from the first list carries over into the second.
    for (const auto* list : {&inputs.first, &inputs.second}) {
        Tarn::ProgramVaryingTable::Tables tables;
        std::vector<Tarn::ProgramVaryingTable::VITFragmentInfo> names;
        const auto r = Tarn::ProgramVaryingTable::updateVaryingTable(*list, tables, names, inputs.outputOrder, inputs.outputs);
        // This bound holds for lists of any content, including those listFits() refuses: at most
        // kMaxEntries four-byte words plus one more, and at most kMaxEntries names. It is tested
        // before tableBytes is used as a read length below.
        if (r.tableBytes > (Tarn::VaryingTableBits::kMaxEntries + 1) * 4 || names.size() > Tarn::VaryingTableBits::kMaxEntries)
            std::abort();
        touch(reinterpret_cast<const uint8_t*>(tables[2].words.data()), r.tableBytes);
        // A list the check lets through is built whole.
        if (Tarn::ProgramVaryingTable::listFits(*list, inputs.outputOrder, inputs.outputs)) {
            size_t entries = 0;
            // Kinds 2 to 4 and kinds above 10 take no entry. A list of kinds 1, 3, 7 and 11
            // therefore counts 2, for the 1 and the 7, and the low byte of word 128 in the first
            // table must then be 2.
            for (const auto& it : *list) entries += !((it.kind >= 2 && it.kind <= 4) || it.kind > 10);
            if ((tables[0].words[128] & 0xFF) != entries) std::abort();
        }
    }
    // The vectors every variant's core reads: telemetry names and values, ranges, key-value pairs,
    // special bindings and listed indices.
    using Table = Tarn::TKCMetadataTable;
    const Table telemetry = Table::root(reply.section(TKCDeserializedReply::kSlotStatsTelemetry).bytes());
    // The length of the names alone bounds the loop, so a shorter values vector is asked for
    // indices past its end and u32At has to cope with that. The second argument of vectorLength
    // follows the element width: 4 here, 8 for the 64-bit ranges below.
    for (size_t i = 0, n = telemetry.vectorLength(TKCMetadata::TelemetryRoot::kNames, 4); i < n; ++i) {
        const std::string_view name = telemetry.stringAt(TKCMetadata::TelemetryRoot::kNames, i);
        touch(reinterpret_cast<const uint8_t*>(name.data()), name.size());
        sink = static_cast<uint8_t>(sink + telemetry.u32At(TKCMetadata::TelemetryRoot::kValues, i));
    }
    const Table load = Table::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes())
                           .table(TKCMetadata::LinkRoot::kModuleLink);
    // Starts and ends are walked separately, each by its own length, because an edited image can
    // hold different numbers of them.
    for (unsigned field : {TKCMetadata::ModuleLink::kRangeStarts, TKCMetadata::ModuleLink::kRangeEnds})
        for (size_t i = 0, n = load.vectorLength(field, 8); i < n; ++i) sink = static_cast<uint8_t>(sink + load.u64At(field, i));
    for (size_t i = 0, n = load.vectorLength(TKCMetadata::ModuleLink::kKeyValues, 4); i < n; ++i)
        sink = static_cast<uint8_t>(sink + load.tableAt(TKCMetadata::ModuleLink::kKeyValues, i).u32(TKCMetadata::KeyValue::kValue));
    const Table binding = Tarn::driverProgramTable(reply);
    for (size_t i = 0, n = binding.vectorLength(TKCMetadata::Program::kSpecialBindings, 4); i < n; ++i)
        sink = static_cast<uint8_t>(sink + binding.tableAt(TKCMetadata::Program::kSpecialBindings, i).u32(TKCMetadata::SpecialBinding::kValue));
    for (size_t i = 0, n = binding.vectorLength(TKCMetadata::Program::kListedIndices, 4); i < n; ++i)
        sink = static_cast<uint8_t>(sink + binding.u32At(TKCMetadata::Program::kListedIndices, i));
    Tarn::VisibleFunctionsMap map;
    map.populate(reply, 0x1000);
    // "f" is the name standInImage() passes when it builds a reply. For other images the lookup
    // may well find nothing, and that path has to work too.
    sink = static_cast<uint8_t>(sink + map.getVisibleFunctionOffset("f"));
}

// Tries the same bytes as a single reply and as an array of replies. Being refused by either or
// both is a normal result; only an accepted image that breaks a promise aborts.
void check(const std::vector<uint8_t>& image)
{
    TKCDeserializedReply reply;
    if (reply.deserialize(image.data(), image.size())) {
        // What acceptance guarantees: sections 0 and 5 exist and slot 0 has at least one symbol.
        if (!reply.sections[0].present() || !reply.sections[5].present() || reply.symbolsBySlot[0].empty()) std::abort();
        readBack(reply);
    }
    TKCReplyArray array;
    if (array.deserialize(image.data(), image.size())) {
        // Every member's bytes must lie inside the image even when they do not form a valid reply
        // themselves.
        for (const auto& [data, size] : array.replies) touch(data, size);
        for (const auto& [name, index] : array.indexByName) {
            if (index >= array.replies.size()) std::abort();
            TKCDeserializedReply nested;
            // A false return is fine here, since the nested reply may have been damaged before it
            // went into the container.
            if (array.getDeserializedReplyWithName(name, nested)) readBack(nested);
        }
    }
}

// Builds a reply whose optional parts are each switched on by the low bit of one input byte. An
// exhausted reader switches them all off and leaves four zero bytes of code. Adding or moving a
// draw shifts every later one, so saved inputs would then build different images.
std::vector<uint8_t> standInImage(Reader& r)
{
    TKCCannedProgram program;
    program.code.assign(4 + r.byte() % 64, r.byte());
    if (r.byte() & 1) program.constants.assign(r.byte() % 32 + 1, 1);
    if (r.byte() & 1) program.data.assign(r.byte() % 32 + 1, 2);
    if (r.byte() & 1) program.commonBytes = r.byte();
    if (r.byte() & 1) program.codeRelocations = {0xC900000500000010ull, r.byte()};
    program.withLinkMetadata = r.byte() & 1;
    program.meshForm = r.byte() & 1;
    // The cast lets the field go negative: an input byte of 200 becomes -56.
    if (r.byte() & 1) program.postTessellation = TKCTableFields{.i8 = {{0, static_cast<int8_t>(r.byte())}, {5, 2}}};
    if (r.byte() & 1) program.compilePhaseTicks = {r.byte(), r.byte()};
    if (r.byte() & 1) program.compileTicks = r.byte();
    if (r.byte() & 1) program.telemetry = std::vector<std::pair<std::string, uint32_t>>{{std::string(r.byte() % 8, 't'), r.byte()}};
    if (r.byte() & 1) program.remarks = std::string(r.byte() % 16, 'r');
    if (r.byte() & 1) program.counters = TKCTableFields{.u32 = {{4, r.byte()}}};
    if (r.byte() & 1) program.link.moduleLink.u64Vectors[TKCMetadata::ModuleLink::kRangeStarts] = {r.byte(), r.byte()};
    if (r.byte() & 1) program.moduleProgram.u32Vectors[TKCMetadata::Program::kListedIndices] = {r.byte(), 0x100000};
    if (r.byte() & 1) program.moduleProgram.strings[67] = std::string(r.byte() % 16, 'v');
    if (r.byte() & 1) {
        // Fragment tables with input-chosen iteration records, order map and outputs.
        TKCFragmentTables t;
        // Captures the reader by reference, so each call goes on from where the last one stopped
        // and the two lists differ. A list has 0 to 5 records, and field 0 runs from 0 to 11.
        const auto records = [&] {
            std::vector<TKCTableFields> list(r.byte() % 6);
            for (TKCTableFields& f : list)
                f = {.i8 = {{0, static_cast<int8_t>(r.byte() % 12)}}, .u32 = {{1, r.byte() % 4u}, {2, r.byte() % 5u}, {3, r.byte()}, {4, r.byte()}}};
            return list;
        };
        t.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = records();
        if (r.byte() & 1) t.secondIterations = TKCNestedTable{{.tableVectors = {{TKCMetadata::SecondIterations::kRecords, records()}}}, {}};
        // The order values reach 3 and 7 while the outputs below number 0 to 9, so an order value
        // can exceed the list, such as 7 with two outputs. The u suffix keeps the remainders
        // unsigned, as braces reject a narrowing from int.
        t.fragmentLoad->fields.u32Vectors[TKCMetadata::FragmentLoad::kOutputOrder] = {r.byte() % 4u, r.byte() % 8u};
        t.fragmentLoad->fields.tableVectors[TKCMetadata::FragmentLoad::kOutputs] =
            std::vector<TKCTableFields>(r.byte() % 10, TKCTableFields{.u32 = {{2, r.byte()}}, .strings = {{4, "v"}}});
        program.fragmentTables = t;
    }
    // The two lengths are drawn separately, so the strings often disagree, for instance 12
    // semantics against 3 types.
    if (r.byte() & 1)
        program.vertexVaryings = TKCTableFields{.strings = {{TKCMetadata::Varyings::kSemantics, std::string(r.byte() % 16, 's')},
                                                            {TKCMetadata::Varyings::kTypes, std::string(r.byte() % 16, 't')}}};
    if (r.byte() & 1) {
        program.stageVaryings = TKCTableFields{.u8 = {{0, r.byte()}, {7, r.byte()}}, .u32 = {{1, r.byte()}}};
        const auto field = static_cast<unsigned>(r.byte() % 8);
        program.stageTables[TKCMetadata::Stage::kOutputSummary] = TKCTableFields{.u8 = {{field, r.byte()}}};
        // Names are "", "n" or "nn", so four or more outputs are bound to repeat one, which puts
        // duplicate names before the location reader.
        std::vector<TKCTableFields> outputs(r.byte() % 10);
        for (TKCTableFields& o : outputs)
            o = TKCTableFields{.u32 = {{TKCMetadata::VertexOutput::kSecond, r.byte()}},
                               .strings = {{TKCMetadata::VertexOutput::kName, std::string(r.byte() % 3, 'n')}}};
        program.vertexOutputs = outputs;
    }
    if (r.byte() & 1) program.extraSections.push_back({"__GPU_METADATA", "__helpers", std::vector<uint8_t>(16, 3)});
    if (r.byte() & 1) program.extraSections.push_back({"__DWARF", "__info", std::vector<uint8_t>(8, 4)});
    return TarnCompilerCoreService::buildReplyImage(program, "f", {}, {});
}

void mutate(Reader& r, std::vector<uint8_t>& image)
{
    // Edits overwrite up to seven bytes and leave the length alone. The new value is drawn before
    // its position, because the right side of an assignment is evaluated first.
    for (unsigned edits = r.byte() % 8; edits && !image.empty(); --edits) image[r.index(image.size())] = r.byte();
    // About one image in four is cut short. The + 1 allows a cut of the whole image: 100 bytes can
    // lose 0 to 100. An exhausted reader also lands here, but cuts 0 bytes.
    if (r.byte() % 4 == 0) image.resize(image.size() - r.index(image.size() + 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The first byte only picks the case, so the reader starts at the second.
    Reader r{data + 1, size - 1};
    switch (data[0] % 3) {
    case 0:
        // The copy is a heap block of exactly the input's length, so a read one byte past the end
        // is reported.
        check(std::vector<uint8_t>(data + 1, data + size));
        break;
    case 1: {
        std::vector<uint8_t> image = standInImage(r);
        mutate(r, image);
        check(image);
        break;
    }
    default: {
        TKCImage::ObjectImageWriter container;
        for (unsigned count = 1 + r.byte() % 3; count; --count) {
            std::vector<uint8_t> nested = standInImage(r);
            // Damage is applied to each reply and again to the finished container, so broken
            // replies also turn up inside an intact container.
            mutate(r, nested);
            container.addSection({"__REPLIES", "__reply", nested});
            // The countdown gives each reply its own name and number: three replies yield _n3, _n2
            // and _n1 with 3, 2 and 1.
            container.addRawSymbol({"_n" + std::to_string(count), TKCImage::kSymbolTypeAbsolute, 0, 0, count, false});
        }
        std::vector<uint8_t> image = container.write();
        mutate(r, image);
        check(image);
    }
    }
    return 0;
}
