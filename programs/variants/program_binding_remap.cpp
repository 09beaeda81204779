/*
 * Translates the resource slots of a compiled shader into remap entries that tell where the words
 * for each slot come from. The metadata is first read into one set of tables, which serves both
 * the validity check and construction, so the two apply the same bounds. Construction then fills
 * the texture, sampler, buffer and driver-argument tables, and the remap style decides how buffers
 * and driver arguments are encoded. A negative bind point names a field of an argument buffer,
 * while other bind points are direct and widen the covered ranges. An invalid reply still yields
 * an object, with `valid` false and the bindings that do not fit left out.
 */
#include "programs/variants/program_binding_remap.h"

#include <algorithm>
#include <bit>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/indirect_argument_layout.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace SB = TKCMetadata::SpecialBinding;
namespace ML = TKCMetadata::ModuleLink;
using Style = ProgramBindingRemap::RemapStyle;

// The project's choice: a table of more than 2^20 entries (the reach of an entry's 20-bit slot) makes the
// reply invalid, and its table stays empty; the metadata never asks for more.
constexpr uint64_t kMaxTableEntries = uint64_t{1} << 20;
constexpr uint32_t kConstantSamplerGroup = 0x004;
constexpr uint32_t kSceneConstantGroup = 0x009;
constexpr uint8_t kTextureFlaggedKind = 6;
constexpr uint8_t kExecuteIndirectPairKind = 64;
// Thirty one-bits. It marks a driver argument without an offset and also serves as the mask that
// keeps a rebased class-0 offset within 30 bits.
constexpr uint32_t kNoExecuteIndirectOffset = 0x3FFFFFFF;
// Layout index placed in the entries of the Intersection style for buffers below bind point 35 or
// without a bind point.
constexpr uint32_t kIntersectionBufferLayout = 44;

bool isCompute(uint32_t programType) { return programType == static_cast<uint32_t>(ProgramType::Compute); }

// The binding table: the backend metadata root's field 0, or the secondary metadata record's.
TKCMetadataTable bindingTable(const TKCDeserializedReply& reply, bool secondary)
{
    const std::span<const uint8_t> bytes =
        secondary ? (reply.hasExtraMetadata ? reply.extraMetadata.bytes() : std::span<const uint8_t>{})
                  : reply.getBackendMetadataBuffer();
    return TKCMetadataTable::root(bytes).table(TKCMetadata::Root::kProgram);
}

TKCMetadataTable loadTable(const TKCDeserializedReply& reply)
{
    return TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes())
        .table(TKCMetadata::LinkRoot::kModuleLink);
}

// One binding of a list, its fields as the remap reads them.
struct Binding {
    uint8_t kind = 0;
    bool hasBindPoint = false;
    int32_t bindPoint = 0;
    uint32_t index = 0;
};

// Reads either form of binding list into one shape. In the special list the value takes the place
// of the bind point and the position that of the index, so later code can treat both alike.
std::vector<Binding> bindings(const TKCMetadataTable& table, unsigned field)
{
    const bool special = field == P::kSpecialBindings;
    const unsigned kind = special ? SB::kKind : B::kKind;
    const unsigned bindPoint = special ? SB::kValue : B::kBindPoint;
    const unsigned index = special ? SB::kPosition : B::kIndex;
    std::vector<Binding> out(table.vectorLength(field, 4));
    for (size_t i = 0; i < out.size(); ++i) {
        const TKCMetadataTable t = table.tableAt(field, i);
        out[i].kind = static_cast<uint8_t>(t.i8(kind));
        // Presence is recorded separately because a bind point of 0 is a valid one and must not be
        // confused with a field that is not there.
        out[i].hasBindPoint = t.has(bindPoint);
        // The cast keeps the bit pattern, so a set top bit shows up as a negative bind point, the
        // sign used throughout to recognise argument-buffer fields.
        out[i].bindPoint = static_cast<int32_t>(t.u32(bindPoint));
        out[i].index = t.u32(index);
    }
    return out;
}

uint32_t bindPointGroup(int32_t bindPoint)
{
    return recordField32<BindPointGroupLayout>(static_cast<uint32_t>(bindPoint), BindPointGroupLayout::group);
}

// The entry of an argument-buffer field named by a negative bind point, with the argument index kept.
uint32_t argumentBufferEntry(int32_t bindPoint, uint32_t slot)
{
    // The layout index comes out of the bind point itself; the caller picks the slot, because
    // textures, samplers and buffers derive it differently.
    const uint32_t word = static_cast<uint32_t>(bindPoint);
    return indirectRemapEntry(recordField32<BindPointLayout>(word, BindPointLayout::layoutIndex), slot);
}

uint32_t argumentIndexOf(int32_t bindPoint)
{
    return recordField32<BindPointLayout>(static_cast<uint32_t>(bindPoint), BindPointLayout::argumentIndex);
}

// The slot (byte offset / 8) of a flattened argument in a layout; 0 when the layout lacks it. A layout
// that keeps its slot map as open-addressed buckets is probed; the landed layout keeps a sorted map.
template <class Layout>
uint32_t layoutSlot(const Layout& layout, uint32_t key)
{
    // The branch is chosen at compile time by whether the layout type offers slot buckets. In both
    // branches the byte offset is divided by 8, so offset 40 becomes slot 5. A result of 0 can
    // mean a missing argument as well as the first slot.
    if constexpr (requires { layout.slotBuckets(); }) {
        const std::optional<uint64_t> info = findArgumentSlot(layout.slotBuckets(), key);
        return info ? static_cast<uint32_t>((*info & Layout::kOffsetMask) / 8) : 0;
    } else {
        return static_cast<uint32_t>(layout.constantOffsetAtIndex(key) / 8);
    }
}

RemapEntryKind kindOfFrequency(TarnBindPointUpdateFrequency frequency)
{
    switch (frequency) {
    case TarnBindPointUpdateFrequency0: return RemapEntryKind::Frequency0;
    case TarnBindPointUpdateFrequency1: return RemapEntryKind::Frequency1;
    case TarnBindPointUpdateFrequency3: return RemapEntryKind::Frequency3;
    default: return RemapEntryKind::Frequency2;
    }
}

// One row of a lookup table: the bind point to match, then the slot and update frequency it maps
// to.
struct SlotFrequency {
    uint32_t bindPoint;
    uint32_t slot;
    TarnBindPointUpdateFrequency frequency;
};
using F = TarnBindPointUpdateFrequency;

// Driver bind points of compute programs in the execute-indirect form.
constexpr SlotFrequency kComputeExecuteIndirectBindPoints[] = {
    {35, 1, F(0)}, {36, 2, F(0)}, {40, 3, F(0)}, {56, 0, F(1)}, {58, 1, F(1)},
    {62, 2, F(1)}, {63, 0, F(3)}, {67, 4, F(0)}, {68, 0, F(0)},
};
// Driver bind points of the argument table, per program type (mesh, object, the others).
constexpr SlotFrequency kMeshBindPoints[] = {
    {36, 5, F(0)}, {37, 4, F(0)}, {38, 3, F(1)},
};
constexpr SlotFrequency kObjectBindPoints[] = {
    {35, 9, F(0)}, {36, 10, F(0)}, {37, 13, F(0)}, {38, 14, F(0)}, {39, 4, F(1)}, {40, 3, F(1)}, {41, 12, F(0)},
};
constexpr SlotFrequency kOtherBindPoints[] = {
    {39, 4, F(0)}, {41, 5, F(0)}, {44, 1, F(0)}, {45, 2, F(0)}, {46, 3, F(0)},
};
// Searched before the tables of the single program types, so a bind point added here overrides any
// row for it in those tables.
constexpr SlotFrequency kEveryTypeBindPoints[] = {
    {59, 0, F(1)}, {60, 1, F(1)}, {61, 0, F(3)}, {62, 7, F(0)}, {65, 2, F(1)}, {67, 0, F(0)},
};
constexpr std::pair<uint32_t, uint32_t> kSceneConstantSlots[] = {
    {36, 2}, {37, 3}, {40, 4}, {41, 5}, {43, 6}, {45, 7}, {47, 13}, {48, 14},
};

// Returns the first matching row. Without a match both outputs are left as they were, so callers
// need a fallback or a value set beforehand.
bool findSlotFrequency(std::span<const SlotFrequency> table, uint32_t bindPoint, uint32_t& slot,
                       TarnBindPointUpdateFrequency& frequency)
{
    for (const SlotFrequency& e : table) {
        if (e.bindPoint != bindPoint) continue;
        slot = e.slot;
        frequency = e.frequency;
        return true;
    }
    return false;
}

void defaultSlotFrequency(uint32_t bindPoint, uint32_t& slot, TarnBindPointUpdateFrequency& frequency)
{
    // Bind points from 35 upward are numbered from slot 0, so 50 becomes slot 15. Anything below
    // 35 would wrap around to a huge slot; the constructor handles those bind points before it
    // gets here.
    slot = bindPoint - 35;
    frequency = TarnBindPointUpdateFrequency2;
}

// The reply's tables as construction and the validity check read them.
struct ReplyTables {
    bool hasBindingTable = false;
    bool hasLoadTable = false;
    uint64_t bufferEntries = 0, textureEntries = 0, samplerEntries = 0, driverArgumentEntries = 0;
    bool sizesFit = true;
    std::vector<Binding> buffers, textures, samplers, specials;
    TKCMetadataTable load;

    ReplyTables(const TKCDeserializedReply& reply, bool secondary)
    {
        const TKCMetadataTable table = bindingTable(reply, secondary);
        hasBindingTable = table.present();
        load = loadTable(reply);
        hasLoadTable = load.present();
        auto entries = [&](unsigned field, uint64_t per) {
            // Rounds the area size up to whole entries: 20 bytes at 8 per entry give 3. The sum is
            // done in 64 bits so that a size close to the 32-bit limit cannot wrap to a small
            // count.
            const uint64_t n = (uint64_t{table.u32(field)} + per - 1) / per;
            if (n > kMaxTableEntries) {
                // An oversized table is treated as empty, so nothing large is allocated for it,
                // and the flag makes the whole reply invalid.
                sizesFit = false;
                return uint64_t{0};
            }
            return n;
        };
        bufferEntries = entries(P::kBufferAreaSize, 8);
        textureEntries = entries(P::kTextureAreaSize, 8);
        samplerEntries = entries(P::kSamplerAreaSize, 8);
        driverArgumentEntries = entries(P::kDriverArgumentAreaSize, 4);
        buffers = bindings(table, P::kBufferBindings);
        textures = bindings(table, P::kTextureBindings);
        samplers = bindings(table, P::kSamplerBindings);
        specials = bindings(table, P::kSpecialBindings);
    }

    // A texture takes four consecutive words: index 2 uses words 8 to 11 and needs at least 12
    // entries. The 64-bit product keeps a large index from wrapping into range.
    bool textureFits(const Binding& b) const { return 4 * uint64_t{b.index} + 3 < textureEntries; }
    bool samplerFits(const Binding& b) const { return b.index < samplerEntries; }
    // Two neighbouring buffer indices share one entry: 6 and 7 both land on entry 3.
    bool bufferFits(const Binding& b) const { return (b.index >> 1) < bufferEntries; }
    bool pairFits(const Binding& b) const { return uint64_t{b.index} + 1 < driverArgumentEntries; }

    bool valid(bool secondary, Style style, size_t offsets) const
    {
        // The loader table is required only with the primary metadata, since the constructor skips
        // the load values for the secondary one.
        if (!hasBindingTable || (!secondary && !hasLoadTable) || !sizesFit) return false;
        for (const Binding& b : textures)
            if (!textureFits(b)) return false;
        for (const Binding& b : samplers)
            if (!samplerFits(b)) return false;
        for (const Binding& b : buffers)
            if (!bufferFits(b)) return false;
        if (style != Style::ExecuteIndirect) return true;
        // Each driver-argument word needs an offset of its own. Special positions are then checked
        // against the offset list, and a pair must also fit in the driver-argument table because
        // construction writes two entries for it.
        if (offsets < driverArgumentEntries) return false;
        for (const Binding& b : specials) {
            if (b.index >= offsets) return false;
            if (b.kind == kExecuteIndirectPairKind && !pairFits(b)) return false;
        }
        return true;
    }
};

}  // namespace

// Builds an entry without the indirect mark. The meaning of `slot` depends on `kind`, so the two
// have to be chosen together.
uint32_t remapEntry(RemapEntryKind kind, uint32_t slot)
{
    return recordWord32<RemapEntryLayout>(
        {{RemapEntryLayout::slot, slot}, {RemapEntryLayout::kind, static_cast<uint32_t>(kind)}});
}

// The indirect mark sets these entries apart from those made by `remapEntry`; the layout index
// takes the place of a kind.
uint32_t indirectRemapEntry(uint32_t layoutIndex, uint32_t slot)
{
    return recordWord32<IndirectRemapEntryLayout>({{IndirectRemapEntryLayout::slot, slot},
                                                   {IndirectRemapEntryLayout::layoutIndex, layoutIndex},
                                                   {IndirectRemapEntryLayout::indirect, 1}});
}

std::optional<uint64_t> findArgumentSlot(std::span<const ArgumentSlotBucket> buckets, uint32_t key)
{
    const size_t count = buckets.size();
    if (count == 0) return std::nullopt;
    // Works as a mask only when the bucket count is a power of two.
    const size_t mask = count - 1;
    size_t at = (size_t{key} * 37) & mask;
    // The step grows by one each time. With 8 buckets and key 3 the start is 111 & 7 = 7, followed
    // by 0, 2, 5, 1, 6, 4 and 3, so every bucket is visited once. The retry limit ends the search
    // even when the table is full.
    for (size_t retry = 1; retry <= count; ++retry) {
        const ArgumentSlotBucket& b = buckets[at];
        if (b.key == key) return b.fieldInfo;
        // This key value marks a free bucket. The probed key would have been stored here at the
        // latest, so the search can stop; the value is therefore reserved and cannot name an
        // argument.
        if (b.key == 0xFFFFFFFFu) return std::nullopt;
        at = (at + retry) & mask;
    }
    return std::nullopt;
}

// Both outputs are set on every path: common table, then the table of the program type, then the
// default rule. Bind point 36 gives slot 10 at frequency 0 for object programs and slot 5 at
// frequency 0 for mesh programs, while other types fall to the default, slot 1 at frequency 2.
void ArgumentTable::remapBindPoint(uint32_t bindPoint, uint32_t& slot, TarnBindPointUpdateFrequency& frequency,
                                   uint32_t programType)
{
    if (findSlotFrequency(kEveryTypeBindPoints, bindPoint, slot, frequency)) return;
    std::span<const SlotFrequency> own = kOtherBindPoints;
    if (programType == static_cast<uint32_t>(ProgramType::Mesh)) own = kMeshBindPoints;
    if (programType == static_cast<uint32_t>(ProgramType::Object)) own = kObjectBindPoints;
    if (findSlotFrequency(own, bindPoint, slot, frequency)) return;
    defaultSlotFrequency(bindPoint, slot, frequency);
}

void ArgumentTable::remapComputeExecuteIndirectBindPoint(uint32_t bindPoint, uint32_t& slot,
                                                         TarnBindPointUpdateFrequency& frequency)
{
    // Compute has a table of its own and does not consult the common one: bind point 58 gives slot
    // 1 at frequency 1, and 45 falls to the default slot 10 at frequency 2.
    if (!findSlotFrequency(kComputeExecuteIndirectBindPoints, bindPoint, slot, frequency))
        defaultSlotFrequency(bindPoint, slot, frequency);
}

// Returns false and leaves `slot` alone for a bind point without a scene-constant slot, which lets
// the caller try the next form.
bool IntersectionArgumentTable::remapIntersectionBindPointToScs(uint32_t bindPoint, uint32_t& slot)
{
    for (const auto& [point, scs] : kSceneConstantSlots) {
        if (point != bindPoint) continue;
        slot = scs;
        return true;
    }
    return false;
}

void ProgramBindingRemap::Range::cover(uint32_t from, uint32_t to)
{
    // The range is half-open and only grows. Gaps between covered pieces are included: covering 0
    // to 4 and then 8 to 12 gives 0 to 12.
    first = std::min(first, from);
    end = std::max(end, to);
}

ProgramBindingRemap::ProgramBindingRemap(const TKCDeserializedReply& reply, uint32_t programType, bool isDriverProgram_)
    : ProgramBindingRemap(reply, programType, isDriverProgram_, false, nullptr, false, RemapStyle::Plain)
{
}

ProgramBindingRemap::ProgramBindingRemap(const TKCDeserializedReply& reply, uint32_t programType, bool isDriverProgram_,
                                         bool customBorderColorSamplers_, IndirectArgumentLayouts layouts,
                                         bool useSecondaryMetadata, RemapStyle style,
                                         std::span<const DriverEIOffset> offsets)
    : isDriverProgram(isDriverProgram_), customBorderColorSamplers(customBorderColorSamplers_),
      isIntersection(style == RemapStyle::Intersection)
{
    const ReplyTables r(reply, useSecondaryMetadata);
    // Construction goes on even when this is false, so each loop below repeats its bounds check
    // before writing to a table.
    valid = r.valid(useSecondaryMetadata, style, offsets.size());
    const bool compute = isCompute(programType);

    // The driver resource groups are taken from the primary table even when the bindings come from
    // the secondary metadata. Each of the low four bits is one flag: a value of 5 sets groups 0
    // and 2.
    const uint32_t groups = bindingTable(reply, false).u32(P::kDriverResourceGroups);
    for (unsigned g = 0; g < 4; ++g) usesDriverResourceGroup[g] = (groups >> g) & 1;

    // Load values.
    if (!useSecondaryMetadata) {
        // Mask A is not kept. It survives in the union and in the flag that tells whether load
        // mask words are gathered.
        const Mask128 a{r.load.u64(ML::kLoadMaskALow), r.load.u64(ML::kLoadMaskAHigh)};
        loadMaskB = {r.load.u64(ML::kLoadMaskBLow), r.load.u64(ML::kLoadMaskBHigh)};
        loadMaskUnion = {a[0] | loadMaskB[0], a[1] | loadMaskB[1]};
        // Four words for each set bit of the union; a bit set in both masks counts once. Three
        // distinct bits give 12 words.
        loadMaskUnionWords = 4 * static_cast<uint32_t>(std::popcount(loadMaskUnion[0]) + std::popcount(loadMaskUnion[1]));
        gathersLoadMaskWords = a[0] != 0 || a[1] != 0;
        loadMaskE = {r.load.u64(ML::kLoadMaskE), 0};
        loadMaskEWords = 4 * static_cast<uint32_t>(std::popcount(loadMaskE[0]));
        loadListWords = 4 * static_cast<uint32_t>(r.load.vectorLength(ML::kConstantSamplers, 4));
    }
    for (const Binding& b : r.buffers) {
        // The bind point numbers differ between compute and the other program types. Binding this
        // buffer turns gathering on even when mask A is zero or the load values were skipped.
        if (b.bindPoint == (compute ? 44 : 49)) gathersLoadMaskWords = true;
        if (b.bindPoint == (compute ? 63 : 61)) hasFrequency3Binding = true;
    }

    // Every entry starts as "no entry", so slots that no binding names stay recognisable
    // afterwards.
    textureRemap.assign(r.textureEntries, kNoRemapEntry);
    textureWordFlags.assign(r.textureEntries, false);
    samplerRemap.assign(r.samplerEntries, kNoRemapEntry);
    bufferRemap.assign(r.bufferEntries, kNoRemapEntry);
    driverArgumentRemap.assign(r.driverArgumentEntries, kNoRemapEntry);

    // Bindings that lie outside their tables are skipped (the remap is then invalid).
    for (const Binding& b : r.textures) {
        if (!r.textureFits(b)) continue;
        const uint32_t m = 4 * b.index;
        uint32_t layoutSlotBase = 0;
        // A texture in an argument buffer starts at its argument's slot in the layout. If there is
        // no such layout, the base stays 0. Only direct textures widen the range, in words: index
        // 2 covers 8 to 12.
        if (b.bindPoint < 0) {
            const uint32_t layoutIndex = recordField32<BindPointLayout>(static_cast<uint32_t>(b.bindPoint),
                                                                        BindPointLayout::layoutIndex);
            if (const HAL300::IndirectArgumentLayout* layout = layouts.at(layoutIndex))
                layoutSlotBase = layoutSlot(*layout, argumentIndexOf(b.bindPoint));
        } else {
            textureRange.cover(m, m + 4);
        }
        for (uint32_t k = 0; k < 4; ++k) {
            // The four words of one texture take consecutive slots, so the base and the table
            // position advance together.
            textureRemap[m + k] = b.bindPoint < 0 ? argumentBufferEntry(b.bindPoint, layoutSlotBase + k)
                                                  : remapEntry(RemapEntryKind::Plain, m + k);
            textureWordFlags[m + k] = b.kind == kTextureFlaggedKind;
        }
    }

    // The sampler table has one entry per sampler, but its range counts words. Sampler 2 covers
    // words 6 to 9 with custom border colors and 2 to 3 without.
    const uint32_t samplerWords = customBorderColorSamplers ? 3 : 1;
    for (const Binding& b : r.samplers) {
        if (!r.samplerFits(b)) continue;
        uint32_t& entry = samplerRemap[b.index];
        // The group is tested before the sign, so a constant sampler is recognised whatever the
        // sign of its bind point.
        if (bindPointGroup(b.bindPoint) == kConstantSamplerGroup) {
            entry = remapEntry(RemapEntryKind::ConstantSampler, 0);
        } else if (b.bindPoint < 0) {
            entry = argumentBufferEntry(b.bindPoint, argumentIndexOf(b.bindPoint));
        } else {
            entry = remapEntry(RemapEntryKind::Plain, b.index);
            samplerRange.cover(b.index * samplerWords, b.index * samplerWords + samplerWords);
        }
    }

    for (const Binding& binding : r.buffers) {
        if (!r.bufferFits(binding)) continue;
        const uint32_t v = binding.index >> 1;
        const int32_t bp = binding.bindPoint;
        uint32_t& entry = bufferRemap[v];
        if (bp < 0) {
            // Only a buffer of kind 0 uses its argument index as the slot; other kinds refer to
            // slot 0 of the layout.
            entry = argumentBufferEntry(bp, binding.kind != 0 ? 0 : argumentIndexOf(bp));
            continue;
        }
        bufferRange.cover(v, v + 1);
        const uint32_t b = static_cast<uint32_t>(bp);
        switch (style) {
        case RemapStyle::Plain:
            entry = remapEntry(RemapEntryKind::Plain, v);
            break;
        case RemapStyle::ExecuteIndirect: {
            // Has to come first, because without a bind point the number in `b` says nothing about
            // which buffer is meant.
            if (!binding.hasBindPoint) {
                entry = remapEntry(RemapEntryKind::ExecuteIndirectBuffer, 0);
            } else if (b == (compute ? 48u : 53u)) {
                // Keeps the bind point itself as the slot. Without this case the lookup below
                // would move it to the default rule, for example 53 to slot 18 at frequency 2.
                entry = remapEntry(RemapEntryKind::Plain, b);
            } else if (b < 35) {
                entry = remapEntry(RemapEntryKind::ExecuteIndirectBuffer, b);
            } else {
                uint32_t slot = 0;
                TarnBindPointUpdateFrequency frequency = TarnBindPointUpdateFrequency2;
                if (compute) {
                    ArgumentTable::remapComputeExecuteIndirectBindPoint(b, slot, frequency);
                } else {
                    ArgumentTable::remapBindPoint(b, slot, frequency, programType);
                }
                entry = remapEntry(kindOfFrequency(frequency), slot);
            }
            break;
        }
        case RemapStyle::Intersection: {
            uint32_t slot = 0;
            // The cases run from the most specific to the most general. A bind point of the
            // scene-constant group is stored unchanged as the entry, while one from the slot table
            // is translated, so 47 becomes scene-constant slot 13.
            if (bindPointGroup(bp) == kSceneConstantGroup) {
                entry = b;
            } else if (IntersectionArgumentTable::remapIntersectionBindPointToScs(b, slot)) {
                entry = remapEntry(RemapEntryKind::SceneConstant, slot);
            } else if (b < 35 || !binding.hasBindPoint) {
                entry = indirectRemapEntry(kIntersectionBufferLayout, b);
            } else {
                entry = remapEntry(RemapEntryKind::Plain, v);
            }
            break;
        }
        }
    }

    // A range that nothing covered is turned into an empty one with `first` equal to `end`, so its
    // length comes out as 0.
    for (Range* range : {&textureRange, &samplerRange, &bufferRange}) range->first = std::min(range->first, range->end);

    // Outside the ExecuteIndirect style each driver argument maps to itself, and the offsets are
    // not looked at.
    if (style != RemapStyle::ExecuteIndirect) {
        for (size_t j = 0; j < driverArgumentRemap.size(); ++j)
            driverArgumentRemap[j] = remapEntry(RemapEntryKind::Plain, static_cast<uint32_t>(j));
        return;
    }
    // A driver-argument word without an offset (an invalid remap) reads as one that means none.
    auto offsetAt = [&](size_t j) -> uint32_t {
        return j < offsets.size() ? offsets[j]
                                  : recordWord32<DriverEIOffsetLayout>({{DriverEIOffsetLayout::offset, kNoExecuteIndirectOffset}});
    };
    for (size_t j = 0; j < driverArgumentRemap.size(); ++j) {
        const uint32_t t = offsetAt(j);
        const uint32_t offset = recordField32<DriverEIOffsetLayout>(t, DriverEIOffsetLayout::offset);
        uint32_t& entry = driverArgumentRemap[j];
        if (offset == kNoExecuteIndirectOffset) {
            entry = remapEntry(RemapEntryKind::ConstantSampler, 0);
            continue;
        }
        switch (recordField32<DriverEIOffsetLayout>(t, DriverEIOffsetLayout::offsetClass)) {
        // Class 0 offsets are moved up by a base that depends on the program type: a word of 4
        // becomes slot 72 for compute and 74 otherwise. The mask keeps the sum within 30 bits.
        case 0: entry = remapEntry(RemapEntryKind::Frequency2, (t + (compute ? 68 : 70)) & kNoExecuteIndirectOffset); break;
        // From here on the word goes in without a base, and the entry kind carries the offset
        // class.
        case 1: entry = remapEntry(RemapEntryKind::Frequency0, t); break;
        case 2: entry = remapEntry(RemapEntryKind::ExecuteIndirectClass2, t); break;
        default: entry = remapEntry(RemapEntryKind::ExecuteIndirectClass3, t); break;
        }
    }
    // Runs after the general loop because it replaces what that loop wrote. Both words of a pair
    // get the same entry, made from the first word's offset: a pair at position 10 fills entries
    // 10 and 11.
    for (const Binding& b : r.specials) {
        if (b.kind != kExecuteIndirectPairKind || !r.pairFits(b)) continue;
        const uint32_t entry = remapEntry(RemapEntryKind::ExecuteIndirectPair, offsetAt(b.index));
        driverArgumentRemap[b.index] = entry;
        driverArgumentRemap[b.index + 1] = entry;
    }
}

bool ProgramBindingRemap::isReplyValid(const TKCDeserializedReply& reply, bool useSecondaryMetadata, RemapStyle style,
                                       size_t executeIndirectOffsetCount)
{
    // Reads the tables and applies the constructor's own check without building a remap, so a
    // reply can be refused before any table is allocated.
    return ReplyTables(reply, useSecondaryMetadata).valid(useSecondaryMetadata, style, executeIndirectOffsetCount);
}

bool ProgramBindingRemap::isShaderExecuteIndirectCompatible(const TKCDeserializedReply& reply, bool forCompute)
{
    const TKCMetadataTable table = bindingTable(reply, false);
    // A nonzero mask E rules out one more buffer bind point in the last loop: 48 for compute, 53
    // for the other types.
    const bool maskE = loadTable(reply).u64(ML::kLoadMaskE) != 0;
    // Every texture, sampler and listed special value must come from an argument buffer (or be a
    // constant sampler, but not a texture).
    auto fromArgumentBuffer = [](const Binding& b, bool constantSamplerAllowed) {
        // A binding without a bind point fails here, as its source cannot be shown to be an
        // argument buffer.
        if (!b.hasBindPoint) return false;
        return b.bindPoint < 0 || (constantSamplerAllowed && bindPointGroup(b.bindPoint) == kConstantSamplerGroup);
    };
    for (const Binding& b : bindings(table, P::kTextureBindings))
        if (!fromArgumentBuffer(b, false)) return false;
    for (const Binding& b : bindings(table, P::kSamplerBindings))
        if (!fromArgumentBuffer(b, true)) return false;
    static constexpr uint8_t kArgumentBufferSpecialKinds[] = {11, 12, 13, 16, 17, 62, 93, 97, 98, 113};
    for (const Binding& b : bindings(table, P::kSpecialBindings)) {
        const bool listed = std::find(std::begin(kArgumentBufferSpecialKinds), std::end(kArgumentBufferSpecialKinds),
                                      b.kind) != std::end(kArgumentBufferSpecialKinds);
        // Special kinds outside the list pass without a look at their bind point.
        if (listed && !fromArgumentBuffer(b, true)) return false;
    }
    for (const Binding& b : bindings(table, P::kBufferBindings)) {
        if (b.bindPoint < 0) continue;
        const uint32_t x = recordField32<BindPointGroupLayout>(static_cast<uint32_t>(b.bindPoint),
                                                               BindPointGroupLayout::number);
        // Argument-buffer fields were skipped above, so this concerns direct buffers. Compute
        // refuses 44 and 45, the other types 49 and 50; bind points 44 and 49 are also the ones
        // that make the constructor gather load mask words.
        if (forCompute ? (x == 44 || x == 45 || (x == 48 && maskE)) : (x == 49 || x == 50 || (x == 53 && maskE)))
            return false;
    }
    return true;
}

}  // namespace Tarn
