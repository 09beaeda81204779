// One entry of an intersection program heap element: the 16 bytes through which the GPU finds the
// state-load program of one intersection function and how to call it. An element holds 8 entries, one
// per pipeline of a set (or per sub-slot of the driver's built-in table).
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/system/record_fields.h"

namespace Tarn {

struct IntersectionTableEntryLayout {
    static constexpr size_t kSize = 16;
#define TARN_INTERSECTION_TABLE_ENTRY_FIELDS(F)            \
    F(programAddress, 0, 6, 42) /* address bits 6-47 */   \
    F(entryWordALow, 6, 0, 16)                             \
    F(entryWordAHigh, 8, 0, 2)                             \
    F(entryWordB, 8, 2, 12)                                \
    F(selectorLow, 12, 0, 3)                               \
    F(selectorHigh, 12, 3, 3)                              \
    F(selectorHighSet, 12, 6, 1)                           \
    F(callable, 12, 7, 1)                                  \
    F(valid, 13, 0, 1)                                     \
    F(triangles, 13, 1, 1)                                 \
    F(present, 15, 7, 1)
    SYS_RECORD_FIELDS(TARN_INTERSECTION_TABLE_ENTRY_FIELDS)
#undef TARN_INTERSECTION_TABLE_ENTRY_FIELDS
};

struct IntersectionTableEntry : SysRecord<IntersectionTableEntryLayout> {
    using L = IntersectionTableEntryLayout;

    // What goes into one entry. `wordA` and `wordB` are the state-load template's entry words.
    struct Inputs {
        uint64_t programAddress = 0;
        uint32_t wordA = 0;
        uint32_t wordB = 0;
        uint32_t selectorLow = 0;
        uint32_t selectorHigh = 0;
        bool selectorHighSet = false;
        bool callable = true;
        bool triangles = false;
        bool present = true;
    };

    static IntersectionTableEntry compose(const Inputs& in)
    {
        IntersectionTableEntry e;
        e.set(L::programAddress, (in.programAddress >> 6) & L::programAddress.maxValue());
        e.set(L::entryWordALow, in.wordA & 0xFFFF);
        e.set(L::entryWordAHigh, (in.wordA >> 16) & 3);
        e.set(L::entryWordB, in.wordB & 0xFFF);
        e.set(L::selectorLow, in.selectorLow & 7);
        e.set(L::selectorHigh, in.selectorHigh & 7);
        e.set(L::selectorHighSet, in.selectorHighSet ? 1 : 0);
        e.set(L::callable, in.callable ? 1 : 0);
        e.set(L::valid, 1);
        e.set(L::triangles, in.triangles ? 1 : 0);
        e.set(L::present, in.present ? 1 : 0);
        return e;
    }

    uint64_t word(unsigned i) const
    {
        uint64_t w;
        std::memcpy(&w, bytes + 8 * i, 8);
        return w;
    }
};
static_assert(sizeof(IntersectionTableEntry) == 16);

inline constexpr uint32_t kIntersectionTableEntriesPerElement = 8;

}  // namespace Tarn
