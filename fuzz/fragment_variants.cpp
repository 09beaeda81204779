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

    TKCFragmentTables t = VariantFuzz::fragmentTables(r);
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
        const Tarn::DynamicLoader::RuntimeState state = VariantFuzz::runtimeState(r);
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
