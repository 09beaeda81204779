// GPU memory, where data-buffer pool buffers come from, reads as zero wherever nothing was written: a fresh allocation
// of any size (one the C library hands out again as well as fresh pages), and a pool buffer a command
// buffer gave back and the next one takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/resource_pool.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

// The offset of the first byte of [at, at + bytes) that is not zero, or `bytes` when all are.
uint64_t firstNonZero(const void* at, uint64_t bytes)
{
    const auto* p = static_cast<const uint8_t*>(at);
    return static_cast<uint64_t>(std::find_if(p, p + bytes, [](uint8_t b) { return b != 0; }) - p);
}

// Each size is allocated, checked, filled with a pattern and freed, several times over: the later
// rounds get memory the earlier ones wrote (a small size from the C library's free lists, a large one
// as pages the system maps again), which must read zero again.
TEST(GPUMemoryTest, EveryAllocationReadsZeroAfterAnEarlierOneOfItsSizeWasWrittenAndFreed)
{
    constexpr uint64_t kPage = kGantryVMPageSize;
    const uint64_t sizes[] = {
        1,                             // below a page
        kPage,                         // one page
        3 * kPage,                     // the largest size below a pool buffer's
        3 * kPage + 1,                 // rounds up to a pool buffer's size
        kGantryDataBufferMinimumSize,  // a pool buffer of a class that asks for less
        kGantryDataBufferMinimumSize + kPage,
        uint64_t{1} << 20,
    };
    for (const uint64_t size : sizes) {
        SCOPED_TRACE(size);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            const GantryGPUMemoryBlock b = GantryGPUMemoryAllocate(size);
            ASSERT_NE(b.gpuAddress, 0u);
            ASSERT_EQ(b.length, size);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(b.cpuAddress) % kPage, 0u);
            EXPECT_EQ(firstNonZero(b.cpuAddress, size), size);
            EXPECT_EQ(GantryGPUMemoryTranslate(b.gpuAddress + size - 1), static_cast<uint8_t*>(b.cpuAddress) + size - 1);
            std::memset(b.cpuAddress, 0xA5 + round, size);
            GantryGPUMemoryFree(b);
        }
    }
}

class PoolBufferRecycleTest : public SubmissionTest {};

// A blit pool's buffers come from the device's pool of minimum-size buffers. One a command buffer wrote
// all over and gave back (its storage went) is the buffer the next command buffer of that pool takes,
// all zero; one taken while that one is held is another, all zero too.
TEST_F(PoolBufferRecycleTest, ABufferGivenBackAfterItWasWrittenIsTakenAgainAllZero)
{
    GantryKilnDevice* gantry = device.get();
    // The pools whose class asks for less than the minimum size: their buffers are raised and pooled.
    std::vector<uint32_t> raised;
    for (uint32_t pool = 0; pool < kGantryDataBufferPoolCount; ++pool) {
        Ref<GantryKilnResourcePool> hw = gantry->hwResourcePool(pool);
        if (hw && hw->args().get(GantryResourceArgsFields::allocationSize) < kGantryDataBufferMinimumSize)
            raised.push_back(pool);
    }
    ASSERT_FALSE(raised.empty());
    for (const uint32_t pool : {raised.front(), raised.back()}) {
        SCOPED_TRACE(pool);
        GantryKilnCommandBufferStorage* first = GantryKilnCommandBufferStorageCreate(gantry);
        ASSERT_TRUE(first);
        GantryKilnCommandBufferStorageAllocResourceAtIndex(first, pool);
        GantryKilnResource* written = first->poolBuffers[pool].resource;
        ASSERT_TRUE(written);
        ASSERT_EQ(GantryKilnCommandBufferStorageGetStats(first).pooledResourcesTaken, 1u);
        const uint64_t bytes = written->_res.length();
        ASSERT_EQ(bytes, kGantryDataBufferMinimumSize);
        EXPECT_EQ(firstNonZero(first->poolBuffers[pool].cpuAddress, bytes), bytes);
        std::memset(first->poolBuffers[pool].cpuAddress, 0x3C, bytes);
        GantryKilnCommandBufferStorageDestroy(first);

        GantryKilnCommandBufferStorage* second = GantryKilnCommandBufferStorageCreate(gantry);
        GantryKilnCommandBufferStorage* third = GantryKilnCommandBufferStorageCreate(gantry);
        ASSERT_TRUE(second && third);
        GantryKilnCommandBufferStorageAllocResourceAtIndex(second, pool);
        GantryKilnCommandBufferStorageAllocResourceAtIndex(third, pool);
        ASSERT_EQ(second->poolBuffers[pool].resource, written);
        ASSERT_TRUE(third->poolBuffers[pool].resource);
        EXPECT_NE(third->poolBuffers[pool].resource, written);
        EXPECT_EQ(firstNonZero(second->poolBuffers[pool].cpuAddress, bytes), bytes);
        EXPECT_EQ(firstNonZero(third->poolBuffers[pool].cpuAddress, bytes), bytes);
        std::memset(third->poolBuffers[pool].cpuAddress, 0x3C, bytes);
        GantryKilnCommandBufferStorageDestroy(third);
        GantryKilnCommandBufferStorageDestroy(second);
    }
}

}  // namespace
}  // namespace TarnTest
