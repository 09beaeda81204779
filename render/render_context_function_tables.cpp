// Function tables and acceleration structures at the buffer slots of the classic vertex, fragment and
// tile stages: the slot's address word takes the object's handle, the draw-time (or dispatch-time)
// residency its memory.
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
    // Holds an index or identifier, not a GPU address: a function table's resource index, or the
    // BVH identifier or heap index of an acceleration structure. Zero is what an emptied slot
    // receives.
    uint64_t handle = 0;    // the address word
    // Visible tables and acceleration structures fill both bases from their allocation record. An
    // intersection table leaves them zero, so its slot carries only the handle and, if it has a
    // backing buffer, the record.
    uint64_t gpuBase = 0, cpuBase = 0;
    uint64_t cpuWord = 0;   // the CPU address word
    uint64_t length = 0;    // user slots only; the bounds pair follows from it and the GPU base
    // Points into the bound object's own record and takes no ownership, so the object has to stay
    // alive for as long as the slot names it.
    const GantryAllocationRecord* record = nullptr;
};

// The flag picks which stage's slot count applies. On false the setters return before touching the
// slot, so whatever was bound there stays bound.
template <bool Vertex>
bool slotInRange(uint32_t slot, const char* selector)
{
    if (slot < StageBindInfo<Vertex>::kBufferSlots) return true;
    KLNReportFailure(selector, __LINE__, "buffer index %u is past the %u buffer slots", slot, StageBindInfo<Vertex>::kBufferSlots);
    return false;
}

// Binding and unbinding share this path: a default SlotContents overwrites each value an earlier
// binding left, which is why callers come here for a null object too. The slot indexes the arrays
// directly, so it must have been range-checked before.
template <class Stage>
void writeSlot(Stage& stage, RenderDirtyBits& dirty, uint32_t slot, const SlotContents& c)
{
    using Traits = typename Stage::Traits;
    // Slots below this count live in the user argument table, the rest in the driver table. Both
    // tables are reached through pointers in the stage block.
    constexpr uint32_t kUserSlots = HAL300::FixedLayoutUserArgumentTable::kBufferSlots;
    stage.bufferGPUBases[slot] = c.gpuBase;
    stage.bufferCPUBases[slot] = c.cpuBase;
    if (slot < kUserSlots) {
        HAL300::FixedLayoutUserArgumentTable& u = *stage.userArguments;
        u.bufferGPUAddress[slot] = c.handle;
        u.bufferCPUAddress[slot] = c.cpuWord;
        u.bufferLength[slot] = static_cast<uint32_t>(c.length);
        // The second word is the GPU base in 256-byte units, so its low eight bits are dropped.
        // For example, length 0x400 at base 0x1500012300 gives the pair {0x400, 0x15000123}.
        u.bufferBounds[slot] = {static_cast<uint32_t>(c.length), static_cast<uint32_t>(c.gpuBase >> 8)};
    } else {
        // The driver table counts from its own first slot: if that is 31, slot 33 lands at index
        // 2. It gets no length or bounds here, only the two address words.
        stage.driverArguments->bufferGPUAddress[slot - VertexDriverArgumentTable::kFirstSlot] = c.handle;
        stage.driverArguments->bufferCPUAddress[slot - VertexDriverArgumentTable::kFirstSlot] = c.cpuWord;
    }
    // Residency works from this record rather than from the address word, which holds no address.
    // A null record means the slot has no memory to list.
    stage.boundBufferResources[slot] = c.record;
    // Returns the dirty sets of this stage alone, by reference, so the two bits set below land in
    // the record the caller passed in.
    RenderDirtyBits::StageBits& bits = dirty.mark(Traits::kStage);
    bits.bufferDirty.set(slot);
    bits.bufferBind.set(slot);
    // The bits are ORed in so that work already pending from other state changes survives. One
    // covers the changed argument words, the other the memory that has to be made resident.
    dirty.drawDirtyBits |= RenderDirtyBits::argumentsChanged(Traits::kStage) | RenderDirtyBits::bufferResidency(Traits::kStage);
}

// The object and mesh stages keep their second resources.
template <class Stage>
void clearSecondResource(Stage& stage, uint32_t slot)
{
    // The compile-time test discards the access for the geometry stages, so their blocks need not
    // have these members. The run-time test is needed as well, because this array can be shorter
    // than the range of slots a caller may pass.
    if constexpr (!GeometryStageTraits<typename Stage::Traits>)
        if (slot < Stage::kSecondResourceSlots) stage.secondBufferResources[slot] = nullptr;
}

// The handle and memory of a structure: the software layout's table slot under emulation, else the
// hardware BVH identifier; both keep their nodes in the structure's buffer.
bool accelerationStructureHandle(GantryKilnAccelerationStructure* structure, uint64_t& handle)
{
    // A null structure fails both casts and ends in the false return, but the caller tests for
    // null first so that unbinding is not reported as a failure.
    if (const auto* hw = dynamic_cast<const TarnSorrelFamilyRayTracingAccelerationStructure*>(structure)) {
        handle = hw->hardwareBVHIdentifier();
        return true;
    }
    if (const auto* sw = dynamic_cast<const TarnSorrelFamilyRayTracingAccelerationStructureSW*>(structure)) {
        handle = sw->impl().bvhHeapAllocation.index();
        return true;
    }
    // The handle is left as the caller set it, so the caller must look at the result before using
    // it.
    return false;
}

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

// What a binding reaches besides its stage block: the dirty record it marks (the tile stage's marks no
// draw), the usage tracker, the pass's API list and the kick's list.
struct BindingLists {
    // A reference, so the marks outlive this temporary struct. The vertex and fragment setters
    // pass the context's own record, the tile setters a separate one.
    RenderDirtyBits& dirty;
    // May be null, as may the API list below; each use tests for it.
    ResourceGroupUsage* usage;
    KLNResourceList* api;
    // Used without a null test when an intersection table has state-load resources to list, so it
    // must be valid by then.
    GantryResourceList* kick;
};

// Works on any stage block. A null table skips the filling and the lists and goes straight to
// writing an empty slot.
template <class Stage>
void bindVisibleTable(Stage& stage, const BindingLists& l, TarnSorrelFamilyVisibleFunctionTable* table,
                      uint32_t slot)
{
    // A second record left by an earlier binding would otherwise still be listed next to the new
    // one, for instance when indirect commands inherit the pass's buffers.
    clearSecondResource(stage, slot);
    SlotContents c;
    if (table) {
        const GantryAllocationRecord& r = table->_res;
        c.handle = table->resourceIndex();
        c.gpuBase = r.gpuAddress;
        c.cpuBase = c.cpuWord = reinterpret_cast<uint64_t>(r.cpuAddress);
        c.length = r.length();
        c.record = &r;
        // The lists only gain entries here. Unbinding removes none, since commands encoded earlier
        // in the pass may still use the object.
        if (l.usage) l.usage->setResource(table, Stage::Traits::kBufferBindingType, slot);
        if (l.api) KLNResourceListAddResource(l.api, table);
    }
    writeSlot(stage, l.dirty, slot, c);
}

// Differs from the visible table in what stands for its memory: the table's backing buffer goes
// into the record and the lists, while the bases, the CPU word and the length stay zero.
template <class Stage>
void bindIntersectionTable(Stage& stage, const BindingLists& l,
                           TarnSorrelFamilyUserIntersectionFunctionTable* table, uint32_t slot)
{
    SlotContents c;
    // A table without an implementation is treated like a null one, so the slot is emptied.
    const UserIntersectionFunctionTableGen2* t = table ? table->impl() : nullptr;
    // Sign extension changes only indices with bit 31 set: 5 stays 5, while 0x80000001 becomes
    // 0xFFFFFFFF80000001.
    if (t) {
        // The handle is signed: shaders read the address word as a sign-extended index.
        c.handle = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(table->resourceIndex())));
        // Without a backing buffer the handle is still written, but the slot has no record.
        if (TarnBuffer* backing = t->tableBuffer.get()) {
            c.record = &backing->_res;
            if (l.usage) l.usage->setResource(backing, Stage::Traits::kBufferBindingType, slot);
            if (l.api) KLNResourceListAddResource(l.api, backing);
        }
        // The pipeline sets' state-load blocks are bound to no slot: only this keeps them resident.
        for (const auto& set : t->pipelineSets)
            if (const GantryKilnResource* esl = set ? set->eslResource() : nullptr)
                GantryResourceListAddResource(l.kick, &esl->_res, kUsageDriverResource);
    }
    // Tile slots forget the buffer bound there whether a table comes or goes.
    if (!t || TileBindingTraits<typename Stage::Traits>) clearSecondResource(stage, slot);
    writeSlot(stage, l.dirty, slot, c);
}

// The handle and the buffer are found separately, and the slot is filled only when both exist. In
// the other cases the empty contents are written.
template <class Stage>
void bindStructure(Stage& stage, const BindingLists& l, GantryKilnAccelerationStructure* structure,
                   uint32_t slot)
{
    clearSecondResource(stage, slot);
    SlotContents c;
    uint64_t handle = 0;
    GantryKilnBuffer* buffer = structure ? structure->buffer() : nullptr;
    // A null structure skips this report because it is an ordinary unbind.
    if (structure && !accelerationStructureHandle(structure, handle)) {
        // A structure of another kind has no handle this device can give a shader: the slot is emptied.
        KLNReportFailure("-[TarnSorrelFamilyRenderContext setAccelerationStructure:atBufferIndex:]", __LINE__,
                         "the acceleration structure was not made by this device");
        // Clearing the buffer sends the unknown kind down the same path as null, so the earlier
        // binding is replaced, not kept.
        buffer = nullptr;
    }
    // A structure of a known kind that has no buffer also ends here: its handle is dropped and the
    // slot is emptied without a report.
    if (buffer) {
        const GantryAllocationRecord& r = buffer->_res;
        c.handle = handle;
        c.gpuBase = r.gpuAddress;
        c.cpuBase = c.cpuWord = reinterpret_cast<uint64_t>(r.cpuAddress);
        c.length = r.length();
        c.record = &r;
        if (l.usage) l.usage->setResource(buffer, Stage::Traits::kBufferBindingType, slot);
        // The framework's list holds resources: the structure is represented by its buffer.
        if (l.api) KLNResourceListAddResource(l.api, buffer);
    }
    writeSlot(stage, l.dirty, slot, c);
}

}  // namespace

// Gathers the context's dirty record, tracker and lists for the shared helper. It does not check
// the slot, so a caller that comes here directly must do so.
template <class Policy>
template <class Stage>
void RenderContext<Policy>::bindVisibleFunctionTable(Stage& stage, TarnSorrelFamilyVisibleFunctionTable* table,
                                                     uint32_t slot) requires Policy::kClassic
{
    bindVisibleTable(stage, {dirtyBits, resourceGroupUsage, apiResourceList, resourceList}, table, slot);
}

template <class Policy>
template <class Stage>
void RenderContext<Policy>::bindIntersectionFunctionTable(Stage& stage,
                                                          TarnSorrelFamilyUserIntersectionFunctionTable* table,
                                                          uint32_t slot) requires Policy::kClassic
{
    bindIntersectionTable(stage, {dirtyBits, resourceGroupUsage, apiResourceList, resourceList}, table, slot);
}

template <class Policy>
template <class Stage>
void RenderContext<Policy>::bindAccelerationStructure(Stage& stage, GantryKilnAccelerationStructure* structure,
                                                      uint32_t slot) requires Policy::kClassic
{
    bindStructure(stage, {dirtyBits, resourceGroupUsage, apiResourceList, resourceList}, structure, slot);
}

// The tile stage: application slots 0-30 and the driver slots 31-34 that may take a table; its
// bindings mark no draw state (each dispatch reads the whole tile table).
template <class Policy>
bool RenderContext<Policy>::tileTableSlotInRange(uint32_t slot, const char* selector) requires Policy::kClassic
{
    // With application slots 0-30 and driver slots 31-34 the limit is 35: slot 34 passes and 35 is
    // refused.
    if (slot < kTileTableSlots) return true;
    KLNReportFailure(selector, __LINE__, "buffer index %u is past the %u tile buffer slots that take a table", slot,
                     kTileTableSlots);
    return false;
}

template <class Policy>
void RenderContext<Policy>::setTileProgramVisibleFunctionTable(TarnSorrelFamilyVisibleFunctionTable* table, uint32_t slot)
    requires Policy::kClassic
{
    if (!tileTableSlotInRange(slot, "-[TarnSorrelFamilyRenderContext setTileVisibleFunctionTable:atBufferIndex:]")) return;
    // Fetched after the range check, so a refused slot leaves the tile stage alone.
    TileStageBindings& stage = tileStage();
    // The shared helper marks dirty bits whatever the stage. This separate record absorbs them, so
    // a tile binding does not make the next draw emit its state again.
    bindVisibleTable(stage, {tileUntrackedDirtyBits, resourceGroupUsage, apiResourceList, resourceList}, table, slot);
}

template <class Policy>
void RenderContext<Policy>::setTileProgramIntersectionFunctionTable(TarnSorrelFamilyUserIntersectionFunctionTable* table,
                                                                    uint32_t slot) requires Policy::kClassic
{
    if (!tileTableSlotInRange(slot, "-[TarnSorrelFamilyRenderContext setTileIntersectionFunctionTable:atBufferIndex:]")) return;
    TileStageBindings& stage = tileStage();
    // For the tile stage the helper also clears the second record when a table is bound, which it
    // does not do for vertex and fragment slots.
    bindIntersectionTable(stage, {tileUntrackedDirtyBits, resourceGroupUsage, apiResourceList, resourceList}, table, slot);
}

template <class Policy>
void RenderContext<Policy>::setTileProgramAccelerationStructure(GantryKilnAccelerationStructure* structure, uint32_t slot)
    requires Policy::kClassic
{
    // Structures are checked against the tile stage's full slot count, not the table limit used by
    // the two setters above, so the shared check cannot serve here.
    if (slot >= TileStageBindings::kBufferSlots) {
        KLNReportFailure("-[TarnSorrelFamilyRenderContext setTileAccelerationStructure:atBufferIndex:]", __LINE__,
                         "buffer index %u is past the %u buffer slots", slot, TileStageBindings::kBufferSlots);
        return;
    }
    TileStageBindings& stage = tileStage();
    bindStructure(stage, {tileUntrackedDirtyBits, resourceGroupUsage, apiResourceList, resourceList}, structure, slot);
}

// These definitions must come before the explicit class instantiation below, which covers only
// members already defined at that point. The stage name is also pasted into the reported selector,
// giving setVertexVisibleFunctionTable for this line.
TARN_STAGE_SETTERS(Vertex, vertexBindings, true)
TARN_STAGE_SETTERS(Fragment, fragmentBindings, false)
#undef TARN_STAGE_SETTERS

// Function tables are bound by the classic encoder only; the object and mesh stages' blocks live in
// the geometry context.
template class RenderContext<CommandEncoding>;
// The binders are member templates, which instantiating the class does not instantiate. Their
// bodies are in this source file, so code elsewhere that binds to an object or mesh block links
// against these instances.
#define TARN_GEOMETRY_STAGE_BINDERS(Mesh)                                                                         \
    template void RenderContext<CommandEncoding>::bindVisibleFunctionTable(                                       \
        StageBindInfo<false, GeometryStageBindingTraits<Mesh>>&, TarnSorrelFamilyVisibleFunctionTable*, uint32_t); \
    template void RenderContext<CommandEncoding>::bindIntersectionFunctionTable(                                  \
        StageBindInfo<false, GeometryStageBindingTraits<Mesh>>&, TarnSorrelFamilyUserIntersectionFunctionTable*, uint32_t); \
    template void RenderContext<CommandEncoding>::bindAccelerationStructure(                                      \
        StageBindInfo<false, GeometryStageBindingTraits<Mesh>>&, GantryKilnAccelerationStructure*, uint32_t);
// One expansion for each value of the flag, since each yields a different stage block type.
TARN_GEOMETRY_STAGE_BINDERS(false)
TARN_GEOMETRY_STAGE_BINDERS(true)
#undef TARN_GEOMETRY_STAGE_BINDERS

}  // namespace Tarn
