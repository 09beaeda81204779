/*
 * Checks how getDirtyArguments pairs the four changed-bind-point masks with a state's own masks.
 * Each case starts from empty state masks, sets the few it is about, passes m0 to m3, and compares
 * the result's raw bytes with one expected word, so a group raised by mistake fails as surely as a
 * missing one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "programs/state_load/dirty_arguments.h"
#include "programs/state_load/program_variant_esl_state.h"  // ArgumentMask128

namespace TarnTest {
namespace {

using Mask = Tarn::ArgumentMask128;

// The masks of a state-load state, as the dirty-argument test reads them.
struct Masks {
    // The empty initialisers matter: a case sets just the masks it tests, and the rest can meet
    // nothing.
    Mask bufferMask{}, textureMask{}, samplerMask{};
    Mask bufferDependencyMask{}, textureDependencyMask{}, samplerDependencyMask{};
    Mask specialBufferMask{}, specialTextureMask{}, specialSamplerMask{}, specialBindingFlags{};
    std::array<Mask, 8> executeIndirectMasks{};
};

uint64_t bytesOf(const Tarn::DirtyArguments& d)
{
    // Zeroed first because the copy fills only sizeof d bytes, which must not exceed eight. On a
    // little-endian machine byte g of the result is then group g.
    uint64_t v = 0;
    std::memcpy(&v, &d, sizeof d);
    return v;
}

TEST(DirtyArguments, EachGroupMeetsItsOwnMasks)
{
    // A mask is two 64-bit words, low word first, so {0, 1} is bit 64.
    constexpr Mask kNone{}, kBit0{1, 0}, kBit64{0, 1}, kAll{~0ull, ~0ull};
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below cannot capture.
        void (*set)(Masks&);
        Mask m0, m1, m2, m3;
        uint64_t groups;  // byte g: group g
    };
    const Case cases[] = {
        {"no changed bind points", [](Masks& m) { m.bufferMask = m.specialBindingFlags = {~0ull, ~0ull}; }, kNone,
         kNone, kNone, kNone, 0},
        {"special-binding flag 0", [](Masks& m) { m.specialBindingFlags = {1, 0}; }, kNone, kNone, kNone, kBit0,
         0x0000010000},
        {"seventh execute-indirect mask", [](Masks& m) { m.executeIndirectMasks[6] = {1, 0}; }, kNone, kNone, kNone,
         kBit0, 0x0100000000},
        // The fourth mask never reaches the direct, dependency or first execute-indirect masks.
        {"fourth mask elsewhere", [](Masks& m) {
             // Every bit is set on both sides, so only the pairing of masks can keep the result at
             // zero.
             m.bufferMask = m.textureDependencyMask = m.executeIndirectMasks[0] = {~0ull, ~0ull};
         }, kNone, kNone, kNone, kAll, 0},
        // Only the low 16 bits of the fourth mask meet the special-binding flags.
        {"special flag above bit 15", [](Masks& m) { m.specialBindingFlags = {1ull << 16, 0}; }, kNone, kNone, kNone,
         kAll, 0},
        {"texture 64 in the dependency mask only", [](Masks& m) { m.textureDependencyMask = {0, 1}; }, kNone, kBit64,
         kNone, kNone, 0x0000000100},
        {"sampler in the second execute-indirect half", [](Masks& m) { m.executeIndirectMasks[5] = {0, 1}; }, kNone,
         kNone, kBit64, kNone, 0x0100000000},
        {"eighth execute-indirect mask takes no part", [](Masks& m) { m.executeIndirectMasks[7] = {~0ull, ~0ull}; }, kAll,
         kAll, kAll, kAll, 0},
        {"buffer 0 in the direct and special masks", [](Masks& m) { m.bufferMask = m.specialBufferMask = {1, 0}; }, kBit0,
         kNone, kNone, kNone, 0x0000010001},
        {"every group", [](Masks& m) {
             // Entries 2 and 3 straddle the two execute-indirect halves and so fill bytes 3 and 4.
             // Using bit 64 alone shows that the high words are compared in every group.
             m.samplerMask = m.bufferDependencyMask = m.specialTextureMask = m.executeIndirectMasks[2] =
                 m.executeIndirectMasks[3] = {0, 1};
         }, kAll, kAll, kAll, kNone, 0x0101010101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so no bits carry over from the one before.
        Masks m;
        c.set(m);
        const Tarn::DirtyArguments d = Tarn::getDirtyArguments(m, c.m0, c.m1, c.m2, c.m3);
        EXPECT_EQ(bytesOf(d), c.groups);
        EXPECT_EQ(d.any(), c.groups != 0);
    }
}

}  // namespace
}  // namespace TarnTest
