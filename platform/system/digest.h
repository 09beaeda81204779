// SHA-1 and SHA-256 digests (backed by OpenSSL).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

using SysSHA1Digest = std::array<uint8_t, 20>;
using SysSHA256Digest = std::array<uint8_t, 32>;

// Incremental digest; `final` may be called once.
class SysDigestContext {
public:
    enum class Kind { SHA1, SHA256 };
    explicit SysDigestContext(Kind kind);
    ~SysDigestContext();
    SysDigestContext(const SysDigestContext&) = delete;
    SysDigestContext& operator=(const SysDigestContext&) = delete;

    void update(const void* data, size_t length);
    // Writes the digest (20 or 32 bytes) into out.
    void final(uint8_t* out);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

SysSHA1Digest SysSHA1(const void* data, size_t length);
SysSHA256Digest SysSHA256(const void* data, size_t length);
