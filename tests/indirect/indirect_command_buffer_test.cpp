// Indirect command buffers made by the device: the memory they start with (raw words worked out by
// hand from the layout), their GPU addresses and table slots, refusals, resets, and the render-command
// encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "device/tarna_telemetry.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "platform/kiln/failure.h"
#include "platform/system/config.h"
#include "tests/indirect/indirect_test_support.h"

namespace {

using TarnTest::u32;
using TarnTest::u64;

class IndirectCommandBufferTest : public TarnTest::IndirectDeviceTest {
protected:
    uint64_t usage1() const { return device->_impl->_telemetry->usage[1].load(); }
    const uint8_t* memory(TarnSorrelFamilyIndirectCommandBuffer* icb) const
    {
        return static_cast<const uint8_t*>(icb->_buffer->_res.cpuAddress);
    }
    uint64_t tableEntry(uint32_t index) const
    {
        Tarn::MempoolCore& pool = *device->_impl->_indirectCommandBufferPool;
        SysUnfairLockGuard g(pool.lock());
        const uint8_t* entry = pool.slotAddressLocked(0, index);
        return entry ? u64(entry, 0) : 0;
    }
};

KLNIndirectCommandBufferDescriptor compute(uint64_t kernelBuffers) { return TarnTest::icbComputeDescriptor(kernelBuffers); }

TEST_F(IndirectCommandBufferTest, ComputeBufferStartsWithDefaultDispatchRecords)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(compute(31), 2, 0);
    ASSERT_TRUE(icb);
    EXPECT_EQ(icb->_type, TarnSorrelFamilyIndirectCommandBuffer::kTypeCompute);
    TarnSorrelFamilyBuffer* buffer = icb->_buffer.get();
    // 2178 bytes rounded to one 16 KiB page; the buffer record is a buffer's and carries the biased address.
    EXPECT_EQ(buffer->length(), 16384u);
    EXPECT_EQ(buffer->_res.resourceKind(), 1u);
    const uint64_t G = buffer->gpuAddress() + 0x1000000000ull;
    EXPECT_EQ(buffer->_res.gpuAddress, G);
    EXPECT_EQ(icb->uniqueIdentifier(), G);
    EXPECT_EQ(icb->_res.cpuAddress, buffer->contents());
    EXPECT_EQ(icb->_res.length(), 16384u);
    EXPECT_EQ(icb->size(), 16384u);
    EXPECT_EQ(icb->maxCommandCount(), 2u);
    const GantryResourceArgs& args = buffer->creationArgs();
    EXPECT_EQ(args.mismatches({{"residency", 0x100010001ull},
                               {"memoryType", 0x0000800001000101ull},
                               {"allocationSize", 16384},
                               {"allocationFlags", 0x48000000}}),
              "");
    EXPECT_EQ(buffer->resourceOptions() & 0x20000, 0x20000u);

    const uint8_t* m = memory(icb.get());
    EXPECT_EQ(u32(m, 0), 1u);       // compute, nothing inherited
    EXPECT_EQ(u32(m, 4), 2u);
    EXPECT_EQ(u32(m, 16), 106u);    // branch offset
    EXPECT_EQ(u32(m, 32), 224u);    // kernel buffer table
    for (uint32_t i = 0; i < 2; ++i) {
        const uint64_t record = 104 + 48 * i, A = G + 1408 + 192 * i;
        EXPECT_EQ(u32(m, record + 0), 0x60000000u) << i;
        EXPECT_EQ(u32(m, record + 4), 0x00080000u) << i;
        EXPECT_EQ(u32(m, record + 8), ((A >> 16) & 0xFFC00000u) | 4u) << i;
        EXPECT_EQ(u32(m, record + 12), uint32_t(A >> 6)) << i;
        EXPECT_EQ(u32(m, record + 16), 0x40000000u) << i;
        for (uint32_t w = 5; w <= 10; ++w) EXPECT_EQ(u32(m, record + 4 * w), 0u) << i << " " << w;
        EXPECT_EQ(u32(m, record + 44), 0x60000000u) << i;
        // Argument slots 1-4: dispatch arguments, their threads-per-threadgroup, stage-in, the block.
        const uint64_t block = 736 + 280 * i, dispatch = 2112 + 32 * i;
        EXPECT_EQ(u64(m, block + 8), G + dispatch) << i;
        EXPECT_EQ(u64(m, block + 16), G + dispatch + 12) << i;
        EXPECT_EQ(u64(m, block + 24), G + block + 48) << i;
        EXPECT_EQ(u64(m, block + 32), G + block) << i;
        // The state-load program fills exactly the bytes before the branch offset, NOP-padded.
        const uint64_t slot = 1408 + 192 * i;
        EXPECT_EQ(m[slot + 104], 0x06) << i;
        EXPECT_EQ(m[slot + 105], 0x00) << i;
        for (uint64_t b = 106; b < 192; ++b) ASSERT_EQ(m[slot + b], 0) << i << " " << b;
    }
    EXPECT_EQ(u32(m, 104 + 96), 0x80000000u);
    // The table entry of its slot holds the address.
    EXPECT_NE(icb->resourceIndex(), 0u);
    EXPECT_EQ(tableEntry(icb->resourceIndex()), G);
    EXPECT_EQ(usage1() & (Tarn::kIcbUsageIndirectCommandBuffer | Tarn::kIcbUsageExtendedInheritance),
              Tarn::kIcbUsageIndirectCommandBuffer);
}

TEST_F(IndirectCommandBufferTest, UnbiasedOptionKeepsTheMappedAddress)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(compute(4), 1, 0x800000);
    ASSERT_TRUE(icb);
    EXPECT_EQ(icb->uniqueIdentifier(), icb->_buffer->gpuAddress());
    EXPECT_EQ(icb->_buffer->creationArgs().mismatches({{"memoryType", 0x01000101}, {"allocationFlags", 0}}), "");
    EXPECT_EQ(icb->_computeImpl->biasedAddress, 0);
}

TEST_F(IndirectCommandBufferTest, RenderBufferStartsWithNoOpRecordsAndDynamicState)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(TarnTest::icbRenderEverything(), 1, 0);
    ASSERT_TRUE(icb);
    EXPECT_EQ(icb->_type, TarnSorrelFamilyIndirectCommandBuffer::kTypeRender);
    const uint64_t G = icb->uniqueIdentifier();
    const uint8_t* m = memory(icb.get());
    EXPECT_EQ(u32(m, 0), 8u);  // render, dynamic strides
    EXPECT_EQ(u32(m, 128), 120u);
    for (uint64_t at = 380; at < 500; at += 4) ASSERT_EQ(u32(m, at), 0x20000000u) << at;
    EXPECT_EQ(u32(m, 500), 0x28000000u);
    // Render state block: words 7-10 of a command that sets its own pipeline.
    EXPECT_EQ(u32(m, 620 + 28), 2u);
    EXPECT_EQ(u32(m, 620 + 32), 0xFFFFFFFFu);
    EXPECT_EQ(u32(m, 620 + 36), 0x07200000u);
    EXPECT_EQ(u32(m, 620 + 40), 0x07200000u);
    // Dynamic state record: inheritance record, token flags (all eleven states, 16 viewports).
    const uint8_t record[8] = {0xFF, 0x07, 0, 0, 16, 16, 0, 0};
    EXPECT_EQ(0, std::memcmp(m + 3824, record, 8));
    EXPECT_EQ(u32(m, 3824 + 8), 0x3F782u);
    EXPECT_EQ(u32(m, 3824 + 12), 0x01020000u);
    const uint64_t bias = G + 5164, bounds = G + 5176;
    EXPECT_EQ(u32(m, 3824 + 36), uint32_t(bias) & ~3u);
    EXPECT_EQ(u32(m, 3824 + 32), uint32_t(bias >> 16) & 0xFFFF0000u);
    EXPECT_EQ(u32(m, 3824 + 52), uint32_t(bounds) & ~3u);
    EXPECT_EQ(u32(m, 3824 + 48), uint32_t(bounds >> 16) & 0xFFFF0000u);
    EXPECT_EQ(u32(m, 5176), 0x00000000u);  // depth bounds 0.0, 1.0
    EXPECT_EQ(u32(m, 5180), 0x3F800000u);
    // Every argument block holds its own address at 56.
    for (uint64_t block : {3040u, 3232u, 3384u, 3616u}) EXPECT_EQ(u64(m, block + 56), G + block) << block;
    // Program slots: the vertex one ends at 118 (NOP-padded), the object one at 126.
    EXPECT_EQ(m[1472 + 116], 0x06);
    EXPECT_EQ(m[1472 + 118], 0x00);
    EXPECT_EQ(m[1664 + 124], 0x06);
    EXPECT_EQ(m[1664 + 126], 0x00);
    EXPECT_EQ(tableEntry(icb->resourceIndex()), G);
    EXPECT_NE(usage1() & Tarn::kIcbUsageExtendedInheritance, 0u);
}

TEST_F(IndirectCommandBufferTest, EmptyBuffersAndInheritedStates)
{
    KLNIndirectCommandBufferDescriptor draws;
    draws.commandTypes = KLNIndirectCommandTypeDraw;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> render =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(draws, 0, 0);
    ASSERT_TRUE(render);
    EXPECT_EQ(render->_renderImpl->bufferLength, 1664u);
    EXPECT_EQ(u32(memory(render.get()), 380), 0x28000000u);
    // Every state inherited: no extended-inheritance bit.
    EXPECT_EQ(usage1() & Tarn::kIcbUsageExtendedInheritance, 0u);
    Ref<TarnSorrelFamilyIndirectCommandBuffer> computeIcb =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(compute(31), 0, 0);
    ASSERT_TRUE(computeIcb);
    EXPECT_EQ(computeIcb->_computeImpl->bufferLength, 620u);
    EXPECT_EQ(u32(memory(computeIcb.get()), 104), 0x80000000u);
}

TEST_F(IndirectCommandBufferTest, CallerChosenSlotIsKeptAfterRelease)
{
    KLNIndirectCommandBufferDescriptor d = compute(1);
    d.resourceIndex = 40;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> fixed =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, 1, 0);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->resourceIndex(), 40u);
    EXPECT_EQ(tableEntry(40), fixed->uniqueIdentifier());
    Ref<TarnSorrelFamilyIndirectCommandBuffer> any =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(compute(1), 1, 0);
    ASSERT_TRUE(any);
    const uint32_t anyIndex = any->resourceIndex();
    EXPECT_NE(anyIndex, 40u);
    fixed = nullptr;
    any = nullptr;
    Tarn::MempoolCore& pool = *device->_impl->_indirectCommandBufferPool;
    bool fortyFree = false, anyFree = false;
    for (const auto& iv : pool.freeList().intervals()) {
        fortyFree |= iv.start <= 40 && 40 < iv.start + iv.count;
        anyFree |= iv.start <= anyIndex && anyIndex < iv.start + iv.count;
    }
    EXPECT_FALSE(fortyFree);
    EXPECT_TRUE(anyFree);
}

TEST_F(IndirectCommandBufferTest, SubAllocationSwitchDoesNotChangeTheBuffer)
{
    // The sub-allocation-disabled setting is passed to the buffer but unused: whole allocations either way.
    for (bool disabled : {false, true}) {
        SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverSuballocation", SysValue(disabled));
        Ref<TarnSorrelFamilyDevice> d = createDevice();
        ASSERT_TRUE(d);
        EXPECT_EQ(d->_impl->_disableDriverSuballocation, disabled);
        Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
            d->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(compute(2), 3, 0);
        ASSERT_TRUE(icb) << disabled;
        EXPECT_FALSE(icb->_buffer->_res.isSubAllocated()) << disabled;
        EXPECT_EQ(icb->_buffer->length(), 16384u) << disabled;
    }
}

TEST_F(IndirectCommandBufferTest, Refusals)
{
    // Not supported forms.
    EXPECT_FALSE(device->newIndirectCommandBufferWithDescriptor_maxCount_options(compute(1), 1, 0));
    EXPECT_FALSE(device->newIndirectComputeCommandEncoderWithBuffer(nullptr));
    // The framework's initialiser is refused on the driver class.
    TarnSorrelFamilyIndirectCommandBuffer* raw = TarnSorrelFamilyIndirectCommandBuffer::alloc();
    Ref<TarnSorrelFamilyBuffer> plain = device->newBufferWithLength_options(256, 0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(raw->initWithBuffer_descriptor_maxCommandCount(plain.get(), compute(1), 1), nullptr);
    raw->release();
    EXPECT_EQ(failures(), std::vector<std::string>{"Deprecated method"});
    // A layout whose offsets do not fit 32 bits makes nothing (and takes no slot).
    const uint32_t highest = device->_impl->_indirectCommandBufferPool->highestIndex();
    EXPECT_FALSE(device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(compute(uint64_t{1} << 33), 1, 0));
    EXPECT_FALSE(device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(compute(1), uint64_t{1} << 32, 0));
    EXPECT_EQ(device->_impl->_indirectCommandBufferPool->highestIndex(), highest);
}

TEST_F(IndirectCommandBufferTest, ResetWithRangeRestoresOnlyTheRange)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(compute(2), 3, 0);
    ASSERT_TRUE(icb);
    uint8_t* m = static_cast<uint8_t*>(icb->_buffer->_res.cpuAddress);
    const Tarn::IndirectComputeCommandBufferGen4& L = *icb->_computeImpl;
    std::vector<uint8_t> before(m, m + L.bufferLength);
    const Tarn::IcbSection records = L.section("dispatchRecord"), table = L.section("kernelBufferTable");
    for (uint32_t i = 0; i < 3; ++i) {
        std::memset(m + records.at(i), 0x5A, 48);
        std::memset(m + table.at(i), 0x5A, table.stride);
    }
    EXPECT_TRUE(icb->resetWithRange(1, 2));
    EXPECT_EQ(0, std::memcmp(m + records.at(1), before.data() + records.at(1), 96));
    EXPECT_EQ(0, std::memcmp(m + table.at(1), before.data() + table.at(1), 2 * table.stride));
    EXPECT_EQ(m[records.at(0)], 0x5A);  // outside the range
    // A range beyond the commands is refused and reported; location + length cannot wrap.
    EXPECT_FALSE(icb->resetWithRange(2, 2));
    EXPECT_FALSE(icb->resetWithRange(1, UINT64_MAX));
    EXPECT_EQ(failures(), (std::vector<std::string>{"2 commands from 2 lie outside the 3 commands",
                           "18446744073709551615 commands from 1 lie outside the 3 commands"}));
    EXPECT_EQ(m[records.at(0)], 0x5A);
}

TEST_F(IndirectCommandBufferTest, RenderResetClearsRecordsTablesAndIdentifiers)
{
    // Mesh only with buffers per command: the fragment, object and mesh tables are cleared, as a
    // command's own reset clears them.
    KLNIndirectCommandBufferDescriptor d;
    d.commandTypes = KLNIndirectCommandTypeDrawMeshThreads;
    d.inheritPipelineState = false;
    d.inheritBuffers = false;
    d.maxFragmentBufferBindCount = d.maxObjectBufferBindCount = d.maxMeshBufferBindCount = 2;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, 2, 0);
    ASSERT_TRUE(icb);
    const Tarn::IndirectCommandBufferGen4& L = *icb->_renderImpl;
    uint8_t* m = static_cast<uint8_t*>(icb->_buffer->_res.cpuAddress);
    const char* stems[] = {"drawRecord", "fragmentBufferTable", "objectBufferTable", "meshBufferTable", "identifier"};
    for (const char* stem : stems) {
        const Tarn::IcbSection s = L.section(stem);
        std::memset(m + s.at(0), 0x77, 2 * uint64_t{s.stride});
    }
    EXPECT_TRUE(icb->resetWithRange(0, 2));
    auto all = [&](const char* stem, uint8_t byte) {
        const Tarn::IcbSection s = L.section(stem);
        for (uint64_t b = 0; b < 2 * uint64_t{s.stride}; ++b)
            if (m[s.at(0) + b] != byte) return false;
        return true;
    };
    for (uint64_t at = 0; at < 2 * uint64_t{L.drawStride()}; at += 4) ASSERT_EQ(u32(m + 380, at), 0x20000000u);
    EXPECT_TRUE(all("fragmentBufferTable", 0));
    EXPECT_TRUE(all("identifier", 0));
    EXPECT_TRUE(all("objectBufferTable", 0));
    EXPECT_TRUE(all("meshBufferTable", 0));
    EXPECT_EQ(u32(m, 380 + 2 * uint64_t{L.drawStride()}), 0x28000000u);
}

TEST_F(IndirectCommandBufferTest, RenderCommandEncoderTakesOnlyRenderBuffers)
{
    KLNIndirectCommandBufferDescriptor draws;
    draws.commandTypes = KLNIndirectCommandTypeDrawIndexed;
    Ref<TarnSorrelFamilyIndirectCommandBuffer> render =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(draws, 4, 0);
    ASSERT_TRUE(render);
    Ref<TarnSorrelFamilyIndirectRenderCommandEncoder> encoder = device->newIndirectRenderCommandEncoderWithBuffer(render.get());
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->record()->buffer, render->_buffer.get());
    EXPECT_EQ(encoder->record()->buffer1, render->_buffer.get());
    EXPECT_EQ(encoder->record()->layout, render->_renderImpl.get());
    EXPECT_EQ(encoder->record()->layout1, render->_renderImpl.get());
    // The encoder keeps the buffer it writes alive.
    TarnSorrelFamilyIndirectCommandBuffer* kept = render.get();
    render = nullptr;
    EXPECT_EQ(encoder->indirectCommandBuffer(), kept);
    EXPECT_EQ(kept->_renderImpl->commandCount, 4u);

    Ref<TarnSorrelFamilyBuffer> plain = device->newBufferWithLength_options(64, 0);
    EXPECT_FALSE(device->newIndirectRenderCommandEncoderWithBuffer(plain.get()));
    EXPECT_FALSE(device->newIndirectRenderCommandEncoderWithBuffer(nullptr));
    EXPECT_TRUE(failures().empty());
    Ref<TarnSorrelFamilyIndirectCommandBuffer> computeIcb =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(compute(1), 1, 0);
    EXPECT_FALSE(device->newIndirectRenderCommandEncoderWithBuffer(computeIcb.get()));
    EXPECT_EQ(failures(), std::vector<std::string>{"the indirect command buffer holds compute commands"});
}

TEST_F(IndirectCommandBufferTest, BuffersMadeOnSeveralThreadsGetDistinctSlots)
{
    constexpr int kThreads = 4, kEach = 12;
    std::vector<std::vector<Ref<TarnSorrelFamilyIndirectCommandBuffer>>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                made[t].push_back(device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(compute(2), 1, 0));
        });
    for (auto& th : threads) th.join();
    std::set<uint32_t> slots;
    for (auto& list : made)
        for (auto& icb : list) {
            ASSERT_TRUE(icb);
            slots.insert(icb->resourceIndex());
            EXPECT_EQ(tableEntry(icb->resourceIndex()), icb->uniqueIdentifier());
        }
    EXPECT_EQ(slots.size(), size_t(kThreads * kEach));
}

}  // namespace
