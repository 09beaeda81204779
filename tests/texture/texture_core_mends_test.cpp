// Layout faults of the texture core that texture objects reach: per-plane layer sizes of linear two-plane
// textures, and block-layout records whose tiles do not fit their stride.
#include <gtest/gtest.h>

#include <vector>

#include "platform/system/log.h"
#include "texture_test_support.h"

using namespace Tarn;
using TarnTest::TextureDeviceFixture;
using TarnTest::texture2D;

namespace {

class TextureCoreMends : public ::testing::Test, public TextureDeviceFixture {};

TEST_F(TextureCoreMends, LinearLayerSizeIsThePlanesOwn)
{
    // Pixel format 550: plane 0 of 4 bytes and plane 1 of 1 byte per texel, rows padded to 16 bytes.
    auto p = texture2D(550, 100, 10);
    p.textureType = KLNTextureType2DArray;
    p.arrayLength = 3;
    auto t = make(p);
    ASSERT_TRUE(t->valid);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderLinear);
    t->gpuAddress = 0x100000000ull;
    EXPECT_EQ(t->getGPULayerSize(0), 4096u);  // 400 x 10 rounded to 128
    EXPECT_EQ(t->getGPULayerSize(1), 1152u);  // 112 x 10 rounded to 128
    // The sizes are where the slices lie.
    for (uint32_t plane = 0; plane < 2; ++plane)
        EXPECT_EQ(t->getGPUVirtualAddress(1, 0, 0, plane) - t->getGPUVirtualAddress(0, 0, 0, plane), t->getGPULayerSize(plane))
            << plane;
}

TEST_F(TextureCoreMends, BlockLayoutsWhoseTilesOverrunTheirStrideAreNotUsed)
{
    auto p = texture2D(70, 100, 100);
    p.requestedOrder = kTarnMemoryOrderTwiddled;
    p.allowNPOT = true;
    auto t = make(p);
    ASSERT_TRUE(t->sparseNPOT);
    // A granule of 12 KiB: a tile of 4096 texels (16 KiB) is not a whole number of granules.
    t->plinthOffsetAlignment = 12288;
    EXPECT_FALSE(t->initSparseNPOT());
    EXPECT_FALSE(t->sparseNPOT);

    // ASTC tiles are at least 32 x 32 blocks: 256 granules of 64 bytes, more than a record can count.
    auto a = texture2D(222, 1000, 1000);
    a.requestedOrder = kTarnMemoryOrderTwiddled;
    a.allowNPOT = true;
    auto astc = make(a);
    ASSERT_TRUE(astc->valid);
    astc->plinthOffsetAlignment = 64;
    EXPECT_FALSE(astc->initSparseNPOT());
    astc->plinthOffsetAlignment = 16384;
    EXPECT_TRUE(astc->initSparseNPOT()) << "a granule the tiles fit";
}

TEST_F(TextureCoreMends, ATileThatOverrunsItsStrideKeepsTheTwiddledLayoutAndSaysSo)
{
    // Five-byte texels: a page of 16384 bytes gives tiles of 64 x 64 texels, 20480 bytes, which are not a whole
    // number of 16384-byte units. The layout stays plainly twiddled, and the creation says why.
    auto p = texture2D(631, 300, 300);
    p.requestedOrder = kTarnMemoryOrderTwiddled;
    p.allowNPOT = true;
    SysLogClear();
    auto t = make(p);
    ASSERT_TRUE(t->valid);
    ASSERT_EQ(t->plinthOffsetAlignment, 16384u);
    EXPECT_FALSE(t->sparseNPOT);
    EXPECT_EQ(t->memoryOrder(), kTarnMemoryOrderTwiddled);
    size_t reports = 0;
    for (const SysLogEntry& e : SysLogEntries())
        reports += e.message.find("initSparseNPOT: *** Sparse NPOT tile of 20480 bytes is not a whole number of at "
                                  "most 255 16384-byte units; pixel format 631 keeps the twiddled layout") !=
                   std::string::npos;
    EXPECT_GT(reports, 0u);

    // Four-byte texels fit: no report.
    SysLogClear();
    auto q = texture2D(70, 300, 300);
    q.requestedOrder = kTarnMemoryOrderTwiddled;
    q.allowNPOT = true;
    auto fits = make(q);
    EXPECT_TRUE(fits->sparseNPOT);
    for (const SysLogEntry& e : SysLogEntries()) EXPECT_EQ(e.message.find("Sparse NPOT tile"), std::string::npos);
}

TEST_F(TextureCoreMends, CopiesThroughARecordThatCannotAddressTheLevelAreReported)
{
    auto p = texture2D(70, 100, 100);
    p.requestedOrder = kTarnMemoryOrderTwiddled;
    p.allowNPOT = true;
    auto t = make(p);
    ASSERT_TRUE(t->sparseNPOT);
    std::vector<uint8_t> memory(t->planeOffsets[2], 0);
    t->cpuAddress = memory.data();
    t->npotPlaneInfo[0].tileUnits = 0;  // a stride of nothing
    std::vector<uint8_t> bytes(16 * 16 * 4, 0x5A);
    SysLogClear();
    t->writeRegion(0, 0, 0, 16, 16, 1, 0, 0, bytes.data(), 0, 0);
    size_t reports = 0;
    for (const SysLogEntry& e : SysLogEntries())
        reports += e.message.find("Block layout tiles do not fit their stride") != std::string::npos;
    EXPECT_GT(reports, 0u);
    EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
