// Fast 2D blit commands: the fast-render record a command opens, its control-stream blocks, the
// residency rules of its bindings and the skip rule at its end, read back as raw words at their byte
// offsets (the injected refusal of the resource list drives the skip rule).
#include "blit/tarna_blit_fast_2d.h"

#include "blit/blit_region.h"
#include "blit/tarna_blit_dispatch_context.h"
#include "blit/tarna_blit_render_blits.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/resource.h"
#include "tests/blit/blit_dispatch_fixture.h"

namespace TarnTest {
namespace {


// Buffers this large have an allocation of their own (smaller ones may share one).
constexpr uint64_t kOwnAllocation = 1u << 20;

class BlitFast2DTest : public BlitDispatchFixture {
protected:
    // The flags the context's resource list holds for a resource (0: absent).
    uint32_t usageOf(const GantryKilnResource* r) const
    {
        const GantryResourceList* list = context->resourceList;
        auto it = list->byKernelId.find(r->_res.kernelId);
        return it == list->byKernelId.end() ? 0 : list->entries[it->second].flags;
    }

};

TEST_F(BlitFast2DTest, ACommandIsAThirteenHundredSixtyEightByteFastRenderRecordWithItsFixedWords)
{
    Tarn::TarnStreamHardwareCommandRec* rec = nullptr;
    ASSERT_TRUE(dispatch->startFast2DHardwareCommand(&rec));
    ASSERT_TRUE(rec);
    const uint8_t* r = rec->record();
    EXPECT_EQ(word32(r + 4), 1368u);
    EXPECT_EQ(word32(r + 140), 0u);  // not skipped
    EXPECT_EQ(word32(r + 164), 1168u);
    EXPECT_EQ(word32(r + 168), 2u);
    EXPECT_EQ(word64(r + 200 + 448), 0x104000u);
    EXPECT_EQ(word64(r + 200 + 464), 0x100000u);
    EXPECT_EQ(word32(r + 200 + 988), 8u);
    EXPECT_EQ(r[200 + 1164], 1u);
    // A render command's stage bits go into both halves of the stage word.
    EXPECT_EQ(context->barriers.extraFlags, 0x0000000200000002ull);
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitFast2DTest, ControlStreamBlocksHoldThePrimitiveWordAndFollowEachOtherAt128Bytes)
{
    Tarn::TarnStreamHardwareCommandRec* rec = nullptr;
    ASSERT_TRUE(dispatch->startFast2DHardwareCommand(&rec));
    const uint64_t a = dispatch->emitFast2DControlStream(rec, 0x1122334455667788ull);
    EXPECT_EQ(word64(rec->record() + 200 + 1008), a);
    const uint64_t b = dispatch->emitFast2DControlStream(rec, 0x0102030405060708ull);
    EXPECT_EQ(a % 128, 0u);
    EXPECT_EQ(b, a + 128);
    EXPECT_EQ(word64(rec->record() + 200 + 1008), b);
    const auto* block = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(a));
    ASSERT_TRUE(block);
    EXPECT_EQ(word64(block), 0x1122334455667788ull);
    EXPECT_EQ(block[8], 0xA8u);
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitFast2DTest, BindingsEnterSourceAndDestinationWithTheirUsages)
{
    struct Row {
        const char* name;
        bool sourceIsDestination, counterResolve;
        uint32_t source, sourceCompanion, destination, destinationCompanion;
    };
    const Row rows[] = {
        {"plain", false, false, 4, 4, 12, 4},
        {"counter resolve: the source alone with 0x103", false, true, 0x103, 0, 12, 4},
        {"a source that is the destination is not bound as a source", true, false, 0, 0, 12, 4},
    };
    for (const Row& row : rows) {
        // Fresh resources per row: a list ORs the usages of repeated additions.
        Ref<TarnSorrelFamilyBuffer> source = newBuffer(kOwnAllocation), companion = newBuffer(kOwnAllocation);
        Ref<TarnSorrelFamilyBuffer> destination = newBuffer(kOwnAllocation), destinationCompanion = newBuffer(kOwnAllocation);
        dispatch->counterResolve = row.counterResolve;
        const GantryKilnResource* d[3] = {destination.get(), destinationCompanion.get(), nullptr};
        const GantryKilnResource* s[3] = {row.sourceIsDestination ? destination.get() : source.get(), companion.get(), nullptr};
        dispatch->bindFast2DResources(d, s, nullptr);
        EXPECT_EQ(usageOf(source.get()), row.source) << row.name;
        EXPECT_EQ(usageOf(companion.get()), row.sourceCompanion) << row.name;
        EXPECT_EQ(usageOf(destination.get()), row.destination) << row.name;
        EXPECT_EQ(usageOf(destinationCompanion.get()), row.destinationCompanion) << row.name;
    }
}

TEST_F(BlitFast2DTest, TheEndWritesTheCounterFieldsOrSkipsACommandWithoutResources)
{
    Ref<TarnSorrelFamilyBuffer> destination = newBuffer();
    GantryResourceList refusing;
    refusing.refuse = [](const GantryAllocationRecord*, uint32_t) { return true; };
    GantryResourceList* own = context->resourceList;
    for (const bool refused : {false, true}) {
        dispatch->counterFilterWord = 0x1234;
        dispatch->counterFilterByte = 5;
        dispatch->counterFilterFirstBatch = 7;
        dispatch->counterFilterLastBatch = 9;
        Tarn::TarnStreamHardwareCommandRec* rec = nullptr;
        ASSERT_TRUE(dispatch->startFast2DHardwareCommand(&rec));
        // The resources go to a list that refuses every addition: nothing is entered for the command.
        if (refused) context->resourceList = &refusing;
        const GantryKilnResource* d[3] = {destination.get(), nullptr, nullptr};
        dispatch->bindFast2DResources(d, nullptr, nullptr);
        dispatch->endFast2DHardwareCommand(rec);
        const uint8_t* r = rec->record() + 200;
        EXPECT_EQ(word32(rec->record() + 140), refused ? 1u : 0u);
        const uint32_t none = refused ? 0u : 0xFFFFFFFFu;
        EXPECT_EQ(word32(r + 1016), refused ? 0u : 0x1234u) << refused;
        EXPECT_EQ(r[1020], refused ? 0u : 5u) << refused;
        EXPECT_EQ(word32(r + 1024), refused ? 0u : 7u) << refused;
        EXPECT_EQ(word32(r + 1028), refused ? 0u : 9u) << refused;
        for (uint32_t at : {904u, 908u, 912u}) EXPECT_EQ(word32(r + at), none) << at << " " << refused;
        dispatch->endPreviousBlitCommand(false);
        context->resourceList = own;
    }
}

TEST_F(BlitFast2DTest, TheRenderBlitFieldsFollowTheFramebufferTheRectangleAndTheFlags)
{
    struct Row {
        bool revision;
        uint32_t store0, store1, flagWord;
        bool rectangle;
        uint32_t blitFlags;
        uint32_t word876;
        uint8_t byte892, byte893, byte894;
    };
    const Row rows[] = {
        {false, 0, 0, 0, false, 0, 0x100, 0, 0, 0},
        {true, 0, 0, 0, true, Tarn::eTarnBlitFlagInvalidateCaches, 0x300, 1, 0, 0},
        {false, 0, 5, 3, false, Tarn::eTarnBlitFlagFlushCaches, 0x300, 0, 1, 1},
        {false, 9, 0, 0, true, Tarn::eTarnBlitFlagExtraControlWord | Tarn::eTarnBlitFlagFiltered, 0x300, 0, 1, 0},
    };
    for (const Row& row : rows) {
        Tarn::TarnStreamHardwareCommandRec* rec = nullptr;
        ASSERT_TRUE(dispatch->startFast2DHardwareCommand(&rec));
        Tarn::RenderBlitFramebufferFields f;
        f.revisionCheck = row.revision;
        f.storeControl[0] = row.store0;
        f.storeControl[1] = row.store1;
        f.framebufferWord = 0xABCD;
        f.framebufferFlagWord = row.flagWord;
        f.width = 64;
        f.height = 32;
        f.sampleCount = 4;
        f.samplePositions[7][1] = 6;
        f.geometryWord = 0x77;
        f.tileWidth = 16;
        f.tileHeight = 8;
        const Tarn::RenderBlitRectangle r{2, 3, 10, 11};
        Tarn::writeRenderBlitFields(rec, f, row.rectangle ? &r : nullptr);
        Tarn::writeRenderBlitFlagBytes(rec, row.blitFlags);
        const uint8_t* s = rec->record() + 200;
        EXPECT_EQ(word32(s + 876), row.word876);
        EXPECT_EQ(word32(s + 880), 0xABCDu);
        EXPECT_EQ(s[892], row.byte892);
        EXPECT_EQ(s[893], row.byte893);
        EXPECT_EQ(s[894], row.byte894);
        const uint32_t rect[4] = {row.rectangle ? 2u : 0u, row.rectangle ? 3u : 0u, row.rectangle ? 10u : 64u,
                                  row.rectangle ? 11u : 32u};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(word32(s + 1064 + 4 * i), rect[i]) << i;
        EXPECT_EQ(word32(s + 1080), 4u);          // sample count
        EXPECT_EQ(word32(s + 1084 + 60), 6u);     // the last sample position's y
        EXPECT_EQ(word32(s + 1148), 0x77u);
        EXPECT_EQ(word32(s + 1152), 16u);
        EXPECT_EQ(word32(s + 1156), 8u);
        dispatch->endPreviousBlitCommand(false);
    }
}

TEST_F(BlitFast2DTest, AFillValueIsPlacedOnAMultipleOfItsSizeInPoolFour)
{
    auto& a = context->dataBufferAllocator;
    const uint8_t value[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    (void)a.getGPUAddress(4);
    a.state(4).position += 3;  // an odd write position
    const uint64_t from = a.getGPUAddress(4);
    const std::optional<uint64_t> at = Tarn::placeRenderBlitFillValue(a, value, 16);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at % 16, 0u);
    EXPECT_EQ(*at, (from + 15) / 16 * 16);
    EXPECT_EQ(a.getGPUAddress(4), *at + 16);
    EXPECT_EQ(std::memcmp(GantryGPUMemoryTranslate(*at), value, 16), 0);
    // A size that is not a power of two places nothing.
    for (const uint64_t size : {0u, 3u, 12u}) {
        EXPECT_FALSE(Tarn::placeRenderBlitFillValue(a, value, size)) << size;
        EXPECT_EQ(a.getGPUAddress(4), *at + 16) << size;
    }
    EXPECT_FALSE(Tarn::placeRenderBlitFillValue(a, nullptr, 4));
}

TEST(RenderBlitArgumentsTest, SlotsZeroToElevenAreClearedThenTheGivenOnesWritten)
{
    std::vector<uint64_t> table(16, 0xEEEEEEEEEEEEEEEEull);
    const std::array<uint64_t, 4> descriptor = {1, 2, 3, 4};
    ASSERT_TRUE(Tarn::writeRenderBlitArguments(table, &descriptor, 0x55, 0x1000));
    const std::vector<uint64_t> want = {1, 2, 3, 4, 0, 0, 0, 0, 0x55, 0x1000, 0, 0, 0xEEEEEEEEEEEEEEEEull,
                                        0xEEEEEEEEEEEEEEEEull, 0xEEEEEEEEEEEEEEEEull, 0xEEEEEEEEEEEEEEEEull};
    EXPECT_EQ(table, want);
    // Raw memory: no descriptor and no sampler.
    ASSERT_TRUE(Tarn::writeRenderBlitArguments(table, nullptr, std::nullopt, 0x2000));
    for (uint32_t i : {0u, 1u, 2u, 3u, 8u}) EXPECT_EQ(table[i], 0u) << i;
    EXPECT_EQ(table[9], 0x2000u);
    EXPECT_FALSE(Tarn::writeRenderBlitArguments({table.data(), 11}, nullptr, std::nullopt, 0));
}

TEST_F(BlitFast2DTest, ThePrimitiveBlockHoldsVaryingsHeaderIndexWordAndPositionsInPoolFourteen)
{
    struct Row {
        bool coordinates;
        uint64_t bytes, header, index;  // block bytes with positions, offsets of the header and index words
    };
    const Row rows[] = {{true, 188, 92, 140}, {false, 116, 20, 68}};
    auto& a = context->dataBufferAllocator;
    for (const Row& row : rows) {
        const Tarn::ISPPFEncoderGen2::PrimitiveBlock block =
            Tarn::renderBlitPrimitiveBlock({1, 2, 3, 4, 5}, 0, 0, row.coordinates, 1);
        const Tarn::RenderBlitTextureCoordinates t{0.25f, 0.5f, 0.75f, 1.0f, 0.5f};
        const uint64_t from = a.getGPUAddress(14);
        const std::optional<uint64_t> word =
            Tarn::emitRenderBlitPrimitiveBlock(a, block, {3, 5, 19, 13}, row.coordinates ? &t : nullptr);
        ASSERT_TRUE(word) << row.coordinates;
        // Entry type 0xE, two optional words, the fixed bit, two triangles and their parity (page bits masked).
        EXPECT_EQ(*word & ~uint64_t{0x300}, 0x81202Eu) << row.coordinates;
        EXPECT_EQ(a.getGPUAddress(14), from + row.bytes) << row.coordinates;
        const auto* b = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(from));
        ASSERT_TRUE(b);
        EXPECT_EQ(word32(b), 0x7F000000u);
        EXPECT_EQ(word32(b + 4), row.coordinates ? 0x7D000000u : 0x7F000000u);
        EXPECT_EQ(word32(b + row.header), 1u);
        EXPECT_EQ(word64(b + row.index), 0x0000414243424140ull);
        EXPECT_EQ(word32(b + row.index + 8), 0x00200300u);       // P(x0) | P(y0) << 24
        EXPECT_EQ(word32(b + row.index + 8 + 20), 0x00201300u);  // the third vertex: x1
    }
}

TEST_F(BlitFast2DTest, APoolThatCannotGrowEndsTheProcessInsteadOfWritingPastItsBuffer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Tarn::TarnStreamHardwareCommandRec* rec = nullptr;
    ASSERT_TRUE(dispatch->startFast2DHardwareCommand(&rec));
    auto& a = context->dataBufferAllocator;
    (void)a.getGPUAddress(14);
    EXPECT_DEATH(
        {
            // Pool 14 has 100 bytes left and no fresh buffer can be made.
            a.state(14).position = a.state(14).limit - 100;
            GantryResourceFailNextCreationsForTesting(1000);
            (void)dispatch->emitFast2DControlStream(rec, 1);
        },
        "cannot give the room");
    dispatch->endPreviousBlitCommand(false);
}

}  // namespace
}  // namespace TarnTest
