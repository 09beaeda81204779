// The end of a render kick as the kernel receives it: record words read back at their raw offsets
// (render-part offset + 200) and the control stream decoded by the stand-in kernel's decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

#include "compiler/tarn_compiler.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/kiln/compiler.h"
#include "raytracing/driver_intersection_table.h"
#include "render/render_context.h"
#include "tests/raytracing/intersection_table_fakes.h"
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/submission/submission_fixture.h"
#include "texture/tarna_texture.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextA;

// Record offset of a render-part offset.
constexpr size_t at(size_t renderOffset)
{
    return 200 + renderOffset;
}
constexpr size_t kSkipWord = 140, kFenceBlockSize = 144, kKindWord = 168;

class RenderKickEndTest : public SubmissionTest {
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
    }
    // Ends the pass, commits, and returns the render kicks the kernel kept, in order.
    std::vector<std::vector<uint8_t>> endAndTake()
    {
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        std::vector<std::vector<uint8_t>> kicks;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (u32At(r, kKindWord) == kDockyardKickRender) kicks.emplace_back(r.begin(), r.end());
        return kicks;
    }
    void split() { core->restartRenderPass(core->dirtyBits.drawDirtyBits, Tarn::kSplitReasonRequested, true); }

    static uint8_t u8At(const std::vector<uint8_t>& r, size_t offset) { return r.at(offset); }
    static uint32_t u32(const std::vector<uint8_t>& r, size_t offset) { return u32At(r, offset); }
    static uint64_t u64(const std::vector<uint8_t>& r, size_t offset) { return u64At(r, offset); }

    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
    RenderContextA* core = nullptr;
};

// Fresh, restarted and ending kicks: who loads the attachments and what the fresh-kick byte says.
TEST_F(RenderKickEndTest, LoadFlagOfFreshAndRestartedKicks)
{
    struct Case {
        const char* name;
        bool attachmentRead, split;
        // per kick: 0x8b0, 0x645
        std::vector<std::pair<uint8_t, uint8_t>> want;
    };
    const Case cases[] = {
        {"one kick", false, false, {{1, 0}}},
        {"one kick reading attachments", true, false, {{1, 1}}},
        {"split: continuing fresh kick, then a restarted one", false, true, {{0, 0}, {0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        core->attachmentReadPipelineBound = c.attachmentRead;
        if (c.split) split();
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), c.want.size());
        for (size_t i = 0; i < kicks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(u8At(kicks[i], at(0x8b0)), c.want[i].first);
            EXPECT_EQ(u8At(kicks[i], at(0x645)), c.want[i].second);
        }
        finishAll();
    }
}

// A continuing kick leaves the store side alone and empties the fence lists it encodes; the kick that
// ends the pass settles the stores.
TEST_F(RenderKickEndTest, ContinuingKickSkipsStoresAndEmptiesFences)
{
    open();
    Tarn::HAL300::Framebuffer* fb = core->framebuffer;
    // A depth store still undecided when the pass ends is stored (and resolved).
    fb->storeDeferredMask = Tarn::FramebufferDriverConfig::kDepthBit;
    core->waitForFence(3);
    core->updateFence(5);
    split();
    EXPECT_EQ(fb->storeDeferredMask, Tarn::FramebufferDriverConfig::kDepthBit);
    EXPECT_EQ(fb->storeStoreMask, 0u);
    EXPECT_EQ(core->vertexWaitFences->count(), 0u);
    EXPECT_EQ(core->fragmentUpdateFences->count(), 0u);
    // The kick that ends the pass (ended here so that the framebuffer can still be read; a new kick
    // is opened for the encoder's own end).
    core->endRenderPassCommon(false, true, true);
    EXPECT_EQ(fb->storeDeferredMask, 0u);
    EXPECT_EQ(fb->storeStoreMask, Tarn::FramebufferDriverConfig::kDepthBit);
    core->beginRenderPass();
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 3u);
    // Two identifiers: a 16-byte head and one 8-byte group of u16 entries.
    EXPECT_EQ(u32(kicks[0], kFenceBlockSize), 24u);
    EXPECT_EQ(u32(kicks[1], kFenceBlockSize), 0u);
    EXPECT_EQ(u32(kicks[2], kFenceBlockSize), 0u);
    finishAll();
    EXPECT_NE(cb->_telemetryUsage.usage[1] & (uint64_t{1} << 18), 0u);
}

// The last kick of a pass whose depth or stencil resolve is a separate command leaves the fragment
// update fences to that command.
TEST_F(RenderKickEndTest, FragmentUpdateFencesLeftToSeparateResolve)
{
    struct Case {
        bool separateResolve;
        uint32_t fenceBlockSize;
    };
    for (const Case& c : {Case{false, 24}, Case{true, 0}}) {
        SCOPED_TRACE(c.separateResolve);
        open();
        core->framebuffer->depthStencilResolveCommand = c.separateResolve;
        core->updateFence(7);
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_EQ(u32(kicks[0], kFenceBlockSize), c.fenceBlockSize);
        finishAll();
    }
}

// Few exactly counted primitives mark word 0x490; byte 0x247 carries exactness below 63 primitives.
TEST_F(RenderKickEndTest, PrimitiveCountWords)
{
    struct Case {
        uint32_t primitives;
        bool exact;
        uint64_t word490;
        uint8_t byte247;
    };
    const Case cases[] = {
        {3, true, 1, 1}, {4, true, 1, 1}, {5, true, 0, 1}, {3, false, 0, 0}, {62, true, 0, 1}, {63, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primitives);
        SCOPED_TRACE(c.exact);
        open();
        core->passPrimitiveCount = c.primitives;
        core->primitiveCountExact = c.exact;
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_EQ(u64(kicks[0], at(0x490)) & 1, c.word490);
        EXPECT_EQ(u8At(kicks[0], at(0x247)), c.byte247);
        finishAll();
    }
}

// Byte 0x64c collects flags: one a draw or a merge set before the end survives it, and the end adds
// none of its own (the framebuffer has no second end-of-tile option).
TEST_F(RenderKickEndTest, FlagByte64cKeepsWhatWasSetBeforeTheEnd)
{
    for (const uint8_t before : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(before);
        open();
        core->renderCommand->set(DockyardRenderCommandLayout::framebufferFlag64c, before);
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_EQ(u8At(kicks[0], at(0x64c)), before);
        finishAll();
    }
}

// Bytes 0x821 and 0x822, the texture-layout hints: 2 when every fragment texture the kick's pass bound
// has memory order 0 (and it bound one), else 0. Each fragment texture binding call counts, whichever
// selector binds it; nil, vertex and tile textures do not. A split starts the count again.
TEST_F(RenderKickEndTest, TextureLayoutHintsFollowThePassFragmentTextures)
{
    KLNTextureDescriptor d;
    d.pixelFormat = 70;
    d.width = d.height = 64;
    d.usage = KLNTextureUsageShaderRead;
    Ref<TarnSorrelFamilyTexture> linear = device->newTextureWithDescriptor(d);
    Ref<TarnSorrelFamilyTexture> tiled = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(linear && tiled && linear->impl() && tiled->impl());
    linear->impl()->hwLayout.memoryOrder = kTarnMemoryOrderLinear;
    tiled->impl()->hwLayout.memoryOrder = kTarnMemoryOrderTiled;
    TarnSorrelFamilyTexture* const linearTexture = linear.get();
    TarnSorrelFamilyTexture* const tiledTexture = tiled.get();
    TarnSorrelFamilyTexture* const none = nullptr;
    struct Case {
        const char* name;
        std::function<void(TarnSorrelFamilyRenderContext*)> bind;
        std::vector<uint8_t> hints;  // per kick, both bytes
    };
    const Case cases[] = {
        {"no texture", [](TarnSorrelFamilyRenderContext*) {}, {0}},
        {"a linear fragment texture", [&](TarnSorrelFamilyRenderContext* api) { api->setFragmentTexture_atIndex(linearTexture, 0); },
         {2}},
        {"the same linear texture in two slots, one rebound",
         [&](TarnSorrelFamilyRenderContext* api) {
             api->setFragmentTexture_atIndex(linearTexture, 0);
             api->setFragmentTexture_atIndex(linearTexture, 7);
             api->setFragmentTexture_atIndex(linearTexture, 0);
         },
         {2}},
        {"a linear texture, then a tiled one over it",
         [&](TarnSorrelFamilyRenderContext* api) {
             api->setFragmentTexture_atIndex(linearTexture, 0);
             api->setFragmentTexture_atIndex(tiledTexture, 0);
         },
         {0}},
        {"a tiled texture, then a nil one over it",
         [&](TarnSorrelFamilyRenderContext* api) {
             api->setFragmentTexture_atIndex(tiledTexture, 0);
             api->setFragmentTexture_atIndex(none, 0);
         },
         {0}},
        {"linear textures through the range setter and the texture-and-sampler setter",
         [&](TarnSorrelFamilyRenderContext* api) {
             TarnSorrelFamilyTexture* const pair[2] = {linearTexture, linearTexture};
             api->setFragmentTextures_withRange(pair, KLNRange{2, 2});
             api->setFragmentTexture_atTextureIndex_samplerState_atSamplerIndex(linearTexture, 5, nullptr, 0);
         },
         {2}},
        {"a tiled texture through the range setter",
         [&](TarnSorrelFamilyRenderContext* api) {
             api->setFragmentTexture_atIndex(linearTexture, 0);
             api->setFragmentTextures_withRange(&tiledTexture, KLNRange{1, 1});
         },
         {0}},
        {"only nil, vertex and tile textures",
         [&](TarnSorrelFamilyRenderContext* api) {
             api->setFragmentTexture_atIndex(none, 0);
             api->setVertexTexture_atIndex(linearTexture, 0);
             api->setTileTexture_atIndex(linearTexture, 0);
         },
         {0}},
        {"a tiled vertex and tile texture beside a linear fragment texture",
         [&](TarnSorrelFamilyRenderContext* api) {
             api->setVertexTexture_atIndex(tiledTexture, 0);
             api->setTileTexture_atIndex(tiledTexture, 0);
             api->setFragmentTexture_atIndex(linearTexture, 0);
         },
         {2}},
        {"a linear texture, then a split",
         [&](TarnSorrelFamilyRenderContext* api) {
             api->setFragmentTexture_atIndex(linearTexture, 0);
             split();
         },
         {2, 0}},
        {"a tiled texture, then a split, then a linear one",
         [&](TarnSorrelFamilyRenderContext* api) {
             api->setFragmentTexture_atIndex(tiledTexture, 0);
             split();
             api->setFragmentTexture_atIndex(linearTexture, 3);
         },
         {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        c.bind(static_cast<TarnSorrelFamilyRenderContext*>(encoder.get()));
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), c.hints.size());
        for (size_t k = 0; k < kicks.size(); ++k) {
            EXPECT_EQ(u8At(kicks[k], at(0x821)), c.hints[k]) << "kick " << k;
            EXPECT_EQ(u8At(kicks[k], at(0x822)), c.hints[k]) << "kick " << k;
        }
        finishAll();
    }
}

// The constant words, the split word and the memoryless bytes, the no-payload ray-tracing words, and a
// continue key that never hashes.
TEST_F(RenderKickEndTest, ConstantsSplitWordAndNoContinueDigest)
{
    struct Case {
        bool splitForbidden;
        uint64_t word4a0;
        uint8_t memoryless;
    };
    for (const Case& c : {Case{false, 0x100000, 0}, Case{true, 0x11ffff, 1}}) {
        SCOPED_TRACE(c.splitForbidden);
        open();
        core->splitForbidden = c.splitForbidden;
        core->passPrimitiveCount = 3;
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        const auto& k = kicks[0];
        EXPECT_EQ(u64(k, at(0xb8)), 0x3a0012006b0003ull);
        EXPECT_EQ(u32(k, at(0xc0)), 1u);
        EXPECT_EQ(u64(k, at(0x4a0)), c.word4a0);
        EXPECT_EQ(u8At(k, at(0x240)), c.memoryless);
        EXPECT_EQ(u8At(k, at(0x7e0)), c.memoryless);
        // Neither half asks for ray payloads.
        EXPECT_EQ(u32(k, at(0x280 + 0x3c)), 8u);
        EXPECT_EQ(u32(k, at(0x670 + 0x3c)), 8u);
        // No counter sampling: all ones.
        for (size_t o : {0x24c, 0x250, 0x254, 0x658, 0x65c, 0x660}) EXPECT_EQ(u32(k, at(o)), 0xffffffffu) << o;
        // The key is never active: no digest, and 0x247 keeps its value.
        EXPECT_EQ(u8At(k, at(0x25c)), 0);
        EXPECT_TRUE(std::all_of(k.begin() + at(0x25f), k.begin() + at(0x25f) + 32, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(u8At(k, at(0x247)), 1);
        EXPECT_EQ(u64(k, at(0x490)) & 1, 1u);
        finishAll();
    }
}

// An active continue key: a continuable key is digested (SHA-256, or SHA-1 in 20 bytes) and clears the
// primitive marks; a key that cannot continue keeps them, and one with a visibility buffer is not
// digested at all.
TEST_F(RenderKickEndTest, ActiveContinueKey)
{
    using K = Tarn::RqpContinueKeyGen1;
    struct Case {
        uint32_t flags;
        uint8_t allowed;
        size_t digestBytes;
        uint8_t byte247;
        uint64_t bit490;
    };
    const Case cases[] = {
        {K::kActive | K::kCreated, 1, 32, 0, 0},
        {K::kActive | K::kCreated | K::kSha1, 1, 20, 0, 0},
        {K::kActive | K::kCreated | K::kNotContinuable, 0, 32, 1, 1},
        {K::kActive | K::kCreated | K::kHasVisibility, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        open();
        core->continueKey.flags = c.flags;
        core->passPrimitiveCount = 2;
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        const auto& k = kicks[0];
        EXPECT_EQ(u8At(k, at(0x25c)), c.allowed);
        const auto digest = k.begin() + at(0x25f);
        auto zero = [](uint8_t b) { return b == 0; };
        EXPECT_EQ(std::all_of(digest, digest + c.digestBytes, zero), c.digestBytes == 0);
        EXPECT_TRUE(std::all_of(digest + c.digestBytes, digest + 32, zero));
        EXPECT_EQ(u8At(k, at(0x247)), c.byte247);
        EXPECT_EQ(u64(k, at(0x490)) & 1, c.bit490);
        finishAll();
    }
}

// Counter sampling of both halves: the sample buffer's identifier and the indices; start samples are
// taken by the first kick only, end samples by every kick.
TEST_F(RenderKickEndTest, CounterSamplingWords)
{
    const Ref<TarnKLNCounterSampleBuffer> samples = device->newCounterSampleBufferWithLength_label_error(64, "s", nullptr);
    ASSERT_TRUE(samples);
    open();
    ASSERT_TRUE(Tarn::setCounterSampleLocation(core->counterSampling, samples.get(), 1, 2, 3, 4));
    ASSERT_NE(core->counterSampling.storage, nullptr);
    const uint32_t id = core->counterSampling.storage->_res.kernelId;
    ASSERT_NE(id, 0u);
    split();
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 2u);
    struct Want {
        uint32_t words[6];  // 0x24c, 0x250, 0x254, 0x658, 0x65c, 0x660
    };
    const Want want[2] = {{{id, 1, 2, id, 3, 4}}, {{id, 0xffffffffu, 2, id, 0xffffffffu, 4}}};
    const size_t offsets[6] = {0x24c, 0x250, 0x254, 0x658, 0x65c, 0x660};
    for (size_t k = 0; k < 2; ++k)
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(u32(kicks[k], at(offsets[i])), want[k].words[i]) << k << " " << offsets[i];
    finishAll();
}

// The user draw-token words: the range of draw records since the last query, or zeros without one.
TEST_F(RenderKickEndTest, UserDrawTokenWords)
{
    struct Case {
        uint32_t first, next;
        uint32_t word810;
        uint8_t byte814;
        uint64_t word818;
    };
    for (const Case& c : {Case{5, 9, 5, 1, 8}, Case{7, 7, 0, 0, 0}}) {
        SCOPED_TRACE(c.first);
        open();
        core->userDrawTokenFirst = c.first;
        core->userDrawTokenNext = c.next;
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_EQ(u32(kicks[0], at(0x810)), c.word810);
        EXPECT_EQ(u8At(kicks[0], at(0x814)), c.byte814);
        EXPECT_EQ(u64(kicks[0], at(0x818)), c.word818);
        finishAll();
    }
}

// A voided kick keeps only the tail: the geometry flag cleared, the record closed with its skip word,
// nothing of the kick's own words; the command buffer completes with an error.
TEST_F(RenderKickEndTest, VoidedKickKeepsOnlyTheTail)
{
    open();
    core->voidKick("test");
    core->geometryStageUsed = true;
    core->passPrimitiveCount = 3;
    core->updateFence(9);
    split();
    EXPECT_FALSE(core->geometryStageUsed);
    // The voided kick encoded no fences: they go with the next kick.
    EXPECT_EQ(core->fragmentUpdateFences->count(), 1u);
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 2u);
    const auto& v = kicks[0];
    EXPECT_EQ(u32(v, kSkipWord), 1u);
    for (size_t o : {0xb8, 0x4a0, 0x280 + 0x38}) EXPECT_EQ(u64(v, at(o)), 0u) << o;
    // The beginning's render-area control word stays without the few-primitives bit.
    EXPECT_EQ(u64(v, at(0x490)) & 1, 0u);
    for (size_t o : {0xc0, 0x234, 0x24c}) EXPECT_EQ(u32(v, at(o)), 0u) << o;
    for (size_t o : {0x241, 0x247, 0x645, 0x8b0}) EXPECT_EQ(u8At(v, at(o)), 0) << o;
    EXPECT_EQ(u32(v, kFenceBlockSize), 0u);
    // The next kick is whole.
    EXPECT_EQ(u32(kicks[1], kSkipWord), 0u);
    EXPECT_EQ(u64(kicks[1], at(0xb8)), 0x3a0012006b0003ull);
    EXPECT_EQ(u32(kicks[1], kFenceBlockSize), 24u);
    finishAll();
    EXPECT_EQ(cb->status(), KLNCommandBufferStatus::Error);
    EXPECT_TRUE(cb->error());
}

// A software end of tile that cannot be placed splits the pass and tries again; a pass that cannot be
// split (memoryless attachments, per-tile data that cannot survive a split), or a second failure, voids
// the kick.
TEST_F(RenderKickEndTest, SoftwareEndOfTilePlacement)
{
    struct Case {
        const char* name;
        bool memoryless, splitForbidden;
        uint32_t failures;
        std::vector<uint32_t> skipWords;
    };
    const Case cases[] = {
        {"placed", false, false, 0, {0}},
        {"placed after a split", false, false, 1, {0, 0}},
        {"fails again after the split", false, false, 2, {0, 1}},
        {"memoryless pass", true, false, 1, {1}},
        {"split forbidden", false, true, 1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        if (c.memoryless) {
            core->framebuffer->colorPresentMask = 1;
            core->framebuffer->memorylessMask = 1;
        }
        core->splitForbidden = c.splitForbidden;
        core->swEndOfTile.failNextDispatches = c.failures;
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), c.skipWords.size());
        for (size_t i = 0; i < kicks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(u32(kicks[i], kSkipWord), c.skipWords[i]);
            // A voided kick writes none of the later words.
            EXPECT_EQ(u64(kicks[i], at(0xb8)), c.skipWords[i] ? 0u : 0x3a0012006b0003ull);
        }
        finishAll();
        const bool voided = std::find(c.skipWords.begin(), c.skipWords.end(), 1u) != c.skipWords.end();
        EXPECT_EQ(cb->status() == KLNCommandBufferStatus::Error, voided);
    }
}

// The stream ends in one 32-bit end word; with the depth-store stall workaround pending and the depth
// contents surviving, it first visits the workaround block, which links back.
TEST_F(RenderKickEndTest, EndOfStreamAndStallLink)
{
    struct Case {
        const char* name;
        bool discardDepth, continuing;
        bool link;
    };
    const Case cases[] = {
        {"depth kept", false, false, true},
        {"depth discarded by the last kick", true, false, false},
        {"depth discarded, kick continues", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        // A workaround block of two no-op words and its return word.
        uint64_t blockAddress = 0;
        uint8_t* block = core->dataBufferAllocator.allocate(Tarn::kPoolPatch, 16, 8, &blockAddress);
        ASSERT_NE(block, nullptr);
        const uint32_t noop = DockyardVDMControlLayout::kNoop;
        std::memcpy(block, &noop, 4);
        std::memcpy(block + 4, &noop, 4);
        std::memset(block + 8, 0, 8);
        core->forceStallZStoreWA = true;
        core->depthStoreStallPending = true;
        core->stallBlockAddress = blockAddress;
        core->stallBlockReturnWord = reinterpret_cast<uint64_t*>(block + 8);
        if (c.discardDepth) core->framebuffer->storeDontCareMask |= Tarn::FramebufferDriverConfig::kDepthBit;
        core->splitInProgress = c.continuing;
        const uint64_t start = core->vdmCursorAddress();
        core->emitEndCommandStream();
        core->splitInProgress = false;
        const DockyardKickDump dump = DockyardDecodeVDMStream(start, {});
        EXPECT_TRUE(dump.ok()) << dump.text();
        std::vector<std::string> names;
        for (const DockyardDecodedToken& t : dump.tokens) names.push_back(t.name);
        const std::vector<std::string> want =
            c.link ? std::vector<std::string>{"vdm.streamLink", "vdm.control", "vdm.control", "vdm.streamLink", "vdm.end"}
                   : std::vector<std::string>{"vdm.end"};
        EXPECT_EQ(names, want) << dump.text();
        if (!dump.tokens.empty()) {
            const DockyardDecodedToken& last = dump.tokens.back();
            EXPECT_EQ(last.words, std::vector<uint32_t>{0xC0000000u});
            EXPECT_EQ(last.gpuAddress, c.link ? start + 8 : start);
        }
        if (c.link) {
            EXPECT_EQ(dump.tokens[0].gpuAddress, start);
            EXPECT_EQ(dump.tokens[1].gpuAddress, blockAddress);
            // No variants bound, no geometry context: bits 1, 4 and 5 of the split word cleared.
            EXPECT_EQ(core->dirtyBits.drawDirtyBits, 0xfffff0701c0701ccull);
        }
        encoder->endEncoding();
        cb->commit();
        finishAll();
    }
}

// A whole kick's control stream, decoded from the record the kernel kept, ends in the end word.
TEST_F(RenderKickEndTest, WholeKickStreamEndsInTheEndWord)
{
    open();
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 1u);
    const DockyardKickDump dump = DockyardDecodeKick(kicks[0]);
    ASSERT_TRUE(dump.ok()) << dump.text();
    ASSERT_FALSE(dump.tokens.empty());
    EXPECT_EQ(dump.tokens.back().name, "vdm.end");
    EXPECT_EQ(dump.tokens.back().words, std::vector<uint32_t>{0xC0000000u});
    size_t ends = 0;
    for (const DockyardDecodedToken& t : dump.tokens) ends += t.name == "vdm.end";
    EXPECT_EQ(ends, 1u) << dump.text();
    finishAll();
}

// Passes with attachments: the framebuffer compiles its tile programs through the stand-in compiler.
class RenderKickEndAttachmentTest : public RenderKickEndTest {
protected:
    void SetUp() override
    {
        RenderKickEndTest::SetUp();
        if (!HasFatalFailure()) compiler.install(SubmissionTest::core);
    }
    void TearDown() override
    {
        textures.clear();
        RenderKickEndTest::TearDown();
    }
    KLNResource* attach(unsigned index, uint64_t pixelFormat)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = pixelFormat;
        d.width = 64;
        d.height = 32;
        d.usage = KLNTextureUsageRenderTarget;
        d.storageMode = KLNStorageModePrivate;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        textures.push_back(t);
        KLNRenderPassAttachmentDescriptorPrivate* a =
            pass._descriptorPrivate()->attachments.objectAtIndexedSubscript(index)->_descriptorPrivate();
        a->texture = t.get();
        a->storeAction = KLNStoreActionStore;
        return t.get();
    }
    StandInCompiler compiler;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
};

// Bit 0 of the depth/stencil control word of a kick that stores depth: set for a depth-only pass unless
// a bound fragment program forbids it.
TEST_F(RenderKickEndAttachmentTest, DepthStoreControlBit)
{
    constexpr size_t kZlsControl = 1168;
    struct Case {
        const char* name;
        bool color, forbidden;
        uint64_t bit;
    };
    const Case cases[] = {
        {"depth only", false, false, 1},
        {"depth only, fragment program forbids", false, true, 0},
        {"colour and depth", true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pass = KLNRenderPassDescriptor{};
        attach(KLNRenderPassAttachmentDescriptorArray::kDepthIndex, 252);
        if (c.color) attach(0, 70);
        cb = newCommandBuffer();
        encoder = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoder);
        core = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
        ASSERT_NE(core, nullptr);
        core->fragmentVariantForbidsDepthStoreControl = c.forbidden;
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_EQ(u64(kicks[0], kZlsControl) & 1, c.bit);
        finishAll();
    }
}

// Passes whose stages carry ray payloads: the device's driver intersection table is built from a canned
// program (stack 100 bytes, further spill figures 200 and 4096, on 8 cores: maxima 10, 9 and 7 are 40, 7
// and 7344) through stand-in sets.
class RenderKickRayTracingTest : public RenderKickEndTest {
protected:
    void SetUp() override
    {
        RenderKickEndTest::SetUp();
        if (HasFatalFailure()) return;
        Tarn::Device& d = *SubmissionTest::core;
        d._gpuCoreConfig.set("primaryCoreMaskLow", 0xFF);
        d._gpuCoreConfig.set("primaryCoreMaskHigh", 0);
        TKCCannedProgram program;
        program.code.assign(32, 0xD1);
        namespace MP = TKCMetadata::Program;
        program.moduleProgram.u32[MP::kSpillBytes] = 100;
        program.moduleProgram.u32[MP::kIntersectionSpillQ] = 200;
        program.moduleProgram.u32[MP::kIntersectionSpillR] = 4096;
        service->registerProgram(TKCStreamTokenDriverIntersectionProgram, program);
        savedCompiler = std::move(d._compiler);
        d._compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, nullptr);
        esl = makeBlock(device.get());
        Tarn::setIntersectionTableSetMaker([this](const Tarn::IntersectionProgramVariantSet& v, Tarn::Device& dev,
                                                  uint32_t, uint32_t index, bool) {
            return std::make_shared<FakeIntersectionSet>(*v.variants(), dev, index, esl);
        });
    }
    void TearDown() override
    {
        finishAll();
        Tarn::setIntersectionTableSetMaker(nullptr);
        if (savedCompiler) SubmissionTest::core->_compiler = std::move(savedCompiler);
        esl = nullptr;
        RenderKickEndTest::TearDown();
    }
    // A bound pipeline's payload record: depth bits 0-15, levels 16-23, user payload 32-47, driver
    // payload 48-63; merging it into the pass's record counts the ray groups the SCS budget holds.
    static Tarn::RayPayloadSizeAlignImpl payload(uint64_t depth, uint64_t levels, uint64_t user, uint64_t driver)
    {
        Tarn::RayPayloadSizeAlignImpl r;
        r.cached_scs_layout.scs_layout.layoutWord = depth | levels << 16 | user << 32 | driver << 48;
        return r;
    }
    Tarn::MempoolCore& heap() { return *SubmissionTest::core->_intersectionTableEntryPool; }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    std::unique_ptr<Tarn::Compiler> savedCompiler;
    Ref<GantryKilnResource> esl;
};

// Each half's ray-tracing block: with a payload, the table's place in the intersection program heap
// (slot 68 of the stage), its default entry, the SCS figures and the spill raised to the table's maxima
// and the ray stack; without one, 8 at 0x3c and nothing else.
TEST_F(RenderKickRayTracingTest, PayloadBlocksOfBothHalves)
{
    // The expected words of one half (the table words are checked separately).
    struct Half {
        bool payload;
        uint32_t section10End, stride, groups, depth, levels;
        uint32_t stackPages, stackKiB;
    };
    // Vertex: depth 2, 3 levels, 256 user and 8 driver bytes a ray, 96 groups of 32 rays: sections 1-4
    // end at 0x68000, section 5 adds 2 x 8 x 3072, section 10 8 x 3072 (end 0x7a000), section 6
    // 8 x 4 x 3072, section 11 256 x 3072: section 12 ends at 0x152000, the stack is 0x153000 (339
    // pages, 1356 bytes: 2 KiB). Fragment: depth 1, 1 level, 4 driver bytes: section 10 ends at
    // 0x68000 + 0x6000 + 0x3000, section 12 at 0x77000, the stack is 0x78000 (120 pages, 1 KiB).
    const Half vertex{true, 0x7a000, 32, 96, 2, 3, 339, 2};
    const Half fragment{true, 0x71000, 8, 96, 1, 1, 120, 1};
    const Half none{};
    struct Case {
        const char* name;
        Half vertex, fragment;
    };
    const Case cases[] = {
        {"vertex stage only", vertex, none},
        {"fragment stage only", none, fragment},
        {"both stages", vertex, fragment},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        if (c.vertex.payload) core->vertexRayPayload.merge(payload(2, 3, 256, 8));
        if (c.fragment.payload) core->fragmentRayPayload.merge(payload(1, 1, 0, 4));
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        const auto& k = kicks[0];
        EXPECT_EQ(u32(k, kSkipWord), 0u);
        Tarn::DriverIntersectionFunctionTableGen2* table = SubmissionTest::core->setupDriverIntersectionTableIfNeeded();
        ASSERT_TRUE(table);
        ASSERT_NE(table->base(), 0u);
        TarnBuffer* chunk = heap().partBuffer(0);
        ASSERT_TRUE(chunk);
        // The chunk holds the table's 112 elements at least, so its size word is not 0.
        ASSERT_GE(chunk->_res.allocationSize, 112u * 128u);
        const uint64_t heapBase = chunk->_res.gpuAddress;
        for (const auto& [block, uma, half] : {std::tuple{0x280, 0x140, c.vertex}, std::tuple{0x670, 0x550, c.fragment}}) {
            SCOPED_TRACE(block);
            if (!half.payload) {
                for (size_t o = 0; o < 0x44; o += 4) EXPECT_EQ(u32(k, at(block + o)), o == 0x3c ? 8u : 0u) << o;
                continue;
            }
            EXPECT_EQ(u64(k, at(block + 0x00)), ((heapBase + 128ull * table->base()) & 0xFFFFFFFFFFC0ull) | 1ull << 51);
            EXPECT_EQ(u64(k, at(block + 0x08)), 0xC0003800ull);  // 112 elements of 128 bytes
            EXPECT_EQ(u64(k, at(block + 0x10)), heapBase & 0xFFFFFFFFFFC0ull);
            EXPECT_EQ(u64(k, at(block + 0x18)), chunk->_res.allocationSize >> 14);
            // Info 0's entry without bits 41 and 63.
            EXPECT_EQ(u64(k, at(block + 0x20)), 0xabcd007000000040ull);
            EXPECT_EQ(u64(k, at(block + 0x28)), 0x0000016000002802ull);
            EXPECT_EQ(u32(k, at(block + 0x30)), half.section10End);
            EXPECT_EQ(u32(k, at(block + 0x34)), half.stride);
            EXPECT_EQ(u32(k, at(block + 0x38)), half.groups);
            EXPECT_EQ(u32(k, at(block + 0x3c)), half.depth);
            EXPECT_EQ(u32(k, at(block + 0x40)), half.levels);
            // The spill descriptor: stack pages, their KiB, and the larger stack size (maximum 10) + 8.
            EXPECT_EQ(u32(k, at(uma + 48)), half.stackPages);
            EXPECT_EQ(u32(k, at(uma + 52)), half.stackKiB);
            EXPECT_EQ(u32(k, at(uma + 56)), 40u + 8u);
        }
        // The heap chunk and the table's state-load block travel with the kick.
        const DockyardSubmission s = kernel->submissions().back();
        for (uint32_t id : {chunk->_res.kernelId, esl->_res.kernelId})
            EXPECT_NE(std::find(s.kernelIds.begin(), s.kernelIds.end(), id), s.kernelIds.end()) << id;
        finishAll();
    }
}

// A payload so large that no ray group fits voids the kick after the half's table words; the other half
// and the kick's tail are not written, and the command buffer reports the error.
TEST_F(RenderKickRayTracingTest, PayloadWithoutRayGroupsVoidsTheKick)
{
    open();
    core->vertexRayPayload.merge(payload(1, 0, 0xFFFF, 0));
    core->fragmentRayPayload.merge(payload(1, 1, 0, 4));
    ASSERT_EQ((core->vertexRayPayload.layoutWord() >> 24) & 0xFF, 0u);
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 1u);
    const auto& k = kicks[0];
    EXPECT_EQ(u32(k, kSkipWord), 1u);
    EXPECT_EQ(u64(k, at(0x280 + 0x08)), 0xC0003800ull);
    for (size_t o : {0x30, 0x38, 0x3c}) EXPECT_EQ(u32(k, at(0x280 + o)), 0u) << o;
    for (size_t o : {0x08, 0x3c}) EXPECT_EQ(u32(k, at(0x670 + o)), 0u) << o;
    EXPECT_EQ(u64(k, at(0x4a0)), 0u);
    finishAll();
    EXPECT_EQ(cb->status(), KLNCommandBufferStatus::Error);
}

}  // namespace
}  // namespace TarnTest
