// The one-channel 32-bit pixel format (PixelFormat 16): its traits for the shared frame and the
// multi-channel codec at one channel. Samples are uninterpreted 32-bit words; the stream holds the
// whole predictor header, 5-bit width codes and 4-bit reductions, and the plane predictor is tried.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatR32 = 16;

// The instances: subblock order 0 at every sample count, lossless (coding and raw-writing) and at
// footprint 3.
#define TARN_BRENNIC_R32_INSTANCES(X)                                                                                                       \
    X(16, 1, 0, 0, 0) X(16, 1, 1, 0, 0) X(16, 2, 0, 0, 0) X(16, 2, 1, 0, 0) X(16, 4, 0, 0, 0) X(16, 4, 1, 0, 0) X(16, 8, 0, 0, 0)          \
        X(16, 8, 1, 0, 0) X(16, 1, 0, 0, 3) X(16, 2, 0, 0, 3) X(16, 4, 0, 0, 3) X(16, 8, 0, 0, 3)

template <>
struct PixelFormatTraits<kPixelFormatR32> : MultiChannelCodec<PixelFormatTraits<kPixelFormatR32>, 1> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatR32;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_R32_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint32_t, 1>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatR32, FP>;

    static constexpr unsigned kSampleBytes = 4;
    static constexpr uint8_t compBits[4] = {32, 0, 0, 0};
    // [footprint][channel]: the fallback form keeps the top 16 bits.
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {16, 0, 0, 0}, {16, 0, 0, 0}, {16, 0, 0, 0}};

    // Predictor parameters: the decorrelation flag (never written) adds the channel to itself.
    static constexpr unsigned kDecorrelationSource = 0;
    static constexpr unsigned kReductionFieldWidth = 4;
    static constexpr unsigned kWidthCodeBits = 5;
    static constexpr bool kTryGradient = true;
    // The next-mode check counts the base's dropped bits from the mode's own base width, also for a
    // quadrant that straddles signed zero.
    static constexpr bool kModeRaiseCountsStraddle = false;

    static constexpr uint8_t kMetaRaw = 127;
    static constexpr uint8_t kMetaConstant = 3;
    static constexpr uint8_t kMetaLossy = 0xF0;
    // The decoded macroblock is always dense (64, 128, 128 or 256-byte rows).
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 128 : 64; }

    // A predicted payload has a 42-bit head (6 bytes) and ends within the footprint's bound; values
    // that name no form are malformed.
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta >= 5 && meta + 1u <= maxPredictedBytes(fp) ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }
};

// The coders and the instances are instantiated in brennic_r32.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_R32_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
