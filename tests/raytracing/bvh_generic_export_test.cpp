// The generic BVH export, its sizes and the traversal depth on the classic acceleration-structure encoder:
// the version check and kernel choice, the export's buffer plan, its kernel sequence with 31 level passes
// and the GPU-read thread counts, the strided copies of per-primitive data and control points, the sizes
// delivered to the request when the command buffer completes, the depth kernel, and the refused messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/generic_bvh.h"
#include "platform/kiln/unrecognized_selector.h"
#include "raytracing/bvh_generic_export.h"
#include "raytracing/tarna_acceleration_structure_encoder.h"
#include "tests/raytracing/progress_stream_log.h"
#include "tests/raytracing/bvh_build_fixture.h"

namespace TarnTest {
namespace {

using Encoder = TarnSorrelFamilyRayTracingGPUBuilder;
using Copy = Tarn::BVHStridedCopyLayout;

uint32_t get32(uint64_t gpuAddress)
{
    uint32_t v;
    std::memcpy(&v, GantryGPUMemoryTranslate(gpuAddress), 4);
    return v;
}
uint64_t get64(uint64_t gpuAddress)
{
    uint64_t v;
    std::memcpy(&v, GantryGPUMemoryTranslate(gpuAddress), 8);
    return v;
}

class GenericExportTest : public BVHBuilderTest {
protected:
    static constexpr uint64_t kStructureOffset = 512;

    void SetUp() override
    {
        BVHBuilderTest::SetUp();
        if (HasFatalFailure()) return;
        KLNClearUnrecognizedSelectorsForTesting();
        structureBuffer = gpuBuffer(8192);
        otherBuffer = gpuBuffer(8192);
        structure = TestStructure::make(structureBuffer.get(), kStructureOffset, 4096);
        other = TestStructure::make(otherBuffer.get(), 0, 4096);
        for (auto& b : outputs) b = gpuBuffer(4096);
        open();
    }
    void TearDown() override
    {
        Tarn::bvhGenericExportTunables() = {};
        KLNClearUnrecognizedSelectorsForTesting();
        if (as) as->endEncoding();
        as = nullptr;
        launcher.reset();
        BVHBuilderTest::TearDown();
    }
    // A new command buffer and encoder whose launches are recorded (and made).
    void open()
    {
        if (as) as->endEncoding();
        cb = newCommandBuffer();
        Ref<KLNAccelerationStructureCommandEncoder> e = cb->accelerationStructureCommandEncoderWithDescriptor(nullptr);
        as = Ref<Encoder>(static_cast<Encoder*>(e.get()));
        ASSERT_TRUE(as);
        launcher = std::make_unique<RecordingLauncher>(as->computeEncoder()->_impl.get());
        as->builder()->setLauncher(launcher.get());
    }
    // Ends the encoder, commits and runs the completion handlers.
    void complete()
    {
        as->endEncoding();
        cb->commit();
        finishAll();
    }
    Ref<KLNGenericBVHBuffersSPI> request(uint64_t version, std::set<uint32_t> nil = {})
    {
        auto r = makeRef<KLNGenericBVHBuffersSPI>();
        r->setVersion(version);
        auto set = [&](uint32_t part, void (KLNGenericBVHBuffersSPI::*buffer)(Ref<KLNResource>),
                       void (KLNGenericBVHBuffersSPI::*offset)(uint64_t)) {
            if (nil.count(part)) return;
            (r.get()->*buffer)(Ref<KLNResource>(outputs[part].get()));
            (r.get()->*offset)(16 * (part + 1));
        };
        using R = KLNGenericBVHBuffersSPI;
        set(Tarn::kBVHGenericHeader, &R::setHeaderBuffer, &R::setHeaderBufferOffset);
        set(Tarn::kBVHGenericInnerNodes, &R::setInnerNodeBuffer, &R::setInnerNodeBufferOffset);
        set(Tarn::kBVHGenericLeafNodes, &R::setLeafNodeBuffer, &R::setLeafNodeBufferOffset);
        set(Tarn::kBVHGenericPrimitives, &R::setPrimitiveBuffer, &R::setPrimitiveBufferOffset);
        set(Tarn::kBVHGenericGeometries, &R::setGeometryBuffer, &R::setGeometryBufferOffset);
        set(Tarn::kBVHGenericInstanceTransforms, &R::setInstanceTransformBuffer, &R::setInstanceTransformBufferOffset);
        set(Tarn::kBVHGenericPerPrimitiveData, &R::setPerPrimitiveDataBuffer, &R::setPerPrimitiveDataBufferOffset);
        set(Tarn::kBVHGenericControlPoints, &R::setControlPointBuffer, &R::setControlPointBufferOffset);
        return r;
    }
    // Where part p lands: its buffer's address plus 16 (p + 1).
    uint64_t outputAddress(uint32_t part) const { return outputs[part]->gpuAddress() + 16 * (part + 1); }
    uint64_t a() const { return structureBuffer->gpuAddress() + kStructureOffset; }
    std::vector<uint32_t> kernels() const { return launcher->kernels(); }
    // The launch of kernel 131 right before the n-th launch of the kernel: its slot 0 is where the
    // thread count is read.
    uint64_t countPlaceOf(uint32_t kernel, size_t n = 0) const
    {
        const auto& l = launcher->launches;
        for (size_t i = 1; i < l.size(); ++i)
            if (l[i].kernel == kernel && n-- == 0) return l[i - 1].kernel == Tarn::kBVHKernelIndirectCount ? l[i - 1].bufferAt(0) : 0;
        return 0;
    }
    const RecordedLaunch* find(uint32_t kernel, size_t n = 0) const
    {
        for (const RecordedLaunch& l : launcher->launches)
            if (l.kernel == kernel && n-- == 0) return &l;
        return nullptr;
    }
    const Tarn::BVHKernelBuffer* binding(const RecordedLaunch& l, uint32_t slot) const
    {
        for (const Tarn::BVHKernelBuffer& b : l.buffers)
            if (b.slot == slot) return &b;
        return nullptr;
    }

    Ref<TarnSorrelFamilyBuffer> structureBuffer, otherBuffer;
    Ref<TestStructure> structure, other;
    Ref<TarnSorrelFamilyBuffer> outputs[Tarn::kBVHGenericPartCount];
    Ref<Encoder> as;
    std::unique_ptr<RecordingLauncher> launcher;
};

// Versions outside 0x100-0x105 (and nil arguments) encode nothing and leave the queued work queued; the
// version's low byte picks the sizes kernel and the first and last export kernels.
TEST_F(GenericExportTest, TheVersionPicksTheKernelsAndOthersAreRefused)
{
    struct Row {
        uint64_t version;
        bool accepted;
        uint32_t sizes, first, last;
    };
    const Row rows[] = {{255, false, 0, 0, 0}, {262, false, 0, 0, 0}, {256, true, 36, 30, 46}, {261, true, 41, 35, 51}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        open();
        as->copyAccelerationStructure_toAccelerationStructure(other.get(), structure.get());
        auto sizes = makeRef<KLNGenericBVHBufferSizesSPI>();
        sizes->setVersion(r.version);
        Ref<KLNGenericBVHBuffersSPI> buffers = request(r.version);
        EXPECT_EQ(as->writeGenericBVHStructureSizesOfAccelerationStructure_into(structure.get(), sizes.get()), r.accepted);
        EXPECT_EQ(as->writeGenericBVHStructureOfAccelerationStructure_into(structure.get(), buffers.get()), r.accepted);
        if (!r.accepted) {
            EXPECT_TRUE(launcher->launches.empty());
            EXPECT_EQ(as->builder()->batches.size(), 1u) << "the queued copy stays queued";
            continue;
        }
        // The queued copy first (flushed; its dispatch size read on the GPU), then the sizes kernel, then
        // the export.
        const std::vector<uint32_t> k = kernels();
        ASSERT_GE(k.size(), 4u);
        EXPECT_EQ(std::vector<uint32_t>(k.begin(), k.begin() + 4), (std::vector<uint32_t>{131, 123, r.sizes, r.first}));
        EXPECT_EQ(std::count(k.begin(), k.end(), r.last), 1);
        EXPECT_EQ(countPlaceOf(r.last), find(r.first)->bufferAt(Tarn::kBVHGenericWorkSlot) + 20);
    }
    open();
    auto sizes = makeRef<KLNGenericBVHBufferSizesSPI>();
    sizes->setVersion(256);
    EXPECT_FALSE(as->writeGenericBVHStructureSizesOfAccelerationStructure_into(nullptr, sizes.get()));
    EXPECT_FALSE(as->writeGenericBVHStructureSizesOfAccelerationStructure_into(structure.get(), nullptr));
    EXPECT_FALSE(as->writeGenericBVHStructureOfAccelerationStructure_into(nullptr, request(256).get()));
    EXPECT_FALSE(as->writeGenericBVHStructureOfAccelerationStructure_into(structure.get(), nullptr));
    EXPECT_TRUE(launcher->launches.empty());
}

// Without per-primitive data or control points: the first export kernel with the whole plan, 31 passes,
// the last kernel and kernel 54 with their counts read from the work record, then kernel 53 with the
// structure and inner nodes bound again. A nil output gets the null binding.
TEST_F(GenericExportTest, TheExportRunsItsPlanAnd31Passes)
{
    Ref<KLNGenericBVHBuffersSPI> r =
        request(256, {Tarn::kBVHGenericGeometries, Tarn::kBVHGenericPerPrimitiveData, Tarn::kBVHGenericControlPoints});
    ASSERT_TRUE(as->writeGenericBVHStructureOfAccelerationStructure_into(structure.get(), r.get()));

    std::vector<uint32_t> expected = {30, 43, 44};
    for (int pass = 0; pass < 31; ++pass) expected.insert(expected.end(), {131, 45, 42, 131, 52, 43, 44});
    expected.insert(expected.end(), {131, 46, 131, 54, 53});
    EXPECT_EQ(kernels(), expected);

    const RecordedLaunch& first = launcher->launches[0];
    const Tarn::BVHKernelBuffer* s = binding(first, 7);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->gpuAddress, a());
    EXPECT_EQ(s->resource, &structureBuffer->_res);
    for (uint32_t part : {0u, 1u, 2u, 3u, 5u}) {
        SCOPED_TRACE(part);
        const Tarn::BVHKernelBuffer* b = binding(first, 10 + part);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->gpuAddress, outputAddress(part));
        EXPECT_EQ(b->resource, &outputs[part]->_res);
    }
    for (uint32_t part : {4u, 6u, 7u}) {
        SCOPED_TRACE(part);
        const Tarn::BVHKernelBuffer* b = binding(first, 10 + part);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->gpuAddress, as->computeEncoder()->_impl->nullBufferAddress);
        EXPECT_EQ(b->resource, nullptr);
    }
    EXPECT_EQ(binding(first, 4), nullptr) << "no debug log without verification";
    const uint64_t work = first.bufferAt(9);
    const uint64_t version = first.bufferAt(8);
    EXPECT_EQ(get64(version), 256u);

    // Each pass has a version cell of its own, bound for kernel 45; the counts come from bytes 8 and 16.
    std::set<uint64_t> cells = {version};
    for (size_t pass = 0; pass < 31; ++pass) {
        const RecordedLaunch* gather = find(45, pass);
        ASSERT_TRUE(gather);
        const uint64_t cell = gather->bufferAt(8);
        EXPECT_EQ(get64(cell), 256u);
        cells.insert(cell);
        EXPECT_EQ(countPlaceOf(45, pass), work + 8);
        EXPECT_EQ(countPlaceOf(52, pass), work + 16);
    }
    EXPECT_EQ(cells.size(), 32u);
    EXPECT_EQ(countPlaceOf(46), work + 20);
    EXPECT_EQ(countPlaceOf(54), work + 44);

    const RecordedLaunch* header = find(53);
    ASSERT_TRUE(header);
    ASSERT_EQ(header->buffers.size(), 2u);
    EXPECT_EQ(header->bufferAt(7), a());
    EXPECT_EQ(header->bufferAt(11), outputAddress(1));
}

// Per-primitive data and control points are copied only into their own buffers: a count from the
// structure's counts region into a cell, then that many elements from the offset the header gives.
TEST_F(GenericExportTest, StridedCopiesRunOnlyForTheirBuffers)
{
    struct Expected {
        uint64_t source, sourceOffsetCell;
        uint32_t elementSize;
        bool countFromCell;
        bool intoCell;  // else into the part's buffer
    };
    const uint64_t A = a();
    const Expected ppd[] = {{A + 40, A + 112, 8, false, true}, {A, A + 136, 4, true, false}};
    const Expected cp[] = {{A + 8, A + 112, 4, false, true}, {A, A + 152, 16, true, false}};
    struct Row {
        const char* name;
        std::set<uint32_t> nil;
        std::vector<std::pair<uint32_t, const Expected*>> copies;  // part and the two copies into it
    };
    const Row rows[] = {
        {"per-primitive data only", {Tarn::kBVHGenericControlPoints}, {{Tarn::kBVHGenericPerPrimitiveData, ppd}}},
        {"control points only", {Tarn::kBVHGenericPerPrimitiveData}, {{Tarn::kBVHGenericControlPoints, cp}}},
        {"both", {}, {{Tarn::kBVHGenericPerPrimitiveData, ppd}, {Tarn::kBVHGenericControlPoints, cp}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        open();
        ASSERT_TRUE(as->writeGenericBVHStructureOfAccelerationStructure_into(structure.get(), request(257, r.nil).get()));
        EXPECT_EQ(kernels()[0], 31u);
        std::vector<const RecordedLaunch*> copies;
        for (const RecordedLaunch& l : launcher->launches)
            if (l.kernel == Tarn::kBVHKernelStridedCopy) copies.push_back(&l);
        ASSERT_EQ(copies.size(), 2 * r.copies.size());
        EXPECT_EQ(kernels().back(), 53u);
        uint64_t zeroCell = 0;
        for (size_t i = 0; i < r.copies.size(); ++i) {
            uint64_t countCell = 0;
            for (size_t j = 0; j < 2; ++j) {
                SCOPED_TRACE(j);
                const Expected& e = r.copies[i].second[j];
                const std::vector<uint8_t>* bytes = copies[2 * i + j]->constantAt(12);
                ASSERT_TRUE(bytes && bytes->size() == Copy::kSize);
                auto field = [&](const SysRecordField& f) { return sysRecordGet(*bytes, f).value_or(0); };
                EXPECT_EQ(field(Copy::sourceAddress), e.source);
                EXPECT_EQ(field(Copy::sourceBaseAddress), e.sourceOffsetCell);
                EXPECT_EQ(get32(field(Copy::elementSizeAddress)), e.elementSize);
                EXPECT_EQ(get32(field(Copy::sourceStrideAddress)), e.elementSize);
                EXPECT_EQ(get32(field(Copy::destinationStrideAddress)), e.elementSize);
                // Every copy adds the same zero cell to its destination.
                if (!zeroCell) zeroCell = field(Copy::auxAddress);
                EXPECT_EQ(field(Copy::auxAddress), zeroCell);
                EXPECT_EQ(get64(zeroCell), 0u);
                if (e.intoCell) {
                    countCell = field(Copy::destinationAddress);
                    EXPECT_EQ(get64(field(Copy::countAddress)), 1u);
                    EXPECT_EQ(get64(countCell), 0u);
                } else {
                    EXPECT_EQ(field(Copy::destinationAddress), outputAddress(r.copies[i].first));
                    EXPECT_EQ(field(Copy::countAddress), countCell);
                }
            }
        }
    }
}

// The sizes kernel writes the 64-byte record into a buffer of its own; the request gets the eight values
// only when the command buffer completes, header first and control points last.
TEST_F(GenericExportTest, SizesArriveOnCompletionInRecordOrder)
{
    auto sizes = makeRef<KLNGenericBVHBufferSizesSPI>();
    sizes->setVersion(0x102);
    ASSERT_TRUE(as->writeGenericBVHStructureSizesOfAccelerationStructure_into(structure.get(), sizes.get()));
    ASSERT_EQ(kernels(), std::vector<uint32_t>{38});
    const RecordedLaunch& l = launcher->launches[0];
    ASSERT_EQ(l.buffers.size(), 2u);
    EXPECT_EQ(l.bufferAt(0), a());
    EXPECT_EQ(l.buffers[0].resource, &structureBuffer->_res);
    EXPECT_EQ(l.buffers[1].resource, nullptr);
    // What the kernel would write: part p's size is (p + 1) << 40 | p.
    uint8_t* record = static_cast<uint8_t*>(GantryGPUMemoryTranslate(l.bufferAt(1)));
    for (uint64_t p = 0; p < 8; ++p) {
        const uint64_t v = (p + 1) << 40 | p;
        std::memcpy(record + 8 * p, &v, 8);
    }
    EXPECT_EQ(sizes->headerBufferSize(), 0u);
    complete();
    EXPECT_EQ(sizes->headerBufferSize(), 0x10000000000u);
    EXPECT_EQ(sizes->innerNodeBufferSize(), 0x20000000001u);
    EXPECT_EQ(sizes->leafNodeBufferSize(), 0x30000000002u);
    EXPECT_EQ(sizes->primitiveBufferSize(), 0x40000000003u);
    EXPECT_EQ(sizes->geometryBufferSize(), 0x50000000004u);
    EXPECT_EQ(sizes->instanceTransformBufferSize(), 0x60000000005u);
    EXPECT_EQ(sizes->perPrimitiveDataBufferSize(), 0x70000000006u);
    EXPECT_EQ(sizes->controlPointBufferSize(), 0x80000000007u);
}

// A result buffer that cannot be made: nothing encoded (not even the flush), NO, and the request is
// never written.
TEST_F(GenericExportTest, ASizesResultBufferThatCannotBeMadeIsRefused)
{
    as->copyAccelerationStructure_toAccelerationStructure(other.get(), structure.get());
    auto sizes = makeRef<KLNGenericBVHBufferSizesSPI>();
    sizes->setVersion(0x100);
    sizes->setHeaderBufferSize(77);
    GantryResourceFailNextCreationsForTesting(1);
    EXPECT_FALSE(as->writeGenericBVHStructureSizesOfAccelerationStructure_into(structure.get(), sizes.get()));
    GantryResourceFailNextCreationsForTesting(0);
    EXPECT_TRUE(launcher->launches.empty());
    EXPECT_EQ(as->builder()->batches.size(), 1u);
    complete();
    EXPECT_EQ(sizes->headerBufferSize(), 77u);
    EXPECT_EQ(kernels(), (std::vector<uint32_t>{131, 123}));
}

// The depth: queued work first, then one thread of kernel 55 with the structure and the destination
// address at the offset (an address alone).
TEST_F(GenericExportTest, TraversalDepthRunsKernel55AfterTheQueuedWork)
{
    Ref<TarnSorrelFamilyBuffer> depth = gpuBuffer(256);
    as->copyAccelerationStructure_toAccelerationStructure(other.get(), structure.get());
    as->writeAccelerationStructureTraversalDepth_toBuffer_offset(structure.get(), depth.get(), 24);
    EXPECT_EQ(kernels(), (std::vector<uint32_t>{131, 123, 55}));
    const RecordedLaunch& l = launcher->launches[2];
    ASSERT_EQ(l.buffers.size(), 2u);
    EXPECT_EQ(l.bufferAt(0), a());
    EXPECT_EQ(l.buffers[0].resource, &structureBuffer->_res);
    EXPECT_EQ(l.bufferAt(1), depth->gpuAddress() + 24);
    EXPECT_EQ(l.buffers[1].resource, nullptr);
    EXPECT_EQ(l.shape.grid[0] * l.shape.threadsPerThreadgroup[0], 1u);
}

// Verification attaches a debug log: slot 4 holds a cell with its address and 0.
TEST_F(GenericExportTest, VerificationBindsTheDebugLogCell)
{
    Tarn::bvhGenericExportTunables().verify = true;
    ASSERT_TRUE(as->writeGenericBVHStructureOfAccelerationStructure_into(structure.get(), request(256).get()));
    const uint64_t cell = launcher->launches[0].bufferAt(4);
    ASSERT_NE(cell, ~uint64_t{0});
    const uint64_t log = get64(cell);
    EXPECT_NE(log, 0u);
    EXPECT_EQ(get64(cell + 8), 0u);
    EXPECT_EQ(get32(log + 8) & 0xFF, 1u) << "the log's init byte";
    EXPECT_EQ(get32(log + 12), 0xFFFFFFFFu);
}

// The four messages the encoder does not implement go to the handler with their selectors.
TEST_F(GenericExportTest, TheEncoderRefusesTheBufferFormsAndGeometryWrites)
{
    GantryKilnBuffer* b = outputs[0].get();
    GantryKilnAccelerationStructure* s = structure.get();
    as->writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer_sizesBufferOffset(s, b, 0);
    as->writeGenericBVHStructureOfAccelerationStructure_headerBuffer_headerBufferOffset_innerNodeBuffer_innerNodeBufferOffset_leafNodeBuffer_leafNodeBufferOffset_primitiveBuffer_primitiveBufferOffset_geometryBuffer_geometryOffset_instanceTransformBuffer_instanceTransformOffset_controlPointBuffer_controlPointBufferOffset(
        s, b, 0, b, 0, b, 0, b, 0, b, 0, b, 0, b, 0);
    as->writeGeometrySizeOfAccelerationStructure_toBuffer_sizeBufferOffset(s, b, 0);
    as->writeGeometryOfAccelerationStructure_toBuffer_geometryBufferOffset(s, b, 0);
    std::vector<std::string> got;
    for (const KLNUnrecognizedSelectorRecord& r : KLNRecordedUnrecognizedSelectorsForTesting()) {
        EXPECT_EQ(r.receiver, as.get());
        got.push_back(r.selector);
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "writeGenericBVHStructureSizesOfAccelerationStructure:toBuffer:sizesBufferOffset:");
    EXPECT_EQ(got[1].rfind("writeGenericBVHStructureOfAccelerationStructure:headerBuffer:", 0), 0u);
    EXPECT_EQ(got[2], "writeGeometrySizeOfAccelerationStructure:toBuffer:sizeBufferOffset:");
    EXPECT_EQ(got[3], "writeGeometryOfAccelerationStructure:toBuffer:geometryBufferOffset:");
    EXPECT_TRUE(launcher->launches.empty());
}

// With a progress-bin table attached (and the brackets running): a refused version leaves the stream and
// the table as they were; an export orders the structure's buffer and only the outputs it was given, at
// the structure's size in cost units; the sizes command costs 64 units.
TEST_F(GenericExportTest, AnAttachedTableOrdersTheStructureAndTheGivenOutputsOnly)
{
    StreamLog log;
    as->setStreamForTesting(&log);
    as->setDefersCommandsForTesting(false);
    auto table = std::make_unique<Tarn::ADSCommandProgressBins>();
    table->binCount = 2;
    table->virtualMode = true;
    table->copyCostPerUnit = 1;
    Tarn::ADSCommandProgressBins* bins = table.get();
    as->attachProgressBinsForTesting(std::move(table));

    std::set<uint32_t> nil;
    for (uint32_t p = Tarn::kBVHGenericLeafNodes; p < Tarn::kBVHGenericPartCount; ++p) nil.insert(p);
    EXPECT_FALSE(as->writeGenericBVHStructureOfAccelerationStructure_into(structure.get(), request(262, nil).get()));
    EXPECT_TRUE(log.log.empty());
    EXPECT_TRUE(bins->committedUsages.empty());
    EXPECT_EQ(bins->binLoad[0] + bins->binLoad[1], 0.0f);

    ASSERT_TRUE(as->writeGenericBVHStructureOfAccelerationStructure_into(structure.get(), request(256, nil).get()));
    EXPECT_EQ(log.log, (std::vector<std::string>{"begin", "S0"}));
    EXPECT_EQ(bins->binLoad[0], 4096.0f);
    ASSERT_EQ(bins->committedUsages.size(), 3u);
    EXPECT_EQ(bins->committedUsages.count(structureBuffer.get()), 1u);
    EXPECT_EQ(bins->committedUsages.find(structureBuffer.get())->second.access, Tarn::kProgressAccessRead);
    for (uint32_t part : {Tarn::kBVHGenericHeader, Tarn::kBVHGenericInnerNodes}) {
        ASSERT_EQ(bins->committedUsages.count(outputs[part].get()), 1u);
        EXPECT_EQ(bins->committedUsages.find(outputs[part].get())->second.access, Tarn::kProgressAccessWrite);
    }

    auto sizes = makeRef<KLNGenericBVHBufferSizesSPI>();
    sizes->setVersion(256);
    ASSERT_TRUE(as->writeGenericBVHStructureSizesOfAccelerationStructure_into(structure.get(), sizes.get()));
    EXPECT_EQ(bins->binLoad[1], 64.0f);
    as->endEncoding();  // while the log still lives
}

}  // namespace
}  // namespace TarnTest
