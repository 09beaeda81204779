// The empty-pass conversion: a pass that drew nothing exists only for its load and store actions, so its
// end clears the attachments by point draws of the fast-clear vertex program instead of a tiled render.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "blit/tarna_blit_fills.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_telemetry.h"
#include "isa/control_stream_tokens.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/pack_color.h"
#include "platform/gantry/trace.h"
#include "programs/blit_program_variants.h"
#include "programs/driver_program_keys.h"
#include "render/fast_clear_draws.h"
#include "render/hw_tessellation_context.h"
#include "render/render_pipeline_binding.h"
#include "render/framebuffer.h"
#include "render/render_context.h"
#include "submission/tarna_fence_list.h"
#include "submission/tarna_spill_info_gen4.h"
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
// Room of one clear draw in the stream: its program's vertex-state record and the draw.
constexpr uint64_t kFastClearDrawVDMBytes = 44;
// The clear's argument block in pool 3.
constexpr uint64_t kFastClearArgumentBytes = 48, kFastClearArgumentAlignment = 16;
// The point draw and the barrier after the clears.
constexpr uint32_t kFastClearDrawControl = 0x61C40000, kFastClearBarrierCode = 0x182;
// The ray-tracing payload word of a converted pass's two halves.
constexpr uint32_t kFastClearPayloadWord = 8;

uint32_t ceilDiv(uint32_t a, uint32_t b)
{
    return b ? static_cast<uint32_t>((uint64_t{a} + b - 1) / b) : a;
}

uint32_t clampTo32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

}  // namespace

FastClearPlaneExtent fastClearPlaneExtent(const HAL300::Texture& t, uint32_t plane, uint32_t level)
{
    // Project choice: the plane shift is the subsampling of a video format's second plane (its width
    // halves for 4:2:2 and 4:2:0, its height for 4:2:0); the level shift is the view's first level plus
    // the cleared level.
    const uint32_t yuv = t.format ? t.format->yuvType : 0;
    const uint32_t shiftX = (plane == 1 && (yuv == 2 || yuv == 3)) ? 1 : 0, shiftY = (plane == 1 && yuv == 3) ? 1 : 0;
    const uint64_t levelShift = uint64_t{t.baseLevel} + level;
    auto shifted = [&](uint32_t size, uint32_t planeShift) {
        const uint64_t s = levelShift + planeShift;
        return s >= 32 ? 1u : std::max<uint32_t>(size >> s, 1);
    };
    const MacroblockSize mb = CompressionMetadataGen2::getMacroBlockDimensions(t.plinth, t.plinthPlane, t.pixelFormat, t.format,
                                                                              t.hwLayout, plane, t.sampleCount);
    FastClearPlaneExtent e;
    e.across = ceilDiv(shifted(t.width, shiftX), mb.width ? mb.width : 1);
    e.down = ceilDiv(shifted(t.height, shiftY), mb.height ? mb.height : 1);
    e.macroblocks = ((uint64_t{e.across} + 1) & ~uint64_t{1}) * ((uint64_t{e.down} + 1) & ~uint64_t{1});
    return e;
}

uint32_t fastClearGenericPoints(uint64_t m, bool interchange32)
{
    const uint64_t counted = interchange32 ? m << 2 : m;
    return clampTo32(std::max<uint64_t>(counted, 7) >> 2);
}

uint32_t fastClearVariantPoints(uint64_t m, uint32_t multiplier)
{
    const uint64_t d = multiplier == 3 ? 3 : 4;
    return clampTo32(std::max<uint64_t>(m * multiplier / d, 1));
}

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
        uint32_t entry;           // index into the entry order
        uint64_t argumentAddress;
        uint64_t levelAddress;    // of the cleared level and slice in the plane
        uint64_t macroblocks;
        uint32_t multiplier;      // of the argument block; 0 when the blit dispatch has no fast clear for it
        bool interchange32;
    };
    std::vector<Plane> planes;
    // The texel size of each entry (0: no program of its own).
    std::vector<uint32_t> entryTexel;
    // A plane to clear: its allocation and companions (usage 3), its argument block for the clear value.
    auto placePlane = [&](uint32_t entry, std::span<const uint8_t> clearValue, const HAL300::Texture* texture, uint32_t slice,
                          uint32_t level, uint32_t depthPlane, const FramebufferResourceReference& ref, uint32_t plane) {
        HAL300::Framebuffer::addAttachmentGPUResources(resourceList, ref, kUsageClearedAttachment, kUsageClearedAttachment);
        uint64_t address = 0;
        uint8_t* block = dataBufferAllocator.allocate(kPoolVertexInline, kFastClearArgumentBytes, kFastClearArgumentAlignment, &address);
        if (!block) return false;
        const FastClearPlaneExtent extent = fastClearPlaneExtent(*texture, plane, level);
        const FastClearTextureFacts facts = fastClearTextureFacts(*texture, plane);
        // A plane the blit dispatch cannot fast clear (no value, or a texel too wide for the pattern)
        // keeps a zeroed block and gets the generic draw only.
        FastClearArguments arguments;
        uint32_t multiplier = 0;
        if (!BlitDispatchParametersGen2_2::setupFastClearArguments(arguments, multiplier, clearValue, facts, level, 0, 0,
                                                                   extent.across, extent.down))
            multiplier = 0;
        std::memcpy(block, arguments.bytes, kFastClearArgumentBytes);
        const uint64_t levelAddress = texture->getGPUVirtualAddress(slice, texture->baseLevel + level, depthPlane, plane);
        planes.push_back({texture, entry, address, levelAddress, extent.macroblocks, multiplier, facts.interchange32});
        return true;
    };
    // An entry clears its attachment and, when it has one, its resolve target, with its clear value.
    auto place = [&](const Framebuffer::FastClearConfig::AttachmentConfig& e) {
        using F = Framebuffer::FastClearConfig;
        const uint32_t entry = static_cast<uint32_t>(entryTexel.size());
        entryTexel.push_back(0);
        if (!e.texture) return true;
        const uint32_t plane = e.getTexturePlane(F::kAttachment);
        const uint32_t texel = BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(*e.texture, plane);
        // Texel sizes without a program of their own are drawn by the generic program alone.
        if (isFastClearTexelSize(texel)) entryTexel[entry] = texel;
        // The entry's clear bytes: a colour packed in its texture's pixel format, the depth and stencil
        // words as they are.
        uint8_t value[KLNPackColorMaxBytes] = {};
        const size_t valueBytes = std::min<size_t>(e.makeClearBytes(value), sizeof value);
        const std::span<const uint8_t> clearValue(value, valueBytes);
        if (!placePlane(entry, clearValue, e.texture, e.slice, e.level, e.depthPlane, e.resourceRef, plane)) return false;
        return !e.resolveTexture || placePlane(entry, clearValue, e.resolveTexture, e.resolveSlice, e.resolveLevel,
                                               e.resolveDepthPlane, e.resolveResourceRef, e.getTexturePlane(F::kResolveTarget));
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

    // A fast-clear program of the device: its spill needs raise the tiling half's, its allocations join
    // the kick. Project choice: the pass's own tiling spill configuration is raised, so that the
    // descriptor never shrinks below what the pass's earlier driver draws needed.
    auto takeProgram = [&](uint32_t keyWord) -> const HAL300::BlitVertexFastClearProgramVariant* {
        BlitVertexFastClearProgramKey key;
        key.value = keyWord;
        const HAL300::BlitVertexFastClearProgramVariant* program = device->_impl->findOrCreateBlitProgramVariant(key);
        if (!program) return nullptr;
        uint32_t needs[8];
        std::copy(program->spillParams.begin(), program->spillParams.end(), needs);
        if (mergeVertexSpillParams(vertexSpill.config, needs) && streamCommand) {
            auto* desc = reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + R::kVertexUMADescriptorOffset);
            vertexSpill.allocateUSCSpillBuffer(*desc, true);
        }
        for (const GantryKilnResource* r : program->heapResources)
            if (r) GantryResourceListAddResource(resourceList, &r->_res, kUsageDriverProgram);
        return program;
    };
    // One clear draw of a plane: the program with its two arguments (the plane's argument block and its
    // cleared level), then `points` points; a device without the program (no compiler) draws without it.
    auto draw = [&](const HAL300::BlitVertexFastClearProgramVariant* program, const Plane& p, uint32_t points) {
        if (!reserveVDMWithLink(kFastClearDrawVDMBytes)) {
            voidKick("the fast clears do not fit into their data buffers");
            return false;
        }
        if (program) {
            uint64_t table[2] = {p.argumentAddress, p.levelAddress};
            if (!uscStateLoader.emitVertexProgramVariantAndArguments(dataBufferAllocator, program, table).emitted) {
                voidKick("the fast clears' program does not fit into its data buffers");
                return false;
            }
        }
        const VDMDirectDraw record = vdmDirectDraw(kFastClearDrawControl, points, 1, 0);
        uint8_t* out = takeVDMStreamBytes(DockyardVDMDirectDrawLayout::kSize, 8, true);
        if (!out) {
            voidKick("the fast clears do not fit into their data buffers");
            return false;
        }
        std::memcpy(out, record.bytes, DockyardVDMDirectDrawLayout::kSize);
        ++drawRecordCount;
        passPrimitiveCount += points;
        return true;
    };

    // Every plane by the generic program, in entry order.
    if (!planes.empty()) {
        const auto* generic = takeProgram(kFastClearGenericKey);
        for (const Plane& p : planes)
            if (!draw(generic, p, fastClearGenericPoints(p.macroblocks, p.interchange32))) return;
    }
    // Then per texel size, smallest first, the entries of that size from the last to the first, each
    // plane that has its argument block.
    for (uint32_t texel : kFastClearTexelSizes) {
        const bool any = std::any_of(planes.begin(), planes.end(),
                                     [&](const Plane& p) { return entryTexel[p.entry] == texel && p.multiplier; });
        if (!any) continue;
        const auto* program = takeProgram(fastClearVariantKey(texel));
        for (uint32_t entry = static_cast<uint32_t>(entryTexel.size()); entry-- > 0;) {
            if (entryTexel[entry] != texel) continue;
            for (const Plane& p : planes)
                if (p.entry == entry && p.multiplier && !draw(program, p, fastClearVariantPoints(p.macroblocks, p.multiplier)))
                    return;
        }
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
