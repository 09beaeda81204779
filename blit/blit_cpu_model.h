// A checking tool: runs encoded buffer-blit dispatches in order on the CPU over the memory their
// addresses name (the simulated GPU address space), as the blit programs would, and reports what
// would make the GPU's result differ from the program order's: a dispatch that depends on an earlier
// one without a barrier between them, a dispatch whose source and destination overlap.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "blit/tarna_blit_compute_blits.h"
#include "blit/tarna_blit_dispatch_context.h"
#include "blit/tarna_blit_icb.h"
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

// One indirect-command-buffer blit as its program receives it: the operation, the compute flag, the
// buffers' GPU addresses (no source for a reset), the first destination and source commands and the
// number of invocations (one per command).
struct ICBBlitLaunch {
    ICBBlitOpType operation = ICBBlitOpCopy;
    uint32_t computeFlag = 0;
    uint64_t destination = 0, source = 0;
    uint32_t destinationIndex = 0, sourceIndex = 0, count = 0;
};
// The blit of a kernel-engine launch (the uber-blit's indirect-command operation, its record where
// buffer slot 2 points) or of a hardware-engine draw (the blit vertex program's copy or reset); none for
// any other launch or draw.
std::optional<ICBBlitLaunch> icbBlitLaunchOf(const KernelBlitDispatchLogEntry& launch);
std::optional<ICBBlitLaunch> icbBlitLaunchOf(const BlitDispatchContext::RenderBlitLogEntry& draw);
// Runs the blits in order over the buffers' memory, finding every command through the header at the
// start of each buffer, as the programs do. Invocation i of a reset returns command (first + i) to the
// state the CPU reset gives. Invocation i of a copy writes every section of source command
// (source index + i) as destination command (destination index + i), keeping the destination command's
// own addresses (its state-load program's address loads, its record's program address and the argument
// slots that point into the command); copies of render commands are refused. A copy within one buffer
// whose ranges overlap counts as self-overlapping; a header that disagrees with the compute flag, or a
// command outside mapped memory, is refused.
BlitCPUModelReport runICBBlits(std::span<const ICBBlitLaunch> launches);

}  // namespace Tarn
