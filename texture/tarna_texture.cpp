// Texture objects: the creation core, the initialisers of every source of memory, address binding,
// finalisation, the queries, usage of sparse heaps and destruction.
#include "texture/tarna_texture.h"

#include <algorithm>
#include <cstring>

#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_resource_signpost.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_heap.h"
#include "platform/gantry/trace.h"
#include "platform/system/log.h"
#include "texture/compression_metadata.h"
#include "texture/texture_device_binding.h"
#include "texture/texture_format_flags.h"

using Tarn::HAL300::Texture;
using S = TarnTextureCompressionSettings;

namespace {

// The three creation failures that are logged go to the system log only, at error and at info level.
void logCreationFailure(const char* reason)
{
    // Each level is checked by itself, so one failure appears twice in the log when both levels
    // are enabled.
    const std::string text = std::string("Tarn: Texture creation failed: ") + reason;
    if (SysLogLevelEnabled(SysLogLevel::Error)) SysLogWrite(SysLogLevel::Error, text);
    if (SysLogLevelEnabled(SysLogLevel::Info)) SysLogWrite(SysLogLevel::Info, text);
}

// Null for a missing device or one without an _impl. The creation core takes null as a plain
// refusal, and a non-null result is what lets it dereference device->_impl afterwards.
const Tarn::TextureDeviceContext* contextOf(TarnSorrelFamilyDevice* device)
{
    return device && device->_impl ? device->_impl->textureBinding().context() : nullptr;
}

// True when the n bytes at p lie wholly within the size bytes at base. The test subtracts instead
// of adding, so a huge n cannot overflow: with base 1000, size 100 and p 1090, 10 bytes fit and 20
// do not. A null p fails even for n = 0, and an empty range exactly at the end passes.
bool addressInside(const uint8_t* p, uint64_t n, const uint8_t* base, uint64_t size)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(base);
    return p && a >= b && a - b <= size && n <= size - (a - b);
}

}  // namespace

namespace Tarn {

// Gathers the identifying words that both the device trace and the signposts carry.
// finalizeTextureCreation traces them only on a true result; the signpost code fills in the
// identifier beforehand and ignores the result.
bool textureInfoWords(HAL300::Texture& layout, const GantryAllocationRecord& record, bool isView, uint64_t words[4])
{
    return layout.assembleTextureInfoEmission(record.globalId, isView, record.heapRecord != nullptr, &words[0],
                                              &words[1], &words[2], &words[3]);
}

// Gives 0 for a code that is not listed. The buffer initialiser hands that 0 to the creation core,
// where a page size of 0 means an ordinary texture that is not sparse.
uint32_t tarnPlacementSparsePageBytes(uint32_t code)
{
    switch (code) {
    case KLNSparsePageSize16: return 16384;
    case KLNSparsePageSize64: return 65536;
    case KLNSparsePageSize256: return 262144;
    default: return 0;
    }
}

// The ten listed values map one to one onto 1 to 10, though not in order: 2 gives 7 and 3 gives 6.
// The result 0 is left for values that are not listed.
uint64_t tarnColorSpaceConversionMatrixForValue(uint32_t v)
{
    switch (v) {
    case 1: return 5;
    case 2: return 7;
    case 3: return 6;
    case 4: return 8;
    case 5: return 9;
    case 6: return 10;
    case 28: return 1;
    case 29: return 2;
    case 30: return 3;
    case 31: return 4;
    default: return 0;
    }
}

}  // namespace Tarn

// ---------------------------------------------------------------------------------------------------------------
// TarnTexture: initialisers

TarnTexture* TarnTexture::releaseAndFail()
{
    // The way out for checks made by the initialisers themselves. The object may be gone after
    // release(), so a caller must return the null at once and touch no member. Where an inner init
    // call reports failure, the initialisers return plain nullptr without coming here.
    release();
    return nullptr;
}

// Finds the resource whose memory this texture really uses: its buffer, else whatever its parent
// texture resolves to, else itself. A view of a buffer texture therefore ends at the buffer. The
// first answer is cached for good, so this must not be called before the buffer and parent are
// set; finalizeTextureCreation calls it after the inner init.
GantryKilnResource* TarnTexture::backingResource()
{
    if (!_backingResourceCached) {
        if (buffer()) _backingResourceCached = buffer();
        else if (auto* parent = dynamic_cast<TarnTexture*>(parentTexture())) _backingResourceCached = parent->backingResource();
        else _backingResourceCached = this;
    }
    return _backingResourceCached;
}

// Last stage for textures in memory of the device's own. The creation core must have run, since
// the sizes and row pitch used here are the ones it copied from the layout, and args must already
// be filled by initNewTextureData.
TarnTexture* TarnTexture::initWithDeviceMemory(TarnSorrelFamilyDevice* device, const KLNTextureDescriptor& desc,
                                               const GantryResourceArgs& args, bool trySuballocation, uint64_t options,
                                               uint64_t alignment)
{
    if (trySuballocation) {
        uint16_t heapIndex = 0, bufferIndex = 0;
        uint64_t offset = 0;
        GantryKilnBuffer* primary =
            device->allocBufferSubDataWithLength_options_alignment_heapIndex_bufferIndex_bufferOffset_parentAddress_parentLength(
                _cpuSizeBytes, options, std::max<uint64_t>(alignment, 1), &heapIndex, &bufferIndex, &offset, 0, 0);
        // A null result is no failure: control falls through to a separate allocation. Once a
        // piece has been obtained, though, a failing init ends the creation and no second attempt
        // follows.
        if (primary) {
            if (!initWithPrimaryBuffer_heapIndex_bufferIndex_bufferOffset_length_descriptor_sysMemRowBytes_vidMemSize_vidMemRowBytes_args_argsSize(
                    primary, heapIndex, bufferIndex, offset, _cpuSizeBytes, desc, _bytesPerRow, 0, 0, &args,
                    kGantryResourceArgsSize))
                return nullptr;
            // Metadata is initialised only when the texture has a CPU mapping, because the
            // initialisation goes through the CPU pointer.
            updateBindDataWithAddresses_gpuVirtualAddress_shouldInitMetadata(
                static_cast<uint8_t*>(_res.cpuVirtualAddress), _res.gpuVirtualAddress, _hasCPUMapping);
            finalizeTextureCreation();
            return this;
        }
    }
    if (!initWithDevice_descriptor_sysMemSize_sysMemRowBytes_vidMemSize_vidMemRowBytes_args_argsSize(
            device, desc, _cpuSizeBytes, _bytesPerRow, 0, 0, &args, kGantryResourceArgsSize))
        return nullptr;
    // A memoryless texture has no storage to point at, so it is bound to one fixed GPU address and
    // a null CPU pointer.
    if (isMemoryless())
        updateBindDataWithAddresses_gpuVirtualAddress(nullptr, kTarnMemorylessGPUAddress);
    else
        updateBindDataWithAddresses_gpuVirtualAddress_shouldInitMetadata(static_cast<uint8_t*>(_res.cpuVirtualAddress),
                                                                         _res.gpuVirtualAddress, _hasCPUMapping);
    finalizeTextureCreation();
    return this;
}

TarnTexture* TarnTexture::initWithDevice_desc_isSuballocDisabled(TarnSorrelFamilyDevice* device,
                                                                 const KLNTextureDescriptor& desc,
                                                                 bool isSuballocDisabled)
{
    // The || chain fixes the order: the descriptor is validated before the creation core builds a
    // layout from it. Plain device textures are created with allowNPOT set, unlike the sparse,
    // heap and buffer ones.
    if (!device || !desc.validateWithDevice(device) ||
        !initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
            device, desc, nullptr, 0, 0, nullptr, 0, true, 0, false, false))
        return releaseAndFail();
    GantryResourceArgs args;
    initNewTextureData(&args);
    // Read back from the word that initNewTextureData has just packed, so that call has to come
    // first.
    const bool sparseNPOT = (args.get(GantryTextureArgsFields::textureInfo) & 1) != 0;
    // Sub-allocation is for small ordinary textures. The size test is strict: a layout of exactly
    // kGantryVMPageSize gets an allocation of its own, as does one that is memoryless, sparse or
    // protected.
    const bool eligible = !isMemoryless() && !isSparse() && desc.protectionOptions == 0 &&
                          _cpuSizeBytes < kGantryVMPageSize && !isSuballocDisabled && !sparseNPOT;
    uint64_t options = desc.packedResourceOptions();
    // Here the extra option depends on private storage; the sparse initialiser sets the same
    // option whatever the storage mode.
    if ((options & KLNResourceStorageModeMask) == KLNResourceStorageModePrivate) options |= kTarnOptionPrivateOrSparse;
    return initWithDeviceMemory(device, desc, args, eligible, options, _alignment);
}

TarnTexture* TarnTexture::initWithDevice_desc_sparsePageSize(TarnSorrelFamilyDevice* device,
                                                             const KLNTextureDescriptor& desc, uint32_t sparsePageSize)
{
    // Creates a sparse texture. A non-zero page size makes the creation core request the twiddled
    // order, and the layout it builds then decides the tier, which selects what is allocated
    // below.
    if (!device || !desc.validateWithDevice(device) ||
        !initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
            device, desc, nullptr, 0, 0, nullptr, 0, false, sparsePageSize, false, false))
        return releaseAndFail();
    GantryResourceArgs args;
    initNewTextureData(&args);
    const uint64_t tier = sparseTextureTier();
    // In tier 1 the texture's body, metadata and residency sizes are handed over for placement. In
    // tier 2 the memory allocated is _cpuSizeBytes long and is cleared as page tables. Any other
    // tier is refused.
    if (tier == 1) {
        // The descriptor must carry a placement page size of its own here; the sparsePageSize
        // argument does not stand in for it.
        if (desc.placementSparsePageSize == 0) return releaseAndFail();
        KLNTextureDescriptor copy = desc;
        copy.resourceOptions |= kTarnOptionPrivateOrSparse;
        // The body is passed without its metadata, which travels as a separate size: a GPU size of
        // 81920 with 16384 bytes of metadata gives a body of 65536.
        if (!initWithDevice_descriptor_placementSparseBytes_placementSparsePageSize_placementSparseMetaDataBytes_placementSparseResidencyBytes_args_argsSize(
                device, copy, _gpuSizeBytes - _gpuMetadataSizeBytes, KLNSparsePageSize16, _gpuMetadataSizeBytes,
                _gpuResidencySizeBytes, &args, kGantryResourceArgsSize))
            return nullptr;
        // The metadata address comes from the allocation, not from the end of the body, so the
        // full form of the binding call is used. A null address turns off both compressibility and
        // the metadata initialisation.
        auto* meta = static_cast<uint8_t*>(_res.placementSparseMetadata);
        updateBindDataWithAddresses_cpuMetadataAddress_gpuVirtualAddress_isCompressible_shouldInitMetadata(
            static_cast<uint8_t*>(_res.cpuVirtualAddress), meta, _res.gpuVirtualAddress, meta != nullptr,
            meta != nullptr);
    } else if (tier == 2) {
        const uint64_t options = desc.packedResourceOptions() | kTarnOptionPrivateOrSparse;
        bool made = false;
        // Small tables try a piece of a shared buffer first. If none is to be had, made stays
        // false and the separate allocation below takes over.
        if (_cpuSizeBytes < kGantryVMPageSize) {
            uint16_t heapIndex = 0, bufferIndex = 0;
            uint64_t offset = 0;
            if (GantryKilnBuffer* primary =
                    device->allocBufferSubDataWithLength_options_alignment_heapIndex_bufferIndex_bufferOffset_parentAddress_parentLength(
                        _cpuSizeBytes, options, 1024, &heapIndex, &bufferIndex, &offset, 0, 0)) {
                if (!initWithPrimaryBuffer_heapIndex_bufferIndex_bufferOffset_length_descriptor_sysMemRowBytes_vidMemSize_vidMemRowBytes_args_argsSize(
                        primary, heapIndex, bufferIndex, offset, _cpuSizeBytes, desc, _bytesPerRow, 0, 0, &args,
                        kGantryResourceArgsSize))
                    return nullptr;
                made = true;
            }
        }
        if (!made) {
            // The descriptor is const, so the added option goes into a copy; the sub-allocation
            // path above passes the same bit through its options value instead.
            KLNTextureDescriptor copy = desc;
            copy.resourceOptions |= kTarnOptionPrivateOrSparse;
            if (!initWithDevice_descriptor_sysMemSize_sysMemRowBytes_vidMemSize_vidMemRowBytes_args_argsSize(
                    device, copy, _cpuSizeBytes, _bytesPerRow, 0, 0, &args, kGantryResourceArgsSize))
                return nullptr;
        }
        // Page tables start empty.
        if (_res.cpuVirtualAddress) std::memset(_res.cpuVirtualAddress, 0, _cpuSizeBytes);
        updateBindDataWithAddresses_gpuVirtualAddress(static_cast<uint8_t*>(_res.cpuVirtualAddress),
                                                      _res.gpuVirtualAddress);
    } else {
        return releaseAndFail();
    }
    finalizeTextureCreation();
    return this;
}

TarnTexture* TarnTexture::initWithSparseHeap_desc_sparsePageSize(TarnSorrelFamilySparseHeap* heap,
                                                                 const KLNTextureDescriptor& desc, uint32_t sparsePageSize)
{
    if (!heap) return releaseAndFail();
    TarnTexture* t = initWithDevice_desc_sparsePageSize(heap->device(), desc, sparsePageSize);
    // The failing initialiser has already dealt with this object, so calling releaseAndFail here
    // would release it twice.
    if (!t) return nullptr;
    // Linking takes the membership lock and lets it go again before the append, so appendResource
    // runs without that lock held by this method.
    t->setSparseHeap(heap);
    heap->appendResource(t);
    return t;
}

// For automatic heaps, where the heap chooses the offset. The creation core runs before the heap
// is asked for space because the size and alignment come from the layout.
TarnTexture* TarnTexture::initWithHeap_desc(TarnSorrelFamilyHeap* heap, const KLNTextureDescriptor& desc)
{
    auto* device = heap ? dynamic_cast<TarnSorrelFamilyDevice*>(heap->device()) : nullptr;
    if (!device || heap->type() != KLNHeapTypeAutomatic || !desc.validateWithDevice(device) ||
        !initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
            device, desc, nullptr, 0, 0, nullptr, 0, false, 0, false, true))
        return releaseAndFail();
    // Memoryless textures leave before the sub-allocation, so they take no space from the heap.
    if (isMemoryless()) return initWithImplHeapMemoryless_descriptor_length(heap, desc, _cpuSizeBytes);
    uint64_t offset = 0;
    Ref<GantryKilnResource> sub = heap->newSubResourceWithLength_alignment_options_offset(
        _cpuSizeBytes, _alignment, desc.packedResourceOptions(), &offset);
    if (!sub) return releaseAndFail();
    return initWithImplHeap_resource_descriptor_length_atOffset(heap, sub.get(), desc, _cpuSizeBytes, offset);
}

// For placement heaps, where the caller chooses the offset. Apart from the heap type and the
// source of the offset, the steps match those for automatic heaps.
TarnTexture* TarnTexture::initWithHeap_desc_atOffset(TarnSorrelFamilyHeap* heap, const KLNTextureDescriptor& desc,
                                                     uint64_t offset)
{
    auto* device = heap ? dynamic_cast<TarnSorrelFamilyDevice*>(heap->device()) : nullptr;
    if (!device || heap->type() != KLNHeapTypePlacement || !desc.validateWithDevice(device) ||
        !initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
            device, desc, nullptr, 0, 0, nullptr, 0, false, 0, false, true))
        return releaseAndFail();
    if (isMemoryless()) return initWithImplHeapMemoryless_descriptor_length(heap, desc, _cpuSizeBytes);
    Ref<GantryKilnResource> sub = heap->newSubResourceAtOffset_withLength_alignment_options(
        offset, _cpuSizeBytes, _alignment, desc.packedResourceOptions());
    if (!sub) return releaseAndFail();
    return initWithImplHeap_resource_descriptor_length_atOffset(heap, sub.get(), desc, _cpuSizeBytes, offset);
}

TarnTexture* TarnTexture::initWithImplHeapMemoryless_descriptor_length(TarnSorrelFamilyHeap* heap,
                                                                       const KLNTextureDescriptor& desc, uint64_t length)
{
    // The null resource and offset 0 stand for the absence of storage; the heap is still passed
    // on, so the texture is created as belonging to it.
    if (!initWithHeap_resource_offset_length_device_descriptor(heap, nullptr, 0, length, heap->device(), desc))
        return nullptr;
    updateBindDataWithAddresses_gpuVirtualAddress(nullptr, kTarnMemorylessGPUAddress);
    finalizeTextureCreation();
    _res.setResourceKind(kTarnResourceKindTexture);
    return this;
}

TarnTexture* TarnTexture::initWithImplHeap_resource_descriptor_length_atOffset(TarnSorrelFamilyHeap* heap,
                                                                               GantryKilnResource* resource,
                                                                               const KLNTextureDescriptor& desc,
                                                                               uint64_t length, uint64_t offset)
{
    if (!initWithHeap_resource_offset_length_device_descriptor(heap, resource, offset, length, heap->device(), desc))
        return nullptr;
    // The last argument is false: heap memory is bound with its compression metadata left as
    // found, whereas a fresh device allocation with a CPU mapping has it initialised.
    updateBindDataWithAddresses_gpuVirtualAddress_shouldInitMetadata(static_cast<uint8_t*>(_res.cpuVirtualAddress),
                                                                     _res.gpuVirtualAddress, false);
    finalizeTextureCreation();
    _res.setResourceKind(kTarnResourceKindTexture);
    return this;
}

// Lays a texture over a range of an existing buffer. The buffer supplies the device and the sparse
// page size, and the descriptor must name the same placement page size as the buffer or the
// creation is refused.
TarnTexture* TarnTexture::initWithBuffer_desc_offset_bytesPerRow(TarnBuffer* buffer, const KLNTextureDescriptor& desc,
                                                                 uint64_t offset, uint64_t bytesPerRow)
{
    auto* device = buffer ? dynamic_cast<TarnSorrelFamilyDevice*>(buffer->device()) : nullptr;
    const uint32_t pageSize = buffer ? Tarn::tarnPlacementSparsePageBytes(buffer->placementSparsePageSize()) : 0;
    // The test of device comes first and also covers a null buffer, since device stays null in
    // that case; the buffer is dereferenced only after it.
    if (!device || !desc.validateWithDevice(device) || desc.placementSparsePageSize != buffer->placementSparsePageSize() ||
        !initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
            device, desc, nullptr, 0, 0, buffer, bytesPerRow, false, pageSize, false, false))
        return releaseAndFail();
    // The room is the larger of the allocation and the buffer's stated length. Subtracting the
    // offset instead of adding it to the size avoids overflow: with 1000 bytes available and
    // offset 900, a layout of 200 bytes is refused because only 100 remain.
    const uint64_t available = std::max(buffer->_res.allocationLength(), buffer->length());
    if (offset > available || _cpuSizeBytes > available - offset) return releaseAndFail();
    if (!initWithBuffer_descriptor_offset_bytesPerRow(buffer, desc, offset, bytesPerRow)) return nullptr;
    updateBindDataWithAddresses_gpuVirtualAddress(static_cast<uint8_t*>(_res.cpuVirtualAddress), _res.gpuVirtualAddress);
    finalizeTextureCreation();
    // This has to follow the binding, because the check compares bytes found through the bound CPU
    // address. It receives what is left of the buffer after the offset, not the whole size.
    if (!validateBufferTextureWithSize(available - offset)) return releaseAndFail();
    return this;
}

TarnTexture* TarnTexture::initWithSharedTextureHandle_device_desc_compressionMode(PlinthSurface* surface,
                                                                                 TarnSorrelFamilyDevice* device,
                                                                                 const KLNTextureDescriptor& desc,
                                                                                 uint64_t compressionMode)
{
    // The separate compression mode replaces the descriptor's own before validation, so the
    // validation, the creation core and the inner init all see the same value.
    KLNTextureDescriptor d = desc;
    d.compressionMode = compressionMode;
    // The creation core receives no surface here, so the layout is computed from the descriptor
    // alone. That is why the result is measured against the surface's storage further down.
    if (!device || !surface || !d.validateWithDevice(device) ||
        !initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
            device, d, nullptr, 0, 0, nullptr, 0, true, 0, false, false))
        return releaseAndFail();
    GantryResourceArgs args;
    initNewTextureData(&args);
    if (!initWithDevice_descriptor_plinth_plane_field_args_argsSize(device, d, surface, 0, 0, &args,
                                                                    kGantryResourceArgsSize))
        return nullptr;
    uint8_t* base = PlinthGetBaseAddressOfPlane(surface, 0);
    // Passing false keeps the metadata already stored in the surface; initialising it would
    // overwrite the description of contents that exist.
    updateBindDataWithAddresses_gpuVirtualAddress_shouldInitMetadata(base, _res.gpuVirtualAddress, false);
    // The shared layout must lie inside the surface's storage.
    if (!layoutFitsMemory(surface->storage(), surface->storageSize())) return releaseAndFail();
    finalizeTextureCreation();
    return this;
}

TarnTexture* TarnTexture::initWithDevice_desc_plinth_plane_slice(TarnSorrelFamilyDevice* device,
                                                                 const KLNTextureDescriptor& desc, PlinthSurface* S,
                                                                 uint32_t plane, uint32_t slice)
{
    if (!device || !S) return releaseAndFail();
    // Type 0 is an uncompressed plane and types 2 to 4 are compressed ones. Type 1 and anything
    // above 4 are refused before a layout is made.
    const uint32_t type = PlinthGetCompressionTypeOfPlane(S, plane);
    if (type == 1 || type > 4) return releaseAndFail();
    const bool isCompressedPlinth = type >= 2;
    if (!desc.validateWithDevice(device) || PlinthIsTiled(S) ||
        !initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
            device, desc, S, plane, slice, nullptr, PlinthGetBytesPerRowOfPlane(S, plane), true, 0, isCompressedPlinth,
            false))
        return releaseAndFail();
    GantryResourceArgs args;
    initNewTextureData(&args);
    if (!initWithDevice_descriptor_plinth_plane_field_args_argsSize(device, desc, S, plane, 0, &args,
                                                                    kGantryResourceArgsSize))
        return nullptr;
    uint8_t *cpu, *meta = nullptr;
    uint64_t gpu = _res.gpuVirtualAddress;
    // With several slices, the data and header regions are looked up for the chosen slice. The GPU
    // address has no such lookup, so it moves by the distance between this slice's data and that
    // of slice 0 on the CPU side: a slice 65536 bytes further on adds 65536.
    if (PlinthGetSliceCount(S) > 1) {
        cpu = PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(S, slice, plane);
        meta = PlinthGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(S, slice, plane);
        const uint8_t* first = PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(S, 0, plane);
        if (!cpu || !first) return releaseAndFail();
        gpu += uint64_t(cpu - first);
    } else {
        cpu = PlinthGetBaseAddressOfPlane(S, plane);
        // The header region is asked for only on a compressed plane; otherwise meta stays null,
        // and the binding below is told that the texture is not compressible.
        if (isCompressedPlinth) meta = PlinthGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(S, 0, plane);
    }
    // The surface says where its headers lie, so the full form is called directly instead of the
    // one that derives the metadata address from the body size.
    updateBindDataWithAddresses_cpuMetadataAddress_gpuVirtualAddress_isCompressible_shouldInitMetadata(
        cpu, meta, gpu, isCompressedPlinth, false);
    // Both this check and the marker check below work on bound addresses, so they cannot move
    // ahead of the binding.
    if (!layoutFitsMemory(S->storage(), S->storageSize())) return releaseAndFail();
    finalizeTextureCreation();
    // The marker after a twiddled-only layout is read from the surface: no more is checked than the surface
    // holds from the texture's first byte on.
    const uint8_t* const end = S->storage() + S->storageSize();
    // Counts the bytes from the texture's first byte to the end of the storage, or 0 when that
    // byte lies outside it. For a surface of 8192 bytes and a plane starting at 2048, this is
    // 6144.
    const uint64_t inSurface = cpu >= S->storage() && cpu <= end ? uint64_t(end - cpu) : 0;
    if (!validateBufferTextureWithSize(cpu ? std::min(_res.allocationLength(), inSurface) : _res.allocationLength()))
        return releaseAndFail();
    return this;
}

// Wraps memory supplied by the caller. The deallocator is handed on only in the inner init call,
// so a refusal before that point does not run it and the bytes stay with the caller.
TarnTexture* TarnTexture::initWithDevice_bytes_length_desc_deallocator(TarnSorrelFamilyDevice* device, void* bytes,
                                                                       uint64_t length, const KLNTextureDescriptor& desc,
                                                                       KLNDeallocator deallocator)
{
    if (!device || !bytes || !desc.validateWithDevice(device) ||
        !initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
            device, desc, nullptr, 0, 0, nullptr, 0, true, 0, false, false))
        return releaseAndFail();
    // The caller's memory must hold the whole layout.
    if (_cpuSizeBytes > length) return releaseAndFail();
    GantryResourceArgs args;
    initNewTextureData(&args);
    if (!initWithDevice_descriptor_sysMemPointer_sysMemSize_sysMemLength_sysMemRowBytes_args_argsSize_deallocator(
            device, desc, bytes, _cpuSizeBytes, length, _bytesPerRow, &args, kGantryResourceArgsSize,
            std::move(deallocator)))
        return nullptr;
    // The CPU side uses the caller's pointer and the GPU side the address from the allocation
    // record. The bytes may already hold an image, so the metadata is not initialised.
    updateBindDataWithAddresses_gpuVirtualAddress_shouldInitMetadata(static_cast<uint8_t*>(bytes), _res.gpuVirtualAddress,
                                                                     false);
    if (!layoutFitsMemory(static_cast<uint8_t*>(bytes), length)) return releaseAndFail();
    finalizeTextureCreation();
    if (!validateBufferTextureWithSize(length)) return releaseAndFail();
    return this;
}

// ---------------------------------------------------------------------------------------------------------------
// TarnSorrelFamilyTexture: the creation core

bool TarnSorrelFamilyTexture::
    initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
        TarnSorrelFamilyDevice* device, const KLNTextureDescriptor& desc, PlinthSurface* S, uint32_t plane,
        uint32_t slice, GantryKilnBuffer* B, uint64_t bytesPerRow, bool allowNPOT, uint32_t sparsePageSize,
        bool isCompressedPlinth, bool isHeapBacked)
{
    const Tarn::TextureDeviceContext* context = contextOf(device);
    if (!context) return false;
    Tarn::Device& core = *device->_impl;
    const Tarn::TextureDescriptorRecord d = Tarn::tarnTextureDescriptorRecord(desc.descriptorPrivate());
    const Tarn::TextureFormat* format = context->formatTable->formatForPixelFormat(d.pixelFormat);

    // Steps 1-7: the layout constraints of the memory and the compression settings.
    const bool twiddledOnly = (S || B) && Tarn::Texture::isTwiddledOnlyFormat(d.pixelFormat);
    // Without a surface, the descriptor and format settle the compression by themselves. With one,
    // the request has to be reconciled with how the surface was made, and a conflict ends the
    // creation.
    uint64_t settings;
    if (!S) {
        settings = Tarn::tarnTextureCompressionSettings(d, format);
    } else {
        Tarn::TarnTextureCompressionChoice c = Tarn::tarnTextureCompressionChoice(d);
        // S before :: still means the settings alias declared near the top, not the surface
        // parameter of the same name, because lookup in front of :: passes over variables. The
        // mask keeps bits 0, 1 and 3 of the choice.
        uint8_t flags = uint8_t((c.flags & 0x0B) | (isCompressedPlinth ? S::kCompressedPlinth : 0));
        uint8_t f = c.footprint, f1 = 0;
        bool checkSurface = false;
        // With neither of the low two bits set, the surface decides: an uncompressed plane
        // disables compression and a compressed one forces it. Otherwise the request stands, and
        // asking for no compression on a compressed plane is refused.
        if ((flags & 0x03) == 0) {
            if (!isCompressedPlinth) flags |= S::kDisabled;
            else flags |= S::kForceCompression, checkSurface = true;
        } else if (isCompressedPlinth) {
            if (flags & S::kDisabled) return false;
            checkSurface = true;
        }
        if (checkSurface) {
            // Footprints of 4 and above are read as 0, so the comparisons below deal with 0 to 3
            // only.
            auto surfaceFootprint = [S](uint32_t p) {
                const uint32_t s = PlinthGetCompressionFootprintOfPlane(S, p);
                return s >= 4 ? 0u : s;
            };
            // A requested footprint of 3 accepts any surface value from 1 to 3, while 1 and 2 need
            // an exact match and 0 accepts whatever is there. The surface's value then replaces
            // the request: asking for 3 on a plane with footprint 2 continues with 2.
            const uint32_t s = surfaceFootprint(plane);
            if (f == 3 && (s < 1 || s > 3)) {
                logCreationFailure("Requesting lossy compression on lossless compressed Plinth.");
                return false;
            }
            if ((f == 1 || f == 2) && s != f) {
                logCreationFailure("Mismatched Plinth compression footprint.");
                return false;
            }
            // Applies only when the device has this validation switched on. Shader writes then
            // need the compressed-writes usage bit as well, unless the compression mode is 1.
            if (core._plinthCompressedWriteValidation && (d.usage & KLNTextureUsageShaderWrite) &&
                !(d.usage & kTarnUsageCompressedWrites) && d.compressionMode != 1) {
                logCreationFailure("Compression unsupported with usage flags.");
                return false;
            }
            f = uint8_t(s);
            // A second footprint is recorded only when the texture starts at plane 0 of a
            // two-plane format that is not a depth format; in other cases f1 stays 0.
            if (plane == 0 && format->planeCount == 2 && format->depthClass == 0) f1 = uint8_t(surfaceFootprint(1));
        }
        settings = Tarn::tarnTextureCompressionSettingsWord(flags, f, f1, d.writeAccessPattern);
    }

    // Step 8: the layout object.
    Tarn::TextureGen4Params p = Tarn::tarnTextureParamsForDescriptor(d, context);
    // The page size alone selects the requested order: sparse textures ask for twiddled memory and
    // the rest for tiled.
    p.requestedOrder = sparsePageSize == 0 ? kTarnMemoryOrderTiled : kTarnMemoryOrderTwiddled;
    p.compressionSettings = settings;
    p.bytesPerRow = bytesPerRow;
    p.sparsePageSize = sparsePageSize;
    p.tier1Allowed = d.tier1Permission != 0;
    p.plinth = S;
    p.plinthPlane = plane;
    p.plinthSlice = slice;
    p.bufferPlinth = B ? B->plinth() : nullptr;
    p.allowNPOT = allowNPOT;
    p.twiddledOnly = twiddledOnly;
    p.heapOrBufferBacked = isHeapBacked || B != nullptr;
    p.resourceIndex = desc.resourceIndex;
    // Once _impl exists, queries such as isMemoryless and isSparse give real answers; before that
    // they return false. A refusal after this point leaves the layout in place until the object is
    // destroyed.
    _impl = std::make_unique<Texture>(p);

    // Step 9, and more levels than the full chain. Layouts the CPU region copies cannot address are made: only
    // their CPU copies are refused.
    if (!_impl->valid) return false;
    // Depth lengthens the permitted chain for texture type 7 alone; for other types it is passed
    // as 1.
    const uint32_t chain = KLNTextureFullMipmapChainLength(d.width, d.height, d.textureType == 7 ? d.depth : 1);
    if (d.mipmapLevelCount > chain) return false;

    // Step 10: sizes.
    _sampleCount = _impl->sampleCount;
    // The initialisers allocate by these copies, so they have to be in place before the core
    // returns true.
    copySizesFromLayout(true);
    if (sparsePageSize != 0) _impl->sparseSurfaceDefaultValue = desc.sparseSurfaceDefaultValue;

    // Step 11: CPU mapping.
    _hasCPUMapping = desc.protectionOptions == 0 && !(d.resourceOptions & kTarnOptionNoCPUMapping) &&
                     (core._cpuMappingForPrivateTextures || d.storageMode != KLNStorageModePrivate);

    // Step 12: a surface's compression must be the layout's.
    if (S && (_impl->compressedLevelCount() != 0) != isCompressedPlinth) return false;

    // Step 13: usage telemetry.
    if (Tarn::TarnATelemetry* telemetry = core._telemetry.get(); telemetry && telemetry->isEnabled())
        recordCreationTelemetry(*telemetry, d, desc.allowGPUOptimizedContents, settings, sparsePageSize != 0);

    // Step 14.
    markTextureKind();
    return true;
}

// Packs the properties of one new texture into telemetry words and raises the matching counters.
// It reads the format and sample count from the finished layout, so it runs only after _impl has
// been made and accepted.
void TarnSorrelFamilyTexture::recordCreationTelemetry(Tarn::TarnATelemetry& telemetry,
                                                      const Tarn::TextureDescriptorRecord& d,
                                                      bool allowGPUOptimizedContents, uint64_t settings, bool sparse)
{
    using Tarn::TelemetryCount;
    const uint64_t pf = d.pixelFormat;
    // The depth and stencil formats (250, 252, 253, 255, 260-262) carry the format table's depth-stencil bits.
    const bool depthStencil = _impl->format && (_impl->format->flags & Tarn::kTextureFormatFlagDepthStencilMask);
    uint64_t word0 = depthStencil ? uint64_t(1) << 28 : 1;
    if (d.resourceOptions & 0x100) telemetry.set(1, 1);  // untracked
    else word0 |= 1;
    // Types up to 7 fall on bits 20 to 27, so type 2 sets bit 22. A larger value would spill onto
    // bit 28, which marks depth and stencil formats.
    if (d.textureType <= 7) word0 |= uint64_t(1) << (20 + d.textureType);
    if (d.storageMode == KLNStorageModeShared) word0 |= uint64_t(1) << 59;
    else if (d.storageMode == KLNStorageModePrivate) word0 |= uint64_t(1) << 60;
    else if (d.storageMode == KLNStorageModeMemoryless) word0 |= uint64_t(1) << 61;
    // The usage mask moves up by 30, so usage 5 sets bits 30 and 32. A usage of 0 would leave no
    // trace in the word and is marked by bit 29 instead.
    word0 |= d.usage ? d.usage << 30 : uint64_t(1) << 29;
    if (!allowGPUOptimizedContents) word0 |= uint64_t(1) << 36;
    telemetry.set(0, word0);
    if (_impl->isASTC && (pf == 221 || pf == 227)) telemetry.set(1, uint64_t(1) << 35);

    // A negative class means the pixel format has no counter, and nothing is added.
    if (const int k = Tarn::textureTelemetryClass(pf); k >= 0) telemetry.addTextureCount(unsigned(k));

    // The compression count of the settings.
    const uint8_t footprint = S::footprint(settings, 0);
    // The disabled flag is tested first, so the footprint does not matter for an uncompressed
    // texture. Otherwise 0 counts as lossless and 1 to 3 as lossy; a larger value is reported and
    // counted as uncompressed.
    if (settings & S::kDisabled) {
        telemetry.addCount(TelemetryCount::TextureCompressionUncompressedCount);
    } else if (footprint & ~3u) {
        tarnsReportFailure("tarna_texture", 38, "lossyTelemetryFromCompressionSettings",
                           "Unsupported compression footprint!\n");
        telemetry.addCount(TelemetryCount::TextureCompressionUncompressedCount);
    } else {
        telemetry.addCount(footprint ? TelemetryCount::TextureCompressionLossyCount
                                     : TelemetryCount::TextureCompressionLosslessCount);
    }
    // The sample count is the layout's, and only 2, 4 and 8 have counters; a multisample texture
    // with another count adds nothing here.
    if (d.textureType == KLNTextureType2DMultisample) {
        const uint32_t samples = _impl->sampleCount;
        if (samples == 2) telemetry.addCount(TelemetryCount::TextureMSAA2xCount);
        else if (samples == 4) telemetry.addCount(TelemetryCount::TextureMSAA4xCount);
        else if (samples == 8) telemetry.addCount(TelemetryCount::TextureMSAA8xCount);
    }
    if (sparse)
        telemetry.addCount(depthStencil ? TelemetryCount::SparseTextureDepthStencilCount
                                        : TelemetryCount::SparseTextureCount);
}

void TarnSorrelFamilyTexture::markTextureKind() { _res.setResourceKind(kTarnResourceKindTexture); }

// Size of the texture data in front of its metadata, with view 0 for GPU and view 1 for CPU
// addressing. In a surface with several slices it is the gap between the slice's data and header
// regions, whichever view is asked for, or 0 when either region is missing or the header does not
// come after the data.
uint64_t TarnSorrelFamilyTexture::bodySize(unsigned view) const
{
    PlinthSurface* s = _impl->plinth;
    if (s && PlinthGetSliceCount(s) >= 2) {
        const uint8_t* header =
            PlinthGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(s, _impl->plinthSlice, _impl->plinthPlane);
        const uint8_t* data =
            PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(s, _impl->plinthSlice, _impl->plinthPlane);
        return header && data && header > data ? uint64_t(header - data) : 0;
    }
    return view == 0 ? _impl->getPlaneSize<0>(0, false) : _impl->getPlaneSize<1>(0, false);
}

// Takes the totals from the layout: planeOffsets[2] is the end in CPU memory and planeOffsets[3]
// the end in GPU memory. With false as the argument, the metadata and residency sizes keep their
// former values.
void TarnSorrelFamilyTexture::copySizesFromLayout(bool withMetadataAndResidency)
{
    _alignment = _impl->getBaseAlignment();
    _cpuSizeBytes = _impl->planeOffsets[2];
    _gpuSizeBytes = _impl->planeOffsets[3];
    _bytesPerRow = _impl->getStride<1>(0);
    if (!withMetadataAndResidency) return;
    const uint64_t body = bodySize(0);
    // Whatever the GPU size holds beyond the body is metadata. The comparison keeps the unsigned
    // subtraction from wrapping when the body is the larger of the two.
    _gpuMetadataSizeBytes = _gpuSizeBytes > body ? _gpuSizeBytes - body : 0;
    _gpuResidencySizeBytes = _impl->residencyMap ? _impl->residencyMap->planeOffsets[3] : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Argument record, binding and finalisation

void TarnSorrelFamilyTexture::initNewTextureData(GantryResourceArgs* args)
{
    using F = GantryTextureInfoLayout;
    // Fills the argument record that goes with the creation request. The layout must exist and
    // have a format, since the format is dereferenced without a test.
    const Texture& t = *_impl;
    const Tarn::TextureFormat* f = t.format;
    GantryTextureInfo info;
    info.set(F::sparseNPOT, t.sparseNPOT ? 1 : 0);
    // The field is written only when bit 1 of the array kind is set; 4 samples are then stored as
    // 2.
    if (t.arrayKind() & 2) info.set(F::sampleCountLog2, Tarn::ceilLog2(t.sampleCount));
    info.set(F::npotAlignment, f->npotAlign & 7);
    info.set(F::twoPlaneDepth, f->planeCount == 2 && f->depthClass != 0);
    // Stored as size minus one in two bits: 1 byte gives 0 and 4 bytes give 3. A size of 0 wraps
    // around and gives 3 as well.
    info.set(F::plane0BytesMinus1, (uint32_t(f->planeBytes[0]) - 1) & 3);
    info.set(F::plane1BytesMinus1, (uint32_t(f->planeBytes[1]) - 1) & 3);
    info.set(F::isASTC, t.isASTC ? 1 : 0);
    info.set(F::isCube, t.dimension() == kTarnDimCube);
    info.set(F::is3D, t.dimension() == kTarnDim3D);
    info.set(F::blockWidth, t.blockWidth & 15);
    info.set(F::blockHeight, t.blockHeight & 15);
    info.set(F::addressingLevelCount, t.addressingLevelCount & 15);
    info.set(F::constantOne, 1);
    info.set(F::hasMetadata, t.hasCompressionMetadata());
    // The tile shape and the linear flag are filled in only for a texture with a residency map.
    // They are stored as log2, so a tile 128 wide gives 7.
    if (t.residencyMap) {
        info.set(F::sparseTileWidthLog2, Tarn::ceilLog2(t.sparseTileWidth) & 15);
        info.set(F::sparseTileHeightLog2, Tarn::ceilLog2(t.sparseTileHeight) & 15);
        info.set(F::linearResidency, t.bytesPerRow != 0);
    }
    info.set(F::oneDimensionalArray, t.dimension() == kTarnDim1D && (t.arrayKind() & 1));
    uint64_t word;
    // Copying reads the first eight packed bytes as one integer without breaking alignment or
    // aliasing rules, which a pointer cast could do.
    std::memcpy(&word, info.bytes, sizeof word);
    args->set(GantryTextureArgsFields::textureInfo, word);
    uint64_t metadataSize = 0;
    if (const Tarn::CompressionMetadataGen2* m = t.getCompressionMetadata(); m && m->metadataPlanes[0])
        metadataSize = Tarn::alignUp(m->metadataPlanes[0]->planeOffsets[3], t.plinthOffsetAlignment);
    args->set(GantryTextureArgsFields::metadataPlaneSize, metadataSize);
}

void TarnSorrelFamilyTexture::
    updateBindDataWithAddresses_cpuMetadataAddress_gpuVirtualAddress_isCompressible_shouldInitMetadata(
        uint8_t* cpu, uint8_t* cpuMetadata, uint64_t gpu, bool isCompressible, bool shouldInitMetadata)
{
    // The other two forms of this method end here. The metadata and residency map are placed
    // before the texture's own addresses are stored, and each address change is followed by
    // texBaseAddressesUpdated on the object concerned.
    Texture& t = *_impl;
    if (isCompressible && t.compressionMetadata) {
        // Steps 1-2: the metadata planes follow the body; a fresh texture's metadata says "uncompressed".
        t.compressionMetadata->placeMetadata(gpu, bodySize(0), cpuMetadata);
        // The initialisation needs a CPU pointer to write through, so a request for it is silently
        // dropped when there is none.
        if (shouldInitMetadata && cpuMetadata) t.compressionMetadata->initializeMetadata();
    }
    if (t.sparseTier == 1 && t.residencyMap) {
        // Step 3: the residency map lives right after the texture (after the buffer for linear buffer textures).
        const uint64_t page = t.sparsePageSize ? t.sparsePageSize : 1;
        // The map starts at the first page boundary at or after the texture's end: for an address
        // of 0x100000, a size of 0x5000 and 16 KiB pages that is 0x108000. A page size of 0 has
        // been replaced by 1, which also keeps the division below defined.
        uint64_t address = Tarn::alignUp(gpu + t.planeOffsets[3], page);
        // For a linear texture in a buffer, the map follows the whole buffer and takes 16 bytes
        // per page. An offset of 32768 with 16384-byte pages therefore starts 32 bytes into it.
        if (buffer() && bufferBytesPerRow() != 0)
            address = buffer()->gpuAddress() + Tarn::alignUp(buffer()->length(), page) + (bufferOffset() / page) * 16;
        t.residencyMap->cpuAddress = nullptr;
        t.residencyMap->gpuAddress = address;
        t.residencyMap->texBaseAddressesUpdated();
    }
    // The addresses have to be stored before the update call, so that it works from the new
    // values.
    t.cpuAddress = cpu;
    t.gpuAddress = gpu;
    t.texBaseAddressesUpdated();
}

// Works out where the metadata lies and passes everything on to the full form. Metadata placed by
// the kernel has its own address; otherwise it follows the body in CPU memory. Without a CPU
// address only the kernel's placement can supply one, and without compressed levels the texture is
// bound as not compressible.
void TarnSorrelFamilyTexture::updateBindDataWithAddresses_gpuVirtualAddress_shouldInitMetadata(uint8_t* cpu,
                                                                                               uint64_t gpu,
                                                                                               bool shouldInitMetadata)
{
    const Texture& t = *_impl;
    bool isCompressible = false;
    uint8_t* cpuMetadata = nullptr;
    if (t.compressedLevelCount() != 0) {
        isCompressible = true;
        const DockyardAllocationDescription* k = _res.kernelDescription;
        if (k && k->get(DockyardAllocationDescriptionLayout::placementFlags) ==
                     DockyardAllocationDescriptionLayout::kMetadataPlacedByKernel)
            cpuMetadata = static_cast<uint8_t*>(_res.placementSparseMetadata);
        else if (cpu)
            cpuMetadata = cpu + bodySize(1);
    }
    updateBindDataWithAddresses_cpuMetadataAddress_gpuVirtualAddress_isCompressible_shouldInitMetadata(
        cpu, cpuMetadata, gpu, isCompressible, shouldInitMetadata);
}

// The short form asks for metadata initialisation. For memory whose contents must survive, call
// the three-argument form with false, as the surface and caller-memory initialisers do.
void TarnSorrelFamilyTexture::updateBindDataWithAddresses_gpuVirtualAddress(uint8_t* cpu, uint64_t gpu)
{
    updateBindDataWithAddresses_gpuVirtualAddress_shouldInitMetadata(cpu, gpu, true);
}

// Checks the addresses the binding has stored, so it gives a meaningful answer only after one of
// the updateBindDataWithAddresses calls.
bool TarnSorrelFamilyTexture::layoutFitsMemory(const uint8_t* base, uint64_t size) const
{
    const Texture& t = *_impl;
    // Without a surface the layout is one continuous block, and a single range check covers it.
    if (!t.plinth) return addressInside(t.cpuAddress, t.planeOffsets[2], base, size);
    // A layout over a surface: each plane where the surface puts it, and its metadata.
    for (uint32_t p = 0; p < t.getNumPlanes(); ++p)
        if (!addressInside(t.getCPUPtr(0, 0, p), t.getPlaneSize<1>(p, false), base, size)) return false;
    if (t.memoryOrder() == kTarnMemoryOrderInterchange && !t.interchangeTilesFitSurface()) return false;
    // The surface's plane may hold fewer rows than the texture: region copies go by the texture's own rows (only
    // where they copy at all).
    if (t.memoryOrder() == kTarnMemoryOrderLinear && t.regionCopiesCoverLayout())
        for (uint32_t slice = 0; slice < t.getNumSlices(); ++slice)
            for (uint32_t level = 0; level < t.getBaseNumMipmapLevels(); ++level)
                if (!addressInside(t.getCPUPtr(slice, level + t.baseLevel, 0), t.linearCopyReach(level), base, size))
                    return false;
    // Metadata is checked only when some level is compressed, and each plane by its own CPU
    // address, because it need not follow the body.
    if (const Tarn::CompressionMetadataGen2* m = t.getCompressionMetadata(); m && t.compressedLevelCount())
        for (uint32_t i = 0; i < m->planeCount && i < 2; ++i)
            if (m->metadataPlanes[i] && !addressInside(m->metadataPlanes[i]->cpuAddress,
                                                       m->metadataPlanes[i]->getPlaneSize<1>(0, true), base, size))
                return false;
    return true;
}

// Last step of the initialisers, run after binding. It settles the compressed flag, announces the
// texture to tracing and signposts, and writes the record fields that depend on the final
// addresses and the backing resource.
void TarnSorrelFamilyTexture::finalizeTextureCreation()
{
    Texture& t = *_impl;
    const Tarn::CompressionMetadataGen2* m = t.getCompressionMetadata();
    // Compression is judged at the texture's base level, so a view starting past the last
    // compressed level counts as uncompressed.
    _isCompressed = m && t.baseLevel < m->compressedLevelCount;
    uint64_t w[4] = {};
    if (Tarn::textureInfoWords(t, _res, parentTexture() != nullptr, w) && GantryDeviceTracingEnabled())
        GantryDeviceTraceEvent(0, 128, 96, w[0], w[1], w[2], w[3]);
    emitTextureResourceInfoSignpost("Create");
    t.kernelResourceId = _res.kernelId;
    GantryKilnResource* backing = backingResource();
    // A texture inside another resource points its record at that resource's record and is flagged
    // as sub-allocated.
    if (backing != this) {
        _res.parent = &backing->_res;
        _res.lengthWord |= kGantryLengthSubAllocatedBit;
    }
    // A texture that is its own backing resource keeps the record of the allocation it was placed in
    // (a heap's, a shared buffer's): resource groups follow it to that allocation.
    _res.gpuAddress = t.gpuAddress;
    markTextureKind();
    // Only the bits under the length mask are replaced, by the layout's CPU size; flag bits
    // outside the mask stay as they were.
    _res.lengthWord = (_res.lengthWord & ~kGantryLengthMask) | (t.planeOffsets[2] & kGantryLengthMask);
}

// For twiddled-only layouts, a 16-byte marker must follow the texture data; other layouts pass
// untested. The marker needs room of its own: a layout of 4096 bytes is accepted from a size of
// 4112 up.
bool TarnSorrelFamilyTexture::validateBufferTextureWithSize(uint64_t size) const
{
    const Texture& t = *_impl;
    if (!t.twiddledOnly) return true;
    const uint64_t total = t.planeOffsets[2];
    if (size < total || size - total < 16) return false;
    // Without a CPU address the marker cannot be read, and the size test alone decides.
    if (t.cpuAddress && std::memcmp(t.cpuAddress + total, Tarn::TarnTextureLayout::watermark(), 16) != 0) return false;
    return true;
}

bool TarnSorrelFamilyTexture::isMemoryless() const { return _impl && _impl->storageMode == KLNStorageModeMemoryless; }
bool TarnSorrelFamilyTexture::isSparse() const { return _impl && _impl->sparsePageSize != 0; }

// The caller must hold the membership lock. The texture stores the heap's pointers as plain values
// and is then attached as a member, so both directions of the link change under one lock.
void TarnSorrelFamilyTexture::linkSparseHeapLocked(TarnSorrelFamilySparseHeap* heap)
{
    _impl->sparsePagesResource = reinterpret_cast<uintptr_t>(heap->sparsePagesResource());
    _impl->sparseQueueResource = reinterpret_cast<uintptr_t>(heap->sparseQueueResource());
    _impl->sparsePageQueueAddress = heap->sparsePageQueueAddress();
    _impl->sparseHeap = heap;
    heap->attachMemberLocked(this);
}

void TarnSorrelFamilyTexture::setSparseHeap(TarnSorrelFamilySparseHeap* heap)
{
    if (!_impl || !heap) return;
    SysUnfairLockGuard g(TarnSorrelFamilySparseHeap::membershipLock());
    linkSparseHeapLocked(heap);
}

// The parent's heap is read after the lock is taken. Read earlier, it could be cleared before the
// link is made, and this texture would keep a pointer to a heap that has gone.
void TarnSorrelFamilyTexture::attachSparseHeapOf(const TarnSorrelFamilyTexture& parent)
{
    if (!_impl) return;
    SysUnfairLockGuard g(TarnSorrelFamilySparseHeap::membershipLock());
    if (TarnSorrelFamilySparseHeap* heap = parent.sparseHeap()) linkSparseHeapLocked(heap);
}

TarnSorrelFamilySparseHeap* TarnSorrelFamilyTexture::sparseHeap() const
{
    return _impl ? static_cast<TarnSorrelFamilySparseHeap*>(_impl->sparseHeap) : nullptr;
}

// The test of heap matters: for a texture without a sparse heap, a null argument would otherwise
// compare equal and count as a match.
bool TarnSorrelFamilyTexture::holdsSparseState(const TarnSorrelFamilySparseHeap* heap) const
{
    return heap && sparseHeap() == heap;
}

// Does nothing unless the texture is still linked to this very heap, so a link made to another
// heap in the meantime survives. It takes no lock of its own.
void TarnSorrelFamilyTexture::clearSparseHeapLinks(const TarnSorrelFamilySparseHeap* heap)
{
    if (!holdsSparseState(heap)) return;
    _impl->sparsePagesResource = _impl->sparseQueueResource = 0;
    _impl->sparsePageQueueAddress = 0;
    _impl->sparseHeap = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Queries

uint32_t TarnSorrelFamilyTexture::resourceIndex() const { return _impl ? _impl->descriptorSlot.index : 0; }
// This is the index given in the descriptor, whereas resourceIndex() returns the index of the
// descriptor slot.
uint32_t TarnSorrelFamilyTexture::uniqueIdentifier() const { return _impl ? _impl->resourceIndex : 0; }
uint64_t TarnSorrelFamilyTexture::sparseTextureTier() const { return _impl ? _impl->sparseTier : 0; }
uint32_t TarnSorrelFamilyTexture::tailSize() const { return _impl ? uint32_t(_impl->tailSize(true, false)) : 0; }
uint32_t TarnSorrelFamilyTexture::tailSizeInBytes() const { return tailSize(); }
// Without a layout the answer is 1, where the neighbouring queries fall back to 0.
uint32_t TarnSorrelFamilyTexture::firstMipmapInTail() const { return _impl ? _impl->firstMipInTail(true) : 1; }

uint32_t TarnSorrelFamilyTexture::compressionFootprint() const
{
    const uint8_t f = _impl ? S::footprint(_impl->compressionSettings, 0) : 0;
    return f >= 1 && f <= 3 ? f : 0;
}

uint32_t TarnSorrelFamilyTexture::writeAccessPattern() const
{
    return _impl ? S::writeAccessPattern(_impl->compressionSettings) : 0;
}

// Collects the reasons against compression as bits. Each reason includes bit 0x02: a linear 1D
// texture gets 0x102 and 0x42, which combine to 0x142. The result 0 is left for a texture without
// a layout, and 1 means that no reason was found.
uint64_t TarnSorrelFamilyTexture::compressionFeedback() const
{
    if (!_impl) return 0;
    const Texture& t = *_impl;
    uint64_t r = 0;
    if (t.metadataType == kTarnTextureCompressionMetadataPlane) r |= 0x02;
    if (t.storageMode == KLNStorageModeMemoryless) r |= 0x02;
    if (((t.compressionSettings >> 1) & 3) == 1) r |= 0x202;
    if (t.memoryOrder() == kTarnMemoryOrderLinear) r |= 0x102;
    if (t.format && t.format->blockShape != 0) r |= 0x0A;
    if (t.dimension() == kTarnDim1D) r |= 0x42;
    if (t.sparsePageSize != 0 && t.sparseTier == 1) r |= 0x02;
    // Since each reason sets 0x02, r <= 1 means none has been found yet; the size test is skipped
    // once another reason applies.
    if (t.memoryOrder() != kTarnMemoryOrderInterchange && r <= 1) {
        static const Tarn::MacroblockSize k56[4] = {{16, 8}, {8, 8}, {8, 4}, {4, 4}};
        static const Tarn::MacroblockSize kOther[4] = {{16, 16}, {16, 8}, {8, 8}, {8, 4}};
        // Sample counts above 8 use the last table entry. With 4 samples the index is 2, so
        // outside format class 56 a texture less than 8 wide or 8 high is reported as too small.
        const uint32_t i = std::min(Tarn::ceilLog2(t.sampleCount), 3u);
        const Tarn::MacroblockSize mb = t.format && t.format->formatClass == 56 ? k56[i] : kOther[i];
        if (t.width < mb.width || t.height < mb.height) r |= 0x402;
    }
    // Forced compression skips the usage tests, but the reasons gathered above still count.
    if (!(t.compressionSettings & S::kForceCompression)) {
        if (t.usage == 0) r |= 0x32;
        if ((t.usage & KLNTextureUsageShaderWrite) &&
            !_impl->supportsCompressedWrites(t.pixelFormat, t.heapOrBufferBacked, t.usage & kTarnUsageCompressedWrites))
            r |= 0x12;
        if (t.usage & 0x20) r |= 0x802;
        if (t.usage & 0x10) return r | 0x22;
    }
    return r ? r : 1;
}

// A linked sparse heap takes precedence; a sparse texture without a link falls back to the
// ordinary heap query.
KLNHeap* TarnSorrelFamilyTexture::heap() const
{
    if (isSparse() && sparseHeap()) return sparseHeap();
    return GantryKilnTexture::heap();
}

// Also works on a texture whose creation failed after the layout was made, since it needs only
// _impl and the record. The action text tells creation, destruction and a repeat on request apart.
void TarnSorrelFamilyTexture::emitTextureResourceInfoSignpost(const std::string& action)
{
    if (!_impl || !Tarn::resourceSignpostsEnabled()) return;
    // Without tracing the words carry the identifier alone.
    uint64_t w[4] = {_res.globalId, 0, 0, 0};
    Tarn::textureInfoWords(*_impl, _res, parentTexture() != nullptr, w);
    const char* s = Tarn::kSignpostSepHeap;
    Tarn::emitResourceSignpost("Kiln Texture Resource",
                               Tarn::formatSignpostFields({
                                   Tarn::signpostNumber(s, "GlobalID", w[0]),
                                   Tarn::signpostString(s, "Label", label()),
                                   Tarn::signpostNumber(s, "Dimension", w[1]),
                                   Tarn::signpostNumber(s, "TexInfoPacked1", w[2]),
                                   Tarn::signpostNumber(s, "TexInfoPacked2", w[3]),
                                   Tarn::signpostNumber(s, "ObjectPtr", reinterpret_cast<uint64_t>(this)),
                                   Tarn::signpostString(s, "Action", action),
                                   Tarn::signpostNumber(s, "GPUVA", _res.gpuVirtualAddress),
                               }));
}

void TarnSorrelFamilyTexture::emitResourceInfoTraceEvent() { emitTextureResourceInfoSignpost("Echo"); }

// Unlinks the texture from its sparse heap before the layout goes, because the link itself is
// stored in the layout.
TarnSorrelFamilyTexture::~TarnSorrelFamilyTexture()
{
    // Creation can fail before a layout exists; there is then no heap link to undo and nothing to
    // announce.
    if (!_impl) return;
    // This has to come before the reset below, as the signpost reads the layout and would return
    // silently without it.
    emitTextureResourceInfoSignpost("Destroy");
    if (isSparse()) {
        // The link is read under the lock the heap clears it under: a heap seen here has not gone yet.
        SysUnfairLockGuard g(TarnSorrelFamilySparseHeap::membershipLock());
        if (TarnSorrelFamilySparseHeap* heap = sparseHeap()) heap->detachMemberLocked(this, this);
    }
    _impl.reset();
}
