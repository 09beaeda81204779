/*
 * Feeds pseudo-random arguments to texture creation and to the sparse input calculation, looking
 * for crashes and undefined behaviour more than for particular results. Refused textures are
 * skipped, while accepted ones get an address and then go through stride, size, address, tail and
 * blit view queries. Both generators have constant seeds, so one build repeats the same sequence
 * on each run.
 */
#include <gtest/gtest.h>

#include <random>

#include "texture/texture_layout.h"
#include "texture_test_support.h"

using namespace Tarn;
using TarnTest::TextureDeviceFixture;

namespace {

// Textures built from arbitrary creation arguments must either be refused or answer every layout query without
// undefined behaviour (the sanitizers watch the arithmetic).
TEST(TextureRobustness, ArbitraryCreationArgumentsAreSafe)
{
    TextureDeviceFixture fixture;
    std::mt19937_64 rng(20261226);
    // The list must not be empty, as its size is the divisor. Repeating a value raises its odds:
    // {0, 0, 16384, 65536} gives zero half the time.
    auto pick = [&](std::initializer_list<uint64_t> values) { return *(values.begin() + rng() % values.size()); };
    int built = 0;
    for (int i = 0; i < 4000; ++i) {
        TextureGen4Params p;
        // One draw in four takes a number from 0 to 699, whether or not it names a format; the
        // rest come from the list.
        p.pixelFormat = rng() % 4 == 0 ? rng() % 700 : pick({10, 13, 20, 30, 55, 70, 80, 113, 123, 130, 142, 160, 186,
                                                             192, 200, 252, 255, 260, 500, 550, 552, 576, 631, 649});
        p.textureType = rng() % 10;
        p.width = uint32_t(pick({1, 2, 3, 7, 16, 63, 64, 100, 257, 1000, 4096, 16384, 65535}));
        p.height = uint32_t(pick({1, 2, 5, 16, 33, 64, 600, 2048, 16384}));
        p.depth = uint32_t(pick({1, 1, 2, 6, 17}));
        p.mipmapLevelCount = uint32_t(rng() % 18);
        // The level count is at least 1 even when the mipmap count is 0. The base level is drawn
        // independently, so base plus count can run past the mip chain.
        p.levelCount = std::max(1u, p.mipmapLevelCount);
        p.baseLevel = uint32_t(rng() % 3);
        p.sampleCount = uint32_t(pick({0, 1, 2, 3, 4, 8}));
        p.arrayLength = uint32_t(pick({1, 2, 6}));
        p.usage = pick({0, 1, 2, 3, 4, 0x10, 0x4001});
        p.storageMode = pick({0, 2, 3});
        // C++ leaves the evaluation order of these arguments open, so another compiler may draw a
        // different sequence from the same seed.
        p.compressionSettings = TarnTextureCompressionSettings::make(uint8_t(rng() % 32), uint8_t(rng() % 6),
                                                                     uint8_t(rng() % 6), uint32_t(rng() % 3));
        p.requestedOrder = uint8_t(rng() % 3);
        p.bytesPerRow = rng() % 4 == 0 ? uint64_t(p.width) * 16 : 0;
        p.sparsePageSize = uint32_t(pick({0, 0, 16384, 65536}));
        p.tier1Allowed = rng() % 2;
        p.allowNPOT = rng() % 2;
        p.twiddledOnly = rng() % 4 == 0;
        p.heapOrBufferBacked = rng() % 2;
        p.rotation = uint32_t(rng() % 6);
        p.swizzle = uint32_t(rng());
        auto t = fixture.make(p);
        // make() returns an object even for refused arguments, so the valid flag decides, not the
        // pointer.
        if (!t->valid) continue;
        ++built;
        // This base lies just above the 32-bit range, so the address arithmetic runs on values
        // that need 64 bits.
        t->gpuAddress = 0x100000000ull;
        t->texBaseAddressesUpdated();
        for (uint32_t plane = 0; plane < 3; ++plane) {
            (void)t->getStride<0>(plane);
            (void)t->getStride<1>(plane);
            (void)t->getStride<0, 2>(plane);
            (void)t->getPlaneSize<0>(plane, true);
            (void)t->getPlaneSize<1>(plane, false);
            (void)t->getGPULayerSize(plane);
            // Levels go up to 18 while at most 17 mipmaps are requested, so levels that do not
            // exist are queried too.
            for (uint32_t level = 0; level < 20; level += 3) {
                (void)t->getGPUVirtualAddress(level % 7, level, level % 3, plane);
                (void)t->getLevelOffset<1>(level, plane);
            }
        }
        for (uint32_t level = 0; level < 20; ++level) {
            (void)t->isLevelTiled(level);
            (void)t->blitTextureViewAllowed(level);
            (void)t->getAddressingBaseLevelWidthInBlocks(level);
        }
        (void)t->getBaseAlignment();
        (void)t->firstMipInTail(true);
        (void)t->firstMipInTail(false);
        (void)t->tailSize(true, false);
        (void)t->tailSize(false, true);
        TextureBlitViewRequest q;
        q.pixelFormat = p.pixelFormat;
        q.textureType = p.textureType;
        q.level = uint32_t(rng() % 4);
        q.allLevelsAndSlices = rng() % 2;
        (void)createTextureViewForBlit(*t, q);
        if (t->compressionMetadata) (void)CompressionMetadataGen2::getTextureViewForBlit(*t, q.level, 0);
    }
    // Without this floor the test could pass with nearly all textures refused and no query made.
    EXPECT_GT(built, 1000);
    // Each texture dies at the end of its iteration, so a slot still in use here was leaked.
    EXPECT_TRUE(fixture.pool.used.empty()) << "every slot was returned";
}

TEST(TextureRobustness, SparseWalkWithArbitraryArguments)
{
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Value-initialised, so the check below reads a defined value even if the call writes
        // nothing.
        TarnSparseTextureConstInputs in{};
        // The first argument is a power of two from 1 to 524288. Zero can occur in the others.
        tarnCalcSparseInputs(uint32_t(1) << (rng() % 20), uint32_t(rng() % 70000), uint32_t(rng() % 70000),
                             uint32_t(rng() % 13), uint32_t(rng() % 13), uint32_t(rng() % 17), uint32_t(rng() % 40),
                             uint32_t(rng() % 40), uint32_t(rng() % 40), uint32_t(rng() % 8), uint32_t(rng() % 40),
                             rng() % 2, uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), &in);
        ASSERT_LE(in.regionOriginX, UINT32_MAX);
    }
}

} // namespace
