// Linkable stand-in compiler images for the fuzz targets of the linker: code of load-immediates and
// branch-and-links, symbols in every section (some with function metadata), imports and relocations of
// every type mostly where an instruction starts, module data symbols, constant samplers and visible and
// listed functions, all chosen by the input. `Reader` gives byte(), word() and index(n).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isa/quill_branch.h"
#include "isa/quill_ldimm.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"

namespace LinkableImage {

// image() picks from kSlots with byte() % 6 in two places and from kHolders with byte() % 3, so a
// new entry needs the matching modulus changed. kHolders[0] must stay the code section, because
// image() compares against it when it chooses relocation addresses.
inline const char* const kSlots[] = {"__CODE", "__CODE_CONST", "__CODE_CSTRING", "__DATA", "__DATA_COMMON", ""};
inline const char* const kHolders[] = {"__CODE", "__DATA", "__GPU_METADATA"};

// Load-immediates and branch-and-links; `starts` receives where each begins.
template <class Reader>
std::vector<uint8_t> code(Reader& r, std::vector<int64_t>& starts)
{
    std::vector<uint8_t> bytes;
    for (unsigned n = 1 + r.byte() % 8; n; --n) {
        // Scratch space for one instruction; it must hold the longest encoding either branch
        // emits. A null end drops the instruction, so the one to eight rounds can leave fewer
        // instructions, even none.
        uint8_t at[10] = {};
        unsigned char* end = nullptr;
        if (r.byte() & 1) {
            auto i = Tarn::TarnQuillInstruction_LDIMM::templateRecord();
            // Keeps only even values from 0 to 62: 0xFF becomes 62 and 7 becomes 6.
            i.destination.value = r.byte() & 0x3E;
            i.immediate = r.word();
            end = i.emit(at);
        } else {
            auto i = Tarn::TarnQuillInstruction_BL_1::templateRecord();
            // Widening before the shift keeps the top bit of the word: 0xFFFFFFFF becomes
            // 0x1FFFFFFFE.
            i.target = uint64_t{r.word()} << 1;
            end = i.emit(at);
        }
        if (!end) continue;
        starts.push_back(static_cast<int64_t>(bytes.size()));
        bytes.insert(bytes.end(), at, end);
    }
    return bytes;
}

template <class Reader>
TKCFunctionMetadata tables(Reader& r)
{
    TKCFunctionMetadata m;
    m.program.u32[TKCMetadata::Program::kTemporaryRegisters] = r.byte();
    m.program.flags[TKCMetadata::Program::kCountsTowardModule] = r.byte() & 1;
    m.program.flags[TKCMetadata::Program::kNeedsRayPayload] = r.byte() & 1;
    // The right side of the assignment is evaluated first, so the word and the shift are drawn
    // before the byte that picks one of five mask fields. A shift of at most 31 keeps all 32 bits
    // of the word inside the field.
    m.program.u64[TKCMetadata::Program::kResourceMaskFirst + r.byte() % 5] = uint64_t{r.word()} << (r.byte() % 32);
    m.program.u32Vectors[TKCMetadata::Program::kFeatureCodes] = {r.byte(), r.byte()};
    m.function.flags[TKCMetadata::Function::kRequiresBuiltinState] = r.byte() & 1;
    return m;
}

template <class Reader>
std::vector<uint8_t> image(Reader& r)
{
    TKCCannedProgram p;
    std::vector<int64_t> starts;
    // The code comes first because the relocations below need the instruction starts.
    p.code = code(r, starts);
    if (r.byte() & 1) p.constants.assign(r.byte() % 32 + 1, 1);
    if (r.byte() & 1) p.strings.assign(r.byte() % 16 + 1, 'a');
    if (r.byte() & 1) p.data.assign(r.byte() % 48 + 1, 2);
    if (r.byte() & 1) p.commonBytes = r.byte();
    // Starting with the entry name means that relocations and function lists have a name to pick
    // even when no symbols are made.
    std::vector<std::string> names = {"entry"};
    for (unsigned n = r.byte() % 6; n; --n) {
        TKCLinkSymbol s;
        // Eight short names and one shared constructor name for up to five symbols make duplicate
        // names likely.
        s.name = (r.byte() & 1) ? "tkc.global_constructor" : "s" + std::to_string(r.byte() % 8);
        s.slot = kSlots[r.byte() % 6];
        s.offset = r.byte();
        s.privateExternal = r.byte() & 1;
        if (r.byte() & 1) s.metadata = tables(r);
        // The name is copied here because the next line moves the symbol away.
        names.push_back(s.name);
        p.link.symbols.push_back(std::move(s));
    }
    for (unsigned n = r.byte() % 10; n; --n) {
        TKCLinkRelocation e;
        e.section = kHolders[r.byte() % 3];
        // Mostly where an instruction (or a data word) starts, sometimes anywhere.
        const uint8_t choice = r.byte();
        // The free form gives even offsets from -256 to 254 (byte 0xFF gives -2) and is also used
        // for all holders when no instruction was emitted. Otherwise code takes an instruction
        // start and the other holders take a multiple of 8 up to 56.
        e.address = choice % 4 == 0 || starts.empty() ? static_cast<int8_t>(r.byte()) * 2
                    : e.section == kHolders[0]  ? starts[r.index(starts.size())]
                                                : 8 * (r.byte() % 8);
        e.type = r.byte() % 16;
        e.pcRelative = r.byte() & 1;
        if (r.byte() & 1) e.symbol = names[r.index(names.size())];
        else e.targetSlot = kSlots[r.byte() % 6];
        if (r.byte() % 8 == 0) e.symbolNumber = r.word() & 0xFFFFFF;
        p.link.relocations.push_back(std::move(e));
    }
    for (unsigned n = r.byte() % 3; n; --n) p.link.moduleDataSymbols.emplace_back("m" + std::to_string(n), r.byte());
    for (unsigned n = r.byte() % 3; n; --n) p.link.constantSamplers.emplace_back(r.word(), r.word());
    // "absent" matches no name made above, so the list also holds a function that cannot be found
    // among the symbols.
    if (r.byte() & 1) p.link.visibleFunctions = {names[r.index(names.size())], "absent"};
    if (r.byte() & 1) p.link.listedFunctions = std::vector<std::string>{names[r.index(names.size())]};
    if (r.byte() & 1) p.link.relocationOriginWords = std::nullopt;
    p.link.entry = tables(r);
    // One time in eight the link metadata is left out even though p.link has been filled.
    p.withLinkMetadata = r.byte() % 8 != 0;
    return TarnCompilerCoreService::buildReplyImage(p, "entry", {}, {});
}

}  // namespace LinkableImage
