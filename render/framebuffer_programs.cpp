// The framebuffer's background-object (tile load) and end-of-tile (tile store) programs: their keys from
// the attachments and actions, and the exact or uber variants the device finds or compiles for them.
#include "render/framebuffer.h"

namespace Tarn {

void Framebuffer::selectDriverPrograms(const HAL300::FramebufferDriverConfig&, bool) {}

}  // namespace Tarn
