// Keys of compute kernels, user intersection functions and dynamic libraries, and the reflection key
// that names a set of private compiler options.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>

#include "platform/kiln/uint256.h"
#include "programs/program_key.h"
#include "programs/tkc_context_state.h"

class KLNDictionary;

namespace Tarn {

// SHA-256 over the options' keys in sorted order, 16 bytes per entry (the key's 64-bit hash, then its
// value's, little-endian); 32 zero bytes for a null dictionary.
KLNUINT256_t hashGPUCompilerSPIOptions(const KLNDictionary* options);

// Identifies which reflection a requester wants: one per private compiler option set.
struct ReflectionKey {
    void initGPUCompilerSPIOptionsHash(const KLNDictionary* options) { gpuCompilerSPIOptionsHash = hashGPUCompilerSPIOptions(options); }
    auto operator<=>(const ReflectionKey&) const = default;

    KLNUINT256_t gpuCompilerSPIOptionsHash{};
};

// Filled by the compute shader factory.
class ComputeProgramKey final : public ProgramKey<TKCStreamTokenComputeProgram> {
public:
    using Flags = _TKCComputeStateSorrel::Flags;

    void addToDigest(SysDigestContext& state) const override;
    void serialize(const void*& data, size_t& bytes) const override;
    bool getSupportIndirectCommandBuffers() const override { return supportIndirectCommandBuffers; }
    // As the compute variant cache compares: the state, the script, the options and both linked lists.
    bool operator==(const ComputeProgramKey& other) const;

    _TKCComputeStateSorrel cs{};
    std::string stage_in_desc;  // raw bytes of the pipeline script
    bool supportIndirectCommandBuffers = false;
    ProgramKeyDynamicLibraries dynamic_libraries;
    ProgramKeyVisibleFunctionTable visible_functions;
    uint64_t non_reflection_pipeline_options = 0;
};

class UserIntersectionProgramKey final : public ProgramKey<TKCStreamTokenUserIntersectionProgram> {
public:
    static constexpr uint64_t kNonReflectionPipelineOptionsMask = 0xC0040000;

    UserIntersectionProgramKey() = default;
    // flagA goes to bit 19 and flagB to bit 23 of `intersectionState`; the caller fills the other bits.
    UserIntersectionProgramKey(bool flagA, bool flagB, std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                               uint64_t pipelineOptions, const KLNDictionary* compilerOptions);

    void serialize(const void*& data, size_t& bytes) const override;
    bool operator==(const UserIntersectionProgramKey& o) const
    {
        return intersectionState == o.intersectionState && dynamic_libraries == o.dynamic_libraries &&
               non_reflection_pipeline_options == o.non_reflection_pipeline_options &&
               compilerOptionsHash == o.compilerOptionsHash;
    }
    // Orders by options hash, state word and options word, then by the linked libraries, so that keys
    // linking different libraries stay apart in ordered maps.
    bool operator<(const UserIntersectionProgramKey& o) const
    {
        return std::tie(compilerOptionsHash, intersectionState, non_reflection_pipeline_options,
                        dynamic_libraries.dynamic_libraries_hash) <
               std::tie(o.compilerOptionsHash, o.intersectionState, o.non_reflection_pipeline_options,
                        o.dynamic_libraries.dynamic_libraries_hash);
    }

    uint32_t intersectionState = 0;
    ProgramKeyDynamicLibraries dynamic_libraries;
    uint64_t non_reflection_pipeline_options = 0;
    KLNUINT256_t compilerOptionsHash{};
};

class DynamicLibraryKey final : public ProgramKey<TKCStreamTokenDynamicLibrary> {
public:
    struct State {
        _TKCCommonContextStateSorrel common;
        uint32_t reserved = 0;  // set to zero by the builders
    };

    void serialize(const void*& data, size_t& bytes) const override;
    bool operator==(const DynamicLibraryKey& o) const { return state.common == o.state.common && state.reserved == o.state.reserved; }

    State state{};
};

namespace Impl {
using ComputeProgramKey = Tarn::ComputeProgramKey;
using UserIntersectionProgramKey = Tarn::UserIntersectionProgramKey;
using DynamicLibraryKey = Tarn::DynamicLibraryKey;
}  // namespace Impl

}  // namespace Tarn
