// Per-draw render state emission: what changed since the previous draw becomes residency, stage
// programs and PPP records, all written inside room reserved before the first of them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "device/tarn_device.h"
#include "indirect/tarna_argument_table.h"
#include "memory/tarna_mempool_template.h"
#include "platform/gantry/resource_list.h"
#include "programs/variants/user_program_variants.h"
#include "render/render_context.h"
#include "render/render_context_clean_draw_inline.h"
#include "render/render_context_ppp_records_inline.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

namespace {

// The user stages' argument and residency bits: alone (no program re-emits its arguments) they ask
// for nothing but the residency steps.
constexpr uint64_t kResidencyOnlyBits =
    RenderDirtyBits::bindingChanged(RenderDirtyBits::kVertex) | RenderDirtyBits::bindingChanged(RenderDirtyBits::kFragment);

// The draw's rooms and table limits (render/render_context_clean_draw_inline.h).
using namespace DrawRoom;
// Rate-map records a draw may write: a scissor record and a viewport record for each of 16 viewports.
constexpr uint64_t kRateMapBytes = 2 * ClipRectContextGen3::kMaxRects * RateMapViewportRecordLayout::kSize;
// The tools scratch record's slot (its first word the stage's tools buffer address, slot 67), and the
// stateless metadata slot.
constexpr uint32_t kSlotToolsScratch = 62, kSlotToolsBuffer = 67, kSlotStatelessMetadata = 63;

constexpr float kPointWidthLimit = 1023.5f, kLineWidthLimit = 256.0f;

uint32_t clampU32(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Descriptor pools: the generation no pool has (the pass's tables have taken none yet), the dirty bits a
// newly published chunk sets (both user stages' arguments and buffer resources), the sampler pool's slot.
// Whether a variant writes a texture slot that the stage's table marks for special handling (the classic
// tables' form stands beside their table).
using HAL300::writesSpecialTexture;
bool writesSpecialTexture(const SlotMask128& written, const HAL300::ConfigurableLayoutUserArgumentTable& table)
{
    return ((written.words[0] & table.textureFlag[0]) | (written.words[1] & table.textureFlag[1])) != 0;
}

// Fills a user stage's argument block as its variant's gather lists direct: the 64-bit user words, then
// the 32-bit driver words, each entry read from its section of the stage's tables (kind 7 is kind 1's
// section again), then the variant's constant bits ORed into their 32-bit words. Lists that do not fit
// the block (a malformed variant) gather nothing; words and fixups outside their sections or the block
// read or change nothing.
template <class Sections>
void gatherUserStageArguments(const VariantGatherState& g, uint8_t* block, uint64_t size, const Sections& sections)
{
    auto sectionFor = [&](uint32_t kind) { return sections(kind == 7 ? 1 : kind); };
    auto countOf = [](const auto& gatherer) -> uint64_t {
        return gatherer.optimized ? gatherer.entry_count : gatherer.entries.size();
    };
    const uint64_t n64 = countOf(g.user_gatherer), n32 = countOf(g.driver_gatherer);
    if (8 * n64 + 4 * n32 > size) return;
    gatherWithSections<uint64_t>(g.user_gatherer, block, sectionFor);
    gatherWithSections<uint32_t>(g.driver_gatherer, block + 8 * n64, sectionFor);
    for (const auto& [word, bits] : g.gather_fixups) {
        if (4 * (uint64_t{word} + 1) > size) continue;
        uint32_t value;
        std::memcpy(&value, block + 4 * uint64_t{word}, 4);
        value |= bits;
        std::memcpy(block + 4 * uint64_t{word}, &value, 4);
    }
}

// The pass's vertex stage word in the render command, set by its first draw with a vertex program: 1
// when the stage uses driver arguments, else the stage's word byte. A word of 0 leaves the field as it is.
[[gnu::always_inline]] inline void setPassVertexStageWord(TarnRenderCommandRec* rec, const DrawStageFigures& f)
{
    using Kick = DockyardRenderCommandLayout;
    if (!rec) return;
    const uint32_t word = (f.driverArgumentUsage.words[0] | f.driverArgumentUsage.words[1]) ? 1u : f.stageWordByte;
    if (word != 0 && rec->get(Kick::renderWord258) == 0) rec->set(Kick::renderWord258, word);
}

// The stage-usage bit of a pass with draws.
constexpr uint64_t kStageUsageDraw = 8;

// The depth bounce buffer's list usage (read and written by the fragment half).
constexpr uint32_t kUsageDepthBounceBuffer = 0x0c;

constexpr uint32_t kNoPoolGeneration = ~0u;
constexpr uint64_t kPoolArgumentDirtyBits = 0x30000000c0ull;
constexpr uint32_t kSlotSamplerPool = 52;
// Every driver slot a descriptor pool is published in (see publishDescriptorPools).
constexpr uint32_t kDescriptorPoolSlots[] = {47, 48, 51, kSlotSamplerPool, 54, 55, 57, 66, 68};

// What every draw's state emission marks first: work encoded, and a draw among the kick's stages.
template <class Context>
[[gnu::always_inline]] inline void markDrawEncoded(Context& c)
{
    c.workEncoded = true;
    c.stageUsageWord |= kStageUsageDraw;
}
// The device's descriptor pools as the pass's tables took them last (the same hardware pass, pool
// epoch and sampler count): nothing to publish. `d` is the context's device core (its sampler generation
// is read from it, as samplerHeapGeneration() reads it, without looking the core up again).
template <class Context>
[[gnu::always_inline]] inline bool descriptorPoolsCurrent(const Context& c, const Device& d)
{
    return c.descriptorPoolsPass == c.hardwarePassCount && d._poolEpoch.load(std::memory_order_relaxed) == c.texturePoolGeneration &&
           Context::samplerGenerationOf(d._samplerPool ? d._samplerPool->allocationCount() : 0) == c.samplerPoolGeneration;
}
// The device's always-resident allocations as the kick holds them: nothing to add.
template <class Context>
[[gnu::always_inline]] inline bool alwaysResidentCurrent(const Context& c, const Device& d)
{
    return c.residentGeneration == d._alwaysResident.generation();
}

// The rooms of the programs and the fragment arguments that a draw's dirty word `w` asks for (0: none),
// which a draw with nothing dirty does not reserve.
struct DrawProgramRooms {
    uint64_t vertexProgram = 0, fragmentProgram = 0, fragmentArguments = 0;
};
template <class Context>
[[gnu::always_inline]] inline DrawProgramRooms drawProgramRooms(const Context& c, uint64_t w)
{
    DrawProgramRooms r;
    if ((w & kDrawDirtyVertexProgramBits) && c.vertexStageEmission.program.program)
        r.vertexProgram = c.vertexStageEmission.program.programBytes() + 63;
    const bool depthBounds = (w & kDrawDirtyDepthBounds) != 0;
    r.fragmentArguments = depthBounds ? 14 : 0;
    if (w & kDrawDirtyFragmentProgramBits) {
        if (c.fragmentStageEmission.program.program) r.fragmentProgram = c.fragmentStageEmission.program.programBytes() + 63;
        r.fragmentArguments = uint64_t{c.fragmentStageEmission.program.gatherSize} + 62 + (depthBounds ? 11 : 0);
    }
    return r;
}

// The rebind the context's record holds alone (RenderDirtyBits::soleRebind) when the binding steps take it
// with its one slot: its stage bound, the draw word exactly its kind's and no program re-emitting for it
// (the other steps find none of their bits in the word); 0 for any other record. `kWordsOnly`: the record
// holds a rebind with kSoleWordsOnly (buffer table words alone), else one without.
template <bool kWordsOnly, class Context>
[[gnu::always_inline]] inline uint32_t soleRebindAlone(const Context& c, const HAL300::VertexProgramVariant* vertex,
                                                      const HAL300::FragmentProgramVariant* fragment)
{
    using Bits = RenderDirtyBits;
    const uint32_t sole = c.dirtyBits.soleRebind;
    const uint32_t kind = Bits::soleKind(sole);
    const uint64_t word = kWordsOnly ? Bits::soleWordsWord(kind) : Bits::soleRebindWord(kind);
    if (kind == Bits::kSoleVertexBuffer) {
        if (!vertex || c.dirtyBits.drawDirtyBits != word || argumentDirtyBits::soleRebindMeetsArguments<false>(vertex->esl.get(), sole))
            return 0;
        return sole;
    }
    if (!fragment || c.dirtyBits.drawDirtyBits != word) return 0;
    if (kind == Bits::kSoleFragmentBuffer)
        return argumentDirtyBits::soleRebindMeetsArguments<false>(fragment->esl_state.get(), sole) ? 0 : sole;
    if (kWordsOnly || kind != Bits::kSoleFragmentTexture ||
        argumentDirtyBits::soleRebindMeetsArguments<true>(fragment->esl_state.get(), sole))
        return 0;
    return sole;
}

}  // namespace

template <class Policy>
uint32_t RenderContext<Policy>::lineAndPointWidthCode(float pointSize, float lineWidth, uint64_t triangleFillMode)
{
    const bool points = triangleFillMode == 2;
    const float v = (points ? pointSize : lineWidth) * 16.0f;
    // NaN and negative widths give code 0, as widths that truncate to 0.
    if (!(v >= 0.0f)) return 0;
    const float limited = std::fmin(v, points ? kPointWidthLimit : kLineWidthLimit);
    const auto truncated = static_cast<uint32_t>(limited);
    if (truncated == 0) return 0;
    return sysWord32With(0, DockyardPPPStateFrgFaceCtlLayout::Pointlinewidth, truncated - 1);
}

template <class Policy>
void RenderContext<Policy>::writeVertexStageRecord(uint8_t* out, const uint32_t (&r)[VertexStageRecordLayout::kWords],
                                                   uint64_t p, uint32_t a)
{
    writeVertexStageRecordInline(out, r, p, a);
}

template <class Policy>
inline void RenderContext<Policy>::writeVertexStageRecordInline(uint8_t* out, const uint32_t (&r)[VertexStageRecordLayout::kWords],
                                                                uint64_t p, uint32_t a)
{
    using L = VertexStageRecordLayout;
    // Written in place: the record copied whole, then its fields set in the copy. Building it aside and
    // copying it after its narrow field stores would make the wide loads of that copy wait for them.
    std::memcpy(out, r, L::kSize);
    sysRecordSetSized(out, L::kSize, L::programAddressHigh, (p >> 38) & L::programAddressHigh.maxValue());
    sysRecordSetSized(out, L::kSize, L::programAddressLow, (p >> 6) & L::programAddressLow.maxValue());
    const uint32_t w6 = r[6];
    if ((w6 & L::kAmplificationMask) != ((a + 1) & 0xffffffffu))
        sysRecordSetSized(out, L::kSize, L::amplification, (a - 1) & L::kAmplificationMask);
}

template <class Policy>
void RenderContext<Policy>::markDrawOverflow()
{
    drawRecordOverflowed = true;
    if (commandBufferCore) commandBufferCore->dataBufferOverflowed = true;
}

template <class Policy>
uint8_t* RenderContext<Policy>::takeDrawBytes(uint32_t pool, uint64_t bytes, uint64_t alignment, uint64_t* gpuAddress)
{
    return takeDrawBytesInline(pool, bytes, alignment, gpuAddress);
}

template <class Policy>
bool RenderContext<Policy>::emitPPPRecord(uint32_t pool, const uint32_t* words, uint32_t count, uint64_t* gpuAddress)
{
    return emitPPPRecordInline(pool, words, count, gpuAddress);
}

template <class Policy>
bool RenderContext<Policy>::reserveDrawSpace(uint64_t& w, bool hasVertex)
{
    return reserveDrawSpaceInline(w, hasVertex);
}

template <class Policy>
[[gnu::always_inline]] inline bool RenderContext<Policy>::reserveDrawSpaceInline(uint64_t& w, bool hasVertex)
{
    HAL300::DataBufferAllocator& a = dataBufferAllocator;
    // Every pool with the room already: the clean draw's reservations and the three rooms of the
    // programs and the fragment arguments, each in a pool of its own, give the ends the reservations one
    // by one give. Not so with a mutable rate map (a batch may open first and change `w`), nor with
    // fragment arguments in the fragment inline pool, whose tools and metadata records continue them.
    // The three are looked at before the clean draw's reservations, which leave a pool without the room
    // to the reservations one by one (they make each of them again). That case is out of line, so that
    // this one keeps a small frame.
    if (!clipRectContext.rateMapMutable()) {
        const DrawProgramRooms rooms = drawProgramRooms(*this, w);
        // Without protection options the fragment arguments go to pool 11, else to the fragment inline pool.
        const bool ownArgumentPool = a.protectionOptions() == 0;
        if (!rooms.fragmentArguments || ownArgumentPool) {
            // Each pool's state is looked up only for a room the draw asks for (pool 11's lookup
            // follows the protection options).
            uint8_t* vertexProgramEnd = nullptr;
            uint8_t* fragmentProgramEnd = nullptr;
            uint8_t* fragmentArgumentEnd = nullptr;
            bool fits = true;
            if (rooms.vertexProgram)
                fits = (vertexProgramEnd = reservationEndInRoom(a.state(kPoolVertexPrograms), rooms.vertexProgram, false));
            if (rooms.fragmentProgram)
                fits = (fragmentProgramEnd = reservationEndInRoom(a.state(6), rooms.fragmentProgram, false)) && fits;
            if (rooms.fragmentArguments)
                fits = (fragmentArgumentEnd = reservationEndInRoom(a.state(11), rooms.fragmentArguments, false)) && fits;
            if (fits && reserveCleanDrawSpace(hasVertex, nullptr)) {
                if (vertexProgramEnd) a.state(kPoolVertexPrograms).reservedEnd = vertexProgramEnd;
                if (fragmentProgramEnd) a.state(6).reservedEnd = fragmentProgramEnd;
                if (fragmentArgumentEnd) a.state(11).reservedEnd = fragmentArgumentEnd;
                return true;
            }
        }
    }
    return reserveDrawSpaceEach(w, hasVertex);
}

template <class Policy>
bool RenderContext<Policy>::reserveDrawSpaceEach(uint64_t& w, bool hasVertex)
{
    HAL300::DataBufferAllocator& a = dataBufferAllocator;
    bool ok = true;
    // Rate-map records first: a pool-21 block of its own opens a batch, whose patch draw goes before the
    // draw's records and leaves state the draw then sends again.
    if (clipRectContext.rateMapMutable()) {
        const uint64_t held = dirtyBits.drawDirtyBits;
        dirtyBits.drawDirtyBits = 0;
        if (!openRateMapBatch(kRateMapBytes)) ok = false;
        w |= dirtyBits.drawDirtyBits;
        dirtyBits.drawDirtyBits = held;
    }
    // Each reservation is made even after an earlier one failed, so that what can be written is.
    auto reserve = [&](uint32_t pool, uint64_t bytes, bool continuing, bool link) {
        if (!reserveDataBufferSpace(a, pool, bytes, continuing, link)) ok = false;
    };
    reserve(kPoolVDM, kDrawStreamBytes, false, true);
    const uint32_t vertexArguments = hasVertex ? vertexStageEmission.program.gatherSize : 0;
    reserve(kPoolVertexInline, uint64_t{vertexArguments} + 31, false, false);
    reserve(kPoolPPP, kDrawPPPBytes, false, false);
    const uint32_t tokenPool = rasterTokenPool();
    reserve(tokenPool, PPPEncoderGen7::RasterToken::kSize, a.remapDBClass(tokenPool) == a.remapDBClass(kPoolPPP), false);
    const DrawProgramRooms rooms = drawProgramRooms(*this, w);
    if (rooms.vertexProgram) reserve(kPoolVertexPrograms, rooms.vertexProgram, false, false);
    if (rooms.fragmentProgram) reserve(6, rooms.fragmentProgram, false, false);
    if (rooms.fragmentArguments) reserve(fragmentArgumentPool(), rooms.fragmentArguments, false, false);
    reserve(kPoolTableIndex, kTableIndexBytes, false, false);
    // Per-pass tables grow with what the pass wrote so far copied: the render command holds their base.
    if (!reserveScissorSpace(clipRectContext.viewportCount())) ok = false;
    if (!reserveDepthBiasSpace()) ok = false;
    // The scratch and metadata records, each at a 16-byte boundary, after what the pools hold already.
    if (drawBindsVertexTools) reserve(kPoolVertexInline, kToolsScratchBytes + 15, true, false);
    if (drawBindsFragmentTools) reserve(kPoolFragmentInline, kToolsScratchBytes + 15, true, false);
    if (drawBindsMetadata) reserve(kPoolFragmentInline, sizeof statelessMetadata + 15, true, false);
    if (geometryContext.exists()) reserve(kPoolVDM, kGeometryStreamBytes, true, true);
    return ok;
}

template <class Policy>
[[gnu::always_inline]] inline bool RenderContext<Policy>::cleanDrawPrologue(const HAL300::VertexProgramVariant* vertex, const HAL300::FragmentProgramVariant* fragment,
                                              const typename Policy::UserArgumentTable* vertexUserTable,
                                              const typename Policy::UserArgumentTable* fragmentUserTable,
                                              bool forIndirectCommandBuffer) const
{
    // The stage emissions follow the provoking vertex; a vertex stage bound anew takes its variant's figures.
    // (Each test looks at the context's own flag first, which settles the common draw.)
    if (rasterState.provokingVertexCode != drawnProvokingVertexCode) return false;
    if (!vertexStageFigures.variantFiguresTaken && vertex && vertex->esl && vertexStageEmission.program.state == vertex->esl.get())
        return false;
    // The device's tables: the pools' epoch, the sampler count and the always-resident generation.
    if (device && device->_impl) {
        const Device& d = *device->_impl;
        if (!descriptorPoolsCurrent(*this, d)) return false;
        if ((Policy::kClassic || pipelineBound) && !alwaysResidentCurrent(*this, d)) return false;
    }
    // Records the draw would bind.
    if (((vertexToolsDispatchPending == 1 && vertex) || (fragmentToolsDispatchPending == 1 && fragment)) && !forIndirectCommandBuffer)
        return false;
    if (statelessMetadataPending == 1) return false;
    // The newer tables' change tags.
    if constexpr (!Policy::kClassic) {
        const auto moved = [&](const HAL300::ConfigurableLayoutUserArgumentTable* table, uint32_t index) {
            if (!table) return false;
            const uint64_t tag = table->changeCount.load(std::memory_order_relaxed);
            return tag == kArgumentTableChangeCountSaturated || tag != emittedArgumentTableTags[index];
        };
        if (moved(vertexUserTable, 0) || moved(fragmentUserTable, 1)) return false;
    } else {
        (void)vertexUserTable;
        (void)fragmentUserTable;
    }
    return true;
}

template <class Policy>
[[gnu::always_inline]] inline void RenderContext<Policy>::orDrawBuiltinStateFlags()
{
    const uint32_t stages = builtinStateStagesOfBoundPipeline();
    const uint32_t vertex = builtinStateBit(RenderPipeline::kVertexStage), fragment = builtinStateBit(RenderPipeline::kFragmentStage);
    if (!(stages & (vertex | fragment)) || deviceBuiltinStateFlag || !renderCommand) return;
    if (stages & fragment) orRenderCommandByte(DockyardRenderCommandLayout::framebufferFlag64c, 1);
    if (stages & vertex) orRenderCommandByte(DockyardRenderCommandLayout::vertexFlagByte, 1);
}

template <class Policy>
[[gnu::always_inline]] inline void RenderContext<Policy>::finishCleanDrawPrologue(bool hasVertex)
{
    // What the steps do for such a draw: the pass's vertex stage word set by its first draw with a vertex
    // program, the built-in state flags of the bound pipeline's stages, the bounce buffer marked used.
    if (hasVertex) setPassVertexStageWord(renderCommand, vertexStageFigures);
    orDrawBuiltinStateFlags();
    if (depthReadWriteWA == 1) depthReadWriteWA = 2;
}

template <class Policy>
bool RenderContext<Policy>::emitCleanDrawState(bool hasVertex, bool hasFragment, bool forIndirectCommandBuffer,
                                               const ExtraDrawRoom* extra)
{
    return cleanDrawState(hasVertex, hasFragment, forIndirectCommandBuffer, extra);
}

template <class Policy>
bool RenderContext<Policy>::emitCleanGeometryDrawState(bool hasFragment, bool forIndirectCommandBuffer, ExtraDrawRoom extra)
{
    return cleanDrawState(false, hasFragment, forIndirectCommandBuffer, &extra);
}

template <class Policy>
uint64_t RenderContext<Policy>::poolBlockBase(uint32_t pool)
{
    HAL300::DataBufferAllocator& a = dataBufferAllocator;
    return reinterpret_cast<uint64_t>(a.template getBasePointer<uint8_t>(pool)) + a.state(pool).gpuDelta;
}

template <class Policy>
bool RenderContext<Policy>::reserveScissorSpace(size_t scissorCount)
{
    if (clipState.deviceScissorTable || scissorCount == 0) return true;
    // A pool that moves starts its new block with what the pass wrote so far: the render command then
    // holds the new block's base.
    const uint8_t* before = dataBufferAllocator.state(kPoolScissor).limit;
    const bool ok = dataBufferAllocator.reserve(kPoolScissor, uint64_t{ScissorBits::kSize} * scissorCount, ScissorBits::kSize, true);
    if (dataBufferAllocator.state(kPoolScissor).limit != before && renderCommand)
        renderCommand->set(DockyardRenderCommandLayout::scissorTableAddress, poolBlockBase(kPoolScissor));
    return ok;
}

template <class Policy>
bool RenderContext<Policy>::reserveDepthBiasSpace()
{
    if (rasterServices.deviceDepthBiasTable) return true;
    (void)dataBufferAllocator.template getBasePointer<uint8_t>(kPoolDepthBias);
    const uint8_t* before = dataBufferAllocator.state(kPoolDepthBias).limit;
    const bool ok = dataBufferAllocator.reserve(kPoolDepthBias, DepthBiasRecordLayout::kSize, 4, true);
    if (dataBufferAllocator.state(kPoolDepthBias).limit != before && renderCommand)
        renderCommand->set(DockyardRenderCommandLayout::depthBiasTableAddress, poolBlockBase(kPoolDepthBias));
    return ok;
}

template <class Policy>
void RenderContext<Policy>::obtainDepthBounceBuffer()
{
    if (!device || !device->_impl || !device->_impl->_depthRWBounceBuffer || !framebuffer) return;
    const uint64_t size = framebuffer->getDepthRWBounceBufferSize();
    // A depth attachment larger than the device buffer can be sized for keeps the plain path.
    if (size == 0 || size > UINT32_MAX) return;
    device->_impl->_depthRWBounceBuffer->getBufferInfo(static_cast<uint32_t>(size), [&](TarnBuffer* buffer) {
        depthBounceBuffer = Ref<TarnBuffer>(buffer);
    });
    TarnBuffer* bounce = depthBounceBuffer.get();
    if (!bounce) return;
    KLNResourceListAddResource(apiResourceList, bounce);
    if (resourceList) GantryResourceListAddResource(resourceList, &bounce->_res, kUsageDepthBounceBuffer);
    depthReadWriteWA = 1;
}

// ---- descriptor pools ----
template <class Policy>
bool RenderContext<Policy>::publishDescriptorPools(bool poolResidency)
{
    if (!device || !device->_impl) return false;
    Device& d = *device->_impl;
    // The pools' epoch and the sampler count are the device's generations of its tables: while they and
    // the hardware pass stay as they were, there is nothing to publish.
    if (descriptorPoolsCurrent(*this, d)) return false;
    const uint32_t epoch = d._poolEpoch.load(std::memory_order_relaxed);
    const uint32_t samplerGeneration = samplerHeapGeneration();
    // The slots of a new hardware pass were emptied by its start: its first draw publishes every pool.
    if (descriptorPoolsPass != hardwarePassCount) {
        descriptorPoolsPass = hardwarePassCount;
        texturePoolGeneration = samplerPoolGeneration = kNoPoolGeneration;
    }
    bool textureFixed = false;
    auto publish = [&](MempoolCore* pool, std::initializer_list<uint32_t> slots, bool* fixed) {
        if (!pool) return;
        bool fixedBacking = false;
        const bool vertexNew = vertexBindings.publishDescriptorPool(*pool, slots, &fixedBacking);
        const bool fragmentNew = fragmentBindings.publishDescriptorPool(*pool, slots, nullptr);
        if (fixed) *fixed = fixedBacking;
        if (!vertexNew && !fragmentNew) return;
        dirtyBits.drawDirtyBits |= kPoolArgumentDirtyBits;
        // A fixed backing range has no chunk allocations to name.
        if (!poolResidency || fixedBacking || !resourceList) return;
        for (uint32_t slot : slots)
            if (const GantryAllocationRecord* r = vertexBindings.boundBufferResources[slot])
                GantryResourceListAddResource(resourceList, r, kUsageDriverResource);
    };
    // One epoch counts the storage changes of every pool but the samplers'.
    if (epoch != texturePoolGeneration) {
        texturePoolGeneration = epoch;
        publish(d._textureDescriptorPool.get(), {47, 48, 51}, &textureFixed);
        // Project choice: of the pools of 64-bit entries, slot 55 takes the visible function tables and
        // slot 57 the software acceleration structures.
        publish(d._bvhStatePool.get(), {54}, nullptr);
        publish(d._visibleFunctionTablePool.get(), {55}, nullptr);
        publish(d._softwareAccelerationStructurePool.get(), {57}, nullptr);
        publish(d._tensorStatePool.get(), {66}, nullptr);
        publish(d._userIntersectionFunctionTablePool.get(), {68}, nullptr);
        publishHandleTablePools();
    }
    if (samplerGeneration != samplerPoolGeneration) {
        samplerPoolGeneration = samplerGeneration;
        publish(d._samplerPool.get(), {kSlotSamplerPool}, nullptr);
        setSamplerHeapWords(vertexBindings.driverArguments->bufferGPUAddress[kSlotSamplerPool - VertexDriverArgumentTable::kFirstSlot],
                            samplerGeneration);
    }
    return textureFixed;
}

template <class Policy>
void RenderContext<Policy>::forgetDescriptorPools()
{
    texturePoolGeneration = samplerPoolGeneration = kNoPoolGeneration;
    ++descriptorSlotsForgotten;
    // Project choice: the slots emptied are those the context publishes pools in, whatever the heap
    // configuration.
    for (uint32_t slot : kDescriptorPoolSlots) {
        vertexBindings.clearDriverSlot(slot);
        fragmentBindings.clearDriverSlot(slot);
    }
}

template <class Policy>
uint32_t RenderContext<Policy>::samplerHeapGeneration() const
{
    const Device* d = device ? device->_impl : nullptr;
    return samplerGenerationOf(d && d->_samplerPool ? d->_samplerPool->allocationCount() : 0);
}

template <class Policy>
void RenderContext<Policy>::setSamplerHeapWords(uint64_t samplerPoolAddress, uint32_t generation)
{
    if (!renderCommand) return;
    using Kick = DockyardRenderCommandLayout;
    renderCommand->set(Kick::samplerPoolAddress, samplerPoolAddress);
    renderCommand->set(Kick::samplerPoolCount, generation);
}

template <class Policy>
void RenderContext<Policy>::publishHandleTablePools()
{
    if (!device || !device->_impl || !kickConstants) return;
    Device& d = *device->_impl;
    using Constants = RenderKickConstantsLayout;
    const std::array<MempoolCore*, 2> pools = d.pipelineHandlePools();
    // Each entry with its field known where it is read and written (a load and a store of the block).
    const auto publish = [&](uint32_t e, const SysRecordField& entry) __attribute__((always_inline)) {
        uint64_t base = sysRecordGetSized(kickConstants, Constants::kSize, entry);
        if (!pools[e] || !pools[e]->addSinglePartToResourceList(base, handleTableRecords[e], apiResourceList)) return;
        sysRecordSetSized(kickConstants, Constants::kSize, entry, base);
        if (resourceList && handleTableRecords[e]) GantryResourceListAddResource(resourceList, handleTableRecords[e], kUsageDriverResource);
    };
    publish(0, Constants::handleTable0);
    publish(1, Constants::handleTable1);
}
// ---- end of descriptor pools ----

template <class Policy>
uint8_t* RenderContext<Policy>::argumentBlockAt(uint32_t pool, uint64_t gpuAddress)
{
    // Inside the pool's current buffer (the block was just taken from it, nothing moved since).
    return reinterpret_cast<uint8_t*>(gpuAddress - dataBufferAllocator.state(pool).gpuDelta);
}

template <class Policy>
void RenderContext<Policy>::emitVertexStage(const HAL300::VertexProgramVariant& vertex,
                                            typename Policy::UserArgumentTable* userTable)
{
    // Without a prepared state-load program there is nothing a stage record could point at.
    if (!vertexStageEmission.program.program) return;
    const GatherSection driver = sectionOf(*vertexBindings.driverArguments);
    auto table = std::span<uint64_t>(reinterpret_cast<uint64_t*>(vertexBindings.driverArguments),
                                     sizeof(*vertexBindings.driverArguments) / 8);
    StageEmissionResult r;
    if constexpr (Policy::kClassic) {
        const FixedLayoutSections sections{driver, userTable};
        r = uscStateLoader.emitStageProgramInline(dataBufferAllocator, vertexStageEmission, kPoolVertexArguments,
                                                  kPoolVertexPrograms, LdShdrTransformBase{}, sections, sections, table, true, {});
        if (r.emitted && r.argumentsGpu)
            gatherUserStageArguments(vertex.gather, argumentBlockAt(kPoolVertexArguments, r.argumentsGpu),
                                     vertexStageEmission.program.gatherSize, sections);
    } else {
        const ConfigurableLayoutSections sections{driver, userTable};
        r = uscStateLoader.emitStageProgramInline(dataBufferAllocator, vertexStageEmission, kPoolVertexArguments,
                                                  kPoolVertexPrograms, LdShdrTransformBase{}, sections, sections, table, true, {});
        if (r.emitted && r.argumentsGpu)
            gatherUserStageArguments(vertex.gather, argumentBlockAt(kPoolVertexArguments, r.argumentsGpu),
                                     vertexStageEmission.program.gatherSize, sections);
    }
    if (!r.emitted) {
        // No program was written: no record may point at one.
        markDrawOverflow();
        return;
    }
    const uint32_t k = (rasterState.pipelineRasterizationEnabled ? 1u : 0u) + 2u * provokingVertexModeOf(rasterState.provokingVertexCode);
    const auto& rest = vertexBindings.driverArguments->rest;
    const uint32_t amplification = static_cast<uint32_t>(
        sysRecordGet({reinterpret_cast<const uint8_t*>(rest), VertexRasterValuesLayout::kSize},
                     VertexRasterValuesLayout::amplificationCount)
            .value_or(1));
    uint8_t* out = takeDrawBytesInline(kPoolVDM, VertexStageRecordLayout::kSize, 4, nullptr);
    if (!out) return;
    writeVertexStageRecordInline(out, vertexStageFigures.vertexStageRecords[k], r.programGpu, amplification);
}

template <class Policy>
void RenderContext<Policy>::emitFragmentStage(typename Policy::UserArgumentTable* userTable, uint64_t w)
{
    if (!fragmentStageEmission.program.program || !(w & kDrawDirtyFragmentProgramBits)) return;
    const GatherSection driver = sectionOf(*fragmentBindings.driverArguments);
    auto table = std::span<uint64_t>(reinterpret_cast<uint64_t*>(fragmentBindings.driverArguments),
                                     sizeof(*fragmentBindings.driverArguments) / 8);
    const uint8_t suppress = static_cast<uint8_t>(icbExecutionFlags & 1);
    StageEmissionResult r;
    if constexpr (Policy::kClassic) {
        const FixedLayoutSections sections{driver, userTable};
        r = uscStateLoader.emitFragmentProgramVariantAndArguments(dataBufferAllocator, fragmentStageEmission, sections,
                                                                  sections, table, w, suppress);
        if (r.emitted && r.argumentsGpu && boundFragmentVariant())
            gatherUserStageArguments(boundFragmentVariant()->gather, argumentBlockAt(fragmentArgumentPool(), r.argumentsGpu),
                                     fragmentStageEmission.program.gatherSize, sections);
    } else {
        const ConfigurableLayoutSections sections{driver, userTable};
        r = uscStateLoader.emitFragmentProgramVariantAndArguments(dataBufferAllocator, fragmentStageEmission, sections,
                                                                  sections, table, w, suppress);
        if (r.emitted && r.argumentsGpu && boundFragmentVariant())
            gatherUserStageArguments(boundFragmentVariant()->gather, argumentBlockAt(fragmentArgumentPool(), r.argumentsGpu),
                                     fragmentStageEmission.program.gatherSize, sections);
    }
    if (!r.emitted && suppress != 1) markDrawOverflow();
}

template <class Policy>
uint32_t RenderContext<Policy>::rateMapViewportMask(const uint32_t* tokenWords)
{
    // Viewports 0 to the header's count field, each whose scissor pair (words 1 + 2i, 2 + 2i) is not zero.
    const auto countField = static_cast<uint32_t>(sysWord32Get(tokenWords[0], DockyardPPPStateHeaderLayout::ViewportCount));
    uint32_t mask = 0;
    for (uint32_t i = 0; i <= countField; ++i)
        if (tokenWords[1 + 2 * i] != 0 || tokenWords[2 + 2 * i] != 0) mask |= 1u << i;
    return mask;
}

template <class Policy>
void RenderContext<Policy>::writeRateMapViewportRecord(uint8_t* out, uint32_t layerCount, uint64_t tokenAddress,
                                                       uint32_t i, const ClipRect& v, const ClipRect& s)
{
    using R = RateMapViewportRecordLayout;
    // The scissor clamped into its viewport: the minimum into [viewport minimum, viewport maximum], the
    // maximum into [that minimum, viewport maximum].
    const uint32_t x0 = clampU32(s.x0, v.x0, std::max(v.x0, v.x1)), y0 = clampU32(s.y0, v.y0, std::max(v.y0, v.y1));
    const uint32_t x1 = clampU32(s.x1, x0, std::max(x0, v.x1)), y1 = clampU32(s.y1, y0, std::max(y0, v.y1));
    const std::span<uint8_t> record(out, R::kSize);
    sysRecordSet(record, R::kind, R::kKindViewport);
    sysRecordSet(record, R::layerCount, layerCount);
    sysRecordSet(record, R::recordAddress, (tokenAddress + 4 * (1 + 2 * uint64_t{i})) + kRateMapTokenAddressBit);
    sysRecordSet(record, R::x0, x0);
    sysRecordSet(record, R::y0, y0);
    sysRecordSet(record, R::x1, x1);
    sysRecordSet(record, R::y1, y1);
    sysRecordSet(record, R::viewportIndex, i);
}

template <class Policy>
void RenderContext<Policy>::emitRateMapViewportRecords(const uint32_t* tokenWords, uint64_t tokenAddress)
{
    const uint32_t mask = rateMapViewportMask(tokenWords);
    for (uint32_t i = 0; i < ClipRectContextGen3::kMaxRects; ++i) {
        if (!(mask & (1u << i))) continue;
        uint8_t* out = takeDrawBytes(kPoolPatch, RateMapViewportRecordLayout::kSize, 8, nullptr);
        if (!out) {
            ++clipState.droppedPatchRecords;
            return;
        }
        writeRateMapViewportRecord(out, clipRectContext.layerCount(), tokenAddress, i, clipRectContext.viewportRect(i),
                                   clipRectContext.scissorRect(i));
        ++clipState.scissorPatchCount;
        if (clipState.pendingScissorPatchVertexCount) *clipState.pendingScissorPatchVertexCount = clipState.scissorPatchCount;
        ++clipState.passPrimitiveCount;
    }
}

template <class Policy>
template <bool Vertex>
bool RenderContext<Policy>::bindDrawRecord(StageBindInfo<Vertex>& stage, uint32_t pool, uint32_t slot, const void* bytes,
                                           uint32_t size)
{
    uint64_t gpu = 0;
    uint8_t* out = takeDrawBytes(pool, size, 16, &gpu);
    if (!out) return false;
    std::memcpy(out, bytes, size);
    stage.driverArguments->bufferGPUAddress[slot - 31] = gpu;
    stage.driverArguments->bufferCPUAddress[slot - 31] = reinterpret_cast<uint64_t>(out);
    GantryKilnResource* buffer =
        storage && storage->poolBuffers ? storage->poolBuffers[dataBufferAllocator.remapDBClass(pool)].resource : nullptr;
    stage.boundBufferResources[slot] = buffer ? &buffer->_res : nullptr;
    return true;
}

template <class Policy>
[[gnu::always_inline]] inline uint64_t RenderContext<Policy>::takeDrawBindingChanges(
    const HAL300::VertexProgramVariant* vertex, const HAL300::FragmentProgramVariant* fragment,
    typename Policy::UserArgumentTable* vertexUserTable, typename Policy::UserArgumentTable* fragmentUserTable, RenderDirtyBits& bits,
    bool forIndirectCommandBuffer)
{
    // The dirty word: a missing stage takes its bits out, the programs' argument groups come in.
    uint64_t w = bits.drawDirtyBits;
    if (!fragment) w &= ~kDrawDirtyFragmentStageBits;
    if (!vertex) w &= ~kDrawDirtyVertexStageBits;
    if (!vertex || !fragment) bits.drawDirtyBits = w;
    w |= uscStateLoader.extractProgramVariantArgumentDirtyBits(vertex ? vertex->esl.get() : nullptr,
                                                               fragment ? fragment->esl_state.get() : nullptr,
                                                               uscStateLoader.passControlMaskType, bits);

    // Depth ranges that find no room bind nothing: the draw is reported as overflowed, as a record would be.
    if ((forIndirectCommandBuffer || (fragment && fragmentStageFigures.depthRangeByte)) && !rasterState.emitDepthRanges(w))
        markDrawOverflow();

    // Residency of the slots the programs use (indirect command buffers bind their own buffers) and the
    // kick's flag bytes: nothing to do for a draw with nothing dirty.
    if (w) {
        if (vertex && !forIndirectCommandBuffer && (w & RenderDirtyBits::bufferResidency(RenderDirtyBits::kVertex)))
            vertexBindings.bindVertexBufferSlots(bits.stage(RenderDirtyBits::kVertex).bufferBind & vertexStageFigures.usedBuffers,
                                                 vertexStageFigures.writtenBuffers);
        if (fragment && !forIndirectCommandBuffer) bindFragmentBufferResidency(bits, w);
        if constexpr (Policy::kClassic) {
            // Vertex textures: the texture with its usage, its companions (compression metadata, second
            // plane) as read. Project choice: the resource-group usage record of these textures is left to
            // the residency operations that keep it; the submission list is what the kick needs.
            if (vertex && vertexUserTable && (w & RenderDirtyBits::textureResidency(RenderDirtyBits::kVertex)) && resourceList) {
                (bits.stage(RenderDirtyBits::kVertex).textureBind & vertexStageFigures.usedTextures).forEach([&](uint32_t slot) {
                    if (slot >= StageBindInfo<true>::kTextureSlots || !vertexUserTable->textureBoundMask.test(slot)) return;
                    const GantryAllocationRecord* const* r = vertexBindings.boundTextureResources[slot];
                    const uint32_t usage = vertexStageFigures.writtenTextures.test(slot) ? 3 : 1;
                    if (r[0]) GantryResourceListAddResource(resourceList, r[0], usage);
                    for (uint32_t k = 1; k < 3; ++k)
                        if (r[k]) GantryResourceListAddResource(resourceList, r[k], 1);
                });
            }
            if (fragment && fragmentUserTable) bindFragmentTextureResidency(bits, w, *fragmentUserTable);
        }

        // A written texture in a slot that needs special handling marks the stage's flag byte of the kick
        // (the classic tables keep those slots in their second mask, the newer tables in their own).
        if (TarnRenderCommandRec* rec = renderCommand) {
            using Kick = DockyardRenderCommandLayout;
            if (vertex && vertexUserTable && (w & RenderDirtyBits::textureResidency(RenderDirtyBits::kVertex)) &&
                writesSpecialTexture(vertexStageFigures.writtenTextures, *vertexUserTable))
                rec->set(Kick::vertexFlagByte, rec->get(Kick::vertexFlagByte) | 1);
            if (fragment && fragmentUserTable && (w & RenderDirtyBits::textureResidency(RenderDirtyBits::kFragment)) &&
                writesSpecialTexture(fragmentStageFigures.writtenTextures, *fragmentUserTable))
                rec->set(Kick::framebufferFlag64c, rec->get(Kick::framebufferFlag64c) | 1);
        }
    }
    return w;
}

template <class Policy>
void RenderContext<Policy>::emitCleanRenderState(const HAL300::VertexProgramVariant* vertex,
                                                 const HAL300::FragmentProgramVariant* fragment,
                                                 typename Policy::UserArgumentTable* vertexUserTable,
                                                 typename Policy::UserArgumentTable* fragmentUserTable, bool forIndirectCommandBuffer)
{
    markDrawEncoded(*this);
    // Nothing dirty, and nothing the steps before the binding steps look at changed: those steps have
    // nothing to do, and the draw writes its token and counters (the clean draw, here).
    if (cleanDrawPrologue(vertex, fragment, vertexUserTable, fragmentUserTable, forIndirectCommandBuffer)) {
        // Such a draw binds no record (nothing is pending).
        drawBindsVertexTools = drawBindsFragmentTools = drawBindsMetadata = false;
        if (cleanDrawState(vertex != nullptr, fragment != nullptr, forIndirectCommandBuffer, nullptr)) {
            finishCleanDrawPrologue(vertex != nullptr);
            return;
        }
    }
    emitDirtyRenderState(vertex, fragment, vertexUserTable, fragmentUserTable, dirtyBits, forIndirectCommandBuffer);
}

template <class Policy>
void RenderContext<Policy>::emitChangedRenderState(const HAL300::VertexProgramVariant* vertex,
                                                   const HAL300::FragmentProgramVariant* fragment,
                                                   typename Policy::UserArgumentTable* vertexUserTable,
                                                   typename Policy::UserArgumentTable* fragmentUserTable, bool forIndirectCommandBuffer)
{
    markDrawEncoded(*this);
    // A record of bindings only takes the binding steps, and then writes no more than the clean draw
    // unless a program re-emits arguments.
    if (!(dirtyBits.drawDirtyBits & ~kResidencyOnlyBits) &&
        cleanDrawPrologue(vertex, fragment, vertexUserTable, fragmentUserTable, forIndirectCommandBuffer)) {
        drawBindsVertexTools = drawBindsFragmentTools = drawBindsMetadata = false;
        emitBindingDrawState(vertex, fragment, vertexUserTable, fragmentUserTable, forIndirectCommandBuffer);
        return;
    }
    emitDirtyRenderState(vertex, fragment, vertexUserTable, fragmentUserTable, dirtyBits, forIndirectCommandBuffer);
}

template <class Policy>
void RenderContext<Policy>::emitRenderStateOf(const HAL300::VertexProgramVariant* vertex,
                                              const HAL300::FragmentProgramVariant* fragment,
                                              typename Policy::UserArgumentTable* vertexUserTable,
                                              typename Policy::UserArgumentTable* fragmentUserTable, RenderDirtyBits& bits,
                                              bool forIndirectCommandBuffer)
{
    markDrawEncoded(*this);
    emitDirtyRenderState(vertex, fragment, vertexUserTable, fragmentUserTable, bits, forIndirectCommandBuffer);
}

template <class Policy>
template <bool kWordsOnly>
void RenderContext<Policy>::emitRebindDrawState(const HAL300::VertexProgramVariant* vertex,
                                                const HAL300::FragmentProgramVariant* fragment,
                                                typename Policy::UserArgumentTable* vertexUserTable,
                                                typename Policy::UserArgumentTable* fragmentUserTable, bool forIndirectCommandBuffer)
{
    // A rebind alone whose binding steps find nothing to do: the depth ranges' slot holding an address
    // where the draw reads them (a word without their bit then emits none), the slot found kept where
    // the program uses it and, for a texture, no written special texture to mark in the kick.
    const auto soleRebindKept = [&]() __attribute__((always_inline)) -> bool {
        if constexpr (!Policy::kClassic) {
            return false;
        } else {
            const uint32_t sole = soleRebindAlone<kWordsOnly>(*this, vertex, fragment);
            if (!sole) return false;
            const uint32_t slot = sole & RenderDirtyBits::kSoleSlotMask;
            const uint32_t kind = RenderDirtyBits::soleKind(sole);
            constexpr uint32_t kDepthRangeSlot = kFragmentSlotDepthRanges - FragmentDriverArgumentTable::kFirstSlot;
            if ((forIndirectCommandBuffer || (fragment && fragmentStageFigures.depthRangeByte)) &&
                fragmentBindings.driverArguments->bufferGPUAddress[kDepthRangeSlot] == 0)
                return false;
            // Table words alone have no binding step.
            if constexpr (kWordsOnly) return true;
            if (kind == RenderDirtyBits::kSoleVertexBuffer)
                return forIndirectCommandBuffer || !vertexStageFigures.usedBuffers.test(slot) ||
                       vertexBindings.boundBufferSlotKept(slot, vertexStageFigures.writtenBuffers, kStageUsageTilingRead,
                                                          kStageUsageTilingWrite);
            // Indirect command buffers bind their own buffers.
            if (kind == RenderDirtyBits::kSoleFragmentBuffer)
                return forIndirectCommandBuffer || !fragmentStageFigures.usedBuffers.test(slot) ||
                       fragmentBindings.boundBufferSlotKept(slot, fragmentStageFigures.writtenBuffers, kStageUsageFragmentRead,
                                                            kStageUsageFragmentWrite);
            if (!fragmentUserTable) return true;
            return (!fragmentStageFigures.usedTextures.test(slot) ||
                    fragmentBindings.fragmentTextureSlotKept(slot, fragmentStageFigures.writtenTextures, fragmentUserTable->textureBoundMask)) &&
                   !(renderCommand && writesSpecialTexture(fragmentStageFigures.writtenTextures, *fragmentUserTable));
        }
    };
    markDrawEncoded(*this);
    // The draw word holds bindings only and the steps before the binding steps find nothing to do, as
    // for any binding change; else the generic path.
    if (!(dirtyBits.drawDirtyBits & ~kResidencyOnlyBits) &&
        cleanDrawPrologue(vertex, fragment, vertexUserTable, fragmentUserTable, forIndirectCommandBuffer)) [[likely]] {
        // Such a draw binds no record (nothing is pending).
        drawBindsVertexTools = drawBindsFragmentTools = drawBindsMetadata = false;
    } else {
        emitDirtyRenderState(vertex, fragment, vertexUserTable, fragmentUserTable, dirtyBits, forIndirectCommandBuffer);
        return;
    }
    // Such a rebind: its marks cleared, then the clean draw's steps, or the records where those find no
    // room. Any other: the binding steps.
    if (!soleRebindKept()) {
        emitBindingDrawState(vertex, fragment, vertexUserTable, fragmentUserTable, forIndirectCommandBuffer);
        return;
    }
    dirtyBits.template clearSoleRebind<kWordsOnly>();
    if (cleanDrawState(vertex != nullptr, fragment != nullptr, forIndirectCommandBuffer, nullptr)) {
        finishCleanDrawPrologue(vertex != nullptr);
        return;
    }
    emitReboundDrawRecords(vertex, fragment, vertexUserTable, fragmentUserTable, forIndirectCommandBuffer);
}

template <class Policy>
void RenderContext<Policy>::emitBindingDrawState(const HAL300::VertexProgramVariant* vertex,
                                                 const HAL300::FragmentProgramVariant* fragment,
                                                 typename Policy::UserArgumentTable* vertexUserTable,
                                                 typename Policy::UserArgumentTable* fragmentUserTable, bool forIndirectCommandBuffer)
{
    // The stage words the steps before the binding steps write, then the binding steps.
    if (vertex) setPassVertexStageWord(renderCommand, vertexStageFigures);
    orDrawBuiltinStateFlags();
    // A record that holds one setter's rebind alone: the binding steps that rebind asks for, with the one
    // slot it marked. Otherwise the binding steps of the whole record.
    const auto takeSoleRebind = [&](uint64_t& word) __attribute__((always_inline)) {
        if constexpr (!Policy::kClassic) return false;
        const uint32_t sole = (dirtyBits.soleRebind & RenderDirtyBits::kSoleWordsOnly) ? soleRebindAlone<true>(*this, vertex, fragment)
                                                                                     : soleRebindAlone<false>(*this, vertex, fragment);
        if (!sole) return false;
        const uint32_t slot = sole & RenderDirtyBits::kSoleSlotMask;
        const uint32_t kind = RenderDirtyBits::soleKind(sole);
        word = dirtyBits.drawDirtyBits;
        if ((forIndirectCommandBuffer || (fragment && fragmentStageFigures.depthRangeByte)) && !rasterState.emitDepthRanges(word))
            markDrawOverflow();
        if (sole & RenderDirtyBits::kSoleWordsOnly) return true;
        if (kind == RenderDirtyBits::kSoleVertexBuffer) {
            if (!forIndirectCommandBuffer && vertexStageFigures.usedBuffers.test(slot))
                vertexBindings.bindVertexBufferSlot(slot, vertexStageFigures.writtenBuffers);
            return true;
        }
        if (kind == RenderDirtyBits::kSoleFragmentBuffer) {
            // The loop's step asks whether the slot is kept.
            if (!forIndirectCommandBuffer && fragmentStageFigures.usedBuffers.test(slot))
                fragmentBindings.takeFragmentBufferSlots(SlotMask128::of({slot}), fragmentStageFigures.writtenBuffers);
            return true;
        }
        if constexpr (Policy::kClassic) {
            if (!fragmentUserTable) return true;
            if (fragmentStageFigures.usedTextures.test(slot))
                fragmentBindings.bindFragmentTextureSlot(slot, fragmentStageFigures.writtenTextures, fragmentUserTable->textureBoundMask);
            if (TarnRenderCommandRec* rec = renderCommand; rec && writesSpecialTexture(fragmentStageFigures.writtenTextures, *fragmentUserTable))
                rec->set(DockyardRenderCommandLayout::framebufferFlag64c, rec->get(DockyardRenderCommandLayout::framebufferFlag64c) | 1);
        }
        return true;
    };
    uint64_t w = 0;
    if (!takeSoleRebind(w))
        w = takeDrawBindingChanges(vertex, fragment, vertexUserTable, fragmentUserTable, dirtyBits, forIndirectCommandBuffer);
    // Only arguments that no program re-emits and residency, which is done: the clean draw's steps when
    // nothing else would write, obtain, open or restart something.
    if (w && !(w & ~kResidencyOnlyBits) && cleanDrawState(vertex != nullptr, fragment != nullptr, forIndirectCommandBuffer, nullptr)) {
        if (depthReadWriteWA == 1) depthReadWriteWA = 2;
        return;
    }
    emitDirtyDrawRecords(vertex, fragment, vertexUserTable, fragmentUserTable, dirtyBits, w, forIndirectCommandBuffer);
}

template <class Policy>
void RenderContext<Policy>::emitReboundDrawRecords(const HAL300::VertexProgramVariant* vertex,
                                                   const HAL300::FragmentProgramVariant* fragment,
                                                   typename Policy::UserArgumentTable* vertexUserTable,
                                                   typename Policy::UserArgumentTable* fragmentUserTable, bool forIndirectCommandBuffer)
{
    if (vertex) setPassVertexStageWord(renderCommand, vertexStageFigures);
    orDrawBuiltinStateFlags();
    emitDirtyDrawRecords(vertex, fragment, vertexUserTable, fragmentUserTable, dirtyBits, dirtyBits.drawDirtyBits, forIndirectCommandBuffer);
}

template <class Policy>
void RenderContext<Policy>::emitDirtyRenderState(const HAL300::VertexProgramVariant* vertex,
                                                 const HAL300::FragmentProgramVariant* fragment,
                                                 typename Policy::UserArgumentTable* vertexUserTable,
                                                 typename Policy::UserArgumentTable* fragmentUserTable, RenderDirtyBits& bits,
                                                 bool forIndirectCommandBuffer)
{
    // What the draws emit of the bound stages follows the provoking vertex (the fragment stage's varying
    // table set, the vertex stage record pair): a change since the last draw takes them again.
    if (rasterState.provokingVertexCode != drawnProvokingVertexCode) {
        drawnProvokingVertexCode = rasterState.provokingVertexCode;
        refreshStageEmissions();
    }
    // A vertex stage bound anew takes what its variant keeps for draws: the precomputed stage records
    // and its driver-argument usage. Project choice: the usage is the driver-slot part (31 on) of the
    // variant's stage buffer mask, the mask whose driver bits pipelines already read.
    if (vertex && vertex->esl && !vertexStageFigures.variantFiguresTaken &&
        vertexStageEmission.program.state == vertex->esl.get()) {
        static_assert(sizeof vertexStageFigures.vertexStageRecords == sizeof vertex->drawStageRecords);
        std::memcpy(vertexStageFigures.vertexStageRecords, vertex->drawStageRecords.data(), sizeof vertex->drawStageRecords);
        SlotMask128& usage = vertexStageFigures.driverArgumentUsage;
        usage.words[0] = vertex->esl->stageBufferMask[0] & ~((uint64_t{1} << VertexDriverArgumentTable::kFirstSlot) - 1);
        usage.words[1] = vertex->esl->stageBufferMask[1];
        vertexStageFigures.variantFiguresTaken = true;
    }
    // The device's descriptor pools in both stages' driver slots; an indirect command buffer reaches
    // their chunks past the slots, so they enter the kick's list as well.
    const Device* d = device ? device->_impl : nullptr;
    if (d && !descriptorPoolsCurrent(*this, *d)) publishDescriptorPools(indirectExecutedInPass || forIndirectCommandBuffer);

    // Records the draw binds: their slots and dirty bits now (the argument groups follow from them), the
    // records themselves once the draw's room is reserved.
    drawBindsVertexTools = !forIndirectCommandBuffer && vertex && vertexToolsDispatchPending == 1 &&
                           vertexStageFigures.usedBuffers.test(kSlotToolsScratch);
    drawBindsFragmentTools = !forIndirectCommandBuffer && fragment && fragmentToolsDispatchPending == 1 &&
                             fragmentStageFigures.usedBuffers.test(kSlotToolsScratch);
    drawBindsMetadata = statelessMetadataPending == 1;
    if (drawBindsVertexTools) {
        bits.mark(RenderDirtyBits::kVertex).bufferDirty.set(kSlotToolsScratch);
        bits.drawDirtyBits |= kDrawDirtyVertexArguments;
    }
    if (drawBindsFragmentTools) {
        bits.mark(RenderDirtyBits::kFragment).bufferDirty.set(kSlotToolsScratch);
        bits.drawDirtyBits |= kDrawDirtyFragmentArguments;
    }
    if (drawBindsMetadata) {
        bits.mark(RenderDirtyBits::kFragment).bufferDirty.set(kSlotStatelessMetadata);
        bits.drawDirtyBits |= kDrawDirtyFragmentArguments;
    }

    // The pass's vertex stage word, set by its first draw with a vertex program. Project choice: the
    // fragment stage word is not written: its place in the render command holds the framebuffer's
    // depth-load flag.
    if (vertex) setPassVertexStageWord(renderCommand, vertexStageFigures);

    // Stages of the bound pipeline that ask for the built-in state mark their kick flag bytes.
    orDrawBuiltinStateFlags();

    // Newer instance: an argument table whose change tag moved (or is saturated) makes its stage's
    // arguments dirty, for the first slots its counts name, and is marked as used by a command so that
    // its next change moves the tag.
    if constexpr (!Policy::kClassic) {
        auto takeTable = [&](HAL300::ConfigurableLayoutUserArgumentTable* table, uint32_t index, RenderDirtyBits::Stage stage,
                             uint64_t argumentsBit) {
            if (!table) return;
            const uint64_t tag = table->changeCount.load(std::memory_order_relaxed);
            if (tag != kArgumentTableChangeCountSaturated && tag == emittedArgumentTableTags[index]) return;
            emittedArgumentTableTags[index] = tag;
            table->changeFlag.store(1, std::memory_order_relaxed);
            bits.drawDirtyBits |= argumentsBit;
            // Every slot the table holds is new to the stage.
            RenderDirtyBits::StageBits& b = bits.mark(stage);
            b.bufferDirty.setRange(0, table->bufferCount);
            b.textureDirty.setRange(0, table->textureCount);
            b.samplerDirty.setRange(0, table->samplerCount);
        };
        takeTable(vertexUserTable, 0, RenderDirtyBits::kVertex, kDrawDirtyVertexArguments);
        takeTable(fragmentUserTable, 1, RenderDirtyBits::kFragment, kDrawDirtyFragmentArguments);
    }

    // The device's always-resident allocations, again when they changed since the kick added them (the
    // newer instance from its first bound pipeline on).
    if ((Policy::kClassic || pipelineBound) && d && !alwaysResidentCurrent(*this, *d)) refreshAlwaysResidentAllocations();

    const uint64_t w = takeDrawBindingChanges(vertex, fragment, vertexUserTable, fragmentUserTable, bits, forIndirectCommandBuffer);

    // Only arguments that no program re-emits and residency, which is done: the clean draw, when nothing
    // else would write, obtain, open or restart something.
    if (w && !(w & ~kResidencyOnlyBits) && &bits == &dirtyBits && !drawBindsVertexTools && !drawBindsFragmentTools &&
        !drawBindsMetadata && emitCleanDrawState(vertex != nullptr, fragment != nullptr, forIndirectCommandBuffer)) {
        if (depthReadWriteWA == 1) depthReadWriteWA = 2;
        return;
    }

    emitDirtyDrawRecordsInline(vertex, fragment, vertexUserTable, fragmentUserTable, bits, w, forIndirectCommandBuffer);
}

template <class Policy>
void RenderContext<Policy>::emitDirtyDrawRecords(const HAL300::VertexProgramVariant* vertex,
                                                 const HAL300::FragmentProgramVariant* fragment,
                                                 typename Policy::UserArgumentTable* vertexUserTable,
                                                 typename Policy::UserArgumentTable* fragmentUserTable, RenderDirtyBits& bits,
                                                 uint64_t w, bool forIndirectCommandBuffer)
{
    emitDirtyDrawRecordsInline(vertex, fragment, vertexUserTable, fragmentUserTable, bits, w, forIndirectCommandBuffer);
}

template <class Policy>
[[gnu::always_inline]] inline void RenderContext<Policy>::emitDirtyDrawRecordsInline(
    const HAL300::VertexProgramVariant* vertex, const HAL300::FragmentProgramVariant* fragment,
    typename Policy::UserArgumentTable* vertexUserTable, typename Policy::UserArgumentTable* fragmentUserTable, RenderDirtyBits& bits,
    uint64_t w, bool forIndirectCommandBuffer)
{
    startCleanDirtyRecord(bits);

    // A pass whose fragment textures sample the depth attachment it writes renders depth into the
    // device's bounce buffer, copied back at its end.
    if (depthReadWriteWA == 0 && bindingServices.fragmentSamplesDepthAttachment && (rasterState.attachmentAccessFlags & 2))
        obtainDepthBounceBuffer();

    // Room for everything the draw may write, before the first record.
    bool roomReserved = reserveDrawSpaceInline(w, vertex != nullptr);

    // Device-wide tables, then a restart when something finds no room.
    bool restartNeeded = false;
    uint64_t reasons = 0;
    const DrawTableLookup tables = lookupDrawTablesInline(w, restartNeeded, reasons);
    addDrawRestartReasonsInline(roomReserved, restartNeeded, reasons);
    bool restartedNow = false;
    if (restartNeeded) {
        uint64_t newWord = 0;
        restartRenderPass(newWord, reasons, true);
        // The new pass's start emptied the pools' slots and its residency ran before they were filled
        // again: the draw publishes them now with their chunks in the new kick's list.
        publishDescriptorPools(true);
        // The new pass's begin marked its own groups in the record: the draw sends them now.
        w = newWord | bits.drawDirtyBits;
        bits.clear();
        restartedNow = true;
        // A draw restarts the pass at most once; what still finds no room is skipped, not overrun.
        if (!reserveDrawSpace(w, vertex != nullptr)) markDrawOverflow();
    }

    // The bounce buffer obtained for this pass is now used by a draw.
    if (depthReadWriteWA == 1) depthReadWriteWA = 2;

    // The bound records, inside the reservation.
    if (drawBindsVertexTools) {
        const uint64_t record[2] = {vertexBindings.driverArguments->bufferGPUAddress[kSlotToolsBuffer - 31], 0};
        if (bindDrawRecord(vertexBindings, kPoolVertexInline, kSlotToolsScratch, record, kToolsScratchBytes))
            vertexToolsDispatchPending = 0;
    }
    if (drawBindsFragmentTools) {
        const uint64_t record[2] = {fragmentBindings.driverArguments->bufferGPUAddress[kSlotToolsBuffer - 31], 0};
        if (bindDrawRecord(fragmentBindings, kPoolFragmentInline, kSlotToolsScratch, record, kToolsScratchBytes))
            fragmentToolsDispatchPending = 0;
    }
    if (drawBindsMetadata &&
        bindDrawRecord(fragmentBindings, kPoolFragmentInline, kSlotStatelessMetadata, statelessMetadata, sizeof statelessMetadata)) {
        statelessMetadataPending = 0;
        statelessMetadataEmitted = 1;
    }

    // Emission, in the hardware's order. A draw with nothing dirty that did not restart has no table
    // update to make (a full list would have restarted it).
    if (w || restartedNow) emitDrawTableUpdatesInline(w, tables, restartedNow);
    if (vertex && (w & kDrawDirtyVertexProgramBits) && !(icbExecutionFlags & 1)) emitVertexStage(*vertex, vertexUserTable);
    if (vertex && (w & kDrawDirtyProvokingVertex)) {
        if (uint8_t* out = takeDrawBytesInline(kPoolVDM, 8, 4, nullptr)) std::memcpy(out, &vertexStageFigures.programWord, 8);
    }
    if (fragment) emitFragmentStage(fragmentUserTable, w);

    if (w || clipState.droppedPatchRecords) {
        const bool wideLines = asksWideLines(forIndirectCommandBuffer, fragment != nullptr);
        emitPrimitiveProcessingRecordsInline(w, rasterState.words.vertexOutputBlock, wideLines, forIndirectCommandBuffer);
    }
}

template <class Policy>
bool RenderContext<Policy>::asksWideLines(bool forIndirectCommandBuffer, bool fragmentBound) const
{
    // An indirect command buffer's commands may bind any fragment program: the device's byte decides.
    if (forIndirectCommandBuffer) return device && device->_impl && device->_impl->_indirectCommandBufferWideLines;
    return fragmentBound && fragmentStageFigures.secondCommandFlagByte == 1;
}

template <class Policy>
typename RenderContext<Policy>::DrawTableLookup RenderContext<Policy>::lookupDrawTables(uint64_t& w, bool& restartNeeded,
                                                                                      uint64_t& reasons)
{
    return lookupDrawTablesInline(w, restartNeeded, reasons);
}

template <class Policy>
[[gnu::always_inline]] inline typename RenderContext<Policy>::DrawTableLookup RenderContext<Policy>::lookupDrawTablesInline(
    uint64_t& w, bool& restartNeeded, uint64_t& reasons)
{
    // The depth-bias lookup, then the scissor lookup (neither looks at anything without its bit).
    DrawTableLookup l;
    l.depthBiasTable = rasterServices.passDepthBiasTable;
    l.scissorTable = clipState.passScissorTable;
    if (!(w & (kDrawDirtyDepthBias | kDrawDirtyClipState))) {
        l.scissorAddress = ClipRectContextGen3::kNoScissorAddress;
        return l;
    }
    if ((w & kDrawDirtyDepthBias) && rasterServices.deviceDepthBiasTable) {
        const DepthBiasBits triple{RasterState::scaledDepthBias(rasterState.depthBias, rasterServices.depthAttachmentPixelFormat),
                                   rasterState.depthBiasSlopeScale, rasterState.depthBiasClamp};
        const DeviceTableLookup found =
            rasterServices.deviceDepthBiasTable->findOrCreateDepthBiasIndex(triple, rasterServices.passDepthBiasTable);
        if (!found.valid) {
            restartNeeded = true;
        } else if (found.found) {
            l.depthBiasIndex = found.index;
            l.depthBiasAddress = found.gpuAddress;
        } else {
            restartNeeded = true;
            reasons |= kSplitReasonDepthBiasTable;
        }
    }
    clipRectContext.handleDeviceScissorBufferReserve(clipState, w, l.scissorIndex, l.scissorAddress, l.clipChanged,
                                                     restartNeeded, reasons);
    return l;
}

template <class Policy>
void RenderContext<Policy>::addDrawRestartReasons(bool roomReserved, bool& restartNeeded, uint64_t& reasons)
{
    addDrawRestartReasonsInline(roomReserved, restartNeeded, reasons);
}

template <class Policy>
[[gnu::always_inline]] inline void RenderContext<Policy>::addDrawRestartReasonsInline(bool roomReserved, bool& restartNeeded,
                                                                                     uint64_t& reasons)
{
    // A full submission list or per-pass table, a failed reservation or a lookup that needs new tables
    // ends this hardware pass. With a geometry context the pass restarts the same way: returning without
    // emission would leave the caller's draw record without room.
    const bool listFull = resourceList && resourceList->entries.size() >= resourceList->capacity;
    if (listFull || !roomReserved) reasons |= kSplitReasonResourceList;
    restartNeeded = restartNeeded || listFull || !roomReserved;
    if (!clipState.deviceScissorTable && clipState.passScissorRecordBytes / ScissorBits::kSize >= kTableEntryLimit)
        restartNeeded = true, reasons |= kSplitReasonScissorTable;
    if (!rasterServices.deviceDepthBiasTable && rasterServices.passDepthBiasRecords >= kTableEntryLimit)
        restartNeeded = true, reasons |= kSplitReasonDepthBiasTable;
}

template <class Policy>
void RenderContext<Policy>::emitDrawTableUpdates(uint64_t& w, const DrawTableLookup& found, bool restartedNow)
{
    emitDrawTableUpdatesInline(w, found, restartedNow);
}

template <class Policy>
[[gnu::always_inline]] inline void RenderContext<Policy>::emitDrawTableUpdatesInline(uint64_t& w, const DrawTableLookup& found,
                                                                                    bool restartedNow)
{
    // Each update looks at nothing without its own bit: with none of the three bits only the full list
    // is reported.
    if (!(w & (kDrawDirtyClipState | kDrawDirtyDepthBias | kDrawDirtyDepthBounds))) {
        if (resourceList && resourceList->entries.size() >= resourceList->capacity) markDrawOverflow();
        return;
    }
    // A restart in between may have reset a device table (a full one of either kind is reset, whatever
    // asked for the restart): an index into the table the pass no longer holds is looked up again.
    DrawTableLookup l = found;
    const auto sameTable = [](const DeviceTableRef& a, const DeviceTableRef& b) {
        return a.gpuAddress == b.gpuAddress && a.generation == b.generation;
    };
    if (restartedNow && !sameTable(l.depthBiasTable, rasterServices.passDepthBiasTable))
        l.depthBiasIndex = RasterState::kNoDepthBiasIndex;
    if (restartedNow && !sameTable(l.scissorTable, clipState.passScissorTable)) l.scissorIndex = ClipRectContextGen3::kNoScissorIndex;
    if (resourceList && resourceList->entries.size() >= resourceList->capacity) markDrawOverflow();
    if (!clipRectContext.handleScissorUpdates(clipState, w, l.scissorIndex, l.scissorAddress, l.clipChanged, restartedNow))
        markDrawOverflow();
    if (!rasterState.handleDepthBiasUpdates(w, l.depthBiasIndex, l.depthBiasAddress, restartedNow)) markDrawOverflow();
    if (!rasterState.handleDepthBoundsUpdates(w)) markDrawOverflow();
}

template <class Policy>
void RenderContext<Policy>::emitPrimitiveProcessingRecords(uint64_t w, const uint32_t (&vertexOutputBlock)[5], bool wideLines,
                                                           bool forIndirectCommandBuffer)
{
    emitPrimitiveProcessingRecordsInline(w, vertexOutputBlock, wideLines, forIndirectCommandBuffer);
}

// ---- indirect command buffers: the driver programs' vertex stage ----
template <class Policy>
StageEmissionResult RenderContext<Policy>::emitDriverVertexProgram(const VertexProgramVariant& v,
                                                                   const HAL300::FixedLayoutUserArgumentTable& user,
                                                                   VertexDriverArgumentTable& driver, uint32_t allocationFlags,
                                                                   uint64_t reEmitBits)
{
    StageProgramEmission emission;
    emission.program = userStageProgramViewOf(v, v.esl.get());
    emission.trackerKind = kKindVertexSL;
    // The program runs with rasterization off and the first provoking vertex: its first stage record.
    std::copy(v.drawStageRecords[0].begin(), v.drawStageRecords[0].end(), emission.templateWords);
    // Project choice: the extra state word is the variant's program word, the word draws append after
    // their vertex stage.
    emission.extraWord = v.vs_state_pointer;
    const FixedLayoutSections sections{sectionOf(driver), &user};
    const auto table = std::span<uint64_t>(reinterpret_cast<uint64_t*>(&driver), sizeof driver / 8);
    const StageEmissionResult r = uscStateLoader.emitVertexProgramVariantAndArguments(
        dataBufferAllocator, emission, LdShdrTransformBase{}, sections, sections, table, false, allocationFlags, reEmitBits,
        std::span<const uint64_t>(user.bufferGPUAddress));
    if (r.emitted && r.argumentsGpu)
        gatherUserStageArguments(v.gather, argumentBlockAt(kPoolVertexArguments, r.argumentsGpu), emission.program.gatherSize,
                                 sections);
    return r;
}
// ---- end of indirect command buffers

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;
#define TARN_REBIND_DRAW_STATE(P, W)                                                                                          \
    template void RenderContext<P>::emitRebindDrawState<W>(const HAL300::VertexProgramVariant*,                              \
                                                           const HAL300::FragmentProgramVariant*, P::UserArgumentTable*,    \
                                                           P::UserArgumentTable*, bool);
TARN_REBIND_DRAW_STATE(CommandEncoding, false)
TARN_REBIND_DRAW_STATE(CommandEncoding, true)
TARN_REBIND_DRAW_STATE(CommandEncodingNext, false)
TARN_REBIND_DRAW_STATE(CommandEncodingNext, true)
#undef TARN_REBIND_DRAW_STATE

}  // namespace Tarn
