// Per-function, per-stage variant caches. A program caches, per program key, the compiled variant of
// the function, so pipelines with the same compiled state share one variant and one compile; and, per
// set of private compiler options, which kinds of reflection were produced and the reflection itself.
//
// Requester protocol (the stage factories carry it out; the cache relies on it):
//   1. options = getOrCreateCompileOptions(API options | 3, reflection key)
//   2. entry = getOrCreateVariantEntry(key, isNew, options, uncached)
//   3. isNew: compile; in the completion storeCompileResult(entry, ...), signalPending(...), leave the
//      entry's group. Not new with reflection bits in options: request reflection only; its completion
//      calls signalPending and leaves the group.
//   4. Wait for the entry's group (whenEntryReady), then consolidate and read the entry with readEntry.
// The program's lock guards both maps and every entry field; it is never held while compiling or waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/tarn_compiler.h"
#include "platform/kiln/data.h"
#include "platform/system/dispatch.h"
#include "platform/system/lock.h"
#include "programs/compute_program_keys.h"
#include "programs/fragment_program_keys.h"
#include "programs/geometry_program_keys.h"

namespace Tarn {

// Reflection requests among the API pipeline options.
inline constexpr uint64_t kReflectionOptionBits = 0x330003;
// Options whose requests never share a cache entry (restricted, must not compile at run time).
inline constexpr uint64_t kUncachedOptionBits = 0x4 | 0x400000000ull;

// Whether a looked-up key finds a stored one in a map: the key type's equality, unless the key type has
// a cache rule of its own below (found by argument-dependent lookup).
template <class Key>
bool vectorMapKeyMatches(const Key& lookedUp, const Key& stored)
{
    return lookedUp == stored;
}

// Fragment keys also need equal non-reflection pipeline options, which their equality leaves out.
inline bool vectorMapKeyMatches(const FragmentProgramKey& lookedUp, const FragmentProgramKey& stored)
{
    return lookedUp.non_reflection_pipeline_options == stored.non_reflection_pipeline_options && lookedUp == stored;
}

// A small insertion-ordered map in chunks of N, the first chunk inside the map: the first N keys need
// no allocation, lookups compare whole keys newest chunk first, entries are never removed and never move.
template <class Key, class Value, size_t N = 4>
class VectorMap {
public:
    struct Chunk {
        Key keys[N]{};
        Value values[N]{};
        Chunk* next = nullptr;
    };

    VectorMap() = default;
    VectorMap(const VectorMap&) = delete;
    VectorMap& operator=(const VectorMap&) = delete;
    ~VectorMap()
    {
        for (Chunk* c = head; c != &initial_chunk;) {
            Chunk* next = c->next;
            delete c;
            c = next;
        }
    }

    // The value of the first stored key that `key` matches (vectorMapKeyMatches), or null.
    Value* find(const Key& key)
    {
        for (Chunk* c = head; c; c = c->next) {
            const uint32_t used = c == head ? count : N;
            for (uint32_t i = 0; i < used; ++i)
                if (vectorMapKeyMatches(key, c->keys[i])) return &c->values[i];
        }
        return nullptr;
    }
    // The value of `key`, inserting the key with a zero value when absent.
    Value& operator[](const Key& key)
    {
        if (Value* found = find(key)) return *found;
        if (count == N) {
            Chunk* chunk = new Chunk();
            chunk->next = head;
            head = chunk;
            count = 0;
        }
        head->keys[count] = key;
        return head->values[count++];
    }
    size_t size() const
    {
        size_t n = count;
        for (const Chunk* c = head->next; c; c = c->next) n += N;
        return n;
    }
    // Calls f(key, value) for every filled slot, newest chunk first.
    template <class F>
    void forEach(F&& f)
    {
        for (Chunk* c = head; c; c = c->next) {
            const uint32_t used = c == head ? count : N;
            for (uint32_t i = 0; i < used; ++i) f(c->keys[i], c->values[i]);
        }
    }

    Chunk initial_chunk;
    Chunk* head = &initial_chunk;
    uint32_t count = 0;
    Value default_value{};
};

// An entry's variant: owned, published with one release store and read by requesters that do not wait
// with one acquire load.
template <class Variant>
class OwnedVariantPointer {
public:
    OwnedVariantPointer() = default;
    OwnedVariantPointer(const OwnedVariantPointer&) = delete;
    OwnedVariantPointer& operator=(const OwnedVariantPointer&) = delete;
    ~OwnedVariantPointer() { delete _pointer.load(std::memory_order_acquire); }

    OwnedVariantPointer& operator=(std::unique_ptr<Variant> variant)
    {
        reset(variant.release());
        return *this;
    }
    OwnedVariantPointer& operator=(OwnedVariantPointer&& other)
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    // Publishes `variant` and deletes the previous one.
    void reset(Variant* variant = nullptr) { delete _pointer.exchange(variant, std::memory_order_acq_rel); }
    Variant* release() { return _pointer.exchange(nullptr, std::memory_order_acq_rel); }
    Variant* get() const { return _pointer.load(std::memory_order_acquire); }
    Variant* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }

private:
    std::atomic<Variant*> _pointer{nullptr};
};

// One cache entry.
template <class Variant>
struct ProgramVariantEntry {
    Ref<SysDispatchGroup> ve_group;        // requesters wait on it while the entry's compile runs
    OwnedVariantPointer<Variant> variant;  // owned; deleted through its virtual destructor
    uint64_t error = KLNCompilerErrorNoError;
    std::optional<std::string> message;
    Ref<KLNData> pipeline_archiver_id;
    bool needsReattempt = false;           // the stored failure is not final: the next requester compiles
    bool candidate_entry = false;          // owned by its requester, not in the cache

    // The group goes first, then the variant (through its virtual destructor), the message and the
    // archive identifier.
    ~ProgramVariantEntry()
    {
        ve_group = nullptr;
        variant.reset();
        message.reset();
        pipeline_archiver_id = nullptr;
    }
};

// What a requester reads of an entry once its group is done. `variant` stays owned by the entry.
template <class Variant>
struct ProgramVariantResult {
    Variant* variant = nullptr;
    uint64_t error = KLNCompilerErrorNoError;
    std::optional<std::string> message;
    Ref<KLNData> pipeline_archiver_id;
};

template <class Variant, class Key, class ArgumentLayout, class APIArgumentLayout>
class Program {
public:
    using Entry = ProgramVariantEntry<Variant>;
    using Result = ProgramVariantResult<Variant>;
    using APILayout = APIArgumentLayout;

    struct ReflectionEntry {
        uint64_t requested_options = 0;  // reflection kinds asked for so far
        uint64_t completed_options = 0;  // reflection kinds the stored data covers
        Ref<KLNData> reflection_data;
    };

    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    // Teardown: the reflection data of every entry in use, then the argument layouts; the members then
    // free the reflection chunks and, last, the variant chunks (each chunk's entries fourth to first,
    // then its keys), the default entry and the first chunk. No lock: nothing else holds the program.
    ~Program()
    {
        reflections.forEach([](const ReflectionKey&, ReflectionEntry& r) { r.reflection_data = nullptr; });
        argument_layouts.clear();
    }

    // Options for the compile request: every reflection kind asked for so far for these private options,
    // or none when the stored reflection already covers the request.
    uint64_t getOrCreateCompileOptions(uint64_t options, const ReflectionKey& reflectionKey)
    {
        uint64_t kinds = options & kReflectionOptionBits;
        if (kinds == 0) return options;
        {
            SysUnfairLockGuard g(lock);
            ReflectionEntry& r = reflections[reflectionKey];
            if (kinds & ~r.completed_options) {
                r.requested_options |= kinds;
                kinds = r.requested_options;
            } else {
                kinds = 0;
            }
        }
        return (options & ~kReflectionOptionBits) | kinds;
    }

    // The entry the requester works with. isNew: this requester compiles (the entry's group is entered
    // for it). Restricted or uncached requests get a candidate entry outside the cache.
    Entry* getOrCreateVariantEntry(const Key& key, bool& isNew, uint64_t options, bool uncached)
    {
        isNew = false;
        if ((options & kUncachedOptionBits) || uncached) {
            Entry* candidate = new Entry();
            candidate->candidate_entry = true;
            candidate->ve_group = SysDispatchGroup::create();
            candidate->ve_group->enter();
            isNew = true;
            return candidate;
        }
        return cachedEntry(key, isNew, (options & kReflectionOptionBits) != 0);
    }
    // The form of driver programs (no reflection). `group`, when given, receives the entry's group, taken
    // under the lock (a pruning thread may clear the entry's own reference later).
    Entry* getOrCreateVariantEntry(const Key& key, bool& isNew, Ref<SysDispatchGroup>* group = nullptr)
    {
        isNew = false;
        SysUnfairLockGuard g(lock);
        Entry* entry = cachedEntryLocked(key, isNew, false);
        if (group) *group = entry->ve_group;
        return entry;
    }

    // Stores the outcome of this requester's compile into its entry; the caller then leaves the group.
    // A failure is retried by the next requester when the stage allows it, and always after a time-out,
    // which is no verdict on the function.
    void storeCompileResult(Entry* entry, std::unique_ptr<Variant> variant, uint64_t error,
                            const std::optional<std::string>& message, Ref<KLNData> archiverId, bool retryAllowed)
    {
        SysUnfairLockGuard g(lock);
        entry->variant = std::move(variant);
        entry->error = error;
        entry->message = message;
        entry->pipeline_archiver_id = entry->variant ? std::move(archiverId) : nullptr;
        entry->needsReattempt =
            !entry->variant && (retryAllowed || error == static_cast<uint64_t>(KLNCompilerErrorTimeout));
    }

    // Driver programs: fills the entry from its compile's completion and leaves its group. Written without
    // the lock (pruneVariant waits on the group while holding it); waiters see the fields through the
    // group, requesters that do not wait read only the variant.
    static void fillEntry(Entry* entry, std::unique_ptr<Variant> variant, uint64_t error,
                          const std::optional<std::string>& message)
    {
        // The group is held here: once left, a pruning thread may clear the entry's reference.
        const Ref<SysDispatchGroup> group = entry->ve_group;
        const bool built = variant != nullptr;
        entry->variant = std::move(variant);
        entry->error = error;
        entry->message = message;
        if (built) {
            if (entry->pipeline_archiver_id) entry->pipeline_archiver_id = nullptr;
        } else if (entry->needsReattempt) {
            entry->needsReattempt = false;
        }
        group->leave();
    }

    // Empties the key's entry (inserting it empty when absent), waiting first for a compile it still runs;
    // the next request of the key compiles again.
    void pruneVariant(const Key& key)
    {
        SysUnfairLockGuard g(lock);
        prunes.fetch_add(1, std::memory_order_acq_rel);
        Entry& entry = variants[key];
        if (entry.ve_group) {
            entry.ve_group->wait();
            entry.ve_group = nullptr;
        }
        entry.variant.reset();
        entry.error = KLNCompilerErrorNoError;
        entry.message.reset();
        entry.pipeline_archiver_id = nullptr;
        entry.needsReattempt = false;
    }

    // Waits for every compile still running into an entry, so the entries can be destroyed (an
    // asynchronous completion would otherwise write into freed memory).
    void waitForPendingCompiles()
    {
        SysUnfairLockGuard g(lock);
        variants.forEach([](const Key&, Entry& entry) {
            if (entry.ve_group && !entry.candidate_entry) entry.ve_group->wait();
        });
    }

    // Records the reflection outcome of a compile or reflection request.
    void signalPending(uint64_t options, KLNData* reflectionData, const ReflectionKey& reflectionKey, uint64_t error)
    {
        const uint64_t kinds = options & kReflectionOptionBits;
        if (kinds == 0) return;
        SysUnfairLockGuard g(lock);
        ReflectionEntry& r = reflections[reflectionKey];
        if (error != KLNCompilerErrorNoError) {
            r.requested_options = r.completed_options;  // the failed request is asked for again next time
        } else if (kinds & ~r.completed_options) {
            r.reflection_data = Ref<KLNData>(reflectionData);
            r.completed_options = kinds;
        }
    }

    // Runs `ready` once the entry's group is done: at once on this thread after waiting without time
    // limit (synchronous requests), or on the default global queue.
    static void whenEntryReady(Entry* entry, bool async, std::function<void()> ready)
    {
        if (!async) {
            entry->ve_group->wait();
            ready();
            return;
        }
        entry->ve_group->notify(SysDispatchQueue::globalQueue(), std::move(ready));
    }

    // The entry the requester should read: the entry itself, or for a candidate the cache entry its
    // variant went into (or an equal one another requester made), or `scratch` holding its failure.
    Entry* consolidate(Entry* entry, const Key& key, Entry& scratch)
    {
        if (!entry->candidate_entry) return entry;
        std::unique_ptr<Entry> candidate(entry);
        if (!candidate->variant) {
            SysUnfairLockGuard g(lock);
            scratch.error = candidate->error;
            scratch.message = std::move(candidate->message);
            return &scratch;
        }
        lock.lock();
        Entry& cached = variants[key];
        if (cached.ve_group) {
            // Another requester owns the key: use its result once it is done.
            Ref<SysDispatchGroup> group = cached.ve_group;
            lock.unlock();
            group->wait();
            return &cached;
        }
        cached.ve_group = SysDispatchGroup::create();
        cached.ve_group->enter();
        cached.variant = std::move(candidate->variant);
        cached.error = candidate->error;
        cached.message = candidate->message;
        cached.pipeline_archiver_id = nullptr;
        cached.ve_group->leave();
        lock.unlock();
        return &cached;
    }

    // A copy of what the entry holds, taken under the lock (a reattempt may clear a failed entry while
    // an earlier waiter reads it).
    Result readEntry(const Entry* entry)
    {
        SysUnfairLockGuard g(lock);
        return Result{entry->variant.get(), entry->error, entry->message, entry->pipeline_archiver_id};
    }

    // The stored reflection of the private options (a new reference), or null.
    Ref<KLNData> getReflectionData(const ReflectionKey& reflectionKey)
    {
        SysUnfairLockGuard g(lock);
        return reflections[reflectionKey].reflection_data;
    }

    // Entries emptied so far: a caller that keeps a variant pointer outside the lock keeps it only while
    // this count stays.
    uint64_t pruneCount() const { return prunes.load(std::memory_order_acquire); }

    VectorMap<Key, Entry> variants;
    VectorMap<ReflectionKey, ReflectionEntry> reflections;
    SysUnfairLock lock;
    std::atomic<uint64_t> prunes{0};
    std::vector<std::unique_ptr<ArgumentLayout>> argument_layouts;
    bool has_layouts = false;

private:
    Entry* cachedEntry(const Key& key, bool& isNew, bool reflectionRequest)
    {
        SysUnfairLockGuard g(lock);
        return cachedEntryLocked(key, isNew, reflectionRequest);
    }
    Entry* cachedEntryLocked(const Key& key, bool& isNew, bool reflectionRequest)
    {
        Entry& entry = variants[key];
        if (!entry.ve_group) {
            entry.ve_group = SysDispatchGroup::create();
            entry.ve_group->enter();
            isNew = true;
        } else if (entry.needsReattempt) {
            entry.variant.reset();
            entry.error = KLNCompilerErrorNoError;
            entry.message.reset();
            entry.pipeline_archiver_id = nullptr;
            entry.needsReattempt = false;
            entry.ve_group->enter();
            isNew = true;
        } else if (reflectionRequest) {
            entry.ve_group->enter();
        }
        return &entry;
    }
};

}  // namespace Tarn
