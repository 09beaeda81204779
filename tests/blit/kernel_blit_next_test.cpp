// The kernel blit engine of the newer generation's compute encoder: its blit argument table, made
// current for each launch and then given back; buffer blits without barriers but the dependent pieces
// of one copy ordered; texture blits ordered by the tracker; the application's imageblock size kept.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "blit/blit_cpu_model.h"
#include "blit/tarna_kernel_blit_context.h"
#include "compiler/tarn_compiler.h"
#include "compute/compute_encoder_klnnext.h"
#include "indirect/tarna_indirect_command_buffer.h"
#include "tests/blit/kernel_blit_fixture.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/compiler.h"
#include "programs/stage_variant_properties.h"
#include "texture/tarna_texture.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/indirect/indirect_test_support.h"
#include "tests/submission/klnnext_fixture.h"
#include "tests/texture/texture_test_support.h"

namespace TarnTest {
namespace {

using namespace Tarn;

constexpr uint64_t kRGBA8 = 70;  // 4 bytes per texel

std::vector<uint32_t> wordsAt(uint64_t gpuAddress, size_t count)
{
    const auto* p = static_cast<const uint8_t*>(GantryGPUMemoryTranslate(gpuAddress));
    if (!p) return {};
    std::vector<uint32_t> w(count);
    std::memcpy(w.data(), p, count * 4);
    return w;
}

uint64_t tableWord(const uint8_t* p)
{
    uint64_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return v;
}

TEST(KernelBlitNextTable, LayoutOfTheBlitArgumentTable)
{
    std::unique_ptr<HAL300::ConfigurableLayoutUserArgumentTable> t = makeKernelBlitArgumentTable();
    ASSERT_TRUE(t && t->block);
    EXPECT_EQ(t->bufferCount, 3u);
    EXPECT_EQ(t->textureCount, 4u);
    EXPECT_EQ(t->samplerCount, 1u);
    EXPECT_EQ(t->bufferOffset, 0u);
    EXPECT_EQ(t->textureOffset, 24u);
    EXPECT_EQ(t->samplerOffset, 536u);
    EXPECT_EQ(t->sectionsEnd, 568u);
    EXPECT_EQ(t->blockSize(), 568u);
    for (uint64_t* m : {t->textureBound, t->textureFlag, t->textureSet}) EXPECT_EQ(m[0] | m[1], 0u);
    for (uint32_t i = 0; i < 568; ++i) ASSERT_EQ(t->block[i], 0) << "byte " << i;
}

class KernelBlitNextTest : public NewGenerationTest, public TextureDeviceFixture {
protected:
    void SetUp() override
    {
        NewGenerationTest::SetUp();
        if (HasFatalFailure()) return;
        core->_compiler = std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), driverCache, &telemetry);
        service->registerProgram(TKCStreamTokenUberBlitProgram, cannedBlitKernel(1024));
        cb = device->newCommandBuffer();
        ASSERT_TRUE(cb && cb->beginCommandBufferWithAllocator(allocator.get()));
        encoder = cb->computeCommandEncoder();
        ASSERT_TRUE(encoder);
        impl = static_cast<TarnSorrelFamilyComputeContext_klnnext*>(encoder.get())->_impl;
        ASSERT_TRUE(impl);
        a = newBuffer(1 << 17);
        d = newBuffer(1 << 17);
    }
    void TearDown() override
    {
        if (encoder) finish();
        a = d = nullptr;
        NewGenerationTest::TearDown();
    }
    BlitContextNext& blit()
    {
        BlitContextNext& b = impl->kernelBlitContext();
        b.dispatch.dispatchLog = &log;
        return b;
    }
    uint64_t at(const Ref<TarnSorrelFamilyBuffer>& b, uint64_t offset) const { return b->_res.gpuAddress + offset; }
    std::unique_ptr<HAL300::Texture> texture(uint32_t w, uint32_t h, uint64_t address)
    {
        auto t = make(texture2D(kRGBA8, w, h, 1));
        t->gpuAddress = address;
        return t;
    }
    // Ends the encoder and commits; the blit launches ('L') since the log was last cleared, each after
    // 'B' when this context placed a barrier before it (the core's own control words are not its).
    std::string finish()
    {
        encoder->endEncoding();
        commit4(cb.get());
        encoder = nullptr;
        std::string out;
        for (const KernelBlitDispatchLogEntry& e : log) out += e.barrierBefore ? "BL" : "L";
        log.clear();
        return out;
    }
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNPipelineCache> driverCache = makeRef<KLNPipelineCache>();
    Tarn::UsageTelemetry telemetry;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb;
    Ref<KLNComputeCommandEncoder> encoder;
    HAL300::ComputeContextKlnnext* impl = nullptr;
    Ref<TarnSorrelFamilyBuffer> a, d;
    std::vector<KernelBlitDispatchLogEntry> log;
};

TEST_F(KernelBlitNextTest, TheContextIsMadeOnFirstNeedOverTheEncodersCore)
{
    EXPECT_EQ(impl->kernelBlit, nullptr) << "an encoder that only dispatches never makes it";
    BlitContextNext& b = impl->kernelBlitContext();
    EXPECT_EQ(&impl->kernelBlitContext(), &b) << "made once";
    EXPECT_EQ(b.compute, &impl->core);
    EXPECT_EQ(b.dispatch.computeContext, &impl->core);
    EXPECT_EQ(b.dispatch.argumentTable, b.argumentTableOwner.get());
    EXPECT_NE(b.dispatch.argumentTable, nullptr);
    EXPECT_EQ(b.dispatch.tracker, &b.tracker);
    EXPECT_TRUE(b.dispatch.trackDependencies);
    EXPECT_EQ(b.bounceBuffer, nullptr);
    EXPECT_EQ(finish(), "");
}

// Each blit binds into its own table and leaves the application's current (or none, when none was).
TEST_F(KernelBlitNextTest, TheApplicationsTableIsCurrentAgainAfterEachBlit)
{
    std::unique_ptr<HAL300::ConfigurableLayoutUserArgumentTable> application = makeKernelBlitArgumentTable();
    ASSERT_TRUE(application);
    auto source = texture(16, 16, at(a, 0));
    auto target = texture(16, 16, at(a, 0x8000));
    const uint8_t pattern[4] = {1, 2, 3, 4};
    struct Case {
        const char* what;
        bool withApplicationTable;
        std::function<bool(BlitContextNext&)> run;
        uint64_t slot1;  // the address the blit's table holds at buffer slot 1 (0: a record)
    };
    const std::vector<Case> cases = {
        {"a fill", true,
         [&](BlitContextNext& b) { return b.dispatch.blitCDMBuffer(d.get(), at(d, 0x40), nullptr, 0, 64, pattern, 4); },
         at(d, 0x40)},
        {"a copy", true,
         [&](BlitContextNext& b) { return b.dispatch.blitCDMBuffer(d.get(), at(d, 0x100), a.get(), at(a, 0), 32, nullptr, 0); },
         at(d, 0x100)},
        {"a texture copy", true,
         [&](BlitContextNext& b) {
             return b.dispatch.blitCDMTextureToTexture(nullptr, d.get(), *target, nullptr, a.get(), *source, 0, 0,
                                                       BlitRegion{8, 8, 0, 0, 0, 0, 0});
         },
         0},
        {"a copy with no table of the application's", false,
         [&](BlitContextNext& b) { return b.dispatch.blitCDMBuffer(d.get(), at(d, 0x200), a.get(), at(a, 0), 32, nullptr, 0); },
         at(d, 0x200)},
    };
    for (const Case& k : cases) {
        HAL300::ConfigurableLayoutUserArgumentTable* before = k.withApplicationTable ? application.get() : nullptr;
        impl->currentArgumentTable = before;
        BlitContextNext& b = blit();
        ASSERT_TRUE(k.run(b)) << k.what;
        EXPECT_EQ(impl->currentArgumentTable, before) << k.what;
        ASSERT_FALSE(log.empty()) << k.what;
        if (k.slot1) {
            EXPECT_EQ(tableWord(b.dispatch.argumentTable->bufferSlot(1)), k.slot1) << k.what;
            EXPECT_EQ(log.back().buffers[1], k.slot1) << k.what << ": what the launch read";
        }
    }
    for (uint32_t i = 0; i < application->blockSize(); ++i) ASSERT_EQ(application->block[i], 0) << "byte " << i;
    EXPECT_EQ(finish(), "LLLL");
}

// Buffer blits neither consult the tracker nor place barriers; texture blits are ordered by it.
TEST_F(KernelBlitNextTest, OnlyTextureBlitsAreOrderedByTheTracker)
{
    BlitContextNext& b = blit();
    // The second copy reads what the first wrote; the fill then rewrites it.
    const uint8_t value = 0xAB;
    ASSERT_TRUE(b.dispatch.blitCDMBuffer(d.get(), at(d, 0), a.get(), at(a, 0), 64, nullptr, 0));
    ASSERT_TRUE(b.dispatch.blitCDMBuffer(a.get(), at(a, 0x1000), d.get(), at(d, 0), 64, nullptr, 0));
    ASSERT_TRUE(b.dispatch.blitCDMBuffer(d.get(), at(d, 0), nullptr, 0, 64, &value, 1));
    EXPECT_EQ(b.tracker.writes.count + b.tracker.reads.count, 0u) << "no buffer range reaches the tracker";
    auto first = texture(16, 16, at(a, 0x4000));
    auto second = texture(16, 16, at(a, 0x8000));
    auto third = texture(16, 16, at(a, 0xC000));
    const BlitRegion region{16, 16, 0, 0, 0, 0, 0};
    ASSERT_TRUE(b.dispatch.blitCDMTextureToTexture(nullptr, a.get(), *second, nullptr, a.get(), *first, 0, 0, region));
    ASSERT_TRUE(b.dispatch.blitCDMTextureToTexture(nullptr, a.get(), *third, nullptr, a.get(), *second, 0, 0, region));
    // A texture-to-buffer blit reading the texture just written: its buffer side is not tracked.
    ASSERT_TRUE(b.dispatch.blitCDMTextureToBuffer(d.get(), at(d, 0), nullptr, *third, region, 21, 4, 64));
    EXPECT_EQ(finish(), "LLLLBLBL");
}

// After the application's barrier between stages the tracker starts over: no extra barrier.
TEST_F(KernelBlitNextTest, TheApplicationsBarrierEmptiesTheTracker)
{
    BlitContextNext& b = blit();
    auto first = texture(16, 16, at(a, 0x4000));
    auto second = texture(16, 16, at(a, 0x8000));
    const BlitRegion region{16, 16, 0, 0, 0, 0, 0};
    ASSERT_TRUE(b.dispatch.blitCDMTextureToTexture(nullptr, a.get(), *second, nullptr, a.get(), *first, 0, 0, region));
    EXPECT_NE(b.tracker.writes.count, 0u);
    constexpr uint64_t kBlitStage = TarnSorrelFamilyComputeContext_klnnext::kStageBlit;
    static_cast<TarnSorrelFamilyComputeContext_klnnext*>(encoder.get())
        ->barrierAfterEncoderStages_beforeEncoderStages_options(kBlitStage, kBlitStage, 0);
    EXPECT_EQ(b.tracker.writes.count + b.tracker.reads.count, 0u);
    ASSERT_TRUE(b.dispatch.blitCDMTextureToTexture(nullptr, a.get(), *first, nullptr, a.get(), *second, 0, 0, region));
    EXPECT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[1].barrierBefore);
}

// The encoder's other ordering points (before a hardware-engine operation, the end of encoding) empty
// the tracker the same way: a dependent copy after one gets no barrier, one before it does.
TEST_F(KernelBlitNextTest, AnOrderingPointOfTheEncoderEmptiesBothRangeSets)
{
    BlitContextNext& b = blit();
    auto first = texture(16, 16, at(a, 0x4000));
    auto second = texture(16, 16, at(a, 0x8000));
    auto third = texture(16, 16, at(a, 0xC000));
    const BlitRegion region{16, 16, 0, 0, 0, 0, 0};
    ASSERT_TRUE(b.dispatch.blitCDMTextureToTexture(nullptr, a.get(), *second, nullptr, a.get(), *first, 0, 0, region));
    ASSERT_TRUE(b.dispatch.blitCDMTextureToTexture(nullptr, a.get(), *third, nullptr, a.get(), *second, 0, 0, region));
    EXPECT_NE(b.tracker.writes.count, 0u);
    EXPECT_NE(b.tracker.reads.count, 0u);
    b.clearTrackedRanges();
    EXPECT_EQ(b.tracker.writes.count, 0u);
    EXPECT_EQ(b.tracker.reads.count, 0u);
    // Reads what the second copy wrote, and writes what the first read.
    ASSERT_TRUE(b.dispatch.blitCDMTextureToTexture(nullptr, a.get(), *first, nullptr, a.get(), *third, 0, 0, region));
    EXPECT_EQ(finish(), "LBLL");
}

// Texture to buffer binds into the table: rows at slot 1, the record at slot 2, the source by format group,
// the masks cleared before; the record is the classic engine's, word for word.
TEST_F(KernelBlitNextTest, TextureToBufferBindsIntoTheTable)
{
    BlitContextNext& b = blit();
    HAL300::ConfigurableLayoutUserArgumentTable& t = *b.dispatch.argumentTable;
    auto source = texture(64, 64, at(a, 0));
    const BlitRegion region{8, 2, 0, 0, 5, 6, 0};
    t.textureBound[0] = 0xF;  // left over from an earlier blit
    ASSERT_TRUE(b.dispatch.blitCDMTextureToBuffer(d.get(), at(d, 0x40), nullptr, *source, region, 21, 4, 32));
    EXPECT_EQ(t.textureBound[0], 4u) << "group 2 at slot 2 only";
    EXPECT_EQ(tableWord(t.bufferSlot(1)), at(d, 0x40));
    EXPECT_EQ(wordsAt(tableWord(t.bufferSlot(2)), 8), (std::vector<uint32_t>{5, 6, 0, 4, 32, 21, 0, 0}));
    const ComputeUserArgumentTable::TextureEntry entry = kernelBlitTextureEntry(*source, 0, false);
    EXPECT_EQ(std::memcmp(t.textureSlot(2), &entry, sizeof entry), 0) << "state words and descriptors";
    ASSERT_TRUE(b.dispatch.blitCDMTextureToBuffer(d.get(), at(d, 0x40), nullptr, *source, region, 1, 4, 32));
    EXPECT_EQ(t.textureBound[0], 1u) << "group 1 at slot 0";
    EXPECT_EQ(finish(), "LL") << "the same rows again: buffer ranges are not tracked, and both only read the texture";
}

// Rows of 20 pixels (80 bytes) are not a whole multiple of 16 pixels: the copy writes operation 0 in place.
TEST_F(KernelBlitNextTest, TextureToBufferRowsOfTwentyPixelsTakeOperationZero)
{
    KLNTextureDescriptor desc;
    desc.textureType = KLNTextureType2D;
    desc.pixelFormat = static_cast<KLNPixelFormat>(kRGBA8);
    desc.width = desc.height = 16;
    desc.usage = KLNTextureUsageShaderWrite;
    desc.storageMode = KLNStorageModeShared;
    Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(desc);
    ASSERT_TRUE(t);
    BlitContextNext& b = blit();
    b.copyTextureToBuffer(d.get(), 0, 80, 80 * 16, t.get(), 0, 0, {0, 3, 0}, {16, 8, 1}, 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].operation, 0u);
    EXPECT_EQ(log[0].buffers[1], at(d, 0));
    EXPECT_EQ(log[0].grid[0], 16u);
    EXPECT_EQ(log[0].grid[1], 8u);
    // Source (0, 3) slice 0, 4 bytes a pixel, 80 a row, from a two-dimensional texture.
    const std::vector<uint32_t> w = wordsAt(log[0].buffers[2], 7);
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 5), (std::vector<uint32_t>{0, 3, 0, 4, 80}));
    EXPECT_EQ(w[6], 0u) << "source is a texture, not three-dimensional";
    EXPECT_EQ(finish(), "L");
}

// The pieces of one overlapping copy wait for the pieces they depend on; separate copies do not wait.
TEST_F(KernelBlitNextTest, DependentPiecesOfOneCopyAreOrdered)
{
    ASSERT_EQ(d->_res.gpuAddress % 16, 0u);
    struct Case {
        const char* what;
        uint64_t from, to, size;
        std::string stream;
    };
    const std::vector<Case> cases = {
        // Distance 4: tail, middle and head, each into the bounce buffer and out of it.
        {"staged, 100 bytes from 16 to 20", 16, 20, 100, "LBLBLBLBLBL"},
        // Distance 32768: two direct pieces, the lower one overwriting what the upper one read.
        {"direct, 64 KiB from 0 to 32 KiB", 0, 32768, 65536, "LBL"},
        {"disjoint", 0, 0x10000, 4096, "L"},
    };
    for (const Case& k : cases) {
        if (!encoder) {
            cb = device->newCommandBuffer();
            ASSERT_TRUE(cb && cb->beginCommandBufferWithAllocator(allocator.get()));
            encoder = cb->computeCommandEncoder();
            impl = static_cast<TarnSorrelFamilyComputeContext_klnnext*>(encoder.get())->_impl;
        }
        log.clear();
        blit().copyBufferToBufferImpl(d.get(), at(d, k.to), d.get(), at(d, k.from), k.size);
        EXPECT_EQ(runKernelBufferDispatches(log).dependentWithoutBarrier, 0u) << k.what;
        EXPECT_EQ(finish(), k.stream) << k.what;
    }
    // Two copies, the second reading what the first wrote: this context orders neither against the other.
    cb = device->newCommandBuffer();
    ASSERT_TRUE(cb && cb->beginCommandBufferWithAllocator(allocator.get()));
    encoder = cb->computeCommandEncoder();
    impl = static_cast<TarnSorrelFamilyComputeContext_klnnext*>(encoder.get())->_impl;
    blit().copyBufferToBufferImpl(d.get(), at(d, 0x100), a.get(), at(a, 0), 64);
    blit().copyBufferToBufferImpl(a.get(), at(a, 0x1000), d.get(), at(d, 0x100), 64);
    EXPECT_EQ(finish(), "LL");
}

// Staged copies share the bounce buffer, which the application cannot order: the second copy's first
// piece waits for the first copy's last read of it.
TEST_F(KernelBlitNextTest, StagedCopiesOfOneEncoderAreOrderedThroughTheirBounceBuffer)
{
    ASSERT_EQ(d->_res.gpuAddress % 16, 0u);
    log.clear();
    blit().copyBufferToBufferImpl(d.get(), at(d, 20), d.get(), at(d, 16), 100);     // six blits
    blit().copyBufferToBufferImpl(d.get(), at(d, 1001), d.get(), at(d, 1000), 20);  // four: tail and head
    EXPECT_EQ(runKernelBufferDispatches(log).dependentWithoutBarrier, 0u);
    EXPECT_EQ(finish(), "LBLBLBLBLBL" "B" "LBLBLBL");
}

// The CPU model runs the launches of staged overlapping copies: the destination equals memmove.
TEST_F(KernelBlitNextTest, StagedCopiesEqualMemmoveOnTheCpuModel)
{
    auto* bytes = static_cast<uint8_t*>(GantryGPUMemoryTranslate(at(d, 0)));
    ASSERT_NE(bytes, nullptr);
    std::mt19937 random(121);
    std::vector<uint8_t> expected(1 << 17);
    for (int round = 0; round < 8; ++round) {
        for (size_t i = 0; i < expected.size(); ++i) expected[i] = bytes[i] = uint8_t(random());
        const uint64_t from = random() % 40000, to = random() % 40000, size = 1 + random() % 50000;
        std::memmove(expected.data() + to, expected.data() + from, size);
        log.clear();
        blit().copyBufferToBufferImpl(d.get(), at(d, to), d.get(), at(d, from), size);
        const BlitCPUModelReport r = runKernelBufferDispatches(log);
        EXPECT_EQ(r.dependentWithoutBarrier, 0u) << from << " -> " << to << ", " << size;
        EXPECT_EQ(r.refused, 0u);
        EXPECT_EQ(r.selfOverlapping, 0u);
        EXPECT_EQ(std::memcmp(bytes, expected.data(), expected.size()), 0) << from << " -> " << to << ", " << size;
    }
}

// The compute context is the application's: an image blit leaves its imageblock size as it was.
TEST_F(KernelBlitNextTest, ImageBlitsKeepTheApplicationsImageblockSize)
{
    auto source = texture(16, 16, at(a, 0));
    auto target = texture(64, 64, at(a, 0x8000));
    const uint8_t pixel[4] = {1, 2, 3, 4};
    HAL300::EncoderComputeServiceB& c = impl->core;
    c.imageblockWidth = 7;
    c.imageblockHeight = 8;
    c.imageblockDepth = 9;
    BlitContextNext& b = blit();
    ASSERT_TRUE(b.dispatch.blitCDMBufferToTexture(nullptr, *target, nullptr, 0, pixel, BlitRegion{5, 4, 3, 7, 0, 0, 0}, 3, 4,
                                                  0, 0, 0));
    EXPECT_EQ(std::vector<uint32_t>({c.imageblockWidth, c.imageblockHeight, c.imageblockDepth}), (std::vector<uint32_t>{7, 8, 9}));
    ASSERT_TRUE(b.dispatch.blitCDMTextureToTexture(nullptr, a.get(), *target, nullptr, a.get(), *source, 0, 0,
                                                   BlitRegion{8, 8, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint32_t>({c.imageblockWidth, c.imageblockHeight, c.imageblockDepth}), (std::vector<uint32_t>{7, 8, 9}));
    // The inline pixel's record, as the classic engine writes it.
    EXPECT_EQ(wordsAt(log[0].buffers[1], 20),
              (std::vector<uint32_t>{0, 0, 3, 7, 0, 0, 5, 4, 5, 4, 0, 0, 0, 0, 0, 0, 0, 3, 0x00000001, 0}));
}

// Indirect-command blits bind the two command buffers and the record into the table, nothing else.
// The table's addresses and record drive the reset program as the classic engine's do: on the CPU
// model over real buffers a reset gives the CPU reset's bytes.
TEST_F(KernelBlitNextTest, AnIndirectCommandResetOnTheCPUModelGivesTheCPUResetsBytes)
{
    BlitContextNext& b = blit();
    struct Case {
        const char* name;
        KLNIndirectCommandBufferDescriptor descriptor;
        uint32_t headerSize;
    };
    const Case cases[] = {{"compute", TarnTest::icbComputeDescriptor(4), kIcbComputeHeaderSize},
                          {"render", TarnTest::icbRenderEverything(), kIcbRenderHeaderSize}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        log.clear();
        const Ref<TarnSorrelFamilyIndirectCommandBuffer> icb =
            device->newIndirectCommandBufferWithDescriptor_maxCommandCount_options(k.descriptor, 16, 0);
        ASSERT_TRUE(icb);
        const std::span<uint8_t> memory(static_cast<uint8_t*>(icb->_buffer->_res.cpuAddress),
                                        static_cast<size_t>(icb->_buffer->length()));
        for (size_t i = k.headerSize; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 131 + 7);
        const std::vector<uint8_t> dirty(memory.begin(), memory.end());
        b.blitICBCommon(icb->_buffer.get(), 3, nullptr, 0, 5, ICBBlitOpReset, icbComputeFlag(*icb));
        ASSERT_EQ(log.size(), 1u);
        const std::optional<ICBBlitLaunch> launch = icbBlitLaunchOf(log[0]);
        ASSERT_TRUE(launch);
        EXPECT_EQ(runICBBlits({&*launch, 1}).refused, 0u);
        const std::vector<uint8_t> model(memory.begin(), memory.end());
        EXPECT_NE(model, dirty);
        std::copy(dirty.begin(), dirty.end(), memory.begin());
        ASSERT_TRUE(icb->resetWithRange(3, 5));
        EXPECT_TRUE(std::equal(model.begin(), model.end(), memory.begin()));
    }
}

TEST_F(KernelBlitNextTest, IndirectCommandBlitsBindIntoTheTable)
{
    BlitContextNext& b = blit();
    std::unique_ptr<HAL300::ConfigurableLayoutUserArgumentTable> application = makeKernelBlitArgumentTable();
    impl->currentArgumentTable = application.get();
    b.blitICBCommon(d.get(), 7, a.get(), 2, 5, ICBBlitOpCopy, 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].buffers[0], d->_res.gpuAddress);
    EXPECT_EQ(log[0].buffers[1], a->_res.gpuAddress);
    EXPECT_EQ(wordsAt(log[0].buffers[2], 4), (std::vector<uint32_t>{7, 2, 1, 0}));
    EXPECT_EQ(log[0].grid[0], 5u);
    EXPECT_EQ(impl->currentArgumentTable, application.get());
    EXPECT_EQ(finish(), "L");
}

}  // namespace
}  // namespace TarnTest
