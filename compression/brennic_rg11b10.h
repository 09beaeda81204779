// The packed 11-11-10 pixel format (PixelFormat 12), on the packed 32-bit codec
// (compression/brennic_packed32.h): channel 0 in bits 0-10, channel 1 in 11-21, channel 2 in 22-31.
// The predicted stream's 64-bit head holds the three channel headers, three 4-bit width fields, five
// unused bits and the roots; its shortest stream is 8 bytes. The error word is 0xFFC007FF.
#pragma once

#include <cstdint>

#include "compression/brennic_packed32.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRG11B10 = 12;

// The instances: subblock order 0, every sample count, coding and raw-writing, lossless.
#define TARN_BRENNIC_RG11B10_INSTANCES(X)                                                                                                   \
    X(12, 1, 0, 0, 0) X(12, 1, 1, 0, 0) X(12, 2, 0, 0, 0) X(12, 2, 1, 0, 0) X(12, 4, 0, 0, 0) X(12, 4, 1, 0, 0) X(12, 8, 0, 0, 0)          \
        X(12, 8, 1, 0, 0)

// Channels 0 and 2 may be coded against channel 1 (channel 2 against its top ten bits); 5-bit slopes.
template <>
struct PixelFormatTraits<kPixelFormatRG11B10> : Packed32Codec<kPixelFormatRG11B10, 3> {
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RG11B10_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    static constexpr uint8_t compBits[4] = {11, 11, 10, 0};
    static constexpr uint8_t kFieldShift[3] = {0, 11, 22};
    static constexpr unsigned kHeadGapBits = 5;
    static constexpr uint8_t kFirstPredictedMeta = 7;
    // 0xFFC007FF: channels 0 and 2 all ones.
    static constexpr Pixel errorSample() { return {{0x7FF, 0, 0x3FF}}; }
};

// The coder and the instances are instantiated in brennic_rg11b10.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG11B10_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
