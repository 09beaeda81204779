#include "programs/end_of_tile_program_variant.h"

#include "programs/background_object_program_variant.h"

namespace Tarn {
namespace {

// One driver-argument kind of the end-of-tile table: `count` words from `first` + `perIndex` x the
// record's index on, `stride` words apart.
struct DriverArgumentRun {
    uint8_t kind;
    uint16_t first;
    uint8_t count;
    uint8_t stride;
    uint8_t perIndex;
};
// Kind 63 is the variant's own word; every kind not listed gathers nothing.
constexpr uint8_t kVariantWordKind = 63;
constexpr DriverArgumentRun kDriverArgumentRuns[] = {
    {1, 130, 1, 1, 1},    {2, 538, 6, 1, 6},    {3, 410, 8, 1, 8},    {5, 114, 1, 1, 1},
    {64, 2, 2, 1, 0},     {99, 38, 2, 1, 2},    {100, 70, 2, 1, 2},   {105, 102, 2, 1, 0},
    {106, 104, 1, 1, 0},  {107, 105, 1, 1, 0},  {122, 130, 16, 1, 0}, {126, 114, 16, 1, 0},
    {127, 70, 16, 2, 0},  {128, 38, 16, 2, 0},  {129, 258, 20, 1, 0}, {132, 194, 1, 1, 1},
    {133, 146, 1, 1, 1},  {134, 162, 1, 1, 1},  {135, 210, 1, 1, 1},  {136, 226, 1, 1, 1},
    {137, 6, 2, 1, 2},    {138, 178, 1, 1, 1},  {140, 106, 1, 1, 0},  {141, 242, 1, 1, 1},
    {142, 242, 16, 1, 0},
};

// Table words the buffer bindings gather by argument index (low 20 bits): the emitter keeps the
// addresses of the tile-input section (word 56), the second driver-mask section (54) and the first
// (55) there. Any other index gathers word 0.
uint32_t sectionAddressWord(uint32_t argumentIndex)
{
    switch (argumentIndex & 0xFFFFF) {
    case 0x35: return 56;
    case 0x32: return 54;
    case 0x31: return 55;
    default: return 0;
    }
}

// The first word of a driver-mask record (four 8-byte words per set mask bit t): the first section's
// records from byte 1128 on, the second's (and the texture bindings', by argument index) from 1640 on.
constexpr uint64_t kFirstDriverMaskByte = 1128;
constexpr uint64_t kSecondDriverMaskByte = 1640;
constexpr uint64_t kDriverMaskRecordBytes = 32;
// The table word of the tile-input section's first entry.
constexpr uint32_t kTileInputWord = 140;

uint64_t maskRecordWord(uint64_t firstByte, uint64_t bit)
{
    return (kDriverMaskRecordBytes * bit + firstByte) / 8;
}

DriverArgumentOffset tableWord(uint64_t word)
{
    return DriverArgumentOffset::make(0, static_cast<uint32_t>(word & DriverArgumentOffset::kMaxOffset));
}

}  // namespace

EndOfTileSectionOffsets endOfTileSectionOffsets(const EndOfTileGatherLayout& l, uint64_t driverArgumentEntries)
{
    auto bytes = [](uint64_t v) { return static_cast<uint32_t>(v); };
    EndOfTileSectionOffsets o;
    o.secondDriverMaskSection = bytes(8 * l.secondDriverMaskSlot());
    o.firstDriverMaskSection = bytes(8 * l.firstDriverMaskSlot());
    o.tileInputSection = bytes(8 * l.tileInputSlot());
    o.argumentBlockBytes = bytes(8 * l.argumentEntries());
    o.gatheredBytes = bytes(8 * l.argumentEntries() + 4 * driverArgumentEntries);
    return o;
}

EndOfTileDriverArgumentWords endOfTileDriverArgumentWords(uint32_t kind, uint32_t index, uint32_t variantWord)
{
    EndOfTileDriverArgumentWords out;
    if (kind == kVariantWordKind) {
        out.words[out.count++] = variantWord & DriverArgumentOffset::kMaxOffset;
        return out;
    }
    for (const DriverArgumentRun& run : kDriverArgumentRuns) {
        if (run.kind != kind) continue;
        const uint64_t first = run.first + uint64_t{run.perIndex} * index;
        for (uint32_t k = 0; k < run.count; ++k)
            out.words[out.count++] = static_cast<uint32_t>((first + uint64_t{run.stride} * k) & DriverArgumentOffset::kMaxOffset);
        break;
    }
    return out;
}

EndOfTileProgramVariantBase::EndOfTileProgramVariantBase(Device& d, const TKCDeserializedReply& reply,
                                                         const ProgramBindingRemap& remap, uint32_t variantCode_,
                                                         const EndOfTileProgramKey&)
    : ProgramVariant(d, reply, {}, remap), variantCode(variantCode_)
{
    label.clear();
    const DriverTableInputs in = readDriverTableInputs(reply);
    const EndOfTileGatherLayout layout = endOfTileGatherLayout(remap);
    const uint64_t driverWords = (in.driverDataBytes + 3) / 4;
    DriverTableGatherState& g = driverTable;
    std::vector<DriverArgumentOffset>& arguments = g.argumentGatherer.entries;
    std::vector<DriverArgumentOffset>& driverArguments = gatherer.entries;
    driverArguments.clear();
    if (layout.argumentEntries() > kMaxDriverTableEntries || driverWords > kMaxDriverTableEntries) {
        g.insideTables = false;
    } else {
        arguments.assign(layout.argumentEntries(), DriverArgumentOffset{});
        driverArguments.assign(driverWords, DriverArgumentOffset{});
    }
    // A position outside its list refuses the reply; nothing is written there.
    auto put = [&g](std::vector<DriverArgumentOffset>& list, uint64_t at, DriverArgumentOffset entry) {
        if (at >= list.size()) {
            g.insideTables = false;
            return;
        }
        list[at] = entry;
    };
    using GatherBuild::length;

    // Buffer bindings: one entry each, after the texture and sampler ranges, by the slot code / 2.
    for (const DriverTableBinding& b : in.buffers) {
        if (b.hasArgumentIndex && b.argumentIndex < 0) continue;
        const uint64_t first = length(remap.textureRange) + length(remap.samplerRange) +
                               ((b.slot / 2) & DriverArgumentOffset::kMaxOffset);
        if (first < remap.bufferRange.first) {
            g.insideTables = false;
            continue;
        }
        put(arguments, first - remap.bufferRange.first, tableWord(b.hasArgumentIndex ? sectionAddressWord(b.index20()) : 0));
    }

    // The driver-mask sections: four entries per set bit of the driver mask, low word first.
    const uint64_t driverSlots = remap.loadMaskUnionWords;
    if (remap.gathersLoadMaskWords && driverSlots != 0) {
        uint64_t at = layout.firstDriverMaskSlot();
        GatherBuild::eachBit128(remap.loadMaskUnion, [&](uint32_t t) {
            for (uint32_t k = 0; k < 4; ++k) put(arguments, at++, tableWord(maskRecordWord(kFirstDriverMaskByte, t) + k));
        });
    }
    if (driverSlots != 0 && GatherBuild::maskAny(remap.loadMaskB)) {
        uint64_t at = layout.secondDriverMaskSlot();
        GatherBuild::eachBit128(remap.loadMaskUnion, [&](uint32_t t) {
            for (uint32_t k = 0; k < 4; ++k) put(arguments, at++, tableWord(maskRecordWord(kSecondDriverMaskByte, t) + k));
        });
    }
    // The tile-input section: its first entry only; the rest and the extra slots stay 0.
    if (remap.loadMaskEWords != 0) put(arguments, layout.tileInputSlot(), tableWord(kTileInputWord));

    // Driver arguments: the kind's words from the record's destination (0 without one) on; a record
    // without a kind writes nothing.
    for (const DriverArgumentRecord& record : in.driverArguments) {
        if (!record.hasKind) continue;
        const EndOfTileDriverArgumentWords words = endOfTileDriverArgumentWords(record.kind, record.index, variantCode);
        for (uint32_t k = 0; k < words.count; ++k)
            put(driverArguments, uint64_t{record.destination} + k, tableWord(words.words[k]));
    }

    // Texture bindings: four entries each at 4 x slot - the texture range's start, the driver-mask
    // record of their argument index (205-208 without one). A negative index names no record: skipped.
    for (const DriverTableBinding& b : in.textures) {
        if (b.hasArgumentIndex && b.argumentIndex < 0) continue;
        const uint64_t first = 4 * uint64_t{b.slot};
        if (first < remap.textureRange.first) {
            g.insideTables = false;
            continue;
        }
        const uint64_t word = maskRecordWord(kSecondDriverMaskByte, b.hasArgumentIndex ? uint64_t(b.argumentIndex) : 0);
        for (uint32_t k = 0; k < 4; ++k) put(arguments, first - remap.textureRange.first + k, tableWord(word + k));
    }

    g.hasDriverMasks = GatherBuild::maskAny(remap.loadMaskUnion);
    hasTileInputs = GatherBuild::maskAny(remap.loadMaskE);

    // Finished without segments: the emitter copies the lists as they are.
    auto finish = [](auto& list) {
        list.segments.clear();
        list.entry_count = list.entries.size();
        list.optimized = true;
    };
    finish(g.argumentGatherer);
    finish(gatherer);
    sectionOffsets = endOfTileSectionOffsets(layout, driverArguments.size());
}

EndOfTileProgramVariantBase::~EndOfTileProgramVariantBase() = default;

EndOfTileProgramVariant::EndOfTileProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                 const ProgramBindingRemap& remap, const EndOfTileProgramKey& key)
    : EndOfTileProgramVariantBase(d, reply, remap, kVariantCode, key)
{
    // The state comes finished, with the code's resources in slots 2-5 and its bytes counted.
    esl = makeDriverESLState(ProgramVariantType::EndOfTile, reply, remap);
    programWords = {backgroundObjectProgramWord(esl->encoder.registerCounts[0], esl->encoder.registerCounts[1]), 0};
    isUberVariant = key.isUberKey();
    reserved = 0;
    esl->buildUniqueResourceMask();
}

EndOfTileProgramVariant::~EndOfTileProgramVariant()
{
    // The state-load state goes before the sections it points at.
    esl.reset();
}

SWEndOfTileProgramVariant::SWEndOfTileProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                     const ProgramBindingRemap& remap, const EndOfTileProgramKey& key)
    : EndOfTileProgramVariantBase(d, reply, remap, kVariantCode, key)
{
    acceptDriverESLReply(ProgramVariantType::Fragment, reply, remap);
    esl = std::make_unique<FragmentProgramVariantESLState>(d, reply, std::string(), remap, _TKCDrawBufferState{},
                                                           eslCodeView(), IndirectArgumentLayouts{}, false, nullptr);
    using W = SWEndOfTileDispatchWordLayout;
    SysRecord<W> second;
    second.set(W::usedSlots, key.u[0]);
    second.set(W::deferredSlots, key.u[2]);
    dispatchWords[0] = kMaxThreadsPerTile;
    dispatchWords[1] = second.word32(0);
    // The code's resources (slots 2-5), resource information and bytes, then the state finalized with
    // the remap.
    adoptCodeResources(*esl);
    esl->buildUniqueResourceMask();
    esl->finalize(remap);
}

SWEndOfTileProgramVariant::~SWEndOfTileProgramVariant()
{
    if (esl) esl->varyingTable.reset();
    esl.reset();
}

}  // namespace Tarn
