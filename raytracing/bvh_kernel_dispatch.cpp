// The one launch pattern of the BVH builder's kernels on the classic compute context.
#include "raytracing/bvh_kernel_dispatch.h"

#include "compute/compute_context.h"
#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"
#include "programs/variants/compute_program_variant.h"

namespace Tarn {

namespace {

using Context = ClassicComputeContext;
using Header = DockyardDriverCommandLayout;

bool threadgroupFits(const BVHKernelShape& shape, const ComputePipeline& pipeline, const ComputeProgramVariant& variant)
{
    const uint32_t* t = shape.threadsPerThreadgroup;
    if (!t[0] || !t[1] || !t[2]) return false;
    const uint64_t threads = uint64_t{t[0]} * t[1] * t[2];
    if (threads > pipeline.maxTotalThreadsPerThreadgroup) return false;
    // The context drops launches that are not whole groups of 32 threads unless the kernel allows them;
    // refusing them here keeps the bindings of a launch that would not run out of the context.
    return variant.any_threadgroup_size || threads % 32 == 0;
}

bool shapeFits(const BVHKernelShape& shape, const ComputePipeline& pipeline, const ComputeProgramVariant& variant)
{
    switch (shape.kind) {
    case BVHKernelShape::Kind::Threads:
    case BVHKernelShape::Kind::Threadgroups: return threadgroupFits(shape, pipeline, variant);
    case BVHKernelShape::Kind::Indirect: return shape.indirectAddress != 0;
    }
    return false;
}

bool requestFits(const BVHKernelDispatch& d)
{
    if (d.kernelIndex >= RayTracingGPUBuilderGen1::kKernelCount) return false;
    if (d.buffers.size() > kBVHKernelBufferSlots || d.constants.size() > kBVHKernelConstantRecords) return false;
    for (const BVHKernelBuffer& b : d.buffers)
        if (b.slot >= kBVHKernelBufferSlots) return false;
    for (const BVHKernelConstants& c : d.constants)
        if (c.slot >= kBVHKernelBufferSlots || c.bytes.empty() || c.bytes.size() > kBVHKernelConstantBytes) return false;
    return true;
}

void bindBuffer(Context& c, const BVHKernelBuffer& b)
{
    if (b.resource && b.resource->owner) {
        // Bound as the resource at the address's offset in it: the kick makes the memory resident.
        GantryKilnResource* owner = b.resource->owner;
        c.setBuffer_impl(owner, b.gpuAddress - owner->_res.gpuAddress, b.slot, 0);
        return;
    }
    // The address alone: the slot is emptied (no resource), then given the address.
    c.setBuffer_impl(nullptr, 0, b.slot, 0);
    c.bufferGpuAddresses[b.slot] = b.gpuAddress;
    c.userTable.bufferAddress[b.slot] = b.gpuAddress;
    c.userTable.bufferDescriptor[b.slot][1] = static_cast<uint32_t>(b.gpuAddress >> 8);
}

bool launch(Context& c, const BVHKernelShape& shape)
{
    switch (shape.kind) {
    case BVHKernelShape::Kind::Threads:
        return c.executeKernelThreadsInternal(kDataBufferPoolComputeControlStream, shape.grid, shape.threadsPerThreadgroup);
    case BVHKernelShape::Kind::Threadgroups:
        return c.executeKernelCommonImpl(kDataBufferPoolComputeControlStream, shape.threadsPerThreadgroup, shape.grid);
    case BVHKernelShape::Kind::Indirect: break;  // the context's driver-pipeline path, below
    }
    return false;
}

// An indirect launch takes the compute context's path for driver pipelines: the arguments at slot 35,
// a threadgroup record of 1, 1, 1 at slot 36, the pipeline bound for the launch only and, on a
// concurrent context, the barrier and the threadgroup-optimisation kernel after it.
bool launchIndirect(Context& c, ComputePipeline* kernel, const BVHKernelShape& shape)
{
    // The GPU reads the arguments: their memory joins the kick.
    if (shape.indirectResource) GantryResourceListAddResource(c.resourceList, shape.indirectResource, kComputeUsageRead);
    return c.executeKernelThreadsIndirectWithPipelineInternal(kDataBufferPoolComputeControlStream, kernel, shape.indirectAddress,
                                                             shape.indirectResource);
}

}  // namespace

BVHKernelShape BVHKernelShape::threads(const uint32_t (&grid)[3], const uint32_t (&perGroup)[3])
{
    BVHKernelShape s;
    s.kind = Kind::Threads;
    for (int i = 0; i < 3; ++i) {
        s.grid[i] = grid[i];
        s.threadsPerThreadgroup[i] = perGroup[i];
    }
    return s;
}

BVHKernelShape BVHKernelShape::threadgroups(const uint32_t (&groups)[3], const uint32_t (&perGroup)[3])
{
    BVHKernelShape s = threads(groups, perGroup);
    s.kind = Kind::Threadgroups;
    return s;
}

BVHKernelShape BVHKernelShape::indirect(const RayTracingGPUBuilderGen1::BuilderBuffer& arguments, uint64_t offset)
{
    BVHKernelShape s;
    s.kind = Kind::Indirect;
    s.indirectAddress = arguments.gpuAddress ? arguments.gpuAddress + offset : 0;
    s.indirectResource = static_cast<const GantryAllocationRecord*>(arguments.resource);
    return s;
}

bool dispatchBVHKernel(Context& c, const BVHKernelDispatch& d)
{
    // Everything that can refuse the launch is checked before the context is touched.
    if (!requestFits(d) || !c.record()) return false;
    ComputePipeline* kernel = RayTracingGPUBuilderGen1::getOrCreatePipeline(*c.device->_impl, d.kernelIndex, d.variant);
    const ComputeProgramVariant* variant = kernel ? kernel->getComputeVariant() : nullptr;
    if (!variant || !variant->esl || !shapeFits(d.shape, *kernel, *variant)) return false;

    for (const BVHKernelBuffer& b : d.buffers) bindBuffer(c, b);
    for (const BVHKernelConstants& k : d.constants) c.setBytes_length_atIndex(k.bytes.data(), k.bytes.size(), k.slot);

    c.setCommand(Header::flags, c.command(Header::flags) | kBVHKernelCommandFlag);
    if (d.shape.kind == BVHKernelShape::Kind::Indirect) return launchIndirect(c, kernel, d.shape);
    ComputePipeline* previous = c.pipeline;
    c.setPipelineCommon(kernel);
    const bool launched = launch(c, d.shape);
    if (launched && c.dispatchType == KLNDispatchTypeConcurrent) c.encodeBarrier(kDataBufferPoolComputeControlStream, 0, false, false);
    if (previous) c.setPipelineCommon(previous);
    return launched;
}

}  // namespace Tarn
