// The state-load state of a vertex variant: the common user-table state (the direct program, its masks
// and resources) plus what only the vertex stage keeps: a copy of the vertex-stage configuration, the
// execute-indirect program with its six vertex shader-state records, the dirty bits binding the state
// sets in the render context, and the vertex outputs' locations by name, with which pipeline creation
// patches the fragment variant's varying table.
//
// Built once, inside the vertex variant's constructor, on the constructing thread; afterwards only the
// variant's finalize and runtime update (under the variant's mutex) change it. The configuration copy is
// owned by the state until the variant's finalize frees it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "programs/state_load/driver_ei_offset.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_variant.h"

namespace Tarn {

class TableWords;

// Words of the vertex driver table (section 0): those of kind 60 by value 0 to 16, and those of the
// kinds that name no binding (61, 64, 74, 84, 85, 108, 118, 119), which `writeVertexFixedWords` puts in
// the argument-table form or as execute-indirect class-0 offsets. False for any other kind.
const std::array<uint32_t, 17>& vertexDriverValueWords();
bool writeVertexFixedWords(TableWords& out, uint32_t kind, bool executeIndirect);

// What a vertex-stage state does with its argument masks at the end of its construction, for any state
// of the vertex stage (the driver's vertex programs too): moves argument-mask groups as the remap's merge
// flags say, then the combined masks (the stage buffer and texture masks) and the dirty bits from the
// masks and whether the reply has uniform-ABI entries.
void mergeVertexArgumentMasks(ProgramVariantESLState& state, const std::array<bool, 4>& mergeFlags,
                              bool hasUniformEntries);

class VertexProgramVariantESLState : public ProgramVariantESLState {
public:
    // The dirty bits of the render context that binding the state sets.
    static constexpr uint64_t kDirtyDirectArguments = 0x6200;
    static constexpr uint64_t kDirtySpecialArguments = 0x6800;
    static constexpr uint64_t kDirtyExecuteIndirectArguments = 0x6400;
    static constexpr uint64_t kDirtyExecuteIndirectSpecialArguments = 0x7000;
    static constexpr uint64_t kDirtyUniforms = 0x6000;
    static constexpr uint64_t kDirtyAlways = 0x8000;
    // Selector bytes of the six execute-indirect vertex shader-state records, in order.
    static constexpr std::array<uint8_t, 6> kExecuteIndirectRecordSelects = {0x20, 0x00, 0x21, 0x01, 0x22, 0x02};
    // Outputs from this one on name the vertex outputs the fragment inputs are matched with.
    static constexpr size_t kFirstNamedOutput = 6;

    // `code`: where the variant's code was placed. With `supportIndirectCommandBuffers` the constant block
    // lies in the indirect-command-buffer code heap and the execute-indirect program is built; a reply
    // whose driver execute-indirect offsets do not fit their list, or that the execute-indirect ABI cannot
    // express, leaves the state without that program (and its records zero). The last flag takes no part.
    VertexProgramVariantESLState(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                                 const ProgramBindingRemap& remap, BufferView<unsigned char> code,
                                 const void* argumentLayouts, const VsStateConfigGen3& config,
                                 bool supportIndirectCommandBuffers, const USCProfileControlGen1* profile, bool = false);
    ~VertexProgramVariantESLState() override;
    // ---- Deep clones of pipelines: a shared copy of `source` (copySharedFrom) with the vertex members
    // copied; the owner moves it onto its copied code.
    VertexProgramVariantESLState(const VertexProgramVariantESLState& source, ESLStateSharedCopy);

    // The vertex stage's driver execute-indirect offsets of one special binding (kind, value).
    static DriverEIOffsetWords executeIndirectOffsetForConstantType(uint8_t kind, int32_t value);
    // The list of the reply: nothing when a binding's words would land past its end.
    static std::optional<std::vector<DriverEIOffset>> driverEIOffsets(const TKCDeserializedReply& reply);

    // Moves argument-mask groups as the remap's merge flags say, then the combined masks (the stage
    // buffer and texture masks) and the dirty bits from the masks and the reply's uniform-ABI entries.
    void mergeArgumentMasks(const std::array<bool, 4>& mergeFlags, bool hasUniformEntries);

    // Owned copy of the configuration; the variant's finalize frees it.
    std::unique_ptr<VsStateConfigGen3> vertexConfig;
    // Zero unless the execute-indirect program was placed.
    std::array<std::array<uint32_t, 7>, 6> executeIndirectVertexRecords{};
    // Vertex output name -> output location (16-bit units); filled only when outputs are matched by name.
    std::unordered_map<std::string, uint32_t> outputLocations;
    bool outputsMatchedByName = false;

    // From the reply's vertex table: whether its outputs are matched by name (any of fields 0, 1 and 3 to
    // 7 of the output summary non-zero) and, only then and only with more than six outputs, the location
    // of each named output from the seventh on (a later one of the same name wins).
    static bool readOutputLocations(const TKCDeserializedReply& reply,
                                    std::unordered_map<std::string, uint32_t>& locations);
};

namespace HAL300 {
class VertexProgramVariantESLState final : public Tarn::VertexProgramVariantESLState {
public:
    using Tarn::VertexProgramVariantESLState::VertexProgramVariantESLState;
};
}  // namespace HAL300

}  // namespace Tarn
