// The base of every program key: a stream token, the key stream sent to the compiler as driver key
// data, the digest hook and the questions the compile road asks. Also the key parts that user-stage keys
// share (linked dynamic libraries and functions, varyings) and the helpers that write key streams and
// digest input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/linked_functions.h"
#include "platform/kiln/uint256.h"
#include "platform/system/digest.h"
#include "programs/default_function_descriptors.h"
#include "programs/tkc_stream_tokens.h"

class TKCDeserializedReply;

// The compiler's description of the system a variant is built for.
struct TKCTargetOS {
    uint64_t version = 0;  // packed version word
    uint64_t mask = 0;     // selects the bits of the target platform's version field
};

namespace Tarn {

// 1 for driver programs whose compile requests consult the driver's own pipeline cache.
enum class DriverShaderCompilationMode : uint32_t {
    Default = 0,
    PipelineCache = 1,
};

// The operations and storage that every key shares; `ProgramKey` fixes token and mode.
class ProgramKeyBase {
public:
    virtual ~ProgramKeyBase() = default;

    // Feeds the key's identity into a SHA-256 state that the caller initialised and finalises.
    virtual void addToDigest(SysDigestContext& state) const;
    // Rewrites state that an older target cannot express; false when the key cannot be built for it.
    virtual bool legalizeStateForTargetOS(const TKCTargetOS& target) const;
    // Rebuilds the key stream; `data` stays valid until the next serialize or the key's destruction.
    virtual void serialize(const void*& data, size_t& bytes) const;
    virtual bool isPrecompiledToPipelineCache() const = 0;
    virtual bool isPrecompiledToBinaryArchive() const;
    virtual bool getSupportIndirectCommandBuffers() const;

    // The stream built by the last serialize (copied with the key).
    const std::vector<uint32_t>& lastStream() const { return stream; }

    int32_t streamType;

protected:
    explicit ProgramKeyBase(int32_t token) : streamType(token) {}
    ProgramKeyBase(const ProgramKeyBase&) = default;
    ProgramKeyBase(ProgramKeyBase&&) = default;
    ProgramKeyBase& operator=(const ProgramKeyBase&) = default;
    ProgramKeyBase& operator=(ProgramKeyBase&&) = default;

    // Key stream building, for the serializers of derived keys: begin, records in the class's order, end.
    void beginStream() const;
    // One record: header (stream length in words after this record << 8 | token), payload, zero padding
    // to the next multiple of 8 bytes.
    void appendRecord(uint8_t recordToken, const void* payload, size_t bytes) const;
    template <class Record>
    void appendRecord(uint8_t recordToken, const Record& record) const
    {
        static_assert(std::is_trivially_copyable_v<Record>);
        appendRecord(recordToken, &record, sizeof record);
    }
    // A record holding the string's bytes, written only when the string is not empty.
    void appendStringRecord(uint8_t recordToken, const std::string& bytes) const;
    // The varying semantics and varying types records of a stage's linked varyings, each when not empty.
    void appendVaryingRecords(const std::string& semantics, const std::string& types) const
    {
        appendStringRecord(TKCRecordTokenVaryingSemantics, semantics);
        appendStringRecord(TKCRecordTokenVaryingTypes, types);
    }
    void endStream(const void*& data, size_t& bytes) const;
    // The whole stream of a key with exactly one record.
    template <class Record>
    void serializeOneRecord(const void*& data, size_t& bytes, uint8_t recordToken, const Record& record) const
    {
        beginStream();
        appendRecord(recordToken, record);
        endStream(data, bytes);
    }

    mutable std::vector<uint32_t> stream;
};

template <_TKCStreamToken Token, DriverShaderCompilationMode Mode = DriverShaderCompilationMode::Default>
class ProgramKey : public ProgramKeyBase {
public:
    static constexpr _TKCStreamToken token = Token;
    static constexpr DriverShaderCompilationMode mode = Mode;

    ProgramKey() : ProgramKeyBase(Token) {}

    bool isPrecompiledToPipelineCache() const override { return Mode == DriverShaderCompilationMode::PipelineCache; }
};

// The identities of the dynamic libraries linked into a stage: each library's UUID, in array order.
template <bool>
struct ProgramKeyDynamicLibrariesImpl {
    ProgramKeyDynamicLibrariesImpl() = default;
    explicit ProgramKeyDynamicLibrariesImpl(std::span<const Ref<KLNDynamicLibrary>> libraries)
    {
        for (const auto& library : libraries)
            if (library) dynamic_libraries_hash.push_back(library->libraryUUID());
    }
    bool empty() const { return dynamic_libraries_hash.empty(); }
    bool operator==(const ProgramKeyDynamicLibrariesImpl&) const = default;

    std::vector<KLNUINT256_t> dynamic_libraries_hash;
};

// The identities of the functions linked into a stage: for each non-empty array (`functions`, then
// `binaryFunctions`, then `privateFunctions`) the bit-code hash of every function in array order,
// followed by the array's marker (32 bytes of 0x00, 0x02 and 0x01). Keys linking different functions,
// or the same functions in another order or role, thus never compare equal.
template <bool>
struct ProgramKeyVisibleFunctionTableImpl {
    ProgramKeyVisibleFunctionTableImpl() = default;
    explicit ProgramKeyVisibleFunctionTableImpl(const KLNLinkedFunctions* linkedFunctions)
    {
        if (!linkedFunctions) return;
        append(linkedFunctions->functions(), 0x00);
        append(linkedFunctions->binaryFunctions(), 0x02);
        append(linkedFunctions->privateFunctions(), 0x01);
    }
    bool empty() const { return visible_functions_hash.empty(); }
    bool operator==(const ProgramKeyVisibleFunctionTableImpl&) const = default;

    std::vector<KLNUINT256_t> visible_functions_hash;

private:
    void append(const std::vector<Ref<KLNFunction>>& functions, uint8_t marker)
    {
        if (functions.empty()) return;
        for (const auto& function : functions)
            if (function) visible_functions_hash.push_back(function->bitCodeHash());
        KLNUINT256_t tag;
        tag.fill(marker);
        visible_functions_hash.push_back(tag);
    }
};

using ProgramKeyDynamicLibraries = ProgramKeyDynamicLibrariesImpl<false>;
using ProgramKeyVisibleFunctionTable = ProgramKeyVisibleFunctionTableImpl<false>;

// The linking part of every user-stage key's equality. A key that links dynamic libraries or visible
// functions equals no key, its own copy included: a lookup with it never finds a variant and always
// compiles a new one. A key that links nothing equals only keys that link nothing either (project
// choice: a variant compiled against libraries or functions is never handed to a request without them).
template <class Key>
bool keyLinksPermitEquality(const Key& left, const Key& right)
{
    return left.dynamic_libraries.empty() && left.visible_functions.empty() && right.dynamic_libraries.empty() &&
           right.visible_functions.empty();
}

// The fragment stage's varyings as the vertex or mesh stage must produce them (opaque compiler bytes).
struct FragmentProgramVaryings {
    std::string varying_semantics;
    std::string varying_types;
    bool manufacture_unlinked_varyings = false;
    bool operator==(const FragmentProgramVaryings&) const = default;
};

// The vertex stage's varyings as the fragment stage consumes them.
struct VertexProgramVaryings {
    VertexProgramVaryings() = default;
    VertexProgramVaryings(std::string semantics, std::string types)
        : varying_semantics(std::move(semantics)), varying_types(std::move(types))
    {
    }
    // The output varyings of a vertex-like reply: the bytes of fields 3 and 4 of the link metadata's
    // varyings table (root field 4), both only when field 3 is present; otherwise both empty.
    explicit VertexProgramVaryings(const TKCDeserializedReply& reply);

    std::string varying_semantics;
    std::string varying_types;
    bool operator==(const VertexProgramVaryings&) const = default;
};

// Writes digest input: fields as a 16-bit little-endian tag followed by the value's low `width` bytes,
// and raw strings. Small writes are gathered and handed to the digest in one piece.
class KeyDigestWriter {
public:
    explicit KeyDigestWriter(SysDigestContext& state) : _state(state) {}
    ~KeyDigestWriter() { flush(); }
    KeyDigestWriter(const KeyDigestWriter&) = delete;
    KeyDigestWriter& operator=(const KeyDigestWriter&) = delete;

    void field(uint16_t tag, uint64_t value, unsigned width);
    void fieldUnlessDefault(uint16_t tag, uint64_t value, unsigned width, uint64_t defaultValue)
    {
        if (value != defaultValue) field(tag, value, width);
    }
    void fieldBytes(uint16_t tag, const void* data, size_t size);
    // The string's bytes without tag or length; nothing for an empty string.
    void bytes(const std::string& string);

private:
    void put(const void* data, size_t size);
    void flush();

    SysDigestContext& _state;
    uint8_t _buffer[256];
    size_t _used = 0;
};

// One row of a key class's digest table: the field is fed as (tag, value in `width` bytes) when its value
// differs from what the stage's default function descriptor yields for that slot.
template <class Key>
struct KeyDigestRow {
    uint16_t tag;
    uint8_t width;
    uint64_t schemaDefault;
    uint64_t (*value)(const Key&);
};

template <class Key>
void feedDigestRows(KeyDigestWriter& writer, FunctionDescriptorKind kind, const Key& key,
                    std::span<const KeyDigestRow<Key>> rows)
{
    const DefaultFunctionDescriptor& defaults = DefaultFunctionDescriptor::forKind(kind);
    for (const auto& row : rows)
        writer.fieldUnlessDefault(row.tag, row.value(key), row.width,
                                  defaults.fieldValue(row.tag, row.width, row.schemaDefault));
}

// The identifier of a compile request's function, under which its compiled stage is archived and looked
// up: SHA-256 over the key's digest input, the serialized vertex format of the request's pipeline script
// when it yields one, then the key's stream token (4 bytes, little-endian) and the function's bitcode
// hash (zero for a request without a function). The key state alone is the same for every stage left at
// its defaults; token and hash keep the stages of one pipeline, and different functions, apart.
SysSHA256Digest ProgramKeyFunctionIdentity(const ProgramKeyBase& key, std::span<const uint8_t> pipelineScript,
                                           const KLNUINT256_t& functionHash);

}  // namespace Tarn
