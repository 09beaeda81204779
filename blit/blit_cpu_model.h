// A checking tool: runs encoded buffer-blit dispatches in order on the CPU over the memory their
// addresses name (the simulated GPU address space), as the blit programs would, and reports what
// would make the GPU's result differ from the program order's: a dispatch that depends on an earlier
// one without a barrier between them, a dispatch whose source and destination overlap.
#pragma once

#include <cstdint>
#include <span>

#include "blit/tarna_blit_compute_blits.h"
#include "blit/tarna_kernel_blit_context.h"

namespace Tarn {

struct BlitCPUModelReport {
    uint64_t dispatches = 0;               // run
    uint64_t dependentWithoutBarrier = 0;  // read or wrote what a dispatch since the last barrier wrote or read
    uint64_t selfOverlapping = 0;          // source and destination ranges overlap
    uint64_t refused = 0;                  // an operation word the model does not know, or unmapped memory
};

// The dispatches run one after another; inside one, elements in ascending order.
BlitCPUModelReport runBlitBufferDispatches(std::span<const BlitComputeDispatchLogEntry> dispatches);
// The same for the kernel engine's buffer launches (operation 0 with a buffer source, the argument
// record read where buffer slot 2 points); other launches are refused.
BlitCPUModelReport runKernelBufferDispatches(std::span<const KernelBlitDispatchLogEntry> dispatches);

}  // namespace Tarn
