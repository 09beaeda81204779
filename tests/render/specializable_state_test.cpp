// The specialisable colour-attachment state of render pipelines: which values count as open, their
// defaults, the Kiln4 descriptor form written back, and the stateless framebuffer function keys, names
// and built-in state derived from a fixed state.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "render/fragment_framebuffer_access.h"
#include "render/specializable_render_pipeline_linker_state.h"
#include "render/specializable_render_pipeline_state.h"

namespace TarnTest {
namespace {

using Tarn::SpecializableRenderPipelineState;
using State = SpecializableRenderPipelineState;

// Blending state, then the four factors and two operations in declaration order.
using BlendCodes = std::array<uint32_t, 7>;
BlendCodes blendCodes(const Tarn::TarnBlendState& b)
{
    return {b.blendingState, b.sourceRGBBlendFactor, b.destinationRGBBlendFactor, b.sourceAlphaBlendFactor,
            b.destinationAlphaBlendFactor, b.rgbBlendOperation, b.alphaBlendOperation};
}

// Every format absent, blending off, masks specified, mapping plain: nothing open.
State closedState()
{
    State s;
    s.writeMasks = 0xFFFFFFFF;
    return s;
}

TEST(SpecializableState, WhatCountsAsOpen)
{
    struct Case {
        const char* name;
        void (*edit)(State&);
        bool open;
    };
    const Case cases[] = {
        {"nothing open", [](State&) {}, false},
        {"mapping open", [](State& s) { s.colorAttachmentMappingMode = 3; }, true},
        {"mapped format open under mode 1", [](State& s) { s.colorAttachmentMappingMode = 1; s.mappedColorPixelFormats[5] = 263; }, true},
        {"mapped format open under mode 2 is ignored", [](State& s) { s.colorAttachmentMappingMode = 2; s.mappedColorPixelFormats[5] = 263; }, false},
        {"format open", [](State& s) { s.colorPixelFormats[2] = 263; }, true},
        {"blending open on a present attachment", [](State& s) { s.colorPixelFormats[1] = 70; s.blendStates[1].blendingState = 2; }, true},
        {"blending open on an absent attachment", [](State& s) { s.blendStates[1].blendingState = 2; }, false},
        {"enabled blending with one open operation",
         [](State& s) {
             s.colorPixelFormats[0] = 70;
             s.blendStates[0] = {1, 2, 1, 2, 1, 3, 0};
         },
         true},
        {"enabled blending all given", [](State& s) { s.colorPixelFormats[0] = 70; s.blendStates[0] = {1, 2, 1, 2, 1, 3, 3}; }, false},
        {"write mask open on an absent attachment", [](State& s) { s.unspecifiedWriteMasks = 0x80; }, true},
    };
    for (const Case& c : cases) {
        State s = closedState();
        c.edit(s);
        EXPECT_EQ(s.hasAnyUnspecialized(), c.open) << c.name;
    }
    EXPECT_TRUE(State::unspecialized().hasAnyUnspecialized());
}

TEST(SpecializableState, OpenValuesTakeTheirDefaults)
{
    State s = State::unspecialized();
    s.colorPixelFormats[0] = 70;  // present, blending enabled with two factors given
    s.blendStates[0] = {1, 5, 0, 0, 7, 0, 2};
    s.colorPixelFormats[1] = 80;  // present, blending still open
    s.colorPixelFormats[2] = 0;   // absent
    s.writeMasks = 0x00000500;    // attachment 2's nibble given as 5 but still marked open
    s.unspecifiedWriteMasks = 0xFF;
    s.unspecializedToDefault();

    EXPECT_EQ(s.colorPixelFormats[0], 70u);
    // Open ones: one, zero, one, zero, add, add; the given ones stay.
    EXPECT_EQ(blendCodes(s.blendStates[0]), (BlendCodes{1, 5, 1, 2, 7, 3, 2}));
    EXPECT_EQ(s.blendStates[1].blendingState, 0u);
    // Formats 3-7 were open: absent now, blending off.
    for (unsigned i = 3; i < 8; ++i) {
        EXPECT_EQ(s.colorPixelFormats[i], 0u) << i;
        EXPECT_EQ(s.blendStates[i].blendingState, 0u) << i;
    }
    // Present attachments 0 and 1 write everything, absent ones nothing.
    EXPECT_EQ(s.writeMasks, 0x000000FFu);
    EXPECT_EQ(s.unspecifiedWriteMasks, 0u);
    EXPECT_EQ(s.colorAttachmentMappingMode, 2u);
    EXPECT_FALSE(s.hasAnyUnspecialized());
}

TEST(SpecializableState, ApiFormsOfStoredCodes)
{
    struct Case {
        uint32_t stored;
        uint64_t factor, operation;
    };
    // Stored 0 is the API's open value; codes past the range give 0.
    for (const Case c : {Case{0, 19, 5}, {1, 0, 3}, {2, 1, 4}, {3, 2, 0}, {4, 3, 1}, {5, 4, 2}, {6, 5, 0}, {19, 18, 0},
                         {20, 0, 0}}) {
        EXPECT_EQ(Tarn::apiBlendFactor(c.stored), c.factor) << c.stored;
        EXPECT_EQ(Tarn::apiBlendOperation(c.stored), c.operation) << c.stored;
    }
    // API red 8, green 4, blue 2, alpha 1 are nibble bits 0-3.
    EXPECT_EQ(Tarn::writeMaskNibble(0x8), 0x1u);
    EXPECT_EQ(Tarn::writeMaskNibble(0x3), 0xCu);
    EXPECT_EQ(Tarn::apiWriteMask(0x3), 0xCu);
    EXPECT_EQ(Tarn::apiWriteMask(0x4), 0x2u);
}

TEST(SpecializableState, ReconstructedColorAttachments)
{
    State s = closedState();
    s.colorPixelFormats[0] = 70;
    s.blendStates[0] = {1, 0, 1, 5, 1, 1, 0};  // open source RGB factor and alpha operation
    s.colorPixelFormats[1] = 80;
    s.colorPixelFormats[2] = 263;  // open format, blending off
    s.writeMasks = 0xF | 0x3 << 4;
    s.unspecifiedWriteMasks = 0x4;
    auto attachments = makeRef<KLN4RenderPipelineColorAttachmentDescriptorArray>();
    s.reconstructColorAttachments(attachments.get());

    const KLN4RenderPipelineColorAttachmentDescriptor* a = attachments->objectAtIndexedSubscript(0);
    EXPECT_EQ(a->pixelFormat(), 70u);
    EXPECT_EQ(a->blendingState(), 1u);
    EXPECT_EQ(a->sourceRGBBlendFactor(), 19u);
    EXPECT_EQ(a->destinationRGBBlendFactor(), 0u);
    EXPECT_EQ(a->sourceAlphaBlendFactor(), 4u);
    EXPECT_EQ(a->rgbBlendOperation(), 3u);  // stored min
    EXPECT_EQ(a->alphaBlendOperation(), 5u);
    EXPECT_EQ(a->writeMask(), 15u);
    EXPECT_EQ(attachments->objectAtIndexedSubscript(1)->writeMask(), 12u);
    EXPECT_EQ(attachments->objectAtIndexedSubscript(2)->pixelFormat(), 263u);
    EXPECT_EQ(attachments->objectAtIndexedSubscript(2)->writeMask(), 16u);
    // An absent attachment gets its format only: the framework's defaults stay.
    const KLN4RenderPipelineColorAttachmentDescriptor* absent = attachments->objectAtIndexedSubscript(3);
    EXPECT_EQ(absent->pixelFormat(), 0u);
    EXPECT_EQ(absent->writeMask(), 15u);
    EXPECT_EQ(absent->sourceRGBBlendFactor(), 1u);
}

TEST(SpecializableState, AttachmentValuesFillOnlyWhatIsOpen)
{
    Tarn::ColorAttachmentValues v;
    v.pixelFormat = 80;
    v.blendingState = 1;
    v.sourceRGBBlendFactor = 4;
    v.destinationRGBBlendFactor = 19;  // open in the descriptor too
    v.sourceAlphaBlendFactor = 1;
    v.destinationAlphaBlendFactor = 0;
    v.rgbBlendOperation = 1;
    v.alphaBlendOperation = 5;
    v.writeMask = 0x9;

    State s = State::unspecialized();
    s.colorPixelFormats[1] = 70;  // given: kept
    s.specializeAttachment(0, &v);
    s.specializeAttachment(1, &v);
    s.specializeAttachment(2, nullptr);
    EXPECT_EQ(s.colorPixelFormats[0], 80u);
    EXPECT_EQ(s.colorPixelFormats[1], 70u);
    EXPECT_EQ(blendCodes(s.blendStates[0]), (BlendCodes{1, 5, 0, 2, 1, 4, 0}));
    // No descriptor: absent, blending off, nothing written.
    EXPECT_EQ(s.colorPixelFormats[2], 0u);
    EXPECT_EQ(s.blendStates[2].blendingState, 0u);
    // Masks: red|alpha is nibble 0x9 for 0 and 1; attachment 2 writes nothing; 3-7 stay open.
    EXPECT_EQ(s.writeMasks & 0xFFF, 0x099u);
    EXPECT_EQ(s.unspecifiedWriteMasks, 0xF8u);

    // A mask the descriptor leaves open stays open.
    v.writeMaskOpen = true;
    s.specializeAttachment(3, &v);
    EXPECT_EQ(s.unspecifiedWriteMasks, 0xF8u);
}

// The classic form keeps the attachment map when the mapping becomes mode 1.
TEST(SpecializableState, ClassicMappingKeepsTheMap)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setColorAttachmentMappingState(2);
    State s = State::unspecialized();
    const uint8_t map[8] = {3, 2, 1, 0, 7, 6, 5, 4};
    std::memcpy(s.colorAttachmentMap, map, 8);
    s.specialize(*d, false);
    EXPECT_EQ(s.colorAttachmentMappingMode, 1u);
    EXPECT_EQ(std::memcmp(s.colorAttachmentMap, map, 8), 0);
}

// ---- Stateless framebuffer functions

// A draw-buffer state with one four-component Unorm8 attachment 0 at offset 0, spilling vouched off,
// and 4 raster samples.
_TKCDrawBufferState unorm8DrawBuffers()
{
    _TKCDrawBufferState s{};
    s.encoded[0].key = 3 | 4 << 5 | 1 << 20;
    s.state.key = 0x1 | 2 << 8 | 2 << 10 | 8 << 12 | 1 << 22;
    return s;
}

TEST(StatelessFunctions, KeysAndNames)
{
    Tarn::FragmentFramebufferAccess access;
    access.writeType = {true, false, 3};  // v4f16
    access.readType = {false, true, 0};   // i32
    access.roundingModes = 0x1;
    const _TKCDrawBufferState drawBuffers = unorm8DrawBuffers();
    Tarn::TarnBlendState blend{1, 5, 0, 0, 0, 0, 0};

    const auto write = Tarn::statelessFunctionKey(drawBuffers, blend, std::nullopt, 0xF, access, 0, false);
    EXPECT_EQ(write.w, (std::array<uint32_t, 6>{512, 0, 0x1FF083, 0x5FFA00, 56692811, 0x401A01F}));
    EXPECT_EQ(Tarn::statelessFunctionName(write),
              "tkc.write_framebuffer.Unorm8.4.RGBA.vouchedNoLIBSpilling.blend(56692811).color_mask(15).v4f16.rtz(1)");

    // The read key: bit 6, the read type, no blend-side fields; the logic operation only reaches writes.
    const auto read = Tarn::statelessFunctionKey(drawBuffers, blend, 12u, 0x3, access, 0, true);
    EXPECT_EQ(read.w[5], 0x4004047u);
    EXPECT_EQ(Tarn::statelessFunctionName(read),
              "tkc.read_framebuffer.Unorm8.4.RGBA.vouchedNoLIBSpilling.blend(56692811).color_mask(3).i32.rtz(1)");
    EXPECT_FALSE(read == write);

    // Attachment 1 is not in the configuration (".null", no format); logic operation, discard, a second
    // output.
    access.discardMask = 0x2;
    access.secondOutputMask = 0x2;
    access.secondOutputType = {false, false, 1};
    blend.blendingState = 0;
    const auto other = Tarn::statelessFunctionKey(drawBuffers, blend, 12u, 0x30, access, 1, false);
    EXPECT_EQ(other.w[4], 0u);
    EXPECT_EQ(other.w[5], 0x213ACA7u);
    EXPECT_EQ(Tarn::statelessFunctionName(other),
              "tkc.write_framebuffer.Invalid.0.RGBA.vouchedNoLIBSpilling.logic_op(12).color_mask(3).v4f16.v2i16.discard.null.rtz(0)");

    // Spilling factor 4 and a fixed sample count of 4, slabs.
    Tarn::StatelessPSODynamicLibraryKey k;
    k.w = {512, 0, 0x3 | 4 << 5 | 1 << 8, 2 << 8 | 2 << 10 | 1 << 28, 0, 1 | 1 << 28};
    EXPECT_EQ(Tarn::statelessFunctionName(k),
              "tkc.write_framebuffer.Unorm8.4.RGBA.gammaCorrection.LIBSpilling.4.color_mask(0).i16.rtz(0).slabs"
              ".fixed_sample_count(4)");
}

TEST(StatelessFunctions, BlendWordDefaultsOpenCodes)
{
    EXPECT_EQ(Tarn::statelessBlendWord({1, 0, 0, 0, 0, 0, 0}), 1u | 2u << 1 | 1u << 6 | 2u << 11 | 1u << 16 | 3u << 21 | 3u << 24);
    EXPECT_EQ(Tarn::statelessBlendWord({1, 19, 18, 17, 16, 5, 4}), 0x4B08CA7u);
}

}  // namespace
}  // namespace TarnTest
