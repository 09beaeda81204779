// The lossy DQuads of the one-channel 8-bit format decoded from one word: a DQuad's at most 48 bits
// read as one 64-bit word, its fields taken by shifts and masks where its mode's layout puts them,
// and the eight values rebuilt side by side in 16-bit lanes (on the wide compilation the seven
// codes gathered by bit extraction and deposit). The values are DQuadChannelCode's and
// dquadFallbackValue's, slot for slot (every mode's codes lie each in its group, so that no field is
// cut off at the DQuad's end); the single-DQuad entries R8::decompressDQuad and
// R8::decompressFallback read through the same decoders.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "compression/brennic_bit_stream.h"
#include "compression/brennic_decode_wide.h"
#include "compression/brennic_fallback_fill.h"
#include "compression/brennic_r8.h"

#if TARN_CODEC_WIDE
#include <immintrin.h>
#endif

namespace Tarn::BrennicCompressionGen2::detail {

// What the one-word decode reads of a mode at footprint FP, beside its layout: the step as a shift,
// the anchor's rounding without the base's part, whether the top code saturates for a base at or
// above a bound.
struct R8ReadMode {
    uint8_t stepShift;
    uint8_t halfStep;
    uint8_t droppedHalf;   // half the range the base drops
    uint16_t topFrom;      // bases from here on take 255 at the largest code
    uint64_t codeFields;   // the bits of the seven codes in the DQuad
    uint64_t codeBytes;    // the code width's low bits of bytes 0-6
};
template <TarnTextureFootprint FP>
struct R8ReadModes {
    R8ReadMode mode[10];
    constexpr R8ReadModes() : mode()
    {
        for (unsigned m = 0; m < 10; ++m) {
            const R8Traits::DQuadLayout& l = kR8Layouts<FP>.mode[m];
            const uint64_t span = dquadParams(kDQuadFmt8Bit, m).spanLimit;
            R8ReadMode& r = mode[m];
            r.stepShift = static_cast<uint8_t>(std::countr_zero(l.step));
            r.halfStep = static_cast<uint8_t>(l.step >> 1);
            r.droppedHalf = static_cast<uint8_t>((1u << (8 - l.baseBits)) >> 1);
            r.topFrom = static_cast<uint16_t>(span >= 256 ? 0 : 256 - span);
            r.codeFields = r.codeBytes = 0;
            if (l.codeBits != 0)
                for (unsigned k = 0; k < 7; ++k) {
                    r.codeFields |= static_cast<uint64_t>(lowMask(l.codeBits)) << (l.codeStart + k * l.group);
                    r.codeBytes |= static_cast<uint64_t>(lowMask(l.codeBits)) << (8 * k);
                }
        }
    }
    // Steps are powers of two, and the codes of every mode (those no coder writes in the DQuad
    // form too) lie each in its group and fit a byte: the one-word decode reads what the bit
    // reader reads.
    static constexpr bool everyModeReadsAsWord()
    {
        for (unsigned m = 0; m < 10; ++m) {
            const R8Traits::DQuadLayout& l = kR8Layouts<FP>.mode[m];
            if (!std::has_single_bit(l.step) || l.codeBits > 8 || (l.codeBits != 0 && l.group < l.codeBits)) return false;
        }
        return true;
    }
};
template <TarnTextureFootprint FP>
inline constexpr R8ReadModes<FP> kR8ReadModes{};
static_assert(R8ReadModes<1>::everyModeReadsAsWord() && R8ReadModes<2>::everyModeReadsAsWord() && R8ReadModes<3>::everyModeReadsAsWord());

using R8Lanes16 = uint16_t __attribute__((vector_size(16)));
using R8Lanes32 = uint32_t __attribute__((vector_size(32)));

// Eight 16-bit lanes as the plane's eight 32-bit values.
[[gnu::always_inline]] inline void storeR8Lanes(uint32_t* out, R8Lanes16 v)
{
    const R8Lanes32 wide = __builtin_convertvector(v, R8Lanes32);
    std::memcpy(out, &wide, sizeof wide);
}

// The fields before the codes of FP's DQuad at `in`: the DQuad as one word, its mode, base and
// anchor (0 for a mode without codes).
struct R8DQuadHead {
    uint64_t word;
    unsigned mode;
    uint32_t base;
    unsigned anchor;
};
template <TarnTextureFootprint FP>
[[gnu::always_inline]] inline R8DQuadHead readR8DQuadHead(const uint8_t* in)
{
    constexpr unsigned kBytes = R8Traits::dquadBytes(FP);
    static_assert(kBytes <= 8, "a DQuad is one word");
    uint8_t bytes[8] = {};
    std::memcpy(bytes, in, kBytes);
    R8DQuadHead h{PaddedBitReader::loadWord(bytes), 0, 0, 0};
    const unsigned modeCode = static_cast<unsigned>(h.word & 7);
    if (modeCode != 0) {
        h.mode = modeCode + 2;
    } else {
        const unsigned extension = static_cast<unsigned>(h.word >> 3) & 3;
        h.mode = extension <= 1 ? 0 : extension - 1;
        h.base = extension == 1 ? 255 : 0;
    }
    const R8Traits::DQuadLayout& l = kR8Layouts<FP>.mode[h.mode];
    if (h.mode >= 1) h.base = static_cast<uint32_t>((h.word >> l.basePos) & lowMask(l.baseBits)) << (8 - l.baseBits);
    if (l.codeBits != 0) h.anchor = static_cast<unsigned>(h.word >> (l.basePos + l.baseBits)) & 7;
    return h;
}

// The eight values of a DQuad from its head and the code of each slot (any value at the anchor),
// to out[0..7].
template <TarnTextureFootprint FP>
[[gnu::always_inline]] inline void rebuildR8DQuad(const R8DQuadHead& h, R8Lanes16 g, bool isSigned, uint32_t* out)
{
    const R8Traits::DQuadLayout& l = kR8Layouts<FP>.mode[h.mode];
    const R8ReadMode& r = kR8ReadModes<FP>.mode[h.mode];
    const uint32_t base = h.base;
    R8Lanes16 v;
    if (l.codeBits == 0) {
        // Every slot holds the base.
        v = R8Lanes16{} + static_cast<uint16_t>(base);
        if (isSigned) v = base == 128 ? R8Lanes16{} : v ^ 0x80;
        storeR8Lanes(out, v);
        return;
    }
    const uint16_t maxCode = static_cast<uint16_t>(lowMask(l.codeBits));
    v = (g << r.stepShift) + static_cast<uint16_t>(base + r.halfStep);
    v = v > 255 ? R8Lanes16{} + 255 : v;
    // Code 0 of base 0 is 0, and the largest code of a base whose span reaches 255 is 255: lane
    // masks, since noise makes either condition a coin toss.
    const uint16_t baseZero = base == 0 ? 0xFFFF : 0, spanReachesTop = base >= r.topFrom ? 0xFFFF : 0;
    v &= ~(reinterpret_cast<R8Lanes16>(g == 0) & baseZero);
    v |= reinterpret_cast<R8Lanes16>(g == maxCode) & spanReachesTop & 255;
    const R8Lanes16 slots = {0, 1, 2, 3, 4, 5, 6, 7};
    const auto atAnchor = slots == static_cast<uint16_t>(h.anchor);
    const uint32_t rounding = base == 0 ? 0 : (r.droppedHalf < r.halfStep ? r.droppedHalf : r.halfStep);
    const uint32_t anchorValue = base + rounding > 255 ? 255 : base + rounding;
    v = atAnchor ? R8Lanes16{} + static_cast<uint16_t>(anchorValue) : v;
    if (isSigned) {
        // Signed zero where the code is the one of 128 exactly (none for a base above it), and at
        // the anchor for base 128.
        const uint16_t zero = base > 128 ? 0xFFFF : static_cast<uint16_t>((128 - base) >> r.stepShift);
        auto signedZero = g == zero;
        signedZero = base == 128 ? signedZero | atAnchor : signedZero & ~atAnchor;
        v = signedZero ? R8Lanes16{} : v ^ 0x80;
    }
    storeR8Lanes(out, v);
}

// The DQuad form of FP's DQuad at `in` into out[0..7]: slot j holds code j below the anchor and
// code j - 1 above it, each taken by a shift.
template <TarnTextureFootprint FP>
[[gnu::always_inline]] inline void decodeR8DQuadWord(const uint8_t* in, uint32_t* out, bool isSigned)
{
    const R8DQuadHead h = readR8DQuadHead<FP>(in);
    const R8Traits::DQuadLayout& l = kR8Layouts<FP>.mode[h.mode];
    alignas(16) uint16_t codes[8] = {};
    if (l.codeBits != 0) {
        const uint64_t codeMask = lowMask(l.codeBits);
        for (unsigned j = 0; j < 8; ++j) {
            const unsigned k = j - (j > h.anchor ? 1u : 0u);
            codes[j] = static_cast<uint16_t>((h.word >> (l.codeStart + k * l.group)) & codeMask);
        }
    }
    R8Lanes16 g;
    std::memcpy(&g, codes, sizeof g);
    rebuildR8DQuad<FP>(h, g, isSigned, out);
}

#if TARN_CODEC_WIDE
// The same on the wide compilation: the seven codes gathered by one bit extraction and spread one
// to a byte by one bit deposit, the bytes from the anchor on moved up a byte.
template <TarnTextureFootprint FP>
TARN_CODEC_WIDE_TARGET inline void decodeR8DQuadWordWide(const uint8_t* in, uint32_t* out, bool isSigned)
{
    using Bytes8 = uint8_t __attribute__((vector_size(8)));
    const R8DQuadHead h = readR8DQuadHead<FP>(in);
    const R8ReadMode& r = kR8ReadModes<FP>.mode[h.mode];
    const uint64_t packed = _pdep_u64(_pext_u64(h.word, r.codeFields), r.codeBytes);
    const uint64_t below = (1ull << (8 * h.anchor)) - 1;
    const uint64_t lanes = (packed & below) | ((packed & ~below) << 8);
    Bytes8 bytes;
    std::memcpy(&bytes, &lanes, sizeof bytes);
    rebuildR8DQuad<FP>(h, __builtin_convertvector(bytes, R8Lanes16), isSigned, out);
}
#endif

// The fallback form: eight 4-bit fields from the DQuad's first 32 bits, their dropped bits filled
// as dquadFallbackValue fills them.
[[gnu::always_inline]] inline void decodeR8FallbackWord(const uint8_t* in, uint32_t* out, eTarnTextureFormatComponentType ct)
{
    const uint32_t word = static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
                          static_cast<uint32_t>(in[3]) << 24;
    alignas(16) uint16_t fields[8];
    for (unsigned j = 0; j < 8; ++j) fields[j] = static_cast<uint16_t>((word >> (4 * j)) & 0xF);
    R8Lanes16 f;
    std::memcpy(&f, fields, sizeof f);
    R8Lanes16 value;
    fillFallbackLanes<4, 8>(f, value, ct == kTarnComponentFloat, isSignedComponentType(ct));
    storeR8Lanes(out, value);
}

} // namespace Tarn::BrennicCompressionGen2::detail
