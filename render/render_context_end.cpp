#include "render/render_context.h"

#include "submission/tarna_command_buffer_record.h"

namespace Tarn {

void RenderContext::endRenderPassCommon(bool, bool, bool)
{
    const bool ends = kickEndsPass();
    endCommand();
    streamCommand = nullptr;
    renderCommand = nullptr;
    if (ends && resourceGroupUsage) resourceGroupUsage->reset();
}

void RenderContext::emitSWEndOfTileIfNeeded() {}

void RenderContext::emitEndCommandStream() {}

void RenderContext::finalizeVisibilityClear() {}

}  // namespace Tarn
