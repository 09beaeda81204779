// Texture-to-texture copies and copies between buffers and textures: what both blit engines decide
// before they encode anything. Plane pairing of depth-stencil textures, the reinterpretation type of a
// copy, the level sizes the range copies walk, the source spans and copy ranges of the overlap-aware
// range copy, the buffer-wrapper test, the multisample buffer shapes and the described blits of the
// multisample copies. The encoding itself is in the blit contexts (blit/tarna_blit_texture_copies.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "blit/blit_view_formats.h"
#include "blit/tarna_blit_render_blits.h"

namespace Tarn {

namespace HAL300 {
class Texture;
}

// Pixel formats the plane pairing knows: the two combined depth-stencil formats and the two
// stencil-only view formats.
inline constexpr uint64_t kBlitDepth32Stencil8 = 260, kBlitDepth24Stencil8 = 255;
inline constexpr uint64_t kBlitStencilView8 = 261, kBlitStencilView32 = 262;

// The planes a texture copy pairs: plane i of the copy is destination plane destinationStart + i and
// source plane sourceStart + i, for i below count.
struct BlitPlanePairing {
    uint32_t count = 0;
    uint32_t destinationStart = 0;
    uint32_t sourceStart = 0;
    friend bool operator==(const BlitPlanePairing&, const BlitPlanePairing&) = default;
};
BlitPlanePairing blitCopyPlanePairing(uint64_t destinationFormat, uint32_t destinationPlanes, uint64_t sourceFormat,
                                      uint32_t sourcePlanes);

// The reinterpretation of a texture-to-texture copy (levels compared without the base level).
BlitFormatAliasType blitTextureCopyAliasType(const HAL300::Texture& destination, uint32_t destinationLevel,
                                             const HAL300::Texture& source, uint32_t sourceLevel);
// The reinterpretation of a copy between a buffer and `texture` at `level`.
BlitFormatAliasType blitBufferCopyAliasType(const HAL300::Texture& texture, uint32_t level);

// Whether the level (of the storage, base level included) carries compression metadata.
bool blitLevelHasMetadata(const HAL300::Texture& texture, uint32_t storageLevel);
// Bytes of one level of one plane (storage level): up to the next level, past the texture's last level
// the end of its mip chain; the whole plane for linear and interchange layouts.
uint64_t blitCopyLevelSize(const HAL300::Texture& texture, uint32_t storageLevel, uint32_t plane);
// Level extents of the storage, at least 1.
uint32_t blitStorageLevelExtent(uint32_t extent, uint32_t storageLevel);

// Whether TARN_DISABLE_PBE_COMPRESSION asks for uncompressed writes; read once per process.
bool blitPBECompressionDisabled();

// The copy size after the texture type: types 0 and 1 keep one row, the two-dimensional kinds one
// depth slice; 3D and texture buffers keep all three.
void blitCopyClampToType(uint64_t type, uint64_t& height, uint64_t& depth);
// The raw-format view of (slice, level, plane) of `texture` a copy reads or writes: type 2 (4 with a
// multiplier of 2 or more, 7 for 3D textures), sample count the multiplier; null when it cannot be built.
std::unique_ptr<HAL300::Texture> createBlitCopyView(const HAL300::Texture& texture, const BlitViewFormat& view,
                                                    uint32_t slice, uint32_t level, uint32_t plane);
// The plane a buffer copy addresses: 1 when options bit 1 asks for the stencil of a two-plane depth format.
uint32_t blitBufferCopyPlane(const HAL300::Texture& texture, uint64_t options);

// The size of a region copy between `s` and `d`, clamped to both textures' types.
KLNSize blitCopySizeForTypes(const HAL300::Texture& d, const HAL300::Texture& s, KLNSize size);
// Which side of a region copy is a texture buffer, with that side's element size.
struct BlitTextureBufferSide {
    enum Kind { None, Source, Destination } kind = None;
    uint64_t elementBytes = 0;
};
BlitTextureBufferSide blitTextureBufferSide(const HAL300::Texture& d, uint32_t destinationPlane, const HAL300::Texture& s,
                                            uint32_t sourcePlane);
// A region copy with a texture-buffer side runs as the buffer-texture copy of that side's bytes, on
// either engine (`engine` has both buffer-texture copies); true when it did.
template <class Engine>
bool copyThroughTextureBufferSide(Engine& engine, const BlitTextureBufferSide& side, KLNResource* destination,
                                  uint32_t destinationSlice, uint32_t destinationLevel, KLNOrigin destinationOrigin,
                                  KLNResource* source, uint32_t sourceSlice, uint32_t sourceLevel, KLNOrigin sourceOrigin,
                                  const KLNSize& copy)
{
    const uint64_t p = side.elementBytes;
    if (side.kind == BlitTextureBufferSide::Source) {
        engine.copyBufferToTexture(destination, destinationSlice, destinationLevel, destinationOrigin, copy, source,
                                   sourceOrigin.x * p, p * copy.width, p * copy.width, 0);
        return true;
    }
    if (side.kind == BlitTextureBufferSide::Destination) {
        engine.copyTextureToBuffer(destination, destinationOrigin.x * p, p * copy.width, p * copy.width, source,
                                   sourceSlice, sourceLevel, sourceOrigin, copy, 0);
        return true;
    }
    return false;
}

// ---- overlap-aware range copies

struct MemRange {
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    friend bool operator==(const MemRange&, const MemRange&) = default;
};
struct CopyRange {
    uint64_t destination = 0;
    uint64_t source = 0;
    uint64_t size = 0;
    friend bool operator==(const CopyRange&, const CopyRange&) = default;
};

// Appends [start, start + length), extending the last range instead when it ends at `start`.
void appendBlitMemRange(std::vector<MemRange>& ranges, uint64_t start, uint64_t length);
// Sorts by start and merges ranges that touch exactly (overlapping ranges stay apart).
void sortAndMergeBlitMemRanges(std::vector<MemRange>& ranges);
// Whether [start, end) overlaps the sorted ranges: the first range ending past `start` is tested.
bool blitMemRangesOverlap(const std::vector<MemRange>& sorted, uint64_t start, uint64_t end);
// Sorts by destination and merges ranges that continue each other on both sides.
void sortAndMergeBlitCopyRanges(std::vector<CopyRange>& ranges);
// Whether the sorted ranges run first to last (the first one's source lies above its destination).
bool blitCopyRangesRunForward(const std::vector<CopyRange>& ranges);

// One blit of the range copy: whole (plane, slice, level) pairs, or one depth slice of them.
struct BlitRangeCopyBlit {
    uint32_t destinationPlane = 0, sourcePlane = 0;
    uint32_t destinationSlice = 0, sourceSlice = 0;
    uint32_t destinationLevel = 0, sourceLevel = 0;  // view levels
    uint32_t z = 0;
    uint32_t width = 0, height = 0, depth = 0;
    friend bool operator==(const BlitRangeCopyBlit&, const BlitRangeCopyBlit&) = default;
};
// What a subresource-range copy does: blits in walk order, then the raw copies (already sorted and
// merged) in the order they run.
struct BlitRangeCopyPlan {
    bool direct = false;
    std::vector<MemRange> sourceSpans;  // sorted and merged (overlap-aware strategy)
    std::vector<BlitRangeCopyBlit> blits;
    std::vector<CopyRange> copies;
};
BlitRangeCopyPlan planBlitRangeCopy(const HAL300::Texture& destination, uint32_t destinationSlice,
                                    uint32_t destinationLevel, const HAL300::Texture& source, uint32_t sourceSlice,
                                    uint32_t sourceLevel, uint32_t sliceCount, uint32_t levelCount);

// ---- buffer-texture copies

enum class BlitBufferDirection : uint32_t { BufferToTexture, TextureToBuffer };

// Whether a depth slice at buffer address `address` may be seen through a buffer wrapper: W and H in
// blocks, P the texture's pixel size.
bool blitBufferWrapperUsable(BlitBufferDirection direction, uint32_t width, uint32_t height, uint64_t bytesPerRow,
                             uint32_t pixelSize, uint64_t address, uint64_t pixelFormat);

// The buffer wrapper shape of a multisample copy (N view samples of B bytes per texel).
struct BlitMultisampleShape {
    bool usable = false;
    bool reshaped = false;
    uint32_t width = 0, height = 0;  // texels of the view format
    uint64_t rowTexels = 0;
    uint64_t bytesPerRow = 0;
    uint32_t k = 0;           // ceil(log2 N)
    uint64_t rowPerSample = 0;  // S1
};
BlitMultisampleShape planBlitMultisampleShape(BlitBufferDirection direction, uint32_t width, uint32_t height,
                                              uint64_t bytesPerRow, uint32_t samples, uint32_t texelBytes,
                                              uint64_t address);

// The described blit of a multisample buffer copy: kind 1 (raw buffer to texture), 4 (wrapper to
// texture) or 3 (texture to wrapper). x, y: the texture origin in pixels; bw, bh its block size.
struct BlitMultisampleCopy {
    Blit3DConfig::Type kind = Blit3DConfig::kRawToTexture;
    uint32_t samples = 0;
    uint32_t originX = 0, originY = 0, blockWidth = 1, blockHeight = 1;
    uint32_t formatCode = 0;
    uint32_t width = 0, height = 0;  // W, H in blocks
    uint32_t z = 0;
    uint64_t bytesPerRow = 0;
    uint32_t texelBytes = 0;
    BlitMultisampleShape shape;
};
Blit3DConfig blitMultisampleCopyConfig(const BlitMultisampleCopy& copy);

// ---- buffer wrappers shared with the kernel engine
// A temporary single-plane texture of `view`'s format over buffer rows (W x H texels, `samples` samples,
// rows of `bytesPerRow`), without metadata or a descriptor slot; null when it cannot be built. Each use
// places it with `addressBlitBufferWrapper` first.
std::unique_ptr<HAL300::Texture> createBlitBufferWrapper(const HAL300::Texture& texture, const BlitViewFormat& view,
                                                         uint32_t width, uint32_t height, uint32_t samples,
                                                         uint64_t bytesPerRow, uint64_t storageMode, uint64_t cacheMode);
void addressBlitBufferWrapper(HAL300::Texture& wrapper, uint64_t gpuAddress);
// ---- end of buffer wrappers shared with the kernel engine

}  // namespace Tarn
