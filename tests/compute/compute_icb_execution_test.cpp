// Indirect command buffers executed in compute passes: the pass's stream (pending link, state-load
// record, call), the two side streams of the range and patch programs, the execution record, the call
// block and patch arguments of an indirect range, and the ABI state-load program's blocks, read back from
// GPU memory and decoded by field.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <span>
#include <vector>

#include "compute/compute_context.h"
#include "compute/compute_icb_execution.h"
#include "compute/compute_pipeline.h"
#include "compute/tarn_compute_pipeline.h"
#include "compute/compute_encoder.h"
#include "compute/compute_encoder_klnnext.h"
#include "compiler/tarn_compiler.h"
#include "device/tarn_device.h"
#include "compiler/additional_binary_functions.h"
#include "compiler/user_common_shader_factory.h"
#include "indirect/indirect_execution_state_load.h"
#include "indirect/tarna_argument_table.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "isa/quill_ldimm.h"
#include "memory/tarna_buffer.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_queue.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/compute/compute_pass_fixture.h"
#include "tests/indirect/indirect_test_support.h"
#include "tests/submission/klnnext_fixture.h"

namespace TarnTest {
namespace {

using E = Tarn::IcbExecutionRecordLayout;
using SL = Tarn::IcbStateLoadRecordLayout;
using PA = Tarn::IcbPatchArgumentsLayout;
using Link = DockyardCDMStreamLinkLayout;
using Call = DockyardCDMCallLayout;
using Direct = DockyardCDMInstanceDirectLayout;
using IndirectThreads = DockyardCDMInstanceIndirectThreadsLayout;

constexpr uint32_t kCommands = 10;
// The patch stream's closing barrier (flag 2) and the range stream's (no flags).
constexpr uint32_t kPatchBarrier = 0x60000960u, kRangeBarrier = 0x60000160u;

uint64_t field(const uint8_t* at, size_t size, const SysRecordField& f)
{
    return sysRecordGet(std::span<const uint8_t>(at, size), f).value_or(~0ull);
}
uint64_t linkTarget(const uint8_t* at)
{
    return field(at, Link::kSize, Link::addressHigh) << 32 | field(at, Link::kSize, Link::addressLow);
}
uint64_t callTarget(const uint8_t* at)
{
    return field(at, Call::kSize, Call::targetHigh) << 32 | field(at, Call::kSize, Call::targetLow);
}
const uint8_t* cpuOf(uint64_t gpu) { return static_cast<const uint8_t*>(GantryGPUMemoryTranslate(gpu)); }

// The registers a program's leading load-immediate instructions load, and the bytes after them.
struct Loads {
    std::map<uint32_t, uint32_t> registers;
    std::vector<uint8_t> rest;
    uint64_t pair(uint32_t low, uint32_t high) const
    {
        auto l = registers.find(low), h = registers.find(high);
        return (l == registers.end() ? 0 : l->second) | uint64_t{h == registers.end() ? 0 : h->second} << 32;
    }
};
Loads loadsOf(const std::vector<uint8_t>& program)
{
    Loads out;
    size_t at = 0;
    while (at < program.size()) {
        const Tarn::TarnQuillInstruction_LDIMM i(program.data() + at, program.size() - at);
        if (i.form < 0) break;
        out.registers[i.destination.value] = i.immediate;
        at += i.form <= 1 ? 2 : i.form == 2 ? 8 : 10;
    }
    out.rest.assign(program.begin() + static_cast<std::ptrdiff_t>(at), program.end());
    return out;
}

class ComputeIcbExecutionTest : public ComputePassTest {
protected:
    void SetUp() override
    {
        ComputePassTest::SetUp();
        if (HasFatalFailure()) return;
        device->_impl->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
        newQueueCommandBuffer();
        icb = device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(icbComputeDescriptor(31), kCommands, 0);
        ASSERT_TRUE(icb);
    }
    void TearDown() override
    {
        if (encoder) encoder->endEncoding();
        drainQueue();
        icb = nullptr;
        rangeBuffer = nullptr;
        ComputePassTest::TearDown();
    }
    void open(uint64_t dispatchType, bool bindPipeline = true)
    {
        takeEncoder(cb->computeCommandEncoderWithDispatchType(dispatchType), bindPipeline);
        ASSERT_TRUE(encoder);
        mark();
    }
    void mark()
    {
        streamCPU = c->dataBufferAllocator.getPointer<uint8_t>(22);
        streamGPU = c->dataBufferAllocator.getGPUAddress(22);
    }
    const uint8_t* streamPosition() { return c->dataBufferAllocator.getPointer<uint8_t>(22); }
    const uint8_t* record() const { return reinterpret_cast<const uint8_t*>(c->driverArgs->slotCPUAddress(Tarn::kIcbSlotExecutionRecord)); }
    uint64_t backing() const { return icb->_buffer->_res.gpuAddress; }
    Tarn::ComputePipeline* patchProgram() { return device->_impl->getComputePatchExecutionShader(); }
    // The ABI state-load program a state-load record runs.
    std::vector<uint8_t> programOf(const uint8_t* stateLoad, size_t bytes)
    {
        const uint64_t p = field(stateLoad, SL::kSize, SL::programAddressHigh) << 38 | field(stateLoad, SL::kSize, SL::programAddressLow) << 6;
        const uint8_t* at = cpuOf(p);
        if (!at) return {};
        return {at, at + bytes};
    }
    void executeRange(uint64_t location, uint64_t length) { encoder->executeCommandsInBuffer_withRange(icb.get(), KLNRange{location, length}); }

    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb;
    Ref<TarnSorrelFamilyBuffer> rangeBuffer;
    uint8_t* streamCPU = nullptr;
    uint64_t streamGPU = 0;
};

TEST_F(ComputeIcbExecutionTest, ADirectRangePatchesItsCommandsAndCallsTheFirst)
{
    open(KLNDispatchTypeSerial);
    const uint32_t records = c->userDrawTokenNext;
    executeRange(5, 3);
    // The execution record: commands 5 to 7, nothing inherited, the patch program's limit.
    const uint8_t* r = record();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(sysRecordMismatches(std::span<const uint8_t>(r, E::kSize), E::fields,
                                  {{"firstCommand", 5}, {"lastCommand", 7}, {"indirectRangeAddress", 0}, {"callBlockAddress", 0},
                                   {"inheritsPipelineState", 0}, {"pipelineStateAddress", 0}, {"patchArgumentsAddress", 0},
                                   {"patchMaxThreadsPerThreadgroup", patchProgram()->maxTotalThreadsPerThreadgroup}, {"reserved52", 0}}),
              "");
    EXPECT_EQ(c->driverArgs->slotAddress(Tarn::kIcbSlotBackingBuffer), backing());

    // The pass's stream: the link into the patch stream, the state-load record, the call to command 5's
    // section (backing + 104 + 5 x 48), then the serial pass's barrier.
    const uint8_t* s = streamCPU;
    const uint64_t patchStream = linkTarget(s);
    EXPECT_EQ(field(s, Link::kSize, Link::tokenKind), 2u);
    EXPECT_EQ(field(s, Link::kSize, Link::hostPointer), reinterpret_cast<uint64_t>(cpuOf(patchStream)));
    EXPECT_EQ(sysRecordMismatches(std::span<const uint8_t>(s + 16, SL::kSize), SL::fields,
                                  {{"head", 0x00010000}, {"loadWords", 4}, {"reserved8", 0}, {"stateFlags", 0x40000000},
                                   {"reserved16", 0}, {"reserved24", 0}, {"reserved32", 0}, {"reserved40", 0}}),
              "");
    // Its last two words: the ABI program's address (64-aligned in pool 5), bits 38-47 and 6-37.
    EXPECT_NE(field(s + 16, SL::kSize, SL::programAddressLow), 0u);
    EXPECT_EQ(programOf(s + 16, 18).size(), 18u);
    EXPECT_EQ(field(s + 64, Call::kSize, Call::tokenKind), 3u);
    EXPECT_EQ(callTarget(s + 64), backing() + 104 + 240);
    EXPECT_EQ(TarnTest::u32(s, 72), kRangeBarrier);
    EXPECT_EQ(c->userDrawTokenNext, records + 2);  // the patch launch and the state-load record

    // The patch stream: 3 threads in threadgroups of 3, its barrier and the link back after the
    // pending link.
    const uint8_t* p = cpuOf(patchStream);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(field(p, Direct::kSize, Direct::gridX), 3u);
    EXPECT_EQ(field(p, Direct::kSize, Direct::threadsX), 3u);
    EXPECT_EQ(field(p, Direct::kSize, Direct::threadsY), 1u);
    EXPECT_EQ(TarnTest::u32(p, Direct::kSize), kPatchBarrier);
    EXPECT_EQ(linkTarget(p + Direct::kSize + 4), streamGPU + Link::kSize);
    EXPECT_EQ(field(p + Direct::kSize + 4, Link::kSize, Link::hostPointer), reinterpret_cast<uint64_t>(streamCPU + Link::kSize));
    EXPECT_EQ(c->icbExecution.patchStreamGpuAddress, 0u);
}

TEST_F(ComputeIcbExecutionTest, AnExecutionWithoutInheritanceLoadsOnlyItsArgumentSnapshot)
{
    open(KLNDispatchTypeConcurrent);
    executeRange(0, 1);
    const uint64_t recordGPU = c->driverArgs->slotAddress(Tarn::kIcbSlotExecutionRecord);
    // Link (16), state-load record (48), call (8). Only registers 8 and 10 (the snapshot) are loaded;
    // the program ends in the conditional return.
    const Loads loads = loadsOf(programOf(streamCPU + 16, 18));
    EXPECT_EQ(loads.registers.size(), 2u);
    EXPECT_EQ(loads.rest, (std::vector<uint8_t>{0x27, 0x00, 0x04, 0x00, 0x20, 0x00, 0xa5, 0x02}));
    // The snapshot: the driver slot addresses 35 to 68 (slot 52 the execution record, 53 the backing
    // buffer), then the whole driver table.
    const uint8_t* snapshot = cpuOf(loads.pair(8, 10));
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(TarnTest::u64(snapshot, 8 * (52 - 35)), recordGPU);
    EXPECT_EQ(TarnTest::u64(snapshot, 8 * (53 - 35)), backing());
    EXPECT_EQ(std::memcmp(snapshot + 272, c->driverArgs->words, 8 * 159), 0);
}

TEST_F(ComputeIcbExecutionTest, ExecutionsBetweenBarriersShareOneLinkAndOnePairOfSideStreams)
{
    open(KLNDispatchTypeConcurrent);
    executeRange(1, 2);
    const uint64_t patchStream = c->icbExecution.patchStreamGpuAddress;
    ASSERT_NE(patchStream, 0u);
    executeRange(4, 1);
    EXPECT_EQ(c->icbExecution.patchStreamGpuAddress, patchStream);
    EXPECT_EQ(c->icbExecution.pendingLink, streamCPU);
    // Still open: the pending link leads nowhere yet.
    EXPECT_EQ(linkTarget(streamCPU), 0u);
    // Both executions' records and calls follow the one link, in encoding order.
    EXPECT_EQ(callTarget(streamCPU + 16 + 48), backing() + 104 + 48 * 1);
    EXPECT_EQ(callTarget(streamCPU + 16 + 56 + 48), backing() + 104 + 48 * 4);
    EXPECT_EQ(streamPosition(), streamCPU + 16 + 2 * 56);

    c->encodeBarrier(22, 0, false, false);
    EXPECT_EQ(c->icbExecution.patchStreamGpuAddress, 0u);
    EXPECT_EQ(linkTarget(streamCPU), patchStream);
    const uint8_t* p = cpuOf(patchStream);
    EXPECT_EQ(field(p, Direct::kSize, Direct::gridX), 2u);
    EXPECT_EQ(field(p + Direct::kSize, Direct::kSize, Direct::gridX), 1u);
    EXPECT_EQ(TarnTest::u32(p, 2 * Direct::kSize), kPatchBarrier);
    EXPECT_EQ(linkTarget(p + 2 * Direct::kSize + 4), streamGPU + 16);
}

TEST_F(ComputeIcbExecutionTest, ASerialPassClosesTheSideStreamsAfterEveryExecution)
{
    open(KLNDispatchTypeSerial);
    executeRange(0, 1);
    EXPECT_EQ(c->icbExecution.patchStreamGpuAddress, 0u);
    mark();
    executeRange(1, 1);
    // A second link of its own, into a second patch stream.
    EXPECT_EQ(field(streamCPU, Link::kSize, Link::tokenKind), 2u);
    const uint8_t* p = cpuOf(linkTarget(streamCPU));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(linkTarget(p + Direct::kSize + 4), streamGPU + 16);
    EXPECT_EQ(callTarget(streamCPU + 64), backing() + 104 + 48);
}

TEST_F(ComputeIcbExecutionTest, AnIndirectRangeRunsTheRangeProgramFirst)
{
    open(KLNDispatchTypeConcurrent);
    rangeBuffer = device->newBufferWithLength_options(256, 0);
    encoder->executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(icb.get(), rangeBuffer.get(), 16);
    const uint8_t* r = record();
    ASSERT_NE(r, nullptr);
    const uint64_t callBlock = field(r, E::kSize, E::callBlockAddress), arguments = field(r, E::kSize, E::patchArgumentsAddress);
    EXPECT_EQ(sysRecordMismatches(std::span<const uint8_t>(r, E::kSize), E::fields,
                                  {{"firstCommand", 0}, {"lastCommand", 0}, {"indirectRangeAddress", rangeBuffer->_res.gpuAddress + 16}}),
              "");
    // The call block: a call the range program completes, then a return.
    const uint8_t* block = cpuOf(callBlock);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(TarnTest::u32(block, 0), 0x30000000u);
    EXPECT_EQ(TarnTest::u32(block, 4), 0u);
    EXPECT_EQ(TarnTest::u32(block, 8), 0x80000000u);
    // The patch arguments: 0, 1, 1, 0, 1, 1, 32-aligned.
    EXPECT_EQ(arguments % 32, 0u);
    const uint8_t* a = cpuOf(arguments);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(sysRecordMismatches(std::span<const uint8_t>(a, PA::kSize), PA::fields,
                                  {{"threadsPerGridX", 0}, {"threadsPerGridY", 1}, {"threadsPerGridZ", 1},
                                   {"threadsPerThreadgroupX", 0}, {"threadsPerThreadgroupY", 1}, {"threadsPerThreadgroupZ", 1}}),
              "");
    // The pass's stream calls the call block after the state-load record.
    EXPECT_EQ(callTarget(streamCPU + 16 + 48), callBlock);
    const uint64_t rangeStream = c->icbExecution.rangeStreamGpuAddress, patchStream = c->icbExecution.patchStreamGpuAddress;
    ASSERT_NE(rangeStream, 0u);

    c->encodeBarrier(22, 0, false, false);
    // Link -> range stream (one thread) -> barrier -> patch stream (indirect threads from the arguments)
    // -> barrier -> back after the link.
    EXPECT_EQ(linkTarget(streamCPU), rangeStream);
    const uint8_t* rs = cpuOf(rangeStream);
    EXPECT_EQ(field(rs, Direct::kSize, Direct::gridX), 1u);
    EXPECT_EQ(field(rs, Direct::kSize, Direct::threadsX), 1u);
    EXPECT_EQ(TarnTest::u32(rs, Direct::kSize), kRangeBarrier);
    EXPECT_EQ(linkTarget(rs + Direct::kSize + 4), patchStream);
    const uint8_t* ps = cpuOf(patchStream);
    EXPECT_EQ(field(ps, IndirectThreads::kSize, IndirectThreads::indirectThreads), 1u);
    EXPECT_EQ(field(ps, IndirectThreads::kSize, IndirectThreads::indirectAddressHigh) << 32 |
                  field(ps, IndirectThreads::kSize, IndirectThreads::indirectAddressLow),
              arguments);
    EXPECT_EQ(TarnTest::u32(ps, IndirectThreads::kSize), kPatchBarrier);
    EXPECT_EQ(linkTarget(ps + IndirectThreads::kSize + 4), streamGPU + 16);
}

TEST_F(ComputeIcbExecutionTest, InheritedBuffersAreCopiedForTheCommands)
{
    icb = device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(icbComputeDescriptor(31, false, true), kCommands, 0);
    ASSERT_TRUE(icb);
    open(KLNDispatchTypeConcurrent);
    Ref<TarnSorrelFamilyBuffer> bound = device->newBufferWithLength_options(4096, 0);
    encoder->setBuffer_offset_atIndex(bound.get(), 64, 2);
    executeRange(0, 1);
    // Registers 12/14 (buffers), 8/10 (snapshot) and 28/30 (strides) are loaded.
    const Loads loads = loadsOf(programOf(streamCPU + 16, 60 + 8));
    EXPECT_EQ(loads.registers.size(), 6u);
    const uint8_t* buffers = cpuOf(loads.pair(12, 14));
    ASSERT_NE(buffers, nullptr);
    EXPECT_EQ(TarnTest::u64(buffers, 16), bound->_res.gpuAddress + 64);
    EXPECT_EQ(TarnTest::u64(buffers, 0), 0u);
    // Bytes 248 on: the driver slots 31 to 34.
    EXPECT_EQ(TarnTest::u64(buffers, 248), c->driverArgs->slotAddress(31));
    EXPECT_NE(cpuOf(loads.pair(28, 30)), nullptr);
    EXPECT_EQ(loads.pair(16, 18), 0u);
}

TEST_F(ComputeIcbExecutionTest, AnInheritedPipelineContinuesIntoItsOwnStateLoad)
{
    auto d = makeRef<KLNComputePipelineDescriptor>();
    d->setComputeFunction(newFunction("kernel", KLNFunctionTypeKernel));
    d->setSupportIndirectCommandBuffers(true);
    Ref<KLNError> error;
    pipeline = factory.createComputePipeline_impl(d.get(), device.get(), nullptr, 0, nullptr, &error, nullptr, nullptr, nullptr);
    ASSERT_TRUE(pipeline) << (error ? error->localizedDescription() : "");
    const Tarn::UserComputePipelineState& user = pipeline->state();
    const uint64_t continuation = pipeline->_impl.getComputeVariant()->esl->executeIndirect.programAddress;
    ASSERT_NE(continuation, 0u);
    icb = device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(icbComputeDescriptor(31, true), kCommands, 0);
    ASSERT_TRUE(icb);
    open(KLNDispatchTypeConcurrent);
    executeRange(2, 1);
    const uint8_t* r = record();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(sysRecordMismatches(std::span<const uint8_t>(r, E::kSize), E::fields,
                                  {{"firstCommand", 2}, {"lastCommand", 2}, {"inheritsPipelineState", 1},
                                   {"pipelineStateAddress", user.ei_state.pipeline_state_gpu_address}}),
              "");
    // Registers 16/18 (the inherited pipeline block) and 8/10 (the snapshot), then the branch into the
    // pipeline's own indirect state-load program.
    const Loads loads = loadsOf(programOf(streamCPU + 16, 4 * 8 + 10));
    EXPECT_EQ(loads.registers.size(), 4u);
    std::vector<uint8_t> reference(Tarn::IndirectExecutionCommonGen4::kMaxProgramBytes);
    const size_t n = Tarn::IndirectExecutionCommonGen4::emitABIStateLoadProgram(1, reference.data(), 0, 0, 0, 0, 0, 0, nullptr,
                                                                              continuation);
    reference.resize(n);
    ASSERT_GE(loads.rest.size(), n);
    EXPECT_EQ(std::vector<uint8_t>(loads.rest.begin(), loads.rest.begin() + static_cast<std::ptrdiff_t>(n)), reference);
    // The inherited pipeline block: driver slots 56, 58 and 62.
    const uint8_t* block = cpuOf(loads.pair(16, 18));
    ASSERT_NE(block, nullptr);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(TarnTest::u64(block, 8 * i), c->driverArgs->slotAddress(Tarn::kIcbInheritedPipelineSlots[i])) << i;
    EXPECT_EQ(c->pipeline, &pipeline->_impl);
}

TEST_F(ComputeIcbExecutionTest, WithoutAnInheritedPipelineTheDevicesSpillMaximaApply)
{
    open(KLNDispatchTypeConcurrent);
    Tarn::Device& core = *device->_impl;
    const int32_t before = c->spillInfo->config.c[4];
    core.raiseIndirectCommandBufferSpillEntry(4, before + 7);
    c->encoderKindMask &= ~(uint64_t{1} << 53);
    executeRange(0, 1);
    EXPECT_EQ(c->spillInfo->config.c[4], before + 7);
    EXPECT_NE(c->encoderKindMask & (uint64_t{1} << 53), 0u);
    EXPECT_EQ(c->command(Tarn::TarnComputeCommandRec::dispatchKind), 2u);
    // Nothing grew the second time.
    c->encoderKindMask &= ~(uint64_t{1} << 53);
    executeRange(1, 1);
    EXPECT_EQ(c->encoderKindMask & (uint64_t{1} << 53), 0u);
}

// Without an inherited pipeline the commands' own pipelines speak through the device: its indicator
// that one of them uses device-side dispatch goes into byte 0x24f, and a ray-tracing buffer merges the
// device's ray payload sizes (here an alignment of 16) into the pass's.
TEST_F(ComputeIcbExecutionTest, WithoutAnInheritedPipelineTheDevicesDPGIndicatorAndRayPayloadsApply)
{
    Tarn::Device& core = *device->_impl;
    const bool madeFactory = !core._commonShaderFactory;
    if (madeFactory) core._commonShaderFactory = std::make_unique<Tarn::UserCommonShaderFactory>(&compiler, kStageTraceId, true);
    Tarn::RayPayloadSizeAlignImpl payload;
    payload.user_payload_align = 16;
    core._commonShaderFactory->mergeIndirectComputeRayPayload(payload);
    struct Case {
        const char* name;
        bool rayTracing, dpg;
        uint32_t byte24f, align;
    };
    const Case cases[] = {{"plain", false, false, 0, 1}, {"ray tracing", true, false, 0, 16}, {"device-side dispatch", false, true, 1, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.dpg) Tarn::setComputeIndirectCommandBufferFlags(core, true, 0);
        KLNIndirectCommandBufferDescriptor d = icbComputeDescriptor(31);
        d.supportRayTracing = k.rayTracing;
        icb = device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(d, kCommands, 0);
        ASSERT_TRUE(icb);
        newQueueCommandBuffer();
        open(KLNDispatchTypeConcurrent, false);
        executeRange(0, 1);
        EXPECT_EQ(c->computeCommand[0x24f], k.byte24f);
        EXPECT_EQ(c->rayPayloadSizes.user_payload_align, k.align);
        encoder->endEncoding();
        encoder = nullptr;
        drainQueue();
    }
    if (madeFactory) core._commonShaderFactory.reset();
}

// Inside a virtual substream the patch program's launch is staged and recorded in it, as every launch
// there is: its 40 words (3 threads of the range's 3 commands) in the recorded command, none in the
// patch stream; the pass's own stream still gets the state-load record and the call.
TEST_F(ComputeIcbExecutionTest, AnExecutionInAVirtualSubstreamRecordsItsPatchLaunch)
{
    open(KLNDispatchTypeConcurrent);
    c->beginVirtualSubstream();
    mark();
    executeRange(5, 3);
    ASSERT_EQ(c->recordedCommands.size(), 1u);
    const auto& recorded = c->recordedCommands[0];
    EXPECT_EQ(recorded.length, Direct::kSize);
    EXPECT_EQ(field(recorded.cpu, Direct::kSize, Direct::gridX), 3u);
    EXPECT_EQ(field(recorded.cpu, Direct::kSize, Direct::threadsX), 3u);
    ASSERT_EQ(c->virtualSubstreams.size(), 1u);
    EXPECT_EQ(c->virtualSubstreams[0].firstCommand, 0u);
    EXPECT_EQ(c->virtualSubstreams[0].commandCount, 1u);
    // The pass's stream: the pending link, the state-load record and the call into command 5.
    EXPECT_EQ(callTarget(streamCPU + Link::kSize + SL::kSize), backing() + 104 + 48 * 5);
    c->endVirtualSubstream();
}

TEST_F(ComputeIcbExecutionTest, TheBufferIsWrittenAndTheRangeRecordRead)
{
    open(KLNDispatchTypeConcurrent);
    rangeBuffer = device->newBufferWithLength_options(1 << 20, 0);
    encoder->executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(icb.get(), rangeBuffer.get(), 0);
    GantryResourceList* list = cb->commandBufferStorage()->resourceList;
    auto flagsOf = [&](const GantryAllocationRecord& r) -> uint32_t {
        auto it = list->byKernelId.find(r.kernelId);
        return it == list->byKernelId.end() ? 0 : list->entries[it->second].flags;
    };
    EXPECT_EQ(flagsOf(icb->_res) & 3u, 3u);
    EXPECT_EQ(flagsOf(rangeBuffer->_res), 1u);
}

TEST_F(ComputeIcbExecutionTest, OnlyThePassesFirstExecutionBindsTheDescriptorHeapsAnew)
{
    open(KLNDispatchTypeConcurrent);
    const uint32_t epoch = device->_impl->_poolEpoch.load();
    constexpr uint64_t kSentinel = 0xABC000;
    auto primed = [&] {
        c->driverArgs->setSlot(42, kSentinel, 0);
        c->boundDescriptorHeapGeneration = epoch;
    };
    primed();
    EXPECT_FALSE(c->executedIndirectCommandBuffer);
    executeRange(0, 1);
    EXPECT_TRUE(c->executedIndirectCommandBuffer);
    EXPECT_NE(c->driverArgs->slotAddress(42), kSentinel);
    EXPECT_EQ(c->boundDescriptorHeapGeneration, epoch);
    primed();
    executeRange(1, 1);
    EXPECT_EQ(c->driverArgs->slotAddress(42), kSentinel);
}

// Mends: nothing is encoded for an inherited pipeline state without a bound pipeline, a range past the
// commands, an empty range, a buffer that is not executable or not a compute one.
TEST_F(ComputeIcbExecutionTest, ExecutionsThatCannotRunEncodeNothing)
{
    struct Case {
        const char* name;
        KLNIndirectCommandBufferDescriptor descriptor;
        uint64_t options;
        bool bindPipeline;
        uint64_t location, length;
    };
    const Case cases[] = {
        {"inherited pipeline, none bound", icbComputeDescriptor(31, true), 0, false, 0, 1},
        {"inherited pipeline not made for indirect command buffers", icbComputeDescriptor(31, true), 0, true, 0, 1},
        {"past the last command", icbComputeDescriptor(31), 0, true, 9, 2},
        {"starting after the commands", icbComputeDescriptor(31), 0, true, kCommands, 1},
        {"a wrapping length", icbComputeDescriptor(31), 0, true, 1, ~0ull},
        {"an empty range", icbComputeDescriptor(31), 0, true, 0, 0},
        {"not executable", icbComputeDescriptor(31), Tarn::kIcbUnbiasedOption, true, 0, 1},
        {"a render buffer", icbRenderEverything(), 0, true, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        icb = device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(k.descriptor, kCommands, k.options);
        ASSERT_TRUE(icb);
        open(KLNDispatchTypeConcurrent, k.bindPipeline);
        const uint32_t records = c->userDrawTokenNext;
        executeRange(k.location, k.length);
        EXPECT_EQ(streamPosition(), streamCPU);
        EXPECT_EQ(c->userDrawTokenNext, records);
        EXPECT_EQ(c->driverArgs->slotAddress(Tarn::kIcbSlotExecutionRecord), 0u);
        EXPECT_EQ(c->icbExecution.patchStreamGpuAddress, 0u);
        encoder->endEncoding();
        encoder = nullptr;
    }
}

// Mend: the patch program does not stay bound for the application's dispatches when no pipeline was.
TEST_F(ComputeIcbExecutionTest, NoPipelineStaysBoundAfterAnExecutionWithoutOne)
{
    open(KLNDispatchTypeConcurrent, false);
    executeRange(0, 2);
    EXPECT_NE(c->icbExecution.patchStreamGpuAddress, 0u);
    EXPECT_EQ(c->pipeline, nullptr);
    encoder->endEncoding();
    encoder = nullptr;
    open(KLNDispatchTypeConcurrent, true);
    executeRange(0, 2);
    EXPECT_EQ(c->pipeline, &pipeline->_impl);
}

// The end of the pass closes side streams still open.
TEST_F(ComputeIcbExecutionTest, TheEndOfThePassClosesOpenSideStreams)
{
    open(KLNDispatchTypeConcurrent);
    executeRange(3, 4);
    const uint64_t patchStream = c->icbExecution.patchStreamGpuAddress;
    ASSERT_NE(patchStream, 0u);
    c->endComputePass(false, 22);
    EXPECT_EQ(c->icbExecution.patchStreamGpuAddress, 0u);
    EXPECT_EQ(linkTarget(streamCPU), patchStream);
    const uint8_t* p = cpuOf(patchStream);
    EXPECT_EQ(field(p, Direct::kSize, Direct::gridX), 4u);
    EXPECT_EQ(linkTarget(p + Direct::kSize + 4), streamGPU + 16);
}

// The newer face gives the range record as a GPU address: the record carries it, and the side streams
// are used as on the classic face's concurrent passes; its buffers are inherited from the bound argument
// table.
class ComputeIcbExecutionNextTest : public NewGenerationTest {
protected:
    // The compile front's service and counters outlive the device's use of them.
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Tarn::UsageTelemetry telemetry;
};

TEST_F(ComputeIcbExecutionNextTest, AnIndirectRangeAtAnAddressOpensBothSideStreams)
{
    device->_impl->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), makeRef<KLNPipelineCache>(), &telemetry);
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(icbComputeDescriptor(31, false, true), 4, 0);
    ASSERT_TRUE(icb);
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = device->newCommandBuffer();
    ASSERT_TRUE(cb && cb->beginCommandBufferWithAllocator(allocator.get()));
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    ASSERT_TRUE(e);
    auto* encoder = static_cast<TarnSorrelFamilyComputeContext_klnnext*>(e.get());
    auto& core = encoder->_impl->core;
    uint8_t* stream = core.dataBufferAllocator.getPointer<uint8_t>(22);
    encoder->executeCommandsInBuffer_indirectBuffer(icb.get(), 0x0000001200004000ull);
    EXPECT_TRUE(core.dispatchedSinceBegin);
    const uint8_t* r = reinterpret_cast<const uint8_t*>(core.driverArgs->slotCPUAddress(Tarn::kIcbSlotExecutionRecord));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(field(r, E::kSize, E::indirectRangeAddress), 0x0000001200004000ull);
    // The newer pass is concurrent: the side streams stay open until a barrier, here the encoder's
    // barrier after dispatches. Then the link leads into the range stream, whose one-thread launch ends
    // in its barrier and the link on to the patch stream.
    EXPECT_NE(core.icbExecution.patchStreamGpuAddress, 0u);
    static_cast<TarnSorrelFamilyComputeContext_klnnext*>(e.get())->barrierAfterEncoderStages_beforeEncoderStages_options(
        TarnSorrelFamilyComputeContext_klnnext::kStageDispatch, TarnSorrelFamilyComputeContext_klnnext::kStageDispatch, 0);
    EXPECT_EQ(core.icbExecution.patchStreamGpuAddress, 0u);
    const uint8_t* rs = cpuOf(linkTarget(stream));
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(field(rs, Direct::kSize, Direct::gridX), 1u);
    EXPECT_EQ(TarnTest::u32(rs, Direct::kSize), kRangeBarrier);
    EXPECT_NE(cpuOf(linkTarget(rs + Direct::kSize + 4)), nullptr);
    // Without buffer state of its own the program loads no inherited buffers (registers 12 and 14).
    const uint8_t* s = stream + Link::kSize;
    const uint64_t program = field(s, SL::kSize, SL::programAddressHigh) << 38 | field(s, SL::kSize, SL::programAddressLow) << 6;
    const uint8_t* at = cpuOf(program);
    ASSERT_NE(at, nullptr);
    const Loads loads = loadsOf(std::vector<uint8_t>(at, at + Tarn::kIcbAbiProgramBytes));
    EXPECT_EQ(loads.registers.count(12), 0u);
    EXPECT_EQ(loads.registers.count(8), 1u);
    e->endEncoding();
    commit4(cb.get());
}

// With an argument table bound, an execution that inherits buffers hands its commands the table's
// buffer addresses and strides; a direct range of the newer selector calls its first command.
TEST_F(ComputeIcbExecutionNextTest, InheritedBuffersComeFromTheBoundArgumentTable)
{
    device->_impl->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), makeRef<KLNPipelineCache>(), &telemetry);
    Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
        device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(icbComputeDescriptor(31, false, true), 4, 0);
    ASSERT_TRUE(icb);
    KLN4ArgumentTableDescriptor d;
    d.maxBufferBindCount = 3;
    d.supportAttributeStrides = true;
    Ref<TarnSorrelFamilyArgumentTable_klnnext> table = device->newArgumentTableWithDescriptor_error(d, nullptr);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->setAddress_attributeStride_atIndex(0x0000004400001000ull, 24, 1));
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = device->newCommandBuffer();
    ASSERT_TRUE(cb && cb->beginCommandBufferWithAllocator(allocator.get()));
    Ref<KLNComputeCommandEncoder> e = cb->computeCommandEncoder();
    ASSERT_TRUE(e);
    auto* encoder = static_cast<TarnSorrelFamilyComputeContext_klnnext*>(e.get());
    auto& core = encoder->_impl->core;
    encoder->setArgumentTable(table.get());
    uint8_t* stream = core.dataBufferAllocator.getPointer<uint8_t>(22);
    encoder->executeCommandsInBuffer_withRange(icb.get(), KLNRange{2, 1});
    const uint8_t* s = stream + Link::kSize;
    EXPECT_EQ(callTarget(s + SL::kSize), icb->_buffer->_res.gpuAddress + 104 + 48 * 2);
    const uint64_t program = field(s, SL::kSize, SL::programAddressHigh) << 38 | field(s, SL::kSize, SL::programAddressLow) << 6;
    const uint8_t* at = cpuOf(program);
    ASSERT_NE(at, nullptr);
    const Loads loads = loadsOf(std::vector<uint8_t>(at, at + Tarn::kIcbAbiProgramBytes));
    const uint8_t* buffers = cpuOf(loads.pair(12, 14));
    const uint8_t* strides = cpuOf(loads.pair(28, 30));
    ASSERT_NE(buffers, nullptr);
    ASSERT_NE(strides, nullptr);
    EXPECT_EQ(TarnTest::u64(buffers, 0), 0u);
    EXPECT_EQ(TarnTest::u64(buffers, 8), 0x0000004400001000ull);
    EXPECT_EQ(TarnTest::u32(strides, 4), 24u);
    e->endEncoding();
    commit4(cb.get());
}

}  // namespace
}  // namespace TarnTest
