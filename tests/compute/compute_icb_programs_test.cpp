// The range and patch programs of indirect command buffer execution: their keys, the requests that
// compile them once per device, the pipelines made from the replies, and the process stops of a
// failed compile and of a reply that carries reflection data.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "compiler/tarn_compiler.h"
#include "compute/compute_pipeline.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/compiler.h"
#include "programs/driver_program_keys.h"
#include "programs/driver_programs.h"
#include "programs/variants/compute_program_variant.h"
#include "tests/device/device_fixture.h"

namespace {

using namespace Tarn;

// Copies the stream out of the pointer and size that the key hands back, so a result stays
// comparable after the key is serialised again.
std::vector<uint8_t> serialized(const ProgramKeyBase& key)
{
    const void* data = nullptr;
    size_t bytes = 0;
    key.serialize(data, bytes);
    const auto* p = static_cast<const uint8_t*>(data);
    return {p, p + bytes};
}

// Each stream is eight bytes, two little-endian words: 16 01 00 00 reads as 0x116 and 60 00 00 00
// as 0x60. Only the head word tells the range key from the patch key.
TEST(ComputeIcbProgramKeys, CarryNoStateBeyondTheirToken)
{
    struct Case {
        const char* name;
        std::unique_ptr<ProgramKeyBase> key;
        std::vector<uint8_t> bytes;
    };
    Case cases[] = {
        {"range", std::make_unique<ComputeRangeExecutionProgramKey>(), {0x16, 0x01, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00}},
        {"patch", std::make_unique<ComputePatchExecutionProgramKey>(), {0x17, 0x01, 0x00, 0x00, 0x60, 0x00, 0x00, 0x00}},
    };
    // A case owns its key through a unique_ptr and can't be copied, so the loop takes it by
    // reference.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serialized(*c.key), c.bytes);
        // Serialising again rebuilds the same stream rather than appending to it.
        EXPECT_EQ(serialized(*c.key), c.bytes);
        EXPECT_TRUE(c.key->isPrecompiledToPipelineCache());
        EXPECT_FALSE(c.key->isPrecompiledToBinaryArchive());
        EXPECT_FALSE(c.key->getSupportIndirectCommandBuffers());
        EXPECT_TRUE(c.key->legalizeStateForTargetOS(TKCTargetOS{}));
    }
}

// The death tests run on an alias of this fixture whose name ends in DeathTest; GoogleTest runs
// such suites first, ahead of the test here that starts threads.
class ComputeIcbPrograms : public TarnTest::CompilingDeviceTest {};

// Reads the request's key as 32-bit words in host order. A request without key data gives an empty
// vector, which fails the comparison in the caller instead of crashing, and bytes past the last
// whole word are dropped.
std::vector<uint32_t> keyWords(const TarnCompilerCoreService::ReceivedRequest& r)
{
    std::vector<uint32_t> words(r.keyData ? r.keyData->length() / 4 : 0);
    if (!words.empty()) std::memcpy(words.data(), r.keyData->bytes(), words.size() * 4);
    return words;
}

TEST_F(ComputeIcbPrograms, BothPipelinesAreCompiledOnceFromTheDriverPipelineCache)
{
    // Drops whatever was recorded earlier, so the counts below cover only the pipeline getters.
    service->clearReceivedRequests();
    ComputePipeline* range = device->getComputeRangeExecutionShader();
    // This copy is taken before the patch pipeline is asked for, so its two requests show that the
    // range getter alone compiles both programs, range first.
    const auto received = service->receivedRequests();
    ASSERT_EQ(received.size(), 2u);
    const std::vector<uint32_t> words[2] = {{0x116, 0x60}, {0x117, 0x60}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[i].kind, TarnCompilerCoreService::RequestKind::Driver);
        EXPECT_TRUE(received[i].sync);
        // This is the request side of the key's flags: the pipeline cache is passed along, and no
        // binary archive.
        EXPECT_EQ(received[i].pipelineCache.get(), driverCache.get());
        EXPECT_TRUE(received[i].archives.empty());
        EXPECT_EQ(keyWords(received[i]), words[i]);
    }
    ComputePipeline* patch = device->getComputePatchExecutionShader();
    ASSERT_NE(range, nullptr);
    ASSERT_NE(patch, nullptr);
    EXPECT_NE(range, patch);
    EXPECT_EQ(device->getComputeRangeExecutionShader(), range);
    // Still two: neither the patch getter nor the repeated range getter sent a request.
    EXPECT_EQ(service->receivedRequests().size(), 2u);
    // The pipelines take the variants' figures and do not own them.
    for (ComputePipeline* p : {range, patch}) {
        ASSERT_NE(p->getComputeVariant(), nullptr);
        EXPECT_FALSE(p->ownsVariant);
        EXPECT_EQ(p->maxTotalThreadsPerThreadgroup, kTKCDriverComputeKernelMaxThreads);
        EXPECT_FALSE(p->user);
    }
    EXPECT_TRUE(patch->getComputeVariant()->any_threadgroup_size);
}

// Each thread asks for the patch pipeline first, the reverse of the test above, so the shared
// compile must work from either getter.
TEST_F(ComputeIcbPrograms, ContextsOnManyThreadsShareOneCompileOfEachProgram)
{
    service->clearReceivedRequests();
    constexpr int kThreads = 6;
    ComputePipeline* seen[kThreads][2] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Each thread writes only its own row, so the array needs no lock; the joins below
            // order these writes before the reads.
            seen[i][0] = device->getComputePatchExecutionShader();
            seen[i][1] = device->getComputeRangeExecutionShader();
        });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(seen[i][0], seen[0][0]);
        EXPECT_EQ(seen[i][1], seen[0][1]);
        // Equal pointers alone would also pass if each were null.
        EXPECT_NE(seen[i][0], nullptr);
    }
    EXPECT_EQ(service->receivedRequests().size(), 2u);
}

using ComputeIcbProgramsDeathTest = ComputeIcbPrograms;

// In the threadsafe style the child process runs the test again up to its EXPECT_DEATH statement,
// so a fault is injected only in the child and none is left over for the next case. The pattern
// ends with the key's first two bytes, 16 01, because the third is zero and would end the string.
TEST_F(ComputeIcbProgramsDeathTest, ACompileErrorStopsTheProcessNamingTheErrorAndTheKey)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int64_t error;
        const char* name;
    };
    // The last case has a code without a name of its own and expects the fallback name.
    const Case cases[] = {{1, "KLNCompilerErrorFatalError"},
                          {2, "KLNCompilerErrorCompilationError"},
                          {3, "KLNCompilerErrorTimeout"},
                          {9, "UnknownErrorCode"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "%s (%s). %.*s": the message, the error's name, then the key's bytes (head word 0x116 first).
        EXPECT_DEATH(
            {
                service->injectFault(TKCCompileFault{.error = c.error, .message = "no range program"});
                device->getComputeRangeExecutionShader();
            },
            std::string("no range program \\(") + c.name + "\\)\\. \x16\x01");
    }
}

// Asking for the patch pipeline compiles the range program first, and injected faults are used up
// in request order. The default fault lets the range request succeed, so the error lands on the
// second request, whose key starts with 17 01.
TEST_F(ComputeIcbProgramsDeathTest, ACompileErrorOfThePatchProgramStopsTheProcessToo)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            service->injectFault(TKCCompileFault{});
            service->injectFault(TKCCompileFault{.error = KLNCompilerErrorCompilationError, .message = "no patch program"});
            device->getComputePatchExecutionShader();
        },
        "no patch program \\(KLNCompilerErrorCompilationError\\)\\. \x17\x01");
}

// The fault sets no error, so the compile itself succeeds and the stop comes from the assertion on
// the reply.
TEST_F(ComputeIcbProgramsDeathTest, AReplyWithReflectionDataStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            service->injectFault(TKCCompileFault{.reflection = true});
            device->getComputeRangeExecutionShader();
        },
        "\\[Tarn\\] Failed assertion \"reflectionData == nullptr\"");
}

}  // namespace
