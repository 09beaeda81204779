// The API render encoder protocol's forms of the encoders' setters: the framework's objects are
// checked to be this driver's before they reach the driver's own forms.
#include "memory/tarna_buffer.h"
#include "platform/kiln/failure.h"
#include "render/tarn_render_pipeline_state.h"
#include "render/tarna_render_context.h"
#include "render/tarna_render_context_klnnext.h"

namespace {

// The driver's pipeline behind an API state; a foreign state is reported under `method`.
TarnSorrelFamilyRenderPipelineCommon* driverPipeline(_KLNRenderPipelineState* state, const char* method)
{
    auto* pipeline = dynamic_cast<TarnSorrelFamilyRenderPipelineCommon*>(state);
    if (state && !pipeline) KLNReportFailure(method, __LINE__, "%s", "The render pipeline state is not one of this device");
    return pipeline;
}

}  // namespace

void TarnSorrelFamilyRenderContext::setRenderPipelineState(_KLNRenderPipelineState* state)
{
    TarnSorrelFamilyRenderPipelineCommon* pipeline =
        driverPipeline(state, "-[TarnSorrelFamilyRenderContext setRenderPipelineState:]");
    if (state && !pipeline) return;
    setRenderPipelineState(pipeline);
}

void TarnSorrelFamilyRenderContext::setVertexBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint64_t index)
{
    auto* b = dynamic_cast<TarnSorrelFamilyBuffer*>(buffer);
    if (buffer && !b) {
        KLNReportFailure("-[TarnSorrelFamilyRenderContext setVertexBuffer:offset:atIndex:]", __LINE__, "%s",
                         "The vertex buffer is not a buffer of this device");
        return;
    }
    setVertexBuffer_offset_atIndex(b, offset, index);
}

void TarnSorrelFamilyRenderContext_klnnext::setRenderPipelineState(_KLNRenderPipelineState* state)
{
    TarnSorrelFamilyRenderPipelineCommon* pipeline =
        driverPipeline(state, "-[TarnSorrelFamilyRenderContext_klnnext setRenderPipelineState:]");
    if (state && !pipeline) return;
    setRenderPipelineState(pipeline);
}
