// Heaps of the framework: the heap descriptor, the heap base class, sparse page sizes and the
// mapping operations of placement-sparse buffers.
#pragma once

#include <cstdint>

#include "platform/kiln/resource.h"

class KLNDevice;

enum KLNHeapType : uint64_t {
    KLNHeapTypeAutomatic = 0,
    KLNHeapTypePlacement = 1,
    KLNHeapTypeSparse = 2,
};

// Sparse page sizes as the API codes them.
enum KLNSparsePageSize : uint32_t {
    KLNSparsePageSize16 = 101,
    KLNSparsePageSize64 = 102,
    KLNSparsePageSize256 = 103,
};
// Bytes of a sparse page size code (codes other than 102 and 103 are 16 KiB).
inline constexpr uint64_t KLNSparsePageSizeInBytes(uint32_t code)
{
    return code == KLNSparsePageSize256 ? 262144 : code == KLNSparsePageSize64 ? 65536 : 16384;
}

struct KLNHeapDescriptor {
    uint64_t size = 0;
    uint64_t storageMode = KLNStorageModePrivate;
    uint64_t cpuCacheMode = 0;
    uint64_t hazardTrackingMode = 0;
    uint64_t type = KLNHeapTypeAutomatic;
    uint64_t resourceOptions = 0;
    uint32_t sparsePageSize = 0;  // 0 or a sparse page size code
    uint32_t maxCompatiblePlacementSparsePageSize = 0;
    uint64_t pinnedGPUAddress = 0;

    // The framework's check of a heap description: a known type, storage mode and hazard tracking,
    // CPU cache mode 0 or 1, memoryless storage refused, a non-zero size for non-sparse heaps.
    bool validateWithDevice(const KLNDevice* device) const;
};

// The base of every heap: its type and the options it was made with.
class KLNHeap : public KLNAllocation {
public:
    // Records the type and options; returns this.
    KLNHeap* initWithType_options(uint64_t type, uint64_t options)
    {
        _type = type;
        _resourceOptions = options;
        return this;
    }
    uint64_t type() const { return _type; }
    uint64_t resourceOptions() const { return _resourceOptions; }
    uint64_t storageMode() const { return KLNResourceOptionsStorageMode(_resourceOptions); }
    uint64_t cpuCacheMode() const { return KLNResourceOptionsCPUCacheMode(_resourceOptions); }
    uint64_t hazardTrackingMode() const { return KLNResourceOptionsHazardTrackingMode(_resourceOptions); }

    virtual uint64_t size() const = 0;
    virtual uint64_t usedSize() const = 0;
    virtual uint64_t currentAllocatedSize() const = 0;
    virtual uint64_t maxAvailableSizeWithAlignment(uint64_t alignment) const = 0;
    uint64_t allocatedSize() const override { return currentAllocatedSize(); }

protected:
    KLNHeap() : KLNAllocation(KLNAllocationTypeHeap) {}
    ~KLNHeap() override = default;
    uint64_t _type = KLNHeapTypeAutomatic;
    uint64_t _resourceOptions = 0;
};

// One page-mapping operation of a placement-sparse buffer, in the buffer's sparse pages.
struct KLNBufferMappingOperation {
    uint64_t mode = 0;  // 0 map, 1 unmap
    uint64_t bufferStartPage = 0;
    uint64_t pageCount = 0;
    uint64_t heapStartPage = 0;
};
