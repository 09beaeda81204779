// The vertex program that draws the full-tile primitive of tile dispatches and of the software end of
// tile: made on first use per key by the device's findOrCreateTileDispatchVertexProgram, emitted by the
// render state loader with its argument and driver tables.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "compiler/tkc_deserialized_reply.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/segmented_argument_gatherer.h"
#include "render/spill_params_vertex.h"

namespace Tarn {

// The words of the tile-dispatch driver table each driver-argument kind gathers (word indices of
// section 0, written from the record's destination on): eighteen words, 0-1 single words, 2-13 six
// 64-bit values, 14-15 single words, 16-17 one 64-bit value. Kinds not listed gather nothing.
std::span<const uint32_t> tileDispatchDriverArgumentWords(uint32_t kind);

class TileDispatchVertexProgramVariant : public ProgramVariant {
public:
    // The varying-words block: header, two varying words (both 0), two amplify words (0).
    static constexpr uint64_t kVaryingWordsBytes = 20;

    TileDispatchVertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                     const VsStateConfigGen3& config);
    ~TileDispatchVertexProgramVariant() override;

    // False when the reply makes the variant's gathers read outside its tables: it has a binding or a
    // driver-mask slot (the tile-dispatch tables have no words for them), or a driver argument of a
    // listed kind whose words do not fit the argument gatherer from its destination on (those are not
    // written). Builders refuse such a reply as a failed compile.
    bool gathersInsideTables = true;
    VsStateConfigGen3 vertexState;
    std::unique_ptr<ProgramVariantESLState> esl;
    std::array<uint32_t, 7> vertexShaderWords{};
    SpillParamsVertex spillParams{};
    uint64_t outputSelectWord = 0;
    uint64_t varyingWordsAddress = 0;
    // The block in the indirect-command-buffer code heap and the resource that backs it.
    const GantryKilnResource* varyingWordsResource = nullptr;
    Heap<true>::Allocation varyingWords;
};

namespace HAL300 {
class TileDispatchVertexProgramVariant final : public Tarn::TileDispatchVertexProgramVariant {
public:
    using Tarn::TileDispatchVertexProgramVariant::TileDispatchVertexProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
