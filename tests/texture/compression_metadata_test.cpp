#include <gtest/gtest.h>

#include <vector>

#include "platform/plinth/plinth.h"
#include "texture_test_support.h"

using namespace Tarn;
using TarnTest::texture2D;
using TarnTest::TextureDeviceFixture;

namespace {

class CompressionMetadata : public ::testing::Test, public TextureDeviceFixture {
protected:
    std::unique_ptr<HAL300::Texture> compressible(TextureGen4Params p)
    {
        p.usage = KLNTextureUsageShaderRead;
        auto t = make(p);
        EXPECT_TRUE(t->valid);
        EXPECT_TRUE(t->compressionMetadata);
        return t;
    }
};

TEST_F(CompressionMetadata, MacroblockSizeBySampleCountAndClass)
{
    struct Case {
        uint64_t format;
        uint32_t samples;
        MacroblockSize expected;
    };
    const std::vector<Case> cases = {
        {70, 1, {16, 16}}, {70, 2, {16, 8}}, {70, 4, {8, 8}}, {70, 8, {8, 4}},
        {123, 1, {16, 8}}, {123, 2, {8, 8}}, {123, 4, {8, 4}}, {123, 8, {4, 4}},
    };
    const auto& table = HAL300::TextureFormatTable::shared();
    TarnHardwareTextureLayout tiled{kTarnMemoryOrderTiled, kTarnDim2D, 0, 0};
    for (const Case& c : cases) {
        const MacroblockSize mb = CompressionMetadataGen2::getMacroBlockDimensions(
            nullptr, 0, c.format, table.formatForPixelFormat(c.format), tiled, 0, c.samples);
        EXPECT_EQ(mb.width, c.expected.width) << c.format << " x" << c.samples;
        EXPECT_EQ(mb.height, c.expected.height) << c.format << " x" << c.samples;
        // Always 256 samples, 128 for the wide class.
        EXPECT_EQ(mb.width * mb.height * c.samples, c.format == 123 ? 128u : 256u);
    }
    // In the interchange tiling the base size is the tiling's (or the surface's) tile.
    TarnHardwareTextureLayout interchange{kTarnMemoryOrderInterchange, kTarnDim2D, 0, 0};
    const MacroblockSize r8 = CompressionMetadataGen2::getMacroBlockDimensions(nullptr, 0, 10, table.formatForPixelFormat(10),
                                                                               interchange, 0, 1);
    EXPECT_EQ(r8.width, 32u);
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(4096, 2);
    s->planes[1].compressedTileWidth = 16;
    s->planes[1].compressedTileHeight = 8;
    const MacroblockSize fromSurface = CompressionMetadataGen2::getMacroBlockDimensions(
        s.get(), 0, 500, table.formatForPixelFormat(500), interchange, 1, 1);
    EXPECT_EQ(fromSurface.width, 16u);
    EXPECT_EQ(fromSurface.height, 8u);
}

TEST_F(CompressionMetadata, NonMipmapped1080pTexture)
{
    auto t = compressible(texture2D(70, 1920, 1080));
    const CompressionMetadataGen2& m = *t->compressionMetadata;
    ASSERT_TRUE(m.metadataPlanes[0]);
    EXPECT_FALSE(m.metadataPlanes[1]);
    EXPECT_EQ(m.metadataPlanes[0]->width, 120u);
    EXPECT_EQ(m.metadataPlanes[0]->height, 68u);
    EXPECT_EQ(m.compressedLevelCount, 1u);
    EXPECT_EQ(m.metadataPlanes[0]->metadataType, kTarnTextureCompressionMetadataPlane);
    EXPECT_EQ(m.metadataPlanes[0]->memoryOrder(), kTarnMemoryOrderTwiddled);
    EXPECT_EQ(m.metadataPlanes[0]->bytesPerElement(0), 8u);
    EXPECT_EQ(m.metadataPlanes[0]->getBaseAlignment(), 128u);
    EXPECT_EQ(m.metadataPlanes[0]->descriptorSlot.index, 0u); // metadata planes take no slots
    EXPECT_EQ(m.getMetadataUncompressedValue(0), 0x7f7f);

    // Placement behind the body, and lossless initialisation with the raw value.
    std::vector<uint8_t> memory(t->planeOffsets[2], 0xcc);
    const uint64_t body = t->getPlaneSize<1>(0, false);
    t->compressionMetadata->placeMetadata(0x5000000, t->getPlaneSize<0>(0, false), memory.data() + body);
    t->compressionMetadata->initializeMetadata();
    const uint64_t metadataBytes = m.metadataPlanes[0]->getPlaneSize<1>(0, true);
    EXPECT_EQ(body + metadataBytes, t->planeOffsets[2]);
    EXPECT_EQ(m.metadataPlanes[0]->gpuAddress, 0x5000000u + t->getPlaneSize<0>(0, false));
    for (uint64_t i = 0; i < body; i += 4099) ASSERT_EQ(memory[i], 0xcc) << i;
    for (uint64_t i = body; i < memory.size(); ++i) ASSERT_EQ(memory[i], 127) << i;
}

TEST_F(CompressionMetadata, CompressedLevelCountsOfAMipChain)
{
    auto t = compressible(texture2D(70, 64, 64, 7));
    const CompressionMetadataGen2& m = *t->compressionMetadata;
    EXPECT_EQ(m.metadataPlanes[0]->width, 4u);
    EXPECT_EQ(m.metadataPlanes[0]->mipmapLevelCount, 3u);
    EXPECT_EQ(m.compressedLevelCount, 3u); // 64, 32 and 16 texels; 8 x 8 is not compressed
    EXPECT_TRUE(t->isLevelCompressed(2));
    EXPECT_FALSE(t->isLevelCompressed(3));
    // Levels that lead up to a compressed level are aligned to 2048 bytes: levels 0 and 1 here.
    // 16384 + 4096 + 1024 (level 2 aligned to 128) + 256 + 128 + 128 + 128.
    EXPECT_EQ(t->getLevelOffset<0>(2, 0), 16384u + 4096);
    EXPECT_EQ(t->getLevelOffset<0>(3, 0), 16384u + 4096 + 1024);
}

TEST_F(CompressionMetadata, LossyLevelsTakeHalfTheirSlotAndInitialiseToZero)
{
    auto p = texture2D(55, 256, 256);
    p.compressionSettings = TarnTextureCompressionSettings::make(0, 3, 0, 0);
    auto t = compressible(p);
    EXPECT_EQ(t->compressionMetadata->lossyFootprint, 3u);
    EXPECT_EQ(t->getPlaneSize<1>(0, false), 256u * 256 * 2);
    std::vector<uint8_t> memory(t->planeOffsets[2], 0xcc);
    t->compressionMetadata->placeMetadata(0, t->getPlaneSize<0>(0, false), memory.data() + t->getPlaneSize<1>(0, false));
    t->compressionMetadata->initializeMetadata();
    for (uint64_t i = t->getPlaneSize<1>(0, false); i < memory.size(); ++i) ASSERT_EQ(memory[i], 0) << i;
}

TEST_F(CompressionMetadata, MultisampleTexturesHaveSingleSampleMetadata)
{
    struct Case {
        uint64_t type;
        uint64_t metadataType;
    };
    for (Case c : {Case{KLNTextureType2DMultisample, KLNTextureType2D},
                   Case{KLNTextureType2DMultisampleArray, KLNTextureType2DArray}}) {
        auto p = texture2D(70, 64, 64);
        p.textureType = c.type;
        p.sampleCount = 4;
        p.arrayLength = 2;
        auto t = compressible(p);
        const CompressionMetadataGen2& m = *t->compressionMetadata;
        EXPECT_EQ(m.macroblockWidth[0], 8u);
        EXPECT_EQ(m.macroblockHeight[0], 8u);
        EXPECT_EQ(m.metadataPlanes[0]->textureType, c.metadataType);
        EXPECT_EQ(m.metadataPlanes[0]->sampleCount, 1u);
        EXPECT_EQ(m.metadataPlanes[0]->width, 8u);
        EXPECT_FALSE(t->is16x8Macroblock());
    }
    auto wide = texture2D(123, 64, 64);
    EXPECT_TRUE(compressible(wide)->is16x8Macroblock());
}

TEST_F(CompressionMetadata, RawSubblockValues)
{
    struct Case {
        uint64_t format;
        uint16_t plane0, plane1;
    };
    const std::vector<Case> cases = {
        {255, 0x7f7f, 0x1f1f}, // two-plane depth and stencil
        {10, 0x1f1f, 0x1f1f},  {20, 0x3f3f, 0x3f3f}, {113, 0xffff, 0xffff}, {123, 0xffff, 0xffff},
        {649, 0x5f5f, 0x5f5f}, {570, 0x3f3f, 0x7f7f}, {550, 0x7f7f, 0x1f1f}, {130, 0, 0},
    };
    const auto& table = HAL300::TextureFormatTable::shared();
    auto t = compressible(texture2D(70, 64, 64));
    for (const Case& c : cases) {
        t->compressionMetadata->format = table.formatForPixelFormat(c.format);
        EXPECT_EQ(t->compressionMetadata->getMetadataUncompressedValue(0), c.plane0) << c.format;
        EXPECT_EQ(t->compressionMetadata->getMetadataUncompressedValue(1), c.plane1) << c.format;
    }
}

TEST_F(CompressionMetadata, TwoPlaneDepthStencilTexture)
{
    auto p = texture2D(260, 64, 64);
    auto t = compressible(p);
    const CompressionMetadataGen2& m = *t->compressionMetadata;
    ASSERT_TRUE(m.metadataPlanes[1]);
    EXPECT_EQ(m.planeCount, 2u);
    // Plane 1's metadata follows plane 1's body: the distance is measured from plane 0's metadata.
    EXPECT_EQ(m.plane1Distance, t->planeOffsets[0] + t->getPlaneSize<0>(1, false) - t->getPlaneSize<0>(0, false));
    EXPECT_EQ(t->planeOffsets[3], t->getPlaneSize<0>(0, true) + t->getPlaneSize<0>(1, true));
    std::vector<uint8_t> memory(t->planeOffsets[2], 0);
    const uint64_t m0 = t->getPlaneSize<1>(0, false);
    t->compressionMetadata->placeMetadata(0x100000, t->getPlaneSize<0>(0, false), memory.data() + m0);
    t->compressionMetadata->initializeMetadata();
    EXPECT_EQ(memory[m0], 127);
    EXPECT_EQ(memory[m0 + m.plane1Distance], 31);
    EXPECT_EQ(m.metadataPlanes[1]->gpuAddress, 0x100000 + t->getPlaneSize<0>(0, false) + m.plane1Distance);
}

TEST_F(CompressionMetadata, BlitViewOfAMetadataLevel)
{
    auto p = texture2D(70, 100, 60, 3);
    p.textureType = KLNTextureType2DArray;
    p.arrayLength = 2;
    auto t = compressible(p);
    auto view = CompressionMetadataGen2::getTextureViewForBlit(*t, 1, 0);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->valid);
    EXPECT_EQ(view->width, 4u); // ceil(50 / 16)
    EXPECT_EQ(view->height, 2u); // ceil(30 / 16)
    EXPECT_EQ(view->textureType, KLNTextureType2D);
    EXPECT_EQ(view->pixelFormat, 113u);
    EXPECT_EQ(view->mipmapLevelCount, 1u);
    EXPECT_EQ(view->compressionSettings, TarnTextureCompressionSettings::kDisabled);
    EXPECT_FALSE(view->compressionMetadata);
    EXPECT_EQ(CompressionMetadataGen2::getTextureViewForBlit(*t, 0, 1), nullptr); // one plane only
}

} // namespace
