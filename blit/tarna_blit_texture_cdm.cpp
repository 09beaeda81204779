/*
 * Works out a texture-region compute blit as plain data, encoding nothing. planTextureCDM checks
 * the request first, then widens the region to the tile blitCDMTile gives, sizes the threadgroup
 * from the widened extent, and fills the operation word, argument table and driver table from
 * those results. It builds into a local plan and copies it out after the last check, so a refused
 * request leaves the caller's plan alone. The two range functions are separate: they report which
 * GPU memory a texture, or its compression metadata, occupies at a level and slice.
 */
#include "blit/tarna_blit_texture_cdm.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "blit/blit_program_keys.h"
#include "device/tarn_sampler.h"
#include "texture/compression_metadata.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

using D = BlitTextureDriverTableLayout;
using A = BlitComputeArgumentTableLayout;
using W = BlitComputeOperationWord;

// The minimum applies to a macroblock side when the tile is chosen; the maximum caps a threadgroup
// side whatever the extent.
constexpr uint32_t kSparseTile = 16, kMinMacroblockTile = 16, kMaxThreadsPerSide = 32;
// Largest value a 16-bit half of a packed driver word can hold. Origins and extents are checked
// against it before they are written.
constexpr uint32_t kPacked = 0xFFFF;

// Field offsets are in bytes, so the 64-bit slots are viewed as a byte span of kSize; the header's
// static_assert keeps that span inside the slot array.
void setDriver(BlitComputeDriverSlots& driver, const SysRecordField& f, uint64_t value)
{
    sysRecordSet(std::span<uint8_t>(reinterpret_cast<uint8_t*>(driver.data()), D::kSize), f, value);
}

uint32_t roundUpTo(uint32_t value, uint32_t multiple)
{
    // A multiple of 0 counts as 1, which avoids a division by zero. The sum is taken in 64 bits so
    // it cannot wrap before the division: 20 rounded to 16 is (20 + 15) / 16 * 16 = 32.
    const uint64_t m = multiple ? multiple : 1;
    return static_cast<uint32_t>((uint64_t{value} + m - 1) / m * m);
}

uint32_t floatBits(float f)
{
    // Keeps the bit pattern rather than converting the value, because record fields are set from
    // integers: 1.0f becomes 0x3F800000.
    return std::bit_cast<uint32_t>(f);
}

struct Size3 {
    uint32_t width = 0, height = 0, depth = 0;
};

// A texture's size at its view's base level, each side at least 1; 0 without a texture.
Size3 viewSize(const HAL300::Texture* t)
{
    if (!t) return {};
    // Width and height come from the view's own level 0, but depth is shifted down by the base
    // level here: depth 8 at base level 2 gives 2, at base level 5 gives 1. The shift is held to
    // 31 because shifting a 32-bit value by 32 or more is undefined.
    return {t->getViewLevelWidth(0), t->getViewLevelHeight(0), std::max(1u, t->depth >> std::min(t->baseLevel, 31u))};
}

// Slices (or, for a 3D texture, depth slices of its view level) a blit may address.
uint32_t layerCount(const HAL300::Texture& t, const Size3& size)
{
    // A slice count of 0 is read as 1, so slice 0 stays addressable.
    return t.dimension() == kTarnDim3D ? size.depth : std::max(t.getNumSlices(), 1u);
}

void placeDescriptor(BlitComputeArgumentSlots& slots, uint32_t first, const uint64_t (&descriptor)[4],
                     const HAL300::Texture& t, uint32_t slice, bool read)
{
    // Works on a copy of the four descriptor words, so the texture's own descriptor keeps its
    // address and level range while the placed one goes into four consecutive slots from `first`.
    BlitImageDescriptor d{descriptor[0], descriptor[1], descriptor[2], descriptor[3]};
    d = placeBlitImageDescriptor(d, blitTextureSliceAddress(t, slice), read, t.mipmapLevelCount, t.baseLevel);
    for (uint32_t i = 0; i < 4; ++i) slots[first + i] = d[i];
}

}  // namespace

uint64_t blitTextureSliceAddress(const HAL300::Texture& t, uint32_t slice)
{
    // Layers lie at equal distances, so slice 3 with a layer size of 0x4000 starts 0xC000 past
    // slice 0. The multiplication is 64-bit because large arrays exceed 4 GiB.
    return t.getGPUVirtualAddress(0, 0, 0, 0) + uint64_t{slice} * t.getGPULayerSize(0);
}

BlitTile blitCDMTile(const HAL300::Texture* destination)
{
    if (!destination) return {};
    // Tested before compression, so a sparse destination takes the fixed tile even when its level
    // is compressed too.
    if (destination->sparsePageSize != 0) return {kSparseTile, kSparseTile};
    if (destination->isLevelCompressed(destination->baseLevel)) {
        const MacroblockSize m = CompressionMetadataGen2::getMacroBlockDimensions(
            destination->plinth, destination->plinthPlane, destination->pixelFormat, destination->format,
            destination->hwLayout, 0, destination->sampleCount);
        // Each side is raised on its own: an 8 x 32 macroblock becomes a 16 x 32 tile.
        return {std::max(m.width, kMinMacroblockTile), std::max(m.height, kMinMacroblockTile)};
    }
    return {};
}

uint64_t blitCDMSamplerWord(bool filtered)
{
    // Minification and magnification switch together, so a filtered copy interpolates whether it
    // shrinks or enlarges.
    const uint16_t linear = filtered ? SamplerDescriptor::kFlagMinLinear | SamplerDescriptor::kFlagMagLinear : 0;
    return SamplerStateEncoderGen5::driverSamplerWord(linear, false, filtered);
}

GPUVirtualAddressRange blitTextureRange(const HAL300::Texture& t, uint32_t level, uint32_t slice)
{
    GPUVirtualAddressRange r;
    r.start = t.getGPUVirtualAddress(slice, level, 0, 0);
    const uint8_t order = t.memoryOrder();
    // These orders return early with the plane size and never reach the mip offset arithmetic
    // below.
    if (order == kTarnMemoryOrderLinear || order == kTarnMemoryOrderInterchange) {
        r.length = t.getPlaneSize<0>(0, false);
        return r;
    }
    const uint64_t here = t.getLevelOffset<0>(level, 0);
    // The next level's offset while there is a next level (or the addressing stops right after this
    // one); the end of the mip chain past the last level.
    const bool nextLevel = level + 1 < t.mipmapLevelCount || level + 1 == t.addressingLevelCount;
    const uint64_t next = nextLevel ? t.getLevelOffset<0>(level + 1, 0) : t.getMipmapSize<0>(0);
    // Offsets 0x4000 and 0x5000 give a length of 0x1000. A next offset at or below this one yields
    // 0, where the unsigned subtraction would wrap to a huge length.
    r.length = next > here ? next - here : 0;
    return r;
}

GPUVirtualAddressRange blitMetadataRange(const HAL300::Texture* t, uint32_t slice)
{
    if (!t) return {};
    const CompressionMetadataGen2* m = t->getCompressionMetadata();
    // With a compressedLevelCount of 3, base levels 0 to 2 have a range and level 3 gives the
    // empty one.
    if (!m || t->baseLevel >= m->compressedLevelCount || !m->metadataPlanes[0]) return {};
    // The metadata plane is itself a texture, indexed by the same level and slice numbers as the
    // texture it describes.
    return blitTextureRange(*m->metadataPlanes[0], t->baseLevel, slice);
}

bool planTextureCDM(const BlitTextureCDMRequest& q, BlitTextureCDMPlan* out, BlitTextureCDMError* error)
{
    // Stores the reason only when the caller passed a place for it, and returns false so that a
    // failed check can leave in one statement.
    auto refuse = [error](BlitTextureCDMError e) {
        if (error) *error = e;
        return false;
    };
    const HAL300::Texture* const dst = q.destination;
    // Without hasSource a source pointer is ignored, so it cannot turn a fill into a copy.
    const HAL300::Texture* const src = q.hasSource ? q.source : nullptr;
    BlitTextureCDMPlan p;
    p.sourceKind = src ? W::kSourceTexture : q.hasSource ? W::kSourceLinear : W::kSourceNone;
    const bool fill = p.sourceKind == W::kSourceNone;
    if (fill) {
        if (!dst) return refuse(BlitTextureCDMError::FillWithoutTexture);
        // A destination without a format counts as 0 bytes per texel and is refused on the next
        // line.
        p.fillBytes = dst->format ? dst->format->bytesPerTexel : 0;
        if (p.fillBytes == 0 || !q.fillValue) return refuse(BlitTextureCDMError::FillWithoutValue);
    }
    if (!q.region && !dst) return refuse(BlitTextureCDMError::NoExtent);
    if (q.region) {
        const BlitRegion& r = *q.region;
        // Sums are 64-bit: destinationX 0xFFFFFFF0 plus width 0x20 would wrap to 0x10 in 32 bits
        // and pass. For the source only the origin is tested, as that is the part the driver table
        // stores.
        const uint64_t widest = std::max({uint64_t{r.destinationX} + r.width, uint64_t{r.destinationY} + r.height,
                                          uint64_t{r.sourceX}, uint64_t{r.sourceY}});
        if (widest > kPacked) return refuse(BlitTextureCDMError::RegionTooLarge);
    }

    // Slices, sizes and the tile.
    p.sourceSlice = q.region ? q.region->sourceSlice : p.sourceKind == W::kSourceNone ? 0 : q.z;
    const Size3 sourceSize = viewSize(src), destinationSize = viewSize(dst);
    // The program writes every texel of the region and reads its source texels: both must lie in their
    // texture's level and slice (a filtered copy scales its source coordinates, so only its slice is
    // checked). Edge tiles past the level are the program's to clip.
    const bool filteredCopy = (q.flags & eTarnBlitFlagFiltered) != 0;
    if (dst) {
        // The end of the region may equal the level's size: origin 48 plus width 16 fits a level
        // 64 wide.
        const bool inside = q.z < layerCount(*dst, destinationSize) &&
                            (!q.region || (uint64_t{q.region->destinationX} + q.region->width <= destinationSize.width &&
                                           uint64_t{q.region->destinationY} + q.region->height <= destinationSize.height));
        if (!inside) return refuse(BlitTextureCDMError::OutsideTexture);
    }
    // A linear source leaves src null and has no size known here, so its range is not checked.
    if (src) {
        const bool inside = p.sourceSlice < layerCount(*src, sourceSize) &&
                            (!q.region || filteredCopy ||
                             (uint64_t{q.region->sourceX} + q.region->width <= sourceSize.width &&
                              uint64_t{q.region->sourceY} + q.region->height <= sourceSize.height));
        if (!inside) return refuse(BlitTextureCDMError::OutsideTexture);
    }
    // A null destination, meaning linear memory, gives a 1 x 1 tile.
    const BlitTile tile = blitCDMTile(dst);
    p.tileWidth = tile.width;
    p.tileHeight = tile.height;

    // Extent: the region rounded out to whole tiles of a destination texture, the region itself over
    // linear memory, the whole level without region.
    uint32_t originX = 0, originY = 0, offsetX = 0, offsetY = 0;
    if (q.region && dst) {
        const BlitDispatchSize x = calculateDispatchSize(q.region->destinationX, q.region->width, tile.width);
        const BlitDispatchSize y = calculateDispatchSize(q.region->destinationY, q.region->height, tile.height);
        p.extentX = x.extent;
        p.extentY = y.extent;
        // Rounding on one axis is enough to make the blit partial, and then the offsets of both
        // axes are applied below.
        p.partial = x.extent != q.region->width || y.extent != q.region->height;
        offsetX = x.offset;
        offsetY = y.offset;
        // Moves the origin back to the tile's start. With destinationX 20, width 10 and a tile of
        // 16, an offset of 4 gives origin 16; the texels to write are then 4 up to 14 within the
        // extent.
        originX = q.region->destinationX - (p.partial ? x.offset : 0);
        originY = q.region->destinationY - (p.partial ? y.offset : 0);
    } else if (q.region) {
        p.extentX = q.region->width;
        p.extentY = q.region->height;
        originX = q.region->destinationX;
        originY = q.region->destinationY;
    } else {
        p.extentX = destinationSize.width;
        p.extentY = destinationSize.height;
    }
    // Needed although the region was checked: rounding a region that ends at 65535 out to a
    // 16-wide tile reaches 65536, and a whole level comes here without any earlier check.
    if (p.extentX > kPacked || p.extentY > kPacked) return refuse(BlitTextureCDMError::RegionTooLarge);

    // Threadgroup and image block.
    p.threadsX = std::min(p.extentX, kMaxThreadsPerSide);
    p.threadsY = std::min(p.extentY, kMaxThreadsPerSide);
    // The image block must cover whole tiles, so 32 threads with a tile 64 wide need a block 64
    // wide.
    p.imageBlockWidth = roundUpTo(p.threadsX, tile.width);
    p.imageBlockHeight = roundUpTo(p.threadsY, tile.height);

    // The operation word and the draw-buffer block of the destination.
    const bool filtered = (q.flags & eTarnBlitFlagFiltered) != 0;
    // A count of 0 becomes 1, which keeps the logarithm and the row length division below defined.
    const uint32_t destinationSamples = dst ? std::max(dst->sampleCount, 1u) : 1;
    W word;
    word.set(W::sourceKind, p.sourceKind);
    word.set(W::destinationLinear, dst ? 0 : 1);
    word.set(W::source3D, src && src->dimension() == kTarnDim3D ? 1 : 0);
    word.set(W::destination3D, dst && dst->dimension() == kTarnDim3D ? 1 : 0);
    word.set(W::formatCode, q.format & 0x1F);
    word.set(W::destinationSampleCountLog2, blitCeilLog2(destinationSamples) & 3);
    word.set(W::sourceOriginNonZero, q.region && (q.region->sourceX | q.region->sourceY) ? 1 : 0);
    word.set(W::hasRegion, q.region ? 1 : 0);
    word.set(W::hasSource, fill ? 0 : 1);
    word.set(W::filtered, filtered ? 1 : 0);
    word.set(W::partialTiles, p.partial ? 1 : 0);
    word.set(W::textureBlit, 1);
    p.operation = word.key;
    if (dst) p.block = blitDrawBufferBlock(dst->format, destinationSamples).block;

    // Argument table: the destination's write and level-restricted read descriptors at slice z, the
    // source's read descriptor at the source slice, the sampler.
    if (dst) {
        placeDescriptor(p.arguments, A::kDestinationWrite, dst->writeState, *dst, q.z, false);
        placeDescriptor(p.arguments, A::kDestinationRead, dst->readState, *dst, q.z, true);
    }
    if (src) placeDescriptor(p.arguments, A::kSourceRead, src->readState, *src, p.sourceSlice, true);
    // Partial tiles bind the sampler even for a fill or a linear source; otherwise those leave the
    // slot at 0.
    p.sampler = src || p.partial;
    // Project choice: the encoder gives one 64-bit word; the second sampler slot stays 0.
    if (p.sampler) p.arguments[A::kSampler] = blitCDMSamplerWord(filtered);

    // Driver table.
    BlitComputeDriverSlots& d = p.driver;
    // The table starts zeroed, so a field skipped by a condition below reads as 0.
    setDriver(d, D::threadsX, p.threadsX);
    setDriver(d, D::threadsY, p.threadsY);
    setDriver(d, D::threadsZ, 1);
    setDriver(d, D::gridX, p.extentX);
    setDriver(d, D::gridY, p.extentY);
    setDriver(d, D::gridZ, 1);
    if (q.region) {
        setDriver(d, D::sourceOriginX, q.region->sourceX);
        setDriver(d, D::sourceOriginY, q.region->sourceY);
    }
    // The flag is set only in the branch that has a region, so q.region is not null here. The end
    // is exclusive: offset 4 and width 10 give 14.
    if (p.partial) {
        setDriver(d, D::partialStartX, offsetX);
        setDriver(d, D::partialStartY, offsetY);
        setDriver(d, D::partialEndX, offsetX + q.region->width);
        setDriver(d, D::partialEndY, offsetY + q.region->height);
    }
    setDriver(d, D::destinationOriginX, originX);
    setDriver(d, D::destinationOriginY, originY);
    setDriver(d, D::extentX, p.extentX);
    setDriver(d, D::extentY, p.extentY);
    // Converts bytes to pixels: 4096 bytes per row, 4-byte texels and 4 samples give 256. A texel
    // size of 0 leaves the field at 0 instead of dividing by it.
    if (q.texelSize != 0) setDriver(d, D::rowLength, q.bytesPerRow / q.texelSize / destinationSamples);
    setDriver(d, D::destinationBaseLevel, dst ? dst->baseLevel : 0);
    setDriver(d, D::sourceSliceOrZ, filtered ? q.z : p.sourceSlice);
    setDriver(d, D::z, q.z);
    if (filtered) {
        // Sizes at least 1 on both sides, so a missing texture scales by its side alone.
        auto ratio = [](uint32_t s, uint32_t t) { return floatBits(float(std::max(s, 1u)) / float(std::max(t, 1u))); };
        // Source size over destination size, so a 512-wide source and a 256-wide destination give
        // 2.0, stored as 0x40000000.
        setDriver(d, D::scaleX, ratio(sourceSize.width, destinationSize.width));
        setDriver(d, D::scaleY, ratio(sourceSize.height, destinationSize.height));
        setDriver(d, D::scaleZ, ratio(sourceSize.depth, destinationSize.depth));
    }
    // For a fill the address stays 0 here, because the dispatch places the value in its pool and
    // knows where it went.
    if (!fill) setDriver(d, D::sourceAddress, q.sourceAddress);
    if (!dst) setDriver(d, D::destinationAddress, q.destinationAddress);
    if (dst) setDriver(d, D::descriptorFlags, static_cast<uint32_t>(dst->descriptorWord()));

    *out = p;
    if (error) *error = BlitTextureCDMError::None;
    return true;
}

}  // namespace Tarn
