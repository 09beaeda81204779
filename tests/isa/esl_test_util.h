#pragma once
// Helpers of the state-load program tests: programs read back as listings and as code units.
#include <gtest/gtest.h>

#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "isa/esl_state_load_encoder.h"
#include "isa/quill_codec.h"
#include "isa/quill_disassembler.h"

namespace Tarn::EslTest {

// One "<offset>: <instruction>" line per instruction.
inline std::vector<std::string> listing(std::span<const uint8_t> code)
{
    std::vector<std::string> lines;
    std::istringstream in(QuillDisassembler::disassemble(code.data(), code.size()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::vector<std::string> listing(const ESLStateLoadEncoderGen2& e) { return listing(e.program()); }

// `count` code units at byte `offset`.
inline std::vector<uint16_t> unitsAt(std::span<const uint8_t> code, size_t offset, size_t count)
{
    std::vector<uint16_t> units(count);
    if (offset + 2 * count > code.size()) {
        ADD_FAILURE() << "units " << offset << "+" << 2 * count << " beyond " << code.size() << " bytes";
        return {};
    }
    QuillCodec::loadUnits(code.data() + offset, count, units.data());
    return units;
}

inline std::vector<uint16_t> unitsAt(const ESLStateLoadEncoderGen2& e, size_t offset, size_t count)
{
    return unitsAt(e.program(), offset, count);
}

// Expects `got` to hold `want` as its lines from `first` on, naming the first line that differs.
inline void expectLines(const std::vector<std::string>& got, size_t first, const std::vector<std::string>& want)
{
    ASSERT_GE(got.size(), first + want.size()) << "listing too short";
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[first + i], want[i]) << "instruction " << first + i;
}

}  // namespace Tarn::EslTest
