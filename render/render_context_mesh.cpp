// The render context's side of the object and mesh stages: the usage telemetry of the API's mesh draws.
#include "render/hw_geometry_pipeline_context.h"
#include "render/render_context.h"

namespace Tarn {

template <class Policy>
void RenderContext<Policy>::markMeshDrawUsage()
{
    // Bit 57 with a user object stage, 58 with the passthrough program or without an object variant.
    const auto* geometry = geometryContext.get();
    const bool passthroughOrNone = !geometry || !geometry->hasObjectStage();
    telemetryWords[0] |= uint64_t{1} << (kTelemetryMeshDrawBit + (passthroughOrNone ? 1 : 0));
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
