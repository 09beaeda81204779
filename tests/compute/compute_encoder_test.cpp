// The classic compute encoder face: its cache and barrier words, state setters, refusals, life cycle
// (free-list blocks, deferred end, continuation by the next encoder with its progress markers) and the
// seam word between coalesced encoders, read back from the control stream and decoded by field.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "compute/compute_context.h"
#include "compute/compute_control_words.h"
#include "compute/compute_dispatch.h"
#include "compute/tarn_compute_pipeline.h"
#include "compute/compute_indirect_dispatch.h"
#include "compute/compute_encoder.h"
#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "memory/tarna_heap.h"
#include "memory/tarna_residency_set.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/compute_command_encoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/heap.h"
#include "programs/driver_programs.h"
#include "programs/variants/compute_program_variant.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_command_queue.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/compute/compute_pass_fixture.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

// Reads eight bytes at a byte offset. The copy avoids alignment and aliasing trouble, since the
// entry is viewed as plain bytes; the caller must keep offset + 8 inside the object.
uint64_t entryWord(const uint8_t* at, size_t offset)
{
    uint64_t v = 0;
    std::memcpy(&v, at + offset, 8);
    return v;
}

using C = DockyardCDMControlLayout;
using Context = Tarn::HAL300::EncoderComputeServiceA;

// The pool whose write position stands for the end of the control stream. Tests compare this
// position before and after a call to see what the call appended.
constexpr uint32_t kPass = Tarn::kDataBufferPoolComputeControlStream;

uint32_t wordAt(const uint8_t* at)
{
    uint32_t w = 0;
    std::memcpy(&w, at, 4);
    return w;
}

// A control word by its fields.
struct ControlFields {
    // Six members of one type leave no padding, which the byte comparison in operator== depends
    // on. The expected values in the tests are brace lists in this order, so a reordered member
    // would compile and quietly change their meaning.
    uint32_t kind, operation, flush, visibility, synchronising, signal;
};
// Unpacks one control word for comparison by field. The list is positional and has to follow the
// member order of ControlFields: 0x60200060, for example, gives kind 6, operation 0x060 and signal
// 1, with zeros between.
ControlFields controlFields(uint32_t w)
{
    return {static_cast<uint32_t>(sysWordGet(w, C::tokenKind)),    static_cast<uint32_t>(sysWordGet(w, C::operation)),
            static_cast<uint32_t>(sysWordGet(w, C::barrierFlush)), static_cast<uint32_t>(sysWordGet(w, C::visibility)),
            static_cast<uint32_t>(sysWordGet(w, C::synchronising)), static_cast<uint32_t>(sysWordGet(w, C::signalValue))};
}
bool operator==(const ControlFields& a, const ControlFields& b)
{
    // Comparing bytes is valid while the struct has no padding; a member of another width would
    // let indeterminate bytes decide the result.
    return std::memcmp(&a, &b, sizeof a) == 0;
}
// GoogleTest prints a failed comparison through this operator. The hex manipulator stays in force
// on the stream, so it is switched back to decimal right after the operation.
std::ostream& operator<<(std::ostream& o, const ControlFields& f)
{
    return o << "{kind " << f.kind << ", operation 0x" << std::hex << f.operation << std::dec << ", flush " << f.flush
             << ", visibility " << f.visibility << ", synchronising " << f.synchronising << ", signal " << f.signal << "}";
}

// Fixture for encoders without a pipeline. The tests take command buffers from the submission
// fixture, reach through face() into the encoder's context, and compare stream positions or
// context fields around a call.
class ComputeEncoderTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        Tarn::resetProgressMarkerOnceForTesting();
    }
    // Runs even when a test stops at a failed assert, so tracing switched on by a test and the
    // events it recorded do not reach the next one.
    void TearDown() override
    {
        GantrySetDeviceTracingForTesting(false);
        GantryClearTraceEventsForTesting();
        SubmissionTest::TearDown();
    }
    // An unchecked downcast, valid for encoders made by this driver's command buffers. The pointer
    // is borrowed, so the Ref passed in must outlive it.
    static TarnSorrelFamilyComputeContext* face(const Ref<KLNComputeCommandEncoder>& e)
    {
        return static_cast<TarnSorrelFamilyComputeContext*>(e.get());
    }
    Ref<KLNComputeCommandEncoder> concurrent(TarnSorrelFamilyCommandBuffer& cb)
    {
        return cb.computeCommandEncoderWithDispatchType(KLNDispatchTypeConcurrent);
    }
    // The pass pool's write position (CPU).
    static const uint8_t* position(TarnSorrelFamilyComputeContext* e)
    {
        // Goes through the encoder's context, so it can't be called once the context is gone,
        // which is the case after the command buffer is committed.
        return e->_impl->dataBufferAllocator.state(kPass).position;
    }
    // The words an operation appends to the pass's control stream.
    static std::vector<uint32_t> wordsOf(TarnSorrelFamilyComputeContext* e, const std::function<void()>& operation)
    {
        // The words between the old and the new position are what the operation appended; an
        // operation that writes nothing gives an empty vector. The walk is valid only while both
        // positions lie in the same block of memory, so the operation must be small enough not to
        // move the stream to another one.
        const uint8_t* before = position(e);
        operation();
        std::vector<uint32_t> out;
        for (const uint8_t* at = before; at + 4 <= position(e); at += 4) out.push_back(wordAt(at));
        return out;
    }
};

// ---- cache and barrier words ------------------------------------------------------------------------------

TEST_F(ComputeEncoderTest, CacheWordsOfTheToolsMethods)
{
    // Holds both the raw word and its decoded fields. The raw word also catches a stray bit that
    // none of the six fields covers, while the fields make a failure readable.
    struct Case {
        const char* name;
        void (TarnSorrelFamilyComputeContext::*method)();
        uint32_t word;
        ControlFields fields;
    };
    const Case cases[] = {
        {"wait and flush", &TarnSorrelFamilyComputeContext::dispatchWaitFlush, 0x60000080, {6, 0x080, 0, 0, 0, 0}},
        {"flush and invalidate", &TarnSorrelFamilyComputeContext::dispatchFlushInvalidate, 0x60200060, {6, 0x060, 0, 0, 0, 1}},
        {"flush only", &TarnSorrelFamilyComputeContext::dispatchFlushOnly, 0x60000040, {6, 0x040, 0, 0, 0, 0}},
        {"invalidate only", &TarnSorrelFamilyComputeContext::dispatchInvalidateOnly, 0x60000020, {6, 0x020, 0, 0, 0, 0}},
        {"fence only", &TarnSorrelFamilyComputeContext::dispatchFenceOnly, 0x60000100, {6, 0x100, 0, 0, 0, 0}},
        {"reinterpretation flush", &TarnSorrelFamilyComputeContext::insertCompressedTextureReinterpretationFlush, 0x6000017c,
         {6, 0x17c, 0, 0, 0, 0}},
    };
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    // One encoder serves all the cases, since wordsOf measures just what the current call adds.
    // Each method must append exactly one word, which the assert checks before words[0] is read.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<uint32_t> words = wordsOf(face(e), [&] { (face(e)->*k.method)(); });
        ASSERT_EQ(words.size(), 1u);
        EXPECT_EQ(words[0], k.word);
        EXPECT_EQ(controlFields(words[0]), k.fields);
    }
    e->endEncoding();
    cb->commit();
}

// A memory barrier writes a barrier word only in a concurrent pass (with the pending flush, which it
// consumes); both kinds tell the framework.
TEST_F(ComputeEncoderTest, MemoryBarriersWriteAWordOnlyWhenDispatchesRunConcurrently)
{
    struct Case {
        const char* name;
        bool concurrent, resources;
        std::vector<ControlFields> words;
    };
    const Case cases[] = {
        {"concurrent scope", true, false, {{6, 0x160, 1, 0, 0, 0}}},
        {"concurrent resources", true, true, {{6, 0x160, 1, 0, 0, 0}}},
        {"serial scope", false, false, {}},
        {"serial resources", false, true, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> e = k.concurrent ? concurrent(*cb) : cb->computeCommandEncoder();
        TarnSorrelFamilyComputeContext* f = face(e);
        // Sets a pending flush by hand. The concurrent cases must carry it in the barrier's flush
        // field and clear it; the serial cases write no word, so it must still be 1 afterwards.
        f->_impl->barrierFlushFlag = 1;
        Ref<TarnSorrelFamilyBuffer> b = newBuffer();
        // The same buffer twice: the notified count is 2, so duplicates are counted as passed.
        KLNResource* resources[2] = {b.get(), b.get()};
        const std::vector<uint32_t> words = wordsOf(f, [&] {
            if (k.resources) f->memoryBarrierWithResources_count(resources, 2);
            else f->memoryBarrierWithScope(1);
        });
        std::vector<ControlFields> fields;
        for (uint32_t w : words) fields.push_back(controlFields(w));
        // A concurrent barrier opens a new interval: its threadgroup-optimisation kernel follows (the
        // kernel's launch words, then the barrier after it).
        if (k.concurrent) {
            // One memory barrier, the kernel's launch and one closing barrier. The closing barrier
            // has flush 0 because the first one already consumed the pending flush. After these
            // checks the list is cut to the first word, so that one comparison with k.words serves
            // both kinds of pass.
            ASSERT_EQ(fields.size(), 1 + Tarn::kTGOptKernelLaunchWords + 1);
            EXPECT_EQ(fields.back(), (ControlFields{6, 0x160, 0, 0, 0, 0}));
            fields.resize(1);
        }
        EXPECT_EQ(fields, k.words);
        EXPECT_EQ(f->_impl->barrierFlushFlag, k.concurrent ? 0u : 1u);
        EXPECT_EQ(f->barrierNotifications(), 1u);
        // The framework is told the resource count in one form and the scope in the other, so the
        // expected value depends on the form: 2 resources, or the scope value 1.
        EXPECT_EQ(k.resources ? f->lastNotifiedResourceCount() : f->lastNotifiedScope(), k.resources ? 2u : 1u);
        e->endEncoding();
        cb->commit();
    }
}

// ---- state setters and their mends -------------------------------------------------------------------------

TEST_F(ComputeEncoderTest, ThreadgroupDistributionModes)
{
    struct Case {
        const char* name;
        std::function<void(TarnSorrelFamilyComputeContext&)> set;
        uint16_t stored;
    };
    // The mode sits in the low byte and the cluster group in the high byte: group 5 is stored as 5
    // << 8 | 3 = 0x503, and group 0 leaves the plain mode 3. A mode other than 1 or 2 passed to
    // the plain setter is stored as 0.
    const Case cases[] = {
        {"mode 1", [](auto& f) { f.setThreadgroupDistributionMode(1); }, 1},
        {"mode 2", [](auto& f) { f.setThreadgroupDistributionMode(2); }, 2},
        {"another mode", [](auto& f) { f.setThreadgroupDistributionMode(7); }, 0},
        {"cluster group 5", [](auto& f) { f.setThreadgroupDistributionModeWithClusterGroupIndex(5); }, 0x503},
        {"cluster group 0", [](auto& f) { f.setThreadgroupDistributionModeWithClusterGroupIndex(0); }, 0x003},
    };
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A value none of the cases stores. Without it, the case that expects 0 could pass on a
        // field that was never written, and a case could pass on what the one before it left.
        face(e)->_impl->threadgroupDistribution = 0x7777;
        k.set(*face(e));
        EXPECT_EQ(face(e)->_impl->threadgroupDistribution, k.stored);
    }
    e->endEncoding();
    cb->commit();
}

// Mends: the tools' dispatch buffer has room for index 0 only and the threadgroup-memory table for
// indices 0-34; other indices leave every table as it was.
TEST_F(ComputeEncoderTest, IndicesPastTheDriverTablesAreIgnored)
{
    using A = Tarn::ComputeDriverArgumentTable;
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    Context& c = *face(e)->_impl;
    // Fills both halves of the slot first, so the checks can tell that the setter replaces the GPU
    // address and also clears the CPU address, which would otherwise still point at the earlier
    // binding.
    c.driverArgs->setSlot(68, 0x1111, 0x2222);

    face(e)->setToolsDispatchBufferSPI_atIndex(0x4000123400, 0);
    EXPECT_EQ(c.driverArgs->slotAddress(68), 0x4000123400u);
    EXPECT_EQ(c.driverArgs->slotCPUAddress(68), 0u);
    // A threadgroup-memory length is a plain word in the driver table and binds no buffer. Setting
    // it must therefore leave the bound-buffer masks and the dirty flags alone, which is checked
    // against these copies.
    const uint64_t mask[2] = {c.boundBufferMask[0], c.boundBufferMask[1]};
    const uint8_t dirty = c.dirtyFlags;
    // Index 34 is the last valid one. The odd length is stored as given, without rounding.
    face(e)->setThreadgroupMemoryLength_atIndex(0x12345, 34);
    EXPECT_EQ(c.driverArgs->words[A::kThreadgroupMemoryLengthsWord + 34], 0x12345u);
    EXPECT_EQ(c.boundBufferMask[0], mask[0]);
    EXPECT_EQ(c.boundBufferMask[1], mask[1]);
    EXPECT_EQ(c.dirtyFlags, dirty);

    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // Covers the first index past each table and one far beyond it. The largest 32-bit index
    // matters on its own: added to a table's first word in 32-bit arithmetic it would wrap to the
    // word just before the table, so a bound checked after the addition could miss it.
    const Case cases[] = {
        {"tools buffer at 1", [&] { face(e)->setToolsDispatchBufferSPI_atIndex(0xdead0000, 1); }},
        {"tools buffer at 4096", [&] { face(e)->setToolsDispatchBufferSPI_atIndex(0xdead0000, 4096); }},
        {"threadgroup memory at 35", [&] { face(e)->setThreadgroupMemoryLength_atIndex(0xbeef, 35); }},
        {"threadgroup memory at 2^32 - 1", [&] { face(e)->setThreadgroupMemoryLength_atIndex(0xbeef, UINT32_MAX); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Compares the whole combined table byte by byte, so a stray write is found wherever in it
        // the bad index would have landed, not just in the neighbouring entry.
        const Tarn::ComputeCombinedArgumentTable before = c.argumentTables;
        k.call();
        EXPECT_EQ(std::memcmp(&before, &c.argumentTables, sizeof before), 0);
    }
    e->endEncoding();
    cb->commit();
}

TEST_F(ComputeEncoderTest, StageInRegionAndImageblockSize)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    Context& c = *face(e)->_impl;
    // Cleared so that bit 0, checked below, can only come from setStageInRegion.
    c.dirtyFlags = 0;
    // The region is stored as six 32-bit values, origin first and size after it. The same 24 bytes
    // must appear in the context and in the memory bound at slot 40.
    face(e)->setStageInRegion(KLNRegion{{1, 2, 3}, {40, 50, 60}});
    const uint32_t expected[6] = {1, 2, 3, 40, 50, 60};
    EXPECT_EQ(std::memcmp(c.stageInRegion, expected, sizeof expected), 0);
    const auto* bound = reinterpret_cast<const uint8_t*>(c.driverArgs->slotCPUAddress(40));
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(std::memcmp(bound, expected, sizeof expected), 0);
    EXPECT_EQ(c.driverArgs->slotAddress(40) % 16, 0u);
    // The slot's GPU and CPU addresses must name the same memory. If they differed, the bytes
    // compared above would not be the ones the kernel is given.
    EXPECT_EQ(GantryGPUMemoryTranslate(c.driverArgs->slotAddress(40)), bound);
    EXPECT_TRUE(c.boundBufferMask[0] & (uint64_t{1} << 40));
    EXPECT_EQ(c.dirtyFlags & 1, 1u);

    // The call takes a width and a height; the depth becomes 1.
    face(e)->setImageBlockWidth_height(16, 8);
    EXPECT_EQ(c.imageblockWidth, 16u);
    EXPECT_EQ(c.imageblockHeight, 8u);
    EXPECT_EQ(c.imageblockDepth, 1u);
    EXPECT_TRUE(c.encoderUsageMask & (uint64_t{1} << 27));
    // The usage bits reach the device's telemetry when the encoder ends.
    core->_telemetry->usage[1].store(0);
    // Both words are cleared just before the end, after the state setters have run, so what is
    // read afterwards was published by endEncoding. Word 0 is compared as a whole, which leftover
    // bits would upset.
    core->_telemetry->usage[0].store(0);
    e->endEncoding();
    EXPECT_TRUE(core->_telemetry->usage[1].load() & (uint64_t{1} << 27));
    EXPECT_EQ(core->_telemetry->usage[0].load(), 4u | 16u);  // a serial encoder
    cb->commit();
}

// Ranges reaching past a table are cut at its end: the slots inside are bound, nothing past them.
TEST_F(ComputeEncoderTest, RangesPastTheTablesAreCutAtTheirEnd)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    Context& c = *face(e)->_impl;
    Ref<TarnSorrelFamilyBuffer> b = newBuffer();
    std::vector<KLNResource*> buffers(20, b.get());
    std::vector<uint64_t> offsets(20, 16);
    // Starts from empty masks, so slots bound when the encoder was set up do not show up in the
    // exact comparisons below.
    c.boundBufferMask[0] = c.boundBufferMask[1] = 0;
    // The range asks for slots 60-79, but the driver table ends at slot 68, so nine of the twenty
    // buffers are bound.
    face(e)->setBuffers_offsets_withRange(buffers.data(), offsets.data(), KLNRange{60, 20});
    // Slots 60-68: the last four bits of the first mask word and the first five of the second.
    EXPECT_EQ(c.boundBufferMask[0], 0xF000000000000000u);
    EXPECT_EQ(c.boundBufferMask[1], 0x1Fu);
    EXPECT_EQ(c.driverArgs->slotAddress(68), b->_res.gpuAddress + 16);
    const std::vector<uint64_t> strides(20, 8);
    // Asks for slots 29-32. The attribute strides and user buffer addresses are checked for 29 and
    // 30, the part that lies inside the table.
    face(e)->setBuffers_offsets_attributeStrides_withRange(buffers.data(), offsets.data(), strides.data(), KLNRange{29, 4});
    EXPECT_EQ(c.userTable.attributeStride[29], 8u);
    EXPECT_EQ(c.userTable.attributeStride[30], 8u);
    EXPECT_EQ(c.userTable.bufferAddress[30], b->_res.gpuAddress + 16);
    // A range that starts past the table binds nothing.
    const uint64_t mask[2] = {c.boundBufferMask[0], c.boundBufferMask[1]};
    // Slot 69 is the first one past the table, so the cut leaves a length of zero and neither mask
    // may change.
    face(e)->setBuffers_offsets_withRange(buffers.data(), offsets.data(), KLNRange{69, 3});
    EXPECT_EQ(c.boundBufferMask[0], mask[0]);
    EXPECT_EQ(c.boundBufferMask[1], mask[1]);
    e->endEncoding();
    cb->commit();
}

TEST_F(ComputeEncoderTest, CounterSampleLocationAndFilterRange)
{
    const Ref<TarnKLNCounterSampleBuffer> samples = device->newCounterSampleBufferWithLength_label_error(64, "s", nullptr);
    ASSERT_TRUE(samples);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    Context& c = *face(e)->_impl;
    EXPECT_FALSE(face(e)->setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(nullptr, 1, 2));
    // Drops whatever the refused null buffer reported.
    KLNClearReportedFailures();
    // Indices far beyond a buffer made with length 64 are refused. The accepted call after it sets
    // 1 and 2, the values the compute record must carry at the end of the test.
    EXPECT_FALSE(face(e)->setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(samples.get(), 1000, 2000));
    EXPECT_TRUE(face(e)->setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(samples.get(), 1, 2));
    ASSERT_NE(c.counterSampling.storage, nullptr);
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    // The resource list maps a kernel identifier to a position in its entries array, so a lookup
    // takes two steps. The sample buffer has to be in the list already, at the time its location
    // is set.
    const auto entry = list->byKernelId.find(c.counterSampling.storage->_res.kernelId);
    ASSERT_NE(entry, list->byKernelId.end());
    EXPECT_EQ(list->entries[entry->second].flags, 277u);

    face(e)->filterCounterRangeWithFirstBatch_lastBatch_filterIndex(7, 9, 3);
    Ref<KLNFence> fence = KLNFence::create();
    face(e)->updateFence(fence.get());  // the kick has work to carry the range
    e->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    bool seen = false;
    for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand)) {
        // Other driver commands are passed over; a record without a kind field reads as 0 here.
        // The seen flag makes sure that the checks in the loop ran at least once.
        if (sysRecordGet(r, DockyardDriverCommandLayout::kind).value_or(0) != kDockyardKickCompute) continue;
        seen = true;
        EXPECT_EQ(sysRecordGet(r, Tarn::TarnComputeCommandRec::counterFilterFirstBatch).value_or(0), 7u);
        EXPECT_EQ(sysRecordGet(r, Tarn::TarnComputeCommandRec::counterFilterLastBatch).value_or(0), 9u);
        EXPECT_EQ(sysRecordGet(r, Tarn::TarnComputeCommandRec::sampleStartIndex).value_or(0), 1u);
        EXPECT_EQ(sysRecordGet(r, Tarn::TarnComputeCommandRec::sampleEndIndex).value_or(0), 2u);
    }
    EXPECT_TRUE(seen);
}

// A queue barrier raises the back-facing stage masks; the kick then ends with a barrier even without a
// dispatch.
TEST_F(ComputeEncoderTest, AQueueBarrierRaisesTheBackFacingMasks)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    Context& c = *face(e)->_impl;
    face(e)->barrierAfterQueueStages_beforeStages(KLNStageDispatch, KLNStageBlit);
    EXPECT_EQ(c.barriers.backAfter, 0x100u);  // the dispatch stage's hardware bit
    EXPECT_EQ(c.barriers.backBefore, 0x1u);   // the blit stage's
    e->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    size_t kicks = 0;
    for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand)) {
        if (sysRecordGet(r, DockyardDriverCommandLayout::kind).value_or(0) != kDockyardKickCompute) continue;
        ++kicks;
        // A missing skip field reads as 1 and fails the check, so the kick has to state that it is
        // not skipped.
        EXPECT_EQ(sysRecordGet(r, Tarn::TarnComputeCommandRec::skip).value_or(1), 0u);
        const DockyardKickDump d = DockyardDecodeKick(r);
        // The operation is read from the decoded control stream, so this proves that the barrier
        // was really written, beyond the masks kept in the context.
        EXPECT_EQ(d.field("cdm.control", "operation"), 0x160u) << d.text();
    }
    EXPECT_EQ(kicks, 1u);
}

// A texture's entry takes the core's first six descriptor words (read state, then two words of the write
// state), its heap word and index (the core's slot in the texture-descriptor heap) and its two hardware
// descriptor halves; no texture shows zeros and the null descriptor.
TEST_F(ComputeEncoderTest, TexturesFillTheirEntriesAndRangesStopAtTheLastSlot)
{
    KLNTextureDescriptor d;
    d.pixelFormat = 70;
    d.width = d.height = 32;
    d.usage = KLNTextureUsageShaderRead;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(t && t->impl());
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    Context& c = *face(e)->_impl;
    face(e)->setTexture_atIndex(t.get(), 5);
    // A reference into the table, so the checks after the texture is removed see the rewritten
    // entry. Its 128 bytes are read as read state at 0, the start of the write state at 32, the
    // heap index at 48 and again at 56, and the two descriptor halves at 64 and 96.
    const Tarn::ComputeUserArgumentTable::TextureEntry& entry = c.userTable.textureEntry[5];
    const Tarn::HAL300::Texture& core5 = *t->impl();
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&entry);
    EXPECT_EQ(std::memcmp(raw, core5.readState, 32), 0);
    EXPECT_EQ(std::memcmp(raw + 32, core5.writeState, 16), 0);
    EXPECT_EQ(entryWord(raw, 48), core5.descriptorSlot.index);
    EXPECT_EQ(entryWord(raw, 56), core5.descriptorSlot.index);
    EXPECT_EQ(std::memcmp(raw + 64, core5.readState, 32), 0);
    EXPECT_EQ(std::memcmp(raw + 96, core5.writeState, 32), 0);
    EXPECT_EQ(c.textureResource[5], &t->_res);
    EXPECT_TRUE(c.userTable.boundTextures[0] & (1u << 5));
    // Unbinding zeroes the first 64 bytes, but the descriptor halves receive the device's null
    // descriptor instead of zeros. The resource pointer and the bound bit must go too, or the slot
    // would still count as used.
    face(e)->setTexture_atIndex(nullptr, 5);
    const uint8_t zeros[64] = {};
    EXPECT_EQ(std::memcmp(raw, zeros, 64), 0);
    EXPECT_EQ(std::memcmp(entry.descriptor, core->_nullTextureDescriptor, sizeof entry.descriptor), 0);
    EXPECT_EQ(c.textureResource[5], nullptr);
    EXPECT_FALSE(c.userTable.boundTextures[0] & (1u << 5));

    TarnSorrelFamilyTexture* textures[5] = {t.get(), t.get(), t.get(), t.get(), t.get()};
    c.userTable.boundTextures[1] = 0;
    // Asks for slots 126-130 of a table that ends at 127. Slots 126 and 127 are bits 62 and 63 of
    // the second mask word, hence 3 << 62.
    face(e)->setTextures_withRange(textures, KLNRange{126, 5});
    EXPECT_EQ(c.userTable.boundTextures[1], uint64_t{3} << 62);
    e->endEncoding();
    cb->commit();
}

// Heaps and residency sets join the kick's list as read; nil entries add nothing.
TEST_F(ComputeEncoderTest, HeapsAndResidencySetsJoinTheKickAsRead)
{
    KLNHeapDescriptor hd;
    hd.size = 1 << 20;
    Ref<KLNHeap> heap = device->newHeapWithDescriptor(hd);
    // The allocation record is reached through the framework's heap class, so the cast result is
    // checked before its resource is used.
    auto* gantryHeap = dynamic_cast<GantryKilnHeap*>(heap.get());
    ASSERT_TRUE(gantryHeap && gantryHeap->_resource);
    Ref<TarnSorrelFamilyResidencySet> set = device->newResidencySetWithDescriptor_error(KLNResidencySetDescriptor{"a", 4}, nullptr);
    ASSERT_TRUE(set && set->_info());
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    // Returns no value when the resource is not in the list, which keeps that case apart from an
    // entry whose flags are 0. It looks the entry up afresh on each call, because adding resources
    // can move the entries.
    auto flagsOf = [&](const GantryAllocationRecord& r) -> std::optional<uint32_t> {
        const auto it = list->byKernelId.find(r.kernelId);
        if (it == list->byKernelId.end()) return std::nullopt;
        return list->entries[it->second].flags;
    };
    const size_t before = list->entries.size();
    KLNHeap* heaps[2] = {nullptr, nullptr};
    KLNResidencySet* sets[2] = {nullptr, nullptr};
    face(e)->useHeaps_count(heaps, 2);
    face(e)->useResidencySets_count(sets, 2);
    EXPECT_EQ(list->entries.size(), before);
    // The real object follows a null one in each array, so a loop that stopped at the first null
    // would miss it.
    heaps[1] = heap.get();
    sets[1] = set.get();
    face(e)->useHeaps_count(heaps, 2);
    face(e)->useResidencySets_count(sets, 2);
    EXPECT_EQ(flagsOf(gantryHeap->_resource->_res), std::optional<uint32_t>(1));
    EXPECT_EQ(flagsOf(*set->_info()), std::optional<uint32_t>(1));
    e->endEncoding();
    cb->commit();
}

// ---- refusals ------------------------------------------------------------------------------------------

TEST_F(ComputeEncoderTest, ASecondEndEncodingIsReportedAndLeavesTheContext)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    e->endEncoding();
    ASSERT_NE(face(e)->_impl, nullptr);  // deferred: the command buffer may continue it
    // Kept for comparison: the refused second end must neither replace the context nor move the
    // stream, and the command buffer must still hold the encoder as the one to continue.
    Context* context = face(e)->_impl.get();
    const uint8_t* stream = position(face(e));
    KLNClearReportedFailures();
    e->endEncoding();
    const std::vector<KLNFailureRecord> reports = KLNReportedFailures();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "-[TarnSorrelFamilyComputeContext endEncoding]");
    EXPECT_EQ(reports[0].line, 93);
    EXPECT_EQ(reports[0].message, "endEncoding has already been called");
    EXPECT_EQ(face(e)->_impl.get(), context);
    EXPECT_EQ(position(face(e)), stream);
    EXPECT_EQ(cb->previousComputeCommandEncoder(), face(e));
    // The commit really ends the deferred encoder and releases its context. It has to come before
    // the last end call, which is silent just because there is no context any more.
    cb->commit();
    // Once really ended, a further end is silent.
    EXPECT_EQ(face(e)->_impl, nullptr);
    KLNClearReportedFailures();
    e->endEncoding();
    EXPECT_TRUE(KLNReportedFailures().empty());
}

TEST_F(ComputeEncoderTest, SamplingCountersIsRefusedForNewerSDKsAndEncodesNothing)
{
    struct Case {
        uint32_t sdk;
        bool reported;
    };
    // The first two values sit on either side of the limit: 0xA0FFF is the last version without a
    // report and 0xA1000 the first with one. The call writes no control word on either side.
    for (const Case k : {Case{0xA0FFF, false}, Case{0xA1000, true}, Case{0xF0000, true}}) {
        SCOPED_TRACE(k.sdk);
        // Set before the command buffer and the encoder are made, so it is in force however early
        // they read it.
        core->_sdkVersion = k.sdk;
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
        KLNClearReportedFailures();
        const std::vector<uint32_t> words = wordsOf(face(e), [&] { face(e)->sampleCountersInBuffer_atSampleIndex_withBarrier(nullptr, 3, true); });
        EXPECT_TRUE(words.empty());
        const std::vector<KLNFailureRecord> reports = KLNReportedFailures();
        ASSERT_EQ(reports.size(), k.reported ? 1u : 0u);
        if (k.reported) {
            EXPECT_EQ(reports[0].method, "-[TarnSorrelFamilyComputeContext sampleCountersInBuffer:atSampleIndex:withBarrier:]");
            EXPECT_EQ(reports[0].line, 1018);
            EXPECT_EQ(reports[0].message,
                      "KLNComputeCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this device");
        }
        e->endEncoding();
        cb->commit();
    }
}

// ---- life cycle ------------------------------------------------------------------------------------------

TEST_F(ComputeEncoderTest, ContextBlocksComeFromTheDevicesFreeListWhichKeepsEight)
{
    Tarn::PooledAllocator<8>& blocks = *core->_computeContextAllocator;
    EXPECT_GE(blocks.blockSize(), sizeof(Context));
    // Empties the free list, so that the counts below come from this test's own encoders.
    blocks.shrink(-1);
    std::vector<Ref<TarnSorrelFamilyCommandBuffer>> buffers;
    for (int i = 0; i < 9; ++i) {
        buffers.push_back(newCommandBuffer());
        // The encoder's Ref is dropped at once, yet its block stays in use: the command buffer
        // keeps the ended encoder for a possible continuation. That is why the free list is still
        // empty after nine ends and fills up only with the commits.
        buffers.back()->computeCommandEncoder()->endEncoding();
    }
    EXPECT_EQ(blocks.cachedCount(), 0u);
    for (auto& cb : buffers) cb->commit();
    // Nine blocks came back: eight are kept, the ninth freed.
    EXPECT_EQ(blocks.cachedCount(), 8u);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    // The new encoder took its context block from the list, so 8 becomes 7.
    EXPECT_EQ(blocks.cachedCount(), 7u);
    e->endEncoding();
    cb->commit();
}

TEST_F(ComputeEncoderTest, AnEncoderIsRefusedWithoutABlockOrWhenTheFrameworkRefusesIt)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    // Holds the device's own allocator while the first case has a replacement installed.
    std::unique_ptr<Tarn::PooledAllocator<8>> saved;
    const Case cases[] = {
        {"blocks too small",
         [&] {
             saved = std::move(core->_computeContextAllocator);
             // Blocks eight bytes short of a context, so the allocator can't supply one and the
             // encoder must be refused.
             core->_computeContextAllocator = std::make_unique<Tarn::PooledAllocator<8>>(sizeof(Context) - 8);
         }},
        {"framework refusal", [] { GantryKilnComputeCommandEncoder::failNextInitializationsForTesting(1); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        k.prepare();
        // A refused encoder comes back as null and must not stay behind as the current one. These
        // checks do not stop the test when they fail, so the allocator is put back in any case.
        EXPECT_FALSE(cb->computeCommandEncoder());
        EXPECT_EQ(cb->_currentCommandEncoder, nullptr);
        // Needed before the next encoder is made. The move leaves saved empty, so the second case,
        // which replaces nothing, skips this step.
        if (saved) core->_computeContextAllocator = std::move(saved);
        // The command buffer still makes the next encoder.
        Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
        ASSERT_TRUE(e);
        e->endEncoding();
        cb->commit();
    }
}

// The framework's base holds the command buffer until its end of encoding; a deferred encoder keeps its
// context and open pass, and the command buffer's next compute encoder continues it.
TEST_F(ComputeEncoderTest, ADeferredEncoderIsContinuedByTheNextOne)
{
    // Switched on before the first encoder is made, because the count below includes its begin
    // event. TearDown switches it off.
    GantrySetDeviceTracingForTesting(true);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> a = cb->computeCommandEncoder();
    EXPECT_EQ(face(a)->gantryCommandBuffer(), cb.get());
    a->setLabel("first");
    a->endEncoding();
    EXPECT_EQ(face(a)->gantryCommandBuffer(), nullptr);
    EXPECT_NE(face(a)->_impl, nullptr);
    EXPECT_TRUE(face(a)->_impl->passOpen());
    Ref<KLNComputeCommandEncoder> b = cb->computeCommandEncoder();
    // The continuation is the same object, not a copy of its state. It is attached to the command
    // buffer again and its label is reset, while the context and the open pass carry on.
    ASSERT_EQ(a.get(), b.get());
    EXPECT_EQ(face(b)->gantryCommandBuffer(), cb.get());
    EXPECT_EQ(b->label(), "");
    EXPECT_EQ(cb->_currentCommandEncoder, b.get());
    EXPECT_EQ(cb->previousComputeCommandEncoder(), nullptr);
    b->endEncoding();
    // Kick begin events: the first encoder and its continuation; one end event per endEncoding.
    uint32_t begins = 0, ends = 0;
    for (const GantryTraceEventRecord& r : GantryRecordedTraceEventsForTesting()) {
        if (r.eventClass != Tarn::kComputeTraceClass) continue;
        // Adds a comparison result, 0 or 1, for each event of the compute class.
        begins += r.code == Tarn::kComputeTraceKickBegin;
        ends += r.code == Tarn::kComputeTraceKickEnd;
    }
    EXPECT_EQ(begins, 2u);
    EXPECT_EQ(ends, 2u);
    cb->commit();
    EXPECT_EQ(face(b)->_impl, nullptr);
}

// With encoder execution status on, each encoder of a coalesced run gets its own identifier and a
// progress marker between its work and the previous encoder's, and one more when the run ends.
TEST_F(ComputeEncoderTest, ContinuedEncodersAreMarkedUnderExecutionStatus)
{
    KLNCommandBufferDescriptor d;
    d.errorOptions = KLNCommandBufferErrorOptionEncoderExecutionStatus;
    Ref<TarnSorrelFamilyCommandBuffer> cb = driverBuffer(queue->commandBufferWithDescriptor(d));
    Ref<KLNComputeCommandEncoder> a = cb->computeCommandEncoder();
    // Copied now, because the continued encoder is the same object and answers with a new
    // identifier afterwards.
    const uint64_t first = face(a)->getDriverUniqueID();
    EXPECT_EQ(first, a->globalTraceObjectID());
    a->endEncoding();
    Ref<KLNComputeCommandEncoder> b = cb->computeCommandEncoder();
    ASSERT_EQ(a.get(), b.get());
    const uint64_t second = face(b)->getDriverUniqueID();
    EXPECT_NE(second, first);
    // A reference, not a copy: the same vector is read again after the commit, when the run's last
    // marker has joined it. The command buffer has to stay alive until then.
    const std::vector<Tarn::CommandBuffer::ProgressMarker>& markers = cb->_impl->progressMarkers;
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].markerId, first);
    EXPECT_EQ(markers[0].encoderId, b->globalTraceObjectID());
    ASSERT_NE(markers[0].reached, nullptr);
    // Nothing has been submitted yet, so the byte the marker's launch is to set is still 0.
    EXPECT_EQ(*markers[0].reached, 0u);
    // The marker's byte is the driver buffer of slot 57.
    EXPECT_EQ(GantryGPUMemoryTranslate(face(b)->_impl->driverArgs->slotAddress(57)), markers[0].reached);
    b->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    ASSERT_EQ(markers.size(), 2u);
    EXPECT_EQ(markers[1].markerId, second);
    // Each marker is a launch of one threadgroup of one thread of the device's marker kernel, whose
    // code is the driver kernel of its key token.
    const Tarn::ComputeProgramVariant* kernel = core->driverPrograms().progressMarkerVariant.get();
    ASSERT_NE(kernel, nullptr);
    ASSERT_NE(kernel->code.allocation.cpuAddress, nullptr);
    EXPECT_EQ(wordAt(static_cast<const uint8_t*>(kernel->code.allocation.cpuAddress)), 0xD0000029u);
    uint32_t launches = 0;
    for (const DockyardSubmittedKick& k : DockyardDecodeKicks(s)) {
        if (k.dump.kind != kDockyardKickCompute) continue;
        // Walks the direct launches of a kick by occurrence until find returns null. The two
        // encoders dispatch nothing themselves, so the launches found are the markers': one at the
        // seam and one at the end of the run.
        for (size_t i = 0; k.dump.find("cdm.instanceDirect", i); ++i) {
            EXPECT_EQ(k.dump.field("cdm.instanceDirect", "threadsX", i), 1u);
            EXPECT_EQ(k.dump.field("cdm.instanceDirect", "gridX", i), 1u);
            ++launches;
        }
    }
    EXPECT_EQ(launches, 2u);
}

// ---- coalescing seams ------------------------------------------------------------------------------------

// Two concurrent encoders continued one into the other: the seam barrier becomes a no-op when neither
// writes what both use.
TEST_F(ComputeEncoderTest, TheSeamBarrierStaysOnlyWhenASharedResourceIsWritten)
{
    Ref<TarnSorrelFamilyBuffer> x = newBuffer(kGantryVMPageSize), y = newBuffer(kGantryVMPageSize);
    // The tracker keys resources by kernel identifier. Had both buffers the same one, the last
    // case would look like a shared resource and its seam would stay.
    ASSERT_NE(x->_res.kernelId, y->_res.kernelId);
    struct Case {
        const char* name;
        uint64_t firstUsage, secondUsage;
        bool secondUsesOther;
        ControlFields seam;
    };
    const ControlFields barrier{6, 0x160, 0, 0, 0, 0}, noop{6, 0, 0, 0, 0, 0};
    // The first usage is recorded before the seam and the second after it. A seam may go when the
    // two sides only read the shared buffer, with usage 4 counting as a read, or when each writes
    // a buffer the other does not touch.
    const Case cases[] = {
        {"both read", KLNResourceUsageRead, KLNResourceUsageRead, false, noop},
        {"the second writes", KLNResourceUsageRead, KLNResourceUsageWrite, false, barrier},
        {"the first writes", KLNResourceUsageWrite, KLNResourceUsageRead, false, barrier},
        {"sampled then read", 4, KLNResourceUsageRead, false, noop},
        {"different resources, one written", KLNResourceUsageWrite, KLNResourceUsageWrite, true, noop},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> a = concurrent(*cb);
        a->useResource_usage(x.get(), k.firstUsage);
        a->endEncoding();
        Ref<KLNComputeCommandEncoder> b = concurrent(*cb);
        ASSERT_EQ(a.get(), b.get());
        const Tarn::ComputeCoalescingResourceTracker* t = face(b)->coalescingTracker();
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->coalescingBarrier, nullptr);
        // The seam word is the last word of the stream so far.
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(t->coalescingBarrier) + 4, position(face(b)));
        EXPECT_EQ(controlFields(*t->coalescingBarrier), barrier);
        b->useResource_usage(k.secondUsesOther ? y.get() : x.get(), k.secondUsage);
        b->endEncoding();
        EXPECT_EQ(controlFields(*t->coalescingBarrier), k.seam);
        if (k.seam == noop) {
            // The raw word shows that no bit outside the decoded fields is left over from the
            // barrier.
            EXPECT_EQ(*t->coalescingBarrier, 0x60000000u);
        }
        cb->commit();
    }
}

// The seam is kept without looking at the resources when the queue barriers wait for a stage the
// encoders before the seam used.
TEST_F(ComputeEncoderTest, AQueueBarrierOnAStageUsedBeforeTheSeamKeepsIt)
{
    Ref<TarnSorrelFamilyBuffer> x = newBuffer(kGantryVMPageSize);
    struct Case {
        const char* name;
        bool queueBarrier;
        uint32_t seamOperation;
    };
    for (const Case k : {Case{"no queue barrier", false, 0}, Case{"queue barrier", true, 0x160}}) {
        SCOPED_TRACE(k.name);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> a = concurrent(*cb);
        // Both encoders only read x, so by their resources alone the seam would become a no-op, as
        // the first case shows. In the second case just the queue barrier can keep it.
        a->useResource_usage(x.get(), KLNResourceUsageRead);
        face(a)->_impl->featureWord |= 1;  // the work before the seam used hardware stage 0
        a->endEncoding();
        Ref<KLNComputeCommandEncoder> b = concurrent(*cb);
        ASSERT_EQ(a.get(), b.get());
        // Continuing moves the stages used so far into previousStageMask. The queue barrier's
        // after-stage, blit, is hardware stage 0, and the overlap with this mask keeps the seam.
        EXPECT_EQ(face(b)->_impl->previousStageMask & 1, 1u);
        b->useResource_usage(x.get(), KLNResourceUsageRead);
        if (k.queueBarrier) face(b)->barrierAfterQueueStages_beforeStages(KLNStageBlit, KLNStageDispatch);  // stage 0
        b->endEncoding();
        const Tarn::ComputeCoalescingResourceTracker* t = face(b)->coalescingTracker();
        ASSERT_TRUE(t && t->coalescingBarrier);
        EXPECT_EQ(controlFields(*t->coalescingBarrier).operation, k.seamOperation);
        cb->commit();
    }
}

TEST_F(ComputeEncoderTest, UsagesOfOneResourceAddUp)
{
    Ref<TarnSorrelFamilyBuffer> x = newBuffer(kGantryVMPageSize);
    struct Case {
        const char* name;
        std::vector<uint64_t> usages;
        uint32_t recorded;
    };
    // The recorded value has 1 for read and 3 for read and write, so a write alone already gives 3
    // and an earlier read adds nothing to it. Usages are joined with OR, and a usage without bits
    // still creates an entry, with value 0.
    const Case cases[] = {
        {"read", {KLNResourceUsageRead}, 1},
        {"sample only", {4}, 1},
        {"write", {KLNResourceUsageWrite}, 3},
        {"read then write", {KLNResourceUsageRead, KLNResourceUsageWrite}, 3},
        {"no usage bit", {0}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> e = concurrent(*cb);
        for (uint64_t u : k.usages) e->useResource_usage(x.get(), u);
        const Tarn::ComputeCoalescingResourceTracker* t = face(e)->coalescingTracker();
        ASSERT_NE(t, nullptr);
        // Looked up before endEncoding, while the current encoder's resources are still in the
        // pending set.
        const auto found = t->pendingResources.find(x->_res.kernelId);
        ASSERT_NE(found, t->pendingResources.end());
        EXPECT_EQ(found->second, k.recorded);
        e->endEncoding();
        cb->commit();
    }
}

// A serial encoder ends each launch with a barrier: continuing it writes no seam word and keeps no
// tracker; the seam resets the threadgroup distribution only after a concurrent encoder.
TEST_F(ComputeEncoderTest, OnlyAConcurrentEncoderGetsASeamWord)
{
    struct Case {
        const char* name;
        bool firstConcurrent;
        size_t seamWords;
        uint16_t distributionAfter;
    };
    // The second encoder is concurrent in both cases, so the difference comes from the first one
    // alone. The value 0x503 is mode 3 with cluster group 5, as set before the seam.
    for (const Case k : {Case{"serial first", false, 0, 0x503}, Case{"concurrent first", true, 1, 0}}) {
        SCOPED_TRACE(k.name);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNComputeCommandEncoder> a = k.firstConcurrent ? concurrent(*cb) : cb->computeCommandEncoder();
        face(a)->setThreadgroupDistributionModeWithClusterGroupIndex(5);
        a->endEncoding();
        // Taken after the first end and before the continuation, so the difference counts the
        // words the seam adds and nothing else.
        const uint8_t* before = position(face(a));
        Ref<KLNComputeCommandEncoder> b = concurrent(*cb);
        ASSERT_EQ(a.get(), b.get());
        EXPECT_EQ(static_cast<size_t>(position(face(b)) - before), 4 * k.seamWords);
        EXPECT_EQ(face(b)->_impl->threadgroupDistribution, k.distributionAfter);
        EXPECT_EQ(face(b)->_impl->previousDispatchType, k.firstConcurrent ? 1u : 0u);
        EXPECT_EQ(face(b)->dispatchType(), 1u);
        if (!k.firstConcurrent) {
            EXPECT_EQ(face(b)->coalescingTracker(), nullptr);
        }
        b->endEncoding();
        cb->commit();
    }
}

// ---- dispatches through a compiled pipeline ---------------------------------------------------------------

class ComputeEncoderDispatchTest : public ComputePassTest {
protected:
    void SetUp() override
    {
        ComputePassTest::SetUp();
        // A failed assert in the base's SetUp only returns from that function, so it has to be
        // asked for here before the device and the encoder are used.
        if (HasFatalFailure()) return;
        newQueueCommandBuffer();
        takeEncoder(cb->computeCommandEncoder());
        options = &device->_impl->_deviceOptions;
        savedOptions = *options;
    }
    void TearDown() override
    {
        // The pointer leads into the device, so the value goes back before the base tears the
        // device down. It is null when SetUp returned early.
        if (options) *options = savedOptions;
        ComputePassTest::TearDown();
    }

    uint64_t* options = nullptr;
    uint64_t savedOptions = 0;
};

// A dispatch inside a GPU-side block that finds the resource list full does not restart the pass (the
// rest of the block would land in another kick than its branches): the pass fails, the End restarts it
// and answers YES (the flag is clear again), the block's kick is skipped and the next dispatch runs in a
// second kick.
TEST_F(ComputeEncoderDispatchTest, ADispatchFindingTheResourceListFullInsideABlockFailsThePass)
{
    const Ref<TarnSorrelFamilyBuffer> condition = device->newBufferWithLength_options(4096, 0);
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->encodeStartIf_offset_comparison_referenceValue(condition.get(), 0, 1, 7);
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    // A capacity equal to the present size leaves no room for a single new entry, so the next
    // dispatch finds the list full.
    list->capacity = list->entries.size();
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_TRUE(c->failed());
    // Restored before the end of the block, because the restart made there needs room for its own
    // resources.
    list->capacity = GantryResourceList::kDefaultCapacity;
    EXPECT_TRUE(encoder->encodeEndIf());
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    encoder->endEncoding();
    cb->commit();
    const std::optional<DockyardSubmission> s = kernel->submission(cb->submissionId());
    ASSERT_TRUE(s.has_value());
    std::vector<uint64_t> skips;
    for (const DockyardCommandRecord& record : s->records) {
        const std::span<const uint8_t> r = s->recordBytes(record);
        if (record.type == kDockyardRecordDriverCommand &&
            sysRecordGet(r, DockyardDriverCommandLayout::kind).value_or(0) == kDockyardKickCompute)
            skips.push_back(sysRecordGet(r, DockyardComputeCommandLayout::skip).value_or(~uint64_t{0}));
    }
    // The first kick holds the failed block and is skipped; the second holds the dispatch made
    // after the block and runs.
    EXPECT_EQ(skips, (std::vector<uint64_t>{1, 0}));
}

// A threadgroup larger than the pipeline's maximum is dropped without a report, in both dispatch forms.
TEST_F(ComputeEncoderDispatchTest, ThreadgroupsOverThePipelinesMaximumEncodeNothing)
{
    c->pipeline->maxTotalThreadsPerThreadgroup = 512;
    struct Case {
        const char* name;
        bool threadsForm;
        uint32_t threads[3];
        uint32_t launches;
    };
    // The product of the three dimensions is what counts: 32 x 32 is refused although each side is
    // small, and 32 x 16 = 512 just fits. The maximum itself is allowed.
    const Case cases[] = {
        {"1024 threads", false, {1024, 1, 1}, 0},
        {"32 x 32 threads", false, {32, 32, 1}, 0},
        {"1024 threads, thread form", true, {1024, 1, 1}, 0},
        {"512 threads", false, {512, 1, 1}, 1},
        {"512 threads, thread form", true, {32, 16, 1}, 1},
    };
    // The thread form takes the same numbers as a grid of 2 x 2 threads. That is smaller than its
    // threadgroup of 32 x 16 and still makes one launch.
    const uint32_t groups[3] = {2, 2, 1};
    KLNClearReportedFailures();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The token counter goes up by one per launch, so its difference tells how many launches
        // the call made. The stream position shows in addition that a dropped dispatch leaves no
        // partial words behind.
        const uint32_t before = c->userDrawTokenNext;
        const uint8_t* stream = c->dataBufferAllocator.state(kPass).position;
        if (k.threadsForm) encoder->dispatchThreads_threadsPerThreadgroup(groups, k.threads);
        else encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, k.threads);
        EXPECT_EQ(c->userDrawTokenNext - before, k.launches);
        if (!k.launches) {
            EXPECT_EQ(c->dataBufferAllocator.state(kPass).position, stream);
        }
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    // Launches count from 0, so finding number 1 and not number 2 means exactly two in the whole
    // kick, one for each case at the limit.
    EXPECT_NE(d.find("cdm.instanceDirect", 1), nullptr);
    EXPECT_EQ(d.find("cdm.instanceDirect", 2), nullptr);
}

// Under the split option 130 rows of threadgroups become launches of 64, 64 and 2 rows, each with its
// own origin record: first threadgroup row 0, 64, 128 and first thread row 0, 64 x ty, 128 x ty.
TEST_F(ComputeEncoderDispatchTest, SplitDispatchGivesEachChunkItsOrigin)
{
    using O = Tarn::RowSplitOriginLayout;
    *options |= Tarn::DeviceOptions::computeSplitDispatch;
    const uint32_t groups[3] = {4, 130, 1}, threads[3] = {32, 2, 1};
    // Data class 3 can be mapped to another pool, so the position is read from the pool it really
    // uses.
    const uint32_t pool3 = c->dataBufferAllocator.remapDBClass(3);
    const uint8_t* from = c->dataBufferAllocator.state(pool3).position;
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    const uint8_t* to = c->dataBufferAllocator.state(pool3).position;
    ASSERT_GT(to, from);
    // The origin records reserved in pool 3 by the dispatch, found by their whole-grid fields.
    struct Origin {
        uint32_t groupRow, threadRow;
        bool operator==(const Origin&) const = default;
    };
    std::vector<Origin> found;
    // The records have no marker of their own, so each 4-byte step is tried as the start of one.
    // The fields that are the same in all chunks serve as the signature: the grid of 4 x 130 x 1
    // groups, its 128 x 260 x 1 threads and the zero x and z origins. The two y origins are left
    // out of the test and collected.
    for (const uint8_t* at = from; at + O::kSize <= to; at += 4) {
        const std::span<const uint8_t> r(at, O::kSize);
        auto f = [&](const SysRecordField& field) { return sysRecordGet(r, field).value_or(0); };
        if (f(O::one) == 1 && f(O::groupsX) == 4 && f(O::groupsY) == 130 && f(O::groupsZ) == 1 && f(O::threadsX) == 128 &&
            f(O::threadsY) == 260 && f(O::threadsZ) == 1 && f(O::groupOriginX) == 0 && f(O::groupOriginZ) == 0)
            found.push_back({static_cast<uint32_t>(f(O::groupOriginY)), static_cast<uint32_t>(f(O::threadOriginY))});
    }
    EXPECT_EQ(found, (std::vector<Origin>{{0, 0}, {64, 128}, {128, 256}}));
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    const uint64_t rows[3] = {128, 128, 4};  // threads per grid in y: the chunk's rows times 2
    // A launch gives its own chunk's rows in threads, 64 * 2 = 128 twice and then 2 * 2 = 4, while
    // the origin records carry the whole grid.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(d.field("cdm.instanceDirect", "gridY", i), rows[i]) << i;
    EXPECT_EQ(d.find("cdm.instanceDirect", 3), nullptr);
}

// A concurrent encoder's launches record the slots they use for the seams, with the written ones as
// read and write.
TEST_F(ComputeEncoderDispatchTest, LaunchesOfAConcurrentEncoderRecordTheirBuffers)
{
    // SetUp made a serial encoder, so the type is changed in the context before the dispatch.
    c->dispatchType = KLNDispatchTypeConcurrent;
    Ref<TarnSorrelFamilyBuffer> written = device->newBufferWithLength_options(1 << 20, 0);
    encoder->setBuffer_offset_atIndex(written.get(), 0, 2);
    // States by hand that the kernel uses slot 2 and writes it. Bit 0 of the dirty flags is the
    // one a buffer binding raises, and it is set again so that the dispatch works from these
    // masks.
    c->kernelBufferUse[0] = 1u << 2;
    c->kernelBufferWrite[0] = 1u << 2;
    c->dirtyFlags |= 1;
    const uint32_t one[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(one, threads);
    const Tarn::ComputeCoalescingResourceTracker* t = encoder->coalescingTracker();
    ASSERT_NE(t, nullptr);
    const auto found = t->pendingResources.find(written->_res.kernelId);
    ASSERT_NE(found, t->pendingResources.end());
    // The written buffer is recorded as read and written, the same value useResource_usage records
    // for a write.
    EXPECT_EQ(found->second, 3u);
    finish();
}

// A restart of a concurrent pass records the stage-in region's buffer for the seams, read or read and
// written as the pipeline uses slot 40; a serial pass records nothing.
TEST_F(ComputeEncoderDispatchTest, ARestartRecordsTheStageInBufferOfAConcurrentPass)
{
    struct Case {
        const char* name;
        uint32_t dispatchType;
        bool written;
        std::optional<uint32_t> recorded;
    };
    const Case cases[] = {
        {"concurrent, read", KLNDispatchTypeConcurrent, false, 1},
        {"concurrent, written", KLNDispatchTypeConcurrent, true, 3},
        {"serial", KLNDispatchTypeSerial, true, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c->dispatchType = k.dispatchType;
        // Drops what an earlier case recorded. Otherwise the serial case could find the written
        // buffer of the case before it and seem to record something.
        c->coalescingTracker.reset();
        c->kernelBufferWrite[0] = k.written ? uint64_t{1} << 40 : 0;
        c->restartComputePass(kPass);
        // Read after the restart, so it is the buffer bound at slot 40 in the new pass and the one
        // the tracker should know.
        const GantryAllocationRecord* buffer = c->slotResource[40];
        ASSERT_NE(buffer, nullptr);
        std::optional<uint32_t> recorded;
        // No tracker and a tracker without this buffer both leave the result empty, and the serial
        // case accepts either.
        if (const Tarn::ComputeCoalescingResourceTracker* t = c->coalescingTracker.get()) {
            const auto found = t->pendingResources.find(buffer->kernelId);
            if (found != t->pendingResources.end()) recorded = found->second;
        }
        EXPECT_EQ(recorded, k.recorded);
    }
    // Takes back the write bit set by hand, so that the pass finishes without it.
    c->kernelBufferWrite[0] = 0;
    finish();
}

}  // namespace
}  // namespace TarnTest
