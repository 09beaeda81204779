// Top-down builds on a builder: the set-up the build entry runs for a build of kind 0 (the counter block,
// the geometry resource buffer, `GBVHBindings`, the instance arguments and the parameter record of the
// encoding stage, gathered into one `BVHTopDownBuild`), and the encoding of such a record: instance
// conversion, triangle pairing, leaf bounds, node initialisation, the level loop with its batch and split
// kernels, the final kernel, then the SAH-aware wide build or the level-by-level hardware node encoding.
//
// Every level-dependent dispatch is indirect over records earlier kernels write; nothing is read back.
// A refused launch ends the record's encoding (false); nothing after it is encoded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "raytracing/ray_tracing_gpu_builder.h"

struct KLNAccelerationStructureDescriptor;

namespace Tarn {

// Kernels of the top-down build.
inline constexpr uint32_t kBVHKernelTopDownSplit = 140;       // + motion
inline constexpr uint32_t kBVHKernelTopDownBatch = 142;
inline constexpr uint32_t kBVHKernelTopDownBatchBins = 143;   // + motion
inline constexpr uint32_t kBVHKernelTopDownBatchSplit = 145;  // + motion
inline constexpr uint32_t kBVHKernelTopDownBatchCommit = 147; // + motion
inline constexpr uint32_t kBVHKernelTopDownSpatial = 149;
inline constexpr uint32_t kBVHKernelTopDownTemporal = 150;
inline constexpr uint32_t kBVHKernelTopDownInit = 151;
inline constexpr uint32_t kBVHKernelTopDownNodes = 152;
inline constexpr uint32_t kBVHKernelTopDownFragments = 153;
inline constexpr uint32_t kBVHKernelTopDownSubtree = 154;     // + motion
inline constexpr uint32_t kBVHKernelTopDownFinal = 166;       // + motion
inline constexpr uint32_t kBVHKernelTopDownLevel = 168;       // + motion
inline constexpr uint32_t kBVHKernelTopDownClose = 182;

// Byte offsets of the per-level indirect records (24 bytes each) from `GBVHBindings` byte 360.
enum BVHTopDownLevelRecord : uint32_t {
    kBVHTopDownRecordSplit = 0,
    kBVHTopDownRecordLevel = 24,
    kBVHTopDownRecordBatch = 48,
    kBVHTopDownRecordBatchSplit = 72,
    kBVHTopDownRecordSplitKinds = 96,
    kBVHTopDownRecordSubtree = 120,
};

// The 16-byte marker the kernels log under.
#define TARN_BVH_BUILD_DEBUG_MARKER_FIELDS(F) \
    F(debugLogAddress, 0, 0, 64)              \
    F(code, 8, 0, 32)                         \
    F(reserved, 12, 0, 32)
struct BVHBuildDebugMarkerLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(TARN_BVH_BUILD_DEBUG_MARKER_FIELDS)
};

// What the build entry made before the set-up: the instance arrays, the pairing array, the structure's
// identifier and the scratch range.
struct BVHTopDownEntryBuffers {
    RayTracingGPUBuilderGen1::BuilderBuffer instanceAddresses;
    RayTracingGPUBuilderGen1::BuilderBuffer instanceIndices;
    RayTracingGPUBuilderGen1::BuilderBuffer pairingArray;
    uint64_t uniqueIdentifier = 0;
    BVHBuildScratch scratch;
};

// Sets up one top-down build whose scratch layout `scratch` is bound to memory: encodes the counter
// block's kernel 129 and fills `record`. False when that launch was refused (the record is then not to
// be encoded).
template <class S>
bool setupTopDownBuild(RayTracingGPUBuilder<S>& builder, const BVHDescriptor& descriptor,
                       const RayTracingGPUBuilderGen1::TopDownScratchInfo& scratch,
                       GantryKilnAccelerationStructure* destination, const KLNAccelerationStructureDescriptor& api,
                       const BVHTopDownEntryBuffers& entry, BVHTopDownBuild& record);

// Encodes every record of the span in order (callers pass one). Records the entry did not make encode
// nothing.
template <class S>
bool encodeTopDownBuilds(RayTracingGPUBuilder<S>& builder, std::span<BVHTopDownBuild> records);

// The encodings a builder's flush hands its top-down builds to; every other list goes to `rest`.
template <class S>
std::unique_ptr<BVHBatchEncodings> makeBVHTopDownEncodings(RayTracingGPUBuilder<S>& builder, BVHBatchEncodings* rest);

}  // namespace Tarn
