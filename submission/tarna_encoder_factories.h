// The encoders' factories that the command buffers and queues of this folder call and the render,
// compute and blit folders define: submission/ makes and merges encoders only through these, so it
// never includes the encoders' own headers.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kiln/object.h"

class GantryKilnCommandBuffer;
class GantryKilnCommitFeedback;
class KLNError;
class TarnSorrelFamilyCommandQueue_klnnext;

namespace Tarn {

// The render subsystem's merge of the render passes of two or more command buffers committed together;
// it hands the command buffers on to the queue's commit without merging.
bool mergeRenderEncoders(GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options,
                         GantryKilnCommitFeedback* feedback, TarnSorrelFamilyCommandQueue_klnnext* queue,
                         Ref<KLNError>* error);
// Merges run so far in the process (tests).
std::atomic<uint64_t>& renderEncoderMergeCount();

}  // namespace Tarn
