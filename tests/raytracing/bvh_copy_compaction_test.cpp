// Structure copies, compacting copies and compacted-size writes of the builder: their records read back
// from the command buffer's GPU memory, their launches as the builder asked for them (and made on the
// compute context), the batching of many copies, and the deferred forms emitted by the flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gantry/trace.h"
#include "raytracing/bvh_copy_compaction.h"
#include "tests/raytracing/bvh_build_fixture.h"

namespace TarnTest {
namespace {

using Tarn::BVHCompactedSizeRecordLayout;
using Tarn::BVHCompactionParamsLayout;
using Tarn::BVHStructureCopyParamsLayout;
using Structures = std::vector<Ref<GantryKilnAccelerationStructure>>;

uint32_t gpuU32(uint64_t gpu)
{
    uint32_t v = 0;
    std::memcpy(&v, GantryGPUMemoryTranslate(gpu), 4);
    return v;
}
uint64_t gpuU64(uint64_t gpu)
{
    uint64_t v = 0;
    std::memcpy(&v, GantryGPUMemoryTranslate(gpu), 8);
    return v;
}

class BVHCopyTest : public BVHBuilderTest {
protected:
    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        if (HasFatalFailure()) return;
        savedCopy = Tarn::bvhCopyTunables();
        open();
        launcher = std::make_unique<RecordingLauncher>(c);
        builder->setLauncher(launcher.get());
    }
    void TearDown() override
    {
        Tarn::bvhCopyTunables() = savedCopy;
        BVHBuilderTest::TearDown();
    }
    // A structure of `size` bytes at `offset` in a new buffer of `length` bytes.
    Ref<GantryKilnAccelerationStructure> structure(uint64_t length, uint64_t offset, uint64_t size)
    {
        Ref<TarnSorrelFamilyBuffer> b = gpuBuffer(length);
        buffers.push_back(b);
        return Ref<GantryKilnAccelerationStructure>(TestStructure::make(b.get(), offset, size).get());
    }
    const RecordedLaunch& launch(size_t i) const { return launcher->launches.at(i); }

    std::unique_ptr<RecordingLauncher> launcher;
    Tarn::BVHCopyTunables savedCopy;
    std::vector<Ref<TarnSorrelFamilyBuffer>> buffers;
};

// One pair: kernel 131 sizes the copy from the source header's size field (16 bytes per thread, the
// bytes-per-thread value as its second count), then kernel 123 runs indirect over the record at slot 12.
TEST_F(BVHCopyTest, OneCopyRunsKernel123OverTheSourceHeadersSize)
{
    GantrySetDeviceTracingForTesting(true);
    GantryClearTraceEventsForTesting();
    const Structures from = {structure(8192, 256, 3000)}, to = {structure(12288, 1024, 5000)};
    ASSERT_TRUE(Tarn::bvhEncodeCopies(*builder, from, to));
    const std::vector<GantryTraceEventRecord> events = GantryRecordedTraceEventsForTesting();
    GantrySetDeviceTracingForTesting(false);

    ASSERT_EQ(launcher->kernels(), (std::vector<uint32_t>{131, 123}));
    const uint64_t source = buffers[0]->gpuAddress() + 256, destination = buffers[1]->gpuAddress() + 1024;
    using P = BVHStructureCopyParamsLayout;
    const uint64_t params = launch(1).bufferAt(12);
    EXPECT_EQ(fieldAt(params, P::kSize, P::sourceAddress), source);
    EXPECT_EQ(fieldAt(params, P::kSize, P::sourceSize), 3000u);
    EXPECT_EQ(fieldAt(params, P::kSize, P::destinationAddress), destination);
    EXPECT_EQ(fieldAt(params, P::kSize, P::destinationSize), 5000u);
    // The identifier of a structure that is not the driver's: its buffer's first byte.
    EXPECT_EQ(fieldAt(params, P::kSize, P::uniqueIdentifier), buffers[1]->gpuAddress());
    EXPECT_EQ(gpuU32(launch(1).bufferAt(16)), 16u);
    EXPECT_EQ(launch(1).shape.kind, Tarn::BVHKernelShape::Kind::Indirect);

    using L = Tarn::BVHIndirectCountLayout;
    EXPECT_EQ(launch(0).bufferAt(0), source + 72);
    EXPECT_EQ(launch(0).bufferAt(3), launch(1).bufferAt(16));
    const uint64_t count = launch(0).bufferAt(2);
    EXPECT_EQ(fieldAt(count, L::kSize, L::hasSecondCount), 1u);
    EXPECT_EQ(fieldAt(count, L::kSize, L::countParam0), 16u);
    EXPECT_EQ(fieldAt(count, L::kSize, L::countParam1), 0u);
    EXPECT_EQ(fieldAt(count, L::kSize, L::countParam2), 1u);
    EXPECT_EQ(launch(1).shape.indirectAddress, count);

    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eventClass, 128u);
    EXPECT_EQ(events[0].code, 770u);
    EXPECT_EQ(events[0].words[0], 8192u);
    EXPECT_EQ(events[0].words[1], 12288u);
    EXPECT_EQ(events[0].words[2], 0u);
    // Both launches reached the compute stream.
    const std::vector<std::string> kick = summary(finish());
    EXPECT_EQ(std::count(kick.begin(), kick.end(), "indirect"), 1);
}

// Many pairs share one kernel-124 dispatch: each copy gets whole 512-byte threadgroups of the shorter of
// its two buffers, and the first-threadgroup table finds each copy's first one.
TEST_F(BVHCopyTest, ManyCopiesShareOneKernel124DispatchByTheShorterBuffers)
{
    const Structures from = {structure(1000, 0, 1000), structure(4096, 64, 4000)};
    const Structures to = {structure(4096, 128, 3000), structure(600, 0, 600)};
    ASSERT_TRUE(Tarn::bvhEncodeCopies(*builder, from, to));
    ASSERT_EQ(launcher->kernels(), (std::vector<uint32_t>{124}));
    const RecordedLaunch& l = launch(0);
    EXPECT_EQ(l.shape.kind, Tarn::BVHKernelShape::Kind::Threadgroups);
    EXPECT_EQ(l.shape.grid[0], 4u);
    EXPECT_EQ(l.shape.threadsPerThreadgroup[0], 32u);
    EXPECT_EQ(gpuU32(l.bufferAt(13)), 0u);
    EXPECT_EQ(gpuU32(l.bufferAt(13) + 4), 2u);
    ASSERT_NE(l.constantAt(14), nullptr);
    EXPECT_EQ(*l.constantAt(14), (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(gpuU32(l.bufferAt(9)), 16u);
    using P = BVHStructureCopyParamsLayout;
    const uint64_t second = l.bufferAt(12) + P::kSize;
    EXPECT_EQ(fieldAt(second, P::kSize, P::sourceAddress), buffers[1]->gpuAddress() + 64);
    EXPECT_EQ(fieldAt(second, P::kSize, P::sourceSize), 4000u);
    EXPECT_EQ(fieldAt(second, P::kSize, P::destinationAddress), buffers[3]->gpuAddress());
    // The kernel copies no more than this of the source header's size.
    EXPECT_EQ(fieldAt(second, P::kSize, P::destinationSize), 600u);
    // The compute stream launches 4 x 32 threads.
    const std::vector<std::string> kick = summary(finish());
    EXPECT_NE(std::find(kick.begin(), kick.end(), "launch:128"), kick.end());
}

// A builder that tracks residency lists the sources of many copies for reading and the destinations for
// reading and writing; one that does not leaves that to its encoder.
TEST_F(BVHCopyTest, ManyCopiesMakeTheirBuffersResidentWhenTheBuilderTracksResidency)
{
    for (const bool tracks : {true, false}) {
        SCOPED_TRACE(tracks ? "tracking" : "not tracking");
        builder->tracksResidency = tracks;
        const size_t first = buffers.size();
        const Structures from = {structure(1 << 20, 0, 4096), structure(1 << 20, 0, 4096)};
        const Structures to = {structure(1 << 20, 0, 4096), structure(1 << 20, 0, 4096)};
        ASSERT_TRUE(Tarn::bvhEncodeCopies(*builder, from, to));
        for (size_t i = first; i < buffers.size(); ++i) {
            const bool source = i < first + 2;
            EXPECT_EQ(listed(buffers[i]->_res) & 3, tracks ? (source ? 1u : 3u) : 0u) << "buffer " << i - first;
        }
    }
}

// The split of many copies into dispatches below the threadgroup limit, and the table it leaves.
TEST(BVHCopyPlan, CopiesSplitIntoDispatchesBelowTheThreadgroupLimit)
{
    struct Row {
        const char* name;
        std::vector<uint64_t> lengths;
        uint64_t limit;
        std::vector<Tarn::BVHCopyBatch> batches;
        std::vector<uint32_t> table;
    };
    const Row rows[] = {
        {"two copies of 1000 and 600 bytes", {1000, 600}, 0xFFFFFFFF, {{0, 2, 4}}, {0, 2}},
        {"the third would reach the limit", {1000, 600, 2048}, 5, {{0, 2, 4}, {2, 3, 4}}, {0, 2, 0}},
        {"one below the limit fits", {2048}, 5, {{0, 1, 4}}, {0}},
        {"a copy that alone reaches the limit is left out", {600, 2560, 600}, 5, {{0, 1, 2}, {2, 3, 2}}, {0, 0, 0}},
        {"an empty copy needs no threadgroup", {0, 513}, 5, {{0, 2, 2}}, {0, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Tarn::BVHCopyBatchPlan plan = Tarn::bvhPlanCopyBatches(r.lengths, 16, r.limit);
        ASSERT_EQ(plan.batches.size(), r.batches.size());
        for (size_t i = 0; i < r.batches.size(); ++i) {
            EXPECT_EQ(plan.batches[i].first, r.batches[i].first);
            EXPECT_EQ(plan.batches[i].end, r.batches[i].end);
            EXPECT_EQ(plan.batches[i].threadgroups, r.batches[i].threadgroups);
        }
        EXPECT_EQ(plan.firstThreadgroup, r.table);
    }
}

// A pair without a buffer on either side is left out; with none left nothing is launched.
TEST_F(BVHCopyTest, PairsWithoutStructuresAreLeftOut)
{
    const Structures from = {nullptr, structure(4096, 0, 1024)}, to = {structure(4096, 0, 1024), nullptr};
    EXPECT_TRUE(Tarn::bvhEncodeCopies(*builder, from, to));
    EXPECT_TRUE(Tarn::bvhEncodeCopyAndCompact(*builder, nullptr, to[0].get(), true));
    EXPECT_TRUE(Tarn::bvhEncodeWriteCompactedSize(*builder, nullptr, buffers[0]->gpuAddress(), 0, 33));
    EXPECT_TRUE(Tarn::bvhEncodeWriteCompactedSizes(*builder, {}));
    EXPECT_TRUE(launcher->launches.empty());
    EXPECT_TRUE(builder->batches.empty());
}

// The compacting copy: the record by field (its dispatch arguments left for kernel 58), kernel 58 as one
// threadgroup of 256 threads, then kernel 57 indirect over the record's bytes 72-95.
TEST_F(BVHCopyTest, CompactingCopyRecordAndItsTwoKernels)
{
    for (const bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "compaction skipped" : "compaction on");
        launcher->launches.clear();
        Tarn::bvhCopyTunables().skipCompactionInCopy = skip;
        const Ref<GantryKilnAccelerationStructure> from = structure(8192, 512, 6000), to = structure(4096, 0, 2500);
        ASSERT_TRUE(Tarn::bvhEncodeCopyAndCompact(*builder, from.get(), to.get(), true));
        ASSERT_EQ(launcher->kernels(), (std::vector<uint32_t>{58, 57}));
        using P = BVHCompactionParamsLayout;
        const uint64_t params = launch(0).bufferAt(12);
        EXPECT_EQ(launch(1).bufferAt(12), params);
        EXPECT_EQ(fieldAt(params, P::kSize, P::sourceAddress), from->gpuAddress());
        EXPECT_EQ(fieldAt(params, P::kSize, P::sourceSize), 6000u);
        EXPECT_EQ(fieldAt(params, P::kSize, P::destinationAddress), to->gpuAddress());
        EXPECT_EQ(fieldAt(params, P::kSize, P::destinationSize), 2500u);
        EXPECT_EQ(fieldAt(params, P::kSize, P::uniqueIdentifier), to->buffer()->gpuAddress());
        for (uint64_t at = 40; at < 96; at += 8) EXPECT_EQ(gpuU64(params + at), 0u) << "byte " << at;
        EXPECT_EQ(fieldAt(params, P::kSize, P::compactionEnabled), skip ? 0u : 1u);
        EXPECT_EQ(gpuU64(params + 96) >> 8, 0u);
        EXPECT_EQ(launch(0).shape.kind, Tarn::BVHKernelShape::Kind::Threadgroups);
        EXPECT_EQ(launch(0).shape.grid[0], 1u);
        EXPECT_EQ(launch(0).shape.threadsPerThreadgroup[0], 256u);
        EXPECT_EQ(launch(1).shape.kind, Tarn::BVHKernelShape::Kind::Indirect);
        EXPECT_EQ(launch(1).shape.indirectAddress, params + 72);
    }
}

// Compacted-size records by width, queued in deferred batches by the range they write, and written by one
// kernel-59 dispatch of one threadgroup per record at the flush.
TEST_F(BVHCopyTest, CompactedSizeRecordsByWidthAndTheirBatchRegions)
{
    struct Row {
        const char* name;
        uint64_t dataType;
        uint64_t offsets[2];
        uint32_t width;
        size_t batches;
    };
    const Row rows[] = {
        {"32-bit, apart", 33, {0, 8}, 4, 1},
        {"64-bit, the second starts where the first ends", 85, {0, 8}, 8, 1},
        {"64-bit, the second ends where the first starts", 85, {8, 0}, 8, 2},
        {"other types write 4 bytes", 0, {16, 0}, 4, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Tarn::bvhCopyTunables().skipCompactionInSize = r.dataType == 0;
        launcher->launches.clear();
        const Ref<GantryKilnAccelerationStructure> a = structure(8192, 256, 7000), b = structure(4096, 0, 4096);
        const Ref<TarnSorrelFamilyBuffer> sizes = gpuBuffer(64);
        const uint64_t base = sizes->gpuAddress();
        ASSERT_TRUE(Tarn::bvhEncodeWriteCompactedSize(*builder, a.get(), base, r.offsets[0], r.dataType));
        ASSERT_TRUE(Tarn::bvhEncodeWriteCompactedSize(*builder, b.get(), base, r.offsets[1], r.dataType));
        EXPECT_TRUE(launcher->launches.empty());
        ASSERT_EQ(builder->batches.size(), r.batches);
        const Tarn::DeferredBatch& last = builder->batches.back();
        ASSERT_EQ(last.writes.count(base), 1u);
        EXPECT_EQ(last.writes.at(base).back().start, base + r.offsets[1]);
        EXPECT_EQ(last.writes.at(base).back().end, base + r.offsets[1] + r.width);
        EXPECT_EQ(last.reads.count(b->buffer()->gpuAddress()), 1u);

        std::vector<uint64_t> records;
        for (const Tarn::DeferredBatch& batch : builder->batches)
            records.insert(records.end(), batch.compactedSizeWrites.begin(), batch.compactedSizeWrites.end());
        ASSERT_EQ(records.size(), 2u);
        using R = BVHCompactedSizeRecordLayout;
        EXPECT_EQ(fieldAt(records[0], R::kSize, R::structureAddress), a->gpuAddress());
        EXPECT_EQ(fieldAt(records[0], R::kSize, R::structureSize), 7000u);
        EXPECT_EQ(fieldAt(records[0], R::kSize, R::destinationAddress), base + r.offsets[0]);
        EXPECT_EQ(fieldAt(records[1], R::kSize, R::destinationAddress), base + r.offsets[1]);
        EXPECT_EQ(fieldAt(records[1], R::kSize, R::width), r.width);
        EXPECT_EQ(fieldAt(records[1], R::kSize, R::reserved28), 0u);
        EXPECT_EQ(fieldAt(records[1], R::kSize, R::reserved32), 0u);
        EXPECT_EQ(fieldAt(records[1], R::kSize, R::compactionEnabled), r.dataType == 0 ? 0u : 1u);

        builder->flush();
        ASSERT_EQ(launcher->kernels(), std::vector<uint32_t>(r.batches, 59));
        const RecordedLaunch& l = launch(0);
        EXPECT_EQ(l.shape.grid[0], 3u - r.batches);
        EXPECT_EQ(l.shape.threadsPerThreadgroup[0], 1u);  // generation 3
        EXPECT_EQ(gpuU64(l.bufferAt(0)), records[0]);
    }
}

// Deferred compacting copies are encoded only at the flush: one that must follow a size write of its
// destination after that batch, one free of hazards in the first batch, before the size write there.
TEST_F(BVHCopyTest, DeferredCompactingCopiesAreEncodedAtTheFlushAfterEarlierBatches)
{
    const Ref<GantryKilnAccelerationStructure> a = structure(4096, 0, 4096), b = structure(4096, 0, 4096),
                                               other = structure(4096, 0, 4096);
    const Ref<TarnSorrelFamilyBuffer> sizes = gpuBuffer(64);
    ASSERT_TRUE(Tarn::bvhEncodeWriteCompactedSize(*builder, b.get(), sizes->gpuAddress(), 0, 85));
    // Copying into b writes what the size write reads: the next batch.
    ASSERT_TRUE(Tarn::bvhEncodeCopyAndCompact(*builder, a.get(), b.get(), false));
    ASSERT_TRUE(Tarn::bvhEncodeCopyAndCompact(*builder, a.get(), other.get(), false));
    EXPECT_TRUE(launcher->launches.empty());
    ASSERT_EQ(builder->batches.size(), 2u);
    ASSERT_EQ(builder->batches[0].copyAndCompacts.size(), 1u);
    ASSERT_EQ(builder->batches[1].copyAndCompacts.size(), 1u);
    EXPECT_EQ(builder->batches[0].copyAndCompacts[0].second.get(), other.get());
    EXPECT_EQ(builder->batches[1].copyAndCompacts[0].first.get(), a.get());
    EXPECT_EQ(builder->batches[1].copyAndCompacts[0].second.get(), b.get());
    EXPECT_EQ(a->retainCount(), 3u);  // the test's and both queued pairs'
    builder->flush();
    EXPECT_EQ(launcher->kernels(), (std::vector<uint32_t>{58, 57, 59, 58, 57}));
    EXPECT_EQ(launch(4).bufferAt(12), launch(3).bufferAt(12));
    EXPECT_EQ(fieldAt(launch(3).bufferAt(12), BVHCompactionParamsLayout::kSize, BVHCompactionParamsLayout::destinationAddress),
              b->gpuAddress());
    EXPECT_EQ(a->retainCount(), 1u);
}

}  // namespace
}  // namespace TarnTest
