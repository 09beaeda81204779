#pragma once
// Load-immediate (opcode id 105): writes a 32-bit immediate into a register. Forms: the one-unit
// short form (variants 0 and 1, encoded by the class itself), LDIMM_2 (8 bytes) and LDIMM_3 (10 bytes).
#include <cstddef>

#include "isa/quill_instruction.h"

namespace Tarn {

struct TarnQuillLdimmRecord : TarnQuillInstructionFrame {
    TarnQuillOperand destination;  // kinds 2 to 5
    uint32_t immediate = 0;
};

bool operator==(const TarnQuillLdimmRecord& a, const TarnQuillLdimmRecord& b);

struct TarnQuillInstruction_LDIMM_2 : TarnQuillLdimmRecord {
    static constexpr size_t kBytes = 8;
    TarnQuillInstruction_LDIMM_2() = default;
    explicit TarnQuillInstruction_LDIMM_2(const TarnQuillLdimmRecord& r) : TarnQuillLdimmRecord(r) {}
    // Decodes 8 bytes that the caller has recognised as this form.
    explicit TarnQuillInstruction_LDIMM_2(const unsigned char* units);
    unsigned char* emit(unsigned char* out, bool = false) const;
};

struct TarnQuillInstruction_LDIMM_3 : TarnQuillLdimmRecord {
    static constexpr size_t kBytes = 10;
    TarnQuillInstruction_LDIMM_3() = default;
    explicit TarnQuillInstruction_LDIMM_3(const TarnQuillLdimmRecord& r) : TarnQuillLdimmRecord(r) {}
    // Decodes 10 bytes that the caller has recognised as this form.
    explicit TarnQuillInstruction_LDIMM_3(const unsigned char* units);
    unsigned char* emit(unsigned char* out, bool = false) const;
};

struct TarnQuillInstruction_LDIMM : TarnQuillLdimmRecord {
    // 0 and 1: short form variants; 2: LDIMM_2; 3: LDIMM_3; anything else: automatic choice.
    int32_t form = -1;

    TarnQuillInstruction_LDIMM() = default;
    explicit TarnQuillInstruction_LDIMM(const TarnQuillLdimmRecord& r, int32_t form = -1) : TarnQuillLdimmRecord(r), form(form) {}
    // Recognises the form from the first two units and decodes it; `form` is -1 when the units are
    // no load-immediate or `size` bytes do not hold the whole instruction. Never reads past `size`.
    TarnQuillInstruction_LDIMM(const unsigned char* units, size_t size);

    // The record users start from: destination a 32-bit register of kind 2 (sizeCode 2, qualifier 8),
    // control fields 0, automatic form. Set destination.value and immediate.
    static TarnQuillInstruction_LDIMM templateRecord();

    // Explicit form: that form, or nullptr when it cannot hold the record. Automatic: the shortest
    // form that holds the record (short variant 0, LDIMM_2, LDIMM_3), or nullptr. Nothing is written
    // when nullptr is returned.
    unsigned char* emit(unsigned char* out) const;
};

}  // namespace Tarn
