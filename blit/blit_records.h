// Field descriptions of the blit records that the texture copies, fills and downsample passes hand
// to the render blits, so that tests and tools decode them by name.
#pragma once

#include <cstddef>
#include <cstring>

#include "blit/tarna_blit_render_blits.h"
#include "platform/system/record_fields.h"

namespace Tarn {

// The described blit of a render blit: eighteen 32-bit words and four flag bytes, in the order of
// `Blit3DConfig`'s members.
struct Blit3DConfigLayout {
    static constexpr size_t kSize = 76;
#define TARN_BLIT_3D_CONFIG_FIELDS(F) \
    F(type, 0, 0, 32)                 \
    F(sampleCount, 4, 0, 32)          \
    F(textureX, 8, 0, 32)             \
    F(textureY, 12, 0, 32)            \
    F(formatCode, 16, 0, 32)          \
    F(regionWidth, 20, 0, 32)         \
    F(regionHeight, 24, 0, 32)        \
    F(rowLengthPerSample, 28, 0, 32)  \
    F(renderWidth, 32, 0, 32)         \
    F(renderHeight, 36, 0, 32)        \
    F(bufferRowTexels, 40, 0, 32)     \
    F(bufferBytesPerRow, 44, 0, 32)   \
    F(rectangleX, 48, 0, 32)          \
    F(rectangleY, 52, 0, 32)          \
    F(slice, 56, 0, 32)               \
    F(rectangleWidth, 60, 0, 32)      \
    F(rectangleHeight, 64, 0, 32)     \
    F(extraWord, 68, 0, 32)           \
    F(firstFlag, 72, 0, 8)            \
    F(secondFlag, 73, 0, 8)           \
    F(thirdFlag, 74, 0, 8)            \
    F(fourthFlag, 75, 0, 8)
    SYS_RECORD_FIELDS(TARN_BLIT_3D_CONFIG_FIELDS)
#undef TARN_BLIT_3D_CONFIG_FIELDS
};
using Blit3DConfigRecord = SysRecord<Blit3DConfigLayout>;
static_assert(sizeof(Blit3DConfig) == Blit3DConfigLayout::kSize);
static_assert(offsetof(Blit3DConfig, bufferBytesPerRow) == Blit3DConfigLayout::bufferBytesPerRow.byteOffset &&
              offsetof(Blit3DConfig, rectangleHeight) == Blit3DConfigLayout::rectangleHeight.byteOffset &&
              offsetof(Blit3DConfig, thirdFlag) == Blit3DConfigLayout::thirdFlag.byteOffset);

// The bytes of a described blit as the record.
inline Blit3DConfigRecord blit3DConfigRecord(const Blit3DConfig& config)
{
    Blit3DConfigRecord r;
    std::memcpy(r.bytes, &config, sizeof config);
    return r;
}

}  // namespace Tarn
