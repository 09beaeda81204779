// The draw-buffer record of a pipeline's colour attachments, pinned as raw words.
#include <gtest/gtest.h>

#include "render/framebuffer_compiler_config.h"
#include "render/specializable_render_pipeline_state.h"

namespace {

using namespace Tarn;

constexpr uint64_t kRGBA8 = 70;

// Attachments with the given formats (0 absent, 263 open); every other value specified.
FramebufferCompilerConfigGen3 built(std::initializer_list<uint64_t> formats, unsigned explicitLength = 0,
                                    uint32_t statelessOverride = 0, uint32_t lateBound = 0)
{
    SpecializableRenderPipelineState state;
    unsigned i = 0;
    for (uint64_t f : formats) state.colorPixelFormats[i++] = f;
    state.rasterSampleCount = state.colorSampleCount = 1;
    FramebufferCompilerConfigGen3 c;
    c.initialize(state, statelessOverride, lateBound);
    c.buildDrawBufferState(explicitLength, false);
    return c;
}

TEST(FramebufferCompilerConfig, DrawBufferWords)
{
    // Four 4-byte attachments at offsets 0, 4, 8, 12; 16 bytes; spilling known off.
    auto four = built({kRGBA8, kRGBA8, kRGBA8, kRGBA8});
    EXPECT_EQ(four.drawBufferState.encoded[0].key, 0x00100083u);
    EXPECT_EQ(four.drawBufferState.encoded[3].key, 0x0010C083u);
    EXPECT_EQ(four.drawBufferState.state.key, 0x0041000Fu);
    EXPECT_EQ(four.imageblockSampleLength, 16u);

    EXPECT_EQ(built({kRGBA8}, 100).imageblockSampleLength, 104u);

    // An open format at attachment 1: no format (23), 16 bytes at 4 but offset undetermined from there on.
    auto open = built({kRGBA8, 263, kRGBA8});
    EXPECT_EQ(open.drawBufferState.encoded[1].key, 0x001FF017u);
    EXPECT_EQ(open.drawBufferState.encoded[2].key, 0x001FF083u);
    EXPECT_EQ(open.drawBufferState.state.key & 0x1FF000, 0x1FF000u);

    // Late-bound formats: every offset undetermined.
    auto late = built({kRGBA8}, 0, 0, 1);
    EXPECT_EQ(late.drawBufferState.encoded[0].key, 0x001FF083u);
    EXPECT_EQ(late.drawBufferState.state.key, 0x005FF001u);
}

}  // namespace
