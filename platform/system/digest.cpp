/*
 * Computes SHA-1 and SHA-256 digests with OpenSSL, either in steps through a context or in one
 * call. The order is construct, update any number of times, then final once; a library failure
 * ends the process, so callers get no error to check.
 */
#include "platform/system/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

struct SysDigestContext::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

SysDigestContext::SysDigestContext(Kind kind) : _impl(std::make_unique<Impl>())
{
    _impl->ctx = EVP_MD_CTX_new();
    if (!_impl->ctx || EVP_DigestInit_ex(_impl->ctx, kind == Kind::SHA1 ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
        std::abort();  // library failures abort
}

SysDigestContext::~SysDigestContext()
{
    // Impl holds a plain pointer and has no destructor of its own, so the OpenSSL context is freed
    // here.
    EVP_MD_CTX_free(_impl->ctx);
}

void SysDigestContext::update(const void* data, size_t length)
{
    // An empty piece adds nothing to the digest, so OpenSSL is not called and `data` is not looked
    // at.
    if (length && EVP_DigestUpdate(_impl->ctx, data, length) != 1) std::abort();
}

void SysDigestContext::final(uint8_t* out)
{
    unsigned int n = 0;
    // Writes the full digest without knowing the buffer's size: `out` needs 20 bytes for SHA-1 and
    // 32 for SHA-256.
    if (EVP_DigestFinal_ex(_impl->ctx, out, &n) != 1) std::abort();
}

SysSHA1Digest SysSHA1(const void* data, size_t length)
{
    SysDigestContext c(SysDigestContext::Kind::SHA1);
    c.update(data, length);
    SysSHA1Digest d{};
    c.final(d.data());
    return d;
}

SysSHA256Digest SysSHA256(const void* data, size_t length)
{
    SysDigestContext c(SysDigestContext::Kind::SHA256);
    c.update(data, length);
    SysSHA256Digest d{};
    c.final(d.data());
    return d;
}
