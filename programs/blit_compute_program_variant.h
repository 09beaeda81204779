// The blit engine's compute kernels: one variant class for the blit compute, sparse-texture blit and
// compute fast-clear programs, each kind with its own key and cache entry. The device's creation block
// builds the state-load state, then runs `initCommon`, then reads the per-thread word.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "compiler/tkc_deserialized_reply.h"
#include "programs/state_load/blit_compute_esl_state.h"
#include "programs/variants/program_variant.h"

namespace Tarn {

struct BlitGatherDescription;

// The blit compute argument table: where its bindings, driver-mask slots and driver values are
// gathered from.
struct BlitComputeArgumentTable {
    static constexpr uint32_t kGlobalBindingCount = 32;

    static std::optional<std::array<DriverArgumentOffset, 4>> textureEntries(const DriverTableBinding& b);
    static std::optional<DriverArgumentOffset> samplerEntry(const DriverTableBinding& b);
    static std::optional<DriverArgumentOffset> bufferEntry(const DriverTableBinding& b);
    static std::optional<std::array<DriverArgumentOffset, 4>> driverSlotOffsets(uint32_t bit);
    static std::optional<std::array<DriverArgumentOffset, 4>> driverMaskOffsets(uint32_t bit);
    static std::optional<DriverArgumentOffset> extraOffset(uint32_t bit);
    // By kind, all of section 0, from the record's destination on; records without a kind and kinds
    // not listed gather nothing.
    static DriverTableEntries driverArgumentEntries(const DriverArgumentRecord& record);
};

// Compute programs of legacy-path copies and fills, sparse updates and texture fills.
class BlitComputeProgramVariant : public ProgramVariant {
public:
    BlitComputeProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap);
    ~BlitComputeProgramVariant() override;

    // Fills the driver-argument gatherer from the reply's driver-argument records and segments it,
    // publishes the gather sizes and reads the variant's own figures. False when the reply names a word
    // outside the variant's lists or tables (a malformed reply, which the creation block refuses). The
    // device is not used.
    [[nodiscard]] bool initCommon(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap);

    // The stage table's threadgroup words rounded up to a multiple of 4; the blit encoder passes four
    // times this as the per-thread size to the device's spill check.
    uint32_t scratchWordCount = 0;
    // Two fixed words the blit encoder reads beside the figures; what they stand for is not given, so
    // they keep the names of their values.
    uint32_t constant1024 = 0;
    uint32_t constant3072 = 0;
    // The static threadgroup memory length rounded up to a multiple of 16 (0 without one): a byte length
    // for the argument emission.
    uint32_t alignedLengthWord = 0;
    // The reply's blit kernel flag is non-zero.
    bool kernelFlag = false;
    // Per-thread image-block bytes of the architecture limits (0 without them), set by the creation block;
    // the blit encoder multiplies it by the threads per threadgroup for the spill check.
    uint32_t perThreadMemorySize = 0;
    std::unique_ptr<BlitComputeProgramVariantESLState> esl;
    // ---- argument block of blit compute programs
    // How the blit state loader assembles the variant's argument block; set by the device's creation
    // block (null: the variant takes no block).
    std::shared_ptr<const BlitGatherDescription> gatherDescription;
    // ---- end of argument block of blit compute programs
};

namespace HAL300 {
class BlitComputeProgramVariant final : public Tarn::BlitComputeProgramVariant {
public:
    using Tarn::BlitComputeProgramVariant::BlitComputeProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
