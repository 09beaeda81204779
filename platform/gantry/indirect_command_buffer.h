// The framework's base of indirect command buffers: a resource over the buffer that holds the
// commands, with the descriptor's command kinds and the command count it was made for.
#pragma once

#include <cstdint>

#include "platform/gantry/buffer.h"
#include "platform/kiln/indirect_command_buffer_descriptor.h"

class GantryKilnIndirectCommandBuffer : public GantryKilnResource {
public:
    // Records the buffer's device, length and options, the descriptor's command kinds and the count;
    // returns this. Null (nothing released: the caller owns the object) without a buffer.
    virtual GantryKilnIndirectCommandBuffer* initWithBuffer_descriptor_maxCommandCount(
        GantryKilnBuffer* buffer, const KLNIndirectCommandBufferDescriptor& descriptor, uint64_t maxCommandCount);

    uint64_t size() const { return _size; }
    uint64_t maxCommandCount() const { return _maxCommandCount; }
    uint64_t commandTypes() const { return _commandTypes; }

protected:
    GantryKilnIndirectCommandBuffer() = default;
    ~GantryKilnIndirectCommandBuffer() override = default;

private:
    uint64_t _size = 0;
    uint64_t _maxCommandCount = 0;
    uint64_t _commandTypes = 0;
};
