// Framebuffer construction: tile size and tile memory budget, sample positions, attachment transforms,
// spill storage in the device's bounce buffer, dirty bits and depth/stencil clear values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "memory/tarn_device_internal_buffer.h"
#include "isa/pbe_state_encoder.h"
#include "render/framebuffer.h"
#include "render/rasterization_rate_map.h"
#include "render/warp_function.h"
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/texture/texture_object_fixture.h"

namespace {

using namespace TarnTest;
using Tarn::FramebufferDriverConfig;
using Tarn::FramebufferGen3_3;

constexpr uint64_t kRGBA8 = 70, kDepth16 = 250, kDepth32 = 252, kDepth32Stencil8 = 255;

class FramebufferTest : public TextureObjectTest {
protected:
    // Every framebuffer finds or compiles its tile programs: the device compiles through the stand-in.
    void SetUp() override
    {
        TextureObjectTest::SetUp();
        if (!HasFatalFailure()) compiler.install(core);
    }
    Tarn::HAL300::Texture* texture(uint64_t pixelFormat, uint32_t w = 32, uint32_t h = 32)
    {
        KLNTextureDescriptor d = desc2D(pixelFormat, w, h);
        d.usage = KLNTextureUsageRenderTarget;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        textures.push_back(t);
        return t ? t->impl() : nullptr;
    }
    // An empty pass of `samples` samples; tests fill in what they need.
    FramebufferDriverConfig config(uint8_t samples = 1) const
    {
        FramebufferDriverConfig c(pass._descriptorPrivate(), 0, Tarn::kTarnLoadStorePatchNone);
        c.sampleCount = samples;
        c.colorSampleCount = samples;
        return c;
    }
    std::unique_ptr<FramebufferGen3_3> build(const FramebufferDriverConfig& c, unsigned w = 100, unsigned h = 50)
    {
        return std::make_unique<FramebufferGen3_3>(device.get(), nullptr, c, w, h, false);
    }

    StandInCompiler compiler;
    KLNRenderPassDescriptor pass;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
};

TEST_F(FramebufferTest, TileSizeAndTileMemoryBudget)
{
    struct Case {
        const char* name;
        uint8_t samples;
        uint32_t imageblock, givenWidth, givenHeight;
        uint32_t width, height;
        uint64_t storage;
        uint32_t tilesInFlight;
    };
    const Case cases[] = {
        {"4 samples 132 bytes", 4, 132, 0, 0, 16, 16, 135168, 1},
        {"4 samples 131 bytes", 4, 131, 0, 0, 32, 16, 268288, 0},
        {"2 samples 131 bytes", 2, 131, 0, 0, 32, 32, 268288, 0},
        {"2 samples 132 bytes", 2, 132, 0, 0, 32, 16, 135168, 1},
        {"8 samples 131 bytes", 8, 131, 0, 0, 16, 16, 268288, 0},
        // No size from the table: 16 x 8, and the budget still divides by the tile storage.
        {"8 samples 132 bytes", 8, 132, 0, 0, 16, 8, 135168, 1},
        {"8 samples 512 bytes", 8, 512, 0, 0, 16, 8, 524288, 0},
        {"1 sample 64 bytes", 1, 64, 0, 0, 32, 32, 65536, 4},
        {"3 samples use 32 x 32", 3, 16, 0, 0, 32, 32, 49152, 5},
        {"given size kept", 4, 132, 8, 8, 8, 8, 33792, 7},
        {"one given dimension is no size", 4, 132, 8, 0, 16, 16, 135168, 1},
        // Nothing in tile memory: the whole budget is one tile, never a division by zero.
        {"no tile storage", 8, 0, 0, 0, 16, 16, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FramebufferDriverConfig c = config(k.samples);
        c.imageblockSampleLength = k.imageblock;
        c.tileWidth = k.givenWidth;
        c.tileHeight = k.givenHeight;
        // A size the framebuffer chose is the device's last chosen one; a given size leaves it.
        device->_impl->recordChosenTileSize(3, 5);
        auto fb = build(c);
        EXPECT_EQ(fb->tileWidth, k.width);
        EXPECT_EQ(fb->tileHeight, k.height);
        const bool chosen = !k.givenWidth || !k.givenHeight;
        EXPECT_EQ(device->_impl->lastChosenTileWidth(), chosen ? k.width : 3u);
        EXPECT_EQ(device->_impl->lastChosenTileHeight(), chosen ? k.height : 5u);
        EXPECT_EQ(fb->tileStorageBytes, k.storage);
        EXPECT_EQ(fb->tileStorageTotal, k.storage);
        EXPECT_EQ(fb->spill.tilesInFlight, k.tilesInFlight);
    }
}

TEST_F(FramebufferTest, ThreadgroupMemoryCountsInTheBudget)
{
    FramebufferDriverConfig c = config(1);
    c.imageblockSampleLength = 64;       // 32 x 32 x 64 = 65536
    c.threadgroupMemoryLength = 65536;   // 131072 in all: two tiles
    auto fb = build(c);
    EXPECT_EQ(fb->tileStorageTotal, 131072u);
    EXPECT_EQ(fb->spill.tilesInFlight, 2u);
    EXPECT_TRUE(fb->needsTileMemoryCare);
}

TEST_F(FramebufferTest, TileStorageQuarter)
{
    struct Case {
        uint8_t samples;
        uint32_t tileWidth, tileHeight;
        uint64_t quarter;
    };
    const Case cases[] = {
        {8, 16, 16, 4 * 256 * 10}, {4, 16, 16, 256 * 10}, {2, 16, 32, 8 * 32 * 10},
        {2, 32, 32, 1024 * 10 / 4}, {1, 32, 32, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << int(k.samples) << " samples " << k.tileWidth << " x " << k.tileHeight);
        FramebufferDriverConfig c = config(k.samples);
        c.imageblockSampleLength = 10;
        c.tileWidth = k.tileWidth;
        c.tileHeight = k.tileHeight;
        EXPECT_EQ(build(c)->tileStorageQuarterBytes, k.quarter);
    }
}

TEST_F(FramebufferTest, SamplePositionsInSixteenths)
{
    struct Case {
        const char* name;
        uint8_t samples;
        bool tarn;
        bool custom;
        unsigned count;
        int32_t expected[8][2];
    };
    const Case cases[] = {
        {"custom", 2, false, true, 2, {{8, 8}, {0, 16}}},
        {"one sample", 1, false, false, 1, {{8, 8}}},
        {"three samples use the one-sample table", 3, true, false, 2, {{8, 8}, {0, 0}}},
        {"2 api", 2, false, false, 2, {{12, 12}, {4, 4}}},
        {"2 driver", 2, true, false, 2, {{4, 5}, {12, 11}}},
        {"4 api", 4, false, false, 4, {{6, 2}, {14, 6}, {2, 10}, {10, 14}}},
        {"4 driver", 4, true, false, 4, {{6, 2}, {10, 14}, {2, 10}, {14, 6}}},
        {"8 api", 8, false, false, 8, {{9, 5}, {7, 11}, {13, 9}, {5, 3}, {3, 13}, {1, 7}, {11, 15}, {15, 1}}},
        {"8 driver", 8, true, false, 8, {{6, 2}, {14, 6}, {2, 10}, {10, 14}, {12, 1}, {4, 5}, {13, 12}, {5, 13}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FramebufferDriverConfig c = config(k.samples);
        c.tarnSamplePositions = k.tarn;
        if (k.custom) {
            c.hasCustomSamplePositions = true;
            c.customSamplePositions[0] = {0.5f, 0.5f};
            c.customSamplePositions[1] = {0.0f, 1.0f};
        }
        auto fb = build(c);
        // Positions past the sample count are 0.
        for (unsigned i = 0; i < 8; ++i) {
            EXPECT_EQ(fb->samplePositions[i][0], k.expected[i][0]) << i;
            EXPECT_EQ(fb->samplePositions[i][1], k.expected[i][1]) << i;
        }
        EXPECT_EQ(fb->depthCompressionUsable, !k.tarn);
    }
}

TEST_F(FramebufferTest, AttachmentTransforms)
{
    struct Case {
        const char* name;
        uint32_t rotation;
        bool yInvert;
        float m[6];
        bool m2Negative;
    };
    // A 100 x 50 pass. x' = m0 x + m2 y + m4, y' = m1 x + m3 y + m5.
    const Case cases[] = {
        {"unrotated, y inverted", 0, true, {1, 0, -0.0f, -1, 0, 50}, true},
        {"quarter turn", 1, false, {0, 1, -1, 0, 50, 0}, true},
        {"half turn", 2, false, {-1, 0, 0, -1, 100, 50}, false},
        {"three quarters", 3, false, {0, -1, 1, 0, 0, 100}, false},
        {"transposed", 4, false, {0, 1, 1, 0, 0, 0}, false},
        {"unrotated", 0, false, {1, 0, 0, 1, 0, 0}, false},
        {"quarter turn, y inverted", 1, true, {0, 1, 1, 0, 0, 0}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        float m[6];
        Tarn::Framebuffer::attachmentTransform(k.rotation, k.yInvert, 100, 50, m);
        for (unsigned j = 0; j < 6; ++j) EXPECT_EQ(m[j], k.m[j]) << j;
        EXPECT_EQ(std::signbit(m[2]), k.m2Negative);
    }
}

TEST_F(FramebufferTest, ColourAttachmentOfThePass)
{
    FramebufferDriverConfig c = config(1);
    Tarn::HAL300::Texture* t = texture(kRGBA8);
    ASSERT_NE(t, nullptr);
    c.presentMask = 0x1;
    c.attachments[0].texture = t;
    c.attachments[0].level = 0;
    c.attachments[0].clearValue[0] = 0x3F800000;
    c.yInvertMask = 0xFFFFF401;  // masked to the ten attachment bits
    c.loadClearMask = 0x1;
    auto fb = build(c);
    EXPECT_EQ(fb->textures[0], t);
    EXPECT_EQ(fb->colorPresentMask, 0x1u);
    EXPECT_EQ(fb->yInvertMask, 0x001u);
    EXPECT_TRUE(fb->anyClear);
    EXPECT_EQ(fb->bgoTable.clearColors[0][0], 0x3F800000u);
    const float expected[6] = {1, 0, -0.0f, -1, 0, 50};
    for (unsigned j = 0; j < 6; ++j) EXPECT_EQ(fb->bgoTable.colorTransforms[0][j], expected[j]) << j;
    EXPECT_EQ(fb->loadDimensionCodes, 0x2u);  // 2D
    EXPECT_EQ(fb->loadLayeredMask, 0u);
    EXPECT_FALSE(fb->depthOnlyPass);
}

// The PBE state of each colour slot: the attachment's slice and level, the pass's layers, the fixed codes of
// a packed draw buffer, and gamma dropped when the shader already corrects it (never for a resolve).
TEST_F(FramebufferTest, PixelBackEndStatePerSlot)
{
    using S = Tarn::PBEStateLayout;
    constexpr uint64_t kRGBA8sRGB = 71;
    struct Case {
        const char* name;
        uint64_t format;
        bool packed, shaderGamma, resolve;
        uint32_t formatCode, subCode;  // 0xff: the format's own codes
        bool gammaClass;               // the sRGB class code is placed
    };
    const Case cases[] = {
        {"plain", kRGBA8, false, false, false, 0xff, 0xff, false},
        {"packed draw buffer", kRGBA8, true, false, false, 35, 3, false},
        {"sRGB kept", kRGBA8sRGB, false, false, false, 0xff, 0xff, true},
        {"sRGB corrected by the shader", kRGBA8sRGB, false, true, false, 0xff, 0xff, false},
        {"a resolve keeps its gamma", kRGBA8sRGB, false, true, true, 0xff, 0xff, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FramebufferDriverConfig c = config(1);
        Tarn::HAL300::Texture* t = texture(k.format, 64, 16);
        ASSERT_NE(t, nullptr);
        c.presentMask = 0x1;
        c.attachments[0].texture = t;
        if (k.resolve) {
            c.resolvePresentMask = 0x1;
            c.attachments[FramebufferDriverConfig::kResolveBase].texture = t;
        }
        c.packedDrawBufferMask = k.packed ? 1 : 0;
        c.drawBufferState.encoded[0].set(TKCDrawBuffer::gammaCorrection, k.shaderGamma ? 1 : 0);
        c.renderTargetArrayLength = 1;
        auto fb = build(c);
        const unsigned slot = k.resolve ? 8 : 0;
        Tarn::PBEStateRecord r;
        std::memcpy(r.bytes, fb->eotDriverTable.pbeStates[slot], 32);
        EXPECT_EQ(r.get(S::formatCode), k.formatCode == 0xff ? t->format->formatClass : k.formatCode);
        EXPECT_EQ(r.get(S::formatSubCode), k.subCode == 0xff ? (t->format->componentType & 7) : k.subCode);
        EXPECT_EQ(r.get(S::widthMinus1), 63u);
        EXPECT_EQ(r.get(S::heightMinus1), 15u);
        EXPECT_EQ(r.get(S::dimensionCode), 2u);
        EXPECT_EQ(r.get(S::baseAddress), t->getGPUVirtualAddress(0, 0, 0, 0) >> 6);
        EXPECT_EQ(r.get(S::formatClassCode) != 0, k.gammaClass);
    }
}

// The load program's texture state, from a texture whose read state, layout record and sizes are set by hand
// (restored afterwards). The texture's address at slice 0, level 0 is 0x123450000: 0x12345000 in 16 bytes.
TEST_F(FramebufferTest, LoadTextureStateWords)
{
    struct Case {
        const char* name;
        uint64_t d[4];
        uint8_t order, dimension, arrayKind;
        uint64_t type;
        uint32_t width, height, depth, slices, levels, baseLevel, level, rotation;
        uint64_t expected[4];
    };
    const Case cases[] = {
        // View 2 with clear memory-order bits: the address's low bits land in the word too.
        {"linear 2D, one level", {0xffffffffffffffcf, ~0ull, 0x1111111111111111, 0x2222}, 0, 2, 0, 2,
         100, 50, 1, 1, 1, 0, 0, 0, {0xec0188063fffffc2, 0xfffff00012345000, 0x1111111111111111, 0x2222}},
        // Quarter turn exchanges the sizes; six slices; level 2 above base level 1.
        {"linear 2D array, three levels", {0x0fffffffffffffcf, 0x1, 0x1111111111111111, 0}, 0, 2, 1, 3,
         100, 50, 1, 6, 3, 1, 2, 1, {0x1c0318031fffffc3, 0x8000000012345001, 0x1113311111111005, 0}},
        {"twiddled 3D", {}, 1, 3, 0, 7, 16, 16, 8, 1, 1, 0, 0, 0, {0x7800f0000005, 0x1c00012345000, 0, 0}},
        // A cube reads as an array of 2 x 6 faces.
        {"twiddled cube array", {}, 1, 4, 0, 6, 16, 16, 1, 2, 1, 0, 0, 0, {0x7800f0000003, 0x2c00012345000, 0, 0}},
        {"texture buffer in rows", {}, 0, 1, 0, 9, 70000, 1, 1, 1, 1, 0, 0, 0, {0x17fff0000000, 0x12345000, 0, 0}},
    };
    Tarn::HAL300::Texture* t = texture(kRGBA8);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->getGPUVirtualAddress(0, 0, 0, 0), t->gpuAddress);
    const uint64_t saved[4] = {t->readState[0], t->readState[1], t->readState[2], t->readState[3]};
    const TarnHardwareTextureLayout savedLayout = t->hwLayout;
    const uint64_t savedAddress = t->gpuAddress, savedType = t->textureType;
    const uint32_t savedSizes[8] = {t->width, t->height, t->depth, t->sliceCount, t->mipmapLevelCount,
                                    t->baseLevel, t->rotation, 0};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::copy(k.d, k.d + 4, t->readState);
        t->hwLayout.memoryOrder = k.order;
        t->hwLayout.dimension = k.dimension;
        t->hwLayout.arrayKind = k.arrayKind;
        t->gpuAddress = 0x123450000;
        t->textureType = k.type;
        t->width = k.width, t->height = k.height, t->depth = k.depth, t->sliceCount = k.slices;
        t->mipmapLevelCount = k.levels, t->baseLevel = k.baseLevel, t->rotation = k.rotation;
        uint64_t w[4];
        Tarn::Framebuffer::loadTextureState(*t, k.level, w);
        for (unsigned j = 0; j < 4; ++j) EXPECT_EQ(w[j], k.expected[j]) << std::hex << "word " << j << ": " << w[j];
    }
    std::copy(saved, saved + 4, t->readState);
    t->hwLayout = savedLayout;
    t->gpuAddress = savedAddress, t->textureType = savedType;
    t->width = savedSizes[0], t->height = savedSizes[1], t->depth = savedSizes[2], t->sliceCount = savedSizes[3];
    t->mipmapLevelCount = savedSizes[4], t->baseLevel = savedSizes[5], t->rotation = savedSizes[6];
}

TEST_F(FramebufferTest, DimensionCodes)
{
    struct Case {
        uint64_t type;
        uint32_t code;
        bool layered;
    };
    const Case cases[] = {{0, 1, false}, {1, 1, true}, {2, 2, false}, {3, 2, true}, {4, 2, false}, {5, 2, true},
                          {6, 2, true},  {7, 3, true}, {8, 2, true},  {9, 2, false}, {42, 2, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        bool layered = true;
        EXPECT_EQ(Tarn::Framebuffer::dimensionCode(k.type, &layered), k.code);
        EXPECT_EQ(layered, k.layered);
    }
}

TEST_F(FramebufferTest, SpillStorageInTheBounceBuffer)
{
    ASSERT_NE(core->_depthRWBounceBuffer, nullptr);
    core->_depthRWBounceBuffer->reset();

    // Everything fits in the image block: no address, no reference, nothing grown.
    FramebufferDriverConfig fits = config(1);
    fits.imageblockSampleLength = 256;
    auto a = build(fits);
    EXPECT_EQ(a->spill.perTileBytes, 0u);
    EXPECT_EQ(a->spill.address, 0u);
    EXPECT_FALSE(a->spillBuffer);
    EXPECT_EQ(core->_depthRWBounceBuffer->size(), 0u);

    // 16 bytes per sample outside a 256-byte image block: 32 x 32 x 16 per tile, one tile in flight.
    FramebufferDriverConfig spills = fits;
    spills.spilledStorageLength = 16;
    auto b = build(spills);
    EXPECT_EQ(b->tileStorageTotal, 262144u);
    EXPECT_EQ(b->spill.tilesInFlight, 1u);
    EXPECT_EQ(b->spill.perTileBytes, 16384u);
    EXPECT_EQ(b->spill.imageblockLength, 256u);
    EXPECT_EQ(core->_depthRWBounceBuffer->size(), 16400u);
    ASSERT_TRUE(b->spillBuffer);
    EXPECT_EQ(b->spill.address, b->spillBuffer->_res.gpuVirtualAddress);
    EXPECT_NE(b->spill.address, 0u);
    // Both tile programs' driver tables carry the same spill storage.
    for (const Tarn::TileSpillArguments* t : {&b->bgoDriverTable.spill, &b->eotDriverTable.spill}) {
        EXPECT_EQ(t->address, b->spill.address);
        EXPECT_EQ(t->perTileBytes, 16384u);
        EXPECT_EQ(t->tilesInFlight, 1u);
        EXPECT_EQ(t->imageblockLength, 256u);
    }

    // A second pass of the same need shares the buffer; a larger one grows it.
    auto c = build(spills);
    EXPECT_EQ(c->spillBuffer.get(), b->spillBuffer.get());
    spills.imageblockSampleLength = 64;  // four tiles in flight
    auto d = build(spills);
    EXPECT_EQ(d->spill.tilesInFlight, 4u);
    EXPECT_EQ(core->_depthRWBounceBuffer->size(), 4u * 16384 + 16);
    EXPECT_NE(d->spillBuffer.get(), b->spillBuffer.get());
    // The earlier passes keep their buffer alive.
    EXPECT_EQ(b->spill.address, b->spillBuffer->_res.gpuVirtualAddress);
}

TEST_F(FramebufferTest, DirtyBitsAndTileMemoryCare)
{
    struct Case {
        const char* name;
        bool custom;
        uint32_t imageblockLength, memoryless;
        uint64_t word0, word1;
        bool care;
    };
    const Case cases[] = {
        {"plain", false, 0, 0, 0x1, 0x0, false},
        {"custom positions", true, 0, 0, 0x1, 0x100000, false},
        {"image block given", false, 64, 0, 0x1, 0x4000000, true},
        {"custom and image block", true, 64, 0, 0x0, 0x4100000, true},
        {"colour memoryless", false, 0, 0x4, 0x4000000000000001, 0x0, true},
        {"stencil memoryless", false, 0, 0x200, 0x8000000000000001, 0x0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FramebufferDriverConfig c = config(1);
        c.hasCustomSamplePositions = k.custom;
        c.imageblockLength = k.imageblockLength;
        c.memorylessMask = k.memoryless;
        auto fb = build(c);
        EXPECT_EQ(fb->dirtyBits[0], k.word0);
        EXPECT_EQ(fb->dirtyBits[1], k.word1);
        EXPECT_EQ(fb->needsTileMemoryCare, k.care);
    }
}

TEST_F(FramebufferTest, DepthOnlyPassAndClearValues)
{
    struct Case {
        const char* name;
        uint64_t format;
        uint32_t clearBits;
        bool clear, load, dontCare;
        uint32_t clearDepth;
        bool integer;
        uint32_t clearEnable, noLoad, dontCareBits;
    };
    const Case cases[] = {
        {"16-bit depth 0.5", kDepth16, 0x3F000000, true, false, false, 32767, true, 0x2, 0x1, 0x0},
        {"16-bit depth 1.0", kDepth16, 0x3F800000, false, true, true, 65535, true, 0x0, 0x0, 0x2},
        {"float depth 0.5", kDepth32, 0x3F000000, true, false, true, 0x3F000000, false, 0x2, 0x1, 0x2},
        // Out-of-range clear depths clamp instead of overflowing the conversion.
        {"16-bit depth -1.0", kDepth16, 0xBF800000, true, false, false, 0, true, 0x2, 0x1, 0x0},
        {"16-bit depth 2.0", kDepth16, 0x40000000, true, false, false, 65535, true, 0x2, 0x1, 0x0},
        {"16-bit depth NaN", kDepth16, 0x7FC00000, true, false, false, 0, true, 0x2, 0x1, 0x0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FramebufferDriverConfig c = config(4);
        Tarn::HAL300::Texture* t = texture(k.format);
        ASSERT_NE(t, nullptr);
        c.attachments[FramebufferDriverConfig::kDepth].texture = t;
        c.attachments[FramebufferDriverConfig::kDepth].clearValue[0] = k.clearBits;
        c.loadClearMask = k.clear ? FramebufferDriverConfig::kDepthBit : 0;
        c.loadLoadMask = k.load ? FramebufferDriverConfig::kDepthBit : 0;
        c.storeDontCareMask = k.dontCare ? FramebufferDriverConfig::kDepthBit : 0;
        auto fb = build(c);
        EXPECT_EQ(fb->colorPresentMask, 0u);
        EXPECT_TRUE(fb->depthOnlyPass);
        EXPECT_EQ(fb->textures[Tarn::Framebuffer::kDepth], t);
        EXPECT_EQ(fb->anyClear, k.clear);
        EXPECT_EQ(fb->clearDepth, k.clearDepth);
        EXPECT_EQ(fb->clearDepthIsInteger, k.integer);
        EXPECT_EQ(fb->zlsEnables.zlsPresent, 0x3u);
        EXPECT_EQ(fb->zlsEnables.zlsClearBits, k.clearEnable);
        EXPECT_EQ(fb->zlsEnables.zlsNoLoadBits, k.noLoad);
        EXPECT_EQ(fb->zlsEnables.zlsDontCareBits, k.dontCareBits);
        // Tile size from the pass's 4 samples with an empty image block.
        EXPECT_EQ(fb->tileWidth, 32u);
        EXPECT_EQ(fb->tileHeight, 16u);
        EXPECT_EQ(fb->depthAddress, t->getGPUVirtualAddress(0, 0, 0, 0));
    }
    // An image-block length given to the pass makes it no depth-only pass.
    FramebufferDriverConfig c = config(1);
    c.attachments[FramebufferDriverConfig::kDepth].texture = texture(kDepth32);
    c.imageblockLength = 32;
    EXPECT_FALSE(build(c)->depthOnlyPass);
}

// A tiled 32 x 32 depth texture of 4-byte texels and three levels, with 256 bytes of compression metadata:
// a level's bytes run to the next level (4096 and 1024 bytes), the last one's to the end of the plane (5760).
TEST_F(FramebufferTest, DepthBounceBufferSize)
{
    struct Case {
        uint32_t level;
        uint64_t bytes;
    };
    const Case cases[] = {{0, 4096 + 256}, {1, 1024 + 256}, {2, 5760 - 5120 + 256}};
    KLNTextureDescriptor d = desc2D(kDepth32, 32, 32, 3);
    d.usage = KLNTextureUsageRenderTarget;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->impl()->memoryOrder(), kTarnMemoryOrderTiled);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.level);
        FramebufferDriverConfig c = config(1);
        c.attachments[FramebufferDriverConfig::kDepth].texture = t->impl();
        c.attachments[FramebufferDriverConfig::kDepth].level = k.level;
        EXPECT_EQ(build(c)->getDepthRWBounceBufferSize(), k.bytes);
    }
    EXPECT_EQ(build(config(1))->getDepthRWBounceBufferSize(), 0u);  // no depth attachment

    // A two-plane depth/stencil texture: the depth plane's own 32 x 32 x 4 bytes (and its metadata), not
    // the padding that places the stencil plane.
    KLNTextureDescriptor ds = desc2D(kDepth32Stencil8, 32, 32, 1);
    ds.usage = KLNTextureUsageRenderTarget;
    Ref<TarnSorrelFamilyTexture> twoPlanes = device->newTextureWithDescriptor(ds);
    ASSERT_TRUE(twoPlanes);
    const Tarn::HAL300::Texture& t2 = *twoPlanes->impl();
    ASSERT_EQ(t2.getNumPlanes(), 2u);
    const uint64_t metadata = t2.getPlaneDataSize(0, true) - t2.getPlaneDataSize(0, false);
    ASSERT_GT(t2.getPlaneSize<0>(0, metadata != 0), 4096 + metadata);  // plane 1 starts past padding
    FramebufferDriverConfig c = config(1);
    c.attachments[FramebufferDriverConfig::kDepth].texture = twoPlanes->impl();
    EXPECT_EQ(build(c)->getDepthRWBounceBufferSize(), 4096 + metadata);
}

TEST_F(FramebufferTest, RateMapOfThePass)
{
    auto none = build(config(1));
    EXPECT_EQ(none->rateMapFlags, 0xFFu);
    EXPECT_EQ(none->rateMapBlock, nullptr);
    EXPECT_EQ(none->rateMapBlockLength, 0u);

    KLNRasterizationRateMapDescriptor d;
    d.screenSize = {64, 64, 1};
    d.layers.resize(1);
    d.layers[0].horizontalSampleStorage = {1.0f};
    d.layers[0].verticalSampleStorage = {1.0f};
    Ref<TarnSorrelFamilyRasterizationRateMap> map = device->newRasterizationRateMapWithDescriptor(&d);
    ASSERT_TRUE(map);
    FramebufferDriverConfig c = config(1);
    c.rasterizationRateMap = map.get();
    for (unsigned i = 0; i < 256; ++i) c.rateMapBlock[i] = uint8_t(i ^ 0x5A);
    auto fb = build(c);
    EXPECT_EQ(fb->rateMapLayerCount, 1u);
    EXPECT_NE(fb->rateMapFlags, 0xFFu);
    EXPECT_EQ(fb->rateMapParameterResource, map->getImpl()->tableResource);
    ASSERT_NE(fb->rateMapBlock, nullptr);
    EXPECT_EQ(fb->rateMapBlockLength, 256u);
    // The framebuffer keeps its own copy: the configuration may go away after construction.
    c.rateMapBlock[0] = 0;
    EXPECT_EQ(fb->rateMapBlock[0], 0x5Au);
    EXPECT_EQ(fb->rateMapBlock[255], 0xA5u);
    EXPECT_EQ(none->rateMapEnable & 0xffffffff, 0u);
    EXPECT_NE(fb->rateMapEnable & 0xffffffff, 0u);

    // The function look-ups, and per axis the look-up of the tile size, as table addresses from the
    // table base (the GPU view of the tables: base + 0x4000 vertical function, + 0x6000/+ 0x8000 half-tile
    // and + 0x9000/+ 0xB000 tile look-ups).
    struct Case {
        const char* name;
        uint32_t tileWidth, tileHeight;
        uint64_t x, y;  // offsets from the base, or ~0 for none
    };
    constexpr uint64_t kNone = ~0ull;
    const Case cases[] = {
        {"32 x 32 tiles", 32, 32, 0x9000, 0xB000},
        {"16 x 16 tiles", 16, 16, 0x6000, 0x8000},
        {"32 x 16 tiles", 32, 16, 0x9000, 0x8000},
        {"8 x 8 tiles have none", 8, 8, kNone, kNone},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.tileWidth = k.tileWidth;
        c.tileHeight = k.tileHeight;
        auto f = build(c);
        const uint64_t base = f->rateMapParameterWords[0];
        EXPECT_GE(base, Tarn::WarpFunction::kGpuAddressOffset);
        EXPECT_EQ(f->rateMapParameterWords[1], base + 0x4000);
        EXPECT_EQ(f->rateMapAxisWords[0], k.x == kNone ? 0 : base + k.x);
        EXPECT_EQ(f->rateMapAxisWords[1], k.y == kNone ? 0 : base + k.y);
    }
}

}  // namespace
