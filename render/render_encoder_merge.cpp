// The chain loop that joins render encoders into one hardware pass, and the newer generation's merge of
// the command buffers committed together.
#include "render/render_encoder_merge.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/control_stream_tokens.h"
#include "platform/gantry/command_buffer_merge.h"
#include "render/framebuffer.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_command_queue.h"
#include "submission/tarna_fence_list.h"

namespace Tarn {

namespace {

using R = DockyardRenderCommandLayout;

// The flag bytes of the render command that every encoder of a chain ORs into the primary's (the
// fragment and vertex flag bytes, the clear-to-black byte, the fast-clear byte, the third fragment
// flag byte, byte 0x248 and the second tiling flag byte).
constexpr const SysRecordField* kFoldedFlagBytes[] = {&R::framebufferFlag64c, &R::vertexFlagByte, &R::fastClearToBlackEOT,
                                                      &R::fastClearConverted, &R::fragmentRecordFlags3,
                                                      &R::renderByte248, &R::tilingRecordFlags2};
// The vertex-side and fragment-side pipeline-barrier types (0, 1 or 2) of the render command.
constexpr const SysRecordField* kBarrierTypes[] = {&R::renderWord258, &R::zlsLoadFlag};

// A barrier type of a later encoder replaces the primary's when it is stronger: 2 always, 1 over 0.
uint64_t foldedBarrierType(uint64_t primary, uint64_t other)
{
    if (other == 2 || (other == 1 && primary == 0)) return other;
    return primary;
}

void appendUnique(std::vector<TarnTimestampEntry>& into, const std::vector<TarnTimestampEntry>& from)
{
    for (const TarnTimestampEntry& e : from) {
        const bool present = std::any_of(into.begin(), into.end(), [&](const TarnTimestampEntry& t) {
            return t.storage == e.storage && t.sampleIndex == e.sampleIndex;
        });
        if (!present) into.push_back(e);
    }
}

// Whether a fragment texture of the pass is its depth attachment's texture. The context keeps it twice:
// for the draws' depth bounce buffer (the binding services' result) and for the depth-store stall
// block at the end of the stream.
template <class Policy>
bool depthFeedbackDetected(const RenderContext<Policy>& c)
{
    return c.bindingServices.fragmentSamplesDepthAttachment || c.depthStoreStallPending;
}

template <class Policy>
void setDepthFeedbackDetected(RenderContext<Policy>& c, bool detected)
{
    c.bindingServices.fragmentSamplesDepthAttachment = detected;
    c.depthStoreStallPending = detected;
}

template <class Policy>
void mergeFenceList(RenderContext<Policy>& p, std::unique_ptr<FenceList>& into, const std::unique_ptr<FenceList>& from)
{
    if (!from) return;
    if (!into) into = std::make_unique<FenceList>(p.device->_impl->_fenceGroupPool.get());
    into->merge(from.get());
}

// Raises the primary's spill configuration to the chain's maxima; true when any value grew.
bool raiseToMaxima(SpillInfoGen4::SpillConfig& config, const int32_t (&maxima)[13])
{
    bool grew = false;
    for (size_t k = 0; k < 13; ++k) {
        if (maxima[k] > config.c[k]) {
            config.c[k] = maxima[k];
            grew = true;
        }
    }
    return grew;
}

// Folds the absorbed contexts into the primary: spill sizes, fences, the depth-feedback and
// depth-store-control flags, timestamps (each entry once, in the after-work lists), the tile stages'
// register maximum.
template <class Policy>
void foldAbsorbedContexts(SubEncoderChainingContext<Policy>& chain, const std::vector<RenderContext<Policy>*>& absorbed)
{
    RenderContext<Policy>& p = *chain.primary;
    if (p.streamCommand) {
        uint8_t* record = p.streamCommand->record();
        if (raiseToMaxima(p.vertexSpill.config, chain.spillMaximaA))
            p.vertexSpill.allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(record + R::kVertexUMADescriptorOffset), true);
        if (raiseToMaxima(p.fragmentSpill.config, chain.spillMaximaB))
            p.fragmentSpill.allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(record + R::kFragmentUMADescriptorOffset),
                                                   false);
    }
    for (RenderContext<Policy>* s : absorbed) {
        // The stream ends in the last context: it must know what the whole pass detected.
        const bool feedback = depthFeedbackDetected(p) || depthFeedbackDetected(*s);
        setDepthFeedbackDetected(p, feedback);
        setDepthFeedbackDetected(*s, feedback);
        mergeFenceList(p, p.vertexUpdateFences, s->vertexUpdateFences);
        mergeFenceList(p, p.vertexWaitFences, s->vertexWaitFences);
        mergeFenceList(p, p.fragmentUpdateFences, s->fragmentUpdateFences);
        mergeFenceList(p, p.fragmentWaitFences, s->fragmentWaitFences);
        // Lists: before-work vertex, after-work vertex, before-work fragment, after-work fragment.
        appendUnique(p.timestamps[1], s->timestamps[0]);
        appendUnique(p.timestamps[1], s->timestamps[1]);
        appendUnique(p.timestamps[3], s->timestamps[2]);
        appendUnique(p.timestamps[3], s->timestamps[3]);
        // The API usage of every encoder reaches the device with the primary's.
        p.telemetryWords[0] |= s->telemetryWords[0];
        p.telemetryWords[1] |= s->telemetryWords[1];
        // The joined pass's tile stages need what the largest of them needs.
        p.maxTileTemporaryRegisters = std::max(p.maxTileTemporaryRegisters, s->maxTileTemporaryRegisters);
    }
}

// Ends the joined pass in the primary: its depth/stencil control bit, the end of the stream in the last
// appended context, then the primary's end and commit. The absorbed contexts' own records are closed:
// their command buffers carry nothing of them.
template <class Policy>
void closeMergedPass(SubEncoderChainingContext<Policy>& chain, const std::vector<RenderContext<Policy>*>& absorbed)
{
    RenderContext<Policy>& p = *chain.primary;
    if (HAL300::Framebuffer* fb = p.framebuffer) {
        using FB = HAL300::Framebuffer;
        FB::ZlsBlock& zls = fb->zlsBlockA;
        if (zls[FB::kZlsDepthStoreAddress] || zls[FB::kZlsStencilStoreAddress]) {
            const bool bit = fb->depthOnlyPass && !p.fragmentVariantForbidsDepthStoreControl;
            sysWordSet(zls[FB::kZlsControl], DockyardZlsControlLayout::depthOnlyPass, bit);
        }
    }
    if (chain.previous) chain.previous->emitEndCommandStream();
    p.passEnded = true;
    p.endRenderPassCommon(false, false, false);
    p.commitCommon();
    for (RenderContext<Policy>* s : absorbed) {
        s->endCommand();
        s->depthBounceBuffer = nullptr;
        s->commandBuffer = nullptr;
        s->streamPosition = s->streamLimit = nullptr;
        s->currentRecordSize = 0;
    }
}

}  // namespace

template <class Policy>
void appendSubEncoderToChain(RenderContext<Policy>& s, SubEncoderChainingContext<Policy>& chain)
{
    RenderContext<Policy>& p = *chain.primary;
    const bool other = &s != &p;
    if (other) s.finalizeVisibilityClear();

    // The previous encoder's stream continues where this one's begins (the first word of its record
    // body is its stream's GPU address).
    if (chain.previous && chain.previous != &s && s.streamCommand) {
        const uint64_t target = s.streamCommand->get(R::controlStreamAddress);
        uint8_t* out = chain.previous->dataBufferAllocator.allocate(kPoolVDM, 8, 4);
        if (out) std::memcpy(out, vdmStreamLink(target).bytes, 8);
        else chain.previous->voidKick("the control stream has no room for the link to the next encoder's");
    }

    for (size_t k = 0; k < 13; ++k) {
        chain.spillMaximaA[k] = std::max(chain.spillMaximaA[k], s.vertexSpill.config.c[k]);
        chain.spillMaximaB[k] = std::max(chain.spillMaximaB[k], s.fragmentSpill.config.c[k]);
    }

    p.workEncoded = p.workEncoded || s.workEncoded;
    // The depth/stencil state last used, and the usage mask of every state the pass used: the raster
    // state's words for the draws, the load-flag words for the end of the pass.
    p.rasterState.depthStencilAccessFlags = s.rasterState.depthStencilAccessFlags;
    p.rasterState.attachmentAccessFlags |= s.rasterState.attachmentAccessFlags;
    p.pendingLoadFlagWord = s.pendingLoadFlagWord;
    p.loadFlagWord |= s.loadFlagWord;
    if (depthFeedbackDetected(s)) setDepthFeedbackDetected(p, true);
    p.visibilityUsed = p.visibilityUsed || s.visibilityUsed;
    p.fragmentVariantForbidsDepthStoreControl = p.fragmentVariantForbidsDepthStoreControl || s.fragmentVariantForbidsDepthStoreControl;
    if (other) {
        p.vertexBarrierCount += s.vertexBarrierCount;
        p.passPrimitiveCount += s.passPrimitiveCount;
        p.primitiveCountExact = p.primitiveCountExact && s.primitiveCountExact;
        p.vertexRayPayload.merge(s.vertexRayPayload);
        p.fragmentRayPayload.merge(s.fragmentRayPayload);
        if (p.renderCommand && s.renderCommand) {
            for (const SysRecordField* f : kBarrierTypes)
                p.renderCommand->set(*f, foldedBarrierType(p.renderCommand->get(*f), s.renderCommand->get(*f)));
            for (const SysRecordField* f : kFoldedFlagBytes)
                p.renderCommand->set(*f, p.renderCommand->get(*f) | s.renderCommand->get(*f));
            // The area-control word's per-draw wide-lines bit stays when any encoder of the chain set it.
            const uint64_t wideLines = s.renderCommand->get(R::renderAreaControl) & kDockyardRenderAreaWideLinesBit;
            p.renderCommand->set(R::renderAreaControl, p.renderCommand->get(R::renderAreaControl) | wideLines);
        }
    }
    chain.previous = &s;
}

template <class Policy>
std::optional<uint32_t> runRenderChainLoop(uint32_t start, const ChainLoopCallbacks<Policy>& cb)
{
    for (;;) {
        const RenderMergeNode<Policy> first = cb.node(start);
        if (first.end || !first.context) return start;
        SubEncoderChainingContext<Policy> chain;
        chain.primary = first.context;
        if (cb.groupBegins) cb.groupBegins(start);
        cb.prepare(start);

        std::vector<RenderContext<Policy>*> absorbed;
        uint32_t last = start;
        bool ended = false;
        for (uint32_t l = start;; ++l) {
            const RenderMergeNode<Policy> n = l == start ? first : cb.node(l);
            RenderContext<Policy>* c = n.context;
            if (c != chain.primary) {
                const bool joins = c->hardwarePassCount <= 1 &&
                                   GantryResourceListMergeLists(chain.primary->resourceList, c->resourceList) &&
                                   (!cb.absorb || cb.absorb(l));
                if (!joins) {
                    last = l - 1;
                    break;
                }
                absorbed.push_back(c);
            }
            // The chain also ends where the batch (or its run of render contexts) ends before an
            // encoder closes it: its last encoder then ends the pass.
            const RenderMergeNode<Policy> next = cb.node(l + 1);
            if (!c->closesChain() && (next.end || !next.context)) c->passEnded = true;
            if (c->closesChain()) {
                c->emitSWEndOfTileIfNeeded();
                appendSubEncoderToChain(*c, chain);
                last = l;
                ended = true;
                break;
            }
            appendSubEncoderToChain(*c, chain);
        }
        if (cb.groupEnds) cb.groupEnds(start, last);
        if (last > start) foldAbsorbedContexts(chain, absorbed);
        closeMergedPass(chain, absorbed);
        if (!cb.commitGroup(last, ended)) return std::nullopt;
        if (ended) return last + 1;
        start = last + 1;
    }
}

template void appendSubEncoderToChain(RenderContext<CommandEncoding>&, SubEncoderChainingContext<CommandEncoding>&);
template void appendSubEncoderToChain(RenderContext<CommandEncodingNext>&, SubEncoderChainingContext<CommandEncodingNext>&);
template std::optional<uint32_t> runRenderChainLoop(uint32_t, const ChainLoopCallbacks<CommandEncoding>&);
template std::optional<uint32_t> runRenderChainLoop(uint32_t, const ChainLoopCallbacks<CommandEncodingNext>&);

// ---- the newer generation's merge ----------------------------------------------------------------------

namespace {

using Next = CommandEncodingNext;

TarnSorrelFamilyCommandBuffer_klnnext* asNext(GantryKilnCommandBuffer* b)
{
    return dynamic_cast<TarnSorrelFamilyCommandBuffer_klnnext*>(b);
}

RenderContext<Next>* mergeableContext(GantryKilnCommandBuffer* b)
{
    TarnSorrelFamilyCommandBuffer_klnnext* n = asNext(b);
    HAL300::RenderContextB* c = n ? n->mergeableRender() : nullptr;
    // Only a context whose pass is still open can join a chain.
    return c && c->currentCommand() && c->renderCommand ? c : nullptr;
}

// The chains' store-action groups, in chain order: each starts with its first encoder's actions, and a
// later encoder's decided action replaces the group's.
void buildStoreActionGroups(GantryKilnCommandBuffer* const* buffers, uint32_t n, std::vector<uint64_t>& groups)
{
    groups.clear();
    for (uint32_t i = 0; i < n;) {
        RenderContext<Next>* c = mergeableContext(buffers[i]);
        if (!c) {
            ++i;
            continue;
        }
        uint64_t group[kStoreActionGroupWords];
        std::copy(c->framebuffer->storeActions, c->framebuffer->storeActions + kStoreActionGroupWords, group);
        uint32_t j = i;
        while (!c->closesChain() && j + 1 < n) {
            RenderContext<Next>* later = mergeableContext(buffers[j + 1]);
            if (!later) break;
            ++j;
            c = later;
            for (uint32_t k = 0; k < kStoreActionGroupWords; ++k)
                if (c->framebuffer->storeActions[k] != kStoreActionUndecided) group[k] = c->framebuffer->storeActions[k];
        }
        groups.insert(groups.end(), group, group + kStoreActionGroupWords);
        i = j + 1;
    }
}

// Applies a store-action group to the framebuffer of a chain's first encoder, then settles its stores.
void applyStoreActionGroup(RenderContext<Next>& c, const uint64_t* group)
{
    HAL300::Framebuffer* fb = c.framebuffer;
    for (unsigned k = 0; k < 8; ++k)
        if (group[k] != kStoreActionUndecided) fb->setColorStoreAction(static_cast<KLNStoreAction>(group[k]), k, false);
    if (group[8] != kStoreActionUndecided) c.setDepthOrStencilStoreAction(group[8], false);
    if (group[9] != kStoreActionUndecided) c.setDepthOrStencilStoreAction(group[9], true);
    fb->finalizeStoreActions();
}

}  // namespace

bool mergeRenderEncodersKlnnext(GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options,
                                GantryKilnCommitFeedback* feedback, TarnSorrelFamilyCommandQueue_klnnext* queue,
                                Ref<KLNError>* error)
{
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
    std::vector<uint64_t>& groups = queue->store_action_groups;
    std::vector<GantryKilnCommandBuffer*>& post = queue->post_merge_command_buffers;
    buildStoreActionGroups(buffers, n, groups);
    post.clear();

    uint32_t groupIndex = 0, firstIndex = 0;
    GantryKilnResidencySetList* residency = nullptr;
    ChainLoopCallbacks<Next> cb;
    cb.node = [&](uint32_t i) {
        if (i >= n) return RenderMergeNode<Next>{};
        return RenderMergeNode<Next>{buffers[i], mergeableContext(buffers[i]), false};
    };
    cb.prepare = [&](uint32_t i) {
        firstIndex = i;
        if (RenderContext<Next>* c = mergeableContext(buffers[i]); c && (groupIndex + 1) * kStoreActionGroupWords <= groups.size())
            applyStoreActionGroup(*c, groups.data() + groupIndex * kStoreActionGroupWords);
        return i < n;
    };
    cb.groupBegins = [&](uint32_t first) { residency = GantryKilnResidencySetListCreate(buffers[first]); };
    cb.absorb = [&](uint32_t l) { return GantryKilnCommandBufferStorageMergeResidencySetList(residency, buffers[l]); };
    cb.groupEnds = [&](uint32_t first, uint32_t last) {
        if (last > first) GantryKilnCommandBufferStorageFinalizeResidencySetList(residency);
        GantryKilnResidencySetListDestroy(residency);
        residency = nullptr;
    };
    cb.commitGroup = [&](uint32_t last, bool ended) {
        if (last >= n) return false;
        for (uint32_t i = firstIndex; i <= last; ++i)
            if (TarnSorrelFamilyCommandBuffer_klnnext* b = asNext(buffers[i])) b->releaseMergeableRender();
        post.push_back(buffers[firstIndex]);
        // The absorbed command buffers carry nothing of their own: they complete with the first one, so
        // that their completion handlers run and waits on them return.
        for (uint32_t i = firstIndex + 1; i <= last; ++i)
            if (TarnSorrelFamilyCommandBuffer_klnnext* b = asNext(buffers[i])) {
                b->resetCommandBuffer();
                b->completeWithWorkOf(buffers[firstIndex], queue);
            }
        if (ended) ++groupIndex;
        return true;
    };

    for (uint32_t i = 0; i < n;) {
        if (!mergeableContext(buffers[i])) {
            post.push_back(buffers[i]);
            ++i;
            continue;
        }
        const std::optional<uint32_t> next = runRenderChainLoop<Next>(i, cb);
        if (!next) return false;
        i = *next;
    }
    return queue->noMergeCommit_count_options_commitFeedback_error(post.data(), post.size(), options, feedback, error);
}

}  // namespace Tarn

// ---- the command buffer's side ------------------------------------------------------------------------

void TarnSorrelFamilyCommandBuffer_klnnext::resetCommandBuffer()
{
    // Its work runs in another command buffer's pass; the data buffers stay for that pass's stream.
    GantryKilnCommandBufferStorageResetKernelCommands(commandBufferStorage());
}
