// The texture core: the byte layout of a texture, texture view, layout object, metadata plane or residency map
// (memory order, level, slice, face, depth-slice and plane placement, strides, sizes, alignments and addresses),
// and, in TextureGen4, its hardware descriptors and descriptor slots.
//
// Layout getters answer in one of two views: View 0 is the addressing the GPU uses (written into descriptors),
// View 1 the memory layout used for allocation sizes and CPU pointers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "texture/interchange_tiled_memory.h"
#include "texture/tarns_twiddle.h"
#include "texture/texture_device.h"
#include "texture/texture_format.h"
#include "texture/texture_types.h"

class PlinthSurface;

namespace Tarn {

class CompressionMetadataGen2;
class TextureGen4;
namespace HAL300 {
class Texture;
using CompressionMetadata = CompressionMetadataGen2;
} // namespace HAL300

inline constexpr uint32_t kTarnIdentitySwizzle = 0x05040302; // red, green, blue, alpha from the low byte up
inline constexpr uint32_t kTarnGPUTileBytes = 16384;

// Arguments of the TextureGen4 constructor.
struct TextureGen4Params {
    const TextureDeviceContext* device = nullptr;
    uint32_t metadataType = kTarnTextureOrdinary;
    uint8_t requestedOrder = kTarnMemoryOrderTiled;
    uint64_t textureType = KLNTextureType2D;
    const TextureFormat* format = nullptr; // null: the table entry of pixelFormat
    uint64_t pixelFormat = 0;
    uint64_t usage = 0;
    uint64_t storageMode = 0;
    uint64_t compressionSettings = 0;
    uint32_t colorSpaceConversion = 0;
    uint32_t rotation = 0;
    uint32_t swizzle = kTarnIdentitySwizzle;
    uint32_t width = 1, height = 1, depth = 1;
    uint32_t mipmapLevelCount = 1;
    uint32_t sampleCount = 1;
    uint32_t arrayLength = 1;
    uint64_t bytesPerRow = 0;
    uint32_t sparsePageSize = 0;
    bool tier1Allowed = false;
    uint64_t cpuCacheMode = 0;
    PlinthSurface* plinth = nullptr;
    uint32_t plinthPlane = 0, plinthSlice = 0;
    PlinthSurface* bufferPlinth = nullptr;
    uint32_t baseLevel = 0;
    uint32_t levelCount = 1;
    float reportedValue = 0.0f;
    bool allowNPOT = false;
    bool twiddledOnly = false;
    bool heapOrBufferBacked = false;
    uint32_t resourceIndex = 0;
    bool withoutDescriptorSlot = false; // temporary layouts written into slots by their owner
};

class Texture {
public:
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    virtual ~Texture() = default;
    // Republishes the descriptors after the owner has set or changed the base addresses.
    virtual void texBaseAddressesUpdated() = 0;

    // ---- Fields ----
    const TextureDeviceContext* device = nullptr;
    uint32_t metadataType = kTarnTextureOrdinary;
    uint64_t textureType = KLNTextureType2D;
    uint64_t pixelFormat = 0;
    uint64_t usage = 0;
    uint64_t storageMode = 0;
    uint64_t compressionSettings = 0;
    uint32_t addressingLevelCount = 1;
    uint64_t gpuAddress = 0;
    uint32_t viewFirstSlice = 0, viewLastSlice = 0;
    uint32_t viewWidth = 1, viewHeight = 1, viewDepth = 1;
    uint32_t viewSliceCount = 1;
    uint32_t formatFlags = 0;
    uint32_t viewLevelCount = 1;
    uint32_t sampleCount = 1;
    uint32_t viewBaseLevel = 0;
    uint32_t resourceIndex = 0;
    uint32_t kernelResourceId = 0; // kernel identifier of the memory the texture lives in
    uint32_t width = 1, height = 1, depth = 1; // level-0 size of the storage, in texels
    uint32_t mipmapLevelCount = 1;
    uint32_t baseLevel = 0;
    float reportedValue = 0.0f;
    uint64_t bytesPerRow = 0;
    uint64_t cpuCacheMode = 0;
    PlinthSurface* plinth = nullptr;
    uint32_t plinthPlane = 0, plinthSlice = 0;
    PlinthSurface* bufferPlinth = nullptr;
    uint32_t rotation = 0;
    uint32_t swizzle = kTarnIdentitySwizzle;
    uint8_t valid = 0;
    const TextureFormat* format = nullptr;
    uint32_t blockWidth = 1, blockHeight = 1;
    uint32_t sparseTileWidth = 0, sparseTileHeight = 0;
    uint8_t sparseNPOT = 0;
    uint32_t sparsePageSize = 0;
    uint8_t tier1Allowed = 0;
    uint64_t sparseTier = 0;
    uint32_t requestedSparsePageSize = 0;
    tarnsTwiddledBlockInfo npotPlaneInfo[2] = {};
    uint8_t* cpuAddress = nullptr;
    uint8_t isPacked16 = 0;
    uint32_t colorSpaceConversion = 0;
    uint32_t chromaLocation = 0;
    uint8_t isASTC = 0;
    uint8_t isPVRTC = 0;
    uint64_t plinthOffsetAlignment = 0;
    uint64_t depthSlicePad = 0;
    uint64_t planeOffsets[4] = {}; // View 0 offset of plane 1, View 1 offset of plane 1, View 1 total, View 0 total
    uint32_t facesPerSlice = 1;
    uint32_t sliceCount = 1;
    TarnHardwareTextureLayout hwLayout;
    uint8_t twiddledOnly = 0;
    uint8_t heapOrBufferBacked = 0;

    // ---- Construction steps ----
    void initTextureLayout(uint8_t requestedOrder);
    bool validateTextureParams();
    uint32_t initColorSpaceConversionType() const;
    bool initSparseNPOT();
    static bool isYUVTexture(uint64_t pixelFormat);
    static bool isTwiddledOnlyFormat(uint64_t pixelFormat);
    // plinthPixelFormat is a four-character code.
    static bool isVideoRange(uint32_t plinthPixelFormat);

    // ---- Layout getters ----
    uint64_t sumLevelSizesTiled(uint32_t widthBlocks, uint32_t heightBlocks, uint32_t plane, uint32_t levelCount) const;
    uint64_t sumLevelSizesTwiddled(uint32_t widthBlocks, uint32_t heightBlocks, uint32_t plane, uint32_t firstLevel,
                                   uint32_t endLevel) const;
    template <unsigned View>
    uint64_t getLevelOffset(uint32_t level, uint32_t plane) const { return levelOffset(View, level, plane); }
    bool isLevelTiled(uint32_t level, uint32_t ignored = 0) const;
    // Bytes of one layer: all levels of one slice, face or depth slice.
    template <unsigned View>
    uint64_t getMipmapSize(uint32_t plane) const { return mipmapSize(View, plane); }
    uint64_t getGPULayerSize(uint32_t plane) const;
    // Row pitch of a plane: Units 0 bytes, 2 hardware units (16-byte units for linear rows, tiles for the
    // interchange tiling). The second argument is not read.
    template <unsigned View, unsigned Units = 0, unsigned Op = 0>
    uint64_t getStride(uint32_t plane, uint32_t ignored = 0) const
    {
        static_assert(Op == 0 && (Units == 0 || Units == 2) && View <= 1);
        (void)ignored;
        return stride(View, Units == 2, plane);
    }
    template <unsigned View>
    uint64_t getPlaneSize(uint32_t plane, bool includeMetadata) const { return planeSize(View, plane, includeMetadata); }
    // The plane's own bytes (its metadata when asked), without the padding up to the next plane.
    uint64_t getPlaneDataSize(uint32_t plane, bool includeMetadata) const
    {
        return planeSize(0, plane, includeMetadata, false);
    }
    uint64_t getBaseAlignment() const;
    uint64_t getGPUVirtualAddress(uint32_t slice, uint32_t level, uint32_t depthSlice, uint32_t plane) const;
    uint8_t* getCPUPtr(uint32_t slice, uint32_t level, uint32_t plane, uint32_t ignored = 0) const;
    bool blitTextureViewAllowed(uint32_t level) const;
    // Four 64-bit words describing the texture for tracing; false (nothing written) when tracing is off.
    bool assembleTextureInfoEmission(uint64_t id, bool isView, bool callerFlag, uint64_t* out0, uint64_t* out1,
                                     uint64_t* out2, uint64_t* out3);

    // Size in blocks of the level-0 image from which a level is addressed (power-of-two padded for untiled
    // block-format levels of memory order 2 and ASTC textures of memory order 1).
    uint32_t getAddressingBaseLevelWidthInBlocks(uint32_t level) const;
    uint32_t getAddressingBaseLevelHeightInBlocks(uint32_t level) const;

    // ---- Derived facts used by the copy, codec and region routines ----
    uint8_t memoryOrder() const { return hwLayout.memoryOrder; }
    uint8_t dimension() const { return hwLayout.dimension; }
    uint8_t arrayKind() const { return hwLayout.arrayKind; }
    bool isArray() const { return (hwLayout.arrayKind & 1) != 0; }
    bool isLayered() const;
    // Whether the CPU region copies address only bytes of this layout: false for linear or interchange layouts of
    // anything but one level of a 1D or 2D image or array, for lossy interchange tiles without compression, and
    // for a layout of no bytes that is not on a surface. Such layouts are made for the GPU; the region copies and
    // the CPU mipmap generation refuse and report them.
    bool regionCopiesCoverLayout() const;
    uint32_t widthInBlocks() const;  // W: level-0 width in blocks
    uint32_t heightInBlocks() const; // H
    uint32_t bytesPerBlock(uint32_t plane) const { return format && plane < 8 ? format->planeBytes[plane] : 0; }
    uint32_t bytesPerElement(uint32_t plane) const { return bytesPerBlock(plane) * sampleCount; }
    uint32_t getNumPlanes() const { return format ? format->planeCount : 0; }
    // Level sizes of a view level (relative to baseLevel), at least 1.
    uint32_t getViewLevelWidth(uint32_t mipmapLevel) const;
    uint32_t getViewLevelHeight(uint32_t mipmapLevel) const;
    uint32_t getViewLevelDepth(uint32_t mipmapLevel) const;
    // Slices a region copy may address: the array length, six per element for cubes, 1 otherwise.
    uint32_t getNumSlices() const;
    uint32_t getBaseNumMipmapLevels() const { return viewLevelCount; }
    const CompressionMetadataGen2* getCompressionMetadata() const;
    bool hasCompressionMetadata() const { return getCompressionMetadata() != nullptr; }
    // Levels from 0 that carry compression (0 without metadata).
    uint32_t compressedLevelCount() const;
    bool isLevelCompressed(uint32_t level) const { return level < compressedLevelCount(); }
    bool isLossy() const { return TarnTextureCompressionSettings::footprint(compressionSettings, 0) != 0; }
    // The interchange tiling of a plane of this pixel format when no shared surface sets it.
    InterchangeTiledMemory::PlaneInfo interchangePlaneInfo(uint32_t plane) const
    {
        return InterchangeTiledMemory::getPlaneInfo(plane, pixelFormat, format ? format->bytesPerTexel : 0);
    }
    // True when the plane-0 compression macroblock covers 128 samples.
    bool is16x8Macroblock() const;
    // The block-layout record handed to the twiddled copy routines, or null when that layout is not in force.
    const tarnsTwiddledBlockInfo* blockInfoForPlane(uint32_t plane) const
    {
        return sparseNPOT && plane < 2 ? &npotPlaneInfo[plane] : nullptr;
    }

    // ---- CPU region copies ----
    void writeRegion(uint32_t x, uint32_t y, uint32_t z, uint32_t regionWidth, uint32_t regionHeight,
                     uint32_t regionDepth, uint32_t slice, uint32_t mipmapLevel, const void* bytes, uint64_t bytesPerRow,
                     uint64_t bytesPerImage);
    void readRegion(uint32_t x, uint32_t y, uint32_t z, uint32_t regionWidth, uint32_t regionHeight,
                    uint32_t regionDepth, uint32_t slice, uint32_t mipmapLevel, void* bytes, uint64_t bytesPerRow,
                    uint64_t bytesPerImage);
    bool validateRegion(uint32_t x, uint32_t y, uint32_t z, uint32_t regionWidth, uint32_t regionHeight,
                        uint32_t regionDepth, uint32_t slice, uint32_t mipmapLevel, const void* bytes,
                        uint64_t bytesPerRow, uint64_t bytesPerImage) const;
    // Bytes from getCPUPtr(slice, mipmapLevel + base level, 0) that region copies of a linear texture can touch at
    // view level mipmapLevel: every row of the level's blocks, each as far as the copy may reach into it.
    uint64_t linearCopyReach(uint32_t mipmapLevel) const;
    // Whether the tiles that region copies of an interchange texture on a shared surface address, at the surface's
    // tile size, lie in the surface plane's grid of tiles, and each tile's bytes in the plane's bytes per tile.
    bool interchangeTilesFitSurface() const;

    // The twiddled copy routine of a two-dimensional level, linear to twiddled (writes) and back (reads), chosen by
    // pixel format, bytes per block, sample count and metadata type; null when none exists. The level is not read.
    TarnsTwiddleFunc<true> getTwiddleFunc(uint32_t level) const;
    TarnsTwiddleFunc<false> getDetwiddleFunc(uint32_t level) const;

    // ---- Compressed region dispatch: regions of framebuffer-compressed levels ----
    // Memory addresses the level of the slice (2D) or depth slice 0 of the level (3D); coordinates in texels;
    // mipmapLevel is relative to the view. Only the instances for true exist. False when no region routine serves
    // the texture (texture_access/compressed_region_dispatch.h) or memory is missing: nothing was copied.
    template <bool B>
    bool writeCompressedRegion2D(void* textureMemory, const void* linearBytes, void* metadataMemory,
                                 uint32_t levelWidth, uint32_t levelHeight, uint32_t xoffset, uint32_t yoffset,
                                 uint32_t width, uint32_t height, uint64_t bytesPerRow, uint32_t mipmapLevel) const;
    template <bool B>
    bool readCompressedRegion2D(const void* textureMemory, void* linearBytes, void* metadataMemory,
                                uint32_t levelWidth, uint32_t levelHeight, uint32_t xoffset, uint32_t yoffset,
                                uint32_t width, uint32_t height, uint64_t bytesPerRow, uint32_t mipmapLevel) const;
    bool writeCompressedRegion3D(void* textureMemory, const void* linearBytes, void* metadataMemory,
                                 uint32_t levelWidth, uint32_t levelHeight, uint32_t xoffset, uint32_t yoffset,
                                 uint32_t zoffset, uint32_t width, uint32_t height, uint32_t depth, uint64_t bytesPerRow,
                                 uint64_t bytesPerImage, uint64_t textureSliceStride, uint64_t metadataSliceStride,
                                 uint32_t mipmapLevel) const;
    bool readCompressedRegion3D(const void* textureMemory, void* linearBytes, void* metadataMemory,
                                uint32_t levelWidth, uint32_t levelHeight, uint32_t xoffset, uint32_t yoffset,
                                uint32_t zoffset, uint32_t width, uint32_t height, uint32_t depth, uint64_t bytesPerRow,
                                uint64_t bytesPerImage, uint64_t textureSliceStride, uint64_t metadataSliceStride,
                                uint32_t mipmapLevel) const;
    // The compressed region engine behind the dispatch (texture_access/compressed_region.h): one region of one
    // level of one slice, for one codec instance, direction and memory order. `target` is what the call writes and
    // `source` what it reads: for writes the level's body and the caller's rows, for reads the other way round.
    // Coordinates in pixels, mipmapLevel relative to baseLevel; the pixel format and the last argument are not read.
    template <class Codec, bool IsRead, unsigned MemoryOrder>
    void processCompressedRegion2D(void* target, const void* source, void* metadata, uint64_t pixelFormat,
                                   uint32_t levelWidth, uint32_t levelHeight, uint32_t x, uint32_t y, uint32_t width,
                                   uint32_t height, uint64_t bytesPerRow, uint32_t mipmapLevel, uint32_t unused) const;

protected:
    Texture() = default;

    uint64_t levelOffset(unsigned view, uint32_t level, uint32_t plane) const;
    uint64_t npotLevelOffset(uint32_t level, uint32_t plane) const;
    uint64_t mipmapSize(unsigned view, uint32_t plane) const;
    uint64_t stride(unsigned view, bool hardwareUnits, uint32_t plane) const;
    uint64_t planeSize(unsigned view, uint32_t plane, bool includeMetadata, bool padToNextPlane = true) const;
    uint64_t linearSliceSize(unsigned view, uint32_t plane) const;
    uint64_t pieceOffset(unsigned view, uint32_t slice, uint32_t level, uint32_t depthSlice, uint32_t plane,
                         bool withDepth) const;
    uint64_t plinthPieceBase(uint32_t slice, uint32_t plane) const;
    bool levelTileFor(uint32_t level, uint32_t plane, uint32_t& tileW, uint32_t& tileH) const;
    bool levelIsLossy(uint32_t level) const { return isLevelCompressed(level) && isLossy(); }
    uint64_t levelAlignment(uint32_t level) const;
    uint32_t addressingBaseInBlocks(uint32_t level, bool height) const;
    void copyRegion(bool write, uint32_t x, uint32_t y, uint32_t z, uint32_t regionWidth, uint32_t regionHeight,
                    uint32_t regionDepth, uint32_t slice, uint32_t mipmapLevel, uint8_t* bytes, uint64_t bytesPerRow,
                    uint64_t bytesPerImage);
};

// The tile of memory order 2 for b bits per element; false when b has no tile.
bool tarnsGPUTileForBits(uint32_t bitsPerElement, uint32_t& tileWidthBlocks, uint32_t& tileHeightBlocks);

// Page-table walk of one level and region of a sparse texture: fills the geometry fields of `out` (region,
// first entry, Morton bits, tile shape, bytes per texel, x-first byte). The region is in default tiles; for a
// level at or past `firstTailLevel` it becomes the whole level, or is left as it is when `wholeTail` is clear
// (pages mapped at given heap addresses).
void tarnCalcSparseInputs(uint32_t pageSize, uint32_t width, uint32_t height, uint32_t blockWidth, uint32_t blockHeight,
                          uint32_t bytesPerTexel, uint32_t levelCount, uint32_t firstPackedLevel,
                          uint32_t firstTailLevel, uint32_t slice, uint32_t level, bool usePow2Sizes, uint32_t originX,
                          uint32_t originY, uint32_t extentX, uint32_t extentY, TarnSparseTextureConstInputs* out,
                          bool wholeTail = true);

// Paths of the CPU region copy that belong to the tiling and compressed-region subsystems. writeRegion and
// readRegion validate, lock and copy linear textures themselves and hand every other level to these routines.
struct TextureRegionCopy {
    Texture* texture;
    bool write;
    uint32_t x, y, z, width, height, depth, slice;
    uint32_t mipmapLevel; // relative to the view
    uint32_t level;       // mipmapLevel + baseLevel
    uint8_t* bytes;
    uint64_t bytesPerRow, bytesPerImage;
};
using TextureRegionCopyRoutine = void (*)(const TextureRegionCopy& copy);
// Installs the routine for levels that are not linear rows; returns the previous one. The installed routine is
// tarnsCopyTextureRegion unless a test replaced it.
TextureRegionCopyRoutine tarnsSetTextureRegionCopyRoutine(TextureRegionCopyRoutine routine);
// Copies a validated region of a level that is not stored in linear rows: the compressed region dispatch, the tile
// converter, the interchange walk or the twiddled routine. Pitches of 0 have already been replaced by packed ones.
void tarnsCopyTextureRegion(const TextureRegionCopy& copy);

// The caller's buffer check of a region copy: width and height in texels from the start of the first block,
// bytesPerBlock the bytes one block moves (bytes per block times samples). Reads one byte of every page of every
// row that the copy will touch. Pitches of 0 mean packed rows and images.
bool tarnaAssertBufferIsValid(const void* bytes, uint64_t bytesPerRow, uint64_t bytesPerImage, uint64_t bytesPerBlock,
                              uint32_t width, uint32_t height, uint32_t blockHeight, uint32_t blockWidth,
                              uint32_t depth);

} // namespace Tarn
