#include "platform/gantry/resource_list.h"

#include <atomic>

// Where the processor has a prefetch for writing, it is used (elsewhere the instruction is a plain
// prefetch's).
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("prfchw")))
#endif
void gantryPrefetchForWrite(const void* p, size_t bytes)
{
    if (!p || bytes == 0) return;
    // Every 64-byte line that holds one of the bytes, the last one too when `p` is not on a line's start.
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t{63};
    const uintptr_t last = reinterpret_cast<uintptr_t>(p) + (bytes - 1);
    for (uintptr_t line = first; line <= last; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
}

uint64_t gantryResourceListNewStamp()
{
    // Blocks from 1 on: 0 is never given, so that it can stand for "no stamp seen".
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed) * GantryResourceListStamp::kRenewals;
}

int64_t GantryResourceListAddResource(GantryResourceList* list, const GantryAllocationRecord* record, uint32_t flags,
                                      GantryResourceListHold hold)
{
    if (!list || !record || !record->owner || record->kernelId == 0) return -1;
    list->copiedRun.run = 0;
    size_t index;
    if (auto it = list->byKernelId.find(record->kernelId); it != list->byKernelId.end()) {
        index = it->second;
        list->entries[index].flags |= flags;
    } else {
        if (list->entries.size() >= list->capacity) return -1;
        if (list->refuse && list->refuse(record, flags)) return -1;
        index = list->entries.size();
        GantryResourceListEntry& e = list->entries.emplace_back();
        e.record = record;
        e.flags = flags;
        list->byKernelId.append(record->kernelId, index);
    }
    // The reference is made only when the resource is new to the list.
    if (hold == GantryResourceListHold::reference) list->held.emplace(record->owner, record->owner);
    return static_cast<int64_t>(index);
}

bool GantryResourceListAddRun(GantryResourceList* list, const GantryResourceListEntry* run, size_t count,
                              GantryResourceListHold hold, int64_t* at, GantryResourceListPreparedRun* prepared,
                              bool preparedMatches)
{
    bool whole = list && list->entries.empty() && list->byKernelId.empty() && !list->refuse && count <= list->capacity;
    if (list) list->copiedRun.run = 0;
    // A caller that knows the run matches the prepared one need not write it: the prepared entries are it.
    if (preparedMatches && prepared) run = prepared->entries.data();
    const auto enterWhole = [&] {
        if (hold == GantryResourceListHold::reference)
            for (size_t i = 0; i < count; ++i) list->held.emplace(run[i].record->owner, run[i].record->owner);
    };
    const auto giveIndexes = [&] {
        for (size_t i = 0; i < count; ++i) at[i] = static_cast<int64_t>(i);
    };
    if (whole && prepared && (preparedMatches || prepared->matches(run, count))) {
        // The arrays set aside when the list was emptied may hold this run already.
        if (!list->takeShelvedRun(prepared->id)) {
            list->entries = prepared->entries;
            list->byKernelId.assignPrepared(prepared->byKernelId);
        }
        enterWhole();
        list->copiedRun.run = prepared->id;
        // A caller that knew the run matched knows each entry is at its place in the run.
        if (!preparedMatches) giveIndexes();
        return true;
    }
    for (size_t i = 0; whole && i < count; ++i) {
        const GantryAllocationRecord* r = run[i].record;
        whole = r && r->owner && r->kernelId != 0;
    }
    if (whole && list->byKernelId.assignDistinct(count, [&](size_t i) {
            return GantryResourceListPair<uint32_t, size_t>{run[i].record->kernelId, i};
        })) {
        list->entries.resize(count);
        for (size_t i = 0; i < count; ++i) {
            list->entries[i].record = run[i].record;
            list->entries[i].flags = run[i].flags;
        }
        enterWhole();
        giveIndexes();
        if (prepared) {
            prepared->entries = list->entries;
            prepared->byKernelId.assignPrepared(list->byKernelId);
            prepared->id = gantryResourceListNewStamp();
            list->copiedRun.run = prepared->id;
        }
        return true;
    }
    for (size_t i = 0; i < count; ++i) at[i] = GantryResourceListAddResource(list, run[i].record, run[i].flags, hold);
    return false;
}

void GantryResourceListRecycler::take(std::vector<std::unique_ptr<GantryResourceList>>& out, size_t count)
{
    std::lock_guard<std::mutex> g(_lock);
    while (count-- > 0 && !_kept.empty()) {
        _keptRoom -= _kept.back().second;
        out.push_back(std::move(_kept.back().first));
        _kept.pop_back();
    }
}

void GantryResourceListRecycler::giveBack(std::vector<std::unique_ptr<GantryResourceList>>& lists)
{
    // References are dropped (and lists not kept freed) outside the lock: a resource's last release may
    // run code of its own.
    for (std::unique_ptr<GantryResourceList>& list : lists) {
        if (!list) continue;
        list->clear();
        list->capacity = GantryResourceList::kDefaultCapacity;
        list->refuse = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(_lock);
        for (std::unique_ptr<GantryResourceList>& list : lists) {
            if (!list) continue;
            const size_t room = list->entries.capacity();
            if (room > kMaxListRoom || _keptRoom + room > _budget) continue;
            _keptRoom += room;
            _kept.emplace_back(std::move(list), room);
        }
    }
    lists.clear();
}

size_t GantryResourceListRecycler::keptCount() const
{
    std::lock_guard<std::mutex> g(_lock);
    return _kept.size();
}
