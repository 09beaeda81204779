// Fences and barriers of the encoders: the set of 16-bit fence identifiers an encoder updated or waits
// for (`Tarn::FenceList`, kept as bits in groups of 1024 taken from the device's `Tarn::FenceGroupPool`),
// the writer of a kick's fence block in the sideband buffer (`FenceEncoder`), and the barrier state of a
// context with the translation of API stage masks to the 10-bit hardware stage masks
// (`Tarn::BarrierTracker`).
//
// A fence list belongs to one encoder and its thread; the group pool is shared by every encoder of the
// device and takes its lock to hand groups out and take them back.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/system/lock.h"

namespace Tarn {

class SidebandBufferAllocator;
class TarnStreamHardwareCommandRec;

// 1024 identifiers as bits; the link is used only while the group is in the pool's free list.
struct FenceGroup {
    FenceGroup* link;
    uint64_t words[16];
};

class FenceGroupPool {
public:
    static constexpr uint32_t kGroupsPerChunk = 8;

    FenceGroupPool() = default;
    ~FenceGroupPool();
    FenceGroupPool(const FenceGroupPool&) = delete;
    FenceGroupPool& operator=(const FenceGroupPool&) = delete;

    // A group from the free list, or from a new chunk of eight (its contents are the caller's to clear).
    FenceGroup* take();
    void giveBack(FenceGroup* group);
    // Chunks made so far and groups in the free list (tests and diagnostics).
    uint32_t chunkCount();
    uint32_t freeCount();

private:
    struct Chunk {
        Chunk* previous;
        FenceGroup groups[kGroupsPerChunk];
    };
    FenceGroup* _free = nullptr;
    Chunk* _chunks = nullptr;
    SysUnfairLock _lock;
};

class FenceList {
public:
    static constexpr uint32_t kGroups = 64;

    explicit FenceList(FenceGroupPool* pool) : _pool(pool) {}
    // Every attached group goes back to the pool.
    ~FenceList();
    FenceList(const FenceList&) = delete;
    FenceList& operator=(const FenceList&) = delete;

    void insertFence(uint16_t id);
    bool containsFence(uint16_t id) const;
    // Writes the identifiers in ascending order, at most `capacity` of them; returns how many it wrote.
    uint32_t copyFences(uint16_t* out, uint32_t capacity) const;
    // Adds every identifier of `other`.
    void merge(const FenceList* other);
    // Empties the set; its groups stay attached.
    void clear();
    uint32_t count() const { return _count; }
    uint64_t presenceMask() const { return _presence; }
    // Calls `f(id)` for each identifier in ascending order while it returns true.
    template <class F>
    void forEachFence(F&& f) const
    {
        uint64_t present = _presence;
        while (present) {
            const uint32_t g = static_cast<uint32_t>(__builtin_ctzll(present));
            present &= present - 1;
            for (uint32_t w = 0; w < 16; ++w)
                for (uint64_t bits = _groups[g]->words[w]; bits; bits &= bits - 1)
                    if (!f(static_cast<uint16_t>(g * 1024 + w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits)))))
                        return;
        }
    }

private:
    FenceGroup* attach(uint32_t group);
    FenceGroup* _groups[kGroups] = {};
    uint64_t _presence = 0;
    FenceGroupPool* _pool;
    uint32_t _count = 0;
};

// A fence list made on first use with the device's pool.
inline FenceList& fenceListOnFirstUse(std::unique_ptr<FenceList>& list, FenceGroupPool* pool)
{
    if (!list) list = std::make_unique<FenceList>(pool);
    return *list;
}

struct FenceEncoder {
    // Writes the kick's fence block (counts wait 1, wait 2, update 1, update 2, then the identifiers in
    // that order) into the sideband buffer and its size and offset into the record; any list may be
    // null. With `clear` the lists are emptied after they were copied. False, with size and offset 0,
    // when there are no fences.
    static bool encode(SidebandBufferAllocator& sideband, bool clear, TarnStreamHardwareCommandRec* record,
                       FenceList* wait1, FenceList* update1, FenceList* wait2, FenceList* update2);
};

// The 10-bit hardware stage mask of an API stage mask (only its low 32 bits count; all stages give
// 0x3ff).
uint32_t hardwareStageMask(uint64_t apiStages);

// Barrier state of a context: the barrier behind this kick's work (back-facing) and before it
// (front-facing), a second slot of each used inside a kick when split barriers are on, and extra flags.
struct BarrierTracker {
    uint32_t backAfter = 0, backBefore = 0;
    uint32_t frontAfter = 0, frontBefore = 0;
    uint32_t secondBackAfter = 0, secondBackBefore = 0;
    uint32_t secondFrontAfter = 0, secondFrontBefore = 0;
    uint64_t extraFlags = 0;
    uint8_t secondSlotArmed = 0;
    uint8_t splitEnabled = 1;

    static constexpr uint64_t kOptionSecondSlot = 2;

    // True when this barrier armed the second slot.
    bool addBackFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options);
    void addFrontFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options);
};

}  // namespace Tarn
