// The last stage of a top-down build: the tree the level loop left in scratch memory becomes the
// hardware's wide BVH in the destination structure. Builds with the SAH-aware wide build collapse their
// binary tree into 8-wide nodes (variant A); the others encode their nodes level by level (variant B).
// This header holds the choices the CPU makes for variant B (kernels by kind, thread factors) and the
// threadgroup memory of its level and post kernels.
#pragma once

#include <cstdint>

#include "raytracing/bvh_descriptor.h"

namespace Tarn {

// The kernels of the hardware node encoding and their thread factors: E the leaf kernel, P the post
// kernel with factor S', K0 to K3 the level kernels with factor S; F: the level kernels size their
// threadgroup memory from the leaf-memory table. `instanceKind` 0: none written.
struct BVHTopDownEncodeKernels {
    uint32_t leaf = 2;
    uint32_t instanceKind = 0;
    uint32_t post = 0;
    uint32_t postFactor = 1;
    uint32_t start = 23, level = 25, levelPrefix = 26, levelEnd = 27;
    uint32_t levelFactor = 8;
    bool table = true;
};
// `generationOverride` is the builder's generation override (0 when none).
BVHTopDownEncodeKernels bvhTopDownEncodeKernels(const BVHDescriptor& d, int32_t generationOverride);

// Bytes of leaf memory per mode (encode byte 394, or 2 for motion).
inline constexpr uint32_t kBVHTopDownLeafMemory[4] = {800, 1440, 1120, 1440};

// The level kernels' threadgroup memory (index 0, and encode bytes 478): from encode bytes 394 (memory
// mode) and 403 (leaf-memory mode).
uint32_t bvhTopDownLevelThreadgroupMemory(const BVHDescriptor& d, const BVHTopDownEncodeKernels& k, uint8_t memoryMode,
                                          uint8_t leafMemoryMode);
// The post kernel's threadgroup memory (encode bytes 480): also from encode byte 393 (QTB tables bound)
// and the builder's generation.
uint32_t bvhTopDownPostThreadgroupMemory(const BVHDescriptor& d, const BVHTopDownEncodeKernels& k, uint8_t qtb,
                                         uint8_t memoryMode, uint8_t leafMemoryMode, int32_t generation);

// The instance conversion kernel of an instance build (16 to 22) and whether its descriptor type ignores
// a motion transform type the descriptor sets; 0 for types without one.
struct BVHInstanceConversion {
    uint32_t kernel = 0;
    bool ignoresMotionTransformType = false;
};
BVHInstanceConversion bvhTopDownInstanceConversion(const BVHDescriptor& d);
inline constexpr const char* kBVHMotionTransformTypeIgnored = "Tarn: Motion transform type is not respected for this leaf type\n";

}  // namespace Tarn
