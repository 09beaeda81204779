/*
 * Checks the bit-packed state words and the records built from them. checkLayout walks a type's
 * own field table, so it proves that fields round-trip and do not overlap, but not that they sit
 * at the right bits. The worked examples and the record test supply that with fixed numbers for
 * chosen fields and byte offsets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "programs/driver_program_keys.h"
#include "programs/geometry_program_keys.h"
#include "programs/tkc_context_state.h"

namespace {

// Xorshift generator that advances the caller's state. The state must not start at zero, because
// zero maps to itself and every value would then be 0.
uint64_t nextPattern(uint64_t& s)
{
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Every field of a word type: all ones lands exactly on its mask; random values for all fields decode
// back by name; setting one field leaves the others.
template <class T>
void checkLayout()
{
    using W = typename T::Word;
    for (const auto& f : T::fieldTable()) {
        SCOPED_TRACE(f.name);
        T word{};
        // Passing more bits than the field holds checks that set cuts the value to the field's
        // width and spills nothing into neighbours.
        word.set(f, ~uint64_t(0));
        EXPECT_EQ(word.key, f.mask());
        // Only the field just set may read back nonzero, as its largest value; a second nonzero
        // field would mean two masks overlap.
        for (const auto& v : word.decode()) EXPECT_EQ(v.value, std::string(v.name) == f.name ? f.get(f.mask()) : 0u) << v.name;
    }
    // The fixed seed gives each layout the same sequence in every run, so a failure can be
    // repeated.
    uint64_t seed = 0x243F6A8885A308D3ull;
    for (int round = 0; round < 16; ++round) {
        T word{};
        std::vector<W> expected;
        for (const auto& f : T::fieldTable()) {
            // Shifting the random value to the field's offset and reading it back with get trims
            // it to the field's width, so expected holds what decode must return.
            expected.push_back(f.get(static_cast<W>(nextPattern(seed)) << f.offset));
            word.set(f, expected.back());
        }
        auto decoded = word.decode();
        // Stops here on a size mismatch, since the loops below index expected by decode's
        // position.
        ASSERT_EQ(decoded.size(), expected.size());
        for (size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(decoded[i].value, expected[i]) << decoded[i].name;
        // Rewriting one field in place keeps its neighbours.
        const auto& middle = T::fieldTable()[T::fieldTable().size() / 2];
        // The field held a random value, so this also checks that set clears old bits instead of
        // only OR-ing new ones in.
        word.set(middle, 0);
        decoded = word.decode();
        for (size_t i = 0; i < decoded.size(); ++i)
            EXPECT_EQ(decoded[i].value, decoded[i].name == middle.name ? 0 : expected[i]) << decoded[i].name;
    }
}

struct LayoutCase {
    const char* name;
    // Each checkLayout instantiation has this same signature, which lets unrelated word types
    // share one table.
    void (*check)();
};

TEST(TKCContextState, EveryWordLayoutRoundTripsByFieldName)
{
    const LayoutCase cases[] = {
        {"_TKCCommonContextStateSorrel", checkLayout<_TKCCommonContextStateSorrel>},
        {"_TKCPCFStateSorrel", checkLayout<_TKCPCFStateSorrel>},
        {"vertex flags", checkLayout<_TKCVertexContextStateSorrel::Flags>},
        {"mesh flags", checkLayout<_TKCMeshContextStateSorrel::Flags>},
        {"object flags", checkLayout<_TKCObjectContextStateSorrel::Flags>},
        {"compute flags", checkLayout<_TKCComputeStateSorrel::Flags>},
        {"_TKCFragmentState", checkLayout<_TKCFragmentState>},
        {"_TKCColorMaskState", checkLayout<_TKCColorMaskState>},
        {"_TKCBlendState", checkLayout<_TKCBlendState>},
        {"_TKCLogicalToPhysicalRemap", checkLayout<_TKCLogicalToPhysicalRemap>},
        {"fragment flags", checkLayout<_TKCFragmentContextStateSorrel::Flags>},
        {"TKCDrawBuffer", checkLayout<TKCDrawBuffer>},
        {"_TKCDrawBufferStateInternal", checkLayout<_TKCDrawBufferStateInternal>},
        {"tile flags", checkLayout<_TKCTileState::Flags>},
        {"geometry shared flags", checkLayout<Tarn::GeometrySharedKeyFlags>},
        {"BVH builder word", checkLayout<Tarn::BVHBuilderKernelWord>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(TKCContextState, WorkedExamples)
{
    _TKCVertexContextStateSorrel vertex{};
    vertex.flags.set(_TKCVertexContextStateSorrel::Flags::max_vertex_amplification_count, 1);
    // Value 1 reads back as 0x4000, so the field starts at bit 14 of the word at byte 16.
    uint64_t last8;
    std::memcpy(&last8, reinterpret_cast<const uint8_t*>(&vertex) + 16, 8);
    EXPECT_EQ(last8, 0x4000u);

    _TKCCommonContextStateSorrel common{};
    common.set(_TKCCommonContextStateSorrel::maxTempRegisters, 65535);
    // 65535 fills bits 10 to 25: 0xFFFF << 10 is 0x03FFFC00.
    EXPECT_EQ(common.key, 0x03FFFC00u);
    EXPECT_EQ(common.get(_TKCCommonContextStateSorrel::debugInfoEnabled), 0u);

    _TKCDrawBufferStateInternal state{};
    state.set(_TKCDrawBufferStateInternal::enabledBits, 0x05);
    state.set(_TKCDrawBufferStateInternal::sampleCountPOT, 2);
    // 0x05 fills the low bits and 2 lands at bit 8: 0x05 | (2 << 8) = 0x205.
    EXPECT_EQ(state.key, 0x00000205u);
}

// The words of the multi-word records sit at their byte offsets.
TEST(TKCContextState, RecordWordsSitAtTheirOffsets)
{
    _TKCFragmentContextStateSorrel f{};
    f.fragmentState.key = 0x11111111;
    // Wider than 32 bits on purpose: it must show up as 0x22222222 in word 2 and 0x22 in word 3,
    // while word 1 stays zero.
    f.colorMaskState.key = 0x2222222222;
    f.mutableBuffers = 0x33333333;
    // Setting the last entry pins the array's extent: entry 7 at word 13 puts entry 0 at word 6.
    f.blendState[7].key = 0x44444444;
    f.pcf.key = 0x55555555;
    f.common.key = 0x66666666;
    // Nibble i of the identity value holds i, hence 0x76543210.
    f.remap.key = _TKCLogicalToPhysicalRemap::identity;
    f.flags.key = 0x77777777;
    uint32_t w[18];
    std::memcpy(w, &f, sizeof w);
    const uint32_t expected[18] = {0x11111111, 0, 0x22222222, 0x22, 0x33333333, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0x44444444, 0x55555555, 0x66666666, 0x76543210, 0x77777777};
    for (int i = 0; i < 18; ++i) EXPECT_EQ(w[i], expected[i]) << "word " << i;

    _TKCMeshContextStateSorrel m{};
    // Bit 30 falls in word 0 and word 1 stays zero, so the small distinct values that follow start
    // at word 2 and a swapped pair would be noticed.
    m.mutableBuffers = 1ull << 30;
    m.pcf.key = 2;
    m.common.key = 3;
    m.flags.key = 4;
    m.maxTotalThreadsPerThreadgroup = 5;
    m.payloadMemoryLength = 6;
    uint32_t mw[8];
    std::memcpy(mw, &m, sizeof mw);
    const uint32_t mexpected[8] = {1u << 30, 0, 2, 3, 4, 5, 6, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(mw[i], mexpected[i]) << "word " << i;
}

}  // namespace
