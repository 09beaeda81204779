// The packed shared-exponent 9-9-9-5 pixel format (PixelFormat 14): three 9-bit channels and a 5-bit
// exponent in one little-endian 32-bit word (channel 0 in bits 0-8, 1 in 9-17, 2 in 18-26, the
// exponent, channel 3, in 27-31), each coded as a plain unsigned code, never as a float. Lossless
// only, in subblock order 0 at 1, 2, 4 and 8 samples, coding (flag 0) and raw-writing (flag 1).
//
// Its forms: metadata 0 cleared, 3 the constant word (4 bytes), 127 the 32 words raw in storage order
// (128 bytes), and 8 to 126 a predicted stream of metadata + 1 bytes whose 68-bit head holds the four
// channel headers, the width fields (4 bits for channels 0-2, 3 for the exponent and one unused bit)
// and the four roots. Every other value names no form and states no length. A malformed subblock
// decodes to the word 0xFFFC01FF (channels 0, 2 and 3 all ones) and its stated length is still
// stepped over, so that it never moves the subblocks after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRGB9E5 = 14;

// The instances: subblock order 0, every sample count, coding and raw-writing, lossless.
#define TARN_BRENNIC_RGB9E5_INSTANCES(X)                                                                                                    \
    X(14, 1, 0, 0, 0) X(14, 1, 1, 0, 0) X(14, 2, 0, 0, 0) X(14, 2, 1, 0, 0) X(14, 4, 0, 0, 0) X(14, 4, 1, 0, 0) X(14, 8, 0, 0, 0)          \
        X(14, 8, 1, 0, 0)

template <>
struct PixelFormatTraits<kPixelFormatRGB9E5> : MultiChannelCodec<PixelFormatTraits<kPixelFormatRGB9E5>, 4> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatRGB9E5;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RGB9E5_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint32_t, 4>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatRGB9E5, FP>;

    static constexpr unsigned kSampleBytes = 4;
    static constexpr uint8_t compBits[4] = {9, 9, 9, 5};

    // Predictor parameters: channels 0 and 2 may be coded against channel 1; the exponent never is
    // (a stream that codes it so adds channel 1's top five bits). 2-bit reductions, slopes of 4 bits
    // (2 for the exponent). The exponent's width field is three bits; the fourth bit of its 4-bit
    // slot is not read.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kWidthCodeBits = 4;
    static constexpr unsigned kWidthCodeReadBits[4] = {4, 4, 4, 3};
    static constexpr bool triesDecorrelation(unsigned c) { return c == 0 || c == 2; }

    static constexpr uint8_t kMetaRaw = 127;
    static constexpr uint8_t kMetaConstant = 3;
    // No lossy footprint: no metadata value is lossy.
    static constexpr uint8_t kMetaLossy = 0xFF;
    // decompressMacroblock always writes the dense macroblock of 64, 128, 128 or 256-byte rows.
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }
    static constexpr unsigned subblockBudget(TarnTextureFootprint) { return 128; }

    // The 68-bit head alone takes 9 bytes; 127 is the raw form.
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta >= 8 && meta + 1u <= maxPredictedBytes(fp) ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }

    static Pixel unpackSample(const uint8_t* texel)
    {
        const uint32_t w = static_cast<uint32_t>(texel[0] | texel[1] << 8 | texel[2] << 16) | static_cast<uint32_t>(texel[3]) << 24;
        return {{w & 0x1FF, (w >> 9) & 0x1FF, (w >> 18) & 0x1FF, w >> 27}};
    }
    // Keeps the low compBits of each lane: rebuilt lanes hold their value sign-extended.
    static void packSample(const Pixel& p, uint8_t* texel)
    {
        const uint32_t w = (p.c[0] & 0x1FF) | (p.c[1] & 0x1FF) << 9 | (p.c[2] & 0x1FF) << 18 | p.c[3] << 27;
        for (unsigned i = 0; i < 4; ++i) texel[i] = static_cast<uint8_t>(w >> (8 * i));
    }
    // 0xFFFC01FF.
    static constexpr Pixel errorSample() { return {{0x1FF, 0, 0x1FF, 0x1F}}; }
};

// The coders and the instances are instantiated in brennic_rgb9e5.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGB9E5_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
