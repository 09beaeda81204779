// The classic parallel render encoder: sub-encoders in their own sub command buffers, all drawing into
// one framebuffer, joined at the end into one hardware pass that is copied into the parent command
// buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/command_buffer_segments.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/rasterization_rate_map_descriptor.h"
#include "render/rasterization_rate_map.h"
#include "render/tarna_parallel_render_encoder.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Parallel = TarnSorrelFamilyThreadedRenderPass;
using Header = DockyardDriverCommandLayout;
using R = DockyardRenderCommandLayout;

class ParallelEncoderTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        parent = newCommandBuffer();
        ASSERT_TRUE(parent);
    }
    void TearDown() override
    {
        GantrySetDeviceTracingForTesting(false);
        GantryClearTraceEventsForTesting();
        encoder = nullptr;
        if (parent && parent->status() == KLNCommandBufferStatus::NotEnqueued) parent->commit();
        finishAll();
        parent = nullptr;
        SubmissionTest::TearDown();
    }
    void open()
    {
        encoder = parent->parallelRenderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoder);
    }
    // The stream address where sub-encoder `e`'s pass begins.
    static uint64_t streamOf(TarnSorrelFamilyRenderContext* e) { return e->_impl->renderCommand->get(R::controlStreamAddress); }
    std::vector<std::span<const uint8_t>> driverRecords(const DockyardSubmission& s)
    {
        return recordsOfType(s, kDockyardRecordDriverCommand);
    }
    static std::vector<uint64_t> linkTargets(const DockyardKickDump& d)
    {
        std::vector<uint64_t> out;
        for (const DockyardDecodedToken& t : d.tokens) {
            if (t.name != "vdm.streamLink") continue;
            uint32_t w[2];
            std::memcpy(w, GantryGPUMemoryTranslate(t.gpuAddress), 8);
            out.push_back((uint64_t{w[0] & 0xFF} << 32) | w[1]);
        }
        return out;
    }

    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer> parent;
    Ref<Parallel> encoder;
};

// Without a sub-encoder the end still gives one pass (its loads and stores happen).
TEST_F(ParallelEncoderTest, EndWithoutSubEncoderStillGivesOnePass)
{
    open();
    encoder->endEncoding();
    EXPECT_EQ(encoder->_commandBuffersCount, 1u);
    const DockyardSubmission s = commitAndTake(parent.get());
    const auto records = driverRecords(s);
    ASSERT_EQ(records.size(), 1u);
    const DockyardKickDump d = DockyardDecodeKick(records[0]);
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.tokens.back().name, "vdm.end");
}

// Three sub-encoders: the parent receives one render record (sub-encoder 0's) whose stream runs through
// the streams of sub-encoders 0, 1 and 2 and ends in 2's. The copy's word at 136 is the parent's: the
// pending marker (4) when it is the parent's first record, else 0; the sub command buffer's own record
// never takes it.
TEST_F(ParallelEncoderTest, SubEncodersBecomeOnePassInTheParent)
{
    for (bool earlierPass : {false, true}) {
        SCOPED_TRACE(earlierPass);
        if (earlierPass) {
            // Two passes of the parent itself, the second's stream behind the first's end word.
            parent = newCommandBuffer();
            for (int i = 0; i < 2; ++i) {
                Ref<KLNRenderCommandEncoder> plain = parent->renderCommandEncoderWithDescriptor(&pass);
                ASSERT_TRUE(plain);
                plain->endEncoding();
            }
        }
        open();
        std::vector<Ref<TarnSorrelFamilyRenderContext>> subs;
        std::vector<uint64_t> streams;
        for (int i = 0; i < 3; ++i) {
            subs.push_back(encoder->renderCommandEncoder());
            ASSERT_TRUE(subs.back());
            streams.push_back(streamOf(subs.back().get()));
        }
        uint8_t *start = nullptr, *current = nullptr, *end = nullptr;
        encoder->_commandBuffers[0]->getCurrentKernelCommandBufferStart_current_end(&start, &current, &end);
        EXPECT_EQ(u32At({start, Header::kHeaderSize}, 136), 0u);
        for (auto& s : subs) s->endEncoding();
        encoder->endEncoding();
        subs.clear();
        const DockyardSubmission s = commitAndTake(parent.get());
        const auto records = driverRecords(s);
        ASSERT_EQ(records.size(), earlierPass ? 3u : 1u);
        for (size_t i = 0; i + 1 < records.size(); ++i) {
            const DockyardKickDump own = DockyardDecodeKick(records[i]);
            ASSERT_TRUE(own.ok()) << own.text();
            EXPECT_EQ(own.tokens.back().words, std::vector<uint32_t>{0xC0000000u});
        }
        const std::span<const uint8_t> merged = records.back();
        EXPECT_EQ(u32At(merged, 136), earlierPass ? 0u : 4u);
        const DockyardKickDump d = DockyardDecodeKick(merged);
        ASSERT_TRUE(d.ok()) << d.text();
        EXPECT_EQ(d.streamAddress, streams[0]);
        EXPECT_EQ(linkTargets(d), (std::vector<uint64_t>{streams[1], streams[2]}));
        EXPECT_EQ(d.tokens.back().name, "vdm.end");
        EXPECT_GE(d.tokens.back().gpuAddress, streams[2]);
        finishAll();
    }
}

// A sub-encoder whose pass restarted is not absorbed: its own records follow sub-encoder 0's.
TEST_F(ParallelEncoderTest, RestartedSubEncoderStartsASecondRecordGroup)
{
    open();
    std::vector<Ref<TarnSorrelFamilyRenderContext>> subs;
    for (int i = 0; i < 3; ++i) subs.push_back(encoder->renderCommandEncoder());
    Tarn::HAL300::RenderContextA& restarted = *subs[1]->_impl;
    restarted.restartRenderPass(restarted.dirtyBits.drawDirtyBits, 0, true);
    for (auto& s : subs) s->endEncoding();
    encoder->endEncoding();
    subs.clear();
    // Each copied record is a segment of the parent of the record's size.
    GantryKilnCommandBufferStorage* storage = parent->commandBufferStorage();
    ASSERT_EQ(GantryKilnCommandBufferStorageSegmentCount(storage), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::optional<GantryCommandBufferSegment> seg = GantryKilnCommandBufferStorageSegmentAt(storage, i);
        ASSERT_TRUE(seg);
        EXPECT_FALSE(seg->open);
        EXPECT_EQ(seg->size, u32At({seg->record, Header::kHeaderSize}, 4));
    }
    const DockyardSubmission s = commitAndTake(parent.get());
    // Sub-encoder 0's pass, then sub-encoder 1's first kick and its pass that sub-encoder 2 joined. Every
    // stream is whole, the second kick of sub-encoder 1 beginning after its first kick's end word.
    const auto records = driverRecords(s);
    ASSERT_EQ(records.size(), 3u);
    std::vector<DockyardKickDump> dumps;
    for (const auto& r : records) {
        dumps.push_back(DockyardDecodeKick(r));
        ASSERT_TRUE(dumps.back().ok()) << dumps.back().text();
        EXPECT_EQ(dumps.back().tokens.back().words, std::vector<uint32_t>{0xC0000000u});
    }
    EXPECT_TRUE(linkTargets(dumps[0]).empty());
    EXPECT_TRUE(linkTargets(dumps[1]).empty());
    EXPECT_GT(dumps[2].streamAddress, dumps[1].tokens.back().gpuAddress);
    EXPECT_EQ(linkTargets(dumps[2]).size(), 1u);
}

// The sideband data of a sub command buffer (here sub-encoder 0's fence block) is copied behind what the
// parent's sideband buffer holds, at the next 8-byte boundary; the copied kick's segment reads it from
// there. The parent's own kick keeps offset 0.
TEST_F(ParallelEncoderTest, SubEncoderSidebandDataFollowsTheParents)
{
    enum class Before { Nothing, FencePass, FiveBytes };
    struct Case {
        Before before;
        size_t parentSegments;  // segments of the parent before the parallel pass
        uint64_t offset;        // expected sideband offset of the copied kick
    };
    // A fence block of one identifier is 24 bytes.
    const Case cases[] = {{Before::Nothing, 0, 0}, {Before::FencePass, 1, 24}, {Before::FiveBytes, 0, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        parent = newCommandBuffer();
        GantryKilnCommandBufferStorage* storage = parent->commandBufferStorage();
        if (c.before == Before::FencePass) {
            Ref<KLNRenderCommandEncoder> plain = parent->renderCommandEncoderWithDescriptor(&pass);
            ASSERT_TRUE(plain);
            static_cast<TarnSorrelFamilyRenderContext*>(plain.get())->_impl->updateFence(7);
            plain->endEncoding();
        }
        if (c.before == Before::FiveBytes) {
            ASSERT_NE(Tarn::SidebandBufferAllocator(storage).allocate(5, 1, nullptr), nullptr);
        }
        ASSERT_EQ(GantryKilnCommandBufferStorageSegmentCount(storage), c.parentSegments);
        open();
        Ref<TarnSorrelFamilyRenderContext> sub = encoder->renderCommandEncoder();
        ASSERT_TRUE(sub);
        sub->_impl->waitForFence(3);
        sub->endEncoding();
        encoder->endEncoding();
        sub = nullptr;
        ASSERT_EQ(GantryKilnCommandBufferStorageSegmentCount(storage), c.parentSegments + 1);
        // Identifier `id`, alone in the list named by `count`, in the block a segment's kick names.
        auto expectBlock = [&](size_t segment, uint64_t offset, const SysRecordField& count, uint16_t id) {
            const std::optional<GantryCommandBufferSegment> seg = GantryKilnCommandBufferStorageSegmentAt(storage, segment);
            ASSERT_TRUE(seg);
            EXPECT_EQ(seg->sidebandOffset, offset);
            const std::span<const uint8_t> head(seg->record, Header::kHeaderSize);
            EXPECT_EQ(sysRecordGet(head, Header::fenceBlockSize).value_or(0), 24u);
            const uint64_t at = offset + sysRecordGet(head, Header::fenceBlockOffset).value_or(0);
            ASSERT_LE(at + 24, GantryKilnCommandBufferStorageSidebandUsed(storage));
            const std::span<const uint8_t> block(storage->sideband.base + at, 24);
            EXPECT_EQ(sysRecordGet(block, count).value_or(0), 1u);
            EXPECT_EQ(u32At(block, 16) & 0xFFFF, id);
        };
        if (c.before == Before::FencePass) expectBlock(0, 0, DockyardFenceBlockLayout::updateCount2, 7);
        expectBlock(c.parentSegments, c.offset, DockyardFenceBlockLayout::waitCount1, 3);
        parent->commit();
        finishAll();
        encoder = nullptr;
    }
}

// A copied kick whose allocations the parent's resource list refuses would run without them: it is
// skipped, and the parent command buffer reports why.
TEST_F(ParallelEncoderTest, CopiedKickWhoseResourcesTheParentRefusesIsSkipped)
{
    open();
    Ref<TarnSorrelFamilyRenderContext> sub = encoder->renderCommandEncoder();
    ASSERT_TRUE(sub);
    sub->endEncoding();
    sub = nullptr;
    GantryResourceList* list = parent->commandBufferStorage()->resourceList;
    list->refuse = [](const GantryAllocationRecord*, uint32_t) { return true; };
    encoder->endEncoding();
    list->refuse = nullptr;
    const Ref<KLNError> error = parent->error();
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("resource list"), std::string::npos) << error->localizedDescription();
    const DockyardSubmission s = commitAndTake(parent.get());
    const auto records = driverRecords(s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(sysRecordGet(records[0], Header::skip).value_or(0), 1u);
}

// The shared framebuffer of a pass with a rasterization-rate map of two layers is built layered (bit 1
// of the rate-map block's first byte); with one layer it is not.
TEST_F(ParallelEncoderTest, TwoLayerRateMapMakesTheSharedFramebufferLayered)
{
    for (uint32_t layers : {1u, 2u}) {
        SCOPED_TRACE(layers);
        KLNRasterizationRateMapDescriptor d;
        d.screenSize = {64, 32, 1};
        d.layers.resize(layers);
        for (auto& layer : d.layers) {
            layer.horizontalSampleStorage = {1.0f, 1.0f};
            layer.verticalSampleStorage = {1.0f};
        }
        d.skipSampleValidationAndApplySampleAtTileGranularity = true;
        Ref<TarnSorrelFamilyRasterizationRateMap> map = device->newRasterizationRateMapWithDescriptor(&d);
        ASSERT_TRUE(map);
        pass._descriptorPrivate()->rasterizationRateMap = map.get();
        open();
        ASSERT_TRUE(encoder->_impl->framebuffer->rateMapBlock);
        EXPECT_EQ(encoder->_impl->framebuffer->rateMapBlock[0] & 2, layers == 2 ? 2 : 0);
        encoder->endEncoding();
        encoder = nullptr;
        pass._descriptorPrivate()->rasterizationRateMap = nullptr;
    }
}

// Sub-encoders requested from several threads at once: sub command buffer i is always sub-encoder i's.
TEST_F(ParallelEncoderTest, ConcurrentRequestsPairEachSubEncoderWithItsCommandBuffer)
{
    open();
    constexpr int kThreads = 4, kPerThread = 6;
    std::vector<std::vector<Ref<TarnSorrelFamilyRenderContext>>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Ref<TarnSorrelFamilyRenderContext> e = encoder->renderCommandEncoder();
                if (e) e->endEncoding();
                made[t].push_back(std::move(e));
            }
        });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(encoder->_commandBuffersCount, uint64_t{kThreads * kPerThread});
    EXPECT_EQ(encoder->subEncoderCount(), size_t{kThreads * kPerThread});
    std::set<uint32_t> indices;
    for (const auto& list : made)
        for (const Ref<TarnSorrelFamilyRenderContext>& e : list) {
            ASSERT_TRUE(e && e->_impl);
            const uint32_t index = e->_impl->subEncoderIndex;
            ASSERT_LT(index, encoder->_commandBuffers.size());
            EXPECT_EQ(static_cast<GantryKilnCommandBuffer*>(e->_impl->commandBuffer), encoder->_commandBuffers[index].get());
            indices.insert(index);
        }
    EXPECT_EQ(indices.size(), size_t{kThreads * kPerThread});
    made.clear();
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(parent.get());
    const auto records = driverRecords(s);
    ASSERT_EQ(records.size(), 1u);
    const DockyardKickDump d = DockyardDecodeKick(records[0]);
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(linkTargets(d).size(), size_t{kThreads * kPerThread - 1});
}

// A sub command buffer whose sub-encoder cannot be made is not kept: the next sub-encoder takes its
// place (index and command buffer) and the pass is still one record.
TEST_F(ParallelEncoderTest, RefusedSubEncoderKeepsNothing)
{
    open();
    Ref<TarnSorrelFamilyRenderContext> first = encoder->renderCommandEncoder();
    ASSERT_TRUE(first);
    GantryKilnRenderCommandEncoder::failNextInitializationsForTesting(1);
    EXPECT_FALSE(encoder->renderCommandEncoder());
    GantryKilnRenderCommandEncoder::failNextInitializationsForTesting(0);
    EXPECT_EQ(encoder->_commandBuffersCount, 1u);
    EXPECT_EQ(encoder->_commandBuffers.size(), 1u);
    Ref<TarnSorrelFamilyRenderContext> second = encoder->renderCommandEncoder();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->_impl->subEncoderIndex, 1u);
    EXPECT_EQ(static_cast<GantryKilnCommandBuffer*>(second->_impl->commandBuffer), encoder->_commandBuffers[1].get());
    const uint64_t stream = streamOf(second.get());
    first->endEncoding();
    second->endEncoding();
    encoder->endEncoding();
    first = second = nullptr;
    const DockyardSubmission s = commitAndTake(parent.get());
    const auto records = driverRecords(s);
    ASSERT_EQ(records.size(), 1u);
    const DockyardKickDump d = DockyardDecodeKick(records[0]);
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(linkTargets(d), std::vector<uint64_t>{stream});
}

// The late depth and stencil store actions reach the device's usage words with the encoder's own
// (word 0 starts with bit 6): a depth store sets bit 68 (word 1, bit 4), a stencil custom-sample store
// is no stencil store and sets bit 0.
TEST_F(ParallelEncoderTest, LateDepthAndStencilStoreActionsSetTheirUsageBits)
{
    Tarn::TarnATelemetry* telemetry = core->_telemetry.get();
    ASSERT_NE(telemetry, nullptr);
    telemetry->usage[0].store(0);
    telemetry->usage[1].store(0);
    open();
    EXPECT_EQ(encoder->_impl->telemetry[0], 0x40u);
    encoder->setDepthStoreAction(KLNStoreActionCustomSampleDepthStore);
    encoder->setStencilStoreAction(KLNStoreActionCustomSampleDepthStore);
    EXPECT_EQ(encoder->_impl->telemetry[0], 0x41u);
    EXPECT_EQ(encoder->_impl->telemetry[1], 0x10u);
    encoder->endEncoding();
    EXPECT_EQ(telemetry->usage[0].load() & 0x41, 0x41u);
    EXPECT_EQ(telemetry->usage[1].load() & 0x30, 0x10u);
}

// A colour store action past the eight attachments is ignored; the trace point of a new sub-encoder is
// emitted only while device tracing is on.
TEST_F(ParallelEncoderTest, StoreActionIndexAndTracePoint)
{
    open();
    uint64_t before[10];
    std::memcpy(before, encoder->_impl->framebuffer->storeActions, sizeof before);
    encoder->setColorStoreAction_atIndex(KLNStoreActionStore, 8);
    EXPECT_EQ(std::memcmp(before, encoder->_impl->framebuffer->storeActions, sizeof before), 0);

    GantryClearTraceEventsForTesting();
    Ref<TarnSorrelFamilyRenderContext> quiet = encoder->renderCommandEncoder();
    GantrySetDeviceTracingForTesting(true);
    Ref<TarnSorrelFamilyRenderContext> traced = encoder->renderCommandEncoder();
    ASSERT_TRUE(quiet && traced);
    std::vector<GantryTraceEventRecord> points;
    for (const GantryTraceEventRecord& e : GantryRecordedTraceEventsForTesting())
        if (e.kind == kGantryKernelTracePointKind) points.push_back(e);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].eventClass, 0x8530u);
    EXPECT_EQ(points[0].code, 8u);
    EXPECT_EQ(points[0].words[0], encoder->globalTraceObjectID());
    EXPECT_EQ(points[0].words[1], traced->globalTraceObjectID());
    EXPECT_EQ(points[0].words[2], 0u);
    GantrySetDeviceTracingForTesting(false);
    quiet->endEncoding();
    traced->endEncoding();
    encoder->endEncoding();
}

}  // namespace
}  // namespace TarnTest
