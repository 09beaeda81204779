// Tile dispatches of the classic render encoder beyond the plain full-tile draw: the rate-map batch
// that jumps over a patch draw left without records; the software end of tile's spill sizing and
// register maximum.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "programs/driver_programs.h"
#include "programs/end_of_tile_program_variant.h"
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
    // The software end-of-tile program of a key storing colour slot 2 (never deferred).
    Tarn::HAL300::SWEndOfTileProgramVariant* swEndOfTile()
    {
        Tarn::EndOfTileProgramKey key;
        key.state.w0 = 0x10021100;
        key.state.words[7] = 0x31021100;
        key.state.x = 0x00C0008401010101ull;
        key.u = {0x0004, 0, 0, 0};
        Tarn::Device& core = *device->_impl;
        return core.findOrCreateDriverProgramVariant<Tarn::HAL300::SWEndOfTileProgramVariant>(core.driverPrograms().swEndOfTile,
                                                                                              key, {});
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

// A dispatch raises the kick's vertex-side spill record (kind 1) to its vertex program's eight spill
// values, in the order of entries 0-6 and 8, and never lowers an entry already larger.
TEST_F(TileProgramPassTest, DispatchRaisesTheVertexSpill)
{
    Tarn::TileDispatchVertexProgramKey key;
    const auto* program = device->_impl->findOrCreateTileDispatchVertexProgram(key);
    ASSERT_NE(program, nullptr);
    const auto& v = program->spillParams;
    ASSERT_GT(v[0], 0u);
    rc->vertexSpill.config = {};
    rc->vertexSpill.config.c[1] = static_cast<int32_t>(v[1] + 7);
    rc->vertexSpill.stage = 0;
    api->dispatchThreadsPerTile(tile());
    EXPECT_EQ(rc->vertexSpill.stage, 1u);
    const int32_t* c = rc->vertexSpill.config.c;
    EXPECT_EQ(c[0], static_cast<int32_t>(v[0]));
    EXPECT_EQ(c[1], static_cast<int32_t>(v[1] + 7)) << "kept";
    for (int i = 2; i < 7; ++i) EXPECT_EQ(c[i], static_cast<int32_t>(v[i])) << i;
    EXPECT_EQ(c[7], 0);
    EXPECT_EQ(c[8], static_cast<int32_t>(v[7]));
    EXPECT_FALSE(rc->tileDispatchVertexSpillGrew) << "the descriptor was rewritten";
}

// The software end of tile sizes the tile programs' spill record as an end-of-tile stage (kind 5) from
// the pass's tile memory: page directories of the threadgroup memory (70000 bytes: 2), of the tile
// storage plus 64 (100 bytes: 1; none without tile storage) and of the quarter storage (65537: 2).
TEST_F(TileProgramPassTest, SoftwareEndOfTileSizesTheTileSpill)
{
    auto* e = swEndOfTile();
    ASSERT_NE(e, nullptr);
    ASSERT_LT(std::max(e->registerCounts[0], e->temporary_register_count), 1000u) << "one register directory";
    struct Case {
        const char* name;
        uint32_t threadgroup;
        uint64_t storage, quarter;
        int32_t a16, b16, c16;
    };
    const Case cases[] = {
        {"no tile storage", 70000, 0, 65537, 2, 0, 2},
        {"100 bytes of tile storage", 0, 100, 0, 0, 1, 0},
    };
    rc->framebuffer->swEndOfTileVariant = e;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rc->framebuffer->threadgroupMemoryLength = c.threadgroup;
        rc->framebuffer->tileStorageBytes = c.storage;
        rc->framebuffer->tileStorageQuarterBytes = c.quarter;
        rc->tileSpill.config = {};
        rc->tileSpill.stage = 0;
        EXPECT_TRUE(rc->emitSWEndOfTileDispatch());
        EXPECT_EQ(rc->tileSpill.stage, 5u);
        EXPECT_EQ(rc->tileSpill.config.c[0], 1) << "register directories";
        EXPECT_EQ(rc->tileSpill.config.c[2], c.a16);
        EXPECT_EQ(rc->tileSpill.config.c[3], c.b16);
        EXPECT_EQ(rc->tileSpill.config.c[4], c.c16);
    }
    rc->framebuffer->swEndOfTileVariant = nullptr;
    rc->framebuffer->threadgroupMemoryLength = 0;
    rc->framebuffer->tileStorageBytes = rc->framebuffer->tileStorageQuarterBytes = 0;
}

// The program's temporary registers raise the pass's tile-stage maximum (never lower it), also when
// the tiles are larger than its threads and it does not run; a program with nothing to store leaves it.
TEST_F(TileProgramPassTest, SoftwareEndOfTileRaisesTheTileRegisterMaximum)
{
    auto* e = swEndOfTile();
    ASSERT_NE(e, nullptr);
    const uint32_t registers = e->temporary_register_count, threads = e->dispatchWords[0], slots = e->dispatchWords[1];
    e->temporary_register_count = 40;
    struct Case {
        const char* name;
        uint32_t before, threads, slots;
        bool draws;
        uint32_t after;
    };
    const Case cases[] = {
        {"runs", 0, 1024, 0x0004, true, 40},
        {"a larger maximum stays", 50, 1024, 0x0004, true, 50},
        {"tiles larger than its threads", 0, 16, 0x0004, false, 40},
        {"nothing to store", 0, 1024, 0, false, 0},
    };
    rc->framebuffer->swEndOfTileVariant = e;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        e->dispatchWords[0] = c.threads;
        e->dispatchWords[1] = c.slots;
        rc->maxTileTemporaryRegisters = c.before;
        const uint32_t records = rc->drawRecordCount;
        EXPECT_TRUE(rc->emitSWEndOfTileDispatch());
        EXPECT_EQ(rc->drawRecordCount, records + (c.draws ? 1 : 0));
        EXPECT_EQ(rc->maxTileTemporaryRegisters, c.after);
    }
    rc->framebuffer->swEndOfTileVariant = nullptr;
    e->temporary_register_count = registers;
    e->dispatchWords[0] = threads;
    e->dispatchWords[1] = slots;
}

}  // namespace
}  // namespace TarnTest
