// The render split: the kick being encoded ends as a continuing kick and a new kick of the same pass
// begins, with every piece of bound state bound again, so that encoding goes on as if nothing happened.
#include <algorithm>
#include <bit>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarn_device_tables.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/resource_list.h"
#include "render/framebuffer.h"
#include "render/render_context.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/render_pipeline_binding.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

namespace {

// A table holding more entries than this is full: the next kick starts from a fresh one.
constexpr uint64_t kSplitTableEntryLimit = 65534;

// Byte ranges of the render part (offsets from its start) that a continuing kick copies inside its own
// record before it ends: the framebuffer's words for the continuation move to where the fragment
// register block (render offset 0x2d0) and the words after it are read. The copies are plain bytes.
struct SplitCarriedRange {
    uint32_t from, to, bytes;
};
constexpr SplitCarriedRange kSplitCarriedRanges[] = {
    {0x6f8, 0x380, 0x30},
    {0x768, 0x310, 0x40},
    {0x728, 0x2d0, 0x40},
};
constexpr bool carriedRangesFit()
{
    for (const SplitCarriedRange& r : kSplitCarriedRanges)
        if (DockyardRenderCommandLayout::kRenderPartOffset + r.from + r.bytes > DockyardRenderCommandLayout::kSize ||
            DockyardRenderCommandLayout::kRenderPartOffset + r.to + r.bytes > DockyardRenderCommandLayout::kSize)
            return false;
    return true;
}
static_assert(carriedRangesFit());

// The pool usages of the vertex inline pool's buffer: the old kick's and the new kick's.
constexpr uint32_t kSplitOldKickPoolUsage = 15, kSplitNewKickPoolUsage = 5;
// The depth bounce buffer's usage: read and written by the fragment half.
constexpr uint32_t kSplitBounceBufferUsage = 0x0c;

// The draw dirty bits the split rule names: the vertex stage, the fragment stage, the object and the
// mesh stages.
constexpr uint64_t kDirtyVertexStage = uint64_t{1} << 0, kDirtyFragmentStage = uint64_t{1} << 1,
                   kDirtyObjectStage = uint64_t{1} << 4, kDirtyMeshStage = uint64_t{1} << 5;

// Bytes a pool has left in its current buffer (0 when it has none).
uint64_t poolRoom(HAL300::DataBufferAllocator& allocator, uint32_t pool)
{
    const auto& s = allocator.state(pool);
    if (!s.limit || !s.position || s.position > s.limit) return 0;
    return static_cast<uint64_t>(s.limit - s.position);
}

// The slots a stage program uses or writes: walked in increasing order, as the kick's list takes them.
SlotMask128 usedOrWritten(const SlotMask128& used, const SlotMask128& written)
{
    return used | written;
}

}  // namespace

template <class Policy>
uint64_t RenderContext<Policy>::splitPressureReasons()
{
    uint64_t reasons = 0;
    // Scissor records: the device-wide table's count (under its lock), or the pass's records in pool 8
    // and the room left there (a kick's table cannot move to a new buffer).
    if (ScissorTable* table = clipState.deviceScissorTable) {
        if (table->entryCount() > kSplitTableEntryLimit) reasons |= kSplitReasonScissorTable;
    } else if (clipState.passScissorRecordBytes / ScissorBits::kSize > kSplitTableEntryLimit ||
               poolRoom(dataBufferAllocator, kPoolScissor) < ScissorBits::kSize) {
        reasons |= kSplitReasonScissorTable;
    }
    // Depth-bias records: the same with the device-wide table or pool 7 (given its first buffer now).
    if (DepthBiasTable* table = rasterServices.deviceDepthBiasTable) {
        if (table->entryCount() > kSplitTableEntryLimit) reasons |= kSplitReasonDepthBiasTable;
    } else {
        (void)dataBufferAllocator.template getBasePointer<uint8_t>(kPoolDepthBias);
        if (rasterServices.passDepthBiasRecords > kSplitTableEntryLimit ||
            poolRoom(dataBufferAllocator, kPoolDepthBias) < DepthBiasRecordLayout::kSize)
            reasons |= kSplitReasonDepthBiasTable;
    }
    if (resourceList && resourceList->entries.size() >= resourceList->capacity) reasons |= kSplitReasonResourceList;
    return reasons;
}

template <class Policy>
uint64_t RenderContext<Policy>::dirtyWordAfterSplit(const uint64_t* vertexStageFlags, const uint64_t* fragmentStageFlags,
                                            bool hasGeometryContext, const uint64_t* objectStageFlags,
                                            const uint64_t* meshStageFlags)
{
    uint64_t word = kDrawDirtyAfterSplit;
    if (vertexStageFlags) word |= kDirtyVertexStage | *vertexStageFlags;
    if (fragmentStageFlags) word |= *fragmentStageFlags;
    else word &= ~kDirtyFragmentStage;
    if (hasGeometryContext) {
        if (objectStageFlags) word |= *objectStageFlags;
        else word &= ~kDirtyObjectStage;
        if (meshStageFlags) word |= *meshStageFlags;
        else word &= ~kDirtyMeshStage;
    } else {
        word &= ~(kDirtyObjectStage | kDirtyMeshStage);
    }
    return word;
}

template <class Policy>
void RenderContext<Policy>::addVertexInlinePoolBuffer(uint32_t usage)
{
    if (!storage || !storage->poolBuffers || !resourceList) return;
    GantryKilnResource* buffer = storage->poolBuffers[dataBufferAllocator.remapDBClass(kPoolVertexInline)].resource;
    if (buffer) GantryResourceListAddResource(resourceList, &buffer->_res, usage);
}

template <class Policy>
void RenderContext<Policy>::rebindAfterSplit(bool activeUsage)
{
    const RenderPipeline* pipeline = boundPipeline();
    const auto* vertex = static_cast<const VertexProgramVariant*>(vertexVariant);
    const FragmentProgramVariant* fragment = boundFragmentVariant();
    const uint32_t dies = std::max<uint32_t>(1, device->_impl->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount));

    // The pipeline: the allocations its vertex and fragment residency masks name, and its own resources.
    if (pipeline) {
        for (uint32_t bits = pipeline->vertexResidencyMask | pipeline->fragmentResidencyMask; bits; bits &= bits - 1) {
            const auto i = static_cast<uint32_t>(std::countr_zero(bits));
            const GantryKilnResource* resource = i < pipeline->resource_count ? pipeline->resource_info[i].resource : nullptr;
            if (resource && resourceList) GantryResourceListAddResource(resourceList, &resource->_res, kPipelineResourceUsage);
        }
        pipeline->bindResources(resourceList, nullptr);
    }

    // The slots a stage program uses: all of them in the classic instance, the driver slots (31 and up)
    // in the newer one, whose user slots come from argument tables. The runtime-state and SCS table
    // slots of a pipeline that binds them itself are the pipeline's.
    const auto rebindsSlot = [&](RenderPipeline::Stage stage, uint32_t slot) {
        if (!Policy::kClassic && slot < HAL300::FixedLayoutUserArgumentTable::kBufferSlots) return false;
        if (!pipeline) return true;
        if (pipeline->bindsRuntimeStateBuffers && (slot == kSlotRuntimeBufferA || slot == kSlotRuntimeBufferB)) return false;
        return !((pipeline->scsStageMask & (1u << stage)) && slot == kSlotScsConfigTable);
    };
    // Vertex: the pipeline's spill needs in the tiling half (kind 1), the buffers and, in the classic
    // instance, the textures the program uses.
    if (vertex && pipeline) {
        vertexSpill.stage = 1;
        uint32_t v[8];
        std::copy(pipeline->vertexSpillParams.begin(), pipeline->vertexSpillParams.end(), v);
        bool grew = mergeVertexSpillParams(vertexSpill.config, v);
        if (const auto& extra = pipeline->intersectionSpillInfo[RenderPipeline::kVertexStage])
            grew = vertexSpill.config.mergeFrom(*extra) || grew;
        if (grew && streamCommand) {
            auto* desc = reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + DockyardRenderCommandLayout::kVertexUMADescriptorOffset);
            vertexSpill.allocateUSCSpillBuffer(*desc, true);
        }
    }
    using R = DockyardRenderCommandLayout;
    if (vertex) {
        // The variant's two command flag bytes, which its binding gave the old kick.
        orRenderCommandByte(R::tilingRecordFlags, vertex->properties.commandFlagBytes[0]);
        orRenderCommandByte(R::tilingRecordFlags2, vertex->properties.commandFlagBytes[1]);
        const DrawStageFigures& f = vertexStageFigures;
        usedOrWritten(f.usedBuffers, f.writtenBuffers).forEach([&](uint32_t slot) {
            if (slot < StageBindInfo<true>::kBufferSlots && rebindsSlot(RenderPipeline::kVertexStage, slot))
                vertexBindings.bindVertexBufferResource(slot, f.writtenBuffers.test(slot) ? 3 : 1, activeUsage);
        });
        // The texture with its usage, its companions (compression metadata, second plane) with the
        // split's usage. As at the draw, the resource-group usage of these textures is left to the
        // residency operations that keep it.
        if constexpr (Policy::kClassic) {
            if (resourceList)
                usedOrWritten(f.usedTextures, f.writtenTextures).forEach([&](uint32_t slot) {
                    const GantryAllocationRecord* const* r = vertexBindings.boundTextureResources[slot];
                    if (!r[0]) return;
                    GantryResourceListAddResource(resourceList, r[0], f.writtenTextures.test(slot) ? 3 : 1);
                    for (uint32_t k = 1; k < 3; ++k)
                        if (r[k]) GantryResourceListAddResource(resourceList, r[k], activeUsage ? 1 : 0);
                });
        }
    }

    // The geometry context binds its own resources (with activeUsage) once it keeps any; it holds none
    // yet. No draw keeps its index or indirect argument buffer, and the tessellation context keeps no
    // resources of its own: nothing of theirs to bind again.

    // Fragment: the pipeline's spill needs in the fragment half (kind 2, on top of the pass's driver
    // programs the new kick's begin raised it to), the buffers and the textures the program uses.
    if (fragment && pipeline) {
        fragmentSpill.stage = 2;
        uint32_t p[6];
        std::copy(pipeline->fragmentSpillParams.begin(), pipeline->fragmentSpillParams.end(), p);
        bool grew = mergeFragmentSpillParams(fragmentSpill.config, p, tileTableCounts, FragmentSpillConstants::of(fragmentSpill, dies));
        if (const auto& extra = pipeline->intersectionSpillInfo[RenderPipeline::kFragmentStage])
            grew = fragmentSpill.config.mergeFrom(*extra) || grew;
        if (grew && streamCommand) {
            auto* desc = reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + DockyardRenderCommandLayout::kFragmentUMADescriptorOffset);
            fragmentSpill.allocateUSCSpillBuffer(*desc, false);
        }
    }
    if (fragment) {
        // The first command flag byte into the new kick; the second asks the pass to load its attachments.
        orRenderCommandByte(R::fragmentRecordFlags, fragment->properties.commandFlagBytes[0]);
        attachmentReadPipelineBound = attachmentReadPipelineBound || fragment->properties.commandFlagBytes[1] != 0;
        const DrawStageFigures& f = fragmentStageFigures;
        usedOrWritten(f.usedBuffers, f.writtenBuffers).forEach([&](uint32_t slot) {
            if (slot < StageBindInfo<false>::kBufferSlots && rebindsSlot(RenderPipeline::kFragmentStage, slot))
                fragmentBindings.bindFragmentBufferResource(slot, f.writtenBuffers.test(slot), activeUsage);
        });
        if constexpr (Policy::kClassic)
            usedOrWritten(f.usedTextures, f.writtenTextures).forEach([&](uint32_t slot) {
                fragmentBindings.bindFragmentTextureResources(slot, f.writtenTextures.test(slot));
            });
    }

    // The visibility buffer, when the pass writes visibility results and it is due again.
    addVisibilityResidencyIfDue();
    // The depth read-write workaround's bounce buffer, read and written by the fragment half.
    if (TarnBuffer* bounce = depthBounceBuffer.get()) {
        KLNResourceListAddResource(&internalResources, bounce);
        if (resourceList) GantryResourceListAddResource(resourceList, &bounce->_res, kSplitBounceBufferUsage);
    }
}

template <class Policy>
void RenderContext<Policy>::restartRenderPass(uint64_t& dirtyWord, uint64_t reasons, bool activeUsage)
{
    reasons |= splitPressureReasons();
    // Full device-wide tables start over: the new kick fills fresh ones.
    if ((reasons & kSplitReasonScissorTable) && clipState.deviceScissorTable) clipState.deviceScissorTable->resetScissorBuffer();
    if ((reasons & kSplitReasonDepthBiasTable) && rasterServices.deviceDepthBiasTable)
        rasterServices.deviceDepthBiasTable->resetDepthBiasBuffer();

    // Handlers were pushed at the front: the newest runs first.
    for (const SplitHandler& handler : splitHandlers) handler(apiEncoder, reasons);

    if (renderCommand) {
        std::span<uint8_t> record = renderCommand->bytes();
        uint8_t* part = record.data() + DockyardRenderCommandLayout::kRenderPartOffset;
        for (const SplitCarriedRange& r : kSplitCarriedRanges) std::memmove(part + r.to, part + r.from, r.bytes);
        renderCommand->set(DockyardRenderCommandLayout::needsResolveCommand, 0);
    }
    addVertexInlinePoolBuffer(kSplitOldKickPoolUsage);

    // The ending pass knows it is restarted (it does not end the chain); the next one is not fresh.
    splitInProgress = true;
    restarting = true;
    if constexpr (Policy::kClassic) endRenderPassCommon(!lastParallelSubEncoder, true, true);
    else endRenderPassCommon(!passEnded, true, true);
    splitInProgress = false;
    restarting = false;
    passRestarted = true;
    restarted = true;
    ++splitCount;
    ++hardwarePassCount;
    traceRenderEvent(kTraceRenderSplit, reasons, 0);

    beginRenderPass();
    addVertexInlinePoolBuffer(kSplitNewKickPoolUsage);
    rebindAfterSplit(activeUsage);
    // ---- object and mesh stages ----
    if (auto* geometry = geometryContext.get()) geometry->bindAllResources(true);
    // ---- end of object and mesh stages ----

    // Stage-flag words come from the bound vertex and fragment variants.
    const auto* vertex = static_cast<const VertexProgramVariant*>(vertexVariant);
    const uint64_t vertexFlags = stageDirtyMask(vertex), fragmentFlags = stageDirtyMask(boundFragmentVariant());
    // The object and mesh stages: the bound programs' masks (a stage without one loses its bit).
    uint64_t geometryFlags[2] = {};
    const uint64_t* objectFlags = nullptr;
    const uint64_t* meshFlags = nullptr;
    if (const auto* geometry = geometryContext.get()) {
        const GeometryStageFigures* figures[2] = {&geometry->objectFigures(), &geometry->meshFigures()};
        for (int i = 0; i < 2; ++i)
            if (figures[i]->bound && figures[i]->emission.program.state)
                geometryFlags[i] = figures[i]->emission.program.state->emissionFlags;
        if (geometry->objectFigures().bound) objectFlags = &geometryFlags[0];
        if (geometry->meshFigures().bound) meshFlags = &geometryFlags[1];
    }
    dirtyWord = dirtyWordAfterSplit(vertex ? &vertexFlags : nullptr, fragmentVariant ? &fragmentFlags : nullptr,
                                    geometryContext.exists(), objectFlags, meshFlags);
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
