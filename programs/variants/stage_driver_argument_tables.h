// The driver argument tables of the shader stages, by their length in 8-byte words. The vertex and
// fragment tables also give the positions the binding setters write: after a head of driver words,
// the GPU addresses of driver buffer slots 31 to 69, then their CPU addresses. The state-load gather
// reads a stage's driver table and its user table (which follows it directly) as one array of words,
// so these lengths are part of the layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarn {

// A table whose driver buffer slots 31-69 follow a head of `HeadBytes`; the words after the two
// address arrays belong to the driver programs.
template <uint32_t Words, uint32_t HeadBytes>
struct StageDriverArgumentTableLayout {
    static constexpr uint32_t kWords = Words;
    static constexpr uint32_t kFirstSlot = 31;
    static constexpr uint32_t kSlots = 39;  // slots 31 to 69
    static_assert(HeadBytes % 8 == 0 && HeadBytes / 8 + 2 * kSlots <= Words);

    uint64_t head[HeadBytes / 8] = {};
    uint64_t bufferGPUAddress[kSlots] = {};  // slot s at index s - 31
    uint64_t bufferCPUAddress[kSlots] = {};
    uint64_t rest[Words - HeadBytes / 8 - 2 * kSlots] = {};
};

struct VertexDriverArgumentTable : StageDriverArgumentTableLayout<94, 40> {};
struct FragmentDriverArgumentTable : StageDriverArgumentTableLayout<243, 48> {};
struct ObjectDriverArgumentTable { static constexpr uint32_t kWords = 119; };
struct MeshDriverArgumentTable { static constexpr uint32_t kWords = 85; };
struct TileDriverArgumentTable { static constexpr uint32_t kWords = 233; };
struct ComputeDriverArgumentTable { static constexpr uint32_t kWords = 272; };

static_assert(sizeof(VertexDriverArgumentTable) == 94 * 8);
static_assert(offsetof(VertexDriverArgumentTable, bufferGPUAddress) == 40);
static_assert(offsetof(VertexDriverArgumentTable, bufferCPUAddress) == 40 + 312);
static_assert(sizeof(FragmentDriverArgumentTable) == 243 * 8);
static_assert(offsetof(FragmentDriverArgumentTable, bufferGPUAddress) == 48);
static_assert(offsetof(FragmentDriverArgumentTable, bufferCPUAddress) == 48 + 312);

}  // namespace Tarn
