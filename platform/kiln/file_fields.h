// Little-endian fields of the framework's own files (binary archives, pipeline caches): a reader that
// checks what is left before every read, and the matching writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

class KLNFileFieldReader {
public:
    explicit KLNFileFieldReader(std::span<const uint8_t> bytes) : _bytes(bytes) {}
    bool u32(uint32_t& out)
    {
        if (_bytes.size() - _at < 4) return false;
        out = uint32_t{_bytes[_at]} | uint32_t{_bytes[_at + 1]} << 8 | uint32_t{_bytes[_at + 2]} << 16 |
              uint32_t{_bytes[_at + 3]} << 24;
        _at += 4;
        return true;
    }
    bool take(size_t n, std::span<const uint8_t>& out)
    {
        if (_bytes.size() - _at < n) return false;
        out = _bytes.subspan(_at, n);
        _at += n;
        return true;
    }
    // The file's magic bytes: true when the file starts with exactly `magic`.
    template <size_t N>
    bool magic(const char (&magic)[N])
    {
        std::span<const uint8_t> got;
        return take(N, got) && std::memcmp(got.data(), magic, N) == 0;
    }
    // A 32-bit length and that many bytes.
    bool blob(std::span<const uint8_t>& out)
    {
        uint32_t n = 0;
        return u32(n) && take(n, out);
    }
    bool atEnd() const { return _at == _bytes.size(); }

private:
    std::span<const uint8_t> _bytes;
    size_t _at = 0;
};

inline void KLNFilePutU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void KLNFilePutBlob(std::vector<uint8_t>& out, std::span<const uint8_t> bytes)
{
    KLNFilePutU32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}
