/*
 * Copies the inputs of the sparse mapping commands out of a texture core by value, so the record
 * is a snapshot that holds no reference back to the texture.
 */
#include "submission/tarna_sparse_texture_facts.h"

#include <algorithm>

#include "texture/texture_gen4.h"

namespace Tarn {

TarnSparseTextureFacts sparseTextureFacts(const TextureGen4& t)
{
    TarnSparseTextureFacts f;
    f.textureType = t.textureType;
    f.width = t.width;
    f.height = t.height;
    f.depth = t.depth;
    f.baseLevel = t.baseLevel;
    f.levelCount = t.mipmapLevelCount;
    f.sliceCount = t.getNumSlices();
    f.isArray = t.isArray();
    f.memoryOrder = t.memoryOrder();
    f.tileWidth = t.sparseTileWidth;
    f.tileHeight = t.sparseTileHeight;
    f.sparsePageSize = t.sparsePageSize;
    f.firstMipInTail = t.firstMipInTail(true);
    f.tailBytes = t.tailSize(true, false);
    f.tailBytesInActualPages = t.tailSize(true, true);
    f.mipChainSize = t.getMipmapSize<0>(0);
    f.rowStride = t.getStride<0>(0);
    // The clamp keeps the writes inside levelOffsets; entries past the last level keep their
    // initial 0, while levelCount still carries the unclamped count.
    const uint32_t levels = std::min(t.mipmapLevelCount, TarnSparseTextureFacts::kMaxLevels);
    for (uint32_t l = 0; l < levels; ++l) f.levelOffsets[l] = t.getLevelOffset<0>(l, 0);
    return f;
}

}  // namespace Tarn
