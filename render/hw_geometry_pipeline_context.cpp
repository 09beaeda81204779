#include "render/hw_geometry_pipeline_context.h"

#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include "compute/compute_dispatch.h"
#include "device/tarn_device.h"
#include "indirect/tarna_argument_table.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/resource.h"
#include "programs/variants/user_program_variants.h"
#include "render/render_context.h"
#include "render/render_context_clean_draw_inline.h"
#include "render/render_context_ppp_records_inline.h"
#include "render/piecewise_copy.h"
#include "render/render_pipeline_binding.h"
#include "render/tarn_render_pipeline.h"
#include "submission/tarna_spill_info_gen4.h"

namespace Tarn {

namespace {

constexpr uint32_t kFirstDriverSlot = ObjectStageDriverArgumentTable::kFirstSlot;
constexpr uint32_t kSlotScratch = 62;
constexpr uint32_t kSlotSamplerPool = 52;
// Dirty-word groups the variants' binding changes (object: its argument and residency bits and the
// object program; mesh: the same for the mesh stage).
constexpr uint64_t kObjectBindingClear = 0x3f90000, kObjectBindingSet = 0x14;
constexpr uint64_t kMeshBindingClear = 0xfe4000000ull, kMeshBindingSet = 0x24;
// The stages' argument and residency bits: alone (no program re-emits its arguments, or its state group
// would be dirty) they ask for nothing but the residency steps.
constexpr uint64_t kResidencyOnlyBits = RenderDirtyBits::bindingChanged(RenderDirtyBits::kObject) |
                                        RenderDirtyBits::bindingChanged(RenderDirtyBits::kMesh) |
                                        RenderDirtyBits::bindingChanged(RenderDirtyBits::kFragment);
// What only the mesh stages' own steps read: their state group, the vertex output block and the
// residency bits. None is a bit the common steps' reservations, table lookups or table updates read.
constexpr uint64_t kMeshOwnBits = kDrawDirtyMeshStateGroup | kDrawDirtyVertexOutputBlock | kResidencyOnlyBits;
// Room of a mesh draw in the control stream beyond the draw emission's own: the state block, the
// program word and the dispatch record.
constexpr uint64_t kMeshStreamBytes = 180;
constexpr uint32_t kScratchBytes = 32;
// Trace event codes of a newly bound object and mesh variant: the buffers they use that stay in memory,
// and their stages' linked temporary registers.
constexpr uint32_t kTraceObjectBuffers = 642, kTraceMeshBuffers = 706;
constexpr uint32_t kTraceObjectRegisters = 643, kTraceMeshRegisters = 707;

// The storage buffer the inline pool (3) takes its records from now; null without one.
template <class Context>
[[gnu::always_inline]] inline GantryKilnResource* inlinePoolBuffer(const Context& rc)
{
    const auto* storage = rc.storage;
    return storage && storage->poolBuffers ? storage->poolBuffers[rc.dataBufferAllocator.remapDBClass(kPoolVertexInline)].resource
                                           : nullptr;
}

using Object = ObjectStageDriverArgumentTable;

MeshSize3D sizeOf(const uint32_t (&v)[3]) { return {v[0], v[1], v[2]}; }
MeshSize3D low32(const KLNSize& s)
{
    return {static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height), static_cast<uint32_t>(s.depth)};
}
unsigned __int128 product(const KLNSize& s)
{
    return static_cast<unsigned __int128>(s.width) * s.height * s.depth;
}
bool fits32(const KLNSize& s) { return s.width <= UINT32_MAX && s.height <= UINT32_MAX && s.depth <= UINT32_MAX; }
bool anyZero(const KLNSize& s) { return s.width == 0 || s.height == 0 || s.depth == 0; }

GeometryStageFigures figuresOf(const ProgramVariantESLState* esl)
{
    GeometryStageFigures f;
    f.bound = true;
    if (esl) {
        f.usedBuffers.words[0] = esl->stageBufferMask[0];
        f.usedBuffers.words[1] = esl->stageBufferMask[1];
        f.usedTextures.words[0] = esl->stageTextureMask[0];
        f.usedTextures.words[1] = esl->stageTextureMask[1];
        f.emission.program.state = esl;
    }
    return f;
}

// The spill sizing inputs of a stage variant from the pipeline's linked runtime state of that stage (its
// temporary registers, and the larger of the variant's interface registers and the runtime state's
// interface bytes in registers); without a runtime state all are 0.
void takeSpillInputs(GeometryStageFigures& f, const RenderPipeline& pipeline, RenderPipeline::Stage stage, const ProgramVariant& v)
{
    const auto& states = pipeline.loader_runtime_states[stage];
    if (states.empty()) return;
    const DynamicLoader::RuntimeState& s = states.front();
    f.spillTemporaryRegisters = s.max_temporary_register_count;
    f.spillVariantRegisters = v.registerCounts[0];
    f.spillInterfaceRegisters = std::max(v.registerCounts[1], (s.total_ipr_buffer_bytes + 3) / 4);
}

// The pipeline's driver buffers of a geometry stage, as the vertex stage takes its own: the runtime
// state's linked-symbol table (slot 59) and module table (slot 60) when the pipeline binds them, its SCS
// table (slot 65) when it has one for the stage; each marked for emission and residency.
template <class Stage>
void bindPipelineDriverBuffers(Stage& bindings, RenderDirtyBits& bits, const RenderPipeline& pipeline, RenderPipeline::Stage stage)
{
    const RenderDirtyBits::Stage dirtyStage = Stage::Traits::kStage;
    auto bind = [&](uint32_t slot, const HeapBuffer* buffer) {
        if (!buffer) return;
        bindings.driverArguments->bufferGPUAddress[slot - ObjectStageDriverArgumentTable::kFirstSlot] = buffer->gpuAddress();
        bindings.boundBufferResources[slot] = buffer->resource() ? &buffer->resource()->_res : nullptr;
        bits.mark(dirtyStage).bufferDirty.set(slot);
        bits.mark(dirtyStage).bufferBind.set(slot);
        bits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(dirtyStage) | RenderDirtyBits::bufferResidency(dirtyStage);
    };
    const auto& states = pipeline.loader_runtime_states[stage];
    if (pipeline.bindsRuntimeStateBuffers && !states.empty()) {
        bind(kSlotRuntimeBufferA, states.front().got.get());
        bind(kSlotRuntimeBufferB, states.front().global_constructors.get());
    }
    if (pipeline.scsStageMask & (1u << stage)) bind(kSlotScsConfigTable, pipeline.scsConfigTables[stage].get());
}

uint32_t threadCount(MeshSize3D s)
{
    const uint64_t n = uint64_t{s.x} * s.y * s.z;
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// The vertex output block of a mesh draw: word 1 keeps the context's bits and takes the program's from the
// pair's low half, word 2 is the third word, word 3 the amplification count minus one, word 4 the pair's
// high half. Worked out in registers from the block as it stands; words 0-3 go in as one 16-byte store and
// word 4 on its own, so that a copy of the block loads each piece from one store (a load over several
// narrower stores just made waits for them to reach the cache).
struct MeshOutputBlockWords {
    using Words4 = uint32_t __attribute__((vector_size(16)));
    Words4 head;
    uint32_t last;
    [[gnu::always_inline]] void storeTo(void* to) const
    {
        std::memcpy(to, &head, sizeof head);
        std::memcpy(static_cast<uint8_t*>(to) + sizeof head, &last, sizeof last);
    }
};
[[gnu::always_inline]] inline MeshOutputBlockWords meshOutputBlockWords(const uint32_t (&block)[5], const GeometryStageFigures& mesh,
                                                                        uint32_t amplificationCount)
{
    using O = VertexOutputBlockLayout;
    uint32_t words[5] = {block[0], (block[1] & O::kKeptWord1Bits) | (static_cast<uint32_t>(mesh.outputWordPair) & O::kProgramWord1Bits),
                         mesh.outputWord3, block[3], static_cast<uint32_t>(mesh.outputWordPair >> 32)};
    sysWordSet(words, O::amplificationCountMinus1, (amplificationCount - 1) & 7);
    MeshOutputBlockWords r;
    r.head = MeshOutputBlockWords::Words4{words[0], words[1], words[2], words[3]};
    r.last = words[4];
    return r;
}
[[gnu::always_inline]] inline void meshOutputBlock(uint32_t (&block)[5], const GeometryStageFigures& mesh, uint32_t amplificationCount)
{
    meshOutputBlockWords(block, mesh, amplificationCount).storeTo(block);
}

// Project choice: the mesh program's output kinds are 0 points, 1 lines, 2 triangles.
uint32_t dispatchPrimitiveCode(uint32_t outputKind)
{
    return outputKind == 2 ? kMeshPrimitiveTriangles : outputKind == 1 ? kMeshPrimitiveLines : kMeshPrimitivePoints;
}

// The API primitive type the raster state takes for a mesh program's output (its dispatch code):
// triangles, lines, else points.
uint32_t ispPrimitiveType(uint32_t primitiveCode)
{
    enum : uint32_t { kPoint = 0, kLine = 1, kTriangle = 3 };
    return primitiveCode == kMeshPrimitiveTriangles ? kTriangle : primitiveCode == kMeshPrimitiveLines ? kLine : kPoint;
}

// Dirty bits a newly published descriptor-pool chunk sets: the buffer argument and residency bits of
// the object, mesh and fragment stages.
constexpr uint64_t kMeshPoolArgumentDirtyBits = 0x300c030000ull;
constexpr uint32_t kUsageDriverPool = 0x80;

}  // namespace

template <class Policy>
HWGeometryPipelineContext<Policy>::HWGeometryPipelineContext(Context& context)
    : renderContext(context), objectBindings(context.bindingServices), meshBindings(context.bindingServices)
{
    if (const Device* d = context.device ? context.device->_impl : nullptr) {
        devicePoolEpoch = &d->_poolEpoch;
        deviceSamplerPool = d->_samplerPool.get();
        deviceAlwaysResident = &d->_alwaysResident;
    }
    // The render context's views and their mappings; without room for the copy the counts alone.
    const uint32_t a = amplificationCount();
    if (!placeAmplification(a, context.viewMappings)) {
        objectBindings.driverArguments->amplificationCount = a;
        meshBindings.driverArguments->amplificationCount = a;
    }
    meshBindings.driverArguments->layeredFramebuffer = context.clipRectContext.layerCount() > 1 ? 1 : 0;
    // The pass-wide driver slots the vertex stage holds: the SCS parameters and the per-kick constants.
    for (uint32_t slot : {kSlotScsParameters, kSlotKickConstants}) {
        const uint32_t i = slot - kFirstDriverSlot;
        const auto& vertex = context.vertexBindings;
        for (auto* table : {&objectBindings.driverArguments->bufferGPUAddress[i], &meshBindings.driverArguments->bufferGPUAddress[i]})
            *table = vertex.driverArguments->bufferGPUAddress[i];
        objectBindings.boundBufferResources[slot] = meshBindings.boundBufferResources[slot] = vertex.boundBufferResources[slot];
    }
}

template <class Policy>
uint32_t HWGeometryPipelineContext<Policy>::amplificationCount() const
{
    const auto& rest = renderContext.vertexBindings.driverArguments->rest;
    const auto count = sysRecordGet({reinterpret_cast<const uint8_t*>(rest), VertexRasterValuesLayout::kSize},
                                    VertexRasterValuesLayout::amplificationCount);
    return count && *count ? static_cast<uint32_t>(*count) : 1;
}

// ---- binding the variants ---------------------------------------------------------------------------

namespace {

// The sizes of a direct dispatch record.
[[gnu::always_inline]] inline void setDirectRecordSizes(SysRecord<MeshDispatchDirectRecordLayout>& r, const MeshSize3D& totals,
                                                        const MeshSize3D& group)
{
    using L = MeshDispatchDirectRecordLayout;
    r.set(L::totalX, totals.x);
    r.set(L::totalY, totals.y);
    r.set(L::totalZ, totals.z);
    r.set(L::groupX, group.x);
    r.set(L::groupY, group.y);
    r.set(L::groupZ, group.z);
}

// The first word of a direct dispatch record of a mesh program with `primitiveCode`: the opcode and the
// primitive code (the sizes follow it).
[[gnu::always_inline]] inline uint32_t directRecordHeadWord(uint32_t primitiveCode)
{
    using L = MeshDispatchDirectRecordLayout;
    static_assert(L::opcode.endBit() <= 32 && L::primitiveCode.endBit() <= 32 && L::totalX.firstBit() >= 32);
    uint32_t head = 0;
    sysWordSet(head, L::opcode, L::kOpcode);
    sysWordSet(head, L::primitiveCode, primitiveCode >> 8);
    return head;
}

}  // namespace

template <class Policy>
[[gnu::always_inline]] inline SysRecord<MeshDispatchDirectRecordLayout> HWGeometryPipelineContext<Policy>::directRecordHead(uint32_t primitiveCode)
{
    SysRecord<MeshDispatchDirectRecordLayout> r;
    std::memset(r.bytes, 0, MeshDispatchDirectRecordLayout::kSize);
    const uint32_t head = directRecordHeadWord(primitiveCode);
    std::memcpy(r.bytes, &head, sizeof head);
    return r;
}

template <class Policy>
[[gnu::always_inline]] inline void HWGeometryPipelineContext<Policy>::storeFigures(GeometryStageFigures& held, const GeometryStageFigures& f)
{
    // (A store that keeps the stage's spill inputs keeps the generation: a pipeline switch between
    // variants of the same sizing skips the check as before. Without a branch per value.)
    const uint32_t spillChange = (uint32_t{held.bound} ^ uint32_t{f.bound}) | (held.spillTemporaryRegisters ^ f.spillTemporaryRegisters) |
                                 (held.spillVariantRegisters ^ f.spillVariantRegisters) |
                                 (held.spillInterfaceRegisters ^ f.spillInterfaceRegisters) |
                                 (held.baseThreadgroupMemory ^ f.baseThreadgroupMemory);
    spillFiguresGeneration += spillChange != 0;
    copyInPieces<16>(held, f);
    // The values read from the stage stored are worked out again; those of the other stage stand (where
    // this is inline, `held` is known and the other stage's steps fold away).
    if (&held == &_objectFigures) {
        figuresObjectStage = _objectFigures.bound && !_objectFigures.passthrough;
        figuresStageUsage = kStageUsageMesh | (_objectFigures.bound ? kStageUsageObject : 0);
        // The passthrough record's sizes: its group as the totals and the group (its head word is the
        // mesh program's).
        const MeshSize3D passthroughGroup = sizeOf(_objectFigures.passthroughGroupSize);
        setDirectRecordSizes(figuresPassthroughRecord, passthroughGroup, passthroughGroup);
    } else {
        figuresIspPrimitiveType = ispPrimitiveType(_meshFigures.primitiveCode);
        // The head word of both records (the direct record's sizes stay 0, the passthrough record's are
        // the object program's group).
        const uint32_t head = directRecordHeadWord(_meshFigures.primitiveCode);
        std::memcpy(figuresDirectRecord.bytes, &head, sizeof head);
        std::memcpy(figuresPassthroughRecord.bytes, &head, sizeof head);
    }
    figuresArgumentRoom = uint64_t{_objectFigures.emission.program.gatherSize} + 31 + _meshFigures.emission.program.gatherSize + 31;
    const auto requirement = [](const GeometryStageFigures& s) -> uint32_t {
        return !s.bound ? 0u : s.requirementMask.any() ? 1u : s.requirementByte;
    };
    figuresRequirement = requirement(_meshFigures) ? requirement(_meshFigures) : requirement(_objectFigures);
}

template <class Policy>
[[gnu::always_inline]] inline void HWGeometryPipelineContext<Policy>::bindStageFigures(GeometryStageFigures& held,
                                                                                       const GeometryStageFigures& f,
                                                                                       RenderDirtyBits::Stage stage, uint64_t clear,
                                                                                       uint64_t set)
{
    RenderDirtyBits& bits = renderContext.dirtyBits;
    // A stage bound before marks only the slots it did not use; a new stage marks all its slots.
    const SlotMask128 buffers = held.bound ? (f.usedBuffers | f.writtenBuffers).without(held.usedBuffers | held.writtenBuffers)
                                           : f.usedBuffers | f.writtenBuffers;
    const SlotMask128 textures = held.bound ? f.usedTextures.without(held.usedTextures) : f.usedTextures;
    storeFigures(held, f);
    bits.drawDirtyBits = (bits.drawDirtyBits & ~clear) | set;
    // A stage not marked since the last clear holds nothing: with no slot to mark its record stays as it
    // is, and is left unmarked (the next draw then has no record of it to clear).
    if (!(bits.markedStages & (1u << stage)) && !(buffers | textures).any()) {
        bits.soleRebind = RenderDirtyBits::kSoleMixed;
        return;
    }
    RenderDirtyBits::StageBits& s = bits.mark(stage);
    // The pipeline driver buffers' slots lose their marks (the pipeline binding marks them again for the
    // buffers it has).
    static constexpr SlotMask128 kPipelineDriverSlots =
        SlotMask128::of({kSlotRuntimeBufferA, kSlotRuntimeBufferB, kSlotScsConfigTable});
    s.bufferBind = s.bufferBind.without(kPipelineDriverSlots) | buffers;
    s.textureBind |= textures;
    if (buffers.any()) bits.drawDirtyBits |= RenderDirtyBits::bufferResidency(stage);
    if (textures.any()) bits.drawDirtyBits |= RenderDirtyBits::textureResidency(stage);
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::replaceObjectFigures(const GeometryStageFigures& f)
{
    storeFigures(_objectFigures, f);
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::replaceMeshFigures(const GeometryStageFigures& f)
{
    storeFigures(_meshFigures, f);
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::bindObjectFigures(const GeometryStageFigures& f)
{
    bindStageFigures(_objectFigures, f, RenderDirtyBits::kObject, kObjectBindingClear, kObjectBindingSet);
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::bindMeshFigures(const GeometryStageFigures& f)
{
    bindStageFigures(_meshFigures, f, RenderDirtyBits::kMesh, kMeshBindingClear, kMeshBindingSet);
    // Points keep the size the mesh program writes.
    renderContext.rasterServices.shaderWritesPointSize = exportsPointSize();
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::setRenderPipelineState(const RenderPipeline* pipeline)
{
    renderContext.forgetBuiltinStateStages();
    if (!pipeline || !pipeline->mesh_variant) {
        storeFigures(_objectFigures, {});
        storeFigures(_meshFigures, {});
        objectVariant = meshVariant = nullptr;
        renderContext.dirtyBits.drawDirtyBits &= ~kDrawDirtyMeshStateGroup;
        return;
    }
    const GeometryPipelineState& g = pipeline->geometry_pipeline_state;
    if (const ObjectProgramVariant* o = pipeline->object_variant; o != objectVariant) {
        objectVariant = o;
        if (o) {
            // The object variant's two command flag bytes join the vertex-side flag bytes of the command.
            using R = DockyardRenderCommandLayout;
            renderContext.orRenderCommandByte(R::tilingRecordFlags, o->properties.commandFlagBytes[0]);
            renderContext.orRenderCommandByte(R::tilingRecordFlags2, o->properties.commandFlagBytes[1]);
            GeometryStageFigures f = figuresOf(o->esl.get());
            f.passthrough = o->passthrough;
            for (int i = 0; i < 3; ++i) f.passthroughGroupSize[i] = o->threadgroup_size[i];
            f.maxThreadsPerThreadgroup = g.object_max_threads_per_tg ? g.object_max_threads_per_tg : o->max_total_threads_per_threadgroup;
            f.baseThreadgroupMemory = o->static_threadgroup_memory_length;
            const auto indices = o->globalBindings.threadgroup_memory_indices.indices();
            f.threadgroupMemoryIndexCount = static_cast<uint32_t>(indices.size());
            for (size_t i = 0; i < indices.size(); ++i) f.threadgroup_memory_indices[i] = indices[i];
            takeSpillInputs(f, *pipeline, RenderPipeline::kObjectStage, *o);
            bindObjectFigures(f);
            bindPipelineDriverBuffers(objectBindings, renderContext.dirtyBits, *pipeline, RenderPipeline::kObjectStage);
            renderContext.traceNewVariant(kTraceObjectBuffers, *o);
            renderContext.traceStageRegisters(kTraceObjectRegisters, *pipeline, RenderPipeline::kObjectStage);
        } else {
            storeFigures(_objectFigures, {});
        }
    }
    if (const MeshProgramVariant* m = pipeline->mesh_variant; m != meshVariant) {
        meshVariant = m;
        // A pass that still amplifies by the default single view of a vertex pipeline drops it for the
        // mesh stage: one view again, and the pending default is settled.
        if ((renderContext.secondDirtyBits & kSecondDirtyDefaultAmplification) && pipeline->max_vertex_amplification_count > 1) {
            renderContext.setVertexAmplificationCount(1, nullptr);
            renderContext.secondDirtyBits &= ~kSecondDirtyDefaultAmplification;
        }
        renderContext.orRenderCommandByte(DockyardRenderCommandLayout::tilingRecordFlags, m->properties.commandFlagBytes[0]);
        GeometryStageFigures f = figuresOf(m->esl.get());
        f.maxThreadsPerThreadgroup = g.mesh_max_threads_per_tg ? g.mesh_max_threads_per_tg : m->max_total_threads_per_threadgroup;
        f.primitiveCode = dispatchPrimitiveCode(m->esl ? m->esl->outputPrimitiveType : 2);
        f.baseThreadgroupMemory = m->static_threadgroup_memory_length;
        // Project choice: the mesh variant's output words are its vs-state word (the pair) and its
        // vs-control word (the third).
        f.outputWordPair = m->vs_state_word;
        f.outputWord3 = m->vs_control_word;
        meshBindings.driverArguments->outputSize = m->reserved_threadgroup_words * 4;
        takeSpillInputs(f, *pipeline, RenderPipeline::kMeshStage, *m);
        bindMeshFigures(f);
        bindPipelineDriverBuffers(meshBindings, renderContext.dirtyBits, *pipeline, RenderPipeline::kMeshStage);
        renderContext.traceNewVariant(kTraceMeshBuffers, *m);
        renderContext.traceStageRegisters(kTraceMeshRegisters, *pipeline, RenderPipeline::kMeshStage);
    }
    raiseIntersectionSpill(*pipeline);
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::raiseIntersectionSpill(const RenderPipeline& pipeline)
{
    // The spill needs of the stages' intersection pipelines join the pass's tiling configuration.
    bool grew = false;
    for (RenderPipeline::Stage stage : {RenderPipeline::kObjectStage, RenderPipeline::kMeshStage})
        if (const auto& extra = pipeline.intersectionSpillInfo[stage]) grew = renderContext.vertexSpill.config.mergeFrom(*extra) || grew;
    return raiseSpill(grew);
}

// ---- pass-wide slots, amplification, argument tables, spill ---------------------------------------------

template <class Policy>
void HWGeometryPipelineContext<Policy>::bindScsParameters(uint64_t gpuAddress, const GantryAllocationRecord* resource)
{
    const uint32_t i = kSlotScsParameters - kFirstDriverSlot;
    objectBindings.driverArguments->bufferGPUAddress[i] = meshBindings.driverArguments->bufferGPUAddress[i] = gpuAddress;
    objectBindings.boundBufferResources[kSlotScsParameters] = meshBindings.boundBufferResources[kSlotScsParameters] = resource;
    RenderDirtyBits& bits = renderContext.dirtyBits;
    for (RenderDirtyBits::Stage stage : {RenderDirtyBits::kObject, RenderDirtyBits::kMesh}) {
        bits.mark(stage).bufferDirty.set(kSlotScsParameters);
        bits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(stage);
    }
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::setPerEncoderIndirectionTable(uint64_t gpuAddress)
{
    const uint32_t i = kSlotKickConstants - kFirstDriverSlot;
    objectBindings.driverArguments->bufferGPUAddress[i] = meshBindings.driverArguments->bufferGPUAddress[i] = gpuAddress;
    RenderDirtyBits& bits = renderContext.dirtyBits;
    for (RenderDirtyBits::Stage stage : {RenderDirtyBits::kObject, RenderDirtyBits::kMesh}) {
        bits.mark(stage).bufferDirty.set(kSlotKickConstants);
        bits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(stage);
    }
}

template <class Policy>
[[gnu::always_inline]] inline void HWGeometryPipelineContext<Policy>::syncPassWideSlots()
{
    const auto& vertex = renderContext.vertexBindings;
    const uint32_t scs = kSlotScsParameters - kFirstDriverSlot, constants = kSlotKickConstants - kFirstDriverSlot;
    const uint64_t scsAddress = vertex.driverArguments->bufferGPUAddress[scs];
    if (objectBindings.driverArguments->bufferGPUAddress[scs] != scsAddress ||
        meshBindings.driverArguments->bufferGPUAddress[scs] != scsAddress)
        bindScsParameters(scsAddress, vertex.boundBufferResources[kSlotScsParameters]);
    const uint64_t constantsAddress = vertex.driverArguments->bufferGPUAddress[constants];
    if (objectBindings.driverArguments->bufferGPUAddress[constants] != constantsAddress ||
        meshBindings.driverArguments->bufferGPUAddress[constants] != constantsAddress)
        setPerEncoderIndirectionTable(constantsAddress);
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::placeAmplification(uint32_t count, const KLNVertexAmplificationViewMapping* mappings)
{
    const uint64_t bytes = uint64_t{8} * count;
    HAL300::DataBufferAllocator& pool = renderContext.dataBufferAllocator;
    uint64_t gpu = 0;
    uint8_t* copy = takeReserved(pool, kPoolVertexInline, (bytes + 15) & ~uint64_t{15}, 16, &gpu, false);
    GantryKilnResource* buffer = inlinePoolBuffer(renderContext);
    if (!copy) return false;
    std::memset(copy, 0, (bytes + 15) & ~uint64_t{15});
    std::memcpy(copy, mappings ? mappings : Context::kDefaultViewMappings, bytes);
    const uint32_t i = Context::kSlotViewMappings - kFirstDriverSlot;
    meshBindings.driverArguments->bufferGPUAddress[i] = gpu;
    meshBindings.driverArguments->bufferCPUAddress[i] = reinterpret_cast<uint64_t>(copy);
    meshBindings.boundBufferResources[Context::kSlotViewMappings] = buffer ? &buffer->_res : nullptr;
    RenderDirtyBits& bits = renderContext.dirtyBits;
    bits.mark(RenderDirtyBits::kMesh).bufferDirty.set(Context::kSlotViewMappings);
    bits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(RenderDirtyBits::kMesh);
    objectBindings.driverArguments->amplificationCount = count;
    meshBindings.driverArguments->amplificationCount = count;
    // The mesh output block carries the view count: the next draw writes it again.
    if (_meshFigures.bound) bits.drawDirtyBits |= kDrawDirtyVertexOutputBlock;
    return true;
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::setAmplificationCount(uint32_t count, const KLNVertexAmplificationViewMapping* mappings)
{
    constexpr const char* kMethod = "-[TarnSorrelFamilyRenderContext setVertexAmplificationCount:viewMappings:]";
    if (count == 0 || count > Context::kMaxViewMappings) {
        KLNReportFailure(kMethod, __LINE__, "the mesh stages take 1 to %u views, not %u", Context::kMaxViewMappings, count);
        return false;
    }
    if (!placeAmplification(count, mappings)) {
        KLNReportFailure(kMethod, __LINE__, "the mesh stages' view mappings do not fit into their data buffer");
        return false;
    }
    return true;
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::setArgumentTable(bool mesh, KLNObject* table, HAL300::ConfigurableLayoutUserArgumentTable* core)
{
    const int i = mesh ? 1 : 0;
    if (argumentTables[i].get() == table) return;
    argumentTables[i] = Ref<KLNObject>(table);
    argumentTableCores[i] = table ? core : nullptr;
    argumentTableTags[i] = kNoArgumentTableTag;
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::noteArgumentTableChanges()
{
    RenderDirtyBits& bits = renderContext.dirtyBits;
    for (int i = 0; i < 2; ++i) {
        HAL300::ConfigurableLayoutUserArgumentTable* table = argumentTableCores[i];
        if (!table) continue;
        const uint64_t tag = table->changeCount.load(std::memory_order_relaxed);
        if (argumentTableTags[i] != kNoArgumentTableTag && tag != kArgumentTableChangeCountSaturated && tag == argumentTableTags[i])
            continue;
        argumentTableTags[i] = tag;
        // Used by a command: its next change moves the tag.
        table->changeFlag.store(1, std::memory_order_relaxed);
        const RenderDirtyBits::Stage stage = i ? RenderDirtyBits::kMesh : RenderDirtyBits::kObject;
        bits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(stage);
        // Every slot the table holds is new to the stage.
        RenderDirtyBits::StageBits& b = bits.mark(stage);
        b.bufferDirty.setRange(0, table->bufferCount);
        b.textureDirty.setRange(0, table->textureCount);
        b.samplerDirty.setRange(0, table->samplerCount);
    }
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::raiseSpill(bool grew)
{
    if (!grew) return false;
    Context& rc = renderContext;
    if (rc.streamCommand) {
        auto* desc = reinterpret_cast<TarnUMADescRec*>(rc.streamCommand->record() + DockyardRenderCommandLayout::kVertexUMADescriptorOffset);
        rc.vertexSpill.allocateUSCSpillBuffer(*desc, true);
    }
    rc.spillBufferGrown |= 1u << 3;
    return true;
}

template <class Policy>
[[gnu::always_inline]] inline typename HWGeometryPipelineContext<Policy>::DrawSpillInputs HWGeometryPipelineContext<Policy>::drawSpillInputs(
    const MeshSize3D& objectThreads, const MeshSize3D& meshThreads) const
{
    const auto pair = [](uint32_t low, uint32_t high) { return uint64_t{low} | uint64_t{high} << 32; };
    // (The sizes' first two values lie side by side: one load each.)
    return {{pair(objectThreads.x, objectThreads.y), pair(objectThreads.z, meshThreads.x), pair(meshThreads.y, meshThreads.z),
             pair(objectBindings.driverArguments->threadgroupMemoryTotal, renderContext.hardwarePassCount), spillFiguresGeneration}};
}

template <class Policy>
[[gnu::always_inline]] inline bool HWGeometryPipelineContext<Policy>::drawSpillChecked(const MeshSize3D& objectThreads,
                                                                                   const MeshSize3D& meshThreads) const
{
    return drawSpillInputs(objectThreads, meshThreads) == lastDrawSpill && renderContext.vertexSpill.stage == SpillInfoGen4::kStageObjectOrMesh;
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::checkDrawSpill(const MeshSize3D& objectThreads, const MeshSize3D& meshThreads)
{
    SpillInfoGen4& spill = renderContext.vertexSpill;
    // The same check again raises nothing: the sizing only grows within a hardware pass (its start
    // resets it).
    if (drawSpillChecked(objectThreads, meshThreads)) return false;
    lastDrawSpill = drawSpillInputs(objectThreads, meshThreads);
    bool grew = false;
    if (_objectFigures.bound) {
        const GeometryStageFigures& o = _objectFigures;
        grew = spill.checkSpillParamsForObject(o.spillTemporaryRegisters, o.spillVariantRegisters, o.spillInterfaceRegisters,
                                               objectBindings.driverArguments->threadgroupMemoryTotal, threadCount(objectThreads));
    }
    if (_meshFigures.bound) {
        const GeometryStageFigures& m = _meshFigures;
        grew = spill.checkSpillParamsForMesh(m.spillTemporaryRegisters, m.spillVariantRegisters, m.spillInterfaceRegisters,
                                             m.baseThreadgroupMemory, threadCount(meshThreads)) || grew;
    }
    return raiseSpill(grew);
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::checkSpill()
{
    constexpr uint32_t kDynamicThreadgroupMemory = 32768;
    SpillInfoGen4& spill = renderContext.vertexSpill;
    bool grew = false;
    if (_objectFigures.bound) {
        const GeometryStageFigures& o = _objectFigures;
        const uint32_t memory = o.threadgroupMemoryIndexCount ? kDynamicThreadgroupMemory : o.baseThreadgroupMemory;
        grew = spill.checkSpillParamsForObject(o.spillTemporaryRegisters, o.spillVariantRegisters, o.spillInterfaceRegisters, memory, 0);
    }
    if (_meshFigures.bound) {
        const GeometryStageFigures& m = _meshFigures;
        grew = spill.checkSpillParamsForMesh(m.spillTemporaryRegisters, m.spillVariantRegisters, m.spillInterfaceRegisters,
                                             m.baseThreadgroupMemory, 0) || grew;
    }
    return raiseSpill(grew);
}

// ---- setters --------------------------------------------------------------------------------------------

template <class Policy>
bool HWGeometryPipelineContext<Policy>::setObjectThreadgroupMemoryLength(uint64_t length, uint64_t index)
{
    if (index >= Object::kThreadgroupMemoryIndices || length > UINT32_MAX) {
        KLNReportFailure("-[TarnSorrelFamilyRenderContext setObjectThreadgroupMemoryLength:atIndex:]", __LINE__,
                         "threadgroup memory index %llu (length %llu) is outside the %u arguments",
                         static_cast<unsigned long long>(index), static_cast<unsigned long long>(length),
                         Object::kThreadgroupMemoryIndices);
        return false;
    }
    // No dirty bit: the offsets are laid out again at every mesh draw.
    objectBindings.driverArguments->threadgroupMemoryLength[index] = static_cast<uint32_t>(length);
    return true;
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::setDispatchPrivate(bool mesh, uint64_t gpuAddress, uint64_t n)
{
    if (n >= kDispatchPrivateBuffers) {
        KLNReportFailure(mesh ? "-[TarnSorrelFamilyRenderContext setMeshProgramDispatchPrivateBuffer]"
                              : "-[TarnSorrelFamilyRenderContext setObjectProgramDispatchPrivateBuffer]",
                         __LINE__, "dispatch private buffer %llu is outside the %u buffers",
                         static_cast<unsigned long long>(n), kDispatchPrivateBuffers);
        return false;
    }
    const uint32_t i = kSlotDispatchPrivate + static_cast<uint32_t>(n) - kFirstDriverSlot;
    if (mesh) {
        meshBindings.driverArguments->bufferGPUAddress[i] = gpuAddress;
        meshBindings.driverArguments->bufferCPUAddress[i] = 0;
        meshDispatchRecordPending = true;
    } else {
        objectBindings.driverArguments->bufferGPUAddress[i] = gpuAddress;
        objectBindings.driverArguments->bufferCPUAddress[i] = 0;
        objectDispatchRecordPending = true;
    }
    return true;
}

// ---- function tables and acceleration structures ---------------------------------------------------------

template <class Policy>
template <class Bind>
bool HWGeometryPipelineContext<Policy>::bindTableSlot(bool mesh, uint64_t slot, const char* selector, Bind&& bind)
{
    if constexpr (!Policy::kClassic) {
        KLNReportFailure(selector, __LINE__, "the newer encoder's object and mesh stages take these through argument tables");
        return false;
    } else {
        if (slot >= StageBindInfo<false>::kBufferSlots) {
            KLNReportFailure(selector, __LINE__, "buffer index %llu is past the %u buffer slots", static_cast<unsigned long long>(slot),
                             StageBindInfo<false>::kBufferSlots);
            return false;
        }
        if (mesh) bind(meshBindings, static_cast<uint32_t>(slot));
        else bind(objectBindings, static_cast<uint32_t>(slot));
        return true;
    }
}

#define TARN_GEOMETRY_TABLE_SETTER(Stage, IsMesh, Kind, Type, Binder)                                              \
    template <class Policy>                                                                                       \
    bool HWGeometryPipelineContext<Policy>::set##Stage##Program##Kind(Type* object, uint64_t slot)                \
    {                                                                                                             \
        return bindTableSlot(IsMesh, slot, "-[TarnSorrelFamilyRenderContext set" #Stage #Kind ":atBufferIndex:]", \
                             [&](auto& stage, uint32_t s) {                                                        \
                                 if constexpr (Policy::kClassic) renderContext.Binder(stage, object, s);          \
                             });                                                                                  \
    }
TARN_GEOMETRY_TABLE_SETTER(Object, false, VisibleFunctionTable, TarnSorrelFamilyVisibleFunctionTable, bindVisibleFunctionTable)
TARN_GEOMETRY_TABLE_SETTER(Mesh, true, VisibleFunctionTable, TarnSorrelFamilyVisibleFunctionTable, bindVisibleFunctionTable)
TARN_GEOMETRY_TABLE_SETTER(Object, false, IntersectionFunctionTable, TarnSorrelFamilyUserIntersectionFunctionTable,
                           bindIntersectionFunctionTable)
TARN_GEOMETRY_TABLE_SETTER(Mesh, true, IntersectionFunctionTable, TarnSorrelFamilyUserIntersectionFunctionTable,
                           bindIntersectionFunctionTable)
TARN_GEOMETRY_TABLE_SETTER(Object, false, AccelerationStructure, GantryKilnAccelerationStructure, bindAccelerationStructure)
TARN_GEOMETRY_TABLE_SETTER(Mesh, true, AccelerationStructure, GantryKilnAccelerationStructure, bindAccelerationStructure)
#undef TARN_GEOMETRY_TABLE_SETTER

// ---- draws ----------------------------------------------------------------------------------------------

template <class Policy>
[[gnu::always_inline]] inline bool HWGeometryPipelineContext<Policy>::validate(const char* method, const KLNSize& object, const KLNSize& mesh,
                                                 const KLNSize* grid)
{
    const bool objectStage = hasObjectStage();
    // The common draw first, accepted at once: every threadgroup dimension the stages check in 1..2^21 (so
    // that a product fits 64 bits) within its program's limit, an unchecked object size within 32 bits,
    // every grid dimension in 1..2^32-1.
    constexpr uint64_t kSmall = (uint64_t{1} << 21) - 1;
    const auto small = [](const KLNSize& s) { return ((s.width - 1) | (s.height - 1) | (s.depth - 1)) <= kSmall; };
    if (_meshFigures.bound && small(mesh) && mesh.width * mesh.height * mesh.depth <= _meshFigures.maxThreadsPerThreadgroup &&
        (objectStage ? small(object) && object.width * object.height * object.depth <= _objectFigures.maxThreadsPerThreadgroup
                     : ((object.width | object.height | object.depth) >> 32) == 0) &&
        (!grid || ((grid->width - 1) | (grid->height - 1) | (grid->depth - 1)) < UINT32_MAX))
        return true;
    auto refuse = [&](const char* why) {
        KLNReportFailure(method, __LINE__, "mesh draw dropped: %s", why);
        return false;
    };
    if (!_meshFigures.bound) return refuse("the bound pipeline has no mesh stage");
    if (anyZero(mesh) || (objectStage && anyZero(object))) return refuse("a threadgroup size has a zero dimension");
    if (objectStage && product(object) > _objectFigures.maxThreadsPerThreadgroup)
        return refuse("threads per object threadgroup exceed the object program's limit");
    if (product(mesh) > _meshFigures.maxThreadsPerThreadgroup)
        return refuse("threads per mesh threadgroup exceed the mesh program's limit");
    if (!fits32(object) || !fits32(mesh)) return refuse("a threadgroup size does not fit 32 bits");
    if (grid && (anyZero(*grid) || !fits32(*grid))) return refuse("a grid dimension is zero or does not fit 32 bits");
    return true;
}

namespace {

// Writes a grid record at `out` (GPU address `gpu`, in `buffer`) and points object slot `slot` at it.
template <class Stage>
[[gnu::always_inline]] inline void writeGridRecord(Stage& object, uint32_t slot, const MeshSize3D& value, uint8_t* out, uint64_t gpu,
                                                   GantryKilnResource* buffer)
{
    SysRecord<MeshGridRecordLayout> r;
    r.set(MeshGridRecordLayout::x, value.x);
    r.set(MeshGridRecordLayout::y, value.y);
    r.set(MeshGridRecordLayout::z, value.z);
    std::memcpy(out, r.bytes, MeshGridRecordLayout::kSize);
    auto& t = *object.driverArguments;
    t.bufferGPUAddress[slot - kFirstDriverSlot] = gpu;
    t.bufferCPUAddress[slot - kFirstDriverSlot] = reinterpret_cast<uint64_t>(out);
    object.bufferGPUBases[slot] = gpu;
    object.bufferCPUBases[slot] = reinterpret_cast<uint64_t>(out);
    object.boundBufferResources[slot] = buffer ? &buffer->_res : nullptr;
}
// Marks the object slots of `slots` (grid records just written there) for their arguments and residency.
[[gnu::always_inline]] inline void markGridRecords(RenderDirtyBits& bits, const SlotMask128& slots)
{
    RenderDirtyBits::StageBits& s = bits.mark(RenderDirtyBits::kObject);
    s.bufferDirty |= slots;
    s.bufferBind |= slots;
    bits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(RenderDirtyBits::kObject) |
                          RenderDirtyBits::bufferResidency(RenderDirtyBits::kObject);
}

}  // namespace

template <class Policy>
[[gnu::always_inline]] inline bool HWGeometryPipelineContext<Policy>::placeGridRecord(uint32_t slot, const MeshSize3D& value)
{
    HAL300::DataBufferAllocator& pool = renderContext.dataBufferAllocator;
    uint64_t gpu = 0;
    // Inside the pool's reservation when it holds the record (the common case), else reserved first: also
    // inline, for the pool's index is known here (inline bytes set between draws take that room).
    uint8_t* out = pool.take(kPoolVertexInline, MeshGridRecordLayout::kSize, 1, &gpu);
    if (!out) out = takeReservedInline(pool, kPoolVertexInline, MeshGridRecordLayout::kSize, 1, &gpu, false);
    GantryKilnResource* buffer = inlinePoolBuffer(renderContext);
    if (!out) return false;
    writeGridRecord(objectBindings, slot, value, out, gpu, buffer);
    markGridRecords(renderContext.dirtyBits, SlotMask128::of({slot}));
    return true;
}

template <class Policy>
[[gnu::always_inline]] inline bool HWGeometryPipelineContext<Policy>::placeGridRecords(const MeshSize3D& grid, const MeshSize3D& threadgroup)
{
    HAL300::DataBufferAllocator& pool = renderContext.dataBufferAllocator;
    uint64_t gpu = 0;
    // Both records at byte alignment, one after the other: when the reservation holds the two, they are
    // taken at once (the positions the two takes give); else one by one, reserving where needed (those
    // mark their slots at once, which the draw's own marks then repeat).
    uint8_t* out = pool.take(kPoolVertexInline, 2 * MeshGridRecordLayout::kSize, 1, &gpu);
    if (!out) return placeGridRecord(kSlotGrid, grid) && placeGridRecord(kSlotThreadgroup, threadgroup);
    GantryKilnResource* buffer = inlinePoolBuffer(renderContext);
    writeGridRecord(objectBindings, kSlotGrid, grid, out, gpu, buffer);
    writeGridRecord(objectBindings, kSlotThreadgroup, threadgroup, out + MeshGridRecordLayout::kSize, gpu + MeshGridRecordLayout::kSize,
                    buffer);
    return true;
}

template <class Policy>
[[gnu::always_inline]] inline void HWGeometryPipelineContext<Policy>::appendDirectRecord(const MeshSize3D& totals, const MeshSize3D& group)
{
    using L = MeshDispatchDirectRecordLayout;
    // The head word (the opcode and the mesh program's primitive code, the first 4 bytes) as worked out
    // when the figures were stored, then the sizes.
    SysRecord<L> r;
    std::memcpy(r.bytes, figuresDirectRecord.bytes, 4);
    setDirectRecordSizes(r, totals, group);
    appendDirectRecordBytes(r);
}

template <class Policy>
[[gnu::always_inline]] inline void HWGeometryPipelineContext<Policy>::appendPassthroughRecord()
{
    // As worked out when the figures were stored.
    appendDirectRecordBytes(figuresPassthroughRecord);
}

template <class Policy>
[[gnu::always_inline]] inline void HWGeometryPipelineContext<Policy>::appendDirectRecordBytes(const SysRecord<MeshDispatchDirectRecordLayout>& r)
{
    using L = MeshDispatchDirectRecordLayout;
    uint8_t* out = takeStreamBytes(L::kSize);
    if (!out) return;
    std::memcpy(out, r.bytes, L::kSize);
    ++renderContext.drawRecordCount;
    ++meshDrawCount;
    renderContext.primitiveCountExact = false;
}

template <class Policy>
[[gnu::always_inline]] inline uint8_t* HWGeometryPipelineContext<Policy>::takeStreamBytes(uint64_t bytes)
{
    uint8_t* out = renderContext.dataBufferAllocator.take(kPoolVDM, bytes, 4, nullptr);
    if (!out) [[unlikely]]
        renderContext.markDrawOverflow();
    return out;
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::appendIndirectRecord(uint64_t address, const MeshSize3D& group)
{
    using L = MeshDispatchIndirectRecordLayout;
    SysRecord<L> r;
    r.set(L::opcode, L::kOpcode);
    r.set(L::primitiveCode, _meshFigures.primitiveCode >> 8);
    r.set(L::addressHigh, (address >> 32) & L::addressHigh.maxValue());
    r.set(L::addressLow, address & 0xfffffffcu);
    r.set(L::groupX, group.x);
    r.set(L::groupY, group.y);
    r.set(L::groupZ, group.z);
    uint8_t* out = renderContext.takeDrawBytes(kPoolVDM, L::kSize, 4, nullptr);
    if (!out) return;
    std::memcpy(out, r.bytes, L::kSize);
    ++renderContext.drawRecordCount;
    ++meshDrawCount;
    renderContext.primitiveCountExact = false;
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::drawMeshThreadgroups(const KLNSize& grid)
{
    // The sizes the bound pipeline records.
    const RenderPipeline* pipeline = renderContext.boundPipeline();
    const auto* o = pipeline ? pipeline->object_variant : nullptr;
    const KLNSize object = o ? KLNSize{o->required_threads_per_threadgroup[0], o->required_threads_per_threadgroup[1],
                                       o->required_threads_per_threadgroup[2]}
                             : KLNSize{1, 1, 1};
    const auto& m = pipeline ? pipeline->geometry_pipeline_state.max_mesh_tgs : std::array<uint32_t, 3>{};
    drawMeshThreadgroups(grid, object, KLNSize{m[0], m[1], m[2]});
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::drawMeshThreadgroups(const KLNSize& G, const KLNSize& O, const KLNSize& M)
{
    constexpr const char* kMethod = "-[TarnSorrelFamilyRenderContext drawMeshThreadgroups:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]";
    if (!validate(kMethod, O, M, &G)) return;
    renderContext.rasterState.encodeISPPrimitiveType(figuresIspPrimitiveType);
    const bool passthrough = !hasObjectStage();
    // (The passthrough program's record takes its group as the totals.)
    MeshSize3D totals{}, group;
    if (passthrough) {
        group = sizeOf(_objectFigures.passthroughGroupSize);
    } else {
        // The totals in threads: the products must fit the record's 32-bit words.
        const uint64_t x = G.width * O.width, y = G.height * O.height, z = G.depth * O.depth;
        if (x > UINT32_MAX || y > UINT32_MAX || z > UINT32_MAX) {
            KLNReportFailure(kMethod, __LINE__, "mesh draw dropped: the grid in threads does not fit 32 bits");
            return;
        }
        totals = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(z)};
        group = low32(O);
    }
    if (!placeGridRecords(low32(G), low32(O))) {
        KLNReportFailure(kMethod, __LINE__, "mesh draw dropped: no room for its grid records");
        return;
    }
    if (!emitMeshRenderState(low32(M), group, false, true)) return;
    if (passthrough) appendPassthroughRecord();
    else appendDirectRecord(totals, group);
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::drawMeshThreads(const KLNSize& T, const KLNSize& O, const KLNSize& M)
{
    constexpr const char* kMethod = "-[TarnSorrelFamilyRenderContext drawMeshThreads:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]";
    if (!validate(kMethod, O, M, &T)) return;
    renderContext.rasterState.encodeISPPrimitiveType(figuresIspPrimitiveType);
    const bool passthrough = !hasObjectStage();
    // The passthrough program launches the mesh grid in threadgroups (truncating; no dimension of the
    // mesh threadgroup is zero after validation).
    const MeshSize3D grid = passthrough ? MeshSize3D{static_cast<uint32_t>(T.width / M.width),
                                                     static_cast<uint32_t>(T.height / M.height),
                                                     static_cast<uint32_t>(T.depth / M.depth)}
                                        : low32(T);
    const MeshSize3D group = passthrough ? sizeOf(_objectFigures.passthroughGroupSize) : low32(O);
    if (!placeGridRecords(grid, {1, 1, 1})) {
        KLNReportFailure(kMethod, __LINE__, "mesh draw dropped: no room for its grid records");
        return;
    }
    if (!emitMeshRenderState(low32(M), group, false, true)) return;
    // (The passthrough program's record: its group as the totals and the group.)
    if (passthrough) appendPassthroughRecord();
    else appendDirectRecord(low32(T), group);
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::drawIndirectCommon(const char* method, uint64_t address, const MeshSize3D& object,
                                                           const MeshSize3D& mesh)
{
    const bool passthrough = !hasObjectStage();
    renderContext.rasterState.encodeISPPrimitiveType(figuresIspPrimitiveType);
    if (!placeGridRecord(kSlotThreadgroup, object)) {
        KLNReportFailure(method, __LINE__, "mesh draw dropped: no room for its grid records");
        return;
    }
    const MeshSize3D group = passthrough ? sizeOf(_objectFigures.passthroughGroupSize) : object;
    if (!emitMeshRenderState(mesh, group, false, false)) return;
    // The passthrough program reads the threadgroup counts from the arguments itself (slot 35).
    if (passthrough) appendPassthroughRecord();
    else appendIndirectRecord(address, group);
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::drawMeshThreadgroupsWithIndirectBuffer(TarnBuffer* buffer, uint64_t offset,
                                                                               const KLNSize& O, const KLNSize& M)
{
    constexpr const char* kMethod =
        "-[TarnSorrelFamilyRenderContext drawMeshThreadgroupsWithIndirectBuffer:indirectBufferOffset:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]";
    if (!validate(kMethod, O, M, nullptr)) return;
    const GantryAllocationRecord* record = buffer ? &buffer->_res : nullptr;
    if (!record || offset > record->length() || record->length() - offset < MeshGridRecordLayout::kSize) {
        KLNReportFailure(kMethod, __LINE__, "mesh draw dropped: the indirect arguments at offset %llu do not lie in the buffer",
                         static_cast<unsigned long long>(offset));
        return;
    }
    Context& rc = renderContext;
    const bool passthrough = !hasObjectStage();
    const uint64_t address = record->gpuAddress + offset;
    if (!passthrough && (buffer != rc.lastIndirectBuffer.get() || rc.lastIndirectBufferKick != rc.splitCount)) {
        // The arguments are read by the hardware's indirect dispatch: entered once per kick, as the
        // indirect draws' argument buffers are.
        if (rc.resourceGroupUsage) rc.resourceGroupUsage->setAndBindResource(buffer, kUsageIndirectBuffer);
        if (rc.resourceList) GantryResourceListAddResource(rc.resourceList, record, kUsageIndirectBuffer);
        if (rc.apiResourceList) KLNResourceListAddResource(rc.apiResourceList, buffer);
        rc.lastIndirectBuffer = Ref<TarnBuffer>(buffer);
        rc.lastIndirectBufferKick = rc.splitCount;
    }
    auto& t = *objectBindings.driverArguments;
    const uint64_t cpu = reinterpret_cast<uint64_t>(record->cpuAddress);
    t.bufferGPUAddress[kSlotGrid - kFirstDriverSlot] = address;
    t.bufferCPUAddress[kSlotGrid - kFirstDriverSlot] = cpu + offset;
    objectBindings.bufferGPUBases[kSlotGrid] = record->gpuAddress;
    objectBindings.bufferCPUBases[kSlotGrid] = cpu;
    objectBindings.boundBufferResources[kSlotGrid] = record;
    if (rc.resourceGroupUsage) rc.resourceGroupUsage->setResource(buffer, GeometryStageBindingTraits<false>::kBufferBindingType, kSlotGrid);
    if (rc.apiResourceList) KLNResourceListAddResource(rc.apiResourceList, buffer);
    RenderDirtyBits& bits = rc.dirtyBits;
    bits.mark(RenderDirtyBits::kObject).bufferDirty.set(kSlotGrid);
    bits.mark(RenderDirtyBits::kObject).bufferBind.set(kSlotGrid);
    bits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(RenderDirtyBits::kObject) |
                          RenderDirtyBits::bufferResidency(RenderDirtyBits::kObject);
    if (rc.resourceList) GantryResourceListAddResource(rc.resourceList, record, kUsageIndirectArguments);
    drawIndirectCommon(kMethod, passthrough ? 0 : address, low32(O), low32(M));
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::drawMeshThreadgroupsWithIndirectAddress(uint64_t gpuAddress, const KLNSize& O,
                                                                                const KLNSize& M)
{
    constexpr const char* kMethod =
        "-[TarnSorrelFamilyRenderContext_klnnext drawMeshThreadgroupsWithIndirectBuffer:threadsPerObjectThreadgroup:threadsPerMeshThreadgroup:]";
    if (!validate(kMethod, O, M, nullptr)) return;
    if (gpuAddress == 0) {
        KLNReportFailure(kMethod, __LINE__, "mesh draw dropped: no indirect argument address");
        return;
    }
    auto& t = *objectBindings.driverArguments;
    t.bufferGPUAddress[kSlotGrid - kFirstDriverSlot] = gpuAddress;
    t.bufferCPUAddress[kSlotGrid - kFirstDriverSlot] = 0;
    objectBindings.boundBufferResources[kSlotGrid] = nullptr;
    RenderDirtyBits& bits = renderContext.dirtyBits;
    bits.mark(RenderDirtyBits::kObject).bufferDirty.set(kSlotGrid);
    bits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(RenderDirtyBits::kObject);
    drawIndirectCommon(kMethod, hasObjectStage() ? gpuAddress : 0, low32(O), low32(M));
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::bindAllResources(bool bindEmpty)
{
    const RenderPipeline* pipeline = renderContext.boundPipeline();
    // A new kick starts its tiling spill sizing from nothing: the mesh pipeline's intersection needs go
    // in again (the programs' own come back with the next draw).
    if (pipeline && pipeline->mesh_variant && _meshFigures.bound) raiseIntersectionSpill(*pipeline);
    auto rebind = [&](auto& stage, const GeometryStageFigures& f) {
        if (!f.bound) return;
        SlotMask128 used = f.usedBuffers;
        // Slots the pipeline binds itself stay its own.
        if (pipeline && pipeline->bindsRuntimeStateBuffers)
            for (uint32_t slot : {59u, 60u, 65u}) used.clear(slot);
        if constexpr (!Policy::kClassic)
            used.words[0] &= ~((uint64_t{1} << HAL300::FixedLayoutUserArgumentTable::kBufferSlots) - 1);
        used.forEach([&](uint32_t slot) {
            if (slot < StageBindInfo<false>::kBufferSlots) stage.bindGeometryBufferResource(slot, f.writtenBuffers.test(slot), bindEmpty);
        });
        if constexpr (Policy::kClassic) {
            const SlotMask128& boundTextures = stage.userArguments->textureBoundMask;
            f.usedTextures.forEach([&](uint32_t slot) {
                if (boundTextures.test(slot)) stage.bindGeometryTextureResources(slot, f.writtenTextures.test(slot));
            });
        }
    };
    rebind(objectBindings, _objectFigures);
    rebind(meshBindings, _meshFigures);
}

// ---- emission -------------------------------------------------------------------------------------------

template <class Policy>
uint64_t HWGeometryPipelineContext<Policy>::objectLocalMemoryOperand(uint32_t total)
{
    return computeLocalMemoryOperand(total, false);
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::writeMeshStateBlock(uint8_t* out, const GeometryStageFigures& object,
                                                            const GeometryStageFigures& mesh, bool rasterizationEnabled,
                                                            uint32_t amplificationCount, uint32_t payloadLength,
                                                            MeshSize3D meshThreads, uint64_t objectProgram, uint64_t meshProgram)
{
    writeMeshStateBlockInline(out, object, mesh, rasterizationEnabled, amplificationCount, payloadLength, meshThreads, objectProgram,
                              meshProgram);
}

template <class Policy>
[[gnu::always_inline]] inline void HWGeometryPipelineContext<Policy>::writeMeshStateBlockInline(
    uint8_t* out, const GeometryStageFigures& object, const GeometryStageFigures& mesh, bool rasterizationEnabled,
    uint32_t amplificationCount, uint32_t payloadLength, MeshSize3D meshThreads, uint64_t objectProgram, uint64_t meshProgram)
{
    using L = MeshDispatchStateBlockLayout;
    SysRecord<L> r;
    r.set(L::header, L::kHeader);
    r.set(L::meshWord1, mesh.meshWords[0]);
    r.set(L::meshWord2Low, mesh.meshWords[1] & L::meshWord2Low.maxValue());
    r.set(L::meshWord2High, mesh.meshWords[1] >> 6);
    r.set(L::rasterizationDisabled, rasterizationEnabled ? 0 : 1);
    r.set(L::amplification, (amplificationCount - 1) & 7);
    r.set(L::objectWord1Low, object.objectWord1 & L::objectWord1Low.maxValue());
    r.set(L::meshWord3High, (mesh.meshWords[2] >> 16) & L::meshWord3High.maxValue());
    r.set(L::objectWord1High, (object.objectWord1 >> 32) & L::objectWord1High.maxValue());
    r.set(L::objectProgramHigh, (objectProgram >> 38) & L::objectProgramHigh.maxValue());
    r.set(L::objectProgramLow, (objectProgram >> 6) & L::objectProgramLow.maxValue());
    r.set(L::meshWord4, mesh.meshWords[3] & L::meshWord4.maxValue());
    r.set(L::meshProgramHigh, (meshProgram >> 38) & L::meshProgramHigh.maxValue());
    r.set(L::meshProgramLow, (meshProgram >> 6) & L::meshProgramLow.maxValue());
    // A payload replaces the word's low 7 bits by its size in kilobytes, rounded up.
    r.set(L::objectWord2Low, payloadLength ? ((uint64_t{payloadLength} + 1023) >> 10) & L::objectWord2Low.maxValue()
                                           : object.objectWord2 & L::objectWord2Low.maxValue());
    r.set(L::objectWord2High, object.objectWord2 >> 7);
    r.set(L::meshWord5, mesh.meshWords[4]);
    r.set(L::meshThreadsX, meshThreads.x & L::meshThreadsX.maxValue());
    r.set(L::meshThreadsY, meshThreads.y & L::meshThreadsY.maxValue());
    r.set(L::meshThreadsZ, meshThreads.z & L::meshThreadsZ.maxValue());
    r.set(L::meshWord6, mesh.meshWord6);
    std::memcpy(out, r.bytes, L::kSize);
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::emitStageProgram(bool mesh, uint64_t* programGpu)
{
    const GeometryStageFigures& f = mesh ? _meshFigures : _objectFigures;
    *programGpu = 0;
    // Project choice: a stage without a prepared state-load program view loads no state; its address
    // in the state block is 0.
    if (!f.emission.program.program) return true;
    Context& rc = renderContext;
    auto emit = [&](auto& stage, const auto& transform) {
        const GatherSection driver = sectionOf(*stage.driverArguments);
        auto table = std::span<uint64_t>(reinterpret_cast<uint64_t*>(stage.driverArguments), sizeof(*stage.driverArguments) / 8);
        if constexpr (Policy::kClassic) {
            const FixedLayoutSections sections{driver, stage.userArguments};
            return rc.uscStateLoader.emitStageProgram(rc.dataBufferAllocator, f.emission, kPoolVertexArguments, kPoolVertexPrograms,
                                                      transform, sections, sections, table, true);
        } else {
            // The bound argument table's sections; without one every section reads the driver table.
            const ConfigurableLayoutSections sections{driver, argumentTableCores[mesh ? 1 : 0]};
            return rc.uscStateLoader.emitStageProgram(rc.dataBufferAllocator, f.emission, kPoolVertexArguments, kPoolVertexPrograms,
                                                      transform, sections, sections, table, true);
        }
    };
    StageEmissionResult r;
    if (mesh) {
        r = emit(meshBindings, LdShdrTransformFootprint{});
    } else {
        LdShdrTransformObject transform;
        const auto speclm = encodeComputeSpeclm(objectBindings.driverArguments->threadgroupMemoryTotal, 0, 0, 0, 0);
        if (speclm) transform.speclmWord = *speclm;
        transform.valid = speclm.has_value();
        r = emit(objectBindings, transform);
    }
    if (!r.emitted) return false;
    *programGpu = r.programGpu;
    return true;
}

template <class Policy>
[[gnu::always_inline]] inline typename HWGeometryPipelineContext<Policy>::PublishedPools HWGeometryPipelineContext<Policy>::currentPools() const
{
    const Context& rc = renderContext;
    if (!devicePoolEpoch) return publishedPools;
    return {rc.hardwarePassCount, devicePoolEpoch->load(std::memory_order_relaxed),
            deviceSamplerPool ? deviceSamplerPool->allocationCount() : 0, rc.descriptorSlotsForgotten,
            true};
}

template <class Policy>
void HWGeometryPipelineContext<Policy>::publishDescriptorPools(bool forIndirectCommandBuffer)
{
    Context& rc = renderContext;
    if (!rc.device || !rc.device->_impl) return;
    Device& d = *rc.device->_impl;
    const PublishedPools now = currentPools();
    if (now == publishedPools) return;
    publishedPools = now;
    // Each stage's slots take the pool's current chunk unless they hold it already; `listed` pools enter
    // the kick's list with a new chunk (a fixed backing range has no chunk allocations to name).
    auto publish = [&](MempoolCore* pool, std::initializer_list<uint32_t> slots, bool listed) {
        if (!pool) return false;
        bool fixed = false;
        const bool objectNew = objectBindings.publishDescriptorPool(*pool, slots, &fixed);
        const bool meshNew = meshBindings.publishDescriptorPool(*pool, slots, nullptr);
        const bool fragmentNew = rc.fragmentBindings.publishDescriptorPool(*pool, slots, nullptr);
        if (!objectNew && !meshNew && !fragmentNew) return false;
        rc.dirtyBits.drawDirtyBits |= kMeshPoolArgumentDirtyBits;
        if (listed && !fixed && rc.resourceList)
            for (uint32_t slot : slots)
                if (const GantryAllocationRecord* r = objectBindings.boundBufferResources[slot])
                    GantryResourceListAddResource(rc.resourceList, r, kUsageDriverPool);
        return true;
    };
    publish(d._textureDescriptorPool.get(), {47, 48, 51}, forIndirectCommandBuffer);
    // The command's sampler-heap words follow the pool whether its chunk changed or not: a sampler made
    // since the last publication moves the count alone. (Every other writer of the words writes the same
    // pool's address and count, and a new hardware pass publishes again, so while the key holds they
    // stand as written here.)
    publish(d._samplerPool.get(), {kSlotSamplerPool}, false);
    rc.setSamplerHeapWords(objectBindings.driverArguments->bufferGPUAddress[kSlotSamplerPool - kFirstDriverSlot],
                           Context::samplerGenerationOf(now.samplers));
    // The handle-table entries of the kick's constants (their new chunks are listed in either mode), then
    // the pools the vertex path publishes in the same slots.
    rc.publishHandleTablePools();
    publish(d._visibleFunctionTablePool.get(), {55}, false);
    publish(d._softwareAccelerationStructurePool.get(), {57}, false);
    publish(d._bvhStatePool.get(), {54}, false);
    publish(d._tensorStatePool.get(), {66}, forIndirectCommandBuffer);
}

template <class Policy>
template <class Stage>
[[gnu::always_inline]] inline bool HWGeometryPipelineContext<Policy>::bufferSlotListed(const ListedBufferSlot& kept, const Stage& stage,
                                                                                      uint32_t slot, bool written) const
{
    const GantryAllocationRecord* record = stage.boundBufferResources[slot];
    const StageBindingServices& services = renderContext.bindingServices;
    const GantryResourceList* list = services.resourceList;
    const ResourceGroupUsage* tracker = services.resourceGroupUsage;
    // (A kept slot is a user slot, below the second resources' end. A list's stamp is never 0, so a slot
    // never noted, whose record is null, fails the stamp before its record is read, and an empty slot
    // fails the record.)
    return list && list->stamp.value == kept.stamp && kept.record == record && kept.slot == slot && kept.written == written &&
           kept.kernelId == record->kernelId && !stage.secondBufferResources[slot] &&
           (!tracker || tracker->bindsNothing(written ? kStageUsageTilingRead | kStageUsageTilingWrite : kStageUsageTilingRead));
}

template <class Policy>
template <class Stage>
[[gnu::always_inline]] inline void HWGeometryPipelineContext<Policy>::noteBufferSlotListed(ListedBufferSlot& kept, const Stage& stage,
                                                                                          uint32_t slot, bool written) const
{
    // The step enters a user slot's record with the list's lookup unless it finds it listed already; the
    // lookup refuses only a new entry, of a record without an owner or an allocation, past the list's
    // capacity or refused by its test hook. With none of these the record is listed now.
    const GantryAllocationRecord* record = stage.boundBufferResources[slot];
    const GantryResourceList* list = renderContext.bindingServices.resourceList;
    if (slot < HAL300::FixedLayoutUserArgumentTable::kBufferSlots && list && record->owner && record->kernelId != 0 && !list->refuse &&
        list->entries.size() < list->capacity)
        kept = {record, list->stamp.value, record->kernelId, slot, written};
}

template <class Policy>
template <bool Mesh>
void HWGeometryPipelineContext<Policy>::bindBufferSlots(uint64_t low, uint64_t high)
{
    const SlotMask128 slots{{low, high}};
    const auto bind = [&](auto& stage, const GeometryStageFigures& f, ListedBufferSlot& kept) {
        slots.forEach([&](uint32_t slot) {
            if (slot >= StageBindInfo<false>::kBufferSlots || !stage.boundBufferResources[slot]) return;
            const bool written = f.writtenBuffers.test(slot);
            if (bufferSlotListed(kept, stage, slot, written)) return;
            stage.bindGeometryBufferResource(slot, written, true);
            noteBufferSlotListed(kept, stage, slot, written);
        });
    };
    if constexpr (Mesh) bind(meshBindings, _meshFigures, listedBufferSlots[1]);
    else bind(objectBindings, _objectFigures, listedBufferSlots[0]);
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::encodeAndEmitMeshRenderState(const MeshSize3D& meshThreads, const MeshSize3D& objectThreads,
                                                                     bool forIndirectCommandBuffer)
{
    return emitMeshRenderState(meshThreads, objectThreads, forIndirectCommandBuffer, false);
}

template <class Policy>
[[gnu::always_inline]] inline bool HWGeometryPipelineContext<Policy>::emitMeshRenderState(const MeshSize3D& meshThreads,
                                                                                          const MeshSize3D& objectThreads,
                                                                                          bool forIndirectCommandBuffer,
                                                                                          bool gridRecordsPlaced)
{
    Context& rc = renderContext;
    // The marks of the grid records the draw placed (slots 35 and 36 of the object stage, for their
    // arguments and residency), taken where a step reads them: into the dirty word read below, into the
    // object stage's residency, and into the record before the argument groups are looked up. Every other
    // step leaves them as they are, and both the clean draw and the generic path then clear the record,
    // so a clean draw neither marks nor clears the object stage for them.
    static constexpr SlotMask128 kGridSlots = SlotMask128::of({kSlotGrid, kSlotThreadgroup});
    const SlotMask128 placedGridSlots = gridRecordsPlaced ? kGridSlots : SlotMask128{};
    const uint64_t gridDrawBits =
        gridRecordsPlaced ? RenderDirtyBits::argumentsChanged(RenderDirtyBits::kObject) | RenderDirtyBits::bufferResidency(RenderDirtyBits::kObject)
                          : 0;
    rc.passHasDraws = true;
    rc.workEncoded = true;
    rc.geometryStageUsed = true;
    // The stages the pass's work used: the mesh stage, and the object stage when a variant is bound (as
    // worked out when the figures were stored).
    rc.stageUsageWord |= figuresStageUsage;
    RenderDirtyBits& bits = rc.dirtyBits;
    syncPassWideSlots();
    // (Without a bound argument table there is nothing to note.)
    if constexpr (!Policy::kClassic)
        if (argumentTableCores[0] || argumentTableCores[1]) noteArgumentTableChanges();
    if (!(currentPools() == publishedPools)) publishDescriptorPools(forIndirectCommandBuffer);
    // The pass's program-requirement word, set by its first draw that gives it a value (the bound
    // programs' value, worked out when their figures were stored; a value of 0 leaves the word as it is,
    // so the word is read only for a value).
    if (const uint32_t value = figuresRequirement; value != 0)
        if (TarnRenderCommandRec* rec = rc.renderCommand; rec && rec->get(DockyardRenderCommandLayout::renderWord258) == 0)
            rec->set(DockyardRenderCommandLayout::renderWord258, value);
    if (!(meshThreadsPerThreadgroup == meshThreads)) {
        meshThreadsPerThreadgroup = meshThreads;
        bits.drawDirtyBits |= kDrawDirtyMeshThreadgroupSize;
    }
    // Scratch records of a stage whose dispatch private buffer was given and whose program reads it.
    const bool objectScratch = !forIndirectCommandBuffer && objectDispatchRecordPending && _objectFigures.usedBuffers.test(kSlotScratch);
    const bool meshScratch = !forIndirectCommandBuffer && meshDispatchRecordPending && _meshFigures.usedBuffers.test(kSlotScratch);
    if (objectScratch) {
        bits.mark(RenderDirtyBits::kObject).bufferDirty.set(kSlotScratch);
        bits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(RenderDirtyBits::kObject);
    }
    if (meshScratch) {
        bits.mark(RenderDirtyBits::kMesh).bufferDirty.set(kSlotScratch);
        bits.drawDirtyBits |= RenderDirtyBits::argumentsChanged(RenderDirtyBits::kMesh);
    }
    // The device's always-resident allocations, again when they changed since the kick added them (the
    // call returns at once while the kick's generation is the device's).
    if ((Policy::kClassic || rc.pipelineBound) && deviceAlwaysResident && rc.residentGeneration != deviceAlwaysResident->generation())
        rc.refreshAlwaysResidentAllocations();
    // Stages of the bound pipeline that ask for the built-in state mark their kick flag bytes.
    // (Most pipelines ask for it in none of the three: one test.)
    constexpr uint32_t kBuiltinStages = Context::builtinStateBit(RenderPipeline::kFragmentStage) |
                                        Context::builtinStateBit(RenderPipeline::kObjectStage) |
                                        Context::builtinStateBit(RenderPipeline::kMeshStage);
    if (const uint32_t builtin = rc.builtinStateStagesOfBoundPipeline(); builtin & kBuiltinStages) {
        if (builtin & rc.builtinStateBit(RenderPipeline::kFragmentStage))
            rc.orBuiltinStateFlag(RenderPipeline::kFragmentStage, DockyardRenderCommandLayout::framebufferFlag64c);
        if (builtin & rc.builtinStateBit(RenderPipeline::kObjectStage))
            rc.orBuiltinStateFlag(RenderPipeline::kObjectStage, DockyardRenderCommandLayout::geometryRecordFlags);
        if (builtin & rc.builtinStateBit(RenderPipeline::kMeshStage))
            rc.orBuiltinStateFlag(RenderPipeline::kMeshStage, DockyardRenderCommandLayout::geometryRecordFlags);
    }

    const auto* fragment = rc.boundFragmentVariant();
    uint64_t w = bits.drawDirtyBits | gridDrawBits;
    if (!fragment) w &= ~kDrawDirtyFragmentStageBits;
    // The programs' argument groups: only a stage with a program whose arguments changed has any (the
    // pass-control mask type passed is the loader's own, so a call without them changes nothing).
    const ProgramVariantESLState* const objectState = _objectFigures.emission.program.state;
    const ProgramVariantESLState* const meshState = _meshFigures.emission.program.state;
    const ProgramVariantESLState* const fragmentState = fragment ? fragment->esl_state.get() : nullptr;
    const uint64_t changed = bits.drawDirtyBits | gridDrawBits;
    if ((objectState && (changed & RenderDirtyBits::argumentsChanged(RenderDirtyBits::kObject))) ||
        (meshState && (changed & RenderDirtyBits::argumentsChanged(RenderDirtyBits::kMesh))) ||
        (fragmentState && (changed & RenderDirtyBits::argumentsChanged(RenderDirtyBits::kFragment)))) {
        if (gridRecordsPlaced) markGridRecords(bits, kGridSlots);
        w |= rc.uscStateLoader.extractProgramVariantArgumentDirtyBits(objectState, meshState, fragmentState,
                                                                      rc.uscStateLoader.passControlMaskType, bits);
    }
    // The viewport depth ranges of a fragment program that reads them; without room the draw is reported
    // as overflowed, as the vertex path does.
    if ((forIndirectCommandBuffer || (fragment && rc.fragmentStageFigures.depthRangeByte)) && !rc.rasterState.emitDepthRanges(w))
        rc.markDrawOverflow();

    // Residency of the slots the programs use.
    auto bindBuffers = [&](auto& stage, const GeometryStageFigures& f, RenderDirtyBits::Stage s, const SlotMask128& placed,
                           ListedBufferSlot& kept) __attribute__((always_inline)) {
        if (forIndirectCommandBuffer || !f.bound || !(w & RenderDirtyBits::bufferResidency(s))) return;
        // (Most draws bind none of the used slots anew: the grid records' slots are the driver's.)
        const SlotMask128 rebound = (bits.stage(s).bufferBind | placed) & f.usedBuffers;
        if (!rebound.any()) return;
        // (A buffer rebound alone at another offset is the slot the last draw listed: a user slot, in the
        // mask's first word, as its written bit.)
        if (rebound.words[0] == uint64_t{1} << kept.slot && !rebound.words[1] &&
            bufferSlotListed(kept, stage, kept.slot, (f.writtenBuffers.words[0] >> kept.slot) & 1))
            return;
        bindBufferSlots<std::is_same_v<std::remove_reference_t<decltype(stage)>, decltype(meshBindings)>>(rebound.words[0], rebound.words[1]);
    };
    bindBuffers(objectBindings, _objectFigures, RenderDirtyBits::kObject, placedGridSlots, listedBufferSlots[0]);
    bindBuffers(meshBindings, _meshFigures, RenderDirtyBits::kMesh, SlotMask128{}, listedBufferSlots[1]);
    if (fragment && !forIndirectCommandBuffer) rc.bindFragmentBufferResidency(bits, w);
    if constexpr (Policy::kClassic) {
        // A stage that writes a texture in a slot its table marks for special handling marks its flag
        // byte of the kick: the geometry stages the geometry flag, the fragment stage the fragment flag.
        using Kick = DockyardRenderCommandLayout;
        auto bindTextures = [&](auto& stage, const GeometryStageFigures& f, RenderDirtyBits::Stage s) {
            if (!f.bound || !(w & RenderDirtyBits::textureResidency(s)) || !stage.userArguments) return;
            (bits.stage(s).textureBind & f.usedTextures).forEach([&](uint32_t slot) {
                if (stage.userArguments->textureBoundMask.test(slot))
                    stage.bindGeometryTextureResources(slot, f.writtenTextures.test(slot));
            });
            if (HAL300::writesSpecialTexture(f.writtenTextures, *stage.userArguments)) rc.orRenderCommandByte(Kick::geometryRecordFlags, 1);
        };
        bindTextures(objectBindings, _objectFigures, RenderDirtyBits::kObject);
        bindTextures(meshBindings, _meshFigures, RenderDirtyBits::kMesh);
        // (Indirect command buffers list the textures their commands use.)
        if (fragment && !forIndirectCommandBuffer && rc.fragmentBindings.userArguments &&
            (w & RenderDirtyBits::textureResidency(RenderDirtyBits::kFragment))) {
            rc.bindFragmentTextureResidency(bits, w, *rc.fragmentBindings.userArguments);
            if (HAL300::writesSpecialTexture(rc.fragmentStageFigures.writtenTextures, *rc.fragmentBindings.userArguments))
                rc.orRenderCommandByte(Kick::framebufferFlag64c, 1);
        }
    }

    // Nothing dirty but the stages' arguments and residency (the grid records every draw places, buffers
    // and textures bound since), with the residency done and no program re-emitting its arguments (its
    // state group would be dirty): the common clean draw with the mesh draw's own room, then the
    // per-draw layout and spill check; the draw writes its records and nothing else.
    const typename Context::ExtraDrawRoom meshRoom{
        kMeshStreamBytes, figuresArgumentRoom};
    if (!(w & ~kResidencyOnlyBits) && !objectScratch && !meshScratch &&
        rc.cleanDrawState(false, fragment != nullptr, forIndirectCommandBuffer, &meshRoom)) {
        layoutObjectThreadgroupMemory();
        if (!drawSpillChecked(objectThreads, meshThreadsPerThreadgroup)) checkDrawSpill(objectThreads, meshThreadsPerThreadgroup);
        return true;
    }
    return emitDirtyMeshRenderState(w, fragment, objectScratch, meshScratch, objectThreads, forIndirectCommandBuffer);
}

template <class Policy>
bool HWGeometryPipelineContext<Policy>::emitDirtyMeshRenderState(uint64_t w, const FragmentProgramVariant* fragment, bool objectScratch,
                                                                 bool meshScratch, const MeshSize3D& objectThreads,
                                                                 bool forIndirectCommandBuffer)
{
    Context& rc = renderContext;
    RenderDirtyBits& bits = rc.dirtyBits;
    HAL300::DataBufferAllocator& a = rc.dataBufferAllocator;
    // The mesh draw's rooms beyond the common draw's: the stream bytes and the inline bytes (both stages'
    // arguments and the scratch records), each continuing the draw's own reservation, and with the state
    // group dirty the two programs afresh (a mesh draw writes no vertex program, and continuing would
    // carry the room earlier draws reserved and did not take, which only grows from draw to draw until
    // no fresh buffer holds it).
    const uint64_t inlineRoom = figuresArgumentRoom + (objectScratch ? kScratchBytes + 15 : 0) + (meshScratch ? kScratchBytes + 15 : 0);
    const auto programRoom = [&](uint64_t word) -> uint64_t {
        return (word & kDrawDirtyMeshStateGroup)
                   ? _objectFigures.emission.program.programBytes() + 63 + _meshFigures.emission.program.programBytes() + 63
                   : 0;
    };
    // Only the mesh stages' own state changed and every pool holds the rooms: the clean draw's checks and
    // reservations with the mesh draw's rooms, then the programs' room, reserve the ends the steps below
    // reserve, and those steps then look up no table, find no reason to restart and update no table. The
    // record starts clean for the next draw either way.
    const uint64_t programs = programRoom(w);
    uint8_t* programEnd = nullptr;
    if (!(w & ~kMeshOwnBits) && (!programs || (programEnd = reservationEndInRoom(a.state(kPoolVertexPrograms), programs, false))) &&
        rc.emitCleanGeometryDrawState(fragment != nullptr, forIndirectCommandBuffer, {kMeshStreamBytes, inlineRoom})) {
        if (programEnd) a.state(kPoolVertexPrograms).reservedEnd = programEnd;
    } else {
        rc.startCleanDirtyRecord(bits);
        // Room for everything the draw may write, before the first record.
        auto reserveAll = [&](uint64_t& word) {
            bool ok = rc.reserveDrawSpace(word, false);
            auto reserve = [&](uint32_t pool, uint64_t bytes, bool continuing) {
                if (!reserveDataBufferSpace(a, pool, bytes, continuing, pool == kPoolVDM)) ok = false;
            };
            reserve(kPoolVDM, kMeshStreamBytes, true);
            reserve(kPoolVertexInline, inlineRoom, true);
            if (const uint64_t bytes = programRoom(word)) reserve(kPoolVertexPrograms, bytes, false);
            return ok;
        };
        const bool roomReserved = reserveAll(w);

        // Depth bias, scissor and restart, as the vertex path does them.
        bool restartNeeded = false;
        uint64_t reasons = 0;
        const auto tables = rc.lookupDrawTables(w, restartNeeded, reasons);
        rc.addDrawRestartReasons(roomReserved, restartNeeded, reasons);
        bool restartedNow = false;
        if (restartNeeded) {
            uint64_t newWord = 0;
            rc.restartRenderPass(newWord, reasons, true);
            w |= newWord | bits.drawDirtyBits;
            bits.clear();
            restartedNow = true;
            // A draw restarts the pass at most once; what still finds no room is dropped, not overrun.
            if (!reserveAll(w)) {
                rc.markDrawOverflow();
                KLNReportFailure("-[TarnSorrelFamilyRenderContext drawMesh]", __LINE__,
                                 "mesh draw dropped: its pools cannot grow even in a new kick");
                return false;
            }
        }
        rc.emitDrawTableUpdates(w, tables, restartedNow);
    }

    // Scratch records: the stage's dispatch private buffer 0, then zeros.
    auto scratch = [&](auto& stage, RenderDirtyBits::Stage s, bool& pending) {
        const uint64_t record[4] = {stage.driverArguments->bufferGPUAddress[kSlotDispatchPrivate - kFirstDriverSlot], 0, 0, 0};
        uint64_t gpu = 0;
        uint8_t* out = rc.takeDrawBytes(kPoolVertexInline, kScratchBytes, 16, &gpu);
        if (!out) return;
        std::memcpy(out, record, kScratchBytes);
        stage.driverArguments->bufferGPUAddress[kSlotScratch - kFirstDriverSlot] = gpu;
        stage.driverArguments->bufferCPUAddress[kSlotScratch - kFirstDriverSlot] = reinterpret_cast<uint64_t>(out);
        GantryKilnResource* buffer = inlinePoolBuffer(rc);
        stage.boundBufferResources[kSlotScratch] = buffer ? &buffer->_res : nullptr;
        (void)s;
        pending = false;
    };
    if (objectScratch) scratch(objectBindings, RenderDirtyBits::kObject, objectDispatchRecordPending);
    if (meshScratch) scratch(meshBindings, RenderDirtyBits::kMesh, meshDispatchRecordPending);

    layoutObjectThreadgroupMemory();
    if (!drawSpillChecked(objectThreads, meshThreadsPerThreadgroup)) checkDrawSpill(objectThreads, meshThreadsPerThreadgroup);

    // The two state-load programs and the state block.
    const bool stateBlock = (w & kDrawDirtyMeshStateGroup) && !(rc.icbExecutionFlags & 1);
    uint64_t objectProgram = 0, meshProgram = 0;
    // (A stage without a program view loads no state: its address stays 0, without the call.)
    if (stateBlock && ((_objectFigures.emission.program.program && !emitStageProgram(false, &objectProgram)) ||
                       (_meshFigures.emission.program.program && !emitStageProgram(true, &meshProgram)))) {
        rc.markDrawOverflow();
        return false;
    }
    const RenderPipeline* pipeline = rc.boundPipeline();
    const uint32_t payloadLength = pipeline ? pipeline->geometry_pipeline_state.payload_size : 0;
    uint32_t (&outputBlock)[5] = rc.rasterState.words.vertexOutputBlock;
    // With only the mesh stages' own bits (a draw after a figures switch) the stream gets, from here, the
    // state block, the program word and the vertex output block's pointer, and nothing between them: the
    // fragment step writes only with its program bits, and the output block is the one primitive-processing
    // record such a word asks for. The three are taken in one piece, which puts them where one take after
    // the other does (4-byte sizes at 4-byte alignment); a piece that does not fit changes nothing, and the
    // takes one by one below then meet the short room as before.
    HAL300::DataBufferAllocator::PoolState& streamPool = a.state(kPoolVDM);
    uint8_t* const streamBefore = streamPool.position;
    const uint64_t blockBytes = stateBlock ? MeshDispatchStateBlockLayout::kSize : 0;
    const uint64_t wordBytes = (w & kDrawDirtyMeshProgram) ? 8 : 0;
    const uint64_t pointerBytes = (w & kDrawDirtyVertexOutputBlock) ? PPPStatePointerLayout::kSize : 0;
    if (!(w & ~kMeshOwnBits) && blockBytes + wordBytes + pointerBytes != 0)
        if (uint8_t* const out = a.take(kPoolVDM, blockBytes + wordBytes + pointerBytes, 4, nullptr)) {
            if (stateBlock)
                writeMeshStateBlockInline(out, _objectFigures, _meshFigures, rc.rasterState.pipelineRasterizationEnabled,
                                          meshBindings.driverArguments->amplificationCount, payloadLength, meshThreadsPerThreadgroup,
                                          objectProgram, meshProgram);
            if (wordBytes) std::memcpy(out + blockBytes, &_meshFigures.meshStreamWord, 8);
            // (No fragment step: without its program bits it writes nothing.)
            if (pointerBytes) {
                // The record's words go in from the registers the block's were stored from.
                const MeshOutputBlockWords words = meshOutputBlockWords(outputBlock, _meshFigures, rc.rasterState.amplificationCount);
                words.storeTo(outputBlock);
                uint64_t address = 0;
                if (uint8_t* const record = rc.takeDrawBytesInline(kPoolPPP, sizeof outputBlock, 4, &address)) {
                    words.storeTo(record);
                    writePPPStatePointer(out + blockBytes + wordBytes, address, 5);
                } else
                    // No record, so no pointer: the stream ends where the takes one by one leave it.
                    streamPool.position = blockBytes + wordBytes ? out + blockBytes + wordBytes : streamBefore;
            }
            // (With no record bit, the records' dropped-patch check alone.)
            rc.emitPrimitiveProcessingRecordsInline(0, outputBlock, false, forIndirectCommandBuffer);
            return true;
        }
    // (Out of line: only a draw with more than the mesh stages' bits, or short of room, comes here.)
    if (stateBlock) {
        uint8_t* out = takeStreamBytes(MeshDispatchStateBlockLayout::kSize);
        if (!out) return false;
        writeMeshStateBlock(out, _objectFigures, _meshFigures, rc.rasterState.pipelineRasterizationEnabled,
                            meshBindings.driverArguments->amplificationCount, payloadLength, meshThreadsPerThreadgroup, objectProgram,
                            meshProgram);
    }
    if (w & kDrawDirtyMeshProgram) {
        uint8_t* out = takeStreamBytes(8);
        if (!out) return false;
        std::memcpy(out, &_meshFigures.meshStreamWord, 8);
    }
    if (fragment) {
        if constexpr (Policy::kClassic) rc.emitFragmentStage(rc.fragmentBindings.userArguments, w);
        else rc.emitFragmentStage(rc.argumentTableCores[1], w);
    }

    // The remaining primitive-processing state; the vertex output block first takes the mesh variant's
    // output words (binding a vertex pipeline afterwards gives the block its vertex program's words again).
    if (w & kDrawDirtyVertexOutputBlock) meshOutputBlock(outputBlock, _meshFigures, rc.rasterState.amplificationCount);
    // (Only the ISP state's record reads the wide-lines answer: without its bit the call is skipped.)
    const bool wideLines = (w & kDrawDirtyISPState) && rc.asksWideLines(forIndirectCommandBuffer, fragment != nullptr);
    // With only the mesh stages' own bits the one record they may ask for, the vertex output block, is
    // written inline: masking by them changes no bit of such a word.
    if (!(w & ~kMeshOwnBits)) rc.emitPrimitiveProcessingRecordsInline(w & kMeshOwnBits, outputBlock, wideLines, forIndirectCommandBuffer);
    else rc.emitPrimitiveProcessingRecords(w, outputBlock, wideLines, forIndirectCommandBuffer);
    return true;
}

template class HWGeometryPipelineContext<CommandEncoding>;
template class HWGeometryPipelineContext<CommandEncodingNext>;

PooledAllocator<8>* geometryContextBlocks()
{
    // Kept for the process's lifetime (never destroyed: a pass may end during exit).
    static PooledAllocator<8>* const blocks = new (std::nothrow) PooledAllocator<8>(sizeof(HAL300::HWGeometryPipelineContextA));
    return blocks;
}

}  // namespace Tarn
