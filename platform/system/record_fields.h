// The one description of hardware and kernel records shared by the platform and the driver: each
// field has a name, a byte offset, a bit offset from that byte and a width in bits. Encoders set
// fields, decoders and tests read them back by name, and a record's field table is checked at compile
// time for overlaps and for fitting the record.
#pragma once

#include <cstddef>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct SysRecordField {
    const char* name;
    uint32_t byteOffset;
    uint32_t bitOffset;  // from the start of byteOffset, little-endian bit order
    uint32_t width;      // bits, 1 to 64

    constexpr uint64_t firstBit() const { return uint64_t{byteOffset} * 8 + bitOffset; }
    constexpr uint64_t endBit() const { return firstBit() + width; }
    constexpr uint64_t maxValue() const { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }
    constexpr bool fitsIn(size_t recordBytes) const
    {
        return width >= 1 && width <= 64 && endBit() <= uint64_t{recordBytes} * 8;
    }
    constexpr bool overlaps(const SysRecordField& o) const
    {
        return firstBit() < o.endBit() && o.firstBit() < endBit();
    }
};

// A whole-byte field of `bytes` bytes (1 to 8) at `offset`.
constexpr SysRecordField sysByteField(const char* name, uint32_t offset, uint32_t bytes)
{
    return {name, offset, 0, bytes * 8};
}

// The same bits as `f` under another name (a record that embeds another's field, offset by `byteShift`).
constexpr SysRecordField sysRenamedField(const char* name, const SysRecordField& f, uint32_t byteShift = 0)
{
    return {name, f.byteOffset + byteShift, f.bitOffset, f.width};
}

struct SysRecordFieldValue {
    const char* name;
    uint64_t value;
    friend bool operator==(const SysRecordFieldValue& a, const SysRecordFieldValue& b)
    {
        return a.value == b.value && std::string_view(a.name) == b.name;
    }
};

// True when every field fits a record of `recordBytes` and no two fields share a bit.
constexpr bool sysRecordFieldsValid(std::span<const SysRecordField> fields, size_t recordBytes)
{
    for (size_t i = 0; i < fields.size(); ++i) {
        if (!fields[i].fitsIn(recordBytes)) return false;
        for (size_t j = i + 1; j < fields.size(); ++j)
            if (fields[i].overlaps(fields[j])) return false;
    }
    return true;
}

// `n` (1 to 8) little-endian bytes at `p` as one value, and back. Where the span is known (the field
// is), one that is not a power of two is read and written as its power-of-two pieces combined in a
// register: going through a partly written temporary in memory would make the processor wait for the
// pieces' stores. A span known only at run time (a field table walked by a decoder) goes byte by byte.
[[gnu::always_inline]] inline uint64_t sysLoadLittleEndian(const uint8_t* p, size_t n)
{
    uint64_t v = 0;
    if (!__builtin_constant_p(n)) {
        for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
        return v;
    }
    if (n == 1 || n == 2 || n == 4 || n == 8) {
        std::memcpy(&v, p, n);
        return v;
    }
    uint32_t low4 = 0;
    uint16_t low2 = 0;
    if (n > 4) std::memcpy(&low4, p, 4);
    if (n == 3) std::memcpy(&low2, p, 2);
    if (n == 3) return low2 | uint64_t{p[2]} << 16;
    if (n == 5) return low4 | uint64_t{p[4]} << 32;
    uint16_t high2 = 0;
    std::memcpy(&high2, p + 4, 2);
    v = low4 | uint64_t{high2} << 32;
    return n == 7 ? v | uint64_t{p[6]} << 48 : v;
}
[[gnu::always_inline]] inline void sysStoreLittleEndian(uint8_t* p, size_t n, uint64_t v)
{
    if (!__builtin_constant_p(n)) {
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
        return;
    }
    if (n == 1 || n == 2 || n == 4 || n == 8) {
        std::memcpy(p, &v, n);
        return;
    }
    if (n == 3) {
        const auto low2 = static_cast<uint16_t>(v);
        std::memcpy(p, &low2, 2);
        p[2] = static_cast<uint8_t>(v >> 16);
        return;
    }
    const auto low4 = static_cast<uint32_t>(v);
    std::memcpy(p, &low4, 4);
    if (n == 5) {
        p[4] = static_cast<uint8_t>(v >> 32);
        return;
    }
    const auto high2 = static_cast<uint16_t>(v >> 32);
    std::memcpy(p + 4, &high2, 2);
    if (n == 7) p[6] = static_cast<uint8_t>(v >> 48);
}

// The field's raw bits at `record` (which holds the whole field). A field is read and written through
// the bytes it spans only (1 to 9); with the field known where the call is inlined this is one load (or
// its pieces), a shift and a mask.
[[gnu::always_inline]] inline uint64_t sysRecordGetUnchecked(const uint8_t* record, const SysRecordField& f)
{
    const uint64_t first = f.firstBit();
    const size_t firstByte = static_cast<size_t>(first / 8);
    const uint32_t shift = static_cast<uint32_t>(first % 8);
    const size_t span = static_cast<size_t>((shift + f.width + 7) / 8);  // 1 to 9 bytes
    if constexpr (std::endian::native == std::endian::little) {
        if (span <= 8) return (sysLoadLittleEndian(record + firstByte, span) >> shift) & f.maxValue();
    }
    unsigned __int128 raw = 0;
    for (size_t i = 0; i < span; ++i) raw |= static_cast<unsigned __int128>(record[firstByte + i]) << (8 * i);
    return static_cast<uint64_t>(raw >> shift) & f.maxValue();
}

// Writes the field's bits (the value already fits its width) touching only the bytes it spans.
[[gnu::always_inline]] inline void sysRecordSetUnchecked(uint8_t* record, const SysRecordField& f, uint64_t value)
{
    const uint64_t first = f.firstBit();
    const size_t firstByte = static_cast<size_t>(first / 8);
    const uint32_t shift = static_cast<uint32_t>(first % 8);
    const size_t span = static_cast<size_t>((shift + f.width + 7) / 8);
    if constexpr (std::endian::native == std::endian::little) {
        if (span <= 8) {
            const uint64_t mask = f.maxValue() << shift;
            // A field that covers its bytes whole needs none of their old bits.
            const uint64_t raw = mask == (span == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * span)) - 1)
                                     ? (value << shift) & mask
                                     : (sysLoadLittleEndian(record + firstByte, span) & ~mask) | ((value << shift) & mask);
            sysStoreLittleEndian(record + firstByte, span, raw);
            return;
        }
    }
    const unsigned __int128 mask = static_cast<unsigned __int128>(f.maxValue()) << shift;
    unsigned __int128 raw = 0;
    for (size_t i = 0; i < span; ++i) raw |= static_cast<unsigned __int128>(record[firstByte + i]) << (8 * i);
    raw = (raw & ~mask) | (static_cast<unsigned __int128>(value) << shift);
    for (size_t i = 0; i < span; ++i) record[firstByte + i] = static_cast<uint8_t>(raw >> (8 * i));
}

// The 4- or 8-byte word of a record of `recordBytes` bytes (counted from the record's start) that holds
// the whole field, when the record holds that word: its first byte and size (0 when none). Where the
// record's size is known, a field is read and written through this word: fields written one after the
// other into one word then pass from store to load whole, where a load of bytes that several narrower
// stores wrote makes the processor wait.
struct SysRecordFieldWord {
    size_t offset = 0, bytes = 0;
};
constexpr SysRecordFieldWord sysRecordFieldWord(const SysRecordField& f, size_t recordBytes)
{
    const uint64_t first = f.firstBit(), last = f.endBit() - 1;
    if (first / 32 == last / 32 && (first / 32 + 1) * 4 <= recordBytes) return {static_cast<size_t>(first / 32 * 4), 4};
    if (first / 64 == last / 64 && (first / 64 + 1) * 8 <= recordBytes) return {static_cast<size_t>(first / 64 * 8), 8};
    return {};
}
// The record holds the field.
[[gnu::always_inline]] inline uint64_t sysRecordGetSized(const uint8_t* record, size_t recordBytes, const SysRecordField& f)
{
    if (!f.fitsIn(recordBytes)) return 0;  // (the callers checked; said again where the compiler sees the loads)
    const SysRecordFieldWord w = sysRecordFieldWord(f, recordBytes);
    if (std::endian::native != std::endian::little || w.bytes == 0) return sysRecordGetUnchecked(record, f);
    const uint32_t shift = static_cast<uint32_t>(f.firstBit() - 8 * w.offset);
    return (sysLoadLittleEndian(record + w.offset, w.bytes) >> shift) & f.maxValue();
}
// The record holds the field, and the value fits the field's width.
[[gnu::always_inline]] inline void sysRecordSetSized(uint8_t* record, size_t recordBytes, const SysRecordField& f, uint64_t value)
{
    if (!f.fitsIn(recordBytes)) return;
    const SysRecordFieldWord w = sysRecordFieldWord(f, recordBytes);
    if (std::endian::native != std::endian::little || w.bytes == 0) return sysRecordSetUnchecked(record, f, value);
    const uint32_t shift = static_cast<uint32_t>(f.firstBit() - 8 * w.offset);
    const uint64_t mask = f.maxValue() << shift;
    const uint64_t whole = w.bytes == 8 ? ~uint64_t{0} : 0xffffffffu;
    const uint64_t raw = mask == whole ? (value << shift) & mask
                                       : (sysLoadLittleEndian(record + w.offset, w.bytes) & ~mask) | ((value << shift) & mask);
    sysStoreLittleEndian(record + w.offset, w.bytes, raw);
}

// The field's value, or nothing when the field does not lie inside the record.
inline std::optional<uint64_t> sysRecordGet(std::span<const uint8_t> record, const SysRecordField& f)
{
    if (!f.fitsIn(record.size())) return std::nullopt;
    return sysRecordGetSized(record.data(), record.size(), f);
}

// Writes the field. Refused (false, nothing written) when the field does not lie inside the record or
// the value does not fit its width.
[[gnu::always_inline]] inline bool sysRecordSet(std::span<uint8_t> record, const SysRecordField& f, uint64_t value)
{
    if (!f.fitsIn(record.size()) || value > f.maxValue()) return false;
    sysRecordSetSized(record.data(), record.size(), f, value);
    return true;
}

// The least record size from which the field is read and written through the same word as in any
// longer record: the end of the 4- or 8-byte word that holds it, or the field's own last byte when
// neither does (the field is then read through the bytes it spans, whatever the record's size).
constexpr size_t sysRecordFieldSettledSize(const SysRecordField& f)
{
    const uint64_t first = f.firstBit(), last = f.endBit() - 1;
    if (first / 32 == last / 32) return static_cast<size_t>((first / 32 + 1) * 4);
    if (first / 64 == last / 64) return static_cast<size_t>((first / 64 + 1) * 8);
    return static_cast<size_t>((f.endBit() + 7) / 8);
}
// A read and a write of a record whose size is known only at run time. A record that reaches the
// field's settled size uses that constant size where the field is known, so the word is chosen at
// compile time; it is the word the record's own size would choose. A shorter record takes the
// record's own size. A field the record does not reach reads 0 and is not written; a value too wide
// for the field is refused.
[[gnu::always_inline]] inline uint64_t sysRecordGetReaching(const uint8_t* record, size_t recordBytes, const SysRecordField& f)
{
    const size_t settled = sysRecordFieldSettledSize(f);
    if (f.fitsIn(settled) && recordBytes >= settled) return sysRecordGetSized(record, settled, f);
    return f.fitsIn(recordBytes) ? sysRecordGetSized(record, recordBytes, f) : 0;
}
[[gnu::always_inline]] inline bool sysRecordSetReaching(uint8_t* record, size_t recordBytes, const SysRecordField& f, uint64_t value)
{
    const size_t settled = sysRecordFieldSettledSize(f);
    if (f.fitsIn(settled) && recordBytes >= settled) {
        if (value > f.maxValue()) return false;
        sysRecordSetSized(record, settled, f, value);
        return true;
    }
    return sysRecordSet({record, recordBytes}, f, value);
}

inline const SysRecordField* sysRecordFindField(std::span<const SysRecordField> fields, std::string_view name)
{
    for (const SysRecordField& f : fields)
        if (name == f.name) return &f;
    return nullptr;
}

// Every field that lies inside the record, with its value, in table order.
inline std::vector<SysRecordFieldValue> sysRecordDecode(std::span<const uint8_t> record,
                                                        std::span<const SysRecordField> fields)
{
    std::vector<SysRecordFieldValue> out;
    out.reserve(fields.size());
    for (const SysRecordField& f : fields)
        if (auto v = sysRecordGet(record, f)) out.push_back({f.name, *v});
    return out;
}

// "field `stride` is 96, expected 64" for each expected value the record does not hold (one line each),
// "no field `x`" for names the table does not have; empty when all match.
inline std::string sysRecordMismatches(std::span<const uint8_t> record, std::span<const SysRecordField> fields,
                                       std::initializer_list<std::pair<std::string_view, uint64_t>> expected)
{
    std::string out;
    auto line = [&](std::string text) {
        if (!out.empty()) out += '\n';
        out += text;
    };
    for (const auto& [name, want] : expected) {
        const SysRecordField* f = sysRecordFindField(fields, name);
        if (!f) {
            line("no field `" + std::string(name) + "`");
        } else if (auto got = sysRecordGet(record, *f); !got) {
            line("field `" + std::string(f->name) + "` lies outside the record");
        } else if (*got != want) {
            line("field `" + std::string(f->name) + "` is " + std::to_string(*got) + ", expected " + std::to_string(want));
        }
    }
    return out;
}

// A field of a value kept as integer words (a word, or an array of words): its bytes in memory are the
// record. Setting cuts the value to the field's width.
template <class Words>
[[gnu::always_inline]] inline uint64_t sysWordGet(const Words& words, const SysRecordField& f)
{
    static_assert(std::is_trivially_copyable_v<Words>);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&words);
    return f.fitsIn(sizeof(Words)) ? sysRecordGetSized(bytes, sizeof(Words), f) : 0;
}
template <class Words>
[[gnu::always_inline]] inline void sysWordSet(Words& words, const SysRecordField& f, uint64_t value)
{
    static_assert(std::is_trivially_copyable_v<Words>);
    if (f.fitsIn(sizeof(Words))) sysRecordSetSized(reinterpret_cast<uint8_t*>(&words), sizeof(Words), f, value & f.maxValue());
}

// A record of fixed size whose fields are the layout's table. Layout provides `kSize` and `fields`.
template <class Layout>
struct SysRecord {
    static constexpr size_t kSize = Layout::kSize;
    static_assert(sysRecordFieldsValid(Layout::fields, Layout::kSize), "record fields overlap or overrun the record");

    uint8_t bytes[kSize] = {};

    static constexpr std::span<const SysRecordField> fieldTable() { return Layout::fields; }

    // Fields of the layout always lie inside the record, so get never fails.
    [[gnu::always_inline]] uint64_t get(const SysRecordField& f) const { return f.fitsIn(kSize) ? sysRecordGetSized(bytes, kSize, f) : 0; }
    [[gnu::always_inline]] bool set(const SysRecordField& f, uint64_t value) { return sysRecordSet(bytes, f, value); }
    std::optional<uint64_t> get(std::string_view name) const
    {
        const SysRecordField* f = sysRecordFindField(fieldTable(), name);
        return f ? sysRecordGet(bytes, *f) : std::nullopt;
    }
    // By name (tests and tools): false for a name the layout does not have or a value that does not fit.
    bool set(std::string_view name, uint64_t value)
    {
        const SysRecordField* f = sysRecordFindField(fieldTable(), name);
        return f && sysRecordSet(bytes, *f, value);
    }
    std::vector<SysRecordFieldValue> decode() const { return sysRecordDecode(bytes, fieldTable()); }
    std::string mismatches(std::initializer_list<std::pair<std::string_view, uint64_t>> expected) const
    {
        return sysRecordMismatches(bytes, fieldTable(), expected);
    }
    std::span<uint8_t> span() { return bytes; }
    std::span<const uint8_t> span() const { return bytes; }
    // The record as little-endian words: 32-bit word `index`, the 64-bit word at byte 8 x `index`, and all
    // its 32-bit words (a record whose size is a multiple of 4).
    uint32_t word32(size_t index) const
    {
        return static_cast<uint32_t>(sysRecordGet(bytes, SysRecordField{"word", static_cast<uint32_t>(4 * index), 0, 32}).value_or(0));
    }
    uint64_t word64(size_t index = 0) const
    {
        return sysRecordGet(bytes, SysRecordField{"word", static_cast<uint32_t>(8 * index), 0, 64}).value_or(0);
    }
    std::array<uint32_t, kSize / 4> words32() const
    {
        static_assert(kSize % 4 == 0, "the record is not a whole number of 32-bit words");
        std::array<uint32_t, kSize / 4> words{};
        for (size_t i = 0; i < words.size(); ++i) words[i] = word32(i);
        return words;
    }
    friend bool operator==(const SysRecord& a, const SysRecord& b) { return std::memcmp(a.bytes, b.bytes, kSize) == 0; }
};

// Declares, inside a layout struct, one constant per field of LIST (entries F(name, byteOffset,
// bitOffset, width)) and the table `fields` in list order.
#define SYS_RECORD_FIELD_CONSTANT_(name, byteOffset, bitOffset, width) \
    static constexpr SysRecordField name{#name, byteOffset, bitOffset, width};
#define SYS_RECORD_FIELD_ENTRY_(name, byteOffset, bitOffset, width) name,
#define SYS_RECORD_FIELDS(LIST)                 \
    LIST(SYS_RECORD_FIELD_CONSTANT_)            \
    static constexpr SysRecordField fields[] = {LIST(SYS_RECORD_FIELD_ENTRY_)};
