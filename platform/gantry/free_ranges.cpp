#include "platform/gantry/free_ranges.h"

#include <algorithm>
#include <iterator>

namespace {
uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
}  // namespace

bool GantryFreeRanges::takeAligned(uint64_t length, uint64_t alignment, uint64_t* offset)
{
    if (alignment == 0) alignment = 1;
    for (auto& [start, len] : free) {
        const uint64_t s = alignUp(start, alignment), end = start + len;
        if (s > end || end - s < length) continue;
        *offset = s;
        return takeAt(s, length);
    }
    return false;
}

bool GantryFreeRanges::takeAt(uint64_t offset, uint64_t length)
{
    auto it = free.upper_bound(offset);
    if (it == free.begin()) return false;
    --it;
    const uint64_t start = it->first, end = it->first + it->second;
    if (offset < start || offset > end || length > end - offset) return false;
    free.erase(it);
    if (offset > start) free[start] = offset - start;
    if (offset + length < end) free[offset + length] = end - offset - length;
    return true;
}

void GantryFreeRanges::giveBack(uint64_t offset, uint64_t length)
{
    auto [it, inserted] = free.emplace(offset, length);
    if (!inserted) return;
    auto next = std::next(it);
    if (next != free.end() && offset + length == next->first) {
        it->second += next->second;
        free.erase(next);
    }
    if (it != free.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second == it->first) {
            prev->second += it->second;
            free.erase(it);
        }
    }
}

uint64_t GantryFreeRanges::largest(uint64_t alignment) const
{
    if (alignment == 0) alignment = 1;
    uint64_t best = 0;
    for (auto& [start, len] : free) {
        const uint64_t a = alignUp(start, alignment);
        if (a < start + len) best = std::max(best, start + len - a);
    }
    return best;
}
