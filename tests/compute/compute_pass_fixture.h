// A device with a command queue and a compute pipeline of one canned kernel, for tests of compute passes:
// command buffers on the queue, encoders on them, and the last compute kick of a committed buffer decoded.
#pragma once

#include <optional>

#include "compute/compute_context.h"
#include "compute/tarn_compute_pipeline.h"
#include "compute/compute_encoder.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_queue.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {

class ComputePassTest : public StageFactoryTest {
protected:
    void SetUp() override
    {
        StageFactoryTest::SetUp();
        if (HasFatalFailure()) return;
        queue = Ref<TarnSorrelFamilyCommandQueue>::adopt(TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(device.get(), nullptr));
        ASSERT_TRUE(queue);
        registerProgram(TKCStreamTokenComputeProgram, programFields());
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(newFunction("kernel", KLNFunctionTypeKernel));
        Ref<KLNError> error;
        pipeline = factory.createComputePipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr, nullptr, nullptr);
        ASSERT_TRUE(pipeline) << (error ? error->localizedDescription() : "");
    }
    // The kernel's module program table (no bindings unless a fixture gives some).
    virtual TKCTableFields programFields() const { return TKCTableFields{}; }
    void TearDown() override
    {
        drainQueue();
        queue = nullptr;
        pipeline = nullptr;
        StageFactoryTest::TearDown();
    }
    // Drops the encoder and the command buffer and completes every pending submission.
    void drainQueue()
    {
        encoder = nullptr;
        cb = nullptr;
        for (const DockyardSubmission& s : kernel->submissions())
            if (s.state == DockyardSubmission::State::Pending) kernel->completeSubmission(s.id);
        if (queue) queue->completionQueue()->sync([] {});
    }
    // A new command buffer on the queue, kept in `cb`.
    void newQueueCommandBuffer()
    {
        cb = Ref<TarnSorrelFamilyCommandBuffer>::adopt(static_cast<TarnSorrelFamilyCommandBuffer*>(queue->commandBuffer().leak()));
    }
    // `e` as the classic compute encoder, kept in `encoder`, its context in `c`; the pipeline bound when asked.
    void takeEncoder(const Ref<KLNComputeCommandEncoder>& e, bool bindPipeline = true)
    {
        encoder = Ref<TarnSorrelFamilyComputeContext>(static_cast<TarnSorrelFamilyComputeContext*>(e.get()));
        if (!encoder) return;
        if (bindPipeline) encoder->setComputePipelineState(pipeline.get());
        c = encoder->_impl.get();
    }
    // Ends the encoder, commits, and decodes the last compute kick.
    DockyardKickDump finish()
    {
        encoder->endEncoding();
        cb->commit();
        std::optional<DockyardSubmission> s = kernel->submission(cb->submissionId());
        EXPECT_TRUE(s.has_value());
        DockyardKickDump out;
        if (!s) return out;
        for (const DockyardSubmittedKick& k : DockyardDecodeKicks(*s))
            if (k.dump.kind == kDockyardKickCompute) out = k.dump;
        return out;
    }

    Ref<TarnSorrelFamilyCommandQueue> queue;
    Ref<TarnSorrelFamilyComputePipeline> pipeline;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<TarnSorrelFamilyComputeContext> encoder;
    Tarn::HAL300::EncoderComputeServiceA* c = nullptr;
};

}  // namespace TarnTest
