// What the texture copies decide before they encode: plane pairing of depth-stencil textures, the
// reinterpretation types, the span and copy-range lists of the overlap-aware range copy on aliasing
// textures (including a destination with metadata over a source without), the buffer-wrapper test,
// the multisample buffer shapes and the described blits decoded by field.
#include <vector>

#include <gtest/gtest.h>

#include "blit/blit_records.h"
#include "blit/tarna_blit_texture_copies.h"
#include "texture/compression_metadata.h"
#include "tests/texture/texture_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::texture2D;

constexpr uint64_t kBase = 0x100000000ull;
constexpr uint64_t kRGBA8 = 70;  // 4 bytes per texel

TEST(BlitCopyPlanePairing, StencilViewsMeetTheStencilPlaneOfCombinedTextures)
{
    struct Row {
        uint64_t destination;
        uint32_t destinationPlanes;
        uint64_t source;
        uint32_t sourcePlanes;
        BlitPlanePairing expected;
    };
    const Row rows[] = {
        {255, 2, 261, 1, {1, 1, 0}},  // a stencil view into a combined texture: its plane 1
        {260, 2, 262, 1, {1, 1, 0}},
        {261, 1, 260, 2, {1, 0, 1}},  // the stencil plane of a combined texture reaches the view
        {262, 1, 255, 2, {1, 0, 1}},
        {260, 2, 255, 2, {2, 0, 0}},  // two combined textures: both planes pairwise
        {261, 1, 262, 1, {1, 0, 0}},
        {70, 1, 70, 1, {1, 0, 0}},
        {70, 0, 70, 1, {0, 0, 0}},    // no planes: nothing to copy
    };
    for (const Row& r : rows)
        EXPECT_EQ(blitCopyPlanePairing(r.destination, r.destinationPlanes, r.source, r.sourcePlanes), r.expected)
            << r.destination << " <- " << r.source;
}

TEST(BlitCopySpans, AppendsExtendTouchingSpansAndMergeKeepsOverlapsApart)
{
    std::vector<MemRange> spans;
    appendBlitMemRange(spans, 0x3000, 0x1000);
    appendBlitMemRange(spans, 0x4000, 0x800);   // touches the last: extended
    appendBlitMemRange(spans, 0x1000, 0x1000);  // elsewhere: new
    appendBlitMemRange(spans, 0x2800, 0x1000);  // overlaps the first, not touching the last
    appendBlitMemRange(spans, 0x2000, 0x800);   // touches 0x1000..0x2000 only after sorting
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans[0], (MemRange{0x3000, 0x4800}));
    sortAndMergeBlitMemRanges(spans);
    // 0x1000-0x2000 + 0x2000-0x2800 merge; 0x2800-0x3800 touches that end; 0x3000-0x4800 overlaps it and
    // stays on its own.
    const std::vector<MemRange> expected = {{0x1000, 0x3800}, {0x3000, 0x4800}};
    EXPECT_EQ(spans, expected);

    struct Probe {
        uint64_t start, end;
        bool overlaps;
    };
    const std::vector<MemRange> sorted = {{0x1000, 0x2000}, {0x4000, 0x5000}};
    const Probe probes[] = {
        {0x0, 0x1000, false},     // ends where the first starts
        {0x0, 0x1001, true},
        {0x2000, 0x4000, false},  // exactly the gap
        {0x1fff, 0x2000, true},
        {0x4fff, 0x6000, true},
        {0x5000, 0x9000, false},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(blitMemRangesOverlap(sorted, p.start, p.end), p.overlaps) << std::hex << p.start << "-" << p.end;
    EXPECT_FALSE(blitMemRangesOverlap({}, 0, 0x1000));
}

TEST(BlitCopySpans, CopyRangesMergeOnlyWhenBothSidesContinue)
{
    std::vector<CopyRange> ranges = {
        {0x9000, 0x2000, 0x100},
        {0x8000, 0x0000, 0x1000},  // its source ends at 0x1000: the next does not continue it
        {0x9100, 0x2100, 0x100},   // continues the first on both sides
        {0x9200, 0x5200, 0x100},  // continues its destination only
    };
    sortAndMergeBlitCopyRanges(ranges);
    const std::vector<CopyRange> expected = {{0x8000, 0x0000, 0x1000}, {0x9000, 0x2000, 0x200}, {0x9200, 0x5200, 0x100}};
    EXPECT_EQ(ranges, expected);
    // The first range's source below its destination: the ranges run last to first.
    EXPECT_FALSE(blitCopyRangesRunForward(ranges));
    EXPECT_TRUE(blitCopyRangesRunForward({{0x1000, 0x2000, 1}}));
}

TEST(BlitCopyAliasType, MetadataLevelsAndLossinessChooseTheReinterpretation)
{
    TarnTest::TextureDeviceFixture f;
    auto plain = f.make(texture2D(kRGBA8, 64, 64));
    TextureGen4Params p = texture2D(kRGBA8, 256, 256, 2);
    p.usage = KLNTextureUsageShaderRead;
    p.compressionSettings = TarnTextureCompressionSettings::make(0, 1, 0, 0);
    auto lossy = f.make(p);
    p.compressionSettings = 0;
    auto lossless = f.make(p);
    ASSERT_TRUE(lossy->hasCompressionMetadata());
    ASSERT_TRUE(lossless->hasCompressionMetadata());
    ASSERT_TRUE(lossy->isLossy() && !lossless->isLossy());
    const uint32_t levels = lossless->compressedLevelCount();
    ASSERT_GE(levels, 1u);

    using A = BlitFormatAliasType;
    EXPECT_EQ(blitTextureCopyAliasType(*plain, 0, *plain, 0), A::Unsigned);
    EXPECT_EQ(blitTextureCopyAliasType(*plain, 0, *lossy, 0), A::Lossy);
    EXPECT_EQ(blitTextureCopyAliasType(*lossless, 0, *plain, 0), A::ChannelLayout);
    EXPECT_EQ(blitTextureCopyAliasType(*lossy, 0, *plain, 0), A::Lossy);
    // Past the metadata levels neither side is lossy here.
    EXPECT_EQ(blitTextureCopyAliasType(*lossy, levels, *plain, 0), A::ChannelLayout);

    EXPECT_EQ(blitBufferCopyAliasType(*plain, 0), A::Unsigned);
    EXPECT_EQ(blitBufferCopyAliasType(*lossy, 0), A::Lossy);
    EXPECT_EQ(blitBufferCopyAliasType(*lossless, 0), A::ChannelLayout);
    EXPECT_EQ(blitBufferCopyAliasType(*lossy, levels), A::ChannelLayout);
}

TEST(BlitCopyAliasType, Format255ReadsItsDepthPlaneThroughFormat53OnBothEngines)
{
    TarnTest::TextureDeviceFixture f;
    auto t = f.make(texture2D(255, 32, 32));
    ASSERT_TRUE(t->valid);
    const BlitFormatAliasType alias = blitBufferCopyAliasType(*t, 0);
    EXPECT_EQ(alias, BlitFormatAliasType::ChannelLayout);
    struct Row {
        BlitEngine engine;
        BlitViewFormat expected;
    };
    const Row rows[] = {{BlitEngine::Hardware, {53, 24, 1}}, {BlitEngine::Kernel, {53, 33, 1}}};
    for (const Row& r : rows)
        EXPECT_EQ(blitTextureViewFormat(r.engine, t->bytesPerBlock(0), 1, 255, 0, alias, false), r.expected)
            << static_cast<int>(r.engine);
    // The stencil plane: one byte, view format 13.
    EXPECT_EQ(blitTextureViewFormat(BlitEngine::Hardware, t->bytesPerBlock(1), 1, 255, 1, alias, false).pixelFormat, 13u);
}

class BlitRangeCopyPlanTest : public ::testing::Test, public TarnTest::TextureDeviceFixture {
protected:
    // A twiddled RGBA8 texture: one 64 x 64 level of a slice is 16 KiB.
    std::unique_ptr<HAL300::Texture> texture(uint32_t w, uint32_t h, uint32_t slices, uint64_t address,
                                             uint32_t depth = 1)
    {
        TextureGen4Params p = texture2D(kRGBA8, w, h);
        p.requestedOrder = kTarnMemoryOrderTwiddled;
        if (depth > 1) {
            p.textureType = KLNTextureType3D;
            p.depth = depth;
        } else if (slices > 1) {
            p.textureType = KLNTextureType2DArray;
            p.arrayLength = slices;
        }
        auto t = make(p);
        t->gpuAddress = address;
        return t;
    }
};

TEST_F(BlitRangeCopyPlanTest, SeparateMemoryIsBlittedPerDepthSliceWithoutRawCopies)
{
    auto src = texture(64, 64, 2, kBase);
    auto dst = texture(64, 64, 2, kBase + 0x100000);
    ASSERT_TRUE(src->valid && dst->valid);
    const BlitRangeCopyPlan plan = planBlitRangeCopy(*dst, 0, 0, *src, 0, 0, 2, 1);
    EXPECT_FALSE(plan.direct);
    // The two slices of the source touch: one span.
    ASSERT_EQ(plan.sourceSpans.size(), 1u);
    EXPECT_EQ(plan.sourceSpans[0], (MemRange{kBase, kBase + 0x8000}));
    const std::vector<BlitRangeCopyBlit> expected = {
        {0, 0, 0, 0, 0, 0, 0, 64, 64, 1},
        {0, 0, 1, 1, 0, 0, 0, 64, 64, 1},
    };
    EXPECT_EQ(plan.blits, expected);
    EXPECT_TRUE(plan.copies.empty());

    // A 3D texture: one blit per depth slice.
    auto src3 = texture(16, 16, 1, kBase, 4);
    auto dst3 = texture(16, 16, 1, kBase + 0x100000, 4);
    const BlitRangeCopyPlan plan3 = planBlitRangeCopy(*dst3, 0, 0, *src3, 0, 0, 1, 1);
    ASSERT_EQ(plan3.blits.size(), 4u);
    for (uint32_t z = 0; z < 4; ++z) {
        EXPECT_EQ(plan3.blits[z].z, z);
        EXPECT_EQ(plan3.blits[z].depth, 1u);
    }
}

TEST_F(BlitRangeCopyPlanTest, AliasedSubresourcesBecomeMergedRawCopiesInASafeOrder)
{
    struct Row {
        const char* what;
        uint32_t sourceSide;          // source 64 or 128 square, 2 slices
        int64_t destinationOffset;    // from the source's base
        std::vector<CopyRange> copies;  // in the order they run
        size_t blits;
    };
    const uint64_t b = kBase;
    const Row rows[] = {
        // Half a slice up: both slices alias and continue each other on both sides: one copy.
        {"merged", 64, 0x2000, {{b + 0x2000, b, 0x8000}}, 0},
        // One slice up: slice 0 lands on source slice 1, slice 1 is clear of the source.
        {"one slice", 64, 0x4000, {{b + 0x4000, b, 0x4000}}, 1},
        // 64 KiB source levels into a destination whose slices are 16 KiB apart: two copies that do not
        // merge; the destination above the source runs last to first, below it first to last.
        {"above", 128, 0x1000, {{b + 0x5000, b + 0x10000, 0x10000}, {b + 0x1000, b, 0x10000}}, 0},
        {"below", 128, -0x1000, {{b - 0x1000, b, 0x10000}, {b + 0x3000, b + 0x10000, 0x10000}}, 0},
    };
    for (const Row& r : rows) {
        auto src = texture(r.sourceSide, r.sourceSide, 2, b);
        auto dst = texture(64, 64, 2, b + static_cast<uint64_t>(r.destinationOffset));
        const BlitRangeCopyPlan plan = planBlitRangeCopy(*dst, 0, 0, *src, 0, 0, 2, 1);
        EXPECT_FALSE(plan.direct) << r.what;
        EXPECT_EQ(plan.copies, r.copies) << r.what;
        EXPECT_EQ(plan.blits.size(), r.blits) << r.what;
    }
}

TEST_F(BlitRangeCopyPlanTest, SparseOrDifferentOrdersCopyWholeSubresourcesDirectly)
{
    auto src = texture(64, 64, 2, kBase);
    TextureGen4Params p = texture2D(kRGBA8, 32, 128);
    p.requestedOrder = kTarnMemoryOrderTiled;
    p.textureType = KLNTextureType2DArray;
    p.arrayLength = 2;
    auto tiled = make(p);
    tiled->gpuAddress = kBase;  // aliasing does not matter on this road
    ASSERT_NE(tiled->memoryOrder(), src->memoryOrder());
    const BlitRangeCopyPlan plan = planBlitRangeCopy(*tiled, 0, 0, *src, 0, 0, 2, 1);
    EXPECT_TRUE(plan.direct);
    EXPECT_TRUE(plan.copies.empty());
    const std::vector<BlitRangeCopyBlit> expected = {
        {0, 0, 0, 0, 0, 0, 0, 32, 64, 1},
        {0, 0, 1, 1, 0, 0, 0, 32, 64, 1},
    };
    EXPECT_EQ(plan.blits, expected);
    EXPECT_TRUE(planBlitRangeCopy(*tiled, 0, 0, *src, 0, 0, 0, 1).blits.empty());
    EXPECT_TRUE(planBlitRangeCopy(*tiled, 0, 0, *src, 0, 0, 2, 0).blits.empty());
}

TEST_F(BlitRangeCopyPlanTest, DestinationMetadataOverASourceWithoutMetadataCopiesTheBodyOnly)
{
    // The destination carries metadata; the plain source aliases its body.
    TextureGen4Params p = texture2D(kRGBA8, 256, 256);
    p.usage = KLNTextureUsageShaderRead;
    p.requestedOrder = kTarnMemoryOrderTwiddled;
    auto dst = make(p);
    ASSERT_TRUE(dst->hasCompressionMetadata());
    ASSERT_GE(dst->compressedLevelCount(), 1u);
    dst->gpuAddress = kBase + 0x1000;
    HAL300::Texture* metadata = dst->getCompressionMetadata()->metadataPlanes[0].get();
    ASSERT_NE(metadata, nullptr);
    metadata->gpuAddress = kBase + 0x800000;
    auto src = texture(256, 256, 1, kBase);
    ASSERT_EQ(src->memoryOrder(), dst->memoryOrder());
    const uint64_t size = blitCopyLevelSize(*src, 0, 0);
    ASSERT_EQ(size, 0x40000u);
    const BlitRangeCopyPlan plan = planBlitRangeCopy(*dst, 0, 0, *src, 0, 0, 1, 1);
    const std::vector<CopyRange> expected = {{kBase + 0x1000, kBase, size}};
    EXPECT_EQ(plan.copies, expected);
    EXPECT_TRUE(plan.blits.empty());
}

TEST(BlitBufferWrapper, RowPitchAddressSizeAndFormatDecide)
{
    using D = BlitBufferDirection;
    struct Row {
        const char* what;
        D direction;
        uint32_t width, height;
        uint64_t bytesPerRow;
        uint32_t pixelSize;
        uint64_t address;
        uint64_t format;
        bool usable;
    };
    const Row rows[] = {
        // 20 pixels of 4 bytes: 80 bytes is a multiple of 16, 20 pixels is not.
        {"80 bytes in", D::BufferToTexture, 20, 4, 80, 4, 0x1000, 70, true},
        {"80 bytes out", D::TextureToBuffer, 20, 4, 80, 4, 0x1000, 70, false},
        {"64 bytes in", D::BufferToTexture, 16, 4, 64, 4, 0x1000, 70, true},
        {"64 bytes out", D::TextureToBuffer, 16, 4, 64, 4, 0x1000, 70, true},
        {"unaligned", D::BufferToTexture, 16, 4, 64, 4, 0x1008, 70, false},
        {"pitch rounded to pixels", D::BufferToTexture, 16, 4, 67, 4, 0x1000, 70, true},
        {"pitch not a multiple", D::BufferToTexture, 16, 4, 72, 4, 0x1000, 70, false},
        {"too wide", D::BufferToTexture, 32768, 1, 131072, 4, 0x1000, 70, false},
        {"widest", D::BufferToTexture, 32767, 1, 131072, 4, 0x1000, 70, true},
        {"format 255", D::BufferToTexture, 16, 4, 64, 4, 0x1000, 255, false},
        {"format 255 out", D::TextureToBuffer, 16, 4, 64, 4, 0x1000, 255, false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(blitBufferWrapperUsable(r.direction, r.width, r.height, r.bytesPerRow, r.pixelSize, r.address, r.format),
                  r.usable)
            << r.what;
}

TEST(BlitMultisampleShape, RowsAreTradedForRowCountByPowersOfTwo)
{
    using D = BlitBufferDirection;
    struct Row {
        const char* what;
        D direction;
        uint32_t width, height;
        uint64_t bytesPerRow;
        uint32_t samples, texelBytes;
        uint64_t address;
        bool usable, reshaped;
        uint32_t shapeWidth, shapeHeight;
        uint64_t rowTexels, rowBytes;
    };
    const Row rows[] = {
        // 4 samples of 4 bytes, 100 pixels of 16 bytes: S = 400, S1 = 100, k = 2; the first shape 400 x 8.
        {"first shape", D::BufferToTexture, 100, 8, 1600, 4, 4, 0x100, true, false, 400, 8, 400, 1600},
        // 20000 pixels: 80000 texels too wide; j = 1: 40000 x 16 too wide; j = 2: 20000 x 32.
        {"reshaped twice", D::BufferToTexture, 20000, 8, 320000, 4, 4, 0x100, true, true, 20000, 32, 20000, 80000},
        // The same to a buffer: 20000 texels is a multiple of 16.
        {"reshaped out", D::TextureToBuffer, 20000, 8, 320000, 4, 4, 0x100, true, true, 20000, 32, 20000, 80000},
        // 10000 pixels: j = 1 already fits (20000 x 16).
        {"reshaped once", D::BufferToTexture, 10000, 8, 160000, 4, 4, 0x100, true, true, 20000, 16, 20000, 80000},
        // To a buffer the first shape needs S a multiple of 16: S = 404 is not; j = 1 gives 202, j = 2 101.
        {"no shape out", D::TextureToBuffer, 101, 8, 1616, 4, 4, 0x100, false, false, 0, 0, 0, 0},
        // From a buffer 1616 bytes is a multiple of 16: the first shape.
        {"first shape in", D::BufferToTexture, 101, 8, 1616, 4, 4, 0x100, true, false, 404, 8, 404, 1616},
        {"unaligned", D::BufferToTexture, 100, 8, 1600, 4, 4, 0x104, false, false, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        const BlitMultisampleShape s =
            planBlitMultisampleShape(r.direction, r.width, r.height, r.bytesPerRow, r.samples, r.texelBytes, r.address);
        EXPECT_EQ(s.usable, r.usable) << r.what;
        EXPECT_EQ(s.reshaped, r.reshaped) << r.what;
        if (!r.usable) continue;
        EXPECT_EQ(s.width, r.shapeWidth) << r.what;
        EXPECT_EQ(s.height, r.shapeHeight) << r.what;
        EXPECT_EQ(s.rowTexels, r.rowTexels) << r.what;
        EXPECT_EQ(s.bytesPerRow, r.rowBytes) << r.what;
        EXPECT_EQ(s.k, 2u) << r.what;
    }
}

TEST(BlitMultisampleShape, DescribedBlitsOfTheThreeKinds)
{
    BlitMultisampleCopy c;
    c.samples = 4;
    c.originX = 8;
    c.originY = 0;
    c.formatCode = 3;
    c.width = 20000;
    c.height = 8;
    c.bytesPerRow = 320000;
    c.texelBytes = 4;
    c.z = 0;
    c.shape = planBlitMultisampleShape(BlitBufferDirection::BufferToTexture, 20000, 8, 320000, 4, 4, 0x100);
    ASSERT_TRUE(c.shape.reshaped);

    struct Row {
        Blit3DConfig::Type kind;
        std::initializer_list<std::pair<std::string_view, uint64_t>> fields;
    };
    // S = 80000, S1 = 20000, k = 2; the reshaped wrapper is 20000 x 32 texels of 80000 bytes.
    const Row rows[] = {
        {Blit3DConfig::kRawToTexture,
         {{"type", 1}, {"sampleCount", 4}, {"textureX", 8}, {"textureY", 0}, {"formatCode", 3},
          {"regionWidth", 20000}, {"regionHeight", 8}, {"rowLengthPerSample", 20000}, {"renderWidth", 80000},
          {"renderHeight", 8}, {"bufferRowTexels", 80000}, {"bufferBytesPerRow", 320000}, {"rectangleX", 8},
          {"rectangleY", 0}, {"slice", 0}, {"rectangleWidth", 20000}, {"rectangleHeight", 8}, {"extraWord", 0},
          {"firstFlag", 0}, {"secondFlag", 0}, {"thirdFlag", 0}, {"fourthFlag", 1}}},
        {Blit3DConfig::kBufferToTexture,
         {{"type", 4}, {"regionWidth", 20000}, {"renderWidth", 20000}, {"renderHeight", 32},
          {"bufferRowTexels", 20000}, {"bufferBytesPerRow", 80000}, {"rectangleX", 8}, {"rectangleWidth", 20000},
          {"rectangleHeight", 8}, {"extraWord", 20000}, {"firstFlag", 1}, {"secondFlag", 0}, {"thirdFlag", 0},
          {"fourthFlag", 1}}},
        {Blit3DConfig::kTextureToBuffer,
         {{"type", 3}, {"regionWidth", 80000}, {"regionHeight", 8}, {"renderWidth", 20000}, {"renderHeight", 32},
          {"bufferRowTexels", 20000}, {"rectangleX", 0}, {"rectangleY", 0}, {"rectangleWidth", 20000},
          {"rectangleHeight", 32}, {"extraWord", 20000}, {"firstFlag", 1}, {"secondFlag", 0}, {"thirdFlag", 0},
          {"fourthFlag", 1}}},
    };
    for (const Row& r : rows) {
        c.kind = r.kind;
        EXPECT_EQ(blit3DConfigRecord(blitMultisampleCopyConfig(c)).mismatches(r.fields), "") << r.kind;
    }

    // A power-of-two reshaped row gives its shift; S1 differing from W sets the third flag.
    BlitMultisampleCopy p = c;
    p.width = 16;
    p.height = 2048;
    p.bytesPerRow = 1024;  // S = 256, S1 = 64: the first shape 64 x 2048 fits only with bytes of S
    p.originX = 0;
    p.shape = planBlitMultisampleShape(BlitBufferDirection::TextureToBuffer, 16, 2048, 1024, 4, 4, 0x100);
    ASSERT_TRUE(p.shape.usable);
    ASSERT_FALSE(p.shape.reshaped);
    p.shape.reshaped = true;  // as if a reshaped shape of width 64 had been chosen
    p.shape.width = 64;
    p.kind = Blit3DConfig::kTextureToBuffer;
    EXPECT_EQ(blit3DConfigRecord(blitMultisampleCopyConfig(p))
                  .mismatches({{"extraWord", 6}, {"secondFlag", 1}, {"thirdFlag", 1}, {"fourthFlag", 0}}),
              "");
}

}  // namespace
