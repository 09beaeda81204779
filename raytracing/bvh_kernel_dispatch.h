// One launch of a BVH builder kernel on the classic compute context. Every kernel of a build is launched
// the same way: its buffers are bound at slots 0-21 (with their resources, so the kick tracks them),
// its small constant records are copied into pool 3 and bound at their slots, the kick is marked as
// carrying builder work, the kernel's pipeline replaces the bound one for the launch, a barrier follows
// the launch when the context dispatches concurrently, and the pipeline bound before is bound again.
// Indirect launches take the compute context's driver-pipeline path, which adds its argument and
// threadgroup-size slots and, on a concurrent context, its own barrier and optimisation kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "raytracing/ray_tracing_gpu_builder_gen1.h"

struct GantryAllocationRecord;

namespace Tarn {

template <class Services>
class ComputeContext;
namespace HAL300 {
struct EncoderComputeServiceClasses;
}
using ClassicComputeContext = ComputeContext<HAL300::EncoderComputeServiceClasses>;

// The buffer slots a kernel reads, the largest inline constant record, the constant records of one
// launch, and the bit of the kick's flags word that marks builder work.
inline constexpr uint32_t kBVHKernelBufferSlots = 22;
inline constexpr uint64_t kBVHKernelConstantBytes = 72;
inline constexpr size_t kBVHKernelConstantRecords = 4;
inline constexpr uint32_t kBVHKernelCommandFlag = 4;

// A buffer at a slot: its GPU address and the kernel allocation record of the memory it lies in (null:
// the address alone is bound and the memory's residency is the caller's).
struct BVHKernelBuffer {
    uint32_t slot = 0;
    uint64_t gpuAddress = 0;
    const GantryAllocationRecord* resource = nullptr;

    static BVHKernelBuffer of(uint32_t slot, const RayTracingGPUBuilderGen1::BuilderBuffer& b)
    {
        return {slot, b.gpuAddress, static_cast<const GantryAllocationRecord*>(b.resource)};
    }
};

// A small record copied into pool 3 and bound at a slot.
struct BVHKernelConstants {
    uint32_t slot = 0;
    std::span<const uint8_t> bytes;
};

// The launch shape: a grid of threads, a grid of threadgroups (both with the threads of one
// threadgroup), or an indirect thread dispatch whose 24-byte record (threads per grid, then threads per
// threadgroup) the GPU reads at `indirectAddress`, in memory described by `indirectResource` (or null).
struct BVHKernelShape {
    enum class Kind : uint8_t { Threads, Threadgroups, Indirect };
    Kind kind = Kind::Threads;
    uint32_t grid[3] = {0, 0, 0};
    uint32_t threadsPerThreadgroup[3] = {0, 0, 0};
    uint64_t indirectAddress = 0;
    const GantryAllocationRecord* indirectResource = nullptr;

    static BVHKernelShape threads(const uint32_t (&grid)[3], const uint32_t (&perGroup)[3]);
    static BVHKernelShape threadgroups(const uint32_t (&groups)[3], const uint32_t (&perGroup)[3]);
    static BVHKernelShape indirect(const RayTracingGPUBuilderGen1::BuilderBuffer& arguments, uint64_t offset);
};

struct BVHKernelDispatch {
    uint32_t kernelIndex = 0;
    std::optional<bool> variant;
    std::span<const BVHKernelBuffer> buffers;
    std::span<const BVHKernelConstants> constants;
    BVHKernelShape shape;
};

// Launches the kernel as described above. False, with nothing written to the context, for a slot above
// 21, more than 22 buffers or 4 constant records, a constant record over 72 bytes (or without bytes),
// a kernel index above 182, a pipeline that cannot be made, a shape the pipeline cannot launch (a
// threadgroup dimension of 0, a threadgroup over the pipeline's limit or, for a kernel that needs them,
// not whole groups of 32 threads; an indirect record at address 0), or a context without an open kick.
// False as well when the context drops the launch itself; the bindings are then made and the previous
// pipeline is bound again.
bool dispatchBVHKernel(ClassicComputeContext& context, const BVHKernelDispatch& dispatch);

}  // namespace Tarn
