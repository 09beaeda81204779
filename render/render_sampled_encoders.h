// The classic sampled render encoder: a render encoder that tells profiling tools which GPU programs
// its work runs. At its creation it records the pass's load and store programs; before every draw, mesh
// draw, patch draw and tile dispatch it records each program stage of the pipeline last set, into the
// caller's program-info ring (submission/tarna_program_info_ring.h), all records of one draw carrying
// the same invocation. With program-address capture on the command buffer it also collects the
// programs of the pass and of each draw into the program address table it returns at its end (the
// capture helpers below serve the newer generation's sampled encoder too).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kiln/program_address_table.h"
#include "render/tarna_render_context.h"
#include "submission/tarna_program_info_ring.h"

namespace Tarn {

class StateLoaderProgramsTracker;

// The label of a state-load program kind the tracker records ("vertex-sl" ... "das-sl"); null for a kind
// without one.
const char* stateLoaderProgramLabel(uint32_t kind);
// Drains the tracker: per record, in order, an entry (its address and size, a new unique identifier from
// the device, `label` or its kind's label) and a binary with a copy of its bytes under that label; the
// count goes back to 0. Project choice: a kind without a label is listed under "".
void appendTrackedProgramAddressTables(StateLoaderProgramsTracker& tracker, KLNProgramAddressTableMappedBinaries& entries,
                                       _KLNProgramAddressTable::InternalMappings& binaries, const char* label = nullptr);

}  // namespace Tarn

class TarnSorrelFamilySampledRenderContext final : public TarnSorrelFamilyRenderContext {
public:
    static TarnSorrelFamilySampledRenderContext* alloc() { return new TarnSorrelFamilySampledRenderContext; }
    // The render encoder's creation, then the sampling state: the ring (capacity 0 or no buffer: nothing
    // is recorded), a sampling id from the device, and the pass-level records of the framebuffer's
    // background (kind 100) and end-of-tile (kind 101) programs.
    TarnSorrelFamilySampledRenderContext* initWithCommandBuffer_descriptor_subEncoderIndex_framebuffer_programInfoBuffer_capacity(
        TarnSorrelFamilyCommandBuffer* commandBuffer, const KLNRenderPassDescriptor* descriptor, uint32_t subEncoderIndex,
        Tarn::HAL300::Framebuffer* framebuffer, void* programInfoBuffer, uint64_t capacity);

    // The pipeline is kept for the sampling of the next draws, then bound as the render encoder does.
    void setRenderPipelineState(TarnSorrelFamilyRenderPipelineCommon* pipeline);
    void setRenderPipelineState(_KLNRenderPipelineState* state) override;

    // Each samples, then draws as the render encoder does.
    void drawPrimitives_vertexStart_vertexCount(uint64_t type, uint64_t vertexStart, uint64_t vertexCount) override;
    void drawPrimitives_vertexStart_vertexCount_instanceCount(uint64_t type, uint64_t vertexStart, uint64_t vertexCount,
                                                              uint64_t instanceCount) override;
    void drawPrimitives_vertexStart_vertexCount_instanceCount_baseInstance(uint64_t type, uint64_t vertexStart,
                                                                           uint64_t vertexCount, uint64_t instanceCount,
                                                                           uint64_t baseInstance) override;
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset(uint64_t type, uint64_t indexCount,
                                                                                  uint64_t indexType,
                                                                                  TarnSorrelFamilyBuffer* indexBuffer,
                                                                                  uint64_t indexBufferOffset) override;
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount(
        uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
        uint64_t instanceCount) override;
    void drawIndexedPrimitives_indexCount_indexType_indexBuffer_indexBufferOffset_instanceCount_baseVertex_baseInstance(
        uint64_t type, uint64_t indexCount, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
        uint64_t instanceCount, int64_t baseVertex, uint64_t baseInstance) override;
    void drawPrimitives_indirectBuffer_indirectBufferOffset(uint64_t type, TarnSorrelFamilyBuffer* indirectBuffer,
                                                            uint64_t indirectBufferOffset) override;
    void drawIndexedPrimitives_indexType_indexBuffer_indexBufferOffset_indirectBuffer_indirectBufferOffset(
        uint64_t type, uint64_t indexType, TarnSorrelFamilyBuffer* indexBuffer, uint64_t indexBufferOffset,
        TarnSorrelFamilyBuffer* indirectBuffer, uint64_t indirectBufferOffset) override;

    void drawPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_instanceCount_baseInstance(
        uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount, TarnSorrelFamilyBuffer* patchIndexBuffer,
        uint64_t patchIndexBufferOffset, uint64_t instanceCount, uint64_t baseInstance) override;
    void drawPatches_patchIndexBuffer_patchIndexBufferOffset_indirectBuffer_indirectBufferOffset(
        uint64_t controlPointsPerPatch, TarnSorrelFamilyBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
        TarnSorrelFamilyBuffer* indirectBuffer, uint64_t indirectBufferOffset) override;
    void drawIndexedPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_instanceCount_baseInstance(
        uint64_t controlPointsPerPatch, uint64_t patchStart, uint64_t patchCount, TarnSorrelFamilyBuffer* patchIndexBuffer,
        uint64_t patchIndexBufferOffset, TarnSorrelFamilyBuffer* controlPointIndexBuffer,
        uint64_t controlPointIndexBufferOffset, uint64_t instanceCount, uint64_t baseInstance) override;
    void drawIndexedPatches_patchIndexBuffer_patchIndexBufferOffset_controlPointIndexBuffer_controlPointIndexBufferOffset_indirectBuffer_indirectBufferOffset(
        uint64_t controlPointsPerPatch, TarnSorrelFamilyBuffer* patchIndexBuffer, uint64_t patchIndexBufferOffset,
        TarnSorrelFamilyBuffer* controlPointIndexBuffer, uint64_t controlPointIndexBufferOffset,
        TarnSorrelFamilyBuffer* indirectBuffer, uint64_t indirectBufferOffset) override;
    void drawMeshThreadgroups_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threadgroupsPerGrid,
                                                                                   const KLNSize& threadsPerObjectThreadgroup,
                                                                                   const KLNSize& threadsPerMeshThreadgroup) override;
    void drawMeshThreads_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(const KLNSize& threadsPerGrid,
                                                                              const KLNSize& threadsPerObjectThreadgroup,
                                                                              const KLNSize& threadsPerMeshThreadgroup) override;
    void drawMeshThreadgroupsWithIndirectBuffer_indirectBufferOffset_threadsPerObjectThreadgroup_threadsPerMeshThreadgroup(
        TarnSorrelFamilyBuffer* buffer, uint64_t offset, const KLNSize& threadsPerObjectThreadgroup,
        const KLNSize& threadsPerMeshThreadgroup) override;
    void dispatchThreadsPerTile(const KLNSize& threadsPerTile) override;
    void dispatchThreadsPerTile_inRegion(const KLNSize& threadsPerTile, const KLNRegion& region) override;
    void dispatchThreadsPerTile_inRegion_withRenderTargetArrayIndex(const KLNSize& threadsPerTile, const KLNRegion& region,
                                                                    uint32_t renderTargetArrayIndex) override;

    // Ends the encoding and hands back what was captured (empty without program-address capture on the
    // command buffer): the pass's entries (background and end-of-tile programs, the state-load programs
    // of its start, the profile-control programs, then its fast clears, the driver's intersection
    // programs and the state-load programs of its end), one array per draw or tile dispatch, and the
    // binaries by label.
    Ref<_KLNProgramAddressTable> endEncodingAndRetrieveProgramAddressTable();

    const Tarn::ProgramInfoRing& programInfoRing() const { return _ring; }
    bool capturesProgramAddresses() const { return _capture; }

protected:
    // The pass has ended: the programs of its fast clears and of the driver's intersection table, and
    // what the tracker still holds, join the pass's entries.
    void willDestroyImpl() override;

private:
    TarnSorrelFamilySampledRenderContext() = default;
    ~TarnSorrelFamilySampledRenderContext() override = default;
    // Before a draw: every bound stage is loaded again, and the records of the draw go to the ring: tile
    // (3), vertex (1), object (8), mesh (7), fragment (2), each stage the pipeline has; then the
    // invocation counter moves on. Nothing without a pipeline set. True when the draw was sampled.
    bool sampleDraw();
    // After a sampled draw, with capture on: the draw's array (the pipeline's programs, then the
    // state-load programs the draw emitted).
    void captureDraw();
    // The sampling hook, the render encoder's draw, the capture hook.
    template <class Draw>
    void sampled(Draw&& draw)
    {
        const bool sampledDraw = sampleDraw();
        draw();
        if (sampledDraw) captureDraw();
    }

    Tarn::ProgramInfoRing _ring;
    const Tarn::RenderPipeline* _pipeline = nullptr;
    bool _capture = false;
    // Project choice: render pipelines keep no intersection function table set to clone, so the
    // command buffer's clone switch is kept but clones nothing.
    bool _cloneTables = false;
    KLNProgramAddressTableMappedBinaries _encoderMappings;
    std::vector<KLNProgramAddressTableMappedBinaries> _perInvocationMappings;
    _KLNProgramAddressTable::InternalMappings _internalMappings;
};
