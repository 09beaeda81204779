#pragma once
// Set profile control (opcode id 152): configures shader-core profiling for the code that follows.
#include <cstddef>

#include "isa/quill_instruction.h"

namespace Tarn {

struct TarnQuillInstruction_SETPROFILECTL_0 : TarnQuillInstructionFrame {
    static constexpr size_t kBytes = 6;
    uint32_t uscCliqueTraceLevel = 0;       // 0 to 3
    uint32_t uscEmitPosition = 0;           // switch, bit 0
    uint32_t uscEmitThreadControlFlow = 0;  // switch, bit 0
    static TarnQuillInstruction_SETPROFILECTL_0 templateRecord();  // opcode id 152, encoding group 3
    unsigned char* emit(unsigned char* out, bool = false) const;
};

bool operator==(const TarnQuillInstruction_SETPROFILECTL_0& a, const TarnQuillInstruction_SETPROFILECTL_0& b);

}  // namespace Tarn
