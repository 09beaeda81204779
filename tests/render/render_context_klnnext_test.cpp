// The newer generation's render encoder: its creation (the blocks of the command allocator, the chain
// flags from the options, the context's initial state), the end of encoding and its destruction.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/kiln4_render_command_encoder.h"
#include "platform/kiln/failure.h"
#include "render/tarna_render_context_klnnext.h"
#include "submission/tarna_ml_context.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using Encoder = TarnSorrelFamilyRenderContext_klnnext;
using Header = DockyardDriverCommandLayout;

// Fixture for the tests below: one 64 x 32 pass description and one command buffer already begun
// on the shared allocator. A test opens its encoder through the command buffer or through
// direct(), ends it, then reads the submission that commit4 returns. Blocks, flags and retain
// counts are checked on the allocator itself.
class RenderKlnnextTest : public NewGenerationTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first because the device and the allocator used below come from
        // it.
        NewGenerationTest::SetUp();
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        cb = device->newCommandBuffer();
        // A fatal assertion in SetUp makes gtest skip the test body, so the tests can use cb
        // without checking it again.
        ASSERT_TRUE(cb);
        ASSERT_TRUE(cb->beginCommandBufferWithAllocator(allocator.get()));
    }
    void TearDown() override
    {
        // The encoder is dropped before its command buffer, and both before the base fixture is
        // torn down. The isEnded test leaves alone a command buffer that the test body has already
        // committed.
        encoder = nullptr;
        if (cb && !cb->isEnded()) commit4(cb.get());
        cb = nullptr;
        NewGenerationTest::TearDown();
    }
    // Returned by reference, so each call shows the allocator's lists and flags as they are at
    // that moment.
    Tarn::CommandAllocatorImpl& record() { return *allocator->_impl; }
    // An encoder made directly (its handles stay with it, also for a mergeable pass).
    Ref<Encoder> direct(uint64_t options, const KLNRenderPassDescriptor* d = nullptr)
    {
        // Without a descriptor of its own the encoder gets the fixture's 64 x 32 pass. The final
        // false leaves the capture of program addresses off.
        return Ref<Encoder>::adopt(Encoder::alloc()->initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(
            cb.get(), allocator.get(), d ? d : &pass, options, false));
    }
    // The spans own no bytes, so the submission has to outlive them. Tests that read the kicks
    // keep it in a local; a temporary will do where only size() or empty() is asked within the
    // same expression.
    std::vector<std::span<const uint8_t>> driverCommands(const DockyardSubmission& s)
    {
        return recordsOfType(s, kDockyardRecordDriverCommand);
    }
    // What the allocator's lists and dedicated flags are.
    struct AllocatorState {
        size_t renderBlocks, framebufferBlocks;
        // The byte totals count blocks in use as well as free ones: while one mergeable encoder
        // lives, its list is empty but the total is already one block's size. A taken block
        // therefore shows in the counts, a new allocation in the bytes.
        uint64_t renderBytes, framebufferBytes;
        uint8_t contextInUse, framebufferInUse;
        // Compares all six members, so one EXPECT_EQ notices a block taken, a block added or a
        // dedicated flag left set.
        bool operator==(const AllocatorState&) const = default;
    };
    AllocatorState allocatorState()
    {
        const Tarn::CommandAllocatorImpl& r = record();
        // The values are matched to the members by position. Two neighbours of the same type could
        // be swapped without a compile error, so keep this order in step with the struct.
        return {r.spareRender.blocks.size(), r.spareFramebuffer.blocks.size(), r.spareRender.bytes,
                r.spareFramebuffer.bytes, r.encoder.inUse, r.framebuffer.inUse};
    }

    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb;
    Ref<Encoder> encoder;
};

TEST_F(RenderKlnnextTest, EndedPassCarriesItsHeaderAndRenderPart)
{
    encoder = cb->renderCommandEncoderWithDescriptor_options(&pass, 0);
    ASSERT_TRUE(encoder);
    // The tile size has to be read now: after endEncoding the core is gone and both queries give
    // 0. The kick's words are compared with these values further down.
    const uint32_t tileW = encoder->tileWidth(), tileH = encoder->tileHeight();
    EXPECT_NE(tileW, 0u);
    encoder->endEncoding();
    // The end released the core and the framebuffer: the encoder answers from nothing.
    EXPECT_EQ(encoder->_impl, nullptr);
    EXPECT_EQ(encoder->tileWidth(), 0u);
    const DockyardSubmission s = commit4(cb.get());
    const auto kicks = driverCommands(s);
    ASSERT_EQ(kicks.size(), 1u);
    const std::span<const uint8_t> k = kicks[0];
    struct Case {
        const char* name;
        size_t offset;  // record offset (render part offset + 200, stream offset + 8)
        unsigned bytes;
        uint64_t value;
    };
    // The offsets are relative to the whole record, so the render area lies at 200 + 0x498 = 1376.
    // Read from the low end, its 16-bit fields are 0x0040, 0, 0x0020 and 0.
    const Case cases[] = {
        {"render part size", 8 + 0x9c, 4, 0x9d0},
        {"kind", 8 + 0xa0, 4, 1},
        {"per-core-group present", 200 + 0x230, 4, 1},
        // Clustered anisotropy 3: (3 != 0) x 4 + 3 x 8.
        {"VDM kick-slot flags", 200 + 0x238, 4, 28},
        {"PDM kick-slot flags", 200 + 0x808, 4, 28},
        // x end 64, x start 0, y end 32, y start 0.
        {"render area", 200 + 0x498, 8, 0x0000002000000040ull},
        {"width", 200 + 0x840, 4, 64},
        {"height", 200 + 0x844, 4, 32},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        // Zeroed for each case because most fields copy only 4 bytes: on a little-endian machine
        // they fill the low half, and the high half must stay 0 for the 64-bit comparison.
        uint64_t v = 0;
        std::memcpy(&v, k.data() + e.offset, e.bytes);
        EXPECT_EQ(v, e.value);
    }
    // The tile size is not a fixed number here; the kick must carry what the encoder answered
    // while it was still open.
    EXPECT_EQ(u32At(k, 200 + 0x890), tileW);
    EXPECT_EQ(u32At(k, 200 + 0x894), tileH);
}

// The words only the newer instance writes at the end of its pass, and its stream's own end word.
TEST_F(RenderKlnnextTest, EndedPassCarriesTheNewerInstancesWordsAndEndWord)
{
    encoder = cb->renderCommandEncoderWithDescriptor_options(&pass, 0);
    ASSERT_TRUE(encoder);
    // Taken before the end because endEncoding clears _impl. Only the low 32 bits are compared
    // with the kick's word.
    const uint64_t traceId = encoder->_impl->encoderTraceId;
    encoder->filterCounterRangeWithFirstBatch_lastBatch_filterIndex(3, 9, 0);
    encoder->endEncoding();
    const DockyardSubmission s = commit4(cb.get());
    const auto kicks = driverCommands(s);
    ASSERT_EQ(kicks.size(), 1u);
    const std::span<const uint8_t> k = kicks[0];
    // Opens and closes the chain; the encoder's trace identifier; no sampled identifier; the filter
    // range first (low) and last (high).
    EXPECT_EQ(k[200 + 0x8b0], 1u);
    EXPECT_EQ(u32At(k, 200 + 0x810), static_cast<uint32_t>(traceId));
    EXPECT_EQ(k[200 + 0x814], 0u);
    uint64_t range = 0;
    std::memcpy(&range, k.data() + 200 + 0x818, 8);
    EXPECT_EQ(range, 0x0000000900000003ull);
    const DockyardKickDump dump = DockyardDecodeKick(k);
    ASSERT_TRUE(dump.ok()) << dump.text();
    // Fatal, since calling back() on an empty token list would be undefined.
    ASSERT_FALSE(dump.tokens.empty());
    EXPECT_EQ(dump.tokens.back().name, "vdm.end") << dump.text();
    ASSERT_EQ(dump.tokens.back().words.size(), 1u);
    EXPECT_EQ(dump.tokens.back().words[0], 0xC0000000u);
}

// Options bit 0 suspends the pass, bit 1 resumes one; either makes a chain member.
TEST_F(RenderKlnnextTest, ChainFlagsFollowTheOptions)
{
    struct Case {
        uint64_t options;
        bool first, last, member, opens, closes;
    };
    // Read as bits, opens is "bit 1 clear" and closes is "bit 0 clear". First means opens without
    // closing, last means closes without opening. Options 3 is a middle member, so it is neither
    // first nor last, yet it still counts as a member.
    const Case cases[] = {
        {0, false, false, false, true, true},
        {1, true, false, true, true, false},
        {2, false, true, true, false, true},
        {3, false, false, true, false, false},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.options);
        Ref<Encoder> r = direct(e.options);
        ASSERT_TRUE(r);
        Tarn::HAL300::RenderContextB* c = r->_impl;
        EXPECT_EQ(c->chainFirst, e.first);
        EXPECT_EQ(c->chainLast, e.last);
        EXPECT_EQ(c->chainMember, e.member);
        EXPECT_EQ(r->isMergeable(), e.member);
        EXPECT_EQ(r->_mergeable, e.member);
        EXPECT_EQ(c->opensChain(), e.opens);
        EXPECT_EQ(c->closesChain(), e.closes);
        // A new context has none of these five states set; joined with ||, a single one that is
        // true fails the check.
        EXPECT_FALSE(c->passEnded || c->restarting || c->restarted || c->workEncoded || c->pipelineBound);
        EXPECT_EQ(c->hardwarePassCount, 1u);
        EXPECT_EQ(c->barriers.splitEnabled, 1);
        // Each encoder is ended before the next turn opens another on the same command buffer.
        r->endEncoding();
    }
}

TEST_F(RenderKlnnextTest, ContextStartsWithTheRenderStateDefaults)
{
    KLNRenderPassDescriptor counting;
    counting.renderTargetWidth = 64;
    counting.renderTargetHeight = 32;
    // The only difference between the two passes, so a differing visibility default can come from
    // nothing else.
    counting._descriptorPrivate()->visibilityResultType = 1;
    for (const KLNRenderPassDescriptor* d : {&pass, &counting}) {
        Ref<Encoder> r = direct(0, d);
        ASSERT_TRUE(r);
        const Tarn::HAL300::RenderContextB& c = *r->_impl;
        // The expected value depends on which descriptor is in use: true for the plain pass, false
        // for the one with visibility result type 1.
        EXPECT_EQ(c.visibilityClearEnabled, d == &pass);
        EXPECT_EQ(c.rasterState.lineWidth, 1.0f);
        EXPECT_EQ(c.rasterState.depthBoundsMin, 0.0f);
        EXPECT_EQ(c.rasterState.depthBoundsMax, 1.0f);
        EXPECT_EQ(c.rasterState.primitiveRestartEnabled, 1);
        EXPECT_EQ(c.rasterState.primitiveRestartIndex, 0xFFFFFFFFu);
        EXPECT_EQ(c.rasterState.amplificationCount, 1u);
        // The attachment map starts as the identity: entry 0 holds 0, up to entry 7 holding 7.
        for (uint8_t k = 0; k < 8; ++k) EXPECT_EQ(c.colorAttachmentMap[k], k);
        // All bits set is the starting value of every position; 0 would be a different state.
        for (uint64_t p : c.argumentTablePositions) EXPECT_EQ(p, ~uint64_t{0});
        for (const Tarn::RayPayloadSizeAlignImpl* scs : {&c.vertexRayPayload, &c.fragmentRayPayload}) {
            EXPECT_EQ(scs->layoutWord(), 0x60000000u);
            for (uint32_t size : scs->cached_scs_layout.scs_section_sizes) EXPECT_EQ(size, 0xFFFFFFFFu);
        }
        EXPECT_EQ(c.counterFilterFirstBatch, 0u);
        // With first at 0 and last at 0xFFFFFFFF, the starting filter range spans every 32-bit
        // batch number.
        EXPECT_EQ(c.counterFilterLastBatch, 0xFFFFFFFFu);
        EXPECT_EQ(c.skippedDrawCount, 0u);
        r->endEncoding();
    }
}

// The sub-contexts exist from their first use; the indirect-execution pipelines are the device's.
TEST_F(RenderKlnnextTest, OnDemandContextsAndIndirectProgramsAreSharedOrMadeLate)
{
    Ref<Encoder> a = direct(0);
    ASSERT_TRUE(a);
    Tarn::HAL300::RenderContextB* c = a->_impl;
    // exists() only asks and creates nothing, while object() makes the context on its first call.
    // The two false checks must therefore stay above the object() calls.
    EXPECT_FALSE(c->tessellationContext.exists());
    EXPECT_FALSE(c->geometryContext.exists());
    EXPECT_NE(c->tessellationContext.object(), nullptr);
    EXPECT_NE(c->geometryContext.object(), nullptr);
    EXPECT_TRUE(c->tessellationContext.exists());
    // The pointers are copied out because c is not to be used once a has ended. They are only
    // compared with the second encoder's, never followed.
    const auto* patchUp = c->indirectExecution.patchUpPipeline;
    const auto* range = c->indirectExecution.rangeExecutionPipeline;
    ASSERT_NE(patchUp, nullptr);
    ASSERT_NE(range, nullptr);
    EXPECT_NE(patchUp, range);
    a->endEncoding();
    Ref<Encoder> b = direct(0);
    ASSERT_TRUE(b);
    // Equal pointers from two separate encoders show that the pipelines are not built again for
    // each encoder.
    EXPECT_EQ(b->_impl->indirectExecution.patchUpPipeline, patchUp);
    EXPECT_EQ(b->_impl->indirectExecution.rangeExecutionPipeline, range);
    b->endEncoding();
}

// The vertex start reaches the vertex stage unless the program was built for platform 2 against an SDK
// older than 0xB0000.
TEST_F(RenderKlnnextTest, VertexStartIsPassedExceptForOldPlatformTwoPrograms)
{
    // The test changes these two fields of the shared core, so it notes their values here and puts
    // them back after the loop.
    const bool platformFlag = core->_platformFlag;
    const uint32_t sdk = core->_sdkVersion;
    struct Case {
        bool platformTwo;
        uint32_t sdk;
        bool passed;
    };
    // Only both conditions together hold the start back. 0xAFFFF is the last value below the limit
    // and 0xB0000 the first that passes; {false, 0xA0000} shows that an old SDK alone changes
    // nothing.
    const Case cases[] = {{false, 0xA0000, true}, {true, 0xAFFFF, false}, {true, 0xB0000, true}, {false, 0xF0000, true}};
    for (const Case& e : cases) {
        SCOPED_TRACE(e.sdk);
        // Both fields are set before the encoder is made, because the flag checked below is
        // already decided when creation returns.
        core->_platformFlag = e.platformTwo;
        core->_sdkVersion = e.sdk;
        Ref<Encoder> r = direct(0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->_impl->passDrawStart, e.passed);
        r->endEncoding();
    }
    core->_platformFlag = platformFlag;
    core->_sdkVersion = sdk;
}

TEST_F(RenderKlnnextTest, PassWithoutSizeGivesNilAndTouchesNoBlock)
{
    // Each copy loses one dimension, wide its height and tall its width, so a single zero must be
    // enough for a refusal.
    KLNRenderPassDescriptor wide = pass, tall = pass;
    wide.renderTargetHeight = 0;
    tall.renderTargetWidth = 0;
    const AllocatorState before = allocatorState();
    // Options 0 would use the dedicated blocks, 1 and 2 the free lists, so the refusal is checked
    // on both routes.
    for (uint64_t options : {0ull, 1ull, 2ull})
        for (const KLNRenderPassDescriptor* d : {&wide, &tall}) {
            SCOPED_TRACE(options);
            EXPECT_FALSE(cb->renderCommandEncoderWithDescriptor_options(d, options));
            EXPECT_EQ(allocatorState(), before);
            EXPECT_EQ(cb->_currentCommandEncoder, nullptr);
            EXPECT_FALSE(cb->holdsMergeableRender());
        }
    // Six refusals must leave no trace in the submission either: not one driver command is in it.
    EXPECT_TRUE(driverCommands(commit4(cb.get())).empty());
}

TEST_F(RenderKlnnextTest, FrameworkRefusingTheEncoderGivesNil)
{
    const AllocatorState before = allocatorState();
    // A live encoder holds one reference to the allocator. The failed creation must leave this
    // count alone, the good one raises it by 1, and endEncoding brings it back.
    const uint32_t allocatorRefs = allocator->retainCount();
    // The argument is how many initializations fail: 1 refuses the next encoder and lets the one
    // after it through.
    GantryKiln4RenderCommandEncoder::failNextInitializationsForTesting(1);
    EXPECT_FALSE(cb->renderCommandEncoderWithDescriptor_options(&pass, 0));
    EXPECT_EQ(allocatorState(), before);
    EXPECT_EQ(allocator->retainCount(), allocatorRefs);
    EXPECT_EQ(cb->_currentCommandEncoder, nullptr);
    // The next encoder is made.
    encoder = cb->renderCommandEncoderWithDescriptor_options(&pass, 0);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(allocator->retainCount(), allocatorRefs + 1);
    encoder->endEncoding();
    EXPECT_EQ(allocator->retainCount(), allocatorRefs);
    EXPECT_EQ(driverCommands(commit4(cb.get())).size(), 1u);
}

TEST_F(RenderKlnnextTest, DestroyImplTwiceReleasesEachBlockOnce)
{
    const uint32_t allocatorRefs = allocator->retainCount();
    // Dedicated blocks: both in use while the encoder lives, free after, taken again by the next one.
    {
        Ref<Encoder> r = direct(0);
        ASSERT_TRUE(r);
        EXPECT_EQ(static_cast<void*>(r->_impl), record().encoder.block);
        EXPECT_EQ(static_cast<void*>(r->_framebuffer), record().framebuffer.block);
        EXPECT_EQ(record().encoder.inUse, 1);
        EXPECT_EQ(record().framebuffer.inUse, 1);
        r->destroyImpl();
        // The first call cleared _impl and _framebuffer, so the second finds nothing to release.
        // The allocator's retain count below would show a reference dropped twice.
        r->destroyImpl();
        EXPECT_EQ(r->_impl, nullptr);
        EXPECT_EQ(r->_framebuffer, nullptr);
        EXPECT_EQ(record().encoder.inUse, 0);
        EXPECT_EQ(record().framebuffer.inUse, 0);
        EXPECT_EQ(allocator->retainCount(), allocatorRefs);
        // Ending after the core is gone must not produce another kick; the count of two at the end
        // of the test, one for each encoder, covers this.
        r->endEncoding();
    }
    // Free-list blocks: each goes back onto its list once.
    Ref<Encoder> m = direct(1);
    ASSERT_TRUE(m);
    // Both addresses are noted before destroyImpl clears the fields, to be compared with what
    // arrives on the free lists.
    void* contextBlock = m->_impl;
    void* framebufferBlock = m->_framebuffer;
    m->destroyImpl();
    m->destroyImpl();
    ASSERT_EQ(record().spareRender.blocks.size(), 1u);
    ASSERT_EQ(record().spareFramebuffer.blocks.size(), 1u);
    EXPECT_EQ(record().spareRender.blocks[0], contextBlock);
    EXPECT_EQ(record().spareFramebuffer.blocks[0], framebufferBlock);
    EXPECT_EQ(allocator->retainCount(), allocatorRefs);
    m->endEncoding();
    // Dropping the last reference destroys the encoder, a further chance to return the block. The
    // list must still hold it once, or two later encoders could be given the same memory.
    m = nullptr;
    EXPECT_EQ(record().spareRender.blocks.size(), 1u);
    // The pass left open by the first destroyImpl was ended there: its kick is complete.
    const DockyardSubmission submission = commit4(cb.get());
    const auto kicks = driverCommands(submission);
    ASSERT_EQ(kicks.size(), 2u);
    for (auto k : kicks) EXPECT_EQ(u32At(k, 8 + 0x9c), 0x9d0u);
}

TEST_F(RenderKlnnextTest, MergeablePassesReuseTheFreeListBlocks)
{
    const uint64_t contextBytes = Tarn::HAL300::mergeableRenderContextSize();
    const uint64_t framebufferBytes = Tarn::HAL300::framebufferSize();
    Ref<Encoder> first = cb->renderCommandEncoderWithDescriptor_options(&pass, 1);
    ASSERT_TRUE(first);
    void* contextBlock = first->_impl;
    // A mergeable pass leaves the dedicated blocks free, since its core can outlive the encoder
    // inside the command buffer.
    EXPECT_EQ(record().encoder.inUse, 0);
    EXPECT_EQ(record().framebuffer.inUse, 0);
    EXPECT_EQ(record().spareRender.bytes, contextBytes);
    EXPECT_EQ(record().spareFramebuffer.bytes, framebufferBytes);
    first->endEncoding();
    // The command buffer keeps the core; letting it go puts both blocks on the lists.
    EXPECT_TRUE(cb->holdsMergeableRender());
    // Ending alone did not free the blocks; this call does, and the second encoder depends on
    // finding them on the lists.
    cb->releaseMergeableRender();
    EXPECT_EQ(record().spareRender.blocks.size(), 1u);
    EXPECT_EQ(record().spareFramebuffer.blocks.size(), 1u);
    // The next mergeable encoder takes them again: the totals stay.
    Ref<Encoder> second = cb->renderCommandEncoderWithDescriptor_options(&pass, 2);
    ASSERT_TRUE(second);
    EXPECT_EQ(static_cast<void*>(second->_impl), contextBlock);
    EXPECT_TRUE(record().spareRender.blocks.empty());
    EXPECT_EQ(record().spareRender.bytes, contextBytes);
    EXPECT_EQ(record().spareFramebuffer.bytes, framebufferBytes);
    second->endEncoding();
    // With the second's blocks kept, a third finds the lists empty: the totals grow.
    Ref<Encoder> third = cb->renderCommandEncoderWithDescriptor_options(&pass, 1);
    ASSERT_TRUE(third);
    // The second's context still occupies contextBlock, so the third's must lie elsewhere. This is
    // what doubles the byte totals.
    EXPECT_NE(static_cast<void*>(third->_impl), contextBlock);
    EXPECT_EQ(record().spareRender.bytes, 2 * contextBytes);
    EXPECT_EQ(record().spareFramebuffer.bytes, 2 * framebufferBytes);
    third->endEncoding();
    EXPECT_EQ(record().spareRender.blocks.size(), 1u);  // the second's, replaced by the third's
    // Each kept pass was ended before the next one began: three complete kicks.
    const DockyardSubmission submission = commit4(cb.get());
    const auto kicks = driverCommands(submission);
    ASSERT_EQ(kicks.size(), 3u);
    for (auto k : kicks) EXPECT_EQ(u32At(k, 8 + 0x9c), 0x9d0u);
    // Committing also lets go of the third's core, so both context blocks now lie on the list.
    EXPECT_EQ(record().spareRender.blocks.size(), 2u);
}

// A chain member's end writes nothing into the stream (its record stays open for the merge); every
// encoder records its skipped draws as commandBatchIdOffset.
TEST_F(RenderKlnnextTest, ChainMemberEndLeavesThePassOpen)
{
    for (uint64_t options : {0ull, 1ull, 2ull}) {
        SCOPED_TRACE(options);
        Ref<Encoder> r = cb->renderCommandEncoderWithDescriptor_options(&pass, options);
        ASSERT_TRUE(r);
        // A different number on each turn (5, 6, 7), so a value left over from an earlier encoder
        // cannot pass the check below.
        r->_impl->skippedDrawCount = 5 + static_cast<uint32_t>(options);
        // Taken after the encoder is made, so that only what endEncoding writes can move the
        // position.
        const uint8_t* streamBefore = cb->commandBufferStorage()->kernelCommandCurrent;
        r->endEncoding();
        EXPECT_EQ(r->commandBatchIdOffset(), 5 + options);
        // For options 0 the position must have moved; for 1 and 2 it must be exactly the same.
        EXPECT_EQ(cb->commandBufferStorage()->kernelCommandCurrent == streamBefore, options != 0);
        EXPECT_EQ(cb->holdsMergeableRender(), options != 0);
        EXPECT_EQ(cb->_currentCommandEncoder, nullptr);
        // Lets go of the kept pass, so that the next turn's holdsMergeableRender check speaks of
        // its own encoder only.
        cb->releaseMergeableRender();
    }
}

// Work encoded after a chain member, with its pass still kept open, finds that pass ended first: each
// record is complete and in order (render kind 1, then compute 3 or machine learning 6).
TEST_F(RenderKlnnextTest, WorkAfterAKeptPassFollowsItsEndedRecord)
{
    for (uint32_t kind : {3u, 6u}) {
        SCOPED_TRACE(kind);
        Ref<TarnSorrelFamilyCommandBuffer_klnnext> b = device->newCommandBuffer();
        ASSERT_TRUE(b->beginCommandBufferWithAllocator(allocator.get()));
        // The encoder lives only until the end of this statement. The pass stays open all the
        // same, because the command buffer has taken over its core.
        b->renderCommandEncoderWithDescriptor_options(&pass, 1)->endEncoding();
        ASSERT_TRUE(b->holdsMergeableRender());
        if (kind == 3) {
            Ref<KLNComputeCommandEncoder> c = b->computeCommandEncoder();
            ASSERT_TRUE(c);
            const uint32_t groups[3] = {1, 1, 1};
            c->dispatchThreadgroups_threadsPerThreadgroup(groups, groups);
            c->endEncoding();
        } else {
            Ref<TarnSorrelFamilyMLContext> ml = b->machineLearningCommandEncoder();
            ASSERT_TRUE(ml);
            // Nothing is encoded between creation and end, yet a record of kind 6 is expected, so
            // the machine learning encoder needs no work to leave one.
            ml->endEncoding();
        }
        const DockyardSubmission submission = commit4(b.get());
        const auto kicks = driverCommands(submission);
        ASSERT_EQ(kicks.size(), 2u);
        // The complete render part size shows that the kept pass was properly ended and not just
        // left in front of the new work.
        EXPECT_EQ(u32At(kicks[0], 8 + 0x9c), 0x9d0u);
        EXPECT_EQ(u32At(kicks[0], 8 + 0xa0), 1u);
        EXPECT_EQ(u32At(kicks[1], 8 + 0xa0), kind);
    }
}

// At destroyImpl a pending second front-facing barrier goes into the compute stream with its masks;
// none (or a disabled second slot) writes nothing.
TEST_F(RenderKlnnextTest, PendingSecondFrontBarrierBecomesASyncCompute)
{
    struct Case {
        uint32_t src, dst;
        uint8_t slotEnabled;
        bool sync;
    };
    // The after mask alone is enough: {0x4, 0} still gives a sync. The last case repeats the masks
    // of the second with the slot disabled and must give none.
    const Case cases[] = {{0, 0, 1, false}, {0x4, 0x8, 1, true}, {0x4, 0, 1, true}, {0x4, 0x8, 0, false}};
    for (const Case& e : cases) {
        SCOPED_TRACE(e.src * 16 + e.dst);
        Ref<TarnSorrelFamilyCommandBuffer_klnnext> b = device->newCommandBuffer();
        ASSERT_TRUE(b->beginCommandBufferWithAllocator(allocator.get()));
        Ref<KLNRenderCommandEncoder> r = b->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(r);
        // The factory returns the base class, hence the cast. The masks are written straight into
        // the tracker, so no barrier call or draw is needed to leave one pending.
        Tarn::BarrierTracker& barriers = static_cast<Encoder*>(r.get())->_impl->barriers;
        barriers.secondFrontAfter = e.src;
        barriers.secondFrontBefore = e.dst;
        barriers.splitEnabled = e.slotEnabled;
        r->endEncoding();
        const DockyardSubmission submission = commit4(b.get());
    const auto kicks = driverCommands(submission);
        // The sync is a driver command of its own after the render kick, so the case with both
        // masks zero gives one kick and a pending one gives two.
        ASSERT_EQ(kicks.size(), e.sync ? 2u : 1u);
        EXPECT_EQ(u32At(kicks[0], 8 + 0xa0), 1u);
        if (e.sync) {
            // The helper returns the differences as text, so an empty string means that all five
            // fields match. The sync carries the same masks in its back and front slots.
            EXPECT_EQ(sysRecordMismatches(kicks[1], DockyardCommandRecordFields(kicks[1]),
                                          {{"backAfterStages", e.src}, {"backBeforeStages", e.dst},
                                           {"frontAfterStages", e.src}, {"frontBeforeStages", e.dst}, {"kind", 3}}),
                      "");
        }
    }
}

// endEncoding folds the second back-facing slot into the first back- and front-facing slots: the
// render kick carries them.
TEST_F(RenderKlnnextTest, EndFoldsTheSecondBackFacingSlot)
{
    encoder = cb->renderCommandEncoderWithDescriptor_options(&pass, 0);
    ASSERT_TRUE(encoder);
    // Only the second back-facing slot is filled by the test, with different values, so the kick
    // shows where each mask went and whether after and before were swapped.
    encoder->_impl->barriers.secondBackAfter = 0x10;
    encoder->_impl->barriers.secondBackBefore = 0x20;
    encoder->endEncoding();
    const DockyardSubmission submission = commit4(cb.get());
    const auto kicks = driverCommands(submission);
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(sysRecordMismatches(kicks[0], DockyardCommandRecordFields(kicks[0]),
                                  {{"backAfterStages", 0x10}, {"backBeforeStages", 0x20}, {"frontAfterStages", 0x10},
                                   {"frontBeforeStages", 0x20}}),
              "");
}

TEST_F(RenderKlnnextTest, QueriesAnswerFromTheCoreAndAreHarmlessAfterTheEnd)
{
    encoder = cb->renderCommandEncoderWithDescriptor_options(&pass, 0);
    ASSERT_TRUE(encoder);
    // The index 77 leaves no trace in the two fields: first and last are stored as given.
    encoder->filterCounterRangeWithFirstBatch_lastBatch_filterIndex(3, 9, 77);
    EXPECT_EQ(encoder->_impl->counterFilterFirstBatch, 3u);
    EXPECT_EQ(encoder->_impl->counterFilterLastBatch, 9u);
    encoder->setCommandDataCorruptModeSPI(1);
    EXPECT_FALSE(encoder->isMemorylessRender());  // no attachments
    uint32_t lo = 0, hi = 0;
    EXPECT_FALSE(encoder->commandBatchIdRangeMin_max(&lo, &hi));  // no draws yet
    // A null output pointer must be accepted too, with the same answer.
    EXPECT_FALSE(encoder->commandBatchIdRangeMin_max(nullptr, &hi));
    // Empties the list of reported failures, so that the single message expected below can only
    // come from the two endEncoding calls.
    KLNClearReportedFailures();
    encoder->endEncoding();
    // A second end is reported and changes nothing.
    encoder->endEncoding();
    EXPECT_EQ(reportedMessages(), (std::vector<std::string>{"endEncoding has already been called"}));
    // From here on the encoder has no core: the queries must answer false and the filter call must
    // do nothing, without reaching through a null _impl.
    EXPECT_FALSE(encoder->commandBatchIdRangeMin_max(&lo, &hi));
    encoder->filterCounterRangeWithFirstBatch_lastBatch_filterIndex(1, 2, 0);
    EXPECT_FALSE(encoder->isMemorylessRender());
    EXPECT_EQ(driverCommands(commit4(cb.get())).size(), 1u);
}

TEST_F(RenderKlnnextTest, SampledEncoderCapturesProgramAddresses)
{
    // The sample buffer is mapped before the sampled encoder is made and unmapped only after that
    // encoder has ended.
    ASSERT_TRUE(device->mapShaderSampleBufferWithBuffer_capacity_size(nullptr, 0, 0));
    encoder = cb->sampledRenderCommandEncoderWithDescriptor(&pass);
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(encoder->isSampled());
    encoder->endEncoding();
    device->unmapShaderSampleBuffer();
    // Sampling adds no kick of its own: the pass still gives exactly one.
    EXPECT_EQ(driverCommands(commit4(cb.get())).size(), 1u);
}

}  // namespace
}  // namespace TarnTest
