// Gantry tensors: a tensor resource over a buffer's kernel allocation.
#pragma once

#include "platform/gantry/buffer.h"

class GantryKilnTensor : public GantryKilnResource {
public:
    // Describes the tensor over the buffer's memory (it shares the buffer's kernel allocation and keeps
    // the buffer alive). Consumes the allocation's reference: on failure (no buffer) the object is
    // released and nullptr returned.
    GantryKilnTensor* initWithBuffer(GantryKilnBuffer* buffer);
    GantryKilnBuffer* backingBuffer() const { return _backingBuffer.get(); }
    GantryKilnResource* backingResource() override { return _backingBuffer.get(); }

protected:
    GantryKilnTensor() = default;
    ~GantryKilnTensor() override = default;

private:
    Ref<GantryKilnBuffer> _backingBuffer;
};
