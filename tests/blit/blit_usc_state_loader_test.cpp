// The blit USC state loader: the pool table (every pool's four values, pinned by pool), the argument
// blocks of blit programs region by region, and one compute dispatch end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "blit/tarna_blit_usc_state_loader.h"
#include "blit/tarna_blit_usc_state_loader_inline.h"
#include "isa/esl_builder.h"
#include "platform/gantry/resource.h"
#include "render/end_of_tile_emitter.h"
#include "render/framebuffer.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

struct PoolRow {
    uint32_t pool;
    uint64_t minimumFree, tailReserveA, tailReserveB;
    uint32_t flags;
};

// Pools not listed are all zero.
constexpr PoolRow kBlitPools[] = {
    {0, 8192, 1664, 8, 1},  {3, 8192, 0, 0, 1},   {4, 8192, 0, 0, 4},   {5, 8192, 0, 0, 1},
    {6, 8192, 0, 0, 4},     {10, 8192, 0, 0, 1},  {11, 8192, 0, 0, 4},  {13, 8192, 0, 12, 1},
    {14, 8192, 0, 0, 4},    {18, 8192, 0, 0, 1},  {19, 8192, 0, 0, 1},  {22, 8192, 512, 8, 1},
    {30, 8192, 0, 0, 1},    {31, 8192, 0, 0, 1},  {32, 8192, 0, 0, 1},  {35, 8192, 0, 0, 1},
    {36, 8192, 0, 0, 4},    {37, 8192, 0, 0, 1},  {38, 8192, 0, 0, 1},  {39, 8192, 0, 0, 4},
    {40, 8192, 0, 0, 1},    {41, 8192, 0, 0, 1},  {42, 8192, 0, 0, 4},  {43, 8192, 0, 0, 1},
};

TEST(BlitUSCStateLoaderTest, PoolTableGivesEachPoolItsSizeTailsAndFlags)
{
    TarnGPUCoreConfig one = TarnGPUCoreConfig::initialValues();
    TarnGPUCoreConfig other = one;
    other.set(TarnGPUCoreConfig::Fields::dieCount, 2);
    const Tarn::DataBufferPoolConfig* t = Tarn::BlitUSCStateLoader::dataBufferConfigs(one);
    ASSERT_NE(t, nullptr);
    // The core configuration is not read: one table serves every blit context.
    EXPECT_EQ(Tarn::BlitUSCStateLoader::dataBufferConfigs(other), t);
    for (uint32_t pool = 0; pool < Tarn::kDataBufferPools; ++pool) {
        PoolRow want{pool, 0, 0, 0, 0};
        for (const PoolRow& r : kBlitPools)
            if (r.pool == pool) want = r;
        EXPECT_EQ(t[pool].minimumFree, want.minimumFree) << pool;
        EXPECT_EQ(t[pool].tailReserveA, want.tailReserveA) << pool;
        EXPECT_EQ(t[pool].tailReserveB, want.tailReserveB) << pool;
        EXPECT_EQ(t[pool].allocationListFlags, want.flags) << pool;
    }
}

// Argument blocks, region by region, on a small program description: each row gives the block's
// slots as a blit program reads them (sentinel: not written), computed by hand. Then one compute
// dispatch end to end: the image-block word, the kernel dispatch record and the tracker record.


constexpr uint64_t kUnwritten = 0xeeeeeeeeeeeeeeeeull;
constexpr uint64_t kBlockGpu = 0x12'3456'7000ull;

// Argument slot i: 32-bit words 0xA000 + i (low) and 0xA100 + i (high); driver slot i likewise with 0xD.
uint64_t arg(uint32_t i) { return (uint64_t{0xA100u + i} << 32) | (0xA000u + i); }
uint64_t drv(uint32_t i) { return (uint64_t{0xD100u + i} << 32) | (0xD000u + i); }
uint64_t halves(uint32_t low, uint32_t high) { return (uint64_t{high} << 32) | low; }

struct Tables {
    std::vector<uint64_t> arguments, driver;
    Tables() : arguments(128), driver(48)
    {
        for (uint32_t i = 0; i < arguments.size(); ++i) arguments[i] = arg(i);
        for (uint32_t i = 0; i < driver.size(); ++i) driver[i] = drv(i);
    }
};

struct BlockCase {
    const char* name;
    Tarn::BlitGatherDescription gather;
    std::vector<uint64_t> slots;  // the whole block
    std::vector<std::pair<uint32_t, uint64_t>> argumentSlots, driverSlots;  // table slots the loader stores
};

Tarn::BlitGatherDescription described(uint32_t S, uint32_t Q, uint32_t blockBytes)
{
    Tarn::BlitGatherDescription g;
    g.firstAreaSlots = S;
    g.constantSlots = Q;
    g.blockBytes = blockBytes;
    return g;
}

std::vector<BlockCase> blockCases()
{
    using G = Tarn::BlitGatherDescription;
    std::vector<BlockCase> cases;
    {
        // S = Q: no gather, patch, texture or sampler; the constants start at slot 0.
        G g = described(4, 4, 32);
        g.segments64 = {{0, {1}}};
        g.orPatches = {{0, 1}};
        g.textureEntries = 4;
        g.descriptorIndices = {8, 0, 0, 0};
        g.constants = {0xC0, 0xC1, 0xC2, 0xC3};
        cases.push_back({"SEqualsQ", g, {0xC0, kUnwritten, kUnwritten, kUnwritten}, {}, {}});
    }
    {
        // Q < 4: two constant slots counted, none written; the 64-bit gather reads the driver table for
        // type 0 and the argument table otherwise; the patch ORs bit 31 into word 1.
        G g = described(6, 2, 48);
        g.segments64 = {{0, {1, 2}}, {1, {3}}};
        g.orPatches = {{1, 0x80000000u}};
        g.constants = {0xC0, 0xC1};
        cases.push_back({"FewerThanFourConstants", g,
                         {drv(1) | (uint64_t{0x80000000u} << 32), drv(2), arg(3), kUnwritten, kUnwritten, kUnwritten},
                         {}, {}});
    }
    {
        // One texture from slot L = 1 rounded up to 4, then eight strided samplers at P = 8: slots 8
        // and 12 only. The section addresses go to argument slots 20-22.
        G g = described(16, 0, 128);
        g.leadingSlots = 1;
        g.textureEntries = 4;
        g.samplerEntries = 8;
        g.hasTextureSection = g.hasSamplerSection = true;
        g.firstTextureOffset = 0x20;
        g.secondTextureOffset = 0x28;
        g.samplerOffset = 0x40;
        g.samplerLayout = G::SamplerLayout::Strided;
        g.descriptorIndices = {8, 0, 0, 0, 30, 31, 32, 33, 40, 41, 42, 43};
        std::vector<uint64_t> s(16, kUnwritten);
        for (uint32_t i = 0; i < 4; ++i) s[4 + i] = arg(8 + i);
        s[8] = arg(30);
        s[12] = arg(40);
        cases.push_back({"StridedSamplersEightEntries", g, s,
                         {{20, kBlockGpu + 0x20}, {21, kBlockGpu + 0x28}, {22, kBlockGpu + 0x40}}, {}});
    }
    {
        // Packed samplers: one slot per entry from P = 4 without a texture section.
        G g = described(8, 0, 64);
        g.leadingSlots = 3;
        g.samplerEntries = 3;
        g.descriptorIndices = {50, 51, 52};
        cases.push_back({"PackedSamplers", g,
                         {kUnwritten, kUnwritten, kUnwritten, kUnwritten, arg(50), arg(51), arg(52), kUnwritten},
                         {}, {}});
    }
    {
        // W = 0, n = 2: the late slots start at (2 + 1) * 8 + (3 + 1) * 4 = byte 40; no driver slot takes
        // the first region's address. The run of argument word 7 and driver word 4 follow at byte 56.
        G g = described(2, 0, 64);
        g.lateSlotsBefore = 1;
        g.lateWordsBefore = 3;
        g.lateIndices = {5, 6};
        g.lateRunStart = 7;
        g.lateRunWords = 1;
        g.secondSegments32 = {{0, {4}}};
        g.secondGatherEntries = 1;
        cases.push_back({"LateSlotsWithoutFirstRegion", g,
                         {kUnwritten, kUnwritten, kUnwritten, kUnwritten, kUnwritten, arg(5), arg(6),
                          halves(0xA103, 0xD002)},
                         {}, {}});
    }
    {
        // W = 2: the region at byte S * 8 = 16; driver slot 11 takes its address + 8 after the 64-bit
        // gather has read the slot's earlier value.
        G g = described(2, 0, 24);
        g.segments64 = {{0, {11}}};
        g.firstRegionWords = 2;
        g.firstSegments32 = {{1, {0}}, {0, {1}}};
        cases.push_back({"FirstRegionAddressAfterTheGather", g, {drv(11), kUnwritten, halves(0xA000, 0xD100)}, {},
                         {{11, kBlockGpu + 24}}});
    }
    return cases;
}

TEST(BlitArgumentBlockTest, EachRegionLandsWhereTheDescriptionPlacesIt)
{
    for (const BlockCase& c : blockCases()) {
        SCOPED_TRACE(c.name);
        Tables t;
        const Tables before;
        std::vector<uint64_t> block(c.slots.size() + 2, kUnwritten);  // two slots past the block stay
        ASSERT_TRUE(Tarn::writeBlitArgumentBlock({reinterpret_cast<uint8_t*>(block.data()), block.size() * 8}, kBlockGpu,
                                                 c.gather, Tarn::BlitProgramKind::Compute, t.arguments, t.driver));
        std::vector<uint64_t> want = c.slots;
        want.push_back(kUnwritten);
        want.push_back(kUnwritten);
        EXPECT_EQ(block, want);
        std::vector<uint64_t> arguments = before.arguments, driver = before.driver;
        for (auto [slot, v] : c.argumentSlots) arguments[slot] = v;
        for (auto [slot, v] : c.driverSlots) driver[slot] = v;
        EXPECT_EQ(t.arguments, arguments);
        EXPECT_EQ(t.driver, driver);
    }
}

TEST(BlitArgumentBlockTest, EachProgramKindStoresItsOwnSectionAddresses)
{
    Tarn::BlitGatherDescription g = described(2, 0, 32);
    g.hasTextureSection = g.hasSamplerSection = true;
    g.firstTextureOffset = 8;
    g.secondTextureOffset = 16;
    g.samplerOffset = 24;
    g.firstRegionWords = 1;
    struct Row {
        Tarn::BlitProgramKind kind;
        std::vector<std::pair<uint32_t, uint64_t>> arguments;
        uint32_t driverSlot;
    };
    const Row rows[] = {
        {Tarn::BlitProgramKind::Fragment, {{13, kBlockGpu + 8}, {14, kBlockGpu + 16}, {15, kBlockGpu + 24}}, 7},
        {Tarn::BlitProgramKind::Compute, {{20, kBlockGpu + 8}, {21, kBlockGpu + 16}, {22, kBlockGpu + 24}}, 11},
        {Tarn::BlitProgramKind::BackgroundObject, {{99, kBlockGpu + 8}, {100, kBlockGpu + 24}}, 41},
    };
    for (const Row& r : rows) {
        Tables t;
        const Tables before;
        uint64_t block[4];
        ASSERT_TRUE(Tarn::writeBlitArgumentBlock({reinterpret_cast<uint8_t*>(block), sizeof block}, kBlockGpu, g, r.kind,
                                                 t.arguments, t.driver));
        std::vector<uint64_t> arguments = before.arguments, driver = before.driver;
        for (auto [slot, v] : r.arguments) arguments[slot] = v;
        driver[r.driverSlot] = kBlockGpu + 24;
        EXPECT_EQ(t.arguments, arguments) << static_cast<int>(r.kind);
        EXPECT_EQ(t.driver, driver) << static_cast<int>(r.kind);
    }
}

TEST(BlitArgumentBlockTest, ABlockOfSizeZeroWritesNothingAndAMisplacedRegionStopsAtTheBlockEnd)
{
    Tables t;
    const Tables before;
    Tarn::BlitGatherDescription none = described(2, 0, 0);
    none.hasTextureSection = true;
    none.firstRegionWords = 2;
    uint64_t block[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
    EXPECT_TRUE(Tarn::writeBlitArgumentBlock({reinterpret_cast<uint8_t*>(block), sizeof block}, kBlockGpu, none,
                                             Tarn::BlitProgramKind::Compute, t.arguments, t.driver));
    EXPECT_EQ(t.arguments, before.arguments);
    EXPECT_EQ(t.driver, before.driver);
    for (uint64_t s : block) EXPECT_EQ(s, kUnwritten);

    // A late slot past a 16-byte block: refused, nothing past byte 16.
    Tarn::BlitGatherDescription past = described(1, 0, 16);
        past.lateIndices = {1, 2};
    EXPECT_FALSE(Tarn::writeBlitArgumentBlock({reinterpret_cast<uint8_t*>(block), sizeof block}, kBlockGpu, past,
                                              Tarn::BlitProgramKind::Compute, t.arguments, t.driver));
    EXPECT_EQ(block[1], arg(1));
    EXPECT_EQ(block[2], kUnwritten);
    EXPECT_EQ(block[3], kUnwritten);
}

TEST(BlitArgumentBlockTest, ImageBlockBytesRoundTheBlockToPowersOfTwo)
{
    struct Row {
        uint32_t b, w, h, bytes;
    };
    // 3 x 5 with 6 bytes: 2 words x 4 x 4 x 4 = 256.
    const Row rows[] = {{6, 3, 5, 256}, {1, 1, 1, 4}, {8, 0, 4, 0}, {0, 8, 8, 0}, {4, 16, 1, 64}};
    for (const Row& r : rows) EXPECT_EQ(Tarn::blitImageBlockBytes(r.b, r.w, r.h), r.bytes) << r.b << " " << r.w << "x" << r.h;
}


// One compute dispatch on a blit context's allocator.
class BlitComputeEmissionTest : public SubmissionTest {
protected:
    using Encoder = Tarn::ESLStateLoadEncoderGen2;
    void SetUp() override
    {
        SubmissionTest::SetUp();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        context = std::make_unique<Tarn::HAL300::ContextCommon>(
            cb.get(), Tarn::BlitUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig), nullptr, nullptr);
        Encoder::EslBuilder b(&program, nullptr, nullptr);
        b.loadFromUserBuffer(0, 4, 0, Encoder::kUserTableBit, 0, 0);
        b.loadFromGatherBuffer(48, 1, 0, 0, 0);
        b.finishRound(false);
        b.loadImmediateDriverArgument(90, 0, 0, 0);
        while (!b.inflight().empty()) b.finishRound(true);
        program.finish();
        ASSERT_TRUE(program.ok() && program.finished());
        loader.tracker = &tracker;
        // A blit binds the pools when it opens its command.
        context->dataBufferAllocator.bindForCommand();
    }
    void TearDown() override
    {
        context.reset();
        cb->commit();
        cb = nullptr;
        SubmissionTest::TearDown();
    }

    Ref<TarnSorrelFamilyCommandBuffer> cb;
    std::unique_ptr<Tarn::HAL300::ContextCommon> context;
    Encoder program{Tarn::ProgramVariantType::Compute};
    Tarn::StateLoaderProgramsTracker tracker;
    Tarn::BlitUSCStateLoader loader;
};

TEST_F(BlitComputeEmissionTest, ADispatchWritesItsBlockProgramRecordAndTrackerEntry)
{
    Tarn::BlitGatherDescription g = described(1, 0, 8);
    g.segments64 = {{0, {2}}};
    Tarn::BlitProgramView view;
    view.program = &program;
    view.gather = &g;
    view.stageWords[0] = 0x11111111;
    view.stageWords[1] = 0xffffffff;
    view.stageWords[3] = 0x44444444;
    view.imageBlockBytesPerThread = 6;
    view.debugIdentifier = 77;
    std::vector<uint64_t> arguments(24, 0), driver(16, 0);
    driver[1] = halves(0, 0x801);  // threads x (bits above 11 dropped)
    driver[2] = halves(2, 3);      // threads y, z
    driver[3] = halves(10, 20);    // grid x, y
    driver[4] = halves(30, 0);     // grid z, word 9
    const uint64_t gatheredSlot = driver[2];

    auto& a = context->dataBufferAllocator;
    loader.reserveComputeProgramVariantArguments(a, view);
    const uint8_t* record = a.state(22).position;
    const uint8_t* blockFrom = a.state(3).position;
    uint32_t count = 5;
    ASSERT_TRUE(loader.emitComputeProgramVariantArguments(a, view, arguments, driver, 100, 3, 5, 0, 0, &count));
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(driver[4] >> 32, 256u);  // 3 x 5 with 6 bytes per thread
    EXPECT_EQ(a.state(22).position, record + 40);

    ASSERT_EQ(tracker.count, 1u);
    const Tarn::StateLoaderProgramsTracker::Entry& e = tracker.entries[0];
    EXPECT_EQ(e.kind, 15u);
    EXPECT_EQ(e.size, program.program().size());
    EXPECT_EQ(e.debugIdentifier, 77u);
    EXPECT_EQ(e.gpuAddress % 64, 0u);
    const uint64_t p = e.gpuAddress;
    uint32_t w[10];
    std::memcpy(w, record, sizeof w);
    const uint32_t want[10] = {0x11111111,
                               0x3fffffu | static_cast<uint32_t>((p >> 16) & 0xffc00000u),
                               static_cast<uint32_t>(p >> 6),
                               0x44444444,
                               10, 20, 30, 1, 2, 3};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(w[i], want[i]) << i;

    // The block sits at pool 3's position rounded up to 32 and holds driver slot 2.
    const auto at = reinterpret_cast<uintptr_t>(blockFrom);
    uint64_t slot0;
    std::memcpy(&slot0, reinterpret_cast<const uint8_t*>((at + 31) & ~uintptr_t{31}), 8);
    EXPECT_EQ(slot0, gatheredSlot);

    // Without a counter the record is still written.
    ASSERT_TRUE(loader.emitComputeProgramVariantArguments(a, view, arguments, driver, 0, 1, 1, 0, 0, nullptr));
    EXPECT_EQ(a.state(22).position, record + 80);
    EXPECT_EQ(tracker.count, 2u);
}

// The program's local-memory instruction (its header's first 8 bytes, four 16-bit units) follows each
// dispatch's threadgroup memory and image block, dispatch after dispatch on one loader. Units by hand:
// unit 0 = 7 | used << 3 | image block << 4 | (bytes rounded up to 64, low 11 bits) << 5; unit 1 =
// 0x0C00 | (those bytes >> 11) << 3 | (geometry & 15) << 12; unit 3 = (geometry >> 4) << 3 | (4 x words
// per thread + 7, rounded down to 8) << 8, geometry being 11 w - w (w - 1) / 2 + h of the sides' log2
// rounded up to powers of two.
TEST_F(BlitComputeEmissionTest, EachDispatchGetsTheLocalMemoryInstructionOfItsThreadgroupMemoryAndImageBlock)
{
    Encoder headed(Tarn::ProgramVariantType::Compute);
    ASSERT_TRUE(headed.appendLdshdr());
    ASSERT_TRUE(headed.finish());
    Tarn::BlitProgramView view;
    view.program = &headed;
    struct Row {
        const char* name;
        uint32_t threadgroupMemoryBytes, bytesPerThread, width, height;
        uint16_t units[4];
    };
    const Row rows[] = {
        // 128 bytes, 4 x 8 (log2 2, 3: geometry 24), 2 words per thread.
        {"100 bytes, 3 x 5, 6 bytes per thread", 100, 6, 3, 5, {0x101F, 0x8C00, 0, 0x0808}},
        {"the same sides once rounded", 100, 6, 4, 7, {0x101F, 0x8C00, 0, 0x0808}},
        // 8 x 8 (geometry 33).
        {"a wider block", 100, 6, 5, 5, {0x101F, 0x1C00, 0, 0x0810}},
        {"more threadgroup memory", 4096, 6, 5, 5, {0x001F, 0x1C10, 0, 0x0810}},
        {"no memory, no image block", 0, 0, 32, 32, {0x0007, 0x0C00, 0, 0}},
        {"no image block whatever the sides", 0, 0, 1, 1, {0x0007, 0x0C00, 0, 0}},
        // 3 words per thread: 16.
        {"an empty side counts as one", 0, 9, 0, 0, {0x0017, 0x0C00, 0, 0x1000}},
        {"the first inputs again", 100, 6, 3, 5, {0x101F, 0x8C00, 0, 0x0808}},
    };
    auto& a = context->dataBufferAllocator;
    std::vector<uint64_t> arguments(24, 0), driver(16, 0);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        view.imageBlockBytesPerThread = r.bytesPerThread;
        tracker.count = 0;
        ASSERT_TRUE(loader.emitComputeProgramVariantArguments(a, view, arguments, driver, r.threadgroupMemoryBytes, r.width,
                                                              r.height, 0, 0, nullptr));
        ASSERT_EQ(tracker.count, 1u);
        uint16_t units[4];
        std::memcpy(units, reinterpret_cast<const uint8_t*>(tracker.entries[0].cpuAddress), sizeof units);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(units[i], r.units[i]) << i;
    }
}

// A plain program (long header, nothing patched) dispatched with its plain-use facts writes what the
// same dispatch writes without them: the copy with its local-memory instruction, the record, the
// tracker entry and the image-block word; a dispatch whose instruction cannot hold the block is refused
// either way, and facts of another plain program (a short header) are not taken.
TEST_F(BlitComputeEmissionTest, APlainProgramsFactsChangeNoByteItsDispatchWrites)
{
    Encoder headed(Tarn::ProgramVariantType::Compute), shortHeaded(Tarn::ProgramVariantType::Compute);
    ASSERT_TRUE(headed.appendLdshdr());
    ASSERT_TRUE(headed.finish());
    shortHeaded.ldshdrForm = Tarn::LoadShaderEmitShort;
    ASSERT_TRUE(shortHeaded.appendLdshdr());
    ASSERT_TRUE(shortHeaded.finish());
    const Tarn::EslPlainUse facts = Tarn::eslPlainUseOf(headed), otherFacts = Tarn::eslPlainUseOf(shortHeaded);
    ASSERT_TRUE(facts.plain && facts.longHeader && otherFacts.plain && !otherFacts.longHeader);
    struct Row {
        const char* name;
        uint32_t threadgroupMemoryBytes, bytesPerThread, width, height;
        bool otherFacts, encodable;
    };
    const Row rows[] = {
        {"no memory, no image block", 0, 0, 1, 1, false, true},
        {"100 bytes, 3 x 5, 6 bytes per thread", 100, 6, 3, 5, false, true},
        {"more threadgroup memory, a wider block", 4096, 6, 5, 5, false, true},
        {"a block the instruction cannot hold", 0, 4, 64, 64, false, false},
        {"another program's facts", 100, 6, 3, 5, true, true},
    };
    auto& a = context->dataBufferAllocator;
    struct Written {
        bool taken = false;
        std::vector<uint8_t> copy, record;
        std::vector<uint64_t> driver;
    };
    auto dispatch = [&](const Tarn::BlitProgramView& view, const Row& r) {
        Written w;
        std::vector<uint64_t> arguments(24, 0);
        w.driver.assign(16, 0);
        tracker.count = 0;
        const uint8_t* record = a.state(22).position;
        w.taken = loader.emitComputeProgramVariantArguments(a, view, arguments, w.driver, r.threadgroupMemoryBytes,
                                                           r.width, r.height, 0, 0, nullptr);
        if (w.taken && tracker.count == 1) {
            const auto* at = reinterpret_cast<const uint8_t*>(tracker.entries[0].cpuAddress);
            w.copy.assign(at, at + tracker.entries[0].size);
            w.record.assign(record, record + 40);
        }
        return w;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Tarn::BlitProgramView view;
        view.program = &headed;
        view.imageBlockBytesPerThread = r.bytesPerThread;
        const Written without = dispatch(view, r);
        view.plainUse = r.otherFacts ? otherFacts : facts;
        const Written with = dispatch(view, r);
        EXPECT_EQ(with.taken, r.encodable);
        EXPECT_EQ(without.taken, r.encodable);
        if (!r.encodable) continue;
        ASSERT_EQ(with.copy.size(), headed.program().size());
        EXPECT_EQ(with.copy, without.copy);
        EXPECT_EQ(with.driver, without.driver);
        // The records differ only in the copy's address (words 1 and 2).
        ASSERT_EQ(with.record.size(), 40u);
        for (size_t i = 0; i < 40; ++i) {
            if (i < 4 || i >= 12) {
                EXPECT_EQ(with.record[i], without.record[i]) << i;
            }
        }
    }
    // The local-memory instruction of the second row is in the copy, by hand (0x101F 0x8C00 0 0x0808).
    Tarn::BlitProgramView view;
    view.program = &headed;
    view.imageBlockBytesPerThread = 6;
    view.plainUse = facts;
    const Written w = dispatch(view, rows[1]);
    ASSERT_GE(w.copy.size(), headed.ldshdrOffset() + 8u);
    const uint8_t want[8] = {0x1F, 0x10, 0x00, 0x8C, 0x00, 0x00, 0x08, 0x08};
    EXPECT_TRUE(std::equal(std::begin(want), std::end(want), w.copy.begin() + headed.ldshdrOffset()));
}

// A program whose emission reads no table (no block, a plain program with its own facts) is dispatched
// from its launch alone: the copy, the record and the count are what the emission reading the launch
// from the driver table writes. Every other program needs the table: one with a block, one that loads
// a driver word, one with another program's facts or none.
TEST_F(BlitComputeEmissionTest, AProgramThatReadsNoTableIsDispatchedFromItsLaunchAlone)
{
    Encoder headed(Tarn::ProgramVariantType::Compute), shortHeaded(Tarn::ProgramVariantType::Compute),
        loading(Tarn::ProgramVariantType::Compute);
    ASSERT_TRUE(headed.appendLdshdr());
    ASSERT_TRUE(headed.finish());
    shortHeaded.ldshdrForm = Tarn::LoadShaderEmitShort;
    ASSERT_TRUE(shortHeaded.appendLdshdr());
    ASSERT_TRUE(shortHeaded.finish());
    {
        Encoder::EslBuilder b(&loading, nullptr, nullptr);
        ASSERT_TRUE(b.loadImmediateDriverArgument(6, 6, 0, 0));
        ASSERT_TRUE(b.finishRound(true));
    }
    ASSERT_TRUE(loading.finish());
    Tarn::BlitGatherDescription g = described(1, 0, 8);
    g.segments64 = {{0, {2}}};
    struct Row {
        const char* name;
        const Encoder* program;
        const Encoder* factsOf;  // null: no facts
        bool block, fromLaunch;
    };
    const Row rows[] = {
        {"a plain long header", &headed, &headed, false, true},
        {"a plain short header", &shortHeaded, &shortHeaded, false, true},
        {"a block", &headed, &headed, true, false},
        {"a driver word loaded", &loading, &loading, false, false},
        {"another program's facts", &headed, &shortHeaded, false, false},
        {"no facts", &headed, nullptr, false, false},
        {"no program", nullptr, nullptr, false, false},
    };
    // Grid 3000 x 2 x 3, threads 0x801 x 4 x 5 (the record keeps 11 bits of each).
    const Tarn::BlitUSCStateLoader::ComputeLaunch launch{{3000, 2, 3}, {0x801, 4, 5}};
    auto& a = context->dataBufferAllocator;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Tarn::BlitProgramView view;
        view.program = r.program;
        if (r.factsOf) view.plainUse = Tarn::eslPlainUseOf(*r.factsOf);
        view.gather = r.block ? &g : nullptr;
        view.stageWords[0] = 0x11111111;
        view.stageWords[3] = 0x44444444;
        view.imageBlockBytesPerThread = 6;
        EXPECT_EQ(Tarn::BlitUSCStateLoader::takesPlainComputeDispatch(view), r.fromLaunch);
        if (!r.fromLaunch) continue;
        struct Written {
            std::vector<uint8_t> copy;
            uint32_t record[10] = {};
        };
        uint32_t count = 0;
        auto written = [&](bool taken, const uint8_t* record) {
            Written w;
            EXPECT_TRUE(taken);
            EXPECT_EQ(tracker.count, 1u);
            if (!taken || tracker.count != 1) return w;
            const auto* at = reinterpret_cast<const uint8_t*>(tracker.entries[0].cpuAddress);
            w.copy.assign(at, at + tracker.entries[0].size);
            std::memcpy(w.record, record, sizeof w.record);
            return w;
        };
        std::vector<uint64_t> arguments(24, 0), driver(16, 0);
        driver[1] = halves(0, 0x801);
        driver[2] = halves(4, 5);
        driver[3] = halves(3000, 2);
        driver[4] = halves(3, 0);
        tracker.count = 0;
        const uint8_t* record = a.state(22).position;
        const Written fromTable = written(
            loader.emitComputeProgramVariantArguments(a, view, arguments, driver, 100, 3, 5, 0, 0, &count), record);
        tracker.count = 0;
        record = a.state(22).position;
        const Written fromLaunch = written(loader.emitPlainComputeDispatch(a, view, 100, 3, 5, launch, &count), record);
        EXPECT_EQ(count, 2u);
        ASSERT_EQ(fromLaunch.copy.size(), r.program->program().size());
        EXPECT_EQ(fromLaunch.copy, fromTable.copy);
        // Words 1 and 2 hold each copy's address.
        const uint32_t want[] = {0x11111111, 0, 0, 0x44444444, 3000, 2, 3, 1, 4, 5};
        for (int i : {0, 3, 4, 5, 6, 7, 8, 9}) {
            EXPECT_EQ(fromLaunch.record[i], want[i]) << i;
            EXPECT_EQ(fromTable.record[i], want[i]) << i;
        }
    }
}

// A plain dispatch from a kept record writes what the plain dispatch from its launch writes: the record
// by hand (the program address, grid X and threads X of each launch over the kept words) and the same
// copy, whose SPECLM follows each launch's image block when the program has image-block bytes.
TEST_F(BlitComputeEmissionTest, APlainDispatchFromAKeptRecordWritesEachLaunchsWords)
{
    Encoder headed(Tarn::ProgramVariantType::Compute);
    ASSERT_TRUE(headed.appendLdshdr());
    ASSERT_TRUE(headed.finish());
    struct Launch {
        uint32_t gridX, threadsX;
    };
    struct Row {
        const char* name;
        uint32_t stageWords[4];
        uint32_t imageBlockBytes, threadgroupMemory;
        std::vector<Launch> launches;
    };
    const Row rows[] = {
        {"no image block", {0x11111111, 0xFFFFFFFF, 0x33333333, 0x44444444}, 0, 256, {{3000, 3}, {17, 17}, {0xFFFFFFFF, 0x801}}},
        {"other stage words", {0x0BADF00D, 0x00C0FFEE, 0, 0xDEADBEEF}, 0, 64, {{1, 1}, {4096, 1024}}},
        {"an image block", {0x11111111, 0x22222222, 0x33333333, 0x44444444}, 6, 128, {{100, 3}, {100, 17}, {100, 3}}},
    };
    auto& a = context->dataBufferAllocator;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Tarn::BlitProgramView view;
        view.program = &headed;
        view.plainUse = Tarn::eslPlainUseOf(headed);
        std::copy(std::begin(r.stageWords), std::end(r.stageWords), view.stageWords);
        view.imageBlockBytesPerThread = r.imageBlockBytes;
        ASSERT_TRUE(Tarn::BlitUSCStateLoader::takesPlainComputeDispatch(view));
        Tarn::BlitUSCStateLoader::KeptPlainLaunch kept;
        loader.keepPlainLaunch(view, r.threadgroupMemory, kept);
        std::vector<std::vector<uint8_t>> copies;
        for (const Launch& l : r.launches) {
            SCOPED_TRACE(l.threadsX);
            auto emit = [&](bool fromKept, std::vector<uint8_t>& copy, uint64_t& gpu) {
                tracker.count = 0;
                const uint8_t* const at = a.state(22).position;
                const Tarn::BlitUSCStateLoader::ComputeLaunch launch{{l.gridX, 1, 1}, {l.threadsX, 1, 1}};
                uint32_t count = 0;
                const bool taken = fromKept ? loader.emitKeptPlainComputeDispatch(a, view, r.threadgroupMemory, kept, l.gridX,
                                                                                  l.threadsX, &count)
                                            : loader.emitPlainComputeDispatch(a, view, r.threadgroupMemory, l.threadsX, 1,
                                                                              launch, &count);
                EXPECT_TRUE(taken);
                EXPECT_EQ(count, 1u);
                std::array<uint32_t, 10> record{};
                if (!taken || tracker.count != 1) return record;
                const auto* c = reinterpret_cast<const uint8_t*>(tracker.entries[0].cpuAddress);
                copy.assign(c, c + tracker.entries[0].size);
                gpu = tracker.entries[0].gpuAddress;
                std::memcpy(record.data(), at, sizeof record);
                return record;
            };
            std::vector<uint8_t> keptCopy, launchCopy;
            uint64_t keptGpu = 0, launchGpu = 0;
            const std::array<uint32_t, 10> fromKept = emit(true, keptCopy, keptGpu);
            const std::array<uint32_t, 10> fromLaunch = emit(false, launchCopy, launchGpu);
            ASSERT_EQ(keptCopy.size(), headed.program().size());
            EXPECT_EQ(keptCopy, launchCopy);
            const std::array<uint32_t, 10> want = {r.stageWords[0],
                                                   (r.stageWords[1] & 0x3FFFFF) | static_cast<uint32_t>((keptGpu >> 38) << 22),
                                                   static_cast<uint32_t>(keptGpu >> 6),
                                                   r.stageWords[3],
                                                   l.gridX,
                                                   1,
                                                   1,
                                                   l.threadsX & 0x7FF,
                                                   1,
                                                   1};
            EXPECT_EQ(fromKept, want);
            std::array<uint32_t, 10> wantFromLaunch = want;
            wantFromLaunch[1] = (r.stageWords[1] & 0x3FFFFF) | static_cast<uint32_t>((launchGpu >> 38) << 22);
            wantFromLaunch[2] = static_cast<uint32_t>(launchGpu >> 6);
            EXPECT_EQ(fromLaunch, wantFromLaunch);
            copies.push_back(keptCopy);
        }
        // With image-block bytes, 3 and 17 threads round to different blocks: their SPECLMs differ.
        if (r.imageBlockBytes) {
            EXPECT_NE(copies[0], copies[1]);
            EXPECT_EQ(copies[0], copies[2]);
        }
    }
}

// The block goes to pool 3's position rounded up to 32 bytes and the program to pool 5's rounded up
// to 64, each pool reserving its piece's bytes plus the alignment's slack from the position: from 4
// bytes past a boundary, the pieces start 28 and 60 bytes on.
TEST_F(BlitComputeEmissionTest, EachPieceStartsAtItsPoolsNextBoundaryWithTheSlackReserved)
{
    Tarn::BlitGatherDescription g = described(1, 0, 8);
    g.segments64 = {{0, {2}}};
    Tarn::BlitProgramView view;
    view.program = &program;
    view.gather = &g;
    std::vector<uint64_t> arguments(24, 0), driver(16, 0);
    auto& a = context->dataBufferAllocator;
    ASSERT_NE(a.allocate(3, 0, 32), nullptr);
    ASSERT_NE(a.allocate(3, 4, 1), nullptr);
    ASSERT_NE(a.allocate(5, 0, 64), nullptr);
    ASSERT_NE(a.allocate(5, 4, 1), nullptr);
    uint8_t* const block = a.state(3).position;
    uint8_t* const code = a.state(5).position;
    const uint64_t size = program.program().size();
    ASSERT_TRUE(loader.emitComputeProgramVariantArguments(a, view, arguments, driver, 0, 1, 1, 0, 0, nullptr));
    EXPECT_EQ(loader.lastComputeArgumentBlock, reinterpret_cast<uint64_t>(block + 28) + a.state(3).gpuDelta);
    EXPECT_EQ(a.state(3).position, block + 28 + 8);
    EXPECT_EQ(a.state(3).reservedEnd, block + 8 + 31);
    ASSERT_EQ(tracker.count, 1u);
    EXPECT_EQ(tracker.entries[0].cpuAddress, reinterpret_cast<uint64_t>(code + 60));
    EXPECT_EQ(tracker.entries[0].gpuAddress, reinterpret_cast<uint64_t>(code + 60) + a.state(5).gpuDelta);
    EXPECT_EQ(a.state(5).position, code + 60 + size);
    EXPECT_EQ(a.state(5).reservedEnd, code + size + 63);
}

// The launch record is 40 bytes at the control stream's position, and only a dispatch that is taken
// moves the position: a refused one (its instruction cannot hold the block, with and without plain-use
// facts) leaves it with the 40 bytes reserved, so the next dispatch's record starts where the refused
// one would have.
TEST_F(BlitComputeEmissionTest, ARefusedDispatchLeavesTheControlStreamReservedButNotTaken)
{
    Encoder headed(Tarn::ProgramVariantType::Compute);
    ASSERT_TRUE(headed.appendLdshdr());
    ASSERT_TRUE(headed.finish());
    const Tarn::EslPlainUse facts = Tarn::eslPlainUseOf(headed);
    ASSERT_TRUE(facts.plain);
    auto& a = context->dataBufferAllocator;
    auto& stream = a.state(22);
    struct Row {
        const char* name;
        bool withFacts;
        uint32_t bytesPerThread, width, height;
        bool taken;
    };
    const Row rows[] = {
        {"refused, with facts", true, 4, 64, 64, false},
        {"refused, without facts", false, 4, 64, 64, false},
        {"taken, with facts", true, 0, 1, 1, true},
        {"taken, without facts", false, 0, 1, 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Tarn::BlitProgramView view;
        view.program = &headed;
        view.imageBlockBytesPerThread = r.bytesPerThread;
        if (r.withFacts) view.plainUse = facts;
        std::vector<uint64_t> arguments(24, 0), driver(16, 0);
        uint8_t* const before = stream.position;
        uint32_t count = 0;
        EXPECT_EQ(loader.emitComputeProgramVariantArguments(a, view, arguments, driver, 0, r.width, r.height, 0, 0, &count),
                  r.taken);
        EXPECT_EQ(count, r.taken ? 1u : 0u);
        EXPECT_EQ(stream.position, r.taken ? before + 40 : before);
        EXPECT_EQ(stream.reservedEnd, before + 40);
    }
    // After a refusal the next record starts at the same position, its first word the stage word 0.
    Tarn::BlitProgramView view;
    view.program = &headed;
    view.imageBlockBytesPerThread = 4;
    view.stageWords[0] = 0x12345678;
    std::vector<uint64_t> arguments(24, 0), driver(16, 0);
    uint8_t* const before = stream.position;
    ASSERT_FALSE(loader.emitComputeProgramVariantArguments(a, view, arguments, driver, 0, 64, 64, 0, 0, nullptr));
    view.imageBlockBytesPerThread = 0;
    ASSERT_TRUE(loader.emitComputeProgramVariantArguments(a, view, arguments, driver, 0, 1, 1, 0, 0, nullptr));
    const uint8_t word0[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_TRUE(std::equal(std::begin(word0), std::end(word0), before));
    EXPECT_EQ(stream.position, before + 40);
}

TEST_F(BlitComputeEmissionTest, APoolThatCannotGrowEndsTheProcessInsteadOfWritingPastItsBuffer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Tarn::BlitProgramView view;
    view.program = &program;
    std::vector<uint64_t> arguments(24, 0), driver(16, 0);
    auto& a = context->dataBufferAllocator;
    EXPECT_DEATH(
        {
            // Pool 5 has 8 bytes left and no fresh buffer can be made.
            a.state(5).position = a.state(5).limit - 8;
            GantryResourceFailNextCreationsForTesting(1000);
            (void)loader.emitComputeProgramVariantArguments(a, view, arguments, driver, 0, 1, 1, 0, 0, nullptr);
        },
        "cannot give the room");
}

TEST_F(BlitComputeEmissionTest, AReservationStaysInItsBufferUpToTheLastByteAndMovesToAFreshOneAfter)
{
    struct Row {
        const char* name;
        uint64_t left, bytes;
        bool fails;  // no fresh buffer can be made
        Tarn::ReserveResult result;
        bool freshBuffer;
    };
    const Row rows[] = {
        {"nothing", 64, 0, false, Tarn::ReserveResult::Reserved, false},
        {"all that is left", 64, 64, false, Tarn::ReserveResult::Reserved, false},
        {"one byte past the end", 64, 65, false, Tarn::ReserveResult::Reserved, true},
        {"an empty buffer's whole room", 0, 0, false, Tarn::ReserveResult::Reserved, false},
        {"one byte of an empty buffer", 0, 1, false, Tarn::ReserveResult::Reserved, true},
        {"past the end, no fresh buffer", 8, 9, true, Tarn::ReserveResult::CannotGrow, false},
        {"all that is left, no fresh buffer", 8, 8, true, Tarn::ReserveResult::Reserved, false},
    };
    auto& a = context->dataBufferAllocator;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto& s = a.state(5);
        s.position = s.limit - r.left;
        s.reservedEnd = s.position;
        const auto before = s;
        if (r.fails) GantryResourceFailNextCreationsForTesting(1000);
        const Tarn::ReserveResult got = Tarn::reserveGrowOrAbort(a, 5, r.bytes);
        if (r.fails) GantryResourceFailNextCreationsForTesting(0);
        ASSERT_EQ(got, r.result);
        if (got == Tarn::ReserveResult::CannotGrow) {
            // The pool is as it was.
            EXPECT_EQ(s.limit, before.limit);
            EXPECT_EQ(s.position, before.position);
            EXPECT_EQ(s.reservedEnd, before.reservedEnd);
            continue;
        }
        EXPECT_EQ(s.limit != before.limit, r.freshBuffer);
        if (!r.freshBuffer) {
            EXPECT_EQ(s.position, before.position);
        }
        EXPECT_EQ(s.reservedEnd, s.position + r.bytes);
        EXPECT_LE(s.reservedEnd, s.limit);
    }
}

TEST(BlitSampleRateFieldTest, TheFieldFollowsSamplesTileAndBytesAndSingleSamplePassesKeepIt)
{
    struct Row {
        uint32_t samples, w, h, bytes, field;  // field 32: bits 16-20 as they were
    };
    // base = (w / 8) * (h / 4) * (((bytes & ~3) + 31) / 32), then one more bit off unless 2 samples on 16 x 16.
    const Row rows[] = {
        {2, 16, 16, 4, 1},   // base 8 < 9: 1
        {2, 8, 8, 4, 0},     // base 2 < 9: 1 >> 1
        {2, 32, 32, 64, 4},  // base 64: 64 >> 3 = 8, >> 1
        {8, 16, 16, 36, 8},  // base 16, >> 1
        {4, 16, 8, 4, 1},    // base 4: 4 >> 1 = 2, >> 1
        {3, 16, 16, 4, 0},   // any other count
        {1, 16, 16, 4, 32},  // one sample: kept
    };
    for (const Row& r : rows) {
        Tarn::BlitUSCStateLoader loader;
        loader.commandWord = 0xffffffffull;
        loader.setSampleRateField(r.samples, r.w, r.h, r.bytes);
        const uint64_t want = r.field == 32 ? 0xffffffffull : (0xffe0ffffull | (uint64_t{r.field} << 16));
        EXPECT_EQ(loader.commandWord, want) << r.samples << " samples, " << r.w << "x" << r.h << ", " << r.bytes;
    }
}

TEST_F(BlitComputeEmissionTest, TheFragmentProgramGivesItsStateWordsAndGoesToPoolsFourAndSix)
{
    const Tarn::HAL300::Framebuffer fb(device.get(), nullptr, Tarn::FramebufferDriverConfig(0, nullptr, nullptr, nullptr, 0, false, false, false), 64, 64,
                                       false);
    Tarn::BlitGatherDescription g = described(1, 0, 8);
    g.segments64 = {{1, {3}}};
    Tarn::BlitProgramView view;
    view.program = &program;
    view.gather = &g;
    const uint32_t stage[4] = {0x10, 0x20, 0x30, 0xffffffff};
    std::copy(std::begin(stage), std::end(stage), view.stageWords);
    std::vector<uint64_t> arguments(24, 0), driver(16, 0);
    arguments[3] = 0x1234567890ull;
    auto& a = context->dataBufferAllocator;
    const uint8_t* blockFrom = a.state(4).position;
    Tarn::BlitFragmentStateWords words{};
    ASSERT_TRUE(loader.emitFragmentProgramVariantArguments(a, view, arguments, driver, fb, &words));
    ASSERT_EQ(tracker.count, 1u);
    const Tarn::StateLoaderProgramsTracker::Entry& e = tracker.entries[0];
    EXPECT_EQ(e.kind, 14u);
    const uint64_t p = e.gpuAddress;
    EXPECT_EQ(p % 64, 0u);
    EXPECT_EQ(e.gpuAddress - e.cpuAddress, a.state(6).gpuDelta);
    const Tarn::BlitFragmentStateWords want = {0x10, 0x20, 0x30,
                                               0x3fffffu | static_cast<uint32_t>((p >> 16) & 0xffc00000u),
                                               static_cast<uint32_t>(p >> 6)};
    EXPECT_EQ(words, want);
    const auto at = reinterpret_cast<uintptr_t>(blockFrom);
    uint64_t slot0;
    std::memcpy(&slot0, reinterpret_cast<const uint8_t*>((at + 31) & ~uintptr_t{31}), 8);
    EXPECT_EQ(slot0, 0x1234567890ull);
}

}  // namespace
}  // namespace TarnTest
