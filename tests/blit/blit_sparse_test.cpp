/*
 * Checks where the packed low levels of a sparse texture are found: the address of a page-table
 * entry plus a byte offset into the page behind it. Two routines produce that pair, one directly
 * and one through a page-table walk, and both are held to the same hand-computed numbers. A
 * texture without sparse pages must instead yield its plain level and slice address. The last test
 * follows the pairs into the operation word and driver table of a one-block ASTC copy, which is
 * composed but not run.
 */
#include <vector>

#include <gtest/gtest.h>

#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_sparse.h"
#include "tests/texture/texture_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::texture2D;

// Only bit 32 is set, so an address cut to 32 bits loses the base and fails the comparison.
constexpr uint64_t kBase = 0x100000000ull;
constexpr uint64_t kASTC4x4 = 186; // 4 x 4 blocks of 16 bytes
constexpr uint64_t kRGBA32 = 125;  // 16 bytes per texel

class BlitSparse : public ::testing::Test, public TarnTest::TextureDeviceFixture {
protected:
    // Every texture made here gets the same base, so expected addresses are kBase plus 4 bytes per
    // table entry, and two textures of the same shape cannot be told apart by address.
    std::unique_ptr<HAL300::Texture> sparse(uint64_t format, uint32_t w, uint32_t h, uint32_t levels, uint32_t page,
                                            uint32_t slices = 1)
    {
        TextureGen4Params p = texture2D(format, w, h, levels);
        p.requestedOrder = kTarnMemoryOrderTwiddled;
        p.sparsePageSize = page;
        if (slices > 1) {
            p.textureType = KLNTextureType2DArray;
            p.arrayLength = slices;
        }
        auto t = make(p);
        t->gpuAddress = kBase;
        return t;
    }
};

struct Located {
    uint64_t address;
    uint32_t offset;
};

Located direct(const HAL300::Texture& t, uint32_t slice, uint32_t level)
{
    // Zeroed first, so the offset reads 0 if the call leaves it alone.
    Located l{};
    l.address = BlitUtil::CalcSparseBlockCompressedMiptailParams(t, slice, level, &l.offset);
    return l;
}

Located walked(const HAL300::Texture& t, uint32_t slice, uint32_t level)
{
    Located l{};
    l.address = BlitDispatchContextGen2::CalcLowASTCMipParams(t, slice, level, &l.offset);
    return l;
}

TEST_F(BlitSparse, PackedTailLocations)
{
    // 256 x 256 ASTC 4x4, 64 KiB pages: level 0 (64 x 64 blocks) fills a page and takes entry 0; level 1 is
    // the first packed level, at entry 1. Array slices are 256 entries apart (512 words with the gap).
    auto astc = sparse(kASTC4x4, 256, 256, 9, 65536, 2);
    // One block wide, 8192 high, 16-byte texels, 16 KiB pages: levels 0-3 take 8, 4, 2 and 1 entries; the
    // tail starts at entry 15 and level 12 begins exactly one page into it.
    auto tall = sparse(kRGBA32, 1, 8192, 14, 16384);
    ASSERT_TRUE(astc->valid && tall->valid);
    struct Case {
        const char* what;
        const HAL300::Texture* t;
        uint32_t slice, level;
        uint64_t entryByte;
        uint32_t offset;
    };
    // Small levels are rounded up to 128 bytes. ASTC level 5 is 2 x 2 blocks, 64 bytes, yet level
    // 6 starts 128 further on. In the tall texture levels 4 to 10 take 8192 + 4096 + 2048 + 1024 +
    // 512 + 256 + 128 = 16256 bytes; level 11 needs 64 but takes 128, which fills the page to
    // 16384 and pushes level 12 to entry 16.
    const std::vector<Case> cases = {
        {"first packed level", astc.get(), 0, 1, 4, 0},
        {"level 4: 16384 + 4096 + 1024", astc.get(), 0, 4, 4, 21504},
        {"level 6, one block: + 256 + 128", astc.get(), 0, 6, 4, 21888},
        {"level 6 of slice 1", astc.get(), 1, 6, 513 * 4, 21888},
        {"a level below the tail: its first page", astc.get(), 0, 0, 4, 0},
        {"level 11 of the tall texture", tall.get(), 0, 11, 15 * 4, 16256},
        {"level 12: the next entry, offset 0", tall.get(), 0, 12, 16 * 4, 0},
        {"level 13", tall.get(), 0, 13, 16 * 4, 128},
    };
    for (const Case& c : cases) {
        const Located d = direct(*c.t, c.slice, c.level), w = walked(*c.t, c.slice, c.level);
        EXPECT_EQ(d.address, kBase + c.entryByte) << c.what;
        EXPECT_EQ(d.offset, c.offset) << c.what;
        EXPECT_EQ(w.address, d.address) << c.what << " (through the page-table walk)";
        EXPECT_EQ(w.offset, d.offset) << c.what << " (through the page-table walk)";
    }
}

TEST_F(BlitSparse, RegularTextureIsAddressedAtItsLevelAndSlice)
{
    // Five levels take 64 down to 4 texels, so level 4 is a single block in each slice.
    TextureGen4Params p = texture2D(kASTC4x4, 64, 64, 5);
    p.textureType = KLNTextureType2DArray;
    p.arrayLength = 3;
    auto regular = make(p);
    regular->gpuAddress = kBase;
    const Located d = direct(*regular, 2, 4), w = walked(*regular, 2, 4);
    EXPECT_EQ(d.address, regular->getGPUVirtualAddress(2, 4, 0, 0));
    // Shows that slices 0 and 2 really differ here; otherwise the check above would also pass if
    // the slice were ignored.
    EXPECT_NE(d.address, regular->getGPUVirtualAddress(0, 4, 0, 0));
    EXPECT_EQ(d.offset, 0u);
    EXPECT_EQ(w.address, d.address);
}

TEST_F(BlitSparse, OneBlockASTCCopyAddressesEachSparseSideThroughItsPageTable)
{
    auto a = sparse(kASTC4x4, 256, 256, 9, 65536);
    auto b = sparse(kASTC4x4, 256, 256, 9, 65536);
    auto regular = make(texture2D(kASTC4x4, 256, 256, 9));
    // Moved off kBase so that its level address cannot be mistaken for a page-table entry.
    regular->gpuAddress = kBase + 0x1000000;
    ASSERT_TRUE(a->valid && b->valid && regular->valid);
    const uint64_t entry1 = kBase + 4;
    struct Case {
        const char* what;
        const HAL300::Texture *destination, *source;
        uint32_t destinationLevel, sourceLevel;
        uint32_t word, offset, destinationOffset;
        uint64_t sourceAddress, destinationAddress;
    };
    const uint64_t regularLevel1 = regular->getGPUVirtualAddress(0, 1, 0, 0);
    // Bit 21 of the operation word marks a sparse source and bit 20 a sparse destination: 0x300F05
    // has both. The bit follows the texture, not the offset, so it is set even at offset 0.
    const std::vector<Case> cases = {
        {"both sparse: both bits, both offsets", b.get(), a.get(), 6, 4, 0x300F05, 21504, 21888, entry1, entry1},
        {"sparse source at offset 0 still has its bit", regular.get(), a.get(), 1, 1, 0x200F05, 0, 0, entry1,
         regularLevel1},
        {"sparse destination only: its offset in the common word", b.get(), regular.get(), 4, 1, 0x100F05, 21504,
         0, regularLevel1, entry1},
    };
    for (const Case& c : cases) {
        const SparseLowMipCopy copy =
            composeSparseASTCLowMipCopy(*c.destination, 0, c.destinationLevel, *c.source, 0, c.sourceLevel);
        EXPECT_EQ(copy.operationWord, c.word) << c.what;
        const auto w = copy.driverTable.words32();
        const std::vector<uint32_t> ones = {3, 4, 5, 6, 7, 8, 14}; // threads, grid, byte 56
        for (uint32_t i : ones) EXPECT_EQ(w[i], 1u) << c.what << " word " << i;
        EXPECT_EQ(w[0] | w[1] | w[2], 0u) << c.what;
        // Word 15 is shared: it holds the source's offset if the source is sparse, otherwise the
        // destination's. Word 16 is used only when both sides are sparse.
        EXPECT_EQ(w[15], c.offset) << c.what;
        EXPECT_EQ(w[16], c.destinationOffset) << c.what;
        EXPECT_EQ(copy.driverTable.word64(12), c.sourceAddress) << c.what;
        EXPECT_EQ(copy.driverTable.word64(13), c.destinationAddress) << c.what;
        EXPECT_EQ(w[29], 0u) << c.what << ": the threadgroup memory is the caller's";
    }
}

}  // namespace
