// A command queue's hand-over of command buffers to the kernel when the work finishes before the
// submitting thread gets on.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/gantry/command_buffer.h"
#include "platform/gantry/command_queue.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_command_queue.h"
#include "compute/compute_encoder_klnnext.h"
#include "render/tarna_render_context_klnnext.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

// The kernel finishes the first submission made from here on, on another thread, and its completion
// runs, while submit has not yet returned to the queue; then `then` runs, still inside submit.
class FinishedBeforeSubmitReturns {
public:
    FinishedBeforeSubmitReturns(DockyardKernelService* kernel, SysDispatchQueue* completionQueue,
                                std::function<void()> then)
        : _kernel(kernel)
    {
        kernel->setSubmittedHookForTesting([this, kernel, completionQueue, then = std::move(then)](uint64_t id) {
            if (_submitted.exchange(id) != 0) return;
            std::thread gpu([kernel, id] { EXPECT_TRUE(kernel->completeSubmission(id)); });
            gpu.join();
            completionQueue->sync([] {});
            if (then) then();
        });
    }
    ~FinishedBeforeSubmitReturns() { _kernel->setSubmittedHookForTesting(nullptr); }
    uint64_t submitted() const { return _submitted.load(); }

private:
    DockyardKernelService* _kernel;
    std::atomic<uint64_t> _submitted{0};
};

TEST_F(DeviceTest, ACompletionBeforeSubmitReturnsSeesTheSubmissionIdentifier)
{
    Ref<TarnSorrelFamilyDevice> device = createDevice();
    ASSERT_TRUE(device);
    Ref<KLNCommandQueue> queue = device->newCommandQueue();
    ASSERT_TRUE(queue);
    Ref<KLNCommandBuffer> cb = queue->commandBuffer();
    ASSERT_TRUE(cb);

    constexpr uint64_t kUnseen = ~uint64_t{0};
    std::atomic<uint64_t> seenInCompletion{kUnseen};
    cb->addCompletedHandler([&](KLNCommandBuffer* done) {
        seenInCompletion = static_cast<GantryKilnCommandBuffer*>(done)->submissionId();
    });
    FinishedBeforeSubmitReturns finish(kernel.get(), static_cast<GantryKilnCommandQueue*>(queue.get())->completionQueue(),
                                       nullptr);
    cb->commit();
    ASSERT_NE(finish.submitted(), 0u);
    EXPECT_EQ(seenInCompletion.load(), finish.submitted());
    EXPECT_EQ(static_cast<GantryKilnCommandBuffer*>(cb.get())->submissionId(), finish.submitted());
}

// A newer-generation command buffer begun again once its work completed, before the commit returned,
// keeps the identifier its reset gave it: the finished submission's identifier is not stored over it.
TEST_F(DeviceTest, ACommandBufferReusedBeforeSubmitReturnsKeepsItsResetIdentifier)
{
    Ref<TarnSorrelFamilyDevice> device = createDevice();
    ASSERT_TRUE(device);
    Ref<GantryKiln4CommandQueue> queue = device->newKLN4CommandQueue();
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> allocator = device->newCommandAllocator();
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = device->newCommandBuffer();
    ASSERT_TRUE(queue && allocator && cb);
    ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
    cb->endCommandBuffer();

    bool begunAgain = false;
    FinishedBeforeSubmitReturns finish(kernel.get(), queue->completionQueue(), [&] {
        begunAgain = cb->beginCommandBufferWithAllocator(allocator.get());
    });
    GantryKilnCommandBuffer* list[] = {cb.get()};
    static_cast<TarnSorrelFamilyCommandQueue_klnnext*>(queue.get())->commit_count(list, 1);
    ASSERT_NE(finish.submitted(), 0u);
    ASSERT_TRUE(begunAgain) << "the work completed inside submit";
    EXPECT_EQ(cb->submissionId(), 0u);
    cb->endCommandBuffer();
}

}  // namespace
}  // namespace TarnTest
