// The compressed region dispatch: which region routine (an instance of Texture::processCompressedRegion2D for one
// codec instance, direction and memory order) serves a region copy of a framebuffer-compressed texture.
//
// The choice is made once per call from the texture's pixel format, memory order, compressed tile width, footprint
// byte, sample count and codec configuration. A texture state that no routine serves is refused and the copy is
// reported, never skipped in silence:
//   - 3D and multisample textures in the interchange tiling (the routines there are single-plane, single-sample);
//   - a lossy footprint in memory order 1, and footprint 2 outside the interchange tiling (no routine exists);
//   - formats without a class on the chosen path, the table's open cells included;
//   - an interchange layout whose tile or slot is not the routine's (the routine would step over the wrong bytes);
//   - a combination whose codec instance does not exist.
// Routines come from the codecs' instance lists (texture_access/compressed_region_routines.h): an instance added to a
// codec's list is served here without a change to the dispatch.
#pragma once

#include <cstdint>

#include "texture/texture_types.h"

namespace Tarn {

class Texture;

// The five codec configurations: 0 lossless, 1 to 3 the lossy footprints, 4 lossless with the raw-writing variant.
// Only byte 0 bit 3 and byte 1 (the footprint byte) of the settings are read.
uint32_t getCompressionCodecConfig(uint64_t compressionSettings);

enum class CompressedRegionPath : uint8_t { Interchange32, InterchangeOther, Footprint3, Footprint1, Lossless };
inline constexpr int kNoCodecPixelFormat = -1;

// The codec pixel class (0 to 20) that serves a pixel format on a path, or kNoCodecPixelFormat. 255 and 260 are looked
// up as 252.
int codecPixelFormatFor(uint64_t pixelFormat, CompressedRegionPath path);

// The seven values that fix a region routine, less the direction.
struct CompressedRegionRoutineKey {
    uint8_t codecPixelFormat = 0;
    uint8_t samples = 0;
    uint8_t flag = 0;
    uint8_t subblockOrder = 0;
    uint8_t footprint = 0;
    uint8_t memoryOrder = 0;
    friend constexpr bool operator==(const CompressedRegionRoutineKey&, const CompressedRegionRoutineKey&) = default;
};

using CompressedRegionRoutineFn = void (*)(const Texture& texture, void* target, const void* source, void* metadata,
                                           uint32_t levelWidth, uint32_t levelHeight, uint32_t x, uint32_t y,
                                           uint32_t width, uint32_t height, uint64_t bytesPerRow, uint32_t mipmapLevel);

struct CompressedRegionRoutine {
    CompressedRegionRoutineKey key;
    uint32_t macroblockWidth, macroblockHeight, slotBytes;
    CompressedRegionRoutineFn write, read;
};

// Why a texture state has no routine.
enum class CompressedRegionRefusal : uint8_t {
    None,
    NotCompressed,            // memory order 0
    InterchangeVolume,        // 3D texture in the interchange tiling
    InterchangeMultisample,   // more than one sample in the interchange tiling
    SampleCount,              // not 1, 2, 4 or 8
    LossyTwiddled,            // footprint 1 or 3 in memory order 1
    Footprint2,               // footprint 2 outside the interchange tiling
    NoClass,                  // the format has no class on the path
    NoInstance,               // the codec has no such instance
    InterchangeGeometry,      // the layout's tile or slot is not the routine's
};

struct CompressedRegionChoice {
    CompressedRegionRefusal refusal = CompressedRegionRefusal::None;
    CompressedRegionPath path = CompressedRegionPath::Lossless;
    CompressedRegionRoutineKey key;
    const CompressedRegionRoutine* routine = nullptr; // set when served
    bool served() const { return routine != nullptr; }
};

// The routine for region copies of the texture: of one slice (volume false) or of the depth planes of a 3D texture.
CompressedRegionChoice chooseCompressedRegionRoutine(const Texture& texture, bool volume);

// The routine of a key, or null.
const CompressedRegionRoutine* findCompressedRegionRoutine(const CompressedRegionRoutineKey& key);

} // namespace Tarn
