// Fast 2D blit commands: a fast-render command that draws one screen-aligned rectangle into a
// one-attachment framebuffer without a vertex stage. The blit dispatch context opens, fills and closes
// them (its members in blit/tarna_blit_dispatch_context.h); this header gives the words they write.
#pragma once

#include <cstdint>

#include "platform/system/record_fields.h"

namespace Tarn {

// The 128-byte control-stream block of a fast 2D command (pool 14, 128-byte aligned): the primitive
// control word and the terminator byte; bytes 9 to 127 are not written.
struct Fast2DControlBlockLayout {
    static constexpr size_t kSize = 9;
    static constexpr uint64_t kAlignment = 128, kBlockBytes = 128;
    // The room a block needs in its pool: the block and its alignment slack.
    static constexpr uint64_t kRoom = kBlockBytes + kAlignment - 1;
    static constexpr uint32_t kTerminator = 0xA8;
    static constexpr uint32_t kPool = 14;
#define TARN_FAST2D_CONTROL_BLOCK_FIELDS(F) F(primitiveWord, 0, 0, 64) F(terminator, 8, 0, 8)
    SYS_RECORD_FIELDS(TARN_FAST2D_CONTROL_BLOCK_FIELDS)
#undef TARN_FAST2D_CONTROL_BLOCK_FIELDS
};

// Fixed words of a fast 2D command's payload.
struct Fast2DCommandWords {
    static constexpr uint64_t kWord1c0 = 0x104000, kWord1d0 = 0x100000;
    static constexpr uint32_t kTraversalDepth = 8;
    // Resource-list usages: the counter sample buffer, a source, a resolved counter source, the
    // destination without a framebuffer binding and the companions of either.
    static constexpr uint32_t kUsageSampleBuffer = 0x115, kUsageSource = 4, kUsageCounterResolveSource = 0x103,
                              kUsageDestination = 12, kUsageCompanion = 4;
    // The framebuffer's classes of resources a fast 2D command binds.
    static constexpr uint32_t kFramebufferClassMask = 0x3F;
};

}  // namespace Tarn
