#include "platform/kiln/tensor.h"

uint32_t KLNTensorDataTypeBitCount(uint64_t dataType)
{
    switch (dataType) {
    case KLNTensorDataTypeFloat32:
    case KLNTensorDataTypeUInt32:
    case KLNTensorDataTypeInt32: return 32;
    case KLNTensorDataTypeFloat16:
    case KLNTensorDataTypeBFloat16:
    case KLNTensorDataTypeUInt16:
    case KLNTensorDataTypeInt16: return 16;
    case KLNTensorDataTypeUInt8:
    case KLNTensorDataTypeInt8: return 8;
    case KLNTensorDataTypeUInt4:
    case KLNTensorDataTypeInt4: return 4;
    default: return 0;
    }
}

namespace {

bool fail(Ref<KLNError>* error, int64_t code, const char* message)
{
    KLNSetError(error, KLNTensorErrorDomain, code, message);
    return false;
}

}  // namespace

bool KLNTensorDescriptor::validateWithDevice_error(const KLNDevice*, Ref<KLNError>* error) const
{
    if (!dimensions) return fail(error, KLNTensorErrorInvalidDescriptor, "Tensor descriptor has no dimensions");
    const uint32_t bits = KLNTensorDataTypeBitCount(dataType);
    if (!bits) return fail(error, KLNTensorErrorInvalidDescriptor, "Unsupported tensor data type");
    // Total bits of the dense tensor must fit in 64 bits (with room for padding of the first dimension).
    unsigned __int128 total = bits;
    for (uint64_t i = 0; i < dimensions->rank(); ++i) {
        int64_t e = dimensions->extentAtDimensionIndex(i);
        if (e <= 0) return fail(error, KLNTensorErrorInvalidDescriptor, "Tensor extents must be positive");
        total *= static_cast<uint64_t>(e) + (i == 0 ? 512 : 0);
        if (total >> 62) return fail(error, KLNTensorErrorInvalidDescriptor, "Tensor is too large");
    }
    return true;
}

bool KLNTensorDescriptor::validateWithBuffer_offset_error(uint64_t bufferLength, uint64_t offset,
                                                         Ref<KLNError>* error) const
{
    if (!validateWithDevice_error(nullptr, error)) return false;
    const uint64_t rank = dimensions->rank();
    if (!strides || strides->rank() != rank)
        return fail(error, KLNTensorErrorInvalidBuffer, "Tensor strides must have the rank of the dimensions");
    if (rank && strides->extentAtDimensionIndex(0) != 1)
        return fail(error, KLNTensorErrorInvalidBuffer, "The first tensor stride must be 1");
    const uint32_t bits = KLNTensorDataTypeBitCount(dataType);
    if ((offset * 8) % bits) return fail(error, KLNTensorErrorInvalidBuffer, "Tensor offset is not element aligned");
    // Highest element index the tensor addresses, then the bytes it needs.
    unsigned __int128 last = 0;
    for (uint64_t i = 0; i < rank; ++i) {
        int64_t s = strides->extentAtDimensionIndex(i);
        if (s <= 0) return fail(error, KLNTensorErrorInvalidBuffer, "Tensor strides must be positive");
        last += static_cast<unsigned __int128>(dimensions->extentAtDimensionIndex(i) - 1) * static_cast<uint64_t>(s);
        if (last >> 62) return fail(error, KLNTensorErrorInvalidBuffer, "Tensor is too large");
    }
    unsigned __int128 need = offset + ((last + 1) * bits + 7) / 8;
    if (offset > bufferLength || need > bufferLength)
        return fail(error, KLNTensorErrorInvalidBuffer, "Tensor does not fit in the buffer");
    return true;
}
