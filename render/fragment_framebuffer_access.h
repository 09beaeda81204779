// What a fragment shader's reflection says of its colour-attachment reads and writes: which attachments it
// reads and writes, the types it reads and writes them as, and the flags the driver's stateless framebuffer
// functions are chosen by. Absent reflection reads as no access.
#pragma once

#include <cstdint>

namespace Tarn {

// A value type of a framebuffer read or write: float or integer, 32 or 16 bits, 1-4 components.
struct FramebufferAccessType {
    bool isFloat = false;
    bool is32Bit = false;
    uint8_t widthMinusOne = 0;  // 2 bits
};

struct FragmentFramebufferAccess {
    uint8_t readMask = 0;   // bit i: attachment i is read
    uint8_t writeMask = 0;  // bit i: attachment i is written
    FramebufferAccessType readType;
    FramebufferAccessType writeType;
    uint8_t secondOutputMask = 0;  // bit i: attachment i has a second write output
    FramebufferAccessType secondOutputType;
    uint8_t undefinedValueMask = 0;
    uint8_t discardMask = 0;
    uint16_t roundingModes = 0;  // 2 bits per attachment, attachment i in bits 2i..2i+1
    bool gl = false;
    bool fastMath = false;
    bool fixedSampleCount = false;
    // The framebuffer configuration word the shader was compiled with (sample count in bits 8-9,
    // spilling factor in bits 10-11, both as log2).
    uint32_t compiledConfigWord = 0;
};

}  // namespace Tarn
