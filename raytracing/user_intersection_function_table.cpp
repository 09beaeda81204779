/*
 * Builds, edits, clones and tears down tables that map function slots to elements of the
 * intersection program heap. Creation allocates one block for the buffer slots, a small header and
 * the slot words, copies the pipeline's sets, publishes the slot array's GPU address in the device
 * pool and finally registers the table with its pipeline. Setters then write straight into that
 * memory through its CPU address and ignore indices out of range. A clone has its own slot words
 * and set copies, shares the source's buffer slots and is not registered. The initialisers consume
 * the object: on failure it is released and null comes back, so callers may use only the returned
 * pointer.
 */
#include "raytracing/user_intersection_function_table.h"

#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "raytracing/driver_intersection_table.h"
#include "raytracing/visible_function_table.h"

using namespace Tarn;
using Table = TarnSorrelFamilyUserIntersectionFunctionTable;

namespace {

constexpr uint64_t kUsageBitIntersectionTable = 0x800000;  // second usage word
constexpr uint32_t kEmptySlotElement = 104;                // the driver table's empty-slot program
// Added to the driver table's base for curves. Triangle choices take offsets 0 to 4, so curve
// choices land on 8 to 12 and the two groups never overlap.
constexpr uint32_t kCurveGroup = 8;

// The creation record of table memory (104 bytes).
GantryResourceArgs tableMemoryArgs(uint64_t length)
{
    // Only the length at byte 72 differs between tables; the other words are the same for each
    // one.
    GantryResourceArgs a{};
    const uint64_t w8 = 0x100010001ull, w88 = 0x818000000ull;
    const uint32_t w16 = 0x1000101u;
    std::memcpy(a.bytes + 8, &w8, 8);
    std::memcpy(a.bytes + 16, &w16, 4);
    std::memcpy(a.bytes + 72, &length, 8);
    std::memcpy(a.bytes + 88, &w88, 8);
    return a;
}

// Table memory of `length` bytes with its record's words set; null when it cannot be made.
Ref<TarnBuffer> makeTableMemory(TarnSorrelFamilyDevice* device, uint64_t length)
{
    const GantryResourceArgs args = tableMemoryArgs(length);
    GantryKilnBuffer* made = TarnBuffer::alloc()->initWithDevice_pointer_length_options_sysMemSize_vidMemSize_args_argsSize_deallocator(
        device, nullptr, length, 0, length, 0, &args, kGantryResourceArgsSize, nullptr);
    // Nothing is adopted on failure. On success the Ref takes over the reference that alloc()
    // created, so no extra retain is needed.
    if (!made) return nullptr;
    Ref<TarnBuffer> b = Ref<TarnBuffer>::adopt(static_cast<TarnBuffer*>(made));
    b->_res.gpuAddress = b->_res.gpuVirtualAddress;
    b->_res.cpuAddress = b->_res.cpuVirtualAddress;
    // One word holds both length and kind: the kept bits survive, the length is masked so it
    // cannot spill into them, and the kind is shifted in above.
    b->_res.lengthWord = (b->_res.lengthWord & kGantryLengthKeptBits) | (length & kGantryLengthMask) |
                         (uint64_t{kGantryResourceKindBuffer} << kGantryResourceKindShift);
    return b;
}

// Places the header (buffer-slot array address, slot count) and the zeroed slots at the first offset at
// least `minimum` bytes in whose CPU address is 64-byte aligned.
TableArray placeSlots(TarnBuffer& memory, uint64_t minimum, uint64_t bufferSlotsGPU, uint32_t n)
{
    // The alignment is judged on the CPU address, and the same offset is then applied to the GPU
    // address. With a block on a 64-byte boundary and a minimum of 264, the remainder is 8, so 56
    // is added and the slots start at 320, with the header at 304.
    uint8_t* cpu = static_cast<uint8_t*>(memory._res.cpuAddress);
    const uint64_t at = reinterpret_cast<uint64_t>(cpu) + minimum;
    // The outer % 64 turns a padding of 64 into 0 when the address is already aligned. Padding is
    // at most 63, so slots end by 264 + 63 + 4n, within the 4n + 328 bytes of a new table; for a
    // clone, 16 + 63 + 4n fits in 4n + 80.
    const uint64_t s = minimum + ((64 - at % 64) % 64);
    std::memset(cpu + s, 0, uint64_t{n} * 4);
    // The header sits in the 16 bytes before the slots. Callers include those 16 bytes in
    // `minimum`, which keeps the header clear of the 31 buffer slots (248 bytes) at the front of a
    // new table.
    std::memcpy(cpu + s - 16, &bufferSlotsGPU, 8);
    std::memcpy(cpu + s - 8, &n, 4);
    return {memory._res.gpuAddress + s, cpu + s, uint64_t{n} * 4};
}

bool writeHeapEntry(MempoolCore& heap, uint32_t index, uint64_t address)
{
    // Index 0 counts as no allocation, so it fails here before the heap is touched.
    return index && heap.writeSlot(0, index, &address, sizeof address);
}

}  // namespace

// ---- core ------------------------------------------------------------------------------------------

uint32_t UserIntersectionFunctionTableGen2::slotWord(uint32_t index) const
{
    // Reads 0, the empty word, for an index out of range or before the slot array exists.
    uint32_t w = 0;
    if (slotArray.cpuAddress && index < slotCount()) std::memcpy(&w, slotArray.cpuAddress + 4 * uint64_t{index}, 4);
    return w;
}

void UserIntersectionFunctionTableGen2::setSlotWord(uint32_t index, uint32_t word)
{
    if (slotArray.cpuAddress && index < slotCount()) std::memcpy(slotArray.cpuAddress + 4 * uint64_t{index}, &word, 4);
}

void UserIntersectionFunctionTableGen2::setFunction(const FunctionHandleView* handle, uint64_t index)
{
    // The index is compared at 64 bits before it is narrowed, so a huge value cannot wrap round to
    // a valid slot.
    if (!tableBuffer || index >= slotCount()) return;
    const uint32_t i = static_cast<uint32_t>(index);
    if (handle) {
        // A handle naming no set of this table (outside the list, or a function without a set) changes
        // nothing.
        const uint64_t k = handle->handleValue();
        // The handle's value is an index into pipelineSets, which is why creation keeps a null
        // entry for a set it leaves out.
        if (k >= pipelineSets.size() || !pipelineSets[k]) return;
        IntersectionTableSet& set = *pipelineSets[k];
        set.buildEslDataIfNeeded();
        // The set's index is recorded beside the word because a clone holds its own set copies and
        // must work out the word again from them.
        slotFunctions[i] = static_cast<uint32_t>(k);
        setSlotWord(i, intersectionSlotWord(set.elementIndex()));
        return;
    }
    // Clearing a slot does not write 0: the slot is pointed at the driver table's empty-slot
    // program, so its word still has bit 31 set.
    DriverIntersectionFunctionTableGen2* driver = device->_impl->setupDriverIntersectionTableIfNeeded();
    setSlotWord(i, intersectionSlotWord(driver->base() + kEmptySlotElement));
    slotFunctions[i].reset();
}

// Visits the table's memory, then for each set present its ESL resource, if there is one, and the
// resources of its pipeline variants. Although const, it can trigger the build of a set's ESL
// data, which has to happen before eslResource() is asked for.
void UserIntersectionFunctionTableGen2::enumResources(const std::function<void(const GantryKilnResource*)>& visit) const
{
    if (tableBuffer) visit(tableBuffer.get());
    for (const auto& set : pipelineSets) {
        if (!set) continue;
        set->buildEslDataIfNeeded();
        if (const GantryKilnResource* esl = set->eslResource()) visit(esl);
        for (size_t j = 0; j < set->pipelineCount(); ++j) set->forEachVariantResource(j, visit);
    }
}

// ---- API object ------------------------------------------------------------------------------------

bool Table::initBase()
{
    // The base is set up over the table memory's backing resource, so tableBuffer must exist by
    // now. The parent and kind are written afterwards, onto this object's own record.
    if (!initWithResource(_impl->tableBuffer->backingResource())) return false;
    _res.parent = nullptr;
    _res.setResourceKind(kGantryResourceKindIntersectionFunctionTable);
    return true;
}

Table* Table::initWithDevice_numTableFnSlots_pipelineSets_pipeline_stage_resourceIndex(
    TarnSorrelFamilyDevice* device, uint64_t n, const PipelineSets& sets, KLNObject* pipeline, uint32_t stage,
    uint32_t resourceIndex)
{
    auto* owner = dynamic_cast<FunctionTablePipeline*>(pipeline);
    // The bound on n keeps 4n + 328 within 32 bits, so the later casts of n to uint32_t lose
    // nothing. The largest accepted n is 1073741741.
    if (!device || !device->_impl || !device->_impl->_userIntersectionFunctionTablePool || !owner ||
        n > (UINT32_MAX - UserIntersectionFunctionTableGen2::kTableExtraBytes) / 4) {
        release();
        return nullptr;
    }
    _stage = stage;
    _pipelineState = Ref<KLNObject>(pipeline);
    _impl = std::make_unique<UserIntersectionFunctionTableGen2>();
    UserIntersectionFunctionTableGen2& t = *_impl;
    t.device = device;
    const uint64_t length = 4 * n + UserIntersectionFunctionTableGen2::kTableExtraBytes;
    t.tableBuffer = makeTableMemory(device, length);
    if (!t.tableBuffer) {
        // The destructor unregisters by resource index whenever a pipeline is held. Dropping the
        // pipeline first keeps this unregistered table from removing an entry that is not its own.
        _pipelineState = nullptr;  // not registered yet
        release();
        return nullptr;
    }
    t.pipelineSets.reserve(sets.size());
    t.slotFunctions.assign(n, std::nullopt);

    uint8_t* cpu = static_cast<uint8_t*>(t.tableBuffer->_res.cpuAddress);
    // Empty buffer slots hold the null value rather than 0; bufferAddressAtIndex turns it back
    // into 0 for callers.
    for (uint32_t i = 0; i < kFunctionTableBufferSlotCount; ++i) std::memcpy(cpu + 8 * i, &kFunctionTableNullBufferSlot, 8);
    t.bufferSlotArray = {t.tableBuffer->_res.gpuAddress, cpu, UserIntersectionFunctionTableGen2::kBufferSlotBytes};
    t.slotArray = placeSlots(*t.tableBuffer, UserIntersectionFunctionTableGen2::kBufferSlotBytes + 16,
                             t.bufferSlotArray.gpuAddress, static_cast<uint32_t>(n));

    // Null and excluded sets still push a null entry, so position k keeps matching handle value k.
    // Each table needs its own copies because a copy is told the address of this table's buffer
    // slots.
    for (const auto& set : sets) {
        std::shared_ptr<IntersectionTableSet> copy = set && !set->excludedFromTables() ? set->copy() : nullptr;
        if (copy)
            copy->setTableBufferSlots(t.bufferSlotArray.gpuAddress, reinterpret_cast<uint64_t>(t.bufferSlotArray.cpuAddress),
                                      t.bufferSlotArray.size);
        t.pipelineSets.push_back(std::move(copy));
    }

    MempoolCore& heap = *device->_impl->_userIntersectionFunctionTablePool;
    // The heap entry can be written only once placeSlots has fixed the slot array's address, since
    // that address is what the entry holds.
    t.resourceAllocation = coveringAllocation(heap, resourceIndex);
    if (!writeHeapEntry(heap, t.resourceAllocation.index(), t.slotArray.gpuAddress)) {
        _pipelineState = nullptr;
        release();
        return nullptr;
    }
    if (!initBase()) return nullptr;
    // Registration comes last, when the index, memory and base object are all in place, so the
    // pipeline's set never lists a half-built table.
    registrationSet()->add(this->resourceIndex(), this);
    if (device->_impl->_telemetry) device->_impl->_telemetry->set(1, kUsageBitIntersectionTable);
    return this;
}

Table* Table::initWithDevice_originalTable_cloneTableHeap_slProgramsTracker(TarnSorrelFamilyDevice* device,
                                                                            const Table* source, MempoolCore* heap,
                                                                            StateLoaderProgramsTracker* tracker)
{
    if (!source || !source->_impl || !source->_impl->tableBuffer || !heap) {
        release();
        return nullptr;
    }
    const UserIntersectionFunctionTableGen2& from = *source->_impl;
    _impl = std::make_unique<UserIntersectionFunctionTableGen2>();
    UserIntersectionFunctionTableGen2& t = *_impl;
    t.device = from.device ? from.device : device;
    // slotArray.size is already 4n bytes, so only the header and the alignment padding are added.
    // No room is kept for buffer slots.
    t.tableBuffer = makeTableMemory(t.device, from.slotArray.size + UserIntersectionFunctionTableGen2::kCloneExtraBytes);
    if (!t.tableBuffer) {
        release();
        return nullptr;
    }
    // This copies addresses, not contents: a buffer slot set through either table is seen by both.
    t.bufferSlotArray = from.bufferSlotArray;
    // Must come before placeSlots, because slotCount() is the size of this vector.
    t.slotFunctions = from.slotFunctions;
    t.slotArray = placeSlots(*t.tableBuffer, 16, from.bufferSlotArray.gpuAddress, t.slotCount());

    // Null entries are carried over so that the recorded function indices still select the
    // matching set.
    for (const auto& set : from.pipelineSets) t.pipelineSets.push_back(set ? set->copy() : nullptr);

    if (tracker) {
        // Reserves room for eight programs per set on top of those already tracked; null sets are
        // counted too.
        tracker->reserve(uint64_t{tracker->count} + 8 * t.pipelineSets.size());
        for (const auto& set : t.pipelineSets) {
            if (!set) continue;
            set->buildEslDataIfNeeded();
            for (size_t j = 0; j < set->pipelineCount(); ++j) {
                const IntersectionTableSet::Program p = set->program(j);
                tracker->append({StateLoaderProgramsTracker::kIntersectionKind, p.gpuAddress, p.cpuAddress, p.size,
                                 p.debugIdentifier});
            }
        }
    }

    for (uint32_t i = 0; i < t.slotCount(); ++i) {
        // A slot with a recorded set gets a word made from the clone's own copy, whose element may
        // differ from the source's, or 0 if that copy is null. Any other slot keeps the source's
        // word as it stands.
        if (const std::optional<uint32_t> k = t.slotFunctions[i]) {
            const auto& copy = *k < t.pipelineSets.size() ? t.pipelineSets[*k] : nullptr;
            t.setSlotWord(i, copy ? intersectionSlotWord(copy->elementIndex()) : 0);
        } else {
            t.setSlotWord(i, from.slotWord(i));
        }
    }

    // Taking the source's index in the other heap lets a shader that holds that index find the
    // clone there.
    t.resourceAllocation = coveringAllocation(*heap, source->resourceIndex());
    if (!writeHeapEntry(*heap, t.resourceAllocation.index(), t.slotArray.gpuAddress)) {
        release();
        return nullptr;
    }
    if (!initBase()) return nullptr;
    return this;
}

Ref<Table> Table::clone_cloneTableHeap_slProgramsTracker(MempoolCore* heap, StateLoaderProgramsTracker* tracker) const
{
    // A source without _impl passes a null device; the initialiser rejects such a source before
    // using the device, and the result is a null Ref.
    Table* made = alloc()->initWithDevice_originalTable_cloneTableHeap_slProgramsTracker(
        _impl ? _impl->device : nullptr, this, heap, tracker);
    return Ref<Table>::adopt(made);
}

Table::~TarnSorrelFamilyUserIntersectionFunctionTable()
{
    if (_pipelineState) {
        // Unregistering must come first: registrationSet() needs the pipeline, and resourceIndex()
        // reads the allocation that is reset below.
        if (auto* set = registrationSet()) set->remove(resourceIndex());
        _pipelineState = nullptr;
    }
    if (_impl) {
        _impl->resourceAllocation.reset();
        _impl->slotFunctions.clear();
        while (!_impl->pipelineSets.empty()) _impl->pipelineSets.pop_back();
        // The memory goes after the set copies, which were given addresses of buffer slots.
        _impl->tableBuffer = nullptr;
        _impl.reset();
    }
}

FunctionTableSet<Table>* Table::registrationSet() const
{
    // dynamic_cast on a null pointer gives null, so a clone simply has no set.
    auto* owner = dynamic_cast<FunctionTablePipeline*>(_pipelineState.get());
    return owner ? owner->functionTableSets.intersectionFunctionTables.get() : nullptr;
}

void Table::setBufferSlot(uint64_t index, uint64_t value)
{
    if (!_impl || !_impl->bufferSlotArray.cpuAddress || index >= kFunctionTableBufferSlotCount) return;
    std::memcpy(_impl->bufferSlotArray.cpuAddress + 8 * index, &value, 8);
}

void Table::setBuffer_offset_atIndex(GantryKilnBuffer* buffer, uint64_t offset, uint64_t index)
{
    // Only the address is stored and no reference is taken, so the caller must keep the buffer
    // alive while the table uses it.
    setBufferSlot(index, buffer ? buffer->_res.gpuAddress + offset : kFunctionTableNullBufferSlot);
}

void Table::setBuffers_offsets_withRange(GantryKilnBuffer* const* buffers, const uint64_t* offsets, KLNRange range)
{
    // The arrays are read from 0 while slots start at range.location: location 2 and length 3 put
    // entries 0 to 2 into slots 2 to 4. An offset is read even for a null buffer, so both arrays
    // need range.length entries.
    for (uint64_t i = 0; i < range.length; ++i) setBuffer_offset_atIndex(buffers[i], offsets[i], range.location + i);
}

void Table::setVisibleFunctionTable_atBufferIndex(const TarnSorrelFamilyVisibleFunctionTable* table, uint64_t index)
{
    // The slot receives the table's resource index, not an address. A null table stores 0, unlike
    // the null value setBuffer_offset_atIndex uses; both read back as 0.
    setBufferSlot(index, table ? uint64_t{table->resourceIndex()} : 0);
}

void Table::setVisibleFunctionTables_withBufferRange(const TarnSorrelFamilyVisibleFunctionTable* const* tables,
                                                     KLNRange range)
{
    for (uint64_t i = 0; i < range.length; ++i) setVisibleFunctionTable_atBufferIndex(tables[i], range.location + i);
}

void Table::setFunction_atIndex(const FunctionHandleView* function, uint64_t index)
{
    if (_impl) _impl->setFunction(function, index);
}

void Table::setFunctions_withRange(const FunctionHandleView* const* functions, KLNRange range)
{
    for (uint64_t i = 0; i < range.length; ++i) setFunction_atIndex(functions[i], range.location + i);
}

void Table::setOpaque(uint64_t signature, uint64_t index, uint32_t groupOffset)
{
    if (!_impl || !_impl->tableBuffer || index >= _impl->slotCount()) return;
    DriverIntersectionFunctionTableGen2* driver = _impl->device->_impl->setupDriverIntersectionTableIfNeeded();
    // The word names base + group + choice. Signature 72 has bits 8 and 64 set, so the choice is
    // 4: base + 4 for a triangle, base + 12 for a curve. Bit 1 counts only when neither of those
    // bits is set.
    _impl->setSlotWord(static_cast<uint32_t>(index),
                       intersectionSlotWord(driver->base() + groupOffset + opaqueIntersectionChoice(signature)));
}

void Table::setOpaqueTriangleIntersectionFunctionWithSignature_atIndex(uint64_t signature, uint64_t index)
{
    setOpaque(signature, index, 0);
}

void Table::setOpaqueTriangleIntersectionFunctionWithSignature_withRange(uint64_t signature, KLNRange range)
{
    for (uint64_t i = 0; i < range.length; ++i) setOpaque(signature, range.location + i, 0);
}

void Table::setOpaqueCurveIntersectionFunctionWithSignature_atIndex(uint64_t signature, uint64_t index)
{
    setOpaque(signature, index, kCurveGroup);
}

void Table::setOpaqueCurveIntersectionFunctionWithSignature_withRange(uint64_t signature, KLNRange range)
{
    for (uint64_t i = 0; i < range.length; ++i) setOpaque(signature, range.location + i, kCurveGroup);
}

uint64_t Table::bufferAddressAtIndex(uint64_t index) const
{
    // The value comes back as stored, so a slot filled with a visible function table yields its
    // resource index.
    if (!_impl || !_impl->bufferSlotArray.cpuAddress || index >= kFunctionTableBufferSlotCount) return 0;
    uint64_t v;
    std::memcpy(&v, _impl->bufferSlotArray.cpuAddress + 8 * index, 8);
    return v == kFunctionTableNullBufferSlot ? 0 : v;
}
