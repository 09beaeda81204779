// The ABI state-load program of indirect commands, byte for byte.
#include <gtest/gtest.h>

#include <vector>

#include "indirect/indirect_execution_state_load.h"

namespace {

using Tarn::IndirectExecutionCommonGen4;

// Fills a buffer 16 bytes longer than the largest program with 0xEE, so the byte just after the
// returned length shows whether the emitter ran on. The result is then cut to that length, which
// lets tests compare whole programs. A null record pointer leaves SPECLM out.
std::vector<uint8_t> emit(IndirectExecutionCommonGen4::ABI abi, std::array<uint64_t, 6> a, bool speclm, uint64_t continuation)
{
    std::vector<uint8_t> out(IndirectExecutionCommonGen4::kMaxProgramBytes + 16, 0xEE);
    const auto record = Tarn::TarnQuillInstruction_SPECLM_0::templateRecord();
    const size_t n = IndirectExecutionCommonGen4::emitABIStateLoadProgram(abi, out.data(), a[0], a[1], a[2], a[3], a[4], a[5],
                                                                          speclm ? &record : nullptr, continuation);
    EXPECT_EQ(out[n], 0xEE) << "wrote past its length";
    out.resize(n);
    return out;
}

constexpr uint64_t kNone = IndirectExecutionCommonGen4::kNoContinuation;

// The fourth address is split into 32-bit halves: 0x0000001000002000 gives 0x2000 for register 8
// and 0x10 for register 10. The loads take 8 and 2 bytes, and the return takes the last 8 of the
// 18.
TEST(StateLoadProgram, PlainFormEndsInConditionalReturn)
{
    // Address 4 only: register 8 = 0x2000 (long form), register 10 = 0x10 (short form), return.
    const std::vector<uint8_t> want = {0x4c, 0x80, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x54, 0x10,
                                       0x27, 0x00, 0x04, 0x00, 0x20, 0x00, 0xa5, 0x02};
    EXPECT_EQ(emit(1, {0, 0, 0, 0x0000001000002000ull, 0, 0}, false, kNone), want);
}

TEST(StateLoadProgram, ImmediateFormsFollowTheValue)
{
    // Address 2's pair is registers 4 and 6; address 1's 12 and 14.
    const std::vector<uint8_t> small = emit(1, {0x7f, 0, 0, 0, 0, 0}, false, kNone);
    ASSERT_GE(small.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(small.begin(), small.begin() + 4), (std::vector<uint8_t>{0x64, 0x7f, 0x74, 0x00}));
    // 0x8000000000 has 0x80 as its upper half, one more than the 0x7f that still took the two-byte
    // form above, so the two cases pin the boundary from both sides.
    const std::vector<uint8_t> wide = emit(1, {0, 0, 0, 0x8000000000ull, 0, 0}, false, kNone);
    // Register 8 = 0 (short), register 10 = 0x80 (long form).
    EXPECT_EQ(std::vector<uint8_t>(wide.begin(), wide.begin() + 10),
              (std::vector<uint8_t>{0x44, 0x00, 0x5c, 0x80, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00}));
}

TEST(StateLoadProgram, AbiZeroIsPaddedToTheBranchOffset)
{
    struct Case {
        std::array<uint64_t, 6> a;
        bool speclm;
        size_t length;
    };
    // The lengths add up from 38 bytes common to the cases, 20 for each non-zero address and 8 for
    // SPECLM. The fourth case is 38 + 4 * 20 + 8 = 126.
    const Case cases[] = {
        {{0x1000, 0, 0, 0, 0, 0}, false, 58},
        {{0x1000, 0x2000, 0x3000, 0, 0, 0}, false, 98},
        {{0x1000, 0x2000, 0x3000, 0, 0, 0}, true, 106},
        {{0x1000, 0x2000, 0x3000, 0, 0, 0x4000}, true, 126},
        {{0, 0x2000, 0x3000, 0, 0, 0}, true, 86},
    };
    const uint8_t tailStart[] = {0xa4, 0x81, 0x01, 0x02, 0x20, 0x00, 0xa0, 0x0a};
    for (const Case& c : cases) {
        const std::vector<uint8_t> p = emit(0, c.a, c.speclm, kNone);
        ASSERT_EQ(p.size(), c.length);
        EXPECT_EQ(p[p.size() - 2], 0x06);
        EXPECT_EQ(p[p.size() - 1], 0x00);
        // The tail follows the loads: find its first instruction.
        EXPECT_NE(std::search(p.begin(), p.end(), std::begin(tailStart), std::end(tailStart)), p.end());
    }
}

TEST(StateLoadProgram, ContinuationIsABranchToItsLow48Bits)
{
    const std::vector<uint8_t> a = emit(1, {0, 0, 0, 0x40, 0, 0}, false, 0xABCD000012345680ull);
    const std::vector<uint8_t> b = emit(1, {0, 0, 0, 0x40, 0, 0}, false, 0x0000000012345680ull);
    // Both halves of 0x40 load in short form, 2 + 2 bytes, and the branch takes the other 10.
    ASSERT_EQ(a.size(), 4u + 10u);
    EXPECT_EQ(a, b);
    // A target that differs within the low 48 bits must change the bytes; otherwise the equality
    // above would also hold for an emitter that dropped the target.
    const std::vector<uint8_t> c = emit(1, {0, 0, 0, 0x40, 0, 0}, false, 0x0000000012345700ull);
    EXPECT_NE(a, c);
}

}  // namespace
