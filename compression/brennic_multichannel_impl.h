// Definitions of the multi-channel 8-bit codec (compression/brennic_multichannel.h). Included only by
// the source file of each format, which instantiates the coders for its traits.
#pragma once

#include <algorithm>
#include <cstring>

#include "compression/brennic_multichannel.h"

namespace Tarn::BrennicCompressionGen2 {

namespace detail {

// The predicted stream of C 8-bit channels: the head (channel headers, width fields, root values),
// then per channel in turn its quadrant reductions, its bias and its gradients where its header says
// so, then the residuals of storage indices 1 to 31, the channels interleaved sample by sample.
template <class F, unsigned C>
struct MultiChannelStream {
    using Record = PredictorCore<F>;
    static_assert(F::kChannelWidth == 8, "the stream stores 8-bit roots and 3-bit width fields");

    // Grid index of the residual stored for storage index k: the neighbour predictor's root (3,1),
    // storage index 7, carries the residual of (0,0) instead.
    static unsigned residualGrid(unsigned k, PredictorType type)
    {
        return k == 7 && type == PredictorType::Neighbor ? gridIndex(0, 0) : kStorageOrder.grid[k];
    }

    static void write(BitWriter& w, const Record (&p)[C])
    {
        for (unsigned c = 0; c < C; ++c) {
            if (c == 0 && F::kChannel0TypeInMetadata) w.put((p[0].header >> 2) & 7u, 3);
            else w.put(p[c].header & 31u, 5);
        }
        for (unsigned c = 0; c < C; ++c) w.put(p[c].width == 0 ? 0 : p[c].width - 1u, 3);
        for (unsigned c = 0; c < C; ++c) w.put(static_cast<uint32_t>(p[c].root) & 0xFF, 8);
        for (unsigned c = 0; c < C; ++c)
            if (p[c].header & kPredictorHeaderReductions)
                for (unsigned q = 0; q < 4; ++q) w.put(p[c].reduction[q], F::kReductionFieldWidth);
        for (unsigned c = 0; c < C; ++c)
            if (p[c].header & kPredictorHeaderBias) w.putSigned(p[c].bias, p[c].width);
        for (unsigned c = 0; c < C; ++c)
            if (p[c].type() == PredictorType::Gradient) {
                w.putSigned(p[c].gradientX, F::kGradientBits);
                w.putSigned(p[c].gradientY, F::kGradientBits);
            }
        for (unsigned k = 1; k < 32; ++k)
            for (unsigned c = 0; c < C; ++c) {
                const unsigned q = k / 8;
                const int32_t b = p[c].reduction[q] == 0 ? p[c].bias : 0;
                w.putSigned(p[c].residual[residualGrid(k, p[c].type())] + b, p[c].quadrantWidth[q]);
            }
    }

    // Fills the records from a stream; false when a field does not fit or a quadrant width wraps.
    static bool read(BitReader& r, Record (&p)[C], uint8_t meta)
    {
        for (unsigned c = 0; c < C; ++c) {
            p[c].channel = static_cast<uint8_t>(c);
            if (c == 0 && F::kChannel0TypeInMetadata) p[0].header = static_cast<uint8_t>((meta >> 6) | (r.get(3) << 2));
            else p[c].header = static_cast<uint8_t>(r.get(5));
        }
        for (unsigned c = 0; c < C; ++c) {
            const unsigned field = r.get(3);
            p[c].width = static_cast<uint8_t>(p[c].type() == PredictorType::Constant ? 0 : field + 1);
        }
        for (unsigned c = 0; c < C; ++c) p[c].root = signExtend(r.get(8), 8);
        for (unsigned c = 0; c < C; ++c)
            for (unsigned q = 0; q < 4; ++q) {
                p[c].reduction[q] = (p[c].header & kPredictorHeaderReductions) ? static_cast<uint8_t>(r.get(F::kReductionFieldWidth)) : 0;
                p[c].quadrantWidth[q] = static_cast<uint8_t>(p[c].width - p[c].reduction[q]);
            }
        for (unsigned c = 0; c < C; ++c) p[c].bias = (p[c].header & kPredictorHeaderBias) ? r.getSigned(p[c].width) : 0;
        for (unsigned c = 0; c < C; ++c)
            if (p[c].type() == PredictorType::Gradient) {
                p[c].gradientX = r.getSigned(F::kGradientBits);
                p[c].gradientY = r.getSigned(F::kGradientBits);
            }
        // The residuals run to the end of the stream: a run that would cross the limit fails as its
        // first refused field would, and one that fits is read without checking each field.
        uint64_t residualBits = 0;
        for (unsigned c = 0; c < C; ++c) {
            for (unsigned q = 0; q < 4; ++q)
                if (p[c].quadrantWidth[q] > 32) return false;
            residualBits += 7u * p[c].quadrantWidth[0] + 8u * (p[c].quadrantWidth[1] + p[c].quadrantWidth[2] + p[c].quadrantWidth[3]);
        }
        if (r.failed() || !r.fits(residualBits)) return false;
        for (unsigned k = 1; k < 32; ++k)
            for (unsigned c = 0; c < C; ++c) p[c].residual[residualGrid(k, p[c].type())] = r.getSignedPrechecked(p[c].quadrantWidth[k / 8]);
        return true;
    }

    // Rebuilds every channel on a cleared grid: channels coded directly first, decorrelated ones
    // after, each in channel order. A decorrelated source channel first moves the source to the
    // format's alternate channel. A payload that still decorrelates against a channel that is itself
    // decorrelated (the coders never write one) reads that channel as zeros.
    static void rebuild(SampleGrid<UnpackedPixel<uint8_t, C>>& grid, Record (&p)[C])
    {
        if constexpr (F::kAlternateDecorrelationSource >= 0) {
            constexpr unsigned source = F::kDecorrelationSource, alternate = F::kAlternateDecorrelationSource;
            if (p[source].header & kPredictorHeaderDecorrelated) {
                p[source].header = static_cast<uint8_t>((p[source].header & ~kPredictorHeaderDecorrelated) |
                                                        (p[alternate].header & kPredictorHeaderDecorrelated));
                p[alternate].header = static_cast<uint8_t>(p[alternate].header & ~kPredictorHeaderDecorrelated);
                for (unsigned c = 0; c < C; ++c) p[c].decorrelationSource = static_cast<uint8_t>(alternate);
            }
        }
        std::memset(&grid, 0, sizeof grid);
        for (bool decorrelated : {false, true})
            for (unsigned c = 0; c < C; ++c)
                if (((p[c].header & kPredictorHeaderDecorrelated) != 0) == decorrelated) p[c].decompress(grid);
    }
};

} // namespace detail

template <class F, unsigned C>
template <TarnTextureFootprint FP>
size_t MultiChannelCodec<F, C>::SubblockCoder<FP>::encodeGrid(uint8_t* payload, uint8_t& meta, const Grid& grid, uint8_t extentX,
                                                               uint8_t extentY, eTarnTextureFormatComponentType ct)
{
    using Record = PredictorCore<F>;
    // Per channel the first candidate of strictly smallest cost: first-sample, neighbour, and for
    // every channel but the source the first-sample predictor of its difference to the source.
    Record best[C];
    uint64_t cost = 0;
    bool constant = true;
    for (unsigned c = 0; c < C; ++c) {
        const uint8_t ch = static_cast<uint8_t>(c);
        best[c] = Record(PredictorType::FirstSample, ch, grid, extentX, extentY);
        Record candidate(PredictorType::Neighbor, ch, grid, extentX, extentY);
        if (candidate.cost() < best[c].cost()) best[c] = candidate;
        if (c != F::kDecorrelationSource) {
            candidate = Record(PredictorType::FirstSample, ch, grid, extentX, extentY, true);
            if (candidate.cost() < best[c].cost()) best[c] = candidate;
        }
        cost += best[c].cost();
        constant &= (best[c].header & (kPredictorHeaderTypeMask | kPredictorHeaderBias | kPredictorHeaderDecorrelated)) == 3;
    }
    if (constant) {
        meta = F::kMetaConstant;
        std::memcpy(payload, &grid.cell[0], F::kSampleBytes);
        return F::kSampleBytes;
    }
    constexpr unsigned budget = F::subblockBudget(FP);
    if (predictedStreamFits(predictedHeadBits(), cost, 8ull * maxPredictedBytes(FP))) {
        std::memset(payload, 0, budget);
        BitWriter w(payload, 8 * budget);
        detail::MultiChannelStream<F, C>::write(w, best);
        const unsigned length = (w.position() + 7) / 8;
        const unsigned type0 = F::kChannel0TypeInMetadata ? (best[0].header & kPredictorHeaderTypeMask) : 0;
        meta = static_cast<uint8_t>((type0 << 6) | (length - 1));
        return length;
    }
    if constexpr (FP == 0) {
        (void)ct;
        meta = F::kMetaRaw;
        storeRawGrid(payload, grid);
        return 32 * F::kSampleBytes;
    } else {
        uint8_t fallback = 0;
        for (unsigned q = 0; q < 4; ++q) {
            DQuadValues values;
            for (unsigned j = 0; j < 8; ++j)
                for (unsigned c = 0; c < C; ++c)
                    values[j][c] = grid.at(kRegionOffset[q].x + kSampleOffsets[j].x, kRegionOffset[q].y + kSampleOffsets[j].y).c[c];
            const int columns = std::clamp(static_cast<int>(extentX) - kRegionOffset[q].x, 0, 4);
            const int rows = std::clamp(static_cast<int>(extentY) - kRegionOffset[q].y, 0, 2);
            if (DQuadCoder<FP>::compressDQuad(payload + q * dquadBytes(FP), values, ct, static_cast<uint8_t>(columns), static_cast<uint8_t>(rows)))
                fallback = static_cast<uint8_t>(fallback | (1u << q));
        }
        meta = static_cast<uint8_t>(F::kMetaLossy | fallback);
        return budget;
    }
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
bool MultiChannelCodec<F, C>::SubblockCoder<FP>::decodePredicted(Grid& grid, const uint8_t* payload, size_t bytes, uint8_t meta)
{
    // Fields past the footprint's bit budget, or past the stated length (which the stream must fill
    // exactly), make the stream malformed either way; never read beyond either. The copy is padded
    // so that every field can be one 8-byte load.
    constexpr unsigned kBudgetBytes = F::subblockBudget(FP);
    const size_t limit = std::min<size_t>(8 * kBudgetBytes, 8 * bytes);
    uint8_t padded[kBudgetBytes + 8] = {};
    std::memcpy(padded, payload, (limit + 7) / 8);
    BitReader r(padded, static_cast<uint32_t>(limit), sizeof padded);
    PredictorCore<F> p[C];
    if (!detail::MultiChannelStream<F, C>::read(r, p, meta)) return false;
    if ((r.position() + 7) / 8 != bytes) return false;
    detail::MultiChannelStream<F, C>::rebuild(grid, p);
    return true;
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::decodeLossy(Grid& grid, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct)
{
    for (unsigned q = 0; q < 4; ++q) {
        DQuadValues values;
        const uint8_t* in = payload + q * dquadBytes(FP);
        if (meta & (1u << q)) decompressFallback(in, values, ct);
        else decompressDQuad(in, values, ct);
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned c = 0; c < C; ++c)
                grid.at(kRegionOffset[q].x + kSampleOffsets[j].x, kRegionOffset[q].y + kSampleOffsets[j].y).c[c] = static_cast<uint8_t>(values[j][c]);
    }
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
auto MultiChannelCodec<F, C>::DQuadCoder<FP>::dquadLayout(const uint8_t (&modes)[C]) -> DQuadLayout
{
    DQuadFmtId ids[C];
    uint32_t m[C];
    int32_t own[C], traded[C];
    for (unsigned c = 0; c < C; ++c) {
        ids[c] = dquadFmtIdOfBits(F::compBits[c]);
        m[c] = modes[c];
    }
    deriveLossyDQuadBitSharing(ids, m, own, traded);
    DQuadLayout layout{};
    unsigned head = 3 * C;
    for (unsigned c = 0; c < C; ++c) {
        layout.channel[c] = dquadAllocate(ids[c], m[c], own[c], traded[c], kDQuadBitTable[ids[c]][FP], F::compBits[c]);
        if (m[c] <= 2) head += 2;
        if (m[c] != 0) head += layout.channel[c].baseBits;
        if (layout.channel[c].codeBits != 0) head += 3;
        layout.groupCodeBits += layout.channel[c].codeBits;
    }
    constexpr unsigned kBits = 8 * dquadBytes(FP);
    layout.headBits = head;
    if (head <= kBits) {
        layout.padding = (kBits - head) % 7;
        layout.groupBits = (kBits - head) / 7;
    }
    layout.fits = head <= kBits && layout.groupCodeBits <= layout.groupBits;
    return layout;
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::packDQuadForm(uint8_t* out, const DQuadForm& form)
{
    const DQuadLayout layout = dquadLayout(form.mode);
    BitWriter w(out, 8 * dquadBytes(FP));
    for (unsigned c = 0; c < C; ++c) w.put(form.mode[c] >= 3 ? form.mode[c] - 2u : 0, 3);
    for (unsigned c = 0; c < C; ++c)
        if (form.mode[c] <= 2) w.put(form.mode[c] == 0 ? (form.base[c] == 0 ? 0 : 1) : form.mode[c] + 1u, 2);
    for (unsigned c = 0; c < C; ++c)
        if (form.mode[c] != 0) w.put(form.base[c] >> (F::compBits[c] - layout.channel[c].baseBits), layout.channel[c].baseBits);
    for (unsigned c = 0; c < C; ++c)
        if (layout.channel[c].codeBits != 0) w.put(form.anchor[c], 3);
    w.skip(layout.padding);
    for (unsigned k = 0; k < 7; ++k) {
        unsigned used = 0;
        for (unsigned c = 0; c < C; ++c)
            if (layout.channel[c].codeBits != 0) {
                w.put(form.code[c][k], layout.channel[c].codeBits);
                used += layout.channel[c].codeBits;
            }
        if (layout.groupBits > used) w.skip(layout.groupBits - used);
    }
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
auto MultiChannelCodec<F, C>::DQuadCoder<FP>::unpackDQuadForm(const uint8_t* in) -> DQuadForm
{
    using Info = PixelFormatInfo<F::kPixelFormat, FP>;
    DQuadForm form;
    BitReader r(in, 8 * dquadBytes(FP));
    uint8_t codes[C];
    for (unsigned c = 0; c < C; ++c) codes[c] = static_cast<uint8_t>(r.get(3));
    for (unsigned c = 0; c < C; ++c) {
        const uint8_t extension = codes[c] == 0 ? static_cast<uint8_t>(r.get(2)) : 0;
        form.mode[c] = Info::getDquadModeData(static_cast<uint8_t>(c), codes[c], extension, form.base[c]);
    }
    // Modes whose codes do not fit a group (no coder writes them) read the groups back to back;
    // fields that would cross the DQuad's end read as 0.
    const DQuadLayout layout = dquadLayout(form.mode);
    for (unsigned c = 0; c < C; ++c)
        if (form.mode[c] != 0) form.base[c] = r.get(layout.channel[c].baseBits) << (F::compBits[c] - layout.channel[c].baseBits);
    for (unsigned c = 0; c < C; ++c)
        if (layout.channel[c].codeBits != 0) form.anchor[c] = static_cast<uint8_t>(r.get(3));
    r.skip(layout.padding);
    for (unsigned k = 0; k < 7; ++k) {
        unsigned used = 0;
        for (unsigned c = 0; c < C; ++c)
            if (layout.channel[c].codeBits != 0) {
                form.code[c][k] = r.get(layout.channel[c].codeBits);
                used += layout.channel[c].codeBits;
            }
        if (layout.groupBits > used) r.skip(layout.groupBits - used);
    }
    return form;
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
bool MultiChannelCodec<F, C>::DQuadCoder<FP>::compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct,
                                                             uint8_t columns, uint8_t rows)
{
    constexpr unsigned kBytes = dquadBytes(FP);
    std::memset(out, 0, kBytes);
    const uint8_t present = dquadPresentMask(columns, rows);
    uint32_t mapped[C][8];
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < C; ++c) mapped[c][j] = mapDQuadValue(values[j][c] & ((1u << F::compBits[c]) - 1), ct, F::compBits[c]);
    bool fallback = columns == 0 || rows == 0 || ct == kTarnComponentFloat;
    DQuadForm form;
    DQuadExtremes extremes[C];
    DQuadLayout layout{};
    if (!fallback) {
        for (unsigned c = 0; c < C; ++c) {
            const DQuadFmtId id = dquadFmtIdOfBits(F::compBits[c]);
            extremes[c] = dquadExtremes(mapped[c], present);
            const unsigned mode = computeDquadMode(F::compBits[c], unsignedWidth(extremes[c].max - extremes[c].min), extremes[c].min, extremes[c].max);
            form.mode[c] = static_cast<uint8_t>(dquadNextModeCheck<F>(id, mode, extremes[c], ct, kDQuadBitTable[id][FP], F::compBits[c]));
        }
        layout = dquadLayout(form.mode);
        // The fallback form keeps every value to a step of 2^dropped bits; a mode whose step would
        // be coarser takes it. So does a set of modes whose codes would not fit a group.
        for (unsigned c = 0; c < C; ++c)
            fallback |= (layout.channel[c].spanLimit >> layout.channel[c].codeBitsUncapped) > (1ull << F::lossyFallBackInfo[FP][c]);
        fallback |= !layout.fits;
    }
    if (fallback) {
        BitWriter w(out, 8 * kBytes);
        for (unsigned j = 0; j < 8; ++j)
            for (unsigned c = 0; c < C; ++c) {
                const unsigned dropped = F::lossyFallBackInfo[FP][c];
                w.put((present & (1u << j)) ? mapped[c][j] >> dropped : 0, F::compBits[c] - dropped);
            }
        return true;
    }
    for (unsigned c = 0; c < C; ++c) {
        const DQuadAllocation& a = layout.channel[c];
        const unsigned bits = F::compBits[c];
        form.base[c] = form.mode[c] == 0 ? extremes[c].min : extremes[c].min & ~((1u << (bits - a.baseBits)) - 1);
        form.anchor[c] = extremes[c].anchor;
        if (a.codeBits == 0) continue;
        const DQuadChannelCode code{a.spanLimit, form.base[c], a.step, a.codeBits, a.baseBits, bits};
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j)
            if (j != form.anchor[c]) form.code[c][k++] = code.quantise(mapped[c][j], (present & (1u << j)) != 0, ct);
    }
    packDQuadForm(out, form);
    return false;
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::decompressDQuad(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct)
{
    const DQuadForm form = unpackDQuadForm(in);
    const DQuadLayout layout = dquadLayout(form.mode);
    const bool isSigned = isSignedComponentType(ct);
    for (unsigned c = 0; c < C; ++c) {
        const DQuadAllocation& a = layout.channel[c];
        const DQuadChannelCode code{a.spanLimit, form.base[c], a.step, a.codeBits, a.baseBits, F::compBits[c]};
        const int64_t zero = code.zeroCode();
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j) {
            uint32_t v;
            bool signedZero;
            if (a.codeBits == 0 || j == form.anchor[c]) {
                v = code.anchorValue();
                signedZero = form.base[c] == code.top();
            } else {
                const uint32_t g = form.code[c][k++];
                v = code.slotValue(g);
                signedZero = static_cast<int64_t>(g) == zero;
            }
            values[j][c] = !isSigned ? v : signedZero ? 0 : v ^ code.top();
        }
    }
}

template <class F, unsigned C>
template <TarnTextureFootprint FP>
void MultiChannelCodec<F, C>::DQuadCoder<FP>::decompressFallback(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct)
{
    BitReader r(in, 8 * dquadBytes(FP));
    for (unsigned j = 0; j < 8; ++j)
        for (unsigned c = 0; c < C; ++c) {
            const unsigned dropped = F::lossyFallBackInfo[FP][c];
            values[j][c] = dquadFallbackValue(r.get(F::compBits[c] - dropped), dropped, F::compBits[c], ct);
        }
}

} // namespace Tarn::BrennicCompressionGen2
