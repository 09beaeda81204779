// The records of the kernel command stream, described once for the driver that writes them, the
// stand-in kernel that keeps them and the tools and tests that decode them. Every record starts with
// a u32 type and a u32 size (header included); the next record starts at the record's start plus its
// size. Types 0 to 12 are the platform's own; the driver writes the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/system/record_fields.h"

enum DockyardCommandRecordType : uint32_t {
    kDockyardRecordPlatformLast = 12,
    kDockyardRecordEventWaitPlatform = 3,  // the platform's wait for a shared event
    kDockyardRecordEventSignalPlatform = 4,  // the platform's signal of a shared event
    kDockyardRecordLateEventSignalPlatform = 5,  // the platform's signal of a late-evaluated event
    kDockyardRecordLateEventWaitPlatform = 6,  // the platform's wait for a late-evaluated event
    kDockyardRecordEventWaitTimeoutPlatform = 7,  // the platform's wait for a shared event, with a time-out
    kDockyardRecordEventSignalAgentPlatform = 8,  // the platform's signal of a shared event to some agents
    kDockyardRecordSparseMappingUpdate = 16,
    kDockyardRecordSparseMappingCopy = 17,
    kDockyardRecordDriverCommand = 0x10000,
    kDockyardRecordResourceGroupDrop = 0x10002,
    kDockyardRecordDashboardFinalize = 0x10003,
    kDockyardRecordEventWait = 0x10004,
};

// Kinds of driver command records (one record per kick).
enum DockyardDriverCommandKind : uint32_t {
    kDockyardKickRender = 1,
    kDockyardKickFastRender = 2,
    kDockyardKickCompute = 3,
    kDockyardKickMachineLearning = 6,
};

// The header every record starts with.
#define DOCKYARD_RECORD_HEADER_FIELDS(F) \
    F(type, 0, 0, 32)                    \
    F(size, 4, 0, 32)
struct DockyardRecordHeaderLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_RECORD_HEADER_FIELDS)
};

// ---- driver command record (0x10000) -------------------------------------------------------------

// The 200-byte common header of a driver command record. Bytes 8 to 135 hold the encoder's label
// (NUL-terminated, at most 127 characters). The kind's body follows at 200; a resource-group section
// may follow the body, at 200 + bodySize.
#define DOCKYARD_DRIVER_COMMAND_FIELDS(F) \
    DOCKYARD_RECORD_HEADER_FIELDS(F)      \
    F(flags, 136, 0, 32)                  \
    F(skip, 140, 0, 32)                   \
    F(fenceBlockSize, 144, 0, 32)         \
    F(fenceBlockOffset, 148, 0, 32)       \
    F(resourceGroupBytes, 152, 0, 32)     \
    F(timestampBlockSize, 156, 0, 32)     \
    F(timestampBlockOffset, 160, 0, 32)   \
    F(bodySize, 164, 0, 32)               \
    F(kind, 168, 0, 32)                   \
    F(backAfterStages, 172, 0, 32)        \
    F(backBeforeStages, 176, 0, 32)       \
    F(frontAfterStages, 180, 0, 32)       \
    F(frontBeforeStages, 184, 0, 32)      \
    F(barrierFlags, 188, 0, 64)
struct DockyardDriverCommandLayout {
    static constexpr size_t kSize = 200;
    static constexpr size_t kHeaderSize = 200;
    static constexpr size_t kLabelOffset = 8;
    static constexpr size_t kLabelCapacity = 128;
    // The flag of the record that took the command buffer's pending marker.
    static constexpr uint32_t kFlagPendingMarker = 4;
    SYS_RECORD_FIELDS(DOCKYARD_DRIVER_COMMAND_FIELDS)
};

// Record sizes and body sizes per kind.
inline constexpr uint32_t kDockyardRenderCommandSize = 2712;
inline constexpr uint32_t kDockyardFastRenderCommandSize = 1368;
inline constexpr uint32_t kDockyardComputeCommandSize = 816;
inline constexpr uint32_t kDockyardMachineLearningCommandSize = 224;

// The pass's memory as the framebuffer describes it in a render kick (record offsets; the TA part's
// offset X lies at 200 + X, the 3D part's at 920 + X). The rasterization-rate words of the TA part:
// two parameter words, the per-axis words, the block address and the flag byte.
#define DOCKYARD_RENDER_TA_PASS_FIELDS(F)  \
    F(taRateMapParameter0, 696, 0, 64)     \
    F(taRateMapParameter1, 704, 0, 64)     \
    F(taRateMapAxisX, 712, 0, 64)          \
    F(taRateMapAxisY, 720, 0, 64)          \
    F(taRateMapBlockAddress, 728, 0, 64)   \
    F(taRateMapFlags, 744, 0, 8)
// The 3D part: the layer-mask address, the depth/stencil load/store (ZLS) area (the register block's
// control and sparse words, its default values and extent, then per plane and direction the address,
// level-offset, stride, metadata-address and metadata-stride words), the clear values, the load/store
// flag word, the second copy of the load addresses, the rate-map words and the pass's work flags.
#define DOCKYARD_RENDER_3D_PASS_FIELDS(F)      \
    F(layerMaskAddress, 1160, 0, 64)           \
    F(zlsControl, 1168, 0, 64)                 \
    F(zlsSparse, 1176, 0, 64)                  \
    F(zlsDefaults, 1184, 0, 64)                \
    F(zlsExtent, 1192, 0, 64)                  \
    F(zlsDepthLoadAddress, 1200, 0, 64)        \
    F(zlsDepthLoadLevelOffset, 1208, 0, 64)    \
    F(zlsDepthLoadStride, 1216, 0, 64)         \
    F(zlsDepthLoadMetadata, 1224, 0, 64)       \
    F(zlsDepthLoadMetadataStride, 1232, 0, 64) \
    F(zlsDepthStoreAddress, 1240, 0, 64)       \
    F(zlsDepthStoreLevelOffset, 1248, 0, 64)   \
    F(zlsDepthStoreStride, 1256, 0, 64)        \
    F(zlsDepthStoreMetadata, 1264, 0, 64)      \
    F(zlsDepthStoreMetadataStride, 1272, 0, 64) \
    F(zlsStencilLoadAddress, 1280, 0, 64)      \
    F(zlsStencilLoadLevelOffset, 1288, 0, 64)  \
    F(zlsStencilLoadStride, 1296, 0, 64)       \
    F(zlsStencilLoadMetadata, 1304, 0, 64)     \
    F(zlsStencilLoadMetadataStride, 1312, 0, 64) \
    F(zlsStencilStoreAddress, 1320, 0, 64)     \
    F(zlsStencilStoreLevelOffset, 1328, 0, 64) \
    F(zlsStencilStoreStride, 1336, 0, 64)      \
    F(zlsStencilStoreMetadata, 1344, 0, 64)    \
    F(zlsStencilStoreMetadataStride, 1352, 0, 64) \
    F(clearDepth, 1792, 0, 32)                 \
    F(clearStencil, 1796, 0, 32)               \
    F(fragmentWord370, 1800, 0, 40)            \
    F(passIsSplit, 1811, 0, 8)                 \
    F(clearDepthIsInteger, 1814, 0, 8)         \
    F(zlsLoadFlag, 1820, 0, 32)                \
    F(zlsDepthLoadAddressCopy, 2160, 0, 64)    \
    F(zlsDepthLoadMetadataCopy, 2168, 0, 64)   \
    F(zlsStencilLoadAddressCopy, 2176, 0, 64)  \
    F(zlsStencilLoadMetadataCopy, 2184, 0, 64) \
    F(zlsDepthLoadLevelOffsetCopy, 2192, 0, 64) \
    F(zlsStencilLoadLevelOffsetCopy, 2200, 0, 64) \
    F(beginClears, 2208, 0, 8)                 \
    F(needsResolveCommand, 2209, 0, 8)         \
    F(colorWorkSkipped, 2210, 0, 8)            \
    F(depthWorkSkipped, 2211, 0, 8)            \
    F(stencilWorkSkipped, 2212, 0, 8)          \
    F(rateMapParameter0, 2224, 0, 64)          \
    F(rateMapParameter1, 2232, 0, 64)          \
    F(rateMapArgumentAddress, 2240, 0, 64)     \
    F(endOfPassWork, 2280, 0, 8)

// The words a render kick carries besides the framebuffer's: the pass's geometry, tables, control and
// flag bytes, counter sampling and user draw tokens (record offsets; the comment gives the offset inside
// the render part, which starts at 200). Words whose meaning the hardware description leaves open are
// named after their offset.
#define DOCKYARD_RENDER_KICK_FIELDS(F) \
    F(renderWord0b8, 384, 0, 64) /* 0xb8 */ \
    F(renderWord0c0, 392, 0, 32) /* 0xc0 */ \
    F(perCoreGroupBlockAddress, 752, 0, 64) /* 0x228 */ \
    F(perCoreGroupBlockPresent, 760, 0, 32) /* 0x230 */ \
    F(vertexBarrierCount, 764, 0, 32) /* 0x234 */ \
    F(vdmKickSlotFlags, 768, 0, 32) /* 0x238 */ \
    F(tilingSkipRender, 772, 0, 8) /* 0x23c */ \
    F(tilingByte23e, 774, 0, 8) /* 0x23e */ \
    F(tilingRecordFlags, 775, 0, 8) /* 0x23f */ \
    F(tilingMemoryless, 776, 0, 8) /* 0x240 */ \
    F(geometryStageUsed, 777, 0, 8) /* 0x241 */ \
    F(tilingRecordFlags2, 778, 0, 8) /* 0x242 */ \
    F(noStoreActions, 779, 0, 8) /* 0x243 */ \
    F(fastClearConverted, 781, 0, 8) /* 0x245 */ \
    F(renderByte246, 782, 0, 8) /* 0x246 */ \
    F(primitiveCountExact, 783, 0, 8) /* 0x247 */ \
    F(renderByte248, 784, 0, 8) /* 0x248 */ \
    F(fastClearConvertedTiling, 785, 0, 8) /* 0x249 */ \
    F(vertexSampleBufferID, 788, 0, 32) /* 0x24c */ \
    F(vertexSampleStart, 792, 0, 32) /* 0x250 */ \
    F(vertexSampleEnd, 796, 0, 32) /* 0x254 */ \
    F(renderWord258, 800, 0, 32) /* 0x258 */ \
    F(scissorTableAddress, 1144, 0, 64) /* 0x3b0 */ \
    F(depthBiasTableAddress, 1152, 0, 64) /* 0x3b8 */ \
    F(renderAreaControl, 1368, 0, 64) /* 0x490 */ \
    F(renderAreaXEnd, 1376, 0, 16) /* 0x498 */ \
    F(renderAreaXStart, 1378, 0, 16) /* 0x49a */ \
    F(renderAreaYEnd, 1380, 0, 16) /* 0x49c */ \
    F(renderAreaYStart, 1382, 0, 16) /* 0x49e */ \
    F(renderWord4a0, 1384, 0, 64) /* 0x4a0 */ \
    /* pipeline binding: the flag bytes the bound stages OR in and the context's two pass words */ \
    F(geometryRecordFlags, 787, 0, 8) /* 0x24b */ \
    F(bindingPassWord32, 1408, 0, 32) /* 0x4b8 */ \
    F(bindingPassWord64, 1416, 0, 64) /* 0x4c0 */ \
    F(fragmentRecordFlags3, 1816, 0, 8) /* 0x650 */ \
    F(fragmentRuntimeFlags, 2260, 0, 8) /* 0x80c */ \
    /* end of pipeline binding */ \
    F(loadsAttachments, 1805, 0, 8) /* 0x645 */ \
    F(fragmentSkipRender, 1806, 0, 8) /* 0x646 */ \
    F(fragmentByte647, 1807, 0, 8) /* 0x647 */ \
    F(fragmentRecordFlags, 1808, 0, 8) /* 0x648 */ \
    F(framebufferFlag64c, 1812, 0, 8) /* 0x64c */ \
    F(fastClearToBlackEOT, 1813, 0, 8) /* 0x64d */ \
    F(renderByte64f, 1815, 0, 8) /* 0x64f */ \
    F(fragmentSampleBufferID, 1824, 0, 32) /* 0x658 */ \
    F(fragmentSampleStart, 1828, 0, 32) /* 0x65c */ \
    F(fragmentSampleEnd, 1832, 0, 32) /* 0x660 */ \
    F(visibilityResultAddress, 1928, 0, 64) /* 0x6c0 */ \
    F(fragmentMemoryless, 2216, 0, 8) /* 0x7e0 */ \
    F(pdmKickSlotFlags, 2256, 0, 32) /* 0x808 */ \
    F(userDrawTokenFirst, 2264, 0, 32) /* 0x810 */ \
    F(userDrawTokenValid, 2268, 0, 8) /* 0x814 */ \
    F(userDrawTokenWord, 2272, 0, 64) /* 0x818 */ \
    F(textureLayoutHint0, 2281, 0, 8) /* 0x821 */ \
    F(textureLayoutHint1, 2282, 0, 8) /* 0x822 */ \
    F(renderWord828, 2288, 0, 64) /* 0x828 */ \
    F(framebufferWidth, 2312, 0, 32) /* 0x840 */ \
    F(framebufferHeight, 2316, 0, 32) /* 0x844 */ \
    F(sampleCount, 2320, 0, 32) /* 0x848 */ \
    F(samplePosition0X, 2324, 0, 32) /* 0x84c */ \
    F(samplePosition0Y, 2328, 0, 32) /* 0x850 */ \
    F(samplePosition1X, 2332, 0, 32) /* 0x854 */ \
    F(samplePosition1Y, 2336, 0, 32) /* 0x858 */ \
    F(samplePosition2X, 2340, 0, 32) /* 0x85c */ \
    F(samplePosition2Y, 2344, 0, 32) /* 0x860 */ \
    F(samplePosition3X, 2348, 0, 32) /* 0x864 */ \
    F(samplePosition3Y, 2352, 0, 32) /* 0x868 */ \
    F(samplePosition4X, 2356, 0, 32) /* 0x86c */ \
    F(samplePosition4Y, 2360, 0, 32) /* 0x870 */ \
    F(samplePosition5X, 2364, 0, 32) /* 0x874 */ \
    F(samplePosition5Y, 2368, 0, 32) /* 0x878 */ \
    F(samplePosition6X, 2372, 0, 32) /* 0x87c */ \
    F(samplePosition6Y, 2376, 0, 32) /* 0x880 */ \
    F(samplePosition7X, 2380, 0, 32) /* 0x884 */ \
    F(samplePosition7Y, 2384, 0, 32) /* 0x888 */ \
    F(framebufferWord88c, 2388, 0, 32) /* 0x88c */ \
    F(tileWidth, 2392, 0, 32) /* 0x890 */ \
    F(tileHeight, 2396, 0, 32) /* 0x894 */ \
    F(framebufferWord898, 2400, 0, 32) /* 0x898 */ \
    F(framebufferWord89c, 2404, 0, 32) /* 0x89c */ \
    F(framebufferWord8a0, 2408, 0, 32) /* 0x8a0 */ \
    F(framebufferWordsPresent, 2412, 0, 8) /* 0x8a4 */ \
    F(freshKickEndsPass, 2424, 0, 8) /* 0x8b0 */ \
    /* The driver programs' words of the render USC state loader: the tile-load, tile-store and second */ \
    /* tile-store pairs of the pass start and of partial renders, and the tile-storage word. A resolve */ \
    /* command's three pairs are the first three (its 3D part's 0xa0, 0xc0 and 0xd0). */ \
    F(backgroundObjectWord0, 1080, 0, 64) /* 0x370 */ \
    F(backgroundObjectWord1, 1088, 0, 64) /* 0x378 */ \
    F(endOfTileWord0, 1112, 0, 64) /* 0x390 */ \
    F(endOfTileWord1, 1120, 0, 64) /* 0x398 */ \
    F(endOfTile2Word0, 1128, 0, 64) /* 0x3a0 */ \
    F(endOfTile2Word1, 1136, 0, 64) /* 0x3a8 */ \
    F(tileStorageWord, 1360, 0, 64) /* 0x488 */ \
    F(partialBackgroundObjectWord0, 1968, 0, 64) /* 0x6e8 */ \
    F(partialBackgroundObjectWord1, 1976, 0, 64) /* 0x6f0 */ \
    F(partialEndOfTileWord0, 2000, 0, 64) /* 0x708 */ \
    F(partialEndOfTileWord1, 2008, 0, 64) /* 0x710 */ \
    F(partialEndOfTile2Word0, 2016, 0, 64) /* 0x718 */ \
    F(partialEndOfTile2Word1, 2024, 0, 64) /* 0x720 */ \
    /* pass lifecycle: the rest of the u64 at 0x220 (zeroed by a fast-clear pass) and byte 0x19c */ \
    F(renderWord221, 745, 0, 56) /* 0x221 */ \
    F(renderByte19c, 612, 0, 8) /* 0x19c */

// The TA blit command's words of a render kick that no render pass writes (record offsets; the
// comment gives the offset in the render part): a TA flag byte, the TA and 3D traversal depths.
#define DOCKYARD_RENDER_TA_BLIT_FIELDS(F) \
    F(tilingByte24a, 786, 0, 8) /* 0x24a */ \
    F(tilingWord2bc, 900, 0, 32) /* 0x2bc */ \
    F(fragmentWord6ac, 1908, 0, 32) /* 0x6ac */
// The TA blit command copies the 48 bytes of register words the framebuffer writes from render-part
// 848 to render-part 1736.
struct DockyardRenderTABlitCopy {
    static constexpr size_t kSource = 200 + 848, kTarget = 200 + 1736, kBytes = 48;
};

// ---- draw emission ----
// The words of a render kick that the pass's draws write (record offsets; the comment gives the offset
// in the render part): the vertex flag byte, the sampler pool's GPU address and its count word.
#define DOCKYARD_RENDER_DRAW_EMISSION_FIELDS(F) \
    F(vertexFlagByte, 780, 0, 8) /* 0x244 */ \
    F(samplerPoolAddress, 2296, 0, 64) /* 0x830 */ \
    F(samplerPoolCount, 2304, 0, 32) /* 0x838 */
// ---- end of draw emission ----

// A render kick: the header, the GPU address of the kick's first vertex control-stream word (the
// body's first word), the context-switch save-area words and the words the kernel reads to
// continue one render pass into the next (byte offsets from the record start).
#define DOCKYARD_RENDER_COMMAND_FIELDS(F) \
    DOCKYARD_DRIVER_COMMAND_FIELDS(F)     \
    F(controlStreamAddress, 200, 0, 64)   \
    F(renderSaveAreaSplit, 296, 0, 64)    \
    F(renderSaveArea, 304, 0, 64)         \
    F(continueAllowed, 804, 0, 8)         \
    F(continuesPrevious, 805, 0, 8)       \
    F(continuedByNext, 806, 0, 8)         \
    F(continueDigest0, 807, 0, 64)        \
    F(continueDigest1, 815, 0, 64)        \
    F(continueDigest2, 823, 0, 64)        \
    F(continueDigest3, 831, 0, 64)        \
    F(renderUSCSaveArea, 1392, 0, 64)     \
    F(attachmentMask0, 1840, 0, 10)     \
    F(attachmentMask10, 1840, 10, 10)   \
    F(attachmentMask20, 1840, 20, 10)    \
    F(attachmentMask30, 1840, 30, 10)  \
    F(attachmentMask40, 1840, 40, 10)   \
    DOCKYARD_RENDER_TA_PASS_FIELDS(F)   \
    DOCKYARD_RENDER_3D_PASS_FIELDS(F)   \
    DOCKYARD_RENDER_KICK_FIELDS(F)      \
    DOCKYARD_RENDER_DRAW_EMISSION_FIELDS(F) \
    DOCKYARD_RENDER_TA_BLIT_FIELDS(F)
struct DockyardRenderCommandLayout {
    static constexpr size_t kSize = kDockyardRenderCommandSize;
    // The render part of the body starts at 200 with its tiling (TA) part; its 3D part starts at 920.
    static constexpr size_t kRenderPartOffset = 200, kTAPartOffset = 200, k3DPartOffset = 920;
    static constexpr size_t kDigestOffset = 807;
    static constexpr size_t kDigestSize = 32;
    static constexpr size_t kAttachmentActionWordOffset = 1840;
    // The UMA spill descriptors of the tiling (vertex) and fragment halves, and their ray-tracing blocks.
    static constexpr size_t kVertexUMADescriptorOffset = 200 + 0x140, kFragmentUMADescriptorOffset = 200 + 0x550;
    static constexpr size_t kVertexRayTracingOffset = 200 + 0x280, kFragmentRayTracingOffset = 200 + 0x670;
    SYS_RECORD_FIELDS(DOCKYARD_RENDER_COMMAND_FIELDS)
};
static_assert(sysRecordFieldsValid(DockyardRenderCommandLayout::fields, DockyardRenderCommandLayout::kSize));
static_assert(DockyardRenderCommandLayout::zlsControl.byteOffset == DockyardRenderCommandLayout::k3DPartOffset + 0xf8);
static_assert(DockyardRenderCommandLayout::attachmentMask0.byteOffset == DockyardRenderCommandLayout::k3DPartOffset + 0x398);
static_assert(DockyardRenderCommandLayout::endOfPassWork.byteOffset == DockyardRenderCommandLayout::kRenderPartOffset + 0x820);
static_assert(DockyardRenderCommandLayout::taRateMapFlags.byteOffset == DockyardRenderCommandLayout::kTAPartOffset + 0x220);

// The ray-tracing block of one half of a render kick: where the driver's intersection table lies (its
// first element, 64-byte aligned, with the present bit 51; its size as elements of 128 bytes in bits 7-24
// with bits 30-31 set), the intersection program heap's base and its chunk's size in 16 KiB units, the
// table's two default-entry words, the SCS section-10 end, the payload stride, and the SCS layout's ray
// groups ("enable"), traversal depth ("size") and instance levels ("count").
#define DOCKYARD_RENDER_RAY_TRACING_FIELDS(F) \
    F(tableAddress, 0, 6, 42)                 \
    F(tablePresent, 6, 3, 1)                  \
    F(tableElementCount, 8, 7, 18)            \
    F(tableSizeFlags, 11, 6, 2)               \
    F(slotAddress, 16, 6, 42)                 \
    F(slotSize16K, 24, 0, 25)                 \
    F(tableWord0, 32, 0, 64)                  \
    F(tableWord1, 40, 0, 64)                  \
    F(scsSection10End, 48, 0, 32)             \
    F(payloadStride, 52, 0, 32)               \
    F(payloadEnable, 56, 0, 32)               \
    F(payloadSize, 60, 0, 32)                 \
    F(payloadCount, 64, 0, 32)
struct DockyardRenderRayTracingLayout {
    static constexpr size_t kSize = 68;
    // The payload-size word of a half that asks for no payload.
    static constexpr uint32_t kNoPayload = 8;
    static constexpr uint32_t kTableSizeFlags = 3;
    SYS_RECORD_FIELDS(DOCKYARD_RENDER_RAY_TRACING_FIELDS)
};

// The words of the depth/stencil load/store (ZLS) area, each described as an 8-byte record.
// Control word: depth-only pass (bit 0), per direction the sparse and compression-metadata bits of each
// plane, the load and store enables, and the resolve filter codes.
#define DOCKYARD_ZLS_CONTROL_FIELDS(F)  \
    F(depthOnlyPass, 0, 0, 1)            \
    F(sparseDepthLoad, 0, 1, 1)          \
    F(depthMetadataLoad, 0, 2, 1)        \
    F(sparseStencilLoad, 0, 3, 1)        \
    F(stencilMetadataLoad, 0, 4, 1)      \
    F(sparseDepthStore, 0, 5, 1)         \
    F(depthMetadataStore, 0, 6, 1)       \
    F(sparseStencilStore, 0, 7, 1)       \
    F(stencilMetadataStore, 1, 0, 1)     \
    F(stencilLoadEnable, 1, 6, 1)        \
    F(depthLoadEnable, 1, 7, 1)          \
    F(stencilStoreEnable, 2, 2, 1)       \
    F(depthStoreEnable, 2, 3, 1)         \
    F(stencilResolveFilter, 7, 0, 2)     \
    F(depthResolveFilter, 7, 2, 2)
struct DockyardZlsControlLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_ZLS_CONTROL_FIELDS)
};
// Sparse word: per plane its sparse bits, page-size codes (bytes 0 and 2 depth, 1 and 3 stencil) and the
// marks of a sparse plane whose load is skipped.
#define DOCKYARD_ZLS_SPARSE_FIELDS(F) \
    F(depthSparse0, 0, 0, 1)          \
    F(depthPageCode0, 0, 2, 2)        \
    F(depthSparse4, 0, 4, 1)          \
    F(depthSparse5, 0, 5, 1)          \
    F(depthLoadSkipped, 0, 6, 1)      \
    F(stencilSparse8, 1, 0, 1)        \
    F(stencilPageCode8, 1, 2, 2)      \
    F(stencilSparse12, 1, 4, 1)       \
    F(stencilSparse13, 1, 5, 1)       \
    F(stencilLoadSkipped, 1, 6, 1)    \
    F(depthSparse16, 2, 0, 1)         \
    F(depthPageCode16, 2, 2, 2)       \
    F(stencilSparse24, 3, 0, 1)       \
    F(stencilPageCode24, 3, 2, 2)
struct DockyardZlsSparseLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_ZLS_SPARSE_FIELDS)
};
// Extent of the depth (else stencil) level, sizes minus one.
#define DOCKYARD_ZLS_EXTENT_FIELDS(F) \
    F(widthMinus1, 0, 0, 15)          \
    F(heightMinus1, 2, 0, 15)
struct DockyardZlsExtentLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_ZLS_EXTENT_FIELDS)
};
// A base-address word: bits 7-47 of the address; the bits around it belong to other fields.
#define DOCKYARD_ZLS_ADDRESS_FIELDS(F) F(address128, 0, 7, 41)
struct DockyardZlsAddressLayout {
    static constexpr size_t kSize = 8;
    static constexpr uint32_t kShift = 7;
    SYS_RECORD_FIELDS(DOCKYARD_ZLS_ADDRESS_FIELDS)
};
// A layer-stride word: the layer size in units (128 bytes, or 16 KiB when `largeUnits`) minus one; 19
// bits for stencil layers, 21 for depth layers and metadata.
#define DOCKYARD_ZLS_STRIDE_FIELDS(F) \
    F(largeUnits, 0, 0, 1)            \
    F(unitsMinus1, 1, 6, 21)
struct DockyardZlsStrideLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_ZLS_STRIDE_FIELDS)
};
#define DOCKYARD_ZLS_STENCIL_STRIDE_FIELDS(F) \
    F(largeUnits, 0, 0, 1)                    \
    F(unitsMinus1, 1, 6, 19)
struct DockyardZlsStencilStrideLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_ZLS_STENCIL_STRIDE_FIELDS)
};
// The default values of sparse planes: the depth value's 32 bits and the stencil byte.
#define DOCKYARD_ZLS_DEFAULTS_FIELDS(F) \
    F(depthDefault, 0, 0, 32)           \
    F(stencilDefault, 4, 0, 8)
struct DockyardZlsDefaultsLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_ZLS_DEFAULTS_FIELDS)
};
// Render-area control word of a render kick (0x490). Bits 14 and 20 are always set; bit 15 when no
// variable-rate map warps the pass, bit 18 when the framebuffer has its flag word, bit 0 when the pass
// drew few primitives, all counted exactly; bit 16 once a draw sent wide lines with the depth compare
// "never" (project name: the bit has none of its own).
#define DOCKYARD_RENDER_AREA_CONTROL_FIELDS(F) \
    F(fewExactPrimitives, 0, 0, 1)             \
    F(alwaysLow, 1, 6, 1)                      \
    F(noVariableRates, 1, 7, 1)                \
    F(wideLinesDepthNever, 2, 0, 1)            \
    F(framebufferFlag, 2, 2, 1)                \
    F(alwaysHigh, 2, 4, 1)
struct DockyardRenderAreaControlLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_RENDER_AREA_CONTROL_FIELDS)
};
// The bit a draw with wide lines and the depth compare "never" sets in the word.
inline constexpr uint64_t kDockyardRenderAreaWideLinesBit = uint64_t{1} << DockyardRenderAreaControlLayout::wideLinesDepthNever.firstBit();
static_assert(DockyardRenderAreaControlLayout::alwaysLow.firstBit() == 14 &&
              DockyardRenderAreaControlLayout::noVariableRates.firstBit() == 15 &&
              DockyardRenderAreaControlLayout::wideLinesDepthNever.firstBit() == 16 &&
              DockyardRenderAreaControlLayout::framebufferFlag.firstBit() == 18 &&
              DockyardRenderAreaControlLayout::alwaysHigh.firstBit() == 20);
static_assert(DockyardZlsControlLayout::depthLoadEnable.firstBit() == 15 &&
              DockyardZlsControlLayout::depthStoreEnable.firstBit() == 19 &&
              DockyardZlsControlLayout::stencilResolveFilter.firstBit() == 56);
static_assert(DockyardZlsStrideLayout::unitsMinus1.firstBit() == 14);

// ---- blit render commands: the words the blit encoder's fast 2D and TA commands write ----
// The leading 3D-command part the blit state loader fills (offsets from the part's start): the tile-load
// program's two words, the tile-store program's two words and their copy, the tile-storage command word.
// A render kick has the part at 920 (the same bits as its backgroundObjectWord0 ... tileStorageWord), a
// blit's fast-render command at 200.
#define DOCKYARD_BLIT_3D_PART_FIELDS(F)  \
    F(backgroundObjectWord0, 160, 0, 64) \
    F(backgroundObjectWord1, 168, 0, 64) \
    F(endOfTileWord0, 192, 0, 64)        \
    F(endOfTileWord1, 200, 0, 64)        \
    F(endOfTile2Word0, 208, 0, 64)       \
    F(endOfTile2Word1, 216, 0, 64)       \
    F(tileStorageWord, 440, 0, 64)
struct DockyardBlit3DPartLayout {
    static constexpr size_t kSize = 448;
    SYS_RECORD_FIELDS(DOCKYARD_BLIT_3D_PART_FIELDS)
};
static_assert(DockyardBlit3DPartLayout::backgroundObjectWord0.byteOffset + DockyardRenderCommandLayout::k3DPartOffset ==
              DockyardRenderCommandLayout::backgroundObjectWord0.byteOffset);
static_assert(DockyardBlit3DPartLayout::endOfTile2Word1.byteOffset + DockyardRenderCommandLayout::k3DPartOffset ==
              DockyardRenderCommandLayout::endOfTile2Word1.byteOffset);
static_assert(DockyardBlit3DPartLayout::tileStorageWord.byteOffset + DockyardRenderCommandLayout::k3DPartOffset ==
              DockyardRenderCommandLayout::tileStorageWord.byteOffset);

// A counter filter's batch range as one 64-bit word: the first and the last batch.
#define DOCKYARD_COUNTER_FILTER_RANGE_FIELDS(F) F(firstBatch, 0, 0, 32) F(lastBatch, 4, 0, 32)
struct DockyardCounterFilterRangeLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_COUNTER_FILTER_RANGE_FIELDS)
};

// The fast-render command (kernel command kind 2): the depth copy and the depth/stencil resolve after a
// render pass, and the blit encoder's fast 2D commands. One layout for all of them: the 200-byte header,
// then the 1168-byte sub-record from record offset 200 (record offsets below; the comment gives the
// sub-record offset). The sub-record begins with the 3D part a render kick has at 920
// (`Tarn3DCommandCommonRec`): the layer mask, the depth/stencil load/store area, the driver programs'
// words and the tile-storage word at the same part offsets. Then the render-area control and split words
// (0x104000, 0x100000), the context-switch save area, the USC spill descriptor (0x280), the clear depth
// value, the store-control word (the clear stencil value with its flags for the commands after a pass),
// the framebuffer word and flag, the cache flag bytes, the load flag, counter samples of the fragment
// stage, a traversal depth, the control-stream block's address (0 for the commands after a pass), the
// counter filter (for the commands after a pass: the sampling identifier, its flag and the batch range),
// the render-target block over the framebuffer's geometry (rectangle origin, size, sample count, the
// eight sample positions, the framebuffer configuration word, the tile size) and the closing flag byte.
// The field names are the blits', which brought most of them.
#define DOCKYARD_FAST_RENDER_COMMAND_FIELDS(F) \
    DOCKYARD_DRIVER_COMMAND_FIELDS(F) \
    F(fastBackgroundObjectWord0, 360, 0, 64) /* 0xa0 */ \
    F(fastBackgroundObjectWord1, 368, 0, 64) \
    F(fastEndOfTileWord0, 392, 0, 64) /* 0xc0 */ \
    F(fastEndOfTileWord1, 400, 0, 64) \
    F(fastEndOfTile2Word0, 408, 0, 64) /* 0xd0 */ \
    F(fastEndOfTile2Word1, 416, 0, 64) \
    F(fastLayerMaskAddress, 440, 0, 64) /* 0xf0 */ \
    F(fastZlsControl, 448, 0, 64) /* 0xf8 */ \
    F(fastZlsSparse, 456, 0, 64) /* 0x100 */ \
    F(fastZlsDefaults, 464, 0, 64) /* 0x108 */ \
    F(fastZlsExtent, 472, 0, 64) /* 0x110 */ \
    F(fastZlsDepthLoadAddress, 480, 0, 64) /* 0x118 */ \
    F(fastZlsDepthLoadLevelOffset, 488, 0, 64) \
    F(fastZlsDepthLoadStride, 496, 0, 64) \
    F(fastZlsDepthLoadMetadata, 504, 0, 64) \
    F(fastZlsDepthLoadMetadataStride, 512, 0, 64) \
    F(fastZlsDepthStoreAddress, 520, 0, 64) /* 0x140 */ \
    F(fastZlsDepthStoreLevelOffset, 528, 0, 64) \
    F(fastZlsDepthStoreStride, 536, 0, 64) \
    F(fastZlsDepthStoreMetadata, 544, 0, 64) \
    F(fastZlsDepthStoreMetadataStride, 552, 0, 64) \
    F(fastZlsStencilLoadAddress, 560, 0, 64) /* 0x168 */ \
    F(fastZlsStencilLoadLevelOffset, 568, 0, 64) \
    F(fastZlsStencilLoadStride, 576, 0, 64) \
    F(fastZlsStencilLoadMetadata, 584, 0, 64) \
    F(fastZlsStencilLoadMetadataStride, 592, 0, 64) \
    F(fastZlsStencilStoreAddress, 600, 0, 64) /* 0x190 */ \
    F(fastZlsStencilStoreLevelOffset, 608, 0, 64) \
    F(fastZlsStencilStoreStride, 616, 0, 64) \
    F(fastZlsStencilStoreMetadata, 624, 0, 64) \
    F(fastZlsStencilStoreMetadataStride, 632, 0, 64) \
    F(fastTileStorageWord, 640, 0, 64) /* 0x1b8 */ \
    F(blitWord1c0, 648, 0, 64) /* 0x1c0 */ \
    F(blitWord1d0, 664, 0, 64) /* 0x1d0 */ \
    F(fastRenderUSCSaveArea, 672, 0, 64) /* 0x1d8 */ \
    F(fastClearDepth, 1072, 0, 32) /* 0x368 */ \
    F(blitStoreControl, 1076, 0, 32) /* 0x36c */ \
    F(blitFramebufferWord, 1080, 0, 32) /* 0x370 */ \
    F(blitInvalidateCaches, 1092, 0, 8) /* 0x37c */ \
    F(blitFlushCaches, 1093, 0, 8) /* 0x37d */ \
    F(blitFramebufferFlag, 1094, 0, 8) /* 0x37e */ \
    F(fastZlsLoadFlag, 1100, 0, 32) /* 0x384 */ \
    F(blitSampleBufferID, 1104, 0, 32) /* 0x388 */ \
    F(blitSampleStart, 1108, 0, 32) /* 0x38c */ \
    F(blitSampleEnd, 1112, 0, 32) /* 0x390 */ \
    F(blitTraversalDepth, 1188, 0, 32) /* 0x3dc */ \
    F(blitControlStreamAddress, 1208, 0, 64) /* 0x3f0 */ \
    F(blitCounterFilterWord, 1216, 0, 32) /* 0x3f8 */ \
    F(blitCounterFilterByte, 1220, 0, 8) /* 0x3fc */ \
    F(blitCounterFilterFirst, 1224, 0, 32) /* 0x400 */ \
    F(blitCounterFilterLast, 1228, 0, 32) /* 0x404 */ \
    F(blitWord410, 1240, 0, 64) /* 0x410 */ \
    F(blitRectangleX, 1264, 0, 32) /* 0x428 */ \
    F(blitRectangleY, 1268, 0, 32) /* 0x42c */ \
    F(blitWidth, 1272, 0, 32) /* 0x430 */ \
    F(blitHeight, 1276, 0, 32) /* 0x434 */ \
    F(blitSampleCount, 1280, 0, 32) /* 0x438 */ \
    F(blitSamplePosition0X, 1284, 0, 32) F(blitSamplePosition0Y, 1288, 0, 32) \
    F(blitSamplePosition1X, 1292, 0, 32) F(blitSamplePosition1Y, 1296, 0, 32) \
    F(blitSamplePosition2X, 1300, 0, 32) F(blitSamplePosition2Y, 1304, 0, 32) \
    F(blitSamplePosition3X, 1308, 0, 32) F(blitSamplePosition3Y, 1312, 0, 32) \
    F(blitSamplePosition4X, 1316, 0, 32) F(blitSamplePosition4Y, 1320, 0, 32) \
    F(blitSamplePosition5X, 1324, 0, 32) F(blitSamplePosition5Y, 1328, 0, 32) \
    F(blitSamplePosition6X, 1332, 0, 32) F(blitSamplePosition6Y, 1336, 0, 32) \
    F(blitSamplePosition7X, 1340, 0, 32) F(blitSamplePosition7Y, 1344, 0, 32) \
    F(blitGeometryWord, 1348, 0, 32) /* 0x47c */ \
    F(blitTileWidth, 1352, 0, 32) /* 0x480 */ \
    F(blitTileHeight, 1356, 0, 32) /* 0x484 */ \
    F(blitByte48c, 1364, 0, 8) /* 0x48c */
struct DockyardFastRenderCommandLayout {
    static constexpr size_t kSize = kDockyardFastRenderCommandSize;
    static constexpr size_t kPayloadOffset = 200;
    static constexpr uint32_t kPayloadSize = 0x490;
    static constexpr size_t kUMADescriptorOffset = 200 + 0x280;
    static constexpr size_t k3DPartOffset = 200;
    SYS_RECORD_FIELDS(DOCKYARD_FAST_RENDER_COMMAND_FIELDS)
};
using DockyardFastRenderBlitLayout = DockyardFastRenderCommandLayout;
static_assert(sysRecordFieldsValid(DockyardFastRenderCommandLayout::fields, DockyardFastRenderCommandLayout::kSize));
static_assert(DockyardFastRenderCommandLayout::kPayloadOffset + DockyardFastRenderCommandLayout::kPayloadSize ==
              kDockyardFastRenderCommandSize);
// The sub-record's 3D part lies where a render kick's lies, 720 bytes earlier.
inline constexpr uint32_t kDockyardFastRender3DShift =
    DockyardRenderCommandLayout::k3DPartOffset - DockyardFastRenderCommandLayout::k3DPartOffset;
static_assert(DockyardFastRenderCommandLayout::fastZlsControl.byteOffset + kDockyardFastRender3DShift ==
              DockyardRenderCommandLayout::zlsControl.byteOffset);
static_assert(DockyardFastRenderCommandLayout::fastZlsStencilStoreMetadataStride.byteOffset + kDockyardFastRender3DShift ==
              DockyardRenderCommandLayout::zlsStencilStoreMetadataStride.byteOffset);
static_assert(DockyardFastRenderCommandLayout::fastLayerMaskAddress.byteOffset + kDockyardFastRender3DShift ==
              DockyardRenderCommandLayout::layerMaskAddress.byteOffset);
static_assert(DockyardFastRenderCommandLayout::fastBackgroundObjectWord0.byteOffset + kDockyardFastRender3DShift ==
              DockyardRenderCommandLayout::backgroundObjectWord0.byteOffset);
static_assert(DockyardFastRenderCommandLayout::fastEndOfTile2Word1.byteOffset + kDockyardFastRender3DShift ==
              DockyardRenderCommandLayout::endOfTile2Word1.byteOffset);
static_assert(DockyardFastRenderCommandLayout::fastTileStorageWord.byteOffset + kDockyardFastRender3DShift ==
              DockyardRenderCommandLayout::tileStorageWord.byteOffset);
static_assert(DockyardFastRenderCommandLayout::fastClearDepth.byteOffset + kDockyardFastRender3DShift ==
              DockyardRenderCommandLayout::clearDepth.byteOffset);
static_assert(DockyardFastRenderCommandLayout::blitStoreControl.byteOffset + kDockyardFastRender3DShift ==
              DockyardRenderCommandLayout::clearStencil.byteOffset);
static_assert(DockyardFastRenderCommandLayout::fastZlsLoadFlag.byteOffset + kDockyardFastRender3DShift ==
              DockyardRenderCommandLayout::zlsLoadFlag.byteOffset);
// ---- end of blit render commands ----

// The shader-core private (spill) memory a kick needs, part of a kick's body: the minimum and ideal
// private memory in bytes, the pages required, the page-directory sizes packed beside a fixed code,
// the stack terms and the directory total. Offsets from the descriptor's start; bits 6 to 27 of the
// u32 at 34 are cleared by the driver and the others kept.
#define DOCKYARD_UMA_DESCRIPTOR_FIELDS(F) \
    F(minimumPrivateBytes, 0, 0, 64)      \
    F(idealPrivateBytes, 8, 0, 64)        \
    F(pagesRequired, 16, 0, 64)           \
    F(clearedBits34, 34, 6, 22)           \
    F(directoryCode, 40, 0, 10)           \
    F(directoryPages0, 41, 2, 8)          \
    F(directoryPages1, 42, 2, 4)          \
    F(directoryPages2, 42, 6, 2)          \
    F(directoryPages3, 43, 0, 8)          \
    F(directoryPages4, 44, 0, 8)          \
    F(directoryReserved, 45, 0, 24)       \
    F(stackEntryCount, 48, 0, 32)         \
    F(stackSize, 52, 0, 32)               \
    F(stackMaximum, 56, 0, 32)            \
    F(stackTotal, 60, 0, 32)              \
    F(directoryTotal, 64, 0, 32)          \
    F(reserved68, 68, 0, 16)
struct DockyardUMADescriptorLayout {
    static constexpr size_t kSize = 72;
    static constexpr uint64_t kDirectoryCode = 0x14b;
    SYS_RECORD_FIELDS(DOCKYARD_UMA_DESCRIPTOR_FIELDS)
};
static_assert(DockyardUMADescriptorLayout::directoryPages0.firstBit() == 40 * 8 + 10);
static_assert(DockyardUMADescriptorLayout::directoryPages4.firstBit() == 40 * 8 + 32);

// A compute kick: the 200-byte header and the 616-byte compute command (`TarnComputeCommandRec`) from
// record offset 200; the comments give the offset inside the compute command. The control stream's
// first word and its terminator, the save area, four scratch words, the sampler heap, trace and
// counter-filter words, the UMA descriptor at 0x150, the substream and ray-tracing words, the launch
// bytes, the counter sampling words and the dispatch kind.
inline constexpr uint32_t kDockyardComputeUMADescriptorOffset = 200 + 336;
inline constexpr uint32_t kDockyardComputeHardwareCommandSize = 616;
#define DOCKYARD_COMPUTE_COMMAND_FIELDS(F) \
    DOCKYARD_DRIVER_COMMAND_FIELDS(F)      \
    F(controlStreamAddress, 200, 0, 64) /* 0x000 */ \
    F(computeSaveArea, 288, 0, 64) /* 0x058 */ \
    F(terminatorAddress, 296, 0, 64) /* 0x060 */ \
    F(computeWord068, 304, 0, 64) /* 0x068 */ \
    F(scratchWord0, 312, 0, 64) /* 0x070 */ \
    F(scratchWord1, 320, 0, 64) /* 0x078 */ \
    F(scratchWord2, 328, 0, 64) /* 0x080 */ \
    F(scratchWord3, 336, 0, 64) /* 0x088 */ \
    F(computeWord090, 344, 0, 32) /* 0x090 */ \
    F(samplerHeapAddress, 352, 0, 64) /* 0x098 */ \
    F(samplerHeapGeneration, 360, 0, 32) /* 0x0a0 */ \
    F(computeWord0a4, 364, 0, 32) /* 0x0a4 */ \
    F(encoderTraceId, 392, 0, 32) /* 0x0c0 */ \
    F(contextByte0c4, 396, 0, 8) /* 0x0c4 */ \
    F(counterFilterFirstBatch, 400, 0, 32) /* 0x0c8 */ \
    F(counterFilterLastBatch, 404, 0, 32) /* 0x0cc */ \
    F(umaMinimumPrivateBytes, 536, 0, 64)  \
    F(umaIdealPrivateBytes, 544, 0, 64)    \
    F(umaPagesRequired, 552, 0, 64)        \
    F(umaDirectoryWord, 576, 0, 64)        \
    F(umaDirectoryTotal, 600, 0, 32)       \
    F(usesSubstreams, 700, 0, 8) /* 0x1f4 */ \
    F(rtIntersectionEntry, 704, 0, 64) /* 0x1f8 */ \
    F(rtIntersectionCount, 712, 0, 64) /* 0x200 */ \
    F(rtTablePoolBase, 720, 0, 64) /* 0x208 */ \
    F(rtChunkWord, 728, 0, 64) /* 0x210 */ \
    F(rtTableWord0, 736, 0, 64) /* 0x218 */ \
    F(rtTableWord1, 744, 0, 64) /* 0x220 */ \
    F(scsSection10End, 752, 0, 32) /* 0x228 */ \
    F(payloadStride, 756, 0, 32) /* 0x22c */ \
    F(scsNumCliques, 760, 0, 32) /* 0x230 */ \
    F(scsTraversalDepth, 764, 0, 32) /* 0x234 */ \
    F(scsMaxInstanceLevels, 768, 0, 32) /* 0x238 */ \
    F(computeHalf248, 784, 0, 16) /* 0x248 */ \
    F(blitPassMarker, 788, 0, 8) /* 0x24c: 1 in the passes of blit encoders */ \
    F(launchByte24a, 786, 0, 8) /* 0x24a */ \
    F(blitBarrierFlushed, 787, 0, 8) /* 0x24b: 1 after a blit followed by a flagged barrier (its closing barrier flushes or adds a control word) */ \
    F(computeByte24d, 789, 0, 8) /* 0x24d */ \
    F(contextByte24e, 790, 0, 8) /* 0x24e */ \
    F(launchByte24f, 791, 0, 8) /* 0x24f */ \
    F(counterHeapResolved, 794, 0, 8) /* 0x252 */ \
    F(sampleBufferID, 796, 0, 32) /* 0x254 */ \
    F(sampleStartIndex, 800, 0, 32) /* 0x258 */ \
    F(sampleEndIndex, 804, 0, 32) /* 0x25c */ \
    F(dispatchKind, 808, 0, 32) /* 0x260 */
struct DockyardComputeCommandLayout {
    static constexpr size_t kSize = kDockyardComputeCommandSize;
    SYS_RECORD_FIELDS(DOCKYARD_COMPUTE_COMMAND_FIELDS)
};
static_assert(DockyardComputeCommandLayout::umaDirectoryWord.byteOffset == kDockyardComputeUMADescriptorOffset + 40);

// A machine-learning kick (kind 6): the header and a 24-byte body with the values and event ports of
// the event it signals and the one it waits for.
#define DOCKYARD_ML_COMMAND_FIELDS(F)  \
    DOCKYARD_DRIVER_COMMAND_FIELDS(F) \
    F(signalValue, 200, 0, 64)        \
    F(waitValue, 208, 0, 64)          \
    F(signalEventPort, 216, 0, 32)    \
    F(waitEventPort, 220, 0, 32)
struct DockyardMLCommandLayout {
    static constexpr size_t kSize = kDockyardMachineLearningCommandSize;
    static constexpr size_t kBodySize = 24;
    SYS_RECORD_FIELDS(DOCKYARD_ML_COMMAND_FIELDS)
};

// The resource-group section appended to a driver command record: its 16-byte head, then g u16 group
// identifiers (highest first), then r write ranges of 24 bytes.
#define DOCKYARD_RESOURCE_GROUP_SECTION_FIELDS(F) \
    F(groupCount, 0, 0, 32)                       \
    F(rangeCount, 4, 0, 32)                       \
    F(ungroupedWrite, 8, 0, 8)
struct DockyardResourceGroupSectionLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(DOCKYARD_RESOURCE_GROUP_SECTION_FIELDS)
};

#define DOCKYARD_WRITE_RANGE_FIELDS(F) \
    F(gpuAddress, 0, 0, 64)            \
    F(kernelId, 8, 0, 32)              \
    F(units, 12, 0, 32)                \
    F(usage, 16, 0, 32)                \
    F(percent, 20, 0, 16)              \
    F(group, 22, 0, 16)
struct DockyardWriteRangeLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(DOCKYARD_WRITE_RANGE_FIELDS)
};

// ---- records the command buffer writes itself ------------------------------------------------------

#define DOCKYARD_RESOURCE_GROUP_DROP_FIELDS(F) \
    DOCKYARD_RECORD_HEADER_FIELDS(F)           \
    F(group, 8, 0, 16)
struct DockyardResourceGroupDropLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(DOCKYARD_RESOURCE_GROUP_DROP_FIELDS)
};

#define DOCKYARD_DASHBOARD_FINALIZE_FIELDS(F) \
    DOCKYARD_RECORD_HEADER_FIELDS(F)          \
    F(value0, 8, 0, 64)                       \
    F(value1, 16, 0, 64)                      \
    F(value2, 24, 0, 64)                      \
    F(value3, 32, 0, 64)                      \
    F(index0, 40, 0, 16)                      \
    F(index1, 42, 0, 16)                      \
    F(index2, 44, 0, 16)                      \
    F(index3, 46, 0, 16)
struct DockyardDashboardFinalizeLayout {
    static constexpr size_t kSize = 48;
    static constexpr uint16_t kNoIndex = 0xffff;
    SYS_RECORD_FIELDS(DOCKYARD_DASHBOARD_FINALIZE_FIELDS)
    static constexpr SysRecordField values[4] = {value0, value1, value2, value3};
    static constexpr SysRecordField indices[4] = {index0, index1, index2, index3};
};

// ---- tier-1 sparse texture mapping records (16 update, 17 copy) ------------------------------------

// The head of both records; `first` and `second` are the heap and texture identifiers of an update,
// the source and destination texture identifiers of a copy. Entries of 16 bytes follow at 20.
#define DOCKYARD_SPARSE_MAPPING_FIELDS(F) \
    DOCKYARD_RECORD_HEADER_FIELDS(F)      \
    F(firstResource, 8, 0, 32)            \
    F(secondResource, 12, 0, 32)          \
    F(entryCount, 16, 0, 32)
struct DockyardSparseMappingLayout {
    static constexpr size_t kSize = 20;
    static constexpr size_t kEntrySize = 16;
    SYS_RECORD_FIELDS(DOCKYARD_SPARSE_MAPPING_FIELDS)
};

#define DOCKYARD_SPARSE_MAPPING_ENTRY_FIELDS(F) \
    F(map, 0, 0, 1)                             \
    F(firstPage, 4, 0, 32)                      \
    F(pageCount, 8, 0, 32)                      \
    F(firstTexturePage, 12, 0, 32)
struct DockyardSparseMappingEntryLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(DOCKYARD_SPARSE_MAPPING_ENTRY_FIELDS)
};

// ---- platform event records (3 wait, 4 signal, 7 and 8) ---------------------------------------------

#define DOCKYARD_EVENT_RECORD_FIELDS(F) \
    DOCKYARD_RECORD_HEADER_FIELDS(F)    \
    F(eventId, 8, 0, 64)                \
    F(value, 16, 0, 64)
struct DockyardEventRecordLayout {
    static constexpr size_t kSize = 24;
    SYS_RECORD_FIELDS(DOCKYARD_EVENT_RECORD_FIELDS)
};
// A wait that gives up after a time-out (7), and a signal that names the agents it is for (8): the same
// record with one more word.
#define DOCKYARD_EVENT_WAIT_TIMEOUT_RECORD_FIELDS(F) \
    DOCKYARD_EVENT_RECORD_FIELDS(F)                  \
    F(timeout, 24, 0, 64)
struct DockyardEventWaitTimeoutRecordLayout {
    static constexpr size_t kSize = 32;
    SYS_RECORD_FIELDS(DOCKYARD_EVENT_WAIT_TIMEOUT_RECORD_FIELDS)
};
#define DOCKYARD_EVENT_SIGNAL_AGENT_RECORD_FIELDS(F) \
    DOCKYARD_EVENT_RECORD_FIELDS(F)                  \
    F(agentMask, 24, 0, 64)
struct DockyardEventSignalAgentRecordLayout {
    static constexpr size_t kSize = 32;
    SYS_RECORD_FIELDS(DOCKYARD_EVENT_SIGNAL_AGENT_RECORD_FIELDS)
};

// ---- late-evaluated events (0x10004 and the platform's 5 and 6) -------------------------------------

// A wait: the record header, then the kernel's wait arguments as the event fills them: the event's
// name, the wait time-out and the value to wait for. The driver's events write type 0x10004, the
// platform's own type 6.
#define DOCKYARD_LATE_EVENT_WAIT_FIELDS(F) \
    DOCKYARD_RECORD_HEADER_FIELDS(F)       \
    F(eventName, 8, 0, 32)                 \
    F(timeout, 12, 0, 32)                  \
    F(value, 16, 0, 64)
struct DockyardLateEventWaitLayout {
    static constexpr size_t kSize = 24;
    static constexpr size_t kArgumentsOffset = 8;
    SYS_RECORD_FIELDS(DOCKYARD_LATE_EVENT_WAIT_FIELDS)
};
// The wait arguments alone (what the event fills), offsets from their start.
#define DOCKYARD_WAIT_EVENT_ARGS_FIELDS(F) \
    F(eventName, 0, 0, 32)                 \
    F(timeout, 4, 0, 32)                   \
    F(value, 8, 0, 64)
struct DockyardWaitEventArgsLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(DOCKYARD_WAIT_EVENT_ARGS_FIELDS)
};
// A signal (type 5): the header, then the event's name and the value it takes when the work completes.
#define DOCKYARD_LATE_EVENT_SIGNAL_FIELDS(F) \
    DOCKYARD_RECORD_HEADER_FIELDS(F)         \
    F(eventName, 8, 0, 32)                   \
    F(reserved, 12, 0, 32)                   \
    F(value, 16, 0, 64)
struct DockyardLateEventSignalLayout {
    static constexpr size_t kSize = 24;
    static constexpr size_t kArgumentsOffset = 8;
    SYS_RECORD_FIELDS(DOCKYARD_LATE_EVENT_SIGNAL_FIELDS)
};
#define DOCKYARD_SIGNAL_EVENT_ARGS_FIELDS(F) \
    F(eventName, 0, 0, 32)                   \
    F(reserved, 4, 0, 32)                    \
    F(value, 8, 0, 64)
struct DockyardSignalEventArgsLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(DOCKYARD_SIGNAL_EVENT_ARGS_FIELDS)
};

// ---- sideband blocks -------------------------------------------------------------------------------

// The fence block of a kick (alignment 1): four u32 list counts (first wait, second wait, first
// update, second update), then the u16 identifiers of the lists in that order, each ascending. Its
// size is ((2n + 7) rounded down to 8) + 16 for n identifiers.
#define DOCKYARD_FENCE_BLOCK_FIELDS(F) \
    F(waitCount1, 0, 0, 32)            \
    F(waitCount2, 4, 0, 32)            \
    F(updateCount1, 8, 0, 32)          \
    F(updateCount2, 12, 0, 32)
struct DockyardFenceBlockLayout {
    static constexpr size_t kSize = 16;
    static constexpr uint64_t blockSize(uint64_t identifiers) { return ((2 * identifiers + 7) & ~uint64_t{7}) + kSize; }
    SYS_RECORD_FIELDS(DOCKYARD_FENCE_BLOCK_FIELDS)
};
static_assert(DockyardFenceBlockLayout::blockSize(1) == 24 && DockyardFenceBlockLayout::blockSize(4) == 24);

// The timestamp block of a kick: four u32 list counts, then an 8-byte entry per sample.
#define DOCKYARD_TIMESTAMP_BLOCK_FIELDS(F) \
    F(count1, 0, 0, 32)                    \
    F(count2, 4, 0, 32)                    \
    F(count3, 8, 0, 32)                    \
    F(count4, 12, 0, 32)
struct DockyardTimestampBlockLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(DOCKYARD_TIMESTAMP_BLOCK_FIELDS)
};
#define DOCKYARD_TIMESTAMP_ENTRY_FIELDS(F) \
    F(resourceId, 0, 0, 32)                \
    F(sampleIndex, 4, 0, 32)
struct DockyardTimestampEntryLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_TIMESTAMP_ENTRY_FIELDS)
};

// ---- the status (debug) buffer ---------------------------------------------------------------------

// Filled by the GPU and the kernel after a command buffer that asked for encoder execution status:
// a u32 entry count, then from byte 8 one u64 entry per reported kick.
#define DOCKYARD_STATUS_ENTRY_FIELDS(F) \
    F(encoderId, 0, 0, 57)              \
    F(kickStatus, 7, 1, 2)
struct DockyardStatusEntryLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(DOCKYARD_STATUS_ENTRY_FIELDS)
};
inline constexpr size_t kDockyardStatusBufferEntriesOffset = 8;

// ---- decoding ------------------------------------------------------------------------------------

// The field table that describes a record of the stream: the kind's table for driver command records,
// the record's own for the others, the header for records the table does not know.
std::span<const SysRecordField> DockyardCommandRecordFields(std::span<const uint8_t> record);
// A name for a record type ("driver command", "resource-group drop", ...; "platform" for 0 to 12).
std::string_view DockyardCommandRecordTypeName(uint32_t type);
// The label of a driver command record (empty when the record is too short or has none).
std::string_view DockyardDriverCommandLabel(std::span<const uint8_t> record);
