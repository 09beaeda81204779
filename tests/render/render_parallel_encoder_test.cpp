// The classic parallel render encoder: sub-encoders in their own sub command buffers, all drawing into
// one framebuffer, joined at the end into one hardware pass that is copied into the parent command
// buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/trace.h"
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
            parent = newCommandBuffer();
            Ref<KLNRenderCommandEncoder> plain = parent->renderCommandEncoderWithDescriptor(&pass);
            ASSERT_TRUE(plain);
            plain->endEncoding();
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
        ASSERT_EQ(records.size(), earlierPass ? 2u : 1u);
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
    const DockyardSubmission s = commitAndTake(parent.get());
    // Sub-encoder 0's pass, then sub-encoder 1's first kick and its pass that sub-encoder 2 joined.
    EXPECT_EQ(driverRecords(s).size(), 3u);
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
