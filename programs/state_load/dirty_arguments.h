// Which groups of a state-load state's argument masks meet the bind points that changed since its
// program last ran: the render state loader re-emits the groups that do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Tarn {

// One flag byte per mask group, group 0 first: the direct masks, the dependency masks, the special
// masks (with the special-binding flags), and the two halves of the execute-indirect masks.
struct DirtyArguments {
    std::array<uint8_t, 5> groups{};

    bool any() const { return groups[0] | groups[1] | groups[2] | groups[3] | groups[4]; }
};
static_assert(sizeof(DirtyArguments) == 5);

// `changed` gives the changed buffer, texture and sampler bind points (bit k of word 0 is bind point
// k, of word 1 bind point 64 + k) and a fourth mask for the special-binding flags (its low 16 bits)
// and the seventh execute-indirect mask. Reads only the state's masks. All-ones masks make each flag
// say whether its group has any bit at all.
template <class State, class Mask>
[[gnu::always_inline]] inline DirtyArguments getDirtyArguments(const State& state, const Mask& m0, const Mask& m1, const Mask& m2, const Mask& m3)
{
    const auto meets = [](const auto& a, const auto& b) { return ((a[0] & b[0]) | (a[1] & b[1])) != 0; };
    const Mask lowFlags{m3[0] & 0xFFFFu, 0};
    const auto& ei = state.executeIndirectMasks;
    DirtyArguments d;
    // A kind with no changed bind point meets no mask: its masks are not read (per draw, usually one
    // kind changed). Each kind has a mask in groups 0-2 and one in each half of the execute-indirect masks.
    const auto kind = [&](const Mask& m, const auto& direct, const auto& dependency, const auto& special,
                          const auto& firstHalf, const auto& secondHalf) {
        if (!(m[0] | m[1])) return;
        d.groups[0] |= meets(direct, m);
        d.groups[1] |= meets(dependency, m);
        d.groups[2] |= meets(special, m);
        d.groups[3] |= meets(firstHalf, m);
        d.groups[4] |= meets(secondHalf, m);
    };
    kind(m0, state.bufferMask, state.bufferDependencyMask, state.specialBufferMask, ei[0], ei[3]);
    kind(m1, state.textureMask, state.textureDependencyMask, state.specialTextureMask, ei[1], ei[4]);
    kind(m2, state.samplerMask, state.samplerDependencyMask, state.specialSamplerMask, ei[2], ei[5]);
    if (m3[0] | m3[1]) {
        d.groups[2] |= meets(state.specialBindingFlags, lowFlags);
        d.groups[4] |= meets(ei[6], m3);
    }
    return d;
}

// Per kind of changed bind point, the union of every mask getDirtyArguments meets it with: [0] buffers,
// [1] textures, [2] samplers, [3] the fourth mask (the low 16 special-binding flags and the seventh
// execute-indirect mask). A change that meets no union of its kind meets no group.
template <class State>
auto argumentMaskUnions(const State& state) -> std::array<std::remove_cvref_t<decltype(state.bufferMask)>, 4>
{
    const auto& ei = state.executeIndirectMasks;
    std::array<std::remove_cvref_t<decltype(state.bufferMask)>, 4> u{};
    for (size_t w = 0; w < 2; ++w) {
        u[0][w] = state.bufferMask[w] | state.bufferDependencyMask[w] | state.specialBufferMask[w] | ei[0][w] | ei[3][w];
        u[1][w] = state.textureMask[w] | state.textureDependencyMask[w] | state.specialTextureMask[w] | ei[1][w] | ei[4][w];
        u[2][w] = state.samplerMask[w] | state.samplerDependencyMask[w] | state.specialSamplerMask[w] | ei[2][w] | ei[5][w];
        u[3][w] = ei[6][w];
    }
    u[3][0] |= state.specialBindingFlags[0] & 0xFFFFu;
    return u;
}

// Whether a change meets any of the unions (argumentMaskUnions): when not, getDirtyArguments with the
// same masks finds no group.
template <class Unions, class Mask>
[[gnu::always_inline]] inline bool meetsArgumentMaskUnions(const Unions& u, const Mask& m0, const Mask& m1, const Mask& m2,
                                                           const Mask& m3)
{
    // Per draw usually one kind changed: the unions of the others are not read.
    const auto meets = [](const auto& m, const auto& mask) { return (m[0] | m[1]) && ((mask[0] & m[0]) | (mask[1] & m[1])) != 0; };
    return meets(m0, u[0]) || meets(m1, u[1]) || meets(m2, u[2]) || meets(m3, u[3]);
}

}  // namespace Tarn
