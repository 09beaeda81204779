#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "isa/isp_primitive_block.h"

namespace Tarn::ISPPFEncoderGen2 {
namespace {

using Entry = std::pair<uint64_t, uint64_t>;

// Three 16-byte vertices, two fill words, one triangle, no optional words.
PrimitiveBlock triangle()
{
    PrimitiveBlock b;
    for (uint32_t i = 0; i < 4; ++i) b.stateWords[i] = 0x1000 + i;
    b.stateWord4 = 0x2004;
    b.stateWord6 = 0x2006;
    b.vertexLayout = 16 | 2u << 21;
    b.stateWord16 = 0x2016;
    b.vertexCountWord = 2u << 8;
    b.triangleCount = 1;
    return b;
}

struct Placed {
    std::vector<uint32_t> words = std::vector<uint32_t>(64, 0xA5A5A5A5u);
    std::optional<Entry> entry;
    PrimitiveBlock::VertexEncoder encoder;
};

Placed place(const PrimitiveBlock& b, uint64_t gpu)
{
    Placed p;
    p.entry = b.emit(p.words.data(), gpu, &p.encoder);
    return p;
}

TEST(PrimitiveBlock, LayoutAndEntryOfABlockInOnePage)
{
    const PrimitiveBlock b = triangle();
    Placed p = place(b, 0x10000);
    ASSERT_TRUE(p.entry);
    // Vertex area (48 bytes) untouched, fill, header, one zeroed index word.
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(p.words[i], 0xA5A5A5A5u) << i;
    EXPECT_EQ(std::vector<uint32_t>(p.words.begin() + 12, p.words.begin() + 27),
              (std::vector<uint32_t>{0x88888888, 0x88888888, 0x1000, 0x1001, 0x1002, 0x1003, 0x2004, 0, 0x2006, 0x400010,
                                     0x2016, 0x200, 0, 0xA5A5A5A5u, 0xA5A5A5A5u}));
    EXPECT_EQ(b.byteSize(), 48u + 4 * (2 + 10 + 1));
    // Header at 0x10038; the index area and the vertex tail stay in the page.
    EXPECT_EQ(*p.entry, (Entry{0x200E, 0x10038 >> 2}));
    EXPECT_EQ(p.encoder.vertexSizeWords, 4u);
    EXPECT_EQ(p.encoder.vertexArea, p.words.data());
    EXPECT_EQ(p.encoder.verticesWritten, 0u);
    EXPECT_EQ(p.encoder.indexArea, p.words.data() + 24);
    EXPECT_EQ(p.encoder.indexAreaEnd, p.words.data() + 25);
}

TEST(PrimitiveBlock, OptionalWordsInHeaderOrder)
{
    PrimitiveBlock b = triangle();
    b.vertexLayout = 16;  // no fill
    b.blockFlags = 1u << 18 | 1u << 19 | 2u << 8;
    b.optionalA = 0xA;
    b.optionalB = 0xB;
    b.optionalC = 0xC;
    b.optionalD[0] = 0xD;
    b.optionalE = 0xE;
    EXPECT_EQ(b.optionalWordCount(), 4u);
    Placed p = place(b, 0x20000);
    ASSERT_TRUE(p.entry);
    EXPECT_EQ(std::vector<uint32_t>(p.words.begin() + 12 + 7, p.words.begin() + 12 + 11), (std::vector<uint32_t>{0xA, 0xB, 0xC, 0xE}));
    EXPECT_EQ(p.words[12 + 11], 16u);  // then the vertex layout
    EXPECT_EQ(p.entry->first >> 4 & 0xF, 4u);

    b.blockFlags = 1u << 17 | 1u << 19;  // D (four words) and B
    b.optionalD[1] = 0xD1;
    b.optionalD[2] = 0xD2;
    b.optionalD[3] = 0xD3;
    EXPECT_EQ(b.optionalWordCount(), 5u);
    p = place(b, 0x20000);
    EXPECT_EQ(std::vector<uint32_t>(p.words.begin() + 12 + 7, p.words.begin() + 12 + 12),
              (std::vector<uint32_t>{0xB, 0xD, 0xD1, 0xD2, 0xD3}));
    EXPECT_EQ(p.entry->first >> 4 & 0xF, 5u);
}

TEST(PrimitiveBlock, TriangleCountAndParity)
{
    struct Case {
        uint32_t triangles;
        uint32_t indexWords;
        uint64_t countField, parity;
    };
    for (Case c : {Case{1, 1, 0, 0}, Case{2, 2, 1, 1}, Case{4, 3, 3, 0}, Case{7, 6, 6, 0}, Case{128, 96, 127, 1}}) {
        SCOPED_TRACE(c.triangles);
        PrimitiveBlock b = triangle();
        b.triangleCount = c.triangles;
        EXPECT_EQ(b.indexAreaWords(), c.indexWords);
        const auto entry = b.emit(nullptr, 0x10000, nullptr);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->first >> 16 & 0x7F, c.countField);
        EXPECT_EQ(entry->first >> 23 & 1, c.parity);
    }
}

TEST(PrimitiveBlock, BlockCrossingIntoTheHeadersPage)
{
    PrimitiveBlock b = triangle();
    b.vertexLayout = 16;
    b.vertexCountWord = 0;  // one vertex: the header starts 16 bytes on, at the page boundary
    const auto entry = b.emit(nullptr, 0x17FF0, nullptr);
    ASSERT_TRUE(entry);
    // The other page is the starting one (page 2).
    EXPECT_EQ(*entry, (Entry{0x230E, 0x18000 >> 2 | 2ull << 51}));
    // Starting in page 0 the other page is 0: no crossing mark.
    const auto low = b.emit(nullptr, 0x7FF0, nullptr);
    ASSERT_TRUE(low);
    EXPECT_EQ(*low, (Entry{0x200E, 0x8000 >> 2}));
}

TEST(PrimitiveBlock, IndexAreaEndingInTheNextPage)
{
    PrimitiveBlock b = triangle();
    b.vertexLayout = 16;
    b.vertexCountWord = 0;
    b.triangleCount = 128;  // 96 index words
    const auto entry = b.emit(nullptr, 0x27F00, nullptr);
    ASSERT_TRUE(entry);
    // Header in the starting page: the other page is the one the index area ends in (page 5).
    EXPECT_EQ(entry->first & 0x3FF, 0x30Eu);
    EXPECT_EQ(entry->second >> 51, 5u);
    EXPECT_EQ(entry->second & ((1ull << 38) - 1), (0x27F00u + 16) >> 2);
}

TEST(PrimitiveBlock, EntryWithoutOutputEqualsThePlacedOnesAndWritesNothing)
{
    PrimitiveBlock b = triangle();
    b.blockFlags = 1u << 16;
    PrimitiveBlock::VertexEncoder untouched;
    untouched.vertexSizeWords = 99;
    const auto alone = b.emit(nullptr, 0x37FC0, &untouched);
    EXPECT_EQ(untouched.vertexSizeWords, 99u);
    const Placed p = place(b, 0x37FC0);
    ASSERT_TRUE(alone && p.entry);
    EXPECT_EQ(*alone, *p.entry);
}

// The entry holds 1 to 128 triangles in seven bits; other counts would describe an index area the
// block does not have.
TEST(PrimitiveBlock, TriangleCountsTheEntryCannotHoldAreRefused)
{
    for (uint32_t count : {0u, 129u, 1000u}) {
        PrimitiveBlock b = triangle();
        b.triangleCount = count;
        Placed p = place(b, 0x10000);
        EXPECT_FALSE(p.entry) << count;
        for (uint32_t w : p.words) ASSERT_EQ(w, 0xA5A5A5A5u);
    }
}

}  // namespace
}  // namespace Tarn::ISPPFEncoderGen2
