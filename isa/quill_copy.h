#pragma once
// Register copy (opcode id 35): moves one operand into a register. Forms: COPY_0 (4 bytes) and
// COPY_1 (8 bytes).
#include <cstddef>

#include "isa/quill_instruction.h"

namespace Tarn {

struct TarnQuillCopyRecord : TarnQuillInstructionFrame {
    TarnQuillOperand destination;  // kinds 2 to 5
    TarnQuillOperand source;       // kinds 1 to 3; its flags compare in bit 0
};

bool operator==(const TarnQuillCopyRecord& a, const TarnQuillCopyRecord& b);

struct TarnQuillInstruction_COPY_0 : TarnQuillCopyRecord {
    static constexpr size_t kBytes = 4;
    TarnQuillInstruction_COPY_0() = default;
    explicit TarnQuillInstruction_COPY_0(const TarnQuillCopyRecord& r) : TarnQuillCopyRecord(r) {}
    unsigned char* emit(unsigned char* out, bool = false) const;
};

struct TarnQuillInstruction_COPY_1 : TarnQuillCopyRecord {
    static constexpr size_t kBytes = 8;
    TarnQuillInstruction_COPY_1() = default;
    explicit TarnQuillInstruction_COPY_1(const TarnQuillCopyRecord& r) : TarnQuillCopyRecord(r) {}
    unsigned char* emit(unsigned char* out, bool = false) const;
};

struct TarnQuillInstruction_COPY : TarnQuillCopyRecord {
    int32_t form = -1;  // 0: COPY_0; 1: COPY_1; anything else: automatic choice

    TarnQuillInstruction_COPY() = default;
    explicit TarnQuillInstruction_COPY(const TarnQuillCopyRecord& r, int32_t form = -1) : TarnQuillCopyRecord(r), form(form) {}

    // The record users start from: a copy of the 32-bit register 0 of kind 2 into a 32-bit register
    // of kind 3 (sizeCode 2, qualifier 8 on both), automatic form. Set destination.value.
    static TarnQuillInstruction_COPY templateRecord();

    // Explicit form: that form or nullptr; automatic: COPY_0, else COPY_1, else nullptr.
    unsigned char* emit(unsigned char* out) const;
};

}  // namespace Tarn
