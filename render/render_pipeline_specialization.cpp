// Specialisation of a render pipeline whose colour-attachment state was left open.
#include "compiler/user_render_pipeline.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/error.h"
#include "render/tarn_render_pipeline_state.h"

Ref<KLNObject> TarnSorrelFamilyRenderPipeline::newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler_error(
    const KLN4PipelineDescriptor*, TarnSorrelFamilyRenderPipeline* pipeline,
    const std::function<void(KLNObject*, KLNError*)>&, Ref<KLNError>* error)
{
    if (!pipeline) pipeline = this;
    // Nothing left open: the pipeline serves as it is.
    if (!pipeline->_impl.specializableState) return Ref<KLNObject>(pipeline);
    // Re-linking the fragment stage for the specialised state is not built: refused, never a silent copy
    // of the open state.
    KLNSetError(error, kTarnErrorDomain, 2, Tarn::kRenderPipelineInternalErrorMessage);
    return nullptr;
}
