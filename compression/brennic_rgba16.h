// The four-channel 16-bit pixel format (PixelFormat 18): its traits for the shared frame and the
// multi-channel codec. Channels 0, 2 and 3 may be coded against channel 1; the four channels'
// headers, 4-bit width fields and 16-bit roots open the predicted stream (100 bits). Lossy subblocks
// are four DQuads in which the four channels trade width by the levels rule; a malformed predicted
// subblock takes the error colour.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRGBA16 = 18;

// The instances: subblock order 0 at every sample count, lossless (coding and raw-writing) and at
// footprint 3; subblock order 1 at one sample, lossless (both) and at footprints 1 to 3.
#define TARN_BRENNIC_RGBA16_INSTANCES(X)                                                                                                    \
    X(18, 1, 0, 0, 0) X(18, 1, 1, 0, 0) X(18, 2, 0, 0, 0) X(18, 2, 1, 0, 0) X(18, 4, 0, 0, 0) X(18, 4, 1, 0, 0) X(18, 8, 0, 0, 0)          \
        X(18, 8, 1, 0, 0) X(18, 1, 0, 0, 3) X(18, 2, 0, 0, 3) X(18, 4, 0, 0, 3) X(18, 8, 0, 0, 3) X(18, 1, 0, 1, 0) X(18, 1, 1, 1, 0)      \
            X(18, 1, 0, 1, 1) X(18, 1, 0, 1, 2) X(18, 1, 0, 1, 3)

template <>
struct PixelFormatTraits<kPixelFormatRGBA16> : MultiChannelCodec<PixelFormatTraits<kPixelFormatRGBA16>, 4> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatRGBA16;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RGBA16_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint16_t, 4>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatRGBA16, FP>;

    static constexpr unsigned kSampleBytes = 8;
    static constexpr uint8_t compBits[4] = {16, 16, 16, 16};
    // [footprint][channel]: low bits the fallback form drops (12-, 10- and 8-bit fields).
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {4, 4, 4, 4}, {6, 6, 6, 6}, {8, 8, 8, 8}};

    // Predictor parameters: channels 0, 2 and 3 coded against channel 1, 2-bit reductions, 4-bit
    // width fields.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kWidthCodeBits = 4;

    static constexpr uint8_t kMetaRaw = 255;
    static constexpr uint8_t kMetaConstant = 7;
    static constexpr uint8_t kMetaLossy = 0xF0;
    // Every subblock order decodes into the caller's rows at the caller's row pitch.
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return false; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 256 : fp == 1 ? 192 : fp == 2 ? 160 : 128; }

    // A predicted payload holds at least the 100-bit head (13 bytes) and ends within the footprint's
    // budget (one byte short of the raw form at the lossless footprint); values that name no form
    // are malformed and state no length.
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta >= 12 && meta + 1u <= maxPredictedBytes(fp) ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }

    // A malformed subblock: channels 0, 2 and 3 all ones, channel 1 zero.
    static constexpr Pixel errorSample() { return Pixel{{0xFFFF, 0x0000, 0xFFFF, 0xFFFF}}; }
};

// The coders and the instances are instantiated in brennic_rgba16.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGBA16_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
