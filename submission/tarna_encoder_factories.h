// What submission/ needs of the encoders that stand above it, declared here and defined with the
// encoders in render/, compute/ and blit/: submission/ never includes their headers. The command
// buffers' own encoder makers are declared on the command-buffer classes (tarna_command_buffer.h,
// tarna_command_buffer_klnnext.h) and defined the same way.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kiln/object.h"
#include "submission/tarna_data_buffer_allocator.h"

class GantryKilnCommandBuffer;
class GantryKilnCommitFeedback;
class KLNError;
struct TarnGPUCoreConfig;
class TarnSorrelFamilyCommandQueue_klnnext;

namespace Tarn {

// The compute encoders' data-buffer pool table (compute/), which the classic command buffer puts into a
// compute encoder's creation record.
const DataBufferPoolConfig* computeEncoderDataBufferConfigs(const TarnGPUCoreConfig& config);

// The render subsystem's merge of the render passes of two or more command buffers committed together
// (render/); it hands the command buffers on to the queue's commit.
bool mergeRenderEncoders(GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options,
                         GantryKilnCommitFeedback* feedback, TarnSorrelFamilyCommandQueue_klnnext* queue,
                         Ref<KLNError>* error);
// Merges run so far in the process (tests).
std::atomic<uint64_t>& renderEncoderMergeCount();

}  // namespace Tarn

namespace Tarn::HAL300 {

// The sizes of the cores a newer-generation command allocator's blocks hold: the compute encoder's core
// (compute/), a render pass's framebuffer and its mergeable render core (render/), and the largest core
// of any encoder (the machine-learning context's included).
uint64_t computeContextKlnnextSize();
uint64_t framebufferSize();
// Bytes of the classic render encoder's core (the device's render-context free list hands out blocks of it).
uint64_t renderContextSize();
// Bytes of the classic compute encoder's core (the device's compute-context free list hands out blocks of it).
uint64_t computeContextSize();
uint64_t mergeableRenderContextSize();
uint64_t largestEncoderCoreSize();

}  // namespace Tarn::HAL300
