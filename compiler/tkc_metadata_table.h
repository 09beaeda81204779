#pragma once
// Bounds-checked reads of the compiler's FlatBuffers metadata by field number (field n sits at vtable
// offset 4 + 2n). Every offset is checked against the buffer the table came from; an absent field, or one
// whose bytes would lie outside the buffer, reads as zero, false, an empty string or an empty vector.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace Tarn {

class TKCMetadataTable {
public:
    TKCMetadataTable() = default;

    // The root table of a buffer that starts with its root offset; absent when the buffer is too short.
    static TKCMetadataTable root(std::span<const uint8_t> buffer)
    {
        TKCMetadataTable t;
        uint32_t offset = 0;
        if (!read(buffer, 0, offset)) return t;
        return at(buffer, offset);
    }

    bool present() const { return _vtable != kAbsent; }
    bool has(unsigned field) const { return slot(field) != 0; }

    uint16_t u16(unsigned field) const { return scalar<uint16_t>(field); }
    uint32_t u32(unsigned field) const { return scalar<uint32_t>(field); }
    uint64_t u64(unsigned field) const { return scalar<uint64_t>(field); }
    bool flag(unsigned field) const { return scalar<uint8_t>(field) != 0; }
    int8_t i8(unsigned field) const { return scalar<int8_t>(field); }

    TKCMetadataTable table(unsigned field) const
    {
        const std::optional<size_t> to = target(field);
        return to ? at(_buffer, *to) : TKCMetadataTable{};
    }

    std::string_view string(unsigned field) const
    {
        const std::optional<Span> s = vector(field, 1);
        if (!s) return {};
        return {reinterpret_cast<const char*>(_buffer.data() + s->first), s->count};
    }

    size_t vectorLength(unsigned field, size_t elementBytes) const
    {
        const std::optional<Span> s = vector(field, elementBytes);
        return s ? s->count : 0;
    }
    // The byte position of a vector's first element in the buffer (nothing for an absent vector).
    std::optional<size_t> vectorStart(unsigned field, size_t elementBytes) const
    {
        const std::optional<Span> s = vector(field, elementBytes);
        if (!s) return std::nullopt;
        return s->first;
    }
    uint32_t u32At(unsigned field, size_t index) const
    {
        const std::optional<Span> s = vector(field, 4);
        uint32_t v = 0;
        if (s && index < s->count) read(_buffer, s->first + 4 * index, v);
        return v;
    }
    uint64_t u64At(unsigned field, size_t index) const
    {
        const std::optional<Span> s = vector(field, 8);
        uint64_t v = 0;
        if (s && index < s->count) read(_buffer, s->first + 8 * index, v);
        return v;
    }
    // Element `index` of a vector of strings; empty when absent or out of bounds.
    std::string_view stringAt(unsigned field, size_t index) const
    {
        const std::optional<Span> s = vector(field, 4);
        uint32_t offset = 0, length = 0;
        if (!s || index >= s->count || !read(_buffer, s->first + 4 * index, offset)) return {};
        const size_t element = s->first + 4 * index;
        if (offset > _buffer.size() - element) return {};
        const size_t at = element + offset;
        if (!read(_buffer, at, length) || length > _buffer.size() - at - 4) return {};
        return {reinterpret_cast<const char*>(_buffer.data() + at + 4), length};
    }
    TKCMetadataTable tableAt(unsigned field, size_t index) const
    {
        const std::optional<Span> s = vector(field, 4);
        uint32_t offset = 0;
        if (!s || index >= s->count || !read(_buffer, s->first + 4 * index, offset)) return {};
        const size_t element = s->first + 4 * index;
        if (offset > _buffer.size() - element) return {};
        return at(_buffer, element + offset);
    }

private:
    static constexpr size_t kAbsent = SIZE_MAX;
    struct Span {
        size_t first;
        size_t count;
    };

    template <class T>
    static bool read(std::span<const uint8_t> buffer, size_t at, T& out)
    {
        if (at > buffer.size() || buffer.size() - at < sizeof(T)) return false;
        std::memcpy(&out, buffer.data() + at, sizeof(T));
        return true;
    }

    // The table at `position`, with its vtable checked to lie inside the buffer.
    static TKCMetadataTable at(std::span<const uint8_t> buffer, size_t position)
    {
        TKCMetadataTable t;
        int32_t back = 0;
        if (!read(buffer, position, back)) return t;
        const int64_t vtable = static_cast<int64_t>(position) - back;
        uint16_t vtableBytes = 0;
        if (vtable < 0 || !read(buffer, static_cast<size_t>(vtable), vtableBytes) || vtableBytes < 4 ||
            vtableBytes > buffer.size() - static_cast<size_t>(vtable))
            return t;
        t._buffer = buffer;
        t._table = position;
        t._vtable = static_cast<size_t>(vtable);
        t._vtableBytes = vtableBytes;
        return t;
    }

    // The field's offset inside the table; 0 when absent.
    uint16_t slot(unsigned field) const
    {
        if (!present()) return 0;
        const size_t entry = 4 + 2 * size_t{field};
        uint16_t offset = 0;
        if (entry + 2 > _vtableBytes || !read(_buffer, _vtable + entry, offset)) return 0;
        return offset;
    }

    template <class T>
    T scalar(unsigned field) const
    {
        T v{};
        if (const uint16_t o = slot(field)) read(_buffer, _table + o, v);
        return v;
    }

    // Where the field's offset points.
    std::optional<size_t> target(unsigned field) const
    {
        const uint16_t o = slot(field);
        uint32_t offset = 0;
        if (!o || !read(_buffer, _table + o, offset)) return std::nullopt;
        const size_t from = _table + o;
        if (offset > _buffer.size() - from) return std::nullopt;
        return from + offset;
    }

    std::optional<Span> vector(unsigned field, size_t elementBytes) const
    {
        const std::optional<size_t> to = target(field);
        uint32_t count = 0;
        if (!to || !read(_buffer, *to, count)) return std::nullopt;
        const size_t first = *to + 4;
        if (count > (_buffer.size() - first) / elementBytes) return std::nullopt;
        return Span{first, count};
    }

    std::span<const uint8_t> _buffer;
    size_t _table = 0;
    size_t _vtable = kAbsent;
    uint16_t _vtableBytes = 0;
};

}  // namespace Tarn
