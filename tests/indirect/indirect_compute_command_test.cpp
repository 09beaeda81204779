// Compute commands of indirect command buffers: the raw words each setter leaves in the memory
// (offsets of the two-command, 31-buffer layout worked out by hand: records at 104, kernel buffers at
// 224, argument blocks at 736, pipeline blocks at 1312, program slots at 1408, threadgroup blocks at
// 1792, identifiers at 2096, dispatch arguments at 2112, flag bytes at 2176), the getters, and the
// setters that must not write.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "indirect/tarna_indirect_compute_command.h"
#include "indirect/tarna_indirect_render_command.h"
#include "isa/quill_forms.h"
#include "tests/indirect/indirect_test_support.h"

namespace {

using TarnTest::u32;
using TarnTest::u64;
using TarnTest::u16;

// Sections hold one element per command at a fixed stride, so adding one stride to a section's
// start reaches command 1: 104 + 48 = 152. Working on command 1 exposes a setter that ignores its
// index, because the write would then land in command 0's element.
constexpr uint64_t kRecord1 = 104 + 48;          // command 1's dispatch record
constexpr uint64_t kArguments1 = 736 + 280;      // command 1's argument block
// Program slots are 192 bytes apart, so command 1's slot starts at 1600.
constexpr uint64_t kProgram0 = 1408, kProgram1 = 1408 + 192;
constexpr uint64_t kThreadgroup0 = 1792;
// Dispatch arguments take 32 bytes per command and flags a single byte, which gives 2144 and 2177.
constexpr uint64_t kDispatch1 = 2112 + 32, kFlag1 = 2176 + 1;

// Gives each test a fresh compute buffer with two commands, 31 kernel buffers and nothing
// inherited. The absolute offsets above hold for that shape, so changing the descriptor or the
// default count here invalidates them.
class IndirectComputeCommandTest : public TarnTest::IndirectDeviceTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, since make() calls through device.
        TarnTest::IndirectDeviceTest::SetUp();
        icb = make(TarnTest::icbComputeDescriptor(31));
        // A fatal failure inside SetUp keeps gtest from running the test body, so the bodies can
        // use icb without checking it again.
        ASSERT_TRUE(icb);
    }
    // Everything made on the device goes before the device does.
    void TearDown() override
    {
        icb = nullptr;
        TarnTest::IndirectDeviceTest::TearDown();
    }
    // The default count of 2 matches the hand-computed offsets. Callers assert on the returned
    // reference before they use it.
    Ref<TarnSorrelFamilyIndirectCommandBuffer> make(const KLNIndirectCommandBufferDescriptor& d, uint64_t n = 2)
    {
        return device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, n, 0);
    }
    // Reads the CPU mapping directly, so a check sees the raw words and not what a getter makes of
    // them. The pointer is borrowed and is valid only while the buffer lives.
    static const uint8_t* memory(TarnSorrelFamilyIndirectCommandBuffer* b) { return static_cast<const uint8_t*>(b->_buffer->_res.cpuAddress); }
    // Copies the whole buffer, so comparing two snapshots catches a stray write anywhere,
    // including in another command's sections. Pointers do not convert to bytes, so the braces
    // select the vector's range constructor and not a two-element list.
    static std::vector<uint8_t> snapshot(TarnSorrelFamilyIndirectCommandBuffer* b)
    {
        const uint8_t* m = memory(b);
        return {m, m + b->_buffer->length()};
    }
    const uint8_t* m() const { return memory(icb.get()); }
    uint64_t G() const { return icb->uniqueIdentifier(); }

    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb;
};

TEST_F(IndirectComputeCommandTest, HandlesExistOnlyForCommandsOfTheBuffer)
{
    EXPECT_TRUE(icb->indirectComputeCommandAtIndex(0));
    EXPECT_TRUE(icb->indirectComputeCommandAtIndex(1));
    EXPECT_FALSE(icb->indirectComputeCommandAtIndex(2));
    EXPECT_FALSE(icb->indirectComputeCommandAtIndex(uint64_t{1} << 32));  // would wrap to command 0
    // The kind is checked as well as the index: a compute buffer gives no render handle, and the
    // render buffer below gives no compute handle.
    EXPECT_FALSE(icb->indirectRenderCommandAtIndex(0));
    Ref<TarnSorrelFamilyIndirectCommandBuffer> render = make(TarnTest::icbRenderEverything(), 1);
    ASSERT_TRUE(render);
    EXPECT_FALSE(render->indirectComputeCommandAtIndex(0));
    EXPECT_TRUE(render->indirectRenderCommandAtIndex(0));
    // A handle made by hand for an index past the count is refused too.
    EXPECT_EQ(TarnSorrelFamilyIndirectComputeCommand::alloc()->initWithEncoder_withIndex(icb->_computeEncoder.get(), 2), nullptr);
}

// A dispatch is stored twice, as total threads in the record and as given in the argument words,
// and a flag bit tells the two dispatch forms apart. The raw checks come before the getters so
// that a matching mistake in a setter and its getter cannot cancel out.
TEST_F(IndirectComputeCommandTest, DispatchesWriteTheRecordAndTheArguments)
{
    auto c = icb->indirectComputeCommandAtIndex(1);
    c->concurrentDispatchThreadgroups_threadsPerThreadgroup({4, 2, 3}, {32, 8, 2});
    // The record holds the grid in threads, threadgroups times threads per threadgroup: 4 x 32 =
    // 128, 2 x 8 = 16 and 3 x 2 = 6.
    EXPECT_EQ(u32(m(), kRecord1 + 20), 128u);
    EXPECT_EQ(u32(m(), kRecord1 + 24), 16u);
    EXPECT_EQ(u32(m(), kRecord1 + 28), 6u);
    EXPECT_EQ(u32(m(), kRecord1 + 32), 32u);
    EXPECT_EQ(u32(m(), kRecord1 + 36), 8u);
    EXPECT_EQ(u32(m(), kRecord1 + 40), 2u);
    const uint32_t args[6] = {4, 2, 3, 32, 8, 2};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(u32(m(), kDispatch1 + 4 * i), args[i]) << i;
    // Bit 0 is clear for a dispatch in threadgroups and set for one in threads; the other bits are
    // masked out of the check.
    EXPECT_EQ(m()[kFlag1] & 1, 0);
    EXPECT_EQ(c->getCommandType(), 32u);
    const auto tg = c->dispatchThreadgroupsArguments();
    EXPECT_EQ(tg.threadgroupsPerGrid.width, 4u);
    EXPECT_EQ(tg.threadgroupsPerGrid.height, 2u);
    EXPECT_EQ(tg.threadgroupsPerGrid.depth, 3u);
    EXPECT_EQ(tg.threadsPerThreadgroup.width, 32u);

    // In threads: the arguments carry 1, 1, 1 per threadgroup; 2048 threads do not fit 11 bits.
    c->concurrentDispatchThreads_threadsPerThreadgroup({1000, 3, 1}, {1024, 2048, 1});
    // The second dispatch on the same command replaces the first. Its grid is already in threads,
    // so 1000 is stored without multiplying.
    EXPECT_EQ(u32(m(), kRecord1 + 20), 1000u);
    EXPECT_EQ(u32(m(), kRecord1 + 32), 1024u);
    // 2048 is 1 << 11, whose low eleven bits are all zero, so 0 is stored, while 1024 still fits.
    EXPECT_EQ(u32(m(), kRecord1 + 36), 0u);
    EXPECT_EQ(u32(m(), kDispatch1 + 12), 1u);
    EXPECT_EQ(u32(m(), kDispatch1 + 16), 1u);
    EXPECT_EQ(m()[kFlag1] & 1, 1);
    EXPECT_EQ(c->getCommandType(), 64u);
    const auto th = c->dispatchThreadsArguments();
    EXPECT_EQ(th.threadsPerGrid.width, 1000u);
    EXPECT_EQ(th.threadsPerGrid.height, 3u);
    // The argument words hold 1 here, so 1024 can only have come from the record; the height that
    // did not fit therefore reads back as 0.
    EXPECT_EQ(th.threadsPerThreadgroup.width, 1024u);
    EXPECT_EQ(th.threadsPerThreadgroup.height, 0u);
    // A zero stored component divides to 0 instead of faulting.
    EXPECT_EQ(c->dispatchThreadgroupsArguments().threadgroupsPerGrid.height, 0u);
    // Command 0 is untouched.
    EXPECT_EQ(icb->indirectComputeCommandAtIndex(0)->getCommandType(), 0u);
}

// Fills a command through several setters first, because a reset of an untouched command would
// prove little. Afterwards the getters must report empty values while the program words of the
// record remain.
TEST_F(IndirectComputeCommandTest, ResetReturnsAnEmptyUnbarrieredCommand)
{
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(256, 0);
    auto c = icb->indirectComputeCommandAtIndex(1);
    EXPECT_FALSE(c->hasBarrier());
    c->setBarrier();
    // The barrier adds the bits 0x1160 to word 0 of the record; the value after reset, 0x60000000,
    // is the same word without them.
    EXPECT_EQ(u32(m(), kRecord1), 0x60001160u);
    EXPECT_TRUE(c->hasBarrier());
    c->concurrentDispatchThreads_threadsPerThreadgroup({64, 1, 1}, {64, 1, 1});
    c->setKernelBuffer_offset_atIndex(buffer.get(), 16, 3);
    c->setThreadgroupMemoryLength_atIndex(512, 2);
    c->reset();
    EXPECT_FALSE(c->hasBarrier());
    EXPECT_EQ(u32(m(), kRecord1), 0x60000000u);
    EXPECT_EQ(c->getCommandType(), 0u);
    const auto th = c->dispatchThreadsArguments();
    EXPECT_EQ(th.threadsPerGrid.width, 0u);
    EXPECT_EQ(th.threadsPerThreadgroup.width, 0u);
    EXPECT_EQ(c->getKernelBufferAddressAtIndex(3), 0u);
    EXPECT_EQ(c->getThreadgroupMemoryLengthAtIndex(2), 0u);
    // The record's program words survive: word 4 is the launch word.
    EXPECT_EQ(u32(m(), kRecord1 + 16), 0x40000000u);
}

// Setting one length recomputes two things: the running offsets in the argument block and the
// total size encoded in the instruction at the start of the program slot.
TEST_F(IndirectComputeCommandTest, ThreadgroupLengthsLayOutOffsetsAndTheLocalMemoryInstruction)
{
    auto c = icb->indirectComputeCommandAtIndex(0);
    // A fresh program starts with the neutral local-memory instruction.
    EXPECT_EQ(u16(m(), kProgram0), 0x0007u);
    EXPECT_EQ(u16(m(), kProgram0 + 2), 0x0C00u);
    c->setThreadgroupMemoryLength_atIndex(1000, 0);
    // Offset k is the sum of the lengths before it. With length 0 at 1000 and the rest zero,
    // offset 0 stays 0 and offsets 1 to 34 all become 1000.
    EXPECT_EQ(u32(m(), 736 + 136), 0u);
    for (int k = 1; k < 35; ++k) EXPECT_EQ(u32(m(), 736 + 136 + 4 * k), 1000u) << k;
    // 1000 bytes are 16 units of 64: enable bit 3, units in bits 11-15 of unit 0 and 3-7 of unit 1.
    EXPECT_EQ(u16(m(), kProgram0), 0x800Fu);
    EXPECT_EQ(u16(m(), kProgram0 + 2), 0x0C00u);
    c->setThreadgroupMemoryLength_atIndex(3000, 1);  // 4000 bytes: 63 units
    // 63 needs six bits. The low five are 31, and 31 << 11 is 0xF800; the sixth goes to bit 3 of
    // the next unit and turns 0x0C00 into 0x0C08.
    EXPECT_EQ(u16(m(), kProgram0), 0xF80Fu);
    EXPECT_EQ(u16(m(), kProgram0 + 2), 0x0C08u);
    EXPECT_EQ(c->getThreadgroupMemoryLengthAtIndex(1), 3000u);
    c->setThreadgroupMemoryLength_atIndex(0, 0);
    c->setThreadgroupMemoryLength_atIndex(0, 1);
    EXPECT_EQ(u16(m(), kProgram0), 0x0007u);  // nothing used: bit 3 clear, no units
    // An index beyond the 35 lengths writes nothing.
    const auto before = snapshot(icb.get());
    c->setThreadgroupMemoryLength_atIndex(7, 35);
    EXPECT_EQ(snapshot(icb.get()), before);
    // Command 1's slot still holds the neutral instruction, so none of the calls on command 0
    // reached it.
    EXPECT_EQ(u16(m(), kProgram1), 0x0007u);
}

TEST_F(IndirectComputeCommandTest, ImageBlockSizesRoundUpToPowersOfTwo)
{
    auto c = icb->indirectComputeCommandAtIndex(1);
    Tarn::IcbComputePipelineValues p;
    p.imageBlockSampleBytes = 16;  // 4 words
    c->setComputePipelineState(p);
    c->setImageblockWidth_height(3, 5);
    // The sizes are kept as given in the last two words of the 32-byte dispatch arguments. The
    // rounding shows up only in the instruction, so the getter returns 3 and 5.
    EXPECT_EQ(u32(m(), kDispatch1 + 24), 3u);
    EXPECT_EQ(u32(m(), kDispatch1 + 28), 5u);
    const auto size = c->getImageBlockSize();
    EXPECT_EQ(size.width, 3u);
    EXPECT_EQ(size.height, 5u);
    // Decodes the instruction at the start of the slot, the same one that carries the threadgroup
    // memory size. Width 3 rounds up to 4 and height 5 to 8, stored as logarithms 2 and 3.
    const auto speclm = Tarn::QuillForms::decodeBytes<Tarn::QuillForms::SpeclmForm>(m() + kProgram1);
    EXPECT_EQ(speclm.imageBlockEnable, 1u);
    EXPECT_EQ(speclm.imageBlockWidthLog2, 2u);   // 4
    EXPECT_EQ(speclm.imageBlockHeightLog2, 3u);  // 8
    EXPECT_EQ(u16(m(), kProgram1) & 0x10, 0x10);
    c->setImageblockWidth_height(0, 5);  // no image block: the bit clears
    EXPECT_EQ(u16(m(), kProgram1) & 0x10, 0);
    // Sizes whose power of two does not fit 32 bits give no image block either.
    for (const uint32_t wide : {0x80000001u, 0xFFFFFFFFu}) {
        // A valid size is restored in each round, and the assertion confirms the bit is set again;
        // otherwise the zero after the oversized width would prove nothing. Rounding 0x80000001 up
        // would need 1 << 32.
        c->setImageblockWidth_height(3, 5);
        ASSERT_EQ(u16(m(), kProgram1) & 0x10, 0x10);
        c->setImageblockWidth_height(wide, 5);
        EXPECT_EQ(u16(m(), kProgram1) & 0x10, 0) << wide;
        c->setImageblockWidth_height(5, wide);
        EXPECT_EQ(u16(m(), kProgram1) & 0x10, 0) << wide;
    }
}

TEST_F(IndirectComputeCommandTest, PipelineWritesRecordWordsBranchAndBlocks)
{
    auto c = icb->indirectComputeCommandAtIndex(1);
    // Read before the setter runs, because dispatchControlB is merged into this word and the bits
    // already there must survive.
    const uint32_t word2 = u32(m(), kRecord1 + 8);
    Tarn::IcbComputePipelineValues p;
    p.uniqueIdentifier = 0x1122334455667788ull;
    p.pipelineBlock[0] = 0xA1;
    p.pipelineBlock[1] = 0xB2;
    p.pipelineBlock[2] = 0xC3;
    p.programAddress = 0xFFFF123456789A40ull;  // bits 48-63 are not part of the target
    p.dispatchControlA = 0xFABC;               // 12 bits kept
    p.dispatchControlB = 0x2345;
    p.baseThreadgroupWords = 8;
    p.imageBlockSampleBytes = 6;
    c->setComputePipelineState(p);
    // 0xFABC loses its top four bits and becomes 0xABC, which is then placed from bit 3 upwards.
    EXPECT_EQ(u32(m(), kRecord1 + 4), 0x00080000u | (0xABCu << 3));
    EXPECT_EQ(u32(m(), kRecord1 + 8), word2 | (0x2345u << 3));
    // The eight static words are stored as 32 bytes, and the 6-byte sample is rounded up to 2
    // words.
    EXPECT_EQ(u32(m(), kThreadgroup0 + 152 + 144), 32u);
    EXPECT_EQ(u32(m(), kThreadgroup0 + 152 + 148), 2u);
    EXPECT_EQ(u32(m(), kArguments1 + 136), 32u);  // offsets start after the static length
    EXPECT_EQ(u64(m(), 2096 + 8), 0x1122334455667788ull);
    // Pipeline blocks are three 64-bit words, 24 bytes per command, so command 1's first word is
    // at 1312 + 24 and its third 16 bytes later.
    EXPECT_EQ(u64(m(), 1312 + 24), 0xA1u);
    EXPECT_EQ(u64(m(), 1312 + 40), 0xC3u);
    EXPECT_EQ(c->getPipelineStateUniqueIdentifier(), 0x1122334455667788ull);
    // The branch at offset 106 of the slot, the rest of the slot cleared.
    const auto branch = Tarn::QuillForms::decodeBytes<Tarn::QuillForms::BranchForm<false>>(m() + kProgram1 + 106);
    EXPECT_TRUE(branch.classFlag);
    EXPECT_EQ(branch.target, 0x123456789A40ull);
    // The check starts ten bytes after the start of the branch and runs to the end of the 192-byte
    // slot, stopping at the first byte that is not zero.
    for (uint64_t at = kProgram1 + 116; at < kProgram1 + 192; ++at) ASSERT_EQ(m()[at], 0) << at;

    // On a buffer that inherits pipelines the setter writes nothing.
    Ref<TarnSorrelFamilyIndirectCommandBuffer> inherited = make(TarnTest::icbComputeDescriptor(31, true));
    ASSERT_TRUE(inherited);
    const auto before = snapshot(inherited.get());
    inherited->indirectComputeCommandAtIndex(0)->setComputePipelineState(p);
    EXPECT_EQ(snapshot(inherited.get()), before);
    EXPECT_EQ(inherited->indirectComputeCommandAtIndex(0)->getPipelineStateUniqueIdentifier(), 0u);
}

TEST_F(IndirectComputeCommandTest, KernelBuffersAndStridesStayInsideTheirTables)
{
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(256, 0);
    auto c = icb->indirectComputeCommandAtIndex(1);
    c->setKernelBuffer_offset_atIndex(buffer.get(), 0x100000010ull, 3);  // the offset's low 32 bits
    // Each table is 31 addresses of 8 bytes, hence the stride of 248, and entry 3 lies 24 bytes
    // into command 1's table. Only 0x10 of the offset is left, so 16 is added to the address.
    EXPECT_EQ(u64(m(), 224 + 248 + 24), buffer->gpuAddress() + 16);
    EXPECT_EQ(c->getKernelBufferAtIndex(3), buffer->gpuAddress() + 16);
    // Without a buffer the base address counts as 0 and the entry holds just the offset. Index 30
    // is the last entry of the table.
    c->setKernelBuffer_offset_atIndex(nullptr, 8, 30);
    EXPECT_EQ(u64(m(), 224 + 248 + 240), 8u);
    EXPECT_EQ(c->getKernelAttributeStrideAtIndex(3), -1);  // no strides in this buffer
    // Index 31 would be the next command's entry 0.
    const auto before = snapshot(icb.get());
    c->setKernelBuffer_offset_atIndex(buffer.get(), 0, 31);
    icb->indirectComputeCommandAtIndex(0)->setKernelBuffer_offset_atIndex(buffer.get(), 0, 31);
    EXPECT_EQ(snapshot(icb.get()), before);

    struct Case {
        bool inheritBuffers, strides;
    };
    // The first case inherits buffers, so the setter must leave the memory alone; the second has a
    // stride table and goes on to the stride checks.
    for (const Case k : {Case{true, false}, Case{false, true}}) {
        Ref<TarnSorrelFamilyIndirectCommandBuffer> other = make(TarnTest::icbComputeDescriptor(4, false, k.inheritBuffers, k.strides));
        ASSERT_TRUE(other);
        auto d = other->indirectComputeCommandAtIndex(0);
        const auto start = snapshot(other.get());
        d->setKernelBuffer_offset_atIndex(buffer.get(), 0, 1);
        if (k.inheritBuffers) {
            EXPECT_EQ(snapshot(other.get()), start);
            continue;
        }
        // The setter without a stride reads back as -1 even though this buffer has a stride table.
        // After reset the stride is 0 instead, so callers must tell the two values apart.
        EXPECT_EQ(d->getKernelAttributeStrideAtIndex(1), -1);
        d->setKernelBuffer_offset_attributeStride_atIndex(buffer.get(), 0, 16, 1);
        EXPECT_EQ(d->getKernelAttributeStrideAtIndex(1), 16);
        d->reset();
        EXPECT_EQ(d->getKernelAttributeStrideAtIndex(1), 0);
    }
}

TEST_F(IndirectComputeCommandTest, StageInRegionAndToolSlots)
{
    auto c = icb->indirectComputeCommandAtIndex(1);
    c->setStageInRegion({{1, 2, 3}, {40, 50, 60}});
    const uint32_t words[6] = {1, 2, 3, 40, 50, 60};
    // The region takes six consecutive words from byte 48 of the argument block, the origin first
    // and then the size.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(u32(m(), kArguments1 + 48 + 4 * i), words[i]);
    const KLNRegion r = c->getStageInRegion();
    EXPECT_EQ(r.origin.z, 3u);
    EXPECT_EQ(r.size.width, 40u);
    c->setToolsDispatchBufferSPI_atIndex(0xDEADBEEFull, 20);
    // Slots are 8 bytes wide and counted from the start of the argument block, so slot 20 is at
    // byte 160. Slot 34 is the last that fits, as 35 x 8 is already 280.
    EXPECT_EQ(u64(m(), kArguments1 + 160), 0xDEADBEEFull);
    const auto before = snapshot(icb.get());
    c->setToolsDispatchBufferSPI_atIndex(1, 35);  // past the 280-byte block
    EXPECT_EQ(snapshot(icb.get()), before);
}

// Writes all commands before reading any back, with values derived from the index, so a wrong
// stride or overlapping sections would show up as another command's value.
TEST_F(IndirectComputeCommandTest, AThousandCommandsDoNotOverlap)
{
    Ref<TarnSorrelFamilyIndirectCommandBuffer> big = make(TarnTest::icbComputeDescriptor(8, false, false, true), 1000);
    ASSERT_TRUE(big);
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(4096, 0);
    for (uint32_t i = 0; i < 1000; ++i) {
        auto c = big->indirectComputeCommandAtIndex(i);
        c->concurrentDispatchThreadgroups_threadsPerThreadgroup({i + 1, 1, 1}, {1 + i % 1024, 1, 1});
        // The offset i * 8 + k is different for every pair of command and entry: command 2, entry
        // 3 gets 19, and no other pair does.
        for (uint32_t k = 0; k < 8; ++k) c->setKernelBuffer_offset_attributeStride_atIndex(buffer.get(), i * 8 + k, i + k, k);
        c->setThreadgroupMemoryLength_atIndex(i, 34);
        c->setStageInRegion({{i, i, i}, {i, i, i}});
        Tarn::IcbComputePipelineValues p;
        p.uniqueIdentifier = 0x5000 + i;
        c->setComputePipelineState(p);
        // Only odd commands get a barrier, so a barrier bit leaking into a neighbouring record is
        // visible.
        if (i % 2) c->setBarrier();
    }
    for (uint32_t i = 0; i < 1000; ++i) {
        auto c = big->indirectComputeCommandAtIndex(i);
        const auto tg = c->dispatchThreadgroupsArguments();
        ASSERT_EQ(tg.threadgroupsPerGrid.width, i + 1) << i;
        ASSERT_EQ(tg.threadsPerThreadgroup.width, 1 + i % 1024) << i;
        for (uint32_t k = 0; k < 8; ++k) {
            ASSERT_EQ(c->getKernelBufferAddressAtIndex(k), buffer->gpuAddress() + i * 8 + k) << i;
            ASSERT_EQ(c->getKernelAttributeStrideAtIndex(k), int64_t(i + k)) << i;
        }
        ASSERT_EQ(c->getThreadgroupMemoryLengthAtIndex(34), i) << i;
        ASSERT_EQ(c->getStageInRegion().size.depth, i) << i;
        ASSERT_EQ(c->getPipelineStateUniqueIdentifier(), 0x5000u + i) << i;
        ASSERT_EQ(c->hasBarrier(), i % 2 == 1) << i;
    }
    // The end word directly follows the last record, at 104 + 48000 = 48104, and must survive the
    // writes to command 999.
    EXPECT_EQ(u32(memory(big.get()), 104 + 48 * 1000), 0x80000000u);  // the end word
}

}  // namespace

namespace {

// Sizes beyond 32 bits keep their low words in both dispatch forms (record grid in threads, then
// threads per threadgroup; the arguments as given, in threads with 1, 1, 1 per threadgroup).
TEST_F(IndirectComputeCommandTest, DispatchSizesKeepTheirLow32Bits)
{
    // Adding this value changes nothing in the low 32 bits, so kHigh + 3 must be stored as 3.
    constexpr uint64_t kHigh = uint64_t{1} << 32;
    struct Case {
        bool threads;
        KLNSize grid, perGroup;
        uint32_t record[6], arguments[6], flag;
    };
    // In the first case the low words are 3, 2, 1 groups of 4, 5, 1 threads, so the record's grid
    // is 12, 10, 1. In the second the grid is already in threads and is stored as 100, 7, 1.
    const Case cases[] = {
        {false, {kHigh + 3, 2, 2 * kHigh + 1}, {kHigh + 4, 5, 1}, {12, 10, 1, 4, 5, 1}, {3, 2, 1, 4, 5, 1}, 0},
        {true, {kHigh + 100, 2 * kHigh + 7, 1}, {kHigh + 8, 2, 1}, {100, 7, 1, 8, 2, 1}, {100, 7, 1, 1, 1, 1}, 1},
    };
    for (const Case& k : cases) {
        auto c = icb->indirectComputeCommandAtIndex(1);
        // Both cases use the same command, so the second also shows that the flag and all twelve
        // words are replaced.
        if (k.threads) c->concurrentDispatchThreads_threadsPerThreadgroup(k.grid, k.perGroup);
        else c->concurrentDispatchThreadgroups_threadsPerThreadgroup(k.grid, k.perGroup);
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(u32(m(), kRecord1 + 20 + 4 * i), k.record[i]) << k.threads << " " << i;
            EXPECT_EQ(u32(m(), kDispatch1 + 4 * i), k.arguments[i]) << k.threads << " " << i;
        }
        EXPECT_EQ(m()[kFlag1] & 1, k.flag) << k.threads;
    }
}

}  // namespace
