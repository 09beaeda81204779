/*
 * Copies tile driver programs into command-buffer memory and fills their argument blocks in two
 * separate steps. A program variant is first flattened into a view of borrowed pointers, offsets
 * and stored words. The early step takes room in both pools and copies the program with the
 * address of a block that is still unfilled. The late step writes self addresses into the driver
 * table, gathers table values into that block and reports the program to the tracker, so it needs
 * the places the early step returned for the same variant.
 */
#include "render/end_of_tile_emitter.h"

#include <cstring>

#include "platform/gantry/resource_list.h"
#include "platform/system/log.h"
#include "programs/background_object_program_variant.h"
#include "programs/end_of_tile_program_variant.h"
#include "programs/state_load/background_object_esl_state.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/state_load/program_variant_esl_state.h"

namespace Tarn {

// The field setter works on a two-word record, so a zero first word is supplied and only the
// second is returned. The address is stored in 64-byte units: 0x12340 becomes 0x48D. Its low six
// bits are dropped, so the program has to start on a 64-byte boundary.
uint64_t programPairSecondWord(uint64_t storedWord, uint64_t programAddress)
{
    using L = BackgroundObjectWordsLayout;
    uint64_t words[2] = {0, storedWord};
    sysWordSet(words, L::programAddress, programAddress >> 6);
    return words[1];
}

CommandWordPair backgroundObjectPair(uint64_t programAddress, uint32_t mask, const uint64_t storedWords[2])
{
    using L = BackgroundObjectWordsLayout;
    uint64_t words[2] = {storedWords[0], storedWords[1]};
    sysWordSet(words, L::passControl, mask);
    sysWordSet(words, L::programAddress, programAddress >> 6);
    return {words[0], words[1]};
}

// The late step checks the block's room and places the 32-bit part from this count, while
// gatherWithSections writes one element per listed entry, so entry_count has to agree with the
// lists. A missing gatherer counts as zero.
uint64_t DriverProgramView::count64() const
{
    return entries64 ? entries64->entry_count : 0;
}
uint64_t DriverProgramView::count32() const
{
    return entries32 ? entries32->entry_count : 0;
}

// The view borrows pointers into the variant and owns nothing, so the variant must outlive it.
DriverProgramView driverProgramView(const HAL300::BackgroundObjectProgramVariant& v)
{
    DriverProgramView view;
    view.program = v.esl ? &v.esl->encoder : nullptr;
    view.state = v.esl.get();
    view.gatherSize = v.gather.gather_size_0;
    view.entries64 = &v.driverTable.argumentGatherer;
    view.entries32 = &v.gatherer;
    // Project choice: the variant asks for the addresses of its two driver-mask sections (the binding
    // section's end and the first mask section's end) when it has driver masks or extra words.
    view.selfAddress[0] = v.driverTable.hasDriverMasks;
    view.selfAddress[1] = v.driverTable.hasExtraWords;
    view.selfOffset[0] = v.gather.gather_size_2;
    view.selfOffset[1] = v.gather.gather_size_6;
    // Without a state load the stored words stay zero and the program pointer stays null, which
    // the early step refuses.
    if (v.esl) {
        view.storedWords[0] = v.esl->programWords[0];
        view.storedWords[1] = v.esl->programWords[1];
    }
    // Project choice: the debug identifier is the variant's unique identifier's low 32 bits.
    view.debugIdentifier = static_cast<uint32_t>(v.uniqueId);
    return view;
}

DriverProgramView driverProgramView(const HAL300::EndOfTileProgramVariant& v)
{
    DriverProgramView view;
    view.program = v.esl ? &v.esl->encoder : nullptr;
    view.state = v.esl.get();
    view.gatherSize = v.sectionOffsets.gatheredBytes;
    view.entries64 = &v.driverTable.argumentGatherer;
    view.entries32 = &v.gatherer;
    // The two driver-mask sections (words 54 and 55) with the driver masks, the tile-input section
    // (word 56) with tile inputs; project choice: the offsets in the order the variant keeps them.
    view.selfAddress[0] = v.driverTable.hasDriverMasks;
    view.selfAddress[1] = v.hasTileInputs;
    view.selfOffset[0] = v.sectionOffsets.secondDriverMaskSection;
    view.selfOffset[1] = v.sectionOffsets.firstDriverMaskSection;
    view.selfOffset[2] = v.sectionOffsets.tileInputSection;
    view.storedWords[0] = v.programWords[0];
    view.storedWords[1] = v.programWords[1];
    view.debugIdentifier = static_cast<uint32_t>(v.uniqueId);
    return view;
}

// Leaves storedWords at zero, so a pair the early step builds from this view has a zero first word
// and just the program address in the second.
DriverProgramView driverProgramView(const HAL300::SWEndOfTileProgramVariant& v)
{
    DriverProgramView view;
    view.program = v.esl ? &v.esl->encoder : nullptr;
    view.state = v.esl.get();
    view.gatherSize = v.sectionOffsets.gatheredBytes;
    view.entries64 = &v.driverTable.argumentGatherer;
    view.entries32 = &v.gatherer;
    view.selfAddress[0] = v.driverTable.hasDriverMasks;
    view.selfAddress[1] = v.hasTileInputs;
    view.selfOffset[0] = v.sectionOffsets.secondDriverMaskSection;
    view.selfOffset[1] = v.sectionOffsets.firstDriverMaskSection;
    view.selfOffset[2] = v.sectionOffsets.tileInputSection;
    view.debugIdentifier = static_cast<uint32_t>(v.uniqueId);
    return view;
}

ReserveResult reserveGrowOrAbortSlow(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes)
{
    auto& s = allocator.state(pool);
    if (!s.limit) allocator.initializeOnDemandDataBufferSlow(pool);
    // The position is compared with the limit before the subtraction, because a negative
    // difference would turn into a huge unsigned room.
    auto fits = [&] { return s.position && s.limit && s.position <= s.limit && bytes <= uint64_t(s.limit - s.position); };
    if (!fits()) {
        // The snapshot puts the pool back if growth fails, whatever the attempt changed. It is
        // taken after the first-buffer step above, so a buffer bound there is kept.
        const auto before = s;
        if (!allocator.growNoInline(pool, false) || !s.limit) {
            s = before;
            return ReserveResult::CannotGrow;
        }
        if (!fits()) SysCrashWithMessage("A driver program does not fit into a fresh data buffer");
    }
    s.reservedEnd = s.position + bytes;
    return ReserveResult::Reserved;
}

uint8_t* takeAligned(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t bytes, uint64_t alignment,
                     uint64_t* gpuAddress)
{
    return allocator.take(pool, bytes, alignment, gpuAddress);
}

void addProgramResources(GantryResourceList* list, const DriverProgramView& view)
{
    if (!list || !view.state) return;
    view.state->forEachUniqueResource([&](const GantryKilnResource* r) {
        if (r) GantryResourceListAddResource(list, &r->_res, kProgramResourceUsage);
    });
}

std::optional<DriverProgramPlacement> placeDriverProgram(GantryResourceList* list, HAL300::DataBufferAllocator& allocator,
                                                         const DriverProgramView& view)
{
    addProgramResources(list, view);
    const uint64_t programBytes = view.programBytes();
    // Alignment can skip up to alignment - 1 bytes, so that much is added: a 200-byte program
    // reserves 263 bytes, enough even when the write position is one past a 64-byte boundary and
    // 63 bytes are skipped. Both pools are reserved before either is taken from, so a pool that
    // cannot grow leaves no half-placed program.
    if (reserveGrowOrAbort(allocator, kPoolFragmentPrograms, programBytes + kProgramAlignment - 1) !=
            ReserveResult::Reserved ||
        reserveGrowOrAbort(allocator, kPoolDriverArguments, uint64_t{view.gatherSize} + kArgumentAlignment - 1) !=
            ReserveResult::Reserved)
        return std::nullopt;
    DriverProgramPlacement p;
    // A zero gather size takes nothing and leaves the block null at GPU address 0; the late step
    // then skips the gathering.
    if (view.gatherSize) {
        p.block = takeAligned(allocator, kPoolDriverArguments, view.gatherSize, kArgumentAlignment, &p.blockGpu);
        if (!p.block) return std::nullopt;
    }
    p.program = takeAligned(allocator, kPoolFragmentPrograms, programBytes, kProgramAlignment, &p.programGpu);
    if (!p.program) return std::nullopt;
    return p;
}

std::optional<CommandWordPair> EndOfTileEmitter::early(GantryResourceList* list, HAL300::DataBufferAllocator& allocator,
                                                       const DriverProgramView& view,
                                                       const LdShdrTransformFragment& transform,
                                                       DriverProgramPlaces& places)
{
    if (!view.program) return std::nullopt;
    const std::optional<DriverProgramPlacement> placed = placeDriverProgram(list, allocator, view);
    if (!placed) return std::nullopt;
    const uint64_t programBytes = view.programBytes();
    uint8_t* const block = placed->block;
    const uint64_t blockGpu = placed->blockGpu;
    uint8_t* const program = placed->program;
    const uint64_t programGpu = placed->programGpu;
    // The copy with the block's address and the transform's header patch; the argument values come late.
    // A program the copy refuses (unfinished, or a transform the header cannot take) is not started.
    unsigned char* end = nullptr;
    if (!view.program->emitUscStateLoad(program, programBytes, &end, blockGpu, {}, {}, transform)) return std::nullopt;
    // The places are filled only after the copy succeeded, so the earlier returns leave the
    // caller's values untouched. Room already taken is not given back when the copy is refused.
    places.programCpu = reinterpret_cast<uint64_t*>(program);
    places.programEnd = reinterpret_cast<uint64_t*>(end);
    places.programGpu = programGpu;
    places.argumentsCpu = block;
    places.argumentsGpu = blockGpu;
    return CommandWordPair{view.storedWords[0], programPairSecondWord(view.storedWords[1], programGpu)};
}

void EndOfTileEmitter::late(const DriverProgramView& view, EndOfTileDriverArgumentTable& table,
                            const DriverProgramPlaces& places, StateLoaderProgramsTracker* tracker)
{
    if (view.gatherSize && places.argumentsCpu) {
        const uint64_t block = places.argumentsGpu;
        // The first flag governs two offsets, the second flag the third. The addresses must be in
        // the table before the gather copies its words into the block. With the block at 0x1000
        // and an offset of 0x40, the table word becomes 0x1040.
        if (view.selfAddress[0]) {
            table.selfAddress[0] = block + view.selfOffset[0];
            table.selfAddress[1] = block + view.selfOffset[1];
        }
        if (view.selfAddress[1]) table.selfAddress[2] = block + view.selfOffset[2];
        const GatherSection all = sectionOf(table);
        const uint64_t n64 = view.count64();
        // The block holds gatherSize bytes: entries past it are not gathered.
        const uint64_t room64 = view.gatherSize / 8;
        // The test covers the whole list: with one entry too many, no 64-bit value is written at
        // all.
        if (n64 && view.entries64 && n64 <= room64)
            gatherWithSections<uint64_t>(*view.entries64, places.argumentsCpu, [&](uint32_t) { return all; });
        const uint64_t n32 = view.count32();
        // The n64 test comes before the subtraction, which would wrap if the 64-bit part were
        // larger than the block. With gatherSize 40, three 64-bit entries leave 16 bytes, room for
        // four 32-bit entries; these start at block + 24 and the table receives block + 32.
        if (n32 && view.entries32 && n64 <= room64 && n32 <= (view.gatherSize - 8 * n64) / 4) {
            // Set before the 32-bit gather so that an entry selecting this word picks up the new
            // address.
            table.argument32Address = block + 8 * n64 + 8;
            const GatherSection refreshed = sectionOf(table);
            gatherWithSections<uint32_t>(*view.entries32, places.argumentsCpu + 8 * n64,
                                         [&](uint32_t) { return refreshed; });
        }
    }
    // Runs even when the program has no argument block. The size is the copied program's length in
    // bytes, cut to 32 bits, or 0 when either pointer is null.
    if (tracker) {
        const uint64_t size = places.programEnd && places.programCpu
                                  ? static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(places.programEnd) -
                                                          reinterpret_cast<const uint8_t*>(places.programCpu))
                                  : 0;
        tracker->append({kKindEndOfTileSL, places.programGpu, reinterpret_cast<uint64_t>(places.programCpu), size,
                         view.debugIdentifier});
    }
}

std::optional<CommandWordPair> EndOfTileEmitter::emitEndOfTileArgumentsEarly(
    GantryResourceList* list, HAL300::DataBufferAllocator& allocator, const HAL300::EndOfTileProgramVariant* variant,
    LdShdrTransformFragment transform, uint64_t** programCpu, uint64_t** programEnd, uint64_t* programGpu,
    uint8_t** argumentsCpu, uint64_t* argumentsGpu)
{
    if (!variant) return std::nullopt;
    // Local places keep the out parameters unchanged on failure. Each out pointer may be null, but
    // the late step needs the values, so a caller that drops one must not expect a complete late
    // step.
    DriverProgramPlaces places;
    const std::optional<CommandWordPair> pair = early(list, allocator, driverProgramView(*variant), transform, places);
    if (!pair) return pair;
    if (programCpu) *programCpu = places.programCpu;
    if (programEnd) *programEnd = places.programEnd;
    if (programGpu) *programGpu = places.programGpu;
    if (argumentsCpu) *argumentsCpu = places.argumentsCpu;
    if (argumentsGpu) *argumentsGpu = places.argumentsGpu;
    return pair;
}

void EndOfTileEmitter::emitEndOfTileArgumentsLate(const HAL300::EndOfTileProgramVariant* variant,
                                                  EndOfTileDriverArgumentTable& table, uint64_t* programCpu,
                                                  uint64_t* programEnd, uint64_t programGpu, uint8_t* argumentsCpu,
                                                  uint64_t argumentsGpu, StateLoaderProgramsTracker* tracker)
{
    if (!variant) return;
    // The view is built anew from the variant, so its gather size and offsets must still be those
    // the block was reserved with.
    late(driverProgramView(*variant), table, {programCpu, programEnd, programGpu, argumentsCpu, argumentsGpu}, tracker);
}

}  // namespace Tarn
