// Store actions settled late: the API's late colour store actions, the settling of what is still deferred
// before the render command is finished, and the depth/stencil resolves written into the register blocks.
#include "tests/render/framebuffer_pass_fixture.h"

#include <algorithm>

namespace TarnTest {
namespace {

using Tarn::Framebuffer;
using Tarn::FramebufferDriverConfig;
using C = FramebufferDriverConfig;

// Drives the late part of a framebuffer's store handling directly: a test builds a framebuffer,
// overwrites its masks and register blocks by hand, makes one call and compares the state left
// behind. A late colour action changes the masks, the store-bit words and the attachment's entry,
// but leaves its deferred bit set. finalizeStoreActions runs after that: it drops the deferred bit
// of a colour that has been decided, turns deferred depth and stencil into store and resolve, and
// patches the resolve target into the blocks. The patch goes to block A for the render command, or
// to block B for a separate resolve command when the samples are stored as well.
class FramebufferStoreActionsTest : public FramebufferPassTest {};

// In the store-bit words colour 1 owns bit 1 (0x2) for its own store and bit 9 (0x200, eight slots
// higher) for its resolve. A plain Store therefore leaves 0x2 of the initial 0x202,
// MultisampleResolve leaves 0x200, and StoreAndMultisampleResolve keeps both.
TEST_F(FramebufferStoreActionsTest, LateColorStoreActions)
{
    struct Case {
        const char* name;
        // A plain integer rather than the enum, so that a row can pass a value such as 5 that none
        // of the handled actions has.
        uint64_t action;
        unsigned index;
        // Only force is an argument of the call. The other four are framebuffer or device state
        // that changes how the same action is settled, so they have to be in place before it.
        bool force, memoryless, deferredSlot, spilled, lateDontCareAsStore;
        // Expected afterwards.
        uint32_t pbeStore, pbeAlt, storeStore, dontCare, resolve;
        // The action recorded for the attachment, which can differ from the one passed: DontCare
        // under the device option is recorded as Store. The last row expects the filler 9, because
        // colour 2 is not in the deferred mask 0x2 and the call must leave its entry alone.
        uint64_t entry;
    };
    // Colour 1 is deferred; both store-bit words start with its bits set (0x202) to show what is cleared.
    const Case cases[] = {
        {"DontCare stays deferred", KLNStoreActionDontCare, 1, false, false, false, false, false,
         0x202, 0x202, 0, 0, 0, KLNStoreActionDontCare},
        {"DontCare forced", KLNStoreActionDontCare, 1, true, false, false, false, false, 0, 0, 0, 2, 0,
         KLNStoreActionDontCare},
        {"DontCare on a memoryless attachment", KLNStoreActionDontCare, 1, false, true, false, false, false, 0, 0, 0,
         2, 0, KLNStoreActionDontCare},
        {"DontCare stored by the device option", KLNStoreActionDontCare, 1, false, false, false, false, true,
         0x2, 0, 2, 0, 0, KLNStoreActionStore},
        {"Store", KLNStoreActionStore, 1, false, false, false, false, false, 0x2, 0, 2, 0, 0, KLNStoreActionStore},
        {"Store with spilled storage", KLNStoreActionStore, 1, false, false, false, true, false, 0x2, 0x2, 2, 0, 0,
         KLNStoreActionStore},
        {"MultisampleResolve", KLNStoreActionMultisampleResolve, 1, false, false, false, false, false, 0x200, 0, 0, 0,
         2, KLNStoreActionMultisampleResolve},
        {"MultisampleResolve of a deferred slot", KLNStoreActionMultisampleResolve, 1, false, false, true, false,
         false, 0, 0x200, 0, 0, 2, KLNStoreActionMultisampleResolve},
        {"StoreAndMultisampleResolve", KLNStoreActionStoreAndMultisampleResolve, 1, false, false, false, false, false,
         0x202, 0, 2, 0, 2, KLNStoreActionStoreAndMultisampleResolve},
        {"StoreAndMultisampleResolve of a deferred slot", KLNStoreActionStoreAndMultisampleResolve, 1, false, false,
         true, false, false, 0, 0x202, 2, 0, 2, KLNStoreActionStoreAndMultisampleResolve},
        {"another value writes only the entry", 5, 1, false, false, false, false, false, 0x202, 0x202, 0, 0, 0, 5},
        {"not deferred", KLNStoreActionStore, 2, false, false, false, false, false, 0x202, 0x202, 0, 0, 0, 9},
    };
    const uint64_t options = core->_deviceOptions & ~(1ull << 19);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The device is shared by all rows, so bit 19 is set or cleared afresh for each one;
        // otherwise the row that turns it on would change the DontCare handling of the rows after
        // it.
        core->_deviceOptions = options | (k.lateDontCareAsStore ? 1ull << 19 : 0);
        auto f = build(config());
        f->storeDeferredMask = 0x2;
        f->memorylessMask = k.memoryless ? 0x2 : 0;
        // A deferred slot moves the resolving action's bits from pbeStoreBits to pbeAltStoreBits:
        // MultisampleResolve gives 0x200 and 0 without it, 0 and 0x200 with it.
        f->deferredSlotMask = k.deferredSlot ? 0x2 : 0;
        // Any non-zero length will do here. With spilled storage a Store keeps bit 1 in both words
        // instead of only in pbeStoreBits.
        f->spilledStorageLength = k.spilled ? 16 : 0;
        f->eotDriverTable.pbeStoreBits = f->eotDriverTable.pbeAltStoreBits = 0x202;
        std::fill(std::begin(f->storeActions), std::end(f->storeActions), 9);  // entries not written stay 9
        f->setColorStoreAction(static_cast<KLNStoreAction>(k.action), k.index, k.force);
        EXPECT_EQ(f->eotDriverTable.pbeStoreBits, k.pbeStore);
        EXPECT_EQ(f->eotDriverTable.pbeAltStoreBits, k.pbeAlt);
        EXPECT_EQ(f->storeStoreMask, k.storeStore);
        EXPECT_EQ(f->storeDontCareMask, k.dontCare);
        EXPECT_EQ(f->resolveMask, k.resolve);
        EXPECT_EQ(f->storeDeferredMask, 0x2u);  // settled by finalizeStoreActions
        EXPECT_EQ(f->storeActions[k.index], k.entry);
    }
    core->_deviceOptions = options;
}

// Late store actions name colour attachments only: an index for depth, stencil or beyond is ignored
// instead of changing the depth/stencil masks or writing past the entries.
TEST_F(FramebufferStoreActionsTest, LateStoreActionBeyondTheColourAttachmentsIsIgnored)
{
    // 8 and 9 are the depth and stencil entries, 12 lies beyond the ten attachments, and 40 is
    // also past the last bit of a 32-bit mask.
    for (unsigned index : {8u, 9u, 12u, 40u}) {
        SCOPED_TRACE(index);
        auto f = build(config());
        // All ten attachments are marked deferred, so indices 8 and 9 cannot be turned away merely
        // for not being deferred; the limit to colour indices has to do it.
        f->storeDeferredMask = 0x3ff;
        f->storeActions[8] = f->storeActions[9] = KLNStoreActionUnknown;
        f->setColorStoreAction(KLNStoreActionStore, index, false);
        EXPECT_EQ(f->storeStoreMask, 0u);
        EXPECT_EQ(f->eotDriverTable.pbeStoreBits, 0u);
        EXPECT_EQ(f->storeActions[8], KLNStoreActionUnknown);
        EXPECT_EQ(f->storeActions[9], KLNStoreActionUnknown);
    }
}

// Two framebuffers are settled: one with deferred colour, depth and stencil, and one with nothing
// deferred, which shows that the two result flags can also come out false.
TEST_F(FramebufferStoreActionsTest, FinalizeSettlesDeferredStores)
{
    auto f = build(config());
    // Colours 0 and 1 are both deferred. Colour 0 also has its store bit set below, the state a
    // late Store leaves, so settling takes the mask from 0x303 to 0x2.
    f->storeDeferredMask = C::kDepthBit | C::kStencilBit | 0x3;
    f->storeStoreMask = 0x1;  // colour 0 got a late Store
    f->loadLoadMask = 0x2;
    f->colorResolvePresentMask = 0x2;
    // Bit 1 is the don't-care bit of depth and bit 3 that of stencil. Both must go once the planes
    // are to be stored, or the enables would contradict the settled action.
    f->zlsEnables.zlsDontCareBits = 0xa;
    f->finalizeStoreActions();
    // Deferred depth and stencil become StoreAndMultisampleResolve.
    EXPECT_EQ(f->storeActions[Framebuffer::kDepth], uint64_t(KLNStoreActionStoreAndMultisampleResolve));
    EXPECT_EQ(f->storeActions[Framebuffer::kStencil], uint64_t(KLNStoreActionStoreAndMultisampleResolve));
    // 0x100 for depth and 0x200 for stencil join the 0x1 that colour 0 already had. Colour 1 gets
    // neither a store nor a resolve bit, as no action has been chosen for it.
    EXPECT_EQ(f->storeStoreMask, 0x301u);
    EXPECT_EQ(f->resolveMask, 0x300u);
    EXPECT_EQ(f->storeDeferredMask, 0x2u);  // colour 1 is still undecided
    EXPECT_EQ(f->zlsEnables.zlsDontCareBits, 0u);
    EXPECT_TRUE(f->storesLoaded);           // colour 1 is loaded and may be stored
    EXPECT_TRUE(f->needsResolveCommand);    // colour 1 has a resolve and is deferred

    auto g = build(config());
    // The stored colour 0 and the loaded colour 1 do not overlap, so no attachment is both loaded
    // and stored.
    g->storeStoreMask = 0x1;
    g->loadLoadMask = 0x2;
    // Starts out true to show that finalizing computes the flag anew and can clear it, not just
    // set it.
    g->needsResolveCommand = true;
    g->finalizeStoreActions();
    EXPECT_FALSE(g->storesLoaded);
    EXPECT_FALSE(g->needsResolveCommand);
}

// A patch happens only when the plane is resolved and its filter code is non-zero. The stored
// argument then picks the block, and the other block must keep its starting words.
TEST_F(FramebufferStoreActionsTest, ResolvePatches)
{
    struct Case {
        const char* name;
        bool stencil, stored, resolved;
        uint32_t filterCode, noLoad;
        // Block A's and B's words after the patch: control, address, stride, metadata stride, level offset.
        uint64_t controlA, addressA, strideA, metadataStrideA, levelA;
        uint64_t controlB, addressB, strideB, levelB;
        // Depth uses bits 0-1 and stencil bits 2-3, load below store. In the render command the
        // store bit is set, and the load bit too unless the plane is marked as not loaded. For the
        // resolve command both bits go into resolveCommandBits (3 or 0xc) and the first two stay
        // 0.
        uint32_t loadBits, storeBits, resolveCommandBits;
        bool resolveCommand;
    };
    // Address words start with bits outside 7-47 set: they are kept.
    constexpr uint64_t kKept = 0xffff00000000007full, kPatched = kKept | 0x12345680;
    // The control word holds the low two bits of the filter code: depth's 6 & 3 = 2 at bits 58-59
    // gives 0x0800000000000000. The patched address word is 0xffff0000123456ff, the kept outer
    // bits joined with the target address.
    const Case cases[] = {
        {"depth into the render command", false, false, true, 6, 0, 0x0800000000000000ull, kPatched, 0x4001, 0xc000,
         0x400, 0, kKept, 0, 0, 1, 2, 0, false},
        {"depth not loaded", false, false, true, 6, 1, 0x0800000000000000ull, kPatched, 0x4001, 0xc000, 0x400, 0,
         kKept, 0, 0, 0, 2, 0, false},
        {"depth into the resolve command", false, true, true, 6, 0, 0, kKept, 0, 0, 0, 0x0800000000000000ull,
         kPatched, 0x4001, 0x400, 0, 0, 3, true},
        // The stencil patch writes both filter codes: stencil 7 & 3 at 56-57, depth 6 & 3 at 58-59.
        {"stencil into the render command", true, false, true, 7, 0, 0x0b00000000000000ull, kPatched, 0x4001, 0xc000,
         0x400, 0, kKept, 0, 0, 4, 8, 0, false},
        {"stencil into the resolve command", true, true, true, 7, 0, 0, kKept, 0, 0, 0, 0x0b00000000000000ull,
         kPatched, 0x4001, 0x400, 0, 0, 0xc, true},
        {"not resolved", false, false, false, 6, 0, 0, kKept, 0, 0, 0, 0, kKept, 0, 0, 0, 0, 0, false},
        {"no filter", true, false, true, 0, 0, 0, kKept, 0, 0, 0, 0, kKept, 0, 0, 0, 0, 0, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto f = build(config());
        // The offsets follow the plane under test, so one set of checks serves the depth and the
        // stencil rows.
        const unsigned address = k.stencil ? Framebuffer::kZlsStencilStoreAddress : Framebuffer::kZlsDepthStoreAddress;
        const unsigned stride = k.stencil ? Framebuffer::kZlsStencilStoreStride : Framebuffer::kZlsDepthStoreStride;
        const unsigned metadataStride =
            k.stencil ? Framebuffer::kZlsStencilStoreMetadataStride : Framebuffer::kZlsDepthStoreMetadataStride;
        const unsigned level = k.stencil ? Framebuffer::kZlsStencilStoreLevelOffset : Framebuffer::kZlsDepthStoreLevelOffset;
        // Clearing both blocks removes whatever construction wrote, so a non-zero word afterwards
        // comes from the patch or from kKept.
        f->zlsBlockA = {};
        f->zlsBlockB = {};
        f->zlsBlockA[address] = f->zlsBlockB[address] = kKept;
        // The no-load flag is bit 0 for depth and bit 2 for stencil, the same positions as the
        // load bits it suppresses.
        f->zlsEnables.zlsNoLoadBits = k.stencil ? k.noLoad << 2 : k.noLoad;
        Framebuffer::ZlsPlane target;
        target.address = 0x12345680;
        target.levelOffset = 0x400;
        target.layerSize = 0x8000;
        target.metadataLayerSize = 0x200;
        target.filterCode = k.filterCode;
        f->zlsDepthResolve = target;
        // Depth keeps code 6 in the stencil rows because the stencil patch reads it too. In the
        // "no filter" row this also shows that stencil's own zero code stops the patch, although
        // depth has a filter.
        f->zlsDepthResolve.filterCode = 6;
        if (k.stencil) {
            f->zlsStencilResolve = target;
            f->patchStencilResolveStoreActions(k.stored, k.resolved);
        } else {
            f->zlsDepthResolve.filterCode = k.filterCode;
            f->patchDepthResolveStoreActions(k.stored, k.resolved);
        }
        EXPECT_EQ(f->zlsBlockA[Framebuffer::kZlsControl], k.controlA);
        EXPECT_EQ(f->zlsBlockA[address], k.addressA);
        EXPECT_EQ(f->zlsBlockA[stride], k.strideA);
        EXPECT_EQ(f->zlsBlockA[metadataStride], k.metadataStrideA);
        EXPECT_EQ(f->zlsBlockA[level], k.levelA);
        EXPECT_EQ(f->zlsBlockB[Framebuffer::kZlsControl], k.controlB);
        EXPECT_EQ(f->zlsBlockB[address], k.addressB);
        EXPECT_EQ(f->zlsBlockB[stride], k.strideB);
        EXPECT_EQ(f->zlsBlockB[level], k.levelB);
        EXPECT_EQ(f->zlsEnables.zlsLoadBits, k.loadBits);
        EXPECT_EQ(f->zlsEnables.zlsStoreBits, k.storeBits);
        EXPECT_EQ(f->zlsEnables.zlsResolveCommandBits, k.resolveCommandBits);
        EXPECT_EQ(f->depthStencilResolveCommand, k.resolveCommand);
    }
}

// Reaches the depth patch through finalizeStoreActions instead of calling it directly, and checks
// the metadata address that goes with it.
TEST_F(FramebufferStoreActionsTest, FinalizeWritesTheResolveMetadataAddress)
{
    struct Case {
        const char* name;
        bool stored;
        uint64_t metadata;
    };
    for (const Case& k : {Case{"stored: resolve command", true, 0x55500}, Case{"not stored", false, 0x55500},
                          Case{"without metadata", true, 0}}) {
        SCOPED_TRACE(k.name);
        auto f = build(config());
        Tarn::HAL300::Texture* target = texture(kPassDepth32, 8, 8);
        f->zlsDepthResolve.texture = target;
        f->zlsDepthResolve.address = 0x8000;
        f->zlsDepthResolve.filterCode = 1;
        f->zlsDepthResolve.metadataAddress = k.metadata;
        f->zlsBlockA[Framebuffer::kZlsControl] = f->zlsBlockB[Framebuffer::kZlsControl] = 0;
        // The filler 0x77 tells a written zero from an untouched word: without metadata the
        // patched block must read 0, while the other block still reads 0x77.
        f->zlsBlockA[Framebuffer::kZlsDepthStoreMetadata] = f->zlsBlockB[Framebuffer::kZlsDepthStoreMetadata] = 0x77;
        f->resolveMask = C::kDepthBit;
        // With both the resolve and the store bit set, the depth resolve needs its own command and
        // lands in block B; with the resolve bit alone it is done by the render command through
        // block A.
        f->storeStoreMask = k.stored ? C::kDepthBit : 0;
        f->finalizeStoreActions();
        Framebuffer::ZlsBlock& patched = k.stored ? f->zlsBlockB : f->zlsBlockA;
        Framebuffer::ZlsBlock& other = k.stored ? f->zlsBlockA : f->zlsBlockB;
        EXPECT_EQ(patched[Framebuffer::kZlsDepthStoreMetadata], k.metadata);
        // Filter code 1 at bits 58-59, bit 6 when the metadata address is there.
        EXPECT_EQ(patched[Framebuffer::kZlsControl], 0x0400000000000000ull | (k.metadata ? 0x40 : 0));
        EXPECT_EQ(patched[Framebuffer::kZlsDepthStoreAddress], 0x8000u);
        EXPECT_EQ(other[Framebuffer::kZlsDepthStoreMetadata], 0x77u);
        EXPECT_EQ(other[Framebuffer::kZlsControl], 0u);
        EXPECT_EQ(f->depthStencilResolveCommand, k.stored);
    }
}

}  // namespace
}  // namespace TarnTest
