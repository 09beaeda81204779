// What the classic encoder face asks of its compute context beyond the pass and binding operations: the
// stage-in region it sets, and the progress-marker launches that mark where a continued encoder's work
// starts and ends when the command buffer reports encoder execution status.
#include <cstdlib>
#include <cstring>

#include "compute/compute_context.h"
#include "compute/compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "programs/driver_programs.h"
#include "submission/tarna_command_buffer_record.h"

namespace Tarn {

namespace {
// The byte the marker kernel writes is bound in this driver slot.
constexpr uint32_t kSlotProgressMarker = 57;
}  // namespace

template <class S>
void ComputeContext<S>::setStageInRegion(const uint32_t (&region)[6])
{
    std::memcpy(stageInRegion, region, sizeof stageInRegion);
    bindStageInRegion();
}

template <class S>
void ComputeContext<S>::issueProgressMarkerDispatch(uint64_t marker, uint64_t previousMarker)
{
    if (!kernelCommand || !commandBufferCore) return;
    Device& core = *device->_impl;
    core.createComputeProgressMarkerDriverShaderIfNeeded(device);
    ComputePipeline* markerPipeline = core.driverPrograms().progressMarkerPipeline.load(std::memory_order_acquire);
    if (!markerPipeline || !markerPipeline->getComputeVariant()) return;

    if (!ensurePool(kDataBufferPoolProgressMarker)) std::abort();
    uint64_t gpu = 0;
    uint8_t* byte = dataBufferAllocator.allocate(kDataBufferPoolProgressMarker, 1, 1, &gpu);
    // A pool that cannot grow leaves no room for the marker: nothing sound can follow.
    if (!byte) std::abort();
    *byte = 0;
    commandBufferCore->progressMarkers.push_back({byte, previousMarker, marker});

    setPipelineCommon(markerPipeline);
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(kDataBufferPoolProgressMarker)];
    bindDriverSlot(kSlotProgressMarker, gpu, byte, b.resource ? &b.resource->_res : nullptr);
    const bool concurrent = dispatchType == KLNDispatchTypeConcurrent;
    if (concurrent) {
        encodeBarrier(kPassPool, 0, false, false);
        barrierFlushFlag = 0;
    }
    const uint32_t one[3] = {1, 1, 1};
    executeKernelCommonImpl(kPassPool, one, one);
    if (concurrent) {
        encodeBarrier(kPassPool, 0, false, false);
        barrierFlushFlag = 0;
    }
}

#define TARN_COMPUTE_FACE_INSTANCE(S)                                                 \
    template void ComputeContext<S>::setStageInRegion(const uint32_t (&)[6]);         \
    template void ComputeContext<S>::issueProgressMarkerDispatch(uint64_t, uint64_t);
TARN_COMPUTE_FACE_INSTANCE(HAL300::EncoderComputeServiceClasses)
TARN_COMPUTE_FACE_INSTANCE(HAL300::EncoderComputeServiceClassesNext)
#undef TARN_COMPUTE_FACE_INSTANCE

}  // namespace Tarn
