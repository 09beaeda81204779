// The four-channel 32-bit pixel format (PixelFormat 20): its traits for the shared frame and the
// multi-channel codec. Macroblocks of four subblocks (subblock order 3); channels 0, 2 and 3 may be
// coded against channel 1; predicted lengths count 2-byte units. The format has no whole-macroblock
// decode, and no whole-macroblock code at footprint 3: its callers walk the four subblocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRGBA32 = 20;

// The instances: subblock order 3 at every sample count, lossless (coding and raw-writing) and at
// footprint 3.
#define TARN_BRENNIC_RGBA32_INSTANCES(X)                                                                                                    \
    X(20, 1, 0, 3, 0) X(20, 1, 1, 3, 0) X(20, 2, 0, 3, 0) X(20, 2, 1, 3, 0) X(20, 4, 0, 3, 0) X(20, 4, 1, 3, 0) X(20, 8, 0, 3, 0)          \
        X(20, 8, 1, 3, 0) X(20, 1, 0, 3, 3) X(20, 2, 0, 3, 3) X(20, 4, 0, 3, 3) X(20, 8, 0, 3, 3)

template <>
struct PixelFormatTraits<kPixelFormatRGBA32> : MultiChannelCodec<PixelFormatTraits<kPixelFormatRGBA32>, 4> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatRGBA32;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RGBA32_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint32_t, 4>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatRGBA32, FP>;

    static constexpr unsigned kSampleBytes = 16;
    static constexpr uint8_t compBits[4] = {32, 32, 32, 32};
    // [footprint][channel]: the fallback form keeps the top 16 bits of each channel.
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {16, 16, 16, 16}, {16, 16, 16, 16}, {16, 16, 16, 16}};

    // Predictor parameters: channels 0, 2 and 3 coded against channel 1, 4-bit reductions, 5-bit
    // width codes; first-sample candidates only.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = 4;
    static constexpr unsigned kWidthCodeBits = 5;
    static constexpr bool kTryNeighbor = false;
    static constexpr unsigned kLengthUnit = 2;

    static constexpr uint8_t kMetaRaw = 255;
    static constexpr uint8_t kMetaConstant = 7;
    static constexpr uint8_t kMetaLossy = 0xF0;
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return false; }
    static constexpr bool hasCompressMacroblock(SubblockOrder, TarnTextureFootprint fp) { return fp == 0; }
    static constexpr bool hasDecompressMacroblock(SubblockOrder, TarnTextureFootprint) { return false; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 512 : 256; }

    // A predicted payload has a 168-bit head (22 bytes) and ends within the footprint's bound;
    // values that name no form are malformed.
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta >= 10 && predictedBytes(meta) <= maxPredictedBytes(fp) ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return 2 * (static_cast<size_t>(meta) + 1); }
    static constexpr Pixel errorSample() { return {{0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}}; }
};

// The coders and the instances are instantiated in brennic_rgba32.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGBA32_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
