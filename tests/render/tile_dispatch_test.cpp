// Tile dispatches: the tile-dispatch vertex program's per-region values (direct and from memory), its
// key, the records around the full-tile draw, the software end of tile's run decision and spill sizing,
// and the physical rounding of warped regions; every value computed by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "programs/driver_program_keys.h"
#include "render/tile_dispatch_context.h"

namespace TarnTest {
namespace {

using namespace Tarn;

KLNRegion region(uint64_t x, uint64_t y, uint64_t w, uint64_t h) { return {{x, y, 0}, {w, h, 1}}; }

// A kept fill with its own table, as an owner that keeps the table beside the inputs does: `table` gets
// the kept table while none of the inputs changed, else the table filled again (and kept).
struct TileDispatchRegionsFill : TileDispatchRegionsInputs {
    TileDispatchVertexDriverTable table;
};
TileDispatchShape fillTileDispatchRegions(TileDispatchRegionsFill& kept, TileDispatchVertexDriverTable& table, uint32_t tw,
                                          uint32_t th, const KLNSize& threads, std::span<const KLNRegion> regions,
                                          std::optional<uint32_t> arrayIndex)
{
    if (!kept.sameInputs(tw, th, threads, regions, arrayIndex))
        refillTileDispatchRegionsInPlace(kept, kept.table, tw, th, threads, regions, arrayIndex);
    table = kept.table;
    return kept.shape;
}

// Direct regions with 32 x 32 tiles: first tiles, counts, extents (less 1/256) and the draw's counts.
TEST(TileDispatchRegions, DirectRegionsAndDrawCounts)
{
    struct Case {
        const char* name;
        std::vector<KLNRegion> regions;
        KLNSize threads;
        std::optional<uint32_t> arrayIndex;
        uint32_t firstX, firstY, countX, countY;
        float extentX, extentY;
        uint32_t vertices, instances;
    };
    const Case cases[] = {
        {"full tile at (40, 8) 50 x 20", {region(40, 8, 50, 20)}, {32, 32, 1}, std::nullopt, 1, 0, 2, 1, 63.99609375f,
         31.99609375f, 3, 4},
        {"16 x 16 threads", {region(40, 8, 50, 20)}, {16, 16, 1}, std::nullopt, 1, 0, 2, 1, 15.99609375f, 15.99609375f, 6, 4},
        {"0 x 0 threads", {region(0, 0, 64, 32)}, {0, 0, 1}, std::nullopt, 0, 0, 2, 1, -0.00390625f, -0.00390625f, 6, 4},
        {"array index 0 draws one instance", {region(0, 0, 100, 50)}, {32, 32, 1}, 0u, 0, 0, 4, 2, 127.99609375f,
         63.99609375f, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TileDispatchVertexDriverTable t;
        const TileDispatchShape shape = fillTileDispatchRegions(t, 32, 32, c.threads, c.regions, c.arrayIndex);
        EXPECT_EQ(t.tileWidth, 32.0f);
        EXPECT_EQ(t.firstTileX[0], c.firstX);
        EXPECT_EQ(t.firstTileY[0], c.firstY);
        EXPECT_EQ(t.tileCountX[0], c.countX);
        EXPECT_EQ(t.tileCountY[0], c.countY);
        EXPECT_EQ(t.extentX[0], c.extentX);
        EXPECT_EQ(t.extentY[0], c.extentY);
        EXPECT_EQ(t.arrayIndex, c.arrayIndex.value_or(0));
        const TileDispatchDrawCounts counts = tileDispatchDrawCounts(shape, c.arrayIndex.has_value(), 4);
        EXPECT_EQ(counts.vertexCount, c.vertices);
        EXPECT_EQ(counts.instanceCount, c.instances);
    }
    // Without regions nothing covers a tile: a dispatch that is not full-tile draws no vertex.
    TileDispatchVertexDriverTable t;
    const TileDispatchShape none = fillTileDispatchRegions(t, 32, 32, {16, 16, 1}, {}, std::nullopt);
    EXPECT_EQ(none.maxTiles, 0u);
    EXPECT_EQ(tileDispatchDrawCounts(none, false, 1).vertexCount, 0u);
}

// A kept fill: with one input changed from the last fill the table holds that input's words (the whole
// table, whatever the destination held), and the first inputs again give the first words. Two regions
// with 32 x 32 tiles and 8 x 8 threads: (40, 8) 50 x 20 and (0, 64) 32 x 32.
TEST(TileDispatchRegions, AKeptFillFollowsEachInputThatChanged)
{
    struct Inputs {
        uint32_t tw = 32, th = 32;
        KLNSize threads{8, 8, 1};
        std::vector<KLNRegion> regions{region(40, 8, 50, 20), region(0, 64, 32, 32)};
        std::optional<uint32_t> arrayIndex;
    };
    struct Words {
        float tileWidth, tileHeight;
        uint32_t firstX[2], firstY[2], countX[2], countY[2];
        float extentX[2], extentY[2];
        uint32_t arrayIndex, maxTiles;
    };
    constexpr float kIn = 7.99609375f;  // 8 - 1/256
    const Words first{32.0f, 32.0f, {1, 0}, {0, 2}, {2, 1}, {1, 1}, {kIn, kIn}, {kIn, kIn}, 0, 2};
    struct Case {
        const char* name;
        void (*change)(Inputs&);
        Words words;
    };
    const Case cases[] = {
        {"threads width 16", [](Inputs& i) { i.threads.width = 16; }, {32.0f, 32.0f, {1, 0}, {0, 2}, {2, 1}, {1, 1},
                                                                        {15.99609375f, 15.99609375f}, {kIn, kIn}, 0, 2}},
        {"threads height 16", [](Inputs& i) { i.threads.height = 16; }, {32.0f, 32.0f, {1, 0}, {0, 2}, {2, 1}, {1, 1},
                                                                          {kIn, kIn}, {15.99609375f, 15.99609375f}, 0, 2}},
        {"threads of the tile size", [](Inputs& i) { i.threads = {32, 32, 1}; },
         {32.0f, 32.0f, {1, 0}, {0, 2}, {2, 1}, {1, 1}, {63.99609375f, 31.99609375f}, {31.99609375f, 31.99609375f}, 0, 2}},
        {"tile width 16", [](Inputs& i) { i.tw = 16; }, {16.0f, 32.0f, {2, 0}, {0, 2}, {4, 2}, {1, 1}, {kIn, kIn}, {kIn, kIn}, 0, 4}},
        {"tile height 16", [](Inputs& i) { i.th = 16; }, {32.0f, 16.0f, {1, 0}, {0, 4}, {2, 1}, {2, 2}, {kIn, kIn}, {kIn, kIn}, 0, 4}},
        {"first region at x 72", [](Inputs& i) { i.regions[0].origin.x = 72; },
         {32.0f, 32.0f, {2, 0}, {0, 2}, {2, 1}, {1, 1}, {kIn, kIn}, {kIn, kIn}, 0, 2}},
        {"first region at y 40", [](Inputs& i) { i.regions[0].origin.y = 40; },
         {32.0f, 32.0f, {1, 0}, {1, 2}, {2, 1}, {1, 1}, {kIn, kIn}, {kIn, kIn}, 0, 2}},
        {"first region 90 wide", [](Inputs& i) { i.regions[0].size.width = 90; },
         {32.0f, 32.0f, {1, 0}, {0, 2}, {4, 1}, {1, 1}, {kIn, kIn}, {kIn, kIn}, 0, 4}},
        {"first region 60 high", [](Inputs& i) { i.regions[0].size.height = 60; },
         {32.0f, 32.0f, {1, 0}, {0, 2}, {2, 1}, {3, 1}, {kIn, kIn}, {kIn, kIn}, 0, 6}},
        {"second region at x 64", [](Inputs& i) { i.regions[1].origin.x = 64; },
         {32.0f, 32.0f, {1, 2}, {0, 2}, {2, 1}, {1, 1}, {kIn, kIn}, {kIn, kIn}, 0, 2}},
        {"second region 96 high", [](Inputs& i) { i.regions[1].size.height = 96; },
         {32.0f, 32.0f, {1, 0}, {0, 2}, {2, 1}, {1, 3}, {kIn, kIn}, {kIn, kIn}, 0, 3}},
        {"one region", [](Inputs& i) { i.regions.pop_back(); },
         {32.0f, 32.0f, {1, 0}, {0, 0}, {2, 0}, {1, 0}, {kIn, 0.0f}, {kIn, 0.0f}, 0, 2}},
        {"array index 5", [](Inputs& i) { i.arrayIndex = 5; },
         {32.0f, 32.0f, {1, 0}, {0, 2}, {2, 1}, {1, 1}, {kIn, kIn}, {kIn, kIn}, 5, 2}},
    };
    const auto check = [](const Inputs& in, TileDispatchRegionsFill& kept, const Words& w) {
        // What the destination held before: a word in every field.
        TileDispatchVertexDriverTable t{1.0f, 1.0f, {1.0f, 1.0f}, {1.0f, 1.0f}, {9, 9}, {9, 9}, {9, 9}, {9, 9}, 9};
        const TileDispatchShape shape = fillTileDispatchRegions(kept, t, in.tw, in.th, in.threads, in.regions, in.arrayIndex);
        EXPECT_EQ(t.tileWidth, w.tileWidth);
        EXPECT_EQ(t.tileHeight, w.tileHeight);
        for (int r = 0; r < 2; ++r) {
            SCOPED_TRACE(r);
            EXPECT_EQ(t.firstTileX[r], w.firstX[r]);
            EXPECT_EQ(t.firstTileY[r], w.firstY[r]);
            EXPECT_EQ(t.tileCountX[r], w.countX[r]);
            EXPECT_EQ(t.tileCountY[r], w.countY[r]);
            EXPECT_EQ(t.extentX[r], w.extentX[r]);
            EXPECT_EQ(t.extentY[r], w.extentY[r]);
        }
        EXPECT_EQ(t.arrayIndex, w.arrayIndex);
        EXPECT_EQ(shape.maxTiles, w.maxTiles);
        EXPECT_EQ(shape.fullTile, in.threads.width == in.tw && in.threads.height == in.th);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TileDispatchRegionsFill kept;
        const Inputs base;
        Inputs changed;
        c.change(changed);
        check(base, kept, first);
        check(base, kept, first);
        check(changed, kept, c.words);
        check(base, kept, first);
    }
}

// The table in memory: extents without the inset, the largest (count + 1) products, key flags 2.
TEST(TileDispatchRegions, IndirectTableAndKey)
{
    TileDispatchVertexIndirectDriverTable t;
    const KLNRegion r[] = {region(0, 0, 64, 32)};
    const TileDispatchShape shape = fillIndirectTileDispatchTable(t, 32, 32, {32, 32, 1}, r);
    EXPECT_EQ(t.extentX[0], 64.0f);
    EXPECT_EQ(t.extentY[0], 32.0f);
    EXPECT_EQ(t.tileCountX[0], 2u);
    EXPECT_EQ(t.tileCountY[0], 1u);
    EXPECT_EQ(t.firstTileX[0], 0u);
    EXPECT_EQ(shape.maxTiles, 6u);

    TileDispatchVertexDriverTable direct;
    direct.setIndirectTableAddress(0x1122334455667788ull);
    uint32_t words[2];
    std::memcpy(words, direct.extentX, 8);
    EXPECT_EQ(words[0], 0x55667788u);
    EXPECT_EQ(words[1], 0x11223344u);

    struct Case {
        size_t regions;
        bool arrayIndex, indirect;
        uint32_t flags;
    };
    for (const Case& c : {Case{1, false, false, 0}, Case{2, false, false, 1}, Case{1, true, false, 4}, Case{2, true, true, 6},
                          Case{1, false, true, 2}}) {
        const uint32_t flags = tileDispatchKeyFlags(c.regions, c.arrayIndex, c.indirect);
        EXPECT_EQ(flags, c.flags);
        TileDispatchVertexProgramKey key;
        key.flags = flags;
        const void* data = nullptr;
        size_t bytes = 0;
        key.serialize(data, bytes);
        ASSERT_EQ(bytes, 16u);
        uint32_t stream[4];
        std::memcpy(stream, data, 16);
        EXPECT_EQ(std::vector<uint32_t>(stream, stream + 4), (std::vector<uint32_t>{0x119, 0x357, c.flags, 0x60}));
    }
}

// The ISP record with each condition; the reset condition also turns tag writes off.
TEST(TileDispatchRecords, IspCullScissorAndRegionClip)
{
    struct Case {
        uint32_t condition, common;
    };
    for (const Case c : {Case{0, 0x24950000}, Case{1, 0x24950400}, Case{2, 0x24950800}, Case{3, 0x24B50C00}}) {
        SCOPED_TRACE(c.condition);
        const auto isp = tileDispatchIspState(c.condition).words32();
        EXPECT_EQ(std::vector<uint32_t>(isp.begin(), isp.end()),
                  (std::vector<uint32_t>{0xE1, 0x380, c.common, 0x77200F00, 0x77200F00, 0x0E000000, 0x0E000000, 0, 0, 0}));
    }
    const auto cull = tileDispatchCullState().words32();
    EXPECT_EQ(std::vector<uint32_t>(cull.begin(), cull.end()), (std::vector<uint32_t>{0x00840001, 0x200, 0, 0xC0, 0}));
    const auto scissor = tileDispatchScissor(100, 50, 32, 32).words32();
    EXPECT_EQ(std::vector<uint32_t>(scissor.begin(), scissor.end()), (std::vector<uint32_t>{128, 64, 0, 0x3F800000}));

    struct Clip {
        uint32_t w, h, word0, word1;
    };
    for (const Clip c : {Clip{64, 32, 0x80000001, 0}, Clip{100, 50, 0x80000003, 1}, Clip{0, 0, 0x80000000, 0},
                         Clip{64, 0, 0x80000000, 0}}) {
        const auto clip = tileDispatchRegionClip(c.w, c.h).words32();
        EXPECT_EQ(clip[0], c.word0) << c.w << " x " << c.h;
        EXPECT_EQ(clip[1], c.word1) << c.w << " x " << c.h;
    }
}

// The software end of tile runs when a used slot is not deferred or a deferred slot was moved into the
// late store bits.
TEST(SoftwareEndOfTile, RunsOnlyWithASlotToStore)
{
    struct Case {
        uint16_t alt, used, deferred;
        bool runs;
    };
    for (const Case c : {Case{0x0001, 0x0101, 0x0101, true}, Case{0, 0x0101, 0x0101, false}, Case{0, 0x0004, 0, true},
                         Case{0xFFFF, 0x0004, 0, true}, Case{0x0100, 0x0001, 0x0001, false}, Case{0, 0, 0, false}})
        EXPECT_EQ(swEndOfTileHasSlots(c.alt, c.used, c.deferred), c.runs) << c.alt << " " << c.used << " " << c.deferred;
}

// Spill sizing of the end-of-tile stage (u 2, v 1, w 1): pages of 17280 + 64 register bytes and 32 IPR
// bytes give a4 5, a64 1, t4 1, t64 1; no tile storage gives F1 0; 100 bytes of it give 164.
TEST(SoftwareEndOfTile, SpillSizing)
{
    struct Case {
        const char* name;
        uint32_t tileStorage, n;
        EndOfTileSpillValues expected;
    };
    const Case cases[] = {
        {"no tile storage, n 0", 0, 0, {1, 1, 0, 0, 0, 128, 128, 596, 0}},
        {"no tile storage, n 1", 0, 1, {1, 1, 0, 0, 0, 352, 736, 596, 0}},
        {"100 bytes of tile storage", 100, 0, {1, 1, 0, 1, 0, 128, 128, 608, 164}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndOfTileSpillInputs in;
        in.registers = 2;
        in.statistic = 1;
        in.iprSize = 1;
        in.tileStorage = c.tileStorage;
        in.n = c.n;
        const EndOfTileSpillValues v = endOfTileSpillValues(in);
        EXPECT_EQ(v.a64, c.expected.a64);
        EXPECT_EQ(v.t64, c.expected.t64);
        EXPECT_EQ(v.f1Pages, c.expected.f1Pages);
        EXPECT_EQ(v.x1, c.expected.x1);
        EXPECT_EQ(v.x2, c.expected.x2);
        EXPECT_EQ(v.total, c.expected.total);
        EXPECT_EQ(v.f1, c.expected.f1);
    }
}

// Mapped coordinates become physical ones: origins floor, ends ceil except at exactly one half.
TEST(TileDispatchWarp, PhysicalRounding)
{
    EXPECT_EQ(tilePhysicalEnd(100.5f), 100u);
    EXPECT_EQ(tilePhysicalEnd(100.25f), 101u);
    EXPECT_EQ(tilePhysicalEnd(100.0f), 100u);
    EXPECT_EQ(tilePhysicalOrigin(99.75f), 99u);
    EXPECT_EQ(tilePhysicalEnd(3000000000.0f), 3000000000u);
}

}  // namespace
}  // namespace TarnTest
