#pragma once
// Bit-level machinery shared by every shader-core instruction form.
//
// A form is described once, as a table of bit runs: which bits of which 16-bit code unit hold which
// bits of which field. The encoder scatters field values through the table, the decoder gathers them
// back through the same table, and the bits that no run covers are the form's fixed bits. The code
// tables below (selector, mask and value codes) likewise give each mapping once and derive both
// directions from it.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

namespace Tarn::QuillCodec {

struct BitRun {
    uint8_t unit;      // code unit of the instruction, 0 first
    uint8_t bit;       // lowest instruction bit of the run within that unit
    uint8_t width;     // number of bits; 0 marks a run the form does not have
    uint8_t field;     // field index within the form
    uint8_t fieldBit;  // the field bit held by the run's lowest bit
};

template <size_t NUnits, size_t NFields, size_t NRuns>
struct Layout {
    static constexpr size_t kUnits = NUnits;
    static constexpr size_t kBytes = 2 * NUnits;
    static constexpr size_t kFields = NFields;
    std::array<uint16_t, NUnits> fixed{};  // fixed bits, every field bit 0
    std::array<BitRun, NRuns> runs{};
};

template <size_t NFields>
using FieldValues = std::array<uint64_t, NFields>;

constexpr uint64_t lowMask(unsigned width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

// Builds a layout from its fixed units and one or more groups of runs (shared control-field groups
// followed by the form's own runs).
template <size_t NFields, size_t NUnits, size_t... N>
constexpr auto makeLayout(const uint16_t (&fixed)[NUnits], const std::array<BitRun, N>&... groups)
{
    Layout<NUnits, NFields, (N + ... + 0)> layout{};
    for (size_t i = 0; i < NUnits; ++i) layout.fixed[i] = fixed[i];
    size_t next = 0;
    auto append = [&](const auto& group) {
        for (const BitRun& run : group) layout.runs[next++] = run;
    };
    (append(groups), ...);
    return layout;
}

// Which bits of each unit some run covers; the others are fixed.
template <class L>
constexpr std::array<uint16_t, L::kUnits> fieldBits(const L& layout)
{
    std::array<uint16_t, L::kUnits> bits{};
    for (const BitRun& run : layout.runs)
        if (run.width) bits[run.unit] = static_cast<uint16_t>(bits[run.unit] | (lowMask(run.width) << run.bit));
    return bits;
}

// A layout is usable when every run lies inside its unit and field, no run covers a fixed 1 bit, and
// no field bit is placed twice. Runs of different fields may share instruction bits: those are bits
// whose meaning depends on an operand kind, and the form fills only one of the sharing fields.
template <class L>
constexpr bool isWellFormed(const L& layout)
{
    for (const BitRun& run : layout.runs) {
        if (!run.width) continue;
        if (run.unit >= L::kUnits || run.bit + run.width > 16 || run.field >= L::kFields || run.fieldBit + run.width > 64)
            return false;
        if (layout.fixed[run.unit] & (lowMask(run.width) << run.bit)) return false;
    }
    for (size_t i = 0; i < layout.runs.size(); ++i)
        for (size_t j = i + 1; j < layout.runs.size(); ++j) {
            const BitRun& a = layout.runs[i];
            const BitRun& b = layout.runs[j];
            if (a.width && b.width && a.field == b.field && a.fieldBit < b.fieldBit + b.width && b.fieldBit < a.fieldBit + a.width)
                return false;
        }
    return true;
}

// Scatter and gather are unrolled per layout: every run becomes one constant shift-and-mask.
template <BitRun run, size_t NFields>
constexpr void placeRun(const FieldValues<NFields>& values, uint16_t* units)
{
    if constexpr (run.width != 0)
        units[run.unit] = static_cast<uint16_t>(units[run.unit] | (((values[run.field] >> run.fieldBit) & lowMask(run.width)) << run.bit));
}

template <BitRun run, size_t NFields>
constexpr void readRun(const uint16_t* units, FieldValues<NFields>& values)
{
    if constexpr (run.width != 0) values[run.field] |= ((uint64_t(units[run.unit]) >> run.bit) & lowMask(run.width)) << run.fieldBit;
}

template <const auto& layout, size_t... I>
constexpr void scatterRuns(const auto& values, uint16_t* units, std::index_sequence<I...>)
{
    (placeRun<layout.runs[I]>(values, units), ...);
}

template <const auto& layout, size_t... I>
constexpr void placeFixed(uint16_t* units, std::index_sequence<I...>)
{
    ((units[I] = layout.fixed[I]), ...);
}

template <const auto& layout, size_t... I>
constexpr void gatherRuns(const uint16_t* units, auto& values, std::index_sequence<I...>)
{
    (readRun<layout.runs[I]>(units, values), ...);
}

// Units of `layout` holding `values`: the fixed bits, then each field's bits at their runs.
template <const auto& layout>
constexpr void scatter(const FieldValues<std::remove_cvref_t<decltype(layout)>::kFields>& values, uint16_t* units)
{
    placeFixed<layout>(units, std::make_index_sequence<layout.fixed.size()>{});
    scatterRuns<layout>(values, units, std::make_index_sequence<layout.runs.size()>{});
}

// The field values that `units` hold at the runs of `layout`.
template <const auto& layout>
constexpr auto gather(const uint16_t* units)
{
    FieldValues<std::remove_cvref_t<decltype(layout)>::kFields> values{};
    gatherRuns<layout>(units, values, std::make_index_sequence<layout.runs.size()>{});
    return values;
}

template <const auto& layout>
inline constexpr auto kFieldBits = fieldBits(layout);

// Rewrites one field of encoded code: `to` receives the instruction at `from` (the same place, or a
// copy of it) with the bits of the field's runs taking `value`; every other bit is kept. Used to
// patch immediates of code that was encoded once and is then specialised per use without decoding
// it again. The instruction is taken as little-endian 64-bit chunks (four units each, the last one
// shorter): each chunk the field touches is read from the template once, masked and written once, so
// that a use never reads back what it has just copied.
template <const auto& layout, uint8_t field, size_t chunk>
inline constexpr uint64_t kFieldChunkMask = [] {
    uint64_t mask = 0;
    for (const BitRun& run : layout.runs)
        if (run.width && run.field == field && run.unit / 4 == chunk) mask |= lowMask(run.width) << (16 * (run.unit % 4) + run.bit);
    return mask;
}();

template <BitRun run, uint8_t field, size_t chunk>
constexpr uint64_t runChunkBits(uint64_t value)
{
    if constexpr (run.width != 0 && run.field == field && run.unit / 4 == chunk)
        return ((value >> run.fieldBit) & lowMask(run.width)) << (16 * (run.unit % 4) + run.bit);
    else
        return 0;
}

template <size_t bytes>
constexpr uint64_t loadChunk(const unsigned char* from)
{
    uint64_t chunk = 0;
    if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
        std::memcpy(&chunk, from, bytes);
        return chunk;
    }
    for (size_t i = 0; i < bytes; ++i) chunk |= uint64_t{from[i]} << (8 * i);
    return chunk;
}

template <size_t bytes>
constexpr void storeChunk(unsigned char* to, uint64_t chunk)
{
    if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
        std::memcpy(to, &chunk, bytes);
        return;
    }
    for (size_t i = 0; i < bytes; ++i) to[i] = static_cast<unsigned char>(chunk >> (8 * i));
}

template <const auto& layout, uint8_t field, size_t chunk, size_t... I>
constexpr void patchChunk(const unsigned char* from, unsigned char* to, uint64_t value, std::index_sequence<I...>)
{
    constexpr uint64_t mask = kFieldChunkMask<layout, field, chunk>;
    if constexpr (mask != 0) {
        constexpr size_t kBytes = std::remove_cvref_t<decltype(layout)>::kBytes;
        constexpr size_t bytes = kBytes - 8 * chunk < 8 ? kBytes - 8 * chunk : 8;
        const uint64_t bits = (runChunkBits<layout.runs[I], field, chunk>(value) | ...);
        storeChunk<bytes>(to + 8 * chunk, (loadChunk<bytes>(from + 8 * chunk) & ~mask) | bits);
    }
}

template <const auto& layout, uint8_t field, size_t... C>
constexpr void patchChunks(const unsigned char* from, unsigned char* to, uint64_t value, std::index_sequence<C...>)
{
    (patchChunk<layout, field, C>(from, to, value, std::make_index_sequence<layout.runs.size()>{}), ...);
}

template <const auto& layout, uint8_t field>
constexpr void patchField(const unsigned char* from, unsigned char* to, uint64_t value)
{
    constexpr size_t kUnits = std::remove_cvref_t<decltype(layout)>::kUnits;
    patchChunks<layout, field>(from, to, value, std::make_index_sequence<(kUnits + 3) / 4>{});
}

// Whether `units` carry the fixed bits of `layout`.
template <const auto& layout>
constexpr bool hasFixedBits(const uint16_t* units)
{
    using L = std::remove_cvref_t<decltype(layout)>;
    constexpr const auto& covered = kFieldBits<layout>;
    for (size_t i = 0; i < L::kUnits; ++i)
        if ((units[i] & static_cast<uint16_t>(~covered[i])) != layout.fixed[i]) return false;
    return true;
}

// Code units are stored little-endian at increasing addresses.
inline void storeUnits(const uint16_t* units, size_t count, unsigned char* out)
{
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
}

inline void loadUnits(const unsigned char* in, size_t count, uint16_t* units)
{
    for (size_t i = 0; i < count; ++i) units[i] = static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
}

// ---- Value codes -------------------------------------------------------------------------------

struct CodePair {
    uint32_t value;
    uint32_t code;
};

// A small value-to-code table; decoding a code returns the first value that has it.
template <size_t N>
struct CodeMap {
    std::array<CodePair, N> pairs;

    constexpr std::optional<uint64_t> code(uint64_t value) const
    {
        for (const CodePair& p : pairs)
            if (p.value == value) return p.code;
        return std::nullopt;
    }
    constexpr std::optional<uint32_t> value(uint64_t code) const
    {
        for (const CodePair& p : pairs)
            if (p.code == code) return p.value;
        return std::nullopt;
    }
};

template <size_t N>
constexpr CodeMap<N> codeMap(const CodePair (&pairs)[N])
{
    CodeMap<N> map{};
    for (size_t i = 0; i < N; ++i) map.pairs[i] = pairs[i];
    return map;
}

// Operand size codes 1 and 2 in one bit, as most forms carry them.
inline constexpr auto kSizeBit = codeMap({{1, 0}, {2, 1}});

// ---- Three-state selectors ---------------------------------------------------------------------

using Selectors = std::array<uint32_t, 5>;

// Pair code: value 0 sets the lower bit, 1 the upper bit, 2 neither; anything else has no code.
constexpr std::optional<uint64_t> pairCode(uint32_t selector)
{
    switch (selector) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 0;
    default: return std::nullopt;
    }
}

constexpr uint32_t pairValue(uint64_t code) { return code == 2 ? 1 : code == 0 ? 2 : 0; }

enum class SelectorCoding : uint8_t {
    Plain,      // the base-3 number throughout
    Exchanged,  // base-3 number with the four exchanged combinations (1, 2, 4, 5 written as 4, 1, 5, 2)
};

// Packed selector code in a field of `bits` bits (5 or 8). A five-bit field holds selectors 1 to 4
// only. No code: a selector above 2, a set fifth selector in a five-bit field, or a number that
// does not fit the field.
constexpr std::optional<uint64_t> packSelectors(const Selectors& s, unsigned bits, SelectorCoding coding)
{
    uint64_t number = 0;
    for (int i = 4; i >= 0; --i) {
        if (s[static_cast<size_t>(i)] > 2) return std::nullopt;
        number = number * 3 + s[static_cast<size_t>(i)];
    }
    if (bits < 8 && s[4] != 0) return std::nullopt;
    if (number > lowMask(bits)) return std::nullopt;
    if (coding == SelectorCoding::Exchanged) {
        switch (number) {
        case 1: return 4;
        case 2: return 1;
        case 4: return 5;
        case 5: return 2;
        default: break;
        }
    }
    return number;
}

constexpr Selectors selectorsOfNumber(uint64_t number)
{
    Selectors s{};
    if (number > 242) return s;
    for (uint32_t& selector : s) {
        selector = static_cast<uint32_t>(number % 3);
        number /= 3;
    }
    return s;
}

// Selectors of every 8-bit code, packed one per byte.
template <SelectorCoding coding>
inline constexpr auto kSelectorsOfCode = [] {
    std::array<std::array<uint8_t, 5>, 256> table{};
    for (uint64_t code = 0; code < 256; ++code) {
        uint64_t number = code;
        if (coding == SelectorCoding::Exchanged) {
            switch (code) {
            case 4: number = 1; break;
            case 1: number = 2; break;
            case 5: number = 4; break;
            case 2: number = 5; break;
            default: break;
            }
        }
        const Selectors s = selectorsOfNumber(number);
        for (size_t i = 0; i < s.size(); ++i) table[code][i] = static_cast<uint8_t>(s[i]);
    }
    return table;
}();

// Inverse of packSelectors; a code above the largest number (242) gives all selectors 0.
constexpr Selectors unpackSelectors(uint64_t code, SelectorCoding coding)
{
    const auto& row = coding == SelectorCoding::Exchanged ? kSelectorsOfCode<SelectorCoding::Exchanged>[code & 0xFF]
                                                          : kSelectorsOfCode<SelectorCoding::Plain>[code & 0xFF];
    return {row[0], row[1], row[2], row[3], row[4]};
}

// ---- Control-mask code -------------------------------------------------------------------------

// The 8-bit control-mask code of the branch and device-load forms: a permutation of 0 to 255 that
// is the mask itself except for these eighteen masks.
inline constexpr CodePair kMaskCodeExceptions[] = {
    {3, 10}, {4, 3},    {5, 11},   {6, 12},   {7, 16},  {8, 4},  {9, 13},  {10, 14}, {11, 32},
    {12, 15}, {13, 64}, {14, 128}, {15, 255}, {16, 5},  {32, 6}, {64, 7},  {128, 8}, {255, 9},
};

// Mask to code (row 0) and code to mask (row 1).
inline constexpr auto kMaskCodeTables = [] {
    std::array<std::array<uint8_t, 256>, 2> tables{};
    for (unsigned i = 0; i < 256; ++i) tables[0][i] = tables[1][i] = static_cast<uint8_t>(i);
    for (const CodePair& p : kMaskCodeExceptions) {
        tables[0][p.value] = static_cast<uint8_t>(p.code);
        tables[1][p.code] = static_cast<uint8_t>(p.value);
    }
    return tables;
}();

constexpr uint8_t maskCode(uint8_t mask) { return kMaskCodeTables[0][mask]; }
constexpr uint8_t maskFromCode(uint8_t code) { return kMaskCodeTables[1][code]; }

// Call sites are rewritten from masks read back through the inverse, so the code must be a
// permutation whose inverse is exact.
static_assert([] {
    for (unsigned m = 0; m < 256; ++m)
        if (maskFromCode(maskCode(static_cast<uint8_t>(m))) != m) return false;
    return true;
}());

}  // namespace Tarn::QuillCodec
