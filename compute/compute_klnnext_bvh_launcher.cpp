// The newer builder's kernel launches: slots into the builder's table, the table and the kernel's
// pipeline current for the launch, the encoder's own bound again after it.
#include "compute/compute_klnnext_bvh_launcher.h"

#include <cstring>

#include "compute/compute_context.h"
#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "programs/variants/compute_program_variant.h"
#include "raytracing/bvh_kernel_dispatch.h"

namespace Tarn {

namespace {

constexpr uint32_t kPool = kDataBufferPoolComputeControlStream;
// The feature-word bit of acceleration-structure work.
constexpr uint32_t kFeatureAccelerationStructure = 4;

// Every count, index and slot is tested before launch writes its first slot, so a refused request
// leaves the table as it was.
bool requestFits(const BVHKernelDispatch& d)
{
    if (d.kernelIndex >= RayTracingGPUBuilderGen1::kKernelCount) return false;
    if (d.buffers.size() > kBVHArgumentTableSlots || d.constants.size() > kBVHKernelConstantRecords) return false;
    for (const BVHKernelBuffer& b : d.buffers)
        if (b.slot >= kBVHArgumentTableSlots) return false;
    for (const BVHKernelConstants& k : d.constants)
        if (k.slot >= kBVHArgumentTableSlots || k.bytes.empty() || k.bytes.size() > kBVHKernelConstantBytes) return false;
    return true;
}

bool shapeFits(const BVHKernelShape& s, const ComputePipeline& pipeline)
{
    // An indirect shape is judged by its address alone; its threadgroup size is not looked at
    // here.
    if (s.kind == BVHKernelShape::Kind::Indirect) return s.indirectAddress != 0;
    const uint32_t* t = s.threadsPerThreadgroup;
    // The first factor is widened so the product is taken in 64 bits: 65536 x 65536 x 1 would wrap
    // to 0 in 32 bits and pass the limit.
    return t[0] && t[1] && t[2] && uint64_t{t[0]} * t[1] * t[2] <= pipeline.maxTotalThreadsPerThreadgroup;
}

}  // namespace

void BVHKernelLauncherNext::setSlot(uint32_t slot, uint64_t address)
{
    HAL300::ConfigurableLayoutUserArgumentTable* t = _builder.argumentTable.get();
    // The bound here is the table's own count, not the constant requestFits uses; a write past it
    // is dropped silently.
    if (t && slot < t->bufferCount) std::memcpy(t->bufferSlot(slot), &address, sizeof address);
}

uint64_t BVHKernelLauncherNext::slot(uint32_t slot) const
{
    const HAL300::ConfigurableLayoutUserArgumentTable* t = _builder.argumentTable.get();
    uint64_t v = 0;
    if (t && slot < t->bufferCount) std::memcpy(&v, t->bufferSlot(slot), sizeof v);
    return v;
}

bool BVHKernelLauncherNext::launch(const BVHKernelDispatch& d)
{
    auto* c = _builder.computeContext;
    if (!c || !_builder.argumentTable || !requestFits(d) || !c->record() || !c->device || !c->device->_impl) return false;
    ComputePipeline* kernel = RayTracingGPUBuilderGen1::getOrCreatePipeline(*c->device->_impl, d.kernelIndex, d.variant);
    // The shape is checked only now because the thread limit belongs to the pipeline just fetched.
    if (!kernel || !kernel->getComputeVariant() || !shapeFits(d.shape, *kernel)) return false;

    // Slots the request does not name keep their values from earlier writes. Constants follow the
    // buffers, so a record that names the same slot as a buffer replaces its address.
    for (const BVHKernelBuffer& b : d.buffers) setSlot(b.slot, b.gpuAddress);
    for (const BVHKernelConstants& k : d.constants) {
        uint64_t gpu = 0;
        uint8_t* at = c->allocateDataBuffer(&gpu, k.bytes.size(), false);
        if (!at) return false;
        std::memcpy(at, k.bytes.data(), k.bytes.size());
        setSlot(k.slot, gpu);
    }
    c->featureWord |= kFeatureAccelerationStructure;
    // The flag is added to the word already in the command, which keeps the flags set before.
    c->setCommand(DockyardDriverCommandLayout::flags, c->command(DockyardDriverCommandLayout::flags) | kBVHKernelCommandFlag);
    if (launchLog) {
        BVHNextLaunchRecord r;
        r.kernel = d.kernelIndex;
        r.indirect = d.shape.kind == BVHKernelShape::Kind::Indirect;
        // The slots are read back from the table, so the record also shows those left by earlier
        // launches. It is appended before the dispatch and stays in the log even if that returns
        // false.
        for (uint32_t i = 0; i < kBVHArgumentTableSlots; ++i) r.slots[i] = slot(i);
        r.label = c->currentCommandLabel;
        launchLog->push_back(r);
    }

    // The builder's table is current for the launch; an encoder that had none keeps it afterwards.
    HAL300::ConfigurableLayoutUserArgumentTable* previousTable = _current ? *_current : nullptr;
    if (_current) *_current = _builder.argumentTable.get();
    bool launched = false;
    if (d.shape.kind == BVHKernelShape::Kind::Indirect) {
        // The driver-pipeline path keeps the bound pipeline and orders itself on a concurrent context.
        launched = c->executeKernelThreadsIndirectWithPipelineInternal(kPool, kernel, d.shape.indirectAddress, d.shape.indirectResource);
    } else {
        // Read before the kernel is bound, since binding replaces the context's current pipeline.
        ComputePipeline* previous = c->pipeline;
        c->setPipelineCommon(kernel);
        // The two calls take their sizes in opposite order: grid first for threads, threadgroup
        // size first for threadgroups.
        launched = d.shape.kind == BVHKernelShape::Kind::Threads
                       ? c->executeKernelThreadsInternal(kPool, d.shape.grid, d.shape.threadsPerThreadgroup)
                       : c->executeKernelCommonImpl(kPool, d.shape.threadsPerThreadgroup, d.shape.grid);
        // Dispatches of a concurrent context are not ordered among themselves, so without this
        // barrier later work could overlap the kernel.
        if (launched && c->dispatchType == KLNDispatchTypeConcurrent) c->encodeBarrier(kPool, 0, false, false);
        // With no earlier pipeline there is nothing to put back, and the kernel stays bound.
        if (previous) c->setPipelineCommon(previous);
    }
    if (_current && previousTable) *_current = previousTable;
    return launched;
}

bool BVHKernelLauncherNext::launchOneThread(uint32_t kernel)
{
    // The request carries no buffers or constants, so launch writes no slot: whatever the kernel
    // reads must be placed with setSlot or an earlier launch first.
    BVHKernelDispatch d;
    d.kernelIndex = kernel;
    d.shape = BVHKernelShape::threads({1, 1, 1}, {1, 1, 1});
    return launch(d);
}

}  // namespace Tarn
