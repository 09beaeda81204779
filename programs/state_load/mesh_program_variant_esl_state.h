// The mesh form of a variant's state-load state: the common state (built from the reply over the mesh
// argument table) plus what the render encoder binds for a mesh-stage program: the two nine-word mesh
// stage records (one for the direct state-load program, one for the execute-indirect program), the mesh
// table's dimensions, item count, output primitive type and thread limit, the stage's threadgroup memory,
// and the map from output names to values.
//
// Ownership: the state owns its copy of the stage configuration until the variant's finalize deletes it
// (the variant's destructor deletes one that finalize never took), and its output-name map. Built and
// changed on the thread that owns the variant, under the variant's mutex after construction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/system/record_fields.h"
#include "programs/state_load/program_variant_esl_state.h"

namespace Tarn {

struct VsStateConfigGen3;

// The nine-word mesh stage record. Word 0: the configuration's two output word counts and their sum (plus
// one with a stack); word 1: the configuration's flag 6 and whether the items take words; words 2 and 3:
// the state-load encoder's second and first load-shader counts; word 5: the last item's index, the item
// count in blocks of 16 (+ 0x1ff, bits 4-8), the configuration's flags 9-10; word 6: the dimensions; word 7:
// the two item word sizes; word 8: the stage memory in 16-byte units.
struct MeshStageRecordLayout {
    static constexpr size_t kSize = 36;
    static constexpr size_t kWords = kSize / 4;
#define TARN_MESH_STAGE_RECORD_FIELDS(F)                                                                      \
    F(outputWordsA, 0, 0, 8) F(outputWordsTotal, 1, 0, 8) F(outputWordsB, 2, 0, 8)                            \
    F(configFlag6, 4, 6, 1) F(hasItemWords, 4, 7, 1)                                                          \
    F(secondLoadShaderCount, 10, 0, 12) F(firstLoadShaderCount, 12, 3, 18)                                    \
    F(lastItemIndex, 20, 0, 9) F(itemBlocks, 22, 0, 5) F(configFlags9to10, 23, 6, 2)                          \
    F(dimensionX, 24, 0, 11) F(dimensionY, 25, 3, 11) F(dimensionZ, 26, 6, 10)                                \
    F(itemWordsB, 28, 0, 13) F(itemWordsA, 29, 6, 15)                                                         \
    F(memoryUnitsA, 32, 0, 14) F(memoryUnitsB, 33, 6, 14)
    SYS_RECORD_FIELDS(TARN_MESH_STAGE_RECORD_FIELDS)
#undef TARN_MESH_STAGE_RECORD_FIELDS
};
using MeshStageRecord = std::array<uint32_t, MeshStageRecordLayout::kWords>;

class MeshProgramVariantESLState : public ProgramVariantESLState {
public:
    // The user-table construction of the common state with the mesh argument table, then the mesh table
    // (link-metadata root field 9) and the stage table read: dimensions, item count, primitive type,
    // thread limit, stage memory, output names. `config` is copied into `stageConfig`.
    MeshProgramVariantESLState(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                               const ProgramBindingRemap& remap, BufferView<unsigned char> code,
                               const USCProfileControlGen1* profile, bool useIndirectCommandBufferHeap,
                               const VsStateConfigGen3& config);
    // Frees the output names, then the common state; deletes `stageConfig` when still held.
    ~MeshProgramVariantESLState() override;
    // ---- Deep clones of pipelines: a shared copy of `source` (copySharedFrom) with the mesh members
    // copied; the owner moves it onto its copied code.
    MeshProgramVariantESLState(const MeshProgramVariantESLState& source, ESLStateSharedCopy);

    // The record from the configuration, this state's mesh figures and the encoder's two count words as
    // they stand.
    MeshStageRecord stageRecord(const VsStateConfigGen3& config, const ESLStateLoadEncoderGen2& encoder) const;

    // Emission flags: the construction's (groups 0, 2, 3, 4 of the state's masks, a non-empty state-load
    // entry list, and the word every mesh state raises) and finalize's (groups 0, 2, 3, 4 again, with its
    // own group-4 bit, and its own constant word), each ORed into `emissionFlags`.
    void raiseConstructionEmissionFlags(bool hasStateLoadEntries);
    void raiseFinalizeEmissionFlags();

    std::unique_ptr<VsStateConfigGen3> stageConfig;
    MeshStageRecord directStageRecord{};           // written by finalize
    MeshStageRecord executeIndirectStageRecord{};  // zero without a placed execute-indirect program
    std::array<uint32_t, 3> meshDimensions{};
    uint32_t itemCount = 0;
    uint32_t meshTableValue1 = 0;
    // 0 point, 1 line, 3 triangle: the render encoder's primitive type at every mesh draw.
    uint32_t outputPrimitiveType = 0;
    uint32_t threadLimitRaw = 0;
    // Output entries from index 6 on with a name, when a counter of set B is non-zero (a later entry of
    // the same name wins).
    std::unordered_map<std::string, uint32_t> outputNames;
    bool hasNamedOutputs = false;
};

// The primitive type of a mesh table's output topology: 0 points, 1 lines, 3 triangles for any other value.
uint32_t meshOutputPrimitiveType(uint32_t topology);

namespace HAL300 {
class MeshProgramVariantESLState final : public Tarn::MeshProgramVariantESLState {
public:
    using Tarn::MeshProgramVariantESLState::MeshProgramVariantESLState;
};
}  // namespace HAL300

}  // namespace Tarn
