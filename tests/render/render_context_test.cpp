// The classic render encoder as an object: creation and its refusals, the device's free lists, the end
// of encoding (parked, at once, twice), calls after the end, the settling of open store actions from the
// next pass, and the pass's fixed sizes (context-switch areas, tile tables, telemetry).
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/render/framebuffer_pass_fixture.h"

#include <atomic>
#include <thread>

#include "platform/kiln/failure.h"
#include "render/tarna_render_context.h"

namespace TarnTest {
namespace {

using Tarn::Framebuffer;

class RenderContextTest : public FramebufferPassTest {
protected:
    void SetUp() override
    {
        FramebufferPassTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it is checked here
        // before core is used.
        if (!HasFatalFailure()) compiler.install(core);
    }
    void TearDown() override
    {
        // The refusal count is static and outlives the test object. Setting it to 0 keeps a
        // refusal left unused by a test that stopped early from reaching the next test.
        GantryKilnRenderCommandEncoder::failNextInitializationsForTesting(0);
        FramebufferPassTest::TearDown();
    }
    // The descriptor has no attachments, so the pass size can come only from these two fields.
    static KLNRenderPassDescriptor sized(uint64_t w, uint64_t h)
    {
        KLNRenderPassDescriptor d;
        d.renderTargetWidth = w;
        d.renderTargetHeight = h;
        return d;
    }
    // Returns null when the command buffer refuses the pass, because casting a null pointer gives
    // null. The static_cast is unchecked and relies on the command buffer making this class of
    // encoder. The local e keeps the encoder alive until the returned Ref holds it.
    Ref<TarnSorrelFamilyRenderContext> open(TarnSorrelFamilyCommandBuffer* cb, const KLNRenderPassDescriptor& d)
    {
        Ref<KLNRenderCommandEncoder> e = cb->renderCommandEncoderWithDescriptor(&d);
        return Ref<TarnSorrelFamilyRenderContext>(static_cast<TarnSorrelFamilyRenderContext*>(e.get()));
    }
    // A colour or depth attachment left with an open store action.
    static void attach(KLNRenderPassDescriptor& d, unsigned index, TarnSorrelFamilyTexture* t,
                       uint64_t store = KLNStoreActionUnknown)
    {
        // Depth sits in the same array as the colours, at kDepthIndex, so this one helper serves
        // both.
        auto* a = d._descriptorPrivate()->attachments.objectAtIndexedSubscript(index)->_descriptorPrivate();
        a->texture = t;
        a->loadAction = KLNLoadActionLoad;
        a->storeAction = store;
    }
    // The returned pointer is borrowed: texture() appends to the fixture's textures list, and that
    // entry keeps the texture alive.
    TarnSorrelFamilyTexture* apiTexture(uint64_t format, uint32_t w = 32, uint32_t h = 32)
    {
        texture(format, w, h);
        return textures.back().get();
    }

    // As a fixture member it lives through the whole test body and TearDown, so passes ended late
    // still find it.
    StandInCompiler compiler;
};

// Without an attachment to take a size from, width and height must both be non-zero: 64 x 0 and 0
// x 32 are refused just as 0 x 0 is. The last case has a valid size and fails only through the
// injected refusal.
TEST_F(RenderContextTest, PassesWithoutASizeOrRefusedByTheFrameworkAreNil)
{
    struct Case {
        const char* name;
        uint64_t width, height;
        uint32_t frameworkRefusals;
    };
    const Case cases[] = {
        {"no size, no attachment", 0, 0, 0},
        {"no height", 64, 0, 0},
        {"no width", 0, 32, 0},
        {"the framework refuses the encoder", 64, 32, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        // A count of 1 is used up by the refused creation just below, so the second encoder of the
        // same case can succeed.
        GantryKilnRenderCommandEncoder::failNextInitializationsForTesting(k.frameworkRefusals);
        const KLNRenderPassDescriptor d = sized(k.width, k.height);
        EXPECT_FALSE(cb->renderCommandEncoderWithDescriptor(&d));
        // Nothing is left encoding: the next encoder is made without a report.
        KLNClearReportedFailures();
        const KLNRenderPassDescriptor good = sized(16, 16);
        Ref<TarnSorrelFamilyRenderContext> next = open(cb.get(), good);
        ASSERT_TRUE(next);
        EXPECT_TRUE(reportedMessages().empty());
        next->endEncoding();
        cb->commit();
    }
}

TEST_F(RenderContextTest, PassSizeComesFromTheAttachmentsLevel)
{
    KLNRenderPassDescriptor d;
    attach(d, 0, apiTexture(kPassRGBA8, 48, 24), KLNStoreActionStore);
    // Level 1 halves each side of the 48 x 24 texture, giving the 24 x 12 expected below. The
    // descriptor's own width and height are left unset, so the size must come from the attachment.
    d._descriptorPrivate()->attachments.objectAtIndexedSubscript(0)->_descriptorPrivate()->level = 1;
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<TarnSorrelFamilyRenderContext> e = open(cb.get(), d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->_framebuffer->width, 24u);
    EXPECT_EQ(e->_framebuffer->height, 12u);
    e->endEncoding();
    cb->commit();
}

TEST_F(RenderContextTest, AttachmentsOfDifferentSizesAreReportedAndRefused)
{
    KLNRenderPassDescriptor d;
    attach(d, 0, apiTexture(kPassRGBA8, 32, 32), KLNStoreActionStore);
    // Only the width differs, 16 against 32; one differing side is enough for the refusal.
    attach(d, 1, apiTexture(kPassRGBA8, 16, 32), KLNStoreActionStore);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    KLNClearReportedFailures();
    EXPECT_FALSE(cb->renderCommandEncoderWithDescriptor(&d));
    EXPECT_EQ(reportedMessages().size(), 1u);
    cb->commit();
}

TEST_F(RenderContextTest, BlocksReturnToTheDeviceFreeListsEightAtMost)
{
    const KLNRenderPassDescriptor d = sized(16, 16);
    std::vector<Ref<TarnSorrelFamilyCommandBuffer>> buffers;
    std::vector<Ref<TarnSorrelFamilyRenderContext>> encoders;
    // All nine passes are open together, so none can reuse another's block and nine separate
    // blocks exist.
    for (int i = 0; i < 9; ++i) {
        buffers.push_back(newCommandBuffer());
        encoders.push_back(open(buffers.back().get(), d));
        ASSERT_TRUE(encoders.back());
    }
    for (size_t i = 0; i < buffers.size(); ++i) {
        // The end only parks the pass; the commit carries it out and gives the blocks back. The
        // encoders vector still holds every encoder when the lists are counted, so the return does
        // not wait for an encoder to be destroyed.
        encoders[i]->endEncoding();
        buffers[i]->commit();
    }
    // The ninth block released finds eight kept and is freed.
    EXPECT_EQ(core->_renderContextAllocator->cachedCount(), 8u);
    EXPECT_EQ(core->_framebufferAllocator->cachedCount(), 8u);
    // The next encoder takes the block released last.
    Tarn::HAL300::RenderContextA* last = nullptr;
    {
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<TarnSorrelFamilyRenderContext> e = open(cb.get(), d);
        // Read before the end, since _impl is null once the pass has really ended. The pointer is
        // later compared as an address and never dereferenced.
        last = e->_impl.get();
        e->endEncoding();
        cb->commit();
    }
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<TarnSorrelFamilyRenderContext> e = open(cb.get(), d);
    // The list hands out the most recently returned block first.
    EXPECT_EQ(e->_impl.get(), last);
    e->endEncoding();
    cb->commit();
}

TEST_F(RenderContextTest, EndIsParkedUnlessTheCommandBufferEndsEncodersAtOnce)
{
    const KLNRenderPassDescriptor d = sized(16, 16);
    for (bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "at once" : "parked");
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        cb->setDisableDeferredEndEncoding(atOnce);
        Ref<TarnSorrelFamilyRenderContext> e = open(cb.get(), d);
        e->endEncoding();
        EXPECT_EQ(cb->previousRenderCommandEncoder(), atOnce ? nullptr : e.get());
        // A parked pass keeps its _impl; an immediate end has already dropped it. The two
        // expectations together tell the two modes apart.
        EXPECT_EQ(e->_impl == nullptr, atOnce);
        // A compute encoder ends the parked pass.
        Ref<KLNComputeCommandEncoder> c = cb->computeCommandEncoder();
        // In the parked case this is where the block goes away. In the other case it was null
        // already, and opening the compute encoder must leave it so.
        EXPECT_EQ(e->_impl, nullptr);
        EXPECT_EQ(cb->previousRenderCommandEncoder(), nullptr);
        c->endEncoding();
        cb->commit();
    }
}

TEST_F(RenderContextTest, SecondEndAndCallsAfterTheEndAreReported)
{
    const KLNRenderPassDescriptor d = sized(16, 16);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<TarnSorrelFamilyRenderContext> e = open(cb.get(), d);
    e->endEncoding();
    KLNClearReportedFailures();
    e->endEncoding();
    std::vector<KLNFailureRecord> r = KLNReportedFailures();
    // Fatal, because r[0] is read next. Exactly one record also shows that the first, valid end
    // reported nothing after the clear.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].method, "-[TarnSorrelFamilyRenderContext endEncoding]");
    // The line number is part of the report the encoder makes, so this value must change together
    // with the one it passes.
    EXPECT_EQ(r[0].line, 255);
    EXPECT_EQ(r[0].message, "endEncoding has already been called");
    // Still parked once: the second end did not hand it to the command buffer again.
    EXPECT_EQ(cb->previousRenderCommandEncoder(), e.get());
    // Committing carries out the parked end, which moves the encoder from merely ended to having
    // no _impl. The calls below test that second state.
    cb->commit();
    // After the deferred end the core is gone: calls are reported and change nothing.
    KLNClearReportedFailures();
    e->setViewport(KLNViewport{0, 0, 8, 8, 0, 1});
    e->setVertexBytes_length_atIndex("abcd", 4, 0);
    e->insertSplit();
    r = KLNReportedFailures();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].method, "-[TarnSorrelFamilyRenderContext setViewport:]");
    for (const KLNFailureRecord& f : r) EXPECT_EQ(f.message, "endEncoding has already been called");
}

TEST_F(RenderContextTest, OpenStoreActionsAreSettledFromTheNextPass)
{
    TarnSorrelFamilyTexture* a = apiTexture(kPassRGBA8);
    TarnSorrelFamilyTexture* b = apiTexture(kPassRGBA8);
    TarnSorrelFamilyTexture* depth = apiTexture(kPassDepth32);
    struct Case {
        const char* name;
        uint64_t flags;
        // Copied to noStoreFlag, which outranks the flags: the last case asks for store by default
        // and still expects don't care everywhere.
        bool discardOpenStores;
        // In case 1 texture a moves from colour 0 to colour 3, so a match must be made by texture
        // and not by index. Texture b is in no next pass, which is why flag 17 alone leaves it as
        // don't care.
        int next;  // 0: no next pass; 1: a at colour 3 and the depth; 2: only the depth (no colour)
        // Expected store actions of colour 0 (a), colour 1 (b) and the depth.
        uint64_t colorA, colorB, depthAction;
    };
    constexpr uint64_t S = KLNStoreActionStore, D = KLNStoreActionDontCare;
    const Case cases[] = {
        {"no comparison: don't care by default", 0, false, 1, D, D, D},
        {"no comparison: store by default (flag 20)", 1ull << 20, false, 1, S, S, S},
        {"flag 17: same texture at another index is stored", 1ull << 17, false, 1, S, D, S},
        {"flag 19 compares as well", 1ull << 19, false, 1, S, D, S},
        {"next pass without colour: colour becomes don't care", (1ull << 17) | (1ull << 20), false, 2, D, D, S},
        {"no next pass: the default", (1ull << 17) | (1ull << 20), false, 0, S, S, S},
        {"the pass discards open stores", (1ull << 17) | (1ull << 20), true, 1, D, D, D},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case starts from an empty descriptor and a newly built framebuffer, because
        // settling changes the framebuffer in place.
        pass = KLNRenderPassDescriptor{};
        attach(pass, 0, a);
        attach(pass, 1, b);
        attach(pass, KLNRenderPassAttachmentDescriptorArray::kDepthIndex, depth);
        auto fb = build(config());
        fb->noStoreFlag = k.discardOpenStores;
        // 0x103 is bits 0, 1 and 8: both colours and the depth must still be open, or there would
        // be nothing to settle.
        ASSERT_EQ(fb->storeDeferredMask & 0x103, 0x103u);
        KLNRenderPassDescriptor next;
        if (k.next == 1) attach(next, 3, a, KLNStoreActionStore);
        if (k.next >= 1) attach(next, KLNRenderPassAttachmentDescriptorArray::kDepthIndex, depth, KLNStoreActionStore);
        // A null next pass means that none is known, which differs from a pass without colour: the
        // first falls back to the default, the second makes the colours don't care.
        Tarn::settleOpenStoreActions(*fb, k.next ? &next : nullptr, k.flags);
        EXPECT_EQ(fb->storeActions[0], k.colorA);
        EXPECT_EQ(fb->storeActions[1], k.colorB);
        EXPECT_EQ(fb->storeActions[Framebuffer::kDepth], k.depthAction);
        // Stored attachments are in the store mask, the others in the discard mask, never both.
        for (unsigned i : {0u, 1u, Framebuffer::kDepth}) {
            // For the flag 17 case, store/don't care/store puts bits 0 and 8 in the store mask and
            // bit 1 in the discard mask.
            const bool stored = fb->storeActions[i] == S;
            EXPECT_EQ((fb->storeStoreMask >> i) & 1, stored ? 1u : 0u) << i;
            EXPECT_EQ((fb->storeDontCareMask >> i) & 1, stored ? 0u : 1u) << i;
        }
        // The depth don't-care control bit follows the decision.
        EXPECT_EQ((fb->zlsEnables.zlsDontCareBits >> 1) & 1, k.depthAction == D ? 1u : 0u);
    }
}

TEST_F(RenderContextTest, ContextSwitchAreasAndTileTables)
{
    struct Sizes {
        uint32_t cores, groups;
        // In the order of the four checks below. For 16 cores in 2 groups: 8 x 96 + 479 = 1247,
        // down to 1152, x 2 + 128 = 2432; 2 x 1792 + 3456 = 7040; 3 x 736 = 2208, up to 2240; 2240
        // + 2 x 1664 + 2048 = 7616.
        uint64_t s[4];
    };
    // ((cores / groups) x 96 + 479) down to 128, x groups, + 128; groups x 1792 + 3456; 736 (or
    // (groups + 1) x 736) up to 64; that plus 1664 (or groups x 1664 + 2048).
    const Sizes sizes[] = {
        {8, 1, {1280, 5248, 768, 2432}},
        {16, 2, {2432, 7040, 2240, 7616}},
    };
    for (const Sizes& k : sizes) {
        const Tarn::ContextSwitchSizes s = Tarn::renderContextSwitchSizes(k.cores, k.groups);
        EXPECT_EQ(s.renderUSCSaveArea, k.s[0]) << k.groups;
        EXPECT_EQ(s.computeSaveArea, k.s[1]) << k.groups;
        EXPECT_EQ(s.renderSplitOffset, k.s[2]) << k.groups;
        EXPECT_EQ(s.renderSaveArea, k.s[3]) << k.groups;
    }
    struct Tables {
        uint64_t a, b, d;
        uint32_t mode;
        // The second count is pages plus blocks, the third is the blocks in total and the last
        // three are the blocks of a, b and d. In the first row that is 21 + 4 = 25, then 4, then
        // 1, 1 and 2. A size of exactly 4096 gives one page, while 5000 gives two.
        uint32_t counts[6];
    };
    const Tables tables[] = {
        // b 100 counts as 164: pages 2 + 1 + 18, blocks 1 + 1 + 2, k = 11.
        {5000, 100, 70000, 1, {263, 25, 4, 1, 1, 2}},
        // Nothing: no pages, no blocks.
        {0, 0, 0, 0, {0, 0, 0, 0, 0, 0}},
        // One page region with k = 6: 1 x 6 + 1 x 6.
        {4096, 0, 0, 0, {12, 2, 1, 1, 0, 0}},
    };
    for (const Tables& k : tables) {
        // Left uninitialised on purpose of the check: the all-zero row passes reliably only if the
        // function writes all six entries.
        uint32_t out[6];
        Tarn::renderTileTableCounts(k.a, k.b, k.d, k.mode, out);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], k.counts[i]) << k.a << " " << i;
    }
}

TEST_F(RenderContextTest, PassTelemetryReachesTheCommandBuffer)
{
    struct Case {
        const char* name;
        uint64_t usageCode, arrayLength;
        // Codes 92 and 0x48 (72) land in word 1 at the code minus 64, bits 28 and 8. Code 3 lands
        // at bit 0 of word 0, so the code is not simply the bit number there. Bit 31 of word 1
        // marks the layered pass.
        uint64_t word0, word1;
    };
    const Case cases[] = {
        // No usage given counts as 92: bit 28 of word 1.
        {"default usage", 0, 1, 0, 1ull << 28},
        {"usage 3 and a layered pass", 3, 2, 1ull << 0, 1ull << 31},
        {"usage 0x48", 0x48, 1, 0, 1ull << 8},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        KLNRenderPassDescriptor d = sized(16, 16);
        d._descriptorPrivate()->usageCode = k.usageCode;
        d._descriptorPrivate()->renderTargetArrayLength = k.arrayLength;
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        // Cleared before the encoder opens, so the bits checked below come from this pass alone.
        cb->_telemetryUsage = {};
        Ref<TarnSorrelFamilyRenderContext> e = open(cb.get(), d);
        ASSERT_TRUE(e);
        // Set after opening, which works because the choice is made at endEncoding. The immediate
        // end delivers the telemetry before the checks, without waiting for the commit.
        cb->setDisableDeferredEndEncoding(true);
        e->endEncoding();
        EXPECT_EQ(cb->_telemetryUsage.usage[0] & 0xffffffff, k.word0);
        // The mask keeps bits 28, 31 and the low nine, the ones the cases use; other bits of the
        // word are not compared.
        EXPECT_EQ(cb->_telemetryUsage.usage[1] & ((1ull << 28) | (1ull << 31) | 0x1ff), k.word1);
        cb->commit();
    }
}

// Encoders on several threads take and give back blocks of the device's two free lists at once; each
// pass keeps its own blocks while it encodes.
TEST_F(RenderContextTest, EncodersOnSeveralThreadsShareTheFreeLists)
{
    constexpr int kThreads = 4, kPerThread = 20;
    const KLNRenderPassDescriptor d = sized(32, 16);
    std::atomic<int> committed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
                ASSERT_TRUE(cb);
                Ref<TarnSorrelFamilyRenderContext> e = open(cb.get(), d);
                ASSERT_TRUE(e);
                // The pass's blocks are its own: its framebuffer still describes this pass.
                e->_impl->passHasDraws = true;
                EXPECT_EQ(e->_impl->framebuffer->width, 32u);
                e->endEncoding();
                cb->commit();
                // Counted after the commit, so a total of 80 means that every pass has been
                // submitted.
                committed.fetch_add(1);
            }
        });
    // Completes submissions while the encoding threads are still committing, so completion and
    // encoding overlap.
    std::thread completer([&] {
        while (committed.load() < kThreads * kPerThread || !kernel->submissions().empty()) {
            bool pending = false;
            for (const DockyardSubmission& s : kernel->submissions())
                if (s.state == DockyardSubmission::State::Pending) {
                    kernel->completeSubmission(s.id);
                    pending = true;
                }
            // The list may still hold submissions that are no longer pending, so its emptiness
            // cannot be the only way out. A scan that finds nothing pending after all 80 commits
            // ends the loop.
            if (!pending && committed.load() == kThreads * kPerThread) break;
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) t.join();
    completer.join();
    EXPECT_LE(core->_renderContextAllocator->cachedCount(), 8u);
    EXPECT_LE(core->_framebufferAllocator->cachedCount(), 8u);
    // The exact number kept depends on how the passes overlapped; only the limit of eight and at
    // least one returned block hold for every schedule.
    EXPECT_GE(core->_renderContextAllocator->cachedCount(), 1u);
}

}  // namespace
}  // namespace TarnTest
