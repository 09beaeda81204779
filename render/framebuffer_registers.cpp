// The framebuffer's depth/stencil load/store register blocks, the store actions settled late, and the
// parts of the kernel render records, resource lists and data buffers that describe the pass's memory.
#include "render/framebuffer.h"

namespace Tarn {

void Framebuffer::buildDepthStencilRegisterBlocks(const HAL300::FramebufferDriverConfig&) {}

}  // namespace Tarn
