// The variant of a fragment function for one fragment program key: made by the fragment factory, kept
// in the fragment program's variant cache and held by render pipelines, which finalize it, grow it by
// their runtime states and read the hardware words and facts it copied out of the reply.
//
// Threads: the constructor runs on the compiling thread before the variant is published. `finalize` and
// `updateWithRuntimeState` hold `runtimeMutex` for their whole run (several pipelines may share the
// variant). The words and facts do not change after construction, except bit 21 of
// `fragment_isp_word`, which only the update clears (the word is atomic: pipelines read it unlocked).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "linker/tarn_link_info.h"
#include "platform/system/record_fields.h"
#include "programs/fragment_program_keys.h"
#include "programs/program_key.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/segmented_argument_gatherer.h"
#include "render/fragment_framebuffer_access.h"

namespace Tarn {

// The ISP word of a fragment variant: the low half in the layout of the fragment common control word,
// the high half in that of the visibility-query and tag-flush word.
struct FragmentIspWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_FRAGMENT_ISP_WORD_FIELDS(F) \
    F(Tagwritedisable, 2, 5, 1)          \
    F(TwoPassFbOpa, 2, 6, 1)             \
    F(SampleMaskSelect, 3, 1, 1)         \
    F(TriMergeDisable, 3, 2, 1)          \
    F(Passtype, 3, 5, 3)                 \
    F(TagsortFlushData, 4, 0, 17)
    SYS_RECORD_FIELDS(TARN_FRAGMENT_ISP_WORD_FIELDS)
#undef TARN_FRAGMENT_ISP_WORD_FIELDS
};

// The fragment control word (the render encoder takes these four bits into its state word).
struct FragmentControlWordLayout {
    static constexpr size_t kSize = 4;
#define TARN_FRAGMENT_CONTROL_WORD_FIELDS(F) \
    F(hasInfoRecords, 2, 0, 1)               \
    F(fragmentFlag4, 2, 5, 1)                \
    F(infoKind8Value0, 2, 6, 1)              \
    F(infoKind8Value1, 2, 7, 1)
    SYS_RECORD_FIELDS(TARN_FRAGMENT_CONTROL_WORD_FIELDS)
#undef TARN_FRAGMENT_CONTROL_WORD_FIELDS
};

class FragmentProgramVariant : public ProgramVariant {
public:
    // Buffer bind points the pipeline binds after linking: a variant using either is finalized by the
    // pipeline, any other at the end of construction.
    static constexpr unsigned kLinkedBufferBindPointA = 59;
    static constexpr unsigned kLinkedBufferBindPointB = 60;
    static constexpr uint64_t kIspTagwritedisable = uint64_t{1} << FragmentIspWordLayout::Tagwritedisable.firstBit();

    // The factory checks the reply first (checkFragmentVaryingInputs): the fragment tables are present
    // and the input lists fit the varying table.
    FragmentProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                           const ProgramBindingRemap& remap, const FragmentProgramKey& key, const void* argumentLayouts,
                           const void* profileControl);
    ~FragmentProgramVariant() override;
    // ---- Deep clones of pipelines: a copy of `source` (ProgramVariant's clone copy) whose state-load
    // state starts fresh: the clone rebases the source's onto the copied code (cloneProgramInfo).
    FragmentProgramVariant(const FragmentProgramVariant& source, VariantCloneCopy);

    // The fragment table of argument-table words for one special binding (`sampleCount` sizes kind 75),
    // written from `out[0]` on. False when the words do not fit `out`.
    static bool offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t bindPoint,
                                      uint32_t sampleCount);
    // The ISP word of the given facts (`explicitPass` ORed into the pass information).
    struct IspInputs {
        uint32_t passInformation = 0;  // already shifted
        bool needsFlag = false;
        int32_t mode = 0;
        bool fragmentFlag11 = false;
        bool hasMetadata2Table = false;
        bool archFlag0 = false;
        bool passFlag0 = false;
        uint32_t sampleCountPOT = 0;
    };
    static uint64_t ispWord(const IspInputs& in);
    // The inputs of a variant with stateless framebuffer accesses for a set of draw buffers and the two
    // channel masks of its stateless functions: its own facts, the buffers' sample count, and (once
    // every buffer's format is known) the pass information of the buffers, shifted past the explicit
    // image block's 8 bits when the variant has one. Null draw buffers give the variant's facts only.
    static IspInputs statelessIspInputs(const FragmentProgramVariant& variant, const _TKCDrawBufferState* drawBuffers,
                                        uint32_t channelMask0, uint32_t channelMask1);

    // Driver-argument offsets, gather lists and the finished state-load programs; later calls do
    // nothing.
    void finalize();
    // Grows the variant by a linking pipeline's runtime state; clears `Tagwritedisable` of the ISP word
    // when the linked code has side effects.
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    std::unique_ptr<FragmentProgramVariantESLState> esl_state;
    std::atomic<uint64_t> fragment_isp_word{0};
    uint32_t fragment_control_word = 0;
    FragmentProgramVaryings varyings;
    bool has_explicit_image_block_info = false;
    bool fragment_flag_5 = false;
    bool fragment_info_mode_nonzero = false;
    bool fragment_flag_6 = false;
    bool fragment_info_mode_is_two = false;
    bool fragment_flag_4 = false;
    bool arch_flag_0 = false;
    bool has_info_kind_7 = false;
    bool has_info_kind_8_value_0 = false;
    bool has_info_kind_8_value_1 = false;
    bool binding_flag_19 = false;
    bool fragment_flag_10 = false;
    uint8_t pass_code = 0;
    uint8_t raw_pass_code = 0;
    uint32_t temporary_register_count_copy = 0;
    uint32_t fragment_spill_bytes = 0;
    uint8_t sample_count = 0;
    uint8_t color_sample_count = 0;
    // Fragment load table fields 14, 13, 25, 26, 27, 15, 16, 17, 18, 19, 20, 21, 22, 12, in this order.
    std::array<uint32_t, 14> fragment_words{};
    bool fragment_flag_23 = false;
    bool fragment_flag_24 = false;
    uint32_t fragment_word_28 = 0;
    bool fragment_info_mode_is_one_or_two = false;
    bool fragment_flag_8 = false;
    uint16_t metadata2_word_1 = 0;
    uint32_t fragment_word_29 = 0, fragment_word_30 = 0, fragment_word_31 = 0;
    bool fragment_flag_33 = false;
    bool partition_offsets_pending = false;
    bool isp_deferred = false;
    uint32_t prid_allocation_strategy = 0;
    uint32_t pass_input_a = 0, pass_input_b = 0;
    bool fragment_flag_7 = false;
    bool fragment_flag_11 = false;
    int32_t fragment_info_mode = 0;
    bool has_metadata2_table = false;
    bool arch_flag_1 = false;
    bool pass_flag_0 = false;
    bool finalized = false;

    // Beside the facts: whether the function reads the primitive identifier (the vertex key of the same
    // pipeline is specialised for it), the three fragment usage flags of the device's usage telemetry,
    // its colour-attachment reads and writes (stateless framebuffer functions are chosen by them) and
    // its link information.
    bool usesPrimitiveId = false;
    bool usageFlags[3] = {};
    FragmentFramebufferAccess framebufferAccess;
    DynamicLoader::LinkInfo linkInfo;
    bool internalRelocationsApplied = false;
    // The imageblock bytes per sample the pipeline's imageblock queries answer (no reply field gives it
    // yet: 0).
    uint32_t imageblock_sample_length = 0;
};

namespace HAL300 {
class FragmentProgramVariant final : public Tarn::FragmentProgramVariant {
public:
    using Tarn::FragmentProgramVariant::FragmentProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
