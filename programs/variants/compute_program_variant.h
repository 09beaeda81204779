// The variant of a compute function: made by the compute factory for the API's kernels and by the driver
// for its own compute programs. Beside what every variant places and keeps, it holds the compute
// state-load state (and, for pipelines that support indirect command buffers, its execute-indirect
// program), the four kernel-launch word templates the compute encoder completes at each dispatch, the
// kernel's threadgroup facts and the argument-table words of its special bindings.
//
// Threads: the constructor runs on the compiling thread before the variant is published. `finalize` and
// `updateWithRuntimeState` may come from pipeline creation on any thread while other pipelines share
// the variant; both hold `runtimeMutex` for their whole run, and after construction the state-load
// programs, launch templates, global binding table and threadgroup-memory index list change only under
// it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "compute/compute_variant_figures.h"
#include "linker/tarn_link_info.h"
#include "platform/system/record_fields.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {

// The first four words of a kernel-launch template (the words after them are 0): R (the register count
// of the state-load program) in word 0 with the sub-kernel X target, the launch flag and the two
// indirect-form bits; U (its load-shader word count) in word 1; bit 30 of word 3, set in every template.
struct KernelLaunchWordsLayout {
    static constexpr size_t kSize = 16;
#define TARN_KERNEL_LAUNCH_WORDS_FIELDS(F) \
    F(registerCount, 0, 3, 12)             \
    F(subKernelXTarget, 2, 3, 4)           \
    F(launchFlag, 2, 7, 1)                 \
    F(indirectThreadgroups, 3, 3, 1)       \
    F(indirectThreads, 3, 4, 1)            \
    F(loadShaderWordCount, 4, 3, 18)       \
    F(templateFlag, 15, 6, 1)
    SYS_RECORD_FIELDS(TARN_KERNEL_LAUNCH_WORDS_FIELDS)
#undef TARN_KERNEL_LAUNCH_WORDS_FIELDS
};

// The dispatch forms of the templates.
enum class KernelDispatchForm : uint8_t { Threadgroups, IndirectThreadgroups, IndirectThreads, Threads };

class ComputeProgramVariant : public ProgramVariant {
public:
    // Threads the compute encoder counts a threadgroup of for its threadgroup-size optimisation; bits 5-15
    // of it (96) are its multiplier in threadgroup memory sizing.
    static constexpr uint32_t kThreadCapacity = 3072;
    // The sub-kernel X target of launch word 0 (the same for every kernel).
    static constexpr uint32_t kSubKernelXTargetWorkitems = 1;

    // The factory passes the compute remap, the pipeline's indirect-command-buffer flag (the code then
    // goes to the indirect-command-buffer code heap and the state builds its execute-indirect program) and
    // the profile control. Finalizes itself unless the kernel binds buffer bind point 56 or 58, which
    // pipeline creation binds after linking.
    ComputeProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                          const ProgramBindingRemap& remap, const void* argumentLayouts,
                          bool supportIndirectCommandBuffers, const void* profileControl);
    ~ComputeProgramVariant() override;

    // Whether a compute variant can be made from the reply: every kind-43 binding names a threadgroup-
    // memory argument the variant can list (0 to 34) and, with indirect command buffers, the driver
    // execute-indirect offsets of its special bindings lie inside their list. The factory refuses
    // other replies before construction.
    static bool replyFits(const TKCDeserializedReply& reply, bool supportIndirectCommandBuffers);
    // The driver execute-indirect offset list of a reply (nothing when a binding's words lie past it).
    static std::optional<std::vector<DriverEIOffset>> driverEIOffsets(const TKCDeserializedReply& reply);
    // The compute table of driver execute-indirect offsets for one special binding.
    static DriverEIOffsetWords executeIndirectOffsetForConstantType(uint8_t kind, int32_t value);
    // The compute table of argument-table words for one special binding, written from `out[0]` on; kind 43
    // also lists its argument index. False when the words do not fit or the index cannot be listed.
    static bool offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value,
                                      ThreadgroupMemoryIndexList& threadgroupIndices);

    // Driver-argument offsets, gather lists, the finished state-load program and the launch templates;
    // a later call only takes and releases the mutex.
    void finalize();
    // Grows the variant by a linking pipeline's runtime state (after finalize at pipeline creation).
    // False, with nothing merged, when the linked code's threadgroup buffers include an argument index
    // the variant cannot list; the pipeline then fails to link.
    bool updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    // Pipeline creation links the kernel before it finalizes the variant: it uses buffer bind point 56
    // or 58.
    bool needsRuntimeState() const;
    // The template of a dispatch form.
    std::span<const uint32_t> launchWords(KernelDispatchForm form) const;
    uint32_t threadgroupMemoryIndexCount() const { return globalBindings.threadgroup_memory_indices.count(); }

    // Filled by the compute factory from the reply's architecture link metadata: the imageblock bytes
    // per thread and whether the compute encoder may apply its direct threadgroup-size optimisation.
    uint32_t perThreadImageblockSize = 0;
    bool imageblockFlag = false;
    bool finalized = false;
    // The state-load state; with indirect command buffers, its `executeIndirect` holds the execute-indirect
    // program (placed when its `programAllocation` holds a block).
    std::unique_ptr<ProgramVariantESLState> esl;
    // What compute pipelines read of a user compute variant beyond the members below.
    ComputeVariantFigures figures;
    DynamicLoader::LinkInfo linkInfo;
    bool internalRelocationsApplied = false;

    // ---- Launch words and threadgroup facts
    bool launch_flag = false;  // binding table field 32: bit 23 of word 0 of every template
    std::array<uint32_t, 10> dispatch_threadgroups_words{};
    std::array<uint32_t, 10> dispatch_threads_words{};
    std::array<uint32_t, 9> dispatch_threadgroups_indirect_words{};
    std::array<uint32_t, 6> dispatch_threads_indirect_words{};
    // The state-load program's threadgroup memory: the code's reservation in bytes.
    uint32_t stage_memory_bytes = 0;
    uint32_t reserved_threadgroup_words = 0;
    uint32_t static_threadgroup_memory_length = 0;  // the pipeline's staticThreadgroupMemoryLength
    uint32_t max_total_threads_per_threadgroup = kDefaultMaxTotalThreadsPerThreadgroup;
    uint32_t declared_max_total_threads_per_threadgroup = 0;  // 0: the kernel declares none
    uint32_t thread_capacity = kThreadCapacity;
    bool stage_flag_3 = false;       // reflection flag bit 1
    bool load_stage_flag_2 = false;  // reflection flag bit 2
    bool load_stage_flag_1 = false;  // reflection flag bit 3
    bool load_stage_flag_5 = false;  // recorded in the device's usage telemetry
    // When clear, threads per threadgroup must be a multiple of 32 except for indirect dispatches of
    // threads.
    bool any_threadgroup_size = false;
    // The buffer bind points of the state-load state (its buffer masks and execute-indirect masks).
    std::array<uint64_t, 2> stageBufferMask{};

private:
    // The state-load work of finalize, between the two parts of the gather build.
    void finishStatePrograms();
    void writeLaunchTemplates();
    LoadShaderLaunchCounts mainLaunchCounts() const;
};

namespace HAL300 {
class ComputeProgramVariant final : public Tarn::ComputeProgramVariant {
public:
    using Tarn::ComputeProgramVariant::ComputeProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
