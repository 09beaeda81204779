// The newer generation's render encoder operations: its VDM draw records and primitive counts, the draws
// on an open pass, depth bounds, vertex amplification, barriers, fences, timestamps, tools buffers,
// threadgroup memory, visibility results and argument tables.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <vector>

#include "indirect/tarna_argument_table.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "programs/variants/user_program_variants.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarna_render_context_klnnext.h"
#include "render/vdm_draw_records.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using Encoder = TarnSorrelFamilyRenderContext_klnnext;
using Tarn::HAL300::RenderContextB;

std::vector<uint32_t> wordsOf(const Tarn::VDMDrawRecord& r)
{
    std::vector<uint32_t> w(r.size / 4);
    std::memcpy(w.data(), r.bytes, r.size);
    return w;
}

// Index buffer at 0x12AB'CDEF0010: bits 32-39 0xAB, bits 40-47 0x12. Indirect arguments at
// 0x7654'3210ABCF: bits 32-47 0x7654, low word with bits 0-1 cleared 0x3210ABCC.
constexpr uint64_t kIndexAddress = 0x000012ABCDEF0010ull;
constexpr uint64_t kIndirectAddress = 0x000076543210ABCFull;

TEST(VDMDrawRecordTest, RecordsCarryTheirWords)
{
    using namespace Tarn;
    struct Case {
        const char* name;
        std::optional<VDMDrawRecord> record;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {"triangles 6 x 2 from 5", vdmNonIndexedDraw(3, 6, 2, 5), {0x61C40600, 6, 2, 5}},
        {"type 9 has a non-indexed code", vdmNonIndexedDraw(9, 3, 1, 0), {0x61C40D00, 3, 1, 0}},
        // ((0x61E20600 + 0) & 0xFFEEFF00) | 0x100000 | 1 << 16 | 0xAB; 6 bytes of indices: size word 1.
        {"16-bit indexed triangles",
         vdmIndexedDraw(3, kIndexType16, true, kIndexAddress, 6, 6, 1, 0),
         {0x40000001, 0x0000FFFF, 0x61F306AB, 0xCDEF0010, 6, 1, 0, 1, 0x12}},
        // (0x61E20900 + 0x20000) & 0xFFEEFF00 = 0x61E40900, then bits 20 and 16 and 0xAB.
        {"32-bit indexed strip with base vertex",
         vdmIndexedDraw(4, kIndexType32, true, kIndexAddress, 16, 9, 3, 0xFFFFFFFEu),
         {0x40000001, 0xFFFFFFFF, 0x61F509AB, 0xCDEF0010, 9, 3, 0xFFFFFFFE, 3, 0x12}},
        {"indexed without restart", vdmIndexedDraw(3, kIndexType16, false, kIndexAddress, 4, 3, 1, 0),
         {0x40000001, 0x0000FFFF, 0x61F206AB, 0xCDEF0010, 3, 1, 0, 0, 0x12}},
        {"non-indexed indirect lines", vdmNonIndexedIndirectDraw(1, kIndirectAddress), {0x64040100, 0x7654, 0x3210ABCC}},
        // (0x64220600 + 0x20000) & 0xFFEEFF00 = 0x64240600, then bits 20 and 16 and 0xAB.
        {"32-bit indexed indirect triangles",
         vdmIndexedIndirectDraw(3, kIndexType32, true, kIndexAddress, 6, kIndirectAddress),
         {0x40000001, 0xFFFFFFFF, 0x643506AB, 0xCDEF0010, 0x7654, 0x3210ABCC, 1, 0x12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.record.has_value());
        EXPECT_EQ(wordsOf(*c.record), c.words);
    }
}

TEST(VDMDrawRecordTest, TypesWithoutACodeDrawNothing)
{
    using namespace Tarn;
    EXPECT_FALSE(vdmNonIndexedDraw(10, 3, 1, 0));
    EXPECT_FALSE(vdmNonIndexedDraw(12, 3, 1, 0));
    EXPECT_FALSE(vdmIndexedDraw(9, kIndexType16, true, 0, 4, 3, 1, 0));
    EXPECT_FALSE(vdmNonIndexedIndirectDraw(11, 0));
    EXPECT_FALSE(vdmIndexedIndirectDraw(9, kIndexType32, true, 0, 4, 0));
}

TEST(VDMDrawRecordTest, SizeWordAndRestartEnable)
{
    using namespace Tarn;
    const std::pair<uint64_t, uint32_t> sizes[] = {{0, 0xFFFFFFFFu}, {4, 0}, {5, 1}, {6, 1}, {8, 1}, {9, 2}};
    for (const auto& [length, word] : sizes) EXPECT_EQ(vdmIndexBufferSizeWord(length), word) << length;
    for (uint64_t type = 0; type < 12; ++type) {
        EXPECT_TRUE(vdmRestartEnable(type, false)) << type;
        EXPECT_EQ(vdmRestartEnable(type, true), type == 2 || type == 4 || type == 8) << type;
    }
}

TEST(VDMDrawRecordTest, PrimitiveCounts)
{
    struct Case {
        uint64_t type;
        uint32_t n, instances, primitives;
    };
    const Case cases[] = {
        {0, 7, 1, 7}, {1, 7, 1, 3}, {2, 7, 1, 6}, {3, 7, 2, 4}, {9, 9, 1, 3}, {4, 7, 1, 5},
        {6, 5, 3, 9}, {7, 9, 1, 2}, {8, 8, 1, 3}, {5, 4, 1, 4}, {11, 4, 2, 8},
        // A strip shorter than its first primitive makes none.
        {2, 0, 1, 0}, {4, 1, 3, 0}, {6, 2, 1, 0}, {8, 3, 1, 0}, {8, 4, 2, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(Tarn::vdmPrimitiveCount(c.type, c.n, c.instances), c.primitives) << c.type;
}

// ---- on an open pass ----

class RenderKlnnextOpsTest : public NewGenerationTest {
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
    uint8_t* streamPosition() { return core().dataBufferAllocator.state(Tarn::kPoolVDM).position; }
    // The last `bytes` of the control stream as words.
    std::vector<uint32_t> lastStreamWords(uint32_t bytes)
    {
        std::vector<uint32_t> w(bytes / 4);
        std::memcpy(w.data(), streamPosition() - bytes, bytes);
        return w;
    }

    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb;
    Ref<Encoder> encoder;
};

TEST_F(RenderKlnnextOpsTest, DrawsAppendTheirRecordsAndCounts)
{
    struct Case {
        const char* name;
        std::function<void(Encoder&)> draw;
        std::vector<uint32_t> words;
        uint32_t primitives;
        bool exact;
    };
    const Case cases[] = {
        {"non-indexed, one instance", [](Encoder& e) { e.drawPrimitives_vertexStart_vertexCount(3, 3, 9); },
         {0x61C40600, 9, 1, 3}, 3, true},
        {"non-indexed with base instance",
         [](Encoder& e) { e.drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(4, 0, 6, 2, 7); },
         {0x61C40900, 6, 2, 0}, 8, true},
        {"16-bit indexed, 6 bytes",
         [](Encoder& e) { e.drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(3, 3, 0, kIndexAddress, 6); },
         {0x40000001, 0x0000FFFF, 0x61F306AB, 0xCDEF0010, 3, 1, 0, 1, 0x12}, 1, true},
        {"32-bit indexed with instances and base vertex",
         [](Encoder& e) {
             e.drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount_baseVertex_baseInstance(
                 1, 8, 1, kIndexAddress, 32, 2, 5, 1);
         },
         {0x40000001, 0xFFFFFFFF, 0x61F501AB, 0xCDEF0010, 8, 2, 5, 7, 0x12}, 8, true},
        {"non-indexed indirect", [](Encoder& e) { e.drawPrimitives_indirectBuffer(3, kIndirectAddress); },
         {0x64040600, 0x7654, 0x3210ABCC}, 0, false},
        {"indexed indirect, 6 bytes",
         [](Encoder& e) {
             e.drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(3, 0, kIndexAddress, 6,
                                                                                           kIndirectAddress);
         },
         {0x40000001, 0x0000FFFF, 0x643306AB, 0xCDEF0010, 0x7654, 0x3210ABCC, 1, 0x12}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderContextB& k = core();
        const uint32_t records = k.drawRecordCount, primitives = k.passPrimitiveCount;
        k.primitiveCountExact = true;
        k.telemetryWords[1] = 0;
        c.draw(*encoder);
        EXPECT_EQ(lastStreamWords(static_cast<uint32_t>(c.words.size() * 4)), c.words);
        EXPECT_EQ(k.drawRecordCount, records + 1);
        EXPECT_EQ(k.passPrimitiveCount - primitives, c.primitives);
        EXPECT_EQ(k.primitiveCountExact, c.exact);
        // Indirect draws mark usage bit 72.
        EXPECT_EQ((k.telemetryWords[1] >> 8) & 1, c.exact ? 0u : 1u);
        uint32_t first = 0, last = 0;
        ASSERT_TRUE(encoder->commandBatchIdRangeMin_max(&first, &last));
        EXPECT_EQ(first, records);
        EXPECT_EQ(last, records);
    }
}

// A draw record the control stream has no room for is not written: the kick is voided (its work is lost
// and the command buffer completes with an error) and no record is counted.
TEST_F(RenderKlnnextOpsTest, DrawWithoutRoomInTheStreamVoidsTheKick)
{
    RenderContextB& k = core();
    auto& s = k.dataBufferAllocator.state(Tarn::kPoolVDM);
    ASSERT_NE(s.position, nullptr);
    s.position = s.limit - 4;
    uint8_t* const limit = s.limit;
    const uint32_t records = k.drawRecordCount;
    GantryResourceFailNextCreationsForTesting(1000);
    encoder->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    GantryResourceFailNextCreationsForTesting(0);
    EXPECT_TRUE(k.kickVoided());
    EXPECT_EQ(k.drawRecordCount, records);
    EXPECT_LE(s.position, limit);
}

TEST_F(RenderKlnnextOpsTest, StripRestartFlagKeepsRestartForStripsOnly)
{
    core().stripRestartFlag = true;
    encoder->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(3, 3, 0, kIndexAddress, 6);
    EXPECT_EQ(lastStreamWords(36)[2], 0x61F206ABu);
    encoder->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(4, 3, 0, kIndexAddress, 6);
    EXPECT_EQ(lastStreamWords(36)[2], 0x61F309ABu);
}

TEST_F(RenderKlnnextOpsTest, DrawsOfATypeWithoutCodeOrABadIndexTypeWriteNothing)
{
    const uint8_t* before = streamPosition();
    const uint32_t records = core().drawRecordCount;
    encoder->drawPrimitives_vertexStart_vertexCount(10, 0, 3);
    encoder->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(9, 3, 0, kIndexAddress, 6);
    EXPECT_TRUE(KLNReportedFailures().empty());
    // Index type 2 would make an index size of 3: refused and reported.
    encoder->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength(3, 3, 2, kIndexAddress, 6);
    encoder->drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(3, 2, kIndexAddress, 6, 0x1000);
    EXPECT_EQ(KLNReportedFailures().size(), 2u);
    EXPECT_EQ(streamPosition(), before);
    EXPECT_EQ(core().drawRecordCount, records);
    uint32_t first = 0, last = 0;
    EXPECT_FALSE(encoder->commandBatchIdRangeMin_max(&first, &last));
}

// The fixed-function setters reach the raster words: PPP control bits 0-1 cull mode, 10-11 clip mode,
// 16 winding (a pass starts with clip mode 1, depth clipping); face words bits 0-7 stencil reference,
// 18-19 fill mode.
TEST_F(RenderKlnnextOpsTest, FixedFunctionSettersWriteTheRasterWords)
{
    RenderContextB& k = core();
    struct Case {
        const char* name;
        std::function<void(Encoder&)> set;
        std::function<uint32_t(RenderContextB&)> word;
        uint32_t value;
        uint64_t dirty;      // draw dirty bits the setter sets
        uint64_t usageWord1; // usage bits of word 1 it sets
    };
    const auto ppp = [](RenderContextB& c) { return c.rasterState.words.pppCtrl & 0x10C03u; };
    const Case cases[] = {
        {"cull back", [](Encoder& e) { e.setCullMode(2); }, ppp, 0x402, uint64_t{1} << 49, 0},
        {"winding counter-clockwise", [](Encoder& e) { e.setFrontFacingWinding(1); }, ppp, 0x10402,
         (uint64_t{1} << 44) | (uint64_t{1} << 49), 0},
        {"depth clamp", [](Encoder& e) { e.setDepthClipMode(1); }, ppp, 0x10802,
         (uint64_t{1} << 45) | (uint64_t{1} << 49) | (uint64_t{1} << 54) | (uint64_t{1} << 55), uint64_t{1} << 1},
        {"depth clip", [](Encoder& e) { e.setDepthClipMode(0); }, ppp, 0x10402, uint64_t{1} << 49, 0},
        {"clip mode 2 sets neither bit", [](Encoder& e) { e.setDepthClipMode(2); }, ppp, 0x10002, uint64_t{1} << 49, 0},
        {"lines fill", [](Encoder& e) { e.setTriangleFillMode(1); },
         [](RenderContextB& c) { return c.rasterState.words.frgFaceCtl[0] & 0xC0000u; }, 0x40000, uint64_t{1} << 44,
         uint64_t{1} << 19},
        {"stencil references clamp to 255", [](Encoder& e) { e.setStencilFrontReferenceValue_backReferenceValue(300, 7); },
         [](RenderContextB& c) { return (c.rasterState.words.frgFaceCtl[0] & 0xFF) | (c.rasterState.words.frgFaceCtl[1] & 0xFF) << 8; },
         0x07FF, uint64_t{1} << 44, 0},
        {"depth bias", [](Encoder& e) { e.setDepthBias_slopeScale_clamp(1.0f, 0.0f, 0.0f); },
         [](RenderContextB& c) { return std::bit_cast<uint32_t>(c.rasterState.depthBias); }, 0x3F800000, uint64_t{1} << 46, uint64_t{1} << 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        k.dirtyBits.drawDirtyBits = 0;
        k.telemetryWords[1] = 0;
        c.set(*encoder);
        EXPECT_EQ(c.word(k), c.value);
        EXPECT_EQ(k.dirtyBits.drawDirtyBits & c.dirty, c.dirty);
        EXPECT_EQ(k.telemetryWords[1] & c.usageWord1, c.usageWord1);
    }
    // A bias and slope of 0 take the depth-bias record away again.
    k.dirtyBits.drawDirtyBits = uint64_t{1} << 46;
    encoder->setDepthBias_slopeScale_clamp(0.0f, 0.0f, 0.0f);
    EXPECT_EQ(k.dirtyBits.drawDirtyBits, 0u);
}

TEST_F(RenderKlnnextOpsTest, DepthBoundsAreClampedAndOrdered)
{
    struct Case {
        float min, max;
        float storedMin, storedMax;
        bool enabled;
    };
    const Case cases[] = {
        {0.7f, 0.3f, 0.3f, 0.3f, true},
        {-1.0f, 2.0f, 0.0f, 1.0f, false},
        {0.25f, 0.5f, 0.25f, 0.5f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.min);
        RenderContextB& k = core();
        k.dirtyBits.drawDirtyBits = 0;
        encoder->setDepthTestMinBound_maxBound(c.min, c.max);
        EXPECT_EQ(k.rasterState.depthBoundsMin, c.storedMin);
        EXPECT_EQ(k.rasterState.depthBoundsMax, c.storedMax);
        // The common control word's bit 24 enables the test; dirty bit 47 places the bounds record.
        EXPECT_EQ((k.clipState.frgCommonCtl >> 24) & 1, c.enabled ? 1u : 0u);
        EXPECT_EQ((k.dirtyBits.drawDirtyBits >> 47) & 1, c.enabled ? 1u : 0u);
    }
    // Usage bit 67 once the test was enabled.
    EXPECT_EQ((core().telemetryWords[1] >> 3) & 1, 1u);
}

TEST_F(RenderKlnnextOpsTest, AmplificationModeCountsViewsAndRefusesBadCounts)
{
    // The vertex driver values after the slot arrays: view count (low half), view mask (high half).
    const auto viewWord = [&] { return core().vertexBindings.driverArguments->rest[0]; };
    struct Case {
        uint64_t mode;
        uint32_t value;
        uint64_t word;  // 0: refused
        uint32_t count;
    };
    const Case cases[] = {
        {1, 0x0005, 0x0000000500000002ull, 2},
        {0, 3, 0x0000000700000003ull, 3},
        {1, 0xFFFF00FF, 0x000000FF00000008ull, 8},  // only the low 16 bits form the mask
        {1, 0x01FF, 0, 0},                          // nine views
        {1, 0x10000, 0, 0},                         // no view in the mask
        {0, 0, 0, 0},
        {0, 9, 0, 0},
        {0, 32, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const uint64_t before = viewWord();
        const uint32_t countBefore = core().rasterState.amplificationCount;
        KLNClearReportedFailures();
        encoder->setVertexAmplificationMode_value(c.mode, c.value);
        if (c.word) {
            EXPECT_EQ(viewWord(), c.word);
            EXPECT_EQ(core().rasterState.amplificationCount, c.count);
            EXPECT_TRUE(KLNReportedFailures().empty());
        } else {
            EXPECT_EQ(viewWord(), before);
            EXPECT_EQ(core().rasterState.amplificationCount, countBefore);
            EXPECT_EQ(KLNReportedFailures().size(), 1u);
        }
    }
}

TEST_F(RenderKlnnextOpsTest, EncoderStageBarriers)
{
    struct Case {
        const char* name;
        uint64_t after, before, options;
        bool renderMemoryBarrier;
        uint32_t word;  // 0: none
        bool restarts;
    };
    const Case cases[] = {
        {"vertex to vertex", 1, 1, 0, true, 0x21000960, false},
        {"mesh to object", 16, 8, 0, false, 0x21000960, false},
        {"synchronising", 1, 2, 1, false, 0x2100097E, false},
        {"fragment to vertex without support", 2, 1, 0, false, 0, false},
        {"fragment to vertex with support", 2, 1, 0, true, 0, true},
        {"tile to fragment, synchronising, with support", 4, 2, 1, true, 0x2100097E, true},
        {"vertex to fragment", 1, 2, 0, true, 0, false},
        {"no stage after", 0, 1, 1, true, 0, false},
        {"no stage before", 1, 32, 1, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderContextB& k = core();
        const uint32_t passes = k.hardwarePassCount, barriers = k.vertexBarrierCount;
        const uint8_t* before = streamPosition();
        k.barrierAfterEncoderStages_beforeEncoderStages_options(c.after, c.before, c.options, c.renderMemoryBarrier);
        EXPECT_EQ(k.hardwarePassCount, passes + (c.restarts ? 1 : 0));
        if (c.restarts) continue;
        if (c.word) {
            EXPECT_EQ(lastStreamWords(4)[0], c.word);
            EXPECT_EQ(k.vertexBarrierCount, barriers + 1);
        } else {
            EXPECT_EQ(streamPosition(), before);
            EXPECT_EQ(k.vertexBarrierCount, barriers);
        }
    }
}

TEST_F(RenderKlnnextOpsTest, QueueStageBarrierWritesOnceWhenItArmsTheDeferredSlot)
{
    encoder->barrierAfterQueueStages_beforeStages_options(1, 2, 2);
    EXPECT_EQ(lastStreamWords(4)[0], 0x2100017Eu);
    const uint8_t* after = streamPosition();
    encoder->barrierAfterQueueStages_beforeStages_options(1, 2, 2);
    encoder->barrierAfterQueueStages_beforeStages_options(1, 2, 0);
    EXPECT_EQ(streamPosition(), after);
}

TEST_F(RenderKlnnextOpsTest, FencesGoToTheirSideLists)
{
    struct Case {
        const char* name;
        uint64_t stages;
        bool update;
        bool vertexUpdate, fragmentUpdate, vertexWait, fragmentWait;
    };
    const Case cases[] = {
        {"tile only", 4, true, false, true, false, false},
        {"vertex and mesh", 1 | 16, true, true, false, false, false},
        {"object waits", 8, false, false, false, true, false},
        {"fragment waits", 2, false, false, false, false, true},
        {"all five update", 0x1F, true, true, true, false, false},
        {"no stage", 0, true, false, false, false, false},
        {"stages past the mesh", 32 | 0x4000000, false, false, false, false, false},
    };
    Ref<KLNFence> fence = KLNFence::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderContextB& k = core();
        k.vertexUpdateFences.reset();
        k.fragmentUpdateFences.reset();
        k.vertexWaitFences.reset();
        k.fragmentWaitFences.reset();
        if (c.update) encoder->updateFence_afterEncoderStages(fence.get(), c.stages);
        else encoder->waitForFence_beforeEncoderStages(fence.get(), c.stages);
        const auto holds = [&](const std::unique_ptr<Tarn::FenceList>& l) { return l && l->containsFence(fence->fenceID()); };
        EXPECT_EQ(holds(k.vertexUpdateFences), c.vertexUpdate);
        EXPECT_EQ(holds(k.fragmentUpdateFences), c.fragmentUpdate);
        EXPECT_EQ(holds(k.vertexWaitFences), c.vertexWait);
        EXPECT_EQ(holds(k.fragmentWaitFences), c.fragmentWait);
    }
}

TEST_F(RenderKlnnextOpsTest, TimestampsByStageAndWork)
{
    auto* storage = reinterpret_cast<Tarn::TarnCounterStorage*>(uintptr_t{0x1000});
    struct Case {
        const char* name;
        bool workEncoded;
        uint64_t stages, index;
        size_t counts[4];  // before vertex, after vertex, before fragment, after fragment
    };
    const Case cases[] = {
        {"vertex before work", false, 1, 3, {1, 0, 0, 0}},
        {"tile before work", false, 4, 0, {0, 0, 1, 0}},
        {"mesh and fragment after work", true, 16 | 2, 2, {0, 1, 0, 1}},
        {"index equal to the count", false, 1, 4, {0, 0, 0, 0}},
        {"index past 32 bits", true, 1, uint64_t{1} << 32, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenderContextB& k = core();
        for (auto& list : k.timestamps) list.clear();
        k.workEncoded = c.workEncoded;
        k.writeTimestampAfterStages(storage, 4, c.index, c.stages);
        for (size_t i = 0; i < 4; ++i) {
            ASSERT_EQ(k.timestamps[i].size(), c.counts[i]) << i;
            if (c.counts[i]) {
                EXPECT_EQ(k.timestamps[i][0].storage, storage);
                EXPECT_EQ(k.timestamps[i][0].sampleIndex, c.index);
            }
        }
    }
    for (auto& list : core().timestamps) list.clear();
}

TEST_F(RenderKlnnextOpsTest, ToolsBuffersAndThreadgroupMemoryIgnoreIndicesPastTheirTables)
{
    RenderContextB& k = core();
    constexpr uint32_t kSlot69 = 69 - 31;
    encoder->setToolsDispatchBufferSPI_atIndex_stages(0xABC0, 2, 1 | 2 | 4);
    EXPECT_EQ(k.vertexBindings.driverArguments->bufferGPUAddress[kSlot69], 0xABC0u);
    EXPECT_EQ(k.fragmentBindings.driverArguments->bufferGPUAddress[kSlot69], 0xABC0u);
    EXPECT_EQ(k.tileToolsDispatchAddresses[2], 0xABC0u);
    EXPECT_TRUE(k.vertexToolsDispatchPending);
    EXPECT_TRUE(k.fragmentToolsDispatchPending);
    // Index 3 would be slot 70, past the table.
    const Tarn::VertexDriverArgumentTable vertexBefore = *k.vertexBindings.driverArguments;
    encoder->setToolsDispatchBufferSPI_atIndex_stages(0xDEF0, 3, 1 | 2 | 4);
    EXPECT_EQ(std::memcmp(&vertexBefore, k.vertexBindings.driverArguments, sizeof vertexBefore), 0);

    encoder->setThreadgroupMemoryLength_offset_atIndex(64, 0x40, 34);
    EXPECT_EQ(k.tileThreadgroupMemoryOffsets[34], 0x80000040u);
    EXPECT_EQ(k.fragmentThreadgroupMemoryOffsets[34], 0x80000040u);
    // Index 35 is past the 35 entries: nothing changes (the entry just past the tile array is the
    // fragment array's first).
    const uint32_t fragment0 = k.fragmentThreadgroupMemoryOffsets[0];
    encoder->setThreadgroupMemoryLength_offset_atIndex(64, 0x80, 35);
    encoder->setObjectThreadgroupMemoryLength_atIndex(64, 35);
    EXPECT_EQ(k.fragmentThreadgroupMemoryOffsets[0], fragment0);
    EXPECT_EQ(k.tileThreadgroupMemoryOffsets[34], 0x80000040u);
}

// The newer encoder's threadgroup-memory setters write the tables the stages read: offset 0x40 at index
// 3 is 0x80000040 in word 3 of the tile driver table (from byte 672) and of the fragment driver table
// (from byte 736); an object length goes to the geometry context's object driver table, which mesh
// draws lay out.
TEST_F(RenderKlnnextOpsTest, ThreadgroupMemorySettersWriteTheStagesDriverTables)
{
    RenderContextB& k = core();
    auto word = [](const void* table, size_t offset) {
        uint32_t v;
        std::memcpy(&v, static_cast<const uint8_t*>(table) + offset, 4);
        return v;
    };
    encoder->setThreadgroupMemoryLength_offset_atIndex(64, 0x40, 3);
    EXPECT_EQ(word(k.tileBindings.driverArguments, 672 + 4 * 3), 0x80000040u);
    EXPECT_EQ(word(k.fragmentBindings.driverArguments, 736 + 4 * 3), 0x80000040u);
    EXPECT_FALSE(k.geometryContext.exists());
    encoder->setObjectThreadgroupMemoryLength_atIndex(48, 2);
    ASSERT_TRUE(k.geometryContext.exists());
    EXPECT_EQ(k.geometryContext.get()->objectBindings.driverArguments->threadgroupMemoryLength[2], 48u);
    EXPECT_TRUE(KLNReportedFailures().empty());
}

TEST_F(RenderKlnnextOpsTest, VisibilityResultModeSetsTheIspWords)
{
    RenderContextB& k = core();
    struct Case {
        uint64_t mode, offset;
        uint32_t commonBits;  // bits 14 and 15 of the common control word
        uint32_t tagFlushWord;
    };
    // Offset 24 is record 3: bits 17-31 of the tag-flush word hold it.
    const Case cases[] = {{1, 24, 0xC000, 3u << 17}, {2, 8, 0x8000, 1u << 17}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        encoder->setVisibilityResultMode_offset(c.mode, c.offset);
        EXPECT_EQ(k.clipState.frgCommonCtl & 0xC000u, c.commonBits);
        EXPECT_EQ(k.rasterState.words.visQueryTagFlush & 0xFFFE0000u, c.tagFlushWord);
        EXPECT_NE(k.dirtyBits.drawDirtyBits & Tarn::kDrawDirtyISPState, 0u);
    }
    EXPECT_TRUE(k.visibilityUsed);
}

TEST_F(RenderKlnnextOpsTest, ArgumentTablesRebindOnlyWhenTheyChange)
{
    RenderContextB& k = core();
    Ref<TarnSorrelFamilyArgumentTable_klnnext> table = Ref<TarnSorrelFamilyArgumentTable_klnnext>::adopt(
        TarnSorrelFamilyArgumentTable_klnnext::alloc()->initWithDescriptor_device(KLN4ArgumentTableDescriptor{}, device.get()));
    ASSERT_TRUE(table);
    for (uint64_t& p : k.argumentTablePositions) p = 5;
    encoder->setArgumentTable_atStages(table.get(), 1 | 4);
    EXPECT_EQ(k.argumentTables[0].get(), table.get());
    EXPECT_EQ(k.argumentTableCores[0], table->_impl.get());
    EXPECT_EQ(k.argumentTablePositions[0], RenderContextB::kNoArgumentTablePosition);
    EXPECT_EQ(k.argumentTablePositions[1], 5u);
    EXPECT_EQ(k.argumentTableCores[1], nullptr);
    EXPECT_EQ(k.argumentTablePositions[2], RenderContextB::kNoArgumentTablePosition);
    // The same table again keeps the cached position.
    k.argumentTablePositions[0] = 7;
    encoder->setArgumentTable_atStages(table.get(), 1);
    EXPECT_EQ(k.argumentTablePositions[0], 7u);
    encoder->setArgumentTable_atStages(nullptr, 1);
    EXPECT_EQ(k.argumentTables[0].get(), nullptr);
    EXPECT_EQ(k.argumentTableCores[0], nullptr);
    EXPECT_EQ(k.argumentTablePositions[0], RenderContextB::kNoArgumentTablePosition);
}

// A vertex program that reads the draw parameters (slots 44-46) gets their addresses and the base
// instance, from pool 3 for direct draws and from the indirect arguments otherwise.
TEST_F(RenderKlnnextOpsTest, DrawParametersReachTheVertexProgram)
{
    TKCCannedProgram program;
    program.code = std::vector<uint8_t>(64, 3);
    const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program, "f", {}, {});
    TKCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
    Tarn::HAL300::VertexProgramVariant vertex(*device->_impl, reply, "f", Tarn::ProgramBindingRemap(reply, 2, false), nullptr,
                                              Tarn::VsStateConfigGen3(reply), false, nullptr, false);
    vertex.properties.usedBuffers.set(45);
    Tarn::RenderPipeline pipeline;
    pipeline.vertex_variant = &vertex;
    RenderContextB& k = core();
    k.setRenderPipelineStateCommon(&pipeline);
    Tarn::VertexDriverArgumentTable& table = *k.vertexBindings.driverArguments;
    const auto slot = [&](uint32_t s) { return table.bufferGPUAddress[s - 31]; };
    // The two words the last direct draw placed at the end of pool 3.
    const auto words = [&] {
        const uint8_t* cpu = k.dataBufferAllocator.state(Tarn::kPoolVertexInline).position - 8;
        std::vector<uint32_t> w(2);
        std::memcpy(w.data(), cpu, 8);
        return w;
    };

    encoder->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 6, 3, 1, 9);
    EXPECT_EQ(slot(46), 9u);
    EXPECT_EQ(slot(45), slot(44) + 4);
    EXPECT_NE(k.vertexBindings.boundBufferResources[44], nullptr);
    EXPECT_EQ(words(), (std::vector<uint32_t>{6, 9}));

    encoder->drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferLength_instanceCount_baseVertex_baseInstance(
        3, 3, 0, kIndexAddress, 6, 1, -2, 4);
    EXPECT_EQ(slot(46), 4u);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0xFFFFFFFEu, 4}));

    encoder->drawPrimitives_indirectBuffer(3, 0x10000);
    EXPECT_EQ(slot(44), 0x10008u);
    EXPECT_EQ(slot(45), 0x1000Cu);
    EXPECT_EQ(slot(46), 4u) << "indirect draws leave the base instance";
    EXPECT_EQ(k.vertexBindings.boundBufferResources[45], nullptr);

    encoder->drawIndexedPrimitives_indexType_indexBuffer_indexBufferLength_indirectBuffer(3, 1, kIndexAddress, 6, 0x20000);
    EXPECT_EQ(slot(44), 0x2000Cu);
    EXPECT_EQ(slot(45), 0x20010u);

    // Without the vertex start passed on, direct draws give 0 and indirect ones point at a 0 word.
    k.passDrawStart = false;
    encoder->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 6, 3, 1, 2);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0, 2}));
    encoder->drawPrimitives_indirectBuffer(3, 0x10000);
    EXPECT_EQ(slot(45), 0x1000Cu);
    EXPECT_NE(slot(44), 0x10008u);
    EXPECT_NE(k.vertexBindings.boundBufferResources[44], nullptr);
    uint32_t zero = 1;
    std::memcpy(&zero, k.dataBufferAllocator.state(Tarn::kPoolVertexInline).position - 4, 4);
    EXPECT_EQ(zero, 0u);
    k.setRenderPipelineStateCommon(nullptr);
}

TEST_F(RenderKlnnextOpsTest, OperationsAfterTheEndAreReported)
{
    encoder->endEncoding();
    KLNClearReportedFailures();
    encoder->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    encoder->setCullMode(1);
    ASSERT_EQ(KLNReportedFailures().size(), 2u);
    EXPECT_EQ(KLNReportedFailures()[0].method, "-[TarnSorrelFamilyRenderContext_klnnext drawPrimitives:vertexStart:vertexCount:]");
}

}  // namespace
}  // namespace TarnTest
