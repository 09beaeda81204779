/*
 * Turns a compiler reply and a binding remap into the program that loads a variant's constant
 * registers, with the memory and masks that go with it. isReplyValid refuses replies whose ranges
 * do not fit; the constructor then places the constant block, gathers the argument masks, encodes
 * the loads and fills the load-shader record, and finish closes the encoder later. The block must
 * be placed before the loads are encoded, because its addresses are written into them. A state
 * owns its heap blocks unless it was filled by copySharedFrom, so a source must outlive its shared
 * copies.
 */
#include "programs/state_load/program_variant_esl_state.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "isa/esl_builder.h"
#include "isa/quill_copy.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "linker/tarn_link_info.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/gantry/resource.h"
#include "programs/stage_runtime_update.h"
#include "programs/state_load/state_load_ranges.h"
#include "programs/variants/program_variant.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace ML = TKCMetadata::ModuleLink;
namespace SLE = TKCMetadata::StateLoadEntry;
namespace CSB = TKCMetadata::ConstantSamplerBinding;
namespace CC = TKCMetadata::ConstantCalculation;
namespace SB = TKCMetadata::SpecialBinding;
namespace B = TKCMetadata::Binding;
using Builder = ESLStateLoadEncoderGen2::EslBuilder;
using UniformData = ProgramVariantESLState::UniformData;
using StateLoadRanges::forEachRun;
using StateLoadRanges::HalfCursor;
using StateLoadRanges::lastBufferOf;

// State-load entry kinds.
constexpr uint8_t kEntryDriverArguments = 0;
// Counts, starts and destinations of entries are in 32-bit registers. An address takes two of
// them, so the code for this kind halves the start and the count to get buffer indices.
constexpr uint8_t kEntryBufferAddresses = 3;
constexpr uint8_t kEntryBufferContents = 5;
constexpr uint8_t kEntryConstantData = 6;
constexpr uint8_t kEntryConstantSamplerArea = 7;
// The kinds without a constant here (1, 2, 4, 8 and those above 9) load nothing: isReplyValid lets
// them through without a register check and setupDirectESL skips them.
constexpr uint8_t kEntryConstantBlockAddress = 9;

// Bind-point groups (bits 20-31 of a bind point or remap entry).
constexpr uint32_t kConstantSamplerGroup = 0x004;
// Remapped buffers of this group are read from shader constant space, so buffersResolve does not
// ask for a buffer argument for them.
constexpr uint32_t kSceneConstantGroup = 0x009;

constexpr uint64_t kCodeAddressMask = 0x0000FFFFFFFFFFFFull;  // bits 0-47 of the code address word
constexpr uint32_t kCodeEntryAlignment = 64;                   // the header's code address is 64-byte aligned
// The register classes of the builder's copies into constant registers (the filler copies use its form).
constexpr uint32_t kConstant32Class = 1;
constexpr uint32_t kGeneral32Class = 3;
// Constant registers a program can address: the copies into them name 16-bit halves 0 to 0x1FF.
constexpr uint64_t kConstantRegisterLimit = 256;

TKCMetadataTable loadRoot(const TKCDeserializedReply& reply)
{
    return TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes());
}
TKCMetadataTable loadTable(const TKCDeserializedReply& reply)
{
    return loadRoot(reply).table(TKCMetadata::LinkRoot::kModuleLink);
}

uint32_t groupOf(uint32_t word) { return recordField32<BindPointGroupLayout>(word, BindPointGroupLayout::group); }
uint32_t numberOf(uint32_t word) { return recordField32<BindPointGroupLayout>(word, BindPointGroupLayout::number); }
uint32_t layoutIndexOf(uint32_t word) { return recordField32<BindPointLayout>(word, BindPointLayout::layoutIndex); }

// An empty or reversed range counts as 0; a plain subtraction would wrap to a huge length.
uint32_t rangeLength(const ProgramBindingRemap::Range& r) { return r.end > r.first ? r.end - r.first : 0; }
uint64_t roundUp32(uint64_t x) { return (x + 31) & ~uint64_t{31}; }
// Widened to 64 bits so that the + 3 cannot wrap: 5 gives 2, and 0xFFFFFFFF gives 0x40000000 where
// 32-bit arithmetic would give 0.
uint32_t quarterRoundedUp(uint32_t x) { return static_cast<uint32_t>((uint64_t{x} + 3) / 4); }

// Bit p of a mask for a bind point p: word 0 when bits 6-19 of p are clear, else word 1.
void setBindPoint(ArgumentMask128& mask, uint32_t p)
{
    // Bits 20 and up do not take part, so 0x100005 sets the same bit as 5. Bind point 70 sets bit
    // 6 of word 1; as word 1 takes everything from 64 up, 134 lands on that bit too.
    mask[(p & 0xFFFC0u) == 0 ? 0 : 1] |= uint64_t{1} << (p & 63);
}
// Bit L of a mask for the layout index L of a negative bind point: word 0 for L below 64, else word 1.
void setLayoutIndex(ArgumentMask128& mask, uint32_t p)
{
    // Uses the layout index field alone, not the number: layout index 70 sets bit 6 of word 1.
    const uint32_t l = layoutIndexOf(p);
    mask[l < 64 ? 0 : 1] |= uint64_t{1} << (l & 63);
}

// The sign tells the two forms apart for the callers: a negative value is marked by its layout
// index, any other by its bind point.
int32_t bindPointOf(const TKCMetadataTable& t, unsigned field) { return static_cast<int32_t>(t.u32(field)); }

// The sizes of a reply's constant block (bytes).
struct BlockSizes {
    // The block's parts in order: constant data (a), constant-sampler area (s), padding (p), load
    // list (w). k is the unpadded data size and stays out of total(), as a already covers it. With
    // k = 40, s = 16 and 4 load-list words: a = 64, p = 96 - 80 = 16, w = 32, total 128.
    uint64_t k = 0, a = 0, s = 0, p = 0, w = 0;
    uint64_t total() const { return a + s + p + w; }
    BlockSizes(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap)
    {
        const TKCMetadataTable binding = driverProgramTable(reply);
        k = binding.vectorLength(P::kConstantData, 1);
        s = binding.u32(P::kConstantSamplerAreaSize);
        w = 8 * uint64_t{remap.loadListWords};
        // The data is padded to 32 bytes just when a sampler area follows it. With k = 40, no area
        // and 4 list words, a stays 40 and the padding below is 64 - 40 = 24.
        a = s ? roundUp32(k) : k;
        // Brings the load list to a 32-byte offset in the block. It is 0 when there is no list or
        // when the list already starts on such an offset.
        p = w ? roundUp32(a + s) - (a + s) : 0;
    }
};

template <class F>
void forEachChunk(const UniformData& record, HalfCursor& cursor, F&& f)
{
    // Splits a record into pieces of at most four registers, the width one load takes. A record of
    // 6 registers at register 10 becomes 4 at 10 with the record's value and 2 at 14 with the
    // value plus 16.
    uint64_t r = record.destination;
    uint64_t v = record.source.value;
    uint32_t remaining = record.count;
    while (remaining) {
        const uint32_t w = std::min<uint32_t>(remaining, 4);
        const uint32_t mask = cursor.maskOf(r, w);
        f(static_cast<uint32_t>(r), w, v, mask, cursor.halfOffset);
        // Each set bit of the mask moves the offset on by 2. The cursor is the caller's and lives
        // on from record to record, so the offsets handed out depend on the records being walked
        // in the same order in which the halves were laid out.
        cursor.halfOffset += 2 * static_cast<uint32_t>(std::popcount(mask));
        r += w;
        v += 4 * uint64_t{w};
        remaining -= w;
    }
}

// A filler: the copy `loadImmediate` makes of its temporary into a constant register, without the
// immediate load before it.
bool appendFiller(ESLStateLoadEncoderGen2& encoder, uint32_t reg)
{
    auto c = TarnQuillInstruction_COPY::templateRecord();
    // The destination is counted in 16-bit halves, hence the doubling: register 255 is half 510.
    c.destination = ESLInstructionEncoderGen3::Register{2 * reg, kConstant32Class, 8}.operand();
    c.source = ESLInstructionEncoderGen3::Register{0, kGeneral32Class, 8}.operand();
    c.controlMask = 0;
    return encoder.append(c);
}

// The fillers of the gap [e, d) before a record at d: the registers in the group of e - 1 (none before
// the first record) or of d.
void appendGapFillers(ESLStateLoadEncoderGen2& encoder, uint64_t e, uint64_t d, bool first)
{
    // Registers between the two groups get no filler. With the last record ending at 6 and the
    // next starting at 13, the fillers are 6 and 7 (the group of 5) and 12 (the group of 13); 8 to
    // 11 are left alone. With no record before it, a start at 6 gives 4 and 5. If d is not past e,
    // nothing is written.
    for (uint64_t reg = e; reg < d; ++reg) {
        const bool groupOfPrevious = !first && e > 0 && reg / 4 == (e - 1) / 4;
        if (groupOfPrevious || reg / 4 == d / 4) appendFiller(encoder, static_cast<uint32_t>(reg));
    }
}

}  // namespace

// ---- argument tables

namespace {

using Table = StateLoadArgumentTable;
using T = ProgramVariantType;
using Rule = Table::BufferRule;
using Default = Table::DefaultEntry;
using Points = Table::BindPoints;

// Bind points 47, 48 and 52 (vertex-like user stages), 42, 43 and 47 (compute): the driver buffers an
// indirect texture reads through.
constexpr Points kVertexIndirectTexture{{47, 48, 52}, 3}, kComputeIndirectTexture{{42, 43, 47}, 3};
// readMasks leaves these bind points out of both the buffer mask and the buffer dependency mask.
constexpr Points kVertexExcluded{{49, 50, 53}, 3}, kComputeExcluded{{44, 45, 48}, 3};
constexpr Points kNone{};
// The count, not a zero entry, ends the list, so bind point 0 can be listed, as several driver
// tables do.
constexpr Points only(uint8_t a) { return {{a, 0, 0}, 1}; }
constexpr Points two(uint8_t a, uint8_t b) { return {{a, b, 0}, 2}; }

// For these stages the indirect slot must be 44 plus the driver-buffer offset, which the assertion
// below checks: 44 - 26 = 18 for vertex, object and mesh, 44 + 128 = 172 for compute, 44 - 25 = 19
// for fragment.
constexpr Table userTable(T type, uint32_t slots, int32_t offset, uint32_t indirect, Points textures, uint8_t sampler,
                          Points excluded)
{
    return {.type = type, .resourceSlots = slots, .hasUserArguments = true, .bufferRule = Rule::SourceIndex,
            .driverBufferOffset = offset, .indirectUserBufferSlot = indirect, .indirectTextureBindPoints = textures,
            .indirectSamplerBindPoints = only(sampler), .excludedBufferBindPoints = excluded};
}
// A driver program's table: one buffer argument for every user-buffer record, which indirect loads use too.
constexpr Table driverTable(T type, uint32_t argument, Points textures, Points samplers, Points excluded)
{
    // The fixed argument doubles as the indirect slot, so a table built here meets the
    // bind-point-44 assertion whatever argument it is given.
    return {.type = type, .bufferRule = Rule::Fixed, .fixedBufferArgument = argument, .indirectUserBufferSlot = argument,
            .indirectTextureBindPoints = textures, .indirectSamplerBindPoints = samplers,
            .excludedBufferBindPoints = excluded};
}

constexpr Table kVertexTable = userTable(T::Vertex, 8, -26, 18, kVertexIndirectTexture, 52, kVertexExcluded);
constexpr Table kObjectTable = userTable(T::Object, 8, -26, 18, kVertexIndirectTexture, 52, kVertexExcluded);
constexpr Table kMeshTable = userTable(T::Mesh, 8, -26, 18, kVertexIndirectTexture, 52, kVertexExcluded);
constexpr Table kComputeTable = userTable(T::Compute, 8, 128, 172, kComputeIndirectTexture, 47, kComputeExcluded);
constexpr Table kFragmentTable = userTable(T::Fragment, 9, -25, 19, kVertexIndirectTexture, 52, kVertexExcluded);

// The driver programs: pass-through and background object read user buffer 0, end of tile and tile
// dispatch driver buffer 0x1fffffff, the clear-visibility table's two programs driver buffer 0.
constexpr Table kPassthroughVertexTable = driverTable(T::PassthroughVertex, 0x20000000, only(0), only(0), kNone);
constexpr Table kBackgroundObjectTable =
    driverTable(T::BackgroundObject, 0x20000000, two(0, 52), only(52), kVertexExcluded);
// The fixed argument equals kNoEntry here, yet buffersResolve does not refuse the program, because
// it tests just the tables that map by bind point.
constexpr Table kEndOfTileTable = driverTable(T::EndOfTile, Table::kNoEntry, only(0), only(0), kNone);
constexpr Table kClearVisibilityVertexTable = driverTable(T::ClearVisibilityVertex, 0, only(0), only(0), kNone);
constexpr Table kDummyFeedbackFragmentTable = driverTable(T::DummyFeedbackFragment, 0, only(0), only(0), kNone);
constexpr Table kTileDispatchVertexTable = driverTable(T::TileDispatchVertex, Table::kNoEntry, only(0), only(0), kNone);

// The blit programs and intersection functions: bind point b to an entry of the argument table.
constexpr Table kBlitFragmentTable{.type = T::BlitFragment, .resourceSlots = 9, .bufferRule = Rule::BindPoint,
                                   .mappedEntries = {{{49, 13}, {50, 14}, {53, 15}}}, .mappedEntryCount = 3,
                                   .defaultEntry = Default::Entry, .defaultEntryValue = 9,
                                   .indirectUserBufferSlot = 0x20000009, .indirectTextureBindPoints = two(0, 52),
                                   .indirectSamplerBindPoints = only(52), .excludedBufferBindPoints = kVertexExcluded};
// Bind points other than 49 and 53 have no entry, so buffersResolve refuses a reply that reads a
// buffer through one of them. Bind point 44 is among them, which is why the indirect slot is
// kNoEntry.
constexpr Table kBlitVertexTable{.type = T::BlitVertex, .resourceSlots = 9, .bufferRule = Rule::BindPoint,
                                 .mappedEntries = {{{49, 7}, {53, 8}, {}}}, .mappedEntryCount = 2,
                                 .defaultEntry = Default::None, .indirectUserBufferSlot = Table::kNoEntry,
                                 .indirectTextureBindPoints = two(0, 52), .indirectSamplerBindPoints = only(52),
                                 .excludedBufferBindPoints = kVertexExcluded};
// The mapped entries go before the default: bind point 44 is listed with 20, so its argument is
// 0x20000000 + 20 = 0x20000014, while an unlisted bind point b gets entry b + 16.
constexpr Table kBlitComputeTable{.type = T::BlitCompute, .bufferRule = Rule::BindPoint,
                                  .mappedEntries = {{{44, 20}, {45, 21}, {48, 22}}}, .mappedEntryCount = 3,
                                  .defaultEntry = Default::BindPointPlus, .defaultEntryValue = 16,
                                  .indirectUserBufferSlot = 0x20000014, .indirectTextureBindPoints = two(0, 47),
                                  .indirectSamplerBindPoints = only(47), .excludedBufferBindPoints = kComputeExcluded};
constexpr Table kBlitFastClearVertexTable{.type = T::BlitFastClearVertex, .bufferRule = Rule::BindPoint,
                                          .defaultEntry = Default::BindPointPlus, .defaultEntryValue = 0,
                                          .indirectUserBufferSlot = 0x2000002C, .indirectTextureBindPoints = two(0, 52),
                                          .indirectSamplerBindPoints = only(52), .excludedBufferBindPoints = kNone};
// No bind point is mapped, so 44 takes the default 44 + 51 = 95, which gives the indirect slot
// 0x2000005F.
constexpr Table kIntersectionTable{.type = T::Intersection, .hasUserArguments = true, .bufferRule = Rule::BindPoint,
                                   .defaultEntry = Default::BindPointPlus, .defaultEntryValue = 51,
                                   .indirectUserBufferSlot = 0x2000005F, .indirectTextureBindPoints = two(0, 41),
                                   .indirectSamplerBindPoints = only(41), .excludedBufferBindPoints = only(42)};

// Every table's indirect user-buffer loads go through the identifier of bind point 44.
constexpr const Table* kTables[] = {
    &kVertexTable,       &kObjectTable,        &kMeshTable,         &kComputeTable,
    &kFragmentTable,     &kPassthroughVertexTable, &kBackgroundObjectTable, &kEndOfTileTable,
    &kClearVisibilityVertexTable, &kDummyFeedbackFragmentTable, &kTileDispatchVertexTable, &kBlitFragmentTable,
    &kBlitVertexTable,   &kBlitComputeTable,   &kBlitFastClearVertexTable, &kIntersectionTable,
};
// Walks the list of tables, so a new table must be added to kTables to be checked here and to be
// found by forType.
constexpr bool indirectSlotsAreBindPoint44()
{
    for (const Table* t : kTables)
        if (t->indirectUserBufferSlot != t->bufferArgument(44)) return false;
    return true;
}
// Stops the build when a table's offset, default or mapping is changed without its indirect slot.
static_assert(indirectSlotsAreBindPoint44());

}  // namespace

const StateLoadArgumentTable& StateLoadArgumentTable::forType(ProgramVariantType type)
{
    for (const Table* t : kTables)
        if (t->type == type) return *t;
    // A type without a table of its own gets the vertex table, so the returned reference is valid
    // for any type.
    return kVertexTable;
}

// ---- the execute-indirect sub-state

ExecuteIndirectState::ExecuteIndirectState() : loadShader(ESLInstructionEncoderGen3::LoadShader::templateRecord()) {}

ExecuteIndirectState::~ExecuteIndirectState()
{
    wordMap.clear();
    gathers.clear();
}

// ---- ordering

void ProgramVariantESLState::sortUniformData(std::vector<UniformData>& records)
{
    // setupDirectESL relies on the result running by rising destination register. std::sort is not
    // stable: records that compare equal may come out in either order.
    std::sort(records.begin(), records.end());
}

// ---- validity

bool ProgramVariantESLState::isReplyValid(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                          ProgramVariantType type)
{
    // Run before construction. The constructor repeats the range tests but just leaves out what
    // does not fit, so a reply that skipped this check would give a program with missing loads
    // instead of an error.
    if (!buffersResolve(reply, remap, type)) return false;
    // Tables without user arguments attach the constant-calculation program during construction: its
    // range must lie inside the code section and start on a code unit (a branch cannot reach an odd
    // address).
    if (!StateLoadArgumentTable::forType(type).hasUserArguments &&
        driverProgramTable(reply).vectorLength(P::kConstantCalculation, 4) > 0) {
        const uint64_t codeBytes = reply.section(TKCDeserializedReply::kSlotCode).bytes().size();
        const uint64_t start = loadTable(reply).u32At(ML::kConstantCalculationOffsets, 0);
        // The main entry offset doubles as the end of the constant-calculation program, so that
        // program lies before the main code. The end is compared with the code size just when it
        // is past the start.
        const uint64_t end = loadTable(reply).u32(ML::kLoadValue6);
        if (start % 2 != 0 || start > codeBytes || (end > start && end > codeBytes)) return false;
    }
    const TKCMetadataTable binding = driverProgramTable(reply);
    const BlockSizes sizes(reply, remap);
    // One chunk of the heaps holds the whole block.
    if (sizes.total() > Heap<true>::kMaxChunkSize) return false;
    // The load-shader header names the main entry in 64-byte units, inside the code.
    const uint32_t entry = loadTable(reply).u32(ML::kLoadValue6);
    // Offset 0 passes even with an empty code section; any other offset must be a multiple of 64
    // and lie before the end of the code.
    if (entry % kCodeEntryAlignment != 0 || (entry != 0 && entry >= reply.section(TKCDeserializedReply::kSlotCode).size))
        return false;

    // Constant-sampler bindings (read only when the area exists).
    const size_t samplerRecords = loadTable(reply).vectorLength(ML::kConstantSamplers, 4);
    if (sizes.s) {
        const size_t bindings = binding.vectorLength(P::kConstantSamplerBindings, 4);
        for (size_t i = 0; i < bindings; ++i) {
            const TKCMetadataTable b = binding.tableAt(P::kConstantSamplerBindings, i);
            if (!b.has(CSB::kKind)) continue;
            const auto kind = static_cast<uint8_t>(b.i8(CSB::kKind));
            uint64_t bytes = 0, at = 0;
            if (kind == CSB::kKindBindlessIndex) {
                bytes = 4;
                // Slots are counted in units of the kind: 4 bytes for an index, 8 for a sampler
                // word.
                at = 4 * uint64_t{b.u32(CSB::kSlot)};
            } else if (kind == CSB::kKindSamplerWord) {
                // Custom border colours widen the entry to 24 bytes but not the slot unit. Slot 3
                // starts at byte 24 either way and needs an area of 48 bytes with them, 32
                // without.
                bytes = remap.customBorderColorSamplers ? 24 : 8;
                at = 8 * uint64_t{b.u32(CSB::kSlot)};
            } else {
                continue;
            }
            // The record index is tested as well as the byte range, since placeConstantBlock looks
            // the descriptor up by it.
            if (b.u32(CSB::kRecord) >= samplerRecords || at + bytes > sizes.s) return false;
        }
    }

    // State-load entries: their ranges inside the lists and areas they read and the constant registers.
    const size_t entries = binding.vectorLength(P::kStateLoadEntries, 4);
    for (size_t i = 0; i < entries; ++i) {
        const TKCMetadataTable e = binding.tableAt(P::kStateLoadEntries, i);
        const auto kind = static_cast<uint8_t>(e.i8(SLE::kKind));
        // Held in 64 bits so that sums of two 32-bit fields, such as s + n, cannot wrap and slip
        // under a limit.
        const uint64_t n = e.u32(SLE::kCount), d = e.u32(SLE::kDestination), s = e.u32(SLE::kStart);
        bool produces = true;
        switch (kind) {
        case kEntryDriverArguments:
            // An entry with a count of 0 passes whatever its start is, because no load is made for
            // it.
            if (n && s + n > remap.driverArgumentRemap.size()) return false;
            break;
        case kEntryBufferAddresses:
            if (n && lastBufferOf(s, n) >= remap.bufferRemap.size()) return false;
            break;
        case kEntryConstantData:
            if (n && 4 * (s + n) > sizes.a) return false;
            break;
        case kEntryConstantSamplerArea:
            if (n && 4 * (s + n) > sizes.s) return false;
            break;
        case kEntryBufferContents:
        case kEntryConstantBlockAddress: break;
        default: produces = false;
        }
        // Addresses are written in pairs, so an odd count is rounded up: n = 3 fills 4 registers.
        // With d = 253 that ends at 257 and is refused, though d + n would be just 256.
        const uint64_t registers = kind == kEntryBufferAddresses ? 2 * ((n + 1) / 2) : n;
        if (produces && d + registers > kConstantRegisterLimit) return false;
    }
    return true;
}

bool ProgramVariantESLState::buffersResolve(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                            ProgramVariantType type)
{
    const StateLoadArgumentTable& t = StateLoadArgumentTable::forType(type);
    // Tables with the other two rules are accepted without a look at the entries: this check is
    // about bind points that a mapped table has no entry for.
    if (t.bufferRule != StateLoadArgumentTable::BufferRule::BindPoint) return true;
    auto resolves = [&](uint32_t index) { return t.bufferArgument(index) != StateLoadArgumentTable::kNoEntry; };
    const TKCMetadataTable binding = driverProgramTable(reply);
    const size_t entries = binding.vectorLength(P::kStateLoadEntries, 4);
    for (size_t i = 0; i < entries; ++i) {
        const TKCMetadataTable e = binding.tableAt(P::kStateLoadEntries, i);
        const auto kind = static_cast<uint8_t>(e.i8(SLE::kKind));
        const uint64_t n = e.u32(SLE::kCount), s = e.u32(SLE::kStart);
        if (!n) continue;
        if (kind == kEntryBufferContents) {
            const uint32_t bindPoint = e.u32(SLE::kBindPoint);
            uint32_t slot = 0;
            // An intersection remap reaches a buffer without an SCS slot through the indirect table.
            const bool indirect = remap.isIntersection && !IntersectionArgumentTable::remapIntersectionBindPointToScs(bindPoint, slot);
            // This buffer has a slot in shader constant space, so no buffer argument is needed for
            // it.
            if (remap.isIntersection && !indirect) continue;
            // Cut to a byte because setupDirectESL keeps the bind point in a byte-sized index; the
            // test has to see the same value as the load.
            if (indirect ? t.indirectUserBufferSlot == StateLoadArgumentTable::kNoEntry
                         : !resolves(static_cast<uint8_t>(bindPoint)))
                return false;
        } else if (kind == kEntryBufferAddresses) {
            const uint64_t size = remap.bufferRemap.size();
            const uint64_t firstBuffer = s / 2;
            // isReplyValid calls this method before it has checked the entry ranges, so the count
            // is cut to the list here; without that the walk below could run past its end.
            const uint64_t count = firstBuffer >= size ? 0 : std::min((n + 1) / 2, size - firstBuffer);
            bool ok = true;
            forEachRun(remap.bufferRemap, firstBuffer, count, [&](uint64_t, uint64_t, uint32_t first) {
                const uint32_t group = groupOf(first);
                // Group 0 is read from the gather buffer and the scene-constant group from shader
                // constant space, so neither needs a buffer argument. For any other group the low
                // byte is the bind point to resolve.
                if (group != 0 && group != kSceneConstantGroup && !resolves(group & 0xFF)) ok = false;
            });
            if (!ok) return false;
        }
    }
    return true;
}

// ---- construction

ProgramVariantESLState::ProgramVariantESLState(ProgramVariantType type, const ProgramVariant& variant)
    : stateLoadEncoder(std::make_unique<ESLStateLoadEncoderGen2>(type)), encoder(*stateLoadEncoder)
{
    // The same slot counts as in the argument tables: 9 for fragment, blit fragment and blit
    // vertex, 8 for the rest. Nothing is loaded or allocated by this form; it takes the variant's
    // two register counts as they are.
    resourceSlots = (type == ProgramVariantType::Fragment || type == ProgramVariantType::BlitFragment ||
                     type == ProgramVariantType::BlitVertex)
                        ? 9
                        : 8;
    encoder.registerCounts[0] = variant.registerCounts[0];
    encoder.registerCounts[1] = variant.registerCounts[1];
}

ProgramVariantESLState::ProgramVariantESLState(ProgramVariantType type, Device& device_, const TKCDeserializedReply& reply,
                                               const std::string& name, const ProgramBindingRemap& remap,
                                               BufferView<unsigned char> code_, const USCProfileControlGen1* profile,
                                               bool useIndirectCommandBufferHeap_, bool, bool)
    : stateLoadEncoder(std::make_unique<ESLStateLoadEncoderGen2>(type)), encoder(*stateLoadEncoder), code(code_),
      device(&device_), useIndirectCommandBufferHeap(useIndirectCommandBufferHeap_),
      hasUserArguments(StateLoadArgumentTable::forType(type).hasUserArguments),
      _table(&StateLoadArgumentTable::forType(type))
{
    // The member values copied below must be set before writeLoadShaderRecord runs, which reads
    // the main entry offset, the register and spill figures and the two word counts from the
    // members, not from the reply.
    resourceSlots = _table->resourceSlots;
    const TKCMetadataTable binding = driverProgramTable(reply);
    const TKCMetadataTable load = loadTable(reply);

    // Copied values.
    mainEntryOffset = load.u32(ML::kLoadValue6);
    loadField1 = load.u32(ML::kModuleId);
    loadString7 = std::string(load.string(ML::kLinkName));
    loadString38 = std::string(load.string(ML::kRequestHash));
    loadString2 = std::string(load.string(ML::kTypeName));
    variantName = name;
    loadFlag18 = load.flag(ML::kEmitCompiledEvent);
    const TKCMetadataTable info = loadRoot(reply).table(TKCMetadata::LinkRoot::kStage);
    loadInfoField3 = info.u32(TKCMetadata::Stage::kOutputWordsA);
    loadInfoField4 = info.u32(TKCMetadata::Stage::kOutputWordsB);
    customBorderColorSamplers = remap.customBorderColorSamplers;
    backendField36 = binding.u32(P::kPerInvocationSizeA);
    backendField39 = binding.u32(P::kPerInvocationSizeB);
    backendField31 = binding.u32(P::kThreadInvariantSpills);
    // The loader's extra spill bytes are added here once, so the load-shader record and later
    // readers of the member see the sum.
    spillBufferBytes = binding.u32(P::kSpillBytes) + DynamicLoader::getAdditionalSpillBufferBytes();
    loadShaderWordB = backendField31;
    temporaryRegisterCount = binding.u32(P::kTemporaryRegisters);
    iprBufferBytes = binding.u32(P::kInterfaceRegisters);
    backendField37 = binding.u32(P::kBindingValue37);

    // Must come before setupDirectESL, which writes the block's addresses into its loads.
    placeConstantBlock(reply, remap);
    readMasks(reply, remap);
    setupDirectESL(reply, remap, profile);
    if (!skipLoadShaderSetup) writeLoadShaderRecord(reply);

    // Constant-calculation fields.
    if (binding.vectorLength(P::kConstantCalculation, 4) > 0) {
        // Just the first constant-calculation record is used. The end is the main entry offset,
        // the same range isReplyValid tests.
        constantCalculationOffset = load.u32At(ML::kConstantCalculationOffsets, 0);
        constantCalculationEnd = load.u32(ML::kLoadValue6);
        constantCalculationTemporaryRegisterCount =
            binding.tableAt(P::kConstantCalculation, 0).u32(CC::kTemporaryRegisters);
        constantCalculationNotInlined = binding.flag(P::kConstantCalculationNotInlined);
        // Driver, blit and other tables without user arguments attach the program now, from the reply's
        // code; the user stages attach it when they finish their states.
        if (!hasUserArguments) {
            const std::span<const uint8_t> bytes = reply.section(TKCDeserializedReply::kSlotCode).bytes();
            encoder.setConstantCalculationProgramInfo(constantCalculationOffset, constantCalculationEnd, 0, code.gpuAddress,
                                                      bytes.data(), bytes.size(), constantCalculationNotInlined);
        }
    }
    // The heap blocks placed above belong to this state, and its destructor gives them back.
    isShared = false;
}

void ProgramVariantESLState::placeConstantBlock(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap)
{
    const TKCMetadataTable binding = driverProgramTable(reply);
    const TKCMetadataTable load = loadTable(reply);
    const BlockSizes sizes(reply, remap);
    // Every write below stays inside the block and every record index inside the load table's list, also
    // for a reply that did not pass isReplyValid.
    const size_t samplerRecords = load.vectorLength(ML::kConstantSamplers, 4);
    const uint64_t total = sizes.total();
    uint64_t b = 0;
    unsigned char* cpu = nullptr;
    // When the size is zero or too large, or the device has no heaps, cpu stays null: all the
    // writes below are skipped, the addresses keep their initial values and just the sampler list
    // is registered.
    if (total && total <= Heap<true>::kMaxChunkSize && device->_heaps) {
        if (!useIndirectCommandBufferHeap) {
            const GantryKilnResource* resource = nullptr;
            constantBlock = device->_heaps->generic().allocateImpl(total, &resource);
            // The generic heap also reports the resource behind the chunk, which is kept in its
            // fixed slot for buildUniqueResourceMask.
            resources[kConstantBlockResourceSlot] = resource;
            b = constantBlock.gpuAddress;
            cpu = static_cast<unsigned char*>(constantBlock.cpuAddress);
            heapBytes += static_cast<uint32_t>(constantBlock.length);
        } else {
            executeIndirect.indirectConstantBlock = device->_heaps->icbCode().allocateImpl(total);
            // GPU addresses in this heap are used with a fixed offset. setupDirectESL adds the
            // same offset when it works the block address out again, so the two must change
            // together.
            b = executeIndirect.indirectConstantBlock.gpuAddress + kIndirectHeapAddressOffset;
            cpu = static_cast<unsigned char*>(executeIndirect.indirectConstantBlock.cpuAddress);
            executeIndirect.constantDataAddress = b;
            heapBytes += static_cast<uint32_t>(executeIndirect.indirectConstantBlock.length);
        }
    }
    if (cpu) {
        if (sizes.k) {
            // The data is copied straight from its place in the reply's metadata, k bytes of it;
            // the view stored below has the padded size a.
            const std::optional<size_t> at = binding.vectorStart(P::kConstantData, 1);
            if (at) {
                const std::span<const uint8_t> metadata = reply.getBackendMetadataBuffer();
                std::memcpy(cpu, metadata.data() + *at, sizes.k);
            }
            constantData = {b, cpu, sizes.a};
        }
        if (sizes.s && useIndirectCommandBufferHeap) executeIndirect.constantSamplerAreaAddress = b + sizes.a;
        // The gather header lies in the padding, so it gets an address just when there is padding.
        if (sizes.p) indirectGatherHeaderAddress = b + sizes.a + sizes.s;
        if (sizes.w) {
            // The CPU pointer is kept for both heaps, the GPU address just for the
            // indirect-command-buffer heap.
            loadListSamplerWords = reinterpret_cast<uint64_t*>(cpu + sizes.a + sizes.s + sizes.p);
            if (useIndirectCommandBufferHeap) executeIndirect.loadListAddress = b + sizes.a + sizes.s + sizes.p;
        }

        // The constant-sampler area, in binding order.
        if (sizes.s) {
            unsigned char* area = cpu + sizes.a;
            const size_t bindings = binding.vectorLength(P::kConstantSamplerBindings, 4);
            for (size_t i = 0; i < bindings; ++i) {
                const TKCMetadataTable sb = binding.tableAt(P::kConstantSamplerBindings, i);
                if (!sb.has(CSB::kKind)) continue;
                const auto kind = static_cast<uint8_t>(sb.i8(CSB::kKind));
                const uint32_t record = sb.u32(CSB::kRecord);
                const uint64_t slot = sb.u32(CSB::kSlot);
                if (kind != CSB::kKindBindlessIndex && kind != CSB::kKindSamplerWord) continue;
                // The same limits as in isReplyValid, repeated so that a reply that was not
                // checked cannot read a record past the list or write outside the area.
                if (record >= samplerRecords) continue;
                const SamplerDescriptor descriptor =
                    constantSamplerDescriptor(load.tableAt(ML::kConstantSamplers, record));
                if (kind == CSB::kKindBindlessIndex) {
                    if (4 * slot + 4 > sizes.s) continue;
                    std::shared_ptr<HAL300::Sampler> sampler = device->allocateBindlessConstantSampler(descriptor);
                    if (!sampler) continue;
                    const uint32_t index = sampler->resourceIndex();
                    std::memcpy(area + 4 * slot, &index, sizeof index);
                    // The block holds just the sampler's index, so the state keeps a reference to
                    // the sampler for as long as that index may be used.
                    bindlessConstantSamplers.push_back(std::move(sampler));
                } else {
                    const uint64_t cleared = customBorderColorSamplers ? 24 : 8;
                    if (8 * slot + cleared > sizes.s) continue;
                    unsigned char* at = area + 8 * slot;
                    // The whole entry is cleared before its first 8 bytes are written, so with
                    // custom border colours the other 16 bytes start as zero.
                    std::memset(at, 0, cleared);
                    const uint64_t word = SamplerStateEncoderGen5::SamplerStateFields(descriptor).word;
                    std::memcpy(at, &word, sizeof word);
                    // Keeps the address of the word inside the block; the list goes to the device
                    // at the end, so it must be taken back before the block is freed, as the
                    // destructor does.
                    constantSamplers.words.push_back(reinterpret_cast<uint64_t*>(at));
                }
            }
        }
        // The indirect-gather header: four 16-bit counts, all zero; with P = 4 its second half lies in
        // the first load-list entry, written next.
        if (sizes.p) std::memset(cpu + sizes.a + sizes.s, 0, 8);
        // The load-list samplers, one 32-byte entry per record.
        if (sizes.w) {
            // The loop ends with the records or with the list, whichever is shorter. 6 load-list
            // words make 48 bytes, which hold one entry: a second one would end at 64.
            for (size_t i = 0; i < samplerRecords && 32 * uint64_t{i} + 32 <= sizes.w; ++i) {
                unsigned char* at = cpu + sizes.a + sizes.s + sizes.p + 32 * i;
                const uint64_t word =
                    SamplerStateEncoderGen5::SamplerStateFields(constantSamplerDescriptor(load.tableAt(ML::kConstantSamplers, i)))
                        .word;
                std::memcpy(at, &word, sizeof word);
                constantSamplers.words.push_back(reinterpret_cast<uint64_t*>(at));
            }
        }
    }
    // Registered whether or not a block was placed.
    device->registerConstantSamplerList(constantSamplers);
}

void ProgramVariantESLState::readMasks(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap)
{
    const TKCMetadataTable binding = driverProgramTable(reply);
    const StateLoadArgumentTable& t = *_table;
    // The changes are made on a copy and handed over in one call to setArgumentMasks at the end;
    // starting from the present masks keeps bits that are already set.
    ArgumentMasks m = _argumentMasks;

    const size_t buffers = binding.vectorLength(P::kBufferBindings, 4);
    for (size_t i = 0; i < buffers; ++i) {
        const int32_t p = bindPointOf(binding.tableAt(P::kBufferBindings, i), B::kBindPoint);
        const auto u = static_cast<uint32_t>(p);
        // A negative buffer binding marks a dependency on its layout index and leaves the direct
        // buffer mask alone.
        if (p < 0) {
            setLayoutIndex(m.bufferDependencyMask, u);
            continue;
        }
        // The group bits are dropped before the table's exclusions are tested, so an excluded
        // number is left out whatever its group.
        const uint32_t q = numberOf(u);
        if (t.excludedBufferBindPoints.contains(q)) continue;
        setBindPoint(m.bufferMask, q);
        setBindPoint(m.bufferDependencyMask, q);
    }
    const size_t textures = binding.vectorLength(P::kTextureBindings, 4);
    for (size_t i = 0; i < textures; ++i) {
        const int32_t p = bindPointOf(binding.tableAt(P::kTextureBindings, i), B::kBindPoint);
        const auto u = static_cast<uint32_t>(p);
        if (p >= 0) {
            setBindPoint(m.textureMask, u);
            setBindPoint(m.textureDependencyMask, u);
        } else {
            // An indirect texture is reached through buffers: its layout index and the table's
            // listed driver bind points become buffer dependencies, and the texture masks stay as
            // they are. For a vertex stage the listed points are 47, 48 and 52.
            setLayoutIndex(m.bufferDependencyMask, u);
            for (uint8_t i = 0; i < t.indirectTextureBindPoints.count; ++i)
                setBindPoint(m.bufferDependencyMask, t.indirectTextureBindPoints.points[i]);
        }
    }
    const size_t samplers = binding.vectorLength(P::kSamplerBindings, 4);
    for (size_t i = 0; i < samplers; ++i) {
        const int32_t p = bindPointOf(binding.tableAt(P::kSamplerBindings, i), B::kBindPoint);
        const auto u = static_cast<uint32_t>(p);
        if (p >= 0) {
            setBindPoint(m.samplerMask, u);
            setBindPoint(m.samplerDependencyMask, u);
        } else {
            // Samplers follow the texture rule with a list of their own, which for a vertex stage
            // is 52 alone.
            setLayoutIndex(m.bufferDependencyMask, u);
            for (uint8_t i = 0; i < t.indirectSamplerBindPoints.count; ++i)
                setBindPoint(m.bufferDependencyMask, t.indirectSamplerBindPoints.points[i]);
        }
    }
    // What the remap loads is added to both the direct and the dependency mask: loadMaskUnion for
    // textures, loadMaskE for samplers.
    for (unsigned w = 0; w < 2; ++w) {
        m.textureMask[w] |= remap.loadMaskUnion[w];
        m.textureDependencyMask[w] |= remap.loadMaskUnion[w];
        m.samplerMask[w] |= remap.loadMaskE[w];
        m.samplerDependencyMask[w] |= remap.loadMaskE[w];
    }

    // Special bindings.
    struct FlagKinds {
        uint8_t kinds[2];
        uint32_t bit;
    };
    // Each row names two kinds that share a bit, not a range; a single kind is written twice.
    // Kinds 60 and 61 both set bit 5.
    static constexpr FlagKinds kFlagKinds[] = {
        {{27, 27}, 0},  {{28, 28}, 1},  {{24, 24}, 2},   {{25, 25}, 3},   {{59, 59}, 4},   {{60, 61}, 5},  {{75, 75}, 6},
        {{84, 85}, 7},  {{108, 108}, 8}, {{111, 111}, 9}, {{112, 112}, 10}, {{118, 118}, 11}, {{119, 119}, 12},
        {{120, 120}, 13},
    };
    const size_t specials = binding.vectorLength(P::kSpecialBindings, 4);
    for (size_t i = 0; i < specials; ++i) {
        const TKCMetadataTable s = binding.tableAt(P::kSpecialBindings, i);
        const auto k = static_cast<uint8_t>(s.i8(SB::kKind));
        const int32_t v = bindPointOf(s, SB::kValue);
        const auto u = static_cast<uint32_t>(v);
        // For special bindings that may lie behind an argument buffer: a negative value becomes a
        // buffer dependency by layout index, one whose layout index field is the constant-sampler
        // group changes nothing, and the rest go into the two masks given.
        auto argumentBufferOr = [&](ArgumentMask128& special, ArgumentMask128& dependency) {
            if (v < 0) {
                setLayoutIndex(m.bufferDependencyMask, u);
            } else if (layoutIndexOf(u) != kConstantSamplerGroup) {
                setBindPoint(special, u);
                setBindPoint(dependency, u);
            }
        };
        switch (k) {
        case 11: case 12: case 13: case 16: case 17: case 62: case 93: case 97:
            // The direct mask is the special one, while the dependency goes into the ordinary
            // texture mask.
            argumentBufferOr(m.specialTextureMask, m.textureDependencyMask);
            break;
        case 98: case 113: argumentBufferOr(m.specialSamplerMask, m.samplerDependencyMask); break;
        // These kinds have no negative form here: the value is taken as a bind point whatever its
        // sign.
        case 109: case 110:
            setBindPoint(m.specialBufferMask, u);
            setBindPoint(m.bufferDependencyMask, u);
            break;
        // Marked like an ordinary buffer binding, but without the test against the table's
        // excluded bind points.
        case 139:
            setBindPoint(m.bufferMask, u);
            setBindPoint(m.bufferDependencyMask, u);
            break;
        default:
            // A kind in neither the cases above nor the table leaves the masks unchanged.
            for (const FlagKinds& f : kFlagKinds)
                if (k == f.kinds[0] || k == f.kinds[1]) m.specialBindingFlags[0] |= uint64_t{1} << f.bit;
        }
    }
    setArgumentMasks(m);
}

void ProgramVariantESLState::setupDirectESL(const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                            const USCProfileControlGen1* profile)
{
    const TKCMetadataTable binding = driverProgramTable(reply);
    const TKCMetadataTable load = loadTable(reply);
    const BlockSizes sizes(reply, remap);
    const StateLoadArgumentTable& t = *_table;

    const uint32_t textures = rangeLength(remap.textureRange), samplers = rangeLength(remap.samplerRange);
    const uint32_t buffers = rangeLength(remap.bufferRange);
    const uint32_t u = remap.loadMaskUnionWords;
    // Byte offset of the driver arguments in the gather buffer, behind the other 8-byte words. The
    // resource count is rounded up to a multiple of 4: 3 textures, 2 samplers and 1 buffer take 8
    // words, and 4 gathered load-mask words bring the base to 8 * 12 = 96. Driver argument 5 is
    // then read at 96 + 20 = 116.
    const uint64_t gatherBase =
        8 * (uint64_t{(textures + samplers + buffers + 3) & ~3u} + (remap.gathersLoadMaskWords ? u : 0) +
             remap.loadMaskEWords + ((remap.loadMaskB[0] | remap.loadMaskB[1]) ? u : 0) + remap.loadListWords);
    // The block lies in one of two heaps; with no block placed the address is 0.
    const uint64_t blockAddress =
        constantBlock ? constantBlock.gpuAddress
                      : (executeIndirect.indirectConstantBlock ? executeIndirect.indirectConstantBlock.gpuAddress +
                                                                     kIndirectHeapAddressOffset
                                                               : 0);
    const uint64_t constantDataAddress = blockAddress;
    const uint64_t samplerAreaAddress = sizes.s && blockAddress ? blockAddress + sizes.a : 0;

    std::vector<UniformData> records;
    auto add = [&](uint32_t kind, uint64_t value, uint8_t index, uint64_t destination, uint64_t count) {
        // Registers past the constant registers were refused by isReplyValid; such a record is left out.
        if (!count || destination + count > kConstantRegisterLimit) return;
        UniformData r;
        r.source.kind = kind;
        r.source.value = value;
        r.source.index = index;
        r.destination = destination;
        r.count = static_cast<uint32_t>(count);
        records.push_back(std::move(r));
    };

    const size_t entries = binding.vectorLength(P::kStateLoadEntries, 4);
    for (size_t i = 0; i < entries; ++i) {
        const TKCMetadataTable e = binding.tableAt(P::kStateLoadEntries, i);
        const auto kind = static_cast<uint8_t>(e.i8(SLE::kKind));
        const uint32_t bindPoint = e.u32(SLE::kBindPoint);
        const uint64_t n = e.u32(SLE::kCount), d = e.u32(SLE::kDestination), s = e.u32(SLE::kStart);
        if (!n) continue;
        switch (kind) {
        case kEntryDriverArguments: {
            // Ranges past the list were refused by isReplyValid; what lies past it is left out.
            const uint64_t size = remap.driverArgumentRemap.size();
            // A start at or past the end gives 0 before size - s is computed, which would wrap
            // otherwise.
            const uint64_t count = s >= size ? 0 : std::min(n, size - s);
            forEachRun(remap.driverArgumentRemap, s, count, [&](uint64_t j, uint64_t m, uint32_t first) {
                add(UniformData::GatherBuffer, gatherBase + 4 * uint64_t{numberOf(first)}, 0xFF, d + j, m);
            });
            break;
        }
        case kEntryBufferAddresses: {
            // Buffers s / 2, s / 2 + 1, ...: one per two registers.
            const uint64_t size = remap.bufferRemap.size();
            const uint64_t firstBuffer = s / 2;
            // An odd register count still loads the whole last address: n = 3 asks for 2 buffers,
            // which fill 4 registers. A start of 4 means buffer 2.
            const uint64_t wanted = (n + 1) / 2;
            const uint64_t count = firstBuffer >= size ? 0 : std::min(wanted, size - firstBuffer);
            forEachRun(remap.bufferRemap, firstBuffer, count, [&](uint64_t j, uint64_t m, uint32_t first) {
                const uint64_t destination = d + 2 * j;
                // Group 0 buffers have their address in the gather buffer, behind the textures and
                // samplers, 8 bytes each. With 3 textures, 1 sampler and a buffer range starting
                // at 2, buffer 4 is read at 8 * (4 - 2 + 3 + 1) = 48.
                if (groupOf(first) == 0) {
                    add(UniformData::GatherBuffer,
                        8 * (uint64_t{first} - remap.bufferRange.first + textures + samplers), 0xFF, destination, 2 * m);
                } else if (groupOf(first) == kSceneConstantGroup) {
                    add(UniformData::ShaderConstantSpace, (8 * uint64_t{numberOf(first)}) & 0x7FFFF8, 0xFF, destination,
                        2 * m);
                } else {
                    // The group's low byte is the bind point of the buffer that holds the address
                    // and the number picks the 8-byte entry in it. The mask keeps the offset a
                    // multiple of 8 and below 0x800000.
                    add(UniformData::UserBuffer, (8 * uint64_t{numberOf(first)}) & 0x7FFFF8,
                        static_cast<uint8_t>(groupOf(first) & 0xFF), destination, 2 * m);
                }
            });
            break;
        }
        case kEntryBufferContents: {
            // readMasks has already stored its masks, so this dependency is added to the state's
            // masks directly. A bind point above 63 goes to word 1.
            changeArgumentMasks(
                [&](ArgumentMasks& m) { m.bufferDependencyMask[bindPoint > 63 ? 1 : 0] |= uint64_t{1} << (bindPoint & 63); });
            uint32_t slot = 0;
            // An intersection function reads a buffer with a slot in shader constant space through
            // that slot and any other one through the indirect table. The index of the slot form
            // is a multiple of 4, so it cannot equal 0xFF, the value that makes the first pass
            // choose the direct load.
            if (remap.isIntersection && IntersectionArgumentTable::remapIntersectionBindPointToScs(bindPoint, slot))
                add(UniformData::ShaderConstantSpace, 8 * uint64_t{slot}, static_cast<uint8_t>((4 * (s & 0xFF)) & 0xFF), d,
                    n);
            else if (remap.isIntersection)
                add(UniformData::IndirectUserBuffer, 4 * s, static_cast<uint8_t>(bindPoint), d, n);
            else
                add(UniformData::UserBuffer, 4 * s, static_cast<uint8_t>(bindPoint), d, n);
            break;
        }
        // Loads past their area were refused by isReplyValid; they are left out.
        case kEntryConstantData:
            // Starts and counts are in 4-byte registers and the area in bytes, hence the factor: s
            // = 2 and n = 6 need an area of at least 32 bytes.
            if (4 * (s + n) <= sizes.a) add(UniformData::Absolute, constantDataAddress + 4 * s, 0xFF, d, n);
            break;
        case kEntryConstantSamplerArea:
            if (4 * (s + n) <= sizes.s) add(UniformData::Absolute, samplerAreaAddress + 4 * s, 0xFF, d, n);
            break;
        case kEntryConstantBlockAddress: {
            // Here the address itself is the value: it goes into the registers as an immediate in
            // the second pass, without a memory read.
            add(UniformData::Immediate, StateLoadRanges::constantBlockAddressValue(blockAddress, load), 0xFF, d, n);
            break;
        }
        default: break;
        }
    }

    // Both passes need register order: the half offsets run on from record to record, and the gap
    // fillers compare each start with the end before it.
    sortUniformData(records);

    // H: the constant-calculation halves of the first record.
    const std::vector<uint32_t> halves = StateLoadRanges::constantCalculationHalves(binding);

    // The profile-control code of the state's own device (which outlives the state): no device runs code
    // in another device's heap.
    Builder builder(&encoder, profile, device ? device->_profileControlLoader.get() : nullptr);

    // Pass 1: the memory loads.
    {
        HalfCursor cursor{halves};
        for (const UniformData& r : records) {
            forEachChunk(r, cursor, [&](uint32_t reg, uint32_t w, uint64_t v, uint32_t mask, uint32_t halfOffset) {
                const auto index = r.source.index;
                switch (r.source.kind) {
                case UniformData::Absolute: builder.loadAbsolute(reg, w, v, mask, halfOffset); break;
                case UniformData::GatherBuffer:
                    builder.loadFromGatherBuffer(reg, w, static_cast<uint16_t>(v), mask, halfOffset);
                    break;
                case UniformData::UserBuffer:
                    builder.loadFromUserBuffer(reg, w, static_cast<uint32_t>(v), t.bufferArgument(index), mask, halfOffset);
                    break;
                case UniformData::IndirectUserBuffer:
                    // The indirect table is indexed in steps of 8 bytes by bind point, so bind
                    // point 5 is looked up at offset 40; the record's value is the offset within
                    // the buffer found there.
                    builder.loadFromIndirectUserBuffer(reg, w, 8 * uint32_t{index}, static_cast<uint32_t>(v),
                                                       t.indirectUserBufferSlot, mask, halfOffset);
                    break;
                case UniformData::ShaderConstantSpace:
                    // 0xFF marks a record without an index, which is loaded at its plain offset;
                    // any other index makes it an indirect load.
                    if (index == 0xFF)
                        builder.loadFromSCS(reg, w, static_cast<uint16_t>(v), mask, halfOffset);
                    else
                        builder.loadFromIndirectSCS(reg, w, static_cast<uint16_t>(v), index, mask, halfOffset);
                    break;
                // Immediates emit nothing in this pass, but their chunks still move the cursor, so
                // the loads after them keep the right half offsets.
                default: break;
                }
            });
            // A failed encoder ends the pass after the present record; the second pass and the
            // filler loop test the same flag.
            if (!encoder.ok()) break;
        }
        builder.finishRound(false);
    }

    // Pass 2: the immediates in register order, with fillers completing the partly used groups of four.
    {
        // A cursor of its own, because the first pass has used up the other one; the immediates
        // themselves ignore the mask and the offset.
        HalfCursor cursor{halves};
        uint64_t end = 0;
        bool first = true;
        for (const UniformData& r : records) {
            if (!encoder.ok()) break;
            // Gaps are measured against every record, not just the immediates, so registers filled
            // by the first pass get no filler.
            appendGapFillers(encoder, end, r.destination, first);
            forEachChunk(r, cursor, [&](uint32_t reg, uint32_t w, uint64_t v, uint32_t, uint32_t) {
                if (r.source.kind == UniformData::Immediate) builder.loadImmediate(reg, w, v);
            });
            end = r.destination + r.count;
            first = false;
        }
        // Fills up the last group of four: with the last record ending at 14, registers 14 and 15
        // get fillers. With no records nothing is written.
        if (!records.empty())
            for (uint64_t reg = end; reg % 4 != 0 && encoder.ok(); ++reg) appendFiller(encoder, static_cast<uint32_t>(reg));
    }
    while (!builder.inflight().empty() && encoder.ok()) builder.finishRound(true);
    // The loop above has emptied the builder's in-flight list by now, unless the encoder failed.
    builder.appendLdshdrAndProfile();
    // Tells finish that the header is already in the program, so that it does not append a second
    // one.
    _headerReserved = true;
}

void ProgramVariantESLState::writeLoadShaderRecord(const TKCDeserializedReply& reply)
{
    ESLInstructionEncoderGen3::LoadShader& record = encoder.loadShader;
    // Replaces the low 48 bits and keeps the other bits of the word as they came from the
    // template.
    record.ldshdr.codeAddress =
        (record.ldshdr.codeAddress & ~kCodeAddressMask) | ((code.gpuAddress + mainEntryOffset) & kCodeAddressMask);
    // Steps of 128 bytes, capped at 3: 100 bytes give 0, 300 give 2, and 384 or more give 3.
    record.ldshdr.codeSizeClass = static_cast<uint32_t>(std::min<uint64_t>(code.size / 128, 3));
    const LoadShaderFigures figures{temporaryRegisterCount, spillBufferBytes, iprBufferBytes};
    record.registerAllocation.allocationWord = figures.registerWord(record.registerAllocation.allocationWord);
    // The counts are in units of four, rounded up: 5 gives 2.
    encoder.registerCounts[0] = quarterRoundedUp(loadShaderWordB);
    // The second count is also rounded up to an even number: 9 gives 3 and then 4, while 5 gives 2
    // and stays 2.
    encoder.registerCounts[1] = (quarterRoundedUp(backendField37) + 1) & ~1u;
    const Tarn::ReplySection& secondary = reply.section(TKCDeserializedReply::kSlotGPUMetadata2);
    // The secondary metadata is optional; without its bytes or its root table the word keeps the
    // value it had.
    if (secondary.present() && secondary.hasBytes) {
        const TKCMetadataTable root = TKCMetadataTable::root(secondary.bytes());
        if (root.present()) loadShaderMetadataWord = root.u16(TKCMetadata::SecondaryRoot::kLoadShaderWord);
    }
}

// ---- sharing, resources, teardown

std::unique_ptr<ProgramVariantESLState> ProgramVariantESLState::makeSharedCopy() const
{
    // The result is a plain common state even when this object is of a derived class, whose extra
    // members are not copied; the mesh form has a copy constructor for that.
    auto copy = std::unique_ptr<ProgramVariantESLState>(new ProgramVariantESLState(encoder.variantType()));
    copy->copySharedFrom(*this);
    return copy;
}

void ProgramVariantESLState::copySharedFrom(const ProgramVariantESLState& source)
{
    // Copies member by member, so a new member of the class has to be added here or shared copies
    // will keep its default value.
    const ProgramVariantESLState& s = source;
    // The encoder below is assigned in place and its pointer is not replaced: the member `encoder`
    // is a reference bound to that object at construction and would be left dangling.
    ProgramVariantESLState& c = *this;
    *c.stateLoadEncoder = *s.stateLoadEncoder;
    c.stageBufferMask = s.stageBufferMask;
    c.stageTextureMask = s.stageTextureMask;
    c.setArgumentMasks(s.argumentMasks());
    c.emissionFlags = s.emissionFlags;
    c.uniqueResourceMask = s.uniqueResourceMask;
    c.indirectGathers = s.indirectGathers;
    c.backendField36 = s.backendField36;
    c.backendField39 = s.backendField39;
    c.loadField1 = s.loadField1;
    c.loadString7 = s.loadString7;
    c.variantName = s.variantName;
    c.loadString2 = s.loadString2;
    c.loadFlag18 = s.loadFlag18;
    c.loadString38 = s.loadString38;
    c.indirectGatherHeaderAddress = s.indirectGatherHeaderAddress;
    c.loadListSamplerWords = s.loadListSamplerWords;
    c.resources = s.resources;
    c.resourceSlots = s.resourceSlots;
    c.loadInfoField3 = s.loadInfoField3;
    c.loadInfoField4 = s.loadInfoField4;
    c.backendField31 = s.backendField31;
    c.stageMemoryBytes = s.stageMemoryBytes;
    c.spillBufferBytes = s.spillBufferBytes;
    c.loadShaderWordB = s.loadShaderWordB;
    c.temporaryRegisterCount = s.temporaryRegisterCount;
    c.iprBufferBytes = s.iprBufferBytes;
    c.backendField37 = s.backendField37;
    c.constantData = s.constantData;
    c.code = s.code;
    // The copy names the same heap block as the source. It does not free it, so its addresses hold
    // just as long as the source lives.
    c.constantBlock = s.constantBlock;
    c.mainEntryOffset = s.mainEntryOffset;
    // The list is copied but not registered with the device; the destructor of a shared state
    // accordingly does not unregister it.
    c.constantSamplers = s.constantSamplers;
    c.customBorderColorSamplers = s.customBorderColorSamplers;
    // These are shared pointers, so the copy keeps the bindless samplers alive by itself, unlike
    // the heap blocks.
    c.bindlessConstantSamplers = s.bindlessConstantSamplers;
    c.device = s.device;
    const ExecuteIndirectState& ei = s.executeIndirect;
    ExecuteIndirectState& cei = c.executeIndirect;
    cei.abiWordCount = ei.abiWordCount;
    cei.programAllocation = ei.programAllocation;
    cei.programAddress = ei.programAddress;
    // The encoder is cloned, not shared, so later changes to one state's execute-indirect program
    // do not reach the other's.
    if (ei.encoder) {
        cei.encoder = std::make_unique<ESLStateLoadEncoderGen2>(ei.encoder->variantType());
        *cei.encoder = *ei.encoder;
    }
    cei.loadShader = ei.loadShader;
    cei.constantDataAddress = ei.constantDataAddress;
    cei.constantSamplerAreaAddress = ei.constantSamplerAreaAddress;
    cei.loadListAddress = ei.loadListAddress;
    cei.gatherTableAllocation = ei.gatherTableAllocation;
    cei.gatherTableAddress = ei.gatherTableAddress;
    cei.gatherTableSize = ei.gatherTableSize;
    cei.indirectConstantBlock = ei.indirectConstantBlock;
    cei.reservedWord = ei.reservedWord;
    cei.abiBaseRegister = ei.abiBaseRegister;
    cei.gathers = ei.gathers;
    cei.wordMap = ei.wordMap;
    c.reservedWord = s.reservedWord;
    c.heapBytes = s.heapBytes;
    c.useIndirectCommandBufferHeap = s.useIndirectCommandBufferHeap;
    c.reservedFlags[0] = s.reservedFlags[0];
    c.reservedFlags[1] = s.reservedFlags[1];
    c.skipLoadShaderSetup = s.skipLoadShaderSetup;
    c.constantCalculationOffset = s.constantCalculationOffset;
    c.constantCalculationEnd = s.constantCalculationEnd;
    c.constantCalculationTemporaryRegisterCount = s.constantCalculationTemporaryRegisterCount;
    c.constantCalculationNotInlined = s.constantCalculationNotInlined;
    c.loadShaderMetadataWord = s.loadShaderMetadataWord;
    c.hasUserArguments = s.hasUserArguments;
    c.resourceInfo = s.resourceInfo;
    c.totalBytes = s.totalBytes;
    c._table = s._table;
    c._headerReserved = s._headerReserved;
    // Without this the destructor would free the source's heap blocks a second time.
    c.isShared = true;
}

ProgramVariantESLState::ProgramVariantESLState(ProgramVariantType type)
    : stateLoadEncoder(std::make_unique<ESLStateLoadEncoderGen2>(type)), encoder(*stateLoadEncoder)
{
}

ProgramVariantESLState::~ProgramVariantESLState()
{
    // The list is unregistered before the blocks are freed, because its entries point into the
    // constant block. A shared copy, or a state without a device, skips both steps.
    if (!isShared && device) {
        device->unregisterConstantSamplerList(constantSamplers);
        for (Heap<true>::Allocation* block : {&constantBlock, &executeIndirect.programAllocation,
                                              &executeIndirect.gatherTableAllocation, &executeIndirect.indirectConstantBlock}) {
            // A block that was not placed has no chunk or heap and is passed over; clearing the
            // allocation leaves no stale address behind.
            if (block->chunk && block->heap) block->heap->deallocateImpl(*block);
            *block = {};
        }
    }
    executeIndirect.encoder.reset();
    // `encoder` refers to this object and must not be used from here on.
    stateLoadEncoder.reset();
    executeIndirect.wordMap.clear();
    executeIndirect.gathers.clear();
    while (!bindlessConstantSamplers.empty()) bindlessConstantSamplers.pop_back();
}

void ProgramVariantESLState::buildUniqueResourceMask()
{
    // Rebuilt from nothing, so it can be called again after slots have changed. The result has one
    // bit per distinct kernel id, at the lowest slot that holds it: with slots 0, 2 and 3 filled
    // and 0 and 3 of the same id, 0b1101 becomes 0b0101.
    uniqueResourceMask = 0;
    for (uint32_t i = 0; i < resourceSlots; ++i)
        if (resources[i]) uniqueResourceMask |= 1u << i;
    uint32_t working = uniqueResourceMask;
    while (working) {
        const auto i = static_cast<uint32_t>(std::countr_zero(working));
        working &= working - 1;
        // The slot under test has already been taken out of `working`, so it is compared just with
        // the later ones.
        for (uint32_t rest = working; rest;) {
            const auto j = static_cast<uint32_t>(std::countr_zero(rest));
            rest &= rest - 1;
            if (resources[j]->_res.kernelId == resources[i]->_res.kernelId) {
                uniqueResourceMask &= ~(1u << j);
                // Cleared in `working` too, so that a duplicate is not used as a starting slot
                // again.
                working &= ~(1u << j);
            }
        }
    }
}

void ProgramVariantESLState::addResource(const GantryKilnResource* resource)
{
    // A null resource takes no slot. The others go into the first free one, so the order of calls
    // decides the slots; equal resources are both kept, and when all slots are taken the new one
    // is left out.
    if (!resource) return;
    for (uint32_t i = 0; i < resourceSlots; ++i)
        if (!resources[i]) {
            resources[i] = resource;
            return;
        }
}

void ProgramVariantESLState::addVariantSections(const ProgramVariant& variant)
{
    // The resource information is replaced but the size is added, so a second call would count the
    // variant's bytes twice. Call buildUniqueResourceMask afterwards: the mask does not follow the
    // new slots by itself.
    resourceInfo = variant.eslResourceInfo;
    totalBytes += variant.eslSize;
    for (const GantryKilnResource* r : variant.heapResources) addResource(r);
}

bool ProgramVariantESLState::finish()
{
    // States that went through setupDirectESL already have their header; others get it here. If
    // appending it fails the flag stays clear and the encoder is not finished.
    if (!_headerReserved) {
        if (!encoder.appendLdshdr()) return false;
        _headerReserved = true;
    }
    return encoder.finish();
}

}  // namespace Tarn
