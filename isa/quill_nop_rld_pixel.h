#pragma once
// No operation (opcode id 114), RLD (144), pixel release (121) and pixel wait (122). Single-form
// instructions.
#include <cstddef>

#include "isa/quill_instruction.h"

namespace Tarn {

struct TarnQuillInstruction_NOP_0 : TarnQuillInstructionFrame {
    static constexpr size_t kBytes = 2;
    bool classFlag = false;  // must be 0
    static TarnQuillInstruction_NOP_0 templateRecord();  // opcode id 114, encoding group 3
    // The code unit of the template record, the fill of code areas.
    static uint16_t templateUnit();
    unsigned char* emit(unsigned char* out, bool = false) const;
};

struct TarnQuillInstruction_RLD_1 : TarnQuillInstructionFrame {
    static constexpr size_t kBytes = 8;
    uint8_t classFlag = 0;      // must be exactly 1
    TarnQuillOperand operandA;  // kind 2 register
    TarnQuillOperand operandB;  // kind 4 number or one of the listed kind-7 operands
    static TarnQuillInstruction_RLD_1 templateRecord();  // opcode id 144, encoding group 4, classFlag 1
    unsigned char* emit(unsigned char* out, bool = false) const;
};

struct TarnQuillInstruction_PIXREL_0 : TarnQuillInstructionFrame {
    static constexpr size_t kBytes = 6;
    uint32_t index = 0;  // 0 to 1023
    static TarnQuillInstruction_PIXREL_0 templateRecord();  // opcode id 121, encoding group 1
    unsigned char* emit(unsigned char* out, bool = false) const;
};

struct TarnQuillInstruction_PIXWAIT_0 : TarnQuillInstructionFrame {
    static constexpr size_t kBytes = 6;
    uint16_t index = 0;    // 0 to 1023
    uint32_t option1 = 0;  // flag, bit 0
    bool option2 = false;
    static TarnQuillInstruction_PIXWAIT_0 templateRecord();  // opcode id 122, encoding group 3
    unsigned char* emit(unsigned char* out, bool = false) const;
};

bool operator==(const TarnQuillInstruction_NOP_0& a, const TarnQuillInstruction_NOP_0& b);
bool operator==(const TarnQuillInstruction_RLD_1& a, const TarnQuillInstruction_RLD_1& b);
bool operator==(const TarnQuillInstruction_PIXREL_0& a, const TarnQuillInstruction_PIXREL_0& b);
bool operator==(const TarnQuillInstruction_PIXWAIT_0& a, const TarnQuillInstruction_PIXWAIT_0& b);

}  // namespace Tarn
