// Makes compute and object variants from stand-in compiler replies whose special bindings (kinds,
// values, word positions, absent fields), driver-argument area, buffer bindings, stage tables and load
// stage tables are chosen by the input, then cut or overwritten; then finalizes them and grows them by
// input-chosen runtime states. The factories' check must agree with the variant (a reply it accepts with
// indirect command buffers gets its execute-indirect copy), the threadgroup-memory argument list stays
// within its 35 distinct indices, refused updates merge nothing, and a write outside a list shows up
// under the sanitizer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "fuzz/variant_fuzz.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/compute_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/program_binding_remap.h"

namespace {

using VariantFuzz::abortUnless;
using VariantFuzz::mutate;

namespace P = TKCMetadata::Program;
namespace SB = TKCMetadata::SpecialBinding;
namespace B = TKCMetadata::Binding;

// Draws consume the input front to back through the shared base, so adding, removing or reordering
// a draw changes what all later bytes of the same input mean.
struct Reader : VariantFuzz::Reader {
    // Mostly small values, sometimes negative ones or any 32-bit value.
    uint32_t value()
    {
        // Two of the five residues give 0 to 69. Case 1 sets the top bit, so the result is
        // negative once program() casts it to int32_t: 3 in the shifted place and 5 in the low one
        // make 0x80300005. Case 2 stays within 0x00400000 to 0x004000FF.
        switch (byte() % 5) {
        case 0: return word();
        case 1: return 0x80000000u | (uint32_t{byte()} << 20) | byte();
        case 2: return 0x00400000u | byte();
        default: return byte() % 70;
        }
    }
};

// Writes to a volatile must be carried out, so the reads that exercise() stores here can't be
// optimized away.
volatile uint32_t sink;

// The kinds the stage tables give words for, and a few they do not.
constexpr uint8_t kKinds[] = {11, 12, 13, 16, 17, 62, 93, 97, 98, 113, 109, 110, 131, 94, 38, 39, 40, 35, 36, 37, 45,
                              46, 47, 32, 33, 34, 44, 64, 72, 73, 118, 119, 42, 58, 111, 84, 43, 120, 139, 0, 200};

// Builds a reply that is still well formed; damage comes later, from mutate(). A field that isn't
// chosen stays absent instead of being set to zero, so the code reading the reply meets missing
// fields too.
TKCCannedProgram program(Reader& r)
{
    TKCCannedProgram p;
    p.code.assign(16 + r.byte() % 64, 0);
    // Drawn once, before the tables; its bits 0 to 6 each switch one optional part on further
    // down, independently of the others.
    const uint8_t choices = r.byte();
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = r.byte() % 8 ? r.byte() % 64 : r.word();
    std::vector<TKCTableFields> specials(r.byte() % 8);
    for (TKCTableFields& s : specials) {
        // Kind, value and position are present independently, so an entry may have a value but no
        // kind. Nothing stops two entries from having the same kind.
        const uint8_t present = r.byte();
        if (present & 1) s.u8[SB::kKind] = r.byte() % 4 ? kKinds[r.byte() % std::size(kKinds)] : r.byte();
        if (present & 2) s.i32[SB::kValue] = static_cast<int32_t>(r.value());
        if (present & 4) s.u32[SB::kPosition] = r.byte() % 8 ? r.byte() % 20 : r.word();
    }
    // With no entries the table itself is left out, not stored as an empty one.
    if (!specials.empty()) p.moduleProgram.tableVectors[P::kSpecialBindings] = std::move(specials);
    std::vector<TKCTableFields> buffers(r.byte() % 4);
    for (size_t i = 0; i < buffers.size(); ++i) {
        buffers[i].i32[B::kBindPoint] = static_cast<int32_t>(r.byte() % 2 ? 54 + r.byte() % 8 : r.value());
        // Indices go up in twos while the area below grows by 8 bytes per buffer: three buffers
        // get indices 0, 2 and 4 and an area of 24.
        buffers[i].u32[B::kIndex] = static_cast<uint32_t>(2 * i);
        if (r.byte() & 1) buffers[i].u8[B::kFlag] = 1;
    }
    if (!buffers.empty()) {
        // The size has to be taken before the next line moves the vector away.
        p.moduleProgram.u32[P::kBufferAreaSize] = static_cast<uint32_t>(8 * buffers.size());
        p.moduleProgram.tableVectors[P::kBufferBindings] = std::move(buffers);
    }
    if (choices & 1) p.moduleProgram.u32[P::kThreadInvariantSpills] = r.word();
    if (choices & 2) p.moduleProgram.u32[P::kBindingValue37] = r.word();
    if (choices & 4) p.moduleProgram.u32[P::kStaticThreadgroupMemoryBytes] = r.word();
    // The shift is at most 39, so it is defined for 64 bits and can reach the high half; bits
    // pushed past 63 are dropped.
    if (choices & 8) p.moduleProgram.u64[P::kResourceMaskFirst + 4] = uint64_t{r.word()} << (r.byte() % 40);
    if (choices & 16)
        p.backendStage = TKCTableFields{.u32 = {{TKCMetadata::BackendStage::kThreadgroupMemoryWords, r.byte() % 2 ? r.byte() : r.word()}},
                                        .flags = {{TKCMetadata::BackendStage::kFlag10, true}}};
    if (choices & 32) p.computeLoadStage = TKCTableFields{.u32 = {{TKCMetadata::ComputeLoadStage::kMaxTotalThreadsPerThreadgroup, r.word()}}};
    if (choices & 64) {
        p.objectLoadStage = TKCTableFields{.u32 = {{TKCMetadata::ObjectLoadStage::kPayloadLength, r.word()}}};
        // Only fields 0 and 2 are given; field 1 stays absent.
        p.objectLoadStageTables[TKCMetadata::ObjectLoadStage::kThreadgroupSize] = TKCTableFields{.u32 = {{0, r.byte()}, {2, r.byte()}}};
    }
    return p;
}

// Aborts on a list that is too long, an index out of range or a duplicate. Bit i of the mask
// records index i: for 3, 5, 3 the mask goes 0x8, 0x28, and the second 3 aborts.
void checkIndices(const Tarn::ThreadgroupMemoryIndexList& list)
{
    abortUnless(list.count() <= Tarn::ThreadgroupMemoryIndexList::kCapacity);
    uint64_t seen = 0;
    for (uint32_t i : list.indices()) {
        // The range test must come first: it short-circuits, so the 64-bit shift never sees an
        // index above kMaxIndex.
        abortUnless(i <= Tarn::ThreadgroupMemoryIndexList::kMaxIndex && !((seen >> i) & 1));
        seen |= uint64_t{1} << i;
    }
}

// Checks a newly built variant, then changes it by updates and finalizing, and checks the index
// list again after each step. offsetsFit must come from the same reply the variant was built from.
template <class Variant>
void exercise(Reader& r, Variant& v, bool indirect, bool offsetsFit)
{
    // Without indirect command buffers no execute-indirect program is built; a placed one lies in the
    // indirect-command-buffer code heap, seen at its block's address + 2^36, with its encoder.
    const Tarn::ExecuteIndirectState& ei = v.esl->executeIndirect;
    if (!indirect || !offsetsFit) abortUnless(!ei.programAllocation);
    if (ei.programAllocation)
        abortUnless(ei.encoder && ei.programAddress == ei.programAllocation.gpuAddress + (uint64_t{1} << 36));
    else
        abortUnless(!ei.encoder);
    checkIndices(v.globalBindings.threadgroup_memory_indices);
    for (unsigned round = r.byte() % 3; round; --round) {
        Tarn::DynamicLoader::RuntimeState s;
        s.max_temporary_register_count = r.byte();
        s.total_spill_buffer_bytes = r.word();
        s.total_ipr_buffer_bytes = r.word();
        s.global_binding_table_layout.global_binding_buffers = r.word();
        s.global_binding_table_layout.global_binding_tgbuffers = uint64_t{r.word()} << (r.byte() % 40);
        // A copy, not a reference, so that it still holds the old masks after the update.
        const auto masks = v.globalBindings.masks;
        const bool accepted = v.updateWithRuntimeState(s);
        // Only bits 0 to 34 are acceptable. A word of 1 shifted by 34 must be accepted, shifted by
        // 35 refused.
        abortUnless(accepted == ((s.global_binding_table_layout.global_binding_tgbuffers >> 35) == 0));
        if (!accepted) abortUnless(v.globalBindings.masks == masks);
        checkIndices(v.globalBindings.threadgroup_memory_indices);
        // Finalizing between rounds means later updates, and the last finalize below, also run on
        // a variant that was finalized before.
        if (r.byte() & 1) v.finalize();
    }
    v.finalize();
    abortUnless(v.finalized);
    checkIndices(v.globalBindings.threadgroup_memory_indices);
    const Tarn::VariantGatherState& g = v.gather;
    // The offset count is compared only for a gather that isn't marked malformed.
    if (!g.malformed) abortUnless(g.driver_gatherer.flat_offsets.size() == g.driver_gatherer.entry_count);
    sink = v.esl->encoder.registerCounts[0] + static_cast<uint32_t>(v.esl->encoder.program().size());
}

}  // namespace

// The first byte holds the options: bit 0 asks for indirect command buffers, bit 1 picks compute
// over object, and bit 2 is passed to the object variant only. The remaining bytes feed one
// Reader, used in turn by program(), mutate() and exercise().
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    // An empty input has no option byte, and size - 1 below would wrap around.
    if (size == 0 || !device) return 0;
    Reader r{data + 1, size - 1};
    std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program(r), "f", {}, {});
    mutate(r, image);
    TKCDeserializedReply reply;
    // Mutated images often stop here; remaps and variants are built only from replies that pass
    // both tests.
    if (!reply.deserialize(image.data(), image.size()) || !Tarn::ProgramBindingRemap::isReplyValid(reply)) return 0;
    const bool indirect = data[0] & 1;
    if (data[0] & 2) {
        const bool fits = Tarn::ComputeProgramVariant::driverEIOffsets(reply).has_value();
        const Tarn::ProgramBindingRemap remap(reply, 3, false, false, nullptr, false);
        Tarn::HAL300::ComputeProgramVariant v(*device->_impl, reply, "f", remap, nullptr, indirect, nullptr);
        exercise(r, v, indirect, fits);
        // Runs after exercise(), so the launch words come from a finalized variant; the fourth
        // must be the same for all four forms, whatever the input.
        for (Tarn::KernelDispatchForm form : {Tarn::KernelDispatchForm::Threadgroups, Tarn::KernelDispatchForm::Threads,
                                              Tarn::KernelDispatchForm::IndirectThreadgroups,
                                              Tarn::KernelDispatchForm::IndirectThreads})
            abortUnless(v.launchWords(form)[3] == 0x40000000u);
    } else {
        const bool fits = Tarn::ObjectProgramVariant::driverEIOffsets(reply).has_value();
        const Tarn::ProgramBindingRemap remap(reply, 7, false, false, nullptr, false);
        Tarn::HAL300::ObjectProgramVariant v(*device->_impl, reply, "f", remap, nullptr, indirect, data[0] & 4, nullptr);
        exercise(r, v, indirect, fits);
    }
    return 0;
}
