#pragma once
// Branch (opcode id 8), branch and link (20), conditional call through a register (27) and
// conditional return (32). Single-form instructions.
#include <cstddef>

#include "isa/quill_instruction.h"

namespace Tarn {

struct TarnQuillBranchRecord : TarnQuillInstructionFrame {
    bool classFlag = false;  // 1: target is an absolute code address; 0: a byte distance
    uint64_t target = 0;     // bits 1-47 carried, bit 0 must be 0, bits 48-63 not part of the target
};

struct TarnQuillInstruction_B_1 : TarnQuillBranchRecord {
    static constexpr size_t kBytes = 10;
    static TarnQuillInstruction_B_1 templateRecord();  // opcode id 8, encoding group 3
    unsigned char* emit(unsigned char* out, bool = false) const;
};

struct TarnQuillInstruction_BL_1 : TarnQuillBranchRecord {
    static constexpr size_t kBytes = 10;
    static TarnQuillInstruction_BL_1 templateRecord();  // opcode id 20, encoding group 3
    unsigned char* emit(unsigned char* out, bool = false) const;
};

struct TarnQuillInstruction_CNDCALL_0 : TarnQuillInstructionFrame {
    static constexpr size_t kBytes = 8;
    bool classFlag = false;
    TarnQuillOperand targetOperand;  // kind 2 or 3 register holding the target address
    static TarnQuillInstruction_CNDCALL_0 templateRecord();  // opcode id 27, encoding group 2
    unsigned char* emit(unsigned char* out, bool = false) const;
};

struct TarnQuillInstruction_CNDRET_0 : TarnQuillInstructionFrame {
    static constexpr size_t kBytes = 8;
    bool classFlag = false;
    static TarnQuillInstruction_CNDRET_0 templateRecord();  // opcode id 32, encoding group 3
    unsigned char* emit(unsigned char* out, bool = false) const;
};

bool operator==(const TarnQuillBranchRecord& a, const TarnQuillBranchRecord& b);
bool operator==(const TarnQuillInstruction_CNDCALL_0& a, const TarnQuillInstruction_CNDCALL_0& b);
bool operator==(const TarnQuillInstruction_CNDRET_0& a, const TarnQuillInstruction_CNDRET_0& b);

}  // namespace Tarn
