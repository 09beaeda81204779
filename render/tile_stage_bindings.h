// The tile stage's resource bindings: the binding block of the fragment stage's form (buffers 0-69,
// textures 0-127, samplers 0-15, inline bytes in pool 4) over the tile stage's own driver table, with
// the tile stage's binding types. The tile dispatch gathers the whole table at each dispatch, so the
// block's owner gives it a dirty record of its own that no draw reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/system/record_fields.h"
#include "render/render_stage_bindings.h"

namespace Tarn {

// The tile stage's driver argument table: driver buffer slots 31-69 at the fragment table's positions
// (GPU addresses from byte 48, CPU addresses from byte 360), then the 35 threadgroup-memory offsets
// (u32 each, from byte 672), then the tile program's own words.
struct TileStageDriverArgumentTable : StageDriverArgumentTableLayout<TileDriverArgumentTable::kWords, 48> {
    static constexpr uint32_t kThreadgroupMemoryIndices = 35;
    static constexpr size_t kThreadgroupMemoryByte = 672;

    uint32_t threadgroupMemoryOffset(uint32_t index) const
    {
        uint32_t v = 0;
        if (index < kThreadgroupMemoryIndices)
            std::memcpy(&v, reinterpret_cast<const uint8_t*>(this) + kThreadgroupMemoryByte + 4 * index, 4);
        return v;
    }
    void setThreadgroupMemoryOffset(uint32_t index, uint32_t value)
    {
        if (index < kThreadgroupMemoryIndices)
            std::memcpy(reinterpret_cast<uint8_t*>(this) + kThreadgroupMemoryByte + 4 * index, &value, 4);
    }
};
static_assert(sizeof(TileStageDriverArgumentTable) == TileDriverArgumentTable::kWords * 8);
static_assert(offsetof(TileStageDriverArgumentTable, bufferGPUAddress) == 48);
static_assert(offsetof(TileStageDriverArgumentTable, bufferCPUAddress) == 360);
static_assert(offsetof(TileStageDriverArgumentTable, rest) == TileStageDriverArgumentTable::kThreadgroupMemoryByte);

// The tile program's dispatch information in the tile driver table (24 bytes from byte 16, copied whole
// into the dispatch-information block a program may read at slot 62): two values of the render context
// (left 0: no tile program reads them yet), the render area in tiles, the threads per tile.
#define TARN_TILE_DISPATCH_INFORMATION_FIELDS(F) \
    F(contextValue0, 0, 0, 32)                   \
    F(contextValue1, 4, 0, 32)                   \
    F(areaTilesX, 8, 0, 32)                      \
    F(areaTilesY, 12, 0, 32)                     \
    F(threadsWidth, 16, 0, 32)                   \
    F(threadsHeight, 20, 0, 32)
struct TileDispatchInformationLayout {
    static constexpr size_t kSize = 24;
    static constexpr size_t kTableByte = 16;
    static constexpr uint32_t kSlot = 62;
    SYS_RECORD_FIELDS(TARN_TILE_DISPATCH_INFORMATION_FIELDS)
};
static_assert(TileDispatchInformationLayout::kTableByte + TileDispatchInformationLayout::kSize <= 48,
              "the dispatch information lies ahead of the buffer addresses");

// The fragment table keeps the same threadgroup-memory offsets from byte 736.
inline constexpr size_t kFragmentThreadgroupMemoryByte = 736;
static_assert(kFragmentThreadgroupMemoryByte + 4 * TileStageDriverArgumentTable::kThreadgroupMemoryIndices <=
              sizeof(FragmentDriverArgumentTable));

struct TileStageBindingTraits {
    using DriverTable = TileStageDriverArgumentTable;
    // Only the block's own dirty record is written (see above).
    static constexpr RenderDirtyBits::Stage kStage = RenderDirtyBits::kFragment;
    static constexpr uint32_t kInlinePool = 4;
    static constexpr uint32_t kBufferBindingType = 2;
    static constexpr uint32_t kTextureBindingType = 5;
    static constexpr bool kTile = true;
    static constexpr const char* kPrefix = "-[TarnSorrelFamilyRenderContext setTile";
};
template <class T>
concept TileBindingTraits = requires { requires T::kTile; };

// The tile block answers the fragment stage's selector forms (setFragmentBytes_length_atIndex, ...);
// its reports name the tile selectors. Its samplers never take a custom border colour.
using TileStageBindings = StageBindInfo<false, TileStageBindingTraits>;
extern template class StageBindInfo<false, TileStageBindingTraits>;

}  // namespace Tarn
