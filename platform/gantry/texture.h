// Gantry textures: the base of the driver's textures and texture views. The framework keeps the API-visible
// properties and the allocation record; its initialisers obtain the memory a texture lives in (a whole
// allocation, a range of a shared primary buffer, a placement-sparse range, a heap placement, a buffer
// range, a shared surface's storage or caller memory) or, for views, point into the parent's.
#pragma once

#include <algorithm>

#include <cstdint>
#include <memory>

#include "platform/gantry/buffer.h"
#include "platform/gantry/heap.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/texture_descriptor.h"
#include "platform/plinth/plinth.h"

class GantryKilnDevice;

// Texture words of the 104-byte allocation argument record (word 88 is the texture information word of
// the kernel, word 96 the size of the first compression-metadata plane).
namespace GantryTextureArgsFields {
inline constexpr SysRecordField textureInfo = sysByteField("textureInfo", 88, 8);
inline constexpr SysRecordField metadataPlaneSize = sysByteField("metadataPlaneSize", 96, 8);
inline constexpr SysRecordField textureView[] = {textureInfo, metadataPlaneSize};
static_assert(sysRecordFieldsValid(textureView, kGantryResourceArgsSize));
}  // namespace GantryTextureArgsFields

// The texture information word as the kernel reads it.
struct GantryTextureInfoLayout {
    static constexpr size_t kSize = 8;
#define GANTRY_TEXTURE_INFO_FIELDS(F)  \
    F(sparseNPOT, 0, 0, 1)             \
    F(sampleCountLog2, 0, 1, 3)        \
    F(npotAlignment, 0, 4, 3)          \
    F(twoPlaneDepth, 0, 7, 1)          \
    F(plane0BytesMinus1, 0, 8, 2)      \
    F(plane1BytesMinus1, 0, 10, 2)     \
    F(isASTC, 0, 12, 1)                \
    F(isCube, 0, 13, 1)                \
    F(is3D, 0, 14, 1)                  \
    F(blockWidth, 0, 15, 4)            \
    F(blockHeight, 0, 19, 4)           \
    F(addressingLevelCount, 0, 23, 4)  \
    F(reserved31, 0, 31, 2)            \
    F(constantOne, 0, 33, 1)           \
    F(hasMetadata, 0, 34, 1)           \
    F(sparseTileWidthLog2, 0, 40, 4)   \
    F(sparseTileHeightLog2, 0, 44, 4)  \
    F(oneDimensionalArray, 0, 48, 1)   \
    F(linearResidency, 0, 49, 1)
    SYS_RECORD_FIELDS(GANTRY_TEXTURE_INFO_FIELDS)
#undef GANTRY_TEXTURE_INFO_FIELDS
};
using GantryTextureInfo = SysRecord<GantryTextureInfoLayout>;

class GantryKilnTexture : public GantryKilnResource {
public:
    // Every initialiser consumes the allocation's reference: on failure the object is released and
    // nullptr returned. Argument records are 104 bytes (argsSize 104).

    // A whole allocation of the larger of the two sizes; a memoryless descriptor gets no memory.
    GantryKilnTexture* initWithDevice_descriptor_sysMemSize_sysMemRowBytes_vidMemSize_vidMemRowBytes_args_argsSize(
        GantryKilnDevice* device, const KLNTextureDescriptor& descriptor, uint64_t sysMemSize, uint64_t sysMemRowBytes,
        uint64_t vidMemSize, uint64_t vidMemRowBytes, const GantryResourceArgs* args, uint32_t argsSize);
    // A range of a primary buffer handed out by the device's sub-allocator; returned to it when the
    // texture goes.
    GantryKilnTexture* initWithPrimaryBuffer_heapIndex_bufferIndex_bufferOffset_length_descriptor_sysMemRowBytes_vidMemSize_vidMemRowBytes_args_argsSize(
        GantryKilnBuffer* primary, uint16_t heapIndex, uint16_t bufferIndex, uint64_t bufferOffset, uint64_t length,
        const KLNTextureDescriptor& descriptor, uint64_t sysMemRowBytes, uint64_t vidMemSize, uint64_t vidMemRowBytes,
        const GantryResourceArgs* args, uint32_t argsSize);
    // A placement-sparse address range of the sparse bytes followed by the residency bytes (pages are
    // mapped later). Metadata bytes are placed by the kernel, which says so in its description of the
    // allocation; the record's placement-sparse metadata word then holds their CPU address.
    GantryKilnTexture* initWithDevice_descriptor_placementSparseBytes_placementSparsePageSize_placementSparseMetaDataBytes_placementSparseResidencyBytes_args_argsSize(
        GantryKilnDevice* device, const KLNTextureDescriptor& descriptor, uint64_t placementSparseBytes,
        uint32_t placementSparsePageSize, uint64_t placementSparseMetaDataBytes, uint64_t placementSparseResidencyBytes,
        const GantryResourceArgs* args, uint32_t argsSize);
    // A placement in a heap (the sub-resource the heap returned), or, without a resource, a memoryless
    // texture of the heap.
    GantryKilnTexture* initWithHeap_resource_offset_length_device_descriptor(GantryKilnHeap* heap,
                                                                            GantryKilnResource* resource,
                                                                            uint64_t offset, uint64_t length,
                                                                            GantryKilnDevice* device,
                                                                            const KLNTextureDescriptor& descriptor);
    // A texture over a buffer from the offset on.
    GantryKilnTexture* initWithBuffer_descriptor_offset_bytesPerRow(GantryKilnBuffer* buffer,
                                                                    const KLNTextureDescriptor& descriptor,
                                                                    uint64_t offset, uint64_t bytesPerRow);
    // A texture over a shared surface's storage; the record's addresses are those of the plane (of the
    // data region of slice 0 for surfaces of several slices). The field is not used.
    GantryKilnTexture* initWithDevice_descriptor_plinth_plane_field_args_argsSize(
        GantryKilnDevice* device, const KLNTextureDescriptor& descriptor, PlinthSurface* plinth, uint32_t plane,
        uint32_t field, const GantryResourceArgs* args, uint32_t argsSize);
    // Caller memory, not copied; the deallocator runs when the texture goes.
    GantryKilnTexture* initWithDevice_descriptor_sysMemPointer_sysMemSize_sysMemLength_sysMemRowBytes_args_argsSize_deallocator(
        GantryKilnDevice* device, const KLNTextureDescriptor& descriptor, void* pointer, uint64_t sysMemSize,
        uint64_t sysMemLength, uint64_t sysMemRowBytes, const GantryResourceArgs* args, uint32_t argsSize,
        KLNDeallocator deallocator);
    // Views: the parent is kept alive; the view lives in its memory.
    GantryKilnTexture* initWithTexture_pixelFormat_textureType_levels_slices(GantryKilnTexture* parent,
                                                                            KLNPixelFormat pixelFormat,
                                                                            uint64_t textureType, KLNRange levels,
                                                                            KLNRange slices);
    GantryKilnTexture* initWithTexture_pixelFormat_textureType_levels_slices_swizzle(
        GantryKilnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices,
        KLNTextureSwizzleChannels swizzle);
    GantryKilnTexture* initWithCompressedTexture_pixelFormat_textureType_level_slice(GantryKilnTexture* parent,
                                                                                    KLNPixelFormat pixelFormat,
                                                                                    uint64_t textureType,
                                                                                    uint32_t level, uint32_t slice);

    KLNPixelFormat pixelFormat() const { return _pixelFormat; }
    uint64_t textureType() const { return _textureType; }
    uint32_t width() const { return _width; }
    uint32_t height() const { return _height; }
    uint32_t depth() const { return _depth; }
    bool levelExtent(uint32_t level, uint64_t* width, uint64_t* height) const override
    {
        if (level >= 32) return false;
        *width = std::max<uint64_t>(uint64_t{_width} >> level, 1);
        *height = std::max<uint64_t>(uint64_t{_height} >> level, 1);
        return true;
    }
    uint32_t mipmapLevelCount() const { return _mipmapLevelCount; }
    uint32_t arrayLength() const { return _arrayLength; }
    uint32_t numFaces() const { return _numFaces; }
    uint32_t sampleCount() const { return _sampleCount; }
    bool isCompressed() const { return _isCompressed; }
    uint64_t usage() const { return _usage; }
    KLNTextureSwizzleChannels swizzle() const { return _swizzle; }
    GantryKilnTexture* parentTexture() const { return _parentTexture.get(); }
    GantryKilnBuffer* buffer() const { return _buffer.get(); }
    uint64_t bufferOffset() const { return _bufferOffset; }
    uint64_t bufferBytesPerRow() const { return _bufferBytesPerRow; }
    PlinthSurface* plinth() const { return _plinth.get(); }
    uint32_t plinthPlane() const { return _plinthPlane; }
    virtual KLNHeap* heap() const { return _heap.get(); }
    // The argument record the initialiser was given (zero for views).
    const GantryResourceArgs& creationArgs() const { return _args; }
    // A memory-backed texture that came from the device's sub-allocator.
    bool isSubAllocated() const { return static_cast<bool>(_subAllocator); }

protected:
    GantryKilnTexture() = default;
    ~GantryKilnTexture() override;

    KLNPixelFormat _pixelFormat = KLNPixelFormatInvalid;
    uint64_t _textureType = 2;
    uint32_t _width = 1, _height = 1, _depth = 1;
    uint32_t _mipmapLevelCount = 1;
    uint32_t _arrayLength = 1;
    uint32_t _numFaces = 1;
    uint32_t _sampleCount = 1;
    bool _isCompressed = false;
    uint64_t _usage = 0;
    KLNTextureSwizzleChannels _swizzle;
    Ref<GantryKilnTexture> _parentTexture;
    Ref<GantryKilnBuffer> _buffer;
    uint64_t _bufferOffset = 0;
    uint64_t _bufferBytesPerRow = 0;

private:
    bool takeArgs(const GantryResourceArgs* args, uint32_t argsSize);
    void takeProperties(const KLNTextureDescriptor& descriptor);
    void takeViewProperties(GantryKilnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType);
    GantryKilnTexture* fail();

    GantryResourceArgs _args;
    Ref<GantryKilnHeap> _heap;
    Ref<GantryKilnResource> _subResource;
    Ref<PlinthSurface> _plinth;
    uint32_t _plinthPlane = 0;
    std::shared_ptr<GantrySubAllocator> _subAllocator;
    uint16_t _subHeapIndex = 0, _subBufferIndex = 0;
    uint64_t _subOffset = 0, _subLength = 0;
    GantryGPUMemoryBlock _metadataBlock;
    void* _callerPointer = nullptr;
    uint64_t _callerLength = 0;
    KLNDeallocator _deallocator;
};
