// The elements of the queue's sparse mapping operations as the newer compute encoder passes them on:
// heap addresses of updates by mode, copies with their destination, 64-bit values cut to 32 bits.
#include <gtest/gtest.h>

#include "compute/compute_context_klnnext.h"
#include "submission/tarna_command_queue.h"

namespace TarnTest {
namespace {

TEST(ComputeKlnnextSparseElements, OnlyAMapTakesTheHeapPagesFromItsOffset)
{
    constexpr uint64_t kHeap = 0x12340000, kTile = 0x10000;
    struct Case {
        uint64_t mode, heapOffset, heapAddress;
    };
    // Map, unmap, map: the modes in order, a heap address for the maps only.
    const Case cases[] = {{0, 3, 0x12370000}, {1, 3, 0}, {0, 0, 0x12340000}, {2, 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " offset " << c.heapOffset);
        const KLNSparseTextureMappingOperation op{c.mode, {4, 8, 1}, {2, 3, 1}, 0x100000002ull, 0x200000005ull, c.heapOffset};
        const Tarn::SparseMappingElement e = Tarn::sparseUpdateElement(op, kHeap, kTile);
        EXPECT_EQ(e.mode, c.mode);
        EXPECT_EQ(e.heapAddress, c.heapAddress);
        EXPECT_EQ(e.level, 2u);
        EXPECT_EQ(e.slice, 5u);
        EXPECT_EQ(e.region.origin.x, 4u);
        EXPECT_EQ(e.region.origin.y, 8u);
        EXPECT_EQ(e.region.size.width, 2u);
        EXPECT_EQ(e.region.size.height, 3u);
        EXPECT_FALSE(e.copy);
    }
}

TEST(ComputeKlnnextSparseElements, ACopyMapsItsSourceRegionOntoTheDestination)
{
    const KLNSparseTextureMappingCopyOperation op{{1, 2, 0}, {3, 4, 1}, 1, 6, {7, 8, 0}, 0x100000003ull, 9};
    const Tarn::SparseMappingElement e = Tarn::sparseCopyElement(op);
    EXPECT_TRUE(e.copy);
    EXPECT_EQ(e.mode, 0u);
    EXPECT_EQ(e.heapAddress, 0u);
    EXPECT_EQ(e.region.origin.x, 1u);
    EXPECT_EQ(e.region.origin.y, 2u);
    EXPECT_EQ(e.region.size.width, 3u);
    EXPECT_EQ(e.region.size.height, 4u);
    EXPECT_EQ(e.level, 1u);
    EXPECT_EQ(e.slice, 6u);
    EXPECT_EQ(e.destinationOrigin.x, 7u);
    EXPECT_EQ(e.destinationOrigin.y, 8u);
    EXPECT_EQ(e.destinationLevel, 3u);
    EXPECT_EQ(e.destinationSlice, 9u);
}

}  // namespace
}  // namespace TarnTest
