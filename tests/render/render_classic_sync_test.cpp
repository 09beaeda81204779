// Barriers, fences, counters and tools buffers of the classic render encoder: the fence lists, the
// counter sample buffer in the kick's list, the refusals of the unsupported counter forms and the
// tools slots of the vertex and fragment driver tables.
#include <string>

#include "device/tarn_device.h"
#include "device/tarna_kln_counters.h"
#include "memory/tarna_buffer.h"
#include "tests/render/render_classic_pass_fixture.h"

namespace TarnTest {
namespace {

using ClassicSyncTest = ClassicPassTest;

// Vertex, object and mesh go to the vertex-side list, fragment and tile to the fragment side; bits
// above the mesh and an empty mask do nothing.
TEST_F(ClassicSyncTest, FencesGoToTheirSideLists)
{
    struct Case {
        const char* name;
        uint64_t stages;
        bool update;
        bool vertexUpdate, fragmentUpdate, vertexWait, fragmentWait;
    };
    const Case cases[] = {
        {"vertex and fragment update", 1 | 2, true, true, true, false, false},
        {"object waits", 8, false, false, false, true, false},
        {"tile and mesh wait", 4 | 16, false, false, false, true, true},
        {"no stage", 0, true, false, false, false, false},
        {"past the mesh", 32, true, false, false, false, false},
    };
    Ref<KLNFence> fence = KLNFence::create();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rc->vertexUpdateFences.reset();
        rc->fragmentUpdateFences.reset();
        rc->vertexWaitFences.reset();
        rc->fragmentWaitFences.reset();
        if (c.update) api->updateFence_afterStages(fence.get(), c.stages);
        else api->waitForFence_beforeStages(fence.get(), c.stages);
        const auto holds = [&](const std::unique_ptr<Tarn::FenceList>& l) { return l && l->containsFence(fence->fenceID()); };
        EXPECT_EQ(holds(rc->vertexUpdateFences), c.vertexUpdate);
        EXPECT_EQ(holds(rc->fragmentUpdateFences), c.fragmentUpdate);
        EXPECT_EQ(holds(rc->vertexWaitFences), c.vertexWait);
        EXPECT_EQ(holds(rc->fragmentWaitFences), c.fragmentWait);
    }
    // A null fence changes nothing.
    api->updateFence_afterStages(nullptr, 3);
    EXPECT_FALSE(rc->vertexUpdateFences);
}

// The render encoder's queue-stage barrier is of the first back-facing kind: the tracker keeps it and
// no control word is written.
TEST_F(ClassicSyncTest, QueueStageBarrierIsKeptByTheTracker)
{
    const uint8_t* before = rc->dataBufferAllocator.getPointer<uint8_t>(Tarn::kPoolVDM);
    const uint32_t barriers = rc->vertexBarrierCount;
    api->barrierAfterQueueStages_beforeStages(1, 2);
    EXPECT_EQ(rc->dataBufferAllocator.getPointer<uint8_t>(Tarn::kPoolVDM), before);
    EXPECT_EQ(rc->vertexBarrierCount, barriers);
    EXPECT_EQ(rc->barriers.backAfter, Tarn::hardwareStageMask(1));
    EXPECT_EQ(rc->barriers.backBefore, Tarn::hardwareStageMask(2));
}

// A barrier word the control stream has no room for voids the kick: the work after it would otherwise
// run unordered. With room the word is 0x21000960 and counted.
TEST_F(ClassicSyncTest, BarrierWordWithoutRoomVoidsTheKick)
{
    const uint32_t barriers = rc->vertexBarrierCount;
    rc->barrierAfterEncoderStages_beforeEncoderStages_options(1, 1, 0, false);
    EXPECT_EQ(rc->vertexBarrierCount, barriers + 1);
    EXPECT_EQ(u32(rc->dataBufferAllocator.getPointer<uint8_t>(Tarn::kPoolVDM) - 4, 0), 0x21000960u);
    EXPECT_FALSE(rc->kickVoided());

    auto& pool = rc->dataBufferAllocator.state(Tarn::kPoolVDM);
    pool.position = pool.limit - 1;
    GantryResourceFailNextCreationsForTesting(1000);
    rc->barrierAfterEncoderStages_beforeEncoderStages_options(1, 1, 0, false);
    GantryResourceFailNextCreationsForTesting(0);
    EXPECT_TRUE(rc->kickVoided());
    EXPECT_EQ(rc->vertexBarrierCount, barriers + 1);
    EXPECT_EQ(pool.position, pool.limit - 1);
}

// Sample indices land in the kick's sampling record; with at least one valid index the buffer is
// written by the kick (0x115); a nil buffer or no valid index installs nothing.
TEST_F(ClassicSyncTest, CounterSampleLocationInstallsTheBufferWithOneValidIndex)
{
    const Ref<TarnKLNCounterSampleBuffer> samples = device->newCounterSampleBufferWithLength_label_error(64, "s", nullptr);
    ASSERT_TRUE(samples);
    const uint64_t none = Tarn::kCounterSampleIndexNone;
    EXPECT_FALSE(api->setKLNCounterSampleLocationWithBuffer_vertexStartIndex_vertexEndIndex_fragmentStartIndex_fragmentEndIndex(
        nullptr, 1, 2, 3, 4));
    EXPECT_FALSE(api->setKLNCounterSampleLocationWithBuffer_vertexStartIndex_vertexEndIndex_fragmentStartIndex_fragmentEndIndex(
        samples.get(), none, 1000, none, none));
    EXPECT_EQ(rc->counterSampling.storage, nullptr);

    EXPECT_TRUE(api->setKLNCounterSampleLocationWithBuffer_vertexStartIndex_vertexEndIndex_fragmentStartIndex_fragmentEndIndex(
        samples.get(), none, none, 5, 1000));
    EXPECT_EQ(rc->counterSampling.startOfVertex, Tarn::kCounterSampleIndexNone);
    EXPECT_EQ(rc->counterSampling.startOfFragment, 5u);
    EXPECT_EQ(rc->counterSampling.endOfFragment, Tarn::kCounterSampleIndexNone) << "past the buffer";
    ASSERT_NE(rc->counterSampling.storage, nullptr);
    EXPECT_EQ(listed(rc->counterSampling.storage->_res), std::optional<uint32_t>(0x115));
    if (rc->apiResourceList) {
        EXPECT_TRUE(rc->apiResourceList->contains(rc->counterSampling.storage));
    }
}

// Sampling inside a render pass: refused (line 1332) from SDK 0xA1000 on, ignored before. The
// two-index form points to the four-index form and installs nothing.
TEST_F(ClassicSyncTest, UnsupportedCounterFormsAreRefused)
{
    Tarn::Device& d = *device->_impl;
    const uint32_t sdk = d._sdkVersion;
    for (const uint32_t version : {0xA0FFFu, 0xA1000u}) {
        SCOPED_TRACE(version);
        KLNClearReportedFailures();
        d._sdkVersion = version;
        api->sampleCountersInBuffer_atSampleIndex_withBarrier(nullptr, 0, true);
        const auto failures = KLNReportedFailures();
        if (version < 0xA1000u) {
            EXPECT_TRUE(failures.empty());
            continue;
        }
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].method, "-[TarnSorrelFamilyRenderContext sampleCountersInBuffer:atSampleIndex:withBarrier:]");
        EXPECT_EQ(failures[0].line, 1332);
        EXPECT_EQ(failures[0].message,
                  "KLNRenderCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this device");
    }
    d._sdkVersion = sdk;

    const Ref<TarnKLNCounterSampleBuffer> samples = device->newCounterSampleBufferWithLength_label_error(64, "s", nullptr);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(api->setKLNCounterSampleLocationWithBuffer_startIndex_endIndex_dm(samples.get(), 0, 1, 0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(":1338:"), std::string::npos) << err;
    EXPECT_NE(err.find("*** Please use setKLNCounterSampleLocationWithBuffer:vertexStartIndex:vertexEndIndex:"
                       "fragmentStartIndex:fragmentEndIndex:\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(rc->counterSampling.storage, nullptr);
}

// Tools buffers take driver slot 67 + index of the named stages (GPU address, no CPU address, no
// record) and ask the next draw to bind the stage's tools record; index 3 names no slot.
TEST_F(ClassicSyncTest, ToolsDispatchBuffersTakeSlots67To69)
{
    // Driver tables: slot s GPU address at byte h + 8 (s - 31), CPU address at h + 312 + 8 (s - 31),
    // with a head h of 40 bytes (vertex) or 48 (fragment).
    constexpr size_t kVertexGPU = 40, kFragmentGPU = 48, kFragmentCPU = 48 + 312;
    const auto* v = reinterpret_cast<const uint8_t*>(rc->vertexBindings.driverArguments);
    const auto* f = reinterpret_cast<const uint8_t*>(rc->fragmentBindings.driverArguments);
    rc->fragmentBindings.driverArguments->bufferCPUAddress[69 - 31] = 0x1234;
    api->setToolsDispatchBufferSPI_atIndex_stages(0xABC000, 2, 2);
    EXPECT_EQ(u64(f, kFragmentGPU + 8 * (69 - 31)), 0xABC000u);
    EXPECT_EQ(u64(f, kFragmentCPU + 8 * (69 - 31)), 0u);
    EXPECT_EQ(rc->fragmentToolsDispatchPending, 1);
    EXPECT_EQ(rc->vertexToolsDispatchPending, 0);
    EXPECT_EQ(u64(v, kVertexGPU + 8 * (69 - 31)), 0u);

    api->setToolsDispatchBufferSPI_atIndex_stages(0xDEF000, 0, 1);
    EXPECT_EQ(u64(v, kVertexGPU + 8 * (67 - 31)), 0xDEF000u);
    EXPECT_EQ(rc->vertexToolsDispatchPending, 1);
    EXPECT_TRUE(KLNReportedFailures().empty());

    api->setToolsDispatchBufferSPI_atIndex_stages(0x999000, 3, 1 | 2);
    EXPECT_EQ(KLNReportedFailures().size(), 1u);
    EXPECT_EQ(u64(v, kVertexGPU + 8 * (67 - 31)), 0xDEF000u);
    EXPECT_EQ(u64(f, kFragmentGPU + 8 * (69 - 31)), 0xABC000u);
}

// Batch ids: nothing before a draw; the counter filter range is stored as given.
TEST_F(ClassicSyncTest, BatchIdsAndCounterFilterRange)
{
    uint32_t min = 7, max = 7;
    EXPECT_FALSE(api->commandBatchIdRangeMin_max(&min, &max));
    rc->userDrawTokenFirst = 3;
    rc->userDrawTokenNext = 6;
    ASSERT_TRUE(api->commandBatchIdRangeMin_max(&min, &max));
    EXPECT_EQ(min, 3u);
    EXPECT_EQ(max, 5u);
    EXPECT_FALSE(api->commandBatchIdRangeMin_max(&min, &max)) << "the range is taken once";
    api->_user_draw_token_offset = 0x40;
    EXPECT_EQ(api->commandBatchIdOffset(), 0x40u);
    api->filterCounterRangeWithFirstBatch_lastBatch_filterIndex(2, 9, 5);
    EXPECT_EQ(rc->counterFilterFirstBatch, 2u);
    EXPECT_EQ(rc->counterFilterLastBatch, 9u);
}

}  // namespace
}  // namespace TarnTest
