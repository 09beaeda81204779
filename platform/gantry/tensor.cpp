/*
 * Lays a tensor over the whole of a buffer, from offset 0 to its full length, and copies the
 * buffer's addresses into the tensor's record.
 */
#include "platform/gantry/tensor.h"

GantryKilnTensor* GantryKilnTensor::initWithBuffer(GantryKilnBuffer* buffer)
{
    if (!buffer) {
        release();
        return nullptr;
    }
    _backingBuffer = Ref<GantryKilnBuffer>(buffer);
    placeInside(buffer, 0, buffer->length(), buffer->resourceOptions());
    // The tensor's addresses are the buffer's as encoders see them.
    _res.gpuAddress = buffer->_res.gpuAddress;
    _res.cpuAddress = buffer->_res.cpuAddress;
    // Only the bits under kGantryLengthMask are replaced; the rest of the word stays as
    // placeInside left it.
    _res.lengthWord = (_res.lengthWord & ~kGantryLengthMask) | buffer->_res.length();
    return this;
}
