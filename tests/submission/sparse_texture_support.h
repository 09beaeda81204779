// Layout facts of tier-1 sparse textures built by the texture core (kept apart from the queue's headers).
#pragma once

#include <cstdint>

#include "submission/tarna_sparse_texture_facts.h"

namespace TarnTest {

// An RGBA8 2D texture of tier 1 whose requested sparse page has `pageBytes` bytes; `tier` is its sparse
// tier as the core decided it.
Tarn::TarnSparseTextureFacts sparseTextureFacts(uint32_t width, uint32_t height, uint32_t mips, uint64_t pageBytes,
                                                uint64_t* tier);

}  // namespace TarnTest
