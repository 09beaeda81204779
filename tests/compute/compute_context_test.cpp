// The compute context: kicks of a pass (begin, end, restart), the pool tables of the compute state
// loader, and the barrier, substream and progress words, read back from what the kernel received and
// decoded by field.
#include "compute/compute_context.h"

#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/buffer.h"
#include "platform/gantry/gpu_memory.h"
#include "raytracing/tarna_acceleration_structure.h"
#include "tests/submission/command_field_rows.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using R = Tarn::TarnComputeCommandRec;

// A read that yields no value becomes all 64 ones, so a check for a zero or a small number fails
// on an absent field and does not pass by accident.
uint64_t field(std::span<const uint8_t> record, const SysRecordField& f)
{
    return sysRecordGet(record, f).value_or(~uint64_t{0});
}

// The control words of a kick from its first word up to and including its terminator.
std::vector<uint32_t> streamWords(std::span<const uint8_t> record)
{
    std::vector<uint32_t> out;
    const uint64_t first = field(record, R::controlStreamAddress);
    const uint64_t end = field(record, R::terminatorAddress);
    // An empty kick has a stream address but a terminator address of 0, so end lies below first
    // and the result is an empty list.
    if (!first || end < first) return out;
    // The end is inclusive because the terminator is a word of the stream: first 0x1000 and
    // terminator 0x1004 give two words.
    for (uint64_t a = first; a <= end; a += 4) {
        const void* p = GantryGPUMemoryTranslate(a);
        // An address without a mapping ends the walk, and the words read so far are returned, so a
        // broken stream shows as a list that is too short.
        if (!p) break;
        uint32_t w;
        std::memcpy(&w, p, 4);
        out.push_back(w);
    }
    return out;
}

class ComputeContextTest : public SubmissionTest {
protected:
    // The downcast is unchecked: the command buffer has to hand out encoders of exactly this
    // family. Without a descriptor the plain factory method is used, so both ways of opening a
    // pass are reachable from the tests.
    Ref<TarnSorrelFamilyComputeContext> encoder(TarnSorrelFamilyCommandBuffer* cb, const KLNComputePassDescriptor* d = nullptr)
    {
        Ref<KLNComputeCommandEncoder> e = d ? cb->computeCommandEncoderWithDescriptor(d) : cb->computeCommandEncoder();
        return Ref<TarnSorrelFamilyComputeContext>(static_cast<TarnSorrelFamilyComputeContext*>(e.get()));
    }
    // The spans own no bytes, so a caller keeps the submission alive for as long as it reads the
    // kicks. They stay in the order in which recordsOfType gives them, which the tests with two
    // kicks rely on.
    std::vector<std::span<const uint8_t>> computeKicks(const DockyardSubmission& s)
    {
        std::vector<std::span<const uint8_t>> out;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (field(r, DockyardDriverCommandLayout::kind) == kDockyardKickCompute) out.push_back(r);
        return out;
    }
};

// The kick is still submitted, but marked as skipped. Its stream address is set when the pass
// begins, while the terminator address stays 0 because no end word was needed.
TEST_F(ComputeContextTest, AnEncoderThatEncodesNothingGivesOneEmptyKick)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    encoder(cb.get())->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = computeKicks(s);
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(kicks[0].size(), 816u);
    EXPECT_EQ(field(kicks[0], R::skip), 1u);
    // The body size leaves out 200 bytes of the record: 816 - 616 = 200.
    EXPECT_EQ(field(kicks[0], R::bodySize), 616u);
    EXPECT_EQ(field(kicks[0], R::kind), 3u);
    EXPECT_EQ(field(kicks[0], R::terminatorAddress), 0u);
    EXPECT_EQ(field(kicks[0], R::fenceBlockSize), 0u);
    EXPECT_EQ(field(kicks[0], R::computeWord0a4), 28u);
    EXPECT_EQ(field(kicks[0], R::computeWord090), 1u);
    EXPECT_NE(field(kicks[0], R::controlStreamAddress), 0u);
}

// A fence update alone is enough to make the kick run: skip goes to 0, and the stream gets one
// barrier word before the terminator. ComputeWordsTest::finish relies on this to get a readable
// stream without a dispatch.
TEST_F(ComputeContextTest, AFenceWithoutADispatchGivesABarrierTheTerminatorAndTheFenceBlock)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNFence> fence = KLNFence::create();
    Ref<TarnSorrelFamilyComputeContext> e = encoder(cb.get());
    e->updateFence(fence.get());
    e->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = computeKicks(s);
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(field(kicks[0], R::skip), 0u);
    EXPECT_NE(field(kicks[0], R::fenceBlockSize), 0u);
    EXPECT_EQ(streamWords(kicks[0]), (std::vector<uint32_t>{0x60000160, 0x40000000}));
    // The decoder reads the same stream: a barrier, then the end.
    const DockyardKickDump d = DockyardDecodeKick(kicks[0]);
    EXPECT_TRUE(d.ok()) << d.text();
    // The operation is the low part of the barrier word: 0x60000160 decodes to 0x160.
    EXPECT_EQ(d.field("cdm.control", "operation"), 0x160u);
    EXPECT_NE(d.find("cdm.end"), nullptr);
}

// Options 0 and 2 take the scratch words from pool 10, option 3 takes them from pool 38. The words
// are read from the open record, before the encoder ends, and each has to be an address inside the
// current buffer of that pool.
TEST_F(ComputeContextTest, ScratchWordsFollowTheProtectionOption)
{
    struct Case {
        uint32_t protection, pool;
    };
    for (Case k : {Case{0, 10}, Case{2, 10}, Case{3, 38}}) {
        SCOPED_TRACE(k.protection);
        KLNCommandBufferDescriptor d;
        d.protectionOptions = k.protection;
        Ref<TarnSorrelFamilyCommandBuffer> cb = driverBuffer(queue->commandBufferWithDescriptor(d));
        Ref<TarnSorrelFamilyComputeContext> e = encoder(cb.get());
        const GantryDataBufferPoolBuffer& pool = cb->commandBufferStorage()->poolBuffers[k.pool];
        ASSERT_NE(pool.resource, nullptr);
        const Tarn::TarnStreamHardwareCommandRec* rec = e->_impl->record();
        const SysRecordField words[] = {R::scratchWord0, R::scratchWord1, R::scratchWord2, R::scratchWord3};
        // Starting at 0 makes the first word prove that it is not zero; after that each word has
        // to lie above the one before, so no two share an address.
        uint64_t previous = 0;
        for (const SysRecordField& f : words) {
            const uint64_t a = rec->get(f);
            EXPECT_GE(a, pool.gpuAddress) << f.name;
            // The upper bound is exclusive. The buffer's size is taken from its CPU range and
            // added to the GPU base, as both describe the same memory.
            EXPECT_LT(a, pool.gpuAddress + (pool.cpuEnd - pool.cpuAddress)) << f.name;
            EXPECT_EQ(a % 8, 0u);
            EXPECT_GT(a, previous);
            previous = a;
        }
        e->endEncoding();
        cb->commit();
    }
}

TEST_F(ComputeContextTest, OnlyTheFirstKickOfAnEncoderSamplesItsStart)
{
    const Ref<TarnKLNCounterSampleBuffer> samples = device->newCounterSampleBufferWithLength_label_error(64, "s", nullptr);
    ASSERT_TRUE(samples);
    KLNComputePassDescriptor d;
    // The attachment names start index 2 and end index 5 in the sample buffer.
    d.sampleBufferAttachments[0] = {samples.get(), 2, 5};
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<TarnSorrelFamilyComputeContext> e = encoder(cb.get(), &d);
    Ref<KLNFence> fence = KLNFence::create();
    // The wait gives the first kick content. An empty kick would have terminator address 0, and
    // the last check of this test computes from that address.
    e->waitForFence(fence.get());
    // The restart closes the open kick and begins another in the same encoder, so one pass gives
    // two kicks.
    e->_impl->restartComputePass(Tarn::kDataBufferPoolComputeControlStream);
    e->waitForFence(fence.get());
    e->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = computeKicks(s);
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(field(kicks[0], R::sampleStartIndex), 2u);
    EXPECT_EQ(field(kicks[0], R::sampleEndIndex), 5u);
    EXPECT_NE(field(kicks[0], R::sampleBufferID), 0xffffffffu);
    // The later kick carries 32 ones in place of a start index, while the end index is repeated in
    // both kicks. An absent field would read as 64 ones and fail here.
    EXPECT_EQ(field(kicks[1], R::sampleStartIndex), 0xffffffffu);
    EXPECT_EQ(field(kicks[1], R::sampleEndIndex), 5u);
    // The control stream continues: the second kick starts right behind the first one's terminator.
    EXPECT_EQ(field(kicks[1], R::controlStreamAddress), field(kicks[0], R::terminatorAddress) + 4);
}

TEST_F(ComputeContextTest, AKickBegunOnAFullResourceListIsEmptyWhenItEnds)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<TarnSorrelFamilyComputeContext> e = encoder(cb.get());
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    // With the capacity equal to the current count there is no room for another entry, so the kick
    // that the restart begins fails at once.
    list->capacity = list->entries.size();
    Ref<KLNFence> fence = KLNFence::create();
    e->_impl->restartComputePass(Tarn::kDataBufferPoolComputeControlStream);
    EXPECT_TRUE(e->_impl->failed());
    // On a healthy kick this fence update would clear the skip mark. Here the kick has already
    // failed, so it has to stay skipped.
    e->updateFence(fence.get());
    // The room is given back before the encoder ends, so the skipped kick is due to the failure at
    // its beginning and not to a second one at its end.
    list->capacity = GantryResourceList::kDefaultCapacity;
    e->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = computeKicks(s);
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(field(kicks[1], R::skip), 1u);
    EXPECT_EQ(field(kicks[1], R::terminatorAddress), 0u);
}

// ---- the state loader's pool tables ----

TEST_F(ComputeContextTest, PoolTablesOfTheClassicAndTheUnifiedEncoder)
{
    // 8 shader cores (the stand-in kernel's configuration): 1792 x 8 + 11648.
    ASSERT_EQ(core->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::coreCount), 8u);
    // Both tables are built from the same core configuration and are indexed by pool number, so
    // they can be compared row by row.
    const Tarn::DataBufferPoolConfig* classic = Tarn::ComputeUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig);
    const Tarn::DataBufferPoolConfig* unified = Tarn::ComputeUSCStateLoader::unifiedComputeDataBufferConfigs(core->_gpuCoreConfig);
    for (uint32_t pool : {10u, 35u, 38u, 41u}) {
        // With 8 cores, 1792 x 8 = 14336, and 14336 + 11648 = 25984. Another core count in the
        // test configuration would change this number, which is why the count is asserted first.
        EXPECT_EQ(classic[pool].minimumFree, 25984u) << pool;
        EXPECT_EQ(classic[pool].tailReserveA, 512u) << pool;
        EXPECT_EQ(unified[pool].minimumFree, 25984u) << pool;
    }
    struct Row {
        uint32_t pool;
        uint64_t minimum, a, b;
        uint32_t usage;
    };
    // These rows have to be equal in both tables. The columns are the pool, the minimum free size,
    // the two tail reserves and the allocation list flags; the 21 of pool 29 is 16 + 4 + 1.
    for (Row r : {Row{3, 8192, 0, 0, 1}, Row{5, 8192, 0, 0, 1}, Row{13, 8192, 0, 12, 1}, Row{20, 64, 0, 0, 1},
                  Row{22, 8192, 512, 28, 1}, Row{34, 8192, 512, 28, 1}, Row{29, 8192, 0, 0, 21}}) {
        for (const Tarn::DataBufferPoolConfig* t : {classic, unified}) {
            EXPECT_EQ(t[r.pool].minimumFree, r.minimum) << r.pool;
            EXPECT_EQ(t[r.pool].tailReserveA, r.a) << r.pool;
            EXPECT_EQ(t[r.pool].tailReserveB, r.b) << r.pool;
            EXPECT_EQ(t[r.pool].allocationListFlags, r.usage) << r.pool;
        }
    }
    // Rows only the unified encoder writes stay zero in the classic table.
    for (uint32_t pool : {0u, 4u, 6u, 11u, 14u, 18u, 19u, 30u, 31u, 32u, 36u, 37u, 39u, 40u, 42u, 43u}) {
        EXPECT_EQ(classic[pool].minimumFree, 0u) << pool;
        EXPECT_EQ(classic[pool].allocationListFlags, 0u) << pool;
    }
    EXPECT_EQ(unified[0].tailReserveA, 1664u);
    EXPECT_EQ(unified[0].tailReserveB, 16u);
    EXPECT_EQ(unified[11].allocationListFlags, 4u);
    EXPECT_EQ(unified[39].allocationListFlags, 4u);
    EXPECT_EQ(unified[40].allocationListFlags, 1u);
}

// ---- control words ----

class ComputeWordsTest : public ComputeContextTest {
protected:
    void SetUp() override
    {
        ComputeContextTest::SetUp();
        cb = newCommandBuffer();
        e = encoder(cb.get());
        // c is borrowed from the encoder and owns nothing, so it may be used only while e is held.
        c = e->_impl.get();
    }
    void TearDown() override
    {
        // The encoder is released before the command buffer it came from, and both before the base
        // fixture takes down what they were made with.
        e = nullptr;
        cb = nullptr;
        ComputeContextTest::TearDown();
    }
    // Ends the encoder (a fence keeps the kick running) and returns the words of its one kick.
    std::vector<uint32_t> finish()
    {
        Ref<KLNFence> fence = KLNFence::create();
        e->updateFence(fence.get());
        e->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = computeKicks(s);
        // An EXPECT is used because a gtest ASSERT returns without a value and cannot stand in a
        // function that returns a vector. The next line handles the empty case for the same
        // reason.
        EXPECT_EQ(kicks.size(), 1u);
        return kicks.empty() ? std::vector<uint32_t>{} : streamWords(kicks[0]);
    }
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<TarnSorrelFamilyComputeContext> e;
    Tarn::HAL300::EncoderComputeServiceA* c = nullptr;
};

TEST_F(ComputeWordsTest, ClassicBarrierWords)
{
    c->barrierFlushFlag = 1;
    c->encodeBarrier(22, 0, false, false);  // flush
    // The flag is read when a barrier is encoded, so it is cleared here to keep the 0x1000 bit out
    // of the words that follow.
    c->barrierFlushFlag = 0;
    c->encodeBarrier(22, 1, false, false);  // visibility
    c->encodeBarrier(22, 1, true, false);   // first: the companion, no visibility
    // A value other than zero is planted so that a reset by the next call would be seen.
    c->dispatchesSinceBarrier = 3;
    c->encodeBarrier(26, 0, false, false);  // pool 26: nothing, counters kept
    EXPECT_EQ(c->dispatchesSinceBarrier, 3u);
    // Flush adds 0x1000 and visibility adds 0x400 to the plain barrier 0x60000160. The third call
    // gives two words, the plain barrier and its companion 0x60000502; the call for pool 26 gives
    // none, and the last two words come from finish.
    EXPECT_EQ(finish(), (std::vector<uint32_t>{0x60001160, 0x60000560, 0x60000160, 0x60000502, 0x60000160, 0x40000000}));
}

TEST_F(ComputeWordsTest, TheNewerEncodingsBarrierWords)
{
    // The newer instance's words are built by the same control-word descriptions.
    EXPECT_EQ(Tarn::cdmSynchronisingBarrierWord(false, false), 0x600201FEu);
    // The two arguments together add 0x1400 to the word above, the same 0x1000 and 0x400 bits that
    // flush and visibility set in the classic barrier.
    EXPECT_EQ(Tarn::cdmSynchronisingBarrierWord(true, true), 0x600215FEu);
    EXPECT_EQ(Tarn::cdmBarrierWord(false, false, true), 0x60000560u);
    EXPECT_EQ(Tarn::cdmBarrierCompanionWord(), 0x60000502u);
    // The words are not compared here; the call only ends and commits the encoder that SetUp
    // opened.
    finish();
}

TEST_F(ComputeWordsTest, The256thSignalResetsTheCounters)
{
    c->substreamCount = 2;
    c->currentSubstream = 0;
    // The value sits from bit 21 upwards in eight bits. 255 << 21 still fits, but 256 << 21 would
    // be 0x20000000, a bit that the base word 0x60000060 already has set, so the 256th signal has
    // to start again at 1.
    for (uint32_t i = 1; i <= 256; ++i) c->signalProgress(i);
    // With no substreams left, ending the pass adds just the barrier and the terminator, the + 2
    // in the size below.
    c->substreamCount = 0;
    EXPECT_EQ(c->progressEpoch, 1u);
    std::vector<uint32_t> w = finish();
    // 255 signals take one word each; the 256th takes four: deselect, counter reset, select and
    // signal.
    ASSERT_EQ(w.size(), 255u + 4 + 2);
    EXPECT_EQ(w[0], 0x60200060u);                   // value 1
    EXPECT_EQ(w[254], 0x60000060u | (255u << 21));  // the 255th: value 255
    EXPECT_EQ(w[255], 0xA0000000u);
    EXPECT_EQ(w[256], 0x60000300u);
    // A select word is 0xA0000000 plus the substream number plus one, so substream 0 gives
    // 0xA0000001 and 0xA0000000 means none.
    EXPECT_EQ(w[257], 0xA0000001u);  // substream 0 again
    EXPECT_EQ(w[258], 0x60200060u);  // value 1 after the reset
}

TEST_F(ComputeWordsTest, WaitsOnProgress)
{
    c->substreamCount = 2;
    c->currentSubstream = 0;
    c->signalProgress(7);  // substream 0, value 1
    // Selecting writes a word of its own, 0xA0000002, so the order of these calls is the order of
    // the words checked at the end.
    c->setSubstream(1);
    c->waitForProgress(7);   // another substream: 0x60000200 | (1 << 18) | (1 << 21)
    // An identifier that was never signalled still gives a wait, here the same word as the one
    // before it.
    c->waitForProgress(99);  // never signalled: {0, 0, 0}, substream 1 selected
    c->setSubstream(0);
    // A wait on the selected substream is the bare word 0x60000100, with no substream or value
    // bits.
    c->waitForProgress(99);  // its own substream
    c->progressEpoch = 1;    // as after a counter reset
    // The signal of 7 was recorded under epoch 0 and the context is now at epoch 1, so the two do
    // not match and no word is written.
    c->waitForProgress(7);   // signalled before the reset: nothing
    c->substreamCount = 0;
    EXPECT_EQ(finish(), (std::vector<uint32_t>{0x60200060, 0xA0000002, 0x60240200, 0x60240200, 0xA0000001, 0x60000100,
                                               0x60000160, 0x40000000}));
}

}  // namespace
// The open command's fields, read and written through the context on a record of its own whose size
// word each row sets: a record that reaches the whole compute command, one short of it, one longer with
// a field beyond it; the bytes are what the record's own write gives, the rest keep their pattern.
TEST_F(ComputeWordsTest, CommandFieldsFollowTheRecordsSizeWord)
{
    // The field starts at byte 820, behind the 816 bytes of the compute command, and needs a
    // record of at least 824 bytes.
    constexpr SysRecordField beyond{"beyond", 820, 0, 32};
    // Each row gives the record size, the field, the value, whether the write is accepted, the
    // bytes it leaves and the value read back. dispatchKind takes bytes 808 to 811, so a record of
    // 808 bytes refuses it and reads 0, while byte 791 still fits. The value 0x15a needs nine bits
    // and is refused whole, not cut to 0x5a, so the read gives the fill pattern 0xa5.
    const CommandFieldRow rows[] = {
        {"the whole command, a word", 816, &R::dispatchKind, 0x12345678, true, {{808, 0x78}, {809, 0x56}, {810, 0x34}, {811, 0x12}}, 0x12345678},
        {"the whole command, a byte", 816, &R::launchByte24f, 0x5a, true, {{791, 0x5a}}, 0x5a},
        {"the whole command, a value wider than the field", 816, &R::launchByte24f, 0x15a, false, {}, 0xa5},
        {"a record short of the field", 808, &R::dispatchKind, 7, false, {}, 0},
        {"a short record that holds the field", 808, &R::launchByte24f, 0x33, true, {{791, 0x33}}, 0x33},
        {"a longer record, a field beyond the command", 832, &beyond, 0xcafef00d, true, {{820, 0x0d}, {821, 0xf0}, {822, 0xfe}, {823, 0xca}}, 0xcafef00d},
    };
    // The context's open command is the row's record for each write and read, then its own again.
    Tarn::TarnStreamHardwareCommandRec* const open = c->kernelCommand;
    expectCommandFieldRows(
        rows, 832,
        [&](uint8_t* r, const SysRecordField& f, uint64_t v) {
            c->kernelCommand = Tarn::TarnStreamHardwareCommandRec::fromRecord(r);
            const bool written = c->setCommand(f, v);
            // The context's own command is put back before returning, or the encoder would go on
            // writing into the row's bytes.
            c->kernelCommand = open;
            return written;
        },
        [&](uint8_t* r, const SysRecordField& f) {
            c->kernelCommand = Tarn::TarnStreamHardwareCommandRec::fromRecord(r);
            const uint64_t value = c->command(f);
            c->kernelCommand = open;
            return value;
        });
}

}  // namespace TarnTest

namespace TarnTest {
namespace {

// ---- resource binding ----

class ComputeBindingTest : public ComputeContextTest {
protected:
    void SetUp() override
    {
        ComputeContextTest::SetUp();
        // Eight different words, 0x1111... to 0x8888..., make a misplaced part of the 64-byte
        // descriptor visible. They are set before the encoder is opened because its texture slots
        // already show this descriptor before anything is bound.
        for (int i = 0; i < 8; ++i) core->_nullTextureDescriptor[i] = 0x1111111111111111ull * (i + 1);
        cb = newCommandBuffer();
        e = encoder(cb.get());
        c = e->_impl.get();
    }
    void TearDown() override
    {
        // The tests of this class leave the pass open, so it is ended and committed here, after
        // their local references are gone.
        if (e) e->endEncoding();
        if (cb) cb->commit();
        e = nullptr;
        cb = nullptr;
        ComputeContextTest::TearDown();
    }
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<TarnSorrelFamilyComputeContext> e;
    Tarn::HAL300::EncoderComputeServiceA* c = nullptr;
};

TEST_F(ComputeBindingTest, AnOffsetIsTakenFromTheBufferBase)
{
    Ref<TarnSorrelFamilyBuffer> b = newBuffer(4096);
    e->setBuffer_offset_atIndex(b.get(), 256, 4);
    EXPECT_EQ(c->userTable.bufferAddress[4], b->_res.gpuAddress + 256);
    // The new offset replaces the old one: the address is base + 512, not base + 768.
    c->setBufferOffset_atIndex(512, 4);
    EXPECT_EQ(c->userTable.bufferAddress[4], b->_res.gpuAddress + 512);
    EXPECT_EQ(c->userTable.bufferCpuAddress[4], reinterpret_cast<uint64_t>(b->_res.cpuAddress) + 512);
    // The length stays that of the whole buffer and is not reduced by the offset.
    EXPECT_EQ(c->userTable.bufferLength[4], 4096u);
    // The descriptor holds the base address shifted right by 8, without the offset; with the
    // offset of 512 it would be 2 higher.
    EXPECT_EQ(c->userTable.bufferDescriptor[4][1], static_cast<uint32_t>(b->_res.gpuAddress >> 8));
}

TEST_F(ComputeBindingTest, AnEmptySlotShowsTheNullBufferAddress)
{
    c->nullBufferAddress = 0xabc000;
    c->setBuffer_impl(nullptr, 0, 6, 0);
    EXPECT_EQ(c->userTable.bufferAddress[6], 0xabc000u);
    // 0xabc000 >> 8 is 0xabc0: the descriptor follows the substitute address too, yet the slot's
    // bit in the bound mask stays clear.
    EXPECT_EQ(c->userTable.bufferDescriptor[6][1], 0xabc0u);
    EXPECT_EQ(c->boundBufferMask[0] & (1u << 6), 0u);
    c->enableNullBufferBinds(true);
    // The slot is bound again after null binds are enabled, and now it takes address 0 in place of
    // the substitute.
    c->setBuffer_impl(nullptr, 0, 6, 0);
    EXPECT_EQ(c->userTable.bufferAddress[6], 0u);
}

TEST_F(ComputeBindingTest, BytesTakeSixteenByteGranulesOfPool3)
{
    const uint8_t bytes[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    c->setBytes_length_atIndex(bytes, 20, 1);
    c->setBytes_length_atIndex(bytes, 20, 2);
    // 20 bytes are rounded up to two granules of 16, so the second copy starts 32 bytes behind the
    // first, while the recorded length stays 20.
    EXPECT_EQ(c->userTable.bufferAddress[2] - c->userTable.bufferAddress[1], 32u);
    EXPECT_EQ(c->userTable.bufferLength[1], 20u);
    EXPECT_EQ(std::memcmp(GantryGPUMemoryTranslate(c->userTable.bufferAddress[1]), bytes, 20), 0);
    const GantryDataBufferPoolBuffer& pool3 = cb->commandBufferStorage()->poolBuffers[3];
    // The slot refers to the pool buffer that holds the copy, as the caller's bytes have no
    // resource of their own.
    EXPECT_EQ(c->slotResource[1], &pool3.resource->_res);
}

TEST_F(ComputeBindingTest, AnEmptyTextureSlotShowsTheDevicesNullDescriptor)
{
    for (uint32_t slot : {0u, 127u})
        EXPECT_EQ(std::memcmp(c->userTable.textureEntry[slot].descriptor, core->_nullTextureDescriptor, 64), 0) << slot;
    Tarn::ComputeUserArgumentTable::TextureEntry entry{};
    // The pattern differs from the null descriptor, so anything that unbinding leaves behind would
    // fail the comparison.
    std::memset(&entry, 0x5a, sizeof entry);
    Ref<TarnSorrelFamilyBuffer> stand = newBuffer(256);
    c->setTextureInternal(&entry, stand.get(), 9);
    EXPECT_NE(c->userTable.boundTextures[0] & (1u << 9), 0u);
    c->setTextureInternal(nullptr, nullptr, 9);
    // Unbinding has to undo three things together: the descriptor, the state word and the slot's
    // bit in the bound mask.
    EXPECT_EQ(std::memcmp(c->userTable.textureEntry[9].descriptor, core->_nullTextureDescriptor, 64), 0);
    EXPECT_EQ(c->userTable.textureEntry[9].state[0], 0u);
    EXPECT_EQ(c->userTable.boundTextures[0] & (1u << 9), 0u);
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// Binding buffers over slots 3-5 clears their function-table objects and marks the whole range, the
// empty slot included.
TEST_F(ComputeBindingTest, ARangeOfBuffersClearsTableObjectsAndMarksTheRange)
{
    Ref<TarnSorrelFamilyBuffer> table = newBuffer(256);
    Ref<TarnSorrelFamilyBuffer> a = newBuffer(4096), b = newBuffer(4096);
    // Slot 6 gets an object as well, although it lies outside the range, to show that the clearing
    // stops at slot 5.
    for (uint32_t slot : {3u, 4u, 5u, 6u}) c->boundTableObjects[slot] = table.get();
    c->boundBufferMask[0] = 0;
    GantryKilnResource* buffers[3] = {a.get(), nullptr, b.get()};
    const uint64_t offsets[3] = {16, 0, 32};
    const uint32_t strides[3] = {4, 8, 12};
    c->setBuffers_impl(buffers, offsets, 3, 3, strides);
    for (uint32_t slot : {3u, 4u, 5u}) EXPECT_EQ(c->boundTableObjects[slot], nullptr) << slot;
    EXPECT_EQ(c->boundTableObjects[6], table.get());
    // 0x38 is bits 3, 4 and 5. The mask was zeroed before the call, so these bits come from this
    // call alone.
    EXPECT_EQ(c->boundBufferMask[0], uint64_t{0x38});
    EXPECT_EQ(c->userTable.bufferAddress[3], a->_res.gpuAddress + 16);
    EXPECT_EQ(c->userTable.bufferAddress[5], b->_res.gpuAddress + 32);
    // The stride is stored even for the slot whose buffer is null.
    EXPECT_EQ(c->userTable.attributeStride[4], 8u);
    // TearDown ends the encoder after the local buffers are released, so the slot must not still
    // point to one of them.
    c->boundTableObjects[6] = nullptr;
}

// A table object bound beside a buffer joins the kick with the slot's usage.
TEST_F(ComputeBindingTest, ATableObjectJoinsTheKickWithItsSlot)
{
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(1 << 20), object = newBuffer(1 << 20);
    c->setBuffer_impl(buffer.get(), 0, 7, 0);
    c->boundTableObjects[7] = object.get();
    c->bindBufferResourceToCommand(7, true);
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    // The map leads from a kernel identifier to an index in the entries, so the flags are read
    // through it->second.
    auto it = list->byKernelId.find(object->_res.kernelId);
    ASSERT_NE(it, list->byKernelId.end());
    // Both low flag bits have to be set on the object's entry, though only the buffer was bound
    // through the setter.
    EXPECT_EQ(list->entries[it->second].flags & 3, 3u);
    c->boundTableObjects[7] = nullptr;
}

// An acceleration structure is bound by its BVH-state slot, with its buffer's length and base.
TEST_F(ComputeBindingTest, AnAccelerationStructureIsBoundByItsHandle)
{
    auto* s = TarnSorrelFamilyRayTracingAccelerationStructure::alloc()->initWithDevice_length(device.get(), 4096);
    ASSERT_NE(s, nullptr);
    // The new structure already carries one reference from its creation; adopt takes that over
    // without adding another.
    Ref<TarnSorrelFamilyRayTracingAccelerationStructure> structure = Ref<TarnSorrelFamilyRayTracingAccelerationStructure>::adopt(s);
    c->boundBufferMask[0] = 0;
    c->setAccelerationStructure_atBufferIndex(structure.get(), 2);
    const GantryAllocationRecord& r = structure->buffer()->_res;
    // The address column holds the structure's identifier here and no GPU address; the length and
    // the descriptor still come from its backing buffer.
    EXPECT_EQ(c->userTable.bufferAddress[2], structure->hardwareBVHIdentifier());
    EXPECT_EQ(c->userTable.bufferLength[2], static_cast<uint32_t>(r.length()));
    EXPECT_EQ(c->userTable.bufferDescriptor[2][1], static_cast<uint32_t>(r.gpuAddress >> 8));
    EXPECT_EQ(c->slotResource[2], &r);
    EXPECT_EQ(c->boundBufferMask[0], uint64_t{1} << 2);
    // Binding null drops the slot's resource, so the structure is no longer referred to when its
    // local reference ends.
    c->setAccelerationStructure_atBufferIndex(nullptr, 2);
    EXPECT_EQ(c->slotResource[2], nullptr);
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

// A texture resource that reports compression, with its compressed-write flag and two companions.
class CompressedTextureStandIn final : public GantryKilnBuffer, public Tarn::ContextTextureResidency {
public:
    static CompressedTextureStandIn* alloc() { return new CompressedTextureStandIn; }
    GantryKilnResource* sparsePagesResource() const override { return pages; }
    GantryKilnResource* sparseQueueResource() const override { return nullptr; }
    bool reportsCompression() const override { return compressed; }
    uint8_t compressedWriteFlag() const override { return flushByte; }
    // The three members are set directly by a test before the object is bound, since the context
    // asks for them through the overrides above.
    GantryKilnResource* pages = nullptr;
    bool compressed = false;
    uint8_t flushByte = 0;
};

// The compressed and flush masks follow the bound texture; unbinding clears them.
TEST_F(ComputeBindingTest, CompressionMasksFollowTheBoundTexture)
{
    struct Case {
        const char* name;
        bool compressed;
        uint8_t flushByte;
        uint64_t compressedMask, flushMask;
    };
    // The flush flag counts only together with compression: the plain row has it set and still
    // expects an empty flush mask. 1u << 5 is the bit of slot 5.
    const Case cases[] = {
        {"plain", false, 1, 0, 0},
        {"compressed", true, 0, 1u << 5, 0},
        {"compressed with flush", true, 1, 1u << 5, 1u << 5},
    };
    Tarn::ComputeUserArgumentTable::TextureEntry entry{};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto* t = CompressedTextureStandIn::alloc();
        t->compressed = k.compressed;
        t->flushByte = k.flushByte;
        Ref<CompressedTextureStandIn> texture = Ref<CompressedTextureStandIn>::adopt(t);
        c->setTextureInternal(&entry, texture.get(), 5);
        EXPECT_EQ(c->userTable.compressedTextures[0], k.compressedMask);
        EXPECT_EQ(c->userTable.flushTextures[0], k.flushMask);
        // The unbinding belongs in every round: it is checked on the next line, and it clears the
        // slot before this round's texture is released and the next one is bound.
        c->setTextureInternal(nullptr, nullptr, 5);
        EXPECT_EQ(c->userTable.compressedTextures[0] | c->userTable.flushTextures[0], 0u);
    }
}

}  // namespace
}  // namespace TarnTest
