/*
 * Checks the command words written by the raster token, the flexible update token and the static
 * helpers for scissor and address words. Both tokens turn a viewport into six floats: x centre,
 * half width, y centre, negated half height, near depth and depth range. The raster token is
 * filled through setters, while the flexible token works directly on bytes that also hold its
 * arrays, so its counts must be set before the array offsets are used. Floats are compared by bit
 * pattern, and guard values behind the output reveal writes past its end.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "isa/ppp_encoder.h"

namespace Tarn {
namespace {

using P = PPPEncoderGen7;
using Raster = P::RasterToken;
using Flexible = P::FlexiblePSOUpdateToken;
using Viewport = ViewportImpl<double>;

std::vector<uint32_t> words(const void* bytes, size_t count)
{
    // Bytes beyond the last whole word are ignored. memcpy avoids any alignment requirement on the
    // source.
    std::vector<uint32_t> w(count / 4);
    std::memcpy(w.data(), bytes, 4 * w.size());
    return w;
}

uint32_t f(float v) { return std::bit_cast<uint32_t>(v); }

std::vector<uint32_t> emitted(const Raster& token)
{
    // The four extra words keep the guard word at end readable even when the token fills its whole
    // size.
    std::vector<unsigned> out(Raster::kSize / 4 + 4, 0xA5A5A5A5u);
    unsigned* end = token.emit(out.data());
    EXPECT_EQ(out[static_cast<size_t>(end - out.data())], 0xA5A5A5A5u) << "wrote past the end";
    return {out.begin(), out.begin() + (end - out.data())};
}

TEST(RasterToken, OneFullScreenViewport)
{
    Raster token;
    token.setHeaderWord(0xFFFFFFFF);  // bits of the clip-rectangle state stay
    token.setFlagsWord(0xF0);
    token.setScissor(0, P::scissorWords(0, 1920, 0, 1080));
    const Viewport v{0, 0, 1920, 1080, 0, 1};
    ASSERT_TRUE(token.setViewports(&v, 1));
    // The header keeps its other bits while bits 14-17 take count - 1 = 0, which gives 0xFFFC3FFF.
    // The scissor stores the last tile of 32: 1919 / 32 = 59 = 0x3B and 1079 / 32 = 33 = 0x21.
    // Flags and transform follow.
    EXPECT_EQ(emitted(token), (std::vector<uint32_t>{0xFFFC3FFF, 0x8000003B, 0x00000021, 0xF0, f(960), f(960), f(540),
                                                     f(-540), f(0), f(1)}));
}

TEST(RasterToken, SixteenViewportsFillTheToken)
{
    Raster token;
    std::vector<Viewport> v(16);
    for (size_t i = 0; i < v.size(); ++i) v[i] = {double(10 * i), 0, 5, 5, 0.25, 0.75};
    ASSERT_TRUE(token.setViewports(v.data(), 16));
    EXPECT_EQ(token.headerWord() >> 14 & 15, 15u);
    EXPECT_EQ(token.viewportCount(), 16u);
    const auto out = emitted(token);
    // One header word, 16 scissor pairs, one flags word and 16 transforms of 6 words: 1 + 32 + 1 +
    // 96 = 130 words. This also puts the flags at index 33.
    ASSERT_EQ(out.size() * 4, 520u);
    EXPECT_EQ(out[33] & 1, 0u);  // apart from each other
    EXPECT_EQ(out.back(), f(0.5f));
    // Outside 1 to 16 nothing changes.
    v.push_back(v[0]);
    EXPECT_FALSE(token.setViewports(v.data(), 17));
    EXPECT_FALSE(token.setViewports(v.data(), 0));
    EXPECT_EQ(token.viewportCount(), 16u);
}

TEST(RasterToken, OverlapIsStrictOnBothAxes)
{
    struct Case {
        const char* name;
        std::vector<Viewport> v;
        bool overlap;
    };
    // A negative width covers the range to the left of its origin, so {100, -100} spans 0 to 100:
    // an origin at 99 overlaps it and one at 100 only touches. In the last case the first viewport
    // is apart from both others, so comparing against the first alone would miss the overlap.
    const std::vector<Case> cases = {
        {"overlapping", {{0, 0, 100, 100, 0, 1}, {50, 50, 100, 100, 0, 1}}, true},
        {"touching", {{0, 0, 100, 100, 0, 1}, {100, 0, 100, 100, 0, 1}}, false},
        {"apart on one axis", {{0, 0, 100, 100, 0, 1}, {50, 200, 100, 100, 0, 1}}, false},
        {"negative width extends to the left", {{100, 0, -100, 100, 0, 1}, {99, 50, 10, 10, 0, 1}}, true},
        {"negative width ends at its origin", {{100, 0, -100, 100, 0, 1}, {100, 50, 10, 10, 0, 1}}, false},
        {"a later pair", {{0, 0, 10, 10, 0, 1}, {20, 0, 10, 10, 0, 1}, {25, 5, 10, 10, 0, 1}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raster token;
        // Flag bits 1 and 2 must survive; setViewports decides only bit 0.
        token.setFlagsWord(0x6);
        ASSERT_TRUE(token.setViewports(c.v.data(), static_cast<unsigned>(c.v.size())));
        EXPECT_EQ(token.flagsWord(), 0x6u | (c.overlap ? 1u : 0u));
    }
}

TEST(RasterToken, TransformsStayFinite)
{
    Raster token;
    // 1e39 does not fit a float and is clamped to the largest one before the arithmetic. Its half,
    // 0x7EFFFFFF, is then both centre and half width, and with a height of -1e39 the centre is
    // negative and the negated half height positive. In the third viewport adding 4 to the clamped
    // origin is lost in rounding.
    const Viewport v[] = {{100, 0, -100, 100, 0, 1}, {0, 0, 1e39, -1e39, 0.5, 0.25}, {-1e39, 1e39, 8, 8, 0, 1}};
    ASSERT_TRUE(token.setViewports(v, 3));
    const auto out = emitted(token);
    const std::vector<uint32_t> transforms(out.begin() + 8, out.end());
    EXPECT_EQ(std::vector<uint32_t>(transforms.begin(), transforms.begin() + 6),
              (std::vector<uint32_t>{f(50), f(-50), f(50), f(-50), f(0), f(1)}));
    EXPECT_EQ(std::vector<uint32_t>(transforms.begin() + 6, transforms.begin() + 12),
              (std::vector<uint32_t>{0x7EFFFFFF, 0x7EFFFFFF, 0xFEFFFFFF, 0x7EFFFFFF, f(0.5), f(-0.25)}));
    EXPECT_EQ(transforms[12], 0xFF7FFFFFu);  // the origin clamped to the largest negative float
    EXPECT_EQ(transforms[14], 0x7F7FFFFFu);
}

TEST(PPPScissorWords, RectanglesInTilesOf32)
{
    // The arguments are x0, x1, y0, y1 with exclusive ends. Each word holds the first tile at bit
    // 16 and the last one in the low bits, x in the first word along with bit 31: y from 32 to 33
    // is tile 1 to 1. An empty range on either axis clears both axes.
    EXPECT_EQ(P::scissorWords(0, 64, 32, 33), (P::ScissorWords{0x80000001, 0x00010001}));
    EXPECT_EQ(P::scissorWords(10, 10, 0, 50), (P::ScissorWords{0x80000000, 0}));
    EXPECT_EQ(P::scissorWords(0, 40, 7, 7), (P::ScissorWords{0x80000000, 0}));
    EXPECT_EQ(P::scissorWords(64, 32768, 96, 16384), (P::ScissorWords{0x800203FF, 0x000301FF}));
}

// A table's address pair: bits 32-47 at bits 16-31 of the first word, bits 2-31 in place in the second;
// bits 0-1 and 48-63 are dropped.
TEST(PPPAddressPairWords, HighBitsInTheFirstWordLowBitsInTheSecond)
{
    struct Row {
        uint64_t address;
        uint32_t first, second;
    } rows[] = {
        {0x0000123456789abcull, 0x12340000, 0x56789abc},
        {0x0000ffffffffffffull, 0xffff0000, 0xfffffffc},
        {0xffff000000000003ull, 0, 0},
        {0x0000000100000004ull, 0x00010000, 0x00000004},
    };
    for (const Row& row : rows) {
        // Filled with a nonzero pattern so that the row expecting zeros proves both words were
        // written.
        uint32_t words[2] = {0xeeeeeeee, 0xeeeeeeee};
        P::addressPairWords(row.address, words);
        EXPECT_EQ(words[0], row.first) << std::hex << row.address;
        EXPECT_EQ(words[1], row.second) << std::hex << row.address;
    }
}

// A flexible token laid out in command storage: head, bounds, viewports, user scissors, rectangles.
struct FlexibleStorage {
    // Declared before the token, which refers to these bytes; resizing them later would leave it
    // pointing at released memory.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(512, 0);
    Flexible token{bytes};

    FlexibleStorage(unsigned bounds, unsigned viewports, bool perViewport)
    {
        // The counts determine the array offsets, so viewport() and rect() rely on them being set
        // here first.
        token.set(Flexible::HeadLayout::boundsCount, bounds);
        token.set(Flexible::HeadLayout::viewportCount, viewports);
        token.set(Flexible::HeadLayout::perViewportScissors, perViewport);
    }
    void viewport(unsigned i, ViewportImpl<float> v)
    {
        const float values[] = {v.originX, v.originY, v.width, v.height, v.znear, v.zfar};
        std::memcpy(bytes.data() + token.viewportsOffset() + 24 * i, values, sizeof values);
    }
    void rect(unsigned i, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1)
    {
        const uint32_t values[] = {x0, x1, y0, y1};
        std::memcpy(bytes.data() + token.scissorRectsOffset() + 16 * i, values, sizeof values);
    }
    std::vector<uint32_t> emit()
    {
        std::vector<uint8_t> out(1024, 0xA5);
        const size_t n = token.emit(out.data());
        // A refused token returns 0 bytes; otherwise the size written has to match the size
        // announced.
        EXPECT_EQ(n, n ? token.emittedBytes() : 0);
        EXPECT_EQ(out[n], 0xA5);
        return words(out.data(), n);
    }
};

TEST(FlexiblePSOUpdateToken, StateAndViewports)
{
    FlexibleStorage s(1, 2, false);
    s.token.set(Flexible::HeadLayout::updateFlags, 0x80 | 0x2000);
    s.token.set(Flexible::HeadLayout::stateA0, 0x11);
    s.token.set(Flexible::HeadLayout::stateA1, 0x22);
    s.token.set(Flexible::HeadLayout::stateB0, 0x33);  // not selected
    s.viewport(0, {0, 0, 100, 100, 0, 1});
    s.viewport(1, {50, 50, 100, 100, 0.5f, 1});
    EXPECT_EQ(s.token.viewportsOffset(), 76u);
    // Flag 0x80 selects the A states and 0x2000 the viewports, preceded by their count minus one.
    // The second viewport has its x centre at 50 + 50 = 100 and a depth range of 1 - 0.5.
    EXPECT_EQ(s.emit(), (std::vector<uint32_t>{0x2080, 0x11, 0x22, 1, f(50), f(50), f(50), f(-50), f(0), f(1), f(100), f(50),
                                               f(100), f(-50), f(0.5), f(0.5)}));
}

TEST(FlexiblePSOUpdateToken, EveryPartInOrder)
{
    FlexibleStorage s(2, 1, true);
    s.token.set(Flexible::HeadLayout::updateFlags, 0x80 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x2000 | 0x800000);
    const SysRecordField* states[] = {&Flexible::HeadLayout::stateA0, &Flexible::HeadLayout::stateA1,
                                      &Flexible::HeadLayout::stateB0, &Flexible::HeadLayout::stateB1,
                                      &Flexible::HeadLayout::stateC0, &Flexible::HeadLayout::stateC1,
                                      &Flexible::HeadLayout::stateD0, &Flexible::HeadLayout::stateD1,
                                      &Flexible::HeadLayout::stateE};
    for (uint32_t i = 0; i < 9; ++i) s.token.set(*states[i], 0xA0 + i);
    s.viewport(0, {8, 16, 32, 64, 0, 1});
    // One user scissor per viewport: the rectangles follow it.
    EXPECT_EQ(s.token.scissorRectsOffset(), 60u + 32 + 24 + 16);
    s.rect(0, 0, 64, 32, 33);
    // The rectangle comes out as the pair that scissorWords gives for 0, 64, 32, 33. stateE is
    // written after the viewports, although the other states come before them.
    EXPECT_EQ(s.emit(), (std::vector<uint32_t>{0x803780, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0x80000001,
                                               0x00010001, 0, f(24), f(16), f(48), f(-32), f(0), f(1), 0xA8}));
}

TEST(FlexiblePSOUpdateToken, NoViewportsGiveTheSingleWordZero)
{
    FlexibleStorage s(0, 0, false);
    // Both viewports and scissors are selected, yet no scissor words appear, and the count word is
    // 0 rather than a wrapped 0 - 1.
    s.token.set(Flexible::HeadLayout::updateFlags, 0x1000 | 0x2000);
    EXPECT_EQ(s.emit(), (std::vector<uint32_t>{0x3000, 0}));
}

// The counts of the head name arrays the command's storage must hold; a token whose storage is too
// short for them is refused instead of being read past its end.
TEST(FlexiblePSOUpdateToken, StorageTooShortForItsCountsIsRefused)
{
    std::vector<uint8_t> bytes(60 + 16 * 3 + 24 * 2 + 16 * 3 + 16 * 2, 0);
    Flexible token(bytes);
    token.set(Flexible::HeadLayout::boundsCount, 3);
    token.set(Flexible::HeadLayout::viewportCount, 2);
    token.set(Flexible::HeadLayout::updateFlags, 0x2000);
    EXPECT_TRUE(token.valid());
    std::vector<uint8_t> out(256);
    // Flags word, count word and two transforms of 24 bytes.
    EXPECT_EQ(token.emit(out.data()), 4u + 4 + 48);
    token.set(Flexible::HeadLayout::viewportCount, 3);
    EXPECT_FALSE(token.valid());
    EXPECT_EQ(token.emit(out.data()), 0u);
    // Shorter than the 60-byte head itself, so the token has to be refused before its counts are
    // relied on.
    Flexible tiny(std::span<uint8_t>(bytes.data(), 20));
    EXPECT_FALSE(tiny.valid());
    EXPECT_EQ(tiny.emit(out.data()), 0u);
}

}  // namespace
}  // namespace Tarn
