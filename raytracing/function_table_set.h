// The registry a pipeline keeps of the function tables made from it: tables register under their
// resource index when they are created and leave when they are destroyed; the registry holds them only
// weakly. Also what tables read of a function handle and of the pipeline that made them.
//
// Ownership: a pipeline holds its two sets through shared references; each table retains its pipeline;
// a set never keeps a table alive.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "memory/tarna_mempool_template.h"
#include "platform/kiln/object.h"
#include "platform/system/lock.h"

class TarnSorrelFamilyVisibleFunctionTable;
class TarnSorrelFamilyUserIntersectionFunctionTable;

namespace Tarn {

template <class T>
class FunctionTableSet {
public:
    FunctionTableSet() { tables.max_load_factor(1.0f); }
    FunctionTableSet(const FunctionTableSet&) = delete;
    FunctionTableSet& operator=(const FunctionTableSet&) = delete;

    void add(uint64_t resourceIndex, T* table)
    {
        WeakRef<T> weak(table);
        SysUnfairLockGuard g(lock);
        tables[resourceIndex] = std::move(weak);
    }
    void remove(uint64_t resourceIndex)
    {
        WeakRef<T> gone;
        SysUnfairLockGuard g(lock);
        auto it = tables.find(resourceIndex);
        if (it == tables.end()) return;
        gone = std::move(it->second);
        tables.erase(it);
    }
    // The live tables, each with a reference of the caller's.
    std::vector<Ref<T>> liveTables() const
    {
        std::vector<Ref<T>> live;
        SysUnfairLockGuard g(lock);
        for (const auto& [index, weak] : tables)
            if (Ref<T> t = weak.lock()) live.push_back(std::move(t));
        return live;
    }
    // The pipeline's destruction: the tables still alive are looked at once and released again (only
    // the references taken here: the set holds none). Returns how many were alive.
    size_t releaseAll()
    {
        std::vector<Ref<T>> live = liveTables();
        const size_t n = live.size();
        live.clear();  // after the lock: a last release may run a table's removal
        return n;
    }
    size_t size() const
    {
        SysUnfairLockGuard g(lock);
        return tables.size();
    }

    mutable SysUnfairLock lock;
    std::unordered_map<uint64_t, WeakRef<T>> tables;
};

// The two sets of a compute or render pipeline (shared with its tables' registrations).
struct FunctionTableSets {
    std::shared_ptr<FunctionTableSet<TarnSorrelFamilyVisibleFunctionTable>> visibleFunctionTables =
        std::make_shared<FunctionTableSet<TarnSorrelFamilyVisibleFunctionTable>>();
    std::shared_ptr<FunctionTableSet<TarnSorrelFamilyUserIntersectionFunctionTable>> intersectionFunctionTables =
        std::make_shared<FunctionTableSet<TarnSorrelFamilyUserIntersectionFunctionTable>>();
};

// Mixed into the pipeline state classes that make function tables; tables find their pipeline's sets
// through it.
class FunctionTablePipeline {
public:
    virtual ~FunctionTablePipeline() = default;
    // Whether this is a compute pipeline (tables of stage/type 0) or a render pipeline.
    virtual bool isComputeFunctionTablePipeline() const = 0;
    FunctionTableSets functionTableSets;
};

// A table's resource index: 0 takes a free one, any other is occupied as given (the pool grows to cover
// it and keeps it out of its free list); index 0 when it cannot be had.
inline MempoolCore::RangeAllocation coveringAllocation(MempoolCore& pool, uint32_t index)
{
    return index ? MempoolCore::RangeAllocation::fixedCovering(pool, index, 1) : MempoolCore::RangeAllocation(pool, 1, 0);
}

// What tables read of a function handle: the handle's value (the value a visible function table stores;
// for intersection functions the position of the function's set in the pipeline's list of sets).
class FunctionHandleView {
public:
    virtual ~FunctionHandleView() = default;
    virtual uint64_t handleValue() const = 0;
};

}  // namespace Tarn
