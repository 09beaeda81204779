/*
 * Tests texture layout objects, views made for blits, and the box-filter downsampler. The layout
 * tests turn a descriptor into a layout, then compare sizes, settings and memory contents with the
 * underlying HAL300 texture reached through impl(). Caller memory is a plain vector filled with a
 * marker byte, so bytes a call must leave alone can be checked too. The blit tests compare a
 * view's addresses and dimensions with its source. The downsampling tests use small worked values,
 * then random images checked against a direct computation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "platform/plinth/plinth.h"
#include "texture/texture_layout.h"
#include "texture_test_support.h"

using namespace Tarn;
using TarnTest::texture2D;
using TarnTest::TextureDeviceFixture;

namespace {

class TextureLayoutObject : public ::testing::Test, public TextureDeviceFixture {
protected:
    // Builds a layout against the fixture's context. When initialisation refuses the descriptor
    // the returned Ref tests false, so callers check it before using impl().
    Ref<TarnTextureLayout> layout(const TextureDescriptorRecord& d, bool heapBacked = false)
    {
        return Ref<TarnTextureLayout>::adopt(
            (new TarnTextureLayout)->initWithDevice_descriptor_isHeapOrBufferBacked(&context, d, heapBacked));
    }
    static TextureDescriptorRecord rgba8(uint32_t w, uint32_t h)
    {
        TextureDescriptorRecord d;
        d.pixelFormat = 70;
        d.width = w;
        d.height = h;
        d.usage = KLNTextureUsageShaderRead;
        return d;
    }
};

TEST_F(TextureLayoutObject, SizeAlignmentAndWatermark)
{
    auto l = layout(rgba8(64, 64));
    ASSERT_TRUE(l);
    HAL300::Texture& t = *l->impl();
    // The layout ends with a 16-byte watermark placed at planeOffsets[2], which is why 16 is added
    // to that offset.
    EXPECT_EQ(l->size(), t.planeOffsets[2] + 16);
    EXPECT_EQ(l->alignment(), t.getBaseAlignment());
    std::vector<uint8_t> memory(l->size(), 0xee);
    l->finalizeTextureMemory(memory.data());
    EXPECT_EQ(std::memcmp(memory.data() + t.planeOffsets[2], TarnTextureLayout::watermark(), 16), 0);
    // Finalizing may write the watermark and nothing before it, so each earlier byte must still
    // hold the 0xee fill.
    for (uint64_t i = 0; i < t.planeOffsets[2]; ++i) ASSERT_EQ(memory[i], 0xee) << i;
}

TEST_F(TextureLayoutObject, CopyGranularity)
{
    struct Case {
        const char* what;
        TextureDescriptorRecord d;
        TexelSize expected;
    };
    auto astc = rgba8(80, 50);
    astc.pixelFormat = 192;
    auto uncompressed = rgba8(64, 64);
    uncompressed.compressionMode = 2;
    // The granularity follows the smallest unit that can be copied whole: 16x16 texels when the
    // texture may be compressed, the 8x5 block for ASTC, and a single texel once compression is
    // turned off.
    const std::vector<Case> cases = {
        {"compressible RGBA8", rgba8(64, 64), {16, 16, 1}},
        {"ASTC 8x5", astc, {8, 5, 1}},
        {"uncompressed RGBA8", uncompressed, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        auto l = layout(c.d);
        ASSERT_TRUE(l) << c.what;
        const TexelSize g = l->copyGranularity();
        EXPECT_EQ(g.width, c.expected.width) << c.what;
        EXPECT_EQ(g.height, c.expected.height) << c.what;
        EXPECT_EQ(g.depth, 1u) << c.what;
    }
}

TEST_F(TextureLayoutObject, DescriptorToCompressionSettings)
{
    struct Case {
        const char* what;
        TextureDescriptorRecord d;
        uint64_t settings;
    };
    // Applies one change to a fresh 64x64 descriptor, so each case differs from the default only
    // in the fields its lambda sets.
    auto with = [](auto f) {
        TextureDescriptorRecord d = rgba8(64, 64);
        f(d);
        return d;
    };
    // Expected values are bit patterns: explicit lossy gives 0x09 with the footprint 2 in bits 8
    // and up, or 0x209. Write pattern 2 gives 0x10 with the pattern from bit 32, or 0x200000010;
    // the 64-bit cast is needed because shifting an int by 32 is undefined.
    const std::vector<Case> cases = {
        {"default", rgba8(64, 64), 0},
        {"not allowed", with([](auto& d) { d.compressionAllowed = 0; }), 0x02},
        {"explicit lossy", with([](auto& d) { d.compressionMode = 1, d.lossyFootprint = 2; }), 0x09 | 2 << 8},
        {"mode 2 drops the footprint", with([](auto& d) { d.compressionMode = 2, d.lossyFootprint = 2; }), 0x02},
        {"footprint above 3", with([](auto& d) { d.lossyFootprint = 9; }), 0},
        {"write pattern 2", with([](auto& d) { d.writeAccessPattern = 2; }), 0x10 | uint64_t(2) << 32},
        {"depth format", with([](auto& d) { d.pixelFormat = 252; }), 0x01},
    };
    for (const Case& c : cases) {
        auto l = layout(c.d);
        ASSERT_TRUE(l) << c.what;
        EXPECT_EQ(l->impl()->compressionSettings, c.settings) << c.what;
    }
    // Out-of-range selectors still produce a layout: conversion selector 7 ends up as 2, while
    // rotation 9 ends up as 0.
    auto csc = with([](auto& d) { d.colorSpaceConversionSelector = 7, d.rotation = 9; });
    EXPECT_EQ(layout(csc)->impl()->colorSpaceConversion, 2u);
    EXPECT_EQ(layout(csc)->impl()->rotation, 0u);
}

// A refused descriptor must give back an empty Ref and also leave no slot in use in the pool,
// otherwise each failure would leak one.
TEST_F(TextureLayoutObject, InvalidDescriptorYieldsNull)
{
    auto d = rgba8(64, 64);
    d.pixelFormat = 651;
    EXPECT_FALSE(layout(d));
    EXPECT_TRUE(pool.used.empty()) << "the failed texture returned its slot";
}

TEST_F(TextureLayoutObject, InitializeTextureMemoryFillsTheMetadata)
{
    struct Case {
        const char* what;
        uint32_t footprint;
        uint8_t expected;
    };
    // Lossless metadata is filled with 127 and lossy metadata with 0, so the footprint alone
    // changes the expected byte.
    for (const Case& c : {Case{"lossless", 0, 127}, Case{"lossy", 1, 0}}) {
        auto d = rgba8(64, 64);
        d.mipmapLevelCount = 2; // keeps the texture out of the interchange tiling
        d.lossyFootprint = c.footprint;
        auto l = layout(d);
        ASSERT_TRUE(l && l->impl()->hasCompressionMetadata()) << c.what;
        std::vector<uint8_t> memory(l->size(), 0xcc);
        l->initializeTextureMemory(memory.data());
        // The metadata starts right after the texel data, at this offset. The checks cover the
        // byte just before it, the whole range up to the watermark, and the last watermark byte,
        // which initialization leaves at 0xcc.
        const uint64_t body = l->impl()->getPlaneSize<1>(0, false);
        EXPECT_EQ(memory[body - 1], 0xcc) << c.what;
        for (uint64_t i = body; i < l->size() - 16; ++i) ASSERT_EQ(memory[i], c.expected) << c.what << " " << i;
        EXPECT_EQ(memory[l->size() - 1], 0xcc) << c.what;
        // The metadata's GPU address is its offset: a layout has no GPU address.
        EXPECT_EQ(l->impl()->compressionMetadata->metadataPlanes[0]->gpuAddress, l->impl()->getPlaneSize<0>(0, false));
    }
}

// Records the copy a layout object hands to the tiling routines.
TextureRegionCopy gLastCopy;
void recordCopy(const TextureRegionCopy& c) { gLastCopy = c; }

TEST_F(TextureLayoutObject, CopiesBindTheCallerMemoryAndHandTheRegionOn)
{
    auto d = rgba8(64, 64);
    d.mipmapLevelCount = 3;
    auto l = layout(d);
    ASSERT_TRUE(l);
    std::vector<uint8_t> memory(l->size());
    // Room for a 16x16 region of four-byte texels after a 100-byte offset: rows are 16 * 4 = 64
    // bytes and the image is 64 * 16 = 1024.
    std::vector<uint8_t> linear(16 * 16 * 4 + 100);
    // The routine is shared state, so the previous one is restored at the end of the test. Only
    // EXPECT checks stand in between, as a failing ASSERT would return early and leave the
    // recorder installed.
    TextureRegionCopyRoutine previous = tarnsSetTextureRegionCopyRoutine(&recordCopy);
    gLastCopy = {};
    l->copyFromLinearBytes_linearOffset_linearBytesPerRow_linearBytesPerImage_toTextureMemory_textureSlice_textureLevel_textureRegion(
        linear.data(), 100, 64, 1024, memory.data(), 0, 1, TexelRegion{4, 8, 0, 16, 16, 1});
    EXPECT_EQ(gLastCopy.texture, l->impl());
    EXPECT_TRUE(gLastCopy.write);
    EXPECT_EQ(gLastCopy.level, 1u);
    EXPECT_EQ(gLastCopy.x, 4u);
    EXPECT_EQ(gLastCopy.y, 8u);
    EXPECT_EQ(gLastCopy.bytes, linear.data() + 100);
    EXPECT_EQ(gLastCopy.bytesPerRow, 64u);
    // The copy binds the caller's memory to the texture, and the metadata plane's CPU address
    // moves with it.
    EXPECT_EQ(l->impl()->cpuAddress, memory.data());
    EXPECT_EQ(l->impl()->gpuAddress, 0u);
    EXPECT_EQ(l->impl()->compressionMetadata->metadataPlanes[0]->cpuAddress,
              memory.data() + l->impl()->getPlaneSize<1>(0, false));

    // Clearing the record makes a null texture proof that the routine was not called. The region
    // is 65 texels wide on a level of 64.
    gLastCopy = {};
    l->copyFromTextureMemory_textureSlice_textureLevel_textureRegion_toLinearBytes_linearOffset_linearBytesPerRow_linearBytesPerImage(
        memory.data(), 0, 0, TexelRegion{0, 0, 0, 65, 1, 1}, linear.data(), 0, 0, 0);
    EXPECT_EQ(gLastCopy.texture, nullptr) << "a region outside the level is refused";
    tarnsSetTextureRegionCopyRoutine(previous);
}

// Level 2 of a 100x60 source is 25x15. The view keeps the source's level numbering, so its base
// address plus its own offset for level 2 must land on the source's level 2, and the read state is
// limited to that one level.
TEST_F(TextureLayoutObject, BlitViewOfALevelStartsAtTheSourceLevel)
{
    auto source = make(texture2D(70, 100, 60, 3));
    source->gpuAddress = 0x7000000;
    TextureBlitViewRequest q;
    q.pixelFormat = 55;
    q.level = 2;
    auto view = createTextureViewForBlit(*source, q);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->baseLevel, 2u);
    EXPECT_EQ(view->viewWidth, 25u);
    EXPECT_EQ(view->viewHeight, 15u);
    EXPECT_EQ(view->gpuAddress + view->getLevelOffset<0>(2, 0), source->getGPUVirtualAddress(0, 2, 0, 0));
    EXPECT_EQ(view->cpuAddress, nullptr);
    EXPECT_EQ(tpuStateGet(view->readState, kTPUFirstLevel), 2u);
    EXPECT_EQ(tpuStateGet(view->readState, kTPULastLevel), 2u);
    EXPECT_TRUE(pool.entries.count(view->resourceIndex)) << "the view is published";
}

TEST_F(TextureLayoutObject, BlitViewsOfVolumesPadTheirDepthSlices)
{
    auto p = texture2D(70, 16, 16);
    p.textureType = KLNTextureType3D;
    p.depth = 4;
    auto source = make(p);
    source->gpuAddress = 0x100000;
    TextureBlitViewRequest q;
    q.textureType = KLNTextureType3D;
    q.pixelFormat = 10; // one byte per texel: a quarter of the source's depth-slice stride
    auto view = createTextureViewForBlit(*source, q);
    ASSERT_TRUE(view);
    // A source slice takes 16 * 16 * 4 = 1024 bytes and a view slice 256, so 768 bytes of padding
    // keep slice 3 at 3072 in both.
    EXPECT_EQ(view->depthSlicePad, 1024u - 256);
    EXPECT_EQ(view->getGPUVirtualAddress(0, 0, 3, 0) - view->gpuAddress, 3u * 1024);
}

TEST_F(TextureLayoutObject, BlitViewReadingMultisampleAsLarger)
{
    auto p = texture2D(70, 64, 32);
    p.textureType = KLNTextureType2DMultisample;
    p.sampleCount = 4;
    auto source = make(p);
    TextureBlitViewRequest q;
    q.textureType = KLNTextureType2DMultisample;
    q.pixelFormat = 70;
    q.sampleCount = 4;
    q.multisampleAsLarger = true;
    auto view = createTextureViewForBlit(*source, q);
    ASSERT_TRUE(view);
    // Four samples per pixel become a 2x2 group of texels, so 64x32 with four samples reads as
    // 128x64 with one.
    EXPECT_EQ(view->width, 128u);
    EXPECT_EQ(view->height, 64u);
    EXPECT_EQ(view->sampleCount, 1u);
    EXPECT_EQ(view->textureType, KLNTextureType2D);
}

TEST(TextureDownsample, WorkedValues)
{
    const uint8_t quad[4] = {10, 20, 30, 41};
    uint8_t out = 0;
    tarnsDownsample<1>(&out, quad, 1, 1, false, nullptr);
    // Averages round down: 101 / 4 gives 25, and the two-texel form below turns 31 / 2 into 15.
    EXPECT_EQ(out, 25);
    const uint8_t pair[2] = {10, 21};
    tarnsDownsample<1>(&out, pair, 1, 1, true, nullptr);
    EXPECT_EQ(out, 15);
    // A null source or destination makes the call do nothing, so the 77 survives.
    out = 77;
    tarnsDownsample<1>(&out, nullptr, 1, 1, false, nullptr);
    tarnsDownsample<1>(nullptr, quad, 1, 1, false, nullptr);
    EXPECT_EQ(out, 77);
}

// Morton index of (x, y): x in the even bits, y in the odd bits.
uint32_t morton(uint32_t x, uint32_t y)
{
    // For example, (3, 1) gives 1 + 4 from x and 2 from y, so 7.
    uint32_t m = 0;
    for (uint32_t b = 0; b < 16; ++b) m |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return m;
}

// Stores a random image in Morton order, downsamples it, and compares each channel with the
// average of its 2x2 block. The size must be a power of two: at 6, texel (5, 5) has index 51, past
// the 36 texels held. The fixed seed makes failures repeatable.
template <unsigned C>
void checkAgainstBoxFilter(uint32_t size)
{
    std::mt19937 rng(1234 + C);
    std::vector<uint8_t> image(size * size * C);
    for (uint8_t& v : image) v = uint8_t(rng());
    std::vector<uint8_t> twiddled(image.size());
    for (uint32_t y = 0; y < size; ++y)
        for (uint32_t x = 0; x < size; ++x)
            std::memcpy(&twiddled[morton(x, y) * C], &image[(y * size + x) * C], C);
    const uint32_t half = size / 2;
    std::vector<uint8_t> out(half * half * C);
    // The dimensions passed are those of the smaller output level, not of the source.
    tarnsDownsample<C>(out.data(), twiddled.data(), half, half, false, nullptr);
    for (uint32_t y = 0; y < half; ++y) {
        for (uint32_t x = 0; x < half; ++x) {
            for (unsigned c = 0; c < C; ++c) {
                auto at = [&](uint32_t px, uint32_t py) { return uint32_t(image[(py * size + px) * C + c]); };
                const uint32_t expected =
                    (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) >> 2;
                // The output is in Morton order as well, so it is looked up through the same
                // index.
                ASSERT_EQ(out[morton(x, y) * C + c], expected) << C << " channels at " << x << "," << y;
            }
        }
    }
}

TEST(TextureDownsample, TwiddledLevelMatchesADirectBoxFilter)
{
    checkAgainstBoxFilter<1>(8);
    checkAgainstBoxFilter<2>(8);
    checkAgainstBoxFilter<4>(16);
}

} // namespace
