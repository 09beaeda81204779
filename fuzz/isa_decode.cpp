// Decodes arbitrary code units as shader-core instructions: the disassembler (every catalogue form's
// decoder, each checked by encoding its record again) and the load-immediate class decoder at every
// unit. Nothing may read past the input, and a decoded load-immediate must encode again in its form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "isa/quill_disassembler.h"
#include "isa/quill_ldimm.h"

namespace {

// Long inputs are cut to their last bytes: the end of the input is where reads past it would
// happen, and each unit position decodes the same way wherever it lies.
constexpr size_t kWindow = 4096;

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

void loadImmediateAt(const unsigned char* p, size_t size)
{
    const Tarn::TarnQuillInstruction_LDIMM decoded(p, size);
    if (decoded.form < 0) return;
    // Written again in the same form, as a loader patching code does, it decodes to the same record.
    unsigned char again[16];
    unsigned char* end = decoded.emit(again);
    check(end != nullptr);
    const Tarn::TarnQuillInstruction_LDIMM back(again, static_cast<size_t>(end - again));
    check(back.form == decoded.form && back == decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kWindow) {
        data += size - kWindow;
        size = kWindow;
    }
    const std::string listing = Tarn::QuillDisassembler::disassemble(data, size);
    check(size == 0 || !listing.empty());
    for (size_t offset = 0; offset + 2 <= size; offset += 2) loadImmediateAt(data + offset, size - offset);
    return 0;
}
