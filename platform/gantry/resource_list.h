// Gantry resource lists: the kernel allocations a piece of work uses, each with its usage flags. The
// list holds a reference to every entry's resource until it is cleared (when the work completes) or
// destroyed, so nothing the GPU may still touch is freed under it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/gantry/resource.h"

// The list's own writers write an entry member by member into zeroed room, so that its padding bytes are
// zero and lists with the same entries have the same bytes.
struct GantryResourceListEntry {
    const GantryAllocationRecord* record;  // the first record entered for the allocation
    uint32_t flags;
};

// Asks the processor to bring the `bytes` bytes at `p` into its cache for writing (owned by this
// processor, so that the writes need not ask other processors again), one line at a time. A hint:
// nothing is read or written.
void gantryPrefetchForWrite(const void* p, size_t bytes);

// One key and its value in a GantryResourceListMap. A plain aggregate, so that a map of plain keys and
// values copies its pairs as one block of bytes (a kick copies its lists' pairs twice).
template <class K, class V>
struct GantryResourceListPair {
    K first;
    V second;
};
static_assert(std::is_trivially_copyable_v<GantryResourceListPair<uint32_t, size_t>>);

// The lookups of a resource list: keys to values, never erased one by one. The pairs sit in insertion
// order in one array. Up to kInOrderLimit pairs are searched in order (a few compares over one or two
// cache lines, no index to fill); beyond, an open-addressed index (at most half full)
// finds them. Entering a key costs no allocation of its own: a list grows by doubling and keeps its room
// when cleared.
template <class K, class V>
class GantryResourceListMap {
public:
    using value_type = GantryResourceListPair<K, V>;
    using iterator = value_type*;
    using const_iterator = const value_type*;
    static constexpr size_t kInOrderLimit = 8;

    iterator begin() { return _pairs.data(); }
    iterator end() { return _pairs.data() + _pairs.size(); }
    const_iterator begin() const { return _pairs.data(); }
    const_iterator end() const { return _pairs.data() + _pairs.size(); }
    size_t size() const { return _pairs.size(); }
    bool empty() const { return _pairs.empty(); }

    iterator find(const K& key)
    {
        const size_t at = indexOf(key);
        return at == kNone ? end() : begin() + at;
    }
    const_iterator find(const K& key) const
    {
        const size_t at = indexOf(key);
        return at == kNone ? end() : begin() + at;
    }
    size_t count(const K& key) const { return indexOf(key) == kNone ? 0 : 1; }
    // The value of a key the map holds (a missing key stops the process).
    V& at(const K& key)
    {
        const size_t i = indexOf(key);
        if (i == kNone) std::abort();
        return _pairs[i].second;
    }
    const V& at(const K& key) const
    {
        const size_t i = indexOf(key);
        if (i == kNone) std::abort();
        return _pairs[i].second;
    }
    // Enters the key with a value made from `args` unless the map holds it already.
    template <class... Args>
    std::pair<iterator, bool> emplace(const K& key, Args&&... args)
    {
        if (const size_t i = indexOf(key); i != kNone) return {begin() + i, false};
        return {append(key, std::forward<Args>(args)...), true};
    }
    // Enters a key the map does not hold (the caller has just looked it up) with a value made from `args`.
    template <class... Args>
    iterator append(const K& key, Args&&... args)
    {
        put(key, V(std::forward<Args>(args)...));
        const size_t n = _pairs.size();
        if (!_slots.empty() || n > kInOrderLimit) {
            if (2 * n > _slots.size()) rehash(2 * n);  // places every pair, the new one too
            else place(n - 1);
        }
        return end() - 1;
    }
    // Fills an empty map with the `n` pairs `pairAt(0)` to `pairAt(n - 1)`, in that order, when their keys
    // are distinct; else leaves it empty and answers false. One pass, no lookup per pair: the index is
    // made at once and sees equal keys as it places them.
    template <class F>
    bool assignDistinct(size_t n, F&& pairAt)
    {
        if (!_pairs.empty()) return false;
        _pairs.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            value_type pair = pairAt(i);
            put(pair.first, std::move(pair.second));
        }
        bool distinct = true;
        if (n <= kInOrderLimit) {
            for (size_t i = 1; distinct && i < n; ++i)
                for (size_t j = 0; distinct && j < i; ++j) distinct = !(_pairs[j].first == _pairs[i].first);
        } else {
            size_t slots = 16;
            while (slots < 2 * n) slots *= 2;
            _slots.assign(slots, 0u);
            const size_t mask = slots - 1;
            for (size_t i = 0; distinct && i < n; ++i) {
                size_t at = hashOf(_pairs[i].first) & mask;
                for (; _slots[at] != 0; at = (at + 1) & mask)
                    if (_pairs[_slots[at] - 1].first == _pairs[i].first) distinct = false;
                _slots[at] = static_cast<uint32_t>(i + 1);
            }
        }
        if (!distinct) clear();
        return distinct;
    }
    // Makes this map hold the pairs of `prepared` and its index as they are (a map built once for keys
    // entered again and again): two array copies into the room this map keeps, no hashing.
    void assignPrepared(const GantryResourceListMap& prepared)
    {
        _pairs = prepared._pairs;
        _slots = prepared._slots;
    }
    // The key of the pair at `index` (below size()).
    const K& keyAt(size_t index) const { return _pairs[index].first; }
    // Asks the processor to bring the room of the first `n` pairs and of the index into its cache for
    // writing (a hint: nothing is read or written).
    void prefetchRoom(size_t n) const
    {
        gantryPrefetchForWrite(_pairs.data(), std::min(n, _pairs.capacity()) * sizeof(value_type));
        gantryPrefetchForWrite(_slots.data(), _slots.capacity() * sizeof(uint32_t));
    }
    void reserve(size_t n)
    {
        _pairs.reserve(n);
        if (n > kInOrderLimit && 2 * n > _slots.size()) rehash(2 * n);
    }
    // Empties the map; it is searched in order again, and keeps the room of both arrays.
    void clear()
    {
        _pairs.clear();
        _slots.clear();
    }
    // Exchanges the pairs and the index with `other`'s (no pair is copied).
    void swap(GantryResourceListMap& other) noexcept
    {
        _pairs.swap(other._pairs);
        _slots.swap(other._slots);
    }

private:
    static constexpr size_t kNone = SIZE_MAX;
    // Appends a pair. A pair of plain key and value is written member by member into zeroed room, so that
    // its padding bytes are zero: maps with the same pairs then have the same bytes (a kick compares lists
    // as blocks).
    void put(const K& key, V&& value)
    {
        if constexpr (std::is_trivially_copyable_v<value_type>) {
            value_type& pair = _pairs.emplace_back();
            pair.first = key;
            pair.second = value;
        } else {
            _pairs.push_back(value_type{key, std::move(value)});
        }
    }
    static uint64_t hashOf(const K& key)
    {
        uint64_t x;
        if constexpr (std::is_pointer_v<K>) x = reinterpret_cast<uintptr_t>(key);
        else x = static_cast<uint64_t>(key);
        x ^= x >> 29;
        x *= 0x9E3779B97F4A7C15ull;
        return x ^ (x >> 32);
    }
    size_t indexOf(const K& key) const
    {
        if (_slots.empty()) {
            for (size_t i = 0; i < _pairs.size(); ++i)
                if (_pairs[i].first == key) return i;
            return kNone;
        }
        const size_t mask = _slots.size() - 1;
        for (size_t s = hashOf(key) & mask;; s = (s + 1) & mask) {
            const uint32_t v = _slots[s];
            if (v == 0) return kNone;
            if (_pairs[v - 1].first == key) return v - 1;
        }
    }
    void place(size_t index)
    {
        const size_t mask = _slots.size() - 1;
        size_t s = hashOf(_pairs[index].first) & mask;
        while (_slots[s] != 0) s = (s + 1) & mask;
        _slots[s] = static_cast<uint32_t>(index + 1);
    }
    void rehash(size_t wanted)
    {
        size_t n = 16;
        while (n < wanted) n *= 2;
        if (n <= _slots.size()) return;
        _slots.assign(n, 0u);
        for (size_t i = 0; i < _pairs.size(); ++i) place(i);
    }

    std::vector<value_type> _pairs;
    std::vector<uint32_t> _slots;  // index + 1 into _pairs; 0 is a free slot (empty: searched in order)
};

// The first of a block of GantryResourceListStamp::kRenewals numbers that no other call gave (one
// counter of the process; never 0).
uint64_t gantryResourceListNewStamp();

// The stamp of a resource list's entries (see GantryResourceList::stamp): a new number when the list is
// made, copied or moved (for both lists of a move) and when it is renewed. A list takes a block of
// numbers from the process's counter and renews within it (no shared counter touched), taking the next
// block when it has used up its own, so no number is ever given twice.
struct GantryResourceListStamp {
    static constexpr uint64_t kRenewals = uint64_t{1} << 24;
    uint64_t value = gantryResourceListNewStamp();

    GantryResourceListStamp() = default;
    GantryResourceListStamp(const GantryResourceListStamp&) : value(gantryResourceListNewStamp()) {}
    GantryResourceListStamp(GantryResourceListStamp&& from) noexcept : value(gantryResourceListNewStamp()) { from.renew(); }
    GantryResourceListStamp& operator=(const GantryResourceListStamp&)
    {
        renew();
        return *this;
    }
    GantryResourceListStamp& operator=(GantryResourceListStamp&& from) noexcept
    {
        renew();
        from.renew();
        return *this;
    }
    void renew()
    {
        if ((++value & (kRenewals - 1)) == 0) value = gantryResourceListNewStamp();
    }
};

// Which prepared run (GantryResourceListPreparedRun::id) a list holds as it was copied from it: 0 when it
// holds anything else or was changed since. Two lists with the same non-zero tag hold the same entries and
// lookups. A copy of a list keeps the tag; a move leaves it with the list that took the entries.
struct GantryResourceListCopyTag {
    uint64_t run = 0;

    GantryResourceListCopyTag() = default;
    GantryResourceListCopyTag(const GantryResourceListCopyTag&) = default;
    GantryResourceListCopyTag& operator=(const GantryResourceListCopyTag&) = default;
    GantryResourceListCopyTag(GantryResourceListCopyTag&& from) noexcept : run(from.run) { from.run = 0; }
    GantryResourceListCopyTag& operator=(GantryResourceListCopyTag&& from) noexcept
    {
        run = from.run;
        from.run = 0;
        return *this;
    }
};

// The arrays of a list that was emptied while it held a prepared run as copied from it, set aside with
// that run's id (0: none): they hold that run's entries and lookups, byte for byte (a prepared run's
// entries never change while it keeps its id, and ids are never given twice), so the next copy of the
// same run into the emptied list takes them back instead of writing them again.
struct GantryResourceListShelf {
    std::vector<GantryResourceListEntry> entries;
    GantryResourceListMap<uint32_t, size_t> byKernelId;
    uint64_t run = 0;
};

struct GantryResourceList {
    static constexpr size_t kDefaultCapacity = 1u << 20;

    std::vector<GantryResourceListEntry> entries;
    GantryResourceListMap<uint32_t, size_t> byKernelId;
    // Every resource the list holds a reference of its own to (several may share one allocation), until
    // it is cleared: each resource entered except those the list's owner holds for it.
    GantryResourceListMap<const GantryKilnResource*, Ref<GantryKilnResource>> held;
    // Entries the list can hold; an addition beyond it is refused.
    size_t capacity = kDefaultCapacity;
    // Injected refusal (tests): when set and it answers true for a new entry's allocation and flags, the
    // addition is refused as a full list refuses it.
    std::function<bool(const GantryAllocationRecord*, uint32_t)> refuse;

    // While it stays, every entry the list held stays at its index with its record and at least its
    // flags, and every resource in `held` stays there: entries are only added and flags only ORed in.
    // Whatever drops entries or references (clear(), a kick's list handing its entries on) renews it,
    // as does making, copying or moving the list; no two lists ever have the same stamp. A caller that
    // saw its records listed at a stamp need not look again while the list has that stamp.
    GantryResourceListStamp stamp;
    // Set by GantryResourceListAddRun when it copies a prepared run into the list; every other change of
    // the entries, the lookups or the held resources forgets it.
    GantryResourceListCopyTag copiedRun;

    // What clearForRun set aside (the list's other pair of arrays, which it takes turns with).
    GantryResourceListShelf shelf;

    // Drops every entry and its reference.
    void clear()
    {
        entries.clear();
        byKernelId.clear();
        held.clear();
        stamp.renew();
        copiedRun.run = 0;
    }
    // The same for a list that is given the same prepared run again and again (a command buffer's live
    // list, one kick after another): while it holds a prepared run as copied from it, its arrays are set
    // aside with the run's id first, and it goes on with the arrays the shelf held. The list then has two
    // pairs of arrays at most.
    void clearForRun()
    {
        if (copiedRun.run) {
            entries.swap(shelf.entries);
            byKernelId.swap(shelf.byKernelId);
            shelf.run = copiedRun.run;
        }
        clear();
    }
    // Takes back the arrays clearForRun set aside when they hold the prepared run `run` (not 0), on the
    // emptied list: true then; false, with nothing changed, otherwise.
    bool takeShelvedRun(uint64_t run)
    {
        if (run == 0 || shelf.run != run) return false;
        entries.swap(shelf.entries);
        byKernelId.swap(shelf.byKernelId);
        shelf.run = 0;
        return true;
    }
};

// What a caller keeps of a list that took all of a set of records: the list's stamp then, 0 when one was
// refused or none was taken yet. While the list keeps that stamp it still holds them all with at least
// their flags, and no other list has it (no stamp is given twice), so the caller need not look again.
struct GantryResourceListSeen {
    uint64_t stamp = 0;
    [[nodiscard]] bool holds(const GantryResourceList* list) const { return list && stamp == list->stamp.value; }
    void note(const GantryResourceList* list, bool tookAll) { stamp = list && tookAll ? list->stamp.value : 0; }
};

// Cleared resource lists kept for reuse: a new kick's list takes the room of a list whose work completed
// instead of allocating arrays of its own. One recycler serves every command buffer of a device, which
// share it (each command buffer's storage holds it too, so it outlives the last of them). Lists are
// given back by the thread that completes or destroys a command buffer and taken by the threads that
// encode, so every call takes the recycler's lock; callers move lists in and out in batches to take it
// rarely. It keeps lists while the room of their entries stays within a budget and frees the rest, so a
// burst of work leaves at most that much memory behind.
class GantryResourceListRecycler {
public:
    // Room (entries) the kept lists may have in all; a list with more room than kMaxListRoom is freed.
    static constexpr size_t kDefaultRoomBudget = size_t{1} << 17;
    static constexpr size_t kMaxListRoom = 4096;

    explicit GantryResourceListRecycler(size_t roomBudget = kDefaultRoomBudget) : _budget(roomBudget) {}
    GantryResourceListRecycler(const GantryResourceListRecycler&) = delete;
    GantryResourceListRecycler& operator=(const GantryResourceListRecycler&) = delete;

    // Moves up to `count` kept lists (empty, with their room) to the end of `out`; fewer when it keeps
    // fewer. A taken list has the default capacity and no injected refusal.
    void take(std::vector<std::unique_ptr<GantryResourceList>>& out, size_t count);
    // Takes the lists in `lists`: each is cleared (its references dropped) and kept while the budget
    // allows, else freed; `lists` is left empty.
    void giveBack(std::vector<std::unique_ptr<GantryResourceList>>& lists);
    // Lists kept now (tests).
    size_t keptCount() const;

private:
    mutable std::mutex _lock;
    // Each kept list with the room it counts for (read without touching the list).
    std::vector<std::pair<std::unique_ptr<GantryResourceList>, size_t>> _kept;
    size_t _keptRoom = 0;
    size_t _budget;
};

// How an entry's resource stays alive while the list holds the entry.
enum class GantryResourceListHold : uint8_t {
    // The list takes a reference (in `held`), dropped when it is cleared.
    reference,
    // The list's owner holds the resource longer than the list holds entries, and the list takes no
    // reference: a command buffer's pool buffers and the resources its storage holds for its lists, in the
    // storage's own lists (the storage keeps them until it goes, and drops its lists first).
    byOwner,
};

// Enters the allocation behind a resource with usage flags (eTarnAllocationListResourceFlags); an
// allocation already in the list gets the flags ORed in. Returns the entry's index, or -1 when refused:
// a null list or record, a record that belongs to no resource or has no kernel allocation, a full list, or the injected refusal.
int64_t GantryResourceListAddResource(GantryResourceList* list, const GantryAllocationRecord* record, uint32_t flags,
                                      GantryResourceListHold hold = GantryResourceListHold::reference);

// A run an empty list took in one go, kept by a caller that enters the same run into an empty list again
// and again (a kick's data-buffer pools): its entries and the lookups built for them, with the kernel
// allocation each record had (the map's keys, in the run's order).
struct GantryResourceListPreparedRun {
    std::vector<GantryResourceListEntry> entries;
    GantryResourceListMap<uint32_t, size_t> byKernelId;
    // A number no other prepared run's entries ever had (0: none yet), new each time
    // GantryResourceListAddRun writes them; lists it copies the run into are tagged with it.
    uint64_t id = 0;

    // Whether `run` is this run: the same records with the same flags in the same order, each record
    // still with the allocation it had and an owner.
    bool matches(const GantryResourceListEntry* run, size_t count) const
    {
        if (count != entries.size() || count == 0) return false;
        for (size_t i = 0; i < count; ++i) {
            const GantryAllocationRecord* r = run[i].record;
            if (r != entries[i].record || run[i].flags != entries[i].flags || r->kernelId != byKernelId.keyAt(i) ||
                !r->owner)
                return false;
        }
        return true;
    }
};

// Enters `count` records with their flags, in order, as that many GantryResourceListAddResource calls
// would (each record checked the same way), and gives each one's entry in `at` (-1: refused). A run of
// distinct allocations that an empty list without an injected refusal has room for is appended in one go.
// With `prepared`, such a run is kept there, and a later run that matches it is copied from it; a caller
// that knows `run` matches `prepared` says so with `preparedMatches`, and the comparison is skipped: `run`
// is then not read (the prepared entries are entered; it may be left unwritten), and when the list takes
// that run in one go, `at` is left as it is (entry i is at index i).
// True when the list took the run in one go (with `prepared`: `prepared` is then this run).
bool GantryResourceListAddRun(GantryResourceList* list, const GantryResourceListEntry* run, size_t count,
                              GantryResourceListHold hold, int64_t* at, GantryResourceListPreparedRun* prepared = nullptr,
                              bool preparedMatches = false);

// Where a caller last entered a record in a resource list: the kernel allocation the record had then, the
// entry the list gave it (-1: none) and, when that entry was made from another record of the allocation,
// the place of this record's resource among the list's held ones (the held pairs only grow until the list
// is cleared, so a place once taken keeps its resource). A caller that enters the same records again and
// again (a binding slot, a data-buffer pool, a pipeline's allocations) keeps one per record and enters
// through GantryResourceListEnterOnce, which skips the list's lookup while the entry still holds what
// entering again would add.
struct GantryResourceListRemembered {
    uint32_t kernelId = 0;
    int64_t at = -1;
    size_t heldAt = SIZE_MAX;
};

// Whether entering `record` with `flags` again would change nothing, as `remembered` shows without a
// lookup: the record still has the allocation remembered, and the remembered entry of the list holds that
// allocation with every one of `flags` and keeps the record's resource alive (the entry was made from
// this record, or from another record of the allocation while the list holds this record's resource).
// The entry may be stale (the list was cleared, or it is another kick's list now), which this check sees;
// an entry's own record is alive while the entry is (only clearing the list drops either).
[[gnu::always_inline]] inline bool GantryResourceListRemembers(const GantryResourceList* list, const GantryResourceListRemembered& remembered,
                                        const GantryAllocationRecord* record, uint32_t flags)
{
    if (!list || !record || remembered.kernelId != record->kernelId || remembered.at < 0 ||
        static_cast<uint64_t>(remembered.at) >= list->entries.size())
        return false;
    const GantryResourceListEntry& e = list->entries[static_cast<size_t>(remembered.at)];
    if ((e.flags & flags) != flags) return false;
    if (e.record == record) return true;
    if (!e.record || e.record->kernelId != record->kernelId) return false;
    if (remembered.heldAt < list->held.size() && list->held.begin()[remembered.heldAt].first == record->owner) return true;
    return list->held.count(record->owner) != 0;
}

// Enters `record` with `flags` (as GantryResourceListAddResource) and remembers where the list took it.
// Returns the entry's index, or -1 when the list refused it (nothing is remembered then).
inline int64_t GantryResourceListEnter(GantryResourceList* list, GantryResourceListRemembered& remembered,
                                       const GantryAllocationRecord* record, uint32_t flags,
                                       GantryResourceListHold hold = GantryResourceListHold::reference)
{
    const int64_t at = GantryResourceListAddResource(list, record, flags, hold);
    if (at < 0) {
        remembered = {};
        return at;
    }
    size_t heldAt = SIZE_MAX;
    if (list->entries[static_cast<size_t>(at)].record != record) {
        const auto it = list->held.find(record->owner);
        if (it != list->held.end()) heldAt = static_cast<size_t>(it - list->held.begin());
    }
    remembered = {record->kernelId, at, heldAt};
    return at;
}

// Enters `record` with `flags` unless `remembered` shows the list holds it so already (the entry's index
// then), as GantryResourceListEnter otherwise.
[[gnu::always_inline]] inline int64_t GantryResourceListEnterOnce(GantryResourceList* list, GantryResourceListRemembered& remembered,
                                           const GantryAllocationRecord* record, uint32_t flags,
                                           GantryResourceListHold hold = GantryResourceListHold::reference)
{
    if (GantryResourceListRemembers(list, remembered, record, flags)) return remembered.at;
    return GantryResourceListEnter(list, remembered, record, flags, hold);
}
