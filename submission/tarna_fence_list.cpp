/*
 * Keeps sets of 16-bit fence identifiers as bitmaps, writes them into a kick's fence block, and
 * gathers barrier stage masks. A list borrows groups of 1024 bits from the pool as identifiers
 * arrive and returns them in its destructor, so the pool must outlive its lists. Bit g of
 * _presence is set exactly when _groups[g] is attached, and _count equals the number of bits set;
 * lookups, merging and the encoder's block size rest on both.
 */
#include "submission/tarna_fence_list.h"

#include <cstdlib>
#include <cstring>

#include "platform/dockyard/command_records.h"
#include "platform/system/log.h"
#include "submission/tarna_context_template.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

// ---- group pool ----------------------------------------------------------------------------------------

FenceGroupPool::~FenceGroupPool()
{
    SysUnfairLockGuard g(_lock);
    while (Chunk* c = _chunks) {
        _chunks = c->previous;
        std::free(c);
    }
    _free = nullptr;
}

FenceGroup* FenceGroupPool::take()
{
    SysUnfairLockGuard g(_lock);
    if (FenceGroup* f = _free) {
        _free = f->link;
        return f;
    }
    auto* c = static_cast<Chunk*>(std::malloc(sizeof(Chunk)));
    if (!c) SysCrashWithMessage("Tarn: no memory for fence groups");
    c->previous = _chunks;
    _chunks = c;
    // Reached only with an empty free list, so groups[0] ends the new chain. Of the eight groups,
    // 7 goes to the caller and the free list runs 6, 5, down to 0.
    c->groups[0].link = _free;
    for (uint32_t i = 1; i < kGroupsPerChunk; ++i) c->groups[i].link = &c->groups[i - 1];
    _free = &c->groups[kGroupsPerChunk - 2];
    return &c->groups[kGroupsPerChunk - 1];
}

void FenceGroupPool::giveBack(FenceGroup* group)
{
    if (!group) return;
    SysUnfairLockGuard g(_lock);
    group->link = _free;
    _free = group;
}

uint32_t FenceGroupPool::chunkCount()
{
    SysUnfairLockGuard g(_lock);
    uint32_t n = 0;
    for (Chunk* c = _chunks; c; c = c->previous) ++n;
    return n;
}

uint32_t FenceGroupPool::freeCount()
{
    SysUnfairLockGuard g(_lock);
    uint32_t n = 0;
    for (FenceGroup* f = _free; f; f = f->link) ++n;
    return n;
}

// ---- fence list ----------------------------------------------------------------------------------------

FenceList::~FenceList()
{
    uint64_t present = _presence;
    while (present) {
        const int g = __builtin_ctzll(present);
        present &= present - 1;
        _pool->giveBack(_groups[g]);
        _groups[g] = nullptr;
    }
    _presence = 0;
}

// Call it only while bit g of _presence is clear, or the group already in the slot is lost to the
// pool. A recycled group still holds its old bits, hence the memset.
FenceGroup* FenceList::attach(uint32_t g)
{
    FenceGroup* group = _pool->take();
    std::memset(group->words, 0, sizeof group->words);
    _groups[g] = group;
    _presence |= uint64_t{1} << g;
    return group;
}

// Splits the identifier into group (top 6 bits), word (next 4) and bit (low 6): 5000 gives group
// 4, word 14, bit 8, and forEachFence rebuilds it as 4 * 1024 + 14 * 64 + 8.
void FenceList::insertFence(uint16_t id)
{
    const uint32_t g = id >> 10;
    FenceGroup* group = (_presence >> g) & 1 ? _groups[g] : attach(g);
    uint64_t& word = group->words[(id >> 6) & 15];
    const uint64_t bit = uint64_t{1} << (id & 63);
    // A duplicate must not raise _count, since the encoder sizes its block from it.
    if (word & bit) return;
    word |= bit;
    ++_count;
}

bool FenceList::containsFence(uint16_t id) const
{
    const uint32_t g = id >> 10;
    return ((_presence >> g) & 1) && ((_groups[g]->words[(id >> 6) & 15] >> (id & 63)) & 1);
}

uint32_t FenceList::copyFences(uint16_t* out, uint32_t capacity) const
{
    // The caller's room, not the set's size, bounds the copy.
    uint32_t n = 0;
    // The callback stores before it compares n with capacity, so a capacity of 0 has to be turned
    // away here.
    if (!out || !capacity) return 0;
    forEachFence([&](uint16_t id) {
        out[n++] = id;
        return n < capacity;
    });
    return n;
}

void FenceList::merge(const FenceList* other)
{
    if (!other || other == this) return;
    uint64_t present = other->_presence;
    while (present) {
        const int g = __builtin_ctzll(present);
        present &= present - 1;
        FenceGroup* mine = (_presence >> g) & 1 ? _groups[g] : attach(static_cast<uint32_t>(g));
        const FenceGroup* theirs = other->_groups[g];
        for (uint32_t w = 0; w < 16; ++w) {
            const uint64_t before = mine->words[w];
            mine->words[w] = before | theirs->words[w];
            // Only bits new to this set count: 0b0011 merged with 0b0110 becomes 0b0111 and adds 3
            // - 2 = 1.
            _count += static_cast<uint32_t>(__builtin_popcountll(mine->words[w]) - __builtin_popcountll(before));
        }
    }
}

void FenceList::clear()
{
    uint64_t present = _presence;
    while (present) {
        const int g = __builtin_ctzll(present);
        present &= present - 1;
        // _presence is left alone, so a set bit there may stand for an empty group, which a later
        // insert reuses without going to the pool.
        std::memset(_groups[g]->words, 0, sizeof _groups[g]->words);
    }
    _count = 0;
}

// ---- fence block ---------------------------------------------------------------------------------------

bool FenceEncoder::encode(SidebandBufferAllocator& sideband, bool clear, TarnStreamHardwareCommandRec* record,
                          FenceList* wait1, FenceList* update1, FenceList* wait2, FenceList* update2)
{
    using H = DockyardDriverCommandLayout;
    using B = DockyardFenceBlockLayout;
    // The parameters alternate wait and update, but the block wants both waits first; counts and
    // identifiers both follow this order.
    FenceList* const lists[4] = {wait1, wait2, update1, update2};
    uint32_t counts[4];
    uint64_t n = 0;
    for (int i = 0; i < 4; ++i) n += counts[i] = lists[i] ? lists[i]->count() : 0;
    if (n == 0) {
        record->set(H::fenceBlockSize, 0);
        record->set(H::fenceBlockOffset, 0);
        return false;
    }
    const uint64_t size = B::blockSize(n);
    uint32_t offset = 0;
    uint8_t* block = sideband.allocate(static_cast<uint32_t>(size), 1, &offset);
    std::span<uint8_t> head(block, B::kSize);
    sysRecordSet(head, B::waitCount1, counts[0]);
    sysRecordSet(head, B::waitCount2, counts[1]);
    sysRecordSet(head, B::updateCount1, counts[2]);
    sysRecordSet(head, B::updateCount2, counts[3]);
    record->set(H::fenceBlockSize, size);
    record->set(H::fenceBlockOffset, offset);
    // Identifiers are u16 at alignment 1; the bytes past the last one stay zero.
    uint8_t* at = block + B::kSize;
    std::memset(at, 0, size - B::kSize);
    for (FenceList* list : lists) {
        if (!list || !list->count()) continue;
        list->forEachFence([&](uint16_t id) {
            // The address may be odd, so the two bytes are copied rather than stored through a
            // uint16_t pointer.
            std::memcpy(at, &id, 2);
            at += 2;
            return true;
        });
        if (clear) list->clear();
    }
    return true;
}

// ---- barriers ------------------------------------------------------------------------------------------

uint32_t hardwareStageMask(uint64_t apiStages)
{
    if (apiStages == 0x7fffffffffffffffull) return 0x3ff;
    struct Bit {
        uint32_t api, hardware;
    };
    static constexpr Bit table[] = {{0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {26, 8}, {27, 0}, {28, 1}, {29, 2}, {30, 9}};
    uint32_t mask = 0;
    // API bits outside the table are dropped. Bits 0 and 27 (0x8000001) map to hardware bits 3 and
    // 0, giving 0x9.
    for (const Bit& b : table)
        if ((apiStages >> b.api) & 1) mask |= 1u << b.hardware;
    return mask;
}

bool BarrierTracker::addBackFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options)
{
    const uint32_t after = hardwareStageMask(afterStages), before = hardwareStageMask(beforeStages);
    // With splitEnabled off the option has no effect and the barrier lands in the first slot.
    if ((options & kOptionSecondSlot) && splitEnabled) {
        secondBackAfter |= after;
        secondBackBefore |= before;
        // True just for the call that moves secondSlotArmed from 0 to 1; further barriers widen
        // the slot's masks and return false.
        const bool armedNow = !secondSlotArmed;
        secondSlotArmed = 1;
        return armedNow;
    }
    backAfter |= after;
    backBefore |= before;
    return false;
}

void BarrierTracker::addFrontFacingBarrier(uint64_t afterStages, uint64_t beforeStages, uint64_t options)
{
    const uint32_t after = hardwareStageMask(afterStages), before = hardwareStageMask(beforeStages);
    if ((options & kOptionSecondSlot) && splitEnabled) {
        secondFrontAfter |= after;
        secondFrontBefore |= before;
    } else {
        frontAfter |= after;
        frontBefore |= before;
    }
}

}  // namespace Tarn
