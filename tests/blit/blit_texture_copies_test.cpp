// Texture copies, buffer-texture copies and compression maintenance through the blit encoder on the
// hardware engine, with textures from the device: the compute blits each copy became, decoded from
// their operation words, and the conditions under which maintenance does nothing.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_maintenance.h"
#include "blit/tarna_blit_render_blits.h"
#include "blit/tarna_blit_texture_copies.h"
#include "platform/kiln/failure.h"
#include "texture/tarna_texture.h"
#include "tests/submission/submission_fixture.h"
#include "tests/texture/texture_test_support.h"

namespace {

using namespace Tarn;
using TarnTest::SubmissionTest;
using TarnTest::reportedMessages;
using Op = BlitComputeOperationWord;

// Runs copies and compression maintenance through a blit encoder and checks which dispatches came
// out, not which pixels. The first fixture opens one encoder per test and hangs a vector on its
// dispatch context; a copy leaves entries there whose operation word is decoded field by field.
// Reading the texture blits empties the vector, which keeps one copy's entries apart from the next
// one's, and an empty vector means that nothing was encoded. Multisampled buffer copies become
// render blits instead and are read from a second log. The second fixture uses no encoder and asks
// for the maintenance plan of a texture directly.
constexpr uint64_t kRGBA8 = 70;

// The dispatch context holds a bare pointer to this fixture's log, so the hook set in SetUp has to
// come off in TearDown, while the encoder still exists.
class BlitTextureCopiesTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        // Comes before the command buffer and encoder are made, so both start from the reset state
        // and not from what an earlier test left.
        BlitUtil::resetKernelBlitFeatureForTesting();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        encoder = cb->blitCommandEncoder();
        ASSERT_TRUE(encoder);
        blit()->dispatchContext()->computeBlitLog = &log;
    }
    void TearDown() override
    {
        // Unhooked before endEncoding(), so nothing encoded while closing lands in the log. The
        // null check allows for an encoder that has no dispatch context.
        if (blit()->dispatchContext()) blit()->dispatchContext()->computeBlitLog = nullptr;
        // The encoder is closed before its command buffer is committed, and both references are
        // dropped before the base fixture tears down.
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    // The cast is unchecked: it relies on the device under test handing out encoders of this
    // class.
    TarnSorrelFamilyBlitContext* blit() const { return static_cast<TarnSorrelFamilyBlitContext*>(encoder.get()); }
    // Format and type come in as plain numbers, so tests can pass format codes such as 260
    // directly. Depth stays at the descriptor's default, so tests that need a 3D or multisampled
    // texture fill in a descriptor of their own. A failed creation is recorded, but the null
    // reference is still returned to the caller.
    Ref<TarnSorrelFamilyTexture> texture(uint64_t format, uint32_t w, uint32_t h, uint64_t usage = KLNTextureUsageShaderRead,
                                         uint64_t type = KLNTextureType2D, uint32_t arrayLength = 1, uint32_t levels = 1)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = static_cast<KLNPixelFormat>(format);
        d.width = w;
        d.height = h;
        d.textureType = static_cast<decltype(d.textureType)>(type);
        d.arrayLength = arrayLength;
        d.mipmapLevelCount = levels;
        d.usage = usage;
        d.storageMode = KLNStorageModePrivate;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        return t;
    }
    // The operation words of the texture blits since the last call (buffer blits left out).
    std::vector<Op> textureBlits()
    {
        std::vector<Op> out;
        for (const BlitComputeDispatchLogEntry& e : log) {
            Op op;
            op.key = e.operation;
            if (op.get(Op::textureBlit)) out.push_back(op);
        }
        // Drops the buffer-blit entries as well, so a test that wants both counts has to call
        // bufferBlits() first.
        log.clear();
        return out;
    }
    // Counts without clearing, unlike textureBlits(): the same entries are still there for the
    // next call.
    size_t bufferBlits()
    {
        size_t n = 0;
        for (const BlitComputeDispatchLogEntry& e : log) {
            Op op;
            op.key = e.operation;
            if (!op.get(Op::textureBlit)) ++n;
        }
        return n;
    }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNBlitCommandEncoder> encoder;
    // Grows with each dispatch until textureBlits() clears it, so a check that it is empty covers
    // all calls since the last read.
    std::vector<BlitComputeDispatchLogEntry> log;
};

// Going in, the pitch must be a multiple of 16 bytes: 80 = 5 x 16 passes, while 72 leaves 8 over
// and the source is read as linear memory. Going out, it must be a multiple of 16 pixels: 64 / 4 =
// 16 passes, while 80 / 4 = 20 makes the destination linear. A copy out has a texture as its
// source on both roads, so destinationLinear is what tells them apart there.
TEST_F(BlitTextureCopiesTest, TheBufferWrapperTakesPitchesOfWholeSixteenPixelsOutAndSixteenBytesIn)
{
    Ref<TarnSorrelFamilyTexture> t = texture(kRGBA8, 32, 8);
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(4096);
    struct Row {
        const char* what;
        bool toTexture;
        uint64_t bytesPerRow;
        uint32_t sourceKind;
        uint32_t destinationLinear;
        uint32_t formatCode;
    };
    // 20 pixels of 4 bytes (80 bytes per row): the wrapper in, raw memory out; 16 pixels: the wrapper both
    // ways. Raw memory carries the 4-byte view's code 3.
    const Row rows[] = {
        {"80 in", true, 80, Op::kSourceTexture, 0, 0},
        {"80 out", false, 80, Op::kSourceTexture, 1, 3},
        {"64 in", true, 64, Op::kSourceTexture, 0, 0},
        {"64 out", false, 64, Op::kSourceTexture, 0, 0},
        {"72 in", true, 72, Op::kSourceLinear, 0, 3},
    };
    for (const Row& r : rows) {
        // The width follows from the pitch, so rows are tightly packed: 72 bytes give 18 pixels.
        // The height of 4 matches the image pitch of four rows passed below.
        const KLNSize size{r.bytesPerRow / 4, 4, 1};
        if (r.toTexture)
            blit()->copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
                buffer.get(), 0, r.bytesPerRow, r.bytesPerRow * 4, size, t.get(), 0, 0, {});
        else
            blit()->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage(
                t.get(), 0, 0, {}, size, buffer.get(), 0, r.bytesPerRow, r.bytesPerRow * 4);
        const std::vector<Op> ops = textureBlits();
        // The log was emptied after the previous row, so a single entry can only come from this
        // row's copy.
        ASSERT_EQ(ops.size(), 1u) << r.what;
        EXPECT_EQ(ops[0].get(Op::sourceKind), r.sourceKind) << r.what;
        EXPECT_EQ(ops[0].get(Op::destinationLinear), r.destinationLinear) << r.what;
        EXPECT_EQ(ops[0].get(Op::formatCode), r.formatCode) << r.what;
    }
    EXPECT_TRUE(reportedMessages().empty());
}

// Option value 2 selects the stencil plane and 0 the depth plane. The format code in the operation
// word shows which plane was read: 1 for stencil in both formats, 3 or 24 for depth.
TEST_F(BlitTextureCopiesTest, TheStencilOptionReadsTheStencilPlaneAndFormat255TakesRawMemory)
{
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(4096);
    struct Row {
        const char* what;
        uint64_t format;
        uint64_t options;
        uint64_t bytesPerRow;
        uint32_t formatCode;
    };
    // 20 pixels per row: the raw road, whose code names the plane's view.
    const Row rows[] = {
        {"260 depth", 260, 0, 80, 3},
        {"260 stencil", 260, 2, 20, 1},
        {"255 stencil", 255, 2, 20, 1},
        // Format 255 never takes the wrapper, even with 16 pixels per row: its depth plane is format 53
        // with the hardware engine's code 24.
        {"255 depth", 255, 0, 64, 24},
    };
    for (const Row& r : rows) {
        Ref<TarnSorrelFamilyTexture> t = texture(r.format, 32, 8, KLNTextureUsageShaderRead);
        ASSERT_TRUE(t && t->impl()) << r.what;
        // Stencil takes 1 byte per pixel and depth 4, so 20 / 1 and 80 / 4 both give 20 pixels,
        // and 64 / 4 gives 16. The divisor must match the plane, or the copied width no longer
        // fits the row.
        const uint32_t pixel = r.options ? 1 : 4;
        blit()->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage_options(
            t.get(), 0, 0, {}, {r.bytesPerRow / pixel, 4, 1}, buffer.get(), 0, r.bytesPerRow, r.bytesPerRow * 4, r.options);
        const std::vector<Op> ops = textureBlits();
        ASSERT_EQ(ops.size(), 1u) << r.what;
        // Holds for the 64-byte depth row too, although the same pitch out of an RGBA8 texture
        // takes the wrapper in the test above.
        EXPECT_EQ(ops[0].get(Op::destinationLinear), 1u) << r.what;
        EXPECT_EQ(ops[0].get(Op::formatCode), r.formatCode) << r.what;
    }
}

TEST_F(BlitTextureCopiesTest, RangeCopiesOfSeparateTexturesBlitEachSubresourceAndCopyNoBytes)
{
    Ref<TarnSorrelFamilyTexture> a = texture(kRGBA8, 32, 32, KLNTextureUsageShaderRead, KLNTextureType2DArray, 3, 2);
    Ref<TarnSorrelFamilyTexture> b = texture(kRGBA8, 32, 32, KLNTextureUsageShaderRead, KLNTextureType2DArray, 3, 2);
    // Slices 1 and 2 of a go to slices 0 and 1 of b. Starting at slice 1 of 3 makes two the
    // largest count that still fits.
    blit()->copyFromTexture_sourceSlice_sourceLevel_toTexture_destinationSlice_destinationLevel_sliceCount_levelCount(
        a.get(), 1, 0, b.get(), 0, 0, 2, 2);
    // Asked before textureBlits(), which would empty the log and make this check pass whatever had
    // been encoded.
    EXPECT_EQ(bufferBlits(), 0u);
    EXPECT_EQ(textureBlits().size(), 4u);  // two slices of two levels
    // A slice count of zero is a valid request for nothing: no dispatch and no message, even
    // though two levels are named. The log was emptied just above, so the check below sees this
    // call alone.
    blit()->copyFromTexture_sourceSlice_sourceLevel_toTexture_destinationSlice_destinationLevel_sliceCount_levelCount(
        a.get(), 0, 0, b.get(), 0, 0, 0, 2);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(reportedMessages().empty());
}

TEST_F(BlitTextureCopiesTest, RegionCopiesPairPlanes)
{
    // A combined depth-stencil texture into another: both planes, each one blit.
    Ref<TarnSorrelFamilyTexture> a = texture(260, 16, 16);
    Ref<TarnSorrelFamilyTexture> b = texture(260, 16, 16);
    blit()->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        a.get(), 0, 0, {}, {16, 16, 1}, b.get(), 0, 0, {});
    // One call, two blits: the planes go separately, whereas a single-plane colour slice of this
    // size takes one.
    EXPECT_EQ(textureBlits().size(), 2u);
}

// All rows ask for a depth of 4, but only the 3D texture honours it, with one blit per depth
// slice. The 2D array does have four slices, yet only the slice named in the call is copied. The
// 1D row also asks for 16 rows of a texture that is 1 high and still gets a single blit, without a
// message.
TEST_F(BlitTextureCopiesTest, RegionCopiesBlitEachDepthSliceOfThreeDimensionalTexturesOnly)
{
    struct Row {
        const char* what;
        uint64_t type;
        uint32_t height, depth, arrayLength;
        KLNSize size;
        size_t blits;
    };
    const Row rows[] = {
        {"3D", KLNTextureType3D, 16, 4, 1, {16, 16, 4}, 4},
        {"2D array", KLNTextureType2DArray, 16, 1, 4, {16, 16, 4}, 1},
        {"1D", KLNTextureType1D, 1, 1, 1, {16, 16, 4}, 1},
    };
    for (const Row& r : rows) {
        KLNTextureDescriptor d;
        d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
        d.width = 16;
        d.height = r.height;
        d.depth = r.depth;
        d.arrayLength = r.arrayLength;
        d.textureType = static_cast<decltype(d.textureType)>(r.type);
        d.usage = KLNTextureUsageShaderRead;
        d.storageMode = KLNStorageModePrivate;
        Ref<TarnSorrelFamilyTexture> a = device->newTextureWithDescriptor(d);
        Ref<TarnSorrelFamilyTexture> b = device->newTextureWithDescriptor(d);
        ASSERT_TRUE(a && b) << r.what;
        blit()->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
            a.get(), 0, 0, {}, r.size, b.get(), 0, 0, {});
        EXPECT_EQ(textureBlits().size(), r.blits) << r.what;
    }
    EXPECT_TRUE(reportedMessages().empty());
}

TEST_F(BlitTextureCopiesTest, OneBlockTailLevelsOfBlockFormatsAreCopiedAsTheirBlock)
{
    // 4 x 4 blocks of 8 bytes, five levels: levels 2 to 4 are one block each.
    Ref<TarnSorrelFamilyTexture> a = texture(130, 16, 16, KLNTextureUsageShaderRead, KLNTextureType2D, 1, 5);
    Ref<TarnSorrelFamilyTexture> b = texture(130, 16, 16, KLNTextureUsageShaderRead, KLNTextureType2D, 1, 5);
    // The two levels must take different roads for the counts below to mean anything: level 0 may
    // be viewed as a texture for the blit, level 4 may not.
    ASSERT_TRUE(a->impl()->blitTextureViewAllowed(0));
    ASSERT_FALSE(a->impl()->blitTextureViewAllowed(4));
    // Level 4 is 16 >> 4 = 1 pixel wide and high, smaller than the 4 x 4 block that stores it. The
    // size passed is in pixels, so {1, 1, 1} names the whole level and still has to move the full
    // block.
    blit()->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        a.get(), 0, 4, {}, {1, 1, 1}, b.get(), 0, 4, {});
    // Buffer blits of the 8-byte block only.
    EXPECT_GE(bufferBlits(), 1u);
    // Also clears the buffer blits that bufferBlits() left in the log, so the level 0 copy below
    // starts from an empty one.
    EXPECT_TRUE(textureBlits().empty());
    blit()->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        a.get(), 0, 0, {}, {16, 16, 1}, b.get(), 0, 0, {});
    EXPECT_EQ(textureBlits().size(), 1u);
    EXPECT_TRUE(reportedMessages().empty());
}

// The log is never cleared between these calls and is checked once at the end, so a stray dispatch
// from any one of them fails the test.
TEST_F(BlitTextureCopiesTest, CopiesWithMissingOrWrongResourcesEncodeNothing)
{
    Ref<TarnSorrelFamilyTexture> t = texture(kRGBA8, 16, 16);
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(4096);
    // Missing resources, and buffers where a texture belongs, copy nothing and report nothing.
    blit()->copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        nullptr, 0, 64, 1024, {16, 16, 1}, t.get(), 0, 0, {});
    // A buffer is accepted by the compiler as the destination texture, so the kind of resource has
    // to be found out at run time, before anything is read from it as a texture.
    blit()->copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        buffer.get(), 0, 64, 1024, {16, 16, 1}, buffer.get(), 0, 0, {});
    blit()->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage(
        buffer.get(), 0, 0, {}, {16, 16, 1}, buffer.get(), 0, 64, 1024);
    blit()->copyFromTexture_sourceSlice_sourceLevel_toTexture_destinationSlice_destinationLevel_sliceCount_levelCount(
        t.get(), 0, 0, nullptr, 0, 0, 1, 1);
    blit()->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        buffer.get(), 0, 0, {}, {16, 16, 1}, t.get(), 0, 0, {});
    // The maintenance calls follow the same rule as the copies: null, or a buffer in place of a
    // texture, is ignored silently.
    blit()->invalidateCompressedTexture(nullptr);
    blit()->optimizeContentsForGPUAccess(buffer.get());
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(reportedMessages().empty());
}

TEST_F(BlitTextureCopiesTest, MaintenanceLeavesPrivateTexturesWithoutShaderWriteAndPlainTexturesAlone)
{
    Ref<TarnSorrelFamilyTexture> compressed = texture(kRGBA8, 64, 64, KLNTextureUsageRenderTarget);
    Ref<TarnSorrelFamilyTexture> plain = texture(kRGBA8, 64, 64, KLNTextureUsageShaderRead | 0x10);
    // The whole test rests on this contrast: one texture carries metadata and the other does not.
    // If the layout rules change, it stops here instead of passing on textures that have nothing
    // to maintain.
    ASSERT_TRUE(compressed->impl()->hasCompressionMetadata());
    ASSERT_FALSE(plain->impl()->hasCompressionMetadata());
    // Private storage: never decompressed; without shader write never recompressed.
    blit()->optimizeContentsForCPUAccess(compressed.get());
    blit()->optimizeContentsForGPUAccess(compressed.get());
    blit()->optimizeContentsForTexture_readAccessPattern_readAccessor(compressed.get(), 1, 3);
    EXPECT_TRUE(log.empty());
    blit()->invalidateCompressedTexture(plain.get());
    blit()->optimizeContentsForGPUAccess(plain.get());
    EXPECT_TRUE(log.empty());
    // Invalidation clears the metadata of each compressed level: one fill per plane.
    blit()->invalidateCompressedTexture(compressed.get());
    const std::vector<Op> fills = textureBlits();
    // The format has a single plane, so the number of fills equals the number of compressed
    // levels.
    ASSERT_EQ(fills.size(), compressed->impl()->compressedLevelCount());
    // A metadata fill writes a value and reads no texture, so its operation word names no source.
    // This sets it apart from the self-copies of recompression.
    for (const Op& f : fills) EXPECT_EQ(f.get(Op::sourceKind), Op::kSourceNone);

    // Shader write lets the GPU-access optimisation recompress: one self-copy per level.
    Ref<TarnSorrelFamilyTexture> writable =
        texture(kRGBA8, 64, 64, KLNTextureUsageRenderTarget | KLNTextureUsageShaderWrite);
    // Shader write may cost a texture its compression. Without metadata there is nothing to
    // recompress, so this part is passed over and does not fail.
    if (writable->impl()->hasCompressionMetadata()) {
        blit()->optimizeContentsForTexture_readAccessPattern_readAccessor(writable.get(), 1, 2);
        // Compared with the plan and not with a fixed number, so the encoder must dispatch exactly
        // one texture blit per planned copy.
        EXPECT_EQ(textureBlits().size(), planBlitCompressedAccess(*writable->impl()).size());
    }
    EXPECT_TRUE(reportedMessages().empty());
}

TEST_F(BlitTextureCopiesTest, TheKernelEngineRefusesMultisampledCopiesWithItsMessages)
{
    // 16 bytes times 4 samples: four view texels per pixel on the buffer copies; a 4-sample destination
    // of a texture copy.
    KLNTextureDescriptor d;
    // At 16 bytes per sample and 4 samples, a pixel takes 64 bytes. A row of 16 pixels is then
    // 1024 bytes and an image of 16 rows 16384, the pitches passed below.
    d.pixelFormat = static_cast<KLNPixelFormat>(125);
    d.width = d.height = 16;
    d.textureType = KLNTextureType2DMultisample;
    d.sampleCount = 4;
    d.usage = KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> ms = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(ms);
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(65536);
    // The compute implementation is called directly, since the encoder would turn these buffer
    // copies into render blits, as the next test shows, and the refusals would never be reached.
    BlitContext* kernel = blit()->_impl_compute;
    struct Row {
        const char* what;
        // A plain function pointer, so the lambdas in the table may not capture anything; the
        // resources arrive as arguments.
        void (*run)(BlitContext*, KLNResource*, KLNResource*);
        const char* message;
    };
    const Row rows[] = {
        {"buffer to texture",
         [](BlitContext* k, KLNResource* t, KLNResource* b) {
             k->copyBufferToTexture(t, 0, 0, {}, {16, 16, 1}, b, 0, 1024, 16384, 0);
         },
         "Tarn: copyBufferToTexture: blit format is multi sampled\n"},
        {"texture to buffer",
         [](BlitContext* k, KLNResource* t, KLNResource* b) {
             k->copyTextureToBuffer(b, 0, 1024, 16384, t, 0, 0, {}, {16, 16, 1}, 0);
         },
         "Tarn: copyTextureToBuffer: blit format is multi sampled\n"},
        {"texture to texture",
         [](BlitContext* k, KLNResource* t, KLNResource*) {
             // The texture is both source and destination, which is enough here because the
             // 4-sample destination is refused before any dispatch.
             k->copyTextureToTextureImpl(t, 0, 0, 0, {}, t, 0, 0, 0, {}, {16, 16, 1});
         },
         "Tarn: blitCDM copy texture requirements not met\n"},
    };
    for (const Row& r : rows) {
        ::testing::internal::CaptureStderr();
        r.run(kernel, ms.get(), buffer.get());
        // Ends the capture as well as reading it; googletest allows one stderr capture at a time,
        // so each row must get here before the next one starts. The comparison is exact: one
        // message, with its newline and nothing else.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), r.message) << r.what;
    }
    // Nothing was dispatched or reported.
    EXPECT_TRUE(log.empty());
    // The refusals are written to stderr and do not appear among the reported failures.
    EXPECT_TRUE(reportedMessages().empty());
}

TEST_F(BlitTextureCopiesTest, MultisampledBufferCopiesDescribeTheirBuffersToTheRenderBlit)
{
    // 16 bytes times 4 samples: N = 4 view texels of B = 16 bytes, k = 2; W = H = 16.
    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(125);
    d.width = d.height = 16;
    d.textureType = KLNTextureType2DMultisample;
    d.sampleCount = 4;
    d.usage = KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> ms = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(ms);
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer(65536);
    std::vector<BlitDispatchContext::RenderBlitLogEntry> renders;
    // Render blits have a log of their own. The fixture hooks only the compute log, so this test
    // sets and removes the hook itself.
    blit()->dispatchContext()->renderBlitLog = &renders;
    struct Row {
        const char* what;
        bool toTexture;
        uint64_t offset, bytesPerRow;
        uint32_t type;
        std::initializer_list<std::pair<std::string_view, uint64_t>> driver;
    };
    using L = Blit3DDriverWordsLayout;
    // A pitch of 1024 bytes is 64 texels of 16 bytes, or 64 / 4 = 16 pixels per sample. The first
    // two rows differ only in the offset: 4 bytes in, the copy leaves the wrapper (type 4) for raw
    // memory (type 1) with the same words. In the last row 1040 / 16 = 65 texels, and 65 / 4
    // rounds down to 16.
    const Row rows[] = {
        // S = 64 texels, S1 = 16: the first wrapper shape 64 x 16.
        {"wrapper in", true, 0, 1024, 4, {{"regionWidth", 16}, {"rowLengthPerSample", 16}, {"bufferRowTexels", 64}}},
        {"raw in", true, 4, 1024, 1, {{"regionWidth", 16}, {"rowLengthPerSample", 16}, {"bufferRowTexels", 64}}},
        {"wrapper out", false, 0, 1024, 3, {{"regionWidth", 16}, {"bufferRowTexels", 64}, {"extraWord", 0}}},
        // S = 65 is no multiple of 16: reshaped to 32 x 32 texels; the region becomes 64 wide and the
        // power-of-two S1 = 16 gives shift 4.
        {"reshaped out", false, 0, 1040, 3, {{"regionWidth", 64}, {"bufferRowTexels", 32}, {"extraWord", 4}}},
    };
    for (const Row& r : rows) {
        renders.clear();
        if (r.toTexture)
            blit()->copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
                buffer.get(), r.offset, r.bytesPerRow, r.bytesPerRow * 16, {16, 16, 1}, ms.get(), 0, 0, {});
        else
            blit()->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage(
                ms.get(), 0, 0, {}, {16, 16, 1}, buffer.get(), r.offset, r.bytesPerRow, r.bytesPerRow * 16);
        ASSERT_EQ(renders.size(), 1u) << r.what;
        BlitFragmentWord w;
        w.key = renders[0].keyWord;
        EXPECT_EQ(w.get(BlitFragmentWord::blitType3D), r.type) << r.what;
        // Checked before the memcpy below, which reads L::kSize bytes out of these slots.
        ASSERT_GE(renders[0].driver.size(), 3u) << r.what;
        SysRecord<L> words;
        std::memcpy(words.bytes, renders[0].driver.data(), L::kSize);
        // The result is text, empty when the words agree, so a failure prints what differs.
        EXPECT_EQ(words.mismatches(r.driver), "") << r.what;
    }
    // The log is a local vector, and TearDown unhooks the compute log only, so the pointer is
    // removed here before the vector goes away.
    blit()->dispatchContext()->renderBlitLog = nullptr;
    // Nothing reached the compute engine: the render blit did the whole of each copy.
    EXPECT_TRUE(log.empty());
}

TEST_F(BlitTextureCopiesTest, DisabledCompressedWritesPutABarrierAfterEachCopyIntoACompressedTexture)
{
    // The variable is read once per process: each value runs in a child process of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the threadsafe style the child starts the test binary again and runs this test from its
    // beginning, passing over death tests other than its own. The process is therefore new, and
    // what it reads once is not left over from the parent.
    for (const char* value : {"0", "1"}) {
        setenv("TARN_DISABLE_PBE_COMPRESSION", value, 1);
        const bool disabled = value[0] == '1';
        // A failed expectation in the child is not counted in the parent, so the child turns it
        // into exit code 1, which the predicate rejects. ASSERT macros do not fit in the
        // statement: they return from it, and googletest treats that as a failed death test. A
        // comma outside parentheses would split the macro's argument.
        EXPECT_EXIT(
            {
                Ref<TarnSorrelFamilyTexture> plain = texture(kRGBA8, 64, 64, KLNTextureUsageShaderRead | 0x10);
                Ref<TarnSorrelFamilyTexture> b = texture(kRGBA8, 64, 64, KLNTextureUsageRenderTarget);
                Ref<TarnSorrelFamilyTexture> c = texture(kRGBA8, 64, 64, KLNTextureUsageRenderTarget);
                EXPECT_TRUE(b->impl()->hasCompressionMetadata());
                EXPECT_EQ(blitPBECompressionDisabled(), disabled);
                // Two independent copies: only a barrier after the first separates them.
                for (TarnSorrelFamilyTexture* to : {b.get(), c.get()})
                    blit()->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
                        plain.get(), 0, 0, {}, {64, 64, 1}, to, 0, 0, {});
                EXPECT_EQ(log.size(), 2u);
                if (log.size() == 2) {
                    // The log records barriers on the dispatch that follows them, so a barrier
                    // after the first copy shows up on the second entry. The size test around this
                    // line keeps the index in range.
                    EXPECT_EQ(log[1].barrierBefore, disabled);
                }
                std::exit(testing::Test::HasFailure() ? 1 : 0);
            },
            testing::ExitedWithCode(0), "")
            << value;
    }
    // The parent's environment was changed too; the variable is removed so that later tests and
    // their children do not inherit it.
    unsetenv("TARN_DISABLE_PBE_COMPRESSION");
}

// Builds textures from parameters alone, since the plan depends on the texture and on no encoder
// or command buffer.
class BlitMaintenancePlan : public ::testing::Test, public TarnTest::TextureDeviceFixture {
protected:
    // Whether the result really carries metadata is decided by the layout, so the caller has to
    // check before it expects any copies.
    std::unique_ptr<HAL300::Texture> compressed(uint64_t type, uint32_t arrayLength, uint32_t depth, uint64_t settings)
    {
        TextureGen4Params p = TarnTest::texture2D(kRGBA8, 64, 64);
        p.usage = KLNTextureUsageShaderRead;
        p.textureType = type;
        p.arrayLength = arrayLength;
        p.depth = depth;
        p.compressionSettings = settings;
        return make(p);
    }
};

// A cube array of 2 has 2 x 6 = 12 slices and needs 12 copies. A 3D texture counts as one slice,
// and its single copy spans all 4 depth layers. The lossy texture also has one slice, but its plan
// is empty.
TEST_F(BlitMaintenancePlan, CubeArraysWalkSixSlicesPerElementAndLossyTexturesAreSkipped)
{
    struct Row {
        const char* what;
        uint64_t type;
        uint32_t arrayLength, depth;
        uint64_t settings;
        uint32_t slices;
        size_t copies;
        // Zero in the lossy row is never compared, because the loop over an empty plan does not
        // run.
        uint32_t copyDepth;
    };
    const Row rows[] = {
        {"cube array of 2", KLNTextureTypeCubeArray, 2, 1, 0, 12, 12, 1},
        {"2D array of 3", KLNTextureType2DArray, 3, 1, 0, 3, 3, 1},
        {"lossy", KLNTextureType2D, 1, 1, TarnTextureCompressionSettings::make(0, 1, 0, 0), 1, 0, 0},
        {"3D", KLNTextureType3D, 1, 4, 0, 1, 1, 4},
    };
    for (const Row& r : rows) {
        auto t = compressed(r.type, r.arrayLength, r.depth, r.settings);
        // Checked before the metadata test, because the slice count follows from type and array
        // length and holds for uncompressed textures too.
        EXPECT_EQ(blitMaintenanceSliceCount(*t), r.slices) << r.what;
        if (!t->hasCompressionMetadata()) {
            // A layout that takes no compression: nothing to maintain.
            EXPECT_TRUE(planBlitCompressedAccess(*t).empty()) << r.what;
            continue;
        }
        SCOPED_TRACE(r.what);
        const std::vector<BlitMaintenanceCopy> copies = planBlitCompressedAccess(*t);
        EXPECT_EQ(copies.size(), r.copies) << r.what;
        for (size_t i = 0; i < copies.size(); ++i) {
            // With one copy per slice, index and slice number agree; this fixes the order of the
            // plan as well as its size.
            EXPECT_EQ(copies[i].slice, i) << r.what;
            EXPECT_EQ(copies[i].depth, r.copyDepth) << r.what;
            EXPECT_EQ(copies[i].width, 64u) << r.what;
        }
    }
    // The type for viewing one slice alone: arrays lose their array part, a cube array becomes
    // plain 2D since one face is a 2D image, and multisampling is kept. 3D stays 3D, in line with
    // its depth being copied in one go.
    EXPECT_EQ(blitSingleSliceTextureType(KLNTextureTypeCubeArray), uint64_t{KLNTextureType2D});
    EXPECT_EQ(blitSingleSliceTextureType(KLNTextureType2DMultisampleArray), uint64_t{KLNTextureType2DMultisample});
    EXPECT_EQ(blitSingleSliceTextureType(KLNTextureType1DArray), uint64_t{KLNTextureType1D});
    EXPECT_EQ(blitSingleSliceTextureType(KLNTextureType3D), uint64_t{KLNTextureType3D});
}

}  // namespace
