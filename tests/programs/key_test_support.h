// Shared helpers of the program-key tests: stream and digest capture, expected digest input, and small
// API objects.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/function.h"
#include "platform/kiln/linked_functions.h"
#include "platform/system/digest.h"
#include "programs/program_key.h"

namespace TarnTest {

// The words are copied out, so the result does not depend on how long the serialized buffer lives.
// The size arrives in bytes and is divided by four, dropping any remainder: 12 bytes give 3 words.
inline std::vector<uint32_t> streamOf(const Tarn::ProgramKeyBase& key)
{
    const void* data = nullptr;
    size_t bytes = 0;
    key.serialize(data, bytes);
    const auto* words = static_cast<const uint32_t*>(data);
    return std::vector<uint32_t>(words, words + bytes / 4);
}

inline SysSHA256Digest digestOf(const Tarn::ProgramKeyBase& key)
{
    SysDigestContext state(SysDigestContext::Kind::SHA256);
    key.addToDigest(state);
    SysSHA256Digest d{};
    state.final(d.data());
    return d;
}

// The digest input a key is expected to feed, built field by field.
struct DigestInput {
    std::vector<uint8_t> bytes;

    // Appends the tag and then the lowest width bytes of the value, both low byte first whatever
    // the host's byte order: field(0x0102, 5, 4) adds 02 01 05 00 00 00. The width must not exceed
    // 8, since shifting a 64-bit value by 64 is undefined.
    DigestInput& field(uint16_t tag, uint64_t value, unsigned width)
    {
        bytes.push_back(static_cast<uint8_t>(tag));
        bytes.push_back(static_cast<uint8_t>(tag >> 8));
        for (unsigned i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    DigestInput& fieldBytes(uint16_t tag, const void* data, size_t size)
    {
        // Width 0 writes the two tag bytes alone; the data follows without a length.
        field(tag, 0, 0);
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        return *this;
    }
    // Adds the characters with no tag, length or terminating zero.
    DigestInput& raw(const std::string& s)
    {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    SysSHA256Digest sha() const { return SysSHA256(bytes.data(), bytes.size()); }
};

inline KLNUINT256_t filled(uint8_t value)
{
    KLNUINT256_t v;
    v.fill(value);
    return v;
}

inline Ref<KLNDynamicLibrary> library(uint8_t fill)
{
    auto l = makeRef<KLNDynamicLibrary>();
    l->setLibraryUUID(filled(fill));
    return l;
}

inline Ref<KLNFunction> function(uint8_t fill)
{
    auto f = makeRef<KLNFunction>();
    f->setBitCodeHash(filled(fill));
    return f;
}

// The lists are taken by value and moved on, so a caller's own vectors stay intact unless it moves
// them in.
inline Ref<KLNLinkedFunctions> linkedFunctions(std::vector<Ref<KLNFunction>> functions,
                                               std::vector<Ref<KLNFunction>> binary = {},
                                               std::vector<Ref<KLNFunction>> privateFunctions = {})
{
    auto l = makeRef<KLNLinkedFunctions>();
    l->setFunctions(std::move(functions));
    l->setBinaryFunctions(std::move(binary));
    l->setPrivateFunctions(std::move(privateFunctions));
    return l;
}

// The record's size must be a multiple of four, because the vector holds sizeof record / 4 words
// while the copy writes sizeof record bytes. Padding bytes are copied too.
template <class Record>
std::vector<uint32_t> wordsOf(const Record& record)
{
    std::vector<uint32_t> words(sizeof record / 4);
    std::memcpy(words.data(), &record, sizeof record);
    return words;
}

}  // namespace TarnTest
