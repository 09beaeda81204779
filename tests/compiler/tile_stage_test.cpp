// The tile stage: its key (colour mask, mutable tile buffers, sample counts), the threads-per-threadgroup
// limits of its variants, which failures are compiled again, its telemetry, trace and archive road, and
// the holder shared by concurrent creations.
#include <gtest/gtest.h>

#include <thread>

#include "compiler/user_tile_shader_factory.h"
#include "platform/gantry/stage_trace.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/programs/gather_test_support.h"

namespace TarnTest {
namespace {

using TileResult = StageResult<Tarn::HAL300::TileProgramVariant>;
using DBS = _TKCDrawBufferStateInternal;
using FF = _TKCFragmentContextStateSorrel::Flags;
using CF = _TKCCommonContextStateSorrel;

TEST(TileVariantLimits, UsableThreadsAreAnEvenRectangleWithinTheDeclaredLimit)
{
    struct Case {
        uint32_t declared;
        uint32_t usable;
    };
    // Each result is the area of the largest rectangle with even sides that fits, and the values
    // here agree with sides of at most 32: 1000 gives 960, 32 by 30, as 32 by 32 would be 1024,
    // and 500 gives 484, 22 by 22. Below 4 not even 2 by 2 fits, so 0 is left. A declared 0 means
    // no limit and gives the full 1024, which also caps larger values.
    const Case cases[] = {{1000, 960}, {0, 1024}, {100, 100}, {513, 512}, {3, 0},   {4, 4},     {1024, 1024},
                          {5000, 1024}, {200, 200}, {1, 0},    {2, 0},     {5, 4},   {33, 32},   {255, 252},
                          {500, 484},   {512, 512}, {1023, 960}, {2048, 1024}};
    for (const Case& c : cases)
        EXPECT_EQ(Tarn::TileProgramVariant::usableThreadsPerThreadgroup(c.declared), c.usable) << c.declared;
}

// The fixture works one level below pipeline creation: key() computes a program key without
// compiling, and run() asks the factory for a variant and gathers what the callback reports.
// Registered replies and injected faults decide how the service answers.
class TileStage : public StageFactoryTest {
protected:
    void TearDown() override
    {
        // The variants go with their program, while the device whose heaps hold them is alive.
        for (auto& d : descriptors)
            if (d->tileFunction()) d->tileFunction()->setVendorPrivate(nullptr);
        descriptors.clear();
        tileFactoryOwner.reset();
        StageFactoryTest::TearDown();
    }
    Ref<KLNTileRenderPipelineDescriptor> descriptor(const std::string& name = "tile")
    {
        auto d = makeRef<KLNTileRenderPipelineDescriptor>();
        d->setTileFunction(newFunction(name, KLNFunctionTypeFragment));
        d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
        descriptors.push_back(d);
        return d;
    }
    Tarn::TileProgramKey key(const KLNTileRenderPipelineDescriptor& d, uint64_t options = 0)
    {
        return Tarn::UserTileShaderFactory::tileProgramKey(d, *device, options, {});
    }
    // Creates a variant in either form and waits for the callback, so callers see one finished
    // result whether or not async is set. A failure is returned as a null variant with error and
    // message.
    TileResult run(const KLNTileRenderPipelineDescriptor& d, uint64_t options = 0, KLNBinaryArchive* destination = nullptr,
                   bool async = false)
    {
        // Looked up from the tile function, so repeated runs of one descriptor meet in the same
        // program and its cache.
        Tarn::HAL300::TileProgram* program = tileFactory.tileProgramForFunction(d.tileFunction().get());
        EXPECT_TRUE(program);
        TileResult result;
        CallCounter done;
        tileFactory.createTileProgramVariant(
            d, device.get(), options, destination, nullptr, {}, program, async, nullptr,
            [&](Tarn::HAL300::TileProgramVariant* v, Tarn::ReflectionKey k, KLNMutableDictionary* stats, uint64_t error,
                const std::optional<std::string>& message) {
                result = {v, Ref<KLNMutableDictionary>(stats), error, message, k};
                done.hit();
            });
        EXPECT_TRUE(done.waitFor(1));
        return result;
    }
    // Sets the reply for tile compiles from here on, replacing one registered earlier in the test.
    // It changes only later compiles: a function already compiled keeps its variant for the same
    // key, so a test with a new reply also needs a new function.
    void registerTile(std::function<void(TKCCannedProgram&)> edit = {})
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(32, 0x5A);
        if (edit) edit(p);
        registerProgram(TKCStreamTokenTileProgram, std::move(p));
    }

    std::vector<Ref<KLNTileRenderPipelineDescriptor>> descriptors;
    std::unique_ptr<Tarn::UserTileShaderFactory> tileFactoryOwner =
        std::make_unique<Tarn::UserTileShaderFactory>(&compiler, kStageTraceId, true);
    Tarn::UserTileShaderFactory& tileFactory = *tileFactoryOwner;
};

TEST_F(TileStage, ColourMaskAndMutableTileBuffers)
{
    auto d = descriptor();
    // Attachments 0 (from descriptor()) and 3 have a format and set bits 0 and 3, which is 0x09;
    // attachment 5 with format 0 stays out.
    d->colorAttachments()->objectAtIndexedSubscript(3)->setPixelFormat(80);
    d->colorAttachments()->objectAtIndexedSubscript(5)->setPixelFormat(0);
    d->tileBuffers()->objectAtIndexedSubscript(0)->setMutability(KLNMutabilityMutable);
    d->tileBuffers()->objectAtIndexedSubscript(7)->setMutability(KLNMutabilityImmutable);
    d->tileBuffers()->objectAtIndexedSubscript(30)->setMutability(KLNMutabilityMutable);
    const Tarn::TileProgramKey k = key(*d);
    // Red, green, blue and alpha enable bytes 0x09 each (attachments 0 and 3), maskUnknown 0.
    EXPECT_EQ(k.cs.colorMaskState.key, 0x09090909ull);
    // Bits 0 and 30 for the two mutable buffers: 0x40000000 + 1 = 0x40000001. The immutable buffer
    // 7 sets no bit.
    EXPECT_EQ(k.cs.mutableBuffers, 0x40000001ull);
    // The identity mapping: the four-bit field at position i holds i.
    EXPECT_EQ(k.cs.remap.key, 0x76543210u);
    EXPECT_EQ(k.ds.state.get(DBS::enabledBits), 0x09u);
    EXPECT_EQ(k.cs.fragmentState.key, 0u);
    EXPECT_EQ(k.cs.pcf.key, 0u);
}

TEST_F(TileStage, KeyFieldsFromDescriptorAndOptions)
{
    struct Case {
        const char* name;
        uint64_t rounding;
        uint64_t options;
        uint32_t roundingField;
        uint64_t nonReflection;
        bool statistics;
        bool instrumentation;
    };
    // In the last case the options come to 0xC1050000. The bits 0x10000 and 0x1000000 become the
    // statistics and instrumentation flags and are taken out, which leaves 0xC0040000 as the kept
    // options. A rounding mode of 3 is outside the known ones and falls back to 0.
    const Case cases[] = {
        {"default", 0, 0, 0, 0, false, false},
        {"toward zero", 2, 0, 2, 0, false, false},
        {"nearest even", 1, 0, 1, 0, false, false},
        {"unknown mode 3", 3, 0, 0, 0, false, false},
        {"statistics and high bits kept", 0, 0xC0040000ull | 0x1000000 | 0x10000, 0, 0xC0040000ull, true, true},
    };
    for (const Case& c : cases) {
        auto d = descriptor();
        d->setTextureWriteRoundingMode(static_cast<KLNTextureWriteRoundingMode>(c.rounding));
        // 0x100000200 does not fit in 32 bits, so a key that kept or clamped the whole value would
        // differ from the expected 0x200, which is 512.
        d->setMaxTotalThreadsPerThreadgroup(0x100000200ull);
        d->setThreadgroupSizeMatchesTileSize(true);
        const Tarn::TileProgramKey k = key(*d, c.options);
        EXPECT_EQ(k.cs.flags.get(FF::textureWriteFPRoundingMode), c.roundingField) << c.name;
        EXPECT_EQ(k.non_reflection_pipeline_options, c.nonReflection) << c.name;
        EXPECT_EQ(k.cs.common.get(CF::genCompilerStatistics), c.statistics) << c.name;
        EXPECT_EQ(k.cs.common.get(CF::debugInstrumentationEnabled), c.instrumentation) << c.name;
        // Never the driver's compiler options; the low 32 bits of the thread limit.
        EXPECT_EQ(k.cs.common.get(CF::maxTempRegisters), 0u) << c.name;
        EXPECT_EQ(k.ts.maxTotalThreadsPerThreadgroup, 0x200u) << c.name;
        EXPECT_EQ(k.ts.flags.key, 1u) << c.name;
        EXPECT_FALSE(k.cs.flags.get(FF::supportExternalVisibleFunctions)) << c.name;
    }
    auto linking = descriptor();
    linking->setSupportAddingBinaryFunctions(true);
    const Tarn::TileProgramKey k = key(*linking);
    EXPECT_TRUE(k.cs.flags.get(FF::supportExternalVisibleFunctions));
    EXPECT_TRUE(k.cs.common.get(CF::mayLinkBinaryFunctions));
}

TEST_F(TileStage, KernelTileFunctionsUseTheColourSampleCount)
{
    struct Case {
        KLNFunctionType type;
        uint64_t sampleCount, rasterSamples, colorSamples;
        uint32_t samplePOT, colorPOT;
    };
    // The key holds powers of two, so 4 samples are stored as 2. For fragment functions a raster
    // count of 0 falls back to the sample count, and so does a colour count of 0: 4, 0, 2 gives 2
    // and 1. For kernel functions the colour count fills both fields, so 4, 8, 1 gives 0 and 0
    // although 8 raster samples are set.
    const Case cases[] = {
        {KLNFunctionTypeFragment, 4, 0, 0, 2, 2},
        {KLNFunctionTypeFragment, 4, 0, 2, 2, 1},
        {KLNFunctionTypeFragment, 1, 4, 2, 2, 1},
        {KLNFunctionTypeKernel, 4, 0, 2, 1, 1},
        {KLNFunctionTypeKernel, 4, 8, 1, 0, 0},
    };
    for (const Case& c : cases) {
        auto d = descriptor();
        d->tileFunction()->setFunctionType(c.type);
        d->setSampleCount(c.sampleCount);
        d->setRasterSampleCount(c.rasterSamples);
        d->setColorSampleCount(c.colorSamples);
        const Tarn::TileProgramKey k = key(*d);
        EXPECT_EQ(k.ds.state.get(DBS::sampleCountPOT), c.samplePOT) << c.type << " " << c.sampleCount;
        EXPECT_EQ(k.ds.state.get(DBS::colorSampleCountPOT), c.colorPOT) << c.type << " " << c.sampleCount;
    }
}

TEST_F(TileStage, ThreadLimitsFromTheKeyOrTheReply)
{
    struct Case {
        const char* name;
        uint64_t descriptorLimit;
        std::optional<TKCTableFields> archTile;
        uint32_t declared, usable;
        bool telemetry;
    };
    TKCTableFields limit200;
    // Entry 3 carries the reply's thread limit, and byte 4 the flag that ends up in the variant's
    // tile_flag.
    limit200.u32[3] = 200;
    limit200.u8[4] = 1;
    // A reply table replaces the descriptor's limit even when it sets none: 512 in the descriptor
    // with an empty table gives declared 0 and so 1024 usable. With no table, the descriptor's
    // value stands.
    const Case cases[] = {
        {"descriptor 1000", 1000, std::nullopt, 1000, 960, false},
        {"descriptor 0", 0, std::nullopt, 0, 1024, false},
        {"descriptor 100", 100, std::nullopt, 100, 100, false},
        {"descriptor 513", 513, std::nullopt, 513, 512, false},
        {"descriptor 3", 3, std::nullopt, 3, 0, false},
        {"reply limit replaces the descriptor's", 1000, limit200, 200, 200, true},
        {"reply table without a limit reads 0", 100, TKCTableFields{}, 0, 1024, false},
        {"reply table without a limit over a key's 512", 512, TKCTableFields{}, 0, 1024, false},
        {"descriptor 480", 480, std::nullopt, 480, 480, false},
    };
    for (const Case& c : cases) {
        registerTile([&](TKCCannedProgram& p) { p.archTile = c.archTile; });
        // The case name is the function's name, so each round compiles a function of its own and
        // does not get the variant of the round before.
        auto d = descriptor(c.name);
        d->setMaxTotalThreadsPerThreadgroup(c.descriptorLimit);
        const TileResult r = run(*d);
        ASSERT_TRUE(r.variant) << c.name << r.message.value_or("");
        EXPECT_EQ(r.variant->threadgroup_limit, c.declared) << c.name;
        EXPECT_EQ(r.variant->max_total_threads_per_threadgroup, c.usable) << c.name;
        EXPECT_EQ(r.variant->tile_flag, c.telemetry) << c.name;
        EXPECT_EQ(r.variant->name, std::string(c.name) + " label");
        EXPECT_TRUE(r.variant->finalized) << c.name;
    }
}

TEST_F(TileStage, SameKeyCompilesOnceAndNewReflectionAsksForReflectionOnly)
{
    auto d = descriptor();
    const TileResult first = run(*d);
    ASSERT_TRUE(first.variant) << first.message.value_or("");
    // Statistics come with the run that compiled; the repeat below is served from the cache and
    // has none.
    EXPECT_TRUE(first.statistics);
    const TileResult second = run(*d);
    EXPECT_EQ(second.variant, first.variant);
    EXPECT_FALSE(second.statistics);
    EXPECT_EQ(compiles(), 1u);
    // The new option changes what reflection is needed but not the code: the variant is the same,
    // no compile is added and one reflection request goes out.
    EXPECT_EQ(run(*d, 0x10000).variant, first.variant);
    EXPECT_EQ(compiles(), 1u);
    EXPECT_EQ(service->requestCount(RequestKind::Reflection), 1u);
    // Another colour format is another key.
    d->colorAttachments()->objectAtIndexedSubscript(1)->setPixelFormat(70);
    EXPECT_NE(run(*d).variant, first.variant);
    EXPECT_EQ(compiles(), 2u);
}

TEST_F(TileStage, RequestCarriesNoTimeOutAndTheFrameworkData)
{
    auto d = descriptor();
    auto script = KLNData::dataWithBytes(std::vector<uint8_t>{1, 2, 3});
    d->setPipelineScript(script);
    // Two bytes against the script's three, so the length check below tells which of them travels
    // as the framework data.
    d->setSerializedTileData(KLNData::dataWithBytes(std::vector<uint8_t>{9, 9}));
    ASSERT_TRUE(run(*d).variant);
    const auto requests = service->receivedRequests();
    ASSERT_FALSE(requests.empty());
    const auto& received = requests.back();
    ASSERT_TRUE(received.request);
    EXPECT_EQ(received.request->timeoutInSeconds(), 0u);
    EXPECT_FALSE(received.pipelineCache);
    EXPECT_TRUE(received.request->kirScript());
    ASSERT_TRUE(received.request->frameworkData());
    EXPECT_EQ(received.request->frameworkData()->length(), 2u);
    // No reflection asked: the "no reflection" marker is added to options | 3.
    EXPECT_EQ(received.request->pipelineOptions(), 0x8003u);
}

// Archive-only failures and time-outs are compiled again by the next request; other failures are kept.
TEST_F(TileStage, WhichFailuresAreRetried)
{
    struct Case {
        const char* name;
        bool archiveOnly;
        TKCCompileFault fault;
        // One means that the second run was answered with the kept failure, two that it compiled
        // again.
        size_t compilesAfterTwo;
    };
    const Case cases[] = {
        {"compile error", false, TKCCompileFault{.error = 2, .message = "no"}, 1},
        {"time-out", false, TKCCompileFault{.error = 3, .message = "late"}, 2},
        {"archive-only compile error", true, TKCCompileFault{.error = 2, .message = "no"}, 2},
    };
    for (const Case& c : cases) {
        service->clearReceivedRequests();
        auto d = descriptor(c.name);
        uint64_t options = 0;
        if (c.archiveOnly) {
            // Fail on an archive miss, with an archive to look in.
            d->setBinaryArchives({makeRef<KLNBinaryArchive>()});
            options = 0x4;
        }
        // The fault is spent on one compile, so a second compile, where there is one, succeeds.
        // That is why the retried cases end with a variant.
        service->injectFault(c.fault);
        const TileResult first = run(*d, options);
        EXPECT_FALSE(first.variant) << c.name;
        EXPECT_EQ(first.error, c.fault.error) << c.name;
        EXPECT_EQ(first.message, c.fault.message) << c.name;
        const TileResult second = run(*d, options);
        EXPECT_EQ(compiles(), c.compilesAfterTwo) << c.name;
        if (c.compilesAfterTwo == 1)
            EXPECT_EQ(second.message, first.message) << c.name;
        else
            EXPECT_TRUE(second.variant) << c.name;
    }
}

TEST_F(TileStage, StackLimit)
{
    struct Case {
        uint32_t spill;
        bool largeStack;
        bool fails;
    };
    // The first three cases sit on the border: 261092 spill bytes fit and 261093 do not, unless
    // the program has the large-stack flag. 4177473 is too much even with it.
    const Case cases[] = {{261092, false, false}, {261093, false, true}, {261093, true, false}, {4177473, true, true}};
    int n = 0;
    for (const Case& c : cases) {
        registerTile([&](TKCCannedProgram& p) {
            p.moduleProgram.u32[P::kSpillBytes] = c.spill;
            p.moduleProgram.flags[P::kLargeStack] = c.largeStack;
        });
        // The limit is checked on the reply, which is not in the key, so a reused function would
        // return the earlier result; the counter gives each case its own name and function.
        const TileResult r = run(*descriptor("stack" + std::to_string(n++)));
        EXPECT_EQ(r.variant == nullptr, c.fails) << c.spill;
        if (c.fails) {
            EXPECT_EQ(r.error, 2u);
            EXPECT_EQ(r.message, "Tile function exceeds available stack space");
        }
    }
}

// The tile stage's driver words, by kind, pinned as raw entry words (section in bits 29-31).
TEST(TileVariantDriverWords, KindsWriteTheTileTableWords)
{
    struct Case {
        uint32_t kind;
        uint32_t value;
        std::vector<uint32_t> words;
    };
    // An entry word has the section in its top three bits and the word index below: 0x40000040 is
    // section 2, word 64, and 0xC0000006 is section 6, word 6. For kind 131 the value's own top
    // bits are dropped, so 0xE0000005 becomes 0x80000005, section 4, word 5. For kind 43 the bit
    // 0x00100000 is cut off and 168 + 2 = 170.
    const Case cases[] = {
        {12, 2, {0x40000040, 0x40000041, 0x40000042, 0x40000043}},  // texture record 2's words 0-3
        {93, 0x00400003, {0}},                                     // a constant sampler: word 0
        {98, 1, {0x60000008, 0x60000009}},
        {109, 3, {0xC0000006}},
        {131, 0xE0000005, {0x80000005}},
        {64, 0, {4, 5}},
        {105, 0, {6, 7}},
        {140, 0, {10}},
        {43, 0x00100002, {170}},  // 168 + the low 20 bits
        {111, 0, {459}},
        {56, 0, {462}},
        {55, 0, {465}},
        // Fragment-only kinds write nothing in a tile shader.
        {75, 0, {}},
        {24, 0, {}},
        {27, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::array<Tarn::DriverArgumentOffset, 4> out{};
        // A kind the tile stage ignores still returns true; false is what a destination that is
        // too short gives, as with kind 142 below.
        ASSERT_TRUE(Tarn::TileProgramVariant::offsetForConstantType(out, c.kind, c.value));
        std::vector<uint32_t> written;
        for (size_t i = 0; i < c.words.size(); ++i) written.push_back(out[i].word);
        EXPECT_EQ(written, c.words);
        for (size_t i = c.words.size(); i < out.size(); ++i) EXPECT_EQ(out[i].word, 0u) << i;
    }
    // Kind 142: 256 words, 203 to 458; it does not fit a shorter destination and writes nothing there.
    std::vector<Tarn::DriverArgumentOffset> wide(257);
    ASSERT_TRUE(Tarn::TileProgramVariant::offsetForConstantType(wide, 142, 0));
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(wide[i].word, 203 + i) << i;
    EXPECT_EQ(wide[256].word, 0u);
    // One entry too few: the call refuses before it writes, so even entry 0 stays 0.
    std::vector<Tarn::DriverArgumentOffset> narrow(255);
    EXPECT_FALSE(Tarn::TileProgramVariant::offsetForConstantType(narrow, 142, 0));
    EXPECT_EQ(narrow[0].word, 0u);
}

// A tile variant is finalized as it is made: a driver-argument area of 24 bytes gives 6 driver words;
// one of 65,537 words does not fit a gather list and fails the stage with the internal compile error.
TEST_F(TileStage, FinalizeBuildsTheGatherListsOrFailsWhenTheyDoNotFit)
{
    registerTile([](TKCCannedProgram& p) { p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 24; });
    const TileResult fits = run(*descriptor("fits"));
    ASSERT_TRUE(fits.variant);
    EXPECT_EQ(fits.variant->gather.driver_gather_words, 6u);
    EXPECT_EQ(fits.variant->binding_remap, nullptr);

    registerTile([](TKCCannedProgram& p) { p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * 65537; });
    const TileResult tooWide = run(*descriptor("too wide"));
    EXPECT_EQ(tooWide.variant, nullptr);
    EXPECT_EQ(tooWide.error, 2u);
    EXPECT_EQ(tooWide.message, "Internal error during function compilation");
}

// The variant links under its load table's entry name: a reply without the load table fails the stage
// with the internal compile error instead of making a variant.
TEST_F(TileStage, ReplyWithoutLoadTableIsRefused)
{
    registerTile([](TKCCannedProgram& p) { p.withLinkMetadata = false; });
    const TileResult r = run(*descriptor("no load table"));
    EXPECT_EQ(r.variant, nullptr);
    EXPECT_EQ(r.error, 2u);
    EXPECT_EQ(r.message, "Internal error during function compilation");
}

// Special bindings of a tile reply go through the tile table at finalize.
TEST_F(TileStage, FinalizeWritesTheTileDriverWords)
{
    registerTile([](TKCCannedProgram& p) {
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 16;
        // Builds one special binding; position is the index of the driver word that receives the
        // binding's table word.
        auto binding = [](uint8_t kind, int32_t value, uint32_t position) {
            TKCTableFields b;
            b.u8[TKCMetadata::SpecialBinding::kKind] = kind;
            b.i32[TKCMetadata::SpecialBinding::kValue] = value;
            b.u32[TKCMetadata::SpecialBinding::kPosition] = position;
            return b;
        };
        // A negative texture bind point writes nothing; kind 75 is a fragment kind.
        p.moduleProgram.tableVectors[P::kSpecialBindings] = {binding(13, -1, 0), binding(43, 1, 1), binding(75, 0, 2),
                                                             binding(107, 0, 3)};
    });
    const TileResult r = run(*descriptor("driver words"));
    ASSERT_TRUE(r.variant) << r.message.value_or("");
    // Position 1 is 168 + 1 = 169 from kind 43, and position 3 is 9 from kind 107. Positions 0 and
    // 2 stay 0 because their bindings write nothing, which neither disturbs their neighbours nor
    // fails the stage.
    EXPECT_EQ(gatheredEntryWords(r.variant->gather.driver_gatherer), (std::vector<uint32_t>{0, 169, 0, 9}));
}

TEST_F(TileStage, TelemetryAndTraceEvents)
{
    GantryClearTraceEventsForTesting();
    GantrySetDeviceTracingForTesting(true);
    registerTile();
    ASSERT_TRUE(run(*descriptor("plain")).variant);
    EXPECT_EQ(telemetry.usage[1].load(), 0x20000000ull);
    EXPECT_EQ(telemetry.usage[0].load(), 0x1ull);
    TKCTableFields flagged;
    flagged.u8[4] = 1;
    registerTile([&](TKCCannedProgram& p) { p.archTile = flagged; });
    ASSERT_TRUE(run(*descriptor("flagged")).variant);
    // The usage words collect bits over the test: bit 0 stays set from the plain variant, and the
    // flagged one adds bit 56 through its reply's byte 4.
    EXPECT_EQ(telemetry.usage[0].load(), 0x1ull | (1ull << 56));

    size_t starts = 0, ends = 0;
    for (const GantryTraceEventRecord& e : GantryRecordedTraceEventsForTesting()) {
        // Only compile events with this fixture's trace id count; other records are skipped. Each
        // of the two compiles must give one start and one end.
        if (e.eventClass != kGantryTraceClassCompile || e.words[0] != kStageTraceId) continue;
        starts += e.code == kGantryTraceTileCompileStart;
        ends += e.code == kGantryTraceTileCompileEnd;
    }
    EXPECT_EQ(starts, 2u);
    EXPECT_EQ(ends, 2u);
}

TEST_F(TileStage, ArchiveRoadReportsMappedErrors)
{
    auto d = descriptor();
    auto archive = makeRef<KLNBinaryArchive>();
    Ref<KLNError> error;
    EXPECT_TRUE(tileFactory.addTileRenderPipelineFunctionsToArchive(*d, device.get(), 0, archive.get(), &error));
    EXPECT_FALSE(error);
    struct Case {
        int64_t compilerError;
        int64_t code;
    };
    // The same mapping as for pipeline creation: 1, 2 and 3 give 2, 3 and 4, and 7 gives 5.
    const Case cases[] = {{1, 2}, {2, 3}, {3, 4}, {7, 5}};
    int n = 0;
    for (const Case& c : cases) {
        auto failing = descriptor("failing" + std::to_string(n++));
        service->injectFault(TKCCompileFault{.error = c.compilerError, .message = "broken tile"});
        // Reset so that the error asserted below is from this round and not left over from the one
        // before.
        error = nullptr;
        EXPECT_FALSE(tileFactory.addTileRenderPipelineFunctionsToArchive(*failing, device.get(), 0, archive.get(), &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code) << c.compilerError;
        EXPECT_EQ(error->domain(), "TarnKilnSorrel");
        EXPECT_EQ(error->localizedDescription(), "broken tile");
    }
}

TEST_F(TileStage, ConcurrentCreationsShareOneHolderAndOneCompile)
{
    registerTile();
    // A delay of 30 ms on an asynchronous compile gives the other threads time to arrive while it
    // runs. The checks hold for late arrivals as well, since they find the finished variant in the
    // cache.
    service->injectFault(TKCCompileFault{.asyncDelayNs = 30'000'000});
    auto d = descriptor();
    TileResult results[3];
    std::thread threads[3];
    // Only the first thread uses the asynchronous form, so both forms meet in one holder. i is
    // captured by value because the loop changes it, and each thread writes its own result slot,
    // read only after the joins.
    for (int i = 0; i < 3; ++i) threads[i] = std::thread([&, i] { results[i] = run(*d, 0, nullptr, i == 0); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(results[0].variant);
    EXPECT_EQ(results[0].variant, results[1].variant);
    EXPECT_EQ(results[0].variant, results[2].variant);
    EXPECT_EQ(compiles(), 1u);
}

}  // namespace
}  // namespace TarnTest
