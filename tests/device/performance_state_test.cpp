// Performance-state assertions, the consistent performance state, the shader profiler's sample memory
// (with the stand-in counter framework) and the legacy sample records.
#include <thread>

#include "device/tarna_performance_state.h"
#include "platform/kiln/dictionary.h"
#include "platform/kiln/error.h"
#include "platform/tally/tally.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

class PerformanceTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        dev = createDevice();
        ASSERT_TRUE(dev);
        // Creating the device may leave calls in the log; without this the tests that index into
        // it would look at the wrong entries.
        kernel->clearCalls();
    }
    void TearDown() override
    {
        // The device goes before the source groups it may still be sampling from, and before the
        // base teardown.
        dev = nullptr;
        TallySetCounterSourceGroupsForTesting({});
        DeviceTest::TearDown();
    }
    // The performance-state levels the kernel was asked for (4: release).
    std::vector<uint8_t> stateCalls() const
    {
        std::vector<uint8_t> out;
        // The level is byte 1 of the eight-byte input: {1, 1, 0, ...} is recorded as 1. Calls with
        // another selector or input size are skipped.
        for (const auto& c : kernel->calls())
            if (c.selector == kDockyardSelectorPerformanceState && c.input.size() == 8) out.push_back(c.input[1]);
        return out;
    }

    Ref<TarnSorrelFamilyDevice> dev;
};

TEST_F(PerformanceTest, AnInvalidLevelFailsBeforeTheKernel)
{
    testing::internal::CaptureStderr();
    Ref<KLNError> error;
    EXPECT_FALSE(dev->newPerformanceStateAssertion_error(3, &error));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tarn: PerformanceState: Provided performance state 3 is unknown or invalid\n\n");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "KLNPerformanceStateAssertionDomain");
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->localizedDescription(), "The provided performanceState is invalid");
    // An empty list shows that level 3 was turned down before a request was sent.
    EXPECT_TRUE(stateCalls().empty());
}

TEST_F(PerformanceTest, OneAssertionAtATime)
{
    Ref<KLNError> error;
    Ref<TarnSorrelFamilyPerformanceStateAssertion> a = dev->newPerformanceStateAssertion_error(1, &error);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->requestedPerformanceState(), 1);
    // Asking for the held level again gives the same object, and the single recorded call shows
    // that the kernel was not asked twice.
    EXPECT_EQ(dev->newPerformanceStateAssertion_error(1, nullptr).get(), a.get());
    EXPECT_EQ(stateCalls(), (std::vector<uint8_t>{1}));
    EXPECT_EQ(kernel->calls()[0].input, (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(kernel->performanceStateLevel(), 1);

    testing::internal::CaptureStderr();
    // Level 1 is still held here, so a different level is refused although level 2 is valid by
    // itself.
    EXPECT_FALSE(dev->newPerformanceStateAssertion_error(2, &error));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tarn: PerformanceState: Incompatible PerformanceStateAssertion already exists\n\n");
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->localizedDescription(),
              "Requested KLNDevicePerformanceState (2) is incompatible with the performance state currently set on the system.");

    testing::internal::CaptureStderr();
    // Dropping the last reference releases the state in the kernel, which then reports -1 for no
    // level.
    a = nullptr;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tarn: Attempting to destroy performance state assertion\n\n");
    EXPECT_EQ(kernel->performanceStateLevel(), -1);
    Ref<TarnSorrelFamilyPerformanceStateAssertion> b = dev->newPerformanceStateAssertion_error(2, &error);
    ASSERT_TRUE(b);
    // Level 1, its release (4), then level 2. The refused request for 2 in between is absent, so
    // it was decided without the kernel.
    EXPECT_EQ(stateCalls(), (std::vector<uint8_t>{1, 4, 2}));
}

TEST_F(PerformanceTest, KernelRefusalsBecomeErrors)
{
    struct Case {
        DockyardReturn code;
        int64_t errorCode;
        const char* description;
        const char* line;
    };
    // Two kernel codes have their own text; the third row shows the fallback, which prints the
    // code. The error code is 3 for missing permission and for the fallback, and 2 for an
    // incompatible state.
    const Case cases[] = {
        {static_cast<DockyardReturn>(0xE00002C1), 3, "This process does not have permission to request performance state changes",
         "Tarn: PerformanceState: No entitlement to acquire performance states\n\n"},
        {static_cast<DockyardReturn>(0xE00002C5), 2,
         "This process is attempting to acquire a Performance State Assertion in an incompatible state.",
         "Tarn: PerformanceState: Incompatible performance state requested\n\n"},
        {kDockyardReturnNoMemory, 3, "Failed to acquire performance state.",
         "Tarn: PerformanceState: Failed to acquire performance state with code 0xdc000002\n\n"},
    };
    for (const Case& c : cases) {
        kernel->failSelector(kDockyardSelectorPerformanceState, c.code);
        Ref<KLNError> error;
        testing::internal::CaptureStderr();
        // Level 0 is valid, so the request gets as far as the kernel. A failure must leave no
        // assertion behind, or the next row would be handed that one instead of a new refusal.
        EXPECT_FALSE(dev->newPerformanceStateAssertion_error(0, &error));
        char first[128];
        std::snprintf(first, sizeof first, "Tarn: PerformanceState: Could not acquire perf state from kernel. Error: 0x%x\n",
                      static_cast<unsigned>(c.code));
        // Two lines are expected in this order: the general one with the kernel's code, then the
        // one that belongs to the case.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(first) + c.line);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.errorCode);
        EXPECT_EQ(error->localizedDescription(), c.description);
    }
}

// A release the kernel refuses keeps the assertion while it lives; once it is gone it is never handed
// out again (the next request goes to the kernel).
TEST_F(PerformanceTest, AFailedReleaseLeavesNoDanglingAssertion)
{
    Ref<TarnSorrelFamilyPerformanceStateAssertion> a = dev->newPerformanceStateAssertion_error(1, nullptr);
    ASSERT_TRUE(a);
    // Set after the assertion was acquired, so it is the release that fails.
    kernel->failSelector(kDockyardSelectorPerformanceState, kDockyardReturnError);
    testing::internal::CaptureStderr();
    dev->removePerformanceStateAssertion(a.get());
    // The object still lives and the kernel still holds its level, so the device goes on pointing
    // to it.
    EXPECT_EQ(dev->performance_state_assertion, a.get());
    a = nullptr;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Tarn: Could not release perf state in kernel. Error: 0xdc000001\n\n"), std::string::npos);
    EXPECT_NE(err.find("*** Error releasing performance state assertion!"), std::string::npos);
    // The pointer is cleared although the kernel refused the release; left in place it would lead
    // the next request to a destroyed object.
    EXPECT_EQ(dev->performance_state_assertion, nullptr);
    kernel->failSelector(kDockyardSelectorPerformanceState, kDockyardSuccess);
    kernel->clearCalls();
    // The returned reference is a temporary that dies at the end of this statement, so a release
    // follows the request in the log. That is why the next line looks at the first call alone.
    EXPECT_TRUE(dev->newPerformanceStateAssertion_error(1, nullptr));
    EXPECT_EQ(stateCalls().front(), 1);
}

TEST_F(PerformanceTest, ConcurrentFirstRequestsMakeOneAssertion)
{
    // The references are held until after the checks, so no release shows up in the log. Each
    // thread writes its own slot, which needs no lock.
    std::vector<Ref<TarnSorrelFamilyPerformanceStateAssertion>> got(4);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop variable moves on while the threads run.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { got[t] = dev->newPerformanceStateAssertion_error(2, nullptr); });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
    EXPECT_EQ(stateCalls(), (std::vector<uint8_t>{2}));
}

TEST_F(PerformanceTest, CurrentStateAndConsistentState)
{
    // This query is the first call after the log was cleared, so the two calls made by enabling
    // are at index 1 and 2 below.
    EXPECT_EQ(dev->currentPerformanceState(), 0);
    ASSERT_TRUE(dev->enableConsistentPerfState(2));
    EXPECT_EQ(dev->currentPerformanceState(), 2);
    Ref<KLNDictionary> info = dev->getConsistentPerfStateInfoAndReset(true);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->objectForKey("is_enabled")->unsignedLongLongValue(), 1u);
    EXPECT_EQ(info->objectForKey("level")->unsignedLongLongValue(), 2u);
    EXPECT_EQ(info->objectForKey("was_consistent")->unsignedLongLongValue(), 1u);
    Ref<KLNDictionary> table = dev->getConsistentPerfStateMappingTable();
    ASSERT_TRUE(table);
    EXPECT_EQ(table->objectForKey("max_pstate")->unsignedLongLongValue(), 2u);
    // Inputs by hand: operation 0 with 1 (mode on), operation 1 with the level, operation 2 with reset.
    auto calls = kernel->calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls[1].input, (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(calls[2].input, (std::vector<uint8_t>{1, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(dev->disableConsistentPerfState());
    // Switching the mode off when it is already off succeeds too.
    EXPECT_TRUE(dev->disableConsistentPerfState());

    // A level the kernel refuses switches the mode off again.
    EXPECT_FALSE(dev->enableConsistentPerfState(9));
    EXPECT_FALSE(dev->_impl->_consistentPerfStateMode);
    EXPECT_EQ(kernel->calls().back().input, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));

    // Other answers: 255 for a level beyond 2, 0 and nothing when the query fails.
    kernel->setStructHandler(kDockyardSelectorConsistentPerfState, [](const uint8_t*, size_t, uint8_t* out, size_t* n) {
        std::memset(out, 0, *n);
        // The level is read from byte 4 of the answer; 3 is the first value beyond the known ones.
        out[4] = 3;
        return kDockyardSuccess;
    });
    EXPECT_EQ(dev->currentPerformanceState(), 255);
    kernel->failSelector(kDockyardSelectorConsistentPerfState, kDockyardReturnError);
    // A failed query gives the same 0 as a real state 0, so a caller cannot tell the two apart
    // from the value. The dictionary queries below return nothing instead.
    EXPECT_EQ(dev->currentPerformanceState(), 0);
    EXPECT_FALSE(dev->getConsistentPerfStateInfoAndReset(false));
    EXPECT_FALSE(dev->getConsistentPerfStateMappingTable());
}

TEST_F(PerformanceTest, ShaderDebugInfoSwitch)
{
    // Caching is off on a new device until it is switched on.
    EXPECT_FALSE(dev->shaderDebugInfoCaching());
    dev->setShaderDebugInfoCaching(true);
    EXPECT_TRUE(dev->shaderDebugInfoCaching());
    EXPECT_FALSE(Tarn::Device::isAfterFragmentMemoryBarrierSupported());  // built with the current SDK
}

TEST(LegacySample, HeaderAndPayloadByHand)
{
    uint8_t raw[48];
    // The bytes 1 to 48 are distinct and not zero, so a field copied from the wrong place, or not
    // cleared, shows up.
    for (int i = 0; i < 48; ++i) raw[i] = static_cast<uint8_t>(i + 1);
    uint8_t out[4608];
    EXPECT_EQ(Tarn::Device::generateLegacyFormatSample(0x1234, raw, 48, out), 48u);
    uint64_t header;
    std::memcpy(&header, out, 8);
    // Format 3, length code 48 / 8 - 4 = 2 at bits 6-13, bits 14-47 set, 0xFEED on top.
    EXPECT_EQ(header, 0xFEEDFFFFFFFFC083ull);
    // Behind the new 8-byte header, raw bytes 0 to 7 move to 8 and raw bytes 8 to 11 to 16. The
    // encoder identifier goes to 20, bytes 24 to 31 are zero, and the payload stays at 32. Raw
    // bytes 12 to 31 are not carried over.
    EXPECT_EQ(std::memcmp(out + 8, raw, 8), 0);
    EXPECT_EQ(std::memcmp(out + 16, raw + 8, 4), 0);
    uint32_t id;
    std::memcpy(&id, out + 20, 4);
    EXPECT_EQ(id, 0x1234u);
    EXPECT_EQ(std::memcmp(out + 32, raw + 32, 16), 0);
    for (int i = 24; i < 32; ++i) EXPECT_EQ(out[i], 0);
    // Too short or too long: nothing.
    EXPECT_EQ(Tarn::Device::generateLegacyFormatSample(0, raw, 24, out), 0u);
    std::vector<uint8_t> big(4616);
    // 4616 bytes is one 8-byte step more than the 4608-byte output holds.
    EXPECT_EQ(Tarn::Device::generateLegacyFormatSample(0, big.data(), big.size(), out), 0u);
    // The 8-bit length code keeps records up to 2072 bytes; a longer one keeps the low bits only.
    std::vector<uint8_t> long1(2080);
    // 2080 / 8 - 4 = 256, whose low 8 bits are 0, and code 0 stands for (0 + 4) * 8 = 32 bytes. At
    // 2072 the code is 255, the largest that fits.
    EXPECT_EQ(Tarn::Device::generateLegacyFormatSample(0, long1.data(), long1.size(), out), 32u);
}

TEST_F(PerformanceTest, EncoderIdentifiersWrapBeforeTheLastValue)
{
    // Starts at the last identifier that is handed out: the next is 0, so 0xFFFFFFFF is skipped.
    dev->_impl->_nextSampledEncoderId.store(0xFFFFFFFE);
    EXPECT_EQ(dev->_impl->nextSampledEncoderIdentifier(), 0xFFFFFFFEu);
    EXPECT_EQ(dev->_impl->nextSampledEncoderIdentifier(), 0u);
}

// ---- sample memory -------------------------------------------------------------------------------------

constexpr uint64_t kMarker = 0x5A5A5A5A5A5A5A5Aull;

// Builds a raw sample: a 32-byte header, then payload bytes counting up from 0x40 and wrapping at
// 256, so payload byte 23 is 0x57. The tests use type 0 for the start of an encoder, 1 for its end
// and 9 for a sample between them.
std::vector<uint8_t> rawSample(uint64_t timestamp, uint64_t type, uint32_t encoderId, size_t payloadBytes)
{
    std::vector<uint8_t> r(32 + payloadBytes, 0);
    sysRecordSet(r, TallyRawSampleLayout::timestamp, timestamp);
    sysRecordSet(r, TallyRawSampleLayout::word8, 0xABCD);
    sysRecordSet(r, TallyRawSampleLayout::sampleType, type);
    sysRecordSet(r, TallyRawSampleLayout::encoderId, encoderId);
    for (size_t i = 0; i < payloadBytes; ++i) r[32 + i] = static_cast<uint8_t>(0x40 + i);
    return r;
}

// Installs one group with a single source, Firmware0, that has one ring buffer, which is a set-up
// the mapping accepts. Tests that need other sources replace the group list, and the base teardown
// empties it.
class SamplingTest : public PerformanceTest {
protected:
    void SetUp() override
    {
        PerformanceTest::SetUp();
        firmware = TallyCounterSource::create("Firmware0", 1, 8192);
        group = TallyCounterSourceGroup::create({firmware}, kMarker);
        TallySetCounterSourceGroupsForTesting({group});
    }
    // Returns the encoder identifiers of the legacy records found in memory, in memory order. It
    // does not follow record lengths but looks for the 0xFEED mark at each 8-byte step, which
    // works because records start at multiples of 8.
    static std::vector<uint32_t> identifiers(const std::vector<uint8_t>& memory)
    {
        std::vector<uint32_t> out;
        // The bound keeps a whole 32-byte header inside the memory.
        for (size_t p = 0; p + 32 <= memory.size(); p += 8) {
            std::span<const uint8_t> h(memory.data() + p, 32);
            if (sysRecordGet(h, TarnLegacySampleLayout::magic).value_or(0) == 0xFEED)
                out.push_back(static_cast<uint32_t>(sysRecordGet(h, TarnLegacySampleLayout::encoderId).value_or(0)));
        }
        return out;
    }

    Ref<TallyCounterSource> firmware;
    Ref<TallyCounterSourceGroup> group;
};

TEST_F(SamplingTest, NoMemoryAndNoSizeTouchesNothing)
{
    TallySetCounterSourceGroupsForTesting({});
    // Null memory with no size is accepted: sampling is switched on without a buffer or a counter
    // source. That is why no source group is needed and none is counted as released below.
    EXPECT_TRUE(dev->mapShaderSampleBufferWithBuffer_capacity_size(nullptr, 0, 0));
    EXPECT_TRUE(dev->_impl->isShaderSamplingEnabled());
    EXPECT_FALSE(dev->isShaderSampleBufferMapped());
    dev->unmapShaderSampleBuffer();
    EXPECT_FALSE(dev->_impl->isShaderSamplingEnabled());
    EXPECT_EQ(TallyReleaseCountForTesting(), 0u);
    // Memory without a size (or the reverse) cannot be written safely.
    uint8_t m[64];
    EXPECT_FALSE(dev->mapShaderSampleBufferWithBuffer_capacity_size(m, 64, 0));
    EXPECT_FALSE(dev->mapShaderSampleBufferWithBuffer_capacity_size(nullptr, 0, 64));
}

TEST_F(SamplingTest, MappingSelectsTheSourceAndItsOptions)
{
    // DisableMCH is marked as supported here and is expected to be set by the mapping.
    group->setFeatureForTesting("SupportOption_DisableMCH", true);
    // 10000 is not a multiple of the page size, so the rounding in the buffer size is exercised.
    std::vector<uint8_t> memory(10000);
    ASSERT_TRUE(dev->mapShaderSampleBufferWithBuffer_capacity_size(memory.data(), 0, memory.size()));
    EXPECT_TRUE(dev->isShaderSampleBufferMapped());
    EXPECT_EQ(group->option("DisableOverlap"), 1);
    EXPECT_EQ(group->option("DisableMCH"), 1);
    std::vector<TallyTrigger> triggers = firmware->requestedTriggers();
    ASSERT_EQ(triggers.size(), 2u);
    EXPECT_EQ(triggers[0].name, "KickBoundary");
    EXPECT_TRUE(triggers[0].options.empty());
    EXPECT_EQ(triggers[1].name, "TimerFixed");
    EXPECT_EQ(triggers[1].options.at("Period"), 100);
    EXPECT_EQ(firmware->requestedCounters(),
              (std::vector<std::string>{"TLY_TIMESTAMP", "TLY_GPU_CYCLES", "TLY_SAMPLE_TYPE", "TLY_ENCODER_ID"}));
    const int64_t page = sysconf(_SC_PAGESIZE);
    // One page plus the memory rounded up to whole pages. With 4096-byte pages, 10000 becomes 3
    // pages, 4 with the extra one, which is 16 KB.
    EXPECT_EQ(firmware->option("BufferSizeInKB"), (page + (10000 + page - 1) / page * page) / 1024);
    EXPECT_EQ(firmware->option("ShaderProfiler"), 1);
    EXPECT_TRUE(firmware->isEnabled());
    EXPECT_TRUE(group->isSampling());
    // Unmapping stops the sampling and releases what the mapping acquired, once.
    dev->unmapShaderSampleBuffer();
    EXPECT_FALSE(group->isSampling());
    EXPECT_FALSE(dev->isShaderSampleBufferMapped());
    EXPECT_EQ(TallyReleaseCountForTesting(), 1u);
}

TEST_F(SamplingTest, SourceChoiceAndRefusals)
{
    std::vector<uint8_t> memory(256);
    struct Case {
        const char* name;
        std::vector<Ref<TallyCounterSource>> sources;
        bool mapped;
    };
    // A single source has to be a Firmware one; of two sources the second is taken and has to be
    // an RDE one. The last row has an accepted name, so its refusal comes from the two ring
    // buffers.
    Case cases[] = {
        {"single source not Firmware", {TallyCounterSource::create("RDE0", 1, 64)}, false},
        {"second of two is RDE", {TallyCounterSource::create("A", 1, 64), TallyCounterSource::create("RDE1", 1, 64)}, true},
        {"second of two not RDE", {TallyCounterSource::create("A", 1, 64), TallyCounterSource::create("Firmware", 1, 64)}, false},
        {"two ring buffers", {TallyCounterSource::create("Firmware", 2, 64)}, false},
    };
    for (Case& c : cases) {
        Ref<TallyCounterSourceGroup> g = TallyCounterSourceGroup::create(c.sources, kMarker);
        TallySetCounterSourceGroupsForTesting({g});
        EXPECT_EQ(dev->mapShaderSampleBufferWithBuffer_capacity_size(memory.data(), 0, memory.size()), c.mapped) << c.name;
        EXPECT_EQ(dev->isShaderSampleBufferMapped(), c.mapped) << c.name;
        if (c.mapped) {
            // Chosen among several: the buffer is sized for 6/4 of the memory.
            const int64_t page = sysconf(_SC_PAGESIZE);
            // 256 * 6 / 4 = 384 bytes. With 4096-byte pages that is one page plus the extra one, 8
            // KB.
            EXPECT_EQ(c.sources[1]->option("BufferSizeInKB"), (page + (384 + page - 1) / page * page) / 1024);
            // The next row has to start unmapped, since it checks the mapped state after its own
            // attempt.
            dev->unmapShaderSampleBuffer();
        }
    }
    // The source itself is acceptable, as the other tests show, so the refusal comes from the
    // failing trigger request.
    firmware->failForTesting(TallyCounterSource::Failure::Triggers);
    TallySetCounterSourceGroupsForTesting({group});
    EXPECT_FALSE(dev->mapShaderSampleBufferWithBuffer_capacity_size(memory.data(), 0, memory.size()));
}

TEST_F(SamplingTest, SamplesInTheRingBecomeLegacyRecords)
{
    std::vector<uint8_t> memory(4096, 0);
    ASSERT_TRUE(dev->mapShaderSampleBufferWithBuffer_capacity_size(memory.data(), 0, memory.size()));
    // Identifiers are judged against this value: 4 lies below it and is taken, 12 lies beyond it.
    dev->_impl->_nextSampledEncoderId.store(10);  // the generation taken at unmap is 10
    firmware->appendRawSampleForTesting(rawSample(1, 0, 4, 0));     // start of encoder 4 (32 bytes: not written)
    // The sample's own identifier is 0; its record has to take the 4 from the start before it.
    firmware->appendRawSampleForTesting(rawSample(2, 9, 0, 16));    // a sample of encoder 4
    firmware->appendRawSampleForTesting(rawSample(3, 2, 12, 0));    // identifier beyond the generation: ignored
    firmware->appendRawSampleForTesting(rawSample(4, 9, 0, 24));    // still encoder 4
    // The caller's memory is read after the unmap, when the samples waiting in the source's ring
    // have been converted.
    dev->unmapShaderSampleBuffer();
    // Two records of 48 and 56 bytes, both of encoder 4, decoded by field.
    std::span<const uint8_t> first(memory.data(), 48), second(memory.data() + 48, 56);
    EXPECT_EQ(sysRecordMismatches(first, TarnLegacySampleLayout::fields,
                                  {{"format", 3}, {"lengthCode", 2}, {"magic", 0xFEED}, {"timestamp", 2},
                                   {"word8", 0xABCD}, {"encoderId", 4}}),
              "");
    // The length code is 56 / 8 - 4 = 3. The identifier is still 4, so the ignored record did not
    // replace the current encoder.
    EXPECT_EQ(sysRecordMismatches(second, TarnLegacySampleLayout::fields,
                                  {{"lengthCode", 3}, {"timestamp", 4}, {"encoderId", 4}}),
              "");
    EXPECT_EQ(memory[32], 0x40);
    // Offset 103 is the last byte of the second record, payload byte 23; offset 104 behind it is
    // untouched.
    EXPECT_EQ(memory[48 + 32 + 23], 0x40 + 23);
    EXPECT_EQ(memory[104], 0);
}

// No start record, but an end record: the samples before it take the end record's identifier.
TEST_F(SamplingTest, EndRecordIdentifierFillsEarlierSamples)
{
    std::vector<uint8_t> memory(4096, 0);
    ASSERT_TRUE(dev->mapShaderSampleBufferWithBuffer_capacity_size(memory.data(), 0, memory.size()));
    dev->_impl->_nextSampledEncoderId.store(100);
    // No start came before these samples and they carry identifier 0, so their encoder is known
    // just from the end record that follows.
    firmware->appendRawSampleForTesting(rawSample(1, 9, 0, 8));
    firmware->appendRawSampleForTesting(rawSample(2, 9, 0, 8));
    // This end record has a payload, so it becomes a record of its own and the list holds three
    // identifiers.
    firmware->appendRawSampleForTesting(rawSample(3, 1, 7, 8));  // end of encoder 7
    dev->unmapShaderSampleBuffer();
    EXPECT_EQ(identifiers(memory), (std::vector<uint32_t>{7, 7, 7}));
}

// The caller's memory is a ring: a record that crosses its end continues at offset 0; a record longer
// than the whole ring is dropped rather than written past it.
TEST_F(SamplingTest, CallerMemoryIsARing)
{
    std::vector<uint8_t> memory(4096 + 64, 0xEE);  // 64 guard bytes past the ring
    ASSERT_TRUE(dev->mapShaderSampleBufferWithBuffer_capacity_size(memory.data(), 0, 4096));
    dev->_impl->_nextSampledEncoderId.store(10);
    // A start without payload is not written, so the first sample's record begins at offset 0.
    firmware->appendRawSampleForTesting(rawSample(0, 0, 3, 0));
    // Each record is 32 + 1000 = 1032 bytes, so these three start at 0, 1032 and 2064 and end at
    // 3096.
    for (uint64_t i = 1; i <= 3; ++i) firmware->appendRawSampleForTesting(rawSample(i, 9, 0, 1000));  // 1032 each
    firmware->appendRawSampleForTesting(rawSample(9, 9, 0, 1000));  // 3096 + 1032 crosses 4096
    dev->unmapShaderSampleBuffer();
    // The fourth record starts at 3096: 1000 bytes up to the end, 32 from offset 0.
    uint64_t ts;
    std::memcpy(&ts, memory.data() + 3096 + 8, 8);
    EXPECT_EQ(ts, 9u);
    // Its bytes 1000 to 1031 (payload bytes 968 to 999) are at 0 to 31.
    EXPECT_EQ(memory[0], static_cast<uint8_t>(0x40 + 968));
    EXPECT_EQ(memory[31], static_cast<uint8_t>(0x40 + 999));
    // The guard bytes show that the wrap happens at the mapped size of 4096 and not at the end of
    // the vector.
    for (size_t i = 4096; i < memory.size(); ++i) ASSERT_EQ(memory[i], 0xEE) << i;

    // A ring smaller than a record receives nothing of it.
    std::vector<uint8_t> small(64 + 64, 0xEE);
    ASSERT_TRUE(dev->mapShaderSampleBufferWithBuffer_capacity_size(small.data(), 0, 64));
    dev->_impl->_nextSampledEncoderId.store(10);
    firmware->appendRawSampleForTesting(rawSample(1, 9, 0, 64));  // 96 bytes
    dev->unmapShaderSampleBuffer();
    for (uint8_t b : small) ASSERT_EQ(b, 0xEE);
}

}  // namespace
}  // namespace TarnTest
