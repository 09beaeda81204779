// The end of a render kick: the store side of the framebuffer, its registers, the late driver-program
// arguments, fences, ray-tracing and spill needs, counters and timestamps, the control-stream terminator,
// and the record handed back to the command buffer; then the end of the encoder: the commands that follow
// the pass, its telemetry and its detachment from the command buffer.
#include <algorithm>
#include <array>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_telemetry.h"
#include "isa/control_stream_tokens.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/trace.h"
#include "raytracing/driver_intersection_table.h"
#include "render/render_context.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_fence_list.h"

namespace Tarn {

namespace {

using R = DockyardRenderCommandLayout;

// Constant words of every render kick.
constexpr uint64_t kRenderWord0b8 = 0x3a0012006b0003ull;
constexpr uint32_t kRenderWord0c0 = 1;
// Word 0x4a0: of a pass that may be split, and of one whose per-tile data cannot survive a split.
constexpr uint64_t kRenderWord4a0 = 0x100000, kRenderWord4a0SplitForbidden = 0x11ffff;
// A pass of at most this many primitives, all counted exactly, marks the render-area word.
constexpr uint32_t kFewPrimitives = 4;
// Record 0x247 carries the exactness flag only below this primitive count.
constexpr uint32_t kExactPrimitiveLimit = 63;
// Telemetry word 1: the kick waited for or updated fences.
constexpr uint64_t kTelemetryFences = uint64_t{1} << 18;

using RenderAreaControlLayout = DockyardRenderAreaControlLayout;

// The newer instance's counter filter range (payload 0x818): first batch, last batch.
#define TARN_COUNTER_FILTER_RANGE_FIELDS(F) \
    F(firstBatch, 0, 0, 32)                 \
    F(lastBatch, 4, 0, 32)
struct CounterFilterRangeLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(TARN_COUNTER_FILTER_RANGE_FIELDS)
};

// The depth/stencil control word's bit the framebuffer sets for a depth-only pass.
using ZlsControl = DockyardZlsControlLayout;

// The continue key block (336 bytes): the project's layout of what a continuing kick must match. The
// 18 attachment textures (colour 0-7, their resolves, depth, stencil) by identity, their write ranges
// (level, slice, depth plane as u16), the two resolve filters, the layer count, then the record's
// render-area words (0x490, 0x498) and its word 0x3c8.
constexpr size_t kKeyTextures = 0, kKeyRanges = kKeyTextures + 18 * 8, kKeyFilters = kKeyRanges + 18 * 6,
                 kKeyLayers = kKeyFilters + 8, kKeyAreaControl = kKeyLayers + 4, kKeyAreaExtent = kKeyAreaControl + 8,
                 kKeyWord3c8 = kKeyAreaExtent + 8, kKeyEnd = kKeyWord3c8 + 8;
static_assert(kKeyEnd <= RqpContinueKeyGen1::kKeyBytes);
// Record offset of the render part's word 0x3c8 (kept in the key only).
constexpr size_t kRecordWord3c8 = R::kRenderPartOffset + 0x3c8;

void putU64(uint8_t* out, uint64_t v)
{
    std::memcpy(out, &v, 8);
}

// One half's counter sampling words and residency. Inlined with the fields named at the call, so that
// each write is a mask and a store.
[[gnu::always_inline]] inline void encodeCounterSamplingHalf(TarnRenderCommandRec* rec, GantryResourceList* list,
                                                             const auto* storage, const SysRecordField& id,
                                                             const SysRecordField& start, const SysRecordField& end,
                                                             uint32_t startIndex, uint32_t endIndex)
{
    const bool samples = storage && (startIndex != kCounterSampleIndexNone || endIndex != kCounterSampleIndexNone);
    rec->set(id, samples ? storage->_res.kernelId : kCounterSampleIndexNone);
    rec->set(start, samples ? startIndex : kCounterSampleIndexNone);
    rec->set(end, samples ? endIndex : kCounterSampleIndexNone);
    if (samples && list) GantryResourceListAddResource(list, &storage->_res, kUsageSampleBuffer);
}

}  // namespace

// ---- the end of a kick ---------------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::endRenderPassCommon(bool continues, bool terminateStream, bool allowFastClear)
{
    // The visibility clear draw of the kick.
    finalizeVisibilityClear();

    bool voided = kickVoided() || !renderCommand || !streamCommand;
    bool ends = kickEndsPass();
    // An empty pass the framebuffer can replace by fast clears ends by them (then the common tail).
    const bool noWork = Policy::kClassic ? !passHasDraws : !workEncoded;
    const bool fastClear = !voided && allowFastClear && noWork && framebuffer->isFastClearConversionAllowedForEmptyRender();
    if (fastClear) {
        convertEmptyPassToFastClear();
        voided = kickVoided();
    }
    if (!voided && !fastClear) {
        // Indirect execution: the pending batch's placeholder links to its side streams.
        if (indirectExecution.patchUpStreamStart)
            patchVDMControlStreamAndReset(icbLinkPlaceholder, icbReturnAddress, &vertexBarrierCount, nullptr);

        // Flags of the framebuffer and the geometry stages. 0x64c collects flags (the draws' and the
        // merge's come first): the end ORs in its own, 0 as the framebuffer keeps no second end-of-tile
        // option. 0x64d follows the clear-to-black check alone.
        renderCommand->set(R::geometryStageUsed, geometryStageUsed);
        renderCommand->set(R::fastClearToBlackEOT, framebuffer->isFastClearToBlackEOT2Allowed());
        constexpr uint64_t kSecondEndOfTileOption = 0;
        renderCommand->set(R::framebufferFlag64c, renderCommand->get(R::framebufferFlag64c) | kSecondEndOfTileOption);

        // The store side, once, by the kick that ends the pass.
        if (ends) {
            // Stores are settled by the classic pass that is not a parallel sub-encoder, and by the newer
            // pass that is not a member of a suspend/resume chain (the merge settles those).
            const bool settlesStores = Policy::kClassic ? !parallelSubEncoder : !chainMember;
            if (settlesStores) {
                framebuffer->finalizeStoreActions();
                using FB = HAL300::Framebuffer;
                Framebuffer::ZlsBlock& zls = framebuffer->zlsBlockA;
                if (zls[FB::kZlsDepthStoreAddress] || zls[FB::kZlsStencilStoreAddress]) {
                    const bool bit = framebuffer->depthOnlyPass && !fragmentVariantForbidsDepthStoreControl;
                    sysWordSet(zls[FB::kZlsControl], ZlsControl::depthOnlyPass, bit);
                }
            }
            if (terminateStream) emitSWEndOfTileIfNeeded();
            framebuffer->traceFramebufferEvents(commandBufferTraceId, encoderTraceId);
            // The framebuffer keeps no telemetry words of its own: nothing to merge.
        }
        // The end of tile may have split the pass (a new kick) or voided the kick.
        voided = kickVoided() || !renderCommand || !streamCommand;
        ends = kickEndsPass();
    }

    TarnRenderCommandRec* rec = renderCommand;
    if (!voided && !fastClear) {
        const bool fresh = kickIsFresh();
        // The framebuffer's registers and command fields. Once a draw used the pass's bounce buffer
        // (phases 2 and 3), the depth store goes to it, and from the next kick on the load comes from it.
        using DepthRW = Framebuffer::DepthReadWriteWAState;
        DepthRW depthRW{depthBounceBuffer.get(), depthReadWriteWA};
        const bool bounces = depthBounceBuffer && (depthReadWriteWA == 2 || depthReadWriteWA == 3);
        DepthRW* depthRWState = bounces ? &depthRW : nullptr;
        uint8_t* record = rec->record();
        framebuffer->assignRenderRegisters(TarnTACommandRec::fromRecord(record), Tarn3DCommandRec::fromRecord(record),
                                           fresh, ends, depthRWState);
        if (depthRWState) {
            if (depthRWState->phase == 3 && depthReadWriteWA != 3) depthReadWriteWAEnteredMode3 = true;
            depthReadWriteWA = depthRWState->phase;
        }
        framebuffer->assignCommandFields(rec, fresh, ends, loadFlagWord, depthReadWriteWAEnteredMode3);

        // Whether the kick loads the attachments.
        bool loads = true;
        if (fresh) {
            rec->set(R::freshKickEndsPass, ends);
            loads = framebuffer->storesLoaded || attachmentReadPipelineBound;
        } else {
            rec->set(R::freshKickEndsPass, 0);
        }
        if (loads) {
            rec->set(R::loadsAttachments, 1);
            traceRenderEvent(kTraceRenderLoadsAttachments, 0, 0);
        }
        loadFlagWord = pendingLoadFlagWord;

        // Visibility results and the tile dispatches' largest word.
        if (!visibilityUsed) rec->set(R::visibilityResultAddress, 0);
        tileSpillLargest = 0;

        // Texture-layout hints: 2 when every fragment texture the pass bound has memory order 0 (the
        // newer instance counts none). The classic instance's indirect execution may override each byte.
        const uint8_t hint = boundFragmentTexturesOrder0 && !boundFragmentTexturesOther ? 2 : 0;
        uint8_t hints[2] = {hint, hint};
        if constexpr (Policy::kClassic) {
            if (indirectExecutionOverride & (uint32_t{1} << 31)) hints[0] = indirectExecutionOverride & 0xFF;
            if (indirectExecutionOverride & (uint32_t{1} << 30)) hints[1] = (indirectExecutionOverride >> 8) & 0xFF;
        }
        rec->set(R::textureLayoutHint0, hints[0]);
        rec->set(R::textureLayoutHint1, hints[1]);

        // The driver programs' late arguments.
        if (!uscStateLoader.emitDriverProgramArguments(rec, resourceList, dataBufferAllocator, *framebuffer, fresh,
                                                       false, splitForbidden))
            voidKick("the pass's load and store programs could not be completed");

        // The control-stream terminator.
        if (terminateStream) emitEndCommandStream();
        voided = kickVoided();
    }

    if (!voided && fastClear) encodeKickTail(rec);
    if (!voided && !fastClear) {
        // Few exactly counted primitives; fences. A pass whose depth or stencil resolve runs as a
        // separate command leaves the fragment update fences to that command.
        if (passPrimitiveCount <= kFewPrimitives && primitiveCountExact) {
            uint64_t control = rec->get(R::renderAreaControl);
            sysWordSet(control, RenderAreaControlLayout::fewExactPrimitives, 1);
            rec->set(R::renderAreaControl, control);
        }
        FenceList* fragmentUpdates =
            ends && framebuffer->depthStencilResolveCommand ? nullptr : fragmentUpdateFences.get();
        if (FenceEncoder::encode(sidebandAllocator, continues, streamCommand, vertexWaitFences.get(),
                                 vertexUpdateFences.get(), fragmentWaitFences.get(), fragmentUpdates))
            telemetryWords[1] |= kTelemetryFences;

        // Ray tracing of the render stages.
        if (encodeRayTracing(rec)) {
            // Splitting.
            rec->set(R::renderWord4a0, splitForbidden ? kRenderWord4a0SplitForbidden : kRenderWord4a0);
            if (splitForbidden) {
                rec->set(R::tilingMemoryless, 1);
                rec->set(R::fragmentMemoryless, 1);
            }
            // The common tail.
            encodeKickTail(rec);
        }
    }

    // The geometry flag belongs to one kick; the tile stages' register maximum to one pass.
    geometryStageUsed = false;
    if (ends) maxTileTemporaryRegisters = 0;

    // The continue key (never active for this encoder's own keys).
    if (rec && (continueKey.flags & RqpContinueKeyGen1::kActive)) {
        fillContinueKey(rec);
        uint8_t digest[R::kDigestSize] = {};
        const bool continuable = continueKey.computeHash(digest);
        std::memcpy(rec->record() + R::kDigestOffset, digest, sizeof digest);
        rec->set(R::continueAllowed, continuable);
        if (continuable) {
            rec->set(R::primitiveCountExact, 0);
            uint64_t control = rec->get(R::renderAreaControl);
            sysWordSet(control, RenderAreaControlLayout::fewExactPrimitives, 0);
            rec->set(R::renderAreaControl, control);
        }
    }

    // Trace: the resource list's entries and the resources it holds.
    if (resourceList) traceRenderEvent(kTraceRenderKickEnd, resourceList->entries.size(), resourceList->held.size());
    else traceRenderEvent(kTraceRenderKickEnd, 0, 0);

    // Close the record; the pass's resource-group usage ends with its last kick.
    endCommand();
    streamCommand = nullptr;
    renderCommand = nullptr;
    if (ends && resourceGroupUsage) resourceGroupUsage->reset();
}

template <class Policy>
template <class Bindings>
bool RenderContext<Policy>::encodeStageRayTracing(TarnRenderCommandRec* rec, size_t blockOffset,
                                                  RayPayloadSizeAlignImpl& payload, SpillInfoGen4& spill,
                                                  size_t umaOffset, bool reducedSpill, Bindings& bindings,
                                                  bool& tableResourcesListed)
{
    using L = DockyardRenderRayTracingLayout;
    using Scs = RaytracingConstantsGen2::ScsLayoutGen2;
    using RaytracingConstantsCommon::ScsSection;
    std::span<uint8_t> block(rec->record() + blockOffset, L::kSize);
    CachedScsLayout& cache = payload.cached_scs_layout;
    const uint64_t layout = cache.scs_layout.layoutWord;
    // A stage whose programs carry no payloads calls no intersection code.
    if (Scs::userPayloadSize(layout) == 0 && Scs::driverPayloadSize(layout) == 0) {
        sysRecordSet(block, L::payloadSize, L::kNoPayload);
        return true;
    }

    // The driver's intersection table, found through the stage's intersection-table slot: the slot
    // takes the current chunk of the device's intersection program heap, in which the table's 112
    // elements of 128 bytes lie.
    Device& core = *device->_impl;
    const DriverIntersectionFunctionTableGen2* table = core.setupDriverIntersectionTableIfNeeded();
    MempoolCore* heap = core._intersectionTableEntryPool.get();
    if (!table || !heap) {
        voidKick("the driver intersection table is missing");
        return false;
    }
    bindings.publishDescriptorPool(*heap, {kSlotIntersectionTable}, nullptr);
    const uint64_t heapBase =
        bindings.driverArguments->bufferGPUAddress[kSlotIntersectionTable - VertexDriverArgumentTable::kFirstSlot];
    const GantryAllocationRecord* chunk = bindings.boundBufferResources[kSlotIntersectionTable];
    constexpr uint64_t kElementBytes = sizeof(HAL300::IntersectionTableHeapElem);
    sysRecordSet(block, L::tableAddress, ((heapBase + kElementBytes * table->base()) >> 6) & L::tableAddress.maxValue());
    sysRecordSet(block, L::tablePresent, 1);
    sysRecordSet(block, L::tableElementCount, table->elementCount() & L::tableElementCount.maxValue());
    sysRecordSet(block, L::tableSizeFlags, L::kTableSizeFlags);
    sysRecordSet(block, L::slotAddress, (heapBase >> 6) & L::slotAddress.maxValue());
    // Project choice: the chunk's "size word" is the allocation's size in bytes (`allocationSize`).
    sysRecordSet(block, L::slotSize16K, chunk ? (chunk->allocationSize >> 14) & L::slotSize16K.maxValue() : 0);
    if (chunk && resourceList) GantryResourceListAddResource(resourceList, chunk, kUsageDriverResource);
    const std::array<uint64_t, 2> entry = table->defaultEntryWords();
    sysRecordSet(block, L::tableWord0, entry[0]);
    sysRecordSet(block, L::tableWord1, entry[1]);
    // The programs and state-load data of the table, once per kick.
    if (!tableResourcesListed && resourceList) {
        for (const auto& [id, record] : table->residentResources)
            if (record) GantryResourceListAddResource(resourceList, record, kUsageDriverResource);
        tableResourcesListed = true;
    }

    // Payloads too large for a single ray group leave no room to run in.
    const uint32_t rayGroups = Scs::cliques(layout);
    if (rayGroups == 0) {
        voidKick("the ray payloads of a render stage leave no room for a ray group");
        return false;
    }
    sysRecordSet(block, L::scsSection10End, cache.sectionEnd(ScsSection::Section10));
    sysRecordSet(block, L::payloadStride, cache.leafPointerStride());
    sysRecordSet(block, L::payloadEnable, rayGroups);
    sysRecordSet(block, L::payloadSize, Scs::traversalDepth(layout));
    sysRecordSet(block, L::payloadCount, Scs::instanceLevels(layout));

    // The stage's spill memory covers the table's programs and the ray stack.
    SpillInfoGen4::SpillConfig needs;
    const std::array<int32_t, 13> values = table->spillNeeds(cache.totalScsSize());
    std::copy(values.begin(), values.end(), needs.c);
    if (spill.config.mergeFrom(needs))
        spill.allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(rec->record() + umaOffset), reducedSpill);
    return true;
}

template <class Policy>
bool RenderContext<Policy>::encodeRayTracing(TarnRenderCommandRec* rec)
{
    if (vertexScs.block) finalizeScsParameters(*vertexScs.block, vertexRayPayload);
    if (fragmentScs.block) finalizeScsParameters(*fragmentScs.block, fragmentRayPayload);
    vertexScs.block = nullptr;
    fragmentScs.block = nullptr;
    // The vertex half, then the fragment half; a voided kick stops before the other half.
    bool tableResourcesListed = false;
    return encodeStageRayTracing(rec, R::kVertexRayTracingOffset, vertexRayPayload, vertexSpill,
                                 R::kVertexUMADescriptorOffset, true, vertexBindings, tableResourcesListed) &&
           encodeStageRayTracing(rec, R::kFragmentRayTracingOffset, fragmentRayPayload, fragmentSpill,
                                 R::kFragmentUMADescriptorOffset, false, fragmentBindings, tableResourcesListed);
}

template <class Policy>
void RenderContext<Policy>::encodeKickTail(TarnRenderCommandRec* rec)
{
    rec->set(R::vertexBarrierCount, vertexBarrierCount);
    rec->set(R::primitiveCountExact, passPrimitiveCount < kExactPrimitiveLimit ? primitiveCountExact : 0);

    // Counter sampling of both halves: the sample buffer's kernel identifier and the two indices, all
    // ones for a half that samples nothing. Start samples are taken by the first kick only.
    RenderCounterSamplingContextGen1& cs = counterSampling;
    encodeCounterSamplingHalf(rec, resourceList, cs.storage, R::vertexSampleBufferID, R::vertexSampleStart,
                              R::vertexSampleEnd, cs.startOfVertex, cs.endOfVertex);
    encodeCounterSamplingHalf(rec, resourceList, cs.storage, R::fragmentSampleBufferID, R::fragmentSampleStart,
                              R::fragmentSampleEnd, cs.startOfFragment, cs.endOfFragment);
    cs.startOfVertex = cs.startOfFragment = kCounterSampleIndexNone;

    bool anyTimestamps = false;
    for (const auto& list : timestamps) anyTimestamps |= !list.empty();
    if (anyTimestamps) encodeTimestampLists(streamCommand, &timestamps[0], &timestamps[1], &timestamps[2], &timestamps[3]);

    if constexpr (Policy::kClassic) {
        // User draw tokens: the range of draw records written since the last query, when there is one.
        uint32_t first = 0, last = 0;
        const bool tokens = userDrawTokenIndex(&first, &last);
        rec->set(R::userDrawTokenFirst, tokens ? first : 0);
        rec->set(R::userDrawTokenValid, tokens);
        rec->set(R::userDrawTokenWord, tokens ? last : 0);
    } else {
        // The sampling identifier (the same words the classic instance uses for its draw tokens) and the
        // counter filter range.
        rec->set(R::userDrawTokenFirst, samplingIdentifierSet ? samplingIdentifier : static_cast<uint32_t>(encoderTraceId));
        rec->set(R::userDrawTokenValid, samplingIdentifierSet ? 1 : 0);
        SysRecord<CounterFilterRangeLayout> range;
        range.set(CounterFilterRangeLayout::firstBatch, counterFilterFirstBatch);
        range.set(CounterFilterRangeLayout::lastBatch, counterFilterLastBatch);
        uint64_t rangeWord = 0;
        std::memcpy(&rangeWord, range.bytes, sizeof rangeWord);
        rec->set(R::userDrawTokenWord, rangeWord);
        rec->set(R::renderByte19c, 0);
    }

    rec->set(R::renderWord0b8, kRenderWord0b8);
    rec->set(R::renderWord0c0, kRenderWord0c0);
    rec->set(R::renderByte64f, 0);
    rec->set(R::renderByte246, 0);
}

template <class Policy>
void RenderContext<Policy>::fillContinueKey(TarnRenderCommandRec* rec)
{
    FramebufferGen3_2::AttachmentQuery q;
    framebuffer->getAttachmentInfo(&q, Tarn3DCommandCommonRec::fromRecord(rec->record()));
    uint8_t* key = continueKey.key;
    std::memset(key, 0, RqpContinueKeyGen1::kKeyBytes);
    const HAL300::Texture* textures[18] = {};
    const Framebuffer::AttachmentWriteRangeInfo* ranges[18] = {};
    for (unsigned i = 0; i < 8; ++i) {
        textures[i] = q.colors[i], ranges[i] = &q.colorRanges[i];
        textures[8 + i] = q.resolves[i], ranges[8 + i] = &q.resolveRanges[i];
    }
    textures[16] = q.depth, ranges[16] = &q.depthRange;
    textures[17] = q.stencil, ranges[17] = &q.stencilRange;
    for (unsigned i = 0; i < 18; ++i) {
        putU64(key + kKeyTextures + 8 * i, reinterpret_cast<uintptr_t>(textures[i]));
        const uint16_t range[3] = {ranges[i]->level, ranges[i]->slice, ranges[i]->depthPlane};
        std::memcpy(key + kKeyRanges + 6 * i, range, sizeof range);
    }
    std::memcpy(key + kKeyFilters, &q.depthResolveFilter, 4);
    std::memcpy(key + kKeyFilters + 4, &q.stencilResolveFilter, 4);
    std::memcpy(key + kKeyLayers, &q.renderTargetArrayLength, 4);
    std::memcpy(key + kKeyAreaControl, rec->record() + R::renderAreaControl.byteOffset, 8);
    std::memcpy(key + kKeyAreaExtent, rec->record() + R::renderAreaXEnd.byteOffset, 8);
    std::memcpy(key + kKeyWord3c8, rec->record() + kRecordWord3c8, 8);
    if (framebuffer->visibilityResultBuffer) continueKey.flags |= RqpContinueKeyGen1::kHasVisibility;
}

// ---- the software end of tile --------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::emitSWEndOfTileIfNeeded()
{
    bool placed = renderCommand && swEndOfTile.dispatch(renderCommand, drawRecordCount) && emitSWEndOfTileDispatch();
    if (!placed && renderCommand) {
        // A split gives the dispatch a fresh kick, unless the tile data cannot survive one.
        if (!framebuffer->isMemoryless() && !splitForbidden) {
            restartRenderPass(dirtyBits.drawDirtyBits, 0, true);
            finalizeVisibilityClear();
            placed = renderCommand && !kickVoided() && swEndOfTile.dispatch(renderCommand, drawRecordCount) &&
                     emitSWEndOfTileDispatch();
        }
        if (!placed) voidKick("the software end of tile could not be placed");
    }
    dirtyBits.drawDirtyBits |= kDrawDirtyAfterSoftwareEndOfTile;
}

// ---- the end of the control stream ---------------------------------------------------------------------

template <class Policy>
uint64_t RenderContext<Policy>::drawDirtyAfterStallBlock() const
{
    // The bound variants stand as opaque objects in these passes: a bound vertex variant adds bit 0, a
    // missing fragment variant clears bit 1; without a geometry context the object and mesh bits go.
    uint64_t word = kDrawDirtyAfterSplit;
    if (vertexVariant) word |= 1;
    if (!fragmentVariant) word &= ~uint64_t{2};
    word &= ~uint64_t{0x30};
    return word;
}

template <class Policy>
void RenderContext<Policy>::emitEndCommandStream()
{
    // The depth-store stall block runs before the end when the depth contents outlive the kick.
    const bool depthSurvives = !kickEndsPass() || !(framebuffer->storeDontCareMask & FramebufferDriverConfig::kDepthBit);
    // ---- depth feedback ----
    // The stall runs when the pass's fragment textures sampled its depth attachment, or when the
    // encoders joined into this pass (merged, parallel) asked for it.
    const bool depthFeedback = depthStoreStallPending || bindingServices.fragmentSamplesDepthAttachment;
    // ---- end of depth feedback ----
    if (forceStallZStoreWA && depthFeedback && depthSurvives && stallBlockAddress && stallBlockReturnWord) {
        uint64_t link = 0;
        std::memcpy(&link, vdmStreamLink(stallBlockAddress).bytes, 8);
        if (emitVDMWords(&link, 1)) {
            uint64_t back = 0;
            std::memcpy(&back, vdmStreamLink(vdmCursorAddress()).bytes, 8);
            std::memcpy(stallBlockReturnWord, &back, 8);
            dirtyBits.drawDirtyBits = drawDirtyAfterStallBlock();
        }
    }
    // The stream's last word: one 32-bit end control word.
    uint8_t* end = dataBufferAllocator.allocate(kPoolVDM, DockyardVDMControlLayout::kSize, 4);
    if (!end) {
        voidKick("the control stream has no room for its end");
        return;
    }
    const uint32_t word = streamEndWord();
    std::memcpy(end, &word, sizeof word);
}

// ---- the end of the encoder ---------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::commitCommon()
{
    // The resolve follows when the pass ends with this encoder (the classic instance: the encoder that
    // ends the pass; the newer one: the encoder that closes its chain) and the framebuffer's depth or
    // stencil resolve runs as a separate command.
    const bool ends = kickEndsPass();
    const bool resolveFollows = ends && framebuffer && framebuffer->depthStencilResolveCommand;
    // The depth copy of a pass whose draws sampled the depth attachment they wrote (bounce state 3),
    // unless the device stalls depth stores instead; it signals the fences when no resolve follows.
    if (depthBounceBuffer) {
        if (ends && depthReadWriteWA == 3 && !forceStallZStoreWA) encodeDepthCopy(false, !resolveFollows);
        depthBounceBuffer = nullptr;
    }
    if (resolveFollows) encodeDepthCopy(true, true);

    // The pass's API-usage bits: the classic command buffer merges them into the device's at its
    // commit; the newer generation ORs them into the device's words at once.
    if constexpr (Policy::kClassic) {
        if (commandBuffer) {
            commandBuffer->_telemetryUsage.usage[0] |= telemetryWords[0];
            commandBuffer->_telemetryUsage.usage[1] |= telemetryWords[1];
        }
    } else {
        if (TarnATelemetry* telemetry = device->_impl->_telemetry.get()) {
            telemetry->usage[0].fetch_or(telemetryWords[0]);
            telemetry->usage[1].fetch_or(telemetryWords[1]);
        }
    }

    // Detached from the command buffer: nothing may be encoded into it any more.
    commandBuffer = nullptr;
    streamPosition = nullptr;
    streamLimit = nullptr;
    currentRecordSize = 0;
    apiResourceList = nullptr;
    bindingServices.apiResourceList = nullptr;
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
