// The tokens of the GPU's control streams and the primitive-processing (PPP) state words, described once
// for the driver that writes them and for the stand-in kernel's kick decoder that prints them. The
// vertex data master (VDM) stream and the compute data master (CDM) stream are runs of little-endian
// 32-bit words; a token's kind is in the top bits of its first word.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system/record_fields.h"
#include "platform/system/record_word32.h"

// ---- vertex control stream (VDM) ------------------------------------------------------------------

// Kinds of VDM tokens: bits 29-31 of the first word. The choice of these three bits as the kind is the
// project's (every token the driver writes differs in them).
#define DOCKYARD_VDM_TOKEN_KIND_FIELDS(F) F(kind, 3, 5, 3)
struct DockyardVDMTokenKindLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_TOKEN_KIND_FIELDS)
};
enum DockyardVDMTokenKind : uint32_t {
    kDockyardVDMStateUpdate = 0,
    kDockyardVDMControl = 1,
    kDockyardVDMIndexState = 2,
    kDockyardVDMDraw = 3,
    kDockyardVDMStreamLink = 4,
    // The newer generation's end of the stream: the single word 0xC0000000.
    kDockyardVDMStreamEnd = 6,
};

// A state update points at a PPP state block: bits 32-39 of its GPU address, its size in 32-bit words,
// bits 2-31 of the address (the block is 4-byte aligned).
#define DOCKYARD_VDM_STATE_UPDATE_FIELDS(F) \
    F(addressHigh, 0, 0, 8)                 \
    F(sizeInWords, 1, 0, 8)                 \
    F(kind, 3, 5, 3)                        \
    F(addressLow, 4, 2, 30)
struct DockyardVDMStateUpdateLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_STATE_UPDATE_FIELDS)
};

// A stream link continues the stream at the target: bits 32-39 of the target GPU address, bit 31 set,
// bits 0-31 of the target.
#define DOCKYARD_VDM_STREAM_LINK_FIELDS(F) \
    F(addressHigh, 0, 0, 8)                \
    F(kind, 3, 5, 3)                       \
    F(addressLow, 4, 0, 32)
struct DockyardVDMStreamLinkLayout {
    static constexpr size_t kSize = 8;
    static constexpr uint32_t kKind = kDockyardVDMStreamLink;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_STREAM_LINK_FIELDS)
};

// One-word control words: no-op 0x20000000, end of the stream 0x28000000, barriers and the others the
// render encoders write. Only the end bit is told apart; the rest is the word's code.
#define DOCKYARD_VDM_CONTROL_FIELDS(F) \
    F(code, 0, 0, 27)                  \
    F(end, 3, 3, 1)                    \
    F(kind, 3, 5, 3)
struct DockyardVDMControlLayout {
    static constexpr size_t kSize = 4;
    static constexpr uint32_t kNoop = 0x20000000u;
    static constexpr uint32_t kEnd = 0x28000000u;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_CONTROL_FIELDS)
};

// The index state that precedes an indexed draw: the word 0x40000001 and the primitive restart index.
#define DOCKYARD_VDM_INDEX_STATE_FIELDS(F) \
    F(code, 0, 0, 29)                      \
    F(kind, 3, 5, 3)                       \
    F(restartIndex, 4, 0, 32)
struct DockyardVDMIndexStateLayout {
    static constexpr size_t kSize = 8;
    static constexpr uint32_t kWord = 0x40000001u;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_INDEX_STATE_FIELDS)
};

// The vertex shader-state record a draw writes before its draw record (28 bytes, header 0x4000002E, an
// index-state kind told apart by its code): the vertex state-load program's two count words, the program's
// address (bits 22-31 of word 2: address bits 32-41; word 3: bits 0-31), the output word counts, the
// selector byte with the output flags and the amplification word.
#define DOCKYARD_VDM_VERTEX_SHADER_STATE_FIELDS(F)                                                               \
    F(header, 0, 0, 32) F(secondCount, 5, 0, 12) F(firstCount, 8, 3, 18) F(programAddressHigh, 8, 22, 10)        \
    F(programAddressLow, 12, 0, 32) F(outputWordsA, 16, 0, 8) F(outputWordsTotal, 17, 0, 8)                      \
    F(outputWordsB, 18, 0, 8) F(selectIndex, 20, 0, 2) F(outputFlag, 20, 2, 1) F(selectHigh, 20, 5, 1)           \
    F(vertexFlag6, 20, 6, 1) F(word6, 24, 0, 32)
struct DockyardVDMVertexShaderStateLayout {
    static constexpr size_t kSize = 28;
    static constexpr uint32_t kHeader = 0x4000002Eu;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_VERTEX_SHADER_STATE_FIELDS)
};

// ---- indirect command buffers executed in a render pass ----
// The vertex program words of an indirect command buffer's draw: the word 0x40000040, bits 38-47 of the
// vertex program's GPU address in bits 22-31 of word 1, bits 6-37 of it in word 2.
#define DOCKYARD_VDM_VERTEX_PROGRAM_FIELDS(F) \
    F(header, 0, 0, 32)                       \
    F(programAddressHigh, 4, 22, 10)          \
    F(programAddressLow, 8, 0, 32)
struct DockyardVDMVertexProgramLayout {
    static constexpr size_t kSize = 12;
    static constexpr uint32_t kHeader = 0x40000040u;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_VERTEX_PROGRAM_FIELDS)
};
// A stream call: a stream link with bit 28 set. The stream runs the target's words up to their end
// word (which the range's patch-up replaces by the way back) and continues after the call.
#define DOCKYARD_VDM_STREAM_CALL_FIELDS(F) \
    F(addressHigh, 0, 0, 8)                \
    F(call, 3, 4, 1)                       \
    F(kind, 3, 5, 3)                       \
    F(addressLow, 4, 0, 32)
struct DockyardVDMStreamCallLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_STREAM_CALL_FIELDS)
};
// ---- end of indirect command buffers executed in a render pass ----

// The control word of a draw: bits 32-39 of the index buffer address (indexed draws), the primitive
// code, the restart enable, the index size (1: 16-bit, 2: 32-bit) and the draw type (the remaining bits
// of the primitive table's base: 0x61C4 direct, 0x61E2 direct indexed, 0x6404 indirect, 0x6422 indirect
// indexed in bits 16-31). Splitting bits 19-31 off as one draw type, and leaving bits 12-15 and 20 in it
// and in `reserved12`, is the project's choice.
#define DOCKYARD_VDM_DRAW_CONTROL_FIELDS(F) \
    F(indexAddressHigh, 0, 0, 8)            \
    F(primitiveCode, 1, 0, 4)               \
    F(reserved12, 1, 4, 4)                  \
    F(restartEnable, 2, 0, 1)               \
    F(indexSize, 2, 1, 2)                   \
    F(drawType, 2, 3, 13)
struct DockyardVDMDrawControlLayout {
    static constexpr size_t kSize = 4;
    static constexpr uint32_t kDirect = 0x61C40000u >> 19;
    static constexpr uint32_t kDirectIndexed = 0x61E20000u >> 19;
    static constexpr uint32_t kIndirect = 0x64040000u >> 19;
    static constexpr uint32_t kIndirectIndexed = 0x64220000u >> 19;
    // The driver's indexed point draws (the visibility-result clear): a direct indexed draw type.
    static constexpr uint32_t kDirectIndexedPoints = 0x61F30000u >> 19;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_DRAW_CONTROL_FIELDS)
};

// The draws: a direct draw (16 bytes), a direct indexed draw (28 bytes after its index state), an
// indirect draw (12 bytes) and an indirect indexed draw (24 bytes after its index state).
#define DOCKYARD_VDM_DIRECT_DRAW_FIELDS(F) \
    F(control, 0, 0, 32)                   \
    F(vertexCount, 4, 0, 32)               \
    F(instanceCount, 8, 0, 32)             \
    F(vertexStart, 12, 0, 32)
struct DockyardVDMDirectDrawLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_DIRECT_DRAW_FIELDS)
};
#define DOCKYARD_VDM_DIRECT_INDEXED_DRAW_FIELDS(F) \
    F(control, 0, 0, 32)                           \
    F(indexAddressLow, 4, 0, 32)                   \
    F(indexCount, 8, 0, 32)                        \
    F(instanceCount, 12, 0, 32)                    \
    F(baseVertex, 16, 0, 32)                       \
    F(lastIndexWord, 20, 0, 32)                    \
    F(indexAddressTop, 24, 0, 32) /* index buffer address bits 40-47 */
struct DockyardVDMDirectIndexedDrawLayout {
    static constexpr size_t kSize = 28;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_DIRECT_INDEXED_DRAW_FIELDS)
};
#define DOCKYARD_VDM_INDIRECT_DRAW_FIELDS(F) \
    F(control, 0, 0, 32)                     \
    F(indirectAddressHigh, 4, 0, 16)         \
    F(indirectAddressLow, 8, 2, 30) /* address bits 2-31 */
struct DockyardVDMIndirectDrawLayout {
    static constexpr size_t kSize = 12;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_INDIRECT_DRAW_FIELDS)
};
#define DOCKYARD_VDM_INDIRECT_INDEXED_DRAW_FIELDS(F) \
    F(control, 0, 0, 32)                             \
    F(indexAddressLow, 4, 0, 32)                     \
    F(indirectAddressHigh, 8, 0, 16)                 \
    F(indirectAddressLow, 12, 2, 30)                 \
    F(lastIndexWord, 16, 0, 32)                      \
    F(indexAddressTop, 20, 0, 32)
struct DockyardVDMIndirectIndexedDrawLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(DOCKYARD_VDM_INDIRECT_INDEXED_DRAW_FIELDS)
};

// ---- PPP state blocks -----------------------------------------------------------------------------

// The first word of every PPP state block: a set bit announces the word group that follows.
#define DOCKYARD_PPP_STATE_HEADER_FIELDS(F) \
    F(PresHeaderExtension, 0, 0, 1)         \
    F(PsoNpsoCtrl, 0, 1, 1)                 \
    F(PresFrgCommonCtl, 0, 5, 1)            \
    F(PresFrgFaceCtl, 0, 6, 1)              \
    F(PresFrgFaceStencil, 0, 7, 1)          \
    F(PresFrgDbiasAddr, 1, 0, 1)            \
    F(PresFrgScissorsAddr, 1, 1, 1)         \
    F(PresFrgDboundsAddr, 1, 2, 1)          \
    F(ViewportStateIs16, 1, 3, 1)           \
    F(PresRegionClip, 1, 4, 1)              \
    F(PresViewport, 1, 5, 1)                \
    F(ViewportCount, 1, 6, 4)               \
    F(PresWclamp, 2, 2, 1)                  \
    F(PresOutselects, 2, 3, 1)              \
    F(PresVaryingWords, 2, 4, 1)            \
    F(PresMsPrimOutput, 2, 5, 1)            \
    F(PresFrgUscOptEsl, 2, 6, 1)            \
    F(PresPppctrl, 2, 7, 1)                 \
    F(PresFrgShaderWords, 3, 0, 1)          \
    F(PresFrgVisQueryTagFlush, 3, 1, 1)     \
    F(PresVsAmplifyCtrl, 3, 2, 1)           \
    F(PresVsOutputSize, 3, 3, 1)            \
    F(PresAmplifyVaryingWords, 3, 4, 1)     \
    F(LastPipe, 3, 5, 1)                    \
    F(ContextSwitch, 3, 6, 1)               \
    F(Terminate, 3, 7, 1)
struct DockyardPPPStateHeaderLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_STATE_HEADER_FIELDS)
};
// Headers of fixed blocks: the primitive state (output selects, mesh primitive output, amplification
// control and vertex output size); a raster token of one viewport with its region clip; the address
// pairs of the depth-bias and scissor tables.
inline constexpr uint32_t kDockyardPPPPrimitiveStateHeader =
    sysWord32Mask({DockyardPPPStateHeaderLayout::PresOutselects, DockyardPPPStateHeaderLayout::PresMsPrimOutput,
                   DockyardPPPStateHeaderLayout::PresVsAmplifyCtrl, DockyardPPPStateHeaderLayout::PresVsOutputSize});
inline constexpr uint32_t kDockyardPPPOneViewportHeader =
    sysWord32Mask({DockyardPPPStateHeaderLayout::PresRegionClip, DockyardPPPStateHeaderLayout::PresViewport});
inline constexpr uint32_t kDockyardPPPTableAddressesHeader =
    sysWord32Mask({DockyardPPPStateHeaderLayout::PresFrgDbiasAddr, DockyardPPPStateHeaderLayout::PresFrgScissorsAddr});
static_assert(kDockyardPPPPrimitiveStateHeader == 0x0C280000u && kDockyardPPPOneViewportHeader == 0x3000u &&
              kDockyardPPPTableAddressesHeader == 0x300u);
// Headers of the draws' other blocks: a pipeline's ISP block (the PSO/NPSO control word, the common and
// face control words, the visibility-query tag flush word); the ISP block with the face stencil words in
// place of the PSO/NPSO word; the raster tail (the PSO/NPSO control, w clamp and PPP control words); the
// PPP control word alone; the depth-bounds address pair.
inline constexpr uint32_t kDockyardPPPPipelineIspHeader =
    sysWord32Mask({DockyardPPPStateHeaderLayout::PsoNpsoCtrl, DockyardPPPStateHeaderLayout::PresFrgCommonCtl,
                   DockyardPPPStateHeaderLayout::PresFrgFaceCtl, DockyardPPPStateHeaderLayout::PresFrgVisQueryTagFlush});
inline constexpr uint32_t kDockyardPPPIspFaceStencilHeader =
    sysWord32Mask({DockyardPPPStateHeaderLayout::PresFrgCommonCtl, DockyardPPPStateHeaderLayout::PresFrgFaceCtl,
                   DockyardPPPStateHeaderLayout::PresFrgFaceStencil, DockyardPPPStateHeaderLayout::PresFrgVisQueryTagFlush});
inline constexpr uint32_t kDockyardPPPRasterTailHeader =
    sysWord32Mask({DockyardPPPStateHeaderLayout::PsoNpsoCtrl, DockyardPPPStateHeaderLayout::PresWclamp,
                   DockyardPPPStateHeaderLayout::PresPppctrl});
inline constexpr uint32_t kDockyardPPPControlHeader = sysWord32Mask({DockyardPPPStateHeaderLayout::PresPppctrl});
inline constexpr uint32_t kDockyardPPPDepthBoundsHeader = sysWord32Mask({DockyardPPPStateHeaderLayout::PresFrgDboundsAddr});
static_assert(kDockyardPPPPipelineIspHeader == 0x02000062u && kDockyardPPPIspFaceStencilHeader == 0x020000E0u &&
              kDockyardPPPRasterTailHeader == 0x00840002u && kDockyardPPPControlHeader == 0x00800000u &&
              kDockyardPPPDepthBoundsHeader == 0x400u);
// The bits of a vertex program's output-state word that the primitive-state block's first word takes.
inline constexpr uint32_t kDockyardPPPPrimitiveStateProgramBits = 0x0F1C00FFu;

#define DOCKYARD_PPP_PPPCTRL_FIELDS(F) \
    F(Cullmode, 0, 0, 2)               \
    F(Wbuffen, 0, 4, 1)                \
    F(Wclampen, 0, 5, 1)               \
    F(Pretransform, 0, 6, 1)           \
    F(FlatshadeVtx, 0, 7, 2)           \
    F(Drawclippededges, 1, 1, 1)       \
    F(ClipMode, 1, 2, 2)               \
    F(PrimitiveIdPres, 1, 4, 1)        \
    F(MsFsBufferNeeded, 1, 5, 1)       \
    F(PrimMsaa, 1, 7, 1)               \
    F(FrontFaceDir, 2, 0, 1)           \
    F(RasterizerDiscard, 2, 1, 1)
struct DockyardPPPStatePppCtrlLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_PPPCTRL_FIELDS)
};

#define DOCKYARD_PPP_FRG_COMMON_CTL_FIELDS(F) \
    F(FrontFaceDir, 0, 0, 1)                  \
    F(Cullmode, 0, 1, 2)                      \
    F(InBatchWindow, 0, 7, 1)                 \
    F(TagsortFlushCtl, 1, 0, 2)               \
    F(MrcDependency, 1, 2, 2)                 \
    F(TagsortAccumDisable, 1, 5, 1)           \
    F(Visbool, 1, 6, 1)                       \
    F(Vistest, 1, 7, 1)                       \
    F(Scenable, 2, 0, 1)                      \
    F(Dbenable, 2, 1, 1)                      \
    F(FaceStencilPres, 2, 2, 1)               \
    F(TwoSided, 2, 3, 1)                      \
    F(RectWarpDisable, 2, 4, 1)               \
    F(Tagwritedisable, 2, 5, 1)               \
    F(TwoPassFbOpa, 2, 6, 1)                  \
    F(MidRenderCompute, 2, 7, 1)              \
    F(Dboenable, 3, 0, 1)                     \
    F(SampleMaskSelect, 3, 1, 1)              \
    F(TriMergeDisable, 3, 2, 1)               \
    F(OverlapCheckMode, 3, 3, 1)              \
    F(UscEsl2, 3, 4, 1)                       \
    F(Passtype, 3, 5, 3)
struct DockyardPPPStateFrgCommonCtlLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_FRG_COMMON_CTL_FIELDS)
};

// Front and back faces have the same layout.
#define DOCKYARD_PPP_FRG_FACE_CTL_FIELDS(F) \
    F(Sref, 0, 0, 8)                        \
    F(Pointlinewidth, 1, 0, 10)             \
    F(FillModeOverride, 2, 2, 2)            \
    F(Linefilllastpixel, 2, 4, 1)           \
    F(Dwritedisable, 2, 5, 1)               \
    F(FsDepthDirQual, 2, 6, 2)              \
    F(Dcmpmode, 3, 0, 3)                    \
    F(Objtype, 3, 4, 4)
struct DockyardPPPStateFrgFaceCtlLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_FRG_FACE_CTL_FIELDS)
};

#define DOCKYARD_PPP_FRG_FACE_STENCIL_FIELDS(F) \
    F(Swmask, 0, 0, 8)                          \
    F(Scmpmask, 1, 0, 8)                        \
    F(Sop3, 2, 0, 3)                            \
    F(Sop2, 2, 3, 3)                            \
    F(Sop1, 2, 6, 3)                            \
    F(Scmpmode, 3, 1, 3)
struct DockyardPPPStateFrgFaceStencilLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_FRG_FACE_STENCIL_FIELDS)
};
// The face words of no depth-stencil state, where passes, pipelines and driver blocks start: depth
// writes off with the depth compare "always" (7); the stencil compare "always" (7), nothing written.
inline constexpr uint32_t kDockyardPPPDefaultFaceCtl = sysWord32With(
    sysWord32With(0, DockyardPPPStateFrgFaceCtlLayout::Dwritedisable, 1), DockyardPPPStateFrgFaceCtlLayout::Dcmpmode, 7);
inline constexpr uint32_t kDockyardPPPDefaultFaceStencil = sysWord32With(0, DockyardPPPStateFrgFaceStencilLayout::Scmpmode, 7);
static_assert(kDockyardPPPDefaultFaceCtl == 0x07200000u && kDockyardPPPDefaultFaceStencil == 0x0E000000u);

#define DOCKYARD_PPP_FRG_VIS_QUERY_TAG_FLUSH_FIELDS(F) \
    F(TagsortFlushData, 0, 0, 17)                      \
    F(VisQueryIndex, 2, 1, 15)
struct DockyardPPPStateFrgVisQueryTagFlushLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_FRG_VIS_QUERY_TAG_FLUSH_FIELDS)
};

// A region clip (scissor) word pair: a rectangle in units of 32 pixels, its last tile inclusive.
#define DOCKYARD_PPP_REGION_CLIP_FIELDS(F) \
    F(x1Tile, 0, 0, 10)                    \
    F(x0Tile, 2, 0, 10)                    \
    F(enable, 3, 7, 1)                     \
    F(y1Tile, 4, 0, 10)                    \
    F(y0Tile, 6, 0, 10)
struct DockyardPPPRegionClipLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_REGION_CLIP_FIELDS)
};

// The word before the viewport transforms: bit 0 the viewport-overlap flag; the other bits belong to
// the clip-rectangle state.
#define DOCKYARD_PPP_VIEWPORT_FLAGS_FIELDS(F) F(overlapFlag, 0, 0, 1)
struct DockyardPPPViewportFlagsLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_VIEWPORT_FLAGS_FIELDS)
};

// One viewport as the hardware takes it: x + w / 2, w / 2, y + h / 2, -(h / 2), near, far - near
// (single-precision bit patterns).
#define DOCKYARD_PPP_VIEWPORT_TRANSFORM_FIELDS(F) \
    F(xOffset, 0, 0, 32)                          \
    F(halfWidth, 4, 0, 32)                        \
    F(yOffset, 8, 0, 32)                          \
    F(negHalfHeight, 12, 0, 32)                   \
    F(zNear, 16, 0, 32)                           \
    F(depthRange, 20, 0, 32)
struct DockyardPPPViewportTransformLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_VIEWPORT_TRANSFORM_FIELDS)
};

// An address word pair of the depth-bias, scissor and depth-bounds tables: address bits 32-47 in bits
// 16-31 of the first word, bits 2-31 in the second.
#define DOCKYARD_PPP_ADDRESS_PAIR_FIELDS(F) \
    F(addressHigh, 2, 0, 16)                \
    F(addressLow, 4, 2, 30)
struct DockyardPPPStateAddressPairLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_ADDRESS_PAIR_FIELDS)
};

// ---- compute control stream (CDM) -----------------------------------------------------------------

// Kinds of CDM tokens: bits 28-31 of the first word. Launch words (instance tokens) start with a
// template word whose bits 29-31 are clear (bit 28 marks the indirect thread form).
#define DOCKYARD_CDM_TOKEN_KIND_FIELDS(F) F(kind, 3, 4, 4)
struct DockyardCDMTokenKindLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(DOCKYARD_CDM_TOKEN_KIND_FIELDS)
};
enum DockyardCDMTokenKind : uint32_t {
    kDockyardCDMStreamLink = 2,
    kDockyardCDMEnd = 4,
    kDockyardCDMControl = 6,
    kDockyardCDMSubstreamSelect = 0xa,
};

// A stream link continues the stream at a target GPU address; the form with host pointer also carries
// the CPU address of the target for the driver.
#define DOCKYARD_CDM_STREAM_LINK_FIELDS(F) \
    F(addressHigh, 0, 0, 16)               \
    F(tokenKind, 0, 28, 4)                 \
    F(addressLow, 4, 0, 32)                \
    F(hostPointer, 8, 0, 64)
struct DockyardCDMStreamLinkLayout {
    static constexpr size_t kSize = 16;
    static constexpr size_t kSizeWithoutHostPointer = 8;
    static constexpr uint32_t kKind = kDockyardCDMStreamLink;
    SYS_RECORD_FIELDS(DOCKYARD_CDM_STREAM_LINK_FIELDS)
};

// The substream select (and the sequence marker of a buffer change): bits 0-2 the substream + 1.
#define DOCKYARD_CDM_SEQUENCE_MARKER_FIELDS(F) \
    F(sequence, 0, 0, 3)                       \
    F(tokenKind, 0, 28, 4)
struct DockyardCDMSequenceMarkerLayout {
    static constexpr size_t kSize = 4;
    static constexpr uint32_t kKind = kDockyardCDMSubstreamSelect;
    SYS_RECORD_FIELDS(DOCKYARD_CDM_SEQUENCE_MARKER_FIELDS)
};

// Calls and returns of the compute control stream: a call runs the words at its target until a return
// word, then continues after the call.
#define DOCKYARD_CDM_CALL_FIELDS(F) \
    F(targetHigh, 0, 0, 16)         \
    F(tokenKind, 0, 28, 4)          \
    F(targetLow, 4, 0, 32)
struct DockyardCDMCallLayout {
    static constexpr size_t kSize = 8;
    static constexpr uint32_t kKind = 3;
    SYS_RECORD_FIELDS(DOCKYARD_CDM_CALL_FIELDS)
};
#define DOCKYARD_CDM_RETURN_FIELDS(F) F(tokenKind, 0, 28, 4)
struct DockyardCDMReturnLayout {
    static constexpr size_t kSize = 4;
    static constexpr uint32_t kKind = 8;
    SYS_RECORD_FIELDS(DOCKYARD_CDM_RETURN_FIELDS)
};

// One-word control words of kind 6: barriers (0x60000160 and the synchronising 0x600201FE), the barrier
// companion 0x60000502, progress signals and waits, no-op 0x60000000 and the cache words. `operation`
// is the word's low ten bits, which tell these apart; `synchronising` (bit 17) marks the synchronising
// barrier.
#define DOCKYARD_CDM_CONTROL_FIELDS(F) \
    F(operation, 0, 0, 10)             \
    F(visibility, 1, 2, 1)             \
    F(barrierFlag11, 1, 3, 1)          \
    F(barrierFlush, 1, 4, 1)           \
    F(synchronising, 2, 1, 1)          \
    F(waitSubstream, 2, 2, 3)          \
    F(signalValue, 2, 5, 8)            \
    F(tokenKind, 3, 4, 4)
struct DockyardCDMControlLayout {
    static constexpr size_t kSize = 4;
    static constexpr uint32_t kNoop = 0x60000000u;
    SYS_RECORD_FIELDS(DOCKYARD_CDM_CONTROL_FIELDS)
};

// The launch words of one kernel (instance token). Words 0-3 are common to the four forms: the
// template's first word (with the form bits), the template's word 1 beside bits 38-47 of the state-load
// program's address, bits 6-37 of that address, and the threadgroup distribution beside the template's
// word 3. The direct forms (10 words) then carry the grid (threadgroups times threads per threadgroup,
// or threads per grid) and the threads per threadgroup; the indirect forms the indirect argument address
// and, for threadgroups (9 words), the threads per threadgroup; the indirect thread form has 6 words.
#define DOCKYARD_CDM_INSTANCE_COMMON_FIELDS(F) \
    F(template0, 0, 0, 27)                     \
    F(indirectThreadgroups, 3, 3, 1)           \
    F(indirectThreads, 3, 4, 1)                \
    F(tokenKind, 3, 5, 3)                      \
    F(template1, 4, 0, 22)                     \
    F(programAddressHigh, 6, 6, 10)            \
    F(programAddressLow, 8, 0, 32)             \
    F(distribution, 12, 0, 6)                  \
    F(template3, 12, 6, 26)
#define DOCKYARD_CDM_INSTANCE_DIRECT_FIELDS(F) \
    DOCKYARD_CDM_INSTANCE_COMMON_FIELDS(F)     \
    F(gridX, 16, 0, 32)                        \
    F(gridY, 20, 0, 32)                        \
    F(gridZ, 24, 0, 32)                        \
    F(threadsX, 28, 0, 11)                     \
    F(threadsY, 32, 0, 11)                     \
    F(threadsZ, 36, 0, 11)
struct DockyardCDMInstanceDirectLayout {
    static constexpr size_t kSize = 40;
    SYS_RECORD_FIELDS(DOCKYARD_CDM_INSTANCE_DIRECT_FIELDS)
};
#define DOCKYARD_CDM_INSTANCE_INDIRECT_THREADGROUPS_FIELDS(F) \
    DOCKYARD_CDM_INSTANCE_COMMON_FIELDS(F)                    \
    F(indirectAddressHigh, 16, 0, 16)                         \
    F(templateIndirectField, 18, 0, 16)                       \
    F(indirectAddressLow, 20, 0, 32)                          \
    F(threadsX, 24, 0, 11)                                    \
    F(threadsY, 28, 0, 11)                                    \
    F(threadsZ, 32, 0, 11)
struct DockyardCDMInstanceIndirectThreadgroupsLayout {
    static constexpr size_t kSize = 36;
    SYS_RECORD_FIELDS(DOCKYARD_CDM_INSTANCE_INDIRECT_THREADGROUPS_FIELDS)
};
#define DOCKYARD_CDM_INSTANCE_INDIRECT_THREADS_FIELDS(F) \
    DOCKYARD_CDM_INSTANCE_COMMON_FIELDS(F)               \
    F(indirectAddressHigh, 16, 0, 16)                    \
    F(templateIndirectField, 18, 0, 16)                  \
    F(indirectAddressLow, 20, 0, 32)
struct DockyardCDMInstanceIndirectThreadsLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(DOCKYARD_CDM_INSTANCE_INDIRECT_THREADS_FIELDS)
};

// ---- render pass prologue blocks ----
// The PPP blocks every render kick's vertex control stream starts with: a 24-byte block of six fixed
// words, then two 132-byte blocks, each a header word and 32 zero words.
#define DOCKYARD_PPP_KICK_PROLOGUE_FIELDS(F) \
    F(word0, 0, 0, 32)                       \
    F(word1, 4, 0, 32)                       \
    F(word2, 8, 0, 32)                       \
    F(word3, 12, 0, 32)                      \
    F(word4, 16, 0, 32)                      \
    F(word5, 20, 0, 32)
struct DockyardPPPKickPrologueLayout {
    static constexpr size_t kSize = 24;
    static constexpr uint32_t kWords[6] = {1, 0x7aa, 0xe2e00000, 0xf0c00000, 0x23020, 0x1ffff};
    SYS_RECORD_FIELDS(DOCKYARD_PPP_KICK_PROLOGUE_FIELDS)
};
#define DOCKYARD_PPP_KICK_ZERO_BLOCK_FIELDS(F) F(header, 0, 0, 32)
struct DockyardPPPKickZeroBlockLayout {
    static constexpr size_t kSize = 132;
    static constexpr uint32_t kFirstHeader = 0x13d03762, kSecondHeader = 0x13d03760;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_KICK_ZERO_BLOCK_FIELDS)
};

// The depth-store stall block's PPP state after its viewport: an 8-byte word, a 20-byte block carrying
// the low and high halves of the workaround program's word (masked), and a 28-byte block of fixed words.
#define DOCKYARD_PPP_STALL_WORD_FIELDS(F) F(word, 0, 0, 64)
struct DockyardPPPStallWordLayout {
    static constexpr size_t kSize = 8;
    static constexpr uint64_t kWord = 0x48000800000ull;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_STALL_WORD_FIELDS)
};
#define DOCKYARD_PPP_STALL_PROGRAM_FIELDS(F) \
    F(header, 0, 0, 32)                      \
    F(programLow, 4, 0, 32)                  \
    F(word2, 8, 0, 32)                       \
    F(word3, 12, 0, 32)                      \
    F(programHigh, 16, 0, 32)
struct DockyardPPPStallProgramLayout {
    static constexpr size_t kSize = 20;
    static constexpr uint32_t kHeader = kDockyardPPPPipelineIspHeader, kProgramLowMask = 0xe6600000, kProgramLowBits = 0x200,
                              kWord2 = kDockyardPPPDefaultFaceCtl, kWord3 = kDockyardPPPDefaultFaceCtl, kProgramHighMask = 0x1ffff;
    SYS_RECORD_FIELDS(DOCKYARD_PPP_STALL_PROGRAM_FIELDS)
};
#define DOCKYARD_PPP_STALL_STATE_FIELDS(F) \
    F(word0, 0, 0, 32)                     \
    F(word1, 4, 0, 32)                     \
    F(word2, 8, 0, 32)                     \
    F(word3, 12, 0, 32)                    \
    F(word4, 16, 0, 32)                    \
    F(word5, 20, 0, 32)                    \
    F(word6, 24, 0, 32)
struct DockyardPPPStallStateLayout {
    static constexpr size_t kSize = 28;
    static constexpr uint32_t kWords[7] = {kDockyardPPPIspFaceStencilHeader, 0x200, 0x7200f00, 0x7200f00,
                                           kDockyardPPPDefaultFaceStencil, kDockyardPPPDefaultFaceStencil, 0};
    SYS_RECORD_FIELDS(DOCKYARD_PPP_STALL_STATE_FIELDS)
};
// The control word of the stall block's draw: the primitive table's entry of a direct triangle draw.
inline constexpr uint32_t kDockyardVDMStallDrawControl = 0x61c40900;
