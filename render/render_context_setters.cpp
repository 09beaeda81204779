// The classic instance's stage binders the API encoder forwards to (textures, vertex buffers), vertex
// amplification (both instances) and the classic render-pass memory barrier.
#include <cstring>

#include "device/tarn_device.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/render_context.h"
#include "render/render_pipeline_binding.h"

namespace Tarn {

namespace {

// API stage bits of a memory barrier.
constexpr uint32_t kStageVertex = 1, kStageFragment = 2, kStageTile = 4, kStageObject = 8, kStageMesh = 16;
constexpr uint32_t kVertexSideStages = kStageVertex | kStageObject | kStageMesh;
constexpr uint32_t kFragmentSideStages = kStageFragment | kStageTile;
// The control word of a vertex-to-vertex barrier in the vertex control stream.
constexpr uint32_t kVertexBarrierCode = 0x1000960;

// Draw dirty bit of the mesh stage's arguments.
constexpr uint64_t kDrawDirtyMeshArguments = uint64_t{1} << 26;

constexpr uint64_t roundUp16(uint64_t n)
{
    return (n + 15) & ~uint64_t{15};
}

// Whether render-pass memory barriers are honoured: the device object answers NO to the question (the
// stand-in device has no such query), so the process-wide fallback decides, once.
bool renderMemoryBarrierSupported(int forTesting)
{
    if (forTesting >= 0) return forTesting != 0;
    static const bool supported = Device::isAfterFragmentMemoryBarrierSupported();
    return supported;
}

}  // namespace

// ---- textures and vertex buffers ------------------------------------------------------------------

template <class Policy>
template <bool Vertex, bool Api>
void RenderContext<Policy>::setTexture(StageBindInfo<Vertex>& stage, TarnSorrelFamilyTexture* texture, uint32_t slot)
    requires Policy::kClassic
{
    // (The fragment binding block counts the texture in the pass's counts itself.)
    stage.setTexture(texture, slot);
}

template <class Policy>
void RenderContext<Policy>::setVertexProgramBuffers(GantryKilnResource* const* buffers, const uint64_t* offsets,
                                                    uint32_t first, uint32_t count, const uint64_t* strides)
    requires Policy::kClassic
{
    vertexBindings.setVertexProgramBuffers(buffers, offsets, first, count, strides);
}

// ---- vertex amplification -------------------------------------------------------------------------

template <class Policy>
bool RenderContext<Policy>::setVertexAmplificationCount(uint32_t n, const KLNVertexAmplificationViewMapping* mappings)
{
    // The context holds 8 view mappings and the hardware field takes (count - 1) AND 7: any other count
    // would copy past the stored mappings.
    if (n == 0 || n > kMaxViewMappings) {
        KLNReportFailure("-[TarnSorrelFamilyRenderContext setVertexAmplificationCount:viewMappings:]", __LINE__,
                         "the vertex amplification count must be 1 to %u, not %u", kMaxViewMappings, n);
        return false;
    }
    const uint64_t bytes = uint64_t{8} * n;
    // Room first, so that a pool that cannot hold the copies leaves every state as it was. A geometry
    // context's mesh stage takes a second copy from the same reservation.
    auto* geometry = geometryContext.exists() ? geometryContext.object() : nullptr;
    const uint64_t reservation = (geometry ? 2 : 1) * ((bytes + 15) | 8);
    HAL300::DataBufferAllocator& pools = dataBufferAllocator;
    uint64_t gpu = 0, meshGpu = 0;
    uint8_t* copy = nullptr;
    uint8_t* meshCopy = nullptr;
    if (pools.reserve(kPoolVertexInline, reservation, 1)) {
        copy = pools.take(kPoolVertexInline, roundUp16(bytes), 16, &gpu);
        if (copy && geometry) meshCopy = pools.take(kPoolVertexInline, roundUp16(bytes), 16, &meshGpu);
    }
    const GantryDataBufferPoolBuffer* current =
        pools.storage() ? &pools.storage()->poolBuffers[pools.remapDBClass(kPoolVertexInline)] : nullptr;
    if (!copy || (geometry && !meshCopy) || !current || !current->resource) {
        voidKick("the view mappings do not fit into their data buffer");
        return false;
    }

    // The current mappings and their copy.
    if (mappings) std::memcpy(viewMappings, mappings, bytes);
    else std::memcpy(viewMappings, kDefaultViewMappings, sizeof viewMappings);
    std::memset(copy, 0, roundUp16(bytes));
    std::memcpy(copy, viewMappings, bytes);

    // Vertex driver slot 58.
    vertexBindings.driverArguments->bufferGPUAddress[kSlotViewMappings - VertexDriverArgumentTable::kFirstSlot] = gpu;
    vertexBindings.boundBufferResources[kSlotViewMappings] = &current->resource->_res;
    RenderDirtyBits::StageBits& vertex = dirtyBits.mark(RenderDirtyBits::kVertex);
    vertex.bufferDirty.set(kSlotViewMappings);
    dirtyBits.drawDirtyBits |= kDrawDirtyVertexArguments;

    // The count, its copy in the vertex driver table (the raster values' view count).
    rasterState.amplificationCount = n;
    auto& values = vertexBindings.driverArguments->rest;
    sysRecordSet({reinterpret_cast<uint8_t*>(values), VertexRasterValuesLayout::kSize},
                 VertexRasterValuesLayout::amplificationCount, n);
    vertex.flags |= kVertexFlagAmplification;
    secondDirtyBits &= ~kSecondDirtyDefaultAmplification;

    // The vertex output block of a bound vertex program.
    rasterState.refreshVertexOutputBlock();

    // The geometry context's object and mesh tables take the count, the mesh stage its own copy of the
    // mappings; a bound mesh program's output block follows the count at the next mesh draw.
    if (geometry) {
        std::memset(meshCopy, 0, roundUp16(bytes));
        std::memcpy(meshCopy, viewMappings, bytes);
        geometry->objectBindings.driverArguments->amplificationCount = n;
        geometry->meshBindings.driverArguments->amplificationCount = n;
        geometry->meshBindings.driverArguments->bufferGPUAddress[kSlotViewMappings - MeshStageDriverArgumentTable::kFirstSlot] = meshGpu;
        geometry->meshBindings.boundBufferResources[kSlotViewMappings] = &current->resource->_res;
        dirtyBits.mark(RenderDirtyBits::kMesh).bufferDirty.set(kSlotViewMappings);
        dirtyBits.drawDirtyBits |= kDrawDirtyMeshArguments;
        if (geometry->meshFigures().bound) dirtyBits.drawDirtyBits |= kDrawDirtyVertexOutputBlock;
    }
    return true;
}

// ---- memory barrier -------------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::memoryBarrier(uint32_t after, uint32_t before) requires Policy::kClassic
{
    const bool renderMemoryBarrier = renderMemoryBarrierSupported(renderMemoryBarrierForTesting);
    const bool afterVertex = after & kVertexSideStages, afterFragment = after & kFragmentSideStages;
    const bool beforeVertex = before & kVertexSideStages, beforeFragment = before & kFragmentSideStages;
    if (!(afterVertex || afterFragment) || !(beforeVertex || beforeFragment)) return;
    if (afterFragment && renderMemoryBarrier) {
        restartRenderPass(dirtyBits.drawDirtyBits, kSplitReasonMemoryBarrier, false);
        return;
    }
    if (!(afterVertex && beforeVertex && !afterFragment)) return;
    // Indirect execution: the batch before the barrier closes; its side streams run at its placeholder.
    if (indirectExecution.patchUpStreamStart)
        patchVDMControlStreamAndReset(icbLinkPlaceholder, icbReturnAddress, &vertexBarrierCount, nullptr);
    uint8_t* word = nullptr;
    if (uscStateLoader.reserveVertexBarrier(dataBufferAllocator, {})) word = dataBufferAllocator.take(kPoolVDM, 4, 4);
    if (!word) {
        voidKick("the vertex barrier does not fit into the control stream");
        return;
    }
    using W = DockyardVDMControlLayout;
    SysRecord<W> barrier;
    barrier.set(W::code, kVertexBarrierCode);
    barrier.set(W::kind, kDockyardVDMControl);
    std::memcpy(word, barrier.bytes, W::kSize);
    ++vertexBarrierCount;
}

// ---- depth/stencil usage of the kick ----

template <class Policy>
void RenderContext<Policy>::setDepthStencilState(const TarnSorrelFamilyDepthStencilState* state)
{
    rasterState.setDepthStencilState(state);
    // The state's access flags are the load-flag bits of what it touches (bit 0 depth read, 1 depth
    // write, 2 stencil read, 3 stencil write). The word gathers every state of the kick; when the kick
    // ends it takes the pending value, the last state's, which the next kick starts from.
    const uint16_t access = static_cast<uint16_t>(rasterState.depthStencilAccessFlags);
    loadFlagWord |= access;
    pendingLoadFlagWord = access;
}

template <class Policy>
void RenderContext<Policy>::setDepthTestMinBound_maxBound(float minBound, float maxBound)
{
    const float oldMin = rasterState.depthBoundsMin, oldMax = rasterState.depthBoundsMax;
    rasterState.setDepthTestMinBound_maxBound(minBound, maxBound);
    // New bounds that test something read depth.
    const bool changed = rasterState.depthBoundsMin != oldMin || rasterState.depthBoundsMax != oldMax;
    if (changed && rasterState.depthBoundsEnabled) loadFlagWord |= 1;
}

// ---- end of depth/stencil usage of the kick ----

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;
template void RenderContext<CommandEncoding>::setTexture<true, true>(StageBindInfo<true>&, TarnSorrelFamilyTexture*,
                                                                    uint32_t);
template void RenderContext<CommandEncoding>::setTexture<false, true>(StageBindInfo<false>&, TarnSorrelFamilyTexture*,
                                                                     uint32_t);

}  // namespace Tarn
