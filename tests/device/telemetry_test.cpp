// The telemetry collector: its reported keys, one collection into a payload with the kernel's
// statistics, and the reduced creation backtraces of command queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "device/tarna_telemetry.h"
#include "device/tarna_trace_event.h"
#include "memory/tarna_buffer.h"
#include "platform/system/notify.h"
#include "platform/system/signpost.h"
#include "device_fixture.h"
#include "platform/system/analytics.h"
#include "platform/system/backtrace.h"

namespace TarnTest {
namespace {

using Tarn::TarnATelemetry;

// Runs the collector, the signpost switch and the device's registry of compiled functions against
// a device created anew for each fixture test. The tests write through the collector's own
// methods, then read either its raw counters or the dictionary that a collection fills. Kernel
// replies, image paths, analytics events and notifications come from test hooks, and much of that
// state is process-wide, so set-up and tear-down reset parts of it and tests remove the sinks they
// install. Work that arrives through a notification or a queue has to be drained before its
// results are read.
class TelemetryTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        TarnATelemetry::resetProcessStateForTesting();
        SysAnalyticsClearForTesting();
        device = createDevice();
        ASSERT_TRUE(device);
        // Borrowed from the device, which keeps ownership: t may be used only while device is
        // alive.
        t = device->_impl->_telemetry.get();
    }
    void TearDown() override
    {
        SysClearImagePathsForTesting();
        SysAnalyticsClearForTesting();
        TarnATelemetry::resetProcessStateForTesting();
        // Members of this class are destroyed after TearDown has returned, so without this line
        // the reference would outlast the base fixture's own tear-down.
        device = nullptr;
        DeviceTest::TearDown();
    }
    // An absent key gives nullopt, which compares unequal to any number, so a missing entry can't
    // pass for a reported 0.
    static std::optional<int64_t> number(const SysDictionary& d, const std::string& key)
    {
        auto it = d.find(key);
        return it == d.end() ? std::nullopt : it->second.asInteger();
    }
    Ref<TarnSorrelFamilyDevice> device;
    TarnATelemetry* t = nullptr;
};

TEST(TelemetryKeys, AsReported)
{
    struct Case {
        unsigned word, bit;
        const char* key;  // null: never reported
    };
    // Each row is a word, a bit within that 64-bit word and the key expected for it. Bits 0 and 63
    // cover both ends of a word.
    const Case cases[] = {{0, 0, nullptr}, {0, 1, "Render"}, {0, 33, ""}, {0, 34, "TextureUsagePixelFormatView"},
                          {0, 43, ""}, {0, 46, "BinaryArchiveRead"}, {0, 63, "DepthStencilMemoryless"},
                          {1, 0, "UntrackedResource"}, {1, 24, "FastResourceLoading"}, {1, 35, "ASTCHDR"},
                          {1, 36, nullptr}, {2, 0, nullptr}};
    for (const Case& c : cases) {
        const char* key = Tarn::telemetryUsageKey(c.word, c.bit);
        if (!c.key) EXPECT_EQ(key, nullptr) << c.word << ":" << c.bit;
        else EXPECT_STREQ(key, c.key) << c.word << ":" << c.bit;
    }
    EXPECT_STREQ(Tarn::telemetryCountKey(Tarn::TelemetryCount::FastClearRenderReplacementCount), "FastClearRenderReplacementCount");
    EXPECT_STREQ(Tarn::telemetryMaxKey(Tarn::TelemetryMax::MaxRenderUMAPoolRequest), "MaxRenderUMAPoolRequest");
    // Texture keys run from index 0 to 87, and 88, the first index past them, gives null.
    EXPECT_STREQ(Tarn::telemetryTextureCountKey(0), "1x8UN");
    EXPECT_STREQ(Tarn::telemetryTextureCountKey(87), "2x10UI");
    EXPECT_EQ(Tarn::telemetryTextureCountKey(88), nullptr);
    // Indices 0 to 53 make 54 keys. At 8 bytes each that is 432 bytes, the size of the
    // address-translation reply in the collection test.
    EXPECT_EQ(Tarn::telemetryAddressTranslationKey(0), "RetypesBucket0");
    EXPECT_EQ(Tarn::telemetryAddressTranslationKey(10), "SWWATLBIASIDBucket1");
    EXPECT_EQ(Tarn::telemetryAddressTranslationKey(53), "UATUnmapUnmarkedBucket8");
    EXPECT_EQ(Tarn::telemetryAddressTranslationKey(54), "");
}

TEST_F(TelemetryTest, WithoutCaptureThereIsNoTimerButWritersCount)
{
    EXPECT_FALSE(TarnATelemetry::shouldCaptureTelemetryData());
    EXPECT_EQ(t->timer(), nullptr);
    EXPECT_FALSE(t->isEnabled());
    // Counting works although capture is off. The enumerator maps to slot 4, which goes from 0 to
    // 3, so reordering the enumeration breaks the next check.
    t->addCount(Tarn::TelemetryCount::ClearColorOtherCount, 3);
    EXPECT_EQ(t->genericCounts[4].load(), 3u);
}

// Three collections run on one collector. The client mask decides what the first may report, and
// the later two show which values were held back, which were reset and which aren't repeated.
TEST_F(TelemetryTest, CollectionReportsApplicationUsageOnceAndResetsCounts)
{
    // Kernel statistics: UMA pools (render size, render request, compute size, compute request) and
    // address-translation events.
    std::vector<uint8_t> pools(32);
    // Four 64-bit values fill the 32-byte reply exactly, in the order given above. Each is
    // different, so a swapped pair would show up in the maxima checked below.
    const uint64_t poolValues[4] = {4096, 100, 8192, 200};
    std::memcpy(pools.data(), poolValues, 32);
    kernel->setStructReply(Tarn::kTelemetrySelectorUMAPools, pools);
    std::vector<uint8_t> events(432);
    const uint64_t bucket = 7;
    // Entry 10 starts at byte 80. The 7 written there must turn up in addressTranslationEvents[10]
    // after a collection.
    std::memcpy(events.data() + 8 * 10, &bucket, 8);
    kernel->setStructReply(Tarn::kTelemetrySelectorAddressTranslation, events);

    t->set(0, 1ull << 1 | 1ull << 33);  // Render, and a bit with the empty key
    t->addCount(Tarn::TelemetryCount::StorageModeSharedCount, 2);
    t->addTextureCount(0, 5);

    // Only a platform framework's queue committed: usage, texture counts and maxima wait.
    t->clientMask.store(2);
    SysDictionary first;
    // With mask 2 the generic count is reported and its slot 7 returns to 0, while the texture
    // count of 5 stays in place for a later collection. The kernel's events are read in even so.
    t->collectAndReset(first);
    EXPECT_EQ(number(first, "StorageModeSharedCount"), 2);
    EXPECT_FALSE(first.count("Render"));
    EXPECT_FALSE(first.count("1x8UN"));
    EXPECT_FALSE(first.count("MaxRenderUMAPoolSize"));
    EXPECT_EQ(t->genericCounts[7].load(), 0u);
    EXPECT_EQ(t->textureCounts[0].load(), 5u);
    EXPECT_EQ(t->addressTranslationEvents[10].load(), 7u);

    t->clientMask.store(3);
    SysDictionary second;
    // Mask 3 adds bit 0 to the earlier mask, which releases what was waiting: the usage bits, the
    // 5 textures and the four maxima.
    t->collectAndReset(second);
    EXPECT_EQ(number(second, "Render"), 1);
    EXPECT_EQ(number(second, ""), 1);  // bits without a name share the empty key
    EXPECT_EQ(number(second, "1x8UN"), 5);
    EXPECT_EQ(number(second, "MaxRenderUMAPoolSize"), 4096);
    EXPECT_EQ(number(second, "MaxRenderUMAPoolRequest"), 100);
    EXPECT_EQ(number(second, "MaxComputeUMAPoolSize"), 8192);
    EXPECT_EQ(number(second, "MaxComputeUMAPoolRequest"), 200);
    // The first collection reset this count to 0, and a zero count leaves no entry in the payload.
    EXPECT_FALSE(second.count("StorageModeSharedCount"));

    // A usage bit that stays set is reported once.
    SysDictionary third;
    t->collectAndReset(third);
    EXPECT_FALSE(third.count("Render"));
}

TEST_F(TelemetryTest, BacktracesAreReducedToTheFrameworksInvolved)
{
    // Only the addresses matter: six distinct ones, each of which can be given its own image path.
    static char frames[6];
    const std::string program = SysMainExecutablePath();
    SysSetImagePathForAddressForTesting(&frames[0], "/usr/lib/libTarnKilnSorrel.so");
    SysSetImagePathForAddressForTesting(&frames[1], "/opt/frameworks/SceneKit");
    SysSetImagePathForAddressForTesting(&frames[2], "/lib/x86_64-linux-gnu/libc.so.6");
    SysSetImagePathForAddressForTesting(&frames[3], "/opt/frameworks/SceneKit");
    SysSetImagePathForAddressForTesting(&frames[4], program);
    Tarn::TarnATelemetryBacktraceInfo info;
    info.numFrames = 6;
    for (int i = 0; i < 6; ++i) info.callstack[i] = &frames[i];
    SysSetImagePathForAddressForTesting(&frames[5], std::nullopt);
    info.callstack[5] = nullptr;  // no image holds it
    // Frame 0, the driver library, and frame 2, the C library, are dropped. Frames 1 and 3
    // collapse into one SceneKit, frame 4 is the program itself and becomes Direct, and the null
    // frame 5 becomes <Unknown>. The order of the call stack is kept.
    EXPECT_EQ(TarnATelemetry::reduceBacktrace(info), (std::vector<std::string>{"SceneKit", "Direct", "<Unknown>"}));

    // A single frame from this image empties the whole result, even with SceneKit and the program
    // still on the stack.
    SysSetImagePathForAddressForTesting(&frames[2], "/opt/frameworks/GLOnKilnEngine");
    EXPECT_TRUE(TarnATelemetry::reduceBacktrace(info).empty());

    // The report is sent from the backtrace queue when the application has a bundle identifier.
    SysSetImagePathForAddressForTesting(&frames[2], "/lib/x86_64-linux-gnu/libc.so.6");
    SysMainBundleInfo bundleInfo;
    bundleInfo.identifier = "com.example.game";
    bundleInfo.fullVersion = "1.2.3";
    SysSetMainBundleForTesting(bundleInfo);
    t->telemetryEmitBacktraceInfo(info);
    ASSERT_TRUE(t->backtraceQueue());
    // The report is made on this queue, so an empty block run synchronously behind it returns once
    // the report has been recorded. Without the wait the events could be read too early.
    t->backtraceQueue()->sync([] {});
    const std::vector<SysAnalyticsEvent> sent = SysAnalyticsRecordedEvents();
    // The count of exactly one relies on SetUp having cleared the recorded events.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "com.brennic.tarn.backtrace");
    EXPECT_EQ(sent[0].payload.at("Frameworks").asString(), "SceneKit,Direct,<Unknown>");
    EXPECT_EQ(sent[0].payload.at("BundleIdentifier").asString(), "com.example.game");
    EXPECT_EQ(sent[0].payload.at("BundleVersion").asString(), "1.2.3");
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

TEST_F(TelemetryTest, SignpostEnablementReachesEveryDeviceInOrder)
{
    Tarn::tarnaSignpostInitialize();
    ASSERT_NE(Tarn::tarnaSignpostLog(Tarn::SignpostCategory::KilnResourceInfo), nullptr);
    std::vector<std::string> calls;
    std::mutex lock;
    auto record = [&](const char* who) {
        // The pointer who is captured by value because the parameter is gone once record returns.
        // The list and the mutex are captured by reference, so both callbacks must be deregistered
        // before this test's locals go away.
        return std::make_shared<const std::function<void(bool)>>([&, who](bool on) {
            std::lock_guard<std::mutex> g(lock);
            calls.push_back(std::string(who) + (on ? " on" : " off"));
        });
    };
    const Tarn::SignpostEnablementCallback a = record("a"), b = record("b");
    ASSERT_TRUE(Tarn::tarnaSignpostRegisterForEnablement(a));
    ASSERT_TRUE(Tarn::tarnaSignpostRegisterForEnablement(b));
    // The post alone doesn't mean the callbacks have run; the drain that follows makes their
    // effects visible to the checks.
    SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 1);
    SysNotifyDrainForTesting();
    EXPECT_TRUE(Tarn::tarnaSignpostsEnabled());
    // From here on b alone is registered, so a must not appear in the list again.
    ASSERT_TRUE(Tarn::tarnaSignpostDeregisterForEnablement(a));
    // A failed read of the state changes nothing and calls nobody.
    SysNotifySetGetStateFailsForTesting(true);
    SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 0);
    SysNotifyDrainForTesting();
    SysNotifySetGetStateFailsForTesting(false);
    EXPECT_TRUE(Tarn::tarnaSignpostsEnabled());
    // Posts the same 0 again, now with a readable state. Had the failed read reached b, the final
    // list would hold an extra entry.
    SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 0);
    SysNotifyDrainForTesting();
    EXPECT_FALSE(Tarn::tarnaSignpostsEnabled());
    Tarn::tarnaSignpostDeregisterForEnablement(b);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(calls, (std::vector<std::string>{"a on", "b on", "b off"}));
}

TEST_F(TelemetryTest, EnablementReEmitsTheLiveResourcesOfTheDevice)
{
    std::vector<SysSignpost> seen;
    std::mutex lock;
    // Created before the sink is installed, so the signposts of its creation can't be among those
    // seen.
    Ref<TarnSorrelFamilyBuffer> buffer = device->newBufferWithLength_options(256, 0);
    ASSERT_TRUE(buffer);
    SysSignpostSetSinkForTesting([&](const SysSignpost& s) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back(s);
    });
    SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 1);
    SysNotifyDrainForTesting();
    SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 0);
    SysNotifyDrainForTesting();
    // The sink refers to seen and lock, so it is removed before they go out of scope.
    SysSignpostSetSinkForTesting(nullptr);
    std::lock_guard<std::mutex> g(lock);
    // Looks for one match and not for a count, as the device may hold other live resources besides
    // this buffer.
    const bool echoed = std::any_of(seen.begin(), seen.end(), [](const SysSignpost& s) {
        return s.category == "ResourceAllocation" && s.message.find("Echo") != std::string::npos;
    });
    EXPECT_TRUE(echoed);
}

Tarn::FunctionCompiledEventInfo compiledInfo(const std::string& name, bool everySystem)
{
    Tarn::FunctionCompiledEventInfo info;
    info.name = name;
    info.label = name + "-label";
    info.type = "kernel";
    info.requestHash = "ab12";
    info.identifier = 7;
    // Larger than 32 bits on purpose: it must print as 4294967298, and a value cut to 32 bits
    // would print as 2.
    info.uniqueIdentifier = 0x100000002ull;
    info.codeAddress = 0x4000;
    info.codeSize = 96;
    // Decides whether the function is emitted again on builds that aren't internal.
    info.reemitOnEverySystem = everySystem;
    return info;
}

TEST_F(TelemetryTest, EnablementReEmitsRegisteredCompiledFunctions)
{
    Tarn::Device* core = device->_impl;
    // The registry is keyed by address, so these are never read or given values.
    int variants[3];
    core->registerVariantEventInfo(&variants[0], compiledInfo("first", true));
    // The same key again replaces the entry and adds none. With the third key removed below, two
    // entries remain: updated and internal-only.
    core->registerVariantEventInfo(&variants[0], compiledInfo("updated", true));
    core->registerVariantEventInfo(&variants[1], compiledInfo("internal-only", false));
    core->registerVariantEventInfo(&variants[2], compiledInfo("gone", true));
    core->unregisterVariantEventInfo(&variants[2]);
    EXPECT_EQ(core->compiledFunctionCount(), 2u);

    // Sets the build kind, switches signposts on and off once, and returns the FunctionCompiled
    // messages that this produced.
    const auto emitted = [&](bool internalBuild) {
        core->_internalBuild = internalBuild;
        std::vector<std::string> messages;
        std::mutex lock;
        SysSignpostSetSinkForTesting([&](const SysSignpost& s) {
            std::lock_guard<std::mutex> g(lock);
            // Switching on also emits live resources, so other signposts are filtered out here.
            if (s.name == "FunctionCompiled") messages.push_back(s.category + ": " + s.message);
        });
        SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 1);
        SysNotifyDrainForTesting();
        // Switched off again so that the next call also starts from the disabled state.
        SysNotifySetStateAndPost(kSysSignpostEnablementNotification, 0);
        SysNotifyDrainForTesting();
        SysSignpostSetSinkForTesting(nullptr);
        // Sorting frees the checks from the order in which the registry is walked: internal-only
        // comes before updated.
        std::sort(messages.begin(), messages.end());
        return messages;
    };
    const std::string updated = "ShaderTimeline: Name=updated Label=updated-label Type=kernel RequestHash=ab12 ID=7 "
                                "UniqueID=4294967298 Addr=16384 Size=96";
    EXPECT_EQ(emitted(false), std::vector<std::string>{updated});
    const std::vector<std::string> both = emitted(true);
    ASSERT_EQ(both.size(), 2u);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(both[0].rfind("ShaderTimeline: Name=internal-only ", 0), 0u);
    EXPECT_EQ(both[1], updated);
}

TEST_F(TelemetryTest, TheCompiledFunctionRegistryIsCapped)
{
    Tarn::Device* core = device->_impl;
    Tarn::resetCompiledVariantsLimitReportForTesting();
    // Each element's address serves as one key. The vector is never resized, so the addresses stay
    // valid, and it has room beyond the 13108 entries that fill the registry.
    std::vector<char> identities(13200);
    for (size_t i = 0; i < 13108; ++i) core->registerVariantEventInfo(&identities[i], compiledInfo("f", true));
    EXPECT_EQ(core->compiledFunctionCount(), 13108u);
    testing::internal::CaptureStderr();
    // The registry is full here. Both this new key and the update after it are refused, yet the
    // message is written once, which is why the report state is reset at the start.
    core->registerVariantEventInfo(&identities[13108], compiledInfo("new", true));
    core->registerVariantEventInfo(&identities[0], compiledInfo("update", true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tarn: exceeded compiled variants footprint limit\n");
    EXPECT_EQ(core->compiledFunctionCount(), 13108u);
    EXPECT_EQ(core->_compiledFunctions.at(&identities[0]).name, "f") << "updates are refused too";
    // Removing one entry leaves 13107, so the key refused before now fits and the count is back at
    // 13108.
    core->unregisterVariantEventInfo(&identities[5]);
    core->registerVariantEventInfo(&identities[13108], compiledInfo("new", true));
    EXPECT_EQ(core->compiledFunctionCount(), 13108u) << "room again after an entry went";
    // The keys point into a local vector while the device lives on until TearDown, so the entries
    // are removed first. Key 5 and those from 13109 up have no entry by then, so unregistering an
    // unknown key has to be harmless.
    for (char& c : identities) core->unregisterVariantEventInfo(&c);
}

}  // namespace
}  // namespace TarnTest
