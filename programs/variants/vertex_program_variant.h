// The variant of a vertex function: made by the vertex factory for the API's vertex functions (and as the
// shell of a mesh-form post-tessellation function), and by the driver for its own vertex programs. Beside
// what every variant places and keeps, it holds the vertex state-load state (with, for pipelines that
// support indirect command buffers, its execute-indirect program and six vertex records), the vs-state
// word, and the 20-byte vs-state record it places in the indirect-command-buffer code heap with the
// pointer word the hardware reads it through.
//
// Threads: the constructor runs on the compiling thread before the variant is published; the variant is
// then shared by every pipeline of its cache entry. `finalize` and `updateWithRuntimeState` hold
// `runtimeMutex` for their whole run. A cloned variant (`is_clone`) shares the vs-state record of the
// variant it was copied from and leaves it to that one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "linker/tarn_link_info.h"
#include "memory/tarn_heap.h"
#include "platform/kiln/data.h"
#include "programs/program_key.h"
#include "programs/state_load/vertex_program_variant_esl_state.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/segmented_argument_gatherer.h"

class GantryKilnResource;

namespace Tarn {

class MeshProgramVariant;

// The output varyings of a vertex-like reply (VertexProgramVaryings(reply)).
VertexProgramVaryings replyVertexVaryings(const TKCDeserializedReply& reply);

// The post-tessellation table of a reply's link metadata (root field 6): its fields 0, 2 and 5 (signed
// bytes, widened) and 6; zeros and false without the table.
struct PostTessellationValues {
    bool present = false;
    int32_t tessellationMode = 0;  // field 0
    int32_t second = 0;            // field 2
    int32_t kind = 0;              // field 5
    bool flag = false;             // field 6
};
PostTessellationValues readPostTessellationValues(const TKCDeserializedReply& reply);

// An object a factory attaches to a variant after construction; deleted with the variant.
class VertexVariantAttachment {
public:
    virtual ~VertexVariantAttachment() = default;
};

class VertexProgramVariant : public ProgramVariant {
public:
    // `useIndirectCodeHeap`: the pipeline supports indirect command buffers (code in the indirect-command-
    // buffer code heap, the execute-indirect program built). Finalizes itself unless the shader binds
    // buffer bind point 59 or 60, which pipeline creation binds after linking. `retainedData` is kept
    // until destruction. The trailing flag takes no part.
    VertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                         const ProgramBindingRemap& remap, const void* argumentLayouts, const VsStateConfigGen3& config,
                         bool useIndirectCodeHeap, const void* profileControl, bool, Ref<KLNData> retainedData = {});
    // The mesh-form shell: the base construction alone, every vertex member in its initial state, around
    // the mesh variant it takes over.
    VertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                         std::unique_ptr<MeshProgramVariant> mesh);
    ~VertexProgramVariant() override;
    // ---- Deep clones of pipelines: a copy of `source` (ProgramVariant's clone copy) with its own shared
    // state-load state and a copy of a wrapped mesh variant; the vs-state record stays the source's and
    // a factory's attachment is not carried over.
    VertexProgramVariant(const VertexProgramVariant& source, VariantCloneCopy);

    // Whether a vertex variant can be made from the reply: with indirect command buffers, the vertex
    // stage's driver execute-indirect offsets of its special bindings lie inside their list. The factory
    // refuses other replies before construction.
    static bool replyFits(const TKCDeserializedReply& reply, bool supportIndirectCommandBuffers);
    // The vertex table of argument-table words for one special binding, from `out[0]` on. False when the
    // words do not fit `out`.
    static bool offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t bindPoint);

    // Gather lists, the finished state-load programs; frees the state's configuration copy. A later call
    // only takes and releases the mutex.
    void finalize();
    // Grows the variant by a linking pipeline's runtime state; a mesh-form shell grows the mesh variant
    // it wraps as well.
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);
    // Pipeline creation links the shader before it finalizes the variant: it uses buffer bind point 59
    // or 60.
    bool needsRuntimeState() const { return bindsBinaryFunctions[0] || bindsBinaryFunctions[1]; }

    // Whether pipelines patch the fragment variant's varying table with `outputLocations()` (null for a
    // mesh-form shell, which has no vertex state).
    bool outputsMatchedByName() const { return esl && esl->outputsMatchedByName; }
    const std::unordered_map<std::string, uint32_t>* outputLocations() const
    {
        return esl ? &esl->outputLocations : nullptr;
    }

    // The vertex state-load state; null for a mesh-form shell.
    std::unique_ptr<HAL300::VertexProgramVariantESLState> esl;
    uint64_t vs_state_word = 0;
    std::array<uint32_t, 5> vs_state_record{};
    uint64_t vs_state_pointer = 0;
    const GantryKilnResource* vs_state_resource = nullptr;
    Heap<true>::Allocation vs_state_allocation;  // in the indirect-command-buffer code heap
    // The flat-varying analysis fills it (the factory's analysis path): the vertex function's outputs.
    VertexProgramVaryings varyings;
    // Fields 0, 2 and 5 (signed bytes, widened) and 6 of the link metadata's post-tessellation table:
    // the tessellation mode value (1 selects the tessellation object stage), a second value, the kind
    // (1: a post-tessellation vertex function in plain form) and a flag. 0 and false without the table.
    int32_t tessellationMode = 0;
    int32_t postTessellationSecond = 0;
    int32_t postTessellationKind = 0;
    bool postTessellationFlag = false;
    // From the configuration: the pipeline's fragment function reads the primitive identifier.
    bool fragmentPrimitiveId = false;
    Ref<KLNData> retained_data;
    uint32_t vs_state_bytes = 0;
    std::unique_ptr<VertexVariantAttachment> attachment;

    bool finalized = false;
    DynamicLoader::LinkInfo linkInfo;
    bool internalRelocationsApplied = false;
    // Buffer bind points 59 and 60 of the state's stage buffer mask: finalisation waits for the pipeline.
    bool bindsBinaryFunctions[2] = {};
    // A mesh-form shell owns the mesh variant it wraps.
    std::unique_ptr<MeshProgramVariant> meshVariant;

    // ---- draw emission ----
    // The vertex stage records of direct draws, written by finalize: the shader-state record of the main
    // state-load program's two count words with selector 0x20, 0, 0x21, 1, 0x22, 2 (bit 5: rasterization
    // off, low bits: provoking-vertex mode), so that draws index them by rasterization enabled + 2 x
    // provoking-vertex mode. Zero until finalised.
    std::array<std::array<uint32_t, 7>, 6> drawStageRecords{};
    // ---- end of draw emission ----

private:
    void finishStatePrograms();
    void writeMainLoadShaderWords();
};

namespace HAL300 {
class VertexProgramVariant final : public Tarn::VertexProgramVariant {
public:
    using Tarn::VertexProgramVariant::VertexProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
