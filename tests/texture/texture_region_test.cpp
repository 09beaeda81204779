/*
 * Checks copies of texture regions: how rows are addressed in linear memory, which regions are
 * refused, and that a plinth surface is locked while its bytes move. Textures come from the
 * fixture's make(), which ties them to an in-memory device context. Tests that move real bytes
 * point cpuAddress at host memory first, while those that call just validateRegion leave it alone.
 * Failed copies are seen through standard error, so that stream is captured around calls expected
 * to fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "platform/plinth/plinth.h"
#include "texture_test_support.h"

using namespace Tarn;
using TarnTest::texture2D;
using TarnTest::TextureDeviceFixture;

namespace {

class TextureRegion : public ::testing::Test, public TextureDeviceFixture {
protected:
    // Backs the texture with rowBytes * h zeroed bytes, so a nonzero byte later must come from a
    // write. The texture points into the fixture's vector without owning it; a second call
    // reassigns that vector and may leave the earlier texture's cpuAddress dangling.
    std::unique_ptr<HAL300::Texture> linear(uint32_t w, uint32_t h, uint64_t rowBytes)
    {
        auto p = texture2D(70, w, h);
        p.bytesPerRow = rowBytes;
        auto t = make(p);
        memory.assign(rowBytes * h, 0);
        t->cpuAddress = memory.data();
        return t;
    }
    std::vector<uint8_t> memory;
};

// A refused region reports itself on standard error; keep the report out of the test output.
bool refused(const Texture& t, uint32_t w, uint32_t h, uint32_t slice, uint32_t level, const void* bytes,
             uint64_t rowBytes)
{
    // Google Test allows one capture of standard error at a time, so don't call this while another
    // is open. Both the false result and the printed prefix are required.
    testing::internal::CaptureStderr();
    const bool ok = t.validateRegion(0, 0, 0, w, h, 1, slice, level, bytes, rowBytes, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    return !ok && err.find("Tarn: Texture read/write assertion failed: ") != std::string::npos;
}

TEST_F(TextureRegion, LinearRowsRoundTrip)
{
    // A row of 16 texels uses 64 of the 128 bytes, so mistaking row width for stride would land in
    // the wrong row.
    auto t = linear(16, 8, 128);
    std::vector<uint8_t> in(5 * 3 * 4);
    std::iota(in.begin(), in.end(), 1);
    t->writeRegion(2, 4, 0, 5, 3, 1, 0, 0, in.data(), 20, 0);
    // The region starts at row 4, column 2: 4 * 128 + 2 * 4 = 520. Its last byte is in row 6, at
    // 768 + 8 + 19 = 795, and holds the sixtieth source value.
    EXPECT_EQ(memory[4 * 128 + 2 * 4], 1);
    EXPECT_EQ(memory[6 * 128 + 2 * 4 + 19], 60);
    EXPECT_EQ(memory[4 * 128 + 2 * 4 - 1], 0) << "bytes before the region are untouched";
    EXPECT_EQ(memory[4 * 128 + 7 * 4], 0) << "bytes after the region are untouched";
    std::vector<uint8_t> out(in.size(), 0);
    t->readRegion(2, 4, 0, 5, 3, 1, 0, 0, out.data(), 20, 0);
    EXPECT_EQ(out, in);
}

TEST_F(TextureRegion, InvalidRegionsAreReportedAndNothingIsCopied)
{
    auto t = linear(16, 8, 64);
    // The source is nonzero and the texture memory zero, so a single copied byte would show in the
    // final scan.
    std::vector<uint8_t> buffer(4096, 0xab);
    struct Case {
        uint32_t x, y, z, w, h, d, slice, level;
        uint64_t rowBytes;
        const char* message;
    };
    // Limits are those of a 16 x 8 texture with one slice and one level: x 10 plus width 7 reaches
    // 17, y 5 plus height 4 reaches 9. In the last case 10 texels need 40 bytes, one more than
    // given.
    const std::vector<Case> cases = {
        {0, 0, 0, 0, 1, 1, 0, 0, 0, "width > 0"},
        {0, 0, 0, 1, 0, 1, 0, 0, 0, "height > 0"},
        {0, 0, 0, 1, 1, 0, 0, 0, 0, "depth > 0"},
        {10, 0, 0, 7, 1, 1, 0, 0, 0, "Region width OOB"},
        {0xffffffffu, 0, 0, 2, 1, 1, 0, 0, 0, "Region width OOB"}, // a sum that wraps in 32 bits
        {0, 5, 0, 1, 4, 1, 0, 0, 0, "Region height OOB"},
        {0, 0, 1, 1, 1, 1, 0, 0, 0, "Region depth OOB"},
        {0, 0, 0, 1, 1, 1, 1, 0, 0, "Specified slice OOB"},
        {0, 0, 0, 1, 1, 1, 0, 1, 0, "Specified mipmap level OOB"},
        {0, 0, 0, 10, 1, 1, 0, 0, 39, "bytes_per_row >= used_bytes_per_row"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        t->writeRegion(c.x, c.y, c.z, c.w, c.h, c.d, c.slice, c.level, buffer.data(), c.rowBytes, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Tarn: Texture read/write assertion failed: "), std::string::npos) << c.message;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    for (uint8_t b : memory) ASSERT_EQ(b, 0);
    testing::internal::CaptureStderr();
    // The region itself is valid here, leaving the null pointer as the reason for refusal.
    t->readRegion(0, 0, 0, 1, 1, 1, 0, 0, nullptr, 0, 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bytes != NULL"), std::string::npos);
}

TEST_F(TextureRegion, CubeSlicesAndBlockRounding)
{
    auto p = texture2D(70, 16, 16);
    p.textureType = KLNTextureTypeCubeArray;
    p.arrayLength = 2;
    auto cube = make(p);
    std::vector<uint8_t> bytes(64);
    // Two cubes have 2 * 6 = 12 faces, so slice 11 is the last one and 12 is refused.
    EXPECT_TRUE(cube->validateRegion(0, 0, 0, 1, 1, 1, 11, 0, bytes.data(), 0, 0));
    EXPECT_TRUE(refused(*cube, 1, 1, 12, 0, bytes.data(), 0));

    // A 10 x 10 BC1 level accepts regions up to 12 x 12 (whole blocks).
    auto bc = make(texture2D(130, 10, 10));
    // 12 x 12 texels are 3 x 3 blocks of 8 bytes.
    std::vector<uint8_t> blocks(9 * 8);
    EXPECT_TRUE(bc->validateRegion(0, 0, 0, 12, 12, 1, 0, 0, blocks.data(), 0, 0));
    EXPECT_TRUE(refused(*bc, 13, 12, 0, 0, blocks.data(), 0));

    // A 4-sample texture moves all samples of a texel: 10 texels of 4 x 4 bytes need 160 bytes per row.
    auto msp = texture2D(70, 16, 16);
    msp.textureType = KLNTextureType2DMultisample;
    msp.sampleCount = 4;
    auto ms = make(msp);
    std::vector<uint8_t> samples(160);
    EXPECT_TRUE(ms->validateRegion(0, 0, 0, 10, 1, 1, 0, 0, samples.data(), 160, 0));
    // 40 bytes would hold ten texels of one sample each, so refusal shows that samples are
    // counted.
    EXPECT_TRUE(refused(*ms, 10, 1, 0, 0, samples.data(), 40));
}

TEST_F(TextureRegion, ViewLevelsAreRelativeToTheView)
{
    auto p = texture2D(70, 64, 64, 4);
    p.baseLevel = 2;
    p.levelCount = 2;
    auto view = make(p);
    std::vector<uint8_t> bytes(16 * 16 * 4);
    // Level 1 of the view is level 3 (8 x 8) of the texture.
    EXPECT_TRUE(view->validateRegion(0, 0, 0, 8, 8, 1, 0, 1, bytes.data(), 0, 0));
    // A width of 9 would fit level 0 of the view (16 x 16), so this fails just because level 1 is
    // measured.
    EXPECT_TRUE(refused(*view, 9, 8, 0, 1, bytes.data(), 0));
    EXPECT_TRUE(refused(*view, 1, 1, 0, 2, bytes.data(), 0));
}

TEST_F(TextureRegion, SharedSurfaceIsLockedAroundTheCopy)
{
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 16, 1);
    s->planes[0] = {.width = 16, .height = 16, .bytesPerRow = 64, .offset = 0};
    auto p = texture2D(70, 16, 16);
    p.plinth = s.get();
    p.bytesPerRow = 64;
    auto t = make(p);
    t->cpuAddress = PlinthGetBaseAddressOfPlane(s.get(), 0);
    // The lambda below captures nothing, so it can reach these only as statics. They are assigned
    // separately because a static's initializer would not run again if the test were repeated in
    // one process.
    static PlinthSurface* surface;
    static int depthDuringCopy;
    surface = s.get();
    depthDuringCopy = -1;
    const uint32_t value = 0x11223344;
    t->writeRegion(3, 2, 0, 1, 1, 1, 0, 0, &value, 4, 0);
    EXPECT_EQ(std::memcmp(s->storage() + 2 * 64 + 12, &value, 4), 0);
    EXPECT_EQ(s->planeLockDepth(0), 0);
    EXPECT_EQ(s->lastLockOptions(), 0u);
    uint32_t back = 0;
    t->readRegion(3, 2, 0, 1, 1, 1, 0, 0, &back, 4, 0);
    EXPECT_EQ(back, value);
    EXPECT_EQ(s->lastLockOptions(), kPlinthLockReadOnly);

    s->planes[0].addressFormat = 3;
    auto tiled = make(p);
    // The substitute routine moves no bytes and just notes the lock depth in mid-copy. The
    // starting value of -1 would remain if it were never called. The previous routine is put back
    // afterwards, or later tests would run with this one.
    TextureRegionCopyRoutine previous = tarnsSetTextureRegionCopyRoutine(
        [](const TextureRegionCopy&) { depthDuringCopy = surface->planeLockDepth(0); });
    tiled->writeRegion(0, 0, 0, 1, 1, 1, 0, 0, &value, 4, 0);
    tarnsSetTextureRegionCopyRoutine(previous);
    EXPECT_EQ(depthDuringCopy, 1);
    EXPECT_EQ(s->planeLockDepth(0), 0);
}

} // namespace
