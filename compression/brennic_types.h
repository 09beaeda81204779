// Basic types shared by every pixel format of the framebuffer-compression codec.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tarn {

// Component type of a texture's pixel format, handed to the codec by the region routines. Only the
// lossy forms look at it: types 1 and 3 are signed (coded with the top bit flipped; type 1 also folds
// its two most negative codes together), type 4 is floating point (8-bit channels always take the
// fallback form). Every other value codes as plain unsigned.
enum eTarnTextureFormatComponentType : uint32_t {
    kTarnComponentTypeUnsigned = 0,
    kTarnComponentTypeSignedFolded = 1,
    kTarnComponentTypeSigned = 3,
    kTarnComponentTypeFloat = 4,
};

// Compression footprint: 0 lossless, 1 to 3 the lossy levels.
using TarnTextureFootprint = unsigned;

namespace BrennicCompressionGen2 {

// Storage class of a pixel; 0 is one 8-bit channel.
using PixelFormat = unsigned;
// Placement of the subblocks inside a macroblock or tile.
using SubblockOrder = unsigned;

inline constexpr bool isSignedComponentType(eTarnTextureFormatComponentType ct)
{
    return ct == kTarnComponentTypeSignedFolded || ct == kTarnComponentTypeSigned;
}

// Number of significant bits of u (0 for 0).
inline constexpr unsigned unsignedWidth(uint64_t u)
{
    unsigned n = 0;
    while (u) {
        ++n;
        u >>= 1;
    }
    return n;
}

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

} // namespace BrennicCompressionGen2
} // namespace Tarn
