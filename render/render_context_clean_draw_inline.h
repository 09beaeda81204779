// The clean draw's checks and reservations, inline in the vertex and mesh draws (the out-of-line forms
// in render/render_context_draw_state.cpp run the same bodies).
#pragma once

#include <cstdint>

#include "render/render_context.h"
#include "render/render_context_ppp_records_inline.h"

namespace Tarn {

namespace DrawRoom {
// Room a draw reserves in its pools beyond its programs and argument blocks.
inline constexpr uint64_t kDrawStreamBytes = 184;
inline constexpr uint64_t kDrawPPPBytes = 636;
inline constexpr uint64_t kGeometryStreamBytes = 8;
inline constexpr uint64_t kTableIndexBytes = 20;
// A pass splits when either per-pass table holds this many entries.
inline constexpr uint64_t kTableEntryLimit = 65535;
// The tools scratch record.
inline constexpr uint32_t kToolsScratchBytes = 16;
}  // namespace DrawRoom

template <class Policy>
[[gnu::always_inline]] inline bool RenderContext<Policy>::reserveCleanDrawSpace(bool hasVertex, const ExtraDrawRoom* extra)
{
    HAL300::DataBufferAllocator& a = dataBufferAllocator;
    using PoolState = HAL300::DataBufferAllocator::PoolState;
    // The reservation of `bytes` from the pool's position that reserveDataBufferSpace (and, for the
    // per-pass tables, the allocator's worst case at an alignment) makes when the pool has the room;
    // false, with nothing changed, where it would grow or move. A reservation that continues another
    // of the same draw starts at that one's end, so each pool takes the sum of its reservations at once.
    const auto reserve = [](PoolState& s, uint64_t bytes) __attribute__((always_inline)) {
        // The pool has the room when the reservation's end is not past the limit. Every request here is
        // above 0 and a sum of a few 32-bit sizes, and a position is a user-space address, so the end does
        // not wrap: a position past the limit has no room, and a pool without a buffer (a null position
        // and a null limit: the allocator sets or clears the two together) has none either.
        const uintptr_t end = reinterpret_cast<uintptr_t>(s.position) + bytes;
        if (end > reinterpret_cast<uintptr_t>(s.limit)) return false;
        s.reservedEnd = reinterpret_cast<uint8_t*>(end);
        return true;
    };
    // The control stream: the draw's own, the geometry stream's and a mesh draw's.
    const uint64_t streamBytes =
        DrawRoom::kDrawStreamBytes + (geometryContext.exists() ? DrawRoom::kGeometryStreamBytes : 0) + (extra ? extra->streamBytes : 0);
    // The vertex inline pool: the vertex arguments, the vertex tools record (16 bytes at a 16-byte
    // boundary), a mesh draw's inline bytes.
    const uint64_t inlineBytes = uint64_t{hasVertex ? vertexStageEmission.program.gatherSize : 0} + 31 +
                                 (drawBindsVertexTools ? DrawRoom::kToolsScratchBytes + 15 : 0) + (extra ? extra->inlineBytes : 0);
    // The raster token goes to the PPP pool with protection options (continuing the PPP reservation),
    // else to a pool of its own.
    const bool tokenInPPP = a.protectionOptions() != 0;
    if (!reserve(a.state(kPoolVDM), streamBytes) || !reserve(a.state(kPoolVertexInline), inlineBytes) ||
        !reserve(a.state(kPoolPPP), DrawRoom::kDrawPPPBytes + (tokenInPPP ? PPPEncoderGen7::RasterToken::kSize : 0)) ||
        (!tokenInPPP && !reserve(a.state(kPoolPerCoreGroup), PPPEncoderGen7::RasterToken::kSize)) ||
        !reserve(a.state(kPoolTableIndex), DrawRoom::kTableIndexBytes))
        return false;
    // The per-pass tables (copying, so a move would rewrite the render command): the same when it fits.
    // (Laid out for a pass with its own tables, the common case.)
    const size_t viewports = clipRectContext.viewportCount();
    if (!clipState.deviceScissorTable && viewports) [[likely]] {
        if (!reserve(a.state(kPoolScissor), uint64_t{ScissorBits::kSize} * viewports + ScissorBits::kSize - 1)) return false;
    }
    if (!rasterServices.deviceDepthBiasTable) [[likely]] {
        if (!reserve(a.state(kPoolDepthBias), DepthBiasRecordLayout::kSize + 3)) return false;
    }
    // The fragment inline pool is only ever continued (from the end it has), and last, so that a failure
    // leaves it where the generic path continues it.
    const uint64_t fragmentInlineBytes =
        (drawBindsFragmentTools ? DrawRoom::kToolsScratchBytes + 15 : 0) + (drawBindsMetadata ? sizeof statelessMetadata + 15 : 0);
    if (fragmentInlineBytes) {
        PoolState& s = a.state(kPoolFragmentInline);
        if (!s.limit || !s.position || s.position > s.limit) return false;
        uint8_t* const base = s.reservedEnd > s.position ? s.reservedEnd : s.position;
        if (base > s.limit || fragmentInlineBytes > uint64_t(s.limit - base)) return false;
        s.reservedEnd = base + fragmentInlineBytes;
    }
    return true;
}

template <class Policy>
[[gnu::always_inline]] inline bool RenderContext<Policy>::cleanDrawState(bool hasVertex, bool hasFragment,
                                                                         bool forIndirectCommandBuffer, const ExtraDrawRoom* extra)
{
    // Whatever would make the generic path write, obtain, open or restart something.
    constexpr uint32_t kDepthRangeSlot = kFragmentSlotDepthRanges - FragmentDriverArgumentTable::kFirstSlot;
    if ((forIndirectCommandBuffer || (hasFragment && fragmentStageFigures.depthRangeByte)) &&
        fragmentBindings.driverArguments->bufferGPUAddress[kDepthRangeSlot] == 0)
        return false;
    if (depthReadWriteWA == 0 && bindingServices.fragmentSamplesDepthAttachment && (rasterState.attachmentAccessFlags & 2))
        return false;
    if (clipRectContext.rateMapMutable() || clipState.droppedPatchRecords) return false;
    if (resourceList && resourceList->entries.size() >= resourceList->capacity) return false;
    // (The counts first: a full table is rare, so the common path tests one value each.)
    if (clipState.passScissorRecordBytes / ScissorBits::kSize >= DrawRoom::kTableEntryLimit && !clipState.deviceScissorTable) [[unlikely]]
        return false;
    if (rasterServices.passDepthBiasRecords >= DrawRoom::kTableEntryLimit && !rasterServices.deviceDepthBiasTable) [[unlikely]]
        return false;
    if (!reserveCleanDrawSpace(hasVertex, extra)) return false;
    // What the generic path then does for such a draw.
    startCleanDirtyRecord(dirtyBits);
    return true;
}

}  // namespace Tarn
