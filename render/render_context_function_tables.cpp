// Function tables and acceleration structures at the buffer slots of the classic vertex and fragment
// stages: the slot's address word takes the object's handle, the draw-time residency its memory.
#include <cstring>

#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/acceleration_structure.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/failure.h"
#include "raytracing/intersection_table_set.h"
#include "raytracing/tarna_acceleration_structure.h"
#include "raytracing/user_intersection_function_table.h"
#include "raytracing/visible_function_table.h"
#include "render/render_context.h"

namespace Tarn {

namespace {

// What a bound object puts in its slot.
struct SlotContents {
    uint64_t handle = 0;    // the address word
    uint64_t gpuBase = 0, cpuBase = 0;
    uint64_t cpuWord = 0;   // the CPU address word
    uint64_t length = 0;    // user slots only; the bounds pair follows from it and the GPU base
    const GantryAllocationRecord* record = nullptr;
};

template <bool Vertex>
bool slotInRange(uint32_t slot, const char* selector)
{
    if (slot < StageBindInfo<Vertex>::kBufferSlots) return true;
    KLNReportFailure(selector, __LINE__, "buffer index %u is past the %u buffer slots", slot, StageBindInfo<Vertex>::kBufferSlots);
    return false;
}

template <class Stage>
void writeSlot(Stage& stage, RenderDirtyBits& dirty, uint32_t slot, const SlotContents& c)
{
    using Traits = typename Stage::Traits;
    constexpr uint32_t kUserSlots = HAL300::FixedLayoutUserArgumentTable::kBufferSlots;
    stage.bufferGPUBases[slot] = c.gpuBase;
    stage.bufferCPUBases[slot] = c.cpuBase;
    if (slot < kUserSlots) {
        HAL300::FixedLayoutUserArgumentTable& u = *stage.userArguments;
        u.bufferGPUAddress[slot] = c.handle;
        u.bufferCPUAddress[slot] = c.cpuWord;
        u.bufferLength[slot] = static_cast<uint32_t>(c.length);
        u.bufferBounds[slot] = {static_cast<uint32_t>(c.length), static_cast<uint32_t>(c.gpuBase >> 8)};
    } else {
        stage.driverArguments->bufferGPUAddress[slot - VertexDriverArgumentTable::kFirstSlot] = c.handle;
        stage.driverArguments->bufferCPUAddress[slot - VertexDriverArgumentTable::kFirstSlot] = c.cpuWord;
    }
    stage.boundBufferResources[slot] = c.record;
    RenderDirtyBits::StageBits& bits = dirty.stages[Traits::kStage];
    bits.bufferDirty.set(slot);
    bits.bufferBind.set(slot);
    dirty.drawDirtyBits |= RenderDirtyBits::argumentsChanged(Traits::kStage) | RenderDirtyBits::bufferResidency(Traits::kStage);
}

// The object and mesh stages keep their second resources.
template <class Stage>
void clearSecondResource(Stage& stage, uint32_t slot)
{
    if constexpr (!GeometryStageTraits<typename Stage::Traits>)
        if (slot < Stage::kSecondResourceSlots) stage.secondBufferResources[slot] = nullptr;
}

// The handle and memory of a structure: the software layout's table slot under emulation, else the
// hardware BVH identifier; both keep their nodes in the structure's buffer.
bool accelerationStructureHandle(GantryKilnAccelerationStructure* structure, uint64_t& handle)
{
    if (const auto* hw = dynamic_cast<const TarnSorrelFamilyRayTracingAccelerationStructure*>(structure)) {
        handle = hw->hardwareBVHIdentifier();
        return true;
    }
    if (const auto* sw = dynamic_cast<const TarnSorrelFamilyRayTracingAccelerationStructureSW*>(structure)) {
        handle = sw->impl().bvhHeapAllocation.index();
        return true;
    }
    return false;
}

}  // namespace

// Shared by both stages: `stage` is one of the context's binding blocks.
#define TARN_STAGE_SETTERS(StageName, member, IsVertex)                                                              \
    template <class Policy>                                                                                       \
    void RenderContext<Policy>::set##StageName##ProgramVisibleFunctionTable(TarnSorrelFamilyVisibleFunctionTable* table, \
                                                                           uint32_t slot) requires Policy::kClassic \
    {                                                                                                             \
        if (!slotInRange<IsVertex>(slot, "-[TarnSorrelFamilyRenderContext set" #StageName "VisibleFunctionTable:atBufferIndex:]")) \
            return;                                                                                               \
        bindVisibleFunctionTable(member, table, slot);                                                            \
    }                                                                                                             \
    template <class Policy>                                                                                       \
    void RenderContext<Policy>::set##StageName##ProgramIntersectionFunctionTable(                                 \
        TarnSorrelFamilyUserIntersectionFunctionTable* table, uint32_t slot) requires Policy::kClassic             \
    {                                                                                                             \
        if (!slotInRange<IsVertex>(slot, "-[TarnSorrelFamilyRenderContext set" #StageName "IntersectionFunctionTable:atBufferIndex:]")) \
            return;                                                                                               \
        bindIntersectionFunctionTable(member, table, slot);                                                       \
    }                                                                                                             \
    template <class Policy>                                                                                       \
    void RenderContext<Policy>::set##StageName##ProgramAccelerationStructure(GantryKilnAccelerationStructure* structure, \
                                                                            uint32_t slot) requires Policy::kClassic \
    {                                                                                                             \
        if (!slotInRange<IsVertex>(slot, "-[TarnSorrelFamilyRenderContext set" #StageName "AccelerationStructure:atBufferIndex:]")) \
            return;                                                                                               \
        bindAccelerationStructure(member, structure, slot);                                                       \
    }

template <class Policy>
template <class Stage>
void RenderContext<Policy>::bindVisibleFunctionTable(Stage& stage, TarnSorrelFamilyVisibleFunctionTable* table,
                                                     uint32_t slot) requires Policy::kClassic
{
    clearSecondResource(stage, slot);
    SlotContents c;
    if (table) {
        const GantryAllocationRecord& r = table->_res;
        c.handle = table->resourceIndex();
        c.gpuBase = r.gpuAddress;
        c.cpuBase = c.cpuWord = reinterpret_cast<uint64_t>(r.cpuAddress);
        c.length = r.length();
        c.record = &r;
        if (resourceGroupUsage) resourceGroupUsage->setResource(table, Stage::Traits::kBufferBindingType, slot);
        if (apiResourceList) KLNResourceListAddResource(apiResourceList, table);
    }
    writeSlot(stage, dirtyBits, slot, c);
}

template <class Policy>
template <class Stage>
void RenderContext<Policy>::bindIntersectionFunctionTable(Stage& stage,
                                                          TarnSorrelFamilyUserIntersectionFunctionTable* table,
                                                          uint32_t slot) requires Policy::kClassic
{
    SlotContents c;
    const UserIntersectionFunctionTableGen2* t = table ? table->impl() : nullptr;
    if (t) {
        // The handle is signed: shaders read the address word as a sign-extended index.
        c.handle = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(table->resourceIndex())));
        if (TarnBuffer* backing = t->tableBuffer.get()) {
            c.record = &backing->_res;
            if (resourceGroupUsage) resourceGroupUsage->setResource(backing, Stage::Traits::kBufferBindingType, slot);
            if (apiResourceList) KLNResourceListAddResource(apiResourceList, backing);
        }
        // The pipeline sets' state-load blocks are bound to no slot: only this keeps them resident.
        for (const auto& set : t->pipelineSets)
            if (const GantryKilnResource* esl = set ? set->eslResource() : nullptr)
                GantryResourceListAddResource(resourceList, &esl->_res, kUsageDriverResource);
    } else {
        clearSecondResource(stage, slot);
    }
    writeSlot(stage, dirtyBits, slot, c);
}

template <class Policy>
template <class Stage>
void RenderContext<Policy>::bindAccelerationStructure(Stage& stage, GantryKilnAccelerationStructure* structure,
                                                      uint32_t slot) requires Policy::kClassic
{
    clearSecondResource(stage, slot);
    SlotContents c;
    uint64_t handle = 0;
    GantryKilnBuffer* buffer = structure ? structure->buffer() : nullptr;
    if (structure && !accelerationStructureHandle(structure, handle)) {
        // A structure of another kind has no handle this device can give a shader: the slot is emptied.
        KLNReportFailure("-[TarnSorrelFamilyRenderContext setAccelerationStructure:atBufferIndex:]", __LINE__,
                         "the acceleration structure was not made by this device");
        buffer = nullptr;
    }
    if (buffer) {
        const GantryAllocationRecord& r = buffer->_res;
        c.handle = handle;
        c.gpuBase = r.gpuAddress;
        c.cpuBase = c.cpuWord = reinterpret_cast<uint64_t>(r.cpuAddress);
        c.length = r.length();
        c.record = &r;
        if (resourceGroupUsage) resourceGroupUsage->setResource(buffer, Stage::Traits::kBufferBindingType, slot);
        // The framework's list holds resources: the structure is represented by its buffer.
        if (apiResourceList) KLNResourceListAddResource(apiResourceList, buffer);
    }
    writeSlot(stage, dirtyBits, slot, c);
}

TARN_STAGE_SETTERS(Vertex, vertexBindings, true)
TARN_STAGE_SETTERS(Fragment, fragmentBindings, false)
#undef TARN_STAGE_SETTERS

// Function tables are bound by the classic encoder only; the object and mesh stages' blocks live in
// the geometry context.
template class RenderContext<CommandEncoding>;
#define TARN_GEOMETRY_STAGE_BINDERS(Mesh)                                                                         \
    template void RenderContext<CommandEncoding>::bindVisibleFunctionTable(                                       \
        StageBindInfo<false, GeometryStageBindingTraits<Mesh>>&, TarnSorrelFamilyVisibleFunctionTable*, uint32_t); \
    template void RenderContext<CommandEncoding>::bindIntersectionFunctionTable(                                  \
        StageBindInfo<false, GeometryStageBindingTraits<Mesh>>&, TarnSorrelFamilyUserIntersectionFunctionTable*, uint32_t); \
    template void RenderContext<CommandEncoding>::bindAccelerationStructure(                                      \
        StageBindInfo<false, GeometryStageBindingTraits<Mesh>>&, GantryKilnAccelerationStructure*, uint32_t);
TARN_GEOMETRY_STAGE_BINDERS(false)
TARN_GEOMETRY_STAGE_BINDERS(true)
#undef TARN_GEOMETRY_STAGE_BINDERS

}  // namespace Tarn
