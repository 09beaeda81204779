// Plans the newer compute encoder's blit-style commands make before they call an engine: the level
// matching of whole-texture copies, the planes of texture-to-texture copies and the slot a tool buffer
// binding addresses.
#pragma once

#include <cstdint>

#include "platform/kiln/texture_descriptor.h"

struct KLNSparseTextureMappingOperation;
struct KLNSparseTextureMappingCopyOperation;

namespace Tarn {

// A texture as the whole-texture copy sees it: level-0 extents, level count and slice count (cube
// kinds count six faces per array element).
struct TextureCopyExtent {
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t levels = 1, slices = 1;
};
struct WholeTextureCopyPlan {
    uint32_t sourceLevel = 0, destinationLevel = 0, levelCount = 0, sliceCount = 0;
};
// The larger mip chain starts at the level whose extents first fit in the other's level 0 (a source
// only deeper than the destination also shrinks the source); both end with the shorter chain.
WholeTextureCopyPlan planWholeTextureCopy(const TextureCopyExtent& source, const TextureCopyExtent& destination);

// The slices of a texture for the copies: six per array element for cube kinds (types 5 and 6).
uint32_t textureCopySliceCount(uint64_t textureType, uint32_t arrayLength);

struct TextureCopyPlanes {
    uint32_t count = 0, sourceFirst = 0, destinationFirst = 0;
};
// As many planes as the texture with fewer has; a stencil-only view (formats 261, 262) copied into or
// out of a combined depth-stencil texture (255, 260) uses the combined texture's stencil plane (1).
TextureCopyPlanes planTextureCopyPlanes(uint64_t sourceFormat, uint32_t sourcePlanes, uint64_t destinationFormat,
                                        uint32_t destinationPlanes);

// The slot `setToolsDispatchBufferSPI:atIndex:` writes: indices -68 to -38 are buffer slots 0-30 of
// the encoder's argument table, -37 to 0 driver slots 31-68; other indices address nothing.
struct ToolsBufferSlot {
    enum class Kind : uint8_t { None, ArgumentTable, Driver };
    Kind kind = Kind::None;
    uint32_t slot = 0;
};
ToolsBufferSlot toolsDispatchBufferSlot(int64_t index);

// One element of the queue's mapping operations as the sparse engine takes it. Levels, slices and modes
// are the low halves of the caller's 64-bit values.
struct SparseMappingElement {
    KLNRegion region;
    uint32_t level = 0, slice = 0, mode = 0;
    // Updates: the heap address of the region's first tile (0 for modes other than map).
    uint64_t heapAddress = 0;
    // Copies: where the mappings go in the destination texture.
    bool copy = false;
    KLNOrigin destinationOrigin;
    uint32_t destinationLevel = 0, destinationSlice = 0;
};
// An update maps (mode 0) onto the heap's pages `heapOffset` tiles of `tileBytes` from `heapBase`.
SparseMappingElement sparseUpdateElement(const KLNSparseTextureMappingOperation& operation, uint64_t heapBase,
                                         uint64_t tileBytes);
SparseMappingElement sparseCopyElement(const KLNSparseTextureMappingCopyOperation& operation);

}  // namespace Tarn
