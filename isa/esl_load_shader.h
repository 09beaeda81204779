#pragma once
// The load-shader header that ends every state-load program that starts a shader: local-memory
// specification (SPECLM, opcode id 165), load shader (LDSHDR, 107) and register allocation (166).
#include <cstddef>
#include <cstdint>
#include <optional>

#include "isa/quill_instruction.h"
#include "platform/system/record_fields.h"

namespace Tarn {

// The local-memory word users store in one go: enable in bits 0-15 (0 or 1), size in bits 16-31,
// image-block enable in bits 32-63 (0 or 1).
struct LocalMemoryWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_LOCAL_MEMORY_WORD_FIELDS(F) F(localMemoryEnable, 0, 0, 16) F(localMemorySize, 2, 0, 16) F(imageBlockEnable, 4, 0, 32)
    SYS_RECORD_FIELDS(TARN_LOCAL_MEMORY_WORD_FIELDS)
#undef TARN_LOCAL_MEMORY_WORD_FIELDS
};

// The register-allocation word: word counts A and B, the interface count (even) and 20 bits writers
// keep and that are not encoded.
struct RegisterAllocationWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_REGISTER_ALLOCATION_WORD_FIELDS(F) \
    F(wordCountA, 0, 0, 16) F(wordCountB, 2, 0, 16) F(interfaceCount, 4, 0, 12) F(kept, 5, 4, 20)
    SYS_RECORD_FIELDS(TARN_REGISTER_ALLOCATION_WORD_FIELDS)
#undef TARN_REGISTER_ALLOCATION_WORD_FIELDS
};

// An 8-byte record as the little-endian 64-bit word it is stored as, and back.
template <class Layout>
uint64_t recordWord64(const SysRecord<Layout>& r)
{
    static_assert(Layout::kSize == 8);
    return sysRecordGet(r.span(), SysRecordField{"word", 0, 0, 64}).value_or(0);
}
template <class Layout>
SysRecord<Layout> recordOfWord64(uint64_t word)
{
    static_assert(Layout::kSize == 8);
    SysRecord<Layout> r;
    sysRecordSet(r.span(), SysRecordField{"word", 0, 0, 64}, word);
    return r;
}

struct TarnQuillInstruction_SPECLM_0 : TarnQuillInstructionFrame {
    static constexpr size_t kBytes = 8;
    uint16_t localMemoryEnable = 0;  // flag, bit 0
    uint16_t localMemorySize = 0;    // bytes
    uint32_t imageBlockEnable = 0;   // flag, bit 0
    uint32_t imageBlockWidthLog2 = 0;
    uint32_t imageBlockHeightLog2 = 0;  // width and height log2 together at most 10
    uint32_t sampleCountCode = 0;       // 0 to 3
    uint32_t bytesPerSample = 0;        // 0 to 255

    static TarnQuillInstruction_SPECLM_0 templateRecord();  // opcode id 165, encoding group 3

    // The local-memory word users store in one go: enable in bit 0, size in bits 16-31, image-block
    // enable in bit 32.
    void setLocalMemoryWord(uint64_t word);

    unsigned char* emit(unsigned char* out, bool = false) const;
};

bool operator==(const TarnQuillInstruction_SPECLM_0& a, const TarnQuillInstruction_SPECLM_0& b);

// Header forms: 0 the 28-byte long form (SPECLM, LDSHDR, register allocation), 1 the 20-byte short
// form (LDSHDR, register allocation); any other value writes nothing.
enum LoadShaderEmitType : uint32_t {
    LoadShaderEmitLong = 0,
    LoadShaderEmitShort = 1,
};

namespace ESLInstructionEncoderGen3 {

using Tarn3Instr = TarnQuillInstruction_SPECLM_0;

// An encoded SPECLM: its four units, lowest first, as the lanes of one 64-bit word (stored
// little-endian it is the instruction's 8 bytes in memory order).
struct Tarn3EncodedInstr {
    uint64_t word = 0;
    // The encoding of the record, or nothing when SPECLM cannot hold it.
    static std::optional<Tarn3EncodedInstr> encode(const Tarn3Instr& record);
};

struct LdshdrRecord : TarnQuillInstructionFrame {
    static constexpr size_t kBytes = 10;
    uint32_t codeSizeClass = 0;  // 0 to 3
    uint64_t codeAddress = 0;    // 64-byte aligned; bits 48-63 are kept by writers and not encoded
    uint32_t loadFlag = 0;       // flag, bit 0
    uint32_t extraFlag = 0;      // flag, bit 0
};

struct RegisterAllocationRecord : TarnQuillInstructionFrame {
    static constexpr size_t kBytes = 10;
    // Bits 0-15 word count A, 16-31 word count B, 32-43 interface count (even), 44-63 kept by
    // writers and not encoded.
    uint64_t allocationWord = 0;
    uint8_t allocationMode = 0;  // 0 to 127
    uint32_t allocationFlag = 0;  // flag, bit 0
};

bool operator==(const LdshdrRecord& a, const LdshdrRecord& b);
bool operator==(const RegisterAllocationRecord& a, const RegisterAllocationRecord& b);

struct LoadShader {
    static constexpr size_t kLongBytes = 28;
    static constexpr size_t kShortBytes = 20;

    LdshdrRecord ldshdr;
    RegisterAllocationRecord registerAllocation;
    TarnQuillInstruction_SPECLM_0 speclm;

    // The header the state-load builder prepares: the three opcode ids and encoding groups, every
    // other field 0.
    static LoadShader templateRecord();

    // Writes the header form `type` at `out` and returns the end pointer (`out` itself for a type that
    // writes nothing). Returns nullptr and writes nothing when one of its instructions cannot hold
    // its record.
    unsigned char* emit(LoadShaderEmitType type, unsigned char* out) const;
    // The 28-byte long form.
    unsigned char* emit(unsigned char* out) const;
};

}  // namespace ESLInstructionEncoderGen3
}  // namespace Tarn
