// The one-channel 8-bit pixel format: choice of form, the predicted stream and the DQuad layout.
#include "compression/brennic_r8.h"

#include <cstring>

namespace Tarn::BrennicCompressionGen2 {

using R8 = PixelFormatTraits<kPixelFormatR8>;

namespace {

// Slot order of a quadrant's residuals, as grid indices. Quadrant 0 skips the root: slot 0 for the
// first-sample and gradient predictors; for the neighbour predictor the root is slot 7 and slot 0
// takes its place.
struct ResidualOrder {
    uint8_t count;
    uint8_t grid[8];
};
struct ResidualOrders {
    ResidualOrder byRoot[2][4];  // [neighbour predictor][quadrant]
    constexpr ResidualOrders() : byRoot()
    {
        for (unsigned neighbour = 0; neighbour < 2; ++neighbour)
            for (unsigned q = 0; q < 4; ++q) {
                ResidualOrder& o = byRoot[neighbour][q];
                o.count = 0;
                auto add = [&](unsigned slot) { o.grid[o.count++] = kStorageOrder.grid[8 * q + slot]; };
                if (q != 0) {
                    for (unsigned j = 0; j < 8; ++j) add(j);
                } else if (neighbour) {
                    for (unsigned j = 1; j < 7; ++j) add(j);
                    add(0);
                } else {
                    for (unsigned j = 1; j < 8; ++j) add(j);
                }
            }
    }
};
constexpr ResidualOrders kResidualOrders{};

const ResidualOrder& residualOrder(unsigned q, PredictorType type) { return kResidualOrders.byRoot[type == PredictorType::Neighbor][q]; }

// The predicted stream: bias-present bit, width - 1, base, reductions, bias, slopes, residuals.
template <class P>
void writePredictedStream(BitWriter& w, const P& p)
{
    const bool hasBias = (p.header & kPredictorHeaderBias) != 0;
    w.put(hasBias ? 1 : 0, 1);
    w.put(p.width == 0 ? 0 : p.width - 1u, 3);
    w.put(static_cast<uint32_t>(p.root) & 0xFF, 8);
    if (p.header & kPredictorHeaderReductions)
        for (unsigned q = 0; q < 4; ++q) w.put(p.reduction[q], 2);
    if (hasBias) w.putSigned(p.bias, p.width);
    if (p.type() == PredictorType::Gradient) {
        w.putSigned(p.gradientX, 4);
        w.putSigned(p.gradientY, 4);
    }
    for (unsigned q = 0; q < 4; ++q) {
        const ResidualOrder& order = residualOrder(q, p.type());
        const int32_t b = p.reduction[q] == 0 ? p.bias : 0;
        for (unsigned i = 0; i < order.count; ++i) w.putSigned(p.residual[order.grid[i]] + b, p.quadrantWidth[q]);
    }
}

// Fills a predictor record from a stream; false when a field does not fit or a quadrant width wraps.
template <class P>
bool readPredictedStream(BitReader& r, P& p, uint8_t meta)
{
    p.header = static_cast<uint8_t>(((meta >> 5) & kPredictorHeaderTypeMask) | ((meta & 0x80) ? kPredictorHeaderReductions : 0));
    const bool hasBias = r.get(1) != 0;
    if (hasBias) p.header |= kPredictorHeaderBias;
    const unsigned widthField = r.get(3);
    const PredictorType type = p.type();
    p.width = static_cast<uint8_t>(type == PredictorType::Constant ? 0 : widthField + 1);
    p.root = signExtend(r.get(8), 8);
    for (unsigned q = 0; q < 4; ++q) {
        p.reduction[q] = (p.header & kPredictorHeaderReductions) ? static_cast<uint8_t>(r.get(2)) : 0;
        p.quadrantWidth[q] = static_cast<uint8_t>(p.width - p.reduction[q]);
    }
    p.bias = hasBias ? r.getSigned(p.width) : 0;
    if (type == PredictorType::Gradient) {
        p.gradientX = r.getSigned(4);
        p.gradientY = r.getSigned(4);
    }
    // The residuals run to the end of the stream: a run that would cross the limit fails as its
    // first refused field would, and one that fits is read without checking each field.
    uint64_t residualBits = 0;
    for (unsigned q = 0; q < 4; ++q) {
        if (p.quadrantWidth[q] > 32) return false;
        residualBits += static_cast<uint64_t>(residualOrder(q, type).count) * p.quadrantWidth[q];
    }
    if (r.failed() || !r.fits(residualBits)) return false;
    // The root's own position has no residual in the stream.
    p.residual[type == PredictorType::Neighbor ? gridIndex(3, 1) : gridIndex(0, 0)] = 0;
    for (unsigned q = 0; q < 4; ++q) {
        const ResidualOrder& order = residualOrder(q, type);
        r.getSignedRunPrechecked(p.quadrantWidth[q], order.count, [&](unsigned i, int32_t v) { p.residual[order.grid[i]] = v; });
    }
    return true;
}

} // namespace

template <TarnTextureFootprint FP>
size_t R8::encodeGrid(uint8_t* payload, uint8_t& meta, const Grid& grid, uint8_t extentX, uint8_t extentY, eTarnTextureFormatComponentType ct)
{
    using P = PredictorOf<FP>;
    P best(PredictorType::FirstSample, 0, grid, extentX, extentY);
    for (PredictorType t : {PredictorType::Neighbor, PredictorType::Gradient}) {
        P candidate(t, 0, grid, extentX, extentY);
        if (candidate.cost() < best.cost()) best = candidate;
    }
    if (best.type() == PredictorType::Constant) {
        meta = kMetaConstant;
        payload[0] = grid.cell[0].c[0];
        return 1;
    }
    constexpr unsigned budget = subblockBudget(FP);
    if (predictedStreamFits(kPredictedHeadBits, best.cost(), 8 * maxPredictedBytes(FP))) {
        std::memset(payload, 0, budget);
        BitWriter w(payload, 8 * budget);
        writePredictedStream(w, best);
        const unsigned length = (w.position() + 7) / 8;
        meta = static_cast<uint8_t>(((best.header & 7u) << 5) | (length - 1));
        return length;
    }
    if constexpr (FP == 0) {
        (void)ct;
        meta = kMetaRaw;
        storeRawGrid(payload, grid);
        return 32;
    } else {
        uint8_t fallback = 0;
        for (unsigned q = 0; q < 4; ++q) {
            DQuadValues values;
            for (unsigned j = 0; j < 8; ++j)
                values[j][0] = grid.at(kRegionOffset[q].x + kSampleOffsets[j].x, kRegionOffset[q].y + kSampleOffsets[j].y).c[0];
            const int columns = std::clamp(static_cast<int>(extentX) - kRegionOffset[q].x, 0, 4);
            const int rows = std::clamp(static_cast<int>(extentY) - kRegionOffset[q].y, 0, 2);
            if (compressDQuad<FP>(payload + q * dquadBytes(FP), values, ct, static_cast<uint8_t>(columns), static_cast<uint8_t>(rows)))
                fallback = static_cast<uint8_t>(fallback | (1u << q));
        }
        meta = static_cast<uint8_t>(kMetaLossy | fallback);
        return budget;
    }
}

template <TarnTextureFootprint FP>
bool R8::decodePredicted(Grid& grid, const uint8_t* payload, size_t bytes, uint8_t meta)
{
    // Fields past the footprint's bound, or past the stated length (which the stream must fill
    // exactly), make the stream malformed either way; never read beyond either.
    const size_t limit = std::min<size_t>(8 * subblockBudget(FP), 8 * bytes);
    BitReader r(payload, static_cast<uint32_t>(limit));
    PredictorOf<FP> p{typename PredictorOf<FP>::ResidualsUnset{}};
    if (!readPredictedStream(r, p, meta)) return false;
    if ((r.position() + 7) / 8 != bytes) return false;
    p.decompress(grid);
    return true;
}

template <TarnTextureFootprint FP>
void R8::decodeLossy(Grid& grid, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct)
{
    for (unsigned q = 0; q < 4; ++q) {
        DQuadValues values;
        const uint8_t* in = payload + q * dquadBytes(FP);
        if (meta & (1u << q)) decompressFallback<FP>(in, values, ct);
        else decompressDQuad<FP>(in, values, ct);
        for (unsigned j = 0; j < 8; ++j)
            grid.at(kRegionOffset[q].x + kSampleOffsets[j].x, kRegionOffset[q].y + kSampleOffsets[j].y).c[0] = static_cast<uint8_t>(values[j][0]);
    }
}

template <TarnTextureFootprint FP>
R8::DQuadLayout R8::dquadLayout(unsigned mode)
{
    const DQuadParams p = dquadParams(kDQuadFmt8Bit, mode);
    const unsigned e = getDquadExtraBitScale(kDQuadFmt8Bit, FP);
    const unsigned codeBits = p.deltaBits == 0 ? 0 : std::min(p.deltaBits + e, 8u);
    const uint64_t step = p.spanLimit >> codeBits;
    return {std::min(p.baseBits + e, 8u), codeBits, static_cast<uint32_t>(step == 0 ? 1 : step), (p.spanLimit >> (p.deltaBits + e)) > 16};
}

template <TarnTextureFootprint FP>
void R8::packDQuadForm(uint8_t* out, const DQuadForm& form)
{
    const DQuadLayout layout = dquadLayout<FP>(form.mode);
    BitWriter w(out, 8 * dquadBytes(FP));
    w.put(form.mode >= 3 ? form.mode - 2u : 0, 3);
    if (form.mode <= 2) w.put(form.mode == 0 ? (form.base == 0 ? 0 : 1) : form.mode + 1u, 2);
    if (form.mode >= 1) w.put(form.base >> (8 - layout.baseBits), layout.baseBits);
    if (layout.codeBits == 0) return;
    w.put(form.anchor, 3);
    const unsigned rest = 8 * dquadBytes(FP) - w.position();
    const unsigned group = rest / 7;
    w.skip(rest % 7);
    for (unsigned k = 0; k < 7; ++k) {
        w.put(form.code[k], layout.codeBits);
        w.skip(group - layout.codeBits);
    }
}

template <TarnTextureFootprint FP>
R8::DQuadForm R8::unpackDQuadForm(const uint8_t* in)
{
    DQuadForm form;
    BitReader r(in, 8 * dquadBytes(FP));
    const unsigned modeCode = r.get(3);
    if (modeCode != 0) {
        form.mode = static_cast<uint8_t>(modeCode + 2);
    } else {
        const unsigned extension = r.get(2);
        form.mode = static_cast<uint8_t>(extension == 0 || extension == 1 ? 0 : extension - 1);
        form.base = extension == 1 ? 255 : 0;
    }
    const DQuadLayout layout = dquadLayout<FP>(form.mode);
    if (form.mode >= 1) form.base = static_cast<uint8_t>(r.get(layout.baseBits) << (8 - layout.baseBits));
    if (layout.codeBits == 0) return form;
    form.anchor = static_cast<uint8_t>(r.get(3));
    const unsigned rest = 8 * dquadBytes(FP) - r.position();
    const unsigned group = rest / 7;
    r.skip(rest % 7);
    for (unsigned k = 0; k < 7; ++k) {
        form.code[k] = static_cast<uint8_t>(r.get(layout.codeBits));
        r.skip(group - layout.codeBits);
    }
    return form;
}

template <TarnTextureFootprint FP>
bool R8::compressDQuad(uint8_t* out, const DQuadValues& values, eTarnTextureFormatComponentType ct, uint8_t columns, uint8_t rows)
{
    std::memset(out, 0, dquadBytes(FP));
    const uint8_t present = dquadPresentMask(columns, rows);
    uint32_t t[8];
    for (unsigned j = 0; j < 8; ++j) t[j] = mapDQuadValue(values[j][0] & 0xFF, ct, 8);
    const DQuadExtremes ext = dquadExtremes(t, present);
    const unsigned mode = dquadChooseMode<R8>(kDQuadFmt8Bit, ext, ct, getDquadExtraBitScale(kDQuadFmt8Bit, FP), 8);
    const DQuadLayout layout = dquadLayout<FP>(mode);
    if (ct == kTarnComponentFloat || columns == 0 || rows == 0 || layout.forcesFallback) {
        BitWriter w(out, 8 * dquadBytes(FP));
        for (unsigned j = 0; j < 8; ++j) w.put((present & (1u << j)) ? t[j] >> 4 : 0, 4);
        return true;
    }
    DQuadForm form;
    form.mode = static_cast<uint8_t>(mode);
    form.base = static_cast<uint8_t>(ext.min & ~((1u << (8 - layout.baseBits)) - 1));
    form.anchor = ext.anchor;
    const DQuadChannelCode code{dquadParams(kDQuadFmt8Bit, mode).spanLimit, form.base, layout.step, layout.codeBits, layout.baseBits, 8};
    unsigned k = 0;
    for (unsigned j = 0; j < 8; ++j)
        if (j != ext.anchor) form.code[k++] = static_cast<uint8_t>(code.quantise(t[j], (present & (1u << j)) != 0, ct));
    packDQuadForm<FP>(out, form);
    return false;
}

template <TarnTextureFootprint FP>
void R8::decompressDQuad(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct)
{
    const DQuadForm form = unpackDQuadForm<FP>(in);
    const DQuadLayout layout = dquadLayout<FP>(form.mode);
    const DQuadChannelCode code{dquadParams(kDQuadFmt8Bit, form.mode).spanLimit, form.base, layout.step, layout.codeBits, layout.baseBits, 8};
    const bool isSigned = isSignedComponentType(ct);
    const int64_t zero = code.zeroCode();
    unsigned k = 0;
    for (unsigned j = 0; j < 8; ++j) {
        uint32_t v;
        bool signedZero;
        if (layout.codeBits == 0 || j == form.anchor) {
            v = code.anchorValue();
            signedZero = form.base == 128;
        } else {
            const uint32_t g = form.code[k++];
            v = code.slotValue(g);
            signedZero = static_cast<int64_t>(g) == zero;
        }
        values[j][0] = !isSigned ? v : signedZero ? 0 : v ^ 0x80;
    }
}

template <TarnTextureFootprint FP>
void R8::decompressFallback(const uint8_t* in, DQuadValues& values, eTarnTextureFormatComponentType ct)
{
    // Eight 4-bit fields from the start of the stream: its first 32 bits, one word.
    static_assert(dquadBytes(FP) >= 4, "the fallback form's fields fill the first four bytes of its DQuad");
    const uint32_t word = static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
                          static_cast<uint32_t>(in[3]) << 24;
    for (unsigned j = 0; j < 8; ++j) values[j][0] = dquadFallbackValue((word >> (4 * j)) & 0xF, 4, 8, ct);
}

#define TARN_R8_INSTANTIATE(FP)                                                                                                    \
    template size_t R8::encodeGrid<FP>(uint8_t*, uint8_t&, const Grid&, uint8_t, uint8_t, eTarnTextureFormatComponentType);        \
    template bool R8::decodePredicted<FP>(Grid&, const uint8_t*, size_t, uint8_t);
TARN_R8_INSTANTIATE(0)
TARN_R8_INSTANTIATE(1)
TARN_R8_INSTANTIATE(2)
TARN_R8_INSTANTIATE(3)
#undef TARN_R8_INSTANTIATE

#define TARN_R8_INSTANTIATE_LOSSY(FP)                                                                                               \
    template void R8::decodeLossy<FP>(Grid&, const uint8_t*, uint8_t, eTarnTextureFormatComponentType);                            \
    template bool R8::compressDQuad<FP>(uint8_t*, const DQuadValues&, eTarnTextureFormatComponentType, uint8_t, uint8_t);          \
    template void R8::decompressDQuad<FP>(const uint8_t*, DQuadValues&, eTarnTextureFormatComponentType);                          \
    template void R8::decompressFallback<FP>(const uint8_t*, DQuadValues&, eTarnTextureFormatComponentType);                       \
    template R8::DQuadLayout R8::dquadLayout<FP>(unsigned);                                                                        \
    template void R8::packDQuadForm<FP>(uint8_t*, const DQuadForm&);                                                               \
    template R8::DQuadForm R8::unpackDQuadForm<FP>(const uint8_t*);
TARN_R8_INSTANTIATE_LOSSY(1)
TARN_R8_INSTANTIATE_LOSSY(2)
TARN_R8_INSTANTIATE_LOSSY(3)
#undef TARN_R8_INSTANTIATE_LOSSY

} // namespace Tarn::BrennicCompressionGen2
