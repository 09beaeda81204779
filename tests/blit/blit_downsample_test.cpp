// The multi-level downsample pass: mipmap generation of 2D, array, cube and narrow textures through the
// blit encoder, read back from the kept submission (the fast-render records by field), the render-blit
// log (key word, argument and driver tables) and pool 14 (the primitive block and its triangle); the
// pass's framebuffer, flag bytes and refused requests on a dispatch context.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blit/blit_region.h"
#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_downsample.h"
#include "blit/tarna_blit_fast_2d.h"
#include "blit/tarna_blit_render_blits.h"
#include "device/tarn_sampler.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/trace.h"
#include "render/framebuffer.h"
#include "tests/blit/blit_dispatch_fixture.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"
#include "texture/texture_layout.h"

namespace TarnTest {
namespace {

using F = DockyardFastRenderBlitLayout;
using Header = DockyardDriverCommandLayout;
using Entry = Tarn::ISPPFEncoderGen2::PrimitiveBlockEntryLayout;

constexpr uint64_t kRGBA8 = 70;

uint64_t field(std::span<const uint8_t> record, const SysRecordField& f)
{
    return sysRecordGet(record, f).value_or(~uint64_t{0});
}

const uint8_t* gpu(uint64_t address)
{
    return static_cast<const uint8_t*>(GantryGPUMemoryTranslate(address));
}

// The 32-bit driver word `w` of a fragment driver table.
uint32_t driverWord(const std::vector<uint64_t>& driver, uint32_t w)
{
    return static_cast<uint32_t>(driver[w / 2] >> (32 * (w % 2)));
}

std::vector<uint32_t> downsampleWords(const std::vector<uint64_t>& driver)
{
    std::vector<uint32_t> out;
    for (uint32_t w = 6; w <= 12; ++w) out.push_back(driverWord(driver, w));
    return out;
}

struct KeptPass {
    std::vector<uint8_t> record;
    std::vector<uint8_t> block;  // first pass only: the 100 bytes of the primitive block and its triangle
    uint64_t controlWord = 0;    // the first word of the block's control-stream entry
};

class Downsample : public SubmissionTest {
protected:
    // Plain textures are made without compression; `compressed` ones are shader-read render targets that
    // allow it.
    Ref<TarnSorrelFamilyTexture> texture(uint32_t w, uint32_t h, uint32_t levels, uint64_t type = KLNTextureType2D,
                                         uint32_t arrayLength = 1, bool compressed = false)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
        d.textureType = type;
        d.width = w;
        d.height = h;
        d.arrayLength = arrayLength;
        d.mipmapLevelCount = levels;
        d.usage = KLNTextureUsageRenderTarget | (compressed ? KLNTextureUsageShaderRead : KLNTextureUsageShaderWrite);
        d.storageMode = KLNStorageModePrivate;
        d.allowGPUOptimizedContents = d.compressionAllowed = compressed;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        if (t) {
            EXPECT_EQ(t->impl()->hasCompressionMetadata(), compressed);
        }
        return t;
    }
    // Generates the mipmaps on the hardware engine, commits and returns the fast-render commands the
    // kernel kept, with what they draw (read before the submission completes).
    std::vector<KeptPass> generate(TarnSorrelFamilyTexture* t)
    {
        Ref<TarnSorrelFamilyCommandBuffer> cb = newCommandBuffer();
        Ref<KLNBlitCommandEncoder> encoder = cb->blitCommandEncoder();
        auto* e = static_cast<TarnSorrelFamilyBlitContext*>(encoder.get());
        EXPECT_TRUE(e && e->dispatchContext());
        if (!e || !e->dispatchContext()) return {};
        e->dispatchContext()->renderBlitLog = &log;
        const uint64_t pool14 = e->dispatchContext()->context->dataBufferAllocator.getGPUAddress(14);
        e->generateMipmapsForTexture(t);
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        std::vector<KeptPass> out;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand)) {
            if (field(r, Header::kind) != kDockyardKickFastRender) continue;
            KeptPass p;
            p.record.assign(r.begin(), r.end());
            const uint8_t* control = gpu(field(r, F::blitControlStreamAddress));
            EXPECT_NE(control, nullptr);
            if (control) {
                using B = Tarn::Fast2DControlBlockLayout;
                p.controlWord = sysRecordGet(std::span<const uint8_t>(control, B::kSize), B::primitiveWord).value_or(0);
            }
            out.push_back(std::move(p));
        }
        // The first pass's block is the first thing the encoder placed in pool 14.
        if (!out.empty())
            if (const uint8_t* b = gpu(pool14)) out[0].block.assign(b, b + 100);
        finishAll();
        return out;
    }

    std::vector<Tarn::BlitDispatchContext::RenderBlitLogEntry> log;
};

// Level 0 of 64 x 32 with six levels: one pass of type 6 (not square) the size of level 1, 32 x 16,
// producing levels 1 to 5 (n = 4).
TEST_F(Downsample, APassOfA64By32TextureIsOneFastRenderCommandTheSizeOfLevelOne)
{
    Ref<TarnSorrelFamilyTexture> t = texture(64, 32, 6);
    const std::vector<KeptPass> passes = generate(t.get());
    ASSERT_EQ(passes.size(), 1u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(reportedMessages().empty());

    // Key: type 6 + 16; driver words 6-12: first level 0, destination level 1, 32 x 16, n = 4, 0, one slice.
    EXPECT_EQ(log[0].keyWord, 22u);
    EXPECT_EQ(downsampleWords(log[0].driver), (std::vector<uint32_t>{0, 1, 32, 16, 4, 0, 1}));
    for (uint32_t w = 0; w < 6; ++w) EXPECT_EQ(driverWord(log[0].driver, w), 0u) << w;
    // Arguments: the view's read and write descriptors, the trilinear sampler, slots 9-11 zero.
    const auto& a = log[0].arguments;
    for (int i : {0, 4}) EXPECT_NE(a[i], 0u) << i;
    // The sampler of a filtered render blit, filtering between levels too; clamped, normalised, from LOD 0.
    using S = Tarn::SamplerStateLayout;
    uint64_t filtered = Tarn::renderBlitSamplerWord(true);
    EXPECT_NE(sysWordGet(a[8], S::mipFilter), sysWordGet(filtered, S::mipFilter));
    for (const SysRecordField& f : {S::sAddressMode, S::tAddressMode, S::rAddressMode, S::unnormalized, S::lodMin})
        EXPECT_EQ(sysWordGet(a[8], f), 0u) << f.name;
    sysWordSet(filtered, S::mipFilter, sysWordGet(a[8], S::mipFilter));
    EXPECT_EQ(a[8], filtered);
    for (int i : {9, 10, 11}) EXPECT_EQ(a[i], 0u) << i;

    const std::span<const uint8_t> r = passes[0].record;
    EXPECT_EQ(field(r, Header::skip), 0u);
    EXPECT_EQ(field(r, F::blitRectangleX), 0u);
    EXPECT_EQ(field(r, F::blitRectangleY), 0u);
    EXPECT_EQ(field(r, F::blitWidth), 32u);
    EXPECT_EQ(field(r, F::blitHeight), 16u);
    EXPECT_EQ(field(r, F::blitSampleCount), 1u);
    const uint64_t tileW = field(r, F::blitTileWidth), tileH = field(r, F::blitTileHeight);
    EXPECT_EQ(tileW, 32u);
    EXPECT_EQ(tileH, 32u);
    // 0x300 on a device whose compression revision is at most 0xAFFFF (the framebuffer sets neither store
    // word), else 0x100.
    const bool early = !Tarn::Framebuffer::compressionRevisionAbove(device.get(), 0xAFFFF);
    EXPECT_EQ(field(r, F::blitStoreControl), early ? 0x300u : 0x100u);
    // Blit flags 1 (a scaled copy): neither cache byte.
    EXPECT_EQ(field(r, F::blitInvalidateCaches), 0u);
    EXPECT_EQ(field(r, F::blitFlushCaches), 0u);

    // The block: three depth varyings, the fill word, five state words, then the fixed words.
    const std::vector<uint8_t>& b = passes[0].block;
    ASSERT_EQ(b.size(), 100u);
    for (int v = 0; v < 3; ++v) EXPECT_EQ(word32(&b[4 * v]), 0x7F000000u) << v;
    EXPECT_EQ(word32(&b[12]), 0x88888888u);
    EXPECT_EQ(word32(&b[36]) & ~0xE2600000u, 0x840200u);
    const std::vector<uint32_t> fixed{0x07200F00, 0x0E000000};
    EXPECT_EQ((std::vector<uint32_t>{word32(&b[40]), word32(&b[44])}), fixed);
    EXPECT_EQ(word32(&b[48]) & ~0x1FFFFu, 0u);
    const std::vector<uint32_t> tail{0x00200004, 0x88888888, 0x4288, 0x00424140};
    EXPECT_EQ((std::vector<uint32_t>{word32(&b[52]), word32(&b[56]), word32(&b[60]), word32(&b[64])}), tail);
    // The triangle (0, 0), (64, 0), (0, 32): twice the pass rounded up to the 32-pixel tiles.
    const std::vector<uint32_t> triangle{0x00200000, 0x00002000, 0x40000000, 0x20000020,
                                         0,          0x00200000, 0x00002020, 0};
    std::vector<uint32_t> got;
    for (int i = 0; i < 8; ++i) got.push_back(word32(&b[68 + 4 * i]));
    EXPECT_EQ(got, triangle);
    // The control-stream entry: a block of one triangle with two optional words.
    uint8_t entry[Entry::kSize] = {};
    std::memcpy(entry, &passes[0].controlWord, 8);
    EXPECT_EQ(sysRecordGet(entry, Entry::entryType).value_or(0), 0xEu);
    EXPECT_EQ(sysRecordGet(entry, Entry::triangleCountMinus1).value_or(9), 0u);
    EXPECT_EQ(sysRecordGet(entry, Entry::optionalWords).value_or(0), 2u);
}

// Whole chains through the encoder: one command per planned pass, each with its key word and the driver
// words of its levels; arrays and cubes take the layered programs (+ 0x40000) over all their slices.
TEST_F(Downsample, ChainsEncodeOnePassPerPlannedStep)
{
    struct Case {
        const char* name;
        uint32_t w, h, levels;
        uint64_t type;
        uint32_t arrayLength;
        bool compressed;
        std::vector<uint32_t> keys;
        std::vector<std::vector<uint32_t>> words;  // driver words 6-12 per pass
        std::vector<std::pair<uint32_t, uint32_t>> sizes;  // record width and height per pass
    };
    const std::vector<Case> cases{
        {"2048 squared, 12 levels", 2048, 2048, 12, KLNTextureType2D, 1, false, {23, 23},
         {{0, 1, 1024, 1024, 5, 0, 1}, {0, 7, 16, 16, 4, 0, 1}}, {{1024, 1024}, {16, 16}}},
        // 16-pixel macroblocks: one extra level per pass until level 5 is 32 x 32.
        {"1024 squared compressed, 11 levels", 1024, 1024, 11, KLNTextureType2D, 1, true, {23, 23, 23},
         {{0, 1, 512, 512, 1, 0, 1}, {0, 3, 128, 128, 1, 0, 1}, {0, 5, 32, 32, 5, 0, 1}},
         {{512, 512}, {128, 128}, {32, 32}}},
        {"one pixel wide", 1, 256, 9, KLNTextureType2D, 1, false, {22, 22},
         {{0, 1, 1, 128, 5, 0, 1}, {0, 7, 1, 2, 1, 0, 1}}, {{1, 128}, {1, 2}}},
        {"one-dimensional", 256, 1, 9, KLNTextureType1D, 1, false, {22, 22},
         {{0, 1, 128, 1, 5, 0, 1}, {0, 7, 2, 1, 1, 0, 1}}, {{128, 1}, {2, 1}}},
        {"non-power-of-two", 40, 40, 2, KLNTextureType2D, 1, false, {21}, {{0, 1, 20, 20, 0, 0, 1}}, {{20, 20}}},
        {"array of three", 64, 64, 7, KLNTextureType2DArray, 3, false, {0x40017},
         {{0, 1, 32, 32, 5, 0, 3}}, {{32, 32}}},
        {"cube", 32, 32, 6, KLNTextureTypeCube, 1, false, {0x40017}, {{0, 1, 16, 16, 4, 0, 6}}, {{16, 16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Ref<TarnSorrelFamilyTexture> t = texture(c.w, c.h, c.levels, c.type, c.arrayLength, c.compressed);
        const std::vector<KeptPass> passes = generate(t.get());
        ASSERT_EQ(log.size(), c.keys.size());
        ASSERT_EQ(passes.size(), c.keys.size());
        for (size_t i = 0; i < c.keys.size(); ++i) {
            EXPECT_EQ(log[i].keyWord, c.keys[i]) << i;
            EXPECT_EQ(downsampleWords(log[i].driver), c.words[i]) << i;
            EXPECT_EQ(field(passes[i].record, F::blitWidth), c.sizes[i].first) << i;
            EXPECT_EQ(field(passes[i].record, F::blitHeight), c.sizes[i].second) << i;
            EXPECT_EQ(field(passes[i].record, Header::skip), 0u) << i;
        }
        EXPECT_TRUE(reportedMessages().empty());
    }
}

// Each pass is traced as a render blit (0x43, then 0x44); the downsample road itself is not (no 0x45).
TEST_F(Downsample, EachPassIsTracedAsOneBlit)
{
    Ref<TarnSorrelFamilyTexture> t = texture(256, 256, 9);
    GantrySetDeviceTracingForTesting(true);
    GantryClearTraceEventsForTesting();
    const std::vector<KeptPass> passes = generate(t.get());
    const std::vector<GantryTraceEventRecord> events = GantryRecordedTraceEventsForTesting();
    GantrySetDeviceTracingForTesting(false);
    ASSERT_EQ(passes.size(), 2u);  // levels 1 to 6, then 7 and 8
    std::vector<uint32_t> codes;
    for (const GantryTraceEventRecord& e : events)
        if (e.eventClass == 128 && e.code >= 0x43 && e.code <= 0x45) codes.push_back(e.code);  // blit events
    EXPECT_EQ(codes, (std::vector<uint32_t>{0x43, 0x44, 0x43, 0x44}));
}

// With the compression switch set, the passes over a compressed texture carry blit flags 9 (byte 892);
// the switch is read once per process, so each value runs in a child process of its own.
TEST_F(Downsample, TheCompressionSwitchMarksThePassesOfCompressedTextures)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* value : {"0", "1"}) {
        setenv("TARN_DISABLE_PBE_COMPRESSION", value, 1);
        const uint64_t marked = value[0] == '1' ? 1 : 0;
        EXPECT_EXIT(
            {
                Ref<TarnSorrelFamilyTexture> compressed = texture(256, 256, 9, KLNTextureType2D, 1, true);
                Ref<TarnSorrelFamilyTexture> plain = texture(256, 256, 9);
                for (TarnSorrelFamilyTexture* t : {compressed.get(), plain.get()}) {
                    const std::vector<KeptPass> passes = generate(t);
                    EXPECT_FALSE(passes.empty());
                    for (const KeptPass& p : passes) {
                        EXPECT_EQ(field(p.record, F::blitInvalidateCaches), t == plain.get() ? 0 : marked);
                        EXPECT_EQ(field(p.record, F::blitFlushCaches), 0u);
                    }
                }
                std::exit(testing::Test::HasFailure() ? 1 : 0);
            },
            testing::ExitedWithCode(0), "")
            << value;
    }
    unsetenv("TARN_DISABLE_PBE_COMPRESSION");
}

TEST_F(Downsample, ASingleLevelTextureGetsNoPass)
{
    Ref<TarnSorrelFamilyTexture> t = texture(64, 64, 1);
    EXPECT_TRUE(generate(t.get()).empty());
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(reportedMessages().empty());
}

// The pass on a dispatch context: its framebuffer, its flag bytes and the requests it refuses.
class DownsamplePass : public BlitDispatchFixture {
protected:
    void SetUp() override
    {
        BlitDispatchFixture::SetUp();
        KLNTextureDescriptor d;
        d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
        d.width = 64;
        d.height = 32;
        d.mipmapLevelCount = 6;
        d.usage = KLNTextureUsageRenderTarget | KLNTextureUsageShaderWrite;
        d.storageMode = KLNStorageModePrivate;
        d.allowGPUOptimizedContents = d.compressionAllowed = false;
        source = device->newTextureWithDescriptor(d);
        ASSERT_TRUE(source);
        Tarn::TextureBlitViewRequest q;
        q.pixelFormat = kRGBA8;
        q.usage = d.usage;
        q.allLevelsAndSlices = true;
        view = Tarn::createTextureViewForBlit(*source->impl(), q);
        ASSERT_TRUE(view);
        resources[0] = source.get();
    }
    void TearDown() override
    {
        view.reset();
        source = nullptr;
        BlitDispatchFixture::TearDown();
    }
    Ref<TarnSorrelFamilyTexture> source;
    std::unique_ptr<Tarn::HAL300::Texture> view;
    const GantryKilnResource* resources[3] = {nullptr, nullptr, nullptr};
};

// Types 5 and 6 draw into one attachment, type 7 into two; both are the view at the first destination
// level, never the source level.
TEST_F(DownsamplePass, TheFramebufferIsTheViewAtTheFirstDestinationLevel)
{
    for (bool two : {false, true}) {
        std::unique_ptr<Tarn::HAL300::Framebuffer> fb =
            Tarn::makeDownsampleFramebuffer(*dispatch, resources, view.get(), two, 3, 8, 4);
        ASSERT_TRUE(fb);
        EXPECT_EQ(fb->width, 8u);
        EXPECT_EQ(fb->height, 4u);
        EXPECT_EQ(fb->textures[0], view.get());
        EXPECT_EQ(fb->textures[1], two ? view.get() : nullptr);
        EXPECT_EQ(fb->writeRanges[0].level, 3u);
        if (two) {
            EXPECT_EQ(fb->writeRanges[1].level, 3u);
        }
        for (unsigned i = 2; i < 8; ++i) EXPECT_EQ(fb->textures[i], nullptr) << i;
        EXPECT_EQ(fb->textures[Tarn::Framebuffer::kDepth], nullptr);
        EXPECT_EQ(fb->textures[Tarn::Framebuffer::kStencil], nullptr);
    }
}

// The program gets the view's descriptor pair (read state, then write state) in slots 0-7 and, from
// view level 2 with one extra level, driver words for level 3 of 64 x 32: 8 x 4.
TEST_F(DownsamplePass, TheProgramGetsTheViewsDescriptorsAndTheLevelsOfThePass)
{
    std::vector<Tarn::BlitDispatchContext::RenderBlitLogEntry> log;
    dispatch->renderBlitLog = &log;
    ASSERT_TRUE(Tarn::renderMRCDownsample(*dispatch, resources, view.get(), 7, 1, 2, 1, 1));
    dispatch->endPreviousBlitCommand(false);
    ASSERT_EQ(log.size(), 1u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(log[0].arguments[i], view->readState[i]) << i;
        EXPECT_EQ(log[0].arguments[4 + i], view->writeState[i]) << i;
    }
    EXPECT_EQ(downsampleWords(log[0].driver), (std::vector<uint32_t>{0, 3, 8, 4, 1, 0, 1}));
    EXPECT_EQ(log[0].keyWord, 23u);
}

TEST_F(DownsamplePass, FlagBytesFollowTheBlitFlags)
{
    struct Case {
        uint32_t flags;
        uint8_t byte892, byte893;
    };
    const Case cases[] = {{1, 0, 0}, {2, 0, 1}, {4, 0, 0}, {8, 1, 0}, {9, 1, 0}, {16, 1, 0}, {10, 1, 1}};
    for (const Case& c : cases) {
        ASSERT_TRUE(Tarn::renderMRCDownsample(*dispatch, resources, view.get(), 6, c.flags, 0, 4, 1)) << c.flags;
        const uint8_t* s = context->currentCommand()->record() + 200;
        EXPECT_EQ(s[892], c.byte892) << c.flags;
        EXPECT_EQ(s[893], c.byte893) << c.flags;
    }
    dispatch->endPreviousBlitCommand(false);
}

// A blit type without a program, or levels past the view's six, encode nothing.
TEST_F(DownsamplePass, RequestsOutsideTheViewAreRefused)
{
    struct Case {
        uint32_t type, level, extraLevels;
    };
    const Case cases[] = {{4, 0, 0}, {8, 0, 0}, {0, 0, 0}, {7, 0, 5}, {7, 5, 0}, {7, 3, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        const auto* before = context->currentCommand();
        EXPECT_FALSE(Tarn::renderMRCDownsample(*dispatch, resources, view.get(), c.type, 1, c.level, c.extraLevels, 1))
            << c.type << " " << c.level << " " << c.extraLevels;
        EXPECT_EQ(context->currentCommand(), before);
    }
    EXPECT_FALSE(Tarn::renderMRCDownsample(*dispatch, resources, nullptr, 6, 1, 0, 0, 1));
    // The last level of the chain is still in range.
    EXPECT_TRUE(Tarn::renderMRCDownsample(*dispatch, resources, view.get(), 5, 1, 4, 0, 1));
    dispatch->endPreviousBlitCommand(false);
}

// The triangle covers twice the pass, rounded up to the tile; sizes wrap at 16 integer bits.
TEST(DownsampleWords, TriangleExtentAndVertices)
{
    struct Case {
        uint32_t size, tile, extent;
    };
    const Case cases[] = {{32, 32, 64}, {1, 32, 32}, {20, 16, 48}, {5, 0, 10}, {0x8000, 32, 0}};
    for (const Case& c : cases) EXPECT_EQ(Tarn::downsampleTriangleExtent(c.size, c.tile), c.extent) << c.size;

    std::vector<uint8_t> out(32, 0xEE);
    ASSERT_TRUE(Tarn::writeDownsampleTriangle(std::span<uint8_t>(out).first(30), 64, 32));
    // (0, 0), (64, 0), (0, 32) as 24-bit x and y (eight fractional bits, + 0x200000) and four zero bytes;
    // the two bytes after the triangle are not touched.
    const std::vector<uint32_t> words{0x00200000, 0x00002000, 0x40000000, 0x20000020,
                                      0,          0x00200000, 0x00002020, 0xEEEE0000};
    std::vector<uint32_t> got;
    for (int i = 0; i < 8; ++i) got.push_back(word32(&out[4 * i]));
    EXPECT_EQ(got, words);
    EXPECT_FALSE(Tarn::writeDownsampleTriangle(std::span<uint8_t>(out).first(29), 64, 32));
}

}  // namespace
}  // namespace TarnTest
