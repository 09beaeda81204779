// The one-channel 8-bit pixel format (PixelFormat 0): its traits for the shared codec frame, its
// predicted stream and its DQuad layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_compressor.h"

namespace Tarn::BrennicCompressionGen2 {

inline constexpr PixelFormat kPixelFormatR8 = 0;

template <>
struct PixelFormatTraits<kPixelFormatR8> : MetadataForms<PixelFormatTraits<kPixelFormatR8>> {
    using Pixel = UnpackedPixel<uint8_t, 1>;
    using Grid = SampleGrid<Pixel>;
    using DQuadValues = uint32_t[8][1];
    template <TarnTextureFootprint FP>
    using PredictorOf = Predictor<kPixelFormatR8, FP>;

    static constexpr unsigned kSampleBytes = 1;
    // Predictor parameters: one 8-bit channel, no cross-channel step, 2-bit reductions, 4-bit slopes.
    static constexpr unsigned kChannelWidth = 8;
    static constexpr unsigned kDecorrelationSource = 0;
    static constexpr unsigned kDecorrelationShift = 0;
    static constexpr unsigned kReductionFieldWidth = 2;
    static constexpr unsigned kGradientBits = 4;

    static constexpr uint8_t kMetaRaw = 0x1F;
    static constexpr uint8_t kMetaConstant = 0x60;
    static constexpr uint8_t kMetaLossy = 0xF0;
    // The decoded macroblock is always dense (16, 32 or 64-byte rows).
    static constexpr bool macroblockDecodeIsDense(SubblockOrder) { return true; }
    // Bias-present bit, width field and base value.
    static constexpr unsigned kPredictedHeadBits = 12;

    static constexpr unsigned subblockBudget(TarnTextureFootprint fp) { return fp == 0 ? 32 : fp == 1 ? 24 : fp == 2 ? 20 : 16; }
    // The raw form owns the 32-byte length code at the lossless footprint.
    static constexpr unsigned maxPredictedBytes(TarnTextureFootprint fp) { return fp == 0 ? 31 : subblockBudget(fp); }
    static constexpr unsigned dquadBytes(TarnTextureFootprint fp) { return subblockBudget(fp) / 4; }

    template <unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
    static constexpr bool supports()
    {
        if (SO > 2 || (SO != 0 && N != 1)) return false;
        if (FP == 1 || FP == 2) return N == 1 && SO != 0 && Flag == 0;
        return FP == 0 || Flag == 0;
    }

    static constexpr size_t predictedBytes(uint8_t meta) { return (meta & 31u) + 1; }

    // The next-mode check of this format widens the base by the footprint's extra bits, up to 8.
    static constexpr int dquadCheckBaseBits(const DQuadParams& p, unsigned extraBits, unsigned straddle)
    {
        (void)straddle;
        return p.baseBits + extraBits < 8 ? static_cast<int>(p.baseBits + extraBits) : 8;
    }

    // Chooses the form of a subblock held on the grid (extentX x extentY valid) and writes it.
    template <TarnTextureFootprint FP>
    static size_t encodeGrid(uint8_t* payload, uint8_t& meta, const Grid& grid, uint8_t extentX, uint8_t extentY,
                             eTarnTextureFormatComponentType ct);
    // Decodes a predicted stream of `bytes` payload bytes; false when it is malformed.
    template <TarnTextureFootprint FP>
    static bool decodePredicted(Grid& grid, const uint8_t* payload, size_t bytes, uint8_t meta);
    // Decodes the four DQuads of a lossy subblock.
    template <TarnTextureFootprint FP>
    static void decodeLossy(Grid& grid, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct);

    // Codes one quadrant: eight values in slot order, `columns` x `rows` of it present. Writes exactly
    // the footprint's DQuad bytes; true when it wrote the fallback form.
    template <TarnTextureFootprint FP>
    static bool compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows);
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
    // Base and code widths of a mode at a footprint.
    struct DQuadLayout {
        unsigned baseBits;  // B
        unsigned codeBits;  // K
        uint32_t step;
        bool forcesFallback;
    };
    template <TarnTextureFootprint FP>
    static DQuadLayout dquadLayout(unsigned mode);
    template <TarnTextureFootprint FP>
    static void packDQuadForm(uint8_t* out, const DQuadForm& form);
    template <TarnTextureFootprint FP>
    static DQuadForm unpackDQuadForm(const uint8_t* in);
};

// The member templates above are defined, and instantiated for footprints 0 to 3, in brennic_r8.cpp.

} // namespace Tarn::BrennicCompressionGen2
