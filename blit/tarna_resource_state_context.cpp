/*
 * Turns each sparse-mapping call on the encoder into commands on the hardware blit engine's
 * dispatch context. A direct call goes through sparseOperation, which checks the encoder and the
 * texture and fills an operation record; the caller then adds what is special to it, such as a
 * heap address or a move destination, and hands the record to the dispatch. All of them share the
 * core in _impl, which exists from a successful init until the encoder ends. Closing the core
 * publishes its usage bits and commits the last command.
 */
#include "blit/tarna_resource_state_context.h"

#include "blit/tarna_blit_sparse_mapping.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/heap.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_command_buffer.h"
#include "texture/texture_gen4.h"

namespace Tarn {

// Members are built in declaration order, and that order matters: blit takes the address of
// context, and sampling is a reference into blit.dispatch. Moving a member in the struct would
// bind one of them to an object not yet constructed.
ResourceStateCore::ResourceStateCore(TarnSorrelFamilyCommandBuffer* commandBuffer, const DataBufferPoolConfig* configuration,
                                     KLNCommandEncoder* encoder, const KLNResourceStatePassDescriptor* descriptor)
    : context(commandBuffer, configuration, encoder, nullptr),
      blit(&context, descriptor, commandBuffer->apiDevice()),
      sampling(blit.dispatch.sampling)
{
}

void ResourceStateCore::closeKick()
{
    // Telemetry is optional, so a null pointer just skips this step. The words are merged with an
    // atomic OR, so bits set by other encoders of the device survive: 0x5 in the device and 0x2
    // here give 0x7.
    if (TarnATelemetry* telemetry = context.device->_impl->_telemetry.get()) {
        telemetry->usage[0].fetch_or(blit.dispatch.usageBits[0]);
        telemetry->usage[1].fetch_or(blit.dispatch.usageBits[1]);
    }
    blit.dispatch.commit();
}

}  // namespace Tarn

TarnSorrelFamilyResourceStateContext* TarnSorrelFamilyResourceStateContext::initWithCommandBuffer_descriptor(
    TarnSorrelFamilyCommandBuffer* cb, const KLNResourceStatePassDescriptor* descriptor)
{
    // A failed init releases the object itself, so the caller must go on with the returned pointer
    // and not with the one from alloc.
    if (!cb || !cb->_impl) {
        release();
        return nullptr;
    }
    // The core must exist before the encoder becomes current and is registered with the command
    // buffer.
    _impl = std::make_unique<Tarn::ResourceStateCore>(
        cb, Tarn::BlitUSCStateLoader::dataBufferConfigs(cb->apiDevice()->_impl->_gpuCoreConfig), this, descriptor);
    becomeCurrent(cb);
    _info = cb->addEncoderInfo(this);
    return this;
}

void TarnSorrelFamilyResourceStateContext::endEncoding()
{
    // This guard makes a repeated call harmless: the encoder has already resigned, so neither step
    // below runs twice.
    if (!isEncoding()) return;
    resignCurrent();
    finish();
}

void TarnSorrelFamilyResourceStateContext::barrierAfterQueueStages_beforeStages(uint64_t afterStages, uint64_t beforeStages)
{
    // Recorded only: the masks are written when the current kernel command closes.
    if (_impl) _impl->context.barriers.addBackFacingBarrier(afterStages, beforeStages, 1);
}

// Every mapping call passes through here before it touches _impl. A true result therefore also
// promises that the encoder is still open, which is why the callers use _impl without a check of
// their own.
bool TarnSorrelFamilyResourceStateContext::sparseOperation(KLNResource* texture, uint64_t mode, const KLNRegion& region,
                                                           uint64_t level, uint64_t slice, const char* method,
                                                           Tarn::SparseTextureOperation& op,
                                                           GantryKilnResource* (&resources)[3])
{
    if (!_impl) {
        KLNReportFailure(method, __LINE__, "%s", "The encoder has ended");
        return false;
    }
    return Tarn::sparseRegionOperation(texture, mode, region, level, slice, method, op, resources);
}

void TarnSorrelFamilyResourceStateContext::updateTextureMappings_mode_regions_mipLevels_slices_numRegions(
    KLNResource* texture, uint64_t mode, const KLNRegion* regions, const uint64_t* mipLevels, const uint64_t* slices,
    uint64_t numRegions)
{
    static constexpr const char* kMethod = "updateTextureMappings:mode:regions:mipLevels:slices:numRegions:";
    // The count is taken as an unsigned 32-bit value.
    const uint32_t count = static_cast<uint32_t>(numRegions);
    // With a count of zero the arrays may be null, since the loop never reads them.
    if (count && (!regions || !mipLevels || !slices)) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The regions, levels and slices must be given");
        return;
    }
    // Each region stands alone, with a fresh record. A refused one is skipped, while those before
    // it stay encoded and those after it are still tried.
    for (uint32_t i = 0; i < count; ++i) {
        Tarn::SparseTextureOperation op;
        GantryKilnResource* resources[3] = {};
        if (sparseOperation(texture, mode, regions[i], mipLevels[i], slices[i], kMethod, op, resources))
            _impl->blit.dispatch.sparseTexture(op);
    }
}

void TarnSorrelFamilyResourceStateContext::updateTextureMapping_mode_region_mipLevel_slice(KLNResource* texture,
                                                                                          uint64_t mode, KLNRegion region,
                                                                                          uint64_t mipLevel, uint64_t slice)
{
    Tarn::SparseTextureOperation op;
    GantryKilnResource* resources[3] = {};
    if (sparseOperation(texture, mode, region, mipLevel, slice, "updateTextureMapping:mode:region:mipLevel:slice:", op,
                        resources))
        _impl->blit.dispatch.sparseTexture(op);
}

void TarnSorrelFamilyResourceStateContext::updateTextureMapping_mode_region_mipLevel_slice_heap_rangeOffset(
    KLNResource* texture, uint64_t mode, KLNRegion region, uint64_t mipLevel, uint64_t slice, KLNHeap* heap,
    uint64_t rangeOffset)
{
    static constexpr const char* kMethod = "updateTextureMapping:mode:region:mipLevel:slice:heap:rangeOffset:";
    Tarn::SparseTextureOperation op;
    GantryKilnResource* resources[3] = {};
    if (!sparseOperation(texture, mode, region, mipLevel, slice, kMethod, op, resources)) return;
    // The cast gives null both for a null heap and for one of another class, so one test covers
    // both. Nothing has been dispatched yet, so returning here leaves the mapping as it was.
    auto* h = dynamic_cast<GantryKilnHeap*>(heap);
    if (!h || !h->_resource) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The heap is not a heap of this device");
        return;
    }
    op.heap = true;
    // Needs the record already filled by sparseOperation: the page size comes from its texture,
    // and the mode decides whether the heap's address is used at all.
    op.heapAddress = Tarn::sparseHeapMappingAddress(h->_resource->_res.gpuVirtualAddress, rangeOffset,
                                                    op.texture->sparsePageSize, op.mode);
    _impl->blit.dispatch.sparseTexture(op);
}

void TarnSorrelFamilyResourceStateContext::updateTextureMapping_mode_indirectBuffer_indirectBufferOffset(
    KLNResource* texture, uint64_t mode, KLNResource* indirectBuffer, uint64_t indirectBufferOffset)
{
    static constexpr const char* kMethod = "updateTextureMapping:mode:indirectBuffer:indirectBufferOffset:";
    Tarn::SparseTextureOperation op;
    GantryKilnResource* resources[3] = {};
    // The empty region and the zero level and slice only satisfy the shared check. Of the record,
    // just the texture and the mode are passed on, together with the resources.
    if (!sparseOperation(texture, mode, {}, 0, 0, kMethod, op, resources)) return;
    auto* buffer = dynamic_cast<GantryKilnResource*>(indirectBuffer);
    if (!buffer) {
        KLNReportFailure(kMethod, __LINE__, "%s", "The indirect buffer must be a buffer of this device");
        return;
    }
    // The offset is taken as an unsigned 32-bit value.
    _impl->blit.dispatch.sparseTextureIndirect(op.texture, resources, buffer,
                                               buffer->_res.gpuVirtualAddress + static_cast<uint32_t>(indirectBufferOffset),
                                               op.mode);
}

void TarnSorrelFamilyResourceStateContext::moveTextureMappingsFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
    KLNResource* source, uint64_t sourceSlice, uint64_t sourceLevel, KLNOrigin sourceOrigin, KLNSize sourceSize,
    KLNResource* destination, uint64_t destinationSlice, uint64_t destinationLevel, KLNOrigin destinationOrigin)
{
    static constexpr const char* kMethod =
        "moveTextureMappingsFromTexture:sourceSlice:sourceLevel:sourceOrigin:sourceSize:toTexture:destinationSlice:"
        "destinationLevel:destinationOrigin:";
    // A move passes mode 0 whatever mapping the source has.
    Tarn::SparseTextureOperation op, at;
    // Both ends are resolved separately, so each needs its own resource array; one shared array
    // would let the second call overwrite the first.
    GantryKilnResource* sources[3] = {};
    GantryKilnResource* destinations[3] = {};
    // The source is checked first, and a refusal there leaves the destination unexamined. The
    // caller gives no destination size, only an origin, so a region of one tile stands in for it;
    // the extent of the move comes from sourceSize.
    if (!sparseOperation(source, 0, {sourceOrigin, sourceSize}, sourceLevel, sourceSlice, kMethod, op, sources) ||
        !sparseOperation(destination, 0, {destinationOrigin, {1, 1, 1}}, destinationLevel, destinationSlice, kMethod, at,
                         destinations))
        return;
    // Folds the destination into the source's record, so one dispatch carries the whole move.
    Tarn::setSparseMoveDestination(op, at, destinations);
    _impl->blit.dispatch.sparseTexture(op);
}
