// The ray-payload size and alignment record: merging sizes, alignment, depth and levels, and the number
// of ray groups the SCS budget holds for the merged layout.
#include <gtest/gtest.h>

#include "raytracing/ray_payload_size_align.h"

namespace Tarn {
namespace {

// depth bits 0-15, levels 16-23, groups 24-31, user payload 32-47, driver payload 48-63.
uint64_t layout(uint64_t depth, uint64_t levels, uint64_t groups, uint64_t user, uint64_t driver)
{
    // Values are not masked, so one wider than its field would run into the next. layout(4, 1, 96,
    // 32, 8) is 0x0008002060010004.
    return depth | levels << 16 | groups << 24 | user << 32 | driver << 48;
}

RayPayloadSizeAlignImpl record(uint64_t word, uint32_t align = 1)
{
    RayPayloadSizeAlignImpl r;
    r.user_payload_align = align;
    r.cached_scs_layout.scs_layout.layoutWord = word;
    return r;
}

TEST(RayPayloadSizeAlign, AMergeThatChangesNothingKeepsTheMemoisedFigures)
{
    RayPayloadSizeAlignImpl a = record(layout(4, 1, 96, 32, 8), 16);
    // Arbitrary figures that a recomputation or a reset would replace, so their survival shows
    // that the merge left the cache alone.
    a.cached_scs_layout.total_scs_size = 0x123000;
    a.cached_scs_layout.scs_section_offsets[4] = 0x68000;
    const RayPayloadSizeAlignImpl before = a;
    a.merge(a);
    EXPECT_EQ(a, before);
    // The alignment alone rises from 16 to 32. The layout word stays as it was, and the cached
    // figures depend on the word, not on the alignment.
    a.merge(record(layout(4, 1, 7, 32, 8), 32));
    EXPECT_EQ(a.user_payload_align, 32u);
    EXPECT_EQ(a.cached_scs_layout, before.cached_scs_layout) << "32 is already a multiple of 32; other groups do not count";
}

TEST(RayPayloadSizeAlign, MergedSizesAndRayGroups)
{
    struct Case {
        const char* name;
        RayPayloadSizeAlignImpl into, other;
        uint64_t word;
        uint32_t align;
    };
    // The limit belongs to the receiving record: merging depth 40 into it gives min(40, 32) = 32.
    RayPayloadSizeAlignImpl capped = record(layout(0, 0, 96, 0, 0));
    capped.max_traversal_depth = 32;
    // Payloads merge by maximum and are then rounded up: max(20, 12) = 20 becomes 32 at alignment
    // 16. The driver payload counts for 32 rays per group, so 5322 bytes make 170304 and 15964
    // make 510848. Groups are capped at 96, and below 32 the result falls straight to 0: 15965
    // bytes make 510880 per group and yield 0, not 31.
    const Case cases[] = {
        {"the depth stays within this record's limit", capped, record(layout(40, 0, 96, 0, 0)), layout(32, 0, 96, 0, 0), 1},
        {"user payloads 20 and 12 with alignments 4 and 16 give 32", record(layout(0, 0, 96, 20, 0), 4),
         record(layout(0, 0, 96, 12, 0), 16), layout(0, 0, 96, 32, 0), 16},
        {"8 driver bytes per ray keep 96 groups", RayPayloadSizeAlignImpl{}, record(layout(0, 0, 0, 0, 8)),
         layout(0, 0, 96, 0, 8), 1},
        {"a group just above 170282 bytes gives 95", RayPayloadSizeAlignImpl{}, record(layout(0, 0, 0, 0, 5322)),
         layout(0, 0, 95, 0, 5322), 1},
        {"510848 bytes per group give 32", RayPayloadSizeAlignImpl{}, record(layout(0, 0, 0, 0, 15964)),
         layout(0, 0, 32, 0, 15964), 1},
        {"one byte per ray more gives none", RayPayloadSizeAlignImpl{}, record(layout(0, 0, 0, 0, 15965)),
         layout(0, 0, 0, 0, 15965), 1},
        {"levels, depth and both payloads add up", RayPayloadSizeAlignImpl{}, record(layout(100, 3, 0, 64, 64)),
         layout(100, 3, 96, 64, 64), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RayPayloadSizeAlignImpl r = c.into;
        // Gives the record a figure to forget; without it the check for kUnset below would not
        // show that the merge had cleared anything.
        r.cached_scs_layout.total_scs_size = 0x4000;
        r.merge(c.other);
        EXPECT_EQ(r.layoutWord(), c.word);
        EXPECT_EQ(r.user_payload_align, c.align);
        EXPECT_EQ(r.max_traversal_depth, c.into.max_traversal_depth);
        EXPECT_EQ(r.cached_scs_layout.total_scs_size, CachedScsLayout::kUnset) << "a changed layout forgets its figures";
        EXPECT_EQ(r.cached_scs_layout.scs_section_offsets, (std::array<uint32_t, 12>{}));
    }
}

// A memo primed with a merge that changed nothing (user payload 32, alignment 16 on both sides, depth 4)
// must merge again when any one of the five values it is keyed on differs.
TEST(RayPayloadSizeAlign, TheMemoMergesAgainWhenAnyValueTheMergeReadsDiffers)
{
    // Merging this record with itself is a no-op: 32 is a multiple of 16 and depth 4 is under the
    // default limit. That makes it fit for priming the memo.
    const RayPayloadSizeAlignImpl same = record(layout(4, 1, 96, 32, 8), 16);
    struct Case {
        const char* name;
        RayPayloadSizeAlignImpl into, other;
        uint32_t depth, user, align;
    };
    RayPayloadSizeAlignImpl capped = same;
    capped.max_traversal_depth = 2;
    // Past the first row, each row changes one input, and its last three columns are the merged
    // depth, user payload and alignment. With alignment 64 on either side, the payload of 32 is
    // rounded up to 64.
    const Case cases[] = {
        {"the same values again", same, same, 4, 32, 16},
        {"this record's layout word (user payload 20)", record(layout(4, 1, 96, 20, 8), 16), same, 4, 32, 16},
        {"the other layout word (user payload 64)", same, record(layout(4, 1, 96, 64, 8), 16), 4, 64, 16},
        {"this record's alignment (64)", record(layout(4, 1, 96, 32, 8), 64), same, 4, 64, 64},
        {"the other alignment (64)", same, record(layout(4, 1, 96, 32, 8), 64), 4, 64, 64},
        {"this record's depth limit (2)", capped, same, 2, 32, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RayPayloadMergeMemo memo;
        RayPayloadSizeAlignImpl primed = same;
        memo.merge(primed, same);
        // If priming had changed the record, the memo would have kept nothing and the rows below
        // would pass without testing its key.
        ASSERT_EQ(primed, same);
        RayPayloadSizeAlignImpl r = c.into;
        memo.merge(r, c.other);
        EXPECT_EQ(r.layoutWord() & 0xFFFF, c.depth);
        // The shift binds tighter than the mask, so this reads bits 32-47, the user payload.
        EXPECT_EQ(r.layoutWord() >> 32 & 0xFFFF, c.user);
        EXPECT_EQ(r.user_payload_align, c.align);
        // A direct merge serves as the reference; comparing whole records also covers levels,
        // groups and cached figures, which the three columns leave out.
        RayPayloadSizeAlignImpl plain = c.into;
        plain.merge(c.other);
        EXPECT_EQ(r, plain);
        // A merge that changed something is not remembered: the same values from the start again merge.
        RayPayloadSizeAlignImpl again = c.into;
        memo.merge(again, c.other);
        EXPECT_EQ(again, plain);
    }
}

}  // namespace
}  // namespace Tarn
