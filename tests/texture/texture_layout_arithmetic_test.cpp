#include <gtest/gtest.h>

#include "platform/plinth/plinth.h"
#include "texture_test_support.h"

using namespace Tarn;
using TarnTest::texture2D;
using TarnTest::TextureDeviceFixture;

namespace {

class TextureLayout : public ::testing::Test, public TextureDeviceFixture {};

TEST_F(TextureLayout, TiledLevelsOfA1000x600Texture)
{
    auto t = make(texture2D(70, 1000, 600, 10));
    ASSERT_TRUE(t->valid);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderTiled);
    ASSERT_EQ(t->addressingLevelCount, 10u);
    // Level sizes: 160, 40, 14 and 4 tiles, then twiddled levels from 64 x 64 down, each aligned to 128.
    const std::vector<uint64_t> levelBytes = {160 * 16384, 40 * 16384, 14 * 16384, 4 * 16384, 16384, 4096, 1024,
                                              256,         128,        128};
    uint64_t offset = 0;
    for (uint32_t level = 0; level < 10; ++level) {
        EXPECT_EQ(t->getLevelOffset<0>(level, 0), offset) << level;
        EXPECT_EQ(t->getLevelOffset<1>(level, 0), offset) << level;
        EXPECT_EQ(t->isLevelTiled(level), level < 4) << level;
        offset += levelBytes[level];
    }
    EXPECT_EQ(t->getMipmapSize<0>(0), offset);
    EXPECT_EQ(t->planeOffsets[2], offset);
    EXPECT_EQ(t->planeOffsets[3], offset);
}

TEST_F(TextureLayout, TileBoundariesAndOddRemainders)
{
    // A level exactly one tile wide is tiled; one block narrower is twiddled.
    EXPECT_TRUE(make(texture2D(70, 64, 64))->isLevelTiled(0));
    EXPECT_FALSE(make(texture2D(70, 63, 64))->isLevelTiled(0));
    EXPECT_FALSE(make(texture2D(70, 64, 63))->isLevelTiled(0));
    // 3 x 3 tiles at level 0: level 1 counts floor(9 / 4) + 1 + 1 + 1 = 5 tiles.
    auto t = make(texture2D(70, 192, 192, 3));
    EXPECT_EQ(t->getLevelOffset<0>(1, 0), 9u * 16384);
    EXPECT_EQ(t->getLevelOffset<0>(2, 0) - t->getLevelOffset<0>(1, 0), 5u * 16384);
}

TEST_F(TextureLayout, ElementSizeWithoutATileIsStoredTwiddled)
{
    // Five-byte texels (40 bits) have no 16 KiB tile: the level is laid out twiddled instead of dividing by a zero
    // tile width.
    auto t = make(texture2D(631, 256, 256, 2));
    ASSERT_TRUE(t->valid);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderTiled);
    EXPECT_FALSE(t->isLevelTiled(0));
    EXPECT_EQ(t->getLevelOffset<0>(1, 0), 256u * 256 * 5);
    EXPECT_EQ(t->getLevelOffset<0>(2, 0), 256u * 256 * 5 + 128 * 128 * 5);
}

TEST_F(TextureLayout, LayerAlignmentOfArrays)
{
    struct Case {
        uint32_t size, mips;
        uint64_t type;
        uint64_t expectedLayer;
    };
    const std::vector<Case> cases = {
        // 8 x 8 RGBA8 with 4 levels: 256 + 128 + 128 + 128 = 640, aligned to 128.
        {8, 4, KLNTextureType2DArray, 640},
        // 64 x 64 RGBA8 with 7 levels: 16384 (tiled) + 4096 + 1024 + 256 + 3 x 128 = 22144, aligned to 16384.
        {64, 7, KLNTextureType2DArray, 32768},
        {64, 7, KLNTextureType2D, 22144},
        {8, 4, KLNTextureTypeCube, 640},
    };
    for (const Case& c : cases) {
        auto p = texture2D(70, c.size, c.size, c.mips);
        p.textureType = c.type;
        p.arrayLength = 3;
        auto t = make(p);
        EXPECT_EQ(t->getMipmapSize<0>(0), c.expectedLayer) << c.size << " type " << c.type;
    }
}

TEST_F(TextureLayout, LinearTextureBufferStrides)
{
    auto p = texture2D(70, 100000, 1);
    p.textureType = KLNTextureTypeTextureBuffer;
    auto t = make(p);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderLinear);
    EXPECT_EQ(t->bytesPerRow, 400000u);
    EXPECT_EQ((t->getStride<0>(0)), 131072u);
    EXPECT_EQ((t->getStride<1>(0)), 400000u);
    EXPECT_EQ((t->getStride<0, 2>(0)), 131072u >> 4);
    EXPECT_EQ(t->getBaseAlignment(), 16u);
}

TEST_F(TextureLayout, LastPlaneOfALinearTwoPlaneTextureEndsAfterItsTexels)
{
    // Pixel format 550: two planes of 4 and 1 bytes, always linear, rows aligned to 16 bytes.
    auto t = make(texture2D(550, 100, 10));
    ASSERT_TRUE(t->valid);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderLinear);
    EXPECT_EQ((t->getStride<1>(0)), 400u);
    EXPECT_EQ((t->getStride<1>(1)), 112u);
    EXPECT_EQ(t->getPlaneSize<1>(0, true), 16384u); // not the last plane: aligned to the plane-offset alignment
    EXPECT_EQ(t->getPlaneSize<1>(1, true), 10u * 112 - (112 - 100));
    EXPECT_EQ(t->planeOffsets[1], 16384u);
    EXPECT_EQ(t->planeOffsets[2], 16384u + 1108);
}

TEST_F(TextureLayout, SparseTier2PlaneSizeCountsPageTableEntries)
{
    auto p = texture2D(70, 256, 256);
    p.requestedOrder = kTarnMemoryOrderTwiddled;
    p.sparsePageSize = 16384;
    auto t = make(p);
    ASSERT_TRUE(t->valid);
    ASSERT_EQ(t->sparseTier, 2u);
    // 262144 bytes of pages, counted in multiples of 256 pages, 8 bytes per page.
    EXPECT_EQ(t->getPlaneSize<1>(0, true), 256u * 8);
    EXPECT_EQ(t->getBaseAlignment(), 16384u);
    EXPECT_EQ(tpuStateGet(t->readState, kTPUSparse), 0u); // not yet published
    t->texBaseAddressesUpdated();
    EXPECT_EQ(tpuStateGet(t->readState, kTPUSparse), 1u);
    EXPECT_EQ(tpuStateGet(t->readState, kTPUAddressLow), 1u); // page-size code of 16 KiB
}

TEST_F(TextureLayout, SparseMipTail)
{
    struct Case {
        uint32_t w, h, mips;
        bool useRequested;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {256, 256, 1, false, 1},
        {16, 16, 1, true, 0},  // narrower than one 64 x 64 tile of the requested page
        {256, 256, 1, true, 1},
        {256, 256, 9, false, 3}, // level 2 (64 x 64 x 4 = 16384) is not below the page; level 3 is
        {256, 256, 9, true, 3},  // level 3 (32 x 32) is narrower than a 64 x 64 tile
        {512, 128, 10, true, 2}, // level 2 (32 high) is shorter than the tile
    };
    for (const Case& c : cases) {
        auto p = texture2D(70, c.w, c.h, c.mips);
        p.requestedOrder = kTarnMemoryOrderTwiddled;
        p.sparsePageSize = 16384;
        auto t = make(p);
        ASSERT_TRUE(t->valid);
        EXPECT_EQ(t->firstMipInTail(c.useRequested), c.expected) << c.w << " mips " << c.mips << " " << c.useRequested;
    }
    auto p = texture2D(70, 256, 256, 9);
    p.requestedOrder = kTarnMemoryOrderTwiddled;
    p.sparsePageSize = 16384;
    auto t = make(p);
    // Levels 3-8 packed: 4096 + 1024 + 256 + 3 x 128 = 5760 -> one page.
    EXPECT_EQ(t->tailSize(false, false), 16384u);
}

TEST_F(TextureLayout, SparseTileShapesOfPageTablesAndOfTheBlockLayoutDiffer)
{
    // Eight-byte texels in 16 KiB pages: 2048 texels per page, an odd exponent (11).
    auto p = texture2D(113, 1000, 600);
    p.requestedOrder = kTarnMemoryOrderTwiddled;
    p.sparsePageSize = 16384;
    auto sparse = make(p);
    ASSERT_EQ(sparse->sparseTier, 2u);
    EXPECT_EQ(sparse->sparseTileWidth, 64u); // page tables give the width the larger half
    EXPECT_EQ(sparse->sparseTileHeight, 32u);

    auto q = texture2D(113, 1000, 600);
    q.requestedOrder = kTarnMemoryOrderTwiddled;
    q.allowNPOT = true;
    auto npot = make(q);
    ASSERT_TRUE(npot->sparseNPOT);
    EXPECT_EQ(npot->npotPlaneInfo[0].tileWidthLog2, 5u); // the block layout gives it to the height
    EXPECT_EQ(npot->npotPlaneInfo[0].tileHeightLog2, 6u);

    TarnSparseTextureConstInputs in{};
    tarnCalcSparseInputs(16384, 1000, 600, 1, 1, 8, 1, 1, 1, 0, 0, true, 0, 0, 1, 1, &in);
    EXPECT_EQ(in.tileWidthLog2, 6u);
    EXPECT_EQ(in.tileHeightLog2, 5u);
}

TEST_F(TextureLayout, NonPowerOfTwoLayoutSeparatesTheTwoViews)
{
    auto p = texture2D(70, 1000, 600, 10);
    p.requestedOrder = kTarnMemoryOrderTwiddled;
    p.allowNPOT = true;
    auto t = make(p);
    ASSERT_TRUE(t->sparseNPOT);
    const tarnsTwiddledBlockInfo& r = t->npotPlaneInfo[0];
    EXPECT_EQ(r.width, 1000);
    EXPECT_EQ(r.height, 600);
    EXPECT_EQ(r.unit, 16384);
    EXPECT_EQ(r.tileWidthLog2, 6);
    EXPECT_EQ(r.tileHeightLog2, 6);
    EXPECT_EQ(r.tileUnits, 1);
    EXPECT_EQ(r.widthLog2, 10);
    EXPECT_EQ(r.heightLog2, 10);
    EXPECT_EQ(r.bytesPerElement, 4);
    EXPECT_EQ(r.constant4, 4);
    EXPECT_EQ(t->blockInfoForPlane(0), &t->npotPlaneInfo[0]);

    // Memory view: levels 0-4 in whole 64 x 64 tiles (160, 40, 12, 4, 1), then power-of-two sizes.
    const std::vector<uint64_t> view1 = {0,       2621440, 3276800, 3473408, 3538944, 3555328,
                                         3559424, 3560448, 3560704, 3560832, 3560960};
    // Hardware view: every level twiddled from 1024 x 1024.
    const std::vector<uint64_t> view0 = {0, 4194304, 5242880, 5505024, 5570560, 5586944};
    for (uint32_t level = 0; level < view1.size(); ++level) EXPECT_EQ(t->getLevelOffset<1>(level, 0), view1[level]) << level;
    for (uint32_t level = 0; level < view0.size(); ++level) EXPECT_EQ(t->getLevelOffset<0>(level, 0), view0[level]) << level;
    EXPECT_EQ(t->getMipmapSize<1>(0), 3571712u); // aligned to the 16 KiB unit
    EXPECT_EQ(t->getBaseAlignment(), 16384u);

    uint8_t backing[64];
    t->cpuAddress = backing;
    t->gpuAddress = 0x100000000ull;
    EXPECT_EQ(t->getCPUPtr(0, 2, 0) - backing, 3276800);
    EXPECT_EQ(t->getGPUVirtualAddress(0, 2, 0, 0), 0x100000000ull + 5242880);
}

TEST_F(TextureLayout, PowerOfTwoTexturesNeverUseTheBlockLayout)
{
    auto p = texture2D(70, 1024, 512, 1);
    p.requestedOrder = kTarnMemoryOrderTwiddled;
    p.allowNPOT = true;
    EXPECT_FALSE(make(p)->sparseNPOT);
    p.width = 1000;
    p.usage = KLNTextureUsageShaderRead; // compressible: the block layout does not apply
    EXPECT_FALSE(make(p)->sparseNPOT);
}

TEST_F(TextureLayout, TileReshapeForNarrowAndShortLevels)
{
    struct Case {
        TileShapeLog2 tile;
        int32_t w, h;
        bool ok;
        TileShapeLog2 expected;
    };
    const std::vector<Case> cases = {
        {{7, 7}, 4, 9, true, {4, 10}},  // narrower and taller: keeps 2^14 elements
        {{7, 7}, 10, 3, true, {11, 3}}, // shorter and wider
        {{7, 7}, 4, 4, true, {7, 7}},   // smaller in both: unchanged
        {{7, 7}, 9, 9, true, {7, 7}},
        {{2, 2}, -1, 6, false, {2, 2}}, // an exponent below zero: the level cannot be tiled
    };
    for (const Case& c : cases) {
        TileShapeLog2 t = c.tile;
        EXPECT_EQ(tarnsAdaptTileShape(t, c.w, c.h), c.ok);
        EXPECT_EQ(t.width, c.expected.width);
        EXPECT_EQ(t.height, c.expected.height);
    }
}

TEST_F(TextureLayout, SparsePageTableWalk)
{
    // 1024 x 1024, 4-byte texels, 11 levels, 64 KiB pages: tiles of 128 x 128; levels 0-3 take 64, 16, 4, 1 pages.
    const std::vector<uint32_t> firstPage = {0, 64, 80, 84};
    for (uint32_t level = 0; level < 4; ++level) {
        TarnSparseTextureConstInputs in{};
        tarnCalcSparseInputs(65536, 1024, 1024, 1, 1, 4, 11, 4, 4, 0, level, true, 0, 0, 8, 8, &in);
        EXPECT_EQ(in.firstPage, firstPage[level]) << level;
        EXPECT_EQ(in.tileWidthLog2, 7u);
        EXPECT_EQ(in.tileHeightLog2, 7u);
        EXPECT_EQ(in.squareTiles, 1u);
        EXPECT_EQ(in.bytesPerTexel, 4u);
        EXPECT_EQ(in.widthInTilesLog2, 3u - level);
        EXPECT_EQ(in.regionWidth, 8u >> level);
    }
    TarnSparseTextureConstInputs slice1{};
    tarnCalcSparseInputs(65536, 1024, 1024, 1, 1, 4, 11, 4, 4, 1, 0, true, 0, 0, 1, 1, &slice1);
    EXPECT_EQ(slice1.firstPage, 256u); // slice stride in pages

    // Eight-byte blocks: 128 x 64 tiles.
    TarnSparseTextureConstInputs eight{};
    tarnCalcSparseInputs(65536, 1024, 1024, 1, 1, 8, 1, 1, 1, 0, 0, true, 0, 0, 1, 1, &eight);
    EXPECT_EQ(eight.tileWidthLog2, 7u);
    EXPECT_EQ(eight.tileHeightLog2, 6u);
    EXPECT_EQ(eight.squareTiles, 0u);

    // A level 16 blocks wide and 512 high keeps 2^14 blocks per tile: 16 x 1024. A region of default tiles is
    // converted with its start rounded down and its end rounded up, and clamped to the level.
    TarnSparseTextureConstInputs narrow{};
    tarnCalcSparseInputs(65536, 16, 512, 1, 1, 4, 1, 1, 1, 0, 0, false, 0, 1, 3, 3, &narrow);
    EXPECT_EQ(narrow.tileWidthLog2, 4u);
    EXPECT_EQ(narrow.tileHeightLog2, 10u);
    EXPECT_EQ(narrow.regionOriginX, 0u);
    EXPECT_EQ(narrow.regionOriginY, 0u);
    EXPECT_EQ(narrow.regionWidth, 1u);
    EXPECT_EQ(narrow.regionHeight, 1u);
    // A region starting past the level becomes empty.
    TarnSparseTextureConstInputs past{};
    tarnCalcSparseInputs(65536, 1024, 1024, 1, 1, 4, 1, 1, 1, 0, 0, true, 20, 0, 2, 1, &past);
    EXPECT_EQ(past.regionWidth, 0u);
    EXPECT_EQ(past.regionOriginX, 8u);
}

TEST_F(TextureLayout, BaseAlignment)
{
    struct Case {
        const char* what;
        TextureGen4Params p;
        uint64_t expected;
    };
    auto linearArray = texture2D(70, 16, 16);
    linearArray.textureType = KLNTextureType2DArray;
    linearArray.bytesPerRow = 64;
    linearArray.arrayLength = 2;
    auto bigArray = texture2D(70, 128, 128);
    bigArray.textureType = KLNTextureType2DArray;
    bigArray.arrayLength = 2;
    auto compressible = texture2D(70, 64, 64);
    compressible.usage = KLNTextureUsageShaderRead;
    const std::vector<Case> cases = {
        {"twiddled 2D", texture2D(70, 16, 16), 128},
        {"linear 2D", [] { auto p = texture2D(70, 16, 16); p.bytesPerRow = 64; return p; }(), 16},
        {"linear 2D array", linearArray, 128},
        {"layered with a 64 KiB layer", bigArray, 16384},
        {"compressible", compressible, 2048},
    };
    for (const Case& c : cases) EXPECT_EQ(make(c.p)->getBaseAlignment(), c.expected) << c.what;
}

TEST_F(TextureLayout, InterchangeTilingWithoutAPlinth)
{
    // A single-level 2D R8 texture with a lossy footprint is laid out in the interchange tiling.
    auto p = texture2D(10, 100, 70);
    p.compressionSettings = TarnTextureCompressionSettings::make(0, 1, 0, 0);
    auto t = make(p);
    ASSERT_TRUE(t->valid);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderInterchange);
    EXPECT_STREQ(HAL300::TextureFormatTable::shared().entryName(t->format), "texFormatR8_L");
    EXPECT_EQ((t->getStride<0, 2>(0)), 4u);       // ceil(100 / 32) tiles
    EXPECT_EQ((t->getStride<0>(0)), 4u * 768);    // footprint-1 tile bytes
    EXPECT_EQ(t->getPlaneSize<0>(0, false), 4u * 768 * 3);
    EXPECT_EQ(t->getMipmapSize<0>(0), 0u);

    // With a mip chain the texture stays in its requested order.
    auto q = texture2D(10, 100, 70, 2);
    q.compressionSettings = p.compressionSettings;
    EXPECT_EQ(make(q)->memoryOrder(), kTarnMemoryOrderTiled);
}

TEST_F(TextureLayout, FootprintsOfFourAndAboveAreStoredLossless)
{
    auto p = texture2D(70, 256, 256, 2);
    p.usage = KLNTextureUsageShaderRead;
    p.compressionSettings = TarnTextureCompressionSettings::make(0, 5, 7, 0);
    auto t = make(p);
    ASSERT_TRUE(t->hasCompressionMetadata());
    EXPECT_EQ(TarnTextureCompressionSettings::footprint(t->compressionSettings, 0), 0);
    EXPECT_EQ(TarnTextureCompressionSettings::footprint(t->compressionSettings, 1), 0);
    EXPECT_FALSE(t->isLossy());
    // Level 0 keeps its full 256 KiB slot (a lossy level would take half).
    EXPECT_EQ(t->getLevelOffset<0>(1, 0), 256u * 256 * 4);

    p.compressionSettings = TarnTextureCompressionSettings::make(0, 2, 0, 0);
    auto lossy = make(p);
    EXPECT_EQ(lossy->getLevelOffset<0>(1, 0), 256u * 256 * 2);
}

TEST_F(TextureLayout, ArraySliceCubeFaceAndDepthSliceAddresses)
{
    auto p = texture2D(70, 32, 32); // one layer: 4096 bytes
    p.textureType = KLNTextureTypeCubeArray;
    p.arrayLength = 2;
    auto cube = make(p);
    cube->gpuAddress = 0x10000;
    // Slice 8 is face 2 of element 1: one element of 6 faces plus two faces.
    EXPECT_EQ(cube->getGPUVirtualAddress(8, 0, 0, 0), 0x10000u + 6 * 4096 + 2 * 4096);
    EXPECT_EQ(cube->getNumSlices(), 12u);
    EXPECT_EQ(cube->getPlaneSize<0>(0, true), 12u * 4096);

    auto v = texture2D(70, 32, 32);
    v.textureType = KLNTextureType3D;
    v.depth = 4;
    auto volume = make(v);
    volume->gpuAddress = 0x20000;
    EXPECT_EQ(volume->getGPUVirtualAddress(0, 0, 3, 0), 0x20000u + 3 * 4096);
    EXPECT_EQ(volume->getPlaneSize<0>(0, true), 4u * 4096);
    volume->depthSlicePad = 100;
    EXPECT_EQ(volume->getGPUVirtualAddress(0, 0, 3, 0), 0x20000u + 3 * 4196);
    uint8_t backing[16];
    volume->cpuAddress = backing;
    EXPECT_EQ(volume->getCPUPtr(0, 0, 0), backing); // CPU pointers have no depth-slice term
}

TEST_F(TextureLayout, PlinthBackedLinearTextureShowingPlane1)
{
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 20, 2);
    s->planes[0] = {.width = 64, .height = 32, .bytesPerRow = 256, .offset = 0};
    s->planes[1] = {.width = 32, .height = 16, .bytesPerRow = 128, .offset = 65536};
    auto p = texture2D(30, 32, 16);
    p.plinth = s.get();
    p.plinthPlane = 1;
    auto t = make(p);
    ASSERT_TRUE(t->valid);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderLinear);
    EXPECT_EQ((t->getStride<1>(0)), 128u);
    EXPECT_EQ((t->getStride<0, 2>(0)), 8u);
    EXPECT_EQ(t->getPlaneSize<1>(0, true), 16u * 128 - 128 + 32 * 2);
    t->cpuAddress = PlinthGetBaseAddressOfPlane(s.get(), 1);
    t->gpuAddress = 0x40000;
    // Addresses of other planes follow the surface's plane bases.
    EXPECT_EQ(t->getGPUVirtualAddress(0, 0, 0, 0), 0x40000u);
}

TEST_F(TextureLayout, LayoutDecisionByTypeAndSource)
{
    struct Case {
        const char* what;
        TextureGen4Params p;
        uint8_t order, dimension, arrayKind;
    };
    auto yuv = texture2D(500, 64, 64);
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 16, 2);
    s->planes[0].addressFormat = 3;
    yuv.plinth = s.get();
    auto cubeArray = texture2D(70, 16, 16);
    cubeArray.textureType = KLNTextureTypeCubeArray;
    auto ms = texture2D(70, 16, 16);
    ms.textureType = KLNTextureType2DMultisampleArray;
    ms.sampleCount = 3; // raised to 4
    auto buffer = texture2D(70, 16, 1);
    buffer.textureType = KLNTextureTypeTextureBuffer;
    auto linear = texture2D(70, 16, 16);
    linear.bytesPerRow = 64;
    const std::vector<Case> cases = {
        {"2D", texture2D(70, 16, 16), kTarnMemoryOrderTiled, kTarnDim2D, kTarnArrayNone},
        {"cube array", cubeArray, kTarnMemoryOrderTiled, kTarnDimCube, kTarnArrayArray},
        {"multisample array", ms, kTarnMemoryOrderTiled, kTarnDim2D, kTarnArrayMultisampleArray},
        {"texture buffer", buffer, kTarnMemoryOrderLinear, kTarnDim2D, kTarnArrayNone},
        {"bytes per row", linear, kTarnMemoryOrderLinear, kTarnDim2D, kTarnArrayNone},
        {"YUV on a tiled surface", yuv, kTarnMemoryOrderTiled, kTarnDim2D, kTarnArrayVideo},
    };
    for (const Case& c : cases) {
        auto t = make(c.p);
        EXPECT_TRUE(t->valid) << c.what;
        EXPECT_EQ(t->memoryOrder(), c.order) << c.what;
        EXPECT_EQ(t->dimension(), c.dimension) << c.what;
        EXPECT_EQ(t->arrayKind(), c.arrayKind) << c.what;
    }
    EXPECT_EQ(make(ms)->sampleCount, 4u);
}

TEST_F(TextureLayout, InvalidCombinationsLeaveTheTextureInvalid)
{
    struct Case {
        const char* what;
        TextureGen4Params p;
    };
    auto pvrtc = texture2D(160, 100, 64);
    auto oddYUV = texture2D(500, 63, 64);
    oddYUV.usage = KLNTextureUsageShaderRead | KLNTextureUsageRenderTarget;
    auto twoPlane = texture2D(500, 64, 64); // needs a surface
    auto lossyLinear = texture2D(70, 64, 64);
    lossyLinear.bytesPerRow = 256;
    lossyLinear.compressionSettings = TarnTextureCompressionSettings::make(0, 1, 0, 0);
    auto sparseNoTier = texture2D(70, 64, 64);
    sparseNoTier.sparsePageSize = 16384; // order 2 without tier-1 permission: no tier
    const std::vector<Case> cases = {
        {"unsupported code", texture2D(2, 16, 16)},
        {"PVRTC without power-of-two size", pvrtc},
        {"odd 4:2:0 render target", oddYUV},
        {"two planes without a surface", twoPlane},
        {"lossy linear", lossyLinear},
        {"sparse without a tier", sparseNoTier},
    };
    for (const Case& c : cases) {
        auto t = make(c.p);
        EXPECT_FALSE(t->valid) << c.what;
        EXPECT_FALSE(HAL300::TextureFormatTable::shared().isSupported(t->format)) << c.what;
        EXPECT_EQ(t->descriptorSlot.index, 0u) << c.what;
    }
    EXPECT_TRUE(pool.used.empty());
}

TEST_F(TextureLayout, ColourSpaceConversion)
{
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 16, 2);
    auto p = texture2D(500, 64, 64);
    p.plinth = s.get();
    struct Case {
        uint32_t matrix;
        const char* pixelFormat;
        uint32_t expected;
    };
    const std::vector<Case> cases = {
        {1, "420f", 4}, {1, "420v", 2}, {9, "420f", 6}, {9, "420v", 5}, {11, "420v", 0},
        {250, "420v", 8}, {2, "420f", 3}, {2, "&8f1", 1}, {2, "&8f2", 3},
    };
    for (const Case& c : cases) {
        s->yCbCrMatrix = c.matrix;
        const char* f = c.pixelFormat;
        s->pixelFormat = uint32_t(uint8_t(f[0])) << 24 | uint32_t(uint8_t(f[1])) << 16 | uint32_t(uint8_t(f[2])) << 8 |
                         uint8_t(f[3]);
        EXPECT_EQ(make(p)->colorSpaceConversion, c.expected) << c.matrix << " " << f;
    }
    p.colorSpaceConversion = 29; // the creator's value wins
    EXPECT_EQ(make(p)->colorSpaceConversion, 29u);
    s->bulkAttachments = {3};
    EXPECT_EQ(make(p)->chromaLocation, 3u);
    s->bulkAttachments = {9};
    EXPECT_EQ(make(p)->chromaLocation, 0u);
}

TEST_F(TextureLayout, BlitViewsOfBlockFormats)
{
    // A single-level texture always allows a view; a mipmapped block-format texture allows views of the levels
    // its addressing chain reaches.
    EXPECT_TRUE(make(texture2D(130, 64, 64))->blitTextureViewAllowed(0));
    auto t = make(texture2D(130, 64, 64, 5)); // 16 x 16 blocks
    EXPECT_TRUE(t->blitTextureViewAllowed(0));
    EXPECT_TRUE(t->blitTextureViewAllowed(4));
    EXPECT_FALSE(t->blitTextureViewAllowed(5));
    EXPECT_EQ(t->getAddressingBaseLevelWidthInBlocks(2), 4u);
    auto odd = make(texture2D(130, 20, 12, 3)); // 5 x 3 blocks, untiled: padded to 8 x 4
    EXPECT_EQ(odd->getAddressingBaseLevelWidthInBlocks(1), 4u);
    EXPECT_EQ(odd->getAddressingBaseLevelHeightInBlocks(1), 2u);
    EXPECT_EQ(make(texture2D(70, 20, 12, 3))->getAddressingBaseLevelWidthInBlocks(1), 10u);
}

TEST_F(TextureLayout, TextureInfoEmission)
{
    auto t = make(texture2D(70, 100, 50, 3));
    uint64_t w[4] = {};
    EXPECT_FALSE(t->assembleTextureInfoEmission(7, false, false, &w[0], &w[1], &w[2], &w[3]));
    context.textureInfoTracing = true;
    ASSERT_TRUE(t->assembleTextureInfoEmission(7, true, false, &w[0], &w[1], &w[2], &w[3]));
    EXPECT_EQ(w[0], 7u);
    EXPECT_EQ(w[1] & 0xffff, 99u);
    EXPECT_EQ((w[1] >> 16) & 0xffff, 49u);
    EXPECT_EQ(w[2] & 0xfff, 70u);
    EXPECT_EQ((w[2] >> 12) & 0xf, KLNTextureType2D);
    EXPECT_EQ((w[2] >> 35) & 0xf, 3u);
    EXPECT_EQ((w[3] >> 3) & 1, 1u);
}

} // namespace

namespace {

class TextureOnSurface : public ::testing::Test, public TextureDeviceFixture {};

TEST_F(TextureOnSurface, CompressedInterchangeSurfaceWithTwoSlices)
{
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 20, 2);
    for (uint32_t p = 0; p < 2; ++p) {
        PlinthPlane& plane = s->planes[p];
        plane.addressFormat = 5;
        plane.compressedTileWidth = plane.compressedTileHeight = p == 0 ? 32 : 16;
        plane.widthInCompressedTiles = p == 0 ? 4 : 4;
        plane.heightInCompressedTiles = p == 0 ? 3 : 3;
        plane.bytesPerTileData = p == 0 ? 1024 : 512;
        plane.offset = p * 65536;
        plane.sliceDataOffsets = {p * 65536, 131072 + p * 65536};
        plane.sliceHeaderOffsets = {p * 65536 + 32768, 131072 + p * 65536 + 32768};
    }
    s->sliceCount = 2;
    auto p = texture2D(500, 128, 96);
    p.plinth = s.get();
    p.plinthSlice = 1;
    p.usage = KLNTextureUsageShaderRead;
    p.compressionSettings = TarnTextureCompressionSettings::kCompressedPlinth | TarnTextureCompressionSettings::kForceCompression;
    auto t = make(p);
    ASSERT_TRUE(t->valid);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderInterchange);
    // 32 x 32 tiles of plane 0: the alternate single-channel entries are not involved for this format.
    EXPECT_EQ((t->getStride<0, 2>(0)), 4u);
    EXPECT_EQ((t->getStride<0>(0)), 4096u);
    EXPECT_EQ((t->getStride<0>(1)), 2048u);
    ASSERT_TRUE(t->compressionMetadata);
    EXPECT_EQ(t->compressionMetadata->macroblockWidth[0], 32u);
    EXPECT_EQ(t->compressionMetadata->macroblockWidth[1], 16u);
    // Both planes' header-to-data gaps are 32 KiB: plane 1's metadata lies as far from plane 0's as its data does.
    EXPECT_EQ(t->compressionMetadata->plane1Distance, 0u);
    // Addresses follow the surface's data regions of the texture's slice.
    t->gpuAddress = 0x9000000;
    EXPECT_EQ(t->getGPUVirtualAddress(0, 0, 0, 1), 0x9000000u + 65536);
    t->cpuAddress = PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(s.get(), 1, 0);
    EXPECT_EQ(t->getCPUPtr(0, 0, 1), s->storage() + 131072 + 65536);
}

TEST_F(TextureOnSurface, SurfaceRegionsOffTheCompressedAlignmentAreRefused)
{
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 16, 1);
    s->planes[0].addressFormat = 5;
    s->planes[0].offset = 1024; // not a multiple of 2048
    auto p = texture2D(70, 64, 64);
    p.plinth = s.get();
    p.compressionSettings = TarnTextureCompressionSettings::kCompressedPlinth;
    EXPECT_FALSE(make(p)->valid);
    s->planes[0].offset = 4096;
    EXPECT_TRUE(make(p)->valid);
}

} // namespace
