/*
 * Builds parent textures on the fixture's device, takes views of them, and checks which requests
 * succeed, which return null, and what a successful view carries. A view is a second texture
 * object with its own slot and resource record but with the parent's memory. The tests therefore
 * compare the view's address with what the parent's address functions give for the same slice,
 * level and plane, or write texels through one object and read them back through the other. The
 * remaining tests cover texture creation in linear rows, mipmap generation against a plain box
 * filter, and the color space selector.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "tests/texture/texture_object_fixture.h"

using namespace TarnTest;

namespace {

// Adds two shortcuts to the texture fixture. make returns an empty Ref when the device refuses the
// descriptor, which the tests for refused textures rely on, so a test that goes on to use the
// texture has to check the Ref first.
class TextureViewTest : public TextureObjectTest {
protected:
    Ref<TarnSorrelFamilyTexture> make(KLNTextureDescriptor d) { return device->newTextureWithDescriptor(d); }
    // Takes the plain 2D descriptor and sets compressionMode on top of it. The tests that copy
    // texels into or out of mipmapped parents build them from this descriptor.
    static KLNTextureDescriptor uncompressed(uint64_t pf, uint32_t w, uint32_t h, uint32_t mips = 1)
    {
        KLNTextureDescriptor d = desc2D(pf, w, h, mips);
        d.compressionMode = 2;
        return d;
    }
};

TEST_F(TextureViewTest, AFormatViewCoversEveryLevelAndSliceWithItsOwnSlot)
{
    // Five levels and four slices, so a view that kept just its first level or slice would fail
    // the counts below. The format-only call takes no ranges and has to cover the whole parent.
    KLNTextureDescriptor d = desc2D(70, 64, 64, 5);
    d.textureType = KLNTextureType2DArray;
    d.arrayLength = 4;
    Ref<TarnSorrelFamilyTexture> parent = make(d);
    ASSERT_TRUE(parent);
    Ref<TarnTexture> v = parent->newTextureViewWithPixelFormat(71);
    ASSERT_TRUE(v);
    TarnSorrelFamilyTexture* view = family(v);
    EXPECT_EQ(view->impl()->baseLevel, 0u);
    EXPECT_EQ(view->impl()->viewLevelCount, 5u);
    EXPECT_EQ(view->impl()->sliceCount, 4u);
    EXPECT_EQ(view->pixelFormat(), 71u);
    EXPECT_NE(view->resourceIndex(), parent->resourceIndex());
    EXPECT_EQ(view->impl()->gpuAddress, parent->impl()->gpuAddress);
    // For a view made straight from the owner, the parent and the backing resource are the same
    // object. They are separate questions all the same: for the view of a view at the end, the
    // backing resource has to be the first texture and not the view in between.
    EXPECT_EQ(view->parentTexture(), parent.get());
    EXPECT_EQ(view->backingResource(), parent.get());
    // The view owns no memory: its record points at the parent's, with the placement bit.
    EXPECT_EQ(view->_res.parent, &parent->_res);
    EXPECT_TRUE(view->_res.lengthWord & kGantryLengthSubAllocatedBit);
    EXPECT_EQ(view->_res.kernelId, parent->_res.kernelId);
    EXPECT_EQ(view->_res.resourceKind(), 2u);
    const SlotContents s = slot(view->resourceIndex());
    // The slot keeps the address in units of 16 bytes, hence the shift: an address of 0x10000 is
    // stored as 0x1000.
    EXPECT_EQ(Tarn::tpuStateGet(s.read, Tarn::kTPUAddress), parent->impl()->gpuAddress >> 4);
    // A view of a view still reaches the memory's owner.
    Ref<TarnTexture> vv = v->newTextureViewWithPixelFormat(70);
    ASSERT_TRUE(vv);
    EXPECT_EQ(vv->backingResource(), parent.get());
}

TEST_F(TextureViewTest, CubeArrayViewOfSlicesSixToEighteen)
{
    // An arrayLength of 3 counts cubes, so this parent has 3 x 6 = 18 faces. The slice range of
    // the view counts faces: {6, 12} starts at face 6 and takes faces 6 to 17, which are the
    // second and third cube. The view then reports its size in cubes again, 12 / 6 = 2.
    KLNTextureDescriptor d = desc2D(70, 32, 32);
    d.textureType = KLNTextureTypeCubeArray;
    d.arrayLength = 3;
    Ref<TarnSorrelFamilyTexture> parent = make(d);
    ASSERT_TRUE(parent);
    Ref<TarnTexture> v = parent->newTextureViewWithPixelFormat_textureType_levels_slices(
        70, KLNTextureTypeCubeArray, KLNRange{0, 1}, KLNRange{6, 12});
    ASSERT_TRUE(v);
    EXPECT_EQ(family(v)->impl()->sliceCount, 2u);
    EXPECT_EQ(v->arrayLength(), 2u);
    EXPECT_EQ(family(v)->impl()->gpuAddress, parent->impl()->getGPUVirtualAddress(6, 0, 0, 0));
    // Guards the check before it. If face 6 had the same address as face 0, a view that ignored
    // its slice range would pass too.
    EXPECT_NE(parent->impl()->getGPUVirtualAddress(6, 0, 0, 0), parent->impl()->gpuAddress);
}

TEST_F(TextureViewTest, ViewsOutsideTheirParentAreRefused)
{
    KLNTextureDescriptor d = desc2D(70, 32, 32, 3);
    d.textureType = KLNTextureType2DArray;
    d.arrayLength = 4;
    Ref<TarnSorrelFamilyTexture> parent = make(d);
    ASSERT_TRUE(parent);
    // Both ranges are a start followed by a length, not a start and an end.
    struct Case {
        const char* name;
        uint64_t type;
        KLNRange levels, slices;
    };
    // The parent has 3 levels and 4 slices. Levels {2, 2} would end at 4 and slices {3, 2} at 5,
    // while a cube needs six faces and gets four. In the last case the 64-bit sum of start and
    // length wraps, ~0 + 2 = 1, so a check that only compared the sum with the slice count would
    // let it through.
    for (const Case& c : {Case{"levels past the end", KLNTextureType2DArray, {2, 2}, {0, 4}},
                          Case{"slices past the end", KLNTextureType2DArray, {0, 1}, {3, 2}},
                          Case{"no levels", KLNTextureType2DArray, {0, 0}, {0, 4}},
                          Case{"cube of four slices", KLNTextureTypeCube, {0, 1}, {0, 4}},
                          Case{"wrapping slice range", KLNTextureType2DArray, {0, 1}, {~0ull, 2}}})
        EXPECT_FALSE(parent->newTextureViewWithPixelFormat_textureType_levels_slices(70, c.type, c.levels, c.slices))
            << c.name;
    // The last level and the last slice on their own end exactly at the limits, 2 + 1 = 3 and 3 +
    // 1 = 4, and must be accepted. This also turns one slice of an array into a plain 2D view.
    EXPECT_TRUE(parent->newTextureViewWithPixelFormat_textureType_levels_slices(70, KLNTextureType2D, {2, 1}, {3, 1}));
}

TEST_F(TextureViewTest, ViewFormatsMoveAsManyBytesAsTheParents)
{
    // The parent's level is 64 x 64 x 4 = 16384 bytes, and an eight-byte format would need 32768.
    // The sizes have to be equal, not merely small enough: the one-byte format would stay inside
    // the memory and is still refused.
    Ref<TarnSorrelFamilyTexture> parent = make(uncompressed(70, 64, 64));
    ASSERT_TRUE(parent);
    EXPECT_TRUE(parent->newTextureViewWithPixelFormat(80)) << "four bytes as four bytes";
    EXPECT_TRUE(parent->newTextureViewWithPixelFormat(55)) << "a 32-bit float reading";
    EXPECT_FALSE(parent->newTextureViewWithPixelFormat(113)) << "eight bytes per texel would read past the parent";
    EXPECT_FALSE(parent->newTextureViewWithPixelFormat(10)) << "one byte per texel";
    EXPECT_FALSE(parent->newTextureViewWithPixelFormat(130)) << "blocks of another size";
}

TEST_F(TextureViewTest, StencilViewsAddressTheStencilPlane)
{
    KLNTextureDescriptor d = desc2D(260, 64, 64);
    d.usage = KLNTextureUsageRenderTarget | KLNTextureUsageShaderRead;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> parent = make(d);
    ASSERT_TRUE(parent);
    // The last argument of getGPUVirtualAddress picks the plane. Views in either of these formats
    // have to start at plane 1, while a view in the parent's own format, checked after the loop,
    // stays at the parent's base address.
    for (uint64_t stencil : {261u, 262u}) {
        Ref<TarnTexture> v = parent->newTextureViewWithPixelFormat(stencil);
        ASSERT_TRUE(v) << stencil;
        EXPECT_EQ(family(v)->impl()->gpuAddress, parent->impl()->getGPUVirtualAddress(0, 0, 0, 1)) << stencil;
    }
    Ref<TarnTexture> depth = parent->newTextureViewWithPixelFormat(260);
    EXPECT_EQ(family(depth)->impl()->gpuAddress, parent->impl()->gpuAddress);
}

TEST_F(TextureViewTest, ViewsOfMemorylessTexturesAreRefused)
{
    KLNTextureDescriptor d = desc2D(70, 64, 64);
    d.storageMode = KLNStorageModeMemoryless;
    d.usage = KLNTextureUsageRenderTarget;
    Ref<TarnSorrelFamilyTexture> parent = make(d);
    ASSERT_TRUE(parent);
    // Formats 70 and 71 are accepted as parent and view in the first test, so the format pair is
    // not what causes this refusal. The parent itself must be created, or the test would say
    // nothing about views.
    EXPECT_FALSE(parent->newTextureViewWithPixelFormat(71));
}

TEST_F(TextureViewTest, DescriptorViewsTakeTheWriteAccessPattern)
{
    Ref<TarnSorrelFamilyTexture> parent = make(desc2D(70, 64, 64));
    ASSERT_TRUE(parent);
    // The parent has to start without the hint, so that finding it on the view shows that it came
    // from the descriptor and was not inherited.
    ASSERT_FALSE(parent->impl()->compressionSettings & TarnTextureCompressionSettings::kWriteAccessHint);
    KLNTextureViewDescriptor vd;
    vd.pixelFormat = 70;
    vd.textureType = KLNTextureType2D;
    vd.levelRange = {0, 1};
    vd.sliceRange = {0, 1};
    vd.writeAccessPattern = 2;
    vd.swizzle = {KLNTextureSwizzleBlue, KLNTextureSwizzleGreen, KLNTextureSwizzleRed, KLNTextureSwizzleOne};
    Ref<TarnTexture> hinted = parent->newTextureViewWithDescriptor(vd);
    ASSERT_TRUE(hinted);
    const uint64_t s = family(hinted)->impl()->compressionSettings;
    EXPECT_TRUE(s & TarnTextureCompressionSettings::kWriteAccessHint);
    // The shift leaves the whole upper half, so a stray bit anywhere in those 32 bits fails the
    // comparison as well.
    EXPECT_EQ(s >> 32, 2u);
    // The four selectors differ and so do the four bytes of the expected word, so a channel packed
    // into the wrong byte would show.
    EXPECT_EQ(family(hinted)->impl()->swizzle, 0x01020304u);
    // The second view is made from the hinted view, not from the parent, with nothing but the
    // access pattern changed. It starts from settings that carry the hint, so the pattern has to
    // clear the bit and not just leave it unset.
    vd.writeAccessPattern = 1;
    Ref<TarnTexture> cleared = family(hinted)->newTextureViewWithDescriptor(vd);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(family(cleared)->impl()->compressionSettings & TarnTextureCompressionSettings::kWriteAccessHint);
}

TEST_F(TextureViewTest, ViewsShareTheirParentsMemory)
{
    Ref<TarnSorrelFamilyTexture> parent = make(uncompressed(70, 64, 64, 3));
    ASSERT_TRUE(parent);
    Ref<TarnTexture> v = parent->newTextureViewWithPixelFormat_textureType_levels_slices(71, KLNTextureType2D,
                                                                                         KLNRange{1, 2}, KLNRange{0, 1});
    ASSERT_TRUE(v);
    // Levels of a view are numbered from its first one: level 0 here is level 1 of the parent, 64
    // >> 1 = 32 texels wide.
    EXPECT_EQ(family(v)->impl()->getViewLevelWidth(0), 32u);
    // The buffers hold exactly 8 x 8 x 4 = 256 bytes and both pitches are passed as 0, so the
    // copies must treat the rows as tightly packed. Counting up from 1 gives every byte of the
    // region a different value, with the last one wrapping to 0, so swapped texels or channels
    // cannot go unnoticed.
    std::vector<uint8_t> in(8 * 8 * 4), out(in.size());
    std::iota(in.begin(), in.end(), uint8_t(1));
    const KLNRegion region{{16, 8, 0}, {8, 8, 1}};
    // Level 0 of the view is level 1 of the parent.
    v->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(region, 0, 0, in.data(), 0, 0);
    parent->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(out.data(), 0, 0, region, 1, 0);
    EXPECT_EQ(out, in);
}

// Linear rows hold one level: a mipmapped texture that would be laid out in linear rows (pixel format 550)
// is refused, so no view of its last level can address past its memory; a one-level one is made and
// copies its region. (The two descriptors are those of inputs the texture-object fuzz target
// found reading and writing outside the texture.)
TEST_F(TextureViewTest, MipmappedLinearTexturesAreRefused)
{
    struct Case {
        const char* name;
        KLNTextureDescriptor d;
    };
    // desc2D describes a plain 2D texture, so the array case has to be completed before it can go
    // into the list.
    KLNTextureDescriptor array = desc2D(550, 72, 116, 5);
    array.textureType = KLNTextureType2DArray;
    array.arrayLength = 2;
    const Case refused[] = {
        {"67 x 67, 7 levels", desc2D(550, 67, 67, 7)},
        {"285 x 285, full chain", desc2D(550, 285, 285, 9)},
        {"72 x 116 array, 5 levels", array},
        {"two levels", desc2D(550, 64, 64, 2)},
    };
    // The chains run from full length down to two levels, the shortest that counts as mipmapped.
    // 67 and 285 texels have full chains of 7 and 9 levels.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(make(c.d));
    }

    // Same format and size as the first refused case, so the level count alone decides between the
    // two.
    Ref<TarnSorrelFamilyTexture> single = make(desc2D(550, 67, 67));
    ASSERT_TRUE(single);
    // Without this check the copy below could pass on a texture that was never laid out in linear
    // rows.
    EXPECT_EQ(layout(single).memoryOrder(), kTarnMemoryOrderLinear);
    std::vector<uint8_t> in(4 * 4 * layout(single).bytesPerElement(0)), out(in.size());
    std::iota(in.begin(), in.end(), uint8_t(1));
    const KLNRegion region{{60, 60, 0}, {4, 4, 1}};
    single->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(region, 0, 0, in.data(), 0, 0);
    single->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(out.data(), 0, 0, region, 0, 0);
    EXPECT_EQ(out, in);
}

// A one-level view of a mipmapped texture lies inside its parent, and its GPU and CPU addresses name the
// same bytes: both the parent's address of that level.
TEST_F(TextureViewTest, AOneLevelViewAddressesItsLevelInsideTheParent)
{
    for (const uint32_t size : {67u, 285u}) {
        SCOPED_TRACE(size);
        // 67 texels give 7 levels and 285 give 9, and the last level is 1 x 1 in both: 67 >> 6 = 1
        // and 285 >> 8 = 1. This is why the copy at the end of the loop moves a single texel,
        // which fits every level.
        const uint32_t levels = KLNTextureFullMipmapChainLength(size, size, 1);
        Ref<TarnSorrelFamilyTexture> parent = make(uncompressed(70, size, size, levels));
        ASSERT_TRUE(parent);
        const Tarn::HAL300::Texture& P = layout(parent);
        for (const uint32_t level : {1u, levels - 1}) {
            SCOPED_TRACE(level);
            Ref<TarnTexture> v = parent->newTextureViewWithPixelFormat_textureType_levels_slices(
                70, KLNTextureType2D, KLNRange{level, 1}, KLNRange{0, 1});
            ASSERT_TRUE(v);
            const Tarn::HAL300::Texture& V = *family(v)->impl();
            // Both offsets are taken from the parent's base, one on the GPU side and one on the
            // CPU side, so that they can be compared directly. The address functions are given the
            // view's baseLevel, whereas replaceRegion below names the same level as 0 because it
            // counts from the start of the view.
            const uint64_t gpu = V.getGPUVirtualAddress(0, V.baseLevel, 0, 0) - P.gpuAddress;
            const uint64_t cpu = uint64_t(V.getCPUPtr(0, V.baseLevel, 0) - P.cpuAddress);
            EXPECT_EQ(gpu, P.getGPUVirtualAddress(0, level, 0, 0) - P.gpuAddress);
            EXPECT_EQ(gpu, cpu);
            EXPECT_LT(cpu, P.planeOffsets[2]);
            std::vector<uint8_t> in(4, 0x5A), out(4);
            v->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(KLNRegion{{0, 0, 0}, {1, 1, 1}}, 0, 0,
                                                                                   in.data(), 0, 0);
            parent->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(out.data(), 0, 0,
                                                                                    KLNRegion{{0, 0, 0}, {1, 1, 1}}, level, 0);
            EXPECT_EQ(out, in);
        }
    }
}

TEST_F(TextureViewTest, BlockViewsOfASTCTextures)
{
    Ref<TarnSorrelFamilyTexture> parent = make(desc2D(226, 100, 100, 7));
    ASSERT_TRUE(parent);
    ASSERT_TRUE(parent->impl()->isASTC);
    struct Case {
        // The parent level to view and the width and height, in blocks, that the view must report.
        uint32_t level, size;
    };
    // One texel of the view stands for one block of the parent, and partly covered blocks count in
    // full. The sizes are those of 6 x 6 blocks: level 0 has 100 texels, 100 / 6 rounded up to 17;
    // level 1 has 50, rounded up to 9; level 6 has one texel and still needs one block.
    for (const Case& c : {Case{0, 17}, Case{1, 9}, Case{6, 1}}) {
        Ref<TarnTexture> v = parent->newCompressedTextureViewWithPixelFormat_textureType_level_slice(123, KLNTextureType2D,
                                                                                                     c.level, 0);
        ASSERT_TRUE(v) << c.level;
        EXPECT_EQ(v->pixelFormat(), 123u);
        EXPECT_EQ(v->width(), c.size) << c.level;
        EXPECT_EQ(v->height(), c.size) << c.level;
        EXPECT_EQ(v->mipmapLevelCount(), 1u);
        EXPECT_EQ(family(v)->impl()->gpuAddress, parent->impl()->getGPUVirtualAddress(0, c.level, 0, 0));
        EXPECT_EQ(family(v)->impl()->gpuAddress % 128, 0u);
        EXPECT_TRUE(v->_res.lengthWord & kGantryLengthSubAllocatedBit);
        EXPECT_EQ(v->_res.gpuAddress, family(v)->impl()->gpuAddress);
    }
    EXPECT_FALSE(parent->newCompressedTextureViewWithPixelFormat_textureType_level_slice(70, KLNTextureType2D, 0, 0))
        << "only the 128-bit texel format";
    EXPECT_FALSE(parent->newCompressedTextureViewWithPixelFormat_textureType_level_slice(123, KLNTextureType2D, 7, 0))
        << "level past the parent";
    Ref<TarnSorrelFamilyTexture> plain = make(desc2D(70, 64, 64));
    EXPECT_FALSE(plain->newCompressedTextureViewWithPixelFormat_textureType_level_slice(123, KLNTextureType2D, 0, 0))
        << "not a block-compressed parent";
}

// The box filter of 8-bit RGBA texels over linear rows: what the twiddled downsampling must produce.
std::vector<uint8_t> boxFilter(const std::vector<uint8_t>& src, uint32_t w, uint32_t h, uint32_t n)
{
    std::vector<uint8_t> dst(size_t(w / 2) * (h / 2) * n);
    for (uint32_t y = 0; y < h / 2; ++y)
        for (uint32_t x = 0; x < w / 2; ++x)
            for (uint32_t c = 0; c < n; ++c) {
                auto at = [&](uint32_t i, uint32_t j) { return uint32_t(src[(size_t(j) * w + i) * n + c]); };
                // The shift drops the remainder instead of rounding: texels 1, 2, 2 and 2 sum to 7
                // and give 1, not 2. The comparison with the generated level is exact, so the
                // generator has to truncate the same way.
                dst[(size_t(y) * (w / 2) + x) * n + c] =
                    uint8_t((at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1)) >> 2);
            }
    return dst;
}

TEST_F(TextureViewTest, MipmapGenerationAveragesTheLevelAbove)
{
    struct Case {
        uint64_t pixelFormat;
        uint32_t channels, width, height;
        const char* path;
    };
    const Case cases[] = {
        {70, 4, 8, 8, "twiddled, one call"},
        {70, 4, 128, 128, "square 64 x 64 tiles onto a tiled level"},
        {70, 4, 256, 128, "four by two square tiles"},
        {30, 2, 256, 128, "wide 128 x 64 tiles"},
        {10, 1, 512, 256, "square 128 x 128 tiles"},
        {70, 4, 100, 60, "partial tiles, through the region copies"},
        {70, 4, 12, 6, "twiddled, not a power of two"},
        {70, 4, 64, 256, "one tile across onto an untiled level"},
    };
    for (const Case& c : cases) {
        Ref<TarnSorrelFamilyTexture> t = make(uncompressed(c.pixelFormat, c.width, c.height, 2));
        ASSERT_TRUE(t) << c.path;
        // The answer is false for each of these textures, although generateMipmapLevel_slice fills
        // their level 1 below. It must not be read as a sign that the call does nothing.
        EXPECT_FALSE(t->canGenerateMipmapLevels());
        std::vector<uint8_t> level0(size_t(c.width) * c.height * c.channels);
        // The factor 7 alone repeats every 256 bytes, so in a level of 128 RGBA texels, with
        // 512-byte rows, all rows would be equal and a swap of rows would stay hidden. The second
        // term adds 13 for every 512 bytes and sets neighbouring rows apart.
        for (size_t i = 0; i < level0.size(); ++i) level0[i] = uint8_t(i * 7 + (i >> 9) * 13);
        t->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(
            KLNRegion{{0, 0, 0}, {c.width, c.height, 1}}, 0, 0, level0.data(), 0, 0);
        t->generateMipmapLevel_slice(1, 0);
        // A quarter of the bytes is exact because the widths and heights in the table are even.
        std::vector<uint8_t> level1(level0.size() / 4);
        t->getBytes_bytesPerRow_bytesPerImage_fromRegion_mipmapLevel_slice(
            level1.data(), 0, 0, KLNRegion{{0, 0, 0}, {c.width / 2, c.height / 2, 1}}, 1, 0);
        EXPECT_EQ(level1, boxFilter(level0, c.width, c.height, c.channels)) << c.path;
    }
    // Formats outside the three families, and levels outside the texture, change nothing.
    Ref<TarnSorrelFamilyTexture> f = make(uncompressed(55, 8, 8, 2));
    std::vector<uint8_t> ones(8 * 8 * 4, 1);
    f->replaceRegion_mipmapLevel_slice_withBytes_bytesPerRow_bytesPerImage(KLNRegion{{0, 0, 0}, {8, 8, 1}}, 0, 0,
                                                                           ones.data(), 0, 0);
    // Taken after level 0 is written and over the whole memory, so the comparison covers level 0
    // and any padding as well as the level that was asked for.
    const std::vector<uint8_t> written(f->impl()->cpuAddress, f->impl()->cpuAddress + f->getCPUSizeBytes());
    f->generateMipmapLevel_slice(1, 0);
    EXPECT_EQ(std::vector<uint8_t>(f->impl()->cpuAddress, f->impl()->cpuAddress + f->getCPUSizeBytes()), written);
    Ref<TarnSorrelFamilyTexture> g = make(uncompressed(70, 8, 8, 2));
    // None of the three calls has a level to produce: 2 is past the two-level chain, slice 1 is
    // past the only slice, and level 0 has no level above it to average. The texture was never
    // written, so its memory must still be all zero.
    g->generateMipmapLevel_slice(2, 0);
    g->generateMipmapLevel_slice(1, 1);
    g->generateMipmapLevel_slice(0, 0);
    EXPECT_TRUE(std::all_of(g->impl()->cpuAddress, g->impl()->cpuAddress + g->getCPUSizeBytes(), [](uint8_t b) { return b == 0; }));
}

TEST_F(TextureViewTest, ColorSpaceConversionMatrixAnswersTheSelector)
{
    Ref<TarnSorrelFamilyTexture> none = make(desc2D(70, 16, 16));
    EXPECT_EQ(none->colorSpaceConversionMatrix(), 0u);
    for (uint32_t selector = 1; selector <= 10; ++selector) {
        KLNTextureDescriptor d = desc2D(70, 64, 64);
        d.colorSpaceConversionMatrix = selector;
        Ref<TarnSorrelFamilyTexture> t = make(d);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->colorSpaceConversionMatrix(), selector);
    }
    // The argument is not a selector itself: 2 gives 7, but 7 gives 0, the answer of a texture
    // without a matrix.
    EXPECT_EQ(Tarn::tarnColorSpaceConversionMatrixForValue(28), 1u);
    EXPECT_EQ(Tarn::tarnColorSpaceConversionMatrixForValue(2), 7u);
    EXPECT_EQ(Tarn::tarnColorSpaceConversionMatrixForValue(7), 0u);
}

}  // namespace
