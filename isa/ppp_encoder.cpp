/*
 * Encodes viewports and scissors into the words the hardware stream carries, by two routes.
 * RasterToken keeps a fixed-size record that setViewports and setScissor fill, and its emit packs
 * the used slots together. FlexiblePSOUpdateToken instead reads a variable-length storage area
 * whose head holds the counts and update flags, and emits just the groups those flags select. Both
 * share writeTransform for the viewport transform and the same overlap test; scissorWords converts
 * pixel rectangles to tile ranges.
 */
#include "isa/ppp_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace Tarn {
namespace {

using P = PPPEncoderGen7;
constexpr double kFloatMax = 3.4028234663852886e38;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float fromBits(uint32_t b) { return std::bit_cast<float>(b); }

// Half of a size, kept finite: sizes beyond the float range give half the largest float.
float half(double size)
{
    // The range is checked before the cast because converting a double outside the float range is
    // undefined in C++. The constants are the largest float, halved, with either sign. A NaN fails
    // both tests and passes through.
    if (size < -kFloatMax) return fromBits(0xFEFFFFFFu);
    if (size > kFloatMax) return fromBits(0x7EFFFFFFu);
    return static_cast<float>(size) * 0.5f;
}

float origin(double v)
{
    if (v < -kFloatMax) return fromBits(0xFF7FFFFFu);
    if (v > kFloatMax) return fromBits(0x7F7FFFFFu);
    return static_cast<float>(v);
}

// Stores each axis as a centre and a half size, with the half height negated so that y is flipped.
// A 640 by 480 viewport at the origin gives offsets 320 and 240, half width 320 and negHalfHeight
// -240. The target must hold a whole ViewportTransformLayout.
void writeTransform(std::span<uint8_t> at, float x, float halfWidth, float y, float halfHeight, float zNear, float range)
{
    using T = P::ViewportTransformLayout;
    sysRecordSet(at, T::xOffset, bits(x + halfWidth));
    sysRecordSet(at, T::halfWidth, bits(halfWidth));
    sysRecordSet(at, T::yOffset, bits(y + halfHeight));
    sysRecordSet(at, T::negHalfHeight, bits(-halfHeight));
    sysRecordSet(at, T::zNear, bits(zNear));
    sysRecordSet(at, T::depthRange, bits(range));
}

template <class T>
bool overlap(const ViewportImpl<T>* v, unsigned count)
{
    auto spanOf = [](T originValue, T size, T& start, T& end) {
        // Puts start at the lower edge even for a negative size: origin 20 with width -10 spans 10
        // to 20.
        start = originValue + std::min(size, T(0));
        end = start + std::abs(size);
    };
    for (unsigned i = 1; i < count; ++i) {
        T ix0, ix1, iy0, iy1;
        spanOf(v[i].originX, v[i].width, ix0, ix1);
        spanOf(v[i].originY, v[i].height, iy0, iy1);
        for (unsigned j = 0; j < i; ++j) {
            T jx0, jx1, jy0, jy1;
            spanOf(v[j].originX, v[j].width, jx0, jx1);
            spanOf(v[j].originY, v[j].height, jy0, jy1);
            // Strict comparisons let neighbours share an edge: 0 to 100 and 100 to 200 do not
            // overlap. A zero-size viewport strictly inside another still counts as overlapping.
            if (jx0 < ix1 && ix0 < jx1 && jy0 < iy1 && iy0 < jy1) return true;
        }
    }
    return false;
}

void putWord(unsigned char*& out, uint32_t w)
{
    std::memcpy(out, &w, sizeof w);
    out += sizeof w;
}

}  // namespace

// Takes a half-open pixel rectangle and stores the first and last 32-pixel tiles it touches, both
// inclusive. From x0 = 33 to x1 = 65 the tiles are 1 and 2; with x1 = 64 the last tile is 1, which
// is why 1 is subtracted before the shift.
P::ScissorWords P::scissorWords(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1)
{
    SysRecord<ScissorWordsLayout> r;
    r.set(ScissorWordsLayout::enable, 1);
    // For an empty rectangle the tile fields are skipped, since x1 - 1 would name a tile outside
    // it; enable is set either way.
    if (x0 != x1 && y0 != y1) {
        using S = ScissorWordsLayout;
        r.set(S::x0Tile, (x0 >> 5) & 0x3FF);
        r.set(S::x1Tile, ((x1 - 1) >> 5) & 0x3FF);
        r.set(S::y0Tile, (y0 >> 5) & 0x3FF);
        r.set(S::y1Tile, ((y1 - 1) >> 5) & 0x3FF);
    }
    ScissorWords w;
    std::memcpy(&w.first, r.bytes, 4);
    std::memcpy(&w.second, r.bytes + 4, 4);
    return w;
}

bool P::viewportsOverlap(const ViewportImpl<double>* viewports, unsigned count) { return overlap(viewports, count); }
bool P::viewportsOverlap(const ViewportImpl<float>* viewports, unsigned count) { return overlap(viewports, count); }

// ---- RasterToken -----------------------------------------------------------------------------------

uint32_t P::RasterToken::word(size_t offset) const
{
    // Offsets here and in setWord are in bytes and are not range-checked, so callers must keep
    // them inside the record.
    uint32_t w;
    std::memcpy(&w, _record.bytes + offset, sizeof w);
    return w;
}

void P::RasterToken::setWord(size_t offset, uint32_t w) { std::memcpy(_record.bytes + offset, &w, sizeof w); }

bool P::RasterToken::setScissor(unsigned i, ScissorWords w)
{
    if (i >= kMaxViewports) return false;
    setWord(kScissorOffset + 8 * i, w.first);
    setWord(kScissorOffset + 8 * i + 4, w.second);
    return true;
}

bool P::RasterToken::setViewports(const ViewportImpl<double>* viewports, unsigned count)
{
    // Rejecting a zero count first keeps count - 1 from wrapping, and a refused call leaves the
    // record as it was.
    if (!viewports || count == 0 || count > kMaxViewports) return false;
    _record.set(Layout::viewportCountMinus1, count - 1);
    for (unsigned i = 0; i < count; ++i) {
        const ViewportImpl<double>& v = viewports[i];
        // Slots beyond count keep whatever an earlier call wrote; emit leaves them out by copying
        // only viewportCount() entries.
        writeTransform(_record.span().subspan(kTransformOffset + ViewportTransformLayout::kSize * i, ViewportTransformLayout::kSize),
                       origin(v.originX), half(v.width), origin(v.originY), half(v.height), static_cast<float>(v.znear),
                       static_cast<float>(v.zfar - v.znear));
    }
    // The overlap test runs on the caller's doubles, not on the clamped floats stored above.
    _record.set(Layout::overlapFlag, viewportsOverlap(viewports, count));
    return true;
}

// Closes the gaps the record leaves for unused viewports: the first word, n scissor pairs, the
// word at byte 132, then n transforms. Two viewports take 8 + 64 = 72 bytes, so the returned
// pointer is 18 words further on. The caller provides that room.
unsigned* P::RasterToken::emit(unsigned* out) const
{
    const size_t n = viewportCount();
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    std::memcpy(bytes, _record.bytes, 4);
    std::memcpy(bytes + 4, _record.bytes + kScissorOffset, 8 * n);
    std::memcpy(bytes + 4 + 8 * n, _record.bytes + 132, 4);
    std::memcpy(bytes + 8 + 8 * n, _record.bytes + kTransformOffset, ViewportTransformLayout::kSize * n);
    return out + (8 + 32 * n) / sizeof(unsigned);
}

// ---- FlexiblePSOUpdateToken -------------------------------------------------------------------------

using Flexible = P::FlexiblePSOUpdateToken;

uint64_t Flexible::get(const SysRecordField& f) const { return sysRecordGet(_storage, f).value_or(0); }
bool Flexible::set(const SysRecordField& f, uint64_t value) { return sysRecordSet(_storage, f, value); }

// Start of a chain of offsets: head, bounds rectangles, viewports, user scissors, scissor
// rectangles. Each offset is computed from counts in the head, so those must be set before any
// array is filled; changing one later moves the arrays behind it.
size_t Flexible::viewportsOffset() const { return HeadLayout::kSize + RectLayout::kSize * get(HeadLayout::boundsCount); }

size_t Flexible::userScissorsOffset() const
{
    return viewportsOffset() + ViewportLayout::kSize * get(HeadLayout::viewportCount);
}

size_t Flexible::scissorRectsOffset() const
{
    // There is one user scissor per viewport or one per bounds rectangle, as the head's
    // perViewportScissors chooses.
    const uint64_t users = get(HeadLayout::perViewportScissors) ? get(HeadLayout::viewportCount) : get(HeadLayout::boundsCount);
    return userScissorsOffset() + RectLayout::kSize * users;
}

size_t Flexible::storageBytes() const { return scissorRectsOffset() + RectLayout::kSize * get(HeadLayout::viewportCount); }

size_t Flexible::emittedBytes() const
{
    SysRecord<UpdateFlagsLayout> flags;
    const auto word = static_cast<uint32_t>(get(HeadLayout::updateFlags));
    std::memcpy(flags.bytes, &word, 4);
    using U = UpdateFlagsLayout;
    const size_t viewports = get(HeadLayout::viewportCount);
    // Mirrors emit group by group and must change with it. Two viewports with only the scissors
    // and viewports flags set need 1 + 4 + 13 = 18 words, or 72 bytes. Unlike emit, it does not
    // consult valid().
    size_t words = 1 + 2 * (flags.get(U::stateA) + flags.get(U::stateB) + flags.get(U::stateC) + flags.get(U::stateD));
    if (flags.get(U::scissors)) words += 2 * viewports;
    if (flags.get(U::viewports)) words += 1 + 6 * viewports;
    words += flags.get(U::stateE);
    return 4 * words;
}

size_t Flexible::emit(void* destination) const
{
    // A return of 0 means nothing was written; a successful call writes at least the flags word,
    // so the two cannot be confused.
    if (!valid() || !destination) return 0;
    using H = HeadLayout;
    using U = UpdateFlagsLayout;
    auto* out = static_cast<unsigned char*>(destination);
    unsigned char* const start = out;
    const auto updateFlags = static_cast<uint32_t>(get(H::updateFlags));
    SysRecord<U> flags;
    std::memcpy(flags.bytes, &updateFlags, 4);
    // The flags go first and unchanged, and the groups follow in a fixed order with no padding for
    // absent ones, so a group's position depends on the flags before it.
    putWord(out, updateFlags);
    struct StatePair {
        const SysRecordField& flag;
        const SysRecordField& first;
        const SysRecordField& second;
    };
    const StatePair pairs[] = {{U::stateA, H::stateA0, H::stateA1},
                               {U::stateB, H::stateB0, H::stateB1},
                               {U::stateC, H::stateC0, H::stateC1},
                               {U::stateD, H::stateD0, H::stateD1}};
    for (const StatePair& pair : pairs) {
        if (!flags.get(pair.flag)) continue;
        putWord(out, static_cast<uint32_t>(get(pair.first)));
        putWord(out, static_cast<uint32_t>(get(pair.second)));
    }
    const unsigned count = static_cast<unsigned>(get(H::viewportCount));
    if (flags.get(U::scissors)) {
        for (unsigned i = 0; i < count; ++i) {
            // The rectangles come from the last array in storage, not from the user scissors.
            const auto rect = _storage.subspan(scissorRectsOffset() + RectLayout::kSize * i, RectLayout::kSize);
            auto at = [&](const SysRecordField& f) { return static_cast<uint32_t>(sysRecordGet(rect, f).value_or(0)); };
            const ScissorWords w = scissorWords(at(RectLayout::x0), at(RectLayout::x1), at(RectLayout::y0), at(RectLayout::y1));
            putWord(out, w.first);
            putWord(out, w.second);
        }
    }
    if (flags.get(U::viewports)) {
        // All viewports are read before anything is written because the overlap word precedes the
        // transforms and depends on every one of them.
        ViewportImpl<float> viewports[256];
        for (unsigned i = 0; i < count; ++i) {
            const auto v = _storage.subspan(viewportsOffset() + ViewportLayout::kSize * i, ViewportLayout::kSize);
            auto at = [&](const SysRecordField& f) { return fromBits(static_cast<uint32_t>(sysRecordGet(v, f).value_or(0))); };
            viewports[i] = {at(ViewportLayout::x), at(ViewportLayout::y), at(ViewportLayout::w),
                            at(ViewportLayout::h), at(ViewportLayout::zNear), at(ViewportLayout::zFar)};
        }
        putWord(out, viewportsOverlap(viewports, count) ? 1 : 0);
        for (unsigned i = 0; i < count; ++i) {
            const ViewportImpl<float>& v = viewports[i];
            // Stored values are already floats, so halving needs no clamp as it does for the
            // doubles in setViewports.
            writeTransform({out, ViewportTransformLayout::kSize}, v.originX, v.width * 0.5f, v.originY, v.height * 0.5f, v.znear,
                           v.zfar - v.znear);
            out += ViewportTransformLayout::kSize;
        }
    }
    if (flags.get(U::stateE)) putWord(out, static_cast<uint32_t>(get(H::stateE)));
    return static_cast<size_t>(out - start);
}

}  // namespace Tarn
