// The shader-core spill sizing shared by the render pipeline and the driver's vertex and fragment
// programs: page directories (64 KiB units), private memory (4 KiB pages) and the pages an ideal
// allocation needs, from a program's register bytes and, for the vertex side, the device's spill
// constants.
#pragma once

#include <array>
#include <cstdint>

namespace Tarn {

class SpillInfoGen4;

// Five page-directory counts, the minimum and the ideal private pages (non-ray-tracing), the ideal
// pages required.
using SpillParamsVertex = std::array<uint32_t, 8>;
// The typical clique-and-coefficient pages, the minimal clique, clique-translation and coefficient
// pages, the minimal register and interface page directories.
using SpillParamsFragment = std::array<uint32_t, 6>;

// `temporaryBytes` and `interfaceBytes` are a program's per-thread register bytes for 32 threads; the
// fixed per-thread state is added to the first.
SpillParamsVertex computeVertexSpillParams(const SpillInfoGen4& spill, uint32_t temporaryBytes,
                                           uint32_t interfaceBytes);
// The fragment side from the same register bytes; `scratchBlockCount` (0 for programs without
// scratch) adds the scratch blocks' pages.
SpillParamsFragment computeFragmentSpillParams(uint32_t temporaryBytes, uint32_t interfaceBytes,
                                               uint32_t scratchBlockCount = 0);

// The register bytes a driver program is sized by: 32 threads of the larger of its spill bytes and its
// thread-invariant spills, 32 threads of its interface bytes. Products past 32 bits keep the largest
// 32-bit value rather than wrapping to a small size.
struct SpillRegisterBytes {
    uint32_t temporary = 0;
    uint32_t interface = 0;
};
SpillRegisterBytes driverProgramSpillRegisterBytes(uint32_t spillBytes, uint32_t threadInvariantSpills,
                                                   uint32_t interfaceBytes);

}  // namespace Tarn
