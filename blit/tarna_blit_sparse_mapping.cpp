// Sparse texture mapping on the blit dispatch context: one operation becomes per-level, per-slice records
// that join the open batch, or, for pages at given heap addresses, are dispatched one by one.
#include "blit/tarna_blit_sparse_mapping.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_context.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/plinth/plinth.h"
#include "programs/blit_compute_program_variant.h"
#include "programs/driver_program_keys.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "texture/compression_metadata.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/resource.h"
#include "texture/tarna_texture.h"
#include "platform/kiln/failure.h"
#include "memory/tarna_buffer.h"
#include "platform/system/log.h"
#include "texture/sparse_page_table.h"
#include "texture/texture.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

using Record = TarnSparseTextureConstInputs;

// The page unit of entry values and increments.
constexpr uint32_t kEntryPageLog2 = 14;
// Within this file only operation records go to pool 32. sparseBatchStep checks that each record
// directly follows the one before, so placing other data there would cut batches short.
// Destination records, indirect inputs and transfer records use pool 3.
constexpr uint32_t kRecordPool = 32, kDestinationRecordPool = 3;
// Room made for a record and its alignment.
constexpr uint64_t kRecordRoom = 103;
constexpr uint32_t kUsageRead = 1, kUsageReadWrite = 3;
constexpr uint32_t kTraceStart = 0x43, kTraceEnd = 0x44;

// Shifting a 32-bit value by 32 or more is undefined in C++, so such shifts yield 0. Callers raise
// the result to 1, the smallest size a level can have: 100 shifted by 3 is 12, shifted by 7 it is
// 0 and becomes 1.
uint32_t shiftedSize(uint32_t size, uint32_t shift) { return shift >= 32 ? 0 : size >> shift; }

[[noreturn]] void stopFor(const char* what)
{
    char message[128];
    std::snprintf(message, sizeof message, "sparse mapping: %s: a data-buffer pool cannot give the room", what);
    SysCrashWithMessage(message);
}

// Returns a zeroed record and its GPU address. The zeroing matters: fields that belong to other
// operation types, such as overlapClass or moveDestinationRecord, are not written on every path,
// and the pool's memory may hold older data.
Record* newRecord(HAL300::DataBufferAllocator& allocator, uint32_t pool, uint64_t* gpu)
{
    uint8_t* at = allocator.allocate(pool, sizeof(Record), 8, gpu);
    if (!at) stopFor("record");
    std::memset(at, 0, sizeof(Record));
    return reinterpret_cast<Record*>(at);
}

}  // namespace

// ---- arithmetic ----------------------------------------------------------------------------------------

SparseTextureGeometry sparseTextureGeometry(const HAL300::Texture& t)
{
    // Gathers what the record arithmetic needs, so that the functions below work on plain numbers
    // instead of the texture object.
    SparseTextureGeometry g;
    g.pageSize = t.sparsePageSize;
    g.width = t.width;
    g.height = t.height;
    // Depth, block size and sample count are raised to at least 1 because they serve as factors
    // and divisors later; a zero block width would make a tile zero pixels wide.
    g.depth = std::max(1u, t.depth);
    g.blockWidth = std::max(1u, t.blockWidth);
    g.blockHeight = std::max(1u, t.blockHeight);
    g.bytesPerBlock = t.bytesPerBlock(0);
    g.sampleCount = std::max(1u, t.sampleCount);
    g.levelCount = t.addressingLevelCount;
    // Levels are counted within the texture's own range; the bias is added where a size has to be
    // derived from the level, as for the depth of a tail level.
    g.levelBias = t.baseLevel;
    // Two different limits: from firstTailLevel on, levels belong to the tail that is mapped as
    // one unit, and from firstPackedLevel on they share the packed part at its end.
    g.firstTailLevel = t.firstMipInTail(true);
    g.firstPackedLevel = t.firstMipInTail(false);
    // Has to come after the fields above, since the layout is computed from them.
    g.tailBytes = sparsePageTableLayout(g.pageSize, g.width, g.height, g.blockWidth, g.blockHeight, g.bytesPerElement(),
                                        g.levelCount, g.firstPackedLevel)
                      .packedTailBytes;
    // Project choice: a texture without the non-power-of-two sparse layout derives its levels from the
    // level-0 size rounded up to powers of two.
    g.powerOfTwoLevels = !t.sparseNPOT;
    g.is3D = t.textureType == KLNTextureType3D;
    // Project choice (as for the mip-tail locators): the page table lies at the texture's base address.
    g.pageTableAddress = t.gpuAddress;
    return g;
}

// Takes the larger of two quotients. With 4 bytes and one sample both are 16; with 16 bytes and
// one sample they are 4 and 16, giving 16; with 1 byte the first gives 64. Zero arguments count as
// 1.
uint8_t sparseElementsPerRow(uint32_t bytesPerElement, uint32_t sampleCount)
{
    const uint32_t a = 64 / std::max(1u, bytesPerElement), b = 16 / std::max(1u, sampleCount);
    return static_cast<uint8_t>(std::min(255u, std::max(a, b)));
}

// Describes one region of one level and slice. The region's z and depth are not read: callers
// issue one record per depth slice and pass it as the slice. The resulting region can be empty,
// which sparseTextureImpl tests before going on.
void fillSparseRecord(const SparseTextureGeometry& g, uint32_t slice, uint32_t level, const SparseRegion& region,
                      uint32_t mode, bool resetCounters, bool wholeTail, bool packedTail, Record* record)
{
    // A tail level with the whole-tail flag clear keeps the region as given.
    tarnCalcSparseInputs(g.pageSize, g.width, g.height, g.blockWidth, g.blockHeight, g.bytesPerElement(), g.levelCount,
                         g.firstPackedLevel, g.firstTailLevel, slice, level, g.powerOfTwoLevels, region.x, region.y,
                         region.width, region.height, record, wholeTail);
    // These fields are set after tarnCalcSparseInputs has filled the record from the geometry.
    record->mapMode = mode == kTarnSparseMappingModeMap;
    record->resetCounters = resetCounters;
    record->elementsPerRow = sparseElementsPerRow(g.bytesPerElement(), g.sampleCount);
    record->pageTableAddress = g.pageTableAddress;
    // Read again when a counter record tries to join a batch: a flagged record does not join one
    // that already has records.
    record->packedTailPastFirst = packedTail;
}

// Builds the 32-bit page-table entry for a heap page. The address is counted in 16 KiB units, so
// 0x10000 gives page number 4, and the low 14 bits are dropped: the address has to be a multiple
// of 16 KiB. Bits beyond the field's width are masked off.
uint32_t sparseHeapEntryValue(uint64_t heapAddress)
{
    using E = SparsePageTableEntryLayout;
    uint8_t entry[E::kSize] = {};
    const std::span<uint8_t> e(entry);
    sysRecordSet(e, E::pageNumber, (heapAddress >> kEntryPageLog2) & E::pageNumber.maxValue());
    sysRecordSet(e, E::mappedFlags, 3);
    uint32_t value;
    std::memcpy(&value, entry, 4);
    return value;
}

// Returns the GPU range of the entries a record covers. The page table is a parameter, not read
// from the record, because a move's destination record holds 0 there.
SparsePageTableRange sparsePageTableRange(const Record& record, uint64_t pageTableAddress)
{
    uint64_t start = 0, end = 0;
    get_sstt_gpu_va_region_offset(record, &start, &end);
    return {pageTableAddress + start, pageTableAddress + end};
}

// Tells how the entries of a copy within one page table overlap. With source entries at offsets
// 100 to 200, a destination at 150 to 250 starts inside the source and gives 1, one at 50 to 150
// ends inside it and gives 2, and one at 200 to 300 only touches it and gives 0. Equal ranges give
// 1.
uint8_t sparseCopyOverlapClass(const Record& s, const Record& d, bool samePageTable)
{
    if (!samePageTable || s.firstPage != d.firstPage) return 0;
    const auto w = static_cast<uint16_t>(s.regionWidth), h = static_cast<uint16_t>(s.regionHeight);
    const uint32_t s0 = get_pte_offset(s, 0, 0, 0), d0 = get_pte_offset(d, 0, 0, 0), s1 = get_pte_offset(s, w, h, 0);
    if (s0 <= d0 && d0 < s1) return 1;
    const uint32_t d1 = get_pte_offset(d, w, h, 0);
    return s0 < d1 && d1 <= s1 ? 2 : 0;
}

// Splits a run of tail pages, counted from the start of the tail, into one region per level. If
// level 3 has two pages and the packed level 4 has one, then first 1 and count 2 give page 1 of
// level 3 and page 0 of level 4.
std::vector<SparseTailPiece> sparseTailWalk(const SparseTextureGeometry& g, uint32_t first, uint32_t count)
{
    std::vector<SparseTailPiece> pieces;
    // Each of these zeros would break the arithmetic below: the last page would fall before the
    // first, the page division would have divisor 0, or levelCount - 1 would wrap.
    if (count == 0 || g.pageSize == 0 || g.levelCount == 0) return pieces;
    const SparsePageTableLayout layout = sparsePageTableLayout(g.pageSize, g.width, g.height, g.blockWidth,
                                                               g.blockHeight, g.bytesPerElement(), g.levelCount,
                                                               g.firstPackedLevel);
    // The sum is formed in 64 bits, so a run near the 32-bit limit does not wrap.
    const uint64_t last = uint64_t{first} + count - 1;
    // A texture with no packed level inside its range ends the walk at its last level.
    const uint32_t lastLevel = std::min(g.firstPackedLevel, g.levelCount - 1);
    uint64_t r = 0;
    for (uint32_t l = g.firstTailLevel; l <= lastLevel && r <= last; ++l) {
        // The cap keeps the shift below within 64 bits.
        const uint32_t bits = std::min(layout.levelWidthLog2(l) + layout.levelHeightLog2(l), 40u);
        // An unpacked level takes its element size times its power-of-two area: 4 bytes with 7 + 7
        // bits are 65536 bytes, four pages of 16 KiB. The packed level stands for the whole packed
        // tail.
        const uint64_t bytes = l < g.firstPackedLevel ? uint64_t{g.bytesPerElement()} << bits : g.tailBytes;
        const uint64_t pages = divCeil(bytes, g.pageSize);
        const uint64_t lo = std::max<uint64_t>(first, r), hi = std::min(last, r + pages - 1);
        // The test for zero pages comes first because r + pages - 1 wraps when both are 0.
        // Otherwise a level outside the requested run has lo above hi.
        if (pages && lo <= hi) {
            const auto offset = static_cast<uint32_t>(lo - r), n = static_cast<uint32_t>(hi - lo + 1);
            // The packed level's second page is the next x column of its entries; an earlier tail level's
            // tiles lie along the texture's longer dimension.
            const bool alongX = l == g.firstPackedLevel || g.width >= g.height;
            SparseTailPiece p;
            p.level = l;
            p.region = alongX ? SparseRegion{offset, 0, 0, n, 1, 1} : SparseRegion{0, offset, 0, 1, n, 1};
            pieces.push_back(p);
        }
        // Advances for levels before the run too, since page numbers count from the first tail
        // level.
        r += pages;
    }
    return pieces;
}

// Packs the texture's description for the indirect kernel. The operations themselves lie in a GPU
// buffer, so the records cannot be computed here and the kernel gets the geometry instead.
TarnSparseTextureIndirectInputs sparseIndirectInputs(const HAL300::Texture& t, uint32_t mode)
{
    using I = SparseTextureIndirectInputsLayout;
    const SparseTextureGeometry g = sparseTextureGeometry(t);
    TarnSparseTextureIndirectInputs in;
    in.set(I::pageSize, g.pageSize);
    in.set(I::width, g.width);
    in.set(I::height, g.height);
    in.set(I::depth, g.depth);
    in.set(I::blockWidth, g.blockWidth);
    in.set(I::blockHeight, g.blockHeight);
    in.set(I::bytesPerElement, g.bytesPerElement());
    in.set(I::levelCount, g.levelCount);
    in.set(I::firstPackedLevel, g.firstPackedLevel);
    in.set(I::firstTailLevel, g.firstTailLevel);
    // Taken from the texture's own tailSize, not from the tailBytes that the page-table layout
    // gave.
    in.set(I::tailBytes, static_cast<uint32_t>(t.tailSize(false, false)));
    in.set(I::mappingMode, mode);
    in.set(I::powerOfTwoLevels, g.powerOfTwoLevels ? 1 : 0);
    in.set(I::is3D, g.is3D ? 1 : 0);
    in.set(I::one, 1);
    in.set(I::pageQueueAddress, t.sparsePageQueueAddress);
    in.set(I::pageTableAddress, g.pageTableAddress);
    return in;
}

// The offset counts pages: with a heap at 0x100000 and 16 KiB pages, offset 3 gives 0x10C000.
// Unmapping needs no page and yields 0.
uint64_t sparseHeapMappingAddress(uint64_t heapAddress, uint64_t rangeOffset, uint32_t pageSize, uint32_t mode)
{
    return mode == kTarnSparseMappingModeUnmap ? 0 : heapAddress + rangeOffset * pageSize;
}

// Works out, without touching the context, which macroblocks of compression metadata go along with
// a move. An empty result means that there is nothing to transfer, which is not an error.
std::vector<SparseMetadataTransferPlan> planSparseMetadataTransfer(const SparseTextureOperation& op)
{
    using M = SparseMetadataTransferLayout;
    std::vector<SparseMetadataTransferPlan> plans;
    if (!op.texture || !op.destination) return plans;
    const HAL300::Texture& s = *op.texture;
    const HAL300::Texture& d = *op.destination;
    const CompressionMetadataGen2* dm = d.getCompressionMetadata();
    const CompressionMetadataGen2* sm = s.getCompressionMetadata();
    // The transfer reads the source's metadata: a source without any has nothing to give.
    if (!dm || !sm || !dm->metadataPlanes[0] || !sm->metadataPlanes[0]) return plans;
    // A level takes part only if both textures have metadata for it and both views include it.
    auto within = [&](uint32_t l) {
        return l < dm->compressedLevelCount && l < sm->compressedLevelCount && l < s.viewLevelCount &&
               l < d.viewLevelCount;
    };
    const MacroblockSize mb =
        CompressionMetadataGen2::getMacroBlockDimensions(d.plinth, d.plinthPlane, d.pixelFormat, d.format, d.hwLayout,
                                                         0, d.sampleCount);
    // The macroblock size is a divisor in all the steps below.
    if (mb.width == 0 || mb.height == 0) return plans;
    const SparseTextureGeometry dg = sparseTextureGeometry(d);
    const SparsePageTableLayout layout = sparsePageTableLayout(dg.pageSize, dg.width, dg.height, dg.blockWidth,
                                                               dg.blockHeight, dg.bytesPerElement(), dg.levelCount,
                                                               dg.firstPackedLevel);
    // Tile size in pixels: the layout holds log2 sizes in blocks, so 7 with a block width of 4
    // gives 128 x 4 = 512.
    const uint64_t tw = (uint64_t{1} << layout.tile.width) * dg.blockWidth;
    const uint64_t th = (uint64_t{1} << layout.tile.height) * dg.blockHeight;
    // The packed level stands for all levels after it too, so the loop then runs on to the end of
    // the view; any other level is transferred alone.
    const uint32_t last = op.level == dg.firstPackedLevel ? s.viewLevelCount : op.level + 1;
    // Project choice: a source on a compressed shared surface reports its compressed tile width; any other
    // source counts as narrow.
    const bool wide = s.plinth && PlinthGetCompressedTileWidthOfPlane(s.plinth, s.plinthPlane) == 32;
    for (uint32_t l = op.level; l < last; ++l) {
        // Every limit is an upper bound on the level, so once one level fails the later ones fail
        // as well.
        if (!within(l)) break;
        auto levelSize = [](uint32_t size, uint32_t shift) { return std::max(1u, shiftedSize(size, shift)); };
        const uint64_t sw = levelSize(s.width, l + s.baseLevel), sh = levelSize(s.height, l + s.baseLevel);
        const uint64_t dw = levelSize(d.width, l + d.baseLevel), dh = levelSize(d.height, l + d.baseLevel);
        // Starts round up and ends round down, so partly covered macroblocks are left out. With
        // tiles of 128 pixels and macroblocks of 16, tile 1 starts at 8 and ends at 16. If the
        // level is only 200 pixels wide, the end is the level's edge, 200 / 16 rounded up to 13.
        const uint64_t sx = divCeil(op.region.x * tw, mb.width), sy = divCeil(op.region.y * th, mb.height);
        const uint64_t dx = divCeil(op.destinationX * tw, mb.width), dy = divCeil(op.destinationY * th, mb.height);
        const uint64_t xr = (uint64_t{op.region.x} + op.region.width) * tw;
        const uint64_t yr = (uint64_t{op.region.y} + op.region.height) * th;
        // Only whole macroblocks move, except at the level's right and bottom edges.
        const uint64_t xe = xr >= sw ? divCeil(sw, mb.width) : xr / mb.width;
        const uint64_t ye = yr >= sh ? divCeil(sh, mb.height) : yr / mb.height;
        // A region that holds no whole macroblock has nothing to transfer at this level.
        if (xe <= sx || ye <= sy) continue;
        SparseMetadataTransferPlan p;
        p.level = l;
        p.record.set(M::sourceLevelWidth, divCeil(sw, mb.width));
        p.record.set(M::sourceLevelHeight, divCeil(sh, mb.height));
        p.record.set(M::destinationLevelWidth, divCeil(dw, mb.width));
        p.record.set(M::destinationLevelHeight, divCeil(dh, mb.height));
        p.record.set(M::sourceStartX, sx);
        p.record.set(M::sourceStartY, sy);
        p.record.set(M::destinationStartX, dx);
        p.record.set(M::destinationStartY, dy);
        p.record.set(M::wideCompressedTiles, wide ? 1 : 0);
        // Three or more samples double the width that decides the grid. A macroblock of 16 then
        // counts as 32 and takes four grid columns, so 5 macroblocks become 20 columns.
        const uint32_t effectiveWidth = mb.width * (d.sampleCount >= 3 ? 2 : 1);
        p.gridX = static_cast<uint32_t>((xe - sx) * (effectiveWidth == 32 ? 4 : 1));
        p.gridY = static_cast<uint32_t>(ye - sy);
        plans.push_back(p);
    }
    return plans;
}

// ---- the operations --------------------------------------------------------------------------------------

bool BlitDispatchContextGen2::bindSparseTexturePerSubDispatchResources(const SparseTextureOperation& op,
                                                                       bool pagesWritable, bool* poolGrew)
{
    // Enters the operation's resources in the command's list and makes room for its records. The
    // result reports the list alone: false means that at least one resource was refused, while
    // missing record room stops the process.
    HAL300::ContextCommon& c = *context;
    bool taken = true;
    auto add = [&](GantryKilnResource* r, uint32_t usage, bool api) {
        // Optional resources may be null: a texture without a linked heap has no page or queue
        // buffer, and most operations have no counters buffer.
        if (!r) return;
        // Only the resources the application passed in go to the API list as well; the heap's own
        // buffers do not.
        if (api && c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, r);
        if (GantryResourceListAddResource(c.resourceList, &r->_res, usage) < 0) taken = false;
    };
    if (op.resources) {
        add(op.resources[0], kUsageReadWrite, true);
        // Pages and queue are entered as writable for map, unmap and move, and as read-only for
        // counter and indirect operations.
        add(op.resources[1], pagesWritable ? kUsageReadWrite : kUsageRead, false);
        add(op.resources[2], pagesWritable ? kUsageReadWrite : kUsageRead, false);
    }
    // If both sides use the same resource array, it has already been entered above.
    if (op.destination && op.destinationResources && op.destinationResources != op.resources) {
        add(op.destinationResources[0], kUsageReadWrite, true);
        add(op.destinationResources[1], kUsageReadWrite, false);
        add(op.destinationResources[2], kUsageReadWrite, false);
    }
    add(op.countersBuffer, kUsageReadWrite, true);

    // Room for the record (and a move's destination record); a fresh buffer breaks the batch's run of
    // consecutive records.
    HAL300::DataBufferAllocator& allocator = c.dataBufferAllocator;
    // The limit is compared before and after the reservation; a change means that the pool moved
    // to another buffer. A pool that was not bound before does not count as grown, since there was
    // no run of records to break.
    const uint8_t* before = allocator.isBound(kRecordPool) ? allocator.state(kRecordPool).limit : nullptr;
    if (!allocator.reserve(kRecordPool, kRecordRoom, 1)) stopFor("record room");
    if (poolGrew) *poolGrew = before != nullptr && allocator.state(kRecordPool).limit != before;
    if (op.destination && !allocator.reserve(kDestinationRecordPool, kRecordRoom, 1)) stopFor("destination record room");
    return taken;
}

// Splits one operation into calls of sparseTextureImpl, one per level and depth slice. Operations
// without heap pages at the first tail level are widened to the whole tail; with heap pages the
// tail is walked page by page. Operations that cannot apply return without encoding anything.
void BlitDispatchContextGen2::sparseTexture(const SparseTextureOperation& op)
{
    if (!op.texture || op.texture->sparsePageSize == 0) return;
    sparseRangeTracker();
    const eTarnSparseTextureDispatchType type =
        sparseDispatchType(op.destination != nullptr, op.countersBuffer != nullptr || op.countersAddress != 0,
                           op.resetCounters, op.mode);
    // A move needs page tables on both sides.
    if (type == kTarnSparseDispatchMove && op.destination->sparsePageSize == 0) return;
    const SparseTextureGeometry g = sparseTextureGeometry(*op.texture);
    const uint32_t Lt = g.firstTailLevel, Lp = g.firstPackedLevel;
    // The tail is addressed through its first level.
    if (op.level > Lt || op.level >= g.levelCount) return;
    // Counter operations never run on the immediate path.
    if (op.heap && type == kTarnSparseDispatchAccessCounters) return;
    // An empty region touches no entry, except on the tail: without heap pages it is one unit, mapped,
    // unmapped, moved or counted whole whatever region the operation names.
    const bool wholeTail = op.level == Lt && !op.heap;
    if (!wholeTail && (op.region.width == 0 || op.region.height == 0 || (g.is3D && op.region.depth == 0))) return;

    // Counts heap pages across the calls, so each map takes up where the last one ended.
    uint64_t consumed = 0;
    // Each level's counters follow the previous level's in the counters buffer (its depth slices one
    // after the other from there).
    uint64_t levelCounters = 0, levelCounterBytes = 0;
    auto call = [&](SparseTextureOperation sub, uint32_t z, bool packed) {
        // With 16 KiB pages and 5 pages used, the next call starts 0x14000 bytes further on. Only
        // heap maps return a count; for the other operations the address stays put.
        sub.heapAddress = op.heapAddress + consumed * g.pageSize;
        if (op.countersAddress) sub.countersAddress = op.countersAddress + levelCounters;
        consumed += sparseTextureImpl(sub, type, z, packed);
        // sparseTextureImpl leaves the tile count of its record in lastSparseRecordTiles, or 0 if
        // the region was empty or no pass could be begun, so such calls take no counter space.
        levelCounterBytes += uint64_t{lastSparseRecordTiles} * 4;
    };

    if (op.heap && op.level == Lt) {
        const uint32_t depth = g.is3D ? op.region.depth : 1;
        for (uint32_t z = 0; z < depth; ++z) {
            SparseTextureOperation s = op;
            if (g.is3D) {
                // Depth slices of a 3D texture are passed as the slice index, so the region is
                // reduced to a single layer below.
                s.slice = op.region.z + z;
                s.destinationSlice = (op.destination ? op.destinationZ : 0) + z;
            }
            s.region.z = 0;
            s.region.depth = 1;
            // A move keeps its region as given; only maps and unmaps are divided among the tail
            // levels.
            if (type == kTarnSparseDispatchMove) {
                call(s, z, false);
                continue;
            }
            // On this path region.x and region.width are a page offset and a page count along the
            // tail, not coordinates in a level.
            for (const SparseTailPiece& piece : sparseTailWalk(g, op.region.x, op.region.width)) {
                SparseTextureOperation p = s;
                p.level = piece.level;
                p.destinationLevel = op.destinationLevel + piece.level - Lt;
                p.region = piece.region;
                call(p, z, false);
            }
        }
        return;
    }

    auto levelCalls = [&](uint32_t level, uint32_t destinationLevel, bool packed) {
        SparseTextureOperation s = op;
        s.level = level;
        s.destinationLevel = destinationLevel;
        // Textures that are not 3D use the slice the operation names and need one call.
        if (!g.is3D) {
            call(s, 0, packed);
            return;
        }
        // Tail levels cover every depth slice of the level; other levels the region's.
        const bool tail = level >= Lt;
        // For a depth of 16 with no level bias, tail level 2 has 4 slices. The operation's own z
        // range is ignored there, because the tail is handled as a unit.
        const uint32_t n = tail ? std::max(1u, shiftedSize(g.depth, level + g.levelBias)) : op.region.depth;
        for (uint32_t z = 0; z < n; ++z) {
            s.slice = tail ? z : op.region.z + z;
            s.destinationSlice = tail ? z : op.destinationZ + z;
            call(s, z, packed);
        }
    };
    auto nextLevel = [&] {
        // The offset moves on only after all slices of a level, because sparseTextureImpl adds the
        // slice's share itself. Two slices of 2 x 1 tiles take 16 bytes, so the next level's
        // counters start 16 bytes later.
        levelCounters += levelCounterBytes;
        levelCounterBytes = 0;
    };
    // The counter offset is advanced even when no further level follows, which has no effect then.
    levelCalls(op.level, op.destinationLevel, false);
    nextLevel();
    // An operation on the first tail level covers every level up to the packed one; each record gets
    // counters of its own.
    if (op.level == Lt && Lp < g.levelCount && op.level < Lp)
        for (uint32_t l = op.level + 1; l <= Lp; ++l) {
            // The destination level moves in step with the source level. The last argument marks
            // the record as a tail level past the first, which keeps its counters out of a batch
            // that already has records.
            levelCalls(l, op.destinationLevel + (l - op.level), true);
            nextLevel();
        }
}

// Encodes one level and slice: begins a pass if needed, binds resources, fills the record and then
// either dispatches it at once (heap pages) or hands it to the batch. Returns the heap pages used,
// which is nonzero only for a heap map. Each path closes the trace event it opened.
uint32_t BlitDispatchContextGen2::sparseTextureImpl(const SparseTextureOperation& op,
                                                    eTarnSparseTextureDispatchType type, uint32_t zIndex,
                                                    bool packedTail)
{
    HAL300::ContextCommon& c = *context;
    // Reset first, so an early return is not charged with the previous record's tiles.
    lastSparseRecordTiles = 0;
    blitTraceEvent(c, kTraceStart);
    if (computePassOpen() && (tracker.reads.count != 0 || tracker.writes.count != 0)) {
        // The pages the operation changes are not tracked by address: wait for the pass's blits.
        if (!BlitUSCBarrier::barrier(c.dataBufferAllocator, {})) stopFor("barrier");
        // The barrier has settled the tracked accesses, so the next operation does not wait for
        // them again.
        tracker.clear();
    }
    // Calls the base version with no flush, so a batch left open by the previous operation can
    // still take this one.
    if (!BlitDispatchContext::beginComputePassIfNeeded(nullptr, false)) {
        blitTraceEvent(c, kTraceEnd);
        return 0;
    }
    bool grew = false;
    // A refusal is only remembered here. The record has to be filled in first, because
    // sparseBatchStep copies it into a fresh pass for the retry.
    const bool accepted =
        bindSparseTexturePerSubDispatchResources(op, type != kTarnSparseDispatchAccessCounters, &grew);
    passUsesSparse = true;

    const SparseTextureGeometry g = sparseTextureGeometry(*op.texture);
    uint64_t address = 0;
    Record* record = newRecord(c.dataBufferAllocator, kRecordPool, &address);
    // Without heap pages a tail level is described whole; with them the given region counts.
    fillSparseRecord(g, op.slice, op.level, op.region, op.mode, op.resetCounters, !op.heap, packedTail, record);
    lastSparseRecordTiles = record->regionWidth * record->regionHeight;
    // The abandoned record stays in the pool. A batch already under way then finds the next record
    // not adjacent, so that record opens a new batch.
    if (lastSparseRecordTiles == 0) {
        // The region lies outside the level: no entry to change, no empty grid to dispatch.
        blitTraceEvent(c, kTraceEnd);
        return 0;
    }

    // A move's destination record, from the destination texture with the source region's size.
    Record* destination = nullptr;
    if (type == kTarnSparseDispatchMove) {
        const SparseTextureGeometry dg = sparseTextureGeometry(*op.destination);
        uint64_t destinationAddress = 0;
        destination = newRecord(c.dataBufferAllocator, kDestinationRecordPool, &destinationAddress);
        // The destination has a position of its own but takes the source's size, so both records
        // describe equally large requests.
        const SparseRegion r{op.destinationX, op.destinationY, 0, op.region.width, op.region.height, 1};
        fillSparseRecord(dg, op.destinationSlice, op.destinationLevel, r, op.mode, op.resetCounters, !op.heap, false,
                         destination);
        // The destination's page table is the source record's operation address, not the record's own.
        destination->pageTableAddress = 0;
        // The kernel reaches the destination record through this GPU address, so it has to be
        // replaced whenever the destination record is copied elsewhere.
        record->moveDestinationRecord = destinationAddress;
    }

    uint32_t consumed = 0;
    if (op.heap) {
        sparseUpdatePending = true;
        // Earlier batched operations are emitted before this one, which preserves the order of
        // changes to the page tables.
        dispatchCoalescedSparseTextureShaderBatch();
        switch (type) {
        case kTarnSparseDispatchMap:
            // The first tile gets this value, and the increment is the page size in 16 KiB units:
            // 1 for 16 KiB pages, 4 for 64 KiB pages.
            record->firstEntryValue = sparseHeapEntryValue(op.heapAddress);
            record->entryValueIncrement = g.pageSize >> kEntryPageLog2;
            // One heap page for each tile; the caller advances the heap address by this count.
            consumed = record->regionWidth * record->regionHeight;
            break;
        case kTarnSparseDispatchUnmap:
            break;
        case kTarnSparseDispatchMove:
            // Needs both records complete, and tells the dispatch whether the entries must pass
            // through threadgroup memory. Two textures with the same table address count as one
            // page table.
            record->overlapClass = sparseCopyOverlapClass(*record, *destination,
                                                          g.pageTableAddress == sparseTextureGeometry(*op.destination).pageTableAddress);
            record->firstTailLevel = op.level == g.firstTailLevel;
            break;
        default:
            blitTraceEvent(c, kTraceEnd);
            return 0;
        }
        if (!accepted) {
            // Project choice: a list that refuses the operation's resources marks the command skipped;
            // the command buffer is marked failed.
            skipCurrentCommand();
            markCommandBufferFailed("a sparse mapping operation");
            blitTraceEvent(c, kTraceEnd);
            return 0;
        }
        // Unlike the batched path, this one dispatches here, so the next piece finds no batch
        // open.
        dispatchSparseHeapRecord(*record, address);
        blitTraceEvent(c, kTraceEnd);
        return consumed;
    }

    // The meaning of operationAddress depends on the type: the counters' destination, the page
    // queue, or the destination's page table. It must be set before sparseBatchStep, whose join
    // rules read it.
    switch (type) {
    case kTarnSparseDispatchAccessCounters:
        // Depth slice z's counters follow those of the slices before it.
        record->operationAddress =
            op.countersAddress ? op.countersAddress + uint64_t{zIndex} * record->regionWidth * record->regionHeight * 4 : 0;
        break;
    case kTarnSparseDispatchMap:
    case kTarnSparseDispatchUnmap:
        // Maps and unmaps that use the same page queue carry equal addresses here and can
        // therefore share a batch.
        record->operationAddress = op.texture->sparsePageQueueAddress;
        break;
    case kTarnSparseDispatchMove:
        record->moveOrCopy = 1;
        record->operationAddress = op.destination->gpuAddress;
        break;
    default:
        blitTraceEvent(c, kTraceEnd);
        return 0;
    }
    // False means that the record joined no batch, so a move's metadata is not transferred either.
    if (!sparseBatchStep(op, type, record, address, destination, accepted, grew)) {
        blitTraceEvent(c, kTraceEnd);
        return 0;
    }
    if (type == kTarnSparseDispatchMove) transferSparseCompressionMetadata(op);
    blitTraceEvent(c, kTraceEnd);
    return 0;
}

void BlitDispatchContextGen2::sparseTextureIndirect(HAL300::Texture* texture, GantryKilnResource* const* resources,
                                                    GantryKilnResource* indirectBuffer, uint64_t indirectAddress,
                                                    uint32_t mode)
{
    using I = SparseTextureIndirectInputsLayout;
    using Driver = BlitSparseDriverTableLayout;
    // Returns before any trace event or pass is begun.
    if (!texture || texture->sparsePageSize == 0) return;
    HAL300::ContextCommon& c = *context;
    sparseRangeTracker();
    blitTraceEvent(c, kTraceStart);
    if (computePassOpen() && (tracker.reads.count != 0 || tracker.writes.count != 0)) {
        if (!BlitUSCBarrier::barrier(c.dataBufferAllocator, {})) stopFor("barrier");
        tracker.clear();
    }
    // The regions are known only to the GPU, so they cannot be checked against the open batch's
    // ranges; the batch is flushed before the indirect kernel.
    if (!beginComputePassIfNeeded(nullptr, true)) {
        blitTraceEvent(c, kTraceEnd);
        return;
    }
    sparseMappingMarker = 1;
    SparseTextureOperation op;
    op.texture = texture;
    op.resources = resources;
    // The first refusal leads to one more attempt in a fresh pass.
    if (!bindSparseTexturePerSubDispatchResources(op, false, nullptr)) {
        endPreviousBlitCommand(false);
        if (!beginComputePass(nullptr)) {
            blitTraceEvent(c, kTraceEnd);
            return;
        }
        sparseMappingMarker = 1;
        // A list that still refuses marks the command buffer failed (and, project choice, the command
        // skipped); the mapping is encoded.
        if (!bindSparseTexturePerSubDispatchResources(op, false, nullptr)) {
            skipCurrentCommand();
            markCommandBufferFailed("an indirect sparse mapping");
        }
    }
    if (indirectBuffer) {
        if (c.apiResourceList) KLNResourceListAddResource(c.apiResourceList, indirectBuffer);
        GantryResourceListAddResource(c.resourceList, &indirectBuffer->_res, kUsageRead);
    }
    // The kernel's record (pool 10, or the pool the data-buffer class puts in its place) and the texture's
    // description.
    uint64_t recordAddress = 0;
    // Only the GPU address is kept: the CPU hands over a zeroed record and writes nothing further
    // into it.
    newRecord(c.dataBufferAllocator, kDataBufferPoolComputeSaveArea, &recordAddress);
    // 512 is the size of the one threadgroup dispatched below, 32 x 16.
    HAL300::BlitComputeProgramVariant* program =
        findSparseProgram(static_cast<uint32_t>(BlitSparseKernel::IndirectMapping), 512);
    uint64_t inputsAddress = 0;
    uint8_t* inputs = c.dataBufferAllocator.allocate(kDestinationRecordPool, I::kSize, 8, &inputsAddress);
    if (!inputs) stopFor("indirect inputs");
    std::memcpy(inputs, sparseIndirectInputs(*texture, mode).bytes, I::kSize);
    // Without the kernel nothing is dispatched, but the records above have already been placed.
    if (program) {
        BlitComputeArgumentSlots arguments{};
        arguments[kSparseArgumentRecord] = recordAddress;
        arguments[kSparseArgumentSecond] = inputsAddress;
        arguments[kSparseArgumentThird] = indirectAddress;
        BlitComputeDriverSlots driver{};
        // The per-thread part grows with the program: 16 bytes per thread give 8192 + 4100 = 12292
        // bytes.
        const uint32_t memory = 512 * program->perThreadMemorySize + 4100;
        auto set = [&](const SysRecordField& f, uint64_t v) {
            sysRecordSet(std::span<uint8_t>(reinterpret_cast<uint8_t*>(driver.data()), Driver::kSize), f, v);
        };
        set(Driver::baseZ, 1);
        set(Driver::threadsX, 32);
        set(Driver::threadsY, 16);
        set(Driver::threadsZ, 1);
        set(Driver::gridX, 32);
        set(Driver::gridY, 16);
        set(Driver::gridZ, 1);
        set(Driver::threadgroupMemoryBytes, memory);
        if (!dispatchSparseProgram(*program, static_cast<uint32_t>(BlitSparseKernel::IndirectMapping), arguments, driver,
                                   memory))
            skipCurrentCommand();
    }
    // Set after the retry above, because ending a pass clears both flags. The pass then closes
    // with the updated state word.
    sparseUpdatePending = true;
    passUsesSparse = true;
    blitTraceEvent(c, kTraceEnd);
}

namespace {

constexpr uint32_t kUsageProgram = 0x80;

// Enters both textures' resources (read and write) and the transfer program's own; false when the list
// refused one of them.
bool enterMetadataTransferResources(GantryResourceList* list, const SparseTextureOperation& op,
                                    const HAL300::BlitComputeProgramVariant& program)
{
    // A refusal does not stop the loop; the remaining resources are still entered.
    bool taken = true;
    auto add = [&](const GantryKilnResource* r, uint32_t usage) {
        if (r && GantryResourceListAddResource(list, &r->_res, usage) < 0) taken = false;
    };
    // Each array, when given, must hold three entries; null entries are skipped.
    for (GantryKilnResource* const* resources : {op.resources, op.destinationResources})
        if (resources)
            for (int i = 0; i < 3; ++i) add(resources[i], kUsageReadWrite);
    if (const ProgramVariantESLState* state = blitProgramView(program, program.gatherDescription.get()).state)
        state->forEachUniqueResource([&](const GantryKilnResource* r) { add(r, kUsageProgram); });
    return taken;
}

}  // namespace

// Encodes the planned metadata copies of a move, one dispatch per level and depth slice. True
// covers the cases with nothing to do, too; false means that no fresh pass could be begun or that
// the resources were refused twice. sparseTextureImpl does not use the result.
bool BlitDispatchContextGen2::transferSparseCompressionMetadata(const SparseTextureOperation& op)
{
    using M = SparseMetadataTransferLayout;
    using Driver = BlitSparseDriverTableLayout;
    const std::vector<SparseMetadataTransferPlan> plans = planSparseMetadataTransfer(op);
    if (plans.empty()) return true;
    HAL300::ContextCommon& c = *context;
    BlitFastClearProgramKey key;
    key.value = BlitFastClearWord::kCompressionMetadataTransfer;
    HAL300::BlitComputeProgramVariant* program = c.device->_impl->findOrCreateBlitProgramVariant(key);
    if (!program) return true;
    bool accepted = enterMetadataTransferResources(c.resourceList, op, *program);
    const HAL300::Texture& source = *op.texture;
    const HAL300::Texture& destination = *op.destination;
    // Can be dereferenced because the plans are not empty: the planner returns none unless both
    // textures have a first metadata plane.
    const HAL300::Texture& sourceMetadata = *source.getCompressionMetadata()->metadataPlanes[0];
    const HAL300::Texture& destinationMetadata = *destination.getCompressionMetadata()->metadataPlanes[0];
    const uint32_t depth = sparseTextureGeometry(source).is3D ? std::max(1u, op.region.depth) : 1;
    // The level's record in pool 3 and room for its dispatches, one per depth slice.
    auto place = [&](const SparseMetadataTransferPlan& plan, uint64_t* address) {
        uint8_t* at = c.dataBufferAllocator.allocate(kDestinationRecordPool, M::kSize, 8, address);
        if (!at) stopFor("metadata transfer record");
        std::memcpy(at, plan.record.bytes, M::kSize);
        // Its dispatches place no barrier after them.
        for (uint32_t z = 0; z < depth; ++z) reserveSparseDispatch(*program, false);
    };
    for (const SparseMetadataTransferPlan& plan : plans) {
        uint64_t address = 0;
        place(plan, &address);
        // After a successful retry accepted stays true, so later levels go into the same pass
        // without another restart.
        if (!accepted) {
            // The command cannot take the resources: a fresh pass may, with the record and room of its own.
            endPreviousBlitCommand(false);
            if (!beginComputePass(nullptr)) return false;
            accepted = enterMetadataTransferResources(c.resourceList, op, *program);
            // The record and the reservation made above belong to the pass that was ended, so both
            // are made again and address now names the new copy.
            place(plan, &address);
            if (!accepted) {
                // As for the operation's own resources: the command buffer is marked failed and (project
                // choice) the command skipped.
                skipCurrentCommand();
                markCommandBufferFailed("a compression-metadata transfer");
                return false;
            }
        }
        // All slices of a level share one record; only the two metadata addresses differ from
        // slice to slice.
        for (uint32_t z = 0; z < depth; ++z) {
            BlitComputeArgumentSlots arguments{};
            arguments[kSparseArgumentRecord] = address;
            arguments[kSparseArgumentSecond] = destinationMetadata.getGPUVirtualAddress(
                op.destinationSlice, plan.level + destination.baseLevel, op.destinationZ + z, 0);
            arguments[kSparseArgumentThird] =
                sourceMetadata.getGPUVirtualAddress(op.slice, plan.level + source.baseLevel, op.region.z + z, 0);
            BlitComputeDriverSlots driver{};
            auto set = [&](const SysRecordField& f, uint64_t v) {
                sysRecordSet(std::span<uint8_t>(reinterpret_cast<uint8_t*>(driver.data()), Driver::kSize), f, v);
            };
            set(Driver::threadsX, 32);
            set(Driver::threadsY, 1);
            set(Driver::threadsZ, 1);
            set(Driver::gridX, plan.gridX);
            set(Driver::gridY, plan.gridY);
            set(Driver::gridZ, 1);
            // No threadgroup memory and no barrier, in line with the reservation, which left no
            // room for one.
            if (!dispatchSparseProgram(*program, BlitFastClearWord::kCompressionMetadataTransfer, arguments, driver, 0,
                                       false))
                skipCurrentCommand();
        }
    }
    return true;
}

// Picks the join rule for the type. False means that the open batch cannot take the record, and
// the caller then has to dispatch it and start another.
bool BlitDispatchContextGen2::tryCoalesce(eTarnSparseTextureDispatchType type, Record* record, uint64_t address,
                                          const Record* destination, bool* dispatchNow)
{
    switch (type) {
    case kTarnSparseDispatchAccessCounters:
        return tryCoalesceSparseTextureGetCounter(record, address);
    case kTarnSparseDispatchMap:
    case kTarnSparseDispatchUnmap:
        return tryCoalesceSparseTextureMapUnmap(record, address, type);
    case kTarnSparseDispatchMove:
        // A move cannot be checked for overlap without its destination record, so it is refused.
        return destination && tryCoalesceSparseTextureMoveMap(record, address, *destination, dispatchNow);
    default:
        return false;
    }
}

// Adds a record to the open batch or, if it does not fit, runs that batch and starts a new one
// with the record as its first. record and address are references because a retry in a fresh pass
// moves the record. False means that the record was not encoded.
bool BlitDispatchContextGen2::sparseBatchStep(const SparseTextureOperation& op, eTarnSparseTextureDispatchType type,
                                              Record*& record, uint64_t& address, Record* destination, bool accepted,
                                              bool poolGrew)
{
    SparseBatchState& b = sparseBatch;
    bool dispatchNow = false;
    // A batch passes only its first record's address and its count: its records are consecutive.
    const bool follows = b.count == 0 || address == b.firstRecordAddress + uint64_t{sizeof(Record)} * b.count;
    // tryCoalesce stands last because it changes the batch and its ranges; the tests before it
    // have no side effects.
    if (accepted && b.open() && !(poolGrew && b.count != 0) && follows &&
        tryCoalesce(type, record, address, destination, &dispatchNow)) {
        // Set for a move whose own source and destination entries overlap: the batch is emitted
        // before another record can join.
        if (dispatchNow) dispatchCoalescedSparseTextureShaderBatch();
        return true;
    }
    dispatchCoalescedSparseTextureShaderBatch();
    if (accepted) {
        // The record itself stays where it is: an empty batch accepts any address as its start.
        startSparseTextureCoalescedDispatch(type);
    } else {
        // The command cannot take the resources: a fresh pass may.
        endPreviousBlitCommand(false);
        if (!beginComputePass(nullptr)) return false;
        // Has to be set again, because ending the previous pass cleared it.
        passUsesSparse = true;
        startSparseTextureCoalescedDispatch(type);
        bool grew = false;
        const bool again = bindSparseTexturePerSubDispatchResources(op, type != kTarnSparseDispatchAccessCounters, &grew);
        HAL300::DataBufferAllocator& allocator = context->dataBufferAllocator;
        uint64_t fresh = 0;
        Record* copy = newRecord(allocator, kRecordPool, &fresh);
        // The copy keeps every field computed so far, among them the operation address, so the
        // record is not worked out a second time.
        std::memcpy(copy, record, sizeof(Record));
        if (destination) {
            uint64_t freshDestination = 0;
            Record* d = newRecord(allocator, kDestinationRecordPool, &freshDestination);
            std::memcpy(d, destination, sizeof(Record));
            // The copied record still names the old destination record; here it is pointed at the
            // new one.
            copy->moveDestinationRecord = freshDestination;
            destination = d;
        }
        // Later steps must use the new address: the batch takes it as the start of its run of
        // records.
        record = copy;
        address = fresh;
        if (!again) {
            // The command buffer is marked failed; project choice: the command is skipped as well.
            skipCurrentCommand();
            markCommandBufferFailed("a sparse mapping operation");
            return false;
        }
    }
    // Starting a batch closes it again when its program cannot be had.
    if (!b.open()) return false;
    // The result can be ignored: the batch was just started with this type and is empty, and each
    // join rule accepts the first record of such a batch.
    tryCoalesce(type, record, address, destination, &dispatchNow);
    if (dispatchNow) dispatchCoalescedSparseTextureShaderBatch();
    return true;
}

// ---- API arguments of the sparse operations (both encoders that offer them)

// The sparse texture behind an API resource: its core and its three resources. False, with the misuse
// reported under `method`, for a resource that is not a sparse texture.
bool sparseTextureOf(KLNResource* resource, const char* method, HAL300::Texture*& core,
                     GantryKilnResource* (&resources)[3])
{
    // A null resource fails the cast too and is reported in the same way.
    auto* t = dynamic_cast<TarnSorrelFamilyTexture*>(resource);
    if (!t || !t->impl() || t->impl()->sparsePageSize == 0) {
        KLNReportFailure(method, __LINE__, "%s", "The texture is not a sparse texture");
        return false;
    }
    // core and resources are written only once the texture has been accepted, so a failure leaves
    // the caller's values alone.
    core = t->impl();
    resources[0] = t;
    // The sparse heap's page and page-queue buffers, when the texture is linked to one.
    resources[1] = reinterpret_cast<TarnSorrelFamilyBuffer*>(core->sparsePagesResource);
    // This order, texture, pages, queue, is the one bindSparseTexturePerSubDispatchResources
    // expects. The last two may be null.
    resources[2] = reinterpret_cast<TarnSorrelFamilyBuffer*>(core->sparseQueueResource);
    return true;
}

// A region, level and slice within 32 bits; false, reported, otherwise.
bool sparseArguments(const KLNRegion& region, uint64_t level, uint64_t slice, const char* method,
                     SparseTextureOperation& op)
{
    // Checked in 64 bits before the narrowing below, which would otherwise turn 0x100000001 into
    // 1. On failure the operation's region, level and slice are untouched.
    const uint64_t values[] = {region.origin.x, region.origin.y, region.origin.z, region.size.width,
                               region.size.height, region.size.depth, level, slice};
    for (uint64_t v : values)
        if (v > UINT32_MAX) {
            KLNReportFailure(method, __LINE__, "%s", "The region, level or slice is out of range");
            return false;
        }
    op.region = {uint32_t(region.origin.x), uint32_t(region.origin.y), uint32_t(region.origin.z),
                 uint32_t(region.size.width), uint32_t(region.size.height), uint32_t(region.size.depth)};
    op.level = uint32_t(level);
    op.slice = uint32_t(slice);
    return true;
}

// Modes 0 and 1 are accepted. The value is checked at its full 64-bit width, before the caller
// narrows it.
bool sparseMode(uint64_t mode, const char* method)
{
    if (mode <= kTarnSparseMappingModeUnmap) return true;
    KLNReportFailure(method, __LINE__, "Invalid sparse mapping mode %llu", static_cast<unsigned long long>(mode));
    return false;
}

// The destination arrives described as an operation of its own. Only its position, level and slice
// are taken over; its region's size is ignored, as a move uses the source's. The resource array is
// kept by pointer and must outlive the operation.
void setSparseMoveDestination(SparseTextureOperation& op, const SparseTextureOperation& destination,
                              GantryKilnResource* const* destinationResources)
{
    op.destination = destination.texture;
    op.destinationResources = destinationResources;
    op.destinationX = destination.region.x;
    op.destinationY = destination.region.y;
    op.destinationZ = destination.region.z;
    op.destinationLevel = destination.level;
    op.destinationSlice = destination.slice;
}

// Checks the mode, then the texture, then the numbers, and stops at the first failure, which has
// then been reported. After a failure op may be partly filled and should not be encoded.
bool sparseRegionOperation(KLNResource* texture, uint64_t mode, const KLNRegion& region, uint64_t level, uint64_t slice,
                           const char* method, SparseTextureOperation& op, GantryKilnResource* (&resources)[3])
{
    if (!sparseMode(mode, method) || !sparseTextureOf(texture, method, op.texture, resources) ||
        !sparseArguments(region, level, slice, method, op))
        return false;
    // op points into the caller's array, so that array has to live until the operation has been
    // encoded.
    op.resources = resources;
    op.mode = static_cast<uint32_t>(mode);
    return true;
}


}  // namespace Tarn
