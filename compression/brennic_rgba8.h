// The four-channel 8-bit pixel format (PixelFormat 15): its traits for the shared frame and the
// multi-channel codec. Channels 0, 2 and 3 may be coded against channel 1 (or, in streams that
// decorrelate channel 1 itself, channel 1 and the others against channel 2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRGBA8 = 15;

// The instances: subblock order 0 at every sample count, lossless (coding and raw-writing) and at
// footprint 3; subblock order 1 at one sample, lossless (both) and at footprints 1 to 3.
#define TARN_BRENNIC_RGBA8_INSTANCES(X)                                                                                                     \
    X(15, 1, 0, 0, 0) X(15, 1, 1, 0, 0) X(15, 2, 0, 0, 0) X(15, 2, 1, 0, 0) X(15, 4, 0, 0, 0) X(15, 4, 1, 0, 0) X(15, 8, 0, 0, 0)          \
        X(15, 8, 1, 0, 0) X(15, 1, 0, 0, 3) X(15, 2, 0, 0, 3) X(15, 4, 0, 0, 3) X(15, 8, 0, 0, 3) X(15, 1, 0, 1, 0) X(15, 1, 1, 1, 0)      \
            X(15, 1, 0, 1, 1) X(15, 1, 0, 1, 2) X(15, 1, 0, 1, 3)

template <>
struct PixelFormatTraits<kPixelFormatRGBA8> : MultiChannelCodec<PixelFormatTraits<kPixelFormatRGBA8>, 4> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatRGBA8;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RGBA8_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint8_t, 4>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatRGBA8, FP>;

    static constexpr unsigned kSampleBytes = 4;
    static constexpr uint8_t compBits[4] = {8, 8, 8, 8};
    // [footprint][channel]: low bits the fallback form drops.
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}};

    // Predictor parameters: 8-bit channels coded against channel 1, 2-bit reductions.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr int kAlternateDecorrelationSource = 2;
    static constexpr unsigned kReductionFieldWidth = 2;

    static constexpr uint8_t kMetaRaw = 127;
    static constexpr uint8_t kMetaConstant = 3;
    static constexpr uint8_t kMetaLossy = 0xF0;
    // Subblock order 1 (shared-surface tiles) decodes into a dense 16 x 16 block; order 0 honours
    // the caller's row pitch.
    static constexpr bool macroblockDecodeIsDense(SubblockOrder so) { return so == 1; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 128 : fp == 1 ? 96 : fp == 2 ? 80 : 64; }

    // A predicted payload has an 8-byte head and ends within the footprint's budget; values that
    // name no form are malformed.
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        if (meta >= 7 && meta + 1u <= maxPredictedBytes(fp)) return SubblockForm::Predicted;
        return SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }
};

// The coders and the instances are instantiated in brennic_rgba8.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGBA8_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
