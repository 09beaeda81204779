// Sparse mapping: the dispatch type of an operation, the record words it fills, heap mappings (entry
// values, pages consumed, one dispatch each), 3D depth slices with their counters, the walk over a packed
// tail, the tail levels an operation on the first tail level covers, and overlapping heap copies. Expected
// values are worked by hand from the page-table geometry.
#include <gtest/gtest.h>

#include <functional>

#include "memory/tarna_heap.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"
#include "tests/blit/blit_sparse_fixture.h"

namespace {

using namespace Tarn;
using TarnTest::kSparseBase;
using TarnTest::kSparseR8;
using TarnTest::kSparseRGBA8;
using D = BlitSparseDriverTableLayout;

TEST(SparseMappingArithmetic, DispatchTypes)
{
    struct Row {
        bool destination, counters, reset;
        uint32_t mode;
        eTarnSparseTextureDispatchType type;
    };
    const Row rows[] = {
        {false, false, false, kTarnSparseMappingModeMap, kTarnSparseDispatchMap},
        {false, false, false, kTarnSparseMappingModeUnmap, kTarnSparseDispatchUnmap},
        {false, true, false, kTarnSparseMappingModeUnmap, kTarnSparseDispatchAccessCounters},
        {false, false, true, kTarnSparseMappingModeMap, kTarnSparseDispatchAccessCounters},
        {true, true, true, kTarnSparseMappingModeUnmap, kTarnSparseDispatchMove},
    };
    for (const Row& r : rows)
        EXPECT_EQ(sparseDispatchType(r.destination, r.counters, r.reset, r.mode), r.type)
            << r.destination << r.counters << r.reset << r.mode;
}

TEST(SparseMappingArithmetic, ElementsPerRowAndHeapEntryValues)
{
    struct Elements {
        uint32_t bytesPerBlock, samples;
        uint8_t elements;
    };
    // By bytes per element (a block with all its samples) and samples.
    const Elements elements[] = {{1, 1, 64}, {2, 1, 32}, {4, 1, 16}, {8, 1, 16}, {16, 1, 16}, {16, 4, 4}, {8, 2, 8}};
    for (const Elements& e : elements)
        EXPECT_EQ(sparseElementsPerRow(e.bytesPerBlock, e.samples), e.elements) << e.bytesPerBlock << " x " << e.samples;
    // A record of an RGBA8 texture with 2 samples: 8 bytes an element, so offset 52 holds max(64 / 8, 16 / 2)
    // = 8 and offset 53 the 8 bytes.
    SparseTextureGeometry twoSamples;
    twoSamples.pageSize = 65536;
    twoSamples.width = twoSamples.height = 1024;
    twoSamples.bytesPerBlock = 4;
    twoSamples.sampleCount = 2;
    twoSamples.levelCount = 1;
    twoSamples.firstTailLevel = twoSamples.firstPackedLevel = 1;
    TarnSparseTextureConstInputs record{};
    fillSparseRecord(twoSamples, 0, 0, {0, 0, 0, 1, 1, 1}, kTarnSparseMappingModeMap, false, true, false, &record);
    uint8_t raw[sizeof record];
    std::memcpy(raw, &record, sizeof record);
    EXPECT_EQ(raw[52], 8u);
    EXPECT_EQ(raw[53], 8u);

    struct Entry {
        uint64_t address;
        uint32_t value;
    };
    // The page number in 16 KiB units (29 bits), bits 30 and 31 set.
    const Entry entries[] = {
        {0x4000, 0xC0000001u},
        {0x200000000ull, 0xC0080000u},
        {0x123458000ull, 0xC0048D16u},
        {0x7FFFFFFC000ull, 0xDFFFFFFFu},
        {uint64_t{1} << 43, 0xC0000000u},  // page 2^29 does not fit: its bits above 28 are dropped
    };
    for (const Entry& e : entries) EXPECT_EQ(sparseHeapEntryValue(e.address), e.value) << std::hex << e.address;
}

class SparseMapping : public TarnTest::BlitSparseFixture {};

TEST_F(SparseMapping, TailWalkPiecesFollowThePagesOfEachTailLevel)
{
    // 4096 x 64 RGBA8, 64 KiB pages: level 0 is lower than a 128 x 128 tile, so it is the first tail level;
    // levels 0-2 take 16, 4 and 1 pages, level 3 is the packed level (22528 bytes, one page).
    auto wide = sparse(kSparseRGBA8, 4096, 64, 13, 65536);
    // Its transpose lays the same pages down the texture.
    auto tall = sparse(kSparseRGBA8, 64, 4096, 13, 65536);
    // 1 x 8192 bytes, 16 KiB pages: level 0 is both tail and packed level; the tail is 17152 bytes, two
    // pages, whose second page is the next x column of the tail's entries.
    auto strip = sparse(kSparseR8, 1, 8192, 14, 16384);
    ASSERT_TRUE(wide->valid && tall->valid && strip->valid);
    struct Case {
        const char* what;
        const HAL300::Texture* t;
        uint32_t first, count;
        std::vector<std::vector<uint32_t>> pieces;  // level, x, y, width, height
    };
    const Case cases[] = {
        {"x 2-4 inside level 0", wide.get(), 2, 3, {{0, 2, 0, 3, 1}}},
        {"x 15-21 across every level", wide.get(), 15, 7, {{0, 15, 0, 1, 1}, {1, 0, 0, 4, 1}, {2, 0, 0, 1, 1}, {3, 0, 0, 1, 1}}},
        {"x 30-31 past the tail", wide.get(), 30, 2, {}},
        {"x 2-4 of the tall texture", tall.get(), 2, 3, {{0, 0, 2, 1, 3}}},
        {"x 21: its packed level lies along x", tall.get(), 21, 1, {{3, 0, 0, 1, 1}}},
        {"two-page tail of a strip", strip.get(), 0, 2, {{0, 0, 0, 2, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<uint32_t>> got;
        for (const SparseTailPiece& p : sparseTailWalk(sparseTextureGeometry(*c.t), c.first, c.count))
            got.push_back({p.level, p.region.x, p.region.y, p.region.width, p.region.height});
        EXPECT_EQ(got, c.pieces);
    }
}

TEST_F(SparseMapping, AHeapMapConsumesItsTilesAndIsDispatchedAlone)
{
    // 1024 x 1024 RGBA8 with 64 KiB pages; a 512 x 512 x 4 3D texture (4 x 4 tiles, 256 entries a slice).
    auto flat = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    auto volume = sparse(kSparseRGBA8, 512, 512, 1, 65536, 4, kSparseBase + 0x1000000);
    ASSERT_TRUE(flat->valid && volume->valid);
    constexpr uint64_t H = 0x200000000ull;
    struct Case {
        const char* what;
        HAL300::Texture* t;
        SparseRegion region;
        // Per record: first page, entry value; grid.
        std::vector<std::vector<uint32_t>> records;
        uint32_t gridX, gridY;
    };
    const Case cases[] = {
        {"3 x 2 tiles", flat.get(), {1, 2, 0, 3, 2, 1}, {{0, 0xC0080000u}}, 3, 2},
        // The second depth slice is mapped 6 pages (24 units of 16 KiB) further into the heap.
        {"3D slices 1 and 2", volume.get(), {1, 2, 1, 3, 2, 2}, {{256, 0xC0080000u}, {512, 0xC0080018u}}, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        SparseTextureOperation op = operation(c.t, c.region);
        op.heap = true;
        op.heapAddress = H;
        gen2->sparseTexture(op);
        ASSERT_EQ(log.size(), c.records.size());
        for (size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(log[i].kind, uint32_t(BlitSparseKernel::HeapMappingSingle));
            EXPECT_EQ(driver(log[i], D::gridX), c.gridX);
            EXPECT_EQ(driver(log[i], D::gridY), c.gridY);
            EXPECT_EQ(driver(log[i], D::gridZ), 1u);
            EXPECT_EQ(driver(log[i], D::threadsX), c.gridX);
            EXPECT_EQ(log[i].threadgroupMemoryBytes, driver(log[i], D::threadgroupMemoryBytes));
            const TarnSparseTextureConstInputs r = records(log[i])[0];
            EXPECT_EQ(r.firstPage, c.records[i][0]);
            EXPECT_EQ(r.firstEntryValue, c.records[i][1]);
            EXPECT_EQ(r.entryValueIncrement, 4u);
            EXPECT_EQ(r.regionOriginX, c.region.x);
            EXPECT_EQ(r.regionWidth, c.region.width);
            EXPECT_EQ(r.operationAddress, 0u);
        }
        // Nothing is left open: no batch, the pending update is for the pass's end.
        EXPECT_FALSE(gen2->sparseBatch.open());
        EXPECT_TRUE(gen2->sparseUpdatePending);
        endPass();
        EXPECT_EQ(log.size(), c.records.size());
    }
}

TEST_F(SparseMapping, DepthSlicesOfA3DCounterReadHaveTheirOwnCounters)
{
    auto volume = sparse(kSparseRGBA8, 256, 256, 1, 65536, 8);
    ASSERT_TRUE(volume->valid);
    constexpr uint64_t C = 0x900000000ull;
    SparseTextureOperation op = operation(volume.get(), {0, 0, 4, 2, 1, 3});
    op.countersAddress = C + 0x40;
    gen2->sparseTexture(op);
    endPass();
    ASSERT_EQ(log.size(), 1u);
    const std::vector<TarnSparseTextureConstInputs> r = records(log[0]);
    ASSERT_EQ(r.size(), 3u);
    // Slices 4, 5 and 6; 2 x 1 counters of 4 bytes each.
    for (uint32_t z = 0; z < 3; ++z) {
        EXPECT_EQ(r[z].firstPage, 256 * (4 + z)) << z;
        EXPECT_EQ(r[z].operationAddress, C + 0x40 + 8 * z) << z;
        EXPECT_EQ(r[z].resetCounters, 0u);
        EXPECT_EQ(r[z].mapMode, 1u);
    }
    EXPECT_EQ(driver(log[0], D::gridX), 2u);
    EXPECT_EQ(driver(log[0], D::gridY), 1u);
}

TEST_F(SparseMapping, AnOperationOnTheFirstTailLevelCoversTheLevelsUpToThePackedOne)
{
    // 4096 x 64 RGBA8: tail level 0, packed level 3; levels 0-3 start at entries 0, 16, 20 and 21.
    auto t = sparse(kSparseRGBA8, 4096, 64, 13, 65536);
    ASSERT_TRUE(t->valid);
    struct Expected {
        uint32_t firstPage, width, packed;
    };
    const std::vector<Expected> levels = {{0, 16, 0}, {16, 4, 1}, {20, 1, 1}, {21, 1, 1}};

    // A level past the first tail level is addressed through it: nothing.
    gen2->sparseTexture(operation(t.get(), {0, 0, 0, 1, 1, 1}, 1));
    endPass();
    EXPECT_TRUE(log.empty());

    // A map: its records' entries follow one another, so they are one batch. The tail is one unit: a map
    // naming an empty region of it maps it whole as well.
    std::vector<TarnSparseTextureConstInputs> r;
    for (const SparseRegion region : {SparseRegion{0, 0, 0, 1, 1, 1}, SparseRegion{0, 0, 0, 0, 0, 1}}) {
        SCOPED_TRACE(region.width);
        log.clear();
        gen2->sparseTexture(operation(t.get(), region, 0));
        endPass();
        ASSERT_EQ(log.size(), 1u);
        r = records(log[0]);
        ASSERT_EQ(r.size(), levels.size());
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].firstPage, levels[i].firstPage) << i;
            EXPECT_EQ(r[i].regionWidth, levels[i].width) << i;
            EXPECT_EQ(r[i].packedTailPastFirst, levels[i].packed) << i;
        }
        EXPECT_EQ(gpuWord32(r[0].batchPageCount + 4), 22u);
    }

    // A counter read: each level's counters follow the previous level's, and a packed record never joins.
    log.clear();
    constexpr uint64_t C = 0x900000000ull;
    SparseTextureOperation counters = operation(t.get(), {0, 0, 0, 1, 1, 1}, 0);
    counters.countersAddress = C;
    gen2->sparseTexture(counters);
    endPass();
    ASSERT_EQ(log.size(), levels.size());
    const uint64_t at[] = {C, C + 64, C + 80, C + 84};
    for (size_t i = 0; i < log.size(); ++i) {
        r = records(log[i]);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].operationAddress, at[i]) << i;
        EXPECT_EQ(r[0].packedTailPastFirst, levels[i].packed) << i;
    }
}

TEST_F(SparseMapping, AHeapMapOfATwoPageTailMapsBothOfItsEntries)
{
    // 1 x 8192 bytes, 16 KiB pages: the tail's two pages are entries (0, 0) and (1, 0) of its record.
    auto strip = sparse(kSparseR8, 1, 8192, 14, 16384);
    ASSERT_TRUE(strip->valid);
    SparseTextureOperation op = operation(strip.get(), {0, 0, 0, 2, 1, 1});
    op.heap = true;
    op.heapAddress = 0x200000000ull;
    gen2->sparseTexture(op);
    ASSERT_EQ(log.size(), 1u);
    const TarnSparseTextureConstInputs r = records(log[0])[0];
    EXPECT_EQ(r.regionWidth, 2u);
    EXPECT_EQ(r.regionHeight, 1u);
    EXPECT_EQ(r.widthInTilesLog2, 1u);
    EXPECT_NE(get_pte_offset(r, 1, 0, 0), get_pte_offset(r, 0, 0, 0));
    EXPECT_EQ(get_pte_offset(r, 1, 0, 0), get_pte_offset(r, 0, 0, 0) + 1);
    EXPECT_EQ(driver(log[0], D::gridX), 2u);
    EXPECT_EQ(driver(log[0], D::gridY), 1u);
}

TEST_F(SparseMapping, OverlapClassesOfAHeapCopyWithinOneTexture)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    auto other = sparse(kSparseRGBA8, 1024, 1024, 11, 65536, 1, kSparseBase + 0x1000000);
    ASSERT_TRUE(t->valid && other->valid);
    const SparseTextureGeometry g = sparseTextureGeometry(*t);
    struct Case {
        const char* what;
        const HAL300::Texture* destination;
        SparseRegion source;
        uint32_t x, y;
        uint8_t overlap;
    };
    // Source (0, 0) 2 x 2: entries 0 up to (2, 2) = 12. Source (2, 0) 2 x 2: entries 4 up to (4, 2) = 24.
    const Case cases[] = {
        {"destination starts inside", t.get(), {0, 0, 0, 2, 2, 1}, 1, 0, 1},
        {"destination ends inside", t.get(), {2, 0, 0, 2, 2, 1}, 0, 0, 2},
        {"apart", t.get(), {2, 0, 0, 2, 2, 1}, 4, 4, 0},
        {"another page table", other.get(), {0, 0, 0, 2, 2, 1}, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TarnSparseTextureConstInputs s{}, d{};
        fillSparseRecord(g, 0, 0, c.source, 0, false, false, false, &s);
        const SparseRegion at{c.x, c.y, 0, c.source.width, c.source.height, 1};
        const SparseTextureGeometry dg = sparseTextureGeometry(*c.destination);
        fillSparseRecord(dg, 0, 0, at, 0, false, false, false, &d);
        EXPECT_EQ(sparseCopyOverlapClass(s, d, g.pageTableAddress == dg.pageTableAddress), c.overlap);
    }

    // Overlap class 1 runs as one 32 x 32 threadgroup with 4 KiB more threadgroup memory.
    SparseTextureOperation copy = operation(t.get(), {0, 0, 0, 2, 2, 1});
    copy.destination = t.get();
    copy.destinationX = 1;
    copy.heap = true;
    gen2->sparseTexture(copy);
    ASSERT_EQ(log.size(), 1u);
    const auto& e = log[0];
    EXPECT_EQ(e.kind, uint32_t(BlitSparseKernel::HeapMappingSingle));
    EXPECT_EQ(driver(e, D::gridX), 32u);
    EXPECT_EQ(driver(e, D::gridY), 32u);
    EXPECT_EQ(driver(e, D::threadsX), 2u);
    EXPECT_EQ(driver(e, D::threadsY), 2u);
    EXPECT_EQ(driver(e, D::overlapThreadgroupMemoryBytes), driver(e, D::threadgroupMemoryBytes));
    EXPECT_EQ(e.threadgroupMemoryBytes, driver(e, D::threadgroupMemoryBytes) + 4096);
    const TarnSparseTextureConstInputs r = records(e)[0];
    EXPECT_EQ(r.overlapClass, 1u);
    EXPECT_EQ(r.firstTailLevel, 0u);
    EXPECT_NE(r.moveDestinationRecord, 0u);
}

TEST_F(SparseMapping, AMoveBetweenCompressedTexturesTransfersTheWholeMacroblocksItMoved)
{
    auto compressed = [&](uint64_t gpu) {
        TextureGen4Params p = TarnTest::texture2D(kSparseRGBA8, 256, 256, 2);
        p.requestedOrder = kTarnMemoryOrderTwiddled;
        p.sparsePageSize = 65536;
        p.usage = KLNTextureUsageShaderRead;
        p.compressionSettings = TarnTextureCompressionSettings::make(0, 5, 7, 0);
        auto t = make(p);
        t->gpuAddress = gpu;
        return t;
    };
    auto source = compressed(kSparseBase), destination = compressed(kSparseBase + 0x1000000);
    auto plain = sparse(kSparseRGBA8, 256, 256, 2, 65536, 1, kSparseBase + 0x2000000);
    ASSERT_TRUE(source->hasCompressionMetadata() && destination->hasCompressionMetadata());
    ASSERT_FALSE(plain->hasCompressionMetadata());
    const MacroblockSize mb = CompressionMetadataGen2::getMacroBlockDimensions(
        nullptr, 0, destination->pixelFormat, destination->format, destination->hwLayout, 0, 1);
    ASSERT_EQ(mb.width, 16u);
    ASSERT_EQ(mb.height, 16u);

    // Tile (1, 0) of 128 x 128 texels moved to (0, 1): source macroblocks x 8 up to the level's right edge
    // (16), y 0 up to 8; the destination's start (0, 8).
    using M = SparseMetadataTransferLayout;
    struct Case {
        const char* what;
        HAL300::Texture *from, *to;
        std::vector<uint64_t> record;  // the nine fields; empty: no transfer
        uint32_t gridX, gridY;
    };
    const Case cases[] = {
        {"both compressed", source.get(), destination.get(), {16, 16, 16, 16, 8, 0, 0, 8, 0}, 8, 8},
        {"the source has no metadata to read", plain.get(), destination.get(), {}, 0, 0},
        {"the destination has none to write", source.get(), plain.get(), {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        SparseTextureOperation move = operation(c.from, {1, 0, 0, 1, 1, 1});
        move.destination = c.to;
        move.destinationY = 1;
        gen2->sparseTexture(move);
        // The move stays in its batch; the transfer runs at once.
        const size_t transfers = c.record.empty() ? 0 : 1;
        ASSERT_EQ(log.size(), transfers);
        if (transfers) {
            const auto& e = log[0];
            EXPECT_EQ(e.kind, BlitFastClearWord::kCompressionMetadataTransfer);
            EXPECT_EQ(e.threadgroupMemoryBytes, 0u);
            EXPECT_EQ(driver(e, D::threadsX), 32u);
            EXPECT_EQ(driver(e, D::threadsY), 1u);
            EXPECT_EQ(driver(e, D::gridX), c.gridX);
            EXPECT_EQ(driver(e, D::gridY), c.gridY);
            EXPECT_EQ(driver(e, D::gridZ), 1u);
            const auto* r = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(e.arguments[kSparseArgumentRecord]));
            ASSERT_TRUE(r);
            const std::span<const uint8_t> bytes(r, M::kSize);
            const SysRecordField* fields[] = {&M::sourceLevelWidth, &M::sourceLevelHeight, &M::destinationLevelWidth,
                                              &M::destinationLevelHeight, &M::sourceStartX, &M::sourceStartY,
                                              &M::destinationStartX, &M::destinationStartY, &M::wideCompressedTiles};
            for (size_t i = 0; i < std::size(fields); ++i)
                EXPECT_EQ(sysRecordGet(bytes, *fields[i]).value_or(~0ull), c.record[i]) << fields[i]->name;
            EXPECT_EQ(e.arguments[kSparseArgumentSecond],
                      destination->getCompressionMetadata()->metadataPlanes[0]->getGPUVirtualAddress(0, 0, 0, 0));
            EXPECT_EQ(e.arguments[kSparseArgumentThird],
                      source->getCompressionMetadata()->metadataPlanes[0]->getGPUVirtualAddress(0, 0, 0, 0));
        }
        endPass();
        ASSERT_EQ(log.size(), transfers + 1);
        EXPECT_EQ(log.back().kind, uint32_t(BlitSparseKernel::CoalescedMappingBatch));
    }
}

// A list that refuses the metadata transfer's resources (both textures' and the program's) gets them
// again in a fresh pass, with the record copied there; refused again, the command is skipped and
// nothing is transferred.
TEST_F(SparseMapping, AMetadataTransferThatTheListRefusesRestartsThePassOnceThenSkipsIt)
{
    auto compressed = [&](uint64_t gpu) {
        TextureGen4Params p = TarnTest::texture2D(kSparseRGBA8, 256, 256, 2);
        p.requestedOrder = kTarnMemoryOrderTwiddled;
        p.sparsePageSize = 65536;
        p.usage = KLNTextureUsageShaderRead;
        p.compressionSettings = TarnTextureCompressionSettings::make(0, 5, 7, 0);
        auto t = make(p);
        t->gpuAddress = gpu;
        return t;
    };
    auto source = compressed(kSparseBase), destination = compressed(kSparseBase + 0x1000000);
    ASSERT_TRUE(source->hasCompressionMetadata() && destination->hasCompressionMetadata());
    Ref<TarnSorrelFamilyBuffer> pages = newBuffer(), queue = newBuffer();
    GantryKilnResource* resources[3] = {pages.get(), queue.get(), nullptr};
    using M = SparseMetadataTransferLayout;
    struct Case {
        const char* what;
        int refusals;
        bool transferred;
        uint32_t skip;
    };
    // Refused throughout first: the list keeps nothing of it, so the second case's resources are new too.
    const Case cases[] = {{"refused again: skipped", 1000, false, 1}, {"refused once: a fresh pass takes it", 1, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        int left = c.refusals;
        GantryResourceList* list = BlitDispatchFixture::context->resourceList;
        list->refuse = [&](const GantryAllocationRecord* r, uint32_t) {
            return (r == &pages->_res || r == &queue->_res) && left-- > 0;
        };
        SparseTextureOperation move = operation(source.get(), {1, 0, 0, 1, 1, 1});
        move.destination = destination.get();
        move.destinationY = 1;
        move.resources = resources;
        ASSERT_TRUE(gen2->beginComputePassIfNeeded(nullptr, false));
        TarnStreamHardwareCommandRec* first = BlitDispatchFixture::context->currentCommand();
        EXPECT_EQ(gen2->transferSparseCompressionMetadata(move), c.transferred);
        list->refuse = nullptr;
        TarnStreamHardwareCommandRec* rec = BlitDispatchFixture::context->currentCommand();
        ASSERT_TRUE(rec);
        EXPECT_NE(rec, first) << "a fresh command after the refusal";
        EXPECT_EQ(rec->get(DockyardDriverCommandLayout::skip), c.skip);
        // The transfer left out fails the command buffer (the first refusal's error stays).
        EXPECT_NE(cb->error(), nullptr);
        ASSERT_EQ(log.size(), c.transferred ? 1u : 0u);
        if (c.transferred) {
            // The record, in the fresh pass's reservation: source x from macroblock 8, destination y 8.
            EXPECT_EQ(log[0].kind, BlitFastClearWord::kCompressionMetadataTransfer);
            const auto* r = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(log[0].arguments[kSparseArgumentRecord]));
            ASSERT_TRUE(r);
            EXPECT_EQ(sysRecordGet(std::span<const uint8_t>(r, M::kSize), M::sourceStartX), 8u);
            EXPECT_EQ(sysRecordGet(std::span<const uint8_t>(r, M::kSize), M::destinationStartY), 8u);
        }
        endPass();
    }
}

TEST_F(SparseMapping, AnIndirectMappingDescribesTheTextureAndRunsOneFixedGrid)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    auto volume = sparse(kSparseRGBA8, 256, 256, 1, 65536, 8, kSparseBase + 0x1000000);
    ASSERT_TRUE(t->valid && volume->valid);
    using I = SparseTextureIndirectInputsLayout;
    struct Field {
        const SysRecordField& f;
        uint64_t flat, deep;
    };
    // Levels 4 to 10 of the 1024 x 1024 texture are packed into one 64 KiB page (22144 bytes of it); the 3D
    // texture has one level, so both rules give 1, and its single level of 8 slices fills 8 pages.
    const Field fields[] = {
        {I::pageSize, 65536, 65536},    {I::width, 1024, 256},         {I::height, 1024, 256},
        {I::depth, 1, 8},               {I::blockWidth, 1, 1},         {I::blockHeight, 1, 1},
        {I::bytesPerElement, 4, 4},     {I::levelCount, 11, 1},        {I::firstPackedLevel, 4, 1},
        {I::firstTailLevel, 4, 1},      {I::tailBytes, 65536, 0},      {I::mappingMode, 1, 1},
        {I::powerOfTwoLevels, 1, 1},    {I::is3D, 0, 1},               {I::one, 1, 1},
        {I::pageQueueAddress, TarnTest::kSparseQueue, TarnTest::kSparseQueue},
        {I::pageTableAddress, kSparseBase, kSparseBase + 0x1000000},
    };
    const TarnSparseTextureIndirectInputs flat = sparseIndirectInputs(*t, 1), deep = sparseIndirectInputs(*volume, 1);
    for (const Field& f : fields) {
        EXPECT_EQ(flat.get(f.f), f.flat) << f.f.name;
        EXPECT_EQ(deep.get(f.f), f.deep) << f.f.name;
    }

    constexpr uint64_t kIndirect = 0x880000040ull;
    gen2->sparseTextureIndirect(t.get(), nullptr, nullptr, kIndirect, kTarnSparseMappingModeMap);
    ASSERT_EQ(log.size(), 1u);
    const auto& e = log[0];
    EXPECT_EQ(e.kind, uint32_t(BlitSparseKernel::IndirectMapping));
    EXPECT_EQ(e.arguments[kSparseArgumentThird], kIndirect);
    const auto* inputs = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(e.arguments[kSparseArgumentSecond]));
    ASSERT_TRUE(inputs);
    EXPECT_EQ(TarnTest::word32(inputs + 44), 0u);  // the mapping mode: map
    EXPECT_EQ(TarnTest::word64(inputs + 72), kSparseBase);
    EXPECT_EQ(driver(e, D::threadsX), 32u);
    EXPECT_EQ(driver(e, D::threadsY), 16u);
    EXPECT_EQ(driver(e, D::gridX), 32u);
    EXPECT_EQ(driver(e, D::gridY), 16u);
    EXPECT_EQ(driver(e, D::gridZ), 1u);
    EXPECT_EQ(driver(e, D::baseZ), 1u);
    // 4100 bytes beside 512 threads' own threadgroup memory.
    EXPECT_EQ(e.threadgroupMemoryBytes % 512, 4100u % 512);
    EXPECT_EQ(driver(e, D::threadgroupMemoryBytes), e.threadgroupMemoryBytes);
    EXPECT_TRUE(gen2->sparseUpdatePending);
    EXPECT_TRUE(gen2->passUsesSparse);
}

TEST(SparseMappingArithmetic, HeapMappingAddresses)
{
    struct Row {
        uint64_t heap, rangeOffset;
        uint32_t page, mode;
        uint64_t address;
    };
    const Row rows[] = {
        {0x200000000ull, 3, 16384, kTarnSparseMappingModeMap, 0x20000C000ull},
        {0x200000000ull, 0, 65536, kTarnSparseMappingModeMap, 0x200000000ull},
        {0x200000000ull, 5, 65536, kTarnSparseMappingModeMap, 0x200050000ull},
        {0x200000000ull, 3, 16384, kTarnSparseMappingModeUnmap, 0},
    };
    for (const Row& r : rows)
        EXPECT_EQ(sparseHeapMappingAddress(r.heap, r.rangeOffset, r.page, r.mode), r.address) << r.rangeOffset;
}

TEST_F(SparseMapping, WhatEncodesNothing)
{
    auto t = sparse(kSparseRGBA8, 1024, 1024, 11, 65536);
    auto plain = sparse(kSparseRGBA8, 1024, 1024, 11, 0);
    ASSERT_TRUE(t->valid && plain->valid);
    struct Case {
        const char* what;
        SparseTextureOperation op;
    };
    SparseTextureOperation heapCounters = operation(t.get(), {0, 0, 0, 1, 1, 1});
    heapCounters.heap = true;
    heapCounters.resetCounters = true;
    SparseTextureOperation moveToPlain = operation(t.get(), {0, 0, 0, 1, 1, 1});
    moveToPlain.destination = plain.get();
    const Case cases[] = {
        {"a level past the level count", operation(t.get(), {0, 0, 0, 1, 1, 1}, 11)},
        {"a level past the first tail level", operation(t.get(), {0, 0, 0, 1, 1, 1}, 5)},
        {"a texture that is not sparse", operation(plain.get(), {0, 0, 0, 1, 1, 1})},
        {"counters on the immediate path", heapCounters},
        {"a move into a texture that is not sparse", moveToPlain},
        {"no texture", operation(nullptr, {0, 0, 0, 1, 1, 1})},
        {"an empty region", operation(t.get(), {0, 0, 0, 0, 1, 1})},
    };
    for (const Case& c : cases) {
        gen2->sparseTexture(c.op);
        endPass();
        EXPECT_TRUE(log.empty()) << c.what;
        EXPECT_FALSE(gen2->computePassOpen()) << c.what;
    }
    // A region outside the level's 8 x 8 tiles, and a counter read there: a pass, but no record dispatched.
    SparseTextureOperation outside = operation(t.get(), {8, 0, 0, 2, 2, 1});
    gen2->sparseTexture(outside);
    outside.countersAddress = 0x900000000ull;
    gen2->sparseTexture(outside);
    endPass();
    EXPECT_TRUE(log.empty());
}

}  // namespace

// ---- the blit encoder's sparse methods

namespace {

class SparseMappingEncoder : public TarnTest::SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        KLNClearReportedFailures();
        TarnTest::SparseHeapTexture made = TarnTest::makeSparseHeapTexture(device.get());
        heap = made.heap;
        texture = made.texture;
        ASSERT_TRUE(heap && texture);
        ASSERT_TRUE(texture->impl()->hasCompressionMetadata());
        cb = newCommandBuffer();
        encoder = cb->blitCommandEncoder();
        blit = static_cast<TarnSorrelFamilyBlitContext*>(encoder.get());
        blit->dispatchContext()->sparseDispatchLog = &log;
    }
    void TearDown() override
    {
        encoder = nullptr;
        cb = nullptr;
        texture = nullptr;
        heap = nullptr;
        SubmissionTest::TearDown();
    }

    Ref<TarnSorrelFamilySparseHeap> heap;
    Ref<TarnSorrelFamilyTexture> texture;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNBlitCommandEncoder> encoder;
    TarnSorrelFamilyBlitContext* blit = nullptr;
    std::vector<BlitDispatchContext::SparseDispatchLogEntry> log;
};

TEST_F(SparseMappingEncoder, MappingsMovesAndCountersReachTheBatchesWithTheHeapsQueueAndTheCountersBuffer)
{
    // 256 x 256 RGBA8 with 16 KiB pages: 64 x 64 tiles, 4 x 4 of them.
    const KLNRegion regions[] = {{{0, 0, 0}, {2, 2, 1}}, {{2, 2, 0}, {2, 2, 1}}};
    const uint64_t levels[] = {0, 0}, slices[] = {0, 0};
    blit->updateTextureMappings_mode_regions_mipLevels_slices_numRegions(texture.get(), 0, regions, levels, slices, 2);
    Ref<TarnSorrelFamilyBuffer> counters = newBuffer();
    blit->getTextureAccessCounters_region_mipLevel_slice_resetCounters_countersBuffer_countersBufferOffset(
        texture.get(), {{0, 0, 0}, {2, 1, 1}}, 0, 0, true, counters.get(), 64);
    blit->resetTextureAccessCounters_region_mipLevel_slice(texture.get(), {{3, 3, 0}, {1, 1, 1}}, 0, 0);
    encoder->updateTextureMapping_mode_region_mipLevel_slice(texture.get(), 1, {{0, 0, 0}, {1, 1, 1}}, 0, 0);
    blit->moveTextureMappingsFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        texture.get(), 0, 0, {0, 0, 0}, {1, 1, 1}, texture.get(), 0, 0, {3, 0, 0});
    encoder->endEncoding();
    // The encoder's last pass closes when the command buffer commits.
    commitAndTake(cb.get());
    EXPECT_TRUE(TarnTest::reportedMessages().empty());
    // Map batch of 2; counter batch of 2 (their counters apart: one reads, one only resets); the unmap;
    // the metadata transfer of the move (the texture is compressed), which runs at once, and the move.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[3].kind, BlitFastClearWord::kCompressionMetadataTransfer);
    using K = BlitSparseKernel;
    EXPECT_EQ(log[0].kind, uint32_t(K::CoalescedMappingBatch));
    EXPECT_EQ(log[1].kind, uint32_t(K::AccessCounterBatch));
    EXPECT_EQ(log[2].kind, uint32_t(K::CoalescedMappingBatch));
    const std::vector<TarnSparseTextureConstInputs> maps = TarnTest::sparseRecords(log[0]);
    ASSERT_EQ(maps.size(), 2u);
    for (const auto& r : maps) {
        EXPECT_EQ(r.operationAddress, heap->sparsePageQueueAddress());
        EXPECT_EQ(r.pageTableAddress, texture->impl()->gpuAddress);
        EXPECT_EQ(r.mapMode, 1u);
    }
    const std::vector<TarnSparseTextureConstInputs> reads = TarnTest::sparseRecords(log[1]);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].operationAddress, counters->gpuAddress() + 64);
    EXPECT_EQ(reads[0].resetCounters, 1u);
    EXPECT_EQ(reads[1].operationAddress, 0u);
    EXPECT_EQ(reads[1].resetCounters, 1u);
    EXPECT_EQ(TarnTest::sparseRecords(log[2])[0].mapMode, 0u);
    const TarnSparseTextureConstInputs move = TarnTest::sparseRecords(log[4])[0];
    EXPECT_EQ(move.moveOrCopy, 1u);
    EXPECT_EQ(move.operationAddress, texture->impl()->gpuAddress);
    TarnSparseTextureConstInputs d{};
    std::memcpy(&d, GantryGPUMemoryTranslate(move.moveDestinationRecord), sizeof d);
    EXPECT_EQ(d.regionOriginX, 3u);
    EXPECT_EQ(d.regionWidth, 1u);
}

TEST_F(SparseMappingEncoder, MisuseIsReportedAndEncodesNothing)
{
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"mode 2", [&] { encoder->updateTextureMapping_mode_region_mipLevel_slice(texture.get(), 2, {{0, 0, 0}, {1, 1, 1}}, 0, 0); },
         "Invalid sparse mapping mode 2"},
        {"a buffer", [&] { encoder->updateTextureMapping_mode_region_mipLevel_slice(buffer.get(), 0, {{0, 0, 0}, {1, 1, 1}}, 0, 0); },
         "The texture is not a sparse texture"},
        {"a level beyond 32 bits",
         [&] { encoder->updateTextureMapping_mode_region_mipLevel_slice(texture.get(), 0, {{0, 0, 0}, {1, 1, 1}}, uint64_t{1} << 32, 0); },
         "The region, level or slice is out of range"},
        {"regions missing",
         [&] { blit->updateTextureMappings_mode_regions_mipLevels_slices_numRegions(texture.get(), 0, nullptr, nullptr, nullptr, 3); },
         "The regions, levels and slices must be given"},
        {"a move into a buffer",
         [&] {
             blit->moveTextureMappingsFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
                 texture.get(), 0, 0, {0, 0, 0}, {1, 1, 1}, buffer.get(), 0, 0, {0, 0, 0});
         },
         "The texture is not a sparse texture"},
    };
    for (const Case& c : cases) {
        KLNClearReportedFailures();
        c.call();
        EXPECT_EQ(TarnTest::reportedMessages(), std::vector<std::string>{c.message}) << c.what;
    }
    encoder->endEncoding();
    EXPECT_TRUE(log.empty());
}

}  // namespace
