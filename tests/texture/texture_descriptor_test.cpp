/*
 * Checks how a texture's parameters become the packed hardware words that shaders read it through.
 * Most tests build a texture, give it a GPU address and trigger the encoding, then compare single
 * bit fields of the read state with values worked out by hand. The write state is checked mainly
 * through the inputs last handed to its encoder, which the fixture keeps, so they must be read
 * before another texture is published. Further tests follow the words into the descriptor pool,
 * with its slot numbering and release, and the last one checks which textures may be compressed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/plinth/plinth.h"
#include "texture_test_support.h"

using namespace Tarn;
using TarnTest::texture2D;
using TarnTest::TextureDeviceFixture;

namespace {

class TextureDescriptor : public ::testing::Test, public TextureDeviceFixture {
protected:
    // Makes a texture and encodes its state at address `gpu`. The parameters are taken by value,
    // so a test can alter its own copy and publish again. Validity is tested with EXPECT because
    // gtest's ASSERT macros return without a value and cannot be used in a function that returns
    // one.
    std::unique_ptr<HAL300::Texture> published(TextureGen4Params p, uint64_t gpu = 0x1000000)
    {
        auto t = make(p);
        EXPECT_TRUE(t->valid);
        // The address must be stored before the update call, which encodes it into the state
        // words.
        t->gpuAddress = gpu;
        t->texBaseAddressesUpdated();
        return t;
    }
    // Looks at the read state only.
    static uint64_t field(const HAL300::Texture& t, TPUField f) { return tpuStateGet(t.readState, f); }
};

TEST_F(TextureDescriptor, FieldTableRoundTrips)
{
    uint64_t w[4] = {};
    for (unsigned f = 0; f < kTPUFieldCount; ++f) {
        const TextureStateField& d = kTPUStateFields[f];
        // `firstBit()` counts across the whole four-word state, so bit 70 would be bit 6 of word
        // 1.
        const uint64_t word = d.firstBit() / 64, bit = d.firstBit() % 64;
        // A field must lie within one word; the check on the upper bits below looks at a single
        // word and relies on this.
        ASSERT_LE(bit + d.width, 64u) << d.name;
        // Sets the field's lowest and highest bit, 0b1001 for a width of 4, so that a field that
        // is cut short or shifted does not read back equal. A width of 1 gives just 1.
        uint64_t value = (uint64_t(1) << (d.width - 1)) | 1;
        std::fill(std::begin(w), std::end(w), 0);
        tpuStateSet(w, TPUField(f), value);
        EXPECT_EQ(tpuStateGet(w, TPUField(f)), value) << d.name;
        tpuStateSet(w, TPUField(f), ~uint64_t(0)); // wider values are cut to the field
        // Whatever lies above the field must still be zero. The shift by the width is split in two
        // because a 64-bit field would otherwise need a shift by 64, which is undefined.
        EXPECT_EQ(w[word] >> bit >> (d.width - 1) >> 1, 0u) << d.name;
    }
}

// Whole read-state words worked out by hand from the field layout, so that a field placed at the wrong
// bit shows even where the field table and the encoder agree with each other.
TEST_F(TextureDescriptor, ReadStateWordsComputedByHand)
{
    // RGBA8 (class 40, unsigned normalised, channel layout 0x2c680): identity swizzle gives source codes
    // 0, 1, 2, 3 at bits 16, 19, 22 and 25.
    struct Case {
        const char* what;
        TextureGen4Params params;
        uint64_t words[4];
    };
    TextureGen4Params plain = texture2D(70, 64, 32);
    // 16 x 16 has exactly five levels: 16, 8, 4, 2 and 1.
    TextureGen4Params array = texture2D(70, 16, 16, 5);
    array.textureType = KLNTextureType2DArray;
    array.arrayLength = 3;
    // In word 0 the format class starts at bit 6, width - 1 at bit 28 and height - 1 at bit 43.
    // For the first row 40 << 6 is 0xA00, 63 << 28 is 0x3F0000000 and 31 << 43 is 0xF80000000000.
    const Case cases[] = {
        // kind 2, order 2, 63 and 31 as width and height - 1; address 0x100000000 >> 4.
        {"2D, one level", plain, {0x0000F803F6880A22ull, 0x0000000010000000ull, 0, 0}},
        // kind 3, level range bit 60; word 1: slice count - 1 at bit 46 and bit 63 for word 2's
        // range; word 2: levels 0 to 4 at bits 44 and 48.
        {"2D array of 3, five levels", array, {0x10007800F6880A23ull, 0x8000800010000000ull, 0x0004000000000000ull, 0}},
    };
    for (const Case& c : cases) {
        auto t = published(c.params, 0x100000000ull);
        for (int w = 0; w < 4; ++w) EXPECT_EQ(t->readState[w], c.words[w]) << c.what << " word " << w;
    }
}

TEST_F(TextureDescriptor, KindsOrdersAndSizesForASpreadOfTextures)
{
    struct Case {
        const char* what;
        TextureGen4Params p;
        // Expected field values, with sizes already reduced by one. `extent` depends on the
        // layout: slices - 1 or depth - 1 for tiled arrays and volumes, row stride in 16-byte
        // units - 1 for linear textures.
        uint32_t kind, order, formatClass, componentType, width, height, samples, extent;
    };
    auto cube = texture2D(70, 64, 64);
    cube.textureType = KLNTextureTypeCube;
    auto arr = texture2D(113, 32, 16);
    arr.textureType = KLNTextureType2DArray;
    arr.arrayLength = 5;
    auto ms = texture2D(70, 64, 32);
    ms.textureType = KLNTextureType2DMultisample;
    ms.sampleCount = 4;
    auto ms8 = ms;
    ms8.sampleCount = 8;
    auto ms2 = ms;
    ms2.sampleCount = 2;
    auto vol = texture2D(55, 16, 16);
    vol.textureType = KLNTextureType3D;
    vol.depth = 8;
    auto linearArray = texture2D(70, 16, 16);
    linearArray.textureType = KLNTextureType2DArray;
    linearArray.arrayLength = 3;
    // A row stride makes the texture linear, order 0 instead of 2. The extent field then holds the
    // stride, so the slice count has to go elsewhere; LinearStridesAndArrayLayout checks where.
    linearArray.bytesPerRow = 64;
    auto linear1D = texture2D(10, 64, 1);
    linear1D.textureType = KLNTextureType1D;
    linear1D.bytesPerRow = 64;
    auto buffer = texture2D(70, 100000, 1);
    buffer.textureType = KLNTextureTypeTextureBuffer;
    // The sample code is log2 of the count less one: 2, 4 and 8 samples give 0, 1 and 2. The
    // texture buffer is folded into a 2D texture 32768 texels wide: 100000 texels need 4 rows,
    // hence 32767 and 3, and a row of 131072 bytes gives 8191.
    const std::vector<Case> cases = {
        {"4096 x 4096 RGBA8", texture2D(70, 4096, 4096), kTarnKind2D, 2, 40, 0, 4095, 4095, 0, 0},
        {"cube", cube, kTarnKindCube, 2, 40, 0, 63, 63, 0, 0},
        {"2D array of RGBA16UI", arr, kTarnKind2DArray, 2, 50, 2, 31, 15, 0, 4},
        {"4-sample", ms, kTarnKind2DMS, 2, 40, 0, 63, 31, 1, 0},
        {"8-sample", ms8, kTarnKind2DMS, 2, 40, 0, 63, 31, 2, 0},
        {"2-sample", ms2, kTarnKind2DMS, 2, 40, 0, 63, 31, 0, 0},
        {"3D R32F", vol, kTarnKind3D, 2, 33, 4, 15, 15, 0, 7},
        {"linear 2D array", linearArray, 3, 0, 40, 0, 15, 15, 0, 63 / 16},
        {"linear 1D", linear1D, 0, 0, 0, 0, 63, 0, 0, 64 / 16 - 1},
        {"texture buffer of 100000 texels", buffer, kTarnKind2D, 0, 40, 0, 32767, 3, 0, 131072 / 16 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = published(c.p);
        EXPECT_EQ(field(*t, kTPUKind), c.kind);
        EXPECT_EQ(field(*t, kTPUMemoryOrder), c.order);
        EXPECT_EQ(field(*t, kTPUFormatClass), c.formatClass);
        EXPECT_EQ(field(*t, kTPUComponentType), c.componentType);
        EXPECT_EQ(field(*t, kTPUWidthMinus1), c.width);
        EXPECT_EQ(field(*t, kTPUHeightMinus1), c.height);
        EXPECT_EQ(field(*t, kTPUSampleCode), c.samples);
        EXPECT_EQ(field(*t, kTPUStrideOrExtent), c.extent);
        // The state stores addresses in units of 16 bytes.
        EXPECT_EQ(field(*t, kTPUAddress), t->getGPUVirtualAddress(0, 0, 0, 0) >> 4);
    }
}

TEST_F(TextureDescriptor, LinearStridesAndArrayLayout)
{
    auto p = texture2D(70, 16, 16);
    p.textureType = KLNTextureType2DArray;
    p.arrayLength = 3;
    p.bytesPerRow = 64;
    auto t = published(p);
    EXPECT_EQ(field(*t, kTPUStrideOrExtent), 64u / 16 - 1);
    EXPECT_EQ(field(*t, kTPULinearSliceCountMinus1), 2u);
    // One layer is 16 rows of 64 bytes, 1024 bytes or 8 units of 128, so the field holds 7.
    EXPECT_EQ(field(*t, kTPULinearLayerUnitsMinus1), 16u * 64 / 128 - 1);
    EXPECT_EQ(field(*t, kTPUExtended), 1u);
}

TEST_F(TextureDescriptor, LayeredTexturesWithLargeLayersFlagTheirLayerStride)
{
    auto p = texture2D(70, 128, 128);
    p.textureType = KLNTextureType2DArray;
    p.arrayLength = 2;
    // A 128 x 128 layer of 4-byte texels is 65536 bytes and sets the flag; at 16 x 16 it is 1024
    // bytes and the flag stays clear.
    EXPECT_EQ(field(*published(p), kTPULayerStride16K), 1u);
    p.width = p.height = 16;
    EXPECT_EQ(field(*published(p), kTPULayerStride16K), 0u);
}

TEST_F(TextureDescriptor, RotationSwapsWidthAndHeight)
{
    for (uint32_t rotation : {0u, 1u, 2u, 3u, 4u}) {
        auto p = texture2D(70, 300, 200);
        p.rotation = rotation;
        auto t = published(p);
        // Rotation 2 keeps the axes, like 0; 1, 3 and 4 exchange them.
        const bool swapped = rotation == 1 || rotation == 3 || rotation == 4;
        EXPECT_EQ(field(*t, kTPUWidthMinus1), swapped ? 199u : 299u) << rotation;
        EXPECT_EQ(field(*t, kTPUHeightMinus1), swapped ? 299u : 199u) << rotation;
        EXPECT_EQ(TextureDeviceFixture::lastInputs().width, 300u) << "the write state is never swapped";
        EXPECT_EQ(TextureDeviceFixture::lastInputs().rotation, rotation);
    }
}

TEST_F(TextureDescriptor, ViewLevelRange)
{
    auto p = texture2D(70, 1024, 1024, 10);
    // The view covers levels 2, 3 and 4 of the chain, so the last level is 2 + 3 - 1 = 4 and the
    // view's width is 1024 >> 2 = 256.
    p.baseLevel = 2;
    p.levelCount = 3;
    auto t = published(p);
    EXPECT_EQ(field(*t, kTPULevelRange), 1u);
    EXPECT_EQ(field(*t, kTPUFirstLevel), 2u);
    EXPECT_EQ(field(*t, kTPULastLevel), 4u);
    EXPECT_EQ(field(*t, kTPUExtended), 1u);
    EXPECT_EQ(t->viewWidth, 256u);
    // Levels passed to `tpuState` count from the view's base: level 1 of the view is level 3 of
    // the texture, found in the first-level field at bit 44 of word 2.
    EXPECT_EQ(t->tpuState(0, 1, 0)[2] >> 44 & 0xf, 3u);

    auto single = published(texture2D(70, 64, 64));
    EXPECT_EQ(field(*single, kTPULevelRange), 0u);
    // With a single level and no slices nothing needs word 2, so it is zero as a whole.
    EXPECT_EQ(single->readState[2], 0u);
    EXPECT_EQ(field(*single, kTPUExtended), 0u);
}

TEST_F(TextureDescriptor, SwizzleSources)
{
    struct Case {
        uint64_t format;
        uint32_t swizzle;
        uint32_t r, g, b, a;
    };
    // The swizzle packs one source per byte with red in the lowest: 0 is zero, 1 is one, and 2 to
    // 5 are red to alpha. The state uses other codes: 0 to 3 for the stored channels, 4 for one
    // and 5 for zero. So 0x02030405 takes red from byte 5, alpha, which becomes code 3.
    const std::vector<Case> cases = {
        {10, kTarnIdentitySwizzle, 0, 5, 5, 4}, // R8: green and blue read zero, alpha one
        {70, kTarnIdentitySwizzle, 0, 1, 2, 3},
        {80, kTarnIdentitySwizzle, 2, 1, 0, 3}, // BGRA8 swaps red and blue
        {70, 0x02030405, 3, 2, 1, 0},           // reversed
        {70, 0x00010000, 5, 5, 4, 5},           // zero, zero, one, zero
    };
    for (const Case& c : cases) {
        auto p = texture2D(c.format, 16, 16);
        p.swizzle = c.swizzle;
        auto t = published(p);
        EXPECT_EQ(field(*t, kTPUSwizzleR), c.r) << c.format;
        EXPECT_EQ(field(*t, kTPUSwizzleG), c.g) << c.format;
        EXPECT_EQ(field(*t, kTPUSwizzleB), c.b) << c.format;
        EXPECT_EQ(field(*t, kTPUSwizzleA), c.a) << c.format;
    }
}

TEST_F(TextureDescriptor, TransferCodes)
{
    struct Case {
        uint64_t format;
        uint32_t expected;
    };
    const std::vector<Case> cases = {{70, 0}, {71, 1}, {11, 1}, {31, 3}, {131, 1}, {85, 3}, {161, 1}, {586, 1}};
    // The format code is streamed into the message because the table has no names to tell the rows
    // apart.
    for (const Case& c : cases) EXPECT_EQ(field(*published(texture2D(c.format, 16, 16)), kTPUTransfer), c.expected) << c.format;
}

TEST_F(TextureDescriptor, MultisampleTexturesPublishAZeroWriteState)
{
    auto p = texture2D(70, 64, 64);
    p.textureType = KLNTextureType2DMultisample;
    p.sampleCount = 4;
    auto t = published(p);
    for (uint64_t w : t->writeState) EXPECT_EQ(w, 0u);
    // The pool holds its own copy of the words, so both the texture's and the entry's must be
    // zero.
    const auto& entry = pool.entries.at(t->resourceIndex);
    for (uint64_t w : entry.write) EXPECT_EQ(w, 0u);

    auto single = published(texture2D(70, 64, 64));
    EXPECT_EQ(single->writeState[3], 0x5EEDu);
    // The write encoder receives the full byte address, unlike the read state, which stores it
    // shifted right by 4.
    EXPECT_EQ(TextureDeviceFixture::lastInputs().plane0Address, 0x1000000u);
    EXPECT_EQ(TextureDeviceFixture::lastInputs().formatClass, 40u);
}

TEST_F(TextureDescriptor, WriteStateSwizzleIsRemappedToTheFormat)
{
    auto p = texture2D(80, 16, 16); // BGRA8: write layout 0x2a700
    // The returned texture is dropped at once; only the encoder inputs that publishing leaves in
    // the fixture matter here.
    published(p);
    const uint32_t s = TextureDeviceFixture::lastInputs().swizzle;
    // Fields 6-8, 9-11, 12-14, 15-17 of 0x2a700 are 4, 3, 2, 5; identity swizzle maps each to its channel.
    EXPECT_EQ(s >> 6 & 7, 4u);
    EXPECT_EQ(s >> 9 & 7, 3u);
    EXPECT_EQ(s >> 12 & 7, 2u);
    EXPECT_EQ(s >> 15 & 7, 5u);
    p.swizzle = 0x02030405; // reversed: the source of red is alpha
    published(p);
    // The first field of the layout asks for source 4, blue. The blue byte of 0x02030405 is 0x03,
    // so green's code 3 replaces it.
    EXPECT_EQ(TextureDeviceFixture::lastInputs().swizzle >> 6 & 7, 3u);
}

TEST_F(TextureDescriptor, CompressedTexturesCarryTheirMetadataAddress)
{
    auto p = texture2D(55, 256, 256); // R32F: not an interchange format, so it stays in 16 KiB tiles
    p.usage = KLNTextureUsageShaderRead;
    p.compressionSettings = TarnTextureCompressionSettings::make(0, 2, 0, 0);
    // Not `published`, because the metadata must be placed before the state is encoded.
    auto t = make(p);
    ASSERT_TRUE(t->compressionMetadata);
    ASSERT_EQ(t->memoryOrder(), kTarnMemoryOrderTiled);
    const uint64_t gpu = 0x2000000;
    // The metadata follows straight after the plane's data: 0x2000000 + 0x20000 = 0x2020000,
    // stored as 0x202000 in the read state.
    t->compressionMetadata->placeMetadata(gpu, t->getPlaneSize<0>(0, false), nullptr);
    t->gpuAddress = gpu;
    t->texBaseAddressesUpdated();
    const uint64_t metadataAddress = gpu + 256 * 256 * 2; // lossy level 0 takes half its slot
    EXPECT_EQ(t->getPlaneSize<0>(0, false), 256u * 256 * 2);
    EXPECT_EQ(field(*t, kTPUMetadata), 1u);
    EXPECT_EQ(field(*t, kTPUMetadataAddress), metadataAddress >> 4);
    EXPECT_EQ(field(*t, kTPUFootprint0), 2u);
    EXPECT_EQ(TextureDeviceFixture::lastInputs().metadataAddress, metadataAddress);

    // Without a placed metadata plane the bit stays clear.
    auto unplaced = published(p);
    EXPECT_EQ(field(*unplaced, kTPUMetadata), 0u);
}

TEST_F(TextureDescriptor, TwoPlaneVideoTexture)
{
    Ref<PlinthSurface> s = makeRef<PlinthSurface>(1 << 20, 2);
    s->planes[0] = {.width = 64, .height = 64, .bytesPerRow = 64, .offset = 0};
    // Plane 0 ends at 64 x 64 = 4096 bytes, so the gap up to 8192 shows that the surface's offset
    // is used and not a computed one.
    s->planes[1] = {.width = 32, .height = 32, .bytesPerRow = 64, .offset = 8192};
    s->bulkAttachments = {1};
    s->pixelFormat = 0x34323076; // '420v'
    s->yCbCrMatrix = 1;
    auto p = texture2D(500, 64, 64);
    p.plinth = s.get();
    p.bytesPerRow = 64;
    auto t = make(p);
    ASSERT_TRUE(t->valid);
    t->gpuAddress = 0x3000000;
    t->texBaseAddressesUpdated();
    EXPECT_EQ(field(*t, kTPUKind), kTarnKind2D);
    // 0x3002000 >> 4 = 0x300200, in 16-byte units like the main address.
    EXPECT_EQ(field(*t, kTPUPlane1Address), (0x3000000u + 8192) >> 4);
    EXPECT_EQ(field(*t, kTPUPlane1StrideMinus1), 64u / 16 - 1);
    EXPECT_EQ(field(*t, kTPUColorSpace), 3u); // conversion 2 (video range) has code 3
    EXPECT_EQ(field(*t, kTPUChromaSiting), 3u); // 4:2:0, chroma location 1
    EXPECT_EQ(TextureDeviceFixture::lastInputs().plane1Address, 0x3000000u + 8192);
}

TEST_F(TextureDescriptor, SlotsFixedFreeListAndPublishedWord)
{
    {
        auto p = texture2D(70, 16, 16);
        p.resourceIndex = 40;
        auto fixed = published(p);
        EXPECT_EQ(fixed->resourceIndex, 40u);
        EXPECT_TRUE(fixed->ownedSlots.fixed);
        auto free = published(texture2D(70, 16, 16));
        // The first slot taken from an empty pool is 1. Index 0 is what a texture without a slot
        // holds.
        EXPECT_EQ(free->resourceIndex, 1u);
        EXPECT_EQ(pool.entries.at(1).read[0], free->readState[0]);
        EXPECT_EQ(pool.entries.at(1).word, 0u);
    }
    EXPECT_EQ(pool.released, std::vector<uint32_t>{1}); // the fixed slot is never returned

    auto b = texture2D(70, 1000, 1);
    b.textureType = KLNTextureTypeTextureBuffer;
    auto buffer = published(b);
    // For a texture buffer the entry's extra word holds the texel count; the ordinary texture
    // above leaves it zero.
    EXPECT_EQ(pool.entries.at(buffer->resourceIndex).word, 1000u);
}

TEST_F(TextureDescriptor, Tier1SparseTextureTakesTwoSlotsAndAResidencyMap)
{
    auto p = texture2D(70, 1000, 600);
    p.sparsePageSize = 65536;
    p.tier1Allowed = true;
    p.usage = KLNTextureUsageShaderWrite;
    auto t = published(p);
    ASSERT_EQ(t->sparseTier, 1u);
    // Tier 1 works in 16 KiB pages even though 64 KiB was asked for, and the request is kept
    // separately. A page holds 64 x 64 texels of 4 bytes, which gives the tile size below.
    EXPECT_EQ(t->sparsePageSize, 16384u);
    EXPECT_EQ(t->requestedSparsePageSize, 65536u);
    EXPECT_EQ(t->memoryOrder(), kTarnMemoryOrderTiled);
    EXPECT_EQ(t->sparseTileWidth, 64u);
    EXPECT_EQ(t->sparseTileHeight, 64u);
    // The two slots have to be neighbours, the residency map's right after the texture's.
    EXPECT_EQ(t->residencySlot.index, t->descriptorSlot.index + 1);
    ASSERT_TRUE(t->residencyMap);
    EXPECT_EQ(t->residencyMap->width, 16u); // ceil(1000 / 64)
    EXPECT_EQ(t->residencyMap->height, 10u);
    EXPECT_EQ(t->residencyMap->metadataType, kTarnTextureResidencyMap);
    EXPECT_EQ(t->residencyMap->memoryOrder(), kTarnMemoryOrderTwiddled);
    // The map covers whole tiles, 16 x 64 = 1024 texels across and 10 x 64 = 640 down. The scale
    // is the share of that area which the texture really fills.
    EXPECT_FLOAT_EQ(t->residencyScaleX, 1000.0f / 1024.0f);
    EXPECT_FLOAT_EQ(t->residencyScaleY, 600.0f / 640.0f);
    const auto& own = pool.entries.at(t->descriptorSlot.index);
    // The upper half of the texture's entry word leads to the residency slot. The residency slot's
    // own word carries the X scale as float bits in its lower half, hence the copy through
    // `memcpy` below.
    EXPECT_EQ(own.word >> 32, t->residencySlot.index);
    const auto& map = pool.entries.at(t->residencySlot.index);
    EXPECT_EQ(map.read[0], t->residencyReadState[0]);
    float sx;
    uint32_t bits = uint32_t(map.word);
    std::memcpy(&sx, &bits, 4);
    EXPECT_FLOAT_EQ(sx, t->residencyScaleX);
}

TEST_F(TextureDescriptor, CompressionAllowance)
{
    struct Case {
        const char* what;
        TextureGen4Params p;
        bool allowed;
    };
    auto base = texture2D(70, 64, 64);
    base.usage = KLNTextureUsageShaderRead;
    // Returns a changed copy of `base`, so a row differs from the allowed first row only by what
    // its lambda sets.
    auto with = [&](auto f) {
        auto p = base;
        f(p);
        return p;
    };
    const std::vector<Case> cases = {
        {"shader read", base, true},
        {"no usage", with([](auto& p) { p.usage = 0; }), false},
        {"forced without usage", with([](auto& p) { p.usage = 0, p.compressionSettings = 1; }), true},
        {"disabled", with([](auto& p) { p.compressionSettings = 2; }), false},
        {"memoryless", with([](auto& p) { p.storageMode = KLNStorageModeMemoryless; }), false},
        {"below one macroblock", with([](auto& p) { p.height = 15; }), false},
        {"block format", with([](auto& p) { p.pixelFormat = 130; }), false},
        {"usage bit 0x10", with([](auto& p) { p.usage |= 0x10; }), false},
        {"shader write", with([](auto& p) { p.usage |= KLNTextureUsageShaderWrite; }), true},
        {"1D", with([](auto& p) { p.textureType = KLNTextureType1D, p.height = 1; }), false},
    };
    // Asks a texture that was only made and never published, so the answer cannot depend on an
    // address.
    for (const Case& c : cases) EXPECT_EQ(make(c.p)->isCompressionAllowed(), c.allowed) << c.what;

    // Set only after the table has run, because its shader-write row expects compression with the
    // flag clear.
    context.disableCompressedWrites = true;
    auto wide = with([](auto& p) { p.pixelFormat = 125, p.usage |= KLNTextureUsageShaderWrite; });
    EXPECT_FALSE(make(wide)->isCompressionAllowed());
    // Same format without write usage: compression is allowed again, so the refusal came from the
    // writes and not from format 125 itself.
    wide.usage = KLNTextureUsageShaderRead;
    EXPECT_TRUE(make(wide)->isCompressionAllowed());
}

} // namespace
