// The framework's base of render command encoders: it ties an encoder to its command buffer. Its
// initialiser can fail (the framework refuses an encoder, as when the command buffer cannot take one);
// tests make the next initialisations fail.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kiln/command_queue.h"

class GantryKilnCommandBuffer;

class GantryKilnRenderCommandEncoder : public KLNRenderCommandEncoder {
public:
    // Consumes the allocation's reference: nullptr (the object released) when there is no command
    // buffer or the framework refuses the encoder.
    GantryKilnRenderCommandEncoder* initWithCommandBuffer(GantryKilnCommandBuffer* commandBuffer);
    // The framework's end of encoding: the encoder no longer encodes.
    void endEncoding() override { _baseEnded = true; }
    bool baseEnded() const { return _baseEnded; }
    GantryKilnCommandBuffer* gantryCommandBuffer() const { return _gantryCommandBuffer; }

    static void failNextInitializationsForTesting(uint32_t count) { failures().store(count); }

protected:
    GantryKilnRenderCommandEncoder() = default;
    ~GantryKilnRenderCommandEncoder() override = default;

private:
    static std::atomic<uint32_t>& failures();
    GantryKilnCommandBuffer* _gantryCommandBuffer = nullptr;
    bool _baseEnded = false;
};
