// A 256-bit value held as 32 bytes (library identities, bit-code hashes).
#pragma once

#include <array>
#include <cstdint>

using KLNUINT256_t = std::array<uint8_t, 32>;
