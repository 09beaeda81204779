// Least-significant-bit-first bit streams over caller buffers, bounded by a bit limit.
//
// Stream bit k is bit (k mod 8) of byte k / 8; an n-bit field puts its bit 0 at the lowest stream
// position. A field that would end past the limit is neither written nor read: the writer drops it,
// the reader yields 0 without advancing, and both remember that it happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2 {

class BitWriter {
public:
    // The bytes the writer may touch are the first ceil(limitBits / 8) at buf, which the caller has
    // cleared: fields are ORed in.
    BitWriter(uint8_t* buf, uint32_t limitBits) : _buf(buf), _limit(limitBits), _bytes((limitBits + 7) >> 3) {}

    void put(uint32_t value, unsigned bits)
    {
        if (bits == 0) return;
        if (_pos + bits > _limit) {
            _overflow = true;
            return;
        }
        if (bits < 32) value &= (1u << bits) - 1;
        const uint32_t byte = _pos >> 3;
        if (byte + 8 <= _bytes) {
            // One word ORed in: the field and the bits around it, which it leaves as they are.
            uint64_t word;
            std::memcpy(&word, _buf + byte, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            word = __builtin_bswap64(__builtin_bswap64(word) | static_cast<uint64_t>(value) << (_pos & 7));
#else
            word |= static_cast<uint64_t>(value) << (_pos & 7);
#endif
            std::memcpy(_buf + byte, &word, 8);
            _pos += bits;
            return;
        }
        while (bits) {
            unsigned off = _pos & 7;
            unsigned take = 8 - off < bits ? 8 - off : bits;
            _buf[_pos >> 3] = static_cast<uint8_t>(_buf[_pos >> 3] | ((value & ((1u << take) - 1)) << off));
            value >>= take;
            _pos += take;
            bits -= take;
        }
    }
    void putSigned(int32_t value, unsigned bits) { put(static_cast<uint32_t>(value), bits); }
    void skip(unsigned bits)
    {
        if (_pos + bits > _limit) {
            _overflow = true;
            return;
        }
        _pos += bits;
    }
    uint32_t position() const { return _pos; }
    bool overflowed() const { return _overflow; }

private:
    uint8_t* _buf;
    uint32_t _limit;
    uint32_t _bytes;
    uint32_t _pos = 0;
    bool _overflow = false;
};

// N fields of W bits each (value(j) the j-th, with no bit at or above W set) ORed into words back
// to back from bit 0 of word[0]: every field's place is a constant.
template <unsigned W, unsigned N, size_t kWords, class Value>
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline void placeFields(uint64_t (&word)[kWords], Value value)
{
    static_assert(W >= 1 && W <= 64 && N * W <= 64 * kWords, "the fields fit the words");
    [&]<unsigned... J>(std::integer_sequence<unsigned, J...>) {
        auto place = [&]<unsigned P>(std::integral_constant<unsigned, P>, uint64_t v) {
            word[P / 64] |= v << (P % 64);
            if constexpr (P % 64 + W > 64) word[P / 64 + 1] |= v >> (64 - P % 64);
        };
        (place(std::integral_constant<unsigned, J * W>{}, static_cast<uint64_t>(value(J))), ...);
    }(std::make_integer_sequence<unsigned, N>{});
}

// Stores N fields of W bits each back to back from bit 0, as the ceil(N * W / 8) bytes a writer of
// the fields in turn makes of them: the fields are placed in 64-bit words and the words stored.
template <unsigned W, unsigned N, class Value>
#if defined(__GNUC__) || defined(__clang__)
[[gnu::always_inline]]
#endif
inline void storeFields(uint8_t* out, Value value)
{
    constexpr unsigned kBytes = (N * W + 7) / 8;
    uint64_t word[(N * W + 63) / 64] = {};
    placeFields<W, N>(word, value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, word, kBytes);
#else
    for (unsigned i = 0; i < kBytes; ++i) out[i] = static_cast<uint8_t>(word[i / 8] >> (8 * (i % 8)));
#endif
}

// A writer for a stream whose length the caller has bounded already: fields collect in a word and
// leave in 32-bit stores, so that no field waits on the one before it in memory. The bytes it
// writes are the first ceil(position / 8) at buf; finish() writes the last of them.
class WordBitWriter {
public:
    explicit WordBitWriter(uint8_t* buf) : _out(buf) {}
    // A field of at most 32 bits; bits above `bits` in value are dropped. Always inlined: a call
    // per field costs more than the field.
#if defined(__GNUC__) || defined(__clang__)
    [[gnu::always_inline]]
#endif
    void put(uint32_t value, unsigned bits)
    {
        _acc |= (static_cast<uint64_t>(value) & ((1ull << bits) - 1)) << _count;
        _count += bits;
        if (_count >= 32) {
            store(static_cast<uint32_t>(_acc), 4);
            _acc >>= 32;
            _count -= 32;
        }
    }
    uint32_t position() const { return _written + _count; }
    void finish()
    {
        store(static_cast<uint32_t>(_acc), (_count + 7) / 8);
        _acc = 0;
        _count = 0;
    }

private:
    void store(uint32_t word, unsigned bytes)
    {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (bytes == 4) {
            std::memcpy(_out, &word, 4);
            _out += 4;
            _written += 32;
            return;
        }
#endif
        for (unsigned i = 0; i < bytes; ++i) _out[i] = static_cast<uint8_t>(word >> (8 * i));
        _out += bytes;
        _written += 8 * bytes;
    }
    uint8_t* _out;
    uint64_t _acc = 0;
    unsigned _count = 0;
    uint32_t _written = 0;
};

// BitWriter's stream and limit rule (a field that would end past the limit is dropped, and marks the
// stream overflowed), for fields that come in stream order: they collect in a word and are ORed
// into the buffer 32 bits at a time, with no load of what was written before them. finish() ORs
// in the last bytes; until then the buffer lacks the fields after the last whole 32 bits.
class OrderedBitWriter {
public:
    // The bytes it may touch are the first ceil(limitBits / 8) at buf; fields are ORed in.
    OrderedBitWriter(uint8_t* buf, uint32_t limitBits) : _out(buf), _limit(limitBits) {}

    void put(uint32_t value, unsigned bits)
    {
        if (bits == 0) return;
        if (_pos + bits > _limit) {
            _overflow = true;
            return;
        }
        append(static_cast<uint64_t>(value) & ((1ull << bits) - 1), bits);
    }
    void skip(unsigned bits)
    {
        if (_pos + bits > _limit) {
            _overflow = true;
            return;
        }
        for (; bits > 32; bits -= 32) append(0, 32);
        append(0, bits);
    }
    void finish()
    {
        orBytes(static_cast<uint32_t>(_acc), (_count + 7) / 8);
        _out += (_count + 7) / 8;
        _acc = 0;
        _count = 0;
    }
    uint32_t position() const { return _pos; }
    bool overflowed() const { return _overflow; }

private:
    void append(uint64_t value, unsigned bits)
    {
        _acc |= value << _count;
        _count += bits;
        _pos += bits;
        if (_count >= 32) {
            orBytes(static_cast<uint32_t>(_acc), 4);
            _out += 4;
            _acc >>= 32;
            _count -= 32;
        }
    }
    void orBytes(uint32_t word, unsigned bytes)
    {
        for (unsigned i = 0; i < bytes; ++i) _out[i] = static_cast<uint8_t>(_out[i] | (word >> (8 * i)));
    }
    uint8_t* _out;
    uint32_t _limit;
    uint64_t _acc = 0;
    unsigned _count = 0;
    uint32_t _pos = 0;
    bool _overflow = false;
};

// Stores a stream of at most 64 bits held in one word (stream bit k in bit k) as its first `bytes`
// bytes: a form whose fields are ORed into a word first and written at once.
inline void storeStreamWord(uint8_t* out, uint64_t word, unsigned bytes)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(out, &word, bytes);
#else
    for (unsigned i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
#endif
}

// A reader of fields of at most 32 bits from a buffer that stays readable for 8 bytes past the
// limit, so that every field is one 8-byte load. Like BitReader, a field that would end past the
// limit reads as 0, leaves the position and marks the stream failed.
class PaddedBitReader {
public:
    PaddedBitReader(const uint8_t* buf, uint32_t limitBits) : _buf(buf), _limit(limitBits) {}
    static uint64_t loadWord(const uint8_t* at)
    {
        uint64_t word;
        std::memcpy(&word, at, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        return word;
    }
    // The 64 bits of `buf` from bit `bit` on, nine bytes from bit / 8 on readable: the word at its
    // byte shifted down, the bits above it from the word one byte on (where both hold a bit, it is
    // the same bit).
    static uint64_t wordFromBit(const uint8_t* buf, uint32_t bit)
    {
        const uint8_t* from = buf + (bit >> 3);
        const unsigned shift = bit & 7;
        return loadWord(from) >> shift | loadWord(from + 1) << (8 - shift);
    }
    uint32_t get(unsigned bits)
    {
        if (_pos + bits > _limit) {
            _failed = true;
            return 0;
        }
        const uint32_t v = static_cast<uint32_t>((loadWord(_buf + (_pos >> 3)) >> (_pos & 7)) & ((1ull << bits) - 1));
        _pos += bits;
        return v;
    }
    int32_t getSigned(unsigned bits) { return signExtend(get(bits), bits); }
    void skip(unsigned bits)
    {
        if (_pos + bits > _limit) {
            _failed = true;
            return;
        }
        _pos += bits;
    }
    uint32_t position() const { return _pos; }
    bool failed() const { return _failed; }

private:
    const uint8_t* _buf;
    uint32_t _limit;
    uint32_t _pos = 0;
    bool _failed = false;
};

class BitReader {
public:
    // Reads only the first ceil(limitBits / 8) bytes at buf, or the first readableBytes when the
    // caller has more (padding lets every field be one 8-byte load).
    BitReader(const uint8_t* buf, uint32_t limitBits) : _buf(buf), _limit(limitBits), _bytes((limitBits + 7) >> 3) {}
    BitReader(const uint8_t* buf, uint32_t limitBits, uint32_t readableBytes) : _buf(buf), _limit(limitBits), _bytes(readableBytes) {}

    uint32_t get(unsigned bits)
    {
        if (bits == 0) return 0;
        if (_pos + bits > _limit) {
            _failed = true;
            return 0;
        }
        const uint64_t word = load(_pos >> 3) >> (_pos & 7);
        _pos += bits;
        return static_cast<uint32_t>(bits == 32 ? word : word & ((1ull << bits) - 1));
    }
    int32_t getSigned(unsigned bits) { return signExtend(get(bits), bits); }
    // Whether fields of `bits` more bits in all still end within the limit.
    bool fits(uint64_t bits) const { return _pos + bits <= _limit; }
    // A field of at most 32 bits for a caller that checked the whole run of fields with fits() and
    // whose buffer is readable for 8 bytes from the byte of every field start.
    int32_t getSignedPrechecked(unsigned bits)
    {
        if (bits == 0) return 0;
        uint64_t word;
        std::memcpy(&word, _buf + (_pos >> 3), 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        word >>= _pos & 7;
        _pos += bits;
        return signExtend(static_cast<uint32_t>(word), bits);
    }
    // `count` signed fields of `bits` (at most 32) each, for a caller that checked the whole run
    // with fits(); calls store(i, value) for the i-th. Reads only the readable bytes. The position
    // is kept in a local for the run, so that the stores cannot make the reads wait on it.
    template <class Store>
    void getSignedRunPrechecked(unsigned bits, unsigned count, Store&& store)
    {
        if (bits == 0) {
            for (unsigned i = 0; i < count; ++i) store(i, 0);
            return;
        }
        uint32_t pos = _pos;
        const unsigned off = pos & 7;
        if (off + static_cast<uint64_t>(count) * bits <= 64) {
            // The whole run lies in one word.
            const uint64_t word = load(pos >> 3);
            for (unsigned i = 0; i < count; ++i) store(i, static_cast<int32_t>(static_cast<int64_t>(word << (64 - off - (i + 1) * bits)) >> (64 - bits)));
            _pos = pos + count * bits;
            return;
        }
        for (unsigned i = 0; i < count; ++i, pos += bits) {
            // The field's top bit to bit 63, then back down with its sign: no branch on the width.
            const uint64_t word = load(pos >> 3);
            store(i, static_cast<int32_t>(static_cast<int64_t>(word << (64 - (pos & 7) - bits)) >> (64 - bits)));
        }
        _pos = pos;
    }
    void skip(unsigned bits)
    {
        if (_pos + bits > _limit) {
            _failed = true;
            return;
        }
        _pos += bits;
    }
    uint32_t position() const { return _pos; }
    bool failed() const { return _failed; }
    void markFailed() { _failed = true; }

private:
    // The eight bytes from `byte` (one of the readable ones) as a little-endian word, zeros for
    // those past the readable ones. Near the end the load is of the last eight readable bytes,
    // moved down so that `byte` comes first: no branch on where in the stream the field lies.
    uint64_t load(uint32_t byte) const
    {
        uint64_t word = 0;
        if (_bytes < 8) {
            if (_bytes < 4 || byte >= _bytes) {
                for (uint32_t i = 0; byte + i < _bytes && i < 8; ++i) word |= static_cast<uint64_t>(_buf[byte + i]) << (8 * i);
                return word;
            }
            // Four to seven readable bytes: the first four and the last four (which may overlap,
            // with equal bytes) make up all of them.
            uint32_t first, last;
            std::memcpy(&first, _buf, 4);
            std::memcpy(&last, _buf + _bytes - 4, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            first = __builtin_bswap32(first);
            last = __builtin_bswap32(last);
#endif
            word = first | (static_cast<uint64_t>(last) << (8 * (_bytes - 4)));
            return word >> (8 * byte);
        }
        const uint32_t start = byte < _bytes - 8 ? byte : _bytes - 8;
        std::memcpy(&word, _buf + start, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        const uint32_t shift = byte - start;
        return shift >= 8 ? 0 : word >> (8 * shift);
    }

    const uint8_t* _buf;
    uint32_t _limit;
    uint32_t _bytes;
    uint32_t _pos = 0;
    bool _failed = false;
};

} // namespace Tarn::BrennicCompressionGen2
