#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/command_buffer_segments.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_set>
#include <new>
#include <vector>

#include "platform/gantry/device.h"
#include "platform/gantry/resource_pool.h"
#include "platform/system/log.h"

namespace {
// Empty lists a storage takes from the recycler at once.
constexpr size_t kSpareListBatch = 16;
// Kicks a storage's segment table and kept lists have room for from its first kick on (they grow past it).
constexpr size_t kSegmentRoom = 128;

// Whether the list `kept` already lists everything `live` lists, and only that: the same entries with the
// same flags at the same indexes, the same lookups, the same capacity, and every resource `live` holds
// held by `kept` too. A kick whose list is so can use the kept list of the kick before it.
bool listsTheSame(const GantryResourceList& kept, const GantryResourceList& live)
{
    const size_t n = live.entries.size();
    if (kept.entries.size() != n || kept.byKernelId.size() != n || live.byKernelId.size() != n ||
        kept.capacity != live.capacity)
        return false;
    const GantryResourceListEntry* a = kept.entries.data();
    const GantryResourceListEntry* b = live.entries.data();
    const auto* x = kept.byKernelId.begin();
    const auto* y = live.byKernelId.begin();
    static_assert(std::is_trivially_copyable_v<GantryResourceListEntry> &&
                  std::is_trivially_copyable_v<std::remove_pointer_t<decltype(x)>>);
    // Lists that hold the same prepared run as it was copied into them hold the same entries and pairs.
    // Arrays with the same bytes (their padding too) hold the same entries and pairs; the list's writers
    // zero the padding, so the same entries and pairs have the same bytes. Arrays whose bytes differ are
    // compared field by field, each entry with its lookup pair in one pass.
    const bool sameCopy = live.copiedRun.run != 0 && live.copiedRun.run == kept.copiedRun.run;
    const bool sameBytes =
        n == 0 || sameCopy || (std::memcmp(a, b, n * sizeof *a) == 0 && std::memcmp(x, y, n * sizeof *x) == 0);
    for (size_t i = 0; !sameBytes && i < n; ++i)
        if (a[i].record != b[i].record || a[i].flags != b[i].flags || x[i].first != y[i].first || x[i].second != y[i].second)
            return false;
    for (const auto& h : live.held)
        if (kept.held.count(h.first) == 0) return false;
    return true;
}
}  // namespace

struct GantryCommandBufferStorageImpl {
    std::unique_ptr<uint8_t[]> stream;
    uint64_t streamCapacity = 0;
    std::unique_ptr<uint8_t[]> sideband;
    uint64_t sidebandLimit = kGantrySidebandDefaultLimit;
    // The list of the newest kick (of the work before any kick while there is none): the storage's
    // `resourceList`. Each kick has a list of its own: when the next kick begins, the entries of the newest
    // one move to a list of `kickLists` and it starts the next kick empty. The lists of `kickLists` and
    // the empty `spareLists` come from the device's recycler, batches at a time, and go back to it when
    // the work completed (or the storage goes); the storage owns them in between.
    GantryResourceList resourceList;
    std::vector<std::unique_ptr<GantryResourceList>> kickLists;
    std::vector<std::unique_ptr<GantryResourceList>> spareLists;
    std::shared_ptr<GantryResourceListRecycler> listRecycler;
    GantryDataBufferPoolBuffer poolBuffers[kGantryDataBufferPoolCount];
    // A bit per pool that was given a buffer (GantryKilnCommandBufferStoragePoolsGiven).
    uint64_t poolsGiven = 0;
    // Every pool buffer made for this command buffer; they stay until the storage goes.
    std::vector<Ref<GantryKilnResource>> poolResources;
    // Other resources the storage's lists enter without references of their own; they stay until it goes.
    std::vector<Ref<GantryKilnResource>> heldResources;
    // The hardware resource pools pool buffers come from, and the buffers taken from them (given back
    // when the storage goes).
    Ref<GantryKilnResourcePool> resourcePools[kGantryDataBufferPoolCount];
    // The device's pools of minimum-size buffers this storage took from (see
    // GantryDataBufferPoolTemplates::minimumSizePools), held until the buffers went back.
    Ref<GantryKilnResourcePool> minimumSizePools[kGantryDataBufferPoolCount];
    struct Pooled {
        GantryKilnResourcePool* pool;
        Ref<GantryKilnPooledResource> resource;
        // Emptied before it goes back: a minimum-size buffer comes out of its pool all zero, as the
        // fresh allocation its class had before did (the bytes a pool hands the kernel include the
        // alignment gaps the driver leaves unwritten). A hardware pool's buffer keeps what it held.
        bool zeroed;
    };
    std::vector<Pooled> pooled;
    GantryCommandBufferStorageStats stats;
    // The segment table: offsets into the stream, so that a growing stream keeps it valid.
    struct Segment {
        uint64_t recordOffset = 0;
        uint64_t size = 0;
        uint64_t sidebandOffset = 0;
        bool open = true;
        // Where the segment's resources are: an entry of `kickLists`, or the live list (kLiveList).
        size_t list = kLiveList;
    };
    static constexpr size_t kLiveList = SIZE_MAX;
    std::vector<Segment> segments;
};

// ---- pool templates ------------------------------------------------------------------------------

GantryResourceArgs GantryKilnPoolResourceTemplate::initialArgs()
{
    // Pool buffers belong to their command buffer, which keeps the device alive.
    GantryResourceArgs args;
    args.with(GantryResourceArgsFields::allocationSize, kGantryDataBufferMinimumSize)
        .with(GantryResourceArgsFields::allocationFlags, kGantryAllocationFlagInternal);
    return args;
}

GantryResourceArgs GantryKilnPoolResourceTemplate::resourceArgs() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _args;
}

bool GantryKilnPoolResourceTemplate::setResourceArgs_resourceArgsSize(const GantryResourceArgs* args, uint32_t argsSize)
{
    if (!args || argsSize != kGantryResourceArgsSize) return false;
    std::lock_guard<std::mutex> g(_lock);
    _args = *args;
    return true;
}

// ---- storage -------------------------------------------------------------------------------------

GantryKilnCommandBufferStorage* GantryKilnCommandBufferStorageCreate(GantryKilnDevice* device,
                                                                     GantryKilnResourcePool* const* resourcePools)
{
    GantryDataBufferPoolTemplates* templates = device ? device->dataBufferPoolTemplates() : nullptr;
    if (!templates) return nullptr;
    auto* impl = new (std::nothrow) GantryCommandBufferStorageImpl;
    if (!impl) return nullptr;
    impl->stream.reset(new (std::nothrow) uint8_t[kGantryKernelCommandInitialSize]());
    if (!impl->stream) {
        delete impl;
        return nullptr;
    }
    impl->streamCapacity = kGantryKernelCommandInitialSize;
    impl->listRecycler = templates->listRecycler;
    if (resourcePools) {
        for (uint32_t i = 0; i < kGantryDataBufferPoolCount; ++i) impl->resourcePools[i] = Ref<GantryKilnResourcePool>(resourcePools[i]);
    } else {
        std::lock_guard<std::mutex> g(templates->resourcePoolLock);
        for (uint32_t i = 0; i < kGantryDataBufferPoolCount; ++i) impl->resourcePools[i] = templates->resourcePools[i];
    }
    auto* s = new (std::nothrow) GantryKilnCommandBufferStorage{};
    if (!s) {
        delete impl;
        return nullptr;
    }
    s->device = device;
    s->kernelCommandStart = impl->stream.get();
    s->kernelCommandCurrent = s->kernelCommandStart;
    s->kernelCommandEnd = s->kernelCommandStart + impl->streamCapacity;
    s->resourceList = &impl->resourceList;
    s->poolBuffers = impl->poolBuffers;
    s->poolTemplates = templates->pools;
    s->impl = impl;
    return s;
}

void GantryKilnCommandBufferStorageDestroy(GantryKilnCommandBufferStorage* storage)
{
    if (!storage) return;
    GantryCommandBufferStorageImpl* impl = storage->impl;
    GantryKilnCommandBufferStorageClearResourceLists(storage);
    impl->poolResources.clear();
    impl->heldResources.clear();
    for (GantryCommandBufferStorageImpl::Pooled& p : impl->pooled) {
        if (p.zeroed && p.resource->_res.cpuAddress) std::memset(p.resource->_res.cpuAddress, 0, p.resource->_res.length());
        p.pool->recycle(std::move(p.resource));
    }
    delete impl;
    delete storage;
}

bool GantryKilnCommandBufferStorageHoldResource(GantryKilnCommandBufferStorage* storage, const GantryAllocationRecord* record)
{
    if (!storage || !record || !record->owner) return false;
    std::vector<Ref<GantryKilnResource>>& held = storage->impl->heldResources;
    for (const Ref<GantryKilnResource>& r : held)
        if (r.get() == record->owner) return true;
    held.emplace_back(record->owner);
    return true;
}

uint64_t GantryKilnCommandBufferStorageAllocatedSize(const GantryKilnCommandBufferStorage* storage)
{
    if (!storage) return 0;
    const GantryCommandBufferStorageImpl& impl = *storage->impl;
    uint64_t bytes = impl.streamCapacity + static_cast<uint64_t>(storage->sideband.end - storage->sideband.base);
    for (const Ref<GantryKilnResource>& r : impl.poolResources) bytes += r->_res.length();
    return bytes;
}

void GantryKilnCommandBufferStorageGrowKernelCommandBuffer(GantryKilnCommandBufferStorage* s, uint64_t size)
{
    GantryCommandBufferStorageImpl& impl = *s->impl;
    ++impl.stats.kernelCommandGrowths;
    impl.stats.lastKernelCommandGrowRequest = size;
    const uint64_t used = static_cast<uint64_t>(s->kernelCommandCurrent - s->kernelCommandStart);
    if (static_cast<uint64_t>(s->kernelCommandEnd - s->kernelCommandCurrent) >= size) return;
    if (size > kGantryGPUMemoryMaxAllocation - used) SysCrashWithMessage("Gantry: kernel command stream too large");
    const uint64_t capacity = std::max(used + size, impl.streamCapacity * 2);
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[capacity]());
    if (!grown) SysCrashWithMessage("Gantry: kernel command stream could not grow");
    std::memcpy(grown.get(), impl.stream.get(), used);
    const ptrdiff_t segment = s->openSegment ? s->openSegment - s->kernelCommandStart : -1;
    const ptrdiff_t commands = s->openKernelCommands ? s->openKernelCommands - s->kernelCommandStart : -1;
    impl.stream = std::move(grown);
    impl.streamCapacity = capacity;
    s->kernelCommandStart = impl.stream.get();
    s->kernelCommandCurrent = s->kernelCommandStart + used;
    s->kernelCommandEnd = s->kernelCommandStart + capacity;
    s->openSegment = segment >= 0 ? s->kernelCommandStart + segment : nullptr;
    s->openKernelCommands = commands >= 0 ? s->kernelCommandStart + commands : nullptr;
}

void GantryKilnCommandBufferStorageBeginSegment(GantryKilnCommandBufferStorage* s, void* record)
{
    auto* at = static_cast<uint8_t*>(record);
    std::vector<GantryCommandBufferStorageImpl::Segment>& table = s->impl->segments;
    const uint64_t offset = static_cast<uint64_t>(at - s->kernelCommandStart);
    if (table.capacity() == 0) {
        table.reserve(kSegmentRoom);
        s->impl->kickLists.reserve(kSegmentRoom);
    }
    // A segment still open when the next begins ends where the next one's record starts.
    if (!table.empty() && table.back().open) {
        table.back().size = offset >= table.back().recordOffset ? offset - table.back().recordOffset : 0;
        table.back().open = false;
    }
    // The new kick gets a fresh list: the newest kick's entries move to a list of its own (the live list
    // keeps its capacity and injected refusal).
    GantryCommandBufferStorageImpl& impl = *s->impl;
    const bool liveListed = !table.empty() && table.back().list == GantryCommandBufferStorageImpl::kLiveList;
    if (liveListed && !impl.kickLists.empty() && listsTheSame(*impl.kickLists.back(), impl.resourceList)) {
        // The newest kick listed what the kick before it listed: both segments use that kick's list,
        // which holds every resource the newest kick's list holds (the references of the newest list
        // go with its entries).
        // The kept list holds what the live one held: the prepared run the live list was a copy of, too.
        if (impl.resourceList.copiedRun.run) impl.kickLists.back()->copiedRun.run = impl.resourceList.copiedRun.run;
        impl.resourceList.clearForRun();
        table.back().list = impl.kickLists.size() - 1;
    } else if (liveListed) {
        // The entries go to an empty list (one a completed command buffer left, when the recycler has
        // one). They are copied, and the live list keeps its arrays (and those it sets aside), which stay
        // in the cache from one kick to the next: a kept list's arrays are written once, in one go. The
        // references move.
        if (impl.spareLists.empty() && impl.listRecycler) impl.listRecycler->take(impl.spareLists, kSpareListBatch);
        std::unique_ptr<GantryResourceList> kept =
            impl.spareLists.empty() ? std::make_unique<GantryResourceList>() : std::move(impl.spareLists.back());
        if (!impl.spareLists.empty()) impl.spareLists.pop_back();
        GantryResourceList& live = impl.resourceList;
        kept->entries = live.entries;
        kept->byKernelId = live.byKernelId;
        std::swap(kept->held, live.held);
        kept->capacity = live.capacity;
        kept->copiedRun = live.copiedRun;
        // (Its held set is the kept list's empty one now: clearing the list drops the entries and
        // renews its stamp.)
        live.clearForRun();
        // Kicks of one command buffer use about as many allocations each: the held resources' next
        // list starts with room for as many as the last one took.
        live.held.reserve(kept->held.size());
        // The next kick copies about as many entries into the next spare list, whose arrays a completed
        // command buffer left (rarely still in this processor's caches): they are fetched while this
        // kick is encoded, so that the copy does not wait for them.
        if (!impl.spareLists.empty()) {
            const GantryResourceList& next = *impl.spareLists.back();
            gantryPrefetchForWrite(&next, sizeof next);
            gantryPrefetchForWrite(next.entries.data(), std::min(kept->entries.size(), next.entries.capacity()) *
                                                            sizeof(GantryResourceListEntry));
            next.byKernelId.prefetchRoom(kept->byKernelId.size());
        }
        impl.kickLists.push_back(std::move(kept));
        table.back().list = impl.kickLists.size() - 1;
    }
    table.push_back({offset, 0, 0, true});
    s->openSegment = at;
    ++s->kickCount;
}

void GantryKilnCommandBufferStorageEndSegment(GantryKilnCommandBufferStorage* s)
{
    std::vector<GantryCommandBufferStorageImpl::Segment>& table = s->impl->segments;
    if (!table.empty() && table.back().open) {
        const uint64_t end = static_cast<uint64_t>(s->kernelCommandCurrent - s->kernelCommandStart);
        table.back().size = end >= table.back().recordOffset ? end - table.back().recordOffset : 0;
        table.back().open = false;
    }
    s->openSegment = nullptr;
    ++s->impl->stats.segmentsEnded;
}

size_t GantryKilnCommandBufferStorageSegmentCount(const GantryKilnCommandBufferStorage* s)
{
    return s ? s->impl->segments.size() : 0;
}

std::optional<GantryCommandBufferSegment> GantryKilnCommandBufferStorageSegmentAt(const GantryKilnCommandBufferStorage* s,
                                                                                 size_t index)
{
    if (!s || index >= s->impl->segments.size()) return std::nullopt;
    const GantryCommandBufferStorageImpl::Segment& e = s->impl->segments[index];
    GantryCommandBufferSegment out;
    out.record = s->kernelCommandStart + e.recordOffset;
    out.size = e.size;
    out.sidebandOffset = e.sidebandOffset;
    out.resourceList = e.list == GantryCommandBufferStorageImpl::kLiveList ? s->resourceList
                                                                          : s->impl->kickLists[e.list].get();
    out.open = e.open;
    return out;
}

bool GantryKilnCommandBufferStorageSetCurrentSegmentSidebandOffset(GantryKilnCommandBufferStorage* s, uint64_t offset)
{
    if (!s || !s->openSegment || s->impl->segments.empty() || !s->impl->segments.back().open) return false;
    s->impl->segments.back().sidebandOffset = offset;
    return true;
}

uint64_t GantryKilnCommandBufferStorageSidebandUsed(const GantryKilnCommandBufferStorage* s)
{
    return s && s->sideband.base ? static_cast<uint64_t>(s->sideband.position - s->sideband.base) : 0;
}

void GantryKilnCommandBufferStorageClearSegments(GantryKilnCommandBufferStorage* s)
{
    if (s) s->impl->segments.clear();
}

std::vector<uint32_t> GantryKilnCommandBufferStorageKernelResourceIds(const GantryKilnCommandBufferStorage* s)
{
    std::vector<uint32_t> ids;
    if (!s) return ids;
    std::unordered_set<uint32_t> seen;
    auto add = [&](const GantryResourceList& list) {
        for (const GantryResourceListEntry& e : list.entries)
            if (seen.insert(e.record->kernelId).second) ids.push_back(e.record->kernelId);
    };
    for (const std::unique_ptr<GantryResourceList>& list : s->impl->kickLists) add(*list);
    add(*s->resourceList);
    return ids;
}

void GantryKilnCommandBufferStorageClearResourceLists(GantryKilnCommandBufferStorage* s)
{
    if (!s) return;
    GantryCommandBufferStorageImpl& impl = *s->impl;
    if (impl.listRecycler) {
        impl.listRecycler->giveBack(impl.kickLists);
        impl.listRecycler->giveBack(impl.spareLists);
    }
    impl.kickLists.clear();
    impl.spareLists.clear();
    s->resourceList->clear();
    for (GantryCommandBufferStorageImpl::Segment& e : s->impl->segments) e.list = GantryCommandBufferStorageImpl::kLiveList;
}

void GantryKilnCommandBufferStorageBeginKernelCommands(GantryKilnCommandBufferStorage* s, void* record)
{
    s->openKernelCommands = static_cast<uint8_t*>(record);
}

void GantryKilnCommandBufferStorageEndKernelCommands(GantryKilnCommandBufferStorage* s, void* recordEnd)
{
    auto* end = static_cast<uint8_t*>(recordEnd);
    if (end < s->kernelCommandStart || end > s->kernelCommandEnd)
        SysCrashWithMessage("Gantry: kernel commands end outside the kernel command stream");
    s->kernelCommandCurrent = end;
    s->openKernelCommands = nullptr;
}

std::span<const uint8_t> GantryKilnCommandBufferStorageKernelCommands(const GantryKilnCommandBufferStorage* s)
{
    return {s->kernelCommandStart, static_cast<size_t>(s->kernelCommandCurrent - s->kernelCommandStart)};
}

namespace {

// The pool of minimum-size buffers of a class whose hardware pool is made for less: the device's, made
// from `args` (the request's record) on first use and again when the record changed. The storage keeps
// a reference until its buffers went back.
GantryKilnResourcePool* minimumSizePool(GantryKilnCommandBufferStorage* s, uint32_t pool, const GantryResourceArgs& args)
{
    GantryCommandBufferStorageImpl& impl = *s->impl;
    if (GantryKilnResourcePool* held = impl.minimumSizePools[pool].get(); held && held->args() == args) return held;
    GantryDataBufferPoolTemplates* templates = s->device ? s->device->dataBufferPoolTemplates() : nullptr;
    if (!templates) return nullptr;
    std::lock_guard<std::mutex> g(templates->resourcePoolLock);
    Ref<GantryKilnResourcePool>& shared = templates->minimumSizePools[pool];
    if (!shared || !(shared->args() == args))
        shared = Ref<GantryKilnResourcePool>::adopt(
            GantryKilnResourcePool::alloc()->initWithDevice_resourceClass_resourceArgs_resourceArgsSize_options(
                s->device, &GantryKilnPooledResource::alloc, &args, kGantryResourceArgsSize, 0));
    impl.minimumSizePools[pool] = shared;
    return shared.get();
}

}  // namespace

void GantryKilnCommandBufferStorageAllocResourceAtIndex(GantryKilnCommandBufferStorage* s, uint32_t pool)
{
    if (pool >= kGantryDataBufferPoolCount) return;
    GantryCommandBufferStorageImpl& impl = *s->impl;
    GantryDataBufferPoolBuffer& record = impl.poolBuffers[pool];
    record = {};
    GantryResourceArgs args = s->poolTemplates[pool].resourceArgs();
    const uint64_t wanted = args.get(GantryResourceArgsFields::allocationSize);
    const bool raised = wanted < kGantryDataBufferMinimumSize;
    if (raised) args.set(GantryResourceArgsFields::allocationSize, kGantryDataBufferMinimumSize);
    args.set(GantryResourceArgsFields::allocationFlags,
             args.get(GantryResourceArgsFields::allocationFlags) | kGantryAllocationFlagInternal);
    // A hardware resource pool serves requests up to the size it was made for; a class whose pool is
    // made for less than the minimum size takes its raised buffers from the pool made for them.
    Ref<GantryKilnResource> resource;
    GantryKilnResourcePool* p = impl.resourcePools[pool].get();
    bool minimumSize = false;
    if (p && args.get(GantryResourceArgsFields::allocationSize) > p->args().get(GantryResourceArgsFields::allocationSize)) {
        minimumSize = raised;
        p = raised ? minimumSizePool(s, pool, args) : nullptr;
    }
    if (p) {
        // The pool makes a buffer when it has none cached: when it cannot, no memory can be had.
        Ref<GantryKilnPooledResource> r = p->newResource();
        if (!r) return;
        resource = Ref<GantryKilnResource>(r.get());
        impl.pooled.push_back({p, std::move(r), minimumSize});
        ++impl.stats.pooledResourcesTaken;
    } else {
        GantryKilnResource* made =
            GantryKilnResource::alloc()->initWithDevice_options_args_argsSize(s->device, 0, &args, kGantryResourceArgsSize);
        if (!made) return;
        resource = Ref<GantryKilnResource>::adopt(made);
    }
    resource->_res.setResourceKind(kGantryResourceKindBuffer);
    auto* cpu = static_cast<uint8_t*>(resource->_res.cpuAddress);
    record.gpuAddress = resource->_res.gpuAddress;
    record.cpuAddress = cpu;
    record.cpuEnd = cpu + resource->_res.length();
    record.position = cpu;
    record.resource = resource.get();
    impl.poolsGiven |= uint64_t{1} << pool;
    impl.poolResources.push_back(std::move(resource));
    ++impl.stats.poolAllocations[pool];
}

static_assert(kGantryDataBufferPoolCount <= 64, "a bit per pool in one word");

const uint64_t* GantryKilnCommandBufferStoragePoolsGiven(const GantryKilnCommandBufferStorage* s)
{
    return &s->impl->poolsGiven;
}

void GantryKilnCommandBufferStorageAllocSidebandBuffer(GantryKilnCommandBufferStorage* s, uint64_t size)
{
    GantryCommandBufferStorageImpl& impl = *s->impl;
    if (impl.sideband) return;
    const uint64_t bytes = std::max(size, kGantrySidebandMinimumSize);
    if (bytes > impl.sidebandLimit) return;
    impl.sideband.reset(new (std::nothrow) uint8_t[bytes]());
    if (!impl.sideband) return;
    s->sideband = {impl.sideband.get(), impl.sideband.get(), impl.sideband.get() + bytes};
}

void GantryKilnCommandBufferStorageGrowSidebandBuffer(GantryKilnCommandBufferStorage* s, uint64_t extra)
{
    GantryCommandBufferStorageImpl& impl = *s->impl;
    if (!impl.sideband) return;
    const uint64_t size = static_cast<uint64_t>(s->sideband.end - s->sideband.base);
    const uint64_t used = static_cast<uint64_t>(s->sideband.position - s->sideband.base);
    if (extra > impl.sidebandLimit || size > impl.sidebandLimit - extra) return;
    const uint64_t bytes = std::min(std::max(size + extra, size * 2), impl.sidebandLimit);
    std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[bytes]());
    if (!grown) return;
    std::memcpy(grown.get(), impl.sideband.get(), size);
    impl.sideband = std::move(grown);
    s->sideband = {impl.sideband.get(), impl.sideband.get() + used, impl.sideband.get() + bytes};
    ++impl.stats.sidebandGrowths;
}

GantryCommandBufferStorageStats GantryKilnCommandBufferStorageGetStats(const GantryKilnCommandBufferStorage* s)
{
    return s->impl->stats;
}

void GantryKilnCommandBufferStorageSetSidebandLimit(GantryKilnCommandBufferStorage* s, uint64_t bytes)
{
    s->impl->sidebandLimit = bytes;
}
