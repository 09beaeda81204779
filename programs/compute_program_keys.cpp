/*
 * Turns compute, user-intersection and dynamic-library keys into serialized records, and the
 * compute key also into a digest and an equality answer. For the compute key these three cover
 * different parts, so a new field has to be considered for each one separately. Compiler options
 * enter the intersection key only as a 256-bit hash taken at construction.
 */
#include "programs/compute_program_keys.h"

#include "platform/kiln/dictionary.h"

namespace Tarn {
namespace {

using CF = _TKCComputeStateSorrel::Flags;

// The script, the common state, the linked lists and the options word have no row here, although
// equality compares them.
const KeyDigestRow<ComputeProgramKey> kComputeDigestRows[] = {
    {12, 8, 0, [](const ComputeProgramKey& k) -> uint64_t { return k.cs.mutableBuffers; }},
    {6, 4, 0, [](const ComputeProgramKey& k) -> uint64_t { return k.cs.maxTotalThreadsPerThreadgroup; }},
    {4, 4, 0, [](const ComputeProgramKey& k) -> uint64_t { return k.cs.flags.get(CF::wgSizeMultipleOfSIMDWidth); }},
    {20, 4, 0, [](const ComputeProgramKey& k) -> uint64_t { return k.cs.flags.get(CF::customBorderColor); }},
    {14, 1, 0, [](const ComputeProgramKey& k) -> uint64_t { return k.supportIndirectCommandBuffers; }},
    {16, 4, 0, [](const ComputeProgramKey& k) -> uint64_t { return k.cs.flags.get(CF::supportExternalVisibleFunctions); }},
};

void appendLE64(uint8_t* out, uint64_t value)
{
    // Shifting puts the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 and
    // six zero bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

KLNUINT256_t hashGPUCompilerSPIOptions(const KLNDictionary* options)
{
    KLNUINT256_t hash{};
    // Null yields zeros, whereas an empty dictionary yields the SHA-256 of no input, so the two
    // hash differently.
    if (!options) return hash;
    SysDigestContext state(SysDigestContext::Kind::SHA256);
    for (const auto& [key, value] : options->entries()) {
        // Fixed 16-byte entries need no separator between key and value.
        uint8_t entry[16];
        appendLE64(entry, KLNStringHash(key));
        appendLE64(entry + 8, value.hash());
        state.update(entry, sizeof entry);
    }
    state.final(hash.data());
    return hash;
}

void ComputeProgramKey::addToDigest(SysDigestContext& state) const
{
    KeyDigestWriter writer(state);
    feedDigestRows<ComputeProgramKey>(writer, FunctionDescriptorKind::Compute, *this, kComputeDigestRows);
}

void ComputeProgramKey::serialize(const void*& data, size_t& bytes) const
{
    serializeOneRecord(data, bytes, _TKCComputeStateSorrel::recordToken, cs);
}

bool ComputeProgramKey::operator==(const ComputeProgramKey& o) const
{
    // The linked lists are checked last, and only when the plain fields already match.
    return cs.flags == o.cs.flags && cs.common == o.cs.common && cs.mutableBuffers == o.cs.mutableBuffers &&
           cs.maxTotalThreadsPerThreadgroup == o.cs.maxTotalThreadsPerThreadgroup && stage_in_desc == o.stage_in_desc &&
           supportIndirectCommandBuffers == o.supportIndirectCommandBuffers &&
           non_reflection_pipeline_options == o.non_reflection_pipeline_options && keyLinksPermitEquality(*this, o);
}

// Both flags set give 0x880000. The mask keeps option bits 18, 30 and 31, so requests differing
// only in other bits produce equal keys.
UserIntersectionProgramKey::UserIntersectionProgramKey(bool flagA, bool flagB,
                                                       std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                                                       uint64_t pipelineOptions, const KLNDictionary* compilerOptions)
    : intersectionState((flagA ? 1u << 19 : 0) | (flagB ? 1u << 23 : 0)),
      dynamic_libraries(dynamicLibraries),
      non_reflection_pipeline_options(pipelineOptions & kNonReflectionPipelineOptionsMask),
      compilerOptionsHash(hashGPUCompilerSPIOptions(compilerOptions))
{
}

void UserIntersectionProgramKey::serialize(const void*& data, size_t& bytes) const
{
    serializeOneRecord(data, bytes, TKCRecordTokenUserIntersectionState, intersectionState);
}

void DynamicLibraryKey::serialize(const void*& data, size_t& bytes) const
{
    serializeOneRecord(data, bytes, TKCRecordTokenDynamicLibraryState, state);
}

}  // namespace Tarn
