// Gantry's acceleration-structure base: a region of a buffer (the buffer, the offset in it) with the
// resource index the driver gave it. The driver's classes add the slot they take in a device table.
#pragma once

#include <cstdint>

#include "platform/gantry/buffer.h"
#include "platform/kiln/object.h"

class GantryKilnAccelerationStructure : public KLNObject {
public:
    // Keeps the buffer (retained until the structure goes), the offset and the resource index. Consumes
    // the allocation's reference: without a buffer, or with an offset beyond it, the object is released
    // and nullptr returned.
    GantryKilnAccelerationStructure* initWithBuffer_offset_resourceIndex(GantryKilnBuffer* buffer, uint64_t offset,
                                                                        uint32_t resourceIndex);

    GantryKilnBuffer* buffer() const { return _buffer.get(); }
    uint64_t bufferOffset() const { return _bufferOffset; }
    // The bytes of the buffer from the offset on.
    virtual uint64_t size() const { return _buffer ? _buffer->length() - _bufferOffset : 0; }
    uint32_t resourceIndex() const { return _resourceIndex; }
    // The GPU address of the structure's first byte.
    uint64_t gpuAddress() const { return _buffer ? _buffer->gpuAddress() + _bufferOffset : 0; }

protected:
    GantryKilnAccelerationStructure() = default;
    ~GantryKilnAccelerationStructure() override = default;

private:
    Ref<GantryKilnBuffer> _buffer;
    uint64_t _bufferOffset = 0;
    uint32_t _resourceIndex = 0;
};
