// The variants the device builds from the replies of its own programs, and the driver's compute and render
// pipelines that hold some of them. Each variant is a ProgramVariant (programs/program_variant.h)
// with, where it starts a shader, its state-load program.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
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
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/tile_dispatch_vertex_program_variant.h"
#include "programs/variants/program_variant.h"

namespace Tarn {

class ComputeProgramVariant;

// The part of end-of-tile variants shared by the stage and dispatch forms.
class EndOfTileProgramVariantBase : public ProgramVariant {
public:
    EndOfTileProgramVariantBase(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                uint32_t variantCode, const EndOfTileProgramKey& key);

    uint32_t variantCode;
};

// Tile store programs run by the end-of-tile stage.
class EndOfTileProgramVariant : public EndOfTileProgramVariantBase {
public:
    static constexpr uint32_t kVariantCode = 278;
    static inline std::atomic<uint64_t> liveUberVariantUses{0};

    EndOfTileProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                            const EndOfTileProgramKey& key);
    ~EndOfTileProgramVariant() override;

    bool isUberVariant = false;
    // The variant of the key's companion, cached by the first pass that finds it; read and written by any
    // populating thread. It points into the same program and lives as long as this variant.
    std::atomic<EndOfTileProgramVariant*> companionVariant{nullptr};
    std::unique_ptr<ProgramVariantESLState> esl;
};

// Tile store programs run by a tile dispatch in place of the end-of-tile stage.
class SWEndOfTileProgramVariant : public EndOfTileProgramVariantBase {
public:
    static constexpr uint32_t kVariantCode = 279;

    SWEndOfTileProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                              const EndOfTileProgramKey& key);
    ~SWEndOfTileProgramVariant() override;

    uint32_t dispatchWords[2] = {};
    std::unique_ptr<std::vector<uint32_t>> varyingTable;
    std::unique_ptr<ProgramVariantESLState> esl;  // the fragment state-load state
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

    static constexpr uint32_t kFragmentShaderHeader = 0x1000000;
    static constexpr uint64_t kFragmentStateWord = 0x60000000;
    static constexpr uint32_t kFragmentControlWord = 0x10000;
};

namespace HAL300 {
// The generation's final classes.
class EndOfTileProgramVariant final : public Tarn::EndOfTileProgramVariant {
public:
    using Tarn::EndOfTileProgramVariant::EndOfTileProgramVariant;
};
class SWEndOfTileProgramVariant final : public Tarn::SWEndOfTileProgramVariant {
public:
    using Tarn::SWEndOfTileProgramVariant::SWEndOfTileProgramVariant;
};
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
