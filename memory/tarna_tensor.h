// Tensors: N-dimensional views of typed elements in a buffer. The core object writes the tensor's
// 256-byte hardware descriptor into a slot of the device's tensor-state pool (the slot number is the
// tensor's resource identifier); the CPU copies rectangular slices in and out.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "memory/tarna_buffer.h"
#include "memory/tarna_mempool_template.h"
#include "platform/gantry/tensor.h"
#include "platform/kiln/tensor.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyTensor;

namespace Tarn {

// The core's element type codes (TarnTensorDataType); 31 for an API type without one.
using TarnTensorDataType = uint8_t;
inline constexpr TarnTensorDataType kTensorDataTypeUnsupported = 31;
inline constexpr uint32_t kTensorDataTypeCodeCount = 25;
inline constexpr uint32_t kTensorMaxDescribedRank = 15;

namespace TensorStateFields {
extern const uint8_t kTensorDataTypeBitSize[kTensorDataTypeCodeCount];
extern const uint8_t kTensorDataTypeSize[kTensorDataTypeCodeCount];
extern const uint8_t kTensorDataTypeAlignment[kTensorDataTypeCodeCount];
}  // namespace TensorStateFields

TarnTensorDataType tensorDataTypeCode(uint64_t apiDataType);
// The API value of a code (0 for codes without one).
uint64_t dataType(TarnTensorDataType code);
bool isPackedTensorDataType(TarnTensorDataType code);
// Bits per element used to convert strides of packed codes.
uint32_t packedTensorDataTypeBits(TarnTensorDataType code);
inline uint32_t tensorBits(TarnTensorDataType c) { return c < kTensorDataTypeCodeCount ? TensorStateFields::kTensorDataTypeBitSize[c] : 0; }
inline uint32_t tensorBytes(TarnTensorDataType c) { return c < kTensorDataTypeCodeCount ? TensorStateFields::kTensorDataTypeSize[c] : 0; }
inline uint32_t tensorAlignment(TarnTensorDataType c) { return c < kTensorDataTypeCodeCount ? TensorStateFields::kTensorDataTypeAlignment[c] : 0; }

// The 256-byte hardware tensor descriptor, decoded. Values wider than 32 bits are split into a low
// 32-bit part and a 16-bit part with bits 32-47; dimensions at or beyond the rank are not written.
struct TensorDescriptor {
    static constexpr uint32_t kSize = 256;
    uint64_t gpuAddress = 0;  // of the first element
    uint32_t rank = 0;
    TarnTensorDataType typeCode = 0;
    uint8_t bytesPerElement = 0;
    std::array<uint64_t, 16> extents{};
    std::array<uint64_t, 16> byteStrides{};

    // Byte offsets of the split fields of dimension k.
    static uint32_t extentLowOffset(uint32_t k) { return k < 4 ? 16 + 4 * k : 64 + 4 * (k - 4); }
    static uint32_t extentHighOffset(uint32_t k) { return k < 4 ? 48 + 2 * k : 156 + 2 * (k - 4); }
    static uint32_t strideLowOffset(uint32_t k) { return k < 4 ? 32 + 4 * (k - 1) : 112 + 4 * (k - 4); }  // k >= 1
    static uint32_t strideHighOffset(uint32_t k) { return k < 4 ? 56 + 2 * (k - 1) : 180 + 2 * (k - 4); }  // k >= 1
    static constexpr uint32_t kAddressOffset = 0, kTypeOffset = 45, kStride0Offset = 202, kRankOffset = 210,
                              kZeroOffset = 211, kBytesPerElementOffset = 219;

    void pack(uint8_t (&bytes)[kSize]) const;
    static TensorDescriptor unpack(const uint8_t (&bytes)[kSize]);
};

class Tensor {
public:
    // Takes a slot of the tensor-state pool (the resource index when non-zero) and writes the
    // descriptor. Null when no slot can be had or the slot has no storage.
    static std::unique_ptr<Tensor> create(TensorStateMempool& pool, uint64_t gpuAddress, uint8_t* cpuAddress,
                                          uint64_t length, uint32_t rank, const int64_t* extents,
                                          const int64_t* elementStrides, uint64_t elementOffset,
                                          TarnTensorDataType type, TarnSorrelFamilyTensor* apiTensor,
                                          uint32_t resourceIndex);
    ~Tensor();
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    // Element stride of a dimension as the descriptor gives it back (stride 0 is 1 for packed codes).
    uint64_t elementStride(uint32_t k) const;
    // Copies a slice between host memory (element strides h) and the tensor. False (nothing copied) for
    // a slice of another rank or outside the tensor.
    bool copySlice(const int64_t* origin, const int64_t* dims, uint32_t sliceRank, void* host, const int64_t* hostStrides,
                   uint32_t hostRank, bool toTensor);

    uint64_t gpuAddress() const { return _gpuAddress; }
    uint8_t* cpuAddress() const { return _cpuAddress; }
    uint64_t length() const { return _length; }
    TarnTensorDataType typeCode() const { return _type; }
    uint64_t elementOffset() const { return _elementOffset; }
    uint32_t slot() const { return _slot.index(); }
    uint32_t slotCount() const { return 1; }
    bool fixedSlot() const { return _slot.fixed(); }
    const TensorDescriptor& descriptor() const { return _descriptor; }

private:
    Tensor() = default;

    uint64_t _gpuAddress = 0;
    uint8_t* _cpuAddress = nullptr;
    uint64_t _length = 0;
    TarnTensorDataType _type = 0;
    uint64_t _elementOffset = 0;
    MempoolCore::RangeAllocation _slot;
    TensorStateMempool* _pool = nullptr;
    TarnSorrelFamilyTensor* _apiTensor = nullptr;
    TensorDescriptor _descriptor;
};

namespace HAL300 {
using Tensor = Tarn::Tensor;
}

// Strides and length of a tensor the device makes with its own buffer. `length` covers every byte a
// slice copy of the whole tensor touches (packed types round up to whole alignment units).
struct TensorLayout {
    std::array<int64_t, 16> strides{};
    uint64_t length = 0;
};
bool computeTensorLayout(uint32_t rank, const int64_t* extents, TarnTensorDataType type, uint64_t usage,
                         TensorLayout* out);
// Size and alignment for placing a tensor of the descriptor's own strides in a heap.
KLNSizeAndAlign tensorSizeAndAlign(const KLNTensorDescriptor& descriptor);

}  // namespace Tarn

class TarnSorrelFamilyTensor final : public GantryKilnTensor {
public:
    static TarnSorrelFamilyTensor* alloc() { return new TarnSorrelFamilyTensor; }

    // Every initialiser consumes the allocation's reference: on failure the object is released and nullptr
    // returned (no instance variable written).
    TarnSorrelFamilyTensor* initWithDevice_length_rank_dims_strides_offset_dataType_usage(
        TarnSorrelFamilyDevice* device, uint64_t length, uint32_t rank, const int64_t* dims, const int64_t* strides,
        uint64_t offset, Tarn::TarnTensorDataType dataType, uint64_t usage);
    TarnSorrelFamilyTensor* initWithDevice_length_rank_dims_strides_offset_dataType_usage_resourceIndex_storageMode_resourceOptions(
        TarnSorrelFamilyDevice* device, uint64_t length, uint32_t rank, const int64_t* dims, const int64_t* strides,
        uint64_t offset, Tarn::TarnTensorDataType dataType, uint64_t usage, uint32_t resourceIndex, uint64_t storageMode,
        uint64_t resourceOptions);
    TarnSorrelFamilyTensor* initWithBuffer_device_rank_dims_strides_offset_dataType_usage_resourceIndex(
        TarnSorrelFamilyBuffer* buffer, TarnSorrelFamilyDevice* device, uint32_t rank, const int64_t* dims,
        const int64_t* strides, uint64_t offset, Tarn::TarnTensorDataType dataType, uint64_t usage,
        uint32_t resourceIndex);

private:
    // Places the tensor over the buffer and makes its state; on failure this object is released.
    bool attachStorage(TarnSorrelFamilyBuffer* buffer, TarnSorrelFamilyDevice* device, uint32_t rank,
                       const int64_t* dims, const int64_t* strides, uint64_t offset, Tarn::TarnTensorDataType dataType,
                       uint64_t usage, uint32_t resourceIndex);

public:
    void replaceSliceOrigin_sliceDimensions_withBytes_strides(const KLNTensorExtents* origin,
                                                              const KLNTensorExtents* dims, const void* bytes,
                                                              const KLNTensorExtents* strides);
    void replaceSlice_withBytes_strides(const KLNTensorSlice& slice, const void* bytes, const KLNTensorExtents* strides);
    void getBytes_strides_fromSliceOrigin_sliceDimensions(void* bytes, const KLNTensorExtents* strides,
                                                          const KLNTensorExtents* origin, const KLNTensorExtents* dims);
    void getBytes_strides_fromSlice(void* bytes, const KLNTensorExtents* strides, const KLNTensorSlice& slice);

    Ref<KLNTensorExtents> dimensions() const;
    Ref<KLNTensorExtents> strides() const;
    uint64_t offset() const;
    uint64_t bufferOffset() const { return offset(); }
    uint64_t dataType() const;
    uint64_t resourceIndex() const { return _impl ? _impl->slot() : 0; }
    uint64_t gpuResourceID() const { return resourceIndex(); }
    uint64_t usage() const { return _usage; }
    TarnSorrelFamilyBuffer* buffer() const { return _buffer.get(); }
    TarnSorrelFamilyBuffer* internalKLNBuffer() const { return _internalKLNBuffer.get(); }
    Tarn::Tensor* impl() const { return _impl.get(); }

private:
    TarnSorrelFamilyTensor() = default;
    ~TarnSorrelFamilyTensor() override;
    void copy(const KLNTensorExtents* origin, const KLNTensorExtents* dims, void* bytes, const KLNTensorExtents* strides,
              bool toTensor, const char* method);

    std::unique_ptr<Tarn::Tensor> _impl;
    Ref<TarnSorrelFamilyBuffer> _internalKLNBuffer;
    Ref<TarnSorrelFamilyBuffer> _buffer;
    uint64_t _usage = 0;
};
