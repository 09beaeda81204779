// The framework's base of the newer generation's render command encoders: it ties an encoder to the
// command allocator that provides its memory and to its command buffer, whose current encoder it is
// from `setCommandBuffer` to `endEncoding`. Its initialiser can fail (the framework refuses an encoder);
// tests make the next initialisations fail.
//
// Ownership: the base retains neither the allocator nor the command buffer (the encoder above it keeps
// what it needs); one thread at a time uses an encoder.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kiln/command_queue.h"

class GantryKiln4CommandAllocator;
class GantryKiln4CommandBuffer;

class GantryKiln4RenderCommandEncoder : public KLNRenderCommandEncoder {
public:
    // Consumes the allocation's reference: nullptr (the object released) without an allocator or when
    // the framework refuses the encoder.
    GantryKiln4RenderCommandEncoder* initWithCommandAllocator(GantryKiln4CommandAllocator* allocator);
    // The encoder becomes the command buffer's current encoder.
    void setCommandBuffer(GantryKiln4CommandBuffer* commandBuffer);
    // The framework's end of encoding: the command buffer has no current encoder any more.
    void endEncoding() override;
    bool baseEnded() const { return _baseEnded; }
    GantryKiln4CommandAllocator* gantryCommandAllocator() const { return _gantryAllocator; }
    GantryKiln4CommandBuffer* gantryCommandBuffer() const { return _gantryCommandBuffer; }

    static void failNextInitializationsForTesting(uint32_t count) { failures().store(count); }
    // The newer generation binds buffers through argument tables: the classic selector is reported.
    void setVertexBuffer_offset_atIndex(KLNResource* buffer, uint64_t offset, uint64_t index) final;

protected:
    GantryKiln4RenderCommandEncoder() = default;
    // The framework's dealloc: an encoder going away unended stops being the current encoder.
    ~GantryKiln4RenderCommandEncoder() override;
    // Stops being the command buffer's current encoder (when it still is).
    void resignCurrentEncoder();

private:
    static std::atomic<uint32_t>& failures();
    GantryKiln4CommandAllocator* _gantryAllocator = nullptr;
    GantryKiln4CommandBuffer* _gantryCommandBuffer = nullptr;
    bool _baseEnded = false;
};
