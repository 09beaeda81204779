#include "blit/tarna_blit_sparse.h"

#include <algorithm>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_context.h"
#include "texture/sparse_page_table.h"
#include "texture/texture.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

struct TailGeometry {
    uint32_t bytesPerBlock;
    uint32_t widthLog2, heightLog2;
    uint32_t levelCount;
    uint32_t firstPackedLevel;
};

TailGeometry tailGeometry(const HAL300::Texture& t)
{
    TailGeometry g;
    g.bytesPerBlock = t.bytesPerElement(0);
    g.widthLog2 = ceilLog2(t.widthInBlocks());
    g.heightLog2 = ceilLog2(t.heightInBlocks());
    g.levelCount = t.addressingLevelCount;
    g.firstPackedLevel = sparseFirstPackedLevel(t.sparsePageSize, g.bytesPerBlock, g.widthLog2, g.heightLog2,
                                                g.levelCount);
    return g;
}

// Offset of `level` in the packed tail: the levels from the first packed one up to it, each rounded up to
// 128 bytes. 0 for the first packed level and any level below it.
uint64_t offsetInTail(const TailGeometry& g, uint32_t level)
{
    uint64_t offset = 0;
    for (uint32_t l = g.firstPackedLevel; l < level && l < SparsePageTableLayout::kMaxLevels; ++l) {
        const uint32_t w = l >= g.widthLog2 ? 0 : g.widthLog2 - l, h = l >= g.heightLog2 ? 0 : g.heightLog2 - l;
        offset += alignUp(uint64_t(g.bytesPerBlock) << std::min(w + h, 40u), 128);
    }
    return offset;
}

// The entry of the page holding byte `offset` of the tail that starts at entry `index`, and the offset in it.
uint64_t locate(const HAL300::Texture& t, uint64_t index, uint64_t offset, uint32_t* out)
{
    const uint64_t P = t.sparsePageSize;
    index += offset / P;
    if (out) *out = uint32_t(offset % P);
    // Project choice: a sparse texture's page table lies at its base GPU address (its descriptors address it
    // there).
    return t.gpuAddress + sparseEntryByteOffset(index);
}

uint64_t regularLevel(const HAL300::Texture& t, uint32_t slice, uint32_t level, uint32_t* offset)
{
    if (offset) *offset = 0;
    return t.getGPUVirtualAddress(slice, level, 0, 0);
}

}  // namespace

uint64_t BlitUtil::CalcSparseBlockCompressedMiptailParams(const HAL300::Texture& texture, uint32_t slice,
                                                          uint32_t level, uint32_t* offset)
{
    if (texture.sparsePageSize == 0) return regularLevel(texture, slice, level, offset);
    const TailGeometry g = tailGeometry(texture);
    const SparsePageTableLayout layout =
        sparsePageTableLayout(texture.sparsePageSize, texture.width, texture.height, texture.blockWidth,
                              texture.blockHeight, g.bytesPerBlock, g.levelCount, g.firstPackedLevel);
    const uint64_t index = layout.sliceStride * slice + layout.levelEntryStart[layout.firstPackedLevel];
    return locate(texture, index, offsetInTail(g, level), offset);
}

uint64_t BlitDispatchContextGen2::CalcLowASTCMipParams(const HAL300::Texture& texture, uint32_t slice,
                                                       uint32_t level, uint32_t* offset)
{
    if (texture.sparsePageSize == 0) return regularLevel(texture, slice, level, offset);
    const TailGeometry g = tailGeometry(texture);
    const uint32_t firstTail = texture.firstMipInTail(true);
    TarnSparseTextureConstInputs in{};
    tarnCalcSparseInputs(texture.sparsePageSize, texture.width, texture.height, texture.blockWidth,
                         texture.blockHeight, g.bytesPerBlock, g.levelCount, g.firstPackedLevel, firstTail, slice,
                         g.firstPackedLevel, true, 0, 0, 0, 0, &in, true);
    const uint64_t units = get_pte_offset(in, 0, 0, 0);
    // Back from 4-byte units with the group gaps to the entry index.
    const uint64_t index = (units & 0xFF) | ((units >> 9) << 8);
    return locate(texture, index, offsetInTail(g, level), offset);
}

SparseLowMipCopy composeSparseASTCLowMipCopy(const HAL300::Texture& destination, uint32_t destinationSlice,
                                             uint32_t destinationLevel, const HAL300::Texture& source,
                                             uint32_t sourceSlice, uint32_t sourceLevel)
{
    SparseLowMipCopy c;
    c.source.sparse = source.sparsePageSize != 0;
    c.destination.sparse = destination.sparsePageSize != 0;
    c.source.address =
        BlitDispatchContextGen2::CalcLowASTCMipParams(source, sourceSlice, sourceLevel, &c.source.offset);
    c.destination.address = BlitDispatchContextGen2::CalcLowASTCMipParams(destination, destinationSlice,
                                                                          destinationLevel, &c.destination.offset);

    // A 16-byte linear copy; a side through its page table whenever it is sparse, even at offset 0.
    BlitComputeOperationWord word;
    word.key = BlitComputeOperationWord::bufferBlit(16, false);
    word.set(BlitComputeOperationWord::destinationSparse, c.destination.sparse);
    word.set(BlitComputeOperationWord::sourceSparse, c.source.sparse);
    c.operationWord = word.key;

    using L = BlitSparseDriverTableLayout;
    BlitSparseDriverTable& t = c.driverTable;
    t.set(L::threadsX, 1);
    t.set(L::threadsY, 1);
    t.set(L::threadsZ, 1);
    t.set(L::gridX, 1);
    t.set(L::gridY, 1);
    t.set(L::gridZ, 1);
    t.set(L::singleBlock, 1);
    t.set(L::inPageOffset, c.source.sparse ? c.source.offset : c.destination.offset);
    if (c.source.sparse && c.destination.sparse) t.set(L::destinationInPageOffset, c.destination.offset);
    t.set(L::sourceAddress, c.source.address);
    t.set(L::destinationAddress, c.destination.address);
    return c;
}

}  // namespace Tarn
