#include <gtest/gtest.h>

#include <cstring>

#include "isa/control_stream_tokens.h"

namespace {

template <class Record>
uint32_t word(const Record& r, size_t i)
{
    uint32_t w;
    std::memcpy(&w, r.bytes + 4 * i, 4);
    return w;
}

TEST(ControlStreamTokens, TokensMatchWordsWorkedOutByHand)
{
    // Size at bits 8-15, address bits 32-39 at 0-7; the second word is the address's low 32 bits.
    const Tarn::VDMStateUpdate update = Tarn::vdmStateUpdate(0x123456789Cull, 5);
    EXPECT_EQ(word(update, 0), 0x00000512u);
    EXPECT_EQ(word(update, 1), 0x3456789Cu);
    // Bit 31 marks the link.
    const Tarn::VDMStreamLink link = Tarn::vdmStreamLink(0xAB12345678ull);
    EXPECT_EQ(word(link, 0), 0x800000ABu);
    EXPECT_EQ(word(link, 1), 0x12345678u);
    // The restart-enable bit of the table entry is cleared.
    const Tarn::VDMDirectDraw draw = Tarn::vdmDirectDraw(0x61C50600, 3, 1, 9);
    EXPECT_EQ(word(draw, 0), 0x61C40600u);
    EXPECT_EQ(word(draw, 1), 3u);
    EXPECT_EQ(word(draw, 2), 1u);
    EXPECT_EQ(word(draw, 3), 9u);
}

}  // namespace
