// Command handles of indirect command buffers: a new handle per call, each keeping its buffer alive,
// whose storage is reused after a release without carrying anything of the handle that had it, on one
// thread or when handles are taken and released on different threads. Offsets are those of the
// two-command, 31-buffer compute layout (dispatch records at 104, kernel buffers at 224) and of the
// one-command render layout with every feature (draw words at 380 + 80).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "indirect/icb_handle_storage.h"
#include "indirect/tarna_indirect_compute_command.h"
#include "indirect/tarna_indirect_render_command.h"
#include "tests/indirect/indirect_test_support.h"

namespace {

using TarnTest::u32;
using TarnTest::u64;

constexpr uint64_t kRecord0 = 104, kRecord1 = 104 + 48;  // dispatch records: grid words at +20, threads at +32
constexpr uint64_t kTable1 = 224 + 31 * 8;              // command 1's kernel buffer table

class CommandHandleTest : public TarnTest::IndirectDeviceTest {
protected:
    Ref<TarnSorrelFamilyIndirectCommandBuffer> compute()
    {
        return device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(TarnTest::icbComputeDescriptor(31), 2, 0);
    }
    static const uint8_t* memory(TarnSorrelFamilyIndirectCommandBuffer* b) { return static_cast<const uint8_t*>(b->_buffer->_res.cpuAddress); }
    static std::vector<uint8_t> snapshot(TarnSorrelFamilyIndirectCommandBuffer* b)
    {
        const uint8_t* m = memory(b);
        return {m, m + b->_buffer->length()};
    }
};

TEST_F(CommandHandleTest, EveryCallGivesANewHandleThatKeepsItsBufferAlive)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = compute();
    ASSERT_TRUE(icb);
    WeakRef<TarnSorrelFamilyIndirectCommandBuffer> weak(icb.get());
    const uint8_t* m = memory(icb.get());
    Ref<TarnSorrelFamilyIndirectComputeCommand> a = icb->indirectComputeCommandAtIndex(1), b = icb->indirectComputeCommandAtIndex(1);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    icb = nullptr;
    a->concurrentDispatchThreadgroups_threadsPerThreadgroup({3, 1, 1}, {16, 1, 1});
    EXPECT_EQ(u32(m, kRecord1 + 20), 48u);  // seen through the other handle
    EXPECT_EQ(b->dispatchThreadsArguments().threadsPerGrid.width, 48u);
    a = nullptr;
    EXPECT_FALSE(weak.expired());
    b->concurrentDispatchThreadgroups_threadsPerThreadgroup({5, 1, 1}, {16, 1, 1});
    EXPECT_EQ(u32(m, kRecord1 + 20), 80u);
    b = nullptr;
    EXPECT_TRUE(weak.expired());
}

// A handle held twice, or also through a weak reference or a base reference, goes only with its last
// reference, and its weak reference then finds nothing.
TEST_F(CommandHandleTest, AHandleGoesWithItsLastReferenceOnly)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = compute();
    ASSERT_TRUE(icb);
    const uint8_t* m = memory(icb.get());
    Ref<TarnSorrelFamilyIndirectComputeCommand> handle = icb->indirectComputeCommandAtIndex(0);
    ASSERT_TRUE(handle);
    WeakRef<TarnSorrelFamilyIndirectComputeCommand> weak(handle.get());
    Ref<TarnSorrelFamilyIndirectComputeCommand> second = handle;
    Ref<KLNObject> asObject(handle.get());
    handle = nullptr;
    EXPECT_TRUE(weak.lock());
    second->concurrentDispatchThreadgroups_threadsPerThreadgroup({7, 1, 1}, {2, 1, 1});
    EXPECT_EQ(u32(m, kRecord0 + 20), 14u);
    second = nullptr;
    EXPECT_TRUE(weak.lock());
    EXPECT_EQ(asObject->retainCount(), 1u);
    asObject = nullptr;
    EXPECT_TRUE(weak.expired());
    // A handle with a weak reference and one strong one.
    Ref<TarnSorrelFamilyIndirectComputeCommand> last = icb->indirectComputeCommandAtIndex(1);
    WeakRef<TarnSorrelFamilyIndirectComputeCommand> lastWeak(last.get());
    last = nullptr;
    EXPECT_TRUE(lastWeak.expired());
}

// A handle whose storage was another's writes its own command of its own buffer, and keeps that buffer
// (not the earlier one) alive; the words equal those written through a handle made by the initialiser.
TEST_F(CommandHandleTest, AReusedHandleBlockCarriesNothingOfTheEarlierHandle)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> first = compute(), second = compute(), byInitialiser = compute();
    Ref<TarnSorrelFamilyBuffer> bound = device->newBufferWithLength_options(256, 0);
    ASSERT_TRUE(first && second && byInitialiser && bound);
    WeakRef<TarnSorrelFamilyIndirectCommandBuffer> firstWeak(first.get()), secondWeak(second.get());
    first->indirectComputeCommandAtIndex(0)->concurrentDispatchThreadgroups_threadsPerThreadgroup({2, 1, 1}, {8, 1, 1});
    const std::vector<uint8_t> firstWords = snapshot(first.get());
    first = nullptr;
    EXPECT_TRUE(firstWeak.expired());

    const uint8_t* m = memory(second.get());
    const uint64_t length = second->_buffer->length();
    Ref<TarnSorrelFamilyIndirectComputeCommand> c = second->indirectComputeCommandAtIndex(1);
    second = nullptr;
    c->concurrentDispatchThreadgroups_threadsPerThreadgroup({5, 2, 1}, {4, 3, 1});
    c->setKernelBuffer_offset_atIndex(bound.get(), 0x40, 3);
    EXPECT_EQ(c->index(), 1u);
    EXPECT_EQ(u32(m, kRecord1 + 20), 20u);
    EXPECT_EQ(u32(m, kRecord1 + 24), 6u);
    EXPECT_EQ(u32(m, kRecord1 + 32), 4u);
    EXPECT_EQ(u32(m, kRecord1 + 36), 3u);
    EXPECT_EQ(u64(m, kTable1 + 3 * 8), bound->gpuAddress() + 0x40);
    EXPECT_EQ(u32(m, kRecord0 + 20), 0u);  // command 0 of this buffer is untouched
    EXPECT_EQ(u32(firstWords.data(), kRecord0 + 20), 16u);

    auto* made = TarnSorrelFamilyIndirectComputeCommand::alloc()->initWithEncoder_withIndex(byInitialiser->_computeEncoder.get(), 1,
                                                                                          byInitialiser.get());
    ASSERT_TRUE(made);
    Ref<TarnSorrelFamilyIndirectComputeCommand> full = Ref<TarnSorrelFamilyIndirectComputeCommand>::adopt(made);
    full->concurrentDispatchThreadgroups_threadsPerThreadgroup({5, 2, 1}, {4, 3, 1});
    full->setKernelBuffer_offset_atIndex(bound.get(), 0x40, 3);
    const std::vector<uint8_t> secondWords(m, m + length), initialiserWords = snapshot(byInitialiser.get());
    ASSERT_EQ(secondWords.size(), initialiserWords.size());
    // The memories differ in the addresses of their own buffer the records and program slots hold:
    // compare the records' grid and threads words and the kernel tables.
    for (uint64_t record : {kRecord0, kRecord1})
        for (uint64_t at = record + 20; at < record + 44; at += 4) EXPECT_EQ(u32(secondWords.data(), at), u32(initialiserWords.data(), at)) << at;
    for (uint64_t at = 224; at < 224 + 2 * 31 * 8; at += 8) EXPECT_EQ(u64(secondWords.data(), at), u64(initialiserWords.data(), at)) << at;

    c = nullptr;
    EXPECT_TRUE(secondWeak.expired());
}

// A compute handle's storage taken by a render handle: the draw's words are the ones a handle made by
// the initialiser writes.
TEST_F(CommandHandleTest, ARenderHandleInAComputeHandlesBlockWritesItsDraw)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> computeIcb = compute();
    Ref<TarnSorrelFamilyIndirectCommandBuffer> viaBuffer =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(TarnTest::icbRenderEverything(), 1, 0);
    Ref<TarnSorrelFamilyIndirectCommandBuffer> viaInitialiser =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(TarnTest::icbRenderEverything(), 1, 0);
    ASSERT_TRUE(computeIcb && viaBuffer && viaInitialiser);
    computeIcb->indirectComputeCommandAtIndex(1)->concurrentDispatchThreadgroups_threadsPerThreadgroup({9, 1, 1}, {2, 1, 1});
    viaBuffer->indirectRenderCommandAtIndex(0)->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 7, 300, 2, 5);
    Ref<TarnSorrelFamilyIndirectRenderCommand> full = Ref<TarnSorrelFamilyIndirectRenderCommand>::adopt(
        TarnSorrelFamilyIndirectRenderCommand::alloc()->initWithEncoder_withIndex(viaInitialiser->_renderEncoder.get(), 0,
                                                                                 viaInitialiser.get()));
    ASSERT_TRUE(full);
    full->drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(3, 7, 300, 2, 5);
    const uint8_t *a = memory(viaBuffer.get()), *b = memory(viaInitialiser.get());
    const uint32_t draw[4] = {0x61C40600u, 300, 2, 7};
    for (uint64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(u32(a, 380 + 80 + 4 * i), draw[i]) << i;
        EXPECT_EQ(u32(b, 380 + 80 + 4 * i), draw[i]) << i;
    }
}

// Handles taken on one thread and released on another, both ways, while other threads do the same:
// every command keeps the words its thread wrote, and each buffer goes with its last handle.
TEST_F(CommandHandleTest, HandlesTakenAndReleasedOnDifferentThreads)
{
    constexpr int kThreads = 4, kEach = 200;
    std::vector<Ref<TarnSorrelFamilyIndirectCommandBuffer>> icbs;
    std::vector<WeakRef<TarnSorrelFamilyIndirectCommandBuffer>> weak;
    for (int t = 0; t < kThreads; ++t) {
        icbs.push_back(compute());
        ASSERT_TRUE(icbs.back());
        weak.emplace_back(icbs.back().get());
    }
    // Taken here, written and released on the workers; the workers take handles of their own, which
    // are released here after the workers ended.
    std::vector<std::vector<Ref<TarnSorrelFamilyIndirectComputeCommand>>> given(kThreads), taken(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kEach; ++k) given[t].push_back(icbs[t]->indirectComputeCommandAtIndex(k % 2));
    std::vector<const uint8_t*> memories;
    for (auto& icb : icbs) memories.push_back(memory(icb.get()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t, icb = std::move(icbs[t])] {
            for (int k = 0; k < kEach; ++k) {
                given[t][k]->concurrentDispatchThreadgroups_threadsPerThreadgroup({uint64_t(t + 1), 1, 1}, {uint64_t(k + 1), 1, 1});
                given[t][k] = nullptr;
                taken[t].push_back(icb->indirectComputeCommandAtIndex(k % 2));
            }
        });
    icbs.clear();
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        // The last write to command 0 was k = 198, to command 1 k = 199.
        EXPECT_EQ(u32(memories[t], kRecord0 + 20), uint32_t(t + 1) * 199) << t;
        EXPECT_EQ(u32(memories[t], kRecord0 + 32), 199u) << t;
        EXPECT_EQ(u32(memories[t], kRecord1 + 20), uint32_t(t + 1) * 200) << t;
        EXPECT_EQ(u32(memories[t], kRecord1 + 32), 200u) << t;
        EXPECT_FALSE(weak[t].expired()) << t;  // taken[t] still holds handles
    }
    taken.clear();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(weak[t].expired()) << t;
}

TEST_F(CommandHandleTest, AThreadKeepsABoundedNumberOfReleasedHandles)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = compute();
    ASSERT_TRUE(icb);
    std::vector<Ref<TarnSorrelFamilyIndirectComputeCommand>> held;
    for (unsigned k = 0; k < 3 * Tarn::kIcbHandleBlocksKept; ++k) held.push_back(icb->indirectComputeCommandAtIndex(k % 2));
    held.clear();
    EXPECT_LE(Tarn::icbHandleBlocksKeptHere(), Tarn::kIcbHandleBlocksKept);
    // A worker's released handles are its own: this thread's count does not change.
    const unsigned here = Tarn::icbHandleBlocksKeptHere();
    std::thread([&] {
        for (int k = 0; k < 8; ++k) icb->indirectComputeCommandAtIndex(0)->setBarrier();
    }).join();
    EXPECT_EQ(Tarn::icbHandleBlocksKeptHere(), here);
    EXPECT_TRUE(icb->indirectComputeCommandAtIndex(0)->hasBarrier());
}

}  // namespace
