// Bit-field tables of the compiler interface's record words. Each word type lists its fields once
// (name, bit offset, width); setting, reading, decoding by name and the layout checks all derive from
// that one list.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Tarn {

template <class W>
struct TKCBitField {
    const char* name;
    unsigned offset;
    unsigned width;

    constexpr W mask() const { return (width >= sizeof(W) * 8 ? ~W(0) : ((W(1) << width) - 1)) << offset; }
    constexpr W get(W word) const { return (word & mask()) >> offset; }
    // The word with this field replaced by the low `width` bits of value.
    constexpr W with(W word, uint64_t value) const { return (word & ~mask()) | ((static_cast<W>(value) << offset) & mask()); }
};

template <class W>
struct TKCBitFieldValue {
    const char* name;
    W value;
};

// Fields must not overlap and together must cover the whole word (unused bits are listed as fields too).
template <class W>
constexpr bool tkcBitFieldsTileWord(std::span<const TKCBitField<W>> fields)
{
    W seen = 0;
    for (const auto& f : fields) {
        if (f.width == 0 || f.offset + f.width > sizeof(W) * 8 || (seen & f.mask())) return false;
        seen |= f.mask();
    }
    return seen == ~W(0);
}

// A record word whose fields are given by Layout::fields. `key` is the whole word.
template <class W, class Layout>
struct TKCBitWord {
    using Word = W;
    W key = 0;

    constexpr W get(const TKCBitField<W>& field) const { return field.get(key); }
    constexpr void set(const TKCBitField<W>& field, uint64_t value) { key = field.with(key, value); }

    static constexpr std::span<const TKCBitField<W>> fieldTable() { return Layout::fields; }
    // Every field with its value, in table order.
    std::vector<TKCBitFieldValue<W>> decode() const
    {
        std::vector<TKCBitFieldValue<W>> out;
        for (const auto& f : fieldTable()) out.push_back({f.name, f.get(key)});
        return out;
    }
    friend constexpr bool operator==(const TKCBitWord&, const TKCBitWord&) = default;
};

}  // namespace Tarn

#define TKC_BIT_FIELD_CONSTANT_(name, offset, width) \
    static constexpr ::Tarn::TKCBitField<Word> name{#name, offset, width};
#define TKC_BIT_FIELD_ENTRY_(name, offset, width) name,

// Declares, inside a TKCBitWord-derived struct, one named constant per field of LIST and the table
// `fields`, and checks that the fields tile the word.
#define TKC_DECLARE_BIT_FIELDS(W, LIST)                                      \
    using Word = W;                                                          \
    LIST(TKC_BIT_FIELD_CONSTANT_)                                            \
    static constexpr ::Tarn::TKCBitField<W> fields[] = {LIST(TKC_BIT_FIELD_ENTRY_)}; \
    static_assert(::Tarn::tkcBitFieldsTileWord<W>(fields), "bit fields must tile the word");
