// The packed 10-10-10-2 pixel format (PixelFormat 13): every sample is one little-endian 32-bit word
// of three 10-bit channels (bits 0-9, 10-19, 20-29) and a 2-bit channel 3 (bits 30-31), unpacked
// into 32-bit lanes. Channels 0 and 2 may be coded against channel 1.
//
// Its forms: metadata 0 cleared, 3 the constant sample (4 bytes), 127 the 32 samples raw in slot
// order (128 bytes), from 0xF0 up the four DQuads of a lossy footprint (0xF0 plus a bit per fallback
// DQuad), and from 7 up to one less than the largest payload a predicted stream of metadata + 1
// bytes behind a 64-bit head (channel headers of 5, 5, 5 and 4 bits, width fields of 4, 4, 4 and 1
// bits, roots as wide as their channels). Every other value is malformed: it names no form and
// states no length.
//
// A malformed subblock decodes to zero samples (the frame's default error sample: a rejected
// subblock reads like a cleared one); its stated length is still stepped over, so that it never
// moves the subblocks after it.
//
// The lossy DQuads trade levels between the four channels by the four-channel rule, the 2-bit
// channel taking part as a 10-bit channel at mode 5 (its mode 0) or 8 (its mode 1). A DQuad in which
// the 2-bit channel is at mode 1 and gains fewer than two levels is one no coder writes: the coder
// takes the fallback form, and the decoder says so on standard error (once per decode call, so that
// a damaged surface does not flood it) and reads the DQuad as one value per channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatRGB10A2 = 13;

// The instances: subblock order 0 at every sample count, lossless (coding and raw-writing) and at
// footprint 3; subblock order 1 at one sample, lossless (both) and at footprints 1 to 3.
#define TARN_BRENNIC_RGB10A2_INSTANCES(X)                                                                                                   \
    X(13, 1, 0, 0, 0) X(13, 1, 1, 0, 0) X(13, 2, 0, 0, 0) X(13, 2, 1, 0, 0) X(13, 4, 0, 0, 0) X(13, 4, 1, 0, 0) X(13, 8, 0, 0, 0)          \
        X(13, 8, 1, 0, 0) X(13, 1, 0, 0, 3) X(13, 2, 0, 0, 3) X(13, 4, 0, 0, 3) X(13, 8, 0, 0, 3) X(13, 1, 0, 1, 0) X(13, 1, 1, 1, 0)      \
            X(13, 1, 0, 1, 1) X(13, 1, 0, 1, 2) X(13, 1, 0, 1, 3)

template <>
struct PixelFormatTraits<kPixelFormatRGB10A2> : MultiChannelCodec<PixelFormatTraits<kPixelFormatRGB10A2>, 4> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatRGB10A2;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_RGB10A2_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint32_t, 4>;
    using Grid = SampleGrid<Pixel>;
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatRGB10A2, FP>;

    static constexpr unsigned kSampleBytes = 4;
    static constexpr uint8_t compBits[4] = {10, 10, 10, 2};
    // The lowest word bit of each channel (the frame packs and unpacks all 32 texels at once).
    static constexpr uint8_t kFieldShift[4] = {0, 10, 20, 30};
    // [footprint][channel]: low bits the fallback form drops.
    static constexpr uint32_t lossyFallBackInfo[4][4] = {{0, 0, 0, 0}, {1, 1, 2, 0}, {4, 4, 4, 0}, {5, 5, 6, 0}};

    // Predictor parameters: channels 0 and 2 coded against channel 1, 2-bit reductions. Channel 3's
    // header has four bits (it is never decorrelated) and its width field one (widths 1 and 2).
    static constexpr unsigned kDecorrelationSource = 1;
    static constexpr bool triesDecorrelation(unsigned c) { return c == 0 || c == 2; }
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr StreamHeaderField kStreamHeader[4] = {{0, 5}, {0, 5}, {0, 5}, {0, 4}};
    static constexpr unsigned kWidthCodeBits = 4;
    static constexpr unsigned kChannelWidthCodeBits[4] = {4, 4, 4, 1};

    static constexpr uint8_t kMetaRaw = 127;
    static constexpr uint8_t kMetaConstant = 3;
    static constexpr uint8_t kMetaLossy = 0xF0;
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return false; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 128 : fp == 1 ? 112 : fp == 2 ? 80 : 64; }

    // A predicted payload has an 8-byte head and ends within the footprint's budget; values that
    // name no form are malformed.
    static constexpr SubblockForm otherForm(uint8_t meta, TarnTextureFootprint fp)
    {
        if (meta >= 7 && meta + 1u <= maxPredictedBytes(fp)) return SubblockForm::Predicted;
        return SubblockForm::Invalid;
    }
    static constexpr size_t predictedBytes(uint8_t meta) { return static_cast<size_t>(meta) + 1; }

    static Pixel unpackSample(const uint8_t* texel)
    {
        const uint32_t w = static_cast<uint32_t>(texel[0]) | static_cast<uint32_t>(texel[1]) << 8 | static_cast<uint32_t>(texel[2]) << 16 |
                           static_cast<uint32_t>(texel[3]) << 24;
        return {{w & 0x3FF, (w >> 10) & 0x3FF, (w >> 20) & 0x3FF, w >> 30}};
    }
    // Keeps the low compBits of each lane: rebuilt lanes hold their values modulo 2^32.
    static void packSample(const Pixel& p, uint8_t* texel)
    {
        const uint32_t w = (p.c[0] & 0x3FF) | (p.c[1] & 0x3FF) << 10 | (p.c[2] & 0x3FF) << 20 | p.c[3] << 30;
        texel[0] = static_cast<uint8_t>(w);
        texel[1] = static_cast<uint8_t>(w >> 8);
        texel[2] = static_cast<uint8_t>(w >> 16);
        texel[3] = static_cast<uint8_t>(w >> 24);
    }

    // The four-channel trade of levels with the 2-bit channel standing in as a 10-bit channel at mode
    // 5 (its mode 0) or 8 (its mode 1); ids[3] and modes[3] are as they came on return. `start` gets
    // each channel's level before the trade, `end` after it.
    static void deriveLossyDQuadBitSharing(DQuadFmtId* ids, uint32_t* modes, int32_t (&start)[4], int32_t (&end)[4])
    {
        const DQuadFmtId standIds[4] = {ids[0], ids[1], ids[2], kDQuadFmt10Bit};
        const uint32_t standModes[4] = {modes[0], modes[1], modes[2], modes[3] != 0 ? 8u : 5u};
        BrennicCompressionGen2::deriveLossyDQuadBitSharing(standIds, standModes, start, end);
        ids[3] = kDQuadFmt2Bit;
    }
    // A 2-bit channel whose values vary needs two more levels than its mode starts with.
    static constexpr bool dquadRefuses(unsigned c, unsigned mode, int32_t start, int32_t end) { return c == 3 && mode == 1 && end - start < 2; }
    static void dquadRefused(unsigned c, unsigned mode, int32_t start, int32_t end);
    static constexpr bool kReportsOncePerDecodeCall = true;
};

// The coders and the instances are instantiated in brennic_rgb10a2.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_RGB10A2_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
