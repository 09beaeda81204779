// Keys of the geometry stages: vertex, mesh and object (amplification) programs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "programs/program_key.h"
#include "programs/tkc_context_state.h"

class KLNRenderPipelineDescriptor;
class KLNMeshRenderPipelineDescriptor;

namespace Tarn {

struct GeometrySharedKeyFlags : TKCBitWord<uint32_t, GeometrySharedKeyFlags> {
#define TKC_FIELDS(F)                          \
    F(supportIndirectCommandBuffers, 0, 1)     \
    F(hasPrimId, 1, 1)                         \
    F(reserved, 2, 30)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

// The part the three geometry keys share: the stage's context-state record, the pipeline script, the
// shared flags and the linked libraries and functions.
template <class ContextState, _TKCStreamToken Token>
class GeometrySharedKey : public ProgramKey<Token> {
public:
    // Head word, the context-state record, the class's own records, terminator.
    void serialize(const void*& data, size_t& bytes) const final
    {
        this->beginStream();
        this->appendRecord(ContextState::recordToken, cs);
        addToSerializeStream();
        this->endStream(data, bytes);
    }
    bool getSupportIndirectCommandBuffers() const final
    {
        return geometrySharedKeyFlags.get(GeometrySharedKeyFlags::supportIndirectCommandBuffers);
    }
    // Appends the class's records after the context state.
    virtual void addToSerializeStream() const = 0;

    ContextState cs{};
    std::string geometry_buffer_desc;  // raw bytes of the pipeline script
    GeometrySharedKeyFlags geometrySharedKeyFlags;
    ProgramKeyDynamicLibraries dynamic_libraries;
    ProgramKeyVisibleFunctionTable visible_functions;

protected:
    GeometrySharedKey() = default;
    GeometrySharedKey(std::span<const uint8_t> script, const KLNLinkedFunctions* linkedFunctions,
                      std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries)
        : geometry_buffer_desc(script.begin(), script.end()),
          dynamic_libraries(dynamicLibraries),
          visible_functions(linkedFunctions)
    {
    }

    // Script and shared flags equal, and neither key links anything.
    bool sharedPartEqual(const GeometrySharedKey& o) const
    {
        return geometry_buffer_desc == o.geometry_buffer_desc && geometrySharedKeyFlags == o.geometrySharedKeyFlags &&
               keyLinksPermitEquality(*this, o);
    }
};

class VertexProgramKey final : public GeometrySharedKey<_TKCVertexContextStateSorrel, TKCStreamTokenVertexProgram> {
public:
    using Flags = _TKCVertexContextStateSorrel::Flags;

    VertexProgramKey() = default;
    VertexProgramKey(FragmentProgramVaryings fv, std::span<const uint8_t> script, const KLNLinkedFunctions* linkedFunctions,
                     std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries, bool hasPrimId);

    // Copies the render-pipeline state the compiler needs into `cs` and the shared flags.
    void initCommon(const KLNRenderPipelineDescriptor& descriptor);

    void addToDigest(SysDigestContext& state) const override;
    // Records of the fragment stage's varying semantics and types, each when not empty.
    void addToSerializeStream() const override;
    // `non_reflection_pipeline_options` is not compared.
    bool operator==(const VertexProgramKey& other) const;

    FragmentProgramVaryings fv;
    uint64_t non_reflection_pipeline_options = 0;
};

class MeshProgramKey final : public GeometrySharedKey<_TKCMeshContextStateSorrel, TKCStreamTokenMeshProgram> {
public:
    using Flags = _TKCMeshContextStateSorrel::Flags;

    MeshProgramKey() = default;
    MeshProgramKey(std::span<const uint8_t> script, bool runAnalysis, bool noObjectShader, FragmentProgramVaryings fv,
                   const KLNLinkedFunctions* linkedFunctions, std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                   bool hasPrimId);

    // From either descriptor kind; a render-pipeline descriptor gives a payload length of 0.
    template <class Descriptor>
    void initCommon(const Descriptor& descriptor);

    void addToDigest(SysDigestContext& state) const override;
    void addToSerializeStream() const override;
    bool operator==(const MeshProgramKey& other) const;

    FragmentProgramVaryings fv;
    uint64_t non_reflection_pipeline_options = 0;
};

class ObjectProgramKey final : public GeometrySharedKey<_TKCObjectContextStateSorrel, TKCStreamTokenObjectProgram> {
public:
    using Flags = _TKCObjectContextStateSorrel::Flags;

    ObjectProgramKey() = default;
    ObjectProgramKey(std::span<const uint8_t> script, const KLNLinkedFunctions* linkedFunctions,
                     std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries, bool meshNeedsTGCounts,
                     bool meshNeedsOSGridPosition);

    void addToDigest(SysDigestContext& state) const override;
    void addToSerializeStream() const override {}
    // As the object variant cache compares: `pcf` is not compared.
    bool operator==(const ObjectProgramKey& other) const;

    uint64_t non_reflection_pipeline_options = 0;
};

namespace Impl {
using VertexProgramKey = Tarn::VertexProgramKey;
using MeshProgramKey = Tarn::MeshProgramKey;
using ObjectProgramKey = Tarn::ObjectProgramKey;
}  // namespace Impl

}  // namespace Tarn
