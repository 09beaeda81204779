// The emission of the tile-load (background object) and tile-store (end of tile) driver programs into a
// command buffer's data buffers: the state-load program copy in pool 6, the argument block in pool 4, and
// the two command words that start the program. What the emission reads of a program variant is
// gathered into a `DriverProgramView` first, so the one emission serves every variant (and tests drive it
// with hand-made programs).
//
// The end-of-tile program is emitted in two steps: `emitEndOfTileArgumentsEarly` when the pass begins
// (the render command then points at the program) and `emitEndOfTileArgumentsLate` when it ends, which
// gathers the argument values from the driver table in its state at pass end (store actions may change
// in between). The emitter has no state; it touches only the memory it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "isa/esl_state_load_use.h"
#include "programs/state_loader_programs_tracker.h"
#include "programs/variants/segmented_argument_gatherer.h"
#include "render/tile_program_argument_tables.h"
#include "submission/tarna_data_buffer_allocator.h"

struct GantryResourceList;

namespace Tarn {

class ESLStateLoadEncoderGen2;
class ProgramVariantESLState;
namespace HAL300 {
class BackgroundObjectProgramVariant;
class EndOfTileProgramVariant;
class SWEndOfTileProgramVariant;
}  // namespace HAL300

// Pools and alignments of the driver programs.
inline constexpr uint32_t kPoolDriverArguments = 4, kPoolFragmentPrograms = 6;
inline constexpr uint64_t kProgramAlignment = 64, kArgumentAlignment = 32;
// Resource-list usage of a program's backing allocations.
inline constexpr uint32_t kProgramResourceUsage = 0x80;

// The program-address labels' indices this loader writes.
enum StateLoadProgramKind : uint32_t {
    kKindVertexSL = 0,
    kKindFragmentSL = 1,
    kKindTileVertexSL = 2,
    kKindTileSL = 3,
    kKindBackgroundObjectSL = 9,
    kKindEndOfTileSL = 10,
    kKindBlitVertexFastClearSL = 16,
    kKindClearVisibilitySL = 17,
    kKindPassthroughVertexSL = 18,
    kKindDummyFeedbackFragmentSL = 19,
};

// Two command words that start a driver program.
struct CommandWordPair {
    uint64_t first = 0;
    uint64_t second = 0;
    friend bool operator==(const CommandWordPair&, const CommandWordPair&) = default;
};

// Second word of a program's pair: the stored word's bits 0-5 and 48-63 around the program's 64-byte
// aligned 48-bit address (one field description: BackgroundObjectWordsLayout).
uint64_t programPairSecondWord(uint64_t storedWord, uint64_t programAddress);
// A background-object pair: pass-control mask `m` in bits 47-63 over the stored first word's bits 0-46.
CommandWordPair backgroundObjectPair(uint64_t programAddress, uint32_t mask, const uint64_t storedWords[2]);

// What the emission reads of a driver or stage program.
struct DriverProgramView {
    const ESLStateLoadEncoderGen2* program = nullptr;  // finished state-load program
    const ProgramVariantESLState* state = nullptr;     // its unique resources (may be null)
    uint32_t gatherSize = 0;                           // argument-block bytes
    // The 64-bit and 32-bit entry lists (segments, or plain entries of a never-segmented gatherer).
    const DriverTableGatherer64* entries64 = nullptr;
    const DriverTableGatherer* entries32 = nullptr;
    // Self-address requests: two flags and three byte offsets into the block.
    bool selfAddress[2] = {};
    uint32_t selfOffset[3] = {};
    uint64_t storedWords[2] = {};
    uint32_t debugIdentifier = 0;

    // Inline: the draws after a pipeline switch ask it for their program rooms.
    uint64_t programBytes() const { return program ? program->program().size() : 0; }
    uint64_t count64() const;
    uint64_t count32() const;
};
DriverProgramView driverProgramView(const HAL300::BackgroundObjectProgramVariant& variant);
DriverProgramView driverProgramView(const HAL300::EndOfTileProgramVariant& variant);
// The software end of tile: the same gather and self addresses over its fragment state-load program.
DriverProgramView driverProgramView(const HAL300::SWEndOfTileProgramVariant& variant);

// Where an emitted program and its block are.
struct DriverProgramPlaces {
    uint64_t* programCpu = nullptr;
    uint64_t* programEnd = nullptr;
    uint64_t programGpu = 0;
    uint8_t* argumentsCpu = nullptr;
    uint64_t argumentsGpu = 0;
};

// Outcome of a reservation of a driver program's space.
enum class ReserveResult { Reserved, CannotGrow };
// Grow-or-abort reservation of `bytes` in `pool` from its write position: the reservation end becomes
// position + bytes; past the usable end the pool grows once (a fresh buffer) and reserves again; still
// too small ends the process. CannotGrow (the pool as it was) when the pool cannot grow at all.
// The pool's first buffer and the growth are out of line; a reservation that fits the bound pool is
// decided here, in the emission that asks for it.
ReserveResult reserveGrowOrAbortSlow(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes);
inline ReserveResult reserveGrowOrAbort(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes)
{
    auto& s = allocator.state(pool);
    if (s.limit && s.position && s.position <= s.limit && bytes <= uint64_t(s.limit - s.position)) [[likely]] {
        s.reservedEnd = s.position + bytes;
        return ReserveResult::Reserved;
    }
    return reserveGrowOrAbortSlow(allocator, pool, bytes);
}
// Takes `bytes` at the pool's write position rounded up to `alignment` inside its reservation and moves
// the position past them; null when the reservation does not hold them.
uint8_t* takeAligned(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes, uint64_t alignment,
                     uint64_t* gpuAddress);
// Adds the program's unique backing allocations to the resource list (usage 0x80).
void addProgramResources(GantryResourceList* list, const DriverProgramView& view);

// Where a driver program and its argument block were placed (block null: the program has none).
struct DriverProgramPlacement {
    uint8_t* block = nullptr;
    uint64_t blockGpu = 0;
    uint8_t* program = nullptr;
    uint64_t programGpu = 0;
};
// Adds the program's resources, reserves its copy (pool 6) and its argument block (pool 4) and takes both
// at their alignments; nothing when a pool cannot give the room.
std::optional<DriverProgramPlacement> placeDriverProgram(GantryResourceList* list, HAL300::DataBufferAllocator& allocator,
                                                         const DriverProgramView& view);

// A table an argument gather reads for one section kind (bytes; null base: nothing, every element 0).
struct GatherSection {
    const uint8_t* base = nullptr;
    size_t bytes = 0;
};
template <class T>
GatherSection sectionOf(const T& table)
{
    return {reinterpret_cast<const uint8_t*>(&table), sizeof(T)};
}
// Gathers the entries of `gatherer` (its segments, then any plain entries) into consecutive elements of
// `Element` from `out` on: each element is the element at the entry's index of the table `sectionFor`
// returns for the entry's kind; outside the table (or a null section) it is 0. Returns the elements written.
template <class Element, class Gatherer, class SectionFor>
uint64_t gatherWithSections(const Gatherer& gatherer, uint8_t* out, SectionFor&& sectionFor)
{
    uint64_t n = 0;
    auto put = [&](const GatherSection& s, uint32_t index) {
        Element value = 0;
        if (s.base && (uint64_t{index} + 1) * sizeof(Element) <= s.bytes)
            std::memcpy(&value, s.base + uint64_t{index} * sizeof(Element), sizeof(Element));
        std::memcpy(out + n * sizeof(Element), &value, sizeof(Element));
        ++n;
    };
    for (const auto& segment : gatherer.segments) {
        const GatherSection s = sectionFor(segment.section);
        for (const uint32_t offset : segment.offsets) put(s, offset);
    }
    for (const DriverArgumentOffset e : gatherer.entries) put(sectionFor(e.section()), e.offset());
    return n;
}

struct EndOfTileEmitter {
    // Early step: space (grow-or-abort), program copy with its block address and the fragment transform's
    // header patch, the five places; returns the program's pair. Nothing (nothing copied, the places
    // left alone) when a pool cannot grow at all.
    static std::optional<CommandWordPair> emitEndOfTileArgumentsEarly(
        GantryResourceList* list, HAL300::DataBufferAllocator& allocator, const HAL300::EndOfTileProgramVariant* variant,
        LdShdrTransformFragment transform, uint64_t** programCpu, uint64_t** programEnd, uint64_t* programGpu,
        uint8_t** argumentsCpu, uint64_t* argumentsGpu);
    // Late step: self addresses into driver-table words 54-56, the 64-bit then 32-bit entries from the
    // driver table into the block (driver-table word 1 the 32-bit part's address + 8), the tracker entry.
    static void emitEndOfTileArgumentsLate(const HAL300::EndOfTileProgramVariant* variant,
                                           EndOfTileDriverArgumentTable& table, uint64_t* programCpu,
                                           uint64_t* programEnd, uint64_t programGpu, uint8_t* argumentsCpu,
                                           uint64_t argumentsGpu, StateLoaderProgramsTracker* tracker);

    // The same over a program view.
    static std::optional<CommandWordPair> early(GantryResourceList* list, HAL300::DataBufferAllocator& allocator,
                                                const DriverProgramView& view, const LdShdrTransformFragment& transform,
                                                DriverProgramPlaces& places);
    static void late(const DriverProgramView& view, EndOfTileDriverArgumentTable& table,
                     const DriverProgramPlaces& places, StateLoaderProgramsTracker* tracker);
};

}  // namespace Tarn
