// Joining render encoders that were encoded one after the other into one hardware render pass: the
// suspend/resume chains of command buffers committed together (newer generation) and the sub-encoders
// of a parallel render encoder (classic generation). The first encoder of a chain (the primary) keeps
// its render command; every further encoder's vertex control stream is linked behind the previous
// one's, its requirements are folded into the primary, and the primary's pass is then ended and
// committed like a single encoder's.
//
// Everything here runs on the committing thread (or the parallel encoder's serial queue) after the
// encoders stopped encoding: nothing locks.
#pragma once

#include <cstdint>
#include <functional>

#include "render/render_context.h"

class GantryKilnCommandBuffer;
class GantryKilnCommitFeedback;
class TarnSorrelFamilyCommandQueue_klnnext;

namespace Tarn {

// One chain being joined: its primary, the context appended last and the running maxima of the spill
// configurations of the appended contexts (vertex side, sized with the reduced limit; fragment side).
template <class Policy>
struct SubEncoderChainingContext {
    RenderContext<Policy>* primary = nullptr;
    RenderContext<Policy>* previous = nullptr;
    int32_t spillMaximaA[13] = {};
    int32_t spillMaximaB[13] = {};
};

// Entry i of a batch: its command buffer and render context; `end` past the batch.
template <class Policy>
struct RenderMergeNode {
    GantryKilnCommandBuffer* commandBuffer = nullptr;
    RenderContext<Policy>* context = nullptr;
    bool end = true;
};

// The store-action group of a chain: ten API store actions (colour 0-7, depth, stencil); 4 (the API's
// undecided action) where no encoder of the chain decided one. The queue keeps the groups flattened,
// ten words per group.
inline constexpr uint32_t kStoreActionGroupWords = 10;
inline constexpr uint64_t kStoreActionUndecided = 4;

// Links `s` behind the chain's previous context, raises the spill maxima and folds `s`'s per-pass
// state into the primary.
template <class Policy>
void appendSubEncoderToChain(RenderContext<Policy>& s, SubEncoderChainingContext<Policy>& chain);

// The callbacks that parameterise the chain loop. `node` gives entry i; `prepare` is called with the
// first index of each group, `commitGroup` with its last index and whether the chain closed there
// (false: the chain was split before the next entry). `absorb` (optional) is a further test an entry
// must pass to join the group; `groupBegins` / `groupEnds` (optional) bracket each group.
template <class Policy>
struct ChainLoopCallbacks {
    std::function<RenderMergeNode<Policy>(uint32_t)> node;
    std::function<bool(uint32_t)> prepare;
    std::function<bool(uint32_t last, bool ended)> commitGroup;
    std::function<bool(uint32_t)> absorb;
    std::function<void(uint32_t first)> groupBegins;
    std::function<void(uint32_t first, uint32_t last)> groupEnds;
};

// Joins the chain that starts at `start` into one or more hardware passes (a sub-encoder that restarted
// its pass or whose resources cannot be merged starts a new one). A chain whose batch ends before an
// encoder closes it, or that is followed by an entry without a render context, ends at its last
// encoder. Returns the index after the chain, or none when `commitGroup` stopped the loop.
template <class Policy>
std::optional<uint32_t> runRenderChainLoop(uint32_t start, const ChainLoopCallbacks<Policy>& callbacks);

// The newer generation's merge of the command buffers committed together: each suspend/resume chain
// becomes one pass in its first command buffer (the others are emptied), and the command buffers that
// remain go to the queue's noMergeCommit, whose result this returns.
bool mergeRenderEncodersKlnnext(GantryKilnCommandBuffer* const* buffers, uint64_t count, const void* options,
                                GantryKilnCommitFeedback* feedback, TarnSorrelFamilyCommandQueue_klnnext* queue,
                                Ref<KLNError>* error);

}  // namespace Tarn
