// Indirect dispatches of the classic compute encoder and the threadgroup-size optimisations: the CPU
// optimisation of direct launches, the optimisation kernel's parameter entries, count and output
// records, its batching in concurrent passes and the no-op words of an interval no dispatch used,
// read back from the kick and decoded by field.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "compute/compute_context.h"
#include "compute/compute_dispatch.h"
#include "compute/compute_indirect_dispatch.h"
#include "compute/compute_pipeline.h"
#include "compute/tarn_compute_pipeline.h"
#include "compute/compute_encoder.h"
#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "memory/tarna_buffer.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/compute_pipeline_state.h"
#include "programs/driver_programs.h"
#include "programs/variants/compute_program_variant.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_queue.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/compute/compute_pass_fixture.h"

namespace TarnTest {
namespace {

using R = Tarn::TarnComputeCommandRec;
using E = Tarn::TGOptEntryLayout;
using A = Tarn::ComputeDriverArgumentTable;
constexpr uint32_t kPool = Tarn::kDataBufferPoolComputeControlStream;
constexpr uint64_t kOffset = 64;

uint64_t fieldOf(const uint8_t* record, size_t size, const SysRecordField& f)
{
    return sysRecordGet(std::span<const uint8_t>(record, size), f).value_or(~uint64_t{0});
}
uint32_t wordAt(const uint8_t* at)
{
    uint32_t w;
    std::memcpy(&w, at, 4);
    return w;
}

// A compiled kernel bound on a classic encoder of either dispatch type; the device's optimisation
// kernel is a driver pipeline over the same variant (its launches are told apart by their form: the
// kernel's are direct thread launches).
class ComputeIndirectTest : public ComputePassTest {
protected:
    void SetUp() override
    {
        ComputePassTest::SetUp();
        if (HasFatalFailure()) return;
        variant = pipeline->_impl.getComputeVariant();
        ASSERT_NE(variant, nullptr);
        variant->imageblockFlag = true;  // the kernel allows threadgroup-size optimisation
        auto kernel = std::make_unique<Tarn::ComputePipeline>();
        // Mend: a driver pipeline takes its variant's threadgroup limit (with none, every thread launch of
        // the kernel was refused).
        kernel->setComputeVariant(variant, false);
        device->_impl->driverPrograms().tgSizeOptPipeline = std::move(kernel);
        buffer = device->newBufferWithLength_options(4096, 0);
    }
    void TearDown() override
    {
        drainQueue();
        if (device) device->_impl->driverPrograms().tgSizeOptPipeline.reset();
        buffer = nullptr;
        ComputePassTest::TearDown();
    }
    // A new command buffer and encoder (the pass begins with the encoder), the kernel bound.
    void open(uint64_t dispatchType, bool bind = true, uint32_t substreams = 0)
    {
        newQueueCommandBuffer();
        takeEncoder(substreams ? cb->computeCommandEncoderWithDispatchType_substreamCount(dispatchType, substreams)
                               : cb->computeCommandEncoderWithDispatchType(dispatchType),
                    bind);
    }
    static size_t countOf(const DockyardKickDump& d, const std::string& name)
    {
        size_t n = 0;
        for (const DockyardDecodedToken& t : d.tokens) n += t.name == name;
        return n;
    }
    // The GPU address a launch of the indirect-threads form reads its arguments from.
    static uint64_t indirectAddress(const DockyardKickDump& d, size_t nth)
    {
        return (d.field("cdm.instanceIndirectThreads", "indirectAddressHigh", nth).value_or(0) << 32) |
               d.field("cdm.instanceIndirectThreads", "indirectAddressLow", nth).value_or(0);
    }
    uint64_t bufferAddress() const { return buffer->_res.gpuAddress; }
    void indirectThreadgroups(const uint32_t threads[3])
    {
        encoder->dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(buffer.get(), kOffset, threads);
    }
    void indirectThreads() { encoder->dispatchThreadsWithIndirectBuffer_indirectBufferOffset(buffer.get(), kOffset); }

    Tarn::ComputeProgramVariant* variant = nullptr;
    Ref<TarnSorrelFamilyBuffer> buffer;
};

// ---- the CPU optimisation of direct launches ----

TEST(ComputeThreadgroupOptimization, GrowsThreadgroupsToWholeGroupsWithoutLosingOccupancy)
{
    struct Case {
        const char* name;
        uint32_t threads[3], grid[3];
        uint16_t maxThreads;
        std::array<uint32_t, 3> expected;
    };
    const Case cases[] = {
        // 8 -> 16 -> 32 (occupancy 0.25, 0.5, 1.0).
        {"8 of 1000 threads", {8, 1, 1}, {1000, 1, 1}, 1024, {32, 1, 1}},
        {"already 32", {32, 1, 1}, {1000, 1, 1}, 1024, {32, 1, 1}},
        // Equal x and y candidates (32 each): the threadgroup's own largest axis, x, grows.
        {"4 by 4", {4, 4, 1}, {64, 64, 1}, 1024, {8, 4, 1}},
        // 16 threads on x would pass the grid's 10.
        {"grid too small", {8, 1, 1}, {10, 1, 1}, 1024, {8, 1, 1}},
        {"maximum 8", {8, 1, 1}, {1000, 1, 1}, 8, {8, 1, 1}},
        // 208 threads fill 14 * 208 = 2912 of 3072 resident threads, fewer than 15 * 200 = 3000.
        {"occupancy would drop", {200, 1, 1}, {1000, 1, 1}, 1024, {200, 1, 1}},
        {"no thread", {0, 1, 1}, {1000, 1, 1}, 1024, {0, 1, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Tarn::optimizeThreadgroupSize(k.threads, k.grid, k.maxThreads, 3072), k.expected);
    }
}

TEST_F(ComputeIndirectTest, ADirectThreadDispatchOf8ThreadsLaunchesThreadgroupsOf32)
{
    open(KLNDispatchTypeSerial);
    const uint32_t grid[3] = {1000, 1, 1}, threads[3] = {8, 1, 1};
    encoder->dispatchThreads_threadsPerThreadgroup(grid, threads);
    EXPECT_EQ(c->driverArgs->words[A::kThreadsPerThreadgroupWord], 32u);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(d.field("cdm.instanceDirect", "gridX"), 1000u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "threadsX"), 32u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "threadsY"), 1u);
}

// A threadgroup dispatch the optimisation leaves as it is still launches in the thread form.
TEST_F(ComputeIndirectTest, AnOptimisedThreadgroupDispatchTakesTheThreadForm)
{
    open(KLNDispatchTypeSerial);
    const uint32_t groups[3] = {4, 1, 1}, threads[3] = {32, 1, 1};
    encoder->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_EQ(c->command(R::dispatchKind), 2u);
    const DockyardKickDump d = finish();
    EXPECT_EQ(d.field("cdm.instanceDirect", "gridX"), 128u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "threadsX"), 32u);
}

// ---- the optimisation kernel ----

TEST_F(ComputeIndirectTest, ASerialIndirectDispatchGetsAKernelOfItsOwnWithOneEntry)
{
    open(KLNDispatchTypeSerial);
    EXPECT_EQ(c->tgOptCount, nullptr);  // serial passes keep no kernel of their own
    // A compressed texture in the flush mask: neither the kernel nor the dispatch writes a texture, so
    // neither fence flushes and byte 0x24a stays 0.
    Tarn::ComputeUserArgumentTable::TextureEntry texture{};
    c->setTextureInternal(&texture, buffer.get(), 1);
    c->userTable.flushTextures[0] = c->userTable.compressedTextures[0] = 1u << 1;
    const uint32_t threads[3] = {8, 2, 1};
    indirectThreadgroups(threads);
    EXPECT_EQ(c->computeCommand[0x24a], 0u);
    const auto* entry = reinterpret_cast<const uint8_t*>(c->driverArgs->slotCPUAddress(Tarn::kTGOptSlotParameters));
    const auto* count = reinterpret_cast<const uint8_t*>(c->driverArgs->slotCPUAddress(Tarn::kTGOptSlotCount));
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(fieldOf(count, Tarn::TGOptCountLayout::kSize, Tarn::TGOptCountLayout::entries), 1u);
    struct Field {
        SysRecordField f;
        uint64_t value;
    };
    const Field fields[] = {{E::argumentsAddress, bufferAddress() + kOffset}, {E::threadsX, 8}, {E::threadsY, 2}, {E::threadsZ, 1},
                            {E::maxThreadsPerThreadgroup, variant->max_total_threads_per_threadgroup},
                            {E::threadCapacity, 3072}, {E::slotsPerCore, 96}, {E::gpuThreadgroupSlots, c->coreScratch},
                            {E::threadDispatch, 0}};
    for (const Field& f : fields) EXPECT_EQ(fieldOf(entry, E::kSize, f.f), f.value) << f.f.name;
    const uint64_t output = fieldOf(entry, E::kSize, E::outputAddress);

    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    std::vector<std::string> names;
    for (const DockyardDecodedToken& t : d.tokens) names.push_back(t.name);
    // The kernel (96 threads in groups of 32) and its fence, then the dispatch and its fence.
    EXPECT_EQ(names, (std::vector<std::string>{"cdm.instanceDirect", "cdm.control", "cdm.instanceIndirectThreads", "cdm.control",
                                               "cdm.end"}))
        << d.text();
    EXPECT_EQ(d.field("cdm.instanceDirect", "gridX"), 96u);
    EXPECT_EQ(d.field("cdm.instanceDirect", "threadsX"), 32u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(d.field("cdm.control", "barrierFlush", i), 0u) << i;
    // The dispatch reads the kernel's output record.
    EXPECT_EQ(indirectAddress(d, 0), output);
}

TEST_F(ComputeIndirectTest, AThreadDispatchEntryHasNoThreadgroupAndTheThreadFlag)
{
    open(KLNDispatchTypeConcurrent);
    indirectThreads();
    ASSERT_NE(c->tgOptParameters, nullptr);
    EXPECT_EQ(fieldOf(c->tgOptCount, Tarn::TGOptCountLayout::kSize, Tarn::TGOptCountLayout::entries), 1u);
    const uint8_t* entry = c->tgOptParameters;
    EXPECT_EQ(fieldOf(entry, E::kSize, E::argumentsAddress), bufferAddress() + kOffset);
    EXPECT_EQ(fieldOf(entry, E::kSize, E::threadsX) | fieldOf(entry, E::kSize, E::threadsY) | fieldOf(entry, E::kSize, E::threadsZ), 0u);
    EXPECT_EQ(fieldOf(entry, E::kSize, E::threadDispatch), 1u);
    // Mend: the kernel's read of the arguments is known to the seams of coalesced encoders.
    ASSERT_NE(c->coalescingTracker, nullptr);
    EXPECT_EQ(c->coalescingTracker->pendingResources[buffer->_res.kernelId], 1u);
    finish();
}

TEST_F(ComputeIndirectTest, NinetySevenOptimisedDispatchesOfAConcurrentIntervalGetTwoKernels)
{
    open(KLNDispatchTypeConcurrent);
    const uint8_t* firstCount = c->tgOptCount;
    ASSERT_NE(firstCount, nullptr);
    for (int i = 0; i < 97; ++i) indirectThreads();
    EXPECT_EQ(fieldOf(firstCount, Tarn::TGOptCountLayout::kSize, Tarn::TGOptCountLayout::entries), 96u);
    ASSERT_NE(c->tgOptCount, firstCount);
    EXPECT_EQ(fieldOf(c->tgOptCount, Tarn::TGOptCountLayout::kSize, Tarn::TGOptCountLayout::entries), 1u);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(countOf(d, "cdm.instanceDirect"), 2u);
    EXPECT_EQ(countOf(d, "cdm.instanceIndirectThreads"), 97u);
    // One barrier after each kernel and the extra one that closes the first 96.
    EXPECT_EQ(countOf(d, "cdm.control"), 3u);
    std::vector<std::string> names;
    for (const DockyardDecodedToken& t : d.tokens)
        if (names.empty() || names.back() != t.name) names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"cdm.instanceDirect", "cdm.control", "cdm.instanceIndirectThreads", "cdm.control",
                                               "cdm.instanceDirect", "cdm.control", "cdm.instanceIndirectThreads", "cdm.end"}));
}

TEST_F(ComputeIndirectTest, AnIntervalNoDispatchUsedBecomesNoOpWords)
{
    open(KLNDispatchTypeConcurrent);
    uint8_t* token = c->tgOptInstanceToken;
    uint8_t* fence = c->tgOptFenceToken;
    ASSERT_NE(token, nullptr);
    ASSERT_NE(fence, nullptr);
    EXPECT_EQ(fence, token + 40);
    EXPECT_NE(wordAt(token), 0x60000000u);
    EXPECT_EQ(wordAt(fence), 0x60000160u);
    // The API's barrier, then the next interval's kernel.
    c->encodeBarrier(kPool, 0, false, false);
    c->barrierFlushFlag = 0;
    c->insertPassTGOptKernel(kPool);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(wordAt(token + 4 * i), 0x60000000u) << i;
    EXPECT_EQ(wordAt(fence), 0x60000000u);
    EXPECT_EQ(wordAt(fence + 4), 0x60000160u);  // the API's barrier stays
    indirectThreads();
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(countOf(d, "cdm.instanceDirect"), 1u);
    EXPECT_EQ(countOf(d, "cdm.instanceIndirectThreads"), 1u);
}

// The pass's kernel is work only for the dispatches that use it: a kick with nothing else is skipped.
TEST_F(ComputeIndirectTest, APassEndingWithAnUnusedKernelPatchesItAndSkipsTheKick)
{
    open(KLNDispatchTypeConcurrent);
    uint8_t* token = c->tgOptInstanceToken;
    uint8_t* fence = c->tgOptFenceToken;
    ASSERT_NE(token, nullptr);
    EXPECT_FALSE(c->dispatchedSinceBegin);
    Tarn::TarnStreamHardwareCommandRec* rec = c->record();
    ASSERT_NE(rec, nullptr);
    // The encoder's end is deferred to the commit; the pool memory stays until the work completes.
    finish();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(wordAt(token + 4 * i), 0x60000000u) << i;
    EXPECT_EQ(wordAt(fence), 0x60000000u);
    EXPECT_EQ(rec->get(R::skip), 1u);
}

// A kick that ends with a used kernel keeps it; the next kick begins with a kernel of its own.
TEST_F(ComputeIndirectTest, ARestartKeepsAUsedKernelAndBeginsANewOne)
{
    open(KLNDispatchTypeConcurrent);
    uint8_t* token = c->tgOptInstanceToken;
    indirectThreads();
    c->restartComputePass(kPool);
    EXPECT_NE(wordAt(token), 0x60000000u);
    ASSERT_NE(c->tgOptCount, nullptr);
    EXPECT_NE(c->tgOptInstanceToken, token);
    EXPECT_EQ(fieldOf(c->tgOptCount, Tarn::TGOptCountLayout::kSize, Tarn::TGOptCountLayout::entries), 0u);
    finish();
}

// A launch that restarts the pass (its resource list is full) meets the new kick's kernel in the middle
// of its encoding: it still launches with its own slots and threadgroup words.
TEST_F(ComputeIndirectTest, ALaunchThatRestartsThePassKeepsItsOwnWords)
{
    open(KLNDispatchTypeConcurrent);
    indirectThreads();
    uint8_t* parameters = c->tgOptParameters;
    ASSERT_NE(parameters, nullptr);
    c->resourceList->capacity = c->resourceList->entries.size();
    indirectThreads();
    EXPECT_NE(c->tgOptParameters, parameters);  // the new kick began with a kernel of its own
    const uint64_t output = fieldOf(parameters + E::kSize, E::kSize, E::outputAddress);
    EXPECT_EQ(c->driverArgs->slotAddress(Tarn::kIndirectSlotArguments), output);
    EXPECT_EQ(c->driverArgs->words[A::kThreadsPerThreadgroupWord], 1u);
    EXPECT_EQ(c->pipeline, &pipeline->_impl);
    c->resourceList->capacity = GantryResourceList::kDefaultCapacity;
    encoder->endEncoding();
    cb->commit();
}

// Mend: a kernel inserted while no pipeline is bound leaves none bound, so a later dispatch is not a
// launch of the driver's kernel.
TEST_F(ComputeIndirectTest, AKernelInsertedWithoutAPipelineLeavesNoneBound)
{
    open(KLNDispatchTypeConcurrent, false);
    ASSERT_NE(c->tgOptCount, nullptr);
    EXPECT_EQ(c->pipeline, nullptr);
    const uint32_t grid[3] = {64, 1, 1}, threads[3] = {32, 1, 1};
    EXPECT_EQ(c->dispatchThreads(grid, threads), 0u);
    encoder->endEncoding();
    cb->commit();
}

// The kernel's launch keeps what the launch being encoded has bound: the user's slots stay to be
// made resident, and the indirect slots keep their records.
TEST_F(ComputeIndirectTest, AKernelInsertionKeepsTheBoundSlots)
{
    open(KLNDispatchTypeConcurrent);
    encoder->setBuffer_offset_atIndex(buffer.get(), 0, 2);
    c->bindDriverSlot(Tarn::kIndirectSlotThreadgroupSize, 0x1230, nullptr, nullptr);
    const uint32_t threads[3] = {8, 2, 1};
    Tarn::setDirectThreadGrid(*c->driverArgs, std::array<uint32_t, 3>{0, 0, 0}.data(), threads);
    c->insertPassTGOptKernel(kPool);
    EXPECT_NE(c->boundBufferMask[0] & (uint64_t{1} << 2), 0u);
    EXPECT_NE(c->dirtyFlags & 1, 0);
    EXPECT_EQ(c->driverArgs->slotAddress(Tarn::kIndirectSlotThreadgroupSize), 0x1230u);
    EXPECT_EQ(c->driverArgs->words[A::kThreadsPerThreadgroupWord + 1], 2u);
    EXPECT_EQ(c->pipeline, &pipeline->_impl);
    finish();
}

// ---- the plain path ----

TEST_F(ComputeIndirectTest, LaunchesTheKernelCannotServeTakeThePlainPath)
{
    struct Case {
        const char* name;
        uint64_t dispatchType;
        uint32_t substreams;
        std::function<void(Tarn::ComputeProgramVariant&)> configure;
    };
    const Case cases[] = {
        {"no optimisation allowed", KLNDispatchTypeSerial, 0, [](Tarn::ComputeProgramVariant& v) { v.imageblockFlag = false; }},
        {"static threadgroup memory", KLNDispatchTypeConcurrent, 0,
         [](Tarn::ComputeProgramVariant& v) { v.static_threadgroup_memory_length = 16; }},
        {"concurrent with substreams", KLNDispatchTypeConcurrent, 2, [](Tarn::ComputeProgramVariant&) {}},
    };
    // 32 threads: the indirect threadgroup form keeps the multiple-of-32 rule.
    const uint32_t threads[3] = {16, 2, 1};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        variant->imageblockFlag = true;
        variant->static_threadgroup_memory_length = 0;
        k.configure(*variant);
        open(k.dispatchType, true, k.substreams);
        indirectThreadgroups(threads);
        const auto* record = reinterpret_cast<const uint8_t*>(c->driverArgs->slotCPUAddress(Tarn::kIndirectSlotThreadgroupSize));
        ASSERT_NE(record, nullptr);
        using T = Tarn::IndirectThreadgroupSizeLayout;
        EXPECT_EQ(fieldOf(record, T::kSize, T::threadsX), 16u);
        EXPECT_EQ(fieldOf(record, T::kSize, T::threadsY), 2u);
        EXPECT_EQ(fieldOf(record, T::kSize, T::threadsZ), 1u);
        EXPECT_EQ(c->driverArgs->slotAddress(Tarn::kIndirectSlotArguments), bufferAddress() + kOffset);
        EXPECT_EQ(c->driverArgs->words[A::kThreadsPerGridWord], 0u);
        const DockyardKickDump d = finish();
        ASSERT_TRUE(d.ok()) << d.text();
        EXPECT_EQ(countOf(d, "cdm.instanceDirect"), 0u) << d.text();
        const uint64_t address = (d.field("cdm.instanceIndirectThreadgroups", "indirectAddressHigh").value_or(0) << 32) |
                                 d.field("cdm.instanceIndirectThreadgroups", "indirectAddressLow").value_or(0);
        EXPECT_EQ(address, bufferAddress() + kOffset);
        EXPECT_EQ(d.field("cdm.instanceIndirectThreadgroups", "threadsX"), 16u);
        EXPECT_EQ(d.field("cdm.instanceIndirectThreadgroups", "threadsY"), 2u);
    }
    variant->static_threadgroup_memory_length = 0;
}

TEST_F(ComputeIndirectTest, APlainThreadDispatchUsesTheSixWordFormAndAUnitThreadgroup)
{
    variant->imageblockFlag = false;
    open(KLNDispatchTypeSerial);
    indirectThreads();
    using T = Tarn::IndirectThreadgroupSizeLayout;
    const auto* record = reinterpret_cast<const uint8_t*>(c->driverArgs->slotCPUAddress(Tarn::kIndirectSlotThreadgroupSize));
    ASSERT_NE(record, nullptr);
    for (const SysRecordField& f : {T::threadsX, T::threadsY, T::threadsZ}) EXPECT_EQ(fieldOf(record, T::kSize, f), 1u) << f.name;
    EXPECT_EQ(c->driverArgs->words[A::kThreadsTotalWord], 1u | (1u << 16));
    EXPECT_EQ(c->driverArgs->words[A::kDivideByXWord], 0xffff0000u);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(countOf(d, "cdm.instanceIndirectThreads"), 1u);
    EXPECT_EQ(indirectAddress(d, 0), bufferAddress() + kOffset);
}

TEST_F(ComputeIndirectTest, AnIndirectDispatchInAVirtualSubstreamIsStagedOnThePlainPath)
{
    open(KLNDispatchTypeSerial);
    c->beginVirtualSubstream();
    const uint32_t threads[3] = {16, 2, 1};
    indirectThreadgroups(threads);
    ASSERT_EQ(c->recordedCommands.size(), 1u);
    EXPECT_EQ(c->recordedCommands[0].length, 36u);  // the indirect threadgroup form, no kernel
    EXPECT_EQ(c->driverArgs->slotCPUAddress(Tarn::kTGOptSlotCount), 0u);
    c->endVirtualSubstream();
    finish();
}

// Under the split option an indirect dispatch, which is not split, reads an origin record of zeros.
TEST_F(ComputeIndirectTest, UnderTheSplitOptionIndirectDispatchesBindAZeroOriginRecord)
{
    struct Restore {
        uint64_t& options;
        uint64_t saved;
        ~Restore() { options = saved; }
    } restore{device->_impl->_deviceOptions, device->_impl->_deviceOptions};
    restore.options |= Tarn::DeviceOptions::computeSplitDispatch;
    open(KLNDispatchTypeSerial);
    using O = Tarn::RowSplitOriginLayout;
    const uint32_t threads[3] = {32, 1, 1};
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form ? "threads" : "threadgroups");
        c->driverArgs->setSlot(55, 0, 0);
        if (form)
            indirectThreads();
        else
            indirectThreadgroups(threads);
        const auto* origin = reinterpret_cast<const uint8_t*>(c->driverArgs->slotCPUAddress(55));
        ASSERT_NE(origin, nullptr);
        for (const SysRecordField& f : {O::groupOriginY, O::groupsX, O::threadsX, O::one}) EXPECT_EQ(fieldOf(origin, O::kSize, f), 0u) << f.name;
    }
    finish();
}

// ---- what launches nothing ----

TEST_F(ComputeIndirectTest, BadIndirectDispatchesLaunchNothing)
{
    open(KLNDispatchTypeSerial);
    struct Case {
        const char* name;
        std::function<void()> dispatch;
    };
    const uint32_t fits[3] = {8, 1, 1}, tooMany[3] = {2048, 1, 1}, zero[3] = {0, 1, 1};
    KLNResource* none = nullptr;
    const Case cases[] = {
        {"no buffer", [&] { encoder->dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(none, 0, fits); }},
        {"no buffer, threads", [&] { encoder->dispatchThreadsWithIndirectBuffer_indirectBufferOffset(none, 0); }},
        // 12 bytes of threadgroups from 4088 pass the buffer's 4096.
        {"threadgroups past the end",
         [&] { encoder->dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(buffer.get(), 4088, fits); }},
        // 24 bytes of threads from 4080 pass it too.
        {"threads past the end", [&] { encoder->dispatchThreadsWithIndirectBuffer_indirectBufferOffset(buffer.get(), 4080); }},
        {"offset wraps", [&] { encoder->dispatchThreadsWithIndirectBuffer_indirectBufferOffset(buffer.get(), ~uint64_t{0} - 7); }},
        {"offset off a word boundary",
         [&] { encoder->dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(buffer.get(), 2, fits); }},
        {"over the maximum",
         [&] { encoder->dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(buffer.get(), 0, tooMany); }},
        {"a zero dimension",
         [&] { encoder->dispatchThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerThreadgroup(buffer.get(), 0, zero); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        k.dispatch();
        EXPECT_EQ(c->dispatchesSinceBarrier, 0u);
        EXPECT_EQ(c->featureWord & 1, 0u);
    }
    // The last 24 bytes of the buffer are arguments of a thread dispatch.
    encoder->dispatchThreadsWithIndirectBuffer_indirectBufferOffset(buffer.get(), 4072);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(countOf(d, "cdm.instanceIndirectThreads"), 1u);
    EXPECT_EQ(countOf(d, "cdm.instanceIndirectThreadgroups"), 0u);
}

// A driver pipeline's indirect thread dispatch in a concurrent pass is followed by a barrier and a new
// kernel; the bound pipeline is kept.
TEST_F(ComputeIndirectTest, ADriverIndirectDispatchIsFollowedByANewKernel)
{
    open(KLNDispatchTypeConcurrent);
    Tarn::ComputePipeline* kernelPipeline = device->_impl->driverPrograms().tgSizeOptPipeline.get();
    const uint8_t* before = c->tgOptCount;
    EXPECT_TRUE(c->executeKernelThreadsIndirectWithPipelineInternal(kPool, kernelPipeline, bufferAddress(), &buffer->_res));
    EXPECT_NE(c->tgOptCount, before);
    EXPECT_EQ(c->pipeline, &pipeline->_impl);
    const DockyardKickDump d = finish();
    ASSERT_TRUE(d.ok()) << d.text();
    EXPECT_EQ(indirectAddress(d, 0), bufferAddress());
    // The first kernel was patched away when the second was inserted; the second at the pass's end.
    EXPECT_EQ(countOf(d, "cdm.instanceDirect"), 0u) << d.text();
}

}  // namespace
}  // namespace TarnTest
