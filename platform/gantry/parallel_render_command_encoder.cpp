/*
 * Makes sub command buffers from the parent's queue for a parallel render pass and keeps them in
 * creation order. The free functions below adjust the parent's or a sub buffer's kernel stream:
 * they look up its storage and do nothing when there is none.
 */
#include "platform/gantry/parallel_render_command_encoder.h"

#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/command_queue.h"
#include "platform/gantry/trace.h"

GantryKilnParallelRenderCommandEncoder* GantryKilnParallelRenderCommandEncoder::initWithCommandBuffer_renderPassDescriptor(
    GantryKilnCommandBuffer* commandBuffer, const KLNRenderPassDescriptor* descriptor)
{
    if (!commandBuffer || !commandBuffer->commandQueue()) {
        release();
        return nullptr;
    }
    _commandBuffer = Ref<GantryKilnCommandBuffer>(commandBuffer);
    if (descriptor) _renderPassDescriptor = *descriptor;
    return this;
}

GantryKilnCommandBuffer* GantryKilnParallelRenderCommandEncoder::_renderCommandEncoderCommon()
{
    GantryKilnCommandQueue* queue = _commandBuffer ? _commandBuffer->commandQueue() : nullptr;
    if (!queue) return nullptr;
    Ref<KLNCommandBuffer> made = queue->commandBuffer();
    auto* sub = dynamic_cast<GantryKilnCommandBuffer*>(made.get());
    // Preparation comes before the append, so a refused buffer is dropped with `made` and neither
    // the list nor the count changes.
    if (!sub || !prepareSubCommandBuffer(sub)) return nullptr;
    // The list takes its own reference, which keeps the returned raw pointer valid after `made`
    // goes out of scope.
    _commandBuffers.emplace_back(sub);
    ++_commandBuffersCount;
    return sub;
}

void GantryKilnCommandBufferSetCurrentKernelCommandBufferPointer(GantryKilnCommandBuffer* commandBuffer, uint8_t* current)
{
    GantryKilnCommandBufferStorage* s = commandBuffer ? commandBuffer->commandBufferStorage() : nullptr;
    // Both bounds are accepted, since a position equal to the end means a full stream. A pointer
    // outside the storage leaves the position as it was.
    if (s && current >= s->kernelCommandStart && current <= s->kernelCommandEnd) s->kernelCommandCurrent = current;
}

void GantryKilnCommandBufferBeginSegment(GantryKilnCommandBuffer* commandBuffer, uint8_t* record)
{
    if (GantryKilnCommandBufferStorage* s = commandBuffer ? commandBuffer->commandBufferStorage() : nullptr)
        GantryKilnCommandBufferStorageBeginSegment(s, record);
}

void GantryKilnCommandBufferEndCurrentSegment(GantryKilnCommandBuffer* commandBuffer)
{
    if (GantryKilnCommandBufferStorage* s = commandBuffer ? commandBuffer->commandBufferStorage() : nullptr)
        GantryKilnCommandBufferStorageEndSegment(s);
}

void GantryKernelTracePoint(uint32_t debugCode, uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    // For example, debug code 0x00120034 is recorded as class 0x12 and code 0x34.
    GantryDeviceTraceEvent(kGantryKernelTracePointKind, debugCode >> 16, debugCode & 0xFFFF, a, b, c, d);
}
