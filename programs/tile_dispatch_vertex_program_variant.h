// The vertex program that draws the full-tile primitive of tile dispatches and of the software end of
// tile: made on first use per key by the device's findOrCreateTileDispatchVertexProgram, emitted by the
// render state loader with its argument and driver tables.
#pragma once

#include <cstdint>

#include "compiler/tkc_deserialized_reply.h"
#include "programs/blit_program_variants.h"
#include "programs/variants/driver_table_gather.h"

namespace Tarn {

// The tile-dispatch vertex argument table: no words for bindings or driver-mask slots; its driver table
// has eighteen words, 0-1 single words, 2-13 six 64-bit values, 14-15 single words, 16-17 one 64-bit
// value, which driver-argument records gather by kind (kinds not listed, and records without a kind,
// gather nothing).
struct TileDispatchVertexArgumentTable : NoBindingWordsArgumentTable {
    static DriverTableEntries driverArgumentEntries(const DriverArgumentRecord& record);
};

class TileDispatchVertexProgramVariant : public DriverVertexProgramVariant {
public:
    TileDispatchVertexProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                     const VsStateConfigGen3& config);
};

namespace HAL300 {
class TileDispatchVertexProgramVariant final : public Tarn::TileDispatchVertexProgramVariant {
public:
    using Tarn::TileDispatchVertexProgramVariant::TileDispatchVertexProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
