// Store actions, visibility results and the colour attachment map given to an open classic pass.
#include <memory>
#include <vector>

#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/logical_to_physical_color_attachment_map.h"
#include "platform/kiln/texture_descriptor.h"
#include "texture/tarna_texture.h"
#include "tests/render/render_classic_pass_fixture.h"

namespace TarnTest {

namespace {

constexpr uint32_t kDepthBit = 1u << 8, kStencilBit = 1u << 9;

class ClassicStoreActionsTest : public ClassicPassTest {
protected:
    Tarn::HAL300::Framebuffer& fb() { return *rc->framebuffer; }
    // A new encoder of the pass as the descriptor now stands (the previous one has ended).
    void reopen()
    {
        encoderRef = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoderRef);
        api = static_cast<TarnSorrelFamilyRenderContext*>(encoderRef.get());
        rc = api->_impl.get();
        ASSERT_NE(rc, nullptr);
    }
    // Depth and stencil left open by the descriptor, nothing else decided yet.
    void openDepthStencil(uint32_t memoryless)
    {
        fb().storeDeferredMask = kDepthBit | kStencilBit;
        fb().storeStoreMask = fb().resolveMask = fb().storeDontCareMask = 0;
        fb().memorylessMask = memoryless;
        fb().zlsEnables.zlsDontCareBits = 0;
        fb().noStoreFlag = false;
    }
};

TEST_F(ClassicStoreActionsTest, DepthAndStencilStoreActionsReachTheFramebuffer)
{
    ASSERT_NE(rc->framebuffer, nullptr);
    struct Case {
        bool stencil;
        uint64_t action;
        uint32_t memoryless;
        uint32_t controlBefore;  // store-off bits of the depth/stencil control word before the call
        uint32_t store, resolve, dontCare, control;
        uint64_t entry;  // the attachment's store action afterwards
    };
    const Case cases[] = {
        // Don't care is honoured only where discarding is allowed; store-off is bit 1 (depth), bit 3 (stencil).
        {false, 0, kDepthBit, 0, 0, 0, 0x100, 0x2, 0},
        {false, 0, 0, 0, 0, 0, 0, 0, 0},
        {false, 1, 0, 0xA, 0x100, 0, 0, 0x8, 1},
        {false, 5, 0, 0x2, 0x100, 0, 0, 0, 5},
        {false, 2, 0, 0x2, 0, 0x100, 0, 0, 2},
        {false, 3, 0, 0xA, 0x100, 0x100, 0, 0x8, 3},
        {false, 4, 0, 0x2, 0, 0, 0, 0x2, 4},
        {true, 0, kStencilBit, 0, 0, 0, 0x200, 0x8, 0},
        {true, 1, 0, 0xA, 0x200, 0, 0, 0x2, 1},
        {true, 3, 0, 0x8, 0x200, 0x200, 0, 0, 3},
        // Custom sample depth store means nothing to stencil.
        {true, 5, 0, 0x8, 0, 0, 0, 0x8, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.stencil ? "stencil " : "depth ") << c.action);
        openDepthStencil(c.memoryless);
        fb().zlsEnables.zlsDontCareBits = c.controlBefore;
        if (c.stencil) api->setStencilStoreAction(c.action);
        else api->setDepthStoreAction(c.action);
        EXPECT_EQ(fb().storeStoreMask, c.store);
        EXPECT_EQ(fb().resolveMask, c.resolve);
        EXPECT_EQ(fb().storeDontCareMask, c.dontCare);
        EXPECT_EQ(fb().zlsEnables.zlsDontCareBits, c.control);
        EXPECT_EQ(fb().storeActions[c.stencil ? 9 : 8], c.entry);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// Devices created with option bit 19 store a late don't care they cannot discard, unless the pass
// discards every open store action.
TEST_F(ClassicStoreActionsTest, LateDontCareIsStoredOnDevicesThatAskForIt)
{
    ASSERT_NE(rc->framebuffer, nullptr);
    const uint64_t options = device->_impl->_deviceOptions;
    device->_impl->_deviceOptions = options | (uint64_t{1} << 19);
    struct Case {
        bool noStore;
        uint32_t store;
        uint64_t entry;
    };
    for (const Case& c : {Case{false, 0x100, 1}, Case{true, 0, 0}}) {
        SCOPED_TRACE(c.noStore);
        openDepthStencil(0);
        fb().noStoreFlag = c.noStore;
        api->setDepthStoreAction(0);
        EXPECT_EQ(fb().storeStoreMask, c.store);
        EXPECT_EQ(fb().storeDontCareMask, 0u);
        EXPECT_EQ(fb().storeActions[8], c.entry);
    }
    device->_impl->_deviceOptions = options;
}

TEST_F(ClassicStoreActionsTest, ActionsGivenAtCreationChangeOnlyTelemetry)
{
    ASSERT_NE(rc->framebuffer, nullptr);
    openDepthStencil(0);
    fb().storeDeferredMask = 0;
    fb().storeActions[8] = 0;
    rc->telemetryWords[0] = rc->telemetryWords[1] = 0;
    api->setDepthStoreAction(1);
    EXPECT_EQ(fb().storeStoreMask, 0u);
    EXPECT_EQ(fb().storeActions[8], 0u);
    EXPECT_EQ(rc->telemetryWords[1], 0x10u);
    EXPECT_EQ(rc->telemetryWords[0], 0u);
    api->setStencilStoreAction(1);
    EXPECT_EQ(rc->telemetryWords[1], 0x30u);
    api->setStencilStoreAction(5);
    api->setDepthStoreAction(2);
    EXPECT_EQ(rc->telemetryWords[0], 1u);
}

TEST_F(ClassicStoreActionsTest, ColorStoreActionReachesTheFramebuffer)
{
    ASSERT_NE(rc->framebuffer, nullptr);
    fb().storeDeferredMask = 1u << 2;
    fb().storeStoreMask = fb().resolveMask = 0;
    api->setColorStoreAction_atIndex(3, 2);
    EXPECT_EQ(fb().storeStoreMask, 0x4u);
    EXPECT_EQ(fb().resolveMask, 0x4u);
    EXPECT_EQ(fb().storeActions[2], 3u);
    EXPECT_TRUE(KLNReportedFailures().empty());
}

TEST_F(ClassicStoreActionsTest, BadStoreActionsAreRefused)
{
    ASSERT_NE(rc->framebuffer, nullptr);
    openDepthStencil(0);
    fb().storeDeferredMask = 0xFF | kDepthBit | kStencilBit;
    const uint32_t deferred = fb().storeDeferredMask;
    api->setColorStoreAction_atIndex(1, 8);
    api->setColorStoreAction_atIndex(1, uint64_t{1} << 32);
    api->setColorStoreAction_atIndex(6, 0);
    api->setDepthStoreAction(6);
    api->setStencilStoreAction(~uint64_t{0});
    EXPECT_EQ(KLNReportedFailures().size(), 5u);
    EXPECT_EQ(fb().storeStoreMask, 0u);
    EXPECT_EQ(fb().resolveMask, 0u);
    EXPECT_EQ(fb().storeDontCareMask, 0u);
    EXPECT_EQ(fb().storeDeferredMask, deferred);
}

TEST_F(ClassicStoreActionsTest, VisibilityModeSetsTheIspWords)
{
    struct Case {
        uint64_t mode, offset;
        uint32_t commonBits;  // bits 14 (boolean) and 15 (counting on) of the common control word
        uint32_t tagFlushWord;
    };
    // Offset 40 is slot 5, 0x3FFF8 the last slot 0x7FFF: bits 17-31 of the tag-flush word.
    const Case cases[] = {{1, 40, 0xC000, 5u << 17}, {2, 8, 0x8000, 1u << 17}, {0, 0, 0, 0}, {2, 0x3FFF8, 0x8000, 0xFFFE0000u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        api->setVisibilityResultMode_offset(c.mode, c.offset);
        EXPECT_EQ(rc->clipState.frgCommonCtl & 0xC000u, c.commonBits);
        EXPECT_EQ(rc->rasterState.words.visQueryTagFlush & 0xFFFE0000u, c.tagFlushWord);
        EXPECT_NE(rc->dirtyBits.drawDirtyBits & Tarn::kDrawDirtyISPState, 0u);
    }
    EXPECT_TRUE(rc->visibilityUsed);
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// Counting enabled at offsets 0, 8 and 0 lists slots 0, 1 and 0 (as slot x 2) for the clear draw; a
// pass whose descriptor keeps its results lists none.
TEST_F(ClassicStoreActionsTest, EnabledVisibilitySlotsAreListedForTheClear)
{
    struct Case {
        uint64_t resultType;
        std::vector<uint16_t> listed;
    };
    const Case cases[] = {{0, {0, 2, 0}}, {1, {}}};
    Ref<TarnSorrelFamilyBuffer> visibility = newBuffer(256);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resultType);
        encoderRef->endEncoding();
        pass._descriptorPrivate()->visibilityResultBuffer = visibility.get();
        pass._descriptorPrivate()->visibilityResultType = c.resultType;
        reopen();
        ASSERT_FALSE(HasFatalFailure());
        for (uint64_t offset : {0, 8, 0}) api->setVisibilityResultMode_offset(2, offset);
        EXPECT_EQ(rc->visibilityClearEnabled, c.resultType == 0);
        EXPECT_TRUE(rc->visibilityUsed);
        if (c.listed.empty()) {
            EXPECT_EQ(rc->visibilityIndexBlockAddress, 0u);
            continue;
        }
        ASSERT_NE(rc->visibilityIndexBlockAddress, 0u);
        std::vector<uint16_t> listed(c.listed.size());
        std::memcpy(listed.data(), GantryGPUMemoryTranslate(rc->visibilityIndexBlockAddress), listed.size() * 2);
        EXPECT_EQ(listed, c.listed);
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

// A pass with a visibility buffer starts its kick without it; enabling counting puts it into the
// kick's list at once (usage 15), without waiting for a split. Turning counting off first adds nothing.
TEST_F(ClassicStoreActionsTest, EnablingVisibilityMakesTheBufferResident)
{
    Ref<TarnSorrelFamilyBuffer> visibility = newBuffer(256);
    encoderRef->endEncoding();
    pass._descriptorPrivate()->visibilityResultBuffer = visibility.get();
    reopen();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(rc->resourceList, nullptr);
    const auto flags = [&]() -> int64_t {
        const auto it = rc->resourceList->byKernelId.find(visibility->_res.kernelId);
        return it == rc->resourceList->byKernelId.end() ? -1 : int64_t{rc->resourceList->entries[it->second].flags};
    };
    EXPECT_EQ(flags(), -1);
    api->setVisibilityResultMode_offset(0, 0);
    EXPECT_EQ(flags(), -1);
    api->setVisibilityResultMode_offset(1, 8);
    EXPECT_EQ(flags(), 15);
    EXPECT_TRUE(KLNReportedFailures().empty());
}

TEST_F(ClassicStoreActionsTest, BadVisibilityModesAreRefused)
{
    api->setVisibilityResultMode_offset(1, 16);
    const uint32_t common = rc->clipState.frgCommonCtl, tag = rc->rasterState.words.visQueryTagFlush;
    api->setVisibilityResultMode_offset(3, 0);
    // Offset 0x40000 would be slot 0x8000, which wraps to slot 0.
    api->setVisibilityResultMode_offset(2, 0x40000);
    EXPECT_EQ(KLNReportedFailures().size(), 2u);
    EXPECT_EQ(rc->clipState.frgCommonCtl, common);
    EXPECT_EQ(rc->rasterState.words.visQueryTagFlush, tag);
}

TEST_F(ClassicStoreActionsTest, ColorAttachmentMapIsKeptAndNilRestoresTheIdentity)
{
    const uint8_t map[8] = {3, 1, 0, 2, 7, 6, 5, 4};
    auto object = Ref<KLNLogicalToPhysicalColorAttachmentMap>::adopt(KLNLogicalToPhysicalColorAttachmentMap::alloc());
    for (uint32_t k = 0; k < 8; ++k) object->setPhysicalIndex_forLogicalIndex(map[k], k);
    api->setColorAttachmentMap(object.get());
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(rc->colorAttachmentMap[k], map[k]) << k;
    // An entry past the 8 attachments is refused and the map kept.
    object->reset();
    object->setPhysicalIndex_forLogicalIndex(8, 7);
    api->setColorAttachmentMap(object.get());
    EXPECT_EQ(KLNReportedFailures().size(), 1u);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(rc->colorAttachmentMap[k], map[k]) << k;
    api->setColorAttachmentMap(nullptr);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(rc->colorAttachmentMap[k], k) << k;
}

// A pass with a 4-sample colour attachment 0 and depth/stencil attachments, all left open, reopened on
// the same command buffer.
class ClassicResolveTest : public ClassicStoreActionsTest {
protected:
    static constexpr uint64_t kRGBA8 = 70, kDepth32 = 252, kStencil8 = 253;
    Ref<TarnSorrelFamilyTexture> texture(uint64_t format, uint32_t samples = 1)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = format;
        d.width = 64;
        d.height = 32;
        d.usage = KLNTextureUsageRenderTarget;
        d.storageMode = KLNStorageModePrivate;
        if (samples > 1) {
            d.textureType = KLNTextureType2DMultisample;
            d.sampleCount = samples;
        }
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        textures.push_back(t);
        return t;
    }
    void SetUp() override
    {
        ClassicStoreActionsTest::SetUp();
        encoderRef->endEncoding();
        auto& attachments = pass._descriptorPrivate()->attachments;
        auto* color = attachments.objectAtIndexedSubscript(0)->_descriptorPrivate();
        color->texture = texture(kRGBA8, 4).get();
        color->storeAction = KLNStoreActionUnknown;
        auto* depth = attachments.objectAtIndexedSubscript(8)->_descriptorPrivate();
        depth->texture = texture(kDepth32, 4).get();
        depth->storeAction = KLNStoreActionUnknown;
        auto* stencil = attachments.objectAtIndexedSubscript(9)->_descriptorPrivate();
        stencil->texture = texture(kStencil8, 4).get();
        stencil->storeAction = KLNStoreActionUnknown;
        reopen();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_NE(rc->framebuffer, nullptr);
        KLNClearReportedFailures();
    }
    enum Form { kColor, kColorYInvert, kDepth, kDepthYInvert, kStencil, kStencilYInvert };
    void resolveInto(Form form, TarnSorrelFamilyTexture* t, uint64_t slice = 0, uint64_t level = 0, uint64_t index = 0)
    {
        switch (form) {
        case kColor: api->setColorResolveTexture_slice_depthPlane_level_atIndex(t, slice, 0, level, index); break;
        case kColorYInvert: api->setColorResolveTexture_slice_depthPlane_level_yInvert_atIndex(t, slice, 0, level, true, index); break;
        case kDepth: api->setDepthResolveTexture_slice_depthPlane_level(t, slice, 0, level); break;
        case kDepthYInvert: api->setDepthResolveTexture_slice_depthPlane_level_yInvert(t, slice, 0, level, true); break;
        case kStencil: api->setStencilResolveTexture_slice_depthPlane_level(t, slice, 0, level); break;
        case kStencilYInvert: api->setStencilResolveTexture_slice_depthPlane_level_yInvert(t, slice, 0, level, true); break;
        }
    }
    // Whether the kick's list entered the resource itself (textures may share an allocation, whose
    // entry folds the flags of all of them).
    bool entered(const TarnSorrelFamilyTexture& t) const { return rc->resourceList->held.count(&t) != 0; }
    bool enteredAsAttachment(const TarnSorrelFamilyTexture& t) const
    {
        const std::optional<uint32_t> flags = listed(t._res);
        return entered(t) && flags && (*flags & 12) == 12;
    }
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
};

TEST_F(ClassicResolveTest, ResolveTargetsEnterTheFramebufferAndTheLists)
{
    struct Case {
        Form form;
        uint64_t format;
    };
    for (const Case& c : {Case{kColor, kRGBA8}, Case{kColorYInvert, kRGBA8}, Case{kDepth, kDepth32},
                          Case{kDepthYInvert, kDepth32}, Case{kStencil, kStencil8}, Case{kStencilYInvert, kStencil8}}) {
        SCOPED_TRACE(c.form);
        Ref<TarnSorrelFamilyTexture> target = texture(c.format);
        Tarn::HAL300::Texture* core = target->impl();
        resolveInto(c.form, target.get());
        const uint64_t level0 = core->getGPUVirtualAddress(0, 0, 0, 0);
        if (c.form == kColor || c.form == kColorYInvert) {
            EXPECT_EQ(fb().colorResolvePresentMask, 1u);
            EXPECT_EQ(fb().textures[Tarn::Framebuffer::kResolveBase], core);
            EXPECT_EQ(fb().resourceRefs[Tarn::Framebuffer::kResolveBase].resource, target.get());
            // The slot's pixel back-end state writes the target's level 0.
            EXPECT_NE(fb().eotDriverTable.pbeStates[8][0] | fb().eotDriverTable.pbeStates[8][1], 0u);
        } else {
            const bool stencil = c.form == kStencil || c.form == kStencilYInvert;
            const Tarn::Framebuffer::ZlsPlane& plane = stencil ? fb().zlsStencilResolve : fb().zlsDepthResolve;
            const auto& target3 = stencil ? fb().stencilResolve : fb().depthResolve;
            EXPECT_EQ(plane.texture, core);
            EXPECT_EQ(plane.address, level0);
            EXPECT_EQ(plane.filterCode, 1u);  // no filter given at creation: the first one
            EXPECT_EQ(target3.texture, core);
            EXPECT_EQ(target3.resourceRef.resource, target.get());
        }
        EXPECT_TRUE(enteredAsAttachment(*target));
        EXPECT_TRUE(rc->apiResources.contains(target.get()));
    }
    EXPECT_TRUE(KLNReportedFailures().empty());
}

TEST_F(ClassicResolveTest, BadResolveTargetsAreRefused)
{
    Ref<TarnSorrelFamilyTexture> target = texture(kRGBA8);
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(256);
    struct Case {
        Form form;
        KLNResource* texture;
        uint64_t slice, level, index;
    };
    const Case cases[] = {
        {kColor, nullptr, 0, 0, 0},
        {kDepth, nullptr, 0, 0, 0},
        {kStencilYInvert, buffer.get(), 0, 0, 0},  // not a texture
        {kColor, target.get(), 0, 0, 8},           // past the 8 attachments
        {kColorYInvert, target.get(), 0, 0, 3},    // no colour attachment 3
        {kColor, target.get(), 0, 1, 0},           // the texture has one level
        {kDepth, target.get(), 1, 0, 0},           // and one slice
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.form << " index " << c.index);
        KLNClearReportedFailures();
        auto* t = dynamic_cast<TarnSorrelFamilyTexture*>(c.texture);
        if (c.texture && !t) EXPECT_FALSE(rc->setDepthOrStencilResolveTexture(true, c.texture, 0, 0, 0, "stencil"));
        else resolveInto(c.form, t, c.slice, c.level, c.index);
        EXPECT_EQ(KLNReportedFailures().size(), 1u);
    }
    EXPECT_EQ(fb().colorResolvePresentMask, 0u);
    EXPECT_EQ(fb().zlsDepthResolve.texture, nullptr);
    EXPECT_EQ(fb().zlsStencilResolve.texture, nullptr);
    EXPECT_FALSE(entered(*target));
    EXPECT_FALSE(rc->apiResources.contains(target.get()));
}

// A target that finds the kick's resource list full splits the pass, whose new kick lists it; a pass
// that cannot split reports it and voids the kick, whatever the form.
TEST_F(ClassicResolveTest, FullResourceListSplitsOrVoidsTheKick)
{
    struct Case {
        Form form;
        uint64_t format;
        bool forbidden;
    };
    const Case cases[] = {{kColor, kRGBA8, false}, {kDepthYInvert, kDepth32, false}, {kColor, kRGBA8, true},
                          {kColorYInvert, kRGBA8, true}, {kStencil, kStencil8, true}};
    // The split frees the list for the next kick (the command buffer's list here: its room is restored).
    auto splitReasons = std::make_shared<uint64_t>(0);
    rc->addSplitHandler([splitReasons, list = rc->resourceList](KLNRenderCommandEncoder*, uint64_t reasons) {
        *splitReasons = reasons;
        list->capacity = GantryResourceList::kDefaultCapacity;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.form << (c.forbidden ? " forbidden" : ""));
        KLNClearReportedFailures();
        Ref<TarnSorrelFamilyTexture> target = texture(c.format);
        rc->splitForbidden = c.forbidden;
        rc->resourceList->capacity = rc->resourceList->entries.size();
        const uint32_t splits = rc->splitCount;
        resolveInto(c.form, target.get());
        rc->resourceList->capacity = GantryResourceList::kDefaultCapacity;
        if (c.forbidden) {
            EXPECT_EQ(rc->splitCount, splits);
            EXPECT_TRUE(rc->kickVoided());
            ASSERT_EQ(KLNReportedFailures().size(), 1u);
            EXPECT_EQ(KLNReportedFailures()[0].message, "Failed to satisfy render split.");
        } else {
            EXPECT_EQ(rc->splitCount, splits + 1);
            EXPECT_EQ(*splitReasons & Tarn::kSplitReasonResourceList, Tarn::kSplitReasonResourceList);
            EXPECT_FALSE(rc->kickVoided());
            EXPECT_TRUE(enteredAsAttachment(*target));
            EXPECT_TRUE(KLNReportedFailures().empty());
        }
    }
    rc->splitForbidden = false;
}

// Declaring depth (stencil) cleared sets bit 0 (2) of the context's clear word, and in the framebuffer's
// depth/stencil enables the cleared bit 1 (3) of `zlsClearBits` and the not-loaded bit 0 (2) of
// `zlsNoLoadBits`: two words of different layouts.
TEST_F(ClassicStoreActionsTest, DepthAndStencilClearedUpdateTheMasks)
{
    ASSERT_NE(rc->framebuffer, nullptr);
    struct Case {
        bool stencil;
        uint16_t loadFlags;
        uint32_t clearWord, clearBits, noLoadBits, load, deferred;
        bool storesLoaded, storesUnloaded, resolveCommand;
    };
    // Before: colour 0, depth and stencil loaded; colour 0, depth and stencil open; stencil stored,
    // colour 0 resolved into its target.
    const Case cases[] = {
        {false, 0, 0x1, 0x2, 0x1, 0x201, 0x100, true, true, true},
        {true, 0, 0x4, 0x8, 0x4, 0x101, 0x100, true, true, true},
        // A load bit of the pass's load-flag word keeps everything.
        {false, 0x1, 0, 0, 0, 0x301, 0x301, false, false, false},
        {true, 0x4, 0, 0, 0, 0x301, 0x301, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stencil << " " << c.loadFlags);
        fb().clearWord = 0;
        fb().zlsEnables.zlsClearBits = 0;
        fb().zlsEnables.zlsNoLoadBits = 0;
        fb().loadLoadMask = 0x301;
        fb().storeDeferredMask = 0x301;
        fb().storeStoreMask = 0x200;
        fb().storeDontCareMask = 0;
        fb().resolveMask = 0x1;
        fb().colorResolvePresentMask = 0x1;
        fb().storesLoaded = fb().storesUnloaded = fb().needsResolveCommand = false;
        rc->loadFlagWord = c.loadFlags;
        if (c.stencil) api->setStencilCleared();
        else api->setDepthCleared();
        EXPECT_EQ(fb().clearWord, c.clearWord);
        EXPECT_EQ(fb().zlsEnables.zlsClearBits, c.clearBits);
        EXPECT_EQ(fb().zlsEnables.zlsNoLoadBits, c.noLoadBits);
        EXPECT_EQ(fb().loadLoadMask, c.load);
        EXPECT_EQ(fb().storeDeferredMask, c.deferred);
        EXPECT_EQ(fb().storesLoaded, c.storesLoaded);
        EXPECT_EQ(fb().storesUnloaded, c.storesUnloaded);
        EXPECT_EQ(fb().needsResolveCommand, c.resolveCommand);
    }
}

// A late don't care on a colour attachment that cannot be discarded is stored on devices created with
// option bit 19, unless the pass uses the driver's own sample positions (then it stays deferred); the
// pass's no-store flag, which governs depth and stencil, does not enter the colour rule.
TEST_F(ClassicStoreActionsTest, LateColorDontCareFollowsTheDriverSamplePositionsFlag)
{
    ASSERT_NE(rc->framebuffer, nullptr);
    const uint64_t options = device->_impl->_deviceOptions;
    device->_impl->_deviceOptions = options | (uint64_t{1} << 19);
    struct Case {
        const char* name;
        bool noStore, driverPositions;
        uint32_t store, deferred;
        uint64_t entry;
    };
    const Case cases[] = {
        {"stored", false, false, 0x2, 0x2, 1},
        {"driver sample positions: stays deferred", false, true, 0, 0x2, 0},
        {"the no-store flag does not count", true, false, 0x2, 0x2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fb().storeDeferredMask = 0x2;
        fb().storeStoreMask = fb().resolveMask = fb().storeDontCareMask = fb().memorylessMask = 0;
        fb().storeActions[1] = 0;
        fb().noStoreFlag = c.noStore;
        fb().tarnSamplePositions = c.driverPositions;
        api->setColorStoreAction_atIndex(0, 1);
        EXPECT_EQ(fb().storeStoreMask, c.store);
        EXPECT_EQ(fb().storeDontCareMask, 0u);
        EXPECT_EQ(fb().storeDeferredMask, c.deferred);
        EXPECT_EQ(fb().storeActions[1], c.entry);
    }
    device->_impl->_deviceOptions = options;
}

}  // namespace

}  // namespace TarnTest
