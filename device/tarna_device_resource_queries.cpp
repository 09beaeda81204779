// Sizing and resource-index queries of the family device.
#include <algorithm>
#include <bit>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_sparse_heap.h"
#include "platform/kiln/tensor.h"
#include "texture/texture_format.h"

namespace {

// Sparse page-size codes of the API.
constexpr uint64_t kSparsePage16K = 101;
constexpr uint64_t kSparsePage64K = 102;
constexpr uint64_t kSparsePage256K = 103;

uint64_t sparsePageBytes(uint64_t code)
{
    if (code == kSparsePage256K) return 262144;
    if (code == kSparsePage64K) return 65536;
    return 16384;
}

// Patching type by resource type (0 to 10).
constexpr uint32_t kResourcePatchingTypes[11] = {1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1};

// Backs the sparse texture-descriptor tiles up to the one holding the highest reserved index: reserved
// slots are fixed allocations, which never map their own tile. A pool that had no storage yet sets its
// sparse heap up with tiles 0 to that one (the tile count is the last tile's number plus one, so an index
// at the start of a tile is backed too).
bool backReservedSparseTiles(Tarn::MempoolCore& pool)
{
    Tarn::SparseHeap* heap = pool.sparseHeap();
    if (!heap) return false;
    SysUnfairLockGuard g(pool.lock());
    const uint32_t lastTile = pool.highestIndex() / Tarn::SparseHeap::kSlotsPerTile;
    if (heap->isSetUp()) return heap->mapPagesForTiles(lastTile, 1);
    return heap->setupDeferred(lastTile + 1);
}

}  // namespace

KLNSizeAndAlign TarnSorrelFamilyDevice::heapBufferSizeAndAlignWithLength_options(uint64_t length, uint64_t) const
{
    return {length, 256};
}

KLNSizeAndAlign TarnSorrelFamilyDevice::heapAccelerationStructureSizeAndAlignWithSize(uint64_t size) const
{
    return {size, 1024};
}

TarnSorrelFamilyDevice::Size3 TarnSorrelFamilyDevice::tileSizeWithSparsePageSize_textureType_pixelFormat_sampleCount(
    uint64_t sparsePageSize, uint64_t, uint64_t pixelFormat, uint64_t sampleCount)
{
    const uint64_t page = sparsePageBytes(sparsePageSize);
    const Tarn::TextureFormat* f = Tarn::HAL300::TextureFormatTable::shared().formatForPixelFormat(pixelFormat);
    const Tarn::BlockShape block = Tarn::blockShapeOf(f->blockShape);
    const uint64_t elementBytes = sampleCount * f->bytesPerTexel;
    const uint64_t blocks = elementBytes == 0 || page < elementBytes ? 0 : page / elementBytes;
    const uint32_t l = blocks < 2 ? 0 : static_cast<uint32_t>(std::bit_width(blocks - 1));
    return {uint64_t{block.width} << ((l + 1) / 2), uint64_t{block.height} << (l / 2), 1};
}

TarnSorrelFamilyDevice::Size3 TarnSorrelFamilyDevice::sparseTileSizeWithTextureType_pixelFormat_sampleCount(
    uint64_t textureType, uint64_t pixelFormat, uint64_t sampleCount) const
{
    return tileSizeWithSparsePageSize_textureType_pixelFormat_sampleCount(kSparsePage16K, textureType, pixelFormat,
                                                                          sampleCount);
}

TarnSorrelFamilyDevice::Size3 TarnSorrelFamilyDevice::sparseTileSizeWithTextureType_pixelFormat_sampleCount_sparsePageSize(
    uint64_t textureType, uint64_t pixelFormat, uint64_t sampleCount, uint64_t sparsePageSize) const
{
    return tileSizeWithSparsePageSize_textureType_pixelFormat_sampleCount(sparsePageSize, textureType, pixelFormat,
                                                                          sampleCount);
}

uint32_t TarnSorrelFamilyDevice::resourcePatchingTypeForResourceType(uint64_t resourceType)
{
    // Types beyond the table have nothing to patch.
    return resourceType < std::size(kResourcePatchingTypes) ? kResourcePatchingTypes[resourceType] : 0;
}

bool TarnSorrelFamilyDevice::reserveResourceIndicesForResourceType_indices_indexCount(uint64_t resourceType,
                                                                                     const uint64_t* indices,
                                                                                     uint64_t count)
{
    if (!_impl) return false;
    Tarn::Device& d = *_impl;
    Tarn::MempoolCore* pool = nullptr;
    switch (resourceType) {
    case 0: pool = d._textureDescriptorPool.get(); break;
    case 1: pool = d._samplerPool.get(); break;
    case 4: pool = d._pipelineStatePool.get(); break;
    case 5: pool = d._indirectCommandBufferPool.get(); break;
    case 6: pool = d._visibleFunctionTablePool.get(); break;
    case 7: pool = d._userIntersectionFunctionTablePool.get(); break;
    case 8:
        pool = buildBVHForRIA() ? static_cast<Tarn::MempoolCore*>(d._bvhStatePool.get())
                                : static_cast<Tarn::MempoolCore*>(d._softwareAccelerationStructurePool.get());
        break;
    case 9: pool = d._tensorStatePool.get(); break;
    case 10: pool = d._intersectionTableEntryPool.get(); break;
    default: return true;  // no pool serves the type
    }
    if (!pool) return false;
    if (!pool->reserve(indices, static_cast<unsigned long>(count))) return false;
    if (resourceType == 0 && pool->isSparse() && count) return backReservedSparseTiles(*pool);
    return true;
}
