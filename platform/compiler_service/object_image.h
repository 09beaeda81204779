// The compiler's object image: the 64-bit object-file format in which every compile reply, archived
// function and reply container is delivered. Its fixed-layout records are described once here; the
// driver's reply view reads them and the compiler service's writer fills them through the same tables.
// All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/record_fields.h"

namespace TKCImage {

inline constexpr uint32_t kMagic = 0x4F4B5447;

// Load command codes.
inline constexpr uint32_t kCommandSymbolTable = 2;
inline constexpr uint32_t kCommandDynamicSymbolTable = 11;
inline constexpr uint32_t kCommandSegment64 = 25;

// Symbol type bits: defined in a section (all three bits), external.
inline constexpr uint8_t kSymbolTypeDefinedInSection = 0x0E;
inline constexpr uint8_t kSymbolTypeExternal = 0x01;
// A container's name symbols: absolute, no section.
inline constexpr uint8_t kSymbolTypeAbsolute = 0x02;

// Segment and section names are fixed 16-byte character fields, NUL-padded (no terminator when full).
// They are described as two 64-bit halves so the overlap check covers them.
inline constexpr size_t kNameBytes = 16;

struct Header {
    static constexpr size_t kSize = 32;
#define TKC_IMAGE_HEADER_FIELDS(F) \
    F(magic, 0, 0, 32)             \
    F(cpuType, 4, 0, 32)           \
    F(cpuSubtype, 8, 0, 32)        \
    F(fileType, 12, 0, 32)         \
    F(commandCount, 16, 0, 32)     \
    F(commandsSize, 20, 0, 32)     \
    F(flags, 24, 0, 32)            \
    F(reserved, 28, 0, 32)
    SYS_RECORD_FIELDS(TKC_IMAGE_HEADER_FIELDS)
#undef TKC_IMAGE_HEADER_FIELDS
};

// The start of every load command; the next command begins `size` bytes after this one.
struct LoadCommand {
    static constexpr size_t kSize = 8;
#define TKC_LOAD_COMMAND_FIELDS(F) \
    F(code, 0, 0, 32)              \
    F(size, 4, 0, 32)
    SYS_RECORD_FIELDS(TKC_LOAD_COMMAND_FIELDS)
#undef TKC_LOAD_COMMAND_FIELDS
};

// Code 25; followed by `sectionCount` section headers.
struct SegmentCommand {
    static constexpr size_t kSize = 72;
#define TKC_SEGMENT_COMMAND_FIELDS(F) \
    F(code, 0, 0, 32)                 \
    F(size, 4, 0, 32)                 \
    F(segmentName, 8, 0, 64)          \
    F(segmentNameTail, 16, 0, 64)     \
    F(address, 24, 0, 64)             \
    F(memorySize, 32, 0, 64)          \
    F(fileOffset, 40, 0, 64)          \
    F(fileSize, 48, 0, 64)            \
    F(maxProtection, 56, 0, 32)       \
    F(initProtection, 60, 0, 32)      \
    F(sectionCount, 64, 0, 32)        \
    F(flags, 68, 0, 32)
    SYS_RECORD_FIELDS(TKC_SEGMENT_COMMAND_FIELDS)
#undef TKC_SEGMENT_COMMAND_FIELDS
};

struct SectionHeader {
    static constexpr size_t kSize = 80;
#define TKC_SECTION_HEADER_FIELDS(F) \
    F(sectionName, 0, 0, 64)         \
    F(sectionNameTail, 8, 0, 64)     \
    F(segmentName, 16, 0, 64)        \
    F(segmentNameTail, 24, 0, 64)    \
    F(address, 32, 0, 64)            \
    F(size, 40, 0, 64)               \
    F(fileOffset, 48, 0, 32)         \
    F(alignment, 52, 0, 32)          \
    F(relocationOffset, 56, 0, 32)   \
    F(relocationCount, 60, 0, 32)    \
    F(flags, 64, 0, 32)              \
    F(reserved1, 68, 0, 32)          \
    F(reserved2, 72, 0, 32)          \
    F(reserved3, 76, 0, 32)
    SYS_RECORD_FIELDS(TKC_SECTION_HEADER_FIELDS)
#undef TKC_SECTION_HEADER_FIELDS
};

// Code 2.
struct SymbolTableCommand {
    static constexpr size_t kSize = 24;
#define TKC_SYMTAB_FIELDS(F)   \
    F(code, 0, 0, 32)          \
    F(size, 4, 0, 32)          \
    F(symbolOffset, 8, 0, 32)  \
    F(symbolCount, 12, 0, 32)  \
    F(stringOffset, 16, 0, 32) \
    F(stringSize, 20, 0, 32)
    SYS_RECORD_FIELDS(TKC_SYMTAB_FIELDS)
#undef TKC_SYMTAB_FIELDS
};

// Code 11 (only the fields the driver reads are named; the command is 80 bytes).
struct DynamicSymbolTableCommand {
    static constexpr size_t kSize = 80;
#define TKC_DYSYMTAB_FIELDS(F)    \
    F(code, 0, 0, 32)             \
    F(size, 4, 0, 32)             \
    F(localFirst, 8, 0, 32)       \
    F(localCount, 12, 0, 32)      \
    F(externalFirst, 16, 0, 32)   \
    F(externalCount, 20, 0, 32)   \
    F(undefinedFirst, 24, 0, 32)  \
    F(undefinedCount, 28, 0, 32)
    SYS_RECORD_FIELDS(TKC_DYSYMTAB_FIELDS)
#undef TKC_DYSYMTAB_FIELDS
};

struct SymbolEntry {
    static constexpr size_t kSize = 16;
#define TKC_SYMBOL_FIELDS(F)    \
    F(stringIndex, 0, 0, 32)    \
    F(type, 4, 0, 8)            \
    F(sectionNumber, 5, 0, 8)   \
    F(description, 6, 0, 16)    \
    F(value, 8, 0, 64)
    SYS_RECORD_FIELDS(TKC_SYMBOL_FIELDS)
#undef TKC_SYMBOL_FIELDS
};

// One relocation, read as a single little-endian u64.
struct RelocationEntry {
    static constexpr size_t kSize = 8;
#define TKC_RELOCATION_FIELDS(F) \
    F(address, 0, 0, 32)         \
    F(symbolNumber, 4, 0, 24)    \
    F(pcRelative, 7, 0, 1)       \
    F(length, 7, 1, 2)           \
    F(external, 7, 3, 1)         \
    F(type, 7, 4, 4)
    SYS_RECORD_FIELDS(TKC_RELOCATION_FIELDS)
#undef TKC_RELOCATION_FIELDS
};

// One relocation entry as the image stores it.
inline uint64_t encodeRelocation(uint32_t address, uint32_t symbolNumber, bool pcRelative, bool external, uint32_t type)
{
    uint8_t bytes[RelocationEntry::kSize] = {};
    const std::span<uint8_t> e(bytes);
    sysRecordSet(e, RelocationEntry::address, address);
    sysRecordSet(e, RelocationEntry::symbolNumber, symbolNumber & 0xFFFFFF);
    sysRecordSet(e, RelocationEntry::pcRelative, pcRelative);
    sysRecordSet(e, RelocationEntry::external, external);
    sysRecordSet(e, RelocationEntry::type, type & 0xF);
    uint64_t value = 0;
    for (size_t i = 0; i < RelocationEntry::kSize; ++i) value |= uint64_t{bytes[i]} << (8 * i);
    return value;
}

// A field of the record that starts at `offset` of the image; nothing when the field would lie outside
// the image.
inline std::optional<uint64_t> readField(std::span<const uint8_t> image, uint64_t offset, const SysRecordField& field)
{
    if (offset > image.size()) return std::nullopt;
    return sysRecordGet(image.subspan(static_cast<size_t>(offset)), field);
}

// The 16-byte name field whose first half is `field`, up to its first NUL; nothing when outside.
inline std::optional<std::string_view> readName(std::span<const uint8_t> image, uint64_t recordOffset,
                                                const SysRecordField& field)
{
    const uint64_t at = recordOffset + field.byteOffset;
    if (at > image.size() || image.size() - at < kNameBytes) return std::nullopt;
    const char* p = reinterpret_cast<const char*>(image.data() + at);
    size_t n = 0;
    while (n < kNameBytes && p[n] != '\0') ++n;
    return std::string_view(p, n);
}

// Writes a name into the 16-byte field whose first half is `field`; false when it is longer than 16.
inline bool writeName(std::span<uint8_t> record, const SysRecordField& field, std::string_view name)
{
    if (name.size() > kNameBytes || record.size() < field.byteOffset + kNameBytes) return false;
    uint8_t* p = record.data() + field.byteOffset;
    for (size_t i = 0; i < kNameBytes; ++i) p[i] = i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
    return true;
}

// Builds object images: sections in order, a symbol table, optionally the dynamic symbol table. Section
// addresses follow the reply convention: a section's address is its file offset minus the file offset of
// the image's first section with bytes, so (first section's data + address) is the byte of that address.
// Zero-fill sections take no bytes; their addresses follow the last section with bytes.
class ObjectImageWriter {
public:
    struct Section {
        std::string segment;
        std::string section;
        std::vector<uint8_t> bytes;
        uint64_t zeroFillSize = 0;  // a section without bytes (common data) when non-zero
        uint32_t alignment = 16;    // of the file offset; a power of two
        std::vector<uint64_t> relocations;  // raw entries (see RelocationEntry)
    };
    struct Symbol {
        std::string storedName;  // as stored: readers drop its first character
        uint8_t type = kSymbolTypeDefinedInSection | kSymbolTypeExternal;
        uint8_t sectionNumber = 0;   // 1-based; 0 for none
        uint16_t description = 0;
        uint64_t value = 0;          // offset inside the section, or the absolute value
        bool sectionRelative = true; // value is an offset inside its section
    };

    // Appends a section and returns its number (from 1).
    uint8_t addSection(Section section);
    Section& section(uint8_t number) { return _sections.at(number - 1u); }
    size_t sectionCount() const { return _sections.size(); }

    // A symbol defined at `offset` of a section, stored as "_" + name.
    void addSymbol(const std::string& name, uint8_t sectionNumber, uint64_t offset);
    void addRawSymbol(Symbol symbol) { _symbols.push_back(std::move(symbol)); }

    // Writes the dynamic symbol table command (external symbols: first index, count).
    void setExternalSymbols(uint32_t first, uint32_t count)
    {
        _withDynamicSymbolTable = true;
        _externalFirst = first;
        _externalCount = count;
    }
    // The symbol table command before the segment command instead of after it.
    void setSymbolTableFirst(bool first) { _symbolTableFirst = first; }
    // Leave out the symbol table command (a container without names, or a malformed reply).
    void setWithSymbolTable(bool with) { _withSymbolTable = with; }

    // The address a section gets in the written image.
    uint64_t sectionAddress(uint8_t number) const;

    std::vector<uint8_t> write() const;

private:
    struct Layout {
        size_t commandsEnd = 0;
        std::vector<uint64_t> fileOffsets;
        std::vector<uint64_t> addresses;
        std::vector<uint64_t> relocationOffsets;
        uint64_t symbolOffset = 0;
        uint64_t stringOffset = 0;
        size_t stringBytes = 0;
        size_t totalSize = 0;
    };
    Layout layout() const;

    std::vector<Section> _sections;
    std::vector<Symbol> _symbols;
    bool _withSymbolTable = true;
    bool _withDynamicSymbolTable = false;
    bool _symbolTableFirst = false;
    uint32_t _externalFirst = 0;
    uint32_t _externalCount = 0;
};

}  // namespace TKCImage
