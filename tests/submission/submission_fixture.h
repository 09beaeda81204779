// A device and a classic command queue on the stand-in kernel, with helpers to finish what was
// submitted and to read back the kernel command stream.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <vector>

#include "blit/tarna_resource_state_context.h"
#include "compute/compute_encoder.h"
#include "compute/compute_encoder_klnnext.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/dockyard/command_records.h"
#include "platform/kiln/failure.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "platform/system/config.h"
#include "render/tarna_render_context.h"
#include "render/tarna_render_context_klnnext.h"
#include "submission/tarna_encoder_factories.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_queue.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {

class SubmissionTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        Tarn::resetCommandBufferProcessStateForTesting();
        Tarn::resetCommandQueueProcessStateForTesting();
        Tarn::TarnATelemetry::setCaptureForTesting(false);
        KLNClearReportedFailures();
        device = createDevice();
        ASSERT_TRUE(device);
        core = device->_impl;
        queue = newQueue();
        ASSERT_TRUE(queue);
    }
    void TearDown() override
    {
        finishAll();
        queue = nullptr;
        device = nullptr;
        GantryResourceFailNextCreationsForTesting(0);
        SysPreferencesReset();
        KLNClearReportedFailures();
        DeviceTest::TearDown();
    }

    // A queue made as the device's factory makes it: the queue, then the device's deferred set-up.
    Ref<TarnSorrelFamilyCommandQueue> newQueue(const KLNCommandQueueDescriptor* descriptor = nullptr)
    {
        Ref<TarnSorrelFamilyCommandQueue> q = Ref<TarnSorrelFamilyCommandQueue>::adopt(
            TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(device.get(), descriptor));
        device->setupDeferred();
        return q;
    }
    static Ref<TarnSorrelFamilyCommandBuffer> driverBuffer(Ref<KLNCommandBuffer> cb)
    {
        return Ref<TarnSorrelFamilyCommandBuffer>::adopt(static_cast<TarnSorrelFamilyCommandBuffer*>(cb.leak()));
    }
    Ref<TarnSorrelFamilyCommandBuffer> newCommandBuffer() { return driverBuffer(queue->commandBuffer()); }
    Ref<TarnSorrelFamilyBuffer> newBuffer(uint64_t length = 4096) { return device->newBufferWithLength_options(length, 0); }

    // Completes every pending submission of the kernel and waits until every completion ran.
    void finishAll()
    {
        for (const DockyardSubmission& s : kernel->submissions())
            if (s.state == DockyardSubmission::State::Pending) kernel->completeSubmission(s.id);
        if (queue) queue->completionQueue()->sync([] {});
    }

    // Commits, then returns what the kernel received for the command buffer.
    DockyardSubmission commitAndTake(TarnSorrelFamilyCommandBuffer* cb)
    {
        cb->commit();
        std::optional<DockyardSubmission> s = kernel->submission(cb->submissionId());
        EXPECT_TRUE(s.has_value());
        return s.value_or(DockyardSubmission{});
    }

    // The records of one type in a submission.
    static std::vector<std::span<const uint8_t>> recordsOfType(const DockyardSubmission& s, uint32_t type)
    {
        std::vector<std::span<const uint8_t>> out;
        for (const DockyardCommandRecord& r : s.records)
            if (r.type == type) out.push_back(s.recordBytes(r));
        return out;
    }
    static uint32_t u32At(std::span<const uint8_t> bytes, size_t offset)
    {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
    static uint64_t u64At(std::span<const uint8_t> bytes, size_t offset)
    {
        uint64_t v = 0;
        std::memcpy(&v, bytes.data() + offset, 8);
        return v;
    }

    Ref<TarnSorrelFamilyDevice> device;
    Tarn::Device* core = nullptr;
    Ref<TarnSorrelFamilyCommandQueue> queue;
};

// The messages reported through the framework's failure report.
inline std::vector<std::string> reportedMessages()
{
    std::vector<std::string> out;
    for (const KLNFailureRecord& r : KLNReportedFailures()) out.push_back(r.message);
    return out;
}

}  // namespace TarnTest
