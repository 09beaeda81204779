// The operations of the newer generation's render encoder on its render context: argument tables, the
// setters with no classic counterpart, draws and their records, barriers, fences and timestamps.
#include <bit>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/resource.h"
#include "platform/kiln/failure.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/render_context.h"
#include "render/tarn_render_pipeline.h"
#include "render/vdm_draw_records.h"

namespace Tarn {

namespace {

// Driver slots of the draw parameters: the base-vertex (or vertex-start) word's address, the
// base-instance word's address and the base instance itself.
constexpr uint32_t kSlotDrawBaseVertexAddress = 44, kSlotDrawBaseInstanceAddress = 45, kSlotDrawBaseInstance = 46;
// Offsets in the indirect arguments: non-indexed {count, instances, start, base instance}, indexed
// {count, instances, first index, base vertex, base instance}.
constexpr uint64_t kIndirectVertexStart = 8, kIndirectBaseInstance = 12;
constexpr uint64_t kIndirectIndexedBaseVertex = 12, kIndirectIndexedBaseInstance = 16;

// Codes of the stream's barrier control words.
constexpr uint32_t kBarrierCodeDeferredSlot = 0x0100017E;  // the barrier tracker armed its deferred slot
constexpr uint32_t kBarrierCodeSynchronising = 0x0100097E;
constexpr uint32_t kBarrierCodeVertexToVertex = 0x01000960;

// Telemetry bits (API usage, words 0 and 1).
constexpr uint64_t kUsage1IndirectDraw = uint64_t{1} << 8;  // usage bit 72

uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }

// Index types are 0 (16-bit) and 1 (32-bit); another value would give the record an index size the
// hardware does not have, so the draw is refused.
bool indexTypeValid(uint64_t indexType, const char* method)
{
    if (indexType == kIndexType16 || indexType == kIndexType32) return true;
    KLNReportFailure(method, __LINE__, "index type %llu is neither 16-bit (0) nor 32-bit (1)",
                     static_cast<unsigned long long>(indexType));
    return false;
}

}  // namespace

// ---- argument tables -----------------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::setArgumentTable_atStages(KLNObject* table, HAL300::ConfigurableLayoutUserArgumentTable* core,
                                                      uint64_t stages)
{
    constexpr uint64_t kStageBits[3] = {kEncoderStageVertex, kEncoderStageFragment, kEncoderStageTile};
    for (uint32_t s = 0; s < 3; ++s) {
        if (!(stages & kStageBits[s]) || argumentTables[s].get() == table) continue;
        argumentTables[s] = Ref<KLNObject>(table);
        argumentTableCores[s] = table ? core : nullptr;
        // The next draw emits the table again.
        argumentTablePositions[s] = kNoArgumentTablePosition;
    }
    // Object and mesh stages: their tables live in the geometry context.
    if (stages & (kEncoderStageObject | kEncoderStageMesh)) {
        if (auto* geometry = geometryContext.object()) {
            if (stages & kEncoderStageObject) geometry->setObjectProgramArgumentTable(table, core);
            if (stages & kEncoderStageMesh) geometry->setMeshProgramArgumentTable(table, core);
        }
    }
}

// ---- setters -------------------------------------------------------------------------------------------

template <class Policy>
bool RenderContext<Policy>::setVertexAmplificationModeNext(uint64_t mode, uint32_t value)
{
    const uint32_t count = mode == 1 ? static_cast<uint32_t>(std::popcount(value & 0xFFFFu)) : value;
    // Only 8 view mappings are kept: more views (or none) would read past them.
    if (count == 0 || count > kMaxViewMappings) {
        KLNReportFailure("-[TarnSorrelFamilyRenderContext_klnnext setVertexAmplificationMode:value:]", __LINE__,
                         "vertex amplification of %u views is not supported (1 to %u)", count, kMaxViewMappings);
        return false;
    }
    rasterState.setVertexAmplificationMode_value(mode, value);
    // The mesh stages' counts; project choice: views chosen by mask or count take the default (zero)
    // view mappings.
    if (auto* geometry = geometryContext.get()) geometry->setAmplificationCount(count, nullptr);
    return true;
}

template <class Policy>
void RenderContext<Policy>::setVisibilityResultModeNext(uint64_t mode, uint64_t offset)
{
    using Common = PPPEncoderGen7::FrgCommonCtlLayout;
    using Vis = PPPEncoderGen7::FrgVisQueryTagFlushLayout;
    visibilityRecordIndex = static_cast<uint32_t>(offset >> 3);
    sysWordSet(clipState.frgCommonCtl, Common::Vistest, mode != 0);
    sysWordSet(clipState.frgCommonCtl, Common::Visbool, mode == 1);
    sysWordSet(rasterState.words.visQueryTagFlush, Vis::VisQueryIndex, visibilityRecordIndex);
    dirtyBits.drawDirtyBits |= kDrawDirtyISPState;
    if (mode != 0 && visibilityClearEnabled) appendVisibilityIndex(offset);
    visibilityUsed |= mode != 0;
    addVisibilityResidencyIfDue();
}

template <class Policy>
void RenderContext<Policy>::setThreadgroupMemoryLength_offset_atIndexNext(uint64_t offset, uint64_t index)
{
    // Indices past the table would write beyond it.
    if (index >= kThreadgroupMemoryIndices) return;
    // The tile and fragment driver tables, as the classic setter writes them.
    storeThreadgroupMemoryOffset(static_cast<uint32_t>(index), low32(offset) + 0x80000000u);
}

template <class Policy>
void RenderContext<Policy>::setObjectThreadgroupMemoryLength_atIndexNext(uint64_t length, uint64_t index)
{
    if (index >= kThreadgroupMemoryIndices) return;
    objectThreadgroupMemoryLengths[index] = low32(length);
    // The object stage's driver table, which the mesh draws lay out (the geometry context is made here
    // when the encoder has none yet).
    if (auto* geometry = geometryContext.object())
        geometry->objectBindings.driverArguments->threadgroupMemoryLength[index] = low32(length);
}

template <class Policy>
void RenderContext<Policy>::setToolsDispatchBufferSPINext(uint64_t address, uint64_t index, uint64_t stages)
{
    // Slots 67-69 hold the three tools buffers; a larger index would name no driver slot.
    if (index >= kToolsDispatchIndices) {
        KLNReportFailure(Policy::kClassic ? "-[TarnSorrelFamilyRenderContext setToolsDispatchBufferSPI:atIndex:stages:]"
                                          : "-[TarnSorrelFamilyRenderContext_klnnext setToolsDispatchBufferSPI:atIndex:stages:]",
                         __LINE__,
                         "tools dispatch index %llu is past the %u tools buffers", static_cast<unsigned long long>(index),
                         kToolsDispatchIndices);
        return;
    }
    const uint32_t slot = kToolsDispatchSlot + static_cast<uint32_t>(index);
    const uint32_t at = slot - VertexDriverArgumentTable::kFirstSlot;
    // The tools buffer is the tools' own memory: the driver has no CPU view of it and no record to list.
    if (stages & kEncoderStageVertex) {
        vertexBindings.driverArguments->bufferGPUAddress[at] = address;
        vertexBindings.driverArguments->bufferCPUAddress[at] = 0;
        vertexBindings.boundBufferResources[slot] = nullptr;
        vertexToolsDispatchPending = 1;
    }
    if (stages & kEncoderStageFragment) {
        fragmentBindings.driverArguments->bufferGPUAddress[at] = address;
        fragmentBindings.driverArguments->bufferCPUAddress[at] = 0;
        fragmentBindings.boundBufferResources[slot] = nullptr;
        fragmentToolsDispatchPending = 1;
    }
    if (stages & kEncoderStageTile) tileToolsDispatchAddresses[index] = address;
}

template <class Policy>
void RenderContext<Policy>::setColorAttachmentMapNext(const uint8_t* map)
{
    for (uint32_t k = 0; k < 8; ++k) colorAttachmentMap[k] = map ? map[k] : static_cast<uint8_t>(k);
    updateVirtualMapping(false, true);
}

// ---- draws ---------------------------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::prepareDrawNext(DrawKind kind, uint64_t type, uint32_t drawStart, uint32_t baseInstance,
                                            uint64_t indirectAddress, const GantryAllocationRecord* indirectResource)
{
    const auto* pipeline = static_cast<const RenderPipeline*>(renderPipeline);
    const VertexProgramVariant* vertex = pipeline ? pipeline->vertex_variant : nullptr;
    const FragmentProgramVariant* fragment = pipeline ? pipeline->fragment_variant : nullptr;
    // The draw parameters the vertex program reads.
    const BufferMask128& used = vertex ? vertex->properties.usedBuffers : BufferMask128{};
    if (used.test(kSlotDrawBaseVertexAddress) || used.test(kSlotDrawBaseInstanceAddress) || used.test(kSlotDrawBaseInstance)) {
        RenderDirtyBits::StageBits& bits = dirtyBits.mark(RenderDirtyBits::kVertex);
        for (uint32_t slot : {kSlotDrawBaseVertexAddress, kSlotDrawBaseInstanceAddress, kSlotDrawBaseInstance})
            bits.bufferDirty.set(slot);
        dirtyBits.drawDirtyBits |= kDrawDirtyVertexArguments;
        VertexDriverArgumentTable& table = *vertexBindings.driverArguments;
        const auto setSlot = [&](uint32_t slot, uint64_t gpu, uint64_t cpu, const GantryAllocationRecord* resource) {
            table.bufferGPUAddress[slot - VertexDriverArgumentTable::kFirstSlot] = gpu;
            table.bufferCPUAddress[slot - VertexDriverArgumentTable::kFirstSlot] = cpu;
            vertexBindings.boundBufferResources[slot] = resource;
        };
        // Words placed in pool 3, with its current buffer as their resource (null when it has no room).
        const auto place = [&](const uint32_t* words, uint32_t count, uint64_t& gpu, const GantryAllocationRecord*& resource) {
            uint8_t* out = dataBufferAllocator.allocate(kPoolVertexInline, 4ull * count, 4, &gpu);
            if (!out) return false;
            std::memcpy(out, words, 4ull * count);
            const GantryDataBufferPoolBuffer& current =
                dataBufferAllocator.storage()->poolBuffers[dataBufferAllocator.remapDBClass(kPoolVertexInline)];
            resource = current.resource ? &current.resource->_res : nullptr;
            return true;
        };
        uint64_t gpu = 0;
        const GantryAllocationRecord* resource = nullptr;
        switch (kind) {
        case DrawKind::Direct:
        case DrawKind::DirectIndexed: {
            table.bufferGPUAddress[kSlotDrawBaseInstance - VertexDriverArgumentTable::kFirstSlot] = baseInstance;
            const uint32_t words[2] = {drawStart, baseInstance};
            if (place(words, 2, gpu, resource)) {
                setSlot(kSlotDrawBaseVertexAddress, gpu, 0, resource);
                setSlot(kSlotDrawBaseInstanceAddress, gpu + 4, 0, resource);
            } else {
                voidKick("the draw parameters do not fit into their data buffer");
            }
            break;
        }
        case DrawKind::Indirect: {
            setSlot(kSlotDrawBaseInstanceAddress, indirectAddress + kIndirectBaseInstance, 0, indirectResource);
            if (passDrawStart) {
                setSlot(kSlotDrawBaseVertexAddress, indirectAddress + kIndirectVertexStart, 0, indirectResource);
            } else {
                const uint32_t zero = 0;
                if (place(&zero, 1, gpu, resource)) setSlot(kSlotDrawBaseVertexAddress, gpu, 0, resource);
                else voidKick("the draw parameters do not fit into their data buffer");
            }
            break;
        }
        case DrawKind::IndirectIndexed:
            setSlot(kSlotDrawBaseVertexAddress, indirectAddress + kIndirectIndexedBaseVertex, 0, indirectResource);
            setSlot(kSlotDrawBaseInstanceAddress, indirectAddress + kIndirectIndexedBaseInstance, 0, indirectResource);
            break;
        }
    }
    // A switch between indexed and non-indexed draws emits the vertex program again.
    const bool indexed = kind == DrawKind::DirectIndexed || kind == DrawKind::IndirectIndexed;
    if (indexed != lastDrawIndexed) {
        lastDrawIndexed = indexed;
        dirtyBits.drawDirtyBits |= kDrawDirtyProvokingVertex;
    }
    // The primitive-dependent words, then everything dirty.
    rasterState.encodeISPPrimitiveType(static_cast<uint32_t>(type));
    const auto* v = static_cast<const HAL300::VertexProgramVariant*>(vertex);
    const auto* f = static_cast<const HAL300::FragmentProgramVariant*>(fragment);
    // The classic instance's user tables are its stages' own.
    if constexpr (Policy::kClassic)
        encodeAndEmitRenderState(v, f, vertexBindings.userArguments, fragmentBindings.userArguments, dirtyBits, false);
    else
        encodeAndEmitRenderState(v, f, argumentTableCores[0], argumentTableCores[1], dirtyBits, false);
}

template <class Policy>
bool RenderContext<Policy>::appendDrawRecordNext(const uint8_t* bytes, uint32_t size)
{
    return appendDrawRecordInline(bytes, size);
}

template <class Policy>
void RenderContext<Policy>::drawPrimitivesNext(uint64_t type, uint64_t vertexStart, uint64_t vertexCount,
                                               uint64_t instanceCount, uint64_t baseInstance)
{
    userDrawTokenFirst = drawRecordCount;
    const std::optional<VDMDrawRecord> record =
        vdmNonIndexedDraw(type, low32(vertexCount), low32(instanceCount), low32(vertexStart));
    if (record) {
        prepareDrawNext(DrawKind::Direct, type, passDrawStart ? low32(vertexStart) : 0, low32(baseInstance), 0);
        if (appendDrawRecordNext(record->bytes, record->size))
            passPrimitiveCount += vdmPrimitiveCount(type, low32(vertexCount), low32(instanceCount));
    }
    userDrawTokenNext = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::drawIndexedPrimitivesNext(uint64_t type, uint64_t indexCount, uint64_t indexType,
                                                      uint64_t indexAddress, uint64_t indexBufferLength,
                                                      uint64_t instanceCount, int64_t baseVertex, uint64_t baseInstance)
{
    userDrawTokenFirst = drawRecordCount;
    userDrawTokenNext = drawRecordCount;
    if (!indexTypeValid(indexType, "-[TarnSorrelFamilyRenderContext_klnnext drawIndexedPrimitives:indexCount:indexType:...]")) return;
    const bool restart = vdmRestartEnable(type, stripRestartFlag);
    const std::optional<VDMDrawRecord> record =
        vdmIndexedDraw(type, indexType, restart, indexAddress, indexBufferLength, low32(indexCount), low32(instanceCount),
                       static_cast<uint32_t>(baseVertex));
    if (record) {
        prepareDrawNext(DrawKind::DirectIndexed, type, static_cast<uint32_t>(baseVertex), low32(baseInstance), 0);
        if (appendDrawRecordNext(record->bytes, record->size))
            passPrimitiveCount += vdmPrimitiveCount(type, low32(indexCount), low32(instanceCount));
    }
    userDrawTokenNext = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::drawPrimitivesIndirectNext(uint64_t type, uint64_t indirectAddress)
{
    userDrawTokenFirst = drawRecordCount;
    const std::optional<VDMDrawRecord> record = vdmNonIndexedIndirectDraw(type, indirectAddress);
    if (record) {
        prepareDrawNext(DrawKind::Indirect, type, 0, 0, indirectAddress);
        if (appendDrawRecordNext(record->bytes, record->size)) {
            telemetryWords[1] |= kUsage1IndirectDraw;
            primitiveCountExact = false;
        }
    }
    userDrawTokenNext = drawRecordCount;
}

template <class Policy>
void RenderContext<Policy>::drawIndexedPrimitivesIndirectNext(uint64_t type, uint64_t indexType, uint64_t indexAddress,
                                                              uint64_t indexBufferLength, uint64_t indirectAddress)
{
    userDrawTokenFirst = drawRecordCount;
    userDrawTokenNext = drawRecordCount;
    if (!indexTypeValid(indexType, "-[TarnSorrelFamilyRenderContext_klnnext drawIndexedPrimitives:indexType:...indirectBuffer:]"))
        return;
    const bool restart = vdmRestartEnable(type, stripRestartFlag);
    const std::optional<VDMDrawRecord> record =
        vdmIndexedIndirectDraw(type, indexType, restart, indexAddress, indexBufferLength, indirectAddress);
    if (record) {
        prepareDrawNext(DrawKind::IndirectIndexed, type, 0, 0, indirectAddress);
        if (appendDrawRecordNext(record->bytes, record->size)) {
            telemetryWords[1] |= kUsage1IndirectDraw;
            primitiveCountExact = false;
        }
    }
    userDrawTokenNext = drawRecordCount;
}

// ---- barriers, fences, timestamps ----------------------------------------------------------------------

template <class Policy>
bool RenderContext<Policy>::appendBarrierWordNext(uint32_t code)
{
    using C = DockyardVDMControlLayout;
    SysRecord<C> word;
    word.set(C::code, code);
    word.set(C::kind, kDockyardVDMControl);
    // The barrier word is reserved with the vertex barrier's room. Without it the work after the
    // barrier would run unordered, so the kick is voided (and reported) instead.
    uint8_t* out = nullptr;
    if (uscStateLoader.reserveVertexBarrier(dataBufferAllocator, {})) out = dataBufferAllocator.allocate(kPoolVDM, C::kSize, 4);
    if (!out) {
        voidKick("the vertex barrier does not fit into the control stream");
        return false;
    }
    std::memcpy(out, word.bytes, C::kSize);
    ++vertexBarrierCount;
    return true;
}

template <class Policy>
void RenderContext<Policy>::barrierAfterQueueStages_beforeStages_options(uint64_t after, uint64_t before, uint64_t options)
{
    if (barriers.addBackFacingBarrier(after, before, options)) appendBarrierWordNext(kBarrierCodeDeferredSlot);
}

template <class Policy>
void RenderContext<Policy>::barrierAfterEncoderStages_beforeEncoderStages_options(uint64_t after, uint64_t before,
                                                                                  uint64_t options, bool renderMemoryBarrier)
{
    constexpr uint64_t kVertexSide = kEncoderStageVertex | kEncoderStageObject | kEncoderStageMesh;
    constexpr uint64_t kFragmentSide = kEncoderStageFragment | kEncoderStageTile;
    const bool afterVertex = after & kVertexSide, beforeVertex = before & kVertexSide;
    const bool afterFragment = after & kFragmentSide, beforeFragment = before & kFragmentSide;
    if ((!afterVertex && !afterFragment) || (!beforeVertex && !beforeFragment)) return;
    const bool restart = afterFragment && renderMemoryBarrier;
    // Indirect execution: a barrier between vertex-side stages closes the pending batch first (a
    // restart closes it at the end of the old pass).
    if (!restart && afterVertex && beforeVertex && indirectExecution.patchUpStreamStart)
        patchVDMControlStreamAndReset(icbLinkPlaceholder, icbReturnAddress, &vertexBarrierCount, nullptr);
    if (options & 1) appendBarrierWordNext(kBarrierCodeSynchronising);
    else if (afterVertex && beforeVertex && !afterFragment && !restart) appendBarrierWordNext(kBarrierCodeVertexToVertex);
    // A barrier after fragment work ends the hardware pass.
    if (restart) restartRenderPass(dirtyBits.drawDirtyBits, kSplitReasonMemoryBarrier, false);
}

template <class Policy>
void RenderContext<Policy>::fenceEncoderStages(uint16_t fenceId, uint64_t stages, bool update)
{
    bool vertexSide = false, fragmentSide = false;
    for (uint64_t bits = stages & 0x1F; bits; bits &= bits - 1) {
        const uint64_t bit = bits & (~bits + 1);
        if (bit & (kEncoderStageVertex | kEncoderStageObject | kEncoderStageMesh)) vertexSide = true;
        else fragmentSide = true;  // fragment or tile
    }
    FenceGroupPool* pool = device->_impl->_fenceGroupPool.get();
    if (vertexSide) fenceListOnFirstUse(update ? vertexUpdateFences : vertexWaitFences, pool).insertFence(fenceId);
    if (fragmentSide) fenceListOnFirstUse(update ? fragmentUpdateFences : fragmentWaitFences, pool).insertFence(fenceId);
}

template <class Policy>
void RenderContext<Policy>::writeTimestampAfterStages(TarnCounterStorage* storage, uint64_t heapCount, uint64_t index,
                                                      uint64_t stages)
{
    if (index > UINT32_MAX || index >= heapCount) return;
    const TarnTimestampEntry entry{storage, static_cast<uint32_t>(index)};
    // Lists: before-work vertex, after-work vertex, before-work fragment, after-work fragment.
    const size_t half = workEncoded ? 1 : 0;
    if (stages & (kEncoderStageVertex | kEncoderStageObject | kEncoderStageMesh)) timestamps[half].push_back(entry);
    if (stages & (kEncoderStageFragment | kEncoderStageTile)) timestamps[2 + half].push_back(entry);
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
