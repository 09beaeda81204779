// Render and TA blits end to end: renderTexture, render3D and blitTextureToBufferWithTA on a fresh
// command buffer, read back as raw words of their records, pools and program tables; and the
// render-stage spill rule with figures computed by hand.
#include "blit/tarna_blit_render_commands.h"

#include <bit>

#include "blit/blit_region.h"
#include "blit/tarna_blit_dispatch_context.h"
#include "platform/gantry/gpu_memory.h"
#include "submission/tarna_spill_info_gen4.h"
#include "tests/blit/blit_dispatch_fixture.h"
#include "texture/tarna_texture.h"
#include "texture/texture_gen4.h"

namespace TarnTest {
namespace {

constexpr uint64_t kRGBA8 = 70;

const uint8_t* gpu(uint64_t address)
{
    return static_cast<const uint8_t*>(GantryGPUMemoryTranslate(address));
}

class BlitRenderCommandsTest : public BlitDispatchFixture {
protected:
    void SetUp() override
    {
        BlitDispatchFixture::SetUp();
        dispatch->renderBlitLog = &log;
    }
    void TearDown() override
    {
        textures.clear();
        BlitDispatchFixture::TearDown();
    }
    Ref<TarnSorrelFamilyTexture> texture(uint32_t w, uint32_t h, uint32_t levels = 1, uint32_t samples = 1,
                                         uint32_t depth = 1)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
        d.width = w;
        d.height = h;
        d.depth = depth;
        if (depth > 1) d.textureType = KLNTextureType3D;
        d.mipmapLevelCount = levels;
        d.sampleCount = samples;
        if (samples > 1) d.textureType = KLNTextureType2DMultisample;
        d.usage = KLNTextureUsageRenderTarget | KLNTextureUsageShaderRead;
        d.storageMode = KLNStorageModePrivate;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        textures.push_back(t);
        return t;
    }
    // The sub-record of the open command.
    const uint8_t* openSubRecord() { return context->currentCommand()->record() + 200; }
    // Whether a spill descriptor was written at `at` (its directory code is set by every write).
    static bool spillDescriptorWritten(const uint8_t* at)
    {
        using L = DockyardUMADescriptorLayout;
        return sysRecordGet(std::span<const uint8_t>(at, L::kSize), L::directoryCode).value_or(0) == L::kDirectoryCode;
    }

    std::vector<Tarn::BlitDispatchContext::RenderBlitLogEntry> log;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
};

// P(t) = t x 256 + 0x200000 as the four 32-bit words of a vertex pair (x, y0), (x, y1).
TEST_F(BlitRenderCommandsTest, AFillIntoATexturePlacesTheValueInPoolFourAndDrawsTheConfiguredRectangle)
{
    Ref<TarnSorrelFamilyTexture> destination = texture(32, 32);
    const GantryKilnResource* d[3] = {destination.get(), nullptr, nullptr};
    Tarn::Blit3DConfig config;
    config.type = Tarn::Blit3DConfig::kFill;
    config.sampleCount = 1;
    config.textureX = 1;
    config.textureY = 2;
    config.formatCode = 5;
    config.regionWidth = 8;
    config.regionHeight = 4;
    config.rowLengthPerSample = 32;
    config.renderWidth = 32;
    config.renderHeight = 16;
    config.rectangleX = 2;
    config.rectangleY = 3;
    config.rectangleWidth = 8;
    config.rectangleHeight = 4;
    config.extraWord = 0x99;
    config.firstFlag = 1;
    const uint8_t value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    auto& a = context->dataBufferAllocator;
    const uint64_t pool4 = a.getGPUAddress(4), pool14 = a.getGPUAddress(14);
    ASSERT_TRUE(dispatch->render3D(d, destination->impl(), nullptr, nullptr, 0, value, sizeof value, config,
                                   Tarn::eTarnBlitFlagInvalidateCaches));
    const uint8_t* r = context->currentCommand()->record();
    EXPECT_EQ(word32(r + 4), 1368u);
    EXPECT_EQ(word32(r + 140), 0u);
    const uint8_t* s = r + 200;
    // The rectangle over the geometry block's first words; the flag bytes.
    const uint32_t rectangle[4] = {2, 3, 8, 4};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(word32(s + 1064 + 4 * i), rectangle[i]) << i;
    EXPECT_EQ(s[892], 1u);
    EXPECT_EQ(s[893], 0u);

    // Argument slot 9 points at the fill value, on the first 16-byte boundary of pool 4's write position.
    ASSERT_EQ(log.size(), 1u);
    const auto& e = log[0];
    const uint64_t fill = e.arguments[9];
    EXPECT_EQ(fill, (pool4 + 15) / 16 * 16);
    ASSERT_TRUE(gpu(fill));
    EXPECT_EQ(std::memcmp(gpu(fill), value, 16), 0);
    for (uint32_t i : {0u, 1u, 2u, 3u, 8u}) EXPECT_EQ(e.arguments[i], 0u) << i;  // raw memory: no source
    // Key: type 2, one sample (bit 4), first flag (bit 10), format 5 (bits 13-17).
    EXPECT_EQ(e.keyWord, 0xA412u);
    // Driver words 0-5: x | y << 16, region width, region height, row length, buffer texels, extra word.
    EXPECT_EQ(e.driver[0], 0x0000000800020001ull);
    EXPECT_EQ(e.driver[1], 0x0000002000000004ull);
    EXPECT_EQ(e.driver[2], 0x0000009900000000ull);

    // The 116-byte primitive block at pool 14's write position: depth varyings only, the selectors of
    // the header word, then the vertices (2, 3), (2, 7), (10, 3), (10, 7).
    const uint8_t* b = gpu(pool14);
    ASSERT_TRUE(b);
    EXPECT_EQ(word32(b), 0x7F000000u);
    EXPECT_EQ(word64(b + 68), 0x0000414243424140ull);
    const uint32_t positions[10] = {0x00200200, 0x2003, 0x02000000, 0x20070020, 0,
                                    0x00200A00, 0x2003, 0x0A000000, 0x20070020, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(word32(b + 76 + 4 * i), positions[i]) << i;
    // The control-stream block after it: 128-byte aligned, the terminator at byte 8.
    const uint64_t control = word64(s + 1008);
    EXPECT_EQ(control % 128, 0u);
    EXPECT_GE(control, pool14 + 116);
    ASSERT_TRUE(gpu(control));
    EXPECT_EQ(gpu(control)[8], 0xA8u);
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitRenderCommandsTest, ADescribedBlitWithASourceTextureReadsItUnfilteredAtSliceZero)
{
    Ref<TarnSorrelFamilyTexture> destination = texture(16, 16, 1, 4), source = texture(16, 16, 2);
    const GantryKilnResource* d[3] = {destination.get(), nullptr, nullptr};
    const GantryKilnResource* src[3] = {source.get(), nullptr, nullptr};
    Tarn::Blit3DConfig config;
    config.type = Tarn::Blit3DConfig::kBufferToTexture;
    config.sampleCount = 4;
    config.renderWidth = config.renderHeight = 16;
    config.rectangleWidth = config.rectangleHeight = 16;
    config.fourthFlag = 1;
    ASSERT_TRUE(dispatch->render3D(d, destination->impl(), src, source->impl(), 0xABC00, nullptr, 0, config,
                                   Tarn::eTarnBlitFlagFlushCaches));
    ASSERT_EQ(log.size(), 1u);
    const auto& e = log[0];
    EXPECT_EQ(e.keyWord, 0x244u);  // type 4, four samples in bits 4-7, the fourth flag in bit 9
    const std::array<uint64_t, 4> descriptor = Tarn::blitSourceDescriptor(*source->impl(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(e.arguments[i], descriptor[i]) << i;
    EXPECT_EQ((e.arguments[0] >> 60) & 1, 1u);  // two levels: restricted to the base level
    EXPECT_EQ(e.arguments[8], Tarn::renderBlitSamplerWord(false));
    EXPECT_EQ(e.arguments[9], 0xABC00u);  // the caller's address: no fill value
    const uint8_t* s = openSubRecord();
    EXPECT_EQ(s[892], 0u);
    EXPECT_EQ(s[893], 1u);
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitRenderCommandsTest, ATextureCopyWithARegionSamplesTheSourceRectangleAtItsSliceCentre)
{
    Ref<TarnSorrelFamilyTexture> destination = texture(32, 32), source = texture(16, 16, 3);
    const GantryKilnResource* d[3] = {destination.get(), nullptr, nullptr};
    const GantryKilnResource* src[3] = {source.get(), nullptr, nullptr};
    const Tarn::BlitRegion region{4, 2, 5, 6, 2, 4, 0};
    const uint64_t pool14 = context->dataBufferAllocator.getGPUAddress(14);
    ASSERT_TRUE(dispatch->renderTexture(d, destination->impl(), src, source->impl(), Tarn::eTarnBlitFlagFiltered, 0,
                                        &region, 0));
    const uint8_t* s = openSubRecord();
    const uint32_t rectangle[4] = {5, 6, 4, 2};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(word32(s + 1064 + 4 * i), rectangle[i]) << i;
    EXPECT_EQ(s[892], 0u);
    EXPECT_EQ(s[893], 0u);
    ASSERT_EQ(log.size(), 1u);
    const auto& e = log[0];
    EXPECT_EQ(e.keyWord, 0x10u);  // a 2D source, one framebuffer sample
    // Three levels: the descriptor is restricted to base level 0 (word 0 bit 60, word 1 bit 63, word 2
    // bits 44-51 zero); the sampler filters.
    EXPECT_EQ((e.arguments[0] >> 60) & 1, 1u);
    EXPECT_EQ(e.arguments[1] >> 63, 1u);
    EXPECT_EQ((e.arguments[2] >> 44) & 0xFF, 0u);
    EXPECT_EQ(e.arguments[8], Tarn::renderBlitSamplerWord(true));
    EXPECT_EQ(e.arguments[9], 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.driver[i], 0u) << i;

    // Vertex 0's varyings: 1.0, u = 2/16, v = 4/16, w = 0.5 / 1, 1.0 (floats rotated left by one).
    const uint8_t* b = gpu(pool14);
    ASSERT_TRUE(b);
    const uint32_t varyings[5] = {0x7F000000, 0x7C000000, 0x7D000000, 0x7E000000, 0x7F000000};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(word32(b + 4 * i), varyings[i]) << i;
    // The first vertex at (5, 6) after the index word.
    EXPECT_EQ(word32(b + 148), 0x00200500u);
    EXPECT_NE(word64(s + 1008), 0u);
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitRenderCommandsTest, WithoutARegionAThreeDimensionalLevelIsSampledWholeAtItsSliceCentre)
{
    // Slice 1 of a destination of depth 4 reads depth (1 + 0.5) / 4 of a source twice as deep.
    Ref<TarnSorrelFamilyTexture> destination = texture(8, 8, 1, 1, 4), source = texture(16, 16, 1, 1, 8);
    const GantryKilnResource* d[3] = {destination.get(), nullptr, nullptr};
    const GantryKilnResource* src[3] = {source.get(), nullptr, nullptr};
    const uint64_t pool14 = context->dataBufferAllocator.getGPUAddress(14);
    ASSERT_TRUE(dispatch->renderTexture(d, destination->impl(), src, source->impl(), 0, 1, nullptr, 0));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].keyWord, 0x110u);  // a three-dimensional source, one sample
    // One level: no level restriction; the sampler reads without filtering.
    EXPECT_EQ((log[0].arguments[0] >> 60) & 1, 0u);
    EXPECT_EQ(log[0].arguments[8], Tarn::renderBlitSamplerWord(false));
    const uint8_t* b = gpu(pool14);
    ASSERT_TRUE(b);
    // Vertex 0: 1.0, u = 0, v = 0, w = 0.375, 1.0.
    const uint32_t varyings[5] = {0x7F000000, 0, 0, 0x7D800000, 0x7F000000};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(word32(b + 4 * i), varyings[i]) << i;
    // The rectangle from (0, 0) to (8, 8): vertices (0, 0) and, third, (8, 0).
    EXPECT_EQ(word32(b + 148), 0x00200000u);
    EXPECT_EQ(word32(b + 148 + 20), 0x00200800u);
    const uint32_t geometry[4] = {0, 0, 8, 8};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(word32(openSubRecord() + 1064 + 4 * i), geometry[i]) << i;
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitRenderCommandsTest, WithoutASourceOnlyTheTileProgramsRunOverTheWholeDestination)
{
    Ref<TarnSorrelFamilyTexture> destination = texture(24, 8);
    const GantryKilnResource* d[3] = {destination.get(), nullptr, nullptr};
    const uint64_t pool14 = context->dataBufferAllocator.getGPUAddress(14);
    ASSERT_TRUE(dispatch->renderTexture(d, destination->impl(), nullptr, nullptr,
                                        Tarn::eTarnBlitFlagFlushCaches | Tarn::eTarnBlitFlagInvalidateCaches, 0,
                                        nullptr, 0));
    const uint8_t* s = openSubRecord();
    EXPECT_EQ(word32(context->currentCommand()->record() + 140), 0u);
    EXPECT_EQ(word64(s + 1008), 0u);  // no control-stream block
    EXPECT_EQ(context->dataBufferAllocator.getGPUAddress(14), pool14);  // and no primitive block
    EXPECT_TRUE(log.empty());         // no fragment program
    // The counter fields: no sample buffer.
    for (uint32_t at : {904u, 908u, 912u}) EXPECT_EQ(word32(s + at), 0xFFFFFFFFu) << at;
    // The tile programs' spill sizing wrote the command's descriptor.
    EXPECT_TRUE(spillDescriptorWritten(s + 640));
    EXPECT_EQ(s[892], 1u);
    EXPECT_EQ(s[893], 1u);
    // The device records no compression revision and the framebuffer sets no store-control, flag or
    // framebuffer word: 0x100 and zeros.
    EXPECT_EQ(word32(s + 876), 0x100u);
    EXPECT_EQ(word32(s + 880), 0u);
    EXPECT_EQ(s[894], 0u);
    const uint32_t geometry[4] = {0, 0, 24, 8};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(word32(s + 1064 + 4 * i), geometry[i]) << i;
    // The tile programs' second words (their program addresses) in the leading 3D part.
    EXPECT_NE(word64(s + 168), 0u);
    EXPECT_NE(word64(s + 200), 0u);
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitRenderCommandsTest, ATextureToBufferCopyDrawsOneVertexPerTexelAndOneInstancePerRow)
{
    Ref<TarnSorrelFamilyTexture> source = texture(8, 8, 1, 4);
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    const GantryKilnResource* d[3] = {buffer.get(), nullptr, nullptr};
    const GantryKilnResource* src[3] = {source.get(), nullptr, nullptr};
    struct Row {
        uint32_t sourceX, sourceY;
        uint32_t keyWord;
    };
    // 4 samples of 4 bytes: operation 2, format 3 in bits 3-7, log2(16) = 4 in bits 8-10, log2(4) = 2 in
    // bits 23-24; a source origin other than (0, 0) sets bit 25.
    const Row rows[] = {{0, 0, 0x0100041A}, {1, 0, 0x0300041A}, {0, 2, 0x0300041A}};
    for (const Row& row : rows) {
        log.clear();
        const uint64_t stream = context->dataBufferAllocator.getGPUAddress(0);
        const Tarn::BlitRegion region{5, 3, 0, 0, row.sourceX, row.sourceY, 0};
        ASSERT_TRUE(dispatch->blitTextureToBufferWithTA(d, 0x123400, src, source->impl(), region, 4, 64, 3))
            << row.sourceX;
        const uint8_t* r = context->currentCommand()->record();
        EXPECT_EQ(word32(r + 4), 2712u);
        EXPECT_EQ(word32(r + 140), 0u);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].keyWord, row.keyWord) << row.sourceX << "," << row.sourceY;
        // Driver table: no source address, the destination, the origin, 64 / 4 texels per row, slice 0.
        const uint8_t* driver = reinterpret_cast<const uint8_t*>(log[0].driver.data());
        EXPECT_EQ(word64(driver), 0u);
        EXPECT_EQ(word64(driver + 8), 0x123400u);
        EXPECT_EQ(word32(driver + 24), row.sourceX | (row.sourceY << 16));
        EXPECT_EQ(word32(driver + 28), 16u);
        EXPECT_EQ(word32(driver + 32), 0u);
        EXPECT_EQ(log[0].arguments[4], 0u);
        // The draw after the eight state words, the program bytes and the program's state word.
        const uint8_t* p = gpu(stream);
        ASSERT_TRUE(p);
        const uint32_t draw[5] = {0x61C40000, 5, 3, 0, 0xC0000000};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(word32(p + 108 + 4 * i), draw[i]) << i;
        // The 3D part over the dummy attachment: its tile programs and the register copy.
        const uint8_t* sub = r + 200;
        EXPECT_NE(word64(sub + 720 + 168), 0u);
        EXPECT_EQ(std::memcmp(sub + 1736, sub + 848, 48), 0);
        EXPECT_TRUE(spillDescriptorWritten(sub + 1360));  // the 3D part's tile programs
        EXPECT_EQ(word32(sub + 2112), 1u);  // the 1x1 framebuffer's width
        EXPECT_EQ(word32(sub + 2116), 1u);
        dispatch->endPreviousBlitCommand(false);
    }
}

TEST_F(BlitRenderCommandsTest, BlitsWithoutAPlacementAreRefusedAndTheirCommandSkipped)
{
    Ref<TarnSorrelFamilyTexture> destination = texture(16, 16), source = texture(8, 8);
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    const GantryKilnResource* d[3] = {destination.get(), nullptr, nullptr};
    const GantryKilnResource* b[3] = {buffer.get(), nullptr, nullptr};
    const GantryKilnResource* src[3] = {source.get(), nullptr, nullptr};
    // A fill whose size is not a power of two has no place in pool 4.
    Tarn::Blit3DConfig config;
    config.type = Tarn::Blit3DConfig::kFill;
    config.renderWidth = config.renderHeight = 16;
    config.rectangleWidth = config.rectangleHeight = 16;
    const uint8_t value[12] = {};
    EXPECT_FALSE(dispatch->render3D(d, destination->impl(), nullptr, nullptr, 0, value, sizeof value, config, 0));
    EXPECT_EQ(word32(context->currentCommand()->record() + 140), 1u);
    // A texel size of 0 has no row length.
    const Tarn::BlitRegion region{4, 4, 0, 0, 0, 0, 0};
    EXPECT_FALSE(dispatch->blitTextureToBufferWithTA(b, 0x1000, src, source->impl(), region, 0, 64, 3));
    EXPECT_EQ(word32(context->currentCommand()->record() + 140), 1u);
    EXPECT_TRUE(log.empty());
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitRenderCommandsTest, TheDummyAttachmentIsAOneTexelEightBitTextureOverItsSlot)
{
    std::unique_ptr<Tarn::HAL300::Texture> t = Tarn::makeTABlitDummyAttachment(device.get(), 0x4000);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->textureType, 2u);
    EXPECT_EQ(t->pixelFormat, 13u);
    EXPECT_EQ(t->memoryOrder(), 2u);
    EXPECT_EQ(t->compressionSettings, 2u);
    EXPECT_EQ(t->swizzle, 0x05040302u);
    EXPECT_EQ(t->usage, 0x10u);
    EXPECT_EQ(t->width * t->height * t->depth, 1u);
    EXPECT_EQ(t->mipmapLevelCount, 1u);
    EXPECT_EQ(t->sampleCount, 1u);
    EXPECT_EQ(t->getGPUVirtualAddress(0, 0, 0, 0), 0x4000u);
    EXPECT_FALSE(Tarn::makeTABlitDummyAttachment(nullptr, 0x4000));
}

// The render-stage rule with constants P = 4 active cores, Q = 8 shader cores, R = 100, T = 96 threads
// and N = 2 dies. Six values g = 50, 90, 3, 4, 5, 6 over tile memory 65536, 100, 0: a16 = 1, b16 = 1
// (100 + 64 bytes), c16 = 0, pages 16 + 0 + 1 = 17, sum16 = 2, t = 19; k = 6 (k8 = 6) or, with the spill
// mode, 11 (k8 = 8): x = 6 x 2 + 6 x 17 + 50 = 164 (or 16 + 187 + 50 = 253), w = 2 + 6 + 5 + 100 = 113,
// maximum 5 = ((13 + 19) x 4 + 9 x 8 + 113 + 64) x 2 rounded to 8 = 760, maximum 6 = (113 + 68 x 4 + 64)
// x 2 = 898 -> 904 (or (113 + 157 x 4 + 64) x 2 = 1610 -> 1616). Three values 10, 20, 100 over 0, 0,
// 8192: r = 640, s = 3200, r16 = 1, s16 = 1, p1 = 5 + 1 = 6, rs = 2, c16 = 1, pages 2, sum16 = 1, t = 3;
// x = 6 + 12 + 576 + 20 = 614, y = 192 + 20 + 3 = 215, maximum 5 = (100 + 21 x 8 + 122 x 4 + 1 + 1 + 1 +
// 64) x 2 = 1646 -> 1648, maximum 6 = (2 + 100 + 1 + 518 x 4 + 64) x 2 = 4478 -> 4480.
TEST_F(BlitRenderCommandsTest, TheRenderStageSpillRuleRaisesItsEightMaxima)
{
    struct Row {
        bool sixValues, spillMode;
        uint32_t values[6];
        uint32_t tileMemory[3];
        int32_t maxima[8];  // configuration values 0-6 and 8
    };
    const Row rows[] = {
        {true, false, {50, 90, 3, 4, 5, 6}, {65536, 100, 0}, {5, 6, 1, 1, 0, 760, 904, 164}},
        {true, true, {50, 90, 3, 4, 5, 6}, {65536, 100, 0}, {5, 6, 1, 1, 0, 760, 1616, 253}},
        {false, false, {10, 20, 100}, {0, 0, 8192}, {1, 1, 0, 0, 1, 1648, 4480, 614}},
    };
    static constexpr int kSlots[8] = {0, 1, 2, 3, 4, 5, 6, 8};
    for (const Row& row : rows) {
        Tarn::SpillInfoGen4 spill(*core, nullptr);
        spill.X = 4;
        spill.Y = 8;
        spill.Kc = 100;
        spill.P = 96;
        spill.D = 2;
        spill.preemptFormula = row.spillMode;
        const uint32_t six[6] = {row.values[0], row.values[1], row.values[2], row.values[3], row.values[4], row.values[5]};
        auto apply = [&] {
            return row.sixValues ? spill.checkSpillParamsForRender(2, six, row.tileMemory)
                                 : spill.checkSpillParamsForRender(2, row.values[0], row.values[1], row.values[2],
                                                                   row.tileMemory);
        };
        EXPECT_TRUE(apply());
        EXPECT_EQ(spill.stage, 2u);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(spill.config.c[kSlots[i]], row.maxima[i]) << row.sixValues << " " << i;
        EXPECT_EQ(spill.config.c[7], 0);
        // The same needs again grow nothing.
        EXPECT_FALSE(apply());
    }
}

}  // namespace
}  // namespace TarnTest
