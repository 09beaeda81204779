// The API texture objects. TarnTexture owns the creation sequence of every kind of texture and view
// (validate, build the core layout object, obtain memory through the right Gantry initialiser, bind the
// addresses, finalise); TarnSorrelFamilyTexture supplies the generation's steps as hooks, owns the core
// layout object (`_impl`) and answers the queries, CPU region access and mipmap generation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "memory/tarna_heap.h"
#include "platform/gantry/texture.h"
#include "texture/texture_gen4.h"
#include "texture/texture_layout.h"

class TarnBuffer;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilyHeap;
class TarnSorrelFamilySparseHeap;
namespace Tarn {
class TarnATelemetry;
}

// The sampler word's QoS field and the kind of every driver texture in its allocation record.
inline constexpr uint32_t kTarnResourceKindTexture = kGantryResourceKindTexture;
// Where a memoryless texture is bound.
inline constexpr uint64_t kTarnMemorylessGPUAddress = 0xEEEE0000ull;
// Resource options the driver adds for private and sparse memory, and the one that withholds CPU mapping.
inline constexpr uint64_t kTarnOptionPrivateOrSparse = 0x20000;
inline constexpr uint64_t kTarnOptionNoCPUMapping = 0x80000;
// Usage bit that allows compressed shader writes.
inline constexpr uint64_t kTarnUsageCompressedWrites = 0x4000;

class TarnTexture : public GantryKilnTexture {
public:
    // ---- Initialisers. Each consumes the allocation's reference: nil (object released) on failure. ----
    TarnTexture* initWithDevice_desc_isSuballocDisabled(TarnSorrelFamilyDevice* device, const KLNTextureDescriptor& desc,
                                                        bool isSuballocDisabled);
    TarnTexture* initWithDevice_desc_sparsePageSize(TarnSorrelFamilyDevice* device, const KLNTextureDescriptor& desc,
                                                    uint32_t sparsePageSize);
    TarnTexture* initWithSparseHeap_desc_sparsePageSize(TarnSorrelFamilySparseHeap* heap, const KLNTextureDescriptor& desc,
                                                        uint32_t sparsePageSize);
    TarnTexture* initWithHeap_desc(TarnSorrelFamilyHeap* heap, const KLNTextureDescriptor& desc);
    TarnTexture* initWithHeap_desc_atOffset(TarnSorrelFamilyHeap* heap, const KLNTextureDescriptor& desc,
                                            uint64_t offset);
    TarnTexture* initWithBuffer_desc_offset_bytesPerRow(TarnBuffer* buffer, const KLNTextureDescriptor& desc,
                                                        uint64_t offset, uint64_t bytesPerRow);
    TarnTexture* initWithSharedTextureHandle_device_desc_compressionMode(PlinthSurface* surface,
                                                                         TarnSorrelFamilyDevice* device,
                                                                         const KLNTextureDescriptor& desc,
                                                                         uint64_t compressionMode);
    TarnTexture* initWithDevice_desc_plinth_plane_slice(TarnSorrelFamilyDevice* device, const KLNTextureDescriptor& desc,
                                                        PlinthSurface* plinth, uint32_t plane, uint32_t slice);
    TarnTexture* initWithDevice_bytes_length_desc_deallocator(TarnSorrelFamilyDevice* device, void* bytes,
                                                              uint64_t length, const KLNTextureDescriptor& desc,
                                                              KLNDeallocator deallocator);
    // Internal: after the creation core ran.
    TarnTexture* initWithImplHeapMemoryless_descriptor_length(TarnSorrelFamilyHeap* heap,
                                                              const KLNTextureDescriptor& desc, uint64_t length);
    TarnTexture* initWithImplHeap_resource_descriptor_length_atOffset(TarnSorrelFamilyHeap* heap,
                                                                      GantryKilnResource* resource,
                                                                      const KLNTextureDescriptor& desc, uint64_t length,
                                                                      uint64_t offset);

    // ---- View initialisers ----
    TarnTexture* initWithTexture_pixelFormat(TarnTexture* parent, KLNPixelFormat pixelFormat);
    TarnTexture* initWithTexture_pixelFormat_resourceIndex(TarnTexture* parent, KLNPixelFormat pixelFormat,
                                                          uint32_t resourceIndex);
    TarnTexture* initWithTexture_pixelFormat_textureType_levels_slices(TarnTexture* parent, KLNPixelFormat pixelFormat,
                                                                      uint64_t textureType, KLNRange levels,
                                                                      KLNRange slices);
    TarnTexture* initWithTexture_pixelFormat_textureType_levels_slices_resourceIndex(TarnTexture* parent,
                                                                                    KLNPixelFormat pixelFormat,
                                                                                    uint64_t textureType,
                                                                                    KLNRange levels, KLNRange slices,
                                                                                    uint32_t resourceIndex);
    TarnTexture* initWithTexture_pixelFormat_textureType_levels_slices_swizzle(TarnTexture* parent,
                                                                              KLNPixelFormat pixelFormat,
                                                                              uint64_t textureType, KLNRange levels,
                                                                              KLNRange slices,
                                                                              KLNTextureSwizzleChannels swizzle);
    TarnTexture* initWithTexture_pixelFormat_textureType_levels_slices_swizzle_resourceIndex(
        TarnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices,
        KLNTextureSwizzleChannels swizzle, uint32_t resourceIndex);
    TarnTexture* initWithTexture_descriptor(TarnTexture* parent, const KLNTextureViewDescriptor& descriptor);
    TarnTexture* initWithCompressedTexture_pixelFormat_textureType_level_slice(TarnTexture* parent,
                                                                              KLNPixelFormat pixelFormat,
                                                                              uint64_t textureType, uint32_t level,
                                                                              uint32_t slice);

    // ---- View factories: an object of the receiver's class with the receiver as parent ----
    Ref<TarnTexture> newTextureViewWithPixelFormat(KLNPixelFormat pixelFormat);
    Ref<TarnTexture> newTextureViewWithPixelFormat_textureType_levels_slices(KLNPixelFormat pixelFormat,
                                                                            uint64_t textureType, KLNRange levels,
                                                                            KLNRange slices);
    Ref<TarnTexture> newTextureViewWithPixelFormat_textureType_levels_slices_swizzle(KLNPixelFormat pixelFormat,
                                                                                    uint64_t textureType,
                                                                                    KLNRange levels, KLNRange slices,
                                                                                    KLNTextureSwizzleChannels swizzle);
    Ref<TarnTexture> newTextureViewWithPixelFormat_resourceIndex(KLNPixelFormat pixelFormat, uint32_t resourceIndex);
    Ref<TarnTexture> newTextureViewWithPixelFormat_textureType_levels_slices_resourceIndex(KLNPixelFormat pixelFormat,
                                                                                          uint64_t textureType,
                                                                                          KLNRange levels,
                                                                                          KLNRange slices,
                                                                                          uint32_t resourceIndex);
    Ref<TarnTexture> newTextureViewWithPixelFormat_textureType_levels_slices_swizzle_resourceIndex(
        KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices,
        KLNTextureSwizzleChannels swizzle, uint32_t resourceIndex);
    Ref<TarnTexture> newCompressedTextureViewWithPixelFormat_textureType_level_slice(KLNPixelFormat pixelFormat,
                                                                                    uint64_t textureType,
                                                                                    uint32_t level, uint32_t slice);
    Ref<TarnTexture> newTextureViewWithDescriptor(const KLNTextureViewDescriptor& descriptor);

    // ---- Hooks: TarnTexture does nothing and answers NO or 0 ----
    virtual bool initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
        TarnSorrelFamilyDevice*, const KLNTextureDescriptor&, PlinthSurface*, uint32_t, uint32_t, GantryKilnBuffer*,
        uint64_t, bool, uint32_t, bool, bool)
    {
        return false;
    }
    virtual void initNewTextureData(GantryResourceArgs*) {}
    virtual void updateBindDataWithAddresses_cpuMetadataAddress_gpuVirtualAddress_isCompressible_shouldInitMetadata(
        uint8_t*, uint8_t*, uint64_t, bool, bool)
    {
    }
    virtual void updateBindDataWithAddresses_gpuVirtualAddress_shouldInitMetadata(uint8_t*, uint64_t, bool) {}
    virtual void updateBindDataWithAddresses_gpuVirtualAddress(uint8_t*, uint64_t) {}
    virtual void finalizeTextureCreation() {}
    virtual bool isMemoryless() const { return false; }
    virtual bool isSparse() const { return false; }
    virtual bool validateBufferTextureWithSize(uint64_t) const { return false; }
    virtual void setSparseHeap(TarnSorrelFamilySparseHeap*) {}
    // Whether the layout fits the memory [base, base + size) it was bound to.
    virtual bool layoutFitsMemory(const uint8_t*, uint64_t) const { return false; }
    virtual bool initImplWithTexture_pixelFormat_textureType_levels_slices_resourceIndex(TarnTexture*, KLNPixelFormat,
                                                                                        uint64_t, KLNRange, KLNRange,
                                                                                        uint32_t)
    {
        return false;
    }
    virtual bool initImplWithTexture_pixelFormat_textureType_levels_slices_swizzle_resourceIndex(
        TarnTexture*, KLNPixelFormat, uint64_t, KLNRange, KLNRange, KLNTextureSwizzleChannels, uint32_t)
    {
        return false;
    }
    virtual bool initImplWithTexture_descriptor(TarnTexture*, const KLNTextureViewDescriptor&) { return false; }
    virtual bool initImplWithCompressedTexture_pixelFormat_textureType_level_resourceIndex(TarnTexture*, KLNPixelFormat,
                                                                                          uint64_t, uint32_t, uint32_t)
    {
        return false;
    }
    virtual void updateBindDataWithTexture_pixelFormat_textureType_levels_slices(TarnTexture*, KLNPixelFormat, uint64_t,
                                                                                KLNRange, KLNRange)
    {
    }
    virtual bool updateBindDataWithCompressedTexture_pixelFormat_textureType_level_slice(TarnTexture*, KLNPixelFormat,
                                                                                        uint64_t, uint32_t, uint32_t)
    {
        return false;
    }
    virtual void finalizeCompressedTextureViewCreation() {}
    virtual void getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(void*, uint64_t, uint64_t, KLNRegion,
                                                                                uint32_t, uint32_t)
    {
    }
    virtual void replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(KLNRegion, uint32_t, uint32_t,
                                                                                    const void*, uint64_t, uint64_t)
    {
    }
    virtual bool canGenerateMipmapLevels() const { return false; }
    virtual void generateMipmapLevel_slice(uint32_t, uint32_t) {}
    virtual uint64_t colorSpaceConversionMatrix() const { return 0; }
    virtual uint32_t sparseSurfaceDefaultValue() const { return 0; }
    virtual uint32_t tailSize() const { return 0; }
    virtual uint32_t tailSizeInBytes() const { return 0; }
    virtual uint32_t firstMipmapInTail() const { return 0; }
    virtual uint64_t sparseTextureTier() const { return 0; }

    // The resource that holds the memory: the buffer, the parent's, or this texture (computed once).
    GantryKilnResource* backingResource() override;

    bool hasCPUMapping() const { return _hasCPUMapping; }
    uint64_t getAlignment() const { return _alignment; }
    void set_alignment(uint64_t v) { _alignment = v; }
    uint64_t getCPUSizeBytes() const { return _cpuSizeBytes; }
    void set_cpuSizeBytes(uint64_t v) { _cpuSizeBytes = v; }
    uint64_t getGPUSizeBytes() const { return _gpuSizeBytes; }
    void set_gpuSizeBytes(uint64_t v) { _gpuSizeBytes = v; }
    uint64_t getGPUMetadataSizeBytes() const { return _gpuMetadataSizeBytes; }
    void set_gpuMetadataSizeBytes(uint64_t v) { _gpuMetadataSizeBytes = v; }
    uint64_t getGPUResidencySizeBytes() const { return _gpuResidencySizeBytes; }
    void set_gpuResidencySizeBytes(uint64_t v) { _gpuResidencySizeBytes = v; }
    uint64_t getBytesPerRow() const { return _bytesPerRow; }
    void set_bytesPerRow(uint64_t v) { _bytesPerRow = v; }

protected:
    TarnTexture() = default;
    ~TarnTexture() override = default;

    // An uninitialised object of the receiver's own class.
    virtual TarnTexture* allocSameClass() const = 0;
    TarnTexture* releaseAndFail();
    // The default sub-allocation road of a texture that takes device memory.
    TarnTexture* initWithDeviceMemory(TarnSorrelFamilyDevice* device, const KLNTextureDescriptor& desc,
                                      const GantryResourceArgs& args, bool trySuballocation, uint64_t options,
                                      uint64_t alignment);
    TarnTexture* finishView();

    bool _hasCPUMapping = false;
    GantryKilnResource* _backingResourceCached = nullptr;  // not retained
    uint64_t _alignment = 0;
    uint64_t _cpuSizeBytes = 0;
    uint64_t _gpuSizeBytes = 0;
    uint64_t _gpuMetadataSizeBytes = 0;
    uint64_t _gpuResidencySizeBytes = 0;
    uint64_t _bytesPerRow = 0;
};

class TarnSorrelFamilyTexture final : public TarnTexture, public TarnSparseHeapMember {
public:
    static TarnSorrelFamilyTexture* alloc() { return new TarnSorrelFamilyTexture; }

    bool initImplWithDevice_Descriptor_plinth_plane_slice_buffer_bytesPerRow_allowNPOT_sparsePageSize_isCompressedPlinth_isHeapBacked(
        TarnSorrelFamilyDevice* device, const KLNTextureDescriptor& desc, PlinthSurface* plinth, uint32_t plane,
        uint32_t slice, GantryKilnBuffer* buffer, uint64_t bytesPerRow, bool allowNPOT, uint32_t sparsePageSize,
        bool isCompressedPlinth, bool isHeapBacked) override;
    void initNewTextureData(GantryResourceArgs* args) override;
    void updateBindDataWithAddresses_cpuMetadataAddress_gpuVirtualAddress_isCompressible_shouldInitMetadata(
        uint8_t* cpu, uint8_t* cpuMetadata, uint64_t gpu, bool isCompressible, bool shouldInitMetadata) override;
    void updateBindDataWithAddresses_gpuVirtualAddress_shouldInitMetadata(uint8_t* cpu, uint64_t gpu,
                                                                          bool shouldInitMetadata) override;
    void updateBindDataWithAddresses_gpuVirtualAddress(uint8_t* cpu, uint64_t gpu) override;
    void finalizeTextureCreation() override;
    bool isMemoryless() const override;
    bool isSparse() const override;
    bool validateBufferTextureWithSize(uint64_t size) const override;
    void setSparseHeap(TarnSorrelFamilySparseHeap* heap) override;
    bool layoutFitsMemory(const uint8_t* base, uint64_t size) const override;

    bool initImplWithTexture_pixelFormat_textureType_levels_slices_resourceIndex(TarnTexture* parent,
                                                                                KLNPixelFormat pixelFormat,
                                                                                uint64_t textureType, KLNRange levels,
                                                                                KLNRange slices,
                                                                                uint32_t resourceIndex) override;
    bool initImplWithTexture_pixelFormat_textureType_levels_slices_swizzle_resourceIndex(
        TarnTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType, KLNRange levels, KLNRange slices,
        KLNTextureSwizzleChannels swizzle, uint32_t resourceIndex) override;
    bool initImplWithTexture_descriptor(TarnTexture* parent, const KLNTextureViewDescriptor& descriptor) override;
    bool initImplWithCompressedTexture_pixelFormat_textureType_level_resourceIndex(TarnTexture* parent,
                                                                                  KLNPixelFormat pixelFormat,
                                                                                  uint64_t textureType, uint32_t level,
                                                                                  uint32_t resourceIndex) override;
    void updateBindDataWithTexture_pixelFormat_textureType_levels_slices(TarnTexture* parent, KLNPixelFormat pixelFormat,
                                                                        uint64_t textureType, KLNRange levels,
                                                                        KLNRange slices) override;
    bool updateBindDataWithCompressedTexture_pixelFormat_textureType_level_slice(TarnTexture* parent,
                                                                                KLNPixelFormat pixelFormat,
                                                                                uint64_t textureType, uint32_t level,
                                                                                uint32_t slice) override;
    void finalizeCompressedTextureViewCreation() override;
    void getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(void* bytes, uint64_t bytesPerRow,
                                                                        uint64_t bytesPerImage, KLNRegion region,
                                                                        uint32_t mipmapLevel, uint32_t slice) override;
    void replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(KLNRegion region, uint32_t mipmapLevel,
                                                                            uint32_t slice, const void* bytes,
                                                                            uint64_t bytesPerRow,
                                                                            uint64_t bytesPerImage) override;
    bool canGenerateMipmapLevels() const override { return false; }
    void generateMipmapLevel_slice(uint32_t level, uint32_t slice) override;
    uint64_t colorSpaceConversionMatrix() const override;
    uint32_t sparseSurfaceDefaultValue() const override;
    uint32_t tailSize() const override;
    uint32_t tailSizeInBytes() const override;
    uint32_t firstMipmapInTail() const override;

    // ---- Queries ----
    uint32_t resourceIndex() const;
    uint32_t uniqueIdentifier() const;
    uint64_t sparseTextureTier() const override;
    uint32_t compressionFootprint() const;
    uint32_t writeAccessPattern() const;
    uint64_t compressionFeedback() const;
    KLNHeap* heap() const override;
    void emitTextureResourceInfoSignpost(const std::string& action);
    void emitResourceInfoTraceEvent() override;

    // The core layout object (null until the creation core ran).
    Tarn::HAL300::Texture* impl() const { return _impl.get(); }
    TarnSorrelFamilySparseHeap* sparseHeap() const;

    // A sparse heap that goes first clears the texture's links to its pages and queue.
    bool holdsSparseState(const TarnSorrelFamilySparseHeap* heap) const override;
    void clearSparseHeapLinks(const TarnSorrelFamilySparseHeap* heap) override;
    // A view links to the sparse heap its parent is linked to, if any (read and linked under the heap's lock).
    void attachSparseHeapOf(const TarnSorrelFamilyTexture& parent);

private:
    TarnSorrelFamilyTexture() = default;
    ~TarnSorrelFamilyTexture() override;
    TarnTexture* allocSameClass() const override { return alloc(); }
    // Points the layout's sparse fields at the heap and makes the texture its member; under the membership lock.
    void linkSparseHeapLocked(TarnSorrelFamilySparseHeap* heap);

    // Builds a view's layout object from the parent's (the view forms of the hooks).
    bool buildViewLayout(TarnSorrelFamilyTexture* parent, KLNPixelFormat pixelFormat, uint64_t textureType,
                         KLNRange levels, KLNRange slices, uint32_t swizzle, uint64_t compressionSettings,
                         uint32_t resourceIndex, bool attachSparseHeap);
    void copySizesFromLayout(bool withMetadataAndResidency);
    uint64_t bodySize(unsigned view) const;
    void markTextureKind();
    // Creation-core usage telemetry (enabled collectors only; every update is atomic).
    void recordCreationTelemetry(Tarn::TarnATelemetry& telemetry, const Tarn::TextureDescriptorRecord& d,
                                 bool allowGPUOptimizedContents, uint64_t settings, bool sparse);

    std::unique_ptr<Tarn::HAL300::Texture> _impl;
};

namespace Tarn {
// The texture-info words of a layout for the trace event and the resource signpost; false when tracing
// is off.
bool textureInfoWords(HAL300::Texture& layout, const GantryAllocationRecord& record, bool isView, uint64_t words[4]);
// The API's colour-space matrix selector for a layout's conversion value (the inverse of the creation
// mapping), 0 for any other value.
uint64_t tarnColorSpaceConversionMatrixForValue(uint32_t value);

// Bytes of a buffer's placement-sparse page size code (101, 102, 103), 0 for any other code.
uint32_t tarnPlacementSparsePageBytes(uint32_t code);

// A view layout over a parent layout: the parent's memory, size, sampling and compression, the view's format,
// type, levels, slices (array length divided by 6 for cube types) and swizzle. Null when the parent is
// memoryless, the levels or slices leave the parent, or the layout is not valid. Without a descriptor slot
// the layout is written into slots by its owner.
std::unique_ptr<HAL300::Texture> tarnMakeTextureViewLayout(const HAL300::Texture& parent, KLNPixelFormat pixelFormat,
                                                           uint64_t textureType, KLNRange levels, KLNRange slices,
                                                           uint32_t swizzle, uint64_t compressionSettings,
                                                           uint32_t resourceIndex, bool withDescriptorSlot);
// The parent's low settings with the write-access hint that a view descriptor's pattern asks for (2 sets it,
// 1 clears it), and the pattern in the high 32 bits.
uint64_t tarnViewCompressionSettings(uint64_t parentSettings, uint32_t writeAccessPattern);
// Points a view layout (and its metadata and residency map) into its parent's memory at a slice and
// republishes its descriptors.
void tarnBindTextureView(HAL300::Texture& view, const HAL300::Texture& parent, KLNPixelFormat pixelFormat,
                         uint32_t slice);
}  // namespace Tarn
