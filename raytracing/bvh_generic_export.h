// Export of a built structure's BVH into the generic, versioned layout of eight client buffers (header,
// inner nodes, leaf nodes, primitives, geometries, instance transforms, per-primitive data, control
// points), the query of the eight sizes, and the structure's traversal depth. The CPU only plans: every
// value is computed and written by the BVH kernels, which read the structure at slot 7 (slot 0 for the
// sizes and the depth) and the version at slot 8.
//
// Kernel contract the plan relies on: the first export kernel fills the export work record's four thread
// counts; the sizes kernel writes the 64-byte sizes record; kernel 55 stores the depth at its slot-1
// address. The operations keep no state; the caller resolves addresses, makes the memory resident and
// flushes the builder's deferred batches first. A refused launch ends the encoding (false).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/system/record_fields.h"
#include "raytracing/bvh_dispatch_helpers.h"
#include "raytracing/ray_tracing_gpu_builder.h"

class KLNGenericBVHBufferSizesSPI;
class KLNGenericBVHBuffersSPI;

namespace Tarn {

// The sizes record the sizes kernel writes, in the order of the request's setters.
#define TARN_BVH_GENERIC_SIZES_FIELDS(F) \
    F(headerBufferSize, 0, 0, 64)        \
    F(innerNodeBufferSize, 8, 0, 64)     \
    F(leafNodeBufferSize, 16, 0, 64)     \
    F(primitiveBufferSize, 24, 0, 64)    \
    F(geometryBufferSize, 32, 0, 64)     \
    F(instanceTransformBufferSize, 40, 0, 64) \
    F(perPrimitiveDataBufferSize, 48, 0, 64)  \
    F(controlPointBufferSize, 56, 0, 64)
struct BVHGenericSizesLayout {
    static constexpr size_t kSize = 64;
    SYS_RECORD_FIELDS(TARN_BVH_GENERIC_SIZES_FIELDS)
};
static_assert(sysRecordFieldsValid(BVHGenericSizesLayout::fields, BVHGenericSizesLayout::kSize));

// The export work record (48 bytes, filled by the first export kernel): the thread counts the later
// dispatches read on the GPU.
#define TARN_BVH_GENERIC_EXPORT_WORK_FIELDS(F) \
    F(passFirstThreads, 8, 0, 32)              \
    F(passThirdThreads, 16, 0, 32)             \
    F(lastExportThreads, 20, 0, 32)            \
    F(tailThreads, 44, 0, 32)
struct BVHGenericExportWorkLayout {
    static constexpr size_t kSize = 48;
    SYS_RECORD_FIELDS(TARN_BVH_GENERIC_EXPORT_WORK_FIELDS)
};
static_assert(sysRecordFieldsValid(BVHGenericExportWorkLayout::fields, BVHGenericExportWorkLayout::kSize));

// What the export's copies read of the structure: the offset of its counts region and the offsets of its
// per-primitive data and control points (from the structure's start), and in the counts region the
// control-point count (16 bytes each) and the per-primitive-data word count (4 bytes each).
#define TARN_BVH_GENERIC_EXPORT_STRUCTURE_FIELDS(F) \
    F(countsRegionOffset, 112, 0, 64)               \
    F(primitiveDataOffset, 136, 0, 64)              \
    F(controlPointOffset, 152, 0, 64)
struct BVHGenericExportStructureLayout {
    static constexpr size_t kSize = 160;
    SYS_RECORD_FIELDS(TARN_BVH_GENERIC_EXPORT_STRUCTURE_FIELDS)
};
static_assert(sysRecordFieldsValid(BVHGenericExportStructureLayout::fields, BVHGenericExportStructureLayout::kSize));
#define TARN_BVH_GENERIC_EXPORT_COUNTS_FIELDS(F) \
    F(controlPointCount, 8, 0, 32)               \
    F(primitiveDataWordCount, 40, 0, 64)
struct BVHGenericExportCountsLayout {
    static constexpr size_t kSize = 48;
    SYS_RECORD_FIELDS(TARN_BVH_GENERIC_EXPORT_COUNTS_FIELDS)
};
static_assert(sysRecordFieldsValid(BVHGenericExportCountsLayout::fields, BVHGenericExportCountsLayout::kSize));

// ---- versions, kernels and slots ----

// The generic layout versions the export writes: 0x100 to 0x105.
inline constexpr uint64_t kBVHGenericVersionFirst = 0x100;
inline constexpr uint32_t kBVHGenericVersionCount = 6;
// Kernels by the version's index v: sizes 36 + v, first export kernel 30 + v, last export kernel 46 + v.
inline constexpr uint32_t kBVHKernelGenericSizes = 36;
inline constexpr uint32_t kBVHKernelGenericExportFirst = 30;
inline constexpr uint32_t kBVHKernelGenericExportLast = 46;
// The other kernels of the export, named by where they run (what each computes is the kernels' own):
// the two that close the first step and every pass, the three of a pass in order, the one after the last
// export kernel and the closing one after the copies.
inline constexpr uint32_t kBVHKernelGenericStepCloseA = 43;
inline constexpr uint32_t kBVHKernelGenericStepCloseB = 44;
inline constexpr uint32_t kBVHKernelGenericPassFirst = 45;
inline constexpr uint32_t kBVHKernelGenericPassSecond = 42;
inline constexpr uint32_t kBVHKernelGenericPassThird = 52;
inline constexpr uint32_t kBVHKernelGenericTail = 54;
inline constexpr uint32_t kBVHKernelGenericClosing = 53;
inline constexpr uint32_t kBVHKernelTraversalDepth = 55;
// Passes of the export's level loop, whatever the structure's size.
inline constexpr uint32_t kBVHGenericExportPasses = 31;

inline constexpr uint32_t kBVHGenericDebugLogSlot = 4;
inline constexpr uint32_t kBVHGenericStructureSlot = 7;
inline constexpr uint32_t kBVHGenericVersionSlot = 8;
inline constexpr uint32_t kBVHGenericWorkSlot = 9;
// The eight output buffers take slots 10 to 17, in the order of BVHGenericPart.
inline constexpr uint32_t kBVHGenericFirstOutputSlot = 10;

enum BVHGenericPart : uint32_t {
    kBVHGenericHeader = 0,
    kBVHGenericInnerNodes,
    kBVHGenericLeafNodes,
    kBVHGenericPrimitives,
    kBVHGenericGeometries,
    kBVHGenericInstanceTransforms,
    kBVHGenericPerPrimitiveData,
    kBVHGenericControlPoints,
    kBVHGenericPartCount
};

// The version's index v (0 to 5); nullopt for any other version.
std::optional<uint32_t> bvhGenericVersionIndex(uint64_t version);

// Tunables of the export; the values of this system. Tests change them through `bvhGenericExportTunables()`.
struct BVHGenericExportTunables {
    bool verify = false;  // attach a debug log printed when the command buffer completes
};
BVHGenericExportTunables& bvhGenericExportTunables();

// ---- operations ----

// One thread of the sizes kernel of version index v: the structure at slot 0 (its memory, with its
// buffer's allocation record), the 64-byte result at slot 1 (an address alone).
bool encodeBVHGenericSizes(ClassicRayTracingGPUBuilder& builder, uint32_t v, const BVHBuilderBuffer& structure,
                           uint64_t resultAddress);
// The sizes record's eight values sent to the request's setters, header first. Nothing for a record
// shorter than 64 bytes.
void bvhDeliverGenericSizes(std::span<const uint8_t> record, KLNGenericBVHBufferSizesSPI& request);

// One output buffer of an export: the request's buffer at its offset (address, remaining length,
// allocation record), or none for a nil buffer (or a resource that is no buffer), which is copied nothing.
// A nil buffer binds the classic context's null binding, and on the newer builder its offset alone.
struct BVHGenericOutput {
    std::optional<BVHBuilderBuffer> buffer;
    uint64_t offset = 0;
};
using BVHGenericOutputs = std::array<BVHGenericOutput, kBVHGenericPartCount>;
// The request's eight buffers at their offsets, in the order of BVHGenericPart.
BVHGenericOutputs bvhGenericOutputs(const KLNGenericBVHBuffersSPI& request);
// The export of version `version` (its index v) from the structure, every kernel on the builder's context in
// order; false when a launch or copy is refused (the rest is not encoded). The caller flushes the builder first.
template <class S>
bool encodeBVHGenericExport(RayTracingGPUBuilder<S>& builder, uint32_t v, uint64_t version, const BVHBuilderBuffer& structure,
                            const BVHGenericOutputs& outputs);

// One thread of kernel 55: the structure at slot 0, the destination at slot 1 (an address alone).
bool encodeBVHTraversalDepth(ClassicRayTracingGPUBuilder& builder, const BVHBuilderBuffer& structure,
                             uint64_t destinationAddress);

}  // namespace Tarn
