// The default function descriptors: one serialized function-descriptor table per stage kind, built once
// per process with no fields, so every field reads as its schema default. Key digests feed only the
// fields whose values differ from what these descriptors yield.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Tarn {

enum class FunctionDescriptorKind { Vertex, Mesh, Object, Fragment, Tile, Compute };

class DefaultFunctionDescriptor {
public:
    // Built on first use (thread-safe) and kept for the life of the process.
    static const DefaultFunctionDescriptor& forKind(FunctionDescriptorKind kind);

    // The value a reader of the table gets for the scalar field in slot `tag` of the given width (1, 2, 4
    // or 8 bytes) whose schema default is `schemaDefault`.
    uint64_t fieldValue(uint16_t tag, unsigned width, uint64_t schemaDefault) const;
    std::span<const uint8_t> bytes() const { return _table; }

private:
    DefaultFunctionDescriptor();
    std::vector<uint8_t> _table;
};

}  // namespace Tarn
