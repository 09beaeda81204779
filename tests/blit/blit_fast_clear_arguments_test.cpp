// The fast-clear argument record: the clear pattern, texel code, block values, compression ratio, tile
// row pitch and multiplier for each kind of plane, decoded by field from a record whose earlier bytes
// show what was left alone; the clear-to-black record; and the planes the record cannot describe.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "blit/tarna_blit_fills.h"
#include "texture/texture_gen4.h"
#include "tests/texture/texture_test_support.h"

namespace {

using namespace Tarn;
using L = FastClearArgumentsLayout;
using Expected = std::vector<std::pair<std::string, uint64_t>>;

constexpr uint64_t kE4 = 0xEEEEEEEEull;
constexpr uint64_t kE8 = 0xEEEEEEEEEEEEEEEEull;

// A record as memory left it: every byte 0xEE.
FastClearArguments staleRecord()
{
    FastClearArguments a;
    for (uint8_t& b : a.bytes) b = 0xEE;
    return a;
}

std::string mismatches(const FastClearArguments& a, const Expected& expected)
{
    std::string out;
    for (const auto& [name, want] : expected) {
        const std::optional<uint64_t> got = a.get(name);
        if (!got) out += "no field " + name + "\n";
        else if (*got != want) out += name + " is " + std::to_string(*got) + ", expected " + std::to_string(want) + "\n";
    }
    return out;
}

FastClearTextureFacts facts(uint64_t format, uint32_t bpp, uint8_t order)
{
    FastClearTextureFacts f;
    f.pixelFormat = format;
    f.bytesPerPixel = bpp;
    f.memoryOrder = order;
    return f;
}

TEST(FastClearArguments, RecordByPlaneKind)
{
    struct Case {
        const char* name;
        FastClearTextureFacts facts;
        std::vector<uint8_t> value;
        uint32_t level;
        uint32_t multiplier;
        Expected expected;
    };
    FastClearTextureFacts order1x4 = facts(70, 4, 1);
    FastClearTextureFacts order1x1 = facts(10, 1, 1);
    FastClearTextureFacts tiles32 = facts(20, 2, 3);
    tiles32.hasMetadata = true;
    tiles32.metadataLevels = 1;
    tiles32.interchange32 = true;
    FastClearTextureFacts order1x16 = facts(125, 16, 1);
    FastClearTextureFacts tenBit = facts(552, 8, 1);
    FastClearTextureFacts rotatedOrder1 = facts(70, 4, 1);
    rotatedOrder1.rotation = 4;
    FastClearTextureFacts rotatedOrder3 = facts(70, 4, 3);
    rotatedOrder3.rotation = 4;
    FastClearTextureFacts lossy = facts(70, 4, 1);
    lossy.hasMetadata = true;
    lossy.metadataLevels = 2;
    lossy.footprint = 1;
    FastClearTextureFacts lossyRatio7 = lossy;
    lossyRatio7.pixelFormat = 90;
    FastClearTextureFacts lossy3 = lossy;
    lossy3.footprint = 3;
    FastClearTextureFacts tiled = facts(70, 4, 2);
    tiled.width = 100;
    FastClearTextureFacts threeBytes = facts(30, 3, 1);
    FastClearTextureFacts sampled16x8 = facts(70, 4, 1);
    sampled16x8.sampleCount = 4;
    sampled16x8.macroblock16x8 = true;

    const std::vector<uint8_t> rgba{0x11, 0x22, 0x33, 0x44};
    const std::vector<uint8_t> sixteen{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::vector<uint8_t> channels{0xc0, 0xff, 0, 0, 0, 0, 0xc0, 0xff};
    const std::vector<Case> cases{
        {"4 bytes, order 1", order1x4, rgba, 0, 2,
         {{"clearPatternLow", 0xEEEEEEEE44332211ull}, {"clearPatternHigh", kE8}, {"texelCode", 0x03030303},
          {"extentX", 3}, {"extentY", 4}, {"originX", 1}, {"originY", 2}, {"tileRowPitch", kE4},
          {"sampleCount", 1}, {"compressionRatio", 8}, {"macroblockMode", 0}, {"memoryOrder2", 0}}},
        {"1 byte", order1x1, {0xAB}, 0, 1,
         {{"clearPatternLow", 0xEEEEEEEEABABABABull}, {"clearPatternHigh", kE8}, {"texelCode", 0x60606060}}},
        {"2 bytes, 32-wide tiles", tiles32, {0x12, 0x34}, 0, 4,
         {{"clearPatternLow", 0x3412341234123412ull}, {"clearPatternHigh", kE8}, {"texelCode", 0x01010101},
          {"macroblockMode", 1}, {"compressionRatio", 8}, {"tileRowPitch", kE4}}},
        {"16 bytes", order1x16, sixteen, 0, 8,
         {{"clearPatternLow", 0x0807060504030201ull}, {"clearPatternHigh", 0x100F0E0D0C0B0A09ull},
          {"texelCode", 0x07070707}}},
        {"ten-bit channels", tenBit, channels, 0, 3,
         {{"clearPatternLow", 0x0003FFFFC00003FFull}, {"clearPatternHigh", 0xEEEEEEEEEEEEFFC0ull},
          {"texelCode", 0x04040404}}},
        {"rotation 4 needs order 3", rotatedOrder1, rgba, 0, 2,
         {{"extentX", 3}, {"extentY", 4}, {"originX", 1}, {"originY", 2}}},
        {"rotation 4, order 3 swaps", rotatedOrder3, rgba, 0, 2,
         {{"extentX", 4}, {"extentY", 3}, {"originX", 2}, {"originY", 1}, {"memoryOrder2", 0}}},
        {"lossy level inside metadata", lossy, rgba, 1, 2, {{"compressionRatio", 6}}},
        {"lossy format of ratio 7", lossyRatio7, rgba, 0, 2, {{"compressionRatio", 7}}},
        {"footprint 3", lossy3, rgba, 0, 2, {{"compressionRatio", 4}}},
        {"lossy level beyond metadata", lossy, rgba, 2, 2, {{"compressionRatio", 8}}},
        {"order 2, width 100", tiled, rgba, 0, 2, {{"tileRowPitch", 8192}, {"memoryOrder2", 1}}},
        {"order 2, level 1 is one tile across", tiled, rgba, 1, 2, {{"tileRowPitch", 4096}}},
        {"3 bytes write six", threeBytes, {1, 2, 3}, 0, 2,
         {{"clearPatternLow", 0xEEEE030201030201ull}, {"texelCode", 0x02020202}}},
        {"4 samples, 16 by 8 macroblock", sampled16x8, rgba, 0, 2, {{"sampleCount", 4}, {"macroblockMode", 2}}},
        {"short value repeats", order1x4, {0x5A}, 0, 2, {{"clearPatternLow", 0xEEEEEEEE5A5A5A5Aull}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastClearArguments a = staleRecord();
        uint32_t multiplier = 0;
        ASSERT_TRUE(BlitDispatchParametersGen2_2::setupFastClearArguments(a, multiplier, c.value, c.facts, c.level,
                                                                         1, 2, 3, 4));
        EXPECT_EQ(multiplier, c.multiplier);
        EXPECT_EQ(mismatches(a, c.expected), "");
    }
}

TEST(FastClearArguments, ClearToBlackWritesBlocksAndModesOnly)
{
    FastClearTextureFacts t = facts(70, 4, 2);
    t.sampleCount = 2;
    t.interchange32 = true;  // mode 1 wins over the 16 by 8 macroblock
    t.macroblock16x8 = true;
    t.rotation = 4;
    FastClearArguments a = staleRecord();
    BlitDispatchParametersGen2_3::setupFastClearToBlackArguments(a, t, 1, 2, 3, 4);
    EXPECT_EQ(mismatches(a, {{"clearPatternLow", kE8}, {"clearPatternHigh", kE8}, {"texelCode", 0},
                             {"extentX", 3}, {"extentY", 4}, {"originX", 1}, {"originY", 2},
                             {"tileRowPitch", kE4}, {"sampleCount", 2}, {"compressionRatio", 0xEEEE},
                             {"macroblockMode", 1}, {"memoryOrder2", 1}}),
              "");
}

// Planes whose pattern would not fit the 16-byte field, and empty values, leave the record as it was.
TEST(FastClearArguments, RefusedPlanesWriteNothing)
{
    struct Case {
        const char* name;
        FastClearTextureFacts facts;
        std::vector<uint8_t> value;
    };
    FastClearTextureFacts wide8 = facts(115, 8, 3);
    wide8.hasMetadata = true;
    wide8.metadataLevels = 1;
    wide8.interchange32 = true;
    FastClearTextureFacts wide16 = wide8;
    wide16.bytesPerPixel = 16;
    const std::vector<Case> cases{
        {"32-wide tiles, 8 bytes per pixel", wide8, std::vector<uint8_t>(8, 0x77)},
        {"32-wide tiles, 16 bytes per pixel", wide16, std::vector<uint8_t>(16, 0x77)},
        {"empty value", facts(70, 4, 1), {}},
        {"plane without bytes", facts(70, 0, 1), {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastClearArguments a = staleRecord();
        uint32_t multiplier = 99;
        EXPECT_FALSE(BlitDispatchParametersGen2_2::setupFastClearArguments(a, multiplier, c.value, c.facts, 0, 0,
                                                                          0, 1, 1));
        EXPECT_EQ(multiplier, 99u);
        EXPECT_EQ(std::vector<uint8_t>(std::begin(a.bytes), std::end(a.bytes)), std::vector<uint8_t>(48, 0xEE));
    }
    EXPECT_EQ(BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(wide8), 32u);
    EXPECT_FALSE(isFastClearTexelSize(32));
}

class FastClearTextureFactsTest : public ::testing::Test, public TarnTest::TextureDeviceFixture {};

// The facts of device textures: a compressed tiled plane and a plain one.
TEST_F(FastClearTextureFactsTest, ReadFromTextures)
{
    TextureGen4Params p = TarnTest::texture2D(70, 256, 256, 3);
    p.usage = KLNTextureUsageShaderRead;
    p.compressionSettings = TarnTextureCompressionSettings::make(0, 3, 0, 0);
    auto compressed = make(p);
    ASSERT_TRUE(compressed->valid && compressed->hasCompressionMetadata());
    const FastClearTextureFacts f = fastClearTextureFacts(*compressed, 0);
    EXPECT_EQ(f.bytesPerPixel, 4u);
    EXPECT_TRUE(f.hasMetadata);
    EXPECT_EQ(f.metadataLevels, compressed->compressedLevelCount());
    EXPECT_EQ(f.footprint, 3u);
    EXPECT_FALSE(f.interchange32);
    EXPECT_EQ(f.width, 256u);
    EXPECT_EQ(BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(*compressed, 0), 4u);

    TextureGen4Params q = TarnTest::texture2D(70, 100, 64);
    auto plain = make(q);
    const FastClearTextureFacts g = fastClearTextureFacts(*plain, 0);
    EXPECT_FALSE(g.hasMetadata);
    EXPECT_EQ(g.metadataLevels, 0u);
}

} // namespace
