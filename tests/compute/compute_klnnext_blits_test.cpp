// The newer compute encoder's blit-style commands: the plans they make (whole-texture level matching,
// planes, tool buffer slots), their frame (labels, the owed acceleration-structure barrier, the blit
// stage) and the tool buffer binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "compute/compute_context_klnnext.h"
#include "indirect/tarna_argument_table.h"
#include "platform/kiln/pack_color.h"
#include "platform/kiln/render_pass_descriptor.h"
#include "texture/tarna_texture.h"
#include "tests/compute/compute_klnnext_fixture.h"

namespace TarnTest {
namespace {

using Tarn::TextureCopyExtent;

// Each plan skips levels in the larger texture until its size equals the other's level 0, then
// copies the levels both chains still have. For 256 into 64, 256 >> 2 is 64, so the source starts
// at level 2 with 9 - 2 = 7 levels left, and the destination also has 7.
TEST(ComputeKlnnextBlitPlans, AWholeTextureCopyStartsWhereTheChainsMatch)
{
    // The extents list width, height, depth, level count and slice count, in that order; the last
    // four numbers of a row are the expected plan.
    struct Case {
        const char* name;
        TextureCopyExtent source, destination;
        uint32_t sourceLevel, destinationLevel, levels, slices;
    };
    // One differing dimension is enough to shift the start: 128x16 into 32x16 begins at source
    // level 2, and a depth of 8 into 2 does the same. In the last row 256 reaches 16 at level 4,
    // but the source has a single level, so the count must be 0; an unsigned 1 - 4 would wrap to a
    // huge number instead.
    const Case cases[] = {
        {"256 into 64", {256, 256, 1, 9, 1}, {64, 64, 1, 7, 1}, 2, 0, 7, 1},
        {"64 into 256", {64, 64, 1, 7, 1}, {256, 256, 1, 9, 1}, 0, 2, 7, 1},
        {"only wider", {128, 16, 1, 8, 1}, {32, 16, 1, 6, 1}, 2, 0, 6, 1},
        {"only deeper", {16, 16, 8, 5, 1}, {16, 16, 2, 5, 1}, 2, 0, 3, 1},
        {"equal, fewer slices", {32, 32, 1, 6, 12}, {32, 32, 1, 3, 6}, 0, 0, 3, 6},
        {"past the shorter chain", {256, 256, 1, 1, 1}, {16, 16, 1, 5, 1}, 4, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Tarn::WholeTextureCopyPlan p = Tarn::planWholeTextureCopy(c.source, c.destination);
        EXPECT_EQ(p.sourceLevel, c.sourceLevel);
        EXPECT_EQ(p.destinationLevel, c.destinationLevel);
        EXPECT_EQ(p.levelCount, c.levels);
        EXPECT_EQ(p.sliceCount, c.slices);
    }
    // The first argument decides whether the second is multiplied by six: 5 and 6 give 1 * 6 and 2
    // * 6, while 3 returns its 4 unchanged.
    EXPECT_EQ(Tarn::textureCopySliceCount(5, 1), 6u);
    EXPECT_EQ(Tarn::textureCopySliceCount(6, 2), 12u);
    EXPECT_EQ(Tarn::textureCopySliceCount(3, 4), 4u);
}

// When one side has a single stencil plane and the other has two planes, one plane is copied and
// the two-plane side starts at plane 1. Two-plane textures of the same format copy both planes
// from 0.
TEST(ComputeKlnnextBlitPlans, AStencilViewMeetsTheStencilPlaneOfADepthStencilTexture)
{
    struct Case {
        uint64_t sourceFormat;
        uint32_t sourcePlanes;
        uint64_t destinationFormat;
        uint32_t destinationPlanes, count, sourceFirst, destinationFirst;
    };
    // The last row keeps the offset tied to the plane counts: 261 into 70 is one plane on both
    // sides, so it stays at plane 0 although the source format is the same as in the first row.
    const Case cases[] = {
        {261, 1, 260, 2, 1, 0, 1}, {262, 1, 255, 2, 1, 0, 1}, {255, 2, 262, 1, 1, 1, 0},
        {260, 2, 260, 2, 2, 0, 0}, {70, 1, 70, 1, 1, 0, 0},   {261, 1, 70, 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceFormat << " -> " << c.destinationFormat);
        const Tarn::TextureCopyPlanes p = Tarn::planTextureCopyPlanes(c.sourceFormat, c.sourcePlanes, c.destinationFormat, c.destinationPlanes);
        EXPECT_EQ(p.count, c.count);
        EXPECT_EQ(p.sourceFirst, c.sourceFirst);
        EXPECT_EQ(p.destinationFirst, c.destinationFirst);
    }
}

// The slot is the index plus 68, so -68 is slot 0 and 0 is slot 68. Slots up to 30 belong to the
// argument table and 31 onwards to the driver, whose numbering carries on rather than restarting:
// -38 gives 30 and -37 gives 31.
TEST(ComputeKlnnextBlitPlans, ToolBufferIndicesAddressTheArgumentTableOrTheDriverSlots)
{
    using K = Tarn::ToolsBufferSlot::Kind;
    struct Case {
        int64_t index;
        K kind;
        uint32_t slot;
    };
    // The two large indices guard the width of the range check. Cut to 32 bits, 1 << 32 would
    // become 0 and (1 << 32) - 68 would become -68, both of them valid, so the check has to be
    // made on all 64 bits.
    const Case cases[] = {
        {-68, K::ArgumentTable, 0}, {-38, K::ArgumentTable, 30}, {-37, K::Driver, 31}, {0, K::Driver, 68},
        {1, K::None, 0},            {-69, K::None, 0},          {int64_t{1} << 32, K::None, 0},
        {(int64_t{1} << 32) - 68, K::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        const Tarn::ToolsBufferSlot s = Tarn::toolsDispatchBufferSlot(c.index);
        EXPECT_EQ(s.kind, c.kind);
        // The slot number carries no meaning for a rejected index, so it is left uncompared.
        if (c.kind != K::None) {
            EXPECT_EQ(s.slot, c.slot);
        }
    }
}

// The texel a colour fill repeats, byte by byte as memory holds it (computed by hand).
TEST(ComputeKlnnextColourFills, AColourPacksIntoOneTexelOfTheFormat)
{
    // An empty texel means the format has no packing and the function must return 0 bytes.
    struct Case {
        const char* name;
        uint64_t format;
        double colour[4];
        std::vector<uint8_t> texel;
    };
    // Unorm channels scale and round: 0.5 * 255 = 127.5 becomes 128 (0x80), and 0.25 * 255 = 63.75
    // becomes 0x40. Snorm -0.5 * 127 = -63.5 becomes -64 (0xC0). Integer formats clamp and then
    // drop the fraction, so 70000 becomes 0xFFFF, 3.9 becomes 3 and -2.7 becomes -2. In the
    // shared-exponent row, exponent 16 scales mantissas by 1/256, so 256 and 128 stand for 1.0 and
    // 0.5. Multi-byte values are little-endian.
    const Case cases[] = {
        {"RGBA8 unorm, halves round up", 70, {1.0, 0.5, 0.0, 0.25}, {0xFF, 0x80, 0x00, 0x40}},
        {"BGRA8 unorm", 80, {1.0, 0.5, 0.0, 0.25}, {0x00, 0x80, 0xFF, 0x40}},
        {"sRGB: colour encoded, alpha linear", 71, {0.5, 0.0, 1.0, 0.5}, {0xBC, 0x00, 0xFF, 0x80}},
        {"A8 takes alpha", 1, {1.0, 1.0, 1.0, 0.5}, {0x80}},
        {"R8 snorm, half away from zero", 12, {-0.5, 0, 0, 0}, {0xC0}},
        {"RG16 uint clamped and truncated", 63, {70000.0, 3.9, 0, 0}, {0xFF, 0xFF, 0x03, 0x00}},
        {"R32 sint truncated", 54, {-2.7, 0, 0, 0}, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"RG16 float", 65, {1.0, -2.0, 0, 0}, {0x00, 0x3C, 0x00, 0xC0}},
        {"RGBA32 float", 125, {1.0, 0.0, -1.0, 0.5},
         {0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0xBF, 0x00, 0x00, 0x00, 0x3F}},
        {"RGB10A2: 0x3FF | 512 << 20 | 3 << 30", 90, {1.0, 0.0, 0.5, 1.0}, {0xFF, 0x03, 0x00, 0xE0}},
        {"BGR10A2: 512 | 0x3FF << 20 | 3 << 30", 94, {1.0, 0.0, 0.5, 1.0}, {0x00, 0x02, 0xF0, 0xFF}},
        {"RG11B10F: 0x3C0 | 0x380 << 11 | 0x200 << 22", 92, {1.0, 0.5, 2.0, 0}, {0xC0, 0x03, 0x1C, 0x80}},
        {"RGB9E5: 256 | 128 << 9 | exponent 16", 93, {1.0, 0.5, 0.0, 0}, {0x00, 0x01, 0x01, 0x80}},
        {"NaN in a normalised channel is 0", 70, {std::nan(""), 1.0, 0, 1.0}, {0x00, 0xFF, 0x00, 0xFF}},
        {"depth: no packing", 252, {1.0, 0, 0, 0}, {}},
        {"no format", 0, {1.0, 0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra byte keeps out[n] inside the array even for a texel of the maximum size.
        uint8_t out[KLNPackColorMaxBytes + 1];
        std::memset(out, 0xEE, sizeof out);
        const size_t n = KLNPackColor(c.format, c.colour, out);
        // A fatal check, because the comparisons below use n to form the end of the range and to
        // index the guard byte.
        ASSERT_EQ(n, c.texel.size());
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.texel);
        EXPECT_EQ(out[n], 0xEE);  // nothing past the texel
        // A null output asks for the size alone and must agree with the packing call.
        EXPECT_EQ(KLNPackColor(c.format, c.colour, nullptr), n);
    }
}

// Shared set-up for the encoder tests: kernel blits switched on, two 64 KiB buffers, and a log
// that collects the label of each blit-style command in order.
class ComputeKlnnextBlitTest : public ComputeKlnnextTest {
protected:
    void SetUp() override
    {
        ComputeKlnnextTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the lines below would go on to use an encoder that may not exist.
        if (HasFatalFailure()) return;
        enableKernelBlits();
        e4->blitLabelLog = &labels;
        a = newBuffer(1 << 16);
        b = newBuffer(1 << 16);
    }
    void TearDown() override
    {
        // The encoder holds a raw pointer to the labels member, so it is detached before the base
        // class tears down. The null check covers a SetUp that stopped early.
        if (e4) e4->blitLabelLog = nullptr;
        ComputeKlnnextTest::TearDown();
    }
    std::vector<std::string> labels;
    Ref<TarnSorrelFamilyBuffer> a, b;
};

TEST_F(ComputeKlnnextBlitTest, BufferCommandsLaunchKernelBlitsInThePassUnderTheirLabels)
{
    e4->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(a.get(), 0, b.get(), 256, 1024);
    e4->fillBuffer_range_value(b.get(), KLNRange{0, 256}, 0x5A);
    e4->fillBuffer_range_pattern4(a.get(), KLNRange{4096, 64}, 0x11223344);
    // With a null indirect buffer this command still logs its label but launches no kernel, which
    // is why four labels go with three launches below.
    e4->optimizeIndirectCommandBuffer_withRange(nullptr, KLNRange{0, 1});
    EXPECT_EQ(labels, (std::vector<std::string>{"driver-copy-from-buffer-to-buffer", "driver-fill-buffer", "driver-fill-buffer",
                                                "driver-optimize-indirect-command-buffer"}));
    EXPECT_EQ(e4->stages(), uint64_t{1} << 28);
    // Kernel launches made on behalf of blits must not set this flag, even though three of them
    // are in the pass.
    EXPECT_FALSE(k->dispatchedSinceBegin);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 1u);
    ASSERT_TRUE(kicks[0].ok()) << kicks[0].text();
    EXPECT_EQ(shape(kicks[0]), "DDD");
}

// A barrier after the acceleration-structure stage owed to blits is written by the next blit-style
// command, once; a command that encodes nothing still settles it.
TEST_F(ComputeKlnnextBlitTest, AnOwedBarrierBeforeBlitsIsWrittenOnce)
{
    ASSERT_NE(e4->bvhBuilder(), nullptr);
    e4->barrierAfterEncoderStages_beforeEncoderStages_options(kAccelerationStructure, kBlit, 0);
    // This command has no work of its own, yet it must write the owed barrier and clear the
    // pending mask checked next.
    e4->optimizeIndirectCommandBuffer_withRange(nullptr, KLNRange{0, 1});
    EXPECT_EQ(e4->_bvhBarrierBeforeStages, 0u);
    e4->barrierAfterEncoderStages_beforeEncoderStages_options(kAccelerationStructure, kBlit, 0);
    e4->fillBuffer_range_value(b.get(), KLNRange{0, 256}, 1);
    // The fill before this one has already settled the second barrier, so no B may appear between
    // the two Ds. Of the two Bs in the expected shape, one comes from the optimize command and one
    // from the first fill.
    e4->fillBuffer_range_value(b.get(), KLNRange{256, 256}, 2);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(shape(kicks[0]), "BBDD");
}

TEST_F(ComputeKlnnextBlitTest, TextureCommandsLaunchKernelBlitsUnderTheirLabels)
{
    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(70);
    d.width = d.height = 16;
    d.textureType = KLNTextureType2D;
    d.usage = KLNTextureUsageShaderRead | KLNTextureUsageShaderWrite;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d), u = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(t && u);
    // Clearing earlier reports makes the emptiness check further down speak for these three copies
    // alone.
    KLNClearReportedFailures();
    // The strides are tight for 16x16 texels of 4 bytes: 16 * 4 = 64 bytes per row and 64 * 16 =
    // 1024 per image. The 8x8 copy that follows lands at (4, 4) and ends at (12, 12), inside the
    // destination.
    e4->copyFromBuffer_sourceOffset_sourceBytesPerRow_sourceBytesPerImage_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        a.get(), 0, 64, 1024, KLNSize{16, 16, 1}, t.get(), 0, 0, KLNOrigin{});
    e4->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        t.get(), 0, 0, KLNOrigin{}, KLNSize{8, 8, 1}, u.get(), 0, 0, KLNOrigin{4, 4, 0});
    e4->copyFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toBuffer_destinationOffset_destinationBytesPerRow_destinationBytesPerImage(
        u.get(), 0, 0, KLNOrigin{}, KLNSize{16, 16, 1}, b.get(), 0, 64, 1024);
    EXPECT_TRUE(reportedMessages().empty());
    EXPECT_EQ(labels, (std::vector<std::string>{"driver-copy-from-buffer-to-texture", "driver-copy-from-texture-to-texture",
                                                "driver-copy-from-texture-to-buffer"}));
    EXPECT_EQ(e4->stages(), uint64_t{1} << 28);
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 1u);
    ASSERT_TRUE(kicks[0].ok()) << kicks[0].text();
    const std::string launches = shape(kicks[0]);
    // A lower bound, so a copy that needs more than one launch still passes.
    EXPECT_GE(std::count(launches.begin(), launches.end(), 'D'), 3) << launches;
}

// Multisampled textures take the legacy engine between two compute passes, except for fills, which stay
// on the kernel engine in the pass: the dispatch after the mipmaps runs in a new kick.
TEST_F(ComputeKlnnextBlitTest, MultisampledMipmapsTakeTheLegacyEngineAndANewKickWhileFillsStayInThePass)
{
    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(125);
    d.width = d.height = 16;
    d.textureType = KLNTextureType2DMultisample;
    d.sampleCount = 4;
    d.usage = KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> ms = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(ms);
    KLNClearReportedFailures();
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    // Sixteen bytes make one texel of format 125, four 32-bit channels; the bytes not listed are
    // zero.
    const uint8_t pattern[16] = {1, 2, 3, 4};
    e4->fillTexture_level_slice_region_bytes_length(ms.get(), 0, 0, KLNRegion{{0, 0, 0}, {16, 16, 1}}, pattern, 16);
    EXPECT_TRUE(k->passOpen());
    e4->generateMipmapsForTexture(ms.get());
    // The pass is open again after the legacy work, but it is a new one: the kick count below
    // shows that the next dispatch did not join the first.
    EXPECT_TRUE(k->passOpen());
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_TRUE(reportedMessages().empty());
    EXPECT_EQ(labels, (std::vector<std::string>{"driver-fill-texture", "driver-generate-mipmaps-for-texture"}));
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 2u);
    ASSERT_TRUE(kicks[0].ok()) << kicks[0].text();
    const std::string first = shape(kicks[0]);
    EXPECT_GE(std::count(first.begin(), first.end(), 'D'), 2) << first;  // the dispatch and the fill
    EXPECT_EQ(shape(kicks[1]), "D");
}

// A copy between multisampled textures is the legacy engine's own fast-render kick, between the two
// compute kicks of the encoder's passes.
TEST_F(ComputeKlnnextBlitTest, AMultisampledCopyRunsInALegacyKickBetweenTwoPasses)
{
    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(70);
    d.width = d.height = 16;
    d.textureType = KLNTextureType2DMultisample;
    d.sampleCount = 4;
    d.usage = KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> a4 = device->newTextureWithDescriptor(d), b4 = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(a4 && b4);
    KLNClearReportedFailures();
    const uint32_t groups[3] = {1, 1, 1}, threads[3] = {32, 1, 1};
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    // The dispatches on either side give both compute passes something to launch, so each one
    // shows up as a kick with a single D.
    e4->copyFromTexture_sourceSlice_sourceLevel_toTexture_destinationSlice_destinationLevel_sliceCount_levelCount(a4.get(), 0, 0, b4.get(),
                                                                                                                 0, 0, 1, 1);
    e4->dispatchThreadgroups_threadsPerThreadgroup(groups, threads);
    EXPECT_TRUE(reportedMessages().empty());
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(shape(kicks[0]), "D");
    EXPECT_EQ(shape(kicks[1]), "D");
    // The dumps from finish4 number two here and leave out the fast-render kick, so the order of
    // all three is read from the submitted stream itself. Kicks whose record has the skip field
    // set are passed over, and a record where that field can't be read counts as not skipped.
    std::vector<uint32_t> kinds;
    for (const DockyardSubmittedKick& kick : DockyardDecodeKicks(submitted)) {
        const std::span<const uint8_t> r = std::span<const uint8_t>(submitted.stream).subspan(kick.recordOffset);
        if (!sysRecordGet(r, Tarn::TarnComputeCommandRec::skip).value_or(0)) kinds.push_back(kick.dump.kind);
    }
    EXPECT_EQ(kinds, (std::vector<uint32_t>{kDockyardKickCompute, kDockyardKickFastRender, kDockyardKickCompute}));
}

// The colour forms are the byte fill of the packed texel: one labelled command each; a format without a
// packing encodes nothing.
TEST_F(ComputeKlnnextBlitTest, ColourFillsAreByteFillsOfThePackedTexel)
{
    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(70);
    d.width = d.height = 16;
    d.textureType = KLNTextureType2D;
    d.usage = KLNTextureUsageShaderRead | KLNTextureUsageShaderWrite;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(t);
    const KLNRegion region{{0, 0, 0}, {16, 16, 1}};
    // The hand-packed form of the colour used below, (1.0, 0.5, 0.0, 0.25) in format 70, as in the
    // first row of the packing table.
    const uint8_t texel[4] = {0xFF, 0x80, 0x00, 0x40};
    // Runs one fill with a dispatch log attached and reduces each launch to a pair, so that two
    // fills can be compared by the kernel work they cause.
    auto launches = [&](auto&& fill) {
        std::vector<Tarn::KernelBlitDispatchLogEntry> log;
        e4->_impl->kernelBlitContext().dispatch.dispatchLog = &log;
        fill();
        // The log is a local of this lambda, so it has to be detached before returning or later
        // launches would write through a dangling pointer.
        e4->_impl->kernelBlit->dispatch.dispatchLog = nullptr;
        std::vector<std::pair<uint32_t, uint32_t>> out;  // operation and grid width of each launch
        for (const Tarn::KernelBlitDispatchLogEntry& e : log) out.emplace_back(e.operation, e.grid[0]);
        return out;
    };
    const auto bytes = launches([&] { e4->fillTexture_level_slice_region_bytes_length(t.get(), 0, 0, region, texel, 4); });
    const auto own = launches([&] { e4->fillTexture_level_slice_region_color(t.get(), 0, 0, region, KLNClearColorMake(1.0, 0.5, 0.0, 0.25)); });
    // The explicit pixel format takes the place of the texture's own for packing. Format 252 packs
    // to 0 bytes, so nothing is launched, though the label is still logged.
    const auto depth = launches([&] {
        e4->fillTexture_level_slice_region_color_pixelFormat(t.get(), 0, 0, region, KLNClearColorMake(1.0, 0, 0, 1), 252);
    });
    // Without this check, two empty lists would compare equal and the next line would prove
    // nothing.
    EXPECT_FALSE(bytes.empty());
    EXPECT_EQ(own, bytes);
    EXPECT_TRUE(depth.empty());
    EXPECT_EQ(labels, (std::vector<std::string>{"driver-fill-texture", "driver-fill-texture", "driver-fill-texture"}));
}

// Mend: a tool buffer outside -68..0, or for an argument-table slot without a table or past its
// buffers, writes nothing.
TEST_F(ComputeKlnnextBlitTest, ToolBuffersLandInTheirSlotsOrNowhere)
{
    // A full copy of the driver's table, so that the memcmp after the three rejected calls catches
    // a stray write to any slot.
    const Tarn::ComputeDriverArgumentTable driverBefore = *k->driverArgs;
    e4->setToolsDispatchBufferSPI_atIndex(0xABC000, -60);  // no argument table
    e4->setToolsDispatchBufferSPI_atIndex(0xABC000, 1);
    e4->setToolsDispatchBufferSPI_atIndex(0xABC000, -69);
    EXPECT_EQ(std::memcmp(&driverBefore, k->driverArgs, sizeof driverBefore), 0);

    // -33 + 68 = 35, a driver slot, so it needs no argument table. The call supplies a single
    // address, and the slot's CPU address must read as 0.
    e4->setToolsDispatchBufferSPI_atIndex(0x1234500, -33);
    EXPECT_EQ(k->driverArgs->slotAddress(35), 0x1234500u);
    EXPECT_EQ(k->driverArgs->slotCPUAddress(35), 0u);

    KLN4ArgumentTableDescriptor d;
    // Four buffers give the table slots 0 to 3.
    d.maxBufferBindCount = 4;
    Ref<TarnSorrelFamilyArgumentTable_klnnext> table = Ref<TarnSorrelFamilyArgumentTable_klnnext>::adopt(
        TarnSorrelFamilyArgumentTable_klnnext::alloc()->initWithDescriptor_device(d, device.get()));
    ASSERT_TRUE(table);
    e4->setArgumentTable(table.get());
    // The whole block is copied, so a write beyond the four buffer slots but inside the block
    // would also be noticed.
    const std::vector<uint8_t> tableBefore(table->_impl->block, table->_impl->block + table->_impl->blockSize());
    e4->setToolsDispatchBufferSPI_atIndex(0x777000, -60);  // slot 8: past the table's 4 buffers
    EXPECT_EQ(std::vector<uint8_t>(table->_impl->block, table->_impl->block + table->_impl->blockSize()), tableBefore);
    // -65 + 68 = 3, the last slot this table has, so the address must be stored.
    e4->setToolsDispatchBufferSPI_atIndex(0x777000, -65);
    uint64_t slot3 = 0;
    std::memcpy(&slot3, table->_impl->bufferSlot(3), 8);
    EXPECT_EQ(slot3, 0x777000u);
}

}  // namespace
}  // namespace TarnTest
