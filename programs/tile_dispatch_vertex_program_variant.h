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

// The tile-dispatch vertex argument table: no words for bindings or driver-mask slots; its driver table
// has eighteen words, 0-1 single words, 2-13 six 64-bit values, 14-15 single words, 16-17 one 64-bit
// value, which driver-argument records gather by kind (kinds not listed, and records without a kind,
// gather nothing).
struct TileDispatchVertexArgumentTable : NoBindingWordsArgumentTable {
    static DriverTableEntries driverArgumentEntries(const DriverArgumentRecord& record);
};

class TileDispatchVertexProgramVariant : public ProgramVariant {
public:
    // The varying-words block: header, two varying words (both 0), two amplify words (0).
    static constexpr uint64_t kVaryingWordsBytes = 20;

    TileDispatchVertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                     const VsStateConfigGen3& config);
    ~TileDispatchVertexProgramVariant() override;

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
