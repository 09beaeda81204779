// The packed 11-11-10 pixel format (PixelFormat 12): three channels of 11, 11 and 10 bits in one
// little-endian 32-bit word (channel 0 in bits 0-10, channel 1 in 11-21, channel 2 in 22-31), coded
// as plain unsigned codes, never as floats. Lossless only, in subblock order 0 at 1, 2, 4 and 8
// samples, coding (flag 0) and raw-writing (flag 1).
//
// Its forms: metadata 0 cleared, 3 the constant word (4 bytes), 127 the 32 words raw in storage order
// (128 bytes), and 7 to 126 a predicted stream of metadata + 1 bytes whose 64-bit head holds the three
// channel headers, three 4-bit width fields, five unused bits and the three roots. Every other value
// names no form and states no length. A malformed subblock decodes to the word 0xFFC007FF (channels
// 0 and 2 all ones) and its stated length is still stepped over, so that it never moves the
// subblocks after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRG11B10 = 12;

// The instances: subblock order 0, every sample count, coding and raw-writing, lossless.
#define TARN_BRENNIC_RG11B10_INSTANCES(X)                                                                                                   \
    X(12, 1, 0, 0, 0) X(12, 1, 1, 0, 0) X(12, 2, 0, 0, 0) X(12, 2, 1, 0, 0) X(12, 4, 0, 0, 0) X(12, 4, 1, 0, 0) X(12, 8, 0, 0, 0)          \
        X(12, 8, 1, 0, 0)

template <>
struct PixelFormatTraits<kPixelFormatRG11B10> : MultiChannelCodec<PixelFormatTraits<kPixelFormatRG11B10>, 3> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatRG11B10;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RG11B10_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint32_t, 3>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatRG11B10, FP>;

    static constexpr unsigned kSampleBytes = 4;
    static constexpr uint8_t compBits[4] = {11, 11, 10, 0};

    // Predictor parameters: channels 0 and 2 may be coded against channel 1 (channel 2 against its
    // top ten bits), 2-bit reductions, 5-bit slopes; 4-bit width fields and five unused bits before
    // the roots.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kWidthCodeBits = 4;
    static constexpr unsigned kHeadGapBits = 5;

    static constexpr uint8_t kMetaRaw = 127;
    static constexpr uint8_t kMetaConstant = 3;
    // No lossy footprint: no metadata value is lossy.
    static constexpr uint8_t kMetaLossy = 0xFF;
    // decompressMacroblock always writes the dense macroblock of 64, 128, 128 or 256-byte rows.
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }
    static constexpr unsigned subblockBudget(TarnTextureFootprint) { return 128; }

    // The 64-bit head alone takes 8 bytes; 127 is the raw form.
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta >= 7 && meta + 1u <= maxPredictedBytes(fp) ? SubblockForm::Predicted : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }

    static Pixel unpackSample(const uint8_t* texel)
    {
        const uint32_t w = static_cast<uint32_t>(texel[0] | texel[1] << 8 | texel[2] << 16) | static_cast<uint32_t>(texel[3]) << 24;
        return {{w & 0x7FF, (w >> 11) & 0x7FF, w >> 22}};
    }
    // Keeps the low compBits of each lane: rebuilt lanes hold their value sign-extended.
    static void packSample(const Pixel& p, uint8_t* texel)
    {
        const uint32_t w = (p.c[0] & 0x7FF) | (p.c[1] & 0x7FF) << 11 | p.c[2] << 22;
        for (unsigned i = 0; i < 4; ++i) texel[i] = static_cast<uint8_t>(w >> (8 * i));
    }
    // 0xFFC007FF.
    static constexpr Pixel errorSample() { return {{0x7FF, 0, 0x3FF}}; }
};

// The coders and the instances are instantiated in brennic_rg11b10.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RG11B10_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
