// Compile-time and performance statistics dictionaries.
#include <gtest/gtest.h>

#include <cstring>

#include "compiler/user_shader_factory.h"
#include "platform/kiln/compile_statistics.h"
#include "tests/compiler/compiler_test_support.h"

namespace {

using namespace TarnTest;
using Type = KLNNumber::Type;

// Checks the shader factory's two dictionary builders: compile-time statistics made from raw
// driver and service bytes, and performance statistics made from a CompileStatistics value. Tests
// build the raw bytes with durations, pass them through fill, and read the result with
// expectNumber, which compares the stored number type as well as its value. One test takes its
// bytes from a synchronous compile instead, through the metadata handed to the completion. A
// missing key and a key that holds -1 are different results here, and the tests keep them apart.
struct Statistics : CompileFixture {
    Tarn::UserShaderFactory factory{&compiler, 0, false};

    static Ref<KLNData> durations(std::vector<uint64_t> values)
    {
        std::vector<uint8_t> bytes(values.size() * 8);
        std::memcpy(bytes.data(), values.data(), bytes.size());
        return KLNData::dataWithBytes(bytes);
    }
    // The service's record: 500 ns queued, 3500 ns serving (little-endian u64 each).
    static Ref<KLNData> serviceData() { return durations({500, 3500}); }

    // A null driver pointer and a driver object that is too short are different inputs: the first
    // reports a cached function, the second a compiled one without times. The fixed 123456 is the
    // service time to look for later.
    Ref<KLNMutableDictionary> fill(const KLNData* driver, const KLNData* service, bool serviceTimeFlag = false)
    {
        auto d = makeRef<KLNMutableDictionary>();
        factory.fillCompilePerformanceStatisticsDictionary(driver, service, d.get(), 123456, "kern", serviceTimeFlag);
        return d;
    }
};

// The value is read as a signed 64-bit number, so a Bool compares as 0 or 1. A missing key ends
// this helper alone; the calling test carries on.
void expectNumber(const KLNMutableDictionary& d, const char* key, Type type, int64_t value)
{
    const KLNNumber* n = d.numberForKey(key);
    ASSERT_NE(n, nullptr) << key;
    EXPECT_EQ(n->type(), type) << key;
    EXPECT_EQ(n->longLongValue(), value) << key;
}

// All five hold -1 for a function from an archive, and all five are absent when the driver data is
// too short.
const char* const kTimeKeys[] = {KLNCompileTimeStatisticsKeyCompilerTotal, KLNCompileTimeStatisticsKeyTranslator,
                                 KLNCompileTimeStatisticsKeyDriverTotal, KLNCompileTimeStatisticsKeyBackend,
                                 KLNCompileTimeStatisticsKeyKLNCompilerService};

TEST_F(Statistics, FunctionFromAnArchiveReportsCachedAndNoTimes)
{
    // The service record is complete, so the missing service entries below follow from the null
    // driver data and not from a bad length.
    const auto d = fill(nullptr, serviceData().get());
    EXPECT_EQ(std::get<std::string>(*d->objectForKey(KLNCompileTimeStatisticsKeyFunctionName)), "kern");
    expectNumber(*d, KLNCompileTimeStatisticsKeyOptimization, Type::Int64, -1);
    expectNumber(*d, KLNCompileTimeStatisticsKeyCachedFunction, Type::Bool, 1);
    for (const char* key : kTimeKeys) expectNumber(*d, key, Type::Int64, -1);
    EXPECT_EQ(d->objectForKey(KLNCompileTimeStatisticsKeyServiceQueued), nullptr) << "nothing from the service";
}

TEST_F(Statistics, CompiledFunctionReportsItsFourDurations)
{
    // Four different values in the order driver total, compiler total, translator, backend, so
    // that two swapped fields would show.
    const auto d = fill(durations({4000, 3000, 1000, 2000}).get(), serviceData().get());
    expectNumber(*d, KLNCompileTimeStatisticsKeyCachedFunction, Type::Bool, 0);
    expectNumber(*d, KLNCompileTimeStatisticsKeyDriverTotal, Type::UInt64, 4000);
    expectNumber(*d, KLNCompileTimeStatisticsKeyCompilerTotal, Type::UInt64, 3000);
    expectNumber(*d, KLNCompileTimeStatisticsKeyTranslator, Type::UInt64, 1000);
    expectNumber(*d, KLNCompileTimeStatisticsKeyBackend, Type::UInt64, 2000);
    expectNumber(*d, KLNCompileTimeStatisticsKeyKLNCompilerService, Type::UInt64, 123456);
    expectNumber(*d, KLNCompileTimeStatisticsKeyServiceQueued, Type::UInt64, 500);
    expectNumber(*d, KLNCompileTimeStatisticsKeyServiceServing, Type::UInt64, 3500);
    // With the flag set and no service data, the service time is a signed -1 although 123456 was
    // passed in.
    expectNumber(*fill(durations({1, 2, 3, 4}).get(), nullptr, true), KLNCompileTimeStatisticsKeyKLNCompilerService,
                 Type::Int64, -1);
}

// Statistics data that cannot hold the four durations gives no times, whatever its length.
TEST_F(Statistics, ShortDriverStatisticsGiveNoTimes)
{
    // Four 8-byte durations need 32 bytes, so 31 is the longest input that falls short; 24 holds
    // three whole durations and still yields none.
    for (size_t length : {0u, 8u, 24u, 31u}) {
        SCOPED_TRACE(length);
        const auto driver = KLNData::dataWithBytes(std::vector<uint8_t>(length, 0xFF));
        const auto d = fill(driver.get(), serviceData().get());
        expectNumber(*d, KLNCompileTimeStatisticsKeyCachedFunction, Type::Bool, 0);
        for (const char* key : kTimeKeys) EXPECT_EQ(d->objectForKey(key), nullptr) << key;
        // The service's entries are still added.
        expectNumber(*d, KLNCompileTimeStatisticsKeyServiceQueued, Type::UInt64, 500);
    }
    // Service data shorter than its record adds nothing.
    const auto d = fill(durations({1, 2, 3, 4}).get(), KLNData::dataWithBytes(std::vector<uint8_t>(8, 1)).get());
    // Eight bytes would cover the queued time alone, but the record is 16 bytes and is taken whole
    // or not at all.
    EXPECT_EQ(d->objectForKey(KLNCompileTimeStatisticsKeyServiceQueued), nullptr);
}

TEST_F(Statistics, StatisticsOfARealCompileReply)
{
    auto request = functionRequest(true);
    Ref<KLNMutableDictionary> d;
    compiler.compileProgram<TKCDeserializedReply>(
        passthroughKey(), request.get(), nullptr,
        Tarn::CompileMetadataCompletion<TKCDeserializedReply>(
            [&](TKCDeserializedReply&, const Tarn::CompileFunctionReplyMetadata& m) {
                // Filled inside the completion, where the metadata reference is valid. The request
                // is synchronous, so d is set by the time compileProgram returns.
                d = fill(m.driverStatistics.get(), m.compilerServiceStatistics.get());
            }));
    ASSERT_TRUE(d);
    expectNumber(*d, KLNCompileTimeStatisticsKeyBackend, Type::UInt64, 2000);
    expectNumber(*d, KLNCompileTimeStatisticsKeyServiceServing, Type::UInt64, 3500);
}

TEST_F(Statistics, PerformanceDictionaryInItsOrder)
{
    Tarn::CompileStatistics s;
    s.temporaryRegisterCount = 40;
    s.instructionCount = 300;
    // 1.5 has an exact float form, so the equality test on the double below holds.
    s.compilationTimeMs = 1.5f;
    s.spillsCount = 2;
    s.int32InstructionCount = 17;
    s.constantCalculationTemporaryRegisterCount = 6;
    s.constantCalculationPhasePresent = 1;
    // Names and values pair up by position: loops is 3, calls is 4.
    s.telemetryNames = {"loops", "calls"};
    s.telemetryValues = {3, 4};
    s.remarks = "unrolled";
    const auto d = factory.createPerformanceStatisticsDictionary(s, "ComputeBufferPrefetch",
                                                                 KLNNumber::numberWithUnsignedInt(9));
    const std::vector<std::string>& keys = d->keysInInsertionOrder();
    // Index 21 is the last entry before the closing five: 22 + 5 = 27. The size is asserted first
    // because the indexing below depends on it.
    ASSERT_EQ(keys.size(), 27u);
    EXPECT_EQ(keys.front(), KLNPipelinePerformanceKeyCompilationTime);
    EXPECT_EQ(keys[1], KLNPipelinePerformanceKeyTemporaryRegisterCount);
    EXPECT_EQ(keys[21], KLNPipelinePerformanceKeyINT32InstructionCount);
    EXPECT_EQ(std::vector<std::string>(keys.end() - 5, keys.end()),
              (std::vector<std::string>{"Remarks", "Constant calculation temporary register count",
                                        "Constant calculation phase present", "ComputeBufferPrefetch",
                                        "Telemetry Statistics"}));
    EXPECT_EQ(d->numberForKey(KLNPipelinePerformanceKeyCompilationTime)->doubleValue(), 1.5);
    EXPECT_EQ(d->numberForKey(KLNPipelinePerformanceKeyCompilationTime)->type(), Type::Float);
    expectNumber(*d, KLNPipelinePerformanceKeyTemporaryRegisterCount, Type::UInt32, 40);
    expectNumber(*d, KLNPipelinePerformanceKeySpillsCount, Type::UInt32, 2);
    expectNumber(*d, KLNPipelinePerformanceKeyINT32InstructionCount, Type::UInt32, 17);
    expectNumber(*d, "Constant calculation phase present", Type::Bool, 1);
    expectNumber(*d, "ComputeBufferPrefetch", Type::UInt32, 9);
    const auto& telemetry = std::get<Ref<KLNMutableDictionary>>(*d->objectForKey("Telemetry Statistics"));
    expectNumber(*telemetry, "loops", Type::UInt32, 3);
    expectNumber(*telemetry, "calls", Type::UInt32, 4);

    // Without telemetry or remarks: an empty telemetry dictionary and no "Remarks".
    const auto bare = factory.createPerformanceStatisticsDictionary({}, "TileBufferPrefetch", std::string("x"));
    EXPECT_EQ(bare->objectForKey("Remarks"), nullptr);
    EXPECT_EQ(std::get<Ref<KLNMutableDictionary>>(*bare->objectForKey("Telemetry Statistics"))->count(), 0u);
}

}  // namespace
