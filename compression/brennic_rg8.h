// The two-channel 8-bit pixel format (PixelFormat 4): its traits for the shared frame and the
// multi-channel codec. Channel 0 may be coded against channel 1; its predictor type travels in the
// metadata byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRG8 = 4;

// The instances: subblock order 0 at every sample count, lossless (coding and raw-writing) and at
// footprint 3; subblock order 1 at one sample, lossless (both) and at footprints 1 to 3.
#define TARN_BRENNIC_RG8_INSTANCES(X)                                                                                                       \
    X(4, 1, 0, 0, 0) X(4, 1, 1, 0, 0) X(4, 2, 0, 0, 0) X(4, 2, 1, 0, 0) X(4, 4, 0, 0, 0) X(4, 4, 1, 0, 0) X(4, 8, 0, 0, 0) X(4, 8, 1, 0, 0)  \
        X(4, 1, 0, 0, 3) X(4, 2, 0, 0, 3) X(4, 4, 0, 0, 3) X(4, 8, 0, 0, 3) X(4, 1, 0, 1, 0) X(4, 1, 1, 1, 0) X(4, 1, 0, 1, 1)             \
            X(4, 1, 0, 1, 2) X(4, 1, 0, 1, 3)

template <>
struct PixelFormatTraits<kPixelFormatRG8> : MultiChannelCodec<PixelFormatTraits<kPixelFormatRG8>, 2> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatRG8;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RG8_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint8_t, 2>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatRG8, FP>;

    static constexpr unsigned kSampleBytes = 2;
    static constexpr uint8_t compBits[4] = {8, 8, 0, 0};
    // [footprint][channel]: low bits the fallback form drops (6-bit fields at footprint 1, 4-bit
    // fields in the 8-byte DQuads of footprints 2 and 3).
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {2, 2, 0, 0}, {4, 4, 0, 0}, {4, 4, 0, 0}};

    // Predictor parameters: channel 0 coded against channel 1 (shifted by the difference of their
    // widths), 2-bit reductions. The stream holds channel 0's header without its type, which
    // travels in metadata bits 6-7.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = compBits[0] == 32 ? 4 : 2;
    static constexpr StreamHeaderField kStreamHeader[2] = {{2, 3}, {0, 5}};
    static constexpr uint8_t headerFromMetadata(uint8_t meta) { return static_cast<uint8_t>(meta >> 6); }
    static constexpr uint8_t metadataOf(uint8_t header0, unsigned bytes)
    {
        return static_cast<uint8_t>(((header0 & kPredictorHeaderTypeMask) << 6) | (bytes - 1));
    }

    static constexpr uint8_t kMetaRaw = 63;
    static constexpr uint8_t kMetaConstant = 1;
    static constexpr uint8_t kMetaLossy = 0xF0;
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return false; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 64 : fp == 1 ? 48 : 32; }

    // Every value other than the special ones is a predicted payload: bits 0-5 its length - 1,
    // bits 6-7 channel 0's predictor type.
    static constexpr size_t predictedBytes(uint8_t meta) { return (meta & 63u) + 1; }
};

// The coders and the instances are instantiated in brennic_rg8.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG8_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
