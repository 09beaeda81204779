// Variants of the user stages besides the tile stage: vertex and mesh variants here, compute, object and
// fragment variants in their own headers (the driver makes compute, vertex and object variants of its own
// programs too). Each keeps its code and data in the device's heaps (ProgramVariant) and, when the
// pipeline supports indirect command buffers, a copy of its state-load program for them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "programs/fragment_program_keys.h"
#include "programs/program_key.h"
#include "programs/program_varying_table.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/compute_program_variant.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/program_variant.h"
#include "render/fragment_framebuffer_access.h"

namespace Tarn {

class IntersectionProgramVariantSet;
class MeshProgramVariant;

// The varyings a reply's program table lists (the stage's outputs; a fragment function's inputs).
VertexProgramVaryings replyVertexVaryings(const TKCDeserializedReply& reply);

// The variant of a vertex function: made by the vertex factory for the API's functions and by the driver
// for its own vertex programs.
class VertexProgramVariant : public ProgramVariant {
public:
    VertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                         const ProgramBindingRemap& remap, const void* argumentLayouts, const VsStateConfigGen3& config,
                         bool, const void* profileControl, bool);
    // The mesh-form shell: the base construction alone, every vertex member in its initial state, around
    // the mesh variant it takes over.
    VertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                         std::unique_ptr<MeshProgramVariant> mesh);
    ~VertexProgramVariant() override;

    void finalize();
    // Grows the variant by a linking pipeline's runtime state; a mesh-form shell grows the mesh variant
    // it wraps as well.
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    VsStateConfigGen3 vertexState;
    bool finalized = false;
    std::unique_ptr<ProgramVariantESLState> esl;
    std::unique_ptr<ProgramVariantESLState> executeIndirectESL;
    // The post-tessellation record of the link metadata: tessellation mode value, second value, kind (1: a
    // post-tessellation vertex function in plain form) and flag.
    int32_t tessellationMode = 0;
    int32_t postTessellationSecond = 0;
    int32_t postTessellationKind = 0;
    bool postTessellationFlag = false;
    // A mesh-form shell owns the mesh variant it wraps.
    std::unique_ptr<MeshProgramVariant> meshVariant;
    // The flat-varying analysis: the vertex function's outputs.
    VertexProgramVaryings varyings;
    // Each named output's location (16-bit units), and whether pipelines patch the fragment variant's
    // varying table with them.
    std::unordered_map<std::string, uint32_t> varyingLocations;
    bool patchFragmentVaryingTable = false;
    // The two binary-linking binding flags: an analysis variant with either is not finalised.
    bool bindsBinaryFunctions[2] = {};
};

class MeshProgramVariant : public ProgramVariant {
public:
    MeshProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                       const ProgramBindingRemap& remap, const void* argumentLayouts, const VsStateConfigGen3& config,
                       bool supportIndirectCommandBuffers, const void* profileControl);
    // The analysis form: only the mesh function's output varyings.
    MeshProgramVariant(Device& device, const TKCDeserializedReply& reply);
    ~MeshProgramVariant() override;
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    VsStateConfigGen3 vertexState;
    bool analysis = false;
    VertexProgramVaryings varyings;
    std::unique_ptr<ProgramVariantESLState> esl;
    std::unique_ptr<ProgramVariantESLState> executeIndirectESL;
};

namespace HAL300 {
class VertexProgramVariant final : public Tarn::VertexProgramVariant {
public:
    using Tarn::VertexProgramVariant::VertexProgramVariant;
};
class MeshProgramVariant final : public Tarn::MeshProgramVariant {
public:
    using Tarn::MeshProgramVariant::MeshProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
