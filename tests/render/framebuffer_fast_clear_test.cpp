// Fast clears: when a pass may clear to black through the metadata at the end of a tile, when a pass that
// only clears may be replaced by blits, the blits' attachments and clear bytes, and the clear-to-black
// geometry of a slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "render/framebuffer.h"
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/texture/texture_object_fixture.h"
#include "texture/compression_metadata.h"

namespace {

using namespace TarnTest;
using Tarn::Framebuffer;
using Tarn::FramebufferDriverConfig;
using Tarn::FramebufferGen3_3;

constexpr uint64_t kRGBA8 = 70, kRGBA8UI = 73, kRGBA16I = 114, kDepth32 = 252, kS8 = 253, kD32S8 = 255;
// The same word reads differently by format: 0x80000000 is -0.0 as a float and equals zero, but as
// an integer it is not zero.
constexpr uint32_t kNaN = 0x7fc00000, kMinusZero = 0x80000000, kOne = 0x3f800000;

// The pass descriptor stays empty in all these tests. Attachments go either into the fields of a
// framebuffer that is already built, to call one method on its own, or into the config before
// construction, to test what the constructor does.
class FastClearTest : public TextureObjectTest {
protected:
    // Every framebuffer finds or compiles its tile programs: the device compiles through the stand-in.
    void SetUp() override
    {
        // The base set-up has to run first, as the compiler is installed into the device core it
        // provides. A fatal assertion in the base only returns from that function, hence the
        // explicit check before core is used.
        TextureObjectTest::SetUp();
        if (!HasFatalFailure()) compiler.install(core);
    }
    // Returns the core texture as a raw pointer; the reference kept in textures holds it alive
    // until the end of the test. If creation fails, the failure is recorded and null is returned,
    // which callers have to check before they use it.
    Tarn::HAL300::Texture* texture(uint64_t pixelFormat, uint32_t w = 64, uint32_t h = 64, bool compressed = true)
    {
        KLNTextureDescriptor d = desc2D(pixelFormat, w, h, 2);  // two levels keep the GPU's own tiling
        // Usage bit 4 (views in other pixel formats) keeps a texture uncompressed.
        d.usage = KLNTextureUsageRenderTarget | (compressed ? 0 : 0x10);
        d.storageMode = KLNStorageModePrivate;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        textures.push_back(t);
        return t ? t->impl() : nullptr;
    }
    // An empty single-layer pass; tests place attachments and masks on the built framebuffer.
    std::unique_ptr<FramebufferGen3_3> build()
    {
        FramebufferDriverConfig c(pass._descriptorPrivate(), 0, Tarn::kTarnLoadStorePatchNone);
        // An empty pass has no attachment to take a sample count from, so both are set to one
        // here. The constructor also sees no attachments, so whatever it works out is for an empty
        // pass, and tests must call the method under test after filling in the fields.
        c.sampleCount = c.colorSampleCount = 1;
        auto f = std::make_unique<FramebufferGen3_3>(device.get(), nullptr, c, 64, 64, false);
        f->renderTargetArrayLength = 1;
        return f;
    }

    StandInCompiler compiler;
    KLNRenderPassDescriptor pass;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
};

// The other tests rely on this: texture() gives compression metadata by default and none when its
// last argument is false.
TEST_F(FastClearTest, CompressedRenderTargetsCarryMetadata)
{
    Tarn::HAL300::Texture* t = texture(kRGBA8);
    ASSERT_TRUE(t && t->hasCompressionMetadata());
    Tarn::HAL300::Texture* u = texture(kRGBA8, 64, 64, false);
    ASSERT_TRUE(u);
    EXPECT_FALSE(u->hasCompressionMetadata());
}

// Clearing to black at the end of a tile needs a single layer, clears that are not ignored,
// metadata on the colour texture and on any resolve target, and a colour that is stored or
// resolved. The cases start from an allowed set-up and break one condition at a time.
TEST_F(FastClearTest, ClearToBlackAtEndOfTile)
{
    Tarn::HAL300::Texture* rgba8 = texture(kRGBA8);
    Tarn::HAL300::Texture* rgba8b = texture(kRGBA8);
    Tarn::HAL300::Texture* uint8 = texture(kRGBA8UI);
    Tarn::HAL300::Texture* plain = texture(kRGBA8, 64, 64, false);
    Tarn::HAL300::Texture* depth = texture(kDepth32);
    struct Case {
        const char* name;
        Tarn::HAL300::Texture* color;
        Tarn::HAL300::Texture* resolve;
        // Bit 0 is the colour attachment and bit 8 is depth, so 0x101 names both.
        uint32_t clear, store, resolveMask;
        // Raw clear words, read by the texture's format. For RGBA8 they are floats: -0.0 compares
        // equal to zero and passes, NaN compares equal to nothing and fails. For an integer format
        // any set bit makes the word non-zero.
        uint32_t words[4];
        uint32_t layers;
        bool ignoreClears;
        bool allowed;
    };
    const Case cases[] = {
        {"black stored", rgba8, nullptr, 1, 1, 0, {0, 0, 0, 0}, 1, false, true},
        {"negative zero alpha is black", rgba8, nullptr, 1, 1, 0, {0, 0, 0, kMinusZero}, 1, false, true},
        {"NaN alpha is not black", rgba8, nullptr, 1, 1, 0, {0, 0, 0, kNaN}, 1, false, false},
        {"opaque black is not black", rgba8, nullptr, 1, 1, 0, {0, 0, 0, kOne}, 1, false, false},
        {"black resolved to a like target", rgba8, rgba8b, 1, 0, 1, {0, 0, 0, 0}, 1, false, true},
        {"integer zero stored", uint8, nullptr, 1, 1, 0, {0, 0, 0, 0}, 1, false, true},
        // An integer word 0x80000000 is not zero even though as a float it would be.
        {"integer word with the sign bit", uint8, nullptr, 1, 1, 0, {0, 0, 0, kMinusZero}, 1, false, false},
        {"integer resolve refused", uint8, uint8, 1, 0, 1, {0, 0, 0, 0}, 1, false, false},
        {"two layers refused", rgba8, nullptr, 1, 1, 0, {0, 0, 0, 0}, 2, false, false},
        {"clears ignored", rgba8, nullptr, 1, 1, 0, {0, 0, 0, 0}, 1, true, false},
        {"no metadata", plain, nullptr, 1, 1, 0, {0, 0, 0, 0}, 1, false, false},
        {"resolve target without metadata", rgba8, plain, 1, 0, 1, {0, 0, 0, 0}, 1, false, false},
        {"cleared but discarded", rgba8, nullptr, 1, 0, 0, {0, 0, 0, 0}, 1, false, false},
        {"depth also cleared and stored", rgba8, nullptr, 0x101, 0x101, 0, {0, 0, 0, 0}, 1, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(k.color);
        auto f = build();
        f->textures[0] = k.color;
        f->textures[Framebuffer::kResolveBase] = k.resolve;
        // Depth is attached in every case, but only the last one names it in its masks. The
        // allowed cases therefore also show that an attached depth texture does no harm unless it
        // is cleared and stored.
        f->textures[Framebuffer::kDepth] = depth;
        f->loadClearMask = k.clear;
        f->storeStoreMask = k.store;
        f->resolveMask = k.resolveMask;
        std::memcpy(f->bgoTable.clearColors[0], k.words, sizeof k.words);
        f->renderTargetArrayLength = k.layers;
        f->ignoreClearsFlag = k.ignoreClears;
        EXPECT_EQ(f->isFastClearToBlackEOT2Allowed(), k.allowed);
    }
}

// The same framebuffer is asked twice, so the deferral alone changes the answer; the store bit
// stays set throughout.
TEST_F(FastClearTest, DeferredStoreNeverClearsToBlack)
{
    auto f = build();
    f->textures[0] = texture(kRGBA8);
    f->loadClearMask = f->storeStoreMask = 1;
    EXPECT_TRUE(f->isFastClearToBlackEOT2Allowed());
    f->storeDeferredMask = 1;
    // Flag and mask are both set by hand because the constructor saw a pass without attachments.
    f->anyDeferredStore = true;
    EXPECT_FALSE(f->isFastClearToBlackEOT2Allowed());
}

// The rule differs from the end-of-tile one: the colour need not be black, and depth may take part
// if its texture has metadata. Every cleared attachment must qualify, so one unsuitable depth
// clear refuses the whole pass, while an attachment that is only loaded is not examined.
TEST_F(FastClearTest, EmptyPassReplacement)
{
    Tarn::HAL300::Texture* rgba8 = texture(kRGBA8);
    Tarn::HAL300::Texture* rgba8b = texture(kRGBA8);
    Tarn::HAL300::Texture* uint8 = texture(kRGBA8UI);
    Tarn::HAL300::Texture* depth = texture(kDepth32);
    // Smaller than a macroblock: no compression metadata.
    Tarn::HAL300::Texture* plainDepth = texture(kDepth32, 2, 2, false);
    // Checks the set-up first: if the plain depth texture had metadata after all, the cases that
    // expect a refusal would be testing nothing.
    ASSERT_TRUE(depth && depth->hasCompressionMetadata());
    ASSERT_TRUE(plainDepth && !plainDepth->hasCompressionMetadata());
    struct Case {
        const char* name;
        Tarn::HAL300::Texture* color;
        Tarn::HAL300::Texture* resolve;
        Tarn::HAL300::Texture* depth;
        // In the last case clear is 1 and store is 0x101, so depth is stored without being cleared
        // and its lack of metadata does not count.
        uint32_t clear, store, resolveMask, layers;
        bool allowed;
    };
    const Case cases[] = {
        {"cleared colour stored", rgba8, nullptr, nullptr, 1, 1, 0, 1, true},
        // Any clear colour will do here, the blits write it.
        {"cleared colour resolved", rgba8, rgba8b, nullptr, 1, 0, 1, 1, true},
        {"integer resolve refused", uint8, uint8, nullptr, 1, 0, 1, 1, false},
        {"two layers refused", rgba8, nullptr, nullptr, 1, 1, 0, 2, false},
        {"nothing cleared", rgba8, nullptr, nullptr, 0, 1, 0, 1, false},
        {"compressed depth cleared and stored", nullptr, nullptr, depth, 0x100, 0x100, 0, 1, true},
        {"depth without metadata", nullptr, nullptr, plainDepth, 0x100, 0x100, 0, 1, false},
        {"colour fine but depth without metadata", rgba8, nullptr, plainDepth, 0x101, 0x101, 0, 1, false},
        {"uncompressed depth only loaded is no matter", rgba8, nullptr, plainDepth, 1, 0x101, 0, 1, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto f = build();
        f->textures[0] = k.color;
        f->textures[Framebuffer::kResolveBase] = k.resolve;
        f->textures[Framebuffer::kDepth] = k.depth;
        f->loadClearMask = k.clear;
        f->storeStoreMask = k.store;
        f->resolveMask = k.resolveMask;
        // Red is 1.0 in every case, a colour that could not be cleared to black at the end of a
        // tile but is acceptable here.
        f->bgoTable.clearColors[0][0] = kOne;
        f->renderTargetArrayLength = k.layers;
        EXPECT_EQ(f->isFastClearConversionAllowedForEmptyRender(), k.allowed);
    }
}

// Fills in a framebuffer by hand, has it list its clears as blit entries, then turns each kind of
// entry into the bytes a blit would write.
TEST_F(FastClearTest, PopulatedEntriesAndClearBytes)
{
    auto f = build();
    Tarn::HAL300::Texture* a = texture(kRGBA8);
    Tarn::HAL300::Texture* b = texture(kRGBA16I);
    Tarn::HAL300::Texture* r = texture(kRGBA8);
    Tarn::HAL300::Texture* d = texture(kDepth32);
    Tarn::HAL300::Texture* s = texture(kD32S8);
    f->textures[1] = a;
    f->textures[Framebuffer::kResolveBase + 1] = r;
    f->textures[3] = b;
    f->textures[5] = a;  // stored but loaded: no entry
    f->textures[Framebuffer::kDepth] = d;
    f->textures[Framebuffer::kStencil] = s;
    // Level and slice have different values, so that an exchange of the two would show in the
    // entry.
    f->writeRanges[1] = {2, 3, 0};
    f->writeRanges[Framebuffer::kWriteRangeResolveBase + 1] = {1, 0, 0};
    // Bits 1, 3, 8 and 9 are cleared. Of these, 3 and 9 are stored (0x228 also has bit 5, which is
    // not cleared), and 1 and 8 are resolved. That makes two colour entries, from attachments 1
    // and 3, plus depth and stencil.
    f->loadClearMask = 0x30a;
    f->storeStoreMask = 0x228;
    f->resolveMask = 0x102;
    const uint32_t colorA[4] = {kOne, 0x3f000000, 0, kMinusZero};       // 1.0, 0.5, 0, -0.0
    const uint32_t colorB[4] = {0xffffffff, 7, 0x80000000, 0};         // -1, 7, -2^31, 0
    std::memcpy(f->bgoTable.clearColors[1], colorA, 16);
    std::memcpy(f->bgoTable.clearColors[3], colorB, 16);
    f->clearDepth = 0x3f000000;
    f->clearStencil = 0xa5;

    Framebuffer::FastClearConfig config;
    f->populateFastClearConfig(&config);
    // Colour entries are packed without gaps: colors[0] comes from attachment 1 and colors[1] from
    // attachment 3.
    ASSERT_EQ(config.count, 2u);
    const auto& c0 = config.colors[0];
    EXPECT_EQ(c0.texture, a);
    EXPECT_EQ(c0.level, 2u);
    EXPECT_EQ(c0.slice, 3u);
    EXPECT_EQ(c0.resolveTexture, r);
    EXPECT_EQ(c0.resolveLevel, 1u);
    EXPECT_EQ(c0.clearColor[0], 1.0);
    EXPECT_EQ(c0.clearColor[1], 0.5);
    // EXPECT_EQ cannot tell -0.0 from 0.0, so the sign is tested directly.
    EXPECT_TRUE(std::signbit(c0.clearColor[3]));
    const auto& c1 = config.colors[1];
    EXPECT_EQ(c1.texture, b);
    EXPECT_EQ(c1.resolveTexture, nullptr);
    // The words of a signed integer format are read as 32-bit integers and then widened to double,
    // so 0xffffffff becomes -1.0 and not a NaN.
    EXPECT_EQ(c1.clearColor[0], -1.0);
    EXPECT_EQ(c1.clearColor[1], 7.0);
    EXPECT_EQ(c1.clearColor[2], -2147483648.0);
    EXPECT_EQ(config.depth.texture, d);
    // Depth has its resolve bit set but no resolve texture was attached; the entry is still made,
    // with a null target.
    EXPECT_EQ(config.depth.resolveTexture, nullptr);
    EXPECT_EQ(config.stencil.texture, s);
    EXPECT_EQ(config.stencil.clearStencil, 0xa5u);

    struct Bytes {
        const char* name;
        // The entries are called through their common base type, so each kind's own packing has to
        // be reached from there.
        const Framebuffer::FastClearConfig::AttachmentConfig* entry;
        size_t size;
        uint8_t bytes[16];
    };
    const Bytes bytes[] = {
        // RGBA8: 1.0, 0.5 (127.5 rounds up), 0, -0.0 as one 4-byte texel.
        {"normalised texel", &c0, 4, {0xff, 0x80, 0, 0}},
        // RGBA16I: -1, 7, -2^31 clamped to -32768, 0 as one 8-byte texel.
        {"signed texel", &c1, 8, {0xff, 0xff, 7, 0, 0, 0x80, 0, 0}},
        {"depth word", &config.depth, 4, {0, 0, 0, 0x3f}},
        {"stencil word", &config.stencil, 4, {0xa5, 0, 0, 0}},
    };
    for (const Bytes& k : bytes) {
        SCOPED_TRACE(k.name);
        unsigned char out[16];
        // The fill value makes unwritten bytes visible: the zero bytes expected in a texel have to
        // be written, not just left alone.
        std::memset(out, 0xcc, sizeof out);
        // The size is asserted because the comparison below runs over that many bytes.
        ASSERT_EQ(k.entry->makeClearBytes(out), k.size);
        EXPECT_EQ(std::memcmp(out, k.bytes, k.size), 0);
    }
}

// A colour entry's clear bytes are one texel of its texture's pixel format: normalised channels clamp
// and round (halves away from zero), BGRA8 puts blue first, integers clamp and truncate, half floats
// round to nearest even, sRGB encodes red, green and blue, RGB10A2 packs its four fields.
TEST_F(FastClearTest, ColourEntriesPackTheirTexturesPixelFormat)
{
    struct Case {
        uint64_t pixelFormat;
        double rgba[4];
        // Bytes in memory order, lowest first. For RGBA16F, 65520 lies halfway between the largest
        // half float, 65504, and 65536, and rounding to even gives infinity, 0x7C00. The sRGB case
        // keeps alpha linear: 0.5 gives 0x80, where the curve would give 0xBC.
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {kRGBA8, {1.0, 0.0, 0.5, 2.0}, {0xFF, 0x00, 0x80, 0xFF}},  // 127.5 rounds to 128; 2 clamps
        {80, {1.0, 0.0, 0.25, 1.0}, {0x40, 0x00, 0xFF, 0xFF}},     // BGRA8: blue first; 63.75 rounds to 64
        {12, {-1.0, 0, 0, 0}, {0x81}},                              // R8 snorm: -127
        {73, {300.0, -5.0, 7.9, 1.0}, {0xFF, 0x00, 0x07, 0x01}},   // RGBA8UI: clamped, truncated
        {24, {-40000.0, 0, 0, 0}, {0x00, 0x80}},                    // R16I: -32768
        {115, {1.0, -2.0, 0.0, 65520.0}, {0x00, 0x3C, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x7C}},  // RGBA16F
        {55, {1.0, 0, 0, 0}, {0x00, 0x00, 0x80, 0x3F}},            // R32F
        {71, {1.0, 0.0, 1.0, 0.5}, {0xFF, 0x00, 0xFF, 0x80}},      // sRGBA8: the curve keeps 0 and 1
        {90, {1.0, 0.0, 1.0, 1.0}, {0xFF, 0x03, 0xF0, 0xFF}},      // RGB10A2: 0x3FF | 0x3FF << 20 | 3 << 30
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelFormat);
        // The entry is filled in without a framebuffer; the texture and the colour are all that
        // the packing is given.
        Framebuffer::FastClearConfig::ColorAttachmentConfig e;
        e.texture = texture(c.pixelFormat);
        ASSERT_TRUE(e.texture);
        std::copy(std::begin(c.rgba), std::end(c.rgba), e.clearColor);
        uint8_t out[16] = {};
        const size_t n = e.makeClearBytes(out);
        // Comparing vectors checks the returned size together with the contents, so a texel of the
        // wrong length fails too.
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
    }
}

// The plane depends on the format of the texture asked about. Stencil is plane 1 of a combined
// depth and stencil texture and plane 0 of a stencil-only one, and an entry's attachment and
// resolve target may differ in this.
TEST_F(FastClearTest, StencilEntryPlanes)
{
    struct Case {
        const char* name;
        uint64_t format;
        uint32_t plane;
    };
    const Case cases[] = {{"two-plane depth and stencil", kD32S8, 1}, {"stencil only", kS8, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Framebuffer::FastClearConfig::StencilAttachmentConfig e;
        e.resolveTexture = texture(k.format);
        e.texture = texture(kD32S8);
        e.clearStencil = 0xffffffff;
        EXPECT_EQ(e.getTexturePlane(Framebuffer::FastClearConfig::kResolveTarget), k.plane);
        EXPECT_EQ(e.getTexturePlane(Framebuffer::FastClearConfig::kAttachment), 1u);
        unsigned char out[8] = {};
        EXPECT_EQ(e.makeClearBytes(out), 4u);
        // The stencil value has all its bits set, so a write past the four reported bytes would
        // leave something other than 0 here.
        EXPECT_EQ(out[4], 0);
        Framebuffer::FastClearConfig::ColorAttachmentConfig c;
        c.texture = e.texture;
        // A colour entry whose resolve target was not set still answers plane 0.
        EXPECT_EQ(c.getTexturePlane(Framebuffer::FastClearConfig::kResolveTarget), 0u);
    }
}

TEST_F(FastClearTest, ClearToBlackGeometry)
{
    // One sample: the compression tile is 16 x 16, 16 x 8 for 128-bit formats, whose macroblocks are 16 x 8 too.
    struct Case {
        const char* name;
        uint64_t format;
        uint32_t width, height, level, slot;
        // tileBlocks holds the macroblocks per tile, x in the low 16 bits and y in the high 16. It
        // uses the level's size raised to a power of two, capped at the tile and divided rounding
        // down; blocksX and blocksY divide the real size rounding up. For 50 x 25 that is 2 by 2
        // per tile, and 4 by 2 for the level.
        uint32_t tileBlocks, blocksX, blocksY, blockHeight;
    };
    const Case cases[] = {
        // Level 1 is 50 x 25: min(64, 32) / 16 by min(32, 32) / 16 macroblocks per tile.
        {"RGBA8 level 1", kRGBA8, 100, 50, 1, 9, 0x00020002, 4, 2, 16},
        // Level 0 is 100 x 50: min(128, 32) / 16 by min(64, 32) / 8.
        {"RGBA32F level 0", 125, 100, 50, 0, 3, 0x00040002, 7, 7, 8},
        // Level 1 is 20 x 8: min(32, 32) / 16 by min(8, 32) / 16 rounds to 0.
        {"short level", kRGBA8, 40, 16, 1, 15, 0x00000002, 2, 1, 16},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Tarn::HAL300::Texture* t = texture(k.format, k.width, k.height);
        ASSERT_TRUE(t && t->hasCompressionMetadata());
        auto f = build();
        // The tile size must be set before the call below, since the blocks per tile are worked
        // out from it.
        f->tileWidth = f->tileHeight = 32;
        FramebufferDriverConfig::AttachmentInfo info;
        info.level = k.level;
        // Slots 0 to 7 belong to the colour attachments and 8 to 15 to their resolves, so the
        // cases with slots 9 and 15 configure resolve targets.
        f->configureFastClearToBlack(k.slot, t, info);
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[k.slot].mode, 2u);
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[k.slot].tileBlocks, k.tileBlocks);
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[k.slot].blocksX, k.blocksX);
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[k.slot].blocksY, k.blocksY);
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[k.slot].blockWidth, 16u);
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[k.slot].blockHeight, k.blockHeight);
        // The address is that of the chosen level in the first metadata plane, not of the start of
        // the plane.
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[k.slot].metadataAddress,
                  t->getCompressionMetadata()->metadataPlanes[0]->getGPUVirtualAddress(0, k.level, 0, 0));
        // Other slots stay unconfigured.
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[(k.slot + 1) % 16].mode, 0u);
        // The remainder takes the neighbour of slot 15 round to slot 0, keeping the index inside
        // the table.
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[(k.slot + 1) % 16].tileBlocks, 0u);
    }
}

// An interchange-order texture stored transposed: its slot takes the same values as stored upright with
// x and y exchanged (tile blocks, level blocks and macroblock size), and the mode's top bit. Level 1 of
// 40 x 16 is 20 x 8, so its tile blocks differ in x and y.
TEST_F(FastClearTest, ClearToBlackOfATransposedInterchangeTextureExchangesItsAxes)
{
    Tarn::HAL300::Texture* t = texture(kRGBA8, 40, 16);
    ASSERT_TRUE(t && t->hasCompressionMetadata());
    t->hwLayout.memoryOrder = 3;  // interchange order
    auto f = build();
    f->tileWidth = f->tileHeight = 32;
    FramebufferDriverConfig::AttachmentInfo info;
    info.level = 1;
    // One texture fills both slots, with only its rotation changed between the calls, so
    // everything but the orientation is equal.
    t->rotation = 0;
    f->configureFastClearToBlack(2, t, info);
    t->rotation = 4;  // transposed
    f->configureFastClearToBlack(3, t, info);
    const Tarn::FastClearToBlackSlot& upright = f->eotDriverTable.fastClearToBlack[2];
    const Tarn::FastClearToBlackSlot& transposed = f->eotDriverTable.fastClearToBlack[3];
    ASSERT_NE(upright.mode, 0u);
    // Here the blocks per tile are 2 in x and 0 in y. If the two halves were equal, a transposed
    // slot that forgot to exchange them would pass the checks below.
    ASSERT_NE(upright.tileBlocks & 0xFFFF, upright.tileBlocks >> 16);
    EXPECT_EQ(transposed.mode, upright.mode | 0x80000000u);
    EXPECT_EQ(transposed.tileBlocks & 0xFFFF, upright.tileBlocks >> 16);
    EXPECT_EQ(transposed.tileBlocks >> 16, upright.tileBlocks & 0xFFFF);
    EXPECT_EQ(transposed.blocksX, upright.blocksY);
    EXPECT_EQ(transposed.blocksY, upright.blocksX);
    EXPECT_EQ(transposed.blockWidth, upright.blockHeight);
    EXPECT_EQ(transposed.blockHeight, upright.blockWidth);
    EXPECT_EQ(transposed.metadataAddress, upright.metadataAddress);
}

// Here the attachments are in the config before construction, so the constructor itself has to
// decide on the clear to black and set up the slots of both the stored texture and its resolve
// target.
TEST_F(FastClearTest, ConstructionConfiguresTheClearedStoresAndTheirResolves)
{
    struct Case {
        const char* name;
        uint32_t clearWord;
        bool configured;
    };
    const Case cases[] = {{"cleared to black", 0, true}, {"cleared to another colour", kOne, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FramebufferDriverConfig c(pass._descriptorPrivate(), 0, Tarn::kTarnLoadStorePatchNone);
        c.sampleCount = c.colorSampleCount = 1;
        c.tileWidth = c.tileHeight = 32;
        c.attachments[2].texture = texture(kRGBA8);
        // Only green is changed, as a single non-zero channel is enough to rule out the clear to
        // black.
        c.attachments[2].clearValue[1] = k.clearWord;
        c.attachments[FramebufferDriverConfig::kResolveBase + 2].texture = texture(kRGBA8);
        c.attachments[4].texture = texture(kRGBA8);  // loaded: not cleared
        // Bits 2 and 4: both attachments are present and stored, but only 2 is cleared and
        // resolved. Attachment 4 is the control whose slots must stay empty.
        c.presentMask = 0x14;
        c.resolvePresentMask = 0x4;
        c.loadClearMask = 0x4;
        c.loadLoadMask = 0x10;
        c.storeStoreMask = 0x14;
        c.resolveMask = 0x4;
        auto f = std::make_unique<FramebufferGen3_3>(device.get(), nullptr, c, 64, 64, false);
        // 64 x 64 level 0: 32 / 16 macroblocks per tile each way, 4 x 4 macroblocks.
        for (unsigned slot : {2u, 10u}) {
            SCOPED_TRACE(slot);
            EXPECT_EQ(f->eotDriverTable.fastClearToBlack[slot].mode, k.configured ? 2u : 0u);
            // Two macroblocks in each direction, y in the high half: 2 << 16 | 2 is 0x00020002.
            EXPECT_EQ(f->eotDriverTable.fastClearToBlack[slot].tileBlocks, k.configured ? 0x00020002u : 0u);
            EXPECT_EQ(f->eotDriverTable.fastClearToBlack[slot].blocksX, k.configured ? 4u : 0u);
        }
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[4].mode, 0u);
        // Slot 12 is 8 + 4, the resolve slot of the loaded attachment.
        EXPECT_EQ(f->eotDriverTable.fastClearToBlack[12].mode, 0u);
    }
}

}  // namespace

// A compressed colour attachment one macroblock (16 pixels) across in one direction and wider than a tile
// in the other is the tile edge case; attachments without metadata never are.
TEST_F(FastClearTest, CompressedTileEdgeCase)
{
    struct Case {
        const char* name;
        uint32_t width, height;
        bool compressed;
        // The comparison with the tile is strict: with 32-pixel tiles, 16 x 64 is an edge case but
        // 16 x 32, exactly one tile tall, is not.
        bool edgeCase;
    };
    const Case cases[] = {
        {"one block wide, taller than a tile", 16, 64, true, true},
        {"one block high, wider than a tile", 64, 16, true, true},
        {"one block wide, as tall as a tile", 16, 32, true, false},
        {"several blocks both ways", 64, 64, true, false},
        {"uncompressed", 16, 64, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Tarn::HAL300::Texture* t = texture(kRGBA8, k.width, k.height, k.compressed);
        ASSERT_TRUE(t);
        // Confirms that the texture really has or lacks metadata as the case intends; otherwise a
        // false result could come from the wrong cause.
        ASSERT_EQ(t->hasCompressionMetadata(), k.compressed);
        FramebufferDriverConfig c(pass._descriptorPrivate(), 0, Tarn::kTarnLoadStorePatchNone);
        c.sampleCount = c.colorSampleCount = 1;
        // The tile size goes into the config before construction, because the flag is read
        // straight from the built framebuffer with no further call.
        c.tileWidth = c.tileHeight = 32;
        c.presentMask = 1;
        c.attachments[0].texture = t;
        FramebufferGen3_3 f(device.get(), nullptr, c, k.width, k.height, false);
        EXPECT_EQ(f.compressedTileEdgeCase, k.edgeCase);
        EXPECT_FALSE(f.pbeCompressionDisabled);  // the environment leaves compression on
    }
}
