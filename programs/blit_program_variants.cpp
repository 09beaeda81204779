/*
 * Builds the vertex and fragment variants that draw blits and fast clears. Stateless argument
 * tables translate each binding or driver-argument record of a reply into section and word
 * offsets, and the gather templates take one such table as their parameter. The constructors do
 * all the work: gathers first, then the state-load state, then the shader words, spill figures and
 * heap blocks that depend on it. The resource mask is built after the heap resources enter their
 * slots, which is why the vertex constructors build it twice.
 */
#include "programs/blit_program_variants.h"

#include <bit>
#include <cstring>

#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/vertex_program_variant_esl_state.h"
#include "programs/variants/stage_launch_words.h"
#include "submission/tarna_spill_info_gen4.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace VO = TKCMetadata::VertexOutput;

constexpr DriverArgumentOffset::SectionType kArgumentTable = 0;
constexpr DriverArgumentOffset::SectionType kBufferWords = 1;
constexpr DriverArgumentOffset::SectionType kTextureWords = 2;
constexpr DriverArgumentOffset::SectionType kSamplerWords = 3;

// The texture-binding type byte that takes the blit fragment table's second texture record.
constexpr uint8_t kSecondTextureType = 6;

// A binding's argument index as the tables read it (20 bits; 0 without one).
uint32_t argumentIndexOf(const DriverTableBinding& binding)
{
    // Lookups that switch on this value send a binding without an index to their default case.
    return binding.hasArgumentIndex ? binding.index20() : 0;
}

// The kind byte of a driver-argument record the tables map: none for a record without fields or kind.
std::optional<uint8_t> mappedKind(const DriverArgumentRecord& record)
{
    // Both flags have to be set before `kind` is read. A record that fails here yields no entries
    // in the tables below, which is different from a refused binding.
    if (!record.hasFields || !record.hasKind) return std::nullopt;
    return static_cast<uint8_t>(record.kind);
}
// A missing index counts as element 0, so indexed kinds fall on the first word of their range.
uint32_t indexOf(const DriverArgumentRecord& record) { return record.hasIndex ? record.index : 0; }

DriverTableEntries oneEntry(uint32_t index) { return DriverTableEntries::run(kArgumentTable, index, 1); }

}  // namespace

// ---- Argument tables

std::optional<std::array<DriverArgumentOffset, 4>> BlitFragmentArgumentTable::textureEntries(const DriverTableBinding& b)
{
    return driverTableQuad(kTextureWords, b.type == kSecondTextureType ? 4 : 0);
}
std::optional<DriverArgumentOffset> BlitFragmentArgumentTable::samplerEntry(const DriverTableBinding&)
{
    return DriverArgumentOffset::make(kSamplerWords, 8);
}
std::optional<DriverArgumentOffset> BlitFragmentArgumentTable::bufferEntry(const DriverTableBinding& b)
{
    switch (argumentIndexOf(b)) {
    case 49: return DriverArgumentOffset::make(kBufferWords, 13);
    case 50: return DriverArgumentOffset::make(kBufferWords, 14);
    case 53: return DriverArgumentOffset::make(kBufferWords, 15);
    // Also taken by bindings without an argument index. This table therefore has a word for every
    // buffer binding, unlike the blit vertex table, which refuses those it doesn't list.
    default: return DriverArgumentOffset::make(kBufferWords, 9);
    }
}
std::optional<std::array<DriverArgumentOffset, 4>> BlitFragmentArgumentTable::driverSlotOffsets(uint32_t)
{
    // The bit is ignored: whichever slot is asked for, the answer is the quad at word 0.
    return driverTableQuad(kArgumentTable, 0);
}
std::optional<std::array<DriverArgumentOffset, 4>> BlitFragmentArgumentTable::driverMaskOffsets(uint32_t)
{
    return driverTableQuad(kArgumentTable, 4);
}
std::optional<DriverArgumentOffset> BlitFragmentArgumentTable::extraOffset(uint32_t)
{
    return DriverArgumentOffset::make(kArgumentTable, 8);
}
DriverTableEntries BlitFragmentArgumentTable::driverArgumentEntries(const DriverArgumentRecord& record)
{
    const std::optional<uint8_t> kind = mappedKind(record);
    if (!kind) return {};
    switch (*kind) {
    case 65: return oneEntry(1);
    case 66: return oneEntry(2);
    case 67: return oneEntry(3);
    case 68: return oneEntry(4);
    case 69: return oneEntry(0);
    case 70: return oneEntry(5);
    case 77: return oneEntry(6);
    case 78: return oneEntry(7);
    // The only indexed kind here: index 0 or no index gives word 8, index 1 gives word 9. The mask
    // keeps a large index from pushing the sum past the largest offset an entry can hold.
    case 79: return oneEntry((8 + indexOf(record)) & DriverArgumentOffset::kMaxOffset);
    case 80: return oneEntry(10);
    case 81: return oneEntry(11);
    case 82: return oneEntry(12);
    default: return {};
    }
}

std::optional<std::array<DriverArgumentOffset, 4>> BlitVertexArgumentTable::textureEntries(const DriverTableBinding&)
{
    return driverTableQuad(kTextureWords, 0);
}
std::optional<DriverArgumentOffset> BlitVertexArgumentTable::samplerEntry(const DriverTableBinding&)
{
    return DriverArgumentOffset::make(kSamplerWords, 4);
}
std::optional<DriverArgumentOffset> BlitVertexArgumentTable::bufferEntry(const DriverTableBinding& b)
{
    // The table has buffer words for these two arguments only.
    switch (argumentIndexOf(b)) {
    case 49: return DriverArgumentOffset::make(kBufferWords, 7);
    case 53: return DriverArgumentOffset::make(kBufferWords, 8);
    // An index of 0, which also stands for a missing one, ends up here, so such a buffer binding
    // is refused too.
    default: return std::nullopt;
    }
}
std::optional<std::array<DriverArgumentOffset, 4>> BlitVertexArgumentTable::driverSlotOffsets(uint32_t)
{
    return driverTableQuad(kArgumentTable, 0);
}
std::optional<std::array<DriverArgumentOffset, 4>> BlitVertexArgumentTable::driverMaskOffsets(uint32_t)
{
    // Slot and mask lookups both answer with the quad at word 0 here, while the fragment table
    // puts its mask quad at word 4.
    return driverTableQuad(kArgumentTable, 0);
}
std::optional<DriverArgumentOffset> BlitVertexArgumentTable::extraOffset(uint32_t)
{
    return DriverArgumentOffset::make(kArgumentTable, 4);
}
DriverTableEntries BlitVertexArgumentTable::driverArgumentEntries(const DriverArgumentRecord& record)
{
    const std::optional<uint8_t> kind = mappedKind(record);
    if (!kind) return {};
    switch (*kind) {
    // Kinds 51 and 52 each take two consecutive words, 0-1 and 2-3; the remaining kinds take one
    // word each.
    case 51: return DriverTableEntries::run(kArgumentTable, 0, 2);
    case 52: return DriverTableEntries::run(kArgumentTable, 2, 2);
    case 67: return oneEntry(7);
    case 69: return oneEntry(6);
    case 71: return oneEntry(8);
    case 103: return oneEntry(9);
    case 104: return oneEntry(10);
    default: return {};
    }
}

// The fast-clear table has no texture, sampler or driver-slot words: such bindings would gather from
// sections that hold none, so they get no entry and the reply is refused.
std::optional<std::array<DriverArgumentOffset, 4>> BlitFastClearVertexArgumentTable::textureEntries(const DriverTableBinding&)
{
    return std::nullopt;
}
std::optional<DriverArgumentOffset> BlitFastClearVertexArgumentTable::samplerEntry(const DriverTableBinding&)
{
    return std::nullopt;
}
std::optional<DriverArgumentOffset> BlitFastClearVertexArgumentTable::bufferEntry(const DriverTableBinding& b)
{
    // The argument index is itself the word number: index 5 gathers from buffer word 5, and a
    // binding without an index from word 0.
    return DriverArgumentOffset::make(kBufferWords, argumentIndexOf(b));
}
std::optional<std::array<DriverArgumentOffset, 4>> BlitFastClearVertexArgumentTable::driverSlotOffsets(uint32_t)
{
    return std::nullopt;
}
std::optional<std::array<DriverArgumentOffset, 4>> BlitFastClearVertexArgumentTable::driverMaskOffsets(uint32_t)
{
    return std::nullopt;
}
std::optional<DriverArgumentOffset> BlitFastClearVertexArgumentTable::extraOffset(uint32_t)
{
    return std::nullopt;
}
DriverTableEntries BlitFastClearVertexArgumentTable::driverArgumentEntries(const DriverArgumentRecord& record)
{
    const std::optional<uint8_t> kind = mappedKind(record);
    if (!kind || *kind != 22) return {};
    const uint32_t n = indexOf(record);
    // The pair lies in the buffer section, so it is spelled out as two words instead of going
    // through `oneEntry`, which always names section 0. With index 3 the record gathers from
    // buffer words 3 and 4.
    return DriverTableEntries::words({DriverArgumentOffset::make(kBufferWords, n).word,
                                      DriverArgumentOffset::make(kBufferWords, n + 1).word});
}

// ---- Blit fragment

uint64_t blitPassControlWord(uint32_t passMask, PassType passType, const _TKCDrawBufferState& drawBuffers)
{
    using L = BlitPassControlWordLayout;
    const bool multisampled = drawBuffers.state.get(_TKCDrawBufferStateInternal::sampleCountPOT) != 0;
    // Pass type 3 depends on the draw buffers: a sample-count field of 0 leaves the switch clear,
    // any other value sets it. Pass type 2 sets it regardless of the sample count.
    const bool triMergeDisable = passType == PassType::Type2 || (passType == PassType::Type3 && multisampled);
    SysRecord<L> r;
    // Values are cut to their field's width before they are stored, so stray high bits are
    // dropped: a pass mask of 0x20001 is stored as 0x1.
    r.set(L::passMask, passMask & L::passMask.maxValue());
    r.set(L::Passtype, static_cast<uint32_t>(passType) & L::Passtype.maxValue());
    r.set(L::TriMergeDisable, triMergeDisable ? 1 : 0);
    return r.word64();
}

// Order matters throughout: the shader words need the finished state's register counts, and the
// resource mask needs the varying-table buffer in its slot. The key is read only at the end, for
// the draw-buffer block behind the pass-control word. A reply that doesn't fit still gets a fully
// constructed object, with the failure recorded in `driverTable.insideTables`.
BlitFragmentProgramVariant::BlitFragmentProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                       const ProgramBindingRemap& remap,
                                                       const BlitFragmentProgramKey& key)
    : ProgramVariant(d, reply, {}, remap)
{
    label.clear();
    buildDriverTableGathers<BlitFragmentArgumentTable>(*this, reply, remap);

    // The state over the placed code, with the ninth slot for the varying-table buffer; finished. (Its
    // construction stays inside its blocks for any reply; a refused one is discarded by the creator.)
    acceptDriverESLReply(ProgramVariantType::BlitFragment, reply, remap);
    esl = std::make_unique<BlitFragmentProgramVariantESLState>(ProgramVariantType::BlitFragment, d, reply,
                                                               std::string(), remap, eslCodeView(), nullptr,
                                                               codeInIndirectCodeHeap());
    esl->resourceSlots = ProgramVariantESLState::kMaxResourceSlots;
    completeUserESLState(*esl);

    using L = BlitFragmentShaderWordsLayout;
    SysRecord<L> words;
    // Reads the encoder's register counts, so it has to follow the completion of the state above.
    // The varying-table fields are filled in further down, once the buffer has an address.
    writeDriverFragmentStateWords(words.bytes, esl->encoder.registerCounts, driverProgramTable(reply).u32(P::kFeedbackBits));

    // The varying tables of the two iteration lists. A second list without any entry counts as absent:
    // table A then lies at the start of the buffer with its count in the lower field.
    const FragmentVaryingInputs inputs = readFragmentVaryingInputs(reply);
    VaryingTableBits tableA, tableB;
    const auto sizeA = BlitFragmentProgramVariantESLState::updateVaryingTable(tableA, inputs.first);
    // An absent second list yields an engaged, zero-sized result. An empty optional would be taken
    // for an overfull table below and refuse a valid reply.
    const auto sizeB = inputs.hasSecondList ? BlitFragmentProgramVariantESLState::updateVaryingTable(tableB, inputs.second)
                                            : std::optional(BlitFragmentProgramVariantESLState::VaryingTableSize{});
    if (!sizeA || !sizeB) {
        // More entries than a table holds: no table is written and the reply is refused.
        driverTable.insideTables = false;
    } else if (const uint64_t bytes = sizeA->tableBytes + sizeB->tableBytes; bytes > 0 && d._heaps) {
        // The state owns the buffer, so it lives as long as the slot that refers to it. Without
        // table bytes or without heaps this branch is skipped and `varyingTableAddress` stays 0.
        HeapBlock& buffer = esl->varyingBuffer;
        buffer.allocate(d._heaps->code(), bytes);
        // Without a CPU mapping nothing is published: the slot, the address and the counts are all
        // left unset together, so the words never point at an unwritten table.
        if (auto* cpu = static_cast<uint8_t*>(buffer.allocation.cpuAddress)) {
            static_assert(std::endian::native == std::endian::little, "the tables' words are little-endian");
            esl->resources[kVaryingTableSlot] = buffer.allocation.chunk;
            varyingTableAddress = buffer.allocation.gpuAddress;
            // Table B goes first and table A directly behind it. If B took 16 bytes and A 32, A
            // would start at byte 16 of a 48-byte buffer.
            std::memcpy(cpu, tableB.words.data(), sizeB->tableBytes);
            std::memcpy(cpu + sizeB->tableBytes, tableA.words.data(), sizeA->tableBytes);
            const uint32_t counts = FragmentProgramVariantESLState::varyingCountsWord(sizeA->entries, sizeB->entries);
            using C = VaryingCountsLayout;
            // The packed counts are split into the two fields that share word 1 with the high
            // address bits, so they are set one by one rather than as a whole word.
            words.set(L::lowerCount, recordField32<C>(counts, C::lowerCount));
            words.set(L::upperCount, recordField32<C>(counts, C::upperCount));
            // The address is split over two words. For 0x123456780 the high field takes 0x1 and
            // the low field 0x8D159E0, which reads as 0x23456780 once placed at bit 2. Bits 0 and
            // 1 are not stored, so the buffer must be 4-byte aligned.
            words.set(L::varyingTableAddressHigh, (varyingTableAddress >> 32) & L::varyingTableAddressHigh.maxValue());
            // The mask also removes the bits from 32 up, which the shift leaves above the 30-bit
            // field and which the high field already holds.
            words.set(L::varyingTableAddressLow, (varyingTableAddress >> 2) & L::varyingTableAddressLow.maxValue());
        }
    }
    // Taken after both outcomes above; without a buffer the words carry no varying-table address.
    fragmentShaderWords = words.words32();
    // Comes after slot 8 has been filled; a mask built earlier would miss the varying-table
    // buffer.
    esl->buildUniqueResourceMask();

    {
        const SpillRegisterBytes bytes = driverProgramSpillRegisterBytes(spill_buffer_bytes, binding_value_31, binding_value_38);
        spillParams = computeFragmentSpillParams(bytes.temporary, bytes.interface);
    }

    writeDriverArgumentEntries<BlitFragmentArgumentTable>(*this, reply);
    // Follows the driver-argument entries, so that the published sizes cover them.
    finalizeGatherSizes(remap);

    uint32_t passMask = 0;
    PassType passType = PassType::Type0;
    bool firstFlag = false, secondFlag = false;
    // The mask and pass type come back through the reference parameters and feed the control word
    // on the next line.
    getShaderPassInfo(key.block, reply, 0, passMask, passType, firstFlag, secondFlag);
    passControlWord = blitPassControlWord(passMask, passType, key.block);
    fixedControlWord = kFixedControlWord;
}

BlitFragmentProgramVariant::~BlitFragmentProgramVariant()
{
    // The state returns the varying-table buffer before its own blocks.
    esl.reset();
}

// ---- Vertex programs

std::vector<VertexOutputRecord> readVertexOutputRecords(const TKCMetadataTable& stage)
{
    // Sized from the vector's length up front, so record i always corresponds to output i and an
    // empty vector gives an empty result.
    std::vector<VertexOutputRecord> records(stage.vectorLength(TKCMetadata::Stage::kOutputs, 4));
    for (size_t i = 0; i < records.size(); ++i) {
        const TKCMetadataTable o = stage.tableAt(TKCMetadata::Stage::kOutputs, i);
        VertexOutputRecord& r = records[i];
        // Any non-zero byte counts as present. The other fields are read either way, so a record
        // that isn't present may still carry values.
        r.present = o.i8(VO::kPresent) != 0;
        r.first = o.u32(VO::kFirst);
        r.second = o.u32(VO::kSecond);
        r.kind = o.i8(VO::kKind);
    }
    return records;
}

// Leaves `esl` null. The derived constructor has to create the state before it calls
// `writeVertexShaderWords` or `placeVaryingWords`, since both dereference it.
DriverVertexProgramVariant::DriverVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                       const ProgramBindingRemap& remap,
                                                       const VsStateConfigGen3& config)
    : ProgramVariant(d, reply, {}, remap), vertexState(config)
{
    label.clear();
}

DriverVertexProgramVariant::~DriverVertexProgramVariant()
{
    // The varying-words block goes first, then the state-load state, then the sections.
    releaseVsStateRecord(varyingWords, false);
    // A plain pointer that owns nothing; it is cleared once the block it belongs to has been
    // released.
    varyingWordsResource = nullptr;
    esl.reset();
}

void DriverVertexProgramVariant::writeVertexShaderWords(uint32_t selector)
{
    vertexShaderWords = vertexShaderStateRecord(esl->encoder.registerCounts[0], esl->encoder.registerCounts[1],
                                                vertexState, selector);
}

void DriverVertexProgramVariant::computeSpillParams()
{
    // The figures are worked out against the vertex spill buffer the device holds at this moment
    // and are not recomputed here if it changes later. The fragment figures, by contrast, come
    // from the register bytes alone.
    const SpillInfoGen4 spill(*device, device->_vertexSpillBuffer.get());
    const SpillRegisterBytes bytes = driverProgramSpillRegisterBytes(spill_buffer_bytes, binding_value_31, binding_value_38);
    spillParams = computeVertexSpillParams(spill, bytes.temporary, bytes.interface);
}

void DriverVertexProgramVariant::placeVaryingWords(const VsStateCounts& counts)
{
    // Fills the block, its resource and its address together through the last three arguments.
    // Because slot 1 changes on the next line, the caller has to build the unique resource mask
    // again afterwards.
    placeVsStateRecord(*device, vsStateRecord(counts, {}), varyingWords, varyingWordsResource, varyingWordsAddress);
    esl->resources[1] = varyingWordsResource;
}

BlitVertexProgramVariant::BlitVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                   const ProgramBindingRemap& remap, const VsStateConfigGen3& config,
                                                   const BlitVertexProgramKey&)
    : DriverVertexProgramVariant(d, reply, remap, config)
{
    // The gathers are set up before the state and without it; the steps after `makeDriverESLState`
    // depend on `esl`.
    buildDriverTableGathers<BlitVertexArgumentTable>(*this, reply, remap);
    // The state over the placed code (code resources in slots 2-5), finished.
    esl = makeDriverESLState(ProgramVariantType::BlitVertex, reply, remap);
    writeVertexShaderWords(kBlitVertexWordsSelector);
    esl->buildUniqueResourceMask();
    computeSpillParams();
    writeDriverArgumentEntries<BlitVertexArgumentTable>(*this, reply);
    finalizeGatherSizes(remap);
    outputSelectWord = vsStateWord(vertexState);

    const TKCMetadataTable stage = linkRootTable(reply, TKCMetadata::LinkRoot::kStage);
    // The varying counts come from the link table's stage entry, the same table that supplies the
    // output records below.
    placeVaryingWords(vertexSubTableCounts(stage.table(TKCMetadata::Stage::kVaryings)));
    outputRecords = readVertexOutputRecords(stage);
    // Second build: slot 1 received the varying-words resource only after the first one, which
    // therefore doesn't include it.
    esl->buildUniqueResourceMask();
}

BlitVertexProgramVariant::~BlitVertexProgramVariant()
{
    // Runs before the base destructor, so the records are gone by the time the varying-words block
    // and the state are released.
    outputRecords.clear();
}

// Follows the blit vertex sequence with three differences: the argument masks are merged into the
// state before its first resource mask, no output records are read, and the varying words are
// built from default counts.
BlitVertexFastClearProgramVariant::BlitVertexFastClearProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                     const ProgramBindingRemap& remap,
                                                                     const VsStateConfigGen3& config)
    : DriverVertexProgramVariant(d, reply, remap, config)
{
    buildDriverTableGathers<BlitFastClearVertexArgumentTable>(*this, reply, remap);
    esl = makeDriverESLState(ProgramVariantType::BlitFastClearVertex, reply, remap);
    writeVertexShaderWords(kBlitVertexWordsSelector);
    // The argument masks and dirty bits as every vertex-stage state ends its construction.
    mergeVertexArgumentMasks(*esl, remap.argumentMaskMergeFlags,
                             driverProgramTable(reply).vectorLength(P::kStateLoadEntries, 4) > 0);
    esl->buildUniqueResourceMask();
    computeSpillParams();
    // Through this table only records of kind 22 add entries; other kinds are passed over without
    // refusing the reply.
    writeDriverArgumentEntries<BlitFastClearVertexArgumentTable>(*this, reply);
    finalizeGatherSizes(remap);
    outputSelectWord = vsStateWord(vertexState);
    // Default counts: this program takes no varying counts from the reply, yet the block is still
    // placed so that slot 1 and the address word are filled as for the blit vertex program.
    placeVaryingWords({});
    // Repeated for the same reason as in the blit vertex program: slot 1 was filled after the
    // first build.
    esl->buildUniqueResourceMask();
}

}  // namespace Tarn
