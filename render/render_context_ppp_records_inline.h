// A render context's primitive-processing records, inline where a draw knows which of them it sends
// (the out-of-line forms in render/render_context_draw_state.cpp run the same bodies).
#pragma once

#include <cstdint>
#include <cstring>

#include "isa/control_stream_tokens.h"
#include "render/render_context.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

namespace PPPRecordBits {
constexpr uint64_t bit(unsigned n) { return uint64_t{1} << n; }
}  // namespace PPPRecordBits

// Any of these sends the fixed PPP header record first.
inline constexpr uint64_t kFixedHeaderBits = PPPRecordBits::bit(46) | PPPRecordBits::bit(48) | PPPRecordBits::bit(49) |
                                             PPPRecordBits::bit(50) | PPPRecordBits::bit(51) | PPPRecordBits::bit(52) |
                                             PPPRecordBits::bit(54);
inline constexpr uint32_t kPoolTableIndex = 9;
// ISP face word 1 (the common control word) bits the emission sets: lines or points (TriMergeDisable),
// indirect use (UscEsl2).
inline constexpr uint32_t kFaceLineOrPointBit = sysWord32Mask({DockyardPPPStateFrgCommonCtlLayout::TriMergeDisable});
inline constexpr uint32_t kFaceIndirectBit = sysWord32Mask({DockyardPPPStateFrgCommonCtlLayout::UscEsl2});
// The face words' line and point width code, and their depth compare mode.
inline constexpr uint32_t kWidthCodeMask = sysWord32Mask({DockyardPPPStateFrgFaceCtlLayout::Pointlinewidth});
inline constexpr uint32_t kDepthCompareMask = sysWord32Mask({DockyardPPPStateFrgFaceCtlLayout::Dcmpmode});
static_assert(kFaceLineOrPointBit == 1u << 26 && kFaceIndirectBit == 1u << 28 && kWidthCodeMask == 0x3ffu << 8 &&
              kDepthCompareMask == 7u << 24);

// Writes at `pointer` the state pointer of a record of `count` words at GPU address `address`.
[[gnu::always_inline]] inline void writePPPStatePointer(uint8_t* pointer, uint64_t address, uint32_t count)
{
    std::memcpy(pointer, vdmStateUpdate(address, count).bytes, PPPStatePointerLayout::kSize);
}

template <class Policy>
inline uint8_t* RenderContext<Policy>::takeDrawBytesInline(uint32_t pool, uint64_t bytes, uint64_t alignment,
                                                           uint64_t* gpuAddress)
{
    // Inside the draw's reservation only: a pool that could not grow has no reservation to take from.
    uint8_t* out = dataBufferAllocator.take(pool, bytes, alignment, gpuAddress);
    if (!out) [[unlikely]]
        markDrawOverflow();
    return out;
}

template <class Policy>
inline bool RenderContext<Policy>::emitPPPRecordInline(uint32_t pool, const uint32_t* words, uint32_t count,
                                                       uint64_t* gpuAddress)
{
    // Inlined with a known pool and count, the pool's remap folds away and the copy is a few moves.
    uint64_t address = 0;
    uint8_t* record = takeDrawBytesInline(pool, uint64_t{count} * 4, 4, &address);
    if (!record) return false;
    uint8_t* pointer = takeDrawBytesInline(kPoolVDM, PPPStatePointerLayout::kSize, 4, nullptr);
    if (!pointer) return false;
    std::memcpy(record, words, uint64_t{count} * 4);
    writePPPStatePointer(pointer, address, count);
    if (gpuAddress) *gpuAddress = address;
    return true;
}

template <class Policy>
inline void RenderContext<Policy>::emitPrimitiveProcessingRecordsInline(uint64_t w, const uint32_t (&vertexOutputBlock)[5],
                                                                        bool wideLines, bool forIndirectCommandBuffer)
{
    RasterPppWords& words = rasterState.words;
    if (w & kFixedHeaderBits) emitPPPRecordInline(kPoolPPP, FixedPPPHeaderRecord::kWords, 6);
    if (w & kDrawDirtyVertexOutputBlock) emitPPPRecordInline(kPoolPPP, vertexOutputBlock, 5);
    if (w & kDrawDirtyISPState) {
        const uint32_t code = lineAndPointWidthCode(rasterState.pointSize, rasterState.lineWidth, rasterState.triangleFillMode);
        if (wideLines && (words.frgFaceCtl[0] & kDepthCompareMask) == 0 && renderCommand)
            renderCommand->set(DockyardRenderCommandLayout::renderAreaControl,
                               renderCommand->get(DockyardRenderCommandLayout::renderAreaControl) | kDockyardRenderAreaWideLinesBit);
        for (uint32_t& face : words.frgFaceCtl) face = (face & ~kWidthCodeMask) | code;
        const uint32_t lineOrPoint = rasterState.pointsOrLines ? kFaceLineOrPointBit : 0;
        const uint32_t face[7] = {kISPFaceRecordHeader,
                                  ((clipState.frgCommonCtl | lineOrPoint) & ~kFaceIndirectBit) |
                                      (forIndirectCommandBuffer ? kFaceIndirectBit : 0),
                                  words.frgFaceCtl[0],
                                  words.frgFaceCtl[1],
                                  words.frgFaceStencil[0],
                                  words.frgFaceStencil[1],
                                  words.visQueryTagFlush};
        emitPPPRecordInline(kPoolPPP, face, 7);
        uint32_t raster[5];
        std::memcpy(raster, words.pipelineIspBlock, sizeof raster);
        raster[1] |= lineOrPoint;
        emitPPPRecordInline(kPoolPPP, raster, 5);
    }
    if (w & kDrawDirtyRasterToken) {
        // Not cleared: the token writes every word up to the count it returns, and only those are sent
        // and read (the rate-map mask reads the header and the pairs up to the header's count).
        uint32_t token[PPPEncoderGen7::RasterToken::kSize / 4];
        const uint32_t count = static_cast<uint32_t>(rasterToken.emit(token) - token);
        uint64_t address = 0;
        if (emitPPPRecord(rasterTokenPool(), token, count, &address) && clipRectContext.rateMapMutable())
            emitRateMapViewportRecords(token, address);
    }
    if (w & kDrawDirtyPppCtrl) {
        uint32_t tail[3] = {kRasterTailWithoutPipeline[0], kRasterTailWithoutPipeline[1], kRasterTailWithoutPipeline[2]};
        if (const auto* pipeline = static_cast<const RenderPipeline*>(renderPipeline))
            for (int i = 0; i < 3; ++i) tail[i] = pipeline->rasterStateWords[5 + i];
        emitPPPRecordInline(kPoolPPP, tail, 3);
        const uint32_t control[2] = {kISPControlRecordHeader, words.pppCtrl};
        emitPPPRecordInline(kPoolPPP, control, 2);
    }
    if (w & kDrawDirtyAddressWords) {
        const uint32_t table[5] = {kTableIndexRecordHeader, words.depthBiasAddress[0], words.depthBiasAddress[1],
                                   clipState.scissorAddress[0], clipState.scissorAddress[1]};
        emitPPPRecordInline(kPoolTableIndex, table, 5);
    }
    if (w & kDrawDirtyDepthBoundsAddress) {
        const uint32_t bounds[3] = {kDepthBoundsRecordHeader, words.depthBoundsAddress[0], words.depthBoundsAddress[1]};
        emitPPPRecordInline(kPoolPPP, bounds, 3);
    }
    // A viewport warped without its rate-map record would be drawn at the wrong place: the kick is lost
    // and the command buffer reports it.
    if (clipState.droppedPatchRecords) {
        clipState.droppedPatchRecords = 0;
        voidKick("rate-map records do not fit into their data buffer");
    }
}

}  // namespace Tarn
