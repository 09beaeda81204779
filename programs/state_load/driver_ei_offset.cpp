/*
 * Builds a list with one offset per driver-argument word by asking the caller's table which words
 * each special binding supplies. The table answers with up to four explicit offsets or a run of
 * consecutive ones, copied in at the binding's position. Words that no binding covers keep the
 * no-source value, and where bindings overlap the later one wins.
 */
#include "programs/state_load/driver_ei_offset.h"

#include <algorithm>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/program_variant.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace SB = TKCMetadata::SpecialBinding;

// A driver-argument area of more words than a binding remap holds is refused by the remap as well.
constexpr uint64_t kMaxDriverEIOffsets = uint64_t{1} << 20;

// Kinds that bind a resource: a negative value means the argument is absent.
bool isBindingKind(uint8_t kind)
{
    switch (kind) {
    case 11: case 12: case 13: case 16: case 17: case 62: case 93: case 97: case 98: case 113: return true;
    default: return false;
    }
}

}  // namespace

DriverEIOffsetWords::DriverEIOffsetWords(std::initializer_list<DriverEIOffset> list)
{
    count = static_cast<uint32_t>(std::min(list.size(), words.size()));
    std::copy_n(list.begin(), count, words.begin());
}

DriverEIOffsetWords DriverEIOffsetWords::run(uint32_t first, uint32_t length)
{
    // The explicit count stays 0, so the run starts right at the binding's position.
    DriverEIOffsetWords w;
    w.runFirst = first;
    w.runLength = length;
    return w;
}

std::optional<std::vector<DriverEIOffset>> buildDriverEIOffsets(const TKCDeserializedReply& reply,
                                                                 const DriverEIOffsetTable& table)
{
    const TKCMetadataTable bindingTable = driverProgramTable(reply);
    // The byte size rounds up to whole words, so 10 bytes give 3 entries; the 64-bit sum cannot
    // wrap.
    const uint64_t entries = (uint64_t{bindingTable.u32(P::kDriverArgumentAreaSize)} + 3) / 4;
    if (entries > kMaxDriverEIOffsets) return std::nullopt;
    std::vector<DriverEIOffset> list(entries, kNoDriverEIOffset);

    const size_t specials = bindingTable.vectorLength(P::kSpecialBindings, 4);
    for (size_t i = 0; i < specials; ++i) {
        const TKCMetadataTable binding = bindingTable.tableAt(P::kSpecialBindings, i);
        if (!binding.has(SB::kKind)) continue;
        const auto kind = static_cast<uint8_t>(binding.i8(SB::kKind));
        const auto value = static_cast<int32_t>(binding.u32(SB::kValue));
        if (isBindingKind(kind) && binding.has(SB::kValue) && value < 0) continue;
        const DriverEIOffsetWords words = table ? table(kind, value) : DriverEIOffsetWords{};
        // Leaving before the bounds check means a binding that supplies no words cannot fail the
        // build, whatever its position.
        if (words.count == 0 && words.runLength == 0) continue;
        const uint64_t position = binding.u32(SB::kPosition);
        // Ending exactly at the list's end is allowed: with 4 entries, two words fit at position 2
        // but not at 3.
        if (position + words.count + words.runLength > list.size()) return std::nullopt;
        std::copy_n(words.words.begin(), words.count, list.begin() + static_cast<std::ptrdiff_t>(position));
        // A run's offsets are class 0: the plain word numbers (below 2^30).
        for (uint32_t k = 0; k < words.runLength; ++k)
            list[position + words.count + k] = (words.runFirst + k) & kNoDriverEIOffset;
    }
    return list;
}

}  // namespace Tarn
