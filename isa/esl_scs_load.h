#pragma once
// The SCS load: a 16-byte load of up to four words of the SCS area relative to a 32-bit offset
// register, written by the state-load scheduler for each queued SCS load.
#include <cstddef>
#include <cstdint>

namespace Tarn::ESLInstructionEncoderGen3 {

struct ScsLoad {
    static constexpr size_t kBytes = 16;
    uint32_t dataIndex = 0;         // first destination register, in 16-bit halves, below 512
    uint32_t dataClass = 3;         // register class 2 (16-bit) or 3 (32-bit general register)
    uint32_t dataSlot = 0;          // completion slot 0 to 7 of the loaded words
    uint32_t addressIndex = 0;      // the offset register, below 512
    uint32_t addressClass = 3;      // register class 2 or 3
    uint32_t addressQualifier = 8;  // 0 to 5: wait for that slot; 6 to 8: no wait
    bool lastUse = false;           // the offset register is not needed after this load
    uint16_t immediateOffset = 0;   // bytes added to the offset register
    uint32_t wordMask = 1;          // loaded 32-bit words, 1 to 15

    // Writes the 16 bytes at `out` and returns `out` + 16, or returns nullptr and writes nothing
    // when the inputs have no encoding.
    unsigned char* emit(unsigned char* out) const;
};

bool operator==(const ScsLoad& a, const ScsLoad& b);

}  // namespace Tarn::ESLInstructionEncoderGen3
