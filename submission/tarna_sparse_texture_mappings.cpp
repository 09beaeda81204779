// Sparse texture mapping commands of the newer generation's queue. For tier-1 textures the queue
// writes the kernel's mapping records (16 update, 17 copy) into its mapping command buffer, one entry
// per run of hardware sparse pages (tiles); operations that do not fit the texture, or that would map
// pages outside the heap, are skipped. Tier-2 operations go to the internal encoder of a newer command
// buffer of the queue's own, which the GPU's sparse engine runs ahead of the queue's next commit.
#include <algorithm>
#include <cstring>

#include "platform/gantry/command_buffer.h"
#include "platform/kiln/failure.h"
#include "compute/compute_encoder_klnnext.h"
#include "device/tarna_device_template.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_command_queue.h"
#include "platform/kiln/heap.h"

namespace {

// The API's texture types the mapping commands tell apart.
enum : uint64_t {
    kTextureType1D = 0,
    kTextureType1DArray = 1,
    kTextureTypeCube = 5,
    kTextureTypeCubeArray = 6,
    kTextureType3D = 7,
    kTextureTypeTextureBuffer = 9,
};

using Mapping = DockyardSparseMappingLayout;
using Entry = DockyardSparseMappingEntryLayout;

uint64_t ceilDiv(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }
uint64_t roundUp(uint64_t a, uint64_t b) { return b ? ceilDiv(a, b) * b : a; }
uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }

uint32_t ceilLog2(uint64_t v)
{
    uint32_t n = 0;
    while ((uint64_t{1} << n) < v && n < 63) ++n;
    return n;
}

// Bit i of dx and bit i of dy go to bits 2i and 2i + 1 while both have bits; the rest of the longer
// one follows contiguously above.
uint64_t interleave(uint64_t dx, uint32_t dxBits, uint64_t dy, uint32_t dyBits)
{
    // Needs dx below 2^dxBits and dy below 2^dyBits, since a higher bit of the shorter one is
    // dropped. For dx 5 in 3 bits and dy 1 in 1 bit, both is 1, the low pair gives 3, and the rest
    // 5 >> 1 = 2 moves up to 2 << 2 = 8, so the result is 11.
    const uint32_t both = std::min(dxBits, dyBits);
    uint64_t m = 0;
    for (uint32_t i = 0; i < both; ++i) m |= ((dx >> i) & 1) << (2 * i) | ((dy >> i) & 1) << (2 * i + 1);
    const uint64_t restDx = dx >> both, restDy = dy >> both;
    return m | ((dxBits > both ? restDx : restDy) << (2 * both));
}

// Tiles of one placement sparse page, and its bytes.
struct PageGeometry {
    uint64_t bytes = 0;
    uint32_t kx = 0, ky = 0;
};

// Tails and one-dimensional textures get pages one tile high, so their tiles follow in a single
// row: a 64 KiB page is 4 by 1 there and 2 by 2 elsewhere. A size outside the three cases returns
// false with g untouched, and the callers skip the operation.
bool pageGeometry(uint32_t placementSparsePageSize, bool tailOrOneDimensional, PageGeometry& g)
{
    switch (placementSparsePageSize) {
    case KLNSparsePageSize16: g = {0x4000, 1, 1}; return true;
    case KLNSparsePageSize64: g = tailOrOneDimensional ? PageGeometry{0x10000, 4, 1} : PageGeometry{0x10000, 2, 2}; return true;
    case KLNSparsePageSize256: g = tailOrOneDimensional ? PageGeometry{0x40000, 16, 1} : PageGeometry{0x40000, 4, 4}; return true;
    default: return false;
    }
}

bool isOneDimensional(const Tarn::TarnSparseTextureFacts& t)
{
    return t.textureType == kTextureType1D || t.textureType == kTextureType1DArray;
}

// The slice range an operation addresses; false when the slice lies outside the texture.
bool sliceRange(const Tarn::TarnSparseTextureFacts& t, uint32_t level, bool tail, uint64_t z, uint64_t depth, uint64_t slice,
                uint64_t& z0, uint64_t& z1)
{
    // A 3D texture ignores slice and takes z and depth; other types take the one slice and ignore
    // z and depth. An origin at the end of the depth leaves an empty range but still returns true,
    // so callers must check for no slices themselves.
    if (t.textureType == kTextureType3D) {
        const uint64_t d = t.depth;
        if (tail) {
            z = 0;
            // The tail covers the full depth of its level, whatever z range was passed: depth 64
            // with base level 1 and level 3 gives 64 >> 4 = 4 slices, and never fewer than 1.
            const uint32_t shift = t.baseLevel + level;
            depth = std::max<uint64_t>(shift < 32 ? d >> shift : 0, 1);
        }
        z0 = std::min(z, d);
        z1 = std::min(z + std::min(depth, d), d);
        return true;
    }
    const uint32_t s = low32(slice);
    if (s >= t.sliceCount) return false;
    z0 = s;
    z1 = uint64_t{s} + 1;
    return true;
}

// A level in tiles and placement pages, with its place in the texture's pages.
struct LevelGeometry {
    uint64_t wt = 0, ht = 0;  // tiles
    uint64_t px = 0, py = 0;  // placement pages
    uint64_t levelOffsetPages = 0;
    uint64_t sliceStridePages = 0;
};

bool levelGeometry(const Tarn::TarnSparseTextureFacts& t, uint32_t level, bool tail, const PageGeometry& page, uint64_t tw,
                   uint64_t th, LevelGeometry& g)
{
    const uint64_t P = t.sparsePageSize;
    if (!tw || !th || !P) return false;
    uint64_t w, h;
    // A texture buffer is folded into rows of 0x8000 texels: width 100000 becomes 32768 wide and 4
    // rows high.
    if (t.textureType == kTextureTypeTextureBuffer) {
        w = std::min<uint64_t>(t.width, 0x8000);
        h = ceilDiv(t.width, 0x8000);
    } else {
        const uint32_t shift = t.baseLevel + level;
        w = std::max<uint64_t>(shift < 32 ? t.width >> shift : 0, 1);
        h = std::max<uint64_t>(shift < 32 ? t.height >> shift : 0, 1);
    }
    g.wt = ceilDiv(w, tw);
    g.ht = ceilDiv(h, th);
    g.px = ceilDiv(w, page.kx * tw);
    g.py = ceilDiv(h, page.ky * th);
    // The tail is laid out as one row whose lengths come from its byte sizes, not from texels. ht
    // keeps the value from above, which is at least 1, so row 0 passes the caller's row check.
    if (tail) {
        g.px = ceilDiv(t.tailBytes, page.bytes);
        g.py = 1;
        g.wt = t.tailBytesInActualPages / P;
    }
    g.levelOffsetPages = ceilDiv((level < Tarn::TarnSparseTextureFacts::kMaxLevels ? t.levelOffsets[level] : 0), P);
    const uint64_t chain = t.mipChainSize;
    // Distance between neighbouring slices: 0 for a texture that is neither array, cube nor 3D,
    // the bytes of level 0's rows for arrays of memory order 0, and the mip chain for the others.
    // It ends up in whole pages: a chain of 0x15000 bytes with 0x4000-byte pages gives 6.
    uint64_t perSlice;
    if (t.textureType == kTextureTypeCube || t.textureType == kTextureTypeCubeArray) perSlice = roundUp(chain, P);
    else if (!t.isArray) perSlice = t.textureType == kTextureType3D ? chain : 0;
    else if (t.memoryOrder == 0) perSlice = roundUp(t.rowStride * t.height, 128);
    else perSlice = roundUp(chain, P);
    g.sliceStridePages = ceilDiv(perSlice, P);
    return true;
}

// The level of an operation: below the texture's level count and not past its first tail level.
bool levelOf(const Tarn::TarnSparseTextureFacts& t, uint64_t level, uint32_t& l, bool& tail)
{
    // The tail is addressed as a unit through its first level, so deeper levels are refused: with
    // first tail level 5 of 10 levels, level 4 is an ordinary level, 5 is the tail and 6 is
    // refused.
    l = low32(level);
    const uint32_t first = t.firstMipInTail;
    if (l > first || l >= t.levelCount) return false;
    tail = l == first;
    return true;
}

// A mapping record: reserved in the mapping command buffer for `reserved` entries and closed with the
// number written. The whole reserved size stays the record's size.
class MappingRecord {
public:
    // The reserved size must fit the record's u32 size field, which callers ensure by checking
    // against kMaxEntries first. Zeroing the whole space leaves entries that are never written as
    // zeros. No destructor ends the record, so every constructed record needs close().
    MappingRecord(GantryKilnCommandBuffer* m, uint32_t type, uint64_t reserved, uint32_t first, uint32_t second)
        : _m(m), _reserved(reserved)
    {
        const uint64_t size = Mapping::kSize + Mapping::kEntrySize * reserved;
        _record = tarnReserveKernelCommandSpace(m, size);
        GantryKilnCommandBufferStorageBeginKernelCommands(m->commandBufferStorage(), _record);
        std::memset(_record, 0, size);
        _bytes = std::span<uint8_t>(_record, size);
        sysRecordSet(_bytes, Mapping::type, type);
        sysRecordSet(_bytes, Mapping::size, size);
        sysRecordSet(_bytes, Mapping::firstResource, first);
        sysRecordSet(_bytes, Mapping::secondResource, second);
    }
    // False when the reserved entries are used up (nothing is written then).
    bool add(bool map, uint64_t firstPage, uint64_t count, uint64_t firstTexturePage)
    {
        // Callers reserve an upper bound of their entry count and ignore the result, so this check
        // is what keeps a miscount from writing past the record.
        if (_written >= _reserved) return false;
        std::span<uint8_t> e = _bytes.subspan(Mapping::kSize + Mapping::kEntrySize * _written, Entry::kSize);
        sysRecordSet(e, Entry::map, map ? 1 : 0);
        sysRecordSet(e, Entry::firstPage, low32(firstPage));
        sysRecordSet(e, Entry::pageCount, low32(count));
        sysRecordSet(e, Entry::firstTexturePage, low32(firstTexturePage));
        ++_written;
        return true;
    }
    void close()
    {
        sysRecordSet(_bytes, Mapping::entryCount, _written);
        GantryKilnCommandBufferStorageEndKernelCommands(_m->commandBufferStorage(), _record + _bytes.size());
    }

private:
    GantryKilnCommandBuffer* _m;
    uint64_t _reserved;
    uint8_t* _record = nullptr;
    std::span<uint8_t> _bytes;
    uint64_t _written = 0;
};

// Records never exceed what their u32 size word can say.
constexpr uint64_t kMaxEntries = (UINT32_MAX - Mapping::kSize) / Mapping::kEntrySize;

}  // namespace

void TarnSorrelFamilyCommandQueue_klnnext::updateTextureMappings_heap_operations_count(
    const TarnSparseMappingTexture& texture, const TarnSparseMappingHeap* heap,
    const KLNSparseTextureMappingOperation* operations, uint64_t count)
{
    _lastCommittedCommandBuffer = nullptr;
    _lastCommittedCommandBufferGeneration = 0;
    // Held to the end of the call: it covers the mapping command buffer, the records written into
    // it, and the tier-2 buffer that submitTier2MappingCommands() takes away under the same lock.
    SysUnfairLockGuard g(_mappingLock);
    allocateMappingCommandBuffer();
    GantryKilnCommandBuffer* m = _mappingCommandBuffer.get();
    if (!m || texture.hasBackingBuffer) return;
    if (texture.sparseTextureTier == 2) {
        constexpr const char* kMethod = "updateTextureMappings:heap:operations:count:";
        endTier1MappingCommands();
        if (!texture.texture) {
            KLNReportFailure(kMethod, __LINE__, "tier-2 sparse mapping updates need the texture");
            return;
        }
        if (TarnSorrelFamilyComputeContext_klnnext* e = tier2MappingEncoder())
            e->updateTextureMappings_heap_operations_count(texture.texture, heap ? heap->heap : nullptr, operations, count);
        else
            KLNReportFailure(kMethod, __LINE__, "no command buffer takes the tier-2 sparse mappings");
        return;
    }
    if (!operations) return;
    const Tarn::TarnSparseTextureFacts& t = texture.core;
    for (uint64_t i = 0; i < count; ++i) {
        const KLNSparseTextureMappingOperation& op = operations[i];
        if (op.mode > 1) continue;
        uint32_t level;
        bool tail;
        if (!levelOf(t, op.level, level, tail)) continue;
        uint64_t z0, z1;
        if (!sliceRange(t, level, tail, op.regionOrigin[2], op.regionSize[2], op.slice, z0, z1)) continue;
        PageGeometry page;
        if (!pageGeometry(texture.placementSparsePageSize, tail || isOneDimensional(t), page)) continue;
        LevelGeometry lg;
        if (!levelGeometry(t, level, tail, page, t.tileWidth, t.tileHeight, lg)) continue;
        const uint64_t rx = op.regionOrigin[0], ry = op.regionOrigin[1];
        // The region is in placement pages. Limiting the extent before the addition keeps a huge
        // size from wrapping: origin 2, size 10 and px 4 give 2 + 4 = 6, cut to 4, so pages 2 and
        // 3.
        const uint64_t x0 = std::min(rx, lg.px), x1 = std::min(rx + std::min(op.regionSize[0], lg.px), lg.px);
        const uint64_t y0 = std::min(ry, lg.py), y1 = std::min(ry + std::min(op.regionSize[1], lg.py), lg.py);
        // Drops empty and out-of-range column ranges, so that x0 < x1 holds and the unsigned x1 -
        // x0 below does not wrap. Empty row or slice ranges are caught by e == 0.
        if (rx >= x1) continue;
        const uint64_t kk = uint64_t{page.kx} * page.ky;
        const uint64_t placementPages = (z1 - z0) * (y1 - y0) * (x1 - x0);
        // One entry per tile is an upper bound: the loops below write one entry per row of pages,
        // or one per two tiles, so the record does not run short.
        const uint64_t e = placementPages * kk;
        if (e == 0 || e > kMaxEntries) continue;
        // A map may only name pages of the heap.
        const uint64_t heapOffset = low32(op.heapOffset);
        // Counted in placement pages: a 0x100000-byte heap with 0x10000-byte pages has 16, so at
        // offset 12 an operation of 4 pages passes and one of 5 is skipped.
        if (op.mode == 0 && heap && heapOffset + placementPages > heap->size / page.bytes) continue;

        MappingRecord record(m, kDockyardRecordSparseMappingUpdate, e, heap ? heap->kernelResourceId : 0,
                             texture.kernelResourceId);
        const bool map = op.mode == 0;
        const uint64_t xs = std::min(x0 * page.kx, lg.wt), xe = std::min(x1 * page.kx, lg.wt);
        const uint32_t dxBits = ceilLog2(page.kx * (x1 - x0)), dyBits = ceilLog2(page.ky);
        // r counts the region's placement pages already passed, row by row and slice by slice. It
        // advances in the loop header, so rows that hit a continue still use up their heap pages
        // and later rows keep their place.
        uint64_t r = 0;
        for (uint64_t z = z0; z < z1; ++z) {
            const uint64_t sliceBase = z * lg.sliceStridePages + lg.levelOffsetPages;
            for (uint64_t py = y0; py < y1; ++py, r += x1 - x0) {
                const uint64_t heapBase = (heapOffset + r) * kk;
                // With pages one tile high, heap order and texture order agree along the row, so
                // one entry covers it.
                if (page.ky == 1) {
                    if (py < lg.ht) record.add(map, heapBase, xe - xs, py * lg.wt + sliceBase + xs);
                    continue;
                }
                if (xs >= xe) continue;
                // Inside taller pages the heap order interleaves x and y, with x in the lowest
                // bit, so tiles go out in horizontal pairs; an odd end gives a run of 1. For 2 by
                // 2 pages and a region two pages wide, column offset 2 in row 1 lands at heapBase
                // + 6: page 1, tile 2.
                for (uint64_t ty = py * page.ky; ty < std::min((py + 1) * page.ky, lg.ht); ++ty)
                    for (uint64_t tx = xs; tx < xe; tx += 2)
                        record.add(map, heapBase + interleave(tx - xs, dxBits, ty % page.ky, dyBits),
                                   std::min<uint64_t>(xe - tx, 2), tx + ty * lg.wt + sliceBase);
            }
        }
        record.close();
        _tier1ResourceMapping = true;
    }
}

void TarnSorrelFamilyCommandQueue_klnnext::copyTextureMappingsFromTexture_toTexture_operations_count(
    const TarnSparseMappingTexture& source, const TarnSparseMappingTexture& destination,
    const KLNSparseTextureMappingCopyOperation* operations, uint64_t count)
{
    if (source.sparseTextureTier != destination.sparseTextureTier) return;
    _lastCommittedCommandBuffer = nullptr;
    _lastCommittedCommandBufferGeneration = 0;
    SysUnfairLockGuard g(_mappingLock);
    allocateMappingCommandBuffer();
    GantryKilnCommandBuffer* m = _mappingCommandBuffer.get();
    if (!m) return;
    if (source.sparseTextureTier == 2) {
        constexpr const char* kMethod = "copyTextureMappingsFromTexture:toTexture:operations:count:";
        endTier1MappingCommands();
        if (!source.texture || !destination.texture) {
            KLNReportFailure(kMethod, __LINE__, "tier-2 sparse mapping copies need both textures");
            return;
        }
        if (TarnSorrelFamilyComputeContext_klnnext* e = tier2MappingEncoder())
            e->copyTextureMappingsFromTexture_toTexture_operations_count(source.texture, destination.texture, operations, count);
        else
            KLNReportFailure(kMethod, __LINE__, "no command buffer takes the tier-2 sparse mappings");
        return;
    }
    if (!operations || source.placementSparsePageSize != destination.placementSparsePageSize) return;
    const Tarn::TarnSparseTextureFacts& s = source.core;
    const Tarn::TarnSparseTextureFacts& t = destination.core;
    for (uint64_t i = 0; i < count; ++i) {
        const KLNSparseTextureMappingCopyOperation& op = operations[i];
        uint32_t sl, dl;
        bool sTail, dTail;
        // A tail is one row of pages and other levels are grids, so a tail copies only to a tail.
        if (!levelOf(s, op.sourceLevel, sl, sTail) || !levelOf(t, op.destinationLevel, dl, dTail) || sTail != dTail)
            continue;
        uint64_t sz0, sz1, tz0, tz1;
        // The destination takes its extent from the source region but is clamped to its own
        // texture, so the two ranges may differ in length.
        if (!sliceRange(s, sl, sTail, op.sourceRegionOrigin[2], op.sourceRegionSize[2], op.sourceSlice, sz0, sz1) ||
            !sliceRange(t, dl, dTail, op.destinationOrigin[2], op.sourceRegionSize[2], op.destinationSlice, tz0, tz1))
            continue;
        PageGeometry page;
        if (!pageGeometry(source.placementSparsePageSize, sTail || isOneDimensional(s), page)) continue;
        LevelGeometry ls, lt;
        if (!levelGeometry(s, sl, sTail, page, s.tileWidth, s.tileHeight, ls) ||
            !levelGeometry(t, dl, dTail, page, s.tileWidth, s.tileHeight, lt))
            continue;
        const uint64_t w = op.sourceRegionSize[0], h = op.sourceRegionSize[1];
        auto clampRange = [](uint64_t origin, uint64_t extent, uint64_t limit, uint64_t& a, uint64_t& b) {
            a = std::min(origin, limit);
            b = std::min(origin + std::min(extent, limit), limit);
        };
        uint64_t sx0, sx1, sy0, sy1, tx0, tx1, ty0, ty1;
        clampRange(op.sourceRegionOrigin[0], w, ls.px, sx0, sx1);
        clampRange(op.sourceRegionOrigin[1], h, ls.py, sy0, sy1);
        clampRange(op.destinationOrigin[0], w, lt.px, tx0, tx1);
        clampRange(op.destinationOrigin[1], h, lt.py, ty0, ty1);
        if (sx0 >= sx1) continue;
        // One entry per tile row of the source region: 1 slice, 3 page rows and ky 4 reserve 12.
        // The loops stop at the shorter side, so this is enough whatever the destination's size.
        const uint64_t e = (sz1 - sz0) * page.ky * (sy1 - sy0);
        if (e == 0 || e > kMaxEntries) continue;

        MappingRecord record(m, kDockyardRecordSparseMappingCopy, e, source.kernelResourceId, destination.kernelResourceId);
        if (tz0 < tz1 && ty0 < ty1) {
            const uint64_t xss = std::min(sx0 * page.kx, ls.wt), xes = std::min(sx1 * page.kx, ls.wt);
            const uint64_t xst = std::min(tx0 * page.kx, lt.wt), xet = std::min(tx1 * page.kx, lt.wt);
            const uint64_t run = std::min(xes - xss, xet - xst);
            for (uint64_t zs = sz0, zt = tz0; zs < sz1 && zt < tz1; ++zs, ++zt)
                for (uint64_t ps = sy0, pt = ty0; ps < sy1 && pt < ty1; ++ps, ++pt) {
                    const uint64_t endS = std::min((ps + 1) * page.ky, ls.ht), endT = std::min((pt + 1) * page.ky, lt.ht);
                    // Tiles of a row are contiguous in both textures, so one entry carries the
                    // whole run. In a copy record, firstPage holds the source texture's page,
                    // firstTexturePage the destination's, and map stays 0.
                    for (uint64_t ys = ps * page.ky, yt = pt * page.ky; ys < endS && yt < endT; ++ys, ++yt)
                        record.add(false, ys * ls.wt + zs * ls.sliceStridePages + xss + ls.levelOffsetPages, run,
                                   yt * lt.wt + zt * lt.sliceStridePages + xst + lt.levelOffsetPages);
                }
        }
        record.close();
        _tier1ResourceMapping = true;
    }
}

// ---- tier-2 sparse mappings ----------------------------------------------------------------------------

TarnSorrelFamilyComputeContext_klnnext* TarnSorrelFamilyCommandQueue_klnnext::tier2MappingEncoder()
{
    // Both callers hold _mappingLock; no lock is taken here. The buffer is kept and reused until
    // submitTier2MappingCommands() takes it, so mappings from several calls share one commit.
    if (!_tier2MappingCommandBuffer) {
        if (!_apiDevice) return nullptr;
        // Project choice: each tier-2 mapping command buffer has an allocator of its own.
        Ref<TarnSorrelFamilyCommandAllocator_klnnext> allocator = _apiDevice->newCommandAllocator();
        Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb = _apiDevice->newCommandBuffer();
        // The members are set only after the buffer has begun, so a failure leaves them empty and
        // the next call tries again.
        if (!allocator || !cb || !cb->beginCommandBufferWithAllocator(allocator.get())) return nullptr;
        _tier2MappingAllocator = std::move(allocator);
        _tier2MappingCommandBuffer = std::move(cb);
    }
    _tier2MappingCommandBuffer->allocateInternalSparseMappingEncoder();
    return _tier2MappingCommandBuffer->internalSparseMappingEncoder();
}

void TarnSorrelFamilyCommandQueue_klnnext::submitTier2MappingCommands()
{
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> m;
    {
        // The lock covers only the handover and is released at the end of this scope; an unfair
        // lock is not recursive, so the commit below could not take it again.
        SysUnfairLockGuard g(_mappingLock);
        m = std::move(_tier2MappingCommandBuffer);
        _tier2MappingAllocator = nullptr;
    }
    if (!m) return;
    // Ending the command buffer closes its internal encoder's last command; the commit takes the mapping
    // lock itself.
    m->endCommandBuffer();
    GantryKilnCommandBuffer* list[] = {m.get()};
    _commit_count_commitFeedback(list, 1, nullptr);
}

void TarnSorrelFamilyCommandQueue_klnnext::signalEvent_value(KLNSharedEvent* event, uint64_t value)
{
    // Pending mappings are committed first, so the event is not signalled ahead of them.
    submitTier2MappingCommands();
    GantryKiln4CommandQueue::signalEvent_value(event, value);
}
