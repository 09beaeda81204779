// The empty-pass conversion: a pass that drew nothing exists only for its load and store actions, so its
// end clears the attachments by point draws of the fast-clear vertex program instead of a tiled render.
#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_telemetry.h"
#include "isa/control_stream_tokens.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/trace.h"
#include "programs/blit_program_variants.h"
#include "programs/driver_program_keys.h"
#include "render/framebuffer.h"
#include "render/render_context.h"
#include "submission/tarna_fence_list.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"

namespace Tarn {

namespace {

using R = DockyardRenderCommandLayout;

constexpr uint32_t kTraceRenderFastClear = 608;
// Kick flag of a converted pass (low half of the combined barrier word).
constexpr uint64_t kKickFlagFastClear = 0x10;
// Usage of an attachment a fast clear writes, and of a driver program's allocations.
constexpr uint32_t kUsageClearedAttachment = 3, kUsageDriverProgram = 0x80;
// Room of the five state pointers, and the state records' raster and face words.
constexpr uint64_t kFastClearStateVDMBytes = 40;
constexpr uint32_t kFastClearRaster = 0x47200000, kFastClearFace = 0x07E00F00;
// The generic variant's key word.
constexpr uint32_t kFastClearGenericKey = 6;
// The clear's argument block in pool 3.
constexpr uint64_t kFastClearArgumentBytes = 48, kFastClearArgumentAlignment = 16;
// The point draw and the barrier after the clears.
constexpr uint32_t kFastClearDrawControl = 0x61C40000, kFastClearBarrierCode = 0x182;
// The ray-tracing payload word of a converted pass's two halves.
constexpr uint32_t kFastClearPayloadWord = 8;

uint32_t ceilDiv32(uint32_t a, uint32_t b)
{
    return b ? (a + b - 1) / b : a;
}

// The generic draw's point count of a plane: its level counted in macroblocks, rounded up to an even
// count in both directions, a quarter of them (at least one point: (max(m, 7)) >> 2).
uint32_t genericClearPoints(const HAL300::Texture& texture, uint32_t level, uint32_t plane, uint32_t tileWidth,
                            uint32_t tileHeight)
{
    uint32_t mbw = tileWidth ? tileWidth : 1, mbh = tileHeight ? tileHeight : 1;
    if (const CompressionMetadataGen2* meta = texture.getCompressionMetadata()) {
        const uint32_t p = std::min<uint32_t>(plane, 1);
        if (meta->macroblockWidth[p]) mbw = meta->macroblockWidth[p];
        if (meta->macroblockHeight[p]) mbh = meta->macroblockHeight[p];
    }
    const uint32_t shift = std::min<uint32_t>(level, 31);
    const uint32_t w = std::max<uint32_t>(texture.width >> shift, 1), h = std::max<uint32_t>(texture.height >> shift, 1);
    const uint64_t across = ceilDiv32(w, mbw), down = ceilDiv32(h, mbh);
    const uint64_t m = ((across + 1) & ~uint64_t{1}) * ((down + 1) & ~uint64_t{1});
    return static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(m, 7) >> 2, 0xFFFFFFFFu));
}

}  // namespace

template <class Policy>
void RenderContext<Policy>::convertEmptyPassToFastClear()
{
    // Trace, telemetry, the kick flag.
    traceRenderEvent(kTraceRenderFastClear, 0, 0);
    if (TarnATelemetry* telemetry = device->_impl->_telemetry.get())
        telemetry->addCount(TelemetryCount::FastClearRenderReplacementCount);
    kickFlags |= kKickFlagFastClear;
    convertedToFastClear = true;

    // The attachments to clear, in entry order (colour, depth, stencil), and their argument blocks.
    Framebuffer::FastClearConfig config;
    framebuffer->populateFastClearConfig(&config);
    struct Plane {
        const HAL300::Texture* texture;
        uint32_t level, plane;
        uint64_t argumentAddress;
        uint64_t levelAddress;  // of the cleared level and slice in the plane
    };
    std::vector<Plane> planes;
    // A plane to clear: its allocation and companions (usage 3), its argument block with the clear bytes.
    auto placePlane = [&](const Framebuffer::FastClearConfig::AttachmentConfig& e, const HAL300::Texture* texture,
                          uint32_t slice, uint32_t level, uint32_t depthPlane, const FramebufferResourceReference& ref,
                          uint32_t plane) {
        HAL300::Framebuffer::addAttachmentGPUResources(resourceList, ref, kUsageClearedAttachment, kUsageClearedAttachment);
        uint64_t address = 0;
        uint8_t* block = dataBufferAllocator.allocate(kPoolVertexInline, kFastClearArgumentBytes, kFastClearArgumentAlignment, &address);
        if (!block) return false;
        // Project choice: the argument block's contents (clear value, plane address, extent) belong to
        // the blit dispatch's fast-clear set-up; until it is placed the block holds the clear bytes only.
        std::memset(block, 0, kFastClearArgumentBytes);
        e.makeClearBytes(block);
        const uint64_t levelAddress = texture->getGPUVirtualAddress(slice, texture->baseLevel + level, depthPlane, plane);
        planes.push_back({texture, level, plane, address, levelAddress});
        return true;
    };
    // An entry clears its attachment and, when it has one, its resolve target.
    auto place = [&](const Framebuffer::FastClearConfig::AttachmentConfig& e) {
        using F = Framebuffer::FastClearConfig;
        if (!e.texture) return true;
        if (!placePlane(e, e.texture, e.slice, e.level, e.depthPlane, e.resourceRef, e.getTexturePlane(F::kAttachment)))
            return false;
        return !e.resolveTexture || placePlane(e, e.resolveTexture, e.resolveSlice, e.resolveLevel, e.resolveDepthPlane,
                                               e.resolveResourceRef, e.getTexturePlane(F::kResolveTarget));
    };
    bool placed = true;
    for (uint32_t i = 0; i < std::min<uint32_t>(config.count, 8); ++i) placed = placed && place(config.colors[i]);
    placed = placed && place(config.depth) && place(config.stencil);

    // The state records of the clear draws.
    placed = placed && reserveVDMWithLink(kFastClearStateVDMBytes) && emitDriverDrawState(kFastClearRaster, kFastClearFace, 0);
    if (!placed) {
        voidKick("the fast clears do not fit into their data buffers");
        return;
    }

    // The generic fast-clear vertex program through the device's blit-program variants.
    BlitVertexFastClearProgramKey key;
    key.value = kFastClearGenericKey;
    const HAL300::BlitVertexFastClearProgramVariant* program = nullptr;
    if (!planes.empty()) {
        program = device->_impl->findOrCreateBlitProgramVariant(key);
        if (program)
            for (const GantryKilnResource* r : program->heapResources)
                if (r) GantryResourceListAddResource(resourceList, &r->_res, kUsageDriverProgram);
    }

    // Per plane the program with its two arguments (the plane's argument block and its cleared level),
    // then its point draw; a device without the program (no compiler) draws without it. Project choice:
    // the draws of the per-texel-size variants need the blit dispatch's texel sizes and work factors, so
    // every plane is cleared by the generic variant's draw alone.
    for (const Plane& p : planes) {
        if (program) {
            uint64_t table[2] = {p.argumentAddress, p.levelAddress};
            if (!uscStateLoader.emitVertexProgramVariantAndArguments(dataBufferAllocator, program, table).emitted) {
                voidKick("the fast clears' program does not fit into its data buffers");
                return;
            }
        }
        const uint32_t points = genericClearPoints(*p.texture, p.level, p.plane, framebuffer->tileWidth, framebuffer->tileHeight);
        const VDMDirectDraw draw = vdmDirectDraw(kFastClearDrawControl, points, 1, 0);
        uint8_t* out = dataBufferAllocator.allocate(kPoolVDM, DockyardVDMDirectDrawLayout::kSize, 8);
        if (!out) {
            voidKick("the fast clears do not fit into their data buffers");
            return;
        }
        std::memcpy(out, draw.bytes, DockyardVDMDirectDrawLayout::kSize);
        ++drawRecordCount;
        passPrimitiveCount += points;
    }

    // The barrier after the clears; a full resource list loses the clears.
    SysRecord<DockyardVDMControlLayout> barrier;
    barrier.set(DockyardVDMControlLayout::code, kFastClearBarrierCode);
    barrier.set(DockyardVDMControlLayout::kind, kDockyardVDMControl);
    uint8_t* out = dataBufferAllocator.allocate(kPoolVDM, 2 * DockyardVDMControlLayout::kSize, 4);
    if (!out) {
        voidKick("the fast clears do not fit into their data buffers");
        return;
    }
    std::memcpy(out, barrier.bytes, DockyardVDMControlLayout::kSize);
    if (resourceList && resourceList->entries.size() >= resourceList->capacity) voidKick("the kick's resource list is full");

    // The record of a converted pass, then the end word.
    TarnRenderCommandRec* rec = renderCommand;
    for (const SysRecordField& f : {R::fragmentSkipRender, R::fastClearConvertedTiling, R::fastClearConverted, R::freshKickEndsPass})
        rec->set(f, 1);
    for (const SysRecordField& f : {R::taRateMapParameter0, R::taRateMapParameter1, R::taRateMapAxisX, R::taRateMapAxisY,
                                    R::taRateMapBlockAddress, R::taRateMapFlags, R::renderWord221})
        rec->set(f, 0);
    for (size_t offset : {R::kVertexRayTracingOffset, R::kFragmentRayTracingOffset})
        sysRecordSet(std::span<uint8_t>(rec->record() + offset, DockyardRenderRayTracingLayout::kSize),
                     DockyardRenderRayTracingLayout::payloadSize, kFastClearPayloadWord);
    const uint32_t end = streamEndWord();
    std::memcpy(out + DockyardVDMControlLayout::kSize, &end, sizeof end);

    // The fences: the fragment lists join the vertex lists; the fast clears run in the vertex half.
    auto combined = [](std::unique_ptr<FenceList>& vertex, const std::unique_ptr<FenceList>& fragment) -> FenceList* {
        if (!vertex) return fragment.get();
        if (fragment) {
            vertex->merge(fragment.get());
            fragment->clear();
        }
        return vertex.get();
    };
    FenceList* waits = combined(vertexWaitFences, fragmentWaitFences);
    FenceList* updates = combined(vertexUpdateFences, fragmentUpdateFences);
    if (FenceEncoder::encode(sidebandAllocator, true, streamCommand, waits, updates, nullptr, nullptr))
        telemetryWords[1] |= uint64_t{1} << 18;
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
