// Counter sample locations of the classic render encoder (its barriers, fences and tools buffers share
// the newer generation's operations).
#include "device/tarna_kln_counters.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/resource_list.h"
#include "render/render_context.h"

namespace Tarn {

template <class Policy>
bool RenderContext<Policy>::setCounterSampleLocation_vertexStart_vertexEnd_fragmentStart_fragmentEnd(
    KLNCounterSampleBuffer* buffer, uint64_t vertexStart, uint64_t vertexEnd, uint64_t fragmentStart, uint64_t fragmentEnd)
{
    if (!buffer) return false;
    if (!setCounterSampleLocation(counterSampling, buffer, vertexStart, vertexEnd, fragmentStart, fragmentEnd)) return false;
    TarnBuffer* samples = counterSampling.storage;
    if (!samples) return false;
    // The GPU writes the samples during the kick.
    if (apiResourceList) KLNResourceListAddResource(apiResourceList, samples);
    GantryResourceListAddResource(resourceList, &samples->_res, kUsageSampleBuffer);
    return true;
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
