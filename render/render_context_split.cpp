#include "render/render_context.h"

namespace Tarn {

void RenderContext::restartRenderPass(uint64_t& dirtyWord, uint64_t reasons, bool)
{
    for (const SplitHandler& handler : splitHandlers) handler(apiEncoder, reasons);
    splitInProgress = true;
    endRenderPassCommon(!lastParallelSubEncoder, true, true);
    splitInProgress = false;
    passRestarted = true;
    ++splitCount;
    beginRenderPass();
    dirtyWord = kDrawDirtyAfterSplit;
}

}  // namespace Tarn
