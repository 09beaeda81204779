// Keys of the fragment stage and of tile shaders.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "programs/program_key.h"
#include "programs/tkc_context_state.h"

namespace Tarn {

// Compiler codes of API values; values without a code give 0.
uint32_t tkcBlendFactorCode(uint64_t apiFactor);       // 0-18 -> value + 1
uint32_t tkcBlendOperationCode(uint64_t apiOperation); // add, subtract, reverse subtract, min, max -> 3, 4, 5, 1, 2
uint32_t tkcLogicOperationCode(uint64_t apiOperation); // 0-15
uint32_t tkcCompareFunctionCode(uint64_t apiFunction); // never ... always -> 1, 2, 6, 3, 4, 7, 5, 8

// Encoded draw-buffer words of the buffers that `left` enables are equal (the others are ignored).
bool enabledDrawBuffersEqual(const _TKCDrawBufferState& left, const _TKCDrawBufferState& right);

class FragmentProgramKey final : public ProgramKey<TKCStreamTokenFragmentProgram> {
public:
    // An empty key: zero state with the identity colour-target remap.
    FragmentProgramKey();
    FragmentProgramKey(std::span<const uint8_t> script, const KLNLinkedFunctions* linkedFunctions,
                       std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries);

    // Fills, from a render or mesh render-pipeline descriptor, the colour attachments' blend words and
    // write masks, the logic operation and alpha test, the override flags, and the pixel-resource-ID
    // allocation strategy; `ds` must already hold the pipeline's draw-buffer state. The strategy falls
    // back (with a warning written once per process and descriptor kind) when a logical-translator
    // strategy meets multisampled draw buffers.
    template <class Descriptor>
    void initCommon(const Descriptor& descriptor, uint32_t statelessPSOOverride, uint32_t pridAllocationStrategy,
                    uint32_t lbrtOverride);

    void addToDigest(SysDigestContext& state) const override;
    // For a target that predates draw-buffer source format 22, rewrites it to 15. A key using format 23,
    // which such a target cannot express at all, is refused (false) and left unchanged.
    bool legalizeStateForTargetOS(const TKCTargetOS& target) const override;
    void serialize(const void*& data, size_t& bytes) const override;
    bool getSupportIndirectCommandBuffers() const override { return supportIndirectCommandBuffers; }
    // `_unused1` and `non_reflection_pipeline_options` are not compared.
    bool operator==(const FragmentProgramKey& other) const;

    _TKCFragmentContextStateSorrel cs{};
    // Mutable because legalisation for a target system rewrites it on a const key.
    mutable _TKCDrawBufferState ds{};
    VertexProgramVaryings vv;
    std::string fragment_buffer_desc;  // raw bytes of the pipeline script
    bool supportIndirectCommandBuffers = false;
    ProgramKeyDynamicLibraries dynamic_libraries;
    ProgramKeyVisibleFunctionTable visible_functions;
    uint64_t non_reflection_pipeline_options = 0;
};

class TileProgramKey final : public ProgramKey<TKCStreamTokenTileProgram> {
public:
    TileProgramKey();
    TileProgramKey(const KLNLinkedFunctions* linkedFunctions, std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries);

    void addToDigest(SysDigestContext& state) const override;
    void serialize(const void*& data, size_t& bytes) const override;
    // `fragmentState`, the blend words, `pcf` and `remap` are not compared.
    bool operator==(const TileProgramKey& other) const;

    _TKCFragmentContextStateSorrel cs{};
    _TKCDrawBufferState ds{};
    _TKCTileState ts{};
    ProgramKeyDynamicLibraries dynamic_libraries;
    ProgramKeyVisibleFunctionTable visible_functions;
    uint64_t non_reflection_pipeline_options = 0;
};

namespace Impl {
using FragmentProgramKey = Tarn::FragmentProgramKey;
using TileProgramKey = Tarn::TileProgramKey;
}  // namespace Impl

}  // namespace Tarn
