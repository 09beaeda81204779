/*
 * Describes an indirect command buffer by copying the device, options and length of the buffer
 * behind it, to which it takes no reference here.
 */
#include "platform/gantry/indirect_command_buffer.h"

GantryKilnIndirectCommandBuffer* GantryKilnIndirectCommandBuffer::initWithBuffer_descriptor_maxCommandCount(
    GantryKilnBuffer* buffer, const KLNIndirectCommandBufferDescriptor& descriptor, uint64_t maxCommandCount)
{
    if (!buffer) return nullptr;
    _res.device = buffer->device();
    _resourceOptions = buffer->resourceOptions();
    _size = buffer->length();
    _maxCommandCount = maxCommandCount;
    _commandTypes = descriptor.commandTypes;
    return this;
}
