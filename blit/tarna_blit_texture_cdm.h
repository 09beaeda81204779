// Texture-region compute blits: one dispatch of a blit compute program over a 2D region of a texture
// level or of linear memory, with a source texture, a linear source or a fill value. This header holds
// what such a dispatch is made of, computed without encoding anything: the destination tile the work is
// aligned to, the dispatch extent and its partial-tile offsets, the threadgroup and image block, the
// program's operation word and draw-buffer block, the argument table (placed image descriptors and the
// sampler) and the driver table. The dispatch itself is `BlitDispatchContext::blitCDM`.
#pragma once

#include <cstdint>

#include "blit/blit_driver_table_dispatch.h"
#include "blit/blit_region.h"
#include "blit/tarna_blit_compute_blits.h"
#include "blit/tarna_blit_overlap_tracker.h"
#include "programs/tkc_context_state.h"

namespace Tarn {

namespace HAL300 {
class Texture;
}

// The driver table of a texture blit (32-bit words unless 64 bits wide; "packed" pairs hold x in the low
// and y in the high 16 bits).
struct BlitTextureDriverTableLayout {
    static constexpr size_t kSize = 120;
#define TARN_BLIT_TEXTURE_DRIVER_TABLE_FIELDS(F) \
    TARN_BLIT_DRIVER_TABLE_DISPATCH_FIELDS(F)   \
    F(imageBlockBytes, 36, 0, 32)                \
    F(sourceOriginX, 40, 0, 16)                  \
    F(sourceOriginY, 42, 0, 16)                  \
    F(partialStartX, 44, 0, 16)                  \
    F(partialStartY, 46, 0, 16)                  \
    F(partialEndX, 48, 0, 16)                    \
    F(partialEndY, 50, 0, 16)                    \
    F(destinationOriginX, 52, 0, 16)             \
    F(destinationOriginY, 54, 0, 16)             \
    F(extentX, 56, 0, 16)                        \
    F(extentY, 58, 0, 16)                        \
    F(rowLength, 60, 0, 32)                      \
    F(destinationBaseLevel, 64, 0, 32)           \
    F(sourceSliceOrZ, 68, 0, 32)                 \
    F(z, 72, 0, 32)                              \
    F(scaleX, 76, 0, 32)                         \
    F(scaleY, 80, 0, 32)                         \
    F(scaleZ, 84, 0, 32)                         \
    F(sourceAddress, 96, 0, 64)                  \
    F(destinationAddress, 104, 0, 64)            \
    F(descriptorFlags, 112, 0, 32)               \
    F(threadgroupMemoryBytes, 116, 0, 32)
    SYS_RECORD_FIELDS(TARN_BLIT_TEXTURE_DRIVER_TABLE_FIELDS)
#undef TARN_BLIT_TEXTURE_DRIVER_TABLE_FIELDS
};
static_assert(BlitTextureDriverTableLayout::kSize <= sizeof(BlitComputeDriverSlots));

// The blit flags (eTarnBlitFlags) of a texture blit.
using BlitFlags = uint32_t;

// What a texture blit is asked to do. A null destination texture means linear memory at
// destinationAddress; a null source texture with `hasSource` a linear source at sourceAddress; no source
// a fill with `fillValue` (the destination format's bytes per texel of it). A null region means the
// whole destination level.
struct BlitTextureCDMRequest {
    const HAL300::Texture* destination = nullptr;
    uint64_t destinationAddress = 0;
    const HAL300::Texture* source = nullptr;
    uint64_t sourceAddress = 0;
    bool hasSource = false;
    BlitFlags flags = 0;
    uint32_t z = 0;
    const BlitRegion* region = nullptr;
    uint32_t format = 0;  // blit texture format code (5 bits)
    uint64_t texelSize = 0;
    uint64_t bytesPerRow = 0;
    const void* fillValue = nullptr;
};

// The dispatch a texture blit encodes. The fill value's address (driver source address) and the
// threadgroup-memory bytes are the dispatch's, which knows the pool and the program.
struct BlitTextureCDMPlan {
    uint32_t sourceKind = 0;  // BlitComputeOperationWord source kinds
    uint32_t sourceSlice = 0;
    uint32_t tileWidth = 1, tileHeight = 1;
    uint32_t extentX = 0, extentY = 0;
    bool partial = false;
    uint32_t threadsX = 0, threadsY = 0;
    uint32_t imageBlockWidth = 0, imageBlockHeight = 0;
    uint32_t operation = 0;
    _TKCDrawBufferState block{};
    bool sampler = false;
    uint32_t fillBytes = 0;  // a fill's value size (the destination's bytes per texel)
    BlitComputeArgumentSlots arguments{};
    BlitComputeDriverSlots driver{};
};

enum class BlitTextureCDMError : uint32_t {
    None,
    NoExtent,           // no region and no destination texture: nothing says what to cover
    FillWithoutTexture, // a fill names no destination texture (its value size is the texture's)
    FillWithoutValue,   // a fill without a value, or a destination format of no bytes per texel
    RegionTooLarge,     // an origin or size past the 16 bits the packed words hold
    OutsideTexture,     // the region, slice or depth slice lies outside a texture's view level
    NoPass,             // the kernel command stream has no room for a compute pass
    NoProgram,          // the device has no blit compute program for the key
    EmissionRefused,    // the state loader refused the program's emission
};

// The plan of `request`; false with `*error` set (the plan untouched) for a request that cannot be
// encoded.
bool planTextureCDM(const BlitTextureCDMRequest& request, BlitTextureCDMPlan* plan, BlitTextureCDMError* error);

// The destination tile of a texture blit: 16 x 16 for a sparse destination, the compression macroblock
// (each side at least 16) when the destination's metadata covers its view's base level, else 1 x 1.
struct BlitTile {
    uint32_t width = 1, height = 1;
};
BlitTile blitCDMTile(const HAL300::Texture* destination);

// The encoded sampler of texture blits: point sampling, or linear for a filtered copy; LOD 0 to the
// largest finite float.
uint64_t blitCDMSamplerWord(bool filtered);

// The memory a texture blit touches of `texture` at `level` and `slice`: from the level's address, its
// plane size (memory orders 0 and 3), else up to the next level (past the texture's last level: the
// end of its mip chain).
GPUVirtualAddressRange blitTextureRange(const HAL300::Texture& texture, uint32_t level, uint32_t slice);

// The memory of the compression metadata of `texture` (null: none) at its view's base level and
// `slice`, when the metadata covers that level; absent otherwise.
GPUVirtualAddressRange blitMetadataRange(const HAL300::Texture* texture, uint32_t slice);

// The GPU address a blit places into an image descriptor: plane 0, level 0 of `slice`.
uint64_t blitTextureSliceAddress(const HAL300::Texture& texture, uint32_t slice);

}  // namespace Tarn
