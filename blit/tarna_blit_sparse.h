// Where the packed mip tail of a sparse texture holds a level: the GPU address of the page-table entry of
// the page that holds it and the level's byte offset in that page. The kernel engine's mip-tail copy and the
// hardware engine's copy of the one-block ASTC levels both locate levels so; this file also composes the
// program word and driver table of that ASTC copy.
#pragma once

#include <cstdint>

#include "blit/blit_driver_table_dispatch.h"
#include "platform/system/record_fields.h"

namespace Tarn {

namespace HAL300 {
class Texture;
}

// A level's location: for a sparse texture a page-table entry address and the in-page offset; for any other
// texture the level's GPU address and 0.
struct SparseLevelLocation {
    uint64_t address = 0;
    uint32_t offset = 0;
    bool sparse = false;
};

namespace BlitUtil {
// The location of (slice, level) computed directly from the texture's geometry. A level below the first
// packed level is located at the packed tail's first page with offset 0.
uint64_t CalcSparseBlockCompressedMiptailParams(const HAL300::Texture& texture, uint32_t slice, uint32_t level,
                                                uint32_t* offset);
}  // namespace BlitUtil

// BlitDispatchContextGen2::CalcLowASTCMipParams gives the same location through the page-table walk.

// The driver table of the sparse kernels (32-bit words unless 64 bits wide): the base of the grid, threads
// per threadgroup, the grid, the words of the one-block ASTC copy, and the program's declared threadgroup
// memory (again at byte 120 for an overlapping heap copy). Fields a kernel does not read stay zero.
struct BlitSparseDriverTableLayout {
    static constexpr size_t kSize = 128;
#define TARN_BLIT_SPARSE_DRIVER_TABLE_FIELDS(F) \
    F(baseX, 0, 0, 32)                          \
    F(baseY, 4, 0, 32)                          \
    F(baseZ, 8, 0, 32)                          \
    TARN_BLIT_DRIVER_TABLE_DISPATCH_FIELDS(F)   \
    F(singleBlock, 56, 0, 32)                   \
    F(inPageOffset, 60, 0, 32)                  \
    F(destinationInPageOffset, 64, 0, 32)       \
    F(sourceAddress, 96, 0, 64)                 \
    F(destinationAddress, 104, 0, 64)           \
    F(threadgroupMemoryBytes, 116, 0, 32)       \
    F(overlapThreadgroupMemoryBytes, 120, 0, 32)
    SYS_RECORD_FIELDS(TARN_BLIT_SPARSE_DRIVER_TABLE_FIELDS)
#undef TARN_BLIT_SPARSE_DRIVER_TABLE_FIELDS
};
using BlitSparseDriverTable = SysRecord<BlitSparseDriverTableLayout>;

// The program word and driver table of copying the one-block level between two textures, at least one of
// them sparse. Each side that is sparse is addressed through its page table (its key bit is set) whatever its
// in-page offset; the source's offset (or the destination's, when only it is sparse) goes to the in-page
// offset word, and with both sides sparse the destination's goes to its own word. The threadgroup-memory size
// is left 0 for the caller, which knows the program variant.
struct SparseLowMipCopy {
    uint32_t operationWord = 0;
    SparseLevelLocation source, destination;
    BlitSparseDriverTable driverTable;
};
SparseLowMipCopy composeSparseASTCLowMipCopy(const HAL300::Texture& destination, uint32_t destinationSlice,
                                             uint32_t destinationLevel, const HAL300::Texture& source,
                                             uint32_t sourceSlice, uint32_t sourceLevel);

}  // namespace Tarn
