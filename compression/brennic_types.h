// Basic types shared by every pixel format of the framebuffer-compression codec.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "texture/texture_format.h"
#include "texture/texture_types.h"

namespace Tarn {

// The codec takes the texture's component type (texture/texture_format.h) and footprint
// (texture/texture_types.h). Only the lossy forms look at the component type: SNorm and SInt are
// coded with the top bit flipped (SNorm also folds its two most negative codes together), Float
// always takes the fallback form for 8- to 12-bit channels, and every other type codes as plain unsigned.

namespace BrennicCompressionGen2 {

// Storage class of a pixel; 0 is one 8-bit channel.
using PixelFormat = unsigned;
// Placement of the subblocks inside a macroblock or tile.
using SubblockOrder = unsigned;

inline constexpr bool isSignedComponentType(eTarnTextureFormatComponentType ct)
{
    return ct == kTarnComponentSNorm || ct == kTarnComponentSInt;
}

// Number of significant bits of u (0 for 0).
inline constexpr unsigned unsignedWidth(uint64_t u) { return static_cast<unsigned>(std::bit_width(u)); }

// Bits of the shortest two's complement form of v (0 for 0, 1 for -1, 2 for 1).
inline constexpr unsigned signedWidth(int32_t v)
{
    if (v == 0) return 0;
    uint32_t folded = static_cast<uint32_t>(v ^ (v >> 31));
    return 1 + unsignedWidth(folded);
}

// Low `bits` of v read as a two's complement number (0 for a width of 0).
inline constexpr int32_t signExtend(uint32_t v, unsigned bits)
{
    if (bits == 0) return 0;
    if (bits >= 32) return static_cast<int32_t>(v);
    uint32_t m = 1u << (bits - 1);
    v &= (1u << bits) - 1;
    return static_cast<int32_t>((v ^ m) - m);
}

// Low `bits` of v read as a two's complement number, for 1 <= bits <= 32: no branch.
inline constexpr int32_t signExtendNonZero(uint32_t v, unsigned bits)
{
    return static_cast<int32_t>(v << (32 - bits)) >> (32 - bits);
}

// The low `bits` bits set, for 0 <= bits <= 32.
inline constexpr uint32_t lowMask(unsigned bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

} // namespace BrennicCompressionGen2
} // namespace Tarn
