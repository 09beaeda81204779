/*
 * Turns the reply of a driver program into plain records and builds the short entry runs that
 * argument tables return. `readDriverTableInputs` copies out the three binding lists and the
 * special bindings; the build and write templates of the header each call it for themselves, so
 * nothing is kept between calls. The other helpers make gather entries from a section and a first
 * word, or from raw words.
 */
#include "programs/variants/driver_table_gather.h"

#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/program_variant.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace SB = TKCMetadata::SpecialBinding;

std::vector<DriverTableBinding> readBindings(const TKCMetadataTable& table, unsigned field)
{
    std::vector<DriverTableBinding> out;
    const size_t count = table.vectorLength(field, 4);
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const TKCMetadataTable t = table.tableAt(field, i);
        DriverTableBinding b;
        b.type = static_cast<uint8_t>(t.i8(B::kKind));
        // Presence is kept apart from the value, since an absent index could not be told from 0.
        // As a signed number, an index with its top bit set is negative, and the gather build
        // skips that binding.
        b.hasArgumentIndex = t.has(B::kBindPoint);
        b.argumentIndex = static_cast<int32_t>(t.u32(B::kBindPoint));
        b.slot = t.u32(B::kIndex);
        b.flag = t.flag(B::kFlag);
        out.push_back(b);
    }
    return out;
}

}  // namespace

DriverTableEntries DriverTableEntries::run(uint32_t section, uint32_t first, uint32_t count)
{
    DriverTableEntries e;
    // A longer run is cut to the array's 48 entries. `run(0, 219, 4)` gives the section-0 words
    // 219 to 222.
    e.count = std::min(count, kCapacity);
    for (uint32_t k = 0; k < e.count; ++k) e.entries[k] = DriverArgumentOffset::make(section, first + k);
    return e;
}

DriverTableEntries DriverTableEntries::words(std::initializer_list<uint32_t> rawEntryWords)
{
    DriverTableEntries e;
    for (const uint32_t w : rawEntryWords) {
        if (e.count == kCapacity) break;
        e.entries[e.count++] = DriverArgumentOffset::fromWord(w);
    }
    return e;
}

std::array<DriverArgumentOffset, 4> driverTableQuad(uint32_t section, uint32_t first)
{
    return {DriverArgumentOffset::make(section, first), DriverArgumentOffset::make(section, first + 1),
            DriverArgumentOffset::make(section, first + 2), DriverArgumentOffset::make(section, first + 3)};
}

std::array<DriverArgumentOffset, 4> driverTableQuadWords(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return {DriverArgumentOffset::fromWord(a), DriverArgumentOffset::fromWord(b), DriverArgumentOffset::fromWord(c),
            DriverArgumentOffset::fromWord(d)};
}

DriverTableEntries driverTableRunForKind(std::span<const DriverWordRun> table, uint32_t kind)
{
    // The first run with the kind wins. A kind without a run gives count 0 with `outsideTables`
    // false, so the writer skips the record and does not refuse the reply.
    for (const DriverWordRun& run : table)
        if (run.kind == kind) return DriverTableEntries::run(0, run.first, run.count);
    return {};
}

DriverTableInputs readDriverTableInputs(const TKCDeserializedReply& reply)
{
    const TKCMetadataTable table = driverProgramTable(reply);
    DriverTableInputs in;
    in.textures = readBindings(table, P::kTextureBindings);
    in.samplers = readBindings(table, P::kSamplerBindings);
    in.buffers = readBindings(table, P::kBufferBindings);
    in.driverDataBytes = table.u32(P::kDriverArgumentAreaSize);
    const size_t records = table.vectorLength(P::kSpecialBindings, 4);
    in.driverArguments.reserve(records);
    for (size_t i = 0; i < records; ++i) {
        const TKCMetadataTable t = table.tableAt(P::kSpecialBindings, i);
        DriverArgumentRecord a;
        a.hasKind = t.has(SB::kKind);
        // The kind is read as a signed byte, and the cast undoes the sign before it widens: kind
        // 142 reads as -114 and would otherwise become 0xFFFFFF8E, which matches no run.
        a.kind = static_cast<uint8_t>(t.i8(SB::kKind));
        a.hasIndex = t.has(SB::kValue);
        a.index = t.u32(SB::kValue);
        a.hasDestination = t.has(SB::kPosition);
        a.destination = t.u32(SB::kPosition);
        a.flag = t.flag(TKCMetadata::ListedSpecialBinding::kFlag);
        a.hasFields = a.hasKind || a.hasIndex || a.hasDestination || t.has(TKCMetadata::ListedSpecialBinding::kFlag);
        in.driverArguments.push_back(a);
    }
    return in;
}

}  // namespace Tarn
