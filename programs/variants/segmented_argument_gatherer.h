// The argument gather of a program variant: which words of the CPU-side argument tables an encoder copies,
// in order, into the contiguous area the state-load program loads. A list of entries (section kind and
// element offset) is decided once, at the variant's finalize, then turned into segments (runs of one
// section) so that a gather looks a section's base up once per run instead of once per word.
//
// Ownership and threads: a variant owns its gatherers and builds them under its own mutex; a finalised
// gatherer is read-only and several encoders may gather from it at once.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <type_traits>
#include <vector>

#include "platform/system/record_fields.h"
#include "programs/variants/stage_driver_argument_tables.h"

namespace Tarn {

// A 32-bit gather entry: the section of the argument tables in bits 29-31 and the element offset in that
// section (in elements of the gatherer, 4 or 8 bytes) in bits 0-28. A value-initialised entry is 0.
struct DriverArgumentOffsetLayout {
    static constexpr size_t kSize = 4;
#define TARN_DRIVER_ARGUMENT_OFFSET_FIELDS(F) F(offset, 0, 0, 29) F(section, 3, 5, 3)
    SYS_RECORD_FIELDS(TARN_DRIVER_ARGUMENT_OFFSET_FIELDS)
#undef TARN_DRIVER_ARGUMENT_OFFSET_FIELDS
};

struct DriverArgumentOffset {
    // Section kinds 0 to 7. In a combined table: 0 the driver table, 1 the user buffers, 2 the texture
    // records, 3 the sampler records, 4, 5 and 6 further user words, 7 the buffers again (kind 1's base).
    using SectionType = uint32_t;
    static constexpr uint32_t kSectionCount = 8;
    static constexpr uint32_t kMaxOffset = (1u << 29) - 1;

    uint32_t word = 0;

    // The entry of `section` and `offset`; an offset wider than 29 bits keeps its low 29 bits.
    static DriverArgumentOffset make(SectionType section, uint32_t offset);
    static DriverArgumentOffset fromWord(uint32_t word) { return DriverArgumentOffset{word}; }
    SectionType section() const;
    uint32_t offset() const;
    friend bool operator==(const DriverArgumentOffset&, const DriverArgumentOffset&) = default;
};

// A kind of a table that gives `count` consecutive section-0 driver words from `first` on.
struct DriverWordRun {
    uint32_t kind;
    uint32_t first;
    uint32_t count;
};

// How a gatherer gathers; the variants use only the segmented form.
enum class SegmentedArgumentGathererAlgorthim : uint32_t { Segmented = 1 };

// The table forms a gatherer reads. The variant base here is one class for every stage, so the table
// parameter names the form only (the project's choice): a combined user and driver table, whose section
// bases per stage the finalize build is given (CombinedUserDriverArgumentTableBases), or the driver-only
// tables of the driver variants and intersection variants, where kind 0 is the argument table and every
// other kind the driver table.
struct CombinedUserDriverArgumentTable {};
struct NoCombinedUserDriverArgumentTable {};

// The stage driver argument tables (their lengths in 8-byte words): programs/variants/stage_driver_argument_tables.h.

// Section bases of a stage's combined table, by section kind, in 8-byte units: the driver table (D words),
// then 31 user buffer words, 31 further words (kind 5), 128 texture records of 16 words, 16 sampler
// records of 4 words, 31 words (kind 4) and the rest (kind 6); kind 7 shares kind 1's base. In 4-byte
// units every base is twice this.
struct CombinedUserDriverArgumentTableBases {
    std::array<uint32_t, DriverArgumentOffset::kSectionCount> base8{};

    static constexpr CombinedUserDriverArgumentTableBases afterDriverWords(uint32_t d)
    {
        return {{0, d, d + 62, d + 2110, d + 2174, d + 31, d + 2205, d}};
    }
    template <class StageDriverArgumentTable>
    static constexpr CombinedUserDriverArgumentTableBases of()
    {
        return afterDriverWords(StageDriverArgumentTable::kWords);
    }
    constexpr uint32_t base4(uint32_t kind) const { return 2 * base8[kind & 7]; }
};

// 32-bit word index of a gathered area -> bits ORed into it after gathering.
using GatherFixups = std::map<uint32_t, uint32_t>;

template <SegmentedArgumentGathererAlgorthim Algorithm, class Element, class Table>
class SegmentedArgumentGatherer {
    static_assert(Algorithm == SegmentedArgumentGathererAlgorthim::Segmented);
    static_assert(sizeof(Element) == 4 || sizeof(Element) == 8);

public:
    using ElementType = Element;

    // A run of entries of one section kind: the section and the entries' offsets, in entry order.
    struct Segment {
        uint32_t section = 0;
        std::vector<uint32_t> offsets;
        friend bool operator==(const Segment&, const Segment&) = default;
    };

    std::vector<DriverArgumentOffset> entries;  // the list while it is built; empty once finalised
    std::vector<Segment> segments;
    std::vector<uint32_t> flat_offsets;  // base[kind] + offset per entry (filled by the finalize build)
    uint64_t entry_count = 0;
    bool optimized = false;

    // Turns the entries into segments: each maximal run of one section kind is one segment; a kind that
    // recurs later starts another.
    void finalizeForOptimizedGather()
    {
        optimized = true;
        entry_count = entries.size();
        segments.clear();
        for (const DriverArgumentOffset e : entries) {
            if (segments.empty() || segments.back().section != e.section()) segments.push_back({e.section(), {}});
            segments.back().offsets.push_back(e.offset());
        }
        entries.clear();
    }

    // Fills the flat offsets from `bases` (8-byte units, or 4-byte units when `fourByteUnits`; kind 7
    // counts as kind 1), then segments the entries.
    void finalizeWithFlatOffsets(const CombinedUserDriverArgumentTableBases& bases, bool fourByteUnits)
        requires std::is_same_v<Table, CombinedUserDriverArgumentTable>
    {
        flat_offsets.clear();
        flat_offsets.reserve(entries.size());
        for (const DriverArgumentOffset e : entries) {
            const uint32_t kind = e.section() == 7 ? 1 : e.section();
            flat_offsets.push_back((fourByteUnits ? bases.base4(kind) : bases.base8[kind]) + e.offset());
        }
        finalizeForOptimizedGather();
    }

    // The encoders' gather over a finalised driver-only gatherer: section kind 0 reads `argumentTable`,
    // every other kind `driverTable`; `fixups` (may be null) are ORed into the destination's 32-bit words
    // afterwards. False, with nothing written, when the destination holds fewer than `entry_count`
    // elements; false also when an offset lies outside its table (that element gathers 0) or a fixup
    // outside the destination (it is skipped).
    bool gatherArguments(std::span<Element> destination, std::span<const Element> argumentTable,
                         std::span<const Element> driverTable, const GatherFixups* fixups = nullptr) const
        requires std::is_same_v<Table, NoCombinedUserDriverArgumentTable>
    {
        return gatherWith(destination, fixups, [&](uint32_t kind) { return kind == 0 ? argumentTable : driverTable; });
    }

    // The same with one table for every section kind.
    bool gatherDriverOnlyArguments(std::span<Element> destination, std::span<const Element> base,
                                   const GatherFixups* fixups = nullptr) const
        requires std::is_same_v<Table, NoCombinedUserDriverArgumentTable>
    {
        return gatherWith(destination, fixups, [&](uint32_t) { return base; });
    }

private:
    template <class BaseOf>
    bool gatherWith(std::span<Element> destination, const GatherFixups* fixups, BaseOf&& baseOf) const
    {
        if (destination.size() < entry_count) return false;
        bool inside = true;
        Element* out = destination.data();
        for (const Segment& segment : segments) {
            const std::span<const Element> base = baseOf(segment.section);
            const Element* in = base.data();
            const size_t size = base.size();
            for (const uint32_t offset : segment.offsets) {
                if (offset < size) {
                    *out++ = in[offset];
                } else {
                    *out++ = 0;
                    inside = false;
                }
            }
        }
        if (fixups) {
            auto* bytes = reinterpret_cast<uint8_t*>(destination.data());
            const size_t words = destination.size_bytes() / 4;
            for (const auto& [word, bits] : *fixups) {
                if (word >= words) {
                    inside = false;
                    continue;
                }
                uint32_t value;
                std::memcpy(&value, bytes + 4 * size_t{word}, 4);
                value |= bits;
                std::memcpy(bytes + 4 * size_t{word}, &value, 4);
            }
        }
        return inside;
    }
};

using UserArgumentGatherer =
    SegmentedArgumentGatherer<SegmentedArgumentGathererAlgorthim::Segmented, uint64_t, CombinedUserDriverArgumentTable>;
using DriverArgumentGatherer =
    SegmentedArgumentGatherer<SegmentedArgumentGathererAlgorthim::Segmented, uint32_t, CombinedUserDriverArgumentTable>;
// The gatherers of driver-only tables: 32-bit driver words (driver variants, global binding table) and
// 64-bit argument words (intersection variants).
using DriverTableGatherer =
    SegmentedArgumentGatherer<SegmentedArgumentGathererAlgorthim::Segmented, uint32_t, NoCombinedUserDriverArgumentTable>;
using DriverTableGatherer64 =
    SegmentedArgumentGatherer<SegmentedArgumentGathererAlgorthim::Segmented, uint64_t, NoCombinedUserDriverArgumentTable>;

// What a user-stage variant gathers, filled by its finalize: the published byte sizes, the user area
// (8-byte words) and driver area (4-byte words), the two gatherers, the load list (texture and sampler
// word offsets the state-load program loads itself), the fixups ORed into the gathered area, and the
// load figures the stage's state-load work reads. Driver-only variants leave it empty.
struct VariantGatherState {
    uint32_t gather_size_0 = 0;  // the whole gathered area
    uint32_t gather_size_1 = 0;
    uint32_t gather_size_2 = 0;
    uint32_t gather_size_3 = 0;
    uint32_t gather_size_4 = 0;
    uint32_t gather_size_5 = 0;
    uint32_t gather_size_6 = 0;
    uint32_t gather_size_7 = 0;
    uint32_t user_gather_words = 0;
    uint32_t driver_gather_words = 0;
    UserArgumentGatherer user_gatherer;
    std::vector<uint32_t> load_list;
    DriverArgumentGatherer driver_gatherer;
    GatherFixups gather_fixups;
    bool has_load_textures = false;
    bool has_load_samplers_or_list = false;
    uint32_t load_texture_words = 0;
    uint32_t load_sampler_words = 0;
    uint32_t load_list_words = 0;
    // Set when the reply's bindings name gather positions outside the lists (a malformed reply); the
    // lists are then left empty and the variant is not to be used.
    bool malformed = false;
};

// Byte size of the whole gathered area: the user words, the driver words and the global binding table's
// buffer and gathered words.
inline uint32_t gatheredAreaBytes(const VariantGatherState& g, uint32_t globalBufferWords, uint32_t globalGatheredWords)
{
    const uint64_t bytes = uint64_t{g.user_gather_words} * 8 +
                           (uint64_t{g.driver_gather_words} + globalBufferWords + globalGatheredWords) * 4;
    return static_cast<uint32_t>(bytes);
}

// The stage's mapping of one driver value (special binding of kind `kind` at `bindPoint`) to entries
// written from the first element of `destination` (the rest of the driver list from the binding's
// index); false when its entries do not fit.
using OffsetForConstantTypeFunction = bool (*)(std::span<DriverArgumentOffset> destination, uint32_t kind,
                                               uint32_t bindPoint);

// Limits of the gather lists a reply may ask for; a reply asking for more is malformed (the project's
// choice: far above what the stage tables address).
inline constexpr uint64_t kMaxGatherListEntries = 1u << 16;

namespace GatherBuild {

// Bit `i` (0-127) of a 128-bit mask kept as two 64-bit words, low word first.
template <class Mask>
uint64_t maskWord(const Mask& mask, unsigned word)
{
    return mask[word];
}
template <class Mask>
bool maskAny(const Mask& mask)
{
    return (maskWord(mask, 0) | maskWord(mask, 1)) != 0;
}
template <class Mask, class Action>
void eachBit128(const Mask& mask, Action&& action)
{
    for (unsigned w = 0; w < 2; ++w)
        for (uint64_t bits = maskWord(mask, w); bits; bits &= bits - 1)
            action(64 * w + static_cast<uint32_t>(std::countr_zero(bits)));
}
template <class Range>
uint64_t length(const Range& r)
{
    return r.end >= r.first ? uint64_t{r.end} - r.first : 0;
}
inline bool negative(uint32_t bindPoint) { return static_cast<int32_t>(bindPoint) < 0; }
// A sampler bind point whose top twelve bits are 0x004 names a constant sampler.
inline bool constantSampler(uint32_t bindPoint) { return (bindPoint & 0xFFF00000u) == 0x400000u; }

struct Figures {
    uint64_t direct = 0, rounded = 0, u = 0;
};
template <class Remap>
Figures figuresOf(const Remap& r)
{
    Figures f;
    f.direct = length(r.textureRange) + length(r.samplerRange) + length(r.bufferRange);
    f.rounded = (f.direct + 3) & ~uint64_t{3};
    f.u = (r.gathersLoadMaskWords ? uint64_t{r.loadMaskUnionWords} : 0) +
          (maskAny(r.loadMaskB) ? uint64_t{r.loadMaskUnionWords} : 0);
    return f;
}

}  // namespace GatherBuild

// What the gather section sizes are computed from, in slots of 8 bytes unless named otherwise: the
// binding slots (the remap's span rounded up to 4), the driver slots of the two driver-mask groups (0
// where a group is not gathered), the remap's two extra counts, the entries of the first indirect-gather
// list, the 32-bit words, the global binding table's words (its two counts, its flag and its even u16
// count), the byte size of the second indirect-gather list and the 64-bit handles after the indirect
// entries.
struct GatherSizeCounts {
    uint64_t bindingSlots = 0;
    uint64_t driverSlots = 0;
    uint64_t maskSlots = 0;
    uint64_t extra1 = 0;
    uint64_t extra2 = 0;
    uint64_t indirectEntries = 0;
    uint64_t words32 = 0;
    uint64_t globalWords = 0;
    uint64_t secondIndirectBytes = 0;
    uint64_t handles = 0;
};

// The one rule of the gather section sizes (bytes): the whole area, the ends of the binding, driver,
// driver-mask and extra sections, the handle bytes, the 32-bit section's offset and end, and the
// driver-slot total and extra counts the encoders read.
inline void storeGatherSizes(VariantGatherState& g, const GatherSizeCounts& c)
{
    auto bytes = [](uint64_t v) { return static_cast<uint32_t>(v); };
    const uint64_t slots64 = c.bindingSlots + c.driverSlots + c.maskSlots + c.extra1 + c.extra2;
    const uint64_t offset32 = 8 * (c.indirectEntries + c.handles);
    g.gather_size_0 = bytes(8 * (slots64 + c.indirectEntries) +
                            ((4 * (c.words32 + c.globalWords) + c.secondIndirectBytes) & ~uint64_t{3}));
    g.gather_size_1 = bytes(8 * c.bindingSlots);
    g.gather_size_2 = bytes(8 * (c.bindingSlots + c.driverSlots));
    g.gather_size_3 = bytes(8 * c.handles);
    g.gather_size_4 = bytes(offset32);
    g.gather_size_5 = bytes(offset32 + 4 * c.words32);
    g.gather_size_6 = bytes(8 * (c.bindingSlots + c.driverSlots + c.maskSlots));
    g.gather_size_7 = bytes(8 * (c.bindingSlots + c.driverSlots + c.maskSlots + c.extra1));
    g.load_texture_words = bytes(c.driverSlots + c.maskSlots);
    g.load_sampler_words = bytes(c.extra1);
    g.load_list_words = bytes(c.extra2);
}

// The remap's part of the counts: binding slots, the two driver-mask groups and the extra counts.
template <class Remap>
GatherSizeCounts remapGatherSizeCounts(const Remap& r)
{
    GatherSizeCounts c;
    c.bindingSlots = GatherBuild::figuresOf(r).rounded;
    c.driverSlots = r.gathersLoadMaskWords ? uint64_t{r.loadMaskUnionWords} : 0;
    c.maskSlots = GatherBuild::maskAny(r.loadMaskB) ? uint64_t{r.loadMaskUnionWords} : 0;
    c.extra1 = r.loadMaskEWords;
    c.extra2 = r.loadListWords;
    return c;
}

// Publishes a user stage's gather sizes from the remap, the user list's entry count (the handles: the
// gathered 64-bit entries) and the global binding table's words; user stages have no indirect-gather
// lists here.
template <class Remap, class GlobalBindings>
void publishGatherSizes(VariantGatherState& g, const GlobalBindings& global, const Remap& r)
{
    GatherSizeCounts c = remapGatherSizeCounts(r);
    c.words32 = g.driver_gather_words;
    c.globalWords = uint64_t{global.bufferWords} + global.gatheredWords;
    c.handles = g.user_gatherer.entry_count;
    storeGatherSizes(g, c);
}

// Publishes a driver variant's gather sizes: the remap's counts with the driver-argument gatherer's
// 32-bit words, the global binding table's words and the argument gatherer's 64-bit entries. The
// driver-table variants keep no indirect-gather lists and their global table no u16 list, so those
// terms are 0.
template <class Remap, class GlobalBindings>
void publishDriverGatherSizes(VariantGatherState& g, const GlobalBindings& global, const Remap& r, uint64_t words32,
                              uint64_t argumentEntries)
{
    GatherSizeCounts c = remapGatherSizeCounts(r);
    c.words32 = words32;
    c.globalWords = uint64_t{global.bufferWords} + global.gatheredWords;
    c.handles = argumentEntries;
    storeGatherSizes(g, c);
}

// The first part of a user stage's finalize gather build (before the stage's own state-load work), over
// the variant's binding remap and bindings list, with the stage's section bases: sizes the lists, writes
// the texture, sampler and buffer entries, the load list and the driver list's size, and publishes the
// sizes. The caller holds the variant's mutex. False (the lists left empty, `malformed` set) when the
// bindings name positions outside the lists.
template <class Variant>
bool beginFinalizeGatherBuild(Variant& v, const CombinedUserDriverArgumentTableBases& bases)
{
    using namespace GatherBuild;
    const auto& R = *v.binding_remap;
    const auto& L = *v.bindings_and_dma_list;
    VariantGatherState& g = v.gather;
    auto fail = [&g] {
        g = VariantGatherState{};
        g.malformed = true;
        return false;
    };
    const Figures f = figuresOf(R);
    const uint64_t userWords = f.rounded + f.u + uint64_t{R.loadMaskEWords} + R.loadListWords;
    const uint64_t loadEntries = f.u + R.loadMaskEWords;
    if (userWords > kMaxGatherListEntries) return fail();
    g.user_gather_words = static_cast<uint32_t>(userWords);
    std::vector<DriverArgumentOffset>& entries = g.user_gatherer.entries;
    entries.assign(f.direct, DriverArgumentOffset{});
    g.load_list.assign(loadEntries, 0);

    const uint64_t textureWords = length(R.textureRange);
    const uint64_t samplerWords = length(R.samplerRange);
    auto put = [&entries](uint64_t at, uint32_t section, uint32_t offset) {
        if (at >= entries.size()) return false;
        entries[at] = DriverArgumentOffset::make(section, offset);
        return true;
    };

    // Textures: words 8 to 11 (12 to 15 for kind 6) of the bound texture record.
    for (const auto& entry : L.textureEntries) {
        const auto& t = *entry;
        const uint32_t bindPoint = static_cast<uint32_t>(t.bindPoint);
        if (negative(bindPoint)) continue;
        const uint64_t first = uint64_t{t.index} * 4;
        if (first < R.textureRange.first) return fail();
        const uint64_t p = first - R.textureRange.first;
        const uint32_t word = (bindPoint & 0xFFFFF) * 16 + (t.kind == 6 ? 4 : 0);
        for (uint32_t k = 0; k < 4; ++k)
            if (!put(p + k, 2, 8 + word + k)) return fail();
        if (t.flag) v.gather_extra_mask[(bindPoint & 0xFFFC0) != 0 ? 1 : 0] |= uint64_t{1} << (bindPoint & 63);
    }
    if (v.binding_flag_17)
        for (const auto& entry : L.specialEntries) {
            const uint32_t bindPoint = static_cast<uint32_t>(entry->bindPoint);
            if (entry->kind == 93 && !negative(bindPoint) && !constantSampler(bindPoint)) {
                v.gather_extra_mask[0] |= maskWord(v.load_mask, 0);
                v.gather_extra_mask[1] |= maskWord(v.load_mask, 1);
                break;
            }
        }

    // Samplers: word 1 (and 2, 3 with custom border colours) of the bound sampler record. Constant
    // samplers have no place in the list (the remap gives them no range) and are loaded elsewhere.
    const uint32_t samplerStride = v.custom_border_color_samplers ? 3 : 1;
    for (const auto& entry : L.samplerEntries) {
        const auto& s = *entry;
        const uint32_t bindPoint = static_cast<uint32_t>(s.bindPoint);
        if (negative(bindPoint) || constantSampler(bindPoint)) continue;
        const uint64_t first = uint64_t{samplerStride} * s.index + textureWords;
        if (first < R.samplerRange.first) return fail();
        const uint64_t p = first - R.samplerRange.first;
        const uint32_t word = (bindPoint * 4) & 0x3FFFFC;
        for (uint32_t k = 0; k < samplerStride; ++k)
            if (!put(p + k, 3, word + 1 + k)) return fail();
    }

    // Buffers: user buffer bind points below 31 from section 1; driver bind points 31 and up sit at
    // driver word bind point - 26.
    for (const auto& entry : L.bufferEntries) {
        const auto& b = *entry;
        const uint32_t bindPoint = static_cast<uint32_t>(b.bindPoint);
        if (negative(bindPoint)) continue;
        const uint64_t first = uint64_t{(b.index >> 1) & 0x1FFFFFFF} + textureWords + samplerWords;
        if (first < R.bufferRange.first) return fail();
        const uint64_t p = first - R.bufferRange.first;
        const uint32_t e = bindPoint & 0xFFFFF;
        if (!(e < 31 ? put(p, 1, e) : put(p, 0, (e - 26) & DriverArgumentOffset::kMaxOffset))) return fail();
        if (b.flag) v.special_binding_mask[e >= 64 ? 1 : 0] |= uint64_t{1} << (e & 63);
        if (v.has_key_value_map) {
            // The bits go into the upper half of the buffer's 64-bit gathered word.
            const auto found = v.key_value_map.find(e);
            g.gather_fixups[static_cast<uint32_t>(p * 2 + 1)] = found == v.key_value_map.end() ? 0 : found->second;
        }
    }
    g.user_gatherer.finalizeWithFlatOffsets(bases, false);

    // The load list: texture words 8-11 of each texture the state-load program loads, then words 12-15,
    // then the sampler words from position U on, four positions per sampler.
    size_t at = 0;
    auto load = [&g, &at](uint32_t value) {
        if (at >= g.load_list.size()) return false;
        g.load_list[at++] = value;
        return true;
    };
    bool fits = true;
    if (R.gathersLoadMaskWords && R.loadMaskUnionWords != 0)
        eachBit128(R.loadMaskUnion, [&](uint32_t m) {
            for (uint32_t k = 8; k < 12; ++k) fits &= load(m * 16 + k);
        });
    if (maskAny(R.loadMaskB)) {
        if (R.loadMaskUnionWords != 0)
            eachBit128(R.loadMaskUnion, [&](uint32_t m) {
                for (uint32_t k = 12; k < 16; ++k) fits &= load(m * 16 + k);
            });
        v.gather_extra_mask[0] |= maskWord(R.loadMaskB, 0);
        v.gather_extra_mask[1] |= maskWord(R.loadMaskB, 1);
    }
    if (R.loadMaskEWords != 0) {
        uint64_t position = f.u;
        eachBit128(R.loadMaskE, [&](uint32_t m) {
            for (uint32_t k = 0; k < samplerStride; ++k) {
                if (position + k >= g.load_list.size()) {
                    fits = false;
                    return;
                }
                g.load_list[position + k] = m * 4 + 1 + k;
            }
            position += 4;
        });
    }
    if (!fits) return fail();

    const uint64_t driverWords = (uint64_t{L.driverArgumentAreaSize} + 3) / 4;
    if (driverWords > kMaxGatherListEntries) return fail();
    g.driver_gather_words = static_cast<uint32_t>(driverWords);
    if (R.hasFrequency3Binding) {
        v.globalBindings.driverWords = g.driver_gather_words;
        v.globalBindings.secondWord = 0;
    }
    g.driver_gatherer.entries.assign(driverWords, DriverArgumentOffset{});
    g.has_load_textures = maskAny(R.loadMaskUnion);
    g.has_load_samplers_or_list = (R.loadMaskEWords | R.loadListWords) != 0;
    publishGatherSizes(g, v.globalBindings, R);
    return true;
}

// The second part (after the stage's state-load work): the driver values through the stage's
// `offsetForConstantType` (an OffsetForConstantTypeFunction, or a callable of the same form that keeps
// state of its own), the driver list's segments, the global binding table of a shader with the
// frequency-3 bind point (rebuilt by the stage's `rule`), and the sizes again. The caller then deletes the
// remap and the bindings list and releases the mutex. False (`malformed` set, the lists left empty) when a
// driver value's entries do not fit the driver list or the stage refuses one, or when the bindings list
// names a threadgroup buffer the stage cannot list.
template <class Variant, class Rule, class OffsetForConstantType>
bool endFinalizeGatherBuild(Variant& v, const CombinedUserDriverArgumentTableBases& bases,
                            OffsetForConstantType&& offsetForConstantType, Rule rule)
{
    using namespace GatherBuild;
    const auto& R = *v.binding_remap;
    const auto& L = *v.bindings_and_dma_list;
    VariantGatherState& g = v.gather;
    if (g.malformed) return false;
    std::vector<DriverArgumentOffset>& entries = g.driver_gatherer.entries;
    for (const auto& entry : L.specialEntries) {
        const auto& d = *entry;
        const uint32_t kind = static_cast<uint32_t>(d.kind);
        const uint32_t bindPoint = static_cast<uint32_t>(d.bindPoint);
        switch (kind) {
        case 11: case 12: case 13: case 16: case 17: case 62: case 93: case 97: case 98: case 113:
            if (negative(bindPoint)) continue;
            break;
        default: break;
        }
        const std::span<DriverArgumentOffset> destination =
            d.index < entries.size() ? std::span<DriverArgumentOffset>(entries).subspan(d.index)
                                     : std::span<DriverArgumentOffset>();
        if (!offsetForConstantType(destination, kind, bindPoint)) {
            g = VariantGatherState{};
            g.malformed = true;
            return false;
        }
    }
    g.driver_gatherer.finalizeWithFlatOffsets(bases, true);
    if (R.hasFrequency3Binding) {
        auto& global = v.globalBindings;
        global.max = std::max<uint32_t>(global.max, v.remap_word);
        for (size_t i = 0; i < global.masks.size(); ++i) global.masks[i] |= L.bindingMasks[i];
        if (!global.updateGlobalBindingTableInfo(rule)) {
            g = VariantGatherState{};
            g.malformed = true;
            return false;
        }
        g.gather_size_0 = gatheredAreaBytes(g, global.bufferWords, global.gatheredWords);
    }
    publishGatherSizes(g, v.globalBindings, R);
    return true;
}

// A stage whose table of driver values is not built yet places no driver value: its driver list keeps
// only the sizes the first part gave it.
inline bool placeNoDriverValues(std::span<DriverArgumentOffset>, uint32_t, uint32_t)
{
    return true;
}

// The gather part of a user stage's finalize, around the stage's own state-load work (`stageState`):
// the first part over the remap and the bindings list, the state, the second part with the stage's
// driver values and threadgroup rule, then the remap and the bindings list go. The caller holds the
// variant's mutex. A variant without a remap or a bindings list (a driver program, or one finalized
// already) only runs its state step. False when the reply's bindings did not fit the lists
// (`gather.malformed`).
template <class StageDriverArgumentTable, class Variant, class Rule, class OffsetForConstantType, class StageState>
bool finalizeStageGather(Variant& v, Rule rule, OffsetForConstantType&& offsetForConstantType, StageState stageState)
{
    constexpr CombinedUserDriverArgumentTableBases bases =
        CombinedUserDriverArgumentTableBases::of<StageDriverArgumentTable>();
    const bool lists = v.binding_remap && v.bindings_and_dma_list;
    const bool first = lists && beginFinalizeGatherBuild(v, bases);
    stageState();
    const bool second = first && endFinalizeGatherBuild(v, bases, offsetForConstantType, rule);
    v.releaseFinalizeInputs();
    return !lists || second;
}

}  // namespace Tarn
