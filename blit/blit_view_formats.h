// The raw-copy formats through which blits read and write textures: for a texture's bytes per block,
// sample count, pixel format and plane and the way its format may be reinterpreted, the pixel format of
// the temporary view, the format code of the blit programs and how many view texels stand for one texel
// of the texture. Both blit engines choose the same view and multiplier; their program codes differ.
#pragma once

#include <cstdint>

namespace Tarn {

// How a texture's pixel format is reinterpreted for a blit.
enum class BlitFormatAliasType : uint32_t {
    // No compressed level on either side: an unsigned-integer format of the same bytes per pixel.
    Unsigned = 0,
    // Compression metadata on either side: an unsigned-integer format of the same channel layout.
    ChannelLayout = 1,
    // A lossy-compressed level: the pixel format itself where the hardware reads it raw, else as
    // ChannelLayout.
    Lossy = 2,
};

enum class BlitEngine : uint32_t { Hardware, Kernel };

struct BlitViewFormat {
    uint64_t pixelFormat;  // of the view
    uint32_t code;         // blit texture-format code of the engine's programs
    uint32_t multiplier;   // view texels per texel of the texture
    // The code in the low half and the multiplier in the high half.
    uint64_t word() const { return uint64_t{code} | (uint64_t{multiplier} << 32); }
    friend bool operator==(const BlitViewFormat&, const BlitViewFormat&) = default;
};

// `bytesPerBlock` is the plane's; `wide` chooses four 32-bit channels over four 16-bit ones for 32-byte
// pixels of alias type Unsigned and changes nothing else. A format or size no table names gives view
// format 13, multiplier 1 and code 0.
BlitViewFormat blitTextureViewFormat(BlitEngine engine, uint32_t bytesPerBlock, uint32_t sampleCount,
                                     uint64_t pixelFormat, uint32_t plane, BlitFormatAliasType aliasType, bool wide);

namespace BlitUtil {
// The kernel engine's choice.
inline BlitViewFormat getTextureViewFormat(uint32_t bytesPerBlock, uint32_t sampleCount, uint64_t pixelFormat,
                                           uint32_t plane, BlitFormatAliasType aliasType, bool wide)
{
    return blitTextureViewFormat(BlitEngine::Kernel, bytesPerBlock, sampleCount, pixelFormat, plane, aliasType, wide);
}
}  // namespace BlitUtil

}  // namespace Tarn
