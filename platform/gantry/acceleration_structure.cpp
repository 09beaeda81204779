/*
 * Ties a structure to a buffer region; an offset equal to the buffer's length passes the check and
 * gives size 0.
 */
#include "platform/gantry/acceleration_structure.h"

GantryKilnAccelerationStructure* GantryKilnAccelerationStructure::initWithBuffer_offset_resourceIndex(
    GantryKilnBuffer* buffer, uint64_t offset, uint32_t resourceIndex)
{
    if (!buffer || offset > buffer->length()) {
        release();
        return nullptr;
    }
    _buffer = Ref<GantryKilnBuffer>(buffer);
    _bufferOffset = offset;
    _resourceIndex = resourceIndex;
    return this;
}
