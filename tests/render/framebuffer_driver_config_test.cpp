// The render-pass configuration a framebuffer is built from: attachment entries, action masks and their
// patching, clear values and clear-colour telemetry, sample counts and array length.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/kiln/command_queue.h"
#include "render/framebuffer_driver_config.h"
#include "render/rasterization_rate_map.h"
#include "tests/texture/texture_object_fixture.h"

namespace {

using namespace TarnTest;
using Tarn::FramebufferDriverConfig;
using Tarn::eTarnLoadStorePatchMode;

// These values go to desc2D unchanged as pixel formats. The format decides how a clear colour is
// converted: the two integer formats produce integer words, the others float bit patterns.
constexpr uint64_t kR8 = 10, kRGBA8 = 70, kRGBA8UI = 73, kRGBA8I = 74, kDepth32 = 252, kStencil8 = 253;
constexpr uint32_t kOne = 0x3F800000;  // 1.0f

// A resource that is not one of this driver's textures.
class ForeignResource final : public KLNResource {
public:
    // Constructor and destructor are both private, so an instance can only be made here and held
    // through a Ref; one on the stack would not compile.
    static Ref<ForeignResource> create() { return Ref<ForeignResource>::adopt(new ForeignResource); }

private:
    ForeignResource() = default;
    ~ForeignResource() override = default;
};

// Tests edit the shared pass through attachment(), then build a config and check its fields. The
// pass keeps its state between the cases of one test, so a case must overwrite whatever an earlier
// case set or replace the pass.
class FramebufferDriverConfigTest : public TextureObjectTest {
protected:
    // Makes a 32 x 32 render target and keeps a reference in textures. That lets a test write
    // texture(...).get() into an attachment: the temporary Ref dies at the end of the statement,
    // but the raw pointer stays valid until the fixture is destroyed.
    Ref<TarnSorrelFamilyTexture> texture(uint64_t pixelFormat, uint32_t samples = 1, bool memoryless = false)
    {
        KLNTextureDescriptor d = desc2D(pixelFormat, 32, 32);
        d.usage = KLNTextureUsageRenderTarget;
        if (samples > 1) {
            d.textureType = KLNTextureType2DMultisample;
            d.sampleCount = samples;
        }
        if (memoryless) d.storageMode = KLNStorageModeMemoryless;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        // EXPECT is used because ASSERT macros return void and cannot stand in a function that
        // returns a value. On failure the null Ref is still returned.
        EXPECT_TRUE(t);
        textures.push_back(t);
        return t;
    }
    // Descriptor indices are 0 to 7 for colour, 8 for depth and 9 for stencil, and the masks use
    // the same bit numbers. The config's own attachments array is laid out differently: colour n
    // is entry n with its resolve at 8 + n, depth is entry 16, stencil 18 and the stencil resolve
    // 19.
    KLNRenderPassAttachmentDescriptorPrivate* attachment(unsigned index)
    {
        return pass._descriptorPrivate()->attachments.objectAtIndexedSubscript(index)->_descriptorPrivate();
    }
    // Reads the descriptor as it stands at the call, so all edits must come first. The mode is a
    // plain number here so that cases can pass bit combinations such as 15.
    FramebufferDriverConfig config(uint32_t patchMode = 0) const
    {
        return FramebufferDriverConfig(pass._descriptorPrivate(), 0, eTarnLoadStorePatchMode(patchMode));
    }

    KLNRenderPassDescriptor pass;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
};

// Patch mode 1 is on, yet every mask must stay empty: patching adds no bits for an attachment that
// has no texture. With no texture to supply a sample count, both counts come from the descriptor's
// default, 4.
TEST_F(FramebufferDriverConfigTest, NoAttachments)
{
    pass._descriptorPrivate()->defaultRasterSampleCount = 4;
    FramebufferDriverConfig c = config(1);
    const uint32_t masks[] = {c.presentMask, c.resolvePresentMask, c.storeDontCareMask, c.loadClearMask,
                              c.loadLoadMask, c.storeStoreMask, c.resolveMask, c.storeDeferredMask,
                              c.memorylessMask, c.yInvertMask};
    for (uint32_t m : masks) EXPECT_EQ(m, 0u);
    EXPECT_EQ(c.sampleCount, 4u);
    EXPECT_EQ(c.colorSampleCount, 4u);
    EXPECT_EQ(c.renderTargetArrayLength, 1u);
    EXPECT_EQ(c.specialisedFormatMask, 0xFFu);
    // Colour and stencil stay undecided; depth without a texture does not store.
    const uint64_t stores[10] = {4, 4, 4, 4, 4, 4, 4, 4, 0, 4};
    // Entry 8 is depth and entry 9 stencil. The value 4 is what KLNStoreActionUnknown reads back
    // as in MultisampleResolveStores.
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(c.storeActions[i], stores[i]) << i;
    for (unsigned j = 0; j < 8; ++j) EXPECT_EQ(c.drawBufferAttachment[j], int8_t(j));
}

TEST_F(FramebufferDriverConfigTest, ClearValuesAndTelemetryBuckets)
{
    struct Case {
        const char* name;
        uint64_t format;
        KLNClearColor color;
        // The clear words keep the exact converted value even where the bucket is tolerant: 1e-7
        // counts as black but is still stored as 0x33D6BF95. For signed integers -3.7 truncates to
        // -3, which is 0xFFFFFFFD.
        uint32_t bits[4];
        // Index of the one counter expected to be 1. When the format has no alpha, a colour fits
        // both the opaque and the transparent pattern, and the transparent bucket takes it: R8
        // with red 0 and alpha 0.5 counts as transparent black.
        unsigned bucket;
    } cases[] = {
        {"opaque black", kRGBA8, {0, 0, 0, 1}, {0, 0, 0, kOne}, FramebufferDriverConfig::kOpaqueBlack},
        {"opaque white", kRGBA8, {1, 1, 1, 1}, {kOne, kOne, kOne, kOne}, FramebufferDriverConfig::kOpaqueWhite},
        {"transparent black", kRGBA8, {0, 0, 0, 0}, {0, 0, 0, 0}, FramebufferDriverConfig::kTransparentBlack},
        {"transparent white", kRGBA8, {1, 1, 1, 0}, {kOne, kOne, kOne, 0}, FramebufferDriverConfig::kTransparentWhite},
        {"half alpha", kRGBA8, {0, 0, 0, 0.5}, {0, 0, 0, 0x3F000000}, FramebufferDriverConfig::kOtherColor},
        {"within tolerance", kRGBA8, {1e-7, 0, 0, 1}, {0x33D6BF95, 0, 0, kOne}, FramebufferDriverConfig::kOpaqueBlack},
        // R8 stores neither green, blue nor alpha: those channels match anything.
        {"half alpha without alpha", kR8, {0, 0, 0, 0.5}, {0, 0, 0, 0x3F000000}, FramebufferDriverConfig::kTransparentBlack},
        {"red one without alpha", kR8, {1, 0.3, 0.3, 0.5}, {kOne, 0x3E99999A, 0x3E99999A, 0x3F000000},
         FramebufferDriverConfig::kTransparentWhite},
        // Integer formats truncate, saturating out-of-range values and NaN.
        {"unsigned integer", kRGBA8UI, {3.7, -2, 5e9, NAN}, {3, 0, 0xFFFFFFFF, 0}, FramebufferDriverConfig::kOtherColor},
        {"signed integer", kRGBA8I, {-3.7, 2.9, -1e10, 7}, {0xFFFFFFFD, 2, 0x80000000, 7},
         FramebufferDriverConfig::kOtherColor},
        // Floats round to nearest: 3.4028235e38 is FLT_MAX (0x7F7FFFFF), past FLT_MAX plus half a unit
        // of its last place (2^103) the value is infinity.
        {"largest float", kRGBA8, {3.4028235e38, -3.4028235e38, 3.4028235677973366e38, 1e39},
         {0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0x7F800000}, FramebufferDriverConfig::kOtherColor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNRenderPassAttachmentDescriptorPrivate* a = attachment(0);
        a->texture = texture(c.format).get();
        a->loadAction = KLNLoadActionClear;
        a->clearColor = c.color;
        FramebufferDriverConfig f = config();
        for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(f.attachments[0].clearValue[k], c.bits[k]) << k;
        // All buckets are checked, not just the expected one, so a colour counted in two of them
        // would fail.
        for (unsigned b = 0; b < FramebufferDriverConfig::kClearColorKinds; ++b)
            EXPECT_EQ(f.clearColorCounts[b], b == c.bucket ? 1u : 0u) << b;
        EXPECT_EQ(f.loadClearMask, 0x1u);
    }
    // Only cleared attachments are counted.
    attachment(0)->loadAction = KLNLoadActionLoad;
    FramebufferDriverConfig loaded = config();
    for (uint64_t n : loaded.clearColorCounts) EXPECT_EQ(n, 0u);
    // The descriptor still holds the last case's colour, whose alpha of 1e39 became 0x7F800000
    // when cleared. A zero here shows that a colour attachment's clear value is only taken over
    // when its load action is a clear.
    EXPECT_EQ(loaded.attachments[0].clearValue[3], 0u);
}

// The descriptor asks for don't-care on both load and store in every case, so differences in the
// masks come from the patch mode, the storage mode and the sample position flag alone.
TEST_F(FramebufferDriverConfigTest, LoadStorePatching)
{
    struct Case {
        const char* name;
        uint32_t patchMode;
        bool memoryless;
        bool driverPositions;
        // Expected masks for attachment 0, so each is 0 or 1. The store lands either in the
        // don't-care mask or in the deferred mask, not in both: mode 1 moves it from the first to
        // the second.
        uint32_t loadLoad, dontCare, deferred;
    } cases[] = {
        {"no patching", 0, false, false, 0, 1, 0},
        {"mode 1 loads and defers", 1, false, false, 1, 0, 1},
        {"mode 1 leaves memoryless alone", 1, true, false, 0, 1, 0},
        {"mode 2 defers only", 2, false, false, 0, 0, 1},
        {"driver sample positions disable patching", 1, false, true, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNRenderPassAttachmentDescriptorPrivate* a = attachment(0);
        a->texture = texture(kRGBA8, 1, c.memoryless).get();
        a->loadAction = KLNLoadActionDontCare;
        a->storeAction = KLNStoreActionDontCare;
        // Assigned in every case, true or false, because the pass is shared and a value left from
        // an earlier case would change the result.
        pass._descriptorPrivate()->driverDefaultSamplePositions = c.driverPositions;
        FramebufferDriverConfig f = config(c.patchMode);
        EXPECT_EQ(f.loadLoadMask, c.loadLoad);
        EXPECT_EQ(f.storeDontCareMask, c.dontCare);
        EXPECT_EQ(f.storeDeferredMask, c.deferred);
        EXPECT_EQ(f.memorylessMask, c.memoryless ? 1u : 0u);
        // Patching changes the masks only. The recorded action remains the one the descriptor
        // asked for, even where the store is now deferred.
        EXPECT_EQ(f.storeActions[0], uint64_t(KLNStoreActionDontCare));
    }
}

// Slot 2 is used so that wrong bit positions show: its mask bit is 0x4 and its resolve is entry
// 10. Mode 16 turns a resolve (2) into a store and resolve (3), while mode 15, with the four lower
// bits set, leaves it at 2.
TEST_F(FramebufferDriverConfigTest, MultisampleResolveStores)
{
    struct Case {
        const char* name;
        uint32_t patchMode;
        uint64_t store;
        uint64_t storeAction;
        // Given as if for bit 0; the checks shift them left by 2 to the attachment's own bit.
        uint32_t storeStore, resolve, deferred;
    } cases[] = {
        {"mode 16 stores and resolves", 16, KLNStoreActionMultisampleResolve, 3, 1, 1, 0},
        {"mode 0 only resolves", 0, KLNStoreActionMultisampleResolve, 2, 0, 1, 0},
        {"mode 15 only resolves", 15, KLNStoreActionMultisampleResolve, 2, 0, 1, 0},
        {"undecided store", 0, KLNStoreActionUnknown, 4, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNRenderPassAttachmentDescriptorPrivate* a = attachment(2);
        auto msaa = texture(kRGBA8, 4);
        auto resolved = texture(kRGBA8);
        a->texture = msaa.get();
        a->resolveTexture = resolved.get();
        a->resolveLevel = 0;
        a->resolveSlice = 0;
        a->storeAction = c.store;
        FramebufferDriverConfig f = config(c.patchMode);
        EXPECT_EQ(f.storeActions[2], c.storeAction);
        EXPECT_EQ(f.storeStoreMask, c.storeStore << 2);
        EXPECT_EQ(f.resolveMask, c.resolve << 2);
        EXPECT_EQ(f.storeDeferredMask, c.deferred << 2);
        // Set in all four cases, including the undecided store that sets no resolve bit: it
        // follows from a resolve texture being attached, not from the store action.
        EXPECT_EQ(f.resolvePresentMask, 0x4u);
        EXPECT_EQ(f.attachments[10].texture, resolved->impl());
        EXPECT_EQ(f.attachments[10].reference.resource, resolved.get());
        // Colour samples from the attachment; without depth or stencil both counts take them.
        EXPECT_EQ(f.colorSampleCount, 4u);
        EXPECT_EQ(f.sampleCount, 4u);
    }
}

// The range is 1 to 2048 with both ends allowed: 0 is raised to 1, 2048 is kept and 5000 comes
// down to 2048.
TEST_F(FramebufferDriverConfigTest, ArrayLengthIsClamped)
{
    struct Case {
        uint64_t given, kept;
    } cases[] = {{0, 1}, {1, 1}, {7, 7}, {2048, 2048}, {5000, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        pass._descriptorPrivate()->renderTargetArrayLength = c.given;
        EXPECT_EQ(config().renderTargetArrayLength, c.kept);
    }
}

// Depth is bit 8 (0x100) and stencil bit 9 (0x200) in the masks. The stencil attachment is the
// same in all cases, so changes in its resolve codes come from depth being there or not.
TEST_F(FramebufferDriverConfigTest, DepthAndStencil)
{
    struct Case {
        const char* name;
        bool withDepth;
        uint64_t depthStore;
        double clearDepth;
        // The depth clear value is clamped to 0..1 before its float bits are taken: 1.5 gives
        // 0x3F800000 and -0.5 gives 0.
        uint32_t depthClearBits;
        uint32_t stencilDepthCode, stencilCode;
        // A custom sample depth store counts as a store, hence 0x300 with stencil's own bit. A
        // depth resolve sets its bit even though no resolve texture is attached, so the last case
        // expects 0x300 in resolve and only stencil's 0x200 in storeStore.
        uint32_t storeStore, resolve;
    } cases[] = {
        // Without depth the stencil resolve always uses code 1, whatever the filter.
        {"stencil alone", false, 0, 0, 0, 0, 1, 0x200, 0x200},
        // With depth (Max, code 3) the stencil resolve carries both codes.
        {"custom depth store", true, KLNStoreActionCustomSampleDepthStore, 1.5, kOne, 3, 2, 0x300, 0x200},
        {"depth resolve without a texture", true, KLNStoreActionMultisampleResolve, -0.5, 0, 3, 2, 0x200, 0x300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh descriptor so that depth set up by one case cannot remain in another
        // that expects none.
        pass = KLNRenderPassDescriptor();
        if (c.withDepth) {
            KLNRenderPassAttachmentDescriptorPrivate* d = attachment(8);
            d->texture = texture(kDepth32, 1, true).get();
            d->storeAction = c.depthStore;
            d->clearDepth = c.clearDepth;
            d->loadAction = KLNLoadActionClear;
            d->depthResolveFilter = KLNMultisampleDepthResolveFilterMax;
        }
        KLNRenderPassAttachmentDescriptorPrivate* s = attachment(9);
        s->texture = texture(kStencil8).get();
        s->resolveTexture = texture(kStencil8).get();
        s->storeAction = KLNStoreActionStoreAndMultisampleResolve;
        s->clearStencil = 0x5A;
        s->stencilResolveFilter = KLNMultisampleStencilResolveFilterDepthResolvedSample;
        FramebufferDriverConfig f = config();
        EXPECT_EQ(f.attachments[19].depthResolveFilterCode, c.stencilDepthCode);
        EXPECT_EQ(f.attachments[19].stencilResolveFilterCode, c.stencilCode);
        // The stencil clear value is carried over although stencil is not cleared here:
        // loadClearMask has no 0x200 in any case. Colour behaves differently and leaves its value
        // at 0 unless cleared.
        EXPECT_EQ(f.attachments[18].clearValue[0], 0x5Au);
        EXPECT_EQ(f.attachments[16].clearValue[0], c.depthClearBits);
        EXPECT_EQ(f.storeStoreMask, c.storeStore);
        EXPECT_EQ(f.resolveMask, c.resolve);
        EXPECT_EQ(f.presentMask, c.withDepth ? 0x300u : 0x200u);
        EXPECT_EQ(f.memorylessMask, c.withDepth ? 0x100u : 0u);
        EXPECT_EQ(f.loadClearMask, c.withDepth ? 0x100u : 0u);
        EXPECT_EQ(f.storeActions[8], c.withDepth ? c.depthStore : 0u);
        EXPECT_EQ(f.storeActions[9], uint64_t(KLNStoreActionStoreAndMultisampleResolve));
    }
}

// Attachment 1 holds one of the driver's textures and attachment 3 a foreign resource, so one
// config shows both paths. Level, slice and depth plane of attachment 3 are all different, so that
// mixing them up would fail.
TEST_F(FramebufferDriverConfigTest, EntriesAndPassValues)
{
    auto t = texture(kRGBA8);
    auto foreign = ForeignResource::create();
    auto visibility = ForeignResource::create();
    KLNRenderPassDescriptorPrivate* p = pass._descriptorPrivate();
    p->perPassFlag = true;
    p->ignoreClears = true;
    p->lateBoundFormats = true;
    p->visibilityResultBuffer = visibility.get();
    p->defaultRasterSampleCount = 2;
    p->customSamplePositionCount = 1;  // fewer than the samples: only those are copied
    p->customSamplePositions[0] = {0.25f, 0.75f};
    p->customSamplePositions[1] = {0.9f, 0.9f};
    KLNRenderPassAttachmentDescriptorPrivate* a = attachment(1);
    a->texture = t.get();
    a->level = 0;
    a->slice = 0;
    a->depthPlane = 0;
    a->yInvert = true;
    a->storeAction = KLNStoreActionStore;
    KLNRenderPassAttachmentDescriptorPrivate* b = attachment(3);
    b->texture = foreign.get();
    b->level = 2;
    b->slice = 5;
    b->depthPlane = 6;
    FramebufferDriverConfig f = config();

    EXPECT_EQ(f.attachments[1].texture, t->impl());
    EXPECT_EQ(f.attachments[1].reference.resource, t.get());
    EXPECT_TRUE(f.attachments[1].descriptorFlag);
    EXPECT_EQ(f.attachmentFormats[1], t->impl()->format);
    // A resource without a core object: a null texture and the unsupported format, the subresource kept.
    EXPECT_EQ(f.attachments[3].texture, nullptr);
    EXPECT_EQ(f.attachments[3].reference.resource, foreign.get());
    EXPECT_EQ(f.attachments[3].level, 2u);
    EXPECT_EQ(f.attachments[3].slice, 5u);
    EXPECT_EQ(f.attachments[3].depthPlane, 6u);
    EXPECT_EQ(f.attachmentFormats[3], Tarn::HAL300::TextureFormatTable::shared().texFormatUnsupported());
    // Bits 1 and 3: a foreign resource counts as present although it has no core texture.
    EXPECT_EQ(f.presentMask, 0xAu);
    EXPECT_EQ(f.storeStoreMask, 0x2u);
    // Attachment 3 was given no store action and ends up in the don't-care mask.
    EXPECT_EQ(f.storeDontCareMask, 0x8u);
    EXPECT_EQ(f.yInvertMask, 0x2u);
    EXPECT_TRUE(f.ignoreClearsFlag);
    EXPECT_TRUE(f.lateBoundFlag);
    EXPECT_EQ(f.visibilityResultBuffer, visibility.get());
    // The last colour texture with a core object gives the colour samples; the raster count is the default.
    EXPECT_EQ(f.colorSampleCount, 1u);
    EXPECT_EQ(f.sampleCount, 2u);
    EXPECT_TRUE(f.hasCustomSamplePositions);
    EXPECT_EQ(f.customSamplePositions[0].x, 0.25f);
    EXPECT_EQ(f.customSamplePositions[0].y, 0.75f);
    // Positions past those copied are 0.
    EXPECT_EQ(f.customSamplePositions[1].x, 0.0f);
    EXPECT_EQ(f.customSamplePositions[1].y, 0.0f);

    // The draw-buffer state of the pass: RGBA8 at attachment 1 only.
    f.buildDrawBufferState(0, false);
    EXPECT_EQ(f.drawBufferState.encoded[1].key, 0x00100083u);
    // The low byte has a bit for attachment 1 only. Attachment 3 is present in the pass but has no
    // core texture, and adds no 0x8.
    EXPECT_EQ(f.drawBufferState.state.key & 0xFF, 0x2u);
}

// Covers the constructor that takes arrays instead of a descriptor. Its clear, load and store
// choices apply to all the attachments given, and clear wins over load: the first case passes both
// as true and gets only the clear mask.
TEST_F(FramebufferDriverConfigTest, FromArrays)
{
    auto t0 = texture(kRGBA8);
    auto t1 = texture(kR8, 4);
    Tarn::HAL300::Texture* const cores[] = {t0->impl(), t1->impl()};
    const Tarn::FramebufferResourceReference refs[] = {{t0.get(), {0x10, 0x20}}, {t1.get(), {0x30, 0}}};
    const unsigned planes[] = {0, 5};
    struct Case {
        const char* name;
        bool clear, load, store;
        const unsigned* planes;
        uint32_t loadClear, loadLoad, storeStore, dontCare;
        // The word is copied into all four channels without conversion for the format, R8
        // included. The second case passes the same 0x12345678 but does not clear, so its channels
        // stay 0.
        uint32_t clearBits;
    } cases[] = {
        {"clear, no store", true, true, false, planes, 0x3, 0x0, 0x0, 0x3, 0x12345678},
        {"load and store", false, true, true, nullptr, 0x0, 0x3, 0x3, 0x0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramebufferDriverConfig f(2, refs, cores, c.planes, 0x12345678, c.clear, c.load, c.store);
        EXPECT_EQ(f.presentMask, 0x3u);
        EXPECT_EQ(f.loadClearMask, c.loadClear);
        EXPECT_EQ(f.loadLoadMask, c.loadLoad);
        EXPECT_EQ(f.storeStoreMask, c.storeStore);
        EXPECT_EQ(f.storeDontCareMask, c.dontCare);
        for (uint32_t v : f.attachments[1].clearValue) EXPECT_EQ(v, c.clearBits);
        // A null plane array is accepted and means plane 0 for every attachment.
        EXPECT_EQ(f.attachments[1].depthPlane, c.planes ? 5u : 0u);
        EXPECT_EQ(f.attachments[0].reference.residencyResources[1], 0x20u);
        EXPECT_EQ(f.attachments[1].reference.resource, t1.get());
        EXPECT_EQ(f.attachments[1].texture, t1->impl());
        EXPECT_EQ(f.attachmentFormats[1], t1->impl()->format);
        // The last texture's sample count wins.
        EXPECT_EQ(f.sampleCount, 4u);
        EXPECT_EQ(f.colorSampleCount, 4u);
        // This constructor expresses its store choice in the masks only; the per-attachment
        // actions stay undecided even when everything is stored.
        for (uint64_t s : f.storeActions) EXPECT_EQ(s, uint64_t(KLNStoreActionUnknown));
    }
    // More attachments than colour slots are not read past the eighth.
    Tarn::HAL300::Texture* const many[9] = {cores[0], cores[0], cores[0], cores[0], cores[0], cores[0], cores[0], cores[0], cores[1]};
    // The ninth texture has four samples and the other eight have one, so a sample count of 1
    // shows that it was not read. The reference array may be null as well.
    FramebufferDriverConfig f(9, nullptr, many, nullptr, 0, false, false, true);
    EXPECT_EQ(f.presentMask, 0xFFu);
    EXPECT_EQ(f.sampleCount, 1u);
}

}  // namespace

namespace {

// The pass's tile size, memory lengths and rate map come from its descriptor; a two-layer map marks the
// rate-map block, sizes beyond 32 bits saturate, and a rate map of another kind is none.
TEST_F(FramebufferDriverConfigTest, PassSizesFromTheDescriptor)
{
    // Builds a rate map with the given number of layers, each holding a single 1.0 sample per
    // direction, so that the maps differ in their layer count alone.
    auto map = [&](size_t layers) {
        KLNRasterizationRateMapDescriptor d;
        d.screenSize = {64, 64, 1};
        d.layers.resize(layers);
        for (auto& l : d.layers) l.horizontalSampleStorage = l.verticalSampleStorage = {1.0f};
        return device->newRasterizationRateMapWithDescriptor(&d);
    };
    // The maps are held in named Refs because the cases store raw pointers to them.
    Ref<TarnSorrelFamilyRasterizationRateMap> one = map(1), two = map(2);
    ASSERT_TRUE(one && two);
    Ref<ForeignResource> foreign = ForeignResource::create();
    struct Case {
        const char* name;
        KLNObject* rateMap;
        // The descriptor's width is 64 bits and the config's 32. 1 << 40 must saturate to
        // UINT32_MAX; plain truncation would give 0, because its low 32 bits are all clear.
        uint64_t tileWidth;
        uint32_t expectedTileWidth;
        bool mapped;
        uint8_t firstByte;
    };
    const Case cases[] = {
        {"no map", nullptr, 16, 16, false, 0},
        {"one layer", one.get(), 32, 32, true, 0},
        {"two layers", two.get(), 0, 0, true, 0x2},
        {"another kind of object", foreign.get(), 1ull << 40, UINT32_MAX, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Hides the fixture's pass, so each case starts from an untouched descriptor.
        KLNRenderPassDescriptor pass;
        KLNRenderPassDescriptorPrivate& p = *pass._descriptorPrivate();
        p.tileWidth = k.tileWidth;
        p.tileHeight = 8;
        p.imageblockSampleLength = 48;
        p.threadgroupMemoryLength = 1024;
        p.rasterizationRateMap = k.rateMap;
        FramebufferDriverConfig c(&p, 0, Tarn::kTarnLoadStorePatchNone);
        c.rateMapBlock[0] = 0xff;  // a stale block is replaced
        // Run after the byte above is dirtied. Three of the four cases expect 0 back, so the block
        // has to be reset even when there is no map or only one layer to describe.
        c.takePassSizes(p);
        EXPECT_EQ(c.tileWidth, k.expectedTileWidth);
        EXPECT_EQ(c.tileHeight, 8u);
        EXPECT_EQ(c.imageblockLength, 48u);
        EXPECT_EQ(c.threadgroupMemoryLength, 1024u);
        EXPECT_EQ(c.rasterizationRateMap != nullptr, k.mapped);
        EXPECT_EQ(c.rateMapBlock[0], k.firstByte);
    }
}

}  // namespace
