/*
 * Turns acceleration-structure commands (build, refit, copy, compact, size queries, serialization,
 * generic export) into work on an internal compute encoder. A typical command refuses to run when
 * set-up failed or encoding has ended, picks a progress bin, waits for earlier commands that touch
 * the same memory, declares its buffers, encodes or queues its work and then completes the bin
 * entry. Queued work sits in batches inside _impl until something flushes them, at the latest
 * endEncoding. Commands that launch their own kernels flush first, so that they follow whatever
 * was queued before them. When _progressBins is null the bin choice and the waits drop out and the
 * rest stays the same.
 */
#include "raytracing/tarna_acceleration_structure_encoder.h"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "compute/compute_encoder.h"
#include "platform/gantry/acceleration_structure.h"
#include "platform/gantry/buffer.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/acceleration_structure_descriptor.h"
#include "raytracing/acceleration_structure_image.h"
#include "raytracing/bvh_build_entry.h"
#include "raytracing/bvh_copy_compaction.h"
#include "raytracing/bvh_descriptor.h"
#include "raytracing/bvh_refit.h"
#include "raytracing/bvh_serialization.h"
#include "device/tarna_device_template.h"
#include "submission/tarna_command_buffer.h"

using Tarn::ADSCommandProgressBins;

// ---- the internal compute encoder as a stream ----

void TarnSorrelFamilyRayTracingGPUBuilder::ComputeStream::setSubstream(uint32_t s) { _owner->_computeEncoder->setSubstream(s); }
// These calls reach the encoder through _owner, with no null test on the way, so the stream can be
// used only once set-up has stored a compute encoder.
void TarnSorrelFamilyRayTracingGPUBuilder::ComputeStream::signalProgress(uint32_t v) { _owner->_computeEncoder->signalProgress(v); }
void TarnSorrelFamilyRayTracingGPUBuilder::ComputeStream::waitForProgress(uint32_t v) { _owner->_computeEncoder->waitForProgress(v); }
void TarnSorrelFamilyRayTracingGPUBuilder::ComputeStream::beginVirtualSubstream() { _owner->_computeEncoder->beginVirtualSubstream(); }
uint32_t TarnSorrelFamilyRayTracingGPUBuilder::ComputeStream::nextVirtualSubstream()
{
    return _owner->_computeEncoder->nextVirtualSubstream();
}
void TarnSorrelFamilyRayTracingGPUBuilder::ComputeStream::endVirtualSubstream() { _owner->_computeEncoder->endVirtualSubstream(); }
void TarnSorrelFamilyRayTracingGPUBuilder::ComputeStream::waitForVirtualSubstream(uint32_t i)
{
    _owner->_computeEncoder->waitForVirtualSubstream(i);
}

// ---- set-up and end ----

TarnSorrelFamilyRayTracingGPUBuilder* TarnSorrelFamilyRayTracingGPUBuilder::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* commandBuffer, const KLNAccelerationStructurePassDescriptor* descriptor)
{
    // Failure at any step of set-up releases the object, so the caller must go on with the
    // returned pointer and not with the one it made the call on.
    if (!init() || !commandBuffer || !commandBuffer->apiDevice()) {
        release();
        return nullptr;
    }
    TarnSorrelFamilyDevice* device = commandBuffer->apiDevice();
    _device = Ref<KLNDevice>(device);
    _commandBuffer = Ref<KLNCommandBuffer>(commandBuffer);

    // Without a descriptor this stays empty and the pass falls back to a default-constructed one.
    std::optional<KLNComputePassDescriptor> converted;
    if (descriptor) converted = descriptor->convertToComputePassDescriptor();
    KLNComputePassDescriptor pass = converted.value_or(KLNComputePassDescriptor{});
    // While this flag is set, _beginVirtualSubstream and _endVirtualSubstream return at once, so
    // no virtual substream is opened around commands that are merely queued.
    _defersCommands = true;

    // A device that does not answer the query counts as having no substreams, and a larger answer
    // is cut to kSubstreamCountLimit.
    uint32_t count = device->respondsToSelector("maximumComputeSubstreams") ? device->maximumComputeSubstreams() : 0;
    count = std::min(count, kSubstreamCountLimit);
    const bool wanted = descriptor ? descriptor->enableSubstreams : true;
    // Three things must hold together: at least two substreams, a caller who wants them (the
    // default when there is no descriptor) and a capability known to be present, an unknown one
    // counting as absent. The mode is then recorded on both sides, in the bins that hand out the
    // values and in the flag by which waitBlock decides how to wait on them.
    if (count >= 2 && wanted && TarnSorrelFamilyDevice::supportsCapability("supportsVirtualSubstreams").value_or(false)) {
        if (_progressBins) _progressBins->virtualMode = true;
        _virtualSubstreamsEnabled = true;
    }
    // The pass gets the count whether or not substreams are wanted.
    pass.setSubstreamCount(count);

    Ref<KLNComputeCommandEncoder> compute = commandBuffer->computeCommandEncoderWithDescriptor(&pass);
    // The downcast is unchecked and relies on this command buffer creating its compute encoders as
    // TarnSorrelFamilyComputeContext.
    _computeEncoder = Ref<TarnSorrelFamilyComputeContext>(static_cast<TarnSorrelFamilyComputeContext*>(compute.get()));
    if (!_computeEncoder || !_computeEncoder->_impl) {
        release();
        return nullptr;
    }
    const bool tracksResidency = !Tarn::bvhBuilderTunables().skipResourceResidency;
    // The nothrow form turns a failed allocation into a null pointer, which the test below handles
    // like the other set-up failures. The fourth argument is read back from the pass: a substream
    // count of 1 gives false, 2 or more gives true.
    _impl.reset(new (std::nothrow) Tarn::ClassicRayTracingGPUBuilder(device, _computeEncoder.get(), _computeEncoder->_impl.get(),
                                                                      pass.substreamCount >= 2, tracksResidency));
    if (!_impl) {
        release();
        return nullptr;
    }
    return this;
}

TarnSorrelFamilyRayTracingGPUBuilder::~TarnSorrelFamilyRayTracingGPUBuilder()
{
    // The teardown order matters for the last two members: _impl was handed raw pointers to the
    // compute encoder and its implementation, so it has to go before the reference that keeps them
    // alive is dropped.
    _progressBins.reset();
    // Queued work is dropped, not flushed; the newest batch goes first.
    if (_impl)
        while (!_impl->batches.empty()) _impl->batches.pop_back();
    _impl.reset();
    _computeEncoder = nullptr;
}

void TarnSorrelFamilyRayTracingGPUBuilder::endEncoding()
{
    // A second call does nothing, and setting the flag first makes every command that tests _ended
    // refuse from here on.
    if (_ended) return;
    _ended = true;
    // Flushing writes the queued batches into the compute encoder, and closing the virtual
    // substream is an encoder call as well, so both have to come before the encoder itself is
    // ended.
    if (_impl) _impl->flush();
    _endVirtualSubstream();
    if (_computeEncoder) _computeEncoder->endEncoding();
    // The device and command buffer are let go here and not in the destructor, so an ended encoder
    // that somebody still holds does not keep them alive through these members.
    _device = nullptr;
    _commandBuffer = nullptr;
}

// ---- passed-on calls ----

void TarnSorrelFamilyRayTracingGPUBuilder::setLabel(std::string label)
{
    // The inner encoder is served first because the base call moves the string away and leaves its
    // contents unspecified.
    if (_computeEncoder) _computeEncoder->setLabel(label);
    KLNCommandEncoder::setLabel(std::move(label));
}

uint64_t TarnSorrelFamilyRayTracingGPUBuilder::globalTraceObjectID() const
{
    // With no inner encoder there is no trace object, and 0 is returned in its place.
    return _computeEncoder ? _computeEncoder->globalTraceObjectID() : 0;
}

void TarnSorrelFamilyRayTracingGPUBuilder::insertDebugSignpost(const std::string& string)
{
    if (_computeEncoder) _computeEncoder->insertDebugSignpost(string);
}
void TarnSorrelFamilyRayTracingGPUBuilder::pushDebugGroup(const std::string& string)
{
    if (_computeEncoder) _computeEncoder->pushDebugGroup(string);
}
void TarnSorrelFamilyRayTracingGPUBuilder::popDebugGroup()
{
    if (_computeEncoder) _computeEncoder->popDebugGroup();
}
// From here to barrierAfterQueueStages_beforeStages the inner encoder is used without a null test,
// so these calls need an object whose set-up succeeded.
void TarnSorrelFamilyRayTracingGPUBuilder::updateFence(KLNFence* fence) { _computeEncoder->updateFence(fence); }
void TarnSorrelFamilyRayTracingGPUBuilder::waitForFence(KLNFence* fence) { _computeEncoder->waitForFence(fence); }
void TarnSorrelFamilyRayTracingGPUBuilder::useHeap(KLNHeap* heap) { _computeEncoder->useHeap(heap); }
void TarnSorrelFamilyRayTracingGPUBuilder::useHeaps_count(KLNHeap* const* heaps, uint64_t count)
{
    _computeEncoder->useHeaps_count(heaps, count);
}
void TarnSorrelFamilyRayTracingGPUBuilder::useResource_usage(KLNResource* resource, uint64_t usage)
{
    _computeEncoder->useResource_usage(resource, usage);
}
void TarnSorrelFamilyRayTracingGPUBuilder::useResources_count_usage(KLNResource* const* resources, uint64_t count, uint64_t usage)
{
    _computeEncoder->useResources_count_usage(resources, count, usage);
}
void TarnSorrelFamilyRayTracingGPUBuilder::sampleCountersInBuffer_atSampleIndex_withBarrier(KLNCounterSampleBuffer* buffer,
                                                                                         uint64_t index, bool barrier)
{
    _computeEncoder->sampleCountersInBuffer_atSampleIndex_withBarrier(buffer, index, barrier);
}
void TarnSorrelFamilyRayTracingGPUBuilder::barrierAfterQueueStages_beforeStages(uint64_t afterStages, uint64_t beforeStages)
{
    _computeEncoder->barrierAfterQueueStages_beforeStages(afterStages, beforeStages);
}

// ---- substream ordering ----

void TarnSorrelFamilyRayTracingGPUBuilder::_beginVirtualSubstream()
{
    // When commands are not deferred, a run of them shares one span: the first begins it and each
    // later one only advances it. Three primitive builds in a row give begin, next, next. The span
    // is closed by an instance build, an instance refit or endEncoding.
    if (_defersCommands) return;
    if (_virtualSubstreamOpen) {
        _stream->nextVirtualSubstream();
    } else if (_virtualSubstreamsEnabled) {
        _stream->beginVirtualSubstream();
        _virtualSubstreamOpen = true;
    }
}

void TarnSorrelFamilyRayTracingGPUBuilder::_endVirtualSubstream()
{
    // Closing without an open span is a no-op, so callers may ask for it without knowing the
    // state.
    if (_defersCommands || !_virtualSubstreamOpen) return;
    _stream->endVirtualSubstream();
    _virtualSubstreamOpen = false;
    // The bins are reset only when a span was really closed, since the test above has already
    // returned in the other cases.
    if (_progressBins) Tarn::progressBinsResetAfterVirtualEnd(*_progressBins);
}

Tarn::ProgressWaitBlock TarnSorrelFamilyRayTracingGPUBuilder::waitBlock()
{
    // The meaning of the value depends on the mode. For value 5 and bin 2, virtual mode selects
    // substream 2 and waits for virtual substream 5, while the other mode waits for progress value
    // 5 and ignores the bin. The block captures this object by pointer and must not be kept beyond
    // its lifetime.
    return [this](uint32_t value, uint16_t bin) {
        if (_virtualSubstreamsEnabled) {
            _stream->setSubstream(bin);
            _stream->waitForVirtualSubstream(value);
        } else {
            _stream->waitForProgress(value);
        }
    };
}

void TarnSorrelFamilyRayTracingGPUBuilder::substreamSynchronizeAccelerationStructures_access(
    std::span<GantryKilnAccelerationStructure* const> structures, uint64_t access)
{
    Tarn::progressBinsSynchronizeStructures(_progressBins.get(), structures, access, waitBlock());
}

void TarnSorrelFamilyRayTracingGPUBuilder::substreamSynchronizeDescriptor_access(const KLNAccelerationStructureDescriptor& descriptor,
                                                                                uint64_t access)
{
    // A true result calls for a join of all bins on the stream, on top of any waits the block has
    // already issued for single bins.
    if (Tarn::progressBinsSynchronizeDescriptor(_progressBins.get(), descriptor, access, waitBlock()))
        Tarn::progressBinsFullJoin(_progressBins.get(), *_stream);
}

// ---- build ----

void TarnSorrelFamilyRayTracingGPUBuilder::useBuildResources(GantryKilnBuffer* structureBuffer, GantryKilnBuffer* scratchBuffer)
{
    Tarn::HAL300::EncoderComputeServiceA* c = _computeEncoder->_impl.get();
    // Without an encoder implementation there is nowhere to record the buffers, so the build goes
    // on without this step.
    if (!c) return;
    // The two resource lists are independent and either may be absent, so each is tested for each
    // buffer. A null buffer is skipped before its allocation record is touched.
    for (GantryKilnBuffer* b : {structureBuffer, scratchBuffer}) {
        if (!b) continue;
        if (c->apiResourceList) KLNResourceListAddResource(c->apiResourceList, b);
        if (c->resourceList) GantryResourceListAddResource(c->resourceList, &b->_res, 1);
    }
    // Read and written by the build.
    GantryKilnResource* const resources[] = {structureBuffer, scratchBuffer};
    // Both buffers may carry intersection-table allocations, which are declared one resource at a
    // time, ahead of the common call that takes the pair.
    for (GantryKilnResource* r : resources)
        if (r) c->useIntersectionTableAllocations(r, 1);
    c->useResourcesCommon(resources, 2, 3, 3);
}

bool TarnSorrelFamilyRayTracingGPUBuilder::buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(
    GantryKilnAccelerationStructure* structure, const KLNAccelerationStructureDescriptor& descriptor, GantryKilnBuffer* scratchBuffer,
    uint64_t scratchBufferOffset)
{
    // False means that nothing was encoded or queued; here it also leaves the bins and substreams
    // untouched.
    if (!_impl || _ended) return false;
    // Direct and indirect instance descriptors are treated alike. The result decides both the
    // ordering steps below and whether a bin entry has to be completed at the end.
    const bool instance = descriptor.type() == KLNAccelerationStructureDescriptorTypeInstance ||
                          descriptor.type() == KLNAccelerationStructureDescriptorTypeIndirectInstance;
    const Tarn::BVHDescriptor bvh(Tarn::RayTracingGPUBuilderGen1::getSelectedRiaBvhGen(), descriptor, false);
    // The structure size, the scratch layout of the build kind and its allocator record.
    Tarn::RayTracingGPUBuilderGen1::BuildPlan plan;
    // Planning comes before the ordering steps because the scratch size it finds sets the length
    // of the scratch range that is waited on.
    Tarn::RayTracingGPUBuilderGen1::planBuild(_impl->device, bvh, plan);

    ADSCommandProgressBins* bins = _progressBins.get();
    if (instance) {
        // An instance build runs outside the virtual substreams: it closes an open span, chooses
        // no bin and issues no waits of its own here.
        _endVirtualSubstream();
    } else {
        _beginVirtualSubstream();
        if (bins) {
            // The primitive count is the cost by which a bin is chosen. The substream has to be
            // selected before the waits, because waitForProgress takes no substream argument.
            _stream->setSubstream(Tarn::progressBinsChooseBin(*bins, Tarn::ProgressCommandKind::Build,
                                                              Tarn::ProgressBinsGetPrimitiveCountFromDescriptor(descriptor)));
            GantryKilnAccelerationStructure* const self[] = {structure};
            substreamSynchronizeAccelerationStructures_access(self, Tarn::kProgressAccessWrite);
            substreamSynchronizeDescriptor_access(descriptor, Tarn::kProgressAccessRead);
            // The scratch memory counts as written, which keeps apart two builds that share the
            // same scratch bytes. The range covers only what the plan needs from the offset on, so
            // builds in separate parts of one large scratch buffer are not tied together by it.
            Tarn::ProgressBinsSynchronizeBufferAccessRange(bins, scratchBuffer, scratchBufferOffset,
                                                           plan.allocator.requiredScratchSize(), Tarn::kProgressAccessWrite,
                                                           waitBlock());
        }
    }

    useBuildResources(structure ? structure->buffer() : nullptr, scratchBuffer);
    // The range describes the whole scratch buffer, and the offset travels beside it without being
    // added in. A missing buffer becomes address 0 with length 0.
    const KLN4BufferRange scratchRange{scratchBuffer ? scratchBuffer->gpuAddress() : 0, scratchBuffer ? scratchBuffer->length() : 0};
    const bool queued = Tarn::encodeBuildAndEncodeRiaBvh(*_impl, bvh, plan, structure, descriptor, scratchRange, scratchBufferOffset);

    // The entry is completed even if the build was not queued, since a bin was already chosen for
    // it. A returned value is signalled only outside virtual mode, where waits name a virtual
    // substream and no progress value is waited for.
    if (!instance && bins) {
        if (std::optional<uint32_t> value = Tarn::progressBinsComplete(*bins); value && !_virtualSubstreamsEnabled)
            _stream->signalProgress(*value);
    }
    return queued;
}

// ---- copies, compaction and compacted sizes ----

void TarnSorrelFamilyRayTracingGPUBuilder::useCommandResource(GantryKilnResource* resource, uint32_t usage)
{
    Tarn::HAL300::EncoderComputeServiceA* c = _computeEncoder ? _computeEncoder->_impl.get() : nullptr;
    // Tolerating null lets callers pass the result of bufferOf directly, without testing the
    // structure or its buffer first.
    if (!c || !resource) return;
    c->useIntersectionTableAllocations(resource, 1);
    c->useResourceCommon(resource, usage, usage);
}

void TarnSorrelFamilyRayTracingGPUBuilder::beginCopyCommand(uint64_t units, GantryKilnAccelerationStructure* read,
                                                            GantryKilnAccelerationStructure* written)
{
    // The virtual substream is advanced before the bins are tested, so this step happens even for
    // an encoder without progress bins.
    _beginVirtualSubstream();
    ADSCommandProgressBins* bins = _progressBins.get();
    if (!bins) return;
    // The substream must be in force before the waits below, which may name only a progress value.
    _stream->setSubstream(Tarn::progressBinsChooseBin(*bins, Tarn::ProgressCommandKind::Copy, units));
    // Either structure may be null and is then left out of the waits; writeCompactedSize, for one,
    // passes no written structure because its output is a plain buffer.
    if (read) {
        GantryKilnAccelerationStructure* const r[] = {read};
        substreamSynchronizeAccelerationStructures_access(r, Tarn::kProgressAccessRead);
    }
    if (written) {
        GantryKilnAccelerationStructure* const w[] = {written};
        substreamSynchronizeAccelerationStructures_access(w, Tarn::kProgressAccessWrite);
    }
}

void TarnSorrelFamilyRayTracingGPUBuilder::endCopyCommand()
{
    // Completes the entry opened by beginCopyCommand, beginSerializationCommand or
    // beginExportCommand. Each of those needs one matching call on every path that follows it,
    // including paths that launch no kernel. As for builds, the value is signalled only outside
    // virtual mode.
    if (!_progressBins) return;
    if (std::optional<uint32_t> value = Tarn::progressBinsComplete(*_progressBins); value && !_virtualSubstreamsEnabled)
        _stream->signalProgress(*value);
}

namespace {

// The cost units of a copy: the smaller size of the structures there are (project choice: a nil one
// does not count).
uint64_t copyUnits(const GantryKilnAccelerationStructure* a, const GantryKilnAccelerationStructure* b)
{
    // Sizes of 4096 and 1024 give 1024 units, a single structure gives its own size and two null
    // ones give 0.
    if (!a || !b) return a ? a->size() : b ? b->size() : 0;
    return std::min(a->size(), b->size());
}

// Passing null through lets the result go straight to useCommandResource, which skips it.
GantryKilnBuffer* bufferOf(const GantryKilnAccelerationStructure* s) { return s ? s->buffer() : nullptr; }

}  // namespace

void TarnSorrelFamilyRayTracingGPUBuilder::copyAccelerationStructure_toAccelerationStructure(GantryKilnAccelerationStructure* source,
                                                                                           GantryKilnAccelerationStructure* destination)
{
    if (!_impl || _ended) return;
    beginCopyCommand(copyUnits(source, destination), source, destination);
    // The buffers are declared at once even if the copy itself is only queued, so they are already
    // in use by the pass when the batch is encoded later.
    useCommandResource(bufferOf(source), Tarn::kComputeUsageRead);
    useCommandResource(bufferOf(destination), Tarn::kComputeUsageReadWrite);
    if (_impl->defersCommands) {
        // The batch is looked up with both structures, so the choice can take into account what
        // this copy reads and writes. One entry is then appended to each list; the lists must grow
        // together because a source is matched with its destination by position.
        Tarn::DeferredBatch& batch = _impl->getBatchForCommand(Tarn::BVHCommandType::Copy, source, destination, {}, {}, false);
        batch.copySources.emplace_back(source);
        batch.copyDestinations.emplace_back(destination ? destination : source);
    } else {
        // The immediate path wraps its single pair in one-element arrays because bvhEncodeCopies
        // works on lists.
        const Ref<GantryKilnAccelerationStructure> from[] = {Ref<GantryKilnAccelerationStructure>(source)};
        const Ref<GantryKilnAccelerationStructure> to[] = {Ref<GantryKilnAccelerationStructure>(destination)};
        Tarn::bvhEncodeCopies(*_impl, from, to);
    }
    endCopyCommand();
}

void TarnSorrelFamilyRayTracingGPUBuilder::copyAndCompactAccelerationStructure_toAccelerationStructure(
    GantryKilnAccelerationStructure* source, GantryKilnAccelerationStructure* destination)
{
    if (!_impl || _ended) return;
    beginCopyCommand(copyUnits(source, destination), source, destination);
    // The structure objects' memory is their buffers'.
    useCommandResource(bufferOf(source), Tarn::kComputeUsageRead);
    useCommandResource(bufferOf(destination), Tarn::kComputeUsageReadWrite);
    // There is no test for deferral here: whether the compaction is queued or encoded now is left
    // to bvhEncodeCopyAndCompact. The bin entry is completed either way.
    Tarn::bvhEncodeCopyAndCompact(*_impl, source, destination, false);
    endCopyCommand();
}

void TarnSorrelFamilyRayTracingGPUBuilder::writeCompactedSize(GantryKilnAccelerationStructure* structure, GantryKilnBuffer* buffer,
                                                              uint64_t offset, uint64_t sizeDataType, uint64_t units)
{
    if (!_impl || _ended) return;
    // The structure is only read, and the output is a buffer and not a structure, so its wait is
    // issued separately below.
    beginCopyCommand(units, structure, nullptr);
    // The wait covers just the bytes of the one number written, as wide as the requested data
    // type, so sizes written side by side into one buffer do not wait on each other because of
    // this range.
    if (_progressBins)
        Tarn::ProgressBinsSynchronizeBufferAccessRange(_progressBins.get(), buffer, offset, Tarn::bvhCompactedSizeWidth(sizeDataType),
                                                       Tarn::kProgressAccessWrite, waitBlock());
    useCommandResource(bufferOf(structure), Tarn::kComputeUsageRead);
    useCommandResource(buffer, Tarn::kComputeUsageReadWrite);
    // The address and the offset are handed on separately, and a missing buffer is passed as
    // address 0.
    Tarn::bvhEncodeWriteCompactedSize(*_impl, structure, buffer ? buffer->gpuAddress() : 0, offset, sizeDataType);
    endCopyCommand();
}

void TarnSorrelFamilyRayTracingGPUBuilder::writeCompactedAccelerationStructureSize_toBuffer_offset(GantryKilnAccelerationStructure* structure,
                                                                                                 GantryKilnBuffer* buffer, uint64_t offset)
{
    // The last argument is only a cost for choosing the bin; the width of the number written
    // follows from the data type.
    writeCompactedSize(structure, buffer, offset, Tarn::kBVHSizeDataTypeUInt32, 8);
}

void TarnSorrelFamilyRayTracingGPUBuilder::writeCompactedAccelerationStructureSize_toBuffer_offset_sizeDataType(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* buffer, uint64_t offset, uint64_t sizeDataType)
{
    // This form uses the width of the number as its cost, so the same call serves for the cost
    // here and for the range in writeCompactedSize.
    writeCompactedSize(structure, buffer, offset, sizeDataType, Tarn::bvhCompactedSizeWidth(sizeDataType));
}

// ---- refits, serialization and deserialization ----

namespace {

bool isInstanceDescriptor(const KLNAccelerationStructureDescriptor& d)
{
    return d.type() == KLNAccelerationStructureDescriptorTypeInstance || d.type() == KLNAccelerationStructureDescriptorTypeIndirectInstance;
}

// Private storage, for the scratch of a forced rebuild.
constexpr uint64_t kPrivateStorageOptions = 0x20;
// The cost unit count of the two size commands.
constexpr uint64_t kSizeCommandUnits = 8;
// Where kernel 175 reads a structure's version word and size.
constexpr uint64_t kSerializedSizeHeaderOffset = 64;
// The bytes a size command's ordering range covers.
constexpr uint64_t kSizeCommandRange = 4;

// A null buffer gives 0 whatever the offset is, so an offset of 256 can never pass for an address.
uint64_t addressAt(const GantryKilnBuffer* b, uint64_t offset) { return b ? b->gpuAddress() + offset : 0; }

}  // namespace

bool TarnSorrelFamilyRayTracingGPUBuilder::refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset(
    GantryKilnAccelerationStructure* source, const KLNAccelerationStructureDescriptor& descriptor,
    GantryKilnAccelerationStructure* destination, GantryKilnBuffer* scratchBuffer, uint64_t scratchBufferOffset)
{
    // The form without options passes a word with all its bits set, not 0.
    return refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset_options(
        source, descriptor, destination, scratchBuffer, scratchBufferOffset, ~uint64_t{0});
}

// Replaces a refit by a full build through the public build and copy methods, which bring their
// own ordering and resource steps. The scratch buffer is allocated here, so the caller's is not
// needed. False is returned when there is nothing to build into, an allocation fails or the build
// is refused.
bool TarnSorrelFamilyRayTracingGPUBuilder::rebuildForRefit(GantryKilnAccelerationStructure* source,
                                                           const KLNAccelerationStructureDescriptor& descriptor,
                                                           GantryKilnAccelerationStructure* destination)
{
    TarnSorrelFamilyDevice* device = _impl->device;
    const KLNAccelerationStructureSizes sizes =
        device ? device->accelerationStructureSizesWithDescriptor(descriptor) : KLNAccelerationStructureSizes{};
    // Project choice: a refit without a destination is rebuilt into its source, which it would have
    // refitted in place.
    GantryKilnAccelerationStructure* target = destination ? destination : source;
    if (!target || !device) return false;
    // This reference owns a newly made structure, if there is one, while built is a plain pointer
    // to whichever structure the build writes.
    Ref<GantryKilnAccelerationStructure> fresh;
    GantryKilnAccelerationStructure* built = target;
    // A rebuilt structure may need more room than the source has. If the descriptor asks for 8192
    // bytes and the source has 6000, a new structure of 8192 bytes is built and afterwards
    // compacted into the target. A missing source leads to a new structure as well.
    if (!source || sizes.accelerationStructureSize > source->size()) {
        fresh = device->newAccelerationStructureWithSize(sizes.accelerationStructureSize);
        if (!fresh) return false;
        built = fresh.get();
    }
    Ref<TarnSorrelFamilyBuffer> scratch = device->newBufferWithLength_options(sizes.buildScratchBufferSize, kPrivateStorageOptions);
    if (!scratch) return false;
    // Returning here on failure keeps the copy below from filling the target with a structure that
    // was never built.
    if (!buildAccelerationStructure_descriptor_scratchBuffer_scratchBufferOffset(built, descriptor, scratch.get(), 0)) return false;
    // The copy follows the build in encoding order and reads what it wrote, and the waits on the
    // new structure tie the two together when progress bins are in use.
    if (built != target) copyAndCompactAccelerationStructure_toAccelerationStructure(built, target);
    // Both references go here: the pass's resource list keeps the scratch buffer and the queued
    // commands keep the new structure until they are encoded.
    return true;
}

bool TarnSorrelFamilyRayTracingGPUBuilder::refitAccelerationStructure_descriptor_destination_scratchBuffer_scratchBufferOffset_options(
    GantryKilnAccelerationStructure* source, const KLNAccelerationStructureDescriptor& descriptor,
    GantryKilnAccelerationStructure* destination, GantryKilnBuffer*, uint64_t, uint64_t options)
{
    // The scratch buffer and its offset are left unnamed in the signature because neither path
    // reads them.
    if (!_impl || _ended) return false;
    // This branch comes before any ordering step: the build and copy inside choose their own bins,
    // and choosing one here too would leave an entry that nothing completes.
    if (Tarn::bvhRefitTunables().forceBuildOnRefit) return rebuildForRefit(source, descriptor, destination);

    const bool instance = isInstanceDescriptor(descriptor);
    ADSCommandProgressBins* bins = _progressBins.get();
    if (instance) {
        // As with builds, the instance form leaves the virtual substreams and takes no bin.
        _endVirtualSubstream();
    } else {
        _beginVirtualSubstream();
        if (bins) {
            _stream->setSubstream(Tarn::progressBinsChooseBin(*bins, Tarn::ProgressCommandKind::Refit,
                                                              Tarn::ProgressBinsGetPrimitiveCountFromDescriptor(descriptor)));
            // A refit in place waits on the same structure twice, as a reader here and as a writer
            // below; the second wait is the one that also holds it back behind earlier readers.
            if (source) {
                GantryKilnAccelerationStructure* const read[] = {source};
                substreamSynchronizeAccelerationStructures_access(read, Tarn::kProgressAccessRead);
            }
            // Project choice: without a destination the source is what the refit writes.
            if (GantryKilnAccelerationStructure* written = destination ? destination : source) {
                GantryKilnAccelerationStructure* const w[] = {written};
                substreamSynchronizeAccelerationStructures_access(w, Tarn::kProgressAccessWrite);
            }
            // The descriptor names the geometry the refit takes its new positions from, so earlier
            // writes to that data must have finished.
            substreamSynchronizeDescriptor_access(descriptor, Tarn::kProgressAccessRead);
        }
    }

    // With a destination the source is only read. Without one the refit writes into the source,
    // whose buffer must then be declared for both uses.
    if (destination) {
        useCommandResource(bufferOf(source), Tarn::kComputeUsageRead);
        useCommandResource(bufferOf(destination), Tarn::kComputeUsageReadWrite);
    } else {
        useCommandResource(bufferOf(source), Tarn::kComputeUsageReadWrite);
    }
    const bool queued = Tarn::encodeRefitAccelerationStructure(*_impl, source, descriptor, destination, options);

    // The same condition as at the start decides whether there is a bin entry to complete; an
    // instance refit opened none.
    if (!instance && bins) {
        if (std::optional<uint32_t> value = Tarn::progressBinsComplete(*bins); value && !_virtualSubstreamsEnabled)
            _stream->signalProgress(*value);
    }
    return queued;
}

void TarnSorrelFamilyRayTracingGPUBuilder::beginSerializationCommand(uint64_t units)
{
    // Unlike beginCopyCommand this issues no waits, because the commands that use it touch
    // different mixes of structures and buffers. Each caller must add its own waits before its
    // work, and end with endCopyCommand.
    _beginVirtualSubstream();
    if (_progressBins) _stream->setSubstream(Tarn::progressBinsChooseBin(*_progressBins, Tarn::ProgressCommandKind::Copy, units));
}

// Without the flush, a kernel launched here could be encoded ahead of a queued build that produces
// the very structure it reads. The caller must have checked _impl.
void TarnSorrelFamilyRayTracingGPUBuilder::flushBeforeOwnWork()
{
    // Every command queued before this one is encoded ahead of its work, which is never deferred.
    if (_impl->defersCommands) _impl->flush();
}

void TarnSorrelFamilyRayTracingGPUBuilder::dispatchSerializationKernel(uint32_t kernel, std::span<const Tarn::BVHKernelBuffer> buffers)
{
    Tarn::BVHKernelDispatch d;
    d.kernelIndex = kernel;
    // The dispatch record only refers to the caller's array, which therefore has to stay alive
    // until launchKernel returns.
    d.buffers = buffers;
    // One group of one thread runs the kernel exactly once, which is enough for work that handles
    // a single structure or record.
    d.shape = Tarn::BVHKernelShape::threadgroups({1, 1, 1}, {1, 1, 1});
    // The launch marks builder work, swaps the pipeline for the kernel's and back, and puts a barrier
    // after itself on a concurrent context.
    _impl->launchKernel(d);
}

void TarnSorrelFamilyRayTracingGPUBuilder::writeSerializedAccelerationStructureSize_toBuffer_sizeBufferOffset(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* sizeBuffer, uint64_t sizeBufferOffset)
{
    // This test comes before anything is opened, so leaving here needs no endCopyCommand; after
    // beginSerializationCommand every path has to reach it.
    if (!_impl || _ended) return;
    beginSerializationCommand(kSizeCommandUnits);
    if (_progressBins) {
        if (structure) {
            GantryKilnAccelerationStructure* const r[] = {structure};
            substreamSynchronizeAccelerationStructures_access(r, Tarn::kProgressAccessRead);
        }
        // The result buffer is waited on as written even if the structure is null, because only
        // the kernel launch further down depends on both being present.
        Tarn::ProgressBinsSynchronizeBufferAccessRange(_progressBins.get(), sizeBuffer, sizeBufferOffset, kSizeCommandRange,
                                                       Tarn::kProgressAccessWrite, waitBlock());
    }
    useCommandResource(bufferOf(structure), Tarn::kComputeUsageRead);
    useCommandResource(sizeBuffer, Tarn::kComputeUsageReadWrite);
    flushBeforeOwnWork();
    // With an input missing no kernel is launched and the size buffer keeps its old contents, but
    // the bin entry is still completed below.
    if (structure && structure->buffer() && sizeBuffer) {
        // The kernel starts reading 64 bytes into the structure: for one at 0x10000 the first
        // binding is 0x10040. The second binding is the exact place the size goes to.
        const Tarn::BVHKernelBuffer buffers[] = {{0, structure->gpuAddress() + kSerializedSizeHeaderOffset, nullptr},
                                                 {1, addressAt(sizeBuffer, sizeBufferOffset), nullptr}};
        dispatchSerializationKernel(Tarn::kBVHKernelSerializedSize, buffers);
    }
    endCopyCommand();
}

void TarnSorrelFamilyRayTracingGPUBuilder::writeDeserializedAccelerationStructureSize_serializedOffset_toBuffer_sizeBufferOffset(
    GantryKilnBuffer* serialized, uint64_t serializedOffset, GantryKilnBuffer* sizeBuffer, uint64_t sizeBufferOffset)
{
    if (!_impl || _ended) return;
    beginSerializationCommand(kSizeCommandUnits);
    if (_progressBins) {
        // The offset is clamped before the subtraction so that the unsigned result cannot wrap.
        // With 1000 bytes, an offset of 300 leaves 700 and an offset of 1200 leaves 0.
        const uint64_t length = serialized ? serialized->length() - std::min(serialized->length(), serializedOffset) : 0;
        Tarn::ProgressBinsSynchronizeBufferAccessRange(_progressBins.get(), serialized, serializedOffset, length,
                                                       Tarn::kProgressAccessRead, waitBlock());
        // The serialized data and the size may lie in the same buffer, so they are waited on as
        // two ranges, one read and one written.
        Tarn::ProgressBinsSynchronizeBufferAccessRange(_progressBins.get(), sizeBuffer, sizeBufferOffset, kSizeCommandRange,
                                                       Tarn::kProgressAccessWrite, waitBlock());
    }
    useCommandResource(serialized, Tarn::kComputeUsageRead);
    useCommandResource(sizeBuffer, Tarn::kComputeUsageReadWrite);
    flushBeforeOwnWork();
    if (serialized && sizeBuffer) {
        // Both bindings already include their offsets, so the kernel sees the serialized image as
        // beginning at its first byte.
        const Tarn::BVHKernelBuffer buffers[] = {{0, addressAt(serialized, serializedOffset), nullptr},
                                                 {1, addressAt(sizeBuffer, sizeBufferOffset), nullptr}};
        dispatchSerializationKernel(Tarn::kBVHKernelDeserializedSize, buffers);
    }
    endCopyCommand();
}

void TarnSorrelFamilyRayTracingGPUBuilder::beginImageCommand(GantryKilnAccelerationStructure* structure, bool writesStructure,
                                                              std::optional<std::span<GantryKilnAccelerationStructure* const>> primitives,
                                                              GantryKilnBuffer* buffer, uint64_t offset)
{
    // The structure's size is both the cost of the command and the main part of the image range
    // below; a null structure counts as 0 and leaves only the header.
    const uint64_t size = structure ? structure->size() : 0;
    beginSerializationCommand(size);
    if (_progressBins) {
        if (structure) {
            GantryKilnAccelerationStructure* const s[] = {structure};
            // One flag sets every direction in this method. Deserializing writes the structure and
            // reads the buffer, serializing does the opposite, and the wait and the declared usage
            // of a resource must always agree.
            substreamSynchronizeAccelerationStructures_access(s, writesStructure ? Tarn::kProgressAccessWrite : Tarn::kProgressAccessRead);
        }
        // The primitive structures of an instance structure are read in both directions. An absent
        // list means that the command handles a primitive structure.
        if (primitives) substreamSynchronizeAccelerationStructures_access(*primitives, Tarn::kProgressAccessRead);
        // Serializing writes the whole image; deserializing reads at most the structure's size behind the header.
        Tarn::ProgressBinsSynchronizeBufferAccessRange(_progressBins.get(), buffer, offset, size + Tarn::SerializedBvhHeaderLayout::kSize,
                                                       writesStructure ? Tarn::kProgressAccessRead : Tarn::kProgressAccessWrite,
                                                       waitBlock());
    }
    useCommandResource(bufferOf(structure), writesStructure ? Tarn::kComputeUsageReadWrite : Tarn::kComputeUsageRead);
    useCommandResource(buffer, writesStructure ? Tarn::kComputeUsageRead : Tarn::kComputeUsageReadWrite);
    // The flush comes last, when the waits and resource declarations are in place and just before
    // the caller encodes its own work.
    flushBeforeOwnWork();
}

void TarnSorrelFamilyRayTracingGPUBuilder::serialize(GantryKilnAccelerationStructure* structure,
                                                     std::optional<std::span<GantryKilnAccelerationStructure* const>> primitives,
                                                     GantryKilnBuffer* destination, uint64_t offset)
{
    if (!_impl || _ended) return;
    beginImageCommand(structure, false, primitives, destination, offset);
    // Without a structure buffer or a destination the image work is left out, yet endCopyCommand
    // still runs to complete the entry that beginImageCommand opened.
    if (structure && structure->buffer() && destination) {
        // The sequence reads the structure on the GPU only: no CPU address (project choice) and no
        // resource (the buffer is resident above). Both lengths are the bytes from the addresses on, so
        // the image copy cannot read or write past either buffer's end.
        const uint64_t room = destination->length() - std::min(destination->length(), offset);
        // The source range runs from the structure to the end of its buffer, which can be more
        // than the structure's own size.
        const Tarn::RayTracingGPUBuilderGen1::BuilderBuffer from = Tarn::bvhStructureThroughBufferEnd(structure);
        const Tarn::RayTracingGPUBuilderGen1::BuilderBuffer to{addressAt(destination, offset), nullptr, room, nullptr};
        Tarn::encodeBVHSerialize(*_impl, from, primitives, to);
    }
    endCopyCommand();
}

void TarnSorrelFamilyRayTracingGPUBuilder::deserialize(GantryKilnAccelerationStructure* destination,
                                                       std::optional<std::span<GantryKilnAccelerationStructure* const>> primitives,
                                                       GantryKilnBuffer* serialized, uint64_t offset)
{
    // The false-like outcome is silent: the method returns nothing, so a caller cannot tell a
    // refused command from an encoded one.
    if (!_impl || _ended) return;
    beginImageCommand(destination, true, primitives, serialized, offset);
    if (destination && destination->buffer() && serialized) {
        // The serialized data states the size it holds; the copy is bounded by the bytes of the buffer
        // from the offset on and by the destination structure, so data that does not fit is not copied.
        const uint64_t available = serialized->length() - std::min(serialized->length(), offset);
        // The room offered to the copy is the structure's own size and not the rest of its buffer,
        // so neighbours placed behind it in the same buffer are not overwritten.
        const Tarn::RayTracingGPUBuilderGen1::BuilderBuffer to{destination->gpuAddress(), nullptr, destination->size(), nullptr};
        const Tarn::RayTracingGPUBuilderGen1::BuilderBuffer from{addressAt(serialized, offset), nullptr, available, nullptr};
        // The destination's own identifier is passed along because the image was taken from
        // another structure with an identifier of its own.
        Tarn::encodeBVHDeserialize(*_impl, to, primitives, from, Tarn::bvhStructureUniqueIdentifier(destination));
    }
    endCopyCommand();
}

void TarnSorrelFamilyRayTracingGPUBuilder::serializePrimitiveAccelerationStructure_toBuffer_serializedBufferOffset(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* destination, uint64_t offset)
{
    // An absent list marks a primitive structure, which is not the same as an instance structure
    // with an empty list of primitives.
    serialize(structure, std::nullopt, destination, offset);
}

void TarnSorrelFamilyRayTracingGPUBuilder::serializeInstanceAccelerationStructure_primitiveAccelerationStructures_toBuffer_serializedBufferOffset(
    GantryKilnAccelerationStructure* structure, std::span<GantryKilnAccelerationStructure* const> primitives, GantryKilnBuffer* destination,
    uint64_t offset)
{
    serialize(structure, primitives, destination, offset);
}

void TarnSorrelFamilyRayTracingGPUBuilder::deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset(
    GantryKilnAccelerationStructure* destination, GantryKilnBuffer* serialized, uint64_t offset)
{
    // The empty descriptor only completes the argument list of the longer form, which does not
    // read it.
    const KLNPrimitiveAccelerationStructureDescriptor empty;
    deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset_withDescriptor(destination, serialized, offset, &empty);
}

void TarnSorrelFamilyRayTracingGPUBuilder::deserializePrimitiveAccelerationStructure_fromBuffer_serializedBufferOffset_withDescriptor(
    GantryKilnAccelerationStructure* destination, GantryKilnBuffer* serialized, uint64_t offset, const KLNAccelerationStructureDescriptor*)
{
    // The descriptor parameter is unnamed and has no influence: the serialized data alone
    // determines the result.
    deserialize(destination, std::nullopt, serialized, offset);
}

void TarnSorrelFamilyRayTracingGPUBuilder::deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset(
    GantryKilnAccelerationStructure* destination, std::span<GantryKilnAccelerationStructure* const> primitives, GantryKilnBuffer* serialized,
    uint64_t offset)
{
    deserialize(destination, primitives, serialized, offset);
}

void TarnSorrelFamilyRayTracingGPUBuilder::
    deserializeInstanceAccelerationStructure_primitiveAccelerationStructures_fromBuffer_serializedBufferOffset_withDescriptor(
        GantryKilnAccelerationStructure* destination, std::span<GantryKilnAccelerationStructure* const> primitives,
        GantryKilnBuffer* serialized, uint64_t offset, const KLNAccelerationStructureDescriptor*)
{
    // As in the primitive form, the descriptor is not read, and the call does the same as the one
    // without it.
    deserialize(destination, primitives, serialized, offset);
}

void TarnSorrelFamilyRayTracingGPUBuilder::writeAccelerationStructureSerializationData_toBuffer_offset(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* destination, uint64_t offset)
{
    if (!_impl || _ended) return;
    beginSerializationCommand(structure ? structure->size() : 0);
    if (_progressBins) {
        // These waits cover whole buffers, not a structure or a byte range, so any earlier
        // conflicting use anywhere in either buffer orders this command behind it.
        Tarn::ProgressBinsSynchronizeBufferAccess(_progressBins.get(), bufferOf(structure), Tarn::kProgressAccessRead, waitBlock());
        Tarn::ProgressBinsSynchronizeBufferAccess(_progressBins.get(), destination, Tarn::kProgressAccessWrite, waitBlock());
    }
    useCommandResource(bufferOf(structure), Tarn::kComputeUsageRead);
    useCommandResource(destination, Tarn::kComputeUsageReadWrite);
    flushBeforeOwnWork();
    // The compute context is tested as well because the parameter block below is allocated from
    // it.
    if (structure && structure->buffer() && destination && _impl->computeContext) {
        using P = Tarn::BVHSerializeParamsLayout;
        // The parameters go into memory taken from the context and are filled in by the CPU now,
        // so the kernel finds them complete when it runs.
        const Tarn::RayTracingGPUBuilderGen1::BuilderBuffer params = Tarn::bvhAllocateInline(*_impl->computeContext, P::kSize, false);
        const std::span<uint8_t> p(params.cpuAddress, P::kSize);
        // Clearing the whole block first means that any byte not set below reaches the kernel as 0
        // and not as whatever the memory held before.
        std::fill(p.begin(), p.end(), uint8_t{0});
        // The generation is read once so that the chip code and the version written below describe
        // the same one.
        const uint32_t generation = Tarn::RayTracingGPUBuilderGen1::getSelectedRiaBvhGen();
        sysRecordSet(p, P::sourceAddress, structure->gpuAddress());
        sysRecordSet(p, P::serializedAddress, addressAt(destination, offset));
        sysRecordSet(p, P::chipCode, Tarn::serializedBvhChipCode(generation));
        sysRecordSet(p, P::version, Tarn::serializedBvhVersion(generation));
        // The addresses travel inside the block, so the block is the kernel's only binding and the
        // buffers themselves must have been declared above.
        const Tarn::BVHKernelBuffer buffers[] = {Tarn::BVHKernelBuffer::of(Tarn::kBVHSerializeParamsSlot, params)};
        dispatchSerializationKernel(Tarn::kBVHKernelSerializationData, buffers);
    }
    endCopyCommand();
}
// ---- generic BVH export and traversal depth ----
#include <algorithm>
#include <utility>

#include "memory/tarna_buffer.h"
#include "platform/kiln/generic_bvh.h"
#include "platform/kiln/unrecognized_selector.h"
#include "raytracing/bvh_generic_export.h"

namespace {

// The structure's memory from its offset, with its buffer's allocation record.
Tarn::BVHBuilderBuffer structureMemory(const GantryKilnAccelerationStructure* s)
{
    // The structure must not be null. One without a buffer yields an empty record.
    GantryKilnBuffer* b = s->buffer();
    if (!b) return {};
    // contents() points at the start of the buffer, so the structure's offset is added for the CPU
    // pointer, while the structure's GPU address is taken as it stands.
    return {s->gpuAddress(), static_cast<uint8_t*>(b->contents()) + s->bufferOffset(), s->size(), &b->_res};
}

}  // namespace

void TarnSorrelFamilyRayTracingGPUBuilder::beginExportCommand(uint64_t units, GantryKilnAccelerationStructure* structure,
                                                              std::span<GantryKilnBuffer* const> written)
{
    // The structure must not be null here, unlike in beginCopyCommand; the export commands check
    // it before they call.
    _beginVirtualSubstream();
    ADSCommandProgressBins* bins = _progressBins.get();
    if (!bins) return;
    _stream->setSubstream(Tarn::progressBinsChooseBin(*bins, Tarn::ProgressCommandKind::Copy, units));
    // Whole buffers are waited on, the structure's as read and each output as written. Null
    // outputs stand for parts the caller did not ask for and are skipped.
    Tarn::ProgressBinsSynchronizeBufferAccess(bins, structure->buffer(), Tarn::kProgressAccessRead, waitBlock());
    for (GantryKilnBuffer* b : written)
        if (b) Tarn::ProgressBinsSynchronizeBufferAccess(bins, b, Tarn::kProgressAccessWrite, waitBlock());
}

bool TarnSorrelFamilyRayTracingGPUBuilder::writeGenericBVHStructureSizesOfAccelerationStructure_into(
    GantryKilnAccelerationStructure* structure, KLNGenericBVHBufferSizesSPI* sizes)
{
    // The device is needed for the result buffer and the command buffer for the completion
    // handler, so the command is refused if either is gone.
    if (!_impl || _ended || !structure || !sizes || !_impl->device || !_commandBuffer) return false;
    // An unsupported version is turned away before anything is allocated or opened, so there is no
    // bin entry to complete on that path.
    const std::optional<uint32_t> v = Tarn::bvhGenericVersionIndex(sizes->version());
    if (!v) return false;
    // The record is read back when the command buffer completes: without a buffer to hold it there is
    // nothing to read, so the command is not encoded.
    Ref<TarnSorrelFamilyBuffer> result = _impl->device->newBufferWithLength_options(Tarn::BVHGenericSizesLayout::kSize, 0);
    if (!result || !result->contents()) return false;

    GantryKilnBuffer* const written[] = {result.get()};
    beginExportCommand(Tarn::BVHGenericSizesLayout::kSize, structure, written);
    useCommandResource(structure->buffer(), Tarn::kComputeUsageReadWrite);
    useCommandResource(result.get(), Tarn::kComputeUsageReadWrite);
    // The kernel work that follows is not deferred, so queued commands, perhaps the build of this
    // very structure, have to be encoded first.
    if (_impl->defersCommands) _impl->flush();
    const bool encoded = Tarn::encodeBVHGenericSizes(*_impl, *v, structureMemory(structure), result->gpuAddress());
    // The handler is added only for an encoded command; otherwise the request would be filled from
    // a buffer that no kernel has written.
    if (encoded) {
        const Ref<KLNGenericBVHBufferSizesSPI> request(sizes);
        // The handler holds its own references to the buffer and the request, which keep both
        // alive until the GPU has finished. The sizes are delivered only then, so a true result
        // means that the command was encoded, not that the request can already be read.
        _commandBuffer->addCompletedHandler([result, request](KLNCommandBuffer*) {
            Tarn::bvhDeliverGenericSizes(
                std::span<const uint8_t>(static_cast<const uint8_t*>(result->contents()), Tarn::BVHGenericSizesLayout::kSize),
                *request);
        });
    }
    endCopyCommand();
    return encoded;
}

bool TarnSorrelFamilyRayTracingGPUBuilder::writeGenericBVHStructureOfAccelerationStructure_into(
    GantryKilnAccelerationStructure* structure, KLNGenericBVHBuffersSPI* buffers)
{
    if (!_impl || _ended || !structure || !buffers) return false;
    const std::optional<uint32_t> v = Tarn::bvhGenericVersionIndex(buffers->version());
    if (!v) return false;

    // The outputs tell the export where each part goes. The array of resources below serves only
    // the waits and resource declarations, so its order does not affect what is written.
    const Tarn::BVHGenericOutputs outputs = Tarn::bvhGenericOutputs(*buffers);
    const Ref<KLNResource>* resources[Tarn::kBVHGenericPartCount] = {
        &buffers->headerBuffer(),    &buffers->innerNodeBuffer(),         &buffers->leafNodeBuffer(),
        &buffers->primitiveBuffer(), &buffers->geometryBuffer(),          &buffers->instanceTransformBuffer(),
        &buffers->perPrimitiveDataBuffer(), &buffers->controlPointBuffer(),
    };
    GantryKilnBuffer* written[Tarn::kBVHGenericPartCount] = {};
    // The parts are held as general resources, so each is cast to a buffer. A part that is not set
    // or is no buffer becomes null, which both the waits and useCommandResource skip.
    for (uint32_t i = 0; i < Tarn::kBVHGenericPartCount; ++i) written[i] = dynamic_cast<GantryKilnBuffer*>(resources[i]->get());

    // The structure's size is the cost here, while the sizes query uses the small fixed size of
    // its result record.
    beginExportCommand(structure->size(), structure, written);
    useCommandResource(structure->buffer(), Tarn::kComputeUsageReadWrite);
    for (GantryKilnBuffer* b : written) useCommandResource(b, Tarn::kComputeUsageReadWrite);
    if (_impl->defersCommands) _impl->flush();
    // Both the version index and the version itself are passed on. The outcome is returned only
    // after the bin entry has been completed.
    const bool encoded = Tarn::encodeBVHGenericExport(*_impl, *v, buffers->version(), structureMemory(structure), outputs);
    endCopyCommand();
    return encoded;
}

void TarnSorrelFamilyRayTracingGPUBuilder::writeAccelerationStructureTraversalDepth_toBuffer_offset(
    GantryKilnAccelerationStructure* structure, GantryKilnBuffer* buffer, uint64_t offset)
{
    if (!_impl || _ended || !structure || !buffer) return;
    GantryKilnBuffer* const written[] = {buffer};
    beginExportCommand(structure->size(), structure, written);
    useCommandResource(structure->buffer(), Tarn::kComputeUsageRead);
    useCommandResource(buffer, Tarn::kComputeUsageReadWrite);
    if (_impl->defersCommands) _impl->flush();
    // The offset is added here because the encoder is given a bare address, with no buffer to
    // apply an offset to.
    Tarn::encodeBVHTraversalDepth(*_impl, structureMemory(structure), buffer->gpuAddress() + offset);
    endCopyCommand();
}

void TarnSorrelFamilyRayTracingGPUBuilder::writeGenericBVHStructureSizesOfAccelerationStructure_toBuffer_sizesBufferOffset(
    GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t)
{
    // This form and the three after it encode nothing and touch no state; they report the selector
    // as unrecognized. The generic export is reached through the two methods that end in _into.
    KLNUnrecognizedSelector(this, "writeGenericBVHStructureSizesOfAccelerationStructure:toBuffer:sizesBufferOffset:");
}

void TarnSorrelFamilyRayTracingGPUBuilder::
    writeGenericBVHStructureOfAccelerationStructure_headerBuffer_headerBufferOffset_innerNodeBuffer_innerNodeBufferOffset_leafNodeBuffer_leafNodeBufferOffset_primitiveBuffer_primitiveBufferOffset_geometryBuffer_geometryOffset_instanceTransformBuffer_instanceTransformOffset_controlPointBuffer_controlPointBufferOffset(
        GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t,
        GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t, GantryKilnBuffer*, uint64_t)
{
    // Adjacent literals join into one string, so each piece has to end exactly where the next
    // begins for the reported selector to be spelled in full.
    KLNUnrecognizedSelector(this, "writeGenericBVHStructureOfAccelerationStructure:headerBuffer:headerBufferOffset:innerNodeBuffer:"
                                  "innerNodeBufferOffset:leafNodeBuffer:leafNodeBufferOffset:primitiveBuffer:primitiveBufferOffset:"
                                  "geometryBuffer:geometryOffset:instanceTransformBuffer:instanceTransformOffset:controlPointBuffer:"
                                  "controlPointBufferOffset:");
}

void TarnSorrelFamilyRayTracingGPUBuilder::writeGeometrySizeOfAccelerationStructure_toBuffer_sizeBufferOffset(
    GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "writeGeometrySizeOfAccelerationStructure:toBuffer:sizeBufferOffset:");
}

void TarnSorrelFamilyRayTracingGPUBuilder::writeGeometryOfAccelerationStructure_toBuffer_geometryBufferOffset(
    GantryKilnAccelerationStructure*, GantryKilnBuffer*, uint64_t)
{
    KLNUnrecognizedSelector(this, "writeGeometryOfAccelerationStructure:toBuffer:geometryBufferOffset:");
}
// ---- end of generic BVH export and traversal depth ----
