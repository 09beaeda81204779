// Shared texture enumerations, small records and the integer helpers of the layout arithmetic.
#pragma once

#include <cstdint>

#include "platform/kiln/resource.h"
#include "platform/kiln/texture_descriptor.h"

enum class TarnTextureMemoryLayout : uint32_t { Default = 4 };

// Hardware order of a texture's bytes.
enum TarnHardwareTextureMemoryOrder : uint8_t {
    kTarnMemoryOrderLinear = 0,        // linear rows
    kTarnMemoryOrderTwiddled = 1,      // every level twiddled, padded to powers of two
    kTarnMemoryOrderTiled = 2,         // large levels in 16 KiB tiles, small levels twiddled
    kTarnMemoryOrderInterchange = 3,   // compressed interchange tiling of shared surfaces
};

// The compression footprint: lossless (0) or one of the three lossy levels (1 to 3). A plain number
// so the codec can take it as a template parameter.
using TarnTextureFootprint = unsigned;
inline constexpr TarnTextureFootprint kTarnFootprintLossless = 0, kTarnFootprint1 = 1, kTarnFootprint2 = 2,
                                      kTarnFootprint3 = 3;

enum eTarnTextureMetadataType : uint32_t {
    kTarnTextureOrdinary = 0,
    kTarnTextureCompressionMetadataPlane = 1,
    kTarnTextureResidencyMap = 2,
};

enum eTarnTextureRotation : uint32_t { kTarnRotationNone = 0 };

// Texture dimension byte of the hardware layout.
enum TarnTextureDimension : uint8_t { kTarnDim1D = 1, kTarnDim2D = 2, kTarnDim3D = 3, kTarnDimCube = 4 };

// Array kind byte of the hardware layout.
enum TarnTextureArrayKind : uint8_t {
    kTarnArrayNone = 0,
    kTarnArrayArray = 1,
    kTarnArrayMultisample = 2,
    kTarnArrayMultisampleArray = 3,
    kTarnArrayVideo = 4,
};

// API texture types (KLNTextureType).
enum KLNTextureType : uint64_t {
    KLNTextureType1D = 0,
    KLNTextureType1DArray = 1,
    KLNTextureType2D = 2,
    KLNTextureType2DArray = 3,
    KLNTextureType2DMultisample = 4,
    KLNTextureTypeCube = 5,
    KLNTextureTypeCubeArray = 6,
    KLNTextureType3D = 7,
    KLNTextureType2DMultisampleArray = 8,
    KLNTextureTypeTextureBuffer = 9,
};



// The 64-bit compression settings word: byte 0 flags, byte 1 footprint of plane 0, byte 2 footprint of plane 1,
// high 32 bits the write access pattern.
struct TarnTextureCompressionSettings {
    static constexpr uint64_t kForceCompression = 0x01;
    static constexpr uint64_t kDisabled = 0x02;
    static constexpr uint64_t kCompressedPlinth = 0x04;
    static constexpr uint64_t kExplicit = 0x08;
    static constexpr uint64_t kWriteAccessHint = 0x10;

    static constexpr uint8_t flags(uint64_t s) { return static_cast<uint8_t>(s & 0xff); }
    static constexpr uint8_t footprint(uint64_t s, uint32_t plane) { return static_cast<uint8_t>(s >> (8 * (1 + plane))); }
    static constexpr uint32_t writeAccessPattern(uint64_t s) { return static_cast<uint32_t>(s >> 32); }
    static constexpr uint64_t make(uint8_t flags, uint8_t fp0, uint8_t fp1, uint32_t pattern)
    {
        return uint64_t(flags) | uint64_t(fp0) << 8 | uint64_t(fp1) << 16 | uint64_t(pattern) << 32;
    }
};

struct TarnHardwareTextureLayout {
    uint8_t memoryOrder = 0;
    uint8_t dimension = 0;
    uint8_t arrayKind = 0;
    uint64_t compressionSettings = 0;
};

// Per-plane record of the non-power-of-two page layout, handed to the twiddled copy routines.
struct tarnsTwiddledBlockInfo {
    uint16_t width;
    uint16_t height;
    uint16_t layerCount;
    uint16_t unit;               // page granule: the offset alignment, low 16 bits
    uint8_t addressingLevelCount;
    uint8_t tileUnits;           // tile bytes / unit
    uint8_t widthLog2;           // ceil_log2(level-0 width in blocks)
    uint8_t heightLog2;
    uint8_t tileWidthLog2;       // blocks
    uint8_t tileHeightLog2;
    uint8_t bytesPerElement;     // bytes per block x samples
    uint8_t pitchAlignLog2;      // the format entry's non-power-of-two alignment byte
    uint8_t mode;                // 0, or for ASTC formats 1 + is-cube
    uint8_t constant4;
    uint8_t blockWidth;
    uint8_t blockHeight;
    uint8_t sparse;
    uint8_t isCube;
    uint8_t is3D;
    uint8_t pad;
};
static_assert(sizeof(tarnsTwiddledBlockInfo) == 24);

// Constant inputs of one sparse page-table operation: the geometry of one level and region of a sparse
// texture (filled by tarnCalcSparseInputs) and the operation's addresses and flags (filled by the operation).
// GPU-visible, little-endian, zero-filled when reserved.
struct TarnSparseTextureConstInputs {
    uint64_t moveDestinationRecord; // 0: GPU address of a move's destination record
    uint64_t batchPageCount;        // 8: GPU address of a map batch's page-count word (first record only)
    uint32_t regionOriginX;         // 16, in tiles
    uint32_t regionOriginY;         // 20
    uint32_t firstPage;             // 24: page-table entry index of tile (0, 0) of this level and slice
    uint32_t widthInTilesLog2;      // 28: Morton bits in x
    uint32_t heightInTilesLog2;     // 32: Morton bits in y
    uint32_t tileWidthLog2;         // 36, in blocks
    uint32_t tileHeightLog2;        // 40
    uint32_t regionWidth;           // 44, in tiles
    uint32_t regionHeight;          // 48
    uint8_t elementsPerRow;         // 52: max(64 / bpb, 16 / samples)
    uint8_t bytesPerTexel;          // 53: bytes per block x samples, low 8 bits
    uint8_t mapMode;                // 54: 1 when the mapping mode is map
    uint8_t moveOrCopy;             // 55
    uint8_t resetCounters;          // 56
    uint8_t squareTiles;            // 57: x is the lower bit of each Morton pair
    uint8_t packedTailPastFirst;    // 58
    uint8_t reserved59[5];
    uint64_t pageTableAddress;      // 64
    uint64_t operationAddress;      // 72: page queue, counter destination, or a move's destination table
    uint32_t firstEntryValue;       // 80: a heap mapping's entry value of the first tile
    uint32_t entryValueIncrement;   // 84: page size >> 14
    uint8_t overlapClass;           // 88
    uint8_t firstTailLevel;         // 89
    uint8_t reserved90[6];
};
static_assert(sizeof(TarnSparseTextureConstInputs) == 96);
static_assert(alignof(TarnSparseTextureConstInputs) == 8);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, batchPageCount) == 8);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, regionOriginX) == 16);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, firstPage) == 24);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, regionHeight) == 48);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, elementsPerRow) == 52);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, bytesPerTexel) == 53);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, squareTiles) == 57);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, packedTailPastFirst) == 58);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, pageTableAddress) == 64);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, operationAddress) == 72);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, firstEntryValue) == 80);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, entryValueIncrement) == 84);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, overlapClass) == 88);
static_assert(__builtin_offsetof(TarnSparseTextureConstInputs, firstTailLevel) == 89);

namespace Tarn {

constexpr uint64_t alignUp(uint64_t x, uint64_t a) { return a == 0 ? x : (x + a - 1) / a * a; }
constexpr uint64_t divCeil(uint64_t x, uint64_t d) { return d == 0 ? 0 : (x + d - 1) / d; }

// 0 below 2, else the smallest k with 2^k >= n.
constexpr uint32_t ceilLog2(uint64_t n)
{
    if (n < 2) return 0;
    return 64 - static_cast<uint32_t>(__builtin_clzll(n - 1));
}

// floor(log2(n)) for n >= 1, 0 for 0.
constexpr uint32_t floorLog2(uint64_t n) { return n == 0 ? 0 : 63 - static_cast<uint32_t>(__builtin_clzll(n)); }

constexpr uint64_t nextPow2(uint64_t n) { return n < 2 ? 1 : uint64_t(1) << ceilLog2(n); }
constexpr bool isPow2(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// How a page of T elements (log2) is split into a tile: sparse page tables give the width the larger half,
// the non-power-of-two block layout gives it to the height.
enum class TileSplit { WidthRoundsUp, WidthRoundsDown };

struct TileShapeLog2 {
    int32_t width;
    int32_t height;
};

constexpr TileShapeLog2 tarnsSplitPageIntoTile(uint32_t pageElementsLog2, TileSplit split)
{
    int32_t t = static_cast<int32_t>(pageElementsLog2);
    int32_t w = split == TileSplit::WidthRoundsUp ? (t + 1) / 2 : t / 2;
    return {w, t - w};
}

// Reshapes a tile for a level narrower than a tile but taller (the tile takes the level's width and keeps its
// element count), or shorter but wider. Returns false when the reshaped tile would have a negative exponent:
// such a level cannot be tiled.
constexpr bool tarnsAdaptTileShape(TileShapeLog2& tile, int32_t levelWidthLog2, int32_t levelHeightLog2)
{
    TileShapeLog2 t = tile;
    if (levelWidthLog2 < tile.width && levelHeightLog2 > tile.height) {
        t.width = levelWidthLog2;
        t.height = tile.width + tile.height - levelWidthLog2;
    } else if (levelHeightLog2 < tile.height && levelWidthLog2 > tile.width) {
        t.height = levelHeightLog2;
        t.width = tile.width + tile.height - levelHeightLog2;
    }
    if (t.width < 0 || t.height < 0 || t.width > 30 || t.height > 30) return false;
    tile = t;
    return true;
}

} // namespace Tarn
