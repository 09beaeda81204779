// The compressed region dispatch: codec configurations, format classes, which routine a texture state gets (or why
// it is refused), and region copies through the texture's public write and read entries.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "platform/plinth/plinth.h"
#include "tests/texture/texture_test_support.h"
#include "texture/compression_metadata.h"
#include "texture/texture_format.h"
#include "texture_access/compressed_region_dispatch.h"

namespace {

using namespace Tarn;
using TarnTest::texture2D;
using Path = CompressedRegionPath;
using Refusal = CompressedRegionRefusal;

// The footprint byte is bits 8 to 15. Values 1 to 3 name the configuration directly and bit 3 is
// then ignored, so 0x0108 and 0x0100 both give 1. With a zero byte, bit 3 decides: set gives 0,
// clear gives 4. A byte above 3 gives 4 whatever bit 3 says, as 0x0400 and 0x0408 show.
TEST(CompressedRegionDispatch, CodecConfigurationReadsBit3AndTheFootprintByteOnly)
{
    // The wide values prove the masking. 0xFFFF0000 has a zero footprint byte and bit 3 clear, so
    // it gives 4, and 0xABCD000301 has the low 16 bits 0x0301, so its byte is 3 and the high bits
    // must not leak in.
    const struct {
        uint64_t settings;
        uint32_t config;
    } cases[] = {
        {0x0000, 4},       {0x0008, 0},       {0x0001, 4},         {0x0009, 0},       {0x0100, 1},
        {0x0200, 2},       {0x0300, 3},       {0x0108, 1},         {0x0208, 2},       {0x0308, 3},
        {0x0400, 4},       {0x0408, 4},       {0xFF00, 4},         {0xFFFF0000, 4},   {0x12340008, 0},
        {0xABCD000301, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(getCompressionCodecConfig(c.settings), c.config) << std::hex << c.settings;
}

// A pixel format's class depends on the path asking for it, so one format can be served losslessly
// and still have no class at a footprint. Format 70 is class 15 in interchange tiles that are not
// 32 wide, at footprint 3 and lossless, but has none on the 32-wide and footprint 1 paths.
TEST(CompressedRegionDispatch, FormatClassesByPath)
{
    constexpr int none = kNoCodecPixelFormat;
    // Interchange 32-wide, interchange other, footprint 3, footprint 1, lossless.
    const struct {
        uint64_t pixelFormat;
        // Indexed by the numeric value of the path, since the loop casts 0 to 4 to Path.
        // Reordering the enumerators without reordering these columns would compare the wrong
        // pairs.
        int classes[5];
    } cases[] = {
        {10, {0, 0, 0, none, 0}},          {12, {0, none, 0, none, 0}},      {253, {none, none, none, none, 0}},
        {576, {1, none, none, none, none}}, {647, {2, none, none, none, none}}, {20, {3, 3, 3, none, 3}},
        {250, {none, none, none, none, 3}}, {34, {none, 4, 4, none, 4}},      {644, {none, 5, none, none, none}},
        {40, {none, none, none, none, 7}},  {41, {none, none, none, none, 10}}, {66, {none, none, none, none, 11}},
        {586, {none, 13, none, none, 13}},  {93, {none, none, none, none, 14}}, {70, {none, 15, 15, none, 15}},
        {300, {none, none, 15, none, 15}},  {252, {none, none, none, none, 16}}, {255, {none, none, none, none, 16}},
        {260, {none, none, none, none, 16}}, {105, {none, none, 17, none, 17}}, {556, {none, none, none, none, 18}},
        {641, {none, 19, none, 19, 19}},    {323, {none, none, 20, none, 20}}, {0, {none, none, none, none, none}},
        {2, {none, none, none, none, none}}, {21, {none, none, none, none, none}}, {649, {none, none, none, none, none}},
    };
    for (const auto& c : cases)
        for (int p = 0; p < 5; ++p)
            EXPECT_EQ(codecPixelFormatFor(c.pixelFormat, Path(p)), c.classes[p]) << c.pixelFormat << " path " << p;
}

// ---------------------------------------------------------------------------------------------------------------
// Routine choice

class CompressedRegionChoiceTest : public ::testing::Test, public TarnTest::TextureDeviceFixture {};

// Each row sets a texture state and names either the refusal or the full routine key. The refusals
// have an order of their own: format 70 twiddled at footprint 2 is refused for the footprint, not
// for being lossy and twiddled, so a change to the order of the checks shows up here even if the
// same states stay refused.
TEST_F(CompressedRegionChoiceTest, RoutineByFormatSamplesOrderFootprintAndDimension)
{
    // The fields follow CompressedRegionRoutineKey: codec pixel format, samples, raw-writing flag,
    // subblock order, footprint, memory order. The flag is 1 for configuration 4 alone, so
    // settings 0x0700 expect flag 1 with footprint 0. In the served rows the subblock order is 2
    // for 32-wide interchange tiles and 1 for 16-wide ones; in the other memory orders it is 3 for
    // class 20 and 0 for the rest.
    struct Key {
        int pf, n, flag, so, fp, mo;
    };
    const struct Case {
        uint64_t pixelFormat;
        uint32_t samples;
        uint8_t order;
        uint64_t settings;
        bool volume;
        Refusal refusal;
        Key key; // when served
    } cases[] = {
        // Lossless: configuration 4 (bit 3 clear) takes the raw-writing variant.
        {70, 1, 2, 0x0000, false, Refusal::None, {15, 1, 1, 0, 0, 2}},
        {70, 1, 2, 0x0008, false, Refusal::None, {15, 1, 0, 0, 0, 2}},
        {70, 1, 1, 0x0000, false, Refusal::None, {15, 1, 1, 0, 0, 1}},
        {70, 8, 1, 0x0009, false, Refusal::None, {15, 8, 0, 0, 0, 1}},
        {70, 1, 2, 0x0700, false, Refusal::None, {15, 1, 1, 0, 0, 2}},
        {255, 2, 2, 0x0008, false, Refusal::None, {16, 2, 0, 0, 0, 2}},
        {123, 4, 2, 0x0008, false, Refusal::None, {20, 4, 0, 3, 0, 2}},
        {40, 8, 2, 0x0000, false, Refusal::None, {7, 8, 1, 0, 0, 2}},
        {123, 3, 2, 0x0008, false, Refusal::SampleCount, {}},
        {576, 1, 2, 0x0008, false, Refusal::NoClass, {}},
        // Lossy in the GPU-native orders.
        {70, 4, 2, 0x0300, false, Refusal::None, {15, 4, 0, 0, 3, 2}},
        {323, 8, 2, 0x0308, false, Refusal::None, {20, 8, 0, 3, 3, 2}},
        {552, 2, 2, 0x0100, false, Refusal::None, {19, 2, 0, 0, 1, 2}},
        {70, 1, 2, 0x0100, false, Refusal::NoClass, {}},
        {552, 1, 2, 0x0300, false, Refusal::NoClass, {}},
        {40, 1, 2, 0x0300, false, Refusal::NoClass, {}},
        {252, 1, 2, 0x0300, false, Refusal::NoClass, {}},
        {70, 1, 1, 0x0300, false, Refusal::LossyTwiddled, {}},
        {552, 1, 1, 0x0100, false, Refusal::LossyTwiddled, {}},
        {70, 1, 2, 0x0200, false, Refusal::Footprint2, {}},
        {70, 1, 1, 0x0208, false, Refusal::Footprint2, {}},
        // 3D: single-sample routines, whatever the sample count field says.
        {70, 4, 2, 0x0300, true, Refusal::None, {15, 1, 0, 0, 3, 2}},
        {123, 1, 1, 0x0000, true, Refusal::None, {20, 1, 1, 3, 0, 1}},
        {260, 1, 2, 0x0008, true, Refusal::None, {16, 1, 0, 0, 0, 2}},
        {70, 1, 2, 0x0200, true, Refusal::Footprint2, {}},
        // Interchange tiling without a surface: the tile width of the format's plane 0 picks the subblock order.
        {20, 1, 3, 0x0008, false, Refusal::None, {3, 1, 0, 2, 0, 3}},
        {10, 1, 3, 0x0200, false, Refusal::None, {0, 1, 0, 2, 2, 3}},
        {1, 1, 3, 0x0000, false, Refusal::None, {0, 1, 1, 1, 0, 3}},
        {30, 1, 3, 0x0200, false, Refusal::None, {4, 1, 0, 1, 2, 3}},
        {70, 1, 3, 0x0308, false, Refusal::None, {15, 1, 0, 1, 3, 3}},
        {90, 1, 3, 0x0100, false, Refusal::None, {13, 1, 0, 1, 1, 3}},
        {70, 4, 3, 0x0008, false, Refusal::InterchangeMultisample, {}},
        {70, 1, 3, 0x0008, true, Refusal::InterchangeVolume, {}},
        {40, 1, 3, 0x0008, false, Refusal::NoClass, {}},
        // The container classes are interchange-only: 32-wide tiles for one channel, 16-wide for two.
        {576, 1, 3, 0x0008, false, Refusal::None, {1, 1, 0, 2, 0, 3}},
        {603, 1, 3, 0x0300, false, Refusal::None, {2, 1, 0, 2, 3, 3}},
        {578, 1, 3, 0x0000, false, Refusal::None, {5, 1, 1, 1, 0, 3}},
        {605, 1, 3, 0x0100, false, Refusal::None, {6, 1, 0, 1, 1, 3}},
        {576, 1, 2, 0x0008, false, Refusal::NoClass, {}},
        // Four 16-bit channels, every sample count.
        {110, 2, 1, 0x0000, false, Refusal::None, {18, 2, 1, 0, 0, 1}},
        {313, 8, 2, 0x0300, false, Refusal::None, {18, 8, 0, 0, 3, 2}},
        {556, 4, 2, 0x0008, false, Refusal::None, {18, 4, 0, 0, 0, 2}},
        {116, 1, 2, 0x0300, false, Refusal::NoClass, {}},
    };
    // One real texture serves all the rows. Its fields are overwritten in place and nothing is
    // laid out again, so the rows can hold states that were never created as textures, such as a
    // sample count of 3. No pixels are copied here.
    auto base = make(texture2D(70, 64, 64));
    for (const Case& c : cases) {
        HAL300::Texture& t = *base;
        t.pixelFormat = c.pixelFormat;
        // The format record has to change together with the pixel format number. In the
        // interchange order without a surface, the tile width comes from the record, and that is
        // how formats 10 and 1 share class 0 but expect subblock orders 2 and 1.
        t.format = HAL300::TextureFormatTable::shared().formatForPixelFormat(c.pixelFormat);
        t.sampleCount = c.samples;
        t.hwLayout.memoryOrder = c.order;
        t.compressionSettings = c.settings;
        // Whether the texture is a volume is an argument, not read from the texture, which stays
        // two-dimensional throughout. That is why a row with 4 samples and volume set expects a
        // key with 1 sample.
        const CompressedRegionChoice choice = chooseCompressedRegionRoutine(t, c.volume);
        const std::string what = std::to_string(c.pixelFormat) + " samples " + std::to_string(c.samples) + " order " +
                                 std::to_string(c.order) + " settings " + std::to_string(c.settings);
        EXPECT_EQ(int(choice.refusal), int(c.refusal)) << what;
        EXPECT_EQ(choice.served(), c.refusal == Refusal::None) << what;
        // A refused row leaves its expected key empty, so there is nothing to compare.
        if (!choice.served()) continue;
        const CompressedRegionRoutineKey want{uint8_t(c.key.pf), uint8_t(c.key.n),  uint8_t(c.key.flag),
                                              uint8_t(c.key.so), uint8_t(c.key.fp), uint8_t(c.key.mo)};
        // The key is compared as a whole, so the message spells out its fields. They are bytes and
        // would print as characters without the casts to int.
        EXPECT_TRUE(choice.key == want) << what << ": class " << int(choice.key.codecPixelFormat) << " n "
                                        << int(choice.key.samples) << " flag " << int(choice.key.flag) << " order "
                                        << int(choice.key.subblockOrder) << " fp " << int(choice.key.footprint)
                                        << " mo " << int(choice.key.memoryOrder);
    }
}

// Interchange slots step by the layout's tile: 40 bytes per subblock of a two-8-bit-channel plane at footprint 2
// (the codec writes at most 32), 16 per subblock of a one-8-bit-channel 32-pixel tile at footprint 3.
TEST_F(CompressedRegionChoiceTest, InterchangeRoutinesTakeTheLayoutsSlotAndTile)
{
    // A macroblock holds one subblock per 8 x 4 pixels, so a 16 x 16 tile has 8 and a 32 x 32 tile
    // has 32. The slot is that count times the bytes per subblock: 8 * 40 = 320 for format 30 at
    // footprint 2, 32 * 16 = 512 for format 10 at footprint 3, and 32 * 48 = 1536 for format 20 at
    // footprint 1.
    const struct {
        uint64_t pixelFormat, settings;
        uint32_t width, height, slot;
    } cases[] = {
        {30, 0x0200, 16, 16, 320}, {30, 0x0300, 16, 16, 256}, {10, 0x0300, 32, 32, 512},
        {20, 0x0100, 32, 32, 1536}, {70, 0x0100, 16, 16, 768}, {1, 0x0000, 16, 16, 256},
    };
    auto t = make(texture2D(70, 64, 64));
    t->hwLayout.memoryOrder = kTarnMemoryOrderInterchange;
    for (const auto& c : cases) {
        t->pixelFormat = c.pixelFormat;
        t->format = HAL300::TextureFormatTable::shared().formatForPixelFormat(c.pixelFormat);
        t->compressionSettings = c.settings;
        const CompressedRegionChoice choice = chooseCompressedRegionRoutine(*t, false);
        // Fatal rather than a plain expectation, because the lines below dereference the routine,
        // which a refused choice does not provide.
        ASSERT_TRUE(choice.served()) << c.pixelFormat;
        EXPECT_EQ(choice.routine->macroblockWidth, c.width) << c.pixelFormat;
        EXPECT_EQ(choice.routine->macroblockHeight, c.height) << c.pixelFormat;
        EXPECT_EQ(choice.routine->slotBytes, c.slot) << c.pixelFormat;
    }
}

// With a shared surface the surface's tile decides, and a tile or slot that is not the routine's is refused.
TEST_F(CompressedRegionChoiceTest, SharedSurfaceTileGeometryChoosesOrRefuses)
{
    // The plane's fields are rewritten for each row while the texture keeps pointing at the same
    // surface, so the choice has to read the tile geometry at the time of the call and must not
    // keep an earlier answer.
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(4096, 1);
    PlinthPlane& plane = s->planes[0];
    // Format 20 suits this test because it has class 3 both for 32-wide tiles and for other
    // interchange tiles. A refusal below therefore comes from the geometry and not from a lack of
    // class.
    auto t = make(texture2D(20, 64, 64));
    t->hwLayout.memoryOrder = kTarnMemoryOrderInterchange;
    t->compressionSettings = 0x0008;
    t->plinth = s.get();
    // The tile bytes must equal the lossless slot of the routine: 32 * 32 * 2 = 2048 and 16 * 16 *
    // 2 = 512 for this two-byte format. A 16 x 16 tile of 1024 bytes has a known shape but the
    // wrong step between tiles, which would put the second tile at the wrong address, so it is
    // refused.
    const struct {
        uint32_t tileWidth, tileHeight;
        uint64_t tileBytes;
        Refusal refusal;
        int subblockOrder;
    } cases[] = {
        {32, 32, 2048, Refusal::None, 2},
        {16, 16, 512, Refusal::None, 1},
        {0x120, 32, 2048, Refusal::InterchangeGeometry, 0}, // 288 wide: chosen as 32 by its low byte, not a 32 tile
        {16, 16, 1024, Refusal::InterchangeGeometry, 0},
        {16, 8, 512, Refusal::InterchangeGeometry, 0},
        {8, 8, 512, Refusal::InterchangeGeometry, 0},
    };
    for (const auto& c : cases) {
        plane.compressedTileWidth = c.tileWidth;
        plane.compressedTileHeight = c.tileHeight;
        plane.bytesPerTileData = c.tileBytes;
        const CompressedRegionChoice choice = chooseCompressedRegionRoutine(*t, false);
        EXPECT_EQ(int(choice.refusal), int(c.refusal)) << c.tileWidth << "x" << c.tileHeight << " " << c.tileBytes;
        if (choice.served()) {
            EXPECT_EQ(choice.key.subblockOrder, c.subblockOrder);
        }
    }
    // The test set this pointer by hand, so it also takes it out while both objects are still
    // alive.
    t->plinth = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Region copies through the public entries

// A compressed texture with its body and metadata in memory of exactly their size, each followed by canaries.
struct CompressedTexture {
    static constexpr size_t kCanaryBytes = 64;
    // The texture holds raw addresses into the two vectors below. The unique_ptr makes the struct
    // move-only, and moving a vector hands over its buffer, so those addresses stay good when the
    // struct is returned. Resizing either vector afterwards would leave the texture pointing at
    // freed memory.
    std::unique_ptr<HAL300::Texture> texture;
    std::vector<uint8_t> body, metadata;
    // Sizes without the canaries, and so also the offsets at which the canaries begin.
    uint64_t bodyBytes = 0, metadataBytes = 0;

    // Valid only for a texture that compressed() has backed with memory. After its early return
    // both vectors are empty and there is nothing to index.
    bool canariesIntact() const
    {
        for (size_t i = 0; i < kCanaryBytes; ++i)
            if (body[bodyBytes + i] != 0xCD || metadata[metadataBytes + i] != 0xCD) return false;
        return true;
    }
};

class CompressedRegionEntryTest : public ::testing::Test, public TarnTest::TextureDeviceFixture {
protected:
    // Creates the texture, then gives it memory of exactly the size its layout asks for. If the
    // texture is invalid or has no compression metadata, it is returned without memory, so callers
    // assert both before they write or read.
    CompressedTexture compressed(const TextureGen4Params& p)
    {
        CompressedTexture c;
        c.texture = make(p);
        if (!c.texture->valid || !c.texture->hasCompressionMetadata()) return c;
        const Texture* meta = c.texture->getCompressionMetadata()->metadataPlanes[0].get();
        c.bodyBytes = c.texture->getPlaneSize<1>(0, false);
        c.metadataBytes = meta->getPlaneSize<1>(0, true);
        // The body itself is also filled with the canary value, so body and canaries start out
        // alike. The canaries lie directly after the last byte of the layout, where a slot
        // computed one too far would land.
        c.body.assign(c.bodyBytes + CompressedTexture::kCanaryBytes, 0xCD);
        c.metadata.assign(c.metadataBytes + CompressedTexture::kCanaryBytes, 0xCD);
        c.texture->cpuAddress = c.body.data();
        // Placement comes before initialization, which takes no address of its own and fills the
        // metadata where it was placed. Without these states a first write to part of a macroblock
        // would merge with metadata that means nothing.
        c.texture->compressionMetadata->placeMetadata(0, c.bodyBytes, c.metadata.data());
        c.texture->compressionMetadata->initializeMetadata();
        return c;
    }
    // A fixed seed keeps failures repeatable. GoogleTest builds a new fixture for each test, so
    // the sequence starts afresh in each one and does not depend on which tests ran before.
    std::mt19937 rng{36};
};

// Pixels of an image: random, or (for lossy footprints) constant over every 8 x 4 block, which each footprint
// stores exactly.
std::vector<uint8_t> pixelsOf(std::mt19937& rng, uint32_t w, uint32_t h, uint32_t pixelBytes, bool blocky)
{
    std::vector<uint8_t> image(uint64_t(w) * h * pixelBytes);
    // One pixel value per 8 x 4 block, with partial blocks at the right and bottom edges rounded
    // up. For a width of 40 that is 5 blocks a row, so pixel (9, 5) takes block 1 * 5 + 1 = 6.
    std::vector<uint8_t> block(uint64_t(divCeil(w, 8)) * divCeil(h, 4) * pixelBytes);
    for (auto& b : block) b = uint8_t(rng());
    for (auto& b : image) b = uint8_t(rng());
    // The blocks are counted from the top of the whole image. A caller that stacks depth planes in
    // one image needs a plane height that is a multiple of 4, or a block would straddle two
    // planes. The rows that use blocky images have a depth of 1.
    if (blocky)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                std::memcpy(&image[(uint64_t(y) * w + x) * pixelBytes],
                            &block[(uint64_t(y / 4) * divCeil(w, 8) + x / 8) * pixelBytes], pixelBytes);
    return image;
}

// Each row goes through the same steps: write the whole level, overwrite an inner region, apply
// the same overwrite to a plain image in memory, read the level back and compare. The region write
// is the harder part, since it has to keep the old pixels of the macroblocks it covers in part.
TEST_F(CompressedRegionEntryTest, WritesAndReadsRoundTripForEveryServedRow)
{
    using S = TarnTextureCompressionSettings;
    const struct Row {
        const char* name;
        uint64_t pixelFormat;
        uint32_t samples;
        uint8_t order;
        uint64_t settings;
        uint32_t width, height, depth;
    } rows[] = {
        {"rgba8 twiddled raw-writing", 70, 1, 1, S::kForceCompression, 40, 24, 1},
        {"rgba8 tiled", 70, 1, 2, S::kForceCompression | S::kExplicit, 64, 64, 1},
        {"rgba8 4 samples", 70, 4, 2, S::kForceCompression, 32, 32, 1},
        {"r16 2 samples twiddled", 20, 2, 1, S::kForceCompression | S::kExplicit, 48, 20, 1},
        {"rgba32 8 samples", 123, 8, 2, S::kForceCompression, 16, 16, 1},
        {"rg8 footprint 3", 30, 1, 2, S::make(S::kForceCompression, 3, 0, 0), 64, 64, 1},
        {"rgba10x6 footprint 1", 552, 2, 2, S::make(S::kForceCompression, 1, 0, 0), 32, 32, 1},
        {"rgba8 volume", 70, 1, 2, S::kForceCompression, 24, 16, 4},
        {"rg8 volume twiddled", 30, 1, 1, S::kForceCompression | S::kExplicit, 40, 20, 3},
        {"r8 32-pixel tiles raw-writing", 10, 1, 3, S::kForceCompression, 64, 48, 1},
        {"r8 32-pixel tiles footprint 2", 10, 1, 3, S::make(S::kForceCompression, 2, 0, 0), 64, 64, 1},
        {"r16 32-pixel tiles footprint 3", 20, 1, 3, S::make(S::kForceCompression, 3, 0, 0), 48, 40, 1},
        {"r8 16-pixel tiles", 1, 1, 3, S::kForceCompression | S::kExplicit, 40, 40, 1},
        {"rg8 16-pixel tiles footprint 2", 30, 1, 3, S::make(S::kForceCompression, 2, 0, 0), 48, 48, 1},
        {"rgba8 16-pixel tiles footprint 1", 70, 1, 3, S::make(S::kForceCompression, 1, 0, 0), 48, 32, 1},
        {"rgb10a2 16-pixel tiles", 90, 1, 3, S::kForceCompression | S::kExplicit, 32, 32, 1},
    };
    for (const Row& r : rows) {
        auto p = texture2D(r.pixelFormat, r.width, r.height);
        p.requestedOrder = r.order;
        p.sampleCount = r.samples;
        if (r.samples > 1) p.textureType = KLNTextureType2DMultisample;
        if (r.depth > 1) p.textureType = KLNTextureType3D, p.depth = r.depth;
        p.compressionSettings = r.settings;
        CompressedTexture c = compressed(p);
        ASSERT_TRUE(c.texture && c.texture->valid && c.texture->hasCompressionMetadata()) << r.name;
        // The order in the parameters is a request. Without this check a row could pass while
        // exercising the routines of another memory order.
        ASSERT_EQ(c.texture->memoryOrder(), r.order) << r.name;
        const bool lossy = c.texture->isLossy();
        const uint32_t B = c.texture->bytesPerElement(0), w = r.width, h = r.height, d = r.depth;
        const uint64_t rowBytes = uint64_t(w) * B, imageBytes = rowBytes * h;

        // A state that gets no routine is reported on stderr and copies nothing. Capturing from
        // before the first write to after the read lets the empty-output check below show that
        // none of the three calls was refused.
        testing::internal::CaptureStderr();
        // The whole level, then a region off every macroblock edge (off the 8 x 4 grid only where lossless) over
        // the inner depth planes.
        std::vector<uint8_t> expected = pixelsOf(rng, w, h * d, B, lossy);
        std::vector<uint8_t> region = pixelsOf(rng, w, h * d, B, lossy);
        c.texture->writeRegion(0, 0, 0, w, h, d, 0, 0, expected.data(), rowBytes, imageBytes);
        // Lossless, a 40 x 24 level gets a region of 33 x 15 at (3, 5), which cuts through
        // subblocks and quads. Lossy, a 64 x 64 level gets 48 x 56 at (8, 4): still off the
        // macroblock edges, but on the 8 x 4 grid, so the blocks remain constant and can be
        // compared exactly.
        const uint32_t x0 = lossy ? 8 : 3, y0 = lossy ? 4 : 5, rw = w - x0 - (lossy ? 8 : 4), rh = h - y0 - 4;
        // A depth of 4 writes planes 1 and 2, and a depth of 3 writes plane 1, so the first and
        // last planes must keep their pixels. A depth of 2 would leave an empty region; rows use 1
        // or at least 3.
        const uint32_t z0 = d > 1 ? 1 : 0, rd = d > 1 ? d - 2 : 1;
        // The region's pixels are those of a second image at the same places (blocks stay whole when lossy).
        const uint8_t* regionFirst = region.data() + z0 * imageBytes + y0 * rowBytes + uint64_t(x0) * B;
        // The source is a window in a full-size image, so the row and image pitches are those of
        // the level and not of the region. This makes the copy step over bytes that do not belong
        // to the region.
        c.texture->writeRegion(x0, y0, z0, rw, rh, rd, 0, 0, regionFirst, rowBytes, imageBytes);
        // The model of the result: the same overwrite done with plain row copies, independent of
        // the codec and of the placement.
        for (uint32_t k = 0; k < rd; ++k)
            for (uint32_t j = 0; j < rh; ++j)
                std::memcpy(&expected[(z0 + k) * imageBytes + (y0 + j) * rowBytes + uint64_t(x0) * B],
                            regionFirst + k * imageBytes + j * rowBytes, uint64_t(rw) * B);
        // Filled with a fixed value so that pixels the read skips show up as differences and do
        // not pass as zeros.
        std::vector<uint8_t> back(expected.size(), 0x5A);
        c.texture->readRegion(0, 0, 0, w, h, d, 0, 0, back.data(), rowBytes, imageBytes);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.name;
        if (r.pixelFormat == 552) {
            // Footprint 1 of four 10-bit channels keeps a constant block to within a few steps of its channels.
            int worst = 0;
            // Each channel is a little-endian 16-bit value with its 10 bits at the top, so the
            // shift by 6 drops the low bits. The limit below is thus 3 steps out of 1023.
            for (size_t i = 0; i + 1 < back.size(); i += 2) {
                const int got = (back[i] | back[i + 1] << 8) >> 6, want = (expected[i] | expected[i + 1] << 8) >> 6;
                worst = std::max(worst, std::abs(got - want));
            }
            EXPECT_LE(worst, 3) << r.name;
        } else {
            EXPECT_TRUE(back == expected) << r.name;
        }
        EXPECT_TRUE(c.canariesIntact()) << r.name;
        // What was written is compressed data, not the pixels: the body is not the image (raw-writing rows
        // included, whose subblocks hold their pixels in quad order).
        EXPECT_NE(std::memcmp(c.body.data(), expected.data(), std::min<uint64_t>(rowBytes, c.bodyBytes)), 0) << r.name;
    }
}

// A texture state the dispatch does not serve is reported and copies nothing, either way.
TEST_F(CompressedRegionEntryTest, RefusedStatesAreReportedAndCopyNothing)
{
    using S = TarnTextureCompressionSettings;
    // Created in a state that is served, with real memory and metadata. The loop then changes
    // fields one state at a time, so a refusal comes from the dispatch and not from a texture that
    // could not be made.
    auto p = texture2D(70, 32, 32);
    p.requestedOrder = kTarnMemoryOrderTiled;
    p.compressionSettings = S::kForceCompression;
    CompressedTexture c = compressed(p);
    ASSERT_TRUE(c.texture && c.texture->hasCompressionMetadata());
    // One refusal of each kind: a footprint the tiled order does not take, a lossy footprint in
    // the twiddled order, and a format whose class exists for lossless but not for footprint 3.
    const struct {
        const char* name;
        uint64_t settings;
        uint8_t order;
        uint64_t pixelFormat;
    } cases[] = {
        {"footprint 2 tiled", S::make(S::kForceCompression, 2, 0, 0), 2, 70},
        {"footprint 3 twiddled", S::make(S::kForceCompression, 3, 0, 0), 1, 70},
        {"class without a footprint-3 routine", S::make(S::kForceCompression, 3, 0, 0), 2, 40},
    };
    const std::vector<uint8_t> pixels = pixelsOf(rng, 16, 16, 4, false);
    for (const auto& k : cases) {
        c.texture->compressionSettings = k.settings;
        c.texture->hwLayout.memoryOrder = k.order;
        c.texture->pixelFormat = k.pixelFormat;
        // These copies include the canaries, so the comparison below covers the whole allocation
        // and not just the slots of the 16 x 16 region.
        const std::vector<uint8_t> body = c.body, metadata = c.metadata;
        testing::internal::CaptureStderr();
        c.texture->writeRegion(0, 0, 0, 16, 16, 1, 0, 0, pixels.data(), 64, 0);
        // The destination gets a known fill, because a refused read must leave the caller's buffer
        // as it was and not clear it.
        std::vector<uint8_t> back(pixels.size(), 0x33);
        c.texture->readRegion(0, 0, 0, 16, 16, 1, 0, 0, back.data(), 64, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("No copy routine for this pixel format, sample count and memory order"), std::string::npos)
            << k.name << ": " << err;
        EXPECT_TRUE(c.body == body && c.metadata == metadata) << k.name;
        EXPECT_EQ(back, std::vector<uint8_t>(pixels.size(), 0x33)) << k.name;
    }
}


// Raw-writing interchange tiles hold each valid subblock's 32 pixels in quad order, one subblock after another; the
// offsets below are counted by hand: tile row stride, tile slot, subblock, then the byte of the pixel in its quad.
TEST_F(CompressedRegionEntryTest, RawWritingInterchangeTilesPlacePixelsWhereTheLayoutSays)
{
    // Neighbouring pixels differ in both directions, by 7 across and 31 down, so a pixel in the
    // wrong place of its quad changes the byte found.
    const auto pixel = [](uint32_t x, uint32_t y) { return uint8_t(x * 7 + y * 31 + 1); };
    auto p = texture2D(10, 64, 64);
    p.requestedOrder = kTarnMemoryOrderInterchange;
    p.compressionSettings = TarnTextureCompressionSettings::kForceCompression; // configuration 4
    CompressedTexture c = compressed(p);
    ASSERT_TRUE(c.texture && c.texture->hasCompressionMetadata());
    // Two tiles a row at 1024 bytes each. The offsets below build on this stride.
    ASSERT_EQ(c.texture->getStride<1>(0), 2048u);
    std::vector<uint8_t> image(64 * 64);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) image[y * 64 + x] = pixel(x, y);
    c.texture->writeRegion(0, 0, 0, 64, 64, 1, 0, 0, image.data(), 64, 0);
    // Pixel (42, 39) lies in tile (1, 1), at 2048 + 1024 = 3072. Inside the tile it is (10, 7), so
    // subblock 1 * 4 + 1 = 5 adds 160. Inside the subblock it is (2, 3): x = 2 adds 4 and y = 3
    // adds 2 + 8, which gives 3246.
    const struct {
        uint32_t x, y;
        uint64_t offset;
    } places[] = {
        {0, 0, 0},     {1, 0, 1},       {0, 1, 2},       {2, 0, 4},    {0, 2, 8},    {4, 0, 16},
        {8, 0, 32},    {0, 4, 128},     {32, 0, 1024},   {0, 32, 2048}, {42, 39, 3246}, {63, 63, 4095},
    };
    for (const auto& q : places) EXPECT_EQ(c.body[q.offset], pixel(q.x, q.y)) << q.x << "," << q.y;
    // 32 metadata bytes per tile in the tiles' interleaved order, every subblock raw (0x1F).
    for (uint32_t i = 0; i < 4 * 32; ++i) EXPECT_EQ(c.metadata[i], 0x1F) << i;

    // A 33 x 32 level: the second tile has one valid column; its three right subblock columns are cleared and the
    // valid subblocks follow each other 32 bytes apart.
    auto q = texture2D(10, 33, 32);
    q.requestedOrder = kTarnMemoryOrderInterchange;
    q.compressionSettings = TarnTextureCompressionSettings::kForceCompression;
    CompressedTexture e = compressed(q);
    ASSERT_TRUE(e.texture && e.texture->hasCompressionMetadata());
    std::vector<uint8_t> edge(33 * 32);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 33; ++x) edge[y * 33 + x] = pixel(x, y);
    e.texture->writeRegion(0, 0, 0, 33, 32, 1, 0, 0, edge.data(), 33, 0);
    // The second tile's metadata starts at byte 32 and runs row by row, four subblocks a row. The
    // valid column is the leftmost, so k = 0, 4, 8 up to 28 are raw and the others are zero.
    for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(e.metadata[32 + k], k % 4 == 0 ? 0x1F : 0x00) << k;
    // In a full tile the subblock below the first starts at 4 * 32 = 128, but here the cleared
    // subblocks take no space, so pixel (32, 4) is at 32. Pixel (32, 31) is in the eighth valid
    // subblock, on its last row: 7 * 32 + 2 + 8 = 234 past the start of the tile.
    EXPECT_EQ(e.body[1024 + 0], pixel(32, 0));
    EXPECT_EQ(e.body[1024 + 32], pixel(32, 4));
    EXPECT_EQ(e.body[1024 + 34], pixel(32, 5));
    EXPECT_EQ(e.body[1024 + 7 * 32 + 10], pixel(32, 31));
    // Reading back shows that the reader finds the packed subblocks from the metadata as the
    // writer laid them out, again with an odd row pitch of 33.
    std::vector<uint8_t> back(edge.size());
    e.texture->readRegion(0, 0, 0, 33, 32, 1, 0, 0, back.data(), 33, 0);
    EXPECT_EQ(back, edge);
}

// A shared surface whose compressed tiles are 16 pixels wide serves a format that is otherwise 32-wide with the
// 16-pixel routines, its tiles a row of the surface's tile count times its tile bytes apart.
TEST_F(CompressedRegionEntryTest, SharedSurfaceWritesFollowTheSurfacesTileGeometry)
{
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 16, 1);
    PlinthPlane& plane = s->planes[0];
    // A 40 x 20 plane in 16 x 16 tiles rounds up to 3 x 2 tiles. A tile holds 16 * 16 * 2 = 512
    // bytes of data and 8 header bytes, one per 8 x 4 subblock.
    plane.width = 40;
    plane.height = 20;
    plane.addressFormat = 5;
    plane.compressionType = 2;
    plane.compressedTileWidth = plane.compressedTileHeight = 16;
    plane.widthInCompressedTiles = 3;
    plane.heightInCompressedTiles = 2;
    plane.bytesPerTileData = 512;
    plane.bytesPerTileHeader = 8;
    auto p = texture2D(20, 40, 20);
    p.plinth = s.get();
    p.compressionSettings = TarnTextureCompressionSettings::kForceCompression;
    auto t = make(p);
    ASSERT_TRUE(t->valid && t->hasCompressionMetadata());
    // No memory order was requested; the surface alone makes the texture an interchange one.
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderInterchange);
    // The pixels go into the surface's own tile data, while the metadata is kept in a separate
    // vector, so the surface's headers take no part in the copies below.
    t->cpuAddress = PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(s.get(), 0, 0);
    std::vector<uint8_t> metadata(t->getCompressionMetadata()->metadataPlanes[0]->getPlaneSize<1>(0, true) + 64, 0xCD);
    t->compressionMetadata->placeMetadata(0, 0, metadata.data());
    t->compressionMetadata->initializeMetadata();

    const auto pixel = [](uint32_t x, uint32_t y) { return uint16_t(x * 257 + y * 4099 + 3); };
    std::vector<uint16_t> image(40 * 20);
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 40; ++x) image[y * 40 + x] = pixel(x, y);
    testing::internal::CaptureStderr();
    t->writeRegion(0, 0, 0, 40, 20, 1, 0, 0, image.data(), 80, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const uint8_t* data = s->storage();
    // Pixel (17, 9) is in tile 1, at 512. There it is (1, 9), in subblock 2 * 2 = 4 of 64 bytes,
    // which adds 256, and as pixel 1 + 2 = 3 of its subblock it adds 6: 774. The second tile row
    // starts at 3 * 512 = 1536, so its third tile starts at 2560.
    const struct {
        uint32_t x, y;
        uint64_t offset;
    } places[] = {{0, 0, 0}, {17, 9, 774}, {37, 18, 2610}, {39, 19, 2560 + 62}};
    for (const auto& q : places) {
        // Copied out byte by byte, since the storage is a byte buffer and not an array of 16-bit
        // values.
        uint16_t v;
        std::memcpy(&v, data + q.offset, 2);
        EXPECT_EQ(v, pixel(q.x, q.y)) << q.x << "," << q.y;
    }
    std::vector<uint16_t> back(image.size());
    t->readRegion(0, 0, 0, 40, 20, 1, 0, 0, back.data(), 80, 0);
    EXPECT_EQ(back, image);
    t->plinth = nullptr;
}

// Two threads writing the two halves of every 32-pixel tile of a level (each write merges partial tiles on the
// device's queue) lose nothing of each other's pixels.
TEST_F(CompressedRegionEntryTest, ThreadsWritingHalvesOfInterchangeTilesLoseNothing)
{
    auto p = texture2D(10, 64, 32);
    p.requestedOrder = kTarnMemoryOrderInterchange;
    p.compressionSettings = TarnTextureCompressionSettings::kForceCompression | TarnTextureCompressionSettings::kExplicit;
    CompressedTexture c = compressed(p);
    ASSERT_TRUE(c.texture && c.texture->hasCompressionMetadata());
    const std::vector<uint8_t> image = pixelsOf(rng, 64, 32, 1, false);
    // The threads start at columns 0 and 16 and step by 32, so one writes columns 0 to 15 and 32
    // to 47 and the other the rest. Their pixels never overlap, but each write covers half a tile
    // and must decode and re-encode it. If two such merges interleaved, the later one would put
    // back stale pixels for the other half.
    auto writeColumns = [&](uint32_t first) {
        // Repeating the writes gives the threads many chances to meet in one tile. The pixels are
        // the same in each round, so the final image does not depend on which thread finishes
        // last.
        for (int round = 0; round < 20; ++round)
            for (uint32_t x = first; x < 64; x += 32)
                c.texture->writeRegion(x, 0, 0, 16, 32, 1, 0, 0, image.data() + x, 64, 0);
    };
    std::thread left(writeColumns, 0), right(writeColumns, 16);
    // Both threads must be done before the read, and before the texture, the image and the lambda
    // they refer to go out of scope.
    left.join();
    right.join();
    std::vector<uint8_t> back(image.size());
    c.texture->readRegion(0, 0, 0, 64, 32, 1, 0, 0, back.data(), 64, 0);
    EXPECT_EQ(back, image);
    EXPECT_TRUE(c.canariesIntact());
}

} // namespace
