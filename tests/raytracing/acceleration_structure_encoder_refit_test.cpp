// The encoder's refit commands: the record each form queues (flags, target, residency of the two
// buffers), the parameter block read back from the submitted pass, ordering with a progress-bin table,
// and the forced rebuild.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gantry/gpu_memory.h"
#include "raytracing/bvh_build_entry.h"
#include "raytracing/bvh_copy_compaction.h"
#include "raytracing/bvh_debug_log.h"
#include "raytracing/bvh_refit.h"
#include "raytracing/tarna_acceleration_structure_encoder.h"
#include "tests/raytracing/bvh_build_fixture.h"
#include "tests/raytracing/bvh_test_descriptors.h"
#include "tests/raytracing/progress_stream_log.h"

namespace TarnTest {
namespace {

using Encoder = TarnSorrelFamilyRayTracingGPUBuilder;
using RP = Tarn::BVHRefitParamsLayout;

// An encoder on a fresh command buffer, a source structure at 256 in a 64 KiB buffer, and three
// destinations: the same buffer at 8192, another buffer, and the source's own memory as another object.
class ASEncoderRefitTest : public BVHBuilderTest {
protected:
    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        if (HasFatalFailure()) return;
        savedRefit = Tarn::bvhRefitTunables();
        savedBuild = Tarn::bvhBuildTunables();
        openEncoder();
        sourceBuffer = gpuBuffer(1 << 16);
        otherBuffer = gpuBuffer(1 << 16);
        source = TestStructure::make(sourceBuffer.get(), 256, 4096);
        sameBufferElsewhere = TestStructure::make(sourceBuffer.get(), 8192, 4096);
        sameMemory = TestStructure::make(sourceBuffer.get(), 256, 4096);
        other = TestStructure::make(otherBuffer.get(), 0, 4096);
    }
    void TearDown() override
    {
        Tarn::bvhRefitTunables() = savedRefit;
        Tarn::bvhBuildTunables() = savedBuild;
        e = nullptr;
        BVHBuilderTest::TearDown();
    }
    // A new command buffer and encoder.
    void openEncoder()
    {
        cb = newCommandBuffer();
        Ref<KLNAccelerationStructureCommandEncoder> made = cb->accelerationStructureCommandEncoderWithDescriptor(nullptr);
        e = Ref<Encoder>(static_cast<Encoder*>(made.get()));
        ASSERT_TRUE(e);
    }
    Tarn::ClassicRayTracingGPUBuilder& builder() { return *e->builder(); }
    const Tarn::BVHRefit& lastRefit() { return builder().batches.back().refits.back(); }

    Tarn::BVHRefitTunables savedRefit;
    Tarn::BVHBuildTunables savedBuild;
    Ref<Encoder> e;
    Ref<TarnSorrelFamilyBuffer> sourceBuffer, otherBuffer;
    Ref<TestStructure> source, sameBufferElsewhere, sameMemory, other;
};

// Each form's record and residency. Without options a primitive refit has no block: flags 2, or 18 when
// it writes other memory; the five-argument form is every option (QTB refit for triangles at generation
// 3: 1 + 4 + 8). The scratch buffer changes nothing.
TEST_F(ASEncoderRefitTest, EachFormQueuesItsRecordAndMakesItsBuffersResident)
{
    // The scratch buffer is listed no differently from a buffer no command names.
    Ref<TarnSorrelFamilyBuffer> scratch = gpuBuffer(4096), untouched = gpuBuffer(4096);
    enum class Dest { None, SameBufferElsewhere, SameMemory, Other };
    struct Row {
        const char* name;
        bool fiveArgument;
        uint64_t options;
        Dest destination;
        bool withScratch;
        uint32_t flags;
        bool block;
        uint32_t sourceListed, destinationListed;  // read 1, read and write 3
    };
    const Row rows[] = {
        {"no options, in place", false, 0, Dest::None, true, 2, false, 3, 3},
        {"no options, same buffer elsewhere", false, 0, Dest::SameBufferElsewhere, true, 18, false, 3, 3},
        {"no options, same memory", false, 0, Dest::SameMemory, false, 2, false, 3, 3},
        {"no options, other buffer", false, 0, Dest::Other, true, 18, false, 1, 3},
        {"five arguments, in place", true, 0, Dest::None, true, 13, true, 3, 3},
        {"five arguments, nil scratch, other buffer", true, 0, Dest::Other, false, 29, true, 1, 3},
        {"vertex data only", false, 1, Dest::None, false, 5, true, 3, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        openEncoder();
        GantryKilnAccelerationStructure* d = nullptr;
        switch (r.destination) {
        case Dest::None: break;
        case Dest::SameBufferElsewhere: d = sameBufferElsewhere.get(); break;
        case Dest::SameMemory: d = sameMemory.get(); break;
        case Dest::Other: d = other.get(); break;
        }
        const KLNPrimitiveAccelerationStructureDescriptor api = primitives({triangles(64)});
        GantryKilnBuffer* s = r.withScratch ? scratch.get() : nullptr;
        const bool queued =
            r.fiveArgument ? e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(source.get(), api, d, s, 64)
                           : e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset_options(
                                 source.get(), api, d, s, 64, r.options);
        ASSERT_TRUE(queued);
        ASSERT_EQ(builder().batches.size(), 1u);
        ASSERT_EQ(builder().batches[0].refits.size(), 1u);
        const Tarn::BVHRefit& k = lastRefit();
        EXPECT_EQ(k.flags, r.flags);
        EXPECT_EQ(k.source.get(), source.get());
        EXPECT_EQ(k.destination.get(), d ? d : source.get());
        EXPECT_EQ(k.params.cpuAddress != nullptr, r.block);
        EXPECT_EQ(listed(sourceBuffer->_res) & 3, r.sourceListed);
        if (d) {
            EXPECT_EQ(listed(static_cast<TarnSorrelFamilyBuffer*>(d->buffer())->_res) & 3, r.destinationListed);
        }
        EXPECT_EQ(listed(scratch->_res), listed(untouched->_res));
        e->endEncoding();
        cb->commit();
    }
}

// The block of the five-argument form, read back through the address the refit kernels were given once the
// pass was submitted: the target (another buffer), its length, both data options and one level.
TEST_F(ASEncoderRefitTest, TheBlockOfTheFiveArgumentFormIsReadBackFromTheSubmittedPass)
{
    RecordingLauncher real(e->computeEncoder()->_impl.get());
    builder().setLauncher(&real);
    const KLNPrimitiveAccelerationStructureDescriptor api = primitives({triangles(64)});
    ASSERT_TRUE(e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(source.get(), api, other.get(),
                                                                                                      nullptr, 0));
    EXPECT_TRUE(real.launches.empty());
    e->endEncoding();
    ASSERT_FALSE(real.launches.empty());
    uint64_t block = ~uint64_t{0};
    for (const RecordedLaunch& l : real.launches)
        if (l.bufferAt(7) != ~uint64_t{0}) block = l.bufferAt(7);
    ASSERT_NE(block, ~uint64_t{0});
    const DockyardSubmission submitted = commitAndTake(cb.get());
    ASSERT_FALSE(DockyardDecodeKicks(submitted).empty());
    struct Field {
        const SysRecordField& field;
        uint64_t value;
    };
    const Field fields[] = {
        {RP::bvhAddress, otherBuffer->_res.gpuAddress},
        {RP::bvhBufferLength, 1 << 16},
        {RP::motionKeyframeCount, 1},
        {RP::refitVertexData, 1},
        {RP::refitPerPrimitiveData, 1},
        {RP::qtbEnabled, 1},
        {RP::levelCount, 1},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.field.name);
        EXPECT_EQ(fieldAt(block, RP::kSize, f.field), f.value);
    }
}

// A source without a buffer queues nothing; an instance refit with options 0 still gets its block.
TEST_F(ASEncoderRefitTest, RefusedSourcesAndInstanceRefits)
{
    const KLNPrimitiveAccelerationStructureDescriptor api = primitives({triangles(64)});
    EXPECT_FALSE(e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(nullptr, api, other.get(),
                                                                                                       nullptr, 0));
    EXPECT_TRUE(builder().batches.empty());
    EXPECT_EQ(listed(otherBuffer->_res) & 3, 3u);  // a destination given is still made resident
    const KLNInstanceAccelerationStructureDescriptor inst = instances(4);
    ASSERT_TRUE(e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset_options(source.get(), inst, nullptr,
                                                                                                              nullptr, 0, 0));
    const Tarn::BVHRefit& k = lastRefit();
    EXPECT_EQ(k.flags, 2u);
    ASSERT_NE(k.params.cpuAddress, nullptr);
    EXPECT_EQ(fieldOf(k.params, RP::motionKeyframeCount), 1u);
    EXPECT_EQ(fieldOf(k.params, RP::bvhAddress), sourceBuffer->_res.gpuAddress + 256);
    e->endEncoding();
    cb->commit();
}

// With a table attached and deferral off: a primitive refit is bracketed and charged per primitive; a
// second refit writing the memory the first wrote waits for it; an instance refit ends the virtual
// substreams.
TEST_F(ASEncoderRefitTest, AnAttachedTableOrdersRefits)
{
    StreamLog log;
    e->setStreamForTesting(&log);
    e->setDefersCommandsForTesting(false);
    auto table = std::make_unique<Tarn::ADSCommandProgressBins>();
    table->binCount = 2;
    table->virtualMode = true;
    table->refitCostPerPrimitive = 1;
    Tarn::ADSCommandProgressBins* bins = table.get();
    e->attachProgressBinsForTesting(std::move(table));
    const KLNPrimitiveAccelerationStructureDescriptor api = primitives({triangles(64)});
    e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset_options(source.get(), api, other.get(), nullptr,
                                                                                                  0, 0);
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0"}));
    EXPECT_EQ(bins->binLoad[0], 64.0f);
    // The first refit read the source and wrote `other`: refitting `other` in place waits for it twice,
    // as the source it reads and as the memory it writes.
    e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset_options(other.get(), api, nullptr, nullptr,
                                                                                                  0, 0);
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0", "next", "S1", "S0", "vwait:0", "S0", "vwait:0"}));
    const KLNInstanceAccelerationStructureDescriptor inst = instances(1);
    e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset_options(source.get(), inst, nullptr, nullptr,
                                                                                                  0, 0);
    EXPECT_EQ(log.log.back(), "end");
    EXPECT_TRUE(bins->committedUsages.empty());
    e->endEncoding();
    cb->commit();
}

// With the forced rebuild, a refit queues a build of the descriptor instead: into the destination when
// the source is large enough, else into a new structure compacted into the destination. The scratch
// the build uses, which the call does not keep, is still there when the build is encoded.
TEST_F(ASEncoderRefitTest, TheForcedRebuildBuildsInsteadOfRefitting)
{
    Tarn::bvhRefitTunables().forceBuildOnRefit = true;
    const KLNPrimitiveAccelerationStructureDescriptor api = primitives({boxes(3000)});
    const KLNAccelerationStructureSizes sizes = device->accelerationStructureSizesWithDescriptor(api);
    ASSERT_GT(sizes.accelerationStructureSize, 4096u);
    Ref<TarnSorrelFamilyBuffer> big = gpuBuffer(sizes.accelerationStructureSize + 4096);
    Ref<TestStructure> large = TestStructure::make(big.get(), 0, sizes.accelerationStructureSize + 4096);
    Ref<TestStructure> into = TestStructure::make(big.get(), 0, sizes.accelerationStructureSize);

    // The structure each queued build writes, in batch order.
    auto built = [&] {
        std::vector<GantryKilnAccelerationStructure*> out;
        for (const Tarn::DeferredBatch& b : builder().batches) {
            for (const auto& byClass : b.smallBuilds)
                for (const Tarn::BVHSmallBuild& r : byClass) out.push_back(r.destination.get());
            for (const Tarn::BVHMediumBuild& r : b.mediumBuilds) out.push_back(r.destination.get());
            for (const Tarn::BVHTopDownBuild& r : b.topDownBuilds) out.push_back(r.destination.get());
        }
        return out;
    };
    // Large enough: built straight into the destination; without a destination, into the source.
    ASSERT_TRUE(e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(large.get(), api, into.get(),
                                                                                                      nullptr, 0));
    ASSERT_TRUE(e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(large.get(), api, nullptr,
                                                                                                      nullptr, 0));
    EXPECT_EQ(built(), (std::vector<GantryKilnAccelerationStructure*>{into.get(), large.get()}));
    for (const Tarn::DeferredBatch& b : builder().batches) {
        EXPECT_TRUE(b.refits.empty());
        EXPECT_TRUE(b.copyAndCompacts.empty());
    }

    // Too small (4096 bytes): a new structure is built, then compacted into the destination.
    ASSERT_TRUE(e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(source.get(), api, other.get(),
                                                                                                      nullptr, 0));
    bool compacted = false;
    for (const Tarn::DeferredBatch& b : builder().batches) {
        EXPECT_TRUE(b.refits.empty());
        for (const auto& pair : b.copyAndCompacts) {
            compacted = true;
            EXPECT_NE(pair.first.get(), source.get());
            EXPECT_EQ(pair.first->size(), sizes.accelerationStructureSize);
            EXPECT_EQ(pair.second.get(), other.get());
        }
    }
    EXPECT_TRUE(compacted);
    RecordingLauncher real(e->computeEncoder()->_impl.get());
    builder().setLauncher(&real);
    e->endEncoding();
    ASSERT_FALSE(real.launches.empty());
    // Every address the build kernels are given is still mapped when they are encoded.
    uint64_t scratchAddress = 0;
    for (const RecordedLaunch& l : real.launches)
        for (const Tarn::BVHKernelBuffer& b : l.buffers)
            if (b.gpuAddress && !GantryGPUMemoryTranslate(b.gpuAddress)) scratchAddress = b.gpuAddress;
    EXPECT_EQ(scratchAddress, 0u);
    cb->commit();
}

// Under `verify`, a compacting copy, a compacted-size write and a refit each bind a debug log at slot 4
// (its address, then the running pass number), created with no assertion, and print it under their
// label once the command buffer completes.
TEST_F(ASEncoderRefitTest, VerifyingCopiesSizeWritesAndRefitsPrintTheirDebugLogs)
{
    using H = Tarn::BVHDebugLogHeaderLayout;
    using B = Tarn::BVHDebugLogBindingLayout;
    Tarn::bvhBuildTunables().verify = true;
    RecordingLauncher real(e->computeEncoder()->_impl.get());
    builder().setLauncher(&real);
    Ref<TarnSorrelFamilyBuffer> sizes = gpuBuffer(4096);
    e->copyAndCompactAccelerationStructure_toAccelerationStructure(source.get(), other.get());
    e->writeCompactedAccelerationStructureSize_toBuffer_offset(source.get(), sizes.get(), 0);
    ASSERT_TRUE(e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(
        sameBufferElsewhere.get(), primitives({triangles(64)}), nullptr, nullptr, 0));
    e->endEncoding();
    struct Row {
        uint32_t kernel;
        uint64_t pass;
    };
    // Kernel 98 is the refit's second pass (kernel 96 writes its sizes first).
    const Row rows[] = {{Tarn::kBVHKernelCompactionPlan, 0}, {Tarn::kBVHKernelCompactingCopy, 0}, {Tarn::kBVHKernelWriteCompactedSizes, 0},
                        {Tarn::kBVHKernelPLOCRefitSizes, 0}, {Tarn::kBVHKernelPLOCRefit, 1}};
    std::vector<uint64_t> logs;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kernel);
        const RecordedLaunch* l = nullptr;
        for (const RecordedLaunch& x : real.launches)
            if (x.kernel == r.kernel && !l) l = &x;
        ASSERT_NE(l, nullptr);
        const std::vector<uint8_t>* binding = l->constantAt(Tarn::kBVHDebugLogSlot);
        ASSERT_NE(binding, nullptr);
        ASSERT_EQ(binding->size(), 16u);
        const std::span<const uint8_t> b(binding->data(), 16);
        EXPECT_EQ(sysRecordGet(b, B::pass), r.pass);
        const uint64_t address = sysRecordGet(b, B::logAddress).value_or(0);
        auto* log = static_cast<uint8_t*>(GantryGPUMemoryTranslate(address));
        ASSERT_NE(log, nullptr);
        const std::span<uint8_t> header(log, H::kSize);
        EXPECT_EQ(sysRecordGet(header, H::initFlag), 1u);
        EXPECT_EQ(sysRecordGet(header, H::assertLine0), 0xFFFFFFFFu);
        EXPECT_EQ(sysRecordGet(header, H::assertLine1), 0xFFFFFFFFu);
        logs.push_back(address);
    }
    // The two compaction kernels share one log; every other launch has a log of its own.
    EXPECT_EQ(logs[0], logs[1]);
    EXPECT_NE(logs[1], logs[2]);
    EXPECT_NE(logs[3], logs[4]);
    // What failing kernels would leave.
    for (uint64_t address : logs) {
        const std::span<uint8_t> header(static_cast<uint8_t*>(GantryGPUMemoryTranslate(address)), H::kSize);
        sysRecordSet(header, H::assertLine0, 7);
        sysRecordSet(header, H::assertLine1, 7);
    }
    ::testing::internal::CaptureStderr();
    cb->commit();
    finishAll();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    for (const char* label : {"CopyAndCompact", "EncodeWriteCompactedSizes", "Refit"})
        EXPECT_NE(printed.find(label), std::string::npos) << label;
}

}  // namespace
}  // namespace TarnTest
