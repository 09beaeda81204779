/*
 * Turns a compiler reply into the link record of a module and patches placed sections with their
 * final addresses. initialize reads symbols, requirements and resource masks from the metadata
 * tables, then sorts the relocation entries into imports, internal relocations and a GOT layout.
 * Once the sections have addresses, applyInternalRelocations reserves a GOT base from a
 * process-wide counter and patches code and data; revertInternalRelocations takes the section
 * addresses out again. The remaining functions write API-supplied values into variables, look up
 * symbol addresses and read or patch single instructions.
 */
#include "linker/tarn_link_info.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "isa/quill_forms.h"
#include "linker/tarn_link_constant_sampler.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/compiler_service/object_image.h"
#include "platform/kiln/data.h"

namespace Tarn::DynamicLoader {
namespace {

using Slot = TKCDeserializedReply::Slot;
namespace P = TKCMetadata::Program;
namespace Q = TKCMetadata::Function;
namespace ML = TKCMetadata::ModuleLink;

// Bit in a symbol's type field that sends it to privateSymbols, or to globalConstructor, instead
// of exportedSymbols.
constexpr uint8_t kSymbolTypePrivateExternal = 0x10;
constexpr const char* kGlobalConstructor = "tkc.global_constructor";
// Symbols starting with one of these are entry points; initialize leaves them out of both symbol
// maps.
constexpr std::string_view kEntryPrefixes[] = {"tkc.main", "tkc.intersection", "tkc.cliqueS", "tkc.ifb_emulation_wrapper"};

// The fixed names of section-address relocations.
constexpr const char* kCodeBase = "(__CODE append base address)";

// The GOT offset counter of the process.
std::atomic<uint32_t> nextGOTOffset{LinkInfo::kFirstGOTOffset};

// A function's metadata buffer ("<name>@md"): its program table P and function table Q.
struct FunctionTables {
    TKCMetadataTable program;
    TKCMetadataTable function;
};

// Takes the buffer name with its "@md" ending; callers that start from a symbol name append it
// first.
FunctionTables functionTables(const TKCDeserializedReply& reply, const std::string& metadataName)
{
    const TKCMetadataTable root = TKCMetadataTable::root(reply.getBackendMetadataBuffer(metadataName.c_str()));
    return {root.table(TKCMetadata::Root::kProgram), root.table(TKCMetadata::Root::kFunction)};
}

bool anyFlag(const TKCMetadataTable& t, std::span<const unsigned> fields)
{
    for (unsigned f : fields)
        if (t.flag(f)) return true;
    return false;
}

// Whether the feature-code list holds a code of the TGSR mask.
bool readsTGSRs(const TKCMetadataTable& program)
{
    const size_t n = program.vectorLength(P::kFeatureCodes, 4);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t code = program.u32At(P::kFeatureCodes, i);
        // Codes of 64 and up are skipped because shifting a 64-bit mask that far is undefined.
        if (code < 64 && (P::kReadsTGSRFeatureMask >> code & 1)) return true;
    }
    return false;
}

std::array<uint64_t, 5> masksOf(const TKCMetadataTable& program)
{
    std::array<uint64_t, 5> m{};
    // Reads consecutive field numbers, so the mask fields must stay adjacent and in the order that
    // orMasks expects, and kResourceMaskCount must not exceed 5.
    for (unsigned i = 0; i < P::kResourceMaskCount; ++i) m[i] = program.u64(P::kResourceMaskFirst + i);
    return m;
}

// Mask order: global buffers, textures 0-63, textures 64-127, samplers, local buffers.
void orMasks(uint64_t& buffers, std::array<uint64_t, 2>& textures, uint64_t& samplers, uint64_t& locals,
             const std::array<uint64_t, 5>& m)
{
    buffers |= m[0];
    textures[0] |= m[1];
    textures[1] |= m[2];
    samplers |= m[3];
    locals |= m[4];
}

void orMasks(ExternalSymbolInfo& r, const std::array<uint64_t, 5>& m)
{
    orMasks(r.globalBufferMask, r.globalTextureMask, r.globalSamplerMask, r.localBufferMask, m);
}

void raise(uint32_t& into, uint32_t value)
{
    if (value > into) into = value;
}

// Rewrites the immediate of the load-immediate at `offset` with `change(immediate)`, decoding it once;
// false (nothing written) when there is none or its form cannot hold the new value.
template <class F>
bool updateLoadImmediate(uint8_t* section, uint64_t size, int64_t offset, F change)
{
    // An offset equal to the size is refused too, as no byte is left to decode.
    if (!section || offset < 0 || static_cast<uint64_t>(offset) >= size) return false;
    TarnQuillInstruction_LDIMM ldimm(section + offset, static_cast<size_t>(size - static_cast<uint64_t>(offset)));
    if (ldimm.form < 0) return false;
    // The decoded instruction is changed in this one field and encoded again, so what else was
    // decoded stays as it was.
    ldimm.immediate = change(ldimm.immediate);
    return ldimm.emit(section + offset) != nullptr;
}

// The reply's symbol table and strings, read with every index checked.
class SymbolReader {
public:
    // Keeps the tables as offsets into the image, so that reads can be checked against the image
    // bounds. Without a symbol table the count is 0 and name() finds nothing.
    explicit SymbolReader(const TKCDeserializedReply& r)
        : _image(r.image, r.imageLength),
          _symbols(r.symbolTable ? static_cast<size_t>(r.symbolTable - r.image) : 0),
          _strings(r.stringTable ? static_cast<size_t>(r.stringTable - r.image) : 0),
          _count(r.symbolTable ? r.symbolCount : 0)
    {
    }

    uint32_t count() const { return _count; }
    uint64_t field(uint32_t index, const SysRecordField& f) const
    {
        // A field that cannot be read gives 0, which callers cannot tell from a stored 0.
        return TKCImage::readField(_image, _symbols + uint64_t{index} * TKCImage::SymbolEntry::kSize, f).value_or(0);
    }
    // The entry's name: its stored string without the first character; nothing when the string index
    // points outside the image or the string has no end inside it.
    std::optional<std::string> name(uint32_t index) const
    {
        if (index >= _count) return std::nullopt;
        // With the string table at 0x400 and a string index of 10 the name starts at 0x40B, one
        // past the stored first character.
        const uint64_t at = uint64_t{_strings} + 1 + field(index, TKCImage::SymbolEntry::stringIndex);
        if (at >= _image.size()) return std::nullopt;
        const char* start = reinterpret_cast<const char*>(_image.data() + at);
        // The search for the terminator stops at the image end, so a string cut off there yields
        // no name rather than a read past it.
        const void* end = std::memchr(start, 0, _image.size() - static_cast<size_t>(at));
        if (!end) return std::nullopt;
        return std::string(start, static_cast<const char*>(end));
    }

private:
    std::span<const uint8_t> _image;
    size_t _symbols;
    size_t _strings;
    uint32_t _count;
};

struct RelocationEntry {
    int32_t address;
    // A symbol table index when external is set, otherwise a section number.
    uint32_t symbolNumber;
    bool pcRelative;
    bool external;
    uint32_t type;
};

RelocationEntry decodeRelocation(const uint8_t* at)
{
    const std::span<const uint8_t> e(at, TKCImage::RelocationEntry::kSize);
    auto get = [&](const SysRecordField& f) { return sysRecordGet(e, f).value_or(0); };
    // A stored address with its top bit set becomes negative, which the range checks of the
    // readers refuse.
    return {static_cast<int32_t>(static_cast<uint32_t>(get(TKCImage::RelocationEntry::address))),
            static_cast<uint32_t>(get(TKCImage::RelocationEntry::symbolNumber)),
            get(TKCImage::RelocationEntry::pcRelative) != 0, get(TKCImage::RelocationEntry::external) != 0,
            static_cast<uint32_t>(get(TKCImage::RelocationEntry::type))};
}

// The class of a relocation type in the compiler's numbering.
uint32_t relocationClass(uint32_t type)
{
    // Indexed by type - 2: type 2 gives class 1, type 5 gives 5, type 6 gives 7, and types 9 to 12
    // give 0, as do types outside the table.
    static constexpr uint32_t kTable[11] = {1, 2, 3, 5, 7, 8, 9, 0, 0, 0, 0};
    return type >= 2 && type <= 12 ? kTable[type - 2] : 0;
}

bool isHighHalf(uint32_t kind)
{
    // Applying a high half can discard the low bits of a sum, so addInternal saves the original
    // immediate of these kinds for the revert.
    return kind == kRelocTextConstHigh || kind == kRelocTextCStringHigh || kind == kRelocDataHigh ||
           kind == kRelocTextHigh || kind == kRelocCommonHigh;
}

// Relies on the numbering of the kinds: whatever is numbered up to kRelocTextHigh counts as a
// patch of an instruction rather than of a data word.
bool isInstructionPatch(uint32_t kind) { return kind <= kRelocTextHigh || kind == kRelocCommonLow || kind == kRelocCommonHigh; }

// Sorts the relocation entries of the three sections into imports, internal relocations and the GOT
// layout, checking each entry against the image as it goes.
class RelocationReader {
public:
    RelocationReader(const TKCDeserializedReply& reply, LinkInfo& info) : _reply(reply), _info(info), _symbols(reply) {}

    void readCode();
    void readData();
    void readMetadata(std::optional<size_t> origin);
    // True once a code relocation of class 5 or 8, or a metadata offset word, has been accepted. A
    // program collects its constant samplers only then, so this is meaningful after the read
    // methods have run.
    bool askedForConstantSamplers() const { return _askedForSamplers; }

private:
    const Tarn::ReplySection& section(Slot s) const { return _reply.section(s); }
    std::span<const uint8_t> text() const { return section(TKCDeserializedReply::kSlotCode).bytes(); }
    // Whether a data word for a relocation at `address` lies inside the data section.
    bool dataWordInside(int64_t address) const
    {
        // The address is rounded down to its 8-byte word, as the patch does: in a section of 16
        // bytes address 12 passes with the word at 8, and address 16 fails.
        const uint64_t size = section(TKCDeserializedReply::kSlotData).bytes().size();
        return address >= 0 && (static_cast<uint64_t>(address) & ~7ull) + 8 <= size;
    }
    bool instructionInside(uint32_t kind, int32_t address) const
    {
        const std::span<const uint8_t> t = text();
        // An import call must sit on a branch-and-link and the other kinds on a load-immediate;
        // the callers drop an entry that points at something else.
        if (kind == kRelocImportCall) return isBranchAndLink(t.data(), t.size(), address);
        uint32_t immediate;
        return readLoadImmediate(t.data(), t.size(), address, immediate);
    }
    std::optional<std::string> externalName(const RelocationEntry& e) const { return _symbols.name(e.symbolNumber); }
    const char* targetSlot(uint32_t sectionNumber) const
    {
        // The map is keyed by a byte, so a larger number is refused before the cast; 257 would
        // otherwise be looked up as section 1.
        if (sectionNumber == 0 || sectionNumber > 255) return nullptr;
        const auto it = _reply.slotNameBySection.find(static_cast<uint8_t>(sectionNumber));
        return it == _reply.slotNameBySection.end() ? nullptr : it->second;
    }
    void addImport(uint32_t kind, const std::string& symbol, int32_t offset)
    {
        _info.imports.push_back({kind, symbol, offset, 0});
    }
    void addInternal(uint32_t kind, const std::string& symbol, int32_t offset)
    {
        uint32_t original = 0;
        // Read now, while the code still holds the compiler's value; for the other kinds the saved
        // value stays 0.
        if (isHighHalf(kind)) readLoadImmediate(text().data(), text().size(), offset, original);
        _info.internalRelocations.push_back({kind, symbol, offset, original});
    }
    void readCodeExternal(const RelocationEntry& e);
    void readCodeSectionAddress(const RelocationEntry& e);

    const TKCDeserializedReply& _reply;
    LinkInfo& _info;
    SymbolReader _symbols;
    bool _askedForSamplers = false;
};

void RelocationReader::readCode()
{
    const Tarn::ReplySection& code = section(TKCDeserializedReply::kSlotCode);
    for (uint32_t i = 0; i < code.relocationCount; ++i) {
        const RelocationEntry e = decodeRelocation(code.relocations + size_t{i} * TKCImage::RelocationEntry::kSize);
        if (e.external) readCodeExternal(e);
        else readCodeSectionAddress(e);
    }
}

void RelocationReader::readCodeExternal(const RelocationEntry& e)
{
    const std::optional<std::string> name = externalName(e);
    if (!name) return;
    const int32_t a = e.address;
    // (internal kind or none, import kind, import offset, GOT entry bytes or 0, asks for samplers)
    struct Row {
        int internal;
        uint32_t import;
        bool importAtAddress;
        uint32_t gotBytes;
        bool samplers;
    };
    Row row;
    switch (relocationClass(e.type)) {
    case 1: row = {-1, kRelocImportCall, true, 0, false}; break;
    case 2: row = {-1, kRelocImportLow, true, 0, false}; break;
    case 3: row = {-1, kRelocImportHigh, true, 0, false}; break;
    case 5: row = {-1, kRelocImportOffset, true, 0, true}; break;
    // The three GOT rows yield two records: an internal relocation that patches this instruction
    // with the entry's GOT address, and an import under the symbol's name that does not carry the
    // instruction's address.
    case 7: row = {kRelocGOTEntry8, kRelocGOTAddress8, false, 8, false}; break;
    case 8: row = {kRelocGOTEntry2, kRelocGOTOffset2, false, 2, true}; break;
    case 9: row = {kRelocGOTEntry4, kRelocGOTAddress4, false, 4, false}; break;
    // A type without a class is judged by its pc-relative bit: a call when set, a low-half import
    // when clear.
    default: row = {-1, e.pcRelative ? kRelocImportCall : kRelocImportLow, true, 0, false}; break;
    }
    // GOT rows are checked as their internal kind, since that is the record that patches the
    // instruction.
    const uint32_t patchedKind = row.internal >= 0 ? static_cast<uint32_t>(row.internal) : row.import;
    if (!instructionInside(patchedKind, a)) return;
    int32_t importOffset = row.importAtAddress ? a : -1;
    if (row.import == kRelocGOTOffset2) {
        // This import carries the instruction's present immediate as its offset, 12 for an
        // immediate of 12. It has to be read here because applying kRelocGOTEntry2 overwrites the
        // immediate with a GOT address.
        uint32_t immediate = 0;
        readLoadImmediate(text().data(), text().size(), a, immediate);
        importOffset = static_cast<int32_t>(immediate);
    }
    if (row.internal >= 0) addInternal(static_cast<uint32_t>(row.internal), *name, a);
    addImport(row.import, *name, importOffset);
    // Lays out the entry that walkInternalRelocations looks up by symbol; without it the patch of
    // this instruction would fail.
    if (row.gotBytes) _info.gotLayout.insert(*name, row.gotBytes);
    _askedForSamplers |= row.samplers;
}

void RelocationReader::readCodeSectionAddress(const RelocationEntry& e)
{
    const char* slot = targetSlot(e.symbolNumber);
    if (!slot) return;
    const std::string_view s = slot;
    // Types 2 and 5 to 8 match none of the three and add nothing.
    const bool low = e.type == 3, high = e.type == 4, whole = e.type <= 1 || e.type >= 9;
    struct Target {
        std::string_view slot;
        uint32_t lowKind, highKind;
        const char *lowName, *highName;
    };
    static constexpr Target kTargets[] = {
        {"__CODE", kRelocTextLow, kRelocTextHigh, "(__CODE append base address lo)", "(__CODE append base address hi)"},
        {"__CODE_CONST", kRelocTextConstLow, kRelocTextConstHigh, "(__CODE_CONST base address low bits)",
         "(__CODE_CONST base address high bits)"},
        {"__CODE_CSTRING", kRelocTextCStringLow, kRelocTextCStringHigh, "(_TEXT_CSTRING base addr lo bits)",
         "(_TEXT_CSTRING base addr hi bits)"},
        {"__DATA", kRelocDataLow, kRelocDataHigh, "(__DATA base address low bits)", "(__DATA base address hi bits)"},
        {"__DATA_COMMON", kRelocCommonLow, kRelocCommonHigh, "(__DATA_COMMON base address low bits)",
         "(__DATA_COMMON base address high bits)"},
    };
    for (const Target& t : kTargets) {
        if (t.slot != s) continue;
        // A whole-address type is accepted for __CODE alone, where it becomes a low-half patch
        // under a name of its own; type 9 against __DATA adds nothing.
        uint32_t kind;
        const char* name;
        if (low) kind = t.lowKind, name = t.lowName;
        else if (high) kind = t.highKind, name = t.highName;
        else if (whole && t.lowKind == kRelocTextLow) kind = kRelocTextLow, name = kCodeBase;
        else return;
        if (instructionInside(kind, e.address)) addInternal(kind, name, e.address);
        return;
    }
}

void RelocationReader::readData()
{
    const Tarn::ReplySection& data = section(TKCDeserializedReply::kSlotData);
    for (uint32_t i = 0; i < data.relocationCount; ++i) {
        const RelocationEntry e = decodeRelocation(data.relocations + size_t{i} * TKCImage::RelocationEntry::kSize);
        // Data relocations patch whole 8-byte words, so an entry whose word is not fully inside
        // the section is left out.
        if (!dataWordInside(e.address)) continue;
        if (e.external) {
            // In the data section these external types produce no import; the types that remain
            // become kRelocImportWord.
            if ((e.type >= 2 && e.type <= 8) || e.type == 12) continue;
            if (const std::optional<std::string> name = externalName(e)) addImport(kRelocImportWord, *name, e.address);
        } else if (const char* slot = targetSlot(e.symbolNumber); slot && std::string_view(slot) == "__CODE") {
            // Among section targets just __CODE is rebased here; entries aimed at other sections
            // add nothing.
            addInternal(kRelocTextWord, kCodeBase, e.address);
        }
    }
}

void RelocationReader::readMetadata(std::optional<size_t> origin)
{
    const Tarn::ReplySection& metadata = section(TKCDeserializedReply::kSlotGPUMetadata);
    // Without the origin vector the entries' offsets have no meaning: they contribute nothing.
    if (!origin) return;
    for (uint32_t i = 0; i < metadata.relocationCount; ++i) {
        const RelocationEntry e = decodeRelocation(metadata.relocations + size_t{i} * TKCImage::RelocationEntry::kSize);
        // Entry addresses count from the relocation origin and end up as offsets into the data
        // section: with an origin of 64, address 80 means data offset 16.
        const int64_t offset = int64_t{e.address} - static_cast<int64_t>(*origin);
        // Checked in 64 bits before narrowing, since the relocation record holds a 32-bit offset.
        if (offset > INT32_MAX || !dataWordInside(offset)) continue;
        const int32_t at = static_cast<int32_t>(offset);
        if (!e.external) {
            // Unlike readData, this does not look at the section number: a non-external entry is
            // taken to mean the code base.
            addInternal(kRelocTextWord, kCodeBase, at);
            continue;
        }
        const std::optional<std::string> name = externalName(e);
        if (!name) continue;
        // Types 5 and 12 become offset words and, like classes 5 and 8 in code, make a program
        // collect its constant samplers.
        const bool offsetWord = e.type == 12 || e.type == 5;
        addImport(offsetWord ? kRelocImportOffsetWord : kRelocImportWord, *name, at);
        _askedForSamplers |= offsetWord;
    }
}

// Inserts the resource symbols of one running mask word (bit b named prefix + (base + b)).
void addResourceSymbols(LinkInfo& info, const char* prefix, uint64_t word, unsigned base,
                        void (*setBit)(ExternalSymbolInfo&, unsigned))
{
    // Bit 3 of a word with base 64 and prefix "tkc.global_texture." gives "tkc.global_texture.67".
    // setBit receives 67 as well, so it has to take the base off again.
    for (unsigned b = 0; b < 64; ++b) {
        if (!(word >> b & 1)) continue;
        ExternalSymbolInfo r;
        r.kind = kSymbolGlobalResource;
        r.owner = &info;
        // An exported symbol of the same name keeps its record and gets the bit.
        setBit(info.exportedSymbols.emplace(prefix + std::to_string(base + b), r).first->second, base + b);
    }
}

}  // namespace

uint32_t getAdditionalSpillBufferBytes()
{
    // Zero, so the spill sizes it is added to pass through unchanged.
    static const uint32_t bytes = 0;
    return bytes;
}

void GOTEntryLayout::insert(const std::string& symbol, uint32_t entrySize)
{
    // A symbol keeps the offset of its first insertion, so repeated uses share one entry.
    if (offsets.count(symbol)) return;
    // Rounds up to a multiple of the entry size, which must not be 0: after a 2-byte entry at 0 an
    // 8-byte one goes to offset 8, and size becomes 16.
    size = (size + entrySize - 1) / entrySize * entrySize;
    offsets.emplace(symbol, size);
    size += entrySize;
}

uint32_t LinkInfo::getNextGOTOffset(uint32_t size)
{
    // Requests are rounded up to 8 bytes, 10 to 16 for example. Widening first keeps a size near
    // the 32-bit limit from wrapping to 0.
    const uint64_t n = (uint64_t{size} + 7) & ~uint64_t{7};
    // A module without GOT entries gets the first offset and reserves nothing.
    if (n == 0) return kFirstGOTOffset;
    // Relaxed order is enough because the counter publishes no other data.
    uint32_t current = nextGOTOffset.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the limit is tested again against the newer value
    // before the next try.
    do {
        // The counter never wraps: once the space is used up no module gets a base.
        if (uint64_t{current} + n >= kNoGOTBase) return kNoGOTBase;
    } while (!nextGOTOffset.compare_exchange_weak(current, static_cast<uint32_t>(current + n), std::memory_order_relaxed));
    return current;
}

void LinkInfo::setNextGOTOffsetForTesting(uint32_t next)
{
    // Affects later reservations only; a LinkInfo that already has its base keeps it.
    nextGOTOffset.store(next);
}

// Fills the record in numbered steps whose order matters: step 4 needs the flag gathered in step
// 2, step 7 looks up the symbols exported there, step 8 uses the running masks of step 7, and step
// 11 asks the relocation reader of step 9. Values are merged by maximum, OR and first insertion,
// so it expects a fresh LinkInfo.
void LinkInfo::initialize(const TKCDeserializedReply& reply, Device* device, const std::string& moduleName,
                          bool isDynamicLibrary)
{
    const TKCMetadataTable linkRoot =
        TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes());
    const TKCMetadataTable module = linkRoot.table(TKCMetadata::LinkRoot::kModuleLink);
    // Tested by presence alone here; the listed functions themselves are read in step 10.
    const bool listedFunctions = linkRoot.has(TKCMetadata::LinkRoot::kListedFunctions);
    const uint32_t additionalSpill = getAdditionalSpillBufferBytes();

    // 1. Identity.
    moduleId = module.u32(ML::kModuleId);
    name = moduleName;
    // The symbol records store this pointer too, so the LinkInfo has to stay at its address while
    // they are in use.
    owner = this;
    if (isDynamicLibrary) upperLimit = module.u32(ML::kUpperLimit);

    // 2. Defined symbols of the externally defined range (clipped to the table).
    const SymbolReader symbols(reply);
    // The first index is in the low half and the count in the high half: 0x300000005 names symbols
    // 5, 6 and 7.
    const uint64_t first = reply.externalSymbols & 0xFFFFFFFFu;
    const uint64_t count = reply.externalSymbols >> 32;
    // The 64-bit sum of two 32-bit values cannot wrap, and the clip keeps a range that runs past
    // the table from being walked.
    const uint64_t end = std::min<uint64_t>(first + count, symbols.count());
    exportedSymbols.reserve(static_cast<size_t>(end > first ? end - first : 0));
    bool needsRayPayload = false;
    for (uint64_t i = first; i < end; ++i) {
        const uint32_t index = static_cast<uint32_t>(i);
        const std::optional<std::string> symbolName = symbols.name(index);
        if (!symbolName) continue;
        bool entryPoint = false;
        for (std::string_view prefix : kEntryPrefixes) entryPoint |= std::string_view(*symbolName).starts_with(prefix);
        if (entryPoint) continue;
        const uint64_t sectionNumber = symbols.field(index, TKCImage::SymbolEntry::sectionNumber);
        // The number indexes sectionOffsets below, so values outside it are skipped, as is 0.
        if (sectionNumber == 0 || sectionNumber >= reply.sectionOffsets.size()) continue;
        const auto slot = reply.slotNameBySection.find(static_cast<uint8_t>(sectionNumber));
        // An unmapped section gives an empty name; such a symbol is still recorded, with its
        // default kind and without requirements.
        const std::string_view slotName = slot == reply.slotNameBySection.end() ? "" : slot->second;

        ExternalSymbolInfo r;
        r.owner = this;
        if (slotName == "__CODE") {
            const FunctionTables md = functionTables(reply, *symbolName + "@md");
            r.temporaryRegisters = md.program.u32(P::kTemporaryRegisters);
            r.spillBytes = md.program.u32(P::kSpillBytes) + additionalSpill;
            r.interfaceRegisters = md.program.u32(P::kInterfaceRegisters);
            r.perInvocationSizes = {md.program.u32(P::kPerInvocationSizeA), md.program.u32(P::kPerInvocationSizeB)};
            // The four flag slots keep one meaning in the symbol and module records: side effects,
            // DPG use, TGSR reads and builtin state.
            r.requirementFlags[0] = anyFlag(md.program, P::kSideEffectFields);
            r.requirementFlags[1] = md.program.flag(P::kUsesDPG);
            r.requirementFlags[2] = readsTGSRs(md.program);
            r.requirementFlags[3] = listedFunctions || md.function.flag(Q::kRequiresBuiltinState);
            r.auxiliaryFlag = md.program.flag(P::kHasTextureStores);
            needsRayPayload |= md.program.flag(P::kNeedsRayPayload);
        } else if (slotName == "__CODE_CONST") {
            r.kind = kSymbolTextConst;
        } else if (slotName == "__DATA") {
            r.kind = kSymbolData;
        } else if (slotName == "__DATA_COMMON") {
            r.kind = kSymbolCommonData;
        }
        // Taken before private symbols have this flag cleared below, so a private function counts
        // as well.
        usesGlobalOffsetTable |= r.requirementFlags[3];
        // Turns the symbol value into an offset within its section: value 0x1240 in a section at
        // 0x1200 gives 0x40.
        r.offset = static_cast<uint32_t>(symbols.field(index, TKCImage::SymbolEntry::value) -
                                         reply.sectionOffsets[static_cast<size_t>(sectionNumber)]);

        if (!(symbols.field(index, TKCImage::SymbolEntry::type) & kSymbolTypePrivateExternal)) {
            // emplace keeps an earlier record of the same name, here and in the later steps that
            // add symbols.
            exportedSymbols.emplace(*symbolName, r);
            continue;
        }
        r.requirementFlags[3] = 0;
        if (*symbolName == kGlobalConstructor) {
            // owner doubles as the sign that a constructor has been found; further ones are
            // ignored.
            if (globalConstructor.owner) continue;
            r.requirementFlags = {};
            r.auxiliaryFlag = 0;
            globalConstructor = r;
        } else {
            privateSymbols.emplace(*symbolName, r);
        }
    }

    // 3. Module data symbols.
    const size_t moduleData = module.vectorLength(ML::kModuleDataSymbols, 4);
    for (size_t i = 0; i < moduleData; ++i) {
        const TKCMetadataTable s = module.tableAt(ML::kModuleDataSymbols, i);
        ExternalSymbolInfo r;
        r.kind = kSymbolModuleData;
        // For this kind the offset field is the value from the metadata, with no section offset
        // taken off.
        r.offset = s.u32(TKCMetadata::ModuleDataSymbol::kValue);
        exportedSymbols.emplace(std::string(s.string(TKCMetadata::ModuleDataSymbol::kName)), r);
    }
    dataSize = module.u32(ML::kDataSize);
    dataAlignment = module.u32(ML::kDataAlignment);

    // 4. The module's ray-payload record.
    if (needsRayPayload) {
        const uint32_t align = module.u32(ML::kRayPayloadAlign);
        const uint64_t old = rayPayload.layoutWord();
        // Rounds up to the alignment, which this formula needs to be a power of two: 20 with an
        // alignment of 16 becomes 32. An alignment of 0 makes the mask, and so the result, 0.
        const uint64_t user = (uint64_t{module.u32(ML::kRayUserPayload)} + align - 1) & (0 - uint64_t{align});
        // Packs the driver payload from bit 48, the user payload in bits 32 to 47, the instance
        // levels in 16 to 23 and the traversal depth in 0 to 15; bits 24 to 31 keep their old
        // value. Driver 32, user 32, levels 2, depth 1 and old bits of 0 give 0x0020002000020001.
        const uint64_t word = (uint64_t{module.u32(ML::kRayDriverPayload)} << 48) + ((user & 0xFFFF) << 32) +
                              (old & 0xFF000000ull) + (uint64_t{module.u32(ML::kRayInstanceLevels) & 0xFF} << 16) +
                              (module.u32(ML::kRayTraversalDepth) & 0xFFFF);
        rayPayload.user_payload_align = align;
        rayPayload.cached_scs_layout.scs_layout.layoutWord = word;
        // reset() runs just when the packed word differs, which is why the old word is read before
        // the assignment.
        if (word != old) rayPayload.cached_scs_layout.reset();
    }

    // 5. Module attributes and the data floor of programs.
    moduleAttributes = module.u32(ML::kModuleAttributes);
    if (!isDynamicLibrary) dataSizeFloor = module.u32(ML::kDataSizeFloor);

    // 6. Requirements of the module's visible functions (metadata symbols whose program counts).
    const auto& metadataSymbols = reply.symbolsBySlot[TKCDeserializedReply::kSlotGPUMetadata];
    for (const auto& [metadataName, value] : metadataSymbols) {
        (void)value;
        const FunctionTables md = functionTables(reply, metadataName);
        // Functions without this flag leave the module's totals alone, though step 7 still reads
        // the resource masks of those that are exported.
        if (!md.program.flag(P::kCountsTowardModule)) continue;
        // Slots in order: temporaries, interface registers, spill bytes and the two per-invocation
        // sizes. They are separate maxima, so the values may come from different functions.
        MaxFunctionRequirements& v = visibleFunctionRequirements;
        raise(v[0], md.program.u32(P::kTemporaryRegisters));
        raise(v[1], md.program.u32(P::kInterfaceRegisters));
        raise(v[2], md.program.u32(P::kSpillBytes) + additionalSpill);
        raise(v[3], md.program.u32(P::kPerInvocationSizeA));
        raise(v[4], md.program.u32(P::kPerInvocationSizeB));
        requirementFlags[0] |= anyFlag(md.program, P::kSideEffectFields);
        requirementFlags[1] |= md.program.flag(P::kUsesDPG);
        requirementFlags[2] |= readsTGSRs(md.program);
        requirementFlags[3] |= md.function.flag(Q::kRequiresBuiltinState);
        auxiliaryFlag |= md.program.flag(P::kHasTextureStores);
    }

    // 7. Resource masks.
    const TKCMetadataTable moduleProgram =
        TKCMetadataTable::root(reply.getBackendMetadataBuffer()).table(TKCMetadata::Root::kProgram);
    // Union of the module's own masks, for programs, and those of its exported functions; step 8
    // makes symbols from it.
    std::array<uint64_t, 5> running{};
    if (isDynamicLibrary) {
        // A library that states no limit gets 1024.
        if (upperLimit == 0) upperLimit = 1024;
    } else {
        running = masksOf(moduleProgram);
        orMasks(globalBufferMask, globalTextureMask, globalSamplerMask, localBufferMask, running);
    }
    for (const auto& [metadataName, value] : metadataSymbols) {
        (void)value;
        // The last three characters are cut off to find the symbol: "foo@md" belongs to "foo". For
        // a shorter name the subtraction would wrap.
        if (metadataName.size() < 3) continue;
        const auto exported = exportedSymbols.find(metadataName.substr(0, metadataName.size() - 3));
        if (exported == exportedSymbols.end()) continue;
        const FunctionTables md = functionTables(reply, metadataName);
        const std::array<uint64_t, 5> m = masksOf(md.program);
        orMasks(exported->second, m);
        // The running masks also take in exported functions that do not count toward the module;
        // the module's own masks below leave those out.
        for (size_t i = 0; i < m.size(); ++i) running[i] |= m[i];
        if (md.program.flag(P::kCountsTowardModule))
            orMasks(globalBufferMask, globalTextureMask, globalSamplerMask, localBufferMask, m);
    }

    // 8. Resource symbols of the running masks.
    addResourceSymbols(*this, "tkc.global_buffer_pointers.", running[0], 0,
                       [](ExternalSymbolInfo& r, unsigned b) { r.globalBufferMask |= 1ull << b; });
    addResourceSymbols(*this, "tkc.global_texture.", running[1], 0,
                       [](ExternalSymbolInfo& r, unsigned b) { r.globalTextureMask[0] |= 1ull << b; });
    // The second texture word holds textures 64 to 127, so the callback turns number 69 back into
    // bit 5.
    addResourceSymbols(*this, "tkc.global_texture.", running[2], 64,
                       [](ExternalSymbolInfo& r, unsigned b) { r.globalTextureMask[1] |= 1ull << (b - 64); });
    addResourceSymbols(*this, "tkc.global_sampler.", running[3], 0,
                       [](ExternalSymbolInfo& r, unsigned b) { r.globalSamplerMask |= 1ull << b; });
    addResourceSymbols(*this, "tkc.local_buffer_pointers.", running[4], 0,
                       [](ExternalSymbolInfo& r, unsigned b) { r.localBufferMask |= 1ull << b; });

    // 9. Relocations of the code, data and metadata sections.
    const Tarn::ReplySection& code = reply.section(TKCDeserializedReply::kSlotCode);
    const Tarn::ReplySection& data = reply.section(TKCDeserializedReply::kSlotData);
    const Tarn::ReplySection& metadata = reply.section(TKCDeserializedReply::kSlotGPUMetadata);
    imports.reserve(size_t{code.relocationCount} + data.relocationCount);
    internalRelocations.reserve(size_t{code.relocationCount} + metadata.relocationCount);
    RelocationReader relocations(reply, *this);
    relocations.readCode();
    relocations.readData();
    relocations.readMetadata(moduleProgram.vectorStart(P::kRelocationOrigin, 1));

    // 10. Requirements of the visible and listed functions.
    auto mergeVisible = [&](const TKCMetadataTable& visible, MaxFunctionRequirements& into) {
        const FunctionTables md =
            functionTables(reply, std::string(visible.string(TKCMetadata::VisibleFunction::kName)) + "@md");
        // Unlike step 6, temporaries, spill bytes and the flags other than TGSR reads come from
        // the function table, and the per-invocation slots are not raised. The maxima go to the
        // given target, while flags and masks go to the module for visible and listed functions
        // alike.
        raise(into[0], md.function.u32(Q::kTemporaryRegisters));
        raise(into[1], md.program.u32(P::kInterfaceRegisters));
        raise(into[2], md.function.u32(Q::kSpillBytes));
        requirementFlags[0] |= anyFlag(md.function, Q::kSideEffectFields);
        requirementFlags[3] |= md.function.flag(Q::kRequiresBuiltinState);
        requirementFlags[2] |= readsTGSRs(md.program);
        auxiliaryFlag |= md.function.flag(Q::kHasTextureStores);
        requirementFlags[1] |= md.function.flag(Q::kUsesDPG);
        orMasks(globalBufferMask, globalTextureMask, globalSamplerMask, localBufferMask, masksOf(md.program));
    };
    const size_t visibleCount = module.vectorLength(ML::kVisibleFunctions, 4);
    for (size_t i = 0; i < visibleCount; ++i) mergeVisible(module.tableAt(ML::kVisibleFunctions, i), visibleFunctionRequirements);
    const TKCMetadataTable listed = linkRoot.table(TKCMetadata::LinkRoot::kListedFunctions);
    const size_t listedCount = listed.vectorLength(TKCMetadata::ListedFunctions::kFunctions, 4);
    for (size_t i = 0; i < listedCount; ++i) {
        mergeVisible(listed.tableAt(TKCMetadata::ListedFunctions::kFunctions, i), listedFunctionRequirements);
        // Listed functions make the module need builtin state, whatever their own flags say.
        requirementFlags[3] = 1;
    }

    // 11. Constant samplers: two data symbols per sampler holding its heap index.
    if (module.has(ML::kConstantSamplers) && (isDynamicLibrary || relocations.askedForConstantSamplers())) {
        // A library gets its samplers regardless, a program only when a relocation asked for them,
        // so that a program without such a relocation takes no pool slots.
        const size_t samplers = module.vectorLength(ML::kConstantSamplers, 4);
        constantSamplers.reserve(samplers);
        for (size_t i = 0; i < samplers; ++i) {
            const TKCMetadataTable s = module.tableAt(ML::kConstantSamplers, i);
            std::shared_ptr<LinkConstantSampler> sampler = allocateBindlessConstantSampler(device, s);
            // Without a sampler its two symbols are not added, and the loop goes on with the next
            // one.
            if (!sampler) continue;
            const unsigned long long k1 = s.u64(TKCMetadata::ConstantSampler::kKey1);
            const unsigned long long k2 = s.u64(TKCMetadata::ConstantSampler::kKey2);
            ExternalSymbolInfo r;
            r.kind = kSymbolData;
            r.owner = this;
            // For these symbols the offset is the heap index itself, not a place in the data
            // section.
            r.offset = sampler->resourceIndex();
            // Both buffers have room to spare: the names take 32 and 63 bytes with the terminator.
            // A first key of 0x2a gives "_tarn_const_ss.000000000000002a".
            char shortName[64];
            char longName[128];
            std::snprintf(shortName, sizeof shortName, "_tarn_const_ss.%016llx", k1);
            std::snprintf(longName, sizeof longName, "tkc.const_sampler_heap_index_%016llx_%016llx", k1, k2);
            exportedSymbols.emplace(shortName, r);
            exportedSymbols.emplace(longName, r);
            // Holding the sampler keeps its slot taken, so the index stored in the symbols stays
            // valid as long as this list holds it.
            constantSamplers.push_back(std::move(sampler));
        }
    }
}

// Goes through the internal relocations once, adding section addresses or, with revert, taking
// them off again. A failed patch makes the result false but does not stop the loop, so the
// remaining patches are still tried.
bool LinkInfo::walkInternalRelocations(const SectionView& text, const SectionView& textConst,
                                       const SectionView& textCString, const SectionView& data,
                                       const SectionView& dataCommon, bool revert) const
{
    bool ok = true;
    // Needed beside lastInstruction because 0 is a valid offset. The comparison is with the latest
    // instruction patch, so duplicates are caught when they follow one another in the list. Data
    // words are not filtered: two relocations of one word add the address twice, and a revert
    // subtracts it twice.
    bool seen = false;
    int32_t lastInstruction = 0;
    // Indexed by relocation kind, with the low and high kind of a pair sharing a section. The null
    // entries belong to kinds whose cases do not read the table.
    const SectionView* const sectionOfKind[16] = {nullptr,      nullptr,      nullptr, nullptr,     &textConst,  &textConst,
                                                  &textCString, &textCString, &data,   &data,       &text,       &text,
                                                  nullptr,      nullptr,      &dataCommon, &dataCommon};
    for (const Relocation& r : internalRelocations) {
        if (isInstructionPatch(r.kind)) {
            // One patch per instruction.
            if (seen && r.offset == lastInstruction) continue;
            seen = true;
            lastInstruction = r.offset;
        }
        switch (r.kind) {
        case kRelocGOTEntry8:
        case kRelocGOTEntry2:
        case kRelocGOTEntry4: {
            // Nothing to undo: applying writes the full immediate instead of adding to it, so the
            // next apply overwrites what is there.
            if (revert) break;
            const auto entry = gotLayout.offsets.find(r.symbol);
            if (gotBase == kNoGOTBase || entry == gotLayout.offsets.end()) {
                ok = false;
                break;
            }
            const uint32_t address = gotBase + entry->second;
            // The immediate counts in units of 2 bytes for the 2-byte kind and of 4 bytes for the
            // others: address 264 is written as 132 or as 66.
            ok &= writeLoadImmediate(text.cpu, text.size, r.offset, r.kind == kRelocGOTEntry2 ? address >> 1 : address >> 2);
            break;
        }
        case kRelocTextConstLow:
        case kRelocTextCStringLow:
        case kRelocDataLow:
        case kRelocTextLow:
        case kRelocCommonLow: {
            // The addition wraps at 32 bits and the subtraction undoes it exactly: 0x20 +
            // 0xFFFFFFF0 leaves 0x10. The carry is accounted for in the matching high half.
            const uint32_t low = static_cast<uint32_t>(sectionOfKind[r.kind]->gpuAddress);
            ok &= updateLoadImmediate(text.cpu, text.size, r.offset,
                                      [&](uint32_t imm) { return revert ? imm - low : imm + low; });
            break;
        }
        case kRelocTextConstHigh:
        case kRelocTextCStringHigh:
        case kRelocDataHigh:
        case kRelocCommonHigh:
        case kRelocTextHigh: {
            if (revert) {
                // The upper half of a sum does not tell what the immediate was, so the saved value
                // is written back.
                ok &= writeLoadImmediate(text.cpu, text.size, r.offset, r.originalImmediate);
                break;
            }
            const uint64_t address = sectionOfKind[r.kind]->gpuAddress;
            // Kind 11 adds the high half alone; the others carry the low half's overflow.
            ok &= updateLoadImmediate(text.cpu, text.size, r.offset, [&](uint32_t imm) {
                // With an immediate of 0x20 and address 0x1FFFFFFF0 the sum is 0x200000010, so 2
                // is written; the address's high half alone would give 1 and miss the carry. For
                // kRelocTextHigh the same input gives 0x20 + 1 = 0x21.
                return r.kind == kRelocTextHigh ? imm + static_cast<uint32_t>(address >> 32)
                                                : static_cast<uint32_t>((uint64_t{imm} + address) >> 32);
            });
            break;
        }
        case kRelocTextWord: {
            // Rounds down to the same word that dataWordInside checked, and tests it again because
            // the section passed in here is a separate view with its own size.
            const uint64_t at = static_cast<uint64_t>(r.offset) & ~7ull;
            if (r.offset < 0 || !data.cpu || at + 8 > data.size) {
                ok = false;
                break;
            }
            uint64_t word;
            // memcpy makes no assumption about the alignment of the mapped section.
            std::memcpy(&word, data.cpu + at, 8);
            word = revert ? word - text.gpuAddress : word + text.gpuAddress;
            std::memcpy(data.cpu + at, &word, 8);
            break;
        }
        default: break;
        }
    }
    return ok;
}

bool LinkInfo::applyInternalRelocations(const SectionView& text, const SectionView& textConst,
                                        const SectionView& textCString, const SectionView& data,
                                        const SectionView& dataCommon) const
{
    // Reserved when still missing and then kept, so applying again, even after a revert, writes
    // the same GOT addresses.
    if (gotBase == kNoGOTBase) gotBase = getNextGOTOffset(gotLayout.size);
    const bool placed = gotBase != kNoGOTBase;
    // The walk stands first in the condition, so the other patches are made even when no GOT space
    // was left; the result is false all the same.
    return walkInternalRelocations(text, textConst, textCString, data, dataCommon, false) && placed;
}

bool LinkInfo::revertInternalRelocations(const SectionView& text, const SectionView& textConst,
                                         const SectionView& textCString, const SectionView& data,
                                         const SectionView& dataCommon) const
{
    // Expects the section addresses of the matching apply, since low halves and data words are
    // restored by subtracting them. The GOT base stays reserved.
    return walkInternalRelocations(text, textConst, textCString, data, dataCommon, true);
}

namespace {

// The destination of an API relocation: text-constant and common-data variables only, `length` bytes
// inside their section; null otherwise.
uint8_t* spiDestination(const LinkInfo& info, const std::string& symbol, uint64_t length,
                        const LinkInfo::SPIRelocationSections& sections)
{
    // A private symbol hides an exported one of the same name.
    auto it = info.privateSymbols.find(symbol);
    if (it == info.privateSymbols.end()) {
        it = info.exportedSymbols.find(symbol);
        if (it == info.exportedSymbols.end()) return nullptr;
    }
    const ExternalSymbolInfo& r = it->second;
    const SectionView* section = r.kind == kSymbolTextConst ? &sections.textConst
                                 : r.kind == kSymbolCommonData ? &sections.dataCommon
                                                               : nullptr;
    // The offset is tested first so that the subtraction cannot wrap. With size 16 and offset 12,
    // a length of 8 is refused because 4 bytes are left.
    if (!section || !section->cpu || r.offset > section->size || length > section->size - r.offset) return nullptr;
    return section->cpu + r.offset;
}

}  // namespace

bool LinkInfo::applySPIRelocation(const std::string& symbol, uint64_t gpuAddress, const SPIRelocationSections& sections) const
{
    uint8_t* to = spiDestination(*this, symbol, sizeof gpuAddress, sections);
    if (!to) return false;
    std::memcpy(to, &gpuAddress, sizeof gpuAddress);
    return true;
}

bool LinkInfo::applySPIConstantRelocation(const std::string& symbol, const KLNData* bytes,
                                          const SPIRelocationSections& sections) const
{
    if (!bytes) return false;
    uint8_t* to = spiDestination(*this, symbol, bytes->length(), sections);
    if (!to) return false;
    // An empty constant succeeds once its destination is found; skipping the copy avoids handing
    // memcpy a pointer that may be null.
    if (bytes->length()) std::memcpy(to, bytes->bytes(), bytes->length());
    return true;
}

uint64_t LinkInfo::addressForSymbol(const std::string& symbol, uint64_t base) const
{
    const auto it = exportedSymbols.find(symbol);
    // All bits set marks an unknown symbol, as 0 could be a real result. Private symbols are not
    // searched.
    return it == exportedSymbols.end() ? ~uint64_t{0} : base + it->second.offset;
}

bool readLoadImmediate(const uint8_t* section, uint64_t size, int64_t offset, uint32_t& immediate)
{
    if (!section || offset < 0 || static_cast<uint64_t>(offset) >= size) return false;
    const TarnQuillInstruction_LDIMM ldimm(section + offset, static_cast<size_t>(size - static_cast<uint64_t>(offset)));
    // On failure immediate is left untouched, so a caller can preset the value it wants to fall
    // back on, as addInternal does with 0.
    if (ldimm.form < 0) return false;
    immediate = ldimm.immediate;
    return true;
}

bool writeLoadImmediate(uint8_t* section, uint64_t size, int64_t offset, uint32_t immediate)
{
    // The old immediate is ignored, but the decode still matters: an offset without a
    // load-immediate is refused instead of overwritten.
    return updateLoadImmediate(section, size, offset, [immediate](uint32_t) { return immediate; });
}

bool isBranchAndLink(const uint8_t* section, uint64_t size, int64_t offset)
{
    using Form = QuillForms::BranchForm<true>;
    // The offset is compared before the subtraction so that it cannot wrap; what is left must hold
    // a full instruction of this form.
    if (!section || offset < 0 || static_cast<uint64_t>(offset) > size ||
        size - static_cast<uint64_t>(offset) < QuillForms::kBytesOf<Form>)
        return false;
    uint16_t units[QuillForms::kUnitsOf<Form>];
    QuillCodec::loadUnits(section + offset, QuillForms::kUnitsOf<Form>, units);
    return QuillForms::isEncoding<Form>(units);
}

bool writeBranchAndLinkTarget(uint8_t* section, uint64_t size, int64_t offset, uint64_t target)
{
    // Also establishes that enough bytes are there for the decode below.
    if (!isBranchAndLink(section, size, offset)) return false;
    TarnQuillInstruction_BL_1 call;
    static_cast<TarnQuillBranchRecord&>(call) = QuillForms::decodeBytes<QuillForms::BranchForm<true>>(section + offset);
    constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;
    // The low 48 bits come from target and the upper 16 from the decoded instruction, so upper
    // bits set in target are not used.
    call.target = (call.target & ~kLow48) | (target & kLow48);
    return call.emit(section + offset) != nullptr;
}

}  // namespace Tarn::DynamicLoader
