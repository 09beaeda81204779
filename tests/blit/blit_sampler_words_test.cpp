// The hardware words of the blits' own samplers, by hand.
#include <gtest/gtest.h>

#include <cstdint>

#include "blit/tarna_blit_downsample.h"
#include "blit/tarna_blit_render_blits.h"
#include "blit/tarna_blit_texture_cdm.h"
#include "blit/tarna_kernel_blit_context.h"

namespace {

// Every word has level-of-detail maximum 960 at bit 10 (0xF0000) and, with the default reduction, a
// weighted average (bit 42) with compare value 6 at bit 39 (0x700 in the high word). Linear magnification
// is bit 23, linear minification bit 25, nearest mip filtering 1 and linear 2 at bit 27 (normalized
// coordinates only), and pixel coordinates set bit 38.
TEST(BlitSamplerWords, EachBlitsSamplerWord)
{
    struct Row {
        const char* name;
        uint64_t word;
        uint64_t expected;
    };
    const Row rows[] = {
        {"downsample: normalized, linear, linear mips", Tarn::downsampleSamplerWord(), 0x00000700128F0000ull},
        {"render blit, nearest: normalized, nearest mips", Tarn::renderBlitSamplerWord(false), 0x00000700080F0000ull},
        {"render blit, filtered", Tarn::renderBlitSamplerWord(true), 0x000007000A8F0000ull},
        {"compute texture blit, nearest: pixel coordinates", Tarn::blitCDMSamplerWord(false), 0x00000740000F0000ull},
        {"compute texture blit, filtered", Tarn::blitCDMSamplerWord(true), 0x00000740028F0000ull},
        {"kernel blit, linear", Tarn::kernelBlitLinearSamplerWord(), 0x00000740028F0000ull},
    };
    for (const Row& row : rows) EXPECT_EQ(row.word, row.expected) << row.name;
}

}  // namespace
