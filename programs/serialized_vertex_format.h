// The serialized vertex format of a pipeline script: the active vertex (or stage-input) attributes and
// buffer layouts packed into a compact byte string that identifies what vertex fetch depends on.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Tarn {

// Reads the pipeline script (a FlatBuffers table of the API framework) after verifying it. Returns true
// and the packed records in `out`; false, with `out` empty, for a malformed script, a pipeline kind other
// than render (1) or compute (2), a missing descriptor table or no active buffer.
bool GetSerializedVertexFormat(std::span<const uint8_t> script, std::vector<uint8_t>& out);

}  // namespace Tarn
