// The builder's dispatch helpers: inline memory by pool and protection class, private buffers from 4096
// bytes, the fatal checks of oversized inline requests and buffers that cannot be made, the prefix-sum plan
// run by a CPU model of its three kernels, strided copies (value and buffer counts), the per-primitive-data
// copy's two forms, the motion-transform record, and the QTB table buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "compute/compute_indirect_dispatch.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "tests/raytracing/bvh_builder_fixture.h"
#include "tests/raytracing/bvh_test_descriptors.h"

namespace TarnTest {
namespace {

using Tarn::BVHBuilderBuffer;

// A descriptor of no geometry whose fields the cases then set.
Tarn::BVHDescriptor blank() { return Tarn::BVHDescriptor(3, primitives({}), false); }

// Fixture for the cases below: each starts with the context and builder that open() makes, and a
// case that needs another dispatch type or protection class calls open() again.
class BVHHelpersTest : public BVHBuilderTest {
protected:
    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check open() would still run on a half-prepared fixture.
        if (HasFatalFailure()) return;
        open();
    }
    // A builder whose launches are only recorded (or also made, with `launch`).
    void record(bool launch = false)
    {
        // A null context makes the launcher record without launching, so descriptors may then hold
        // made-up addresses. Each call starts with an empty list of launches. The fixture owns the
        // launcher and the builder gets only a raw pointer, so the launcher has to stay in place
        // while the builder encodes.
        launcher = std::make_unique<RecordingLauncher>(launch ? c : nullptr);
        builder->setLauncher(launcher.get());
    }
    const GantryDataBufferPoolBuffer& poolBuffer(uint32_t pool) const { return c->storage->poolBuffers[pool]; }
    static uint64_t u64(const uint8_t* p)
    {
        uint64_t v = 0;
        std::memcpy(&v, p, 8);
        return v;
    }
    // Kernel records often hold the address of a value instead of the value itself. This follows
    // such a GPU address through the translation to CPU memory, so a case can check what the
    // kernel would read.
    static uint32_t u32At(uint64_t gpu)
    {
        uint32_t v = 0;
        std::memcpy(&v, GantryGPUMemoryTranslate(gpu), 4);
        return v;
    }
    static uint64_t u64At(uint64_t gpu)
    {
        uint64_t v = 0;
        std::memcpy(&v, GantryGPUMemoryTranslate(gpu), 8);
        return v;
    }
    std::unique_ptr<RecordingLauncher> launcher;
};

// ---- memory ----

TEST_F(BVHHelpersTest, InlineMemoryComesFromPoolThreeOrTheWritablePoolOfTheProtectionClass)
{
    struct Case {
        uint32_t protection, writablePool;
    };
    // Read-only memory comes from pool 3 in every protection class; only the writable pool changes
    // with the class. Class 1, for example, gives pool 3 for reading and pool 35 for writing.
    for (Case k : {Case{0, 10}, Case{1, 35}, Case{3, 38}, Case{7, 41}}) {
        SCOPED_TRACE(k.protection);
        open(KLNDispatchTypeSerial, 0, false, k.protection);
        for (bool writable : {false, true}) {
            const uint32_t pool = writable ? k.writablePool : 3;
            EXPECT_EQ(Tarn::bvhInlinePool(*c, writable), pool);
            // The two requests follow each other directly, so the distance between their addresses
            // shows how far the first one was rounded up.
            const BVHBuilderBuffer a = Tarn::bvhAllocateInline(*c, 40, writable);
            const BVHBuilderBuffer b = Tarn::bvhAllocateInline(*c, 1, writable);
            const GantryDataBufferPoolBuffer& p = poolBuffer(pool);
            ASSERT_NE(p.resource, nullptr);
            EXPECT_EQ(a.resource, &p.resource->_res);
            EXPECT_GE(a.gpuAddress, p.gpuAddress);
            // The pool entry has no GPU end address, so the end is the GPU start plus the length
            // of the CPU range.
            EXPECT_LT(a.gpuAddress, p.gpuAddress + (p.cpuEnd - p.cpuAddress));
            EXPECT_EQ(a.gpuAddress % 16, 0u);
            EXPECT_EQ(a.length, 40u);
            // The sizes are rounded up to 16 bytes, and the comparison is "at least" because the
            // second block only has to lie behind the first, not touch it.
            EXPECT_GE(b.gpuAddress, a.gpuAddress + 48);  // 40 bytes take 48
            EXPECT_EQ(GantryGPUMemoryTranslate(a.gpuAddress), a.cpuAddress);
        }
    }
}

TEST_F(BVHHelpersTest, PrivateAllocationsFrom4096BytesAreBuffersOfTheirOwn)
{
    // 4095 is the last size that still comes from the inline pool, and its length is reported as
    // asked for, not rounded.
    const BVHBuilderBuffer small = Tarn::bvhBufferForPrivateAllocation(*c, 4095, false);
    EXPECT_EQ(small.resource, &poolBuffer(3).resource->_res);
    EXPECT_EQ(small.length, 4095u);
    for (bool writable : {false, true}) {
        SCOPED_TRACE(writable);
        const BVHBuilderBuffer big = Tarn::bvhBufferForPrivateAllocation(*c, 4096, writable);
        ASSERT_NE(big.resource, nullptr);
        // An address outside the pool's resource is what tells a separate buffer from a large
        // inline allocation.
        EXPECT_NE(big.resource, &poolBuffer(3).resource->_res);
        EXPECT_EQ(big.length, 4096u);
        ASSERT_NE(big.cpuAddress, nullptr);
        EXPECT_EQ(GantryGPUMemoryTranslate(big.gpuAddress), big.cpuAddress);
        // The kick's list holds it (read and write when written); the command buffer keeps it alive.
        const auto* record = static_cast<const GantryAllocationRecord*>(big.resource);
        // The list is reached in two steps: byKernelId maps the resource's kernel id to an index,
        // and entries at that index holds the access flags.
        const GantryResourceList* list = cb->commandBufferStorage()->resourceList;
        const auto it = list->byKernelId.find(record->kernelId);
        ASSERT_NE(it, list->byKernelId.end());
        EXPECT_EQ(list->entries[it->second].flags, writable ? 3u : 1u);
        // Writing all 4096 bytes through the CPU pointer shows that the whole length is mapped,
        // not just its start.
        std::memset(big.cpuAddress, 0xAB, 4096);
    }
    finish();
}

using BVHHelpersDeathTest = BVHHelpersTest;

TEST_F(BVHHelpersDeathTest, AnInlineRequestAbove8176BytesEndsTheProcess)
{
    // In this style the child process runs the test again from its beginning instead of continuing
    // from a plain fork, which matters once the process has threads. SetUp and the statements
    // before EXPECT_DEATH therefore also run in the child and must succeed there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 8176 bytes is the largest request and gets all of it.
    const BVHBuilderBuffer largest = Tarn::bvhAllocateInline(*c, 8176, false);
    // 8176 is a multiple of 16, so the largest request needs no rounding. The small allocation
    // after it must start at least 8176 bytes further on, which shows that the request was not cut
    // short.
    const BVHBuilderBuffer next = Tarn::bvhAllocateInline(*c, 16, false);
    EXPECT_GE(next.gpuAddress, largest.gpuAddress + 8176);
    EXPECT_DEATH(Tarn::bvhAllocateInline(*c, 8177, false), "allocateInline: a request above 8176 bytes");
}

TEST_F(BVHHelpersDeathTest, APrivateBufferThatCannotBeMadeEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The creation failure is armed inside the death statement, so it takes effect in the child
    // process alone and cannot leak into later cases. 8192 bytes is above the inline limit, so the
    // request has to create a buffer.
    EXPECT_DEATH(
        {
            GantryResourceFailNextCreationsForTesting(1);
            Tarn::bvhBufferForPrivateAllocation(*c, 8192, true);
        },
        "BuilderBufferForPrivateAllocation: the data-buffer pools cannot provide the memory");
}

// ---- prefix sums ----

// Runs the recorded launches of a prefix sum on the CPU: kernel 179 scans each block of 4096 values (an
// exclusive scan) that its threads cover, 180 does the same and writes each block's total to the block
// sums, 181 adds block total b to every value of block b + 1 onwards (its threads start at the second
// block). Every value must be scanned exactly once, and the added block sums must have been scanned.
class PrefixSumModel {
public:
    // Collects every mismatch in the launches' shapes or kernels as text; it stays empty when the
    // plan is well formed. Wrong sums do not show here, the caller finds them by comparing the
    // values.
    std::string error;

    // Works in recorded order on the real buffer memory, so each launch sees the results of the
    // one before. For 4097 values, 180 leaves the totals of blocks 0 and 1 in the sums, 179 turns
    // these into 0 and the total of block 0, and 181 adds the second of them to value 4096.
    void run(const std::vector<RecordedLaunch>& launches)
    {
        for (const RecordedLaunch& l : launches) {
            const uint64_t values = l.bufferAt(9), sums = l.bufferAt(10);
            const uint32_t n = count(l);
            const uint32_t threads = l.shape.grid[0];
            // A thread handles four values, so one threadgroup of 1024 threads covers exactly one
            // block of 4096. The block loops below rely on whole threadgroups.
            if (l.shape.threadsPerThreadgroup[0] != 1024 || threads % 1024) error += "threadgroups of 1024 expected; ";
            if (l.kernel == 179 || l.kernel == 180) {
                for (uint32_t block = 0; block * 1024 < threads; ++block) {
                    uint32_t total = 0;
                    // The last block may be partly filled, so the range is cut at the count: with
                    // 4097 values, block 1 covers only index 4096.
                    for (uint32_t i = block * 4096; i < std::min(n, (block + 1) * 4096); ++i) {
                        const uint64_t at = values + 4ull * i;
                        // Counted by address, not by index, because the same kernels scan both the
                        // caller's values and the block sums.
                        ++scanned[at];
                        const uint32_t v = read(at);
                        // The running total is stored before the value is added to it. That makes
                        // the scan exclusive: the first value of a block becomes 0. The old value
                        // must be read first, as the scan works in place.
                        write(at, total);
                        total += v;
                    }
                    if (l.kernel == 180) write(sums + 4ull * block, total);
                }
                // Widened to 64 bits so that four times the thread count cannot wrap around and
                // hide a launch that is too small.
                if (uint64_t{threads} * 4 < n) error += "a scan does not cover its values; ";
            } else if (l.kernel == 181) {
                for (uint32_t t = 0; t < threads; ++t)
                    for (uint32_t j = 0; j < 4; ++j) {
                        // Thread 0 starts at value 4096, since block 0 has nothing before it to
                        // add. Threads past the end of the values do nothing: with 4097 values,
                        // 1024 threads run but only the first one touches a value, and just one.
                        const uint32_t i = 4096 + 4 * t + j;
                        if (i >= n) continue;
                        const uint64_t at = values + 4ull * i;
                        // The sums have been scanned by now, so entry b holds the total of all
                        // blocks before b. One addition per value is enough, whatever the number
                        // of blocks. Without that scan in between, the entry would be the block's
                        // own total.
                        write(at, read(at) + read(sums + 4ull * (i / 4096)));
                    }
            } else {
                error += "kernel " + std::to_string(l.kernel) + "; ";
            }
        }
    }
    std::map<uint64_t, uint32_t> scanned;  // per value address, how often a scan kernel read it

private:
    static uint32_t read(uint64_t gpu)
    {
        uint32_t v;
        std::memcpy(&v, GantryGPUMemoryTranslate(gpu), 4);
        return v;
    }
    static void write(uint64_t gpu, uint32_t v) { std::memcpy(GantryGPUMemoryTranslate(gpu), &v, 4); }
    static uint32_t count(const RecordedLaunch& l)
    {
        // The count may arrive as an inline constant or as a buffer at the same slot 11; the
        // constant is looked for first. The copy is limited to the constant's size, and bytes it
        // does not have stay zero.
        if (const std::vector<uint8_t>* k = l.constantAt(11)) {
            uint32_t v = 0;
            std::memcpy(&v, k->data(), std::min<size_t>(4, k->size()));
            return v;
        }
        return read(l.bufferAt(11));
    }
};

TEST_F(BVHHelpersTest, PrefixSumsScanEveryValueOnceWithTheThreeKernelPlan)
{
    struct Case {
        uint32_t n;
        std::vector<uint32_t> kernels;
        std::vector<uint32_t> threads;
        bool countBuffer;
    };
    // Up to 4096 values one scan is enough. Above that, 180 gets 1024 threads for each started
    // block, 179 scans the block sums in one threadgroup, and 181 covers the blocks after the
    // first. With 3 * 4096 + 5 values there are four blocks: 4096 threads, then 1024, then 3 *
    // 1024 = 3072.
    const Case cases[] = {
        {1, {179}, {1024}, false},
        {4096, {179}, {1024}, false},
        {4097, {180, 179, 181}, {2048, 1024, 1024}, false},
        {4097, {180, 179, 181}, {2048, 1024, 1024}, true},
        {3 * 4096 + 5, {180, 179, 181}, {4096, 1024, 3072}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.n);
        record();
        Ref<TarnSorrelFamilyBuffer> values = newBuffer(4ull * k.n), sums = newBuffer(4096), count = newBuffer(16);
        auto* v = static_cast<uint32_t*>(values->contents());
        std::vector<uint32_t> input(k.n);
        // The scan overwrites the values, so the input is kept aside for the comparison. The
        // numbers vary from 0 to 10, so a shifted or skipped value changes the sums, and the
        // totals stay far below 32 bits.
        for (uint32_t i = 0; i < k.n; ++i) input[i] = v[i] = (i * 7 + 3) % 11;
        std::memcpy(count->contents(), &k.n, 4);
        const BVHBuilderBuffer b = whole(values.get()), s = whole(sums.get()), n = whole(count.get());
        // The count is passed as a number even when a count buffer is given too; the expected
        // thread counts are the same with and without that buffer.
        ASSERT_TRUE(Tarn::bvhEncodePrefixSum(*builder, b, &s, k.countBuffer ? &n : nullptr, k.n));
        EXPECT_EQ(launcher->kernels(), k.kernels);
        std::vector<uint32_t> threads;
        for (const RecordedLaunch& l : launcher->launches) threads.push_back(l.shape.grid[0]);
        EXPECT_EQ(threads, k.threads);
        PrefixSumModel model;
        model.run(launcher->launches);
        EXPECT_EQ(model.error, "");
        uint32_t running = 0;
        for (uint32_t i = 0; i < k.n; ++i) {
            ASSERT_EQ(v[i], running) << "value " << i;
            running += input[i];
            // Looking up an address that was never scanned inserts a zero, so a missed value fails
            // here just as one scanned twice does.
            ASSERT_EQ(model.scanned[values->gpuAddress() + 4ull * i], 1u) << "value " << i;
        }
    }
}

TEST_F(BVHHelpersTest, APrefixSumOfNothingEncodesNothingAndAboveOneBlockNeedsBlockSums)
{
    record();
    Ref<TarnSorrelFamilyBuffer> values = newBuffer(4 * 5000);
    EXPECT_TRUE(Tarn::bvhEncodePrefixSum(*builder, whole(values.get()), nullptr, nullptr, 0));
    // 4096 values still fit in one block, so a null block-sum buffer is accepted; one value more
    // is refused.
    EXPECT_TRUE(Tarn::bvhEncodePrefixSum(*builder, whole(values.get()), nullptr, nullptr, 4096));
    EXPECT_FALSE(Tarn::bvhEncodePrefixSum(*builder, whole(values.get()), nullptr, nullptr, 4097));
    // The single launch belongs to the call with 4096 values: the empty call and the refused one
    // left nothing behind.
    EXPECT_EQ(launcher->kernels(), (std::vector<uint32_t>{179}));
}

// ---- copies ----

TEST_F(BVHHelpersTest, StridedCopiesFoldLargeCountsIntoSeveralElementsPerThread)
{
    struct Case {
        uint64_t count;
        uint64_t perThread;
        uint32_t threads;  // 0: nothing encoded
    };
    // A grid dimension has 32 bits, so larger counts raise the elements per thread to the count
    // divided by 0xFFFFFFFF, rounded up, and the threads follow from that, again rounded up. 2^32
    // elements need 2 per thread and 2^31 threads; 3 * 2^32 is just over three times the limit, so
    // it takes 4 per thread and 0xC0000000 threads. The last case is the smallest count that needs
    // 0xFFFFFFFF per thread.
    for (Case k : {Case{0, 1, 0}, Case{1, 1, 1}, Case{0xFFFFFFFFull, 1, 0xFFFFFFFFu}, Case{1ull << 32, 2, 1u << 31},
                   Case{3ull << 32, 4, 0xC0000000u}, Case{0xFFFFFFFEull * 0xFFFFFFFFull + 1, 0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        SCOPED_TRACE(k.count);
        record();
        Ref<TarnSorrelFamilyBuffer> destination = newBuffer(4096);
        Tarn::BVHStridedCopy copy;
        // The source addresses are invented and the counts are far larger than the destination,
        // which works because record() without launch never runs the copy.
        copy.sourceAddress = 0x5550000;
        copy.sourceBaseAddress = 0x6660000;
        copy.sourceStride = 24;
        copy.count = k.count;
        copy.elementSize = 12;
        copy.destination = whole(destination.get());
        copy.auxAddress = 0x7770000;
        copy.destinationStride = 16;
        ASSERT_TRUE(Tarn::bvhEncodeStridedCopy(*builder, copy));
        if (!k.threads) {
            EXPECT_TRUE(launcher->launches.empty());
            continue;
        }
        ASSERT_EQ(launcher->kernels(), (std::vector<uint32_t>{126}));
        const RecordedLaunch& l = launcher->launches[0];
        EXPECT_EQ(l.shape.grid[0], k.threads);
        EXPECT_EQ(l.shape.threadsPerThreadgroup[0], 32u);
        const std::vector<uint8_t>* bytes = l.constantAt(12);
        ASSERT_NE(bytes, nullptr);
        ASSERT_EQ(bytes->size(), 72u);
        using L = Tarn::BVHStridedCopyLayout;
        // A field that cannot be read turns into all ones, which none of the expected values
        // equals, so it fails the comparison instead of passing as zero.
        auto get = [&](const SysRecordField& f) { return sysRecordGet(*bytes, f).value_or(~uint64_t{0}); };
        EXPECT_EQ(get(L::destinationAddress), destination->gpuAddress());
        EXPECT_EQ(get(L::auxAddress), 0x7770000u);
        EXPECT_EQ(get(L::sourceAddress), 0x5550000u);
        EXPECT_EQ(get(L::sourceBaseAddress), 0x6660000u);
        EXPECT_EQ(get(L::elementsPerThread), k.perThread);
        EXPECT_EQ(get(L::reserved), 0u);
        // The count, element size and strides are stored as addresses, so they are read through
        // memory. The count there is the full one, not the folded thread count.
        EXPECT_EQ(u64At(get(L::countAddress)), k.count);
        EXPECT_EQ(u32At(get(L::elementSizeAddress)), 12u);
        EXPECT_EQ(u32At(get(L::destinationStrideAddress)), 16u);
        EXPECT_EQ(u32At(get(L::sourceStrideAddress)), 24u);
    }
}

TEST_F(BVHHelpersTest, AStridedCopyCountTooLargeForThirtyTwoBitsPerThreadIsRefused)
{
    record();
    Ref<TarnSorrelFamilyBuffer> destination = newBuffer(4096);
    // 0xFFFFFFFF squared is the most that a 32-bit thread count and a 32-bit element count per
    // thread can express. One element more would need 2^32 per thread, so the copy returns false
    // and encodes nothing.
    for (uint64_t count : {uint64_t{0xFFFFFFFFull * 0xFFFFFFFFull + 1}, ~uint64_t{0}}) {
        Tarn::BVHStridedCopy copy;
        copy.count = count;
        copy.elementSize = 4;
        copy.destination = whole(destination.get());
        EXPECT_FALSE(Tarn::bvhEncodeStridedCopy(*builder, copy)) << count;
    }
    EXPECT_TRUE(launcher->launches.empty());
}

TEST_F(BVHHelpersTest, ControlPointsAreCopiedOverAColumnByRowGrid)
{
    record();
    Ref<TarnSorrelFamilyBuffer> destination = newBuffer(4096);
    const BVHBuilderBuffer tail = Tarn::bvhBufferView(whole(destination.get()), 1024);
    // A grid with no columns or no rows is a success without a launch, not an error; both
    // directions are tried.
    EXPECT_TRUE(Tarn::bvhEncodeCopyControlPoints(*builder, 0x9990000, whole(destination.get()), tail, 3, 0, 7));
    EXPECT_TRUE(Tarn::bvhEncodeCopyControlPoints(*builder, 0x9990000, whole(destination.get()), tail, 3, 5, 0));
    EXPECT_TRUE(launcher->launches.empty());
    ASSERT_TRUE(Tarn::bvhEncodeCopyControlPoints(*builder, 0x9990000, whole(destination.get()), tail, 3, 5, 7));
    ASSERT_EQ(launcher->kernels(), (std::vector<uint32_t>{127}));
    const RecordedLaunch& l = launcher->launches[0];
    EXPECT_EQ(l.shape.grid[0], 5u);
    EXPECT_EQ(l.shape.grid[1], 7u);
    EXPECT_EQ(l.shape.threadsPerThreadgroup[0], 32u);
    EXPECT_EQ(l.bufferAt(5), destination->gpuAddress());
    EXPECT_EQ(l.bufferAt(11), destination->gpuAddress() + 1024);
    // The bindings carry only GPU addresses and no resource, so the launch itself does not name
    // the buffers it uses.
    for (const Tarn::BVHKernelBuffer& b : l.buffers) EXPECT_EQ(b.resource, nullptr) << b.slot;
    using L = Tarn::BVHControlPointCopyLayout;
    const std::vector<uint8_t>& r = *l.constantAt(12);
    ASSERT_EQ(r.size(), 24u);
    EXPECT_EQ(sysRecordGet(r, L::sourceListAddress), 0x9990000u);
    EXPECT_EQ(sysRecordGet(r, L::listLength), 3u);
    EXPECT_EQ(sysRecordGet(r, L::columnCount), 5u);
    EXPECT_EQ(sysRecordGet(r, L::rowCount), 7u);
}

TEST_F(BVHHelpersTest, AStridedCopyCountedByTheGPUGoesThroughTheCountKernelAndAnIndirectLaunch)
{
    // The launches are made as well as recorded, because the kick dump at the end has to contain
    // the indirect launch.
    record(true);
    Ref<TarnSorrelFamilyBuffer> counts = newBuffer(4096), destination = newBuffer(4096);
    Tarn::BVHStridedCopy copy;
    // The count member takes a buffer here where the earlier cases gave a number, and this selects
    // the path through the count kernel.
    copy.count = whole(counts.get());
    copy.destination = whole(destination.get());
    ASSERT_TRUE(Tarn::bvhEncodeStridedCopy(*builder, copy));
    ASSERT_EQ(launcher->kernels(), (std::vector<uint32_t>{131, 126}));
    const RecordedLaunch& count = launcher->launches[0];
    EXPECT_EQ(count.shape.grid[0], 1u);
    EXPECT_EQ(count.shape.threadsPerThreadgroup[0], 1u);
    EXPECT_EQ(count.bufferAt(0), counts->gpuAddress());
    // From here on the name means the address of the indirect record and hides the fixture's
    // method. The count kernel gets the record itself at slot 2 and a position 24 bytes into it at
    // slot 1.
    const uint64_t record = count.bufferAt(2);
    EXPECT_EQ(count.bufferAt(1), record + 24);
    EXPECT_EQ(u32At(count.bufferAt(3)), 1u);  // the second count: a constant 1
    using L = Tarn::BVHIndirectCountLayout;
    std::span<const uint8_t> r(static_cast<const uint8_t*>(GantryGPUMemoryTranslate(record)), L::kSize);
    // These are the values the CPU prepared, read before finish(). The X thread count is still 0
    // at this point, while the other sizes are already in place.
    const std::pair<SysRecordField, uint64_t> expected[] = {
        {L::threadsPerGridX, 0}, {L::threadsPerGridY, 1}, {L::threadsPerGridZ, 1},       {L::threadsPerThreadgroupX, 32},
        {L::threadsPerThreadgroupY, 1}, {L::threadsPerThreadgroupZ, 1}, {L::hasSecondCount, 1}, {L::countParam0, 1},
        {L::countParam1, 0}, {L::countParam2, 1},
    };
    for (const auto& [f, v] : expected) EXPECT_EQ(sysRecordGet(r, f), v) << f.name;
    // The copy reads its thread count from the record; the record's element count is 1 per thread.
    const RecordedLaunch& launch = launcher->launches[1];
    EXPECT_EQ(launch.shape.kind, Tarn::BVHKernelShape::Kind::Indirect);
    EXPECT_EQ(launch.shape.indirectAddress, record);
    EXPECT_EQ(sysRecordGet(*launch.constantAt(12), Tarn::BVHStridedCopyLayout::elementsPerThread), 1u);
    // The copy is given the caller's own count buffer, not a duplicate of the number.
    EXPECT_EQ(sysRecordGet(*launch.constantAt(12), Tarn::BVHStridedCopyLayout::countAddress), counts->gpuAddress());
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.field("cdm.instanceIndirectThreads", "indirectAddressLow"), record & 0xffffffff) << d.text();
}

// Stands in for the context's optimisation kernel: it counts the calls and launches nothing, so
// the expected command words contain only the launches under test.
class CountingOrderHooks final : public Tarn::BVHBuilderContextHooks {
public:
    void insertIndirectThreadgroupOptimisation() override { ++optimisations; }
    int optimisations = 0;
};

// Hands each launch to a function of the test and returns its result, which lets a case act just
// before and after a real dispatch.
class PendingFlushLauncher final : public Tarn::BVHKernelLauncher {
public:
    explicit PendingFlushLauncher(std::function<bool(const Tarn::BVHKernelDispatch&)> f) : _f(std::move(f)) {}
    bool launch(const Tarn::BVHKernelDispatch& d) override { return _f(d); }

private:
    std::function<bool(const Tarn::BVHKernelDispatch&)> _f;
};

class BVHConcurrentHelpersTest : public BVHHelpersTest {
protected:
    Tarn::BVHBuilderContextHooks* hooks() override { return &counting; }
    CountingOrderHooks counting;
};

// On a concurrent context the count kernel's launch is followed by the launch pattern's barrier and the
// builder's ordering point (a second barrier carrying the pending flush, the flush cleared, the
// optimisation kernel) before the indirect launch reads the count.
TEST_F(BVHConcurrentHelpersTest, TheCountKernelIsOrderedBeforeTheIndirectLaunch)
{
    struct Case {
        uint64_t dispatchType;
        std::vector<std::string> words;
        int orderingPoints;
    };
    // "launch:1" is the count kernel with its single thread. The concurrent row has one barrier
    // more, the ordering point's, and that is the one with the flush.
    const Case cases[] = {
        {KLNDispatchTypeConcurrent, {"launch:1", "barrier", "barrier+flush", "indirect", "barrier"}, 1},
        // A serial context puts its own barrier behind every launch and has no ordering point: the
        // pending flush goes with the next launch's barrier.
        {KLNDispatchTypeSerial, {"launch:1", "barrier", "indirect", "barrier+flush"}, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dispatchType);
        // The counter is reset by assignment, so the object keeps its address and the pointer that
        // hooks() returns stays valid.
        counting = {};
        open(k.dispatchType);
        Ref<TarnSorrelFamilyBuffer> counts = newBuffer(4096);
        Tarn::BVHKernelDispatch copy;
        copy.kernelIndex = 126;
        // A flush pending before the count kernel's launch: the ordering point's barrier carries it.
        uint64_t indirect = 0;
        auto pend = [&](const Tarn::BVHKernelDispatch& d) {
            if (d.shape.kind == Tarn::BVHKernelShape::Kind::Indirect) indirect = d.shape.indirectAddress;
            // The flush flag is raised only after the count kernel's dispatch has returned. That
            // launch's own barrier is therefore already encoded without the flush, and the next
            // barrier picks it up.
            const bool launched = Tarn::dispatchBVHKernel(*c, d);
            if (d.kernelIndex == Tarn::kBVHKernelIndirectCount) c->barrierFlushFlag = 1;
            return launched;
        };
        PendingFlushLauncher launcher(pend);
        builder->setLauncher(&launcher);
        ASSERT_TRUE(Tarn::bvhDispatchWithIndirectThreadCountExtended(*builder, copy, whole(counts.get()), nullptr, 4, 5, 6));
        EXPECT_EQ(counting.optimisations, k.orderingPoints);
        // The indirect launch read its arguments through the driver slot of indirect launches.
        EXPECT_NE(indirect, 0u);
        // The address seen in the dispatch must be the one stored in the driver slot; otherwise
        // the kernel and the launch would read different arguments.
        EXPECT_EQ(c->driverArgs->slotAddress(Tarn::kIndirectSlotArguments), indirect);
        if (k.orderingPoints) {
            EXPECT_EQ(c->barrierFlushFlag, 0u);
        }
        const DockyardKickDump d = finish();
        ASSERT_TRUE(d.ok()) << d.text();
        EXPECT_EQ(summary(d), k.words) << d.text();
    }
}

// Without hooks of its own the builder's ordering point inserts the context's threadgroup-optimisation
// kernel: a new one on a concurrent context, none on a serial one.
TEST_F(BVHHelpersTest, TheOrderingPointInsertsTheContextsOptimisationKernel)
{
    for (const uint64_t type : {KLNDispatchTypeConcurrent, KLNDispatchTypeSerial}) {
        SCOPED_TRACE(type);
        open(type);
        // open() may already have set this pointer, so the old value is kept: a non-null pointer
        // alone would not show that the ordering point inserted a kernel.
        const uint8_t* before = c->tgOptCount;
        builder->orderAfterDriverDispatch();
        if (type == KLNDispatchTypeConcurrent) {
            EXPECT_NE(c->tgOptCount, nullptr);
            EXPECT_NE(c->tgOptCount, before);
        } else {
            EXPECT_EQ(c->tgOptCount, nullptr);
        }
        finish();
    }
}

TEST_F(BVHHelpersTest, PerPrimitiveDataIsCopiedPerGeometryOnlyForFewLargeElements)
{
    struct Case {
        const char* name;
        uint32_t geometries;
        uint32_t usage;
        std::vector<uint32_t> kernels;
    };
    // The separate copies need at most 16 geometries and neither the refit nor the fast-build
    // usage. One geometry more, or either flag, moves all the work into a single launch of kernel
    // 128.
    const Case cases[] = {
        // Geometry 1 has no primitives: 15 copies.
        {"16 geometries", 16, 0, std::vector<uint32_t>(15, 126)},
        {"17 geometries", 17, 0, {128}},
        {"16 geometries, refittable", 16, KLNAccelerationStructureUsageRefit, {128}},
        {"16 geometries, fast build", 16, KLNAccelerationStructureUsagePreferFastBuild, {128}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        record();
        Ref<TarnSorrelFamilyBuffer> destination = newBuffer(1 << 16), resources = newBuffer(4096);
        Tarn::BVHDescriptor desc = blank();
        desc.geometryCount = k.geometries;
        desc.usage = k.usage;
        desc.primitiveDataSize = 512 * 10;
        desc.maxPrimitiveDataElementSize = 512;
        desc.maxGeometryPrimitiveCount = 40;
        // Geometry i has its source at 0x100000 * (i + 1) and its place at 1024 * i. Geometry 1 is
        // empty and gets no launch, so launch 1 belongs to geometry 2, with source 0x300000 and
        // offset 2048.
        std::vector<Tarn::BVHGeometryPrimitiveData> g(k.geometries);
        for (uint32_t i = 0; i < k.geometries; ++i)
            g[i] = {i == 1 ? 0u : 2u, 0x100000ull * (i + 1), 512, 512, 1024ull * i, 512};
        ASSERT_TRUE(Tarn::bvhEncodeCopyPPD(*builder, desc, whole(resources.get()), g, whole(destination.get())));
        EXPECT_EQ(launcher->kernels(), k.kernels);
        if (k.kernels == std::vector<uint32_t>{128}) {
            const RecordedLaunch& l = launcher->launches[0];
            EXPECT_EQ(l.shape.kind, Tarn::BVHKernelShape::Kind::Threadgroups);
            // The combined form starts one threadgroup for each geometry, the empty one included,
            // and sizes it by the largest primitive count.
            EXPECT_EQ(l.shape.grid[0], k.geometries);
            EXPECT_EQ(l.shape.threadsPerThreadgroup[0], 64u);  // 40 primitives round up to 64
            EXPECT_EQ(l.bufferAt(5), destination->gpuAddress());
            EXPECT_EQ(l.bufferAt(12), resources->gpuAddress());
        } else {
            // The third geometry's copy: its source, its place in the structure, the zero constant.
            const std::vector<uint8_t>& r = *launcher->launches[1].constantAt(12);
            using L = Tarn::BVHStridedCopyLayout;
            EXPECT_EQ(sysRecordGet(r, L::sourceAddress), 0x300000u);
            EXPECT_EQ(sysRecordGet(r, L::destinationAddress), destination->gpuAddress() + 2048);
            EXPECT_EQ(sysRecordGet(r, L::auxAddress), destination->gpuAddress() + 136);
            // The base address is not null but points to a 64-bit zero in memory, so it has to be
            // read through.
            EXPECT_EQ(u64At(*sysRecordGet(r, L::sourceBaseAddress)), 0u);
        }
    }
    // No per-primitive data: nothing.
    record();
    Tarn::BVHDescriptor none = blank();
    none.geometryCount = 3;
    Ref<TarnSorrelFamilyBuffer> destination = newBuffer(4096);
    ASSERT_TRUE(Tarn::bvhEncodeCopyPPD(*builder, none, whole(destination.get()), {}, whole(destination.get())));
    EXPECT_TRUE(launcher->launches.empty());
}

TEST_F(BVHHelpersTest, PrimitiveDataThreadgroupsHoldThirtyTwoToOneThousandTwentyFourThreads)
{
    struct Case {
        uint32_t primitives, threads;
    };
    // Even no primitives give 32 threads, and 5000 are held at 1024, so the result always fits a
    // threadgroup of this kernel. 33 is the first count that needs more than the minimum.
    for (Case k : {Case{0, 32}, Case{1, 32}, Case{33, 64}, Case{1024, 1024}, Case{5000, 1024}})
        EXPECT_EQ(Tarn::bvhPrimitiveDataCopyThreads(k.primitives), k.threads) << k.primitives;
}

TEST_F(BVHHelpersTest, MotionTransformsAreCopiedOnlyForMotionInstanceStructures)
{
    record();
    Ref<TarnSorrelFamilyBuffer> destination = newBuffer(4096);
    // This descriptor has five transforms but not the motion flag, so the count alone must not
    // cause a copy.
    Tarn::BVHDescriptor still = blank();
    still.geometryKind = Tarn::GeometryKind::Instance;
    still.motionTransformCount = 5;
    ASSERT_TRUE(Tarn::bvhEncodeCopyMotionTransforms(*builder, still, whole(destination.get())));
    EXPECT_TRUE(launcher->launches.empty());

    Tarn::BVHDescriptor moving = still;
    moving.geometryKind = Tarn::GeometryKind::IndirectInstance;
    moving.flags |= Tarn::BVHDescriptor::isMotion;
    moving.motionTransformBufferAddress = 0xABC000;
    moving.motionTransformCountBufferAddress = 0xDEF000;
    moving.motionTransformStride = 80;
    moving.motionTransformType = 1;
    moving.instanceTransformationMatrixLayout = 1;
    ASSERT_TRUE(Tarn::bvhEncodeCopyMotionTransforms(*builder, moving, whole(destination.get())));
    ASSERT_EQ(launcher->kernels(), (std::vector<uint32_t>{56}));
    const RecordedLaunch& l = launcher->launches[0];
    // The grid comes from the count in the descriptor, while the record holds the address of the
    // count buffer, so both must be set.
    EXPECT_EQ(l.shape.grid[0], 5u);
    EXPECT_EQ(l.bufferAt(11), destination->gpuAddress() + 136);
    const std::vector<uint8_t>& r = *l.constantAt(16);
    ASSERT_EQ(r.size(), 32u);
    using L = Tarn::BVHMotionTransformCopyLayout;
    EXPECT_EQ(sysRecordGet(r, L::motionTransformBufferAddress), 0xABC000u);
    EXPECT_EQ(sysRecordGet(r, L::transformCountAddress), 0xDEF000u);  // read by the GPU
    EXPECT_EQ(sysRecordGet(r, L::motionTransformStride), 80u);
    // The size of a transform is 64 bytes although the stride is 80: the two are separate, and the
    // gap between transforms is not part of the data.
    EXPECT_EQ(sysRecordGet(r, L::sourceTransformSize), 64u);
    EXPECT_EQ(sysRecordGet(r, L::packedTransform), 0u);
    EXPECT_EQ(sysRecordGet(r, L::columnMajorLayout), 1u);
}

// ---- QTB tables ----

TEST_F(BVHHelpersTest, TheQtbTablesBufferHasAHeaderOfOffsetsAndTheSubTablesBehindIt)
{
    struct Case {
        uint32_t generation;
        size_t tables;
        uint32_t total;
        std::vector<std::pair<size_t, uint32_t>> offsets;  // (sub-table, offset)
    };
    // The header has one 32-bit offset for each sub-table, so the first sub-table starts right
    // behind it: 28 * 4 = 112 and 34 * 4 = 136. A generation without tables has size 0 and gets no
    // buffer.
    const Case cases[] = {
        {5, 28, 3322, {{0, 112}, {1, 168}, {2, 936}, {3, 1704}, {4, 2376}, {27, 3301}}},
        {3, 34, 5480, {{0, 136}, {1, 200}, {2, 968}, {5, 3784}, {6, 4456}, {33, 5468}}},
        {1, 0, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.generation);
        EXPECT_EQ(Tarn::qtbSubTableInfo(k.generation).size(), k.tables);
        EXPECT_EQ(Tarn::qtbTablesSize(k.generation), k.total);
        const std::vector<uint32_t> offsets = Tarn::qtbTableOffsets(k.generation);
        for (const auto& [i, at] : k.offsets) EXPECT_EQ(offsets.at(i), at) << i;
        Ref<TarnBuffer> buffer = Tarn::newQtbTablesBuffer(device.get(), k.generation);
        if (!k.total) {
            EXPECT_FALSE(buffer);
            continue;
        }
        ASSERT_TRUE(buffer);
        EXPECT_EQ(buffer->length(), k.total);
        const auto* bytes = static_cast<const uint8_t*>(buffer->contents());
        // Word i of the header must be the offset of sub-table i, counted from the start of the
        // buffer, so a reader can find a table from the buffer alone.
        for (size_t i = 0; i < offsets.size(); ++i) {
            uint32_t word;
            std::memcpy(&word, bytes + 4 * i, 4);
            EXPECT_EQ(word, offsets[i]) << i;
        }
    }
    // The same index names different tables in different generations, so an index means something
    // only together with its generation.
    EXPECT_STREQ(Tarn::qtbSubTableInfo(5)[4].name, "qtb7bTri_Vertex_WordOffsetTable");
    EXPECT_STREQ(Tarn::qtbSubTableInfo(3)[4].name, "qtbIndexedMotionTrianglePairEncodingTable");
}

TEST_F(BVHHelpersTest, TheDeviceMakesItsQtbTablesOnceAndKeepsThem)
{
    TarnBuffer* first = Tarn::deviceQtbTablesBuffer(device.get(), 3);
    ASSERT_NE(first, nullptr);
    // 5480 is the size for generation 3. The next request, for generation 5, would need 3322 bytes
    // but still returns this same buffer.
    EXPECT_EQ(first->length(), 5480u);
    // Never replaced, whatever a later builder's generation.
    EXPECT_EQ(Tarn::deviceQtbTablesBuffer(device.get(), 5), first);
    EXPECT_EQ(builder->qtbTablesBuffer, first);
    // A generation without tables gets null even though the device already holds a buffer.
    EXPECT_EQ(Tarn::deviceQtbTablesBuffer(device.get(), 1), nullptr);
}

TEST_F(BVHHelpersTest, BuildersOnSeveralThreadsGetTheOneQtbTablesBuffer)
{
    // A new device is needed because the fixture's builder has already made the tables of its own
    // device; here the threads compete to make them first.
    Ref<TarnSorrelFamilyDevice> other = createDevice();
    ASSERT_TRUE(other);
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The elements are read after all threads have been joined.
    std::vector<TarnBuffer*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            // The builder is gone when its thread ends, but the pointer remains usable because the
            // device keeps the buffer, as the last check shows.
            Tarn::ClassicRayTracingGPUBuilder b(other.get(), nullptr, nullptr, false, true);
            seen[i] = b.qtbTablesBuffer;
        });
    for (std::thread& t : threads) t.join();
    ASSERT_NE(seen[0], nullptr);
    for (TarnBuffer* b : seen) EXPECT_EQ(b, seen[0]);
    EXPECT_EQ(other->_impl->_qtbTablesBuffer.get(), seen[0]);
}

}  // namespace
}  // namespace TarnTest
