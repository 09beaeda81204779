// The blit encoder: which engine an operation runs on, the switch between the engines, re-arming by
// coalescing, fences and barriers on the current engine, and when its work ends, read back from the
// compute kicks it leaves.
#include "blit/tarna_blit_context.h"

#include "platform/gantry/gpu_memory.h"
#include "tests/submission/submission_fixture.h"
#include "texture/tarna_texture.h"

namespace TarnTest {
namespace {

using Tarn::BlitUtil::requireLegacyBlit;

// Reads through memcpy because a record is a plain byte range: a cast to uint32_t* would assume an
// alignment and object type that the bytes need not have.
uint32_t word32(const uint8_t* at)
{
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
}

constexpr const char* kUberBlitPreference = "EnableExperimentalUberBlitVariants";

// Fixture for tests that change process-wide settings. The engine choice is cached after its first
// read, so whatever changes a setting must also drop that cache before the change can be seen.
class BlitContextTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        // Taken before a test can replace the bundle; it serves both as the value to restore and
        // as the base for setDriverSetting.
        savedBundle = SysMainBundle();
        // An answer cached by an earlier test would otherwise decide this test's engine.
        Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
    }
    void TearDown() override
    {
        SysFeatureSetForTesting("Tarn", "enable_experimental_uber_blit_variants", false);
        SysSetMainBundleForTesting(savedBundle);
        SubmissionTest::TearDown();
        // Dropped last, after the flag and the bundle are back, so that the next read starts from
        // the restored values and not from this test's choice.
        Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
    }
    void setKernelFeature(bool on)
    {
        SysPreferencesSetValue(KLNPreferenceDomain, kUberBlitPreference, SysValue(on));
        // Without this the new preference would go unnoticed once any blit had asked for the
        // setting.
        Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
    }
    void setDriverSetting(SysValue value)
    {
        // Starts from the saved bundle each time, so successive calls replace the setting rather
        // than pile up. The cached answer is left alone here; the caller has to reset it.
        SysMainBundleInfo bundle = savedBundle;
        bundle.infoDictionary["TarnDriverSetting"] = SysValue(SysDictionary{{"EnableKSLBlit", value}});
        SysSetMainBundleForTesting(bundle);
    }
    Ref<TarnSorrelFamilyTexture> texture(uint32_t samples)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = static_cast<KLNPixelFormat>(70);
        d.width = d.height = 16;
        d.usage = KLNTextureUsageRenderTarget;
        d.storageMode = KLNStorageModePrivate;
        // A sample count above 1 needs the multisample type to match; for one sample the
        // descriptor keeps its default type.
        if (samples > 1) d.textureType = KLNTextureType2DMultisample;
        d.sampleCount = samples;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        // This check does not stop the caller, which can still receive a null reference; tests
        // that dereference the result at once assert on it or rely on this report.
        EXPECT_TRUE(t);
        return t;
    }
    static TarnSorrelFamilyBlitContext* blit(const Ref<KLNBlitCommandEncoder>& e)
    {
        // The cast is unchecked and the pointer is borrowed: it suits encoders made by the
        // fixture's own command buffers, and only while the reference is held.
        return static_cast<TarnSorrelFamilyBlitContext*>(e.get());
    }
    // The compute kicks of a submission, in order.
    std::vector<std::span<const uint8_t>> computeKicks(const DockyardSubmission& s)
    {
        // The spans do not own the bytes they show, so the tests keep the submission in a local
        // for as long as they read its kicks.
        std::vector<std::span<const uint8_t>> out;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (word32(r.data() + 168) == kDockyardKickCompute) out.push_back(r);
        return out;
    }
    // Skip flags of the compute kicks.
    std::vector<uint32_t> skips(const DockyardSubmission& s)
    {
        std::vector<uint32_t> out;
        // The word at byte 140 is 1 for a pass that closed without work and 0 for one that must
        // run. Fences alone are enough to make it 0.
        for (std::span<const uint8_t> k : computeKicks(s)) out.push_back(word32(k.data() + 140));
        return out;
    }
    const uint8_t* sideband(TarnSorrelFamilyCommandBuffer* cb, std::span<const uint8_t> kick) const
    {
        // The kick stores an offset, not a pointer: the word at byte 148 counts from the base of
        // the command buffer's sideband, so the command buffer must still be alive when this is
        // read.
        return cb->commandBufferStorage()->sideband.base + word32(kick.data() + 148);
    }

    SysMainBundleInfo savedBundle;
};

// ---- engine choice ----

TEST_F(BlitContextTest, EachSettingSourceTurnsTheKernelEngineOn)
{
    struct Case {
        const char* name;
        std::function<void()> set;
        bool kernel;
    };
    // Any one source that says yes is enough. A false preference does not veto the feature flag or
    // the driver setting, and a driver setting counts by type as well as value: booleans and
    // numbers are read, while the string "1" leaves the engine off.
    const Case cases[] = {
        {"nothing set", [] {}, false},
        {"preference true", [] { SysPreferencesSetValue(KLNPreferenceDomain, kUberBlitPreference, SysValue(true)); }, true},
        {"preference false", [] { SysPreferencesSetValue(KLNPreferenceDomain, kUberBlitPreference, SysValue(false)); },
         false},
        {"feature flag under a false preference",
         [] {
             // The explicit false makes this a contest between two sources rather than a flag set
             // on its own.
             SysPreferencesSetValue(KLNPreferenceDomain, kUberBlitPreference, SysValue(false));
             SysFeatureSetForTesting("Tarn", "enable_experimental_uber_blit_variants", true);
         },
         true},
        {"driver setting true", [&] { setDriverSetting(SysValue(true)); }, true},
        {"driver setting false", [&] { setDriverSetting(SysValue(false)); }, false},
        {"driver setting 2 under a false preference",
         [&] {
             SysPreferencesSetValue(KLNPreferenceDomain, kUberBlitPreference, SysValue(false));
             setDriverSetting(SysValue(2));
         },
         true},
        {"driver setting 0", [&] { setDriverSetting(SysValue(0)); }, false},
        // Only the low 32 bits of a number count.
        {"driver setting 2^32", [&] { setDriverSetting(SysValue(int64_t{1} << 32)); }, false},
        {"driver setting as a string", [&] { setDriverSetting(SysValue("1")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All three sources are put back before each case, so a setting from the previous row
        // cannot turn the engine on in this one.
        SysPreferencesReset();
        SysFeatureSetForTesting("Tarn", "enable_experimental_uber_blit_variants", false);
        SysSetMainBundleForTesting(savedBundle);
        c.set();
        // Must follow c.set(): the first query below fixes the answer until the next reset.
        Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
        EXPECT_EQ(Tarn::BlitUtil::kernelBlitFeatureEnabled(), c.kernel);
        // With no texture to consider, the legacy choice is simply the opposite of the feature.
        EXPECT_EQ(requireLegacyBlit<false>(nullptr), !c.kernel);
    }
}

TEST_F(BlitContextTest, SettingsAreReadOnce)
{
    // This first query is what reads and caches the settings, so the preference set next comes too
    // late for it.
    EXPECT_TRUE(requireLegacyBlit<false>(nullptr));
    SysPreferencesSetValue(KLNPreferenceDomain, kUberBlitPreference, SysValue(true));
    EXPECT_TRUE(requireLegacyBlit<false>(nullptr));
    Tarn::BlitUtil::resetKernelBlitFeatureForTesting();
    // The preference has been true since before the second query; only the reset makes it count.
    EXPECT_FALSE(requireLegacyBlit<false>(nullptr));
}

TEST_F(BlitContextTest, MultisampledTexturesStayOnTheHardwareEngine)
{
    Ref<TarnSorrelFamilyTexture> single = texture(1), two = texture(2), four = texture(4);
    ASSERT_TRUE(single && two && four);
    struct Row {
        bool feature;
        const TarnSorrelFamilyTexture* texture;
        // The expected results for template arguments false and true. The first is true when the
        // feature is off or the texture has more than one sample; the second ignores the feature
        // and looks at the samples only, so a null or single-sampled texture gives false either
        // way.
        bool classic, next;
    };
    const Row rows[] = {
        {false, nullptr, true, false}, {false, single.get(), true, false}, {false, two.get(), true, true},
        {true, nullptr, false, false}, {true, single.get(), false, false}, {true, four.get(), true, true},
    };
    for (const Row& r : rows) {
        setKernelFeature(r.feature);
        // Used in the failure message only; a null texture is printed as 0 samples.
        const uint32_t samples = r.texture ? r.texture->sampleCount() : 0;
        EXPECT_EQ(requireLegacyBlit<false>(r.texture), r.classic) << r.feature << " " << samples;
        EXPECT_EQ(requireLegacyBlit<true>(r.texture), r.next) << r.feature << " " << samples;
    }
}

TEST_F(BlitContextTest, AMultisampledDestinationNeverAsksTheSource)
{
    // Static storage lets the lambda below record calls without capturing anything. It also
    // outlives each call, hence the clear before every part.
    static std::vector<const TarnSorrelFamilyTexture*> asked;
    auto decide = [](const TarnSorrelFamilyTexture* t) {
        asked.push_back(t);
        return t && t->sampleCount() > 1;
    };
    Ref<TarnSorrelFamilyTexture> single = texture(1), other = texture(1), four = texture(4);
    asked.clear();
    EXPECT_TRUE(Tarn::BlitUtil::requireLegacyBlitForCopy(four.get(), single.get(), decide));
    // The destination alone settles the answer, so the source must not appear in the list.
    EXPECT_EQ(asked, std::vector<const TarnSorrelFamilyTexture*>{four.get()});
    asked.clear();
    EXPECT_FALSE(Tarn::BlitUtil::requireLegacyBlitForCopy(single.get(), other.get(), decide));
    // Checks the order as well: the destination is asked first, and the source only after the
    // destination has said no.
    EXPECT_EQ(asked, (std::vector<const TarnSorrelFamilyTexture*>{single.get(), other.get()}));
    asked.clear();
    EXPECT_TRUE(Tarn::BlitUtil::requireLegacyBlitForCopy(single.get(), four.get(), decide));
    // The first answer is no and the second is yes, so a multisampled source is enough to force
    // the legacy engine.
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(BlitContextTest, TextureCopiesRunWhereTheirTexturesAllow)
{
    // With the feature on, the encoder starts on the kernel engine, and a move to hardware can
    // only come from the textures.
    setKernelFeature(true);
    Ref<TarnSorrelFamilyTexture> single = texture(1), four = texture(4);
    struct Case {
        const char* name;
        TarnSorrelFamilyTexture *source, *destination;
        bool hardware;
    };
    const Case cases[] = {
        {"single to single", single.get(), single.get(), false},
        {"into 4 samples", single.get(), four.get(), true},
        {"from 4 samples", four.get(), single.get(), true},
    };
    for (const Case& c : cases) {
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
        ASSERT_TRUE(e);
        // The engine before the copy is checked too, so that the result below shows a switch made
        // by the copy itself.
        EXPECT_FALSE(blit(e)->encodingLegacyBlit) << c.name;
        e->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
            c.source, 0, 0, {}, {16, 16, 1}, c.destination, 0, 0, {});
        EXPECT_EQ(blit(e)->encodingLegacyBlit, c.hardware) << c.name;
        // Either engine copies without a report.
        EXPECT_TRUE(reportedMessages().empty()) << c.name;
        // Reports accumulate across the loop; clearing them keeps a failure in one case from
        // failing those after it.
        KLNClearReportedFailures();
        e->endEncoding();
        cb->commit();
    }
}

TEST_F(BlitContextTest, MipmapGenerationMarksTheCommandBufferAndRunsOnTheTexturesEngine)
{
    Ref<TarnSorrelFamilyTexture> single = texture(1);
    for (bool feature : {false, true}) {
        setKernelFeature(feature);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
        // The bit must be clear on the fresh command buffer, or finding it set afterwards would
        // prove nothing about the mipmap call.
        EXPECT_EQ(cb->_telemetryUsage.usage[1] & 0x200, 0u);
        e->generateMipmapsForTexture(single.get());
        EXPECT_EQ(cb->_telemetryUsage.usage[1] & 0x200, 0x200u) << feature;
        // A single-sampled texture puts no demand on the engine, so the feature decides alone.
        EXPECT_EQ(blit(e)->encodingLegacyBlit, !feature);
        // Both engines generate the levels without a report.
        EXPECT_TRUE(reportedMessages().empty()) << feature;
        KLNClearReportedFailures();
        e->endEncoding();
        cb->commit();
        finishAll();
    }
}

// ---- lifecycle ----

TEST_F(BlitContextTest, CreationOpensNothingOnTheHardwareEngineAndAPassOnTheKernelEngine)
{
    for (bool feature : {false, true}) {
        setKernelFeature(feature);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
        ASSERT_TRUE(e);
        TarnSorrelFamilyBlitContext* b = blit(e);
        ASSERT_TRUE(b->_impl && b->_ctx_compute && b->_impl_compute);
        // Compares raw addresses, since the two pointers may have different static types.
        EXPECT_EQ(reinterpret_cast<void*>(b->_impl), reinterpret_cast<void*>(b->dispatchContext()));
        // Both engines write into the one compute context.
        EXPECT_EQ(b->_impl->dispatch.context, static_cast<Tarn::HAL300::ContextCommon*>(b->_ctx_compute));
        EXPECT_EQ(b->_impl_compute->compute, b->_ctx_compute);
        // The kernel engine's dispatch state points at the tracker inside the same object, so that
        // object cannot be copied or moved without setting the pointer again.
        EXPECT_EQ(b->_impl_compute->dispatch.tracker, &b->_impl_compute->tracker);
        EXPECT_EQ(b->encodingLegacyBlit, !feature);
        // The kernel engine opens its pass at creation, whereas the hardware engine waits for its
        // first operation. That is why the submission below has one kick for the former and none
        // for the latter.
        EXPECT_EQ(b->_ctx_compute->passOpen(), feature);
        EXPECT_FALSE(b->dispatchContext()->computePassOpen());
        e->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        // The kernel engine's pass without work is skipped; the hardware engine left nothing.
        EXPECT_EQ(skips(s), feature ? std::vector<uint32_t>{1} : std::vector<uint32_t>{}) << feature;
        finishAll();
    }
}

TEST_F(BlitContextTest, ATensorCopySwitchesToTheKernelEngineAndTheNextBlitSwitchesBack)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
    TarnSorrelFamilyBlitContext* b = blit(e);
    e->fillBuffer_range_value(buffer.get(), 0, 64, 1);
    // The settings choose the hardware engine here, yet this method runs on the kernel engine
    // regardless, so it forces a switch in the middle of the encoder.
    e->copyFromTensor_sourceSlice_toTensor_destinationSlice(buffer.get(), {}, buffer.get(), {});
    EXPECT_FALSE(b->encodingLegacyBlit);
    EXPECT_TRUE(b->_ctx_compute->passOpen());
    EXPECT_FALSE(b->dispatchContext()->computePassOpen());
    // The switch is not sticky: the next operation chooses again by the settings. The kernel pass
    // has to close before the hardware one opens, as both write into one compute context.
    e->fillBuffer_range_value(buffer.get(), 64, 64, 1);
    EXPECT_TRUE(b->encodingLegacyBlit);
    EXPECT_FALSE(b->_ctx_compute->passOpen());
    EXPECT_TRUE(b->dispatchContext()->computePassOpen());
    EXPECT_EQ(reportedMessages().size(), 1u);  // the tensor copy is not built
    e->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    // The hardware pass, the kernel pass without work, the next hardware pass.
    EXPECT_EQ(skips(s), (std::vector<uint32_t>{0, 1, 0}));
}

TEST_F(BlitContextTest, LeavingTheHardwareEngineClosesItsCommandWithEveryFence)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNFence> waited = KLNFence::create(), updated = KLNFence::create();
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
    e->waitForFence(waited.get());
    e->updateFence(updated.get());
    EXPECT_EQ(blit(e)->updatedFenceCount(), 1u);
    // No command is open: the switch opens one to carry the fences.
    e->copyFromTensor_sourceSlice_toTensor_destinationSlice(buffer.get(), {}, buffer.get(), {});
    // The count covers fences still waiting on the hardware engine; zero means that the closing
    // command has taken them.
    EXPECT_EQ(blit(e)->updatedFenceCount(), 0u);
    e->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = computeKicks(s);
    ASSERT_EQ(kicks.size(), 2u);
    // No data was copied by this command, but it still may not be skipped, or the fences would
    // never be waited on or signalled.
    EXPECT_EQ(word32(kicks[0].data() + 140), 0u);
    // The word at byte 144 is 24 when the kick carries fences and 0 when it has none, as the
    // second kick shows.
    EXPECT_EQ(word32(kicks[0].data() + 144), 24u);
    const uint8_t* f = sideband(cb.get(), kicks[0]);
    // A compute command: waits in the first slot, updates in the third.
    EXPECT_EQ(word32(f + 0), 1u);
    EXPECT_EQ(word32(f + 4), 0u);
    EXPECT_EQ(word32(f + 8), 1u);
    EXPECT_EQ(word32(f + 12), 0u);
    // The fences went out with the hardware command and must not be repeated on the kernel pass
    // that follows.
    EXPECT_EQ(word32(kicks[1].data() + 144), 0u);
}

TEST_F(BlitContextTest, ReArmingKeepsTheOpenPassAndTheEngine)
{
    for (bool feature : {false, true}) {
        setKernelFeature(feature);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
        Ref<KLNBlitCommandEncoder> first = cb->blitCommandEncoder();
        // On the hardware engine a fill opens the pass; on the kernel engine creation did.
        if (!feature) first->fillBuffer_range_value(buffer.get(), 0, 64, 1);
        // Remembered to show that re-arming keeps the same engine state and does not build a new
        // one.
        Tarn::LegacyBlitContext* block = blit(first)->_impl;
        first->endEncoding();
        Ref<KLNBlitCommandEncoder> second = cb->blitCommandEncoder();
        // Ending is deferred, so asking for another blit encoder hands back the same object with
        // its pass still open. The checks that follow depend on this identity.
        ASSERT_EQ(second.get(), first.get()) << feature;
        EXPECT_EQ(blit(second)->_impl, block);
        EXPECT_EQ(blit(second)->encodingLegacyBlit, !feature);
        EXPECT_EQ(blit(second)->dispatchContext()->computePassOpen(), !feature);
        EXPECT_EQ(blit(second)->_ctx_compute->passOpen(), feature);
        second->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        // Two encoders requested, one kick submitted: their work shares a single pass.
        EXPECT_EQ(computeKicks(s).size(), 1u) << feature;
        finishAll();
    }
}

TEST_F(BlitContextTest, AFenceUpdatedOnTheKernelEngineIsSignalledWhenTheMergedPassEnds)
{
    setKernelFeature(true);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<KLNFence> fence = KLNFence::create();
    Ref<KLNBlitCommandEncoder> first = cb->blitCommandEncoder();
    first->updateFence(fence.get());
    EXPECT_EQ(blit(first)->updatedFenceCount(), 0u);  // not on the hardware engine's list
    // The fence is noted on the open kernel pass, so it must survive the end and re-arming of the
    // encoder until that pass closes.
    EXPECT_TRUE(blit(first)->_ctx_compute->updatesFence);
    first->endEncoding();
    Ref<KLNBlitCommandEncoder> second = cb->blitCommandEncoder();
    ASSERT_EQ(second.get(), first.get());
    second->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = computeKicks(s);
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(word32(kicks[0].data() + 140), 0u);  // a fence update keeps the pass
    EXPECT_EQ(word32(kicks[0].data() + 144), 24u);
    // The word at byte 8 is the update slot; a single entry there shows that merging neither lost
    // the fence nor signalled it twice.
    EXPECT_EQ(word32(sideband(cb.get(), kicks[0]) + 8), 1u);
}

TEST_F(BlitContextTest, TheEndWaitsForTheNextEncoderUnlessDeferredEndIsOff)
{
    for (bool deferredOff : {false, true}) {
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        // Set before the encoder ends, because endEncoding is where the choice between ending now
        // and waiting is made.
        cb->setDisableDeferredEndEncoding(deferredOff);
        Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
        e->fillBuffer_range_value(buffer.get(), 0, 64, 1);
        e->endEncoding();
        // A null _impl marks an encoder that has really ended. In the deferred case it is still
        // set here, and the command buffer remembers the encoder as a candidate for reuse.
        EXPECT_EQ(blit(e)->_impl == nullptr, deferredOff);
        EXPECT_EQ(cb->previousBlitCommandEncoder() == e.get(), !deferredOff);
        EXPECT_TRUE(blit(e)->encodingLegacyBlit);
        // The device's usage words take the encoder's at its end.
        EXPECT_EQ(core->_telemetry->usage[0].load() & 0x20, 0x20u);
        // An encoder of another kind cannot join the blit pass, so requesting one completes the
        // deferred end.
        Ref<KLNComputeCommandEncoder> next = cb->computeCommandEncoder();
        EXPECT_EQ(blit(e)->_impl, nullptr);
        next->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        // One kick for the blit and one for the compute encoder in both modes: deferral moves the
        // moment of the end, not what is submitted.
        EXPECT_EQ(computeKicks(s).size(), 2u) << deferredOff;
        // Work after the end is misuse, reported.
        KLNClearReportedFailures();
        e->fillBuffer_range_value(buffer.get(), 0, 64, 1);
        EXPECT_EQ(reportedMessages(), std::vector<std::string>{"The blit encoder has already ended"});
        finishAll();
    }
}

TEST_F(BlitContextTest, AnEncoderNeverEndedCommitsNothing)
{
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    {
        // The scope drops the last reference held by the test without calling endEncoding.
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
        e->fillBuffer_range_value(buffer.get(), 0, 64, 1);
        ASSERT_TRUE(blit(e)->dispatchContext()->computePassOpen());
    }
    // The command buffer must not keep pointing at an encoder that is gone.
    EXPECT_EQ(cb->_currentCommandEncoder, nullptr);
    const DockyardSubmission s = commitAndTake(cb.get());
    // The fill had been encoded into an open pass, yet none of it reaches the submission, as only
    // an ended encoder leaves a kick.
    EXPECT_TRUE(computeKicks(s).empty());
}

// ---- methods of the current engine, hardware-only methods ----

TEST_F(BlitContextTest, BarriersAreRecordedOnTheCurrentEngineAndWriteNothing)
{
    for (bool feature : {false, true}) {
        setKernelFeature(feature);
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
        TarnSorrelFamilyBlitContext* b = blit(e);
        // The stream position is compared before and after, so a single byte written by any of the
        // four calls would be noticed.
        uint8_t* const before = b->_ctx_compute->streamPosition;
        e->barrierAfterQueueStages_beforeStages(KLNStageBlit, KLNStageDispatch);
        e->barrierAfterQueueStages_beforeStages(KLNStageFragment, KLNStageVertex);
        // The synchronize calls accept null here without a report and without writing anything.
        e->synchronizeResource(nullptr);
        e->synchronizeTexture_slice_level(nullptr, 0, 0);
        EXPECT_EQ(b->_ctx_compute->streamPosition, before);
        // Both engines record into the barrier masks of the same compute context, so the check
        // needs no case for the engine.
        EXPECT_NE(b->_ctx_compute->barriers.backAfter, 0u) << feature;
        EXPECT_NE(b->_ctx_compute->barriers.backBefore, 0u) << feature;
        EXPECT_TRUE(reportedMessages().empty());
        e->endEncoding();
        cb->commit();
        finishAll();
    }
}

TEST_F(BlitContextTest, HardwareOnlyMethodsSwitchInPlaceAndWorklessOnesStillFollowTheRule)
{
    // Starting on the kernel engine makes every move to hardware below a real switch.
    setKernelFeature(true);
    Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    Ref<KLNBlitCommandEncoder> e = cb->blitCommandEncoder();
    TarnSorrelFamilyBlitContext* b = blit(e);
    // The four-byte pattern fill runs on the hardware engine even with the feature on, and opens
    // its pass at once because it has work.
    e->fillBuffer_range_pattern4(buffer.get(), 0, 64, 0x01020304);
    EXPECT_TRUE(b->encodingLegacyBlit);
    EXPECT_TRUE(b->dispatchContext()->computePassOpen());
    e->optimizeIndirectCommandBuffer_withRange(buffer.get(), {0, 1});
    EXPECT_FALSE(b->encodingLegacyBlit);
    // The null texture is reported and nothing is encoded, yet the engine has already changed: the
    // switch does not depend on the call succeeding.
    e->updateTextureMapping_mode_region_mipLevel_slice(nullptr, 0, {}, 0, 0);
    EXPECT_TRUE(b->encodingLegacyBlit);
    EXPECT_EQ(reportedMessages(), std::vector<std::string>{"The texture is not a sparse texture"});
    e->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    // Creation's kernel pass (no work), the fill's pass, the kernel pass the indirect-command-buffer
    // method switched to (no work); the sparse mapping opened nothing.
    EXPECT_EQ(skips(s), (std::vector<uint32_t>{1, 0, 1}));
}

}  // namespace
}  // namespace TarnTest
