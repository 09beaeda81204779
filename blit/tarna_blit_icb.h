// Resets and copies of indirect-command-buffer commands on the GPU: the uber-blit kernel's argument
// record, and the clamping of a command range to the buffers' command counts.
#pragma once

#include <cstdint>

#include "platform/system/record_fields.h"

class TarnSorrelFamilyIndirectCommandBuffer;

namespace Tarn {

enum ICBBlitOpType : uint32_t { ICBBlitOpCopy = 0, ICBBlitOpReset = 1 };

// The kernel's 16-byte argument record (pool 3, 16-byte aligned).
struct UberBlitICBArgumentsLayout {
    static constexpr size_t kSize = 16;
#define TARN_UBER_BLIT_ICB_FIELDS(F) \
    F(destinationIndex, 0, 0, 32)    \
    F(sourceIndex, 4, 0, 32)         \
    F(computeFlag, 8, 0, 32)         \
    F(operation, 12, 0, 32)
    SYS_RECORD_FIELDS(TARN_UBER_BLIT_ICB_FIELDS)
#undef TARN_UBER_BLIT_ICB_FIELDS
};

// The commands a blit may touch: the range cut to the commands both buffers hold (a reset names only
// `destination`). A count of 0 when no command is left.
struct ICBBlitRange {
    uint32_t destinationIndex = 0, sourceIndex = 0, count = 0;
};
ICBBlitRange clampICBBlitRange(const TarnSorrelFamilyIndirectCommandBuffer& destination,
                                              uint64_t destinationIndex,
                                              const TarnSorrelFamilyIndirectCommandBuffer* source, uint64_t sourceIndex,
                                              uint64_t count);
// 1 for a compute indirect command buffer, else 0.
uint32_t icbComputeFlag(const TarnSorrelFamilyIndirectCommandBuffer& icb);

}  // namespace Tarn
