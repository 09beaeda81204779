// The argument block of the driver's own programs (background object, blits, fast clears, end-of-tile
// helpers, vertex helpers): which words of a member's argument table and driver table its encoders gather.
// The construction is one algorithm for every member; where a binding, a driver-mask slot or a driver
// argument is fetched from is a property of the member's argument table, given by a traits struct:
//
//   struct XArgumentTable {
//       static constexpr uint32_t kGlobalBindingCount;   // stored beside the 32-bit word count
//       static std::optional<std::array<DriverArgumentOffset, 4>> textureEntries(const DriverTableBinding&);
//       static std::optional<DriverArgumentOffset> samplerEntry(const DriverTableBinding&);
//       static std::optional<DriverArgumentOffset> bufferEntry(const DriverTableBinding&);
//       static std::optional<std::array<DriverArgumentOffset, 4>> driverSlotOffsets(uint32_t bit);
//       static std::optional<std::array<DriverArgumentOffset, 4>> driverMaskOffsets(uint32_t bit);
//       static std::optional<DriverArgumentOffset> extraOffset(uint32_t bit);
//       static DriverTableEntries driverArgumentEntries(const DriverArgumentRecord&);  // count 0: nothing
//       static constexpr bool kFirstRecordOnly = true;  // optional: only the list's first record counts
//   };
//
// std::nullopt means the table holds no word for the item: a gather of it would read outside the tables,
// so the variant is marked (`insideTables` false) and its creator refuses the reply. The same happens for
// a reply whose positions lie outside the lists it sized.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "programs/variants/program_binding_remap.h"
#include "programs/variants/segmented_argument_gatherer.h"

class TKCDeserializedReply;

namespace Tarn {

// One record of a texture, sampler or buffer binding list.
struct DriverTableBinding {
    uint8_t type = 0;
    bool hasArgumentIndex = false;
    int32_t argumentIndex = 0;
    uint32_t slot = 0;
    bool flag = false;

    // The argument index kept to 20 bits.
    uint32_t index20() const { return static_cast<uint32_t>(argumentIndex) & 0xFFFFF; }
};

// One record of the driver-argument list: which driver value goes from which gather word on.
struct DriverArgumentRecord {
    bool hasFields = false;
    bool hasKind = false;
    uint32_t kind = 0;
    bool hasIndex = false;
    uint32_t index = 0;
    bool hasDestination = false;
    uint32_t destination = 0;
    bool flag = false;
};

// Up to 48 consecutive gather entries a table writes for one driver-argument record.
struct DriverTableEntries {
    static constexpr uint32_t kCapacity = 48;
    std::array<DriverArgumentOffset, kCapacity> entries{};
    uint32_t count = 0;
    // The table holds no word for the record: gathering it would read outside the tables.
    bool outsideTables = false;

    // `count` entries of `section`: first, first + 1, ...
    static DriverTableEntries run(uint32_t section, uint32_t first, uint32_t count);
    // Entries given as raw 32-bit words.
    static DriverTableEntries words(std::initializer_list<uint32_t> rawEntryWords);
    // A record the table has no word for.
    static DriverTableEntries outside() { DriverTableEntries e; e.outsideTables = true; return e; }
    std::span<const DriverArgumentOffset> view() const { return {entries.data(), count}; }
};

// The four entries `first` ... `first + 3` of `section`.
std::array<DriverArgumentOffset, 4> driverTableQuad(uint32_t section, uint32_t first);
// Four entries from raw words.
std::array<DriverArgumentOffset, 4> driverTableQuadWords(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

// A table with no word for any binding or driver-mask slot: every one refuses the reply. Members whose
// tables hold only a few of these derive from it and give those.
struct NoBindingWordsArgumentTable {
    static constexpr uint32_t kGlobalBindingCount = 0;
    static std::optional<std::array<DriverArgumentOffset, 4>> textureEntries(const DriverTableBinding&) { return {}; }
    static std::optional<DriverArgumentOffset> samplerEntry(const DriverTableBinding&) { return {}; }
    static std::optional<DriverArgumentOffset> bufferEntry(const DriverTableBinding&) { return {}; }
    static std::optional<std::array<DriverArgumentOffset, 4>> driverSlotOffsets(uint32_t) { return {}; }
    static std::optional<std::array<DriverArgumentOffset, 4>> driverMaskOffsets(uint32_t) { return {}; }
    static std::optional<DriverArgumentOffset> extraOffset(uint32_t) { return {}; }
};

// The entries of the run `table` gives `kind` (section 0), none when it gives none.
DriverTableEntries driverTableRunForKind(std::span<const DriverWordRun> table, uint32_t kind);

// What a driver program's reply lists, read once with bounds checked: the three binding lists and the
// driver-argument list.
struct DriverTableInputs {
    std::vector<DriverTableBinding> textures, samplers, buffers;
    std::vector<DriverArgumentRecord> driverArguments;
    uint64_t driverDataBytes = 0;
};
DriverTableInputs readDriverTableInputs(const TKCDeserializedReply& reply);

// The driver-table form's argument block of a variant.
//
// Ownership: held by the variant, written only while it is constructed, read-only afterwards.
struct DriverTableGatherState {
    // 64-bit argument words: one entry per binding word, segmented once written.
    DriverTableGatherer64 argumentGatherer;
    // Per driver-mask slot: the driver-slot group, the second driver-mask group, the extra group.
    std::vector<DriverArgumentOffset> driverArgumentOffsets;
    uint32_t gatherSlots64 = 0;  // the argument block's 64-bit slots
    uint32_t words32 = 0;        // its 32-bit words (the driver-argument gatherer's entries)
    // Bits ORed into the upper half of a buffer's gathered 64-bit word (32-bit word index -> bits).
    GatherFixups gatherFixups;
    bool hasDriverMasks = false;  // the remap's first driver mask is non-zero
    bool hasExtraWords = false;   // either extra count is non-zero
    // False once the reply named a word no table holds or a position outside a list.
    bool insideTables = true;
};

// Largest list a driver program's reply may size (the project's choice, far above any table here).
inline constexpr uint64_t kMaxDriverTableEntries = 1u << 14;

namespace DriverTableBuild {

template <class Entries>
bool put(std::vector<DriverArgumentOffset>& list, uint64_t at, const Entries& entries)
{
    if (at > list.size() || list.size() - at < entries.size()) return false;
    std::copy(entries.begin(), entries.end(), list.begin() + static_cast<ptrdiff_t>(at));
    return true;
}

}  // namespace DriverTableBuild

// Sizes the argument block and writes the binding entries, the driver-mask offsets and the 32-bit
// gatherer's size from the reply and its remap, with `Table`'s places.
template <class Table, class Variant>
void buildDriverTableGathers(Variant& v, const TKCDeserializedReply& reply, const ProgramBindingRemap& r)
{
    using namespace GatherBuild;
    using DriverTableBuild::put;
    DriverTableGatherState& g = v.driverTable;
    const DriverTableInputs in = readDriverTableInputs(reply);
    auto refuse = [&g] { g.insideTables = false; };

    const uint64_t len1 = length(r.textureRange), len2 = length(r.samplerRange), len3 = length(r.bufferRange);
    const uint64_t span = len1 + len2 + len3;
    const uint64_t span4 = (span + 3) & ~uint64_t{3};
    const uint64_t d = r.loadMaskUnionWords;
    const bool F = r.gathersLoadMaskWords;
    const bool M2 = maskAny(r.loadMaskB);
    const uint64_t e1 = r.loadMaskEWords, e2 = r.loadListWords;
    const uint64_t driverSlots = (F ? d : 0) + (M2 ? d : 0);
    const uint64_t slots64 = driverSlots + e1 + span4 + e2;
    const uint64_t words32 = (in.driverDataBytes + 3) / 4;
    if (span > kMaxDriverTableEntries || slots64 > kMaxDriverTableEntries || words32 > kMaxDriverTableEntries) {
        refuse();
        return;
    }
    g.gatherSlots64 = static_cast<uint32_t>(slots64);
    std::vector<DriverArgumentOffset>& entries = g.argumentGatherer.entries;
    entries.assign(span, DriverArgumentOffset{});
    g.driverArgumentOffsets.assign(e1 + driverSlots, DriverArgumentOffset{});

    // Textures: four section-2 entries per binding at four times its slot.
    for (const DriverTableBinding& b : in.textures) {
        if (b.argumentIndex < 0) continue;
        const auto quad = Table::textureEntries(b);
        const uint64_t first = uint64_t{b.slot} * 4;
        if (!quad || first < r.textureRange.first || !put(entries, first - r.textureRange.first, *quad)) {
            refuse();
            continue;
        }
        if (b.flag) v.setIndexBit(v.gather_extra_mask, b.index20());
    }
    // Samplers: one entry per binding (three with custom border colours) after the textures.
    const uint64_t samplerStride = r.customBorderColorSamplers ? 3 : 1;
    for (const DriverTableBinding& b : in.samplers) {
        if (b.argumentIndex < 0) continue;
        const auto entry = Table::samplerEntry(b);
        const uint64_t first = uint64_t{b.slot} * samplerStride + len1;
        bool placed = entry && first >= r.samplerRange.first;
        if (placed) {
            std::array<DriverArgumentOffset, 3> words{*entry, DriverArgumentOffset::fromWord(0x7FFFFFFF),
                                                     DriverArgumentOffset::fromWord(0x60000000)};
            placed = put(entries, first - r.samplerRange.first, std::span(words.data(), samplerStride));
        }
        if (!placed) refuse();
    }
    // Buffers: one entry per binding at half its slot after the textures and samplers.
    for (const DriverTableBinding& b : in.buffers) {
        if (b.argumentIndex < 0) continue;
        const auto entry = Table::bufferEntry(b);
        const uint64_t first = uint64_t{b.slot / 2} + len1 + len2;
        if (!entry || first < r.bufferRange.first || !put(entries, first - r.bufferRange.first, std::array{*entry})) {
            refuse();
            continue;
        }
        const uint64_t position = first - r.bufferRange.first;
        if (b.flag) v.setIndexBit(v.special_binding_mask, static_cast<uint32_t>(b.argumentIndex));
        if (v.has_key_value_map) {
            const auto found = v.key_value_map.find(static_cast<uint32_t>(b.argumentIndex));
            g.gatherFixups[static_cast<uint32_t>(2 * position + 1)] =
                found == v.key_value_map.end() ? 0 : found->second;
        }
    }
    g.argumentGatherer.finalizeForOptimizedGather();

    // Driver-mask offsets: [driver-slot group: d][second driver-mask group: d][extra group: e1].
    std::vector<DriverArgumentOffset>& offsets = g.driverArgumentOffsets;
    if (maskAny(r.loadMaskUnion)) {
        uint64_t at = 0;
        if (F)
            eachBit128(r.loadMaskUnion, [&](uint32_t bit) {
                const auto quad = Table::driverSlotOffsets(bit);
                if (!quad || !put(offsets, at, *quad)) refuse();
                at += 4;
            });
        if (d != 0 && M2) {
            at = F ? d : 0;
            eachBit128(r.loadMaskUnion, [&](uint32_t bit) {
                const auto quad = Table::driverMaskOffsets(bit);
                if (!quad || !put(offsets, at, *quad)) refuse();
                at += 4;
            });
        }
    }
    if (M2)
        for (unsigned w = 0; w < 2; ++w) v.gather_extra_mask[w] |= r.loadMaskB[w];
    if (e1 != 0) {
        uint64_t at = driverSlots;
        eachBit128(r.loadMaskE, [&](uint32_t bit) {
            const auto entry = Table::extraOffset(bit);
            std::array<DriverArgumentOffset, 3> words{entry.value_or(DriverArgumentOffset{}),
                                                     DriverArgumentOffset::fromWord(0xFFFFFFFF), DriverArgumentOffset{}};
            if (!entry || !put(offsets, at, std::span(words.data(), samplerStride))) refuse();
            at += 4;
        });
    }

    // The 32-bit words, the global binding table's count and the flags.
    g.words32 = static_cast<uint32_t>(words32);
    v.gatherer.entries.assign(words32, DriverArgumentOffset{});
    if (r.hasFrequency3Binding) {
        v.globalBindings.driverWords = g.words32;
        v.globalBindings.secondWord = Table::kGlobalBindingCount;
    }
    g.hasDriverMasks = maskAny(r.loadMaskUnion);
    g.hasExtraWords = e1 != 0 || e2 != 0;
    if (v.binding_flag_17)
        for (const DriverArgumentRecord& a : in.driverArguments)
            if (a.hasKind && a.kind == 93 &&
                (!a.hasIndex || (static_cast<int32_t>(a.index) >= 0 && (a.index < 0x400000 || a.index > 0x4FFFFF)))) {
                for (unsigned w = 0; w < 2; ++w) v.gather_extra_mask[w] |= v.load_mask[w];
                break;
            }
}

// Writes the driver-argument entries of the reply's driver-argument list with `Table`'s words from each
// record's destination (word 0 without one), then segments the 32-bit gatherer.
template <class Table, class Variant>
void writeDriverArgumentEntries(Variant& v, const TKCDeserializedReply& reply)
{
    const DriverTableInputs in = readDriverTableInputs(reply);
    std::vector<DriverArgumentOffset>& entries = v.gatherer.entries;
    // A table that reads only the list's first record (whatever its kind) says so.
    constexpr bool firstOnly = requires { Table::kFirstRecordOnly; };
    const size_t records = firstOnly ? std::min<size_t>(in.driverArguments.size(), 1) : in.driverArguments.size();
    for (const DriverArgumentRecord& a : std::span(in.driverArguments).first(records)) {
        const DriverTableEntries words = Table::driverArgumentEntries(a);
        if (words.outsideTables) v.driverTable.insideTables = false;
        if (words.count == 0) continue;
        if (!DriverTableBuild::put(entries, a.hasDestination ? a.destination : 0, words.view()))
            v.driverTable.insideTables = false;
    }
    v.gatherer.finalizeForOptimizedGather();
}

}  // namespace Tarn
