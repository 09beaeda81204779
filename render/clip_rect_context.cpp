/*
 * Combines each viewport with its scissor rectangle into a clip region and chooses how a draw
 * applies it: through coarse region clipping alone, the full-screen setting, or scissor records in
 * a device table or data-buffer pool. The setters only store rectangles and raise dirty bits;
 * updateClipRegions later intersects them, and the per-draw handlers read the flags it leaves
 * behind. Viewports, scissors, regions and depth ranges share one slot order, viewport times layer
 * count plus layer. beginPass must come before a pass's first draw, because it invalidates the
 * remembered regions and provides the full-screen record that later updates fall back on.
 */
#include "render/clip_rect_context.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "device/tarna_device_template.h"
#include "platform/kiln/failure.h"
#include "platform/kiln/render_pass_descriptor.h"
#include "render/rasterization_rate_map.h"

namespace Tarn {

namespace {

// The largest 32-bit unsigned value, which a double holds exactly. Bounds are limited to it before
// the casts because converting an out-of-range double to an integer is undefined.
constexpr double kBoundMax = 4294967295.0;

// The pixel rectangle a viewport covers: negative extents reach towards smaller coordinates, a NaN
// bound gives the empty rectangle at 0, bounds are limited to 32 bits and negative ones start at 0.
ClipRect viewportBounds(const KLNViewport& v)
{
    const double lx = v.originX, ly = v.originY;
    const double hx = lx + v.width, hy = ly + v.height;
    if (std::isnan(lx) || std::isnan(ly) || std::isnan(hx) || std::isnan(hy)) return {};
    // Low bounds round down and high bounds round up, so a partly covered pixel counts as covered:
    // origin 10.5 with width 20.2 gives 10 to 31.
    auto low = [](double a) -> uint32_t {
        a = std::min(a, kBoundMax);
        return a < 0.0 ? 0u : static_cast<uint32_t>(a);
    };
    auto high = [](double a) -> uint32_t {
        a = std::ceil(std::min(a, kBoundMax));
        return a < 0.0 ? 0u : static_cast<uint32_t>(a);
    };
    // Sorting the two edges handles negative extents: origin 100 with width -20 gives 80 to 100.
    return {low(std::min(lx, hx)), high(std::max(lx, hx)), low(std::min(ly, hy)), high(std::max(ly, hy))};
}

// Compares by value, so a pair holding a NaN equals nothing, itself included; beginPass relies on
// this to force a change.
bool sameDepth(ClipDepthRange a, ClipDepthRange b) { return a.min == b.min && a.max == b.max; }
bool hasNaN(ClipDepthRange r) { return std::isnan(r.min) || std::isnan(r.max); }

// Sets the scissor-enable bit of the common fragment control word; true when it changed.
bool setScissorEnable(uint32_t& frgCommonCtl, bool on)
{
    using F = DockyardPPPStateFrgCommonCtlLayout;
    const bool was = sysWordGet(frgCommonCtl, F::Scenable) != 0;
    sysWordSet(frgCommonCtl, F::Scenable, on ? 1 : 0);
    // The caller needs to know about a change so that it marks the ISP state dirty only when the
    // word really differs.
    return was != on;
}

void writeAddressWords(uint32_t (&words)[2], uint64_t address) { PPPEncoderGen7::addressPairWords(address, words); }

// ORing the bounds tests all four at once: any bound that is not a multiple of 32 leaves one of
// the low five bits set. 64, 128, 0 and 96 pass; replacing 96 by 100 leaves 4 and fails.
bool tileAligned(const ClipRect& r) { return ((r.x0 | r.x1 | r.y0 | r.y1) & 31) == 0; }

}  // namespace

// Rounds to the nearest integer with exact halves going down, so 2.5 gives 2, 2.75 gives 3 and
// -2.5 gives -3 before wrapping. NaN and infinities give 0.
uint32_t roundPhysicalBound(float v)
{
    if (!std::isfinite(v)) return 0;
    if (v - std::floor(v) == 0.5f) v = std::floor(v);
    // The addend is the float just below 0.5. Adding 0.5 itself could carry a value just under a
    // half up to the next integer, and could move large odd floats that are already whole.
    const float r = std::trunc(v + std::copysign(0.49999997f, v));
    // Wrap to 32 bits as an unsigned conversion does (exact in double for every float).
    double m = std::fmod(static_cast<double>(r), 4294967296.0);
    // fmod keeps the sign of its dividend, so negative results are shifted into range before the
    // cast: -3 becomes 4294967293.
    if (m < 0.0) m += 4294967296.0;
    return static_cast<uint32_t>(m);
}

// Starts with one viewport and one scissor covering the whole render area. The rate map members
// must be settled before setViewports and setScissors run, since both read them for the layer
// count and the mapping.
ClipRectContextGen3::ClipRectContextGen3(uint32_t renderWidth, uint32_t renderHeight,
                                         const KLNRenderPassDescriptorPrivate* descriptor,
                                         PPPEncoderGen7::RasterToken* rasterToken)
    : _rasterToken(rasterToken), _renderArea{0, renderWidth, 0, renderHeight}
{
    if (descriptor && descriptor->rasterizationRateMap)
        _rateMap = Ref<TarnSorrelFamilyRasterizationRateMap>(
            dynamic_cast<TarnSorrelFamilyRasterizationRateMap*>(descriptor->rasterizationRateMap));
    _rateMapImpl = _rateMap ? _rateMap->getImpl() : nullptr;
    // Keeps the map and its implementation both set or both null, so the other methods need to
    // test only _rateMapImpl. A map of another class fails the cast and counts as no map.
    if (!_rateMapImpl) _rateMap = nullptr;
    _rateMapMutable = _rateMapImpl && _rateMapImpl->isMutable;

    double width = renderWidth, height = renderHeight;
    if (_rateMapImpl && _rateMapMutable) {
        width = static_cast<float>(_rateMapImpl->screenWidth);
        height = static_cast<float>(_rateMapImpl->screenHeight);
    } else if (_rateMapImpl) {
        // The screen size the physical render size stands for: the smallest over the layers.
        float w = FLT_MAX;
        // The render width is limited to each layer's physical width before it is mapped back to
        // screen coordinates.
        for (uint32_t j = 0; j < _rateMapImpl->layerCount; ++j) {
            const float physical = static_cast<float>(std::min(renderWidth, _rateMapImpl->physicalWidth[j]));
            w = std::min(w, _rateMap->screenCoordinate_forLayer({physical, 0.0f}, j).x);
        }
        width = w;
        height = _rateMap->screenCoordinate_forLayer({0.0f, static_cast<float>(renderHeight)}, 0).y;
    }
    const KLNViewport viewport{0.0, 0.0, width, height, 0.0, 1.0};
    setViewports(&viewport, 1, false);
    // Drops the fraction, so 99.6 becomes 99. Negative and too large values give 0, and so does
    // NaN, because it fails both comparisons.
    auto whole = [](double v) -> uint64_t { return v >= 0.0 && v <= kBoundMax ? static_cast<uint64_t>(v) : 0; };
    const KLNScissorRect scissor{0, 0, whole(width), whole(height)};
    setScissors(&scissor, 1);
}

ClipRectContextGen3::~ClipRectContextGen3() = default;

// Never zero without a map, so the slot arithmetic then reduces to one slot per viewport.
uint32_t ClipRectContextGen3::layerCount() const { return _rateMapImpl ? _rateMapImpl->layerCount : 1; }

// Maps the two corners through a fixed map and rounds them; a mapped edge at 100.5 becomes 100,
// one at 100.6 becomes 101. With a mutable map the coordinates are rounded but not mapped.
ClipRect ClipRectContextGen3::physicalRect(float x0, float x1, float y0, float y1, uint32_t layer) const
{
    if (_rateMapImpl && !_rateMapMutable) {
        const KLNCoordinate2D lo = _rateMap->physicalCoordinate_forLayer({x0, y0}, layer);
        const KLNCoordinate2D hi = _rateMap->physicalCoordinate_forLayer({x1, y1}, layer);
        x0 = lo.x, y0 = lo.y, x1 = hi.x, y1 = hi.y;
    }
    return {roundPhysicalBound(x0), roundPhysicalBound(x1), roundPhysicalBound(y0), roundPhysicalBound(y1)};
}

// ---- API setters ---------------------------------------------------------------------------------------

bool ClipRectContextGen3::setViewport(const KLNViewport& viewport, bool alternateDepthRangeMode, uint64_t& drawDirtyBits)
{
    // A refused call returns before anything is stored, so the dirty bits stay as they were too.
    if (!setViewports(&viewport, 1, alternateDepthRangeMode)) return false;
    drawDirtyBits |= kDrawDirtyClipState | kDrawDirtyRasterToken | kDrawDirtyDepthRanges;
    return true;
}

bool ClipRectContextGen3::setViewports_count(const KLNViewport* viewports, uint32_t count,
                                             bool alternateDepthRangeMode, uint64_t& drawDirtyBits,
                                             uint64_t& telemetryWord1)
{
    if (!setViewports(viewports, count, alternateDepthRangeMode)) return false;
    drawDirtyBits |= kDrawDirtyClipState | kDrawDirtyRasterToken | kDrawDirtyDepthRanges;
    if (count >= 2) telemetryWord1 |= kTelemetryMultipleViewports;
    return true;
}

bool ClipRectContextGen3::setScissorRect(const KLNScissorRect& rect, uint64_t& drawDirtyBits)
{
    if (!setScissors(&rect, 1)) return false;
    // Only the clip state is marked here. The raster token's scissor words depend on the viewport
    // as well, so updateClipRegions rewrites them and raises their bit itself.
    drawDirtyBits |= kDrawDirtyClipState;
    return true;
}

bool ClipRectContextGen3::setScissorRects_count(const KLNScissorRect* rects, uint32_t count, uint64_t& drawDirtyBits)
{
    if (!setScissors(rects, count)) return false;
    drawDirtyBits |= kDrawDirtyClipState;
    return true;
}

// ---- stored state --------------------------------------------------------------------------------------

bool ClipRectContextGen3::setViewports(const KLNViewport* viewports, uint32_t count, bool alternateDepthRangeMode)
{
    // All checks come before the first write, so a failure keeps the former state. The product is
    // taken in 64 bits because 0x80000000 viewports times 2 layers would wrap to 0 in 32.
    const uint32_t layers = layerCount();
    // Every viewport takes one slot per layer: more than the slots would overrun them.
    if (uint64_t{count} * layers > kMaxRects) {
        KLNReportFailure("setViewports:count:", __LINE__,
                         "viewport count (%u) times rasterization rate map layers (%u) exceeds %u", count, layers,
                         kMaxRects);
        return false;
    }
    if (count && !viewports) {
        KLNReportFailure("setViewports:count:", __LINE__, "viewports must not be nil");
        return false;
    }
    // Counts slots, not API viewports: 2 viewports on 3 layers give 6, and viewport 1 on layer 2
    // sits in slot 5.
    _viewportCount = count * layers;
    for (uint32_t i = 0; i < count; ++i) {
        const ClipRect r = viewportBounds(viewports[i]);
        const KLNViewport& v = viewports[i];
        // The alternate mode extends the range as far below znear as zfar lies above it: znear 0.5
        // and zfar 1.0 give 0.0 to 1.0.
        const ClipDepthRange depth = alternateDepthRangeMode
                                         ? ClipDepthRange{static_cast<float>(2.0 * v.znear - v.zfar), static_cast<float>(v.zfar)}
                                         : ClipDepthRange{static_cast<float>(v.znear), static_cast<float>(v.zfar)};
        for (uint32_t j = 0; j < layers; ++j) {
            // A mutable map is applied by the GPU: the rectangles stay in screen coordinates.
            _viewportRects[i * layers + j] =
                _rateMapImpl && !_rateMapMutable ? physicalRect(static_cast<float>(r.x0), static_cast<float>(r.x1), static_cast<float>(r.y0),
                                            static_cast<float>(r.y1), j)
                             : r;
            _depthRanges[i * layers + j] = depth;
        }
    }
    encodeViewportState(viewports, count);
    return true;
}

void ClipRectContextGen3::encodeViewportState(const KLNViewport* viewports, uint32_t count)
{
    if (!_rasterToken) return;
    const uint32_t layers = layerCount();
    // Repeats the caller's limit because the local array below has exactly kMaxRects entries.
    if (uint64_t{count} * layers > kMaxRects || (count && !viewports)) return;
    if (count == 0) {
        // No viewport: the count field reads all ones and nothing overlaps.
        using H = PPPEncoderGen7::StateHeaderLayout;
        using Flags = DockyardPPPViewportFlagsLayout;
        // Both layouts must be four bytes long: the copies in read kSize bytes from a 32-bit word,
        // and the copies out read a whole word back. Starting from the current words preserves
        // their other fields.
        uint8_t header[H::kSize], flags[Flags::kSize];
        const uint32_t headerWord = _rasterToken->headerWord(), flagsWord = _rasterToken->flagsWord();
        std::memcpy(header, &headerWord, sizeof header);
        std::memcpy(flags, &flagsWord, sizeof flags);
        sysRecordSet(header, H::ViewportCount, H::ViewportCount.maxValue());
        sysRecordSet(flags, Flags::overlapFlag, 0);
        uint32_t w;
        std::memcpy(&w, header, sizeof w);
        _rasterToken->setHeaderWord(w);
        std::memcpy(&w, flags, sizeof w);
        _rasterToken->setFlagsWord(w);
        return;
    }
    // Each viewport is repeated per layer in the slot order of the stored rectangles, but unmapped
    // and with its fractions, unlike those rectangles.
    ViewportImpl<double> copies[kMaxRects];
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t j = 0; j < layers; ++j) {
            const KLNViewport& v = viewports[i];
            copies[i * layers + j] = {v.originX, v.originY, v.width, v.height, v.znear, v.zfar};
        }
    _rasterToken->setViewports(copies, count * layers);
}

bool ClipRectContextGen3::setScissors(const KLNScissorRect* rects, uint32_t count)
{
    const uint32_t layers = layerCount();
    if (uint64_t{count} * layers > kMaxRects) {
        KLNReportFailure("setScissorRects:count:", __LINE__,
                         "scissor rect count (%u) times rasterization rate map layers (%u) exceeds %u", count, layers,
                         kMaxRects);
        return false;
    }
    if (count && !rects) {
        KLNReportFailure("setScissorRects:count:", __LINE__, "scissor rects must not be nil");
        return false;
    }
    // A lone scissor is also remembered unmapped, so that updateClipRegions can spread it over
    // further viewports and map it again for each layer.
    if (count == 1) {
        const KLNScissorRect& s = rects[0];
        _singleScissorShadow = {static_cast<uint32_t>(s.x), static_cast<uint32_t>(s.x + s.width),
                                static_cast<uint32_t>(s.y), static_cast<uint32_t>(s.y + s.height)};
    }
    _scissorCount = count * layers;
    for (uint32_t i = 0; i < count; ++i) {
        const KLNScissorRect& s = rects[i];
        // Without a map the integers are stored directly, avoiding the trip through float, which
        // is exact only up to 2^24.
        if (!_rateMapImpl) {
            _scissorRects[i] = {static_cast<uint32_t>(s.x), static_cast<uint32_t>(s.x + s.width),
                                static_cast<uint32_t>(s.y), static_cast<uint32_t>(s.y + s.height)};
            continue;
        }
        for (uint32_t j = 0; j < layers; ++j)
            _scissorRects[i * layers + j] = physicalRect(static_cast<float>(s.x), static_cast<float>(s.x + s.width),
                                                         static_cast<float>(s.y), static_cast<float>(s.y + s.height), j);
    }
    return true;
}

// Fills only the slots between the scissor count and the viewport count; rectangles already set
// keep their values.
void ClipRectContextGen3::setClonedScissorShadows(ClipRect shadow)
{
    const uint32_t end = std::min(_viewportCount, kMaxRects);
    if (!_rateMapImpl) {
        for (uint32_t k = _scissorCount; k < end; ++k) _scissorRects[k] = shadow;
    } else {
        // The layer count is limited to the scratch array's size, and to at least 1 because it is
        // the divisor below.
        const uint32_t layers = std::clamp<uint32_t>(layerCount(), 1, kMaxScratchLayers);
        ClipRect copies[kMaxScratchLayers];
        for (uint32_t j = 0; j < layers; ++j)
            copies[j] = _rateMapMutable ? shadow : physicalRect(static_cast<float>(shadow.x0), static_cast<float>(shadow.x1),
                                     static_cast<float>(shadow.y0), static_cast<float>(shadow.y1), j);
        // The remainder recovers the layer from the slot order: with 3 layers, slot 5 takes the
        // copy for layer 2.
        for (uint32_t k = _scissorCount; k < end; ++k) _scissorRects[k] = copies[k % layers];
    }
    // Raising the count marks the filled slots as present, so the next update does not fill them
    // again. Surplus scissors are kept, since the count never drops here.
    _scissorCount = std::max(_scissorCount, _viewportCount);
}

// ---- per draw ------------------------------------------------------------------------------------------

ClipDepthRange ClipRectContextGen3::usedDepthRange(uint32_t i) const
{
    // The viewport's own pair counts only while depth clamping is on; otherwise every slot uses
    // the default pair.
    return _depthClampEnabled ? _depthRanges[i] : _defaultDepthRange;
}

// With clamping, every viewport's pair is the default; without, the default pair has no NaN.
bool ClipRectContextGen3::depthRangesDefault() const
{
    if (!_depthClampEnabled) return !hasNaN(_defaultDepthRange);
    for (uint32_t i = 0; i < _viewportCount; ++i)
        if (!sameDepth(_depthRanges[i], _defaultDepthRange)) return false;
    return true;
}

// Recomputes the regions and summary flags, and returns whether any region or depth pair differs
// from the previous update. It stores the new values as it compares, so a second call with the
// same input returns false and the first result must not be lost.
bool ClipRectContextGen3::updateClipRegions(uint64_t& dirtyBits)
{
    if (_scissorCount < _viewportCount) {
        // With a map, one API scissor occupies one slot per layer, hence the comparison with the
        // layer count. In other cases the missing slots get an empty rectangle, which clips
        // everything in those viewports.
        const bool oneApiScissor = _scissorCount == 1 || (_rateMapImpl && _scissorCount == layerCount());
        setClonedScissorShadows(oneApiScissor ? _singleScissorShadow : ClipRect{});
    }
    _allClipsTileAligned = true;
    _allClipsFullScreen = true;
    _anyClipPartial = false;
    bool changed = false;
    for (uint32_t i = 0; i < _viewportCount; ++i) {
        const ClipRect& v = _viewportRects[i];
        const ClipRect& s = _scissorRects[i];
        ClipRect r;
        // The upper limit is raised to at least the lower one because clamp requires ordered
        // limits. Viewport 10 to 100 with scissor 50 to 200 gives 50 to 100; scissor 150 to 200
        // gives the empty span 100 to 100, never an inverted one.
        r.x0 = std::clamp(s.x0, v.x0, std::max(v.x0, v.x1));
        r.x1 = std::max(std::min(v.x1, s.x1), r.x0);
        r.y0 = std::clamp(s.y0, v.y0, std::max(v.y0, v.y1));
        r.y1 = std::max(std::min(v.y1, s.y1), r.y0);

        const PPPEncoderGen7::ScissorWords words = PPPEncoderGen7::scissorWords(r.x0, r.x1, r.y0, r.y1);
        // An empty region counts as unaligned even when its bounds are multiples of 32, so it does
        // not take the path without scissor records.
        if (r.empty() || !tileAligned(r)) _allClipsTileAligned = false;
        if (_rasterToken && !(_rasterToken->scissor(i) == words)) {
            _rasterToken->setScissor(i, words);
            dirtyBits |= kDrawDirtyRasterToken;
        }
        // Full screen means exactly the render area, while partial means failing to cover it. A
        // region larger than the area is neither, which is why two flags are kept.
        _allClipsFullScreen = _allClipsFullScreen && r == _renderArea;
        _anyClipPartial = _anyClipPartial || !(r.x0 <= _renderArea.x0 && r.y0 <= _renderArea.y0 &&
                                               r.x1 >= _renderArea.x1 && r.y1 >= _renderArea.y1);
        changed = changed || !(r == _clipRegions[i]);
        _clipRegions[i] = r;
    }
    // Coarse clipping handles only x and y. A depth range that differs from the default, or a NaN
    // in the default, still needs the scissor path.
    if (_allClipsTileAligned && ((_depthClampEnabled && !depthRangesDefault()) || hasNaN(_defaultDepthRange)))
        _allClipsTileAligned = false;
    // The pairs are compared as used, so switching depth clamping can count as a change even when
    // no rectangle moved.
    for (uint32_t i = 0; i < _viewportCount; ++i) {
        const ClipDepthRange current = usedDepthRange(i);
        changed = changed || !sameDepth(current, _emittedDepthRanges[i]);
        _emittedDepthRanges[i] = current;
    }
    return changed;
}

// Needs every region to match the render area and default depth. A mutable map rules it out
// because its records must be warped by the GPU.
bool ClipRectContextGen3::canUseScissorConfigReg() const
{
    if (_rateMapMutable || !_allClipsFullScreen) return false;
    if (_viewportCount == 0) return true;
    return depthRangesDefault();
}

// Not the negation of canUseScissorConfigReg: both are false when a region reaches beyond the
// render area and the depth is default.
bool ClipRectContextGen3::anyPartialScreenClip() const
{
    if (_rateMapMutable || _anyClipPartial) return true;
    if (_viewportCount == 0) return false;
    return !depthRangesDefault();
}

namespace {

ScissorBits makeScissorBits(const ClipRect& r, ClipDepthRange depth)
{
    using L = ScissorRecordLayout;
    ScissorBits b;
    b.set(L::x0, r.x0 & 0xFFFF);
    b.set(L::x1, r.x1 & 0xFFFF);
    b.set(L::y0, r.y0 & 0xFFFF);
    b.set(L::y1, r.y1 & 0xFFFF);
    // Depth goes in as raw float bits, so 0.0 and -0.0 give different records although sameDepth
    // treats them as equal.
    b.set(L::depthMin, std::bit_cast<uint32_t>(depth.min));
    b.set(L::depthMax, std::bit_cast<uint32_t>(depth.max));
    return b;
}

}  // namespace

ScissorBits ClipRectContextGen3::scissorBits(uint32_t viewportIndex) const
{
    if (viewportIndex >= kMaxRects) return {};
    return makeScissorBits(_clipRegions[viewportIndex], usedDepthRange(viewportIndex));
}

// Builds the contents looked up in the device table, either one full-screen record or one per
// slot. The second form reads _clipRegions, so updateClipRegions must have run first.
scissorMapInfo ClipRectContextGen3::scissorKey(bool fullScreen) const
{
    scissorMapInfo key;
    if (fullScreen) {
        key.count = 1;
        key.records[0] = makeScissorBits(_renderArea, _defaultDepthRange);
        return key;
    }
    key.count = std::min(_viewportCount, kMaxRects);
    for (uint32_t i = 0; i < key.count; ++i) key.records[i] = scissorBits(i);
    return key;
}

bool ClipRectContextGen3::setScissorBits(ClipRectRenderState& ctx, uint32_t viewportIndex, uint8_t* out,
                                         uint64_t gpuAddressOfOut)
{
    if (!out || viewportIndex >= kMaxRects) return false;
    const ScissorBits bits = scissorBits(viewportIndex);
    // The record is written before the patch is attempted, so a false return can leave an unwarped
    // record behind.
    std::memcpy(out, bits.bytes, ScissorBits::kSize);
    if (!_rateMapMutable) return true;

    // The GPU warps the record through the mutable map: one patch record per scissor record.
    if (!ctx.dataBuffers) return false;
    // 8-byte aligned for the address field (the project's choice). A draw reserves the room with its own
    // records: taking from that reservation leaves the rest of it to them (reserving again here would
    // shrink it to this record); outside a draw the room is reserved here.
    uint8_t* patch = ctx.dataBuffers->take(kDataBufferPoolScissorPatchRecords, ScissorPatchRecordLayout::kSize, 8);
    if (!patch) patch = ctx.dataBuffers->allocate(kDataBufferPoolScissorPatchRecords, ScissorPatchRecordLayout::kSize, 8);
    if (!patch) {
        ++ctx.droppedPatchRecords;
        return false;
    }
    using P = ScissorPatchRecordLayout;
    const ClipRect& r = _clipRegions[viewportIndex];
    const std::span<uint8_t> record(patch, P::kSize);
    sysRecordSet(record, P::kind, P::kKindScissor);
    sysRecordSet(record, P::layerCount, layerCount());
    // The patch names the record by its GPU address, so that address must belong to the same
    // memory as out.
    sysRecordSet(record, P::recordAddress, gpuAddressOfOut);
    sysRecordSet(record, P::x0, r.x0);
    sysRecordSet(record, P::y0, r.y0);
    sysRecordSet(record, P::x1, r.x1);
    sysRecordSet(record, P::y1, r.y1);
    sysRecordSet(record, P::viewportIndex, viewportIndex);
    ++ctx.scissorPatchCount;
    if (ctx.pendingScissorPatchVertexCount) *ctx.pendingScissorPatchVertexCount = ctx.scissorPatchCount;
    ++ctx.passPrimitiveCount;
    return true;
}

// Looks up the draw's records ahead of handleScissorUpdates, and asks for a pass split through
// needPerPassSpace when the table cannot supply them. The index and address keep their "none"
// values whenever no record of its own is needed.
void ClipRectContextGen3::handleDeviceScissorBufferReserve(ClipRectRenderState& ctx, uint64_t& dirtyBits,
                                                           uint32_t& scissorIndex, uint64_t& scissorAddress,
                                                           bool& clipChanged, bool& needPerPassSpace,
                                                           uint64_t& tableResetMask)
{
    scissorIndex = kNoScissorIndex;
    scissorAddress = kNoScissorAddress;
    clipChanged = false;
    if (!ctx.deviceScissorTable || !(dirtyBits & kDrawDirtyClipState)) return;
    // The result must reach handleScissorUpdates: with a device table and no forced update, that
    // method does not recompute it.
    clipChanged = updateClipRegions(dirtyBits);
    if (_allClipsTileAligned) return;
    if (!clipChanged && !((dirtyBits & kDrawDirtyClipReevaluate) && !_rateMapMutable)) return;
    // Full-screen clipping needs no record, and regions that merely exceed the render area can use
    // the pass's full-screen record.
    if (canUseScissorConfigReg() || !anyPartialScreenClip()) return;
    const DeviceTableLookup l = ctx.deviceScissorTable->findOrCreateScissorIndex(scissorKey(false), ctx.passScissorTable);
    if (l.valid && l.found) {
        scissorIndex = l.index;
        scissorAddress = l.gpuAddress;
        return;
    }
    // Full: the split resets the table. Replaced since the pass began: the split takes the new one.
    needPerPassSpace = true;
    if (l.valid) tableResetMask |= uint64_t{1} << 1;
}

bool ClipRectContextGen3::placeRecordsInPool(ClipRectRenderState& ctx, uint32_t count, bool fullScreen,
                                             uint64_t& address)
{
    if (!ctx.dataBuffers) return false;
    if (count == 0) {
        // No viewport: no record, the address is where the next would go.
        address = ctx.dataBuffers->getGPUAddress(kDataBufferPoolScissorRecords);
        return true;
    }
    const uint64_t bytes = uint64_t{ScissorBits::kSize} * count;
    uint64_t first = 0;
    // Records are 16-byte aligned (the project's choice: the size of one record).
    uint8_t* out = ctx.dataBuffers->allocate(kDataBufferPoolScissorRecords, bytes, ScissorBits::kSize, &first);
    if (!out) return false;
    ctx.passScissorRecordBytes += bytes;
    address = first;
    if (fullScreen) {
        const ScissorBits bits = makeScissorBits(_renderArea, _defaultDepthRange);
        std::memcpy(out, bits.bytes, ScissorBits::kSize);
        return true;
    }
    bool patched = true;
    // The call stands left of the && so that it still runs for the remaining records after one has
    // failed; the other order would leave them unwritten.
    for (uint32_t i = 0; i < count; ++i)
        patched = setScissorBits(ctx, i, out + ScissorBits::kSize * i, first + ScissorBits::kSize * i) && patched;
    return patched;
}

// Commits the clip choice to the control word and scissor address. False means no records could be
// had, and then the address, the in-use flag and the enable bit keep their former values.
bool ClipRectContextGen3::handleScissorUpdates(ClipRectRenderState& ctx, uint64_t& dirtyBits, uint32_t scissorIndex,
                                               uint64_t scissorAddress, bool clipChanged, bool forceUpdate)
{
    if (!(dirtyBits & kDrawDirtyClipState)) return true;
    // Without a device table the reserve step returned early, so the regions are computed here. A
    // forced update compares again, and reports a change if beginPass has invalidated the regions
    // in between.
    if (forceUpdate || !ctx.deviceScissorTable) clipChanged = updateClipRegions(dirtyBits);
    if (_allClipsTileAligned) {
        // The coarse region clip does all the clipping.
        ctx.scissorTableInUse = 0;
        if (setScissorEnable(ctx.frgCommonCtl, false)) dirtyBits |= kDrawDirtyISPState;
        return true;
    }
    if (clipChanged || ((dirtyBits & kDrawDirtyClipReevaluate) && !_rateMapMutable)) {
        // These defaults serve regions that are neither exactly full screen nor partial: the
        // in-use flag stays as it was, and if set, the address moves to the full-screen record.
        uint64_t address = ctx.fullScreenScissorAddress;
        uint8_t inUse = ctx.scissorTableInUse;
        if (canUseScissorConfigReg()) {
            inUse = 0;
        } else if (anyPartialScreenClip()) {
            inUse = 1;
            if (ctx.deviceScissorTable) {
                if (scissorIndex != kNoScissorIndex) {
                    address = scissorAddress;
                } else {
                    // Called after a split gave the pass a table with room; a table that still refuses
                    // leaves the scissor state as it was rather than pointing at no records.
                    const DeviceTableLookup l =
                        ctx.deviceScissorTable->findOrCreateScissorIndex(scissorKey(false), ctx.passScissorTable);
                    if (!l.found) return false;
                    address = l.gpuAddress;
                }
            } else if (!placeRecordsInPool(ctx, _viewportCount, false, address)) {
                return false;
            }
        }
        ctx.scissorTableInUse = inUse;
        if (inUse) {
            writeAddressWords(ctx.scissorAddress, address);
            dirtyBits |= kDrawDirtyAddressWords;
        }
    }
    // Done even when the clip did not change, so the enable bit always follows the in-use flag,
    // for example after a tile-aligned draw cleared it.
    if (setScissorEnable(ctx.frgCommonCtl, ctx.scissorTableInUse != 0)) dirtyBits |= kDrawDirtyISPState;
    return true;
}

bool ClipRectContextGen3::beginPass(ClipRectRenderState& ctx, uint64_t& dirtyBits)
{
    // All-ones regions and depth pairs (NaNs) never equal what the next update computes.
    std::memset(static_cast<void*>(_clipRegions), 0xFF, sizeof _clipRegions);
    std::memset(static_cast<void*>(_emittedDepthRanges), 0xFF, sizeof _emittedDepthRanges);
    // Both bits are needed: the first lets the handlers run at all, the second makes them choose a
    // clip path even if no change is reported, except under a mutable map.
    dirtyBits |= kDrawDirtyClipState | kDrawDirtyClipReevaluate;
    ctx.passScissorRecordBytes = 0;
    if (ctx.deviceScissorTable) {
        // The full-screen record is obtained before any draw because handleScissorUpdates uses its
        // address as the starting value. If the table refuses it, the pass cannot begin and false
        // is returned.
        const DeviceTableLookup l = ctx.deviceScissorTable->findOrCreateScissorIndex(scissorKey(true), ctx.passScissorTable);
        if (!l.found) return false;
        ctx.fullScreenScissorAddress = l.gpuAddress;
        return true;
    }
    return placeRecordsInPool(ctx, 1, true, ctx.fullScreenScissorAddress);
}

}  // namespace Tarn
