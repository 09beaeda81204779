// The tile store programs: the end-of-tile variant the end-of-tile stage runs and the software form the
// framebuffer runs as a full-tile dispatch when the store work cannot run in that stage. Both share one
// base, which gathers its arguments from the end-of-tile driver argument table through two gatherers
// that are never segmented: one entry per 8-byte word of the gathered argument block and one per
// 4-byte word of the gathered driver-constant block, the framebuffer's end-of-tile emitter copying both
// in list order (8 bytes per argument entry, then 4 per driver-argument entry).
//
// Ownership: the device's driver-program cache owns the variants (per key) and destroys them under its
// lock, at pruning or with the device; the framebuffer reads them. A variant does not change after
// construction, which runs on the thread that delivers the compile reply and touches shared state only
// through the device's counter, heaps and event-info map (each guarded by itself).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/system/record_fields.h"
#include "programs/driver_program_keys.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/segmented_argument_gatherer.h"

namespace Tarn {

// Where the sections of the end-of-tile argument gather lie, in 8-byte entries of the argument
// gatherer: the bound slots (the remap's three ranges, rounded up to a multiple of 4), the first
// driver-mask section (d entries when the remap gathers its driver-mask words), the second (d entries
// when the second driver masks are non-zero), the tile-input section and the extra slots.
struct EndOfTileGatherLayout {
    uint64_t span = 0;
    uint64_t firstDriverMaskSlots = 0;
    uint64_t secondDriverMaskSlots = 0;
    uint64_t tileInputSlots = 0;
    uint64_t extraSlots = 0;

    uint64_t firstDriverMaskSlot() const { return span; }
    uint64_t secondDriverMaskSlot() const { return span + firstDriverMaskSlots; }
    uint64_t tileInputSlot() const { return secondDriverMaskSlot() + secondDriverMaskSlots; }
    uint64_t argumentEntries() const { return tileInputSlot() + tileInputSlots + extraSlots; }
};

template <class Remap>
EndOfTileGatherLayout endOfTileGatherLayout(const Remap& r)
{
    const GatherSizeCounts c = remapGatherSizeCounts(r);
    return {c.bindingSlots, c.driverSlots, c.maskSlots, c.extra1, c.extra2};
}

// The byte figures the end-of-tile emitter reads: the offsets of the two driver-mask sections and of
// the tile-input section in the gathered argument block (it adds the block's GPU address and stores
// them in table words 54, 55 and 56, which the buffer bindings of argument index 0x32, 0x31 and 0x35
// then gather), the argument block's bytes and the whole gathered bytes.
struct EndOfTileSectionOffsets {
    uint32_t secondDriverMaskSection = 0;
    uint32_t firstDriverMaskSection = 0;
    uint32_t tileInputSection = 0;
    uint32_t gatheredBytes = 0;
    uint32_t argumentBlockBytes = 0;
    friend bool operator==(const EndOfTileSectionOffsets&, const EndOfTileSectionOffsets&) = default;
};
// Gatherers of at most kMaxDriverTableEntries entries (the variant refuses longer ones), so every
// figure fits 32 bits.
EndOfTileSectionOffsets endOfTileSectionOffsets(const EndOfTileGatherLayout& layout, uint64_t driverArgumentEntries);

// The end-of-tile driver argument table's 4-byte words a driver-argument record of `kind` and `index`
// gathers, in order (section 0, 29-bit indices); `variantWord` is the word kind 63 addresses. Kinds the
// table does not map give none.
struct EndOfTileDriverArgumentWords {
    std::array<uint32_t, 20> words{};
    uint32_t count = 0;
    std::span<const uint32_t> span() const { return {words.data(), count}; }
};
EndOfTileDriverArgumentWords endOfTileDriverArgumentWords(uint32_t kind, uint32_t index, uint32_t variantWord);

// The software variant's second dispatch word: the slots its key stores and those it defers.
struct SWEndOfTileDispatchWordLayout {
    static constexpr size_t kSize = 4;
#define TARN_SW_END_OF_TILE_DISPATCH_WORD_FIELDS(F) F(usedSlots, 0, 0, 16) F(deferredSlots, 2, 0, 16)
    SYS_RECORD_FIELDS(TARN_SW_END_OF_TILE_DISPATCH_WORD_FIELDS)
#undef TARN_SW_END_OF_TILE_DISPATCH_WORD_FIELDS
};

// What both forms share. The variant core places the code and constants, announces the function and
// reads the resource words (spill bytes with the additional spill bytes, binding words 41, 31, 38, 42,
// 37 and the temporary registers, the function description word); the base builds the two gatherers.
class EndOfTileProgramVariantBase : public ProgramVariant {
public:
    // The key is not read.
    EndOfTileProgramVariantBase(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                uint32_t variantCode, const EndOfTileProgramKey& key);
    ~EndOfTileProgramVariantBase() override;

    // The word driver-argument kind 63 addresses: 278 for the stage form, 279 for the software form.
    uint32_t variantCode;
    // The remap's tile-input masks are non-zero.
    bool hasTileInputs = false;
    EndOfTileSectionOffsets sectionOffsets;
    // Of the core's driver-table state the base uses the 8-byte argument gatherer
    // (`driverTable.argumentGatherer`; the core's `gatherer` is the 4-byte driver-argument gatherer),
    // `driverTable.hasDriverMasks` (the remap's driver masks are non-zero) and `driverTable.insideTables`,
    // false when the reply names a gather position outside a gatherer (a binding slot or a record's
    // destination past its list, or a list longer than kMaxDriverTableEntries), which creators refuse as
    // a failed compile. Both gatherers keep their entries (`entry_count` their length, `optimized` set)
    // and have no segments.
};

// Tile store programs run by the end-of-tile stage.
class EndOfTileProgramVariant : public EndOfTileProgramVariantBase {
public:
    static constexpr uint32_t kVariantCode = 278;
    static inline std::atomic<uint64_t> liveUberVariantUses{0};

    EndOfTileProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                            const EndOfTileProgramKey& key);
    ~EndOfTileProgramVariant() override;

    // The state-load state over the placed code, finished, with the code's resources and bytes.
    std::unique_ptr<ProgramVariantESLState> esl;
    // Word 0: the state-load program's register counts, packed as the background object's; word 1 is 0.
    std::array<uint64_t, 2> programWords{};
    // The key is one of the end-of-tile uber keys.
    bool isUberVariant = false;
    uint64_t reserved = 0;
    // The variant of the key's companion, cached by the first pass that finds it; read and written by any
    // populating thread. It points into the same program and lives as long as this variant.
    std::atomic<EndOfTileProgramVariant*> companionVariant{nullptr};
};

// Tile store programs run by a tile dispatch in place of the end-of-tile stage.
class SWEndOfTileProgramVariant : public EndOfTileProgramVariantBase {
public:
    static constexpr uint32_t kVariantCode = 279;
    // The threads of the dispatch that runs it (its first dispatch word).
    static constexpr uint32_t kMaxThreadsPerTile = 1024;

    // The base, then the fragment state-load state over an all-zero draw-buffer state, finalized, and
    // the dispatch words from the key.
    SWEndOfTileProgramVariant(Device& device, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                              const EndOfTileProgramKey& key);
    // The varying table goes first, then the fragment state, then the base.
    ~SWEndOfTileProgramVariant() override;

    // The fragment state's varying table (null only once it is released).
    ProgramVaryingTable* varyingTable() const { return esl ? esl->varyingTable.get() : nullptr; }

    // kMaxThreadsPerTile, then the key's used (U1) and deferred (U3) slots (SWEndOfTileDispatchWordLayout).
    uint32_t dispatchWords[2] = {};
    std::unique_ptr<FragmentProgramVariantESLState> esl;
};

namespace HAL300 {
class EndOfTileProgramVariant final : public Tarn::EndOfTileProgramVariant {
public:
    using Tarn::EndOfTileProgramVariant::EndOfTileProgramVariant;
};
class SWEndOfTileProgramVariant final : public Tarn::SWEndOfTileProgramVariant {
public:
    using Tarn::SWEndOfTileProgramVariant::SWEndOfTileProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
