/*
 * Pins the contents of the shared texture format table and the plane geometry computed for
 * interchange textures. The table tests fetch the shared instance, look entries up by numeric
 * pixel format code and compare them with literal values, in places through raw bytes so that a
 * field's position is checked as well as its value. The last test calls the geometry function
 * directly and needs no table. The table is reached through const references, so the tests do not
 * depend on their order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "texture/interchange_tiled_memory.h"
#include "texture/texture_format.h"
#include "texture/texture_format_flags.h"

using Tarn::HAL300::TextureFormatTable;

namespace {

// One expected entry. The code is the lookup key, and the name serves both as an expected value
// and as the label of a failure.
struct FormatRow {
    uint64_t code;
    const char* name;
    uint32_t formatClass, componentType, planes, channels, bytesPerTexel, blockShape, readLayout, writeLayout, yuv,
        depthClass, gamma, plane0Bytes, plane1Bytes;
};

TEST(TextureFormatTable, TellingRowsMatchTheirEntries)
{
    // The rows are positional, so a field added to the struct must be inserted at the same place
    // in each row. Codes 255 and 260 carry equal values because they resolve to one entry.
    const std::vector<FormatRow> rows = {
        {10, "texFormatR8", 0, 0, 1, 1, 1, 0, 0x8080, 0x12480, 0, 0, 0, 1, 0},
        {70, "texFormatRGBA8", 40, 0, 1, 4, 4, 0, 0x2c680, 0x2c680, 0, 0, 0, 4, 0},
        {80, "texFormatBGRA8", 40, 0, 1, 4, 4, 0, 0x2a700, 0x2a700, 0, 0, 0, 4, 0},
        {113, "texFormatRGBA16UI", 50, 2, 1, 4, 8, 0, 0x2c680, 0x2c680, 0, 0, 0, 8, 0},
        {186, "texFormatASTC4x4sRGBA_UNORM", 96, 0, 1, 4, 16, 2, 0x2c680, 0x2c680, 0, 0, 3, 16, 0},
        {255, "texFormatD32FS8_2PLANE", 33, 4, 2, 1, 4, 0, 0xa480, 0x2c680, 0, 2, 0, 4, 1},
        {260, "texFormatD32FS8_2PLANE", 33, 4, 2, 1, 4, 0, 0xa480, 0x2c680, 0, 2, 0, 4, 1},
        {500, "texFormatYCBCR8_420_2PLANE", 66, 0, 2, 3, 1, 0, 0xc680, 0x2c680, 3, 0, 0, 1, 0},
    };
    const TextureFormatTable& table = TextureFormatTable::shared();
    for (const FormatRow& r : rows) {
        SCOPED_TRACE(r.name);
        const Tarn::TextureFormat* f = table.formatForPixelFormat(r.code);
        EXPECT_STREQ(table.entryName(f), r.name);
        EXPECT_EQ(f->formatClass, r.formatClass);
        // The entry holds the class twice and the component type under a second name; both copies
        // must agree, so one expected value checks two fields.
        EXPECT_EQ(f->formatClass2, r.formatClass);
        EXPECT_EQ(f->componentType, r.componentType);
        EXPECT_EQ(f->componentType3, r.componentType);
        EXPECT_EQ(f->planeCount, r.planes);
        EXPECT_EQ(f->channelCount, r.channels);
        EXPECT_EQ(f->bytesPerTexel, r.bytesPerTexel);
        EXPECT_EQ(f->blockShape, r.blockShape);
        EXPECT_EQ(f->readLayout, r.readLayout);
        EXPECT_EQ(f->writeLayout, r.writeLayout);
        EXPECT_EQ(f->yuvType, r.yuv);
        EXPECT_EQ(f->depthClass, r.depthClass);
        EXPECT_EQ(f->gamma, r.gamma);
        EXPECT_EQ(f->planeBytes[0], r.plane0Bytes);
        EXPECT_EQ(f->planeBytes[1], r.plane1Bytes);
    }
}

TEST(TextureFormatTable, SharedEntriesAndByteOffsetsReadByTheLayout)
{
    const TextureFormatTable& table = TextureFormatTable::shared();
    // These compare addresses, not contents: the two codes must lead to the same entry object.
    EXPECT_EQ(table.formatForPixelFormat(253), table.formatForPixelFormat(262));
    EXPECT_EQ(table.formatForPixelFormat(255), table.formatForPixelFormat(260));
    // Depth formats align non-power-of-two levels (byte 48) and flag themselves in byte 60.
    const auto* d32 = reinterpret_cast<const uint8_t*>(table.formatForPixelFormat(252));
    // Reading through a byte pointer ties the value to offset 48, which a comparison by member
    // name would not do.
    EXPECT_EQ(d32[48], 5);
    // The mask 0x0c keeps bits 2 and 3. Code 252 sets only bit 2 (value 4), while code 255 sets
    // both (4 + 8 = 12).
    EXPECT_EQ(d32[60] & 0x0c, 4);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(table.formatForPixelFormat(255))[60] & 0x0c, 12);
    EXPECT_EQ(table.formatForPixelFormat(70)->npotAlign, 0);
}

TEST(TextureFormatTable, TheWideBorderFlagMarksTheSRGBFormatsOfThe8BitClasses)
{
    const TextureFormatTable& table = TextureFormatTable::shared();
    for (uint64_t code : {11ull, 31ull, 71ull, 81ull, 85ull, 301ull}) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(table.formatForPixelFormat(code));
        // The whole byte is compared, so a stray depth bit fails the test just as a missing bit 4
        // does.
        EXPECT_EQ(bytes[60], 0x10) << code << ": bit 4 of byte 60, no depth bits";
    }
    // The linear neighbours of those codes, such as 10 beside 11 and 70 beside 71, must not carry
    // the flag.
    for (uint64_t code : {1ull, 10ull, 30ull, 70ull, 80ull, 84ull, 300ull, 186ull, 552ull})
        EXPECT_EQ(table.formatForPixelFormat(code)->flags & Tarn::kTextureFormatFlagWideBorder, 0u) << code;
    // The depth bits stay as they were.
    EXPECT_EQ(table.formatForPixelFormat(255)->flags, 12u);
}

TEST(TextureFormatTable, CodesWithoutEntriesAreUnsupported)
{
    const TextureFormatTable& table = TextureFormatTable::shared();
    // Zero, gaps between used codes and a code far beyond the range must all yield an entry that
    // can be dereferenced, not a null pointer.
    for (uint64_t code : {0ull, 2ull, 171ull, 651ull, 100000ull}) {
        const Tarn::TextureFormat* f = table.formatForPixelFormat(code);
        EXPECT_FALSE(table.isSupported(f)) << code;
        // The unsupported entry still reports one plane but zero bytes per texel, so a size
        // computed from it comes out as zero.
        EXPECT_EQ(f->planeCount, 1u);
        EXPECT_EQ(f->bytesPerTexel, 0u);
    }
    int supported = 0;
    for (uint64_t code = 0; code <= 700; ++code) supported += table.isSupported(table.formatForPixelFormat(code));
    // The count is of codes, not entries, so a shared entry is counted once for each code that
    // reaches it; that explains the three above 280.
    EXPECT_EQ(supported, 283); // 280 entries, two of which serve several codes
}

TEST(TextureFormatTable, InterchangeFormats)
{
    const TextureFormatTable& table = TextureFormatTable::shared();
    struct Case {
        uint64_t code;
        bool alternate;
        const char* expected;
        uint32_t formatClass;
    };
    // The alternate flag turns code 10 from class 0 into class 1, but leaves code 70 on its
    // ordinary entry. A format without an interchange form gives the unsupported entry, whose
    // class is 0.
    const std::vector<Case> cases = {
        {10, true, "texFormatR8_L", 1},         {25, true, "texFormatR16F_L", 17},
        {10, false, "texFormatR8", 0},          {70, true, "texFormatRGBA8", 40},
        {123, true, "texFormatUnsupported", 0}, // class 56 has no interchange form
        {186, false, "texFormatUnsupported", 0},
    };
    for (const Case& c : cases) {
        const Tarn::TextureFormat* f = table.chooseInterchangeFormat(c.code, c.alternate);
        EXPECT_STREQ(table.entryName(f), c.expected) << c.code;
        EXPECT_EQ(f->formatClass, c.formatClass) << c.code;
    }
    EXPECT_EQ(table.chooseInterchangeFormat(13, true)->componentType, 2u); // the variant keeps everything but the class
}

TEST(InterchangeTiledMemory, PlaneGeometry)
{
    struct Case {
        uint32_t plane;
        uint64_t format, bytesPerPixel;
        uint8_t tile, bits;
        uint64_t sub[4], tileBytes[4];
    };
    // In each row the tile size is the subblock size times the 8 x 4 subblocks in a tile: 32 for a
    // 32 x 32 tile, 8 for a 16 x 16 one. Column 0 is the full size, so 8 bits give 8 x 32 / 8 = 32
    // bytes and 32 x 32 = 1024 per tile. Some formats leave the default rule: plane 1 of code 500
    // has 48 in the third column, where 64 x 0.625 would be 40.
    const std::vector<Case> cases = {
        {0, 10, 1, 32, 8, {32, 24, 20, 16}, {1024, 768, 640, 512}},
        {1, 500, 1, 16, 16, {64, 48, 48, 32}, {512, 384, 384, 256}},
        {0, 500, 1, 32, 8, {32, 24, 20, 16}, {1024, 768, 640, 512}},
        {3, 550, 4, 16, 8, {32, 32, 32, 16}, {256, 256, 256, 128}},
        {0, 552, 8, 16, 64, {256, 128, 96, 0}, {2048, 1024, 768, 0}},
        {0, 629, 4, 16, 32, {128, 112, 80, 64}, {1024, 896, 640, 512}},
        // Default rule: scaled by 0.75, 0.625 and 0.5 and cut toward zero.
        {0, 70, 4, 16, 32, {128, 96, 80, 64}, {1024, 768, 640, 512}},
        {0, 300, 3, 16, 24, {96, 72, 60, 48}, {768, 576, 480, 384}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const auto info = Tarn::InterchangeTiledMemory::getPlaneInfo(c.plane, c.format, c.bytesPerPixel);
        EXPECT_EQ(info.tileWidth, c.tile);
        EXPECT_EQ(info.tileHeight, c.tile);
        EXPECT_EQ(info.elementBits, c.bits);
        for (int f = 0; f < 4; ++f) {
            EXPECT_EQ(info.subblockBytes[f], c.sub[f]) << f;
            EXPECT_EQ(info.tileBytes[f], c.tileBytes[f]) << f;
        }
    }
    // Byte layout callers rely on: lossy tile sizes at offsets 48, 56 and 64.
    const auto info = Tarn::InterchangeTiledMemory::getPlaneInfo(0, 10, 1);
    // For this plane 768 is tileBytes[1], the first size after the full one, so the check fails if
    // a member is added or resized ahead of it.
    uint64_t at48;
    std::memcpy(&at48, reinterpret_cast<const uint8_t*>(&info) + 48, 8);
    EXPECT_EQ(at48, 768u);
}

} // namespace
