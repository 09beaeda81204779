// The one-channel 8-bit pixel format: its DQuad layout, and its coders and instances.
#include "compression/brennic_r8.h"

#include "compression/brennic_multichannel_impl.h"

#include <cstring>

namespace Tarn::BrennicCompressionGen2 {

using R8 = PixelFormatTraits<kPixelFormatR8>;

template <TarnTextureFootprint FP>
void R8::decodeLossy(Planes& planes, const uint8_t* payload, uint8_t meta, eTarnTextureFormatComponentType ct)
{
    for (unsigned q = 0; q < 4; ++q) {
        DQuadValues values;
        const uint8_t* in = payload + q * dquadBytes(FP);
        if (meta & (1u << q)) decompressFallback<FP>(in, values, ct);
        else decompressDQuad<FP>(in, values, ct);
        for (unsigned j = 0; j < 8; ++j) planes.v[0][8 * q + j] = values[j][0];
    }
}

namespace {

// The layout of a mode at a footprint: widths from the mode table, then the fields in stream order
// (mode code, the extension below mode 3, base, anchor) and the seven codes at the head of seven
// equal groups that end at the DQuad's end, the bits left over before the first group.
template <TarnTextureFootprint FP>
constexpr R8::DQuadLayout r8Layout(unsigned mode)
{
    const DQuadParams p = dquadParams(kDQuadFmt8Bit, mode);
    const unsigned e = getDquadExtraBitScale(kDQuadFmt8Bit, FP);
    const unsigned codeBits = p.deltaBits == 0 ? 0 : std::min(p.deltaBits + e, 8u);
    const uint64_t step = p.spanLimit >> codeBits;
    R8::DQuadLayout l{std::min(p.baseBits + e, 8u), codeBits, static_cast<uint32_t>(step == 0 ? 1 : step), (p.spanLimit >> (p.deltaBits + e)) > 16};
    const unsigned headBits = mode >= 3 ? 3 : 5;
    l.head = static_cast<uint8_t>(mode >= 3 ? mode - 2 : mode == 0 ? 0 : (mode + 1) << 3);
    l.basePos = static_cast<uint8_t>(headBits);
    const unsigned codesFrom = headBits + (mode >= 1 ? l.baseBits : 0) + 3;
    const unsigned rest = 8 * R8::dquadBytes(FP) - codesFrom;
    l.group = static_cast<uint8_t>(rest / 7);
    l.codeStart = static_cast<uint8_t>(codesFrom + rest % 7);
    return l;
}

template <TarnTextureFootprint FP>
struct R8Layouts {
    R8::DQuadLayout mode[10];
    constexpr R8Layouts() : mode()
    {
        for (unsigned m = 0; m < 10; ++m) mode[m] = r8Layout<FP>(m);
    }
    // Every coded mode's groups hold their codes.
    constexpr bool codesFit() const
    {
        for (const R8::DQuadLayout& l : mode)
            if (!l.forcesFallback && l.codeBits != 0 && l.group < l.codeBits) return false;
        return true;
    }
};
template <TarnTextureFootprint FP>
inline constexpr R8Layouts<FP> kR8Layouts{};
static_assert(kR8Layouts<1>.codesFit() && kR8Layouts<2>.codesFit() && kR8Layouts<3>.codesFit());

} // namespace

template <TarnTextureFootprint FP>
R8::DQuadLayout R8::dquadLayout(unsigned mode)
{
    return kR8Layouts<FP>.mode[mode];
}

template <TarnTextureFootprint FP>
R8::DQuadForm R8::unpackDQuadForm(const uint8_t* in)
{
    DQuadForm form;
    uint8_t padded[dquadBytes(FP) + 8] = {};
    std::memcpy(padded, in, dquadBytes(FP));
    PaddedBitReader r(padded, 8 * dquadBytes(FP));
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
    const uint8_t present = dquadPresentMask(columns, rows);
    // Only the signed types map their values.
    uint32_t t[8];
    if (isSignedComponentType(ct))
        for (unsigned j = 0; j < 8; ++j) t[j] = mapDQuadValue(values[j][0] & 0xFF, ct, 8);
    else
        for (unsigned j = 0; j < 8; ++j) t[j] = values[j][0] & 0xFF;
    const DQuadExtremes ext = present == 0xFF ? dquadExtremesOfFull16(t) : dquadExtremes(t, present);
    constexpr unsigned extraBits = getDquadExtraBitScale(kDQuadFmt8Bit, FP);
    const unsigned mode = dquadChooseMode<R8>(kDQuadFmt8Bit, ext, ct, extraBits, 8);
    const DQuadLayout& layout = kR8Layouts<FP>.mode[mode];
    if (ct == kTarnComponentFloat || columns == 0 || rows == 0 || layout.forcesFallback) {
        // Eight 4-bit fields, the top bits of each present value (0 for the absent ones), then zeros.
        uint32_t word = 0;
        for (unsigned j = 0; j < 8; ++j) word |= (t[j] >> 4) << (4 * j);
        if (present != 0xFF)
            for (unsigned j = 0; j < 8; ++j)
                if (!(present & (1u << j))) word &= ~(0xFu << (4 * j));
        storeStreamWord(out, word, dquadBytes(FP));
        return true;
    }
    // The fields ORed into one word in stream order: mode code and extension, base, anchor, and the
    // codes of the other slots, one a group.
    const uint32_t base = ext.min & ~((1u << (8 - layout.baseBits)) - 1);
    uint64_t word = layout.head | (mode == 0 ? (base != 0 ? 1u << 3 : 0u) : (base >> (8 - layout.baseBits)) << layout.basePos);
    if (layout.codeBits != 0) {
        word |= static_cast<uint64_t>(ext.anchor) << (layout.basePos + layout.baseBits);
        const DQuadChannelCode code{dquadParams(kDQuadFmt8Bit, mode).spanLimit, base, layout.step, layout.codeBits, layout.baseBits, 8};
        unsigned at = layout.codeStart;
        for (unsigned j = 0; j < 8; ++j) {
            if (j == ext.anchor) continue;
            word |= static_cast<uint64_t>(code.quantise(t[j], (present & (1u << j)) != 0, ct)) << at;
            at += layout.group;
        }
    }
    storeStreamWord(out, word, dquadBytes(FP));
    return false;
}

namespace {
// Every group leaves room for the pair multiplier of compressFullQuadrant (a 16-bit lane), and so
// two groups fit its 32-bit one.
template <TarnTextureFootprint FP>
constexpr bool groupsPairInLanes()
{
    for (const R8::DQuadLayout& l : kR8Layouts<FP>.mode)
        if (l.codeBits != 0 && l.group > 14) return false;
    return true;
}
static_assert(groupsPairInLanes<1>() && groupsPairInLanes<2>() && groupsPairInLanes<3>());

#if defined(__SSE2__) && defined(__x86_64__)
// What compressFullQuadrant reads of a mode, as its vectors and words take it: the largest code and
// the step less one in every 16-bit lane, the quotient's shift, the multipliers that put the codes a
// group apart (1 and 2^group in 16-bit lane pairs, then 2^(2 group)), and the base's mask and shifts.
struct alignas(16) QuadrantModeConstants {
    int16_t maxCode[8] = {};
    int16_t stepMask[8] = {};
    int64_t quotientShift[2] = {};
    int32_t pairs[4] = {};
    int64_t fours[2] = {};
    uint32_t baseMask = 0;
    uint8_t baseShift = 0;   // from the base to its field
    uint8_t anchorPos = 0;
    uint8_t foursShift = 0;  // four groups
    bool rounds = false;     // the step is at least 2
};
template <TarnTextureFootprint FP>
struct R8QuadrantConstants {
    QuadrantModeConstants mode[10];
    constexpr R8QuadrantConstants() : mode()
    {
        for (unsigned m = 0; m < 10; ++m) {
            const R8::DQuadLayout& l = kR8Layouts<FP>.mode[m];
            QuadrantModeConstants& c = mode[m];
            const unsigned g = l.codeBits != 0 ? l.group : 0;
            for (unsigned j = 0; j < 8; ++j) {
                c.maxCode[j] = static_cast<int16_t>((1u << l.codeBits) - 1);
                c.stepMask[j] = static_cast<int16_t>(l.step - 1);
            }
            c.quotientShift[0] = std::countr_zero(l.step);
            for (unsigned j = 0; j < 4; ++j) c.pairs[j] = static_cast<int32_t>(1u | (1u << g) << 16);
            c.fours[0] = c.fours[1] = static_cast<int64_t>(1ull << (2 * g));
            c.baseMask = ~((1u << (8 - l.baseBits)) - 1) & 0xFF;
            c.baseShift = static_cast<uint8_t>(8 - l.baseBits);
            c.anchorPos = static_cast<uint8_t>(l.basePos + l.baseBits);
            c.foursShift = static_cast<uint8_t>(4 * g);
            c.rounds = l.step >= 2;
        }
    }
};
template <TarnTextureFootprint FP>
inline constexpr R8QuadrantConstants<FP> kR8QuadrantConstants{};
#endif
} // namespace

template <TarnTextureFootprint FP>
bool R8::compressFullQuadrant(uint8_t* out, const uint32_t* values, eTarnTextureFormatComponentType ct)
{
#if defined(__SSE2__) && defined(__x86_64__)
    // The eight values as 16-bit lanes, mapped.
    const __m128i low = _mm_set1_epi32(0xFF);
    __m128i t = _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values)), low),
                                _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4)), low));
    const bool isSigned = isSignedComponentType(ct);
    if (isSigned) {
        const __m128i flipped = _mm_xor_si128(t, _mm_set1_epi16(0x80));
        t = ct == kTarnComponentSNorm ? _mm_andnot_si128(_mm_cmpeq_epi16(t, _mm_set1_epi16(0x81)), flipped) : flipped;
    }
    // Minimum and maximum spread to every lane, the anchor the first lane at the minimum.
    __m128i mn = _mm_min_epi16(t, _mm_shuffle_epi32(t, 0x4E)), mx = _mm_max_epi16(t, _mm_shuffle_epi32(t, 0x4E));
    mn = _mm_min_epi16(mn, _mm_shuffle_epi32(mn, 0xB1));
    mx = _mm_max_epi16(mx, _mm_shuffle_epi32(mx, 0xB1));
    mn = _mm_min_epi16(mn, _mm_shufflelo_epi16(mn, 0xB1));
    mx = _mm_max_epi16(mx, _mm_shufflelo_epi16(mx, 0xB1));
    const unsigned at = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(t, _mm_shuffle_epi32(mn, 0))));
    const DQuadExtremes ext{static_cast<uint32_t>(_mm_cvtsi128_si32(mn)) & 0xFFFF, static_cast<uint32_t>(_mm_cvtsi128_si32(mx)) & 0xFFFF,
                            static_cast<uint8_t>(std::countr_zero(at) / 2)};
    constexpr unsigned extraBits = getDquadExtraBitScale(kDQuadFmt8Bit, FP);
    const unsigned mode = dquadChooseMode<R8>(kDQuadFmt8Bit, ext, ct, extraBits, 8);
    const DQuadLayout& layout = kR8Layouts<FP>.mode[mode];
    if (layout.forcesFallback) {
        // The top nibbles, pairs of lanes into bytes.
        const __m128i pairs = _mm_madd_epi16(_mm_srli_epi16(t, 4), _mm_set1_epi32(0x00100001));
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(pairs, pairs), pairs);
        storeStreamWord(out, static_cast<uint32_t>(_mm_cvtsi128_si32(bytes)), dquadBytes(FP));
        return true;
    }
    const QuadrantModeConstants& k = kR8QuadrantConstants<FP>.mode[mode];
    auto vec = [](const void* at) { return _mm_load_si128(static_cast<const __m128i*>(at)); };
    const uint32_t base = ext.min & k.baseMask;
    uint64_t word = layout.head | (mode == 0 ? (base != 0 ? 1u << 3 : 0u) : (base >> k.baseShift) << layout.basePos);
    if (layout.codeBits != 0) {
        word |= static_cast<uint64_t>(ext.anchor) << k.anchorPos;
        // DQuadChannelCode::quantise on the eight lanes: the quotient by the step (a power of two),
        // one less where an odd quotient falls on a step's start (but for a kept one), capped.
        const __m128i one = _mm_set1_epi16(1), zero = _mm_setzero_si128();
        const __m128i d = _mm_sub_epi16(t, _mm_set1_epi16(static_cast<short>(base)));
        const __m128i quotient = _mm_srl_epi16(d, vec(k.quotientShift));
        __m128i code = quotient;
        if (k.rounds) {
            const __m128i onStep = _mm_andnot_si128(_mm_cmpeq_epi16(d, zero), _mm_cmpeq_epi16(_mm_and_si128(d, vec(k.stepMask)), zero));
            __m128i keep = base == 0 ? _mm_cmpeq_epi16(quotient, one) : zero;
            if (isSigned)
                keep = _mm_or_si128(keep, _mm_or_si128(_mm_cmpeq_epi16(t, _mm_set1_epi16(0x80)),
                                                       _mm_cmpeq_epi16(t, _mm_set1_epi16(static_cast<short>(0x80 + layout.step)))));
            code = _mm_sub_epi16(code, _mm_andnot_si128(keep, _mm_and_si128(onStep, _mm_and_si128(quotient, one))));
        }
        const __m128i maxCode = vec(k.maxCode);
        code = _mm_or_si128(_mm_min_epi16(code, maxCode), _mm_and_si128(_mm_cmpeq_epi16(t, _mm_set1_epi16(0xFF)), maxCode));
        // The anchor's lane taken out (the lanes above it one down), then the codes a group apart:
        // pairs, then fours, then the two fours.
        const __m128i below = _mm_cmpgt_epi16(_mm_set1_epi16(static_cast<short>(ext.anchor)), _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
        const __m128i others = _mm_or_si128(_mm_and_si128(below, code), _mm_andnot_si128(below, _mm_srli_si128(code, 2)));
        const __m128i pairs = _mm_madd_epi16(others, vec(k.pairs));
        const __m128i fours = _mm_add_epi64(_mm_and_si128(pairs, _mm_set1_epi64x(0xFFFFFFFF)), _mm_mul_epu32(_mm_srli_epi64(pairs, 32), vec(k.fours)));
        const uint64_t codes = static_cast<uint64_t>(_mm_cvtsi128_si64(fours)) |
                               static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(fours, fours))) << k.foursShift;
        word |= codes << layout.codeStart;
    }
    storeStreamWord(out, word, dquadBytes(FP));
    return false;
#else
    DQuadValues v;
    for (unsigned j = 0; j < 8; ++j) v[j][0] = values[j];
    return compressDQuad<FP>(out, v, ct, 4, 2);
#endif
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

template struct MultiChannelCodec<R8, 1>::SubblockCoder<0>;
template struct MultiChannelCodec<R8, 1>::SubblockCoder<1>;
template struct MultiChannelCodec<R8, 1>::SubblockCoder<2>;
template struct MultiChannelCodec<R8, 1>::SubblockCoder<3>;

#define TARN_R8_INSTANTIATE_LOSSY(FP)                                                                                               \
    template void R8::decodeLossy<FP>(Planes&, const uint8_t*, uint8_t, eTarnTextureFormatComponentType);                            \
    template bool R8::compressDQuad<FP>(uint8_t*, const DQuadValues&, eTarnTextureFormatComponentType, uint8_t, uint8_t);          \
    template bool R8::compressFullQuadrant<FP>(uint8_t*, const uint32_t*, eTarnTextureFormatComponentType);                        \
    template void R8::decompressDQuad<FP>(const uint8_t*, DQuadValues&, eTarnTextureFormatComponentType);                          \
    template void R8::decompressFallback<FP>(const uint8_t*, DQuadValues&, eTarnTextureFormatComponentType);                       \
    template R8::DQuadLayout R8::dquadLayout<FP>(unsigned);                                                                        \
    template R8::DQuadForm R8::unpackDQuadForm<FP>(const uint8_t*);
TARN_R8_INSTANTIATE_LOSSY(1)
TARN_R8_INSTANTIATE_LOSSY(2)
TARN_R8_INSTANTIATE_LOSSY(3)
#undef TARN_R8_INSTANTIATE_LOSSY

} // namespace Tarn::BrennicCompressionGen2

TARN_BRENNIC_R8_INSTANCES(TARN_BRENNIC_INSTANTIATE)
