// Depth feedback of a classic pass: a fragment texture made resident that is the pass's own depth
// attachment raises it. At the end of the kick the stream then visits the depth-store stall block
// written at its start (devices with the stall workaround), and a depth-writing depth/stencil state
// makes the draws render depth into the bounce buffer (devices with the depth read/write workaround).
// Depth/stencil states and depth bounds also give the kick's load-flag word and its pending value (both
// encoders). The control stream is decoded from the record the kernel kept; words are compared with
// values worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_depth_stencil.h"
#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/texture_descriptor.h"
#include "programs/variants/user_program_variants.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"
#include "render/tarna_render_context_klnnext.h"
#include "texture/tarna_texture.h"
#include "tests/submission/klnnext_fixture.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextA;

constexpr size_t kKindWord = 168;
constexpr uint32_t kSampledSlot = 3;

// A 64 x 32 pass with a 32-bit float depth attachment, on a device created with the given creation
// flags; one draw of a fragment program that samples texture slot 3.
class DepthFeedbackTest : public SubmissionTest {
protected:
    void TearDown() override
    {
        close();
        finishAll();
        fragments.clear();
        textures.clear();
        flagQueue = nullptr;
        flagDevice = nullptr;
        SubmissionTest::TearDown();
    }
    void useCreationFlags(uint64_t flags)
    {
        creationFlags = flags;
        KLNSetOverridenDeviceCreationFlagsForTesting(&creationFlags);
        Tarn::resetDeviceOptionsForTesting();
        flagDevice = createDevice();
        ASSERT_TRUE(flagDevice);
        flagQueue = Ref<TarnSorrelFamilyCommandQueue>::adopt(
            TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(flagDevice.get(), nullptr));
        ASSERT_TRUE(flagQueue);
    }
    TarnSorrelFamilyTexture* newTexture(uint64_t pixelFormat, uint64_t usage)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = pixelFormat;
        d.width = 64;
        d.height = 32;
        d.usage = usage;
        d.storageMode = KLNStorageModePrivate;
        textures.push_back(flagDevice->newTextureWithDescriptor(d));
        EXPECT_TRUE(textures.back());
        return textures.back().get();
    }
    void open()
    {
        depth = newTexture(252, KLNTextureUsageRenderTarget | KLNTextureUsageShaderRead);
        other = newTexture(70, KLNTextureUsageShaderRead);
        ASSERT_TRUE(depth && other);
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        auto* depthAttachment = pass._descriptorPrivate()->attachments.objectAtIndexedSubscript(8)->_descriptorPrivate();
        depthAttachment->texture = depth;
        depthAttachment->storeAction = KLNStoreActionStore;  // depth outlives the pass
        cb = driverBuffer(flagQueue->commandBuffer());
        encoder = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoder);
        api = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get());
        ctx = api->_impl.get();
        ASSERT_NE(ctx, nullptr);
    }
    void close()
    {
        if (encoder) encoder->endEncoding();
        if (cb) cb->commit();
        encoder = nullptr;
        cb = nullptr;
    }
    // A draw whose fragment program samples slot 3 (the fragment textures it uses are made resident).
    void draw()
    {
        ctx->fragmentStageFigures.usedTextures.set(kSampledSlot);
        ctx->dirtyBits.drawDirtyBits |= Tarn::RenderDirtyBits::textureResidency(Tarn::RenderDirtyBits::kFragment);
        ctx->encodeAndEmitRenderState(nullptr, fragmentVariant(), ctx->vertexBindings.userArguments,
                                      ctx->fragmentBindings.userArguments, ctx->dirtyBits, false);
    }
    Tarn::HAL300::FragmentProgramVariant* fragmentVariant()
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(256, 3);
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        parsed.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(parsed.back()->deserialize(images.back().data(), images.back().size()));
        const TKCDeserializedReply& r = *parsed.back();
        Tarn::FragmentProgramKey key;
        fragments.push_back(std::make_unique<Tarn::HAL300::FragmentProgramVariant>(
            *flagDevice->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false), key, nullptr, nullptr));
        return fragments.back().get();
    }
    // A depth/stencil state that tests depth with Less and writes it.
    Ref<TarnSorrelFamilyDepthStencilState> depthWritingState()
    {
        KLNDepthStencilDescriptor d;
        d.depthCompareFunction = KLNCompareFunctionLess;
        d.depthWriteEnabled = true;
        Ref<TarnSorrelFamilyDepthStencilState> state = flagDevice->newDepthStencilStateWithDescriptor(d);
        EXPECT_TRUE(state);
        return state;
    }
    // Ends the pass, commits, and decodes the render kicks the kernel kept.
    std::vector<DockyardKickDump> endAndDecode()
    {
        encoder->endEncoding();
        encoder = nullptr;
        const DockyardSubmission s = commitAndTake(cb.get());
        cb = nullptr;
        std::vector<DockyardKickDump> kicks;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (u32At(r, kKindWord) == kDockyardKickRender) kicks.push_back(DockyardDecodeKick(r));
        return kicks;
    }
    static std::vector<uint32_t> wordsAt(uint64_t gpu, size_t count)
    {
        std::vector<uint32_t> w(count);
        std::memcpy(w.data(), GantryGPUMemoryTranslate(gpu), 4 * count);
        return w;
    }

    uint64_t creationFlags = 0;
    Ref<TarnSorrelFamilyDevice> flagDevice;
    Ref<TarnSorrelFamilyCommandQueue> flagQueue;
    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
    TarnSorrelFamilyRenderContext* api = nullptr;
    RenderContextA* ctx = nullptr;
    TarnSorrelFamilyTexture* depth = nullptr;
    TarnSorrelFamilyTexture* other = nullptr;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> parsed;
    std::vector<std::unique_ptr<Tarn::HAL300::FragmentProgramVariant>> fragments;
};

// Sampling the depth attachment raises depth feedback, and the kick's stream, read from the kept record,
// enters the stall block before its end word: a link to the block (which begins 56 bytes before the
// stream start: four state updates, the 16-byte draw, the return word), the block's draw of three
// vertices, the block's return link to the word after the first link, then the end word. Sampling
// another texture raises nothing and the stream ends without visiting the block.
TEST_F(DepthFeedbackTest, SamplingTheDepthAttachmentEntersTheStallBlock)
{
    useCreationFlags(Tarn::kCreationFlagForceStallZStore);
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* name;
        bool sampleDepth;
    };
    const Case cases[] = {{"the depth attachment sampled", true}, {"another texture sampled", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(ctx->forceStallZStoreWA);
        EXPECT_EQ(ctx->bindingServices.depthAttachment, &depth->_res);
        api->setFragmentTexture_atIndex(c.sampleDepth ? depth : other, kSampledSlot);
        draw();
        EXPECT_EQ(ctx->bindingServices.fragmentSamplesDepthAttachment, c.sampleDepth);
        const uint64_t block = ctx->stallBlockAddress;
        ASSERT_NE(block, 0u);

        const std::vector<DockyardKickDump> kicks = endAndDecode();
        ASSERT_EQ(kicks.size(), 1u);
        const DockyardKickDump& k = kicks[0];
        ASSERT_TRUE(k.ok()) << k.text();
        EXPECT_EQ(k.streamAddress, block + 56);
        // The control-stream tokens (the decoder also lists the state blocks they point at).
        std::vector<const DockyardDecodedToken*> vdm;
        for (const DockyardDecodedToken& t : k.tokens)
            if (t.name.rfind("vdm.", 0) == 0) vdm.push_back(&t);
        ASSERT_GE(vdm.size(), 9u) << k.text();
        EXPECT_EQ(vdm.back()->name, "vdm.end");
        EXPECT_EQ(vdm.back()->words, std::vector<uint32_t>{0xC0000000u});
        size_t visits = 0;
        for (const DockyardDecodedToken* t : vdm) visits += t->gpuAddress == block;
        EXPECT_EQ(visits, c.sampleDepth ? 1u : 0u) << k.text();
        if (!c.sampleDepth) {
            for (const DockyardDecodedToken* t : vdm) EXPECT_NE(t->name, "vdm.streamLink") << k.text();
            finishAll();
            continue;
        }

        // The last nine: the link into the block at X, the block, the end word at X + 8.
        const size_t n = vdm.size();
        const uint64_t x = vdm[n - 9]->gpuAddress;
        struct Token {
            const char* name;
            uint64_t address;
        };
        const Token want[] = {
            {"vdm.streamLink", x},          {"vdm.stateUpdate", block},      {"vdm.stateUpdate", block + 8},
            {"vdm.stateUpdate", block + 16}, {"vdm.stateUpdate", block + 24}, {"vdm.draw", block + 32},
            {"vdm.drawControl", block + 32}, {"vdm.streamLink", block + 48},  {"vdm.end", x + 8},
        };
        for (size_t i = 0; i < std::size(want); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(vdm[n - 9 + i]->name, want[i].name) << k.text();
            EXPECT_EQ(vdm[n - 9 + i]->gpuAddress, want[i].address);
        }
        // The block's draw: three vertices, one instance from vertex 0.
        EXPECT_EQ(wordsAt(block + 32, 4), (std::vector<uint32_t>{0x61C40900u, 3, 1, 0}));
        // Both links are two words: kind 4 in the top three bits of the first (0x80000000) with the
        // target's bits 32-39 in its low byte, then the target's bits 0-31.
        const auto linkWords = [](uint64_t target) {
            return std::vector<uint32_t>{0x80000000u | static_cast<uint32_t>(target >> 32), static_cast<uint32_t>(target)};
        };
        EXPECT_EQ(wordsAt(x, 2), linkWords(block));
        EXPECT_EQ(wordsAt(block + 48, 2), linkWords(x + 8));
        finishAll();
    }
}

// A device without the stall workaround has no block to enter: the feedback is raised, and the stream
// ends without a link.
TEST_F(DepthFeedbackTest, WithoutTheWorkaroundNoBlockIsEntered)
{
    useCreationFlags(0);
    ASSERT_FALSE(HasFatalFailure());
    open();
    ASSERT_FALSE(HasFatalFailure());
    api->setFragmentTexture_atIndex(depth, kSampledSlot);
    draw();
    EXPECT_TRUE(ctx->bindingServices.fragmentSamplesDepthAttachment);
    EXPECT_EQ(ctx->stallBlockAddress, 0u);
    const std::vector<DockyardKickDump> kicks = endAndDecode();
    ASSERT_EQ(kicks.size(), 1u);
    ASSERT_TRUE(kicks[0].ok()) << kicks[0].text();
    for (const DockyardDecodedToken& t : kicks[0].tokens) EXPECT_NE(t.name, "vdm.streamLink") << kicks[0].text();
}

// The depth/stencil state's access flags (bit 0 reads depth, bit 1 writes depth) accumulate in the
// pass's attachment access word, and its own flags replace the state word. A pass that writes depth
// while a fragment texture samples the attachment renders depth into the bounce buffer (read/write
// workaround state 2); reading depth only, or sampling another texture, takes none.
TEST_F(DepthFeedbackTest, ADepthWritingStateWithTheSampledAttachmentTakesTheBounceBuffer)
{
    useCreationFlags(Tarn::kCreationFlagDepthRWModeZero);
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* name;
        bool depthWrites, sampleDepth;
        uint16_t access;
        uint32_t state;
    };
    const Case cases[] = {
        {"writes depth, samples it", true, true, 3, 2},
        {"reads depth only, samples it", false, true, 1, 0},
        {"writes depth, samples another texture", true, false, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(ctx->depthReadWriteWA, 0u);
        KLNDepthStencilDescriptor d;
        d.depthCompareFunction = KLNCompareFunctionLess;
        d.depthWriteEnabled = c.depthWrites;
        Ref<TarnSorrelFamilyDepthStencilState> ds = flagDevice->newDepthStencilStateWithDescriptor(d);
        ASSERT_TRUE(ds);
        api->setDepthStencilState(ds.get());
        EXPECT_EQ(ctx->rasterState.attachmentAccessFlags, c.access);
        EXPECT_EQ(ctx->rasterState.depthStencilAccessFlags, c.access);
        api->setFragmentTexture_atIndex(c.sampleDepth ? depth : other, kSampledSlot);
        draw();
        EXPECT_EQ(ctx->depthReadWriteWA, c.state);
        EXPECT_EQ(ctx->depthBounceBuffer != nullptr, c.state != 0);
        // The nil state takes its flags out of the state word; the access word keeps what the pass did.
        api->setDepthStencilState(nullptr);
        EXPECT_EQ(ctx->rasterState.attachmentAccessFlags, c.access);
        EXPECT_EQ(ctx->rasterState.depthStencilAccessFlags, 0u);
        close();
        finishAll();
    }
}

// The depth read/write workaround's phases by the raw words of the kept records (record offsets: the
// depth load address at 1200, the depth store address at 1240, their copy at 2160; a base-address word
// keeps address bits 7-47). A device without creation bit 13 stays in mode 4 and addresses the
// attachment. With it, a draw that writes depth while sampling the attachment moves to phase 2: the
// kick stores depth into the bounce buffer and still loads the attachment; a kick after a split
// (phase 3) loads from the bounce buffer too. The pass ends with one fast-render copy whose depth load
// word (record 200 + 0x118) is the bounce buffer and whose store word (200 + 0x140) is the attachment.
class DepthBouncePhasesTest : public DepthFeedbackTest {
protected:
    void checkPhases(bool split, uint32_t stateAfterDraw)
    {
        constexpr size_t kDepthLoad = 1200, kDepthStore = 1240, kDepthLoadCopy = 2160;
        constexpr size_t kCopyDepthLoad = 200 + 0x118, kCopyDepthStore = 200 + 0x140;
        constexpr uint64_t kAddressBits = 0xFFFFFFFFFF80ull;
        open();
        ASSERT_FALSE(HasFatalFailure());
        Ref<TarnSorrelFamilyDepthStencilState> ds = depthWritingState();
        ASSERT_TRUE(ds);
        api->setDepthStencilState(ds.get());
        api->setFragmentTexture_atIndex(depth, kSampledSlot);
        draw();
        EXPECT_EQ(ctx->depthReadWriteWA, stateAfterDraw);
        const bool bounces = stateAfterDraw == 2;
        ASSERT_EQ(ctx->depthBounceBuffer != nullptr, bounces);
        const uint64_t bounce = bounces ? ctx->depthBounceBuffer->_res.gpuVirtualAddress & kAddressBits : 0;
        const uint64_t attachment = depth->_res.gpuVirtualAddress & kAddressBits;
        ASSERT_NE(attachment, 0u);
        if (bounces) {
            ASSERT_NE(bounce, 0u);
        }
        if (split) {
            ctx->restartRenderPass(ctx->dirtyBits.drawDirtyBits, Tarn::kSplitReasonRequested, true);
            EXPECT_EQ(ctx->depthReadWriteWA, 3u);
            draw();
        }
        encoder->endEncoding();
        encoder = nullptr;
        const DockyardSubmission s = commitAndTake(cb.get());
        cb = nullptr;
        std::vector<std::span<const uint8_t>> kicks, copies;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand)) {
            if (u32At(r, kKindWord) == kDockyardKickRender) kicks.push_back(r);
            if (u32At(r, kKindWord) == kDockyardKickFastRender) copies.push_back(r);
        }
        ASSERT_EQ(kicks.size(), split ? 2u : 1u);
        struct Want {
            uint64_t load, store;
        };
        const Want want[] = {{attachment, bounces ? bounce : attachment}, {bounce, bounce}};
        for (size_t i = 0; i < kicks.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(u64At(kicks[i], kDepthLoad) & kAddressBits, want[i].load);
            EXPECT_EQ(u64At(kicks[i], kDepthStore) & kAddressBits, want[i].store);
            // The second copy of the load fields takes the store's while depth bounces.
            EXPECT_EQ(u64At(kicks[i], kDepthLoadCopy) & kAddressBits, bounces ? bounce : attachment);
        }
        ASSERT_EQ(copies.size(), bounces ? 1u : 0u);
        if (bounces) {
            EXPECT_EQ(u64At(copies[0], kCopyDepthLoad) & kAddressBits, bounce);
            EXPECT_EQ(u64At(copies[0], kCopyDepthStore) & kAddressBits, attachment);
        }
        finishAll();
    }
};

TEST_F(DepthBouncePhasesTest, WithoutCreationBit13DepthStaysOnTheAttachment)
{
    useCreationFlags(0);
    ASSERT_FALSE(HasFatalFailure());
    checkPhases(false, 4);
}

TEST_F(DepthBouncePhasesTest, BouncePhasesAddressTheBounceBufferInTheRawWords)
{
    useCreationFlags(Tarn::kCreationFlagDepthRWModeZero);
    ASSERT_FALSE(HasFatalFailure());
    {
        SCOPED_TRACE("phase 2: one kick");
        checkPhases(false, 2);
    }
    {
        SCOPED_TRACE("phase 2 then 3: a split after the draw");
        checkPhases(true, 2);
    }
}

// A depth/stencil state's access flags are load-flag bits of the kick (bit 0 depth read, 1 depth write,
// 2 stencil read, 3 stencil write): the pass's word, which starts as the framebuffer's (3: a depth
// attachment, no stencil), gathers them; its pending value is the last state's, and the next kick
// starts from it.
TEST_F(DepthFeedbackTest, DepthStencilStatesGiveTheKicksLoadFlags)
{
    useCreationFlags(0);
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char* name;
        bool nilState, depthWrites;
        uint64_t depthCompare, stencilCompare;
        uint16_t word, pending;
    };
    const Case cases[] = {
        {"depth read and written", false, true, KLNCompareFunctionLess, KLNCompareFunctionAlways, 3, 3},
        {"depth read only", false, false, KLNCompareFunctionLess, KLNCompareFunctionAlways, 3, 1},
        {"stencil read only", false, false, KLNCompareFunctionAlways, KLNCompareFunctionEqual, 7, 4},
        {"the nil state", true, false, 0, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(ctx->loadFlagWord, 3u);
        EXPECT_EQ(ctx->pendingLoadFlagWord, 3u);
        Ref<TarnSorrelFamilyDepthStencilState> ds;
        if (!c.nilState) {
            KLNDepthStencilDescriptor d;
            d.depthCompareFunction = c.depthCompare;
            d.depthWriteEnabled = c.depthWrites;
            d.frontFaceStencil.stencilCompareFunction = c.stencilCompare;
            d.backFaceStencil = d.frontFaceStencil;
            ds = flagDevice->newDepthStencilStateWithDescriptor(d);
            ASSERT_TRUE(ds);
        }
        api->setDepthStencilState(ds.get());
        EXPECT_EQ(ctx->loadFlagWord, c.word);
        EXPECT_EQ(ctx->pendingLoadFlagWord, c.pending);
        // The kick ends: the next starts from the last state's flags.
        ctx->restartRenderPass(ctx->dirtyBits.drawDirtyBits, Tarn::kSplitReasonRequested, true);
        EXPECT_EQ(ctx->loadFlagWord, c.pending);
        // A depth-writing state in the new kick adds its bits.
        Ref<TarnSorrelFamilyDepthStencilState> w = depthWritingState();
        ASSERT_TRUE(w);
        api->setDepthStencilState(w.get());
        EXPECT_EQ(ctx->loadFlagWord, c.pending | 3u);
        EXPECT_EQ(ctx->pendingLoadFlagWord, 3u);
        close();
        finishAll();
    }
}

// The newer encoder keeps the same word: in a pass without depth or stencil attachments it starts at 0;
// bounds that test nothing add nothing, bounds that test something add the depth read, and the states
// add their flags while the pending value follows the last one.
class NewerDepthUsageTest : public NewGenerationTest {
protected:
    void SetUp() override
    {
        NewGenerationTest::SetUp();
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        cb = device->newCommandBuffer();
        ASSERT_TRUE(cb);
        ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
        encoder = cb->renderCommandEncoderWithDescriptor_options(&pass, 0);
        ASSERT_TRUE(encoder && encoder->_impl);
    }
    void TearDown() override
    {
        if (encoder && encoder->_impl) encoder->endEncoding();
        encoder = nullptr;
        if (cb && !cb->isEnded()) commit4(cb.get());
        cb = nullptr;
        NewGenerationTest::TearDown();
    }
    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb;
    Ref<TarnSorrelFamilyRenderContext_klnnext> encoder;
};

TEST_F(NewerDepthUsageTest, BoundsAndStatesGatherIntoTheLoadFlagWord)
{
    KLNDepthStencilDescriptor d;
    d.depthCompareFunction = KLNCompareFunctionLess;
    d.depthWriteEnabled = true;
    Ref<TarnSorrelFamilyDepthStencilState> writes = device->newDepthStencilStateWithDescriptor(d);
    ASSERT_TRUE(writes);
    Tarn::HAL300::RenderContextB& k = *encoder->_impl;
    EXPECT_EQ(k.loadFlagWord, 0u);
    struct Step {
        const char* name;
        std::function<void()> call;
        uint16_t word, pending;
    };
    const Step steps[] = {
        {"bounds 0 to 1", [&] { encoder->setDepthTestMinBound_maxBound(0.0f, 1.0f); }, 0, 0},
        {"bounds 0.25 to 0.5", [&] { encoder->setDepthTestMinBound_maxBound(0.25f, 0.5f); }, 1, 0},
        {"a depth-writing state", [&] { encoder->setDepthStencilState(writes.get()); }, 3, 3},
        {"the nil state", [&] { encoder->setDepthStencilState(nullptr); }, 3, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.call();
        EXPECT_EQ(k.loadFlagWord, s.word);
        EXPECT_EQ(k.pendingLoadFlagWord, s.pending);
    }
}

}  // namespace
}  // namespace TarnTest
