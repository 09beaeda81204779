#include "blit/tarna_blit_compute_blits.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <type_traits>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_dispatch_context.h"
#include "blit/tarna_blit_sparse.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "blit/tarna_blit_usc_state_loader_inline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/command_buffer.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/resource.h"
#include "platform/system/log.h"
#include "programs/blit_compute_program_variant.h"
#include "render/end_of_tile_emitter.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_spill_info_gen4.h"
#include "texture/texture_gen4.h"

namespace Tarn {

// ---- tables and plans --------------------------------------------------------------------------------

bool blitFillPatternLengthTaken(uint64_t patternLength)
{
    // A power of two by its lowest bit: the bit count is a library call on the baseline target.
    return patternLength != 0 && patternLength <= 16 && (patternLength & (patternLength - 1)) == 0;
}

bool blitFillPatternBlock(const void* pattern, uint64_t patternLength, uint64_t destination, uint8_t block[16])
{
    if (!pattern || !blitFillPatternLengthTaken(patternLength)) return false;
    const BlitFillPatternWords w = blitFillPatternWords(pattern, patternLength, destination);
    std::memcpy(block, &w.low, 8);
    std::memcpy(block + 8, &w.high, 8);
    return true;
}

BlitDispatchSize calculateDispatchSize(uint32_t origin, uint32_t size, uint32_t tile)
{
    const uint64_t t = tile ? tile : 1;
    const uint64_t start = origin / t * t;
    const uint64_t end = (uint64_t{origin} + size + t - 1) / t * t;
    return {static_cast<uint32_t>(end - start), static_cast<uint32_t>(origin - start)};
}

BlitImageDescriptor placeBlitImageDescriptor(const BlitImageDescriptor& descriptor, uint64_t sliceAddress,
                                             bool readDescriptor, uint32_t levelCount, uint32_t level)
{
    using L = BlitImageDescriptorLayout;
    uint8_t bytes[L::kSize];
    std::memcpy(bytes, descriptor.data(), sizeof bytes);
    const std::span<uint8_t> d(bytes);
    const uint64_t shifted = sliceAddress >> 4;
    sysRecordSet(d, L::addressBits6To47, (shifted >> 2) & L::addressBits6To47.maxValue());
    if (sysRecordGet(d, L::kind).value_or(0) == L::kKindWithLowAddressBits) sysRecordSet(d, L::addressBits4To5, shifted & 3);
    if (readDescriptor) {
        if (levelCount > 1) {
            sysRecordSet(d, L::levelRestricted, 1);
            sysRecordSet(d, L::levelRestrictedHigh, 1);
            sysRecordSet(d, L::restrictedLevels, (level & 0xF) * 0x11);
        } else {
            sysRecordSet(d, L::levelRestricted, 0);
        }
    }
    BlitImageDescriptor out;
    std::memcpy(out.data(), bytes, sizeof bytes);
    return out;
}

BlitBufferCopyPlan planBufferCopy(uint64_t D, uint64_t S, uint64_t N)
{
    BlitBufferCopyPlan plan;
    if (D >= S + N || S >= D + N) {
        plan.pieces.push_back({D, S, N});
        return plan;
    }
    if (D == S) return plan;
    const uint64_t distance = D > S ? D - S : S - D;
    const uint64_t P = (distance <= kBlitBounceBufferBytes ? kBlitBounceBufferBytes : distance) & ~uint64_t{15};
    plan.staged = distance < P;
    uint64_t head, tail;
    if (plan.staged) {
        head = std::min(N, (16 - (D & 15)) & 15);
        tail = (N - head) & 15;
    } else {
        const uint64_t u = std::min<uint64_t>(16, uint64_t{1} << std::countr_zero(D - S));
        head = std::min(N, (u - (D & (u - 1))) & (u - 1));
        tail = (N - head) & (u - 1);
    }
    const uint64_t middle = N - head - tail;
    std::vector<BlitBufferCopyPiece> middlePieces;
    for (uint64_t at = 0; at < middle; at += P)
        middlePieces.push_back({D + head + at, S + head + at, std::min(P, middle - at)});
    const BlitBufferCopyPiece headPiece{D, S, head}, tailPiece{D + N - tail, S + N - tail, tail};
    if (D < S) {
        if (head) plan.pieces.push_back(headPiece);
        plan.pieces.insert(plan.pieces.end(), middlePieces.begin(), middlePieces.end());
        if (tail) plan.pieces.push_back(tailPiece);
    } else {
        if (tail) plan.pieces.push_back(tailPiece);
        plan.pieces.insert(plan.pieces.end(), middlePieces.rbegin(), middlePieces.rend());
        if (head) plan.pieces.push_back(headPiece);
    }
    return plan;
}

// ---- the dispatch context's compute blits ----------------------------------------------------------

namespace {

using Header = DockyardDriverCommandLayout;
using DriverTable = BlitBufferDriverTableLayout;

constexpr uint32_t kTraceStart = 0x43, kTraceEnd = 0x44;
constexpr uint32_t kPoolFillValue = 3, kPoolBounce = 18, kPoolProxy = 19;
constexpr uint32_t kUsageRead = 1, kUsageWrite = 3, kUsageCounterResolve = 0x103;
constexpr uint64_t kMaxBufferThreads = 1024;

[[noreturn]] void stopFor(const char* what)
{
    char message[128];
    std::snprintf(message, sizeof message, "compute blit: %s: a data-buffer pool cannot give the room", what);
    SysCrashWithMessage(message);
}

[[gnu::always_inline]] inline void setDriver(BlitComputeDriverSlots& driver, const SysRecordField& f, uint64_t value)
{
    sysRecordSet(std::span<uint8_t>(reinterpret_cast<uint8_t*>(driver.data()), DriverTable::kSize), f, value);
}

// Empties a table in 64-byte pieces, which the compiler writes as a few vector stores (one fill of a
// whole table becomes a string instruction whose start costs more than the stores).
template <class Table>
[[gnu::always_inline]] inline void zeroTable(Table& table)
{
    static_assert(sizeof(Table) % 64 == 0 && std::is_trivially_copyable_v<Table>);
    auto* bytes = reinterpret_cast<unsigned char*>(&table);
    for (size_t at = 0; at < sizeof(Table); at += 64) std::memset(bytes + at, 0, 64);
}

// Project choice: the program's threadgroup-memory value is its threadgroup word count, so the
// dispatch reserves four bytes per word.
uint32_t threadgroupMemoryBytes(const HAL300::BlitComputeProgramVariant& p)
{
    return 4 * p.scratchWordCount;
}

}  // namespace

bool BlitDispatchContext::listAllocation(const GantryAllocationRecord& record, uint32_t usage)
{
    GantryResourceList* const list = context->resourceList;
    ListedAllocation* listed = nullptr;
    for (ListedAllocation& l : listedAllocations)
        if (l.record == &record) {
            listed = &l;
            break;
        }
    if (listed) return GantryResourceListEnterOnce(list, listed->listed, &record, usage) >= 0;
    GantryResourceListRemembered entered;
    if (GantryResourceListEnter(list, entered, &record, usage) < 0) return false;
    listedAllocations[nextListedAllocation] = {&record, entered};
    nextListedAllocation = (nextListedAllocation + 1) % listedAllocations.size();
    return true;
}

GantryKilnResource* BlitDispatchContext::trackedProxyResource()
{
    HAL300::ContextCommon& c = *context;
    auto& allocator = c.dataBufferAllocator;
    // The storage's entry of the pool holds its buffer once it has one.
    const uint32_t p = allocator.remapDBClass(kPoolProxy);
    GantryKilnResource* proxy = c.storage->poolBuffers[p].resource;
    if (!proxy) {
        if (!allocator.isBound(p)) allocator.initializeOnDemandDataBufferSlow(p);
        if (!allocator.allocate(kPoolProxy, 16, 1)) SysCrashWithMessage("compute blit: pool 19 has no buffer for the proxy");
        proxy = c.storage->poolBuffers[p].resource;
        if (!proxy) SysCrashWithMessage("compute blit: pool 19 has no buffer for the proxy");
    }
    return proxy;
}

namespace {

// A resource without companions, read as the three places of a binding's list.
struct OneResource {
    GantryKilnResource* resource;
    GantryKilnResource* operator[](size_t i) const { return i == 0 ? resource : nullptr; }
    explicit operator bool() const { return true; }
};

// bindComputeResources, inline in the binding with restart: the test for a binding like the last one,
// and `enter(bound)` otherwise. `Places` is a list of three resources (null for none) or a OneResource.
template <class Places, class Enter>
[[gnu::always_inline]] inline bool bindComputeResourcesOf(BlitDispatchContext& dispatch, const Places& destination,
                                                          const Places& source, bool extraWrite, Enter enter)
{
    HAL300::ContextCommon& c = *dispatch.context;
    const uint8_t counterResolve = dispatch.counterResolve;
    GantryKilnResource* const first = destination ? destination[0] : nullptr;
    const bool sourced = source && source[0] && source[0] != first;
    // Null while the pool has no buffer yet: then it matches no proxy entered.
    GantryKilnResource* const proxy = c.storage->poolBuffers[c.dataBufferAllocator.remapDBClass(kPoolProxy)].resource;
    const BlitDispatchContext::BoundComputeResources& kept = dispatch.boundComputeResources;
    const auto bound = [&] {
        BlitDispatchContext::BoundComputeResources b;
        if (first) b.resources = {first, destination[1], destination[2]};
        if (sourced) {
            b.resources[3] = source[0];
            b.resources[4] = source[1];
            b.resources[5] = source[2];
        }
        b.resources[6] = proxy;
        b.extraWrite = extraWrite;
        b.counterResolve = counterResolve;
        return b;
    };
    // Without companions or extra write, the three resources and the kept word decide (a buffer blit's
    // binding); otherwise every place is compared.
    const bool plain = !extraWrite && !(first && (destination[1] || destination[2])) && !(sourced && (source[1] || source[2]));
    const GantryResourceList* const list = c.resourceList;
    const bool same = dispatch.boundComputeResourcesListed.holds(list) &&
                      (plain ? kept.resources[0] == first && kept.resources[3] == (sourced ? source[0] : nullptr) &&
                                   kept.resources[6] == proxy && dispatch.boundComputeResourcesPlainKey == counterResolve
                             : bound() == kept);
    if (!same) return enter(bound());
    // The kick's list holds them all as entering them would leave them; the API list and the resource
    // group still take them.
    if (sourced) {
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, source[0]);
        if (!counterResolve && c.resourceGroupUsage) c.resourceGroupUsage->setAndBindResource(source[0], kUsageRead);
    }
    if (first) {
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, first);
        if (c.resourceGroupUsage) c.resourceGroupUsage->setAndBindResource(first, kUsageWrite);
    }
    return true;
}

}  // namespace

bool BlitDispatchContext::bindComputeResources(GantryKilnResource* const* destination, GantryKilnResource* const* source,
                                               bool extraWrite)
{
    return bindComputeResourcesOf(*this, destination, source, extraWrite, [&](const BoundComputeResources& bound) {
        return enterComputeResources(destination, source, bound);
    });
}

bool BlitDispatchContext::enterComputeResources(GantryKilnResource* const* destination, GantryKilnResource* const* source,
                                                BoundComputeResources bound)
{
    HAL300::ContextCommon& c = *context;
    GantryKilnResource* const first = destination ? destination[0] : nullptr;
    const bool extraWrite = bound.extraWrite;
    bool taken = true;
    auto add = [&](GantryKilnResource* r, uint32_t usage) {
        if (r && !listAllocation(r->_res, usage)) taken = false;
    };
    if (bound.resources[3]) {
        GantryKilnResource* s = source[0];
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, s);
        if (counterResolve) {
            add(s, kUsageCounterResolve);
        } else {
            add(source[1], kUsageRead);
            add(source[2], kUsageRead);
            if (c.resourceGroupUsage) c.resourceGroupUsage->setAndBindResource(s, kUsageRead);
            add(s, kUsageRead);
        }
    }
    if (first) {
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, first);
        add(destination[1], extraWrite ? kUsageWrite : kUsageRead);
        add(destination[2], extraWrite ? kUsageWrite : kUsageRead);
        if (c.resourceGroupUsage) c.resourceGroupUsage->setAndBindResource(first, kUsageWrite);
        add(first, kUsageWrite);
    }
    // Every blit enters the proxy: it has a remembered entry of its own.
    GantryKilnResource* const proxy = trackedProxyResource();
    if (!listAllocation(listedProxy, proxy->_res, kUsageWrite)) taken = false;
    bound.resources[6] = proxy;
    boundComputeResources = bound;
    boundComputeResourcesPlainKey = bound.plainKey();
    boundComputeResourcesListed.note(c.resourceList, taken);
    return taken;
}

bool BlitDispatchContext::bindComputeResourcesWithRestart(GantryKilnResource* const* destination,
                                                          GantryKilnResource* const* source, bool extraWrite)
{
    return bindComputeResourcesOf(*this, destination, source, extraWrite,
                                  [&](const BoundComputeResources& bound) {
                                      return enterComputeResources(destination, source, bound);
                                  }) ||
           bindComputeResourcesInFreshCommand(destination, source, extraWrite);
}

bool BlitDispatchContext::enterBufferBlitResources(GantryKilnResource* destination, GantryKilnResource* source,
                                                   const BoundComputeResources& bound)
{
    GantryKilnResource* const destinations[3] = {destination, nullptr, nullptr};
    GantryKilnResource* const sources[3] = {source, nullptr, nullptr};
    return enterComputeResources(destinations, sources, bound) || bindComputeResourcesInFreshCommand(destinations, sources, false);
}

bool BlitDispatchContext::bindComputeResourcesInFreshCommand(GantryKilnResource* const* destination,
                                                             GantryKilnResource* const* source, bool extraWrite)
{
    // The command cannot take the resources: a fresh command may.
    endPreviousBlitCommand(false);
    if (!beginComputePass(nullptr)) return false;
    if (bindComputeResources(destination, source, extraWrite)) return true;
    HAL300::ContextCommon& c = *context;
    if (TarnStreamHardwareCommandRec* rec = c.currentCommand()) {
        rec->set(Header::skip, 1);
        // The next command takes the first-command mark instead.
        if ((rec->get(Header::flags) & Header::kFlagPendingMarker) && c.commandBufferCore) c.commandBufferCore->pendingMarker = 1;
    }
    return false;
}

void BlitDispatchContext::writeComputeBlitBarrier(FlagsConfiguration<eTarnFenceTokenCFIFlags> flags)
{
    if (!BlitUSCBarrier::barrier(context->dataBufferAllocator, flags)) stopFor("barrier");
    barrierSinceDispatch = true;
}

void BlitDispatchContext::markCommandBufferFailed(const char* operation)
{
    if (GantryKilnCommandBuffer* cb = context->gantryCommandBuffer)
        cb->setExecutionError(kGantryCommandBufferErrorInternal,
                              std::string("The command could not take the resources of ") + operation);
}

GantryKilnResource* BlitDispatchContext::getBlitBounceBuffer()
{
    auto& allocator = context->dataBufferAllocator;
    const uint32_t p = allocator.remapDBClass(kPoolBounce);
    if (!allocator.isBound(p)) allocator.initializeOnDemandDataBufferSlow(p);
    if (reserveGrowOrAbort(allocator, kPoolBounce, kBlitBounceBufferBytes) != ReserveResult::Reserved ||
        !allocator.take(kPoolBounce, kBlitBounceBufferBytes, 1, nullptr))
        stopFor("bounce buffer");
    return context->storage->poolBuffers[p].resource;
}

void BlitDispatchContext::listProgramResources(DispatchedProgram& entry)
{
    const BlitProgramView& view = entry.view;
    // The program's allocations, lowest mask bit first, as bindComputeProgramVariantResources enters them;
    // not looked at while the list keeps the stamp it had when it took them all.
    const GantryResourceList* const list = context->resourceList;
    if (view.state && !entry.listed.holds(list)) {
        bool all = true;
        size_t n = 0;
        view.state->forEachUniqueResource([&](const GantryKilnResource* r) {
            if (!r) return;
            const bool taken = n < entry.resources.size() ? listAllocation(entry.resources[n++], r->_res, kProgramResourceUsage)
                                                          : listAllocation(r->_res, kProgramResourceUsage);
            all = all && taken;
        });
        entry.listed.note(list, all);
    }
}

void BlitDispatchContext::noteComputeDispatch(uint32_t operation, const BlitComputeDriverSlots& driver,
                                              const BlitProgramView& view)
{
    if (computeBlitLog) {
        const bool separated = barrierSinceDispatch || lastDispatchPass != openComputeRecord;
        computeBlitLog->push_back({operation, separated, driver, computeLoader.lastComputeArgumentBlock, view.blockBytes()});
    }
    barrierSinceDispatch = false;
    lastDispatchPass = openComputeRecord;
    // Every dispatch written takes the next user draw token.
    ++context->userDrawTokenNext;
}

bool BlitDispatchContext::dispatchComputeBlit(const HAL300::BlitComputeProgramVariant& program, uint32_t operation,
                                              BlitComputeArgumentSlots& arguments, BlitComputeDriverSlots& driver,
                                              uint32_t imageBlockWidth, uint32_t imageBlockHeight,
                                              DispatchedProgram*& hint)
{
    HAL300::ContextCommon& c = *context;
    // The variant's description (given by the device when it made the variant) lays out the block.
    DispatchedProgram& entry = dispatchedProgram(program, hint);
    const BlitProgramView& view = entry.view;
    listProgramResources(entry);
    if (!computeLoader.emitComputeDispatch(c.dataBufferAllocator, view, arguments, driver, threadgroupMemoryBytes(program),
                                           imageBlockWidth, imageBlockHeight, &computeBlitDispatchCount))
        return false;
    noteComputeDispatch(operation, driver, view);
    return true;
}

bool BlitDispatchContext::dispatchComputeBlit(const HAL300::BlitComputeProgramVariant& program, uint32_t operation,
                                              BlitComputeArgumentSlots& arguments, BlitComputeDriverSlots& driver,
                                              uint32_t imageBlockWidth, uint32_t imageBlockHeight)
{
    DispatchedProgram* hint = nullptr;
    return dispatchComputeBlit(program, operation, arguments, driver, imageBlockWidth, imageBlockHeight, hint);
}

BlitDispatchContext::DispatchedProgram& BlitDispatchContext::dispatchedProgram(const HAL300::BlitComputeProgramVariant& program)
{
    for (DispatchedProgram& d : dispatchedPrograms)
        if (d.program == &program) return d;
    DispatchedProgram& d = dispatchedPrograms[nextDispatchedProgram];
    nextDispatchedProgram = (nextDispatchedProgram + 1) % dispatchedPrograms.size();
    d = DispatchedProgram{};
    d.program = &program;
    d.view = blitProgramView(program, program.gatherDescription.get());
    return d;
}

HAL300::BlitComputeProgramVariant* BlitDispatchContext::findComputeBlitProgram(const _TKCDrawBufferState& block,
                                                                              uint32_t operation, uint32_t threads,
                                                                              uint32_t imageBlockThreads)
{
    HAL300::ContextCommon& c = *context;
    Device& device = *c.device->_impl;
    BlitComputeProgramKey key;
    key.block = block;
    key.operation = operation;
    HAL300::BlitComputeProgramVariant* program = device.findOrCreateBlitProgramVariant(key);
    if (program) checkComputeBlitSpill(*program, threads, imageBlockThreads);
    return program;
}

void BlitDispatchContext::checkComputeBlitSpill(const HAL300::BlitComputeProgramVariant& program, uint32_t threads,
                                                uint32_t imageBlockThreads)
{
    DispatchedProgram* hint = nullptr;
    checkComputeBlitSpill(program, threads, imageBlockThreads, hint);
}

void BlitDispatchContext::checkComputeBlitSpill(const HAL300::BlitComputeProgramVariant& program, uint32_t threads,
                                                uint32_t imageBlockThreads, DispatchedProgram*& hint)
{
    HAL300::ContextCommon& c = *context;
    Device& device = *c.device->_impl;
    SpillInfoGen4* spill = device._computeSpillInfo.get();
    if (!spill) return;
    if (spillCheckedWith != spill) {
        for (DispatchedProgram& d : dispatchedPrograms) {
            d.spillChecked.reset();
            d.spillCheckedGroups.reset();
            d.otherChecked = false;
        }
        spillCheckedWith = spill;
    }
    DispatchedProgram& d = dispatchedProgram(program, hint);
    const bool square = threads == imageBlockThreads && threads <= kSpillCheckedThreads;
    if (square ? d.spillChecked[threads]
               : d.otherChecked && d.otherThreads == threads && d.otherImageBlockThreads == imageBlockThreads)
        return;
    if (square) {
        d.spillChecked.set(threads);
    } else {
        d.otherChecked = true;
        d.otherThreads = threads;
        d.otherImageBlockThreads = imageBlockThreads;
    }
    // With no per-thread memory every input but the count is the program's own, and the count counts
    // only by its group of 32.
    const uint32_t group = (threads + 31) >> 5;
    const bool grouped = square && program.perThreadMemorySize == 0;
    const bool groupChecked = grouped && d.spillCheckedGroups[group];
    if (grouped) d.spillCheckedGroups.set(group);
    // The device's spill sizing is shared by every encoding thread. A check of a checked group only marks
    // the compute stage, which changes nothing while the stage is compute.
    if (groupChecked && spill->computeStageMarked()) return;
    std::lock_guard<std::mutex> guard(device._computeSpillInfoLock);
    if (groupChecked) {
        spill->markStage(SpillInfoGen4::kStageCompute);
        return;
    }
    const bool grew = spill->checkSpillParamsForCompute(program.spillBytes, program.registerCounts[0],
                                                        program.registerCounts[1], threadgroupMemoryBytes(program),
                                                        program.perThreadMemorySize * imageBlockThreads, threads);
    if (grew)
        if (TarnStreamHardwareCommandRec* rec = c.currentCommand())
            spill->allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(rec->record() + kDockyardComputeUMADescriptorOffset),
                                          false);
}

namespace {

// A buffer blit's driver table: the piece's threads and grid (one row), its count and addresses, and the
// program's threadgroup memory; word 9 (the image block) is the loader's.
[[gnu::always_inline]] inline void fillBufferDriver(BlitComputeDriverSlots& driver, uint64_t n, uint32_t threads,
                                                    uint64_t source, uint64_t destination, uint32_t threadgroupMemory)
{
    zeroTable(driver);
    setDriver(driver, DriverTable::threadsX, threads);
    setDriver(driver, DriverTable::threadsY, 1);
    setDriver(driver, DriverTable::threadsZ, 1);
    setDriver(driver, DriverTable::gridX, n);
    setDriver(driver, DriverTable::gridY, 1);
    setDriver(driver, DriverTable::gridZ, 1);
    setDriver(driver, DriverTable::count, n);
    setDriver(driver, DriverTable::sourceAddress, source);
    setDriver(driver, DriverTable::destinationAddress, destination);
    setDriver(driver, DriverTable::threadgroupMemoryBytes, threadgroupMemory);
}

}  // namespace

void BlitDispatchContext::keepBufferLaunch(DispatchedProgram& entry, uint32_t threadgroupMemory)
{
    entry.bufferPlain = BlitUSCStateLoader::takesPlainComputeDispatch(entry.view);
    if (entry.bufferPlain) computeLoader.keepPlainLaunch(entry.view, threadgroupMemory, entry.bufferLaunch);
    entry.bufferLaunch.made = true;
}

bool BlitDispatchContext::dispatchBufferBlit(const HAL300::BlitComputeProgramVariant& program, uint32_t operation,
                                             const BufferPiece& piece, DispatchedProgram*& hint)
{
    HAL300::ContextCommon& c = *context;
    DispatchedProgram& entry = dispatchedProgram(program, hint);
    const BlitProgramView& view = entry.view;
    listProgramResources(entry);
    const uint32_t threadgroupMemory = threadgroupMemoryBytes(program);
    if (!entry.bufferLaunch.made) [[unlikely]]
        keepBufferLaunch(entry, threadgroupMemory);
    BlitComputeDriverSlots driver;
    if (entry.bufferPlain) {
        // Nothing gathers from the tables: the launch goes to the record directly, from the kept one.
        if (!computeLoader.emitKeptPlainComputeDispatch(c.dataBufferAllocator, view, threadgroupMemory, entry.bufferLaunch,
                                                        static_cast<uint32_t>(piece.n), piece.threads,
                                                        &computeBlitDispatchCount))
            return false;
        if (computeBlitLog) {
            // The table the emission with tables would have read, its word 9 included.
            fillBufferDriver(driver, piece.n, piece.threads, piece.source, piece.destination, threadgroupMemory);
            setDriver(driver, DriverTable::imageBlockBytes,
                      BlitLoaderDetail::imageBlockBytes(view.imageBlockBytesPerThread, piece.threads, 1));
        }
    } else {
        fillBufferDriver(driver, piece.n, piece.threads, piece.source, piece.destination, threadgroupMemory);
        const bool emitted = computeLoader.emitComputeDispatch(c.dataBufferAllocator, view, bufferArguments, driver,
                                                               threadgroupMemory, piece.threads, 1, &computeBlitDispatchCount);
        // A block may have stored section addresses in the argument table: every dispatch reads it empty.
        if (view.blockBytes()) zeroTable(bufferArguments);
        if (!emitted) return false;
    }
    noteComputeDispatch(operation, driver, view);
    return true;
}

void BlitDispatchContext::blitCDMBuffer(GantryKilnResource* destination, uint64_t destinationAddress,
                                        GantryKilnResource* source, uint64_t sourceAddress, uint64_t length,
                                        const void* pattern, uint64_t patternLength)
{
    HAL300::ContextCommon& c = *context;
    const bool fill = source == nullptr;
    // Every dispatch of a fill reads the pattern block: without one it would read address 0.
    if (fill && (!pattern || !blitFillPatternLengthTaken(patternLength))) {
        KLNReportFailure("blitCDMBuffer", __LINE__, "The hardware blit engine cannot repeat a fill pattern of %llu bytes",
                         static_cast<unsigned long long>(patternLength));
        return;
    }
    blitTraceEvent(c, kTraceStart);

    if (!beginComputePassIfNeededInline(nullptr, true)) return;
    // The binding with restart, its test for a binding like the last one inline; the resource lists
    // are built only to enter them.
    bindComputeResourcesOf(*this, OneResource{destination}, OneResource{source}, false,
                           [&](const BoundComputeResources& bound) { return enterBufferBlitResources(destination, source, bound); });

    if (length != 0 &&
        checkDependentBlits({sourceAddress, fill ? 0 : length}, {destinationAddress, length}))
        writeComputeBlitBarrier({});
    // The pieces (from the arguments alone), worked out after the check so that none is kept across its call.
    const BlitBufferSplit split = blitBufferSplit(destinationAddress, sourceAddress, length, fill);

    // The program of a slot, found on its first use; the spill check every time (inline when the
    // program's entry shows it made for this thread count with the device's present sizing). Without a
    // sizing no bit is set: bits are set only after spillCheckedWith takes a sizing, and it never goes back to null.
    SpillInfoGen4* const spill = c.device->_impl->_computeSpillInfo.get();
    auto findProgram = [&](FoundBufferProgram& slot, uint64_t threads) -> FoundBufferProgram* {
        const uint32_t t = static_cast<uint32_t>(std::min(threads, kMaxBufferThreads));
        if (slot.program) {
            const DispatchedProgram* e = slot.entry;
            if (!(spillCheckedWith == spill && e && e->program == slot.program && e->spillChecked[t]))
                checkComputeBlitSpill(*slot.program, t, t, slot.entry);
            return &slot;
        }
        slot.program = findComputeBlitProgram(_TKCDrawBufferState{}, slot.operation, t, t);
        return slot.program ? &slot : nullptr;
    };
    const bool longPattern = fill && patternLength >= 2;
    FoundBufferProgram* edge = split.head || split.tail ? findProgram(bufferPrograms[bufferEdgeSlot(fill, longPattern)],
                                                                      std::max(split.head, split.tail))
                                                        : nullptr;
    FoundBufferProgram* main =
        split.elements ? findProgram(bufferPrograms[bufferMainSlot(split.elementLog2, fill)], split.elements) : nullptr;

    if (fill) {
        // The pattern block: 16 bytes at a 16-byte boundary in pool 3 (worst case 31 bytes reserved).
        // The pattern was taken above: the block is its words.
        constexpr uint64_t s = 16;
        const BlitFillPatternWords block = blitFillPatternWords(pattern, patternLength, destinationAddress);
        auto& allocator = c.dataBufferAllocator;
        uint64_t gpu = 0;
        // The bound buffer has the room: the same reservation and block, with the room checked once.
        uint8_t* at = allocator.reserveAndTakeInBuffer(kPoolFillValue, s, s, &gpu);
        if (!at && (reserveGrowOrAbort(allocator, kPoolFillValue, 2 * s - 1) != ReserveResult::Reserved ||
                    !(at = allocator.take(kPoolFillValue, s, s, &gpu))))
            stopFor("fill pattern");
        std::memcpy(at, &block.low, 8);
        std::memcpy(at + 8, &block.high, 8);
        sourceAddress = gpu;
    }

    uint64_t d = destinationAddress, sAddr = sourceAddress;
    // Each piece that has elements (about half the edges have none) is dispatched by its own inline
    // copy of the dispatch: a call for it saved and restored six registers every time, and one copy
    // shared by the three in a loop predicts the three pieces' tests as one.
    auto dispatch = [&](FoundBufferProgram* found, uint64_t n) __attribute__((always_inline)) {
        if (!n || !found) return;
        const BufferPiece piece{n, static_cast<uint32_t>(std::min(n, kMaxBufferThreads)), sAddr, d};
        // A refused emission leaves this piece undone; the loader refuses only malformed descriptions.
        (void)dispatchBufferBlit(*found->program, found->operation, piece, found->entry);
    };
    dispatch(edge, split.head);
    d += split.head;
    if (!fill) sAddr += split.head;
    dispatch(main, split.elements);
    d += split.elements * split.elementBytes();
    if (!fill) sAddr += split.elements * split.elementBytes();
    dispatch(edge, split.tail);
    blitTraceEvent(c, kTraceEnd);
}

// ---- texture-region compute blits ----------------------------------------------------------------

namespace {

using TextureTable = BlitTextureDriverTableLayout;
using Compute = DockyardComputeCommandLayout;

constexpr uint32_t kControlWordAfterBarrier = 0x60000502;

[[gnu::always_inline]] inline void setTextureDriver(BlitComputeDriverSlots& driver, const SysRecordField& f, uint64_t value)
{
    sysRecordSet(std::span<uint8_t>(reinterpret_cast<uint8_t*>(driver.data()), TextureTable::kSize), f, value);
}

// One word appended to the compute control stream (pool 22).
void appendControlStreamWord(HAL300::DataBufferAllocator& allocator, uint32_t word)
{
    uint8_t* at = nullptr;
    if (!tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolComputeControlStream, allocator, 4, false, false,
                                                     kTarnCDMNoSequence, {}) ||
        !(at = allocator.take(kDataBufferPoolComputeControlStream, 4, 1)))
        stopFor("control word");
    std::memcpy(at, &word, 4);
}

}  // namespace

bool BlitDispatchContext::blitCDM(GantryKilnResource* const* destinationResources, HAL300::Texture* destination,
                                  uint64_t destinationAddress, GantryKilnResource* const* sourceResources,
                                  HAL300::Texture* source, uint64_t sourceAddress, uint32_t flags, uint32_t z,
                                  const BlitRegion* region, uint32_t format, uint64_t texelSize, uint64_t bytesPerRow,
                                  const void* fillValue, BarrierMode mode, BlitTextureCDMError* error)
{
    HAL300::ContextCommon& c = *context;
    const bool hasSource = sourceResources && sourceResources[0];
    BlitTextureCDMRequest request;
    request.destination = destination;
    request.destinationAddress = destinationAddress;
    request.source = hasSource ? source : nullptr;
    request.sourceAddress = sourceAddress;
    request.hasSource = hasSource;
    request.flags = flags;
    request.z = z;
    request.region = region;
    request.format = format;
    request.texelSize = texelSize;
    request.bytesPerRow = bytesPerRow;
    request.fillValue = fillValue;
    BlitTextureCDMPlan plan;
    if (!planTextureCDM(request, &plan, error)) return false;
    const HAL300::Texture* const src = request.source;

    setupSparseStateForCompute(src, destination);
    blitTraceEvent(c, kTraceStart);
    if (!beginComputePassIfNeeded(nullptr, true)) {
        blitTraceEvent(c, kTraceEnd);
        if (error) *error = BlitTextureCDMError::NoPass;
        return false;
    }
    bindComputeResourcesWithRestart(destinationResources, hasSource ? sourceResources : nullptr, false);

    BarrierMode effective = mode;
    if (mode == BarrierMode::Dependent) {
        if ((src && src->sparsePageSize) || (destination && destination->sparsePageSize)) {
            // Sparse pages are not tracked by address: wait for whatever the pass wrote, and always after.
            effective = BarrierMode::After;
            if (tracker.writes.count != 0) {
                writeComputeBlitBarrier({});
                tracker.clear();
            }
        } else {
            const uint64_t linearBytes =
                plan.extentY >= 2 ? uint64_t{plan.extentY} * bytesPerRow : uint64_t{plan.extentX} * texelSize;
            const GPUVirtualAddressRange read1 = src ? blitTextureRange(*src, src->baseLevel, plan.sourceSlice)
                                                     : GPUVirtualAddressRange{sourceAddress, linearBytes};
            const GPUVirtualAddressRange read2 = blitMetadataRange(src, plan.sourceSlice);
            const GPUVirtualAddressRange write1 = destination ? blitTextureRange(*destination, destination->baseLevel, z)
                                                              : GPUVirtualAddressRange{destinationAddress, linearBytes};
            const GPUVirtualAddressRange write2 = blitMetadataRange(destination, z);
            if (checkDependentBlits(read1, write1, read2, write2)) writeComputeBlitBarrier({});
        }
    }

    HAL300::BlitComputeProgramVariant* program =
        findComputeBlitProgram(plan.block, plan.operation, plan.threadsX * plan.threadsY,
                               plan.imageBlockWidth * plan.imageBlockHeight);
    if (!program) {
        blitTraceEvent(c, kTraceEnd);
        if (error) *error = BlitTextureCDMError::NoProgram;
        return false;
    }

    if (plan.sourceKind == BlitComputeOperationWord::kSourceNone) {
        // The fill value at a multiple of its size. Project choice: a size that is not a power of two
        // is placed at the next power of two.
        const uint64_t size = plan.fillBytes, alignment = std::bit_ceil(size);
        auto& allocator = c.dataBufferAllocator;
        uint64_t gpu = 0;
        uint8_t* at = nullptr;
        if (reserveGrowOrAbort(allocator, kPoolFillValue, 2 * alignment - 1) != ReserveResult::Reserved ||
            !(at = allocator.take(kPoolFillValue, size, alignment, &gpu)))
            stopFor("fill value");
        std::memcpy(at, fillValue, size);
        setTextureDriver(plan.driver, TextureTable::sourceAddress, gpu);
    }
    setTextureDriver(plan.driver, TextureTable::threadgroupMemoryBytes, threadgroupMemoryBytes(*program));
    if (!dispatchComputeBlit(*program, plan.operation, plan.arguments, plan.driver, plan.imageBlockWidth,
                             plan.imageBlockHeight)) {
        blitTraceEvent(c, kTraceEnd);
        if (error) *error = BlitTextureCDMError::EmissionRefused;
        return false;
    }

    if (effective == BarrierMode::After) {
        uint32_t barrier = 0;
        if (flags & eTarnBlitFlagInvalidateCaches) barrier |= kTarnFenceTokenFlush;
        if (flags & eTarnBlitFlagFlushCaches) barrier |= kTarnFenceTokenVisibility;
        writeComputeBlitBarrier(FlagsConfiguration<eTarnFenceTokenCFIFlags>{barrier});
        if (flags & eTarnBlitFlagExtraControlWord) appendControlStreamWord(c.dataBufferAllocator, kControlWordAfterBarrier);
    }
    if (TarnStreamHardwareCommandRec* rec = c.currentCommand()) {
        if (flags & (eTarnBlitFlagFlushCaches | eTarnBlitFlagExtraControlWord)) rec->set(Compute::blitBarrierFlushed, 1);
        if (flags & eTarnBlitFlagInvalidateCaches) rec->set(Compute::launchByte24a, 1);
    }
    blitTraceEvent(c, kTraceEnd);
    if (error) *error = BlitTextureCDMError::None;
    return true;
}

bool BlitDispatchContext::blitCDMSparseASTCLowMips(GantryKilnResource* destinationResource,
                                                   const HAL300::Texture& destination, uint32_t destinationSlice,
                                                   uint32_t destinationLevel, GantryKilnResource* sourceResource,
                                                   const HAL300::Texture& source, uint32_t sourceSlice,
                                                   uint32_t sourceLevel)
{
    using L = BlitSparseDriverTableLayout;
    HAL300::ContextCommon& c = *context;
    SparseLowMipCopy copy =
        composeSparseASTCLowMipCopy(destination, destinationSlice, destinationLevel, source, sourceSlice, sourceLevel);
    if (!computePassOpen()) endPreviousBlitCommand(false);
    blitTraceEvent(c, kTraceStart);
    // The copy reads and writes pages the tracker does not know by address: wait for the pass so far.
    if (computePassOpen() && (tracker.reads.count != 0 || tracker.writes.count != 0)) {
        writeComputeBlitBarrier({});
        tracker.clear();
    }
    if (!beginComputePassIfNeeded(nullptr, true)) {
        blitTraceEvent(c, kTraceEnd);
        return false;
    }
    GantryKilnResource* const destinations[3] = {destinationResource, nullptr, nullptr};
    GantryKilnResource* const sources[3] = {sourceResource, nullptr, nullptr};
    // A list that still refuses after a fresh pass marks the command skipped and the command buffer
    // failed; the copy is encoded all the same.
    if (!bindComputeResourcesWithRestart(destinations, sources, false)) markCommandBufferFailed("the ASTC mip-tail copy");
    HAL300::BlitComputeProgramVariant* program = findComputeBlitProgram(_TKCDrawBufferState{}, copy.operationWord, 1, 1);
    if (!program) {
        blitTraceEvent(c, kTraceEnd);
        return false;
    }
    copy.driverTable.set(L::threadgroupMemoryBytes, threadgroupMemoryBytes(*program));
    BlitComputeArgumentSlots arguments{};
    BlitComputeDriverSlots driver{};
    static_assert(L::kSize <= sizeof(driver));
    std::memcpy(driver.data(), copy.driverTable.bytes, L::kSize);
    const bool dispatched = dispatchComputeBlit(*program, copy.operationWord, arguments, driver, 1, 1);
    if (dispatched) writeComputeBlitBarrier({});
    blitTraceEvent(c, kTraceEnd);
    return dispatched;
}

}  // namespace Tarn
