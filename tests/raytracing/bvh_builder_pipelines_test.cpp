// The builder's kernels as pipelines: the key word each request carries (variant bit only for kernels
// 102 to 120 that ask for it), one compile per slot, the canned kernel of each index, and refused indices.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "compiler/tarn_compiler.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/compiler.h"
#include "programs/driver_programs.h"
#include "raytracing/ray_tracing_gpu_builder_gen1.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

using Builder = Tarn::RayTracingGPUBuilderGen1;

class BvhBuilderPipelines : public CreatedDeviceTest {
protected:
    void SetUp() override
    {
        CreatedDeviceTest::SetUp();
        if (HasFatalFailure()) return;
        device->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
    }
    // The key word of the latest request: stream head, record header, the word.
    uint32_t lastKeyWord() const
    {
        const auto requests = service->receivedRequests();
        if (requests.empty() || !requests.back().keyData) return ~0u;
        const std::optional<TKCKeyStream> stream =
            TKCParseKeyStream({static_cast<const uint8_t*>(requests.back().keyData->bytes()), requests.back().keyData->length()});
        if (!stream || stream->token != kTKCBVHBuilderToken || stream->records.empty() || stream->records[0].payload.empty())
            return ~0u;
        return stream->records[0].payload[0];
    }
    // The first code word of the pipeline's variant, as placed in the code heap.
    static uint32_t firstCodeWord(Tarn::ComputePipeline* p)
    {
        uint32_t w = 0;
        if (p && p->getComputeVariant() && p->getComputeVariant()->code.allocation.cpuAddress)
            std::memcpy(&w, p->getComputeVariant()->code.allocation.cpuAddress, 4);
        return w;
    }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Tarn::UsageTelemetry telemetry;
};

TEST_F(BvhBuilderPipelines, VariantBitOnlyForKernels102To120)
{
    struct Case {
        uint32_t index;
        std::optional<bool> optional;
        uint32_t word;
    };
    const Case cases[] = {
        {110, true, 0x8000006E}, {102, true, 0x80000066}, {120, true, 0x80000078},
        {101, true, 101},        {121, true, 121},        {110, false, 110},
        {111, std::nullopt, 111}, {0, true, 0},           {182, true, 182},
    };
    for (const Case& c : cases) {
        service->clearReceivedRequests();
        Tarn::ComputePipeline* p = Builder::getOrCreatePipeline(*device, c.index, c.optional);
        ASSERT_NE(p, nullptr) << c.index;
        EXPECT_EQ(lastKeyWord(), c.word) << c.index;
        // Each index compiles its own kernel.
        EXPECT_EQ(firstCodeWord(p), 0xB0000000u | c.index) << c.index;
    }
}

TEST_F(BvhBuilderPipelines, OneCompilePerSlot)
{
    service->clearReceivedRequests();
    Tarn::ComputePipeline* plain = Builder::getOrCreatePipeline(*device, 110);
    Tarn::ComputePipeline* variant = Builder::getOrCreatePipeline(*device, 110, true);
    EXPECT_NE(plain, variant);
    // Asking again, or asking for the variant of a kernel that has none, reuses the slot.
    EXPECT_EQ(Builder::getOrCreatePipeline(*device, 110, false), plain);
    EXPECT_EQ(Builder::getOrCreatePipeline(*device, 110, true), variant);
    Tarn::ComputePipeline* other = Builder::getOrCreatePipeline(*device, 50);
    EXPECT_EQ(Builder::getOrCreatePipeline(*device, 50, true), other);
    EXPECT_EQ(service->requestCount(TarnCompilerCoreService::RequestKind::Driver), 3u);
}

TEST_F(BvhBuilderPipelines, EncodingThreadsShareOnePipelinePerKernel)
{
    service->clearReceivedRequests();
    std::vector<Tarn::ComputePipeline*> got(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = Builder::getOrCreatePipeline(*device, 100 + uint32_t(t % 2) * 10, t % 4 < 2); });
    for (std::thread& t : threads) t.join();
    // Kernels 100 (no variant) and 110 (with and without): three slots, three compiles.
    for (size_t t = 0; t < got.size(); ++t) {
        ASSERT_NE(got[t], nullptr);
        EXPECT_EQ(got[t], Builder::getOrCreatePipeline(*device, 100 + uint32_t(t % 2) * 10, t % 4 < 2));
    }
    EXPECT_EQ(got[0], got[2]) << "kernel 100 has no variant";
    EXPECT_NE(got[1], got[3]);
    EXPECT_EQ(service->requestCount(TarnCompilerCoreService::RequestKind::Driver), 3u);
}

TEST_F(BvhBuilderPipelines, IndicesOutsideTheKernelsAreRefused)
{
    service->clearReceivedRequests();
    // 183 would take the slot of kernel 0's variant.
    EXPECT_EQ(Builder::getOrCreatePipeline(*device, 183), nullptr);
    EXPECT_EQ(Builder::getOrCreatePipeline(*device, 0x3FFFFFFF, true), nullptr);
    EXPECT_EQ(service->requestCount(TarnCompilerCoreService::RequestKind::Driver), 0u);
}

}  // namespace
}  // namespace TarnTest
