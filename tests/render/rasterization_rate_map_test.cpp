// Rasterization-rate maps: the warp factors of each sampling mode, the GPU lookup tables and parameter
// block they give (raw words worked out by hand), the coordinate conversions, and the descriptors the
// tables cannot hold, which make no map and leave a map being reset as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/tarna_device_template.h"
#include "tests/device/device_fixture.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/buffer.h"
#include "render/rasterization_rate_map.h"

namespace TarnTest {
namespace {

using Tarn::WarpFunction;

// Reads a table or parameter word by byte offset. Floats in the parameter block are compared
// through their bit patterns too, which makes those checks exact.
uint32_t word32(const uint8_t* base, size_t byteOffset)
{
    uint32_t w;
    std::memcpy(&w, base + byteOffset, 4);
    return w;
}

// Builds a descriptor with one layer. The sample vectors are taken by value and moved in, so a
// test can pass temporaries or reuse its own vector for both axes.
KLNRasterizationRateMapDescriptor descriptor(uint64_t width, uint64_t height, std::vector<float> horizontal,
                                             std::vector<float> vertical)
{
    KLNRasterizationRateMapDescriptor d;
    d.screenSize = {width, height, 1};
    d.layers.resize(1);
    d.layers[0].horizontalSampleStorage = std::move(horizontal);
    d.layers[0].verticalSampleStorage = std::move(vertical);
    return d;
}

// Gives each test its own device. The base SetUp runs first, and the ASSERT ends the setup if no
// device could be made, so test bodies can use it unchecked.
class RateMapTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
    }
    // The result is empty when the descriptor cannot be represented, which is why callers assert
    // on it before going on and the rejection test expects it to be false.
    Ref<TarnSorrelFamilyRasterizationRateMap> make(const KLNRasterizationRateMapDescriptor& d)
    {
        return device->newRasterizationRateMapWithDescriptor(&d);
    }
    Ref<TarnSorrelFamilyDevice> device;
};

enum Mode { Interpolate, PerPixel, PerTile };

// Writes both flags each time, so at most one is set and Interpolate clears both. An earlier mode
// never lingers in a reused descriptor.
void setMode(KLNRasterizationRateMapDescriptor& d, Mode mode)
{
    d.skipSampleValidationAndInterpolation = mode == PerPixel;
    d.skipSampleValidationAndApplySampleAtTileGranularity = mode == PerTile;
}

// Word 0 of a function entry is 2^24 divided by the tile's factor, rounded up, minus one. Factor 2
// gives 0x800000 - 1 = 0x007FFFFF; factor 1.5 gives 0xAAAAAB - 1 = 0x00AAAAAA. The physical width
// adds up cover divided by factor: in "half rate exact", 64 / 2 + 36 / 1.5 = 56.
TEST_F(RateMapTest, EachModeGivesItsFactorsPhysicalSizeAndMagnification)
{
    struct Case {
        const char* name;
        Mode mode;
        uint64_t width;
        std::vector<float> horizontal;
        uint32_t columns;
        uint64_t physicalWidth;
        std::vector<uint32_t> scaleWords;  // function table word 0 of each physical tile
        uint32_t maxFactor;
    } cases[] = {
        {"full rate", Interpolate, 1920, {1.0f}, 60, 1920, {0x00FFFFFF}, 2},
        // q = 0.50390625: 63 pixels (1.96875), then 37 pixels that no p in 19..31 divides: 32 (1.15625).
        {"half rate nudged", Interpolate, 100, {0.5f}, 2, 64, {0x00820820, 0x00DD67C8}, 4},
        // q = 0.5: 64 pixels (2.0), then 36 pixels: 32 x 36 / 24 is whole, factor 1.5.
        {"half rate exact", Interpolate, 100, {0.49609375f}, 2, 56, {0x007FFFFF, 0x00AAAAAA}, 4},
        // Covers 32 and 64 leave 4 of the 100 pixels: the last tile covers 68 (2.125).
        {"tiles", PerTile, 100, {1.0f, 0.5f}, 2, 64, {0x00FFFFFF, 0x00787877}, 5},
        // A sample of 0 repeats the previous cover (64).
        {"tiles repeat", PerTile, 160, {0.5f, 0.0f, 1.0f}, 3, 96, {0x007FFFFF, 0x007FFFFF, 0x00FFFFFF}, 4},
        // 40 pixels of 0.75 fit one tile of ceil(30) physical pixels.
        {"per pixel", PerPixel, 40, std::vector<float>(40, 0.75f), 1, 30, {0x00BFFFFF}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The vertical axis has a single sample of 1.0, so the height must suit the mode: one
        // 32-pixel tile for tile samples, one pixel for pixel samples. Interpolation stretches one
        // sample over any height.
        const uint64_t height = c.mode == PerTile ? 32 : c.mode == PerPixel ? 1 : 1080;
        KLNRasterizationRateMapDescriptor d =
            descriptor(c.width, height, c.horizontal, {1.0f});
        setMode(d, c.mode);
        Ref<TarnSorrelFamilyRasterizationRateMap> map = make(d);
        ASSERT_TRUE(map);
        const WarpFunction& w = *map->getImpl();
        EXPECT_EQ(w.physicalTileColumns[0], c.columns);
        EXPECT_EQ(map->physicalSizeForLayer(0).width, c.physicalWidth);
        // The bound is twice the largest factor, rounded up: 2.125 gives 4.25 and so 5, while
        // 1.96875 gives 3.9375 and so 4.
        EXPECT_EQ(w.maxFactor, c.maxFactor);
        const uint8_t* lut = w.cpuTable(WarpFunction::HorizontalFunction);
        for (size_t i = 0; i < c.columns; ++i) {
            SCOPED_TRACE(i);
            // Tiles beyond the listed words are expected to repeat the last one, so the full-rate
            // case needs one word for its 60 columns.
            EXPECT_EQ(word32(lut, 8 * i), c.scaleWords[std::min(i, c.scaleWords.size() - 1)]);
        }
    }
}

TEST_F(RateMapTest, AFullRateScreenHasUnitTablesWithHalfTileMiddles)
{
    Ref<TarnSorrelFamilyRasterizationRateMap> map = make(descriptor(1920, 1080, {1.0f}, {1.0f}));
    ASSERT_TRUE(map);
    const WarpFunction& w = *map->getImpl();
    // 1080 is 33 tiles of 32 pixels plus 24, so the last row is a partial tile and still counts.
    EXPECT_EQ(w.physicalTileRows, 34u);
    EXPECT_EQ(map->physicalSizeForLayer(0).height, 1080u);  // the last row: 24 pixels at full rate
    const uint8_t* function = w.cpuTable(WarpFunction::HorizontalFunction);
    const uint8_t* half = w.cpuTable(WarpFunction::HorizontalHalfTile);
    const uint8_t* tile = w.cpuTable(WarpFunction::HorizontalTile);
    const uint8_t* fromScreen = w.parameterBlock + WarpFunction::kPhysicalFromScreenH;
    // Runs one entry past the last screen tile on purpose. The screen-indexed tables have an extra
    // entry there that must repeat the last valid position; the function table, indexed by
    // physical tile, is checked only below 60.
    for (uint32_t t = 0; t <= 60; ++t) {
        SCOPED_TRACE(t);
        if (t < 60) {
            EXPECT_EQ(word32(function, 8 * t), 0x00FFFFFFu);
            EXPECT_EQ(word32(function, 8 * t + 4), 0u);
        }
        // Tile: physical tile t (59 past the screen), no boundary inside. Half tile: edge 2t and the
        // middle 32 half pixels on; past the screen the last edge (119) and no distances.
        EXPECT_EQ(word32(tile, 4 * t), t < 60 ? t : 59u);
        EXPECT_EQ(word32(half, 4 * t), t < 60 ? 0x00200000u + 2 * t : 119u);
        EXPECT_EQ(word32(fromScreen, 8 * t), 0x3F800000u);
        // The low byte is the distance to the next physical tile in half pixels, and 0xFF means
        // none starts inside this screen tile. The bits above it hold the offset, zero at full
        // rate.
        EXPECT_EQ(word32(fromScreen, 8 * t + 4), 0x000000FFu);
    }
}

// Factors 1.5 then 1.0 over 80 pixels: tile 1 starts at screen pixel 48, 16 pixels physically before it.
TEST_F(RateMapTest, AThreeHalvesTileGivesItsWordsAndConversions)
{
    // A rate of 0.67 makes the first tile cover 48 screen pixels, hence 48 / 32 = 1.5. The second
    // tile takes the 32 that remain.
    KLNRasterizationRateMapDescriptor d = descriptor(80, 32, {0.67f, 1.0f}, {1.0f});
    setMode(d, PerTile);
    Ref<TarnSorrelFamilyRasterizationRateMap> map = make(d);
    ASSERT_TRUE(map);
    const WarpFunction& w = *map->getImpl();
    const uint8_t* function = w.cpuTable(WarpFunction::HorizontalFunction);
    EXPECT_EQ(word32(function, 0), 0x00AAAAAAu);
    EXPECT_EQ(word32(function, 4), 0u);
    EXPECT_EQ(word32(function, 8), 0x00FFFFFFu);
    // The offset is a signed 24-bit number with 8 fraction bits: -16 x 256 = -4096, which is
    // 0xFFF000. The physical-from-screen slots carry the same value shifted up by 8, above the
    // distance byte, as 0xFFF000FF.
    EXPECT_EQ(word32(function, 12), 0x00FFF000u);

    // Edges 0, 24, 48, 64; screen tiles at 0, 32, 64 and one past at 96.
    const uint32_t tileWords[] = {0x00000000, 0x00200000, 0x00000001, 0x00000001};
    // The low half is the index of the last edge at or before the screen tile's start, the high
    // half the distance to the next edge in half pixels. Screen tile 0 starts at edge 0 and meets
    // edge 1 after 24 pixels, giving 48 = 0x30. Screen tile 1 starts at 32, past edge 1, and meets
    // edge 2 at 48, giving 32 = 0x20.
    const uint32_t halfWords[] = {0x00300000, 0x00200001, 0x00000003, 0x00000003};
    const uint8_t* pb = w.parameterBlock;
    // Includes the entry one past the screen, at pixel 96, which repeats the last tile and the
    // last edge with no distance.
    for (uint32_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(word32(w.cpuTable(WarpFunction::HorizontalTile), 4 * t), tileWords[t]);
        EXPECT_EQ(word32(w.cpuTable(WarpFunction::HorizontalHalfTile), 4 * t), halfWords[t]);
    }
    struct Slot {
        size_t offset;
        uint32_t first, second;
    } slots[] = {
        {WarpFunction::kScreenFromPhysicalH + 0, 0x3FC00000, 0x00000000},       // 2^24 / 0xAAAAAB rounds to 1.5
        {WarpFunction::kScreenFromPhysicalH + 8, 0x3F800000, 0xC1800000},       // 1.0, -16.0
        {WarpFunction::kScreenFromPhysicalH + 16, 0x3F800000, 0xC1800000},      // repeat slot
        {WarpFunction::kPhysicalFromScreenH + 0, 0x3F2AAAAB, 0x000000FF},
        {WarpFunction::kPhysicalFromScreenH + 8, 0x3F2AAAAB, 0x00000020},       // next tile 32 half pixels on
        {WarpFunction::kPhysicalFromScreenH + 16, 0x3F800000, 0xFFF000FF},
        {WarpFunction::kPhysicalFromScreenH + 32, 0x3F800000, 0xFFF000FF},      // repeat of slot 3
        {WarpFunction::kPhysicalFromScreenH + 40, 0, 0},
        {WarpFunction::kScreenFromPhysicalH + WarpFunction::kParameterTableBytes, 0, 0},  // no layer 1
    };
    for (const Slot& s : slots) {
        SCOPED_TRACE(s.offset);
        EXPECT_EQ(word32(pb, s.offset), s.first);
        EXPECT_EQ(word32(pb, s.offset + 4), s.second);
    }

    // Inside the first tile x is divided by 1.5, so 40 gives 26.67; in the second it is shifted,
    // so 50 gives 34. Points outside the screen are not clamped but continue the nearest tile's
    // line: -10 uses the first tile, 1000 the last.
    struct Conversion {
        float in, physical;
    } toPhysical[] = {{40, 26.666667f}, {50, 34}, {-10, -6.6666667f}, {1000, 984}, {0, 0}};
    for (const Conversion& c : toPhysical) {
        SCOPED_TRACE(c.in);
        // Layer 7 does not exist in this one-layer map; the last layer answers for it.
        const KLNCoordinate2D p = map->physicalCoordinate_forLayer({c.in, 20}, 7);
        EXPECT_NEAR(p.x, c.physical, 1e-4);
        EXPECT_NEAR(p.y, 20, 1e-4);
    }
    // The inverse of the conversions above. Physical 32 is where the second tile begins, and its
    // offset of -16 is subtracted: 32 + 16 = 48. Points off either end again follow the nearest
    // tile.
    struct Back {
        float physical, screen;
    } toScreen[] = {{32, 48}, {0, 0}, {16, 24}, {-8, -12}, {500, 516}};
    for (const Back& b : toScreen) {
        SCOPED_TRACE(b.physical);
        EXPECT_NEAR(map->screenCoordinate_forLayer({b.physical, 5}, 0).x, b.screen, 1e-4);
    }
}

// Each descriptor is tried twice, once to create a map and once to reset a working one. A reset
// must therefore find out that it cannot succeed before it changes anything.
TEST_F(RateMapTest, DescriptorsBeyondTheTablesMakeNoMapAndResetKeepsTheMap)
{
    struct Case {
        const char* name;
        KLNRasterizationRateMapDescriptor d;
    };
    std::vector<Case> cases;
    {
        KLNRasterizationRateMapDescriptor d = descriptor(64, 64, {1.0f}, {1.0f});
        d.layers.resize(2);  // the second layer has no samples
        cases.push_back({"a layer without samples", d});
    }
    cases.push_back({"no horizontal samples", descriptor(64, 64, {}, {1.0f})});
    // 32737 is one pixel more than 1023 tiles of 32, so it needs a 1024th column. The acceptance
    // check at the end uses 32736, exactly 1023 tiles.
    cases.push_back({"1024 screen columns", descriptor(32737, 64, {1.0f}, {1.0f})});
    cases.push_back({"1024 screen rows", descriptor(64, 32737, {1.0f}, {1.0f})});
    cases.push_back({"empty screen", descriptor(0, 64, {1.0f}, {1.0f})});
    {
        // Covers of one pixel each; the last tile takes the rest of the 2000.
        KLNRasterizationRateMapDescriptor d = descriptor(2000, 64, std::vector<float>(1025, 32.0f), {1.0f, 1.0f});
        setMode(d, PerTile);
        cases.push_back({"1025 physical tiles", d});
    }
    {
        // The first tile covers 32 of the 40 pixels and the second the remaining 8, so the third
        // would start beyond the screen.
        KLNRasterizationRateMapDescriptor d = descriptor(40, 64, {1.0f, 1.0f, 1.0f}, {1.0f, 1.0f});
        setMode(d, PerTile);
        cases.push_back({"tiles past the screen", d});
    }
    {
        // All layers share one row count, while columns are counted per layer. Here the first
        // layer has two rows and the second only one.
        KLNRasterizationRateMapDescriptor d = descriptor(64, 64, {1.0f}, {1.0f, 1.0f});
        d.layers.push_back(d.layers[0]);
        d.layers[1].verticalSampleStorage = {1.0f};
        setMode(d, PerTile);
        cases.push_back({"a layer with fewer tile rows", d});
    }
    {
        KLNRasterizationRateMapDescriptor d = descriptor(64, 2, std::vector<float>(63, 1.0f), {1.0f, 1.0f});
        setMode(d, PerPixel);
        cases.push_back({"per-pixel samples short of the width", d});
    }
    {
        KLNRasterizationRateMapDescriptor d = descriptor(64, 2, std::vector<float>(64, 1.0f), {1.0f});
        setMode(d, PerPixel);
        cases.push_back({"per-pixel samples short of the height", d});
    }
    {
        // The first pixel alone would need 100 physical pixels, and a physical tile is 32 wide.
        KLNRasterizationRateMapDescriptor d = descriptor(4, 1, {100.0f, 1.0f, 1.0f, 1.0f}, {1.0f});
        setMode(d, PerPixel);
        cases.push_back({"a pixel above 32 physical pixels", d});
    }

    KLNRasterizationRateMapDescriptor good = descriptor(100, 40, {0.5f}, {1.0f});
    Ref<TarnSorrelFamilyRasterizationRateMap> map = make(good);
    ASSERT_TRUE(map);
    // Snapshots of the parameter block and the lookup tables, taken before the failing resets.
    // Comparing whole ranges catches a partial write that the size getters would not reveal.
    const std::vector<uint8_t> block(map->getImpl()->parameterBlock,
                                     map->getImpl()->parameterBlock + WarpFunction::kParameterBlockBytes);
    const std::vector<uint8_t> tables(map->getImpl()->cpuTable(WarpFunction::HorizontalFunction),
                                      map->getImpl()->cpuTable(WarpFunction::HorizontalFunction) + 0xC000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(make(c.d));
        EXPECT_FALSE(map->resetUsingDescriptor(&c.d));
        EXPECT_EQ(map->screenSize().width, 100u);
        EXPECT_EQ(map->physicalSizeForLayer(0).width, 64u);
        EXPECT_EQ(map->layerCount(), 1u);
        EXPECT_TRUE(std::equal(block.begin(), block.end(), map->getImpl()->parameterBlock));
        EXPECT_TRUE(std::equal(tables.begin(), tables.end(), map->getImpl()->cpuTable(WarpFunction::HorizontalFunction)));
    }
    // The largest screen and the most physical tiles the tables hold still make a map.
    EXPECT_TRUE(make(descriptor(32736, 32736, {1.0f}, {1.0f})));
    // The same covers of one pixel as in the 1025-tile case, with one sample fewer: 1024 tiles is
    // the most that fits.
    KLNRasterizationRateMapDescriptor most = descriptor(2000, 64, std::vector<float>(1024, 32.0f), {1.0f, 1.0f});
    setMode(most, PerTile);
    Ref<TarnSorrelFamilyRasterizationRateMap> full = make(most);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->getImpl()->physicalTileColumns[0], 1024u);
}

// 514 samples over 32735 pixels: (x + 1) x 513 / 32735 for the last pixel rounds to 513.00006 in single
// precision, whose ceiling names sample 514, one past the array.
TEST_F(RateMapTest, TheLastPixelOfAnInterpolatedAxisReadsNoSamplePastTheArray)
{
    std::vector<float> samples(514, 1.0f);
    // Asks the vector to drop spare capacity, so that a read of sample 514 would leave the
    // allocation instead of landing in unused room where a memory checker may not notice it.
    samples.shrink_to_fit();
    Ref<TarnSorrelFamilyRasterizationRateMap> map = make(descriptor(32735, 32735, samples, samples));
    ASSERT_TRUE(map);
    // 32735 is 1022 full tiles and 31 pixels, so the last tile is partial and ends on the very
    // pixel whose sample position rounds up.
    EXPECT_EQ(map->getImpl()->physicalTileColumns[0], 1023u);
    EXPECT_EQ(map->getImpl()->physicalTileRows, 1023u);
    EXPECT_EQ(map->physicalSizeForLayer(0).width, 32735u);
    // Calls the interpolation directly for the last pixel. With all samples 1.0 the rate must be
    // exactly 1.0, so a value from beyond the array would show.
    EXPECT_EQ(Tarn::interpolatedRate(samples.data(), samples.size(), 32735, 32734), 1.0f);
}

TEST_F(RateMapTest, LayersResetsAndTheMutableCopyFollowTheDescriptor)
{
    KLNRasterizationRateMapDescriptor d = descriptor(100, 40, {1.0f}, {1.0f});
    d.layers.push_back(d.layers[0]);
    d.layers[1].horizontalSampleStorage = {0.5f};
    Ref<TarnSorrelFamilyRasterizationRateMap> map = make(d);
    ASSERT_TRUE(map);
    struct Case {
        uint64_t layer, width;
    } sizes[] = {{0, 100}, {1, 64}, {5, 64}};
    // Layer 5 is past the end and gives the last layer's size. The height is 40 throughout,
    // because the second layer changes only its horizontal samples.
    for (const Case& c : sizes) {
        SCOPED_TRACE(c.layer);
        EXPECT_EQ(map->physicalSizeForLayer(c.layer).width, c.width);
        EXPECT_EQ(map->physicalSizeForLayer(c.layer).height, 40u);
    }
    // Back to one layer: the second layer's slots read zero again.
    d.layers.pop_back();
    ASSERT_TRUE(map->resetUsingDescriptor(&d));
    EXPECT_EQ(map->layerCount(), 1u);
    // With layer 1 gone, asking for it falls back to layer 0, hence 100 and no longer 64.
    EXPECT_EQ(map->physicalSizeForLayer(1).width, 100u);
    const uint8_t* layer1 = map->getImpl()->parameterBlock + WarpFunction::kScreenFromPhysicalH + WarpFunction::kParameterTableBytes;
    EXPECT_EQ(word32(layer1, 0), 0u);
    EXPECT_EQ(word32(layer1 + WarpFunction::kPhysicalFromScreenH, 0), 0u);

    // A mutable map takes its magnification bound from the smallest rate and copies the parameter block
    // to its GPU copy on reset.
    struct Bound {
        float minFactor;
        uint32_t maxFactor;
    } bounds[] = {{0.5f, 4}, {0.3f, 7}, {0.0f, 200}, {-1.0f, 200}, {0.001f, 255}};
    // The bound is again twice the factor, rounded up, with the factor taken as 1 / minFactor: 0.3
    // gives 6.67 and so 7. Zero and negative rates give 200, and 0.001 would give 2000 but is held
    // at 255.
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.minFactor);
        KLNRasterizationRateMapDescriptor m = descriptor(100, 40, {0.5f}, {1.0f});
        m.mutability = 1;
        m.minFactor[0] = b.minFactor;
        Ref<TarnSorrelFamilyRasterizationRateMap> mutableMap = make(m);
        ASSERT_TRUE(mutableMap);
        EXPECT_EQ(mutableMap->getImpl()->maxFactor, b.maxFactor);
        // Creating a mutable map builds no tiles even though the descriptor has samples; the
        // tables exist only after the first reset.
        EXPECT_EQ(mutableMap->getImpl()->physicalTileColumns[0], 0u);
        ASSERT_TRUE(mutableMap->resetUsingDescriptor(&m));
        // From here the bound comes from the real samples. The largest factor is 1.96875, so it is
        // 4 whatever minimum was declared.
        EXPECT_EQ(mutableMap->getImpl()->maxFactor, 4u);
        const uint8_t* copy = mutableMap->getImpl()->cpuTable(WarpFunction::ParameterCopy);
        ASSERT_TRUE(copy);
        EXPECT_EQ(word32(copy, 0), word32(mutableMap->getImpl()->parameterBlock, 0));
        EXPECT_EQ(word32(copy, 8), 0x3F940000u);  // 2^24 / 0xDD67C9: 1.15625
        EXPECT_EQ(std::memcmp(copy, mutableMap->getImpl()->parameterBlock, WarpFunction::kParameterBlockBytes), 0);
    }
}

// 49216 bytes leave room for the block at offset 16 but not at 17, so the block takes 49200 bytes.
TEST_F(RateMapTest, TheParameterBlockIsCopiedOnlyWhereTheBufferHoldsIt)
{
    Ref<TarnSorrelFamilyRasterizationRateMap> map = make(descriptor(1920, 1080, {1.0f}, {1.0f}));
    ASSERT_TRUE(map);
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(49216, 0);
    ASSERT_TRUE(buffer);
    uint8_t* contents = static_cast<uint8_t*>(buffer->contents());
    // The last offset tests the arithmetic: UINT64_MAX - 8 plus 49200 wraps to 49191, which looks
    // small enough for the buffer, so a plain sum compared with the length would accept it.
    struct Case {
        uint64_t offset;
        bool copied;
    } cases[] = {{16, true}, {0, true}, {17, false}, {49216, false}, {UINT64_MAX - 8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Refilled for every case, so that bytes copied by an earlier one cannot pass for this
        // one's result.
        std::memset(contents, 0xEE, 49216);
        EXPECT_EQ(map->copyParameterDataToBuffer_atOffset(buffer.get(), c.offset), c.copied);
        if (c.copied) {
            EXPECT_EQ(word32(contents, c.offset + WarpFunction::kPhysicalFromScreenH), 0x3F800000u);
            EXPECT_EQ(word32(contents, c.offset + WarpFunction::kPhysicalFromScreenH + 4), 0x000000FFu);
        } else {
            // A refused copy must leave the buffer alone, so the fill pattern is looked for near
            // the start and in the last word.
            EXPECT_EQ(word32(contents, 49212), 0xEEEEEEEEu);
            EXPECT_EQ(word32(contents, 16), 0xEEEEEEEEu);
        }
    }
}

}  // namespace
}  // namespace TarnTest
