// The driver's buffer objects: TarnBuffer chooses how a buffer's memory is obtained (whole, sub-allocated
// from a shared device buffer, placed in a heap, over caller memory or address ranges, or placement
// sparse), normalises its allocation record and reports creation and destruction through signposts;
// TarnSorrelFamilyBuffer is what the device's factories make.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gantry/buffer.h"
#include "platform/gantry/heap.h"
#include "platform/kiln/error.h"
#include "platform/kiln/tensor.h"

class TarnSorrelFamilyTensor;
class TarnSorrelFamilyTexture;
struct KLNTextureDescriptor;

// Where a buffer must live: a GPU address and, when non-zero, the parent buffer range that holds it.
struct TarnPinnedGPULocation {
    uint64_t address = 0;
    uint64_t parentBase = 0;
    uint64_t parentSize = 0;
};

// Bits of bufferResourceInfo.
enum : uint32_t {
    kTarnBufferInfoInternal = 1u << 0,
    kTarnBufferInfoCallerMemory = 1u << 1,
    kTarnBufferInfoSharedSurface = 1u << 2,
    kTarnBufferInfoHeapFlagged = 1u << 3,
    kTarnBufferInfoTypeShift = 4,
    kTarnBufferInfoTypeMask = 7u << 4,
};
// Internal buffer types.
enum : uint32_t {
    kTarnInternalBufferNullTexture = 1,
    kTarnInternalBufferFastDivideTable = 2,
    kTarnInternalBufferDescriptorPool = 3,
};
// Kinds of allocation told to the framework (argument word at byte 88).
inline constexpr uint64_t kTarnArgsInternalBuffer = 0x800000000ull;
inline constexpr uint64_t kTarnArgsUntrackedInternalBuffer = 0x1800000000ull;
inline constexpr uint64_t kTarnArgsCounterSampleBuffer = 0x2000000000ull;
inline constexpr uint64_t kTarnArgsPlacementSparseBuffer = 0x2000000000000ull;
// Storage-mode flag the framework's sub-allocator takes for private buffers.
inline constexpr uint64_t kTarnSubAllocPrivateFlag = 0x20000;
inline constexpr uint64_t kTarnLengthResourceKindBuffer = uint64_t{1} << 61;

class TarnBuffer : public GantryKilnBuffer {
public:
    static TarnBuffer* alloc() { return new TarnBuffer; }

    // Every initialiser consumes the allocation's reference: on failure the object is released and
    // nullptr returned.

    // The designated initialiser.
    TarnBuffer* initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
        GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t pointerTag, uint64_t options,
        bool isSuballocDisabled, const GantryResourceArgs& args, const TarnPinnedGPULocation* pinned);
    TarnBuffer* initWithDevice_length_alignment_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
        GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t options, bool isSuballocDisabled,
        const GantryResourceArgs& args, const TarnPinnedGPULocation* pinned);
    TarnBuffer* initWithDevice_length_options_isSuballocDisabled_resourceInArgs_pinnedGPULocation(
        GantryKilnDevice* device, uint64_t length, uint64_t options, bool isSuballocDisabled,
        const GantryResourceArgs& args, const TarnPinnedGPULocation* pinned);
    TarnBuffer* initWithDevice_length_options_isSuballocDisabled_pinnedGPULocation(GantryKilnDevice* device,
                                                                                   uint64_t length, uint64_t options,
                                                                                   bool isSuballocDisabled,
                                                                                   const TarnPinnedGPULocation* pinned);
    TarnBuffer* initWithDevice_length_alignment_options_isSuballocDisabled_pinnedGPULocation(
        GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t options, bool isSuballocDisabled,
        const TarnPinnedGPULocation* pinned);
    TarnBuffer* initWithDevice_length_alignment_pointerTag_options_isSuballocDisabled_pinnedGPULocation(
        GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t pointerTag, uint64_t options,
        bool isSuballocDisabled, const TarnPinnedGPULocation* pinned);

    // Internal buffers.
    TarnBuffer* initInternalBufferWithDevice_length_options_type(GantryKilnDevice* device, uint64_t length,
                                                                 uint64_t options, uint32_t type);
    TarnBuffer* initUntrackedInternalBufferWithDevice_length_options_type(GantryKilnDevice* device, uint64_t length,
                                                                          uint64_t options, uint32_t type);
    TarnBuffer* initInternalBufferWithDevice_length_options(GantryKilnDevice* device, uint64_t length, uint64_t options);
    TarnBuffer* initUntrackedInternalBufferWithDevice_length_options(GantryKilnDevice* device, uint64_t length,
                                                                     uint64_t options);
    TarnBuffer* initCounterSampleBufferWithDevice_length_options(GantryKilnDevice* device, uint64_t length,
                                                                 uint64_t options);

    // Caller memory.
    TarnBuffer* initWithDevice_bytes_length_alignment_pointerTag_options_deallocator_pinnedGPUAddress(
        GantryKilnDevice* device, void* bytes, uint64_t length, uint64_t alignment, uint64_t pointerTag,
        uint64_t options, KLNDeallocator deallocator, uint64_t pinnedGPUAddress);
    TarnBuffer* initWithDevice_bytes_length_alignment_options_deallocator_pinnedGPUAddress(
        GantryKilnDevice* device, void* bytes, uint64_t length, uint64_t alignment, uint64_t options,
        KLNDeallocator deallocator, uint64_t pinnedGPUAddress);
    TarnBuffer* initWithDevice_bytes_length_options_deallocator_pinnedGPUAddress(GantryKilnDevice* device, void* bytes,
                                                                                 uint64_t length, uint64_t options,
                                                                                 KLNDeallocator deallocator,
                                                                                 uint64_t pinnedGPUAddress);

    // A shared surface's storage (the buffer keeps the surface).
    TarnBuffer* initWithDevice_plinth_pinnedGPUAddress(GantryKilnDevice* device, PlinthSurface* plinth,
                                                       uint64_t pinnedGPUAddress);

    // Address ranges of existing memory.
    TarnBuffer* initWithDevice_addressRanges_addressRangeCount_length_alignment_options_pinnedGPUAddress(
        GantryKilnDevice* device, const KLNBufferAddressRange* ranges, uint64_t rangeCount, uint64_t length,
        uint64_t alignment, uint64_t options, uint64_t pinnedGPUAddress);

    // Placement sparse.
    TarnBuffer* initWithDevice_length_alignment_options_pointerTag_pinnedGPUAddress_placementSparsePageSize(
        GantryKilnDevice* device, uint64_t length, uint64_t alignment, uint64_t options, uint64_t pointerTag,
        uint64_t pinnedGPUAddress, uint32_t placementSparsePageSize);

    // Heap placement: automatic heaps (type 0) and placement heaps (type 1, at an offset).
    TarnBuffer* initWithHeap_length_alignment_pointerTag_options(GantryKilnHeap* heap, uint64_t length,
                                                                 uint64_t alignment, uint64_t pointerTag,
                                                                 uint64_t options);
    TarnBuffer* initWithHeap_length_alignment_options(GantryKilnHeap* heap, uint64_t length, uint64_t alignment,
                                                      uint64_t options);
    TarnBuffer* initWithHeap_length_options(GantryKilnHeap* heap, uint64_t length, uint64_t options);
    TarnBuffer* initWithHeap_length_alignment_pointerTag_options_atOffset(GantryKilnHeap* heap, uint64_t length,
                                                                          uint64_t alignment, uint64_t pointerTag,
                                                                          uint64_t options, uint64_t offset);
    TarnBuffer* initWithHeap_length_alignment_options_atOffset(GantryKilnHeap* heap, uint64_t length,
                                                               uint64_t alignment, uint64_t options, uint64_t offset);
    TarnBuffer* initWithHeap_length_options_atOffset(GantryKilnHeap* heap, uint64_t length, uint64_t options,
                                                     uint64_t offset);
    TarnBuffer* initImplWithHeap_resource_length_pointerTag_atOffset(GantryKilnHeap* heap, GantryKilnResource* resource,
                                                                     uint64_t length, uint64_t pointerTag,
                                                                     uint64_t offset);
    TarnBuffer* initImplWithHeap_resource_length_atOffset(GantryKilnHeap* heap, GantryKilnResource* resource,
                                                          uint64_t length, uint64_t offset);

    GantryKilnResource* backingResource() override { return this; }
    virtual void initResourceGroupUsage() {}
    uint64_t parentGPUAddress() const { return _primaryBuffer ? _primaryBuffer->gpuAddress() : 0; }
    uint64_t parentGPUSize() const { return _primaryBuffer ? _primaryBuffer->length() : 0; }
    uint32_t bufferResourceInfo() const { return _bufferResourceInfo; }
    void setBufferResourceInfo(uint32_t info) { _bufferResourceInfo = info; }
    void emitResourceInfoTraceEvent() override;
    void emitBufferResourceInfoSignpost(const std::string& action);

protected:
    TarnBuffer() = default;
    ~TarnBuffer() override;

    // Copies the base initialiser's addresses into the words the driver uses and marks the record as a
    // buffer's, then signposts "Create".
    TarnBuffer* finalize(uint64_t length, uint64_t options);
    TarnBuffer* internalInit(GantryKilnDevice* device, uint64_t length, uint64_t options, uint32_t type,
                             bool isSuballocDisabled, uint64_t argsWord);

    uint32_t _bufferResourceInfo = 0;
};

class TarnSorrelFamilyBuffer final : public TarnBuffer {
public:
    static TarnSorrelFamilyBuffer* alloc() { return new TarnSorrelFamilyBuffer; }

    // A tensor over this buffer at a byte offset (nil with the validator's error when the descriptor does
    // not fit the buffer).
    Ref<TarnSorrelFamilyTensor> newTensorWithDescriptor_offset_error(const KLNTensorDescriptor& descriptor,
                                                                     uint64_t offset, Ref<KLNError>* error);
    // A texture over this buffer from the offset on, rows bytesPerRow apart.
    Ref<TarnSorrelFamilyTexture> newTextureWithDescriptor_offset_bytesPerRow(const KLNTextureDescriptor& descriptor,
                                                                            uint64_t offset, uint64_t bytesPerRow);
    // Clears the record's resource-group usage block pointer.
    void initResourceGroupUsage() override { _res.usageBlock = nullptr; }
    void addDebugMarker_range(const std::string&, uint64_t, uint64_t) {}
    void removeAllDebugMarkers() {}

private:
    TarnSorrelFamilyBuffer() = default;
    ~TarnSorrelFamilyBuffer() override;
};

// Narrows an initialiser's result back to the class it was sent to.
template <class T, class B>
Ref<T> tarnAdopt(B* initialised)
{
    return Ref<T>::adopt(static_cast<T*>(initialised));
}
