// Makes fragment variants from stand-in compiler replies whose fragment tables (iteration lists, order
// map, vertex outputs, pass masks, mode, architecture and explicit image-block records, second list),
// special bindings and driver-argument area are chosen by the input, then cut or overwritten, for keys
// with input-chosen draw buffers. Only replies the fragment factory's checks accept are built; then the
// variant is grown by input-chosen runtime states and finalized. The varying table stays within its 127
// entries, slot 8 holds its buffer, an execute-indirect program exists only with indirect command buffers,
// and a read or write outside a table shows up under the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/user_stage_variant.h"
#include "fuzz/variant_fuzz.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/program_binding_remap.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::mutate;

namespace P = TKCMetadata::Program;
namespace SB = TKCMetadata::SpecialBinding;

using VariantFuzz::Reader;

volatile uint64_t sink;

// The kinds the fragment tables give words for, and a few they do not.
constexpr uint8_t kKinds[] = {11, 12, 13, 16, 17, 62, 93, 97, 98, 113, 109, 110, 131, 64, 105, 106, 107, 140,
                              75, 43, 27, 28, 25, 24, 56, 142, 111, 112, 54, 55, 57, 0, 200};

std::vector<TKCTableFields> iterations(Reader& r)
{
    std::vector<TKCTableFields> list(r.byte() % 4 ? r.byte() % 8 : r.byte());
    for (TKCTableFields& f : list) {
        f.i8[0] = static_cast<int8_t>(r.byte() % 4 ? r.byte() % 12 : r.byte());
        if (r.byte() & 1) f.u32[1] = r.byte() % 4 ? r.byte() % 4 : r.word();
        f.u32[2] = r.byte() % 6;
        f.u32[3] = r.byte();
        f.u32[4] = r.byte() % 4 ? r.byte() % 4 : r.word();
    }
    return list;
}

TKCCannedProgram program(Reader& r)
{
    TKCCannedProgram p;
    p.code.assign(16 + r.byte() % 64, 0);
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = r.byte() % 8 ? r.byte() % 128 : r.word();
    std::vector<TKCTableFields> specials(r.byte() % 6);
    for (TKCTableFields& s : specials) {
        s.u8[SB::kKind] = kKinds[r.byte() % std::size(kKinds)];
        if (r.byte() & 1) s.i32[SB::kValue] = static_cast<int32_t>(r.byte() % 4 ? r.byte() % 40 : r.word());
        s.u32[SB::kPosition] = r.byte() % 8 ? r.byte() % 32 : r.word();
    }
    if (!specials.empty()) p.moduleProgram.tableVectors[P::kSpecialBindings] = std::move(specials);
    if (r.byte() & 1) p.moduleProgram.u8[P::kFeedbackBits] = r.byte();

    TKCFragmentTables t;
    t.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = iterations(r);
    t.shaderInfo->fields.i8[TKCMetadata::FragmentShaderInfo::kMode] = static_cast<int8_t>(r.byte() % 4 ? r.byte() % 3 : r.byte());
    if (r.byte() & 1) t.shaderInfo->fields.u64[5] = r.wide(), t.shaderInfo->fields.u64[6] = r.wide();
    if (r.byte() & 1)
        t.secondIterations = TKCNestedTable{{.u32 = {{TKCMetadata::SecondIterations::kSpillBytes, r.word()}},
                                             .tableVectors = {{TKCMetadata::SecondIterations::kRecords, iterations(r)}}},
                                            {}};
    t.pass->fields.u64 = {{TKCMetadata::Pass::kMaskA, r.wide()}, {TKCMetadata::Pass::kMaskB, r.wide()}};
    std::vector<uint32_t> order(r.byte() % 5);
    for (uint32_t& o : order) o = r.byte() % 4 ? r.byte() % 6 : r.word();
    t.fragmentLoad->fields.u32Vectors[TKCMetadata::FragmentLoad::kOutputOrder] = order;
    std::vector<TKCTableFields> outputs(r.byte() % 14);
    for (TKCTableFields& o : outputs) {
        o.u32[2] = r.byte();
        o.i8[3] = static_cast<int8_t>(r.byte() % 3);
        if (r.byte() & 1) o.strings[4] = std::string(r.byte() % 4, 'v');
    }
    t.fragmentLoad->fields.tableVectors[TKCMetadata::FragmentLoad::kOutputs] = outputs;
    t.fragmentLoad->fields.flags[TKCMetadata::FragmentLoad::kFlag11] = r.byte() & 1;
    if (r.byte() & 1) {
        TKCNestedTable lib;
        lib.fields.u64Vectors[0] = std::vector<uint64_t>(r.byte() % 10, r.wide());
        lib.fields.u64Vectors[1] = std::vector<uint64_t>(r.byte() % 10, r.wide());
        t.archFragment->children.push_back({TKCMetadata::ArchFragment::kExplicitLIB, lib});
    }
    if (r.byte() & 1) p.archTile = TKCTableFields{.u32 = {{2, r.word()}, {5, r.word()}}, .flags = {{0, true}}};
    p.fragmentTables = t;
    return p;
}

Tarn::FragmentProgramKey key(Reader& r, bool indirect)
{
    Tarn::FragmentProgramKey k;
    k.supportIndirectCommandBuffers = indirect;
    k.ds.state.key = r.word();
    for (TKCDrawBuffer& b : k.ds.encoded) b.key = r.byte() % 4 ? (r.byte() % 5) << 5 | r.byte() % 24 : r.word();
    if (r.byte() % 4 == 0) k.cs.colorMaskState.set(_TKCColorMaskState::maskUnknown, r.byte());
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (size == 0 || !device) return 0;
    Reader r{data + 1, size - 1};
    std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program(r), "f", {}, {});
    mutate(r, image);
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size()) || !Tarn::ProgramBindingRemap::isReplyValid(reply)) return 0;
    // The fragment factory's checks, in its order.
    Tarn::StageOutcome outcome;
    if (!Tarn::checkFragmentVaryingInputs(reply, outcome)) return 0;
    const Tarn::ProgramBindingRemap remap(reply, 2, false, false, nullptr, false);
    if (!Tarn::ProgramVariantESLState::isReplyValid(reply, remap)) return 0;

    const bool indirect = data[0] & 1;
    const Tarn::FragmentProgramKey k = key(r, indirect);
    Tarn::HAL300::FragmentProgramVariant v(*device->_impl, reply, "f", remap, k, nullptr, nullptr);
    const Tarn::FragmentProgramVariantESLState& s = *v.esl_state;
    abortUnless(s.varyingTable != nullptr);
    abortUnless(s.varyingTable->entries[0] <= 127 && s.varyingTable->entries[1] <= 127);
    abortUnless(s.resources[Tarn::FragmentProgramVariantESLState::kVaryingBufferSlot] == s.varyingTable->resource());
    if (!indirect) abortUnless(!s.hasExecuteIndirectProgram());
    if (v.isp_deferred) abortUnless(v.fragment_isp_word.load() == 0);
    for (unsigned round = r.byte() % 3; round; --round) {
        Tarn::DynamicLoader::RuntimeState state;
        state.max_temporary_register_count = r.byte();
        state.total_spill_buffer_bytes = r.word();
        state.total_ipr_buffer_bytes = r.word();
        state.has_side_effects = r.byte() & 1;
        state.global_binding_table_layout.global_binding_tgbuffers = uint64_t{r.word()} << (r.byte() % 40);
        const uint64_t before = v.fragment_isp_word.load();
        v.updateWithRuntimeState(state);
        const uint64_t tag = Tarn::FragmentProgramVariant::kIspTagwritedisable;
        abortUnless((v.fragment_isp_word.load() & ~tag) == (before & ~tag));
        if (r.byte() & 1) v.finalize();
    }
    v.finalize();
    abortUnless(v.finalized && s.fixedWord == 0x700 && s.directRecord[0] == 0x1000000);
    sink = s.emissionFlags + s.passInformation + s.encoder.program().size() + v.fragment_control_word;
    return 0;
}
