// The one-channel 8-bit pixel format (PixelFormat 0): its traits for the shared codec frame and the
// multi-channel codec at one channel, and its own DQuad layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatR8 = 0;

// The instances: every sample count in subblock order 0 (lossless, raw-writing, footprint 3), and
// one sample in subblock orders 1 and 2 (lossless, raw-writing, footprints 1 to 3).
#define TARN_BRENNIC_R8_INSTANCES(X)                                                                                                        \
    X(0, 1, 0, 0, 0) X(0, 1, 0, 1, 0) X(0, 1, 0, 2, 0) X(0, 1, 1, 0, 0) X(0, 1, 1, 1, 0) X(0, 1, 1, 2, 0) X(0, 2, 0, 0, 0) X(0, 2, 1, 0, 0)  \
        X(0, 4, 0, 0, 0) X(0, 4, 1, 0, 0) X(0, 8, 0, 0, 0) X(0, 8, 1, 0, 0) X(0, 1, 0, 1, 1) X(0, 1, 0, 2, 1) X(0, 1, 0, 1, 2)             \
            X(0, 1, 0, 2, 2) X(0, 1, 0, 0, 3) X(0, 1, 0, 1, 3) X(0, 1, 0, 2, 3) X(0, 2, 0, 0, 3) X(0, 4, 0, 0, 3) X(0, 8, 0, 0, 3)

template <>
struct PixelFormatTraits<kPixelFormatR8> : MultiChannelCodec<PixelFormatTraits<kPixelFormatR8>, 1> {
    static constexpr PixelFormat kPixelFormat = kPixelFormatR8;
    static constexpr InstanceParams kInstances[] = {TARN_BRENNIC_R8_INSTANCES(TARN_BRENNIC_INSTANCE_PARAMS)};
    using Pixel = UnpackedPixel<uint8_t, 1>;
    using Grid = SampleGrid<Pixel>;
    using DQuadValues = uint32_t[8][1];
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatR8, FP>;

    static constexpr unsigned kSampleBytes = 1;
    static constexpr uint8_t compBits[4] = {8, 0, 0, 0};
    // Predictor parameters: one 8-bit channel, no cross-channel step, 2-bit reductions, 4-bit slopes;
    // the gradient predictor is tried too.
    static constexpr unsigned kDecorrelationSource = 0;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr bool kTryGradient = true;
    // The stream holds only the bias bit of the header; the type and the reductions bit travel in
    // the metadata byte: type << 5 | reductions << 7 | (length - 1).
    static constexpr StreamHeaderField kStreamHeader[1] = {{3, 1}};
    static constexpr uint8_t headerFromMetadata(uint8_t meta)
    {
        return static_cast<uint8_t>(((meta >> 5) & kPredictorHeaderTypeMask) | ((meta & 0x80) ? kPredictorHeaderReductions : 0));
    }
    static constexpr uint8_t metadataOf(uint8_t header0, unsigned bytes) { return static_cast<uint8_t>(((header0 & 7u) << 5) | (bytes - 1)); }

    static constexpr uint8_t kMetaRaw = 0x1F;
    static constexpr uint8_t kMetaConstant = 0x60;
    static constexpr uint8_t kMetaLossy = 0xF0;
    // The decoded macroblock is always dense (16, 32 or 64-byte rows).
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 32 : fp == 1 ? 24 : fp == 2 ? 20 : 16; }

    static constexpr size_t predictedBytes(uint8_t meta) { return (meta & 31u) + 1; }

    // The next-mode check of this format widens the base by the footprint's extra bits, up to 8.
    static constexpr int dquadCheckBaseBits(const DQuadParams& p, unsigned extraBits, unsigned straddle)
    {
        (void)straddle;
        return p.baseBits + extraBits < 8 ? static_cast<int>(p.baseBits + extraBits) : 8;
    }

    // Decodes the four DQuads of a lossy subblock.
    template <TarnTextureFootprint FP>
    static void decodeLossy(Planes& planes, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct);

    // Codes one quadrant: eight values in slot order, `columns` x `rows` of it present. Writes exactly
    // the footprint's DQuad bytes; true when it wrote the fallback form.
    template <TarnTextureFootprint FP>
    static bool compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows);
    // As compressDQuad, for quadrant q (slots 8q..8q+7) of the plane; a full quadrant of a type
    // other than float is read in place.
    template <TarnTextureFootprint FP>
    static bool compressQuadrant(uint8_t* out, const Planes& planes, unsigned q, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows)
    {
        if (columns >= 4 && rows >= 2 && ct != kTarnComponentFloat) return compressFullQuadrant<FP>(out, planes.v[0] + 8 * q, ct);
        DQuadValues values;
        for (unsigned j = 0; j < 8; ++j) values[j][0] = planes.v[0][8 * q + j];
        return compressDQuad<FP>(out, values, ct, columns, rows);
    }
    // compressDQuad of eight values every one present, of a type other than float.
    template <TarnTextureFootprint FP>
    static bool compressFullQuadrant(uint8_t* out, const uint32_t* values, eTarnTextureFormatComponentType ct);
    template <TarnTextureFootprint FP>
    static void decompressDQuad(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct);
    template <TarnTextureFootprint FP>
    static void decompressFallback(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct);

    // The DQuad form of one quadrant, field by field.
    struct DQuadForm {
        uint8_t mode = 0;    // 0..9
        uint8_t base = 0;    // the quantised base value (0 or 255 for mode 0)
        uint8_t anchor = 0;  // slot of the minimum; present when the mode has codes
        uint8_t code[7] = {};  // codes of the other slots, in slot order
    };
    // Base and code widths of a mode at a footprint, and where its fields lie in the DQuad (stream
    // bit positions; the anchor follows the base).
    struct DQuadLayout {
        unsigned baseBits;  // B
        unsigned codeBits;  // K
        uint32_t step;
        bool forcesFallback;
        uint8_t head;       // the mode code and its extension (for mode 0 the extension of base 0)
        uint8_t basePos;    // first bit of the base
        uint8_t codeStart;  // first bit of the first code
        uint8_t group;      // bits from one code to the next
    };
    template <TarnTextureFootprint FP>
    static DQuadLayout dquadLayout(unsigned mode);
    template <TarnTextureFootprint FP>
    static DQuadForm unpackDQuadForm(const uint8_t* in);
};

// The member templates above and the coders are defined, and instantiated for footprints 0 to 3, in
// brennic_r8.cpp.

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_R8_INSTANCES(TARN_BRENNIC_EXTERN_INSTANCE)
