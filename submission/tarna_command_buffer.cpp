/*
 * Creates command buffers and hands out their encoders, reusing a deferred blit or compute encoder
 * where its state and the coalescing switches allow. An encoder whose end is deferred waits in one
 * of three slots, with a reference held by the command buffer. The blit and compute factories
 * either pass that reference on to the caller or, before making a new encoder, call commitEncoder,
 * which closes what waits and writes the held records. The event commands call it too, so their
 * records follow the finished work.
 */
#include "submission/tarna_command_buffer.h"

#include <array>
#include <new>

#include "device/support/tarns_process_state.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_sparse_heap.h"
#include "platform/kiln/device.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/shared_event.h"
#include "platform/system/config.h"
#include "platform/system/dispatch.h"
#include "submission/tarna_command_queue.h"
#include "submission/tarna_encoder_base.h"
#include "submission/tarna_encoder_factories.h"
#include "raytracing/tarna_acceleration_structure_encoder.h"

namespace {

constexpr const char* kEncoderAlreadyEncoding = "A command encoder is already encoding to this command buffer";

// Per-process coalescing decisions, taken at first use.
struct CoalescingDecisions {
    SysOnce blitOnce, computeOnce, anyOnce;
    bool disableBlitEncoderRecycling = false;
    bool disableComputeEncoderRecycling = false;
    bool disableEncoderRecycling = false;
};

CoalescingDecisions& decisions()
{
    static auto* d = Tarn::keepForProcess(new CoalescingDecisions);  // lives for the process
    return *d;
}

// The general switch, tested for blit and compute encoders alike. The preference is read once per
// process and the answer kept, so a change made after the first use has no effect until the guard
// is reset.
bool disableEncoderRecycling()
{
    CoalescingDecisions& d = decisions();
    d.anyOnce.run([&] { d.disableEncoderRecycling = TarnSorrelFamilyCommandBuffer::isEncoderCoalescingDisabled(); });
    return d.disableEncoderRecycling;
}

bool disableBlitEncoderRecycling()
{
    CoalescingDecisions& d = decisions();
    d.blitOnce.run([&] { d.disableBlitEncoderRecycling = TarnSorrelFamilyCommandBuffer::isBlitEncoderCoalescingDisabled(); });
    return d.disableBlitEncoderRecycling;
}

bool disableComputeEncoderRecycling()
{
    CoalescingDecisions& d = decisions();
    d.computeOnce.run(
        [&] { d.disableComputeEncoderRecycling = TarnSorrelFamilyCommandBuffer::isComputeEncoderCoalescingDisabled(); });
    return d.disableComputeEncoderRecycling;
}

}  // namespace

namespace Tarn {

// Returns null at two points: no texture-descriptor pool, or a pool without a sparse heap.
// initWithQueue_retainedReferences then adds no internal residency set.
KLNResidencySet* deviceInternalResidencySet(Device& device)
{
    if (!device._textureDescriptorPool) return nullptr;
    SparseHeap* sparse;
    {
        SysUnfairLockGuard g(device._textureDescriptorPool->lock());
        sparse = device._textureDescriptorPool->sparseHeap();
    }
    return sparse ? sparse->residencySet() : nullptr;
}

void resetCommandBufferProcessStateForTesting()
{
    CoalescingDecisions& d = decisions();
    // Clearing the flags alone would not do: a guard that has run skips its lambda, so the
    // preferences would not be read again.
    d.blitOnce.reset();
    d.computeOnce.reset();
    d.anyOnce.reset();
    d.disableBlitEncoderRecycling = d.disableComputeEncoderRecycling = d.disableEncoderRecycling = false;
}

}  // namespace Tarn

// ---- creation ------------------------------------------------------------------------------------------

TarnSorrelFamilyCommandBuffer* TarnSorrelFamilyCommandBuffer::initWithQueue_retainedReferences(
    TarnSorrelFamilyCommandQueue* queue, bool retainedReferences)
{
    if (!queue || !GantryKilnCommandBuffer::initWithQueue_retainedReferences(queue, retainedReferences)) return nullptr;
    TarnSorrelFamilyDevice* device = queue->apiDevice();
    device->setupDeferred();
    Tarn::Device* core = device->_impl;
    auto& pool = core->_commandBufferRecordAllocator;
    // No pool, blocks smaller than the record and a null from acquire() all end in the same
    // failure path below. The size test comes before acquire(), so an unsuitable pool loses no
    // block.
    void* block = pool && pool->blockSize() >= sizeof(Tarn::CommandBuffer) ? pool->acquire() : nullptr;
    // The activity count rises before anything can bring it down again (the destruction of a failed
    // command buffer lowers it).
    core->alertCommandBufferActivityStart();
    _activityStarted = true;
    if (!block) {
        // An empty commit keeps the queue's order; the command buffer then fails.
        GantryKilnCommandBuffer::commit();
        release();
        return nullptr;
    }
    // Constructed in place in the pool's block, so it must not go to plain delete. The queue's
    // priority is loaded once, at creation.
    _impl = new (block) Tarn::CommandBuffer(*core, this, static_cast<uint32_t>(queue->_currentPriority.load()));
    if (KLNResidencySet* set = Tarn::deviceInternalResidencySet(*core)) useInternalResidencySet(set);
    _deadline = 0;
    _deadline_namespace_id = 0;
    return this;
}

TarnSorrelFamilyCommandQueue* TarnSorrelFamilyCommandBuffer::queue() const
{
    return static_cast<TarnSorrelFamilyCommandQueue*>(commandQueue());
}

TarnSorrelFamilyDevice* TarnSorrelFamilyCommandBuffer::apiDevice() const
{
    return static_cast<TarnSorrelFamilyDevice*>(device());
}

void TarnSorrelFamilyCommandBuffer::checkNoCurrentEncoder(const char* method)
{
    // Only a report: the calling factory carries on and still hands out an encoder. That is how
    // two can be open at once and storeDeferredEncoder can find its slot taken.
    if (_currentCommandEncoder) KLNReportFailure(method, __LINE__, "%s", kEncoderAlreadyEncoding);
}

// ---- deferred end --------------------------------------------------------------------------------------

namespace {

// Each deferred slot owns the encoder it holds (one reference). An encoder deferred while its slot still
// holds another (two encoders were encoding at once, which the factory reported) ends the held one first:
// its pass is closed and its reference given back instead of being overwritten.
template <typename Encoder, typename End>
void storeDeferredEncoder(Encoder*& slot, Encoder* encoder, End end)
{
    // The old pointer is dropped without a release because its reference now belongs to whoever
    // took the encoder over. Clearing a slot that still owns its encoder this way would leak it;
    // commitEncoder is the way to end one.
    if (!encoder) {
        slot = nullptr;
        return;
    }
    // Storing the held encoder again must change nothing. Going on would retain it a second time
    // and then end and release it while it is still in the slot.
    if (encoder == slot) return;
    encoder->retain();
    if (Encoder* held = std::exchange(slot, encoder)) {
        end(held);
        held->release();
    }
}

}  // namespace

void TarnSorrelFamilyCommandBuffer::setPreviousBlitCommandEncoder(TarnSorrelFamilyBlitEncoderBase* encoder)
{
    storeDeferredEncoder(_previousBlitCommandEncoder, encoder, [](TarnSorrelFamilyBlitEncoderBase* e) { e->deferredEndEncoding(); });
}

void TarnSorrelFamilyCommandBuffer::setPreviousComputeCommandEncoder(TarnSorrelFamilyComputeEncoderBase* encoder)
{
    storeDeferredEncoder(_previousComputeCommandEncoder, encoder,
                         [](TarnSorrelFamilyComputeEncoderBase* e) { e->deferredEndEncoding(); });
}

void TarnSorrelFamilyCommandBuffer::setPreviousRenderCommandEncoder(TarnSorrelFamilyRenderEncoderBase* encoder)
{
    storeDeferredEncoder(_previousRenderCommandEncoder, encoder,
                         [](TarnSorrelFamilyRenderEncoderBase* e) { e->deferredEndEncoding(nullptr); });
}

// With no encoder deferred this comes down to the flush. std::exchange empties a slot before its
// encoder is ended, which keeps a nested call from ending the same encoder twice. The release
// follows the end, since the slot's reference may be the final one.
void TarnSorrelFamilyCommandBuffer::commitEncoder()
{
    if (TarnSorrelFamilyBlitEncoderBase* b = std::exchange(_previousBlitCommandEncoder, nullptr)) {
        b->deferredEndEncoding();
        b->release();
    }
    if (TarnSorrelFamilyComputeEncoderBase* c = std::exchange(_previousComputeCommandEncoder, nullptr)) {
        c->deferredEndEncoding();
        c->release();
    }
    if (TarnSorrelFamilyRenderEncoderBase* r = std::exchange(_previousRenderCommandEncoder, nullptr)) {
        r->deferredEndEncoding(nullptr);
        r->release();
    }
    // Has to follow the three ends: the held records were kept back because a kick was open, and
    // are to be written after it.
    flushPendingOwnRecords();
}

bool TarnSorrelFamilyCommandBuffer::isComputeEncoderCoalescingDisabled()
{
    return SysPreferencesGetBool(KLNPreferenceDomain, "disableComputeEncoderCoalescing");
}

bool TarnSorrelFamilyCommandBuffer::isBlitEncoderCoalescingDisabled()
{
    return SysPreferencesGetBool(KLNPreferenceDomain, "disableBlitEncoderCoalescing");
}

bool TarnSorrelFamilyCommandBuffer::isEncoderCoalescingDisabled()
{
    return SysPreferencesGetBool(KLNPreferenceDomain, "disableEncoderCoalescing");
}

// ---- blit and resource-state encoders ------------------------------------------------------------------

Ref<KLNBlitCommandEncoder> TarnSorrelFamilyCommandBuffer::blitCommandEncoder()
{
    return blitCommandEncoderCommon(nullptr);
}

Ref<KLNBlitCommandEncoder> TarnSorrelFamilyCommandBuffer::blitCommandEncoderWithDescriptor(const KLNBlitPassDescriptor* d)
{
    return blitCommandEncoderCommon(d);
}

// Reuses the deferred blit encoder or makes a new one. The reuse path skips commitEncoder and so
// relies on the compute and render slots being empty, which holds while one encoder is open at a
// time, because a new blit encoder is made only after commitEncoder has emptied them. Held records
// also stay back, because the reused encoder's kick is still open.
Ref<KLNBlitCommandEncoder> TarnSorrelFamilyCommandBuffer::blitCommandEncoderCommon(const KLNBlitPassDescriptor* descriptor)
{
    checkNoCurrentEncoder("blitCommandEncoderCommon:");
    const bool disableBlit = disableBlitEncoderRecycling();
    const bool disableAny = disableEncoderRecycling();
    const bool allowed = (getSupportedAndEnabledErrorOptions() & KLNCommandBufferErrorOptionEncoderExecutionStatus) == 0;
    const Tarn::BlitCounterSamplingContextGen1 sampling(descriptor, nullptr);
    TarnSorrelFamilyDevice* device = apiDevice();
    TarnSorrelFamilyBlitEncoderBase* deferred = _previousBlitCommandEncoder;
    // Null both without a deferred encoder and when that encoder offers no sampling context. A
    // non-null value thus proves deferred non-null, which the condition below depends on.
    Tarn::ComputeCounterSamplingContextGen1* deferredSampling = deferred ? deferred->coalescingSampling() : nullptr;
    // Both sets of switches must be off: the process-wide preferences and the device's own. The
    // deferred encoder must also have updated no fence, so a count of 1 is enough to force a new
    // encoder.
    if (!disableBlit && !disableAny && !device->_disableBlitEncoderCoalescing && !device->_disableEncoderCoalescing &&
        deferredSampling && allowed && deferred->updatedFenceCount() == 0 &&
        Tarn::samplingAllowsCoalescing(*deferredSampling, sampling)) {
        Tarn::takeOverSampling(*deferredSampling, sampling);
        // The command buffer's reference to the deferred encoder becomes the caller's.
        deferred->reInitWithCommandBuffer(this);
        return Ref<KLNBlitCommandEncoder>::adopt(deferred);
    }
    commitEncoder();
    return newBlitEncoder(descriptor);
}

Ref<KLNResourceStateCommandEncoder> TarnSorrelFamilyCommandBuffer::resourceStateCommandEncoder()
{
    return resourceStateCommandEncoderWithDescriptor(nullptr);
}

Ref<KLNResourceStateCommandEncoder> TarnSorrelFamilyCommandBuffer::resourceStateCommandEncoderWithDescriptor(
    const KLNResourceStatePassDescriptor* descriptor)
{
    checkNoCurrentEncoder("resourceStateCommandEncoder");
    commitEncoder();
    return newResourceStateEncoder(descriptor);
}

Ref<KLNAccelerationStructureCommandEncoder> TarnSorrelFamilyCommandBuffer::accelerationStructureCommandEncoder()
{
    return _accelerationStructureCommandEncoderWithDescriptor(nullptr);
}

// ---- acceleration-structure encoders: the classic encoder ----
Ref<KLNAccelerationStructureCommandEncoder> TarnSorrelFamilyCommandBuffer::accelerationStructureCommandEncoderWithDescriptor(
    const KLNAccelerationStructurePassDescriptor* descriptor)
{
    return _accelerationStructureCommandEncoderWithDescriptor(descriptor);
}

// The telemetry bit is set before the branch, so an encoder made by the Gantry base counts as
// well. The call to the base must stay qualified: a plain accelerationStructureCommandEncoder()
// would pick the override above, which calls back into this method without end.
Ref<KLNAccelerationStructureCommandEncoder> TarnSorrelFamilyCommandBuffer::_accelerationStructureCommandEncoderWithDescriptor(
    const KLNAccelerationStructurePassDescriptor* descriptor)
{
    _telemetryUsage.usage[0] |= kTarnTelemetryUsageAccelerationStructure;
    // A device that lays out structures otherwise leaves the encoder to the Gantry base.
    if (!_impl || !apiDevice() || !apiDevice()->buildBVHForRIA())
        return GantryKilnCommandBuffer::accelerationStructureCommandEncoder();
    checkNoCurrentEncoder("accelerationStructureCommandEncoderWithDescriptor:");
    commitEncoder();
    return Ref<KLNAccelerationStructureCommandEncoder>::adopt(
        TarnSorrelFamilyRayTracingGPUBuilder::alloc()->initWithCommandBuffer_descriptor(this, descriptor));
}
// ---- end of the classic acceleration-structure encoder ----

// ---- render encoders -----------------------------------------------------------------------------------

Ref<KLNRenderCommandEncoder> TarnSorrelFamilyCommandBuffer::renderCommandEncoderWithDescriptor(
    const KLNRenderPassDescriptor* descriptor)
{
    checkNoCurrentEncoder("renderCommandEncoderWithDescriptor:");
    // Must come before commitEncoder, which would end this encoder with a null descriptor. Here it
    // is given the descriptor of the pass that follows; commitEncoder then finds the slot empty
    // and deals with the blit and compute slots and the held records.
    if (TarnSorrelFamilyRenderEncoderBase* r = std::exchange(_previousRenderCommandEncoder, nullptr)) {
        r->deferredEndEncoding(descriptor);
        r->release();
    }
    commitEncoder();
    return newRenderEncoder(descriptor);
}

// ---- compute encoders ----------------------------------------------------------------------------------

namespace {

// Gathers what is needed to test the deferred encoder for reuse and to make a new one. _impl is
// dereferenced without a test, so the factories that call this return nil on a null _impl first.
// The pass descriptor is stored as a pointer and must stay alive until the encoder has been made.
EncoderComputeServiceConfigA computeConfig(TarnSorrelFamilyCommandBuffer* cb, uint64_t dispatchType,
                                           uint32_t substreams, bool allowCoalescing,
                                           const KLNComputePassDescriptor* descriptor)
{
    TarnSorrelFamilyDevice* device = cb->apiDevice();
    cb->_impl->priorityUsed = 1;
    EncoderComputeServiceConfigA c;
    c.device = device;
    c.commandBuffer = cb;
    // Bit 12 of the device options turns concurrent requests into serial ones. With options 0x1000
    // the shift gives 1, so KLNDispatchTypeConcurrent yields concurrentDispatch 0; with options 0
    // the same request yields 1.
    const bool compatConcurrentDispatch = (device->_impl->_deviceOptions >> 12) & 1;
    c.concurrentDispatch = dispatchType == KLNDispatchTypeConcurrent && !compatConcurrentDispatch ? 1 : 0;
    c.passDescriptor = descriptor;
    c.priority = static_cast<int32_t>(cb->_impl->priority);
    c.substreamCount = substreams;
    c.allowCoalescing = allowCoalescing;
    c.protectionOptions = static_cast<int32_t>(cb->protectionOptions());
    c.dataBufferConfig = Tarn::computeEncoderDataBufferConfigs(device->_impl->_gpuCoreConfig);
    return c;
}

}  // namespace

// Decides whether the deferred compute encoder can take the next pass and, if so, prepares it. The
// seam work starts after the last test, so on false the caller can end the encoder as it stands.
// On true the encoder is still in its slot: the caller has to reinitialise it and adopt its
// reference.
bool TarnSorrelFamilyCommandBuffer::tryCoalescingPreviousComputeCommandEncoderWithConfig_nextEncoderClass(
    const EncoderComputeServiceConfigA& config, TarnComputeEncoderClass nextClass)
{
    checkNoCurrentEncoder("tryCoalescingPreviousComputeCommandEncoderWithConfig:nextEncoderClass:");
    TarnSorrelFamilyComputeEncoderBase* deferred = _previousComputeCommandEncoder;
    Tarn::ComputeCounterSamplingContextGen1* deferredSampling = deferred ? deferred->coalescingSampling() : nullptr;
    // The caller reopens the encoder with the call of its own class, so the classes must match: a
    // deferred Compute encoder is refused for a SampledCompute request.
    if (!deferredSampling || deferred->encoderClass() != nextClass) return false;
    const bool disableCompute = disableComputeEncoderRecycling();
    const bool disableAny = disableEncoderRecycling();
    const Tarn::ComputeCounterSamplingContextGen1 sampling(config.passDescriptor);
    if (disableCompute || disableAny || deferred->updatesFence() || deferred->substreamCount() != 0) return false;
    if (!Tarn::samplingAllowsCoalescing(*deferredSampling, sampling)) return false;
    TarnSorrelFamilyDevice* device = apiDevice();
    if (device->_disableComputeEncoderCoalescing || device->_disableEncoderCoalescing || !config.allowCoalescing)
        return false;
    Tarn::takeOverSampling(*deferredSampling, sampling);
    // Dispatches of a concurrent encoder may overlap, so the work already encoded needs a seam
    // before the next pass's. A serial encoder runs its dispatches in order and skips this block.
    // merge() comes after the barrier call, which would otherwise find the current encoder's
    // resources already moved away. Going from concurrent to serial with substream count 0 gives
    // the barrier step but no merge; going to concurrent gives both.
    if (deferred->dispatchType() == KLNDispatchTypeConcurrent) {
        deferred->insertBarrierForCoalescingImpl();
        deferred->clearPendingCoalescing();
        // The deferred encoder's resources join those of the run.
        if (config.concurrentDispatch || config.substreamCount >= 2)
            deferred->getComputeCoalescingResourceTrackerImpl().merge();
    }
    // Last, because the test above must still see the dispatch type of the work already encoded,
    // not that of the new pass.
    deferred->takeDispatchTypeForCoalescing(config.concurrentDispatch);
    return true;
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::computeCommandEncoderWithConfig(EncoderComputeServiceConfigA config)
{
    if (tryCoalescingPreviousComputeCommandEncoderWithConfig_nextEncoderClass(config, TarnComputeEncoderClass::Compute)) {
        TarnSorrelFamilyComputeEncoderBase* deferred = _previousComputeCommandEncoder;
        deferred->reInitWithCommandBuffer(this);
        // The slot's reference becomes the caller's, so adopt adds none; a release by the command
        // buffer after this would be one too many.
        return Ref<KLNComputeCommandEncoder>::adopt(deferred);
    }
    commitEncoder();
    return newComputeEncoder(config);
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::computeCommandEncoder()
{
    if (!_impl) return nullptr;
    return computeCommandEncoderWithConfig(computeConfig(this, KLNDispatchTypeSerial, 0, true, nullptr));
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::computeCommandEncoderWithDispatchType(uint64_t dispatchType)
{
    return computeCommandEncoderWithDispatchType_substreamCount(dispatchType, 0);
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::computeCommandEncoderWithDispatchType_substreamCount(
    uint64_t dispatchType, uint32_t substreamCount)
{
    if (!_impl) return nullptr;
    return computeCommandEncoderWithConfig(computeConfig(this, dispatchType, substreamCount, true, nullptr));
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::computeCommandEncoderWithDescriptor(
    const KLNComputePassDescriptor* d)
{
    if (!_impl) return nullptr;
    if (!d) return computeCommandEncoder();
    return computeCommandEncoderWithConfig(
        computeConfig(this, d->dispatchType, d->substreamCount, d->allowCommandEncoderCoalescing, d));
}

// The two checks only report, and encoding goes on; an open encoder is reported again by the
// coalescing attempt. config is taken by value, so the settings written into it below leave the
// caller's record as it was.
Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::sampledComputeCommandEncoderWithConfig_programInfoBuffer_capacity(
    EncoderComputeServiceConfigA config, void* programInfoBuffer, uint64_t capacity)
{
    if (!apiDevice()->_impl->isShaderSamplingEnabled())
        KLNReportFailure("sampledComputeCommandEncoderWithConfig:programInfoBuffer:capacity:", __LINE__,
                         "Sampling not enabled on ComputeCommand.device");
    if (_currentCommandEncoder)
        KLNReportFailure("sampledComputeCommandEncoderWithConfig:programInfoBuffer:capacity:", __LINE__,
                         "Already have uncommitted context");
    config.captureProgramAddressTable = _captureProgramAddressTable;
    config.cloneIntersectionFunctionTables = _cloneIntersectionFunctionTablesPerDispatch;
    if (tryCoalescingPreviousComputeCommandEncoderWithConfig_nextEncoderClass(config,
                                                                              TarnComputeEncoderClass::SampledCompute)) {
        TarnSorrelFamilyComputeEncoderBase* deferred = _previousComputeCommandEncoder;
        // The buffer and its capacity are not part of config, so the reused encoder has to be
        // given those of the new pass here.
        deferred->reInitWithCommandBuffer_programInfoBuffer_capacity(this, programInfoBuffer, capacity);
        return Ref<KLNComputeCommandEncoder>::adopt(deferred);
    }
    commitEncoder();
    return newSampledComputeEncoder(config, programInfoBuffer, capacity);
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::sampledComputeCommandEncoderWithProgramInfoBuffer_capacity(
    void* programInfoBuffer, uint64_t capacity)
{
    if (!_impl) return nullptr;
    return sampledComputeCommandEncoderWithConfig_programInfoBuffer_capacity(
        computeConfig(this, KLNDispatchTypeSerial, 0, true, nullptr), programInfoBuffer, capacity);
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::sampledComputeCommandEncoderWithDispatchType_programInfoBuffer_capacity(
    uint64_t dispatchType, void* programInfoBuffer, uint64_t capacity)
{
    if (!_impl) return nullptr;
    return sampledComputeCommandEncoderWithConfig_programInfoBuffer_capacity(
        computeConfig(this, dispatchType, 0, true, nullptr), programInfoBuffer, capacity);
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer::sampledComputeCommandEncoderWithDescriptor_programInfoBuffer_capacity(
    const KLNComputePassDescriptor* d, void* programInfoBuffer, uint64_t capacity)
{
    if (!_impl) return nullptr;
    if (!d) return sampledComputeCommandEncoderWithProgramInfoBuffer_capacity(programInfoBuffer, capacity);
    return sampledComputeCommandEncoderWithConfig_programInfoBuffer_capacity(
        computeConfig(this, d->dispatchType, d->substreamCount, d->allowCommandEncoderCoalescing, d), programInfoBuffer,
        capacity);
}

// ---- events --------------------------------------------------------------------------------------------

namespace {
using ScratchEventArgs = std::array<uint8_t, KLNSharedEventCommandArgsLayout::kSize>;
}  // namespace

// A deferred encoder's kick is still open: it ends before the event's record follows it. After the Gantry
// base wrote the record, the event fills the arguments of its command once more into a scratch record,
// which is dropped.

void TarnSorrelFamilyCommandBuffer::encodeWaitForEvent_value(KLNSharedEvent* event, uint64_t value)
{
    commitEncoder();
    GantryKilnCommandBuffer::encodeWaitForEvent_value(event, value);
    ScratchEventArgs scratch;
    // The zeros end up in the dropped record; the value to wait for went to the base call above. A
    // null event skips this step but not the two before it.
    if (event) event->_encodeGantryKernelWaitEventCommandArgs_value_timeout(scratch.data(), 0, 0);
}

void TarnSorrelFamilyCommandBuffer::encodeWaitForEvent_value_timeout(KLNSharedEvent* event, uint64_t value,
                                                                     uint64_t timeout)
{
    commitEncoder();
    GantryKilnCommandBuffer::encodeWaitForEvent_value_timeout(event, value, timeout);
    ScratchEventArgs scratch;
    if (event) event->_encodeGantryKernelWaitEventCommandArgs_value_timeout(scratch.data(), 0, 0);
}

void TarnSorrelFamilyCommandBuffer::encodeSignalEvent_value(KLNSharedEvent* event, uint64_t value)
{
    commitEncoder();
    GantryKilnCommandBuffer::encodeSignalEvent_value(event, value);
    ScratchEventArgs scratch;
    if (event) event->_encodeGantryKernelSignalEventCommandArgs_value(scratch.data(), 0);
}

void TarnSorrelFamilyCommandBuffer::encodeSignalEvent_value_agentMask(KLNSharedEvent* event, uint64_t value,
                                                                      uint64_t agentMask)
{
    commitEncoder();
    GantryKilnCommandBuffer::encodeSignalEvent_value_agentMask(event, value, agentMask);
    ScratchEventArgs scratch;
    // The agent form has its own argument writer. Value and mask are both 0 here, while the
    // caller's mask, say 0x5, goes to the base alone.
    if (event) event->_encodeGantryKernelSignalEventAgentCommandArgs_value_agentMask(scratch.data(), 0, 0);
}
