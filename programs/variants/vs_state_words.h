// The state words of the vertex-like stages, shared by the user vertex and mesh variants and the driver's
// vertex programs: the 64-bit vs-state word, the 20-byte vs-state record the hardware reads through the
// vs-state pointer word, and the seven-word vertex shader-state record of a state-load program.
#pragma once

#include <array>
#include <cstdint>

namespace Tarn {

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

// The vs-state word: the low `maskWidth` bits (modulo 32) of the output mask 0x7CFBFFFF with the flag bits
// of the configuration in the low half, its two output word counts in the high half.
uint64_t vsStateWord(const VsStateConfigGen3& config);

// The 20-byte vs-state record: its header and the two count halves, as five little-endian words.
inline constexpr uint32_t kVsStateRecordBytes = 20;
std::array<uint32_t, 5> vsStateRecord(const VsStateCounts& first, const VsStateCounts& second);

// The pointer word for a vs-state record at `gpuAddress`: address bits 32-39, the record's size in words,
// address bits 2-31.
uint64_t vsStatePointer(uint64_t gpuAddress);

// The seven-word vertex shader-state record from a state-load encoder's two count words and the
// configuration; `select` is the record's selector byte (0x20 for the blit-style driver programs, 0x20, 0,
// 0x21, 1, 0x22, 2 for the six records of an execute-indirect vertex program).
std::array<uint32_t, 7> vertexShaderStateRecord(uint32_t firstCount, uint32_t secondCount,
                                                const VsStateConfigGen3& config, uint8_t select);

}  // namespace Tarn
