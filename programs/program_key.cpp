/*
 * Builds the word stream a program key sends to the compiler and the SHA-256 identity of a
 * compiled function. Stream calls must run as begin, records, end, since all of them append to the
 * key's one mutable buffer. Digest input goes through a small buffer that keeps byte order, so the
 * hash depends only on the bytes fed.
 */
#include "programs/program_key.h"

#include <cstring>

#include "programs/serialized_vertex_format.h"

namespace Tarn {

// A key that doesn't override this adds nothing to its identity, which then rests on the vertex
// format, stream token and function hash.
void ProgramKeyBase::addToDigest(SysDigestContext&) const {}

bool ProgramKeyBase::legalizeStateForTargetOS(const TKCTargetOS&) const
{
    return true;
}

void ProgramKeyBase::serialize(const void*& data, size_t& bytes) const
{
    // Without records the stream is still two words, head and terminator, so 8 bytes.
    beginStream();
    endStream(data, bytes);
}

bool ProgramKeyBase::isPrecompiledToBinaryArchive() const
{
    return false;
}

bool ProgramKeyBase::getSupportIndirectCommandBuffers() const
{
    return false;
}

void ProgramKeyBase::beginStream() const
{
    stream.clear();
    stream.push_back((static_cast<uint32_t>(streamType) & 0xFF) | kTKCStreamHeadFlag);
}

void ProgramKeyBase::appendRecord(uint8_t recordToken, const void* payload, size_t bytes) const
{
    // Header and payload together round up to 8 bytes: a 12-byte payload gives 2 * (23 / 8) = 4
    // words. As the first record after the head word, its header holds length 5.
    const size_t recordWords = 2 * ((4 + bytes + 7) / 8);
    const size_t at = stream.size();
    stream.resize(at + recordWords, 0);
    stream[at] = (static_cast<uint32_t>(stream.size()) << 8) | recordToken;
    if (bytes) std::memcpy(&stream[at + 1], payload, bytes);
}

void ProgramKeyBase::appendStringRecord(uint8_t recordToken, const std::string& bytes) const
{
    if (!bytes.empty()) appendRecord(recordToken, bytes.data(), bytes.size());
}

void ProgramKeyBase::endStream(const void*& data, size_t& bytes) const
{
    // Push before taking the pointer, because growth can move the storage.
    stream.push_back(kTKCStreamTerminator);
    data = stream.data();
    bytes = stream.size() * sizeof(uint32_t);
}

void KeyDigestWriter::field(uint16_t tag, uint64_t value, unsigned width)
{
    uint8_t bytes[2 + 8];
    bytes[0] = static_cast<uint8_t>(tag);
    bytes[1] = static_cast<uint8_t>(tag >> 8);
    for (unsigned i = 0; i < width && i < 8; ++i) bytes[2 + i] = static_cast<uint8_t>(value >> (8 * i));
    put(bytes, 2 + (width < 8 ? width : 8));
}

void KeyDigestWriter::fieldBytes(uint16_t tag, const void* data, size_t size)
{
    const uint8_t t[2] = {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8)};
    put(t, 2);
    put(data, size);
}

void KeyDigestWriter::bytes(const std::string& string)
{
    put(string.data(), string.size());
}

void KeyDigestWriter::put(const void* data, size_t size)
{
    if (size == 0) return;
    // With 250 bytes held, a 10-byte write flushes first, then starts at offset 0. Larger writes
    // than the buffer bypass it, after the flush so order holds.
    if (_used + size > sizeof _buffer) {
        flush();
        if (size > sizeof _buffer) {
            _state.update(data, size);
            return;
        }
    }
    std::memcpy(_buffer + _used, data, size);
    _used += size;
}

void KeyDigestWriter::flush()
{
    if (_used) _state.update(_buffer, _used);
    _used = 0;
}

SysSHA256Digest ProgramKeyFunctionIdentity(const ProgramKeyBase& key, std::span<const uint8_t> pipelineScript,
                                           const KLNUINT256_t& functionHash)
{
    SysDigestContext state(SysDigestContext::Kind::SHA256);
    key.addToDigest(state);
    std::vector<uint8_t> vertexFormat;
    if (GetSerializedVertexFormat(pipelineScript, vertexFormat)) state.update(vertexFormat.data(), vertexFormat.size());
    const auto token = static_cast<uint32_t>(key.streamType);
    const uint8_t tokenBytes[4] = {uint8_t(token), uint8_t(token >> 8), uint8_t(token >> 16), uint8_t(token >> 24)};
    state.update(tokenBytes, sizeof tokenBytes);
    state.update(functionHash.data(), functionHash.size());
    SysSHA256Digest digest{};
    state.final(digest.data());
    return digest;
}

}  // namespace Tarn
