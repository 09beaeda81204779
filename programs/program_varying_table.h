// The varying table of a fragment-stage variant: for each fragment input, the vertex-output slot it is
// read from, its component count, its mode code and its fragment input location. Two lists (A and B),
// each built in three variants (0, 1, 2) that differ only in the codes of flat and kind-7 inputs, placed
// together in one GPU buffer (the VIT buffer). Render pipelines clone a variant's table and patch the
// clone with the vertex stage's output locations. Built, cloned and patched on the thread that makes the
// pipeline; no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/system/record_fields.h"
#include "programs/variants/program_variant.h"

namespace Tarn {

class Device;

// One fragment-shader input of the reply.
struct FragmentShaderIteration {
    uint32_t kind = 0;        // 0-10
    uint32_t selector = 0;    // kinds 1, 9, 10: index into the output order map; kind 8: zero or not
    uint32_t components = 0;  // 1-4
    uint32_t location = 0;    // fragment input location (low 7 bits used)
    uint32_t slotOffset = 0;  // kinds 1, 9, 10: slots added to the output's own
};

// One vertex output the reply lists (the first six are fixed outputs the varyings skip).
struct VertexShaderOutput {
    uint8_t flag = 0;       // set: the output does not raise the table's slot count
    uint32_t location = 0;  // in 16-bit units
    uint8_t mode = 0;       // 1: read with the variant's flat code
    std::string name;
};

// The fields of a table's header word (its slot and component counts) and of an entry: its code byte
// (the components less one in bits 0-1, the input's mode above them), the vertex-output slot it reads and
// its fragment input location.
namespace VaryingTableFields {
inline constexpr SysRecordField slotCount{"slotCount", 0, 0, 7};
inline constexpr SysRecordField componentCount{"componentCount", 1, 0, 7};
inline constexpr SysRecordField code{"code", 0, 0, 8};
inline constexpr SysRecordField slot{"slot", 1, 0, 7};
inline constexpr SysRecordField location{"location", 2, 0, 7};
}  // namespace VaryingTableFields

// Header (word 0: slot count in bits 0-6, component count in bits 8-14), up to 127 entries, and the
// entry count in word 128 (bookkeeping, not copied to the GPU).
struct VaryingTableBits {
    static constexpr size_t kMaxEntries = 127;
    std::array<uint32_t, 129> words{1};
};

class ProgramVaryingTable {
public:
    struct VITFragmentInfo {
        uint32_t index = 0;  // the entry's position in the table
        std::string name;
    };
    using Tables = std::array<VaryingTableBits, 3>;

    // Fills `tables` from `iterations` (names of variant 0's varyings go to `names`). Returns the bytes
    // of one table ((n + 1) * 4, 0 when empty) and n in the low and the base slot in the high 32 bits.
    // Entries beyond 127 do not fit the format and are left out (callers refuse such lists first).
    struct ListResult {
        uint64_t tableBytes = 0;
        uint64_t countAndBase = 0;
    };
    static ListResult updateVaryingTable(const std::vector<FragmentShaderIteration>& iterations, Tables& tables,
                                         std::vector<VITFragmentInfo>& names, const std::vector<uint32_t>& outputOrder,
                                         const std::vector<VertexShaderOutput>& vertexOutputs);

    // True when the list fits the table: at most 127 entries, and every varying's position in the
    // output order map and the vertex-output list exists.
    static bool listFits(const std::vector<FragmentShaderIteration>& iterations, const std::vector<uint32_t>& outputOrder,
                         const std::vector<VertexShaderOutput>& vertexOutputs);

    // The table of both lists, its buffer in the code heap (or the indirect-command-buffer code heap).
    // Without any input there is no buffer.
    ProgramVaryingTable(Device& device, bool indirectCodeHeap, const std::vector<FragmentShaderIteration>& listA,
                        const std::vector<FragmentShaderIteration>& listB, const std::vector<uint32_t>& outputOrder,
                        const std::vector<VertexShaderOutput>& vertexOutputs);
    ProgramVaryingTable(const ProgramVaryingTable&) = delete;
    ProgramVaryingTable& operator=(const ProgramVaryingTable&) = delete;

    // A copy with its own buffer (none when the source has none).
    std::unique_ptr<ProgramVaryingTable> clone() const;
    // Moves each named entry to the slot of its output (`outputSlots`: name to location in 16-bit units);
    // names the map lacks keep their slots. Refills the buffer.
    void patch(const std::unordered_map<std::string, uint32_t>& outputSlots);
    // Writes the three sets (table B then table A of each variant) to `dst`, and the addresses of sets 1
    // and 2.
    void fillVITBuffer(uint8_t* dst);

    uint64_t bufferBytes() const { return 3 * (tableBytes[0] + tableBytes[1]); }
    const GantryKilnResource* resource() const { return buffer.allocation.chunk; }

    uint32_t baseSlot[2] = {1, 1};   // A, B
    uint64_t tableBytes[2] = {};     // A, B
    uint32_t entries[2] = {};        // A, B
    std::array<uint64_t, 3> vitAddress{};
    std::array<Tables, 2> tables;    // A, B
    std::array<std::vector<VITFragmentInfo>, 2> names;
    // A copy held by a pipeline keeps the API device until its buffer is back in the heap (declared
    // before the buffer: released after it). A variant's own table relies on the variant's.
    Ref<KLNObject> retainedDevice;
    Device* device = nullptr;
    uint32_t heapIndex = 1;          // 1 the code heap, 3 the indirect-command-buffer code heap
    HeapBlock buffer;

private:
    ProgramVaryingTable() = default;
    void placeBuffer();
};

}  // namespace Tarn
