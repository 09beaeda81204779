// Tensor slice copies on the kernel blit engine: one dispatch of the driver's tensor blit kernel per
// copy, one thread per element (or per packed unit of a sub-byte type), the geometry of both slices in
// one argument record.
#pragma once

#include <cstdint>
#include <span>

#include "memory/tarna_tensor.h"
#include "platform/system/record_fields.h"

struct KLNTensorSlice;
class KLNResource;

namespace Tarn {

class BlitContext;

// The kernel's argument record. The six arrays hold one 64-bit entry per dimension (entry i at
// `entry(field, i)`).
struct TensorBlitArgumentsLayout {
    static constexpr uint32_t kSize = 784;
    static constexpr uint32_t kMaxRank = 16;
    static constexpr SysRecordField sourceOrigin{"sourceOrigin", 0, 0, 64};
    static constexpr SysRecordField destinationOrigin{"destinationOrigin", 128, 0, 64};
    static constexpr SysRecordField sourceStride{"sourceStride", 256, 0, 64};
    static constexpr SysRecordField destinationStride{"destinationStride", 384, 0, 64};
    // Entry i: the product of the slice's dimensions 0 to i.
    static constexpr SysRecordField sourceRunningSize{"sourceRunningSize", 512, 0, 64};
    static constexpr SysRecordField destinationRunningSize{"destinationRunningSize", 640, 0, 64};
    // Bytes per element, or per packed unit of a sub-byte type.
    static constexpr SysRecordField elementSize{"elementSize", 768, 0, 32};
    static constexpr SysRecordField rank{"rank", 772, 0, 32};
    static constexpr SysRecordField sourceRank{"sourceRank", 776, 0, 32};
    static constexpr SysRecordField destinationRank{"destinationRank", 780, 0, 32};
    static constexpr SysRecordField entry(const SysRecordField& first, uint32_t i)
    {
        return sysRenamedField(first.name, first, 8 * i);
    }
};

// One side of a copy: its tensor and its slice.
struct TensorBlitSide {
    uint64_t base = 0;           // the tensor's GPU base address
    uint64_t elementOffset = 0;  // of the tensor in its buffer
    TarnTensorDataType type = 0;
    uint32_t tensorRank = 0;
    uint64_t elementStrides[TensorBlitArgumentsLayout::kMaxRank] = {};
    uint32_t sliceRank = 0;
    uint64_t origin[TensorBlitArgumentsLayout::kMaxRank] = {};
    uint64_t dimensions[TensorBlitArgumentsLayout::kMaxRank] = {};
};

struct TensorBlitPlan {
    uint64_t sourceAddress = 0, destinationAddress = 0;
    uint64_t threads = 0;
};

// Writes the named fields of the record (only those) and the plan. False, with the record possibly
// partly written, when nothing is to be dispatched: a rank-0 slice of a tensor that is not a scalar, a
// slice of more dimensions than the record holds, or a data type without sizes.
bool planTensorBlit(const TensorBlitSide& source, const TensorBlitSide& destination, std::span<uint8_t> record,
                    TensorBlitPlan* plan);

// ---- one side of a tensor copy for other encoders
// The side of a copy from a tensor of this driver and its slice; false when the resource is not one.
bool tensorBlitSideOf(KLNResource* tensor, const KLNTensorSlice& slice, TensorBlitSide& side);
// ---- end of one side of a tensor copy

// Encodes the copy on the kernel engine. Resources that are not tensors of this driver are reported
// and nothing is encoded.
void copyTensorSlice(BlitContext& kernel, KLNResource* source, const KLNTensorSlice& sourceSlice,
                     KLNResource* destination, const KLNTensorSlice& destinationSlice);

}  // namespace Tarn
