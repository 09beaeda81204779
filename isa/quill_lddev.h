#pragma once
// Device-memory load (LDDEV, opcode id 104): loads up to four data elements from GPU memory at a
// base address plus an offset into data registers. One record, lddev_t, and six forms of 8 to 16 bytes.
#include <array>
#include <cstddef>
#include <optional>

#include "isa/quill_instruction.h"

namespace Tarn {

struct lddev_t : TarnQuillInstructionFrame {
    uint8_t componentMask = 0;  // low 4 bits: elements loaded; 0 only with the no-data operand
    TarnQuillOperand address;   // kind 1, 2 or 3; sizeCode 3
    TarnQuillOperand offset;    // kind 1, 2 or 3
    uint32_t format = 0;        // 0 to 4
    uint16_t immediateOffset = 0;
    TarnQuillOperand thirdOperand;  // the immediate 15 unless forms 3, 4 or 5 are wanted
    bool thirdOperandFlag = false;
    TarnQuillOperand data;  // kind 2 with completion slot 0-7 as qualifier, or kind 0 (no data)
    uint32_t mode = 0;      // 0 to 5
};

bool operator==(const lddev_t& a, const lddev_t& b);

// Form N of the device load (N = 0 to 5; lengths 8, 10, 14, 10, 12 and 16 bytes).
template <int N>
struct TarnQuillLddevForm : lddev_t {
    static constexpr size_t kBytes = std::array<size_t, 6>{8, 10, 14, 10, 12, 16}[N];
    TarnQuillLddevForm() = default;
    explicit TarnQuillLddevForm(const lddev_t& r) : lddev_t(r) {}
    // Decodes kBytes bytes that the caller has recognised as this form (forms 0 and 3).
    explicit TarnQuillLddevForm(const unsigned char* units)
        requires(N == 0 || N == 3);
    unsigned char* emit(unsigned char* out, bool = false) const;
    // The 16 bytes of form 5 when it holds the record exactly, else nothing.
    std::optional<std::array<unsigned char, 16>> try_encode() const
        requires(N == 5);
};

using TarnQuillInstruction_LDDEV_0 = TarnQuillLddevForm<0>;
using TarnQuillInstruction_LDDEV_1 = TarnQuillLddevForm<1>;
using TarnQuillInstruction_LDDEV_2 = TarnQuillLddevForm<2>;
using TarnQuillInstruction_LDDEV_3 = TarnQuillLddevForm<3>;
using TarnQuillInstruction_LDDEV_4 = TarnQuillLddevForm<4>;
using TarnQuillInstruction_LDDEV_5 = TarnQuillLddevForm<5>;

struct TarnQuillInstruction_LDDEV : lddev_t {
    // 0 to 5 name the forms in the order the automatic choice tries them: forms 0, 1, 3, 4, 2, 5.
    // Any other value (read as unsigned) asks for the automatic choice.
    int32_t form = -1;

    TarnQuillInstruction_LDDEV() = default;
    explicit TarnQuillInstruction_LDDEV(const lddev_t& r, int32_t form = -1) : lddev_t(r), form(form) {}

    // The device load the state-load scheduler writes: address a 64-bit register of kind 2
    // (sizeCode 3, qualifier 8), offset the immediate 0, format 2, third operand the immediate 15,
    // data a 32-bit register of kind 2 in completion slot 0, one element, automatic form. Set the
    // address and data numbers, componentMask, data.qualifier, immediateOffset and controlMask.
    static TarnQuillInstruction_LDDEV templateRecord();

    // Explicit form: that form or nullptr; automatic: the first form that holds the record, or nullptr.
    unsigned char* emit(unsigned char* out) const;
};

}  // namespace Tarn
