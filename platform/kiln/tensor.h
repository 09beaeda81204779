// Tensors of the framework: extents, data types, the tensor descriptor and its validation.
#pragma once

#include <array>
#include <cstdint>

#include "platform/kiln/error.h"
#include "platform/kiln/object.h"

class KLNDevice;

inline constexpr uint32_t KLNTensorMaxRank = 16;
inline constexpr const char* KLNTensorErrorDomain = "KLNTensorErrorDomain";
enum KLNTensorError : int64_t {
    KLNTensorErrorInvalidDescriptor = 1,
    KLNTensorErrorInvalidBuffer = 2,
};

// Element types as the API codes them.
enum KLNTensorDataType : uint64_t {
    KLNTensorDataTypeNone = 0,
    KLNTensorDataTypeFloat32 = 3,
    KLNTensorDataTypeFloat16 = 16,
    KLNTensorDataTypeBFloat16 = 121,
    KLNTensorDataTypeUInt4 = 144,
    KLNTensorDataTypeInt4 = 143,
    KLNTensorDataTypeUInt8 = 49,
    KLNTensorDataTypeInt8 = 45,
    KLNTensorDataTypeUInt16 = 41,
    KLNTensorDataTypeInt16 = 37,
    KLNTensorDataTypeUInt32 = 33,
    KLNTensorDataTypeInt32 = 29,
};
// Bits of one element of an API data type; 0 for a type the framework does not know.
uint32_t KLNTensorDataTypeBitCount(uint64_t dataType);

// Usage flags of a tensor.
enum : uint64_t {
    KLNTensorUsageCompute = 1 << 0,
    KLNTensorUsageRender = 1 << 1,
    KLNTensorUsageMachineLearning = 1 << 2,
};

// What an extents object holds: its rank and a value per dimension, 0 beyond the rank.
struct KLNTensorExtentsInternal {
    uint64_t rank = 0;
    std::array<int64_t, KLNTensorMaxRank> extents{};
};

// A rank and up to 16 extents (element counts or element strides).
class KLNTensorExtents final : public KLNObject {
public:
    static Ref<KLNTensorExtents> initWithRank_extents(uint64_t rank, const int64_t* extents)
    {
        if (rank > KLNTensorMaxRank) return nullptr;
        auto e = Ref<KLNTensorExtents>::adopt(new KLNTensorExtents);
        e->_internal.rank = rank;
        for (uint64_t i = 0; i < rank; ++i) e->_internal.extents[i] = extents ? extents[i] : 0;
        return e;
    }
    uint64_t rank() const { return _internal.rank; }
    // The extent of a dimension; -1 at or beyond the rank.
    int64_t extentAtDimensionIndex(uint64_t i) const { return i < _internal.rank ? _internal.extents[i] : -1; }
    const KLNTensorExtentsInternal& tensorExtentsInternal() const { return _internal; }

private:
    KLNTensorExtents() = default;
    ~KLNTensorExtents() override = default;
    KLNTensorExtentsInternal _internal;
};

// Origin and size of a rectangular part of a tensor.
struct KLNTensorSlice {
    Ref<KLNTensorExtents> origin;
    Ref<KLNTensorExtents> dimensions;
};

struct KLNSizeAndAlign {
    uint64_t size = 0;
    uint64_t align = 0;
};

struct KLNTensorDescriptor {
    Ref<KLNTensorExtents> dimensions;
    Ref<KLNTensorExtents> strides;  // element strides, used by placement in heaps and buffers
    uint64_t dataType = KLNTensorDataTypeFloat32;
    uint64_t usage = 0;
    uint64_t resourceOptions = 0;
    uint64_t storageMode = 0;
    uint64_t cpuCacheMode = 0;
    uint64_t hazardTrackingMode = 0;
    uint64_t resourceIndex = 0;

    // A known data type, rank 0 to 16 with positive extents, and a total size that fits in 64 bits.
    bool validateWithDevice_error(const KLNDevice* device, Ref<KLNError>* error) const;
    // The same, plus strides of the descriptor's rank (first stride 1), an offset aligned to whole bytes of
    // the element type, and every element within bufferLength bytes of the buffer.
    bool validateWithBuffer_offset_error(uint64_t bufferLength, uint64_t offset, Ref<KLNError>* error) const;
};
