// Region copies through the texture's entries: validation and its reports, the buffer probe, packed pitches, and
// each path (linear rows, twiddled, page-tiled, 16 KiB tiles, volume, interchange, compressed) placing the bytes
// where the layout puts them.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "platform/plinth/plinth.h"
#include "platform/system/log.h"
#include "texture_test_support.h"
#include "twiddle_reference.h"

using namespace Tarn;
using TarnTest::randomBytes;
using TarnTest::refMorton;
using TarnTest::texture2D;

namespace {

// Fixture shared by the region copy tests. A test builds a texture with backed(), writes a region
// through it, compares the raw memory with an offset worked out independently, then reads the
// region back. textures and memories grow together, so an index names the same texture in both,
// and memories.back() belongs to the texture made last.
class TextureRegionCopyTest : public ::testing::Test, public TarnTest::TextureDeviceFixture {
protected:
    // A texture with zeroed CPU memory of its full size.
    HAL300::Texture* backed(const TextureGen4Params& p)
    {
        textures.push_back(make(p));
        HAL300::Texture* t = textures.back().get();
        // planeOffsets[2] serves as the total byte size. A size of 0 still gets one byte, so that
        // data() yields a real address for cpuAddress.
        memories.emplace_back(std::max<uint64_t>(t->planeOffsets[2], 1), 0);
        // The address stays good when later textures are added: growing the outer vector moves the
        // inner ones, and a moved vector keeps its heap block. Resizing an inner vector would
        // break the link.
        t->cpuAddress = memories.back().data();
        return t;
    }
    std::vector<uint8_t>& memoryOf(size_t i) { return memories[i]; }

    std::vector<std::unique_ptr<HAL300::Texture>> textures;
    std::vector<std::vector<uint8_t>> memories;
    // The seed is fixed and each test gets a fresh fixture, so the random bytes are the same on
    // each run and do not depend on which tests ran before.
    std::mt19937 rng{41};
};

// Offset of block (x, y) of a whole-level twiddled level, addressed as the region copy entries address it.
uint64_t twiddledOffset(const Texture& t, uint32_t level, uint32_t bx, uint32_t by)
{
    // The Morton index needs power-of-two sides, so an addressing width of 5 blocks counts as 8,
    // which is 3 bits of x. The level here counts from the texture's first level, not from a
    // view's.
    const uint64_t aw = nextPow2(t.getAddressingBaseLevelWidthInBlocks(level));
    const uint64_t ah = nextPow2(t.getAddressingBaseLevelHeightInBlocks(level));
    return refMorton(bx, by, TarnTest::bitsFor(aw), TarnTest::bitsFor(ah)) * t.bytesPerElement(0);
}

// Each case makes one bad call, tried as a write and as a read. Five reports means one line on
// stderr plus four system log entries. The condition strings are compared character for character,
// so rewording a check in the texture code means changing its string here.
TEST_F(TextureRegionCopyTest, EveryRefusalIsReportedFiveTimesAndCopiesNothing)
{
    // 16 texels of 4 bytes fill the 64 byte rows exactly, so no row padding hides the width check.
    auto linearParams = texture2D(70, 16, 8);
    linearParams.bytesPerRow = 64;
    Texture* linear = backed(linearParams);
    Texture* twiddled = backed(texture2D(70, 16, 16));
    auto volumeParams = texture2D(70, 8, 8);
    volumeParams.textureType = KLNTextureType3D;
    volumeParams.depth = 2;
    Texture* volume = backed(volumeParams);
    Texture* pvrtc = backed(texture2D(162, 16, 16));
    auto msParams = texture2D(70, 16, 4);
    msParams.textureType = KLNTextureType2DMultisample;
    msParams.sampleCount = 4;
    msParams.bytesPerRow = 64; // rows too short for four samples per texel
    Texture* shortRows = backed(msParams);
    Texture* fiveBytes = backed(texture2D(631, 16, 16));
    // The format entry is copied before it is changed, since the table is shared and the other
    // textures look their formats up there. Only this copy reports no planes.
    TextureFormat noPlanes = *HAL300::TextureFormatTable::shared().formatForPixelFormat(70);
    noPlanes.planeCount = 0;
    auto noPlaneParams = texture2D(70, 16, 16);
    noPlaneParams.format = &noPlanes;
    Texture* planeless = backed(noPlaneParams);
    // These checks keep the cases on their intended paths. The stride check needs a linear
    // texture, and the last case has to get as far as the routine lookup with a valid texture.
    ASSERT_EQ(linear->memoryOrder(), kTarnMemoryOrderLinear);
    ASSERT_EQ(shortRows->memoryOrder(), kTarnMemoryOrderLinear);
    ASSERT_TRUE(fiveBytes->valid);

    // The caller's bytes are 0xab and the textures' memory is zero, so a stray copy shows in
    // either direction: a write would leave 0xab in the texture, a read would leave zeros in the
    // buffer.
    std::vector<uint8_t> buffer(1 << 14, 0xab);
    struct Case {
        Texture* texture;
        uint32_t x, y, z, w, h, d, slice, level;
        uint64_t rowBytes;
        const char* condition;
    };
    // The numbers sit just past each limit. Columns 10 + 7 = 17 exceed 16. Depth 0xFFFFFFFF + 2
    // would wrap to 1 and pass in 32 bits. Ten 4-byte texels need 40 bytes, one more than the 39
    // given. The PVRTC regions lie inside the level but do not cover it. For the short rows, (2 +
    // 10) texels of 16 bytes are 192, over the stride of 64.
    const std::vector<Case> cases = {
        {linear, 0, 0, 0, 0, 1, 1, 0, 0, 0, "width > 0"},
        {linear, 0, 0, 0, 1, 0, 1, 0, 0, 0, "height > 0"},
        {linear, 0, 0, 0, 1, 1, 0, 0, 0, 0, "depth > 0"},
        {linear, 10, 0, 0, 7, 1, 1, 0, 0, 0,
         "(xoffset + width) <= ALIGNGRAN_NPOT(getViewLevelWidth(mipmapLevel), block_width) && \"Region width OOB\""},
        // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
        {twiddled, 0xFFFFFFF0u, 0, 0, 0x20, 1, 1, 0, 0, 0,
         "(xoffset + width) <= ALIGNGRAN_NPOT(getViewLevelWidth(mipmapLevel), block_width) && \"Region width OOB\""},
        {twiddled, 0, 0xFFFFFFF0u, 0, 1, 0x20, 1, 0, 0, 0,
         "(yoffset + height) <= ALIGNGRAN_NPOT(getViewLevelHeight(mipmapLevel), block_height) && \"Region height "
         "OOB\""},
        {volume, 0, 0, 0xFFFFFFFFu, 1, 1, 2, 0, 0, 0,
         "(zoffset + depth) <= getViewLevelDepth(mipmapLevel) && \"Region depth OOB\""},
        {twiddled, 0, 0, 0, 1, 1, 1, 1, 0, 0, "slice < getNumSlices() && \"Specified slice OOB\""},
        {twiddled, 0, 0, 0, 1, 1, 1, 0, 1, 0,
         "mipmapLevel < getBaseNumMipmapLevels() && \"Specified mipmap level OOB\""},
        {planeless, 0, 0, 0, 1, 1, 1, 0, 0, 0, "plane < getNumPlanes() && \"Specified plane OOB\""},
        {twiddled, 0, 0, 0, 10, 1, 1, 0, 0, 39, "bytes_per_row >= used_bytes_per_row"},
        {pvrtc, 4, 0, 0, 12, 16, 1, 0, 0, 0,
         "(xoffset == 0 && yoffset == 0 && width == getViewLevelWidth(mipmapLevel) && height == "
         "getViewLevelHeight(mipmapLevel)) && \"PVRTC region is not the whole level\""},
        {pvrtc, 0, 0, 0, 16, 12, 1, 0, 0, 0,
         "(xoffset == 0 && yoffset == 0 && width == getViewLevelWidth(mipmapLevel) && height == "
         "getViewLevelHeight(mipmapLevel)) && \"PVRTC region is not the whole level\""},
        {shortRows, 2, 0, 0, 10, 1, 1, 0, 0, 0,
         "(xoffset + width) * bytes_per_element <= getStride(0) && \"Region row OOB\""},
        {fiveBytes, 0, 0, 0, 4, 4, 1, 0, 0, 0,
         "copy_routine != NULL && \"No copy routine for this pixel format, sample count and memory order\""},
    };
    for (const Case& c : cases) {
        for (bool write : {true, false}) {
            // All textures' memory is captured, not just the target's, so a write that lands in
            // another texture is noticed too.
            std::vector<std::vector<uint8_t>> before = memories;
            std::vector<uint8_t> caller = buffer;
            // The log is emptied before each call, so the count below covers this call alone.
            SysLogClear();
            testing::internal::CaptureStderr();
            if (write) c.texture->writeRegion(c.x, c.y, c.z, c.w, c.h, c.d, c.slice, c.level, caller.data(), c.rowBytes, 0);
            else c.texture->readRegion(c.x, c.y, c.z, c.w, c.h, c.d, c.slice, c.level, caller.data(), c.rowBytes, 0);
            const std::string err = testing::internal::GetCapturedStderr();
            // The stderr line already starts with the prefix "Tarn: ". The first two log entries
            // add it once more, the last two carry the line as it is, and all four keep the
            // newline at the end.
            const std::string line = std::string("Tarn: Texture read/write assertion failed: ") + c.condition + "\n";
            EXPECT_EQ(err, line);
            std::vector<SysLogEntry> logged;
            // Entries from other sources are dropped, and the order of the remaining ones is kept
            // because the checks below depend on it.
            for (const SysLogEntry& e : SysLogEntries())
                if (e.message.find("Texture read/write") != std::string::npos) logged.push_back(e);
            // This is an ASSERT because the lines below index entries 0 to 3 and would run past
            // the end of a shorter list.
            ASSERT_EQ(logged.size(), 4u) << c.condition;
            EXPECT_EQ(logged[0].level, SysLogLevel::Error);
            EXPECT_EQ(logged[0].message, "Tarn: " + line);
            EXPECT_EQ(logged[1].level, SysLogLevel::Info);
            EXPECT_EQ(logged[1].message, "Tarn: " + line);
            EXPECT_EQ(logged[2].level, SysLogLevel::Error);
            EXPECT_EQ(logged[2].message, line);
            EXPECT_EQ(logged[3].level, SysLogLevel::Info);
            EXPECT_EQ(logged[3].message, line);
            EXPECT_EQ(memories, before) << c.condition;
            EXPECT_EQ(caller, buffer) << c.condition;
        }
    }
}

TEST_F(TextureRegionCopyTest, RegionsInsideTheLevelPassAtTheirLimits)
{
    // A block level 10 texels wide accepts x + width up to 12; a cube array of 2 accepts slice 11.
    Texture* bc1 = backed(texture2D(130, 10, 10));
    auto cubeParams = texture2D(70, 16, 16);
    cubeParams.textureType = KLNTextureTypeCubeArray;
    cubeParams.arrayLength = 2;
    Texture* cube = backed(cubeParams);
    std::vector<uint8_t> bytes(4096, 0);
    // The limit is 10 rounded up to whole 4-texel blocks, which is 12. The first region covers all
    // of it. The second starts at texel 11, beyond the 10 real texels, and still passes because 11
    // + 1 = 12.
    EXPECT_TRUE(bc1->validateRegion(0, 0, 0, 12, 12, 1, 0, 0, bytes.data(), 0, 0));
    EXPECT_TRUE(bc1->validateRegion(11, 11, 0, 1, 1, 1, 0, 0, bytes.data(), 0, 0));
    // Two cubes of six faces give 12 slices, so 11 is the last valid index.
    EXPECT_TRUE(cube->validateRegion(0, 0, 0, 16, 16, 1, 11, 0, bytes.data(), 0, 0));
    // A 4-sample texture of a 4-byte format, region width 10: 160 bytes per row pass.
    auto msParams = texture2D(70, 16, 16);
    msParams.textureType = KLNTextureType2DMultisample;
    msParams.sampleCount = 4;
    // 10 texels x 4 samples x 4 bytes is 160, so the pitch equals the used bytes exactly. The
    // comparison has to accept equality.
    EXPECT_TRUE(backed(msParams)->validateRegion(0, 0, 0, 10, 1, 1, 0, 0, bytes.data(), 160, 0));
}

// ---------------------------------------------------------------------------------------------------------------
// The buffer probe

using TarnTest::GuardedPages;

// The buffer is placed so that it ends near the border between two pages, and the second page is
// then guarded. The probe must die when the described copy reaches that page and must survive when
// the copy ends exactly at the border.
TEST(TextureBufferProbe, TouchesEveryPageThatTheCopyWillTouch)
{
    // In this style the child process runs the test program again instead of continuing from a
    // plain fork, so it goes through the setup below itself before reaching the fatal call.
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    struct Case {
        const char* name;
        size_t bytesBeforeBoundary; // where the buffer starts, before the guarded page
        uint32_t width, height, depth; // 4-byte texels, packed pitches
        bool reachesGuardedPage;
    };
    // With 4-byte texels, 8 texels are 32 bytes: starting 16 before the border they cross it,
    // starting 32 before they stop at it. A 16 x 2 image is 128 bytes, so the second of two packed
    // images begins on the guarded page itself.
    const std::vector<Case> cases = {
        {"a row crossing the boundary", 16, 8, 1, 1, true},
        {"a row ending at the boundary", 32, 8, 1, 1, false},
        {"the second of two packed images", 128, 16, 2, 2, true},
        {"one image ending at the boundary", 128, 16, 2, 1, false},
    };
    for (const Case& c : cases) {
        GuardedPages pages;
        ASSERT_NE(pages.base, MAP_FAILED);
        uint8_t* bytes = pages.base + pages.page - c.bytesBeforeBoundary;
        // The same call has to pass while both pages are accessible. A death further down then
        // comes from the guarded page and not from the arguments.
        EXPECT_TRUE(tarnaAssertBufferIsValid(bytes, 0, 0, 4, c.width, c.height, 1, 1, c.depth)) << c.name;
        pages.guardSecondPage();
        if (c.reachesGuardedPage)
            EXPECT_DEATH(tarnaAssertBufferIsValid(bytes, 0, 0, 4, c.width, c.height, 1, 1, c.depth), "") << c.name;
        else
            EXPECT_TRUE(tarnaAssertBufferIsValid(bytes, 0, 0, 4, c.width, c.height, 1, 1, c.depth)) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Pitches of 0

TEST_F(TextureRegionCopyTest, PitchesOfZeroAdvanceByThePackedRowAndImage)
{
    auto p = texture2D(70, 8, 8);
    p.textureType = KLNTextureType3D;
    p.depth = 3;
    Texture* volume = backed(p);
    // Two depth slices of three rows of five texels, packed.
    const std::vector<uint8_t> packed = randomBytes(rng, 2 * 3 * 5 * 4);
    volume->writeRegion(1, 2, 1, 5, 3, 2, 0, 0, packed.data(), 0, 0);
    std::vector<uint8_t> back(packed.size(), 0);
    // Reading with explicit pitches of 20 and 60 bytes pins down what 0 meant in the write. Had
    // both calls used 0, the same wrong pitch in each direction would cancel out.
    volume->readRegion(1, 2, 1, 5, 3, 2, 0, 0, back.data(), 5 * 4, 3 * 5 * 4);
    EXPECT_EQ(back, packed);
    std::vector<uint8_t> backPacked(packed.size(), 0);
    // Now the read derives its own pitches, which is checked against data already known to be
    // placed properly.
    volume->readRegion(1, 2, 1, 5, 3, 2, 0, 0, backPacked.data(), 0, 0);
    EXPECT_EQ(backPacked, packed);

    Texture* planar = backed(texture2D(70, 16, 16));
    // Only the first 60 of the 120 random bytes are used here, one image of 3 rows x 5 texels x 4
    // bytes.
    planar->writeRegion(3, 3, 0, 5, 3, 1, 0, 0, packed.data(), 0, 0);
    std::vector<uint8_t> rows(3 * 5 * 4, 0);
    planar->readRegion(3, 3, 0, 5, 3, 1, 0, 0, rows.data(), 5 * 4, 0);
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), packed.begin()));
}

// ---------------------------------------------------------------------------------------------------------------
// Linear rows

TEST_F(TextureRegionCopyTest, LinearRowsOfBlocksMoveWholeBlocks)
{
    // A linear BC1 level 16 texels wide: 4 blocks of 8 bytes per row, 32 bytes between block rows.
    auto p = texture2D(130, 16, 16);
    p.bytesPerRow = 32;
    Texture* t = backed(p);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderLinear);
    // Texels (4, 4) to (11, 11) are blocks (1, 1) to (2, 2): two rows of two blocks, exactly 32 bytes.
    const std::vector<uint8_t> blocks = randomBytes(rng, 2 * 16);
    t->writeRegion(4, 4, 0, 8, 8, 1, 0, 0, blocks.data(), 16, 0);
    const std::vector<uint8_t>& memory = memories.back();
    for (size_t b = 0; b < memory.size(); ++b) {
        // Byte 40 is row 1, column 8 and must hold blocks[0]. Byte 87 is row 2, column 23 and must
        // hold blocks[31]. Everything else must still be zero, so the loop also catches writes
        // outside the region.
        const size_t row = b / 32, column = b % 32;
        const bool inRegion = (row == 1 || row == 2) && column >= 8 && column < 24;
        ASSERT_EQ(memory[b], inRegion ? blocks[(row - 1) * 16 + column - 8] : 0) << b;
    }
    std::vector<uint8_t> back(32, 0);
    t->readRegion(4, 4, 0, 8, 8, 1, 0, 0, back.data(), 16, 0);
    EXPECT_EQ(back, blocks);
}

TEST_F(TextureRegionCopyTest, LinearRowsOfMultisampleTexelsMoveEverySample)
{
    auto p = texture2D(70, 16, 4);
    p.textureType = KLNTextureType2DMultisample;
    p.sampleCount = 4;
    // 16 texels of 16 bytes each, since a texel holds four samples of 4 bytes.
    p.bytesPerRow = 16 * 16;
    Texture* t = backed(p);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderLinear);
    const std::vector<uint8_t> texels = randomBytes(rng, 10 * 16);
    t->writeRegion(2, 3, 0, 10, 1, 1, 0, 0, texels.data(), 160, 0);
    // Row 3 starts at 768 and texel 2 lies 32 bytes further, so the data must begin at byte 800.
    // Leaving the samples out of the element size would put it at the wrong column and copy a
    // quarter of it.
    EXPECT_EQ(std::memcmp(&memories.back()[3 * 256 + 2 * 16], texels.data(), 160), 0);
    std::vector<uint8_t> back(160, 0);
    t->readRegion(2, 3, 0, 10, 1, 1, 0, 0, back.data(), 0, 0);
    EXPECT_EQ(back, texels);
}

// ---------------------------------------------------------------------------------------------------------------
// Twiddled, page-tiled and tiled levels

TEST_F(TextureRegionCopyTest, TwiddledLevelsPlaceEveryElementAtItsMortonIndex)
{
    struct Case {
        const char* name;
        TextureGen4Params params;
        uint32_t slice, level;
    };
    // The cases vary what can go wrong in the index: a smaller mip level, larger elements, a later
    // slice, and block counts that are not powers of two, such as 36 x 20 texels in 4 x 4 blocks,
    // which is 9 x 5.
    auto mips = texture2D(70, 32, 16, 3);
    auto ms = texture2D(70, 16, 16);
    ms.textureType = KLNTextureType2DMultisample;
    ms.sampleCount = 4;
    auto cube = texture2D(20, 16, 16);
    cube.textureType = KLNTextureTypeCube;
    auto bc7 = texture2D(152, 36, 20);
    auto astc = texture2D(190, 30, 30); // 6 x 6 blocks
    astc.requestedOrder = kTarnMemoryOrderTwiddled;
    const std::vector<Case> cases = {
        {"level 0", mips, 0, 0}, {"level 2", mips, 0, 2},      {"4 samples", ms, 0, 0},
        {"cube face 5", cube, 5, 0}, {"BC7 blocks", bc7, 0, 0}, {"ASTC 6x6", astc, 0, 0},
    };
    for (const Case& c : cases) {
        Texture* t = backed(c.params);
        ASSERT_TRUE(t->valid) << c.name;
        // A tiled level would follow another layout and the reference offsets below would not
        // apply to it.
        ASSERT_FALSE(t->isLevelTiled(c.level)) << c.name;
        const uint32_t w = t->getViewLevelWidth(c.level), h = t->getViewLevelHeight(c.level);
        const uint32_t bw = t->blockWidth, bh = t->blockHeight, E = t->bytesPerElement(0);
        const uint32_t cols = uint32_t(divCeil(w, bw)), rows = uint32_t(divCeil(h, bh));
        const std::vector<uint8_t> linear = randomBytes(rng, uint64_t(cols) * rows * E);
        t->writeRegion(0, 0, 0, w, h, 1, c.slice, c.level, linear.data(), 0, 0);
        const uint8_t* level = t->getCPUPtr(c.slice, c.level, 0);
        // The memory is compared with the reference before anything is read back. A round trip
        // alone would also pass if write and read shared the same wrong layout.
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < cols; ++x)
                ASSERT_EQ(std::memcmp(level + twiddledOffset(*t, c.level, x, y), &linear[(uint64_t(y) * cols + x) * E], E), 0)
                    << c.name << " block " << x << "," << y;
        std::vector<uint8_t> back(linear.size(), 0);
        t->readRegion(0, 0, 0, w, h, 1, c.slice, c.level, back.data(), 0, 0);
        EXPECT_EQ(back, linear) << c.name;
    }
}

TEST_F(TextureRegionCopyTest, ViewLevelsAddTheViewsFirstLevel)
{
    auto p = texture2D(70, 64, 64, 5);
    p.baseLevel = 2;
    p.levelCount = 2;
    Texture* view = backed(p);
    const uint32_t texel = 0x12345678;
    view->writeRegion(3, 5, 0, 1, 1, 1, 0, 1, &texel, 4, 0); // level 3 of the texture, 8 x 8
    // The copy was given level 1, which the view's first level 2 turns into level 3. The check
    // names level 3 directly, because getCPUPtr and twiddledOffset are not relative to the view
    // here.
    EXPECT_EQ(std::memcmp(view->getCPUPtr(0, 3, 0) + twiddledOffset(*view, 3, 3, 5), &texel, 4), 0);
}

TEST_F(TextureRegionCopyTest, BlockRegionsOffTheBlockGridCopyTheBlocksTheyTouch)
{
    // Texels 3-5 of a BC1 level lie in block columns 0 and 1; the caller's buffer holds those two blocks.
    Texture* t = backed(texture2D(130, 16, 16));
    const std::vector<uint8_t> blocks = randomBytes(rng, 16);
    // The blocks touched run from 3 / 4 = 0 to 5 / 4 = 1. Dividing only the width, 3 texels
    // rounded up to one block, would miss the second column.
    t->writeRegion(3, 0, 0, 3, 4, 1, 0, 0, blocks.data(), 0, 0);
    const uint8_t* level = t->getCPUPtr(0, 0, 0);
    EXPECT_EQ(std::memcmp(level + twiddledOffset(*t, 0, 0, 0), &blocks[0], 8), 0);
    EXPECT_EQ(std::memcmp(level + twiddledOffset(*t, 0, 1, 0), &blocks[8], 8), 0);
    std::vector<uint8_t> back(16, 0);
    t->readRegion(3, 0, 0, 3, 4, 1, 0, 0, back.data(), 0, 0);
    EXPECT_EQ(back, blocks);
}

TEST_F(TextureRegionCopyTest, PVRTCLevelsCopyAsWholeLevels)
{
    Texture* t = backed(texture2D(162, 16, 16));
    std::vector<uint64_t> blocks(16);
    // Distinct values starting at 100 identify each block, and none can be mistaken for the zero
    // fill.
    std::iota(blocks.begin(), blocks.end(), 100ull);
    t->writeRegion(0, 0, 0, 16, 16, 1, 0, 0, blocks.data(), 0, 0);
    const uint64_t* level = reinterpret_cast<const uint64_t*>(t->getCPUPtr(0, 0, 0));
    // Position of each of the caller's blocks in the level. Each entry swaps the two bits within
    // each bit pair of its index: 6 is 01 10 in binary and becomes 10 01, which is 9. The caller's
    // blocks are thus in a Morton order with the two axes exchanged, not in rows.
    const uint64_t twiddledOf[16] = {0, 2, 1, 3, 8, 10, 9, 11, 4, 6, 5, 7, 12, 14, 13, 15};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(level[twiddledOf[i]], blocks[i]) << i;
    std::vector<uint64_t> back(16, 0);
    t->readRegion(0, 0, 0, 16, 16, 1, 0, 0, back.data(), 0, 0);
    EXPECT_EQ(back, blocks);
}

TEST_F(TextureRegionCopyTest, PageTiledLevelsFollowTheTexturesRecord)
{
    struct Case {
        uint64_t pixelFormat;
        uint32_t width, height;
    };
    for (const Case& c : std::vector<Case>{{70, 100, 70}, {10, 300, 150}, {110, 40, 200}}) {
        auto p = texture2D(c.pixelFormat, c.width, c.height);
        p.requestedOrder = kTarnMemoryOrderTwiddled;
        p.allowNPOT = true;
        Texture* t = backed(p);
        const tarnsTwiddledBlockInfo* record = t->blockInfoForPlane(0);
        // A null record would mean that the level is not page-tiled, and the reference below is
        // built from the record.
        ASSERT_NE(record, nullptr) << c.pixelFormat;
        const uint32_t E = t->bytesPerElement(0);
        // A page of 2^T elements: the block layout gives the width floor(T / 2) bits, the 16 KiB tiles of memory
        // order 2 (and sparse page tables) ceil(T / 2). They differ for odd T, here for 8-byte elements.
        const uint32_t T = TarnTest::bitsFor(16384 / E);
        // For 8-byte elements a page holds 2048 of them, so T is 11: the page is 32 wide and 64
        // high, while the GPU tile checked below is 64 x 32. With 4-byte elements T is 12 and both
        // are 64 x 64, so mixing them up would go unnoticed.
        EXPECT_EQ(record->tileWidthLog2, T / 2) << c.pixelFormat;
        EXPECT_EQ(record->tileHeightLog2, T - T / 2) << c.pixelFormat;
        uint32_t gpuTileW = 0, gpuTileH = 0;
        ASSERT_TRUE(tarnsGPUTileForBits(E * 8, gpuTileW, gpuTileH));
        EXPECT_EQ(gpuTileW, 1u << (T - T / 2)) << c.pixelFormat;
        EXPECT_EQ(gpuTileH, 1u << (T / 2)) << c.pixelFormat;
        const uint32_t aw = uint32_t(nextPow2(t->getAddressingBaseLevelWidthInBlocks(0)));
        const uint32_t ah = uint32_t(nextPow2(t->getAddressingBaseLevelHeightInBlocks(0)));
        const TarnTest::RefPageTiles tiles = TarnTest::refPageTiles(*record, c.width, c.height, aw, ah);
        // The region starts and ends away from the edges. For 100 x 70 it begins at (33, 17) and
        // is 66 x 51, so it ends at column 98 and row 67 and crosses the page borders at 64 in
        // both directions.
        const uint32_t x = c.width / 3, y = c.height / 4, w = c.width - x - 1, h = c.height - y - 2;
        const std::vector<uint8_t> linear = randomBytes(rng, uint64_t(w) * h * E);
        t->writeRegion(x, y, 0, w, h, 1, 0, 0, linear.data(), 0, 0);
        const uint8_t* level = t->getCPUPtr(0, 0, 0);
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i)
                ASSERT_EQ(std::memcmp(level + TarnTest::refPageTiledOffset(tiles, x + i, y + j, E),
                                      &linear[(uint64_t(j) * w + i) * E], E),
                          0)
                    << c.pixelFormat << " at " << x + i << "," << y + j;
        std::vector<uint8_t> back(linear.size(), 0);
        t->readRegion(x, y, 0, w, h, 1, 0, 0, back.data(), 0, 0);
        EXPECT_EQ(back, linear) << c.pixelFormat;
    }
}

TEST_F(TextureRegionCopyTest, TiledLevelsPlaceBlocksInTheirTiles)
{
    struct Case {
        uint64_t pixelFormat;
        uint32_t width, height;
    };
    // 4-byte texels (64 x 64 tiles), 2-byte texels (128 x 64 tiles), BC1 blocks (64 x 32-block tiles).
    for (const Case& c : std::vector<Case>{{70, 200, 130}, {20, 260, 70}, {130, 520, 260}}) {
        Texture* t = backed(texture2D(c.pixelFormat, c.width, c.height));
        ASSERT_TRUE(t->isLevelTiled(0)) << c.pixelFormat;
        uint32_t tw = 0, th = 0;
        ASSERT_TRUE(tarnsGPUTileForBits(t->bytesPerElement(0) * 8, tw, th));
        const uint32_t bw = t->blockWidth, bh = t->blockHeight, E = t->bytesPerElement(0);
        // Partly filled tiles count as whole ones: 200 texels need 4 tiles of 64, and 520 BC1
        // texels are 130 blocks and need 3.
        const uint64_t tilesPerRow = divCeil(divCeil(c.width, bw), tw);
        // The start is aligned to blocks but not to tiles, and the last block column is left out,
        // so the first and last tiles of a row are copied only in part.
        const uint32_t x = 5 * bw, y = 3 * bh, w = c.width - x - bw, h = c.height - y;
        const uint32_t cols = uint32_t(divCeil(w, bw)), rows = uint32_t(divCeil(h, bh));
        const std::vector<uint8_t> linear = randomBytes(rng, uint64_t(cols) * rows * E);
        t->writeRegion(x, y, 0, w, h, 1, 0, 0, linear.data(), 0, 0);
        const uint8_t* level = t->getCPUPtr(0, 0, 0);
        for (uint32_t j = 0; j < rows; ++j)
            for (uint32_t i = 0; i < cols; ++i) {
                const uint64_t bx = x / bw + i, by = y / bh + j;
                // Tiles follow each other in rows of 16 KiB units, with Morton order inside each.
                // For 4-byte texels at 200 wide, block (70, 65) is in tile (1, 1), which starts at
                // (1 * 4 + 1) * 16384 = 81920, and sits at (6, 1) within it.
                const uint64_t offset = ((by / th) * tilesPerRow + bx / tw) * 16384 +
                                        refMorton(bx % tw, by % th, TarnTest::bitsFor(tw), TarnTest::bitsFor(th)) * E;
                ASSERT_EQ(std::memcmp(level + offset, &linear[(uint64_t(j) * cols + i) * E], E), 0)
                    << c.pixelFormat << " block " << bx << "," << by;
            }
        std::vector<uint8_t> back(linear.size(), 0);
        t->readRegion(x, y, 0, w, h, 1, 0, 0, back.data(), 0, 0);
        EXPECT_EQ(back, linear) << c.pixelFormat;
    }
}

TEST_F(TextureRegionCopyTest, VolumeLevelsPlaceDepthSlicesOneMipChainApart)
{
    struct Case {
        const char* name;
        uint64_t pixelFormat;
        uint32_t width, height;
        bool tiled;
    };
    const std::vector<Case> cases = {{"tiled 4-byte", 70, 64, 64, true},
                                     {"twiddled 4-byte", 70, 16, 8, false},
                                     // ETC2 blocks are copied as blocks, never as texels of their byte size.
                                     {"ETC2 blocks", 180, 16, 16, false}};
    for (const Case& c : cases) {
        auto p = texture2D(c.pixelFormat, c.width, c.height);
        p.textureType = KLNTextureType3D;
        p.depth = 4;
        Texture* t = backed(p);
        ASSERT_EQ(t->isLevelTiled(0), c.tiled) << c.name;
        const uint32_t bw = t->blockWidth, bh = t->blockHeight, E = t->bytesPerElement(0);
        const uint32_t cols = c.width / bw, rows = c.height / bh;
        // Used below as the distance in bytes from one depth slice to the next.
        const uint64_t sliceBytes = t->getMipmapSize<1>(0);
        // Depth slices 1 and 2, exactly the bytes of the whole region.
        const std::vector<uint8_t> linear = randomBytes(rng, 2ull * cols * rows * E);
        t->writeRegion(0, 0, 1, c.width, c.height, 2, 0, 0, linear.data(), 0, 0);
        const uint8_t* base = t->getCPUPtr(0, 0, 0);
        // These starting values are only placeholders; the offsets below use the tile size for the
        // tiled case alone.
        uint32_t tw = cols, th = rows;
        if (c.tiled) tarnsGPUTileForBits(E * 8, tw, th);
        for (uint32_t k = 0; k < 2; ++k)
            for (uint32_t j = 0; j < rows; ++j)
                for (uint32_t i = 0; i < cols; ++i) {
                    const uint64_t inLevel = c.tiled ? refMorton(i % tw, j % th, TarnTest::bitsFor(tw), TarnTest::bitsFor(th)) * E +
                                                           ((j / th) * divCeil(cols, tw) + i / tw) * 16384
                                                     : twiddledOffset(*t, 0, i, j);
                    // The region starts at z = 1, so its first image belongs one slice distance
                    // past the base.
                    ASSERT_EQ(std::memcmp(base + (1 + k) * sliceBytes + inLevel,
                                          &linear[((uint64_t(k) * rows + j) * cols + i) * E], E),
                              0)
                        << c.name << " slice " << 1 + k << " block " << i << "," << j;
                }
        // A copy that ignored the z offset would have put its first image here.
        for (uint64_t b = 0; b < sliceBytes; ++b) ASSERT_EQ(base[b], 0) << c.name << ": depth slice 0 untouched";
        std::vector<uint8_t> back(linear.size(), 0);
        t->readRegion(0, 0, 1, c.width, c.height, 2, 0, 0, back.data(), 0, 0);
        EXPECT_EQ(back, linear) << c.name;
    }
}

TEST_F(TextureRegionCopyTest, CompressedLevelsGoToTheCompressedDispatch)
{
    auto p = texture2D(70, 64, 64);
    p.usage = KLNTextureUsageShaderRead;
    p.compressionSettings = TarnTextureCompressionSettings::kForceCompression;
    Texture* t = backed(p);
    ASSERT_TRUE(t->isLevelCompressed(0));
    const std::vector<uint8_t> linear = randomBytes(rng, 16 * 16 * 4);
    testing::internal::CaptureStderr();
    t->writeRegion(0, 0, 0, 16, 16, 1, 0, 0, linear.data(), 0, 0);
    // The fill of 0x33 differs from the zeroed texture memory, so a read that copied anything
    // would show in the buffer.
    std::vector<uint8_t> back(linear.size(), 0x33);
    t->readRegion(0, 0, 0, 16, 16, 1, 0, 0, back.data(), 0, 0);
    // The silence matters: a refused region would have printed an assertion line, so this shows
    // that the region was accepted and that nothing was reported afterwards.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Until the codec's region routines exist no routine serves the level: nothing is copied either way.
    EXPECT_EQ(std::count(memories.back().begin(), memories.back().end(), 0), long(memories.back().size()));
    EXPECT_EQ(back, std::vector<uint8_t>(linear.size(), 0x33));
}

// ---------------------------------------------------------------------------------------------------------------
// Interchange-tiled shared surfaces

TEST_F(TextureRegionCopyTest, InterchangeCopiesAddressTheRequestedSliceAndStayInsideTheCallersBuffer)
{
    // 131072 bytes hold two slices of 65536. The surface owns the memory that the texture uses,
    // which is why this test calls make() instead of backed(), and it is declared first so that it
    // outlives the texture.
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 17, 1);
    s->sliceCount = 2;
    PlinthPlane& plane = s->planes[0];
    plane.width = 64;
    plane.height = 64;
    plane.addressFormat = 5;
    plane.compressedTileWidth = plane.compressedTileHeight = 16;
    plane.widthInCompressedTiles = plane.heightInCompressedTiles = 4;
    // A tile of 16 x 16 texels of 4 bytes is 1024 bytes, so the 4 x 4 tiles fill 16384 bytes. The
    // slices still start 65536 apart, so a slice address computed from the tile data size alone
    // would be wrong.
    plane.bytesPerTileData = 1024;
    plane.sliceDataOffsets = {0, 65536};
    auto p = texture2D(70, 64, 64);
    p.textureType = KLNTextureType2DArray;
    p.arrayLength = 2;
    p.plinth = s.get();
    auto t = make(p);
    ASSERT_TRUE(t->valid);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderInterchange);
    // The texture is given the address of slice 0. Reaching slice 1 is left to the copy itself.
    t->cpuAddress = PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(s.get(), 0, 0);

    // A region off the 8 x 4 subblock grid, into a buffer of exactly its size.
    const uint32_t x = 5, y = 3, w = 29, h = 22;
    const std::vector<uint8_t> linear = randomBytes(rng, uint64_t(w) * h * 4);
    t->writeRegion(x, y, 0, w, h, 1, 1, 0, linear.data(), 0, 0);
    const uint8_t* slice1 = s->storage() + 65536;
    for (uint32_t j = 0; j < h; ++j)
        for (uint32_t i = 0; i < w; ++i) {
            const uint64_t px = x + i, py = y + j;
            // Tiles run in rows of 4, and each tile has 2 columns and 4 rows of 128-byte
            // subblocks. Texel (26, 22) is in tile (1, 1) at 5 * 1024 = 5120, and in subblock
            // column 1, row 1, which adds 3 * 128 = 384. The Morton index of (2, 2) then places it
            // inside the subblock.
            const uint64_t offset = ((py / 16) * 4 + px / 16) * 1024 + ((py % 16) / 4 * 2 + (px % 16) / 8) * 128 +
                                    refMorton(px % 8, py % 4, 3, 2) * 4;
            ASSERT_EQ(std::memcmp(slice1 + offset, &linear[(uint64_t(j) * w + i) * 4], 4), 0) << px << "," << py;
        }
    EXPECT_EQ(std::count(s->storage(), s->storage() + 65536, 0), 65536) << "slice 0 untouched";
    std::vector<uint8_t> back(linear.size(), 0);
    t->readRegion(x, y, 0, w, h, 1, 1, 0, back.data(), 0, 0);
    EXPECT_EQ(back, linear);
}

} // namespace
