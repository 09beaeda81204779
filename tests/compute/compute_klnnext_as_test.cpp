// Acceleration-structure commands on the newer compute encoder: the command frame (the used stage, the
// owed barrier, the builder made once), builds and refits queued in the builder's batches (with their
// per-primitive-data, control-point and motion-transform copies, and the builder's own labels for work
// flushed outside a command), copies, compacting copies and compacted-size writes queued with their
// records, serialisation and the one-thread queries encoded at once after the queued work with the
// encoder's pipeline and table bound again, the generic BVH export's kernel sequence, and the inputs that
// encode nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "compute/compute_klnnext_bvh_launcher.h"
#include "compute/tarn_compute_pipeline.h"
#include "indirect/tarna_argument_table.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/generic_bvh.h"
#include "platform/kiln/unrecognized_selector.h"
#include "raytracing/bvh_copy_compaction.h"
#include "raytracing/bvh_descriptor.h"
#include "raytracing/ray_tracing_gpu_builder.h"
#include "tests/compute/compute_klnnext_fixture.h"
#include "tests/raytracing/bvh_builder_fixture.h"
#include "tests/raytracing/bvh_test_descriptors.h"

namespace TarnTest {
namespace {

using Structure = GantryKilnAccelerationStructure;

// The address goes straight from the translation into memcpy, so it must be one that the
// translation can map. Tests that read an address out of a launch slot therefore check that slot,
// or the launch itself, beforehand. Copying the bytes also means the address needs no particular
// alignment.
uint32_t get32(uint64_t gpuAddress)
{
    uint32_t v = 0;
    std::memcpy(&v, GantryGPUMemoryTranslate(gpuAddress), 4);
    return v;
}
// The 64-bit form is also used nested, as in get64(get64(r + 32)), where a record holds the
// address of a value and not the value itself.
uint64_t get64(uint64_t gpuAddress)
{
    uint64_t v = 0;
    std::memcpy(&v, GantryGPUMemoryTranslate(gpuAddress), 8);
    return v;
}

// Fixture for the commands that go through the BVH builder. SetUp registers a program for the
// builder's kernels and makes two source structures and a destination buffer. A test calls
// attach() to create the builder and start the log, issues commands, then compares kernels() and
// the slots in `launches` with what it expects. Work that is merely queued shows up in the
// builder's batches and not in the log.
class ComputeKlnnextASTest : public ComputeKlnnextTest {
protected:
    // Not zero, so that base() differs from the buffer's own address: a command that bound the
    // buffer and dropped the structure's offset would fail the slot checks.
    static constexpr uint64_t kSourceOffset = 256;

    void SetUp() override
    {
        ComputeKlnnextTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so this one has to
        // stop by itself before it uses members the base may not have set.
        if (HasFatalFailure()) return;
        enableKernelBlits();
        TKCCannedProgram kernel = TKCBVHBuilderKernel(0);
        uint64_t used = 0;
        // The buffer slots the registered program declares. Each slot gets a binding whose second
        // number is the slot itself, and its bit in `used`, so the two descriptions agree: slots 0
        // to 3 give 0xF, slot 5 adds 0x20, slots 9 to 12 add 0x1E00 and slot 16 adds 0x10000,
        // together 0x11E2F. A slot added here updates both.
        for (int32_t slot : {0, 1, 2, 3, 5, 9, 10, 11, 12, 16}) {
            addDirectBuffer(kernel.moduleProgram, slot, static_cast<uint32_t>(slot));
            used |= uint64_t{1} << slot;
        }
        kernel.moduleProgram.u64[Tarn::StageProgramField::kUsedBuffersLow] = used;
        kernel.moduleProgram.u32[TKCMetadata::Program::kMaxTotalThreads] = 1024;
        kernel.computeLoadStage = TKCTableFields{.flags = {{TKCMetadata::ComputeLoadStage::kAnyThreadgroupSize, true}}};
        service->registerProgram(kTKCBVHBuilderToken, kernel);
        // The record of unrecognized selectors outlives a single test, and one test below expects
        // exactly one entry, so it is emptied before and again after each test.
        KLNClearUnrecognizedSelectorsForTesting();
        sourceBuffer = newBuffer(1 << 16);
        otherBuffer = newBuffer(1 << 16);
        destination = newBuffer(4096);
        source = TestStructure::make(sourceBuffer.get(), kSourceOffset, 4096);
        other = TestStructure::make(otherBuffer.get(), 0, 4096);
    }
    void TearDown() override
    {
        KLNClearUnrecognizedSelectorsForTesting();
        ComputeKlnnextTest::TearDown();
    }
    // The builder and its launcher, every launch recorded from here on.
    TarnSorrelFamilyComputeContext_klnnext::BVHBuilder& attach()
    {
        // The frame call that commands use is made here directly, so the builder exists and the
        // stage is marked before the test issues its first command.
        TarnSorrelFamilyComputeContext_klnnext::BVHBuilder* b = e4->beginBVHCommand();
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and
        // this one returns a reference.
        EXPECT_TRUE(b && e4->bvhLauncher());
        // The launcher appends through this pointer to the fixture's own vector. A test can thus
        // call launches.clear() between steps and go on recording without attaching again, but a
        // newly opened encoder needs a new attach().
        e4->bvhLauncher()->launchLog = &launches;
        return *b;
    }
    // Kernel numbers in launch order, with repeats kept, so a comparison checks the sequence as
    // well as the set.
    std::vector<uint32_t> kernels() const
    {
        std::vector<uint32_t> out;
        for (const Tarn::BVHNextLaunchRecord& r : launches) out.push_back(r.kernel);
        return out;
    }
    uint64_t base() const { return sourceBuffer->gpuAddress() + kSourceOffset; }
    KLN4BufferRange range(uint64_t offset, uint64_t length) const { return {destination->gpuAddress() + offset, length}; }
    // Builds still waiting, summed over all batches and over the five lists a build may be sorted
    // into by its size. A test need not know which list its build landed in. Without a builder the
    // answer is 0, which lets it be called before any command succeeded.
    size_t queuedBuilds() const
    {
        size_t n = 0;
        if (e4->_bvh_builder)
            for (const Tarn::DeferredBatch& b : e4->_bvh_builder->batches)
                n += b.topDownBuilds.size() + b.mediumBuilds.size() + b.smallBuilds[0].size() + b.smallBuilds[1].size() +
                     b.smallBuilds[2].size();
        return n;
    }
    Ref<TarnSorrelFamilyArgumentTable_klnnext> newTable()
    {
        KLN4ArgumentTableDescriptor d;
        d.maxBufferBindCount = 4;
        return Ref<TarnSorrelFamilyArgumentTable_klnnext>::adopt(
            TarnSorrelFamilyArgumentTable_klnnext::alloc()->initWithDescriptor_device(d, device.get()));
    }

    Ref<TarnSorrelFamilyBuffer> sourceBuffer, otherBuffer, destination;
    Ref<TestStructure> source, other;
    // Filled from attach() onward and never emptied by the fixture itself. Pointers and references
    // into it last until the next launch or clear().
    std::vector<Tarn::BVHNextLaunchRecord> launches;
};

// ---- the frame -----------------------------------------------------------------------------------------

TEST_F(ComputeKlnnextASTest, CommandsWithoutAStructureOrDescriptorEncodeNothingAndMakeNoBuilder)
{
    const KLNPrimitiveAccelerationStructureDescriptor triangles64 = primitives({triangles(64)});
    // A structure that reports a size of 4096 but has no buffer behind it, to tell the check for
    // memory from the check for a null structure.
    const Ref<TestStructure> bare = TestStructure::make(nullptr, 0, 4096);
    // Each entry breaks one requirement and keeps the rest valid, so a failure points at one
    // check. The short ranges sit under what the accepted calls further down pass: 4, 7 and 0
    // bytes against 8, and 56 against 64. The refit's null destination is not the reason it is
    // refused, since a refit may leave it out.
    const std::vector<std::pair<const char*, std::function<void()>>> commands = {
        {"build, nil structure", [&] { e4->buildAccelerationStructure_descriptor_scratchBuffer(nullptr, &triangles64, range(0, 4096)); }},
        {"build, nil descriptor", [&] { e4->buildAccelerationStructure_descriptor_scratchBuffer(source.get(), nullptr, range(0, 4096)); }},
        {"refit, nil descriptor",
         [&] { e4->refitAccelerationStructure_descriptor_destination_scratchBuffer(source.get(), nullptr, nullptr, range(0, 8)); }},
        {"copy, nil source", [&] { e4->copyAccelerationStructure_toAccelerationStructure(nullptr, other.get()); }},
        {"copy, structure without memory", [&] { e4->copyAccelerationStructure_toAccelerationStructure(bare.get(), other.get()); }},
        {"compacting copy, nil destination", [&] { e4->copyAndCompactAccelerationStructure_toAccelerationStructure(source.get(), nullptr); }},
        {"compacted size, 4-byte range", [&] { e4->writeCompactedAccelerationStructureSize_toBuffer(source.get(), range(0, 4)); }},
        {"serialized size, 7-byte range", [&] { e4->writeSerializedAccelerationStructureSize_toBuffer(source.get(), range(0, 7)); }},
        {"deserialized size, 0-byte range", [&] { e4->writeDeserializedAccelerationStructureSize_toBuffer(range(64, 256), range(0, 0)); }},
        {"generic sizes, 56-byte range",
         [&] { e4->writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer(source.get(), range(0, 56)); }},
        {"serialize, nil structure", [&] { e4->serializePrimitiveAccelerationStructure_toBuffer(nullptr, range(0, 4096)); }},
        {"deserialize, nil structure", [&] { e4->deserializePrimitiveAccelerationStructure_fromBuffer(nullptr, range(0, 4096)); }},
        {"export, nil request", [&] { EXPECT_FALSE(e4->writeGenericBVHStructureOfAccelerationStructure_into(source.get(), nullptr)); }},
    };
    uint8_t* const before = position();
    for (const auto& [what, command] : commands) {
        command();
        // Checked after each command and not once at the end, so the message names the command
        // that first made a builder or marked a stage. The refusal has to come before the command
        // frame is entered, because the frame does both.
        EXPECT_EQ(e4->_bvh_builder, nullptr) << what;
        EXPECT_EQ(e4->stages(), 0u) << what;
    }
    // One comparison covers the whole list: had any of the commands written to the command stream,
    // the position would have moved.
    EXPECT_EQ(position(), before);
}

// A barrier between acceleration-structure commands is remembered, not encoded, when it is
// requested. The test follows three compactions: one queued before the barrier, one that pays for
// it, and one after it that must find nothing owed.
TEST_F(ComputeKlnnextASTest, AnOwedBarrierIsSettledByTheNextCommandAlone)
{
    auto& builder = attach();
    EXPECT_EQ(e4->stages(), kAccelerationStructure);
    e4->copyAndCompactAccelerationStructure_toAccelerationStructure(source.get(), other.get());
    uint8_t* const before = position();
    // Asking for the barrier leaves the stream position, the single batch and the launch log as
    // they were. The stages it must hold back are kept in _bvhBarrierBeforeStages until a command
    // needs them settled.
    e4->barrierAfterEncoderStages_beforeEncoderStages_options(kAccelerationStructure, kAccelerationStructure | kDispatch, 0);
    EXPECT_EQ(position(), before);
    EXPECT_EQ(builder.batches.size(), 1u);
    EXPECT_TRUE(launches.empty());

    // The next command encodes the queued compaction (plan, then the copy its plan sizes), then the
    // barrier, and queues its own work; the whole owed mask is gone.
    e4->copyAndCompactAccelerationStructure_toAccelerationStructure(other.get(), source.get());
    EXPECT_EQ(kernels(), (std::vector<uint32_t>{58, 57}));
    // The mask named both the acceleration-structure and the dispatch stage. The one barrier
    // serves both, so the dispatch bit must not stay behind and cause a second barrier later.
    EXPECT_EQ(e4->_bvhBarrierBeforeStages, 0u);
    EXPECT_GT(position(), before);
    // Still one batch, but not the same work: the first compaction left the queue when it was
    // encoded, and the one entry counted here belongs to the second command.
    ASSERT_EQ(builder.batches.size(), 1u);
    EXPECT_EQ(builder.batches[0].copyAndCompacts.size(), 1u);

    // With nothing owed, a further command just joins the queue: the launch count stays at 2 and
    // the stream position does not move.
    uint8_t* const after = position();
    e4->copyAndCompactAccelerationStructure_toAccelerationStructure(source.get(), other.get());
    EXPECT_EQ(kernels().size(), 2u);
    EXPECT_EQ(position(), after);
    EXPECT_EQ(e4->_bvh_builder, &builder);
    // The builder lives in the encoder's storage block.
    EXPECT_EQ(static_cast<void*>(&builder), static_cast<void*>(e4->_impl->bvhBuilderSlot));
}

TEST_F(ComputeKlnnextASTest, TheUnsupportedSizesFormMarksTheStageAndReportsItsSelector)
{
    KLNGenericBVHBufferSizesSPI sizes;
    // The call answers false, yet it is not a silent refusal like the null-argument cases: the
    // stage is marked and the selector is recorded with this encoder as receiver. No builder is
    // needed for that, so none is made.
    EXPECT_FALSE(e4->writeGenericBVHStructureSizesOfAccelerationStructure_into(source.get(), &sizes));
    EXPECT_EQ(e4->stages(), kAccelerationStructure);
    EXPECT_EQ(e4->_bvh_builder, nullptr);
    const std::vector<KLNUnrecognizedSelectorRecord> recorded = KLNRecordedUnrecognizedSelectorsForTesting();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].receiver, e4.get());
    EXPECT_EQ(recorded[0].selector, "writeGenericBVHStructureSizesOfAccelerationStructure:into:");
}

// ---- build and refit -----------------------------------------------------------------------------------

TEST_F(ComputeKlnnextASTest, ABuildIsQueuedOnlyWithRoomForTheStructureAndItsScratch)
{
    const KLNPrimitiveAccelerationStructureDescriptor d = primitives({triangles(64)});
    Tarn::RayTracingGPUBuilderGen1::BuildPlan plan;
    // The plan gives the exact structure and scratch sizes for this descriptor, so the cases can
    // sit right at the limit without sizes written into the test.
    Tarn::RayTracingGPUBuilderGen1::planBuild(device.get(), Tarn::BVHDescriptor(3, d, false), plan);
    const uint64_t size = plan.structureSize, required = plan.allocator.requiredScratchSize();
    // The cases subtract 16 from both values, which are unsigned. Without these checks a small
    // plan would wrap round to a huge size and the short cases would no longer be short.
    ASSERT_GT(size, 16u);
    ASSERT_GT(required, 16u);
    const Ref<TarnSorrelFamilyBuffer> memory = newBuffer(size), shortMemory = newBuffer(size - 16);
    const Ref<TarnSorrelFamilyBuffer> scratch = newBuffer(required);
    const Ref<TestStructure> fits = TestStructure::make(memory.get(), 0, size);
    // The two short structures fail for different reasons. This one states 16 bytes too few over a
    // buffer that is large enough; the next states the full size over a buffer that is 16 bytes
    // too small. The object's size and the memory's size therefore both have to be checked.
    const Ref<TestStructure> smallObject = TestStructure::make(memory.get(), 0, size - 16);
    const Ref<TestStructure> smallMemory = TestStructure::make(shortMemory.get(), 0, size);
    const KLN4BufferRange whole{scratch->gpuAddress(), required};
    const KLN4BufferRange short16{scratch->gpuAddress(), required - 16};
    struct Case {
        const char* what;
        Structure* structure;
        KLN4BufferRange scratch;
        size_t queued;
    };
    // The count is cumulative because nothing is flushed between the cases. The accepted build
    // stays last, so that the refused ones can each expect 0.
    const Case cases[] = {
        {"structure object smaller than the build's size", smallObject.get(), whole, 0},
        {"structure memory smaller than the build's size", smallMemory.get(), whole, 0},
        {"scratch shorter than the layout", fits.get(), short16, 0},
        {"room for both", fits.get(), whole, 1},
    };
    for (const Case& c : cases) {
        e4->buildAccelerationStructure_descriptor_scratchBuffer(c.structure, &d, c.scratch);
        EXPECT_EQ(queuedBuilds(), c.queued) << c.what;
    }
    EXPECT_EQ(e4->stages(), kAccelerationStructure);
}

// In place or not is decided by the memory, not by comparing object pointers. Flags 0x2 mean in
// place; the same buffer at another offset or another buffer adds bit 0x10, giving 0x12.
TEST_F(ComputeKlnnextASTest, ARefitWithoutOptionsIsInPlaceUnlessTheDestinationHasOtherMemory)
{
    auto& builder = attach();
    const KLNPrimitiveAccelerationStructureDescriptor d = primitives({triangles(64)});
    // Same buffer, same offset, different object: the refit must count as in place, and the record
    // must still name this object as its destination. A null destination is replaced by the
    // source.
    const Ref<TestStructure> sameMemory = TestStructure::make(sourceBuffer.get(), kSourceOffset, 4096);
    const Ref<TestStructure> sameBufferElsewhere = TestStructure::make(sourceBuffer.get(), 8192, 4096);
    struct Case {
        const char* what;
        Structure* destination;
        Structure* target;
        uint32_t flags;
    };
    const Case cases[] = {
        {"nil destination", nullptr, source.get(), 0x2},
        {"the source itself", source.get(), source.get(), 0x2},
        {"another object over the same memory", sameMemory.get(), sameMemory.get(), 0x2},
        {"the same buffer at another offset", sameBufferElsewhere.get(), sameBufferElsewhere.get(), 0x12},
        {"another buffer", other.get(), other.get(), 0x12},
    };
    for (const Case& c : cases) {
        // Dropping the queue without encoding it makes index 0 the current case's record. It also
        // keeps the launch log empty for the check after the loop.
        builder.batches.clear();
        e4->refitAccelerationStructure_descriptor_destination_scratchBuffer_options(source.get(), &d, c.destination, range(0, 0), 0);
        ASSERT_EQ(builder.batches.size(), 1u) << c.what;
        ASSERT_EQ(builder.batches[0].refits.size(), 1u) << c.what;
        const Tarn::BVHRefit& r = builder.batches[0].refits[0];
        EXPECT_EQ(r.flags, c.flags) << c.what;
        EXPECT_EQ(r.source.get(), source.get()) << c.what;
        EXPECT_EQ(r.destination.get(), c.target) << c.what;
        // With no option bits the record carries no parameter memory. The next test shows the
        // other side, where the options bring a 128-byte block.
        EXPECT_EQ(r.params.gpuAddress, 0u) << c.what;
    }
    EXPECT_TRUE(launches.empty());
}

TEST_F(ComputeKlnnextASTest, TheFourArgumentRefitSetsEveryOption)
{
    auto& builder = attach();
    const KLNPrimitiveAccelerationStructureDescriptor d = primitives({triangles(64)});
    // The four-argument form gives the same record as every option bit set.
    e4->refitAccelerationStructure_descriptor_destination_scratchBuffer(source.get(), &d, other.get(), range(0, 0));
    ASSERT_EQ(builder.batches.size(), 1u);
    ASSERT_EQ(builder.batches[0].refits.size(), 1u);
    // The other buffer makes this refit out of place, so bit 0x10 is set as in the test above, and
    // the options add 0x4 and 0x8: together the 0x1c checked at the end. The value is kept aside
    // because the queue is cleared before the second form runs.
    const uint32_t four = builder.batches[0].refits[0].flags;
    EXPECT_NE(builder.batches[0].refits[0].params.gpuAddress, 0u);
    EXPECT_EQ(builder.batches[0].refits[0].params.length, 128u);
    builder.batches.clear();
    e4->refitAccelerationStructure_descriptor_destination_scratchBuffer_options(source.get(), &d, other.get(), range(0, 0),
                                                                               ~uint64_t{0});
    ASSERT_EQ(builder.batches.size(), 1u);
    ASSERT_EQ(builder.batches[0].refits.size(), 1u);
    EXPECT_EQ(builder.batches[0].refits[0].flags, four);
    // Out of place, both option bits.
    EXPECT_EQ(four & 0x1c, 0x1cu);
}

// ---- queued commands -----------------------------------------------------------------------------------

TEST_F(ComputeKlnnextASTest, ACopyQueuesItsPairAndANilDestinationQueuesTheSourceTwice)
{
    auto& builder = attach();
    e4->copyAccelerationStructure_toAccelerationStructure(source.get(), nullptr);
    e4->copyAccelerationStructure_toAccelerationStructure(other.get(), source.get());
    // The two copies may be in one batch or in several, so the pairs are gathered across all
    // batches. Sources and destinations are parallel lists matched by index; at() throws if the
    // destination list is the shorter one.
    std::vector<std::pair<Structure*, Structure*>> queued;
    for (const Tarn::DeferredBatch& b : builder.batches)
        for (size_t i = 0; i < b.copySources.size(); ++i) queued.push_back({b.copySources[i].get(), b.copyDestinations.at(i).get()});
    EXPECT_EQ(queued, (std::vector<std::pair<Structure*, Structure*>>{{source.get(), source.get()}, {other.get(), source.get()}}));
    EXPECT_TRUE(launches.empty());
    // Both encode when the encoder ends: one copy kernel each after its count kernel.
    finish4();
    EXPECT_EQ(kernels(), (std::vector<uint32_t>{131, 123, 131, 123}));
}

TEST_F(ComputeKlnnextASTest, ACompactedSizeWriteQueuesItsRecordAndTheEightBytesItWrites)
{
    auto& builder = attach();
    // The range's length beyond the 8 bytes is not read.
    e4->writeCompactedAccelerationStructureSize_toBuffer(source.get(), range(40, 1000));
    ASSERT_EQ(builder.batches.size(), 1u);
    const Tarn::DeferredBatch& b = builder.batches[0];
    ASSERT_EQ(b.compactedSizeWrites.size(), 1u);
    // The queue holds the GPU address of a record that was filled when the command was issued, so
    // its contents can be read before anything is launched.
    const uint64_t r = b.compactedSizeWrites[0];
    const uint64_t at = destination->gpuAddress() + 40;
    EXPECT_EQ(get64(r + 0), base());
    EXPECT_EQ(get64(r + 8), 4096u);
    EXPECT_EQ(get64(r + 16), at);
    // The record states 8 bytes although the caller's range was 1000 long: the size is that of the
    // value written, not of the room offered.
    EXPECT_EQ(get32(r + 24), 8u);
    EXPECT_EQ(get32(r + 28), 0u);
    EXPECT_EQ(get64(r + 32), 0u);
    EXPECT_EQ(*static_cast<const uint8_t*>(GantryGPUMemoryTranslate(r + 40)), 1u);
    // The batch also notes which bytes it will write, keyed by start address. The range is
    // half-open, from `at` up to but not including at + 8, and must cover the 8 bytes actually
    // written, not the caller's 1000.
    ASSERT_EQ(b.writes.count(at), 1u);
    ASSERT_EQ(b.writes.at(at).size(), 1u);
    EXPECT_EQ(b.writes.at(at)[0].start, at);
    EXPECT_EQ(b.writes.at(at)[0].end, at + 8);
    EXPECT_TRUE(launches.empty());
}

// ---- encoded at once -----------------------------------------------------------------------------------

TEST_F(ComputeKlnnextASTest, SerialisationEncodesAfterTheQueuedWork)
{
    attach();
    Structure* const referenced[] = {other.get()};
    struct Case {
        const char* what;
        std::function<void()> command;
        std::vector<uint32_t> kernels;
    };
    // Each expected list starts with 58, 57, the compaction queued at the top of the loop; the
    // rest is the command's own work. Both serialisations run the same kernels, while
    // deserialising an instance structure adds 131, 28 to the sequence for a primitive one.
    const std::vector<Case> cases = {
        {"serialize a primitive structure",
         [&] { e4->serializePrimitiveAccelerationStructure_toBuffer(source.get(), range(0, 4096)); },
         {58, 57, 174, 131, 123, 177, 131, 122}},
        {"serialize an instance structure",
         [&] { e4->serializeInstanceAccelerationStructure_referencedAccelerationStructures_toBuffer(source.get(), referenced, range(0, 4096)); },
         {58, 57, 174, 131, 123, 177, 131, 122}},
        {"deserialize a primitive structure",
         [&] { e4->deserializePrimitiveAccelerationStructure_fromBuffer(source.get(), range(0, 4096)); },
         {58, 57, 131, 121}},
        {"deserialize an instance structure",
         [&] { e4->deserializeInstanceAccelerationStructure_referencedAccelerationStructures_fromBuffer(source.get(), referenced, range(0, 4096)); },
         {58, 57, 131, 121, 131, 28}},
    };
    for (const Case& c : cases) {
        launches.clear();
        // Something has to be waiting in the queue, or the test could not show that the command
        // encodes earlier work before its own.
        e4->copyAndCompactAccelerationStructure_toAccelerationStructure(other.get(), source.get());
        c.command();
        EXPECT_EQ(kernels(), c.kernels) << c.what;
        EXPECT_TRUE(e4->_bvh_builder->batches.empty()) << c.what;
    }
}

TEST_F(ComputeKlnnextASTest, EachQueryRunsItsKernelWithOneThreadOverItsSlots)
{
    attach();
    // The serialized input lies at 512 and the results go to 64, so the two addresses cannot be
    // mistaken for each other in the slot checks.
    const KLN4BufferRange serialized = range(512, 1024);
    const uint64_t at = destination->gpuAddress() + 64;
    struct Case {
        const char* what;
        std::function<void()> command;
        uint32_t kernel;
        uint64_t slot0;
    };
    // Slot 0 is what the query reads and slot 1 where it writes. The serialized size starts 64
    // bytes into the structure, the deserialized size reads the serialized data and no structure
    // at all, and the other two start at the structure's first byte.
    const std::vector<Case> cases = {
        {"serialized size", [&] { e4->writeSerializedAccelerationStructureSize_toBuffer(source.get(), range(64, 8)); }, 175, base() + 64},
        {"deserialized size", [&] { e4->writeDeserializedAccelerationStructureSize_toBuffer(serialized, range(64, 8)); }, 176,
         serialized.address},
        {"generic sizes", [&] { e4->writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer(source.get(), range(64, 64)); }, 41,
         base()},
        {"traversal depth", [&] { e4->writeAccelerationStructureTraversalDepth_toBuffer(source.get(), range(64, 4)); }, 55, base()},
    };
    for (const Case& c : cases) {
        launches.clear();
        c.command();
        ASSERT_EQ(launches.size(), 1u) << c.what;
        EXPECT_EQ(launches[0].kernel, c.kernel) << c.what;
        // A direct launch: the thread count is known while encoding, so no count kernel runs first
        // and each query leaves exactly one entry in the log.
        EXPECT_FALSE(launches[0].indirect) << c.what;
        EXPECT_EQ(launches[0].slots[0], c.slot0) << c.what;
        EXPECT_EQ(launches[0].slots[1], at) << c.what;
    }
    // One thread in one threadgroup each, a barrier after each (the pass is concurrent).
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_FALSE(kicks.empty());
    // Keeps just the D and B letters of the stream's shape, so that other commands between them do
    // not matter. The search is for a substring because the pass may hold further launches or
    // barriers around the four queries.
    std::string launchesAndBarriers;
    for (char ch : shape(kicks[0]))
        if (ch == 'D' || ch == 'B') launchesAndBarriers += ch;
    EXPECT_NE(launchesAndBarriers.find("DBDBDBDB"), std::string::npos) << launchesAndBarriers;
}

TEST_F(ComputeKlnnextASTest, SerializationDataCarriesTheChipCodeAndFormatVersion)
{
    attach();
    e4->writeAccelerationStructureSerializationData_toBuffer(source.get(), range(128, 64));
    ASSERT_EQ(kernels(), std::vector<uint32_t>{178});
    const uint64_t r = launches[0].slots[21];
    // The addresses below are offsets from this slot, so a null record must end the test here. The
    // seven values read cover all 40 bytes of the record, with the words at 16, 24 and 36 expected
    // to be zero.
    ASSERT_NE(r, 0u);
    EXPECT_EQ(get64(r + 0), base());
    EXPECT_EQ(get64(r + 8), destination->gpuAddress() + 128);
    EXPECT_EQ(get64(r + 16), 0u);
    EXPECT_EQ(get32(r + 24), 0u);
    EXPECT_EQ(get32(r + 28), 0x53524C42u);  // the generation-3 GPU
    EXPECT_EQ(get32(r + 32), 0x3001002u);
    EXPECT_EQ(get32(r + 36), 0u);
}

TEST_F(ComputeKlnnextASTest, OneThreadCommandsRunAfterQueuedWorkAndRestoreThePipelineAndTable)
{
    const Ref<TarnSorrelFamilyArgumentTable_klnnext> table = newTable();
    ASSERT_TRUE(table);
    // Bound before the builder takes over, so there is a user table to return to. The builder's
    // launches replace both the table and the pipeline with their own.
    e4->setArgumentTable(table.get());
    attach();
    // Cleared, so that only the launches set bit 2 of the command's flags word.
    k->setCommand(DockyardDriverCommandLayout::flags, 0);
    e4->copyAndCompactAccelerationStructure_toAccelerationStructure(source.get(), other.get());
    e4->writeSerializedAccelerationStructureSize_toBuffer(source.get(), range(0, 8));
    EXPECT_EQ(kernels(), (std::vector<uint32_t>{58, 57, 175}));
    // A dispatch issued next by the user must see the user's state, so pipeline and table are
    // compared with the objects set earlier, not merely with whatever was current before the
    // launch.
    EXPECT_EQ(k->pipeline, &pipeline->_impl);
    EXPECT_EQ(e4->_impl->currentArgumentTable, table->_impl.get());
    EXPECT_NE(k->featureWord & 4, 0u);
    EXPECT_EQ(k->command(DockyardDriverCommandLayout::flags), 4u);
}

TEST_F(ComputeKlnnextASTest, WithoutATableOrPipelineTheBuilderTableStaysAndNothingIsRebound)
{
    // The fixture's encoder is ended and another opened. attach() has to come after that, because
    // the log belongs to the launcher of the encoder that is current.
    e4->endEncoding();
    open(false);
    auto& builder = attach();
    e4->writeAccelerationStructureTraversalDepth_toBuffer(source.get(), range(0, 4));
    ASSERT_EQ(kernels(), std::vector<uint32_t>{55});
    // With no user table or pipeline to put back, the last launch's state remains: the builder's
    // own table and the pipeline of kernel 55, the traversal-depth kernel just run.
    EXPECT_EQ(e4->_impl->currentArgumentTable, builder.argumentTable.get());
    EXPECT_EQ(k->pipeline, Tarn::RayTracingGPUBuilderGen1::getOrCreatePipeline(*device->_impl, 55));
}

TEST_F(ComputeKlnnextASTest, WithCaptureOnEachCommandsKernelsAreGroupedUnderItsLabel)
{
    attach();
    k->captureProgramAddresses = true;
    Structure* const referenced[] = {other.get()};
    struct Case {
        std::function<void()> command;
        const char* label;
    };
    const std::vector<Case> cases = {
        {[&] { e4->writeSerializedAccelerationStructureSize_toBuffer(source.get(), range(0, 8)); },
         "driver-write-serialized-acceleration-structure-size"},
        {[&] { e4->writeDeserializedAccelerationStructureSize_toBuffer(range(64, 64), range(0, 8)); },
         "driver-write-deserialized-acceleration-structure-size"},
        {[&] { e4->writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer(source.get(), range(0, 64)); },
         "driver-write-generic-bvh-structure-sizes-of-acceleration-structure"},
        {[&] { e4->writeAccelerationStructureTraversalDepth_toBuffer(source.get(), range(0, 4)); },
         "driver-write-acceleration-structure-traversal-depth"},
        // The serialization data shares the generic sizes' label.
        {[&] { e4->writeAccelerationStructureSerializationData_toBuffer(source.get(), range(0, 64)); },
         "driver-write-generic-bvh-structure-sizes-of-acceleration-structure"},
        {[&] { e4->serializeInstanceAccelerationStructure_referencedAccelerationStructures_toBuffer(source.get(), referenced, range(0, 4096)); },
         "driver-serialize-instance-acceleration-structure"},
        {[&] { e4->deserializePrimitiveAccelerationStructure_fromBuffer(source.get(), range(0, 4096)); },
         "driver-deserialize-primitive-acceleration-structure"},
    };
    for (const Case& c : cases) {
        launches.clear();
        // Counted for each case, because a command must add exactly one table however many kernels
        // it launches: one for a size query, several for a serialisation.
        const size_t before = k->commandTables.size();
        c.command();
        ASSERT_FALSE(launches.empty()) << c.label;
        for (const Tarn::BVHNextLaunchRecord& r : launches) EXPECT_EQ(r.label, std::optional<std::string>(c.label)) << r.kernel;
        EXPECT_EQ(k->commandTables.size(), before + 1) << c.label;
        // Back at zero after the command, so each group that was opened was also closed. A depth
        // left above zero would put later work into the wrong group.
        EXPECT_EQ(k->userCommandDepth, 0u) << c.label;
    }
    // Queued work encoded by a later command belongs to that command.
    launches.clear();
    e4->copyAndCompactAccelerationStructure_toAccelerationStructure(source.get(), other.get());
    EXPECT_TRUE(launches.empty());
    e4->writeAccelerationStructureTraversalDepth_toBuffer(source.get(), range(0, 4));
    ASSERT_EQ(kernels(), (std::vector<uint32_t>{58, 57, 55}));
    // The first launch is kernel 58 of the compaction, issued by an earlier command that launched
    // nothing. It carries the label of the command that forced it out.
    EXPECT_EQ(launches[0].label, std::optional<std::string>("driver-write-acceleration-structure-traversal-depth"));
}

TEST_F(ComputeKlnnextASTest, QueuedRefitsAndBuildsAreEncodedThroughTheLauncherWhenTheEncoderEnds)
{
    attach();
    const KLNPrimitiveAccelerationStructureDescriptor d = primitives({triangles(64)});
    e4->refitAccelerationStructure_descriptor_destination_scratchBuffer(source.get(), &d, other.get(), range(0, 0));
    Tarn::RayTracingGPUBuilderGen1::BuildPlan plan;
    Tarn::RayTracingGPUBuilderGen1::planBuild(device.get(), Tarn::BVHDescriptor(3, d, false), plan);
    const uint64_t required = plan.allocator.requiredScratchSize();
    const Ref<TarnSorrelFamilyBuffer> memory = newBuffer(plan.structureSize), scratch = newBuffer(required);
    const Ref<TestStructure> built = TestStructure::make(memory.get(), 0, plan.structureSize);
    // The build gets memory and scratch of its own, apart from the refit's two structures, and
    // both are sized from the plan because a build without enough room is not queued.
    e4->buildAccelerationStructure_descriptor_scratchBuffer(built.get(), &d, {scratch->gpuAddress(), required});
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(queuedBuilds(), 1u);
    finish4();
    // The refit first: its copy into the distinct destination (count kernel, copy), its passes; then the
    // build's triangle pairing and its kernels.
    EXPECT_EQ(kernels(), (std::vector<uint32_t>{131, 123, 96, 98, 100, 135, 137, 69, 76}));
}

// ---- the copies of builds and refits ----------------------------------------------------------------------

// Builds and refits whose descriptors carry per-primitive data, curves or motion instances, queued on the
// encoder and flushed through the launcher. Structures are built at offset 0 of buffers of their own and
// refitted in place at base().
class ComputeKlnnextASCopiesTest : public ComputeKlnnextASTest {
protected:
    void SetUp() override
    {
        ComputeKlnnextASTest::SetUp();
        if (HasFatalFailure()) return;
        // Holds the per-primitive data, the instance descriptors and the motion transforms. The
        // largest use is 100 elements of 512 bytes, 51200 bytes, which fits in these 65536.
        data = newBuffer(1 << 16);
    }
    // Boxes with `elementSize` bytes of per-primitive data each, read from `data`.
    KLNPrimitiveAccelerationStructureDescriptor boxesWithData(uint64_t count, uint64_t elementSize, uint64_t usage = 0)
    {
        KLNPrimitiveAccelerationStructureDescriptor d = primitives({boxes(count)}, usage);
        // The cast holds because the descriptor was just made from a single boxes() geometry. The
        // data fields belong to the geometry and not to the primitive descriptor, so they are set
        // through this reference.
        auto& g = static_cast<KLNAccelerationStructureBoundingBoxGeometryDescriptor&>(*d.geometryDescriptors[0]);
        g.primitiveDataElementSize = elementSize;
        g.setPrimitiveDataBuffer(Ref<KLNResource>(data.get()));
        return d;
    }
    // Four motion instances with five transforms at data + 0x100.
    KLNInstanceAccelerationStructureDescriptor motionInstances()
    {
        KLNInstanceAccelerationStructureDescriptor d = instances(4, KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion, 5);
        d.instanceDescriptorBuffer = Ref<KLNResource>(data.get());
        d.motionTransformBuffer = Ref<KLNResource>(data.get());
        d.motionTransformBufferOffset = 0x100;
        return d;
    }
    // Queues a build into a structure of its own (kept in `built`); the builder's queued record.
    const Tarn::DeferredBatch& build(const KLNAccelerationStructureDescriptor& d)
    {
        // Expects no other build to be waiting, so flush the previous one first. Each call
        // replaces `memory`, `scratch` and `built`, and later checks refer to the latest build.
        // The returned reference points into the builder's queue and ends with the flush: read the
        // addresses you need before it.
        Tarn::RayTracingGPUBuilderGen1::BuildPlan plan;
        Tarn::RayTracingGPUBuilderGen1::planBuild(device.get(), Tarn::BVHDescriptor(3, d, false), plan);
        const uint64_t required = plan.allocator.requiredScratchSize();
        memory = newBuffer(plan.structureSize);
        scratch = newBuffer(required);
        built = TestStructure::make(memory.get(), 0, plan.structureSize);
        e4->buildAccelerationStructure_descriptor_scratchBuffer(built.get(), &d, {scratch->gpuAddress(), required});
        EXPECT_EQ(queuedBuilds(), 1u);
        return e4->_bvh_builder->batches.back();
    }
    // Queues an in-place refit of `source`; the geometry resource buffer its record reads.
    uint64_t refit(const KLNAccelerationStructureDescriptor& d)
    {
        // Source and destination are the same, so no copy of the structure precedes the passes and
        // the kernel lists hold the refit's own work. The address is returned by value, as the
        // record itself is gone after a flush.
        e4->refitAccelerationStructure_descriptor_destination_scratchBuffer(source.get(), &d, source.get(), range(0, 0));
        const auto& batches = e4->_bvh_builder->batches;
        EXPECT_FALSE(batches.empty() || batches.back().refits.empty());
        // The expectation above does not stop the function, so the empty case is tested again here
        // and gives 0 instead of reading from an empty list.
        return batches.empty() || batches.back().refits.empty() ? 0 : batches.back().refits.back().geometryResources.gpuAddress;
    }
    // The one launch of `kernel` (null when there is none).
    const Tarn::BVHNextLaunchRecord* only(uint32_t kernel)
    {
        // A second launch of the same kernel is reported as a failure, but the search goes on and
        // returns the last one. The pointer leads into `launches` and is lost when that is cleared
        // or grows.
        const Tarn::BVHNextLaunchRecord* found = nullptr;
        for (const Tarn::BVHNextLaunchRecord& r : launches)
            if (r.kernel == kernel) {
                EXPECT_EQ(found, nullptr) << "kernel " << kernel << " twice";
                found = &r;
            }
        return found;
    }

    Ref<TarnSorrelFamilyBuffer> data, memory, scratch;
    Ref<TestStructure> built;
};

// Per-primitive data: small elements through kernel 128 over the structure (slot 5) and the geometry
// records (slot 12), after the build's or the refit's own kernels; elements above 256 bytes of a build
// that is neither fast nor refittable by one strided copy (kernel 126) from the data buffer.
TEST_F(ComputeKlnnextASCopiesTest, PerPrimitiveDataIsCopiedAfterBuildsAndRefits)
{
    attach();
    {
        const Tarn::DeferredBatch& b = build(boxesWithData(100, 4));
        // Taken before the flush, because `b` refers to the queued batch and the flush empties the
        // queue.
        const uint64_t records = b.smallBuilds[0].at(0).geometryResources.gpuAddress;
        e4->_bvh_builder->flush();
        ASSERT_EQ(kernels(), (std::vector<uint32_t>{69, 76, 128}));
        EXPECT_EQ(launches[2].slots[5], memory->gpuAddress());
        EXPECT_EQ(launches[2].slots[12], records);
    }
    launches.clear();
    {
        const uint64_t records = refit(boxesWithData(100, 4, KLNAccelerationStructureUsageRefit));
        e4->_bvh_builder->flush();
        ASSERT_EQ(kernels(), (std::vector<uint32_t>{96, 98, 128}));
        EXPECT_EQ(launches[2].slots[5], base());
        EXPECT_EQ(launches[2].slots[12], records);
    }
    launches.clear();
    {
        // 512 bytes per element is above the 256-byte limit and the usage is the default, so this
        // build takes the strided copy: 126 stands where 128 stood in the first block.
        build(boxesWithData(100, 512));
        e4->_bvh_builder->flush();
        ASSERT_EQ(kernels(), (std::vector<uint32_t>{69, 76, 126}));
        // The strided copy's record: 100 elements of 512 bytes from the data buffer into the structure at
        // the only geometry's offset (0); the structure's byte 136, where the data region's offset lies,
        // is the copy's second address.
        const uint64_t r = launches[2].slots[12];
        EXPECT_EQ(get64(r + 0), memory->gpuAddress());
        EXPECT_EQ(get64(r + 8), memory->gpuAddress() + 136);
        EXPECT_EQ(get64(r + 16), data->gpuAddress());
        // Count and element size are held by address, hence the double reads: the words at 32 and
        // 40 point to the values. With 100 and 512 the copy covers 51200 bytes.
        EXPECT_EQ(get64(get64(r + 32)), 100u);
        EXPECT_EQ(get32(get64(r + 40)), 512u);
    }
}

// Curves copy their control points (kernel 127: the structure at slot 5, its byte 152 at slot 11, the
// record at slot 12: the geometry records, one geometry, 40 control points, one keyframe); motion
// instances copy their transforms (kernel 56: the structure at 5, its byte 136 at 11, the record at 16:
// five packed 48-byte transforms at data + 0x100). A refit copies before its passes.
TEST_F(ComputeKlnnextASCopiesTest, CurvesAndMotionInstancesCopyTheirControlPointsAndTransforms)
{
    attach();
    const auto curves40 = primitives({curves(10, 40)}, KLNAccelerationStructureUsageRefit);
    // Kept from before the flush, to compare with the record the kernel receives, whose first word
    // must point at the same geometry records.
    const uint64_t curveRecords = refit(curves40);
    e4->_bvh_builder->flush();
    ASSERT_FALSE(launches.empty());
    EXPECT_EQ(launches[0].kernel, 127u);
    const Tarn::BVHNextLaunchRecord* points = only(127);
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(points->slots[5], base());
    EXPECT_EQ(points->slots[11], base() + 152);
    EXPECT_EQ(get64(points->slots[12] + 0), curveRecords);
    EXPECT_EQ(get32(points->slots[12] + 8), 1u);
    EXPECT_EQ(get32(points->slots[12] + 12), 40u);
    EXPECT_EQ(get32(points->slots[12] + 16), 1u);

    launches.clear();
    const auto moving = motionInstances();
    refit(moving);
    e4->_bvh_builder->flush();
    ASSERT_FALSE(launches.empty());
    EXPECT_EQ(launches[0].kernel, 56u);
    const Tarn::BVHNextLaunchRecord* transforms = only(56);
    ASSERT_NE(transforms, nullptr);
    EXPECT_EQ(transforms->slots[5], base());
    EXPECT_EQ(transforms->slots[11], base() + 136);
    const uint64_t r = transforms->slots[16];
    // The transforms' own offset of 0x100 must be added to the buffer's address; the instance
    // descriptors share that buffer and start at its beginning. The count is behind an address at
    // byte 8, while the 48-byte stride is stored in the record at byte 20.
    EXPECT_EQ(get64(r + 0), data->gpuAddress() + 0x100);
    EXPECT_EQ(get32(get64(r + 8)), 5u);
    EXPECT_EQ(get32(r + 20), 48u);
    EXPECT_EQ(get32(r + 24) & 0xFFFF, 1u);  // packed, row-major

    // Top-down builds of both kinds run to their closing kernel (182), the copy among the encoding's last
    // steps and into the built structure.
    struct Case {
        const char* name;
        // A function and not a finished batch, so that each build is queued inside the loop, after
        // the log was cleared. Queued in the table itself, both would wait at once and build()'s
        // check for a single one would fail.
        std::function<const Tarn::DeferredBatch&()> queue;
        uint32_t copy;
        uint64_t tailOffset;  // of the structure, at slot 11
    };
    const Case cases[] = {
        {"curves", [&]() -> const Tarn::DeferredBatch& { return build(curves40); }, 127, 152},
        {"motion instances", [&]() -> const Tarn::DeferredBatch& { return build(moving); }, 56, 136},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launches.clear();
        const Tarn::DeferredBatch& b = c.queue();
        ASSERT_EQ(b.topDownBuilds.size(), 1u);
        // Copied out now, since the flush below ends the batch that `b` refers to.
        const uint64_t counters = b.topDownBuilds[0].counters.gpuAddress;
        e4->_bvh_builder->flush();
        ASSERT_FALSE(launches.empty());
        EXPECT_EQ(launches.back().kernel, 182u);
        const Tarn::BVHNextLaunchRecord* copy = only(c.copy);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->slots[5], memory->gpuAddress());
        EXPECT_EQ(copy->slots[11], memory->gpuAddress() + c.tailOffset);
        // The level prefix sums count by the GPU's word at byte 28 of the build's counters.
        size_t sums = 0;
        // How many levels a build has is left open: any number of prefix sums above zero will do,
        // but each one has to take its count from byte 28 of this build's counters.
        for (const Tarn::BVHNextLaunchRecord& l : launches)
            if (l.kernel == Tarn::kBVHKernelPrefixSum) {
                ++sums;
                EXPECT_EQ(l.slots[11], counters + 28);
            }
        EXPECT_GT(sums, 0u);
    }
}

// With capture on, work queued by commands and flushed outside any command (at the end of encoding)
// is captured under the builder's own label of its kind, one command array per section.
TEST_F(ComputeKlnnextASCopiesTest, WorkFlushedOutsideACommandIsCapturedUnderTheBuildersLabel)
{
    attach();
    k->captureProgramAddresses = true;
    refit(boxesWithData(100, 4, KLNAccelerationStructureUsageRefit));
    build(boxesWithData(100, 4));
    const size_t before = k->commandTables.size();
    // Called on the builder directly, with no encoder command around it, so no command label is in
    // force and the builder has to supply one.
    e4->_bvh_builder->flush();
    ASSERT_EQ(kernels(), (std::vector<uint32_t>{96, 98, 128, 69, 76, 128}));
    // The first three launches, 96, 98 and 128, are the refit's and the next three, 69, 76 and
    // 128, the build's. Kernel 128 occurs in both, so the label depends on the section and not on
    // the kernel.
    for (size_t i = 0; i < launches.size(); ++i)
        EXPECT_EQ(launches[i].label, std::optional<std::string>(i < 3 ? "driver-refit-acceleration-structure"
                                                                       : "driver-build-acceleration-structure"))
            << i;
    // Two sections, two new tables, although six kernels were launched.
    EXPECT_EQ(k->commandTables.size(), before + 2);
    EXPECT_EQ(k->userCommandDepth, 0u);
    EXPECT_FALSE(k->currentCommandLabel);

    // Before a dispatch that settles an owed barrier, outside the dispatch's own command.
    launches.clear();
    build(boxesWithData(100, 4));
    // The barrier is only noted here; the build stays queued until the dispatch needs it settled.
    // The user's dispatch does not pass through the builder's launcher, so the log afterwards
    // holds the build's three kernels alone.
    e4->barrierAfterEncoderStages_beforeEncoderStages_options(kAccelerationStructure, kDispatch, 0);
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    ASSERT_EQ(kernels(), (std::vector<uint32_t>{69, 76, 128}));
    for (const Tarn::BVHNextLaunchRecord& l : launches)
        EXPECT_EQ(l.label, std::optional<std::string>("driver-build-acceleration-structure")) << l.kernel;
    EXPECT_FALSE(k->currentCommandLabel);

    // At the end of encoding as well.
    launches.clear();
    build(boxesWithData(100, 4));
    finish4();
    ASSERT_EQ(kernels(), (std::vector<uint32_t>{69, 76, 128}));
    for (const Tarn::BVHNextLaunchRecord& l : launches)
        EXPECT_EQ(l.label, std::optional<std::string>("driver-build-acceleration-structure")) << l.kernel;
}

// ---- the generic BVH export ----------------------------------------------------------------------------

class ComputeKlnnextExportTest : public ComputeKlnnextASTest {
protected:
    void SetUp() override
    {
        ComputeKlnnextASTest::SetUp();
        if (HasFatalFailure()) return;
        for (auto& b : outputs) b = newBuffer(4096);
        request.setHeaderBuffer(outputs[0]);
        // The header, inner-node and geometry offsets differ from one another, so an offset bound
        // to the wrong slot shows up in the checks of the last launch.
        request.setHeaderBufferOffset(0x10);
        request.setInnerNodeBuffer(outputs[1]);
        request.setInnerNodeBufferOffset(0x20);
        request.setLeafNodeBuffer(outputs[2]);
        request.setPrimitiveBuffer(outputs[3]);
        // No geometry buffer: its offset alone is bound.
        request.setGeometryBufferOffset(0x40);
        request.setInstanceTransformBuffer(outputs[4]);
        request.setVersion(KLNGenericBVHHeaderVersion1_0);
    }
    // The export's kernels for version index v without per-primitive data or control points.
    static std::vector<uint32_t> plainExport(uint32_t v)
    {
        // Three kernels open the export, 31 passes of seven follow and five close it: 3 + 217 + 5
        // = 225 launches. The version index shifts two of them, 30 + v at the start and 46 + v
        // near the end. Leaving out the 131s, which are the count kernels, gives 3 + 155 + 3 =
        // 161.
        std::vector<uint32_t> want = {30 + v, 43, 44};
        for (int pass = 0; pass < 31; ++pass) want.insert(want.end(), {131, 45, 42, 131, 52, 43, 44});
        want.insert(want.end(), {131, 46 + v, 131, 54, 53});
        return want;
    }
    Ref<TarnSorrelFamilyBuffer> outputs[5];
    KLNGenericBVHBuffersSPI request;
};

TEST_F(ComputeKlnnextExportTest, WithoutOptionalBuffersTheExportRuns161KernelSteps)
{
    attach();
    EXPECT_TRUE(e4->writeGenericBVHStructureOfAccelerationStructure_into(source.get(), &request));
    const std::vector<uint32_t> got = kernels();
    EXPECT_EQ(got, plainExport(0));
    // Counts the steps apart from the count kernels, as a cross-check of the list above that does
    // not depend on how plainExport builds it.
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [](uint32_t k) { return k != 131; }), 161);
    ASSERT_FALSE(launches.empty());
    const Tarn::BVHNextLaunchRecord& last = launches.back();
    EXPECT_EQ(last.slots[7], base());
    EXPECT_EQ(last.slots[10], outputs[0]->gpuAddress() + 0x10);
    EXPECT_EQ(last.slots[11], outputs[1]->gpuAddress() + 0x20);
    EXPECT_EQ(last.slots[12], outputs[2]->gpuAddress());
    EXPECT_EQ(last.slots[13], outputs[3]->gpuAddress());
    // The request names no geometry buffer, so the bound value is 0 plus the offset of 0x40, not a
    // usable address.
    EXPECT_EQ(last.slots[14], 0x40u);
    EXPECT_EQ(last.slots[15], outputs[4]->gpuAddress());
    EXPECT_EQ(last.slots[16], 0u);
    EXPECT_EQ(last.slots[17], 0u);
    // Slot 8 holds the address of the version record, so its value is read through get64: 0x100
    // for version 1.0.
    EXPECT_EQ(get64(last.slots[8]), 0x100u);
    // Every pass reads a version record of its own.
    EXPECT_NE(launches[0].slots[8], last.slots[8]);
}

TEST_F(ComputeKlnnextExportTest, TheVersionChoosesTheKernelsAndOneAboveFiveHasNone)
{
    attach();
    struct Case {
        uint64_t version;
        bool answer;
        uint32_t v;
    };
    // The low byte of the version is the index: 0x105 gives kernels 35 and 51, 0x102 gives 32 and
    // 48. Index 5 is the last accepted one, so 0x106 tests the edge and 0x1ff the far end. The `v`
    // of a refused case is not used.
    const Case cases[] = {{0x105, true, 5}, {0x102, true, 2}, {0x106, false, 0}, {0x1ff, false, 0}};
    for (const Case& c : cases) {
        launches.clear();
        request.setVersion(c.version);
        EXPECT_EQ(e4->writeGenericBVHStructureOfAccelerationStructure_into(source.get(), &request), c.answer) << c.version;
        // A refused version must leave no launches at all, so the check of the version has to come
        // before the first kernel and not at the first one that depends on it.
        EXPECT_EQ(kernels(), c.answer ? plainExport(c.v) : std::vector<uint32_t>{}) << c.version;
    }
}

TEST_F(ComputeKlnnextExportTest, PerPrimitiveDataIsCopiedByCountThenByElements)
{
    attach();
    const Ref<TarnSorrelFamilyBuffer> data = newBuffer(4096);
    request.setPerPrimitiveDataBuffer(data);
    request.setPerPrimitiveDataBufferOffset(0x30);
    EXPECT_TRUE(e4->writeGenericBVHStructureOfAccelerationStructure_into(source.get(), &request));
    std::vector<uint32_t> want = plainExport(0);
    // The copies go in front of the closing kernel 53, so the list ends 54, 126, 131, 126, 53.
    // Counted from the end, the first copy is at size - 4 and the second at size - 2, which is how
    // their records are found below. The 131 between them prepares the second copy from the count
    // the first one wrote.
    want.insert(want.end() - 1, {126, 131, 126});
    ASSERT_EQ(kernels(), want);
    // The strided copies' records (slot 12): the count read at 0x28 from the offset at 0x70, then the
    // 4-byte words from the offset at 0x88 into the buffer at its offset.
    const uint64_t countCopy = launches[want.size() - 4].slots[12], dataCopy = launches[want.size() - 2].slots[12];
    EXPECT_EQ(get64(countCopy + 16), base() + 0x28);
    EXPECT_EQ(get64(countCopy + 24), base() + 0x70);
    EXPECT_EQ(get64(dataCopy + 0), data->gpuAddress() + 0x30);
    EXPECT_EQ(get64(dataCopy + 16), base());
    EXPECT_EQ(get64(dataCopy + 24), base() + 0x88);
    // The elements are counted by what the first copy wrote.
    EXPECT_EQ(get64(dataCopy + 32), get64(countCopy + 0));
    // The closing kernel sees the structure and the inner nodes again.
    EXPECT_EQ(launches.back().slots[7], base());
    EXPECT_EQ(launches.back().slots[11], outputs[1]->gpuAddress() + 0x20);
}

}  // namespace
}  // namespace TarnTest
