// The packed shared-exponent 9-9-9-5 pixel format (PixelFormat 14), on the packed 32-bit codec
// (compression/brennic_packed32.h): channel 0 in bits 0-8, 1 in 9-17, 2 in 18-26 and the exponent,
// channel 3, in 27-31. The predicted stream's 68-bit head holds the four channel headers, the width
// fields (the exponent's is three bits, the fourth bit of its slot not read) and the roots; its
// shortest stream is 9 bytes. The error word is 0xFFFC01FF.
#pragma once

#include <cstdint>

#include "compression/brennic_packed32.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRGB9E5 = 14;

// The instances: subblock order 0, every sample count, coding and raw-writing, lossless.
#define TARN_BRENNIC_RGB9E5_INSTANCES(X)                                                                                                    \
    X(14, 1, 0, 0, 0) X(14, 1, 1, 0, 0) X(14, 2, 0, 0, 0) X(14, 2, 1, 0, 0) X(14, 4, 0, 0, 0) X(14, 4, 1, 0, 0) X(14, 8, 0, 0, 0)          \
        X(14, 8, 1, 0, 0)

// Channels 0 and 2 may be coded against channel 1; the exponent never is (a stream that codes it so
// adds channel 1's top five bits). Slopes of 4 bits, 2 for the exponent.
template <>
struct PixelFormatTraits<kPixelFormatRGB9E5> : Packed32Codec<kPixelFormatRGB9E5, 4> {
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RGB9E5_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    static constexpr uint8_t compBits[4] = {9, 9, 9, 5};
    static constexpr uint8_t kFieldShift[4] = {0, 9, 18, 27};
    static constexpr unsigned kWidthCodeReadBits[4] = {4, 4, 4, 3};
    static constexpr bool triesDecorrelation(unsigned c) { return c == 0 || c == 2; }
    static constexpr uint8_t kFirstPredictedMeta = 8;
    // 0xFFFC01FF: channels 0, 2 and 3 all ones.
    static constexpr Pixel errorSample() { return {{0x1FF, 0, 0x1FF, 0x1F}}; }
};

// The coder and the instances are instantiated in brennic_rgb9e5.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGB9E5_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
