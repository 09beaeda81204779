// Variants of the user stages besides the tile stage: vertex and fragment variants here, compute, object
// and mesh variants in their own headers (the driver makes compute, vertex and object variants of its own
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
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/program_variant.h"
#include "render/fragment_framebuffer_access.h"

namespace Tarn {

class IntersectionProgramVariantSet;
class MeshProgramVariant;

// The varyings a reply's program table lists (the stage's outputs; a fragment function's inputs).
VertexProgramVaryings replyVertexVaryings(const TKCDeserializedReply& reply);

// What a fragment reply says of its inputs: the two iteration lists, the varying-to-output order map and
// the vertex outputs they are read from.
struct FragmentVaryingInputs {
    std::vector<FragmentShaderIteration> first, second;
    std::vector<uint32_t> outputOrder;
    std::vector<VertexShaderOutput> outputs;
};
FragmentVaryingInputs readFragmentVaryingInputs(const TKCDeserializedReply& reply);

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

class FragmentProgramVariant : public ProgramVariant {
public:
    FragmentProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                           const ProgramBindingRemap& remap, const FragmentProgramKey& key, const void* argumentLayouts,
                           const void* profileControl);
    ~FragmentProgramVariant() override;
    // Also clears `Tagwritedisable` of the ISP word when the linked code has side effects.
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    // The ISP bits the render pipeline copies (`Tagwritedisable` is bit 21). Read without the lock:
    // only the update changes it, by clearing that bit.
    static constexpr uint64_t kIspTagwritedisable = uint64_t{1} << 21;
    std::atomic<uint64_t> fragmentIspWord{0};

    // The varyings the fragment function consumes and whether it reads the primitive identifier; the
    // vertex key of the same pipeline is specialised for both.
    FragmentProgramVaryings varyings;
    bool usesPrimitiveId = false;
    // The three fragment usage flags the device's usage telemetry records.
    bool usageFlags[3] = {};
    std::unique_ptr<ProgramVariantESLState> esl;
    // The state-load copy for indirect command buffers (only for a key that supports them).
    std::unique_ptr<ProgramVariantESLState> executeIndirectESL;
    // Where each input is read from; its buffer is in the indirect-command-buffer code heap when the key
    // supports indirect command buffers.
    std::unique_ptr<ProgramVaryingTable> varyingTable;
    // Its colour-attachment reads and writes (stateless framebuffer functions are chosen by them).
    FragmentFramebufferAccess framebufferAccess;
};

namespace HAL300 {
class VertexProgramVariant final : public Tarn::VertexProgramVariant {
public:
    using Tarn::VertexProgramVariant::VertexProgramVariant;
};
class FragmentProgramVariant final : public Tarn::FragmentProgramVariant {
public:
    using Tarn::FragmentProgramVariant::FragmentProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
