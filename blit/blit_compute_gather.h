// The argument-block description of a blit compute or blit fragment program, derived from the gatherers
// its variant built from the compiler's reply: the 64-bit binding words from slot 0 and the driver words
// as the first 32-bit region. The device gives every blit compute and blit fragment variant this
// description when it makes it, so the state loader writes the block the program's state-load program
// loads.
#pragma once

#include <memory>

#include "blit/tarna_blit_usc_state_loader.h"

namespace Tarn {

class ProgramVariant;

// Project choice: the least description the gatherers carry. The first area is the variant's 64-bit
// gather slots, of which the binding words (textures, samplers, buffers, each from the argument table)
// are gathered from slot 0 with the buffers' OR patches; the driver-mask groups are left for the
// state-load program. The first 32-bit region holds the driver-argument words (from the driver table).
// There are no texture, sampler, constant or late sections. A variant with neither 64-bit slots nor
// driver words takes no block (block size 0).
BlitGatherDescription blitGatherDescription(const ProgramVariant& variant);

// The same, shared, as the variant keeps it.
std::shared_ptr<const BlitGatherDescription> makeBlitGatherDescription(const ProgramVariant& variant);

}  // namespace Tarn
