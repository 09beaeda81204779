// The DQuad form of the one-channel formats of 8- to 16-bit channels, decoded from a table of its
// head: the DQuad (at most 16 bytes) read as one 128-bit word, and what its mode code and
// extension name (where the base, the anchor and the codes lie, the base of a mode that stores
// none, the step as a shift, the bounds of the rebuild) looked up once; the eight values then
// rebuilt side by side, lane selects in place of the branches on each slot's code and on the base,
// which noise makes coin tosses. The table holds only layouts whose fields fill the DQuad exactly
// (every field within it) and that no rule refuses; the others take decompressDQuad, whose values
// these are, slot for slot.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compression/brennic_dquad.h"
#include "compression/brennic_pixel_format_info.h"
#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2::detail {

// Whether F's DQuads at FP decode from the head table: one channel of 8, 10, 12 or 16 bits, DQuads
// of at most 16 bytes, no refusal hook, a compiler with 128-bit integers on a little-endian machine.
template <class F, unsigned C, unsigned kBytes>
inline constexpr bool kOneDQuadRead = [] {
#if defined(__SIZEOF_INT128__)
    if constexpr (C != 1 || requires { F::dquadRefused(0u, 0u, 0, 0); }) return false;
    else {
        const unsigned bits = F::compBits[0];
        return (bits == 8 || bits == 10 || bits == 12 || bits == 16) && kBytes <= 16 && std::endian::native == std::endian::little;
    }
#else
    return false;
#endif
}();

// What the decode of one head (mode code and extension) reads and rebuilds.
struct OneDQuadRead {
    bool direct;            // the layout fills the DQuad and is not refused: decoded here
    uint8_t baseAt;         // the base field's first bit, its width and how far it moves up
    uint8_t baseBits;
    uint8_t baseShift;
    uint8_t anchorAt;       // the anchor's first bit (a mode with codes)
    uint8_t codesAt;        // the first code's first bit, the group width, the code width
    uint8_t group;
    uint8_t codeBits;
    uint8_t stepShift;      // the step as a shift
    uint32_t baseMask;      // the base field's bits (none for a mode that stores no base)
    uint32_t constant;      // the base of a mode that stores none (0 for the others)
    uint32_t step;
    uint32_t halfStep;
    uint32_t maxCode;
    uint32_t rounding;      // the anchor's rounding above a base other than 0: half a step, at most half the dropped range
    uint32_t topFrom;       // bases from here on take all ones at the largest code
};

#if defined(__SIZEOF_INT128__)
template <class Coder, class F, TarnTextureFootprint FP, unsigned kBytes>
struct OneDQuadReads {
    static constexpr unsigned kBits = F::compBits[0];
    static constexpr unsigned kModeBits = dquadModeCodeBits(kBits);
    static constexpr unsigned kHeadBits = kModeBits + (dquadModeHasExtension(kBits) ? 2 : 0);
    OneDQuadRead at[1u << kHeadBits];

    OneDQuadReads() : at()
    {
        using Info = PixelFormatInfo<F::kPixelFormat, FP>;
        for (unsigned head = 0; head < (1u << kHeadBits); ++head) {
            OneDQuadRead& r = at[head];
            const uint8_t code = static_cast<uint8_t>(head & lowMask(kModeBits));
            const bool extended = code == 0 && dquadModeHasExtension(kBits);
            const uint8_t extension = extended ? static_cast<uint8_t>(head >> kModeBits & 3) : 0;
            uint32_t constant = 0;
            const uint8_t modes[1] = {Info::getDquadModeData(0, code, extension, constant)};
            const auto layout = Coder::dquadLayout(modes);
            const DQuadAllocation& a = layout.channel[0];
            r.direct = layout.fits && layout.refused < 0 && std::has_single_bit(a.step) && a.codeBits <= 16 && layout.groupBits <= 16 && a.baseBits <= kBits;
            if (!r.direct) continue;
            const bool storesBase = dquadModeStoresBase(kBits, modes[0]);
            r.baseAt = static_cast<uint8_t>(kModeBits + (extended ? 2 : 0));
            r.baseBits = static_cast<uint8_t>(storesBase ? a.baseBits : 0);
            r.baseMask = lowMask(r.baseBits);
            r.baseShift = static_cast<uint8_t>(kBits - a.baseBits);
            r.anchorAt = static_cast<uint8_t>(r.baseAt + r.baseBits);
            r.codeBits = static_cast<uint8_t>(a.codeBits);
            r.codesAt = static_cast<uint8_t>(r.anchorAt + (a.codeBits != 0 ? 3 : 0) + layout.padding);
            r.group = static_cast<uint8_t>(layout.groupBits);
            r.stepShift = static_cast<uint8_t>(std::countr_zero(a.step));
            r.step = a.step;
            r.halfStep = a.step >> 1;
            r.maxCode = lowMask(a.codeBits);
            r.constant = storesBase ? 0 : constant;
            const unsigned dropped = kBits - a.baseBits;
            r.rounding = std::min((1u << dropped) >> 1, r.halfStep);
            const uint64_t pastTop = static_cast<uint64_t>(lowMask(kBits)) + 1;
            r.topFrom = a.spanLimit >= pastTop ? 0 : static_cast<uint32_t>(pastTop - a.spanLimit);
        }
    }
};

template <class Coder, class F, TarnTextureFootprint FP, unsigned kBytes>
const OneDQuadReads<Coder, F, FP, kBytes>& oneDQuadReads()
{
    static const OneDQuadReads<Coder, F, FP, kBytes> reads;
    return reads;
}

using OneLanes = uint32_t __attribute__((vector_size(32)));

// Lane by lane a where mask is set, else b, into out (vectors by reference, so that none passes in
// a register between functions compiled for different instruction sets).
[[gnu::always_inline]] inline void selectLanes(const OneLanes& mask, const OneLanes& a, const OneLanes& b, OneLanes& out) { out = (mask & a) | (~mask & b); }

// The DQuad of kBytes at `in` into out[0..7] (component type ct) where its head is in the table;
// false, with nothing written, where it is not.
template <class Coder, class F, TarnTextureFootprint FP, unsigned kBytes>
[[gnu::always_inline]] inline bool decodeOneDQuad(const uint8_t* in, uint32_t* out, eTarnTextureFormatComponentType ct)
{
    using Reads = OneDQuadReads<Coder, F, FP, kBytes>;
    constexpr unsigned kBits = Reads::kBits;
    constexpr uint32_t kAllOnes = lowMask(kBits), kTop = 1u << (kBits - 1);
    // The DQuad's bytes as one number, its two halves loaded into registers (a copy of 10 or 12
    // bytes into the number's memory and a load of all of it waits for the copy's stores).
    uint64_t low = 0, high = 0;
    std::memcpy(&low, in, kBytes < 8 ? kBytes : 8);
    if constexpr (kBytes > 8) std::memcpy(&high, in + 8, kBytes - 8);
    const unsigned __int128 word = static_cast<unsigned __int128>(high) << 64 | low;
    const OneDQuadRead& r = oneDQuadReads<Coder, F, FP, kBytes>().at[static_cast<unsigned>(word) & lowMask(Reads::kHeadBits)];
    if (!r.direct) return false;
    const uint32_t base = ((static_cast<uint32_t>(word >> r.baseAt) & r.baseMask) << r.baseShift) | r.constant;
    const bool isSigned = isSignedComponentType(ct);
    OneLanes v, signedZero{};
    if (r.codeBits == 0) {
        // Every slot holds the base; signed zero where the step from the base up holds it.
        v = OneLanes{} + base;
        if (isSigned) signedZero = OneLanes{} + (base <= kTop && kTop - base < r.step ? ~0u : 0u);
    } else {
        const unsigned anchor = static_cast<unsigned>(word >> r.anchorAt) & 7;
        const uint32_t maxCode = r.maxCode;
        // The seven codes: 0-3 from one word, 4-6 from the next (a group is at most 16 bits);
        // slot j takes code j below the anchor and code j - 1 above it.
        const unsigned __int128 rest = word >> r.codesAt;
        const uint64_t first = static_cast<uint64_t>(rest), second = static_cast<uint64_t>(rest >> (4 * r.group));
        const unsigned group = r.group;
        const OneLanes below = {static_cast<uint32_t>(first),
                                static_cast<uint32_t>(first >> group),
                                static_cast<uint32_t>(first >> (2 * group)),
                                static_cast<uint32_t>(first >> (3 * group)),
                                static_cast<uint32_t>(second),
                                static_cast<uint32_t>(second >> group),
                                static_cast<uint32_t>(second >> (2 * group)),
                                0};
        const OneLanes above = __builtin_shufflevector(below, below, 7, 0, 1, 2, 3, 4, 5, 6);
        const OneLanes slots = {0, 1, 2, 3, 4, 5, 6, 7};
        const OneLanes atAnchor = reinterpret_cast<OneLanes>(slots == anchor);
        OneLanes g;
        selectLanes(reinterpret_cast<OneLanes>(slots < anchor), below, above, g);
        g &= maxCode;
        // A slot's value: base + g steps + half a step, capped; 0 for code 0 of base 0; all ones
        // for the largest code where the span from the base reaches past the top.
        OneLanes slot = (g << r.stepShift) + (base + r.halfStep);
        selectLanes(reinterpret_cast<OneLanes>(slot > kAllOnes), OneLanes{} + kAllOnes, slot, slot);
        if (base == 0) slot &= ~reinterpret_cast<OneLanes>(g == 0u);
        slot |= reinterpret_cast<OneLanes>(g == maxCode) & (base >= r.topFrom ? kAllOnes : 0u);
        // The anchor: the base and its rounding (half a step, at most half the dropped range).
        const uint32_t rounding = base == 0 ? 0 : r.rounding;
        const uint32_t anchorValue = std::min(base + rounding, kAllOnes);
        selectLanes(atAnchor, OneLanes{} + anchorValue, slot, v);
        // Signed zero: the code that lands on it exactly, and the anchor of a base at it.
        if (isSigned) {
            const uint32_t zero = base > kTop ? ~0u : (kTop - base) >> r.stepShift;
            selectLanes(atAnchor, OneLanes{} + (base == kTop ? ~0u : 0u), reinterpret_cast<OneLanes>(g == zero), signedZero);
        }
    }
    if constexpr (kBits == 16) {
        if (ct == kTarnComponentFloat) {
            // dquadFloatReconstruction: the rebuilt infinity and NaN patterns moved off them.
            const OneLanes high = v & ~0x1FFu;
            selectLanes(reinterpret_cast<OneLanes>(high == 0x7C00u), OneLanes{} + 0x7BFFu, v, v);
            selectLanes(reinterpret_cast<OneLanes>(high == 0x7E00u), OneLanes{} + 0x8000u, v, v);
            selectLanes(reinterpret_cast<OneLanes>(high == 0xFC00u), OneLanes{} + 0xFBFFu, v, v);
        }
    }
    if (isSigned) v = ~signedZero & (v ^ kTop);
    std::memcpy(out, &v, sizeof v);
    return true;
}
#endif

} // namespace Tarn::BrennicCompressionGen2::detail
