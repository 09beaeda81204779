#include <cstring>

#include "render/render_context.h"

namespace Tarn {

// Opens the kick's record with its save areas.
void RenderContext::beginRenderPass()
{
    TarnStreamHardwareCommandRec* rec = newCommand(kDockyardRenderCommandSize, true);
    if (!rec) return;
    std::memset(rec->body(), 0, kDockyardRenderCommandSize - DockyardDriverCommandLayout::kHeaderSize);
    rec->set(DockyardDriverCommandLayout::bodySize, kDockyardRenderCommandSize - DockyardDriverCommandLayout::kHeaderSize);
    rec->set(DockyardDriverCommandLayout::kind, kDockyardKickRender);
    streamCommand = rec;
    renderCommand = TarnRenderCommandRec::fromRecord(rec->record());
    HAL300::ContextSwitcherGen3::setupRenderCommand(contextSwitch, rec->body(), dataBufferAllocator);
}

}  // namespace Tarn
