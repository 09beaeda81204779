// The vertex side's shader-core spill sizing, shared by the render pipeline and the driver's vertex
// programs: page directories (64 KiB units), private memory (4 KiB pages) and the pages an ideal
// allocation needs, from a program's register bytes and the device's spill constants.
#pragma once

#include <array>
#include <cstdint>

namespace Tarn {

class SpillInfoGen4;

// Five page-directory counts, the minimum and the ideal private pages (non-ray-tracing), the ideal
// pages required.
using SpillParamsVertex = std::array<uint32_t, 8>;

// `temporaryBytes` and `interfaceBytes` are a program's per-thread register bytes for 32 threads; the
// fixed per-thread state is added to the first.
SpillParamsVertex computeVertexSpillParams(const SpillInfoGen4& spill, uint32_t temporaryBytes,
                                           uint32_t interfaceBytes);

}  // namespace Tarn
