// Indirect command buffers executed in compute passes. An execution binds its record (slot 52) and the
// buffer's backing memory (slot 53), launches the patch program into pool 26 (and, for an indirect
// range, the range program into pool 27), writes the ABI state-load program that loads the inherited
// state, and writes into the pass's stream a state-load record and a call into the commands. The side
// streams of all executions between two barriers are entered once, through a link written at the first
// of them, and return to the position after that link.
#include "compute/compute_icb_execution.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compiler/additional_binary_functions.h"
#include "compiler/user_common_shader_factory.h"
#include "compute/compute_context.h"
#include "compute/compute_dispatch.h"
#include "compute/compute_pipeline.h"
#include "compute/tarn_compute_pipeline.h"
#include "compute/compute_encoder.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "indirect/indirect_execution_state_load.h"
#include "indirect/tarna_argument_table.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/trace.h"
#include "programs/driver_programs.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/compute_program_variant.h"

namespace Tarn {

namespace {

using R = TarnComputeCommandRec;
using A = ComputeDriverArgumentTable;
using Link = DockyardCDMStreamLinkLayout;
using Call = DockyardCDMCallLayout;

// Every stream and data block here comes from a numbered pool of the data-buffer allocator. Words
// in the main pool run as part of the pass itself, while words in the patch and range pools are
// reached only through links.
constexpr uint32_t kMainPool = kDataBufferPoolComputeControlStream;
constexpr uint32_t kPatchPool = 26, kRangePool = 27;
constexpr uint32_t kDriverDataPool = 3;
constexpr uint32_t kSlotGrid = 35, kSlotThreadgroupSize = 36, kSlotFastDivide = 37;
constexpr uint32_t kComputeTraceLaunchStack = 0x103;
// Upper bound on the patch program's threadgroup width for direct ranges, applied even when the
// pipeline would accept more threads.
constexpr uint32_t kPatchThreadgroupWidthLimit = 32;
// The driver slots an execution clears on its pass's first execution, so that the next launch binds
// the device's descriptor heaps anew.
constexpr uint32_t kHeapSlots[] = {42, 43, 46, 47, 50, 51, 59, 64, 65};

// Aborts instead of returning an error, which is why the reservation helpers below can hand out
// pointers that their callers use without a null test.
[[noreturn]] void stopForPool(const char* what)
{
    // A pool that cannot grow leaves the execution without room for its words: nothing sound can follow.
    std::fprintf(stderr, "indirect command buffer execution: %s: a data-buffer pool cannot grow\n", what);
    std::abort();
}

// The 16-byte link to `target`, with the target's CPU address for the driver.
void writeLink(uint8_t* at, uint64_t target, const uint8_t* targetCpu)
{
    // The target is split into 16 high and 32 low bits, so 48 bits of address survive. For
    // example, 0x1234567000 gives high 0x12 and low 0x34567000.
    std::span<uint8_t> l(at, Link::kSize);
    // Clearing first matters because the same link is written twice: once as an empty placeholder
    // when it is reserved, and again with its real target when the side streams are closed.
    std::memset(at, 0, Link::kSize);
    sysRecordSet(l, Link::tokenKind, Link::kKind);
    sysRecordSet(l, Link::addressHigh, (target >> 32) & 0xffff);
    sysRecordSet(l, Link::addressLow, target & 0xffffffff);
    sysRecordSet(l, Link::hostPointer, reinterpret_cast<uint64_t>(targetCpu));
}

// Splits the address as writeLink does, but carries no CPU address. A target of 0 serves as a
// placeholder in the call block of an indirect range.
void writeCall(uint8_t* at, uint64_t target)
{
    std::span<uint8_t> c(at, Call::kSize);
    std::memset(at, 0, Call::kSize);
    sysRecordSet(c, Call::tokenKind, Call::kKind);
    sysRecordSet(c, Call::targetHigh, (target >> 32) & 0xffff);
    sysRecordSet(c, Call::targetLow, target & 0xffffffff);
}

// Ends a called sequence. Here it follows the call inside an indirect range's call block, so that
// control comes back to the pass's stream.
void writeReturn(uint8_t* at)
{
    using Ret = DockyardCDMReturnLayout;
    std::memset(at, 0, Ret::kSize);
    sysRecordSet(std::span<uint8_t>(at, Ret::kSize), Ret::tokenKind, Ret::kKind);
}

// The program address is stored in units of 64 bytes, so its low six bits are dropped and the
// program must be aligned accordingly. For example, 0x4000001040 gives high 1 and low 0x41.
void writeStateLoadRecord(uint8_t* at, uint64_t program)
{
    using S = IcbStateLoadRecordLayout;
    std::span<uint8_t> r(at, S::kSize);
    std::memset(at, 0, S::kSize);
    sysRecordSet(r, S::head, S::kHead);
    sysRecordSet(r, S::loadWords, S::kLoadWords);
    sysRecordSet(r, S::stateFlags, S::kStateFlags);
    sysRecordSet(r, S::programAddressHigh, (program >> 38) & 0x3ff);
    sysRecordSet(r, S::programAddressLow, (program >> 6) & 0xffffffff);
}

// The executable compute layout of a buffer, or null. The executable flag is the biased-address flag:
// only memory the shader core reaches through its biased window can run as commands.
const IndirectComputeCommandBufferGen4* executableLayout(const TarnSorrelFamilyIndirectCommandBuffer* icb)
{
    // These tests cover what the execution later dereferences: the backing buffer, the layout and
    // its dispatch record section. A null result means that nothing may be encoded for this
    // buffer.
    if (!icb || icb->_type != TarnSorrelFamilyIndirectCommandBuffer::kTypeCompute || !icb->_buffer) return nullptr;
    const IndirectComputeCommandBufferGen4* layout = icb->_computeImpl.get();
    if (!layout || !layout->biasedAddress || !layout->sections.dispatchRecord.present()) return nullptr;
    return layout;
}

}  // namespace

// ---- API fronts -----------------------------------------------------------------------------------------

template <class S>
void ComputeContext<S>::executeCommandsInBuffer_withRange(TarnSorrelFamilyIndirectCommandBuffer* icb, uint64_t location,
                                                          uint64_t length)
{
    // The two entries of commandIndexRange bracket the tokens used by this call. They are written
    // even when the range is refused, in which case both hold the same value and the bracket is
    // empty.
    commandIndexRange[0] = Base::userDrawTokenNext;
    featureWord |= 1;
    // Mend: a range past the buffer's commands would call into memory behind them; it encodes nothing,
    // like an empty range.
    const IndirectComputeCommandBufferGen4* layout = executableLayout(icb);
    // An unusable buffer counts as having no commands, so the location test below refuses it
    // without a separate null check.
    const uint64_t count = layout ? layout->commandCount : 0;
    // The length is compared with what remains after location, because location + length could
    // wrap around. The earlier location < count test keeps the subtraction from going below zero.
    // With 16 commands and location 12, a length of 4 passes and 5 does not.
    if (length && location < count && length <= count - location) {
        IcbExecutionRange range;
        range.kind = 1;
        range.first = static_cast<uint32_t>(location);
        // The last command is inclusive: location 5 with length 3 becomes first 5 and last 7. A
        // length of 0 would underflow here, and the condition above has excluded it.
        range.last = static_cast<uint32_t>(location + length - 1);
        executeCommandsInBufferCommon(icb, range);
    }
    commandIndexRange[1] = Base::userDrawTokenNext;
}

template <class S>
void ComputeContext<S>::executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(TarnSorrelFamilyIndirectCommandBuffer* icb,
                                                                                   TarnSorrelFamilyBuffer* buffer,
                                                                                   uint64_t offset)
{
    commandIndexRange[0] = Base::userDrawTokenNext;
    featureWord |= 1;
    // A null buffer, or an offset at or past its end, encodes nothing, yet the token bracket is
    // still closed below.
    if (buffer && offset < buffer->_res.length()) {
        if (apiResourceList) KLNResourceListAddResource(apiResourceList, buffer);
        // The CPU never reads the range record. The range program reads it on the GPU, so the
        // buffer has to be listed as a read resource of the pass.
        GantryResourceListAddResource(resourceList, &buffer->_res, kComputeUsageRead);
        IcbExecutionRange range;
        // Kind 0 marks a range known only to the GPU. The execution then uses the address and does
        // not look at first and last.
        range.kind = 0;
        range.indirectAddress = buffer->_res.gpuAddress + offset;
        executeCommandsInBufferCommon(icb, range);
    }
    commandIndexRange[1] = Base::userDrawTokenNext;
}

template <class S>
void ComputeContext<S>::executeCommandsInBuffer_indirectBuffer(TarnSorrelFamilyIndirectCommandBuffer* icb, uint64_t address)
{
    commandIndexRange[0] = Base::userDrawTokenNext;
    featureWord |= 1;
    // The newer face gives the range record as a GPU address: its residency is the application's.
    if (address) {
        // Only address 0 can be refused here, as there is no buffer object whose length could be
        // checked or which could be added to the resource lists.
        IcbExecutionRange range;
        range.kind = 0;
        range.indirectAddress = address;
        executeCommandsInBufferCommon(icb, range);
    }
    commandIndexRange[1] = Base::userDrawTokenNext;
}

// ---- one execution ------------------------------------------------------------------------------------

template <class S>
void ComputeContext<S>::executeCommandsInBufferCommon(TarnSorrelFamilyIndirectCommandBuffer* icb, const IcbExecutionRange& range)
{
    // The layout is looked up again because the two indirect fronts pass their buffer on
    // unchecked. All the refusals down to the program lookup come before any words are written, so
    // a refused execution leaves the streams as they were.
    const IndirectComputeCommandBufferGen4* layout = executableLayout(icb);
    if (!layout || !kernelCommand) return;
    // Bounds are inclusive, so last must be strictly below the command count. This also ensures
    // that the thread count computed later is at least 1.
    if (range.kind == 1 && (range.first > range.last || range.last >= layout->commandCount)) return;
    const bool inherit = layout->inheritPipelineState != 0;
    const ComputeProgramVariant* inherited = inherit && pipeline ? pipeline->getComputeVariant() : nullptr;
    // Mend: inheriting the pipeline state with no pipeline bound (or one that cannot run from indirect
    // command buffers, whose variant has no indirect state-load program to continue into) would read a
    // null pipeline or branch to address 0: nothing is encoded.
    if (inherit && (!pipeline || !pipeline->user || !pipeline->user->supports_indirect_command_buffers || !inherited ||
                    !inherited->esl || !inherited->esl->executeIndirect.programAddress))
        return;

    Device& core = *device->_impl;
    IcbExecutionState& st = icbExecution;
    // The two driver pipelines are looked up once and kept in the execution state for later
    // executions. Both must exist, even for a direct range that launches only the patch program.
    if (!st.rangeExecutionPipeline) st.rangeExecutionPipeline = core.getComputeRangeExecutionShader();
    if (!st.patchExecutionPipeline) st.patchExecutionPipeline = core.getComputePatchExecutionShader();
    ComputePipeline* const rangeProgram = st.rangeExecutionPipeline;
    ComputePipeline* const patchProgram = st.patchExecutionPipeline;
    if (!rangeProgram || !patchProgram) return;

    // The pass's first execution: the next launch binds the descriptor heaps anew.
    if (!executedIndirectCommandBuffer) {
        executedIndirectCommandBuffer = true;
        boundDescriptorHeapGeneration = 0;
        for (uint32_t slot : kHeapSlots) {
            driverArgs->setSlot(slot, 0, 0);
            slotResource[slot] = nullptr;
        }
    }
    if (apiResourceList) KLNResourceListAddResource(apiResourceList, icb);

    // Spill sizing: the inherited pipeline's, else the device's maxima over its pipelines made for
    // indirect command buffers.
    const DynamicLoader::RuntimeState* rs = inherit ? &pipeline->user->loader_runtime_state : nullptr;
    // Shared by both branches below. The spill buffer is described inside the current kernel
    // command's record, which is one reason a null kernelCommand was refused at the start.
    auto growSpill = [&] {
        encoderKindMask |= uint64_t{1} << 53;
        spillInfo->allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(kernelCommand->record() + kDockyardComputeUMADescriptorOffset),
                                          false);
    };
    if (inherit) {
        pipeline->bindResources(resourceList);
        // The stack figure is the sum of thread-local storage and spill bytes. It feeds the spill
        // check, and a trace event is sent only when it is not zero.
        const uint32_t stack = rs->tls_alloc_size + rs->total_spill_buffer_bytes;
        if (spillInfo->checkSpillParamsForCompute(stack, pipeline->temporaryRegisters, rs->total_ipr_buffer_bytes,
                                                  threadgroupMemoryBytes, 0, 0))
            growSpill();
        if (stack && GantryDeviceTracingEnabled())
            GantryDeviceTraceEvent(0, kComputeTraceClass, kComputeTraceLaunchStack, commandBufferTraceId, encoderTraceId, stack, 0);
    } else {
        // The commands' own pipelines: the device's figures over every pipeline made for indirect
        // command buffers.
        SpillInfoGen4::SpillConfig maxima;
        // Each entry is loaded on its own with relaxed ordering, so the copy is not one atomic
        // snapshot of the whole configuration.
        for (unsigned i = 0; i < Device::kSpillConfigEntryCount; ++i)
            maxima.c[i] = core._indirectCommandBufferSpillConfig[i].load(std::memory_order_relaxed);
        // The spill buffer is allocated again only when merging reports a change, so repeated
        // executions with the same figures do not reach the allocation.
        if (spillInfo->config.mergeFrom(maxima)) growSpill();
        if (layout->supportRayTracing && core._commonShaderFactory)
            rayPayloadSizes.merge(core._commonShaderFactory->indirectComputeRayPayload());
        if (computeIndirectCommandBuffersUseDPG(core)) setCommand(R::launchByte24f, command(R::launchByte24f) | 1);
    }
    setCommand(R::dispatchKind, 2);

    // Inherited buffers: the bound buffers of slots 0-34 are read by the commands.
    if (S::kClassic && layout->inheritBuffers) {
        // A slot may be backed by a plain allocation record, by a resource object, or by both, and
        // each is listed separately. The commands reach these buffers by address alone, so the
        // resource lists are what name them for the pass.
        for (uint32_t slot = 0; slot < kTableObjectSlots; ++slot) {
            if (const GantryAllocationRecord* r = slotResource[slot]) {
                if (resourceGroupUsage) resourceGroupUsage->bindResource(r, 0, slot, kComputeUsageRead);
                GantryResourceListAddResource(resourceList, r, kComputeUsageRead);
            }
            if (GantryKilnResource* object = boundTableObjects[slot]) {
                if (resourceGroupUsage) resourceGroupUsage->setAndBindResource(object, kComputeUsageRead);
                GantryResourceListAddResource(resourceList, &object->_res, kComputeUsageRead);
            }
        }
    }

    // The fast integer division table, which the commands' own pipelines may read.
    if (!inherit || inherited->figures.has(ComputeVariantFlag::kNeedsFastIntegerDivide)) {
        // If the device has no division table the slot is left as it was. Otherwise the table is
        // bound and also listed, since binding the slot and listing the resource are separate
        // steps.
        if (TarnBuffer* divide = core.driverPrograms().fastIntegerDivideBuffer.get()) {
            bindDriverSlot(kSlotFastDivide, divide->_res.gpuAddress, static_cast<uint8_t*>(divide->_res.cpuAddress), &divide->_res);
            GantryResourceListAddResource(resourceList, &divide->_res, kComputeUsageDriverInternal);
            if (resourceGroupUsage) resourceGroupUsage->setResource(divide, 0, kSlotFastDivide);
            if (apiResourceList) KLNResourceListAddResource(apiResourceList, divide);
        }
    }

    prepareForEnqueue(true);

    // Words of the pass's stream: reserved with the link form that carries the CPU address.
    const uint32_t sequence = substreamCount && currentSubstream >= 0 ? static_cast<uint32_t>(currentSubstream) : kTarnCDMNoSequence;
    // Reserves space in the pass's stream and then takes it, so one request yields one contiguous
    // run of words. Words that must stay adjacent should therefore be asked for together.
    auto mainWords = [&](uint64_t bytes, uint64_t* gpu) -> uint8_t* {
        if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(kMainPool, dataBufferAllocator, bytes, true, substreamCount != 0,
                                                         sequence, {}))
            stopForPool("control stream");
        uint8_t* at = dataBufferAllocator.take(kMainPool, bytes, 4, gpu);
        if (!at) stopForPool("control stream");
        return at;
    };
    // Records the pool's current position without taking any space. It has to run before the first
    // launch into that pool, or the link would enter the stream behind that launch.
    auto streamStart = [&](uint32_t pool, uint64_t& gpu, uint8_t*& cpu) {
        if (!ensurePool(pool)) stopForPool("side stream");
        gpu = dataBufferAllocator.getGPUAddress(pool);
        cpu = dataBufferAllocator.template getPointer<uint8_t>(pool);
    };
    // Blocks come back zero-filled, and the code relies on it: fields that are not set, such as
    // the indirect range address of a direct range, read as 0.
    auto driverData = [&](uint32_t pool, uint64_t bytes, uint64_t alignment, uint64_t* gpu) -> uint8_t* {
        if (!ensurePool(pool)) stopForPool("driver data");
        uint8_t* at = dataBufferAllocator.allocate(pool, bytes, alignment, gpu);
        if (!at) stopForPool("driver data");
        std::memset(at, 0, bytes);
        return at;
    };
    // The pool number passes through the allocator's remapping before it indexes the storage. The
    // result is null when that pool has no resource.
    auto poolResource = [&](uint32_t pool) -> const GantryAllocationRecord* {
        const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(pool)];
        return b.resource ? &b.resource->_res : nullptr;
    };

    // A zero patch stream address means that no side stream is open. The link is written empty
    // because its target depends on whether a range stream is opened before the next close. The
    // return position must be read directly after taking the link, so that the side streams come
    // back to the word that follows it.
    if (!st.patchStreamGpuAddress) {
        uint8_t* link = mainWords(Link::kSize, nullptr);
        writeLink(link, 0, nullptr);
        st.pendingLink = link;
        st.returnAddress = dataBufferAllocator.template getPointer<uint8_t>(kMainPool);
        st.returnGpuAddress = dataBufferAllocator.getGPUAddress(kMainPool);
    }

    using E = IcbExecutionRecordLayout;
    uint64_t recordGPU = 0;
    uint8_t* recordCPU = driverData(kDriverDataPool, E::kSize, E::kAlignment, &recordGPU);
    std::span<uint8_t> record(recordCPU, E::kSize);
    // Without inheritance both this flag and the pipeline state address are 0, so user pipelines
    // are not dereferenced on that path.
    sysRecordSet(record, E::inheritsPipelineState, inherit ? 1 : 0);
    sysRecordSet(record, E::pipelineStateAddress, inherit ? pipeline->user->ei_state.pipeline_state_gpu_address : 0);
    // The same test as above is still true here because the link block leaves the address at 0.
    // Setting it now, before any launch, makes the stream start at this execution's first patch
    // dispatch and marks it as open.
    if (!st.patchStreamGpuAddress) streamStart(kPatchPool, st.patchStreamGpuAddress, st.patchStreamAddress);

    uint64_t callBlockGPU = 0, patchArgumentsGPU = 0;
    uint8_t* patchArgumentsCPU = nullptr;
    if (range.kind == 0) {
        // The range stream has its own test, since earlier direct ranges may have opened the patch
        // stream without it.
        if (!st.rangeStreamGpuAddress) streamStart(kRangePool, st.rangeStreamGpuAddress, st.rangeStreamAddress);
        sysRecordSet(record, E::indirectRangeAddress, range.indirectAddress);
        const uint32_t savePool = kDataBufferPoolComputeSaveArea;
        // The CPU does not know which commands will run, so the pass calls this small block
        // instead. It holds a call with an empty target, followed by a return, and the execution
        // record gives its address to the driver programs.
        uint8_t* call = driverData(savePool, kIcbCallBlockBytes, 4, &callBlockGPU);
        writeCall(call, 0);
        writeReturn(call + Call::kSize);
        using P = IcbPatchArgumentsLayout;
        // Only the Y and Z sizes are set to 1 here. The X sizes stay 0 from the cleared block,
        // because they depend on a range that the CPU has not seen.
        patchArgumentsCPU = driverData(savePool, P::kSize, P::kAlignment, &patchArgumentsGPU);
        std::span<uint8_t> args(patchArgumentsCPU, P::kSize);
        for (const SysRecordField& f : {P::threadsPerGridY, P::threadsPerGridZ, P::threadsPerThreadgroupY, P::threadsPerThreadgroupZ})
            sysRecordSet(args, f, 1);
        sysRecordSet(record, E::callBlockAddress, callBlockGPU);
        sysRecordSet(record, E::patchArgumentsAddress, patchArgumentsGPU);
    } else {
        sysRecordSet(record, E::firstCommand, range.first);
        sysRecordSet(record, E::lastCommand, range.last);
    }
    // The limit is clamped to 16 bits before it is stored, so a larger pipeline limit becomes
    // 65535 instead of losing its high bits.
    sysRecordSet(record, E::patchMaxThreadsPerThreadgroup, std::min<uint32_t>(patchProgram->maxTotalThreadsPerThreadgroup, 0xffff));
    // Both slots are bound before the launches below, because the driver programs find the record
    // and the commands through them.
    bindDriverSlot(kIcbSlotExecutionRecord, recordGPU, recordCPU, poolResource(kDriverDataPool));
    TarnSorrelFamilyBuffer* backing = icb->_buffer.get();
    bindDriverSlot(kIcbSlotBackingBuffer, backing->_res.gpuAddress, static_cast<uint8_t*>(backing->_res.cpuAddress), &backing->_res);

    // The driver programs, keeping the application's pipeline bound afterwards (none stays none: the
    // patch program never remains bound for the application's dispatches).
    ComputePipeline* const userPipeline = pipeline;
    // Stays null for a direct range. For an indirect range it points to words reserved early and
    // filled in at the end, once the state-load program's address is known.
    uint8_t* stateLoadRecord = nullptr;
    if (range.kind == 1) {
        // One thread is launched per command: first 5 and last 7 give 3 threads.
        const uint32_t n = range.last - range.first + 1;
        // The width is the smallest of the thread count, the pipeline's limit and 32, but at least
        // 1. With a pipeline limit of 512, 100 commands give groups of 32 and 3 commands give one
        // group of 3.
        const uint32_t width = std::max<uint32_t>(
            1, std::min({n, patchProgram->maxTotalThreadsPerThreadgroup, kPatchThreadgroupWidthLimit}));
        const uint32_t grid[3] = {n, 1, 1}, threads[3] = {width, 1, 1};
        setPipelineCommon(patchProgram);
        // The dispatch goes into the patch pool, not the pass's stream. The link precedes all
        // calls into commands made since it was reserved, so this work is entered ahead of them.
        executeKernelThreadsInternal(kPatchPool, grid, threads);
    } else {
        // The range program runs as a single thread, as there is one range record to read for each
        // execution.
        const uint32_t one[3] = {1, 1, 1};
        setPipelineCommon(rangeProgram);
        executeKernelThreadsInternal(kRangePool, one, one);
        // The patch program as an indirect threads dispatch from the arguments the range program writes.
        setPipelineCommon(patchProgram);
        // The grid slot points at the arguments in GPU memory, so the patch program sees the size
        // that the range program wrote and not a value from the CPU.
        bindDriverSlot(kSlotGrid, patchArgumentsGPU, patchArgumentsCPU, poolResource(kDataBufferPoolComputeSaveArea));
        uint64_t unitGPU = 0;
        // The threadgroup size given to the program is 1 in every dimension, matching the driver
        // argument words set below.
        uint8_t* unit = driverData(kDriverDataPool, 12, 4, &unitGPU);
        for (int i = 0; i < 3; ++i) std::memcpy(unit + 4 * i, &one[i], 4);
        bindDriverSlot(kSlotThreadgroupSize, unitGPU, unit, poolResource(kDriverDataPool));
        // The grid sizes are unknown on the CPU, so their words are cleared. This also removes the
        // values left by the range program's launch.
        for (int i = 0; i < 3; ++i) {
            driverArgs->words[A::kThreadsPerThreadgroupWord + i] = 1;
            driverArgs->words[A::kThreadgroupsPerGridWord + i] = 0;
            driverArgs->words[A::kThreadsPerGridWord + i] = 0;
        }
        // Total and per-plane thread counts are both 1, in agreement with the threadgroup of a
        // single thread.
        sysWordSet(driverArgs->words[A::kThreadsTotalWord], ComputeThreadsTotalWordLayout::threadsTotal, 1);
        sysWordSet(driverArgs->words[A::kThreadsTotalWord], ComputeThreadsTotalWordLayout::threadsPerPlane, 1);
        for (uint32_t w : {A::kDivideByXYWord, A::kDivideByXWord}) {
            sysWordSet(driverArgs->words[w], ComputeDivisionWordLayout::shift, 0);
            sysWordSet(driverArgs->words[w], ComputeDivisionWordLayout::magic, 0xffff);
        }
        // Enqueued directly with the address of the arguments, whereas the other launches go
        // through executeKernelThreadsInternal with sizes that the CPU knows.
        performEnqueueKernel(kPatchPool, patchArgumentsGPU, EnqueueMode::IndirectThreads);
        uint64_t callGPU = 0;
        // The state-load record and the call are taken in one piece, so the call directly follows
        // the record. The call can be written at once, as the block's address is known, while the
        // record has to wait for the program built further down.
        stateLoadRecord = mainWords(IcbStateLoadRecordLayout::kSize + Call::kSize, &callGPU);
        ++Base::userDrawTokenNext;
        writeCall(stateLoadRecord + IcbStateLoadRecordLayout::kSize, callBlockGPU);
        // The range program ran only on this path, so its resources are listed here. Those of the
        // patch program are listed below for both paths.
        rangeProgram->bindResources(resourceList);
    }
    // The application's pipeline, or null, is put back before the driver arguments are copied
    // below, so the copies are made with it current and not with a driver program.
    setPipelineCommon(userPipeline);
    patchProgram->bindResources(resourceList);
    GantryResourceListAddResource(resourceList, &icb->_res, kComputeUsageReadWrite);

    // The blocks of the ABI state-load program.
    uint64_t buffersGPU = 0, stridesGPU = 0, inheritedPipelineGPU = 0;
    // The classic instance inherits its binding table's buffers, the newer one those of its bound
    // argument table (none without a table): at most the 31 user slots the block holds before its
    // driver part.
    const HAL300::ConfigurableLayoutUserArgumentTable* table = S::kClassic ? nullptr : argumentTable;
    // When nothing is inherited both block addresses stay 0, and they are passed on to the program
    // emitter in that form.
    if (layout->inheritBuffers && (S::kClassic || (table && table->block))) {
        uint8_t* buffers = driverData(kDriverDataPool, kIcbInheritedBuffersBytes, 32, &buffersGPU);
        // A table with 40 buffers contributes 31 addresses, one with 8 contributes 8. The clamp
        // keeps the copy out of the driver part of the block, and slots that are not copied remain
        // 0.
        const uint32_t userSlots = S::kClassic ? ComputeUserArgumentTable::kBufferSlots
                                               : std::min<uint32_t>(table->bufferCount, ComputeUserArgumentTable::kBufferSlots);
        std::memcpy(buffers, S::kClassic ? reinterpret_cast<const uint8_t*>(userTable.bufferAddress) : table->bufferSlot(0),
                    8 * size_t{userSlots});
        // Slots 31 up to the last table slot come from the driver arguments, not the user table.
        // Slot 33, for example, lands 16 bytes into the driver part.
        for (uint32_t slot = 31; slot < kTableObjectSlots; ++slot) {
            const uint64_t address = driverArgs->slotAddress(slot);
            std::memcpy(buffers + kIcbInheritedBuffersDriverAt + 8 * (slot - 31), &address, 8);
        }
        // The newer table's strides (an empty block when it keeps none).
        const size_t strideBytes = S::kClassic ? kIcbInheritedStridesBytes : table->hasAttributeStrides ? 4 * size_t{userSlots} : 0;
        // Strides take 4 bytes per user slot, so a newer table with 8 buffers and strides needs 32
        // bytes. The copy is skipped when there are none.
        uint8_t* strides = driverData(kDriverDataPool, strideBytes, 32, &stridesGPU);
        if (strideBytes)
            std::memcpy(strides, S::kClassic ? reinterpret_cast<const uint8_t*>(userTable.attributeStride) : table->strideSlot(0),
                        strideBytes);
    }
    uint64_t programGPU = 0;
    uint8_t* program = driverData(kIcbAbiProgramPool, kIcbAbiProgramBytes, kIcbAbiProgramAlignment, &programGPU);
    // Without inheritance the state-load program ends by itself. With it, the program continues at
    // the inherited variant's own address, which was found to be nonzero at the start of this
    // method.
    uint64_t continuation = IndirectExecutionCommonGen4::kNoContinuation;
    if (inherit) {
        continuation = inherited->esl->executeIndirect.programAddress;
        uint8_t* block = driverData(kDriverDataPool, kIcbInheritedPipelineBytes, 32, &inheritedPipelineGPU);
        // The three addresses are packed at offsets 0, 8 and 16, in the order of the slot list and
        // not at their slot positions.
        for (size_t i = 0; i < 3; ++i) {
            const uint64_t value = driverArgs->slotAddress(kIcbInheritedPipelineSlots[i]);
            std::memcpy(block + 8 * i, &value, 8);
        }
    }
    uint64_t snapshotGPU = 0;
    // A copy is needed because driverArgs keeps changing with later bindings and launches, while
    // this execution must see the values of now. The head words come first and the complete table
    // follows, so the head words appear twice and table offsets are shifted by the head size.
    uint8_t* snapshot = driverData(kDriverDataPool, kIcbArgumentSnapshotBytes, 32, &snapshotGPU);
    const auto* driverTable = reinterpret_cast<const uint8_t*>(driverArgs->words);
    std::memcpy(snapshot, driverTable + 8 * kIcbArgumentSnapshotHeadWord, kIcbArgumentSnapshotHeadBytes);
    std::memcpy(snapshot + kIcbArgumentSnapshotHeadBytes, driverTable, sizeof(A));
    uint8_t staged[IndirectExecutionCommonGen4::kMaxProgramBytes] = {};
    // Addresses of blocks that were not built are 0 here. Everything the program refers to must be
    // allocated before this call, since the addresses are passed in by value.
    const size_t programBytes = IndirectExecutionCommonGen4::emitABIStateLoadProgram(
        1, staged, buffersGPU, 0, inheritedPipelineGPU, snapshotGPU, 0, stridesGPU, nullptr, continuation);
    // The program is built in a local array and then copied, with the size bounded by the space
    // taken from the pool.
    std::memcpy(program, staged, std::min(programBytes, kIcbAbiProgramBytes));

    if (range.kind == 1) {
        // State must be loaded before the commands run, so the record is written ahead of the
        // call. The call enters the backing memory at the dispatch record of the first command in
        // the range.
        uint8_t* words = mainWords(IcbStateLoadRecordLayout::kSize, nullptr);
        ++Base::userDrawTokenNext;
        writeStateLoadRecord(words, programGPU);
        const IcbSection section = layout->sections.dispatchRecord;
        writeCall(mainWords(Call::kSize, nullptr), backing->_res.gpuAddress + section.at(range.first));
    } else {
        // Fills the words reserved earlier, which sit directly before the call into the call
        // block.
        writeStateLoadRecord(stateLoadRecord, programGPU);
    }

    // In a pass that is not concurrent, later work must wait for these commands. The flag is
    // cleared after the barrier and before the texture-store test below, otherwise the request
    // raised by this execution would be lost.
    if (dispatchType != KLNDispatchTypeConcurrent) {
        encodeBarrier(kMainPool, 0, false, false);
        barrierFlushFlag = 0;
    }
    // The commands may store to textures unless the inherited pipeline says it does not.
    if (!inherit || rs->has_texture_stores) {
        if (!flushOption || Base::compressedWriteFlags[0]) barrierFlushFlag = 1;
        if (!flushOption || Base::compressedWriteFlags[1]) setCommand(R::launchByte24a, 1);
    }
}

// Closes the side streams. The path becomes pending link, range stream if there is one, patch
// stream, then back to the position after the link. All range programs therefore run before all
// patch programs. A call with no open stream does nothing, and the next execution after a close
// reserves a new link.
template <class S>
void ComputeContext<S>::patchCDMControlStreamAndReset()
{
    IcbExecutionState& st = icbExecution;
    if (!st.patchStreamGpuAddress) return;
    // A barrier and a link appended to a side stream.
    auto close = [&](uint32_t pool, uint32_t barrier, uint64_t target, const uint8_t* targetCpu) {
        // Barrier and link are reserved as one unit, so the barrier stands directly before the
        // jump out of the stream.
        if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(pool, dataBufferAllocator, 4 + Link::kSize, true, false,
                                                         kTarnCDMNoSequence, {}))
            stopForPool("side stream end");
        uint8_t* at = dataBufferAllocator.take(pool, 4 + Link::kSize, 4);
        if (!at) stopForPool("side stream end");
        std::memcpy(at, &barrier, 4);
        writeLink(at + 4, target, targetCpu);
        // The barrier ends a run of dispatches, so the longest run is updated before the counter
        // restarts. With a maximum of 2 and 3 dispatches since the last barrier, the maximum
        // becomes 3 and the counter 0.
        maxDispatchesBetweenBarriers = std::max(maxDispatchesBetweenBarriers, dispatchesSinceBarrier);
        dispatchesSinceBarrier = 0;
    };
    if (st.rangeStreamGpuAddress) {
        if (st.pendingLink) writeLink(st.pendingLink, st.rangeStreamGpuAddress, st.rangeStreamAddress);
        // The barrier is needed because the patch dispatches take their grid from arguments that
        // the range dispatches write.
        close(kRangePool, cdmBarrierWord(false), st.patchStreamGpuAddress, st.patchStreamAddress);
        st.rangeStreamGpuAddress = 0;
        st.rangeStreamAddress = nullptr;
    } else if (st.pendingLink) {
        // With direct ranges only, there is no range stream and the link goes straight to the
        // patch stream.
        writeLink(st.pendingLink, st.patchStreamGpuAddress, st.patchStreamAddress);
    }
    // Patching has to be complete before the pass's stream resumes, because the words after the
    // link call into the commands being patched.
    close(kPatchPool, cdmBarrierWord(false, true), st.returnGpuAddress, st.returnAddress);
    // Clearing this address is what marks the streams as closed. The return position is cleared
    // with it, as it belongs to the link just used.
    st.patchStreamGpuAddress = 0;
    st.patchStreamAddress = nullptr;
    st.pendingLink = nullptr;
    st.returnGpuAddress = 0;
    st.returnAddress = nullptr;
}

// The member templates are defined in this source file, so other translation units depend on these
// explicit instantiations. A new template member used from outside needs its own entry here.
#define TARN_COMPUTE_ICB_INSTANCE(S)                                                                                    \
    template void ComputeContext<S>::executeCommandsInBuffer_withRange(TarnSorrelFamilyIndirectCommandBuffer*, uint64_t,  \
                                                                       uint64_t);                                        \
    template void ComputeContext<S>::executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(                        \
        TarnSorrelFamilyIndirectCommandBuffer*, TarnSorrelFamilyBuffer*, uint64_t);                                      \
    template void ComputeContext<S>::executeCommandsInBuffer_indirectBuffer(TarnSorrelFamilyIndirectCommandBuffer*,      \
                                                                            uint64_t);                                   \
    template void ComputeContext<S>::executeCommandsInBufferCommon(TarnSorrelFamilyIndirectCommandBuffer*,               \
                                                                   const IcbExecutionRange&);                            \
    template void ComputeContext<S>::patchCDMControlStreamAndReset();
TARN_COMPUTE_ICB_INSTANCE(HAL300::EncoderComputeServiceClasses)
TARN_COMPUTE_ICB_INSTANCE(HAL300::EncoderComputeServiceClassesNext)
#undef TARN_COMPUTE_ICB_INSTANCE

}  // namespace Tarn

// ---- the classic encoder's selectors --------------------------------------------------------------------

void TarnSorrelFamilyComputeContext::executeCommandsInBuffer_withRange(KLNResource* indirectCommandBuffer, KLNRange range)
{
    // The dynamic_cast yields null for a null resource or one of another type, and the layout
    // check then refuses it, so such a call encodes nothing.
    if (!_impl) return;
    _impl->executeCommandsInBuffer_withRange(dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(indirectCommandBuffer),
                                             range.location, range.length);
}

void TarnSorrelFamilyComputeContext::executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(KLNResource* indirectCommandBuffer,
                                                                                                KLNResource* indirectRangeBuffer,
                                                                                                uint64_t offset)
{
    // Both resources are cast the same way. A range buffer that turns out null is refused by the
    // front's own test, and an unsuitable command buffer by the common execution.
    if (!_impl) return;
    _impl->executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(
        dynamic_cast<TarnSorrelFamilyIndirectCommandBuffer*>(indirectCommandBuffer),
        dynamic_cast<TarnSorrelFamilyBuffer*>(indirectRangeBuffer), offset);
}
