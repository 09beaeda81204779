// TA blit commands: the render record a TA command opens, the order and content of its TA control
// stream in pool 0 and its state blocks in pool 30, the small-draw flags, the skip rule at its end and
// the vertex word of a texture-to-buffer copy, read back as raw words at their byte offsets.
#include "blit/tarna_blit_ta.h"

#include "blit/tarna_blit_dispatch_context.h"
#include "isa/esl_builder.h"
#include "platform/gantry/gpu_memory.h"
#include "tests/blit/blit_dispatch_fixture.h"

namespace TarnTest {
namespace {

// Turns a GPU address read from a stream or state word into a host pointer, so the bytes behind it
// can be compared.
const uint8_t* gpu(uint64_t address)
{
    return static_cast<const uint8_t*>(GantryGPUMemoryTranslate(address));
}

class BlitTATest : public BlitDispatchFixture {
protected:
    using Encoder = Tarn::ESLStateLoadEncoderGen2;
    void SetUp() override
    {
        BlitDispatchFixture::SetUp();
        Encoder::EslBuilder b(&program, nullptr, nullptr);
        b.loadFromGatherBuffer(48, 1, 0, 0, 0);
        while (!b.inflight().empty()) b.finishRound(true);
        // The rounds above must have drained every load in flight before the program is finished.
        program.finish();
        ASSERT_TRUE(program.ok() && program.finished());
        // The view only points at the fixture's program, which therefore has to stay alive while
        // commands are encoded.
        view.program.program = &program;
        view.program.debugIdentifier = 31;
        // The halves carry distinct patterns so each can be recognised where it lands in the
        // stream. The third word is all ones to show which of its bits give way to the program
        // address.
        view.words = {0x1111111122222222ull, 0x3333333344444444ull, 0xFFFFFFFFu, 0x5555555566666666ull, 0x77777777u,
                      0xAAAAAAAAFFFFFFFFull};
        dispatch->taTracker = &tracker;
        destination = newBuffer();
    }
    void TearDown() override
    {
        // Drops the buffer before the base fixture is torn down; as a member it would otherwise be
        // released only afterwards.
        destination = nullptr;
        BlitDispatchFixture::TearDown();
    }
    // One TA command with one draw of `vertices` x `instances`; the record.
    Tarn::TarnStreamHardwareCommandRec* oneDraw(uint32_t vertices, uint32_t instances, bool bind = true)
    {
        // The order is start, bind, common state, draw, end. The record stays readable after that,
        // and each test then calls endPreviousBlitCommand. Failures are reported with EXPECT
        // because ASSERT cannot be used in a function that returns a value.
        Tarn::TarnStreamHardwareCommandRec* rec = nullptr;
        EXPECT_TRUE(dispatch->startTAHardwareCommand(&rec));
        const GantryKilnResource* d[3] = {destination.get(), nullptr, nullptr};
        if (bind) dispatch->bindTAResources(d, nullptr);
        dispatch->encodeTACommonDrawState();
        std::vector<uint64_t> arguments(16, 0), driver(8, 0);
        EXPECT_TRUE(dispatch->encodeTADraw(view, arguments, driver, vertices, instances));
        dispatch->endTAHardwareCommand(rec);
        return rec;
    }

    Encoder program{Tarn::ProgramVariantType::BlitVertex};
    Tarn::BlitVertexProgramView view;
    Tarn::StateLoaderProgramsTracker tracker;
    Ref<TarnSorrelFamilyBuffer> destination;
};

TEST_F(BlitTATest, ACommandIsARenderRecordWithItsTAAreaAndFixedWords)
{
    // Taken before the command is opened, because encoding moves the allocator on; the record must
    // name this address as the start of its control stream.
    const uint64_t streamStart = context->dataBufferAllocator.getGPUAddress(0);
    Tarn::TarnStreamHardwareCommandRec* rec = oneDraw(4, 2);
    const uint8_t* r = rec->record();
    EXPECT_EQ(word32(r + 4), 2712u);
    EXPECT_EQ(word32(r + 140), 0u);
    // 2712 is these 2512 plus the 200 bytes in front of s.
    EXPECT_EQ(word32(r + 164), 2512u);
    EXPECT_EQ(word32(r + 168), 1u);
    const uint8_t* s = r + 200;
    EXPECT_EQ(word64(s + 0), streamStart);
    EXPECT_NE(word64(s + 552), 0u);
    EXPECT_EQ(word64(s + 552) % 64, 0u);
    EXPECT_EQ(word32(s + 560), 1u);
    EXPECT_EQ(s[572], 0u);
    EXPECT_EQ(s[586], 1u);
    EXPECT_EQ(s[1606], 1u);
    // Vertices times instances, 4 x 2 = 8, stored in two places and also added to the context's
    // total checked below.
    EXPECT_EQ(word32(s + 700), 8u);
    EXPECT_EQ(word32(s + 1708), 8u);
    // No counter samples: all ones; the counter filter's default range.
    for (uint32_t at : {588u, 592u, 596u, 1624u, 1628u, 1632u}) EXPECT_EQ(word32(s + at), 0xFFFFFFFFu) << at;
    // Read as two 32-bit words this is 0 at 2072 and all ones at 2076. A command whose resources
    // were refused leaves both at 0.
    EXPECT_EQ(word64(s + 2072), 0xFFFFFFFF00000000ull);
    EXPECT_EQ(word64(s + 2088), 0u);
    EXPECT_EQ(context->barriers.extraFlags, 0x0000000200000002ull);
    EXPECT_EQ(dispatch->taDrawCount, 1u);
    EXPECT_EQ(dispatch->taVertexTotal, 8u);
    // The tile programs of the dummy attachment's pass (the tile load first), then the vertex program.
    ASSERT_EQ(tracker.count, 3u);
    EXPECT_EQ(tracker.entries[0].kind, 9u);
    EXPECT_EQ(tracker.entries[2].kind, 13u);
    EXPECT_EQ(tracker.entries[2].debugIdentifier, 31u);
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitTATest, PoolZeroHoldsEightStateWordsTheProgramOneStateWordTheDrawAndTheEndInOrder)
{
    // The stream is laid out without gaps: eight state words of 8 bytes, the program's 36 bytes
    // from 64, one more state word at 100, four draw words from 108 and the end word at 124.
    const uint64_t streamStart = context->dataBufferAllocator.getGPUAddress(0);
    (void)oneDraw(7, 3);
    const uint8_t* stream = gpu(streamStart);
    ASSERT_TRUE(stream);
    // State words: low half = address bits 32-39 | words << 8, high half = address bits 0-31; the blocks
    // follow each other in pool 30 without gaps.
    const uint32_t words[8] = {6, 33, 33, 5, 7, 10, 3, 2};
    // Carries the end of one block to the next: block 0 has 6 words, so block 1 must start 24
    // bytes after it. The first block has no predecessor to compare with.
    uint64_t expected = 0;
    for (int i = 0; i < 8; ++i) {
        const uint32_t low = word32(stream + 8 * i), high = word32(stream + 8 * i + 4);
        const uint64_t address = (uint64_t{low & 0xFF} << 32) | high;
        EXPECT_EQ(low >> 8, words[i]) << i;
        if (i) {
            EXPECT_EQ(address, expected) << i;
        }
        expected = address + 4 * words[i];
    }
    const uint64_t firstBlock = (uint64_t{word32(stream) & 0xFF} << 32) | word32(stream + 4);
    const uint8_t* block1 = gpu(firstBlock);
    const uint32_t block1Words[6] = {0x00000001, 0x000007AA, 0xE2E00000, 0xF0C00000, 0x00023020, 0x0001FFFF};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(word32(block1 + 4 * i), block1Words[i]) << i;
    // The raster token: header 0x3000, one empty scissor, the flags word, the 1x1 viewport's transform.
    const uint8_t* raster = gpu(firstBlock + 4 * (6 + 33 + 33 + 5 + 7));
    // Read as floats the last six are 0.5, 0.5, 0.5, -0.5, 0 and 1. Taken as offset and scale
    // pairs for x, y and z, they map -1..1 onto the single pixel with y flipped.
    const uint32_t rasterWords[10] = {0x3000, 0, 0, 0, 0x3F000000, 0x3F000000, 0x3F000000, 0xBF000000, 0, 0x3F800000};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(word32(raster + 4 * i), rasterWords[i]) << i;

    // The program bytes: stage words 0 and 1, word 2 under bits 38-47 of the program, bits 6-37, words 3, 4.
    const uint8_t* p = stream + 64;
    ASSERT_GE(tracker.count, 1u);
    // The vertex program is the last one tracked, since the tile programs are loaded ahead of it.
    const uint64_t program = tracker.entries[tracker.count - 1].gpuAddress;
    EXPECT_EQ(word64(p), 0x1111111122222222ull);
    EXPECT_EQ(word64(p + 8), 0x3333333344444444ull);
    // The low 22 bits come from the view's third word and the top ten from the program address. A
    // program at 0x4012345680 would give 0x007FFFFF here and 0x0048D15A in the next word. The
    // lowest six address bits are not stored, so the program has to sit on a 64-byte boundary.
    EXPECT_EQ(word32(p + 16), 0x003FFFFFu | static_cast<uint32_t>((program >> 16) & 0xFFC00000u));
    EXPECT_EQ(word32(p + 20), static_cast<uint32_t>(program >> 6));
    EXPECT_EQ(word64(p + 24), 0x5555555566666666ull);
    EXPECT_EQ(word32(p + 32), 0x77777777u);
    // The program state block: five words.
    const uint32_t stateLow = word32(stream + 100);
    EXPECT_EQ(stateLow >> 8, 5u);
    const uint8_t* state = gpu((uint64_t{stateLow & 0xFF} << 32) | word32(stream + 104));
    // The fifth word is the upper half of the view's sixth word.
    const uint32_t stateWords[5] = {0x0C280000, 0x0F1C00FF, 0, 0, 0xAAAAAAAA};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(word32(state + 4 * i), stateWords[i]) << i;
    // The draw, then the end word.
    const uint32_t draw[5] = {0x61C40000, 7, 3, 0, 0xC0000000};
    // Seven vertices and three instances differ, so swapped counts would show.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(word32(stream + 108 + 4 * i), draw[i]) << i;
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitTATest, TheSmallDrawFlagsFollowTheContextsVertexTotal)
{
    struct Row {
        uint8_t flag;
        uint32_t vertices;
        uint8_t byte583, bit1168;
    };
    // With the flag set, byte 583 is on up to a total of 62 and bit 0 of byte 1168 only up to 4;
    // the rows sit on both sides of each limit. With the flag clear both stay off, even for 4
    // vertices.
    const Row rows[] = {{1, 4, 1, 1}, {1, 5, 1, 0}, {1, 62, 1, 0}, {1, 63, 0, 0}, {0, 4, 0, 0}};
    for (const Row& row : rows) {
        // Each row starts from a total of 0, so with one instance its vertex count alone decides
        // the result.
        dispatch->taVertexTotal = 0;
        dispatch->smallDrawFlag = row.flag;
        const uint8_t* s = oneDraw(row.vertices, 1)->record() + 200;
        EXPECT_EQ(s[583], row.byte583) << int(row.flag) << " " << row.vertices;
        // Only bit 0 is compared; the other bits of this byte are left out of the test.
        EXPECT_EQ(s[1168] & 1, row.bit1168) << int(row.flag) << " " << row.vertices;
        dispatch->endPreviousBlitCommand(false);
    }
}

TEST_F(BlitTATest, ACommandWithoutResourcesIsSkippedAndKeepsItsCounterFields)
{
    GantryResourceList refusing;
    // Turns down every allocation, so binding the destination cannot succeed.
    refusing.refuse = [](const GantryAllocationRecord*, uint32_t) { return true; };
    Tarn::TarnStreamHardwareCommandRec* rec = nullptr;
    ASSERT_TRUE(dispatch->startTAHardwareCommand(&rec));
    GantryResourceList* own = context->resourceList;
    // Swapped in only after the command has started, so the refusal hits the binding and not the
    // setup. The list is a local, so the context's own list has to be put back before the test
    // returns.
    context->resourceList = &refusing;
    const GantryKilnResource* d[3] = {destination.get(), nullptr, nullptr};
    dispatch->bindTAResources(d, nullptr);
    dispatch->endTAHardwareCommand(rec);
    context->resourceList = own;
    const uint8_t* s = rec->record() + 200;
    // This word is 1 for a skipped command and 0 for one that draws.
    EXPECT_EQ(word32(rec->record() + 140), 1u);
    for (uint32_t at : {588u, 592u, 596u, 1624u, 2072u, 2076u}) EXPECT_EQ(word32(s + at), 0u) << at;
    dispatch->endPreviousBlitCommand(false);
}

TEST_F(BlitTATest, ACommandBufferThatSkipsRenderingMarksTheRecord)
{
    // Set before the command is opened. Resources are bound and a draw is encoded as usual, so the
    // skip can come only from the command buffer.
    cb->setSkipRender(true);
    Tarn::TarnStreamHardwareCommandRec* rec = oneDraw(3, 1);
    const uint8_t* s = rec->record() + 200;
    EXPECT_EQ(word32(rec->record() + 140), 1u);
    // Byte 572 is 0 in an ordinary command, while byte 1606 is 1 in both cases.
    EXPECT_EQ(s[572], 1u);
    EXPECT_EQ(s[1606], 1u);
    dispatch->endPreviousBlitCommand(false);
}

TEST(BlitTAWordTest, TheTextureToBufferVertexWordTakesOperationSizesAndOrigin)
{
    struct Row {
        uint64_t textureType;
        uint32_t format;
        uint64_t texelSize;
        uint32_t samples;
        bool origin;
        uint32_t word;
    };
    // The operation sits in bits 0-2 and follows the texture type: 1 gives 0, 2 and 4 give 2, 3
    // and 7 give 3. The size is that of all samples of a texel together. In the fourth row format
    // 0x21 is cut to 1, as its sixth bit would land in the size field: 3 + (1 << 3) + (2 << 8) +
    // (1 << 23) = 0x0080020B.
    const Row rows[] = {
        // Type 4 (2D multisample), 4 samples of 4 bytes: op 2, log2(16) = 4 in bits 8-10, log2(4) = 2 in 23-24.
        {4, 0, 4, 4, false, 0x01000402},
        {2, 5, 1, 1, false, 0x0000002A},   // op 2, format 5 in bits 3-7, one byte: no size bits
        {3, 0, 8, 1, true, 0x02000303},    // op 3, log2(8) = 3, origin bit 25
        {7, 0x21, 2, 2, false, 0x0080020B}, // op 3, format 1 (five bits), log2(4) = 2, log2(2) = 1
        {1, 0, 16, 1, false, 0x00000400},  // op 0, log2(16) = 4
    };
    for (const Row& r : rows)
        EXPECT_EQ(Tarn::taBlitTextureToBufferWord(r.textureType, r.format, r.texelSize, r.samples, r.origin), r.word)
            << r.textureType << " " << r.texelSize << "x" << r.samples;
}

TEST_F(BlitTATest, TheFramebufferFieldsAndTheRegisterCopy)
{
    // The command is opened twice: once with a first register word of zero and once with a nonzero
    // one.
    for (const bool pair : {false, true}) {
        Tarn::TarnStreamHardwareCommandRec* rec = nullptr;
        ASSERT_TRUE(dispatch->startTAHardwareCommand(&rec));
        uint8_t* s = rec->record() + 200;
        // Counts from 1 so that no source byte is zero and a byte that was not copied stands out.
        for (uint32_t i = 0; i < 48; ++i) s[848 + i] = static_cast<uint8_t>(i + 1);
        Tarn::RenderBlitFramebufferFields f;
        f.width = f.height = 1;
        f.sampleCount = 1;
        f.samplePositions[0][0] = 8;
        f.geometryWord = 0x21;
        f.framebufferWord = 0x42;
        f.tileWidth = 32;
        f.tileHeight = 16;
        // The second word is nonzero in both rounds. When the first is 0 the pair counts as
        // absent: both words are written as 0 and the byte at 2212 stays 0.
        const uint32_t words[2] = {pair ? 0x1234u : 0u, 0x5678u};
        Tarn::writeTABlitFramebufferFields(rec, f, words);
        for (uint32_t i = 0; i < 48; ++i) EXPECT_EQ(s[1736 + i], i + 1) << i;
        const uint32_t want[] = {1, 1, 1, 8};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(word32(s + 2112 + 4 * i), want[i]) << i;
        EXPECT_EQ(word32(s + 2188), 0x21u);
        EXPECT_EQ(word32(s + 2192), 32u);
        EXPECT_EQ(word32(s + 2196), 16u);
        EXPECT_EQ(word32(s + 2200), 0x42u);
        EXPECT_EQ(word32(s + 2204), pair ? 0x1234u : 0u);
        EXPECT_EQ(word32(s + 2208), pair ? 0x5678u : 0u);
        EXPECT_EQ(s[2212], pair ? 1u : 0u);
        dispatch->endPreviousBlitCommand(false);
    }
}

TEST(BlitTADriverTest, TheTextureToBufferDriverTableByByte)
{
    // The filler shows which bytes are left alone: words 2 and 5 and the upper half of word 4 must
    // keep it.
    std::vector<uint64_t> driver(6, 0xEEEEEEEEEEEEEEEEull);
    const Tarn::BlitRegion region{5, 6, 0, 0, 0x12345, 3, 2};
    ASSERT_TRUE(Tarn::writeTABlitTextureToBufferDriver(driver, 0x1122334455ull, region, 4, 100));
    // Word 3 packs three values: 0x12345 cut to 16 bits is 0x2345, the 3 goes into bits 16-31, and
    // the upper half is the row pitch in texels, 100 / 4 = 25 = 0x19. The 2 fills the lower half
    // of word 4.
    const std::vector<uint64_t> want = {0, 0x1122334455ull, 0xEEEEEEEEEEEEEEEEull, 0x0000001900032345ull,
                                        0xEEEEEEEE00000002ull, 0xEEEEEEEEEEEEEEEEull};
    EXPECT_EQ(driver, want);
    // Three refusals: a texel size of 0, which the pitch cannot be divided by; a pitch of 2^40
    // texels, which does not fit in 32 bits; and a table of five words, although the last word
    // written is the fifth.
    EXPECT_FALSE(Tarn::writeTABlitTextureToBufferDriver(driver, 0, region, 0, 100));
    EXPECT_FALSE(Tarn::writeTABlitTextureToBufferDriver(driver, 0, region, 1, uint64_t{1} << 40));
    EXPECT_FALSE(Tarn::writeTABlitTextureToBufferDriver({driver.data(), 5}, 0, region, 4, 100));
}

}  // namespace
}  // namespace TarnTest
