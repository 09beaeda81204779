// The variants the device builds from the replies of its own programs, and the driver's compute and render
// pipelines that hold some of them. Each variant is a ProgramVariant (programs/program_variant.h)
// with, where it starts a shader, its state-load program.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "programs/background_object_program_variant.h"
#include "programs/blit_compute_program_variant.h"
#include "programs/blit_program_variants.h"
#include "programs/driver_program_keys.h"
#include "programs/end_of_tile_program_variant.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/tile_dispatch_vertex_program_variant.h"
#include "programs/variants/program_variant.h"

namespace Tarn {

class ComputeProgramVariant;

// The passthrough vertex argument table: one word for buffer bindings (section 1, word 0), none for
// textures, samplers or driver-mask slots; the driver-argument list's first record, whatever its kind,
// gathers words 0 and 1.
struct PassthroughVertexArgumentTable : NoBindingWordsArgumentTable {
    static constexpr bool kFirstRecordOnly = true;
    static std::optional<DriverArgumentOffset> bufferEntry(const DriverTableBinding&);
    static DriverTableEntries driverArgumentEntries(const DriverArgumentRecord&);
};

// The argument table of the clear-visibility vertex and dummy-feedback fragment programs: buffer
// bindings gather entry 0, nothing else has a word; each visibility counter (kind 22) gathers words 0
// and 1.
struct ClearVisibilityArgumentTable : NoBindingWordsArgumentTable {
    static constexpr uint32_t kCounterKind = 22;
    static std::optional<DriverArgumentOffset> bufferEntry(const DriverTableBinding&);
    static DriverTableEntries driverArgumentEntries(const DriverArgumentRecord& record);
};

// The vertex program that clears visibility-result memory; the device's set-up fills its words.
class ClearVisibilityVertexProgramVariant : public ProgramVariant {
public:
    ClearVisibilityVertexProgramVariant(Device& device, const TKCDeserializedReply& reply,
                                        const ProgramBindingRemap& remap);
    ~ClearVisibilityVertexProgramVariant() override;

    // Per driver-resource group: what the remap reserved and what the driver binds (128 bits each, 512
    // for the fourth group); the combined masks say which groups have either.
    std::array<std::array<uint64_t, 2>, 3> reservedMasks{};
    std::array<std::array<uint64_t, 2>, 3> driverMasks{};
    std::array<uint64_t, 8> reservedMask3{};
    std::array<uint64_t, 8> driverMask3{};
    uint32_t combinedMasks[2] = {};
    uint32_t resourceUsage = 0;
    bool gathererOptimized = false;
    uint32_t vertexStateWords[7] = {};
    uint64_t stageWord = 0;
    uint64_t descriptorWord = 0;
    HeapBlock descriptorBlock;  // the 20-byte block of the driver data heap
    std::unique_ptr<ProgramVariantESLState> esl;

    // Recomputes the combined masks from the group masks.
    void recomputeCombinedMasks();
};

// The vertex program the render state loader's depth-store stall workaround draws with; made once by the
// device's state loader at the deferred set-up.
class PassthroughVertexProgramVariant : public ProgramVariant {
public:
    PassthroughVertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                    const VsStateConfigGen3& config);
    ~PassthroughVertexProgramVariant() override;

    // The varying-words block: header, two varying words, two amplify words (always 0).
    static constexpr uint64_t kVaryingWordsBytes = 20;
    static constexpr uint32_t kVaryingWordsHeader = 0x10100000;

    VsStateConfigGen3 vertexState;
    std::unique_ptr<ProgramVariantESLState> esl;
    uint32_t vertexShaderWords[7] = {};
    uint64_t outputSelectWord = 0;
    uint64_t varyingWordsAddress = 0;
    std::vector<VertexOutputRecord> outputRecords;
    HeapBlock varyingWords;  // in the indirect-command-buffer code heap
};

// The fragment program of the same workaround: writes no colour, only keeps the pass's feedback.
class DummyFeedbackFragmentProgramVariant : public ProgramVariant {
public:
    DummyFeedbackFragmentProgramVariant(Device& device, const TKCDeserializedReply& reply,
                                        const ProgramBindingRemap& remap);
    ~DummyFeedbackFragmentProgramVariant() override;

    // The fragment shader words: header, two varying-table words (none), the state-load program's second
    // and first register counts, the program address (the encoder's), the feedback bits of the reply.
    uint32_t fragmentShaderWords[7] = {};
    // The fragment-state words that follow them.
    uint64_t fragmentStateWord = 0;
    uint32_t fragmentControlWord = 0;
    std::unique_ptr<ProgramVariantESLState> esl;

    static constexpr uint64_t kFragmentStateWord = 0x60000000;
    static constexpr uint32_t kFragmentControlWord = 0x10000;
};

namespace HAL300 {
// The generation's final classes.
class ClearVisibilityVertexProgramVariant final : public Tarn::ClearVisibilityVertexProgramVariant {
public:
    using Tarn::ClearVisibilityVertexProgramVariant::ClearVisibilityVertexProgramVariant;
};
class PassthroughVertexProgramVariant final : public Tarn::PassthroughVertexProgramVariant {
public:
    using Tarn::PassthroughVertexProgramVariant::PassthroughVertexProgramVariant;
};
class DummyFeedbackFragmentProgramVariant final : public Tarn::DummyFeedbackFragmentProgramVariant {
public:
    using Tarn::DummyFeedbackFragmentProgramVariant::DummyFeedbackFragmentProgramVariant;
};
}  // namespace HAL300


}  // namespace Tarn
