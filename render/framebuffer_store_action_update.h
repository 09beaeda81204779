// The depth or stencil store action given to a framebuffer while its pass is open (by an encoder, the
// render-pass merge or the parallel encoder), with its usage telemetry bits.
#pragma once

#include <cstdint>

class TarnSorrelFamilyDevice;

namespace Tarn {
namespace HAL300 {
class Framebuffer;
}

// Records the usage bits (word 1 bit 4 for a depth store or custom-sample depth store, bit 5 for a
// stencil store, else word 0 bit 0) and updates `framebuffer` (null: none) where the attachment's store
// was left open. An action that is not a store action (above 5) is reported under `method` and changes
// nothing (false).
bool updateDepthOrStencilStoreAction(HAL300::Framebuffer* framebuffer, TarnSorrelFamilyDevice* device, uint64_t action,
                                     bool stencil, uint64_t (&telemetryWords)[2], const char* method);

}  // namespace Tarn
