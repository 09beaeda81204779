// What the sparse mapping commands read of a texture core, gathered in one plain record so that the
// queue's code does not depend on the texture headers.
#pragma once

#include <cstdint>

namespace Tarn {

class TextureGen4;

struct TarnSparseTextureFacts {
    static constexpr uint32_t kMaxLevels = 32;
    uint64_t textureType = 0;
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t baseLevel = 0;
    uint32_t levelCount = 1;
    uint32_t sliceCount = 1;  // slices an operation may address (array length, six per cube)
    bool isArray = false;
    uint8_t memoryOrder = 0;
    uint32_t tileWidth = 0, tileHeight = 0;  // sparse tile in texels
    uint64_t sparsePageSize = 0;             // hardware sparse page bytes
    uint32_t firstMipInTail = 0;             // with the requested page size
    uint64_t tailBytes = 0;                  // the tail in the requested page size
    uint64_t tailBytesInActualPages = 0;     // the tail in the actual page size
    uint64_t mipChainSize = 0;               // one layer, GPU view
    uint64_t rowStride = 0;                  // level 0, plane 0, GPU view
    uint64_t levelOffsets[kMaxLevels] = {};  // plane 0, GPU view
};

TarnSparseTextureFacts sparseTextureFacts(const TextureGen4& texture);

}  // namespace Tarn
