// Tile dispatches of the newer render encoder: over the whole render target and over a region, with
// and without a render-target array index, as full-tile draws without a tile condition, each keeping
// the call's range of draw records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/kiln/failure.h"
#include "render/render_context.h"
#include "render/tarna_render_context_klnnext.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextB;

class TileDispatchKlnnextTest : public NewGenerationTest {
protected:
    void SetUp() override
    {
        NewGenerationTest::SetUp();
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        cb = device->newCommandBuffer();
        ASSERT_TRUE(cb);
        ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
        encoder = cb->renderCommandEncoderWithDescriptor_options(&pass, 0);
        ASSERT_TRUE(encoder && encoder->_impl);
        KLNClearReportedFailures();
    }
    void TearDown() override
    {
        if (encoder && encoder->_impl) encoder->endEncoding();
        encoder = nullptr;
        if (cb && !cb->isEnded()) commit4(cb.get());
        cb = nullptr;
        NewGenerationTest::TearDown();
    }
    RenderContextB& core() { return *encoder->_impl; }
    std::vector<uint32_t> lastWords(uint32_t pool, uint32_t bytes)
    {
        std::vector<uint32_t> w(bytes / 4);
        std::memcpy(w.data(), core().dataBufferAllocator.state(pool).position - bytes, bytes);
        return w;
    }

    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb;
    Ref<TarnSorrelFamilyRenderContext_klnnext> encoder;
};

// Each form writes one full-tile draw (64 x 32 over 32 x 32 tiles): three vertices per rectangle in
// full-tile mode, three per tile of the region otherwise; one instance per layer, or one with an
// index. The ISP state carries no condition; the call's record range is the draw.
TEST_F(TileDispatchKlnnextTest, FormsDrawFullTileRectangles)
{
    RenderContextB& c = core();
    ASSERT_EQ(c.framebuffer->tileWidth, 32u);
    ASSERT_EQ(c.framebuffer->tileHeight, 32u);
    const uint32_t layers = c.framebuffer->renderTargetArrayLength;
    const KLNSize tile{32, 32, 1};
    struct Case {
        const char* name;
        std::function<void()> dispatch;
        uint32_t vertices, instances, firstTileX;
    };
    const Case cases[] = {
        {"whole target", [&] { encoder->dispatchThreadsPerTile(tile); }, 3, layers, 0},
        {"8 x 8 threads over the target", [&] { encoder->dispatchThreadsPerTile({8, 8, 1}); }, 2 * 1 * 3, layers, 0},
        {"region", [&] { encoder->dispatchThreadsPerTile_inRegion({8, 8, 1}, {{40, 0, 0}, {20, 8, 1}}); }, 1 * 3, layers, 1},
        {"region, index 1",
         [&] { encoder->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(tile, {{0, 0, 0}, {64, 32, 1}}, 1); }, 3, 1,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const uint32_t records = c.drawRecordCount;
        k.dispatch();
        EXPECT_EQ(lastWords(Tarn::kPoolVDM, 16), (std::vector<uint32_t>{0x61C40D00, k.vertices, k.instances, 0}));
        EXPECT_EQ(c.drawRecordCount, records + 1);
        EXPECT_EQ(c.tileDispatchDriverTable.firstTileX[0], k.firstTileX);
        // ISP state, raster token and cull state end the PPP pool.
        EXPECT_EQ(lastWords(Tarn::kPoolPPP, 100)[2], 0x24950000u);
        uint32_t first = 0, last = 0;
        EXPECT_TRUE(encoder->commandBatchIdRangeMin_max(&first, &last));
        EXPECT_EQ(first, records);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// After the end of encoding the dispatches are reported and write nothing.
TEST_F(TileDispatchKlnnextTest, DispatchAfterTheEndIsReported)
{
    encoder->endEncoding();
    KLNClearReportedFailures();
    encoder->dispatchThreadsPerTile({32, 32, 1});
    encoder->dispatchThreadsPerTile_inRegion({32, 32, 1}, {{0, 0, 0}, {64, 32, 1}});
    EXPECT_EQ(KLNReportedFailures().size(), 2u);
}

}  // namespace
}  // namespace TarnTest
