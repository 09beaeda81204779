// Least-significant-bit-first bit streams over caller buffers, bounded by a bit limit.
//
// Stream bit k is bit (k mod 8) of byte k / 8; an n-bit field puts its bit 0 at the lowest stream
// position. A field that would end past the limit is neither written nor read: the writer drops it,
// the reader yields 0 without advancing, and both remember that it happened.
#pragma once

#include <cstdint>
#include <cstring>

#include "compression/brennic_types.h"

namespace Tarn::BrennicCompressionGen2 {

class BitWriter {
public:
    // The bytes the writer may touch are the first ceil(limitBits / 8) at buf, which the caller has
    // cleared: fields are ORed in.
    BitWriter(uint8_t* buf, uint32_t limitBits) : _buf(buf), _limit(limitBits) {}

    void put(uint32_t value, unsigned bits)
    {
        if (bits == 0) return;
        if (_pos + bits > _limit) {
            _overflow = true;
            return;
        }
        if (bits < 32) value &= (1u << bits) - 1;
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
    uint32_t _pos = 0;
    bool _overflow = false;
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
        uint32_t byte = _pos >> 3;
        unsigned off = _pos & 7;
        uint64_t word = 0;
        if (byte + 8 <= _bytes) {
            std::memcpy(&word, _buf + byte, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            word = __builtin_bswap64(word);
#endif
        } else {
            for (uint32_t i = 0; byte + i < _bytes && i < 8; ++i) word |= static_cast<uint64_t>(_buf[byte + i]) << (8 * i);
        }
        _pos += bits;
        word >>= off;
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
    const uint8_t* _buf;
    uint32_t _limit;
    uint32_t _bytes;
    uint32_t _pos = 0;
    bool _failed = false;
};

} // namespace Tarn::BrennicCompressionGen2
