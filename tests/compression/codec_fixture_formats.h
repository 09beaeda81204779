// Fixture pixel formats of the codec core, one per capability that the landed formats do not use:
// 16-bit lanes (with 4-bit DQuad mode codes and subblock order 3) and a 32-bit lane coded in 2-byte
// length units with an error sample of its own. (Packed texels are the real 5-6-5 format's, in
// compression/brennic_packed16.h; containers whose low bits the format drops, with constant and raw
// forms of the format's own, are the four 10-bit channel format's, compression/brennic_rgba10x6.h.)
// They exist only for the tests; their instances are compiled once, in codec_fixture_formats.cpp.
#pragma once

#include <cstdint>
#include <cstring>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kFixture16 = 200;
inline constexpr PixelFormat kFixture32 = 202;

#define TARN_FIXTURE16_INSTANCES(X)                                                                                                        \
    X(200, 1, 0, 0, 0) X(200, 1, 1, 0, 0) X(200, 4, 0, 0, 0) X(200, 1, 0, 0, 3) X(200, 4, 0, 0, 3) X(200, 1, 0, 3, 0) X(200, 2, 0, 3, 0)   \
        X(200, 4, 0, 3, 0) X(200, 8, 0, 3, 0) X(200, 8, 1, 3, 0)
#define TARN_FIXTURE32_INSTANCES(X) X(202, 1, 0, 0, 0) X(202, 1, 1, 0, 0) X(202, 4, 0, 0, 0) X(202, 1, 0, 3, 0) X(202, 2, 0, 3, 0)

// Two 16-bit channels, channel 0 coded against channel 1; 4-bit width codes.
template <>
struct PixelFormatTraits<kFixture16> : MultiChannelCodec<PixelFormatTraits<kFixture16>, 2> {
    static constexpr PixelFormat kPixelFormat = kFixture16;
    static constexpr InstanceParams kInstances[] = {TARN_FIXTURE16_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint16_t, 2>;
    static constexpr unsigned kSampleBytes = 4;
    static constexpr uint8_t compBits[4] = {16, 16, 0, 0};
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {4, 4, 0, 0}, {6, 6, 0, 0}, {8, 8, 0, 0}};
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kWidthCodeBits = 4;
    static constexpr uint8_t kMetaRaw = 127;
    static constexpr uint8_t kMetaConstant = 3;
    static constexpr uint8_t kMetaLossy = 0xF0;
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return false; }
    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 128 : fp == 1 ? 96 : fp == 2 ? 80 : 64; }
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta >= 6 && meta + 1u <= maxPredictedBytes(fp) ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }
};

// One 32-bit lane of uninterpreted bits: 5-bit width codes, 4-bit reductions, lengths in 2-byte
// units, every candidate type, and an all-ones error sample.
template <>
struct PixelFormatTraits<kFixture32> : MultiChannelCodec<PixelFormatTraits<kFixture32>, 1> {
    static constexpr PixelFormat kPixelFormat = kFixture32;
    static constexpr InstanceParams kInstances[] = {TARN_FIXTURE32_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint32_t, 1>;
    static constexpr unsigned kSampleBytes = 4;
    static constexpr uint8_t compBits[4] = {32, 0, 0, 0};
    static constexpr unsigned kDecorrelationSource = 0;
    static constexpr unsigned kReductionFieldWidth = 4;
    static constexpr unsigned kWidthCodeBits = 5;
    static constexpr unsigned kLengthUnit = 2;
    static constexpr bool kTryGradient = true;
    static constexpr uint8_t kMetaRaw = 63;
    static constexpr uint8_t kMetaConstant = 64;
    static constexpr uint8_t kMetaLossy = 0xF0;
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return false; }
    static constexpr unsigned subblockBudget(TarnTextureFootprint) { return 128; }
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint)
    {
        return meta >= 1 && meta < 63 ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return 2 * (static_cast<size_t>(meta) + 1); }
    static constexpr Pixel errorSample() { return {{0xFFFFFFFFu}}; }
};

} // namespace Tarn::BrennicCompressionGen2

TARN_FIXTURE16_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
TARN_FIXTURE32_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
