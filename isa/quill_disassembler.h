#pragma once
// The catalogue of every shader-core instruction form the driver writes, and a disassembler over it
// that turns code units back into form names and fields (for tests and command-stream dumps).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Tarn::QuillDisassembler {

struct CatalogueEntry {
    const char* instruction;  // what the instruction does
    const char* form;         // the form's name, as it appears in disassembly
    uint32_t opcodeId;
    uint32_t bytes;
    // Recognises the form in `units` (the form's length) and describes its fields; false when the
    // units are no encoding of this form.
    bool (*describe)(const uint16_t* units, std::string& fields);
};

std::span<const CatalogueEntry> catalogue();

struct Instruction {
    const CatalogueEntry* entry = nullptr;  // null: the units are no instruction of the catalogue
    size_t bytes = 0;                       // bytes taken (2 for an unknown unit, 1 for a final odd byte)
    std::string text;                       // "<form> <field>=<value> ...", or ".unit 0x...."/".byte 0x.."
};

// The instruction at the start of `code`; never reads past `size` bytes.
Instruction disassembleOne(const unsigned char* code, size_t size);

// Every instruction of `code`, one line each: "<byte offset in hex>: <text>".
std::string disassemble(const unsigned char* code, size_t size);

}  // namespace Tarn::QuillDisassembler
