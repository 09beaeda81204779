/*
 * Binds an encoder to its command buffer without retaining it, or releases the encoder and returns
 * null. A pending test failure is used up even when the command buffer is null.
 */
#include "platform/gantry/render_command_encoder.h"

GantryKilnRenderCommandEncoder* GantryKilnRenderCommandEncoder::initWithCommandBuffer(GantryKilnCommandBuffer* commandBuffer)
{
    uint32_t pending = failures().load();
    while (pending && !failures().compare_exchange_weak(pending, pending - 1)) {
    }
    if (!commandBuffer || pending) {
        release();
        return nullptr;
    }
    _gantryCommandBuffer = commandBuffer;
    return this;
}

std::atomic<uint32_t>& GantryKilnRenderCommandEncoder::failures()
{
    static std::atomic<uint32_t> count{0};
    return count;
}
