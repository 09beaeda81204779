// Mipmap generation plans: the downsample passes of whole chains (uncompressed, compressed with
// 16-pixel macroblocks, narrow and non-power-of-two textures), levels per pass by macroblock size, the
// pass's driver words and key word, the textures left alone, the roads, blit flags, alias types and
// slice counts.
#include <vector>

#include <gtest/gtest.h>

#include "blit/tarna_blit_fills.h"
#include "blit/tarna_blit_mipmaps.h"
#include "texture/texture_gen4.h"
#include "tests/texture/texture_test_support.h"

namespace {

using namespace Tarn;
using P = DownsamplePass;

TEST(MipmapPlan, DownsamplePassesOfWholeChains)
{
    struct Case {
        const char* name;
        uint32_t w, h, levels, g;
        std::vector<DownsamplePass> passes;
    };
    const std::vector<Case> cases{
        {"2048 squared, 12 levels", 2048, 2048, 12, 5, {P{0, 5, 7}, P{6, 4, 7}}},
        {"1024 squared compressed, g 1", 1024, 1024, 11, 1, {P{0, 1, 7}, P{2, 1, 7}, P{4, 5, 7}}},
        {"non-power-of-two, small next level", 40, 40, 2, 5, {P{0, 0, 5}}},
        {"one pixel wide", 1, 256, 9, 5, {P{0, 5, 6}, P{6, 1, 6}}},
        {"non-power-of-two, large next level", 96, 96, 7, 5, {P{0, 4, 7}, P{5, 0, 7}}},
        {"wide, short", 512, 64, 10, 5, {P{0, 5, 7}, P{6, 2, 6}}},
        {"single level", 64, 64, 1, 5, {}},
        {"g 0 still advances", 256, 256, 9, 0, {P{0, 0, 7}, P{1, 0, 7}, P{2, 5, 7}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(planDownsamplePasses(c.w, c.h, 0, c.levels, c.g), c.passes) << c.name;
    }
    // A view starting at level 2 of a 4096-wide texture plans as the 1024-wide one.
    EXPECT_EQ(planDownsamplePasses(4096, 4096, 2, 11, 1), cases[1].passes);
}

TEST(MipmapPlan, LevelsPerPassByMacroblock)
{
    struct Case {
        bool metadata;
        uint32_t w, h, g;
    };
    const std::vector<Case> cases{{false, 16, 16, 5}, {true, 1, 1, 5}, {true, 2, 2, 4}, {true, 4, 2, 3},
                                  {true, 8, 8, 2},    {true, 16, 8, 1}, {true, 16, 16, 1}, {true, 32, 32, 0},
                                  {true, 64, 64, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(downsampleLevelsPerPass(c.metadata, c.w, c.h), c.g) << c.w << "x" << c.h;
}

class MipmapTextures : public ::testing::Test, public TarnTest::TextureDeviceFixture {};

// A compressed 1024-square texture's own macroblock gives one extra level per pass.
TEST_F(MipmapTextures, CompressedTextureLevelsPerPass)
{
    TextureGen4Params p = TarnTest::texture2D(70, 1024, 1024, 11);
    p.usage = KLNTextureUsageShaderRead;
    auto t = make(p);
    ASSERT_TRUE(t->valid && t->hasCompressionMetadata());
    const TextureFillFacts f = textureFillFacts(*t);
    EXPECT_EQ(downsampleLevelsPerPass(f.hasMetadata, f.macroblockWidth, f.macroblockHeight), 1u);
}

TEST(MipmapPlan, DownsampleDriverWords)
{
    // Level 0 of 64 x 32, four extra levels: the pass is level 1, 32 x 16.
    const DownsampleDriverWords a = downsampleDriverWords(0, 64, 32, 0, 4, 1);
    const std::vector<uint32_t> wordsA{a.word32(6), a.word32(7), a.word32(8), a.word32(9),
                                       a.word32(10), a.word32(11), a.word32(12)};
    EXPECT_EQ(wordsA, (std::vector<uint32_t>{0, 1, 32, 16, 4, 0, 1}));
    // A view from level 2 of 256 x 128, source level 1 of the view, six slices: the pass is 16 x 8.
    const DownsampleDriverWords b = downsampleDriverWords(2, 256, 128, 1, 2, 6);
    const std::vector<uint32_t> wordsB{b.word32(6), b.word32(7), b.word32(8), b.word32(9),
                                       b.word32(10), b.word32(11), b.word32(12)};
    EXPECT_EQ(wordsB, (std::vector<uint32_t>{2, 2, 16, 8, 2, 0, 6}));
    // A one-pixel-wide texture stays one pixel wide.
    EXPECT_EQ(downsampleDriverWords(0, 1, 64, 3, 0, 1).word32(8), 1u);
    for (uint32_t w = 0; w < 6; ++w) EXPECT_EQ(a.word32(w), 0u) << w;
}

TEST(MipmapPlan, DownsampleBlitWord)
{
    EXPECT_EQ(downsampleBlitWord(5, false), 21u);
    EXPECT_EQ(downsampleBlitWord(6, false), 22u);
    EXPECT_EQ(downsampleBlitWord(7, true), 0x40017u);
}

TEST(MipmapPlan, TexturesLeftAlone)
{
    struct Case {
        bool surface;
        uint64_t format;
        uint32_t capabilities;
        bool skipped;
    };
    const std::vector<Case> cases{{true, 70, 3, true},  {false, 550, 3, true}, {false, 627, 3, true},
                                  {false, 650, 3, true}, {false, 70, 0, true}, {false, 70, 1, false},
                                  {false, 70, 2, false}, {false, 628, 3, false}};
    for (const Case& c : cases)
        EXPECT_EQ(mipmapGenerationSkipped(c.surface, c.format, c.capabilities), c.skipped) << c.format;
}

TEST(MipmapPlan, RoadsFlagsAliasTypesAndSlices)
{
    EXPECT_EQ(hardwareMipmapRoad(1, true, false), MipmapRoad::Compute);
    EXPECT_EQ(hardwareMipmapRoad(1, true, true), MipmapRoad::Compute);
    EXPECT_EQ(hardwareMipmapRoad(4, true, false), MipmapRoad::Downsample);
    EXPECT_EQ(hardwareMipmapRoad(1, false, true), MipmapRoad::Render);
    EXPECT_EQ(hardwareMipmapRoad(1, false, false), MipmapRoad::Downsample);

    EXPECT_EQ(mipmapBlitFlags(false, true, 3), 1u);
    EXPECT_EQ(mipmapBlitFlags(true, true, 3), 9u);
    EXPECT_EQ(mipmapBlitFlags(true, false, 0), 1u);

    struct Alias {
        uint64_t format;
        bool metadata;
        uint32_t compressed, footprint, level, alias;
    };
    const std::vector<Alias> aliases{{255, false, 0, 0, 1, 1}, {70, false, 0, 0, 1, 0}, {70, true, 0, 0, 1, 0},
                                     {70, true, 4, 2, 1, 2},  {70, true, 4, 2, 4, 1}, {70, true, 4, 0, 1, 1}};
    for (const Alias& a : aliases)
        EXPECT_EQ(mipmapAliasType(a.format, a.metadata, a.compressed, a.footprint, a.level), a.alias)
            << a.format << " level " << a.level;

    EXPECT_EQ(mipmapSliceCount(2, true, true), 12u);  // a cube array of two
    EXPECT_EQ(mipmapSliceCount(3, false, true), 3u);
    EXPECT_EQ(mipmapSliceCount(3, false, false), 1u);
}

} // namespace
