// The render USC state loader: tile-load and tile-store program emission (places, alignment, argument
// gathers, self addresses, word pairs), the words a pass's command holds at begin and end, the
// tile-storage word, the re-emit bits of the dirty-bit extraction, the stage emitters' records, the
// draws' reservations and the depth-store stall workaround. Expected words are computed here from the
// numbers of the hardware formats, not read back through the loader's field tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "isa/esl_state_load_encoder.h"
#include "programs/driver_programs.h"
#include "programs/variants/program_variant.h"
#include "render/framebuffer.h"
#include "render/tarna_render_usc_state_loader.h"
#include "submission/tarna_command_buffer_record.h"
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/render/framebuffer_pass_fixture.h"
#include "platform/kiln/device.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"

namespace TarnTest {
namespace {

using Tarn::CommandWordPair;
using Tarn::DriverArgumentOffset;
using Tarn::DriverProgramPlaces;
using Tarn::DriverProgramView;
using Tarn::EndOfTileEmitter;
using Encoder = Tarn::ESLStateLoadEncoderGen2;
using Loader = Tarn::RenderUSCStateLoader;

// Rounds up by division, so the alignment need not be a power of two: align(65, 64) is (65 + 63) /
// 64 = 2, times 64 = 128, while 64 stays 64. An alignment of 0 would divide by zero.
uint64_t align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
// Copies the bytes instead of casting the pointer, because the offsets the tests read at are not
// promised to suit a uint32_t. Nothing checks the length: the caller must know that four bytes are
// readable from `at`.
uint32_t u32(const void* p, size_t at)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + at, 4);
    return v;
}
// As u32, for eight bytes. Offsets such as 8 + 28 in the stall test are multiples of 4 only, so a
// direct 64-bit load would be misaligned there.
uint64_t u64(const void* p, size_t at)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + at, 8);
    return v;
}
// The second word of a program's pair, as the hardware reads it.
uint64_t secondWord(uint64_t stored, uint64_t address) { return (stored & 0xffff00000000003full) | (address & 0xffffffffffc0ull); }

// Gives each test a command buffer and a data-buffer allocator on that buffer's storage. Tests
// read a pool's position before an emission, work out by hand where the emission must land, and
// then read the written bytes back through cpu(). Each test starts from its own allocator, so
// positions and reservations changed by hand don't reach the next one.
class LoaderTest : public FramebufferPassTest {
protected:
    void SetUp() override
    {
        FramebufferPassTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so it has to be
        // looked at here before the command buffer is made.
        if (HasFatalFailure()) return;
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        storage = cb->commandBufferStorage();
        // The allocator is built on the command buffer's storage and resource list, so the command
        // buffer has to be there first and has to outlive it.
        allocator = std::make_unique<Tarn::HAL300::DataBufferAllocator>(
            Loader::dataBufferConfigs(core->_gpuCoreConfig, 0, 0, 0, 0), storage, storage->resourceList, 0);
        allocator->bindForCommand();
    }
    void TearDown() override
    {
        // The allocator goes before the commit, because it works on storage that belongs to the
        // command buffer.
        allocator.reset();
        // TearDown also runs when SetUp stopped early, so there may be no command buffer to
        // commit.
        if (cb) cb->commit();
        cb = nullptr;
        FramebufferPassTest::TearDown();
    }
    // A finished state-load program with only its load-shader header.
    static std::unique_ptr<Encoder> program(Tarn::LoadShaderEmitType form = Tarn::LoadShaderEmitLong)
    {
        auto e = std::make_unique<Encoder>(Tarn::ProgramVariantType::Compute);
        // The form is chosen before the header is appended, so that appendLdshdr already finds it.
        e->ldshdrForm = form;
        EXPECT_TRUE(e->appendLdshdr());
        // The program has to be finished: the emitters refuse to copy an unfinished one, which
        // AProgramTheCopyRefusesIsNotStarted checks.
        EXPECT_TRUE(e->finish());
        return e;
    }
    // The GPU address of the pool's next free byte, not yet aligned. An emission moves it, so
    // tests take it beforehand and round it up themselves to predict where a program (64), an
    // argument block (32) or a stream record (4) starts.
    uint64_t gpuPosition(uint32_t pool) { return allocator->getGPUAddress(pool); }
    // Turns a GPU address back into the CPU pointer by taking off the pool's gpuDelta. This holds
    // only for addresses in the pool's current buffer: when the pool moves to a new buffer the
    // delta changes, and an older address would map to the wrong place.
    const uint8_t* cpu(uint32_t pool, uint64_t gpu)
    {
        return reinterpret_cast<const uint8_t*>(gpu - allocator->state(pool).gpuDelta);
    }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    GantryKilnCommandBufferStorage* storage = nullptr;
    std::unique_ptr<Tarn::HAL300::DataBufferAllocator> allocator;
};

// ---- end of tile --------------------------------------------------------------------------------------

TEST_F(LoaderTest, EndOfTileWithOnlyThirtyTwoBitEntriesPointsWordOneAtTheBlockPlusEight)
{
    const auto e = program();
    Tarn::DriverTableGatherer words32;
    // Driver-table 32-bit words 2 (word 1's low half, written before the gather) and 7 (the marker's
    // high half).
    words32.entries = {DriverArgumentOffset::make(0, 2), DriverArgumentOffset::make(0, 7)};
    words32.entry_count = 2;
    DriverProgramView view;
    view.program = e.get();
    // Two 32-bit values and no 64-bit ones: 2 * 4 = 8 bytes.
    view.gatherSize = 8;
    view.entries32 = &words32;
    // The first stored word must come back untouched. The second is full of other bits in 6-47, so
    // the check shows that they are cleared before the address goes in: 0xabcd123456789fff keeps
    // only 0xabcd00000000003f.
    view.storedWords[0] = 0x1234;
    view.storedWords[1] = 0xabcd123456789fffull;
    view.debugIdentifier = 77;

    // Both positions are read before early(), which moves them.
    const uint64_t pool6 = gpuPosition(6), pool4 = gpuPosition(4);
    DriverProgramPlaces places;
    // early() copies the program, takes the argument block and gives the command's word pair;
    // late() fills the block afterwards. The split is what lets the driver table carry addresses
    // inside the block, known only once the block has a place.
    const std::optional<CommandWordPair> pair = EndOfTileEmitter::early(nullptr, *allocator, view, {}, places);
    ASSERT_TRUE(pair);
    EXPECT_EQ(places.programGpu, align(pool6, 64));
    EXPECT_EQ(places.argumentsGpu, align(pool4, 32));
    EXPECT_EQ(pair->first, 0x1234u);
    EXPECT_EQ(pair->second, 0xabcd00000000003full | (places.programGpu & 0xffffffffffc0ull));
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(places.programEnd) - reinterpret_cast<const uint8_t*>(places.programCpu),
              static_cast<ptrdiff_t>(e->program().size()));

    Tarn::EndOfTileDriverArgumentTable table;
    Tarn::StateLoaderProgramsTracker tracker;
    EndOfTileEmitter::late(view, table, places, &tracker);
    // The address is the block plus 8 bytes for each 64-bit entry plus 8. With no 64-bit entries
    // here, that is the block plus 8.
    EXPECT_EQ(table.argument32Address, places.argumentsGpu + 8);
    // The 32-bit values start at the block's first byte.
    EXPECT_EQ(u32(places.argumentsCpu, 0), static_cast<uint32_t>(places.argumentsGpu + 8));
    // 32-bit word 7 is the upper half of 64-bit word 3, whose whole value the next test reads as
    // 0xdeadbeefbaadc0de.
    EXPECT_EQ(u32(places.argumentsCpu, 4), 0xdeadbeefu);
    ASSERT_EQ(tracker.count, 1u);
    EXPECT_EQ(tracker.entries[0].kind, 10u);
    EXPECT_EQ(tracker.entries[0].gpuAddress, places.programGpu);
    EXPECT_EQ(tracker.entries[0].size, e->program().size());
    EXPECT_EQ(tracker.entries[0].debugIdentifier, 77u);
}

TEST_F(LoaderTest, EndOfTileSelfAddressesAndSixtyFourBitEntriesComeBeforeTheThirtyTwoBitOnes)
{
    const auto e = program();
    Tarn::DriverTableGatherer64 words64;
    // The second entry names table 5, yet the value expected for it below is the driver table's
    // word 54: the end-of-tile gather goes by the word index whatever table the entry names.
    words64.entries = {DriverArgumentOffset::make(0, 3), DriverArgumentOffset::make(5, 54)};
    words64.entry_count = 2;
    Tarn::DriverTableGatherer words32;
    words32.entries = {DriverArgumentOffset::make(0, 0)};
    words32.entry_count = 1;
    DriverProgramView view;
    view.program = e.get();
    // Two 64-bit values and one 32-bit value: 2 * 8 + 4 = 20 bytes.
    view.gatherSize = 20;
    view.entries64 = &words64;
    view.entries32 = &words32;
    // There are two flags but three offsets. With both flags set, all three self addresses are
    // expected in the table.
    view.selfAddress[0] = view.selfAddress[1] = true;
    view.selfOffset[0] = 0x10;
    view.selfOffset[1] = 0x20;
    view.selfOffset[2] = 0x30;
    DriverProgramPlaces places;
    ASSERT_TRUE(EndOfTileEmitter::early(nullptr, *allocator, view, {}, places));
    Tarn::EndOfTileDriverArgumentTable table;
    EndOfTileEmitter::late(view, table, places, nullptr);
    const uint64_t block = places.argumentsGpu;
    EXPECT_EQ(table.selfAddress[0], block + 0x10);
    EXPECT_EQ(table.selfAddress[1], block + 0x20);
    EXPECT_EQ(table.selfAddress[2], block + 0x30);
    // Every kind reads the driver table: word 3 (the marker), word 54 (the first self address).
    EXPECT_EQ(u64(places.argumentsCpu, 0), 0xdeadbeefbaadc0deull);
    EXPECT_EQ(u64(places.argumentsCpu, 8), block + 0x10);
    // Two 64-bit entries put the address at the block plus 24, although the 32-bit value itself
    // lies at byte 16, right behind them.
    EXPECT_EQ(table.argument32Address, block + 8 * 2 + 8);
    EXPECT_EQ(u32(places.argumentsCpu, 16), 0xffffffffu);
}

TEST_F(LoaderTest, EndOfTileWithoutArgumentsHasNoBlockButATrackerEntry)
{
    const auto e = program(Tarn::LoadShaderEmitShort);
    DriverProgramView view;
    view.program = e.get();
    // The view asks for no argument bytes, so pool 4 must stand exactly here after early(): not
    // even alignment padding may be taken.
    const uint64_t pool4 = gpuPosition(4);
    DriverProgramPlaces places;
    ASSERT_TRUE(EndOfTileEmitter::early(nullptr, *allocator, view, {}, places));
    EXPECT_EQ(places.argumentsCpu, nullptr);
    EXPECT_EQ(places.argumentsGpu, 0u);
    EXPECT_EQ(gpuPosition(4), pool4);
    // A short header is copied as it is.
    EXPECT_EQ(std::memcmp(places.programCpu, e->program().data(), e->program().size()), 0);
    Tarn::EndOfTileDriverArgumentTable table;
    Tarn::StateLoaderProgramsTracker tracker;
    // late() still has to run for a program without arguments, since it is the call that adds the
    // tracker entry. It leaves the 32-bit address at 0, because there is no block to point into.
    EndOfTileEmitter::late(view, table, places, &tracker);
    EXPECT_EQ(tracker.count, 1u);
    EXPECT_EQ(table.argument32Address, 0u);
}

// ---- background object ---------------------------------------------------------------------------

TEST_F(LoaderTest, BackgroundObjectProgramsInARowStartAlignedAndGatherFromBothTables)
{
    // The third argument is true in each test that reads programsTracker.
    Loader loader(nullptr, nullptr, true);
    const auto e = program();
    Tarn::DriverTableGatherer64 words64;
    // Unlike the end-of-tile gather, this one honours the table number: 1 picks the argument table
    // and 0, in the 32-bit entry below, the driver table.
    words64.entries = {DriverArgumentOffset::make(1, 32)};  // the argument table's all-ones word
    words64.entry_count = 1;
    Tarn::DriverTableGatherer words32;
    words32.entries = {DriverArgumentOffset::make(0, 82)};  // driver-table word 41's low half
    words32.entry_count = 1;
    DriverProgramView view;
    view.program = e.get();
    // One 64-bit and one 32-bit value: 8 + 4 = 12. The first block therefore leaves pool 4 at 12
    // past a 32-byte boundary, and the second round has to skip 20 bytes to start aligned.
    view.gatherSize = 12;  // ends unaligned
    view.entries64 = &words64;
    view.entries32 = &words32;
    view.selfAddress[0] = true;
    view.selfOffset[0] = 4;

    uint64_t previousProgramEnd = 0, previousBlockEnd = 0;
    // Two rounds, because only the second starts from positions which an earlier emission left
    // unaligned.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        Tarn::BackgroundObjectArgumentTable table;
        Tarn::BackgroundObjectDriverArgumentTable driver;
        const uint64_t pool4 = gpuPosition(4);
        const std::optional<uint64_t> address = loader.emitBackgroundObjectArguments(nullptr, *allocator, view, table, driver);
        ASSERT_TRUE(address);
        EXPECT_EQ(*address % 64, 0u);
        // The second program must start at or after the end of the first; rounding down instead of
        // up would overwrite its tail.
        EXPECT_GE(*address, previousProgramEnd);
        const uint64_t block = align(pool4, 32);
        EXPECT_GE(block, previousBlockEnd);
        EXPECT_EQ(table.selfAddress[0], block + 4);
        // Only the first self-address flag is set, so the second address stays 0.
        EXPECT_EQ(table.selfAddress[1], 0u);
        // One 64-bit entry: 8 * 1 + 8 = 16 bytes past the block. The value gathered at byte 8
        // below is this address's low half, since 32-bit word 82 is the lower half of 64-bit word
        // 41.
        EXPECT_EQ(driver.argument32Address, block + 8 + 8);
        const uint8_t* b = cpu(4, block);
        EXPECT_EQ(u64(b, 0), ~0ull);
        EXPECT_EQ(u32(b, 8), static_cast<uint32_t>(block + 16));
        previousProgramEnd = *address + e->program().size();
        previousBlockEnd = block + 12;
        ASSERT_EQ(loader.programsTracker->count, static_cast<uint32_t>(i + 1));
        // The tracker kind tells the two sorts of program apart: 9 for a background object, 10 for
        // an end-of-tile program.
        EXPECT_EQ(loader.programsTracker->entries[i].kind, 9u);
        EXPECT_EQ(loader.programsTracker->entries[i].gpuAddress, *address);
    }
}

TEST_F(LoaderTest, WordPairRules)
{
    // Both stored words have ones in bits that must be replaced, so a missing mask would show in
    // the result.
    const uint64_t stored[2] = {0xfff0123456789abcull, 0x1234ffffffffffffull};
    const CommandWordPair p = Tarn::backgroundObjectPair(0x0000987654321fc0ull, 0x1b5a3, stored);
    // The 17-bit mask 0x1b5a3 fills bits 47-63, and the stored word keeps bits 0-46. Its top
    // digits 0xfff0 therefore vanish, leaving 0x123456789abc.
    EXPECT_EQ(p.first, (uint64_t{0x1b5a3} << 47) | 0x0000123456789abcull);
    EXPECT_EQ(p.second, 0x123400000000003full | 0x0000987654321fc0ull);
    // The address loses its low six bits (0x987654321fff becomes 0x987654321fc0), and the stored
    // word's own low bits 0x3f take their place, which ends in 0x1fff again.
    EXPECT_EQ(Tarn::programPairSecondWord(0x1234ffffffffffffull, 0x0000987654321fffull), 0x1234987654321fffull);
}

// ---- tile storage --------------------------------------------------------------------------------

TEST(RenderUSCStateLoaderTileStorage, BitsByTheSampleCount)
{
    // An empty result and 0 mean different things: empty leaves the command's word alone, while 0
    // clears its field. In these rows t is (w / 8) * (h / 4) times a factor for the bytes per
    // sample, 1 up to 32 bytes and 2 at 64. The result has to fit five bits, so the 8-sample row
    // with 32 wraps to 0.
    struct Case {
        uint32_t samples, w, h, bytes;
        std::optional<uint32_t> bits;
    } cases[] = {
        {1, 32, 32, 16, std::nullopt},  // single sample: the word stays
        {2, 16, 16, 8, 1},              // t = 2 * 4 * 1 = 8; max(8, 8) / 8 = 1, unshifted
        {2, 32, 16, 8, 1},              // t = 4 * 4 * 1 = 16; 16 / 8 = 2; >> 1 = 1
        {4, 32, 32, 16, 8},             // t = 4 * 8 * 1 = 32; / 2 = 16; >> 1 = 8
        {8, 16, 16, 32, 4},             // t = 2 * 4 * 1 = 8; >> 1 = 4
        {8, 32, 32, 64, 0},             // t = 4 * 8 * 2 = 64; >> 1 = 32; low 5 bits 0
        {3, 32, 32, 16, 0},             // other counts give 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " " << c.w << "x" << c.h << " " << c.bytes);
        EXPECT_EQ(Tarn::tileStorageBits(c.samples, c.w, c.h, c.bytes), c.bits);
    }
}

// ---- dirty bits ----------------------------------------------------------------------------------

struct BareVariant : Tarn::ProgramVariant {
    // A variant with nothing of its own, so the states under test have something to be constructed
    // with and their masks come only from the test.
    BareVariant() = default;
};

TEST(RenderUSCStateLoaderDirtyBits, ReEmitBitsByStageAndGroup)
{
    BareVariant variant;
    Tarn::ProgramVariantESLState vertex(Tarn::ProgramVariantType::Vertex, variant);
    Tarn::ProgramVariantESLState fragment(Tarn::ProgramVariantType::Fragment, variant);
    // The vertex program's group 2 (special masks) uses texture slot 5 and group 0 buffer slot 9; the
    // fragment program's group 0 uses buffer slot 3.
    vertex.changeArgumentMasks([](Tarn::ArgumentMasks& m) {
        m.specialTextureMask = {uint64_t{1} << 5, 0};
        m.bufferMask = {uint64_t{1} << 9, 0};
    });
    fragment.changeArgumentMasks([](Tarn::ArgumentMasks& m) { m.bufferMask = {uint64_t{1} << 3, 0}; });
    using D = Tarn::RenderDirtyBits;

    Loader loader;
    D dirty;
    // Marking a slot is not enough by itself: the stage's bit in drawDirtyBits, set next, decides
    // whether the slots are looked at.
    dirty.mark(D::kVertex).textureDirty.set(5);
    dirty.drawDirtyBits = D::argumentsChanged(D::kVertex);
    // Only textures dirty, and only group 2 uses the slot: 0x800 and the two reload bits 0x6000.
    EXPECT_EQ(loader.extractProgramVariantArgumentDirtyBits(&vertex, nullptr, Tarn::PassControlMaskType::Type1, dirty),
              0x6800u);
    // Without a fragment program the mask type stays.
    EXPECT_EQ(loader.passControlMaskType, Tarn::PassControlMaskType::Type0);

    // These marks add to texture slot 5 from above, which is still dirty. The vertex stage now has
    // two groups to re-emit, the special one and the direct one.
    dirty.mark(D::kVertex).bufferDirty.set(9);
    dirty.mark(D::kFragment).bufferDirty.set(3);
    dirty.drawDirtyBits |= D::argumentsChanged(D::kFragment);
    // Vertex: 0x6000 for the reload bits, 0x800 for the special group and 0x200 for the direct
    // group make 0x6a00. Fragment: bit 39 for its direct group and bit 43 for its reload make
    // 0x88000000000.
    EXPECT_EQ(loader.extractProgramVariantArgumentDirtyBits(&vertex, &fragment, Tarn::PassControlMaskType::Type1, dirty),
              0x6a00u | 0x88000000000ull);
    EXPECT_EQ(loader.passControlMaskType, Tarn::PassControlMaskType::Type1);

    // A stage whose flag bit is clear gives nothing, whatever its masks.
    dirty.drawDirtyBits = 0;
    // The mask type is taken over even when no bit comes out, as the next check shows.
    EXPECT_EQ(loader.extractProgramVariantArgumentDirtyBits(&vertex, &fragment, Tarn::PassControlMaskType::None, dirty), 0u);
    EXPECT_EQ(loader.passControlMaskType, Tarn::PassControlMaskType::None);

    // Object and mesh stages: group 0 of each.
    dirty.mark(D::kObject).bufferDirty.set(9);
    dirty.mark(D::kMesh).bufferDirty.set(9);
    dirty.drawDirtyBits = D::argumentsChanged(D::kObject) | D::argumentsChanged(D::kMesh);
    // The one vertex state stands for both the object and the mesh program. Its buffer slot 9 is
    // in the direct group, which gives bits 19, 23 and 24 for the object stage and 29, 33 and 34
    // for the mesh stage: the same 3, 7 and 8 steps as in the vertex stage, counted from bits 16
    // and 26.
    EXPECT_EQ(loader.extractProgramVariantArgumentDirtyBits(&vertex, &vertex, nullptr, Tarn::PassControlMaskType::Type0, dirty),
              0x1880000u | 0x620000000ull);
}

// Each of the five groups alone and all at once, for the vertex stage (flag bit 6) and the fragment stage
// (flag bit 36), on a change of buffer slot 9: a group's own bit (3, none, 5, 4, 6 above the flag bit),
// bit 7, and bit 8 for the vertex stage only.
TEST(RenderUSCStateLoaderDirtyBits, EachGroupGivesItsOwnReEmitBits)
{
    using Mask = Tarn::ArgumentMask128;
    const Mask slot9{uint64_t{1} << 9, 0};
    struct Case {
        const char* name;
        bool direct, dependency, special, firstHalf, secondHalf;
        uint64_t vertexBits, fragmentBits;
    };
    // Worked for the direct row: the vertex stage gives bit 6 + 3 = 9 (0x200) with bits 13 and 14
    // (0x6000), so 0x6200; the fragment stage gives 36 + 3 = 39 with bit 43, so 0x88000000000. The
    // dependency row has no bit of its own and shows the reload bits alone.
    const Case cases[] = {
        {"direct", true, false, false, false, false, 0x6200, 0x88000000000},
        {"dependency", false, true, false, false, false, 0x6000, 0x80000000000},
        {"special", false, false, true, false, false, 0x6800, 0xa0000000000},
        {"execute-indirect, first half", false, false, false, true, false, 0x6400, 0x90000000000},
        {"execute-indirect, second half", false, false, false, false, true, 0x7000, 0xc0000000000},
        {"all five", true, true, true, true, true, 0x7e00, 0xf8000000000},
    };
    using D = Tarn::RenderDirtyBits;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BareVariant variant;
        Tarn::ProgramVariantESLState vertex(Tarn::ProgramVariantType::Vertex, variant);
        Tarn::ProgramVariantESLState fragment(Tarn::ProgramVariantType::Fragment, variant);
        for (Tarn::ProgramVariantESLState* state : {&vertex, &fragment}) {
            state->changeArgumentMasks([&](Tarn::ArgumentMasks& m) {
                if (c.direct) m.bufferMask = slot9;
                if (c.dependency) m.bufferDependencyMask = slot9;
                if (c.special) m.specialBufferMask = slot9;
                // Any of masks 0-2 belongs to the first half and any of 3-6 to the second; one of
                // each is enough here, as the next test goes through the others.
                if (c.firstHalf) m.executeIndirectMasks[0] = slot9;
                if (c.secondHalf) m.executeIndirectMasks[3] = slot9;
            });
        }
        Loader loader;
        D dirty;
        dirty.mark(D::kVertex).bufferDirty.set(9);
        dirty.mark(D::kFragment).bufferDirty.set(9);
        // Slot 9 is dirty for both stages and both states are passed, but only one stage's flag is
        // set at a time, so bits leaking from the other stage would show.
        dirty.drawDirtyBits = D::argumentsChanged(D::kVertex);
        EXPECT_EQ(loader.extractProgramVariantArgumentDirtyBits(&vertex, &fragment, Tarn::PassControlMaskType::Type1, dirty),
                  c.vertexBits);
        dirty.drawDirtyBits = D::argumentsChanged(D::kFragment);
        EXPECT_EQ(loader.extractProgramVariantArgumentDirtyBits(&vertex, &fragment, Tarn::PassControlMaskType::Type1, dirty),
                  c.fragmentBits);
    }
}

// Every mask a change is looked up in reaches the lookup through the masks' setters: a state holds one
// bind point in one mask (the others empty), and a change of that bind point, of the mask's kind,
// re-emits the mask's group for the vertex stage (flag bit 6) and the fragment stage (flag bit 36). The
// state is given its masks changed from empty, set whole, and as a shared copy of such a state. A
// change of another kind, a flag above bit 15 and the eighth execute-indirect mask find nothing.
TEST(RenderUSCStateLoaderDirtyBits, AChangeFindsTheGroupOfEveryMaskThatHoldsItsBindPoint)
{
    using Mask = Tarn::ArgumentMask128;
    using Masks = Tarn::ArgumentMasks;
    using D = Tarn::RenderDirtyBits;
    enum Kind { kBuffer, kTexture, kSampler, kFlag };
    struct Case {
        const char* name;
        // A pointer to member lets one table name any of the masks. The execute-indirect masks sit
        // in an array, which such a pointer cannot index, so they go by number instead.
        Mask Masks::*mask;     // null: execute-indirect mask `executeIndirect`
        int executeIndirect;
        Kind kind;
        uint32_t point;        // the bind point, or the stage flag's bit
        uint64_t vertexBits, fragmentBits;
    };
    // Bind points 64, 70 and 127 lie in a mask's second 64-bit word, so a lookup that reads only
    // the first word fails those rows. The rows with 0 and 0 at the end hold a bind point that
    // must not be found.
    const Case cases[] = {
        {"buffer, direct", &Masks::bufferMask, 0, kBuffer, 9, 0x6200, 0x88000000000},
        {"buffer, dependency, bind point 70", &Masks::bufferDependencyMask, 0, kBuffer, 70, 0x6000, 0x80000000000},
        {"buffer, special", &Masks::specialBufferMask, 0, kBuffer, 9, 0x6800, 0xa0000000000},
        {"buffer, execute-indirect 0", nullptr, 0, kBuffer, 9, 0x6400, 0x90000000000},
        {"buffer, execute-indirect 3, bind point 70", nullptr, 3, kBuffer, 70, 0x7000, 0xc0000000000},
        {"texture, direct", &Masks::textureMask, 0, kTexture, 5, 0x6200, 0x88000000000},
        {"texture, dependency, bind point 127", &Masks::textureDependencyMask, 0, kTexture, 127, 0x6000, 0x80000000000},
        {"texture, special", &Masks::specialTextureMask, 0, kTexture, 5, 0x6800, 0xa0000000000},
        {"texture, execute-indirect 1, bind point 64", nullptr, 1, kTexture, 64, 0x6400, 0x90000000000},
        {"texture, execute-indirect 4", nullptr, 4, kTexture, 5, 0x7000, 0xc0000000000},
        {"sampler, direct", &Masks::samplerMask, 0, kSampler, 3, 0x6200, 0x88000000000},
        {"sampler, dependency", &Masks::samplerDependencyMask, 0, kSampler, 15, 0x6000, 0x80000000000},
        {"sampler, special", &Masks::specialSamplerMask, 0, kSampler, 3, 0x6800, 0xa0000000000},
        {"sampler, execute-indirect 2", nullptr, 2, kSampler, 3, 0x6400, 0x90000000000},
        {"sampler, execute-indirect 5", nullptr, 5, kSampler, 15, 0x7000, 0xc0000000000},
        {"special-binding flag 4", &Masks::specialBindingFlags, 0, kFlag, 4, 0x6800, 0xa0000000000},
        {"flag 4, execute-indirect 6", nullptr, 6, kFlag, 4, 0x7000, 0xc0000000000},
        {"special-binding flag 16", &Masks::specialBindingFlags, 0, kFlag, 16, 0, 0},
        {"buffer 9 in the direct mask, texture 9 changed", &Masks::bufferMask, 0, kTexture, 9, 0, 0},
        {"texture 5 in the special mask, sampler 5 changed", &Masks::specialTextureMask, 0, kSampler, 5, 0, 0},
        {"buffer 9 in execute-indirect 7", nullptr, 7, kBuffer, 9, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Masks masks;
        Mask& m = c.mask ? masks.*c.mask : masks.executeIndirectMasks[c.executeIndirect];
        // Bind point 70 becomes bit 6 of word 1 (70 / 64 = 1, 70 % 64 = 6).
        m[c.point / 64] = uint64_t{1} << (c.point % 64);
        // Each call starts with fresh dirty bits and a fresh loader, so no result depends on the
        // state or stage tried before it.
        const auto bits = [&](const Tarn::ProgramVariantESLState& state, D::Stage stage) {
            D dirty;
            D::StageBits& changed = dirty.mark(stage);
            switch (c.kind) {
            case kBuffer: changed.bufferDirty.set(c.point); break;
            case kTexture: changed.textureDirty.set(c.point); break;
            case kSampler: changed.samplerDirty.set(c.point); break;
            // The flags are a plain 64-bit word, not a bit set by slot, so the single flag is
            // assigned as a shifted bit.
            case kFlag: changed.flags = uint64_t{1} << c.point; break;
            }
            dirty.drawDirtyBits = D::argumentsChanged(stage);
            Loader loader;
            // The other stage's program is null, so the result can come from one stage only.
            return stage == D::kVertex
                       ? loader.extractProgramVariantArgumentDirtyBits(&state, nullptr, Tarn::PassControlMaskType::Type1, dirty)
                       : loader.extractProgramVariantArgumentDirtyBits(nullptr, &state, Tarn::PassControlMaskType::Type1, dirty);
        };
        BareVariant variant;
        // The states are all of the vertex type but are also passed as the fragment program below:
        // the argument position picks the stage's bits, not the state's own type.
        Tarn::ProgramVariantESLState changed(Tarn::ProgramVariantType::Vertex, variant);
        // The masks are replaced inside the callback, so whatever the state derives from them has
        // to be brought up to date when the callback returns.
        changed.changeArgumentMasks([&](Masks& to) { to = masks; });
        Tarn::ProgramVariantESLState set(Tarn::ProgramVariantType::Vertex, variant);
        set.setArgumentMasks(masks);
        // The copy must answer like its source, which fails if it takes the masks but not what the
        // lookup needs beside them.
        const std::unique_ptr<Tarn::ProgramVariantESLState> copy = set.makeSharedCopy();
        for (const Tarn::ProgramVariantESLState* state : {&changed, &set, copy.get()}) {
            EXPECT_EQ(bits(*state, D::kVertex), c.vertexBits);
            EXPECT_EQ(bits(*state, D::kFragment), c.fragmentBits);
        }
    }
}

// ---- stage emitters and records ------------------------------------------------------------------

constexpr uint32_t kTemplate[7] = {0x11111111, 0xaaaa5555, 0xffffffff, 0x33333333, 0xffffffff, 0x55555555, 0x66666666};

TEST_F(LoaderTest, FragmentEmissionSkippedWhenSuppressedOrWithoutItsBits)
{
    // The tracker is on so that the end of the test can show that no skipped emission recorded a
    // program.
    Loader loader(nullptr, nullptr, true);
    const auto e = program();
    Tarn::StageProgramEmission em;
    em.program.program = e.get();
    em.trackerKind = 1;
    uint64_t driver[4] = {};
    const Tarn::DriverOnlySections sections{Tarn::sectionOf(driver)};
    // The first case has every bit set and is stopped by the suppress flag alone. The others
    // aren't suppressed but have only bits beside the ones that count: bit 0 next to bit 1, and
    // bits 38 and 44 on either side of the fragment groups' bits 39-43.
    struct Case {
        uint64_t bits;
        uint8_t suppress;
    } cases[] = {{~0ull, 1}, {0x1, 0}, {uint64_t{1} << 38, 0}, {uint64_t{1} << 44, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.bits << " " << int(c.suppress));
        // The four pools a fragment emission writes: 0 for the stream, 6 for the program, 30 for
        // the record and 11 for the arguments. None may move when the emission is skipped, not
        // even for alignment.
        const uint64_t p0 = gpuPosition(0), p6 = gpuPosition(6), p30 = gpuPosition(30), p11 = gpuPosition(11);
        EXPECT_FALSE(loader.emitFragmentProgramVariantAndArguments(*allocator, em, sections, sections, driver, c.bits,
                                                                   c.suppress)
                         .emitted);
        EXPECT_EQ(gpuPosition(0), p0);
        EXPECT_EQ(gpuPosition(6), p6);
        EXPECT_EQ(gpuPosition(30), p30);
        EXPECT_EQ(gpuPosition(11), p11);
    }
    EXPECT_EQ(loader.programsTracker->count, 0u);
}

TEST_F(LoaderTest, FragmentEmissionWithBitOneWritesBlockProgramRecordAndItsReference)
{
    Loader loader(nullptr, nullptr, true);
    const auto e = program();
    Tarn::DriverTableGatherer64 words64;
    // Word 2 of the driver section is the only nonzero one below, so the value found in the block
    // shows that the right word was read.
    words64.entries = {DriverArgumentOffset::make(0, 2)};
    words64.entry_count = 1;
    Tarn::StageProgramEmission em;
    em.program.program = e.get();
    em.program.gatherSize = 8;
    em.program.entries64 = &words64;
    em.trackerKind = 1;
    std::copy(std::begin(kTemplate), std::end(kTemplate), em.templateWords);
    // Bits 32-47 (0x0012) go to the record's word 1 and bits 2-31 to its word 2, which is why the
    // two halves differ.
    em.varyingAddress = 0x0000001234567890ull;
    uint64_t driver[4] = {0, 0, 0x0123456789abcdefull, 0};
    const Tarn::DriverOnlySections sections{Tarn::sectionOf(driver)};
    // The expected places are worked out from the positions before the emission, each rounded up
    // to its pool's own alignment.
    const uint64_t p0 = align(gpuPosition(0), 4), p11 = align(gpuPosition(11), 32), p30 = align(gpuPosition(30), 4),
                   p6 = align(gpuPosition(6), 64);
    const Tarn::StageEmissionResult r =
        loader.emitFragmentProgramVariantAndArguments(*allocator, em, sections, sections, driver, 0x2, 0);
    ASSERT_TRUE(r.emitted);
    // Data-buffer class 0: the block in pool 11.
    EXPECT_EQ(r.argumentsGpu, p11);
    EXPECT_EQ(u64(cpu(11, p11), 0), 0x0123456789abcdefull);
    EXPECT_EQ(r.programGpu, p6);
    ASSERT_EQ(r.recordGpu, p30);
    const uint64_t p = r.programGpu;
    const uint8_t* record = cpu(30, p30);
    // Word 1 keeps the template's 0xaaaa over 0x0012. Word 2 is 0x34567890 with the template's two
    // low bits, so 0x34567893. Word 4 keeps 22 low template bits, and shifting the program address
    // by 16 brings its bits 38-47 to 22-31; word 5 takes bits 6-37.
    const uint32_t expected[7] = {0x11111111,
                                  0xaaaa0012,
                                  0x34567893,
                                  0x33333333,
                                  static_cast<uint32_t>(0x3fffff | ((p >> 16) & 0xffc00000)),
                                  static_cast<uint32_t>(p >> 6),
                                  0x66666666};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(u32(record, 4 * i), expected[i]) << i;
    // The reference in the vertex stream: bits 32-39 of r, 7 words, bits 2-31 of r.
    const uint8_t* reference = cpu(0, p0);
    // 28 bytes are 7 words, counted from bit 8: 7 << 8 = 0x700.
    EXPECT_EQ(u32(reference, 0), static_cast<uint32_t>(((p30 >> 32) & 0xff) | 0x700));
    EXPECT_EQ(u32(reference, 4), static_cast<uint32_t>(p30 & 0xfffffffc));
    ASSERT_EQ(loader.programsTracker->count, 1u);
    EXPECT_EQ(loader.programsTracker->entries[0].kind, 1u);
}

TEST_F(LoaderTest, VertexEmissionWithoutArgumentsWritesProgramTrackerAndRecordIntoTheChosenStream)
{
    Loader loader(nullptr, nullptr, true);
    const auto e = program();
    Tarn::StageProgramEmission em;
    em.program.program = e.get();
    std::copy(std::begin(kTemplate), std::end(kTemplate), em.templateWords);
    em.extraWord = 0x0102030405060708ull;
    const Tarn::DriverOnlySections none{};
    // Flag 2 picks pool 1 and flag 4 picks pool 2; with both set, 2 wins. A nonzero re-emit value
    // adds the 8-byte extra word to the 28-byte record, giving 36.
    struct Case {
        uint32_t flags, pool;
        uint64_t reEmit;
        uint64_t recordBytes;
    } cases[] = {{0, 0, 0, 28}, {2, 1, 1, 36}, {4, 2, 1, 36}, {6, 1, 0, 28}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Read anew each round, since pool 5 and the streams move on with every emission.
        const uint64_t p3 = gpuPosition(3), p5 = align(gpuPosition(5), 64), stream = align(gpuPosition(c.pool), 4);
        const Tarn::StageEmissionResult r = loader.emitVertexProgramVariantAndArguments(
            *allocator, em, Tarn::LdShdrTransformBase{}, none, none, {}, false, c.flags, c.reEmit);
        ASSERT_TRUE(r.emitted);
        EXPECT_EQ(r.argumentsGpu, 0u);
        // With no argument bytes asked for, pool 3 stays where it was and the result's argument
        // address is 0.
        EXPECT_EQ(gpuPosition(3), p3);
        EXPECT_EQ(r.programGpu, p5);
        EXPECT_EQ(r.recordGpu, stream);
        EXPECT_EQ(gpuPosition(c.pool), stream + c.recordBytes);
        // The address goes into the template's word 3 (and bits 38-47 into the top of word 2).
        EXPECT_EQ(u32(cpu(c.pool, stream), 12), static_cast<uint32_t>(p5 >> 6));
    }
    // Each of the four rounds records its program once, even though all of them emit the same
    // encoder.
    EXPECT_EQ(loader.programsTracker->count, 4u);
}

// An argument block whose words no gatherer fills reads 0, not what the pool held before it.
TEST_F(LoaderTest, ArgumentWordsNoGathererFillsReadZero)
{
    Loader loader(nullptr, nullptr, false);
    const auto e = program();
    Tarn::StageProgramEmission em;
    em.program.program = e.get();
    em.program.gatherSize = 16;
    std::copy(std::begin(kTemplate), std::end(kTemplate), em.templateWords);
    const Tarn::DriverOnlySections none{};
    // Reserving makes sure that 256 bytes are there to be filled without moving the write
    // position. The emission's 16-byte block then lands in the filled bytes, even after up to 31
    // bytes of alignment.
    ASSERT_TRUE(allocator->reserve(3, 256, 1));
    std::memset(const_cast<uint8_t*>(cpu(3, gpuPosition(3))), 0xAB, 256);
    const Tarn::StageEmissionResult r = loader.emitVertexProgramVariantAndArguments(
        *allocator, em, Tarn::LdShdrTransformBase{}, none, none, {}, false, 0, 0);
    ASSERT_TRUE(r.emitted);
    ASSERT_NE(r.argumentsGpu, 0u);
    const uint8_t* block = cpu(3, r.argumentsGpu);
    // Nothing but the emitter can have replaced the 0xAB bytes, so a zero here is one it wrote.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0u) << i;
}

TEST(RenderUSCStateLoaderRecords, ReferencesLinksAndVertexState)
{
    // 36 bytes hold the largest record written below: 28 for the seven words and 8 for the extra
    // word.
    uint8_t out[36] = {};
    // 20 bytes are 5 words, so the first word is 5 << 8 with address bits 32-39 (0x56) below it:
    // 0x556.
    Tarn::writeStateRecordReference(out, 0x00000056789abcd4ull, 20);
    EXPECT_EQ(u32(out, 0), 0x556u);
    EXPECT_EQ(u32(out, 4), 0x789abcd4u);
    Tarn::writeStateRecordReference(out, 0x00000012345678f0ull, 28);
    EXPECT_EQ(u32(out, 0), 0x712u);
    // A link has the shape of a record reference, but bit 31 takes the place of the word count,
    // which is how the two can be told apart in a stream.
    Tarn::writeStreamLink(out, 0x000000ab12345678ull);
    EXPECT_EQ(u32(out, 0), 0x800000abu);
    EXPECT_EQ(u32(out, 4), 0x12345678u);
    // p = 0xabc0_1234_5640: bits 38-47 = 0xabc0 >> 6 = 0x2af.
    const uint64_t p = 0x0000abc012345640ull;
    // The return value is the record's size, and with it how far a stream moves on: 36 with the
    // extra word, 28 without.
    EXPECT_EQ(Tarn::writeVertexStateRecord(out, kTemplate, p, 0x1122334455667788ull), 36u);
    // Words 0 and 1 stay the template's; word 2 keeps its low 22 bits under bits 38-47 of p, word 3 is
    // bits 6-37 of p.
    EXPECT_EQ(u32(out, 0), kTemplate[0]);
    EXPECT_EQ(u32(out, 4), kTemplate[1]);
    EXPECT_EQ(u32(out, 8), (kTemplate[2] & 0x3fffffu) | (0x2afu << 22));
    EXPECT_EQ(u32(out, 12), static_cast<uint32_t>(p >> 6));
    EXPECT_EQ(u32(out, 24), 0x66666666u);
    EXPECT_EQ(u64(out, 28), 0x1122334455667788ull);
    EXPECT_EQ(Tarn::writeVertexStateRecord(out, kTemplate, p, std::nullopt), 28u);
}

// Each row writes the vertex-state record over bytes filled with 0xEE: the template's words but the
// address's, word 2's low 22 bits under bits 38-47 of the address, word 3 bits 6-37, the extra word when
// given (also when it is 0), and nothing past the record's size.
TEST(RenderUSCStateLoaderRecords, VertexStateRecordKeepsTheTemplateAroundTheAddressAndStopsAtItsSize)
{
    // Word 2 has mixed bits, unlike the all-ones word in kTemplate, so the join with the address
    // shows. Its low 22 bits are 0x0def12; under 0x2af << 22 = 0xabc00000 they give 0xabcdef12.
    constexpr uint32_t kWords[7] = {0x4000002e, 0x01020304, 0x2bcdef12, 0x9999aaaa, 0x0f0e0d0c, 0x13572468, 0x77665544};
    constexpr uint32_t kFill = 0xeeeeeeee;
    struct Row {
        uint64_t address;
        // Empty and 0 must not be confused: the last row passes 0 and still expects 36 bytes with
        // two zero words, where the empty rows leave the fill.
        std::optional<uint64_t> extra;
        size_t bytes;
        uint32_t word2, word3, word7, word8;
    } rows[] = {
        {0x0000abc012345640ull, 0x1122334455667788ull, 36, 0xabcdef12, 0x0048d159, 0x55667788, 0x11223344},
        {0x0000abc012345640ull, std::nullopt, 28, 0xabcdef12, 0x0048d159, kFill, kFill},
        {0x0000ffffffffffc0ull, std::nullopt, 28, 0xffcdef12, 0xffffffff, kFill, kFill},
        {0x0000000000000040ull, 0, 36, 0x000def12, 0x00000001, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        SCOPED_TRACE(row.bytes);
        // Ten words for a record of nine at most, so the tenth must always keep the fill.
        uint8_t out[40];
        std::memset(out, 0xee, sizeof out);
        EXPECT_EQ(Tarn::writeVertexStateRecord(out, kWords, row.address, row.extra), row.bytes);
        const uint32_t want[10] = {kWords[0], kWords[1], row.word2, row.word3, kWords[4], kWords[5], kWords[6],
                                   row.word7, row.word8, kFill};
        for (size_t i = 0; i < 10; ++i) EXPECT_EQ(u32(out, 4 * i), want[i]) << "word " << i;
    }
}

// Each row writes the fragment-state record over bytes filled with 0xEE: the template's words 0, 3 and
// 6; word 1 the template's high half over bits 32-47 of the varying-table address; word 2 the
// template's bits 0-1 under its bits 2-31; word 4 the template's bits 0-21 under bits 38-47 of the
// program address, word 5 bits 6-37 of it; nothing past the 28 bytes.
TEST(RenderUSCStateLoaderRecords, FragmentStateRecordKeepsTheTemplateAroundBothAddresses)
{
    // Words 1, 2 and 4 are shared with an address. With the first row's addresses, word 2 takes
    // 0x56789abc and the template's low bits 3, giving 0x56789abf; word 4 keeps 0x1cba98 under
    // 0xabc00000, giving 0xabdcba98.
    constexpr uint32_t kWords[7] = {0x11223344, 0xa5a5c3c3, 0x89abcdef, 0x0badf00d, 0xfedcba98, 0x13579bdf, 0x2468ace0};
    constexpr uint32_t kFill = 0xeeeeeeee;
    // The row with two zero addresses shows the template bits that are kept on their own:
    // 0xa5a50000, 0x00000003 and 0x001cba98.
    struct Row {
        uint64_t program, varying;
        uint32_t word1, word2, word4, word5;
    } rows[] = {
        {0x0000abc012345640ull, 0x0000123456789abcull, 0xa5a51234, 0x56789abf, 0xabdcba98, 0x0048d159},
        {0x0000ffffffffffc0ull, 0x0000fffffffffffcull, 0xa5a5ffff, 0xffffffff, 0xffdcba98, 0xffffffff},
        {0, 0, 0xa5a50000, 0x00000003, 0x001cba98, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program);
        // One word more than the 28-byte record, to catch a write past its end.
        uint8_t out[32];
        std::memset(out, 0xee, sizeof out);
        Tarn::writeFragmentStateRecord(out, kWords, row.program, row.varying);
        const uint32_t want[8] = {kWords[0], row.word1, row.word2, kWords[3], row.word4, row.word5, kWords[6], kFill};
        for (size_t i = 0; i < 8; ++i) EXPECT_EQ(u32(out, 4 * i), want[i]) << "word " << i;
    }
}

// ---- reservations --------------------------------------------------------------------------------

TEST_F(LoaderTest, BarrierReservationsPickTheirStream)
{
    Loader loader;
    // The choice is the same as in vertex emission: 2 picks pool 1, 4 picks pool 2, and 2 wins
    // when both are set. The barrier must reserve where the later write goes.
    struct Case {
        uint32_t flags, pool;
    } cases[] = {{0, 0}, {2, 1}, {4, 2}, {6, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        auto& s = allocator->state(c.pool);
        ASSERT_NE(s.limit, nullptr);
        // Starts from an empty reservation, so exactly the barrier's 4 bytes are seen.
        s.reservedEnd = s.position;
        const auto other1 = allocator->state(1).reservedEnd, other2 = allocator->state(2).reservedEnd;
        ASSERT_TRUE(loader.reserveVertexBarrier(*allocator, {c.flags}));
        EXPECT_EQ(s.reservedEnd, s.position + 4);
        // Pools 1 and 2 are compared only when they aren't the chosen stream, whose own
        // reservation has just grown.
        if (c.pool != 1) {
            EXPECT_EQ(allocator->state(1).reservedEnd, other1);
        }
        if (c.pool != 2) {
            EXPECT_EQ(allocator->state(2).reservedEnd, other2);
        }
    }
    // Continuing adds to the last reservation; a new one shrinks it to the write position + 4.
    auto& s = allocator->state(0);
    s.reservedEnd = s.position + 100;
    ASSERT_TRUE(loader.reserveVertexBarrier(*allocator, {1}));
    // Flag bit 0 continues the earlier reservation: 100 + 4 = 104 bytes.
    EXPECT_EQ(s.reservedEnd, s.position + 104);
    ASSERT_TRUE(loader.reserveVertexBarrier(*allocator, {0}));
    EXPECT_EQ(s.reservedEnd, s.position + 4);
}

TEST_F(LoaderTest, AFullStreamLinksToItsNewBufferAndCarriesTheReservation)
{
    Loader loader;
    auto& s = allocator->state(0);
    uint8_t* const oldPosition = s.limit - 100;
    // Only 100 bytes are left, 40 of them reserved already. The draw's 212 on top make 252, so the
    // pool has to move to a new buffer.
    s.position = oldPosition;
    s.reservedEnd = oldPosition + 40;
    ASSERT_TRUE(loader.reserveBatchingDrawDataBufferSpace(*allocator, 0, 0));
    // Fatal, because the checks below read a link at the old position, and there is none unless
    // the stream has moved.
    ASSERT_NE(s.position, oldPosition);
    // The 40 bytes promised earlier have to follow the stream into the new buffer, or writes that
    // rely on them would run past the reservation.
    EXPECT_EQ(s.reservedEnd, s.position + 40 + 212);
    const uint64_t target = allocator->getGPUAddress(0);
    // The link stands at the old write position, not at the end of the old buffer, so that a
    // reader goes on right after the last written word.
    EXPECT_EQ(u32(oldPosition, 0), static_cast<uint32_t>(0x80000000u | ((target >> 32) & 0xff)));
    EXPECT_EQ(u32(oldPosition, 4), static_cast<uint32_t>(target));
}

TEST_F(LoaderTest, APoolThatCannotGrowIsNotWritten)
{
    Loader loader;
    auto& s6 = allocator->state(6);
    // A pool with position and reservation at its limit has no byte left, so the next take needs a
    // new buffer.
    s6.position = s6.reservedEnd = s6.limit;
    const auto e = program();
    DriverProgramView view;
    view.program = e.get();
    // From here on new buffers can't be had, so a full pool can't move on.
    GantryResourceFailNextCreationsForTesting(100);
    DriverProgramPlaces places;
    EXPECT_FALSE(EndOfTileEmitter::early(nullptr, *allocator, view, {}, places));
    EXPECT_EQ(places.programCpu, nullptr);
    Tarn::BackgroundObjectArgumentTable table;
    Tarn::BackgroundObjectDriverArgumentTable driver;
    EXPECT_FALSE(loader.emitBackgroundObjectArguments(nullptr, *allocator, view, table, driver));
    // A failed emission must leave the position where it was.
    EXPECT_EQ(s6.position, s6.limit);
    // The later reservations of a draw still run; the draw's answer is false.
    auto& s0 = allocator->state(0);
    s0.position = s0.reservedEnd = s0.limit;
    auto& s3 = allocator->state(3);
    // Pool 3 still has room and starts with nothing reserved, so its reservation can be measured
    // from the position.
    s3.reservedEnd = s3.position;
    EXPECT_FALSE(loader.reserveBatchingDrawDataBufferSpace(*allocator, 8, 0));
    EXPECT_EQ(s0.reservedEnd, s0.limit);
    // The draw's 8 argument bytes plus 31, the most that a 32-byte alignment can cost.
    EXPECT_EQ(s3.reservedEnd, s3.position + 8 + 31);
    // The failure count is shared by the whole process, so it is put back before other tests run.
    GantryResourceFailNextCreationsForTesting(0);
}

// The stage emitters' take: inside the caller's reservation it leaves that reservation alone; short of
// it, the new reservation is the worst case (bytes + alignment - 1) from the unaligned write position and
// the bytes start at the next aligned byte; a buffer without that worst case grows first. Pools 5
// (programs, 64-byte starts), 3 (arguments, 32) and 0 (the vertex stream, 4), each from a position `skew`
// bytes past an aligned one.
TEST_F(LoaderTest, AStageTakeKeepsACoveringReservationAndElseReservesTheWorstCaseFromThePosition)
{
    // How much of the aligned bytes the caller's reservation holds: all of them, all but the last
    // one, or nothing.
    enum class Reserved { covering, oneByteShort, none };
    struct Case {
        uint32_t pool;
        uint64_t bytes, alignment, skew;
        Reserved reserved;
    } cases[] = {
        {5, 100, 64, 0, Reserved::covering},  {5, 100, 64, 1, Reserved::covering},
        {5, 100, 64, 63, Reserved::covering}, {5, 100, 64, 1, Reserved::oneByteShort},
        {5, 100, 64, 63, Reserved::none},     {5, 100, 64, 0, Reserved::none},
        {3, 40, 32, 7, Reserved::oneByteShort}, {3, 40, 32, 31, Reserved::covering},
        {0, 28, 4, 3, Reserved::none},        {0, 28, 4, 2, Reserved::covering},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pool " << c.pool << " skew " << c.skew << " kind " << int(c.reserved));
        auto& s = allocator->state(c.pool);
        ASSERT_NE(s.position, nullptr);
        // Moves to a 64-byte boundary past the current position and then adds the skew, so each
        // case knows its exact distance from alignment. 64 is a multiple of the other alignments
        // in the table.
        uint8_t* const at = reinterpret_cast<uint8_t*>(align(reinterpret_cast<uintptr_t>(s.position), 64) + 64) + c.skew;
        ASSERT_LT(at + 1024, s.limit);
        // The skews are below the alignment: a skewed position moves to the next multiple of it.
        uint8_t* const expectedStart = c.skew ? at - c.skew + c.alignment : at;
        s.position = at;
        s.reservedEnd = c.reserved == Reserved::covering       ? expectedStart + c.bytes
                        : c.reserved == Reserved::oneByteShort ? expectedStart + c.bytes - 1
                                                               : nullptr;
        uint8_t* const reservedBefore = s.reservedEnd;
        const uint64_t delta = s.gpuDelta;
        uint64_t gpu = 0;
        // The last argument is true for the vertex stream only, the one pool here that is a
        // command stream.
        uint8_t* const out = Tarn::takeReservedInline(*allocator, c.pool, c.bytes, c.alignment, &gpu, c.pool == 0);
        EXPECT_EQ(out, expectedStart);
        EXPECT_EQ(s.position, expectedStart + c.bytes);
        EXPECT_EQ(gpu, reinterpret_cast<uint64_t>(expectedStart) + delta);
        // A covering reservation stays as it was. Otherwise the new one counts from the unaligned
        // position: 100 + 64 - 1 = 163 bytes, which covers the bytes at any skew.
        EXPECT_EQ(s.reservedEnd, c.reserved == Reserved::covering ? reservedBefore : at + c.bytes + c.alignment - 1);
    }
    // An aligned position 128 bytes before the limit: room for the bytes but not for their worst case
    // (163). The pool moves to a fresh buffer, reserves there and takes at its first byte.
    auto& s = allocator->state(5);
    uint8_t* const oldLimit = s.limit;
    const uint64_t oldDelta = s.gpuDelta;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(s.limit) % 64, 0u);
    // 128 bytes would hold the 100 here, as the position is aligned, but the take asks for the
    // worst case of 163 whatever the position, so the pool must grow.
    s.position = s.reservedEnd = s.limit - 128;
    uint64_t gpu = 0;
    uint8_t* const out = Tarn::takeReservedInline(*allocator, 5, 100, 64, &gpu, false);
    ASSERT_NE(out, nullptr);
    // A changed limit shows that the pool really has a new buffer. The GPU address further down
    // must then use the new delta, not the old one.
    EXPECT_NE(s.limit, oldLimit);
    EXPECT_NE(s.gpuDelta, oldDelta);
    uint8_t* const base = allocator->getBasePointer<uint8_t>(5);
    EXPECT_EQ(out, base);
    EXPECT_EQ(s.position, base + 100);
    EXPECT_EQ(s.reservedEnd, base + 163);
    EXPECT_EQ(gpu, reinterpret_cast<uint64_t>(base) + s.gpuDelta);
}

TEST_F(LoaderTest, AProgramTheCopyRefusesIsNotStarted)
{
    Loader loader;
    // Only the header is appended and finish() is left out, which is the state the copy must
    // refuse.
    Encoder unfinished(Tarn::ProgramVariantType::Compute);
    ASSERT_TRUE(unfinished.appendLdshdr());
    DriverProgramView view;
    view.program = &unfinished;
    DriverProgramPlaces places;
    EXPECT_FALSE(EndOfTileEmitter::early(nullptr, *allocator, view, {}, places));
    // The program's place stays null after a refusal, so a caller can't take it for a copied
    // program.
    EXPECT_EQ(places.programCpu, nullptr);
    Tarn::BackgroundObjectArgumentTable table;
    Tarn::BackgroundObjectDriverArgumentTable driver;
    EXPECT_FALSE(loader.emitBackgroundObjectArguments(nullptr, *allocator, view, table, driver));
}

TEST_F(LoaderTest, OnePoolTableForEveryRenderEncoderTheFirstCallersArrayWins)
{
    const TarnGPUCoreConfig& config = core->_gpuCoreConfig;
    const Tarn::DataBufferPoolConfig* first = Loader::dataBufferConfigs(config, 0, 0, 0, 0);
    // Numbers unlike the zeros that SetUp passed. Getting the same pointer back shows that the
    // table was not rebuilt for them.
    const uint32_t other[4] = {9, 100, 200, 300};
    EXPECT_EQ(Loader::dataBufferConfigs(config, other), first);
    // This pool has usage 1 although it keeps no minimum and no reserve, unlike the pools without
    // a row at the end of the list.
    EXPECT_EQ(first[28].minimumFree, 0u);
    EXPECT_EQ(first[28].tailReserveA, 0u);
    EXPECT_EQ(first[28].allocationListFlags, 1u);
    // Columns: the pool, its minimum free bytes, the two tail reserves and the allocation-list
    // flags.
    struct Row {
        uint32_t pool;
        uint64_t minimum, a, b;
        uint32_t usage;
    } rows[] = {{0, 8192, 1664, 16, 1}, {2, 8192, 1664, 16, 1}, {3, 8192, 0, 0, 1}, {5, 8192, 0, 0, 1},
                {6, 8192, 0, 0, 4},     {11, 8192, 0, 0, 4},    {12, 8192, 0, 2, 1}, {21, 8192, 0, 4, 1},
                {31, 8192, 1664, 0, 1024}, {39, 8192, 0, 0, 4}, {43, 8192, 1664, 0, 1024},
                {9, 8192, 0, 0, 1},     {17, 8192, 0, 0, 1},    {19, 8192, 0, 0, 1}, {10, 8192, 1664, 0, 1},
                {13, 8192, 0, 12, 1},   {15, 8192, 0, 4, 1},    {23, 8192, 512, 28, 1}, {25, 8192, 512, 28, 1},
                {29, 8192, 0, 0, 21},   {35, 8192, 1664, 0, 1}, {41, 8192, 1664, 0, 1},
                // Pools without a row: no minimum, no reserve, usage 0.
                {14, 0, 0, 0, 0},       {16, 0, 0, 0, 0},       {22, 0, 0, 0, 0},    {34, 0, 0, 0, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.pool);
        EXPECT_EQ(first[r.pool].minimumFree, r.minimum);
        EXPECT_EQ(first[r.pool].tailReserveA, r.a);
        EXPECT_EQ(first[r.pool].tailReserveB, r.b);
        EXPECT_EQ(first[r.pool].allocationListFlags, r.usage);
    }
}

// ---- the Z-store stall workaround ----------------------------------------------------------------

TEST_F(LoaderTest, StallWorkaroundDrawsTheTriangleWithBothPrograms)
{
    Loader loader(nullptr, nullptr, true);
    const auto vertexProgram = program(), fragmentProgram = program();
    Tarn::DriverTableGatherer64 triangleWord;
    // The vertex program takes a single 64-bit argument, driver word 0, which must turn out to be
    // the triangle's address.
    triangleWord.entries = {DriverArgumentOffset::make(0, 0)};
    triangleWord.entry_count = 1;
    Loader::StallPrograms p;
    p.vertex.program.program = vertexProgram.get();
    p.vertex.program.gatherSize = 8;
    p.vertex.program.entries64 = &triangleWord;
    std::copy(std::begin(kTemplate), std::end(kTemplate), p.vertex.templateWords);
    // The extra word makes the vertex record 36 bytes, which the offsets in the stream below count
    // on.
    p.vertex.extraWord = 0x0102030405060708ull;
    p.vertex.trackerKind = 18;
    p.fragment.program.program = fragmentProgram.get();
    std::copy(std::begin(kTemplate), std::end(kTemplate), p.fragment.templateWords);
    p.fragment.trackerKind = 19;
    // Only the upper half, 0xaabbccdd, is expected in the primitive record; the lower half differs
    // so that a mix-up would show.
    p.primitiveStateWord = 0xaabbccdd12345678ull;

    // Pool 3 starts unaligned.
    ASSERT_TRUE(allocator->allocate(3, 4, 1));
    // With nothing reserved beforehand, the reservation below can be measured from the position.
    for (uint32_t pool : {0u, 30u}) allocator->state(pool).reservedEnd = allocator->state(pool).position;
    const uint64_t p0 = gpuPosition(0), p3 = gpuPosition(3), p30 = gpuPosition(30);
    ASSERT_EQ(p0 % 4, 0u);
    ASSERT_EQ(p30 % 4, 0u);
    ASSERT_NE(p3 % 32, 0u);
    // The reservation comes first, and the writes that follow count on it.
    ASSERT_TRUE(loader.reserveStallZStoreWA(*allocator, p));
    EXPECT_EQ(allocator->getGPUAddress(0) + uint64_t(allocator->state(0).reservedEnd - allocator->state(0).position), p0 + 116);
    ASSERT_TRUE(loader.setupForceStallZStoreWAShaders(*allocator, p));

    // The triangle at pool 3's write position, its block after it on a 32-byte boundary.
    const uint8_t* triangle = cpu(3, p3);
    // Three x, y, z corners: (-1, 1, 0), (3, 1, 0) and (-1, -3, 0). The long edge passes through
    // (1, -1), so the triangle covers the whole square from -1 to 1 in x and y.
    const uint32_t floats[9] = {0xbf800000, 0x3f800000, 0, 0x40400000, 0x3f800000, 0, 0xbf800000, 0xc0400000, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(u32(triangle, 4 * i), floats[i]) << i;
    // The triangle takes 9 * 4 = 36 bytes, and the block starts at the next multiple of 32 after
    // it.
    const uint64_t block = align(p3 + 36, 32);
    EXPECT_EQ(u64(cpu(3, block), 0), p3);
    EXPECT_EQ(gpuPosition(3), block + 8);

    // Pool 0: the fragment record's reference, the 36-byte vertex record, the primitive record's one.
    EXPECT_EQ(gpuPosition(0), p0 + 52);
    // The 28-byte fragment record is followed by the 20-byte primitive record, so the latter
    // starts at 28.
    EXPECT_EQ(gpuPosition(30), p30 + 48);
    const uint8_t* stream = cpu(0, p0);
    EXPECT_EQ(u32(stream, 0), static_cast<uint32_t>(((p30 >> 32) & 0xff) | 0x700));
    EXPECT_EQ(u32(stream, 4), static_cast<uint32_t>(p30));
    // The vertex record begins after the first 8-byte reference, and its extra word lies 28 bytes
    // into it.
    EXPECT_EQ(u64(stream, 8 + 28), 0x0102030405060708ull);
    // 44 is 8 + 36, the end of the vertex record; 20 bytes of primitive record are 5 words, hence
    // 0x500.
    EXPECT_EQ(u32(stream, 44), static_cast<uint32_t>(((p30 + 28) >> 32 & 0xff) | 0x500));
    EXPECT_EQ(u32(stream, 48), static_cast<uint32_t>(p30 + 28));
    const uint8_t* primitive = cpu(30, p30 + 28);
    const uint32_t words[5] = {0x0c280000, 0x02140078, 0, 0, 0xaabbccdd};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(u32(primitive, 4 * i), words[i]) << i;
    // The fragment record keeps its stored words 1 and 2 (no varying table).
    const uint8_t* fragment = cpu(30, p30);
    EXPECT_EQ(u32(fragment, 4), 0xaaaa5555u);
    EXPECT_EQ(u32(fragment, 8), 0xffffffffu);

    ASSERT_EQ(loader.programsTracker->count, 2u);
    // The fragment program is emitted before the vertex program, so kind 19 is first. The stream
    // has the same order.
    EXPECT_EQ(loader.programsTracker->entries[0].kind, 19u);
    EXPECT_EQ(loader.programsTracker->entries[1].kind, 18u);
    EXPECT_EQ(u32(stream, 8 + 12), static_cast<uint32_t>(loader.programsTracker->entries[1].gpuAddress >> 6));
}

// ---- a pass's command words ---------------------------------------------------------------------

using DB = TKCDrawBuffer;
using DBState = _TKCDrawBufferStateInternal;

// Framebuffers whose tile programs the stand-in compiler builds (exact variants, no uber ones).
class PassLoaderTest : public LoaderTest {
protected:
    void SetUp() override
    {
        LoaderTest::SetUp();
        // The base SetUp may have stopped before there was a device or an allocator to work with.
        if (HasFatalFailure()) return;
        // The compiler goes in before a framebuffer is made, since framebuffers have their tile
        // programs built by it.
        compiler.install(core);
        SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", SysValue(true));
        // The switch is reset after the preference changes, so that a value read earlier in the
        // process does not stay in force. TearDown repeats the same order to leave later tests the
        // default.
        Tarn::resetDriverUberSwitchForTesting();
    }
    void TearDown() override
    {
        SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", std::nullopt);
        Tarn::resetDriverUberSwitchForTesting();
        LoaderTest::TearDown();
    }
    // Adds colour attachment i to the configuration, with its texture and its place in the sample.
    // Two attachments need different offsets: the callers use 0 and 4 inside a sample of 8 bytes.
    void color(Tarn::FramebufferDriverConfig& c, unsigned i, uint32_t offset)
    {
        c.presentMask |= 1u << i;
        c.attachments[i].texture = texture(kPassRGBA8);
        DB& d = c.drawBufferState.encoded[i];
        d.set(DB::pbeSourceFormat, 5);
        d.set(DB::numWrittenComponents, 4);
        d.set(DB::outputPartitionOffset, offset);
        // Reads the enabled bits and adds to them, since a plain set would switch off attachments
        // added before.
        c.drawBufferState.state.set(DBState::enabledBits, c.drawBufferState.state.get(DBState::enabledBits) | (1u << i));
    }
    // Attachment 0 is loaded and stored. With `withClear`, attachment 1 is cleared at the start,
    // so a resumed pass can't run the start program again without losing what was drawn; that
    // framebuffer has a separate reload program, and the one without the clear does not.
    std::unique_ptr<Tarn::HAL300::Framebuffer> framebuffer(bool withClear)
    {
        Tarn::FramebufferDriverConfig c = config();
        c.imageblockSampleLength = 8;
        color(c, 0, 0);
        c.loadLoadMask = 0x1;
        c.storeStoreMask = 0x1;
        if (withClear) {
            color(c, 1, 4);
            c.loadClearMask = 0x2;
            c.storeStoreMask = 0x3;
        }
        return std::make_unique<Tarn::HAL300::Framebuffer>(device.get(), nullptr, c, 64, 64, false);
    }
    static uint64_t programBytes(const Tarn::BackgroundObjectProgramVariant* v) { return v->esl->encoder.program().size(); }
    static uint64_t programBytes(const Tarn::EndOfTileProgramVariant* v) { return v->esl->encoder.program().size(); }
    // A background-object pair by hand: mask m in bits 47-63 over the stored word's bits 0-46.
    static uint64_t firstWord(uint32_t m, uint64_t stored) { return (uint64_t{m} << 47) | (stored & 0x7fffffffffffull); }

    StandInCompiler compiler;
};

TEST_F(PassLoaderTest, APassWithoutAResumeProgramStartsAndResumesWithItsLoadProgram)
{
    auto fb = framebuffer(false);
    ASSERT_NE(fb->bgoVariant, nullptr);
    // No program of its own for partial renders: the load-action program resumes too.
    ASSERT_EQ(fb->getBGOProgramVariant(Tarn::Framebuffer::kBGOReload), fb->bgoVariant);
    ASSERT_NE(fb->eotStoreAllVariant, nullptr);
    ASSERT_TRUE(fb->eotStoreAllKey == fb->eotKey);
    ASSERT_FALSE(fb->isFastClearToBlackEOT2Allowed());
    Loader loader(core, fb.get(), false);
    RenderKickRecord rec;
    const uint64_t p6 = gpuPosition(6);
    ASSERT_TRUE(loader.setupRenderCommand(rec.render(), nullptr, *allocator, *fb, true));

    // Pool 6: the load program, then the partial-render store program, then the workaround's.
    const uint64_t bgo = align(p6, 64);
    // Each program starts at the next 64-byte boundary after the one before it, so the order of
    // emission can be read off the addresses.
    const uint64_t eot = align(bgo + programBytes(fb->bgoVariant), 64);
    const auto& e = fb->eotStoreAllVariant->programWords;
    // 200 is where the render part starts in the kick record; the hexadecimal offset is the one
    // inside that part.
    EXPECT_EQ(rec.u64(200 + 0x708), e[0]);
    EXPECT_EQ(rec.u64(200 + 0x710), secondWord(e[1], eot));
    EXPECT_EQ(rec.u64(200 + 0x390), e[0]);
    EXPECT_EQ(rec.u64(200 + 0x398), secondWord(e[1], eot));
    // The workaround program isn't built for every device, so both outcomes are accepted. Without
    // it the second pair takes the address of the store program already emitted, and no third
    // program is expected.
    if (const Tarn::HAL300::EndOfTileProgramVariant* wa = fb->eotPopulatedVariant) {
        const uint64_t second = align(eot + programBytes(fb->eotStoreAllVariant), 64);
        EXPECT_EQ(rec.u64(200 + 0x718), wa->programWords[0]);
        EXPECT_EQ(rec.u64(200 + 0x720), secondWord(wa->programWords[1], second));
        EXPECT_EQ(rec.u64(200 + 0x3a8), secondWord(wa->programWords[1], second));
    } else {
        EXPECT_EQ(rec.u64(200 + 0x3a8), secondWord(e[1], eot));
    }

    // The second step: setupRenderCommand put the programs in place, and this call writes the
    // background-object words and settles the remaining ones.
    ASSERT_TRUE(loader.emitDriverProgramArguments(rec.render(), nullptr, *allocator, *fb, true, false, false));
    const auto& w = fb->bgoVariant->esl->programWords;
    // Pass control picks one of several masks; the first is the one expected with these arguments.
    const uint32_t m = fb->bgoVariant->passMasks[0];
    for (uint32_t at : {0x6e8u, 0x370u}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(rec.u64(200 + at), firstWord(m, w[0]));
        EXPECT_EQ(rec.u64(200 + at + 8), secondWord(w[1], bgo));
    }
    // No fast clear to black: the second end-of-tile pair repeats the end-of-tile pair.
    EXPECT_EQ(rec.u64(200 + 0x3a0), rec.u64(200 + 0x390));
    EXPECT_EQ(rec.u64(200 + 0x3a8), rec.u64(200 + 0x398));
    // A single-sample pass leaves the tile-storage word as it was (0).
    EXPECT_EQ(rec.u64(200 + 0x488), 0u);

    // Without pass control every background-object word has mask type 2: no pass-control bits.
    ASSERT_TRUE(loader.emitDriverProgramArguments(rec.render(), nullptr, *allocator, *fb, true, true, false));
    EXPECT_EQ(rec.u64(200 + 0x6e8), w[0] & 0x7fffffffffffull);
    EXPECT_EQ(rec.u64(200 + 0x370), w[0] & 0x7fffffffffffull);
}

TEST_F(PassLoaderTest, ACommandThatContinuesAPassStartsWithTheResumeProgram)
{
    auto fb = framebuffer(true);
    ASSERT_NE(fb->bgoVariant, nullptr);
    ASSERT_NE(fb->bgoReloadVariant, nullptr);
    // The resume program is needed in both cases, as a partial render can come at any time. The
    // start program is needed only by the command that begins the pass.
    for (bool passBeginsHere : {true, false}) {
        SCOPED_TRACE(passBeginsHere);
        Loader loader(core, fb.get(), false);
        RenderKickRecord rec;
        const uint64_t p6 = gpuPosition(6);
        ASSERT_TRUE(loader.setupRenderCommand(rec.render(), nullptr, *allocator, *fb, passBeginsHere));
        ASSERT_TRUE(loader.emitDriverProgramArguments(rec.render(), nullptr, *allocator, *fb, passBeginsHere, false, false));
        const uint64_t resume = align(p6, 64);
        const auto& r = fb->bgoReloadVariant->esl->programWords;
        EXPECT_EQ(rec.u64(200 + 0x6e8), firstWord(fb->bgoReloadVariant->passMasks[0], r[0]));
        EXPECT_EQ(rec.u64(200 + 0x6f0), secondWord(r[1], resume));
        if (passBeginsHere) {
            // The resume program is emitted first, so the start program comes at the next boundary
            // after it.
            const uint64_t start = align(resume + programBytes(fb->bgoReloadVariant), 64);
            const auto& s = fb->bgoVariant->esl->programWords;
            EXPECT_EQ(rec.u64(200 + 0x370), firstWord(fb->bgoVariant->passMasks[0], s[0]));
            EXPECT_EQ(rec.u64(200 + 0x378), secondWord(s[1], start));
        } else {
            // A continuing command has nothing to load or clear by the pass's own actions, so its
            // start pair is the resume pair, address included.
            EXPECT_EQ(rec.u64(200 + 0x370), rec.u64(200 + 0x6e8));
            EXPECT_EQ(rec.u64(200 + 0x378), rec.u64(200 + 0x6f0));
        }
    }
}

TEST_F(PassLoaderTest, TwoSamplesOfSixteenBySixteenTilesAndEightBytesSetTileStorageBitsToOne)
{
    auto fb = framebuffer(false);
    // The sizes are changed on the finished framebuffer: its programs stay as built, and only the
    // tile-storage reckoning sees the new numbers.
    fb->sampleCount = 2;
    fb->tileWidth = fb->tileHeight = 16;
    fb->imageblockSampleLength = 8;
    Loader loader(core, fb.get(), false);
    // All ones, so the check shows that only the five bits from 16 up are replaced and that old
    // bits in them are cleared first.
    loader.tileStorageWord = ~0ull;
    RenderKickRecord rec;
    ASSERT_TRUE(loader.setupRenderCommand(rec.render(), nullptr, *allocator, *fb, true));
    ASSERT_TRUE(loader.emitDriverProgramArguments(rec.render(), nullptr, *allocator, *fb, true, false, false));
    EXPECT_EQ(rec.u64(200 + 0x488), (~0ull & ~(uint64_t{0x1f} << 16)) | (uint64_t{1} << 16));
}

TEST_F(PassLoaderTest, AResolveCommandGetsTheDefaultProgramsWords)
{
    auto fb = framebuffer(false);
    Loader loader(core, fb.get(), false);
    RenderKickRecord rec;
    const uint64_t p6 = gpuPosition(6);
    // A resolve needs this one call only; there is no second step for program arguments as in a
    // render command.
    ASSERT_TRUE(loader.setupResolveCommand(rec.common(), nullptr, *allocator, *fb));
    const Tarn::HAL300::BackgroundObjectProgramVariant* bgo = fb->getBGOProgramVariant(Tarn::Framebuffer::kBGODeviceDefault);
    const Tarn::HAL300::EndOfTileProgramVariant* eot = fb->getEOTProgramVariant(Tarn::Framebuffer::kEOTDeviceDefault);
    ASSERT_TRUE(bgo && eot);
    // The background-object program goes first and the end-of-tile program follows at the next
    // 64-byte boundary.
    const uint64_t b = align(p6, 64), e = align(b + programBytes(bgo), 64);
    // The 3D part's 0xa0, 0xc0 and 0xd0 (record offsets 1080, 1112, 1128).
    EXPECT_EQ(rec.u64(920 + 0xa0), firstWord(bgo->passMasks[0], bgo->esl->programWords[0]));
    EXPECT_EQ(rec.u64(920 + 0xa8), secondWord(bgo->esl->programWords[1], b));
    for (uint32_t at : {0xc0u, 0xd0u}) {
        EXPECT_EQ(rec.u64(920 + at), eot->programWords[0]);
        EXPECT_EQ(rec.u64(920 + at + 8), secondWord(eot->programWords[1], e));
    }
    // Both programs run in the same command, so the spill space has to be enough for the larger
    // need.
    EXPECT_GE(loader.driverSpillBytes, std::max(bgo->spillBytes, eot->spillBytes));
}

// ---- an overflowed kick ---------------------------------------------------------------------------

class LoaderKickTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        if (HasFatalFailure()) return;
        compiler.install(core);
    }
    void TearDown() override
    {
        // Put back first, so that a test that stopped early does not leave buffer creation failing
        // for the clean-up and for later tests.
        GantryResourceFailNextCreationsForTesting(0);
        // The encoder was opened on the command buffer, so it is let go before it.
        encoder = nullptr;
        cb = nullptr;
        SubmissionTest::TearDown();
    }
    // Opens a render pass of 64 by 32 and gives the context behind its encoder, null if there is
    // none. Passing false opens the pass on the current command buffer, which is how a test gets
    // several passes into one submission; the earlier encoder must have ended by then.
    Tarn::HAL300::RenderContextA* open(bool newBuffer = true)
    {
        if (newBuffer) cb = newCommandBuffer();
        KLNRenderPassDescriptor d;
        d.renderTargetWidth = 64;
        d.renderTargetHeight = 32;
        encoder = cb->renderCommandEncoderWithDescriptor(&d);
        EXPECT_TRUE(encoder);
        return encoder ? static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get() : nullptr;
    }

    StandInCompiler compiler;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
};

TEST_F(LoaderKickTest, AKickWhosePoolCannotGrowIsSkippedAndOnlyTheMarkerTakerGivesTheMarkerBack)
{
    // Flags (bit 2: the kick took the command buffer's pending marker) and skip word of each kick.
    auto flagsAndSkip = [this](std::initializer_list<std::pair<uint32_t, uint32_t>> expected) {
        // Commits the command buffer, so it can be called once for each buffer, after all its
        // encoders have ended.
        const DockyardSubmission submission = commitAndTake(cb.get());
        const std::vector<std::span<const uint8_t>> kicks = recordsOfType(submission, kDockyardRecordDriverCommand);
        // Being fatal, this leaves the lambda before an index could run past the kicks found; the
        // test itself goes on.
        ASSERT_EQ(kicks.size(), expected.size());
        size_t i = 0;
        for (const auto& [flags, skip] : expected) {
            EXPECT_EQ(u32At(kicks[i], 136), flags) << i;
            EXPECT_EQ(u32At(kicks[i], 140), skip) << i;
            ++i;
        }
    };

    // The second kick of a pass finds the program pool full and no new buffer to be had: skipped; it
    // did not take the marker, so the next encoder's kick does not get it either.
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    ASSERT_NE(c->framebuffer->bgoVariant, nullptr);
    auto& s6 = c->dataBufferAllocator.state(6);
    // Leaves no byte for the programs of the kick that the split begins.
    s6.position = s6.reservedEnd = s6.limit;
    GantryResourceFailNextCreationsForTesting(1000);
    static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->insertSplit();
    // Buffers can be had again before the encoder ends, so only the split's kick is hit by the
    // failure.
    GantryResourceFailNextCreationsForTesting(0);
    encoder->endEncoding();
    // A second pass on the same command buffer, whose kick shows whether the marker was wrongly
    // handed back.
    ASSERT_TRUE(open(false));
    encoder->endEncoding();
    encoder = nullptr;
    // In order: the pass's first kick took the marker (4) and runs; the split's kick has no marker
    // and is skipped; the next pass's kick runs and finds no marker left.
    flagsAndSkip({{4, 0}, {0, 1}, {0, 0}});

    // A kick that took the marker and cannot complete its programs gives it back to the next kick.
    Tarn::HAL300::RenderContextA* d = open();
    ASSERT_TRUE(d);
    // Set by hand to stand for programs that could not be completed at the start of the pass. This
    // pass's only kick is also the one that took the marker.
    d->uscStateLoader.passBeginFailed = true;
    encoder->endEncoding();
    ASSERT_TRUE(open(false));
    encoder->endEncoding();
    encoder = nullptr;
    // The skipped kick still shows that it took the marker, and so does the next one, since a
    // skipped kick can't serve it.
    flagsAndSkip({{4, 1}, {4, 0}});
}

}  // namespace
}  // namespace TarnTest
