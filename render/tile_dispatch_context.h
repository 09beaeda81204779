// Tile dispatches of a render pass: the tile program runs once per tile while the tile's pixels are on
// chip, drawn as full-tile rectangles by the driver's tile-dispatch vertex program. This header holds
// the per-dispatch table that vertex program reads, the region arithmetic that fills it (direct and
// with a table in memory), the fixed rasterisation records such a draw needs, and the software end of
// tile's decisions (whether it runs, its spill sizing). Plain functions and records: no state, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/dockyard/control_stream_records.h"
#include "platform/kiln/texture_descriptor.h"
#include "platform/system/record_fields.h"

namespace Tarn {

// ---- the tile-dispatch vertex program's values --------------------------------------------------------

// Per dispatch (60 bytes): the tile size, and per region (two at most) the rectangle drawn per tile (or
// per region in full-tile mode) less 1/256, the tiles covered and the first tile; the array index.
struct TileDispatchVertexDriverTable {
    float tileWidth = 0, tileHeight = 0;
    float extentX[2] = {}, extentY[2] = {};
    uint32_t tileCountX[2] = {}, tileCountY[2] = {};
    uint32_t firstTileX[2] = {}, firstTileY[2] = {};
    uint32_t arrayIndex = 0;

    // The indirect form keeps the per-region table's GPU address in the first 8 bytes of `extentX`.
    void setIndirectTableAddress(uint64_t address);
    uint64_t indirectTableAddress() const;
};
static_assert(sizeof(TileDispatchVertexDriverTable) == 60);
static_assert(offsetof(TileDispatchVertexDriverTable, extentX) == 8);
static_assert(offsetof(TileDispatchVertexDriverTable, tileCountX) == 24);
static_assert(offsetof(TileDispatchVertexDriverTable, arrayIndex) == 56);

// The per-region table of the indirect form (48 bytes, in a data buffer the GPU may rewrite).
struct TileDispatchVertexIndirectDriverTable {
    float extentX[2] = {}, extentY[2] = {};
    uint32_t tileCountX[2] = {}, tileCountY[2] = {};
    uint32_t firstTileX[2] = {}, firstTileY[2] = {};
};
static_assert(sizeof(TileDispatchVertexIndirectDriverTable) == 48);

// What the region arithmetic decided: whether the threads per tile are the tile size, and the largest
// tile count of a region (the draw's rectangles).
struct TileDispatchShape {
    bool fullTile = false;
    uint32_t maxTiles = 0;
};

// Fills `table` for a direct dispatch over `regions` (at most two are written; pixels) with tiles of
// tw x th (both non-zero) and `threads` per tile.
TileDispatchShape fillTileDispatchRegions(TileDispatchVertexDriverTable& table, uint32_t tw, uint32_t th,
                                          const KLNSize& threads, std::span<const KLNRegion> regions,
                                          std::optional<uint32_t> arrayIndex);
// What the last direct fill was made from (the tile size, the threads' width and height, the first two
// regions' origins and sizes in x and y, and the array index), and its shape.
struct TileDispatchRegionsInputs {
    bool made = false;
    uint32_t tileWidth = 0, tileHeight = 0, regionCount = 0;
    uint64_t threadsWidth = 0, threadsHeight = 0;
    uint64_t regionWords[2][4] = {};
    std::optional<uint32_t> arrayIndex;
    TileDispatchShape shape;

    bool sameInputs(uint32_t tw, uint32_t th, const KLNSize& threads, std::span<const KLNRegion> regions,
                    std::optional<uint32_t> index) const
    {
        const size_t n = regions.size() < 2 ? regions.size() : 2;
        if (!made || tileWidth != tw || tileHeight != th || regionCount != n || threadsWidth != threads.width ||
            threadsHeight != threads.height || arrayIndex != index)
            return false;
        const auto same = [&](size_t i) {
            const KLNRegion& r = regions[i];
            return regionWords[i][0] == r.origin.x && regionWords[i][1] == r.origin.y && regionWords[i][2] == r.size.width &&
                   regionWords[i][3] == r.size.height;
        };
        return (n < 1 || same(0)) && (n < 2 || same(1));
    }
};
// `table` from zero filled as `fillTileDispatchRegions` fills it, its inputs and shape kept in `kept`. An
// owner that keeps its table while `kept.sameInputs` holds forgets `kept` (made = false) whenever it writes
// the table in any other way.
TileDispatchShape refillTileDispatchRegionsInPlace(TileDispatchRegionsInputs& kept, TileDispatchVertexDriverTable& table,
                                                   uint32_t tw, uint32_t th, const KLNSize& threads,
                                                   std::span<const KLNRegion> regions, std::optional<uint32_t> arrayIndex);
// Fills the indirect form's table: the same counts and first tiles, extents without the 1/256 (tile
// count x tile size in full-tile mode, else the threads per tile). The tile count given back is the
// largest (count X + 1) x (count Y + 1) over the regions.
TileDispatchShape fillIndirectTileDispatchTable(TileDispatchVertexIndirectDriverTable& table, uint32_t tw, uint32_t th,
                                                const KLNSize& threads, std::span<const KLNRegion> regions);

// Key flags of the tile-dispatch vertex program: bit 0 two regions (direct form only), bit 1 the table
// is read from memory, bit 2 an array index is given.
inline constexpr uint32_t kTileDispatchKeyTwoRegions = 1, kTileDispatchKeyIndirect = 2, kTileDispatchKeyArrayIndex = 4;
inline uint32_t tileDispatchKeyFlags(size_t regionCount, bool hasArrayIndex, bool indirect)
{
    uint32_t flags = hasArrayIndex ? kTileDispatchKeyArrayIndex : 0;
    if (indirect) flags |= kTileDispatchKeyIndirect;
    else if (regionCount >= 2) flags |= kTileDispatchKeyTwoRegions;
    return flags;
}

// Tile conditions a dispatch passes through; 3 resets the tile condition.
inline constexpr uint32_t kTileConditionNone = 0, kTileConditionReset = 3;

// ---- records around the full-tile draw -----------------------------------------------------------------

// The ISP common-control word of a tile dispatch: the fixed bits 0x24950000 (depth and stencil pass,
// rectangle warp and triangle merge off, mid-render compute, pass type 1), the condition in bits 10-11,
// and tag writes off for the reset condition.
#define TARN_TILE_DISPATCH_COMMON_CONTROL_FIELDS(F) \
    F(mrcDependency, 1, 2, 2)                       \
    F(tagWriteDisable, 2, 5, 1)
struct TileDispatchCommonControlLayout {
    static constexpr size_t kSize = 4;
    static constexpr uint32_t kFixed = 0x24950000;
    SYS_RECORD_FIELDS(TARN_TILE_DISPATCH_COMMON_CONTROL_FIELDS)
};
uint32_t tileDispatchCommonControl(uint32_t condition);

// ISP state record (40 bytes, pool 30, reference word count 10).
#define TARN_TILE_DISPATCH_ISP_FIELDS(F) \
    F(header, 0, 0, 32)                  \
    F(headerExtension, 4, 0, 32)         \
    F(commonControl, 8, 0, 32)           \
    F(faceControlFront, 12, 0, 32)       \
    F(faceControlBack, 16, 0, 32)        \
    F(stencilFront, 20, 0, 32)           \
    F(stencilBack, 24, 0, 32)
struct TileDispatchIspStateLayout {
    static constexpr size_t kSize = 40;
    // The header: the header extension, common and face control, face stencil.
    static constexpr uint32_t kHeader =
        sysWord32Mask({DockyardPPPStateHeaderLayout::PresHeaderExtension, DockyardPPPStateHeaderLayout::PresFrgCommonCtl,
                       DockyardPPPStateHeaderLayout::PresFrgFaceCtl, DockyardPPPStateHeaderLayout::PresFrgFaceStencil});
    static constexpr uint32_t kHeaderExtension = 0x380, kFaceControl = 0x77200F00, kStencil = kDockyardPPPDefaultFaceStencil;
    static_assert(kHeader == 0xE1);
    SYS_RECORD_FIELDS(TARN_TILE_DISPATCH_ISP_FIELDS)
};
SysRecord<TileDispatchIspStateLayout> tileDispatchIspState(uint32_t condition);

// Cull state record (20 bytes, pool 30, reference word count 5): w clamp 0.0, pretransform and flat
// shading of the first vertex.
#define TARN_TILE_DISPATCH_CULL_FIELDS(F) \
    F(header, 0, 0, 32)                   \
    F(headerExtension, 4, 0, 32)          \
    F(wClamp, 8, 0, 32)                   \
    F(pppControl, 12, 0, 32)
struct TileDispatchCullStateLayout {
    static constexpr size_t kSize = 20;
    // The header: the header extension, w clamp and PPP control.
    static constexpr uint32_t kHeader = sysWord32Mask({DockyardPPPStateHeaderLayout::PresHeaderExtension,
                                                       DockyardPPPStateHeaderLayout::PresWclamp, DockyardPPPStateHeaderLayout::PresPppctrl});
    static constexpr uint32_t kHeaderExtension = 0x200, kPppControl = 0xC0;
    static_assert(kHeader == 0x00840001);
    SYS_RECORD_FIELDS(TARN_TILE_DISPATCH_CULL_FIELDS)
};
SysRecord<TileDispatchCullStateLayout> tileDispatchCullState();

// Scissor record (16 bytes, pool 8): the render size rounded up to whole tiles, depth range 0 to 1.
#define TARN_TILE_DISPATCH_SCISSOR_FIELDS(F) \
    F(width, 0, 0, 16)                       \
    F(height, 4, 0, 16)                      \
    F(minDepth, 8, 0, 32)                    \
    F(maxDepth, 12, 0, 32)
struct TileDispatchScissorLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(TARN_TILE_DISPATCH_SCISSOR_FIELDS)
};
SysRecord<TileDispatchScissorLayout> tileDispatchScissor(uint32_t width, uint32_t height, uint32_t tw, uint32_t th);

// The raster token's region-clip words of a render size W x H: the last 32-pixel column and row, with
// the enable bit; {0x80000000, 0} for an empty size.
#define TARN_TILE_DISPATCH_REGION_CLIP_FIELDS(F) \
    F(lastColumn, 0, 0, 10)                      \
    F(enable, 0, 31, 1)                          \
    F(lastRow, 4, 0, 10)
struct TileDispatchRegionClipLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(TARN_TILE_DISPATCH_REGION_CLIP_FIELDS)
};
SysRecord<TileDispatchRegionClipLayout> tileDispatchRegionClip(uint32_t width, uint32_t height);

// The draw's vertex and instance counts: three vertices per region in full-tile mode, else three per
// tile of the largest region; one instance with an array index, else one per layer.
struct TileDispatchDrawCounts {
    uint32_t vertexCount = 0;
    uint32_t instanceCount = 0;
};
inline TileDispatchDrawCounts tileDispatchDrawCounts(const TileDispatchShape& shape, bool hasArrayIndex, uint32_t layers)
{
    return {shape.fullTile ? 3u : shape.maxTiles * 3u, hasArrayIndex ? 1u : layers};
}

// The fixed records of a dispatch (ISP state, raster token, cull state, scissor) as made for one render
// size, tile size and condition. A context keeps the last set and makes it again when an input changed.
// The PPP blocks lie one after another in `ppp`, whole words each: the primitive-state block first (the
// dispatch's, from its vertex program's output-select word; a make leaves it), then the ISP state, the
// raster token and the cull state.
struct TileDispatchFixedRecords {
    static constexpr size_t kMaxTokenBytes = 520;  // the raster token's largest form
    static constexpr size_t kPrimitiveBytes = 20;
    static constexpr size_t kIspBytes = TileDispatchIspStateLayout::kSize, kCullBytes = TileDispatchCullStateLayout::kSize;
    static_assert(kPrimitiveBytes % 4 == 0 && kIspBytes % 4 == 0 && kCullBytes % 4 == 0);
    bool made = false;
    // Whether its owner kept the inputs of the last dispatch beside these records, for a dispatch with
    // the same inputs to take them and these records as they are (the owner's to set and forget).
    bool inputsKept = false;
    uint32_t width = 0, height = 0, tileWidth = 0, tileHeight = 0, condition = 0;
    uint32_t tokenBytes = 0;
    // The primitive-state block as made (or not yet) from this output-select word.
    bool primitiveMade = false;
    uint64_t primitiveWord = 0;
    alignas(16) uint8_t ppp[kPrimitiveBytes + kIspBytes + kMaxTokenBytes + kCullBytes] = {};
    SysRecord<TileDispatchScissorLayout> scissor;
    // The draw (a non-indexed draw of the pass's primitive kind) as made for its vertex and instance counts.
    static constexpr size_t kDrawBytes = 16;
    bool drawMade = false;
    uint32_t drawVertices = 0, drawInstances = 0;
    uint8_t draw[kDrawBytes] = {};

    uint8_t* isp() { return ppp + kPrimitiveBytes; }
    uint8_t* token() { return isp() + kIspBytes; }
    uint8_t* cull() { return token() + tokenBytes; }
};

// The tile-dispatch vertex program of each key's flags (three bits) as a context last found it in the
// device's program cache, with that cache's prune count then: a program is kept only while the count
// stays (a pruned entry's program is gone).
namespace HAL300 {
class TileDispatchVertexProgramVariant;
}
struct TileDispatchVertexProgramCache {
    const HAL300::TileDispatchVertexProgramVariant* programs[8] = {};
    uint64_t prunes = 0;
};

// ---- the software end of tile -----------------------------------------------------------------------

// Whether the program has a slot to store: a used slot that is not deferred, or a deferred slot that the
// late store decisions moved into `pbeAltStoreBits`.
bool swEndOfTileHasSlots(uint16_t pbeAltStoreBits, uint16_t usedSlots, uint16_t deferredSlots);

// The end-of-tile stage's spill sizing (32-bit arithmetic): inputs from the program, the framebuffer,
// the spill record and the device; outputs the eight configuration entries 0-6 and 8.
struct EndOfTileSpillInputs {
    uint32_t registers = 0, statistic = 0, iprSize = 0;                         // u, v, w
    uint32_t threadgroupMemory = 0, tileStorage = 0, tileStorageQuarter = 0;  // F0, tile storage, F2
    bool deviceSpillMode = false;
    uint32_t n = 0, t = 96, g = 0, multiplier = 1;
};
struct EndOfTileSpillValues {
    uint32_t a64 = 0, t64 = 0, f0Pages = 0, f1Pages = 0, f2Pages = 0, x1 = 0, x2 = 0, total = 0;
    uint32_t f1 = 0;  // tile storage + 64, or 0 without tile storage
};
EndOfTileSpillValues endOfTileSpillValues(const EndOfTileSpillInputs& in);

// ---- warped dispatches --------------------------------------------------------------------------------

// The record of a dispatch through a mutable rate map (56 bytes, pool 21, kind 2 beside the draws'
// scissor and viewport records): the GPU maps the screen region and rewrites the dispatch's table.
#define TARN_WARPED_TILE_DISPATCH_FIELDS(F) \
    F(kind, 0, 0, 32)                       \
    F(layerCount, 4, 0, 32)                 \
    F(tableAddress, 8, 0, 64)               \
    F(threadsWidth, 16, 0, 32)              \
    F(threadsHeight, 20, 0, 32)             \
    F(tileWidth, 24, 0, 32)                 \
    F(tileHeight, 28, 0, 32)                \
    F(originX, 32, 0, 32)                   \
    F(originY, 36, 0, 32)                   \
    F(width, 40, 0, 32)                     \
    F(height, 44, 0, 32)                    \
    F(arrayIndex, 48, 0, 32)
struct WarpedTileDispatchRecordLayout {
    static constexpr size_t kSize = 56;
    static constexpr uint32_t kKind = 2, kNoArrayIndex = 0xffffffffu;
    SYS_RECORD_FIELDS(TARN_WARPED_TILE_DISPATCH_FIELDS)
};

// A physical end coordinate from a mapped one: its floor when the fraction is exactly 0.5, else its
// ceiling (values of 2^31 and more convert as unsigned).
uint32_t tilePhysicalEnd(float mapped);
uint32_t tilePhysicalOrigin(float mapped);

}  // namespace Tarn
