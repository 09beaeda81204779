// The classic acceleration-structure encoder: its internal compute pass as set up, builds deferred until
// `endEncoding` and emitted in batch order in the one compute pass, nothing emitted for an encoder released
// without an end, the calls it passes on, the command buffer's factory, and the serialization commands
// (queued work encoded first, their one-thread kernels, the bounds of the serialized data).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "raytracing/bvh_copy_compaction.h"
#include "raytracing/bvh_serialization.h"
#include "raytracing/tarna_acceleration_structure_encoder.h"
#include "tests/raytracing/bvh_build_fixture.h"
#include "tests/raytracing/bvh_test_descriptors.h"
#include "tests/raytracing/progress_stream_log.h"

namespace TarnTest {
namespace {

using Encoder = TarnSorrelFamilyRayTracingGPUBuilder;

class ASEncoderTest : public BVHBuilderTest {
protected:
    // A structure sized for the descriptor's build, at an offset in its own buffer.
    struct Target {
        Ref<TarnSorrelFamilyBuffer> buffer;
        Ref<TestStructure> structure;
        uint64_t scratchSize = 0;
    };
    Target target(const KLNAccelerationStructureDescriptor& api)
    {
        const Tarn::BVHDescriptor d(3, api, false);
        Tarn::RayTracingGPUBuilderGen1::BuildPlan plan;
        Tarn::RayTracingGPUBuilderGen1::planBuild(device.get(), d, plan);
        Target t;
        t.buffer = gpuBuffer(plan.structureSize + 512);
        t.structure = TestStructure::make(t.buffer.get(), 256, plan.structureSize);
        t.scratchSize = plan.buildScratchSize();
        return t;
    }
    Ref<Encoder> newEncoder(const KLNAccelerationStructurePassDescriptor* d = nullptr)
    {
        cb = newCommandBuffer();
        Ref<KLNAccelerationStructureCommandEncoder> e = cb->accelerationStructureCommandEncoderWithDescriptor(d);
        return Ref<Encoder>(static_cast<Encoder*>(e.get()));
    }
    // Commits and returns the stream summaries of the submission's compute kicks.
    std::vector<std::vector<std::string>> computeKicks()
    {
        const DockyardSubmission s = commitAndTake(cb.get());
        std::vector<std::vector<std::string>> out;
        for (const DockyardSubmittedKick& k : DockyardDecodeKicks(s))
            if (k.dump.kind == kDockyardKickCompute) out.push_back(summary(k.dump));
        return out;
    }
    static size_t launches(const std::vector<std::string>& kick)
    {
        size_t n = 0;
        for (const std::string& s : kick) n += s.rfind("launch", 0) == 0 || s == "indirect";
        return n;
    }
};

// The internal compute pass by pass descriptor and device.
TEST_F(ASEncoderTest, SetUpChoosesTheSubstreamsOfTheInternalComputePass)
{
    struct Row {
        const char* name;
        std::optional<bool> enableSubstreams;  // nullopt: nil descriptor
        bool deviceAnswersMaximum;
        uint32_t substreams;
        bool virtualSubstreams;
    };
    const Row rows[] = {
        {"nil descriptor", std::nullopt, true, 2, true},
        {"substreams wanted", true, true, 2, true},
        {"substreams not wanted", false, true, 2, false},
        {"no maximum substream answer", std::nullopt, false, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.deviceAnswersMaximum) device->withdrawSelectorForTesting("maximumComputeSubstreams");
        KLNAccelerationStructurePassDescriptor d;
        if (r.enableSubstreams) d.enableSubstreams = *r.enableSubstreams;
        Ref<Encoder> e = newEncoder(r.enableSubstreams ? &d : nullptr);
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->computeEncoder());
        EXPECT_EQ(e->computeEncoder()->substreamCount(), r.substreams);
        EXPECT_EQ(e->virtualSubstreamsEnabled(), r.virtualSubstreams);
        EXPECT_TRUE(e->defersCommands());
        ASSERT_TRUE(e->builder());
        EXPECT_TRUE(e->builder()->defersCommands);
        EXPECT_EQ(e->builder()->useSubstreams, r.substreams >= 2);
        EXPECT_EQ(e->builder()->computeContext, e->computeEncoder()->_impl.get());
        EXPECT_EQ(e->progressBins(), nullptr);
        EXPECT_EQ(e->_device.get(), device.get());
        EXPECT_EQ(e->_commandBuffer.get(), cb.get());
        e->endEncoding();
        EXPECT_FALSE(e->_device);
        EXPECT_FALSE(e->_commandBuffer);
        cb->commit();
    }
}

// Two builds that share a scratch buffer land in two batches: nothing is launched until the end, then the
// first build's kernels (triangle pairing first) before the second's, all in one compute kick.
TEST_F(ASEncoderTest, BuildsAreEncodedAtTheEndInBatchOrderInOnePass)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    RecordingLauncher real(e->computeEncoder()->_impl.get());
    e->builder()->setLauncher(&real);
    const KLNPrimitiveAccelerationStructureDescriptor first = primitives({triangles(100, false)});
    const KLNPrimitiveAccelerationStructureDescriptor second = primitives({boxes(3000)});
    Target a = target(first), b = target(second);
    Ref<TarnSorrelFamilyBuffer> scratch = gpuBuffer(std::max(a.scratchSize, b.scratchSize) + 64);
    ASSERT_TRUE(e->buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(a.structure.get(), first, scratch.get(), 0));
    ASSERT_TRUE(e->buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(b.structure.get(), second, scratch.get(), 0));
    EXPECT_TRUE(real.launches.empty());
    EXPECT_EQ(e->builder()->batches.size(), 2u);
    // Both buffers are resident for the pass, read and written.
    EXPECT_NE(listed(a.buffer->_res), 0u);
    EXPECT_NE(listed(scratch->_res), 0u);

    e->endEncoding();
    EXPECT_TRUE(e->builder()->batches.empty());
    const std::vector<uint32_t> kernels = real.kernels();
    ASSERT_FALSE(kernels.empty());
    // Pairing (135, 137) belongs to the first build only and comes first; the box build's kernels follow.
    EXPECT_EQ(kernels[0], 135u);
    EXPECT_EQ(kernels[1], 137u);
    EXPECT_EQ(std::count(kernels.begin(), kernels.end(), 137u), 1);
    const std::vector<std::vector<std::string>> kicks = computeKicks();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(launches(kicks[0]), kernels.size());
}

// Releasing an encoder that was never ended drops its queued builds: the pass launches nothing.
TEST_F(ASEncoderTest, ReleaseWithoutEndEncodesNothing)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    RecordingLauncher real(e->computeEncoder()->_impl.get());
    e->builder()->setLauncher(&real);
    const KLNPrimitiveAccelerationStructureDescriptor api = primitives({boxes(3000)});
    Target t = target(api);
    Ref<TarnSorrelFamilyBuffer> scratch = gpuBuffer(t.scratchSize + 64);
    ASSERT_TRUE(e->buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(t.structure.get(), api, scratch.get(), 0));
    e = nullptr;
    EXPECT_TRUE(real.launches.empty());
    EXPECT_EQ(cb->_currentCommandEncoder, nullptr);
    for (const std::vector<std::string>& kick : computeKicks()) EXPECT_EQ(launches(kick), 0u);
}

// The label is the encoder's and its compute encoder's; the trace identifier is the compute encoder's;
// residency and fences go to the compute encoder.
TEST_F(ASEncoderTest, PassedOnCallsReachTheInternalComputeEncoder)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    e->setLabel("structures");
    EXPECT_EQ(e->label(), "structures");
    EXPECT_EQ(e->computeEncoder()->label(), "structures");
    EXPECT_EQ(e->globalTraceObjectID(), e->computeEncoder()->globalTraceObjectID());
    EXPECT_NE(e->globalTraceObjectID(), 0u);
    Ref<TarnSorrelFamilyBuffer> used = gpuBuffer(4096);
    e->useResource_usage(used.get(), KLNResourceUsageRead);
    EXPECT_NE(listed(used->_res), 0u);
    EXPECT_FALSE(e->computeEncoder()->updatesFence());
    Ref<KLNFence> fence = KLNFence::create();
    e->updateFence(fence.get());
    EXPECT_TRUE(e->computeEncoder()->updatesFence());
    // Debug signposts and groups are the compute encoder's.
    e->pushDebugGroup("build");
    e->pushDebugGroup("refit");
    e->insertDebugSignpost("halfway");
    e->popDebugGroup();
    EXPECT_EQ(e->computeEncoder()->debugGroups(), std::vector<std::string>{"build"});
    EXPECT_EQ(e->computeEncoder()->lastDebugSignpost(), "halfway");
    e->endEncoding();
    cb->commit();
}

// The factory reports an encoder still encoding, ends the deferred one and hands out the new encoder.
TEST_F(ASEncoderTest, TheFactoryReportsAnEncoderStillEncodingAndEndsTheDeferredOne)
{
    cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> open = cb->computeCommandEncoder();
    ASSERT_TRUE(open);
    Ref<KLNAccelerationStructureCommandEncoder> e = cb->accelerationStructureCommandEncoder();
    ASSERT_TRUE(e);
    const std::vector<std::string> messages = reportedMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "A command encoder is already encoding to this command buffer");
    TarnSorrelFamilyComputeContext* internal = static_cast<Encoder*>(e.get())->computeEncoder();
    e->endEncoding();
    open->endEncoding();
    // The internal pass, deferred first, is ended when the open encoder takes the slot.
    EXPECT_EQ(internal->_impl, nullptr);
    cb->commit();

    KLNClearReportedFailures();
    cb = newCommandBuffer();
    Ref<KLNComputeCommandEncoder> earlier = cb->computeCommandEncoder();
    earlier->endEncoding();
    ASSERT_NE(cb->previousComputeCommandEncoder(), nullptr);
    Ref<KLNAccelerationStructureCommandEncoder> next = cb->accelerationStructureCommandEncoder();
    ASSERT_TRUE(next);
    EXPECT_TRUE(reportedMessages().empty());
    auto* as = static_cast<Encoder*>(next.get());
    EXPECT_NE(static_cast<KLNCommandEncoder*>(as->computeEncoder()), earlier.get());
    next->endEncoding();
    cb->commit();
}

// As set up, the encoder sends no substream, progress or virtual-substream message of its own: the
// builder's flush does all of it.
TEST_F(ASEncoderTest, AsSetUpTheEncoderSendsNoSubstreamMessagesOfItsOwn)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    StreamLog log;
    e->setStreamForTesting(&log);
    const KLNPrimitiveAccelerationStructureDescriptor api = primitives({boxes(3000)});
    const KLNInstanceAccelerationStructureDescriptor inst = instances(4);
    Target t = target(api), u = target(inst);
    Ref<TarnSorrelFamilyBuffer> scratch = gpuBuffer(std::max(t.scratchSize, u.scratchSize) + 64);
    e->buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(t.structure.get(), api, scratch.get(), 0);
    e->buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(u.structure.get(), inst, scratch.get(), 0);
    e->copyAccelerationStructure_toAccelerationStructure(t.structure.get(), u.structure.get());
    e->copyAndCompactAccelerationStructure_toAccelerationStructure(u.structure.get(), t.structure.get());
    e->writeCompactedAccelerationStructureSize_toBuffer_offset(t.structure.get(), scratch.get(), 0);
    e->writeCompactedAccelerationStructureSize_toBuffer_offset_sizeDataType(t.structure.get(), scratch.get(), 8, 85);
    e->_beginVirtualSubstream();
    e->_endVirtualSubstream();
    e->endEncoding();
    EXPECT_TRUE(log.log.empty());
    EXPECT_FALSE(e->virtualSubstreamOpen());
    cb->commit();
}

// With a table attached and deferral off, builds are bracketed, spread over bins and wait for earlier users
// of their structure; an instance build ends the virtual substreams and resets the table.
TEST_F(ASEncoderTest, AnAttachedTableOrdersBuildsOverVirtualSubstreams)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->virtualSubstreamsEnabled());
    StreamLog log;
    e->setStreamForTesting(&log);
    e->setDefersCommandsForTesting(false);
    auto table = std::make_unique<Tarn::ADSCommandProgressBins>();
    table->binCount = 2;
    table->virtualMode = true;
    table->buildCostBase = 1;
    Tarn::ADSCommandProgressBins* bins = table.get();
    e->attachProgressBinsForTesting(std::move(table));

    const KLNPrimitiveAccelerationStructureDescriptor api = primitives({boxes(3000)});
    Target t = target(api);
    Ref<TarnSorrelFamilyBuffer> s1 = gpuBuffer(t.scratchSize + 64), s2 = gpuBuffer(t.scratchSize + 64);
    e->buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(t.structure.get(), api, s1.get(), 0);
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0"}));
    // The same structure again: bin 1 (bin 0 carries the first build's cost), then a wait on substream 0
    // for virtual substream 0.
    e->buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(t.structure.get(), api, s2.get(), 0);
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0", "next", "S1", "S0", "vwait:0"}));
    EXPECT_EQ(bins->progressCounter, 2u);
    EXPECT_EQ(bins->committedUsages.size(), 4u);  // structure and scratch of each build

    const KLNInstanceAccelerationStructureDescriptor inst = instances(1);
    Target u = target(inst);
    e->buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(u.structure.get(), inst, s1.get(), 0);
    EXPECT_EQ(log.log.back(), "end");
    EXPECT_TRUE(bins->committedUsages.empty());
    EXPECT_EQ(bins->progressCounter, 0u);
    EXPECT_EQ(bins->binLoad, (std::array<float, 4>{}));
    const size_t before = log.log.size();
    e->endEncoding();
    EXPECT_EQ(log.log.size(), before);  // already closed
    cb->commit();
}

// A copy with a nil destination queues the source as both copy source and destination (the nil
// destination is not made resident and names no memory the batch writes, so the next copy joins it);
// the batch's two copies share one kernel-124 dispatch at the end.
TEST_F(ASEncoderTest, CopiesAreQueuedWithTheSourceStandingInForANilDestination)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    Ref<TarnSorrelFamilyBuffer> a = gpuBuffer(1 << 20), b = gpuBuffer(1 << 20);
    Ref<TestStructure> from = TestStructure::make(a.get(), 0, 4096), to = TestStructure::make(b.get(), 1024, 4096);
    ASSERT_NE(a->_res.kernelId, b->_res.kernelId);
    e->copyAccelerationStructure_toAccelerationStructure(from.get(), nullptr);
    e->copyAccelerationStructure_toAccelerationStructure(from.get(), to.get());
    Tarn::ClassicRayTracingGPUBuilder& builder = *e->builder();
    ASSERT_EQ(builder.batches.size(), 1u);
    const Tarn::DeferredBatch& batch = builder.batches[0];
    ASSERT_EQ(batch.copySources.size(), 2u);
    EXPECT_EQ(batch.copySources[0].get(), from.get());
    EXPECT_EQ(batch.copyDestinations[0].get(), from.get());
    EXPECT_EQ(batch.copySources[1].get(), from.get());
    EXPECT_EQ(batch.copyDestinations[1].get(), to.get());
    EXPECT_EQ(listed(a->_res) & 3, 1u);
    EXPECT_EQ(listed(b->_res) & 3, 3u);

    RecordingLauncher real(e->computeEncoder()->_impl.get());
    builder.setLauncher(&real);
    e->endEncoding();
    ASSERT_EQ(real.kernels(), (std::vector<uint32_t>{124}));
    EXPECT_EQ(real.launches[0].shape.grid[0], 2u * (1 << 20) / 512);
    const std::vector<std::vector<std::string>> kicks = computeKicks();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(launches(kicks[0]), 1u);
}

// A plain copy lists its source buffer for reading only; a compacting copy queues itself in the builder.
TEST_F(ASEncoderTest, CopyResidencyAndCompactingCopies)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    Ref<TarnSorrelFamilyBuffer> a = gpuBuffer(1 << 20), b = gpuBuffer(1 << 20), c2 = gpuBuffer(1 << 20);
    Ref<TestStructure> from = TestStructure::make(a.get(), 0, 4096), to = TestStructure::make(b.get(), 0, 4096),
                       compacted = TestStructure::make(c2.get(), 0, 2048);
    e->copyAccelerationStructure_toAccelerationStructure(from.get(), to.get());
    EXPECT_EQ(listed(a->_res) & 3, 1u);
    EXPECT_EQ(listed(b->_res) & 3, 3u);
    e->copyAndCompactAccelerationStructure_toAccelerationStructure(to.get(), compacted.get());
    EXPECT_EQ(listed(c2->_res) & 3, 3u);
    Tarn::ClassicRayTracingGPUBuilder& builder = *e->builder();
    ASSERT_EQ(builder.batches.size(), 2u);
    ASSERT_EQ(builder.batches[1].copyAndCompacts.size(), 1u);
    EXPECT_EQ(builder.batches[1].copyAndCompacts[0].first.get(), to.get());
    RecordingLauncher real(e->computeEncoder()->_impl.get());
    builder.setLauncher(&real);
    e->endEncoding();
    EXPECT_EQ(real.kernels(), (std::vector<uint32_t>{131, 123, 58, 57}));
    cb->commit();
}

// Two compacted-size writes of different structures into one buffer at different offsets, in the 32-bit
// and the typed form, are both written when the encoder ends: one kernel-59 dispatch over both records.
TEST_F(ASEncoderTest, CompactedSizeWritesIntoOneBufferAreWrittenAtTheEnd)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    Ref<TarnSorrelFamilyBuffer> a = gpuBuffer(1 << 20), b = gpuBuffer(1 << 20), sizes = gpuBuffer(1 << 20);
    Ref<TestStructure> s1 = TestStructure::make(a.get(), 0, 4096), s2 = TestStructure::make(b.get(), 0, 8192);
    e->writeCompactedAccelerationStructureSize_toBuffer_offset(s1.get(), sizes.get(), 0);
    e->writeCompactedAccelerationStructureSize_toBuffer_offset_sizeDataType(s2.get(), sizes.get(), 8, 85);
    EXPECT_EQ(listed(sizes->_res) & 3, 3u);
    EXPECT_EQ(listed(a->_res) & 3, 1u);
    Tarn::ClassicRayTracingGPUBuilder& builder = *e->builder();
    ASSERT_EQ(builder.batches.size(), 1u);
    const std::vector<uint64_t> records = builder.batches[0].compactedSizeWrites;
    ASSERT_EQ(records.size(), 2u);
    using R = Tarn::BVHCompactedSizeRecordLayout;
    EXPECT_EQ(fieldAt(records[0], R::kSize, R::width), 4u);
    EXPECT_EQ(fieldAt(records[1], R::kSize, R::width), 8u);
    EXPECT_EQ(fieldAt(records[1], R::kSize, R::destinationAddress), sizes->gpuAddress() + 8);
    RecordingLauncher real(e->computeEncoder()->_impl.get());
    builder.setLauncher(&real);
    e->endEncoding();
    ASSERT_EQ(real.kernels(), (std::vector<uint32_t>{59}));
    EXPECT_EQ(real.launches[0].shape.grid[0], 2u);
    const std::vector<std::vector<std::string>> kicks = computeKicks();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(launches(kicks[0]), 1u);
}

// With a table attached, a copy is charged by the smaller structure, reads its source and writes its
// destination: a copy out of what an earlier copy wrote waits for it; a size write waits for nothing it
// does not touch.
TEST_F(ASEncoderTest, AnAttachedTableOrdersCopiesBySourceAndDestination)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    StreamLog log;
    e->setStreamForTesting(&log);
    e->setDefersCommandsForTesting(false);
    auto table = std::make_unique<Tarn::ADSCommandProgressBins>();
    table->binCount = 2;
    table->virtualMode = true;
    table->copyCostPerUnit = 1;
    Tarn::ADSCommandProgressBins* bins = table.get();
    e->attachProgressBinsForTesting(std::move(table));
    Ref<TarnSorrelFamilyBuffer> a = gpuBuffer(1 << 20), b = gpuBuffer(1 << 20), c2 = gpuBuffer(1 << 20);
    Ref<TestStructure> s1 = TestStructure::make(a.get(), 0, 4096), s2 = TestStructure::make(b.get(), 0, 1024),
                       s3 = TestStructure::make(c2.get(), 0, 4096);
    e->copyAccelerationStructure_toAccelerationStructure(s1.get(), s2.get());
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0"}));
    EXPECT_EQ(bins->binLoad[0], 1024.0f);
    e->copyAccelerationStructure_toAccelerationStructure(s2.get(), s3.get());
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0", "next", "S1", "S0", "vwait:0"}));
    e->writeCompactedAccelerationStructureSize_toBuffer_offset(s1.get(), c2.get(), 8192);
    EXPECT_EQ(log.log.size(), 8u);  // next, then the bin only: s1 and [8192, 8196) were only read or untouched
    EXPECT_EQ(bins->committedUsages.size(), 6u);
    e->endEncoding();
    cb->commit();
}

// ---- serialization and deserialization commands ----

uint64_t word64(const std::vector<uint8_t>& bytes, size_t at)
{
    uint64_t v = 0;
    if (at + 8 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 8);
    return v;
}

// A build then two serializations of its structure: the first encodes the queued build ahead of its own
// kernels (header kernel 174 first), the second finds nothing queued and encodes only its own.
TEST_F(ASEncoderTest, ASerializationEncodesTheQueuedBuildFirst)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    RecordingLauncher real(e->computeEncoder()->_impl.get());
    e->builder()->setLauncher(&real);
    const KLNPrimitiveAccelerationStructureDescriptor api = primitives({boxes(3000)});
    Target t = target(api);
    Ref<TarnSorrelFamilyBuffer> scratch = gpuBuffer(t.scratchSize + 64), serialized = gpuBuffer(t.structure->size() + 4096);
    ASSERT_TRUE(e->buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(t.structure.get(), api, scratch.get(), 0));
    EXPECT_TRUE(real.launches.empty());
    e->serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(t.structure.get(), serialized.get(), 0);
    EXPECT_TRUE(e->builder()->batches.empty());
    const std::vector<uint32_t> first = real.kernels();
    const auto header = std::find(first.begin(), first.end(), Tarn::kBVHKernelSerializeHeader);
    ASSERT_NE(header, first.end());
    EXPECT_GT(header - first.begin(), 0);
    EXPECT_EQ(std::count(first.begin(), first.end(), Tarn::kBVHKernelSerializeHeader), 1);
    EXPECT_EQ(listed(serialized->_res) & 3, 3u);
    EXPECT_EQ(listed(t.buffer->_res) & 3, 3u);  // read here, written by the build

    e->serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(t.structure.get(), serialized.get(), 0);
    ASSERT_GT(real.launches.size(), first.size());
    EXPECT_EQ(real.launches[first.size()].kernel, Tarn::kBVHKernelSerializeHeader);
    e->endEncoding();
    EXPECT_EQ(real.launches.size(), first.size() + (first.end() - header));
    cb->commit();
}

// The one-thread kernels by command: their raw addresses at slots 0 and 1 (no resource bound), the data
// command's record at slot 21 read back word by word, one thread each, each launched in the pass. A nil
// structure or buffer encodes nothing of its own.
TEST_F(ASEncoderTest, TheOneThreadKernelsOfTheSizeAndDataCommands)
{
    Ref<TarnSorrelFamilyBuffer> a = gpuBuffer(1 << 16), sizes = gpuBuffer(4096), data = gpuBuffer(1 << 16);
    Ref<TestStructure> s = TestStructure::make(a.get(), 512, 4096);
    {
        Ref<Encoder> e = newEncoder();
        ASSERT_TRUE(e);
        RecordingLauncher real(e->computeEncoder()->_impl.get());
        e->builder()->setLauncher(&real);
        e->writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(s.get(), sizes.get(), 16);
        e->writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(data.get(), 1000, sizes.get(), 24);
        e->writeAccelerationStructureSerializationData_toBuffer_offset(s.get(), data.get(), 96);
        e->writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(nullptr, sizes.get(), 0);
        e->writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(nullptr, 0, sizes.get(), 0);
        e->writeAccelerationStructureSerializationData_toBuffer_offset(s.get(), nullptr, 0);
        ASSERT_EQ(real.kernels(), (std::vector<uint32_t>{175, 176, 178}));
        EXPECT_EQ(real.launches[0].bufferAt(0), a->_res.gpuAddress + 512 + 64);
        EXPECT_EQ(real.launches[0].bufferAt(1), sizes->_res.gpuAddress + 16);
        EXPECT_EQ(real.launches[1].bufferAt(0), data->_res.gpuAddress + 1000);
        EXPECT_EQ(real.launches[1].bufferAt(1), sizes->_res.gpuAddress + 24);
        for (size_t i = 0; i < 2; ++i)
            for (const Tarn::BVHKernelBuffer& b : real.launches[i].buffers) EXPECT_EQ(b.resource, nullptr) << i;
        for (const RecordedLaunch& l : real.launches) {
            EXPECT_EQ(l.shape.grid[0] * l.shape.grid[1] * l.shape.grid[2], 1u);
            EXPECT_EQ(l.shape.threadsPerThreadgroup[0] * l.shape.threadsPerThreadgroup[1] * l.shape.threadsPerThreadgroup[2], 1u);
        }
        const uint64_t record = real.launches[2].bufferAt(21);
        using P = Tarn::BVHSerializeParamsLayout;
        const std::array<uint64_t, 7> want = {a->_res.gpuAddress + 512, data->_res.gpuAddress + 96, 0, 0, 0x53524C42, 0x3001002, 0};
        const std::array<uint64_t, 7> got = {fieldAt(record, P::kSize, P::sourceAddress),    fieldAt(record, P::kSize, P::serializedAddress),
                                             fieldAt(record, P::kSize, P::heapIndexMapAddress), fieldAt(record, P::kSize, P::instanceReferenceCount),
                                             fieldAt(record, P::kSize, P::chipCode),          fieldAt(record, P::kSize, P::version),
                                             fieldAt(record, P::kSize, P::reserved)};
        EXPECT_EQ(got, want);
        EXPECT_EQ(listed(sizes->_res) & 3, 3u);
        EXPECT_EQ(listed(a->_res) & 3, 1u);
        e->endEncoding();
        const std::vector<std::vector<std::string>> kicks = computeKicks();
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_EQ(launches(kicks[0]), 3u);
    }
}

// Deserialization is bounded by the serialized buffer's bytes from the offset and the destination's size,
// whatever size the serialized header states (here 1 GiB, far past both); the descriptor is never read,
// so both forms of each command encode the same.
TEST_F(ASEncoderTest, DeserializationIsBoundedByTheBuffersNotByTheSerializedSize)
{
    Ref<TarnSorrelFamilyBuffer> into = gpuBuffer(1 << 16), serialized = gpuBuffer(8192), other = gpuBuffer(4096);
    Ref<TestStructure> destination = TestStructure::make(into.get(), 1024, 4096);
    Ref<TestStructure> referenced = TestStructure::make(other.get(), 0, 1024);
    const uint64_t stated = uint64_t{1} << 30;
    std::memcpy(static_cast<uint8_t*>(serialized->contents()) + 1000 + 16, &stated, 8);
    GantryKilnAccelerationStructure* const primitivesList[] = {referenced.get()};
    const KLNPrimitiveAccelerationStructureDescriptor descriptor = primitives({boxes(10)});
    struct Row {
        const char* name;
        int form;  // 0 primitive short, 1 primitive with descriptor, 2 instance short, 3 instance with descriptor
        std::vector<uint32_t> kernels;
    };
    const Row rows[] = {
        {"primitive, short form", 0, {121}},
        {"primitive, with a descriptor", 1, {121}},
        {"instance, short form", 2, {121, 28}},
        {"instance, with a descriptor", 3, {121, 28}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Ref<Encoder> e = newEncoder();
        ASSERT_TRUE(e);
        RecordingLauncher real(e->computeEncoder()->_impl.get());
        e->builder()->setLauncher(&real);
        switch (r.form) {
        case 0: e->deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset(destination.get(), serialized.get(), 1000); break;
        case 1:
            e->deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset_withDescriptor(destination.get(), serialized.get(),
                                                                                                         1000, &descriptor);
            break;
        case 2:
            e->deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset(
                destination.get(), primitivesList, serialized.get(), 1000);
            break;
        default:
            e->deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset_withDescriptor(
                destination.get(), primitivesList, serialized.get(), 1000, nullptr);
        }
        std::vector<uint32_t> own;
        for (uint32_t k : real.kernels())
            if (k == 121 || k == 28) own.push_back(k);
        EXPECT_EQ(own, r.kernels);
        const RecordedLaunch* copy = nullptr;
        for (const RecordedLaunch& l : real.launches)
            if (l.kernel == Tarn::kBVHKernelDeserializeCopy) copy = &l;
        ASSERT_NE(copy, nullptr);
        const std::vector<uint8_t>* bounds = copy->constantAt(20);
        const std::vector<uint8_t>* identifier = copy->constantAt(15);
        ASSERT_NE(bounds, nullptr);
        ASSERT_NE(identifier, nullptr);
        EXPECT_EQ(word64(*bounds, 0), 8192u - 1000u);
        EXPECT_EQ(word64(*bounds, 8), 4096u);
        EXPECT_EQ(word64(*identifier, 0), into->_res.gpuAddress);
        EXPECT_EQ(copy->bufferAt(5), into->_res.gpuAddress + 1024);
        EXPECT_EQ(copy->bufferAt(12), serialized->_res.gpuAddress + 1000 + 24);
        EXPECT_EQ(listed(into->_res) & 3, 3u);
        EXPECT_EQ(listed(serialized->_res) & 3, 1u);
        e->endEncoding();
        cb->commit();
    }
    // An offset past the serialized buffer's end leaves no bytes to copy from.
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    RecordingLauncher real(e->computeEncoder()->_impl.get());
    e->builder()->setLauncher(&real);
    e->deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset(destination.get(), serialized.get(), 9000);
    const RecordedLaunch* copy = nullptr;
    for (const RecordedLaunch& l : real.launches)
        if (l.kernel == Tarn::kBVHKernelDeserializeCopy) copy = &l;
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->constantAt(20), nullptr);
    EXPECT_EQ(word64(*copy->constantAt(20), 0), 0u);
    e->endEncoding();
    cb->commit();
}

// The serializing image copy reads and writes only the bytes from the structure's offset and from the
// serialized offset on (a structure at 512 of 64 KiB, serialized data at 1000 of 8192 bytes), for both
// forms.
TEST_F(ASEncoderTest, SerializationIsBoundedByTheBytesFromTheOffsets)
{
    Ref<TarnSorrelFamilyBuffer> a = gpuBuffer(1 << 16), out = gpuBuffer(8192), other = gpuBuffer(4096);
    Ref<TestStructure> s = TestStructure::make(a.get(), 512, 4096), p = TestStructure::make(other.get(), 0, 1024);
    GantryKilnAccelerationStructure* const list[] = {p.get()};
    for (const bool instance : {false, true}) {
        SCOPED_TRACE(instance ? "instance" : "primitive");
        Ref<Encoder> e = newEncoder();
        ASSERT_TRUE(e);
        RecordingLauncher real(e->computeEncoder()->_impl.get());
        e->builder()->setLauncher(&real);
        if (instance)
            e->serializeInstanceAccelerationStructure_primitiveAccelerationStructures_toBuffer_serializedBufferOffset(s.get(), list, out.get(),
                                                                                                                  1000);
        else
            e->serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(s.get(), out.get(), 1000);
        const RecordedLaunch* copy = nullptr;
        for (const RecordedLaunch& l : real.launches)
            if (l.kernel == Tarn::kBVHKernelStructureCopy) copy = &l;
        ASSERT_NE(copy, nullptr);
        const std::vector<uint8_t>* record = copy->constantAt(12);
        ASSERT_NE(record, nullptr);
        using C = Tarn::BVHStructureCopyParamsLayout;
        ASSERT_EQ(record->size(), C::kSize);
        const std::span<const uint8_t> r(record->data(), C::kSize);
        EXPECT_EQ(sysRecordGet(r, C::sourceAddress), a->_res.gpuAddress + 512);
        EXPECT_EQ(sysRecordGet(r, C::sourceSize), 65536u - 512u);
        EXPECT_EQ(sysRecordGet(r, C::destinationAddress), out->_res.gpuAddress + 1000 + 24);
        EXPECT_EQ(sysRecordGet(r, C::destinationSize), 8192u - 1000u - 24u);
        EXPECT_EQ(listed(out->_res) & 3, 3u);
        EXPECT_EQ(listed(a->_res) & 3, 1u);
        e->endEncoding();
        cb->commit();
    }
}

// With a table attached, a serialization's write covers the header as well as the structure: a later
// read of the last serialized bytes (past the structure's size) waits for it.
TEST_F(ASEncoderTest, AnAttachedTableOrdersTheWholeSerializedData)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    StreamLog log;
    e->setStreamForTesting(&log);
    e->setDefersCommandsForTesting(false);
    auto table = std::make_unique<Tarn::ADSCommandProgressBins>();
    table->binCount = 2;
    table->virtualMode = true;
    e->attachProgressBinsForTesting(std::move(table));
    Ref<TarnSorrelFamilyBuffer> a = gpuBuffer(1 << 16), out = gpuBuffer(8192), sizes = gpuBuffer(4096);
    Ref<TestStructure> s = TestStructure::make(a.get(), 0, 4096);
    e->serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(s.get(), out.get(), 0);
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0"}));
    // Serialized bytes [4100, 4120) are header-shifted structure bytes.
    e->writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(out.get(), 4100, sizes.get(), 0);
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0", "next", "S0", "S0", "vwait:0"}));
    // Bytes from 4120 on were not written.
    e->writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(out.get(), 4120, sizes.get(), 8);
    EXPECT_EQ(log.log.size(), 8u);
    e->endEncoding();
    cb->commit();
}

// As set up, neither the refits nor any of the nine serialization commands sends a substream, progress
// or virtual-substream message.
TEST_F(ASEncoderTest, AsSetUpRefitsAndSerializationCommandsSendNoSubstreamMessages)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    StreamLog log;
    e->setStreamForTesting(&log);
    Ref<TarnSorrelFamilyBuffer> a = gpuBuffer(1 << 16), b = gpuBuffer(1 << 16);
    Ref<TestStructure> s = TestStructure::make(a.get(), 0, 4096), p = TestStructure::make(a.get(), 8192, 1024);
    GantryKilnAccelerationStructure* const list[] = {p.get()};
    e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(s.get(), primitives({boxes(30)}), p.get(),
                                                                                           nullptr, 0);
    e->refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset_options(s.get(), instances(2), nullptr, nullptr,
                                                                                                  0, 0);
    e->writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(s.get(), b.get(), 0);
    e->writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(b.get(), 0, b.get(), 8);
    e->serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(s.get(), b.get(), 0);
    e->serializeInstanceAccelerationStructure_primitiveAccelerationStructures_toBuffer_serializedBufferOffset(s.get(), list, b.get(), 0);
    e->deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset(s.get(), b.get(), 0);
    e->deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset_withDescriptor(s.get(), b.get(), 0, nullptr);
    e->deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset(s.get(), list, b.get(), 0);
    e->deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset_withDescriptor(
        s.get(), list, b.get(), 0, nullptr);
    e->writeAccelerationStructureSerializationData_toBuffer_offset(s.get(), b.get(), 0);
    e->endEncoding();
    EXPECT_TRUE(log.log.empty());
    cb->commit();
}

// With a table attached: the serialized-size write is the 4 bytes at its offset, so a later command
// reading them waits for it and one reading beside them does not; serialize instance waits for an earlier
// write to a structure it references.
TEST_F(ASEncoderTest, AnAttachedTableOrdersSerializationCommands)
{
    Ref<Encoder> e = newEncoder();
    ASSERT_TRUE(e);
    StreamLog log;
    e->setStreamForTesting(&log);
    e->setDefersCommandsForTesting(false);
    auto table = std::make_unique<Tarn::ADSCommandProgressBins>();
    table->binCount = 2;
    table->virtualMode = true;
    table->copyCostPerUnit = 1;
    Tarn::ADSCommandProgressBins* bins = table.get();
    e->attachProgressBinsForTesting(std::move(table));
    Ref<TarnSorrelFamilyBuffer> a = gpuBuffer(1 << 16), sizes = gpuBuffer(4096), out = gpuBuffer(1 << 16);
    Ref<TestStructure> s = TestStructure::make(a.get(), 0, 4096), p = TestStructure::make(a.get(), 8192, 1024);

    e->writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(s.get(), sizes.get(), 16);
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0"}));
    EXPECT_EQ(bins->binLoad[0], 8.0f);
    // Reads [20, 4096) of the sizes buffer: beside the write.
    e->writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(sizes.get(), 20, out.get(), 0);
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0", "next", "S1"}));
    // Reads [12, 4096): the written bytes.
    e->writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(sizes.get(), 12, out.get(), 64);
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0", "next", "S1", "next", "S0", "S0", "vwait:0"}));

    // A copy writes p; serializing an instance that references p waits for it.
    Ref<TestStructure> q = TestStructure::make(out.get(), 8192, 1024);
    e->copyAccelerationStructure_toAccelerationStructure(q.get(), p.get());
    const size_t before = log.log.size();
    GantryKilnAccelerationStructure* const list[] = {p.get()};
    Ref<TestStructure> inst = TestStructure::make(out.get(), 16384, 2048);
    e->serializeInstanceAccelerationStructure_primitiveAccelerationStructures_toBuffer_serializedBufferOffset(inst.get(), list, sizes.get(),
                                                                                                          1024);
    const std::vector<std::string> serializeLog(log.log.begin() + static_cast<std::ptrdiff_t>(before), log.log.end());
    EXPECT_NE(std::find(serializeLog.begin(), serializeLog.end(), "vwait:3"), serializeLog.end());
    e->endEncoding();
    cb->commit();
}

}  // namespace
}  // namespace TarnTest
