/*
 * Implements a table of 64-bit function entries and buffer slots that is itself a GPU buffer. Both
 * creation routes go through initCommon, which gets the memory, publishes its GPU address in a
 * pool at the table's resource index and fills in the count and the empty buffer slots. A table
 * made for a pipeline is then registered with it; a clone is not, and instead receives the
 * source's bytes with its function handles translated through a map. Setters write directly into
 * the memory and ignore indices out of range. When an initialiser fails, the object has already
 * been released and must not be touched again.
 */
#include "raytracing/visible_function_table.h"

#include <bit>
#include <cstring>
#include <unistd.h>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"

using namespace Tarn;
namespace L = Tarn::VisibleFunctionTableLayout;

namespace {

constexpr uint64_t kStorageModeMask = 0xf0;
constexpr uint64_t kStorageModePrivate = 0x20;
constexpr uint64_t kSubAllocPrivate = 0x20000;

uint64_t pageSize()
{
    // The static local makes the system call happen once; later calls reuse the value.
    static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

// Gives the object its memory. A length below one page is first tried as a piece of a shared
// primary buffer; otherwise, or when no primary is available, the object gets an allocation of its
// own. On false the object is already released.
bool TarnSorrelFamilyVisibleFunctionTable::allocateMemory(TarnSorrelFamilyDevice* device, uint64_t length,
                                                          uint64_t options, bool isSuballocDisabled)
{
    const uint64_t page = pageSize();
    // Without this check the rounding below could wrap and give a tiny size for a huge length.
    if (length > UINT64_MAX - (page - 1)) {
        release();
        return false;
    }
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 4096 stays 4096.
    const uint64_t rounded = (length + page - 1) / page * page;
    GantryResourceArgs args{};
    GantryKilnBuffer* made = nullptr;
    // Records that the sub-allocating initialiser has run, whatever it returned. If it fails it
    // has released the object, so running the second initialiser on it would use freed memory.
    bool tried = false;
    if (length < page && !isSuballocDisabled) {
        // Only private storage gets the extra flag: options 0x20 become 0x20020, while other
        // storage modes pass through unchanged.
        const uint64_t subOptions = (options & kStorageModeMask) == kStorageModePrivate ? options | kSubAllocPrivate : options;
        uint16_t heapIndex = 0, bufferIndex = 0;
        uint64_t offset = 0;
        GantryKilnBuffer* primary =
            device->allocBufferSubDataWithLength_options_alignment_heapIndex_bufferIndex_bufferOffset_parentAddress_parentLength(
                length, subOptions, 256, &heapIndex, &bufferIndex, &offset, 0, 0);
        if (primary) {
            tried = true;
            made = initWithPrimaryBuffer_heapIndex_bufferIndex_bufferOffset_length_args_argsSize_gpuTag(
                primary, heapIndex, bufferIndex, offset, length, &args, kGantryResourceArgsSize, 0);
        }
    }
    if (!tried)
        made = initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_args_argsSize_deallocator(
            device, nullptr, length, 1, options, rounded, 0, 0, &args, kGantryResourceArgsSize, nullptr);
    if (!made) return false;  // the base initialiser released the object
    _res.gpuAddress = _res.gpuVirtualAddress;
    _res.cpuAddress = _res.cpuVirtualAddress;
    // The length recorded is the one asked for, not the rounded one; the mask keeps it out of the
    // kept bits and the kind.
    _res.lengthWord = (_res.lengthWord & kGantryLengthKeptBits) | (length & kGantryLengthMask) |
                      (uint64_t{kGantryResourceKindBuffer} << kGantryResourceKindShift);
    return true;
}

bool TarnSorrelFamilyVisibleFunctionTable::initCommon(TarnSorrelFamilyDevice* device, uint64_t functionCount,
                                                      uint64_t options, bool isSuballocDisabled, MempoolCore& pool,
                                                      uint32_t resourceIndex, uint32_t type)
{
    // The first test keeps 8 bytes per function plus the leading part from overflowing 64 bits.
    // The second is needed because the count is stored in the table as 32 bits.
    if (functionCount > (UINT64_MAX - L::kFunctionsOffset) / 8 || functionCount > UINT32_MAX) {
        release();
        return false;
    }
    const uint64_t length = L::length(functionCount);
    // Memory comes before the index because the pool entry written below holds its address. No
    // release here: allocateMemory has already done it.
    if (!allocateMemory(device, length, options, isSuballocDisabled)) return false;
    _functionCount = functionCount;

    // The index the caller gave is used as it stands (the pool grows to cover it).
    _impl.resource_indirection_heap_allocation = coveringAllocation(pool, resourceIndex);
    const uint32_t index = _impl.resource_indirection_heap_allocation.index();
    const uint64_t address = _res.gpuAddress;
    // Index 0 means none was obtained. The destructor does not try to unregister on this path,
    // because no pipeline has been stored yet.
    if (!index || !pool.writeSlot(0, index, &address, sizeof address)) {
        release();
        return false;
    }
    uint8_t* m = memory();
    const uint32_t count32 = static_cast<uint32_t>(functionCount);
    std::memcpy(m + L::kFunctionCountOffset, &count32, 4);
    // An empty buffer slot is marked by the null value, so each one must be written before the
    // table is used.
    for (uint32_t i = 0; i < kFunctionTableBufferSlotCount; ++i)
        std::memcpy(m + L::kBufferSlotsOffset + 8 * i, &kFunctionTableNullBufferSlot, 8);
    _type = type;
    return true;
}

TarnSorrelFamilyVisibleFunctionTable*
TarnSorrelFamilyVisibleFunctionTable::initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
    TarnSorrelFamilyDevice* device, uint64_t functionCount, uint64_t options, bool isSuballocDisabled,
    uint32_t resourceIndex, KLNObject* pipelineState, uint32_t type)
{
    auto* pipeline = dynamic_cast<FunctionTablePipeline*>(pipelineState);
    if (!device || !device->_impl || !device->_impl->_visibleFunctionTablePool || !pipeline) {
        release();
        return nullptr;
    }
    // On failure the object is gone, so this returns without another release.
    if (!initCommon(device, functionCount, options, isSuballocDisabled, *device->_impl->_visibleFunctionTablePool,
                    resourceIndex, type))
        return nullptr;
    // Stored only after everything that can fail: a held pipeline is what makes the destructor
    // unregister the table.
    _pipelineState = Ref<KLNObject>(pipelineState);
    registrationSet()->add(this->resourceIndex(), this);
    _res.parent = nullptr;
    _res.setResourceKind(kGantryResourceKindTable);
    return this;
}

TarnSorrelFamilyVisibleFunctionTable*
TarnSorrelFamilyVisibleFunctionTable::initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_stage(
    TarnSorrelFamilyDevice* device, uint64_t functionCount, uint64_t options, bool isSuballocDisabled,
    uint32_t resourceIndex, KLNObject* pipelineState, uint64_t stage)
{
    // An empty mask would name the compute type, which a render pipeline's tables must not take.
    if (std::popcount(stage) != 1) {
        release();
        return nullptr;
    }
    // The type is the bit's position plus one, leaving 0 for compute: stage 1 gives type 1, stage
    // 4 gives type 3.
    return initWithDevice_functionCount_options_isSuballocDisabled_resourceIndex_pipelineState_type(
        device, functionCount, options, isSuballocDisabled, resourceIndex, pipelineState,
        static_cast<uint32_t>(std::countr_zero(stage)) + 1);
}

TarnSorrelFamilyVisibleFunctionTable*
TarnSorrelFamilyVisibleFunctionTable::initWithDevice_functionCount_options_isSuballocDisabled_clonedResourceIndex_clonedVisibleFunctionHeap_type(
    TarnSorrelFamilyDevice* device, uint64_t functionCount, uint64_t options, bool isSuballocDisabled,
    uint32_t clonedResourceIndex, MempoolCore* heap, uint32_t type)
{
    if (!device || !heap) {
        release();
        return nullptr;
    }
    // No pipeline is stored, so a clone is never registered and its destructor has nothing to
    // unregister.
    if (!initCommon(device, functionCount, options, isSuballocDisabled, *heap, clonedResourceIndex, type)) return nullptr;
    _res.parent = nullptr;
    _res.setResourceKind(kGantryResourceKindTable);
    return this;
}

Ref<TarnSorrelFamilyVisibleFunctionTable>
TarnSorrelFamilyVisibleFunctionTable::clone_clonedResourceIndex_clonedVisibleFunctionHeap_cloneHandleMap(
    TarnSorrelFamilyDevice* device, uint32_t clonedResourceIndex, MempoolCore* heap, const CloneHandleMap& map) const
{
    const uint32_t count = functionCount();
    // A null device is tolerated here because the initialiser refuses it and returns null.
    const bool subDisabled = device && device->_impl && device->_impl->_disableDriverSuballocation;
    TarnSorrelFamilyVisibleFunctionTable* made =
        alloc()->initWithDevice_functionCount_options_isSuballocDisabled_clonedResourceIndex_clonedVisibleFunctionHeap_type(
            device, count, 0, subDisabled, clonedResourceIndex, heap, _type);
    if (!made) return nullptr;
    Ref<TarnSorrelFamilyVisibleFunctionTable> copy = Ref<TarnSorrelFamilyVisibleFunctionTable>::adopt(made);
    // Copies count, buffer slots and function entries in one go, replacing the null slots the
    // initialiser wrote. Both blocks have the same layout and length because they share the same
    // count.
    std::memcpy(copy->memory(), memory(), L::length(count));
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* at = copy->memory() + L::kFunctionsOffset + 8 * uint64_t{i};
        uint64_t value;
        std::memcpy(&value, at, 8);
        // Empty entries stay empty. A value the map does not know is kept as copied, while one
        // mapped to a null handle becomes 0, so the slot is emptied.
        if (value == 0) continue;
        const auto it = map.find(value);
        if (it == map.end()) continue;
        const uint64_t mapped = it->second ? it->second->handleValue() : 0;
        std::memcpy(at, &mapped, 8);
    }
    return copy;
}

TarnSorrelFamilyVisibleFunctionTable::~TarnSorrelFamilyVisibleFunctionTable()
{
    if (_pipelineState) {
        // Must run while _impl still holds the resource index, since that is the key the table was
        // added under.
        if (auto* set = registrationSet()) set->remove(resourceIndex());
        _pipelineState = nullptr;
    }
    // The resource index goes back with _impl (unless it was given by the caller); the pool's entry at it
    // is left as it is.
}

FunctionTableSet<TarnSorrelFamilyVisibleFunctionTable>* TarnSorrelFamilyVisibleFunctionTable::registrationSet() const
{
    auto* pipeline = dynamic_cast<FunctionTablePipeline*>(_pipelineState.get());
    return pipeline ? pipeline->functionTableSets.visibleFunctionTables.get() : nullptr;
}

uint32_t TarnSorrelFamilyVisibleFunctionTable::functionCount() const
{
    // The cast loses nothing, because initCommon rejects counts above UINT32_MAX.
    return static_cast<uint32_t>(_functionCount);
}

void TarnSorrelFamilyVisibleFunctionTable::setFunctionEntry(uint64_t index, uint64_t value)
{
    // The setters for functions and values all end here, so this one check covers the range forms
    // too, index by index.
    if (index >= _functionCount) return;
    std::memcpy(memory() + L::kFunctionsOffset + 8 * index, &value, 8);
}

void TarnSorrelFamilyVisibleFunctionTable::setBufferSlot(uint64_t index, uint64_t value)
{
    if (index >= kFunctionTableBufferSlotCount) return;
    std::memcpy(memory() + L::kBufferSlotsOffset + 8 * index, &value, 8);
}

void TarnSorrelFamilyVisibleFunctionTable::setFunction_atIndex(const FunctionHandleView* function, uint64_t index)
{
    // A null function writes 0, the value that cloning treats as an empty entry.
    setFunctionEntry(index, function ? function->handleValue() : 0);
}

void TarnSorrelFamilyVisibleFunctionTable::setFunctions_withRange(const FunctionHandleView* const* functions,
                                                                  KLNRange range)
{
    for (uint64_t i = 0; i < range.length; ++i) setFunction_atIndex(functions[i], range.location + i);
}

void TarnSorrelFamilyVisibleFunctionTable::setValue_atIndex(uint32_t value, uint64_t index)
{
    // The 32-bit value is widened with zeros, so the upper half of the entry is cleared.
    setFunctionEntry(index, value);
}

void TarnSorrelFamilyVisibleFunctionTable::setValue_withRange(uint32_t value, KLNRange range)
{
    for (uint64_t i = 0; i < range.length; ++i) setFunctionEntry(range.location + i, value);
}

void TarnSorrelFamilyVisibleFunctionTable::setBuffer_offset_atIndex(GantryKilnBuffer* buffer, uint64_t offset,
                                                                    uint64_t index)
{
    // The slot keeps just the address plus offset and takes no reference; the caller keeps the
    // buffer alive. The offset is ignored for a null buffer.
    setBufferSlot(index, buffer ? buffer->_res.gpuAddress + offset : kFunctionTableNullBufferSlot);
}

void TarnSorrelFamilyVisibleFunctionTable::setBuffers_offsets_withRange(GantryKilnBuffer* const* buffers,
                                                                        const uint64_t* offsets, KLNRange range)
{
    // Offsets are read for null buffers as well, so both arrays must hold range.length entries.
    for (uint64_t i = 0; i < range.length; ++i) setBuffer_offset_atIndex(buffers[i], offsets[i], range.location + i);
}

void TarnSorrelFamilyVisibleFunctionTable::setVisibleFunctionTable_atBufferIndex(
    const TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index)
{
    // Stores the other table's resource index as it is now, not its address, and the null value
    // when there is no table.
    setBufferSlot(index, table ? uint64_t{table->resourceIndex()} : kFunctionTableNullBufferSlot);
}

void TarnSorrelFamilyVisibleFunctionTable::setVisibleFunctionTables_withBufferRange(
    const TarnSorrelFamilyVisibleFunctionTable* const* tables, KLNRange range)
{
    for (uint64_t i = 0; i < range.length; ++i) setVisibleFunctionTable_atBufferIndex(tables[i], range.location + i);
}

uint64_t TarnSorrelFamilyVisibleFunctionTable::bufferAddressAtIndex(uint64_t index) const
{
    if (index >= kFunctionTableBufferSlotCount) return 0;
    uint64_t v;
    std::memcpy(&v, memory() + L::kBufferSlotsOffset + 8 * index, 8);
    // The null value is reported as 0, so callers need not know how an empty slot is marked.
    return v == kFunctionTableNullBufferSlot ? 0 : v;
}
