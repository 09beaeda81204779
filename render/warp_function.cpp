/*
 * Turns the rate curves of a map's layers into warp factors per physical tile, and the factors
 * into lookup tables and a parameter block. The factors come from packing per-pixel rates greedily
 * into tiles, or from one sample per tile; a factor set the tables cannot hold is refused before
 * the map changes. Building an axis writes the function table first, then the half-tile and tile
 * tables, and lastly derives the parameter slots by reading those entries back. The builders take
 * their tile counts from members that initFactors sets just before calling them, and
 * allocateTables must have succeeded earlier, since it places the tables they write to.
 */
#include "render/warp_function.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace Tarn {

namespace {

constexpr float kMinRate = 0.01f;
// The smallest factor the tables hold: a physical tile covering one screen pixel per 32 physical pixels.
constexpr float kMinFactor = 1.0f / 32.0f;

// Sample quality as the interpolating mode reads it: nudged up by 1/256, within [0.01, 1]; NaN is 1.
float quality(float s)
{
    // NaN has to be caught first, because it would pass through the max and min below unchanged.
    // The nudge makes tiles slightly smaller: a steady 0.5 becomes 0.50390625, so packRates fits
    // 63 pixels into a tile (31.75) where the plain rate would fit 64.
    if (std::isnan(s)) return 1.0f;
    return std::min(std::max(s + 1.0f / 256.0f, kMinRate), 1.0f);
}

// Greedy packing of per-pixel rates into physical tiles; the last tile is sized by `interpolating`'s rule.
WarpAxis packRates(const std::vector<float>& rates, bool interpolating)
{
    // The open tile holds w pixels and h is the highest rate among them, so it needs w x h
    // physical pixels. A pixel joins while that product, taken with the raised maximum, stays
    // within 32. One sharp pixel can therefore close a long tile early, and it then starts the
    // next one with its own rate.
    WarpAxis axis;
    uint32_t w = 0;
    float h = kMinRate;
    for (float r : rates) {
        const float joined = std::max(h, r);
        if (static_cast<float>(w + 1) * joined <= 32.0f) {
            ++w;
            h = joined;
        } else {
            // Full tiles use 32 physical pixels. If the very first rate is above 32, w is still 0
            // here and the factor 0 makes fits() refuse the axis.
            axis.factors.push_back(static_cast<float>(w) / 32.0f);
            w = 1;
            h = std::max(kMinRate, r);
        }
    }
    // Rates far above full rate give tiles the tables cannot hold; 4096 keeps their size countable.
    const float size = std::ceil(static_cast<float>(w) * h);
    const uint32_t p0 = size <= 4096.0f ? static_cast<uint32_t>(size) : 4096;
    uint32_t p = p0;
    if (interpolating) {
        // The interpolating rule gives the last tile at most one physical pixel per screen pixel.
        // It takes the largest c from top - 1 down to p0 that divides 32 x w, else top itself,
        // which divides it too, so 32 physical pixels cover a whole number of screen pixels. With
        // w = 20 and p0 = 11, 640 is not divisible by 19, 18 or 17 but is by 16: p = 16 and the
        // factor is 1.25.
        const uint32_t top = std::min<uint32_t>(32, w);
        if (p0 >= top) {
            p = top;
        } else {
            p = top;
            for (uint32_t c = top - 1; c >= p0 && c > 0; --c)
                if ((32 * w) % c == 0) {
                    p = c;
                    break;
                }
        }
    }
    axis.factors.push_back(p ? static_cast<float>(w) / static_cast<float>(p) : 0.0f);
    // The last tile counts with its own p pixels: three tiles with p = 16 give 80, not 96.
    axis.physicalSize = 32 * static_cast<uint32_t>(axis.factors.size() - 1) + p;
    return axis;
}

// One physical tile per sample: the covers of the tiles, each ceil(32 / v) or the previous tile's when the
// sample is not above 0.01; the last tile takes what the others leave of the screen.
WarpAxis tileFactors(const std::vector<float>& samples, uint32_t screen)
{
    WarpAxis axis;
    // The starting cover of 1 is what a first sample not above 0.01 gets. NaN fails the comparison
    // below as well and repeats the previous cover.
    int64_t cover = 1, total = 0;
    for (float v : samples) {
        if (v > kMinRate) cover = static_cast<int64_t>(std::ceil(32.0f / v));
        total += cover;
        axis.factors.push_back(static_cast<float>(cover) / 32.0f);
    }
    // Samples 1, 0.5 and 0 give covers 32, 64 and 64, a total of 160. On a screen of 100 pixels
    // the last cover becomes 100 - 160 + 64 = 4, a factor of 0.125. If the earlier tiles already
    // reach the screen's end, the result is zero or negative and fits() refuses it.
    if (total != screen && !axis.factors.empty())
        axis.factors.back() = static_cast<float>(int64_t{screen} - total + cover) / 32.0f;
    // Unlike in packRates, the last tile counts as a full 32 physical pixels here.
    axis.physicalSize = 32 * static_cast<uint32_t>(axis.factors.size());
    return axis;
}

// A factor set the tables hold: 1 to 1024 tiles, each covering at least 1/32 pixel per physical pixel.
bool fits(const WarpAxis& axis)
{
    if (axis.factors.empty() || axis.factors.size() > WarpFunction::kLutEntries) return false;
    // The lower bound keeps the scale 1 / f at or below 32, so that scale x 2^24 fits its 32-bit
    // field, and makes a tile advance at least one screen pixel. Infinity would pass the bound,
    // hence the separate test.
    return std::all_of(axis.factors.begin(), axis.factors.end(),
                       [](float f) { return std::isfinite(f) && f >= kMinFactor; });
}

// The sum is 64-bit so that sizes near 2^32 do not wrap to a small tile count.
uint32_t screenTiles(uint32_t pixels) { return static_cast<uint32_t>((uint64_t{pixels} + 31) / 32); }

GpuFunctionLutEntry readFunctionEntry(const uint8_t* lut, uint32_t i)
{
    GpuFunctionLutEntry e;
    std::memcpy(e.bytes, lut + GpuFunctionLutEntry::kSize * i, GpuFunctionLutEntry::kSize);
    return e;
}

}  // namespace

float interpolatedRate(const float* samples, size_t count, uint32_t width, uint32_t x)
{
    // The pixel's two borders are mapped to sample positions s0 and s1, with sample 0 at the left
    // screen edge and the last sample at the right. A count of 0 would wrap here. With a single
    // sample both positions are 0 and its quality is the rate for the whole axis.
    const size_t last = count - 1;
    const float s0 = static_cast<float>(x) * static_cast<float>(last) / static_cast<float>(width);
    const float s1 = static_cast<float>(x + 1) * static_cast<float>(last) / static_cast<float>(width);
    // Single-precision positions can round past the last sample for the last pixel: indices stop there.
    auto at = [&](float index) { return quality(samples[std::min(static_cast<size_t>(index), last)]); };
    auto interpolate = [&](float s) {
        const float lo = std::floor(s);
        const float a = at(lo);
        return a + (at(std::ceil(s)) - a) * (s - lo);
    };
    float rate = std::max({kMinRate, interpolate(s0), interpolate(s1)});
    // When samples are denser than pixels, those from ceil(s0) up to but excluding floor(s1) count
    // too. With 9 samples over 2 pixels, pixel 0 spans positions 0 to 4: the loop reads samples 0
    // to 3, and interpolate(s1) has read sample 4.
    const size_t first = std::min(static_cast<size_t>(std::ceil(s0)), last);
    const size_t end = std::min(static_cast<size_t>(std::floor(s1)), count);
    for (size_t k = first; k < end; ++k) rate = std::max(rate, quality(samples[k]));
    return rate;
}

WarpFunction::~WarpFunction()
{
    // A core that never got a table block has no heap to return it to and skips this.
    if (tableAllocation && tableAllocation.heap) tableAllocation.heap->deallocateImpl(tableAllocation);
    tableAllocation = {};
}

HAL300::WarpFunction::~WarpFunction() = default;

bool WarpFunction::allocateTables(Heap<true>& heap, bool mutableMap)
{
    isMutable = mutableMap;
    // Call this once per object: tableAllocation is the handle the destructor frees, and a second
    // call would overwrite it. On failure the table pointers stay null, which makes initFactors
    // refuse.
    tableAllocation = heap.allocateImpl(mutableMap ? kMutableTableBytes : kTableBytes, &tableResource);
    if (!tableAllocation || !tableAllocation.cpuAddress) return false;
    // Fresh tables: the entry bits no table fills start clear.
    std::memset(tableAllocation.cpuAddress, 0, mutableMap ? kMutableTableBytes : kTableBytes);
    const uintptr_t cpu = reinterpret_cast<uintptr_t>(tableAllocation.cpuAddress);
    // The tables take 0xC000 bytes, and the other 0x100 of kTableBytes leave room for this
    // alignment. The CPU and GPU bases are rounded separately, so they name the same byte only if
    // both addresses have the same remainder by 256.
    uint8_t* cpuBase = static_cast<uint8_t*>(tableAllocation.cpuAddress) + ((256 - cpu % 256) % 256);
    const uint64_t gpuBase = (tableAllocation.gpuAddress + kGpuAddressOffset + 0xFF) & ~uint64_t{0xFF};
    // The order must follow the Table enum, whose values index this array.
    const size_t offsets[] = {kHorizontalFunctionLut, kVerticalFunctionLut, kHorizontalHalfTileLut,
                              kVerticalHalfTileLut,   kHorizontalTileLut,   kVerticalTileLut};
    for (size_t t = 0; t < ParameterCopy; ++t) {
        cpuPointers[t] = cpuBase + offsets[t];
        gpuAddresses[t] = gpuBase + offsets[t];
    }
    if (mutableMap) {
        // The copy starts at the unaligned block start plus kTableBytes: 0xC100 + 49200 is exactly
        // kMutableTableBytes, so counting from the aligned base could run past the end.
        cpuPointers[ParameterCopy] = static_cast<uint8_t*>(tableAllocation.cpuAddress) + kTableBytes;
        gpuAddresses[ParameterCopy] = tableAllocation.gpuAddress + kGpuAddressOffset + kTableBytes;
    }
    return true;
}

uint8_t* WarpFunction::cpuTable(Table t, uint32_t layer) const
{
    // Offsetting a null pointer would yield a bogus non-null one. The layer must be below
    // kMaxLayers: layer 2 of the horizontal function table would land on the vertical one at
    // 0x4000.
    if (!cpuPointers[t]) return nullptr;
    if (t == HorizontalFunction) return cpuPointers[t] + kFunctionLutLayerStride * layer;
    if (t == HorizontalHalfTile || t == HorizontalTile) return cpuPointers[t] + kTileLutLayerStride * layer;
    return cpuPointers[t];
}

uint64_t WarpFunction::gpuTable(Table t, uint32_t layer) const
{
    if (!gpuAddresses[t]) return 0;
    if (t == HorizontalFunction) return gpuAddresses[t] + kFunctionLutLayerStride * layer;
    if (t == HorizontalHalfTile || t == HorizontalTile) return gpuAddresses[t] + kTileLutLayerStride * layer;
    return gpuAddresses[t];
}

bool WarpFunction::screenFits(uint32_t width, uint32_t height)
{
    // S + 1 tile-table entries per axis: 1024 screen tiles would write past a 1024-entry table.
    return width && height && screenTiles(width) < kLutEntries && screenTiles(height) < kLutEntries;
}

bool WarpFunction::initFactors(const WarpLayerSamples* layers, uint32_t count, uint32_t width, uint32_t height,
                               bool skipInterpolation, bool applyAtTileGranularity)
{
    if (!layers || count == 0 || count > kMaxLayers || !screenFits(width, height) || !cpuPointers[0]) return false;
    const bool tileMode = applyAtTileGranularity;
    // Tile granularity wins when both flags are set.
    const bool perPixel = !tileMode && skipInterpolation;
    // In tile mode layer 0 decides the number of vertical tiles. A layer with fewer vertical
    // samples is refused, and extra ones are ignored.
    const size_t verticalTiles = layers[0].verticalCount;
    for (uint32_t l = 0; l < count; ++l) {
        const WarpLayerSamples& s = layers[l];
        const size_t needH = perPixel ? width : 1;
        const size_t needV = perPixel ? height : tileMode ? std::max<size_t>(verticalTiles, 1) : 1;
        if (s.horizontalCount < needH || s.verticalCount < needV || !s.horizontal || !s.vertical) return false;
    }

    // Horizontal factors per layer, vertical factors over all layers.
    WarpAxis horizontal[kMaxLayers];
    WarpAxis vertical;
    for (uint32_t l = 0; l < count; ++l) {
        const WarpLayerSamples& s = layers[l];
        if (tileMode) {
            horizontal[l] = tileFactors(std::vector<float>(s.horizontal, s.horizontal + s.horizontalCount), width);
        } else {
            std::vector<float> rates(width);
            for (uint32_t x = 0; x < width; ++x)
                rates[x] = perPixel ? std::max(kMinRate, s.horizontal[x])
                                    : interpolatedRate(s.horizontal, s.horizontalCount, width, x);
            horizontal[l] = packRates(rates, !perPixel);
        }
        if (!fits(horizontal[l])) return false;
    }
    if (tileMode) {
        // Per tile the largest sample above 0.01 over the layers; 0 (none) repeats the previous cover.
        std::vector<float> best(verticalTiles, 0.0f);
        for (size_t k = 0; k < verticalTiles; ++k)
            for (uint32_t l = 0; l < count; ++l) {
                const float v = layers[l].vertical[k];
                if (v > kMinRate && v > best[k]) best[k] = v;
            }
        vertical = tileFactors(best, height);
    } else {
        std::vector<float> rates(height, kMinRate);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t l = 0; l < count; ++l) {
                const WarpLayerSamples& s = layers[l];
                const float r = perPixel ? std::max(kMinRate, s.vertical[y])
                                         : interpolatedRate(s.vertical, s.verticalCount, height, y);
                // The vertical factors are shared, so a row takes the highest rate a layer asks
                // for.
                rates[y] = std::max(rates[y], r);
            }
        vertical = packRates(rates, !perPixel);
    }
    if (!fits(vertical)) return false;

    // The descriptor fits: replace the map's warp.
    layerCount = count;
    // The tile counts must be stored before the build calls below, which read them from the
    // members.
    screenWidth = width;
    screenHeight = height;
    screenTileColumns = screenTiles(width);
    screenTileRows = screenTiles(height);
    // Slots of layers the map no longer has, and beyond the new tile counts, read as zero.
    std::memset(parameterBlock, 0, sizeof parameterBlock);
    double smallest = 1.0;
    for (uint32_t l = 0; l < kMaxLayers; ++l) {
        physicalTileColumns[l] = l < count ? static_cast<uint32_t>(horizontal[l].factors.size()) : 0;
        physicalWidth[l] = l < count ? horizontal[l].physicalSize : 0;
        if (l < count) smallest = std::min(smallest, buildWidthLUT(horizontal[l].factors.data(), l));
    }
    physicalTileRows = static_cast<uint32_t>(vertical.factors.size());
    physicalHeight = vertical.physicalSize;
    smallest = std::min(smallest, buildHeightLUTs(vertical.factors.data()));
    // Twice the largest factor, rounded up and capped to fit a byte: a smallest scale of 0.25
    // gives 8, and full rate throughout gives 2.
    maxFactor = static_cast<uint8_t>(std::min(std::ceil(2.0 / smallest), 255.0));
    // The copy comes last because the build calls above fill parameterBlock.
    if (isMutable && cpuPointers[ParameterCopy])
        std::memcpy(cpuPointers[ParameterCopy], parameterBlock, sizeof parameterBlock);
    return true;
}

double WarpFunction::buildGPULUTs(const float* factors, uint32_t n, uint32_t screenTileCount, uint8_t* functionLut,
                                  uint8_t* halfTileLut, uint8_t* tileLut)
{
    std::vector<float> edges(2 * size_t{n});
    double smallest = 1.0;
    int64_t k = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const float f = factors[i];
        const double r = 1.0 / static_cast<double>(f);
        smallest = std::min(smallest, r);
        GpuFunctionLutEntry e;
        e.set(GpuFunctionLutEntryLayout::scale, static_cast<uint64_t>(r * 16777216.0 + 0.5 - 1.0));
        // Tile i starts at physical pixel 32 x i and screen pixel k, so its offset is 32i - k x r.
        // For factors 1, 2, 1 the tiles start at screen pixels 0, 32 and 96: tile 1 gets 32 - 16 =
        // 16 and tile 2 gets 64 - 96 = -32, stored as 0xFFE000.
        const float origin = static_cast<float>(32.0 * i - static_cast<double>(k) * r);
        const int64_t offset = static_cast<int64_t>(std::round(origin * 256.0f));
        e.set(GpuFunctionLutEntryLayout::offset, static_cast<uint64_t>(offset) & 0xFFFFFF);
        std::memcpy(functionLut + GpuFunctionLutEntry::kSize * i, e.bytes, GpuFunctionLutEntry::kSize);
        // Two edges per tile, its start and its middle, so an even edge index is twice the tile
        // index.
        edges[2 * i] = static_cast<float>(k);
        edges[2 * i + 1] = static_cast<float>(k) + 0.5f * (32.0f * f);
        k += static_cast<int64_t>(32.0f * f);
    }
    const size_t edgeCount = edges.size();
    auto distance = [](float d) -> uint64_t {
        // Distances from 31.75 up round to 64, which the mask turns into 0, the same value as for
        // 32 and more.
        return d < 32.0f ? static_cast<uint64_t>(2.0f * d + 0.5f) & 0x3F : 0;
    };
    // Each entry keeps the bits no field here names.
    auto write = [](uint8_t* lut, uint32_t t, uint64_t index, uint64_t first, uint64_t second) {
        GpuTileLutEntry e;
        std::memcpy(e.bytes, lut + GpuTileLutEntry::kSize * t, GpuTileLutEntry::kSize);
        e.set(GpuTileLutEntryLayout::index, index);
        e.set(GpuTileLutEntryLayout::firstDistance, first);
        e.set(GpuTileLutEntryLayout::secondDistance, second);
        std::memcpy(lut + GpuTileLutEntry::kSize * t, e.bytes, GpuTileLutEntry::kSize);
    };
    size_t j = 0;   // half-tile edge at or before the screen tile's first pixel
    size_t m = 0;   // even edge (physical tile start) at or before it
    // Both cursors only move forward because y grows. With factors 1.5 and 2 the edges are 0, 24,
    // 48 and 80. At t = 1, y is 32: the half-tile entry gets index 1 and the tile entry index 0,
    // both with a first distance of 16 pixels, stored as 32.
    for (uint32_t t = 0; t <= screenTileCount; ++t) {
        const float y = 32.0f * static_cast<float>(t);
        while (j + 1 < edgeCount && edges[j + 1] <= y) ++j;
        uint64_t first = 0, second = 0;
        if (j + 1 < edgeCount) {
            first = distance(edges[j + 1] - y);
            if (j + 2 < edgeCount) second = distance(edges[j + 2] - y);
        } else {
            j = std::max(j + 1, edgeCount) - 1;
        }
        write(halfTileLut, t, j, first, second);

        while (m + 2 < edgeCount && edges[m + 2] <= y) m += 2;
        first = m + 2 < edgeCount ? distance(edges[m + 2] - y) : 0;
        second = m + 4 < edgeCount ? distance(edges[m + 4] - y) : 0;
        write(tileLut, t, m / 2, first, second);
    }
    return smallest;
}

void WarpFunction::fillParameterTables(uint32_t n, uint32_t screenTileCount, const uint8_t* functionLut,
                                       const uint8_t* tileLut, uint8_t* screenFromPhysical,
                                       uint8_t* physicalFromScreen)
{
    for (uint32_t i = 0; i < n; ++i) {
        // Reading the stored entries back, rather than the factors, keeps the parameter block in
        // step with the rounded values in the GPU tables. Adding 1 to the scale undoes the bias it
        // was stored with.
        const GpuFunctionLutEntry e = readFunctionEntry(functionLut, i);
        ScreenFromPhysicalSlot slot;
        const float a = 16777216.0f / static_cast<float>(e.get(GpuFunctionLutEntryLayout::scale) + 1);
        const float b = static_cast<float>(signExtend24(e.get(GpuFunctionLutEntryLayout::offset))) * (1.0f / 256.0f);
        slot.set(ScreenFromPhysicalSlotLayout::factor, std::bit_cast<uint32_t>(a));
        slot.set(ScreenFromPhysicalSlotLayout::origin, std::bit_cast<uint32_t>(b));
        std::memcpy(screenFromPhysical + ScreenFromPhysicalSlot::kSize * i, slot.bytes, ScreenFromPhysicalSlot::kSize);
    }
    // The last slot is repeated once, so a lookup of the slot after it finds the same warp. n must
    // be at least 1, which fits() ensures, and 1024 tiles fill the 1025 slots exactly.
    if (n <= kLutEntries)
        std::memcpy(screenFromPhysical + ScreenFromPhysicalSlot::kSize * n,
                    screenFromPhysical + ScreenFromPhysicalSlot::kSize * (n - 1), ScreenFromPhysicalSlot::kSize);

    const uint32_t filled = screenTileCount + 1;
    for (uint32_t t = 0; t < filled; ++t) {
        GpuTileLutEntry u;
        std::memcpy(u.bytes, tileLut + GpuTileLutEntry::kSize * t, GpuTileLutEntry::kSize);
        const GpuFunctionLutEntry e = readFunctionEntry(functionLut, static_cast<uint32_t>(u.get(GpuTileLutEntryLayout::index)));
        PhysicalFromScreenSlot slot;
        const float r = static_cast<float>(e.get(GpuFunctionLutEntryLayout::scale) + 1) * (1.0f / 16777216.0f);
        const uint64_t next = u.get(GpuTileLutEntryLayout::firstDistance);
        slot.set(PhysicalFromScreenSlotLayout::scale, std::bit_cast<uint32_t>(r));
        // In the tile table 0 means no tile start within reach; the slot says that with 255, since
        // a 0 here would send lookups to the next slot at once.
        slot.set(PhysicalFromScreenSlotLayout::nextTileDistance, next ? next : 255);
        slot.set(PhysicalFromScreenSlotLayout::offset, e.get(GpuFunctionLutEntryLayout::offset));
        std::memcpy(physicalFromScreen + PhysicalFromScreenSlot::kSize * t, slot.bytes, PhysicalFromScreenSlot::kSize);
    }
    if (filled <= kLutEntries)
        std::memcpy(physicalFromScreen + PhysicalFromScreenSlot::kSize * filled,
                    physicalFromScreen + PhysicalFromScreenSlot::kSize * (filled - 1), PhysicalFromScreenSlot::kSize);
}

double WarpFunction::buildWidthLUT(const float* factors, uint32_t layer)
{
    const uint32_t n = physicalTileColumns[layer];
    uint8_t* function = cpuTable(HorizontalFunction, layer);
    uint8_t* tile = cpuTable(HorizontalTile, layer);
    const double smallest =
        buildGPULUTs(factors, n, screenTileColumns, function, cpuTable(HorizontalHalfTile, layer), tile);
    // Layer 1's slots follow layer 0's at 8200 bytes, in both parameter tables.
    fillParameterTables(n, screenTileColumns, function, tile, parameterBlock + kScreenFromPhysicalH + kParameterTableBytes * layer,
                        parameterBlock + kPhysicalFromScreenH + kParameterTableBytes * layer);
    return smallest;
}

double WarpFunction::buildHeightLUTs(const float* factors)
{
    uint8_t* function = cpuTable(VerticalFunction);
    uint8_t* tile = cpuTable(VerticalTile);
    // The function and tile tables must be filled before fillParameterTables reads them.
    const double smallest = buildGPULUTs(factors, physicalTileRows, screenTileRows, function, cpuTable(VerticalHalfTile), tile);
    fillParameterTables(physicalTileRows, screenTileRows, function, tile, parameterBlock + kScreenFromPhysicalV,
                        parameterBlock + kPhysicalFromScreenV);
    return smallest;
}

}  // namespace Tarn
