// Fragment variants through the stand-in compiler: one compile per key, reflection-only requests, the
// reply checks and their messages, which failures are retried, usage telemetry and trace events.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "compiler/tarn_compiler.h"
#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/gantry/stage_trace.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/device/device_fixture.h"

namespace {

using namespace TarnTest;
using Tarn::UserCommonShaderFactory;
using Kind = TarnCompilerCoreService::RequestKind;
namespace P = TKCMetadata::Program;

constexpr uint64_t kTraceId = 0x7733;
// Each table row registers its own canned program under this one token and counts on the newest
// one answering. Registering a program does not change the pipeline key, so a row also needs a key
// of its own to see it.
constexpr uint8_t kFragmentToken = 4;

// Copy of what the completion callback reported. If the callback never ran, error stays 0 and
// message stays empty, just as after a success; only the null variant and calls == 0 tell the two
// apart.
struct Outcome {
    Tarn::HAL300::FragmentProgramVariant* variant = nullptr;
    uint64_t error = 0;
    std::optional<std::string> message;
    bool hadStatistics = false;
    int calls = 0;
};

// Fixture that drives the fragment path from end to end: registerFragment() tells the service what
// to reply, the descriptor fields form the key, and request() sends both through the factory and
// collects the answer. Since the factory keeps its variants for the whole test, a test that wants
// another compile has to change the descriptor first.
class FragmentStage : public DeviceTest {
protected:
    // The attachment format set here, 70, is the baseline that tests change to get a second key.
    // The program is fetched once, and every request() of the test uses it, so all requests share
    // one variant cache.
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        function->setName("frag");
        descriptor->setFragmentFunction(function);
        descriptor->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
        program = factory.fragmentProgramForFunction(function.get());
        ASSERT_TRUE(program);
    }
    void TearDown() override
    {
        // The tracing switch belongs to no object of the fixture, so it would stay on for later
        // tests. Turning it off here also covers a test that left early through a failed ASSERT.
        GantrySetDeviceTracingForTesting(false);
        // The variants go with their program, while the device whose heaps hold them is alive.
        function->setVendorPrivate(nullptr);
        // The descriptor refers to the function, so both references are dropped before the device.
        // From the reset of the vendor private on, the raw `program` pointer must not be used.
        descriptor = nullptr;
        function = nullptr;
        device = nullptr;
        DeviceTest::TearDown();
    }
    // The edit runs after the defaults are in place, so it can override any of them. It is tested
    // first because calling an empty std::function throws.
    void registerFragment(std::function<void(TKCCannedProgram&)> edit = {})
    {
        TKCCannedProgram p;
        p.code.assign(16, 0);
        if (edit) edit(p);
        service->registerProgram(kFragmentToken, p);
    }
    // The callback writes into the local `o` by reference, so it has to run before the factory
    // call returns. `calls` lets a test check that it ran exactly once.
    Outcome request(uint64_t options = 0, KLNBinaryArchive* destination = nullptr)
    {
        Outcome o;
        factory.createFragmentProgramVariant(
            *descriptor, device.get(), options, destination, nullptr, {}, program, nullptr, nullptr, false, nullptr,
            [&o](Tarn::HAL300::FragmentProgramVariant* v, Tarn::ReflectionKey, KLNMutableDictionary* stats, uint64_t e,
                 const std::optional<std::string>& m, KLNData*) {
                o.variant = v;
                o.error = e;
                o.message = m;
                o.hadStatistics = stats != nullptr;
                ++o.calls;
            });
        return o;
    }
    // Counts function compiles only; reflection requests have their own kind.
    // clearReceivedRequests() starts the count again, which the retry table relies on for its
    // per-row numbers.
    size_t compiles() const { return service->requestCount(Kind::Function); }

    Ref<TarnSorrelFamilyDevice> device;
    // The order of the members from here to `factory` matters: the compiler takes the service and
    // the address of the telemetry, and the factory takes the address of the compiler. Members are
    // built in this order and destroyed in reverse, so each one outlives its user.
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Tarn::UsageTelemetry telemetry;
    Tarn::Compiler compiler{makeRef<KLNCompiler>(service), nullptr, &telemetry};
    UserCommonShaderFactory factory{&compiler, kTraceId, true};
    Ref<KLNFunction> function = makeRef<KLNFunction>();
    Ref<KLNRenderPipelineDescriptor> descriptor = makeRef<KLNRenderPipelineDescriptor>();
    // Not owned here: the function's vendor private keeps the program alive, and TearDown resets
    // it.
    Tarn::HAL300::FragmentProgram* program = nullptr;
};

TEST_F(FragmentStage, OneCompilePerKeyAndReflectionOnlyForNewReflection)
{
    registerFragment();
    const Outcome first = request();
    ASSERT_EQ(first.calls, 1);
    ASSERT_TRUE(first.variant);
    EXPECT_TRUE(first.hadStatistics);
    const Outcome second = request();
    EXPECT_EQ(second.variant, first.variant);
    EXPECT_FALSE(second.hadStatistics) << "nothing compiled in the second call";
    EXPECT_EQ(compiles(), 1u);

    // A reflection kind asked for the first time: a reflection request, no compile.
    const Outcome withReflection = request(0x10000);
    // The same variant pointer shows that the reflection option is not part of the variant's key.
    // Only the reflection count moves, from 0 to 1.
    EXPECT_EQ(withReflection.variant, first.variant);
    EXPECT_EQ(compiles(), 1u);
    EXPECT_EQ(service->requestCount(Kind::Reflection), 1u);

    // Another colour format is another key.
    descriptor->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(115);
    EXPECT_NE(request().variant, first.variant);
    EXPECT_EQ(compiles(), 2u);
}

// A request with a destination archive always compiles, outside the cache, and leaves the compiled
// function in the archive under its identity. When the key is cached already its cached variant is
// the answer; otherwise the new variant goes into the cache, and a later plain request compiles nothing.
TEST_F(FragmentStage, RequestsThroughADestinationArchiveAlwaysCompile)
{
    registerFragment();
    function->setFunctionType(KLNFunctionTypeFragment);
    // Function type and script are set before the first request so that the plain and the archive
    // request describe the same pipeline. A change between them could give a second key, and the
    // cached variant would no longer be the expected answer.
    descriptor->setPipelineScript(KLNData::dataWithBytes(std::vector<uint8_t>{4, 0, 0, 0}));
    const Outcome cached = request();
    ASSERT_TRUE(cached.variant);
    ASSERT_EQ(compiles(), 1u);

    auto archive = makeRef<KLNBinaryArchive>();
    const Outcome harvested = request(0, archive.get());
    EXPECT_EQ(compiles(), 2u) << "a candidate always compiles";
    EXPECT_EQ(harvested.variant, cached.variant) << "the cached variant answers; the candidate's is dropped";
    const auto received = service->receivedRequests();
    ASSERT_FALSE(received.empty());
    // The last request received is the archive compile, since nothing was sent after it. The
    // reference keeps its data alive for the checks below.
    const Ref<KLNCompileFunctionRequestData> sent = received.back().request;
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->destinationBinaryArchive().get(), archive.get());
    ASSERT_TRUE(sent->vendorPluginFunctionId());
    const auto entry = archive->function(*sent->vendorPluginFunctionId());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, KLNFunctionTypeFragment);
    // One entry after two compiles: the plain compile had no destination and left nothing in the
    // archive.
    EXPECT_EQ(archive->count(), 1u);

    // A key not cached yet: the candidate's variant goes into the cache.
    descriptor->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(115);
    const Outcome fresh = request(0, archive.get());
    ASSERT_TRUE(fresh.variant) << fresh.message.value_or("");
    EXPECT_NE(fresh.variant, cached.variant);
    // Three compiles so far: the plain one, the archive one for the same key, and this one. The
    // plain request below must leave the count at 3, which proves that the variant made for the
    // archive was cached.
    EXPECT_EQ(compiles(), 3u);
    EXPECT_EQ(request().variant, fresh.variant);
    EXPECT_EQ(compiles(), 3u);
    EXPECT_EQ(archive->count(), 2u);
}

TEST_F(FragmentStage, ReplyChecksAndStackLimits)
{
    struct Row {
        const char* name;
        uint32_t spill;
        bool largeStack;
        bool notExecuteIndirect;
        bool icb;
        uint64_t error;
        const char* message;
    };
    // Both limits are inclusive: 261092 passes and 261093 fails. The large-stack flag raises the
    // limit to 4177472, so the same 261093 passes with it. The last two rows differ only in the
    // direct texture, which alone turns success into error 2.
    const Row rows[] = {
        {"spill at the limit", 261092, false, false, false, 0, nullptr},
        {"one byte over", 261093, false, false, false, 2, "Fragment function exceeds available stack space"},
        {"one byte over with the large stack", 261093, true, false, false, 0, nullptr},
        {"large stack at its limit", 4177472, true, false, false, 0, nullptr},
        {"large stack one byte over", 4177473, true, false, false, 2, "Fragment function exceeds available stack space"},
        {"not usable from indirect command buffers", 0, false, true, true, 2,
         "Fragment shader cannot be used with indirect command buffers"},
        {"compatible with indirect command buffers", 0, false, false, true, 0, nullptr},
    };
    // Counts up so that every row has its own clamp mask and with it its own key. With a shared
    // key the second row would get the variant cached by the first, and its 261093 bytes would
    // never be checked.
    uint64_t distinct = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        registerFragment([&](TKCCannedProgram& p) {
            p.moduleProgram.u32[P::kSpillBytes] = r.spill;
            p.moduleProgram.flags[P::kLargeStack] = r.largeStack;
            if (r.notExecuteIndirect) TarnTest::addDirectTexture(p.moduleProgram);
        });
        descriptor->setSupportIndirectCommandBuffers(r.icb);
        descriptor->setFragmentDepthCompareClampMask(uint32_t(++distinct));  // a fresh key per row
        const Outcome o = request();
        EXPECT_EQ(o.error, r.error);
        // Compares optionals, so a success must carry no message at all; an empty string would
        // fail the check.
        EXPECT_EQ(o.message, r.message ? std::optional<std::string>(r.message) : std::nullopt);
        EXPECT_EQ(o.variant != nullptr, r.error == 0);
        // A stage accepted for indirect command buffers must also have the program that executes
        // it from there, not just pass the check.
        if (o.variant && r.icb) {
            EXPECT_TRUE(o.variant->esl_state->hasExecuteIndirectProgram());
        }
    }
}

// Input lists that do not fit the varying table are refused before a variant is made: more than 127
// entries, or a varying whose order index or output position is missing.
TEST_F(FragmentStage, InputListsTheVaryingTableCannotHoldFailTheStage)
{
    namespace FI = TKCMetadata::FragmentIteration;
    // An input record of kind `kind` (selector `selector`, 4 components, location 1).
    const auto input = [](int8_t kind, uint32_t selector) {
        return TKCTableFields{.i8 = {{FI::kKind, kind}}, .u32 = {{FI::kValue, selector}, {FI::kComponents, 4}, {FI::kLocation, 1}}};
    };
    // All records are copies of one varying. Repeats are not merged: 128 copies with the same
    // selector still count as 128 entries.
    const auto varyings = [&](size_t count, uint32_t selector) { return std::vector<TKCTableFields>(count, input(1, selector)); };
    struct Row {
        const char* name;
        std::vector<TKCTableFields> first, second;
        // Maps a varying's selector to a vertex output, in two steps. With order {0}, selector 0
        // gives output 0 and is fine, while selector 1 lies past the end of the map. With order
        // {1}, selector 0 gives output 1, which does not exist because the load table below
        // describes only output 0.
        std::vector<uint32_t> order;
        bool fits;
    };
    const Row rows[] = {
        {"127 entries fit", varyings(127, 0), {}, {0}, true},
        {"128 entries in the first list", varyings(128, 0), {}, {0}, false},
        {"128 entries in the second list", {}, varyings(128, 0), {0}, false},
        // Kinds 2 to 4 take no entry: 127 varyings beside them still fit.
        {"skipped kinds take no entry", [&] { auto w = varyings(127, 0); w.push_back(input(3, 0)); return w; }(), {}, {0},
         true},
        {"selector past the order map", varyings(1, 1), {}, {0}, false},
        {"order past the vertex outputs", varyings(1, 0), {}, {1}, false},
    };
    uint64_t distinct = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        registerFragment([&](TKCCannedProgram& p) {
            TKCFragmentTables t;
            t.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = r.first;
            // The second list's table is left out altogether for the other rows, so they also
            // cover a reply that has only the first list.
            if (!r.second.empty())
                t.secondIterations = TKCNestedTable{{.tableVectors = {{TKCMetadata::SecondIterations::kRecords, r.second}}}, {}};
            t.fragmentLoad->fields.u32Vectors[TKCMetadata::FragmentLoad::kOutputOrder] = r.order;
            t.fragmentLoad->fields.tableVectors[TKCMetadata::FragmentLoad::kOutputs] = std::vector<TKCTableFields>(7);  // six skipped, then output 0
            p.fragmentTables = t;
        });
        descriptor->setFragmentDepthCompareClampMask(uint32_t(++distinct));
        const Outcome o = request();
        EXPECT_EQ(o.variant != nullptr, r.fits);
        EXPECT_EQ(o.error, r.fits ? 0u : 2u);
        EXPECT_EQ(o.message, r.fits ? std::nullopt : std::optional<std::string>("Internal error during function compilation"));
    }
}

// A fragment reply without one of the tables the variant reads is refused before a variant is made.
TEST_F(FragmentStage, RepliesWithoutTheFragmentTablesFailTheStage)
{
    struct Row {
        const char* name;
        std::function<void(TKCCannedProgram&)> edit;
        bool fits;
    };
    // The first row is the control: it shows that default tables are enough for a variant. Each
    // later row takes away one thing, so its failure can be put down to that piece; the last row
    // drops the whole set together with its flag.
    const Row rows[] = {
        {"all tables", [](TKCCannedProgram&) {}, true},
        {"no fragment shader information", [](TKCCannedProgram& p) { p.fragmentTables->shaderInfo.reset(); }, false},
        {"shader information without records",
         [](TKCCannedProgram& p) { p.fragmentTables->shaderInfo->fields.tableVectors.clear(); }, false},
        {"no pass table", [](TKCCannedProgram& p) { p.fragmentTables->pass.reset(); }, false},
        {"no fragment load table", [](TKCCannedProgram& p) { p.fragmentTables->fragmentLoad.reset(); }, false},
        {"no architecture fragment table", [](TKCCannedProgram& p) { p.fragmentTables->archFragment.reset(); }, false},
        {"no architecture link metadata", [](TKCCannedProgram& p) { p.withArchLinkMetadata = false; }, false},
        {"no link metadata", [](TKCCannedProgram& p) { p.withLinkMetadata = false; }, false},
        {"no fragment tables at all", [](TKCCannedProgram& p) { p.withFragmentTables = false; p.fragmentTables.reset(); }, false},
    };
    uint64_t distinct = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        registerFragment([&](TKCCannedProgram& p) {
            // Filled in before the edit because the edits dereference this optional. Every row
            // therefore starts from the full set of tables.
            p.fragmentTables = TKCFragmentTables{};
            r.edit(p);
        });
        descriptor->setFragmentDepthCompareClampMask(uint32_t(++distinct));
        const Outcome o = request();
        EXPECT_EQ(o.variant != nullptr, r.fits);
        EXPECT_EQ(o.error, r.fits ? 0u : 2u);
        EXPECT_EQ(o.message, r.fits ? std::nullopt : std::optional<std::string>("Internal error during function compilation"));
    }
}

TEST_F(FragmentStage, WhichFailuresAreRetried)
{
    // One program serves all rows. Its direct texture matters only in the last row, where the
    // compile itself succeeds and the indirect command buffer check then fails. The other rows
    // fail through their injected fault.
    registerFragment([](TKCCannedProgram& p) { TarnTest::addDirectTexture(p.moduleProgram); });
    struct Row {
        const char* name;
        std::optional<TKCCompileFault> fault;
        bool icb;
        bool precompiledOnly;  // the pipeline library has a cache and disables run-time compiles
        // Compiles counted after two equal requests. 2 means that the first failure was not kept
        // and the second request compiled again; 1 means that the stored failure answered it.
        size_t compilesAfterTwo;
    };
    TKCCompileFault timeout;
    timeout.error = KLNCompilerErrorTimeout;
    timeout.message = "timed out";
    TKCCompileFault invalid;
    invalid.error = KLNCompilerErrorCompilationError;
    invalid.message = "bad shader";
    const Row rows[] = {
        // A time-out is retried even outside archive-only requests: the limit is not in the key.
        {"time-out", timeout, false, false, 2},
        {"compile error", invalid, false, false, 1},
        {"compile error of a precompiled-only request", invalid, false, true, 2},
        // A validation failure is final even when the request may be retried.
        {"indirect command buffer check", std::nullopt, true, true, 1},
    };
    uint32_t distinct = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts the compile count at zero for the row, so that compilesAfterTwo does not include
        // earlier rows.
        service->clearReceivedRequests();
        descriptor->setSupportIndirectCommandBuffers(r.icb);
        descriptor->setFragmentDepthCompareClampMask(++distinct);
        auto library = makeRef<KLNPipelineLibrary>();
        library->setPipelineCache(makeRef<KLNPipelineCache>());
        library->setDisableRunTimeCompilation(true);
        // Passing null matters as much as passing the library: the descriptor is shared by all
        // rows, and a library left over from the row before would make this row's failure
        // retryable.
        descriptor->setPipelineLibrary(r.precompiledOnly ? library : nullptr);
        if (r.fault) service->injectFault(*r.fault);
        const Outcome first = request();
        EXPECT_NE(first.error, 0u);
        EXPECT_FALSE(first.variant);
        // Faults wait for the next compile: queue the second only where one is expected.
        if (r.fault && r.compilesAfterTwo == 2) service->injectFault(*r.fault);
        const Outcome second = request();
        EXPECT_EQ(compiles(), r.compilesAfterTwo) << first.error << " " << first.message.value_or("") << " / "
                                                  << second.error << " " << second.message.value_or("");
    }
}

TEST_F(FragmentStage, UsageTelemetryAndTraceEvents)
{
    struct Row {
        bool flags[3];
        uint64_t word0, word1;
    };
    const uint64_t bit39 = 1ull << 39, bit49 = 1ull << 49, bit50 = 1ull << 50;
    // The first flag alone adds bit 49, as the third row shows. Switching on the other two as well
    // adds bit 50 and bit 30 of the second word, and clears the lowest bit of the first word. Bit
    // 39 is set in every row.
    const Row rows[] = {
        {{false, false, false}, bit39 | 1, 0},
        {{true, true, true}, bit39 | bit49 | bit50, 1ull << 30},
        {{true, false, false}, bit39 | bit49 | 1, 0},
    };
    uint32_t distinct = 0;
    for (const Row& r : rows) {
        // The words collect bits over all requests, so they are cleared to make the exact
        // comparison below see this row only.
        telemetry.usage[0] = 0;
        telemetry.usage[1] = 0;
        registerFragment([&](TKCCannedProgram& p) {
            for (unsigned i = 0; i < 3; ++i) p.moduleProgram.flags[P::kFragmentUsageFirst + i] = r.flags[i];
        });
        descriptor->setFragmentDepthCompareClampMask(++distinct);
        ASSERT_TRUE(request().variant);
        EXPECT_EQ(telemetry.usage[0].load(), r.word0);
        EXPECT_EQ(telemetry.usage[1].load(), r.word1);
    }

    // Tracing goes on only now, and the list is cleared, so the two events expected below belong
    // to the single request that follows. That request has a new key, because a cached variant
    // would leave no compile to trace.
    GantrySetDeviceTracingForTesting(true);
    GantryClearTraceEventsForTesting();
    descriptor->setFragmentDepthCompareClampMask(++distinct);
    ASSERT_TRUE(request().variant);
    const auto events = GantryRecordedTraceEventsForTesting();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, kGantryTraceFragmentCompileStart);
    EXPECT_EQ(events[0].words[0], kTraceId);
    // The start event carries 1 and 0 for a synchronous request too.
    EXPECT_EQ(events[0].words[2], 1u);
    EXPECT_EQ(events[0].words[3], 0u);
    EXPECT_EQ(events[1].code, kGantryTraceFragmentCompileEnd);
    // Word 1 is what pairs an end event with its start event.
    EXPECT_EQ(events[1].words[1], events[0].words[1]) << "both name the entry";
}

}  // namespace
