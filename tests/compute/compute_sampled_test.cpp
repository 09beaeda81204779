// The classic sampled compute encoder: one program-info record per dispatch in the caller's ring.
#include <gtest/gtest.h>

#include <cstring>

#include "device/tarn_device.h"
#include "programs/variants/user_program_variants.h"
#include "submission/tarna_program_info_ring.h"
#include "tests/compute/compute_klnnext_fixture.h"
#include "tests/compute/compute_pass_fixture.h"

namespace TarnTest {
namespace {

using Sampled = TarnSorrelFamilySampledComputeContext;
using Record = Tarn::ProgramInfoRecordLayout;

class SampledComputeTest : public ComputePassTest {
protected:
    void SetUp() override
    {
        ComputePassTest::SetUp();
        if (HasFatalFailure()) return;
        // Sampled encoders are for devices that sample shaders.
        device->_impl->_shaderSamplingWithoutMemory = true;
        std::memset(ring, 0xAB, sizeof ring);
        const Tarn::ComputeProgramVariant* v = pipeline->_impl.getComputeVariant();
        ASSERT_NE(v, nullptr);
        programStart = v->code.allocation.gpuAddress;
        programEnd = programStart + v->codeSize;
        maxThreads = pipeline->_impl.maxTotalThreadsPerThreadgroup;
        ASSERT_GT(maxThreads, 1u);
    }
    Sampled* open(void* buffer, uint64_t capacity, bool bindPipeline = true, bool capture = false)
    {
        newQueueCommandBuffer();
        cb->_captureProgramAddressTable = capture;
        takeEncoder(cb->sampledComputeCommandEncoderWithProgramInfoBuffer_capacity(buffer, capacity), bindPipeline);
        return static_cast<Sampled*>(encoder.get());
    }
    void dispatch(uint32_t threadsX = 32)
    {
        const uint32_t groups[3] = {2, 1, 1}, threads[3] = {threadsX, 1, 1};
        encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    }
    std::span<const uint8_t> record(const uint8_t* base, size_t i) const { return {base + i * Record::kSize, Record::kSize}; }
    static uint32_t word(std::span<const uint8_t> r, size_t offset)
    {
        uint32_t w;
        std::memcpy(&w, r.data() + offset, 4);
        return w;
    }
    static uint64_t dword(std::span<const uint8_t> r, size_t offset)
    {
        uint64_t w;
        std::memcpy(&w, r.data() + offset, 8);
        return w;
    }

    uint8_t ring[Record::kSize * 4];
    uint64_t programStart = 0, programEnd = 0;
    uint32_t maxThreads = 0;
};

// Two dispatches: records 0 and 1 (kind 3, the encoder's sampling id, invocations 0 and 1, the
// program's range) and the ring index at 2. The device's counter at -2 hands out -2 and wraps to 0.
TEST_F(SampledComputeTest, EachDispatchWritesOneRecord)
{
    const uint32_t id = 0xFFFFFFFEu;
    device->_impl->_nextSampledEncoderId.store(id);
    Sampled* e = open(ring, 4);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->programInfoRing().samplingId, id);
    EXPECT_EQ(device->_impl->_nextSampledEncoderId.load(), 0u);
    dispatch();
    dispatch();
    EXPECT_EQ(e->programInfoRing().index, 2u);
    EXPECT_EQ(e->programInfoRing().invocation, 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const auto r = record(ring, i);
        EXPECT_EQ(word(r, 0), 3u | (id & 0xFFFFFF) << 8);
        EXPECT_EQ(word(r, 4), i);
        EXPECT_EQ(dword(r, 8), programStart);
        EXPECT_EQ(dword(r, 16), programEnd);
    }
    EXPECT_EQ(record(ring, 2)[0], 0xAB);
    finish();
}

// Nothing is written by a dispatch whose threadgroup exceeds the pipeline's maximum (nor is it
// counted), by a dispatch without a pipeline, or into a ring of capacity 0.
TEST_F(SampledComputeTest, DispatchesThatWriteNoRecord)
{
    enum class Why { TooManyThreads, NoPipeline, NoCapacity };
    for (Why why : {Why::TooManyThreads, Why::NoPipeline, Why::NoCapacity}) {
        SCOPED_TRACE(static_cast<int>(why));
        Sampled* e = open(ring, why == Why::NoCapacity ? 0 : 4, why != Why::NoPipeline);
        ASSERT_TRUE(e);
        dispatch(why == Why::TooManyThreads ? maxThreads + 1 : 1);
        EXPECT_EQ(e->programInfoRing().index, 0u);
        EXPECT_EQ(e->programInfoRing().invocation, why == Why::NoCapacity ? 1u : 0u);
        for (uint8_t b : ring) ASSERT_EQ(b, 0xAB);
        finish();
        drainQueue();
    }
}

// A sampled encoder continued by the next sampled encoder of the command buffer takes the new ring from
// its start and goes on counting.
TEST_F(SampledComputeTest, ContinuedEncoderRestartsTheRingAndKeepsCounting)
{
    Sampled* first = open(ring, 4);
    dispatch();
    dispatch();
    encoder->endEncoding();
    uint8_t second[Record::kSize * 2];
    std::memset(second, 0xAB, sizeof second);
    Ref<KLNComputeCommandEncoder> next = cb->sampledComputeCommandEncoderWithProgramInfoBuffer_capacity(second, 2);
    ASSERT_EQ(next.get(), first) << "the two sampled encoders are expected to coalesce";
    takeEncoder(next);
    dispatch();
    EXPECT_EQ(first->programInfoRing().index, 1u);
    EXPECT_EQ(word(record(second, 0), 4), 2u);
    EXPECT_EQ(second[Record::kSize], 0xAB);
    finish();
}

// With program-address capture on, each sampled dispatch's entries form one per-invocation array, and
// the pipeline's binaries are kept under "compute".
TEST_F(SampledComputeTest, CaptureGivesOneArrayPerDispatch)
{
    Sampled* e = open(ring, 4, true, true);
    ASSERT_TRUE(e);
    dispatch();
    dispatch();
    const Ref<_KLNProgramAddressTable> table = e->endEncodingAndRetrieveProgramAddressTable();
    ASSERT_TRUE(table);
    ASSERT_EQ(table->perInvocationMappings().size(), 2u);
    for (const KLNProgramAddressTableMappedBinaries& invocation : table->perInvocationMappings()) {
        ASSERT_FALSE(invocation.empty());
        EXPECT_EQ(invocation[0]->type(), "compute");
        EXPECT_EQ(invocation[0]->mappedAddress(), programStart);
        EXPECT_EQ(invocation[0]->mappedSize(), programEnd - programStart);
    }
    EXPECT_EQ(table->internalMappings().count("compute"), 1u);
    cb->commit();
}

// A dispatch that asked for ray tracing (a traversal depth of 1 in the context's requirements) adds
// the driver's intersection programs to the encoder's entries, under labels of their own, once.
TEST_F(SampledComputeTest, RayTracingWorkListsTheDriverIntersectionPrograms)
{
    device->_impl->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), makeRef<KLNPipelineCache>(), nullptr);
    for (bool rayTracing : {false, true}) {
        SCOPED_TRACE(rayTracing);
        Sampled* e = open(ring, 4, true, true);
        ASSERT_TRUE(e);
        dispatch();
        if (rayTracing) e->_impl->rayPayloadSizes.cached_scs_layout.scs_layout.layoutWord |= 1;
        const Ref<_KLNProgramAddressTable> table = e->endEncodingAndRetrieveProgramAddressTable();
        ASSERT_TRUE(table);
        size_t entries = 0, labels = 0;
        for (const auto& m : table->encoderMappings()) entries += m->type().rfind("driver-intersection-", 0) == 0;
        for (const auto& [label, binaries] : table->internalMappings()) labels += label.rfind("driver-intersection-", 0) == 0;
        EXPECT_EQ(entries > 0, rayTracing);
        EXPECT_EQ(labels > 0, rayTracing);
        EXPECT_EQ(e->_driverIntersectionProgramsAppended, rayTracing);
        finish();
        drainQueue();
    }
}

// The newer generation's sampled compute encoder records no ring but captures: each dispatch's entries
// form one per-invocation array beginning with the kernel's program, whose binaries are kept under
// "compute"; the table comes back as the encoder ends. A plain encoder of the generation captures
// nothing.
class SampledComputeNextTest : public ComputeKlnnextTest {};

TEST_F(SampledComputeNextTest, TableHasOneArrayPerDispatch)
{
    EXPECT_FALSE(k->captureProgramAddresses);
    e4->endEncoding();
    device->_impl->_shaderSamplingWithoutMemory = true;
    Ref<TarnSorrelFamilyComputeContext_klnnext> e = cb4->sampledComputeCommandEncoder();
    ASSERT_TRUE(e && e->_impl);
    e->setComputePipelineState(pipeline.get());
    const uint32_t groups[3] = {2, 1, 1}, threads[3] = {32, 1, 1};
    e->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    e->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    const Tarn::ComputeProgramVariant* v = pipeline->_impl.getComputeVariant();
    ASSERT_NE(v, nullptr);
    auto* sampled = static_cast<TarnSorrelFamilySampledComputeContext_klnnext*>(e.get());
    const Ref<_KLNProgramAddressTable> table = sampled->endEncodingAndRetrieveProgramAddressTable();
    ASSERT_TRUE(table);
    EXPECT_EQ(e->_impl, nullptr);
    EXPECT_EQ(cb4->_currentCommandEncoder, nullptr);
    ASSERT_EQ(table->perInvocationMappings().size(), 2u);
    for (const KLNProgramAddressTableMappedBinaries& invocation : table->perInvocationMappings()) {
        ASSERT_FALSE(invocation.empty());
        EXPECT_EQ(invocation[0]->type(), "compute");
        EXPECT_EQ(invocation[0]->mappedAddress(), v->code.allocation.gpuAddress);
        EXPECT_EQ(invocation[0]->mappedSize(), v->codeSize);
    }
    EXPECT_EQ(table->internalMappings().count("compute"), 1u);
    // A second retrieval after the end gives an empty table.
    const Ref<_KLNProgramAddressTable> again = sampled->endEncodingAndRetrieveProgramAddressTable();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->perInvocationMappings().empty());
    e4 = nullptr;
    EXPECT_EQ(finish4().size(), 1u);
}

// The newer encoder's table lists the driver's intersection programs when a dispatch asked for ray
// tracing.
TEST_F(SampledComputeNextTest, RayTracingWorkListsTheDriverIntersectionPrograms)
{
    enableKernelBlits();
    e4->endEncoding();
    device->_impl->_shaderSamplingWithoutMemory = true;
    Ref<TarnSorrelFamilyComputeContext_klnnext> e = cb4->sampledComputeCommandEncoder();
    ASSERT_TRUE(e && e->_impl);
    e->setComputePipelineState(pipeline.get());
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    e->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    e->_impl->core.rayPayloadSizes.cached_scs_layout.scs_layout.layoutWord |= 1;
    const Ref<_KLNProgramAddressTable> table =
        static_cast<TarnSorrelFamilySampledComputeContext_klnnext*>(e.get())->endEncodingAndRetrieveProgramAddressTable();
    ASSERT_TRUE(table);
    size_t entries = 0;
    for (const auto& m : table->encoderMappings()) entries += m->type().rfind("driver-intersection-", 0) == 0;
    EXPECT_GT(entries, 0u);
    ASSERT_EQ(table->perInvocationMappings().size(), 1u);
    e4 = nullptr;
    EXPECT_EQ(finish4().size(), 1u);
}

}  // namespace
}  // namespace TarnTest
