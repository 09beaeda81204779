/*
 * Moves an encoder through its life by writing the command buffer's current-encoder pointer: set
 * on attaching, cleared on ending, on moving to another command buffer and on destruction. Both
 * links are plain pointers, so the allocator and command buffer must outlive their use here.
 */
#include "platform/gantry/kiln4_render_command_encoder.h"

#include "platform/gantry/kiln4_command_buffer.h"
#include "platform/kiln/failure.h"

GantryKiln4RenderCommandEncoder* GantryKiln4RenderCommandEncoder::initWithCommandAllocator(GantryKiln4CommandAllocator* allocator)
{
    // Takes one from the failure count without going below zero; a failed exchange reloads
    // `pending`. With a count of 2, two calls see 2 and 1 and fail, the third sees 0.
    uint32_t pending = failures().load();
    while (pending && !failures().compare_exchange_weak(pending, pending - 1)) {
    }
    if (!allocator || pending) {
        release();
        return nullptr;
    }
    _gantryAllocator = allocator;
    return this;
}

void GantryKiln4RenderCommandEncoder::setCommandBuffer(GantryKiln4CommandBuffer* commandBuffer)
{
    resignCurrentEncoder();
    _gantryCommandBuffer = commandBuffer;
    if (commandBuffer) commandBuffer->_currentCommandEncoder = this;
}

void GantryKiln4RenderCommandEncoder::endEncoding()
{
    resignCurrentEncoder();
    _baseEnded = true;
}

void GantryKiln4RenderCommandEncoder::resignCurrentEncoder()
{
    // Another encoder may have become current since, and its registration must survive.
    if (_gantryCommandBuffer && _gantryCommandBuffer->_currentCommandEncoder == this)
        _gantryCommandBuffer->_currentCommandEncoder = nullptr;
}

GantryKiln4RenderCommandEncoder::~GantryKiln4RenderCommandEncoder()
{
    resignCurrentEncoder();
}

std::atomic<uint32_t>& GantryKiln4RenderCommandEncoder::failures()
{
    static std::atomic<uint32_t> count{0};
    return count;
}

void GantryKiln4RenderCommandEncoder::setVertexBuffer_offset_atIndex(KLNResource*, uint64_t, uint64_t)
{
    KLNReportFailure("-[KLN4RenderCommandEncoder setVertexBuffer:offset:atIndex:]", __LINE__, "%s",
                     "setVertexBuffer:offset:atIndex: is not a selector of this encoder: bind buffers through an argument table");
}
