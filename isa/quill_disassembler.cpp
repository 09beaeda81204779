/*
 * Turns code units back into text by trying each catalogue entry in turn. An entry holds a pointer
 * to describeForm for its form, which accepts the units if they re-encode to themselves and then
 * lists the decoded fields. disassembleOne handles one position and reports how many bytes it
 * took; disassemble advances by that count until the code ends.
 */
#include "isa/quill_disassembler.h"


#include "isa/quill_forms.h"

namespace Tarn::QuillDisassembler {
namespace {

using namespace QuillForms;

// `units` must hold the full length of the form. `fields` is left untouched when the units are
// rejected.
template <class F>
bool describeForm(const uint16_t* units, std::string& fields)
{
    if (!isEncoding<F>(units)) return false;
    fields = QuillFields::describe(decodeUnits<F>(units));
    return true;
}

// Takes the length from the form's layout, so the catalogue cannot disagree with the encoder about
// it.
template <class F>
constexpr CatalogueEntry entry(const char* instruction, const char* form, uint32_t opcodeId)
{
    return {instruction, form, opcodeId, static_cast<uint32_t>(kBytesOf<F>), &describeForm<F>};
}

// In opcode-id order; the forms' fixed bits tell every entry from every other.
constexpr CatalogueEntry kCatalogue[] = {
    entry<BranchForm<false>>("branch", "B_1", Opcode::B),
    entry<BranchForm<true>>("branch and link", "BL_1", Opcode::BL),
    entry<CndcallForm>("conditional call", "CNDCALL_0", Opcode::CNDCALL),
    entry<CndretForm>("conditional return", "CNDRET_0", Opcode::CNDRET),
    entry<Copy0Form>("register copy", "COPY_0", Opcode::COPY),
    entry<Copy1Form>("register copy", "COPY_1", Opcode::COPY),
    entry<LddevForm<0>>("device-memory load", "LDDEV_0", Opcode::LDDEV),
    entry<LddevForm<1>>("device-memory load", "LDDEV_1", Opcode::LDDEV),
    entry<LddevForm<2>>("device-memory load", "LDDEV_2", Opcode::LDDEV),
    entry<LddevForm<3>>("device-memory load", "LDDEV_3", Opcode::LDDEV),
    entry<LddevForm<4>>("device-memory load", "LDDEV_4", Opcode::LDDEV),
    entry<LddevForm<5>>("device-memory load", "LDDEV_5", Opcode::LDDEV),
    entry<LdimmShortForm<0>>("load immediate", "LDIMM.short0", Opcode::LDIMM),
    entry<LdimmShortForm<1>>("load immediate", "LDIMM.short1", Opcode::LDIMM),
    entry<Ldimm2Form>("load immediate", "LDIMM_2", Opcode::LDIMM),
    entry<Ldimm3Form>("load immediate", "LDIMM_3", Opcode::LDIMM),
    entry<LdshdrForm>("load shader", "LDSHDR", Opcode::LDSHDR),
    entry<NopForm>("no operation", "NOP_0", Opcode::NOP),
    entry<PixrelForm>("pixel release", "PIXREL_0", Opcode::PIXREL),
    entry<PixwaitForm>("pixel wait", "PIXWAIT_0", Opcode::PIXWAIT),
    entry<RldForm>("RLD", "RLD_1", Opcode::RLD),
    entry<SetProfileCtlForm>("set profile control", "SETPROFILECTL_0", Opcode::SETPROFILECTL),
    entry<SpeclmForm>("specify local memory", "SPECLM_0", Opcode::SPECLM),
    entry<RegisterAllocationForm>("register allocation", "REGALLOC", Opcode::REGISTER_ALLOCATION),
    // The SCS load has no opcode id of its own in the catalogue.
    entry<ScsLoadForm>("SCS load", "SCSLOAD", 0),
};

// Must be no less than the longest form, 8 units for SCSLOAD and LDDEV_5; a longer form would
// never have enough units available to match.
constexpr size_t kMaxBytes = 16;

// `value` in `digits` lower-case hex digits.
std::string hex(uint64_t value, int digits)
{
    std::string text(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && value; --i, value >>= 4) text[static_cast<size_t>(i)] = "0123456789abcdef"[value & 0xF];
    return text;
}

}  // namespace

std::span<const CatalogueEntry> catalogue() { return kCatalogue; }

Instruction disassembleOne(const unsigned char* code, size_t size)
{
    Instruction result;
    // Takes 0 bytes, so a caller that loops must stop by itself at the end; disassemble does so by
    // its loop condition.
    if (size == 0) return result;
    if (size == 1) {
        result.bytes = 1;
        result.text = ".byte 0x" + hex(code[0], 2);
        return result;
    }
    uint16_t units[kMaxBytes / 2];
    // An odd last byte is left out: 5 bytes give 2 units.
    const size_t available = (size < kMaxBytes ? size : kMaxBytes) / 2;
    QuillCodec::loadUnits(code, available, units);
    for (const CatalogueEntry& e : kCatalogue) {
        std::string fields;
        // The length test must come first, since describe reads the whole form and the units past
        // `available` are not filled in.
        if (e.bytes / 2 > available || !e.describe(units, fields)) continue;
        result.entry = &e;
        result.bytes = e.bytes;
        result.text = fields.empty() ? e.form : std::string(e.form) + " " + fields;
        return result;
    }
    // Taking a single unit lets the next call try again 2 bytes further on.
    result.bytes = 2;
    result.text = ".unit 0x" + hex(units[0], 4);
    return result;
}

std::string disassemble(const unsigned char* code, size_t size)
{
    std::string listing;
    size_t offset = 0;
    while (offset < size) {
        const Instruction instruction = disassembleOne(code + offset, size - offset);
        // Offsets have four digits up to 0xffff and eight beyond, so longer ones are not cut off.
        listing.append(hex(offset, offset > 0xFFFF ? 8 : 4)).append(": ").append(instruction.text).push_back('\n');
        offset += instruction.bytes;
    }
    return listing;
}

}  // namespace Tarn::QuillDisassembler
