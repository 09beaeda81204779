// Tile dispatches of the classic render encoder, driven through the API encoder: the full-tile draw at
// the end of the control stream, the fixed records in their pools (words computed by hand), the reset
// dispatch's state, the restart of a dispatch without room and the dispatch lost when even the restarted
// pass has none.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "compiler/tarn_compiler.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/compiler.h"
#include "programs/driver_programs.h"
#include "programs/end_of_tile_program_variant.h"
#include "render/rasterization_rate_map.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"
#include "render/tile_dispatch_context.h"
#include "tests/render/render_classic_pass_fixture.h"

namespace TarnTest {
namespace {

class TileDispatchPassTest : public ClassicPassTest {
protected:
    // A 64 x 32 rate map of two layers at full rate; `mutableMap` has the GPU map the regions.
    Ref<TarnSorrelFamilyRasterizationRateMap> fullRateMap(bool mutableMap)
    {
        KLNRasterizationRateMapDescriptor d;
        d.screenSize = {64, 32, 1};
        d.layers.resize(2);
        for (auto& layer : d.layers) {
            layer.horizontalSampleStorage = {1.0f};
            layer.verticalSampleStorage = {1.0f};
        }
        Ref<TarnSorrelFamilyRasterizationRateMap> map = device->newRasterizationRateMapWithDescriptor(&d);
        if (map && mutableMap) map->getImpl()->isMutable = true;
        return map;
    }
    std::vector<uint32_t> lastWords(uint32_t pool, uint32_t bytes)
    {
        std::vector<uint32_t> w(bytes / 4);
        std::memcpy(w.data(), rc->dataBufferAllocator.state(pool).position - bytes, bytes);
        return w;
    }
    KLNSize tile() const { return {rc->tileWidth(), rc->tileHeight(), 1}; }
    // The tile-dispatch vertex program of `key` has allocations, each in the kick's list as driver data.
    void expectVertexProgramListed(const Tarn::TileDispatchVertexProgramKey& key)
    {
        const auto* program = device->_impl->findOrCreateTileDispatchVertexProgram(key);
        ASSERT_NE(program, nullptr);
        ASSERT_NE(program->esl, nullptr);
        uint32_t resources = 0;
        program->esl->forEachUniqueResource([&](const GantryKilnResource* r) {
            if (!r) return;
            ++resources;
            EXPECT_EQ(listed(r->_res), 0x80u);
        });
        EXPECT_GT(resources, 0u);
    }
};

// The dispatch over the framebuffer (64 x 32): one non-indexed draw of kind 9 with 3 vertices per
// rectangle in full-tile mode, else 3 per tile; one instance per layer; the next draw sends its
// primitive and raster state again.
TEST_F(TileDispatchPassTest, DispatchIsAFullTileDraw)
{
    ASSERT_GT(rc->tileWidth(), 0u);
    EXPECT_EQ(api->tileWidth(), rc->framebuffer->tileWidth);
    const uint32_t tilesX = (64 + rc->framebuffer->tileWidth - 1) / rc->framebuffer->tileWidth;
    const uint32_t tilesY = (32 + rc->framebuffer->tileHeight - 1) / rc->framebuffer->tileHeight;
    struct Case {
        const char* name;
        KLNSize threads;
        uint32_t vertices;
    };
    const Case cases[] = {
        {"full tile", tile(), 3},
        {"4 x 4 threads", {4, 4, 1}, tilesX * tilesY * 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t records = rc->drawRecordCount, dispatches = rc->tileDispatchCount;
        rc->dirtyBits.drawDirtyBits = 0;
        api->dispatchThreadsPerTile(c.threads);
        EXPECT_EQ(lastWords(Tarn::kPoolVDM, 16), (std::vector<uint32_t>{0x61C40D00, c.vertices, 1, 0}));
        EXPECT_EQ(rc->drawRecordCount, records + 1);
        EXPECT_EQ(rc->tileDispatchCount, dispatches + 1);
        EXPECT_EQ(rc->dirtyBits.drawDirtyBits & 0x5f700000000004ull, 0x5f700000000004ull);
        uint32_t first = 0, last = 0;
        EXPECT_TRUE(api->commandBatchIdRangeMin_max(&first, &last));
    }
    EXPECT_TRUE(rc->passHasDraws);
    // The vertex program's allocations are in the kick's list as driver data.
    Tarn::TileDispatchVertexProgramKey key;
    expectVertexProgramListed(key);
    EXPECT_EQ(rc->stageUsageWord & 0x2000000020ull, 0x2000000020ull);
    EXPECT_NE(rc->telemetryWords[1] & Tarn::HAL300::RenderContextA::kTelemetryTileDispatch, 0u);
}

// The records behind the draw: the scissor over whole tiles (pool 8) and the record pointing at it
// (pool 9); in the PPP pool the ISP state with the condition, the raster token and the cull state.
TEST_F(TileDispatchPassTest, RecordsCarryTheCondition)
{
    const uint32_t tw = rc->framebuffer->tileWidth, th = rc->framebuffer->tileHeight;
    struct Case {
        const char* name;
        std::function<void()> dispatch;
        uint32_t common;
    };
    const Case cases[] = {
        {"condition 0", [&] { api->dispatchThreadsPerTile(tile()); }, 0x24950000},
        {"condition 2", [&] { api->dispatchThreadsPerTile_withCondition(tile(), 2); }, 0x24950800},
        {"reset", [&] { api->resetTileCondition(); }, 0x24B50C00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.dispatch();
        const std::vector<uint32_t> scissor = lastWords(Tarn::kPoolScissor, 16);
        EXPECT_EQ(scissor[0], (64 + tw - 1) / tw * tw);
        EXPECT_EQ(scissor[1], (32 + th - 1) / th * th);
        EXPECT_EQ(scissor[3], 0x3F800000u);
        const uint64_t scissorAddress = reinterpret_cast<uint64_t>(rc->dataBufferAllocator.state(Tarn::kPoolScissor).position - 16) +
                                        rc->dataBufferAllocator.state(Tarn::kPoolScissor).gpuDelta;
        const std::vector<uint32_t> pointer = lastWords(9, 20);
        EXPECT_EQ(pointer[0], 0x300u);
        EXPECT_EQ(pointer[3], static_cast<uint32_t>(scissorAddress >> 16) & 0xFFFF0000u);
        EXPECT_EQ(pointer[4], static_cast<uint32_t>(scissorAddress) & 0xFFFFFFFCu);
        // Cull state last, the 40-byte raster token before it, the ISP state before that.
        const std::vector<uint32_t> ppp = lastWords(Tarn::kPoolPPP, 100);
        EXPECT_EQ(std::vector<uint32_t>(ppp.begin(), ppp.begin() + 5),
                  (std::vector<uint32_t>{0xE1, 0x380, c.common, 0x77200F00, 0x77200F00}));
        EXPECT_EQ(ppp[10], 0x3000u) << "raster token header";
        EXPECT_EQ(ppp[11], 0x80000000u | ((64 - 1) >> 5)) << "region clip";
        EXPECT_EQ(ppp[12], static_cast<uint32_t>((32 - 1) >> 5));
        EXPECT_EQ(std::vector<uint32_t>(ppp.end() - 5, ppp.end()), (std::vector<uint32_t>{0x00840001, 0x200, 0, 0xC0, 0}));
    }
    // The reset dispatch also makes the next draw send its state words of dirty bits 0, 1, 3, 4 and 5.
    rc->dirtyBits.drawDirtyBits = 0;
    api->resetTileCondition();
    EXPECT_EQ(rc->dirtyBits.drawDirtyBits & 0x3B, 0x3Bu);
}

// The record pointing at the scissor (pool 9) writes its words 0, 3 and 4 only: words 1 and 2 keep the
// bytes the pool held there, and the word behind the record is untouched.
TEST_F(TileDispatchPassTest, TheScissorPointerKeepsThePoolsMiddleWords)
{
    api->dispatchThreadsPerTile(tile());
    Tarn::HAL300::DataBufferAllocator& a = rc->dataBufferAllocator;
    uint8_t* const start = Tarn::HAL300::DataBufferAllocator::alignPointer(a.state(9).position, 4);
    ASSERT_NE(start, nullptr);
    ASSERT_LE(start + 24, a.state(9).limit);
    const uint32_t litter[6] = {0xA5A50000, 0xA5A50001, 0xA5A50002, 0xA5A50003, 0xA5A50004, 0xA5A50005};
    std::memcpy(start, litter, sizeof litter);
    api->dispatchThreadsPerTile(tile());
    ASSERT_EQ(a.state(9).position, start + 20);
    const uint64_t scissorAddress =
        reinterpret_cast<uint64_t>(a.state(Tarn::kPoolScissor).position - 16) + a.state(Tarn::kPoolScissor).gpuDelta;
    uint32_t words[6];
    std::memcpy(words, start, sizeof words);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 6),
              (std::vector<uint32_t>{0x300u, 0xA5A50001, 0xA5A50002, static_cast<uint32_t>(scissorAddress >> 16) & 0xFFFF0000u,
                                     static_cast<uint32_t>(scissorAddress) & 0xFFFFFFFCu, 0xA5A50005}));
}

// The primitive-state block before the ISP state follows the vertex program's output-select word at
// every dispatch: header 0x0C280000, the low half under 0x0F1C00FF, two zero words, the high half.
TEST_F(TileDispatchPassTest, ThePrimitiveBlockFollowsTheProgramsOutputSelectWord)
{
    Tarn::HAL300::TileDispatchVertexProgramVariant* program =
        device->_impl->findOrCreateTileDispatchVertexProgram(Tarn::TileDispatchVertexProgramKey{});
    ASSERT_NE(program, nullptr);
    const uint64_t original = program->outputSelectWord;
    struct Row {
        uint64_t word;
        uint32_t expected[5];
    };
    const Row rows[] = {
        {0x002100130000000Full, {0x0C280000, 0x0000000F, 0, 0, 0x00210013}},
        {0xAABBCCDDFFFFFFFFull, {0x0C280000, 0x0F1C00FF, 0, 0, 0xAABBCCDD}},
        {0xAABBCCDEFFFFFFFFull, {0x0C280000, 0x0F1C00FF, 0, 0, 0xAABBCCDE}},  // the high half alone
        {0xAABBCCDE00000001ull, {0x0C280000, 0x00000001, 0, 0, 0xAABBCCDE}},  // the low half alone
        {0xAABBCCDEF0E3FF01ull, {0x0C280000, 0x00000001, 0, 0, 0xAABBCCDE}},  // bits outside the mask
        {0, {0x0C280000, 0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.word);
        program->outputSelectWord = row.word;
        api->dispatchThreadsPerTile(tile());
        // Behind the block: the ISP state (40 bytes), the raster token (40) and the cull state (20).
        const std::vector<uint32_t> ppp = lastWords(Tarn::kPoolPPP, 120);
        EXPECT_EQ(std::vector<uint32_t>(ppp.begin(), ppp.begin() + 5), std::vector<uint32_t>(row.expected, row.expected + 5));
        EXPECT_EQ(ppp[5], 0xE1u) << "ISP state header";
    }
    program->outputSelectWord = original;
}

// The four PPP blocks (primitive state, ISP state, raster token, cull state: 5, 10, 10 and 5 words) land
// one after another over whatever the PPP pool held there, every word written and none past the last:
// for a dispatch whose blocks were made before and for one after a condition change, which makes them
// again. The output-select word 0x002100130000000F gives the primitive words 0x0C280000, 0xF, 0, 0,
// 0x00210013; the raster token starts with its header 0x3000 and the region clip of 64 x 32.
TEST_F(TileDispatchPassTest, TheBlocksLandWholeOneAfterTheOtherOverWhatThePoolHeld)
{
    Tarn::HAL300::TileDispatchVertexProgramVariant* program =
        device->_impl->findOrCreateTileDispatchVertexProgram(Tarn::TileDispatchVertexProgramKey{});
    ASSERT_NE(program, nullptr);
    const uint64_t original = program->outputSelectWord;
    program->outputSelectWord = 0x002100130000000Full;
    struct Row {
        const char* name;
        std::function<void()> dispatch;
        uint32_t common;
    };
    const Row rows[] = {
        {"blocks made before", [&] { api->dispatchThreadsPerTile(tile()); }, 0x24950000},
        {"the same again", [&] { api->dispatchThreadsPerTile(tile()); }, 0x24950000},
        {"condition 2", [&] { api->dispatchThreadsPerTile_withCondition(tile(), 2); }, 0x24950800},
        {"reset", [&] { api->resetTileCondition(); }, 0x24B50C00},
    };
    api->dispatchThreadsPerTile(tile());
    Tarn::HAL300::DataBufferAllocator& a = rc->dataBufferAllocator;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint8_t* const start = Tarn::HAL300::DataBufferAllocator::alignPointer(a.state(Tarn::kPoolPPP).position, 4);
        ASSERT_NE(start, nullptr);
        ASSERT_LE(start + 4 * 32, a.state(Tarn::kPoolPPP).limit);
        uint32_t litter[32];
        for (uint32_t i = 0; i < 32; ++i) litter[i] = 0xA5A50000u | i;
        std::memcpy(start, litter, sizeof litter);
        row.dispatch();
        ASSERT_EQ(a.state(Tarn::kPoolPPP).position, start + 120);
        uint32_t w[32];
        std::memcpy(w, start, sizeof w);
        EXPECT_EQ(std::vector<uint32_t>(w, w + 5), (std::vector<uint32_t>{0x0C280000, 0xF, 0, 0, 0x00210013}));
        EXPECT_EQ(std::vector<uint32_t>(w + 5, w + 15),
                  (std::vector<uint32_t>{0xE1, 0x380, row.common, 0x77200F00, 0x77200F00, 0x0E000000, 0x0E000000, 0, 0, 0}));
        EXPECT_EQ(w[15], 0x3000u);
        EXPECT_EQ(w[16], 0x80000001u);
        EXPECT_EQ(w[17], 0u);
        for (uint32_t i = 18; i < 25; ++i) EXPECT_NE(w[i], litter[i]) << "raster token word " << i - 15;
        EXPECT_EQ(std::vector<uint32_t>(w + 25, w + 30), (std::vector<uint32_t>{0x00840001, 0x200, 0, 0xC0, 0}));
        EXPECT_EQ(w[30], litter[30]) << "the word behind the blocks";
        EXPECT_EQ(w[31], litter[31]);
    }
    program->outputSelectWord = original;
}

// Dispatches one after another in one pass write their own condition each time: a plain dispatch after
// the reset goes back to the plain ISP common-control word, a reset after plain ones to the reset word.
TEST_F(TileDispatchPassTest, EachDispatchOfAPassWritesItsOwnCondition)
{
    struct Step {
        const char* name;
        std::function<void()> dispatch;
        uint32_t common;
    };
    const Step steps[] = {
        {"plain", [&] { api->dispatchThreadsPerTile(tile()); }, 0x24950000},
        {"plain again", [&] { api->dispatchThreadsPerTile(tile()); }, 0x24950000},
        {"reset", [&] { api->resetTileCondition(); }, 0x24B50C00},
        {"plain after the reset", [&] { api->dispatchThreadsPerTile(tile()); }, 0x24950000},
        {"condition 1", [&] { api->dispatchThreadsPerTile_withCondition(tile(), 1); }, 0x24950400},
        {"reset after condition 1", [&] { api->resetTileCondition(); }, 0x24B50C00},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.dispatch();
        // The ISP state stands 100 bytes before the end of the PPP pool (raster token and cull after it).
        EXPECT_EQ(lastWords(Tarn::kPoolPPP, 100)[2], step.common);
    }
}

// A dispatch lost at its first try (no room, the pass may not restart) after one of another condition:
// the next dispatch of its condition writes that condition, and the one after it, with the first's
// inputs, the first's condition.
TEST_F(TileDispatchPassTest, ADispatchLostAtItsFirstTryLeavesTheNextToWriteItsOwnCondition)
{
    struct Step {
        const char* name;
        uint32_t condition;
        bool lost;
        uint32_t common;
    };
    const Step steps[] = {
        {"plain", 0, false, 0x24950000},
        {"condition 1 lost", 1, true, 0},
        {"condition 1", 1, false, 0x24950400},
        {"plain after condition 1", 0, false, 0x24950000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const uint32_t dispatches = rc->tileDispatchCount, lost = rc->tileDispatchOverflowCount;
        rc->tileDispatchFailuresForTesting = step.lost ? 1 : 0;
        rc->splitForbidden = step.lost;
        api->dispatchThreadsPerTile_withCondition({4, 8, 1}, step.condition);
        rc->tileDispatchFailuresForTesting = 0;
        rc->splitForbidden = false;
        ASSERT_EQ(rc->tileDispatchCount, dispatches + (step.lost ? 0 : 1));
        ASSERT_EQ(rc->tileDispatchOverflowCount, lost + (step.lost ? 1 : 0));
        // The ISP state stands 100 bytes before the end of the PPP pool (raster token and cull after it).
        if (!step.lost) {
            EXPECT_EQ(lastWords(Tarn::kPoolPPP, 100)[2], step.common);
        }
    }
}

// A dispatch after the device's cache dropped the tile-dispatch vertex program uses the program made
// again: that program's allocations enter the kick's list as driver data.
TEST_F(TileDispatchPassTest, DispatchAfterTheVertexProgramWasPrunedUsesTheNewProgram)
{
    api->dispatchThreadsPerTile(tile());
    Tarn::TileDispatchVertexProgramKey key;
    device->_impl->driverPrograms().tileDispatchVertex.pruneVariant(key);
    api->dispatchThreadsPerTile(tile());
    EXPECT_EQ(lastWords(Tarn::kPoolVDM, 16), (std::vector<uint32_t>{0x61C40D00, 3, 1, 0}));
    expectVertexProgramListed(key);
}

// The control stream a dispatch ends with: the state updates of its four PPP blocks (primitive 5 words,
// ISP 10, raster token 10, cull 5, one after the other at the PPP pool's end), the update of the 5-word
// record that points at the scissor (the last in pool 9), then the draw. A dispatch with nothing changed
// writes the same words at its own addresses.
TEST_F(TileDispatchPassTest, TheStreamEndsWithTheBlocksUpdatesTheScissorReferenceAndTheDraw)
{
    const auto update = [](uint64_t address, uint32_t words) {
        return std::vector<uint32_t>{uint32_t((address >> 32) & 0xFF) | (words << 8), uint32_t(address) & ~3u};
    };
    struct Case {
        const char* name;
        std::function<void()> dispatch;
    };
    const Case cases[] = {
        {"full tile", [&] { api->dispatchThreadsPerTile(tile()); }},
        {"the same again", [&] { api->dispatchThreadsPerTile(tile()); }},
        {"condition 2", [&] { api->dispatchThreadsPerTile_withCondition(tile(), 2); }},
        {"4 x 4 threads", [&] { api->dispatchThreadsPerTile({4, 4, 1}); }},
    };
    const uint32_t tilesX = (64 + rc->framebuffer->tileWidth - 1) / rc->framebuffer->tileWidth;
    const uint32_t tilesY = (32 + rc->framebuffer->tileHeight - 1) / rc->framebuffer->tileHeight;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.dispatch();
        const uint64_t ppp = rc->dataBufferAllocator.getGPUAddress(Tarn::kPoolPPP);
        const uint64_t pointer = rc->dataBufferAllocator.getGPUAddress(9) - 20;
        std::vector<uint32_t> expected;
        // Each block's distance from the PPP pool's end and its size in words.
        const std::pair<uint32_t, uint32_t> blocks[] = {{120, 5}, {100, 10}, {60, 10}, {20, 5}};
        for (const auto& [offset, words] : blocks) {
            const std::vector<uint32_t> u = update(ppp - offset, words);
            expected.insert(expected.end(), u.begin(), u.end());
        }
        const std::vector<uint32_t> reference = update(pointer, 5);
        expected.insert(expected.end(), reference.begin(), reference.end());
        const uint32_t vertices = c.name[0] == '4' ? tilesX * tilesY * 3 : 3;
        expected.insert(expected.end(), {0x61C40D00, vertices, 1, 0});
        EXPECT_EQ(lastWords(Tarn::kPoolVDM, 4 * 14), expected);
        EXPECT_EQ(lastWords(9, 20)[0], 0x300u);
    }
}

// A dispatch with nothing changed writes what the full form writes, at the same places, and leaves each
// pool it writes (control stream, PPP state, scissor, scissor address, vertex programs) at the same
// position and reservation end: each case runs the dispatch with the kept inputs, then once more from
// the same pool states over the same bytes with the kept inputs forgotten (the full form). The cases
// move the control stream a word (the word gap before the state updates comes and goes), the other
// pools off their alignments, give the program pool a reservation that the program's take lands inside
// (its end stays), and start a new kick (whose list must take the vertex program's allocations). The
// dispatch count, the dirty bits, the stage usage and the pass's telemetry come out the same too.
TEST_F(TileDispatchPassTest, AKeptDispatchLeavesEveryPoolAsTheFullFormDoes)
{
    using Allocator = Tarn::HAL300::DataBufferAllocator;
    constexpr uint32_t kPools[] = {Tarn::kPoolVDM, Tarn::kPoolPPP, Tarn::kPoolScissor, 9, Tarn::kPoolVertexPrograms};
    constexpr size_t kPoolCount = std::size(kPools), kBytes = 1024;
    Allocator& a = rc->dataBufferAllocator;
    const auto take = [&](uint32_t pool, uint64_t bytes, uint32_t word) {
        uint8_t* out = a.allocate(pool, bytes, 1);
        ASSERT_NE(out, nullptr);
        std::memcpy(out, &word, bytes);
    };
    struct Case {
        const char* name;
        std::function<void()> before;
    };
    const Case cases[] = {
        {"the pools as they stand", [] {}},
        {"the stream a word further", [&] { take(Tarn::kPoolVDM, 4, 0x20000000u); }},
        {"the stream another word further", [&] { take(Tarn::kPoolVDM, 4, 0x20000000u); }},
        {"the PPP, scissor and address pools a byte past a word", [&] {
             for (const uint32_t pool : {Tarn::kPoolPPP, Tarn::kPoolScissor, 9u}) take(pool, 1, 0);
         }},
        {"the program pool a word further", [&] { take(Tarn::kPoolVertexPrograms, 4, 0); }},
        {"the program's take inside the program pool's reservation",
         [&] { ASSERT_TRUE(a.reserve(Tarn::kPoolVertexPrograms, 2048, 64)); }},
        {"a new kick", [&] { rc->restartRenderPass(rc->dirtyBits.drawDirtyBits, 0, true); }},
    };
    struct Run {
        Allocator::PoolState states[kPoolCount];
        std::vector<uint8_t> bytes[kPoolCount];
        uint32_t records = 0, dispatches = 0;
        uint64_t primitives = 0, dirty = 0, stageUsage = 0, telemetry = 0;
        bool listed = true, workEncoded = false;
    };
    const auto vertexProgramListed = [&] {
        const auto* program = device->_impl->findOrCreateTileDispatchVertexProgram(Tarn::TileDispatchVertexProgramKey{});
        bool all = program && program->esl;
        if (all)
            program->esl->forEachUniqueResource([&](const GantryKilnResource* r) {
                if (r) all &= listed(r->_res) == 0x80u;
            });
        return all;
    };
    api->dispatchThreadsPerTile(tile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        if (HasFatalFailure()) return;
        Allocator::PoolState start[kPoolCount];
        for (size_t i = 0; i < kPoolCount; ++i) {
            start[i] = a.state(kPools[i]);
            ASSERT_NE(start[i].position, nullptr);
            ASSERT_LE(start[i].position + kBytes, start[i].limit);
        }
        const auto run = [&](bool forget) {
            Run r;
            for (size_t i = 0; i < kPoolCount; ++i) {
                a.state(kPools[i]) = start[i];
                for (size_t k = 0; k < kBytes; ++k) start[i].position[k] = static_cast<uint8_t>(0xA5 ^ k);
            }
            if (forget) rc->tileFixedRecords.inputsKept = false;
            const uint32_t records = rc->drawRecordCount, dispatches = rc->tileDispatchCount;
            const uint64_t primitives = rc->passPrimitiveCount;
            rc->dirtyBits.drawDirtyBits = 0;
            rc->stageUsageWord = 0;
            rc->telemetryWords[1] = 0;
            rc->workEncoded = false;
            api->dispatchThreadsPerTile(tile());
            r.records = rc->drawRecordCount - records;
            r.dispatches = rc->tileDispatchCount - dispatches;
            r.primitives = rc->passPrimitiveCount - primitives;
            r.dirty = rc->dirtyBits.drawDirtyBits;
            r.stageUsage = rc->stageUsageWord;
            r.telemetry = rc->telemetryWords[1];
            r.workEncoded = rc->workEncoded;
            r.listed = vertexProgramListed();
            for (size_t i = 0; i < kPoolCount; ++i) {
                r.states[i] = a.state(kPools[i]);
                r.bytes[i].assign(start[i].position, start[i].position + kBytes);
            }
            return r;
        };
        const Run kept = run(false), full = run(true);
        EXPECT_TRUE(kept.listed);
        EXPECT_EQ(kept.records, 1u);
        EXPECT_EQ(kept.records, full.records);
        EXPECT_EQ(kept.dispatches, 1u);
        EXPECT_EQ(kept.dispatches, full.dispatches);
        EXPECT_EQ(kept.primitives, full.primitives);
        // What the dispatch marks besides its records: the next draw's state, its stages and its pass.
        EXPECT_NE(kept.dirty, 0u);
        EXPECT_EQ(kept.dirty, full.dirty);
        EXPECT_EQ(kept.stageUsage, full.stageUsage);
        EXPECT_EQ(kept.telemetry, full.telemetry);
        EXPECT_TRUE(kept.workEncoded);
        for (size_t i = 0; i < kPoolCount; ++i) {
            SCOPED_TRACE(kPools[i]);
            EXPECT_EQ(kept.states[i].position, full.states[i].position);
            EXPECT_EQ(kept.states[i].reservedEnd, full.states[i].reservedEnd);
            EXPECT_GT(kept.states[i].position, start[i].position);
            EXPECT_EQ(kept.bytes[i], full.bytes[i]);
        }
    }
}

// The tile-dispatch vertex program's driver words as its argument block gathers them, from a program
// whose sixteen gathered words are the table's words in order (word 15 lies past the 60-byte table and
// reads 0). The pass is 64 x 32 with 32 x 32 tiles; 32.0 is 0x42000000, 4 - 1/256 is 0x407FC000, 8 - 1/256
// 0x40FFE000, 32 - 1/256 0x41FFF800, 64 - 1/256 0x427FFC00, 96 - 1/256 0x42BFFE00.
class TileDispatchDriverWordsTest : public TileDispatchPassTest {
protected:
    void SetUp() override
    {
        TileDispatchPassTest::SetUp();
        if (HasFatalFailure()) return;
        namespace P = TKCMetadata::Program;
        namespace SB = TKCMetadata::SpecialBinding;
        TKCCannedProgram program;
        program.code.assign(16, 0);
        program.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * 16;
        // Each kind's words at their own place: tile size 0-1, extents 2-5, tile counts 6-9, first tiles
        // 10-13, array index 14, and kind 53's word 15.
        const std::pair<uint8_t, uint32_t> kinds[] = {{95, 0},  {96, 1},   {54, 2},   {55, 4},   {56, 6},
                                                      {57, 8},  {115, 10}, {116, 12}, {117, 14}, {53, 15}};
        std::vector<TKCTableFields> records;
        for (const auto& [kind, at] : kinds) {
            TKCTableFields t;
            t.u8[SB::kKind] = kind;
            t.u32[SB::kPosition] = at;
            records.push_back(t);
        }
        program.moduleProgram.tableVectors[P::kSpecialBindings] = records;
        service->registerProgram(TKCStreamTokenTileDispatchVertexProgram, program);
        // A software end of tile that runs (deferred slot 0 stored late), made with the device's compiler.
        Tarn::EndOfTileProgramKey key;
        key.state.w0 = 0x10021100;
        key.state.words[7] = 0x31021100;
        key.state.x = 0x00C0008401010101ull;
        key.u = {0x0101, 0, 0x0101, 0};
        swEndOfTile = core->findOrCreateDriverProgramVariant<Tarn::HAL300::SWEndOfTileProgramVariant>(
            core->driverPrograms().swEndOfTile, key, {});
        ASSERT_NE(swEndOfTile, nullptr);
        savedCompiler = std::move(core->_compiler);
        core->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, nullptr);
        for (uint32_t flags = 0; flags < 8; ++flags) {
            Tarn::TileDispatchVertexProgramKey key;
            key.flags = flags;
            core->driverPrograms().tileDispatchVertex.pruneVariant(key);
        }
    }
    void TearDown() override
    {
        if (savedCompiler) core->_compiler = std::move(savedCompiler);
        TileDispatchPassTest::TearDown();
    }
    // The argument block of the last dispatch: the last 64 bytes of the vertex argument pool.
    std::vector<uint32_t> gatheredWords() { return lastWords(Tarn::kPoolVertexArguments, 64); }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    std::unique_ptr<Tarn::Compiler> savedCompiler;
    Tarn::HAL300::SWEndOfTileProgramVariant* swEndOfTile = nullptr;
};

// Dispatches over regions away from the origin, one after another in one pass: each gathers its own
// words, whatever the dispatch before it wrote.
// - 4 x 4 threads at (100, 40), 50 x 70, index 2: first tiles 3 and 1, counts 2 and 3, extents 4 - 1/256.
// - full tiles at (40, 8), 70 x 40: first tiles 1 and 0, counts 3 and 2, extents 3 x 32 and 2 x 32 less 1/256.
// - 8 x 8 threads at (40, 8), 50 x 20 through a two-layer map at full rate: two equal regions, first
//   tiles 1 and 0, counts 2 and 1, extents 8 - 1/256.
// - through a mutable map with index 1: the per-region table's address in words 2-3, zeros up to the index.
// - the software end of tile: full tiles over the pass, counts 2 and 1, extents 2 x 32 and 32 less 1/256.
TEST_F(TileDispatchDriverWordsTest, EachDispatchGathersItsOwnTileCountsSizesAndIndex)
{
    ASSERT_EQ(rc->framebuffer->tileWidth, 32u);
    ASSERT_EQ(rc->framebuffer->tileHeight, 32u);
    Ref<TarnSorrelFamilyRasterizationRateMap> fullRate = fullRateMap(false);
    Ref<TarnSorrelFamilyRasterizationRateMap> gpuMapped = fullRateMap(true);
    ASSERT_TRUE(fullRate && gpuMapped);
    const uint32_t layers = rc->framebuffer->renderTargetArrayLength;
    rc->framebuffer->renderTargetArrayLength = 2;

    const KLNRegion apart{{100, 40, 0}, {50, 70, 1}}, wide{{40, 8, 0}, {70, 40, 1}}, pair{{40, 8, 0}, {50, 20, 1}};
    const std::vector<uint32_t> apartWords{0x42000000, 0x42000000, 0x407FC000, 0, 0x407FC000, 0, 2, 0, 3, 0, 3, 0, 1, 0, 2, 0};
    const std::vector<uint32_t> wideWords{0x42000000, 0x42000000, 0x42BFFE00, 0, 0x427FFC00, 0, 3, 0, 2, 0, 1, 0, 0, 0, 0, 0};
    const std::vector<uint32_t> pairWords{0x42000000, 0x42000000, 0x40FFE000, 0x40FFE000, 0x40FFE000, 0x40FFE000, 2, 2,
                                          1,          1,          1,          1,          0,          0,          0, 0};
    const auto tableAddress = [&] {
        const auto& s = rc->dataBufferAllocator.state(10);
        return reinterpret_cast<uint64_t>(s.position - 48) + s.gpuDelta;
    };
    struct Step {
        const char* name;
        std::function<void()> dispatch;
        std::function<std::vector<uint32_t>()> words;
    };
    const Step steps[] = {
        {"4 x 4 threads apart, index 2",
         [&] { api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex({4, 4, 1}, apart, 2); }, [&] { return apartWords; }},
        {"the same again", [&] { api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex({4, 4, 1}, apart, 2); },
         [&] { return apartWords; }},
        {"full tiles", [&] { api->dispatchThreadsPerTile_inRegion(tile(), wide); }, [&] { return wideWords; }},
        {"two layers at full rate",
         [&] {
             rc->rateMap = fullRate.get();
             api->dispatchThreadsPerTile_inRegion({8, 8, 1}, pair);
             rc->rateMap = nullptr;
         },
         [&] { return pairWords; }},
        {"4 x 4 threads apart after two regions",
         [&] { api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex({4, 4, 1}, apart, 2); }, [&] { return apartWords; }},
        {"mapped by the GPU, index 1",
         [&] {
             rc->rateMap = gpuMapped.get();
             api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(tile(), wide, 1);
             rc->rateMap = nullptr;
         },
         [&] {
             const uint64_t a = tableAddress();
             return std::vector<uint32_t>{0x42000000, 0x42000000, static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32),
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
         }},
        {"4 x 4 threads apart after the mapped one",
         [&] { api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex({4, 4, 1}, apart, 2); }, [&] { return apartWords; }},
        {"the software end of tile",
         [&] {
             rc->framebuffer->swEndOfTileVariant = swEndOfTile;
             rc->framebuffer->eotDriverTable.pbeAltStoreBits = 0x0001;
             EXPECT_TRUE(rc->emitSWEndOfTileDispatch());
             rc->framebuffer->swEndOfTileVariant = nullptr;
             rc->framebuffer->eotDriverTable.pbeAltStoreBits = 0;
         },
         [&] {
             return std::vector<uint32_t>{0x42000000, 0x42000000, 0x427FFC00, 0, 0x41FFF800, 0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0};
         }},
        {"4 x 4 threads apart after the software end of tile",
         [&] { api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex({4, 4, 1}, apart, 2); }, [&] { return apartWords; }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const uint32_t dispatches = rc->tileDispatchCount + rc->swEndOfTileDispatchCount;
        step.dispatch();
        ASSERT_EQ(rc->tileDispatchCount + rc->swEndOfTileDispatchCount, dispatches + 1);
        EXPECT_EQ(gatheredWords(), step.words());
    }
    rc->framebuffer->renderTargetArrayLength = layers;
}

// Plain dispatches over the pass (64 x 32, 32 x 32 tiles) one after another, each after one input of
// the one before changed (or after a dispatch of another kind): each gathers its own words and draws its
// own counts, also when the dispatch before it had every input the same. 4 x 8 threads: extents 4 and 8
// less 1/256, counts 2 and 1, 3 vertices a tile (6); full tiles: extents 64 and 32 less 1/256, 3 vertices.
TEST_F(TileDispatchDriverWordsTest, EachPlainDispatchAfterAChangeGathersAndDrawsItsOwnInputs)
{
    using Fb = std::remove_reference_t<decltype(*rc->framebuffer)>;
    auto& fb = *rc->framebuffer;
    ASSERT_EQ(fb.width, 64u);
    ASSERT_EQ(fb.height, 32u);
    ASSERT_EQ(fb.tileWidth, 32u);
    ASSERT_EQ(fb.tileHeight, 32u);
    const uint32_t layers = fb.renderTargetArrayLength;
    ASSERT_NE(layers, 2u);
    Ref<TarnSorrelFamilyRasterizationRateMap> gpuMapped = fullRateMap(true);
    ASSERT_TRUE(gpuMapped);
    constexpr uint32_t k32 = 0x42000000, k16 = 0x41800000, e4 = 0x407FC000, e8 = 0x40FFE000,
                       e32 = 0x41FFF800, e64 = 0x427FFC00;
    // The words of one region: tile size, extents, counts, first tiles, array index.
    const auto words = [](uint32_t tw, uint32_t th, uint32_t ex, uint32_t ey, uint32_t cx, uint32_t cy, uint32_t fx = 0,
                          uint32_t fy = 0, uint32_t index = 0) {
        return std::vector<uint32_t>{tw, th, ex, 0, ey, 0, cx, 0, cy, 0, fx, 0, fy, 0, index, 0};
    };
    const std::vector<uint32_t> plain = words(k32, k32, e4, e8, 2, 1);
    const auto dispatch = [&] { api->dispatchThreadsPerTile({4, 8, 1}); };
    // A framebuffer size set for one dispatch.
    const auto withSize = [&](uint32_t Fb::*size, uint32_t value, std::function<void()> then) {
        return [&fb, size, value, then] {
            const uint32_t saved = fb.*size;
            fb.*size = value;
            then();
            fb.*size = saved;
        };
    };
    // The scissor's width and height and the region clip's two words (the raster token's, 40 bytes
    // before the 20-byte cull state at the PPP pool's end), checked where given: 64 x 32, then 65 x 32
    // and 64 x 33 (three tiles wide, two high).
    const std::vector<uint32_t> records{64, 32, 0x80000001, 0}, wider{96, 32, 0x80000002, 0}, higher{64, 64, 0x80000001, 1};
    struct Step {
        const char* name;
        std::function<void()> dispatch;
        std::vector<uint32_t> words;
        uint32_t vertices, instances;
        std::vector<uint32_t> records = {};
    };
    const KLNRegion area{{0, 0, 0}, {64, 32, 1}};
    const auto overArea = [&] { api->dispatchThreadsPerTile_inRegion({4, 8, 1}, area); };
    Ref<TarnSorrelFamilyRasterizationRateMap> fullRate = fullRateMap(false);
    ASSERT_TRUE(fullRate);
    const Step steps[] = {
        {"4 x 8 threads", dispatch, plain, 6, layers},
        {"the same again", dispatch, plain, 6, layers},
        {"8 x 8 threads", [&] { api->dispatchThreadsPerTile({8, 8, 1}); }, words(k32, k32, e8, e8, 2, 1), 6, layers},
        {"4 x 8 again", dispatch, plain, 6, layers},
        {"4 x 4 threads", [&] { api->dispatchThreadsPerTile({4, 4, 1}); }, words(k32, k32, e4, e4, 2, 1), 6, layers},
        {"4 x 8 after 4 x 4", dispatch, plain, 6, layers},
        {"full tiles", [&] { api->dispatchThreadsPerTile(tile()); }, words(k32, k32, e64, e32, 2, 1), 3, layers},
        {"4 x 8 after full tiles", dispatch, plain, 6, layers},
        {"width 96", withSize(&Fb::width, 96, dispatch), words(k32, k32, e4, e8, 3, 1), 9, layers},
        {"4 x 8 after width 96", dispatch, plain, 6, layers},
        {"height 64", withSize(&Fb::height, 64, dispatch), words(k32, k32, e4, e8, 2, 2), 12, layers},
        {"4 x 8 after height 64", dispatch, plain, 6, layers},
        {"tile width 16", withSize(&Fb::tileWidth, 16, dispatch), words(k16, k32, e4, e8, 4, 1), 12, layers},
        {"4 x 8 after tile width 16", dispatch, plain, 6, layers},
        {"tile height 16", withSize(&Fb::tileHeight, 16, dispatch), words(k32, k16, e4, e8, 2, 2), 12, layers},
        {"4 x 8 after tile height 16", dispatch, plain, 6, layers},
        {"two layers", withSize(&Fb::renderTargetArrayLength, 2, dispatch), plain, 6, 2},
        // Through a two-layer map at full rate: two equal regions, the first the same as the dispatch's before.
        {"two layers mapped at full rate",
         withSize(&Fb::renderTargetArrayLength, 2,
                  [&] {
                      rc->rateMap = fullRate.get();
                      overArea();
                      rc->rateMap = nullptr;
                  }),
         {k32, k32, e4, e4, e8, e8, 2, 2, 1, 1, 0, 0, 0, 0, 0, 0}, 6, 2},
        {"4 x 8 after two layers", dispatch, plain, 6, layers, records},
        // The same area over a framebuffer one pixel wider, then higher.
        {"the area 64 x 32", overArea, plain, 6, layers, records},
        {"the area in a framebuffer 65 wide", withSize(&Fb::width, 65, overArea), plain, 6, layers, wider},
        {"the area after width 65", overArea, plain, 6, layers, records},
        {"the area in a framebuffer 33 high", withSize(&Fb::height, 33, overArea), plain, 6, layers, higher},
        {"the area after height 33", overArea, plain, 6, layers, records},
        {"the area from (32, 0)", [&] { api->dispatchThreadsPerTile_inRegion({4, 8, 1}, {{32, 0, 0}, {64, 32, 1}}); },
         words(k32, k32, e4, e8, 2, 1, 1), 6, layers},
        {"4 x 8 after the area from (32, 0)", dispatch, plain, 6, layers},
        {"the area from (0, 32)", [&] { api->dispatchThreadsPerTile_inRegion({4, 8, 1}, {{0, 32, 0}, {64, 32, 1}}); },
         words(k32, k32, e4, e8, 2, 1, 0, 1), 6, layers},
        {"4 x 8 after the area from (0, 32)", dispatch, plain, 6, layers},
        {"the area 96 wide", [&] { api->dispatchThreadsPerTile_inRegion({4, 8, 1}, {{0, 0, 0}, {96, 32, 1}}); },
         words(k32, k32, e4, e8, 3, 1), 9, layers},
        {"4 x 8 after the area 96 wide", dispatch, plain, 6, layers},
        {"the area 64 high", [&] { api->dispatchThreadsPerTile_inRegion({4, 8, 1}, {{0, 0, 0}, {64, 64, 1}}); },
         words(k32, k32, e4, e8, 2, 2), 12, layers},
        {"4 x 8 after the area 64 high", dispatch, plain, 6, layers},
        {"index 3", [&] { api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex({4, 8, 1}, area, 3); },
         words(k32, k32, e4, e8, 2, 1, 0, 0, 3), 6, 1},
        {"4 x 8 after index 3", dispatch, plain, 6, layers},
        {"the area again", [&] { api->dispatchThreadsPerTile_inRegion({4, 8, 1}, area); }, plain, 6, layers},
        {"mapped by the GPU",
         [&] {
             rc->rateMap = gpuMapped.get();
             api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(tile(), area, 1);
             rc->rateMap = nullptr;
         },
         {}, 3, 1},
        {"4 x 8 after the mapped one", dispatch, plain, 6, layers},
        {"the software end of tile",
         [&] {
             fb.swEndOfTileVariant = swEndOfTile;
             fb.eotDriverTable.pbeAltStoreBits = 0x0001;
             EXPECT_TRUE(rc->emitSWEndOfTileDispatch());
             fb.swEndOfTileVariant = nullptr;
             fb.eotDriverTable.pbeAltStoreBits = 0;
         },
         words(k32, k32, e64, e32, 2, 1), 3, layers},
        {"4 x 8 after the software end of tile", dispatch, plain, 6, layers},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const uint32_t dispatches = rc->tileDispatchCount + rc->swEndOfTileDispatchCount;
        step.dispatch();
        ASSERT_EQ(rc->tileDispatchCount + rc->swEndOfTileDispatchCount, dispatches + 1);
        if (!step.words.empty()) {
            EXPECT_EQ(gatheredWords(), step.words);
        }
        if (!step.records.empty()) {
            const std::vector<uint32_t> scissor = lastWords(Tarn::kPoolScissor, 16), ppp = lastWords(Tarn::kPoolPPP, 60);
            EXPECT_EQ((std::vector<uint32_t>{scissor[0], scissor[1], ppp[1], ppp[2]}), step.records);
        }
        EXPECT_EQ(lastWords(Tarn::kPoolVDM, 16), (std::vector<uint32_t>{0x61C40D00, step.vertices, step.instances, 0}));
    }
}

// A dispatch that finds no room restarts the pass and is placed there with its own threads, regions,
// and array index: the restarted pass gathers the same words a dispatch with room does. The threads are
// not square, so that width and height each show in their own extent.
// - 4 x 8 threads at (100, 40), 50 x 70, index 2: extents 4 - 1/256 and 8 - 1/256, first tiles 3 and 1,
//   counts 2 and 3;
// - 8 x 4 threads there, index 1: the extents the other way round.
TEST_F(TileDispatchDriverWordsTest, ARestartedDispatchGathersItsOwnThreadsRegionsAndIndex)
{
    ASSERT_EQ(rc->framebuffer->tileWidth, 32u);
    ASSERT_EQ(rc->framebuffer->tileHeight, 32u);
    const uint32_t layers = rc->framebuffer->renderTargetArrayLength;
    rc->framebuffer->renderTargetArrayLength = 2;

    const KLNRegion apart{{100, 40, 0}, {50, 70, 1}};
    struct Step {
        const char* name;
        KLNSize threads;
        uint32_t index;
        std::vector<uint32_t> words;
    };
    const Step steps[] = {
        {"4 x 8 threads, index 2", {4, 8, 1}, 2, {0x42000000, 0x42000000, 0x407FC000, 0, 0x40FFE000, 0, 2, 0, 3, 0, 3, 0, 1, 0, 2, 0}},
        {"8 x 4 threads, index 1", {8, 4, 1}, 1, {0x42000000, 0x42000000, 0x40FFE000, 0, 0x407FC000, 0, 2, 0, 3, 0, 3, 0, 1, 0, 1, 0}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const uint32_t kicks = rc->splitCount, dispatches = rc->tileDispatchCount, lost = rc->tileDispatchOverflowCount;
        rc->tileDispatchFailuresForTesting = 1;
        api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(step.threads, apart, step.index);
        rc->tileDispatchFailuresForTesting = 0;
        ASSERT_EQ(rc->splitCount, kicks + 1);
        ASSERT_EQ(rc->tileDispatchCount, dispatches + 1);
        EXPECT_EQ(rc->tileDispatchOverflowCount, lost);
        EXPECT_EQ(gatheredWords(), step.words);
    }
    rc->framebuffer->renderTargetArrayLength = layers;
}

// The vertex program a dispatch copies is the one it found: after the device's cache pruned the program
// and made it again from other code (without an argument block or table reads: its state-load program
// is copied as it is), the dispatches with nothing changed that follow copy the new program whole, the
// first and the ones after it alike; code of 16 bytes, then 200, then 16 again (each byte its row's mark).
TEST_F(TileDispatchDriverWordsTest, DispatchesAfterAPruneCopyTheProgramMadeAgain)
{
    struct Row {
        const char* name;
        size_t codeBytes;
        uint8_t mark;
    };
    const Row rows[] = {{"16 bytes", 16, 0x11}, {"200 bytes", 200, 0x22}, {"16 bytes again", 16, 0x33}};
    const Tarn::TileDispatchVertexProgramKey key;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TKCCannedProgram program;
        program.code.assign(row.codeBytes, row.mark);
        service->registerProgram(TKCStreamTokenTileDispatchVertexProgram, program);
        core->driverPrograms().tileDispatchVertex.pruneVariant(key);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            api->dispatchThreadsPerTile(tile());
            const auto* variant = core->findOrCreateTileDispatchVertexProgram(key);
            ASSERT_NE(variant, nullptr);
            ASSERT_NE(variant->esl, nullptr);
            const std::span<const uint8_t> bytes = variant->esl->encoder.program();
            ASSERT_FALSE(bytes.empty());
            const uint8_t* end = rc->dataBufferAllocator.state(Tarn::kPoolVertexPrograms).position;
            EXPECT_EQ(std::vector<uint8_t>(end - bytes.size(), end), std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
    }
}

// The same through a mutable map (full tiles at (40, 8), 70 x 40, index 1): the restarted dispatch
// writes its per-region table in the new kick and its words and its record carry that table's address.
// The new kick's patch draw opens after the dispatch, so its 8 bytes of arguments follow the block.
TEST_F(TileDispatchDriverWordsTest, ARestartedMappedDispatchTakesItsTableInTheNewKick)
{
    Ref<TarnSorrelFamilyRasterizationRateMap> gpuMapped = fullRateMap(true);
    ASSERT_TRUE(gpuMapped);
    const uint32_t layers = rc->framebuffer->renderTargetArrayLength;
    rc->framebuffer->renderTargetArrayLength = 2;
    rc->rateMap = gpuMapped.get();
    const uint32_t kicks = rc->splitCount, dispatches = rc->tileDispatchCount;
    rc->tileDispatchFailuresForTesting = 1;
    api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(tile(), KLNRegion{{40, 8, 0}, {70, 40, 1}}, 1);
    rc->tileDispatchFailuresForTesting = 0;
    rc->rateMap = nullptr;
    rc->framebuffer->renderTargetArrayLength = layers;
    ASSERT_EQ(rc->splitCount, kicks + 1);
    ASSERT_EQ(rc->tileDispatchCount, dispatches + 1);
    const auto& s = rc->dataBufferAllocator.state(10);
    const uint64_t a = reinterpret_cast<uint64_t>(s.position - 48) + s.gpuDelta;
    const std::vector<uint32_t> block = lastWords(Tarn::kPoolVertexArguments, 72);
    EXPECT_EQ(std::vector<uint32_t>(block.begin(), block.begin() + 16),
              (std::vector<uint32_t>{0x42000000, 0x42000000, static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32), 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 1, 0}));
    const std::vector<uint32_t> record = lastWords(Tarn::kPoolPatch, 56);
    EXPECT_EQ(std::vector<uint32_t>(record.begin(), record.begin() + 13),
              (std::vector<uint32_t>{2, 1, static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32), 32, 32, 32, 32, 40, 8, 70,
                                     40, 1}));
}

// A dispatch without room restarts the pass once and is placed there; without room in the restarted
// pass too, or when the pass may not restart, it is lost: no draw, the kick's overflow marked.
TEST_F(TileDispatchPassTest, DispatchWithoutRoomRestartsOnce)
{
    struct Case {
        const char* name;
        uint32_t failures;
        bool splitForbidden;
        bool placed;
        uint32_t kicks;
    };
    const Case cases[] = {
        {"placed", 0, false, true, 0},
        {"placed after a restart", 1, false, true, 1},
        {"no room after the restart", 2, false, false, 1},
        {"restart forbidden", 1, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t kicks = rc->splitCount, dispatches = rc->tileDispatchCount, lost = rc->tileDispatchOverflowCount;
        rc->splitForbidden = c.splitForbidden;
        rc->tileDispatchFailuresForTesting = c.failures;
        api->dispatchThreadsPerTile(tile());
        EXPECT_EQ(rc->tileDispatchCount, dispatches + (c.placed ? 1 : 0));
        EXPECT_EQ(rc->tileDispatchOverflowCount, lost + (c.placed ? 0 : 1));
        EXPECT_EQ(rc->splitCount, kicks + c.kicks);
        if (!c.placed) {
            EXPECT_TRUE(rc->drawRecordOverflowed);
        }
        rc->splitForbidden = false;
        rc->tileDispatchFailuresForTesting = 0;
    }
}

// A pool that cannot grow at all (one byte left, no new buffer to be had) stops the dispatch before
// anything is written: the dispatch is lost (no restart allowed here), the kick's overflow marked, and
// no pool moved past where it was.
TEST_F(TileDispatchPassTest, PoolThatCannotGrowStopsTheDispatch)
{
    for (const uint32_t pool : {Tarn::kPoolScissor, 9u, Tarn::kPoolPPP}) {
        SCOPED_TRACE(pool);
        auto& s = rc->dataBufferAllocator.state(pool);
        if (!s.position) rc->dataBufferAllocator.initializeOnDemandDataBufferSlow(pool);
        ASSERT_NE(s.position, nullptr);
        s.position = s.limit - 1;
        const uint8_t* vdm = rc->dataBufferAllocator.state(Tarn::kPoolVDM).position;
        const uint8_t* ppp = rc->dataBufferAllocator.state(Tarn::kPoolPPP).position;
        const uint32_t records = rc->drawRecordCount, lost = rc->tileDispatchOverflowCount;
        rc->splitForbidden = true;
        rc->drawRecordOverflowed = false;
        GantryResourceFailNextCreationsForTesting(1000);
        api->dispatchThreadsPerTile(tile());
        GantryResourceFailNextCreationsForTesting(0);
        rc->splitForbidden = false;
        EXPECT_EQ(rc->drawRecordCount, records);
        EXPECT_EQ(rc->tileDispatchOverflowCount, lost + 1);
        EXPECT_TRUE(rc->drawRecordOverflowed);
        EXPECT_EQ(s.position, s.limit - 1);
        EXPECT_EQ(rc->dataBufferAllocator.state(Tarn::kPoolVDM).position, vdm);
        EXPECT_EQ(rc->dataBufferAllocator.state(Tarn::kPoolPPP).position, ppp);
    }
}

// Through an immutable two-layer rate map (layer 1 at a quarter rate over its first seven eighths) over a two-layer pass:
// without an index one physical region per layer, both layers drawn; with index 5 the region of the
// map's last layer, one instance. Without a map the region stays as given.
TEST_F(TileDispatchPassTest, WarpedDispatchMapsThroughTheRateMap)
{
    KLNRasterizationRateMapDescriptor d;
    d.screenSize = {64, 32, 1};
    d.layers.resize(2);
    d.layers[0].horizontalSampleStorage = {1.0f};
    d.layers[0].verticalSampleStorage = {1.0f};
    d.layers[1].horizontalSampleStorage = {0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 1.0f};
    d.layers[1].verticalSampleStorage = {1.0f};
    Ref<TarnSorrelFamilyRasterizationRateMap> map = device->newRasterizationRateMapWithDescriptor(&d);
    ASSERT_TRUE(map);
    ASSERT_FALSE(map->isMutable());
    const uint32_t tw = rc->framebuffer->tileWidth;
    const KLNRegion region{{48, 0, 0}, {16, 32, 1}};
    // The first tile of the region's mapped origin on a layer (48 stays 48 on layer 0, becomes 12 on 1).
    const auto firstTileOfLayer = [&](uint32_t layer) {
        return Tarn::tilePhysicalOrigin(map->physicalCoordinate_forLayer({48.0f, 0.0f}, layer).x) / tw;
    };
    ASSERT_NE(firstTileOfLayer(0), firstTileOfLayer(1)) << "the layers map differently";

    // Without a map: the given region, one region.
    api->dispatchThreadsPerTile_inRegion({4, 4, 1}, region);
    EXPECT_EQ(rc->tileDispatchDriverTable.firstTileX[0], 48 / tw);

    rc->rateMap = map.get();
    const uint32_t layers = rc->framebuffer->renderTargetArrayLength;
    rc->framebuffer->renderTargetArrayLength = 2;
    api->dispatchThreadsPerTile_inRegion(tile(), region);
    EXPECT_EQ(rc->tileDispatchDriverTable.firstTileX[0], firstTileOfLayer(0));
    EXPECT_EQ(rc->tileDispatchDriverTable.firstTileX[1], firstTileOfLayer(1));
    EXPECT_EQ(lastWords(Tarn::kPoolVDM, 16), (std::vector<uint32_t>{0x61C40D00, 3, 2, 0}));

    api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(tile(), region, 5);
    EXPECT_EQ(rc->tileDispatchDriverTable.firstTileX[0], firstTileOfLayer(1));
    EXPECT_EQ(rc->tileDispatchDriverTable.arrayIndex, 5u);
    EXPECT_EQ(lastWords(Tarn::kPoolVDM, 16), (std::vector<uint32_t>{0x61C40D00, 3, 1, 0}));
    rc->framebuffer->renderTargetArrayLength = layers;
    rc->rateMap = nullptr;
}

// Through a mutable map the GPU maps the region: each dispatch keeps its per-region table in memory
// (64 x 32 at the origin with 32 x 32 tiles: extents 64.0 and 32.0 without inset, counts 2 and 1, up to
// 3 x 2 tiles drawn) and writes a 56-byte record into the rate-map batch; consecutive dispatches stand
// behind one patch draw whose count word is the number of records.
TEST_F(TileDispatchPassTest, MutableMapBatchesRecordsBehindOnePatchDraw)
{
    ASSERT_EQ(rc->framebuffer->tileWidth, 32u);
    Ref<TarnSorrelFamilyRasterizationRateMap> map = fullRateMap(true);
    ASSERT_TRUE(map);
    rc->rateMap = map.get();
    const uint32_t layers = rc->framebuffer->renderTargetArrayLength;
    rc->framebuffer->renderTargetArrayLength = 2;

    using R = Tarn::WarpedTileDispatchRecordLayout;
    struct Case {
        const char* name;
        KLNRegion region;
        std::optional<uint32_t> index;
        uint32_t layerCount, arrayIndex, instances;
    };
    const Case cases[] = {
        {"per layer", {{0, 0, 0}, {64, 32, 1}}, std::nullopt, 2, 0xffffffffu, 2},
        {"index 5", {{8, 4, 0}, {20, 10, 1}}, 5u, 1, 5, 1},
        {"again per layer", {{32, 0, 0}, {32, 32, 1}}, std::nullopt, 2, 0xffffffffu, 2},
    };
    const uint8_t* patchDraw = nullptr;
    uint32_t records = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.index) api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(tile(), c.region, *c.index);
        else api->dispatchThreadsPerTile_inRegion(tile(), c.region);
        ++records;
        if (!patchDraw) patchDraw = rc->vrrPatchDraw;
        ASSERT_NE(patchDraw, nullptr);
        EXPECT_EQ(rc->vrrPatchDraw, patchDraw) << "one patch draw for the block";
        EXPECT_EQ(u32(patchDraw, 4), records) << "its count word";
        const std::vector<uint32_t> w = lastWords(Tarn::kPoolPatch, R::kSize);
        const uint64_t table = rc->tileDispatchDriverTable.indirectTableAddress();
        EXPECT_EQ(w[0], 2u);
        EXPECT_EQ(w[1], c.layerCount);
        EXPECT_EQ(w[2] | (uint64_t{w[3]} << 32), table);
        EXPECT_EQ((std::vector<uint32_t>(w.begin() + 4, w.begin() + 13)),
                  (std::vector<uint32_t>{32, 32, 32, 32, static_cast<uint32_t>(c.region.origin.x),
                                         static_cast<uint32_t>(c.region.origin.y), static_cast<uint32_t>(c.region.size.width),
                                         static_cast<uint32_t>(c.region.size.height), c.arrayIndex}));
        // The draw reads the table from memory: 3 vertices per rectangle in full-tile mode.
        EXPECT_EQ(lastWords(Tarn::kPoolVDM, 16), (std::vector<uint32_t>{0x61C40D00, 3, c.instances, 0}));
    }
    // The last table written, the third dispatch's: origin 32 gives first tile 1, one tile of 32 pixels.
    const uint8_t* table = rc->dataBufferAllocator.state(10).position - 48;
    EXPECT_EQ(std::bit_cast<float>(u32(table, 0)), 32.0f);
    EXPECT_EQ(u32(table, 16), 1u) << "tile count X";
    EXPECT_EQ(u32(table, 32), 1u) << "first tile X";
    rc->framebuffer->renderTargetArrayLength = layers;
    rc->rateMap = nullptr;
}

// The software end of tile at the pass end: one full-tile rectangle over the render area (100 x 50 with
// 32 x 32 tiles: 4 x 2 tiles, extents 4 x 32 - 1/256 and 2 x 32 - 1/256), three vertices, one instance per
// layer, its program as the fragment stage; it runs only with a slot to store.
TEST_F(TileDispatchPassTest, SoftwareEndOfTileDrawsOverTheRenderArea)
{
    ASSERT_EQ(rc->framebuffer->tileWidth, 32u);
    ASSERT_EQ(rc->framebuffer->tileHeight, 32u);
    struct Case {
        const char* name;
        uint16_t used, deferred, alt;
        bool runs;
    };
    const Case cases[] = {
        {"deferred slot 0 stored late", 0x0101, 0x0101, 0x0001, true},
        {"deferred slots, none stored", 0x0101, 0x0101, 0x0000, false},
        {"used slot 2, not deferred", 0x0004, 0, 0x0000, true},
    };
    const uint32_t width = rc->framebuffer->width, height = rc->framebuffer->height;
    rc->framebuffer->width = 100;
    rc->framebuffer->height = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tarn::EndOfTileProgramKey key;
        key.state.w0 = 0x10021100;
        key.state.words[7] = 0x31021100;
        key.state.x = 0x00C0008401010101ull;
        key.u = {c.used, 0, c.deferred, 0};
        Tarn::Device& core = *device->_impl;
        auto* variant = core.findOrCreateDriverProgramVariant<Tarn::HAL300::SWEndOfTileProgramVariant>(
            core.driverPrograms().swEndOfTile, key, {});
        ASSERT_NE(variant, nullptr);
        rc->framebuffer->swEndOfTileVariant = variant;
        rc->framebuffer->eotDriverTable.pbeAltStoreBits = c.alt;
        const uint32_t records = rc->drawRecordCount, runs = rc->swEndOfTileDispatchCount;
        const uint32_t primitives = rc->passPrimitiveCount;
        rc->tileDispatchDriverTable = {};
        const uint8_t* programs = rc->dataBufferAllocator.state(6).position;
        EXPECT_TRUE(rc->emitSWEndOfTileDispatch());
        EXPECT_EQ(rc->dataBufferAllocator.state(6).position != programs, c.runs) << "its program copied (pool 6)";
        EXPECT_EQ(rc->swEndOfTileDispatchCount, runs + (c.runs ? 1 : 0));
        EXPECT_EQ(rc->drawRecordCount, records + (c.runs ? 1 : 0));
        if (!c.runs) continue;
        const Tarn::TileDispatchVertexDriverTable& t = rc->tileDispatchDriverTable;
        EXPECT_EQ(t.tileCountX[0], 4u);
        EXPECT_EQ(t.tileCountY[0], 2u);
        EXPECT_EQ(t.firstTileX[0], 0u);
        EXPECT_EQ(t.extentX[0], 127.99609375f);
        EXPECT_EQ(t.extentY[0], 63.99609375f);
        const uint32_t layers = rc->framebuffer->renderTargetArrayLength;
        EXPECT_EQ(lastWords(Tarn::kPoolVDM, 16), (std::vector<uint32_t>{0x61C40D00, 3, layers, 0}));
        EXPECT_EQ(rc->passPrimitiveCount, primitives + layers);
        // The ISP state of the draw carries no condition: it is the fourth record from the end of the
        // PPP pool (after it the primitive state ends at the token, then the cull state).
        const std::vector<uint32_t> ppp = lastWords(Tarn::kPoolPPP, 100);
        EXPECT_EQ(ppp[2], 0x24950000u);
    }
    // A restart pending keeps the records and writes no draw.
    rc->framebuffer->eotDriverTable.pbeAltStoreBits = 0x0001;
    rc->tileDispatchFailuresForTesting = 1;
    const uint32_t records = rc->drawRecordCount;
    EXPECT_FALSE(rc->emitSWEndOfTileDispatch());
    EXPECT_EQ(rc->drawRecordCount, records);
    rc->framebuffer->swEndOfTileVariant = nullptr;
    rc->framebuffer->width = width;
    rc->framebuffer->height = height;
}

}  // namespace
}  // namespace TarnTest
