// Fixture pixel formats of the codec core, one per capability that the landed formats do not use:
// 16-bit lanes (with 4-bit DQuad mode codes and subblock order 3), a 32-bit lane coded in 2-byte
// length units with an error sample of its own, and a 10-bit value in the top of a 16-bit container
// with constant and raw forms of the format's own (packed texels are the real 5-6-5 format's, in
// compression/brennic_packed16.h). They exist only for the tests; their instances are compiled
// once, in codec_fixture_formats.cpp.
#pragma once

#include <cstdint>
#include <cstring>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kFixture16 = 200;
inline constexpr PixelFormat kFixture32 = 202;
inline constexpr PixelFormat kFixture10 = 203;

#define TARN_FIXTURE16_INSTANCES(X)                                                                                                        \
    X(200, 1, 0, 0, 0) X(200, 1, 1, 0, 0) X(200, 4, 0, 0, 0) X(200, 1, 0, 0, 3) X(200, 4, 0, 0, 3) X(200, 1, 0, 3, 0) X(200, 2, 0, 3, 0)   \
        X(200, 4, 0, 3, 0) X(200, 8, 0, 3, 0) X(200, 8, 1, 3, 0)
#define TARN_FIXTURE10_INSTANCES(X) X(203, 1, 0, 0, 0) X(203, 1, 1, 0, 0)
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

// A 10-bit value in bits 6-15 of a 16-bit container (the low bits are dropped, and written as
// zero); the stream holds the reductions and bias bits of the header, the type travels in metadata
// bits 6-7. The constant form is the value in a 16-bit word, the raw form 32 packed 10-bit fields.
template <>
struct PixelFormatTraits<kFixture10> : MultiChannelCodec<PixelFormatTraits<kFixture10>, 1> {
    static constexpr PixelFormat kPixelFormat = kFixture10;
    static constexpr InstanceParams kInstances[] = {TARN_FIXTURE10_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint16_t, 1>;
    static constexpr unsigned kSampleBytes = 2;
    static constexpr uint8_t compBits[4] = {10, 0, 0, 0};
    static constexpr unsigned kDecorrelationSource = 0;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kWidthCodeBits = 4;
    static constexpr StreamHeaderField kStreamHeader[1] = {{2, 2}};
    static constexpr uint8_t headerFromMetadata(uint8_t meta) { return static_cast<uint8_t>(meta >> 6); }
    static constexpr uint8_t metadataOf(uint8_t header0, unsigned bytes)
    {
        return static_cast<uint8_t>(((header0 & kPredictorHeaderTypeMask) << 6) | (bytes - 1));
    }
    static constexpr uint8_t kMetaRaw = 39;
    static constexpr uint8_t kMetaConstant = 1;
    static constexpr uint8_t kMetaLossy = 0xF0;
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return false; }
    static constexpr unsigned subblockBudget(TarnTextureFootprint) { return 40; }
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint)
    {
        return (meta & 63u) + 1 <= 39 && (meta & 63u) >= 1 ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return (meta & 63u) + 1; }

    static Pixel unpackSample(const uint8_t* texel) { return {{static_cast<uint16_t>((texel[0] | texel[1] << 8) >> 6)}}; }
    static void packSample(const Pixel& p, uint8_t* texel)
    {
        const uint16_t w = static_cast<uint16_t>((p.c[0] & 0x3FF) << 6);
        texel[0] = static_cast<uint8_t>(w);
        texel[1] = static_cast<uint8_t>(w >> 8);
    }
    static constexpr unsigned kConstantBytes = 2;
    static void storeConstant(uint8_t* payload, const Pixel& p)
    {
        payload[0] = static_cast<uint8_t>(p.c[0]);
        payload[1] = static_cast<uint8_t>((p.c[0] >> 8) & 3);
    }
    static Pixel loadConstant(const uint8_t* payload) { return {{static_cast<uint16_t>((payload[0] | payload[1] << 8) & 0x3FF)}}; }
    static constexpr unsigned kRawBytes = 40;
    static void storeRawForm(uint8_t* payload, const SampleGrid<Pixel>& grid)
    {
        std::memset(payload, 0, kRawBytes);
        BitWriter w(payload, 8 * kRawBytes);
        for (unsigned k = 0; k < 32; ++k) w.put(grid.cell[kStorageOrder.grid[k]].c[0], 10);
    }
    static void loadRawForm(SamplePlanes<1>& planes, const uint8_t* payload)
    {
        BitReader r(payload, 8 * kRawBytes);
        for (unsigned k = 0; k < 32; ++k) planes.v[0][k] = r.get(10);
    }
};

} // namespace Tarn::BrennicCompressionGen2

TARN_FIXTURE10_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
TARN_FIXTURE16_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
TARN_FIXTURE32_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
