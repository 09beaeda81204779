// Tile dispatches in a render pass: the region goes through the pass's rate map, then the dispatch is
// written as a full-tile draw of the tile-dispatch vertex program with the fixed rasterisation state
// such a draw needs (primitive, ISP, raster token, cull, scissor), and the pass restarts once when the
// kick has no room for it.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <typeinfo>
#include <type_traits>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/control_stream_tokens.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/kiln/failure.h"
#include "programs/driver_program_keys.h"
#include "programs/driver_programs.h"
#include "programs/tile_dispatch_vertex_program_variant.h"
#include "programs/end_of_tile_program_variant.h"
#include "programs/program_varying_table.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/variants/tile_program_variant.h"
#include "memory/tarn_heap_buffer.h"
#include "memory/tarna_mempool_template.h"
#include "memory/tarn_heap.h"
#include "platform/system/dispatch.h"
#include "platform/gantry/resource_list.h"
#include "render/end_of_tile_emitter.h"
#include "render/rasterization_rate_map.h"
#include "render/render_pipeline_binding.h"
#include "render/render_context.h"
#include "render/render_context_ppp_blocks.h"
#include "render/tarn_render_pipeline.h"
#include "render/vdm_draw_records.h"

namespace Tarn {

namespace {

// Room a dispatch reserves: control stream, PPP state, scissor and scissor-address records.
constexpr uint64_t kTileDispatchVDMBytes = 184, kTileDispatchPPPBytes = 667, kTileDispatchScissorBytes = 16,
                   kTileDispatchScissorAddressBytes = 20;
constexpr uint32_t kPoolScissorAddress = 9, kPoolIndirectTable = 10;

// The tiles of `tile` pixels that cover `size` pixels (none for a tile of 0). A power-of-two tile, the
// usual one, takes a shift: a division is a long wait on every dispatch's path.
[[gnu::always_inline]] inline uint32_t tilesCovering(uint32_t size, uint32_t tile)
{
    if (tile == 0) return 0;
    const uint32_t last = size + tile - 1;
    if ((tile & (tile - 1)) == 0) [[likely]]
        return last >> std::countr_zero(tile);
    return last / tile;
}

// No array index, as a constant in read-only data. A `std::nullopt` argument is built on the stack by
// storing only its flag byte, and the 8-byte load that passes it in a register then waits for that store
// to reach the cache instead of taking it from the store.
constexpr std::optional<uint32_t> kNoArrayIndex{};

// The bound pipeline's tile program (null when the pipeline has no tile stage). The tile variant's own
// classes are told by their type alone; any other class by the full cast (which walks the class tree
// and compares names across the shared library).
// (A pipeline without a tile stage is told inline, the variant's class out of line.)
[[gnu::noinline]] const TileProgramVariant* tileProgramOfVariant(const ProgramVariant* variant)
{
    const std::type_info& type = typeid(*variant);
    if (type == typeid(HAL300::TileProgramVariant) || type == typeid(TileProgramVariant))
        return static_cast<const TileProgramVariant*>(variant);
    return dynamic_cast<const TileProgramVariant*>(variant);
}
[[gnu::always_inline]] inline const TileProgramVariant* tileProgramOf(const RenderPipeline* pipeline)
{
    const ProgramVariant* variant = pipeline ? pipeline->tile_variant : nullptr;
    return variant ? tileProgramOfVariant(variant) : nullptr;
}
// The tile program the dispatch being written found (kept as its base class by the context).
const TileProgramVariant* dispatchedTileProgram(const ProgramVariant* kept)
{
    return static_cast<const TileProgramVariant*>(kept);
}

// Tile driver-table words (8-byte indices) that take the argument block's self addresses: the texture
// sections' two (slots 49 and 50) and the sampler section's (slot 53).
constexpr uint32_t kTileSelfAddressWords[3] = {24, 25, 28};
// The linked-symbol and module tables of the tile stage.
constexpr uint32_t kSlotTileGot = 59, kSlotTileModuleTable = 60;
// The pool of the dispatch-information block (its alternates per data-buffer class are the allocator's).
constexpr uint32_t kPoolDispatchInformation = 11;

// The allocations of a program's state-load program enter the kick's list as driver data, as
// `addProgramResources` enters them, each skipped while the list holds it at the entry it took. None is
// looked at while the list keeps the stamp it had when it took all of this state's (`seen`, with the
// device program cache's prune count `prunes`).
template <class Seen, size_t N>
[[gnu::always_inline]] inline void listProgramResources(GantryResourceList* list, const ProgramVariantESLState* state, GantryResourceListRemembered (&listed)[N],
                          Seen& seen, uint64_t prunes)
{
    if (!list || !state) return;
    if (seen.listed.holds(list) && (seen.state == state) & (seen.prunes == prunes)) [[likely]]
        return;
    size_t k = 0;
    bool all = true;
    state->forEachUniqueResource([&](const GantryKilnResource* r) {
        if (!r) return;
        const int64_t at = k < N ? GantryResourceListEnterOnce(list, listed[k++], &r->_res, kProgramResourceUsage)
                                 : GantryResourceListAddResource(list, &r->_res, kProgramResourceUsage);
        all &= at >= 0;
    });
    seen.listed.note(list, all);
    seen.state = state;
    seen.prunes = prunes;
}

// The bits in which two ranges of N bytes (16 or more) differ, folded into 16 bytes: their 16-byte
// lanes XORed and ORed together, the last lane ending at the range's end (it may overlap the one
// before). Zero exactly when the ranges are equal; several ranges are compared with one branch.
using ByteLanes = uint64_t __attribute__((vector_size(16)));
template <size_t N>
[[gnu::always_inline]] inline ByteLanes laneDifference(const void* a, const void* b)
{
    static_assert(N >= sizeof(ByteLanes));
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    const auto lane = [&](size_t at) {
        ByteLanes u, v;
        std::memcpy(&u, x + at, sizeof u);
        std::memcpy(&v, y + at, sizeof v);
        return u ^ v;
    };
    ByteLanes any{};
#pragma GCC unroll 8
    for (size_t at = 0; at + sizeof(ByteLanes) <= N; at += sizeof(ByteLanes)) any |= lane(at);
    if constexpr (N % sizeof(ByteLanes) != 0) any |= lane(N - sizeof(ByteLanes));
    return any;
}

// The driver table as the vertex program's 64-bit driver words: its 60 bytes (the last word's high half
// is never written and stays zero).
void copyDriverWords(uint64_t (&words)[(sizeof(TileDispatchVertexDriverTable) + 7) / 8], const TileDispatchVertexDriverTable& table)
{
    std::memcpy(words, &table, sizeof table);
}

// The draw of a dispatch's counts, made again only when a count changed since the last dispatch (the
// check inline, the making out of line).
[[gnu::noinline]] const uint8_t* makeDraw(TileDispatchFixedRecords& r, const TileDispatchDrawCounts& counts)
{
    static_assert(TileDispatchFixedRecords::kDrawBytes == DockyardVDMDirectDrawLayout::kSize);
    const std::optional<VDMDrawRecord> draw = vdmNonIndexedDraw(9, counts.vertexCount, counts.instanceCount, 0);
    if (!draw || draw->size != TileDispatchFixedRecords::kDrawBytes) return nullptr;
    std::memcpy(r.draw, draw->bytes, TileDispatchFixedRecords::kDrawBytes);
    r.drawMade = true;
    r.drawVertices = counts.vertexCount;
    r.drawInstances = counts.instanceCount;
    return r.draw;
}
[[gnu::always_inline]] inline const uint8_t* drawFor(TileDispatchFixedRecords& r, const TileDispatchDrawCounts& counts)
{
    // (Each count's difference ORed, tested once.)
    if (r.drawMade && ((r.drawVertices ^ counts.vertexCount) | (r.drawInstances ^ counts.instanceCount)) == 0) [[likely]]
        return r.draw;
    return makeDraw(r, counts);
}

// The tile-dispatch vertex program of a key's flags: the one found before while the device's cache
// pruned nothing since, else the cache's (found or made there). `prunesAt` is where the cache counts its
// prunes.
[[gnu::always_inline]] inline const HAL300::TileDispatchVertexProgramVariant* vertexProgramFor(
    Device& core, TileDispatchVertexProgramCache& cache, uint32_t flags, const std::atomic<uint64_t>*& prunesAt)
{
    const auto& programs = core.driverPrograms().tileDispatchVertex;
    prunesAt = &programs.prunes;
    const uint64_t prunes = programs.pruneCount();
    if (prunes != cache.prunes) [[unlikely]] {
        std::fill(std::begin(cache.programs), std::end(cache.programs), nullptr);
        cache.prunes = prunes;
    }
    const HAL300::TileDispatchVertexProgramVariant*& kept = cache.programs[flags & 7];
    if (flags < 8 && kept) [[likely]]
        return kept;
    TileDispatchVertexProgramKey key;
    key.flags = flags;
    const HAL300::TileDispatchVertexProgramVariant* program = core.findOrCreateTileDispatchVertexProgram(key);
    if (flags < 8) kept = program;
    return program;
}

static_assert(TileDispatchFixedRecords::kMaxTokenBytes == PPPEncoderGen7::RasterToken::kSize);

// What every tile dispatch marks before its draw (work encoded, a tile dispatch among the kick's stages)
// and after it (its telemetry bit, and the state the next draw must write again).
template <class Context>
[[gnu::always_inline]] inline void markTileDispatchEncoded(Context& c)
{
    c.workEncoded = true;
    c.stageUsageWord |= Context::kStageUsageTileDispatch;
}
template <class Context>
[[gnu::always_inline]] inline void markTileDispatchDone(Context& c)
{
    c.telemetryWords[1] |= Context::kTelemetryTileDispatch;
    c.dirtyBits.drawDirtyBits |= kDrawDirtyAfterTileDispatch;
}

// The vertex program's spill needs join the kick's vertex-side sizing (tiling, kind 1). Project choice:
// one record per descriptor, so the draws' vertex record takes them; its descriptor is rewritten after
// the dispatch (not for the software end of tile). A merge of the values the last one merged into the
// configuration it left is skipped (both compared whole: a pass start clears the configuration, other
// steps raise it).
template <class Merge>
[[gnu::always_inline]] inline void mergeTileVertexSpill(Merge& merged, SpillInfoGen4& spill,
                                                        const HAL300::TileDispatchVertexProgramVariant& program, bool& grew)
{
    spill.stage = 1;
    static_assert(sizeof merged.values == sizeof program.spillParams && sizeof merged.after == sizeof spill.config);
    const ByteLanes differ = laneDifference<sizeof merged.after>(&merged.after, &spill.config) |
                             laneDifference<sizeof merged.values>(merged.values, program.spillParams.data());
    if (!merged.made || (differ[0] | differ[1]) != 0) [[unlikely]] {
        std::copy(program.spillParams.begin(), program.spillParams.end(), merged.values);
        if (mergeVertexSpillParams(spill.config, merged.values)) grew = true;
        merged.made = true;
        merged.after = spill.config;
    }
}

// The fixed records' primitive-state block of the vertex program's output-select word, made again only
// when the word changed.
[[gnu::always_inline]] inline void primitiveBlockFor(TileDispatchFixedRecords& fixed, uint64_t primitiveWord)
{
    if (fixed.primitiveMade && fixed.primitiveWord == primitiveWord) [[likely]]
        return;
    const uint32_t words[5] = {kDockyardPPPPrimitiveStateHeader,
                               static_cast<uint32_t>(primitiveWord) & kDockyardPPPPrimitiveStateProgramBits, 0, 0,
                               static_cast<uint32_t>(primitiveWord >> 32)};
    static_assert(sizeof words == TileDispatchFixedRecords::kPrimitiveBytes);
    std::memcpy(fixed.ppp, words, sizeof words);
    fixed.primitiveWord = primitiveWord;
    fixed.primitiveMade = true;
}

// The address record that points at the scissor record at `scissorAddress` (its words 0, 3 and 4; words
// 1 and 2 are left as they are: nothing reads the pool's bytes back).
[[gnu::always_inline]] inline void writeScissorAddressRecord(uint8_t* out, uint64_t scissorAddress)
{
    const uint32_t header = kDockyardPPPTableAddressesHeader;
    uint32_t addressTail[2];
    PPPEncoderGen7::addressPairWords(scissorAddress, addressTail);
    std::memcpy(out, &header, sizeof header);
    std::memcpy(out + 12, addressTail, sizeof addressTail);
}

// The fixed records' four PPP blocks, in their order, from the records' layout: the one list of them
// (`makeFixedRecords` keeps it in the context's blocks; the dispatch's pass reads it here, where the
// compiler knows every size but the raster token's).
template <class Block>
struct FixedPPPBlockList {
    TileDispatchFixedRecords& r;
    static constexpr size_t size() { return 4; }
    static constexpr bool empty() { return false; }
    // Each block in turn.
    template <class Write>
    [[gnu::always_inline]] void forEach(Write&& f) const
    {
        using F = TileDispatchFixedRecords;
        f(Block{r.ppp, static_cast<uint32_t>(F::kPrimitiveBytes)});
        f(Block{r.isp(), static_cast<uint32_t>(F::kIspBytes)});
        f(Block{r.token(), r.tokenBytes});
        f(Block{r.cull(), static_cast<uint32_t>(F::kCullBytes)});
    }
    [[gnu::always_inline]] Block operator[](size_t i) const
    {
        Block out{};
        size_t k = 0;
        forEach([&](const Block& b) __attribute__((always_inline)) {
            if (k++ == i) out = b;
        });
        return out;
    }
    Block front() const { return (*this)[0]; }
    Block back() const { return (*this)[3]; }
};

// The fixed records for a render size W x H, tile size and condition, made again only when one of these
// changed since the last dispatch (the check inline, the making out of line), with the list of their
// four PPP blocks as they lie in the records (primitive, ISP, raster token, cull).
template <class Block>
[[gnu::noinline]] TileDispatchFixedRecords& makeFixedRecords(TileDispatchFixedRecords& r, Block (&blocks)[4], uint32_t w,
                                                             uint32_t h, uint32_t tw, uint32_t th, uint32_t condition)
{
    r.made = true;
    r.width = w, r.height = h, r.tileWidth = tw, r.tileHeight = th, r.condition = condition;
    std::memcpy(r.isp(), tileDispatchIspState(condition).bytes, TileDispatchFixedRecords::kIspBytes);
    PPPEncoderGen7::RasterToken token;
    const ViewportImpl<double> viewport{0.0, 0.0, static_cast<double>(w), static_cast<double>(h), 0.0, 1.0};
    token.setViewports(&viewport, 1);
    token.setHeaderWord(kDockyardPPPOneViewportHeader);
    const auto clip = tileDispatchRegionClip(w, h);
    token.setScissor(0, {clip.word32(0), clip.word32(1)});
    // Left unset: emit() writes every word up to the end it returns, and only those are copied.
    unsigned tokenWords[PPPEncoderGen7::RasterToken::kSize / 4];
    const unsigned* tokenEnd = token.emit(tokenWords);
    r.tokenBytes = static_cast<uint32_t>(4 * (tokenEnd - tokenWords));
    std::memcpy(r.token(), tokenWords, r.tokenBytes);
    std::memcpy(r.cull(), tileDispatchCullState().bytes, TileDispatchFixedRecords::kCullBytes);
    r.scissor = tileDispatchScissor(w, h, tw, th);
    size_t i = 0;
    FixedPPPBlockList<Block>{r}.forEach([&](const Block& b) { blocks[i++] = b; });
    return r;
}
template <class Block>
[[gnu::always_inline]] inline TileDispatchFixedRecords& fixedRecordsFor(TileDispatchFixedRecords& r, Block (&blocks)[4], uint32_t w,
                                                                        uint32_t h, uint32_t tw, uint32_t th, uint32_t condition)
{
    // (Each input's difference ORed, tested once.)
    if (r.made && ((r.width ^ w) | (r.height ^ h) | (r.tileWidth ^ tw) | (r.tileHeight ^ th) | (r.condition ^ condition)) == 0)
        [[likely]] return r;
    return makeFixedRecords(r, blocks, w, h, tw, th, condition);
}

}  // namespace

template <class Policy>
inline void RenderContext<Policy>::storeTileDispatchInformation(const KLNSize& threadsPerTile)
{
    using L = TileDispatchInformationLayout;
    const std::span<uint8_t> info(reinterpret_cast<uint8_t*>(tileBindings.driverArguments) + L::kTableByte, L::kSize);
    const uint32_t tw = framebuffer ? framebuffer->tileWidth : 0, th = framebuffer ? framebuffer->tileHeight : 0;
    sysRecordSet(info, L::areaTilesX, framebuffer ? tilesCovering(framebuffer->width, tw) : 0);
    sysRecordSet(info, L::areaTilesY, framebuffer ? tilesCovering(framebuffer->height, th) : 0);
    sysRecordSet(info, L::threadsWidth, static_cast<uint32_t>(threadsPerTile.width));
    sysRecordSet(info, L::threadsHeight, static_cast<uint32_t>(threadsPerTile.height));
    tileDispatchThreads = threadsPerTile;
}

template <class Policy>
void RenderContext<Policy>::bindTileDevicePools()
{
    if (!device) return;
    Device& core = *device->_impl;
    TileStageBindings& stage = tileBindings;
    auto& d = *stage.driverArguments;
    constexpr uint32_t first = TileStageDriverArgumentTable::kFirstSlot;
    // The pool slots (in `tilePools` order) and the pools in the order they publish, each with its
    // first slot there and its slot count. The pools from `kFirstKickPool` on also enter their chunks
    // in the kick's list.
    static constexpr uint32_t kPoolSlots[TilePoolPublication::kSlots] = {47, 48, 51, 52, 68, 55, 57, 54, 66};
    constexpr uint32_t kPools = 7, kFirstKickPool = 2;
    static constexpr uint8_t kPoolFirstSlot[kPools] = {0, 3, 4, 5, 6, 7, 8}, kPoolSlotCount[kPools] = {3, 1, 1, 1, 1, 1, 1};
    // Project choice: the two pools of 64-bit table entries the tile program reads are the visible
    // function tables' (slot 55) and the intersection tables' entries (slot 57).
    // (Looked up only where they publish or list: a dispatch with nothing changed reads none of them.)
    using DevicePools = std::array<MempoolCore*, kPools>;
    const auto devicePools = [&] {
        return DevicePools{core._textureDescriptorPool.get(),
                           core._samplerPool.get(),
                           core._userIntersectionFunctionTablePool.get(),
                           core._visibleFunctionTablePool.get(),
                           core._intersectionTableEntryPool.get(),
                           core._bvhStatePool.get(),
                           core._tensorStatePool.get()};
    };
    // A pool of another shape than its slots is left alone (its parts would have no entries).
    const auto fits = [&](const DevicePools& pools, uint32_t p) {
        return pools[p] && pools[p]->config().partCount == kPoolSlotCount[p];
    };
    // The command's sampler-heap words, as the draws write them, after the sampler pool published (words
    // that hold these values already are left as they are).
    const auto samplerHeapWords = [&]() __attribute__((always_inline)) {
        if (!core._samplerPool) return;
        const uint64_t address = d.bufferGPUAddress[52 - first];
        const uint32_t generation = samplerHeapGeneration();
        using Kick = DockyardRenderCommandLayout;
        if (const uint8_t* record = renderCommand ? renderCommand->record() : nullptr;
            record && sysRecordGetSized(record, Kick::kSize, Kick::samplerPoolAddress) == address &&
            sysRecordGetSized(record, Kick::kSize, Kick::samplerPoolCount) == generation)
            return;
        setSamplerHeapWords(address, generation);
    };
    // The kick's list takes a pool's chunks as driver data, unless it holds them already at the entries
    // they took; whether it took them all.
    TilePoolPublication& seen = tilePools;
    const auto listChunks = [&](uint32_t p) {
        bool all = true;
        for (uint32_t i = kPoolFirstSlot[p]; i < kPoolFirstSlot[p] + kPoolSlotCount[p]; ++i)
            all &= GantryResourceListEnterOnce(resourceList, seen.listed[i], stage.boundBufferResources[kPoolSlots[i]],
                                               kUsageDriverResource) >= 0;
        return all;
    };
    // A pool publishes nothing new while its storage stays (the epoch counts every change of it) and
    // its slots hold what it left there; the kick constants' handle entries likewise within one kick.
    const uint32_t epoch = core._poolEpoch.load(std::memory_order_acquire);
    bool unchanged = seen.made && seen.epoch == epoch && seen.pass == hardwarePassCount && seen.kick == splitCount &&
                     seen.apiList == apiResourceList && seen.list == resourceList && seen.constants == kickConstants;
    // (Each slot compared at its own fixed place.)
    const auto slotsUnchanged = [&]<size_t... I>(std::index_sequence<I...>) {
        return ((seen.addresses[I] == d.bufferGPUAddress[kPoolSlots[I] - first] &&
                 seen.records[I] == stage.boundBufferResources[kPoolSlots[I]]) &&
                ...);
    };
    unchanged = unchanged && slotsUnchanged(std::make_index_sequence<TilePoolPublication::kSlots>{});
    if (unchanged) {
        samplerHeapWords();
        // The chunks are not looked for while the list keeps the stamp it had when it took them all (the
        // same records: they are unchanged).
        if (resourceList && !tilePoolsListed.holds(resourceList)) {
            bool all = true;
            const DevicePools pools = devicePools();
            for (uint32_t p = kFirstKickPool; p < kPools; ++p)
                if (fits(pools, p)) all &= listChunks(p);
            tilePoolsListed.note(resourceList, all);
        }
        return;
    }
    // Each pool publishes its current base into the slots' address entries and its chunk into their
    // records when they changed since the tile table saw them (its chunk then joins the pass's API
    // list).
    bool listedAll = true;
    const DevicePools pools = devicePools();
    for (uint32_t p = 0; p < kPools; ++p) {
        if (p == kFirstKickPool) samplerHeapWords();
        if (!fits(pools, p)) continue;
        const uint32_t n = kPoolSlotCount[p];
        uint64_t bases[MempoolCore::kMaxParts] = {};
        const GantryAllocationRecord* records[MempoolCore::kMaxParts] = {};
        MempoolCore::ChunkInfo parts[MempoolCore::kMaxParts] = {};
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t slot = kPoolSlots[kPoolFirstSlot[p] + k];
            bases[k] = d.bufferGPUAddress[slot - first];
            records[k] = stage.boundBufferResources[slot];
            parts[k] = {&bases[k], &records[k]};
        }
        bool sparse = false;
        if (pools[p]->addToResourceList(parts, apiResourceList, &sparse)) {
            for (uint32_t k = 0; k < n; ++k) {
                const uint32_t slot = kPoolSlots[kPoolFirstSlot[p] + k];
                d.bufferGPUAddress[slot - first] = bases[k];
                stage.boundBufferResources[slot] = records[k];
            }
        }
        if (p >= kFirstKickPool && resourceList) listedAll &= listChunks(p);
    }
    tilePoolsListed.note(resourceList, listedAll);
    publishHandleTablePools();
    seen.made = true;
    seen.epoch = epoch, seen.pass = hardwarePassCount, seen.kick = splitCount;
    seen.apiList = apiResourceList, seen.list = resourceList, seen.constants = kickConstants;
    for (uint32_t i = 0; i < TilePoolPublication::kSlots; ++i) {
        seen.addresses[i] = d.bufferGPUAddress[kPoolSlots[i] - first];
        seen.records[i] = stage.boundBufferResources[kPoolSlots[i]];
    }
}

template <class Policy>
void RenderContext<Policy>::bindTilePipelineResources()
{
    const RenderPipeline* pipeline = boundPipeline();
    const TileProgramVariant* tile = dispatchedTileProgram(dispatchTileProgram);
    if (!tile || !tile->esl) return;
    TileStageBindings& stage = tileStage();
    // The pipeline's own allocations of the tile stage (it shares the fragment stage's mask), each
    // skipped while the kick's list holds it at the entry it took.
    static_assert(std::size(decltype(tilePipelineListed){}) == 32);
    for (uint32_t bits = pipeline->fragmentResidencyMask; bits; bits &= bits - 1) {
        const auto i = static_cast<uint32_t>(std::countr_zero(bits));
        const GantryKilnResource* r = i < pipeline->resource_count ? pipeline->resource_info[i].resource : nullptr;
        if (r) GantryResourceListEnterOnce(resourceList, tilePipelineListed[i], &r->_res, kUsageDriverResource);
    }
    bindTileDevicePools();
    // The device's indirect-command-buffer heaps (code, then generic), again whenever they gained a
    // chunk or the kick is new: a tile program may reach their blocks through indirect commands. The chunks are walked on
    // each heap's queue, where chunks are added.
    if (device && device->_impl->_heaps) {
        Device& core = *device->_impl;
        const uint32_t version = core._icbHeapVersion.load(std::memory_order_acquire);
        if ((version != tileICBHeapVersion || tileICBHeapKick != splitCount) && resourceList) {
            for (Heap<true>* heap : {&core._heaps->icbCode(), &core._heaps->icbGeneric()}) {
                heap->queue()->sync([&] {
                    heap->forEachChunk([&](const auto& chunk) {
                        if (chunk.resource) GantryResourceListAddResource(resourceList, &chunk.resource->_res, kUsageDriverResource);
                    });
                });
            }
            tileICBHeapVersion = version;
            tileICBHeapKick = splitCount;
        }
    }
    // The linked-symbol table and the module table of the tile stage's runtime state; a table the
    // link did not make empties its slot (the symbol table's slot is then not made resident).
    SlotMask128 used;
    used.words[0] = tile->esl->stageBufferMask[0];
    used.words[1] = tile->esl->stageBufferMask[1];
    const auto& states = pipeline->loader_runtime_states[RenderPipeline::kTileStage];
    const DynamicLoader::RuntimeState* runtime = states.empty() ? nullptr : &states.front();
    for (const uint32_t slot : {kSlotTileGot, kSlotTileModuleTable}) {
        const HeapBuffer* buffer =
            runtime ? (slot == kSlotTileGot ? runtime->got : runtime->global_constructors).get() : nullptr;
        auto& d = *stage.driverArguments;
        const uint32_t i = slot - TileStageDriverArgumentTable::kFirstSlot;
        if (buffer) {
            d.bufferGPUAddress[i] = buffer->gpuAddress();
            stage.boundBufferResources[slot] = buffer->resource() ? &buffer->resource()->_res : nullptr;
        } else {
            d.bufferGPUAddress[i] = d.bufferCPUAddress[i] = 0;
            stage.boundBufferResources[slot] = nullptr;
            stage.bufferGPUBases[slot] = stage.bufferCPUBases[slot] = 0;
            if (slot == kSlotTileGot) used.clear(slot);
        }
    }
    // The buffers at the slots the program uses (driver heaps as driver data, the others read; the
    // variant declares no written slots yet), then its textures with their companions.
    // Only the set bits are visited, lowest first.
    used.forEach([&](uint32_t slot) {
        if (slot < TileStageBindings::kBufferSlots && stage.boundBufferResources[slot])
            stage.bindFragmentBufferResource(slot, false, false);
    });
    if (const HAL300::FixedLayoutUserArgumentTable* user = stage.userArguments) {
        const SlotMask128 usedTextures{{tile->esl->stageTextureMask[0], tile->esl->stageTextureMask[1]}};
        (usedTextures & user->textureBoundMask).forEach([&](uint32_t slot) {
            if (slot < TileStageBindings::kTextureSlots) stage.bindFragmentTextureResources(slot, false);
        });
    }
}

template <class Policy>
TileStageBindings& RenderContext<Policy>::tileStage()
{
    // The kick's lists and pools as the other stages see them; the dirty record stays the block's own.
    tileBindingServices = bindingServices;
    tileBindingServices.dirtyBits = &tileUntrackedDirtyBits;
    return tileBindings;
}

template <class Policy>
void RenderContext<Policy>::setThreadgroupMemoryLength_offset_atIndex(uint64_t, uint64_t offset, uint64_t index)
{
    if (index >= kThreadgroupMemoryIndices) {
        KLNReportFailure("-[TarnSorrelFamilyRenderContext setThreadgroupMemoryLength:offset:atIndex:]", __LINE__,
                         "threadgroup memory index %llu is outside the %u indices", static_cast<unsigned long long>(index),
                         kThreadgroupMemoryIndices);
        return;
    }
    storeThreadgroupMemoryOffset(static_cast<uint32_t>(index), static_cast<uint32_t>(offset) + 0x80000000u);
}

template <class Policy>
void RenderContext<Policy>::storeThreadgroupMemoryOffset(uint32_t i, uint32_t entry)
{
    tileThreadgroupMemoryOffsets[i] = fragmentThreadgroupMemoryOffsets[i] = entry;
    tileBindings.driverArguments->setThreadgroupMemoryOffset(i, entry);
    std::memcpy(reinterpret_cast<uint8_t*>(fragmentBindings.driverArguments) + kFragmentThreadgroupMemoryByte + 4 * i, &entry, 4);
}

template <class Policy>
KLNRegion RenderContext<Policy>::framebufferRegion() const
{
    KLNRegion r;
    r.size.width = framebuffer ? framebuffer->width : 0;
    r.size.height = framebuffer ? framebuffer->height : 0;
    r.size.depth = 1;
    return r;
}

template <class Policy>
void RenderContext<Policy>::dispatchThreadsPerTile(const KLNSize& threadsPerTile, uint32_t condition, bool recordRange)
{
    if (recordRange) userDrawTokenFirst = userDrawTokenNext = drawRecordCount;
    const KLNRegion region = framebufferRegion();
    const std::span<const KLNRegion> regions(&region, 1);
    if (!dispatchKeptTileWork(threadsPerTile, regions, std::nullopt, condition)) [[unlikely]]
        dispatchTileWork(threadsPerTile, regions, kNoArrayIndex, condition, nullptr);
    if (recordRange) userDrawTokenNext = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region,
                                                            std::optional<uint32_t> index, uint32_t condition,
                                                            bool recordRange)
{
    if (recordRange) userDrawTokenFirst = userDrawTokenNext = drawRecordCount;
    dispatchWarpedThreads(threadsPerTile, region, index, condition);
    if (recordRange) userDrawTokenNext = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::resetTileCondition()
{
    const KLNSize tile{tileWidth(), tileHeight(), 1};
    const KLNRegion region = framebufferRegion();
    dispatchThreadsImpl(tile, std::span<const KLNRegion>(&region, 1), std::nullopt, kTileConditionReset);
    dirtyBits.drawDirtyBits |= kDrawDirtyProvokingVertex | kDrawDirtyProvokingVertexFragment | (uint64_t{1} << 3) |
                               kDrawDirtyObjectProgram | kDrawDirtyMeshProgram;
}

template <class Policy>
void RenderContext<Policy>::dispatchWarpedThreads(const KLNSize& threadsPerTile, const KLNRegion& region,
                                                  std::optional<uint32_t> index, uint32_t condition)
{
    const auto* map = dynamic_cast<const TarnSorrelFamilyRasterizationRateMap*>(rateMap);
    const uint32_t layers = framebuffer ? framebuffer->renderTargetArrayLength : 0;
    if (!map || layers == 0 || !map->getImpl()) {
        dispatchThreadsImpl(threadsPerTile, std::span<const KLNRegion>(&region, 1), index, condition);
        return;
    }
    const uint32_t k = map->layerCount();
    if (map->isMutable()) {
        // The GPU maps the screen regions (per layer without an index when the map has several, two
        // drawn at most) from the dispatch's record behind the rate-map patch draw.
        KLNRegion screen[2] = {region, region};
        const size_t count = !index && k >= 2 ? std::min<uint32_t>(layers, 2) : 1;
        dispatchMutableWarpedThreads(threadsPerTile, std::span<const KLNRegion>(screen, count), index, condition,
                                     index ? 1u : k);
        return;
    }
    const float x0 = static_cast<float>(region.origin.x), y0 = static_cast<float>(region.origin.y);
    const float x1 = x0 + static_cast<float>(region.size.width), y1 = y0 + static_cast<float>(region.size.height);
    const auto mapped = [&](uint32_t layer) {
        const KLNCoordinate2D a = map->physicalCoordinate_forLayer({x0, y0}, layer);
        const KLNCoordinate2D b = map->physicalCoordinate_forLayer({x1, y1}, layer);
        KLNRegion r;
        r.origin.x = tilePhysicalOrigin(a.x);
        r.origin.y = tilePhysicalOrigin(a.y);
        const uint32_t ex = tilePhysicalEnd(b.x), ey = tilePhysicalEnd(b.y);
        r.size.width = ex > r.origin.x ? ex - r.origin.x : 0;
        r.size.height = ey > r.origin.y ? ey - r.origin.y : 0;
        r.size.depth = 1;
        return r;
    };
    // One region per layer without an index when the map has several layers (two are drawn at most);
    // else one for the index's layer (the map's last layer at most).
    KLNRegion regions[2];
    size_t count = 1;
    if (!index && k >= 2) {
        count = std::min<uint32_t>(layers, 2);
        for (uint32_t i = 0; i < count; ++i) regions[i] = mapped(std::min(i, k - 1));
    } else {
        regions[0] = mapped(index ? std::min(*index, k - 1) : 0);
    }
    dispatchThreadsImpl(threadsPerTile, std::span<const KLNRegion>(regions, count), index, condition);
}

template <class Policy>
void RenderContext<Policy>::dispatchMutableWarpedThreads(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                                                         std::optional<uint32_t> index, uint32_t condition,
                                                         uint32_t layerCount)
{
    if (!openRateMapBatch(WarpedTileDispatchRecordLayout::kSize)) {
        markDrawOverflow();
        return;
    }
    uint64_t tableAddress = 0;
    const uint32_t kick = splitCount;
    if (!dispatchTileWork(threadsPerTile, regions, index, condition, &tableAddress)) return;
    // A restart moved the dispatch into a new kick: its record goes behind that kick's patch draw.
    if (splitCount != kick && !openRateMapBatch(WarpedTileDispatchRecordLayout::kSize)) {
        markDrawOverflow();
        return;
    }
    using R = WarpedTileDispatchRecordLayout;
    uint8_t* out = dataBufferAllocator.take(kPoolPatch, R::kSize, 8);
    if (!out) {
        markDrawOverflow();
        return;
    }
    const KLNRegion& r = regions.front();
    SysRecord<R> record;
    record.set(R::kind, R::kKind);
    record.set(R::layerCount, layerCount);
    record.set(R::tableAddress, tableAddress);
    record.set(R::threadsWidth, static_cast<uint32_t>(threadsPerTile.width));
    record.set(R::threadsHeight, static_cast<uint32_t>(threadsPerTile.height));
    record.set(R::tileWidth, framebuffer->tileWidth);
    record.set(R::tileHeight, framebuffer->tileHeight);
    record.set(R::originX, static_cast<uint32_t>(r.origin.x));
    record.set(R::originY, static_cast<uint32_t>(r.origin.y));
    record.set(R::width, static_cast<uint32_t>(r.size.width));
    record.set(R::height, static_cast<uint32_t>(r.size.height));
    record.set(R::arrayIndex, index.value_or(R::kNoArrayIndex));
    // The record's last word is not written.
    std::memcpy(out, record.bytes, R::arrayIndex.byteOffset + 4);
    ++clipState.scissorPatchCount;
    if (clipState.pendingScissorPatchVertexCount) *clipState.pendingScissorPatchVertexCount = clipState.scissorPatchCount;
    ++passPrimitiveCount;
}

template <class Policy>
inline bool RenderContext<Policy>::dispatchKeptTileWork(const KLNSize& threads, std::span<const KLNRegion> regions,
                                                        std::optional<uint32_t> index, uint32_t condition)
{
    // (Nothing kept, as after a dispatch with a tile program, is told first.)
    if (!tileFixedRecords.inputsKept || !framebuffer || !framebuffer->tileWidth || !framebuffer->tileHeight) return false;
    if (!unchangedTileDispatchInputs(threads, regions, index, condition) || !emitKeptTileDispatchDraw()) return false;
    // What `dispatchTileWork` does around a dispatch placed at its first try without a tile program (the
    // kept inputs have none).
    markTileDispatchEncoded(*this);
    dispatchTileProgram = nullptr;
    ++tileDispatchCount;
    allocateTileDispatchVertexSpill();
    markTileDispatchDone(*this);
    return true;
}

template <class Policy>
void RenderContext<Policy>::dispatchThreadsImpl(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                                                std::optional<uint32_t> index, uint32_t condition)
{
    if (!dispatchKeptTileWork(threadsPerTile, regions, index, condition)) dispatchTileWork(threadsPerTile, regions, index, condition, nullptr);
}

template <class Policy>
bool RenderContext<Policy>::dispatchTileWork(const KLNSize& threadsPerTile, std::span<const KLNRegion> regions,
                                             std::optional<uint32_t> index, uint32_t condition, uint64_t* tableAddress)
{
    markTileDispatchEncoded(*this);
    dispatchTileProgram = tileProgramOf(boundPipeline());
    bool restartNeeded = false;
    // The first try inline; the one after a restart through a lambda made only then (so that the first
    // try's arguments stay in registers).
    if (tableAddress) {
        tileFixedRecords.inputsKept = false;
        emitIndirectTileDispatch(threadsPerTile, regions, index, condition, restartNeeded, *tableAddress);
    } else {
        // With a tile program bound, no kept values serve and none are kept. Kept values that served a
        // try without room stay: the try after the restart has the same inputs and finds the same values.
        const bool mayServe = !dispatchTileProgram;
        const TileDispatchForm form = emitTileDispatchFrom(threadsPerTile, regions, index, condition, restartNeeded, mayServe);
        if (form != TileDispatchForm::kKept) [[unlikely]] {
            if (mayServe)
                keepUnchangedTileDispatch(threadsPerTile, regions, index, condition, form == TileDispatchForm::kPlaced);
            else
                tileFixedRecords.inputsKept = false;
        }
    }
    // A tile program whose runtime state asks for the built-in state marks the fragment flag byte.
    if (dispatchTileProgram)
        orBuiltinStateFlag(RenderPipeline::kTileStage, DockyardRenderCommandLayout::framebufferFlag64c);
    if (restartNeeded && framebuffer && !framebuffer->isMemoryless() && !splitForbidden) {
        restartRenderPass(dirtyBits.drawDirtyBits, 0, true);
        restartNeeded = false;
        dispatchTileProgram = tileProgramOf(boundPipeline());
        [&]() __attribute__((noinline, cold)) {
            if (tableAddress) emitIndirectTileDispatch(threadsPerTile, regions, index, condition, restartNeeded, *tableAddress);
            else emitTileDispatch(threadsPerTile, regions, index, condition, restartNeeded);
        }();
    }
    if (restartNeeded) {
        // The dispatch is lost: the kick is marked overflowed (its data did not fit) and the count kept.
        ++tileDispatchOverflowCount;
        markDrawOverflow();
    }
    markTileDispatchDone(*this);
    return !restartNeeded;
}

template <class Policy>
void RenderContext<Policy>::emitIndirectTileDispatch(const KLNSize& threads, std::span<const KLNRegion> regions,
                                                     std::optional<uint32_t> index, uint32_t condition, bool& restartNeeded,
                                                     uint64_t& tableAddress)
{
    if (!framebuffer || !framebuffer->tileWidth || !framebuffer->tileHeight) return;
    const uint32_t tw = framebuffer->tileWidth, th = framebuffer->tileHeight;
    bindTilePipelineResources();
    storeTileDispatchInformation(threads);
    const TileProgramVariant* tile = dispatchedTileProgram(dispatchTileProgram);
    tileRegionsFill.made = false;
    tileDispatchDriverTable = {};
    tileDispatchDriverTable.tileWidth = static_cast<float>(tw);
    tileDispatchDriverTable.tileHeight = static_cast<float>(th);
    tileDispatchDriverTable.arrayIndex = index.value_or(0);
    // The per-region table the GPU rewrites once it mapped the regions (pool 10 or its alternate).
    TileDispatchVertexIndirectDriverTable table;
    const TileDispatchShape shape = fillIndirectTileDispatchTable(table, tw, th, threads, regions);
    uint64_t gpu = 0;
    uint8_t* out = dataBufferAllocator.reserve(kPoolIndirectTable, sizeof table, 4)
                       ? dataBufferAllocator.take(kPoolIndirectTable, sizeof table, 4, &gpu)
                       : nullptr;
    if (!out) {
        // A pool that cannot give the room: nothing is written past it.
        restartNeeded = true;
        return;
    }
    std::memcpy(out, &table, sizeof table);
    tileDispatchDriverTable.setIndirectTableAddress(gpu);
    copyDriverWords(tileDispatchDriverWords, tileDispatchDriverTable);
    tableAddress = gpu;
    const HAL300::TileDispatchVertexProgramVariant* program =
        vertexProgramFor(*device->_impl, tileVertexPrograms, tileDispatchKeyFlags(regions.size(), index.has_value(), true),
                         tileVertexPrunesAt);
    const TileDispatchDrawCounts counts = tileDispatchDrawCounts(shape, index.has_value(), framebuffer->renderTargetArrayLength);
    if (emitTileDispatchDraw(program, counts, condition, nullptr, restartNeeded, tile != nullptr)) ++tileDispatchCount;
    allocateTileDispatchVertexSpill();
}

// Inline: the dispatch with the restart rule runs it.
template <class Policy>
inline void RenderContext<Policy>::emitTileDispatch(const KLNSize& threads, std::span<const KLNRegion> regions,
                                             std::optional<uint32_t> index, uint32_t condition, bool& restartNeeded)
{
    (void)emitTileDispatchFrom(threads, regions, index, condition, restartNeeded, false);
}

template <class Policy>
inline typename RenderContext<Policy>::TileDispatchForm RenderContext<Policy>::emitTileDispatchFrom(const KLNSize& threads, std::span<const KLNRegion> regions,
                                                        std::optional<uint32_t> index, uint32_t condition,
                                                        bool& restartNeeded, bool keptMayServe)
{
    if (!framebuffer || !framebuffer->tileWidth || !framebuffer->tileHeight) return TileDispatchForm::kNotPlaced;
    const uint32_t tw = framebuffer->tileWidth, th = framebuffer->tileHeight;
    // (The kept values serve only without a tile stage.)
    const bool unchanged = keptMayServe && unchangedTileDispatchInputs(threads, regions, index, condition);
    // (The callers tried the kept draw before: here the kept inputs found a pool without room, and the
    // full form places the dispatch from the kept values.)
    // The tile program's resources (not for the reset of the tile condition) and its threads per tile.
    // (Without a tile program state there is nothing to bind: the call is left out.)
    const TileProgramVariant* bound = dispatchedTileProgram(dispatchTileProgram);
    if (condition != kTileConditionReset && bound && bound->esl) bindTilePipelineResources();
    // (Only a tile program reads the dispatch information, and every dispatch of one writes it first.)
    if (!unchanged) storeTileDispatchInformation(threads);
    // A tile program accepts at most its maximum threads per tile (32-bit product). Project choice: a
    // program that declares no maximum (0) accepts any count.
    const RenderPipeline* pipeline = boundPipeline();
    const TileProgramVariant* tile = dispatchedTileProgram(dispatchTileProgram);
    if (const ProgramVariant* variant = pipeline ? pipeline->tile_variant : nullptr) {
        const uint32_t product = static_cast<uint32_t>(threads.width) * static_cast<uint32_t>(threads.height);
        if (variant->maxTotalThreadsPerThreadgroup && product > variant->maxTotalThreadsPerThreadgroup)
            return TileDispatchForm::kNotPlaced;
    }
    // The table and its words stay while the inputs do.
    TileDispatchShape shape = tileRegionsFill.shape;
    if (!unchanged && !tileRegionsFill.sameInputs(tw, th, threads, regions, index)) {
        shape = refillTileDispatchRegionsInPlace(tileRegionsFill, tileDispatchDriverTable, tw, th, threads, regions, index);
        copyDriverWords(tileDispatchDriverWords, tileDispatchDriverTable);
    }
    const HAL300::TileDispatchVertexProgramVariant* program =
        unchanged ? tileUnchanged.program
                  : vertexProgramFor(*device->_impl, tileVertexPrograms, tileDispatchKeyFlags(regions.size(), index.has_value(), false),
                                     tileVertexPrunesAt);
    const TileDispatchDrawCounts counts =
        unchanged ? TileDispatchDrawCounts{tileUnchanged.vertexCount, tileUnchanged.instanceCount}
                  : tileDispatchDrawCounts(shape, index.has_value(), framebuffer->renderTargetArrayLength);
    const bool placed = emitTileDispatchDrawWith(program, counts, condition, nullptr, restartNeeded, tile != nullptr, unchanged);
    if (placed) ++tileDispatchCount;
    allocateTileDispatchVertexSpill();
    return unchanged ? TileDispatchForm::kKept : placed ? TileDispatchForm::kPlaced : TileDispatchForm::kNotPlaced;
}

// The full form's steps that find values from the inputs give the kept ones again while the inputs
// stay: the table and its words (`tileRegionsFill`), the vertex program of key flags 0 (no index, one
// region) while the device's cache pruned nothing, the draw counts, the vertex program's emission, the
// fixed records and the draw. The tile program's steps do not run (no tile stage), nor does the write of
// the dispatch information (only a tile program reads it, and every dispatch of one writes it first).
// Every other write and reservation is made as the full form makes it, in its order.
template <class Policy>
inline bool RenderContext<Policy>::unchangedTileDispatchInputs(const KLNSize& threads, std::span<const KLNRegion> regions,
                                                               std::optional<uint32_t> index, uint32_t condition)
{
    const RenderPipeline* pipeline = boundPipeline();
    if (!tileFixedRecords.inputsKept || regions.size() != 1 || (pipeline && pipeline->tile_variant)) return false;
    const TileDispatchUnchanged& u = tileUnchanged;
    const auto& f = *framebuffer;
    const KLNRegion& r = regions.front();
    const uint64_t prunes = u.prunesAt->load(std::memory_order_acquire);
    // (Each input's difference ORed, tested once.)
    const uint32_t sizes = (f.width ^ u.width) | (f.height ^ u.height) | (f.tileWidth ^ u.tileWidth) |
                           (f.tileHeight ^ u.tileHeight) | (f.renderTargetArrayLength ^ u.layers) | (condition ^ u.condition) |
                           uint32_t{index.has_value()};
    const uint64_t words = (threads.width ^ u.threadsWidth) | (threads.height ^ u.threadsHeight) |
                           (prunes ^ u.prunes) | (r.origin.x ^ u.region[0]) | (r.origin.y ^ u.region[1]) |
                           (r.size.width ^ u.region[2]) | (r.size.height ^ u.region[3]);
    return (sizes | words) == 0;
}

template <class Policy>
void RenderContext<Policy>::keepUnchangedTileDispatch(const KLNSize& threads, std::span<const KLNRegion> regions,
                                                      std::optional<uint32_t> index, uint32_t condition, bool placed)
{
    const RenderPipeline* pipeline = boundPipeline();
    const HAL300::TileDispatchVertexProgramVariant* program = tileVertexPrograms.programs[0];
    tileFixedRecords.inputsKept = placed && framebuffer && regions.size() == 1 && !index && !(pipeline && pipeline->tile_variant) &&
                                  program && tileVertexPrunesAt;
    if (!tileFixedRecords.inputsKept) return;
    const auto& f = *framebuffer;
    const KLNRegion& r = regions.front();
    const TileDispatchDrawCounts counts = tileDispatchDrawCounts(tileRegionsFill.shape, false, f.renderTargetArrayLength);
    tileUnchanged = {f.width, f.height, f.tileWidth, f.tileHeight, f.renderTargetArrayLength, condition,
                     threads.width, threads.height, tileVertexPrograms.prunes,
                     {r.origin.x, r.origin.y, r.size.width, r.size.height},
                     program, counts.vertexCount, counts.instanceCount, tileVertexPrunesAt};
}

// The bound tile program as the fragment stage: its state-load program, the pipeline's header figures
// of its linked tile stage, its fragment-state template and varying table.
template <class Policy>
void RenderContext<Policy>::makeTileProgramEmission(const RenderPipeline& pipeline, const ProgramVariant* tileProgram)
{
    const TileProgramVariant& tile = *dispatchedTileProgram(tileProgram);
    const FragmentProgramVariantESLState& state = *tile.esl;
    StageProgramEmission& e = tileProgramEmission;
    e = StageProgramEmission{};
    DriverProgramView& v = e.program;
    v.program = &state.encoder;
    v.state = &state;
    v.gatherSize = tile.gather.gather_size_0;
    v.debugIdentifier = static_cast<uint32_t>(tile.uniqueId);
    std::copy(state.directRecord.begin(), state.directRecord.end(), e.templateWords);
    if (state.varyingTable) e.varyingAddress = state.varyingTable->vitAddress[0];
    takeLinkedHeaderValues(e, pipeline, RenderPipeline::kTileStage);
    e.trackerKind = kKindTileSL;
    for (uint32_t i = 0; i < 3; ++i) e.selfAddressWord[i] = kTileSelfAddressWords[i];
    tileProgramEmissionBind = tilePipelineBinds;
    tileProgramEmissionVariant = &tile;
}

template <class Policy>
bool RenderContext<Policy>::emitTileDispatchDraw(const HAL300::TileDispatchVertexProgramVariant* program,
                                                 const TileDispatchDrawCounts& counts, uint32_t condition,
                                                 TileDispatchFragmentStage* fragment, bool& restartNeeded,
                                                 bool tileProgram)
{
    return emitTileDispatchDrawInline(program, counts, condition, fragment, restartNeeded, tileProgram);
}

template <class Policy>
inline bool RenderContext<Policy>::emitTileDispatchDrawInline(
    const HAL300::TileDispatchVertexProgramVariant* program, const TileDispatchDrawCounts& counts, uint32_t condition,
    TileDispatchFragmentStage* fragment, bool& restartNeeded, bool tileProgram)
{
    return emitTileDispatchDrawWith(program, counts, condition, fragment, restartNeeded, tileProgram, false);
}

template <class Policy>
inline bool RenderContext<Policy>::emitTileDispatchDrawWith(
    const HAL300::TileDispatchVertexProgramVariant* program, const TileDispatchDrawCounts& counts, uint32_t condition,
    TileDispatchFragmentStage* fragment, bool& restartNeeded, bool tileProgram, bool unchanged)
{
    const uint32_t tw = framebuffer->tileWidth, th = framebuffer->tileHeight;
    // The vertex program's own allocations are read by every such draw.
    if (program) listProgramResources(resourceList, program->esl.get(), tileVertexProgramListed, tileVertexProgramListedAt,
                                      tileVertexPrograms.prunes);
    HAL300::DataBufferAllocator& a = dataBufferAllocator;

    // The bound tile program as the fragment stage.
    const RenderPipeline* pipeline = boundPipeline();
    const TileProgramVariant* tile = tileProgram ? dispatchedTileProgram(dispatchTileProgram) : nullptr;
    const FragmentProgramVariantESLState* tileState = tile ? tile->esl.get() : nullptr;
    if (tile) {
        const uint32_t product = static_cast<uint32_t>(tileDispatchThreads.width) * static_cast<uint32_t>(tileDispatchThreads.height);
        if (tile->maxTotalThreadsPerThreadgroup && product > tile->maxTotalThreadsPerThreadgroup) return false;
        // A program that cannot be copied is not run: no record may point at it.
        if (!tileState || !tileState->encoder.finished()) {
            ++tileProgramMissingCount;
            return false;
        }
        // What the emission reads of the program and the pipeline is built once per bind of the pipeline.
        if (tileProgramEmissionBind != tilePipelineBinds || tileProgramEmissionVariant != tile)
            makeTileProgramEmission(*pipeline, tile);
    }

    // Every room first, so that no record is written past its pool's room; a pool that cannot provide
    // it stops the dispatch before anything is written.
    bool room = tileDispatchFailuresForTesting == 0;
    if (tileDispatchFailuresForTesting) [[unlikely]]
        --tileDispatchFailuresForTesting;
    // A tile program that reads its dispatch information gets the block's copy at slot 62.
    if (room && tileState && ((tileState->stageBufferMask[0] >> TileDispatchInformationLayout::kSlot) & 1)) {
        using L = TileDispatchInformationLayout;
        uint64_t gpu = 0;
        uint8_t* out = a.reserve(kPoolDispatchInformation, L::kSize, 4) ? a.take(kPoolDispatchInformation, L::kSize, 4, &gpu) : nullptr;
        const GantryKilnResource* buffer =
            out && a.storage() ? a.storage()->poolBuffers[a.remapDBClass(kPoolDispatchInformation)].resource : nullptr;
        if (out && buffer) {
            std::memcpy(out, reinterpret_cast<const uint8_t*>(tileBindings.driverArguments) + L::kTableByte, L::kSize);
            tileBindings.driverArguments->bufferGPUAddress[L::kSlot - TileStageDriverArgumentTable::kFirstSlot] = gpu;
            tileBindings.boundBufferResources[L::kSlot] = &buffer->_res;
        }
        room = out && buffer;
    }
    // The vertex program's own rooms (pools 3 and 5) come with its emission, the software end of tile's
    // (pools 4 and 6) with its placement; the tile program's are reserved here.
    // (The control stream's room found in its buffer is the reservation the linking form makes then.)
    // The two scissor records' rooms found in their buffers give their starts: nothing else reserves or
    // takes in those pools before the records are taken below.
    uint8_t* scissorStart = nullptr;
    uint8_t* addressStart = nullptr;
    room = room &&
           (a.reserveInBuffer(kPoolVDM, kTileDispatchVDMBytes, 8) || reserveVDMWithLink(kTileDispatchVDMBytes)) &&
           a.reserve(kPoolPPP, kTileDispatchPPPBytes, 4) &&
           ((scissorStart = a.reserveInBufferAt(kPoolScissor, kTileDispatchScissorBytes, 4)) ||
            a.reserve(kPoolScissor, kTileDispatchScissorBytes, 4)) &&
           ((addressStart = a.reserveInBufferAt(kPoolScissorAddress, kTileDispatchScissorAddressBytes, 4)) ||
            a.reserve(kPoolScissorAddress, kTileDispatchScissorAddressBytes, 4));
    if (room && tileState) {
        const uint32_t argumentsPool = a.protectionOptions() == 0 ? kPoolUserFragmentArgumentsClass0 : kPoolDriverArguments;
        const DriverProgramView& v = tileProgramEmission.program;
        room = a.reserve(kPoolFragmentPrograms, v.programBytes(), kProgramAlignment) &&
               (!v.gatherSize || a.reserve(argumentsPool, v.gatherSize, kArgumentAlignment));
    }
    if (!room) {
        restartNeeded = true;
        return false;
    }
    if (program) mergeTileVertexSpill(tileSpillMerge, vertexSpill, *program, tileDispatchVertexSpillGrew);

    // The vertex program with the dispatch's values as its driver table.
    uint64_t primitiveWord = 0;
    if (program) {
        // The prune count `vertexProgramFor` read when it gave the program.
        const uint64_t prunes = tileVertexPrograms.prunes;
        if (!unchanged && (tileVertexEmissionVariant != program || tileVertexEmissionPrunes != prunes)) [[unlikely]] {
            tileVertexEmission = uscStateLoader.tileDispatchVertexEmission(*program);
            tileVertexEmissionVariant = program;
            tileVertexEmissionPrunes = prunes;
            tileVertexPlainUseMade = false;
        }
        if (!uscStateLoader.emitTileDispatchVertexProgram(a, tileVertexEmission, {}, tileDispatchDriverWords).emitted) {
            restartNeeded = true;
            return false;
        }
        primitiveWord = program->outputSelectWord;
    }

    // The tile program: its argument block gathered from the tile tables, its program, its record.
    if (tileState) {
        const GatherSection driver = sectionOf(*tileBindings.driverArguments);
        const auto table = std::span<uint64_t>(reinterpret_cast<uint64_t*>(tileBindings.driverArguments),
                                               sizeof(*tileBindings.driverArguments) / 8);
        constexpr uint64_t kEmitFragmentStage = uint64_t{1} << 1;
        StageEmissionResult r;
        if constexpr (Policy::kClassic) {
            const FixedLayoutSections sections{driver, tileBindings.userArguments};
            r = uscStateLoader.emitFragmentProgramVariantAndArguments(a, tileProgramEmission, sections, sections, table,
                                                                      kEmitFragmentStage, 0, &tileProgramRegisterAllocation);
        } else {
            const ConfigurableLayoutSections sections{driver, argumentTableCores[2]};
            r = uscStateLoader.emitFragmentProgramVariantAndArguments(a, tileProgramEmission, sections, sections, table,
                                                                      kEmitFragmentStage, 0, &tileProgramRegisterAllocation);
        }
        if (!r.emitted) {
            restartNeeded = true;
            return false;
        }
    }

    // The fragment stage: its program copy and argument block, the arguments gathered from its table,
    // its fragment-state record (the first of the PPP blocks below).
    uint8_t record[FragmentStateRecordLayout::kSize] = {};
    if (fragment) {
        DriverProgramPlaces places;
        if (!EndOfTileEmitter::early(resourceList, a, fragment->view, uscStateLoader.fragmentTransform, places)) {
            restartNeeded = true;
            return false;
        }
        EndOfTileEmitter::late(fragment->view, fragment->table, places, uscStateLoader.programsTracker.get());
        writeFragmentStateRecord(record, fragment->templateWords, places.programGpu, fragment->varyingAddress);
    }

    // Primitive state, ISP state, raster token, cull state: each its own block and state update.
    TileDispatchFixedRecords& fixed =
        unchanged ? tileFixedRecords
                  : fixedRecordsFor(tileFixedRecords, tileFixedPPPBlocks, framebuffer->width, framebuffer->height, tw, th, condition);
    primitiveBlockFor(fixed, primitiveWord);
    // Without the fragment stage's record the blocks are the kept list; with it, that record and the list.
    PPPBlock withRecord[5];
    std::span<const PPPBlock> pppBlocks(tileFixedPPPBlocks);
    if (fragment) {
        withRecord[0] = {record, sizeof record};
        std::copy(std::begin(tileFixedPPPBlocks), std::end(tileFixedPPPBlocks), withRecord + 1);
        pppBlocks = withRecord;
    }

    // The scissor record and the record that points at it, whose reference follows the blocks' state
    // updates. Their pools are neither the PPP pool nor the control stream, so taking their room before
    // the blocks are written leaves every byte and position as writing the blocks first does.
    uint64_t scissorAddress = 0, addressRecordAddress = 0;
    const auto& scissor = fixed.scissor;
    static_assert(std::remove_cvref_t<decltype(scissor)>::kSize == kTileDispatchScissorBytes);
    uint8_t* scissorOut = scissorStart ? a.takeAt(kPoolScissor, scissorStart, scissor.kSize, &scissorAddress)
                                       : a.take(kPoolScissor, scissor.kSize, 4, &scissorAddress);
    uint8_t* addressOut =
        addressStart ? a.takeAt(kPoolScissorAddress, addressStart, kTileDispatchScissorAddressBytes, &addressRecordAddress)
                     : a.take(kPoolScissorAddress, kTileDispatchScissorAddressBytes, 4, &addressRecordAddress);
    if (!scissorOut || !addressOut) {
        (void)emitPPPBlocks(pppBlocks);
        restartNeeded = true;
        return false;
    }
    std::memcpy(scissorOut, scissor.bytes, scissor.kSize);
    writeScissorAddressRecord(addressOut, scissorAddress);
    uint64_t reference = 0;
    std::memcpy(&reference, vdmStateUpdate(addressRecordAddress, 5).bytes, 8);
    // Without the fragment stage's record the blocks are the fixed records', one after another: the same
    // list as `tileFixedPPPBlocks`, with the sizes the records' layout fixes known here.
    // (With it, the blocks go through `emitPPPBlocks`, which tries the one pass first.)
    const bool written = fragment ? emitPPPBlocks(pppBlocks, &reference)
                                  : emitPPPBlocksInOnePassTo(a, FixedPPPBlockList<PPPBlock>{fixed}, &reference, true) ||
                                        emitPPPBlocks(pppBlocks, &reference);
    if (!written) {
        restartNeeded = true;
        return false;
    }

    // The draw, unless the kick's list is full or a restart is pending (the records stay written).
    if ((resourceList && resourceList->entries.size() >= resourceList->capacity) || restartNeeded) {
        restartNeeded = true;
        return false;
    }
    const uint8_t* draw = unchanged ? tileFixedRecords.draw : drawFor(tileFixedRecords, counts);
    // (The room found in the stream's buffer is the reservation and take `allocate` makes then.)
    uint8_t* out = draw ? a.reserveAndTakeInBuffer(kPoolVDM, TileDispatchFixedRecords::kDrawBytes, 4) : nullptr;
    if (draw && !out) out = a.allocate(kPoolVDM, TileDispatchFixedRecords::kDrawBytes, 4);
    if (!out) {
        restartNeeded = true;
        return false;
    }
    std::memcpy(out, draw, TileDispatchFixedRecords::kDrawBytes);
    ++drawRecordCount;
    passHasDraws = true;
    passPrimitiveCount += counts.instanceCount * (counts.vertexCount / 3);
    return true;
}

template <class Policy>
bool RenderContext<Policy>::emitKeptTileDispatchDraw()
{
    using A = HAL300::DataBufferAllocator;
    using F = TileDispatchFixedRecords;
    const TileDispatchUnchanged& u = tileUnchanged;
    const HAL300::TileDispatchVertexProgramVariant& program = *u.program;
    const StageProgramEmission& emission = tileVertexEmission;
    const DriverProgramView& v = emission.program;
    // What the full form would stop at or add first: a failure to come (tests), the vertex program's
    // allocations not held by the kick's list as last seen, a full list, a program that is not a plain
    // copy or has an argument block.
    if (tileDispatchFailuresForTesting || v.gatherSize || !v.program) return false;
    if (!tileVertexPlainUseMade) [[unlikely]] {
        tileVertexPlainUse = eslPlainUseOf(*v.program);
        tileVertexPlainUseMade = true;
    }
    const EslPlainUse& plain = tileVertexPlainUse;
    if (!eslTakesPlainUse(*v.program, &plain, false)) return false;
    GantryResourceList* const list = resourceList;
    if (list) {
        const TileListedProgram& seen = tileVertexProgramListedAt;
        const ProgramVariantESLState* state = program.esl.get();
        if (state && !(seen.listed.holds(list) && (seen.state == state) & (seen.prunes == tileVertexPrograms.prunes)))
            return false;
        if (list->entries.size() >= list->capacity) return false;
    }
    // The pools and their rooms, as the full form's first reservations find them in the current buffers:
    // the control stream's and the PPP pool's cover every later take there (the vertex record, the
    // blocks' state updates and the draw; the blocks of at most the largest token).
    A& a = dataBufferAllocator;
    A::PoolState& vdm = a.state(kPoolVDM);
    A::PoolState& ppp = a.state(kPoolPPP);
    A::PoolState& scissorPool = a.state(kPoolScissor);
    A::PoolState& addressPool = a.state(kPoolScissorAddress);
    A::PoolState& programPool = a.state(kPoolVertexPrograms);
    // (The stream's takes end at most at its alignment slack, the vertex record, the word gap, five state
    // updates, the draw and the draw's slack; the PPP pool's at its slack, the four blocks and the pass's
    // slack.)
    static_assert(kPoolVDM == kPoolVertexStream);
    static_assert(3 + TarnVertexStateRecordLayout::kBaseSize + 7 + 5 * 8 + F::kDrawBytes + 3 <= kTileDispatchVDMBytes + 7);
    static_assert(3 + F::kPrimitiveBytes + F::kIspBytes + F::kMaxTokenBytes + F::kCullBytes + 3 <= kTileDispatchPPPBytes + 3);
    if (!A::worstCaseEnd(vdm.position, vdm.limit, kTileDispatchVDMBytes, 8) ||
        !A::worstCaseEnd(ppp.position, ppp.limit, kTileDispatchPPPBytes, 4) ||
        !A::worstCaseEnd(scissorPool.position, scissorPool.limit, kTileDispatchScissorBytes, 4) ||
        !A::worstCaseEnd(addressPool.position, addressPool.limit, kTileDispatchScissorAddressBytes, 4) || !programPool.position)
        return false;
    // The program's take: inside the pool's reservation, else after a reservation of its worst case.
    const uint64_t programBytes = plain.bytes;
    uint8_t* const programAt = A::alignPointer(programPool.position, kProgramAlignment);
    uint8_t* programEnd = programPool.reservedEnd;
    if (programAt > programEnd || programBytes > static_cast<uint64_t>(programEnd - programAt)) {
        programEnd = A::worstCaseEnd(programPool.position, programPool.limit, programBytes + kProgramAlignment - 1, 1);
        if (!programEnd) return false;
    }
    unsigned char* copied = nullptr;
    if (!eslEmitPlainUse(*v.program, plain, programAt, programBytes, &copied, LdShdrTransformBase{}.valid, 0, false)) return false;

    // Nothing is refused from here on. The vertex program: its copy, its tracker entry, its spill needs
    // and its state record (the stream's first take).
    const uint64_t programGpu = reinterpret_cast<uint64_t>(programAt) + programPool.gpuDelta;
    programPool.position = programAt + programBytes;
    programPool.reservedEnd = programEnd;
    uscStateLoader.track(emission.trackerKind, programGpu, programAt, copied, v.debugIdentifier);
    mergeTileVertexSpill(tileSpillMerge, vertexSpill, program, tileDispatchVertexSpillGrew);
    uint8_t* const vertexRecord = A::alignPointer(vdm.position, 4);
    writeVertexStateRecord(vertexRecord, emission.templateWords, programGpu, std::nullopt);
    vdm.position = vertexRecord + TarnVertexStateRecordLayout::kBaseSize;

    // The scissor record and the record that points at it.
    TileDispatchFixedRecords& fixed = tileFixedRecords;
    primitiveBlockFor(fixed, program.outputSelectWord);
    uint8_t* const scissorStart = scissorPool.position;
    uint8_t* const scissorOut = A::alignPointer(scissorStart, 4);
    const uint64_t scissorAddress = reinterpret_cast<uint64_t>(scissorOut) + scissorPool.gpuDelta;
    scissorPool.position = scissorOut + kTileDispatchScissorBytes;
    scissorPool.reservedEnd = scissorStart + kTileDispatchScissorBytes + 3;
    uint8_t* const addressStart = addressPool.position;
    uint8_t* const addressOut = A::alignPointer(addressStart, 4);
    const uint64_t addressRecordAddress = reinterpret_cast<uint64_t>(addressOut) + addressPool.gpuDelta;
    addressPool.position = addressOut + kTileDispatchScissorAddressBytes;
    addressPool.reservedEnd = addressStart + kTileDispatchScissorAddressBytes + 3;
    std::memcpy(scissorOut, fixed.scissor.bytes, kTileDispatchScissorBytes);
    writeScissorAddressRecord(addressOut, scissorAddress);
    uint64_t reference = 0;
    std::memcpy(&reference, vdmStateUpdate(addressRecordAddress, 5).bytes, 8);

    // The blocks in one pass (its rooms lie inside the ones found above; it leaves the PPP pool's
    // reservation end where the full form's pass does), then the draw.
    (void)emitPPPBlocksInOnePassTo(a, FixedPPPBlockList<PPPBlock>{fixed}, &reference, true);
    uint8_t* const drawStart = vdm.position;
    uint8_t* const drawOut = A::alignPointer(drawStart, 4);
    vdm.position = drawOut + F::kDrawBytes;
    vdm.reservedEnd = drawStart + F::kDrawBytes + 3;
    std::memcpy(drawOut, fixed.draw, F::kDrawBytes);
    ++drawRecordCount;
    passHasDraws = true;
    passPrimitiveCount += u.instanceCount * (u.vertexCount / 3);
    return true;
}

template <class Policy>
void RenderContext<Policy>::raiseTileTemporaryRegisters(const RenderPipeline& pipeline)
{
    const auto& states = pipeline.loader_runtime_states[RenderPipeline::kTileStage];
    if (!pipeline.tile_variant || states.empty()) return;
    maxTileTemporaryRegisters = std::max(maxTileTemporaryRegisters, states.front().max_temporary_register_count);
}

template <class Policy>
void RenderContext<Policy>::allocateTileDispatchVertexSpill()
{
    if (!tileDispatchVertexSpillGrew) return;
    tileDispatchVertexSpillGrew = false;
    if (!streamCommand) return;
    auto* desc = reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + DockyardRenderCommandLayout::kVertexUMADescriptorOffset);
    vertexSpill.allocateUSCSpillBuffer(*desc, true);
}

template <class Policy>
bool RenderContext<Policy>::emitSWEndOfTileDispatch()
{
    const HAL300::SWEndOfTileProgramVariant* e = framebuffer ? framebuffer->swEndOfTileVariant : nullptr;
    if (!e || !framebuffer->tileWidth || !framebuffer->tileHeight) return true;
    using W = SWEndOfTileDispatchWordLayout;
    const auto slots = [&](const SysRecordField& field) {
        return static_cast<uint16_t>(
            sysRecordGet({reinterpret_cast<const uint8_t*>(&e->dispatchWords[1]), W::kSize}, field).value_or(0));
    };
    const auto alt = static_cast<uint16_t>(framebuffer->eotDriverTable.pbeAltStoreBits);
    if (!swEndOfTileHasSlots(alt, slots(W::usedSlots), slots(W::deferredSlots))) return true;
    // The program's register needs raise the pass's tile-stage maximum, also when it does not run
    // below (tiles larger than its threads).
    maxTileTemporaryRegisters = std::max(maxTileTemporaryRegisters, e->temporary_register_count);

    // The end-of-tile stage's spill sizing (kind 5) on the tile programs' record, from the program's
    // registers and the pass's tile memory. Project choice: its three inputs are the temporary register
    // count, the link statistic of the same count and the interface register count.
    const uint32_t tileMemory[3] = {framebuffer->threadgroupMemoryLength, static_cast<uint32_t>(framebuffer->tileStorageBytes),
                                    static_cast<uint32_t>(framebuffer->tileStorageQuarterBytes)};
    if (tileSpill.checkSpillParamsForRender(SpillInfoGen4::kStageRenderDownsample, e->registerCounts[0],
                                            e->temporary_register_count, e->registerCounts[1], tileMemory) &&
        streamCommand) {
        auto* desc = reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + DockyardRenderCommandLayout::kFragmentUMADescriptorOffset);
        tileSpill.allocateUSCSpillBuffer(*desc, false);
    }

    // One full-tile rectangle over every tile of the render area.
    const uint32_t tw = framebuffer->tileWidth, th = framebuffer->tileHeight;
    tileRegionsFill.made = false;
    tileFixedRecords.inputsKept = false;
    tileDispatchDriverTable = {};
    const KLNRegion area = framebufferRegion();
    const TileDispatchShape shape =
        fillTileDispatchRegions(tileDispatchDriverTable, tw, th, {tw, th, 1}, std::span<const KLNRegion>(&area, 1), std::nullopt);
    copyDriverWords(tileDispatchDriverWords, tileDispatchDriverTable);
    const HAL300::TileDispatchVertexProgramVariant* program =
        vertexProgramFor(*device->_impl, tileVertexPrograms, tileDispatchKeyFlags(1, false, false), tileVertexPrunesAt);
    // The vertex program's allocations are resident whether or not the program runs below.
    if (program) listProgramResources(resourceList, program->esl.get(), tileVertexProgramListed, tileVertexProgramListedAt,
                                      tileVertexPrograms.prunes);
    // A program whose threads per tile are below the tile area does not run (nothing to place).
    if (static_cast<int32_t>(e->dispatchWords[0]) < static_cast<int32_t>(tw * th)) return true;

    TileDispatchFragmentStage stage{driverProgramView(*e), framebuffer->eotDriverTable, {}, 0};
    if (e->esl) std::copy(e->esl->directRecord.begin(), e->esl->directRecord.end(), stage.templateWords);
    if (const ProgramVaryingTable* table = e->varyingTable()) stage.varyingAddress = table->vitAddress[0];
    bool restartNeeded = false;
    const TileDispatchDrawCounts counts = tileDispatchDrawCounts(shape, false, framebuffer->renderTargetArrayLength);
    const bool drawn = emitTileDispatchDraw(program, counts, kTileConditionNone, &stage, restartNeeded);
    // Its vertex spill needs wait for the next descriptor write (none is made for it here).
    if (!drawn) return false;
    ++swEndOfTileDispatchCount;
    return true;
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
