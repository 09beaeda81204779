// Tile dispatches of the classic render encoder beyond the plain full-tile draw: the rate-map batch
// that jumps over a patch draw left without records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/tarn_device.h"
#include "render/rasterization_rate_map.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"
#include "render/tile_dispatch_context.h"
#include "tests/render/render_classic_pass_fixture.h"

namespace TarnTest {
namespace {

class TileProgramPassTest : public ClassicPassTest {
protected:
    KLNSize tile() const { return {rc->tileWidth(), rc->tileHeight(), 1}; }
    // A mutable two-layer map over the pass (the GPU maps the dispatch regions).
    void bindMutableMap()
    {
        KLNRasterizationRateMapDescriptor d;
        d.screenSize = {64, 32, 1};
        d.layers.resize(1);
        d.layers[0].horizontalSampleStorage = {1.0f};
        d.layers[0].verticalSampleStorage = {1.0f};
        map = device->newRasterizationRateMapWithDescriptor(&d);
        ASSERT_TRUE(map);
        map->getImpl()->isMutable = true;
        rc->rateMap = map.get();
    }
    void TearDown() override
    {
        if (rc) rc->rateMap = nullptr;
        ClassicPassTest::TearDown();
    }
    // Moves pool 21 to a new block at its next reservation of a dispatch record.
    void exhaustPatchPool()
    {
        auto& s = rc->dataBufferAllocator.state(Tarn::kPoolPatch);
        if (!s.position) rc->dataBufferAllocator.initializeOnDemandDataBufferSlow(Tarn::kPoolPatch);
        ASSERT_NE(s.position, nullptr);
        s.position = s.limit - 8;
    }
    Ref<TarnSorrelFamilyRasterizationRateMap> map;
};

// A batch whose patch draw got no record (its dispatch was lost) is jumped over once pool 21 moves to
// a new block: the draw's first words become a link to the stream behind it, the skipped draw is
// counted. A patch draw with a record behind it stays as it is.
TEST_F(TileProgramPassTest, EmptyPatchDrawIsJumpedWhenTheBatchMoves)
{
    struct Case {
        const char* name;
        bool firstLost;
        bool jumped;
    };
    const Case cases[] = {
        {"first dispatch lost", true, true},
        {"first dispatch placed", false, false},
    };
    const KLNRegion region{{0, 0, 0}, {64, 32, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bindMutableMap();
        exhaustPatchPool();  // the first dispatch opens a batch of its own
        rc->splitForbidden = c.firstLost;
        rc->tileDispatchFailuresForTesting = c.firstLost ? 1 : 0;
        api->dispatchThreadsPerTile_inRegion(tile(), region);
        rc->splitForbidden = false;
        rc->tileDispatchFailuresForTesting = 0;
        uint8_t* start = rc->rateMapPatchStart;
        const uint64_t end = rc->rateMapPatchEnd;
        ASSERT_NE(start, nullptr);
        ASSERT_NE(end, 0u);
        uint32_t before[2];
        std::memcpy(before, start, 8);
        const uint32_t skipped = rc->skippedDrawCount;

        exhaustPatchPool();
        api->dispatchThreadsPerTile_inRegion(tile(), region);
        uint32_t after[2];
        std::memcpy(after, start, 8);
        if (c.jumped) {
            EXPECT_EQ(after[0], 0x80000000u | static_cast<uint32_t>((end >> 32) & 0xFF));
            EXPECT_EQ(after[1], static_cast<uint32_t>(end));
        } else {
            EXPECT_EQ(after[0], before[0]);
            EXPECT_EQ(after[1], before[1]);
        }
        EXPECT_EQ(rc->skippedDrawCount, skipped + (c.jumped ? 1 : 0));
        // The new batch: a patch draw of its own, started where the stream was, one record behind it.
        EXPECT_NE(rc->rateMapPatchStart, start);
        EXPECT_EQ(u32(rc->vrrPatchDraw, 4), 1u);
    }
}

}  // namespace
}  // namespace TarnTest
