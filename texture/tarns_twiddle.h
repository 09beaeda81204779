// CPU copies of one region of one mip level between linear rows and the GPU's twiddled (Morton-order) layout.
//
// Every copy routine ends in one loop, tarnsTwiddleAddressCommon, parameterised by direction and element size.
// An element is one texel of an uncompressed format or one block of a block-compressed format, over all samples
// of a pixel (bytes per block times samples, sample 0 first). The block-format, volume, multisample and Z-order
// members are adapters over that loop. Direction true copies linear memory into the texture (writes), false the
// texture into linear memory (reads).
#pragma once

#include <cstdint>

#include "texture/texture_types.h"

// Sparse level record, the last argument of every copy routine. No caller supplies one.
struct tarnsSparseInfo {
    uint32_t level;
    uint32_t slice;
    uint32_t firstMipInTail;          // firstMipInTail(false)
    uint32_t firstMipInTailRequested; // firstMipInTail(true)
    uint32_t mipTailSize;
    uint32_t pageTableBytesPerSlice;
    uint64_t gpuBaseAddress;
};

namespace Tarn {

// Morton order with the x bit first.
inline constexpr unsigned kTwiddleOrderMorton = 1;

template <bool LinearToTwiddled>
struct TwiddleTypes;
template <>
struct TwiddleTypes<true> {
    using twid_ptr_type = void*;
    using lin_ptr_type = const void*;
};
template <>
struct TwiddleTypes<false> {
    using twid_ptr_type = const void*;
    using lin_ptr_type = void*;
};

// Moves elements unchanged: E bytes per sample, N samples per pixel, E x N bytes per element.
template <bool Direction, unsigned E, unsigned N, unsigned TwiddleOrder>
struct TarnSConverterPassThru {
    static_assert(TwiddleOrder == kTwiddleOrderMorton);
    static constexpr bool direction = Direction;
    static constexpr unsigned bytesPerSample = E;
    static constexpr unsigned samplesPerPixel = N;
    static constexpr unsigned elementBytes = E * N;
    using twid_ptr_type = typename TwiddleTypes<Direction>::twid_ptr_type;
    using lin_ptr_type = typename TwiddleTypes<Direction>::lin_ptr_type;
};

// The two-dimensional copy routine: (twiddled memory, linear memory, level width, level height, addressing width,
// addressing height, x, y, width, height, bytes per row, block-layout record, sparse record).
template <bool Direction>
using TarnsTwiddleFunc = void (*)(typename TwiddleTypes<Direction>::twid_ptr_type,
                                  typename TwiddleTypes<Direction>::lin_ptr_type, uint32_t, uint32_t, uint32_t, uint32_t,
                                  uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, const tarnsTwiddledBlockInfo*,
                                  const tarnsSparseInfo*);

// The volume copy routine: (twiddled memory of depth slice 0, linear memory, level width, height and depth,
// addressing width and height, bytes between depth slices, x, y, z, width, height, depth, bytes per row, bytes per
// image, block-layout record, sparse record).
template <bool Direction>
using TarnsTwiddle3DFunc = void (*)(typename TwiddleTypes<Direction>::twid_ptr_type,
                                    typename TwiddleTypes<Direction>::lin_ptr_type, uint32_t, uint32_t, uint32_t,
                                    uint32_t, uint32_t, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                    uint32_t, uint64_t, uint64_t, const tarnsTwiddledBlockInfo*, const tarnsSparseInfo*);

#define TARNS_TWIDDLE_2D_PARAMS(Dir)                                                                                  \
    typename TwiddleTypes<Dir>::twid_ptr_type twiddled, typename TwiddleTypes<Dir>::lin_ptr_type linear,              \
        uint32_t levelWidth, uint32_t levelHeight, uint32_t addressingWidth, uint32_t addressingHeight,              \
        uint32_t xoffset, uint32_t yoffset, uint32_t width, uint32_t height, uint64_t bytes_per_row,                  \
        const tarnsTwiddledBlockInfo *blockInfo, const tarnsSparseInfo *sparseInfo
#define TARNS_TWIDDLE_3D_PARAMS(Dir)                                                                                  \
    typename TwiddleTypes<Dir>::twid_ptr_type twiddled, typename TwiddleTypes<Dir>::lin_ptr_type linear,              \
        uint32_t levelWidth, uint32_t levelHeight, uint32_t levelDepth, uint32_t addressingWidth,                    \
        uint32_t addressingHeight, uint64_t sliceSize, uint32_t xoffset, uint32_t yoffset, uint32_t zoffset,         \
        uint32_t width, uint32_t height, uint32_t depth, uint64_t bytes_per_row, uint64_t bytesPerImage,              \
        const tarnsTwiddledBlockInfo *blockInfo, const tarnsSparseInfo *sparseInfo

// The copy loop. Whole-level Morton layout without a block-layout record, page-tiled layout with one. All
// coordinates in elements. A null pointer or an empty region copies nothing.
template <unsigned TwiddleOrder, class Converter>
void tarnsTwiddleAddressCommon(TARNS_TWIDDLE_2D_PARAMS(Converter::direction));

// Whether a block-layout record's tiles fit its tile stride for a level addressed at the given size (elements of
// elementBytes bytes). The copy loop refuses a record that does not; callers report such a copy.
bool tarnsBlockInfoAddressable(const tarnsTwiddledBlockInfo& info, uint32_t addressingWidth, uint32_t addressingHeight,
                               uint32_t elementBytes);

// Z-order copies: the loop's own order, under the name by which compression metadata planes and the interchange
// tile walk reach it.
template <class Converter>
void tarnsTwiddleAddressZ(TARNS_TWIDDLE_2D_PARAMS(Converter::direction));

// Block-compressed formats: coordinates in texels, converted to the blocks the region covers.
template <bool Direction, unsigned BlockWidth, unsigned BlockHeight, unsigned BlockBytes, unsigned TwiddleOrder>
void tarnsTwiddleAddressCompressed(TARNS_TWIDDLE_2D_PARAMS(Direction));
template <bool Direction, unsigned BlockWidth, unsigned BlockHeight, unsigned BlockBytes, unsigned TwiddleOrder>
void tarnsTwiddle3DAddressCompressed(TARNS_TWIDDLE_3D_PARAMS(Direction));

// Uncompressed volume levels: a stack of two-dimensional twiddled slices, sliceSize bytes apart.
template <unsigned TwiddleOrder, class Converter, TarnTextureMemoryLayout Layout>
void tarnsTwiddle3DAddressCommon(TARNS_TWIDDLE_3D_PARAMS(Converter::direction));

// PVRTC levels of 4 and 2 bits per texel: a whole level moved between the format's block order and the twiddled
// block order by one bit permutation. Only whole levels (origin 0) can be copied; any other origin copies nothing.
template <bool Direction, unsigned TwiddleOrder>
void tarnsTwiddleAddressPVRTC4(TARNS_TWIDDLE_2D_PARAMS(Direction));
template <bool Direction, unsigned TwiddleOrder>
void tarnsTwiddleAddressPVRTC2(TARNS_TWIDDLE_2D_PARAMS(Direction));

// Z-order routines of the interchange tile walk by bytes per element - 1 (1, 2, 4 and 8 bytes; other slots null).
extern const TarnsTwiddleFunc<true> tarnsZOrderWriteTable[8];
extern const TarnsTwiddleFunc<false> tarnsZOrderReadTable[8];
// The table entry for b bits per element, or null when none exists.
template <bool Direction>
TarnsTwiddleFunc<Direction> tarnsZOrderRoutineForBits(uint32_t elementBits);

// A region of a level stored in tiles (tileBytes apart in row-major order, tilesPerRow per row, each a twiddled image
// of tileWidth x tileHeight elements, both powers of two), copied by one walk across all the tiles the region covers
// when `routine` is a member of the copy loop for elements of elementBytes; the bytes are those of calling the
// routine tile by tile. Returns false, copying nothing, for any other routine or element size.
template <bool Direction>
bool tarnsCopyTiledRegion(TarnsTwiddleFunc<Direction> routine, typename TwiddleTypes<Direction>::twid_ptr_type tiles,
                          typename TwiddleTypes<Direction>::lin_ptr_type linear, uint64_t tileBytes,
                          uint64_t tilesPerRow, uint32_t tileWidth, uint32_t tileHeight, uint32_t x, uint32_t y,
                          uint32_t width, uint32_t height, uint64_t bytesPerRow, uint32_t elementBytes);

// Whether region copies may move blocks as 64-byte vectors on processors that have them (the default); false keeps
// every copy on the baseline instruction set. Returns the previous setting. The bytes written are the same either
// way; the switch lets both paths be compared on one machine.
bool tarnsSetWideTilingVectors(bool allowed);
// Whether the processor has the instruction sets of those members.
bool tarnsWideTilingVectorsPresent();
// The widest vectors, in bytes (16, 32 or 64, the default), that region copies may use while wider vectors are
// allowed at all: 32 runs the lane network on 32-byte vectors, on processors that have them, even where 64-byte
// members exist. Returns the previous limit. The bytes written are the same for every limit.
unsigned tarnsSetTilingVectorLimit(unsigned bytes);
// Whether the processor has the instruction sets of the members of that vector width (16 bytes: the baseline set).
bool tarnsTilingVectorsPresent(unsigned bytes);
// The size in bytes from which reads of a region store its rows non-temporally; 0 (the default) takes it from the
// processor's last-level cache, at least 16 MiB. Returns the previous setting. The bytes written are the same for
// every size.
uint64_t tarnsSetStreamReadBytes(uint64_t bytes);

// Routine choice for two-dimensional levels by pixel format, bytes per block, sample count and metadata type;
// null when no routine exists.
template <bool Direction>
TarnsTwiddleFunc<Direction> tarnsSelectTwiddleFunc(uint64_t pixelFormat, uint32_t bytesPerBlock, uint32_t sampleCount,
                                                   uint32_t metadataType);
// Routine choice for volume levels: the block routine of a block-compressed format, otherwise the routine for the
// bytes per pixel (1, 2, 4, 8 or 16); null when none exists.
template <bool Direction>
TarnsTwiddle3DFunc<Direction> tarnsSelectTwiddle3DFunc(uint64_t pixelFormat, uint32_t bytesPerPixel);

// Blocks of size `block` that a span of `size` texels starting at `offset` touches: the block holding the first
// texel up to the block holding the last. No blocks for an empty span.
struct TarnsBlockSpan {
    uint32_t first;
    uint32_t count;
};
constexpr TarnsBlockSpan tarnsBlockSpan(uint32_t offset, uint32_t size, uint32_t block)
{
    if (block == 0) block = 1;
    if (size == 0) return {offset / block, 0};
    const uint64_t end = (uint64_t(offset) + size + block - 1) / block;
    return {offset / block, uint32_t(end - offset / block)};
}

// Bit masks of a Morton index with nx x bits and ny y bits (x bit first), and a value spread over a mask.
struct TarnsMortonMasks {
    uint64_t x;
    uint64_t y;
};
constexpr TarnsMortonMasks tarnsMortonMasks(uint32_t nx, uint32_t ny)
{
    TarnsMortonMasks m{0, 0};
    uint32_t bit = 0;
    for (uint32_t k = 0; k < nx || k < ny; ++k) {
        if (k < nx) m.x |= uint64_t(1) << bit++;
        if (k < ny) m.y |= uint64_t(1) << bit++;
    }
    return m;
}
constexpr uint64_t tarnsDepositBits(uint64_t value, uint64_t mask)
{
    uint64_t r = 0;
    for (uint64_t m = mask; m != 0 && value != 0; m &= m - 1, value >>= 1)
        if (value & 1) r |= m & (~m + 1);
    return r;
}

} // namespace Tarn
