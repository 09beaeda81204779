// The fast clears an empty pass ends with: point counts of the generic and texel-size draws, program
// keys, the planes' macroblock extents, the order of the texel-size draws in the stream and the argument
// block a plane's draws read. Stream and block words are read raw from GPU memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blit/tarna_blit_fills.h"
#include "platform/gantry/gpu_memory.h"
#include "render/fast_clear_draws.h"
#include "render/render_context.h"
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/submission/submission_fixture.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"

namespace TarnTest {
namespace {

constexpr uint64_t kR8 = 10, kRGBA8 = 70, kRGBA32F = 125;
constexpr uint32_t kPointDraw = 0x61C40000, kBarrier = 0x20000182, kEndWord = 0xC0000000;
// A driver vertex program's vertex-state record ahead of each draw, and the draw itself.
constexpr uint64_t kProgramRecordRoom = 32, kDrawBytes = 16;
// The five state records of the clear draws and their updates in the stream.
constexpr uint64_t kStateUpdateBytes = 40;

TEST(FastClearDraws, PointCountsAndKeys)
{
    struct Case {
        uint64_t m;
        bool interchange32;
        uint32_t multiplier, generic, variant;
    };
    const Case cases[] = {
        {16, false, 2, 4, 8},              // 3 x 3 macroblocks rounded to 4 x 4
        {4, false, 1, 1, 1},               // below 8 still one point; 4 / 4
        {4, true, 1, 4, 1},                // 32-wide interchange tiles count four times
        {6, false, 3, 1, 6},               // a multiplier of 3 counts per 3
        {1, false, 1, 1, 1},               // 1 / 4 rounds to nothing: one point
        {8, false, 8, 2, 16},              // 16-byte texels
        {uint64_t{1} << 40, false, 8, 0xFFFFFFFFu, 0xFFFFFFFFu},  // kept to the record's 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m);
        EXPECT_EQ(Tarn::fastClearGenericPoints(c.m, c.interchange32), c.generic);
        EXPECT_EQ(Tarn::fastClearVariantPoints(c.m, c.multiplier), c.variant);
    }
    const std::pair<uint32_t, uint32_t> keys[] = {{1, 10}, {2, 18}, {4, 34}, {5, 42}, {8, 66}, {16, 130}};
    for (auto [texel, key] : keys) EXPECT_EQ(Tarn::fastClearVariantKey(texel), key) << texel;
}

class FastClearVariantsTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        if (!HasFatalFailure()) compiler.install(SubmissionTest::core);
    }
    void TearDown() override
    {
        encoder = nullptr;
        cb = nullptr;
        textures.clear();
        SubmissionTest::TearDown();
    }
    Tarn::HAL300::Texture* newTexture(uint64_t pixelFormat, uint32_t w, uint32_t h, uint32_t levels = 1)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = pixelFormat;
        d.width = w;
        d.height = h;
        d.mipmapLevelCount = levels;
        d.usage = KLNTextureUsageRenderTarget;
        d.storageMode = KLNStorageModePrivate;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        if (!t) return nullptr;
        textures.push_back(t);
        return t->impl();
    }
    // A 64 x 32 colour attachment cleared to `color` and stored.
    Tarn::HAL300::Texture* attachCleared(unsigned index, uint64_t pixelFormat, KLNClearColor color = {})
    {
        Tarn::HAL300::Texture* t = newTexture(pixelFormat, 64, 32);
        if (!t) return nullptr;
        KLNRenderPassAttachmentDescriptorPrivate* a =
            pass._descriptorPrivate()->attachments.objectAtIndexedSubscript(index)->_descriptorPrivate();
        a->texture = textures.back().get();
        a->loadAction = KLNLoadActionClear;
        a->storeAction = KLNStoreActionStore;
        a->clearColor = color;
        return t;
    }
    void open()
    {
        cb = newCommandBuffer();
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        encoder = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoder);
        core = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
        ASSERT_NE(core, nullptr);
    }
    void end()
    {
        encoder->endEncoding();
        commitAndTake(cb.get());
    }
    static std::vector<uint32_t> words(uint64_t gpuAddress, size_t count)
    {
        std::vector<uint32_t> out(count);
        const void* p = GantryGPUMemoryTranslate(gpuAddress);
        EXPECT_NE(p, nullptr);
        if (p) std::memcpy(out.data(), p, count * 4);
        return out;
    }
    // The point counts of the clear draws from `stream` on, up to the barrier (each draw after its
    // program's record); the barrier and end words must follow the last.
    static std::vector<uint32_t> drawnPoints(uint64_t stream)
    {
        std::vector<uint32_t> points;
        uint64_t at = stream + kStateUpdateBytes + kProgramRecordRoom;
        for (int i = 0; i < 16; ++i, at += kDrawBytes + kProgramRecordRoom) {
            const std::vector<uint32_t> w = words(at, 4);
            if (w[0] != kPointDraw) {
                EXPECT_EQ(words(at - kProgramRecordRoom, 2), (std::vector<uint32_t>{kBarrier, kEndWord}));
                break;
            }
            points.push_back(w[1]);
        }
        return points;
    }

    StandInCompiler compiler;
    KLNRenderPassDescriptor pass;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
    Tarn::HAL300::RenderContextA* core = nullptr;
};

// Macroblock extents of a plane's cleared level: the level shift, and counts rounded to even numbers.
TEST_F(FastClearVariantsTest, PlaneExtentsCountMacroblocksOfTheLevel)
{
    Tarn::HAL300::Texture* t = newTexture(kRGBA8, 48, 48, 2);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->getCompressionMetadata() ? t->getCompressionMetadata()->macroblockWidth[0] : 16u, 16u);
    struct Case {
        uint32_t level, across, down;
        uint64_t m;
    };
    const Case cases[] = {
        {0, 3, 3, 16},  // 48 / 16 = 3, rounded to 4 each way
        {1, 2, 2, 4},   // 24 / 16 rounded up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        const Tarn::FastClearPlaneExtent e = Tarn::fastClearPlaneExtent(*t, 0, c.level);
        EXPECT_EQ(e.across, c.across);
        EXPECT_EQ(e.down, c.down);
        EXPECT_EQ(e.macroblocks, c.m);
    }
    // A level past the texture's size is one texel: one macroblock, two each way.
    EXPECT_EQ(Tarn::fastClearPlaneExtent(*t, 0, 40).macroblocks, 4u);
}

// Texel sizes 16 and 1: both planes first by the generic program in entry order, then the entry of size
// 1, then that of size 16, each with its own count.
TEST_F(FastClearVariantsTest, TexelSizeDrawsFollowTheGenericOnesSmallestFirst)
{
    Tarn::HAL300::Texture* wide = attachCleared(0, kRGBA32F);
    Tarn::HAL300::Texture* narrow = attachCleared(1, kR8);
    ASSERT_TRUE(wide && narrow);
    ASSERT_EQ(Tarn::BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(*wide, 0), 16u);
    ASSERT_EQ(Tarn::BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(*narrow, 0), 1u);
    open();
    ASSERT_TRUE(core->framebuffer->isFastClearConversionAllowedForEmptyRender());
    const uint64_t stream = core->vdmCursorAddress();
    end();
    EXPECT_TRUE(core->convertedToFastClear);
    // R8: 64 x 32 in 16 x 16 macroblocks, m = 4 x 2 = 8; generic 8 / 4 = 2, size 1 (multiplier 1) 8 / 4.
    // RGBA32F: 16 x 8 macroblocks, m = 4 x 4 = 16; generic 16 / 4 = 4, size 16 (multiplier 8) 128 / 4.
    ASSERT_EQ(Tarn::fastClearPlaneExtent(*narrow, 0, 0).macroblocks, 8u);
    ASSERT_EQ(Tarn::fastClearPlaneExtent(*wide, 0, 0).macroblocks, 16u);
    EXPECT_EQ(drawnPoints(stream), (std::vector<uint32_t>{4, 2, 2, 32}));
    EXPECT_EQ(core->passPrimitiveCount, 40u);
}

// The argument block of a plane holds the clear pattern, its extent in macroblocks, the sample count,
// the ratio of an uncompressed footprint and the texel code of 4-byte texels.
TEST_F(FastClearVariantsTest, ArgumentBlockOfAPlane)
{
    using L = Tarn::FastClearArgumentsLayout;
    ASSERT_NE(attachCleared(0, kRGBA8, KLNClearColor{1.0, 0.0, 0.0, 1.0}), nullptr);
    open();
    // The block is the conversion's first 16-byte aligned place in pool 3.
    const uint64_t block = (core->dataBufferAllocator.getGPUAddress(Tarn::kPoolVertexInline) + 15) & ~uint64_t{15};
    end();
    ASSERT_TRUE(core->convertedToFastClear);
    const std::vector<uint32_t> w = words(block, L::kSize / 4);
    EXPECT_EQ(w[0], 0xFF0000FFu);  // R, G, B, A bytes
    for (int i : {1, 2, 3, 7, 8}) EXPECT_EQ(w[i], 0u) << i;
    EXPECT_EQ(w[4], 0x03030303u);  // texel code 3 for each of four bytes
    EXPECT_EQ(w[5], 4u);           // across
    EXPECT_EQ(w[6], 2u);           // down
    EXPECT_EQ(w[10], 1u);          // samples
    EXPECT_EQ(w[11] & 0xFFFF, 8u); // ratio of a lossless plane
    EXPECT_EQ((w[11] >> 16) & 0xFF, 0u);  // 16 x 16 macroblocks
}

}  // namespace
}  // namespace TarnTest
