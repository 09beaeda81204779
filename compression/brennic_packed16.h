// The packed 16-bit pixel formats: 5-6-5 (PixelFormat 7, three channels), 4-4-4-4 (8), 5-5-5-1 (9)
// and 1-5-5-5 (10). Every sample is one little-endian 16-bit word whose channels the coders unpack
// right-aligned into lanes; all four are lossless only, in subblock order 0 at 1, 2, 4 and 8 samples,
// coding (flag 0) and raw-writing (flag 1).
//
// Their forms: metadata 0 cleared, 1 the constant sample (2 bytes), 63 the 32 samples raw in slot
// order (64 bytes), and from the format's shortest decodable length up to 62 a predicted stream of
// metadata + 1 bytes. Every other value is malformed: it names no form and states no length.
//
// A malformed subblock decodes to zero samples in all four formats (the frame's default error
// sample: a rejected subblock reads like a cleared one); its stated length is still stepped over,
// so that it never moves the subblocks after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormat565 = 7;
inline constexpr PixelFormat kPixelFormat4444 = 8;
inline constexpr PixelFormat kPixelFormat5551 = 9;
inline constexpr PixelFormat kPixelFormat1555 = 10;

// The instances of each format: subblock order 0, every sample count, coding and raw-writing, lossless.
#define TARN_BRENNIC_PACKED16_INSTANCES_OF(X, PF)                                                                                           \
    X(PF, 1, 0, 0, 0) X(PF, 1, 1, 0, 0) X(PF, 2, 0, 0, 0) X(PF, 2, 1, 0, 0) X(PF, 4, 0, 0, 0) X(PF, 4, 1, 0, 0) X(PF, 8, 0, 0, 0)          \
        X(PF, 8, 1, 0, 0)
#define TARN_BRENNIC_565_INSTANCES(X) TARN_BRENNIC_PACKED16_INSTANCES_OF(X, 7)
#define TARN_BRENNIC_4444_INSTANCES(X) TARN_BRENNIC_PACKED16_INSTANCES_OF(X, 8)
#define TARN_BRENNIC_5551_INSTANCES(X) TARN_BRENNIC_PACKED16_INSTANCES_OF(X, 9)
#define TARN_BRENNIC_1555_INSTANCES(X) TARN_BRENNIC_PACKED16_INSTANCES_OF(X, 10)

// What the four formats share, for the traits F of format PF of C channels with lanes of type Lane.
// F gives compBits, kFieldShift[C] (the lowest texel bit of each channel), kDecorrelationSource and
// kFirstPredictedMeta (the smallest metadata value its table calls a predicted stream).
template <PixelFormat PF, unsigned C, class Lane, class F = PixelFormatTraits<PF>>
struct Packed16Codec : MultiChannelCodec<F, C> {
    static constexpr PixelFormat kPixelFormat = PF;
    using Pixel = UnpackedPixel<Lane, C>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<PF, FP>;

    static constexpr unsigned kSampleBytes = 2;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr uint8_t kMetaRaw = 63;
    static constexpr uint8_t kMetaConstant = 1;
    // No lossy footprint: no metadata value is lossy.
    static constexpr uint8_t kMetaLossy = 0xFF;
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return false; }
    static constexpr unsigned subblockBudget(TarnTextureFootprint) { return 64; }

    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint)
    {
        return meta >= F::kFirstPredictedMeta && meta < kMetaRaw ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }

    static constexpr uint16_t fieldMask(unsigned c) { return static_cast<uint16_t>((1u << F::compBits[c]) - 1); }
    static Pixel unpackSample(const uint8_t* texel)
    {
        const unsigned w = texel[0] | texel[1] << 8;
        Pixel p;
        for (unsigned c = 0; c < C; ++c) p.c[c] = static_cast<Lane>((w >> F::kFieldShift[c]) & fieldMask(c));
        return p;
    }
    // Keeps the low compBits of each lane: rebuilt lanes hold their value sign-extended.
    static void packSample(const Pixel& p, uint8_t* texel)
    {
        unsigned w = 0;
        for (unsigned c = 0; c < C; ++c) w |= (p.c[c] & fieldMask(c)) << F::kFieldShift[c];
        texel[0] = static_cast<uint8_t>(w);
        texel[1] = static_cast<uint8_t>(w >> 8);
    }
};

// 5-6-5: channel 0 in bits 0-4, channel 1 in 5-10, channel 2 in 11-15. Channels 0 and 2 may be coded
// against the top five bits of channel 1. A 40-bit head; the shortest stream is 5 bytes.
template <>
struct PixelFormatTraits<kPixelFormat565> : Packed16Codec<kPixelFormat565, 3, uint16_t> {
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_565_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    static constexpr uint8_t compBits[4] = {5, 6, 5, 0};
    static constexpr uint8_t kFieldShift[3] = {0, 5, 11};
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr uint8_t kFirstPredictedMeta = 4;
};

// 4-4-4-4: channel k in bits 4k to 4k + 3, one byte lane each. Channels 0, 1 and 3 may be coded
// against channel 2. A 48-bit head; the shortest stream is 6 bytes.
template <>
struct PixelFormatTraits<kPixelFormat4444> : Packed16Codec<kPixelFormat4444, 4, uint8_t> {
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_4444_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    static constexpr uint8_t compBits[4] = {4, 4, 4, 4};
    static constexpr uint8_t kFieldShift[4] = {0, 4, 8, 12};
    static constexpr unsigned kDecorrelationSource = 2;
    static constexpr uint8_t kFirstPredictedMeta = 5;
};

// 5-5-5-1: three 5-bit channels in bits 0-14 and a 1-bit channel 3 in bit 15. Channels 0 and 2 may be
// coded against channel 1 (channel 3 never is). A 48-bit head in which channel 3's width field is
// one bit (the two above it are not read); every value from 2 up to 62 states a stream's length.
template <>
struct PixelFormatTraits<kPixelFormat5551> : Packed16Codec<kPixelFormat5551, 4, uint16_t> {
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_5551_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    static constexpr uint8_t compBits[4] = {5, 5, 5, 1};
    static constexpr uint8_t kFieldShift[4] = {0, 5, 10, 15};
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kWidthCodeReadBits[4] = {3, 3, 3, 1};
    static constexpr bool triesDecorrelation(unsigned c) { return c == 0 || c == 2; }
    static constexpr uint8_t kFirstPredictedMeta = 2;
};

// 1-5-5-5: a 1-bit channel 0 in bit 0 and three 5-bit channels in bits 1-15. Channels 1 and 3 may be
// coded against channel 2 (channel 0 never is). A 48-bit head; every value from 2 up to 62 states a
// stream's length.
template <>
struct PixelFormatTraits<kPixelFormat1555> : Packed16Codec<kPixelFormat1555, 4, uint16_t> {
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_1555_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    static constexpr uint8_t compBits[4] = {1, 5, 5, 5};
    static constexpr uint8_t kFieldShift[4] = {0, 1, 6, 11};
    static constexpr unsigned kDecorrelationSource = 2;
    static constexpr bool triesDecorrelation(unsigned c) { return c == 1 || c == 3; }
    static constexpr uint8_t kFirstPredictedMeta = 2;
};

// The coders and the instances are instantiated in brennic_packed16_<format>.cpp, one unit a format.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_565_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
TARN_BRENNIC_4444_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
TARN_BRENNIC_5551_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
TARN_BRENNIC_1555_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
