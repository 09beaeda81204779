// The variant of the mesh stage: one compiled mesh function (or a vertex function compiled to run as a
// mesh-stage program) with its code placed and linked, its mesh state-load state (direct program, and
// with indirect command buffers the execute-indirect program), the two mesh stage records, the vs-state
// and vs-control words, the five-word vs-state record in the indirect-command-buffer code heap and its
// pointer word, and the thread limit the render encoder checks at every mesh draw.
//
// A second, light form (the analysis object) only reads the function's output varyings from a reply: it
// places nothing, builds no state-load program and touches no heap.
//
// Threads: the constructor runs on the compiling thread before the variant is published; the variant is
// then shared by every pipeline of its cache entry. `finalize` and `updateWithRuntimeState` hold
// `runtimeMutex` for their whole run; readers of the words take no lock (pipelines finalize and update
// their variants before handing them out).
//
// Ownership: the variant owns its state-load state and the vs-state record's block, except a variant of a
// cloned pipeline (`is_clone`), which leaves the block to the variant it was cloned from.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "linker/tarn_link_info.h"
#include "memory/tarn_heap.h"
#include "platform/system/record_fields.h"
#include "programs/program_key.h"
#include "programs/state_load/mesh_program_variant_esl_state.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {

// The 32-bit vs-control word: the two item word sizes of the configuration (bytes / 4, rounded up, low
// bytes) and four of its flag bits.
struct MeshVsControlWordLayout {
    static constexpr size_t kSize = 4;
#define TARN_MESH_VS_CONTROL_WORD_FIELDS(F)                                                                   \
    F(itemWordsB, 0, 0, 8) F(itemWordsA, 1, 2, 8) F(configFlag10, 3, 2, 1) F(configFlag8, 3, 5, 1)           \
    F(configFlag1, 3, 6, 1) F(configFlag0, 3, 7, 1)
    SYS_RECORD_FIELDS(TARN_MESH_VS_CONTROL_WORD_FIELDS)
#undef TARN_MESH_VS_CONTROL_WORD_FIELDS
};
uint32_t meshVsControlWord(const VsStateConfigGen3& config);

class MeshProgramVariant : public ProgramVariant {
public:
    // `config` is the stage configuration the factory built from the same reply. With
    // `supportIndirectCommandBuffers` the code goes to the indirect-command-buffer code heap and the state
    // builds its execute-indirect program. Finalizes itself unless the shader binds buffer bind point 59
    // or 60, which pipeline creation binds after linking. The reply must carry the mesh table with its
    // dimension and counter tables (`replyHasMeshTables`).
    MeshProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                       const ProgramBindingRemap& remap, const void* argumentLayouts, const VsStateConfigGen3& config,
                       bool supportIndirectCommandBuffers, const void* profileControl);
    // The analysis object: the mesh function's output varyings, nothing else.
    explicit MeshProgramVariant(const TKCDeserializedReply& reply);
    ~MeshProgramVariant() override;
    // ---- Deep clones of pipelines: a copy of `source` (ProgramVariant's clone copy) with its own shared
    // state-load state; the vs-state record stays the source's.
    MeshProgramVariant(const MeshProgramVariant& source, VariantCloneCopy);

    // Whether the reply carries what the constructor relies on: the mesh table with its tables of
    // fields 0, 10 and 11, and, when a counter of set B is non-zero, the output list with a name in every
    // entry from index 6 on. The factories refuse other replies before construction.
    static bool replyHasMeshTables(const TKCDeserializedReply& reply);
    // The mesh entries of the object table: driver execute-indirect offsets and argument-table words.
    static DriverEIOffsetWords executeIndirectOffsetForConstantType(uint8_t kind, int32_t value);
    static bool offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value);

    // Gather lists, the finished state-load programs and the direct stage record; a later call only takes
    // and releases the mutex.
    void finalize();
    // Grows the variant by a linking pipeline's runtime state and re-encodes the load-shader headers.
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);
    // Pipeline creation links the shader before it finalizes the variant: it uses buffer bind point 59
    // or 60.
    bool needsRuntimeState() const;

    bool finalized = false;
    // The stage configuration the variant was made with (the state's own copy goes with finalize).
    VsStateConfigGen3 vertexState;
    // The mesh state-load state (null in an analysis object); with indirect command buffers its
    // `executeIndirect` holds the execute-indirect program (placed when its `programAllocation` holds a
    // block).
    std::unique_ptr<HAL300::MeshProgramVariantESLState> esl;
    DynamicLoader::LinkInfo linkInfo;
    bool internalRelocationsApplied = false;

    // ---- What the render encoder binds
    uint64_t vs_state_word = 0;
    uint32_t vs_control_word = 0;
    std::array<uint32_t, 5> vs_state_record{};  // the CPU copy of the record in GPU memory
    uint64_t vs_state_pointer = 0;              // points at the GPU copy
    const GantryKilnResource* vs_state_resource = nullptr;
    Heap<true>::Allocation vs_state_allocation;
    // Filled only in an analysis object.
    VertexProgramVaryings varyings;
    uint32_t reserved_threadgroup_words = 0;        // stage table field 2 rounded up to a multiple of 4
    uint32_t static_threadgroup_memory_length = 0;  // binding table field 28 rounded up to a multiple of 16
    // Values the mesh table and the signed-values table carry for the render encoder and the indirect
    // command paths.
    bool aux_flag_6 = false;
    bool mesh_flag_23 = false;
    bool mesh_flag_27 = false;
    // A mesh draw whose threads per mesh threadgroup exceed it is dropped.
    uint32_t max_total_threads_per_threadgroup = kDefaultMaxTotalThreadsPerThreadgroup;
    uint32_t thread_limit = 0;  // as the mesh table gives it
    int32_t aux_value_0 = 0;
    int32_t aux_value_2 = 0;
    int32_t aux_value_5 = 0;
    bool mesh_flag_26 = false;  // recorded in the device's usage telemetry

private:
    void finishStatePrograms();
    LoadShaderLaunchCounts mainLaunchCounts() const;
    void placeVsStateRecord(const TKCDeserializedReply& reply);
};

namespace HAL300 {
class MeshProgramVariant final : public Tarn::MeshProgramVariant {
public:
    using Tarn::MeshProgramVariant::MeshProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
