// The blit dispatch context's sparse batch: opening a batch, the join rules of map, unmap, move and
// access-counter records, the batch's dispatch, and the sparse state of the compute pass around it.
#include "blit/tarna_blit_sparse_batch.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <span>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/system/log.h"
#include "programs/blit_compute_program_variant.h"
#include "programs/driver_program_keys.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_spill_info_gen4.h"
#include "texture/sparse_page_table.h"
#include "texture/texture_gen4.h"

namespace Tarn {

// Sorts sparse operations by kind and gathers records of one kind into a single kernel dispatch.
// startSparseTextureCoalescedDispatch opens a batch with its program and shared words, the
// tryCoalesce methods add records while their page-table ranges stay disjoint in the range
// tracker, and dispatchCoalescedSparseTextureShaderBatch emits the batch, clears the tracker and
// closes it. Ending the pass flushes the batch first, so the state word that publishes page-table
// writes follows them. The flags passUsesSparse and sparseUpdatePending decide whether that word
// is written and which one. Operations on given heap pages bypass the batch through
// dispatchSparseHeapRecord.
eTarnSparseTextureDispatchType sparseDispatchType(bool hasDestination, bool hasCountersBuffer, bool resetCounters,
                                                  uint32_t mode)
{
    // The tests run in order of precedence: a destination makes a move even when the mode says
    // unmap, and a counter reset without a buffer still counts as a counter operation. The mode is
    // looked at last.
    if (hasDestination) return kTarnSparseDispatchMove;
    if (hasCountersBuffer || resetCounters) return kTarnSparseDispatchAccessCounters;
    return mode == kTarnSparseMappingModeUnmap ? kTarnSparseDispatchUnmap : kTarnSparseDispatchMap;
}

// The pointers must go as well as the program: later steps test countWord and pageCountWord for
// null to learn whether the batch has such a word, and a leftover pointer would make a counter
// batch write into the previous batch's memory.
void SparseBatchState::close()
{
    program = nullptr;
    firstRecordAddress = 0;
    firstRecord = nullptr;
    gridWidth = gridHeight = 0;
    count = 0;
    countWordAddress = 0;
    countWord = nullptr;
    pageCountWordAddress = 0;
    pageCountWord = nullptr;
}

namespace {

using Word = SparseBatchWordLayout;
using Driver = BlitSparseDriverTableLayout;
using Record = TarnSparseTextureConstInputs;

// Count words stay out of pool 32, which holds the operation records: the records of a batch must
// follow each other without a gap there.
constexpr uint32_t kPoolCountWord = 3;
// Pool 10; the data-buffer class of the command buffer may put it elsewhere.
constexpr uint32_t kPoolPageCountWord = kDataBufferPoolComputeSaveArea;

// Does not return, so callers use the pointer they tested without a further branch.
[[noreturn]] void stopFor(const char* what)
{
    char message[128];
    std::snprintf(message, sizeof message, "sparse batch: %s: a data-buffer pool cannot give the room", what);
    SysCrashWithMessage(message);
}

// The caller's pointer must have all 8 bytes of the slot behind it; the span is built from the
// layout's size, not from the allocation.
void setWord(uint8_t* at, const SysRecordField& f, uint64_t value) { sysRecordSet(std::span<uint8_t>(at, Word::kSize), f, value); }
uint64_t getWord(const uint8_t* at, const SysRecordField& f)
{
    return sysRecordGet(std::span<const uint8_t>(at, Word::kSize), f).value_or(0);
}

// Views the driver slots as the raw bytes of the 128-byte driver table. Callers start from zeroed
// slots, so a field never set reads as zero in the kernel.
void setDriver(BlitComputeDriverSlots& driver, const SysRecordField& f, uint64_t value)
{
    sysRecordSet(std::span<uint8_t>(reinterpret_cast<uint8_t*>(driver.data()), Driver::kSize), f, value);
}

// Project choice, as for the blit compute programs: the declared threadgroup memory is four bytes per
// threadgroup word of the program.
uint32_t declaredThreadgroupMemory(const HAL300::BlitComputeProgramVariant& p) { return 4 * p.scratchWordCount; }

// Valid for records that carry their own page-table address. A move's destination record holds 0
// there, so its range is computed from the source's operationAddress instead.
SparsePageTableRange recordRange(const Record& r) { return sparsePageTableRange(r, r.pageTableAddress); }

// Anything but a plain insertion counts as a refusal, so a range that the set does not take ends
// the batch just as an overlap does.
bool insertRange(SparseRangeSet& set, const SparsePageTableRange& r)
{
    return set.insert(r.start, r.end) == SparseRangeSet::Insert::Inserted;
}

}  // namespace

// ---- the dispatch context's sparse kernels ---------------------------------------------------------------

HAL300::BlitComputeProgramVariant* BlitDispatchContext::findSparseProgram(uint32_t kind, uint32_t threads)
{
    HAL300::ContextCommon& c = *context;
    Device& device = *c.device->_impl;
    BlitSparseProgramKey key;
    key.value = kind;
    HAL300::BlitComputeProgramVariant* program = device.findOrCreateBlitProgramVariant(key);
    // Null tells the caller that there is no kernel; nothing has been bound or reserved at this
    // point.
    if (!program) return nullptr;
    BlitUSCStateLoader::bindComputeProgramVariantResources(c.resourceList, blitProgramView(*program, program->gatherDescription.get()));
    if (SpillInfoGen4* spill = device._computeSpillInfo.get()) {
        // The device's spill sizing is shared by every encoding thread.
        std::lock_guard<std::mutex> guard(device._computeSpillInfoLock);
        // The thread count enters the spill check, so each caller passes its own threadgroup size:
        // 1024 for a batch, 512 for the indirect kernel, width times height for a heap record.
        // When the check asks for it, the spill buffer goes into the descriptor of the current
        // command, which is why a pass has to be open by now.
        if (spill->checkSpillParamsForCompute(program->spillBytes, program->registerCounts[0], program->registerCounts[1],
                                              declaredThreadgroupMemory(*program), program->perThreadMemorySize, threads))
            if (TarnStreamHardwareCommandRec* rec = c.currentCommand())
                spill->allocateUSCSpillBuffer(
                    *reinterpret_cast<TarnUMADescRec*>(rec->record() + kDockyardComputeUMADescriptorOffset), false);
    }
    // Room is taken when the program is found, not when it is dispatched: a batch is emitted only
    // after its records have joined, and the emission relies on this reservation.
    reserveSparseDispatch(*program);
    return program;
}

// Reserves for one dispatch of the program. A caller that places no barrier afterwards passes
// false, as the metadata transfer does, and reserves once for each of its dispatches.
void BlitDispatchContext::reserveSparseDispatch(const HAL300::BlitComputeProgramVariant& program, bool barrier)
{
    HAL300::DataBufferAllocator& allocator = context->dataBufferAllocator;
    BlitUSCStateLoader loader;
    loader.reserveComputeProgramVariantArguments(allocator, blitProgramView(program, program.gatherDescription.get()));
    if (barrier && !BlitUSCBarrier::reserveBarrier(allocator, {})) stopFor("barrier");
}

// Emits one dispatch into the space reserved before. On false nothing is logged, no barrier is
// placed and lastDispatchPass keeps its value; the callers then mark the command skipped.
bool BlitDispatchContext::dispatchSparseProgram(const HAL300::BlitComputeProgramVariant& program, uint32_t kind,
                                                BlitComputeArgumentSlots& arguments, BlitComputeDriverSlots& driver,
                                                uint32_t threadgroupMemoryBytes, bool barrierAfter)
{
    HAL300::ContextCommon& c = *context;
    const BlitProgramView view = blitProgramView(program, program.gatherDescription.get());
    BlitUSCStateLoader loader;
    if (!loader.emitComputeProgramVariantArguments(c.dataBufferAllocator, view, arguments, driver,
                                                   threadgroupMemoryBytes, 1, 1, 0, 0, &computeBlitDispatchCount))
        return false;
    if (sparseDispatchLog) sparseDispatchLog->push_back({kind, arguments, driver, threadgroupMemoryBytes});
    lastDispatchPass = openComputeRecord;
    if (!barrierAfter) return true;
    writeComputeBlitBarrier({});
    // Set only together with the barrier, so a dispatch without one leaves the marker as it was.
    sparseMappingMarker = 1;
    return true;
}

// Marks the current hardware command to be skipped instead of removing it. Without a current
// command there is nothing to mark.
void BlitDispatchContext::skipCurrentCommand()
{
    HAL300::ContextCommon& c = *context;
    TarnStreamHardwareCommandRec* rec = c.currentCommand();
    if (!rec) return;
    rec->set(DockyardDriverCommandLayout::skip, 1);
    // The next command takes the first-command mark instead.
    if ((rec->get(DockyardDriverCommandLayout::flags) & DockyardDriverCommandLayout::kFlagPendingMarker) &&
        c.commandBufferCore)
        c.commandBufferCore->pendingMarker = 1;
}

// ---- Gen2: the pass and its sparse state -----------------------------------------------------------------

BlitDispatchContextGen2::~BlitDispatchContextGen2()
{
    // The block goes back to the cache it was taken from; both pointers are set together by
    // sparseRangeTracker and stay null in a context that had no sparse work.
    if (sparseTracker && sparseTrackerCache) sparseTrackerCache->release(sparseTracker);
}

// Created on first use and kept for the life of the context, so later calls return the same sets.
// The tracker is constructed in place in the cache's block, and a missing cache is handled like an
// exhausted one.
SparseRangeTracker* BlitDispatchContextGen2::sparseRangeTracker()
{
    if (sparseTracker) return sparseTracker;
    PooledAllocator<8>* cache = context->device->_impl->_sparseBlitAllocator.get();
    void* block = cache ? cache->acquire() : nullptr;
    if (!block) SysCrashWithMessage("sparse batch: no memory for the range tracker");
    sparseTracker = new (block) SparseRangeTracker();
    sparseTrackerCache = cache;
    return sparseTracker;
}

// With the flag set, the open batch is emitted before the caller encodes anything, which keeps
// page-table changes ahead of the work that follows. Sparse operations call the base version with
// false, because flushing here would leave them no batch to join.
bool BlitDispatchContextGen2::beginComputePassIfNeeded(TarnStreamHardwareCommandRec** out, bool flushSparseBatch)
{
    if (flushSparseBatch) dispatchCoalescedSparseTextureShaderBatch();
    return BlitDispatchContext::beginComputePassIfNeeded(out, flushSparseBatch);
}

// Appends one raw 32-bit word to the compute control stream. The space is reserved first and then
// taken, and a failure of either step stops the process.
void BlitDispatchContextGen2::writeSparseStateWord(uint32_t word)
{
    HAL300::DataBufferAllocator& allocator = context->dataBufferAllocator;
    if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolComputeControlStream, allocator, 4, false, false,
                                                     kTarnCDMNoSequence, {}))
        stopFor("sparse-state word");
    uint8_t* at = allocator.take(kDataBufferPoolComputeControlStream, 4, 1);
    if (!at) stopFor("sparse-state word");
    std::memcpy(at, &word, 4);
}

// The batch is flushed first so that its dispatch precedes the state word in the control stream. A
// pending update selects the word with bit 14 set: 0x60028102 plus 0x4000 is 0x6002C102. A pass
// without sparse work gets no word. Both flags are cleared here, so the next pass starts without
// them.
void BlitDispatchContextGen2::endComputePass(TarnStreamHardwareCommandRec* command)
{
    dispatchCoalescedSparseTextureShaderBatch();
    if (passUsesSparse) writeSparseStateWord(sparseUpdatePending ? kSparseStateWordUpdated : kSparseStateWord);
    passUsesSparse = false;
    sparseUpdatePending = false;
    BlitDispatchContext::endComputePass(command);
}

// Prepares the pass for a blit that may touch sparse textures a and b; either may be null. The
// result describes the whole pass, not these two textures: once a pass has used a sparse texture
// it stays true until the pass ends.
bool BlitDispatchContextGen2::setupSparseStateForCompute(const HAL300::Texture* a, const HAL300::Texture* b)
{
    if (!computePassOpen()) {
        endPreviousBlitCommand(false);
    } else {
        // The batch that wrote the pages runs before the word that publishes them, not after it.
        dispatchCoalescedSparseTextureShaderBatch();
        if (sparseUpdatePending) writeSparseStateWord(kSparseStateWordUpdated);
    }
    // Any pending update has now been published, by the word above or by ending the previous
    // command, so the end of the pass must not announce it again.
    sparseUpdatePending = false;
    passUsesSparse = passUsesSparse || (a && a->sparsePageSize != 0) || (b && b->sparsePageSize != 0);
    return passUsesSparse;
}

// ---- Gen2: the batch -------------------------------------------------------------------------------------

void BlitDispatchContextGen2::startSparseTextureCoalescedDispatch(eTarnSparseTextureDispatchType type)
{
    // Expects the former batch to be closed, because the word pointers and the program are
    // overwritten here. The first record joins afterwards through tryCoalesce.
    HAL300::DataBufferAllocator& allocator = context->dataBufferAllocator;
    sparseBatch.type = type;
    BlitSparseKernel kind = BlitSparseKernel::CoalescedMappingBatch;
    if (type == kTarnSparseDispatchAccessCounters) {
        // A counter batch gets the word without bit 14 before its dispatch and leaves
        // sparseUpdatePending alone, as it sets no mapping.
        writeSparseStateWord(kSparseStateWord);
        kind = BlitSparseKernel::AccessCounterBatch;
    }
    if (type == kTarnSparseDispatchMap) {
        uint64_t gpu = 0;
        uint8_t* word = allocator.allocate(kPoolPageCountWord, Word::kSize, 8, &gpu);
        if (!word) stopFor("page-count word");
        // The low half starts at all ones and the high half at zero; the join step then adds the
        // tiles of each map to the high half.
        setWord(word, Word::low, 0xFFFFFFFFu);
        setWord(word, Word::high, 0);
        sparseBatch.pageCountWord = word;
        sparseBatch.pageCountWordAddress = gpu;
    }
    if (type == kTarnSparseDispatchMap || type == kTarnSparseDispatchUnmap || type == kTarnSparseDispatchMove) {
        // From here on the page tables count as changed, so the next state word of the pass is the
        // updated one.
        sparseUpdatePending = true;
        uint64_t gpu = 0;
        uint8_t* word = allocator.allocate(kPoolCountWord, Word::kSize, 8, &gpu);
        if (!word) stopFor("count word");
        // The record count is not known yet; the word stays zero until the batch is dispatched.
        std::memset(word, 0, Word::kSize);
        sparseBatch.countWord = word;
        sparseBatch.countWordAddress = gpu;
    }
    // A mapping batch runs 32 x 32 threads per record; a counter batch at most that.
    sparseBatch.program = findSparseProgram(static_cast<uint32_t>(kind), 1024);
    if (!sparseBatch.program) {
        // Without its kernel the device cannot run the batch: nothing joins it, nothing is dispatched.
        sparseBatch.close();
    }
}

bool BlitDispatchContextGen2::tryCoalesceSparseTextureMapUnmap(Record* record, uint64_t address,
                                                               eTarnSparseTextureDispatchType type)
{
    SparseBatchState& b = sparseBatch;
    // Only a batch of the same type takes the record, so maps and unmaps never mix.
    if (b.type != type || !b.open()) return false;
    SparseRangeTracker& t = *sparseRangeTracker();
    const uint64_t tiles = uint64_t{record->regionWidth} * record->regionHeight;
    if (b.count == 0) {
        // The first record leads the batch: its address alone is handed to the kernel, and later
        // records are compared with it.
        b.firstRecord = reinterpret_cast<uint8_t*>(record);
        b.firstRecordAddress = address;
        b.gridWidth = b.gridHeight = 32;
        b.count = 1;
        if (type == kTarnSparseDispatchMap && b.pageCountWord) {
            // Only the first record points at the page-count word, which holds the sum for the
            // batch. Maps of 4 x 2 and 3 x 3 tiles give 8, then 17.
            setWord(b.pageCountWord, Word::high, tiles);
            record->batchPageCount = b.pageCountWordAddress;
        }
        insertRange(t.pageTableRanges, recordRange(*record));
        return true;
    }
    const auto* first = reinterpret_cast<const Record*>(b.firstRecord);
    // Records of one batch share the operation address, here the page queue, so textures that draw
    // pages from different queues are not batched together.
    if (record->operationAddress != first->operationAddress) return false;
    // The range is tested before count and tile sum change, so a refused record leaves both as
    // they were.
    if (!insertRange(t.pageTableRanges, recordRange(*record))) return false;
    ++b.count;
    if (type == kTarnSparseDispatchMap && b.pageCountWord)
        setWord(b.pageCountWord, Word::high, getWord(b.pageCountWord, Word::high) + tiles);
    return true;
}

bool BlitDispatchContextGen2::tryCoalesceSparseTextureMoveMap(Record* source, uint64_t address,
                                                              const Record& destination, bool* dispatchNow)
{
    // The source's operationAddress must already hold the destination's page-table address,
    // because the destination range is computed from it.
    SparseBatchState& b = sparseBatch;
    if (b.type != kTarnSparseDispatchMove || !b.open()) return false;
    SparseRangeTracker& t = *sparseRangeTracker();
    // The destination's entries, in the destination texture's page table.
    const SparsePageTableRange d = sparsePageTableRange(destination, source->operationAddress);
    if (b.count != 0) {
        // A refusal can leave the source's range in the set. The caller then dispatches the batch,
        // and that clears both sets.
        if (!insertRange(t.pageTableRanges, recordRange(*source)) || !insertRange(t.pageTableRanges, d)) return false;
        ++b.count;
        return true;
    }
    b.firstRecord = reinterpret_cast<uint8_t*>(source);
    b.firstRecordAddress = address;
    b.gridWidth = b.gridHeight = 32;
    b.count = 1;
    const bool both = insertRange(t.pageTableRanges, recordRange(*source)) && insertRange(t.pageTableRanges, d);
    // A move whose source and destination entries overlap runs alone.
    if (!both && dispatchNow) *dispatchNow = true;
    return true;
}

bool BlitDispatchContextGen2::tryCoalesceSparseTextureGetCounter(Record* record, uint64_t address)
{
    SparseBatchState& b = sparseBatch;
    if (b.type != kTarnSparseDispatchAccessCounters || !b.open()) return false;
    SparseRangeTracker& t = *sparseRangeTracker();
    const uint64_t counters = record->operationAddress;
    // Each tile has a 4-byte counter: a region of 8 x 4 tiles covers 128 bytes.
    const uint64_t counterEnd = counters + uint64_t{record->regionWidth} * record->regionHeight * 4;
    if (b.count == 0) {
        b.firstRecord = reinterpret_cast<uint8_t*>(record);
        b.firstRecordAddress = address;
        b.gridWidth = record->regionWidth;
        b.gridHeight = record->regionHeight;
        b.count = 1;
        insertRange(t.pageTableRanges, recordRange(*record));
        // A reset without a counters buffer has address 0 and writes no counters, so there is no
        // range to keep apart.
        if (counters) t.counterRanges.insert(counters, counterEnd);
        return true;
    }
    // A record of a tail level past the first can lead a batch but not join one that already has
    // records.
    if (record->packedTailPastFirst) return false;
    if (!insertRange(t.pageTableRanges, recordRange(*record))) return false;
    if (counters && t.counterRanges.insert(counters, counterEnd) != SparseRangeSet::Insert::Inserted) return false;
    // The grid grows to the largest width and height seen, each on its own: records of 8 x 4 and 3
    // x 6 tiles give a grid of 8 x 6.
    b.gridWidth = std::max(b.gridWidth, record->regionWidth);
    b.gridHeight = std::max(b.gridHeight, record->regionHeight);
    ++b.count;
    return true;
}

// Can be called at any time: with no open or only an empty batch it dispatches nothing and just
// resets the state. The reset also follows a failed dispatch, so its records are not tried again.
void BlitDispatchContextGen2::dispatchCoalescedSparseTextureShaderBatch()
{
    SparseBatchState& b = sparseBatch;
    if (b.open() && b.count != 0) {
        BlitComputeArgumentSlots arguments{};
        arguments[kSparseArgumentRecord] = b.firstRecordAddress;
        arguments[kSparseArgumentSecond] = b.type == kTarnSparseDispatchAccessCounters ? 0 : b.countWordAddress;
        BlitComputeDriverSlots driver{};
        const uint32_t memory = declaredThreadgroupMemory(*b.program);
        setDriver(driver, Driver::baseZ, 1);
        // A threadgroup is at most 32 x 32 x 1 and the grid is one slice deep per record. Three
        // unmaps give a grid of 32 x 32 x 3, hence three threadgroups.
        setDriver(driver, Driver::threadsX, std::min(b.gridWidth, 32u));
        setDriver(driver, Driver::threadsY, std::min(b.gridHeight, 32u));
        setDriver(driver, Driver::threadsZ, 1);
        setDriver(driver, Driver::gridX, b.gridWidth);
        setDriver(driver, Driver::gridY, b.gridHeight);
        setDriver(driver, Driver::gridZ, b.count);
        setDriver(driver, Driver::threadgroupMemoryBytes, memory);
        // The final count is stored just before the dispatch that reads it. Counter batches have
        // no such word.
        if (b.countWord) setWord(b.countWord, Word::low, b.count);
        const BlitSparseKernel kind = b.type == kTarnSparseDispatchAccessCounters ? BlitSparseKernel::AccessCounterBatch
                                                                                    : BlitSparseKernel::CoalescedMappingBatch;
        if (!dispatchSparseProgram(*b.program, static_cast<uint32_t>(kind), arguments, driver, memory))
            skipCurrentCommand();
    }
    if (sparseTracker) {
        sparseTracker->counterRanges.clear();
        sparseTracker->pageTableRanges.clear();
    }
    b.close();
}

void BlitDispatchContextGen2::dispatchSparseHeapRecord(const Record& record, uint64_t address)
{
    // The threadgroup is the region capped at 32 on each side: a region of 40 x 10 tiles gets
    // threadgroups of 32 x 10 over a grid of 40 x 10.
    const uint32_t threadsX = std::min(record.regionWidth, 32u), threadsY = std::min(record.regionHeight, 32u);
    // A single operation: its kernel is not the batch's, and no batch stays open.
    HAL300::BlitComputeProgramVariant* program =
        findSparseProgram(static_cast<uint32_t>(BlitSparseKernel::HeapMappingSingle), threadsX * threadsY);
    if (!program) return;
    BlitComputeArgumentSlots arguments{};
    arguments[kSparseArgumentRecord] = address;
    BlitComputeDriverSlots driver{};
    const uint32_t declared = declaredThreadgroupMemory(*program);
    uint32_t memory = declared;
    setDriver(driver, Driver::baseZ, 1);
    setDriver(driver, Driver::threadsX, threadsX);
    setDriver(driver, Driver::threadsY, threadsY);
    setDriver(driver, Driver::threadsZ, 1);
    setDriver(driver, Driver::gridX, record.regionWidth);
    setDriver(driver, Driver::gridY, record.regionHeight);
    setDriver(driver, Driver::gridZ, 1);
    setDriver(driver, Driver::threadgroupMemoryBytes, declared);
    if (record.overlapClass != 0) {
        // Overlapping entries are moved through threadgroup memory by one threadgroup: 32 x 32 entries of
        // 4 bytes more.
        setDriver(driver, Driver::gridX, 32);
        setDriver(driver, Driver::gridY, 32);
        setDriver(driver, Driver::overlapThreadgroupMemoryBytes, declared);
        // The driver table keeps the declared size, while the dispatch is given 4096 bytes more.
        memory += 32 * 32 * 4;
    }
    if (!dispatchSparseProgram(*program, static_cast<uint32_t>(BlitSparseKernel::HeapMappingSingle), arguments, driver,
                               memory))
        skipCurrentCommand();
}

}  // namespace Tarn
