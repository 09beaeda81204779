#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <utility>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/control_stream_tokens.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/trace.h"
#include "programs/driver_program_variants.h"
#include "programs/driver_programs.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/render_context.h"

#include "platform/system/render_settings.h"
#include "submission/tarna_command_buffer.h"

namespace Tarn {

namespace {

using Kick = DockyardRenderCommandLayout;
using Header = DockyardDriverCommandLayout;

// Base of the render-area control word; its bits for a pass without variable rates and for the
// framebuffer's flag word.
// The visibility result address keeps its low 43 bits.
constexpr uint64_t kVisibilityAddressMask = (uint64_t{1} << 43) - 1;
// Room the prologue commits up front: VDM words in pool 0, PPP state in pool 30.
constexpr uint64_t kPrologueVDMBytes = 48, kProloguePPPBytes = 1348;
// The depth-store stall block in pool 0: the placeholder link, four state updates, the draw and the
// return word.
constexpr uint64_t kStallBlockVDMBytes = 8 + 4 * 8 + DockyardVDMDirectDrawLayout::kSize + 8;
// Driver buffer slots a fresh kick clears, and those every kick clears.
constexpr uint32_t kFreshKickSlots[] = {47, 48, 51};
constexpr uint32_t kEveryKickSlots[] = {52, 54, 55, 57, 66, 68};

// The kick-slot control flags of a data master with clustered anisotropy `anisotropy` (the process's
// setting, fixed the first time it is read).
uint32_t kickSlotControlFlags(uint32_t anisotropy)
{
    return 8 * anisotropy + (anisotropy ? 4 : 0);
}

int64_t roundDown8(int64_t v)
{
    return v & ~int64_t{7};
}

// The kick's eight sample positions (x, y), written with each field known at compile time.
constexpr SysRecordField kSamplePositionFields[8][2] = {
    {Kick::samplePosition0X, Kick::samplePosition0Y}, {Kick::samplePosition1X, Kick::samplePosition1Y},
    {Kick::samplePosition2X, Kick::samplePosition2Y}, {Kick::samplePosition3X, Kick::samplePosition3Y},
    {Kick::samplePosition4X, Kick::samplePosition4Y}, {Kick::samplePosition5X, Kick::samplePosition5Y},
    {Kick::samplePosition6X, Kick::samplePosition6Y}, {Kick::samplePosition7X, Kick::samplePosition7Y}};
template <class Rec, class Positions, size_t... I>
[[gnu::always_inline]] inline void setSamplePositions(Rec& r, const Positions& p, std::index_sequence<I...>)
{
    ((r.set(kSamplePositionFields[I][0], static_cast<uint32_t>(p[I][0])),
      r.set(kSamplePositionFields[I][1], static_cast<uint32_t>(p[I][1]))),
     ...);
}

// A block of fixed words, one to each of its layout's first fields, in order.
template <class Layout, size_t... I>
[[gnu::always_inline]] inline void setFixedWords(SysRecord<Layout>& block, std::index_sequence<I...>)
{
    (block.set(Layout::fields[I], Layout::kWords[I]), ...);
}

}  // namespace

// ---- beginRenderPass helpers ----

template <class Policy>
bool RenderContext<Policy>::reserveVDMWithLink(uint64_t bytes)
{
    // A stream that must move to a new buffer ends the old one with a link to it, in the pool's tail
    // reserve behind the limit.
    auto& s = dataBufferAllocator.state(kPoolVDM);
    if (HAL300::DataBufferAllocator::worstCaseEnd(s.position, s.limit, bytes, 8))
        return dataBufferAllocator.reserve(kPoolVDM, bytes, 8);
    uint8_t* const linkSlot = s.position;
    const GantryDataBufferPoolBuffer& old = storage->poolBuffers[dataBufferAllocator.remapDBClass(kPoolVDM)];
    uint8_t* const oldEnd = old.cpuEnd;
    const bool linkFits = linkSlot && oldEnd && linkSlot <= oldEnd &&
                          static_cast<uint64_t>(oldEnd - linkSlot) >= DockyardVDMStreamLinkLayout::kSize;
    if (!dataBufferAllocator.reserve(kPoolVDM, bytes, 8)) return false;
    if (s.position == linkSlot) return true;
    // The kick's own words so far end at linkSlot; without room for the link they would be cut off.
    if (!linkFits) return false;
    const VDMStreamLink link = vdmStreamLink(dataBufferAllocator.getGPUAddress(kPoolVDM));
    std::memcpy(linkSlot, link.bytes, DockyardVDMStreamLinkLayout::kSize);
    return true;
}

template <class Policy>
bool RenderContext<Policy>::emitStallZStoreBlock()
{
    if (!uscStateLoader.reserveStallZStoreWA(dataBufferAllocator, uscStateLoader.device)) return false;
    if (!reserveVDMWithLink(kStallBlockVDMBytes)) return false;
    uint64_t* placeholder = reinterpret_cast<uint64_t*>(takeVDMStreamBytes(8, 8, true));
    if (!placeholder) return false;
    *placeholder = 0;
    stallBlockAddress = vdmCursorAddress();
    if (!uscStateLoader.setupForceStallZStoreWAShaders(dataBufferAllocator, uscStateLoader.device)) return false;

    // One viewport over the framebuffer, its scissor the last tile of the render area in 32-pixel units.
    PPPEncoderGen7::RasterToken token;
    const ViewportImpl<double> viewport{0.0, 0.0, double(framebuffer->width), double(framebuffer->height), 0.0, 1.0};
    if (!token.setViewports(&viewport, 1)) return false;
    token.setHeaderWord(kDockyardPPPOneViewportHeader);
    SysRecord<DockyardPPPRegionClipLayout> clip;
    clip.set(DockyardPPPRegionClipLayout::x1Tile, ((framebuffer->width ? framebuffer->width : 1) - 1) >> 5);
    clip.set(DockyardPPPRegionClipLayout::y1Tile, ((framebuffer->height ? framebuffer->height : 1) - 1) >> 5);
    token.setScissor(0, {clip.word32(0), clip.word32(1)});
    token.setFlagsWord(0);
    unsigned tokenWords[(8 + 32) / sizeof(unsigned)] = {};
    token.emit(tokenWords);

    SysRecord<DockyardPPPStallWordLayout> word;
    word.set(DockyardPPPStallWordLayout::word, DockyardPPPStallWordLayout::kWord);

    // The workaround program's word comes with the state loader's workaround programs; until they are
    // placed it is 0.
    using Program = DockyardPPPStallProgramLayout;
    const uint64_t programWord = 0;
    SysRecord<Program> program;
    program.set(Program::header, Program::kHeader);
    program.set(Program::programLow, (programWord & 0xffffffffu & Program::kProgramLowMask) | Program::kProgramLowBits);
    program.set(Program::word2, Program::kWord2);
    program.set(Program::word3, Program::kWord3);
    program.set(Program::programHigh, (programWord >> 32) & Program::kProgramHighMask);

    using State = DockyardPPPStallStateLayout;
    SysRecord<State> state;
    setFixedWords(state, std::make_index_sequence<std::size(State::kWords)>{});

    // The four blocks in this order, each with its state-update word.
    const PPPBlock blocks[] = {{tokenWords, sizeof tokenWords},
                               {word.bytes, DockyardPPPStallWordLayout::kSize},
                               {program.bytes, Program::kSize},
                               {state.bytes, State::kSize}};
    if (!emitPPPBlocks(blocks)) return false;

    const VDMDirectDraw draw = vdmDirectDraw(kDockyardVDMStallDrawControl, 3, 1, 0);
    uint8_t* drawOut = takeVDMStreamBytes(DockyardVDMDirectDrawLayout::kSize, 8, true);
    if (!drawOut) return false;
    std::memcpy(drawOut, draw.bytes, DockyardVDMDirectDrawLayout::kSize);
    stallBlockReturnWord = reinterpret_cast<uint64_t*>(takeVDMStreamBytes(8, 8, true));
    if (!stallBlockReturnWord) return false;
    *stallBlockReturnWord = 0;

    // The main stream jumps over the block; the end of the kick links to it when the stall must run.
    const VDMStreamLink past = vdmStreamLink(vdmCursorAddress());
    std::memcpy(placeholder, past.bytes, 8);
    return true;
}

template <class Policy>
void RenderContext<Policy>::raiseFragmentSpillForDriverPrograms()
{
    if (raiseFragmentSpillConfig(fragmentSpill, framebuffer->perPixelTileDataSizes[0] * 32u,
                                 framebuffer->perPixelTileDataSizes[1] * 32u)) {
        auto* desc = reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + Kick::kFragmentUMADescriptorOffset);
        fragmentSpill.allocateUSCSpillBuffer(*desc, false);
    }
}

template <class Policy>
bool RenderContext<Policy>::raiseFragmentSpillConfig(SpillInfoGen4& s, uint32_t A, uint32_t B)
{
    const int64_t G = std::max<int64_t>(1, device->_impl->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount));
    const int64_t P = ptcMaxCount();
    // The spill granules: k1 the active cores in one die, k2 the shader cores, k3 the directory term.
    const int64_t k1 = s.X, k2 = s.Y, k3 = k1 * (P + 11) + 58;
    const uint32_t a = (A + 0x1437fu) >> 16, b = (B + 0xffffu) >> 16, blocks = a + b;
    const uint32_t pages = ((A + 0x537fu) >> 12) + ((B + 0xfffu) >> 12);
    const int64_t T[6] = {tileTableCounts[0], tileTableCounts[1], tileTableCounts[2],
                          tileTableCounts[3], tileTableCounts[4], tileTableCounts[5]};
    const int64_t e = int64_t{pages} * 96 + int64_t{blocks} * 10 + T[0];
    const int64_t x = std::max<int64_t>(int64_t{pages} + blocks + T[1] - P, 0) + T[1];
    const int64_t y = (T[2] + blocks) * k2 + x * k1;
    const int64_t z = std::max<int64_t>(e - P, 0) * k1;
    const int64_t r = T[4] + T[3] + blocks + k3 + T[5];
    const int64_t s5 = roundDown8((y + r + 64) * G + 7), s6 = roundDown8((z + r + 64) * G + 7);
    const int64_t needs[9] = {a, b, T[3], T[4], T[5], s5, s6, 0, e};
    bool grew = false;
    for (int i = 0; i < 9; ++i) {
        if (i == 7) continue;
        const int32_t v = static_cast<int32_t>(needs[i]);
        if (v > s.config.c[i]) {
            s.config.c[i] = v;
            grew = true;
        }
    }
    s.stage = 2;
    return grew;
}

template <class Policy>
void RenderContext<Policy>::raiseVertexSpillForDriverPrograms()
{
    SpillInfoGen4& s = vertexSpill;
    const int64_t G = std::max<int64_t>(1, device->_impl->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount));
    const int64_t P = ptcMaxCount();
    // The reduced granules: m1 and m2 are the two granules limited by the spill sizing share.
    const int64_t m1 = s.Xr, m2 = s.Yr, k4 = m1 * (P + 11) + 58;
    const int64_t q1 = roundDown8((m2 + std::max<int64_t>(6 - P, 0) * m1 + k4 + 65) * G + 7);
    const int64_t q2 = roundDown8((k4 + std::max<int64_t>(490 - P, 0) * m1 + 65) * G + 7);
    int32_t* c = s.config.c;
    const bool grow = c[0] <= 0 || c[1] < 0 || c[2] < 0 || c[3] < 0 || c[4] < 0 || q1 > c[5] || q2 > c[6] || c[8] < 490;
    c[0] = std::max(c[0], 1);
    for (int i = 1; i <= 4; ++i) c[i] = std::max(c[i], 0);
    c[5] = std::max<int32_t>(c[5], static_cast<int32_t>(q1));
    c[6] = std::max<int32_t>(c[6], static_cast<int32_t>(q2));
    c[8] = std::max(c[8], 490);
    s.stage = 1;
    if (grow) {
        auto* desc = reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + Kick::kVertexUMADescriptorOffset);
        s.allocateUSCSpillBuffer(*desc, true);
    }
}

template <class Policy>
void RenderContext<Policy>::refreshAlwaysResidentAllocations()
{
    if (!device || !device->_impl) return;
    device->_impl->_alwaysResident.addToResourceList(resourceList, kUsageDriverResource, residentGeneration);
}

template <class Policy>
uint32_t RenderContext<Policy>::framebufferFlagWord() const
{
    // The framebuffer's driver configuration sets no flag word yet: the render-area control word goes
    // without its bit, and the framebuffer words of the geometry block are 0.
    return 0;
}

// ---- beginRenderPass ----------------------------------------------------------------------------------

// Opens one kick of the pass: its kernel record, the vertex control stream's prologue and PPP state, the
// driver programs' spill needs, the per-kick slots and constants, the default scissor and residency.
// A pool that cannot provide its room voids the kick (nothing is written past a pool's end).
template <class Policy>
void RenderContext<Policy>::beginRenderPass()
{
    // Per-kick counters and flags.
    const bool memoryless = framebuffer->isMemoryless();
    geometryStatePending = false;
    vertexBarrierCount = 0;
    passPrimitiveCount = 0;
    clipState.passPrimitiveCount = 0;
    primitiveCountExact = true;
    kickFlags |= uint64_t{1} << 36;

    traceRenderEvent(kTraceRenderKickBegin, memoryless, 0);

    // The record; its render part starts zero.
    TarnStreamHardwareCommandRec* rec = newCommand(kDockyardRenderCommandSize, true);
    if (!rec) return;
    std::memset(rec->body(), 0, kDockyardRenderCommandSize - Header::kHeaderSize);
    streamCommand = rec;
    renderCommand = TarnRenderCommandRec::fromRecord(rec->record());
    vertexSpill.config = {};
    fragmentSpill.config = {};
    stallBlockAddress = 0;
    stallBlockReturnWord = nullptr;

    // The stream header of a render kick, written through the record's span of the size just asked for
    // (each field known here: a mask and a store).
    const std::span<uint8_t> header(rec->record(), kDockyardRenderCommandSize);
    sysRecordSet(header, Header::fenceBlockSize, 0);
    sysRecordSet(header, Header::fenceBlockOffset, 0);
    sysRecordSet(header, Header::timestampBlockSize, 0);
    sysRecordSet(header, Header::timestampBlockOffset, 0);
    sysRecordSet(header, Header::backAfterStages, 0);
    sysRecordSet(header, Header::backBeforeStages, 0);
    sysRecordSet(header, Header::frontAfterStages, 0);
    sysRecordSet(header, Header::frontBeforeStages, 0);
    sysRecordSet(header, Header::barrierFlags, 0);
    sysRecordSet(header, Header::bodySize, kDockyardRenderCommandSize - Header::kHeaderSize);
    sysRecordSet(header, Header::kind, kDockyardKickRender);

    // The per-core-group block, in the save-area pool of the command buffer's protection class.
    const uint32_t G = std::max<uint32_t>(1, device->_impl->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount));
    uint64_t perCoreGroupAddress = 0;
    if (!dataBufferAllocator.allocate(kPoolPerCoreGroup, uint64_t{G} * 64 + 32, 64, &perCoreGroupAddress)) {
        voidKick("the per-core-group block does not fit into its data buffer");
        return;
    }

    // The depth-store stall block, jumped over by the main stream.
    if (forceStallZStoreWA && !emitStallZStoreBlock()) {
        voidKick("the depth-store stall block does not fit into its data buffers");
        return;
    }

    // Room for the prologue.
    if (!reserveVDMWithLink(kPrologueVDMBytes) || !dataBufferAllocator.reserve(kPoolPPP, kProloguePPPBytes, 4)) {
        voidKick("the prologue does not fit into its data buffers");
        return;
    }

    // The framebuffer's geometry.
    TarnRenderCommandRec& r = *renderCommand;
    r.set(Kick::framebufferWidth, framebuffer->width);
    r.set(Kick::framebufferHeight, framebuffer->height);
    r.set(Kick::sampleCount, framebuffer->sampleCount);
    setSamplePositions(r, framebuffer->samplePositions, std::make_index_sequence<8>{});
    const uint32_t fbWord = framebufferFlagWord();
    r.set(Kick::framebufferWord88c, fbWord);
    r.set(Kick::tileWidth, framebuffer->tileWidth);
    r.set(Kick::tileHeight, framebuffer->tileHeight);
    r.set(Kick::framebufferWord898, fbWord);
    r.set(Kick::framebufferWord89c, 0);
    r.set(Kick::framebufferWord8a0, 0);
    r.set(Kick::framebufferWordsPresent, 0);

    raiseFragmentSpillForDriverPrograms();

    // Per-kick driver buffer slots (the object and mesh blocks come with the geometry context).
    if (kickIsFresh())
        for (uint32_t slot : kFreshKickSlots) {
            vertexBindings.clearDriverSlot(slot);
            fragmentBindings.clearDriverSlot(slot);
        }
    for (uint32_t slot : kEveryKickSlots) {
        vertexBindings.clearDriverSlot(slot);
        fragmentBindings.clearDriverSlot(slot);
    }

    // ---- kick stream start ----
    // The kick's stream begins where its first token goes. Tokens are 8-byte aligned, and the end word
    // of a kick encoded before in the same pool (a restarted pass's first kick, an earlier encoder of
    // the command buffer) leaves the position 4 bytes past a boundary: taken as it is, the stream would
    // begin with those 4 bytes, and every token would be read out of step.
    uint64_t streamStart = 0;
    if (!takeVDMStreamBytes(0, 8, false, &streamStart)) streamStart = vdmCursorAddress();
    r.set(Kick::controlStreamAddress, streamStart);
    // ---- end of kick stream start ----
    r.set(Kick::perCoreGroupBlockAddress, perCoreGroupAddress);
    r.set(Kick::perCoreGroupBlockPresent, 1);

    // The scissor and depth-bias tables: the device's shared ones, or the pass's pools.
    Device& core = *device->_impl;
    uint64_t scissorTable = 0, depthBiasTable = 0;
    if (clipState.deviceScissorTable) {
        clipState.passScissorTable = clipState.deviceScissorTable->getScissorBuffer(apiResourceList, resourceList);
        scissorTable = clipState.passScissorTable.gpuAddress;
    } else {
        scissorTable = dataBufferAllocator.getGPUAddress(kPoolScissor);
    }
    if (rasterServices.deviceDepthBiasTable) {
        rasterServices.passDepthBiasTable = rasterServices.deviceDepthBiasTable->getDepthBiasBuffer(apiResourceList, resourceList);
        depthBiasTable = rasterServices.passDepthBiasTable.gpuAddress;
    } else {
        if (!dataBufferAllocator.isBound(kPoolDepthBias)) dataBufferAllocator.initializeOnDemandDataBufferSlow(kPoolDepthBias);
        depthBiasTable = dataBufferAllocator.getGPUAddress(kPoolDepthBias);
    }
    r.set(Kick::scissorTableAddress, scissorTable);
    r.set(Kick::depthBiasTableAddress, depthBiasTable);

    const bool skip = commandBuffer && commandBuffer->skipRender();
    if (GantryKilnResource* v = dynamic_cast<GantryKilnResource*>(framebuffer->visibilityResultBuffer))
        r.set(Kick::visibilityResultAddress, v->_res.gpuAddress & kVisibilityAddressMask);
    r.set(Kick::noStoreActions, framebuffer->noStoreFlag ? 1 : 0);
    r.set(Kick::tilingMemoryless, memoryless ? 1 : 0);
    r.set(Kick::fragmentMemoryless, memoryless ? 1 : 0);
    r.set(Kick::tilingSkipRender, skip ? 1 : 0);
    r.set(Kick::fragmentSkipRender, skip ? 1 : 0);
    r.set(Kick::tilingByte23e, 0);
    r.set(Kick::renderWord258, 0);
    r.set(Kick::zlsLoadFlag, 0);
    r.set(Kick::renderWord828, 0);

    r.set(Kick::vdmKickSlotFlags, kickSlotControlFlags(clustered_vdm_aniso()));
    r.set(Kick::pdmKickSlotFlags, kickSlotControlFlags(clustered_pdm_aniso()));

    // The PPP prologue.
    {
        using Prologue = DockyardPPPKickPrologueLayout;
        SysRecord<Prologue> first;
        setFixedWords(first, std::make_index_sequence<std::size(Prologue::kWords)>{});
        using Zero = DockyardPPPKickZeroBlockLayout;
        SysRecord<Zero> second, third;
        second.set(Zero::header, Zero::kFirstHeader);
        third.set(Zero::header, Zero::kSecondHeader);
        const PPPBlock blocks[] = {{first.bytes, Prologue::kSize}, {second.bytes, Zero::kSize}, {third.bytes, Zero::kSize}};
        if (!emitPPPBlocks(blocks)) {
            voidKick("the prologue does not fit into its data buffers");
            return;
        }
    }

    // The context-switch save areas and the driver programs that load or clear the attachments.
    if (!HAL300::ContextSwitcherGen3::setupRenderCommand(contextSwitch, rec->body(), dataBufferAllocator)) {
        voidKick("the context-switch save areas do not fit into their data buffers");
        return;
    }
    if (!uscStateLoader.setupRenderCommand(renderCommand, resourceList, dataBufferAllocator, *framebuffer, kickIsFresh())) {
        voidKick("the pass's load and store programs could not be placed");
        return;
    }

    raiseVertexSpillForDriverPrograms();

    // The render area and the default scissor.
    const ClipRect area = clipRectContext.renderArea();
    const bool variableRates = clipRectContext.rateMapMutable();
    {
        using Area = DockyardRenderAreaControlLayout;
        uint64_t control = 0;
        sysWordSet(control, Area::alwaysLow, 1);
        sysWordSet(control, Area::alwaysHigh, 1);
        sysWordSet(control, Area::noVariableRates, variableRates ? 0 : 1);
        // The same bit: the classic instance sets it for a framebuffer flag word, the newer one for a
        // depth attachment of the 16-bit normalised depth format.
        if constexpr (Policy::kClassic) sysWordSet(control, Area::framebufferFlag, fbWord ? 1 : 0);
        else sysWordSet(control, Area::framebufferFlag, framebuffer->depthPixelFormat() == kPixelFormatDepth16Unorm ? 1 : 0);
        r.set(Kick::renderAreaControl, control);
    }
    if (!variableRates) {
        r.set(Kick::renderAreaXEnd, area.x1);
        r.set(Kick::renderAreaXStart, area.x0);
        r.set(Kick::renderAreaYEnd, area.y1);
        r.set(Kick::renderAreaYStart, area.y0);
    }
    clipState.passScissorRecordBytes = 0;
    rasterServices.passDepthBiasRecords = 0;
    if (!clipRectContext.beginPass(clipState, dirtyBits.drawDirtyBits)) {
        bool placed = false;
        if (clipState.deviceScissorTable) {
            // A full or replaced table: start a new one and place the record again.
            clipState.deviceScissorTable->resetScissorBuffer();
            clipState.passScissorTable = clipState.deviceScissorTable->getScissorBuffer(apiResourceList, resourceList);
            r.set(Kick::scissorTableAddress, clipState.passScissorTable.gpuAddress);
            placed = clipRectContext.beginPass(clipState, dirtyBits.drawDirtyBits);
        }
        if (!placed) {
            voidKick("the pass's default scissor could not be placed");
            return;
        }
    }

    // The visibility clear of the pass's visibility results, which must be resident again.
    visibilityClearDraw = nullptr;
    visibilityClearLinkWord = nullptr;
    visibilityClearEnd = 0;
    visibilitySlotCount = 0;
    if (visibilityClearEnabled && framebuffer->visibilityResultBuffer) {
        if (const auto* program = core.driverPrograms().clearVisibilityVertexVariant.get())
            for (const GantryKilnResource* resource : program->heapResources)
                if (resource) GantryResourceListAddResource(resourceList, &resource->_res, kUsageDriverResource);
        if (!reserveVisibilityClearDatabufferSpace() || !emitVisibilityClear()) return;
    }
    if (framebuffer->visibilityResultBuffer) secondDirtyBits |= kSecondDirtyVisibilityResidency;
    // A mutable rate map: the first batch of rate-map records behind its patch draw.
    if (!beginRateMapBatch()) return;

    // Residency: the device's always-resident allocations (the newer instance only once a pipeline
    // is bound; until then its draws add them), the framebuffer's allocations and the device's
    // default-texture buffer.
    residentGeneration.reset();
    if (Policy::kClassic || pipelineBound) refreshAlwaysResidentAllocations();
    {
        std::unique_ptr<ResourceGroupUsage> scratch;
        ResourceGroupUsage* usage = resourceGroupUsage;
        if (!usage) {
            scratch = std::make_unique<ResourceGroupUsage>(core);
            usage = scratch.get();
        }
        framebuffer->addGPUResources(resourceList, *usage, kFramebufferResourceMask);
    }
    indirectExecutionOverride = 0;
    boundFragmentTexturesOrder0 = boundFragmentTexturesOther = 0;
    bool listFull = resourceList && resourceList->entries.size() >= resourceList->capacity;
    if (TarnBuffer* defaultTexture = core._untrackedBuffer.get())
        listFull |= GantryResourceListAddResource(resourceList, &defaultTexture->_res, kUsageDriverResource) < 0;
    if (listFull) {
        voidKick("the kick's resource list is full");
        return;
    }

    // The shader-constant-space parameter blocks.
    vertexScs = createScsParameters(kPoolVertexInline);
    fragmentScs = createScsParameters(kPoolFragmentInline);
    if (!vertexScs.block || !fragmentScs.block) {
        voidKick("the shader-constant-space parameters do not fit into their data buffers");
        return;
    }
    vertexBindings.driverArguments->bufferGPUAddress[kSlotScsParameters - 31] = vertexScs.gpuAddress;
    dirtyBits.mark(RenderDirtyBits::kVertex).bufferDirty.set(kSlotScsParameters);
    dirtyBits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(RenderDirtyBits::kVertex);
    fragmentBindings.driverArguments->bufferGPUAddress[kSlotScsParameters - 31] = fragmentScs.gpuAddress;
    dirtyBits.mark(RenderDirtyBits::kFragment).bufferDirty.set(kSlotScsParameters);
    dirtyBits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(RenderDirtyBits::kFragment);
    // The tile stage reads the fragment half's block; the object and mesh stages the vertex half's.
    constexpr uint32_t kTileFirstSlot = TileStageDriverArgumentTable::kFirstSlot;
    tileBindings.driverArguments->bufferGPUAddress[kSlotScsParameters - kTileFirstSlot] = fragmentScs.gpuAddress;
    auto* geometry = geometryContext.get();
    if (geometry) geometry->bindScsParameters(vertexScs.gpuAddress, vertexBindings.boundBufferResources[kSlotScsParameters]);

    // The per-kick constants block.
    using Constants = RenderKickConstantsLayout;
    uint64_t constantsAddress = 0;
    uint8_t* constants = dataBufferAllocator.allocate(kPoolVertexInline, Constants::kSize, Constants::kAlignment, &constantsAddress);
    if (!constants) {
        voidKick("the kick's constants do not fit into their data buffer");
        return;
    }
    std::memset(constants, 0, Constants::kSize);
    kickConstants = constants;
    handleTableRecords[0] = handleTableRecords[1] = nullptr;
    const uint32_t positions = std::min<uint32_t>(framebuffer->sampleCount, 8);
    for (uint32_t i = 0; i < positions; ++i) {
        const float pair[2] = {static_cast<float>(framebuffer->samplePositions[i][0]) / 16.0f,
                               static_cast<float>(framebuffer->samplePositions[i][1]) / 16.0f};
        std::memcpy(constants + Constants::kSamplePositionsOffset + 8 * i, pair, sizeof pair);
    }
    if (privateData) {
        sysRecordSet(std::span<uint8_t>(constants, Constants::kSize), Constants::privateDataAddress,
                     privateData->_res.gpuAddress + privateDataOffset);
        GantryResourceListAddResource(resourceList, &privateData->_res, kUsageDriverResource);
    }
    vertexBindings.driverArguments->bufferGPUAddress[kSlotKickConstants - 31] = constantsAddress;
    fragmentBindings.driverArguments->bufferGPUAddress[kSlotKickConstants - 31] = constantsAddress;
    tileBindings.driverArguments->bufferGPUAddress[kSlotKickConstants - kTileFirstSlot] = constantsAddress;
    if (geometry) geometry->setPerEncoderIndirectionTable(constantsAddress);

    // The pass's counter sample buffer.
    if (TarnBuffer* samples = counterSampling.storage) {
        KLNResourceListAddResource(&apiResources, samples);
        GantryResourceListAddResource(resourceList, &samples->_res, kUsageSampleBuffer);
    }
}

template <class Policy>
void RenderContext<Policy>::addVisibilityResidencyIfDue()
{
    if (!visibilityUsed || !(secondDirtyBits & kSecondDirtyVisibilityResidency) || !framebuffer || !device || !device->_impl)
        return;
    std::unique_ptr<ResourceGroupUsage> scratch;
    ResourceGroupUsage* usage = resourceGroupUsage;
    if (!usage) {
        scratch = std::make_unique<ResourceGroupUsage>(*device->_impl);
        usage = scratch.get();
    }
    framebuffer->addGPUResources(resourceList, *usage, HAL300::Framebuffer::kResourceVisibility);
    secondDirtyBits &= ~kSecondDirtyVisibilityResidency;
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
