// User intersection function tables: slot i names the intersection function (or built-in) the GPU runs
// for geometry that selects slot i, through a slot word pointing at an element of the intersection
// program heap; 31 buffer slots hold what those functions read. Shaders find a table through its
// resource index, whose heap entry holds the GPU address of the table's slot array.
//
// Ownership: a table retains the pipeline that made it (clones have none) and is registered weakly in
// that pipeline's set; it owns its memory, its resource index and shared copies of the pipeline's
// intersection pipeline sets. A clone reads and writes the buffer slots of its source table, which the
// caller keeps alive for as long as the clone is used.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "memory/tarna_buffer.h"
#include "memory/tarna_mempool_template.h"
#include "platform/gantry/function_table.h"
#include "platform/kiln/texture_descriptor.h"
#include "programs/state_loader_programs_tracker.h"
#include "raytracing/function_table_set.h"
#include "raytracing/intersection_table_set.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyVisibleFunctionTable;

namespace Tarn {

// A GPU array: GPU address, CPU address, size in bytes.
struct TableArray {
    uint64_t gpuAddress = 0;
    uint8_t* cpuAddress = nullptr;
    uint64_t size = 0;
};

// Slot words: 0 empty, else bit 31 and an element index of the intersection program heap in bits 0-27.
constexpr uint32_t intersectionSlotWord(uint32_t element) { return (element & 0x0fffffffu) | 0x80000000u; }

// The element choice of the built-in opaque functions for a signature (added to the driver table's base
// for triangles, to base + 8 for curves).
constexpr uint32_t opaqueIntersectionChoice(uint64_t signature)
{
    const bool b8 = signature & 8, b64 = signature & 64;
    if (b8) return b64 ? 4 : 3;
    if (b64) return 2;
    return (signature & 1) ? 1 : 0;
}

class UserIntersectionFunctionTableGen2 {
public:
    // Table memory: header and slot array after the 31 buffer slots (first 64-byte-aligned CPU address
    // at least 264 bytes in), 4n + 328 bytes; a clone's: header and slots only, 4n + 80 bytes.
    static constexpr uint64_t kBufferSlotBytes = 248;
    static constexpr uint64_t kTableExtraBytes = 328;
    static constexpr uint64_t kCloneExtraBytes = 80;

    TarnSorrelFamilyDevice* device = nullptr;
    Ref<TarnBuffer> tableBuffer;
    TableArray slotArray;
    TableArray bufferSlotArray;
    std::vector<std::shared_ptr<IntersectionTableSet>> pipelineSets;
    std::vector<std::optional<uint32_t>> slotFunctions;
    MempoolCore::RangeAllocation resourceAllocation;

    uint32_t slotCount() const { return static_cast<uint32_t>(slotFunctions.size()); }
    uint32_t slotWord(uint32_t index) const;
    void setSlotWord(uint32_t index, uint32_t word);
    void setFunction(const FunctionHandleView* handle, uint64_t index);
    void enumResources(const std::function<void(const GantryKilnResource*)>& visit) const;
};

}  // namespace Tarn

class TarnSorrelFamilyUserIntersectionFunctionTable final : public GantryKilnIntersectionFunctionTable {
public:
    static TarnSorrelFamilyUserIntersectionFunctionTable* alloc() { return new TarnSorrelFamilyUserIntersectionFunctionTable; }
    using PipelineSets = std::vector<std::shared_ptr<Tarn::IntersectionTableSet>>;

    // Consumes the allocation's reference; nil (object released) when the memory or the resource index
    // cannot be had. `pipeline` mixes in Tarn::FunctionTablePipeline; stage 0 means a compute pipeline;
    // resourceIndex 0 takes a free index, any other is occupied as given.
    TarnSorrelFamilyUserIntersectionFunctionTable* initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
        TarnSorrelFamilyDevice* device, uint64_t numTableFnSlots, const PipelineSets& pipelineSets,
        KLNObject* pipeline, uint32_t stage, uint32_t resourceIndex);
    // A clone of `originalTable` at the same resource index of `cloneTableHeap` (the index was reserved
    // there); registers its programs with the tracker when one is given.
    TarnSorrelFamilyUserIntersectionFunctionTable* initWithDevice_originalTable_cloneTableHeap_slProgramsTracker(
        TarnSorrelFamilyDevice* device, const TarnSorrelFamilyUserIntersectionFunctionTable* originalTable,
        Tarn::MempoolCore* cloneTableHeap, Tarn::StateLoaderProgramsTracker* slProgramsTracker);
    Ref<TarnSorrelFamilyUserIntersectionFunctionTable> clone_cloneTableHeap_slProgramsTracker(
        Tarn::MempoolCore* cloneTableHeap, Tarn::StateLoaderProgramsTracker* slProgramsTracker) const;

    // Buffer slots (indices above 30 ignored).
    void setBuffer_offset_atIndex(GantryKilnBuffer* buffer, uint64_t offset, uint64_t index);
    void setBuffers_offsets_withRange(GantryKilnBuffer* const* buffers, const uint64_t* offsets, KLNRange range);
    void setVisibleFunctionTable_atBufferIndex(const TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index);
    void setVisibleFunctionTables_withBufferRange(const TarnSorrelFamilyVisibleFunctionTable* const* tables,
                                                  KLNRange range);
    // Function slots (indices at or beyond the slot count ignored).
    void setFunction_atIndex(const Tarn::FunctionHandleView* function, uint64_t index);
    void setFunctions_withRange(const Tarn::FunctionHandleView* const* functions, KLNRange range);
    void setOpaqueTriangleIntersectionFunctionWithSignature_atIndex(uint64_t signature, uint64_t index);
    void setOpaqueTriangleIntersectionFunctionWithSignature_withRange(uint64_t signature, KLNRange range);
    void setOpaqueCurveIntersectionFunctionWithSignature_atIndex(uint64_t signature, uint64_t index);
    void setOpaqueCurveIntersectionFunctionWithSignature_withRange(uint64_t signature, KLNRange range);
    // The buffer slot, 0 for an empty one (0 or the null value) and outside the slots.
    uint64_t bufferAddressAtIndex(uint64_t index) const;

    uint64_t uniqueIdentifier() const { return _impl ? _impl->slotArray.gpuAddress : 0; }
    uint32_t resourceIndex() const { return _impl ? _impl->resourceAllocation.index() : 0; }
    uint32_t gpuHandle() const { return resourceIndex(); }
    uint32_t gpuResourceID() const { return resourceIndex(); }
    uint32_t stage() const { return _stage; }
    KLNObject* pipelineState() const { return _pipelineState.get(); }
    Tarn::UserIntersectionFunctionTableGen2* impl() const { return _impl.get(); }

private:
    TarnSorrelFamilyUserIntersectionFunctionTable() = default;
    ~TarnSorrelFamilyUserIntersectionFunctionTable() override;

    void setOpaque(uint64_t signature, uint64_t index, uint32_t groupOffset);
    void setBufferSlot(uint64_t index, uint64_t value);
    Tarn::FunctionTableSet<TarnSorrelFamilyUserIntersectionFunctionTable>* registrationSet() const;
    // The Gantry base over the memory's backing resource, kind 3; false when the object was released.
    bool initBase();

    std::unique_ptr<Tarn::UserIntersectionFunctionTableGen2> _impl;
    Ref<KLNObject> _pipelineState;
    uint32_t _stage = 0;
};
