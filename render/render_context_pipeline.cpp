// Render pipeline binding in the render context.
#include "render/render_context.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

template <class Policy>
void RenderContext<Policy>::setRenderPipelineStateCommon(const RenderPipeline* pipeline)
{
    // Project choice until the stage derivation lands: the pipeline is recorded and the next draw
    // re-emits every stage.
    renderPipeline = pipeline;
    pipelineBound = pipeline != nullptr;
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
