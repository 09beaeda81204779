// The core of a rasterization-rate map: the piecewise-constant warp between screen space (the logical
// render-target size) and physical space (the smaller surface rendered), in 32-pixel physical tiles, with
// the lookup tables the GPU reads and the parameter block applications copy for shader-side conversion.
//
// Warp factor: per physical tile, the screen pixels one physical pixel of that tile covers (1.0 full
// rate, 2.0 half rate). Horizontal factors are per layer (at most 2), vertical factors shared.
//
// Ownership: the map object owns its core; the core owns its table block in the device's generic driver
// heap. Nothing here locks: a reset rewrites the tables in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory/tarn_heap.h"
#include "platform/system/record_fields.h"

class KLNObject;
class GantryKilnResource;

namespace Tarn {

// One physical tile of the GPU function table: the tile's scale (physical per screen pixel) R as
// trunc(R x 2^24 + 0.5 - 1), and its offset O (physical = R x screen + O) in 1/256 pixel, 24-bit two's
// complement.
struct GpuFunctionLutEntryLayout {
    static constexpr size_t kSize = 8;
#define TARN_GPU_FUNCTION_LUT_ENTRY_FIELDS(F) \
    F(scale, 0, 0, 32)                        \
    F(offset, 4, 0, 24)                       \
    F(reserved, 7, 0, 8)
    SYS_RECORD_FIELDS(TARN_GPU_FUNCTION_LUT_ENTRY_FIELDS)
#undef TARN_GPU_FUNCTION_LUT_ENTRY_FIELDS
};
using GpuFunctionLutEntry = SysRecord<GpuFunctionLutEntryLayout>;

// One screen tile of a GPU half-tile or tile table: the half-tile edge or physical tile at the screen
// tile's first pixel and the distances (half pixels, 0 when 32 pixels or more) to the next two edges.
// The kept bits are never written.
struct GpuTileLutEntryLayout {
    static constexpr size_t kSize = 4;
#define TARN_GPU_TILE_LUT_ENTRY_FIELDS(F) \
    F(index, 0, 0, 11)                    \
    F(keptLow, 1, 3, 5)                   \
    F(firstDistance, 2, 0, 6)             \
    F(keptMiddle, 2, 6, 2)                \
    F(secondDistance, 3, 0, 6)            \
    F(keptHigh, 3, 6, 2)
    SYS_RECORD_FIELDS(TARN_GPU_TILE_LUT_ENTRY_FIELDS)
#undef TARN_GPU_TILE_LUT_ENTRY_FIELDS
};
using GpuTileLutEntry = SysRecord<GpuTileLutEntryLayout>;

// Parameter-block slot of a physical tile: screen = factor x (physical - origin), two floats.
struct ScreenFromPhysicalSlotLayout {
    static constexpr size_t kSize = 8;
#define TARN_SCREEN_FROM_PHYSICAL_SLOT_FIELDS(F) \
    F(factor, 0, 0, 32)                          \
    F(origin, 4, 0, 32)
    SYS_RECORD_FIELDS(TARN_SCREEN_FROM_PHYSICAL_SLOT_FIELDS)
#undef TARN_SCREEN_FROM_PHYSICAL_SLOT_FIELDS
};
using ScreenFromPhysicalSlot = SysRecord<ScreenFromPhysicalSlotLayout>;

// Parameter-block slot of a screen tile: physical = scale x screen + offset / 256 (scale a float, offset
// 24-bit two's complement); past nextTileDistance half pixels (255: none in the tile) the next slot holds.
struct PhysicalFromScreenSlotLayout {
    static constexpr size_t kSize = 8;
#define TARN_PHYSICAL_FROM_SCREEN_SLOT_FIELDS(F) \
    F(scale, 0, 0, 32)                           \
    F(nextTileDistance, 4, 0, 8)                 \
    F(offset, 5, 0, 24)
    SYS_RECORD_FIELDS(TARN_PHYSICAL_FROM_SCREEN_SLOT_FIELDS)
#undef TARN_PHYSICAL_FROM_SCREEN_SLOT_FIELDS
};
using PhysicalFromScreenSlot = SysRecord<PhysicalFromScreenSlotLayout>;

// A 24-bit two's-complement field value as a signed integer.
constexpr int32_t signExtend24(uint64_t v)
{
    return static_cast<int32_t>(static_cast<int64_t>(v & 0xFFFFFF) - ((v & 0x800000) ? 0x1000000 : 0));
}

// The sample curves of one layer (a null array has no samples).
struct WarpLayerSamples {
    const float* horizontal = nullptr;
    size_t horizontalCount = 0;
    const float* vertical = nullptr;
    size_t verticalCount = 0;
};

// Factors of one axis and the physical size they give.
struct WarpAxis {
    std::vector<float> factors;
    uint32_t physicalSize = 0;
};

// The interpolated rate of screen pixel x of an axis of `width` pixels over `count` (at least 1) samples.
float interpolatedRate(const float* samples, size_t count, uint32_t width, uint32_t x);

class WarpFunction {
public:
    // Tables: 1024 entries each; the parameter block's tables 1025 slots each.
    static constexpr uint32_t kMaxLayers = 2;
    static constexpr uint32_t kLutEntries = 1024;
    static constexpr uint32_t kParameterSlots = 1025;
    static constexpr size_t kParameterBlockBytes = 49200;
    static constexpr size_t kParameterTableBytes = 8 * kParameterSlots;
    static constexpr uint64_t kTableBytes = 0xC100;
    static constexpr uint64_t kMutableTableBytes = 0x18130;
    static constexpr uint64_t kGpuAddressOffset = kShaderCoreAddressBias;
    // Offsets from the 256-aligned table base.
    static constexpr size_t kHorizontalFunctionLut = 0x0000, kFunctionLutLayerStride = 0x2000;
    static constexpr size_t kVerticalFunctionLut = 0x4000;
    static constexpr size_t kHorizontalHalfTileLut = 0x6000, kTileLutLayerStride = 0x1000;
    static constexpr size_t kVerticalHalfTileLut = 0x8000;
    static constexpr size_t kHorizontalTileLut = 0x9000;
    static constexpr size_t kVerticalTileLut = 0xB000;
    // Parameter-block table offsets.
    static constexpr size_t kScreenFromPhysicalH = 0, kPhysicalFromScreenH = 16400, kScreenFromPhysicalV = 32800,
                            kPhysicalFromScreenV = 41000;
    // Index of the table pointers and addresses.
    enum Table { HorizontalFunction, VerticalFunction, HorizontalHalfTile, VerticalHalfTile, HorizontalTile,
                 VerticalTile, ParameterCopy, TableCount };

    virtual ~WarpFunction();

    // Takes the table block from `heap` and places the tables; false when the block is not valid.
    bool allocateTables(Heap<true>& heap, bool isMutable);

    // Computes the factors and every table from the layers' curves. Descriptors beyond the tables (no
    // layer or more than 2, an empty screen, 1024 screen tiles or more on an axis, a layer without
    // samples, sample arrays shorter than the mode reads, more than 1024 physical tiles or a tile that
    // covers less than 1/32 pixel) are refused: false, and nothing changes.
    bool initFactors(const WarpLayerSamples* layers, uint32_t layerCount, uint32_t screenWidth,
                     uint32_t screenHeight, bool skipInterpolation, bool applyAtTileGranularity);
    // Fill the tables of one axis; each returns the axis's smallest scale (physical per screen pixel, at
    // most 1). The factor count is the axis's physical tile count.
    double buildWidthLUT(const float* factors, uint32_t layer);
    double buildHeightLUTs(const float* factors);

    // Screen size limits of the tables: tiles per axis below 1024.
    static bool screenFits(uint32_t screenWidth, uint32_t screenHeight);

    uint8_t* cpuTable(Table t, uint32_t layer = 0) const;
    uint64_t gpuTable(Table t, uint32_t layer = 0) const;

    KLNObject* device = nullptr;
    uint32_t layerCount = 0;
    alignas(4) uint8_t parameterBlock[kParameterBlockBytes] = {};
    uint32_t physicalWidth[kMaxLayers] = {};
    uint32_t physicalHeight = 0;
    uint32_t screenWidth = 0, screenHeight = 0;
    uint32_t physicalTileColumns[kMaxLayers] = {};
    uint32_t physicalTileRows = 0;
    uint32_t screenTileColumns = 0, screenTileRows = 0;
    uint8_t maxFactor = 0;
    const GantryKilnResource* tableResource = nullptr;
    Heap<true>::Allocation tableAllocation;
    bool isMutable = false;
    uint8_t* cpuPointers[TableCount] = {};
    uint64_t gpuAddresses[TableCount] = {};

private:
    double buildGPULUTs(const float* factors, uint32_t n, uint32_t screenTiles, uint8_t* functionLut,
                        uint8_t* halfTileLut, uint8_t* tileLut);
    void fillParameterTables(uint32_t n, uint32_t screenTiles, const uint8_t* functionLut, const uint8_t* tileLut,
                             uint8_t* screenFromPhysical, uint8_t* physicalFromScreen);
};

// The core of the current generation.
namespace HAL300 {
class WarpFunction final : public Tarn::WarpFunction {
public:
    ~WarpFunction() override;
};
}  // namespace HAL300

}  // namespace Tarn
