// The device's own programs: find-or-create in its blocking, non-blocking and device-locked forms, the
// end-of-tile selection with uber variants, the pipeline tables, the set-up shaders and the stateless
// libraries, all against the stand-in compiler service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "compiler/tarn_compiler.h"
#include "memory/tarna_buffer.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/compiler.h"
#include "programs/driver_programs.h"
#include "render/tarn_render_pipeline.h"
#include "tests/device/device_fixture.h"
#include "tests/programs/gather_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::DeviceTest;
using TarnTest::gatheredEntryWords;

// Sets the preference "DisableDriverUberVariants" for one scope (the switch is read afresh).
struct ScopedUberSwitch {
    // Write first, then reset: the switch keeps the value it read first, so a preference written
    // without the reset would go unseen if any earlier code had already asked for it.
    explicit ScopedUberSwitch(bool disabled)
    {
        SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", SysValue(disabled));
        resetDriverUberSwitchForTesting();
    }
    ~ScopedUberSwitch()
    {
        // The preference is removed, not put back to an earlier value, so scopes of this kind do
        // not nest: after an inner one ends, the outer one's setting is gone as well.
        SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", std::nullopt);
        resetDriverUberSwitchForTesting();
    }
};

// The words of a request's driver key data.
std::vector<uint32_t> keyWords(const TarnCompilerCoreService::ReceivedRequest& r)
{
    // The division drops a trailing partial word, and a request without key data gives an empty
    // vector. Callers that index the result therefore assert its size first.
    std::vector<uint32_t> words(r.keyData ? r.keyData->length() / 4 : 0);
    // The words are copied, not read through a cast pointer, so the byte buffer need not be
    // aligned for 32-bit reads. An empty vector is skipped because its data() may be null.
    if (!words.empty()) std::memcpy(words.data(), r.keyData->bytes(), words.size() * 4);
    return words;
}

class DriverPrograms : public TarnTest::CompilingDeviceTest {
protected:
    void SetUp() override
    {
        CompilingDeviceTest::SetUp();
        // A fatal assertion inside the base SetUp only leaves that function, so it has to be
        // looked for here before going on with a half-built fixture.
        if (HasFatalFailure()) return;
        resetDriverUberSwitchForTesting();
        GantryClearTraceEventsForTesting();
    }
    void TearDown() override
    {
        GantrySetDeviceTracingForTesting(false);
        GantryClearTraceEventsForTesting();
        // The answer delay is cleared while the base class has yet to tear down, since this line
        // still goes through `service`.
        service->setUncachedDriverAnswerDelay(0);
        resetDriverUberSwitchForTesting();
        CompilingDeviceTest::TearDown();
    }
    // Counts the requests since the last clearReceivedRequests(), whatever their kind. A test that
    // wants the count of one step has to clear the list just before it.
    size_t requests() const { return service->receivedRequests().size(); }
    DriverProgramState& dp() { return device->driverPrograms(); }

    // An end-of-tile key that is not precompiled: one store word, U1 = `u1`.
    static EndOfTileProgramKey storeKey(uint32_t word, uint16_t u1 = 1)
    {
        EndOfTileProgramKey key;
        key.state.words[0] = word;
        key.u[0] = u1;
        // X repeats U1 because the two have to agree for lookups to meet: the companion key that
        // the selection derives from U1 = 0x1FF is later looked up as storeKey(0x40, 0xFF), with
        // 0xFF in both fields.
        key.state.x = u1;
        return key;
    }

};

// ---- Requests as the stand-in service receives them

TEST_F(DriverPrograms, RequestsCarryTheKeyTheSyncFlagAndTheCacheOnlyWhenPrecompiled)
{
    // Recording is on so that the zero usage bits expected at the end come from requests that were
    // in a position to set them.
    telemetry.recording = 1;
    struct Case {
        const char* name;
        std::function<void()> request;
        bool cache;
        std::vector<uint32_t> words;
    };
    // Each case makes exactly one request through a different entry point and lists the whole key
    // data expected for it, from the head word to the end word 0x60. A missing, extra or reordered
    // word fails the comparison.
    const std::vector<Case> cases = {
        // Fast clear: head 18 | 0x100, one record (tag 0x4A, three words) with the word 0x802, end 0x60.
        {"blit fast clear",
         [&] {
             BlitFastClearProgramKey key;
             key.value = 0x802;
             device->findOrCreateBlitProgramVariant(key);
         },
         true,
         {0x112, 0x34A, 0x802, 0x60}},
        // Control-flow predicate, mode 0: no cache.
        {"control-flow predicate",
         [&] {
             ComputeControlFlowPredicateProgramKey key;
             key.compareOp = 3;
             device->findOrCreateComputeControlFlowPredicateProgram(key);
         },
         false,
         {0x12A, 0x356, 3, 0x60}},
        // Uber blit: mode 0 but precompiled.
        {"uber blit",
         [&] {
             UberBlitProgramKey key;
             key.value = 4;
             device->findOrCreateUberBlitPipeline(key);
         },
         true,
         {0x165, 0x364, 4, 0x60}},
        // The progress marker: the two words alone.
        {"progress marker",
         [&] {
             // The marker is made once per process. Without this reset, an earlier test that made
             // it would leave this case with no request at all.
             resetProgressMarkerOnceForTesting();
             device->createComputeProgressMarkerDriverShaderIfNeeded(api.get());
         },
         true,
         {0x129, 0x60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the previous case sent, so that entry 0 below belongs to this case.
        service->clearReceivedRequests();
        c.request();
        const auto received = service->receivedRequests();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].kind, TarnCompilerCoreService::RequestKind::Driver);
        EXPECT_TRUE(received[0].sync);
        EXPECT_EQ(received[0].pipelineCache.get() == driverCache.get(), c.cache);
        // The line above only tells the driver cache from everything else, so for an uncached key
        // it would also pass with some different cache. This one requires that such a request
        // carries no cache at all.
        EXPECT_EQ(received[0].pipelineCache.get() != nullptr, c.cache);
        EXPECT_EQ(keyWords(received[0]), c.words);
    }
    // No archives and no destination archive: neither usage bit.
    EXPECT_EQ(telemetry.usage[0].load() & (kUsageRequestWithBinaryArchives | kUsageRequestWithDestinationArchive), 0u);
}

TEST_F(DriverPrograms, ArchivesGoWithTheRequestAndSetTheirUsageBit)
{
    telemetry.recording = 1;
    BackgroundObjectProgramKey key;
    key.state = 5;
    const Device::BinaryArchives archives = {makeRef<KLNBinaryArchive>()};
    // The empty list `{}` used by most other tests gives a plain Driver request. One archive in
    // the list is enough to change the request kind checked below.
    device->findOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(dp().backgroundObject, key,
                                                                                    archives);
    const auto received = service->receivedRequests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].kind, TarnCompilerCoreService::RequestKind::DriverWithArchives);
    EXPECT_EQ(received[0].archives.size(), 1u);
    EXPECT_FALSE(received[0].failOnBinaryArchiveMiss);
    EXPECT_EQ(received[0].pipelineCache, nullptr);
    EXPECT_NE(telemetry.usage[0].load() & kUsageRequestWithBinaryArchives, 0u);
    // Archives handed in for lookup set their own bit only. The destination bit has to stay clear,
    // since no destination archive takes part.
    EXPECT_EQ(telemetry.usage[0].load() & kUsageRequestWithDestinationArchive, 0u);
}

// ---- The blocking and non-blocking forms

TEST_F(DriverPrograms, BlockingFormCompilesOnceAndTracesRequestAndBuild)
{
    // Tracing has to be on before the first request, because the test expects the request event as
    // well as the build event.
    GantrySetDeviceTracingForTesting(true);
    TKCCannedProgram program;
    // The 24 bytes of code are there to be recognised again: they come back as the last word
    // checked of the build event.
    program.code.assign(24, 0);
    service->registerProgram(TKCStreamTokenBackgroundObjectProgram, program);
    BackgroundObjectProgramKey key;
    key.state = 7;
    auto* first = device->findOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(
        dp().backgroundObject, key, {});
    auto* second = device->findOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(
        dp().backgroundObject, key, {});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // The second call is answered from the map entry the first one filled, which is also why
    // exactly two trace events are expected below and not four.
    EXPECT_EQ(requests(), 1u);
    EXPECT_FALSE(first->isUberVariant);

    const auto events = GantryRecordedTraceEventsForTesting();
    ASSERT_EQ(events.size(), 2u);
    // Both events carry the address of the map entry as their second word, which is what ties a
    // build to its request. The comparison relies on the entry staying at that address from the
    // request until this lookup.
    const uint64_t entry = reinterpret_cast<uint64_t>(dp().backgroundObject.variants.find(key));
    EXPECT_EQ(events[0].code, 544u);
    EXPECT_EQ(events[0].words[0], dp().traceId);
    EXPECT_EQ(events[0].words[1], entry);
    EXPECT_EQ(events[0].words[2], 0u);  // blocking
    EXPECT_EQ(events[1].code, 545u);
    EXPECT_EQ(events[1].words[1], entry);
    EXPECT_EQ(events[1].words[2], 24u);  // the code section's bytes
}

TEST_F(DriverPrograms, NonBlockingFormReturnsNullUntilTheAsynchronousCompileEnds)
{
    GantrySetDeviceTracingForTesting(true);
    // The delay holds the answer back, so that the blocking request further down meets a compile
    // that is still running and not a finished one.
    service->setUncachedDriverAnswerDelay(50'000'000);
    const EndOfTileProgramKey key = storeKey(0x10);
    EXPECT_EQ(device->tryFindOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {}),
              nullptr);
    const auto received = service->receivedRequests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_FALSE(received[0].sync);
    // The requested event says the compile is asynchronous.
    const auto events = GantryRecordedTraceEventsForTesting();
    // At least one event, not exactly one: a build event may already have been added if the answer
    // has arrived, and only the request event at the front is examined.
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0].code, 546u);
    EXPECT_EQ(events[0].words[2], 1u);

    // A blocking requester of the same key waits for that compile instead of compiling.
    auto* built =
        device->findOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {});
    // The two calls share one map entry. The count of one request below shows that the blocking
    // form joined the running compile, and the call after it shows that the non-blocking form
    // returns the variant once it is built.
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(requests(), 1u);
    EXPECT_EQ(device->tryFindOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {}),
              built);

    // A precompiled key is answered at once.
    EndOfTileProgramKey uber;
    // With W0 left at 0 and X set to the uber value, this is one of the enumerated uber keys. The
    // long answer delay is still in force here, yet the call returns a variant, because the delay
    // applies to uncached answers and this request goes out synchronously.
    uber.state.x = EndOfTileProgramKey::kUberX;
    auto* uberVariant =
        device->tryFindOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, uber, {});
    ASSERT_NE(uberVariant, nullptr);
    EXPECT_TRUE(uberVariant->isUberVariant);
    EXPECT_TRUE(service->receivedRequests().back().sync);
}

TEST_F(DriverPrograms, NonBlockingFailureLogsAFaultAndStaysFailed)
{
    // The fault makes the service answer the next compile with this error and text. Both must end
    // up in the map entry, and both appear in the log line.
    TKCCompileFault fault;
    fault.error = KLNCompilerErrorCompilationError;
    fault.message = "bad store";
    service->injectFault(fault);
    EndOfTileProgramKey key;  // W0 = 0, X = 0: precompiled, so the completion runs at once
    EXPECT_EQ(device->tryFindOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {}),
              nullptr);
    // A failed compile leaves its entry in the map with the error and the message but no variant.
    // That entry is what stops later requests from compiling again.
    auto* entry = dp().endOfTile.variants.find(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->error, static_cast<uint64_t>(KLNCompilerErrorCompilationError));
    EXPECT_EQ(entry->message, std::optional<std::string>("bad store"));

    // "Tarn: %s (%s). %.*s": the key's bytes as text end at the first zero byte, after the head word's
    // two low bytes 0x13 0x01.
    const auto log = SysLogEntries();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().level, SysLogLevel::Fault);
    const std::string expectedHead = "Tarn: bad store (KLNCompilerErrorCompilationError). ";
    EXPECT_EQ(log.back().message, expectedHead + "\x13\x01");

    EXPECT_EQ(device->tryFindOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {}),
              nullptr);
    // Still one request after two calls: the failed entry answers the second call with null, so
    // the non-blocking form does not retry a key that has failed.
    EXPECT_EQ(requests(), 1u);
}

TEST_F(DriverPrograms, TwoThreadsRequestingOneNewKeyCompileOnceInEveryLockingStyle)
{
    service->setUncachedDriverAnswerDelay(0);
    struct Style {
        const char* name;
        std::function<const void*()> request;
    };
    // Every style uses a key of its own, so each round begins with a miss and the two threads
    // compete to create the entry. The key is built inside the lambda, which lets both threads run
    // the same function object without sharing anything they write.
    const std::vector<Style> styles = {
        {"blocking",
         [&]() -> const void* {
             BackgroundObjectProgramKey key;
             key.state = 9;
             return device->findOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(
                 dp().backgroundObject, key, {});
         }},
        {"device lock, waiting",
         [&]() -> const void* {
             BlitComputeProgramKey key;
             key.operation = 2;
             return device->findOrCreateBlitProgramVariant(key);
         }},
        {"device lock, not waiting",
         [&]() -> const void* {
             BlitVertexProgramKey key;
             key.value = 1;
             return device->findOrCreateBlitProgramVariant(key);
         }},
        {"pipeline table",
         [&]() -> const void* {
             BVHBuilderProgramKey key;
             key.word.set(BVHBuilderKernelWord::kernelIndex, 12);
             return device->findOrCreateBVHBuilderPipeline(key);
         }},
        {"stateless library map",
         [&]() -> const void* {
             StatelessPSODynamicLibraryKey key;
             key.w = {512, 0, 1, 2, 3, 4};
             return device->getStatelessPSODynamicLibrary(key).library;
         }},
    };
    for (const Style& style : styles) {
        SCOPED_TRACE(style.name);
        service->clearReceivedRequests();
        // Both threads spin on this flag, so their requests start close together. Without it, the
        // first thread could finish before the second begins, and the test would show a plain
        // repeated lookup and no race.
        std::atomic<bool> go{false};
        // Each thread writes its own element and the main thread reads only after both joins, so
        // the array needs no lock and no atomics.
        const void* results[2] = {};
        std::thread a([&] {
            while (!go) std::this_thread::yield();
            results[0] = style.request();
        });
        std::thread b([&] {
            while (!go) std::this_thread::yield();
            results[1] = style.request();
        });
        go = true;
        a.join();
        b.join();
        ASSERT_NE(results[0], nullptr);
        if (std::string(style.name) == "stateless library map") {
            // Misses compile without the lock: both may compile; a later request finds the map's entry.
            EXPECT_LE(requests(), 2u);
            // The results are not compared for this style, since with two compiles the two threads
            // need not receive the same library.
            continue;
        }
        EXPECT_EQ(results[0], results[1]);
        // One request for two callers: the thread that came second found the first one's entry,
        // and either waited for it or took the finished result.
        EXPECT_EQ(requests(), 1u);
    }
}

// ---- End-of-tile selection

TEST_F(DriverPrograms, PopulateEndOfTileVariantsChoosesExactUberCompanionAndWorkaround)
{
    using V = HAL300::EndOfTileProgramVariant;
    GantrySetDeviceTracingForTesting(true);
    // This counter is static and shared by all devices of the process, so the test compares
    // against the value read just before each call and never against an absolute number.
    auto& uses = Tarn::EndOfTileProgramVariant::liveUberVariantUses;
    // Asynchronous answers come late enough that a selection never sees them.
    service->setUncachedDriverAnswerDelay(20'000'000);

    // Uber variants off: the exact variant, compiled under the device lock; S = E (U1 <= 255, U2 = U3 = 0).
    {
        ScopedUberSwitch off(true);
        const EndOfTileProgramKey key = storeKey(0x20);
        V *e = nullptr, *s = nullptr, *t = nullptr;
        const uint64_t before = uses.load();
        // The three references are results: `e` the main variant, `s` its companion and `t` the
        // one for the workaround. The last argument is the caller's value that comes back in the
        // trace events; the second call below checks it with 5.
        device->populateEndOfTileProgramVariants(key, {}, e, s, t, 77);
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(e->isUberVariant);
        EXPECT_EQ(s, e);
        EXPECT_EQ(t, e);  // the workaround variant is not built yet
        EXPECT_EQ(uses.load(), before);
        // With uber variants off there is nothing to draw with in the meantime, so the exact
        // compile has to be synchronous for `e` to be set on return.
        EXPECT_TRUE(service->receivedRequests().front().sync);
    }

    // Uber variants on, a new key: uber E and S, one use counted, the exact compiles started.
    const EndOfTileProgramKey key = storeKey(0x40, 0x1FF);
    // The first part left trace events and requests behind. Both lists are emptied so that the
    // counts and positions below describe this call alone.
    GantryClearTraceEventsForTesting();
    service->clearReceivedRequests();
    V *e = nullptr, *s = nullptr, *t = nullptr;
    const uint64_t before = uses.load();
    device->populateEndOfTileProgramVariants(key, {}, e, s, t, 5);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->isUberVariant);
    EXPECT_EQ(s, e);
    EXPECT_EQ(e->companionVariant.load(), e);  // an uber variant records itself as its companion
    EXPECT_EQ(t, e);
    // One selection counts one use, even though the same uber variant came back in all three
    // results. Whoever releases the uses has to give back one per selection, not one per result.
    EXPECT_EQ(uses.load(), before + 1);
    // Requests: exact (async), companion (async), uber (sync, cached), workaround (async).
    auto received = service->receivedRequests();
    ASSERT_EQ(received.size(), 4u);
    EXPECT_FALSE(received[0].sync);
    EXPECT_FALSE(received[1].sync);
    EXPECT_TRUE(received[2].sync);
    EXPECT_EQ(received[2].pipelineCache, driverCache);
    // The uber key of a key whose words OR to 0x40 (low byte set): W0 = 1, X = bit 57.
    const std::vector<uint32_t> uberWords = keyWords(received[2]);
    ASSERT_GE(uberWords.size(), 3u);
    // The head word and the record word come first, so state word n is found at index 2 + n. X
    // fills state words 18 and 19; its bit 57 is bit 57 - 32 = 25 of the high word, which gives
    // 0x02000000.
    EXPECT_EQ(uberWords[2], 1u);
    EXPECT_EQ(uberWords[2 + 18], 0u);
    EXPECT_EQ(uberWords[2 + 19], 0x02000000u);  // bit 57 of X, high word
    // Trace 550/551 pairs for the main and the workaround step, with the caller's value.
    std::vector<std::pair<uint32_t, uint64_t>> steps;
    // The list also holds the request and build events of the compiles, so the step events are
    // picked out by code. Their order is kept, because the comparison below also requires the main
    // step to end before the workaround step begins.
    for (const auto& ev : GantryRecordedTraceEventsForTesting())
        if (ev.code == 550 || ev.code == 551) {
            EXPECT_EQ(ev.words[1], 5u);
            steps.emplace_back(ev.code, ev.words[2]);
        }
    EXPECT_EQ(steps, (std::vector<std::pair<uint32_t, uint64_t>>{{550, 0}, {551, 0}, {550, 1}, {551, 1}}));

    // Later, once the exact compiles have run (blocking requests wait for them): the exact variant and
    // the variant of its companion key (U1 cut to 0xFF, X's low half the same), no use counted.
    auto* exact = device->findOrCreateDriverProgramVariant<V>(dp().endOfTile, key, {});
    auto* companion = device->findOrCreateDriverProgramVariant<V>(dp().endOfTile, storeKey(0x40, 0xFF), {});
    EXPECT_EQ(service->receivedRequests().size(), 4u);  // both were among the requests above
    V *e2 = nullptr, *s2 = nullptr, *t2 = nullptr;
    // `t2` is left unchecked on purpose: nothing here has waited for the workaround compile, so it
    // may or may not be ready at this point.
    device->populateEndOfTileProgramVariants(key, {}, e2, s2, t2, 6);
    EXPECT_EQ(e2, exact);
    EXPECT_EQ(s2, companion);
    EXPECT_FALSE(s2->isUberVariant);
    // The companion is now recorded on the exact variant and is a different object, unlike the
    // uber variant above that points at itself.
    EXPECT_EQ(e2->companionVariant.load(), s2);
    EXPECT_EQ(uses.load(), before + 1);
}

TEST_F(DriverPrograms, KeysThatMayNotUseUberVariantsAndUberKeysPassedIn)
{
    using V = HAL300::EndOfTileProgramVariant;
    // Uber variants are allowed here, since the fixture has reset the switch and no preference is
    // set. The exact variants expected for the first two cases are therefore due to the key bits
    // alone.
    auto& uses = Tarn::EndOfTileProgramVariant::liveUberVariantUses;
    struct Case {
        const char* name;
        EndOfTileProgramKey key;
        bool uber;
        uint64_t usesAdded;
    };
    EndOfTileProgramKey bit55 = storeKey(0x80);
    // The bit is added with OR because storeKey has already placed U1 in the low part of X.
    bit55.state.x |= 1ull << 55;
    EndOfTileProgramKey bit56 = storeKey(0x81);
    bit56.state.x |= 1ull << 56;
    // W0 = 0x2000000 with the uber X is itself one of the enumerated uber keys. A caller that
    // passes such a key gets the uber variant and is charged one use for it, just as if the
    // selection had chosen it.
    EndOfTileProgramKey uberIn;
    uberIn.state.w0 = 0x2000000;
    uberIn.state.x = EndOfTileProgramKey::kUberX;
    const std::vector<Case> cases = {
        {"bit 55", bit55, false, 0},
        {"bit 56", bit56, false, 0},
        {"uber key passed in", uberIn, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        V *e = nullptr, *s = nullptr, *t = nullptr;
        const uint64_t before = uses.load();
        device->populateEndOfTileProgramVariants(c.key, {}, e, s, t, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->isUberVariant, c.uber);
        EXPECT_EQ(uses.load(), before + c.usesAdded);
    }
}

TEST_F(DriverPrograms, U4ShapesOnlyTheWorkaroundKey)
{
    using V = HAL300::EndOfTileProgramVariant;
    // With uber variants off, the only compiles are the exact one and the workaround, which keeps
    // the count of requests below exact. U1 = 0x0F also needs no separate companion.
    ScopedUberSwitch off(true);
    EndOfTileProgramKey a = storeKey(0x300, 0x0F);
    a.u[3] = 0x03;
    EndOfTileProgramKey b = a;
    b.u[3] = 0x0C;
    // Key equality leaves out U4, so both keys lead to one main variant. U4 still matters for the
    // workaround key, where it masks U1: 0x0F & 0x03 = 0x03 for `a`, but 0x0F & 0x0C = 0x0C for
    // `b`.
    EXPECT_TRUE(a == b);
    V *e1 = nullptr, *s1 = nullptr, *t1 = nullptr, *e2 = nullptr, *s2 = nullptr, *t2 = nullptr;
    device->populateEndOfTileProgramVariants(a, {}, e1, s1, t1, 0);
    // The first call has already compiled the shared main variant and requested the workaround for
    // `a`. Clearing the list here leaves only what the second call adds.
    service->clearReceivedRequests();
    device->populateEndOfTileProgramVariants(b, {}, e2, s2, t2, 0);
    EXPECT_EQ(e1, e2);
    // The second call asks only for its own workaround key: U1 = 0x0F & 0x0C, X = 0x0C | bit 56 | bit 58.
    const auto received = service->receivedRequests();
    ASSERT_EQ(received.size(), 1u);
    const std::vector<uint32_t> words = keyWords(received[0]);
    ASSERT_GE(words.size(), 22u);
    EXPECT_EQ(words[2 + 18], 0x0Cu);          // X, low word
    // Bits 56 and 58 are bits 24 and 26 of the high word: 0x01000000 | 0x04000000 = 0x05000000.
    EXPECT_EQ(words[2 + 19], 0x05000000u);    // X, high word: bits 56 and 58
}

// ---- Uber pruning

TEST_F(DriverPrograms, ReleasingTheLastUberUseFiresThePruningTimerWhichPrunesTheUberKeys)
{
    using V = HAL300::EndOfTileProgramVariant;
    auto& uses = Tarn::EndOfTileProgramVariant::liveUberVariantUses;
    // The counter is static, so uses left by earlier tests are wiped here. Otherwise the releases
    // below would not bring it to zero.
    uses = 0;
    // The timers are installed by hand and fired through fireForTesting(), so the test depends on
    // no real waiting time.
    device->installUberPruningTimers(nullptr);
    const EndOfTileProgramKey& uber = EndOfTileProgramKey::enumerateUberKeys()[1];
    auto* variant = device->findOrCreateDriverProgramVariant<V>(dp().endOfTile, uber, {});
    ASSERT_NE(variant, nullptr);
    // The count is set directly to stand for two selections. Each release below gives back one
    // end-of-tile use through the second argument; the first argument is for background objects.
    uses = 2;
    device->releaseUberVariantUses(0, 1);
    // The timer's work looks at the count again when it runs, so even a timer that fires while a
    // use is left must not take the variant away.
    dp().endOfTilePruningTimer->fireForTesting();  // still one use: nothing pruned
    EXPECT_NE(dp().endOfTile.variants.find(uber)->variant.get(), nullptr);

    device->releaseUberVariantUses(0, 1);
    EXPECT_EQ(uses.load(), 0u);
    dp().endOfTilePruningTimer->fireForTesting();
    // Pruning empties the entry but leaves it in the map, so the lookup still succeeds while the
    // variant is null. The raw pointer in `variant` must not be used from here on, because the
    // entry no longer holds what it pointed to.
    auto* entry = dp().endOfTile.variants.find(uber);
    EXPECT_EQ(entry->variant.get(), nullptr);
    EXPECT_EQ(entry->ve_group, nullptr);
    // All four uber keys are now in the map (pruning inserts absent keys as empty entries).
    for (const EndOfTileProgramKey& k : EndOfTileProgramKey::enumerateUberKeys())
        EXPECT_NE(dp().endOfTile.variants.find(k), nullptr);
    service->clearReceivedRequests();
    // An emptied entry counts as not built, in contrast to a failed one: the next blocking request
    // compiles it again and sends exactly one request.
    EXPECT_NE(device->findOrCreateDriverProgramVariant<V>(dp().endOfTile, uber, {}), nullptr);
    EXPECT_EQ(requests(), 1u);
}

TEST(UberKeys, EnumeratedKeysAsWords)
{
    // End of tile: W0 = 0, 1, bit 25, bit 25 | 1; X = bit 57.
    const uint32_t w0[4] = {0, 1, 0x2000000, 0x2000001};
    for (size_t n = 0; n < 4; ++n) {
        const EndOfTileProgramKey& k = EndOfTileProgramKey::enumerateUberKeys()[n];
        EXPECT_EQ(k.state.w0, w0[n]);
        // This is bit 57 alone. All four keys share it and differ only in W0, where bit 0 and bit
        // 25 are set or clear independently.
        EXPECT_EQ(k.state.x, 0x0200000000000000ull);
        EXPECT_TRUE(k.isUberKey());
        EXPECT_TRUE(k.isPrecompiledToPipelineCache());
    }
    // The uber key of a key whose words OR to bit 25 and a high byte only: W0 = bit 25.
    EndOfTileProgramKey k;
    // The words OR to 0x2000100. Bit 25 is carried over, but 0x100 lies outside the low byte and
    // so leaves bit 0 of W0 clear. The nonzero U2 does not show up in the result either.
    k.state.words[3] = 0x2000000;
    k.state.words[7] = 0x100;
    k.u[1] = 4;
    EXPECT_EQ(k.uberKey().state.w0, 0x2000000u);
    // Deriving the uber key does not change the key it is derived from: `k` itself has no uber X
    // and stays an ordinary key.
    EXPECT_FALSE(k.isUberKey());
    // Background object: word 1 << 40, known-spilling bit with the colour sample count.
    for (size_t n = 0; n < 4; ++n) {
        const BackgroundObjectProgramKey& b = BackgroundObjectProgramKey::enumerateUberKeys()[n];
        EXPECT_EQ(b.state, 1ull << 40);
        EXPECT_TRUE(b.isUberKey());
        EXPECT_TRUE(b.isPrecompiledToPipelineCache());
    }
}

// ---- Pipeline tables

TEST(DriverPipelineSlots, FastClearAndBVHBuilderSlots)
{
    // Pairs a key word with the table slot it must select. Each of the sizes 1, 2, 4, 5, 8 and 16
    // has a slot of its own; the other sizes tried, 0 included, fall into the shared slot 8.
    struct FastClear {
        uint32_t word;
        size_t slot;
    };
    // Fills: texel size * 8 + 2; clears to black: bits 0-10 = 6.
    const FastClear fastClears[] = {{1 * 8 + 2, 2},  {2 * 8 + 2, 3},  {4 * 8 + 2, 4},  {5 * 8 + 2, 5},
                                    {8 * 8 + 2, 6},  {16 * 8 + 2, 7}, {3 * 8 + 2, 8},  {6 * 8 + 2, 8},
                                    {12 * 8 + 2, 8}, {32 * 8 + 2, 8}, {0 * 8 + 2, 8},  {6, 0},
                                    {0x7F806, 0},    {16 * 8 + 6, 0}};
    // For a fill of size 4 the word is 4 * 8 + 2 = 34 and the slot is 4. The words ending in 6
    // show that the low three bits come first: 16 * 8 + 6 = 134 goes to slot 0, although the same
    // size as a fill would have slot 7.
    for (const FastClear& c : fastClears) {
        BlitFastClearProgramKey key;
        key.value = c.word;
        EXPECT_EQ(computeFastClearPipelineSlot(key), c.slot) << std::hex << c.word;
    }
    struct Bvh {
        uint32_t word;
        size_t slot;
    };
    // The low part is the kernel index and the top bit chooses the second bank, which starts 183
    // slots later: 0x8000006E is index 110 with the top bit, so 110 + 183 = 293, and index 182
    // gives 365. Index 182 is the last one that does not run into the second bank.
    const Bvh bvh[] = {{110, 110}, {0x8000006E, 293}, {0, 0}, {182, 182}, {0x800000B6, 365}};
    for (const Bvh& c : bvh) {
        BVHBuilderProgramKey key;
        key.word.key = c.word;
        EXPECT_EQ(bvhBuilderPipelineSlot(key), c.slot) << std::hex << c.word;
    }
}

TEST_F(DriverPrograms, TablePipelinesAreSharedPerSlot)
{
    // The keys differ only in the top bit, so they land in slots 110 and 293 and must give two
    // pipelines, while a repeated request returns the pipeline already in its slot.
    BVHBuilderProgramKey plain, optional;
    plain.word.key = 110;
    optional.word.key = 0x8000006E;
    ComputePipeline* a = device->findOrCreateBVHBuilderPipeline(plain);
    ComputePipeline* b = device->findOrCreateBVHBuilderPipeline(optional);
    EXPECT_NE(a, b);
    EXPECT_EQ(device->findOrCreateBVHBuilderPipeline(plain), a);
    // A pipeline from the table only refers to its variant and does not own it, so deleting or
    // replacing the pipeline must not be taken as the end of the variant.
    EXPECT_FALSE(a->ownsVariant);
    EXPECT_NE(a->getComputeVariant(), nullptr);

    // Texel sizes 3 and 6 share slot 8: the first compile serves both.
    BlitFastClearProgramKey three, six;
    // 3 * 8 + 2 = 26 and 6 * 8 + 2 = 50 are different keys with one slot between them.
    three.value = 3 * 8 + 2;
    six.value = 6 * 8 + 2;
    service->clearReceivedRequests();
    ComputePipeline* c = device->findOrCreateComputeFastClearPipeline(three);
    EXPECT_EQ(device->findOrCreateComputeFastClearPipeline(six), c);
    EXPECT_EQ(requests(), 1u);
    // The request carries the word of whichever key came first, 26 here. Sharing a slot is
    // therefore only right for keys that the same program can serve.
    EXPECT_EQ(keyWords(service->receivedRequests()[0])[2], 3u * 8 + 2);

    TensorBlitProgramKey tensor;
    ComputePipeline* t = device->findOrCreateTensorBlitPipeline(tensor);
    EXPECT_EQ(device->findOrCreateTensorBlitPipeline(tensor), t);
    // The tensor blit request goes out without a cache, in contrast to the uber blit, which is
    // tabled in the same way but is precompiled.
    EXPECT_EQ(service->receivedRequests().back().pipelineCache, nullptr);
}

TEST_F(DriverPrograms, UberBlitPipelineTakesTheArchitectureFigures)
{
    TKCCannedProgram program;
    program.code.assign(16, 0);
    // Size and flag are set to values that a default variant is unlikely to hold, so finding them
    // on the pipeline's variant shows that they came out of the reply.
    program.imageblockBytesPerThread = 48;
    program.imageblockFlag = true;
    service->registerProgram(TKCStreamTokenUberBlitProgram, program);
    UberBlitProgramKey key;
    key.value = 6;
    ComputePipeline* p = device->findOrCreateUberBlitPipeline(key);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getComputeVariant()->perThreadImageblockSize, 48u);
    EXPECT_TRUE(p->getComputeVariant()->imageblockFlag);
    EXPECT_TRUE(p->getComputeVariant()->finalized);
}

// ---- Device-locked kinds: key equality as the lookups see it

TEST_F(DriverPrograms, LockedKindsShareVariantsOverTheBitsTheyIgnore)
{
    // `base` and `same` must reach one variant, and `other` must reach a different one. `same`
    // differs from `base` only in bits the comparison ignores, where the kind has such a case to
    // test.
    struct Case {
        const char* name;
        std::function<const void*(uint32_t)> request;
        uint32_t base, same, other;
    };
    const std::vector<Case> cases = {
        {"control-flow predicate (bits 0-4)",
         [&](uint32_t w) -> const void* {
             ComputeControlFlowPredicateProgramKey k;
             k.compareOp = w;
             return device->findOrCreateComputeControlFlowPredicateProgram(k);
         },
         2, 2 | 0x20, 3},
        {"tile-dispatch vertex (bits 0-2)",
         [&](uint32_t w) -> const void* {
             TileDispatchVertexProgramKey k;
             k.flags = w;
             return device->findOrCreateTileDispatchVertexProgram(k);
         },
         5, 5 | 0x8, 4},
        {"blit compute (unflagged argument word)",
         [&](uint32_t w) -> const void* {
             BlitComputeProgramKey k;
             // The enabled bits say which argument words count. With only bit 0 set, 0x507 stores
             // 7 in word 0 and 5 in word 1, and the 5 is ignored, so the key equals the one from
             // 0x07. The word 0x08 changes word 0 and therefore the key.
             k.block.state.set(_TKCDrawBufferStateInternal::enabledBits, 0x1);  // only word 0 is meaningful
             k.block.encoded[0].key = w & 0xFF;
             k.block.encoded[1].key = w >> 8;
             return device->findOrCreateBlitProgramVariant(k);
         },
         0x07, 0x507, 0x08},
        {"blit fragment (record word 9)",
         [&](uint32_t w) -> const void* {
             BlitFragmentProgramKey k;
             // The test packs two fields into one number: the low 16 bits go to `_unused`, which
             // the comparison skips, and the high ones to `blit`, which it reads. So 7 matches 0,
             // and 0x10000, which sets blit to 1, does not.
             k.block._unused = w & 0xFFFF;
             k.blit = w >> 16;
             return device->findOrCreateBlitProgramVariant(k);
         },
         0, 7, 0x10000},
        {"vertex fast clear",
         [&](uint32_t w) -> const void* {
             BlitVertexFastClearProgramKey k;
             k.value = w;
             return device->findOrCreateBlitProgramVariant(k);
         },
         1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->clearReceivedRequests();
        const void* a = c.request(c.base);
        EXPECT_EQ(c.request(c.same), a);
        EXPECT_NE(c.request(c.other), a);
        // Two compiles for three calls: the pointer check shows that the result is shared, and
        // this shows that it was shared without compiling a second time and dropping the copy.
        EXPECT_EQ(requests(), 2u);
    }
}

TEST_F(DriverPrograms, BlitComputeAndSoftwareEndOfTileVariantsTakeTheirFigures)
{
    TKCCannedProgram program;
    program.code.assign(16, 0);
    program.imageblockBytesPerThread = 96;
    service->registerProgram(TKCStreamTokenBlitComputeProgram, program);
    BlitComputeProgramKey compute;
    compute.operation = 1;
    // The imageblock bytes of the reply arrive in the variant's per-thread memory size, so this
    // field comes from the compiler and not from the key.
    EXPECT_EQ(device->findOrCreateBlitProgramVariant(compute)->perThreadMemorySize, 96u);

    // The framebuffer's software end-of-tile request: trace 546 ends with 1; the dispatch words are 1024
    // and U1 | U3 << 16.
    GantrySetDeviceTracingForTesting(true);
    // U1 and U3 are chosen so that their places can be told apart in the packed word: 0x0056 << 16
    // | 0x1234 = 0x00561234.
    EndOfTileProgramKey key = storeKey(0x9, 0x1234);
    key.u[2] = 0x0056;
    // The software form takes the same key type but has a map of its own, so a variant built here
    // is not found by an ordinary end-of-tile lookup.
    auto* sw = device->findOrCreateDriverProgramVariant<HAL300::SWEndOfTileProgramVariant>(dp().swEndOfTile, key, {});
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->dispatchWords[0], 1024u);
    EXPECT_EQ(sw->dispatchWords[1], 0x00561234u);
    EXPECT_EQ(sw->variantCode, 279u);
    const auto events = GantryRecordedTraceEventsForTesting();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 546u);
    // The third word is 0 for a blocking compile, and the fourth tells the software form from the
    // ordinary one, as both report with code 546.
    EXPECT_EQ(events[0].words[2], 0u);
    EXPECT_EQ(events[0].words[3], 1u);
    EXPECT_EQ(events[1].code, 547u);
}

// ---- Set-up shaders

TEST_F(DriverPrograms, FastIntegerDivideTableEntries)
{
    device->createFastIntegerDivideBufferIfNeeded(api.get());
    ASSERT_TRUE(dp().fastIntegerDivideBufferStatus);
    const auto* words = static_cast<const uint32_t*>(dp().fastIntegerDivideBuffer->contents());
    // 8192 bytes are 1024 pairs of 32-bit words. The entry for divisor d is at index d - 1, so the
    // last pair belongs to 1024 and there is none for 0.
    ASSERT_EQ(dp().fastIntegerDivideBuffer->length(), 8192u);
    struct Entry {
        size_t index;
        uint32_t multiplier, shift;
    };
    // d = 1, 2, 3, 5, 7 (2^34/7 rounded up, minus one, cut to 32 bits), 1024.
    const Entry entries[] = {{0, 0xFFFFFFFF, 0}, {1, 0x7FFFFFFF, 0}, {2, 0xAAAAAAAA, 1},
                             {4, 0xCCCCCCCC, 2}, {6, 0x92492492, 2}, {1023, 0x7FFFFFFF, 9}};
    // All six entries follow one rule: the multiplier is 2^(32 + shift) / d rounded up, minus one.
    // For d = 3 with shift 1, 2^33 / 3 rounds up to 2863311531, and one less is 0xAAAAAAAA. For
    // powers of two the division is exact, so d = 2 gives 2^31 - 1 = 0x7FFFFFFF.
    for (const Entry& e : entries) {
        EXPECT_EQ(words[2 * e.index], e.multiplier) << e.index;
        EXPECT_EQ(words[2 * e.index + 1], e.shift) << e.index;
    }
}

TEST_F(DriverPrograms, SetUpShadersBuildTheClearVisibilityWordsFromTheVertexState)
{
    namespace P = TKCMetadata::Program;
    TKCCannedProgram clear;
    clear.code.assign(16, 0);
    // Distinct vertex-state values: spill bytes 1, a binding flag, output words 0x13 and 0x21, mask
    // width 4, architecture flags 0-3 (flags 0x0F).
    clear.moduleProgram.u32[P::kSpillBytes] = 1;
    clear.moduleProgram.flags[54] = true;
    TKCTableFields vs;
    vs.u32 = {{TKCMetadata::Stage::kOutputWordsA, 0x13}, {TKCMetadata::Stage::kMaskWidth, 4},
              {TKCMetadata::Stage::kOutputWordsB, 0x21}};
    clear.stageTable = vs;
    TKCTableFields arch;
    arch.flags = {{0, true}, {1, true}, {2, true}, {3, true}};
    clear.archLimits = arch;
    // 4 * 8 bytes give the gatherer eight 32-bit entries, which is the length of the vector it is
    // compared with below.
    clear.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * 8;
    TKCTableFields counter;
    counter.u8[TKCMetadata::SpecialBinding::kKind] = ClearVisibilityArgumentTable::kCounterKind;
    counter.u32[TKCMetadata::SpecialBinding::kPosition] = 3;
    // A second binding of another kind is added so that the test fails if the set-up writes to
    // every special binding and not only to the counter's.
    TKCTableFields other;
    other.u8[TKCMetadata::SpecialBinding::kKind] = 5;
    other.u32[TKCMetadata::SpecialBinding::kPosition] = 5;
    clear.moduleProgram.tableVectors[TKCMetadata::Program::kSpecialBindings] = {counter, other};
    service->registerProgram(TKCStreamTokenClearVisibilityVertexProgram, clear);

    device->compileDriverShaders(api.get());
    const auto received = service->receivedRequests();
    // Only the first two requests and the last are pinned down, so set-up shaders may be added
    // between them without breaking this test. All three keys consist of the head and end words
    // alone.
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(keyWords(received[0]), (std::vector<uint32_t>{0x11C, 0x60}));
    EXPECT_EQ(keyWords(received[1]), (std::vector<uint32_t>{0x128, 0x60}));
    EXPECT_EQ(keyWords(received.back()), (std::vector<uint32_t>{0x15E, 0x60}));

    const auto* v = dp().clearVisibilityVertexVariant.get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->vertexStateWords[0], 0x4000002Eu);
    // (0x13 + 0x21 + 1) = 0x35; the binding flag's 4 and the blit-style 32.
    EXPECT_EQ(v->vertexStateWords[4], 0x00213513u);
    EXPECT_EQ(v->vertexStateWords[5], 4u + 32);
    // Counter at gatherer entry 3: entries 3 and 4 are 0 and 1; entry 5 (another kind) untouched.
    EXPECT_EQ(gatheredEntryWords(v->gatherer), (std::vector<uint32_t>{0, 0, 0, 0, 1, 0, 0, 0}));
    // Stage word: high half 0x13 | 0x21 << 16; low half: low 4 bits of 0x7CFBFFFF (0xF), flag 2
    // at 24, bit 3 at 25; bit 9 clear: bit 19 from bits 0|1, bit 20 from bit 1, 26/27 from bits 4/5 (0).
    EXPECT_EQ(v->stageWord, (uint64_t{0x00210013} << 32) | 0xF | (1u << 24) | (1u << 25) | (1u << 19) | (1u << 20));
    // Descriptor block: 0x10100000 then 16 zero bytes.
    const auto* block = static_cast<const uint32_t*>(v->descriptorBlock.allocation.cpuAddress);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0x10100000u);
    EXPECT_EQ(block[1] | block[2] | block[3] | block[4], 0u);
    const uint64_t address = v->descriptorBlock.allocation.gpuAddress;
    // The address is split around the fixed 0x500: its low 32 bits, with the bottom two cleared,
    // go to the upper half, and its bits 32-39 to the lowest byte. An address of 0x1200000040
    // would give 0x0000004000000512. Bits from 40 up are not kept.
    EXPECT_EQ(v->descriptorWord, ((address & 0xFFFFFFFC) << 32) | 0x500 | ((address >> 32) & 0xFF));

    ASSERT_NE(dp().vrrPatchPipeline, nullptr);
    EXPECT_NE(dp().vrrPatchPipeline->vertexVariant(), nullptr);
    EXPECT_NE(dp().vrrPatchPipeline->pipelineFlags & RenderPipeline::kStandaloneDriverPipeline, 0);
    ASSERT_NE(dp().tgSizeOptPipeline, nullptr);
    EXPECT_NE(dp().tgSizeOptPipeline->getComputeVariant(), nullptr);
}

TEST_F(DriverPrograms, ProgressMarkerIsMadeOncePerProcess)
{
    // Any earlier test may have used up the once-per-process marker. Without the reset, the first
    // device here could end up with a null pipeline.
    resetProgressMarkerOnceForTesting();
    device->createComputeProgressMarkerDriverShaderIfNeeded(api.get());
    ComputePipeline* first = dp().progressMarkerPipeline.load();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->getComputeVariant(), nullptr);
    device->createComputeProgressMarkerDriverShaderIfNeeded(api.get());
    EXPECT_EQ(dp().progressMarkerPipeline.load(), first);
    EXPECT_EQ(requests(), 1u);

    // A second device of the process gets none.
    Ref<TarnSorrelFamilyDevice> other = createDevice(true);
    ASSERT_TRUE(other);
    other->_impl->createComputeProgressMarkerDriverShaderIfNeeded(other.get());
    EXPECT_EQ(other->_impl->driverPrograms().progressMarkerPipeline.load(), nullptr);
}

// ---- Stateless libraries

TEST(StatelessLibraryKeys, OrderIgnoresW1AndComparesUnsigned)
{
    StatelessPSODynamicLibraryKey a, b;
    a.w = {512, 0, 1, 0, 0, 0};
    // W1 is the second element. It has to be left out of the ordering and of equality alike,
    // because a map keyed by this type would otherwise disagree with == about which keys are the
    // same.
    b.w = {512, 0x55, 1, 0, 0, 0};
    EXPECT_TRUE(a == b);
    // As a signed number 0x80000000 would be negative and sort before 1; expecting `a` to come
    // first pins the comparison to unsigned.
    b.w = {512, 0, 0x80000000u, 0, 0, 0};
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    // Earlier words decide first: 511 sorts below 512 although its third word is the largest
    // possible. The next case checks the other end, where only the last word differs and breaks
    // the tie.
    b.w = {511, 0, 0xFFFFFFFFu, 0, 0, 0};
    EXPECT_TRUE(b < a);
    b.w = {512, 0, 1, 0, 0, 2};
    EXPECT_TRUE(a < b);
}

TEST_F(DriverPrograms, StatelessLibraryValuesFromTheLinkMetadata)
{
    struct Case {
        const char* name;
        std::optional<bool> archMetadata;
        std::optional<std::vector<TKCTableFields>> masks;
        uint32_t first, second;
    };
    TKCTableFields m;
    // The two masks are signed bytes that get widened with their sign, so -2 becomes 0xFFFFFFFE
    // while 3 stays 3.
    m.i8 = {{0, 3}, {1, -2}};
    TKCTableFields onlySecond;
    onlySecond.i8 = {{1, 9}};
    const std::vector<Case> cases = {
        {"no architecture link metadata", false, std::vector<TKCTableFields>{m}, 15, 15},
        {"first entry, signed bytes", true, std::vector<TKCTableFields>{m, onlySecond}, 3, 0xFFFFFFFEu},
        {"absent field", true, std::vector<TKCTableFields>{onlySecond}, 0, 9},
        {"empty vector", true, std::vector<TKCTableFields>{}, 0, 0},
        {"no vector", true, std::nullopt, 0, 0},
    };
    uint32_t w0 = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram program;
        program.code.assign(16, 0);
        program.withArchLinkMetadata = c.archMetadata;
        program.statelessMasks = c.masks;
        service->registerProgram(TKCStreamTokenStatelessPSODynamicLibrary, program);
        StatelessPSODynamicLibraryKey key;
        // Each case gets a new first word, because a key already in the map would return the
        // library of an earlier case without compiling the program just registered. The counter
        // cannot go into the second word, which key comparison ignores.
        key.w = {w0++, 0, 0, 0, 0, 0};
        service->clearReceivedRequests();
        const StatelessPSOLibrary lib = device->getStatelessPSODynamicLibrary(key);
        EXPECT_NE(lib.library, nullptr);
        EXPECT_EQ(lib.firstValue, c.first);
        EXPECT_EQ(lib.secondValue, c.second);
        const StatelessPSOLibrary again = device->getStatelessPSODynamicLibrary(key);
        EXPECT_EQ(again.library, lib.library);
        // Two calls, one request: the second is answered from the map, and the values are checked
        // on the result of the first.
        EXPECT_EQ(requests(), 1u);
        EXPECT_EQ(service->receivedRequests()[0].pipelineCache, nullptr);
    }
}

// ---- Failures that stop the process

TEST_F(DriverPrograms, FailedCompilesStopTheProcessWithTheirMessages)
{
    // This style runs the test anew in a fresh process for each death check instead of only
    // forking, which matters once other threads exist. Everything in the test ahead of the check
    // is therefore run again in that process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int64_t error;
        std::optional<std::string> message;
        std::function<void()> request;
        const char* expected;
    };
    // The three request helpers cover three ways into the compiler: the blocking template, a blit
    // kind under the device lock and the tile-dispatch program, which reports failure through an
    // assertion.
    auto blockingBO = [this] {
        BackgroundObjectProgramKey key;
        key.state = 3;
        device->findOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(dp().backgroundObject, key,
                                                                                        {});
    };
    auto fastClear = [this] {
        BlitFastClearProgramKey key;
        key.value = 0x802;
        device->findOrCreateBlitProgramVariant(key);
    };
    auto tileDispatch = [this] {
        TileDispatchVertexProgramKey key;
        device->findOrCreateTileDispatchVertexProgram(key);
    };
    // The expected texts are regular expressions, so their brackets and full stops are escaped. A
    // fault without a message falls back to the general text, and a code without a name, such as
    // 7, prints as UnknownErrorCode.
    const std::vector<Case> cases = {
        {"fatal", KLNCompilerErrorFatalError, "out of memory", blockingBO, "out of memory \\(KLNCompilerErrorFatalError\\)\\. "},
        {"compilation", KLNCompilerErrorCompilationError, std::nullopt, fastClear,
         "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)\\. "},
        {"timeout", KLNCompilerErrorTimeout, "slow", fastClear, "slow \\(KLNCompilerErrorTimeout\\)\\. "},
        {"unknown", 7, "seven", blockingBO, "seven \\(UnknownErrorCode\\)\\. "},
        {"assertion", KLNCompilerErrorFatalError, "no tile program", tileDispatch,
         "error == KLNCompilerErrorNoError.*: no tile program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault is injected inside the checked statement, so it exists only in the process
        // that dies. The parent's service keeps no leftover fault for the next case.
        EXPECT_DEATH(
            {
                TKCCompileFault fault;
                fault.error = c.error;
                fault.message = c.message;
                service->injectFault(fault);
                c.request();
            },
            c.expected);
    }
}

TEST_F(DriverPrograms, BlockingRequestOfAFailedEntryStopsWithReturnVariant)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The default key is precompiled, so the non-blocking call has already recorded its failure
    // when it returns. The blocking call then finds an entry that is finished but has no variant,
    // and it can neither wait nor return null.
    EXPECT_DEATH(
        {
            TKCCompileFault fault;
            fault.error = KLNCompilerErrorCompilationError;
            service->injectFault(fault);
            EndOfTileProgramKey key;
            device->tryFindOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {});
            device->findOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {});
        },
        "returnVariant != nullptr");
}

TEST_F(DriverPrograms, DriverAnswersWithReflectionAndBVHKeysBeyondTheTableStop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The request is assembled by hand because the ordinary driver calls offer no way to ask for
    // reflection. The callback is empty since the assertion on the reply comes before it would
    // run.
    EXPECT_DEATH(
        {
            auto request = makeRef<KLNCompileFunctionRequestData>();
            request->setSync(true);
            auto function = makeRef<KLNFunction>();
            function->setName("kern");
            request->setFunction(function);
            request->setPipelineOptions(kReflectionOptionBits);
            TileDispatchVertexProgramKey key;
            device->_compiler->compileProgram(key, request.get(),
                                              [](TKCDeserializedReply&, uint64_t, const std::optional<std::string>&) {});
        },
        "reflectionData == nullptr");
    // Bit 30 (verification kernels) would index past the two banks.
    EXPECT_DEATH(
        {
            BVHBuilderProgramKey key;
            key.word.key = (1u << 30) | 5;
            device->findOrCreateBVHBuilderPipeline(key);
        },
        "slot < kBVHBuilderPipelineSlots");
}

TEST_F(DriverPrograms, DeviceGoingAwayWaitsForCompilesStillRunningIntoItsEntries)
{
    // Neither group of keys below is precompiled, so all six compiles are still under way when the
    // device is released.
    service->setUncachedDriverAnswerDelay(30'000'000);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(device->tryFindOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(
                      dp().endOfTile, storeKey(0x100 + i), {}),
                  nullptr);
        BackgroundObjectProgramKey bo;
        bo.state = 100 + i;
        EXPECT_EQ(device->tryFindOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(
                      dp().backgroundObject, bo, {}),
                  nullptr);
    }
    // Without the wait the completions write into freed entries (the address sanitizer reports it).
    api = nullptr;
    // From here on dp() must not be called, as it goes through `device`.
    device = nullptr;
    // Give answers that would come late the time to arrive before the process ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(DriverPrograms, ClearVisibilityCounterOutsideTheGathererIsAMalformedReply)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TKCCannedProgram clear;
    clear.code.assign(16, 0);
    // 4 * 4 bytes make four entries, 0 to 3. The counter needs two entries from its position on,
    // so position 3, which fits in the larger area of the set-up test above, runs one past the end
    // here.
    clear.moduleProgram.u32[TKCMetadata::Program::kDriverArgumentAreaSize] = 4 * 4;
    TKCTableFields counter;
    counter.u8[TKCMetadata::SpecialBinding::kKind] = ClearVisibilityArgumentTable::kCounterKind;
    counter.u32[TKCMetadata::SpecialBinding::kPosition] = 3;  // entries 3 and 4: 4 is outside
    clear.moduleProgram.tableVectors[TKCMetadata::Program::kSpecialBindings] = {counter};
    service->registerProgram(TKCStreamTokenClearVisibilityVertexProgram, clear);
    EXPECT_DEATH(device->compileDriverShaders(api.get()),
                 "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)");
}


TEST_F(DriverPrograms, DriverShadersWhoseBindingsTheRemapCannotIndexStopAsFailedCompiles)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Texture 0 takes words 0 to 3 of a texture area the program does not have.
    TKCCannedProgram broken;
    // The program gives a texture binding but never sets a texture area size. The same binding is
    // accepted in the background-object test further down, where the size is 32 bytes.
    broken.code.assign(16, 0);
    TKCTableFields texture;
    texture.i32[TKCMetadata::Binding::kBindPoint] = 1;
    texture.u32[TKCMetadata::Binding::kIndex] = 0;
    broken.moduleProgram.tableVectors[TKCMetadata::Program::kTextureBindings] = {texture};
    const char* const compileFailure = "Internal error during function compilation \\(KLNCompilerErrorCompilationError\\)";
    struct Case {
        const char* name;
        uint8_t token;
        std::function<void()> request;
        const char* expected;
    };
    // One malformed reply is sent through each of the different routes, since every route has to
    // check the binding itself or pass the failure on. A route that did not would use an index
    // outside the area.
    const std::vector<Case> cases = {
        {"blocking background object", TKCStreamTokenBackgroundObjectProgram,
         [this] {
             BackgroundObjectProgramKey key;
             key.state = 11;
             device->findOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(dp().backgroundObject,
                                                                                             key, {});
         },
         compileFailure},
        // The non-blocking form records the failed compile in the entry; the blocking request then finds
        // no variant.
        {"non-blocking end of tile", TKCStreamTokenEndOfTileProgram,
         [this] {
             EndOfTileProgramKey key;
             device->tryFindOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {});
             device->findOrCreateDriverProgramVariant<HAL300::EndOfTileProgramVariant>(dp().endOfTile, key, {});
         },
         "returnVariant != nullptr"},
        {"blit compute", TKCStreamTokenBlitComputeProgram,
         [this] {
             BlitComputeProgramKey key;
             key.operation = 2;
             device->findOrCreateBlitProgramVariant(key);
         },
         compileFailure},
        {"uber blit pipeline", TKCStreamTokenUberBlitProgram,
         [this] {
             UberBlitProgramKey key;
             key.value = 3;
             device->findOrCreateUberBlitPipeline(key);
         },
         compileFailure},
        {"clear visibility", TKCStreamTokenClearVisibilityVertexProgram,
         [this] { device->compileDriverShaders(api.get()); }, compileFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                service->registerProgram(c.token, broken);
                c.request();
            },
            c.expected);
    }
}

}  // namespace

namespace {

TEST(UberSwitch, ReadOncePerProcessFromThePreference)
{
    Tarn::resetDriverUberSwitchForTesting();
    SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", SysValue(true));
    EXPECT_TRUE(Tarn::areDriverUberShadersDisabled());
    // The preference now says the opposite, but the answer has to stay as first read until the
    // reset. This is why a preference changed while the process runs has no effect.
    SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", SysValue(false));
    EXPECT_TRUE(Tarn::areDriverUberShadersDisabled());
    Tarn::resetDriverUberSwitchForTesting();
    EXPECT_FALSE(Tarn::areDriverUberShadersDisabled());
    // Removing the preference does double duty: it tests the default, which is uber variants on,
    // and it leaves nothing behind for later tests in the same process.
    SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", std::nullopt);
    Tarn::resetDriverUberSwitchForTesting();
    EXPECT_FALSE(Tarn::areDriverUberShadersDisabled());
}

// ---- Background-object variants

TEST_F(DriverPrograms, BackgroundObjectVariantsTakeTheirFlagsWordsAndGatherSizes)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    namespace P = TKCMetadata::Program;
    // 4 * 8 bytes of texture area hold the four binding slots that the single texture at index 0
    // takes up, and the 16 bytes on the next line are four driver words. The gather sizes at the
    // end are made up of these two figures.
    p.moduleProgram.u32[P::kTextureAreaSize] = 4 * 8;
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 16;
    TKCTableFields texture;
    texture.i32[TKCMetadata::Binding::kBindPoint] = 1;
    texture.u32[TKCMetadata::Binding::kIndex] = 0;
    p.moduleProgram.tableVectors[P::kTextureBindings] = {texture};
    service->registerProgram(TKCStreamTokenBackgroundObjectProgram, p);

    struct Case {
        const char* name;
        BackgroundObjectProgramKey key;
        bool uber;
    };
    // Starting from a true uber key and adding one bit shows that the test for uber keys looks at
    // the whole state and not merely at the bits an uber key must have.
    BackgroundObjectProgramKey nearUber = BackgroundObjectProgramKey::enumerateUberKeys()[2];
    nearUber.ds.state.set(_TKCDrawBufferStateInternal::outputPartitionSize, 1);  // bit 12 of the ninth word
    BackgroundObjectProgramKey plain;
    plain.state = 3;
    // All three keys receive the same canned program, so the flags, words and sizes below must not
    // depend on the key; only isUberVariant may.
    const Case cases[] = {
        {"uber key", BackgroundObjectProgramKey::enumerateUberKeys()[2], true},
        {"bit 12 beside an uber state", nearUber, false},
        {"plain key", plain, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* v = device->findOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(
            dp().backgroundObject, c.key, {});
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->isUberVariant, c.uber);
        // Background objects record no companion, not even an uber variant, whereas an end-of-tile
        // uber variant points at itself.
        EXPECT_EQ(v->companionVariant.load(), nullptr);
        EXPECT_TRUE(v->label.empty());
        // Register counts at bits 3-20 and 24-35; word 1 is 0.
        const uint32_t first = v->esl->encoder.registerCounts[0], second = v->esl->encoder.registerCounts[1];
        // With register counts of 2 and 1, for instance, the word would be 2 << 3 | 1 << 24 =
        // 0x01000010. The counts are widened to 64 bits before shifting, so that the second cannot
        // lose bits that pass bit 31.
        EXPECT_EQ(v->esl->programWords[0], uint64_t{first} << 3 | uint64_t{second} << 24);
        EXPECT_EQ(v->esl->programWords[1], 0u);
        // Texture argument 1 at slot 0: its four words 4-7 of section 2.
        EXPECT_EQ(gatheredEntryWords(v->driverTable.argumentGatherer),
                  (std::vector<uint32_t>{0x40000004, 0x40000005, 0x40000006, 0x40000007}));
        // Four binding slots, four 32-bit words: 32 bytes of bindings, 16 of driver words.
        const VariantGatherState& g = v->gather;
        const std::array<uint32_t, 8> sizes = {g.gather_size_0, g.gather_size_1, g.gather_size_2, g.gather_size_3,
                                               g.gather_size_4, g.gather_size_5, g.gather_size_6, g.gather_size_7};
        // Sizes 0 and 5 cover bindings and driver words, 32 + 16 = 48 bytes; the other six cover
        // the 32 bytes of bindings alone.
        EXPECT_EQ(sizes, (std::array<uint32_t, 8>{48, 32, 32, 32, 32, 48, 32, 32}));
    }
}

TEST_F(DriverPrograms, BackgroundObjectReplyNamingAWordOutsideItsTableFails)
{
    TKCCannedProgram p;
    p.code.assign(16, 0);
    namespace P = TKCMetadata::Program;
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 64;
    // A ninth texture item: words 34-37, which belong to the next range.
    TKCTableFields record;
    record.u8[TKCMetadata::SpecialBinding::kKind] = 0;
    // The value counts from zero, so 8 is the ninth item. Items take four words each and begin at
    // word 2: items 0 to 7 fill words 2 to 33, and item 8 would start at 2 + 4 * 8 = 34.
    record.i32[TKCMetadata::SpecialBinding::kValue] = 8;
    p.moduleProgram.tableVectors[P::kSpecialBindings] = {record};
    service->registerProgram(TKCStreamTokenBackgroundObjectProgram, p);
    BackgroundObjectProgramKey key;  // all zero: precompiled, answered at once
    // The malformed reply is handled like a failed compile: the non-blocking form returns null and
    // keeps the error in the entry, while the process carries on.
    EXPECT_EQ(device->tryFindOrCreateDriverProgramVariant<HAL300::BackgroundObjectProgramVariant>(
                  dp().backgroundObject, key, {}),
              nullptr);
    auto* entry = dp().backgroundObject.variants.find(key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->error, static_cast<uint64_t>(KLNCompilerErrorCompilationError));
    EXPECT_EQ(entry->message, std::optional<std::string>("Internal error during function compilation"));
}

TEST_F(DriverPrograms, BackgroundObjectTimerAtZeroReleasesTheFourUberKeysOnly)
{
    using V = HAL300::BackgroundObjectProgramVariant;
    auto& uses = Tarn::BackgroundObjectProgramVariant::liveUberVariantUses;
    uses = 0;
    device->installUberPruningTimers(nullptr);
    const BackgroundObjectProgramKey& enumerated = BackgroundObjectProgramKey::enumerateUberKeys()[0];
    // The slab switch beside the known-spilling bit and the sample counts: an uber key, not one of the four.
    BackgroundObjectProgramKey slabs = enumerated;
    slabs.ds.state.set(_TKCDrawBufferStateInternal::useSlabs, 1);
    slabs.ds.state.set(_TKCDrawBufferStateInternal::colorSampleCountPOT, 3);
    ASSERT_TRUE(slabs.isUberKey());
    for (const BackgroundObjectProgramKey& k : BackgroundObjectProgramKey::enumerateUberKeys()) ASSERT_FALSE(k == slabs);
    ASSERT_NE(device->findOrCreateDriverProgramVariant<V>(dp().backgroundObject, enumerated, {}), nullptr);
    ASSERT_NE(device->findOrCreateDriverProgramVariant<V>(dp().backgroundObject, slabs, {}), nullptr);

    // A release that leaves uses standing arms nothing that prunes.
    uses = 2;
    // The first argument releases background-object uses, the second end-of-tile ones. Mixing them
    // up would lower the wrong counter.
    device->releaseUberVariantUses(1, 0);
    dp().backgroundObjectPruningTimer->fireForTesting();
    EXPECT_NE(dp().backgroundObject.variants.find(enumerated)->variant.get(), nullptr);

    device->releaseUberVariantUses(1, 0);
    EXPECT_EQ(uses.load(), 0u);
    dp().backgroundObjectPruningTimer->fireForTesting();
    EXPECT_EQ(dp().backgroundObject.variants.find(enumerated)->variant.get(), nullptr);
    // The count is zero and the timer has run, yet this variant stays. Code that holds a pointer
    // to an enumerated uber variant cannot count on the same.
    EXPECT_NE(dp().backgroundObject.variants.find(slabs)->variant.get(), nullptr);
}

TEST(UberKeys, WideningAndNearMisses)
{
    // Background object: word 8 the known-spilling bit alone with word 11 (the high half of the 64-bit
    // word) 0x101 is not uber; with word 11 0x100 (the 64-bit word 1 << 40) it is.
    BackgroundObjectProgramKey near;
    near.ds.state.set(_TKCDrawBufferStateInternal::LIBSpillingKnown, 1);
    // 0x101 << 32 sets bit 32 as well as bit 40. That one additional bit is enough to make the key
    // an ordinary one, since the state has to equal 1 << 40 exactly.
    near.state = uint64_t{0x101} << 32;
    EXPECT_FALSE(near.isUberKey());
    near.state = uint64_t{0x100} << 32;
    EXPECT_TRUE(near.isUberKey());
    // End of tile: first state word 0x2000000 with bit 57 is uber; first state word 2 is not.
    EndOfTileProgramKey k;
    k.state.w0 = 0x2000000;
    k.state.x = 1ull << 57;
    EXPECT_TRUE(k.isUberKey());
    // Only bits 0 and 25 may appear in the first state word of an uber key. The value 2 sets bit
    // 1, so the key is refused although X still has its uber value.
    k.state.w0 = 2;
    EXPECT_FALSE(k.isUberKey());
}

}  // namespace
