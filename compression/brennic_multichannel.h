// The predicted and lossy codec of pixel formats of one to four channels of any width (8-, 10-, 11-,
// 12-, 16- and 32-bit lanes and packed texels), on the shared frame: the choice of each channel's
// predictor (with decorrelation against a source channel), the predicted stream, the rebuild of the
// channels, and the DQuads of C channels with their bit sharing.
//
// A format derives its traits from MultiChannelCodec<its traits, C> and adds, besides what the frame
// asks (Pixel, kSampleBytes, kInstances, kMetaRaw, kMetaConstant, subblockBudget, classify,
// statedBytes, predictedBytes, macroblockDecodeIsDense, and the sample hooks of SampleForms):
//   kPixelFormat                       its PixelFormat
//   compBits[4]                        component width of each channel (0 past the last)
//   kDecorrelationSource               the channel others may be coded against
//   kReductionFieldWidth               bits of one quadrant reduction
// and, where it differs from the default in brackets:
//   kStreamHeader[C]                   {low bit, bits} of each channel's predictor header that the
//                                      stream holds [{0, 5}: all five]
//   headerFromMetadata(meta)           the header bits of channel 0 the metadata byte holds [0]
//   metadataOf(header0, bytes)         the metadata byte of a predicted stream [bytes / unit - 1]
//   kWidthCodeBits                     bits of a width field [3]
//   kChannelWidthCodeBits[C]           bits of each channel's width field, where they differ
//                                      [kWidthCodeBits each]
//   kWidthCodeReadBits[C]              low bits of each channel's width field that the decoder
//                                      reads; the rest are not part of the code [all of them]
//   kHeadGapBits                       unused bits between the width fields and the roots [0]
//   kLengthUnit                        bytes a predicted length counts in [1]
//   predictedStreamBudget(fp)          payload bytes within which a predicted stream ends, where a
//                                      form larger than any stream sets the subblock budget
//                                      [subblockBudget(fp)]
//   kTryNeighbor, kTryGradient         candidate types besides first-sample [true, false]
//   triesDecorrelation(c)              channels that try the difference to the source [c != source]
//   kAlternateDecorrelationSource      a decorrelated source channel in a stream switches the
//                                      source to this channel [-1: no switch]
//   lossyFallBackInfo[4][4]            [footprint][channel]: low bits the fallback form drops (lossy)
//   kBitSharing                        how a DQuad's channels trade bits [by channel count]
//   deriveLossyDQuadBitSharing(ids, modes, own, traded)
//                                      the format's own trade, in place of kBitSharing's rule
//   dquadRefuses(c, mode, own, traded) a mode and trade of a channel that makes a DQuad one that no
//                                      coder writes: the coder takes the fallback form; a decoder
//                                      reads no base, anchor or code from it and calls
//                                      dquadRefused(c, mode, own, traded) [no DQuad is refused]
//   kModeRaiseCountsStraddle           the next-mode check narrows the base of a channel that
//                                      straddles signed zero [true]
//
// The definitions live in compression/brennic_multichannel_impl.h; each format's source file
// instantiates SubblockCoder<0..3> and DQuadCoder<1..3> for itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "compression/brennic_compressor.h"
#include "compression/brennic_decode_rows.h"
#include "compression/brennic_dquad.h"
#include "compression/brennic_fallback_rows_wide.h"
#include "compression/brennic_pixel_format_info.h"

namespace Tarn::BrennicCompressionGen2 {

// Where a channel's predictor header sits in the predicted stream.
struct StreamHeaderField {
    uint8_t lowBit;
    uint8_t bits;
};

// The defaults of the stream description of format F (see above).
template <class F, unsigned C>
struct StreamDescription {
    static constexpr StreamHeaderField header(unsigned c)
    {
        if constexpr (requires { F::kStreamHeader; }) return F::kStreamHeader[c];
        else return {0, 5};
    }
    static constexpr unsigned widthCodeBits()
    {
        if constexpr (requires { F::kWidthCodeBits; }) return F::kWidthCodeBits;
        else return 3;
    }
    static constexpr unsigned widthCodeBits(unsigned c)
    {
        if constexpr (requires { F::kChannelWidthCodeBits; }) return F::kChannelWidthCodeBits[c];
        else return widthCodeBits();
    }
    static constexpr unsigned widthCodeReadBits(unsigned c)
    {
        if constexpr (requires { F::kWidthCodeReadBits; }) return F::kWidthCodeReadBits[c];
        else return widthCodeBits(c);
    }
    static constexpr unsigned headGapBits()
    {
        if constexpr (requires { F::kHeadGapBits; }) return F::kHeadGapBits;
        else return 0;
    }
    static constexpr unsigned lengthUnit()
    {
        if constexpr (requires { F::kLengthUnit; }) return F::kLengthUnit;
        else return 1;
    }
    static constexpr uint8_t headerFromMetadata(uint8_t meta)
    {
        if constexpr (requires { F::headerFromMetadata(meta); }) return F::headerFromMetadata(meta);
        else return 0;
    }
    static constexpr uint8_t metadataOf(uint8_t header0, unsigned bytes)
    {
        if constexpr (requires { F::metadataOf(header0, bytes); }) return F::metadataOf(header0, bytes);
        else return static_cast<uint8_t>(bytes / lengthUnit() - 1);
    }
    static constexpr bool tryNeighbor()
    {
        if constexpr (requires { F::kTryNeighbor; }) return F::kTryNeighbor;
        else return true;
    }
    static constexpr bool tryGradient()
    {
        if constexpr (requires { F::kTryGradient; }) return F::kTryGradient;
        else return false;
    }
    static constexpr bool triesDecorrelation(unsigned c)
    {
        if constexpr (requires { F::triesDecorrelation(c); }) return F::triesDecorrelation(c);
        else return C > 1 && c != F::kDecorrelationSource;
    }
    static constexpr int alternateSource()
    {
        if constexpr (requires { F::kAlternateDecorrelationSource; }) return F::kAlternateDecorrelationSource;
        else return -1;
    }
    // Fixed head of the predicted stream: per channel its stored header bits, width field and root,
    // and the gap before the roots.
    static constexpr unsigned headBits()
    {
        unsigned bits = headGapBits();
        for (unsigned c = 0; c < C; ++c) bits += header(c).bits + widthCodeBits(c) + F::compBits[c];
        return bits;
    }
};

// Whether every one of the C channels of F is at least `least` and at most `most` bits wide.
template <class F, unsigned C>
constexpr bool channelsWithin(unsigned least, unsigned most)
{
    for (unsigned c = 0; c < C; ++c)
        if (F::compBits[c] < least || F::compBits[c] > most) return false;
    return true;
}

template <class F, unsigned C>
struct MultiChannelCodec : MetadataForms<F> {
    static_assert(C >= 1 && C <= 4, "formats have one to four channels");

    static constexpr unsigned kChannels = C;
    using DQuadValues = uint32_t[8][C];
    using Planes = SamplePlanes<C>;

    // One quadrant in the DQuad form, field by field (values are mapped values).
    struct DQuadForm {
        uint8_t mode[C] = {};
        uint32_t base[C] = {};     // the quantised base; the constant of a constant-mode channel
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
        int32_t own[C];     // each channel's share before the trade
        int32_t traded[C];  // and after it
        int refused;        // the first channel whose mode and trade the format refuses, or -1
    };

    // Payload bytes within which a predicted stream ends.
    static constexpr unsigned predictedLimitBytes(TarnTextureFootprint fp)
    {
        if constexpr (requires { F::predictedStreamBudget(fp); }) return F::predictedStreamBudget(fp);
        else return F::subblockBudget(fp);
    }
    // The largest predicted payload: at the lossless footprint one length unit short of the stream
    // budget (whose length code the uncoded form takes), at a lossy footprint the budget itself.
    static constexpr unsigned maxPredictedBytes(TarnTextureFootprint fp)
    {
        return fp == 0 ? predictedLimitBytes(0) - StreamDescription<F, C>::lengthUnit() : predictedLimitBytes(fp);
    }
    static constexpr unsigned dquadBytes(TarnTextureFootprint fp) { return F::subblockBudget(fp) / 4; }
    // Fixed head of the predicted stream: per channel its header, width field and root value.
    static constexpr unsigned predictedHeadBits() { return StreamDescription<F, C>::headBits(); }
    // The next-mode check: the base widened by the footprint's extra bits and, in formats whose
    // rule counts it, narrowed by one for a channel that straddles signed zero.
    static constexpr int dquadCheckBaseBits(const DQuadParams& p, unsigned extraBits, unsigned straddle)
    {
        if constexpr (requires { F::kModeRaiseCountsStraddle; })
            if (!F::kModeRaiseCountsStraddle) return static_cast<int>(p.baseBits + extraBits);
        return static_cast<int>(p.baseBits + extraBits) - static_cast<int>(straddle);
    }
    static constexpr DQuadBitSharing bitSharing()
    {
        if constexpr (requires { F::kBitSharing; }) return F::kBitSharing;
        else return C == 4 ? DQuadBitSharing::LevelsRankingCases : C == 2 ? DQuadBitSharing::LowerModeGives : DQuadBitSharing::None;
    }
    // The trade of a DQuad's channels: the format's own, or its rule.
    static void shareBits(DQuadFmtId (&ids)[C], uint32_t (&modes)[C], int32_t (&own)[C], int32_t (&traded)[C])
    {
        if constexpr (requires { F::deriveLossyDQuadBitSharing(ids, modes, own, traded); }) F::deriveLossyDQuadBitSharing(ids, modes, own, traded);
        else shareDQuadBits<bitSharing()>(ids, modes, own, traded);
    }
    static constexpr bool refuses(unsigned c, unsigned mode, int32_t own, int32_t traded)
    {
        if constexpr (requires { F::dquadRefuses(c, mode, own, traded); }) return F::dquadRefuses(c, mode, own, traded);
        else return false;
    }

    // The subblock forms of one footprint.
    template <TarnTextureFootprint FP>
    struct SubblockCoder {
        // Chooses the form of a subblock held on the grid (extentX x extentY valid) and writes it.
        static size_t encodeGrid(uint8_t* payload, uint8_t& meta, const SampleGrid<typename F::Pixel>& grid, uint8_t extentX, uint8_t extentY,
                                 eTarnTextureFormatComponentType ct);
        // As encodeGrid, from the grid's channels as planes (cells outside the extent zero).
        static size_t encodePlanes(uint8_t* payload, uint8_t& meta, const Planes& planes, uint8_t extentX, uint8_t extentY,
                                   eTarnTextureFormatComponentType ct);
        // Decodes a predicted stream of `bytes` payload bytes into the planes; false when it is
        // malformed. `readable` bytes from payload on may be read (never fewer than `bytes`).
        static bool decodePredicted(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable);
#if TARN_CODEC_WIDE
        // As decodePredicted, the stream read by its wide compilation without the run-time choice:
        // for a wide entry to pull into its own body.
        TARN_CODEC_WIDE_TARGET static bool decodePredictedWide(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable);
        // As decodePredictedWide, the subblock's rows (texel words Rows) written at dst where it
        // decodes; nothing written where it is malformed.
        template <class Rows>
        TARN_CODEC_WIDE_TARGET static bool decodePredictedRowsWide(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable,
                                                                   uint8_t* dst, uint64_t pitch);
#endif
        // Both: kWide reads the stream by the wide compilation, else by the choice made at run time.
        template <bool kWide>
        static bool decodePredictedOn(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable);
    };

    // The DQuads of a lossy footprint.
    template <TarnTextureFootprint FP>
    struct DQuadCoder {
        static_assert(FP >= 1 && FP <= 3, "DQuads exist only at the lossy footprints");
        // Decodes the four DQuads of a lossy subblock into the planes.
        static void decodeLossy(Planes& planes, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct);
        // Codes one quadrant: eight samples in slot order, `columns` x `rows` of it present. Writes
        // exactly the footprint's DQuad bytes; true when it wrote the fallback form.
        static bool compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows);
        // As compressDQuad, for quadrant q (slots 8q..8q+7) of the planes, read in place.
        static bool compressQuadrant(uint8_t* out, const Planes& planes, unsigned q, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows);
        // The four quadrants of a full subblock (every slot present), each coded as compressQuadrant
        // codes it, into consecutive DQuads; bit q of the result set when quadrant q took the
        // fallback form.
        static uint8_t compressFullQuadrants(uint8_t* out, const Planes& planes, eTarnTextureFormatComponentType ct);
#if defined(__SSE2__) && defined(__x86_64__)
        // compressFullQuadrants of formats whose channels are all 8 bits (on bytes), and of the other
        // formats whose channels are all 16 bits or narrower (on 16-bit lanes); templates, so that
        // only the formats they serve instantiate them.
        template <class = void>
        [[gnu::always_inline]] static inline uint8_t compressFullQuadrantsBytes(uint8_t* out, const Planes& planes, eTarnTextureFormatComponentType ct);
        template <class = void>
        [[gnu::always_inline]] static inline uint8_t compressFullQuadrantsLanes16(uint8_t* out, const Planes& planes, eTarnTextureFormatComponentType ct);
#endif
        // Mapped values of quadrants first to first + Q - 1 of the planes, channel by channel.
        template <size_t Q>
        static void mapQuadrants(uint32_t (&mapped)[Q][C][8], const Planes& planes, unsigned first, eTarnTextureFormatComponentType ct);
        // Mapped values of one quadrant, channel by channel; value(c, j) gives slot j of channel c.
        template <class Value>
        static void mapValues(uint32_t (&mapped)[C][8], Value value, eTarnTextureFormatComponentType ct);
        static bool compressMapped(uint8_t* out, const uint32_t (&mapped)[C][8], eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows);
        // As compressMapped, with each channel's extremes over the `present` slots at hand (unread
        // when `fallback` already says the fallback form, as for a quadrant outside the extent).
        static bool compressExtremes(uint8_t* out, const uint32_t (&mapped)[C][8], const DQuadExtremes (&extremes)[C], eTarnTextureFormatComponentType ct,
                                     uint8_t present, bool fallback);
        // The layouts of the last sets of modes the calling thread's coder met, and whether they
        // take the fallback form: sixteen places chosen by the modes.
        struct KnownLayout {
            bool known;
            bool takesFallback;
            uint8_t modes[C];
            DQuadLayout layout;
        };
        static KnownLayout* knownLayouts();
        // The entry of the known layouts for these modes, found or made.
        static KnownLayout& knownLayoutOf(KnownLayout* known, const uint8_t (&modes)[C]);
        // As compressExtremes, with the thread's known layouts at hand.
        static bool compressExtremesWith(KnownLayout* known, uint8_t* out, const uint32_t (&mapped)[C][8], const DQuadExtremes (&extremes)[C],
                                         eTarnTextureFormatComponentType ct, uint8_t present, bool fallback);
        static void decompressDQuad(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct);
        static void decompressFallback(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct);
        static DQuadLayout dquadLayout(const uint8_t (&modes)[C]);
        static void packDQuadForm(uint8_t* out, const DQuadForm& form);
        // As packDQuadForm, with the layout of form's modes already at hand.
        static void packDQuadForm(uint8_t* out, const DQuadForm& form, const DQuadLayout& layout);
        static DQuadForm unpackDQuadForm(const uint8_t* in);
        // As unpackDQuadForm, also giving the layout of the modes it read.
        static DQuadForm unpackDQuadForm(const uint8_t* in, DQuadLayout& layout);
    };

    // What the frame calls.
    template <TarnTextureFootprint FP, class Grid>
    static size_t encodeGrid(uint8_t* payload, uint8_t& meta, const Grid& grid, uint8_t extentX, uint8_t extentY, eTarnTextureFormatComponentType ct)
    {
        return SubblockCoder<FP>::encodeGrid(payload, meta, grid, extentX, extentY, ct);
    }
    template <TarnTextureFootprint FP>
    static size_t encodePlanes(uint8_t* payload, uint8_t& meta, const Planes& planes, uint8_t extentX, uint8_t extentY, eTarnTextureFormatComponentType ct)
    {
        return SubblockCoder<FP>::encodePlanes(payload, meta, planes, extentX, extentY, ct);
    }
    template <TarnTextureFootprint FP>
    static bool decodePredicted(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable)
    {
        return SubblockCoder<FP>::decodePredicted(planes, payload, bytes, meta, readable);
    }
#if TARN_CODEC_WIDE
    template <TarnTextureFootprint FP>
    TARN_CODEC_WIDE_TARGET static bool decodePredictedWide(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable)
    {
        return SubblockCoder<FP>::decodePredictedWide(planes, payload, bytes, meta, readable);
    }
    // Only where the rows take channels from their terms: elsewhere the planes' rows are written
    // after decodePredictedWide.
    template <TarnTextureFootprint FP, class Rows>
        requires detail::kFlatRows<Rows>
    TARN_CODEC_WIDE_TARGET static bool decodePredictedRowsWide(Planes& planes, const uint8_t* payload, size_t bytes, uint8_t meta, size_t readable,
                                                               uint8_t* dst, uint64_t pitch)
    {
        return SubblockCoder<FP>::template decodePredictedRowsWide<Rows>(planes, payload, bytes, meta, readable, dst, pitch);
    }
#endif
    template <TarnTextureFootprint FP>
    static void decodeLossy(Planes& planes, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct)
    {
        DQuadCoder<FP>::decodeLossy(planes, payload, meta, ct);
    }
#if TARN_CODEC_WIDE
    // Where every channel is a whole lane of a texel of two or four bytes: a lossy subblock whose
    // quadrants all take the fallback form, written straight into its rows; false (nothing
    // written) for the other lossy subblocks.
    template <TarnTextureFootprint FP, class Runs, class Texel>
        requires(FP != 0 && detail::fallbackRowLaneBits<F, C, Texel>() != 0 && detail::fallbackRowsPairRuns<Runs>() && detail::kWideFallbackSlots<F, C, FP>)
    TARN_CODEC_WIDE_TARGET static bool decodeLossyRowsWide(const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct, size_t readable,
                                                           uint8_t* dst, uint64_t pitch)
    {
        return detail::decodeFallbackRowsWide<F, C, FP, dquadBytes(FP), detail::fallbackRowLaneBits<F, C, Texel>()>(payload, meta, ct, readable, dst, pitch);
    }
#endif
    template <TarnTextureFootprint FP>
    static bool compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows)
    {
        return DQuadCoder<FP>::compressDQuad(out, values, ct, columns, rows);
    }
    template <TarnTextureFootprint FP>
    static bool compressQuadrant(uint8_t* out, const Planes& planes, unsigned q, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows)
    {
        return DQuadCoder<FP>::compressQuadrant(out, planes, q, ct, columns, rows);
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
