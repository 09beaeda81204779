// Tensors: N-dimensional views of typed elements in a buffer. The core object writes the tensor's
// 256-byte hardware descriptor into a slot of the device's tensor-state pool (the slot number is the
// tensor's resource identifier); the CPU copies rectangular slices in and out.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "platform/system/record_fields.h"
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

// The 256-byte hardware tensor descriptor. Values wider than 32 bits are split into a low 32-bit part
// and a 16-bit part with bits 32-47: extents of dimensions 0-3 at 16 + 4k and 48 + 2k, of 4-15 at
// 64 + 4(k - 4) and 156 + 2(k - 4); byte strides of dimensions 1-3 at 32 + 4(k - 1) and 56 + 2(k - 1),
// of 4-14 at 112 + 4(k - 4) and 180 + 2(k - 4); dimension 0's byte stride whole at 202.
struct TensorDescriptorLayout {
    static constexpr size_t kSize = 256;
#define TARN_TENSOR_EXTENT_FIELDS(F)                                                                   \
    F(extent0Low, 16, 0, 32) F(extent1Low, 20, 0, 32) F(extent2Low, 24, 0, 32) F(extent3Low, 28, 0, 32)  \
    F(extent0High, 48, 0, 16) F(extent1High, 50, 0, 16) F(extent2High, 52, 0, 16) F(extent3High, 54, 0, 16) \
    F(extent4Low, 64, 0, 32) F(extent5Low, 68, 0, 32) F(extent6Low, 72, 0, 32) F(extent7Low, 76, 0, 32)  \
    F(extent8Low, 80, 0, 32) F(extent9Low, 84, 0, 32) F(extent10Low, 88, 0, 32) F(extent11Low, 92, 0, 32) \
    F(extent12Low, 96, 0, 32) F(extent13Low, 100, 0, 32) F(extent14Low, 104, 0, 32)                    \
    F(extent15Low, 108, 0, 32)                                                                          \
    F(extent4High, 156, 0, 16) F(extent5High, 158, 0, 16) F(extent6High, 160, 0, 16)                    \
    F(extent7High, 162, 0, 16) F(extent8High, 164, 0, 16) F(extent9High, 166, 0, 16)                    \
    F(extent10High, 168, 0, 16) F(extent11High, 170, 0, 16) F(extent12High, 172, 0, 16)                 \
    F(extent13High, 174, 0, 16) F(extent14High, 176, 0, 16) F(extent15High, 178, 0, 16)
#define TARN_TENSOR_STRIDE_FIELDS(F)                                                                   \
    F(stride1Low, 32, 0, 32) F(stride2Low, 36, 0, 32) F(stride3Low, 40, 0, 32)                          \
    F(stride1High, 56, 0, 16) F(stride2High, 58, 0, 16) F(stride3High, 60, 0, 16)                       \
    F(stride4Low, 112, 0, 32) F(stride5Low, 116, 0, 32) F(stride6Low, 120, 0, 32)                       \
    F(stride7Low, 124, 0, 32) F(stride8Low, 128, 0, 32) F(stride9Low, 132, 0, 32)                       \
    F(stride10Low, 136, 0, 32) F(stride11Low, 140, 0, 32) F(stride12Low, 144, 0, 32)                    \
    F(stride13Low, 148, 0, 32) F(stride14Low, 152, 0, 32)                                               \
    F(stride4High, 180, 0, 16) F(stride5High, 182, 0, 16) F(stride6High, 184, 0, 16)                    \
    F(stride7High, 186, 0, 16) F(stride8High, 188, 0, 16) F(stride9High, 190, 0, 16)                    \
    F(stride10High, 192, 0, 16) F(stride11High, 194, 0, 16) F(stride12High, 196, 0, 16)                 \
    F(stride13High, 198, 0, 16) F(stride14High, 200, 0, 16)
#define TARN_TENSOR_DESCRIPTOR_FIELDS(F) \
    F(address, 0, 0, 64)                 \
    F(typeCode, 45, 3, 5)                \
    F(stride0, 202, 0, 64)               \
    F(rank, 210, 0, 8)                   \
    F(reserved211, 211, 0, 64)           \
    F(bytesPerElement, 219, 0, 8)        \
    TARN_TENSOR_EXTENT_FIELDS(F)         \
    TARN_TENSOR_STRIDE_FIELDS(F)
    SYS_RECORD_FIELDS(TARN_TENSOR_DESCRIPTOR_FIELDS)
#undef TARN_TENSOR_DESCRIPTOR_FIELDS
#undef TARN_TENSOR_STRIDE_FIELDS
#undef TARN_TENSOR_EXTENT_FIELDS
    // The split fields of dimension k, by their place in the table (extents 0-15, strides 1-14).
    static constexpr const SysRecordField& extentLow(uint32_t k) { return fields[6 + (k < 4 ? k : 8 + (k - 4))]; }
    static constexpr const SysRecordField& extentHigh(uint32_t k) { return fields[6 + (k < 4 ? 4 + k : 20 + (k - 4))]; }
    static constexpr const SysRecordField& strideLow(uint32_t k) { return fields[38 + (k < 4 ? k - 1 : 6 + (k - 4))]; }
    static constexpr const SysRecordField& strideHigh(uint32_t k) { return fields[38 + (k < 4 ? 2 + k : 17 + (k - 4))]; }
};
static_assert(TensorDescriptorLayout::extentLow(15).byteOffset == 108 && TensorDescriptorLayout::extentHigh(4).byteOffset == 156);
static_assert(TensorDescriptorLayout::strideLow(14).byteOffset == 152 && TensorDescriptorLayout::strideHigh(3).byteOffset == 60);
static_assert(TensorDescriptorLayout::strideHigh(14).byteOffset == 200 && TensorDescriptorLayout::extentHigh(3).byteOffset == 54);
static_assert(sysRecordFieldsValid(TensorDescriptorLayout::fields, TensorDescriptorLayout::kSize));

using TensorDescriptorRecord = SysRecord<TensorDescriptorLayout>;

// The descriptor decoded; dimensions at or beyond the rank are not written.
struct TensorDescriptor {
    static constexpr uint32_t kSize = TensorDescriptorLayout::kSize;
    uint64_t gpuAddress = 0;  // of the first element
    uint32_t rank = 0;
    TarnTensorDataType typeCode = 0;
    uint8_t bytesPerElement = 0;
    std::array<uint64_t, 16> extents{};
    std::array<uint64_t, 16> byteStrides{};

    TensorDescriptorRecord pack() const;
    static TensorDescriptor unpack(const TensorDescriptorRecord& record);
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
