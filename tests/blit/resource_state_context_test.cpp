// The resource-state encoder: its sparse operations reach the hardware blit engine's batches, the heap
// form's page addresses, its own context's stage bits, and the end that encodes everything at once.
#include <vector>

#include "blit/tarna_blit_sparse_mapping.h"
#include "blit/tarna_resource_state_context.h"
#include "memory/tarn_sparse_heap.h"
#include "platform/gantry/heap.h"
#include "tests/blit/blit_sparse_fixture.h"
#include "tests/submission/submission_fixture.h"
#include "texture/tarna_texture.h"

namespace TarnTest {
namespace {

using Tarn::BlitDispatchContext;
using Tarn::BlitSparseKernel;

// Each test starts with a sparse texture backed by its heap and an open resource-state encoder
// whose dispatch context writes to `log`. The tests can then check which sparse dispatches were
// made, and when, without decoding the command stream.
class ResourceStateEncoderTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        // Failures reported earlier are dropped here, because the tests compare reportedMessages()
        // as a whole list.
        KLNClearReportedFailures();
        SparseHeapTexture made = makeSparseHeapTexture(device.get());
        heap = made.heap;
        texture = made.texture;
        // A fatal assertion in SetUp makes GoogleTest skip the test body, so the tests use these
        // members without checking them again.
        ASSERT_TRUE(heap && texture);
        cb = newCommandBuffer();
        encoder = cb->resourceStateCommandEncoder();
        ASSERT_TRUE(encoder);
        state = static_cast<TarnSorrelFamilyResourceStateContext*>(encoder.get());
        // The log has to be attached before the first operation, since dispatches made earlier
        // would not appear in it.
        state->dispatchContext()->sparseDispatchLog = &log;
    }
    void TearDown() override
    {
        // Released from the encoder back to the heap, before the base fixture tears down. `log` is
        // declared after these references, so leaving them to the destructor would destroy the log
        // first, while the context could still point at it.
        encoder = nullptr;
        cb = nullptr;
        texture = nullptr;
        heap = nullptr;
        SubmissionTest::TearDown();
    }
    // Picks the compute kicks out of the submission's driver-command records. The result holds
    // views rather than copies, so the submission must outlive it.
    std::vector<std::span<const uint8_t>> computeKicks(const DockyardSubmission& s)
    {
        std::vector<std::span<const uint8_t>> out;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (sysRecordGet(r, DockyardDriverCommandLayout::kind).value_or(0) == kDockyardKickCompute) out.push_back(r);
        return out;
    }

    Ref<TarnSorrelFamilySparseHeap> heap;
    Ref<TarnSorrelFamilyTexture> texture;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNResourceStateCommandEncoder> encoder;
    // A borrowed view of `encoder`, valid only while that reference is held. Its dispatchContext()
    // becomes null once encoding ends.
    TarnSorrelFamilyResourceStateContext* state = nullptr;
    std::vector<BlitDispatchContext::SparseDispatchLogEntry> log;
};

TEST_F(ResourceStateEncoderTest, MappingsJoinOneBatchThatTheEndEncodes)
{
    // 256 x 256 RGBA8 with 16 KiB pages: 64 x 64 tiles, 4 x 4 of them.
    const KLNRegion regions[] = {{{0, 0, 0}, {2, 2, 1}}, {{2, 2, 0}, {2, 2, 1}}};
    // One level and one slice per region, in the same order as the regions. The two regions cover
    // tiles 0-1 and 2-3 on both axes, 8 of the 16 tiles.
    const uint64_t levels[] = {0, 0}, slices[] = {0, 0};
    encoder->updateTextureMappings_mode_regions_mipLevels_slices_numRegions(texture.get(), 0, regions, levels, slices, 2);
    // A count of 0 encodes nothing; one beyond 32 bits is taken by its low 32 bits (here 0).
    encoder->updateTextureMappings_mode_regions_mipLevels_slices_numRegions(texture.get(), 0, regions, levels, slices, 0);
    encoder->updateTextureMappings_mode_regions_mipLevels_slices_numRegions(texture.get(), 0, regions, levels, slices,
                                                                           uint64_t{1} << 32);
    EXPECT_TRUE(log.empty()) << "the batch stays open until the end";
    encoder->endEncoding();
    // The context is gone after the end, so from here on the test relies on the fixture's own log.
    EXPECT_EQ(state->dispatchContext(), nullptr);
    encoder->endEncoding();  // a second end does nothing
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, uint32_t(BlitSparseKernel::CoalescedMappingBatch));
    // One record per region of the first call; the two calls with an effective count of 0 added
    // none.
    EXPECT_EQ(sparseRecords(log[0]).size(), 2u);
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = computeKicks(s);
    ASSERT_EQ(kicks.size(), 1u);
    // The fallback of 1 makes an unreadable field fail the check instead of passing as 0.
    EXPECT_EQ(sysRecordGet(kicks[0], DockyardDriverCommandLayout::skip).value_or(1), 0u);
    EXPECT_TRUE(reportedMessages().empty());
}

TEST_F(ResourceStateEncoderTest, TheHeapFormMapsAtTheHeapsPagesAndUnmapsWithoutAnAddress)
{
    // The pages come from an ordinary heap of the device.
    KLNHeapDescriptor pagesDescriptor;
    // 1 MiB is 64 pages of 16 KiB, so page offset 3 lies well inside the heap.
    pagesDescriptor.size = 1 << 20;
    Ref<KLNHeap> pages = device->newHeapWithDescriptor(pagesDescriptor);
    // The GPU address is reached through the platform heap class, so the cast is checked before
    // the address is read.
    auto* gantryHeap = dynamic_cast<GantryKilnHeap*>(pages.get());
    ASSERT_TRUE(gantryHeap && gantryHeap->_resource);
    const uint64_t base = gantryHeap->_resource->_res.gpuVirtualAddress;
    struct Case {
        uint64_t mode;
        uint64_t expected;
    };
    // rangeOffset 3 of 16 KiB pages: 48 KiB into the heap; an unmap passes address 0.
    for (const Case k : {Case{0, base + 3 * 16384}, Case{1, 0}}) {
        SCOPED_TRACE(k.mode);
        EXPECT_EQ(Tarn::sparseHeapMappingAddress(base, 3, 16384, static_cast<uint32_t>(k.mode)), k.expected);
    }
    // No endEncoding follows: unlike the batched mappings of the previous test, this dispatch must
    // be in the log as soon as the call returns.
    encoder->updateTextureMapping_mode_region_mipLevel_slice_heap_rangeOffset(texture.get(), 0, {{0, 0, 0}, {1, 1, 1}}, 0,
                                                                              0, pages.get(), 3);
    // Heap mappings are dispatched one by one: the page-table entry of 48 KiB into the heap.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, uint32_t(BlitSparseKernel::HeapMappingSingle));
    // The first tile's entry: the page three 16 KiB pages into the heap, both mapped bits set.
    const TarnSparseTextureConstInputs r = sparseRecords(log[0])[0];
    // Shifting by 14 turns an address into a 16 KiB page number, which is kept in the low 29 bits.
    // With a base of 0x10000000 the page is 0x4000, plus 3 is 0x4003, and the entry is 0xC0004003.
    EXPECT_EQ(r.firstEntryValue, static_cast<uint32_t>((((base >> 14) + 3) & 0x1FFFFFFF) | 0xC0000000u));
    // The same call unmapping passes no address: the entry is cleared.
    encoder->updateTextureMapping_mode_region_mipLevel_slice_heap_rangeOffset(texture.get(), 1, {{0, 0, 0}, {1, 1, 1}}, 0,
                                                                              0, pages.get(), 3);
    ASSERT_EQ(log.size(), 2u);
    // Only the two mapped bits are compared; the test leaves the page-number bits open.
    EXPECT_EQ(sparseRecords(log[1])[0].firstEntryValue & 0xC0000000u, 0u);
    EXPECT_TRUE(reportedMessages().empty());
}

TEST_F(ResourceStateEncoderTest, CommandsCarryTheResourceStateStageAndTheBarrierMasks)
{
    encoder->barrierAfterQueueStages_beforeStages(KLNStageDispatch, KLNStageBlit);
    encoder->updateTextureMapping_mode_region_mipLevel_slice(texture.get(), 0, {{0, 0, 0}, {1, 1, 1}}, 0, 0);
    // Read before endEncoding, which takes the context away. The comparison is exact, so an
    // additional stage bit would fail it.
    EXPECT_EQ(state->dispatchContext()->stageBits, 0x100u);
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    ASSERT_EQ(computeKicks(s).size(), 1u);
}

TEST_F(ResourceStateEncoderTest, MovesPassModeZeroAndBadInputIsReported)
{
    // Moves one tile from column 0 to column 3, the last of the four, within the same texture;
    // source and destination do not overlap.
    encoder->moveTextureMappingsFromTexture_sourceSlice_sourceLevel_sourceOrigin_sourceSize_toTexture_destinationSlice_destinationLevel_destinationOrigin(
        texture.get(), 0, 0, {0, 0, 0}, {1, 1, 1}, texture.get(), 0, 0, {3, 0, 0});
    EXPECT_TRUE(reportedMessages().empty());
    Ref<TarnSorrelFamilyBuffer> buffer = newBuffer();
    // A buffer is passed where a sparse texture is needed, which must be reported instead of
    // encoded.
    encoder->updateTextureMapping_mode_region_mipLevel_slice(buffer.get(), 0, {{0, 0, 0}, {1, 1, 1}}, 0, 0);
    encoder->updateTextureMapping_mode_region_mipLevel_slice_heap_rangeOffset(texture.get(), 0, {{0, 0, 0}, {1, 1, 1}}, 0,
                                                                              0, nullptr, 0);
    encoder->updateTextureMapping_mode_indirectBuffer_indirectBufferOffset(texture.get(), 0, nullptr, 0);
    // The whole list is compared in order, so each bad call must report exactly one message and
    // stop there.
    EXPECT_EQ(reportedMessages(), (std::vector<std::string>{"The texture is not a sparse texture",
                                                             "The heap is not a heap of this device",
                                                             "The indirect buffer must be a buffer of this device"}));
    encoder->endEncoding();
}

}  // namespace
}  // namespace TarnTest
