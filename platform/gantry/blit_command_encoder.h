// The framework's base of blit command encoders. The driver's blit encoder keeps its command buffer,
// its engines and its end of encoding itself, so the base adds nothing to the API encoder.
#pragma once

#include "platform/kiln/command_queue.h"

class GantryKilnBlitCommandEncoder : public KLNBlitCommandEncoder {
protected:
    GantryKilnBlitCommandEncoder() = default;
    ~GantryKilnBlitCommandEncoder() override = default;
};
