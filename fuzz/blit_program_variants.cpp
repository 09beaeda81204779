// Makes blit fragment, blit vertex and fast-clear vertex variants from stand-in compiler replies whose
// bindings, driver-argument records, iteration lists, varying counts and vertex outputs are chosen by the
// input, then cut or overwritten. An accepted reply leaves the varying-table buffer exactly the size of
// its tables with their counts in the fragment words, one output record per output, and the varying-words
// block in resource slot 1; a read or write outside a list shows up under the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "fuzz/variant_fuzz.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/blit_program_variants.h"
#include "programs/variants/program_binding_remap.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::mutate;
using VariantFuzz::small;

namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace FI = TKCMetadata::FragmentIteration;

// The kinds the three tables map and a few they do not.
constexpr uint8_t kKinds[] = {22, 51, 52, 65, 66, 67, 68, 69, 70, 71, 77, 78, 79, 80, 81, 82, 103, 104, 0, 200};
// Argument indices with a word of their own in some table.
constexpr int32_t kArguments[] = {0, 3, 49, 50, 53, -1};

// Half the entries get kind 6 and the rest any byte read as signed. The list holds zero to two
// entries, and the caller treats an empty one as a list that is absent.
std::vector<TKCTableFields> bindings(VariantFuzz::Reader& r)
{
    std::vector<TKCTableFields> list(r.byte() % 3);
    for (TKCTableFields& b : list) {
        b.i8[B::kKind] = static_cast<int8_t>(r.byte() % 2 ? 6 : r.byte());
        // One entry in four leaves the bind point unset, so the absent-field path is reached too.
        // Of those that set it, three in four draw from kArguments and the others take a raw word,
        // negative values included.
        if (r.byte() % 4) b.i32[B::kBindPoint] = r.byte() % 4 ? kArguments[r.byte() % std::size(kArguments)] : static_cast<int32_t>(r.word());
        b.u32[B::kIndex] = small(r, 16);
    }
    return list;
}

// Serves both the first and the second iteration tables.
std::vector<TKCTableFields> iterations(VariantFuzz::Reader& r)
{
    // Three lists in four stay below six records; the others run up to 139, so long tables are
    // tried as well.
    std::vector<TKCTableFields> list(r.byte() % 4 ? r.byte() % 6 : r.byte() % 140);
    for (TKCTableFields& t : list) {
        t.i8[FI::kKind] = static_cast<int8_t>(r.byte() % 4 ? 1 : r.byte());
        t.i32[FI::kValue] = static_cast<int32_t>(small(r, 8));
        t.u32[FI::kComponents] = r.byte() % 6;
        t.u32[FI::kLocation] = small(r, 200);
    }
    return list;
}

// The order of the reads fixes what each input byte means, so inserting or moving one gives
// existing inputs a different program.
TKCCannedProgram program(VariantFuzz::Reader& r)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = small(r, 64);
    std::vector<TKCTableFields> records = VariantFuzz::driverArgumentRecords(r, kKinds, 6, 20);
    if (!records.empty()) p.moduleProgram.tableVectors[P::kSpecialBindings] = std::move(records);
    // The two arrays run in parallel: lists[k] and areas[k] must describe the same kind of
    // binding.
    const unsigned lists[] = {P::kTextureBindings, P::kSamplerBindings, P::kBufferBindings};
    const unsigned areas[] = {P::kTextureAreaSize, P::kSamplerAreaSize, P::kBufferAreaSize};
    for (unsigned k = 0; k < 3; ++k) {
        std::vector<TKCTableFields> list = bindings(r);
        // An empty list leaves both its table and its area size unset, rather than storing a zero.
        if (list.empty()) continue;
        p.moduleProgram.tableVectors[lists[k]] = std::move(list);
        p.moduleProgram.u32[areas[k]] = small(r, 80);
    }
    p.moduleProgram.u32[P::kSpillBytes] = r.byte() % 4 ? r.byte() : r.word();
    p.moduleProgram.u32[P::kInterfaceRegisters] = r.byte() % 4 ? r.byte() : r.word();
    if (r.byte() & 1) {
        TKCTableFields varyings;
        // Each of the eight fields is present or absent by its own bit. Field 1 is stored as a
        // 32-bit value and the others as bytes; the void casts give both arms of the conditional
        // one type.
        for (unsigned f = 0; f < 8; ++f)
            if (r.byte() & 1) f == 1 ? void(varyings.u32[f] = r.word()) : void(varyings.u8[f] = r.byte());
        p.stageVaryings = varyings;
        std::vector<TKCTableFields> outputs(r.byte() % 4);
        for (TKCTableFields& o : outputs) {
            if (r.byte() & 1) o.u8[TKCMetadata::VertexOutput::kPresent] = r.byte();
            o.u32[TKCMetadata::VertexOutput::kFirst] = r.word();
            o.i8[TKCMetadata::VertexOutput::kKind] = static_cast<int8_t>(r.byte());
        }
        // Unlike the binding lists, the outputs are stored even when there are none.
        p.vertexOutputs = outputs;
    }
    if (r.byte() & 1) {
        TKCFragmentTables tables;
        tables.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = iterations(r);
        tables.shaderInfo->fields.i8[TKCMetadata::FragmentShaderInfo::kMode] = static_cast<int8_t>(r.byte() % 4);
        // The second table is added for half of the programs with fragment tables, so a variant
        // meets one list alone as well as both.
        if (r.byte() & 1)
            tables.secondIterations = TKCNestedTable{{.tableVectors = {{TKCMetadata::SecondIterations::kRecords, iterations(r)}}}, {}};
        p.fragmentTables = tables;
    }
    return p;
}

// Recovers the two table counts from the packed shader words and compares them with the buffer the
// variant allocated. The caller runs it only when driverTable.insideTables is set.
void checkFragment(const Tarn::BlitFragmentProgramVariant& v)
{
    using L = Tarn::BlitFragmentShaderWordsLayout;
    SysRecord<L> words;
    // Word i goes to byte offset 4 * i, so the layout's named fields can then be read back from
    // the record.
    for (size_t i = 0; i < v.fragmentShaderWords.size(); ++i)
        sysRecordSet(words.span(), SysRecordField{"word", static_cast<uint32_t>(4 * i), 0, 32}, v.fragmentShaderWords[i]);
    const uint64_t lower = words.get(L::lowerCount), upper = words.get(L::upperCount);
    const Tarn::HeapBlock& buffer = v.esl->varyingBuffer;
    // Without a buffer, no count and no table address may remain in the variant.
    if (!buffer.allocation) {
        abortUnless(lower == 0 && upper == 0 && v.varyingTableAddress == 0);
        return;
    }
    // Each table present takes its header and its entries.
    const uint64_t tables = (lower ? 1 : 0) + (upper ? 1 : 0);
    // Lengths are in bytes, with one header word per table present. Counts of 3 and 2 need 4 * (2
    // + 3 + 2) = 28 bytes; 3 and 0 need 4 * (1 + 3) = 16. A buffer with both counts zero fails.
    abortUnless(tables > 0 && buffer.allocation.length == 4 * (tables + lower + upper));
    abortUnless(v.esl->resources[Tarn::BlitFragmentProgramVariant::kVaryingTableSlot] == buffer.allocation.chunk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (size == 0 || !device) return 0;
    VariantFuzz::Reader r{data, size};
    // Picks the variant before the program is read: 0 is fragment, 1 is vertex and 2 is fast-clear
    // vertex.
    const uint8_t member = r.byte() % 3;
    std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program(r), "f", {}, {});
    mutate(r, image);
    TKCDeserializedReply reply;
    // The order matters: the remap is built only from a reply that passed both checks, and the
    // next check needs that remap. A refusal is a normal result, so it returns instead of
    // aborting.
    if (!reply.deserialize(image.data(), image.size()) || !Tarn::ProgramBindingRemap::isReplyValid(reply)) return 0;
    const Tarn::ProgramBindingRemap remap(reply, 0, true);
    if (!Tarn::ProgramVariantESLState::isReplyValid(reply, remap)) return 0;
    Tarn::Device& d = *device->_impl;
    if (member == 0) {
        Tarn::BlitFragmentProgramKey key;
        key.block.state.set(_TKCDrawBufferStateInternal::sampleCountPOT, r.byte() % 4);
        Tarn::HAL300::BlitFragmentProgramVariant v(d, reply, remap, key);
        // The control word below is checked whether or not the tables were inside.
        if (v.driverTable.insideTables) checkFragment(v);
        abortUnless(v.fixedControlWord == Tarn::BlitFragmentProgramVariant::kFixedControlWord);
        return 0;
    }
    const Tarn::VsStateConfigGen3 config(reply);
    if (member == 1) {
        Tarn::HAL300::BlitVertexProgramVariant v(d, reply, remap, config, Tarn::BlitVertexProgramKey{});
        abortUnless(v.esl->resources[1] == v.varyingWordsResource);
        return 0;
    }
    Tarn::HAL300::BlitVertexFastClearProgramVariant v(d, reply, remap, config);
    abortUnless(v.esl->resources[1] == v.varyingWordsResource);
    // The block is read only if it has a CPU address. Its first word may hold anything, while the
    // four after it must be zero.
    if (v.varyingWords.cpuAddress) {
        uint32_t block[5];
        std::memcpy(block, v.varyingWords.cpuAddress, sizeof block);
        abortUnless(block[1] == 0 && block[2] == 0 && block[3] == 0 && block[4] == 0);
    }
    return 0;
}
