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

// ---- compute: the driver-side arguments of a launch ----
// 544 32-bit words the argument gather reads by word index.
// Driver buffer slots 31-68 keep their GPU addresses at words 318 + 2 (s - 31) and their CPU addresses
// at words 394 + 2 (s - 31).
struct ComputeDriverArgumentTable {
    static constexpr uint32_t kWords = 272;  // 8-byte words
    static constexpr uint32_t kWords32 = 544;
    static constexpr uint32_t kFirstDriverSlot = 31, kLastDriverSlot = 68;
    static constexpr uint32_t kSlotGPUWord = 318, kSlotCPUWord = 394;
    static constexpr uint32_t kThreadgroupsPerGridWord = 4, kThreadsPerThreadgroupWord = 7, kThreadsTotalWord = 10,
                              kDivideByXYWord = 11, kDivideByXWord = 12, kThreadsPerGridWord = 13,
                              kDriverWordsAddressWord = 18, kImageblockBytesWord = 471,
                              kThreadgroupMemoryBytesWord = 472, kThreadgroupMemoryOffsetsWord = 474,
                              kThreadgroupMemoryLengthsWord = 509;
    static constexpr uint32_t kThreadgroupMemoryIndices = 35;

    uint32_t words[kWords32] = {};

    static bool isDriverSlot(uint32_t slot) { return slot >= kFirstDriverSlot && slot <= kLastDriverSlot; }
    uint64_t slotAddress(uint32_t slot) const { return isDriverSlot(slot) ? word64(kSlotGPUWord + 2 * (slot - 31)) : 0; }
    uint64_t slotCPUAddress(uint32_t slot) const { return isDriverSlot(slot) ? word64(kSlotCPUWord + 2 * (slot - 31)) : 0; }
    void setSlot(uint32_t slot, uint64_t gpuAddress, uint64_t cpuAddress)
    {
        if (!isDriverSlot(slot)) return;
        setWord64(kSlotGPUWord + 2 * (slot - 31), gpuAddress);
        setWord64(kSlotCPUWord + 2 * (slot - 31), cpuAddress);
    }
    uint64_t word64(uint32_t index) const { return uint64_t{words[index]} | (uint64_t{words[index + 1]} << 32); }
    void setWord64(uint32_t index, uint64_t value)
    {
        words[index] = static_cast<uint32_t>(value);
        words[index + 1] = static_cast<uint32_t>(value >> 32);
    }
};
static_assert(sizeof(ComputeDriverArgumentTable) == 2176);

static_assert(sizeof(VertexDriverArgumentTable) == 94 * 8);
static_assert(offsetof(VertexDriverArgumentTable, bufferGPUAddress) == 40);
static_assert(offsetof(VertexDriverArgumentTable, bufferCPUAddress) == 40 + 312);
static_assert(sizeof(FragmentDriverArgumentTable) == 243 * 8);
static_assert(offsetof(FragmentDriverArgumentTable, bufferGPUAddress) == 48);
static_assert(offsetof(FragmentDriverArgumentTable, bufferCPUAddress) == 48 + 312);

}  // namespace Tarn
