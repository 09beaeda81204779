// The one pass of a render context's PPP blocks: every block's bytes into the PPP pool and its
// state-update word into the control stream, when both pools have the room for all of them.
#pragma once

#include <cstring>

#include "isa/control_stream_tokens.h"
#include "render/render_context.h"

namespace Tarn {

// The control-stream words an alignment step skipped, from `from` to `to`, as the stream's no-op. Every
// token is a whole number of words, so the gap is whole words too.
inline void fillVDMGap(uint8_t* from, const uint8_t* to)
{
    const uint32_t noop = DockyardVDMControlLayout::kNoop;
    for (uint8_t* at = from; at + DockyardVDMControlLayout::kSize <= to; at += DockyardVDMControlLayout::kSize)
        std::memcpy(at, &noop, DockyardVDMControlLayout::kSize);
}

// The one pass over `a`'s PPP pool and control stream (see `RenderContext::emitPPPBlocksInOnePass`).
// `Blocks` gives `size()`, `empty()`, `front()`, `back()` and `[i]` (or `forEach`), each block with
// `bytes` and `size`: a list whose length and sizes the caller knows lets the compiler fold them.
template <class Blocks>
[[gnu::always_inline]] inline bool emitPPPBlocksInOnePassTo(HAL300::DataBufferAllocator& a, const Blocks& blocks,
                                                            const uint64_t* trailingWord, bool adjacent)
{
    using Allocator = HAL300::DataBufferAllocator;
    constexpr uint64_t kBlockAlignment = 4, kWordBytes = 8;
    // Each block reserves and takes its bytes in the PPP pool, then its state-update word in the control
    // stream. When every one of those reservations finds its room in the pool's current buffer (the
    // last of each pool's implies the earlier ones: positions only grow), the blocks are written in one
    // pass that leaves each pool's position and reservation end where those steps leave them. A
    // trailing word is one more word of that pass, with its own reservation.
    const uint32_t ppp = a.remapDBClass(kPoolPPP), vdm = a.remapDBClass(kPoolVDM);
    if (blocks.empty() || ppp == vdm || ppp >= kDataBufferPools || vdm >= kDataBufferPools) return false;
    Allocator::PoolState& p = a.state(kPoolPPP);
    Allocator::PoolState& v = a.state(kPoolVDM);
    // Whole-word blocks after an aligned first start need no alignment step: each lands at the first
    // start plus the sizes before it.
    uint8_t* const firstBlock = Allocator::alignPointer(p.position, kBlockAlignment);
    uint8_t* lastBlock = p.position;
    if (adjacent) {
        uint64_t before = 0;
        for (size_t i = 0; i + 1 < blocks.size(); ++i) before += blocks[i].size;
        if (blocks.size() > 1) lastBlock = firstBlock + before;
    } else {
        for (size_t i = 0; i + 1 < blocks.size(); ++i)
            lastBlock = Allocator::alignPointer(lastBlock, kBlockAlignment) + blocks[i].size;
    }
    uint8_t* const firstWord = Allocator::alignPointer(v.position, kWordBytes);
    const size_t words = blocks.size() + (trailingWord ? 1 : 0);
    uint8_t* const lastWord = words == 1 ? v.position : firstWord + kWordBytes * (words - 1);
    uint8_t* const pppEnd = p.position ? Allocator::worstCaseEnd(lastBlock, p.limit, blocks.back().size, kBlockAlignment) : nullptr;
    uint8_t* const vdmEnd = v.position ? Allocator::worstCaseEnd(lastWord, v.limit, kWordBytes, kWordBytes) : nullptr;
    if (!pppEnd || !vdmEnd) return false;
    fillVDMGap(v.position, firstWord);
    uint8_t* at = adjacent ? firstBlock : p.position;
    uint8_t* word = firstWord;
    // Adjacent blocks are copied at once, as they lie.
    if (adjacent)
        std::memcpy(firstBlock, blocks.front().bytes,
                    static_cast<size_t>(Allocator::alignPointer(lastBlock, kBlockAlignment) + blocks.back().size - firstBlock));
    const auto writeBlock = [&](const auto& b) __attribute__((always_inline)) {
        uint8_t* const start = adjacent ? at : Allocator::alignPointer(at, kBlockAlignment);
        if (!adjacent) std::memcpy(start, b.bytes, b.size);
        at = start + b.size;
        const uint64_t address = reinterpret_cast<uint64_t>(start) + p.gpuDelta;
        std::memcpy(word, vdmStateUpdate(address, (b.size + 3) / 4).bytes, kWordBytes);
        word += kWordBytes;
    };
    // A list that knows its blocks hands each in turn itself.
    if constexpr (requires { blocks.forEach(writeBlock); })
        blocks.forEach(writeBlock);
    else
        for (size_t i = 0; i < blocks.size(); ++i) writeBlock(blocks[i]);
    if (trailingWord) {
        std::memcpy(word, trailingWord, kWordBytes);
        word += kWordBytes;
    }
    p.position = at;
    p.reservedEnd = pppEnd;
    v.position = word;
    v.reservedEnd = vdmEnd;
    return true;
}

template <class Policy>
inline bool RenderContext<Policy>::emitPPPBlocksInOnePass(std::span<const PPPBlock> blocks, const uint64_t* trailingWord,
                                                          bool adjacent)
{
    return emitPPPBlocksInOnePassTo(dataBufferAllocator, blocks, trailingWord, adjacent);
}

}  // namespace Tarn
