// Region arithmetic, records and software end-of-tile decisions of tile dispatches (see
// tile_dispatch_context.h).
#include "render/tile_dispatch_context.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace Tarn {

namespace {

constexpr double kExtentInset = 1.0 / 256.0;

// First tile and tiles covered of one axis (unsigned 32-bit arithmetic, tile sizes are powers of two).
struct AxisTiles {
    uint32_t first, count;
};
AxisTiles axisTiles(uint64_t origin, uint64_t size, uint32_t tile)
{
    const auto o = static_cast<uint32_t>(origin);
    const auto s = static_cast<uint32_t>(size);
    const uint32_t mask = 0u - tile;
    const uint32_t first = (o & mask) / tile;
    return {first, ((o + tile - 1 + s) & mask) / tile - first};
}

uint32_t c4(uint32_t x) { return (x + 4095) >> 12; }
uint32_t c64(uint32_t x) { return (x + 65535) >> 16; }
uint32_t above(uint32_t x, uint32_t t) { return x > t ? x - t : 0; }

}  // namespace

void TileDispatchVertexDriverTable::setIndirectTableAddress(uint64_t address)
{
    std::memcpy(extentX, &address, sizeof address);
}

uint64_t TileDispatchVertexDriverTable::indirectTableAddress() const
{
    uint64_t address;
    std::memcpy(&address, extentX, sizeof address);
    return address;
}

TileDispatchShape fillTileDispatchRegions(TileDispatchVertexDriverTable& table, uint32_t tw, uint32_t th,
                                          const KLNSize& threads, std::span<const KLNRegion> regions,
                                          std::optional<uint32_t> arrayIndex)
{
    TileDispatchShape shape;
    table.tileWidth = static_cast<float>(tw);
    table.tileHeight = static_cast<float>(th);
    table.arrayIndex = arrayIndex.value_or(0);
    shape.fullTile = threads.width == tw && threads.height == th;
    for (size_t i = 0; i < regions.size() && i < 2; ++i) {
        const KLNRegion& r = regions[i];
        const AxisTiles x = axisTiles(r.origin.x, r.size.width, tw);
        const AxisTiles y = axisTiles(r.origin.y, r.size.height, th);
        table.firstTileX[i] = x.first;
        table.tileCountX[i] = x.count;
        table.firstTileY[i] = y.first;
        table.tileCountY[i] = y.count;
        if (shape.fullTile) {
            table.extentX[i] = static_cast<float>(static_cast<double>(x.count * tw) - kExtentInset);
            table.extentY[i] = static_cast<float>(static_cast<double>(y.count * th) - kExtentInset);
        } else {
            table.extentX[i] = static_cast<float>(threads.width) - static_cast<float>(kExtentInset);
            table.extentY[i] = static_cast<float>(threads.height) - static_cast<float>(kExtentInset);
        }
        shape.maxTiles = std::max(shape.maxTiles, x.count * y.count);
    }
    return shape;
}

TileDispatchShape refillTileDispatchRegionsInPlace(TileDispatchRegionsInputs& kept, TileDispatchVertexDriverTable& table,
                                                   uint32_t tw, uint32_t th, const KLNSize& threads,
                                                   std::span<const KLNRegion> regions, std::optional<uint32_t> arrayIndex)
{
    table = {};
    kept.shape = fillTileDispatchRegions(table, tw, th, threads, regions, arrayIndex);
    kept.made = true;
    kept.tileWidth = tw, kept.tileHeight = th;
    kept.threadsWidth = threads.width, kept.threadsHeight = threads.height;
    kept.regionCount = static_cast<uint32_t>(regions.size() < 2 ? regions.size() : 2);
    for (uint32_t i = 0; i < kept.regionCount; ++i) {
        const KLNRegion& r = regions[i];
        kept.regionWords[i][0] = r.origin.x, kept.regionWords[i][1] = r.origin.y;
        kept.regionWords[i][2] = r.size.width, kept.regionWords[i][3] = r.size.height;
    }
    kept.arrayIndex = arrayIndex;
    return kept.shape;
}

TileDispatchShape fillIndirectTileDispatchTable(TileDispatchVertexIndirectDriverTable& table, uint32_t tw, uint32_t th,
                                                const KLNSize& threads, std::span<const KLNRegion> regions)
{
    TileDispatchShape shape;
    shape.fullTile = threads.width == tw && threads.height == th;
    for (size_t i = 0; i < regions.size() && i < 2; ++i) {
        const KLNRegion& r = regions[i];
        const AxisTiles x = axisTiles(r.origin.x, r.size.width, tw);
        const AxisTiles y = axisTiles(r.origin.y, r.size.height, th);
        table.firstTileX[i] = x.first;
        table.tileCountX[i] = x.count;
        table.firstTileY[i] = y.first;
        table.tileCountY[i] = y.count;
        table.extentX[i] = shape.fullTile ? static_cast<float>(x.count * tw) : static_cast<float>(threads.width);
        table.extentY[i] = shape.fullTile ? static_cast<float>(y.count * th) : static_cast<float>(threads.height);
        // The GPU may widen the regions by a tile per axis when it maps them.
        shape.maxTiles = std::max(shape.maxTiles, (x.count + 1) * (y.count + 1));
    }
    return shape;
}

uint32_t tileDispatchCommonControl(uint32_t condition)
{
    using L = TileDispatchCommonControlLayout;
    uint32_t word = L::kFixed;
    sysWordSet(word, L::mrcDependency, condition & 3);
    if (condition == kTileConditionReset) sysWordSet(word, L::tagWriteDisable, 1);
    return word;
}

SysRecord<TileDispatchIspStateLayout> tileDispatchIspState(uint32_t condition)
{
    using L = TileDispatchIspStateLayout;
    SysRecord<L> r;
    r.set(L::header, L::kHeader);
    r.set(L::headerExtension, L::kHeaderExtension);
    r.set(L::commonControl, tileDispatchCommonControl(condition));
    r.set(L::faceControlFront, L::kFaceControl);
    r.set(L::faceControlBack, L::kFaceControl);
    r.set(L::stencilFront, L::kStencil);
    r.set(L::stencilBack, L::kStencil);
    return r;
}

SysRecord<TileDispatchCullStateLayout> tileDispatchCullState()
{
    using L = TileDispatchCullStateLayout;
    SysRecord<L> r;
    r.set(L::header, L::kHeader);
    r.set(L::headerExtension, L::kHeaderExtension);
    r.set(L::wClamp, 0);
    r.set(L::pppControl, L::kPppControl);
    return r;
}

SysRecord<TileDispatchScissorLayout> tileDispatchScissor(uint32_t width, uint32_t height, uint32_t tw, uint32_t th)
{
    using L = TileDispatchScissorLayout;
    const auto roundUp = [](uint32_t v, uint32_t m) { return m ? (v + m - 1) / m * m : v; };
    SysRecord<L> r;
    r.set(L::width, roundUp(width, tw) & 0xFFFF);
    r.set(L::height, roundUp(height, th) & 0xFFFF);
    r.set(L::minDepth, std::bit_cast<uint32_t>(0.0f));
    r.set(L::maxDepth, std::bit_cast<uint32_t>(1.0f));
    return r;
}

SysRecord<TileDispatchRegionClipLayout> tileDispatchRegionClip(uint32_t width, uint32_t height)
{
    using L = TileDispatchRegionClipLayout;
    SysRecord<L> r;
    r.set(L::enable, 1);
    if (width && height) {
        r.set(L::lastColumn, ((width - 1) >> 5) & 0x3FF);
        r.set(L::lastRow, ((height - 1) >> 5) & 0x3FF);
    }
    return r;
}

bool swEndOfTileHasSlots(uint16_t pbeAltStoreBits, uint16_t usedSlots, uint16_t deferredSlots)
{
    return static_cast<uint16_t>((pbeAltStoreBits & deferredSlots) | (usedSlots & ~deferredSlots)) != 0;
}

EndOfTileSpillValues endOfTileSpillValues(const EndOfTileSpillInputs& in)
{
    EndOfTileSpillValues v;
    const uint32_t r = 32 * std::max(in.registers, in.statistic);
    const uint32_t t = 32 * in.iprSize;
    const uint32_t f0 = in.threadgroupMemory;
    v.f1 = in.tileStorage ? in.tileStorage + 64 : 0;
    const uint32_t f2 = in.tileStorageQuarter;
    const uint32_t a4 = c4(r + 17280);
    v.a64 = c64(r + 17280);
    const uint32_t t4 = c4(t);
    v.t64 = c64(t);
    const uint32_t p4 = a4 + t4, p64 = v.a64 + v.t64;
    const uint32_t q4 = c4(f0) + c4(v.f1) + c4(f2);
    v.f0Pages = c64(f0);
    v.f1Pages = c64(v.f1);
    v.f2Pages = c64(f2);
    const uint32_t q64 = v.f0Pages + v.f1Pages + v.f2Pages;
    const uint32_t k = 5 * (in.deviceSpillMode ? 1u : 0u) + 6;
    const uint32_t k8 = std::min(k, 8u);
    v.total = 96 * p4 + 10 * p64 + k * q4 + k8 * q64;
    const uint32_t b = in.n * (in.t + 11) + 58;
    v.x1 = ((b + p64 + q64 + in.g * (10 * p64 + q64) + in.n * (q4 + q64 + above(32 * p4 + 10 * p64 + q4 + q64, in.t)) + 64) *
                in.multiplier +
            7) &
           ~7u;
    v.x2 = ((b + p64 + q64 + in.n * above(v.total, in.t) + 64) * in.multiplier + 7) & ~7u;
    return v;
}

uint32_t tilePhysicalOrigin(float mapped)
{
    const double f = std::floor(static_cast<double>(mapped));
    return f <= 0 ? 0u : static_cast<uint32_t>(static_cast<uint64_t>(f));
}

uint32_t tilePhysicalEnd(float mapped)
{
    const double m = static_cast<double>(mapped);
    const double f = std::floor(m);
    const double e = m - f == 0.5 ? f : std::ceil(m);
    return e <= 0 ? 0u : static_cast<uint32_t>(static_cast<uint64_t>(e));
}

}  // namespace Tarn
