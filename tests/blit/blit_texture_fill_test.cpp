// Texture fills through the blit encoder on device textures: the raw-view road with a short pattern
// repeated, the fast-clear road's interior passes (metadata only for black, metadata and colour
// otherwise) with their grids, the edge strips through the view, and the empty pattern that encodes
// nothing; read back from the dispatch logs and the data-buffer pools.
#include <cstring>
#include <vector>

#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_texture_cdm.h"
#include "platform/gantry/gpu_memory.h"
#include "submission/tarna_spill_info_gen4.h"
#include "tests/submission/submission_fixture.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"

namespace TarnTest {
namespace {

using D = Tarn::BlitTextureDriverTableLayout;

uint64_t driverField(const Tarn::BlitComputeDriverSlots& d, const SysRecordField& f, size_t size)
{
    return sysRecordGet(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), size), f).value_or(0);
}

uint32_t driverWord(const Tarn::BlitComputeDriverSlots& d, uint32_t word)
{
    return static_cast<uint32_t>(d[word / 2] >> (32 * (word % 2)));
}

class TextureFill : public SubmissionTest {
protected:
    // Shader-read textures are compressed; shader-write ones are made without compression.
    Ref<TarnSorrelFamilyTexture> texture(uint32_t size, uint64_t usage)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = static_cast<KLNPixelFormat>(70);
        d.width = d.height = size;
        d.usage = usage;
        d.storageMode = KLNStorageModePrivate;
        d.allowGPUOptimizedContents = d.compressionAllowed = usage != KLNTextureUsageShaderWrite;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        return t;
    }
    TarnSorrelFamilyBlitContext* open()
    {
        cb = newCommandBuffer();
        encoder = cb->blitCommandEncoder();
        auto* e = static_cast<TarnSorrelFamilyBlitContext*>(encoder.get());
        EXPECT_TRUE(e && e->dispatchContext());
        e->dispatchContext()->computeBlitLog = &computeLog;
        e->dispatchContext()->renderBlitLog = &renderLog;
        return e;
    }
    void fill(TarnSorrelFamilyTexture* t, KLNRegion region, std::vector<uint8_t> pattern)
    {
        open()->fillTexture_level_slice_region_bytes_length(t, 0, 0, region, pattern.data(), pattern.size());
        encoder->endEncoding();
    }
    static KLNRegion region(uint64_t x, uint64_t y, uint64_t w, uint64_t h) { return {{x, y, 0}, {w, h, 1}}; }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNBlitCommandEncoder> encoder;
    std::vector<Tarn::BlitComputeDispatchLogEntry> computeLog;
    std::vector<Tarn::BlitDispatchContext::RenderBlitLogEntry> renderLog;
};

TEST_F(TextureFill, RawViewFillRepeatsAShortPattern)
{
    Ref<TarnSorrelFamilyTexture> t = texture(64, KLNTextureUsageShaderWrite);
    ASSERT_FALSE(t->impl()->hasCompressionMetadata());
    fill(t.get(), region(4, 4, 8, 8), {0x5A});
    ASSERT_EQ(computeLog.size(), 1u);
    EXPECT_TRUE(renderLog.empty());
    const auto* value = static_cast<const uint8_t*>(
        GantryGPUMemoryTranslate(driverField(computeLog[0].driver, D::sourceAddress, D::kSize)));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(value, value + 4), (std::vector<uint8_t>{0x5A, 0x5A, 0x5A, 0x5A}));
}

TEST_F(TextureFill, EmptyPatternEncodesNothing)
{
    Ref<TarnSorrelFamilyTexture> t = texture(64, KLNTextureUsageShaderWrite);
    fill(t.get(), region(0, 0, 16, 16), {});
    EXPECT_TRUE(computeLog.empty());
    EXPECT_TRUE(renderLog.empty());
}

// Multisample textures: the raw view of a plain one is filled by a described render blit; the edges of
// a compressed one go through its single-sample 2 x 2 view by compute blits before the interior passes.
TEST_F(TextureFill, MultisampleFillsByTexture)
{
    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(70);
    d.textureType = KLNTextureType2DMultisample;
    d.sampleCount = 4;
    d.width = d.height = 64;
    d.usage = KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    d.allowGPUOptimizedContents = d.compressionAllowed = false;
    Ref<TarnSorrelFamilyTexture> plain = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(plain);
    ASSERT_FALSE(plain->impl()->hasCompressionMetadata());
    fill(plain.get(), region(4, 4, 8, 8), {9, 8, 7, 6});
    EXPECT_EQ(renderLog.size(), 1u);
    EXPECT_TRUE(computeLog.empty());

    renderLog.clear();
    d.allowGPUOptimizedContents = d.compressionAllowed = true;
    d.usage = KLNTextureUsageShaderRead | KLNTextureUsageRenderTarget;
    Ref<TarnSorrelFamilyTexture> compressed = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(compressed);
    if (!compressed->impl()->hasCompressionMetadata()) GTEST_SKIP() << "no compressed 4-sample texture";
    // 8 by 8 macroblocks: a left strip of 4 columns, then 2 by 2 macroblocks of interior.
    fill(compressed.get(), region(4, 0, 20, 16), {9, 8, 7, 6});
    EXPECT_TRUE(renderLog.empty());
    ASSERT_EQ(computeLog.size(), 3u);
    EXPECT_EQ(computeLog[1].operation, 6u);
    EXPECT_EQ(computeLog[2].operation, 34u);
    EXPECT_EQ(driverWord(computeLog[1].driver, 6), 2u);
}

TEST_F(TextureFill, RegionOutsideTheLevelIsReportedAndEncodesNothing)
{
    Ref<TarnSorrelFamilyTexture> t = texture(64, KLNTextureUsageShaderWrite);
    fill(t.get(), region(60, 0, 8, 8), {1, 2, 3, 4});
    EXPECT_TRUE(computeLog.empty());
    EXPECT_TRUE(renderLog.empty());
    EXPECT_EQ(reportedMessages().size(), 1u);
    KLNClearReportedFailures();
}

TEST_F(TextureFill, FastClearPassesByValue)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> value;
        std::vector<uint32_t> operations;
        std::vector<uint32_t> gridX;
    };
    // An aligned box of 4 by 3 macroblocks of 16 by 16; RGBA8 clears in 4-byte texels (colour word 34,
    // grid multiplier 2).
    const std::vector<Case> cases{
        {"black", {0, 0, 0, 0}, {6}, {4}},
        {"colour", {1, 2, 3, 4}, {6, 34}, {4, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        computeLog.clear();
        renderLog.clear();
        Ref<TarnSorrelFamilyTexture> t = texture(256, KLNTextureUsageShaderRead);
        ASSERT_TRUE(t->impl()->hasCompressionMetadata());
        // The programs are looked up with the compute spill check (it marks the compute stage).
        Tarn::SpillInfoGen4* spill = core->_computeSpillInfo.get();
        ASSERT_TRUE(spill);
        spill->stage = 0;
        fill(t.get(), region(16, 32, 64, 48), c.value);
        EXPECT_EQ(spill->stage, Tarn::SpillInfoGen4::kStageCompute);
        EXPECT_TRUE(renderLog.empty());
        std::vector<uint32_t> operations, gridX;
        for (const auto& e : computeLog) {
            operations.push_back(e.operation);
            gridX.push_back(driverWord(e.driver, 6));
            EXPECT_EQ(driverWord(e.driver, 3), 32u);
            EXPECT_EQ(driverWord(e.driver, 7), 3u);
        }
        EXPECT_EQ(operations, c.operations);
        EXPECT_EQ(gridX, c.gridX);
    }
}

TEST_F(TextureFill, FastClearEdgesGoThroughTheView)
{
    Ref<TarnSorrelFamilyTexture> t = texture(256, KLNTextureUsageShaderRead);
    ASSERT_TRUE(t->impl()->hasCompressionMetadata());
    fill(t.get(), region(10, 5, 100, 60), {1, 2, 3, 4});
    EXPECT_EQ(renderLog.size(), 4u);  // top, bottom, left and right strips
    ASSERT_EQ(computeLog.size(), 2u);
    EXPECT_EQ(driverWord(computeLog[0].driver, 6), 5u);
    EXPECT_EQ(driverWord(computeLog[0].driver, 7), 3u);

    computeLog.clear();
    renderLog.clear();
    fill(t.get(), region(3, 3, 10, 10), {1, 2, 3, 4});
    EXPECT_EQ(renderLog.size(), 1u);  // no whole macroblock: the view fills it all
    EXPECT_TRUE(computeLog.empty());
}

// A 3D texture's levels come from the level above by one render blit per depth slice of the new level;
// a single-level 2D texture takes the downsample road, which makes its view and encodes nothing.
TEST_F(TextureFill, MipmapsOfA3DTextureRenderEachDepthSlice)
{
    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(70);
    d.textureType = KLNTextureType3D;
    d.width = d.height = 16;
    d.depth = 8;
    d.mipmapLevelCount = 4;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> volume = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(volume);
    open()->generateMipmapsForTexture(volume.get());
    encoder->endEncoding();
    EXPECT_EQ(renderLog.size(), 4u + 2u + 1u);  // levels 1, 2 and 3 are 4, 2 and 1 slices deep
    EXPECT_TRUE(computeLog.empty());
    EXPECT_TRUE(reportedMessages().empty());

    renderLog.clear();
    Ref<TarnSorrelFamilyTexture> flat = texture(64, KLNTextureUsageShaderWrite);
    open()->generateMipmapsForTexture(flat.get());
    encoder->endEncoding();
    EXPECT_TRUE(renderLog.empty());
    EXPECT_TRUE(reportedMessages().empty());
}

} // namespace
} // namespace TarnTest
