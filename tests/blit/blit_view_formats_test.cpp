/*
 * Runs tables of pixel formats, block sizes, sample counts and planes through two lookups and
 * checks the view format, format number and multiplier that come back. LegacyBlitContext and
 * BlitUtil must agree on the view and the multiplier, while each has its own format numbers. One
 * test covers each alias type; the Lossy rows also show formats that end up with a channel-layout
 * view instead of their own. The last test checks how a result packs into one 64-bit word.
 */
#include <vector>

#include <gtest/gtest.h>

#include "blit/blit_view_formats.h"
#include "blit/tarna_blit_context.h"

namespace {

using namespace Tarn;
using Alias = BlitFormatAliasType;

// Rows are filled by position, so the order of these fields matters. A row ends in view,
// multiplier, hardware, kernel, whereas BlitViewFormat takes view, number, multiplier; check()
// does the reordering.
struct Case {
    const char* what;
    uint32_t bytesPerBlock, samples;
    uint64_t pixelFormat;
    uint32_t plane;
    Alias alias;
    bool wide;
    uint64_t view;
    // When no row matches, both numbers are 0, the view is 13 and the multiplier 1. View 13 alone
    // is therefore no sign of a failed lookup: one-byte formats get it too, with number 1.
    uint32_t multiplier, hardware, kernel;
};

void check(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        const BlitViewFormat hw =
            LegacyBlitContext::getTextureViewFormat(c.bytesPerBlock, c.samples, c.pixelFormat, c.plane, c.alias, c.wide);
        const BlitViewFormat k =
            BlitUtil::getTextureViewFormat(c.bytesPerBlock, c.samples, c.pixelFormat, c.plane, c.alias, c.wide);
        // EXPECT lets the remaining rows run after a mismatch, and the label tells which row
        // failed.
        EXPECT_EQ(hw, (BlitViewFormat{c.view, c.hardware, c.multiplier})) << c.what;
        EXPECT_EQ(k, (BlitViewFormat{c.view, c.kernel, c.multiplier})) << c.what;
    }
}

TEST(BlitViewFormats, UnsignedByBytesPerPixel)
{
    // Bytes times samples picks the result: 2 x 2 gives the 4-byte view 53 with multiplier 1.
    // Above 16 bytes the multiplier makes up the rest, so 128 bytes is view 123 times 8. The two
    // 32-byte rows split differently: 123 times 2 when wide, 113 times 4 when narrow.
    check({
        {"1 byte", 1, 1, 70, 0, Alias::Unsigned, false, 13, 1, 1, 1},
        {"2 bytes", 2, 1, 70, 0, Alias::Unsigned, false, 23, 1, 2, 2},
        {"4 bytes as 2 x 2 samples", 2, 2, 70, 0, Alias::Unsigned, false, 53, 1, 3, 3},
        {"8 bytes", 8, 1, 70, 0, Alias::Unsigned, false, 103, 1, 8, 11},
        {"16 bytes", 16, 1, 125, 0, Alias::Unsigned, false, 123, 1, 15, 23},
        {"32 bytes, wide", 32, 1, 125, 0, Alias::Unsigned, true, 123, 2, 15, 23},
        {"32 bytes, narrow", 8, 4, 103, 0, Alias::Unsigned, false, 113, 4, 12, 18},
        {"64 bytes", 16, 4, 125, 0, Alias::Unsigned, true, 123, 4, 15, 23},
        {"128 bytes", 16, 8, 125, 0, Alias::Unsigned, false, 123, 8, 15, 23},
        {"3 bytes: no row", 3, 1, 70, 0, Alias::Unsigned, false, 13, 1, 0, 0},
        {"0 bytes: no row", 0, 1, 70, 0, Alias::Unsigned, false, 13, 1, 0, 0},
    });
}

TEST(BlitViewFormats, LossyKeepsReadableFormats)
{
    // Here the multiplier follows the sample count: 304 with 4 samples gives 4. Formats 11 and 14
    // show why both numberings are checked: they share hardware number 1 but have kernel numbers 1
    // and 4.
    check({
        {"11 becomes 10", 1, 1, 11, 0, Alias::Lossy, false, 10, 1, 1, 1},
        {"14 kept", 1, 2, 14, 0, Alias::Lossy, false, 14, 2, 1, 4},
        {"25", 2, 1, 25, 0, Alias::Lossy, false, 25, 1, 4, 7},
        {"54", 4, 1, 54, 0, Alias::Lossy, false, 54, 1, 3, 3},
        {"65", 4, 1, 65, 0, Alias::Lossy, false, 65, 1, 9, 15},
        {"304", 4, 4, 304, 0, Alias::Lossy, false, 304, 4, 11, 19},
        {"105", 8, 1, 105, 0, Alias::Lossy, false, 105, 1, 10, 16},
        {"314", 8, 1, 314, 0, Alias::Lossy, false, 314, 1, 12, 20},
        {"556", 8, 1, 556, 0, Alias::Lossy, false, 556, 1, 13, 21},
        {"324", 16, 1, 324, 0, Alias::Lossy, false, 324, 1, 15, 23},
        {"125", 16, 1, 125, 0, Alias::Lossy, false, 125, 1, 14, 22},
        {"70 is not kept: as channel layout", 4, 2, 70, 0, Alias::Lossy, false, 73, 2, 11, 17},
        {"55 is not kept: as channel layout", 4, 1, 55, 0, Alias::Lossy, false, 55, 1, 5, 8},
    });
}

TEST(BlitViewFormats, ChannelLayoutByFormatAndPlane)
{
    // Planes of one format can resolve differently: 255 gives view 53 for plane 0, 13 for plane 1
    // and 255 itself for plane 2. Alias(7) lies outside the tables and must end in the same
    // fallback as an unmatched format.
    check({
        {"1", 1, 1, 1, 0, Alias::ChannelLayout, false, 13, 1, 1, 1},
        {"262", 1, 1, 262, 0, Alias::ChannelLayout, false, 13, 1, 1, 1},
        {"250", 2, 1, 250, 0, Alias::ChannelLayout, false, 23, 1, 2, 2},
        {"31", 2, 1, 31, 0, Alias::ChannelLayout, false, 33, 1, 6, 9},
        {"40 kept", 2, 1, 40, 0, Alias::ChannelLayout, false, 40, 1, 17, 26},
        {"43 kept", 2, 1, 43, 0, Alias::ChannelLayout, false, 43, 1, 21, 30},
        {"252", 4, 1, 252, 0, Alias::ChannelLayout, false, 55, 1, 5, 8},
        {"60, 4 samples", 4, 4, 60, 0, Alias::ChannelLayout, false, 63, 4, 7, 10},
        {"85", 4, 1, 85, 0, Alias::ChannelLayout, false, 73, 1, 11, 17},
        {"629", 4, 1, 629, 0, Alias::ChannelLayout, false, 91, 1, 16, 25},
        {"93 kept", 4, 1, 93, 0, Alias::ChannelLayout, false, 93, 1, 23, 32},
        {"104", 8, 1, 104, 0, Alias::ChannelLayout, false, 103, 1, 8, 11},
        {"556", 8, 1, 556, 0, Alias::ChannelLayout, false, 113, 1, 12, 18},
        {"641", 8, 1, 641, 0, Alias::ChannelLayout, false, 113, 1, 12, 18},
        {"323", 16, 1, 323, 0, Alias::ChannelLayout, false, 123, 1, 15, 23},
        {"553", 8, 1, 553, 0, Alias::ChannelLayout, false, 552, 1, 25, 34},
        {"255 plane 0", 4, 1, 255, 0, Alias::ChannelLayout, false, 53, 1, 24, 33},
        {"255 plane 1", 1, 1, 255, 1, Alias::ChannelLayout, false, 13, 1, 1, 1},
        {"255 plane 2", 1, 1, 255, 2, Alias::ChannelLayout, false, 255, 1, 17, 26},
        {"260 plane 0", 4, 1, 260, 0, Alias::ChannelLayout, false, 55, 1, 5, 8},
        {"260 plane 3", 1, 1, 260, 3, Alias::ChannelLayout, false, 260, 1, 17, 26},
        {"21: no row, multiplier 1 whatever the samples", 2, 4, 21, 0, Alias::ChannelLayout, false, 13, 1, 0, 0},
        {"61: no row", 4, 1, 61, 0, Alias::Lossy, false, 13, 1, 0, 0},
        {"an alias type no table knows", 4, 1, 70, 0, Alias(7), false, 13, 1, 0, 0},
    });
}

TEST(BlitViewFormats, WordCarriesTheMultiplierInItsHighHalf)
{
    // The low half is the format number, 18 = 0x12, and the high half the multiplier 4; view 113
    // does not appear in the word.
    EXPECT_EQ((BlitViewFormat{113, 18, 4}).word(), 0x0000000400000012ull);
}

}  // namespace
