// What the packed 32-bit pixel formats share (11-11-10, PixelFormat 12, and shared-exponent 9-9-9-5,
// PixelFormat 14): a sample is one little-endian 32-bit word whose channels the coders unpack
// right-aligned into 32-bit lanes, coded as plain unsigned codes (never as floats); lossless only, in
// subblock order 0 at 1, 2, 4 and 8 samples, coding (flag 0) and raw-writing (flag 1).
//
// Their forms: metadata 0 cleared, 3 the constant word (4 bytes), 127 the 32 words raw in storage
// order (128 bytes), and from the format's shortest decodable length up to 126 a predicted stream of
// metadata + 1 bytes whose head has 4-bit width fields. Every other value names no form and states no
// length. A malformed subblock decodes to the format's error word, and its stated length is still
// stepped over, so that it never moves the subblocks after it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

// For the traits F of format PF of C channels; F gives compBits, kFieldShift[C] (the lowest word bit
// of each channel), kFirstPredictedMeta (the smallest metadata value of a predicted stream) and its
// error sample.
template <PixelFormat PF, unsigned C, class F = PixelFormatTraits<PF>>
struct Packed32Codec : MultiChannelCodec<F, C> {
    static constexpr PixelFormat kPixelFormat = PF;
    using Pixel = UnpackedPixel<uint32_t, C>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<PF, FP>;

    static constexpr unsigned kSampleBytes = 4;
    // Channels may be coded against channel 1 (shifted right by the difference of their widths);
    // 2-bit reductions, 4-bit width fields.
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kWidthCodeBits = 4;

    static constexpr uint8_t kMetaRaw = 127;
    static constexpr uint8_t kMetaConstant = 3;
    // No lossy footprint: no metadata value is lossy.
    static constexpr uint8_t kMetaLossy = 0xFF;
    // decompressMacroblock always writes the dense macroblock of 64, 128, 128 or 256-byte rows.
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }
    static constexpr unsigned subblockBudget(TarnTextureFootprint) { return 128; }

    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        return meta >= F::kFirstPredictedMeta && meta + 1u <= MultiChannelCodec<F, C>::maxPredictedBytes(fp) ? SubblockForm::Predicted
                                                                                                            : SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }

    static constexpr uint32_t fieldMask(unsigned c) { return lowMask(F::compBits[c]); }
    static Pixel unpackSample(const uint8_t* texel)
    {
        const uint32_t w = static_cast<uint32_t>(texel[0] | texel[1] << 8 | texel[2] << 16) | static_cast<uint32_t>(texel[3]) << 24;
        Pixel p;
        for (unsigned c = 0; c < C; ++c) p.c[c] = (w >> F::kFieldShift[c]) & fieldMask(c);
        return p;
    }
    // Keeps the low compBits of each lane: rebuilt lanes hold their value sign-extended.
    static void packSample(const Pixel& p, uint8_t* texel)
    {
        uint32_t w = 0;
        for (unsigned c = 0; c < C; ++c) w |= (p.c[c] & fieldMask(c)) << F::kFieldShift[c];
        for (unsigned i = 0; i < 4; ++i) texel[i] = static_cast<uint8_t>(w >> (8 * i));
    }
};

} // namespace Tarn::BrennicCompressionGen2
