// The elements of the queue's sparse mapping operations as the newer compute encoder passes them on
// (heap addresses of updates by mode, copies with their destination, 64-bit values cut to 32 bits), and
// the four mapping operations of the command buffer's internal encoder on its legacy blit engine.
#include <gtest/gtest.h>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_context.h"
#include "compute/compute_context_klnnext.h"
#include "platform/gantry/heap.h"
#include "submission/tarna_command_queue.h"
#include "tests/blit/blit_sparse_fixture.h"
#include "tests/compute/compute_klnnext_fixture.h"

namespace TarnTest {
namespace {

TEST(ComputeKlnnextSparseElements, OnlyAMapTakesTheHeapPagesFromItsOffset)
{
    constexpr uint64_t kHeap = 0x12340000, kTile = 0x10000;
    struct Case {
        uint64_t mode, heapOffset, heapAddress;
    };
    // Map, unmap, map: the modes in order, a heap address for the maps only.
    const Case cases[] = {{0, 3, 0x12370000}, {1, 3, 0}, {0, 0, 0x12340000}, {2, 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " offset " << c.heapOffset);
        const KLNSparseTextureMappingOperation op{c.mode, {4, 8, 1}, {2, 3, 1}, 0x100000002ull, 0x200000005ull, c.heapOffset};
        const Tarn::SparseMappingElement e = Tarn::sparseUpdateElement(op, kHeap, kTile);
        EXPECT_EQ(e.mode, c.mode);
        EXPECT_EQ(e.heapAddress, c.heapAddress);
        EXPECT_EQ(e.level, 2u);
        EXPECT_EQ(e.slice, 5u);
        EXPECT_EQ(e.region.origin.x, 4u);
        EXPECT_EQ(e.region.origin.y, 8u);
        EXPECT_EQ(e.region.size.width, 2u);
        EXPECT_EQ(e.region.size.height, 3u);
        EXPECT_FALSE(e.copy);
    }
}

TEST(ComputeKlnnextSparseElements, ACopyMapsItsSourceRegionOntoTheDestination)
{
    const KLNSparseTextureMappingCopyOperation op{{1, 2, 0}, {3, 4, 1}, 1, 6, {7, 8, 0}, 0x100000003ull, 9};
    const Tarn::SparseMappingElement e = Tarn::sparseCopyElement(op);
    EXPECT_TRUE(e.copy);
    EXPECT_EQ(e.mode, 0u);
    EXPECT_EQ(e.heapAddress, 0u);
    EXPECT_EQ(e.region.origin.x, 1u);
    EXPECT_EQ(e.region.origin.y, 2u);
    EXPECT_EQ(e.region.size.width, 3u);
    EXPECT_EQ(e.region.size.height, 4u);
    EXPECT_EQ(e.level, 1u);
    EXPECT_EQ(e.slice, 6u);
    EXPECT_EQ(e.destinationOrigin.x, 7u);
    EXPECT_EQ(e.destinationOrigin.y, 8u);
    EXPECT_EQ(e.destinationLevel, 3u);
    EXPECT_EQ(e.destinationSlice, 9u);
}

// The command buffer's internal encoder over a 256 x 256 RGBA8 sparse texture of 16 KiB tiles (4 x 4
// tiles of 64 x 64 texels), its legacy engine's sparse dispatches logged.
class ComputeKlnnextSparseTest : public ComputeKlnnextTest {
protected:
    void SetUp() override
    {
        ComputeKlnnextTest::SetUp();
        if (HasFatalFailure()) return;
        KLNClearReportedFailures();
        SparseHeapTexture made = makeSparseHeapTexture(device.get());
        sparseHeap = made.heap;
        texture = made.texture;
        // The pages come from an ordinary heap of the device.
        KLNHeapDescriptor d;
        d.size = 1 << 20;
        heap = device->newHeapWithDescriptor(d);
        auto* pages = dynamic_cast<GantryKilnHeap*>(heap.get());
        ASSERT_TRUE(sparseHeap && texture && pages && pages->_resource);
        base = pages->_resource->_res.gpuAddress;
        // The command buffer carries mappings only (as the queue's mapping command buffer does).
        e4->endEncoding();
        e4 = nullptr;
        cb4->allocateInternalSparseMappingEncoder();
        s = cb4->internalSparseMappingEncoder();
        ASSERT_TRUE(s && s->_impl && s->isQueueSparseEncoder());
        s->_impl->legacyBlitContext(true).dispatch.sparseDispatchLog = &log;
        s->blitLabelLog = &labels;
    }
    void TearDown() override
    {
        if (s && s->_impl && s->_impl->legacyBlit) s->_impl->legacyBlit->dispatch.sparseDispatchLog = nullptr;
        if (s) s->blitLabelLog = nullptr;
        texture = nullptr;
        sparseHeap = nullptr;
        heap = nullptr;
        ComputeKlnnextTest::TearDown();
    }
    // The page-table entry of a heap mapping `tiles` 16 KiB tiles into the heap: its page number with
    // the two mapped flags (bits 30 and 31).
    uint32_t heapEntry(uint64_t tiles) const { return 0xC0000000u | static_cast<uint32_t>((base >> 14) + tiles); }

    Ref<TarnSorrelFamilySparseHeap> sparseHeap;
    Ref<TarnSorrelFamilyTexture> texture;
    Ref<KLNHeap> heap;
    uint64_t base = 0;
    Encoder* s = nullptr;
    std::vector<Tarn::BlitDispatchContext::SparseDispatchLogEntry> log;
    std::vector<std::string> labels;
};

using Tarn::BlitSparseKernel;

// Map, unmap, map of tiles (0, 0), (1, 0) and (2, 1), the maps 3 and 0 tiles into the heap: each form
// passes every element's own mode, and only the maps carry heap pages. Heap mappings are dispatched one
// by one, in the internal encoder's one kick.
TEST_F(ComputeKlnnextSparseTest, BothUpdateFormsPassEachElementsModeAndHeapTiles)
{
    const KLNSparseTextureMappingOperation ops[] = {
        {0, {0, 0, 0}, {1, 1, 1}, 0, 0, 3}, {1, {1, 0, 0}, {1, 1, 1}, 0, 0, 5}, {0, {2, 1, 0}, {1, 1, 1}, 0, 0, 0}};
    const KLNRegion regions[] = {{{0, 0, 0}, {1, 1, 1}}, {{1, 0, 0}, {1, 1, 1}}, {{2, 1, 0}, {1, 1, 1}}};
    // The low halves of 64-bit levels and slices.
    const uint64_t levels[] = {0, uint64_t{1} << 32, 0}, slices[] = {uint64_t{1} << 32, 0, 0}, modes[] = {0, 1, 0},
                   offsets[] = {3, 5, 0};
    struct Expected {
        uint32_t x, y, mapMode, entry;
    };
    const Expected expected[] = {{0, 0, 1, heapEntry(3)}, {1, 0, 0, 0}, {2, 1, 1, heapEntry(0)}};
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form == 0 ? "operation records" : "region arrays");
        log.clear();
        labels.clear();
        if (form == 0) s->updateTextureMappings_heap_operations_count(texture.get(), heap.get(), ops, 3);
        else
            s->updateTextureMappings_numRegions_regions_levels_slices_heap_rangeModes_rangeOffsets(texture.get(), 3, regions, levels,
                                                                                                slices, heap.get(), modes, offsets);
        EXPECT_EQ(labels, std::vector<std::string>{"driver-update-texture-mappings"});
        ASSERT_EQ(log.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(log[i].kind, uint32_t(BlitSparseKernel::HeapMappingSingle));
            const std::vector<TarnSparseTextureConstInputs> r = sparseRecords(log[i]);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].regionOriginX, expected[i].x);
            EXPECT_EQ(r[0].regionOriginY, expected[i].y);
            EXPECT_EQ(r[0].regionWidth, 1u);
            EXPECT_EQ(r[0].mapMode, expected[i].mapMode);
            EXPECT_EQ(r[0].firstEntryValue, expected[i].entry);
            EXPECT_EQ(r[0].pageTableAddress, texture->impl()->gpuAddress);
        }
    }
    EXPECT_TRUE(reportedMessages().empty());
    const std::vector<DockyardKickDump> kicks = finish4();
    ASSERT_EQ(kicks.size(), 1u);
    ASSERT_TRUE(kicks[0].ok()) << kicks[0].text();
    EXPECT_EQ(shape(kicks[0]), "DBDBDBDBDBDB");
}

// A copy passes mode 0 with the destination's origin: the source region of one element, its mapping
// entries copied (no heap pages) onto the destination's tiles from (3, 2).
TEST_F(ComputeKlnnextSparseTest, BothCopyFormsCopyTheSourceRegionOntoTheDestination)
{
    const KLNSparseTextureMappingCopyOperation copy{{1, 0, 0}, {2, 1, 1}, 0, 0, {2, 3, 0}, 0, 0};
    const uint64_t zero[] = {0};
    const KLNOrigin source{1, 0, 0}, destination{2, 3, 0};
    const KLNSize size{2, 1, 1};
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form == 0 ? "operation records" : "arrays");
        log.clear();
        labels.clear();
        if (form == 0) s->copyTextureMappingsFromTexture_toTexture_operations_count(texture.get(), texture.get(), &copy, 1);
        else
            s->copyTextureMappingsFromTexture_sourceSlices_sourceLevels_sourceOrigins_sourceSizes_numSizes_toTexture_destinationSlices_destinationLevels_destinationOrigins(
                texture.get(), zero, zero, &source, &size, 1, texture.get(), zero, zero, &destination);
        EXPECT_EQ(labels, std::vector<std::string>{"driver-copy-texture-mappings"});
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].kind, uint32_t(BlitSparseKernel::HeapMappingSingle));
        const std::vector<TarnSparseTextureConstInputs> r = sparseRecords(log[0]);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].regionOriginX, 1u);
        EXPECT_EQ(r[0].regionOriginY, 0u);
        EXPECT_EQ(r[0].regionWidth, 2u);
        EXPECT_EQ(r[0].regionHeight, 1u);
        EXPECT_EQ(r[0].mapMode, 1u);  // mode 0, a map
        EXPECT_EQ(r[0].firstEntryValue, 0u);
        const auto* at = static_cast<const TarnSparseTextureConstInputs*>(GantryGPUMemoryTranslate(r[0].moveDestinationRecord));
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(at->regionOriginX, 2u);
        EXPECT_EQ(at->regionOriginY, 3u);
    }
    EXPECT_TRUE(reportedMessages().empty());
}

// Work of the internal encoder's compute context (a fence update) closes the engine's open command
// first, and the next mapping closes the context's pass: their kicks follow one another in order.
TEST_F(ComputeKlnnextSparseTest, AFenceBetweenMappingsSplitsTheirCommands)
{
    const KLNSparseTextureMappingOperation map{0, {0, 0, 0}, {1, 1, 1}, 0, 0, 0};
    s->updateTextureMappings_heap_operations_count(texture.get(), heap.get(), &map, 1);
    Ref<KLNFence> fence = KLNFence::create();
    s->updateFence(fence.get());
    EXPECT_TRUE(s->_impl->core.passOpen());
    EXPECT_FALSE(s->_impl->legacyBlit->dispatch.computePassOpen());
    s->updateTextureMappings_heap_operations_count(texture.get(), heap.get(), &map, 1);
    EXPECT_FALSE(s->_impl->core.passOpen());
    EXPECT_TRUE(reportedMessages().empty());
    const std::vector<DockyardKickDump> kicks = finish4();
    std::vector<std::string> shapes;
    for (const DockyardKickDump& k : kicks) {
        ASSERT_TRUE(k.ok()) << k.text();
        shapes.push_back(shape(k));
    }
    ASSERT_EQ(shapes.size(), 3u);
    EXPECT_EQ(shapes[0], "DB");
    EXPECT_EQ(shapes[1].find('D'), std::string::npos) << shapes[1];  // the fence's kick launches nothing
    EXPECT_EQ(shapes[2], "DB");
}

// A call of no elements encodes nothing but is still one user command; elements the engine cannot take
// are reported and skipped while the others are encoded; a texture that is not sparse is reported once.
TEST_F(ComputeKlnnextSparseTest, EmptyCallsAndRefusedElements)
{
    s->updateTextureMappings_heap_operations_count(texture.get(), heap.get(), nullptr, 0);
    s->copyTextureMappingsFromTexture_toTexture_operations_count(texture.get(), texture.get(), nullptr, 0);
    EXPECT_EQ(labels, (std::vector<std::string>{"driver-update-texture-mappings", "driver-copy-texture-mappings"}));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(reportedMessages().empty());

    const KLNSparseTextureMappingOperation ops[] = {
        {0, {0, 0, 0}, {1, 1, 1}, 0, 0, 1}, {2, {1, 0, 0}, {1, 1, 1}, 0, 0, 0}, {1, {2, 0, 0}, {1, 1, 1}, 0, 0, 0}};
    s->updateTextureMappings_heap_operations_count(texture.get(), heap.get(), ops, 3);
    EXPECT_EQ(log.size(), 2u);
    EXPECT_EQ(reportedMessages().size(), 1u);

    // Mend: without a heap of this device a map has no pages (it would map from address 0); an unmap
    // needs none.
    KLNClearReportedFailures();
    log.clear();
    s->updateTextureMappings_heap_operations_count(texture.get(), sparseHeap.get(), ops, 1);
    s->updateTextureMappings_heap_operations_count(texture.get(), nullptr, ops + 2, 1);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(reportedMessages().size(), 1u);

    // Mend: the heap holds 64 tiles of 16 KiB; 2 x 2 tiles from tile 60 fit, from tile 61 they pass its end.
    KLNClearReportedFailures();
    log.clear();
    const KLNSparseTextureMappingOperation last[] = {{0, {0, 0, 0}, {2, 2, 1}, 0, 0, 60}, {0, {0, 0, 0}, {2, 2, 1}, 0, 0, 61},
                                                     {0, {0, 0, 0}, {1, 1, 1}, 0, 0, uint64_t{1} << 50}};
    s->updateTextureMappings_heap_operations_count(texture.get(), heap.get(), last, 3);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(reportedMessages().size(), 2u);

    KLNTextureDescriptor d;
    d.pixelFormat = static_cast<KLNPixelFormat>(70);
    d.width = d.height = 64;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> plain = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(plain);
    KLNClearReportedFailures();
    log.clear();
    s->updateTextureMappings_heap_operations_count(plain.get(), heap.get(), ops, 3);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(reportedMessages().size(), 1u);
    KLNClearReportedFailures();
}

// Mend: a regular encoder's pass belongs to its dispatches; mapping operations sent to it are reported
// and encode nothing, and the pass stays open.
TEST_F(ComputeKlnnextTest, ARegularEncoderRefusesSparseMappings)
{
    KLNClearReportedFailures();
    const KLNSparseTextureMappingOperation op{0, {0, 0, 0}, {1, 1, 1}, 0, 0, 0};
    e4->updateTextureMappings_heap_operations_count(nullptr, nullptr, &op, 1);
    const KLNSparseTextureMappingCopyOperation copy{};
    e4->copyTextureMappingsFromTexture_toTexture_operations_count(nullptr, nullptr, &copy, 1);
    EXPECT_EQ(reportedMessages().size(), 2u);
    EXPECT_TRUE(k->passOpen());
    EXPECT_FALSE(e4->_impl->legacyBlit);
    KLNClearReportedFailures();
}

}  // namespace
}  // namespace TarnTest
