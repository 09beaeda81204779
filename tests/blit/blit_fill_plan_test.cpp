// Texture fill plans: the road a fill takes by texture and level, the macroblock geometry of the
// fast-clear road with its edge strips (aligned boxes, four strips, level edges, no whole macroblock,
// 4-sample edges on each engine), black values, texture buffers, region normalisation, blit flags
// under the compression switch, and the pattern expansion every road shares.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "blit/tarna_blit_fills.h"
#include "texture/texture_gen4.h"
#include "tests/texture/texture_test_support.h"

namespace {

using namespace Tarn;

// Four bytes a pixel. The texture-buffer case depends on this: pixel 3 becomes byte 12 there.
constexpr uint64_t kRGBA8 = 70;
// Not all zeros, so a plan made with the default pattern does not count as black.
const std::vector<uint8_t> kValue{1, 2, 3, 4};

// Plans are computed from facts alone, so a test can take the facts of a real texture and then
// change single fields to reach a state it needs.
class FillPlan : public ::testing::Test, public TarnTest::TextureDeviceFixture {
protected:
    // A compressed RGBA8 texture (16 by 16 macroblocks single-sampled, 8 by 8 with 4 samples).
    TextureFillFacts compressed(uint32_t w, uint32_t h, uint32_t samples = 1, uint8_t footprint = 0, uint32_t mips = 1)
    {
        TextureGen4Params p = TarnTest::texture2D(kRGBA8, w, h, mips);
        p.usage = KLNTextureUsageShaderRead;
        p.compressionSettings = TarnTextureCompressionSettings::make(0, footprint, 0, 0);
        if (samples > 1) {
            p.sampleCount = samples;
            p.textureType = KLNTextureType2DMultisample;
        }
        textures.push_back(make(p));
        // EXPECT rather than ASSERT: the fatal form returns without a value and cannot be used in
        // a function that returns facts.
        EXPECT_TRUE(textures.back()->valid);
        EXPECT_TRUE(textures.back()->hasCompressionMetadata());
        return textureFillFacts(*textures.back());
    }
    TextureFillFacts plain(uint64_t type = KLNTextureType2D)
    {
        TextureGen4Params p = TarnTest::texture2D(kRGBA8, 64, 64);
        p.textureType = type;
        // A 1D texture has a single row, so the 64 rows of the 2D description must go.
        if (type == KLNTextureType1D) p.height = 1;
        textures.push_back(make(p));
        return textureFillFacts(*textures.back());
    }
    // Level and slice keep the request's defaults; tests that need others set them on the result.
    static TextureFillRequest region(uint64_t x, uint64_t y, uint64_t w, uint64_t h,
                                     const std::vector<uint8_t>& pattern = kValue)
    {
        TextureFillRequest r;
        r.x = x;
        r.y = y;
        r.width = w;
        r.height = h;
        r.depth = 1;
        r.pattern = pattern;
        return r;
    }
    // Owns the textures the helpers make until the test ends, so one test can build several and go
    // on using their facts.
    std::vector<std::unique_ptr<HAL300::Texture>> textures;
};

TEST_F(FillPlan, MacroblockGeometryAndEdgeStrips)
{
    // fx and fy are the first whole macroblock inside the region, nX and nY the number of whole
    // ones each way. The strips are what remains around them, written as width, height, x, y.
    struct Case {
        const char* name;
        uint32_t w, h;
        TextureFillRequest request;
        uint32_t fx, fy, nX, nY;
        std::vector<FillRect> strips;
    };
    // The four-strip box spans x 10-110 and y 5-65. Whole macroblocks cover x 16-96 and y 16-64,
    // so 5 by 3 of them start at (1, 1). Rows 5-16 and 64-65 are full-width strips; the sides, 6
    // and 14 pixels wide, cover only the 48 rows between, so no pixel is filled twice. At the edge
    // of the 200 by 100 level, partly covered macroblocks count as whole: 13 columns less the
    // first give 12.
    const std::vector<Case> cases{
        {"aligned box", 256, 256, region(16, 32, 64, 48), 1, 2, 4, 3, {}},
        {"four strips", 256, 256, region(10, 5, 100, 60), 1, 1, 5, 3,
         {{100, 11, 10, 5}, {100, 1, 10, 64}, {6, 48, 10, 16}, {14, 48, 96, 16}}},
        {"level edges count as aligned", 200, 100, region(16, 16, 184, 84), 1, 1, 12, 6, {}},
        {"left and bottom only", 256, 256, region(40, 16, 40, 20), 3, 1, 2, 1, {{40, 4, 40, 32}, {8, 16, 40, 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TextureFillFacts t = compressed(c.w, c.h);
        // The expected numbers are in units of 16 pixels; another macroblock size would make them
        // all meaningless, so the test stops here.
        ASSERT_EQ(t.macroblockWidth, 16u);
        ASSERT_EQ(t.macroblockHeight, 16u);
        const TextureFillPlan p = planTextureFill(t, c.request, FillEngine::Hardware, false);
        ASSERT_EQ(p.road, TextureFillRoad::FastClear);
        EXPECT_EQ(p.fx, c.fx);
        EXPECT_EQ(p.fy, c.fy);
        EXPECT_EQ(p.nX, c.nX);
        EXPECT_EQ(p.nY, c.nY);
        EXPECT_FALSE(p.wholeRegionByView);
        // Only the first stripCount entries belong to the plan. The comparison also fixes their
        // order: top, bottom, left, right.
        EXPECT_EQ(std::vector<FillRect>(p.strips.begin(), p.strips.begin() + p.stripCount), c.strips);
        EXPECT_FALSE(p.black);
        EXPECT_EQ(p.metadataGridX, c.nX);
        EXPECT_EQ(p.metadataGridY, c.nY);
        EXPECT_EQ(p.blitFlags, 0u);
    }
}

// A region without a whole macroblock goes entirely through the edge view; the interior is never cleared.
TEST_F(FillPlan, NoWholeMacroblockFillsTheRegionThroughTheView)
{
    // The box spans pixels 3-13 both ways and so lies inside macroblock 0. The next boundary, 16,
    // is already past its end.
    const TextureFillPlan p = planTextureFill(compressed(256, 256), region(3, 3, 10, 10), FillEngine::Hardware, false);
    ASSERT_EQ(p.road, TextureFillRoad::FastClear);
    EXPECT_EQ(p.nX, 0u);
    EXPECT_EQ(p.nY, 0u);
    EXPECT_TRUE(p.wholeRegionByView);
    ASSERT_EQ(p.stripCount, 1u);
    // The single strip is the request itself, 10 by 10 at (3, 3).
    EXPECT_EQ(p.strips[0], (FillRect{10, 10, 3, 3}));
    EXPECT_EQ(p.metadataGridX, 0u);
}

TEST_F(FillPlan, BlackValuesNeedOnlyTheMetadataPass)
{
    struct Case {
        std::vector<uint8_t> pattern;
        bool black;
    };
    // Blackness is judged on the pattern as it lands in a 4-byte pixel: a single 0 repeats to four
    // zeros, while the 9 in fifth place never reaches the pixel and does not count.
    const std::vector<Case> cases{{{0, 0, 0, 0}, true}, {{0}, true}, {{0, 0, 0, 1}, false}, {{0, 0, 0, 0, 9}, true}};
    const TextureFillFacts t = compressed(256, 256);
    for (const Case& c : cases) {
        const TextureFillPlan p = planTextureFill(t, region(0, 0, 64, 64, c.pattern), FillEngine::Kernel, false);
        EXPECT_EQ(p.black, c.black) << c.pattern.size();
    }
}

// The edges of a 4-sample texture: on the hardware engine a single-sample view of twice the size with
// doubled coordinates, on the kernel engine the 4-sample view at the texture's coordinates.
TEST_F(FillPlan, FourSampleEdgesByEngine)
{
    // The region spans x 4-24 and y 0-16. With 8-pixel macroblocks the whole ones start at x 8,
    // two across and two down, which leaves one strip 4 wide and 16 high on the left.
    const TextureFillFacts t = compressed(64, 64, 4);
    ASSERT_EQ(t.macroblockWidth, 8u);
    const TextureFillPlan hw = planTextureFill(t, region(4, 0, 20, 16), FillEngine::Hardware, false);
    const TextureFillPlan kernel = planTextureFill(t, region(4, 0, 20, 16), FillEngine::Kernel, false);
    ASSERT_EQ(hw.road, TextureFillRoad::FastClear);
    // Twice the 8-pixel macroblock, while nX and nY still count macroblocks and do not double.
    EXPECT_EQ(hw.mbWs, 16u);
    EXPECT_EQ(hw.nX, 2u);
    EXPECT_EQ(hw.nY, 2u);
    EXPECT_TRUE(hw.edgeViewSingleSample2x2);
    ASSERT_EQ(hw.stripCount, 1u);
    // The kernel engine's strip {4, 16, 4, 0} with each number doubled.
    EXPECT_EQ(hw.strips[0], (FillRect{8, 32, 8, 0}));
    EXPECT_FALSE(kernel.edgeViewSingleSample2x2);
    ASSERT_EQ(kernel.stripCount, 1u);
    EXPECT_EQ(kernel.strips[0], (FillRect{4, 16, 4, 0}));
}

TEST_F(FillPlan, RoadByTextureAndLevel)
{
    struct Case {
        const char* name;
        TextureFillFacts facts;
        uint32_t level;
        TextureFillRoad road;
        uint32_t alias;
    };
    // Set by hand on the facts, so this case differs from the lossless one in this field only.
    TextureFillFacts sparse = compressed(256, 256);
    sparse.sparse = true;
    // 32-wide interchange tiles of 8-byte pixels have a 32-byte fast-clear texel: no program, no field to hold it.
    TextureFillFacts wideTexel = compressed(256, 256);
    wideTexel.fastClearTexelSize = 32;
    // Alias and road vary separately. Footprints 1 to 3 all give alias 2, yet only 3 keeps the
    // fast clear; the sparse and wide-texel cases lose the fast clear but keep alias 1.
    const std::vector<Case> cases{
        {"lossless", compressed(256, 256), 0, TextureFillRoad::FastClear, 1},
        {"footprint 1", compressed(256, 256, 1, 1), 0, TextureFillRoad::View, 2},
        {"footprint 2", compressed(256, 256, 1, 2), 0, TextureFillRoad::View, 2},
        {"footprint 3", compressed(256, 256, 1, 3), 0, TextureFillRoad::FastClear, 2},
        {"sparse", sparse, 0, TextureFillRoad::View, 1},
        {"texel without a fast clear", wideTexel, 0, TextureFillRoad::View, 1},
        {"uncompressed", plain(), 0, TextureFillRoad::View, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TextureFillPlan p = planTextureFill(c.facts, region(0, 0, 32, 32), FillEngine::Hardware, false);
        EXPECT_EQ(p.road, c.road);
        EXPECT_EQ(p.aliasType, c.alias);
    }
    // Levels at and beyond the compressed count are plain: alias 1, view road.
    TextureFillFacts levels = compressed(256, 256, 1, 0, 2);
    // One compressed level of two makes level 1 the first plain one, which checks the boundary
    // itself.
    levels.compressedLevels = 1;
    TextureFillRequest r = region(0, 0, 8, 8);
    r.level = 1;
    const TextureFillPlan beyond = planTextureFill(levels, r, FillEngine::Hardware, false);
    EXPECT_EQ(beyond.road, TextureFillRoad::View);
    EXPECT_EQ(beyond.aliasType, 1u);
}

TEST_F(FillPlan, TextureBuffersFillTheirBytes)
{
    TextureFillFacts t = plain();
    t.textureType = KLNTextureTypeTextureBuffer;
    const TextureFillPlan p = planTextureFill(t, region(3, 0, 5, 1), FillEngine::Kernel, false);
    EXPECT_EQ(p.road, TextureFillRoad::Buffer);
    // Offset and size are in bytes: pixel 3 times 4 is 12, and 5 pixels times 4 are 20.
    EXPECT_EQ(p.bufferOffset, 12u);
    EXPECT_EQ(p.bufferSize, 20u);
}

TEST_F(FillPlan, RegionNormalisedByType)
{
    struct Case {
        uint64_t type;
        uint64_t height, depth;
    };
    const std::vector<Case> cases{{KLNTextureType1D, 1, 1}, {KLNTextureType1DArray, 1, 1},
                                  {KLNTextureType2DArray, 7, 1}, {KLNTextureTypeCube, 7, 1},
                                  {KLNTextureType3D, 7, 5}};
    for (const Case& c : cases) {
        TextureFillFacts t = plain();
        t.textureType = c.type;
        // Deep enough for the requested depth of 5, so the 3D case keeps it. The other types must
        // bring it down to 1, and the 1D types the height of 7 as well.
        t.depth = 8;
        TextureFillRequest r = region(1, 2, 3, 7);
        r.depth = 5;
        const TextureFillPlan p = planTextureFill(t, r, FillEngine::Hardware, false);
        EXPECT_EQ(p.region.height, c.height) << c.type;
        EXPECT_EQ(p.region.depth, c.depth) << c.type;
    }
}

TEST_F(FillPlan, CompressionSwitchSetsBlitFlag8OnCompressedTexturesOnly)
{
    EXPECT_EQ(planTextureFill(compressed(256, 256), region(0, 0, 16, 16), FillEngine::Hardware, true).blitFlags, 8u);
    // Footprint 1 has no fast clear in the road cases, yet the flag is set: it follows the
    // texture's compression, not the fast clear.
    EXPECT_EQ(planTextureFill(compressed(256, 256, 1, 1), region(0, 0, 16, 16), FillEngine::Kernel, true).blitFlags, 8u);
    EXPECT_EQ(planTextureFill(plain(), region(0, 0, 16, 16), FillEngine::Hardware, true).blitFlags, 0u);
}

// Requests outside the texture are refused before any road is chosen.
TEST_F(FillPlan, RequestsOutsideTheTextureAreRefused)
{
    struct Case {
        const char* name;
        uint32_t level, slice;
        uint64_t x, y, w, h;
        bool refused;
    };
    // 256 x 256 with two levels: level 1 is 128 x 128.
    const std::vector<Case> cases{
        {"whole level 1", 1, 0, 0, 0, 128, 128, false},
        {"past the right edge of level 1", 1, 0, 1, 0, 128, 128, true},
        {"past the bottom edge", 0, 0, 0, 200, 16, 57, true},
        {"width wrapping around", 0, 0, 16, 0, ~uint64_t{0} - 8, 1, true},
        {"level beyond the texture", 2, 0, 0, 0, 1, 1, true},
        {"slice beyond the texture", 0, 1, 0, 0, 1, 1, true},
    };
    const TextureFillFacts t = compressed(256, 256, 1, 0, 2);
    for (const Case& c : cases) {
        TextureFillRequest r = region(c.x, c.y, c.w, c.h);
        r.level = c.level;
        r.slice = c.slice;
        const TextureFillPlan p = planTextureFill(t, r, FillEngine::Hardware, false);
        EXPECT_EQ(p.refused, c.refused) << c.name;
        if (c.refused) {
            EXPECT_EQ(p.road, TextureFillRoad::Nothing) << c.name;
        }
    }
}

TEST_F(FillPlan, EmptyPatternPlansNothing)
{
    // The explicit {} passes an empty pattern; leaving the argument out would take kValue.
    const TextureFillPlan p = planTextureFill(compressed(256, 256), region(0, 0, 16, 16, {}), FillEngine::Hardware, false);
    EXPECT_EQ(p.road, TextureFillRoad::Nothing);
    EXPECT_EQ(p.stripCount, 0u);
}

TEST(FillPattern, ShortPatternsRepeat)
{
    struct Case {
        std::vector<uint8_t> pattern;
        size_t size;
        std::vector<uint8_t> expected;
    };
    const std::vector<Case> cases{
        {{0x7A}, 16, std::vector<uint8_t>(16, 0x7A)},
        {{1, 2, 3}, 4, {1, 2, 3, 1}},
        {{1, 2, 3, 4, 5, 6}, 4, {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        // The 0xEE bytes would show up in the comparison if the expansion stopped short of the
        // end.
        std::vector<uint8_t> out(c.size, 0xEE);
        ASSERT_TRUE(expandFillPattern(c.pattern, out));
        EXPECT_EQ(out, c.expected);
    }
    // An empty pattern has nothing to repeat: the call returns false and leaves the output as it
    // was.
    std::vector<uint8_t> out(4, 0xEE);
    EXPECT_FALSE(expandFillPattern({}, out));
    EXPECT_EQ(out, std::vector<uint8_t>(4, 0xEE));
}

// The compression switch is read once per process: each value is checked in a fresh child process,
// which changes the variable after the first read and must still see the first value.
int pbeSwitchReadOnce(const char* first, const char* later)
{
    // The variable must be set before the first call below, since that call fixes the value for
    // the process.
    if (first) setenv("TARN_DISABLE_PBE_COMPRESSION", first, 1);
    else unsetenv("TARN_DISABLE_PBE_COMPRESSION");
    const bool value = disablePBECompressionOnUICC();
    setenv("TARN_DISABLE_PBE_COMPRESSION", later, 1);
    // The exit code carries two answers: bit 0 is the value first read, bit 1 is set if the second
    // read differed. So 1 means true and stable, 0 false and stable, 2 or 3 a changed answer.
    return (disablePBECompressionOnUICC() == value ? 0 : 2) + (value ? 1 : 0);
}

TEST(FillCompressionSwitch, ReadOncePerProcess)
{
    // The threadsafe style runs the test binary anew for each child, so a value already read in
    // this process cannot carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(pbeSwitchReadOnce("1", "0")), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(std::exit(pbeSwitchReadOnce("0", "1")), testing::ExitedWithCode(0), "");
    // An unset variable reads as false, and setting it to 1 afterwards changes nothing.
    EXPECT_EXIT(std::exit(pbeSwitchReadOnce(nullptr, "1")), testing::ExitedWithCode(0), "");
}

} // namespace
