// Draw-buffer words of colour attachments: the storage class each pixel format takes, the image-block
// layout, packing and spilling of large layouts, pinned as raw words.
#include <gtest/gtest.h>

#include <vector>

#include "render/framebuffer_compiler_config.h"
#include "render/specializable_render_pipeline_state.h"
#include "texture/texture_format.h"

namespace {

using namespace Tarn;

constexpr uint64_t kR8 = 10, kRGBA8 = 70, kBC1 = 130, kOpen = SpecializableRenderPipelineState::kUnspecializedPixelFormat;

const TextureFormat* entry(uint64_t pixelFormat)
{
    return HAL300::TextureFormatTable::shared().formatForPixelFormat(pixelFormat);
}

// A render-pass style configuration: every format known, attachments 0..n-1 present.
FramebufferCompilerConfigGen3 pass(const std::vector<const TextureFormat*>& formats, unsigned explicitLength = 0,
                                   uint8_t samples = 1, uint8_t colorSamples = 1)
{
    FramebufferCompilerConfigGen3 c;
    c.specialisedFormatMask = 0xFF;
    c.sampleCount = samples;
    c.colorSampleCount = colorSamples;
    for (size_t i = 0; i < formats.size(); ++i) {
        c.attachmentFormats[i] = formats[i];
        c.presentMask |= 1u << i;
    }
    c.buildDrawBufferState(explicitLength, false);
    return c;
}

// A pipeline configuration from its colour formats (0 absent, 263 open).
FramebufferCompilerConfigGen3 pipeline(std::initializer_list<uint64_t> formats, uint32_t lateBound = 0)
{
    SpecializableRenderPipelineState state;
    unsigned i = 0;
    for (uint64_t f : formats) state.colorPixelFormats[i++] = f;
    state.rasterSampleCount = state.colorSampleCount = 1;
    FramebufferCompilerConfigGen3 c;
    c.initialize(state, 0, lateBound);
    c.buildDrawBufferState(0, false);
    return c;
}

TEST(FramebufferDrawBufferState, ClassOfEachFormatFamily)
{
    // The format alone at attachment 0, then R8 (1 byte, alignment 1) right after it: the second word's
    // offset is the first format's size.
    struct Case {
        const char* name;
        uint64_t format;
        uint32_t word0;
        uint32_t word1;
    } cases[] = {
        {"R8 unorm", 10, 0x00100023, 0x00101023},
        {"sR8 gamma", 11, 0x00100123, 0x00101023},
        {"R8 snorm", 12, 0x00100022, 0x00101023},
        {"R8 uint", 13, 0x00100025, 0x00101023},
        {"R8 sint", 14, 0x00100024, 0x00101023},
        {"RGBA8", 70, 0x00100083, 0x00104023},
        {"sRGBA8", 71, 0x00100183, 0x00104023},
        {"BGRA8 swapped", 80, 0x00100283, 0x00104023},
        {"sBGRA8", 81, 0x00100383, 0x00104023},
        {"RGB565 as unorm8", 40, 0x00100263, 0x00103023},
        {"R16 uint", 23, 0x00100029, 0x00102023},
        {"R16 half", 25, 0x0010002F, 0x00102023},
        {"R16 brain float", 26, 0x00100036, 0x00102023},
        {"R32 uint", 53, 0x0010002B, 0x00104023},
        {"R32 sint", 54, 0x0010002A, 0x00104023},
        {"R32 float", 55, 0x00100031, 0x00104023},
        {"RGBA32 float", 125, 0x00100091, 0x00110023},
        {"RGB10A2 unorm", 90, 0x00100093, 0x00104023},
        {"RGB10A2 uint unpacked", 91, 0x00100089, 0x00108023},
        {"RG11B10 float", 92, 0x00100074, 0x00104023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = pass({entry(c.format), entry(kR8)});
        EXPECT_EQ(s.drawBufferState.encoded[0].key, c.word0);
        EXPECT_EQ(s.drawBufferState.encoded[1].key, c.word1);
        EXPECT_EQ(s.drawBufferState.state.key & 0xFF, 0x3u);
        EXPECT_EQ(s.packedDrawBufferMask, 0u);
    }
}

TEST(FramebufferDrawBufferState, UnstorableFormatsTakeNoSpaceAndKeepTheLayout)
{
    // Depth, block-compressed, planar and unknown formats are not storable: no draw buffer, no space, and
    // the attachment after them still follows the one before.
    struct Case {
        const char* name;
        const TextureFormat* middle;
    } cases[] = {
        {"depth 32", entry(252)},
        {"BC1", entry(kBC1)},
        {"two-plane YUV", entry(500)},
        {"unsupported", entry(9999)},
        {"null", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = pass({entry(kRGBA8), c.middle, entry(kRGBA8)});
        EXPECT_EQ(s.drawBufferState.encoded[0].key, 0x00100083u);
        EXPECT_EQ(s.drawBufferState.encoded[1].key, 0u);
        EXPECT_EQ(s.drawBufferState.encoded[2].key, 0x00104083u);
        EXPECT_EQ(s.drawBufferState.state.key, 0x00408005u);
        EXPECT_EQ(s.imageblockSampleLength, 8u);
    }
}

TEST(FramebufferDrawBufferState, SizesAndStateWord)
{
    struct Case {
        const char* name;
        std::vector<const TextureFormat*> formats;
        unsigned explicitLength;
        uint8_t samples, colorSamples;
        uint32_t state;
        uint32_t length;
    } cases[] = {
        {"four RGBA8", {entry(kRGBA8), entry(kRGBA8), entry(kRGBA8), entry(kRGBA8)}, 0, 1, 1, 0x0041000F, 16},
        {"one byte gives the minimum", {entry(kR8)}, 0, 1, 1, 0x00408001, 8},
        {"explicit 100 rounds up", {entry(kRGBA8)}, 100, 1, 1, 0x00468001, 104},
        {"explicit above the limit", {entry(kRGBA8)}, 300, 1, 1, 0x00500001, 256},
        {"4 samples, 2 colour samples", {entry(kRGBA8)}, 0, 4, 2, 0x00408601, 8},
        {"no attachments", {}, 0, 1, 1, 0x00408000, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = pass(c.formats, c.explicitLength, c.samples, c.colorSamples);
        EXPECT_EQ(s.drawBufferState.state.key, c.state);
        EXPECT_EQ(s.imageblockSampleLength, c.length);
        EXPECT_EQ(s.spilledStorageLength, 0u);
    }
    auto four = pass({entry(kRGBA8), entry(kRGBA8), entry(kRGBA8), entry(kRGBA8)});
    const uint32_t words[] = {0x00100083, 0x00104083, 0x00108083, 0x0010C083};
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(four.drawBufferState.encoded[i].key, words[i]) << i;
}

// Entries wider than any real format (20 channels) make layouts that pass the 256-byte limit.
TextureFormat wideEntry(uint32_t layoutClass, uint32_t componentType)
{
    TextureFormat f = *entry(kRGBA8);
    f.formatClass = f.formatClass2 = layoutClass;
    f.componentType = componentType;
    f.channelCount = 20;
    return f;
}

TEST(FramebufferDrawBufferState, LargeLayoutsPackThenSpill)
{
    const TextureFormat wideFloat = wideEntry(56, kTarnComponentFloat);   // class 17, 80 bytes
    const TextureFormat widePacked = wideEntry(38, kTarnComponentUInt);   // class 18: 40 bytes unpacked, 4 packed

    // 80 + 80 + 80 + 40 crosses 256 unpacked, so attachment 3 keeps the packed form (4 bytes at 240);
    // attachment 4 still crosses 256 and goes to the spill area, and so does the 1-byte one after it.
    auto s = pass({&wideFloat, &wideFloat, &wideFloat, &widePacked, &wideFloat, entry(kR8)});
    const uint32_t words[] = {0x00100091, 0x00150091, 0x001A0091, 0x021F0092, 0x00100091, 0x00150023};
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(s.drawBufferState.encoded[i].key, words[i]) << i;
    EXPECT_EQ(s.drawBufferState.state.key, 0x001FF03Fu);
    EXPECT_EQ(s.packedDrawBufferMask, 0x8u);
    EXPECT_EQ(s.imageblockSampleLength, 256u);
    EXPECT_EQ(s.spilledStorageLength, 81u);

    // A layout that fits keeps class 18 unpacked as class 9 (40 bytes at 80, alignment 2).
    auto fits = pass({&wideFloat, &widePacked, entry(kR8)});
    EXPECT_EQ(fits.drawBufferState.encoded[1].key, 0x00150089u);
    EXPECT_EQ(fits.drawBufferState.encoded[2].key, 0x00178023u);
    EXPECT_EQ(fits.packedDrawBufferMask, 0u);
    EXPECT_EQ(fits.drawBufferState.state.key, 0x00480007u);

    // Spilled with late-bound formats: spilling is known and the size stays 256.
    FramebufferCompilerConfigGen3 late;
    late.specialisedFormatMask = 0xFF;
    late.lateBoundFlag = true;
    for (unsigned i = 0; i < 4; ++i) late.attachmentFormats[i] = &wideFloat;
    late.presentMask = 0xF;
    late.buildDrawBufferState(0, false);
    EXPECT_EQ(late.drawBufferState.encoded[3].key, 0x00100091u);
    EXPECT_EQ(late.drawBufferState.state.key, 0x0070000Fu);
    EXPECT_EQ(late.spilledStorageLength, 80u);
}

TEST(FramebufferDrawBufferState, OpenAndLateBoundFormats)
{
    struct Case {
        const char* name;
        FramebufferCompilerConfigGen3 config;
        uint32_t words[3];
        uint32_t state;
    } cases[] = {
        // Open format at 1: no format, 16 bytes at 4, offsets undetermined from attachment 1 on.
        {"open at 1", pipeline({kRGBA8, kOpen, kRGBA8}), {0x00100083, 0x001FF017, 0x001FF083}, 0x005FF007},
        // Open format at 0 keeps its own offset; the next attachment lands at 16 but is undetermined.
        {"open at 0", pipeline({kOpen, kRGBA8}), {0x00100017, 0x001FF083, 0}, 0x005FF003},
        // Late-bound formats: every offset undetermined.
        {"late bound", pipeline({kRGBA8, kR8}, 1), {0x001FF083, 0x001FF023, 0}, 0x005FF003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(c.config.drawBufferState.encoded[i].key, c.words[i]) << i;
        EXPECT_EQ(c.config.drawBufferState.state.key, c.state);
    }
}

TEST(FramebufferDrawBufferState, MappedDrawBuffersTakeTheirAttachmentsWords)
{
    FramebufferCompilerConfigGen3 c;
    c.specialisedFormatMask = 0xFF;
    c.sampleCount = c.colorSampleCount = 1;
    c.attachmentFormats[0] = entry(kRGBA8);
    c.attachmentFormats[1] = entry(kR8);
    c.presentMask = 0x3;
    const int8_t map[8] = {1, -1, 0, 7, -1, -1, -1, -1};
    for (unsigned j = 0; j < 8; ++j) c.drawBufferAttachment[j] = map[j];
    c.drawBufferState.encoded[1].key = 0x1234;  // draw buffers without a word keep theirs
    c.buildDrawBufferState(0, false);
    EXPECT_EQ(c.drawBufferState.encoded[0].key, 0x00104023u);
    EXPECT_EQ(c.drawBufferState.encoded[1].key, 0x1234u);
    EXPECT_EQ(c.drawBufferState.encoded[2].key, 0x00100083u);
    EXPECT_EQ(c.drawBufferState.encoded[3].key, 0u);
    EXPECT_EQ(c.drawBufferState.state.key, 0x00408005u);
}

}  // namespace
