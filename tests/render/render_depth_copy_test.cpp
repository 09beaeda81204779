// The commands after a render pass as the kernel receives them: the fast-render records of the depth
// copy and of the depth/stencil resolve, read back at their raw offsets (sub-record offset X at 200 + X,
// the layout the blits' fast-render commands have), with the fence block they leave in the sideband
// buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memory/tarna_buffer.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextA;

constexpr size_t payload(size_t offset)
{
    return 200 + offset;
}
constexpr size_t kRecordSize = 4, kSkipWord = 140, kFenceBlockSize = 144, kFenceBlockOffset = 148, kBodySize = 164,
                 kKindWord = 168;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint64_t kTelemetryFences = uint64_t{1} << 18;

class DepthCopyTest : public SubmissionTest {
protected:
    void open()
    {
        cb = newCommandBuffer();
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        encoder = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoder);
        core = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
        ASSERT_NE(core, nullptr);
        cb->setDisableDeferredEndEncoding(true);
    }
    // Ends the pass, commits, and returns the fast-render records the kernel kept, in order.
    std::vector<std::vector<uint8_t>> endAndTake()
    {
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        std::vector<std::vector<uint8_t>> out;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (u32At(r, kKindWord) == kDockyardKickFastRender) out.emplace_back(r.begin(), r.end());
        return out;
    }
    static uint32_t u32(const std::vector<uint8_t>& r, size_t offset) { return u32At(r, offset); }
    // The fence block a record names, as u32 counts then u16 identifiers.
    std::vector<uint8_t> fenceBlock(const std::vector<uint8_t>& r) const
    {
        const uint8_t* base = cb->commandBufferStorage()->sideband.base;
        const uint32_t size = u32(r, kFenceBlockSize), offset = u32(r, kFenceBlockOffset);
        return std::vector<uint8_t>(base + offset, base + offset + size);
    }
    static uint16_t u16(const std::vector<uint8_t>& b, size_t offset)
    {
        uint16_t v;
        std::memcpy(&v, b.data() + offset, 2);
        return v;
    }

    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
    RenderContextA* core = nullptr;
};

// A resolve that follows the pass: the 1368-byte record with its 0x490-byte payload, kind 2, the
// render-target block and the fragment update fences in a block {0, 0, 0, n} of
// ((2n + 7) AND NOT 7) + 16 bytes; no block (and no fence telemetry) without fences.
TEST_F(DepthCopyTest, ResolveRecordCarriesTheFragmentUpdateFences)
{
    struct Case {
        uint32_t fences;
        uint32_t blockSize;
    };
    const Case cases[] = {{0, 0}, {1, 24}, {4, 24}, {5, 32}};
    const uint16_t ids[] = {3, 5, 7, 9, 11};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fences);
        open();
        core->framebuffer->depthStencilResolveCommand = true;
        for (uint32_t i = 0; i < k.fences; ++i) core->updateFence(ids[i]);
        cb->_telemetryUsage = {};
        const auto records = endAndTake();
        ASSERT_EQ(records.size(), 1u);
        const std::vector<uint8_t>& r = records[0];
        EXPECT_EQ(r.size(), 1368u);
        EXPECT_EQ(u32(r, kRecordSize), 1368u);
        EXPECT_EQ(u32(r, kBodySize), 0x490u);
        EXPECT_EQ(u32(r, kSkipWord), 0u);
        EXPECT_EQ(r[payload(0x48c)], 1u);
        EXPECT_EQ(u32(r, payload(0x428)), 0u);
        EXPECT_EQ(u32(r, payload(0x42c)), 0u);
        EXPECT_EQ(u32(r, payload(0x430)), 64u);
        EXPECT_EQ(u32(r, payload(0x434)), 32u);
        EXPECT_EQ(u32(r, payload(0x388)), kNone);
        EXPECT_EQ(u32(r, payload(0x38c)), kNone);
        EXPECT_EQ(u32(r, payload(0x390)), kNone);
        // The resolve's clear values and load flag lie in the 3D part at the sub-record's start (clear
        // stencil 0 with its flags 0x300), apart from the render-target block.
        EXPECT_EQ(u32(r, payload(0x36c)), 0x300u);
        EXPECT_EQ(u32(r, kFenceBlockSize), k.blockSize);
        if (k.fences) {
            const std::vector<uint8_t> block = fenceBlock(r);
            ASSERT_EQ(block.size(), k.blockSize);
            EXPECT_EQ(u32(block, 0), 0u);
            EXPECT_EQ(u32(block, 4), 0u);
            EXPECT_EQ(u32(block, 8), 0u);
            EXPECT_EQ(u32(block, 12), k.fences);
            for (uint32_t i = 0; i < k.fences; ++i) EXPECT_EQ(u16(block, 16 + 2 * i), ids[i]) << i;
        } else {
            EXPECT_EQ(u32(r, kFenceBlockOffset), 0u);
        }
        EXPECT_EQ((cb->_telemetryUsage.usage[1] & kTelemetryFences) != 0, k.fences > 0);
        finishAll();
    }
}

// The bounce-buffer depth copy of a pass that ends here in bounce state 3 comes first, and carries the
// fences only when no resolve follows; a device that stalls depth stores, or another bounce state,
// copies nothing, as does an encoder whose pass does not end with it. The context gives its reference
// to the bounce buffer back and reports its telemetry in every case.
TEST_F(DepthCopyTest, DepthCopyComesBeforeTheResolve)
{
    struct Case {
        const char* name;
        uint32_t bounceState;
        bool stall, resolve;
        std::vector<uint32_t> blockSizes;  // per fast-render record
        bool notLast = false;              // a parallel sub-encoder whose pass goes on
    };
    const Case cases[] = {
        {"copy then resolve", 3, false, true, {0, 24}},
        {"copy alone carries the fences", 3, false, false, {24}},
        {"used by a draw, then set by the end of the pass", 2, false, false, {24}},
        {"stalled depth stores: resolve only", 3, true, true, {24}},
        {"bounce buffer no draw used", 1, false, true, {24}},
        {"nothing follows", 1, false, false, {}},
        {"sub-encoder that does not end the pass", 3, false, true, {}, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        open();
        Ref<TarnSorrelFamilyBuffer> bounce = newBuffer(65536);
        const uint32_t held = bounce->retainCount();
        core->depthBounceBuffer = Ref<TarnBuffer>(bounce.get());
        core->framebuffer->depthStencilResolveCommand = k.resolve;
        core->forceStallZStoreWA = k.stall;
        core->updateFence(4);
        // Bounce state 2 (used by a draw) becomes 3 at the end of the pass.
        core->depthReadWriteWA = k.bounceState;
        if (k.notLast) core->parallelSubEncoder = true;
        cb->_telemetryUsage = {};
        core->telemetryWords[0] |= 1;
        const auto records = endAndTake();
        ASSERT_EQ(records.size(), k.blockSizes.size());
        for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(u32(records[i], kFenceBlockSize), k.blockSizes[i]) << i;
        EXPECT_EQ(cb->_telemetryUsage.usage[0] & 1, 1u);
        finishAll();
        cb = nullptr;
        encoder = nullptr;
        EXPECT_EQ(bounce->retainCount(), held);
    }
}

// Fragment counter sampling of the command: the sample buffer's identifier and both indices, or all
// ones when both indices are unset (the buffer is still made resident); the start index is reset, so
// a second command samples the end only.
TEST_F(DepthCopyTest, CounterSamplingResetsTheStartIndex)
{
    struct Case {
        const char* name;
        uint32_t start, end;
        uint32_t first[3], second[3];  // resource ID marker (1: the buffer's), start, end
    };
    const Case cases[] = {
        {"start and end", 2, 3, {1, 2, 3}, {1, kNone, 3}},
        {"neither index", kNone, kNone, {0, kNone, kNone}, {0, kNone, kNone}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        open();
        Ref<TarnSorrelFamilyBuffer> samples = newBuffer(4096);
        // Both commands run after the kick ended (as commitCommon runs them); a fresh kick is opened
        // for the encoder's own end.
        core->endRenderPassCommon(false, true, true);
        core->counterSampling.storage = samples.get();
        core->counterSampling.startOfFragment = k.start;
        core->counterSampling.endOfFragment = k.end;
        core->encodeDepthCopy(true, false);
        core->encodeDepthCopy(true, false);
        const bool listed = core->resourceList && core->resourceList->byKernelId.count(samples->_res.kernelId) != 0;
        core->counterSampling.storage = nullptr;
        core->beginRenderPass();
        EXPECT_TRUE(listed);
        const auto records = endAndTake();
        ASSERT_EQ(records.size(), 2u);
        const uint32_t id = samples->_res.kernelId;
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const uint32_t* want = i == 0 ? k.first : k.second;
            EXPECT_EQ(u32(records[i], payload(0x388)), want[0] ? id : kNone);
            EXPECT_EQ(u32(records[i], payload(0x38c)), want[1]);
            EXPECT_EQ(u32(records[i], payload(0x390)), want[2]);
        }
        finishAll();
    }
}

// A command buffer that skips its render work: the command's skip word stays set after the header
// (fence block size and offset) is written, so the kernel drops it.
TEST_F(DepthCopyTest, SkippedCommandKeepsItsSkipWord)
{
    open();
    core->endRenderPassCommon(false, true, true);
    core->updateFence(6);
    cb->setSkipRender(true);
    core->encodeDepthCopy(true, true);
    cb->setSkipRender(false);
    core->beginRenderPass();
    const auto records = endAndTake();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(u32(records[0], kSkipWord), 1u);
    EXPECT_EQ(u32(records[0], kFenceBlockSize), 24u);
    finishAll();
}

}  // namespace
}  // namespace TarnTest
