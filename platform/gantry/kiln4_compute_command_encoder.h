// The framework's base of the newer generation's compute command encoders. The driver's encoder keeps
// its allocator, its command buffer and its end of encoding itself, so the base adds nothing to the API
// encoder.
#pragma once

#include "platform/kiln/command_queue.h"

class GantryKiln4ComputeCommandEncoder : public KLNComputeCommandEncoder {
protected:
    GantryKiln4ComputeCommandEncoder() = default;
    ~GantryKiln4ComputeCommandEncoder() override = default;
};
