// The GPU acceleration-structure builder: its choice of hardware BVH format generation, the size of a
// hardware BVH and the layout of a build's scratch memory.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "raytracing/bvh_descriptor.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

class ComputePipeline;
class Device;

class RayTracingGPUBuilderGen1 {
public:
    // Generation 3 unless the process-wide override is above 0.
    static uint32_t getSelectedRiaBvhGen()
    {
        const int32_t o = riaBvhGenOverride().load(std::memory_order_relaxed);
        return o > 0 ? static_cast<uint32_t>(o) : 3;
    }
    // The override, 0 until set (tests and tuning).
    static std::atomic<int32_t>& riaBvhGenOverride()
    {
        static std::atomic<int32_t> value{0};
        return value;
    }

    // A span of GPU memory the builder hands to its kernels.
    struct BuilderBuffer {
        uint64_t gpuAddress = 0;
        uint8_t* cpuAddress = nullptr;
        uint64_t length = 0;
        const void* resource = nullptr;  // the memory's kernel allocation record, or null
    };

    struct ScratchAllocator;

    // One scratch array: lane 0 to 3 (build phases that never overlap in time) or 4 (persistent), region 0
    // (inside the destination structure's own buffer) or 1 (the scratch buffer). All zero when not made.
    struct ScratchArray {
        const ScratchAllocator* allocator = nullptr;
        uint32_t lane = 0;
        uint32_t region = 0;
        uint64_t offset = 0;
        uint64_t size = 0;
        // The array as GPU memory, once the allocator is bound.
        BuilderBuffer buffer() const;
    };
    static constexpr uint32_t kPersistentLane = 4;

    // Places a build's arrays: temporaries go below the structure's size in its own buffer when they fit,
    // else into the scratch buffer; persistent arrays follow the temporary area in the scratch buffer.
    struct ScratchAllocator {
        uint8_t bound = 0;
        uint64_t structureSize = 0;
        uint64_t temporaryAreaSize = 0;
        struct Region {
            uint64_t gpuAddress = 0;
            uint64_t length = 0;
        };
        Region regionBases[2]{};
        uint64_t regionOffsets[2]{};
        struct Cursor {
            uint64_t structureSide = 0;
            uint64_t scratchSide = 0;
        };
        Cursor cursors[5]{};

        ScratchArray allocate(uint32_t lane, uint64_t size);
        ScratchArray allocatePersistent(uint64_t size);
        // The largest scratch-side cursor of the temporary lanes, rounded up to 64.
        uint64_t temporaryAreaEnd() const;
        // Bytes of scratch the build needs: temporary area + persistent arrays + 64.
        uint64_t requiredScratchSize() const;
        // Ties the layout to memory: region 0 = the structure's buffer at its offset, region 1 = the
        // scratch range at its offset rounded up to 64.
        void bind(Region structure, uint64_t structureOffset, Region scratch, uint64_t scratchOffset);
    };

    struct PLOCScratchInfo {
        std::array<ScratchArray, 28> buffers{};
        uint32_t kind = 2;
    };

    // Scratch of a top-down build; members 35, 44 and 48 also carry a value.
    struct TopDownScratchInfo {
        std::array<ScratchArray, 62> members{};
        uint64_t value35 = 0;
        uint64_t value44 = 0;
        uint64_t value48 = 0;
    };

    // The BVH kernels run 0 to 182.
    static constexpr uint32_t kKernelCount = 183;
    // The compute pipeline of one BVH kernel, compiled once per device: its key word holds the index, the
    // verification bit (off) and the variant bit, set only when `optional` is given and true and the
    // index is 102 to 120. Null for an index outside the kernels.
    static ComputePipeline* getOrCreatePipeline(Device& device, uint32_t kernelIndex,
                                                std::optional<bool> optional = std::nullopt);

    // Everything the CPU knows of one build before it is encoded: the structure size, the size of its
    // node-and-leaf part and the scratch arrays in their allocator. The size query and every build entry
    // take their numbers from here, so the scratch an application allocated is the scratch its build uses.
    // The arrays point at the plan's own allocator: a plan stays where it was made.
    struct BuildPlan {
        BuildPlan() = default;
        BuildPlan(const BuildPlan&) = delete;
        BuildPlan& operator=(const BuildPlan&) = delete;

        uint64_t structureSize = 0;
        uint64_t nodeAndLeafSize = 0;
        bool bottomUp = false;  // small and medium builds: `ploc`; top-down builds: `topDown`
        ScratchAllocator allocator;
        PLOCScratchInfo ploc;
        TopDownScratchInfo topDown;
        // The build scratch the device reports: the required size, at least 16.
        uint64_t buildScratchSize() const;
    };
    static void planBuild(TarnSorrelFamilyDevice* device, const BVHDescriptor& descriptor, BuildPlan& plan);

    // Bytes of the hardware BVH for the descriptor; `nodeAndLeafSize` receives the size of its node and
    // leaf part (the top-down scratch plan reads it).
    static uint64_t calcRiaBvhSize(TarnSorrelFamilyDevice* device, const BVHDescriptor& descriptor,
                                   uint64_t* nodeAndLeafSize);
    static PLOCScratchInfo allocatePLOCScratch(TarnSorrelFamilyDevice* device, const BVHDescriptor& descriptor,
                                               ScratchAllocator& allocator);
    // ---- top-down fragment count ----
    // The fragments F a top-down build's scratch holds (and its kernels are told of): the split-expanded
    // count, times the keyframe segments from three keyframes on, at least 1, shifted by the temporal
    // split shift for primitive motion.
    static uint64_t topDownFragmentCount(const BVHDescriptor& descriptor);
    // ---- end of top-down fragment count ----
    static TopDownScratchInfo allocateTopDownScratch(TarnSorrelFamilyDevice* device, const BVHDescriptor& descriptor,
                                                     ScratchAllocator& allocator, uint64_t nodeAndLeafSize);
    // Bytes of the leaf area of N leaves of `leafSize` bytes under I inner nodes, rounded up to 64.
    static uint64_t bvhComputeSizeForLeaves(uint64_t leafCount, uint64_t innerCount, uint64_t leafSize,
                                            uint64_t geometryCount, uint64_t maxPerInner, TreeType tree,
                                            PrimLeafEncodingMode mode, uint32_t generation);
    // ---- leaf record size of a build ----
    // The leaf record size a bottom-up build of a primitive structure writes (its parameter record's leaf
    // size; 128 for instance structures, 48 (44 from generation 5) for motion instances). The size query
    // reserves at least this much per leaf.
    static uint64_t buildLeafRecordSize(const BVHDescriptor& descriptor, uint32_t generation);
    // The primitive leaf encoding: 2 for generation-5 triangle structures without motion, 1 for
    // memory-minimising paired triangle structures of earlier generations, else 0.
    static PrimLeafEncodingMode getPrimLeafEncodingMode(const BVHDescriptor& descriptor, uint32_t generation);
};

}  // namespace Tarn
