// The argument blocks of blit compute and fragment programs: the description a variant gets from its reply's
// driver-argument records, and the block each buffer-blit dispatch writes from it (read back word by
// word from the GPU memory the program loads).
#include <optional>
#include <vector>

#include "blit/blit_compute_gather.h"
#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_render_commands.h"
#include "blit/tarna_blit_context.h"
#include "compiler/tarn_compiler.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/compiler.h"
#include "programs/blit_compute_program_variant.h"
#include "programs/blit_program_variants.h"
#include "programs/driver_programs.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

namespace P = TKCMetadata::Program;
namespace SB = TKCMetadata::SpecialBinding;
using T = Tarn::BlitBufferDriverTableLayout;

// A blit compute program of `driverWords` driver-argument words and records (kind, destination word).
TKCCannedProgram blitProgram(uint32_t driverWords, const std::vector<std::pair<uint8_t, uint32_t>>& records)
{
    // Builds a compiler reply by hand from metadata only. These tests look at the description made
    // from the records and at the block written from it, so the sixteen zeros of code only fill
    // the place of a real program.
    TKCCannedProgram program;
    program.code.assign(16, 0);
    // The area size is in bytes: 6 words give 24, which comes back as the description's
    // blockBytes.
    program.moduleProgram.u32[P::kDriverArgumentAreaSize] = 4 * driverWords;
    std::vector<TKCTableFields> tables;
    for (const auto& [kind, at] : records) {
        TKCTableFields t;
        t.u8[SB::kKind] = kind;
        // The position is a word index in the block, not a byte offset: {101, 4} puts the count at
        // word 4, byte 16. A 64-bit address takes two words, so {51, 0} fills words 0 and 1 and
        // the next record starts at 2.
        t.u32[SB::kPosition] = at;
        tables.push_back(t);
    }
    program.moduleProgram.tableVectors[P::kSpecialBindings] = tables;
    return program;
}

// Source address (kinds 51: words 24-25), destination (52: 26-27), count (101: word 14), threads x
// (35: word 3).
const std::vector<std::pair<uint8_t, uint32_t>> kCopyRecords = {{51, 0}, {52, 2}, {101, 4}, {35, 5}};

// Tests on this fixture first register a canned program with the service and then ask the core for
// a variant or encode a blit, since the variant is built from the reply registered by then. Blits
// go through open(), which points the encoder's dispatch log at the fixture's vector.
class BlitVariantBlockTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so without this check
        // the next line could use a core that was never set up.
        if (HasFatalFailure()) return;
        // Puts a compiler over this fixture's own service into the core, so that variant lookups
        // get the programs a test registers.
        core->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
    }
    void TearDown() override
    {
        // The encoder goes before the command buffer that made it, and both before the base class
        // tears down. Left to the fixture's destructor, they would be released only after TearDown
        // had finished.
        encoder = nullptr;
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    // Returns a bare pointer that the encoder member keeps alive, so it is good only until the
    // next open() or TearDown. It is null when no encoder was made, which callers assert on. The
    // log is emptied first, so indices count from this encoder's first dispatch.
    TarnSorrelFamilyBlitContext* open()
    {
        log.clear();
        cb = newCommandBuffer();
        encoder = cb->blitCommandEncoder();
        auto* e = static_cast<TarnSorrelFamilyBlitContext*>(encoder.get());
        if (e && e->dispatchContext()) e->dispatchContext()->computeBlitLog = &log;
        return e;
    }
    // Reads the block through the CPU's view of the GPU address. An address that does not
    // translate gives an empty vector, so the comparison with the expected words fails instead of
    // the copy reading through null.
    static std::vector<uint32_t> blockWords(const Tarn::BlitComputeDispatchLogEntry& r)
    {
        std::vector<uint32_t> words(r.argumentBlockBytes / 4);
        const auto* at = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(r.argumentBlock));
        if (!at) return {};
        std::memcpy(words.data(), at, words.size() * 4);
        return words;
    }
    // Low word first, as the block stores an address: 0x123456789 becomes {0x23456789, 0x1}.
    static std::vector<uint32_t> split(uint64_t a) { return {static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32)}; }

    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Tarn::UsageTelemetry telemetry;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNBlitCommandEncoder> encoder;
    std::vector<Tarn::BlitComputeDispatchLogEntry> log;
};

TEST_F(BlitVariantBlockTest, AVariantDescribesItsDriverWordsAsTheFirstRegion)
{
    struct Case {
        const char* name;
        uint32_t driverWords;
        std::vector<std::pair<uint8_t, uint32_t>> records;
        uint32_t blockBytes;
        std::vector<uint32_t> indices;  // driver-table words of the one 32-bit segment
    };
    // Entry i of the indices names the driver-table word copied to block word i. In the second
    // case the one record sits at position 1 of 3, so words 0 and 2 fall back to index 0. The area
    // size, not the number of records, sets the length.
    const std::vector<Case> cases = {
        {"copy records", 6, kCopyRecords, 24, {24, 25, 26, 27, 14, 3}},
        {"a word no record fills gathers word 0", 3, {{101, 1}}, 12, {0, 14, 0}},
        {"no driver words: no block", 0, {}, 0, {}},
    };
    uint32_t operation = 0x40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->registerProgram(TKCStreamTokenBlitComputeProgram, blitProgram(c.driverWords, c.records));
        Tarn::BlitComputeProgramKey key;
        // Variants are kept by key, so each case takes a new operation word (0x41, 0x42, 0x43).
        // With a repeated key the lookup could return the variant built from an earlier case's
        // program.
        key.operation = ++operation;
        Tarn::HAL300::BlitComputeProgramVariant* v = core->findOrCreateBlitProgramVariant(key);
        ASSERT_NE(v, nullptr);
        // The description exists even for a program without driver words; there the empty block
        // shows as blockBytes 0, not as a null pointer.
        ASSERT_TRUE(v->gatherDescription);
        const Tarn::BlitGatherDescription& d = *v->gatherDescription;
        EXPECT_EQ(d.blockBytes, c.blockBytes);
        EXPECT_EQ(d.firstAreaSlots, 0u);
        EXPECT_EQ(d.firstRegionWords, c.driverWords);
        EXPECT_FALSE(d.hasTextureSection || d.hasSamplerSection);
        // No driver words means no segment at all, rather than one segment with an empty index
        // list.
        if (c.indices.empty()) {
            EXPECT_TRUE(d.firstSegments32.empty());
        } else {
            ASSERT_EQ(d.firstSegments32.size(), 1u);
            EXPECT_EQ(d.firstSegments32[0].section, 0u);
            EXPECT_EQ(d.firstSegments32[0].indices, c.indices);
        }
    }
}

// A blit fragment variant gets its description the same way, and the loader's view of the program
// carries it: its driver words (kinds 65-67: words 1-3) are the block's first region.
TEST_F(BlitVariantBlockTest, ABlitFragmentVariantDescribesItsBlockAndItsViewCarriesIt)
{
    service->registerProgram(TKCStreamTokenBlitFragmentProgram, blitProgram(3, {{65, 0}, {66, 1}, {67, 2}}));
    Tarn::BlitFragmentProgramKey key;
    key.blit = 7;
    Tarn::HAL300::BlitFragmentProgramVariant* v = core->findOrCreateBlitProgramVariant(key);
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->gatherDescription);
    const Tarn::BlitGatherDescription& d = *v->gatherDescription;
    EXPECT_EQ(d.blockBytes, 12u);
    EXPECT_EQ(d.firstRegionWords, 3u);
    ASSERT_EQ(d.firstSegments32.size(), 1u);
    EXPECT_EQ(d.firstSegments32[0].section, 0u);
    EXPECT_EQ(d.firstSegments32[0].indices, (std::vector<uint32_t>{1, 2, 3}));
    const Tarn::BlitProgramView view = Tarn::blitFragmentProgramView(*v);
    // The view holds a plain pointer to the variant's own description, not a copy, so the variant
    // must keep that description for as long as the view is used.
    EXPECT_EQ(view.gather, v->gatherDescription.get());
    EXPECT_EQ(view.blockBytes(), 12u);
}

TEST_F(BlitVariantBlockTest, EachBufferBlitDispatchWritesItsAddressesCountAndThreadsIntoItsBlock)
{
    service->registerProgram(TKCStreamTokenBlitComputeProgram, blitProgram(6, kCopyRecords));
    Ref<TarnSorrelFamilyBuffer> from = newBuffer(0x4000), to = newBuffer(0x4000);
    const uint64_t s = static_cast<GantryKilnResource*>(from.get())->_res.gpuVirtualAddress + 0x1003;
    const uint64_t d = static_cast<GantryKilnResource*>(to.get())->_res.gpuVirtualAddress + 0x2005;
    // The distance leaves 2 modulo 4, so one leading byte brings both odd addresses to a 2-byte
    // boundary, but no head could bring both to a 4-byte one. The two-byte elements expected below
    // rest on this.
    ASSERT_EQ((d - s) & 3, 2u);
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    // 1-byte head, 49 two-byte elements, 1-byte tail.
    e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(from.get(), 0x1003, to.get(), 0x2005, 100);
    struct Row {
        uint64_t source, destination;
        uint32_t count, threads;
    };
    // Counts are elements, not bytes: 1 + 49 x 2 + 1 = 100. The tail therefore starts at 1 + 98 =
    // 99.
    const Row rows[] = {{s, d, 1, 1}, {s + 1, d + 1, 49, 49}, {s + 99, d + 99, 1, 1}};
    ASSERT_EQ(log.size(), std::size(rows));
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(i);
        // Checked before the alignment, because a missing block's address 0 would pass the modulo
        // test.
        ASSERT_NE(log[i].argumentBlock, 0u);
        EXPECT_EQ(log[i].argumentBlock % 32, 0u);
        ASSERT_EQ(log[i].argumentBlockBytes, 24u);
        std::vector<uint32_t> want = split(rows[i].source);
        for (uint32_t w : split(rows[i].destination)) want.push_back(w);
        want.push_back(rows[i].count);
        want.push_back(rows[i].threads);
        EXPECT_EQ(blockWords(log[i]), want);
        // The first region's address + 8 went to driver slot 11 before the gather.
        EXPECT_EQ(log[i].driver[11], log[i].argumentBlock + 8);
        if (i) {
            // The GPU reads the blocks only after the commit, so a dispatch that reused the
            // previous one's block would overwrite arguments still waiting to be read.
            EXPECT_NE(log[i].argumentBlock, log[i - 1].argumentBlock);
        }
    }
    encoder->endEncoding();
    commitAndTake(cb.get());
}

TEST_F(BlitVariantBlockTest, AFillsBlockNamesItsPatternBlock)
{
    service->registerProgram(TKCStreamTokenBlitComputeProgram, blitProgram(6, kCopyRecords));
    Ref<TarnSorrelFamilyBuffer> to = newBuffer(0x1000);
    const uint64_t d = static_cast<GantryKilnResource*>(to.get())->_res.gpuVirtualAddress;
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    e->fillBuffer_range_value(to.get(), 0x100, 64, 0x5A);
    ASSERT_EQ(log.size(), 1u);
    // The pattern block's address is chosen during encoding and cannot be worked out beforehand,
    // so it is taken from the logged driver table. The program's source-address record must then
    // have carried the same address into the block.
    const uint64_t pattern = sysRecordGet(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(log[0].driver.data()),
                                                                   T::kSize),
                                          T::sourceAddress)
                                 .value_or(0);
    std::vector<uint32_t> want = split(pattern);
    for (uint32_t w : split(d + 0x100)) want.push_back(w);
    // 64 bytes in 16-byte elements are 4 elements, run by 4 threads.
    want.insert(want.end(), {4, 4});
    EXPECT_EQ(blockWords(log[0]), want);
    const auto* block = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(pattern));
    ASSERT_TRUE(block);
    EXPECT_EQ(block[0], 0x5A);
    EXPECT_EQ(block[15], 0x5A);
    encoder->endEncoding();
    commitAndTake(cb.get());
}

// A block with texture sections stores their addresses in argument slots 20 and 21 of the dispatch that
// writes it; the next dispatch's arguments are all 0 again. The wide copy's block stores them, the byte
// copy's block then gathers the destination (driver slot 13) and argument slots 20 and 21.
TEST_F(BlitVariantBlockTest, TheSectionAddressesOneBlockStoresDoNotReachTheNextDispatchsArguments)
{
    service->registerProgram(TKCStreamTokenBlitComputeProgram, blitProgram(6, kCopyRecords));
    auto variant = [&](uint32_t operation) {
        Tarn::BlitComputeProgramKey key;
        key.operation = operation;
        return core->findOrCreateBlitProgramVariant(key);
    };
    // Both variants are made before any blit, so their descriptions can be replaced here; the
    // copies below then find these same variants by operation word.
    Tarn::HAL300::BlitComputeProgramVariant* wide = variant(Tarn::BlitComputeOperationWord::bufferBlit(16, false));
    Tarn::HAL300::BlitComputeProgramVariant* bytewise = variant(Tarn::BlitComputeOperationWord::bufferEdge(false, false));
    ASSERT_TRUE(wide && bytewise && wide != bytewise);
    ASSERT_TRUE(wide->gatherDescription);
    // The shared description is const, so a changed copy is put in its place.
    Tarn::BlitGatherDescription storing = *wide->gatherDescription;
    storing.hasTextureSection = true;
    storing.firstTextureOffset = 0;
    storing.secondTextureOffset = 8;
    wide->gatherDescription = std::make_shared<const Tarn::BlitGatherDescription>(storing);
    Tarn::BlitGatherDescription reading;
    // Three 64-bit slots of 8 bytes make the 24. Slot 13 covers driver-table words 26 and 27, the
    // destination address.
    reading.blockBytes = 24;
    reading.firstAreaSlots = 3;
    reading.segments64 = {{0, {13}}, {1, {20, 21}}};
    bytewise->gatherDescription = std::make_shared<const Tarn::BlitGatherDescription>(reading);

    Ref<TarnSorrelFamilyBuffer> from = newBuffer(0x1000), to = newBuffer(0x1000);
    const uint64_t d = static_cast<GantryKilnResource*>(to.get())->_res.gpuVirtualAddress;
    ASSERT_EQ(d % 16, 0u);
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    // 64 bytes at 16-byte boundaries: four wide elements; then one byte: the byte-wise tail alone.
    e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(from.get(), 0x100, to.get(), 0x200, 64);
    e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(from.get(), 0x300, to.get(), 0x400, 1);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].operation, Tarn::BlitComputeOperationWord::bufferBlit(16, false));
    EXPECT_EQ(log[1].operation, Tarn::BlitComputeOperationWord::bufferEdge(false, false));
    // Without a block written by the wide copy nothing would have been stored in slots 20 and 21,
    // and the zeros expected below would prove nothing.
    ASSERT_NE(log[0].argumentBlock, 0u);
    ASSERT_EQ(log[1].argumentBlockBytes, 24u);
    std::vector<uint32_t> want = split(d + 0x400);
    // Argument slots 20 and 21 as four zero words; values left from the first dispatch would show
    // up here.
    want.insert(want.end(), {0, 0, 0, 0});
    EXPECT_EQ(blockWords(log[1]), want);
    encoder->endEncoding();
    commitAndTake(cb.get());
}

// A program that reads no table (no block, a plain copy) is dispatched without its driver table, and is
// logged with the table a dispatch reading it would have had, the image-block word included: 3000
// bytes one byte apart are 3000 one-byte elements in threadgroups of 1024; 6 bytes per thread over
// 1024 x 1 threads are 2 words x 1024 x 4 = 8192 bytes.
TEST_F(BlitVariantBlockTest, ADispatchThatReadsNoTableIsLoggedWithTheDriverTableItWouldHaveRead)
{
    service->registerProgram(TKCStreamTokenBlitComputeProgram, blitProgram(0, {}));
    Tarn::BlitComputeProgramKey key;
    key.operation = Tarn::BlitComputeOperationWord::bufferBlit(1, false);
    Tarn::HAL300::BlitComputeProgramVariant* v = core->findOrCreateBlitProgramVariant(key);
    ASSERT_NE(v, nullptr);
    // Either form of "no block" will do: no description, or one of size 0.
    ASSERT_FALSE(v->gatherDescription && v->gatherDescription->blockBytes);
    // Set on the kept variant before the copy, which finds it by the same key and sizes the image
    // block from it.
    v->perThreadMemorySize = 6;
    Ref<TarnSorrelFamilyBuffer> from = newBuffer(0x4000), to = newBuffer(0x4000);
    const uint64_t s = static_cast<GantryKilnResource*>(from.get())->_res.gpuVirtualAddress + 0x1000;
    const uint64_t d = static_cast<GantryKilnResource*>(to.get())->_res.gpuVirtualAddress + 0x2001;
    TarnSorrelFamilyBlitContext* e = open();
    ASSERT_TRUE(e);
    e->copyFromBuffer_sourceOffset_toBuffer_destinationOffset_size(from.get(), 0x1000, to.get(), 0x2001, 3000);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].operation, key.operation);
    EXPECT_EQ(log[0].argumentBlock, 0u);
    EXPECT_EQ(log[0].argumentBlockBytes, 0u);
    // Words not set below must be 0. That includes words 22 and 23, driver slot 11, which receives
    // an address only when a block is written.
    uint32_t want[32] = {};
    want[3] = 1024, want[4] = 1, want[5] = 1;  // threads
    // The grid is given in threads, not threadgroups, so it equals the element count although a
    // group holds only 1024.
    want[6] = 3000, want[7] = 1, want[8] = 1;  // grid
    want[9] = 8192;                            // image block
    want[14] = 3000;                           // count
    want[24] = static_cast<uint32_t>(s), want[25] = static_cast<uint32_t>(s >> 32);
    want[26] = static_cast<uint32_t>(d), want[27] = static_cast<uint32_t>(d >> 32);
    want[29] = 4 * v->scratchWordCount;        // threadgroup memory
    uint32_t words[32];
    // Looks at the 64-bit driver slots as 32-bit words: slot n covers words 2n and 2n + 1, low
    // half first.
    std::memcpy(words, log[0].driver.data(), sizeof words);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(words[i], want[i]) << i;
    encoder->endEncoding();
    commitAndTake(cb.get());
}

}  // namespace
}  // namespace TarnTest
