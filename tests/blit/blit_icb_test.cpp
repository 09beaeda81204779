// Resets and copies of indirect-command-buffer commands: the kernel engine's launch over its 16-byte
// record, the hardware engine's TA draw with its key and driver table, and ranges cut to the buffers.
#include <cstring>
#include <vector>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_icb.h"
#include "blit/tarna_blit_ta.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "tests/blit/kernel_blit_fixture.h"
#include "tests/indirect/indirect_test_support.h"

namespace TarnTest {
namespace {

// What one kernel launch carried: its grid and threadgroup width, the record and the bound buffers.
struct Launch {
    uint32_t gridX = 0, threadsX = 0;
    std::vector<uint32_t> record;
    uint64_t destination = 0, source = 0;
};

class ICBKernelBlitTest : public KernelBlitDispatchTest {
protected:
    Ref<TarnSorrelFamilyIndirectCommandBuffer> computeIcb(uint64_t commands)
    {
        return device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(icbComputeDescriptor(4), commands, 0);
    }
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
        call();
        Launch l;
        const auto* record = reinterpret_cast<const uint8_t*>(c->userTable.bufferCpuAddress[2]);
        if (record) {
            l.record.resize(4);
            std::memcpy(l.record.data(), record, 16);
        }
        l.destination = c->userTable.bufferAddress[0];
        l.source = c->userTable.bufferAddress[1];
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        encoder = nullptr;
        for (const DockyardSubmittedKick& k : DockyardDecodeKicks(s)) {
            if (k.dump.kind != kDockyardKickCompute || !k.dump.ok()) continue;
            for (const DockyardDecodedToken& t : k.dump.tokens) {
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
    EXPECT_EQ(l.record, (std::vector<uint32_t>{7, 2, 1, 0}));
    EXPECT_EQ(l.gridX, 5u);
    EXPECT_EQ(l.threadsX, 5u);
    EXPECT_EQ(l.destination, to->_buffer->_res.gpuAddress);
    EXPECT_EQ(l.source, from->_buffer->_res.gpuAddress);
}

TEST_F(ICBKernelBlitTest, AResetBindsNoSourceAndKeepsTheThreadgroupAtTheKernelsWidth)
{
    const Ref<TarnSorrelFamilyIndirectCommandBuffer> icb = renderIcb(4000);
    ASSERT_TRUE(icb);
    const Launch l = launch([&] { encoder->resetCommandsInBuffer_withRange(icb.get(), {10, 2000}); });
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
        std::optional<uint32_t> expected;
    };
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
    SysPreferencesSetValue(KLNPreferenceDomain, "EnableExperimentalUberBlitVariants", SysValue(false));
    Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
    const Ref<TarnSorrelFamilyIndirectCommandBuffer> compute = computeIcb(16), render = renderIcb(32);
    ASSERT_TRUE(compute && render);
    Ref<TarnSorrelFamilyCommandBuffer> hw = newCommandBuffer();
    Ref<KLNBlitCommandEncoder> e = hw->blitCommandEncoder();
    auto* b = static_cast<TarnSorrelFamilyBlitContext*>(e.get());
    ASSERT_TRUE(b->encodingLegacyBlit);
    std::vector<Tarn::BlitDispatchContext::RenderBlitLogEntry> log;
    b->dispatchContext()->renderBlitLog = &log;

    e->copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(compute.get(), {2, 5}, compute.get(), 7);
    e->resetCommandsInBuffer_withRange(render.get(), {10, 10});
    // A render source passes its flag (0) to a compute destination.
    e->copyIndirectCommandBuffer_sourceRange_destination_destinationIndex(render.get(), {0, 1}, compute.get(), 0);
    ASSERT_EQ(log.size(), 3u);
    // One vertex per command, one instance: 5 + 10 + 1 vertices in three draws.
    EXPECT_EQ(b->dispatchContext()->taDrawCount, 3u);
    EXPECT_EQ(b->dispatchContext()->taVertexTotal, 16u);
    using D = Tarn::BlitVertexDriverTableLayout;
    const auto table = [](const std::vector<uint64_t>& driver) {
        return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(driver.data()), driver.size() * 8);
    };
    // Operation 4 with bit 27; source index 2 at byte 36, destination index 7 at byte 40.
    EXPECT_EQ(log[0].keyWord, 4u | (1u << 27));
    EXPECT_EQ(sysRecordGet(table(log[0].driver), D::sourceIndex), 2u);
    EXPECT_EQ(sysRecordGet(table(log[0].driver), D::destinationIndex), 7u);
    EXPECT_EQ(log[0].driver[0], compute->_buffer->_res.gpuAddress);
    EXPECT_EQ(log[0].driver[1], compute->_buffer->_res.gpuAddress);
    // The reset: operation 5 without bit 27, no source address.
    EXPECT_EQ(log[1].keyWord, 5u);
    EXPECT_EQ(log[1].driver[0], 0u);
    EXPECT_EQ(log[1].driver[1], render->_buffer->_res.gpuAddress);
    EXPECT_EQ(sysRecordGet(table(log[1].driver), D::destinationIndex), 10u);
    EXPECT_EQ(log[2].keyWord & (1u << 27), 0u);
    EXPECT_EQ(log[2].keyWord & 7u, 4u);
    EXPECT_TRUE(std::all_of(log[0].arguments.begin(), log[0].arguments.end(), [](uint64_t v) { return v == 0; }));
    e->endEncoding();
    hw->commit();
}

}  // namespace
}  // namespace TarnTest
