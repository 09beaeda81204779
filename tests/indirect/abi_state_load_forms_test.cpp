// The two ABI forms of the state-load program with a continuation: the fixed tail of ABI 0 comes before
// the branch and is not padded; the plain form branches right after its loads.
#include <gtest/gtest.h>

#include <vector>

#include "indirect/indirect_execution_state_load.h"

namespace {

using Tarn::IndirectExecutionCommonGen4;

std::vector<uint8_t> emit(IndirectExecutionCommonGen4::ABI abi, uint64_t a1, uint64_t continuation)
{
    std::vector<uint8_t> out(IndirectExecutionCommonGen4::kMaxProgramBytes + 16, 0xEE);
    const size_t n = IndirectExecutionCommonGen4::emitABIStateLoadProgram(abi, out.data(), a1, 0, 0, 0, 0, 0, nullptr, continuation);
    EXPECT_EQ(out[n], 0xEE) << "wrote past its length";
    out.resize(n);
    return out;
}

TEST(AbiStateLoadForms, TheTailOfAbiZeroPrecedesTheBranch)
{
    constexpr uint64_t kContinuation = 0x0000001000004000ull;
    // Address 1 = 0x20: registers 12 and 14, two short loads.
    const std::vector<uint8_t> plain = emit(1, 0x20, kContinuation);
    const std::vector<uint8_t> abi0 = emit(0, 0x20, kContinuation);
    const std::vector<uint8_t> loads = {0x64, 0x20, 0x74, 0x00};
    ASSERT_EQ(plain.size(), loads.size() + 10);
    ASSERT_EQ(abi0.size(), loads.size() + 30 + 10);
    EXPECT_EQ(std::vector<uint8_t>(plain.begin(), plain.begin() + 4), loads);
    EXPECT_EQ(std::vector<uint8_t>(abi0.begin(), abi0.begin() + 4), loads);
    const std::vector<uint8_t> tail = {0xa4, 0x81, 0x01, 0x02, 0x20, 0x00, 0xa0, 0x0a, 0xb4, 0x00,
                                       0xb4, 0x82, 0x01, 0x08, 0x20, 0x00, 0xa0, 0x0a, 0x27, 0x04,
                                       0x04, 0x0a, 0x30, 0x00, 0xa4, 0x12, 0xbe, 0x00, 0x00, 0x0e};
    EXPECT_EQ(std::vector<uint8_t>(abi0.begin() + 4, abi0.begin() + 34), tail);
    // The same branch ends both forms.
    EXPECT_EQ(std::vector<uint8_t>(abi0.end() - 10, abi0.end()), std::vector<uint8_t>(plain.end() - 10, plain.end()));
}

}  // namespace
