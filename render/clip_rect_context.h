// The viewports and scissor rectangles of a render encoder. The setters only store values (after the
// rasterization-rate map's conversion to physical coordinates) and mark state dirty; once per draw the
// state emission asks this object for the clip regions (intersection of viewport i and scissor i), which
// become the raster token's coarse 32-pixel region clip words and, when some region or depth clamp range
// is not trivial, one 16-byte scissor record per viewport in GPU memory: in the device's shared scissor
// table (de-duplicated across command buffers) or in the command buffer's data-buffer pool 8.
//
// Ownership: the object is embedded in its render context and driven by the thread encoding it (no
// lock). It retains the pass's rate map. The device scissor table is shared and locks itself. What it
// needs of the render context is gathered in `ClipRectRenderState`, which the render context owns.
#pragma once

#include <cstdint>

#include "device/tarn_device_tables.h"
#include "isa/ppp_encoder.h"
#include "platform/kiln/object.h"
#include "platform/kiln/viewport.h"
#include "platform/system/record_fields.h"
#include "render/render_draw_dirty_bits.h"
#include "submission/tarna_data_buffer_allocator.h"

class TarnSorrelFamilyRasterizationRateMap;
struct KLNRenderPassDescriptorPrivate;

namespace Tarn {

class WarpFunction;

// A pixel rectangle: x0 and y0 inclusive, x1 and y1 exclusive; empty when x0 = x1 or y0 = y1.
struct ClipRect {
    uint32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool empty() const { return x0 == x1 || y0 == y1; }
    friend bool operator==(const ClipRect&, const ClipRect&) = default;
};

// The depth pair of a viewport.
struct ClipDepthRange {
    float min = 0.0f, max = 1.0f;
};

// Bit of the render context's telemetry word 1: the encoder used several viewports.
inline constexpr uint64_t kTelemetryMultipleViewports = uint64_t{1} << 32;

inline constexpr uint32_t kDataBufferPoolScissorRecords = 8;
inline constexpr uint32_t kDataBufferPoolScissorPatchRecords = 21;
// A pass holds at most 65,535 records of its own in pool 8; the state emission splits it at this size.
inline constexpr uint64_t kPassScissorRecordBytesLimit = 0xFFFF0;

// The record a GPU program reads to patch one scissor record (kind 0) or one raster-token scissor pair
// of a viewport (kind 1) through a mutable rate map (56 bytes; the bytes after the viewport index are
// left as they are).
struct ScissorPatchRecordLayout {
    static constexpr size_t kSize = 56;
    static constexpr size_t kWrittenBytes = 36;
    static constexpr uint32_t kKindScissor = 0, kKindViewport = 1;
#define TARN_SCISSOR_PATCH_RECORD_FIELDS(F) \
    F(kind, 0, 0, 32)                       \
    F(layerCount, 4, 0, 32)                 \
    F(recordAddress, 8, 0, 64)              \
    F(x0, 16, 0, 32)                        \
    F(y0, 20, 0, 32)                        \
    F(x1, 24, 0, 32)                        \
    F(y1, 28, 0, 32)                        \
    F(viewportIndex, 32, 0, 32)
    SYS_RECORD_FIELDS(TARN_SCISSOR_PATCH_RECORD_FIELDS)
#undef TARN_SCISSOR_PATCH_RECORD_FIELDS
};

// What the clip state reads and writes of its render context. The render context owns it, sets the
// pointers at its creation and the pass values at the start of each pass.
struct ClipRectRenderState {
    HAL300::DataBufferAllocator* dataBuffers = nullptr;  // pool 8 records, pool 21 patch records
    ScissorTable* deviceScissorTable = nullptr;          // null: the device keeps no shared table
    DeviceTableRef passScissorTable;                     // the shared table the pass's render command holds
    uint32_t frgCommonCtl = 0x00040200;                  // the context's common fragment control word
    uint8_t scissorTableInUse = 0;                       // the value last written to its scissor enable
    uint64_t fullScreenScissorAddress = 0;               // the pass's record of the whole render area
    uint32_t scissorAddress[2] = {};                     // the PPP address words of the first record
    uint64_t passScissorRecordBytes = 0;                 // pool 8 record bytes the pass placed
    uint32_t scissorPatchCount = 0;                      // patch records of the pass
    uint32_t* pendingScissorPatchVertexCount = nullptr;  // vertex-count word of the pending patch draw
    uint32_t droppedPatchRecords = 0;                    // patch records that found no room (the kick is lost)
    uint32_t passPrimitiveCount = 0;
};

class ClipRectContextGen3 {
public:
    static constexpr uint32_t kMaxRects = 16;
    // Per-layer scratch copies hold up to 4 layers (maps have at most 2).
    static constexpr uint32_t kMaxScratchLayers = 4;
    static constexpr uint32_t kNoScissorIndex = 0xFFFFFFFFu;
    // The address a device lookup leaves when it found no records (never written as a reference).
    static constexpr uint64_t kNoScissorAddress = 0xf5c15502u;

    // Takes the render size, the pass's rate map (retained) and the render context's raster token, and
    // sets the default viewport and scissor: the render size, or the screen size the map gives for it.
    ClipRectContextGen3(uint32_t renderWidth, uint32_t renderHeight, const KLNRenderPassDescriptorPrivate* descriptor,
                        PPPEncoderGen7::RasterToken* rasterToken);
    ~ClipRectContextGen3();
    ClipRectContextGen3(const ClipRectContextGen3&) = delete;
    ClipRectContextGen3& operator=(const ClipRectContextGen3&) = delete;

    // ---- API setters (the encoder forwards to these) ----
    // Each stores the values and sets the dirty bits; counts whose product with the map's layer count
    // exceeds 16 are reported and refused (false, nothing changes).
    bool setViewport(const KLNViewport& viewport, bool alternateDepthRangeMode, uint64_t& drawDirtyBits);
    bool setViewports_count(const KLNViewport* viewports, uint32_t count, bool alternateDepthRangeMode,
                            uint64_t& drawDirtyBits, uint64_t& telemetryWord1);
    bool setScissorRect(const KLNScissorRect& rect, uint64_t& drawDirtyBits);
    bool setScissorRects_count(const KLNScissorRect* rects, uint32_t count, uint64_t& drawDirtyBits);
    // Follows the encoder's depth clip mode (clamp: the records carry the viewports' depth pairs).
    void setDepthClampEnabled(bool enabled) { _depthClampEnabled = enabled; }

    // ---- the stored state ----
    // Viewport rectangles and depth pairs, replicated per layer, and the viewports to the raster token.
    bool setViewports(const KLNViewport* viewports, uint32_t count, bool alternateDepthRangeMode);
    void encodeViewportState(const KLNViewport* viewports, uint32_t count);
    bool setScissors(const KLNScissorRect* rects, uint32_t count);
    // Fills the scissor slots up to the viewport count with `shadow` (converted per layer).
    void setClonedScissorShadows(ClipRect shadow);

    // ---- per draw ----
    // Recomputes the clip regions and their region clip words (setting the raster-token dirty bit when a
    // word changes); true when a region or an emitted depth pair changed.
    bool updateClipRegions(uint64_t& dirtyBits);
    bool canUseScissorConfigReg() const;
    bool anyPartialScreenClip() const;
    // The scissor record of viewport i (its clip region and the depth pair the draw uses).
    ScissorBits scissorBits(uint32_t viewportIndex) const;
    // The device-table key: one record per viewport, or the render area with the default depth pair.
    scissorMapInfo scissorKey(bool fullScreen) const;
    // Writes the record of viewport i at `out`; with a mutable map also appends its patch record (false
    // when pool 21 has no room: the record is written, the patch is not).
    bool setScissorBits(ClipRectRenderState& ctx, uint32_t viewportIndex, uint8_t* out, uint64_t gpuAddressOfOut);

    // Before the records are placed: with the device table and the clip state dirty, looks the draw's
    // records up in the table. needPerPassSpace asks the caller to split the pass (tableResetMask bit 1:
    // the table is full) and then call handleScissorUpdates with forceUpdate.
    void handleDeviceScissorBufferReserve(ClipRectRenderState& ctx, uint64_t& dirtyBits, uint32_t& scissorIndex,
                                          uint64_t& scissorAddress, bool& clipChanged, bool& needPerPassSpace,
                                          uint64_t& tableResetMask);
    // Places the records when needed, writes the address words and the scissor enable. False when pool
    // 8 could not hold the records (the scissor state is then left as it was).
    bool handleScissorUpdates(ClipRectRenderState& ctx, uint64_t& dirtyBits, uint32_t scissorIndex,
                              uint64_t scissorAddress, bool clipChanged, bool forceUpdate);

    // At the start of each pass: forgets what was sent (the next update reports a change), places the
    // pass's record of the whole render area and sets dirty bits 45 and 54. False when the device table
    // is full or was replaced (the caller resets or refetches it and calls again) or pool 8 has no room.
    bool beginPass(ClipRectRenderState& ctx, uint64_t& dirtyBits);

    // ---- reading the state ----
    uint32_t viewportCount() const { return _viewportCount; }
    uint32_t scissorCount() const { return _scissorCount; }
    const ClipRect& viewportRect(uint32_t i) const { return _viewportRects[i]; }
    const ClipRect& scissorRect(uint32_t i) const { return _scissorRects[i]; }
    const ClipRect& clipRegion(uint32_t i) const { return _clipRegions[i]; }
    const ClipRect& renderArea() const { return _renderArea; }
    const ClipRect& singleScissorShadow() const { return _singleScissorShadow; }
    ClipDepthRange depthRange(uint32_t i) const { return _depthRanges[i]; }
    ClipDepthRange defaultDepthRange() const { return _defaultDepthRange; }
    bool allClipsFullScreen() const { return _allClipsFullScreen; }
    bool anyClipPartial() const { return _anyClipPartial; }
    bool allClipsTileAligned() const { return _allClipsTileAligned; }
    bool depthClampEnabled() const { return _depthClampEnabled; }
    bool rateMapMutable() const { return _rateMapMutable; }
    // The bound map's core (null without a map).
    const WarpFunction* rateMapCore() const { return _rateMapImpl; }
    // 1 without a map.
    uint32_t layerCount() const;

private:
    ClipRect physicalRect(float x0, float x1, float y0, float y1, uint32_t layer) const;
    ClipDepthRange usedDepthRange(uint32_t i) const;
    bool depthRangesDefault() const;
    bool placeRecordsInPool(ClipRectRenderState& ctx, uint32_t count, bool fullScreen, uint64_t& address);

    PPPEncoderGen7::RasterToken* _rasterToken;
    ClipRect _viewportRects[kMaxRects];
    ClipRect _scissorRects[kMaxRects];
    ClipRect _clipRegions[kMaxRects];
    ClipRect _renderArea;
    bool _allClipsFullScreen = true;
    bool _anyClipPartial = false;
    bool _allClipsTileAligned = true;
    uint32_t _viewportCount = 0;
    uint32_t _scissorCount = 0;
    bool _depthClampEnabled = false;
    Ref<TarnSorrelFamilyRasterizationRateMap> _rateMap;
    const WarpFunction* _rateMapImpl = nullptr;
    bool _rateMapMutable = false;
    ClipDepthRange _depthRanges[kMaxRects];
    ClipDepthRange _emittedDepthRanges[kMaxRects];
    ClipDepthRange _defaultDepthRange;
    ClipRect _singleScissorShadow;
};

namespace HAL300 {
class ClipRectContext final : public ClipRectContextGen3 {
public:
    using ClipRectContextGen3::ClipRectContextGen3;
};
}  // namespace HAL300

// A physical coordinate as a pixel bound: exact halves round down, others to the nearest, and the
// result wraps to 32 bits (0 for NaN and infinities).
uint32_t roundPhysicalBound(float v);

}  // namespace Tarn
