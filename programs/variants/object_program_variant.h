// The variant of the object stage, the first, amplifying stage of a mesh pipeline: made from the API's
// object functions, for the tessellation path of classic render pipelines, and as the driver's
// pass-through object program. Beside what every variant places and keeps, it holds the object
// state-load state (and, for pipelines that support indirect command buffers, its execute-indirect program),
// the launch words of both programs, and the object stage's threadgroup facts.
//
// Threads: the constructor runs on the compiling thread before the variant is published; the variant is
// then shared by every pipeline of its cache entry. `finalize` and `updateWithRuntimeState` hold
// `runtimeMutex` for their whole run, so after construction the state-load programs, the global binding
// table and the threadgroup-memory index list change only under it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "linker/tarn_link_info.h"
#include "platform/system/record_fields.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {

// The stages that write their special bindings' words with the object stage's table: the object stage,
// and the mesh stage with its own entries for kinds 43, 84, 108 and 111 (and 131's execute-indirect source).
enum class ObjectTableStage : uint8_t { Object, Mesh };
// The table's driver execute-indirect offsets for one special binding.
DriverEIOffsetWords objectTableExecuteIndirectOffset(ObjectTableStage stage, uint8_t kind, int32_t value);
// The table's argument-table words for one special binding, from `out[0]` on; the object stage's kind 43
// also lists its argument index. False when the words do not fit or the index cannot be listed.
bool objectTableArgumentOffset(ObjectTableStage stage, std::span<DriverArgumentOffset> out, uint32_t kind,
                               uint32_t value, ThreadgroupMemoryIndexList& threadgroupIndices);

class ObjectProgramVariant : public ProgramVariant {
public:
    // `supportIndirectCommandBuffers`: the code goes to the indirect-command-buffer code heap and the
    // state builds its execute-indirect program. A pass-through variant (`passthrough`) is neither
    // prepared for linking nor relocated. Finalizes itself unless the shader binds buffer bind point 59
    // or 60, which pipeline creation binds after linking.
    ObjectProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                         const ProgramBindingRemap& remap, const void* argumentLayouts,
                         bool supportIndirectCommandBuffers, bool passthrough, const void* profileControl);
    ~ObjectProgramVariant() override;
    // ---- Deep clones of pipelines: a copy of `source` (ProgramVariant's clone copy) with its own shared
    // state-load state.
    ObjectProgramVariant(const ObjectProgramVariant& source, VariantCloneCopy);

    // Whether an object variant can be made from the reply: every kind-43 binding names a threadgroup-
    // memory argument the variant can list (0 to 34) and, with indirect command buffers, the driver
    // execute-indirect offsets of its special bindings lie inside their list. The factory refuses
    // other replies before construction.
    static bool replyFits(const TKCDeserializedReply& reply, bool supportIndirectCommandBuffers);
    static std::optional<std::vector<DriverEIOffset>> driverEIOffsets(const TKCDeserializedReply& reply);
    // The object table of driver execute-indirect offsets for one special binding.
    static DriverEIOffsetWords executeIndirectOffsetForConstantType(uint8_t kind, int32_t value);
    // The object table of argument-table words for one special binding, from `out[0]` on; kind 43 also
    // lists its argument index. False when the words do not fit or the index cannot be listed.
    static bool offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value,
                                      ThreadgroupMemoryIndexList& threadgroupIndices);

    // Gather lists, the finished state-load program and its launch words; a later call only takes and
    // releases the mutex.
    void finalize();
    // Grows the variant by a linking pipeline's runtime state. False, with nothing merged, when the
    // linked code's threadgroup buffers include an argument index the variant cannot list; the pipeline
    // then fails.
    bool updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    // Pipeline creation links the shader before it finalizes the variant: it uses buffer bind point 59
    // or 60.
    bool needsRuntimeState() const;
    uint32_t threadgroupMemoryIndexCount() const { return globalBindings.threadgroup_memory_indices.count(); }

    bool passthrough = false;
    bool finalized = false;
    // The state-load state; with indirect command buffers, its `executeIndirect` holds the execute-indirect
    // program (placed when its `programAllocation` holds a block).
    std::unique_ptr<ProgramVariantESLState> esl;
    DynamicLoader::LinkInfo linkInfo;
    bool internalRelocationsApplied = false;

    // ---- Launch words and threadgroup facts
    std::array<uint32_t, 4> main_load_shader_words{};               // set by finalize
    std::array<uint32_t, 4> execute_indirect_load_shader_words{};   // zero without a placed execute-indirect program
    std::array<uint32_t, 3> threadgroup_size{};                     // the render encoder dispatches pass-through variants with it
    std::array<uint32_t, 3> required_threads_per_threadgroup{};
    uint32_t payload_length = 0;  // bytes; pipeline creation uses it when the descriptor gives none
    uint32_t declared_max_total_threads_per_threadgroup = 0;  // 0: the shader declares none
    bool stage_flag_10 = false;
    // The state-load programs' threadgroup memory: the code's reservation in bytes.
    uint32_t stage_memory_bytes = 0;
    uint32_t reserved_threadgroup_words = 0;
    uint32_t static_threadgroup_memory_length = 0;
    uint32_t max_total_threads_per_threadgroup = kDefaultMaxTotalThreadsPerThreadgroup;
    bool load_stage_flag_5 = false;  // recorded in the device's usage telemetry
    // The buffer bind points of the state-load state (its buffer masks and execute-indirect masks).
    std::array<uint64_t, 2> stageBufferMask{};

private:
    void finishStatePrograms();
    LoadShaderLaunchCounts mainLaunchCounts() const;
};

namespace HAL300 {
class ObjectProgramVariant final : public Tarn::ObjectProgramVariant {
public:
    using Tarn::ObjectProgramVariant::ObjectProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
