/*
 * Implements the compute encoder object that applications and the driver call, as a thin layer
 * over a context block that does the encoding. Calls check their arguments, narrow 64-bit values,
 * cut ranges to the table sizes and pass the rest to the context, while control words go to the
 * pass's control stream. Initialisation takes the block from a device pool and begins the pass.
 * Ending the encoder either closes the pass at once or leaves it open with the command buffer, so
 * that a following encoder can continue it; the barrier at such a seam is removed when the tracked
 * resources show no conflict.
 */
#include "compute/compute_encoder.h"

#include <cstring>
#include <new>
#include <vector>

#include "compute/compute_control_words.h"
#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarn_sampler.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/function_table.h"
#include "platform/gantry/residency_set.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/heap.h"
#include "raytracing/user_intersection_function_table.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_encoder_factories.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"

namespace {

using Context = Tarn::HAL300::EncoderComputeServiceA;
// The data-buffer pool of the compute control stream. Beginning, splitting and ending the pass,
// and the barrier and cache words in between, have to name the same pool to land in one stream.
constexpr uint32_t kPass = Tarn::kDataBufferPoolComputeControlStream;

// Method names and line numbers handed to KLNReportFailure as fixed values, where
// setComputePipelineState passes __LINE__.
constexpr const char* kEndEncodingMethod = "-[TarnSorrelFamilyComputeContext endEncoding]";
constexpr int kEndEncodingLine = 93;
constexpr const char* kSampleCountersMethod = "-[TarnSorrelFamilyComputeContext sampleCountersInBuffer:atSampleIndex:withBarrier:]";
constexpr int kSampleCountersLine = 1018;
// Applications built against a newer SDK (version word above this) are told that sampling counters
// inside a compute pass is not supported.
constexpr uint32_t kSampleCountersLastSupportedSDK = 0xA0FFF;

// The tools' dispatch buffer slot, and the number of threadgroup-memory entries.
constexpr uint32_t kToolsDispatchSlot = 68;
constexpr uint32_t kThreadgroupMemoryEntries = Tarn::ComputeDriverArgumentTable::kThreadgroupMemoryIndices;
// Resource usage of the API: read, write and sample bits.
constexpr uint64_t kUsageReadWriteSample = 7;
constexpr uint32_t kUsageSampleBuffer = Tarn::kComputeUsageSampleBuffer;

// The usage the kick and the seams record: read for any of read, write and sample, plus write.
uint32_t convertedUsage(uint64_t usage)
{
    // The mask includes the write bit, so a write-only usage comes out as read and write, and a
    // usage of 0 stays 0.
    uint32_t u = (usage & kUsageReadWriteSample) ? Tarn::kComputeUsageRead : 0;
    if (usage & KLNResourceUsageWrite) u |= 2;
    return u;
}

// Saturates instead of truncating: 0x100000001 becomes 0xffffffff, not 1.
uint32_t count32(uint64_t n)
{
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// The slots of a range that the tables can hold (a range reaching past them is cut).
uint32_t rangeCount(KLNRange range, uint32_t slots)
{
    // This test also keeps the subtraction below from wrapping. With 31 slots, location 30 and
    // length 10 give 1. The end of the range is never computed, so a huge length cannot overflow.
    if (range.location >= slots) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(range.length, slots - range.location));
}

}  // namespace

namespace Tarn {

// The context is built by placement new inside a pool block, so plain delete would be wrong: the
// destructor is run by hand and the raw block then goes back to the pool it came from, or to free
// when no pool is set.
void ComputeContextBlockDeleter::operator()(HAL300::EncoderComputeServiceA* context) const
{
    if (!context) return;
    context->~EncoderComputeServiceA();
    if (list) list->release(context);
    else std::free(context);
}

}  // namespace Tarn

namespace Tarn::HAL300 {
// The least size a block of the context pool must have; initialisation refuses a pool with smaller
// blocks.
uint64_t computeContextSize()
{
    return sizeof(EncoderComputeServiceA);
}
}  // namespace Tarn::HAL300

// ---- life cycle ----------------------------------------------------------------------------------------

TarnSorrelFamilyComputeContext* TarnSorrelFamilyComputeContext::initWithCommandBuffer_config(
    TarnSorrelFamilyCommandBuffer* cb, EncoderComputeServiceConfigA config)
{
    // The base class has not been set up when this fails, so nothing has to be undone. Later
    // failures go through refuse.
    if (!GantryKilnComputeCommandEncoder::initWithCommandBuffer(cb)) return nullptr;
    // With _impl null, endEncoding takes its short path: it resigns as current encoder and ends
    // the base class without touching a context. The object then releases itself, so the caller
    // must use the returned null and not the old pointer.
    auto refuse = [&]() -> TarnSorrelFamilyComputeContext* {
        _impl = nullptr;
        endEncoding();
        release();
        return nullptr;
    };
    // The device is needed for the pool on the next line, so it is tested before it is followed.
    if (!cb->_impl || !cb->commandBufferStorage() || !cb->apiDevice()) return refuse();
    Tarn::PooledAllocator<8>* blocks = cb->apiDevice()->_impl->_computeContextAllocator.get();
    // The context is constructed in place, and a smaller block would let it write past its end.
    if (!blocks || blocks->blockSize() < sizeof(Context)) return refuse();
    void* block = blocks->acquire();
    if (!block) return refuse();

    Tarn::ComputeContextConfig cc;
    cc.passDescriptor = config.passDescriptor;
    // Later compared with KLNDispatchTypeConcurrent to decide whether memory barriers are encoded
    // and whether resources are recorded for coalescing.
    cc.dispatchType = static_cast<uint32_t>(config.concurrentDispatch);
    cc.substreamCount = config.substreamCount;
    cc.allowCoalescing = config.allowCoalescing;
    cc.usedForRaytracingEmulation = config.passDescriptor && config.passDescriptor->usedForRaytracingEmulation;
    cc.captureProgramAddresses = config.captureProgramAddressTable;
    cc.duplicateShaderAddresses = config.cloneIntersectionFunctionTables;
    // The holder's deleter carries the pool, so the block returns to it whichever path destroys
    // the context.
    _impl = Tarn::ComputeContextHolder(new (block) Context(cb, config, this, cc), Tarn::ComputeContextBlockDeleter{blocks});
    becomeCurrent(cb);
    _info = cb->addEncoderInfo(this);
    if (GantryDeviceTracingEnabled())
        GantryDeviceTraceEvent(0, Tarn::kComputeTraceClass, Tarn::kComputeTraceKickBegin, _impl->commandBufferTraceId,
                               _impl->encoderTraceId, 0, 0);
    // The pass begins only after the context exists and the encoder is registered with the command
    // buffer.
    _impl->beginComputePass(false, kPass);
    // The marker starts equal to the trace identifier. deferredEndEncoding compares the two, so an
    // encoder that was never continued issues no closing marker unless its trace identifier has
    // changed.
    if (errorOptionMarkers()) _markerID = globalTraceObjectID();
    return this;
}

// Frees the context without closing the pass; closing is the work of deferredEndEncoding.
TarnSorrelFamilyComputeContext::~TarnSorrelFamilyComputeContext()
{
    destroyImpl();
}

// Resetting an empty holder does nothing, so this may run again from the destructor after
// deferredEndEncoding has run it.
void TarnSorrelFamilyComputeContext::destroyImpl()
{
    _impl.reset();
}

// False without an owning command buffer, so callers need no check of their own before they ask.
bool TarnSorrelFamilyComputeContext::errorOptionMarkers() const
{
    return _owner && (_owner->getSupportedAndEnabledErrorOptions() & KLNCommandBufferErrorOptionEncoderExecutionStatus);
}

// True once the resource list is at least one sixteenth full, for example 64 entries of a capacity
// of 1024. endEncoding then closes the pass instead of letting further encoders add to the same
// list. Without a context or a list the answer is false.
bool TarnSorrelFamilyComputeContext::checkCoalescingMemoryThreshold() const
{
    const GantryResourceList* list = _impl ? _impl->resourceList : nullptr;
    return list && list->entries.size() >= list->capacity / 16;
}

// Has three outcomes: only the base class is ended when there is no context, a second call on a
// context kept for coalescing is reported, and otherwise the pass is either closed now or left
// open for the next compute encoder.
void TarnSorrelFamilyComputeContext::endEncoding()
{
    // Reached from a refused initialisation, and also when the context has already been destroyed
    // by deferredEndEncoding.
    if (!_impl) {
        resignCurrent();
        GantryKilnComputeCommandEncoder::endEncoding();
        return;
    }
    // A context left open for coalescing still has its _impl but has dropped its command buffer,
    // which is how a repeated call is told apart from a first one.
    if (!gantryCommandBuffer()) {
        KLNReportFailure(kEndEncodingMethod, kEndEncodingLine, "endEncoding has already been called");
        GantryKilnComputeCommandEncoder::endEncoding();
        return;
    }
    // c refers into _impl, which deferredEndEncoding destroys. Telemetry and the trace event
    // therefore come before the decision below, and c must not be used after that call.
    Context& c = *_impl;
    // The masks are merged with atomic ors, so bits set by other encoders of the device are kept.
    if (Tarn::TarnATelemetry* telemetry = c.device->_impl->_telemetry.get()) {
        telemetry->usage[0].fetch_or(c.encoderKindMask);
        telemetry->usage[1].fetch_or(c.encoderUsageMask);
    }
    if (GantryDeviceTracingEnabled())
        GantryDeviceTraceEvent(0, Tarn::kComputeTraceClass, Tarn::kComputeTraceKickEnd,
                               c.resourceList ? c.resourceList->entries.size() : 0, c.commandBufferTraceId,
                               c.encoderTraceId, 0);
    resignCurrent();
    if (checkCoalescingMemoryThreshold()) {
        deferredEndEncoding();
    } else {
        // The barrier at the seam may go only if both sides dispatch concurrently and no recorded
        // back-facing barrier names a stage the previous encoder used. The resource comparison
        // inside the call can still keep it.
        if (c.dispatchType == KLNDispatchTypeConcurrent && c.previousDispatchType == KLNDispatchTypeConcurrent &&
            (c.barriers.backAfter & c.previousStageMask) == 0)
            removeCoalescingBarrierWithoutConflict();
        if (_owner->disableDeferredEndEncoding()) {
            deferredEndEncoding();
        } else {
            // The command buffer now holds this encoder as its previous compute encoder, with the
            // pass still open. Either reInitWithCommandBuffer continues it or deferredEndEncoding
            // has to close it.
            _owner->setPreviousComputeCommandEncoder(this);
            dropCommandBufferReference();
        }
    }
    GantryKilnComputeCommandEncoder::endEncoding();
}

// Closes the pass for good and gives the context block back. Without a context it only clears the
// command buffer pointer, so calling it again is harmless.
void TarnSorrelFamilyComputeContext::deferredEndEncoding()
{
    if (_impl) {
        // The marker is itself a dispatch, so it has to be issued before endComputePass closes the
        // stream.
        if (globalTraceObjectID() != _markerID && errorOptionMarkers())
            _impl->issueProgressMarkerDispatch(globalTraceObjectID(), _markerID);
        _impl->endComputePass(false, kPass);
    }
    destroyImpl();
    _commandBuffer = nullptr;
}

// Continues an open pass as a new encoder: the context, its control stream and its resource list
// stay, while command buffer, label and marker are renewed. Returns this in either case, also when
// there is no context or no command buffer and nothing was done.
TarnSorrelFamilyComputeContext* TarnSorrelFamilyComputeContext::reInitWithCommandBuffer(TarnSorrelFamilyCommandBuffer* cb)
{
    if (!_impl || !cb) return this;
    Context& c = *_impl;
    if (GantryDeviceTracingEnabled())
        GantryDeviceTraceEvent(0, Tarn::kComputeTraceClass, Tarn::kComputeTraceKickBegin, c.commandBufferTraceId,
                               c.encoderTraceId, 0, 0);
    // The list is carried over from the earlier encoder, so the device's always-resident resources
    // are entered again, with the generation the context keeps for them.
    c.device->_impl->_alwaysResident.addToResourceList(c.resourceList, Tarn::kComputeUsageDriverInternal, c.residentGeneration);
    setGantryCommandBuffer(cb);
    // Saved before _markerID is replaced, because the marker dispatch below needs the old
    // identifier as well.
    const uint64_t previousMarker = _markerID;
    // The label belonged to the encoder that ended and must not name the new one.
    setLabel("");
    becomeCurrent(cb);
    if (errorOptionMarkers()) {
        // Project choice: the fresh identifier comes from the framework's process-wide trace counter.
        _markerID = KLNNextGlobalTraceObjectID();
        c.issueProgressMarkerDispatch(globalTraceObjectID(), previousMarker);
    }
    // The encoder is active again, so the command buffer must not offer it for continuation until
    // endEncoding hands it over once more.
    cb->setPreviousComputeCommandEncoder(nullptr);
    return this;
}

// ---- coalescing seams ----------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext::insertBarrierForCoalescingImpl()
{
    // Puts a barrier between two encoders that share a pass and remembers where its word lies, so
    // that endEncoding can take it out again once the second encoder's resources are known.
    if (!_impl) return;
    Context& c = *_impl;
    Tarn::ComputeCoalescingResourceTracker& tracker = getComputeCoalescingResourceTrackerImpl();
    // Compared with the position after encoding to find out whether a word was written at all.
    const uint8_t* before = c.dataBufferAllocator.state(kPass).position;
    c.encodeBarrier(kPass, 0, false, false);
    c.barrierFlushFlag = 0;
    // The word lands at the write position, or at the start of the next buffer when the pool moved on:
    // either way it ends where the position is now. Nothing was written inside a virtual substream.
    uint8_t* after = c.dataBufferAllocator.state(kPass).position;
    // Null means there is no word to take out, and it also replaces the pointer kept for an
    // earlier seam, so a later removal cannot hit that older barrier.
    tracker.coalescingBarrier = after != before ? reinterpret_cast<uint32_t*>(after - 4) : nullptr;
}

// Returns the threadgroup distribution to its default, so that a mode set by the earlier encoder
// does not carry over into launches encoded after this call.
void TarnSorrelFamilyComputeContext::clearPendingCoalescing()
{
    if (_impl) _impl->threadgroupDistribution = 0;
}

// Creates the tracker on first use. It lives in the context, or in the encoder itself when there
// is no context, so a reference can be returned either way. A reference to the context's tracker
// ends with the context.
Tarn::ComputeCoalescingResourceTracker& TarnSorrelFamilyComputeContext::getComputeCoalescingResourceTrackerImpl()
{
    std::unique_ptr<Tarn::ComputeCoalescingResourceTracker>& t = _impl ? _impl->coalescingTracker : _spareTracker;
    if (!t) t = std::make_unique<Tarn::ComputeCoalescingResourceTracker>();
    return *t;
}

// Shifts the current dispatch type and feature word into the previous slots before the new type
// replaces the old. endEncoding reads both previous values, so swapping the assignments would make
// it compare the new type with itself.
void TarnSorrelFamilyComputeContext::takeDispatchTypeForCoalescing(int32_t dispatchType)
{
    if (!_impl) return;
    _impl->previousStageMask = _impl->featureWord;
    _impl->previousDispatchType = _impl->dispatchType;
    _impl->dispatchType = static_cast<uint32_t>(dispatchType);
}

// Needs a context; endEncoding calls it only after checking for one.
void TarnSorrelFamilyComputeContext::removeCoalescingBarrierWithoutConflict()
{
    Tarn::ComputeCoalescingResourceTracker* t = _impl->coalescingTracker.get();
    if (!t) return;
    // A conflict needs the same resource in both maps and a write on at least one side. Read with
    // read passes, while read with write, in either order, returns early and leaves the barrier in
    // place.
    for (const auto& [identifier, usage] : t->pendingResources) {
        const auto merged = t->mergedResources.find(identifier);
        if (merged != t->mergedResources.end() &&
            ((merged->second | usage) & Tarn::ComputeCoalescingResourceTracker::kUsageWrite))
            return;
    }
    // The word is overwritten in place with a no-op, so the words after it keep their positions
    // and the stream its length.
    if (t->coalescingBarrier) std::memcpy(t->coalescingBarrier, &DockyardCDMControlLayout::kNoop, 4);
}

// Only a concurrent encoder is recorded, since endEncoding does not consider removing the barrier
// for any other kind. Resources are keyed by kernel identifier, and a null or foreign resource is
// skipped by the cast.
void TarnSorrelFamilyComputeContext::recordForCoalescing(KLNResource* resource, uint32_t usage)
{
    if (!_impl || _impl->dispatchType != KLNDispatchTypeConcurrent) return;
    if (auto* r = dynamic_cast<GantryKilnResource*>(resource))
        getComputeCoalescingResourceTrackerImpl().addResource(r->_res.kernelId, usage);
}

// ---- pipeline and bindings -----------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext::setComputePipelineState(TarnSorrelFamilyComputePipeline* pipeline)
{
    if (!_impl) return;
    // Both overloads end here, so this flag follows the latest bind, and a null pipeline unbinds.
    _impl->userPipelineBound = pipeline != nullptr;
    _impl->setPipelineCommon(pipeline ? &pipeline->_impl : nullptr);
}

// Checks an object that comes from the application before it is bound. On a refusal the failure is
// reported and the earlier binding stays in force.
void TarnSorrelFamilyComputeContext::setComputePipelineState(_KLNComputePipelineState* state)
{
    auto* pipeline = dynamic_cast<TarnSorrelFamilyComputePipeline*>(state);
    const TarnSorrelFamilyCommandBuffer* cb = owningCommandBuffer();
    // The order of the tests matters: the device is asked for only once the cast has succeeded,
    // and that comparison is skipped when there is no owning command buffer.
    const char* refusal = !state      ? "the pipeline state is nil"
                          : !pipeline ? "the pipeline state was not made by this device's driver"
                          : cb && pipeline->device() != cb->apiDevice() ? "the pipeline state was made by another device"
                                                                        : nullptr;
    if (refusal) {
        KLNReportFailure("setComputePipelineState:", __LINE__, "%s", refusal);
        return;
    }
    setComputePipelineState(pipeline);
}

void TarnSorrelFamilyComputeContext::setBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint32_t index)
{
    setBuffer_offset_attributeStride_atIndex(buffer, offset, 0, index);
}

void TarnSorrelFamilyComputeContext::setBuffer_offset_attributeStride_atIndex(KLNResource* buffer, uint64_t offset,
                                                                             uint64_t stride, uint32_t index)
{
    if (!_impl) return;
    auto* r = dynamic_cast<GantryKilnResource*>(buffer);
    // Called before the null test below, so that a null buffer also reaches the slot and does not
    // leave the old binding unmentioned to the context.
    _impl->setBuffer_impl(r, offset, index, count32(stride));
    if (!r || index >= Context::kBufferSlots) return;
    // Project choice: the buffer joins the open kick at once as read (and the seams' record of the
    // encoder); the launch that uses it raises its usage.
    _impl->useResourceCommon(r, Tarn::kComputeUsageRead, Tarn::kComputeUsageRead);
    recordForCoalescing(r, Tarn::kComputeUsageRead);
}

void TarnSorrelFamilyComputeContext::setBuffers_offsets_withRange(KLNResource* const* buffers, const uint64_t* offsets,
                                                                  KLNRange range)
{
    setBuffers_offsets_attributeStrides_withRange(buffers, offsets, nullptr, range);
}

void TarnSorrelFamilyComputeContext::setBuffers_offsets_attributeStrides_withRange(KLNResource* const* buffers,
                                                                                   const uint64_t* offsets,
                                                                                   const uint64_t* strides, KLNRange range)
{
    const uint32_t n = rangeCount(range, Context::kBufferSlots);
    if (!_impl || !buffers || !offsets || n == 0) return;
    // The context takes driver resources and 32-bit strides, so both arrays are converted first. A
    // null or foreign entry becomes null and keeps its place, so later buffers do not shift to
    // other slots.
    std::vector<GantryKilnResource*> resources(n);
    std::vector<uint32_t> strides32(n);
    for (uint32_t i = 0; i < n; ++i) {
        resources[i] = dynamic_cast<GantryKilnResource*>(buffers[i]);
        strides32[i] = strides ? count32(strides[i]) : 0;
    }
    // Without strides a null pointer is passed on, not an array of zeros, so the context can tell
    // the two cases apart.
    _impl->setBuffers_impl(resources.data(), offsets, static_cast<uint32_t>(range.location), n,
                           strides ? strides32.data() : nullptr);
}

void TarnSorrelFamilyComputeContext::setBytes_length_atIndex(const void* bytes, uint64_t length, uint32_t index)
{
    if (_impl) _impl->setBytes_length_atIndex(bytes, length, index);
}

void TarnSorrelFamilyComputeContext::setBytes_length_attributeStride_atIndex(const void* bytes, uint64_t length,
                                                                            uint64_t stride, uint32_t index)
{
    if (!_impl) return;
    _impl->setBytes_length_atIndex(bytes, length, index);
    // The stride is written straight into the user table, past the context's own call, so the
    // index has to be checked here.
    if (index < Tarn::ComputeUserArgumentTable::kBufferSlots) _impl->userTable.attributeStride[index] = count32(stride);
}

void TarnSorrelFamilyComputeContext::setBufferOffset_atIndex(uint64_t offset, uint32_t index)
{
    if (_impl) _impl->setBufferOffset_atIndex(offset, index);
}

void TarnSorrelFamilyComputeContext::setBufferOffset_attributeStride_atIndex(uint64_t offset, uint64_t stride, uint32_t index)
{
    if (!_impl) return;
    _impl->setBufferOffset_atIndex(offset, index);
    // Checked here for the same reason as in the setBytes form: this store indexes the table
    // directly.
    if (index < Tarn::ComputeUserArgumentTable::kBufferSlots) _impl->userTable.attributeStride[index] = count32(stride);
}

// Function tables share the index space of the buffers, which is why the range forms cut to the
// number of buffer slots.
void TarnSorrelFamilyComputeContext::setFunctionTable_atIndex(GantryKilnVisibleFunctionTable* table, uint32_t index)
{
    if (_impl) _impl->setVisibleFunctionTable_atBufferIndex(table, index);
}

void TarnSorrelFamilyComputeContext::setVisibleFunctionTable_atBufferIndex(GantryKilnVisibleFunctionTable* table, uint32_t index)
{
    setFunctionTable_atIndex(table, index);
}

void TarnSorrelFamilyComputeContext::setFunctionTables_withRange(GantryKilnVisibleFunctionTable* const* tables, KLNRange range)
{
    const uint32_t n = rangeCount(range, Context::kBufferSlots);
    // n is above 0 only when the location lies below the slot count, so narrowing the location to
    // 32 bits loses nothing.
    for (uint32_t i = 0; tables && i < n; ++i) setFunctionTable_atIndex(tables[i], static_cast<uint32_t>(range.location) + i);
}

void TarnSorrelFamilyComputeContext::setVisibleFunctionTables_withBufferRange(GantryKilnVisibleFunctionTable* const* tables,
                                                                             KLNRange range)
{
    setFunctionTables_withRange(tables, range);
}

void TarnSorrelFamilyComputeContext::setIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table,
                                                                               uint32_t index)
{
    // This device needs no ray-tracing emulation: the context binds the table itself.
    if (_impl) _impl->setIntersectionFunctionTable_atBufferIndex(table, index);
}

// Binds one table at a time. A range that runs past the buffer slots is cut, not refused, and a
// null array binds nothing.
void TarnSorrelFamilyComputeContext::setIntersectionFunctionTables_withBufferRange(
    TarnSorrelFamilyUserIntersectionFunctionTable* const* tables, KLNRange range)
{
    const uint32_t n = rangeCount(range, Context::kBufferSlots);
    for (uint32_t i = 0; tables && i < n; ++i)
        setIntersectionFunctionTable_atBufferIndex(tables[i], static_cast<uint32_t>(range.location) + i);
}

void TarnSorrelFamilyComputeContext::setAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure,
                                                                           uint32_t index)
{
    if (_impl) _impl->setAccelerationStructure_atBufferIndex(structure, index);
}

void TarnSorrelFamilyComputeContext::setTexture_atIndex(TarnSorrelFamilyTexture* texture, uint32_t index)
{
    if (!_impl || index >= Tarn::ComputeUserArgumentTable::kTextureSlots) return;
    // A null texture, or one without a core, clears the slot instead of leaving the earlier
    // texture bound.
    const Tarn::HAL300::Texture* core = texture ? texture->impl() : nullptr;
    if (!core) {
        _impl->setTextureInternal(nullptr, nullptr, index);
        return;
    }
    if (_impl->apiResourceList) KLNResourceListAddResource(_impl->apiResourceList, texture);
    // The entry: the first six descriptor words of the core (its read state, then the first two words
    // of its write state), the word that begins with the core's index in the device's texture-descriptor
    // heap (the project leaves its upper half 0) and that index zero-extended, then the texture's two
    // hardware descriptor halves.
    Tarn::ComputeUserArgumentTable::TextureEntry entry{};
    // Guards the two copies below: if either descriptor layout changed size, they would no longer
    // fill the state field exactly.
    static_assert(sizeof entry.state == sizeof core->readState + 2 * sizeof core->writeState[0]);
    std::memcpy(entry.state, core->readState, sizeof core->readState);
    std::memcpy(entry.state + sizeof core->readState, core->writeState, 2 * sizeof core->writeState[0]);
    entry.layoutWord = core->descriptorSlot.index;
    entry.layoutWord32 = core->descriptorSlot.index;
    std::memcpy(entry.descriptor, core->readState, sizeof core->readState);
    // The write half starts at element 4, directly behind the four words of the read half.
    std::memcpy(entry.descriptor + 4, core->writeState, sizeof core->writeState);
    _impl->setTextureInternal(&entry, texture, index);
}

// Goes through the single form for each element, so a null element clears its slot.
void TarnSorrelFamilyComputeContext::setTextures_withRange(TarnSorrelFamilyTexture* const* textures, KLNRange range)
{
    const uint32_t n = rangeCount(range, Tarn::ComputeUserArgumentTable::kTextureSlots);
    for (uint32_t i = 0; textures && i < n; ++i) setTexture_atIndex(textures[i], static_cast<uint32_t>(range.location) + i);
}

void TarnSorrelFamilyComputeContext::setSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint32_t index)
{
    if (_impl) _impl->setSamplerState_atIndex(sampler, index);
}

// Hands the whole cut range to the context in one call, unlike the texture form, which binds one
// slot at a time.
void TarnSorrelFamilyComputeContext::setSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, KLNRange range)
{
    const uint32_t n = rangeCount(range, Tarn::ComputeUserArgumentTable::kSamplerSlots);
    if (_impl && samplers && n) _impl->setSamplerStates_withRange(samplers, static_cast<uint32_t>(range.location), n);
}

void TarnSorrelFamilyComputeContext::setSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler,
                                                                                      float lodMin, float lodMax, uint32_t index)
{
    if (_impl) _impl->setSamplerState_lodMinClamp_lodMaxClamp_atIndex(sampler, lodMin, lodMax, index);
}

// Both clamp arrays are required; when either is missing no sampler of the range is bound.
void TarnSorrelFamilyComputeContext::setSamplerStates_lodMinClamps_lodMaxClamps_withRange(
    TarnSorrelFamilySampler* const* samplers, const float* lodMins, const float* lodMaxs, KLNRange range)
{
    const uint32_t n = rangeCount(range, Tarn::ComputeUserArgumentTable::kSamplerSlots);
    if (_impl && samplers && lodMins && lodMaxs && n)
        _impl->setSamplerStates_lodMinClamps_lodMaxClamps_withRange(samplers, lodMins, lodMaxs,
                                                                    static_cast<uint32_t>(range.location), n);
}

// Stores only the address in the driver table; no resource is entered in a resource list here.
void TarnSorrelFamilyComputeContext::setToolsDispatchBufferSPI_atIndex(uint64_t gpuAddress, uint32_t index)
{
    // Slot 68 is the last driver slot: an index above 0 would write past the table, and is ignored.
    if (!_impl || index != 0) return;
    _impl->driverArgs->setSlot(kToolsDispatchSlot + index, gpuAddress, 0);
}

// ---- state ---------------------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext::setThreadgroupMemoryLength_atIndex(uint64_t length, uint32_t index)
{
    // The table has 35 entries: a larger index would write past it, and is ignored.
    if (!_impl || index >= kThreadgroupMemoryEntries) return;
    // Each index has its own word, so a later call for the same index replaces its length and
    // leaves the others alone.
    _impl->driverArgs->words[Tarn::ComputeDriverArgumentTable::kThreadgroupMemoryLengthsWord + index] =
        static_cast<uint32_t>(length);
}

void TarnSorrelFamilyComputeContext::setImageblockWidth_height(uint64_t width, uint64_t height)
{
    if (!_impl) return;
    _impl->imageblockWidth = static_cast<uint32_t>(width);
    _impl->imageblockHeight = static_cast<uint32_t>(height);
    // The API gives no depth here, so a depth left from earlier use is set back to 1.
    _impl->imageblockDepth = 1;
    // endEncoding merges this mask into the device's telemetry.
    _impl->encoderUsageMask |= uint64_t{1} << 27;
}

void TarnSorrelFamilyComputeContext::setStageInRegion(KLNRegion region)
{
    if (!_impl) return;
    // Origin first, then size: the context receives six plain words and knows them only by
    // position.
    const uint64_t values[6] = {region.origin.x, region.origin.y, region.origin.z,
                                region.size.width, region.size.height, region.size.depth};
    uint32_t words[6];
    for (int i = 0; i < 6; ++i) words[i] = static_cast<uint32_t>(values[i]);
    _impl->setStageInRegion(words);
}

// Only modes 1 and 2 are taken over. Anything else becomes 0, including 3, which needs a cluster
// index and is set by the next method.
void TarnSorrelFamilyComputeContext::setThreadgroupDistributionMode(uint64_t mode)
{
    if (_impl) _impl->threadgroupDistribution = mode == 1 ? 1 : mode == 2 ? 2 : 0;
}

// Packs the index into the high byte and mode 3 into the low byte, the form
// threadgroupDistributionBits takes apart: index 2 is stored as 0x0203 and gives launch bits 0x36.
// Indices from 4 to 255 contribute no low bits and give 0x30.
void TarnSorrelFamilyComputeContext::setThreadgroupDistributionModeWithClusterGroupIndex(uint32_t index)
{
    if (_impl) _impl->threadgroupDistribution = static_cast<uint16_t>((index << 8) | 3);
}

void TarnSorrelFamilyComputeContext::enableNullBufferBinds(bool)
{
    // Whatever the argument, empty slots then read address 0.
    if (_impl) _impl->nullBufferAddress = 0;
}

// ---- dispatch ------------------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext::dispatchThreadgroups_threadsPerThreadgroup(const uint32_t threadgroups[3],
                                                                                const uint32_t threads[3])
{
    if (!_impl || !threadgroups || !threads) return;
    // The first factor is widened, so 65536 x 65536 x 1 is not taken for an empty grid by wrapping
    // to 0 in 32 bits. An empty grid returns before any state changes.
    if (uint64_t{threadgroups[0]} * threadgroups[1] * threadgroups[2] == 0) return;
    if (_impl->pipeline) {
        _impl->dispatchThreadgroups(threadgroups, threads);
        return;
    }
    // Without a bound pipeline the dispatch only counts as the kick's work (driver paths that launch
    // through their own kernels bind theirs first).
    _impl->featureWord |= 1;
    _impl->noteKernelEnqueued();
}

// Unlike the threadgroup form, it does nothing without a bound pipeline, not even count the
// dispatch as work.
void TarnSorrelFamilyComputeContext::dispatchThreads_threadsPerThreadgroup(const uint32_t threads[3],
                                                                          const uint32_t threadsPerThreadgroup[3])
{
    if (!_impl || !threads || !threadsPerThreadgroup || !_impl->pipeline) return;
    if (uint64_t{threads[0]} * threads[1] * threads[2] == 0) return;
    _impl->dispatchThreads(threads, threadsPerThreadgroup);
}

// ---- barriers and cache words --------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext::appendControlWord(uint32_t word)
{
    if (_impl) _impl->appendWords(kPass, {word});
}

// This and the methods below that call appendControlWord write their word whatever the dispatch
// type, whereas the memoryBarrier methods encode only in a concurrent pass.
void TarnSorrelFamilyComputeContext::dispatchWaitFlush()
{
    appendControlWord(Tarn::cdmControlWord(Tarn::kCDMOpWaitFlush));
}

void TarnSorrelFamilyComputeContext::dispatchFlushInvalidate()
{
    appendControlWord(Tarn::cdmFlushInvalidateWord());
}

void TarnSorrelFamilyComputeContext::dispatchFlushOnly()
{
    appendControlWord(Tarn::cdmControlWord(Tarn::kCDMOpFlushOnly));
}

void TarnSorrelFamilyComputeContext::dispatchInvalidateOnly()
{
    appendControlWord(Tarn::cdmControlWord(Tarn::kCDMOpInvalidateOnly));
}

void TarnSorrelFamilyComputeContext::dispatchFenceOnly()
{
    appendControlWord(Tarn::cdmOwnWaitWord());
}

void TarnSorrelFamilyComputeContext::insertCompressedTextureReinterpretationFlush()
{
    appendControlWord(Tarn::cdmControlWord(Tarn::kCDMOpReinterpretationFlush));
}

void TarnSorrelFamilyComputeContext::memoryBarrierWithScope(uint64_t scope)
{
    // In a pass that is not concurrent no barrier is encoded, and only the notification at the end
    // is sent.
    if (_impl && _impl->dispatchType == KLNDispatchTypeConcurrent) {
        _impl->encodeBarrier(kPass, 0, false, false);
        _impl->barrierFlushFlag = 0;
        // A new barrier interval: its own threadgroup-optimisation kernel (none with substreams).
        _impl->insertPassTGOptKernel(kPass);
    }
    // Sent in every case, even without a context.
    memoryBarrierNotificationWithScope(scope);
}

// The resources do not narrow the barrier: the encoded word is the same as for a scope, and the
// list is used only for the notification.
void TarnSorrelFamilyComputeContext::memoryBarrierWithResources_count(KLNResource* const* resources, uint64_t count)
{
    if (_impl && _impl->dispatchType == KLNDispatchTypeConcurrent) {
        _impl->encodeBarrier(kPass, 0, false, false);
        _impl->barrierFlushFlag = 0;
        // A new barrier interval: its own threadgroup-optimisation kernel (none with substreams).
        _impl->insertPassTGOptKernel(kPass);
    }
    memoryBarrierNotificationWithResources_count(resources, count);
}

void TarnSorrelFamilyComputeContext::barrierAfterQueueStages_beforeStages(uint64_t afterStages, uint64_t beforeStages)
{
    // The stages are recorded even though the word itself carries none of them; endEncoding
    // consults the same record before it removes a seam's barrier. A false result ends the call
    // with nothing written.
    if (!_impl || !_impl->barriers.addBackFacingBarrier(afterStages, beforeStages, 1)) return;
    // The four bytes are reserved before they are taken, and when that fails the stream is left as
    // it was.
    if (!Tarn::tarnaReserveCDMTokenSpace<Tarn::HAL300::Encoders>(kPass, _impl->dataBufferAllocator, 4, false, false,
                                                           Tarn::kTarnCDMNoSequence, {}))
        return;
    const uint32_t word = Tarn::cdmSynchronisingBarrierWord(false, false);
    if (uint8_t* at = _impl->dataBufferAllocator.take(kPass, 4, 4)) std::memcpy(at, &word, 4);
}

// ---- residency -----------------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext::useResource_usage(KLNResource* resource, uint64_t usage)
{
    useResources_count_usage(&resource, 1, usage);
}

// Converts the usage once, gathers the driver's own resources and enters them with a single call.
// Null and foreign entries are dropped, so the list may be shorter than count.
void TarnSorrelFamilyComputeContext::useResources_count_usage(KLNResource* const* resources, uint64_t count, uint64_t usage)
{
    if (!_impl || !resources) return;
    const uint32_t u = convertedUsage(usage);
    std::vector<GantryKilnResource*> list;
    list.reserve(count32(count));
    for (uint64_t i = 0; i < count; ++i) {
        auto* r = dynamic_cast<GantryKilnResource*>(resources[i]);
        if (!r) continue;
        // An intersection function table brings its table buffer and its pipeline sets' state-load
        // buffers (the common path enters them itself when no API list is kept).
        if (_impl->apiResourceList) _impl->useIntersectionTableAllocations(r, u ? Tarn::kComputeUsageRead : 0);
        list.push_back(r);
    }
    if (list.empty()) return;
    _impl->useResourcesCommon(list.data(), count32(list.size()), u, u);
    // The converted usage is recorded, so a write-only resource counts as read and write when the
    // seam is checked for conflicts.
    for (GantryKilnResource* r : list) recordForCoalescing(r, u);
}

void TarnSorrelFamilyComputeContext::useHeap(KLNHeap* heap)
{
    useHeaps_count(&heap, 1);
}

// Heaps are entered with read usage, since the call brings no usage of its own.
void TarnSorrelFamilyComputeContext::useHeaps_count(KLNHeap* const* heaps, uint64_t count)
{
    if (_impl && heaps && count) _impl->useHeaps(heaps, count32(count), Tarn::kComputeUsageRead);
}

void TarnSorrelFamilyComputeContext::useResidencySet(KLNResidencySet* set)
{
    useResidencySets_count(&set, 1);
}

void TarnSorrelFamilyComputeContext::useResidencySets_count(KLNResidencySet* const* sets, uint64_t count)
{
    if (!_impl || !sets) return;
    for (uint64_t i = 0; i < count; ++i) {
        auto* set = dynamic_cast<GantryKilnResidencySet*>(sets[i]);
        // Sets from elsewhere, or without kernel information, are skipped and the remaining ones
        // are still entered.
        if (!set || !set->_info()) continue;
        // The two lists take different handles of the same set: the framework's list its
        // information resource, the kick's list the kernel information itself.
        if (_impl->apiResourceList) KLNResourceListAddResource(_impl->apiResourceList, set->infoResource());
        GantryResourceListAddResource(_impl->resourceList, set->_info(), Tarn::kComputeUsageRead);
    }
}

// ---- fences --------------------------------------------------------------------------------------------

void TarnSorrelFamilyComputeContext::updateFence(KLNFence* fence)
{
    // The framework's list keeps resources only: a fence is not entered in it.
    if (!_impl || !fence) return;
    // Only the fence's identifier reaches the context.
    _impl->updateFence(fence->fenceID());
}

void TarnSorrelFamilyComputeContext::waitForFence(KLNFence* fence)
{
    if (!_impl || !fence) return;
    _impl->waitForFence(fence->fenceID());
}

// ---- counters ------------------------------------------------------------------------------------------

bool TarnSorrelFamilyComputeContext::setKLNCounterSampleLocationWithBuffer_startIndex_endIndex(KLNCounterSampleBuffer* buffer,
                                                                                              uint64_t start, uint64_t end)
{
    // The storage read below is what setSampleLocation has selected, so that call has to come
    // first. Each early return leaves both resource lists unchanged.
    if (!buffer || !setSampleLocation(buffer, start, end)) return false;
    GantryKilnResource* storage = _impl->counterSampling.storage;
    if (!storage) return false;
    if (_impl->apiResourceList) KLNResourceListAddResource(_impl->apiResourceList, storage);
    // The samples are written to this storage, so it has to be resident for the kick, with a usage
    // of its own.
    GantryResourceListAddResource(_impl->resourceList, &storage->_res, kUsageSampleBuffer);
    return true;
}

// The filter index is ignored; only the batch range is kept.
void TarnSorrelFamilyComputeContext::filterCounterRangeWithFirstBatch_lastBatch_filterIndex(uint32_t firstBatch,
                                                                                            uint32_t lastBatch, uint32_t)
{
    if (!_impl) return;
    _impl->counterFilterFirst = firstBatch;
    _impl->counterFilterLast = lastBatch;
}

void TarnSorrelFamilyComputeContext::sampleCountersInBuffer_atSampleIndex_withBarrier(KLNCounterSampleBuffer*, uint64_t, bool)
{
    // Nothing is sampled inside a compute pass; newer applications are told so.
    const Tarn::Device* core = _owner && _owner->apiDevice() ? _owner->apiDevice()->_impl : nullptr;
    // The limit itself still stays silent: 0xA0FFF reports nothing and 0xA1000 does. Without an
    // owner or a device there is no version to compare, and the call returns quietly.
    if (core && core->_sdkVersion > kSampleCountersLastSupportedSDK)
        KLNReportFailure(kSampleCountersMethod, kSampleCountersLine,
                         "KLNComputeCommandEncoder:sampleCountersInBuffer:atSampleIndex:withBarrier not supported on this device");
}

// ---- splits, substreams and progress -------------------------------------------------------------------

void TarnSorrelFamilyComputeContext::insertSplit()
{
    if (_impl) _impl->restartComputePass(kPass);
}

void TarnSorrelFamilyComputeContext::signalProgress(uint32_t value)
{
    if (_impl) _impl->signalProgress(value);
}

void TarnSorrelFamilyComputeContext::waitForProgress(uint32_t value)
{
    if (_impl) _impl->waitForProgress(value);
}

void TarnSorrelFamilyComputeContext::setSubstream(uint32_t substream)
{
    if (_impl) _impl->setSubstream(substream);
}

// Virtual substreams do not nest: a second begin is ignored, and one end closes the region however
// many begins were called.
void TarnSorrelFamilyComputeContext::beginVirtualSubstream()
{
    if (_impl && !_impl->inVirtualSubstream) _impl->beginVirtualSubstream();
}

// Returns 0 outside a virtual substream, where no substream is started.
uint32_t TarnSorrelFamilyComputeContext::nextVirtualSubstream()
{
    return _impl && _impl->inVirtualSubstream ? _impl->nextVirtualSubstream() : 0;
}

void TarnSorrelFamilyComputeContext::endVirtualSubstream()
{
    if (_impl && _impl->inVirtualSubstream) _impl->endVirtualSubstream();
}

// Ignored outside a virtual substream, where an index would refer to nothing.
void TarnSorrelFamilyComputeContext::waitForVirtualSubstream(uint32_t index)
{
    if (_impl && _impl->inVirtualSubstream) _impl->waitForVirtualSubstream(index);
}

bool TarnSorrelFamilyComputeContext::commandBatchIdRangeMin_max(uint32_t* min, uint32_t* max)
{
    // Without a context the result is false and min and max are not written, so a caller must test
    // the result before it reads them.
    return _impl && _impl->userDrawTokenIndex(min, max);
}

