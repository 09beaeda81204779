#include "platform/gantry/compute_command_encoder.h"

#include "platform/gantry/command_buffer.h"

GantryKilnComputeCommandEncoder* GantryKilnComputeCommandEncoder::initWithCommandBuffer(GantryKilnCommandBuffer* commandBuffer)
{
    uint32_t pending = failures().load();
    while (pending && !failures().compare_exchange_weak(pending, pending - 1)) {
    }
    if (!commandBuffer || pending) {
        release();
        return nullptr;
    }
    _commandBuffer = Ref<GantryKilnCommandBuffer>(commandBuffer);
    return this;
}

GantryKilnComputeCommandEncoder::~GantryKilnComputeCommandEncoder() = default;

void GantryKilnComputeCommandEncoder::endEncoding()
{
    _commandBuffer = nullptr;
}

void GantryKilnComputeCommandEncoder::setGantryCommandBuffer(GantryKilnCommandBuffer* commandBuffer)
{
    _commandBuffer = Ref<GantryKilnCommandBuffer>(commandBuffer);
}

void GantryKilnComputeCommandEncoder::memoryBarrierNotificationWithScope(uint64_t scope)
{
    ++_barrierNotifications;
    _lastNotifiedScope = scope;
}

void GantryKilnComputeCommandEncoder::memoryBarrierNotificationWithResources_count(KLNResource* const*, uint64_t count)
{
    ++_barrierNotifications;
    _lastNotifiedResourceCount = count;
}

std::atomic<uint32_t>& GantryKilnComputeCommandEncoder::failures()
{
    static std::atomic<uint32_t> count{0};
    return count;
}
