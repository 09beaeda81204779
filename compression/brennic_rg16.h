// The two-channel 16-bit pixel format (PixelFormat 11): its traits for the shared frame and the
// multi-channel codec. Channel 0 may be coded against channel 1; both channels' headers, 4-bit width
// fields and 16-bit roots open the predicted stream (50 bits). Lossy subblocks are four DQuads (16,
// 20 or 24 bytes) in which the channel of the smaller mode lends its spare bits to the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"
#include "compression/brennic_rg16_predicted_decode.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRG16 = 11;

// The instances: subblock order 0 at every sample count, lossless (coding and raw-writing) and at
// footprint 3; subblock order 1 at one sample, lossless (both) and at footprints 1 to 3.
#define TARN_BRENNIC_RG16_INSTANCES(X)                                                                                                     \
    X(11, 1, 0, 0, 0) X(11, 1, 1, 0, 0) X(11, 2, 0, 0, 0) X(11, 2, 1, 0, 0) X(11, 4, 0, 0, 0) X(11, 4, 1, 0, 0) X(11, 8, 0, 0, 0)          \
        X(11, 8, 1, 0, 0) X(11, 1, 0, 0, 3) X(11, 2, 0, 0, 3) X(11, 4, 0, 0, 3) X(11, 8, 0, 0, 3) X(11, 1, 0, 1, 0) X(11, 1, 1, 1, 0)      \
            X(11, 1, 0, 1, 1) X(11, 1, 0, 1, 2) X(11, 1, 0, 1, 3)

template <>
struct PixelFormatTraits<kPixelFormatRG16> : MultiChannelCodec<PixelFormatTraits<kPixelFormatRG16>, 2>, TwoChannel16PredictedRows<PixelFormatTraits<kPixelFormatRG16>> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatRG16;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RG16_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint16_t, 2>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatRG16, FP>;

    static constexpr unsigned kSampleBytes = 4;
    static constexpr uint8_t compBits[4] = {16, 16, 0, 0};
    // [footprint][channel]: low bits the fallback form drops (12-, 10- and 8-bit fields).
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {4, 4, 0, 0}, {6, 6, 0, 0}, {8, 8, 0, 0}};

    // Predictor parameters: channel 0 coded against channel 1, 2-bit reductions, 4-bit width fields.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kWidthCodeBits = 4;

    static constexpr uint8_t kMetaRaw = 127;
    static constexpr uint8_t kMetaConstant = 3;
    static constexpr uint8_t kMetaLossy = 0xF0;
    // Subblock order 0 decodes into a dense macroblock (64-, 128- or 256-byte rows); order 1
    // (shared-surface tiles) honours the caller's row pitch.
    static constexpr bool macroblockDecodeIsDense(SubblockOrder so) { return so == 0; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 128 : fp == 1 ? 96 : fp == 2 ? 80 : 64; }

    // A predicted payload holds at least the 50-bit head (7 bytes) and ends within the footprint's
    // budget; values that name no form are malformed and state no length.
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta >= 6 && meta + 1u <= maxPredictedBytes(fp) ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }
};

// The coders and the instances are instantiated in brennic_rg16.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG16_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
