/*
 * Checks how a queue turns sparse texture mapping and copy operations into work the kernel
 * receives ahead of whatever follows. Tier-1 operations become mapping records, which the tests
 * decode entry by entry; tier-2 operations become compute launches in a command buffer the queue
 * keeps for itself. Either kind waits on the queue until a commit or an event signal hands it
 * over, and the queue then holds nothing pending. Operations that do not fit must leave no trace,
 * so many checks look at the queue's pending state instead of at a submission.
 */
#include "compute/compute_encoder_klnnext.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/command_buffer.h"
#include "tests/blit/blit_sparse_fixture.h"
#include "tests/submission/sparse_texture_support.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Mapping = DockyardSparseMappingLayout;
using Entry = DockyardSparseMappingEntryLayout;

// In these tests map is 1 for a mapping and 0 for an unmap or a copy. For a copy, firstPage counts
// in the source texture, not in a heap.
struct WrittenEntry {
    uint32_t map, firstPage, count, firstTexturePage;
    bool operator==(const WrittenEntry&) const = default;
};

class SparseMappingTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        Ref<GantryKiln4CommandQueue> q = device->newKLN4CommandQueue();
        next = Ref<TarnSorrelFamilyCommandQueue_klnnext>(static_cast<TarnSorrelFamilyCommandQueue_klnnext*>(q.get()));
        uint64_t tier = 0;
        // A 64 KB placement page spans 2 x 2 tiles of 16 KB, so the level needs 2 x 1 placement
        // pages, and the second lies only half inside the texture.
        texture.core = sparseTextureFacts(192, 128, 1, 65536, &tier);  // 3 x 2 tiles of 64 x 64
        ASSERT_EQ(tier, 1u);
        texture.kernelResourceId = 900;
        texture.sparseTextureTier = 1;
        texture.placementSparsePageSize = KLNSparsePageSize64;
        heap.kernelResourceId = 55;
        heap.size = 8 * 65536;
    }
    void TearDown() override
    {
        // Pending submissions complete and the completion queue drains before the queue reference
        // is dropped.
        finishAll();
        next->completionQueue()->sync([] {});
        next = nullptr;
        SubmissionTest::TearDown();
    }

    // Hands the mapping records to the kernel and returns them.
    std::vector<std::span<const uint8_t>> handOver(DockyardSubmission& keep)
    {
        Ref<KLNSharedEvent> event = device->newSharedEvent();
        // Signalling an event makes the queue submit the mapping records gathered so far, with no
        // other work needed.
        next->signalEvent_value(event.get(), 1);
        std::vector<DockyardSubmission> all = kernel->submissions();
        if (all.empty()) return {};
        // The returned spans point into keep, so the caller has to hold it for as long as it reads
        // them.
        keep = all.back();
        std::vector<std::span<const uint8_t>> out;
        for (const DockyardCommandRecord& r : keep.records) out.push_back(keep.recordBytes(r));
        // The event follows the mapping work.
        EXPECT_EQ(event->signaledValue(), 0u);
        kernel->completeSubmission(keep.id);
        EXPECT_TRUE(event->waitUntilSignaledValue_timeoutMS(1, 5000));
        return out;
    }
    static std::vector<WrittenEntry> entries(std::span<const uint8_t> record)
    {
        std::vector<WrittenEntry> out;
        // The entry count, not the record's length, sets how many are read, because a record can
        // reserve more entries than it fills. A record without the field gives an empty list.
        const uint64_t n = sysRecordGet(record, Mapping::entryCount).value_or(0);
        for (uint64_t i = 0; i < n; ++i) {
            std::span<const uint8_t> e = record.subspan(Mapping::kSize + Mapping::kEntrySize * i, Entry::kSize);
            out.push_back({uint32_t(*sysRecordGet(e, Entry::map)), uint32_t(*sysRecordGet(e, Entry::firstPage)),
                           uint32_t(*sysRecordGet(e, Entry::pageCount)), uint32_t(*sysRecordGet(e, Entry::firstTexturePage))});
        }
        return out;
    }
    // Origin, size and heap offset count placement pages, not texels or tiles. Mode 0 maps and
    // mode 1 unmaps.
    static KLNSparseTextureMappingOperation op(uint64_t mode, uint64_t x, uint64_t y, uint64_t w, uint64_t h,
                                               uint64_t level = 0, uint64_t heapOffset = 0)
    {
        return {mode, {x, y, 0}, {w, h, 1}, level, 0, heapOffset};
    }

    // A tier-2 sparse texture of a sparse heap, and a heap of pages to map it onto.
    struct TierTwo {
        SparseHeapTexture made;
        Ref<KLNHeap> pages;
        TarnSparseMappingTexture texture;
        TarnSparseMappingHeap heap;
    };
    // The result's texture and heap hold raw pointers to objects that made and pages own, so those
    // references must outlive their use. Failures are recorded without stopping the test, so
    // callers check HasFailure().
    TierTwo tierTwo()
    {
        TierTwo t{makeSparseHeapTexture(device.get()), nullptr, texture, heap};
        KLNHeapDescriptor hd;
        hd.size = 1 << 20;
        t.pages = device->newHeapWithDescriptor(hd);
        EXPECT_TRUE(t.made.texture && t.pages);
        if (t.made.texture) {
            EXPECT_EQ(t.made.texture->sparseTextureTier(), 2u);
        }
        t.texture.sparseTextureTier = 2;
        t.texture.texture = t.made.texture.get();
        t.heap.heap = t.pages.get();
        return t;
    }

    Ref<TarnSorrelFamilyCommandQueue_klnnext> next;
    TarnSparseMappingTexture texture;
    TarnSparseMappingHeap heap;
};

TEST_F(SparseMappingTest, WholeLevelOfSixtyFourKilobytePages)
{
    const KLNSparseTextureMappingOperation ops[] = {op(0, 0, 0, 2, 1)};
    next->updateTextureMappings_heap_operations_count(texture, &heap, ops, 1);
    EXPECT_TRUE(next->_tier1ResourceMapping);
    DockyardSubmission s;
    std::vector<std::span<const uint8_t>> records = handOver(s);
    ASSERT_EQ(records.size(), 1u);
    std::span<const uint8_t> r = records[0];
    // 2 x 1 placement pages of 2 x 2 tiles: 8 entries reserved, four written.
    EXPECT_EQ(r.size(), 20u + 16 * 8);
    EXPECT_EQ(sysRecordMismatches(r, Mapping::fields,
                                  {{"type", 16}, {"size", 148}, {"firstResource", 55}, {"secondResource", 900}, {"entryCount", 4}}),
              "");
    // Tile rows 0 and 1, columns 0-1 and 2; heap pages interleave x and y within a placement page.
    const std::vector<WrittenEntry> expected = {{1, 0, 2, 0}, {1, 4, 1, 2}, {1, 2, 2, 3}, {1, 6, 1, 5}};
    // A heap page is 4 x placement page + 2 x row + column, counted within the placement page; a
    // texture page is 3 x row + column over the level. Tile column 2 of row 1 is thus heap page 4
    // + 2 + 0 = 6 and texture page 3 + 2 = 5. Runs break between columns 1 and 2 because the heap
    // pages jump there.
    EXPECT_EQ(entries(r), expected);
    // The unused tail of the reservation stays zero.
    for (size_t i = 20 + 16 * 4; i < r.size(); ++i) ASSERT_EQ(r[i], 0) << i;
}

TEST_F(SparseMappingTest, UnmapAndHeapOffset)
{
    const KLNSparseTextureMappingOperation ops[] = {op(1, 1, 0, 1, 1, 0, 3)};
    next->updateTextureMappings_heap_operations_count(texture, &heap, ops, 1);
    DockyardSubmission s;
    std::vector<std::span<const uint8_t>> records = handOver(s);
    ASSERT_EQ(records.size(), 1u);
    // The second placement page column holds tile column 2 only; heap pages from (3 + 0) x 4.
    const std::vector<WrittenEntry> expected = {{0, 12, 1, 2}, {0, 14, 1, 5}};
    // Tile row 0 gives heap page 12 and texture page 2; row 1 adds 2 and 3, giving 14 and 5.
    EXPECT_EQ(entries(records[0]), expected);
}

TEST_F(SparseMappingTest, OperationsThatDoNotFitWriteNothing)
{
    struct Case {
        const char* name;
        KLNSparseTextureMappingOperation op;
    };
    // The texture has one level of 2 x 1 placement pages, so level 1 is already too high and a
    // region starting at x = 2 lies outside.
    const Case cases[] = {
        {"mode 2", op(2, 0, 0, 1, 1)},
        {"level above the tail", op(0, 0, 0, 1, 1, 2)},
        {"level past the level count", op(0, 0, 0, 1, 1, 1)},
        {"region beyond the level", op(0, 2, 0, 1, 1)},
        {"empty region", op(0, 0, 0, 0, 1)},
        // The heap has 8 placement pages: 7 + 2 pages run past its end.
        {"heap pages outside the heap", op(0, 0, 0, 2, 1, 0, 7)},
        {"heap offset far outside the heap", op(0, 0, 0, 1, 1, 0, 0xffffffff)},
    };
    for (const Case& c : cases) {
        // The cases share one queue, so one accepted operation would leave records behind and fail
        // the later cases too; the valid operation therefore has to come last.
        next->updateTextureMappings_heap_operations_count(texture, &heap, &c.op, 1);
        EXPECT_FALSE(next->_tier1ResourceMapping) << c.name;
    }
    // Inside the heap's last pages it is accepted.
    const KLNSparseTextureMappingOperation last = op(0, 0, 0, 2, 1, 0, 6);
    // Two pages from offset 6 end at 6 + 2 = 8, exactly the heap's size.
    next->updateTextureMappings_heap_operations_count(texture, &heap, &last, 1);
    EXPECT_TRUE(next->_tier1ResourceMapping);
}

TEST_F(SparseMappingTest, BufferBackedTexturesAndTierTwoAreNotWrittenHere)
{
    TarnSparseMappingTexture backed = texture;
    backed.hasBackingBuffer = true;
    const KLNSparseTextureMappingOperation ops[] = {op(0, 0, 0, 1, 1)};
    next->updateTextureMappings_heap_operations_count(backed, &heap, ops, 1);
    EXPECT_FALSE(next->_tier1ResourceMapping);
    TarnSparseMappingTexture tier2 = texture;
    tier2.sparseTextureTier = 2;
    next->updateTextureMappings_heap_operations_count(tier2, &heap, ops, 1);
    EXPECT_FALSE(next->_tier1ResourceMapping);
    // The count covers both calls: one of them is turned away with a message, the other silently.
    EXPECT_EQ(reportedMessages().size(), 1u);
}

TEST_F(SparseMappingTest, CopyBetweenTexturesOfSixteenKilobytePages)
{
    uint64_t tier = 0;
    TarnSparseMappingTexture source;
    source.core = sparseTextureFacts(192, 128, 1, 16384, &tier);
    ASSERT_EQ(tier, 1u);
    source.kernelResourceId = 901;
    source.sparseTextureTier = 1;
    source.placementSparsePageSize = KLNSparsePageSize16;
    TarnSparseMappingTexture destination = source;
    destination.kernelResourceId = 902;
    KLNSparseTextureMappingCopyOperation copy{};
    copy.sourceRegionSize[0] = 3;
    copy.sourceRegionSize[1] = 2;
    copy.sourceRegionSize[2] = 1;
    copy.destinationOrigin[0] = 1;
    next->copyTextureMappingsFromTexture_toTexture_operations_count(source, destination, &copy, 1);
    DockyardSubmission s;
    std::vector<std::span<const uint8_t>> records = handOver(s);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(sysRecordMismatches(records[0], Mapping::fields,
                                  {{"type", 17}, {"size", 20 + 16 * 2}, {"firstResource", 901}, {"secondResource", 902}}),
              "");
    // One entry per tile row; the destination range starts a column in, so two of three columns run.
    const std::vector<WrittenEntry> expected = {{0, 0, 2, 1}, {0, 3, 2, 4}};
    // At 16 KB a placement page is a single tile. Source columns 0 to 2 would land in columns 1 to
    // 3, and column 3 does not exist. Row 1 starts at page 3 in the source and at 3 + 1 = 4 in the
    // destination.
    EXPECT_EQ(entries(records[0]), expected);
}

TEST_F(SparseMappingTest, CopyBetweenTiersDoesNothing)
{
    TarnSparseMappingTexture tier2 = texture;
    tier2.sparseTextureTier = 2;
    KLNSparseTextureMappingCopyOperation copy{};
    // The marker 5 must survive the call: a copy between tiers neither opens a mapping command
    // buffer nor moves the generation.
    next->_lastCommittedCommandBufferGeneration = 5;
    next->copyTextureMappingsFromTexture_toTexture_operations_count(texture, tier2, &copy, 1);
    EXPECT_FALSE(next->_mappingCommandBuffer);
    EXPECT_EQ(next->_lastCommittedCommandBufferGeneration, 5u);
}

TEST_F(SparseMappingTest, MappingRecordsGoAheadOfTheNextCommit)
{
    const KLNSparseTextureMappingOperation ops[] = {op(0, 0, 0, 1, 1)};
    next->updateTextureMappings_heap_operations_count(texture, &heap, ops, 1);
    Ref<KLNCommandBuffer> work = next->commandBuffer();
    GantryKilnCommandBuffer* buffers[] = {static_cast<GantryKilnCommandBuffer*>(work.get())};
    next->commit_count(buffers, 1);
    std::vector<DockyardSubmission> all = kernel->submissions();
    // One commit yields two submissions, the mapping first, so the kernel sees the new pages
    // before the work that may use them.
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(all[0].records.size(), 1u);
    EXPECT_EQ(all[0].records[0].type, kDockyardRecordSparseMappingUpdate);
    EXPECT_FALSE(next->_tier1ResourceMapping);
}

// Tier 2: the operations are mapped by the sparse engine in a newer command buffer of the queue's own,
// which the queue hands to the kernel ahead of its next commit: one compute kick with one launch per
// heap mapping or copy (each behind a barrier).
TEST_F(SparseMappingTest, TierTwoMappingsRunAheadOfTheNextCommit)
{
    TierTwo t = tierTwo();
    ASSERT_FALSE(HasFailure());
    const TarnSparseMappingTexture& tier2 = t.texture;
    const TarnSparseMappingHeap& pagesHeap = t.heap;
    // The first operation maps from heap offset 2 at the origin and the second unmaps page (1, 1).
    // With the copy below they make the three launches expected as DDD.
    const KLNSparseTextureMappingOperation ops[] = {op(0, 0, 0, 1, 1, 0, 2), op(1, 1, 0, 1, 1)};
    next->updateTextureMappings_heap_operations_count(tier2, &pagesHeap, ops, 2);
    const KLNSparseTextureMappingCopyOperation copy{{0, 0, 0}, {1, 1, 1}, 0, 0, {3, 3, 0}, 0, 0};
    next->copyTextureMappingsFromTexture_toTexture_operations_count(tier2, tier2, &copy, 1);
    EXPECT_TRUE(reportedMessages().empty());
    EXPECT_FALSE(next->_tier1ResourceMapping);
    // This reference keeps the command buffer, and so its submission identifier, available after
    // the queue drops its own at the commit.
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> m = next->_tier2MappingCommandBuffer;
    ASSERT_TRUE(m);

    Ref<KLNCommandBuffer> work = next->commandBuffer();
    GantryKilnCommandBuffer* buffers[] = {static_cast<GantryKilnCommandBuffer*>(work.get())};
    next->commit_count(buffers, 1);
    EXPECT_FALSE(next->_tier2MappingCommandBuffer);
    std::vector<DockyardSubmission> all = kernel->submissions();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, m->submissionId());
    std::vector<std::string> shapes;
    for (const DockyardSubmittedKick& kick : DockyardDecodeKicks(all[0])) {
        // Other kinds of kick and those without a stream are skipped, and a kick without launches
        // adds no shape. Launches split over two kicks would therefore appear as two strings.
        if (kick.dump.kind != kDockyardKickCompute || kick.dump.skippedWithoutStream) continue;
        ASSERT_TRUE(kick.dump.ok()) << kick.dump.text();
        std::string shape;
        for (const DockyardDecodedToken& t : kick.dump.tokens)
            if (t.name.rfind("cdm.instance", 0) == 0) shape += 'D';
        if (!shape.empty()) shapes.push_back(shape);
    }
    EXPECT_EQ(shapes, std::vector<std::string>{"DDD"});
    m = nullptr;
    t.pages = nullptr;
}

// An event signalled through the base queue still follows the tier-2 mappings written before it: the
// mapping command buffer reaches the kernel first, and the event waits for it.
TEST_F(SparseMappingTest, AnEventSignalledThroughTheBaseQueueFollowsTierTwoMappings)
{
    TierTwo t = tierTwo();
    ASSERT_FALSE(HasFailure());
    const KLNSparseTextureMappingOperation ops[] = {op(0, 0, 0, 1, 1, 0, 2)};
    next->updateTextureMappings_heap_operations_count(t.texture, &t.heap, ops, 1);
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> m = next->_tier2MappingCommandBuffer;
    ASSERT_TRUE(m);

    Ref<KLNSharedEvent> event = device->newSharedEvent();
    // The call goes through a base class pointer, so it has to reach the newer queue's handling
    // for the mappings to be submitted first.
    GantryKiln4CommandQueue* base = next.get();
    base->signalEvent_value(event.get(), 1);
    EXPECT_FALSE(next->_tier2MappingCommandBuffer);
    std::vector<DockyardSubmission> all = kernel->submissions();
    // The event adds no submission of its own; completing the mapping's is what lets its value
    // change.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, m->submissionId());
    EXPECT_EQ(event->signaledValue(), 0u) << "the event ran ahead of the mappings";
    kernel->completeSubmission(all[0].id);
    EXPECT_TRUE(event->waitUntilSignaledValue_timeoutMS(1, 5000));
    m = nullptr;
    t.pages = nullptr;
}

}  // namespace
}  // namespace TarnTest
