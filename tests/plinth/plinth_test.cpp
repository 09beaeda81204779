/*
 * Checks surface queries, locks, attachment data, creation properties and alignment through the
 * free Plinth functions. Each test builds its own two-plane surface, sets fields directly on the
 * object and reads them back through the functions, so a change made in one test does not reach
 * the next. Alignment properties are the exception: they are set without a surface and have to be
 * put back.
 */
#include <gtest/gtest.h>

#include "platform/plinth/plinth.h"

namespace {

// Plane 0 starts at offset 0 and has compression fields but no slice offsets; plane 1 has two
// slices. The slice offsets count from the start of the surface's storage, not of the plane: slice
// 0 has data at 32768 and its header at 36864, and slice 1 follows 8192 bytes later.
Ref<PlinthSurface> twoPlaneSurface()
{
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 16, 2);
    s->planes[0] = {.width = 64, .height = 32, .bytesPerRow = 256, .offset = 0, .addressFormat = 5,
                    .compressionType = 2, .compressionFootprint = 1, .compressedTileWidth = 32,
                    .compressedTileHeight = 32, .widthInCompressedTiles = 2, .heightInCompressedTiles = 1,
                    .bytesPerTileHeader = 32, .bytesPerTileData = 768};
    s->planes[1] = {.width = 32, .height = 16, .bytesPerRow = 128, .offset = 32768};
    s->planes[1].sliceDataOffsets = {32768, 40960};
    s->planes[1].sliceHeaderOffsets = {36864, 45056};
    s->sliceCount = 2;
    return s;
}

TEST(PlinthSurface, QueriesAnswerWhatWasSet)
{
    Ref<PlinthSurface> s = twoPlaneSurface();
    PlinthSurface* p = s.get();
    EXPECT_EQ(PlinthGetPlaneCount(p), 2u);
    EXPECT_EQ(PlinthGetWidthOfPlane(p, 1), 32u);
    EXPECT_EQ(PlinthGetHeightOfPlane(p, 0), 32u);
    EXPECT_EQ(PlinthGetBytesPerRowOfPlane(p, 1), 128u);
    EXPECT_EQ(PlinthGetAddressFormatOfPlane(p, 0), 5u);
    EXPECT_EQ(PlinthGetCompressionTypeOfPlane(p, 0), 2u);
    EXPECT_EQ(PlinthGetCompressionFootprintOfPlane(p, 0), 1u);
    EXPECT_EQ(PlinthGetCompressedTileWidthOfPlane(p, 0), 32u);
    EXPECT_EQ(PlinthGetCompressedTileHeightOfPlane(p, 0), 32u);
    EXPECT_EQ(PlinthGetWidthInCompressedTilesOfPlane(p, 0), 2u);
    EXPECT_EQ(PlinthGetHeightInCompressedTilesOfPlane(p, 0), 1u);
    EXPECT_EQ(PlinthGetBytesPerTileHeaderOfPlane(p, 0), 32u);
    EXPECT_EQ(PlinthGetBytesPerTileDataOfPlane(p, 0), 768u);
    EXPECT_EQ(PlinthGetSliceCount(p), 2u);
    EXPECT_EQ(PlinthGetBaseAddressOfPlane(p, 1), s->storage() + 32768);
    EXPECT_EQ(PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(p, 1, 1), s->storage() + 40960);
    // The slice index comes before the plane index: (0, 1) is slice 0 of plane 1.
    EXPECT_EQ(PlinthGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(p, 0, 1), s->storage() + 36864);
    // A plane without per-slice regions has one data region at its base.
    EXPECT_EQ(PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(p, 0, 0), s->storage());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(s->storage()) % 16384, 0u);
}

TEST(PlinthSurface, OutOfRangeQueriesAnswerNothing)
{
    Ref<PlinthSurface> s = twoPlaneSurface();
    PlinthSurface* p = s.get();
    EXPECT_EQ(PlinthGetWidthOfPlane(p, 2), 0u);
    EXPECT_EQ(PlinthGetBaseAddressOfPlane(p, 7), nullptr);
    // Plane 1 has slices 0 and 1 only.
    EXPECT_EQ(PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(p, 2, 1), nullptr);
    // Plane 0 has no header offsets. Header regions have no fallback to the plane's base, unlike
    // data regions.
    EXPECT_EQ(PlinthGetBaseAddressOfCompressedTileHeaderRegionOfSliceAndPlane(p, 0, 0), nullptr);
    s->planes[0].offset = uint64_t(1) << 40; // an offset past the storage is not an address
    EXPECT_EQ(PlinthGetBaseAddressOfPlane(p, 0), nullptr);
    EXPECT_EQ(PlinthGetWidthOfPlane(nullptr, 0), 0u);
    EXPECT_EQ(PlinthGetSliceCount(nullptr), 0u);
    EXPECT_NE(PlinthLockPlane(p, 5, 0, nullptr), 0);
    EXPECT_NE(PlinthLock(nullptr, 0, nullptr), 0);
}

TEST(PlinthSurface, LocksNestAndRecordTheirOptions)
{
    Ref<PlinthSurface> s = twoPlaneSurface();
    // Starts at a value other than 0 to show that the lock call writes the seed.
    uint32_t seed = 99;
    EXPECT_EQ(PlinthLockPlane(s.get(), 1, kPlinthLockReadOnly, &seed), 0);
    EXPECT_EQ(seed, 0u);
    EXPECT_EQ(PlinthLockPlane(s.get(), 1, 0, nullptr), 0);
    EXPECT_EQ(s->planeLockDepth(1), 2);
    EXPECT_EQ(s->planeLockDepth(0), 0);
    // The second lock passed 0, which replaced the read-only option of the first.
    EXPECT_EQ(s->lastLockOptions(), 0u);
    PlinthUnlockPlane(s.get(), 1, 0, nullptr);
    PlinthUnlockPlane(s.get(), 1, 0, nullptr);
    PlinthUnlockPlane(s.get(), 1, 0, nullptr); // an extra unlock does not go below zero
    EXPECT_EQ(s->planeLockDepth(1), 0);
    PlinthLock(s.get(), kPlinthLockReadOnly, nullptr);
    EXPECT_EQ(s->surfaceLockDepth(), 1);
    PlinthUnlock(s.get(), kPlinthLockReadOnly, nullptr);
    EXPECT_EQ(s->surfaceLockDepth(), 0);
}

TEST(PlinthSurface, ColourDataPropertiesAndAlignment)
{
    Ref<PlinthSurface> s = twoPlaneSurface();
    // The filler 9 shows which bytes a copy leaves alone: out[2] still holds it after the two-byte
    // copy.
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_FALSE(PlinthCopyBulkAttachments(s.get(), out, sizeof(out)));
    s->bulkAttachments = {3, 7, 1, 2, 5, 6};
    ASSERT_TRUE(PlinthCopyBulkAttachments(s.get(), out, 2)); // copies at most the given size
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 7);
    EXPECT_EQ(out[2], 9);
    s->creationProperties["kTarnCompressionMode"] = 2;
    EXPECT_EQ(PlinthGetCreationProperty(s.get(), "kTarnCompressionMode", 0), 2u);
    // A name that was not set gives the caller's default.
    EXPECT_EQ(PlinthGetCreationProperty(s.get(), "absent", 17), 17u);
    s->cacheMode = 0x300;
    EXPECT_EQ(PlinthGetCacheMode(s.get()), 0x300u);
    EXPECT_EQ(PlinthAlignProperty(kPlinthOffset, 1), 16384u);
    // Values round up to a multiple of the alignment: 16385 is one past 16384, so it becomes 2 *
    // 16384.
    EXPECT_EQ(PlinthAlignProperty(kPlinthOffset, 16385), 32768u);
    PlinthSetAlignPropertyForTesting(kPlinthBytesPerRow, 256);
    EXPECT_EQ(PlinthAlignProperty(kPlinthBytesPerRow, 1), 256u);
    // The alignment is not tied to this surface, so 64 is set again for tests that run later.
    PlinthSetAlignPropertyForTesting(kPlinthBytesPerRow, 64);
}

} // namespace
