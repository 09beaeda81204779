// The driver execute-indirect offsets of a shader: one `DriverEIOffset` per 32-bit word of its
// driver-argument area, telling the execute-indirect remap where that word comes from when the shader
// runs from an indirect command buffer (bits 30-31 a class, bits 0-29 an offset within that class's
// area; 0x3FFFFFFF: no source). A stage builds the list from the reply's special bindings with its own
// table right before it builds its execute-indirect program; the list lives only during construction.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "programs/variants/program_binding_remap.h"

class TKCDeserializedReply;

namespace Tarn {

// The offset of a driver-argument word without an execute-indirect source.
inline constexpr DriverEIOffset kNoDriverEIOffset = 0x3FFFFFFF;

// The words a stage's table writes for one special binding, from the binding's word position on.
struct DriverEIOffsetWords {
    std::array<DriverEIOffset, 4> words{};
    uint32_t count = 0;  // 0, 1, 2 or 4
    // Instead of `words`: `runLength` consecutive class-0 offsets from `runFirst` (the per-sample and
    // 256-word kinds of the fragment table).
    uint32_t runFirst = 0;
    uint32_t runLength = 0;

    DriverEIOffsetWords() = default;
    DriverEIOffsetWords(std::initializer_list<DriverEIOffset> list);
    static DriverEIOffsetWords run(uint32_t first, uint32_t length);
};

// A stage's table: the words of a special binding of `kind` and value `value` (field 1, 0 when absent).
using DriverEIOffsetTable = std::function<DriverEIOffsetWords(uint8_t kind, int32_t value)>;

// Builds the list: (binding-table field 9 + 3) / 4 entries of kNoDriverEIOffset, then, for each special
// binding (binding-table field 10) in order, the table's words at its position (field 2). A binding
// without a kind writes nothing; one of the binding kinds (11, 12, 13, 16, 17, 62, 93, 97, 98, 113) with
// a negative value is skipped. Nothing when a binding's words would land past the end of the list (or
// the area is larger than a remap can hold): such a reply cannot be run from indirect command buffers.
std::optional<std::vector<DriverEIOffset>> buildDriverEIOffsets(const TKCDeserializedReply& reply,
                                                                 const DriverEIOffsetTable& table);

}  // namespace Tarn
