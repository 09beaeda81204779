// The state words of the vertex-like stages, shared by the user vertex and mesh variants and the driver's
// vertex programs: the 64-bit vs-state word, the 20-byte vs-state record the hardware reads through the
// vs-state pointer word, and the seven-word vertex shader-state record of a state-load program.
#pragma once

#include <array>
#include <cstdint>

#include "memory/tarn_heap.h"
#include "platform/system/record_fields.h"

class GantryKilnResource;

namespace Tarn {

class Device;
class TKCMetadataTable;
struct VsStateConfigGen3;

// Eight small counts of a vs-state record half (their low bytes).
struct VsStateCounts {
    std::array<uint8_t, 8> count{};
};
// The vertex table's form: u8 fields 0 and 2 to 7 and a u32 field 1 of which the low byte counts.
VsStateCounts vertexSubTableCounts(const TKCMetadataTable& table);
// The mesh table's form: eight u32 fields, each taken modulo 256.
VsStateCounts meshCounterTableCounts(const TKCMetadataTable& table);

// The 64-bit vs-state word: the low n bits of the output mask 0x7CFBFFFF (bits 18, 24, 25 and 31 are clear
// in it and carry flags of the configuration instead; bits 19, 20, 26 and 27 are replaced by flags unless
// flag 9 is set), and the two output word counts in the high half. Flag 7 (bit 18): the program writes the
// point size.
struct VsStateWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_VS_STATE_WORD_FIELDS(F)                                                                              \
    F(outputMask0, 0, 0, 18) F(vertexFlag7, 2, 2, 1) F(outputMask19, 2, 3, 1) F(outputMask20, 2, 4, 1)            \
    F(outputMask21, 2, 5, 3) F(vertexFlags2to3, 3, 0, 2) F(outputMask26, 3, 2, 1) F(outputMask27, 3, 3, 1)        \
    F(outputMask28, 3, 4, 4) F(outputWordsA, 4, 0, 8) F(outputWordsB, 6, 0, 8)
    SYS_RECORD_FIELDS(TARN_VS_STATE_WORD_FIELDS)
#undef TARN_VS_STATE_WORD_FIELDS
    static constexpr uint32_t kOutputMask = 0x7CFBFFFFu;
};

// The vs-state word: the low `maskWidth` bits (modulo 32) of the output mask 0x7CFBFFFF with the flag bits
// of the configuration in the low half, its two output word counts in the high half.
uint64_t vsStateWord(const VsStateConfigGen3& config);

// The 20-byte vs-state record: its header and the two count halves, as five little-endian words.
inline constexpr uint32_t kVsStateRecordBytes = 20;
std::array<uint32_t, 5> vsStateRecord(const VsStateCounts& first, const VsStateCounts& second);

// The pointer word for a vs-state record at `gpuAddress`: address bits 32-39, the record's size in words,
// address bits 2-31.
uint64_t vsStatePointer(uint64_t gpuAddress);

// Where a vertex or mesh variant keeps its vs-state record: a block of the device's indirect-command-buffer
// code heap whatever the pipeline's indirect-command-buffer support (direct and indirect draws read it
// through the same pointer word). Placing copies the record there and sets the resource and the pointer
// word (all left empty without heaps); releasing returns the block unless the variant is a clone, which
// leaves it to the variant it was copied from.
void placeVsStateRecord(Device& device, const std::array<uint32_t, 5>& record, Heap<true>::Allocation& allocation,
                        const GantryKilnResource*& resource, uint64_t& pointer);
void releaseVsStateRecord(Heap<true>::Allocation& allocation, bool isClone);

// The seven-word vertex shader-state record from a state-load encoder's two count words and the
// configuration; `select` is the record's selector byte (0x20 for the blit-style driver programs, 0x20, 0,
// 0x21, 1, 0x22, 2 for the six records of an execute-indirect vertex program).
std::array<uint32_t, 7> vertexShaderStateRecord(uint32_t firstCount, uint32_t secondCount,
                                                const VsStateConfigGen3& config, uint8_t select);

}  // namespace Tarn
