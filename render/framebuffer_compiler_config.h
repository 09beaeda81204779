// The compiler-facing description of a framebuffer: which colour attachments exist, in which pixel
// back-end source format, and where each lives in the per-pixel tile storage. Pipelines initialise it from
// their specialisable state; `buildDrawBufferState` derives the compiler's draw-buffer record from it.
#pragma once

#include <cstdint>

#include "platform/system/record_fields.h"
#include "programs/tkc_context_state.h"

namespace Tarn {

struct SpecializableRenderPipelineState;
struct TextureFormat;

// How a colour format is stored by the pixel back end: its source-format class (2-22; 0 when it cannot
// be stored), written components, pre-emit swizzle and whether writes are gamma corrected.
struct DrawBufferFormat {
    uint32_t sourceClass = 0;
    uint32_t components = 0;
    uint32_t swizzle = 0;
    bool srgb = false;
};
// The read selectors of a format-table entry's swizzle word, 3 bits per channel R, G, B, A from bit 6;
// 2-5 name stored channels, 0, 1, 6 and 7 a channel that is not stored.
struct FormatSwizzleLayout {
    static constexpr size_t kSize = 4;
#define TARN_FORMAT_SWIZZLE_FIELDS(F) F(red, 0, 6, 3) F(green, 1, 1, 3) F(blue, 1, 4, 3) F(alpha, 1, 7, 3)
    SYS_RECORD_FIELDS(TARN_FORMAT_SWIZZLE_FIELDS)
#undef TARN_FORMAT_SWIZZLE_FIELDS
};
uint32_t formatSwizzleSelector(const TextureFormat& format, const SysRecordField& channel);

// The storage of a format-table entry, derived from its channel layout and component type. Null, the
// unsupported entry, depth, stencil, planar, block-compressed and YUV formats give class 0.
DrawBufferFormat drawBufferFormatOf(const TextureFormat* format);

struct FramebufferCompilerConfig {
    static constexpr uint32_t kNoFormat = 23;

    // Identity attachment map, no attachment present.
    FramebufferCompilerConfig();

    void initialize(const SpecializableRenderPipelineState& state, uint32_t statelessOverride,
                    uint32_t lateBoundOverride);

    _TKCDrawBufferState drawBufferState{};
    uint32_t presentMask = 0;           // colour attachments to place (colour byte)
    uint32_t packedDrawBufferMask = 0;  // attachments kept in the packed class 18
    uint8_t specialisedFormatMask = 0;
    int8_t drawBufferAttachment[8] = {0, 1, 2, 3, 4, 5, 6, 7};  // -1: none
    uint32_t mode = 0;  // 0 plain, 1 mapped draw buffers, 2 (and 3) late-bound formats
    uint8_t sampleCount = 0;
    uint8_t colorSampleCount = 0;
    uint32_t imageblockSampleLength = 0;
    uint32_t spilledStorageLength = 0;
    // Colour attachments 0-7; entries 8 and 9 (depth, stencil) are filled by render-pass configurations only.
    const TextureFormat* attachmentFormats[10] = {};
    bool lateBoundFlag = false;
};

struct FramebufferCompilerConfigGen3 : FramebufferCompilerConfig {
    // Fills `drawBufferState`; an explicit length of 0 computes the image-block length. The flag has no effect.
    void buildDrawBufferState(unsigned explicitImageblockLength, bool flag);
};

}  // namespace Tarn
