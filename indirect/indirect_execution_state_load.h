// The ABI state-load program: a short shader-core program, written in place for an indirect command
// (and by the encoders before they execute indirect command buffers), that loads the addresses of a
// command's state into fixed register pairs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isa/esl_load_shader.h"

namespace Tarn {

struct IndirectExecutionCommonGen4 {
    // 0: the program ends in the fixed tail that calls the program the command writers branch to;
    // any other value: the plain form.
    using ABI = uint32_t;
    static constexpr uint64_t kNoContinuation = 0xFFFFFFFFull;
    // Register pairs (low half, high half) of the six addresses.
    static constexpr uint32_t kAddressRegisters[6][2] = {{12, 14}, {4, 6}, {16, 18}, {8, 10}, {24, 26}, {28, 30}};
    // Longest program: SPECLM, six addresses and the tail or a branch.
    static constexpr size_t kMaxProgramBytes = 8 + 6 * 20 + 38;

    // Writes the program at `out` (room for kMaxProgramBytes) and returns its length. Addresses of 0
    // are absent; the continuation is a code address or kNoContinuation.
    static size_t emitABIStateLoadProgram(ABI abi, uint8_t* out, uint64_t address1, uint64_t address2, uint64_t address3,
                                          uint64_t address4, uint64_t address5, uint64_t address6,
                                          const TarnQuillInstruction_SPECLM_0* specLM, uint64_t continuation);
};

}  // namespace Tarn
