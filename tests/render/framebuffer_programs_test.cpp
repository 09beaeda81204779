// The framebuffer's tile-load and tile-store programs: the keys it derives from its attachments and
// actions (pinned as raw words), exact and uber variants, the reload and store-all forms for partial
// renders, the software end-of-tile program and the variant kinds callers ask for.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>

#include "platform/compiler_service/metadata_schema.h"
#include "platform/gantry/trace.h"
#include "platform/system/config.h"
#include "programs/driver_programs.h"
#include "render/framebuffer.h"
#include "submission/tarna_command_buffer_record.h"
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/texture/texture_object_fixture.h"

namespace {

using namespace TarnTest;
using Tarn::Framebuffer;
using Tarn::FramebufferDriverConfig;
using Tarn::FramebufferGen3_3;
using DB = TKCDrawBuffer;
using DBState = _TKCDrawBufferStateInternal;

constexpr uint64_t kRGBA8 = 70, kDepth32 = 252;

// Sets the preference "DisableDriverUberVariants" for one scope (the switch is read afresh).
struct ScopedUberSwitch {
    explicit ScopedUberSwitch(bool disabled)
    {
        SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", SysValue(disabled));
        Tarn::resetDriverUberSwitchForTesting();
    }
    ~ScopedUberSwitch()
    {
        SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", std::nullopt);
        Tarn::resetDriverUberSwitchForTesting();
    }
};

class FramebufferPrograms : public TextureObjectTest {
protected:
    void SetUp() override
    {
        TextureObjectTest::SetUp();
        if (HasFatalFailure()) return;
        compiler.install(core);
        Tarn::resetDriverUberSwitchForTesting();
        // Asynchronous answers come late enough that a selection never sees them.
        compiler.service->setUncachedDriverAnswerDelay(20'000'000);
    }
    void TearDown() override
    {
        compiler.service->releaseHeldDriverAnswers();
        compiler.service->setUncachedDriverAnswerDelay(0);
        Tarn::resetDriverUberSwitchForTesting();
        TextureObjectTest::TearDown();
    }

    // A texture whose hardware layout has layout kind 2 and no flags (store layout code 2).
    Tarn::HAL300::Texture* texture(uint64_t pixelFormat, uint64_t samples = 1)
    {
        KLNTextureDescriptor d = desc2D(pixelFormat, 32, 32);
        d.usage = KLNTextureUsageRenderTarget;
        if (samples > 1) d.textureType = 4, d.sampleCount = samples;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        textures.push_back(t);
        if (!t) return nullptr;
        t->impl()->hwLayout.dimension = 2;
        t->impl()->hwLayout.arrayKind = 0;
        return t->impl();
    }
    FramebufferDriverConfig config(uint8_t samples = 1, uint32_t imageblock = 8) const
    {
        FramebufferDriverConfig c(pass._descriptorPrivate(), 0, Tarn::kTarnLoadStorePatchNone);
        c.sampleCount = c.colorSampleCount = samples;
        c.imageblockSampleLength = imageblock;
        return c;
    }
    // Colour attachment i with its draw buffer: source format, four components, storage offset.
    void color(FramebufferDriverConfig& c, unsigned i, Tarn::HAL300::Texture* t, uint32_t format = 5,
               uint32_t offset = 0, bool gamma = false)
    {
        c.presentMask |= 1u << i;
        c.attachments[i].texture = t;
        DB& d = c.drawBufferState.encoded[i];
        d.set(DB::pbeSourceFormat, format);
        d.set(DB::numWrittenComponents, 4);
        d.set(DB::outputPartitionOffset, offset);
        d.set(DB::gammaCorrection, gamma);
        c.drawBufferState.state.set(DBState::enabledBits, c.drawBufferState.state.get(DBState::enabledBits) | (1u << i));
    }
    void resolveTarget(FramebufferDriverConfig& c, unsigned i, Tarn::HAL300::Texture* t)
    {
        c.resolvePresentMask |= 1u << i;
        c.attachments[FramebufferDriverConfig::kResolveBase + i].texture = t;
    }
    std::unique_ptr<FramebufferGen3_3> build(const FramebufferDriverConfig& c, bool singlePass = false)
    {
        return std::make_unique<FramebufferGen3_3>(device.get(), nullptr, c, 64, 64, singlePass);
    }
    // One colour attachment loaded and stored, spilling known: a pass that may take uber variants.
    FramebufferDriverConfig loadedAndStoredPass()
    {
        FramebufferDriverConfig c = config();
        color(c, 0, texture(kRGBA8));
        c.loadLoadMask = c.storeStoreMask = 0x1;
        c.drawBufferState.state.set(DBState::LIBSpillingKnown, 1);
        return c;
    }
    Tarn::DriverProgramState& dp() { return core->driverPrograms(); }
    template <class Program, class Key>
    static auto* cached(Program& program, const Key& key)
    {
        auto* entry = program.variants.find(key);
        return entry ? entry->variant.get() : nullptr;
    }

    StandInCompiler compiler;
    KLNRenderPassDescriptor pass;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
};

TEST_F(FramebufferPrograms, LoadedAndStoredAttachmentKeysNeedNoReload)
{
    ScopedUberSwitch off(true);
    FramebufferDriverConfig c = config();
    color(c, 0, texture(kRGBA8));
    c.loadLoadMask = c.storeStoreMask = 0x1;
    auto fb = build(c);

    // Load word: colour 0 is 2D (code 2), loaded (bit 32).
    EXPECT_EQ(fb->bgoKey.state, 0x0000000100000002ull);
    EXPECT_TRUE(fb->bgoReloadKey == fb->bgoKey);
    ASSERT_NE(fb->bgoVariant, nullptr);
    EXPECT_FALSE(fb->bgoVariant->isUberVariant);
    EXPECT_EQ(fb->getBGOProgramVariant(Framebuffer::kBGOPassStart), fb->bgoVariant);
    EXPECT_EQ(fb->getBGOProgramVariant(Framebuffer::kBGOReload), fb->bgoVariant);
    EXPECT_EQ(fb->bgoDriverTable.partialRenderConfig.state, fb->bgoKey.state);

    // Slot 0: source format 5 in bits 8-12, layout code 2 in bits 16-23, four components in bits 26-28.
    EXPECT_EQ(fb->eotKey.state.w0, 0x10020500u);
    for (unsigned s = 0; s < 16; ++s) EXPECT_EQ(fb->eotKey.state.words[s], 0u) << s;
    EXPECT_EQ(fb->eotKey.state.w17, 0u);
    // X: slot 0 stored; sample word one sample, 8 bytes per sample (bits 4-11), bit 22.
    EXPECT_EQ(fb->eotKey.state.x, 0x0040008100000001ull);
    EXPECT_EQ(fb->eotKey.u, (std::array<uint16_t, 4>{1, 0, 0, 0}));
    EXPECT_TRUE(fb->eotStoreAllKey == fb->eotKey);
    EXPECT_EQ(fb->eotDriverTable.partialRenderConfig.x, fb->eotKey.state.x);
    ASSERT_NE(fb->eotVariant, nullptr);
    EXPECT_EQ(fb->eotVariant, cached(dp().endOfTile, fb->eotKey));
    EXPECT_EQ(fb->eotStoreAllVariant, fb->eotVariant);
    EXPECT_EQ(fb->swEndOfTileVariant, nullptr);
    EXPECT_FALSE(fb->bgoUsesUberVariant);
    EXPECT_FALSE(fb->eotUsesUberVariant);
}

TEST_F(FramebufferPrograms, ClearedAttachmentGetsAReloadVariantForPartialRenders)
{
    ScopedUberSwitch off(true);
    FramebufferDriverConfig c = config();
    color(c, 0, texture(kRGBA8), 5, 0);
    color(c, 1, texture(kRGBA8), 5, 4);
    c.loadLoadMask = 0x1;
    c.loadClearMask = 0x2;
    c.storeStoreMask = 0x3;
    for (bool singlePass : {false, true}) {
        SCOPED_TRACE(singlePass ? "single pass" : "render pass");
        auto fb = build(c, singlePass);
        // Dimension codes 2 and 2 (0xA), clear mask 0x02 (bits 24-31), load mask 0x01 (bits 32-39).
        EXPECT_EQ(fb->bgoKey.state, 0x000000010200000Aull);
        // The reload key loads both enabled buffers and clears none.
        EXPECT_EQ(fb->bgoReloadKey.state, 0x000000030000000Aull);
        ASSERT_NE(fb->bgoVariant, nullptr);
        ASSERT_NE(fb->bgoReloadVariant, nullptr);
        EXPECT_NE(fb->bgoReloadVariant, fb->bgoVariant);
        EXPECT_EQ(fb->bgoReloadVariant, cached(dp().backgroundObject, fb->bgoReloadKey));
        EXPECT_EQ(fb->bgoVariant->companionVariant.load(), fb->bgoReloadVariant);
        EXPECT_EQ(fb->getBGOProgramVariant(Framebuffer::kBGOReload), fb->bgoReloadVariant);
        EXPECT_EQ(fb->bgoDriverTable.partialRenderConfig.state, singlePass ? 0x000000010200000Aull : 0x000000030000000Aull);
        // Colour 1 is cleared and written: w = 0x02 in both bytes.
        EXPECT_EQ(fb->eotKey.u[Framebuffer::kEOTClearedWritten], 0x0202u);
    }
}

TEST_F(FramebufferPrograms, NeverSeenKeyRunsTheUberVariantFirstAndTheExactOneOnceCompiled)
{
    ScopedUberSwitch on(false);
    auto& uses = Tarn::BackgroundObjectProgramVariant::liveUberVariantUses;
    FramebufferDriverConfig c = loadedAndStoredPass();
    const uint64_t before = uses.load();
    const uint64_t passesBefore = core->_telemetry ? core->_telemetry->backgroundObjectUberPasses.load() : 0;

    auto first = build(c);
    ASSERT_NE(first->bgoVariant, nullptr);
    EXPECT_TRUE(first->bgoVariant->isUberVariant);
    EXPECT_TRUE(first->bgoUsesUberVariant);
    EXPECT_EQ(uses.load(), before + 1);
    if (core->_telemetry) {
        EXPECT_EQ(core->_telemetry->backgroundObjectUberPasses.load(), passesBefore + 1);
    }
    // The uber key keeps the colour sample count and slab bits and sets the known-spilling bit.
    const Tarn::BackgroundObjectProgramKey uber = Framebuffer::backgroundObjectUberKey(first->bgoKey.ds.state);
    EXPECT_EQ(uber.ds.state.key, 0x00400000u);
    EXPECT_EQ(uber.state, 1ull << 40);
    EXPECT_EQ(first->bgoVariant, cached(dp().backgroundObject, uber));
    // The key kept is the exact one, whose compile the first pass started.
    EXPECT_EQ(first->bgoKey.state, 0x0000000100000002ull);
    EXPECT_TRUE(first->eotUsesUberVariant);

    // Once the exact compiles have run (blocking requests wait for them), a later pass takes them.
    auto* exact = core->findOrCreateDriverProgramVariant<Tarn::HAL300::BackgroundObjectProgramVariant>(
        dp().backgroundObject, first->bgoKey, {});
    auto* exactStore = core->findOrCreateDriverProgramVariant<Tarn::HAL300::EndOfTileProgramVariant>(
        dp().endOfTile, first->eotKey, {});
    auto second = build(c);
    EXPECT_EQ(second->bgoVariant, exact);
    EXPECT_FALSE(second->bgoVariant->isUberVariant);
    EXPECT_FALSE(second->bgoUsesUberVariant);
    EXPECT_EQ(uses.load(), before + 1);
    EXPECT_EQ(second->eotVariant, exactStore);
    EXPECT_FALSE(second->eotUsesUberVariant);
}

// The live uber uses a pass counts go to its command buffer, which gives them back when its work is done;
// a framebuffer built without one gives them back when it goes.
TEST_F(FramebufferPrograms, UberUsesGoToTheCommandBufferOrBackWithTheFramebuffer)
{
    ScopedUberSwitch on(false);
    auto& bgoUses = Tarn::BackgroundObjectProgramVariant::liveUberVariantUses;
    auto& eotUses = Tarn::EndOfTileProgramVariant::liveUberVariantUses;
    FramebufferDriverConfig c = loadedAndStoredPass();
    const uint64_t bgoBefore = bgoUses.load(), eotBefore = eotUses.load();

    Tarn::CommandBuffer record(*core, nullptr, 0);
    {
        FramebufferGen3_3 fb(device.get(), &record, c, 64, 64, false);
        ASSERT_TRUE(fb.bgoUsesUberVariant);
        ASSERT_TRUE(fb.eotCountedUberUse);
    }
    // The framebuffer went; its uses stay counted with the command buffer's work.
    EXPECT_EQ(record.backgroundObjectUberUses, 1u);
    EXPECT_EQ(record.endOfTileUberUses, 1u);
    EXPECT_EQ(bgoUses.load(), bgoBefore + 1);
    EXPECT_EQ(eotUses.load(), eotBefore + 1);
    core->releaseUberVariantUses(std::exchange(record.backgroundObjectUberUses, 0),
                                 std::exchange(record.endOfTileUberUses, 0));
    EXPECT_EQ(bgoUses.load(), bgoBefore);

    {
        auto alone = build(c);
        ASSERT_TRUE(alone->bgoUsesUberVariant);
        EXPECT_EQ(bgoUses.load(), bgoBefore + 1);
    }
    EXPECT_EQ(bgoUses.load(), bgoBefore);
    EXPECT_EQ(eotUses.load(), eotBefore);
}

// Passes built on two threads at once share the device's caches: each counts its own uber use and the
// exact programs are compiled once.
TEST_F(FramebufferPrograms, PassesBuiltOnTwoThreadsCountTheirUberUsesAndCompileOnce)
{
    ScopedUberSwitch on(false);
    auto& uses = Tarn::BackgroundObjectProgramVariant::liveUberVariantUses;
    FramebufferDriverConfig c = loadedAndStoredPass();
    const uint64_t before = uses.load();
    compiler.service->clearReceivedRequests();
    // The exact compile's answer waits until both passes are built, however slowly the threads run.
    compiler.service->holdUncachedDriverAnswers();
    std::unique_ptr<FramebufferGen3_3> built[2];
    std::thread a([&] { built[0] = build(c); });
    std::thread b([&] { built[1] = build(c); });
    a.join();
    b.join();
    compiler.service->releaseHeldDriverAnswers();
    for (const auto& fb : built) {
        ASSERT_NE(fb->bgoVariant, nullptr);
        EXPECT_TRUE(fb->bgoVariant->isUberVariant);
        ASSERT_NE(fb->eotVariant, nullptr);
    }
    EXPECT_EQ(built[0]->bgoVariant, built[1]->bgoVariant);
    EXPECT_EQ(uses.load(), before + 2);
    size_t exactRequests = 0;
    for (const auto& r : compiler.service->receivedRequests()) {
        std::vector<uint32_t> words(r.keyData ? r.keyData->length() / 4 : 0);
        if (!words.empty()) std::memcpy(words.data(), r.keyData->bytes(), words.size() * 4);
        // The exact background-object key: token 13 and its load word's low half 2.
        exactRequests += words.size() > 2 && (words[0] & 0xff) == 13 && words[2] == 2;
    }
    EXPECT_EQ(exactRequests, 1u);
}

TEST_F(FramebufferPrograms, UberKeysKeepSampleCountAndSlabs)
{
    DBState s;
    s.set(DBState::enabledBits, 0x3);
    s.set(DBState::colorSampleCountPOT, 2);
    s.set(DBState::useSlabs, 1);
    s.set(DBState::outputPartitionSize, 16);
    s.set(DBState::LIBSpilling, 1);
    // Bits 10-11 (2), 22 and 28.
    EXPECT_EQ(Framebuffer::backgroundObjectUberKey(s).ds.state.key, 0x10400800u);
}

TEST_F(FramebufferPrograms, SamplePatternCodesAndTheirKeysNeverTakeUberVariants)
{
    const uint32_t codes[10] = {0, 0, 0, 0, 4, 5, 6, 6, 0, 0};
    for (uint32_t s = 0; s < 10; ++s) EXPECT_EQ(Framebuffer::samplePatternCode(s), codes[s]) << s;

    ScopedUberSwitch on(false);
    auto& uses = Tarn::BackgroundObjectProgramVariant::liveUberVariantUses;
    core->_samplePatternSetting = 5;
    FramebufferDriverConfig c = loadedAndStoredPass();
    const uint64_t before = uses.load();
    auto fb = build(c);
    // Code 5 in bits 41-43.
    EXPECT_EQ(fb->bgoKey.state, 0x00000A0100000002ull);
    ASSERT_NE(fb->bgoVariant, nullptr);
    EXPECT_FALSE(fb->bgoVariant->isUberVariant);
    EXPECT_EQ(uses.load(), before);
}

TEST_F(FramebufferPrograms, StoreLayoutCodes)
{
    struct Case {
        uint32_t kind, flags;
        bool layered;
        uint32_t code;
    };
    const Case cases[] = {
        {1, 0, false, 2}, {2, 0, false, 2}, {2, 2, false, 4}, {3, 0, true, 5}, {4, 0, false, 2}, {4, 0, true, 3},
        {4, 1, true, 3},  {0, 0, false, 0xff}, {5, 0, true, 0xff}, {2, 3, false, 8}, {3, 1, false, 2}, {1, 1, true, 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << k.kind << " flags " << k.flags << " layered " << k.layered);
        EXPECT_EQ(Framebuffer::storeLayoutCode(k.kind, k.flags, k.layered), k.code);
    }
}

TEST_F(FramebufferPrograms, ResolvedMultisampleFormat17GoesToTheSoftwareEndOfTile)
{
    ScopedUberSwitch off(true);
    struct Case {
        const char* name;
        bool deferred;
        uint16_t notStored, deferredSlots, deferredSlotMask;
        uint64_t x;
        uint16_t swNotStored;
        uint64_t swX;
    };
    const Case cases[] = {
        // Resolve only: the colour slot is not stored by its action; both slots leave the regular key.
        // Sample word: 4 samples, 8 bytes per sample, bit 22 (bit 23 in the software key).
        {"resolved", false, 0x101, 0, 0, 0x0040008400000000ull, 0x001, 0x00C0008400000100ull},
        // A deferred store: both slots are stored late by whichever program the store action picks.
        {"deferred", true, 0, 0x101, 0x101, 0x0040008401010101ull, 0, 0x00C0008401010101ull},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FramebufferDriverConfig c = config(4);
        color(c, 0, texture(kRGBA8, 4), 17, 0, true);
        resolveTarget(c, 0, texture(kRGBA8));
        if (k.deferred) c.storeDeferredMask = 0x1;
        else c.resolveMask = 0x1;
        auto fb = build(c);
        // Slot 0: format 17, layout 2, four components. Slot 8 adds the resolve gamma (bit 24) and the
        // software bit (29).
        EXPECT_EQ(fb->eotKey.state.w0, 0x10021100u);
        EXPECT_EQ(fb->eotKey.state.words[7], 0x31021100u);
        EXPECT_EQ(fb->eotKey.u, (std::array<uint16_t, 4>{0x101, k.notStored, k.deferredSlots, 0}));
        EXPECT_EQ(fb->eotKey.state.x, k.x);
        EXPECT_EQ(fb->deferredSlotMask, k.deferredSlotMask);

        ASSERT_NE(fb->swEndOfTileVariant, nullptr);
        EXPECT_EQ(fb->swEndOfTileKey.state.words[7], 0x31021100u);
        EXPECT_EQ(fb->swEndOfTileKey.u, (std::array<uint16_t, 4>{0x101, k.swNotStored, k.deferredSlotMask, 0}));
        EXPECT_EQ(fb->swEndOfTileKey.state.x, k.swX);
        EXPECT_EQ(fb->swEndOfTileVariant, cached(dp().swEndOfTile, fb->swEndOfTileKey));
        EXPECT_EQ(fb->swEndOfTileVariant->dispatchWords[1] & 0xffff, 0x101u);
    }
}

TEST_F(FramebufferPrograms, StorageOutsideTheImageBlockSendsEveryWrittenSlotToSoftware)
{
    ScopedUberSwitch off(true);
    struct Case {
        const char* name;
        uint32_t dontCare;
        uint16_t software;
        uint64_t swX;
    };
    const Case cases[] = {
        {"both stored", 0, 0x3, 0x00C0008100000003ull},
        // Colour 0 lies outside but is not stored: without a resolve slot it still trips the check.
        {"outside one not stored", 0x1, 0x2, 0x00C0008100000002ull},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FramebufferDriverConfig c = config();
        color(c, 0, texture(kRGBA8), 5, 8);  // offset 8 of an 8-byte image block: outside it
        color(c, 1, texture(kRGBA8), 5, 0);
        c.storeStoreMask = 0x3 & ~k.dontCare;
        c.storeDontCareMask = k.dontCare;
        auto fb = build(c);
        // Slot 0 lies in image-block length 1 (bits 0-7).
        EXPECT_EQ(fb->eotKey.state.w0, 0x10020501u);
        EXPECT_EQ(fb->eotKey.u, (std::array<uint16_t, 4>{0x3, 0xffff, 0, 0}));
        EXPECT_EQ(fb->eotKey.state.x, 0x0040008100000000ull);
        ASSERT_NE(fb->swEndOfTileVariant, nullptr);
        EXPECT_EQ(fb->swEndOfTileKey.u, (std::array<uint16_t, 4>{k.software, 0, 0, 0}));
        EXPECT_EQ(fb->swEndOfTileKey.state.x, k.swX);
    }
}

TEST_F(FramebufferPrograms, StoreAllKeyStoresEveryColourSlotAndResolvesNothing)
{
    ScopedUberSwitch off(true);
    FramebufferDriverConfig c = config(4);
    color(c, 0, texture(kRGBA8, 4));
    resolveTarget(c, 0, texture(kRGBA8));
    color(c, 1, texture(kRGBA8, 4), 5, 4);
    c.storeStoreMask = 0x1;  // colour 0 stored and resolved
    c.resolveMask = 0x1;
    c.storeDeferredMask = 0x2;  // colour 1 decided late
    for (bool singlePass : {false, true}) {
        SCOPED_TRACE(singlePass ? "single pass" : "render pass");
        auto fb = build(c, singlePass);
        EXPECT_EQ(fb->eotKey.u, (std::array<uint16_t, 4>{0x103, 0, 0x2, 0}));
        // Stored 0x103, deferred 0x2 in the high half; 4 samples of 8 bytes.
        EXPECT_EQ(fb->eotKey.state.x, 0x0040008400020103ull);
        EXPECT_EQ(fb->eotStoreAllKey.u, (std::array<uint16_t, 4>{0x3, 0, 0, 0}));
        EXPECT_EQ(fb->eotStoreAllKey.state.x, 0x0040008400000003ull);
        EXPECT_EQ(fb->eotStoreAllKey.state.words[7], fb->eotKey.state.words[7]);
        EXPECT_EQ(fb->eotDriverTable.partialRenderConfig.x, singlePass ? 0x0040008400020103ull : 0x0040008400000003ull);
        ASSERT_NE(fb->eotStoreAllVariant, nullptr);
        EXPECT_EQ(fb->eotStoreAllVariant, cached(dp().endOfTile, fb->eotStoreAllKey));
        EXPECT_EQ(fb->getEOTProgramVariant(Framebuffer::kEOTStoreAll), fb->eotStoreAllVariant);
    }
}

TEST_F(FramebufferPrograms, DepthOnlyPassHasTheAllZeroEndOfTileKey)
{
    ScopedUberSwitch off(true);
    FramebufferDriverConfig c = config();
    c.attachments[FramebufferDriverConfig::kDepth].texture = texture(kDepth32);
    c.presentMask = 0;
    auto fb = build(c);
    EXPECT_TRUE(fb->eotKey == Tarn::EndOfTileProgramKey{});
    EXPECT_EQ(fb->eotKey.u, (std::array<uint16_t, 4>{0, 0, 0, 0}));
    EXPECT_TRUE(fb->eotStoreAllKey == fb->eotKey);
    EXPECT_EQ(fb->eotVariant, cached(dp().endOfTile, Tarn::EndOfTileProgramKey{}));
    EXPECT_EQ(fb->swEndOfTileVariant, nullptr);
}

TEST_F(FramebufferPrograms, VariantKindsAndTheDeviceDefaults)
{
    ScopedUberSwitch off(true);
    FramebufferDriverConfig c = config();
    color(c, 0, texture(kRGBA8));
    c.storeStoreMask = 0x1;
    auto fb = build(c);
    GantrySetDeviceTracingForTesting(true);
    GantryClearTraceEventsForTesting();

    auto* bgoDefault = fb->getBGOProgramVariant(Framebuffer::kBGODeviceDefault);
    ASSERT_NE(bgoDefault, nullptr);
    EXPECT_EQ(bgoDefault, cached(dp().backgroundObject, Tarn::BackgroundObjectProgramKey{}));
    auto* eotDefault = fb->getEOTProgramVariant(Framebuffer::kEOTDeviceDefault);
    ASSERT_NE(eotDefault, nullptr);
    EXPECT_EQ(eotDefault, cached(dp().endOfTile, Tarn::EndOfTileProgramKey{}));
    EXPECT_EQ(fb->getEOTProgramVariant(Framebuffer::kEOTPassEnd), fb->eotVariant);
    EXPECT_EQ(fb->getEOTProgramVariant(Framebuffer::kEOTPopulated), fb->eotPopulatedVariant);
    EXPECT_NE(fb->eotPopulatedVariant, nullptr);
    EXPECT_EQ(fb->getEOTProgramVariant(Framebuffer::EOTProgramVariantType(3)), nullptr);
    EXPECT_EQ(fb->getEOTProgramVariant(Framebuffer::EOTProgramVariantType(4)), nullptr);
    EXPECT_EQ(fb->getBGOProgramVariant(Framebuffer::BGOProgramVariantType(3)), nullptr);

    // 548/549 around the background-object lookup and 550/551 around the end-of-tile one, each with the
    // framebuffer as its value.
    std::vector<uint32_t> codes;
    for (const auto& ev : GantryRecordedTraceEventsForTesting()) {
        if (ev.code < 548 || ev.code > 551) continue;
        codes.push_back(ev.code);
        EXPECT_EQ(ev.words[1], reinterpret_cast<uint64_t>(fb.get()));
    }
    EXPECT_EQ(codes, (std::vector<uint32_t>{548, 549, 550, 551}));
}

TEST_F(FramebufferPrograms, RegisterMaximaCoverBothProgramKinds)
{
    ScopedUberSwitch off(true);
    TKCCannedProgram load, store;
    load.code.assign(24, 0);
    store.code.assign(24, 0);
    // The figures of the programs' module tables: temporary registers and stack bytes.
    load.moduleProgram.u32[TKCMetadata::Program::kTemporaryRegisters] = 12;
    load.moduleProgram.u32[TKCMetadata::Program::kSpillBytes] = 64;
    store.moduleProgram.u32[TKCMetadata::Program::kTemporaryRegisters] = 20;
    compiler.service->registerProgram(TKCStreamTokenBackgroundObjectProgram, load);
    compiler.service->registerProgram(TKCStreamTokenEndOfTileProgram, store);
    FramebufferDriverConfig c = config();
    color(c, 0, texture(kRGBA8));
    c.storeStoreMask = 0x1;
    auto fb = build(c);
    EXPECT_EQ(fb->maxRegisterCounts[0], 20u);
    EXPECT_EQ(fb->maxRegisterCounts[2], 64u);
}

TEST_F(FramebufferPrograms, DefaultVariantThatCannotBeMadeStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FramebufferDriverConfig c = config();
    color(c, 0, texture(kRGBA8));
    c.storeStoreMask = 0x1;
    auto fb = build(c);
    EXPECT_DEATH(
        {
            TKCCompileFault fault;
            fault.error = KLNCompilerErrorCompilationError;
            compiler.service->injectFault(fault);
            // The all-zero key is precompiled: its failed compile completes at once and stays failed.
            core->tryFindOrCreateDriverProgramVariant<Tarn::HAL300::BackgroundObjectProgramVariant>(
                dp().backgroundObject, Tarn::BackgroundObjectProgramKey{}, {});
            fb->getBGOProgramVariant(Framebuffer::kBGODeviceDefault);
        },
        "returnVariant != nullptr");
}

}  // namespace
