// Resets and copies of indirect-command-buffer commands: the kernel engine's launch over its 16-byte
// record, the hardware engine's TA draw with its key and driver table, and ranges cut to the buffers.
#include <cstring>
#include <vector>

#include "blit/blit_cpu_model.h"
#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_icb.h"
#include "blit/tarna_blit_ta.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "indirect/tarna_indirect_compute_command.h"
#include "tests/blit/kernel_blit_fixture.h"
#include "tests/indirect/indirect_test_support.h"

namespace TarnTest {
namespace {

// What one kernel launch carried: its grid and threadgroup width, the record and the bound buffers.
struct Launch {
    // The zeros and the empty record stay when no launch or no record is found, so a missing
    // launch fails the comparisons instead of passing by chance.
    uint32_t gridX = 0, threadsX = 0;
    std::vector<uint32_t> record;
    uint64_t destination = 0, source = 0;
    uint64_t stageWord = 0;  // the compute kick's word at offset 188
};

class ICBKernelBlitTest : public KernelBlitDispatchTest {
protected:
    Ref<TarnSorrelFamilyIndirectCommandBuffer> computeIcb(uint64_t commands)
    {
        return device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(icbComputeDescriptor(4), commands, 0);
    }
    // Holds plain draws only, which is enough for resets and for blits that need a render buffer
    // on one side.
    Ref<TarnSorrelFamilyIndirectCommandBuffer> renderIcb(uint64_t commands)
    {
        KLNIndirectCommandBufferDescriptor draws;
        draws.commandTypes = KLNIndirectCommandTypeDraw;
        return device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(draws, commands, 0);
    }
    // Runs `call`, then reads the launch it left in the compute context's slots and the kick.
    template <class Call>
    Launch launch(Call&& call)
    {
        // The bound buffers are read while the encoder is still open; grid, threadgroup width and
        // stage word come from the submission, which exists only after the commit.
        call();
        Launch l;
        // Slot 2 holds the record, slot 0 the destination and slot 1 the source. With nothing in
        // slot 2 the record stays empty.
        const auto* record = reinterpret_cast<const uint8_t*>(c->userTable.bufferCpuAddress[2]);
        if (record) {
            l.record.resize(4);
            std::memcpy(l.record.data(), record, 16);
        }
        l.destination = c->userTable.bufferAddress[0];
        l.source = c->userTable.bufferAddress[1];
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        // The fixture's encoder is finished at this point and its command buffer committed, so a
        // test can call this helper once.
        encoder = nullptr;
        // Driver-command records cover more than compute: the word at offset 168 tells the kind of
        // kick, and only a compute kick's stage word is taken.
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (u32At(r, 168) == kDockyardKickCompute) l.stageWord = u64At(r, 188);
        for (const DockyardSubmittedKick& k : DockyardDecodeKicks(s)) {
            // Other kicks and those that did not decode are passed over. Should there be several
            // compute launches, the last one's numbers remain.
            if (k.dump.kind != kDockyardKickCompute || !k.dump.ok()) continue;
            for (const DockyardDecodedToken& t : k.dump.tokens) {
                // Building a std::string compares the text, where two plain C strings would
                // compare their pointers.
                if (t.name != std::string("cdm.instanceDirect")) continue;
                for (const SysRecordFieldValue& f : t.fields) {
                    if (f.name == std::string("gridX")) l.gridX = static_cast<uint32_t>(f.value);
                    if (f.name == std::string("threadsX")) l.threadsX = static_cast<uint32_t>(f.value);
                }
            }
        }
        return l;
    }
};

TEST_F(ICBKernelBlitTest, ACopyLaunchesOneThreadPerCommandWithItsRecord)
{
    const Ref<TarnSorrelFamilyIndirectCommandBuffer> from = computeIcb(16), to = computeIcb(16);
    ASSERT_TRUE(from && to);
    const Launch l = launch([&] {
        encoder->copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(from.get(), {2, 5}, to.get(), 7);
    });
    // Destination index 7, source index 2, then 1 for compute commands, and 0 because this is a
    // copy. The reset of a render buffer has 0 and 1 in the last two places.
    EXPECT_EQ(l.record, (std::vector<uint32_t>{7, 2, 1, 0}));
    EXPECT_EQ(l.gridX, 5u);
    // With only five commands the threadgroup is as wide as the grid; the kernel's maximum does
    // not come into play.
    EXPECT_EQ(l.threadsX, 5u);
    EXPECT_EQ(l.stageWord & 2, 2u);  // the compute stage was used
    EXPECT_EQ(l.destination, to->_buffer->_res.gpuAddress);
    EXPECT_EQ(l.source, from->_buffer->_res.gpuAddress);
}

TEST_F(ICBKernelBlitTest, AResetBindsNoSourceAndKeepsTheThreadgroupAtTheKernelsWidth)
{
    // 4000 commands hold the whole range 10-2010, so the grid of 2000 is not the result of a cut.
    // It must exceed 1024 for the threadgroup limit to show.
    const Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = renderIcb(4000);
    ASSERT_TRUE(icb);
    const Launch l = launch([&] { encoder->resetCommandsInBuffer_withRange(icb.get(), {10, 2000}); });
    // Destination index 10, no source index, 0 for render commands, and 1 for a reset.
    EXPECT_EQ(l.record, (std::vector<uint32_t>{10, 0, 0, 1}));
    EXPECT_EQ(l.gridX, 2000u);
    EXPECT_EQ(l.threadsX, 1024u);  // the canned kernel's maximum
    EXPECT_EQ(l.source, 0u);
}

TEST_F(ICBKernelBlitTest, RangesAreCutToTheCommandsTheBuffersHold)
{
    const Ref<TarnSorrelFamilyIndirectCommandBuffer> small = computeIcb(8), large = computeIcb(32);
    ASSERT_TRUE(small && large);
    struct Case {
        const char* name;
        TarnSorrelFamilyIndirectCommandBuffer *destination, *source;
        uint64_t destinationIndex, sourceIndex, count;
        // Empty where no command is left to blit; the loop then expects a count of 0.
        std::optional<uint32_t> expected;
    };
    // The smaller remainder wins: from source command 6 of 8 only 2 are left, from destination
    // command 5 of 8 only 3. A reset of UINT64_MAX commands from 6 must give 2, though 6 plus that
    // count wraps to 5. The source index 2^32 has zeros in its low 32 bits, so cutting it to 32
    // bits before the check would turn it into the valid index 0.
    const std::vector<Case> cases = {
        {"inside", large.get(), small.get(), 0, 0, 8, 8},
        {"past the source", large.get(), small.get(), 0, 6, 10, 2},
        {"past the destination", small.get(), large.get(), 5, 0, 10, 3},
        {"a reset past the end", small.get(), nullptr, 6, 0, UINT64_MAX, 2},
        {"starting at the end", small.get(), nullptr, 8, 0, 1, std::nullopt},
        {"a source index beyond 32 bits", large.get(), small.get(), 0, uint64_t{1} << 32, 1, std::nullopt},
        {"no command", small.get(), nullptr, 0, 0, 0, std::nullopt},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Tarn::ICBBlitRange r =
            Tarn::clampICBBlitRange(*k.destination, k.destinationIndex, k.source, k.sourceIndex, k.count);
        EXPECT_EQ(r.count, k.expected.value_or(0));
    }
    // Through the encoder a range past the buffer launches what it holds.
    const Launch l = launch([&] { encoder->resetCommandsInBuffer_withRange(small.get(), {6, 100}); });
    EXPECT_EQ(l.gridX, 2u);
}

using ICBTABlitTest = ICBKernelBlitTest;

// The hardware engine: the feature off, every blit without a texture is a TA draw.
TEST_F(ICBTABlitTest, CopiesAndResetsDrawOneVertexPerCommand)
{
    // The preference is changed first, then the feature state is reset, and only then is an
    // encoder made: the new encoder has to see the kernel engine switched off.
    SysPreferencesSetValue(KLNPreferenceDomain, "EnableExperimentalUberBlitVariants", SysValue(false));
    Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
    const Ref<TarnSorrelFamilyIndirectCommandBuffer> compute = computeIcb(16), render = renderIcb(32);
    ASSERT_TRUE(compute && render);
    // The fixture already has an encoder from before the change, so the hardware engine needs a
    // command buffer and an encoder of its own.
    Ref<TarnSorrelFamilyCommandBuffer> hw = newCommandBuffer();
    Ref<KLNBlitCommandEncoder> e = hw->blitCommandEncoder();
    auto* b = static_cast<TarnSorrelFamilyBlitContext*>(e.get());
    ASSERT_TRUE(b->encodingLegacyBlit);
    std::vector<Tarn::BlitDispatchContext::RenderBlitLogEntry> log;
    // The log lives on this stack frame; the blits below append to it, one entry for each of the
    // three draws.
    b->dispatchContext()->renderBlitLog = &log;

    // Source and destination are one buffer, which is why both addresses in the table are equal
    // below. Commands 2-6 go to 7-11 and do not overlap.
    e->copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(compute.get(), {2, 5}, compute.get(), 7);
    e->resetCommandsInBuffer_withRange(render.get(), {10, 10});
    // A render source passes its flag (0) to a compute destination.
    e->copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(render.get(), {0, 1}, compute.get(), 0);
    ASSERT_EQ(log.size(), 3u);
    // One vertex per command, one instance: 5 + 10 + 1 vertices in three draws.
    EXPECT_EQ(b->dispatchContext()->taDrawCount, 3u);
    EXPECT_EQ(b->dispatchContext()->taVertexTotal, 16u);
    using D = Tarn::BlitVertexDriverTableLayout;
    // The log keeps the driver table as 64-bit words, while the layout's fields are read from
    // bytes; this views the same memory without copying it, so the entry must outlive the span.
    const auto table = [](const std::vector<uint64_t>& driver) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(driver.data()), driver.size() * 8);
    };
    // Operation 4 with bit 27; source index 2 at byte 36, destination index 7 at byte 40.
    EXPECT_EQ(log[0].keyWord, 4u | (1u << 27));
    EXPECT_EQ(sysRecordGet(table(log[0].driver), D::sourceIndex), 2u);
    EXPECT_EQ(sysRecordGet(table(log[0].driver), D::destinationIndex), 7u);
    // Word 0 of the table is the source address and word 1 the destination. The reset below, with
    // its zero in word 0, tells the two apart.
    EXPECT_EQ(log[0].driver[0], compute->_buffer->_res.gpuAddress);
    EXPECT_EQ(log[0].driver[1], compute->_buffer->_res.gpuAddress);
    // The reset: operation 5 without bit 27, no source address.
    EXPECT_EQ(log[1].keyWord, 5u);
    EXPECT_EQ(log[1].driver[0], 0u);
    EXPECT_EQ(log[1].driver[1], render->_buffer->_res.gpuAddress);
    EXPECT_EQ(sysRecordGet(table(log[1].driver), D::destinationIndex), 10u);
    // The destination is a compute buffer, yet bit 27 is clear: the bit follows the source's kind
    // of command.
    EXPECT_EQ(log[2].keyWord & (1u << 27), 0u);
    // The low three bits hold the operation, 4 for a copy as in the first draw.
    EXPECT_EQ(log[2].keyWord & 7u, 4u);
    // The copy takes its whole input from the driver table and the key word, so its argument words
    // stay zero.
    EXPECT_TRUE(std::all_of(log[0].arguments.begin(), log[0].arguments.end(), [](uint64_t v) { return v == 0; }));
    e->endEncoding();
    hw->commit();
}


// The copy and reset programs of both engines, run on the CPU model over the buffers' memory: what the
// records and tables tell them must give the CPU's results.
class ICBProgramModelTest : public ICBKernelBlitTest {
protected:
    // The indirect-command blits that `call` leaves on the kernel engine (this fixture's encoder) or on
    // the hardware engine (a blit encoder of a fresh command buffer with the kernel engine off).
    template <class Call>
    std::vector<Tarn::ICBBlitLaunch> blits(bool hardware, Call&& call)
    {
        // Both engines' logs are turned into the same launch type, so the tests can run one set of
        // checks on either. Nothing is run on the model here; the caller passes the result to
        // runICBBlits.
        std::vector<Tarn::ICBBlitLaunch> out;
        if (!hardware) {
            std::vector<Tarn::KernelBlitDispatchLogEntry> log;
            // The log is a local, so the pointer is cleared again before this function returns.
            // The encoder stays open, which lets a test ask for kernel blits more than once.
            kernel_->dispatchLog = &log;
            call(encoder.get());
            kernel_->dispatchLog = nullptr;
            // An entry that is not an indirect-command blit yields no launch and is left out.
            for (const Tarn::KernelBlitDispatchLogEntry& e : log)
                if (const auto l = Tarn::icbBlitLaunchOf(e)) out.push_back(*l);
            return out;
        }
        SysPreferencesSetValue(KLNPreferenceDomain, "EnableExperimentalUberBlitVariants", SysValue(false));
        Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
        Ref<TarnSorrelFamilyCommandBuffer> hw = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> e = hw->blitCommandEncoder();
        auto* b = static_cast<TarnSorrelFamilyBlitContext*>(e.get());
        // Proves that the switch took effect; otherwise the hardware cases could test the kernel
        // engine a second time.
        EXPECT_TRUE(b->encodingLegacyBlit);
        std::vector<Tarn::BlitDispatchContext::RenderBlitLogEntry> log;
        b->dispatchContext()->renderBlitLog = &log;
        call(e.get());
        // Cleared before the encoder ends, since the log goes away with this call.
        b->dispatchContext()->renderBlitLog = nullptr;
        e->endEncoding();
        hw->commit();
        // The kernel engine is switched on again, with the same reset of the feature state, so
        // that encoders made later in the test do not inherit the hardware setting.
        SysPreferencesSetValue(KLNPreferenceDomain, "EnableExperimentalUberBlitVariants", SysValue(true));
        Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
        for (const auto& d : log)
            if (const auto l = Tarn::icbBlitLaunchOf(d)) out.push_back(*l);
        return out;
    }
    // A view of the buffer's live memory, not a copy: writing through it changes the commands, and
    // a state to be kept for later must be copied into a vector.
    static std::span<uint8_t> memoryOf(TarnSorrelFamilyIndirectCommandBuffer& icb)
    {
        return {static_cast<uint8_t*>(icb._buffer->_res.cpuAddress), static_cast<size_t>(icb._buffer->length())};
    }
    // The first byte where two images differ, or -1.
    static int64_t firstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b)
    {
        // Images of different length count as different from the first byte on, so they can never
        // be reported as equal.
        if (a.size() != b.size()) return 0;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i]) return static_cast<int64_t>(i);
        return -1;
    }
};

TEST_F(ICBProgramModelTest, ResetsOfBothEnginesGiveTheCPUResetsBytes)
{
    KLNIndirectCommandBufferDescriptor draws;
    draws.commandTypes = KLNIndirectCommandTypeDraw | 2;  // plain and indexed draws
    draws.inheritPipelineState = false;
    draws.inheritBuffers = false;
    draws.supportDynamicAttributeStride = true;
    draws.maxVertexBufferBindCount = 4;
    draws.maxFragmentBufferBindCount = 2;
    // Copied after the other fields are set, so the two descriptors differ in inheritBuffers
    // alone.
    KLNIndirectCommandBufferDescriptor inheritedDraws = draws;
    inheritedDraws.inheritBuffers = true;
    struct Case {
        const char* name;
        KLNIndirectCommandBufferDescriptor descriptor;
        // The size of the header at the start of the buffer, which the test leaves intact when it
        // overwrites the commands.
        uint32_t headerSize;
    };
    const Case cases[] = {
        {"compute", icbComputeDescriptor(4), Tarn::kIcbComputeHeaderSize},
        {"compute, inherited buffers", icbComputeDescriptor(4, false, true), Tarn::kIcbComputeHeaderSize},
        {"compute, inherited pipeline", icbComputeDescriptor(4, true), Tarn::kIcbComputeHeaderSize},
        {"compute, attribute strides", icbComputeDescriptor(4, false, false, true), Tarn::kIcbComputeHeaderSize},
        {"draws", draws, Tarn::kIcbRenderHeaderSize},
        {"draws, inherited buffers", inheritedDraws, Tarn::kIcbRenderHeaderSize},
        {"every render command", icbRenderEverything(), Tarn::kIcbRenderHeaderSize},
    };
    for (const Case& k : cases)
        for (const bool hardware : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (hardware ? ", hardware engine" : ", kernel engine"));
            // A new buffer for each engine, so neither starts from what the other left behind.
            const Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
                device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(k.descriptor, 16, 0);
            ASSERT_TRUE(icb);
            const std::span<uint8_t> memory = memoryOf(*icb);
            // Everything behind the header holds bytes no command state has.
            for (size_t i = k.headerSize; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 131 + 7);
            // Kept as the common starting point: the model's reset and the CPU's must begin with
            // the same bytes for their results to be comparable.
            const std::vector<uint8_t> dirty(memory.begin(), memory.end());

            const std::vector<Tarn::ICBBlitLaunch> l =
                blits(hardware, [&](KLNBlitCommandEncoder* e) { e->resetCommandsInBuffer_withRange(icb.get(), {3, 5}); });
            ASSERT_EQ(l.size(), 1u);
            EXPECT_EQ(l[0].count, 5u);
            // The model changes the buffer's own memory, the same bytes that `memory` views.
            const Tarn::BlitCPUModelReport report = Tarn::runICBBlits(l);
            EXPECT_EQ(report.refused, 0u);
            // Has to be a copy, because the next steps overwrite the buffer with the dirty bytes
            // and the CPU's result.
            const std::vector<uint8_t> model(memory.begin(), memory.end());
            // Without this check a model and a CPU reset that both did nothing would agree and
            // pass.
            EXPECT_NE(firstDifference(model, dirty), -1) << "the reset wrote nothing";

            std::copy(dirty.begin(), dirty.end(), memory.begin());
            // The CPU's reset of commands 3-7 is the reference. The comparison covers the entire
            // buffer, so a byte written outside those commands fails as well.
            ASSERT_TRUE(icb->resetWithRange(3, 5));
            EXPECT_EQ(firstDifference(model, memory), -1);
        }
}

TEST_F(ICBProgramModelTest, CopiesOfBothEnginesCarryEveryCommandAndKeepTheDestinationsOwnAddresses)
{
    using Command = Ref<TarnSorrelFamilyIndirectComputeCommand>;
    for (const bool hardware : {false, true}) {
        SCOPED_TRACE(hardware ? "hardware engine" : "kernel engine");
        // `fresh` is never written to and supplies commands in their creation state; `from` gets
        // its values only after that first copy has been checked.
        const Ref<TarnSorrelFamilyIndirectCommandBuffer> from = computeIcb(16), fresh = computeIcb(16), to = computeIcb(16);
        ASSERT_TRUE(from && fresh && to);
        const std::span<uint8_t> memory = memoryOf(*to);
        // Copied before any blit; it later shows which bytes of the destination had to survive.
        const std::vector<uint8_t> before(memory.begin(), memory.end());

        // A copy of commands in their creation state changes nothing but what it carries, so the
        // destination's bytes stay as they were: its own addresses are kept, not the source's.
        std::vector<Tarn::ICBBlitLaunch> l = blits(hardware, [&](KLNBlitCommandEncoder* e) {
            e->copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(fresh.get(), {2, 5}, to.get(), 7);
        });
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(Tarn::runICBBlits(l).refused, 0u);
        EXPECT_EQ(firstDifference(memory, before), -1);

        // Commands 2-6 of the source, each with values of its own.
        for (uint32_t i = 0; i < 5; ++i) {
            // Each value depends on i, so a copy that mixed up two commands or repeated one would
            // show. For i = 3, command 5 gets offset 192, a grid 13 wide, 64 bytes of threadgroup
            // memory, stage-in origin 3 and a barrier.
            const Command c = from->indirectComputeCommandAtIndex(2 + i);
            ASSERT_TRUE(c);
            c->setKernelBuffer_offset_atIndex(a.get(), 64 * i, 1);
            c->concurrentDispatchThreads_threadsPerThreadgroup({10 + i, 2, 1}, {4, 2, 1});
            c->setThreadgroupMemoryLength_atIndex(16 * (i + 1), 0);
            c->setStageInRegion({{i, 1, 0}, {8, 4, 1}});
            // Only the odd ones get a barrier, so the copy must carry both its presence and its
            // absence.
            if (i % 2) c->setBarrier();
        }
        l = blits(hardware, [&](KLNBlitCommandEncoder* e) {
            e->copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(from.get(), {2, 5}, to.get(), 7);
        });
        ASSERT_EQ(l.size(), 1u);
        // The launch must already name the right range; the checks after it then concern the copy
        // program alone.
        EXPECT_EQ((std::vector<uint32_t>{l[0].destinationIndex, l[0].sourceIndex, l[0].count}),
                  (std::vector<uint32_t>{7, 2, 5}));
        EXPECT_EQ(Tarn::runICBBlits(l).refused, 0u);
        for (uint32_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            // Source command 2 + i lands at 7 + i, so the last pair is 6 and 11.
            const Command s = from->indirectComputeCommandAtIndex(2 + i), d = to->indirectComputeCommandAtIndex(7 + i);
            EXPECT_EQ(d->getCommandType(), uint64_t{KLNIndirectCommandTypeConcurrentDispatchThreads});
            EXPECT_EQ(d->getKernelBufferAddressAtIndex(1), a->_res.gpuAddress + 64 * i);
            EXPECT_EQ(d->dispatchThreadsArguments().threadsPerGrid.width, 10u + i);
            EXPECT_EQ(d->dispatchThreadsArguments().threadsPerThreadgroup.height, 2u);
            EXPECT_EQ(d->getThreadgroupMemoryLengthAtIndex(0), 16u * (i + 1));
            EXPECT_EQ(d->getStageInRegion().origin.x, i);
            EXPECT_EQ(d->hasBarrier(), i % 2 == 1);
            // Its state-load program: the source's local-memory instruction, its own address loads.
            const Tarn::IcbSection programs = to->_computeImpl->sections.programSlot;
            const Tarn::IcbSection sourcePrograms = from->_computeImpl->sections.programSlot;
            const uint8_t* p = memory.data() + programs.at(7 + i);
            const uint8_t* q = memoryOf(*from).data() + sourcePrograms.at(2 + i);
            // The first 8 bytes must come from the source. The 60 after them are compared with the
            // destination's bytes from before the copies, since address loads taken from the
            // source would point into the wrong buffer.
            EXPECT_EQ(std::memcmp(p, q, 8), 0);
            EXPECT_EQ(std::memcmp(p + 8, before.data() + programs.at(7 + i) + 8, 60), 0);
        }
        // Its neighbours are untouched.
        for (uint32_t i : {6u, 12u}) EXPECT_EQ(to->indirectComputeCommandAtIndex(i)->getCommandType(), 0u) << i;
    }
}

// What the model refuses or reports, so that a wrong record or table cannot pass unnoticed.
TEST_F(ICBProgramModelTest, LaunchesTheProgramsCannotRunAreRefused)
{
    const Ref<TarnSorrelFamilyIndirectCommandBuffer> compute = computeIcb(16), render = renderIcb(4);
    ASSERT_TRUE(compute && render);
    // The launches below are written by hand with these addresses, without an encoder that would
    // cut their ranges first.
    const uint64_t c = compute->_buffer->_res.gpuAddress, r = render->_buffer->_res.gpuAddress;
    using Tarn::ICBBlitOpCopy;
    using Tarn::ICBBlitOpReset;
    // Each case is one launch, so both expected counts are 0 or 1.
    struct Case {
        const char* name;
        Tarn::ICBBlitLaunch launch;
        uint64_t refused, selfOverlapping;
    };
    // After operation and compute flag come destination and source address, destination and source
    // index, and count. The compute buffer holds 16 commands: 14 + 3 and 15 + 2 both make 17 and
    // are refused, while 13 + 3 ends exactly at 16 and runs. The overlapping copy reads 2-5 and
    // writes 4-7, sharing commands 4 and 5.
    const Case cases[] = {
        // Render commands hold addresses in packed words the model does not move.
        {"a copy of render commands", {ICBBlitOpCopy, 0, r, r, 0, 1, 1}, 1, 0},
        {"a reset past the commands", {ICBBlitOpReset, 1, c, 0, 14, 0, 3}, 1, 0},
        {"a copy from past the source's commands", {ICBBlitOpCopy, 1, c, c, 0, 15, 2}, 1, 0},
        {"a compute flag the header does not have", {ICBBlitOpReset, 0, c, 0, 0, 0, 1}, 1, 0},
        {"no buffer", {ICBBlitOpReset, 1, 0, 0, 0, 0, 1}, 1, 0},
        {"an overlapping copy within one buffer", {ICBBlitOpCopy, 1, c, c, 4, 2, 4}, 0, 1},
        {"a reset of the last commands", {ICBBlitOpReset, 1, c, 0, 13, 0, 3}, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Tarn::BlitCPUModelReport report = Tarn::runICBBlits({&k.launch, 1});
        EXPECT_EQ(report.refused, k.refused);
        EXPECT_EQ(report.selfOverlapping, k.selfOverlapping);
        // A refused launch does not count as a dispatch. The overlapping copy does: it is reported
        // but still runs.
        EXPECT_EQ(report.dispatches, 1 - k.refused);
    }
}

}  // namespace
}  // namespace TarnTest
