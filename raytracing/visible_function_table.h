// Visible function tables: GPU memory through which shaders call functions indirectly. The memory holds
// the function count, 31 buffer slots (buffer addresses, nested tables' resource indices, or the null
// value) and one 64-bit entry per function; shaders find the table through its resource index, whose
// pool entry holds the memory's GPU address.
//
// Ownership: a table retains the pipeline that made it (none for clones) and is registered weakly in
// that pipeline's set; it owns its memory (the Gantry base) and its resource index.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "memory/tarna_mempool_template.h"
#include "platform/gantry/function_table.h"
#include "platform/kiln/texture_descriptor.h"
#include "raytracing/function_table_set.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

// Null value of an empty buffer slot.
inline constexpr uint64_t kFunctionTableNullBufferSlot = 0x1166bb00;
inline constexpr uint32_t kFunctionTableBufferSlotCount = 31;

struct VisibleFunctionTable {
    MempoolCore::RangeAllocation resource_indirection_heap_allocation;
};

// Table memory layout.
namespace VisibleFunctionTableLayout {
inline constexpr uint64_t kFunctionCountOffset = 0;
inline constexpr uint64_t kBufferSlotsOffset = 8;
inline constexpr uint64_t kFunctionsOffset = 256;
constexpr uint64_t length(uint64_t functionCount) { return functionCount * 8 + kFunctionsOffset; }
}  // namespace VisibleFunctionTableLayout

}  // namespace Tarn

class TarnSorrelFamilyVisibleFunctionTable final : public GantryKilnVisibleFunctionTable {
public:
    static TarnSorrelFamilyVisibleFunctionTable* alloc() { return new TarnSorrelFamilyVisibleFunctionTable; }
    // Stages: 0 compute, 1 vertex, 2 fragment, 3 tile, 4 object, 5 mesh.
    enum : uint32_t { kTypeCompute = 0 };

    // Each initialiser consumes the allocation's reference: on failure the object is released and nil
    // returned (without touching any pool). `pipelineState` must mix in Tarn::FunctionTablePipeline;
    // `resourceIndex` 0 takes a free index, any other is used as given.
    TarnSorrelFamilyVisibleFunctionTable* initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
        TarnSorrelFamilyDevice* device, uint64_t functionCount, uint64_t options, bool isSuballocDisabled,
        uint32_t resourceIndex, KLNObject* pipelineState, uint32_t type);
    // A stage mask of exactly one bit (type = its number + 1); nil for an empty mask or several bits.
    TarnSorrelFamilyVisibleFunctionTable* initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_stage(
        TarnSorrelFamilyDevice* device, uint64_t functionCount, uint64_t options, bool isSuballocDisabled,
        uint32_t resourceIndex, KLNObject* pipelineState, uint64_t stage);
    // A clone's table: the index is taken, fixed, from `heap`; no pipeline, no registration.
    TarnSorrelFamilyVisibleFunctionTable* initWithDevice_functionCount_options_isSuballocDisabled_clonedResourceIndex_clonedVisibleFunctionHeap_type(
        TarnSorrelFamilyDevice* device, uint64_t functionCount, uint64_t options, bool isSuballocDisabled,
        uint32_t clonedResourceIndex, Tarn::MempoolCore* clonedVisibleFunctionHeap, uint32_t type);

    // A copy of this table at `clonedResourceIndex` of `heap`, its function entries translated through
    // the map (value -> handle; a mapped nil handle gives 0; values not in the map are kept). Owned by
    // the caller; nil when the copy cannot be made.
    using CloneHandleMap = std::unordered_map<uint64_t, const Tarn::FunctionHandleView*>;
    Ref<TarnSorrelFamilyVisibleFunctionTable> clone_clonedResourceIndex_clonedVisibleFunctionHeap_cloneHandleMap(
        TarnSorrelFamilyDevice* device, uint32_t clonedResourceIndex, Tarn::MempoolCore* heap,
        const CloneHandleMap& cloneHandleMap) const;

    // Entries. Indices outside the table (a function index at or beyond the count, a buffer index above
    // 30) are ignored.
    void setFunction_atIndex(const Tarn::FunctionHandleView* function, uint64_t index);
    void setFunctions_withRange(const Tarn::FunctionHandleView* const* functions, KLNRange range);
    void setValue_atIndex(uint32_t value, uint64_t index);
    void setValue_withRange(uint32_t value, KLNRange range);
    void setBuffer_offset_atIndex(GantryKilnBuffer* buffer, uint64_t offset, uint64_t index);
    void setBuffers_offsets_withRange(GantryKilnBuffer* const* buffers, const uint64_t* offsets, KLNRange range);
    void setVisibleFunctionTable_atBufferIndex(const TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index);
    void setVisibleFunctionTables_withBufferRange(const TarnSorrelFamilyVisibleFunctionTable* const* tables,
                                                  KLNRange range);
    // The buffer slot, the null value read back as 0; 0 outside the slots.
    uint64_t bufferAddressAtIndex(uint64_t index) const;

    uint64_t gpuAddress() const { return resourceIndex(); }
    uint32_t resourceIndex() const { return _impl.resource_indirection_heap_allocation.index(); }
    uint64_t uniqueIdentifier() const { return _res.gpuAddress; }
    uint32_t type() const { return _type; }
    uint32_t functionCount() const;
    KLNObject* pipelineState() const { return _pipelineState.get(); }
    uint8_t* memory() const { return static_cast<uint8_t*>(_res.cpuAddress); }

private:
    TarnSorrelFamilyVisibleFunctionTable() = default;
    ~TarnSorrelFamilyVisibleFunctionTable() override;

    // Steps shared by both kinds of table: memory, index, pool entry, header; false when the object was
    // released.
    bool initCommon(TarnSorrelFamilyDevice* device, uint64_t functionCount, uint64_t options,
                    bool isSuballocDisabled, Tarn::MempoolCore& pool, uint32_t resourceIndex, uint32_t type);
    bool allocateMemory(TarnSorrelFamilyDevice* device, uint64_t length, uint64_t options, bool isSuballocDisabled);
    Tarn::FunctionTableSet<TarnSorrelFamilyVisibleFunctionTable>* registrationSet() const;
    void setFunctionEntry(uint64_t index, uint64_t value);
    void setBufferSlot(uint64_t index, uint64_t value);

    Tarn::VisibleFunctionTable _impl;
    uint32_t _type = 0;
    Ref<KLNObject> _pipelineState;
    uint64_t _functionCount = 0;
};
