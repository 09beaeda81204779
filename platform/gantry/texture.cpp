/*
 * Builds textures over memory from different sources: an allocation of their own, a sub-allocated
 * range, a reserved address range, a heap, a buffer, a surface, the caller's memory or another
 * texture. An initializer checks its input, copies the texture's shape and then binds the memory,
 * returning null through fail() when a step goes wrong. The members it has set by then tell the
 * destructor what to undo, so the point at which they are set matters. References to the backing
 * objects are held so that they live as long as the texture.
 */
#include "platform/gantry/texture.h"

#include <algorithm>

#include "platform/gantry/device.h"

namespace {

// Rounds v up to a multiple of a, which must not be zero but need not be a power of two. For
// example, 70000 with 65536 gives 135535 / 65536 = 2, so 131072. The sum v + a - 1 has to fit in
// 64 bits.
uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

uint32_t facesOf(uint64_t textureType) { return textureType == 5 || textureType == 6 ? 6 : 1; }

}  // namespace

// The size must match exactly, and the record is copied, so the caller's may go away afterwards. A
// refusal leaves the texture's members untouched.
bool GantryKilnTexture::takeArgs(const GantryResourceArgs* args, uint32_t argsSize)
{
    if (!args || argsSize != kGantryResourceArgsSize) return false;
    _args = *args;
    setInternalAllocation(_args.isInternal());
    return true;
}

void GantryKilnTexture::takeProperties(const KLNTextureDescriptor& d)
{
    _pixelFormat = d.pixelFormat;
    _textureType = d.textureType;
    _width = d.width;
    _height = d.height;
    _depth = d.depth;
    _mipmapLevelCount = d.mipmapLevelCount;
    _arrayLength = d.arrayLength;
    _numFaces = facesOf(d.textureType);
    _sampleCount = d.sampleCount;
    _usage = d.usage;
    _swizzle = d.swizzle;
    _resourceOptions = d.packedResourceOptions();
}

// Drops the allocation's reference, which may destroy the object at once, so callers return
// straight away and touch no member afterwards. If the destructor runs, it cleans up from whatever
// members were set.
GantryKilnTexture* GantryKilnTexture::fail()
{
    release();
    return nullptr;
}

GantryKilnTexture* GantryKilnTexture::initWithDevice_descriptor_sysMemSize_sysMemRowBytes_vidMemSize_vidMemRowBytes_args_argsSize(
    GantryKilnDevice* device, const KLNTextureDescriptor& d, uint64_t sysMemSize, uint64_t, uint64_t vidMemSize, uint64_t,
    const GantryResourceArgs* args, uint32_t argsSize)
{
    if (!device || !takeArgs(args, argsSize)) return fail();
    takeProperties(d);
    const uint64_t options = d.packedResourceOptions();
    if (d.storageMode == KLNStorageModeMemoryless) {
        // Tile memory only: nothing to allocate.
        setCommonFields(device, 0, options);
        return this;
    }
    // One allocation has to satisfy both sizes, so the larger wins: 4096 and 16384 allocate 16384.
    // It is zero only if both are, and that is refused.
    const uint64_t bytes = std::max(sysMemSize, vidMemSize);
    if (bytes == 0 || !obtainMemory(device, bytes, 0, 0, options)) return fail();
    return this;
}

GantryKilnTexture* GantryKilnTexture::initWithPrimaryBuffer_heapIndex_bufferIndex_bufferOffset_length_descriptor_sysMemRowBytes_vidMemSize_vidMemRowBytes_args_argsSize(
    GantryKilnBuffer* primary, uint16_t heapIndex, uint16_t bufferIndex, uint64_t bufferOffset, uint64_t length,
    const KLNTextureDescriptor& d, uint64_t, uint64_t, uint64_t, const GantryResourceArgs* args, uint32_t argsSize)
{
    if (!primary || !primary->device()) return fail();
    // The offset is tested first so that the subtraction can't wrap, and no sum is formed that
    // could overflow. In a primary of 65536 bytes, offset 61440 leaves 4096, so a length of 8192
    // is refused.
    const bool inside = length != 0 && bufferOffset <= primary->length() && length <= primary->length() - bufferOffset;
    // The injected failure is tested last, so it is consumed only by a request that would
    // otherwise go on.
    if (!inside || !takeArgs(args, argsSize) || GantryResourceConsumeInjectedFailure()) {
        // The range the sub-allocator handed out goes back when no texture is made around it.
        if (inside) primary->device()->subAllocator()->giveBack(heapIndex, bufferIndex, bufferOffset, length);
        return fail();
    }
    takeProperties(d);
    // From here the destructor gives the range back. Setting this before the failure branch above
    // would return the same range twice.
    _subAllocator = primary->device()->subAllocator();
    _subHeapIndex = heapIndex;
    _subBufferIndex = bufferIndex;
    _subOffset = bufferOffset;
    _subLength = length;
    placeInside(primary, bufferOffset, length, d.packedResourceOptions());
    // Pool numbers start at 1 for sub-allocated textures: heap 0 is stored as 1, heap 1 as 2.
    _res.memoryPool = static_cast<uint8_t>(1 + heapIndex);
    return this;
}

GantryKilnTexture* GantryKilnTexture::initWithDevice_descriptor_placementSparseBytes_placementSparsePageSize_placementSparseMetaDataBytes_placementSparseResidencyBytes_args_argsSize(
    GantryKilnDevice* device, const KLNTextureDescriptor& d, uint64_t sparseBytes, uint32_t pageSizeCode,
    uint64_t metadataBytes, uint64_t residencyBytes, const GantryResourceArgs* args, uint32_t argsSize)
{
    const uint64_t page = KLNSparsePageSizeInBytes(pageSizeCode);
    if (!device || sparseBytes == 0 || sparseBytes > kGantryGPUMemoryMaxReservation || !takeArgs(args, argsSize))
        return fail();
    takeProperties(d);
    // The texture's pages (metadata included), then its residency map from the next page on.
    const uint64_t range = alignUp(sparseBytes + metadataBytes, page) + alignUp(residencyBytes, page);
    // With 16384-byte pages, 40000 sparse bytes and 1000 of metadata round up to 49152, and 100
    // residency bytes to 16384, so 65536 are reserved. The two parts are rounded separately so
    // that the residency map starts on a page of its own.
    if (!reserveAddressRange(device, range, page, d.packedResourceOptions())) return fail();
    if (metadataBytes) {
        // The block goes into the member before it is checked, so later cleanup is left to the
        // destructor.
        _metadataBlock = GantryGPUMemoryAllocate(metadataBytes);
        if (!_metadataBlock.gpuAddress) return fail();
        _res.placementSparseMetadata = _metadataBlock.cpuAddress;
        // The kernel placed the metadata itself and says so in its description of the allocation.
        if (_res.kernelDescription)
            const_cast<DockyardAllocationDescription*>(_res.kernelDescription)
                ->set(DockyardAllocationDescriptionLayout::placementFlags,
                      DockyardAllocationDescriptionLayout::kMetadataPlacedByKernel);
    }
    return this;
}

GantryKilnTexture* GantryKilnTexture::initWithHeap_resource_offset_length_device_descriptor(
    GantryKilnHeap* heap, GantryKilnResource* resource, uint64_t offset, uint64_t length, GantryKilnDevice* device,
    const KLNTextureDescriptor& d)
{
    if (!heap || !heap->_resource || !device) return fail();
    takeProperties(d);
    _heap = Ref<GantryKilnHeap>(heap);
    if (!resource) {
        // Memoryless: the texture belongs to the heap but takes none of its memory.
        setCommonFields(device, 0, d.packedResourceOptions());
        return this;
    }
    // Same wrap-free range test as for a primary buffer, here against the heap's size; an empty
    // range is refused.
    if (length == 0 || offset > heap->size() || length > heap->size() - offset) return fail();
    _subResource = Ref<GantryKilnResource>(resource);
    // The placement is relative to the heap's own resource, while the options come from the
    // resource passed in, which is kept referenced as well.
    placeInside(heap->_resource.get(), offset, length, resource->resourceOptions());
    // This is a plain pointer into the heap's resource and holds no reference; the _heap reference
    // taken above keeps the heap alive behind it.
    _res.heapRecord = &heap->_resource->_res;
    _res.memoryPool = 3;
    return this;
}

GantryKilnTexture* GantryKilnTexture::initWithBuffer_descriptor_offset_bytesPerRow(GantryKilnBuffer* buffer,
                                                                                  const KLNTextureDescriptor& d,
                                                                                  uint64_t offset, uint64_t bytesPerRow)
{
    if (!buffer || offset > buffer->length()) return fail();
    takeProperties(d);
    _buffer = Ref<GantryKilnBuffer>(buffer);
    _bufferOffset = offset;
    _bufferBytesPerRow = bytesPerRow;
    // The texture covers everything from the offset to the buffer's end: offset 1024 in a
    // 4096-byte buffer leaves 3072 bytes. The row stride is only recorded and plays no part in the
    // placement.
    placeInside(buffer, offset, buffer->length() - offset, buffer->resourceOptions());
    return this;
}

GantryKilnTexture* GantryKilnTexture::initWithDevice_descriptor_plinth_plane_field_args_argsSize(
    GantryKilnDevice* device, const KLNTextureDescriptor& d, PlinthSurface* plinth, uint32_t plane, uint32_t,
    const GantryResourceArgs* args, uint32_t argsSize)
{
    if (!device || !plinth || !plinth->storage() || plane >= PlinthGetPlaneCount(plinth) || !takeArgs(args, argsSize))
        return fail();
    takeProperties(d);
    _plinth = Ref<PlinthSurface>(plinth);
    _plinthPlane = plane;
    // The surface's whole storage is mapped, not just the plane, and the addresses are moved to
    // the plane afterwards.
    if (!mapCallerMemory(device, plinth->storage(), plinth->storageSize(), 0, d.packedResourceOptions())) return fail();
    // With two or more slices the plane is located by the compressed tile data of slice 0,
    // otherwise by its plain base address.
    const uint8_t* base = PlinthGetSliceCount(plinth) >= 2
                              ? PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(plinth, 0, plane)
                              : PlinthGetBaseAddressOfPlane(plinth, plane);
    const uint64_t planeOffset = base ? static_cast<uint64_t>(base - plinth->storage()) : 0;
    // A missing base counts as offset 0. A base below the storage would become a huge unsigned
    // offset, so this one test refuses both ends.
    if (planeOffset >= plinth->storageSize()) return fail();
    // Both addresses move by the same amount, so they keep naming the same byte: a plane 262144
    // bytes in shifts each by 262144.
    _res.gpuVirtualAddress += planeOffset;
    _res.cpuVirtualAddress = static_cast<uint8_t*>(_res.cpuVirtualAddress) + planeOffset;
    return this;
}

GantryKilnTexture* GantryKilnTexture::initWithDevice_descriptor_sysMemPointer_sysMemSize_sysMemLength_sysMemRowBytes_args_argsSize_deallocator(
    GantryKilnDevice* device, const KLNTextureDescriptor& d, void* pointer, uint64_t, uint64_t sysMemLength, uint64_t,
    const GantryResourceArgs* args, uint32_t argsSize, KLNDeallocator deallocator)
{
    if (!device || !pointer || sysMemLength == 0 || !takeArgs(args, argsSize)) return fail();
    takeProperties(d);
    if (!mapCallerMemory(device, pointer, sysMemLength, 0, d.packedResourceOptions())) return fail();
    // The pointer and deallocator are recorded only once mapping has succeeded. On an earlier
    // failure the destructor finds neither, and the memory remains the caller's to free.
    _callerPointer = pointer;
    _callerLength = sysMemLength;
    _deallocator = std::move(deallocator);
    return this;
}

// Gives a view its parent's shape and backing references, but takes the face count from the view's
// own type. The view is placed over the parent's entire allocation, whatever levels or slices it
// shows. Callers narrow the level count and array length afterwards, since this overwrites them.
void GantryKilnTexture::takeViewProperties(GantryKilnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType)
{
    _pixelFormat = pixelFormat;
    _textureType = textureType;
    _width = parent->_width;
    _height = parent->_height;
    _depth = parent->_depth;
    _mipmapLevelCount = parent->_mipmapLevelCount;
    _arrayLength = parent->_arrayLength;
    _numFaces = facesOf(textureType);
    _sampleCount = parent->_sampleCount;
    _usage = parent->_usage;
    _swizzle = parent->_swizzle;
    _parentTexture = Ref<GantryKilnTexture>(parent);
    _plinth = parent->_plinth;
    _plinthPlane = parent->_plinthPlane;
    _buffer = parent->_buffer;
    _bufferOffset = parent->_bufferOffset;
    _bufferBytesPerRow = parent->_bufferBytesPerRow;
    _heap = parent->_heap;
    placeInside(parent, 0, parent->_res.allocationLength(), parent->resourceOptions());
}

GantryKilnTexture* GantryKilnTexture::initWithTexture_pixelFormat_textureType_levels_slices(
    GantryKilnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices)
{
    if (!parent || levels.length == 0 || slices.length == 0) return fail();
    takeViewProperties(parent, pixelFormat, textureType);
    _mipmapLevelCount = static_cast<uint32_t>(levels.length);
    const uint32_t faces = facesOf(textureType);
    // Slices are counted in faces: 12 slices seen as type 5 make 12 / 6 = 2 elements. Fewer than
    // six would divide to 0, so the result is raised to 1.
    _arrayLength = static_cast<uint32_t>(std::max<uint64_t>(1, slices.length / faces));
    return this;
}

GantryKilnTexture* GantryKilnTexture::initWithTexture_pixelFormat_textureType_levels_slices_swizzle(
    GantryKilnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices,
    KLNTextureSwizzleChannels swizzle)
{
    // The inner initializer has already released the object when it returns null, so calling
    // fail() here would release it a second time.
    if (!initWithTexture_pixelFormat_textureType_levels_slices(parent, pixelFormat, textureType, levels, slices))
        return nullptr;
    // Set after the inner call, which copies the parent's swizzle and would overwrite this one.
    _swizzle = swizzle;
    return this;
}

GantryKilnTexture* GantryKilnTexture::initWithCompressedTexture_pixelFormat_textureType_level_slice(
    GantryKilnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, uint32_t, uint32_t)
{
    if (!parent) return fail();
    takeViewProperties(parent, pixelFormat, textureType);
    _mipmapLevelCount = 1;
    _arrayLength = 1;
    return this;
}

// Also runs for textures whose initializer failed, so the range and the caller's memory are
// handled only if their members were set. The deallocator gets the pointer and length exactly as
// the caller passed them.
GantryKilnTexture::~GantryKilnTexture()
{
    if (_subAllocator) _subAllocator->giveBack(_subHeapIndex, _subBufferIndex, _subOffset, _subLength);
    GantryGPUMemoryFree(_metadataBlock);
    if (_callerPointer && _deallocator) _deallocator(_callerPointer, _callerLength);
}
