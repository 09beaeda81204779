// The render-pass merge of command buffers committed together: suspend/resume chains become one
// hardware pass in their first command buffer, split where an encoder cannot join, and everything else
// is submitted in its place.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>

#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/command_buffer_merge.h"
#include "platform/gantry/command_buffer_segments.h"
#include "platform/gantry/gpu_memory.h"
#include "render/render_encoder_merge.h"
#include "render/tarna_render_context_klnnext.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using Encoder = TarnSorrelFamilyRenderContext_klnnext;
using CommandBuffer = TarnSorrelFamilyCommandBuffer_klnnext;
using Context = Tarn::HAL300::RenderContextB;
using R = DockyardRenderCommandLayout;

constexpr uint64_t kSuspend = 1, kBoth = 3, kResume = 2, kPlain = 0;

class RenderMergeTest : public NewGenerationTest {
protected:
    void SetUp() override
    {
        NewGenerationTest::SetUp();
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
    }
    void TearDown() override
    {
        gantryResidencySetListMergeRefusalForTesting() = nullptr;
        finishNewGeneration();
        buffers.clear();
        NewGenerationTest::TearDown();
    }
    // One command buffer per entry, each with one render encoder of those options; `before` runs on the
    // encoder's core before its end.
    void encode(const std::vector<uint64_t>& options, const std::function<void(size_t, Context&)>& before = {})
    {
        for (uint64_t o : options) {
            Ref<CommandBuffer> cb = device->newCommandBuffer();
            ASSERT_TRUE(cb && cb->beginCommandBufferWithAllocator(allocator.get()));
            Ref<Encoder> e = cb->renderCommandEncoderWithDescriptor_options(&pass, o);
            ASSERT_TRUE(e);
            if (before) before(buffers.size(), *e->_impl);
            e->endEncoding();
            buffers.push_back(cb);
        }
    }
    Context* kept(size_t i) { return buffers[i]->mergeableRender(); }
    uint64_t streamAddress(size_t i) { return kept(i)->renderCommand->get(R::controlStreamAddress); }
    // Ends and commits every command buffer in one batch.
    void commitBatch()
    {
        std::vector<GantryKilnCommandBuffer*> list;
        for (const Ref<CommandBuffer>& cb : buffers) {
            cb->endCommandBuffer();
            list.push_back(cb.get());
        }
        queue4->commit_count(list.data(), list.size());
    }
    // The render kicks the kernel received for command buffer i (none when it was not submitted).
    std::vector<DockyardSubmittedKick> kicks(size_t i)
    {
        std::optional<DockyardSubmission> s = kernel->submission(buffers[i]->submissionId());
        if (!s) return {};
        return DockyardDecodeKicks(*s);
    }
    bool submitted(size_t i) { return buffers[i]->submissionId() != 0; }
    static std::vector<const DockyardDecodedToken*> links(const DockyardKickDump& d)
    {
        std::vector<const DockyardDecodedToken*> out;
        for (const DockyardDecodedToken& t : d.tokens)
            if (t.name == "vdm.streamLink") out.push_back(&t);
        return out;
    }
    // The two raw 32-bit words of a link token.
    static std::pair<uint32_t, uint32_t> linkWords(const DockyardDecodedToken& t)
    {
        uint32_t w[2] = {};
        std::memcpy(w, GantryGPUMemoryTranslate(t.gpuAddress), 8);
        return {w[0], w[1]};
    }
    std::vector<GantryKilnCommandBuffer*> postMerge() const { return queue4->post_merge_command_buffers; }

    KLNRenderPassDescriptor pass;
    std::vector<Ref<CommandBuffer>> buffers;
};

// Suspending, suspending and resuming, resuming: one pass in the first command buffer whose stream runs
// on into the second's and the third's and ends in the third's; the others carry nothing.
TEST_F(RenderMergeTest, ChainOverThreeCommandBuffersIsOnePassInTheFirst)
{
    encode({kSuspend, kBoth, kResume});
    const uint64_t second = streamAddress(1), third = streamAddress(2);
    commitBatch();
    EXPECT_EQ(postMerge(), std::vector<GantryKilnCommandBuffer*>{buffers[0].get()});
    EXPECT_FALSE(submitted(1));
    EXPECT_FALSE(submitted(2));
    // The absorbed command buffers keep no kick of their own.
    EXPECT_EQ(GantryKilnCommandBufferStorageSegmentCount(buffers[1]->commandBufferStorage()), 0u);
    EXPECT_EQ(GantryKilnCommandBufferStorageSegmentCount(buffers[2]->commandBufferStorage()), 0u);
    const auto k = kicks(0);
    ASSERT_EQ(k.size(), 1u);
    const DockyardKickDump& d = k[0].dump;
    ASSERT_TRUE(d.ok()) << d.text();
    const auto l = links(d);
    ASSERT_EQ(l.size(), 2u) << d.text();
    // Link words: 0x80000000 with bits 39-32 of the target, then bits 31-0.
    for (auto [token, target] : {std::pair{l[0], second}, std::pair{l[1], third}}) {
        const auto [w0, w1] = linkWords(*token);
        EXPECT_EQ(w0, 0x80000000u | static_cast<uint32_t>((target >> 32) & 0xFF));
        EXPECT_EQ(w1, static_cast<uint32_t>(target));
    }
    // The stream ends in the third encoder's part, after the second link.
    ASSERT_FALSE(d.tokens.empty());
    EXPECT_EQ(d.tokens.back().name, "vdm.end");
    EXPECT_GE(d.tokens.back().gpuAddress, third);
    EXPECT_EQ(d.tokens.back().words, std::vector<uint32_t>{0xC0000000u});
}

// The command buffers a chain absorbed are not submitted, yet they complete with the first one: their
// completion handlers run once the first one's work completed, and waiting on them returns.
TEST_F(RenderMergeTest, AbsorbedCommandBuffersCompleteWithTheFirst)
{
    encode({kSuspend, kBoth, kResume});
    std::atomic<int> completed{0};
    for (size_t i = 1; i < buffers.size(); ++i)
        buffers[i]->addCompletedHandler([&](KLNCommandBuffer* cb) {
            EXPECT_EQ(cb->status(), KLNCommandBufferStatus::Completed);
            EXPECT_EQ(buffers[0]->status(), KLNCommandBufferStatus::Completed);
            ++completed;
        });
    commitBatch();
    // Not before the first one's work has completed.
    EXPECT_EQ(completed.load(), 0);
    finishNewGeneration();
    for (const Ref<CommandBuffer>& cb : buffers) {
        cb->waitUntilCompleted();
        EXPECT_EQ(cb->status(), KLNCommandBufferStatus::Completed);
    }
    // Waiting returns once the handlers have run.
    EXPECT_EQ(completed.load(), 2);
    EXPECT_FALSE(submitted(1));
    EXPECT_FALSE(submitted(2));
}

// A batch without mergeable encoders goes on as it is; a command buffer without a mergeable encoder
// between two chains is submitted between them. Each chain has its store-action group, in which a
// later encoder's decided action replaces an earlier one's.
TEST_F(RenderMergeTest, ChainsAndOtherBuffersKeepTheirPlacesAndTheirStoreActionGroups)
{
    encode({kSuspend, kBoth, kResume, kPlain, kSuspend, kResume}, [](size_t i, Context& c) {
        constexpr uint64_t U = Tarn::kStoreActionUndecided;
        // Colour 0-7, depth, stencil.
        static const uint64_t actions[6][10] = {
            {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, U, U, U, U, U, U, U, U, U}, {U, 2, U, U, U, U, U, U, 5, U},
            {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {U, U, U, U, U, U, U, 3, U, 0},
        };
        std::copy(actions[i], actions[i] + 10, c.framebuffer->storeActions);
    });
    commitBatch();
    const std::vector<uint64_t> expected = {1, 2, 0, 0, 0, 0, 0, 0, 5, 0, 1, 1, 1, 1, 1, 1, 1, 3, 1, 0};
    EXPECT_EQ(queue4->store_action_groups, expected);
    EXPECT_EQ(postMerge(), (std::vector<GantryKilnCommandBuffer*>{buffers[0].get(), buffers[3].get(), buffers[4].get()}));
    for (size_t i : {0, 3, 4}) EXPECT_TRUE(submitted(i)) << i;
    for (size_t i : {1, 2, 5}) EXPECT_FALSE(submitted(i)) << i;
    EXPECT_LT(buffers[0]->submissionId(), buffers[3]->submissionId());
    EXPECT_LT(buffers[3]->submissionId(), buffers[4]->submissionId());
    EXPECT_EQ(links(kicks(4)[0].dump).size(), 1u);
    // Depth store action 5 of the first chain: usage bit 68.
    EXPECT_NE(core->_telemetry->usage[1].load() & (uint64_t{1} << 4), 0u);

    // No mergeable encoder at all: every command buffer, in order.
    buffers.clear();
    encode({kPlain, kPlain});
    commitBatch();
    EXPECT_EQ(postMerge(), (std::vector<GantryKilnCommandBuffer*>{buffers[0].get(), buffers[1].get()}));
    EXPECT_TRUE(queue4->store_action_groups.empty());
    EXPECT_TRUE(submitted(0) && submitted(1));
}

// An encoder that restarted its pass, whose residency sets or whose resources cannot join the primary's
// splits the chain before it: it becomes the primary of a second pass (in its own command buffer) that
// uses the chain's store-action group.
TEST_F(RenderMergeTest, EncoderThatCannotJoinSplitsTheChain)
{
    enum class Why { Restarted, ResidencyRefused, ResourcesRefused };
    for (Why why : {Why::Restarted, Why::ResidencyRefused, Why::ResourcesRefused}) {
        SCOPED_TRACE(static_cast<int>(why));
        buffers.clear();
        encode({kSuspend, kBoth, kResume}, [&](size_t i, Context& c) {
            if (i == 1 && why == Why::Restarted) c.restartRenderPass(c.dirtyBits.drawDirtyBits, 0, true);
        });
        GantryKilnCommandBuffer* refused = buffers[1].get();
        if (why == Why::ResidencyRefused)
            gantryResidencySetListMergeRefusalForTesting() = [refused](const GantryKilnCommandBuffer* b) { return b == refused; };
        if (why == Why::ResourcesRefused) {
            std::set<uint32_t> ids;
            for (const GantryResourceListEntry& e : kept(1)->resourceList->entries) ids.insert(e.record->kernelId);
            GantryResourceList* primaryList = kept(0)->resourceList;
            for (const GantryResourceListEntry& e : primaryList->entries) ids.erase(e.record->kernelId);
            ASSERT_FALSE(ids.empty());
            primaryList->refuse = [ids](const GantryAllocationRecord* r, uint32_t) { return ids.count(r->kernelId) != 0; };
        }
        const uint64_t third = streamAddress(2);
        commitBatch();
        gantryResidencySetListMergeRefusalForTesting() = nullptr;
        EXPECT_EQ(postMerge(), (std::vector<GantryKilnCommandBuffer*>{buffers[0].get(), buffers[1].get()}));
        EXPECT_FALSE(submitted(2));
        EXPECT_EQ(queue4->store_action_groups.size(), 10u);
        const auto first = kicks(0);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_TRUE(links(first[0].dump).empty());
        const auto second = kicks(1);
        ASSERT_EQ(second.size(), why == Why::Restarted ? 2u : 1u);
        // Every kick's stream is whole: a restarted pass's second kick begins on the token boundary
        // after its first kick's end word, and each ends in its own end word.
        for (const DockyardSubmittedKick& k : second) {
            ASSERT_TRUE(k.dump.ok()) << k.dump.text();
            EXPECT_EQ(k.dump.streamAddress % 8, 0u);
            ASSERT_FALSE(k.dump.tokens.empty());
            EXPECT_EQ(k.dump.tokens.back().words, std::vector<uint32_t>{0xC0000000u});
        }
        if (why == Why::Restarted) {
            EXPECT_TRUE(links(second[0].dump).empty());
            EXPECT_GT(second[1].dump.streamAddress, second[0].dump.tokens.back().gpuAddress);
        }
        const auto l = links(second.back().dump);
        ASSERT_EQ(l.size(), 1u) << second.back().dump.text();
        EXPECT_EQ(linkWords(*l[0]).second, static_cast<uint32_t>(third));
        finishNewGeneration();
    }
}

// A chain the batch ends before it closes, or that a command buffer without a mergeable encoder
// follows, ends at its last encoder: its pass is submitted whole.
TEST_F(RenderMergeTest, OpenChainEndsAtItsLastEncoder)
{
    struct Case {
        std::vector<uint64_t> options;
        size_t passes;          // submitted command buffers
        size_t linksInFirst;
    };
    const Case cases[] = {
        {{kSuspend, kBoth}, 1, 1},
        {{kSuspend}, 1, 0},
        {{kSuspend, kPlain, kResume}, 3, 0},
        {{kBoth, kBoth, kPlain}, 2, 1},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.passes * 10 + e.linksInFirst);
        buffers.clear();
        encode(e.options);
        commitBatch();
        // (A batch of one is committed without the merge.)
        size_t passes = 0;
        for (size_t i = 0; i < buffers.size(); ++i) passes += submitted(i);
        EXPECT_EQ(passes, e.passes);
        const auto k = kicks(0);
        ASSERT_EQ(k.size(), 1u);
        ASSERT_TRUE(k[0].dump.ok()) << k[0].dump.text();
        EXPECT_EQ(links(k[0].dump).size(), e.linksInFirst);
        EXPECT_EQ(k[0].dump.tokens.back().name, "vdm.end");
        finishNewGeneration();
    }
}

// What the later encoders of a chain set in their render commands reaches the primary's: the stronger
// pipeline-barrier type, the ORed flag bytes and the per-draw area-control bit.
TEST_F(RenderMergeTest, LaterEncodersFoldTheirRenderCommandFieldsIntoThePrimary)
{
    struct Fields {
        uint64_t vertexBarrier, fragmentBarrier, flags64c, vertexFlags, byte248, area16;
    };
    // Primary, appended; the merged result.
    const Fields primary{1, 0, 0x10, 0x01, 0x02, 0}, appended{0, 1, 0x01, 0x04, 0x40, 1};
    encode({kSuspend, kResume}, [&](size_t i, Context& c) {
        const Fields& f = i == 0 ? primary : appended;
        c.renderCommand->set(R::renderWord258, f.vertexBarrier);
        c.renderCommand->set(R::zlsLoadFlag, f.fragmentBarrier);
        c.renderCommand->set(R::framebufferFlag64c, f.flags64c);
        c.renderCommand->set(R::vertexFlagByte, f.vertexFlags);
        c.renderCommand->set(R::renderByte248, f.byte248);
        const uint64_t area = c.renderCommand->get(R::renderAreaControl) & ~(uint64_t{1} << 16);
        c.renderCommand->set(R::renderAreaControl, area | (f.area16 << 16));
    });
    commitBatch();
    const auto k = kicks(0);
    ASSERT_EQ(k.size(), 1u);
    std::optional<DockyardSubmission> s = kernel->submission(buffers[0]->submissionId());
    ASSERT_TRUE(s);
    const std::span<const uint8_t> rec(s->stream.data() + k[0].recordOffset, R::kSize);
    auto field = [&](const SysRecordField& f) { return sysRecordGet(rec, f).value_or(~uint64_t{0}); };
    EXPECT_EQ(field(R::renderWord258), 1u);
    EXPECT_EQ(field(R::zlsLoadFlag), 1u);
    EXPECT_EQ(field(R::framebufferFlag64c), 0x11u);
    EXPECT_EQ(field(R::vertexFlagByte), 0x05u);
    EXPECT_EQ(field(R::renderByte248), 0x42u);
    EXPECT_EQ(field(R::renderAreaControl) >> 16 & 1, 1u);
}

// Appending a context folds its depth/stencil state into the primary's: the state last used is the
// appended one's, the usage masks collect both, and a depth feedback either detected is the pass's.
TEST_F(RenderMergeTest, AppendedContextFoldsItsDepthStencilStateIntoThePrimary)
{
    struct Row {
        const char* name;
        std::function<uint64_t&(Context&)> field;
        uint64_t primary, appended, merged;
    };
    // The raster state keeps its words in other widths: the rows copy through these.
    uint64_t lastState[2] = {}, stateMask[2] = {}, loadMask[2] = {}, lastLoad[2] = {}, feedback[2] = {};
    const Row rows[] = {
        {"depth/stencil state last used", [&](Context& c) -> uint64_t& { return lastState[&c == kept(0) ? 0 : 1]; }, 0x3, 0x8, 0x8},
        {"depth/stencil usage of the states", [&](Context& c) -> uint64_t& { return stateMask[&c == kept(0) ? 0 : 1]; }, 0x1, 0x2, 0x3},
        {"depth/stencil usage mask", [&](Context& c) -> uint64_t& { return loadMask[&c == kept(0) ? 0 : 1]; }, 0x1, 0x4, 0x5},
        {"state last used for the end", [&](Context& c) -> uint64_t& { return lastLoad[&c == kept(0) ? 0 : 1]; }, 0x3, 0xc, 0xc},
        {"depth feedback", [&](Context& c) -> uint64_t& { return feedback[&c == kept(0) ? 0 : 1]; }, 0, 1, 1},
    };
    encode({kSuspend, kResume});
    Context* contexts[2] = {kept(0), kept(1)};
    for (size_t i = 0; i < 2; ++i) {
        for (const Row& r : rows) r.field(*contexts[i]) = i == 0 ? r.primary : r.appended;
        Context& c = *contexts[i];
        c.rasterState.depthStencilAccessFlags = static_cast<uint32_t>(lastState[i]);
        c.rasterState.attachmentAccessFlags = static_cast<uint16_t>(stateMask[i]);
        c.loadFlagWord = static_cast<uint16_t>(loadMask[i]);
        c.pendingLoadFlagWord = static_cast<uint16_t>(lastLoad[i]);
        c.bindingServices.fragmentSamplesDepthAttachment = feedback[i] != 0;
    }
    Tarn::SubEncoderChainingContext<Tarn::CommandEncodingNext> chain;
    chain.primary = contexts[0];
    Tarn::appendSubEncoderToChain(*contexts[0], chain);
    Tarn::appendSubEncoderToChain(*contexts[1], chain);
    const Context& p = *contexts[0];
    const uint64_t got[] = {p.rasterState.depthStencilAccessFlags, p.rasterState.attachmentAccessFlags, p.loadFlagWord,
                            p.pendingLoadFlagWord, p.bindingServices.fragmentSamplesDepthAttachment};
    for (size_t k = 0; k < std::size(rows); ++k) EXPECT_EQ(got[k], rows[k].merged) << rows[k].name;
    EXPECT_EQ(chain.previous, contexts[1]);
    commitBatch();
}

// The merged pass's stream ends in its last encoder: a depth feedback that only the primary detected
// still enters the depth-store stall block there before the end word.
TEST_F(RenderMergeTest, DepthFeedbackOfThePrimaryEntersTheStallBlockAtTheEnd)
{
    for (bool detected : {false, true}) {
        SCOPED_TRACE(detected);
        buffers.clear();
        uint64_t blockAddress = 0;
        encode({kSuspend, kResume}, [&](size_t i, Context& c) {
            if (i == 0) {
                c.bindingServices.fragmentSamplesDepthAttachment = detected;
                return;
            }
            // A stall block of two no-op words and its return word, in the last encoder.
            uint8_t* block = c.dataBufferAllocator.allocate(Tarn::kPoolPatch, 16, 8, &blockAddress);
            ASSERT_NE(block, nullptr);
            const uint32_t noop = DockyardVDMControlLayout::kNoop;
            std::memcpy(block, &noop, 4);
            std::memcpy(block + 4, &noop, 4);
            std::memset(block + 8, 0, 8);
            c.forceStallZStoreWA = true;
            c.stallBlockAddress = blockAddress;
            c.stallBlockReturnWord = reinterpret_cast<uint64_t*>(block + 8);
        });
        commitBatch();
        const auto k = kicks(0);
        ASSERT_EQ(k.size(), 1u);
        const DockyardKickDump& d = k[0].dump;
        ASSERT_TRUE(d.ok()) << d.text();
        std::vector<uint64_t> targets;
        for (const DockyardDecodedToken* t : links(d)) {
            const auto [w0, w1] = linkWords(*t);
            targets.push_back((uint64_t{w0 & 0xFF} << 32) | w1);
        }
        // The chain's link, then (detected) the link into the block and the block's link back.
        ASSERT_EQ(targets.size(), detected ? 3u : 1u) << d.text();
        if (detected) {
            EXPECT_EQ(targets[1], blockAddress);
        }
        EXPECT_EQ(d.tokens.back().words, std::vector<uint32_t>{0xC0000000u});
        finishNewGeneration();
    }
}

}  // namespace
}  // namespace TarnTest
