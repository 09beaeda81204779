// The twiddled copy loop and its adapters: block-compressed, volume, multisample, Z-order and PVRTC members, the
// Z-order tables of the interchange walk and the routine choice by pixel format.
#include "texture/tarns_twiddle.h"

#include "texture/tarns_morton_blocks.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <unistd.h>

namespace Tarn {

namespace {
// Process-wide switch for vectors wider than 16 bytes. Turned off, it denies the 32-byte path as
// well as the 64-byte one, since allowedUpTo requires it for both.
std::atomic<bool> gWideTilingVectors{true};
// Largest vector size in bytes that may be used. The starting value of 64 forbids none of the
// sizes asked for here.
std::atomic<unsigned> gTilingVectorLimit{64};

// Both settings must agree: with the switch on and a limit of 32, a request for 32 passes and one
// for 64 fails. Relaxed loads are enough because each value stands alone and no other data is
// published through it. The two loads are separate, so a change to both settings is not seen as
// one step.
bool allowedUpTo(unsigned bytes)
{
    return gWideTilingVectors.load(std::memory_order_relaxed) &&
           gTilingVectorLimit.load(std::memory_order_relaxed) >= bytes;
}
} // namespace

// Hands back the previous setting in the same atomic step, so a caller can restore it later.
bool tarnsSetWideTilingVectors(bool allowed) { return gWideTilingVectors.exchange(allowed); }

// Returns the limit it replaces. A value below 32 leaves neither the 32-byte nor the 64-byte path
// usable.
unsigned tarnsSetTilingVectorLimit(unsigned bytes) { return gTilingVectorLimit.exchange(bytes); }

// Reports what the processor offers, not what is allowed: the switch and the limit play no part in
// the answer.
bool tarnsWideTilingVectorsPresent() { return tarnsTilingVectorsPresent(64); }

// Answers from processor features alone. The usable checks of MortonBlocks combine this with
// allowedUpTo, so changing a setting never changes the result here.
bool tarnsTilingVectorsPresent(unsigned bytes)
{
    // Sizes up to 16 bytes count as present in every build, without asking the processor.
    if (bytes <= 16) return true;
#if TARN_MORTON_WIDE
    // The function-local static runs the query once, even with several threads arriving together,
    // and later calls read the stored answer.
    static const bool mid = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }();
    // The 64-byte path needs all four extensions. A processor with the F, BW and VL sets but
    // without VBMI therefore reports 64 bytes as absent and is left with the 32-byte answer.
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi");
    }();
    // Sizes are rounded up to the next vector class: 17 to 32 ask for the middle one, 33 to 64 for
    // the wide one, and anything above 64 is refused.
    return bytes <= 32 ? mid : bytes <= 64 && wide;
#else
    // With the wide code not built in, nothing above 16 bytes may be reported, whatever the
    // processor supports.
    return false;
#endif
}

// Presence is a fixed fact of the processor, while permission is read afresh, so a changed setting
// takes effect at the next call.
bool MortonBlocks::wideVectorsUsable() { return tarnsTilingVectorsPresent(64) && allowedUpTo(64); }

// Stays true when the limit is lowered from 64 to 32, which turns off the 64-byte path alone.
bool MortonBlocks::midVectorsUsable() { return tarnsTilingVectorsPresent(32) && allowedUpTo(32); }

namespace {

// The size in bytes of a cache sysconf reports (a _SC_LEVEL*_CACHE_SIZE name), or 0 where it reports none.
[[maybe_unused]] uint64_t cacheBytes(int name)
{
    // sysconf gives -1 for a name it cannot answer. Testing for a positive value before the cast
    // keeps that from turning into an enormous unsigned size.
    const long bytes = sysconf(name);
    return bytes > 0 ? uint64_t(bytes) : 0;
}

} // namespace

// The result is the smaller of the built-in size and twice the second-level cache, so
// kPrefetchReadBytes is the upper bound. With a 512 KiB cache the answer is at most 1 MiB.
uint64_t MortonBlocks::prefetchReadBytes()
{
    static const uint64_t bytes = [] {
#if defined(_SC_LEVEL2_CACHE_SIZE)
        // A reported size of 0 means unknown and skips the minimum. Taking it into the minimum
        // would give a threshold of 0.
        if (const uint64_t l2 = cacheBytes(_SC_LEVEL2_CACHE_SIZE))
            return std::min(MortonBlocks::kPrefetchReadBytes, 2 * l2);
#endif
        return MortonBlocks::kPrefetchReadBytes;
    }();
    return bytes;
}

namespace {
std::atomic<uint64_t> gStreamReadBytes{0}; // 0: the size taken from the cache
} // namespace

// Passing 0 removes the override and brings back the size derived from the cache. The previous
// override is returned, which is 0 if none was set.
uint64_t tarnsSetStreamReadBytes(uint64_t bytes) { return gStreamReadBytes.exchange(bytes); }

// Here kStreamReadBytes is a lower bound, whereas the prefetch size uses its constant as an upper
// one. A larger third-level cache raises the result.
uint64_t MortonBlocks::streamReadBytes()
{
    // The override is looked at on every call, ahead of the stored value, so it can be set or
    // cleared at any time without disturbing the cached size.
    if (const uint64_t set = gStreamReadBytes.load(std::memory_order_relaxed)) return set;
    static const uint64_t bytes = [] {
#if defined(_SC_LEVEL3_CACHE_SIZE)
        // cacheBytes returns 0 for an unreported cache, and the maximum then falls back to the
        // constant without a separate test.
        return std::max(MortonBlocks::kStreamReadBytes, cacheBytes(_SC_LEVEL3_CACHE_SIZE));
#else
        return MortonBlocks::kStreamReadBytes;
#endif
    }();
    return bytes;
}

// Decides whether a page-tiled layout can be computed for this element size. twiddleLoop calls it
// before doing its own tile arithmetic and copies nothing when the answer is false.
bool tarnsBlockInfoAddressable(const tarnsTwiddledBlockInfo& info, uint32_t addressingWidth, uint32_t addressingHeight,
                               uint32_t elementBytes)
{
    // A working copy, since the shape is adjusted to the addressing extents while the caller's
    // info stays as it was.
    TileShapeLog2 tile{info.tileWidthLog2, info.tileHeightLog2};
    tarnsAdaptTileShape(tile, int32_t(ceilLog2(addressingWidth)), int32_t(ceilLog2(addressingHeight)));
    // The exponents are signed and may be out of range after the adjustment. They are checked
    // before the shifts below, because shifting by a negative count is undefined.
    if (tile.width < 0 || tile.height < 0 || tile.width > 30 || tile.height > 30) return false;
    const uint64_t tileW = uint64_t(1) << tile.width, tileH = uint64_t(1) << tile.height;
    // Each axis gets no more index bits than the smaller of the level and the tile needs. If the
    // two masks together cover 14 bits, the highest index is 16383 and the tile must hold 16384
    // elements: 16384 bytes at 1 byte each, 32768 at 2.
    const TarnsMortonMasks m = tarnsMortonMasks(ceilLog2(std::min<uint64_t>(addressingWidth, tileW)),
                                                ceilLog2(std::min<uint64_t>(addressingHeight, tileH)));
    // A tile stride that cannot hold a tile's elements describes no layout that can be addressed.
    return ((m.x | m.y) + 1) * uint64_t(elementBytes) <= uint64_t(info.unit) * info.tileUnits;
}

namespace {

// Drops const so that reads and writes can share one set of byte-pointer signatures. The Direction
// argument alone decides which side is written, so a pointer that came in as const must be on the
// source side.
inline uint8_t* bytePtr(const void* p) { return static_cast<uint8_t*>(const_cast<void*>(p)); }

// Direction true writes the twiddled side, false the linear side. memcpy with a constant size puts
// no alignment demand on either pointer.
template <bool Direction, unsigned P>
inline void moveElement(uint8_t* twiddled, uint8_t* linear)
{
    if constexpr (Direction) std::memcpy(twiddled, linear, P);
    else std::memcpy(linear, twiddled, P);
}

// The one copy loop behind every member, for elements of P bytes.
template <bool Direction, unsigned P>
void twiddleLoop(uint8_t* twiddled, uint8_t* linear, uint32_t levelWidth, uint32_t levelHeight, uint32_t addressingWidth,
                 uint32_t addressingHeight, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                 uint64_t bytesPerRow, const tarnsTwiddledBlockInfo* info)
{
    // Returning on an empty region here means the code below can take both extents as at least 1.
    if (!twiddled || !linear || width == 0 || height == 0) return;
    // Without block info the whole level is a single Morton tile. The extents are rounded up to
    // powers of two for the masks, so an addressing width of 100 uses 7 bits, the same as 128.
    if (!info) {
        const TarnsMortonMasks m = tarnsMortonMasks(ceilLog2(addressingWidth), ceilLog2(addressingHeight));
        MortonBlocks::copyRect<Direction, P>(twiddled, linear, x, y, width, height, bytesPerRow, m,
                                             MortonBlocks::kOneTile);
        return;
    }

    // Page-tiled layout: tiles of one page's worth of elements in row-major order, Morton order inside a tile.
    if (!tarnsBlockInfoAddressable(*info, addressingWidth, addressingHeight, P)) return;
    // These steps must stay the same as in tarnsBlockInfoAddressable. Its range check on the
    // adjusted shape is what makes the shifts below valid.
    TileShapeLog2 tile{info->tileWidthLog2, info->tileHeightLog2};
    tarnsAdaptTileShape(tile, int32_t(ceilLog2(addressingWidth)), int32_t(ceilLog2(addressingHeight)));
    const uint64_t tileW = uint64_t(1) << tile.width, tileH = uint64_t(1) << tile.height;
    uint64_t pitchWidth = levelWidth;
    const uint32_t align = info->pitchAlignLog2;
    // An exponent of 0 means no alignment, and 32 or more would be an invalid shift. Rounding
    // applies only if both level extents reach the alignment: with an exponent of 7, a 200 by 300
    // level gets a pitch of 256, while a 200 by 100 level keeps 200.
    if (align != 0 && align < 32 && levelWidth >= (1u << align) && levelHeight >= (1u << align))
        pitchWidth = alignUp(pitchWidth, uint64_t(1) << align);
    // A partly filled last tile still takes a whole place in the row. With tiles 32 wide, a pitch
    // of 200 gives 7 tiles and a pitch of 256 gives 8, so the pitch decides where every later row
    // of tiles starts.
    const uint64_t tilesPerRow = divCeil(pitchWidth, tileW);
    // Bytes from one tile to the next, widened before multiplying so the product is formed in 64
    // bits.
    const uint64_t stride = uint64_t(info->unit) * info->tileUnits;
    // The same masks as in the addressability check, so the highest index they can form is known
    // to fit the stride.
    const TarnsMortonMasks m = tarnsMortonMasks(ceilLog2(std::min<uint64_t>(addressingWidth, tileW)),
                                                ceilLog2(std::min<uint64_t>(addressingHeight, tileH)));

    MortonBlocks::copyRect<Direction, P>(twiddled, linear, x, y, width, height, bytesPerRow, m,
                                         {stride, tilesPerRow, unsigned(tile.width), unsigned(tile.height)});
}

// PVRTC: pairs linear block i with twiddled block i', i' being i with the bits of each of its k lowest bit pairs
// exchanged. Block counts that are not powers of two can pair a block with one outside the level; such blocks keep
// their index, so neither memory is touched outside the level.
template <bool Direction, unsigned BlockTexelsWide>
void pvrtcCopy(uint8_t* twiddled, uint8_t* linear, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
    if (!twiddled || !linear) return;
    // The linear side is the format's own block order without rows: a region off the origin has no place in it.
    if (x != 0 || y != 0) return;
    // Texels become 8-byte blocks, 4 or 8 texels wide and 4 high, with partial blocks at the edge
    // counted as whole ones.
    const uint64_t wb = divCeil(width, BlockTexelsWide), hb = divCeil(height, 4);
    // A level with more block columns than rows is handled as two halves, one after the other,
    // each with its own permutation. At 4 texels per block, 32 by 16 texels are 8 by 4 blocks, so
    // each half is 4 by 4 and n is 16.
    const bool halves = wb > hb;
    const uint64_t part = halves ? wb / 2 : wb;
    // The number of bit pairs to exchange follows the shorter side. With fewer than two blocks on
    // either side there is no pair to exchange, k is 0 and the blocks are copied in order.
    const uint32_t k = (part < 2 || hb < 2) ? 0 : std::min(ceilLog2(part), ceilLog2(hb));
    const uint64_t n = part * hb;
    // A zero width or height ends here with nothing copied.
    if (n == 0) return;
    uint64_t even = 0;
    for (uint32_t j = 0; j < k; ++j) even |= uint64_t(1) << (2 * j);
    // Bits above the k pairs are kept, so blocks beyond the square part stay in their own group.
    const uint64_t odd = even << 1, rest = ~(even | odd);
    for (uint64_t h = 0; h < (halves ? 2u : 1u); ++h) {
        uint8_t* lin = linear + h * n * 8;
        uint8_t* twid = twiddled + h * n * 8;
        for (uint64_t i = 0; i < n; ++i) {
            // For k = 2, even is 0101 and odd is 1010 in binary. Block 1 goes to 2, and block 6
            // (0110) goes to 9 (1001). Applying the exchange twice gives the first index back,
            // which is why both directions can use the same formula.
            uint64_t j = ((i & even) << 1) | ((i & odd) >> 1) | (i & rest);
            // For 3 by 3 blocks n is 9 and k is 2, so block 6 would pair with 9, which is outside,
            // and stays at 6. No other block claims that place, because its partner never occurs
            // in the loop, so the mapping remains one to one.
            if (j >= n) j = i;
            moveElement<Direction, 8>(twid + j * 8, lin + i * 8);
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Members

template <unsigned TwiddleOrder, class Converter>
void tarnsTwiddleAddressCommon(TARNS_TWIDDLE_2D_PARAMS(Converter::direction))
{
    // The loop knows Morton order alone, so asking for another order fails at compile time instead
    // of copying with the wrong layout.
    static_assert(TwiddleOrder == kTwiddleOrderMorton);
    (void)sparseInfo;
    // Direction and element size come from the converter type, and from here on the copy no longer
    // depends on which member was called.
    twiddleLoop<Converter::direction, Converter::elementBytes>(bytePtr(twiddled), bytePtr(linear), levelWidth,
                                                               levelHeight, addressingWidth, addressingHeight, xoffset,
                                                               yoffset, width, height, bytes_per_row, blockInfo);
}

// Gives the same result as the common member but is a function of its own, with its own pointer.
// Tables that recognise routines by pointer must therefore list both.
template <class Converter>
void tarnsTwiddleAddressZ(TARNS_TWIDDLE_2D_PARAMS(Converter::direction))
{
    tarnsTwiddleAddressCommon<kTwiddleOrderMorton, Converter>(twiddled, linear, levelWidth, levelHeight, addressingWidth,
                                                              addressingHeight, xoffset, yoffset, width, height,
                                                              bytes_per_row, blockInfo, sparseInfo);
}

// Turns texel coordinates into block coordinates and copies each block as one element. The
// addressing extents are passed on undivided, so they must already count blocks, unlike the level
// extents and the region.
template <bool Direction, unsigned BlockWidth, unsigned BlockHeight, unsigned BlockBytes, unsigned TwiddleOrder>
void tarnsTwiddleAddressCompressed(TARNS_TWIDDLE_2D_PARAMS(Direction))
{
    if (!twiddled || !linear) return;
    // The blocks the region covers: from the block holding its first texel to the block holding its last.
    const TarnsBlockSpan cols = tarnsBlockSpan(xoffset, width, BlockWidth);
    // Offset and length must be taken together. With blocks 5 high, offset 3 and height 4 cover
    // texels 3 to 6, which lie in blocks 0 and 1. Dividing the height alone would give one row of
    // blocks.
    const TarnsBlockSpan rows = tarnsBlockSpan(yoffset, height, BlockHeight);
    // Level extents round up so that an edge block counts: 18 texels in blocks of 4 make 5 blocks.
    tarnsTwiddleAddressCommon<TwiddleOrder, TarnSConverterPassThru<Direction, BlockBytes, 1, TwiddleOrder>>(
        twiddled, linear, uint32_t(divCeil(levelWidth, BlockWidth)), uint32_t(divCeil(levelHeight, BlockHeight)),
        addressingWidth, addressingHeight, cols.first, rows.first, cols.count, rows.count, bytes_per_row, blockInfo,
        sparseInfo);
}

// Copies slice by slice through the planar member. The volume is a stack of separately twiddled
// slices, sliceSize bytes apart, with no interleaving along the depth.
template <bool Direction, unsigned BlockWidth, unsigned BlockHeight, unsigned BlockBytes, unsigned TwiddleOrder>
void tarnsTwiddle3DAddressCompressed(TARNS_TWIDDLE_3D_PARAMS(Direction))
{
    (void)levelDepth;
    // Null must be caught before the slice offsets are added. From the second slice on the sum
    // would no longer be null, and the check in the planar member would let it through.
    if (!twiddled || !linear) return;
    for (uint32_t i = 0; i < depth; ++i) {
        // The slice offset applies to the twiddled side alone. With zoffset 2 and depth 3,
        // twiddled slices 2, 3 and 4 pair with linear images 0, 1 and 2. The sum is made in 64
        // bits so it cannot wrap.
        const uint64_t s = uint64_t(zoffset) + i;
        tarnsTwiddleAddressCompressed<Direction, BlockWidth, BlockHeight, BlockBytes, TwiddleOrder>(
            bytePtr(twiddled) + s * sliceSize, bytePtr(linear) + i * bytesPerImage, levelWidth, levelHeight,
            addressingWidth, addressingHeight, xoffset, yoffset, width, height, bytes_per_row, blockInfo, sparseInfo);
    }
}

// The counterpart for plain elements, with the same slice pairing. Layout is part of the member's
// type but has no effect on the copy.
template <unsigned TwiddleOrder, class Converter, TarnTextureMemoryLayout Layout>
void tarnsTwiddle3DAddressCommon(TARNS_TWIDDLE_3D_PARAMS(Converter::direction))
{
    (void)levelDepth;
    // Tested ahead of the pointer arithmetic for the same reason as in the compressed volume
    // member.
    if (!twiddled || !linear) return;
    for (uint32_t i = 0; i < depth; ++i) {
        const uint64_t s = uint64_t(zoffset) + i;
        tarnsTwiddleAddressCommon<TwiddleOrder, Converter>(bytePtr(twiddled) + s * sliceSize,
                                                           bytePtr(linear) + i * bytesPerImage, levelWidth, levelHeight,
                                                           addressingWidth, addressingHeight, xoffset, yoffset, width,
                                                           height, bytes_per_row, blockInfo, sparseInfo);
    }
}

// The row pitch and the block info have no influence, since the blocks are packed one after
// another on both sides. Width and height therefore have to describe the whole level, and a region
// with an offset copies nothing.
template <bool Direction, unsigned TwiddleOrder>
void tarnsTwiddleAddressPVRTC4(TARNS_TWIDDLE_2D_PARAMS(Direction))
{
    (void)levelWidth, (void)levelHeight, (void)addressingWidth, (void)addressingHeight, (void)bytes_per_row;
    (void)blockInfo, (void)sparseInfo;
    pvrtcCopy<Direction, 4>(bytePtr(twiddled), bytePtr(linear), xoffset, yoffset, width, height);
}

// Differs from the four-bit member only in its blocks being 8 texels wide. They still take 8
// bytes.
template <bool Direction, unsigned TwiddleOrder>
void tarnsTwiddleAddressPVRTC2(TARNS_TWIDDLE_2D_PARAMS(Direction))
{
    (void)levelWidth, (void)levelHeight, (void)addressingWidth, (void)addressingHeight, (void)bytes_per_row;
    (void)blockInfo, (void)sparseInfo;
    pvrtcCopy<Direction, 8>(bytePtr(twiddled), bytePtr(linear), xoffset, yoffset, width, height);
}

// ---------------------------------------------------------------------------------------------------------------
// Instances

template <bool D, unsigned E, unsigned N>
using Conv = TarnSConverterPassThru<D, E, N, kTwiddleOrderMorton>;

// The member templates are defined in this source file, so other translation units can link only
// against combinations instantiated here. A new element size or sample count needs an entry.
#define TARNS_COMMON_INSTANCE(D, E, N)                                                                               \
    template void tarnsTwiddleAddressCommon<kTwiddleOrderMorton, Conv<D, E, N>>(TARNS_TWIDDLE_2D_PARAMS(D));
#define TARNS_COMMON_INSTANCES_E(D, E)                                                                               \
    TARNS_COMMON_INSTANCE(D, E, 1) TARNS_COMMON_INSTANCE(D, E, 2) TARNS_COMMON_INSTANCE(D, E, 4)                      \
        TARNS_COMMON_INSTANCE(D, E, 8)
// Volume members exist for one sample only. The Z-order combinations are the same seven that
// kLoopMembers lists, and the two lists should change together.
#define TARNS_COMMON_INSTANCES(D)                                                                                    \
    TARNS_COMMON_INSTANCES_E(D, 1) TARNS_COMMON_INSTANCES_E(D, 2) TARNS_COMMON_INSTANCES_E(D, 4)                      \
        TARNS_COMMON_INSTANCES_E(D, 8) TARNS_COMMON_INSTANCES_E(D, 16)                                                \
            template void tarnsTwiddle3DAddressCommon<kTwiddleOrderMorton, Conv<D, 1, 1>,                             \
                                                      TarnTextureMemoryLayout::Default>(TARNS_TWIDDLE_3D_PARAMS(D));  \
    template void tarnsTwiddle3DAddressCommon<kTwiddleOrderMorton, Conv<D, 2, 1>, TarnTextureMemoryLayout::Default>( \
        TARNS_TWIDDLE_3D_PARAMS(D));                                                                                  \
    template void tarnsTwiddle3DAddressCommon<kTwiddleOrderMorton, Conv<D, 4, 1>, TarnTextureMemoryLayout::Default>( \
        TARNS_TWIDDLE_3D_PARAMS(D));                                                                                  \
    template void tarnsTwiddle3DAddressCommon<kTwiddleOrderMorton, Conv<D, 8, 1>, TarnTextureMemoryLayout::Default>( \
        TARNS_TWIDDLE_3D_PARAMS(D));                                                                                  \
    template void tarnsTwiddle3DAddressCommon<kTwiddleOrderMorton, Conv<D, 16, 1>, TarnTextureMemoryLayout::Default>(\
        TARNS_TWIDDLE_3D_PARAMS(D));                                                                                  \
    template void tarnsTwiddleAddressZ<Conv<D, 1, 1>>(TARNS_TWIDDLE_2D_PARAMS(D));                                    \
    template void tarnsTwiddleAddressZ<Conv<D, 2, 1>>(TARNS_TWIDDLE_2D_PARAMS(D));                                    \
    template void tarnsTwiddleAddressZ<Conv<D, 2, 2>>(TARNS_TWIDDLE_2D_PARAMS(D));                                    \
    template void tarnsTwiddleAddressZ<Conv<D, 2, 4>>(TARNS_TWIDDLE_2D_PARAMS(D));                                    \
    template void tarnsTwiddleAddressZ<Conv<D, 2, 8>>(TARNS_TWIDDLE_2D_PARAMS(D));                                    \
    template void tarnsTwiddleAddressZ<Conv<D, 4, 1>>(TARNS_TWIDDLE_2D_PARAMS(D));                                    \
    template void tarnsTwiddleAddressZ<Conv<D, 8, 1>>(TARNS_TWIDDLE_2D_PARAMS(D));                                    \
    template void tarnsTwiddleAddressPVRTC4<D, kTwiddleOrderMorton>(TARNS_TWIDDLE_2D_PARAMS(D));                      \
    template void tarnsTwiddleAddressPVRTC2<D, kTwiddleOrderMorton>(TARNS_TWIDDLE_2D_PARAMS(D));

TARNS_COMMON_INSTANCES(true)
TARNS_COMMON_INSTANCES(false)

#define TARNS_BLOCK_INSTANCE(D, W, H, B)                                                                             \
    template void tarnsTwiddleAddressCompressed<D, W, H, B, kTwiddleOrderMorton>(TARNS_TWIDDLE_2D_PARAMS(D));          \
    template void tarnsTwiddle3DAddressCompressed<D, W, H, B, kTwiddleOrderMorton>(TARNS_TWIDDLE_3D_PARAMS(D));
#define TARNS_BLOCK_INSTANCES(W, H, B) TARNS_BLOCK_INSTANCE(true, W, H, B) TARNS_BLOCK_INSTANCE(false, W, H, B)

TARNS_BLOCK_INSTANCES(4, 4, 8)
TARNS_BLOCK_INSTANCES(8, 4, 8)
TARNS_BLOCK_INSTANCES(4, 4, 16)
TARNS_BLOCK_INSTANCES(4, 2, 16)
TARNS_BLOCK_INSTANCES(5, 4, 16)
TARNS_BLOCK_INSTANCES(5, 5, 16)
TARNS_BLOCK_INSTANCES(6, 5, 16)
TARNS_BLOCK_INSTANCES(6, 6, 16)
TARNS_BLOCK_INSTANCES(8, 4, 16)
TARNS_BLOCK_INSTANCES(8, 5, 16)
TARNS_BLOCK_INSTANCES(8, 6, 16)
TARNS_BLOCK_INSTANCES(8, 8, 16)
TARNS_BLOCK_INSTANCES(10, 5, 16)
TARNS_BLOCK_INSTANCES(10, 6, 16)
TARNS_BLOCK_INSTANCES(10, 8, 16)
TARNS_BLOCK_INSTANCES(10, 10, 16)
TARNS_BLOCK_INSTANCES(12, 10, 16)
TARNS_BLOCK_INSTANCES(12, 12, 16)

#undef TARNS_BLOCK_INSTANCES
#undef TARNS_BLOCK_INSTANCE
#undef TARNS_COMMON_INSTANCES
#undef TARNS_COMMON_INSTANCES_E
#undef TARNS_COMMON_INSTANCE

// ---------------------------------------------------------------------------------------------------------------
// Z-order tables

const TarnsTwiddleFunc<true> tarnsZOrderWriteTable[8] = {
    &tarnsTwiddleAddressZ<Conv<true, 1, 1>>, &tarnsTwiddleAddressZ<Conv<true, 2, 1>>, nullptr,
    &tarnsTwiddleAddressZ<Conv<true, 4, 1>>, nullptr, nullptr, nullptr, &tarnsTwiddleAddressZ<Conv<true, 8, 1>>};
// Indexed by bytes per element minus one, like the write table. The null entries stand for 3, 5, 6
// and 7 bytes, and the two tables must keep the same gaps.
const TarnsTwiddleFunc<false> tarnsZOrderReadTable[8] = {
    &tarnsTwiddleAddressZ<Conv<false, 1, 1>>, &tarnsTwiddleAddressZ<Conv<false, 2, 1>>, nullptr,
    &tarnsTwiddleAddressZ<Conv<false, 4, 1>>, nullptr, nullptr, nullptr, &tarnsTwiddleAddressZ<Conv<false, 8, 1>>};

// Looks up by element size in bits: 16 gives entry 1, the 2-byte member. 24 passes the range check
// but meets a null entry, so callers must test the result in either case.
template <bool Direction>
TarnsTwiddleFunc<Direction> tarnsZOrderRoutineForBits(uint32_t bits)
{
    // Keeps the index within 0 to 7. 128 bits is refused here, although the common members do
    // handle 16-byte elements.
    if (bits < 8 || bits > 64 || bits % 8 != 0) return nullptr;
    if constexpr (Direction) return tarnsZOrderWriteTable[bits / 8 - 1];
    else return tarnsZOrderReadTable[bits / 8 - 1];
}
template TarnsTwiddleFunc<true> tarnsZOrderRoutineForBits<true>(uint32_t);
template TarnsTwiddleFunc<false> tarnsZOrderRoutineForBits<false>(uint32_t);

// ---------------------------------------------------------------------------------------------------------------
// Regions of levels in 16 KiB tiles

namespace {

// Ties a public routine to the copyRect instance for the same element size, so that a caller
// holding just the routine pointer can have a region copied with a tile grid of its own.
template <bool Direction>
struct LoopMember {
    // Serves as the key for the search in tarnsCopyTiledRegion and is compared there, not called.
    TarnsTwiddleFunc<Direction> routine;
    uint32_t elementBytes;
    // Takes the masks and the tile grid directly, which skips the layout derivation in
    // twiddleLoop.
    void (*copy)(uint8_t*, uint8_t*, uint64_t, uint64_t, uint32_t, uint32_t, uint64_t, TarnsMortonMasks,
                 MortonBlocks::TileGrid);
};

// Size and copy function are both taken from the converter C, so an entry cannot name one element
// size and copy with another.
template <bool D, class C>
constexpr LoopMember<D> loopMemberOf(TarnsTwiddleFunc<D> routine)
{
    return {routine, C::elementBytes, &MortonBlocks::copyRect<D, C::elementBytes>};
}
template <bool D, unsigned E, unsigned N>
constexpr LoopMember<D> common()
{
    return loopMemberOf<D, Conv<D, E, N>>(&tarnsTwiddleAddressCommon<kTwiddleOrderMorton, Conv<D, E, N>>);
}
template <bool D, unsigned E, unsigned N>
constexpr LoopMember<D> zOrder()
{
    return loopMemberOf<D, Conv<D, E, N>>(&tarnsTwiddleAddressZ<Conv<D, E, N>>);
}

// Every member of the copy loop and the forwarding Z-order members.
template <bool D>
constexpr LoopMember<D> kLoopMembers[] = {
    common<D, 1, 1>(),  common<D, 1, 2>(),  common<D, 1, 4>(),  common<D, 1, 8>(),  common<D, 2, 1>(),
    common<D, 2, 2>(),  common<D, 2, 4>(),  common<D, 2, 8>(),  common<D, 4, 1>(),  common<D, 4, 2>(),
    common<D, 4, 4>(),  common<D, 4, 8>(),  common<D, 8, 1>(),  common<D, 8, 2>(),  common<D, 8, 4>(),
    common<D, 8, 8>(),  common<D, 16, 1>(), common<D, 16, 2>(), common<D, 16, 4>(), common<D, 16, 8>(),
    zOrder<D, 1, 1>(),  zOrder<D, 2, 1>(),  zOrder<D, 2, 2>(),  zOrder<D, 2, 4>(),  zOrder<D, 2, 8>(),
    zOrder<D, 4, 1>(),  zOrder<D, 8, 1>(),
};

} // namespace

// Returns false when the routine or the tile shape does not fit, with nothing copied, so the
// caller can choose another way. tileBytes is used as given: it has to hold tileWidth times
// tileHeight elements, or neighbouring tiles would overlap.
template <bool Direction>
bool tarnsCopyTiledRegion(TarnsTwiddleFunc<Direction> routine, typename TwiddleTypes<Direction>::twid_ptr_type tiles,
                          typename TwiddleTypes<Direction>::lin_ptr_type linear, uint64_t tileBytes,
                          uint64_t tilesPerRow, uint32_t tileWidth, uint32_t tileHeight, uint32_t x, uint32_t y,
                          uint32_t width, uint32_t height, uint64_t bytesPerRow, uint32_t elementBytes)
{
    // Block-compressed and PVRTC routines are not in the list. They leave member null and lead to
    // a false result.
    const LoopMember<Direction>* member = nullptr;
    for (const LoopMember<Direction>& m : kLoopMembers<Direction>)
        if (m.routine == routine) member = &m;
    if (!member || member->elementBytes != elementBytes || !isPow2(tileWidth) || !isPow2(tileHeight)) return false;
    // An empty region of a recognised routine counts as done, so it returns true. The order
    // matters: an unsuitable routine is reported as false even when there is nothing to copy.
    if (!tiles || !linear || width == 0 || height == 0) return true;
    // Both extents are known to be powers of two here, so the logarithms are exact: 128 gives 7.
    const unsigned w = floorLog2(tileWidth), h = floorLog2(tileHeight);
    member->copy(bytePtr(tiles), bytePtr(linear), x, y, width, height, bytesPerRow, tarnsMortonMasks(w, h),
                 {tileBytes, tilesPerRow, w, h});
    return true;
}
template bool tarnsCopyTiledRegion<true>(TarnsTwiddleFunc<true>, void*, const void*, uint64_t, uint64_t, uint32_t,
                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t);
template bool tarnsCopyTiledRegion<false>(TarnsTwiddleFunc<false>, const void*, void*, uint64_t, uint64_t, uint32_t,
                                          uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t);

// ---------------------------------------------------------------------------------------------------------------
// Routine choice

namespace {

// Pixel format codes from lo to hi, both included. A range with hi equal to 0 is an unused slot.
struct CodeRange {
    uint16_t lo, hi;
};

// The planar and volume routines of one block format, kept together so that both selectors work
// from the same table.
template <bool Direction>
struct BlockRoutines {
    TarnsTwiddleFunc<Direction> planar;
    TarnsTwiddle3DFunc<Direction> volume;
};

template <bool Direction, unsigned W, unsigned H, unsigned B>
constexpr BlockRoutines<Direction> blockRoutines()
{
    return {&tarnsTwiddleAddressCompressed<Direction, W, H, B, kTwiddleOrderMorton>,
            &tarnsTwiddle3DAddressCompressed<Direction, W, H, B, kTwiddleOrderMorton>};
}

// The PVRTC formats copy two-dimensional levels with their own permutation; their volume levels (and those of
// every other block format) are copied as blocks of the format's shape, so that texel coordinates are never taken
// for block coordinates.
template <bool Direction>
constexpr BlockRoutines<Direction> pvrtcRoutines(bool twoBitsPerTexel)
{
    return twoBitsPerTexel ? BlockRoutines<Direction>{&tarnsTwiddleAddressPVRTC2<Direction, kTwiddleOrderMorton>,
                                                      blockRoutines<Direction, 8, 4, 8>().volume}
                           : BlockRoutines<Direction>{&tarnsTwiddleAddressPVRTC4<Direction, kTwiddleOrderMorton>,
                                                      blockRoutines<Direction, 4, 4, 8>().volume};
}

template <bool Direction>
struct BlockRow {
    // Rows with fewer than six ranges leave the rest zero-initialised, and the lookup passes over
    // those.
    CodeRange codes[6];
    BlockRoutines<Direction> routines;
};

// No code appears in two rows, so the order of the rows does not affect the result. In the rows
// with three single codes, the codes lie 18 apart, such as 187, 205 and 223 for 5 by 4 blocks.
template <bool Direction>
constexpr BlockRow<Direction> kBlockRows[] = {
    {{{130, 131}, {140, 141}, {170, 170}, {172, 172}, {180, 183}}, blockRoutines<Direction, 4, 4, 8>()},
    {{{132, 135}, {142, 143}, {150, 153}, {174, 174}, {176, 176}, {178, 179}}, blockRoutines<Direction, 4, 4, 16>()},
    {{{186, 186}, {204, 204}, {222, 222}}, blockRoutines<Direction, 4, 4, 16>()},
    {{{160, 161}, {164, 165}}, pvrtcRoutines<Direction>(true)},
    {{{162, 163}, {166, 167}}, pvrtcRoutines<Direction>(false)},
    {{{185, 185}, {203, 203}, {221, 221}}, blockRoutines<Direction, 4, 2, 16>()},
    {{{187, 187}, {205, 205}, {223, 223}}, blockRoutines<Direction, 5, 4, 16>()},
    {{{188, 188}, {206, 206}, {224, 224}}, blockRoutines<Direction, 5, 5, 16>()},
    {{{189, 189}, {207, 207}, {225, 225}}, blockRoutines<Direction, 6, 5, 16>()},
    {{{190, 190}, {208, 208}, {226, 226}}, blockRoutines<Direction, 6, 6, 16>()},
    {{{191, 191}, {209, 209}, {227, 227}}, blockRoutines<Direction, 8, 4, 16>()},
    {{{192, 192}, {210, 210}, {228, 228}}, blockRoutines<Direction, 8, 5, 16>()},
    {{{193, 193}, {211, 211}, {229, 229}}, blockRoutines<Direction, 8, 6, 16>()},
    {{{194, 194}, {212, 212}, {230, 230}}, blockRoutines<Direction, 8, 8, 16>()},
    {{{195, 195}, {213, 213}, {231, 231}}, blockRoutines<Direction, 10, 5, 16>()},
    {{{196, 196}, {214, 214}, {232, 232}}, blockRoutines<Direction, 10, 6, 16>()},
    {{{197, 197}, {215, 215}, {233, 233}}, blockRoutines<Direction, 10, 8, 16>()},
    {{{198, 198}, {216, 216}, {234, 234}}, blockRoutines<Direction, 10, 10, 16>()},
    {{{199, 199}, {217, 217}, {235, 235}}, blockRoutines<Direction, 12, 10, 16>()},
    {{{200, 200}, {218, 218}, {236, 236}}, blockRoutines<Direction, 12, 12, 16>()},
};

// Returns a pointer into the constant table, which stays valid for the whole run. Null means the
// format has no block entry, and callers then choose by element size.
template <bool Direction>
const BlockRoutines<Direction>* blockRoutinesFor(uint64_t pixelFormat)
{
    // Without the test on hi, pixel format 0 would match the first unused slot and be taken for a
    // block format.
    for (const BlockRow<Direction>& row : kBlockRows<Direction>)
        for (const CodeRange& r : row.codes)
            if (r.hi != 0 && pixelFormat >= r.lo && pixelFormat <= r.hi) return &row.routines;
    return nullptr;
}

// Compression metadata planes of 2-byte elements reach the loop through the Z-order members.
template <bool Direction, unsigned E, unsigned N>
TarnsTwiddleFunc<Direction> commonOrZ(bool zOrder)
{
    // Decided at compile time, so Z-order members are instantiated for 2-byte elements alone. For
    // other sizes the request is ignored and the common member is returned, which copies in the
    // same order.
    if constexpr (E == 2)
        if (zOrder) return &tarnsTwiddleAddressZ<Conv<Direction, E, N>>;
    return &tarnsTwiddleAddressCommon<kTwiddleOrderMorton, Conv<Direction, E, N>>;
}

// Turns the run-time sample count into a template argument. Counts other than 1, 2, 4 and 8 have
// no member and give null.
template <bool Direction, unsigned E>
TarnsTwiddleFunc<Direction> commonForSamples(uint32_t samples, bool zOrder)
{
    switch (samples) {
    case 1: return commonOrZ<Direction, E, 1>(zOrder);
    case 2: return commonOrZ<Direction, E, 2>(zOrder);
    case 4: return commonOrZ<Direction, E, 4>(zOrder);
    case 8: return commonOrZ<Direction, E, 8>(zOrder);
    default: return nullptr;
    }
}

} // namespace

// The block table comes first, and for a format found there the byte size, sample count and
// metadata type are ignored. Format 204 always gives the member for 4 by 4 blocks of 16 bytes.
template <bool Direction>
TarnsTwiddleFunc<Direction> tarnsSelectTwiddleFunc(uint64_t pixelFormat, uint32_t bytesPerBlock, uint32_t sampleCount,
                                                   uint32_t metadataType)
{
    // The bounds are the lowest and highest codes in kBlockRows and must be widened if a row goes
    // beyond them. A code inside them without a row, such as 201, falls through to the choice by
    // byte size.
    if (pixelFormat >= 130 && pixelFormat <= 236)
        if (const BlockRoutines<Direction>* r = blockRoutinesFor<Direction>(pixelFormat)) return r->planar;
    const bool zOrder = metadataType == kTarnTextureCompressionMetadataPlane;
    // Sizes that are not powers of two up to 16 give null, so a 3-byte format has no routine.
    switch (bytesPerBlock) {
    case 1: return commonForSamples<Direction, 1>(sampleCount, zOrder);
    case 2: return commonForSamples<Direction, 2>(sampleCount, zOrder);
    case 4: return commonForSamples<Direction, 4>(sampleCount, zOrder);
    case 8: return commonForSamples<Direction, 8>(sampleCount, zOrder);
    case 16: return commonForSamples<Direction, 16>(sampleCount, zOrder);
    default: return nullptr;
    }
}
template TarnsTwiddleFunc<true> tarnsSelectTwiddleFunc<true>(uint64_t, uint32_t, uint32_t, uint32_t);
template TarnsTwiddleFunc<false> tarnsSelectTwiddleFunc<false>(uint64_t, uint32_t, uint32_t, uint32_t);

// Unlike the planar choice it takes no sample count and looks in the block table without a range
// test first. PVRTC formats get the plain block copy here, not their own permutation.
template <bool Direction>
TarnsTwiddle3DFunc<Direction> tarnsSelectTwiddle3DFunc(uint64_t pixelFormat, uint32_t bytesPerPixel)
{
    if (const BlockRoutines<Direction>* r = blockRoutinesFor<Direction>(pixelFormat)) return r->volume;
    constexpr TarnTextureMemoryLayout L = TarnTextureMemoryLayout::Default;
    switch (bytesPerPixel) {
    // The literal 1 is the twiddle order. The static_assert in tarnsTwiddleAddressCommon holds it
    // equal to kTwiddleOrderMorton, so a change of that constant would stop the build here.
    case 1: return &tarnsTwiddle3DAddressCommon<1, Conv<Direction, 1, 1>, L>;
    case 2: return &tarnsTwiddle3DAddressCommon<1, Conv<Direction, 2, 1>, L>;
    case 4: return &tarnsTwiddle3DAddressCommon<1, Conv<Direction, 4, 1>, L>;
    case 8: return &tarnsTwiddle3DAddressCommon<1, Conv<Direction, 8, 1>, L>;
    case 16: return &tarnsTwiddle3DAddressCommon<1, Conv<Direction, 16, 1>, L>;
    default: return nullptr;
    }
}
template TarnsTwiddle3DFunc<true> tarnsSelectTwiddle3DFunc<true>(uint64_t, uint32_t);
template TarnsTwiddle3DFunc<false> tarnsSelectTwiddle3DFunc<false>(uint64_t, uint32_t);

} // namespace Tarn
