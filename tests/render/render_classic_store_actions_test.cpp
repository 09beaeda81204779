// Store actions, visibility results and the colour attachment map given to an open classic pass.
#include <vector>

#include "platform/gantry/gpu_memory.h"
#include "tests/render/render_classic_pass_fixture.h"

namespace TarnTest {

namespace {

constexpr uint32_t kDepthBit = 1u << 8, kStencilBit = 1u << 9;

class ClassicStoreActionsTest : public ClassicPassTest {
protected:
    Tarn::HAL300::Framebuffer& fb() { return *rc->framebuffer; }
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
        encoderRef = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoderRef);
        api = static_cast<TarnSorrelFamilyRenderContext*>(encoderRef.get());
        rc = api->_impl.get();
        ASSERT_NE(rc, nullptr);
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
    api->setColorAttachmentMap(map);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(rc->colorAttachmentMap[k], map[k]) << k;
    // An entry past the 8 attachments is refused and the map kept.
    const uint8_t bad[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    api->setColorAttachmentMap(bad);
    EXPECT_EQ(KLNReportedFailures().size(), 1u);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(rc->colorAttachmentMap[k], map[k]) << k;
    api->setColorAttachmentMap(nullptr);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(rc->colorAttachmentMap[k], k) << k;
}

}  // namespace

}  // namespace TarnTest
