// The encoding of the two bottom-up builds: small builds, where one threadgroup of 512 threads builds a
// whole structure (one dispatch per build, or one dispatch of one threadgroup per build for a group of
// builds of one sort-key class), and medium builds, the clustered build over many threadgroups whose
// later stages the GPU sizes through the build's indirect-argument block.
//
// Both are called inside an open virtual substream and leave it open; they keep no state. A refused
// launch ends the record's encoding (false), and nothing after it is encoded.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "raytracing/ray_tracing_gpu_builder.h"

namespace Tarn {

// Kernels of the bottom-up builds.
inline constexpr uint32_t kBVHKernelSmallBuild = 69;          // + sort-key class: one build per dispatch
inline constexpr uint32_t kBVHKernelSmallBuildBatched = 72;   // + sort-key class: one threadgroup per build
inline constexpr uint32_t kBVHKernelCompactionMetadata = 75;
inline constexpr uint32_t kBVHKernelLeafEncode = 76;
inline constexpr uint32_t kBVHKernelMediumFirst = 77;
inline constexpr uint32_t kBVHKernelMediumLast = 95;
// Threads of the threadgroup that builds one small structure.
inline constexpr uint32_t kBVHSmallBuildThreads = 512;

// Byte offsets of the records of the indirect-argument block (24 bytes each) the kernels read.
enum BVHIndirectBlockRecord : uint32_t {
    kBVHBlockLeafEncode = 0,
    kBVHBlockCompaction = 24,
    kBVHBlockKernel92 = 48,
    kBVHBlockKernel86 = 72,  // also kernel 93 on the sort path
    kBVHBlockKernel87 = 96,
    kBVHBlockKernel88 = 120,
    kBVHBlockKernel90 = 144,
    kBVHBlockKernel89 = 168,
    kBVHBlockKernel84 = 216,  // also kernel 94 on the binned path
    kBVHBlockKernel95 = 240,
    kBVHBlockKernel85 = 264,
    kBVHBlockClusterBuild = 288,
    kBVHBlockKernel78 = 312,
};

// Encodes the small builds of one span: `pipelineConfig` 4 encodes them one by one (each by its own
// sort-key class); any other value encodes a span of two or more as one batched dispatch of kernel
// 72 + `keyClass`. Records the build entry did not make encode nothing.
template <class S>
bool encodeBuildSmallBVHs(RayTracingGPUBuilder<S>& builder, std::span<BVHSmallBuild> records, uint32_t keyClass,
                          uint32_t pipelineConfig);
// Encodes the first record of the span.
template <class S>
bool encodeBuildMediumBVHs(RayTracingGPUBuilder<S>& builder, std::span<BVHMediumBuild> records);

// The encodings a builder's flush hands its small and medium builds to.
template <class S>
std::unique_ptr<BVHBatchEncodings> makeBVHBuildEncodings(RayTracingGPUBuilder<S>& builder);

}  // namespace Tarn
