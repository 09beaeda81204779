// The texture factories of the device, the heaps and the buffers, and the heap placement size of a texture.
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_heap.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/tensor.h"
#include "texture/tarna_texture.h"
#include "texture/texture_device_binding.h"

namespace {

// Creates textures on behalf of a device, a heap or a buffer: each factory allocates a
// TarnSorrelFamilyTexture, runs the initialiser that suits where the memory comes from, and hands
// the result to adopt, which wraps it in a Ref. The device paths call setupDeferred before they
// choose an initialiser, while the heap and buffer paths go straight to theirs. The heap size
// query creates no texture object; it builds a layout on the stack and reads the size and
// alignment from it.
bool subAllocDisabled(const TarnSorrelFamilyDevice* d) { return d->_impl && d->_impl->_disableDriverSuballocation; }

Ref<TarnSorrelFamilyTexture> adopt(TarnTexture* t) { return Ref<TarnSorrelFamilyTexture>::adopt(static_cast<TarnSorrelFamilyTexture*>(t)); }

}  // namespace

// ---- device ----------------------------------------------------------------------------------------------

Ref<KLNResource> TarnSorrelFamilyDevice::newTextureResourceWithDescriptor(const KLNTextureDescriptor& descriptor)
{
    return newTextureWithDescriptor(descriptor);
}

Ref<TarnSorrelFamilyTexture> TarnSorrelFamilyDevice::newTextureWithDescriptor(const KLNTextureDescriptor& d)
{
    setupDeferred();
    // A nonzero page size selects the sparse initialiser, which wants bytes, so the descriptor's
    // value is converted first. The sub-allocation flag plays no part on this path.
    if (d.placementSparsePageSize != 0)
        return adopt(TarnSorrelFamilyTexture::alloc()->initWithDevice_desc_sparsePageSize(
            this, d, uint32_t(KLNSparsePageSizeInBytes(d.placementSparsePageSize))));
    // The flag is read after setupDeferred has run, and a device without an _impl counts as having
    // sub-allocation enabled.
    return adopt(TarnSorrelFamilyTexture::alloc()->initWithDevice_desc_isSuballocDisabled(this, d, subAllocDisabled(this)));
}

Ref<TarnSorrelFamilyTexture> TarnSorrelFamilyDevice::newTextureWithDescriptor_plinth_plane(const KLNTextureDescriptor& d,
                                                                                          PlinthSurface* plinth,
                                                                                          uint32_t plane)
{
    // Slice 0 is the default, and setupDeferred is left to the callee.
    return newTextureWithDescriptor_plinth_plane_slice(d, plinth, plane, 0);
}

Ref<TarnSorrelFamilyTexture> TarnSorrelFamilyDevice::newTextureWithDescriptor_plinth_plane_slice(
    const KLNTextureDescriptor& d, PlinthSurface* plinth, uint32_t plane, uint32_t slice)
{
    setupDeferred();
    // A surface made for sharing a texture carries the compression mode the texture was laid out with.
    if (plinth && plinth->creationProperties.count("kTarnCompressionMode"))
        return adopt(TarnSorrelFamilyTexture::alloc()->initWithSharedTextureHandle_device_desc_compressionMode(
            plinth, this, d, PlinthGetCreationProperty(plinth, "kTarnCompressionMode", 0)));
    // A null plinth also ends up here and is passed on as it is. Only this path uses plane and
    // slice, as the shared-handle initialiser takes neither.
    return adopt(TarnSorrelFamilyTexture::alloc()->initWithDevice_desc_plinth_plane_slice(this, d, plinth, plane, slice));
}

Ref<TarnSorrelFamilyTexture> TarnSorrelFamilyDevice::newTextureWithBytesNoCopy_length_descriptor_deallocator(
    void* bytes, uint64_t length, const KLNTextureDescriptor& d, std::function<void(void*, uint64_t)> deallocator)
{
    setupDeferred();
    // A device without an _impl is treated like one that is not an internal build. The deallocator
    // is not called on this path, so the bytes stay with the caller.
    if (!_impl || !_impl->_internalBuild) {
        KLNReportFailure("-[TarnSorrelFamilyDevice newTextureWithBytesNoCopy:length:descriptor:deallocator:]", __LINE__,
                         "unrecognized selector sent to instance");
        return nullptr;
    }
    return adopt(TarnSorrelFamilyTexture::alloc()->initWithDevice_bytes_length_desc_deallocator(this, bytes, length, d,
                                                                                                std::move(deallocator)));
}

KLNSizeAndAlign TarnSorrelFamilyDevice::heapTextureSizeAndAlignWithDescriptor(const KLNTextureDescriptor& desc)
{
    // A size of 0 is how this query says no, here and for an invalid layout below, so callers must
    // test it before they reserve heap space.
    if (!_impl || !desc.validateWithDevice(this)) return {0, 0};
    const Tarn::TextureDeviceContext* context = _impl->textureBinding().context();
    const Tarn::TextureDescriptorRecord d = Tarn::tarnTextureDescriptorRecord(desc.descriptorPrivate());
    Tarn::TextureGen4Params p = Tarn::tarnTextureParamsForDescriptor(d, context);
    p.reportedValue = float(desc.resourceIndex);
    // Must be set before the layout is constructed, because the constructor works from these
    // parameters.
    p.heapOrBufferBacked = true;
    // A temporary layout; it returns the slot it took when it goes.
    const Tarn::HAL300::Texture layout(p);
    if (!layout.valid) return {0, 0};
    // planeOffsets[2] is used as the total byte size of the layout, not as the start of a plane.
    return {layout.planeOffsets[2], layout.getBaseAlignment()};
}

// ---- heaps and buffers -----------------------------------------------------------------------------------

Ref<TarnSorrelFamilyTexture> TarnSorrelFamilyHeap::newTextureWithDescriptor(const KLNTextureDescriptor& d)
{
    return adopt(TarnSorrelFamilyTexture::alloc()->initWithHeap_desc(this, d));
}

Ref<TarnSorrelFamilyTexture> TarnSorrelFamilyHeap::newTextureWithDescriptor_offset(const KLNTextureDescriptor& d,
                                                                                   uint64_t offset)
{
    return adopt(TarnSorrelFamilyTexture::alloc()->initWithHeap_desc_atOffset(this, d, offset));
}

Ref<TarnSorrelFamilyTexture> TarnSorrelFamilySparseHeap::newTextureWithDescriptor(const KLNTextureDescriptor& d)
{
    // The page size comes from the heap, so a page size in the descriptor does not choose the
    // initialiser here.
    return adopt(TarnSorrelFamilyTexture::alloc()->initWithSparseHeap_desc_sparsePageSize(this, d, sparsePageSize()));
}

Ref<TarnSorrelFamilyTexture> TarnSorrelFamilyBuffer::newTextureWithDescriptor_offset_bytesPerRow(
    const KLNTextureDescriptor& d, uint64_t offset, uint64_t bytesPerRow)
{
    return adopt(TarnSorrelFamilyTexture::alloc()->initWithBuffer_desc_offset_bytesPerRow(this, d, offset, bytesPerRow));
}
