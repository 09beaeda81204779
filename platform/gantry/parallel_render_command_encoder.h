// The framework's base of parallel render command encoders: it keeps the parent command buffer, the
// pass's descriptor and one sub command buffer per render sub-encoder, which the driver's parallel
// encoder makes through `_renderCommandEncoderCommon`. The driver serialises every call that changes
// the sub command buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gantry/command_buffer.h"
#include "platform/kiln/command_queue.h"

class GantryKilnParallelRenderCommandEncoder : public KLNParallelRenderCommandEncoder {
public:
    // Retains the parent command buffer and copies the descriptor. Consumes the allocation's reference:
    // nullptr (the object released) without a command buffer or queue.
    GantryKilnParallelRenderCommandEncoder* initWithCommandBuffer_renderPassDescriptor(GantryKilnCommandBuffer* commandBuffer,
                                                                                       const KLNRenderPassDescriptor* descriptor);
    // A new sub command buffer of the parent's queue, appended to `_commandBuffers` and counted in
    // `_commandBuffersCount`; null (nothing counted) when the queue cannot make one. Not thread safe.
    GantryKilnCommandBuffer* _renderCommandEncoderCommon();
    void endEncoding() override { _baseEnded = true; }
    bool baseEnded() const { return _baseEnded; }
    void updateFence(KLNFence*) override {}
    void waitForFence(KLNFence*) override {}

    Ref<GantryKilnCommandBuffer> _commandBuffer;
    std::vector<Ref<GantryKilnCommandBuffer>> _commandBuffers;
    uint64_t _commandBuffersCount = 0;
    KLNRenderPassDescriptor _renderPassDescriptor;

protected:
    GantryKilnParallelRenderCommandEncoder() = default;
    ~GantryKilnParallelRenderCommandEncoder() override = default;
    // Prepares a sub command buffer the queue just made (the driver marks it as its parallel encoder's).
    virtual bool prepareSubCommandBuffer(GantryKilnCommandBuffer*) { return true; }

private:
    bool _baseEnded = false;
};

// The stream position of a command buffer's kernel command stream, handed back after records were
// written there directly, and the segments of such records.
void GantryKilnCommandBufferSetCurrentKernelCommandBufferPointer(GantryKilnCommandBuffer* commandBuffer, uint8_t* current);
void GantryKilnCommandBufferBeginSegment(GantryKilnCommandBuffer* commandBuffer, uint8_t* record);
void GantryKilnCommandBufferEndCurrentSegment(GantryKilnCommandBuffer* commandBuffer);

// Kernel trace points (recorded with the device trace events while device tracing is on: kind 1, the
// class the upper 16 bits of the debug code, the code its lower 16 bits).
inline constexpr uint32_t kGantryKernelTracePointKind = 1;
void GantryKernelTracePoint(uint32_t debugCode, uint64_t a, uint64_t b, uint64_t c, uint64_t d);
