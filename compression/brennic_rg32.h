// The two-channel 32-bit pixel format (PixelFormat 17): its traits for the shared frame and the
// multi-channel codec. Channel 0 may be coded against channel 1; a malformed subblock reads as
// channel 0 all ones and channel 1 zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRG32 = 17;

// The instances: subblock order 0 at every sample count, lossless (coding and raw-writing) and at
// footprint 3.
#define TARN_BRENNIC_RG32_INSTANCES(X)                                                                                                      \
    X(17, 1, 0, 0, 0) X(17, 1, 1, 0, 0) X(17, 2, 0, 0, 0) X(17, 2, 1, 0, 0) X(17, 4, 0, 0, 0) X(17, 4, 1, 0, 0) X(17, 8, 0, 0, 0)          \
        X(17, 8, 1, 0, 0) X(17, 1, 0, 0, 3) X(17, 2, 0, 0, 3) X(17, 4, 0, 0, 3) X(17, 8, 0, 0, 3)

template <>
struct PixelFormatTraits<kPixelFormatRG32> : MultiChannelCodec<PixelFormatTraits<kPixelFormatRG32>, 2> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatRG32;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RG32_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint32_t, 2>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatRG32, FP>;

    static constexpr unsigned kSampleBytes = 8;
    static constexpr uint8_t compBits[4] = {32, 32, 0, 0};
    // [footprint][channel]: the fallback form keeps the top 16 bits of each channel.
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {16, 16, 0, 0}, {16, 16, 0, 0}, {16, 16, 0, 0}};

    // Predictor parameters: channel 0 coded against channel 1, 4-bit reductions, 5-bit width codes;
    // first-sample and neighbour candidates.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = 4;
    static constexpr unsigned kWidthCodeBits = 5;

    static constexpr uint8_t kMetaRaw = 255;
    static constexpr uint8_t kMetaConstant = 7;
    static constexpr uint8_t kMetaLossy = 0xF0;
    // The decoded macroblock is always dense (128, 256, 256 or 512-byte rows).
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 256 : 128; }

    // A predicted payload has an 84-bit head (11 bytes) and ends within the footprint's bound;
    // values that name no form are malformed.
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta >= 10 && meta + 1u <= maxPredictedBytes(fp) ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }
    static constexpr Pixel errorSample() { return {{0xFFFFFFFFu, 0}}; }
};

// The coders and the instances are instantiated in brennic_rg32.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG32_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
