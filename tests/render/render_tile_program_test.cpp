// Tile dispatches of the classic render encoder beyond the plain full-tile draw: the bound tile
// program as the draw's fragment stage (its program, record, dispatch information and resources), the
// rate-map batch that jumps over a patch draw left without records, the vertex spill of a dispatch,
// and the software end of tile's spill sizing and register maximum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "programs/driver_programs.h"
#include "programs/end_of_tile_program_variant.h"
#include "render/rasterization_rate_map.h"
#include "render/render_context.h"
#include "render/render_context_ppp_blocks.h"
#include "render/tarna_render_context.h"
#include "render/tile_dispatch_context.h"
#include "render/tarn_render_pipeline_state.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "programs/variants/tile_program_variant.h"
#include "memory/tarna_mempool_template.h"
#include "platform/gantry/resource.h"
#include "render/tarna_render_usc_state_loader.h"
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
    // Each row changes one of the framebuffer's sizes over the 64 x 32 pass with 32 x 32 tiles (its
    // `size` member to `value`): `seen()` gives `first` before the change and after it is undone, and
    // `expected(row)` with it.
    template <class Row, size_t N, class Seen, class Expected>
    void expectEachSizeChange(const Row (&rows)[N], Seen seen, const std::vector<uint32_t>& first, Expected expected)
    {
        auto& fb = *rc->framebuffer;
        ASSERT_EQ(fb.width, 64u);
        ASSERT_EQ(fb.height, 32u);
        ASSERT_EQ(fb.tileWidth, 32u);
        ASSERT_EQ(fb.tileHeight, 32u);
        for (const Row& r : rows) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(seen(), first);
            const uint32_t saved = fb.*r.size;
            fb.*r.size = r.value;
            EXPECT_EQ(seen(), expected(r));
            fb.*r.size = saved;
            EXPECT_EQ(seen(), first);
        }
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

// A scissor pool whose buffer has one byte left moves to a fresh buffer at the dispatch's reservation,
// and its record is taken there: the scissor record's 16 bytes (as the dispatch before wrote them) end
// at pool 8's position, and the pointer record, the last 20 bytes of pool 9, is header 0x300 with the
// scissor record's GPU address in words 3 and 4 (bits 32-47 in the high half of word 3, bits 2-31 in
// word 4). Rows: pool 8 moved, pool 9 moved, both, neither.
TEST_F(TileProgramPassTest, AScissorPoolWithoutRoomMovesAndTheRecordsAreTakenInItsNewBuffer)
{
    Tarn::HAL300::DataBufferAllocator& a = rc->dataBufferAllocator;
    constexpr uint32_t kScissor = Tarn::kPoolScissor, kPointer = 9;
    api->dispatchThreadsPerTile(tile());
    uint8_t scissor[16];
    std::memcpy(scissor, a.state(kScissor).position - 16, 16);
    struct Case {
        const char* what;
        bool scissorFull, pointerFull;
    };
    const Case cases[] = {
        {"pool 8 moved", true, false},
        {"pool 9 moved", false, true},
        {"both moved", true, true},
        {"neither moved", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t deltas[2] = {};
        for (const uint32_t pool : {kScissor, kPointer}) {
            auto& s = a.state(pool);
            ASSERT_NE(s.position, nullptr);
            if (pool == kScissor ? c.scissorFull : c.pointerFull) s.position = s.limit - 1;
            deltas[pool == kPointer] = s.gpuDelta;
        }
        uint8_t* const scissorBefore = a.state(kScissor).position;
        uint8_t* const pointerBefore = a.state(kPointer).position;
        api->dispatchThreadsPerTile(tile());
        const auto& s8 = a.state(kScissor);
        const auto& s9 = a.state(kPointer);
        EXPECT_EQ(s8.gpuDelta != deltas[0], c.scissorFull);
        EXPECT_EQ(s9.gpuDelta != deltas[1], c.pointerFull);
        if (!c.scissorFull) {
            EXPECT_EQ(s8.position, Tarn::HAL300::DataBufferAllocator::alignPointer(scissorBefore, 4) + 16);
        }
        if (!c.pointerFull) {
            EXPECT_EQ(s9.position, Tarn::HAL300::DataBufferAllocator::alignPointer(pointerBefore, 4) + 20);
        }
        EXPECT_EQ(std::memcmp(s8.position - 16, scissor, 16), 0);
        const uint64_t address = reinterpret_cast<uint64_t>(s8.position - 16) + s8.gpuDelta;
        uint32_t pointer[5];
        std::memcpy(pointer, s9.position - 20, sizeof pointer);
        EXPECT_EQ(pointer[0], 0x300u);
        EXPECT_EQ(pointer[3], static_cast<uint32_t>(address >> 32) << 16);
        EXPECT_EQ(pointer[4], static_cast<uint32_t>(address) & ~3u);
    }
}

// The dispatch's PPP blocks in one pass, as one array of whole words: from a PPP position 0-3 bytes past
// a word, the first block lands at the next word and each after it; each block's state update (bits
// 32-39 of its GPU address and its size in words, then bits 2-31) follows in the control stream from an
// 8-byte boundary; the PPP position ends past the last block and the reserved end 3 bytes past that (one
// block: 3 bytes past the position plus its size), and the bytes behind keep what the pool held. The
// pass over the same blocks taken one by one leaves the same bytes, positions and reserved ends.
TEST_F(TileProgramPassTest, AdjacentBlocksLandFromTheFirstWordAsThePassOverEachBlockPutsThem)
{
    using Block = Tarn::HAL300::RenderContextA::PPPBlock;
    uint32_t held[25];
    for (uint32_t i = 0; i < 25; ++i) held[i] = 0x01010000u * (i + 1) + i;
    struct Case {
        const char* what;
        std::vector<uint32_t> sizes;
        uint32_t pastWord;
    };
    const Case cases[] = {
        {"one block from a word", {20}, 0},
        {"one block 3 bytes past a word", {20}, 3},
        {"two blocks 1 byte past a word", {20, 40}, 1},
        {"four blocks 2 bytes past a word", {20, 40, 20, 20}, 2},
        {"four blocks from a word", {20, 40, 20, 20}, 0},
    };
    auto& p = rc->dataBufferAllocator.state(Tarn::kPoolPPP);
    auto& v = rc->dataBufferAllocator.state(Tarn::kPoolVDM);
    ASSERT_NE(p.position, nullptr);
    ASSERT_NE(v.position, nullptr);
    uint8_t* const base = Tarn::HAL300::DataBufferAllocator::alignPointer(p.position, 4) + 4;
    uint8_t* const stream = Tarn::HAL300::DataBufferAllocator::alignPointer(v.position, 8);
    ASSERT_GE(p.limit - base, 200);
    ASSERT_GE(v.limit - stream, 64);
    struct Outcome {
        std::vector<uint8_t> ppp, vdm;
        uint8_t *pppPosition, *pppEnd, *vdmPosition, *vdmEnd;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Block> blocks;
        uint32_t total = 0;
        for (const uint32_t n : c.sizes) {
            blocks.push_back({reinterpret_cast<const uint8_t*>(held) + total, n});
            total += n;
        }
        Outcome outcomes[2];
        for (const bool adjacent : {false, true}) {
            p.position = base + c.pastWord;
            v.position = stream;
            std::memset(base, 0xA5, 160);
            std::memset(stream, 0x5A, 64);
            ASSERT_TRUE(rc->emitPPPBlocksInOnePass(blocks, nullptr, adjacent));
            outcomes[adjacent] = {std::vector<uint8_t>(base, base + 160), std::vector<uint8_t>(stream, stream + 64),
                                  p.position, p.reservedEnd, v.position, v.reservedEnd};
        }
        const Outcome& one = outcomes[1];
        EXPECT_EQ(one.ppp, outcomes[0].ppp);
        EXPECT_EQ(one.vdm, outcomes[0].vdm);
        EXPECT_EQ(one.pppPosition, outcomes[0].pppPosition);
        EXPECT_EQ(one.pppEnd, outcomes[0].pppEnd);
        EXPECT_EQ(one.vdmPosition, outcomes[0].vdmPosition);
        EXPECT_EQ(one.vdmEnd, outcomes[0].vdmEnd);
        // By hand: the blocks from the first word at or past the position.
        const uint32_t first = c.pastWord ? 4 : 0;
        EXPECT_EQ(std::memcmp(one.ppp.data() + first, held, total), 0);
        for (uint32_t i = 0; i < first; ++i) EXPECT_EQ(one.ppp[i], 0xA5) << i;
        for (uint32_t i = first + total; i < 160; ++i) EXPECT_EQ(one.ppp[i], 0xA5) << i;
        EXPECT_EQ(one.pppPosition, base + first + total);
        const uint32_t last = c.sizes.back();
        EXPECT_EQ(one.pppEnd, c.sizes.size() == 1 ? base + c.pastWord + last + 3 : base + first + total + 3);
        uint32_t offset = first;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const uint64_t address = reinterpret_cast<uint64_t>(base + offset) + p.gpuDelta;
            uint32_t update[2];
            std::memcpy(update, one.vdm.data() + 8 * i, 8);
            EXPECT_EQ(update[0], uint32_t((address >> 32) & 0xFF) | (c.sizes[i] / 4) << 8) << i;
            EXPECT_EQ(update[1], uint32_t(address) & ~3u) << i;
            offset += c.sizes[i];
        }
        EXPECT_EQ(one.vdmPosition, stream + 8 * c.sizes.size());
        EXPECT_EQ(one.vdmEnd, stream + 8 * c.sizes.size() + 7);
        for (size_t i = 8 * c.sizes.size(); i < 64; ++i) EXPECT_EQ(one.vdm[i], 0x5A) << i;
    }
}

// Each dispatch merges its program's spill values into the configuration as it is then: a configuration
// cleared (as a pass start clears it) or lowered in one entry since the last dispatch is raised again,
// and values raised since (another program) raise it, also when nothing else changed between them.
TEST_F(TileProgramPassTest, EachDispatchRaisesTheVertexSpillAsItIsThen)
{
    Tarn::TileDispatchVertexProgramKey key;
    auto* program = const_cast<Tarn::HAL300::TileDispatchVertexProgramVariant*>(
        device->_impl->findOrCreateTileDispatchVertexProgram(key));
    ASSERT_NE(program, nullptr);
    const Tarn::SpillParamsVertex original = program->spillParams;
    // Values worked out by hand; configuration entries 0-6 and 8 take them in order (entry 7 is not used).
    const Tarn::SpillParamsVertex low = {5, 6, 7, 8, 9, 10, 11, 12};
    struct Step {
        const char* name;
        std::function<void(Tarn::SpillInfoGen4::SpillConfig&, Tarn::SpillParamsVertex&)> change;
        int32_t expected[9];
    };
    const Step steps[] = {
        {"first", [](auto& c, auto&) { c = {}; }, {5, 6, 7, 8, 9, 10, 11, 0, 12}},
        {"nothing changed", [](auto&, auto&) {}, {5, 6, 7, 8, 9, 10, 11, 0, 12}},
        {"configuration cleared", [](auto& c, auto&) { c = {}; }, {5, 6, 7, 8, 9, 10, 11, 0, 12}},
        {"entry 8 lowered", [](auto& c, auto&) { c.c[8] = 3; }, {5, 6, 7, 8, 9, 10, 11, 0, 12}},
        {"entry 2 lowered", [](auto& c, auto&) { c.c[2] = -1; }, {5, 6, 7, 8, 9, 10, 11, 0, 12}},
        {"entry 4 raised", [](auto& c, auto&) { c.c[4] = 40; }, {5, 6, 7, 8, 40, 10, 11, 0, 12}},
        {"value 3 raised", [](auto&, auto& v) { v[3] = 30; }, {5, 6, 7, 30, 40, 10, 11, 0, 12}},
        {"value 7 raised", [](auto&, auto& v) { v[7] = 70; }, {5, 6, 7, 30, 40, 10, 11, 0, 70}},
    };
    program->spillParams = low;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(rc->vertexSpill.config, program->spillParams);
        api->dispatchThreadsPerTile(tile());
        for (int i = 0; i < 9; ++i) EXPECT_EQ(rc->vertexSpill.config.c[i], step.expected[i]) << "entry " << i;
    }
    program->spillParams = original;
}

// Each dispatch takes the tile-dispatch vertex program the device's cache holds then: after its key's
// entry was emptied (or another key's, which also counts as a prune) the dispatch asks the cache again,
// which makes the program anew, and keeps that one.
TEST_F(TileProgramPassTest, EachDispatchTakesTheVertexProgramTheDeviceCacheHoldsThen)
{
    auto& programs = device->_impl->driverPrograms().tileDispatchVertex;
    Tarn::TileDispatchVertexProgramKey plain, indexed;
    indexed.flags = Tarn::kTileDispatchKeyArrayIndex;
    struct Step {
        const char* name;
        const Tarn::TileDispatchVertexProgramKey* pruned;
    };
    const Step steps[] = {
        {"first", nullptr},   {"nothing pruned", nullptr}, {"its key pruned", &plain},
        {"another key pruned", &indexed}, {"its key pruned again", &plain},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.pruned) programs.pruneVariant(*step.pruned);
        api->dispatchThreadsPerTile(tile());
        auto* entry = programs.variants.find(plain);
        ASSERT_NE(entry, nullptr);
        ASSERT_NE(entry->variant.get(), nullptr);
        EXPECT_EQ(rc->tileVertexPrograms.programs[0], entry->variant.get());
    }
}

// A pass of a second device, open while the first device's pass is: its dispatches follow the prunes of
// its own device's cache, not the first device's (nor a registry kept from another device).
TEST_F(TileProgramPassTest, DispatchesFollowThePrunesOfTheirOwnDevice)
{
    Ref<TarnSorrelFamilyDevice> other = createDevice();
    ASSERT_TRUE(other);
    Ref<TarnSorrelFamilyCommandQueue> otherQueue = Ref<TarnSorrelFamilyCommandQueue>::adopt(
        TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(other.get(), nullptr));
    ASSERT_TRUE(otherQueue);
    other->setupDeferred();
    Ref<TarnSorrelFamilyCommandBuffer> otherCB = driverBuffer(otherQueue->commandBuffer());
    ASSERT_TRUE(otherCB);
    Ref<KLNRenderCommandEncoder> otherEncoder = otherCB->renderCommandEncoderWithDescriptor(&pass);
    ASSERT_TRUE(otherEncoder);
    auto* otherAPI = static_cast<TarnSorrelFamilyRenderContext*>(otherEncoder.get());
    Tarn::HAL300::RenderContextA* otherRC = otherAPI->_impl.get();
    ASSERT_NE(otherRC, nullptr);

    auto& mine = device->_impl->driverPrograms().tileDispatchVertex;
    auto& theirs = other->_impl->driverPrograms().tileDispatchVertex;
    const Tarn::TileDispatchVertexProgramKey plain;
    const auto programOf = [](auto& programs, const Tarn::TileDispatchVertexProgramKey& key) {
        auto* entry = programs.variants.find(key);
        return entry ? entry->variant.get() : nullptr;
    };
    struct Step {
        const char* name;
        bool pruneMine, pruneTheirs;
    };
    const Step steps[] = {
        {"first", false, false},
        {"the other device's key pruned", false, true},
        {"this device's key pruned", true, false},
        {"both pruned", true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.pruneMine) mine.pruneVariant(plain);
        if (step.pruneTheirs) theirs.pruneVariant(plain);
        api->dispatchThreadsPerTile(tile());
        otherAPI->dispatchThreadsPerTile(tile());
        ASSERT_NE(programOf(mine, plain), nullptr);
        ASSERT_NE(programOf(theirs, plain), nullptr);
        EXPECT_EQ(rc->tileVertexPrograms.programs[0], programOf(mine, plain));
        EXPECT_EQ(otherRC->tileVertexPrograms.programs[0], programOf(theirs, plain));
    }
    otherEncoder->endEncoding();
    otherCB->commit();
    for (const DockyardSubmission& s : kernel->submissions())
        if (s.state == DockyardSubmission::State::Pending) kernel->completeSubmission(s.id);
    otherQueue->completionQueue()->sync([] {});
}

// The kick's list takes a vertex program's allocations with each dispatch after one of the three things
// the listing keeps changed: the program (another program's state), the device cache's prune count, or
// the list. Each program is given a buffer of its own in a free resource slot (its other allocations
// are heap chunks the programs share), and a step must enter that buffer as driver data (0x80) after
// what the list held; a buffer not yet given stays absent. The prune of the program's own key makes a
// state at a new address; the step that stands in for one made where the old state was sets the kept
// state to the new one, so that only the prune count tells them apart.
TEST_F(TileProgramPassTest, EachDispatchListsTheAllocationsTheLastDidNotSee)
{
    Tarn::Device& core = *device->_impl;
    auto& programs = core.driverPrograms().tileDispatchVertex;
    Tarn::TileDispatchVertexProgramKey plain, indexed, twoRegions;
    indexed.flags = Tarn::kTileDispatchKeyArrayIndex;
    twoRegions.flags = Tarn::kTileDispatchKeyTwoRegions;
    // X for the indexed program, Y for the plain one, Z for the plain one made again.
    Ref<TarnSorrelFamilyBuffer> buffers[3];
    for (auto& b : buffers) {
        b = device->newBufferWithLength_options(64 * 1024, 0);
        ASSERT_TRUE(b);
    }
    constexpr uint32_t kFreeSlot = 3;
    // The states given a buffer, whose slot is emptied again before the buffers go.
    std::vector<Tarn::ProgramVariantESLState*> given;
    struct Restore {
        std::vector<Tarn::ProgramVariantESLState*>& states;
        ~Restore()
        {
            for (Tarn::ProgramVariantESLState* s : states) {
                s->resources[kFreeSlot] = nullptr;
                s->buildUniqueResourceMask();
            }
        }
    } restore{given};
    const auto give = [&](const Tarn::TileDispatchVertexProgramKey& key, size_t buffer) {
        Tarn::ProgramVariantESLState* state = core.findOrCreateTileDispatchVertexProgram(key)->esl.get();
        ASSERT_NE(state, nullptr);
        ASSERT_EQ(state->resources[kFreeSlot], nullptr);
        state->resources[kFreeSlot] = buffers[buffer].get();
        state->buildUniqueResourceMask();
        given.push_back(state);
    };
    const KLNRegion area{{0, 0, 0}, {64, 32, 1}};
    const auto dispatchPlain = [&] { api->dispatchThreadsPerTile(tile()); };
    const auto dispatchIndexed = [&] { api->dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(tile(), area, 0); };
    struct Step {
        const char* name;
        std::function<void()> change;
        std::function<void()> dispatch;
        bool held[3];      // X, Y, Z in the list after the dispatch
        bool entered[3];   // entered by this dispatch (behind what the list held)
    };
    const Step steps[] = {
        {"the plain program", [] {}, dispatchPlain, {false, false, false}, {false, false, false}},
        {"the indexed program in the same kick", [] {}, dispatchIndexed, {true, false, false}, {true, false, false}},
        {"the plain program again", [] {}, dispatchPlain, {true, false, false}, {false, false, false}},
        {"another key pruned, the plain program given Y",
         [&] {
             programs.pruneVariant(twoRegions);
             give(plain, 1);
         },
         dispatchPlain, {true, true, false}, {false, true, false}},
        {"its key pruned, the new state kept as if placed where the old one was",
         [&] {
             // The pruned program's state goes with it: nothing to put back there.
             std::erase(given, core.findOrCreateTileDispatchVertexProgram(plain)->esl.get());
             programs.pruneVariant(plain);
             give(plain, 2);
             rc->tileVertexProgramListedAt.state = core.findOrCreateTileDispatchVertexProgram(plain)->esl.get();
         },
         dispatchPlain, {true, true, true}, {false, false, true}},
        {"a new kick", [&] { api->insertSplit(); }, dispatchPlain, {false, false, true}, {false, false, true}},
    };
    give(indexed, 0);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        ASSERT_FALSE(HasFatalFailure());
        const size_t held = rc->resourceList->entries.size();
        step.dispatch();
        const GantryResourceList& list = *rc->resourceList;
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const auto at = list.byKernelId.find(buffers[i]->_res.kernelId);
            const bool found = at != list.byKernelId.end();
            EXPECT_EQ(found, step.held[i]);
            if (!found || !step.held[i]) continue;
            EXPECT_EQ(list.entries[at->second].record, &buffers[i]->_res);
            EXPECT_EQ(list.entries[at->second].flags, 0x80u);
            EXPECT_EQ(at->second >= held, step.entered[i]) << at->second << " of " << held;
        }
    }
}

// The records a dispatch keeps follow each of the framebuffer's four sizes: every row dispatches over
// the 64 x 32 pass with 32 x 32 tiles, then with one size changed, then with the first sizes again. The
// scissor (pool 8) covers whole tiles: 64 x 32 first, then 96 x 32 (width 65), 64 x 64 (height 33),
// 96 x 32 (tile width 48) and 64 x 48 (tile height 48). The raster token's region clip (in 32-pixel
// units, last index) follows the render size only: 1 and 0 first, 2 and 0 for width 65, 1 and 1 for
// height 33.
TEST_F(TileProgramPassTest, TheKeptRecordsFollowEachFramebufferSize)
{
    using Fb = std::remove_reference_t<decltype(*rc->framebuffer)>;
    const auto lastWords = [&](uint32_t pool, uint32_t bytes) {
        std::vector<uint32_t> words(bytes / 4);
        std::memcpy(words.data(), rc->dataBufferAllocator.state(pool).position - bytes, bytes);
        return words;
    };
    // Scissor width and height, then the region clip's two words (the token 40 bytes before the 20-byte
    // cull state at the PPP pool's end).
    const auto records = [&] {
        api->dispatchThreadsPerTile({8, 8, 1});
        const std::vector<uint32_t> scissor = lastWords(Tarn::kPoolScissor, 16);
        const std::vector<uint32_t> ppp = lastWords(Tarn::kPoolPPP, 60);
        return std::vector<uint32_t>{scissor[0], scissor[1], ppp[1], ppp[2]};
    };
    struct Case {
        const char* name;
        uint32_t Fb::*size;
        uint32_t value;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {"width 65", &Fb::width, 65, {96, 32, 0x80000002, 0}},
        {"height 33", &Fb::height, 33, {64, 64, 0x80000001, 1}},
        {"tile width 48", &Fb::tileWidth, 48, {96, 32, 0x80000001, 0}},
        {"tile height 48", &Fb::tileHeight, 48, {64, 48, 0x80000001, 0}},
    };
    expectEachSizeChange(cases, records, {64, 32, 0x80000001, 0}, [](const Case& c) { return c.words; });
}

// A kick whose resource list is full gets the dispatch's records but not its draw: the plain dispatch
// is lost when the pass may not restart (overflow marked), the software end of tile reports it unplaced.
TEST_F(TileProgramPassTest, FullResourceListWritesTheRecordsButNoDraw)
{
    auto* e = swEndOfTile();
    ASSERT_NE(e, nullptr);
    struct Case {
        const char* name;
        bool softwareEndOfTile;
    };
    const Case cases[] = {{"plain dispatch", false}, {"software end of tile", true}};
    // The pools a dispatch writes have their buffers (a new buffer would need room in the list).
    api->dispatchThreadsPerTile(tile());
    rc->framebuffer->swEndOfTileVariant = e;
    ASSERT_TRUE(rc->emitSWEndOfTileDispatch());
    rc->framebuffer->swEndOfTileVariant = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GantryResourceList& list = *rc->resourceList;
        const size_t capacity = list.capacity;
        const uint8_t* ppp = rc->dataBufferAllocator.state(Tarn::kPoolPPP).position;
        const uint8_t* scissor = rc->dataBufferAllocator.state(Tarn::kPoolScissor).position;
        const uint32_t records = rc->drawRecordCount, primitives = rc->passPrimitiveCount;
        rc->drawRecordOverflowed = false;
        rc->splitForbidden = true;
        if (c.softwareEndOfTile) {
            rc->framebuffer->swEndOfTileVariant = e;
            list.capacity = list.entries.size();
            EXPECT_FALSE(rc->emitSWEndOfTileDispatch());
            rc->framebuffer->swEndOfTileVariant = nullptr;
        } else {
            list.capacity = list.entries.size();
            api->dispatchThreadsPerTile(tile());
            EXPECT_TRUE(rc->drawRecordOverflowed);
        }
        rc->splitForbidden = false;
        list.capacity = capacity;
        EXPECT_GT(rc->dataBufferAllocator.state(Tarn::kPoolPPP).position, ppp) << "state records written";
        EXPECT_GT(rc->dataBufferAllocator.state(Tarn::kPoolScissor).position, scissor) << "scissor record written";
        EXPECT_EQ(rc->drawRecordCount, records);
        EXPECT_EQ(rc->passPrimitiveCount, primitives);
    }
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

namespace TarnTest {
namespace {

// A pass with a tile pipeline bound, built through the device from a tile function the compiler
// stand-in answers with its canned program.
class TilePipelinePassTest : public TileProgramPassTest {
protected:
    void SetUp() override
    {
        TileProgramPassTest::SetUp();
        if (HasFatalFailure()) return;
        function = makeRef<KLNFunction>();
        function->setName("tile");
        function->setFunctionType(KLNFunctionTypeFragment);
        auto d = makeRef<KLNTileRenderPipelineDescriptor>();
        d->setTileFunction(function);
        d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
        Ref<KLNError> error;
        pipelineRef = device->newRenderPipelineStateWithTileDescriptor_error(d.get(), &error);
        ASSERT_TRUE(pipelineRef) << (error ? error->localizedDescription() : "");
        pipeline = dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(pipelineRef.get());
        ASSERT_TRUE(pipeline);
        variant = dynamic_cast<Tarn::TileProgramVariant*>(pipeline->_impl.tile_variant);
        ASSERT_TRUE(variant && variant->esl && variant->esl->encoder.finished());
        api->setRenderPipelineState(pipeline);
    }
    void TearDown() override
    {
        if (function) function->setVendorPrivate(nullptr);
        TileProgramPassTest::TearDown();
    }
    uint8_t* position(uint32_t pool) { return rc->dataBufferAllocator.state(rc->dataBufferAllocator.remapDBClass(pool)).position; }
    uint64_t gpuDelta(uint32_t pool) { return rc->dataBufferAllocator.state(rc->dataBufferAllocator.remapDBClass(pool)).gpuDelta; }
    uint64_t tileDriverAddress(uint32_t slot) const { return rc->tileBindings.driverArguments->bufferGPUAddress[slot - 31]; }

    Ref<KLNFunction> function;
    Ref<KLNObject> pipelineRef;
    TarnSorrelFamilyTileRenderPipeline* pipeline = nullptr;
    Tarn::TileProgramVariant* variant = nullptr;
};

// Plain, reset and (through a mutable map) indirect dispatches draw the tile program as their fragment
// stage: its program copied 64-aligned into pool 6 and a fragment-state record pointing at that copy
// ahead of the draw's primitive state, ISP state, raster token and cull state in pool 30.
TEST_F(TilePipelinePassTest, TileProgramIsTheFragmentStage)
{
    using F = Tarn::TarnFragmentStateRecordLayout;
    const uint64_t bytes = variant->esl->encoder.program().size();
    ASSERT_GT(bytes, 0u);
    struct Case {
        const char* name;
        std::function<void()> dispatch;
    };
    const Case cases[] = {
        {"plain", [&] { api->dispatchThreadsPerTile(tile()); }},
        {"reset", [&] { api->resetTileCondition(); }},
        {"indirect", [&] {
             bindMutableMap();
             api->dispatchThreadsPerTile_inRegion(tile(), {{0, 0, 0}, {64, 32, 1}});
             rc->rateMap = nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* programs = position(6);
        if (!programs) {
            rc->dataBufferAllocator.initializeOnDemandDataBufferSlow(6);
            programs = position(6);
        }
        const uint32_t dispatches = rc->tileDispatchCount;
        c.dispatch();
        EXPECT_EQ(rc->tileDispatchCount, dispatches + 1);
        ASSERT_GE(position(6), programs + bytes);
        const uint64_t programCpu = reinterpret_cast<uint64_t>(position(6)) - bytes;
        EXPECT_EQ(programCpu % 64, 0u);
        const uint64_t programGpu = programCpu + gpuDelta(6);
        // Pool 30 from the end: cull state (20), raster token (40), ISP state (40), primitive state (20),
        // then the tile program's record (28).
        const uint8_t* record = position(30) - 148;
        const std::span<const uint8_t> r(record, F::kSize);
        EXPECT_EQ(sysRecordGet(r, F::programAddressLow).value_or(0), (programGpu >> 6) & 0xffffffffu);
        EXPECT_EQ(u32(record, 28), 0x0C280000u) << "the primitive state follows";
    }
}

// A program that reads its dispatch information (slot 62) gets the block copied from its driver table:
// two context values (0), the render area in tiles (64 x 32 over 32 x 32 tiles: 2 x 1), the threads per
// tile; the slot's address is the block's and its record the pool's buffer.
TEST_F(TilePipelinePassTest, DispatchInformationBlockAtSlot62)
{
    ASSERT_EQ(rc->framebuffer->tileWidth, 32u);
    struct Case {
        const char* name;
        bool reads;
        KLNSize threads;
    };
    const Case cases[] = {
        {"reads it, 16 x 8", true, {16, 8, 1}},
        {"reads it, full tile", true, {32, 32, 1}},
        {"does not read it", false, {16, 8, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        variant->esl->stageBufferMask[0] = c.reads ? uint64_t{1} << 62 : 0;
        rc->tileBindings.driverArguments->bufferGPUAddress[62 - 31] = 0;
        rc->tileBindings.boundBufferResources[62] = nullptr;
        api->dispatchThreadsPerTile(c.threads);
        const uint64_t gpu = tileDriverAddress(62);
        if (!c.reads) {
            EXPECT_EQ(gpu, 0u);
            continue;
        }
        ASSERT_NE(gpu, 0u);
        EXPECT_NE(rc->tileBindings.boundBufferResources[62], nullptr);
        const auto* block = reinterpret_cast<const uint8_t*>(gpu - gpuDelta(11));
        EXPECT_EQ(block + 24, position(11)) << "the block is the pool's last";
        std::vector<uint32_t> words(6);
        std::memcpy(words.data(), block, 24);
        EXPECT_EQ(words, (std::vector<uint32_t>{0, 0, 2, 1, static_cast<uint32_t>(c.threads.width),
                                                static_cast<uint32_t>(c.threads.height)}));
    }
    variant->esl->stageBufferMask[0] = 0;
}

// The render area in tiles follows each of the framebuffer's four sizes: every row dispatches over the
// 64 x 32 pass with 32 x 32 tiles (2 x 1 tiles), then with one size changed, then over the first sizes
// again. Counts round up: 65 / 32 is 3, 33 / 32 is 2, 64 / 16 is 4, 32 / 16 is 2.
TEST_F(TilePipelinePassTest, DispatchInformationTilesFollowEachFramebufferSize)
{
    using Fb = std::remove_reference_t<decltype(*rc->framebuffer)>;
    variant->esl->stageBufferMask[0] = uint64_t{1} << 62;
    const auto tiles = [&] {
        rc->tileBindings.driverArguments->bufferGPUAddress[62 - 31] = 0;
        api->dispatchThreadsPerTile({8, 4, 1});
        const uint64_t gpu = tileDriverAddress(62);
        std::vector<uint32_t> words(6);
        if (gpu) std::memcpy(words.data(), reinterpret_cast<const uint8_t*>(gpu - gpuDelta(11)), 24);
        return words;
    };
    struct Case {
        const char* name;
        uint32_t Fb::*size;
        uint32_t value;
        uint32_t tilesX, tilesY;
    };
    const Case cases[] = {
        {"width 65", &Fb::width, 65, 3, 1},
        {"height 33", &Fb::height, 33, 2, 2},
        {"tile width 16", &Fb::tileWidth, 16, 4, 1},
        {"tile height 16", &Fb::tileHeight, 16, 2, 2},
    };
    expectEachSizeChange(cases, tiles, {0, 0, 2, 1, 8, 4},
                         [](const Case& c) { return std::vector<uint32_t>{0, 0, c.tilesX, c.tilesY, 8, 4}; });
    variant->esl->stageBufferMask[0] = 0;
}

// The render area in tiles rounds up for tiles of any size, powers of two or not: each row sets the
// framebuffer's four sizes at once, dispatches one thread per tile and reads the block at slot 62.
// Counts by hand: 65 / 32 is 3, 64 / 48 is 2, 97 / 48 is 3, 49 / 24 is 3, 100 / 3 is 34, 100 / 5 is 20.
TEST_F(TilePipelinePassTest, DispatchInformationTilesRoundUpForEveryTileSize)
{
    variant->esl->stageBufferMask[0] = uint64_t{1} << 62;
    auto& fb = *rc->framebuffer;
    const uint32_t saved[4] = {fb.width, fb.height, fb.tileWidth, fb.tileHeight};
    struct Row {
        const char* name;
        uint32_t width, height, tileWidth, tileHeight;
        uint32_t tilesX, tilesY;
    };
    const Row rows[] = {
        {"64 x 32 over 32 x 32", 64, 32, 32, 32, 2, 1},
        {"65 x 33 over 32 x 32", 65, 33, 32, 32, 3, 2},
        {"64 x 32 over 48 x 24", 64, 32, 48, 24, 2, 2},
        {"96 x 48 over 48 x 24", 96, 48, 48, 24, 2, 2},
        {"97 x 49 over 48 x 24", 97, 49, 48, 24, 3, 3},
        {"64 x 32 over 1 x 1", 64, 32, 1, 1, 64, 32},
        {"64 x 32 over 64 x 8", 64, 32, 64, 8, 1, 4},
        {"1 x 1 over 32 x 32", 1, 1, 32, 32, 1, 1},
        {"100 x 100 over 3 x 5", 100, 100, 3, 5, 34, 20},
        {"100 x 100 over 2 x 16", 100, 100, 2, 16, 50, 7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fb.width = r.width, fb.height = r.height, fb.tileWidth = r.tileWidth, fb.tileHeight = r.tileHeight;
        rc->tileBindings.driverArguments->bufferGPUAddress[62 - 31] = 0;
        api->dispatchThreadsPerTile({1, 1, 1});
        const uint64_t gpu = tileDriverAddress(62);
        ASSERT_NE(gpu, 0u);
        std::vector<uint32_t> words(6);
        std::memcpy(words.data(), reinterpret_cast<const uint8_t*>(gpu - gpuDelta(11)), 24);
        EXPECT_EQ(words, (std::vector<uint32_t>{0, 0, r.tilesX, r.tilesY, 1, 1}));
    }
    fb.width = saved[0], fb.height = saved[1], fb.tileWidth = saved[2], fb.tileHeight = saved[3];
    variant->esl->stageBufferMask[0] = 0;
}

// The threads per tile in the dispatch information follow each of their two sizes alone, and stay as
// they are over dispatches that change nothing (64 x 32 over 32 x 32 tiles: 2 x 1 tiles throughout).
TEST_F(TilePipelinePassTest, DispatchInformationThreadsFollowEachOfTheirSizes)
{
    variant->esl->stageBufferMask[0] = uint64_t{1} << 62;
    struct Step {
        const char* name;
        KLNSize threads;
        uint32_t width, height;
    };
    const Step steps[] = {
        {"8 x 4", {8, 4, 1}, 8, 4},
        {"the same again", {8, 4, 1}, 8, 4},
        {"width 16", {16, 4, 1}, 16, 4},
        {"height 8", {16, 8, 1}, 16, 8},
        {"the same again", {16, 8, 1}, 16, 8},
        {"width back to 8", {8, 8, 1}, 8, 8},
        {"height back to 4", {8, 4, 1}, 8, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        rc->tileBindings.driverArguments->bufferGPUAddress[62 - 31] = 0;
        api->dispatchThreadsPerTile(s.threads);
        const uint64_t gpu = tileDriverAddress(62);
        ASSERT_NE(gpu, 0u);
        std::vector<uint32_t> words(6);
        std::memcpy(words.data(), reinterpret_cast<const uint8_t*>(gpu - gpuDelta(11)), 24);
        EXPECT_EQ(words, (std::vector<uint32_t>{0, 0, 2, 1, s.width, s.height}));
    }
    variant->esl->stageBufferMask[0] = 0;
}

// Threads per tile above the tile program's maximum (32-bit product) drop the dispatch in both forms:
// nothing written, no restart; at the maximum it is drawn.
TEST_F(TilePipelinePassTest, ThreadsAboveTheTileMaximumDropTheDispatch)
{
    const uint32_t saved = variant->maxTotalThreadsPerThreadgroup;
    variant->maxTotalThreadsPerThreadgroup = 512;
    struct Case {
        const char* name;
        KLNSize threads;
        bool indirect;
        bool drawn;
    };
    const Case cases[] = {
        {"32 x 32 plain", {32, 32, 1}, false, false},
        {"32 x 32 indirect", {32, 32, 1}, true, false},
        {"32 x 16 plain", {32, 16, 1}, false, true},
        {"32 x 16 indirect", {32, 16, 1}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t dispatches = rc->tileDispatchCount, kicks = rc->splitCount, lost = rc->tileDispatchOverflowCount;
        const uint8_t* programs = position(6);
        if (c.indirect) {
            bindMutableMap();
            api->dispatchThreadsPerTile_inRegion(c.threads, {{0, 0, 0}, {64, 32, 1}});
            rc->rateMap = nullptr;
        } else {
            api->dispatchThreadsPerTile(c.threads);
        }
        EXPECT_EQ(rc->tileDispatchCount, dispatches + (c.drawn ? 1 : 0));
        EXPECT_EQ(position(6) != programs, c.drawn);
        EXPECT_EQ(rc->splitCount, kicks);
        EXPECT_EQ(rc->tileDispatchOverflowCount, lost);
    }
    variant->maxTotalThreadsPerThreadgroup = saved;
}

// The resources of a dispatch: a buffer at a slot the program uses enters the kick's list as read (4);
// the reset dispatch binds nothing; the linked-symbol table's slot is emptied when the link made none.
TEST_F(TilePipelinePassTest, DispatchMakesTheProgramsBuffersResident)
{
    struct Case {
        const char* name;
        bool reset;
        uint32_t usage;
    };
    const Case cases[] = {
        {"reset binds nothing", true, 0},
        {"dispatch", false, 4},
    };
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(256, 0);
    ASSERT_TRUE(buffer);
    variant->esl->stageBufferMask[0] = uint64_t{1} << 5;
    api->setTileBuffer_offset_atIndex(buffer.get(), 0, 5);
    ASSERT_EQ(listed(buffer->_res), std::nullopt) << "binding alone makes nothing resident";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rc->tileBindings.driverArguments->bufferGPUAddress[59 - 31] = 0x1234500;
        if (c.reset) api->resetTileCondition();
        else api->dispatchThreadsPerTile(tile());
        // The stand-in places small allocations in one kernel allocation, whose list entry also takes the
        // device pools' driver-data flag: only the read and write bits are the buffer's.
        EXPECT_EQ(listed(buffer->_res).value_or(0) & 0xC, c.usage);
        const auto& states = pipeline->_impl.loader_runtime_states[Tarn::RenderPipeline::kTileStage];
        const bool linkedGot = !states.empty() && states.front().got;
        if (!c.reset && !linkedGot) {
            EXPECT_EQ(tileDriverAddress(59), 0u);
        }
    }
    variant->esl->stageBufferMask[0] = 0;
}

// Binding a tile pipeline raises the pass's tile register maximum to its linked tile stage's count,
// never lowering it; a pipeline without a linked tile stage leaves it.
TEST_F(TilePipelinePassTest, BoundTilePipelineRaisesTheTileRegisterMaximum)
{
    auto& states = pipeline->_impl.loader_runtime_states[Tarn::RenderPipeline::kTileStage];
    if (states.empty()) states.emplace_back();
    states.front().max_temporary_register_count = 24;
    Tarn::RenderPipeline plain;
    struct Case {
        const char* name;
        const Tarn::RenderPipeline* bound;
        uint32_t before, after;
    };
    const Case cases[] = {
        {"raised", &pipeline->_impl, 0, 24},
        {"a larger maximum stays", &pipeline->_impl, 30, 30},
        {"no tile stage", &plain, 5, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rc->maxTileTemporaryRegisters = c.before;
        rc->raiseTileTemporaryRegisters(*c.bound);
        EXPECT_EQ(rc->maxTileTemporaryRegisters, c.after);
    }
}

// A dispatch publishes the device's descriptor pools into the tile driver table: each slot's address
// is its pool part's base and its record the part's allocation (textures: three parts at 47, 48, 51).
TEST_F(TilePipelinePassTest, DispatchPublishesTheDevicePools)
{
    struct Case {
        const char* name;
        Tarn::MempoolCore* pool;
        uint32_t part, slot;
    };
    const Case cases[] = {
        {"texture descriptors, chunk 0", core->_textureDescriptorPool.get(), 0, 47},
        {"texture descriptors, chunk 1", core->_textureDescriptorPool.get(), 1, 48},
        {"texture descriptors, chunk 2", core->_textureDescriptorPool.get(), 2, 51},
        {"samplers", core->_samplerPool.get(), 0, 52},
        {"structure states", core->_bvhStatePool.get(), 0, 54},
        {"visible function tables", core->_visibleFunctionTablePool.get(), 0, 55},
        {"intersection table entries", core->_intersectionTableEntryPool.get(), 0, 57},
        {"tensor states", core->_tensorStatePool.get(), 0, 66},
        {"intersection tables", core->_userIntersectionFunctionTablePool.get(), 0, 68},
    };
    api->dispatchThreadsPerTile(tile());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.pool, nullptr);
        const TarnBuffer* part = nullptr;
        {
            SysUnfairLockGuard guard(c.pool->lock());
            part = c.pool->partBuffer(c.part);
        }
        ASSERT_NE(part, nullptr);
        EXPECT_EQ(tileDriverAddress(c.slot), part->_res.gpuAddress);
        EXPECT_EQ(rc->tileBindings.boundBufferResources[c.slot], &part->_res);
    }
    // The sampler pool also goes to the command's sampler-heap words, its count word being the
    // device's sampler count plus one; the pipeline-handle pools go to the kick's constants block.
    const uint32_t samplers = core->_samplerPool->allocationCount();
    EXPECT_EQ(rc->renderCommand->get(DockyardRenderCommandLayout::samplerPoolAddress), tileDriverAddress(52));
    EXPECT_EQ(rc->renderCommand->get(DockyardRenderCommandLayout::samplerPoolCount), samplers ? samplers + 1 : 0u);
    ASSERT_NE(rc->kickConstants, nullptr);
    uint64_t handles = 0;
    std::memcpy(&handles, rc->kickConstants, 8);
    EXPECT_EQ(handles, core->_pipelineStatePool->partBuffer(0)->_res.gpuAddress);
}

// Each dispatch finds the device's pools in its slots and its kick's list after whatever changed since
// the dispatch before: a pool slot the application overwrote takes the pool's part again, a pool that
// grew gives its new part, and a new kick's list, or a list emptied, takes the chunks of the pools the
// kick lists (driver data, 0x80) and the tile-dispatch vertex program's allocations again. The
// command's sampler-heap words follow the sampler pool and the device's sampler count, also after a
// new sampler or after something else wrote them.
TEST_F(TilePipelinePassTest, EachDispatchPublishesThePoolsAsTheyAreNow)
{
    using Kick = DockyardRenderCommandLayout;
    std::vector<Ref<TarnSorrelFamilySampler>> samplers;
    struct Pool {
        Tarn::MempoolCore* pool;
        uint32_t part, slot;
        bool kickListed;
    };
    const Pool pools[] = {
        {core->_textureDescriptorPool.get(), 0, 47, false}, {core->_textureDescriptorPool.get(), 2, 51, false},
        {core->_samplerPool.get(), 0, 52, false},           {core->_bvhStatePool.get(), 0, 54, true},
        {core->_visibleFunctionTablePool.get(), 0, 55, true}, {core->_tensorStatePool.get(), 0, 66, true},
        {core->_userIntersectionFunctionTablePool.get(), 0, 68, true},
    };
    const uint8_t inlineBytes[16] = {1};
    const auto grow = [](Tarn::MempoolCore* pool) {
        SysUnfairLockGuard guard(pool->lock());
        return pool->grow(std::max(2 * pool->capacity(), 64u), true);
    };
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const Step steps[] = {
        {"nothing changed", [] {}},
        {"a sampler made", [&] { samplers.push_back(device->newSamplerStateWithDescriptor(KLNSamplerDescriptor{})); }},
        {"the command's sampler-heap words written over",
         [&] {
             rc->renderCommand->set(Kick::samplerPoolAddress, 0x1000);
             rc->renderCommand->set(Kick::samplerPoolCount, 1);
         }},
        {"sampler slot overwritten", [&] { api->setTileBytes_length_atIndex(inlineBytes, 16, 52); }},
        {"intersection-table slot overwritten", [&] { api->setTileBytes_length_atIndex(inlineBytes, 16, 68); }},
        {"texture pool grew", [&] { ASSERT_TRUE(grow(core->_textureDescriptorPool.get())); }},
        {"tensor pool grew", [&] { ASSERT_TRUE(grow(core->_tensorStatePool.get())); }},
        {"new kick", [&] { api->insertSplit(); }},
        {"list emptied", [&] { rc->resourceList->clear(); }},
    };
    Tarn::TileDispatchVertexProgramKey key;
    const auto* program = core->findOrCreateTileDispatchVertexProgram(key);
    ASSERT_TRUE(program && program->esl);
    api->dispatchThreadsPerTile(tile());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        api->dispatchThreadsPerTile(tile());
        for (const Pool& p : pools) {
            SCOPED_TRACE(p.slot);
            const TarnBuffer* part = nullptr;
            {
                SysUnfairLockGuard guard(p.pool->lock());
                part = p.pool->partBuffer(p.part);
            }
            ASSERT_NE(part, nullptr);
            EXPECT_EQ(tileDriverAddress(p.slot), part->_res.gpuAddress);
            EXPECT_EQ(rc->tileBindings.boundBufferResources[p.slot], &part->_res);
            if (p.kickListed) {
                EXPECT_NE(listed(part->_res).value_or(0) & 0x80, 0u);
            }
        }
        program->esl->forEachUniqueResource([&](const GantryKilnResource* r) {
            if (r) {
                EXPECT_NE(listed(r->_res).value_or(0) & 0x80, 0u);
            }
        });
        const uint32_t count = core->_samplerPool->allocationCount();
        EXPECT_EQ(rc->renderCommand->get(Kick::samplerPoolAddress), tileDriverAddress(52));
        EXPECT_EQ(rc->renderCommand->get(Kick::samplerPoolCount), count ? count + 1 : 0u);
    }
    EXPECT_FALSE(samplers.empty() || !samplers.front());
}

// A kick's list that lost what the dispatches entered, between two dispatches with nothing else changed,
// takes it again with the next one: cleared and refilled with other allocations at the same entries, its
// entries moved to another list, or swapped for another list's. The chunks of the pools the kick lists and
// the tile-dispatch vertex program's allocations enter as driver data (0x80) after what the list holds
// then, whose entries keep their allocations and flags.
TEST_F(TilePipelinePassTest, AListThatLostItsEntriesTakesThemAgainWithTheNextDispatch)
{
    GantryResourceList& list = *rc->resourceList;
    // Buffers of a kernel allocation each (a page or more), none the dispatch enters.
    std::vector<Ref<TarnSorrelFamilyBuffer>> others;
    const auto other = [&](size_t i) {
        while (others.size() <= i) others.push_back(device->newBufferWithLength_options(64 * 1024, 0));
        return &others[i]->_res;
    };
    std::vector<GantryResourceList> gone;
    struct Step {
        const char* name;
        std::function<void()> change;
        uint32_t flags;  // of the entries the list holds after the change, each another buffer's
    };
    const Step steps[] = {
        {"cleared and refilled at the same entries",
         [&] {
             const size_t n = list.entries.size();
             ASSERT_GT(n, 0u);
             list.clear();
             for (size_t i = 0; i < n; ++i) ASSERT_EQ(GantryResourceListAddResource(&list, other(i), 0x1), int64_t(i));
         },
         0x1},
        {"its entries moved to another list", [&] { gone.push_back(std::move(list)); }, 0},
        {"swapped for a list of three other buffers",
         [&] {
             GantryResourceList three;
             for (size_t i = 0; i < 3; ++i) ASSERT_EQ(GantryResourceListAddResource(&three, other(i), 0x2), int64_t(i));
             std::swap(list, three);
             gone.push_back(std::move(three));
         },
         0x2},
    };
    Tarn::TileDispatchVertexProgramKey key;
    const auto* program = core->findOrCreateTileDispatchVertexProgram(key);
    ASSERT_TRUE(program && program->esl);
    std::vector<const GantryAllocationRecord*> programAllocations;
    program->esl->forEachUniqueResource([&](const GantryKilnResource* r) {
        if (r) programAllocations.push_back(&r->_res);
    });
    ASSERT_FALSE(programAllocations.empty());
    api->dispatchThreadsPerTile(tile());
    api->dispatchThreadsPerTile(tile());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const size_t held = list.entries.size();
        api->dispatchThreadsPerTile(tile());
        for (size_t i = 0; i < held; ++i) {
            EXPECT_EQ(list.entries[i].record, other(i)) << i;
            EXPECT_EQ(list.entries[i].flags, step.flags) << i;
        }
        // The vertex program's allocations, then the chunks in the slots of the pools the kick lists.
        std::vector<const GantryAllocationRecord*> wanted = programAllocations;
        for (const uint32_t slot : {54u, 55u, 57u, 66u, 68u}) wanted.push_back(rc->tileBindings.boundBufferResources[slot]);
        for (const GantryAllocationRecord* r : wanted) {
            ASSERT_NE(r, nullptr);
            const auto at = list.byKernelId.find(r->kernelId);
            ASSERT_NE(at, list.byKernelId.end()) << r->kernelId;
            EXPECT_GE(at->second, held) << r->kernelId;
            EXPECT_NE(list.entries[at->second].flags & 0x80, 0u) << r->kernelId;
        }
    }
}

// A chunk the indirect-command-buffer heaps gained since the last dispatch joins the kick's list as
// driver data with the next dispatch.
TEST_F(TilePipelinePassTest, DispatchMakesNewIndirectHeapChunksResident)
{
    api->dispatchThreadsPerTile(tile());
    auto& heap = core->_heaps->icbGeneric();
    const uint32_t version = core->_icbHeapVersion.load();
    // Larger than any chunk so far: the heap makes a chunk for it.
    const auto block = heap.allocateImpl(2 * heap.currentChunkSize());
    ASSERT_TRUE(block);
    ASSERT_NE(core->_icbHeapVersion.load(), version);
    api->dispatchThreadsPerTile(tile());
    EXPECT_NE(listed(block.chunk->_res).value_or(0) & 0x80, 0u);
    EXPECT_EQ(rc->tileICBHeapVersion, core->_icbHeapVersion.load());
    heap.deallocateImpl(block);
}

// A pool that cannot grow at all for the tile program's copy (pool 6) stops the dispatch before any
// record: with no restart allowed the dispatch is lost and the kick's overflow marked.
TEST_F(TilePipelinePassTest, ProgramPoolThatCannotGrowStopsTheDispatch)
{
    auto& s = rc->dataBufferAllocator.state(6);
    if (!s.position) rc->dataBufferAllocator.initializeOnDemandDataBufferSlow(6);
    ASSERT_NE(s.position, nullptr);
    s.position = s.limit - 1;
    const uint8_t* vdm = position(0);
    const uint32_t records = rc->drawRecordCount, lost = rc->tileDispatchOverflowCount;
    rc->splitForbidden = true;
    GantryResourceFailNextCreationsForTesting(1000);
    api->dispatchThreadsPerTile(tile());
    GantryResourceFailNextCreationsForTesting(0);
    rc->splitForbidden = false;
    EXPECT_EQ(rc->drawRecordCount, records);
    EXPECT_EQ(rc->tileDispatchOverflowCount, lost + 1);
    EXPECT_TRUE(rc->drawRecordOverflowed);
    EXPECT_EQ(position(0), vdm);
    EXPECT_EQ(s.position, s.limit - 1);
}

// Dispatches with and without the tile pipeline bound: one with the tile program copies it (pool 6),
// also with every input of the plain dispatch before it the same, and a plain dispatch after one with
// the tile program writes its own condition, also with every input of the plain dispatch before it the
// same.
TEST_F(TilePipelinePassTest, APlainDispatchAfterOneWithTheTileProgramWritesItsOwnCondition)
{
    const auto* bound = rc->renderPipeline;
    ASSERT_NE(bound, nullptr);
    struct Step {
        const char* name;
        bool tileProgram;
        uint32_t condition, common;
    };
    const Step steps[] = {
        {"plain", false, 0, 0x24950000},
        {"plain again", false, 0, 0x24950000},
        {"the tile program", true, 0, 0x24950000},
        {"plain after the tile program", false, 0, 0x24950000},
        {"the tile program, condition 1", true, 1, 0x24950400},
        {"plain after the tile program", false, 0, 0x24950000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        rc->renderPipeline = step.tileProgram ? bound : nullptr;
        const uint32_t dispatches = rc->tileDispatchCount;
        const uint8_t* programs = position(Tarn::kPoolFragmentPrograms);
        api->dispatchThreadsPerTile_withCondition(tile(), step.condition);
        ASSERT_EQ(rc->tileDispatchCount, dispatches + 1);
        EXPECT_EQ(position(Tarn::kPoolFragmentPrograms) != programs, step.tileProgram);
        // The ISP state stands 100 bytes before the end of the PPP pool (raster token and cull after it).
        std::vector<uint32_t> isp(25);
        std::memcpy(isp.data(), rc->dataBufferAllocator.state(Tarn::kPoolPPP).position - 100, 100);
        EXPECT_EQ(isp[2], step.common);
    }
    rc->renderPipeline = bound;
}

// Each dispatch's tile program copy and fragment-state record follow the pipeline bound then: its
// tile program (the record's template words 0 and 3) and its tile stage's figures (the copy's
// register-allocation units: 0 holds ceil(interface bytes / 8) in bits 5-15, 3 and 4 ceil((private +
// spill bytes) / 4)), also between two pipelines of one tile program and when a pipeline is bound
// again after its figures changed while unbound.
TEST_F(TilePipelinePassTest, EachDispatchFollowsTheTilePipelineBoundThen)
{
    using Tarn::RenderPipeline;
    // Another pipeline of the same tile function (it shares the tile program) and one of another.
    const auto makePipeline = [&](Ref<KLNFunction> f, Ref<KLNObject>& ref) -> TarnSorrelFamilyTileRenderPipeline* {
        auto d = makeRef<KLNTileRenderPipelineDescriptor>();
        d->setTileFunction(f);
        d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
        Ref<KLNError> error;
        ref = device->newRenderPipelineStateWithTileDescriptor_error(d.get(), &error);
        return dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(ref.get());
    };
    Ref<KLNObject> twinRef, otherRef;
    TarnSorrelFamilyTileRenderPipeline* twin = makePipeline(function, twinRef);
    auto otherFunction = makeRef<KLNFunction>();
    otherFunction->setName("tile2");
    otherFunction->setFunctionType(KLNFunctionTypeFragment);
    TarnSorrelFamilyTileRenderPipeline* other = makePipeline(otherFunction, otherRef);
    ASSERT_TRUE(twin && other);
    ASSERT_NE(twin, pipeline);
    ASSERT_EQ(twin->_impl.tile_variant, pipeline->_impl.tile_variant);
    auto* otherVariant = dynamic_cast<Tarn::TileProgramVariant*>(other->_impl.tile_variant);
    ASSERT_TRUE(otherVariant && otherVariant->esl && otherVariant->esl->encoder.finished());
    ASSERT_NE(otherVariant, variant);
    ASSERT_TRUE(Tarn::eslLongHeader(variant->esl->encoder));
    ASSERT_TRUE(Tarn::eslLongHeader(otherVariant->esl->encoder));
    variant->esl->directRecord[0] = 0x11110000u, variant->esl->directRecord[3] = 0x11113333u;
    otherVariant->esl->directRecord[0] = 0x22220000u, otherVariant->esl->directRecord[3] = 0x22223333u;
    const auto figures = [](TarnSorrelFamilyTileRenderPipeline* p, uint32_t privateBytes, uint32_t spill, uint32_t interface) {
        Tarn::DynamicLoader::RuntimeState& s = p->_impl.mainRuntimeState(RenderPipeline::kTileStage);
        s.max_temporary_register_count = 8;
        s.tls_alloc_size = privateBytes;
        s.total_spill_buffer_bytes = spill;
        s.total_ipr_buffer_bytes = interface;
    };
    figures(pipeline, 96, 0, 16);
    figures(twin, 40, 24, 64);
    figures(other, 200, 56, 100);
    struct Step {
        const char* name;
        std::function<void()> before;
        TarnSorrelFamilyTileRenderPipeline* bound;
        uint32_t word0, word3;
        uint16_t interfaceUnits, wordCount;
    };
    const Step steps[] = {
        {"first", [] {}, pipeline, 0x11110000u, 0x11113333u, 2, 24},
        {"nothing rebound", [] {}, pipeline, 0x11110000u, 0x11113333u, 2, 24},
        {"the other pipeline", [] {}, other, 0x22220000u, 0x22223333u, 13, 64},
        {"the first again", [] {}, pipeline, 0x11110000u, 0x11113333u, 2, 24},
        {"the other again", [] {}, other, 0x22220000u, 0x22223333u, 13, 64},
        {"the first with new figures", [&] { figures(pipeline, 4, 1, 0); }, pipeline, 0x11110000u, 0x11113333u, 0, 2},
        {"the twin (the same tile program)", [] {}, twin, 0x11110000u, 0x11113333u, 8, 16},
        {"the first after its twin", [] {}, pipeline, 0x11110000u, 0x11113333u, 0, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        api->setRenderPipelineState(step.bound);
        const Tarn::ESLStateLoadEncoderGen2& encoder =
            dynamic_cast<Tarn::TileProgramVariant*>(step.bound->_impl.tile_variant)->esl->encoder;
        const uint64_t bytes = encoder.program().size();
        uint8_t* programs = position(6);
        if (!programs) {
            rc->dataBufferAllocator.initializeOnDemandDataBufferSlow(6);
            programs = position(6);
        }
        const uint32_t dispatches = rc->tileDispatchCount;
        api->dispatchThreadsPerTile(tile());
        ASSERT_EQ(rc->tileDispatchCount, dispatches + 1);
        ASSERT_GE(position(6), programs + bytes);
        const uint8_t* copy = position(6) - bytes;
        const uint8_t* record = position(30) - 148;
        EXPECT_EQ(u32(record, 0), step.word0);
        EXPECT_EQ(u32(record, 12), step.word3);
        // The register-allocation units follow the SPECLM (8 bytes) and LDSHDR (10) of the long header.
        const size_t at = encoder.ldshdrOffset() + 18;
        const auto unit = [&](const uint8_t* p, size_t i) { return static_cast<uint16_t>(p[at + 2 * i] | p[at + 2 * i + 1] << 8); };
        const uint8_t* encoded = encoder.program().data();
        EXPECT_EQ(unit(copy, 0), (unit(encoded, 0) & 0x001Fu) | step.interfaceUnits << 5);
        EXPECT_EQ(unit(copy, 3), step.wordCount);
        EXPECT_EQ(unit(copy, 4), step.wordCount);
    }
    api->setRenderPipelineState(pipeline);
}

}  // namespace
}  // namespace TarnTest
