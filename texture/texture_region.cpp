// CPU region copies: region and buffer validation, shared-surface locking, linear row copies, and the paths of
// every other layout: the compressed region dispatch, the tile converter of 16 KiB tiles, the interchange tile walk
// and the twiddled copy routines.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "device/support/tarns_util.h"
#include "platform/plinth/plinth.h"
#include "platform/system/log.h"
#include "texture/compression_metadata.h"
#include "texture/interchange_tiled_memory.h"
#include "texture/texture.h"
#include "texture/tiled_memory.h"

namespace Tarn {

namespace {

std::atomic<TextureRegionCopyRoutine> gRegionRoutine{&tarnsCopyTextureRegion};

constexpr char kNoRoutine[] =
    "copy_routine != NULL && \"No copy routine for this pixel format, sample count and memory order\"";
// Memory the CPU cannot reach (memoryless textures, placement-sparse ranges) is refused, not skipped.
constexpr char kNoCPUMapping[] = "cpuAddress != NULL && \"Texture memory has no CPU mapping\"";
// Layouts only the GPU addresses (linear or interchange layouts of more than one level of a 1D or 2D image, lossy
// interchange tiles without compressed data, no bytes at all) are created, but CPU copies of them are refused.
constexpr char kLayoutNotCPUAddressable[] =
    "regionCopiesCoverLayout() && \"Texture layout is not addressable by CPU region copies\"";
constexpr char kBlockLayoutUnaddressable[] =
    "tile_bytes <= tile_stride && \"Block layout tiles do not fit their stride\"";

// A refused region copy: standard error, then the error and info levels with the prefix written twice, then the
// same two levels with it once.
bool reportRegionFailure(const char* condition)
{
    char text[512];
    std::snprintf(text, sizeof text, "Tarn: Texture read/write assertion failed: %s\n", condition);
    tarnsReportUnlocated(text);
    if (SysLogLevelEnabled(SysLogLevel::Error)) SysLogWrite(SysLogLevel::Error, text);
    if (SysLogLevelEnabled(SysLogLevel::Info)) SysLogWrite(SysLogLevel::Info, text);
    return false;
}

uint64_t systemPageSize()
{
    static const uint64_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? uint64_t(p) : uint64_t(4096);
    }();
    return page;
}

// Reads one byte of every page that [start, start + length) touches.
void probePages(uintptr_t start, uint64_t length, uint64_t page)
{
    if (length == 0) return;
    (void)*reinterpret_cast<const volatile uint8_t*>(start);
    for (uintptr_t a = (start & ~uintptr_t(page - 1)) + page; a - start < length; a += page)
        (void)*reinterpret_cast<const volatile uint8_t*>(a);
}

} // namespace

TextureRegionCopyRoutine tarnsSetTextureRegionCopyRoutine(TextureRegionCopyRoutine routine)
{
    return gRegionRoutine.exchange(routine);
}

// Checks the caller's buffer layout and touches every page of every row, so that an unmapped buffer faults here
// rather than half-way through a copy.
bool tarnaAssertBufferIsValid(const void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, uint64_t bytesPerBlock,
                              uint32_t width, uint32_t height, uint32_t blockHeight, uint32_t blockWidth, uint32_t depth)
{
    const uint64_t rows = divCeil(height, blockHeight ? blockHeight : 1);
    const uint64_t used = divCeil(width, blockWidth ? blockWidth : 1) * bytesPerBlock;
    const uint64_t pitch = bytesPerRow ? bytesPerRow : used;
    if (pitch < used) return reportRegionFailure("bytes_per_row >= used_bytes_per_row");
    const uint64_t imagePitch = bytesPerImage ? bytesPerImage : pitch * rows;
    const uintptr_t base = reinterpret_cast<uintptr_t>(bytes);
    const uint64_t page = systemPageSize();
    // Rows less than a page apart leave no page untouched between them: the pages of the rows are those of the
    // span from the first row's start to the last row's end, probed once instead of row by row.
    const bool spanRows = rows != 0 && used != 0 && pitch - used < page;
    for (uint64_t image = 0; image < depth; ++image) {
        if (spanRows) {
            probePages(base + image * imagePitch, (rows - 1) * pitch + used, page);
            continue;
        }
        for (uint64_t r = 0; r < rows; ++r) probePages(base + image * imagePitch + r * pitch, used, page);
    }
    return true;
}

bool Texture::validateRegion(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d, uint32_t slice,
                             uint32_t mipmapLevel, const void* bytes, uint64_t rowBytes, uint64_t imageBytes) const
{
    // The bounds sums are taken in 64 bits: a 32-bit sum could wrap past the level and admit a copy outside it.
    if (w == 0) return reportRegionFailure("width > 0");
    if (h == 0) return reportRegionFailure("height > 0");
    if (d == 0) return reportRegionFailure("depth > 0");
    if (uint64_t(x) + w > alignUp(getViewLevelWidth(mipmapLevel), blockWidth))
        return reportRegionFailure(
            "(xoffset + width) <= ALIGNGRAN_NPOT(getViewLevelWidth(mipmapLevel), block_width) && \"Region width OOB\"");
    if (uint64_t(y) + h > alignUp(getViewLevelHeight(mipmapLevel), blockHeight))
        return reportRegionFailure("(yoffset + height) <= ALIGNGRAN_NPOT(getViewLevelHeight(mipmapLevel), block_height) "
                                   "&& \"Region height OOB\"");
    if (uint64_t(z) + d > getViewLevelDepth(mipmapLevel))
        return reportRegionFailure("(zoffset + depth) <= getViewLevelDepth(mipmapLevel) && \"Region depth OOB\"");
    if (slice >= getNumSlices()) return reportRegionFailure("slice < getNumSlices() && \"Specified slice OOB\"");
    if (mipmapLevel >= getBaseNumMipmapLevels())
        return reportRegionFailure("mipmapLevel < getBaseNumMipmapLevels() && \"Specified mipmap level OOB\"");
    if (getNumPlanes() == 0) return reportRegionFailure("plane < getNumPlanes() && \"Specified plane OOB\"");
    // A missing caller buffer would be dereferenced by the probe and the copy.
    if (!bytes) return reportRegionFailure("bytes != NULL");

    const uint32_t bw = std::max(blockWidth, 1u), bh = std::max(blockHeight, 1u);
    const uint32_t elementBytes = bytesPerElement(0);
    // Two-dimensional PVRTC levels move as a whole between two block orders; a part of a level has no place there.
    if (isPVRTC && memoryOrder() != kTarnMemoryOrderLinear && dimension() != kTarnDim3D &&
        (x != 0 || y != 0 || divCeil(w, bw) != divCeil(getViewLevelWidth(mipmapLevel), bw) ||
         divCeil(h, bh) != divCeil(getViewLevelHeight(mipmapLevel), bh)))
        return reportRegionFailure("(xoffset == 0 && yoffset == 0 && width == getViewLevelWidth(mipmapLevel) && height "
                                   "== getViewLevelHeight(mipmapLevel)) && \"PVRTC region is not the whole level\"");
    // Linear rows must hold the elements the copy moves (all samples of each texel).
    if (memoryOrder() == kTarnMemoryOrderLinear &&
        (uint64_t(tarnsBlockSpan(x, w, bw).first) + tarnsBlockSpan(x, w, bw).count) * elementBytes > getStride<1>(0))
        return reportRegionFailure("(xoffset + width) * bytes_per_element <= getStride(0) && \"Region row OOB\"");
    // The caller's buffer holds whole blocks from the block that contains the region's origin.
    return tarnaAssertBufferIsValid(bytes, rowBytes, imageBytes, elementBytes, w + x % bw, h + y % bh, bh, bw, d);
}

uint64_t Texture::linearCopyReach(uint32_t mipmapLevel) const
{
    // The rows validateRegion admits, each up to the pitch or the level's last block, whichever comes first.
    const uint32_t bw = std::max(blockWidth, 1u), bh = std::max(blockHeight, 1u);
    const uint64_t rows = divCeil(getViewLevelHeight(mipmapLevel), bh), pitch = getStride<1>(0);
    const uint64_t row = std::min(divCeil(getViewLevelWidth(mipmapLevel), bw) * bytesPerElement(0), pitch);
    return rows == 0 ? 0 : (rows - 1) * pitch + row;
}

bool Texture::interchangeTilesFitSurface() const
{
    const uint32_t tw = PlinthGetCompressedTileWidthOfPlane(plinth, plinthPlane);
    const uint32_t th = PlinthGetCompressedTileHeightOfPlane(plinth, plinthPlane);
    // Tiles of no size are no tiling the copies can address: they refuse every copy.
    if (tw == 0 || th == 0) return true;
    if (divCeil(width, tw) > PlinthGetWidthInCompressedTilesOfPlane(plinth, plinthPlane) ||
        divCeil(height, th) > PlinthGetHeightInCompressedTilesOfPlane(plinth, plinthPlane))
        return false;
    // Compressed tiles are stored in slots of the plane's bytes per tile (the routines check that size); the
    // uncompressed walk stores every texel of a tile.
    if (isLevelCompressed(0)) return true;
    const InterchangeTiledMemory::PlaneInfo info = interchangePlaneInfo(0);
    return uint64_t(tw) * th * info.elementBits / 8 <= PlinthGetBytesPerTileDataOfPlane(plinth, plinthPlane);
}

TarnsTwiddleFunc<true> Texture::getTwiddleFunc(uint32_t) const
{
    return tarnsSelectTwiddleFunc<true>(pixelFormat, bytesPerBlock(0), sampleCount, metadataType);
}

TarnsTwiddleFunc<false> Texture::getDetwiddleFunc(uint32_t) const
{
    return tarnsSelectTwiddleFunc<false>(pixelFormat, bytesPerBlock(0), sampleCount, metadataType);
}

// ---------------------------------------------------------------------------------------------------------------
// Paths of levels that are not linear rows

namespace {

template <bool Write>
TarnsTwiddleFunc<Write> twiddleRoutine(const Texture& t, uint32_t level)
{
    if constexpr (Write) return t.getTwiddleFunc(level);
    else return t.getDetwiddleFunc(level);
}

// A block-layout record whose tiles overrun their stride cannot be copied: the copy is refused and reported.
bool blockLayoutAddressable(const Texture& t, uint32_t level)
{
    const tarnsTwiddledBlockInfo* info = t.blockInfoForPlane(0);
    if (!info || tarnsBlockInfoAddressable(*info, uint32_t(nextPow2(t.getAddressingBaseLevelWidthInBlocks(level))),
                                           uint32_t(nextPow2(t.getAddressingBaseLevelHeightInBlocks(level))),
                                           t.bytesPerElement(0)))
        return true;
    return reportRegionFailure(kBlockLayoutUnaddressable);
}

template <bool Write>
void copyPlanarLevel(const Texture& t, const TextureRegionCopy& c)
{
    const uint32_t L = c.level;
    const uint32_t lw = t.getViewLevelWidth(c.mipmapLevel), lh = t.getViewLevelHeight(c.mipmapLevel);
    uint8_t* memory = t.getCPUPtr(c.slice, L, 0);
    if (!memory) {
        reportRegionFailure(kNoCPUMapping);
        return;
    }
    const TarnsTwiddleFunc<Write> routine = twiddleRoutine<Write>(t, L);
    if (t.isLevelCompressed(L)) {
        const Texture* meta = t.getCompressionMetadata()->metadataPlanes[0].get();
        uint8_t* metaMemory = meta ? meta->getCPUPtr(c.slice, L, 0) : nullptr;
        bool copied;
        if constexpr (Write)
            copied = t.writeCompressedRegion2D<true>(memory, c.bytes, metaMemory, lw, lh, c.x, c.y, c.width, c.height,
                                                     c.bytesPerRow, c.mipmapLevel);
        else
            copied = t.readCompressedRegion2D<true>(memory, c.bytes, metaMemory, lw, lh, c.x, c.y, c.width, c.height,
                                                    c.bytesPerRow, c.mipmapLevel);
        if (!copied) reportRegionFailure(kNoRoutine);
        return;
    }
    if (t.isLevelTiled(L)) {
        if (!routine) {
            reportRegionFailure(kNoRoutine);
            return;
        }
        TiledMemory::convertTiles2D<!Write>(Write ? static_cast<void*>(memory) : c.bytes,
                                            Write ? static_cast<const void*>(c.bytes) : memory, t.width, L, c.x, c.y,
                                            c.width, c.height, c.bytesPerRow, t.blockWidth, t.blockHeight,
                                            t.bytesPerElement(0), routine, t.isPVRTC);
        return;
    }
    if (t.memoryOrder() == kTarnMemoryOrderInterchange) {
        const InterchangeTiledMemory::PlaneInfo plane = t.interchangePlaneInfo(0);
        InterchangeTiledMemory::MacroblockInfo info{plane.tileWidth, plane.tileHeight, plane.elementBits};
        if (t.plinth) {
            // A tile size the record cannot hold is no tiling the walk can address.
            const uint32_t tw = PlinthGetCompressedTileWidthOfPlane(t.plinth, t.plinthPlane);
            const uint32_t th = PlinthGetCompressedTileHeightOfPlane(t.plinth, t.plinthPlane);
            info.tileWidth = tw <= 0xff ? uint8_t(tw) : 0;
            info.tileHeight = th <= 0xff ? uint8_t(th) : 0;
        }
        if (!tarnsZOrderRoutineForBits<Write>(info.elementBits)) {
            reportRegionFailure(kNoRoutine);
            return;
        }
        if constexpr (Write)
            InterchangeTiledMemory::write(memory, c.bytes, lw, c.x, c.y, c.width, c.height, c.bytesPerRow, info, t.format);
        else
            InterchangeTiledMemory::read(memory, c.bytes, lw, c.x, c.y, c.width, c.height, c.bytesPerRow, info, t.format);
        return;
    }
    if (!routine) {
        reportRegionFailure(kNoRoutine);
        return;
    }
    if (!blockLayoutAddressable(t, L)) return;
    routine(memory, c.bytes, lw, lh, uint32_t(nextPow2(t.getAddressingBaseLevelWidthInBlocks(L))),
            uint32_t(nextPow2(t.getAddressingBaseLevelHeightInBlocks(L))), c.x, c.y, c.width, c.height, c.bytesPerRow,
            t.blockInfoForPlane(0), nullptr);
}

template <bool Write>
void copyVolumeLevel(const Texture& t, const TextureRegionCopy& c)
{
    const uint32_t L = c.level;
    const uint32_t lw = t.getViewLevelWidth(c.mipmapLevel), lh = t.getViewLevelHeight(c.mipmapLevel);
    const uint32_t ld = t.getViewLevelDepth(c.mipmapLevel);
    uint8_t* memory = t.getCPUPtr(0, L, 0);
    if (!memory) {
        reportRegionFailure(kNoCPUMapping);
        return;
    }
    const uint64_t sliceBytes = t.getMipmapSize<1>(0);
    if (t.isLevelCompressed(L)) {
        const Texture* meta = t.getCompressionMetadata()->metadataPlanes[0].get();
        uint8_t* metaMemory = meta ? meta->getCPUPtr(c.slice, L, 0) : nullptr;
        const uint64_t metaSliceBytes = meta ? meta->getMipmapSize<1>(0) : 0;
        bool copied;
        if constexpr (Write)
            copied = t.writeCompressedRegion3D(memory, c.bytes, metaMemory, lw, lh, c.x, c.y, c.z, c.width, c.height,
                                               c.depth, c.bytesPerRow, c.bytesPerImage, sliceBytes, metaSliceBytes,
                                               c.mipmapLevel);
        else
            copied = t.readCompressedRegion3D(memory, c.bytes, metaMemory, lw, lh, c.x, c.y, c.z, c.width, c.height,
                                              c.depth, c.bytesPerRow, c.bytesPerImage, sliceBytes, metaSliceBytes,
                                              c.mipmapLevel);
        if (!copied) reportRegionFailure(kNoRoutine);
        return;
    }
    if (t.isLevelTiled(L)) {
        const TarnsTwiddleFunc<Write> routine = twiddleRoutine<Write>(t, L);
        if (!routine) {
            reportRegionFailure(kNoRoutine);
            return;
        }
        // Each depth slice of a tiled volume level lies one slice's mip chain after the previous one.
        for (uint32_t k = 0; k < c.depth; ++k) {
            uint8_t* slice = memory + (uint64_t(c.z) + k) * sliceBytes;
            uint8_t* linear = c.bytes + k * c.bytesPerImage;
            TiledMemory::convertTiles2D<!Write>(Write ? slice : linear, Write ? linear : slice, t.width, L, c.x, c.y,
                                                c.width, c.height, c.bytesPerRow, t.blockWidth, t.blockHeight,
                                                t.bytesPerElement(0), routine, t.isPVRTC);
        }
        return;
    }
    const TarnsTwiddle3DFunc<Write> routine =
        tarnsSelectTwiddle3DFunc<Write>(t.pixelFormat, t.format ? t.format->bytesPerTexel : 0);
    if (!routine) {
        reportRegionFailure(kNoRoutine);
        return;
    }
    if (!blockLayoutAddressable(t, L)) return;
    routine(memory, c.bytes, lw, lh, ld, uint32_t(nextPow2(t.getAddressingBaseLevelWidthInBlocks(L))),
            uint32_t(nextPow2(t.getAddressingBaseLevelHeightInBlocks(L))), sliceBytes, c.x, c.y, c.z, c.width,
            c.height, c.depth, c.bytesPerRow, c.bytesPerImage, t.blockInfoForPlane(0), nullptr);
}

} // namespace

void tarnsCopyTextureRegion(const TextureRegionCopy& c)
{
    if (!c.texture) return;
    const Texture& t = *c.texture;
    const bool volume = t.dimension() == kTarnDim3D;
    if (c.write) volume ? copyVolumeLevel<true>(t, c) : copyPlanarLevel<true>(t, c);
    else volume ? copyVolumeLevel<false>(t, c) : copyPlanarLevel<false>(t, c);
}

// ---------------------------------------------------------------------------------------------------------------
// Entries

void Texture::copyRegion(bool write, uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d,
                         uint32_t slice, uint32_t mipmapLevel, uint8_t* bytes, uint64_t rowBytes, uint64_t imageBytes)
{
    if (!validateRegion(x, y, z, w, h, d, slice, mipmapLevel, bytes, rowBytes, imageBytes)) return;
    if (!regionCopiesCoverLayout()) {
        reportRegionFailure(kLayoutNotCPUAddressable);
        return;
    }
    // The CPU memory of a sparse texture holds page tables, not texels.
    if (sparsePageSize != 0) {
        reportRegionFailure("sparsePageSize == 0 && \"Sparse texture contents are not CPU accessible\"");
        return;
    }
    const uint32_t level = mipmapLevel + baseLevel;
    const uint64_t elementBytes = bytesPerElement(0);
    const TarnsBlockSpan cols = tarnsBlockSpan(x, w, blockWidth), rows = tarnsBlockSpan(y, h, blockHeight);
    // Pitches of 0 stand for tightly packed rows and images.
    if (rowBytes == 0) rowBytes = cols.count * elementBytes;
    if (imageBytes == 0) imageBytes = rowBytes * rows.count;

    const uint32_t options = write ? 0 : kPlinthLockReadOnly;
    if (plinth) PlinthLockPlane(plinth, plinthPlane, options, nullptr);
    if (bufferPlinth) PlinthLock(bufferPlinth, options, nullptr);

    if (memoryOrder() == kTarnMemoryOrderLinear) {
        // Rows of blocks: the copy moves whole elements (bytes per block times samples) of the blocks it covers.
        uint8_t* base = getCPUPtr(slice, level, 0);
        if (!base) reportRegionFailure(kNoCPUMapping);
        const uint64_t pitch = getStride<1>(0);
        for (uint32_t r = 0; base && r < rows.count; ++r) {
            uint8_t* texel = base + (uint64_t(rows.first) + r) * pitch + uint64_t(cols.first) * elementBytes;
            uint8_t* linear = bytes + r * rowBytes;
            if (write) std::memcpy(texel, linear, cols.count * elementBytes);
            else std::memcpy(linear, texel, cols.count * elementBytes);
        }
    } else if (dimension() >= kTarnDim1D && dimension() <= kTarnDimCube) {
        if (TextureRegionCopyRoutine routine = gRegionRoutine.load())
            routine(TextureRegionCopy{this, write, x, y, z, w, h, d, slice, mipmapLevel, level, bytes, rowBytes, imageBytes});
    }

    if (plinth) PlinthUnlockPlane(plinth, plinthPlane, options, nullptr);
    if (bufferPlinth) PlinthUnlock(bufferPlinth, options, nullptr);
}

void Texture::writeRegion(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d, uint32_t slice,
                          uint32_t mipmapLevel, const void* bytes, uint64_t rowBytes, uint64_t imageBytes)
{
    copyRegion(true, x, y, z, w, h, d, slice, mipmapLevel, static_cast<uint8_t*>(const_cast<void*>(bytes)), rowBytes,
               imageBytes);
}

void Texture::readRegion(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d, uint32_t slice,
                         uint32_t mipmapLevel, void* bytes, uint64_t rowBytes, uint64_t imageBytes)
{
    copyRegion(false, x, y, z, w, h, d, slice, mipmapLevel, static_cast<uint8_t*>(bytes), rowBytes, imageBytes);
}

} // namespace Tarn
