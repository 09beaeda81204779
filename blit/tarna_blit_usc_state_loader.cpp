/*
 * Gathers blit programs' arguments into data-buffer pools beside their state-load programs and
 * produces the words that start them. writeBlitArgumentBlock first stores section addresses into
 * the caller's tables and then copies table elements into the block, so the tables are both input
 * and output. The fragment and vertex emissions share one path: placeProgram finds the room,
 * writeProgram fills it, and the program's address goes back to the caller. Compute emission runs
 * through the inline header and relies on a small ring of local-memory instructions refilled here.
 * setupBlitCommand serves render passes, updating commandWord and registerUsageMaxima, which
 * persist between calls.
 */
#include "blit/tarna_blit_usc_state_loader.h"
#include "blit/tarna_blit_usc_state_loader_inline.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "compute/compute_dispatch.h"
#include "compute/compute_dispatch_inline.h"
#include "programs/background_object_program_variant.h"
#include "programs/end_of_tile_program_variant.h"
#include "isa/esl_state_load_use.h"
#include "platform/system/log.h"
#include "programs/blit_compute_program_variant.h"
#include "render/end_of_tile_emitter.h"
#include "render/framebuffer.h"
#include "render/tarna_render_usc_state_loader.h"
#include "submission/tarna_context_template.h"

namespace Tarn {

using namespace BlitLoaderDetail;

namespace {

// Pools not named below stay value-initialized. The base pools must be set before the final loop,
// which copies their finished entries to the remapped indices.
std::array<DataBufferPoolConfig, kDataBufferPools> makeBlitDataBufferConfigs()
{
    std::array<DataBufferPoolConfig, kDataBufferPools> t{};
    auto set = [&](uint32_t pool, uint64_t tailA, uint64_t tailB, uint32_t flags) {
        t[pool] = DataBufferPoolConfig{8192, tailA, tailB, flags};
    };
    set(0, 0x680, 8, 1);
    for (uint32_t pool : {3u, 5u, 10u, 18u, 19u, 30u, 31u, 32u}) set(pool, 0, 0, 1);
    for (uint32_t pool : {4u, 6u, 11u, 14u}) set(pool, 0, 0, 4);
    set(13, 0, 12, 1);
    set(kDataBufferPoolComputeControlStream, 0x200, 8, 1);
    // The save-area pools' variants per protection option carry their base pool's configuration.
    for (uint32_t option : {1u, 3u, 7u})
        for (uint32_t pool : {kDataBufferPoolComputeSaveArea, kDataBufferPoolRenderUSCSaveArea, kDataBufferPoolRenderSaveArea})
            t[remapDataBufferPool(pool, option)] = t[pool];
    return t;
}

// Bounded writes into an argument block: a write outside the block is skipped and marks the block.
struct BlockWriter {
    std::span<uint8_t> block;
    // Sticky: a failed write clears it and nothing sets it again, so one check at the end covers
    // the whole block.
    bool inside = true;

    void put(uint64_t byte, const void* value, size_t bytes)
    {
        // Comparing against the remaining room avoids the overflow that byte + bytes could have.
        // In a 64-byte block, 8 bytes at offset 60 fail because 8 > 4; the write is dropped whole,
        // not cut short.
        if (byte > block.size() || bytes > block.size() - byte) {
            inside = false;
            return;
        }
        std::memcpy(block.data() + byte, value, bytes);
    }
    // Offsets come in three units: put64 takes 8-byte slots, put and put32At take bytes, or32
    // takes 4-byte words.
    void put64(uint64_t slot, uint64_t v) { put(slot * 8, &v, 8); }
    void put32At(uint64_t byte, uint32_t v) { put(byte, &v, 4); }
    void or32(uint64_t word, uint32_t bits)
    {
        // The division counts whole words, so a 10-byte block accepts words 0 and 1 only. The
        // memcpy pair below avoids assuming that the byte span is aligned for uint32_t.
        if (word >= block.size() / 4) {
            inside = false;
            return;
        }
        uint32_t v;
        std::memcpy(&v, block.data() + word * 4, 4);
        v |= bits;
        std::memcpy(block.data() + word * 4, &v, 4);
    }
};

// The table a segment reads: type 0 the driver table, any other the argument table.
std::span<const uint64_t> segmentSource(const BlitGatherSegment& s, std::span<const uint64_t> arguments,
                                        std::span<const uint64_t> driver)
{
    return s.section == 0 ? driver : arguments;
}

// Gathers `segments` as `Element`s from byte `at` on; returns the entries written.
template <class Element>
uint64_t gatherSegments(BlockWriter& out, uint64_t at, const std::vector<BlitGatherSegment>& segments,
                        std::span<const uint64_t> arguments, std::span<const uint64_t> driver)
{
    // Runs on across segments, so their elements are packed back to back without padding. Entries
    // whose write was dropped still count.
    uint64_t n = 0;
    for (const BlitGatherSegment& s : segments) {
        const std::span<const uint64_t> source = segmentSource(s, arguments, driver);
        for (const uint32_t index : s.indices) {
            const Element v = tableElement<Element>(source, index);
            out.put(at + n * sizeof(Element), &v, sizeof(Element));
            ++n;
        }
    }
    return n;
}

uint64_t entryCount(const std::vector<BlitGatherSegment>& segments)
{
    uint64_t n = 0;
    for (const BlitGatherSegment& s : segments) n += s.indices.size();
    return n;
}

// Argument-table slots that receive the block's section addresses, and the driver slot that receives
// the first 32-bit region's address + 8, per program kind (-1: not stored).
struct SelfSlots {
    int32_t firstTexture, secondTexture, sampler, firstRegion;
};
// Indexed by the numeric value of BlitProgramKind, so the rows must stay in the enumerators' order
// and a new kind needs a row here.
constexpr SelfSlots kSelfSlots[] = {
    {13, 14, 15, 7},     // blit fragment
    {20, 21, 22, 11},    // blit compute
    {99, -1, 100, 41},   // background object
    {7, -1, 8, 2},       // blit vertex
};

}  // namespace

// Fills the block region by region. Section addresses are stored before any gather because a
// gather may read the very slots that receive them.
bool writeBlitArgumentBlock(std::span<uint8_t> block, uint64_t blockGpu, const BlitGatherDescription& g,
                            BlitProgramKind kind, std::span<uint64_t> argumentTable, std::span<uint64_t> driverTable)
{
    if (g.blockBytes == 0) return true;
    // Guards two later steps: S - Q must not wrap below zero, and constants[4 * k] must stay
    // within the vector.
    if (g.constantSlots > g.firstAreaSlots || g.constants.size() < g.constantSlots) return false;
    // The writer's limit is the smaller of the span and blockBytes, so a span larger than the
    // description asks for is not written past blockBytes.
    BlockWriter out{block.first(std::min<size_t>(block.size(), g.blockBytes))};
    const SelfSlots& self = kSelfSlots[static_cast<uint32_t>(kind)];
    auto store = [&](std::span<uint64_t> table, int32_t slot, uint64_t value) {
        // A negative slot is skipped silently, while a slot the table refuses marks the result as
        // failed and lets the remaining work go on.
        if (slot >= 0 && !setTableElement<uint64_t>(table, static_cast<uint32_t>(slot), value)) out.inside = false;
    };
    if (g.hasTextureSection) {
        store(argumentTable, self.firstTexture, blockGpu + g.firstTextureOffset);
        store(argumentTable, self.secondTexture, blockGpu + g.secondTextureOffset);
    }
    if (g.hasSamplerSection) store(argumentTable, self.sampler, blockGpu + g.samplerOffset);

    // Read-only views of the same memory, not copies: the addresses stored above, and the driver
    // slot stored later, are visible to the gathers.
    const std::span<const uint64_t> arguments = argumentTable, driver = driverTable;
    const uint64_t S = g.firstAreaSlots, Q = g.constantSlots, T = g.textureEntries, M = g.samplerEntries;
    auto descriptor = [&](uint64_t entry) -> uint64_t {
        // A missing entry makes the final result false but yields an index beyond any table, so
        // the loops below need no separate exit.
        if (entry < g.descriptorIndices.size()) return g.descriptorIndices[entry];
        out.inside = false;
        return UINT64_MAX;  // reads 0
    };
    // When S equals Q the first area consists of constants alone, so the gather, patches, textures
    // and samplers are all skipped.
    if (S != Q) {
        // The 64-bit gather from slot 0.
        gatherSegments<uint64_t>(out, 0, g.segments64, arguments, driver);
        // OR patches in ascending word order.
        for (const auto& [word, bits] : g.orPatches) out.or32(word, bits);
        // Textures: each texture's 32-byte descriptor, from slot L rounded up to 4.
        const uint64_t textureStart = (uint64_t{g.leadingSlots} + 3) & ~uint64_t{3};
        // With L = 5 the textures start at slot 8; T = 8 then means two textures, in slots 8-11
        // and 12-15, and the samplers begin at slot 16.
        for (uint64_t k = 0; k < T / 4; ++k) {
            // One descriptor index in four is used, as the first of four consecutive argument
            // slots. The missing-entry value is tested explicitly below because adding i to it
            // would wrap round to slots 0 to 2.
            const uint64_t d = descriptor(4 * k);
            for (uint64_t i = 0; i < 4; ++i)
                out.put64(textureStart + 4 * k + i, d == UINT64_MAX ? 0 : tableElement<uint64_t>(arguments, d + i));
        }
        // Samplers: one slot each, or one slot per group of four at a 32-byte stride.
        const uint64_t P = textureStart + (g.hasTextureSection ? T : 0);
        const bool packed = g.samplerLayout == BlitGatherDescription::SamplerLayout::Packed;
        // Sampler indices follow the T texture entries. With M = 8, packed writes slots P to P +
        // 7, while strided writes P and P + 4 from entries T and T + 4.
        for (uint64_t j = 0; j < M; j += packed ? 1 : 4) {
            // An incomplete last group is not written: M = 6 in the strided layout fills slot P
            // alone, since 4 + 4 > 6.
            if (!packed && j + 4 > M) break;
            out.put64(P + j, tableElement<uint64_t>(arguments, descriptor(T + j)));
        }
    }
    // Constants: every fourth slot of the last Q slots of the first area.
    for (uint64_t k = 0; k < Q / 4; ++k) out.put64(S - Q + 4 * k, g.constants[4 * k]);

    // The first 32-bit region; its address + 8 goes to the driver table first.
    uint64_t end = S * 8;
    // With S = 16 the region starts at byte 128 and the driver slot receives blockGpu + 136. The
    // end is taken from firstRegionWords, not from the number of entries gathered.
    if (g.firstRegionWords != 0) {
        store(driverTable, self.firstRegion, blockGpu + S * 8 + 8);
        gatherSegments<uint32_t>(out, S * 8, g.firstSegments32, arguments, driver);
        end = S * 8 + uint64_t{g.firstRegionWords} * 4;
    }
    // The late 64-bit region.
    if (!g.lateIndices.empty()) {
        // The word count is rounded up to even so the 64-bit values stay 8-byte aligned within the
        // block. S = 16, lateSlotsBefore = 2 and w = 3 give 18 * 8 + 4 * 4 = byte 160.
        const uint64_t w = g.lateWordsBefore;
        const uint64_t start = (S + g.lateSlotsBefore) * 8 + (w + (w & 1)) * 4;
        for (size_t j = 0; j < g.lateIndices.size(); ++j) {
            const uint64_t v = tableElement<uint64_t>(arguments, g.lateIndices[j]);
            out.put(start + 8 * j, &v, 8);
        }
        // The 32-bit run below starts after the last region present: this one, else the first
        // 32-bit region, else the first area.
        end = start + 8 * uint64_t{g.lateIndices.size()};
    }
    // The late 32-bit run and the second 32-bit gather.
    if (uint64_t{g.lateRunWords} + g.secondGatherEntries != 0) {
        // Checked late, so on a mismatch the earlier regions and the tables have already been
        // written.
        if (entryCount(g.secondSegments32) != g.secondGatherEntries) return false;
        // Indices here are 32-bit words of the argument table: word 7 is the upper half of slot 3.
        // Widening before the addition keeps a large lateRunStart from wrapping.
        for (uint64_t i = 0; i < g.lateRunWords; ++i)
            out.put32At(end + 4 * i, tableElement<uint32_t>(arguments, uint64_t{g.lateRunStart} + i));
        gatherSegments<uint32_t>(out, end + 4 * uint64_t{g.lateRunWords}, g.secondSegments32, arguments, driver);
    }
    return out.inside;
}

uint32_t blitImageBlockBytes(uint32_t b, uint32_t width, uint32_t height)
{
    return imageBlockBytes(b, width, height);
}

// The view borrows pointers into the variant and the gather description, so both must outlive it.
// Without a state-load state the program stays null, programBytes() is 0 and
// takesPlainComputeDispatch is false.
BlitProgramView blitProgramView(const HAL300::BlitComputeProgramVariant& v, const BlitGatherDescription* gather)
{
    BlitProgramView view;
    if (v.esl) {
        view.program = &v.esl->encoder;
        view.state = v.esl.get();
        for (size_t i = 0; i < 4; ++i) view.stageWords[i] = v.esl->dispatchRecord1.word32(i);
        view.plainUse = eslPlainUseOf(v.esl->encoder);
    }
    view.gather = gather;
    view.imageBlockBytesPerThread = v.perThreadMemorySize;
    view.debugIdentifier = static_cast<uint32_t>(v.uniqueId);
    return view;
}

const DataBufferPoolConfig* BlitUSCStateLoader::dataBufferConfigs(const TarnGPUCoreConfig&)
{
    // A function-local static is filled once per process, thread-safely, and never changes.
    static const std::array<DataBufferPoolConfig, kDataBufferPools> databuffer_configs = makeBlitDataBufferConfigs();
    return databuffer_configs.data();
}

bool BlitUSCStateLoader::emitFragmentProgramVariantArguments(HAL300::DataBufferAllocator& allocator,
                                                             const BlitProgramView& view, std::span<uint64_t> arguments,
                                                             std::span<uint64_t> driver,
                                                             const HAL300::Framebuffer& fb, BlitFragmentStateWords* out)
{
    const LdShdrTransformFragment transform(fb.imageblockSampleLength, fb.sampleCount, fb.tileWidth, fb.tileHeight, 0,
                                            fb.threadgroupMemoryLength);
    // Placement comes first because the program's address is needed for the state words below.
    const Placement p = placeProgram(allocator, view, kPoolFragmentArguments, kPoolFragmentPrograms, false);
    if (!writeProgram(tracker, p, view, BlitProgramKind::Fragment, arguments, driver, transform, kTrackerKindFragment))
        return false;
    using L = BlitFragmentStateWordsLayout;
    SysRecord<L> words;
    words.set(L::stageWord0, view.stageWords[0]);
    words.set(L::stageWord1, view.stageWords[1]);
    words.set(L::stageWord2, view.stageWords[2]);
    // Keeps the low 22 bits, since the upper ten bits of this word carry the high part of the
    // program address.
    words.set(L::stageWord3Low, view.stageWords[3] & 0x3fffff);
    // The address is split above bit 5, so its low six bits are lost and it must be 64-byte
    // aligned. For 0x4000000040 both the high and the low part are 1.
    words.set(L::programAddressHigh, (p.programGpu >> 38) & 0x3ff);
    words.set(L::programAddressLow, (p.programGpu >> 6) & 0xffffffff);
    if (out) *out = words.words32();
    return true;
}

// The extra 63 and 31 bytes cover the worst padding for 64-byte and 32-byte alignment. A 100-byte
// program reserves 163: from offset 65 it is moved to 128 and ends at 228, exactly 163 bytes on.
void BlitUSCStateLoader::reserveComputeProgramVariantArguments(HAL300::DataBufferAllocator& allocator,
                                                               const BlitProgramView& view)
{
    // Each on top of what the pool already has reserved; a pool that cannot give the room ends the process.
    if (!reserveDataBufferSpace(allocator, kPoolComputePrograms, view.programBytes() + 63, true, false) ||
        !reserveDataBufferSpace(allocator, kPoolComputeArguments, uint64_t{view.blockBytes()} + 31, true, false))
        stopForRoom();
    reserveDispatchRecord(allocator, true);
}

bool BlitUSCStateLoader::emitComputeProgramVariantArguments(HAL300::DataBufferAllocator& allocator,
                                                            const BlitProgramView& view, std::span<uint64_t> arguments,
                                                            std::span<uint64_t> driver, uint32_t threadgroupMemoryBytes,
                                                            uint32_t imageBlockWidth, uint32_t imageBlockHeight, uint32_t,
                                                            uint32_t, uint32_t* dispatchCount)
{
    return emitComputeDispatch(allocator, view, arguments, driver, threadgroupMemoryBytes, imageBlockWidth,
                               imageBlockHeight, dispatchCount);
}

const std::optional<uint64_t>& BlitUSCStateLoader::encodeComputeLocalMemory(uint64_t memory, uint64_t sides,
                                                                           uint32_t threadgroupMemoryBytes,
                                                                           uint32_t bytesPerThread, uint32_t width,
                                                                           uint32_t height)
{
    // Entries are replaced in turn. The returned reference points into the ring, so it holds this
    // instruction until four more misses overwrite the entry; copy the value to keep it longer.
    ComputeLocalMemory& slot = computeLocalMemory[nextComputeLocalMemory];
    nextComputeLocalMemory = (nextComputeLocalMemory + 1) % computeLocalMemory.size();
    // Key and instruction are replaced together. The caller must have packed memory and sides from
    // these same inputs, or a later lookup would return an instruction encoded for something else.
    slot = {memory, sides, encodeComputeSpeclm(threadgroupMemoryBytes, bytesPerThread, 1, width, height)};
    return slot.speclm;
}

void BlitUSCStateLoader::keepPlainLaunch(const BlitProgramView& view, uint32_t threadgroupMemoryBytes, KeptPlainLaunch& kept)
{
    // Grid X and threads X, like the program address passed as 0, are placeholders that each
    // emission fills in; Y and Z are final at 1.
    const uint32_t none[3] = {0, 1, 1};
    encodeDirectInstanceTokenInline(kept.record, view.stageWords, 0, view.stageWords[3], none, none, true);
    // With image-block bytes the instruction depends on the block's sides, which vary per
    // dispatch, so none is kept. Otherwise it is copied out of the ring and survives later
    // replacement there.
    kept.speclm = view.imageBlockBytesPerThread == 0 ? computeLocalMemoryInstruction(threadgroupMemoryBytes, 0, 1, 1)
                                                     : std::nullopt;
    kept.made = true;
}

bool BlitUSCStateLoader::emitVertexProgramVariantArguments(HAL300::DataBufferAllocator& allocator,
                                                           const BlitProgramView& view, std::span<uint64_t> arguments,
                                                           std::span<uint64_t> driver, uint64_t* programGpu)
{
    const Placement p = placeProgram(allocator, view, kPoolVertexArguments, kPoolVertexPrograms, false);
    if (!writeProgram(tracker, p, view, BlitProgramKind::Vertex, arguments, driver, LdShdrTransformBase{}, kTrackerKindVertex))
        return false;
    // Written on success alone; a caller that does not need the address may pass null.
    if (programGpu) *programGpu = p.programGpu;
    return true;
}

namespace {

// Project choice (as the render loader folds its driver programs): the first register-usage kind is a
// program's spill bytes and its state's spill-buffer bytes, the second its temporary register count, the
// third its state's stage-memory and interface bytes.
template <class Variant>
void raiseRegisterUsage(uint32_t (&maxima)[3], const Variant& v, bool assignSecond)
{
    // A variant without a state contributes 0 for the state's values, though its own spillBytes
    // still counts.
    const ProgramVariantESLState* s = v.esl.get();
    maxima[0] = std::max({maxima[0], v.spillBytes, s ? s->spillBufferBytes : 0u});
    const uint32_t second = s ? s->temporaryRegisterCount : 0u;
    // Assigning discards the earlier maximum. From 12, a background object with 6 registers gives
    // 6, and an end-of-tile program with 8 then raises it to 8; in the reverse order the 8 would
    // be lost.
    maxima[1] = assignSecond ? second : std::max(maxima[1], second);
    maxima[2] = std::max({maxima[2], s ? s->stageMemoryBytes : 0u, s ? s->iprBufferBytes : 0u});
}

}  // namespace

bool BlitUSCStateLoader::setupBlitCommand(std::span<uint8_t> part, GantryResourceList* list,
                                          HAL300::DataBufferAllocator& allocator, HAL300::Framebuffer& fb)
{
    using P = DockyardBlit3DPartLayout;
    // Checked before anything is emitted or any maximum raised, so a part that is too short leaves
    // all state as it was.
    if (part.size() < P::kSize) return false;
    const LdShdrTransformFragment transform(fb.imageblockSampleLength, fb.sampleCount, fb.tileWidth, fb.tileHeight, 0,
                                            fb.threadgroupMemoryLength);
    // The render loader's tile-program emission, with this loader's tracker.
    RenderUSCStateLoader emitter;
    emitter.fragmentTransform = transform;
    // Moves the temporary emitter's records to this loader's tracker. Resetting the count keeps a
    // second call from appending the same records twice.
    auto trackInto = [&] {
        if (!tracker || !emitter.programsTracker) return;
        for (uint64_t i = 0; i < emitter.programsTracker->count; ++i) tracker->append(emitter.programsTracker->entries[i]);
        emitter.programsTracker->count = 0;
    };
    if (tracker) emitter.programsTracker = std::make_unique<StateLoaderProgramsTracker>();

    if (const HAL300::BackgroundObjectProgramVariant* bgo = fb.bgoVariant) {
        if (!bgo->esl) return false;
        const DriverProgramView view = driverProgramView(*bgo);
        // Mend: a pool that cannot grow at all takes the fatal path of a grow that falls short.
        if (reserveGrowOrAbort(allocator, kPoolFragmentPrograms, view.programBytes() + 63) != ReserveResult::Reserved ||
            reserveGrowOrAbort(allocator, kPoolFragmentArguments, uint64_t{view.gatherSize} + 31) != ReserveResult::Reserved)
            stopForRoom();
        const std::optional<uint64_t> program =
            emitter.emitBackgroundObjectArguments(list, allocator, view, fb.bgoTable, fb.bgoDriverTable);
        // Runs before the failure check, so records the emitter has already made reach the tracker
        // even when this call returns false.
        trackInto();
        if (!program) return false;
        const CommandWordPair words = backgroundObjectPair(*program, bgo->passMasks[0], bgo->esl->programWords);
        sysRecordSet(part, P::backgroundObjectWord0, words.first);
        sysRecordSet(part, P::backgroundObjectWord1, words.second);
        raiseRegisterUsage(registerUsageMaxima, *bgo, true);
    }
    if (const HAL300::EndOfTileProgramVariant* eot = fb.eotVariant) {
        const DriverProgramView view = driverProgramView(*eot);
        if (!view.program) return false;
        DriverProgramPlaces places;
        // Emission has two steps: early fills `places` and yields the command words, then late
        // uses those places together with the driver table. They must stay in this order.
        const std::optional<CommandWordPair> words = EndOfTileEmitter::early(list, allocator, view, transform, places);
        if (!words) stopForRoom();
        EndOfTileEmitter::late(view, fb.eotDriverTable, places, tracker);
        // Both end-of-tile word pairs of the part receive the same values, so they name the same
        // program.
        for (const auto& [first, second] : {std::pair{P::endOfTileWord0, P::endOfTileWord1},
                                            std::pair{P::endOfTile2Word0, P::endOfTile2Word1}}) {
            sysRecordSet(part, first, words->first);
            sysRecordSet(part, second, words->second);
        }
        raiseRegisterUsage(registerUsageMaxima, *eot, false);
    }
    // Must precede the store below, which copies the whole command word into the part. An earlier
    // return leaves both the field and that word untouched.
    setSampleRateField(fb.sampleCount, fb.tileWidth, fb.tileHeight, fb.imageblockSampleLength);
    sysRecordSet(part, P::tileStorageWord, commandWord);
    return true;
}

void BlitUSCStateLoader::setSampleRateField(uint32_t samples, uint32_t tileWidth, uint32_t tileHeight, uint32_t bytesPerPixel)
{
    // Without a value the field keeps its bits from the previous pass, because commandWord lives
    // as long as the loader.
    if (const std::optional<uint32_t> bits = tileStorageBits(samples, tileWidth, tileHeight, bytesPerPixel))
        sysWordSet(commandWord, TarnTileStorageWordLayout::samplesStorage, *bits);
}

void BlitUSCStateLoader::bindComputeProgramVariantResources(GantryResourceList* list, const BlitProgramView& view)
{
    // Carries the state alone; the other fields keep their defaults, as binding resources needs
    // neither the program nor its arguments.
    DriverProgramView resources;
    resources.state = view.state;
    addProgramResources(list, resources);
}

}  // namespace Tarn
