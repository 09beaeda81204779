// The clip-rectangle state of render encoders: viewport and scissor rectangles (with a rate map's
// conversion and layer replication), clip regions and their region clip words, the scissor records
// placed in pool 8 or the device table, the address words and the scissor enable, patch records of a
// mutable map, and the counts that would overrun the slots. Expected words are worked out by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/render_pass_descriptor.h"
#include "render/clip_rect_context.h"
#include "render/rasterization_rate_map.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Tarn::ClipRect;
using Tarn::ClipRectRenderState;
using Tarn::HAL300::ClipRectContext;
using Allocator = Tarn::HAL300::DataBufferAllocator;
using R = Tarn::ScissorRecordLayout;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

uint32_t u32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

// The four 32-bit words of a scissor record, decoded by field as well.
struct RecordWords {
    uint32_t w0, w1, depthMin, depthMax;
};
void expectRecord(const uint8_t* p, RecordWords want)
{
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(u32(p), want.w0);
    EXPECT_EQ(u32(p + 4), want.w1);
    EXPECT_EQ(u32(p + 8), want.depthMin);
    EXPECT_EQ(u32(p + 12), want.depthMax);
}

KLNRasterizationRateMapDescriptor tileDescriptor(uint64_t width, uint64_t height,
                                                 std::vector<std::vector<float>> horizontal)
{
    KLNRasterizationRateMapDescriptor d;
    d.screenSize = {width, height, 1};
    d.layers.resize(horizontal.size());
    for (size_t l = 0; l < horizontal.size(); ++l) {
        d.layers[l].horizontalSampleStorage = horizontal[l];
        d.layers[l].verticalSampleStorage = {1.0f};
    }
    d.skipSampleValidationAndApplySampleAtTileGranularity = true;
    return d;
}

class ClipRectTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        for (auto& c : table) c = {1024, 0, 0, 1};
        allocator = std::make_unique<Allocator>(table, cb->commandBufferStorage(),
                                                cb->commandBufferStorage()->resourceList, 0);
        allocator->initializeDataBuffer(Tarn::kDataBufferPoolScissorRecords);
        allocator->initializeDataBuffer(Tarn::kDataBufferPoolScissorPatchRecords);
        state.dataBuffers = allocator.get();
        state.pendingScissorPatchVertexCount = &patchVertexCount;
        // The enable bit is pinned from a clear word (the context starts from 0x00040200).
        state.frgCommonCtl = 0;
    }
    void TearDown() override
    {
        allocator.reset();
        if (cb) cb->commit();
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    std::unique_ptr<ClipRectContext> make(uint32_t width, uint32_t height, KLNObject* rateMap = nullptr)
    {
        KLNRenderPassDescriptorPrivate d;
        d.rasterizationRateMap = rateMap;
        return std::make_unique<ClipRectContext>(width, height, &d, &token);
    }
    Ref<TarnSorrelFamilyRasterizationRateMap> map(const KLNRasterizationRateMapDescriptor& d)
    {
        return device->newRasterizationRateMapWithDescriptor(&d);
    }
    // A two-layer map of a 112 x 32 screen: layer 0 keeps full rate up to x = 96 (its last tile covers
    // 16 pixels at double rate); layer 1 renders [0, 48) at 2/3 rate, then full rate 16 pixels left.
    Ref<TarnSorrelFamilyRasterizationRateMap> twoLayerMap(bool isMutable = false)
    {
        KLNRasterizationRateMapDescriptor d = tileDescriptor(112, 32, {{1, 1, 1, 1}, {0.67f, 1, 1}});
        d.mutability = isMutable ? 1 : 0;
        return map(d);
    }
    // Sets bit 45, then the per-draw calls as the state emission makes them without a device table.
    bool draw(ClipRectContext& c, bool force = false)
    {
        dirty |= Tarn::kDrawDirtyClipState;
        return c.handleScissorUpdates(state, dirty, Tarn::ClipRectContextGen3::kNoScissorIndex, 0, false, force);
    }
    // The CPU bytes of the GPU address the address words name.
    static const uint8_t* recordsAt(const uint32_t (&words)[2])
    {
        const uint64_t address = (uint64_t{words[0] & 0xFFFF0000u} << 16) | (words[1] & 0xFFFFFFFCu);
        return static_cast<const uint8_t*>(GantryGPUMemoryTranslate(address));
    }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Tarn::DataBufferPoolConfig table[Tarn::kDataBufferPools];
    std::unique_ptr<Allocator> allocator;
    Tarn::PPPEncoderGen7::RasterToken token;
    ClipRectRenderState state;
    uint32_t patchVertexCount = 0;
    uint64_t dirty = 0;
    uint64_t telemetry = 0;
};

TEST_F(ClipRectTest, ViewportRectanglesAndDepthPairs)
{
    struct Case {
        const char* name;
        KLNViewport viewport;
        bool alternate;
        ClipRect rect;
        float depthMin, depthMax;
    } cases[] = {
        {"fractions widen outwards", {10.5, 2.25, 20.25, 5.5, 0.25, 0.75}, false, {10, 31, 2, 8}, 0.25f, 0.75f},
        {"negative width covers [x + w, x]", {40, 8, -30, 16, 0, 1}, false, {10, 40, 8, 24}, 0, 1},
        {"NaN origin gives the empty rectangle at 0", {kNaN, 5, 10, 10, 0, 1}, false, {0, 0, 0, 0}, 0, 1},
        {"NaN height too", {5, 5, 10, kNaN, 0, 1}, false, {0, 0, 0, 0}, 0, 1},
        {"past 2^32 - 1 is limited", {4294967000.0, 0, 1e12, 16, 0, 1}, false, {4294967000u, 4294967295u, 0, 16}, 0, 1},
        {"infinite width is limited", {0, 0, kInf, 16, 0, 1}, false, {0, 4294967295u, 0, 16}, 0, 1},
        {"partly negative starts at 0", {-20.5, -3, 30, 10, 0, 1}, false, {0, 10, 0, 7}, 0, 1},
        {"wholly negative is empty at 0", {-50, -50, 10, 10, 0, 1}, false, {0, 0, 0, 0}, 0, 1},
        {"alternate depth mode", {0, 0, 8, 8, 0.25, 0.75}, true, {0, 8, 0, 8}, -0.25f, 0.75f},
    };
    auto c = make(64, 32);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(c->setViewports(&k.viewport, 1, k.alternate));
        EXPECT_EQ(c->viewportCount(), 1u);
        const ClipRect r = c->viewportRect(0);
        EXPECT_EQ(r.x0, k.rect.x0);
        EXPECT_EQ(r.x1, k.rect.x1);
        EXPECT_EQ(r.y0, k.rect.y0);
        EXPECT_EQ(r.y1, k.rect.y1);
        EXPECT_EQ(fbits(c->depthRange(0).min), fbits(k.depthMin));
        EXPECT_EQ(fbits(c->depthRange(0).max), fbits(k.depthMax));
    }
}

TEST_F(ClipRectTest, ConstructionSetsTheRenderAreaAsViewportAndScissor)
{
    auto c = make(64, 32);
    EXPECT_EQ(c->viewportCount(), 1u);
    EXPECT_EQ(c->scissorCount(), 1u);
    EXPECT_EQ(c->viewportRect(0), (ClipRect{0, 64, 0, 32}));
    EXPECT_EQ(c->scissorRect(0), (ClipRect{0, 64, 0, 32}));
    EXPECT_EQ(c->singleScissorShadow(), (ClipRect{0, 64, 0, 32}));
    // Header viewport count field (bits 14-17) 0: one viewport; its transform centre (32, 16).
    EXPECT_EQ(token.headerWord(), 0u);
    EXPECT_EQ(u32(token.bytes().data() + 136), fbits(32.0f));
    EXPECT_EQ(u32(token.bytes().data() + 144), fbits(16.0f));
    EXPECT_TRUE(c->canUseScissorConfigReg());
}

TEST_F(ClipRectTest, NoViewportLeavesTheCountFieldAllOnesAndNoOverlap)
{
    auto c = make(64, 32);
    const KLNViewport two[] = {{0, 0, 32, 32, 0, 1}, {16, 0, 32, 32, 0, 1}};
    ASSERT_TRUE(c->setViewports(two, 2, false));
    EXPECT_EQ(token.headerWord(), 0x00004000u);  // count field 1
    EXPECT_EQ(token.flagsWord(), 1u);            // they overlap
    ASSERT_TRUE(c->setViewports(nullptr, 0, false));
    EXPECT_EQ(c->viewportCount(), 0u);
    EXPECT_EQ(token.headerWord(), 0x0003C000u);
    EXPECT_EQ(token.flagsWord(), 0u);
    // Nothing to clip: no region, the config register serves.
    EXPECT_FALSE(c->updateClipRegions(dirty));
    EXPECT_TRUE(c->canUseScissorConfigReg());
    EXPECT_FALSE(c->anyPartialScreenClip());
}

TEST_F(ClipRectTest, ClipRegionsGiveRegionWordsAndCoverage)
{
    struct Case {
        const char* name;
        std::vector<KLNViewport> viewports;
        std::vector<KLNScissorRect> scissors;
        std::vector<std::pair<uint32_t, uint32_t>> words;  // per viewport
        bool tileAligned, fullScreen, partial;
    } cases[] = {
        {"whole target", {{0, 0, 64, 32, 0, 1}}, {{0, 0, 64, 32}}, {{0x80000001, 0}}, true, true, false},
        // Tiles 0..0 on both axes.
        {"inner rectangle", {{10, 10, 20, 20, 0, 1}}, {{10, 10, 20, 20}}, {{0x80000000, 0}}, false, false, true},
        {"one scissor clips all four viewports",
         {{0, 0, 64, 32, 0, 1}, {0, 0, 64, 32, 0, 1}, {0, 0, 64, 32, 0, 1}, {0, 0, 64, 32, 0, 1}},
         {{32, 0, 32, 32}},
         {{0x80010001, 0}, {0x80010001, 0}, {0x80010001, 0}, {0x80010001, 0}},
         true, false, true},
        {"viewports past the last of two scissors are clipped away",
         {{0, 0, 64, 32, 0, 1}, {0, 0, 64, 32, 0, 1}, {0, 0, 64, 32, 0, 1}, {0, 0, 64, 32, 0, 1}},
         {{32, 0, 32, 32}, {0, 0, 64, 32}},
         {{0x80010001, 0}, {0x80000001, 0}, {0x80000000, 0}, {0x80000000, 0}},
         false, false, true},
        // Region (0, 90) x (0, 90): covers the target without equalling it; tiles 0..2.
        {"larger than the target", {{-10, -10, 100, 100, 0, 1}}, {{0, 0, 100, 100}}, {{0x80000002, 2}}, false, false, false},
        // Scissor below the viewport: the region starts at the viewport and is empty.
        {"disjoint", {{40, 0, 20, 32, 0, 1}}, {{0, 0, 20, 32}}, {{0x80000000, 0}}, false, false, true},
        // Tiles 1026 and 1027 keep their low 10 bits: 2 and 3.
        {"far tiles", {{0, 0, 40000, 64, 0, 1}}, {{32832, 32, 64, 32}}, {{0x80020003, 0x00010001}}, true, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = make(64, 32);
        ASSERT_TRUE(c->setViewports(k.viewports.data(), static_cast<uint32_t>(k.viewports.size()), false));
        ASSERT_TRUE(c->setScissors(k.scissors.data(), static_cast<uint32_t>(k.scissors.size())));
        dirty = 0;
        EXPECT_TRUE(c->updateClipRegions(dirty));
        EXPECT_EQ(c->scissorCount(), k.viewports.size());
        for (size_t i = 0; i < k.words.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(token.scissor(static_cast<unsigned>(i)).first, k.words[i].first);
            EXPECT_EQ(token.scissor(static_cast<unsigned>(i)).second, k.words[i].second);
        }
        EXPECT_EQ(c->allClipsTileAligned(), k.tileAligned);
        EXPECT_EQ(c->allClipsFullScreen(), k.fullScreen);
        EXPECT_EQ(c->anyClipPartial(), k.partial);
        // Unchanged state: no change and the raster token is not dirtied again.
        dirty = 0;
        EXPECT_FALSE(c->updateClipRegions(dirty));
        EXPECT_EQ(dirty, 0u);
        token = {};
    }
}

TEST_F(ClipRectTest, RecordsCarryTheRegionAndTheDepthPairInUse)
{
    struct Case {
        const char* name;
        bool clamp, alternate;
        uint32_t depthMin, depthMax;
    } cases[] = {
        {"no clamp: default pair", false, false, 0x00000000, 0x3F800000},
        {"clamp: the viewport's pair", true, false, 0x3E800000, 0x3F400000},         // 0.25, 0.75
        {"clamp, alternate mode", true, true, 0xBE800000, 0x3F400000},               // -0.25, 0.75
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = make(64, 32);
        ASSERT_TRUE(c->beginPass(state, dirty));
        const KLNViewport v{10, 10, 20, 20, 0.25, 0.75};
        const KLNScissorRect s{10, 10, 20, 20};
        ASSERT_TRUE(c->setViewport(v, k.alternate, dirty));
        ASSERT_TRUE(c->setScissorRect(s, dirty));
        c->setDepthClampEnabled(k.clamp);
        state.frgCommonCtl = 0;
        dirty = 0;
        ASSERT_TRUE(draw(*c));
        EXPECT_EQ(token.scissor(0).first, 0x80000000u);
        EXPECT_EQ(token.scissor(0).second, 0u);
        EXPECT_EQ(state.scissorTableInUse, 1u);
        EXPECT_EQ(state.frgCommonCtl, 0x00010000u);  // scissor enable
        EXPECT_TRUE(dirty & Tarn::kDrawDirtyISPState);
        EXPECT_TRUE(dirty & Tarn::kDrawDirtyAddressWords);
        // 10 << 16 | 30 on both axes; the full-screen record of the pass is 16 bytes before.
        expectRecord(recordsAt(state.scissorAddress), {0x000A001E, 0x000A001E, k.depthMin, k.depthMax});
        EXPECT_EQ(state.passScissorRecordBytes, 32u);
        Tarn::ScissorBits b = c->scissorBits(0);
        EXPECT_EQ(b.mismatches({{"x0", 10}, {"x1", 30}, {"y0", 10}, {"y1", 30}, {"depthMin", k.depthMin},
                                {"depthMax", k.depthMax}}),
                  "");
    }
}

// Per-pass tables and three viewports: a scissor change writes three 16-byte records after the pass's
// full-screen record and references the first.
TEST_F(ClipRectTest, ThreeViewportsPlaceThreeRecordsAndReferenceTheFirst)
{
    auto c = make(64, 32);
    ASSERT_TRUE(c->beginPass(state, dirty));
    const KLNViewport v[3] = {{0, 0, 20, 20, 0, 1}, {20, 0, 20, 20, 0, 1}, {40, 0, 20, 20, 0, 1}};
    const KLNScissorRect s[3] = {{4, 4, 10, 10}, {24, 4, 10, 10}, {44, 4, 10, 10}};
    uint64_t telemetryWord = 0;
    ASSERT_TRUE(c->setViewports_count(v, 3, false, dirty, telemetryWord));
    ASSERT_TRUE(c->setScissorRects_count(s, 3, dirty));
    dirty = 0;
    ASSERT_TRUE(draw(*c));
    EXPECT_EQ(state.scissorTableInUse, 1u);
    EXPECT_TRUE(dirty & Tarn::kDrawDirtyAddressWords);
    // Regions [4, 14), [24, 34) and [44, 54) across, [4, 14) down: (x0 << 16) | x1, (y0 << 16) | y1, and
    // the default depth pair 0.0, 1.0.
    const uint8_t* first = recordsAt(state.scissorAddress);
    expectRecord(first, {0x0004000E, 0x0004000E, 0, 0x3F800000});
    expectRecord(first + 16, {0x00180022, 0x0004000E, 0, 0x3F800000});
    expectRecord(first + 32, {0x002C0036, 0x0004000E, 0, 0x3F800000});
    EXPECT_EQ(state.passScissorRecordBytes, 64u);
}

// Without a device table the look-up leaves its markers: no index, the missing-address value.
TEST_F(ClipRectTest, DeviceLookupWithoutATableLeavesTheMarkers)
{
    auto c = make(64, 32);
    uint32_t index = 0;
    uint64_t address = 0, reason = 0;
    bool changed = true, restart = false;
    dirty = Tarn::kDrawDirtyClipState;
    c->handleDeviceScissorBufferReserve(state, dirty, index, address, changed, restart, reason);
    EXPECT_EQ(index, 0xFFFFFFFFu);
    EXPECT_EQ(address, 0xF5C15502u);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(restart);
}

TEST_F(ClipRectTest, ClampedDepthRangesNeedRecordsEvenForTileAlignedClips)
{
    auto c = make(64, 32);
    ASSERT_TRUE(c->beginPass(state, dirty));
    dirty = 0;
    telemetry = 0;
    const KLNViewport v{0, 0, 64, 32, 0.25, 0.75};
    ASSERT_TRUE(c->setViewports_count(&v, 1, false, dirty, telemetry));
    EXPECT_EQ(dirty, Tarn::kDrawDirtyClipState | Tarn::kDrawDirtyRasterToken | Tarn::kDrawDirtyDepthRanges);
    EXPECT_EQ(telemetry, 0u);  // one viewport
    dirty = 0;
    ASSERT_TRUE(c->setScissorRect({0, 0, 64, 32}, dirty));
    EXPECT_EQ(dirty, Tarn::kDrawDirtyClipState);

    // Without clamping the depth pairs do not matter: the region clip suffices.
    ASSERT_TRUE(draw(*c));
    EXPECT_TRUE(c->allClipsTileAligned());
    EXPECT_EQ(state.scissorTableInUse, 0u);
    EXPECT_EQ(state.passScissorRecordBytes, 16u);  // the pass's full-screen record only
    // Clamping to (0.25, 0.75): the config register cannot serve, records carry the pair.
    c->setDepthClampEnabled(true);
    EXPECT_TRUE(c->updateClipRegions(dirty));  // the emitted pair changed
    EXPECT_FALSE(c->allClipsTileAligned());
    EXPECT_FALSE(c->canUseScissorConfigReg());
    EXPECT_TRUE(c->anyPartialScreenClip());
    dirty |= Tarn::kDrawDirtyClipReevaluate;
    ASSERT_TRUE(draw(*c));
    EXPECT_EQ(state.scissorTableInUse, 1u);
    EXPECT_EQ(state.frgCommonCtl, 0x00010000u);
    expectRecord(recordsAt(state.scissorAddress), {0x00000040, 0x00000020, 0x3E800000, 0x3F400000});
    // A new far value alone is a change.
    ASSERT_TRUE(c->setViewport({0, 0, 64, 32, 0.25, 0.5}, false, dirty));
    EXPECT_TRUE(c->updateClipRegions(dirty));
    EXPECT_FALSE(c->updateClipRegions(dirty));
}

TEST_F(ClipRectTest, PassStartPlacesTheFullScreenRecordAndForcesAnUpdate)
{
    auto c = make(64, 32);
    dirty = 0;
    ASSERT_TRUE(c->beginPass(state, dirty));
    EXPECT_EQ(dirty, Tarn::kDrawDirtyClipState | Tarn::kDrawDirtyClipReevaluate);
    const auto* full = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(state.fullScreenScissorAddress));
    expectRecord(full, {0x00000040, 0x00000020, 0, 0x3F800000});
    EXPECT_EQ(state.fullScreenScissorAddress % 16, 0u);
    // The same clip state as before the pass still reports a change.
    EXPECT_TRUE(c->updateClipRegions(dirty));
    EXPECT_FALSE(c->updateClipRegions(dirty));
}

TEST_F(ClipRectTest, ScissorEnableAndAddressFollowTheClipKind)
{
    struct Case {
        const char* name;
        KLNViewport viewport;
        KLNScissorRect scissor;
        uint8_t inUseBefore;
        uint32_t ctlBefore;
        uint8_t inUse;
        uint32_t ctl;
        bool ispDirty, addressDirty;
        uint32_t word0, word1;  // expected address words when written
    } cases[] = {
        // Tile aligned and full: the region clip suffices, the enable is cleared.
        {"tile aligned clears", {0, 0, 64, 32, 0, 1}, {0, 0, 64, 32}, 1, 0x00010000, 0, 0, true, false, 0, 0},
        {"tile aligned already clear", {0, 0, 64, 32, 0, 1}, {0, 0, 64, 32}, 0, 0, 0, 0, false, false, 0, 0},
        // Covers the target without equalling it: the pass's full-screen record if the table is in use.
        {"covering, table in use", {-10, -10, 100, 100, 0, 1}, {0, 0, 100, 100}, 1, 0, 1, 0x00010000, true, true,
         0x12340000, 0x56789ABC},
        {"covering, table not in use", {-10, -10, 100, 100, 0, 1}, {0, 0, 100, 100}, 0, 0x00010000, 0, 0, true, false,
         0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = make(64, 32);
        ASSERT_TRUE(c->setViewport(k.viewport, false, dirty));
        ASSERT_TRUE(c->setScissorRect(k.scissor, dirty));
        state.fullScreenScissorAddress = 0x0000123456789ABFull;
        state.scissorTableInUse = k.inUseBefore;
        state.frgCommonCtl = k.ctlBefore;
        state.scissorAddress[0] = state.scissorAddress[1] = 0;
        const uint64_t before = state.passScissorRecordBytes;
        dirty = 0;
        ASSERT_TRUE(draw(*c));
        EXPECT_EQ(state.scissorTableInUse, k.inUse);
        EXPECT_EQ(state.frgCommonCtl, k.ctl);
        EXPECT_EQ((dirty & Tarn::kDrawDirtyISPState) != 0, k.ispDirty);
        EXPECT_EQ((dirty & Tarn::kDrawDirtyAddressWords) != 0, k.addressDirty);
        EXPECT_EQ(state.scissorAddress[0], k.word0);
        EXPECT_EQ(state.scissorAddress[1], k.word1);
        EXPECT_EQ(state.passScissorRecordBytes, before);  // no record placed
    }
}

TEST_F(ClipRectTest, NothingHappensWithoutTheClipDirtyBitOrAChange)
{
    auto c = make(64, 32);
    ASSERT_TRUE(c->setViewport({10, 10, 20, 20, 0, 1}, false, dirty));
    dirty = 0;
    ASSERT_TRUE(c->handleScissorUpdates(state, dirty, Tarn::ClipRectContextGen3::kNoScissorIndex, 0, false, false));
    EXPECT_EQ(dirty, 0u);
    EXPECT_EQ(state.passScissorRecordBytes, 0u);
    ASSERT_TRUE(draw(*c));
    EXPECT_EQ(state.passScissorRecordBytes, 16u);
    // Unchanged: no new record; bit 54 places them again.
    ASSERT_TRUE(draw(*c));
    EXPECT_EQ(state.passScissorRecordBytes, 16u);
    dirty |= Tarn::kDrawDirtyClipReevaluate;
    ASSERT_TRUE(draw(*c));
    EXPECT_EQ(state.passScissorRecordBytes, 32u);
}

TEST_F(ClipRectTest, DeviceTableRecordsAreLookedUpBeforeAndUsedAfter)
{
    Tarn::ScissorTable scissors(device.get());
    state.deviceScissorTable = &scissors;
    state.passScissorTable = scissors.getScissorBuffer(nullptr, nullptr);
    auto c = make(64, 32);
    ASSERT_TRUE(c->beginPass(state, dirty));
    EXPECT_EQ(state.fullScreenScissorAddress, state.passScissorTable.gpuAddress);  // index 0
    ASSERT_TRUE(c->setViewport({10, 10, 20, 20, 0, 1}, false, dirty));
    ASSERT_TRUE(c->setScissorRect({10, 10, 20, 20}, dirty));

    uint32_t index = 7;
    uint64_t address = 0, resetMask = 0;
    bool changed = false, split = false;
    c->handleDeviceScissorBufferReserve(state, dirty, index, address, changed, split, resetMask);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(split);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(address, state.passScissorTable.gpuAddress + 16);
    ASSERT_TRUE(c->handleScissorUpdates(state, dirty, index, address, changed, false));
    EXPECT_EQ(state.scissorAddress[0], static_cast<uint32_t>((address >> 16) & 0xFFFF0000u));
    EXPECT_EQ(state.scissorAddress[1], static_cast<uint32_t>(address & 0xFFFFFFFCu));
    expectRecord(static_cast<const uint8_t*>(GantryGPUMemoryTranslate(address)), {0x000A001E, 0x000A001E, 0, 0x3F800000});
    EXPECT_EQ(state.passScissorRecordBytes, 0u);  // nothing in pool 8

    // Unchanged and not forced: no look-up.
    c->handleDeviceScissorBufferReserve(state, dirty &= ~Tarn::kDrawDirtyClipReevaluate, index, address, changed, split,
                                        resetMask);
    EXPECT_FALSE(changed);
    EXPECT_EQ(index, Tarn::ClipRectContextGen3::kNoScissorIndex);

    // A table replaced since the pass began: split, no reset.
    const Tarn::DeviceTableRef held = state.passScissorTable;
    scissors.resetScissorBuffer();
    ASSERT_TRUE(c->setScissorRect({12, 10, 20, 20}, dirty));
    c->handleDeviceScissorBufferReserve(state, dirty, index, address, changed, split, resetMask);
    EXPECT_TRUE(split);
    EXPECT_EQ(resetMask, 0u);
    EXPECT_EQ(index, Tarn::ClipRectContextGen3::kNoScissorIndex);
    // A new kick that still holds the old table: the pass start and the forced update place nothing
    // and keep the address words.
    const uint32_t words[2] = {state.scissorAddress[0], state.scissorAddress[1]};
    EXPECT_FALSE(c->beginPass(state, dirty));
    EXPECT_FALSE(c->handleScissorUpdates(state, dirty, index, 0, false, true));
    EXPECT_EQ(state.scissorAddress[0], words[0]);
    EXPECT_EQ(state.scissorAddress[1], words[1]);
    // With the new table the forced update looks the records up itself, after the full-screen record.
    state.passScissorTable = scissors.getScissorBuffer(nullptr, nullptr);
    EXPECT_NE(state.passScissorTable.generation, held.generation);
    ASSERT_TRUE(c->beginPass(state, dirty));
    ASSERT_TRUE(c->handleScissorUpdates(state, dirty, index, 0, false, true));
    const uint64_t placed = (uint64_t{state.scissorAddress[0] & 0xFFFF0000u} << 16) | state.scissorAddress[1];
    EXPECT_EQ(placed, state.passScissorTable.gpuAddress + 16);
    expectRecord(static_cast<const uint8_t*>(GantryGPUMemoryTranslate(placed)), {0x000C001E, 0x000A001E, 0, 0x3F800000});
}

TEST_F(ClipRectTest, AFullDeviceTableAsksForASplitThatResetsIt)
{
    Tarn::ScissorTable scissors(device.get());
    state.deviceScissorTable = &scissors;
    state.passScissorTable = scissors.getScissorBuffer(nullptr, nullptr);
    // 4095 sets of 16 records: 65,520 of the 65,536 records used; a set of 16 no longer fits.
    for (uint32_t s = 0; s < 4095; ++s) {
        Tarn::scissorMapInfo k;
        k.count = 16;
        for (uint32_t i = 0; i < 16; ++i) {
            k.records[i].set(R::x0, s);
            k.records[i].set(R::x1, i);
        }
        ASSERT_TRUE(scissors.findOrCreateScissorIndex(k, state.passScissorTable).found);
    }
    auto c = make(512, 32);
    std::vector<KLNViewport> v(16);
    for (uint32_t i = 0; i < 16; ++i) v[i] = {double(i) * 32 + 1, 0, 20, 20, 0, 1};
    ASSERT_TRUE(c->setViewports_count(v.data(), 16, false, dirty, telemetry));
    EXPECT_EQ(telemetry, Tarn::kTelemetryMultipleViewports);
    uint32_t index = 0;
    uint64_t address = 0, resetMask = 0;
    bool changed = false, split = false;
    c->handleDeviceScissorBufferReserve(state, dirty, index, address, changed, split, resetMask);
    EXPECT_TRUE(split);
    EXPECT_EQ(resetMask, 2u);
    EXPECT_EQ(index, Tarn::ClipRectContextGen3::kNoScissorIndex);
}

TEST_F(ClipRectTest, CountsOverrunningTheSlotsAreRefusedAndKeepTheState)
{
    struct Case {
        const char* name;
        uint32_t layers;  // 0: no map
        uint32_t viewports, scissors;
        bool accepted;
        const char* message;
    } cases[] = {
        {"16 without a map", 0, 16, 16, true, nullptr},
        {"17 viewports without a map", 0, 17, 1, false,
         "viewport count (17) times rasterization rate map layers (1) exceeds 16"},
        {"17 scissors without a map", 0, 1, 17, false,
         "scissor rect count (17) times rasterization rate map layers (1) exceeds 16"},
        {"8 on two layers", 2, 8, 8, true, nullptr},
        {"9 viewports on two layers", 2, 9, 1, false,
         "viewport count (9) times rasterization rate map layers (2) exceeds 16"},
        {"9 scissors on two layers", 2, 1, 9, false,
         "scissor rect count (9) times rasterization rate map layers (2) exceeds 16"},
    };
    Ref<TarnSorrelFamilyRasterizationRateMap> rateMap = twoLayerMap();
    ASSERT_TRUE(rateMap);
    std::vector<KLNViewport> viewports(32, KLNViewport{1, 2, 3, 4, 0, 1});
    std::vector<KLNScissorRect> rects(32, KLNScissorRect{5, 6, 7, 8});
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        KLNClearReportedFailures();
        auto c = make(96, 32, k.layers ? rateMap.get() : nullptr);
        const ClipRect viewportBefore = c->viewportRect(0), scissorBefore = c->scissorRect(0);
        const uint32_t header = token.headerWord();
        dirty = 0;
        telemetry = 0;
        const bool a = c->setViewports_count(viewports.data(), k.viewports, false, dirty, telemetry);
        const bool b = c->setScissorRects_count(rects.data(), k.scissors, dirty);
        EXPECT_EQ(a && b, k.accepted);
        if (k.accepted) {
            EXPECT_EQ(c->viewportCount(), k.viewports * std::max(k.layers, 1u));
            EXPECT_TRUE(reportedMessages().empty());
            continue;
        }
        ASSERT_EQ(reportedMessages(), std::vector<std::string>{k.message});
        const bool viewportsRefused = !a;
        if (viewportsRefused) {
            EXPECT_EQ(c->viewportCount(), std::max(k.layers, 1u));
            EXPECT_EQ(c->viewportRect(0), viewportBefore);
            EXPECT_EQ(token.headerWord(), header);
            EXPECT_EQ(dirty & Tarn::kDrawDirtyRasterToken, 0u);
            EXPECT_EQ(telemetry, 0u);
        } else {
            EXPECT_EQ(c->scissorCount(), std::max(k.layers, 1u));
            EXPECT_EQ(c->scissorRect(0), scissorBefore);
        }
        token = {};
    }
}

TEST_F(ClipRectTest, ATwoLayerImmutableMapConvertsEachLayer)
{
    Ref<TarnSorrelFamilyRasterizationRateMap> rateMap = twoLayerMap();
    ASSERT_TRUE(rateMap);
    ASSERT_EQ(rateMap->layerCount(), 2u);
    // Physical 96 x 32: screen 96 on layer 0, 112 on layer 1; the smaller is the default width.
    auto c = make(96, 32, rateMap.get());
    EXPECT_EQ(c->viewportCount(), 2u);
    EXPECT_EQ(c->scissorCount(), 2u);
    EXPECT_EQ(c->viewportRect(0), (ClipRect{0, 96, 0, 32}));
    EXPECT_EQ(c->viewportRect(1), (ClipRect{0, 80, 0, 32}));  // 96 - 16
    EXPECT_EQ(c->scissorRect(1), (ClipRect{0, 80, 0, 32}));

    // Viewport [10, 40) and scissor [20, 60): layer 0 is the identity there; layer 1 takes 2/3 up to 48
    // (10 -> 6.67 -> 7, 20 -> 13.3 -> 13, 40 -> 26.7 -> 27) and x - 16 past it (60 -> 44).
    ASSERT_TRUE(c->beginPass(state, dirty));
    const uint64_t afterFull = state.passScissorRecordBytes;
    ASSERT_TRUE(c->setViewport({10, 0, 30, 32, 0, 1}, false, dirty));
    ASSERT_TRUE(c->setScissorRect({20, 0, 40, 32}, dirty));
    EXPECT_EQ(c->viewportRect(0), (ClipRect{10, 40, 0, 32}));
    EXPECT_EQ(c->viewportRect(1), (ClipRect{7, 27, 0, 32}));
    EXPECT_EQ(c->scissorRect(0), (ClipRect{20, 60, 0, 32}));
    EXPECT_EQ(c->scissorRect(1), (ClipRect{13, 44, 0, 32}));
    // The raster token holds the viewport once per layer, unchanged.
    EXPECT_EQ(token.viewportCount(), 2u);
    const uint8_t* transforms = token.bytes().data() + Tarn::PPPEncoderGen7::RasterToken::kTransformOffset;
    EXPECT_EQ(u32(transforms), fbits(25.0f));
    EXPECT_EQ(std::memcmp(transforms, transforms + 24, 24), 0);
    ASSERT_TRUE(draw(*c));
    EXPECT_EQ(token.scissor(0).first, 0x80000001u);  // [20, 40): tiles 0..1
    EXPECT_EQ(token.scissor(1).first, 0x80000000u);  // [13, 27): tile 0
    EXPECT_EQ(state.passScissorRecordBytes - afterFull, 32u);
    const uint8_t* records = recordsAt(state.scissorAddress);
    expectRecord(records, {0x00140028, 0x00000020, 0, 0x3F800000});
    expectRecord(records + 16, {0x000D001B, 0x00000020, 0, 0x3F800000});

    // One API scissor for two API viewports: slots 2 and 3 get the scissor converted per layer.
    const KLNViewport two[] = {{10, 0, 30, 32, 0, 1}, {0, 0, 112, 32, 0, 1}};
    ASSERT_TRUE(c->setViewports(two, 2, false));
    EXPECT_EQ(c->viewportCount(), 4u);
    EXPECT_EQ(c->viewportRect(2), (ClipRect{0, 128, 0, 32}));  // 112: layer 0's last tile at double rate
    EXPECT_EQ(c->viewportRect(3), (ClipRect{0, 96, 0, 32}));
    c->updateClipRegions(dirty);
    EXPECT_EQ(c->scissorCount(), 4u);
    EXPECT_EQ(c->scissorRect(2), (ClipRect{20, 60, 0, 32}));
    EXPECT_EQ(c->scissorRect(3), (ClipRect{13, 44, 0, 32}));
    EXPECT_EQ(c->clipRegion(3), (ClipRect{13, 44, 0, 32}));
}

TEST_F(ClipRectTest, AMutableMapKeepsScreenRectanglesAndAppendsPatchRecords)
{
    Ref<TarnSorrelFamilyRasterizationRateMap> rateMap = twoLayerMap(true);
    ASSERT_TRUE(rateMap);
    // The default size is the map's screen size.
    auto c = make(96, 32, rateMap.get());
    EXPECT_EQ(c->viewportRect(0), (ClipRect{0, 112, 0, 32}));
    EXPECT_EQ(c->viewportRect(1), (ClipRect{0, 112, 0, 32}));
    ASSERT_TRUE(c->beginPass(state, dirty));
    ASSERT_TRUE(c->setViewport({10, 0, 30, 32, 0, 1}, false, dirty));
    ASSERT_TRUE(c->setScissorRect({20, 0, 40, 32}, dirty));
    EXPECT_EQ(c->viewportRect(1), (ClipRect{10, 40, 0, 32}));
    EXPECT_EQ(c->scissorRect(1), (ClipRect{20, 60, 0, 32}));

    // Mark the patch pool so that the bytes a patch record leaves alone can be seen.
    ASSERT_TRUE(allocator->reserve(Tarn::kDataBufferPoolScissorPatchRecords, 1024, 8));
    uint8_t* patches = allocator->getPointer<uint8_t>(Tarn::kDataBufferPoolScissorPatchRecords);
    std::memset(patches, 0xAB, 1024);
    patches = Allocator::alignPointer(patches, 8);
    state.passPrimitiveCount = 5;
    ASSERT_TRUE(draw(*c));
    // A mutable map never uses the config register: records for both layers, each with a patch record.
    EXPECT_EQ(state.scissorTableInUse, 1u);
    const uint8_t* records = recordsAt(state.scissorAddress);
    const uint64_t first = (uint64_t{state.scissorAddress[0] & 0xFFFF0000u} << 16) | state.scissorAddress[1];
    expectRecord(records, {0x00140028, 0x00000020, 0, 0x3F800000});
    expectRecord(records + 16, {0x00140028, 0x00000020, 0, 0x3F800000});
    EXPECT_EQ(state.scissorPatchCount, 2u);
    EXPECT_EQ(patchVertexCount, 2u);
    EXPECT_EQ(state.passPrimitiveCount, 7u);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const uint8_t* p = patches + 56 * i;
        EXPECT_EQ(u32(p), 0u);
        EXPECT_EQ(u32(p + 4), 2u);  // layers
        uint64_t address;
        std::memcpy(&address, p + 8, 8);
        EXPECT_EQ(address, first + 16 * i);
        EXPECT_EQ(u32(p + 16), 20u);  // x0, y0, x1, y1
        EXPECT_EQ(u32(p + 20), 0u);
        EXPECT_EQ(u32(p + 24), 40u);
        EXPECT_EQ(u32(p + 28), 32u);
        EXPECT_EQ(u32(p + 32), i);
        for (size_t b = 36; b < 56; ++b) EXPECT_EQ(p[b], 0xAB) << b;
    }
    // Bit 54 does not re-place records for a mutable map; a change does.
    dirty |= Tarn::kDrawDirtyClipReevaluate;
    ASSERT_TRUE(draw(*c));
    EXPECT_EQ(state.scissorPatchCount, 2u);
    ASSERT_TRUE(c->setScissorRect({24, 0, 40, 32}, dirty));
    ASSERT_TRUE(draw(*c));
    EXPECT_EQ(state.scissorPatchCount, 4u);
    EXPECT_EQ(patchVertexCount, 4u);
}

TEST(ClipRectRounding, PhysicalBoundsRoundHalvesDownAndWrap)
{
    struct Case {
        float v;
        uint32_t want;
    } cases[] = {
        {6.6666667f, 7}, {13.333333f, 13}, {2.5f, 2}, {3.5f, 3}, {2.4999998f, 2}, {2.5000002f, 3},
        {0.0f, 0},       {-1.5f, 0xFFFFFFFEu}, {-0.6f, 0xFFFFFFFFu}, {2147483648.0f, 0x80000000u},
        {4294967296.0f, 0}, {6442450944.0f, 0x80000000u}, {std::nanf(""), 0}, {INFINITY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(Tarn::roundPhysicalBound(c.v), c.want);
    }
}

}  // namespace
}  // namespace TarnTest
