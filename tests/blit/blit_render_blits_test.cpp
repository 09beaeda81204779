// Render blits: the words a render blit computes, pinned by hand: the fragment key's blit words, the
// driver words of a described blit, the sampler, the primitive block, the rectangle's vertex and
// varying words and the block header word.
#include "blit/tarna_blit_render_blits.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "device/tarn_sampler.h"

namespace TarnTest {
namespace {

TEST(RenderBlitWordsTest, TheBlitWordsOfTheFragmentKey)
{
    Tarn::Blit3DConfig fill;
    fill.type = Tarn::Blit3DConfig::kFill;
    // Both values carry one bit more than their fields hold: unmasked, 0x14 << 4 would also set
    // bit 8 and 0x33 << 13 would also set bit 18.
    fill.sampleCount = 0x14;  // low four bits
    fill.formatCode = 0x33;   // low five bits
    fill.firstFlag = 1;
    fill.fourthFlag = 1;
    // 2 | 4 << 4 | fourth << 9 | first << 10 | 0x13 << 13
    EXPECT_EQ(Tarn::render3DBlitWord(fill), 0x26642u);
    Tarn::Blit3DConfig other;
    other.type = Tarn::Blit3DConfig::kBufferToTexture;
    other.sampleCount = 2;
    other.secondFlag = 1;
    other.thirdFlag = 1;
    // 4 | 2 << 4 | 1 << 11 | 1 << 12: the second and third flags fill the two bits between the
    // first flag and the format code, which stays zero.
    EXPECT_EQ(Tarn::render3DBlitWord(other), 0x1824u);
    EXPECT_EQ(Tarn::renderTextureBlitWord(true, 0x14), 0x140u);
    // The sample count starts at bit 4 as in the 3D word, but no type sits in the low four bits.
    EXPECT_EQ(Tarn::renderTextureBlitWord(false, 1), 0x10u);
}

TEST(RenderBlitWordsTest, TheDriverWordsOfADescribedBlit)
{
    Tarn::Blit3DConfig c;
    c.textureX = 0x12345;  // 16 bits kept
    c.textureY = 7;
    c.regionWidth = 10;
    c.regionHeight = 20;
    c.rowLengthPerSample = 30;
    c.bufferRowTexels = 40;
    c.extraWord = 50;
    c.bufferBytesPerRow = 99;  // not read
    // The writer fills three words; the pattern in the fourth shows that a longer span is left
    // alone past them.
    std::vector<uint64_t> driver(4, 0xEEEEEEEEEEEEEEEEull);
    Tarn::writeBlit3DDriverWords(c, driver);
    // Low half first: x in bits 0 to 15 (0x12345 becomes 0x2345), y = 7 from bit 16, then the
    // width 10 in the high half. Without the cut, the extra bit of x would run into y. The next
    // two words each pair two 32-bit values the same way: height 20 under row length 30, then 40
    // under 50.
    EXPECT_EQ(driver[0], 0x0000000A00072345ull);
    EXPECT_EQ(driver[1], 0x0000001E00000014ull);
    EXPECT_EQ(driver[2], 0x0000003200000028ull);
    EXPECT_EQ(driver[3], 0xEEEEEEEEEEEEEEEEull);
}

TEST(RenderBlitWordsTest, TheSamplerFiltersOnlyWhenAsked)
{
    using L = Tarn::SamplerStateLayout;
    for (const bool filtered : {false, true}) {
        Tarn::SamplerStateRecord r;
        const uint64_t word = Tarn::renderBlitSamplerWord(filtered);
        // The word is read back through the sampler layout, so a field that moves there but not in
        // the word's builder fails here.
        std::memcpy(r.bytes, &word, 8);
        EXPECT_EQ(r.get(L::minFilter), filtered ? 1u : 0u) << filtered;
        EXPECT_EQ(r.get(L::magFilter), filtered ? 1u : 0u) << filtered;
        EXPECT_EQ(r.get(L::mipFilter), 1u) << filtered;  // nearest mip filtering
        EXPECT_EQ(r.get(L::unnormalized), 0u) << filtered;
        EXPECT_EQ(r.get(L::lodMin), 0u) << filtered;
        EXPECT_EQ(r.get(L::lodMax), 960u) << filtered;  // the largest finite float, clamped
    }
}

TEST(RenderBlitWordsTest, ThePrimitiveBlockWordsOfBothRenderBlits)
{
    struct Row {
        bool coordinates;
        uint32_t samples;
        uint32_t layout, count;
        uint64_t bytes;  // the block without its 40 position bytes: 188 and 116 with them
    };
    const Row rows[] = {{true, 4, 0x00600014, 0x14388, 148}, {false, 1, 0x00200004, 0x4388, 76}};
    for (const Row& row : rows) {
        const Tarn::ISPPFEncoderGen2::PrimitiveBlock b =
            Tarn::renderBlitPrimitiveBlock({1, 2, 3, 4, 5}, 0xFFFFFFFF, 0xFFFFFFFF, row.coordinates, row.samples);
        // The order here must match that of the expected words below, where optionalB comes before
        // optionalA. The five state words pass through unchanged, and only the layout and count
        // words differ between the rows.
        const uint32_t got[19] = {b.stateWords[0], b.stateWords[1], b.stateWords[2], b.stateWords[3], b.stateWord4,
                                  b.blockFlags, b.stateWord6, b.optionalB, b.optionalA, b.optionalC,
                                  b.optionalD[0], b.optionalD[1], b.optionalD[2], b.optionalD[3], b.optionalE,
                                  b.vertexLayout, b.stateWord16, b.vertexCountWord, b.triangleCount};
        const uint32_t want[19] = {1, 2, 3, 4, 5, 0xE2640200, 0x07200F00, 0x07200F00, 0x0E000000, 0x0E000000,
                                   0, 0, 0, 0, 0x1FFFF, row.layout, 0x88888888, row.count, 2};
        for (int i = 0; i < 19; ++i) EXPECT_EQ(got[i], want[i]) << "word " << i << " coordinates " << row.coordinates;
        EXPECT_EQ(b.byteSize(), row.bytes) << row.coordinates;
    }
}

TEST(RenderBlitWordsTest, TheRectangleVerticesAreBiasedFixedPointInVertexOrder)
{
    // (3, 5) to (19, 13): P(3) = 0x200300, P(5) = 0x200500, P(19) = 0x201300, P(13) = 0x200D00.
    uint8_t bytes[44];
    std::memset(bytes, 0xCC, sizeof bytes);
    ASSERT_TRUE(Tarn::writeRenderBlitPositions({bytes, 40}, 3, 5, 19, 13));
    uint32_t w[10];
    std::memcpy(w, bytes, sizeof w);
    // Each vertex takes 10 bytes: x and y as 24-bit little-endian values, then four zero bytes.
    // The second vertex therefore starts in the middle of the third word, whose top byte 0x03 is
    // the middle byte of P(3). The order is (3, 5), (3, 13), (19, 5), (19, 13), the same corner
    // order as the varyings.
    const uint32_t want[10] = {0x00200300, 0x00002005, 0x03000000, 0x200D0020, 0,
                               0x00201300, 0x00002005, 0x13000000, 0x200D0020, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(w[i], want[i]) << i;
    EXPECT_EQ(bytes[40], 0xCCu);
    EXPECT_FALSE(Tarn::writeRenderBlitPositions({bytes, 39}, 0, 0, 1, 1));
    EXPECT_EQ(Tarn::renderBlitCoordinate(0), 0x200000u);
}

TEST(RenderBlitWordsTest, TheVaryingsAreRotatedFloatsPerVertex)
{
    // Rotating left by one moves the sign to bit 0: 1.0f is 0x3F800000 and becomes 0x7F000000,
    // while -0.5f is 0xBF000000 and becomes 0x7E000001.
    EXPECT_EQ(Tarn::renderBlitVarying(1.0f), 0x7F000000u);
    EXPECT_EQ(Tarn::renderBlitVarying(-0.5f), 0x7E000001u);
    const Tarn::RenderBlitTextureCoordinates t{0.25f, 0.5f, 0.75f, 1.0f, 0.5f};
    std::vector<uint32_t> area(20, 0xDDDDDDDD);
    ASSERT_TRUE(Tarn::writeRenderBlitVaryings(area, 5, &t));
    // Per vertex: 1.0, u, v, the last member of the coordinates (0.5), 1.0.
    const uint32_t want[20] = {
        0x7F000000, 0x7D000000, 0x7E000000, 0x7E000000, 0x7F000000,  // (uA, vA)
        0x7F000000, 0x7D000000, 0x7F000000, 0x7E000000, 0x7F000000,  // (uA, vB)
        0x7F000000, 0x7E800000, 0x7E000000, 0x7E000000, 0x7F000000,  // (uB, vA)
        0x7F000000, 0x7E800000, 0x7F000000, 0x7E000000, 0x7F000000,  // (uB, vB)
    };
    for (int i = 0; i < 20; ++i) EXPECT_EQ(area[i], want[i]) << i;
    // The depth-only form writes one word per vertex at the stride.
    std::vector<uint32_t> depth(7, 0);
    ASSERT_TRUE(Tarn::writeRenderBlitVaryings(depth, 2, nullptr));
    EXPECT_EQ(depth, (std::vector<uint32_t>{0x7F000000, 0, 0x7F000000, 0, 0x7F000000, 0, 0x7F000000}));
    // The last vertex needs only its own word, not a full stride: 3 * 2 + 1 = 7 words are enough
    // and 6 are refused.
    EXPECT_FALSE(Tarn::writeRenderBlitVaryings({depth.data(), 6}, 2, nullptr));
    // Refused for the stride, not the size: a vertex with coordinates has five words, so at a
    // stride of 4 neighbours would overlap.
    EXPECT_FALSE(Tarn::writeRenderBlitVaryings(area, 4, &t));
}

TEST(RenderBlitWordsTest, TheHeaderWordGetsItsSelectorsAndKeepsTheRest)
{
    EXPECT_EQ(Tarn::renderBlitHeaderWord(0), 0x0000414243424140ull);
    // In each of the low six bytes the lower seven bits are replaced by a selector from 0x40 to
    // 0x43 and the top bit is kept, so 0xFF becomes 0xC0 in the lowest byte. The upper 16 bits
    // pass through.
    EXPECT_EQ(Tarn::renderBlitHeaderWord(0x1234FFFFFFFFFFFFull), 0x1234C1C2C3C2C1C0ull);
}

}  // namespace
}  // namespace TarnTest
