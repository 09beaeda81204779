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

template <TarnTextureFootprint FP>
R8::DQuadLayout R8::dquadLayout(unsigned mode)
{
    return detail::kR8Layouts<FP>.mode[mode];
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
    const DQuadLayout& layout = detail::kR8Layouts<FP>.mode[mode];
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
