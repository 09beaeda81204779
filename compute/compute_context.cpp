/*
 * Builds compute passes as a series of hardware kicks. beginComputePass opens a command record,
 * points it at a control stream and binds the driver's tables; the word-writing methods then
 * append barriers, substream selects and progress signals to that stream, and endComputePass
 * terminates it or marks the record as skipped. A restart or suspend ends one kick and starts
 * another, now or at resume, and lists a shared buffer as written by the first and read by the
 * second. kernelCommand is non-null just while a kick is open, and the ending, restarting and
 * suspending methods test it first. Running out of pool space mostly aborts the process.
 */
#include "compute/compute_context.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/command_queue.h"
#include "submission/tarna_command_buffer_record.h"

namespace Tarn {

namespace {

using R = TarnComputeCommandRec;

// Eleven 8-byte entries, 0 to 10. The private data address is the last one, at bytes 80 to 87, so
// raising its index means raising this size too.
constexpr uint32_t kHeapTableBytes = 88;
// Entry 10 of the heap-base table: the private data address.
constexpr uint32_t kHeapTablePrivateDataEntry = 10;

[[noreturn]] void stopForPool(const char* what)
{
    // A pool that cannot grow leaves the pass without room for its words: nothing sound can follow.
    std::fprintf(stderr, "compute context: %s: a data-buffer pool cannot grow\n", what);
    std::abort();
}

}  // namespace

// ---- construction ----------------------------------------------------------------------------------

template <class S>
ComputeContext<S>::ComputeContext(CommandBufferT* cb, const DataBufferPoolConfig* configuration, KLNCommandEncoder* enc,
                                  const ComputeContextConfig& config)
    : Base(cb, configuration, enc, nullptr)
{
    // The base constructor has already run, so device is usable here. The counts and scratch sizes
    // below are derived once from the device's configuration.
    Device& core = *device->_impl;
    stateLoader.device = device;
    const TarnGPUCoreConfig& cc = core._gpuCoreConfig;
    const uint32_t n = device->gpuCoreCount();
    // The floor of 1 keeps the divisions by g valid when the configuration reports zero dies.
    const uint32_t g = std::max<uint32_t>(1, cc.field32(TarnGPUCoreConfig::Fields::dieCount));
    coreScratch = n * 96;
    coreCount = n;
    // A per-die share is rounded up to 128 bytes, multiplied by the die count, and followed by 128
    // more bytes. With n = 8 and g = 1, 8 * 96 + 352 = 1120 rounds up to 1152, giving 1280. The
    // division n / g drops any remainder.
    scratchSizes[0] = alignUpTo(uint64_t{n / g} * 96 + 352, 128) * g + 128;
    scratchSizes[1] = uint64_t{g} * 1792 + 3456;
    scratchSizes[2] = alignUpTo(g == 1 ? 736 : uint64_t{g} * 736 + 736, 64);
    // Builds on the aligned entry 2, so that one has to be computed first. For g = 1, entry 2 is
    // 736 rounded up to 768 and this is 768 + 1664 = 2432; for g = 2 they are 2240 and 2240 + 3328
    // + 2048 = 7616.
    scratchSizes[3] = scratchSizes[2] + (g == 1 ? 1664 : uint64_t{g} * 1664 + 2048);
    spillInfo = std::make_unique<SpillInfoGen4>(core, core._computeSpillBuffer.get());
    counterSampling = ComputeCounterSamplingContextGen1(config.passDescriptor);
    privateData = cb->privateData();
    privateDataOffset = cb->privateDataOffset();
    captureProgramAddresses = config.captureProgramAddresses;
    // The tracker exists just when address capture is on, so programsTracker is null otherwise.
    if (captureProgramAddresses) programsTracker = std::make_unique<StateLoaderProgramsTracker>(&core);
    duplicateShaderAddressesOn = config.duplicateShaderAddresses;
    usedForRaytracingEmulation = config.usedForRaytracingEmulation;
    encoderKindMask = 4;
    encoderUsageMask = 0;
    dispatchType = config.dispatchType;
    substreamCount = config.substreamCount;
    // Adds the dispatch type to the base bit 4: a concurrent encoder ends up with 12, any other
    // type with 20.
    encoderKindMask |= dispatchType == KLNDispatchTypeConcurrent ? 8 : 16;
    threadgroupDistribution = 0;
    if constexpr (S::kClassic) {
        // Empty texture slots show the device's null descriptor.
        for (auto& e : userTable.textureEntry) std::memcpy(e.descriptor, core._nullTextureDescriptor, sizeof e.descriptor);
    }
}

template <class S>
ComputeContext<S>::~ComputeContext() = default;

template <class S>
uint32_t ComputeContext<S>::scratchPool() const
{
    // The allocator maps pool 10 to 35, 38 or 41 under protection options 1, 3 and 7.
    return kDataBufferPoolComputeSaveArea;
}

// Makes a pool usable on demand and reports whether it is. A bound pool succeeds at once, and an
// unbound pool that is not of the on-demand kind fails without an attempt to create it. Otherwise
// the pool is initialised, and grown if that alone did not bind a buffer.
template <class S>
bool ComputeContext<S>::ensurePool(uint32_t pool)
{
    // The class number has to be remapped before the checks, because the allocator's bindings and
    // the storage's pool buffers are looked up by the remapped number.
    const uint32_t p = dataBufferAllocator.remapDBClass(pool);
    if (dataBufferAllocator.isBound(p) || !isOnDemandDataBufferPool(p)) return dataBufferAllocator.isBound(p);
    dataBufferAllocator.initializeOnDemandDataBufferSlow(p);
    return dataBufferAllocator.isBound(p) || dataBufferAllocator.growNoInline(p, false);
}

template <class S>
void ComputeContext<S>::useResource(KLNResource* resource, uint32_t usage)
{
    // A resource that is not a GantryKilnResource, or a null pointer, fails the cast and is
    // ignored without an error.
    if (auto* r = dynamic_cast<GantryKilnResource*>(resource)) useResourceCommon(r, usage, usage);
}

// Each call takes a new 32-byte block instead of rewriting the last one, so dispatches already
// encoded keep the region they were bound to. The block is zeroed first, which leaves defined
// bytes behind a shorter stageInRegion; the member must not outgrow 32 bytes.
template <class S>
void ComputeContext<S>::bindStageInRegion()
{
    uint64_t gpu = 0;
    uint8_t* at = dataBufferAllocator.allocate(3, 32, 16, &gpu);
    if (!at) stopForPool("stage-in region");
    std::memset(at, 0, 32);
    std::memcpy(at, stageInRegion, sizeof stageInRegion);
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(3)];
    bindDriverSlot(kComputeSlotStageInRegion, gpu, at, b.resource ? &b.resource->_res : nullptr);
}

// ---- passes ------------------------------------------------------------------------------------------

template <class S>
void ComputeContext<S>::beginComputePass(bool restart, uint32_t pool)
{
    // The split and begin events are sent for restarts alone, and pair with the kick-end event
    // that endComputePass sends under the same condition.
    if (restart && GantryDeviceTracingEnabled()) {
        GantryDeviceTraceEvent(0, kComputeTraceClass, kComputeTraceKickSplit, commandBufferTraceId, encoderTraceId, 0, 0);
        GantryDeviceTraceEvent(0, kComputeTraceClass, kComputeTraceKickBegin, commandBufferTraceId, encoderTraceId, 0, 0);
    }
    // Replaces the two lowest flag bits with the no-kernel state and carries the higher bits over
    // from the previous kick. endComputePass reads this state to decide whether the kick has
    // anything to run.
    passFlags = static_cast<uint8_t>((passFlags & ~3) | kPassNoKernelYet);
    dispatchedSinceBegin = false;
    isSuspended = false;

    TarnStreamHardwareCommandRec* rec = newCommand(kDockyardComputeCommandSize, true);
    if (!rec) stopForPool("kernel command stream");
    kernelCommand = rec;
    computeCommand = rec->body();
    // The body has to be cleared before setupComputeCommand receives the same pointer further
    // down; a later memset would wipe whatever was set up in it.
    std::memset(computeCommand, 0, kDockyardComputeHardwareCommandSize);
    rec->set(R::skip, 0);
    rec->set(R::fenceBlockOffset, 0);
    rec->set(R::timestampBlockSize, 0);
    rec->set(R::timestampBlockOffset, 0);
    rec->set(R::bodySize, kDockyardComputeHardwareCommandSize);
    rec->set(R::kind, kDockyardKickCompute);

    // The pool must be bound before its GPU address is read, since that address becomes the start
    // of this kick's control stream. Words appended to the pool before this point would lie
    // outside the kick.
    if (!ensurePool(pool)) stopForPool("control stream");
    rec->set(R::controlStreamAddress, dataBufferAllocator.getGPUAddress(pool));
    rec->set(R::computeWord0a4, 28);

    // Progress counters start from zero with each kick in substream mode, and substream 0 counts
    // as selected from the outset.
    if (substreamCount) {
        rec->set(R::usesSubstreams, 1);
        currentSubstream = 0;
        substreamSignalCount[0] = substreamSignalCount[1] = 0;
        progressEpoch = 0;
    }

    spillInfo->config = SpillInfoGen4::SpillConfig{};
    if (!HAL300::ContextSwitcherGen3::setupComputeCommand(contextSwitch, computeCommand, dataBufferAllocator))
        stopForPool("context-switch save area");

    // Clears these driver slots together with their resource pointers, so that no binding of the
    // previous kick shows through. This has to come before the bindings made further down.
    for (uint32_t slot : {42u, 43u, 46u, 47u, 50u, 51u, 59u, 64u, 65u}) {
        driverArgs->setSlot(slot, 0, 0);
        slotResource[slot] = nullptr;
    }

    // Four 8-byte scratch words of the kick.
    const SysRecordField scratch[] = {R::scratchWord0, R::scratchWord1, R::scratchWord2, R::scratchWord3};
    for (const SysRecordField& f : scratch) {
        uint64_t gpu = 0;
        if (!ensurePool(scratchPool()) || !dataBufferAllocator.allocate(scratchPool(), 8, 8, &gpu))
            stopForPool("scratch words");
        rec->set(f, gpu);
    }
    rec->set(R::computeWord090, 1);

    // Only a fresh pass zeroes the stage-in region. A restart leaves the stored value alone,
    // because the split happens in the middle of the caller's encoding and must not lose state the
    // caller has set.
    if (!restart) {
        std::memset(stageInRegion, 0, sizeof stageInRegion);
        bindStageInRegion();
    }

    if (resourceListFull()) passFlags |= kPassFailed;
    // The device's always-resident allocations (the newer face only once a user pipeline is bound).
    if (S::kClassic || userPipelineBound)
        device->_impl->_alwaysResident.addToResourceList(resourceList, kComputeUsageDriverInternal, residentGeneration);
    boundDescriptorHeapGeneration = 0;
    boundSamplerHeapGeneration = 0;
    executedIndirectCommandBuffer = false;

    // The block is bound now, but its contents are completed by finalizeScsParameters in
    // endComputePass, when the ray payload sizes of the whole kick are known. The CPU pointer is
    // kept for that.
    const ScsParametersAllocation scs = createScsParameters(3);
    if (!scs.block) stopForPool("SCS parameters");
    scsParametersGPU = scs.gpuAddress;
    scsParameters = scs.block;
    bindDriverSlot(kComputeSlotScsParameters, scs.gpuAddress, reinterpret_cast<uint8_t*>(scs.block), scs.buffer);

    uint64_t heapGPU = 0;
    heapTableCPU = dataBufferAllocator.allocate(3, kHeapTableBytes, 16, &heapGPU);
    if (!heapTableCPU) stopForPool("heap-base table");
    std::memset(heapTableCPU, 0, kHeapTableBytes);
    // The records described the previous kick's table. The new table starts as zeros, so they must
    // not be taken as still present in it.
    heapTableRecords[0] = heapTableRecords[1] = nullptr;
    heapTableGPU = heapGPU;
    {
        const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(3)];
        bindDriverSlot(kComputeSlotHeapTable, heapGPU, heapTableCPU, b.resource ? &b.resource->_res : nullptr);
    }
    // The address is written into this kick's own table, so it has to be repeated after each
    // restart, as does the resource-list entry that goes with it.
    if (privateData) {
        const uint64_t address = privateData->_res.gpuAddress + privateDataOffset;
        std::memcpy(heapTableCPU + 8 * kHeapTablePrivateDataEntry, &address, 8);
        GantryResourceListAddResource(resourceList, &privateData->_res, kComputeUsageDriverInternal);
    }

    // Rebinding comes after the slots are cleared and the new tables are in place; done earlier,
    // its work could be wiped by those steps.
    if (restart) rebindForRestart();
    // A concurrent pass starts each kick with its threadgroup-size optimisation kernel.
    insertPassTGOptKernel(pool);

    // The sample storage is listed for each kick, since endComputePass writes its kernel id into
    // each kick's command as long as a sample index is left.
    if (counterSampling.storage) {
        if (apiResourceList) KLNResourceListAddResource(apiResourceList, counterSampling.storage);
        GantryResourceListAddResource(resourceList, &counterSampling.storage->_res, kComputeUsageSampleBuffer);
    }
    if (usedForRaytracingEmulation) featureWord |= 4;
}

// Fills the three sampling fields, or sets all three to the none index when there is no storage or
// no index left to sample. With start 0 and end 1, the first kick gets 0 and 1; after a restart
// the next one gets none and 1, because only the start is used up.
template <class S>
void ComputeContext<S>::writeCounterSampling()
{
    ComputeCounterSamplingContextGen1& cs = counterSampling;
    const bool samples = cs.storage && (cs.startOfEncoder != kCounterSampleIndexNone || cs.endOfEncoder != kCounterSampleIndexNone);
    setCommand(R::sampleBufferID, samples ? cs.storage->_res.kernelId : kCounterSampleIndexNone);
    setCommand(R::sampleStartIndex, samples ? cs.startOfEncoder : kCounterSampleIndexNone);
    setCommand(R::sampleEndIndex, samples ? cs.endOfEncoder : kCounterSampleIndexNone);
    // Only the first kick of an encoder samples its start.
    cs.startOfEncoder = kCounterSampleIndexNone;
}

// Closes the open kick, and does nothing if there is none. Work that still adds words to the
// stream comes first, then the end word, then the remaining record fields; endCommand comes after
// all writes to the record.
template <class S>
void ComputeContext<S>::endComputePass(bool restart, uint32_t pool)
{
    TarnStreamHardwareCommandRec* rec = kernelCommand;
    if (!rec) return;
    // Side streams of indirect command buffer executions still open return into this kick's stream.
    if (icbExecution.patchStreamGpuAddress) patchCDMControlStreamAndReset();
    retirePassTGOptKernel(restart);
    if (restart && GantryDeviceTracingEnabled())
        GantryDeviceTraceEvent(0, kComputeTraceClass, kComputeTraceKickEnd, resourceList ? resourceList->entries.size() : 0,
                               commandBufferTraceId, encoderTraceId, 0);

    // The lists are created on first use, so a null list means the same as an empty one.
    const bool fences = (updateFenceList && updateFenceList->count()) || (waitFenceList && waitFenceList->count());
    const BarrierTracker& b = barriers;
    const bool stageMasks = b.backAfter || b.backBefore || b.frontAfter || b.frontBefore || b.secondBackAfter ||
                            b.secondBackBefore || b.secondFrontAfter || b.secondFrontBefore;
    const bool noKernel = (passFlags & kPassNoKernelYet) != 0;
    const bool skips = commandBuffer->skipRender();
    // A kick without a kernel still counts as work if it has a fence or a pending stage mask. For
    // example, no dispatch and one updated fence gives a real kick, while no dispatch, no fence
    // and no mask gives a skipped one. A failed pass or a command buffer that skips rendering is
    // empty whatever it holds.
    const bool empty = skips || failed() || (noKernel && !fences && !stageMasks);
    if (empty) {
        rec->set(R::skip, 1);
        // A skipped record can still carry the pending marker, so the marker is handed to the
        // command buffer core here.
        if ((rec->get(R::flags) & DockyardDriverCommandLayout::kFlagPendingMarker) && commandBufferCore)
            commandBufferCore->pendingMarker = 1;
    }
    // Gives a kick that exists just for its fences or stage masks a barrier to execute. The
    // barrier word reads barrierFlushFlag, which is why the flag is cleared only afterwards.
    if (!skips && !failed() && noKernel && (fences || stageMasks)) {
        encodeBarrier(pool, 0, false, false);
        barrierFlushFlag = 0;
    }
    // Deselects the substream before the stream's closing words.
    if (substreamCount) appendWords(pool, {cdmSubstreamSelectWord(-1)});
    // On a restart the blocks stay open, because the caller's control flow carries on in the next
    // kick.
    if (!restart) closeOpenControlFlowBlocks(pool);

    if (!empty) {
        uint64_t endGPU = 0;
        // Reserving may move the pool to another buffer. The terminator address is therefore taken
        // from the allocation that follows, not computed from the position before the reservation.
        if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(pool, dataBufferAllocator, 4, false, false, kTarnCDMNoSequence, {}))
            stopForPool("control stream end");
        const uint32_t end = cdmEndWord();
        uint8_t* at = dataBufferAllocator.take(pool, 4, 4, &endGPU);
        if (!at) stopForPool("control stream end");
        std::memcpy(at, &end, 4);
        rec->set(R::terminatorAddress, endGPU);
        if (fences) {
            FenceEncoder::encode(sidebandAllocator, true, rec, waitFenceList.get(), updateFenceList.get(), nullptr, nullptr);
            encoderUsageMask |= uint64_t{1} << 18;
        }
        rec->set(R::encoderTraceId, encoderTraceId & 0xffffffff);
        rec->set(R::contextByte0c4, contextByte);
        rec->set(R::counterFilterFirstBatch, counterFilterFirst);
        rec->set(R::counterFilterLastBatch, counterFilterLast);
        writeCounterSampling();
        if (!startTimestamps.empty() || !endTimestamps.empty()) {
            encodeTimestampLists(rec, &startTimestamps, &endTimestamps, nullptr, nullptr);
            // The lists are emptied once encoded, so a later kick of the same encoder does not
            // write the same timestamps again.
            startTimestamps.clear();
            endTimestamps.clear();
        }
        if (scsParameters) finalizeScsParameters(*scsParameters, rayPayloadSizes);
        // Project choice: a pass whose kernels use no ray payloads (every kernel until ray-tracing
        // pipelines bind) takes the traversal depth 8; the intersection-table words are not written.
        rec->set(R::scsTraversalDepth, 8);
    } else {
        // The fences of an empty kick are dropped with it; the lists do not pass on to the next kick.
        writeCounterSampling();
    }
    if (updateFenceList) updateFenceList->clear();
    if (waitFenceList) waitFenceList->clear();
    rec->set(R::computeWord068, 0);
    rec->set(R::computeByte24d, 0);
    rec->set(R::contextByte24e, contextByte);

    // The spill descriptor lies inside the record, so it has to be filled in before endCommand.
    if (spillInfo->checkSpillParamsForCompute(0, 0, 0, 0, 0, 0))
        spillInfo->allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(rec->record() + kDockyardComputeUMADescriptorOffset),
                                          false);
    // Null pointers mark that no kick is open. A second endComputePass, a restart or a suspend
    // then returns at once.
    kernelCommand = nullptr;
    computeCommand = nullptr;
    endCommand();
    if (resourceGroupUsage) resourceGroupUsage->reset();

    if (device->_impl->_telemetry)
        device->_impl->_telemetry->raiseMax(TelemetryMax::MaxConcurrentComputeDispatchCount,
                                            std::max(maxDispatchesBetweenBarriers, dispatchesSinceBarrier));
    maxDispatchesBetweenBarriers = dispatchesSinceBarrier = 0;
}

// Splits the pass in two at the current point. A virtual substream schedule is closed before the
// split and reopened after it, so that no schedule spans two kicks. Without an open kick the call
// has no effect.
template <class S>
void ComputeContext<S>::restartComputePass(uint32_t pool, bool)
{
    if (!kernelCommand) return;
    const bool virtualMode = inVirtualSubstream;
    if (virtualMode) {
        // Moves the base number to that of the last virtual substream, so the next kick carries on
        // from it. With base 0 and three entries, numbers 0 to 2, the new base is 2. The list has
        // to be read before endVirtualSubstream.
        firstVirtualSubstream += static_cast<uint32_t>(virtualSubstreams.size()) - 1;
        endVirtualSubstream();
    }
    if (!ensurePool(pool)) stopForPool("restart");
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(pool)];
    // Held in a local across the end and the begin, so both kicks list the same buffer even if the
    // pool moves to another one in between.
    GantryKilnResource* buffer = b.resource;
    if (buffer) GantryResourceListAddResource(resourceList, &buffer->_res, kComputeUsageReadWrite);
    endComputePass(true, pool);
    beginComputePass(true, pool);
    // The new kick reads what the old one wrote.
    if (buffer) GantryResourceListAddResource(resourceList, &buffer->_res, kComputeUsageRead);
    if (virtualMode) beginVirtualSubstream();
}

// Returns a buffer that can stand for the ordering between two kicks. Pool 19's current buffer is
// reused if there is one; otherwise a 16-byte allocation is made just to get a buffer bound, and
// its address is not kept.
template <class S>
GantryKilnResource* ComputeContext<S>::getProxyResourceForRestart()
{
    constexpr uint32_t kProxyPool = 19;
    const uint32_t p = dataBufferAllocator.remapDBClass(kProxyPool);
    if (GantryKilnResource* r = storage->poolBuffers[p].resource) return r;
    if (!ensurePool(kProxyPool) || !dataBufferAllocator.allocate(kProxyPool, 16, 1)) stopForPool("proxy resource");
    return storage->poolBuffers[p].resource;
}

// Ends the kick like a restart but leaves the next begin to resumeComputePass. The proxy is listed
// as read-write while the old resource list is still open, and resume lists it as read, which ties
// the resumed kick to this one.
template <class S>
void ComputeContext<S>::suspendComputePass(uint32_t)
{
    if (!kernelCommand) return;
    if (inVirtualSubstream) {
        firstVirtualSubstream += static_cast<uint32_t>(virtualSubstreams.size()) - 1;
        endVirtualSubstream();
    }
    suspendProxy = getProxyResourceForRestart();
    if (suspendProxy) GantryResourceListAddResource(resourceList, &suspendProxy->_res, kComputeUsageReadWrite);
    endComputePass(true, kPassPool);
    // Set after the kick has ended; beginComputePass clears it again, so a second resume returns
    // early.
    isSuspended = true;
}

template <class S>
void ComputeContext<S>::resumeComputePass(uint32_t)
{
    if (!isSuspended) return;
    beginComputePass(true, kPassPool);
    if (suspendProxy) GantryResourceListAddResource(resourceList, &suspendProxy->_res, kComputeUsageRead);
}

// Hands out driver memory aligned to 16 bytes, with the length rounded up to match: 20 bytes take
// 32. The result is never null, since a pool that cannot supply it stops the process.
template <class S>
uint8_t* ComputeContext<S>::allocateDataBuffer(uint64_t* gpuAddress, uint64_t length, bool scratch)
{
    const uint32_t pool = scratch ? scratchPool() : 3;
    if (!ensurePool(pool)) stopForPool("driver data");
    uint8_t* at = dataBufferAllocator.allocate(pool, alignUpTo(length, 16), 16, gpuAddress);
    if (!at) stopForPool("driver data");
    return at;
}

// ---- control words -----------------------------------------------------------------------------------

template <class S>
bool ComputeContext<S>::appendWords(uint32_t pool, std::initializer_list<uint32_t> words)
{
    const uint64_t bytes = 4 * words.size();
    // In substream mode a buffer change keeps the selected substream (the new buffer starts with its
    // select word).
    const uint32_t sequence = substreamCount && currentSubstream >= 0 ? static_cast<uint32_t>(currentSubstream) : kTarnCDMNoSequence;
    if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(pool, dataBufferAllocator, bytes, false, substreamCount != 0, sequence, {}))
        return false;
    // The reservation guarantees that the words sit together in one buffer; taking the bytes
    // without it could leave no room for the token.
    uint8_t* at = dataBufferAllocator.take(pool, bytes, 4);
    if (!at) return false;
    for (uint32_t w : words) {
        std::memcpy(at, &w, 4);
        at += 4;
    }
    return true;
}

template <class S>
bool ComputeContext<S>::appendBytes(uint32_t pool, const void* bytes, uint64_t length)
{
    const uint32_t sequence = substreamCount && currentSubstream >= 0 ? static_cast<uint32_t>(currentSubstream) : kTarnCDMNoSequence;
    if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(pool, dataBufferAllocator, length, false, substreamCount != 0, sequence, {}))
        return false;
    uint8_t* at = dataBufferAllocator.take(pool, length, 4);
    if (!at) return false;
    std::memcpy(at, bytes, length);
    return true;
}

// Appends a token that continues the stream at target. The address is split into its upper 16 and
// lower 32 bits, so 0x123456789abc gives 0x1234 and 0x56789abc; bits above 47 are dropped.
template <class S>
bool ComputeContext<S>::appendLink(uint32_t pool, uint64_t target)
{
    using L = DockyardCDMStreamLinkLayout;
    uint8_t link[L::kSizeWithoutHostPointer] = {};
    std::span<uint8_t> l(link, sizeof link);
    sysRecordSet(l, L::tokenKind, L::kKind);
    sysRecordSet(l, L::addressHigh, (target >> 32) & 0xffff);
    sysRecordSet(l, L::addressLow, target & 0xffffffff);
    return appendBytes(pool, link, sizeof link);
}

// Writes a barrier into the stream, or records it while a virtual substream schedule is being
// built. There it is attached to the last recorded command, and without such a command it is
// dropped, as there is nothing to order against.
template <class S>
void ComputeContext<S>::encodeBarrier(uint32_t pool, uint32_t visibility, bool first, bool second)
{
    if (inVirtualSubstream) {
        // The barrier is recorded; endVirtualSubstream writes it into the schedule.
        if (recordedCommands.empty() || virtualSubstreams.empty()) return;
        recordedCommands.back().barrierAfter = 1;
        recordedCommands.back().flush = barrierFlushFlag;
        VirtualSubstream& v = virtualSubstreams.back();
        ++v.barrierCount;
        // Keeps schedule space in step with the barriers. With 2 sweeps reserved, a third barrier
        // and no wait depth, 3 exceeds 2, so 24 more bytes are reserved and the count becomes 3.
        if (reservedSweeps < v.barrierCount + v.waitDepth) {
            if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolResizable, dataBufferAllocator, 24, false, false,
                                                             kTarnCDMNoSequence, {kTarnDataBufferReserveExtend}))
                stopForPool("virtual substream schedule");
            ++reservedSweeps;
        }
        return;
    }
    if (pool > 25) return;
    // A barrier closes the side streams of the indirect command buffer executions before it.
    if ((pool == kPassPool || pool == 23) && icbExecution.patchStreamGpuAddress) patchCDMControlStreamAndReset();
    uint32_t word;
    bool companion;
    // The arguments mean different things on the two families. The classic one uses first for the
    // companion word and any non-zero visibility for the visible form; the other uses second for
    // the companion and bit 0 of visibility to pick the synchronising barrier.
    if constexpr (S::kClassic) {
        word = cdmBarrierWord(barrierFlushFlag != 0, false, visibility != 0 && !first);
        companion = first;
    } else {
        const bool visible = first && !second;
        word = (visibility & 1) ? cdmSynchronisingBarrierWord(barrierFlushFlag != 0, visible)
                                : cdmBarrierWord(barrierFlushFlag != 0, false, visible);
        companion = second;
    }
    if (companion) appendWords(pool, {word, cdmBarrierCompanionWord()});
    else appendWords(pool, {word});
    // A barrier ends the current run of dispatches. The longest run is kept for the telemetry that
    // endComputePass reports.
    maxDispatchesBetweenBarriers = std::max(maxDispatchesBetweenBarriers, dispatchesSinceBarrier);
    dispatchesSinceBarrier = 0;
}

template <class S>
void ComputeContext<S>::setSubstream(uint32_t substream)
{
    if (inVirtualSubstream && !virtualSubstreams.empty()) {
        // Only the last virtual substream is retagged; neither the stream nor currentSubstream
        // changes.
        virtualSubstreams.back().substream = substream;
        return;
    }
    // Updated before the append, so that a buffer change during it starts the new buffer with the
    // new substream.
    currentSubstream = static_cast<int32_t>(substream);
    appendWords(kPassPool, {cdmSubstreamSelectWord(currentSubstream)});
}

// Signals the next count on the current substream and stores under value where that count can be
// awaited. Indices start at 0 but the written count at 1: the first signal stores index 0 and
// writes 1.
template <class S>
void ComputeContext<S>::signalProgress(uint32_t value)
{
    uint32_t s = currentSubstream < 0 ? 0 : static_cast<uint32_t>(currentSubstream) & 1;
    uint32_t n = substreamSignalCount[s]++;
    if (n >= 255) {
        // The 256th signal since the last reset: reset every counter and select the substream again.
        appendWords(kPassPool, {cdmSubstreamSelectWord(-1)});
        // Set before the reset word is appended, so that a buffer change at this point does not
        // select a substream again.
        currentSubstream = -1;
        appendWords(kPassPool, {cdmCounterResetWord()});
        currentSubstream = 0;
        substreamSignalCount[0] = substreamSignalCount[1] = 0;
        currentSubstream = static_cast<int32_t>(s);
        appendWords(kPassPool, {cdmSubstreamSelectWord(currentSubstream)});
        // Marks earlier signals as belonging to a past epoch, which lets waitForProgress skip
        // them. The signal in hand then takes index 0 of the new epoch and writes 1.
        ++progressEpoch;
        n = substreamSignalCount[s]++;
    }
    progressValues[value] = {s, n, progressEpoch};
    appendWords(kPassPool, {cdmProgressSignalWord(n + 1)});
}

// Waits for the signal stored under value. Within the same substream a plain own-wait word is
// enough; for another substream the word names it and the count, signalIndex + 1, which matches
// what signalProgress wrote.
template <class S>
void ComputeContext<S>::waitForProgress(uint32_t value)
{
    const ProgressValue& v = progressValues.try_emplace(value).first->second;
    // A signal before the last counter reset is already complete (the reset synchronises fully).
    if (v.epoch < progressEpoch) return;
    if (static_cast<int32_t>(v.substream) == currentSubstream) appendWords(kPassPool, {cdmOwnWaitWord()});
    else appendWords(kPassPool, {cdmProgressWaitWord(v.substream, v.signalIndex + 1)});
}

// ---- fences ------------------------------------------------------------------------------------------

template <class S>
void ComputeContext<S>::updateFence(uint16_t id)
{
    // The fence joins the kick that is open or the next one to end. endComputePass clears the
    // list, so an update is encoded at most once.
    updatesFence = true;
    fenceListOnFirstUse(updateFenceList, device->_impl->_fenceGroupPool.get()).insertFence(id);
}

template <class S>
void ComputeContext<S>::waitForFence(uint16_t id)
{
    // Waits are gathered per kick like updates, and inserting one here writes nothing to the
    // control stream.
    fenceListOnFirstUse(waitFenceList, device->_impl->_fenceGroupPool.get()).insertFence(id);
}

// The member bodies are defined in this source file, so these two instantiations are what makes
// them available to other units. A further service class would need its own line here.
template class ComputeContext<HAL300::EncoderComputeServiceClasses>;
template class ComputeContext<HAL300::EncoderComputeServiceClassesNext>;

namespace HAL300 {

// A configuration supplied by the service takes precedence, and a null one falls back to the
// defaults for the device's core configuration. The device is reached through cb, because the base
// that holds it is not constructed yet.
EncoderComputeServiceA::EncoderComputeServiceA(TarnSorrelFamilyCommandBuffer* cb, const EncoderComputeServiceConfigA& service,
                                               KLNCommandEncoder* enc, const ComputeContextConfig& config)
    : ComputeContext(cb,
                     service.dataBufferConfig ? service.dataBufferConfig
                                              : ComputeUSCStateLoader::dataBufferConfigs(cb->apiDevice()->_impl->_gpuCoreConfig),
                     enc, config)
{
}

// Takes the command buffer and encoder from the service configuration, and uses the unified pool
// configuration in all cases, with no override.
EncoderComputeServiceB::EncoderComputeServiceB(const EncoderComputeServiceConfigB& service, const ComputeContextConfig& config)
    : ComputeContext(service.commandBuffer,
                     ComputeUSCStateLoader::unifiedComputeDataBufferConfigs(service.commandBuffer->apiDevice()->_impl->_gpuCoreConfig),
                     service.encoder, config)
{
}

}  // namespace HAL300

}  // namespace Tarn
