// The codec of pixel formats with several 8-bit channels (two and four), on the shared frame: the
// choice of each channel's predictor (with decorrelation against a source channel), the predicted
// stream, the rebuild of the channels, and the DQuads of C channels with their bit sharing.
//
// A format derives its traits from MultiChannelCodec<its traits, C> and adds, besides what the frame
// asks (Pixel, kSampleBytes, predictor parameters, kMetaRaw, kMetaConstant, subblockBudget,
// classify, statedBytes, predictedBytes, macroblockDecodeIsDense):
//   kPixelFormat                       its PixelFormat
//   compBits[4]                        component width of each channel (0 past the last)
//   lossyFallBackInfo[4][4]            [footprint][channel]: low bits the fallback form drops
//   kMetaLossy                         first metadata value of the lossy form
//   kChannel0TypeInMetadata            channel 0's predictor type travels in metadata bits 6-7
//                                      (the stream then holds only its three flag bits) and the
//                                      predicted metadata byte is type << 6 | (length - 1);
//                                      otherwise the metadata byte is length - 1
//   kAlternateDecorrelationSource      a decorrelated source channel in a stream switches the
//                                      source to this channel (-1: no switch)
//
// The definitions live in compression/brennic_multichannel_impl.h; each format's source file
// instantiates SubblockCoder<0..3> and DQuadCoder<1..3> for itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_compressor.h"
#include "compression/brennic_dquad.h"
#include "compression/brennic_pixel_format_info.h"

namespace Tarn::BrennicCompressionGen2 {

template <class F, unsigned C>
struct MultiChannelCodec : MetadataForms<F> {
    static_assert(C == 2 || C == 4, "bit sharing is defined for two and four channels");

    static constexpr unsigned kChannels = C;
    using Grid = SampleGrid<UnpackedPixel<uint8_t, C>>;
    using DQuadValues = uint32_t[8][C];

    // One quadrant in the DQuad form, field by field (values are mapped values).
    struct DQuadForm {
        uint8_t mode[C] = {};
        uint32_t base[C] = {};     // the quantised base; the constant of a mode-0 channel
        uint8_t anchor[C] = {};    // slot of the channel's minimum; stored when it has codes
        uint32_t code[C][7] = {};  // codes of the other slots in slot order; stored when it has codes
    };
    // Where the fields of a DQuad form go for a set of modes.
    struct DQuadLayout {
        DQuadAllocation channel[C];
        unsigned headBits;       // mode codes, extensions, bases and anchors
        unsigned padding;
        unsigned groupBits;      // each of the seven code groups
        unsigned groupCodeBits;  // the codes one group must hold
        // Every code has its place: the coder takes the DQuad form only for modes whose codes fit.
        bool fits;
    };

    // Instances: subblock order 0 at every sample count, lossless (coding and raw-writing) and at
    // footprint 3; subblock order 1 at one sample, lossless (both) and at footprints 1 to 3.
    template <unsigned N, uint8_t Flag, SubblockOrder SO, TarnTextureFootprint FP>
    static constexpr bool supports()
    {
        if (SO == 0) return FP == 0 || (FP == 3 && Flag == 0);
        if (SO == 1) return N == 1 && (FP == 0 || Flag == 0);
        return false;
    }

    // The largest predicted payload: at the lossless footprint one byte short of the raw form
    // (whose length code it would take), at a lossy footprint the subblock budget.
    static constexpr unsigned maxPredictedBytes(TarnTextureFootprint fp) { return fp == 0 ? F::subblockBudget(0) - 1 : F::subblockBudget(fp); }
    static constexpr unsigned dquadBytes(TarnTextureFootprint fp) { return F::subblockBudget(fp) / 4; }
    // Fixed head of the predicted stream: per channel its header, width field and root value.
    static constexpr unsigned predictedHeadBits() { return C * (5 + 3 + 8) - (F::kChannel0TypeInMetadata ? 2 : 0); }
    // The next-mode check of these formats widens the base by the footprint's extra bits and
    // narrows it by one for a channel that straddles signed zero.
    static constexpr int dquadCheckBaseBits(const DQuadParams& p, unsigned extraBits, unsigned straddle)
    {
        return static_cast<int>(p.baseBits + extraBits) - static_cast<int>(straddle);
    }

    // The subblock forms of one footprint.
    template <TarnTextureFootprint FP>
    struct SubblockCoder {
        // Chooses the form of a subblock held on the grid (extentX x extentY valid) and writes it.
        static size_t encodeGrid(uint8_t* payload, uint8_t& meta, const Grid& grid, uint8_t extentX, uint8_t extentY,
                                 eTarnTextureFormatComponentType ct);
        // Decodes a predicted stream of `bytes` payload bytes; false when it is malformed.
        static bool decodePredicted(Grid& grid, const uint8_t* payload, size_t bytes, uint8_t meta);
    };

    // The DQuads of a lossy footprint.
    template <TarnTextureFootprint FP>
    struct DQuadCoder {
        static_assert(FP >= 1 && FP <= 3, "DQuads exist only at the lossy footprints");
        // Decodes the four DQuads of a lossy subblock onto the grid.
        static void decodeLossy(Grid& grid, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct);
        // Codes one quadrant: eight samples in slot order, `columns` x `rows` of it present. Writes
        // exactly the footprint's DQuad bytes; true when it wrote the fallback form.
        static bool compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows);
        static void decompressDQuad(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct);
        static void decompressFallback(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct);
        static DQuadLayout dquadLayout(const uint8_t (&modes)[C]);
        static void packDQuadForm(uint8_t* out, const DQuadForm& form);
        static DQuadForm unpackDQuadForm(const uint8_t* in);
    };

    // What the frame calls.
    template <TarnTextureFootprint FP>
    static size_t encodeGrid(uint8_t* payload, uint8_t& meta, const Grid& grid, uint8_t extentX, uint8_t extentY,
                             eTarnTextureFormatComponentType ct)
    {
        return SubblockCoder<FP>::encodeGrid(payload, meta, grid, extentX, extentY, ct);
    }
    template <TarnTextureFootprint FP>
    static bool decodePredicted(Grid& grid, const uint8_t* payload, size_t bytes, uint8_t meta)
    {
        return SubblockCoder<FP>::decodePredicted(grid, payload, bytes, meta);
    }
    template <TarnTextureFootprint FP>
    static void decodeLossy(Grid& grid, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct)
    {
        DQuadCoder<FP>::decodeLossy(grid, payload, meta, ct);
    }
    template <TarnTextureFootprint FP>
    static bool compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows)
    {
        return DQuadCoder<FP>::compressDQuad(out, values, ct, columns, rows);
    }
    template <TarnTextureFootprint FP>
    static void decompressDQuad(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct)
    {
        DQuadCoder<FP>::decompressDQuad(in, values, ct);
    }
    template <TarnTextureFootprint FP>
    static void decompressFallback(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct)
    {
        DQuadCoder<FP>::decompressFallback(in, values, ct);
    }
};

} // namespace Tarn::BrennicCompressionGen2
