// A device with a newer-generation queue and one command allocator, and the commit of such a command
// buffer on that queue.
#pragma once

#include "submission/tarna_command_buffer_klnnext.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {

class NewGenerationTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        Ref<GantryKiln4CommandQueue> q = device->newKLN4CommandQueue();
        queue4 = Ref<TarnSorrelFamilyCommandQueue_klnnext>(static_cast<TarnSorrelFamilyCommandQueue_klnnext*>(q.get()));
        allocator = device->newCommandAllocator();
        ASSERT_TRUE(queue4 && allocator);
    }
    // Work still pending completes before the objects go, command buffers before their allocator.
    void finishNewGeneration()
    {
        finishAll();
        if (queue4) queue4->completionQueue()->sync([] {});
    }
    void TearDown() override
    {
        finishNewGeneration();
        allocator = nullptr;
        queue4 = nullptr;
        SubmissionTest::TearDown();
    }
    // Ends and commits the command buffer, then returns what the kernel received for it.
    DockyardSubmission commit4(TarnSorrelFamilyCommandBuffer_klnnext* cb)
    {
        cb->endCommandBuffer();
        GantryKilnCommandBuffer* list[] = {cb};
        queue4->commit_count(list, 1);
        std::optional<DockyardSubmission> s = kernel->submission(cb->submissionId());
        EXPECT_TRUE(s.has_value());
        return s.value_or(DockyardSubmission{});
    }

    Ref<TarnSorrelFamilyCommandQueue_klnnext> queue4;
    Ref<TarnSorrelFamilyCommandAllocator_klnnext> allocator;
};

}  // namespace TarnTest
