// What the two state-load programs of a variant (the direct program and the execute-indirect program)
// share when they turn the reply's state-load entries into loads: runs of consecutive remap entries, the
// positions of buffer entries, the half masks of the constant-calculation registers, and the value of
// the constant block's address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/program_binding_remap.h"

namespace Tarn::StateLoadRanges {

// The last buffer a kind-3 entry names: positions l = s, s + 2, ... below s + n name buffer l / 2 (n > 0).
inline uint64_t lastBufferOf(uint64_t s, uint64_t n) { return (s + 2 * ((n - 1) / 2)) / 2; }

// Whether `e` continues a run that started with `first`, `position` entries before: no binding supplies
// it, or it is `first` with the low 20 bits advanced by `position` (the same top twelve bits).
inline bool continuesRun(uint32_t e, uint32_t first, uint64_t position)
{
    using G = BindPointGroupLayout;
    if (e == kNoRemapEntry) return true;
    return recordField32<G>(e, G::group) == recordField32<G>(first, G::group) &&
           uint64_t{recordField32<G>(e, G::number)} == uint64_t{recordField32<G>(first, G::number)} + position;
}

// Cuts `count` entries from `start` on into runs; f(position of the run's first entry relative to
// start, run length, first entry). The caller keeps [start, start + count) inside `entries`.
template <class F>
void forEachRun(const std::vector<uint32_t>& entries, uint64_t start, uint64_t count, F&& f)
{
    uint64_t j = 0;
    while (j < count) {
        const uint32_t first = entries[start + j];
        uint64_t m = 1;
        while (j + m < count && continuesRun(entries[start + j + m], first, m)) ++m;
        f(j, m, first);
        j += m;
    }
}

// The 16-bit register halves H the shader's constant-calculation program reads: field 3 of the first
// constant-calculation record (binding-table field 26), ascending; empty without a record.
inline std::vector<uint32_t> constantCalculationHalves(const TKCMetadataTable& bindingTable)
{
    namespace P = TKCMetadata::Program;
    namespace CC = TKCMetadata::ConstantCalculation;
    std::vector<uint32_t> halves;
    if (bindingTable.vectorLength(P::kConstantCalculation, 4) == 0) return halves;
    const TKCMetadataTable first = bindingTable.tableAt(P::kConstantCalculation, 0);
    halves.resize(first.vectorLength(CC::kHalfRegisters, 4));
    for (size_t i = 0; i < halves.size(); ++i) halves[i] = first.u32At(CC::kHalfRegisters, i);
    return halves;
}

// One walk over the sorted records of a program: each chunk of at most four registers gets the mask of
// the halves of H it covers, and the running half offset (2 bytes per listed half) grows after it.
struct HalfCursor {
    const std::vector<uint32_t>& halves;
    size_t at = 0;
    uint32_t halfOffset = 0;

    // The mask of the chunk [r, r + w); advances the cursor past the halves below 2 (r + w).
    uint32_t maskOf(uint64_t r, uint32_t w)
    {
        uint32_t mask = 0;
        while (at < halves.size() && uint64_t{halves[at]} < 2 * (r + w)) {
            // A listed half below the chunk (in a gap between records) has no bit: skipped.
            if (uint64_t{halves[at]} >= 2 * r) mask |= 1u << (halves[at] - 2 * r);
            ++at;
        }
        return mask;
    }
};

// The constant block's address as a kind-9 entry loads it: with load-table field 16 set, its low 40
// bits tagged with 0xFF in bits 40-47, and 0x90 in bits 56-63 too when the load table has field 17.
inline uint64_t constantBlockAddressValue(uint64_t blockAddress, const TKCMetadataTable& loadTable)
{
    namespace ML = TKCMetadata::ModuleLink;
    if (!loadTable.flag(ML::kLoadFlag16)) return blockAddress;
    return (blockAddress & 0xFFFFFFFFFFull) | (loadTable.has(ML::kKeyValues) ? 0x9000FF0000000000ull : 0xFF0000000000ull);
}

}  // namespace Tarn::StateLoadRanges
