// The life of a hardware render pass beyond its plain begin and end: the visibility-result clear at its
// start, the empty pass that ends as fast clears, the rate-map patch draw, the restart's pass state and
// the output map. Stream words are read raw from GPU memory and compared with words written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/dockyard/kick_decoder.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/rasterization_rate_map_descriptor.h"
#include "programs/driver_program_variants.h"
#include "programs/driver_programs.h"
#include "render/rasterization_rate_map.h"
#include "render/render_context.h"
#include "render/tarn_render_pipeline.h"
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/submission/submission_fixture.h"
#include "texture/compression_metadata.h"
#include "texture/tarna_texture.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextA;

constexpr size_t at(size_t renderOffset)
{
    return 200 + renderOffset;
}
constexpr size_t kKindWord = 168, kSkipWord = 140;
constexpr uint32_t kEndWord = 0xC0000000;  // a render pass's stream end word
// A driver vertex program's 28-byte vertex-state record in the stream, with the draw after it at the next
// 8-byte boundary.
constexpr uint64_t kProgramRecordRoom = 32;

// The five state records of a driver draw with raster word x, face word y and the program's 64-bit word
// (its low half under 0x0F1C00FF, its high half).
std::vector<std::vector<uint32_t>> driverDrawRecords(uint32_t x, uint32_t y, uint64_t program = 0)
{
    return {{0x02000062, 0x00200200, x, x, 0},
            {0x020000E0, 0x00040200, y, y, 0x0E000000, 0x0E000000, 0},
            {0x0C280000, static_cast<uint32_t>(program) & 0x0F1C00FFu, 0, 0, static_cast<uint32_t>(program >> 32)},
            {0x00840002, 0, 0x00020080},
            {0x00800000, 0x00000480}};
}

class RenderPassLifecycleTest : public SubmissionTest {
protected:
    void SetUp() override
    {
        SubmissionTest::SetUp();
        if (!HasFatalFailure()) compiler.install(SubmissionTest::core);
    }
    void TearDown() override
    {
        encoder = nullptr;
        cb = nullptr;
        textures.clear();
        SubmissionTest::TearDown();
    }
    void open()
    {
        cb = newCommandBuffer();
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        encoder = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoder);
        core = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
        ASSERT_NE(core, nullptr);
    }
    // A 64 x 32 colour attachment (compressed render target) cleared and stored.
    Tarn::HAL300::Texture* attachCleared(unsigned index, uint64_t pixelFormat)
    {
        KLNTextureDescriptor d;
        d.pixelFormat = pixelFormat;
        d.width = 64;
        d.height = 32;
        d.usage = KLNTextureUsageRenderTarget;
        d.storageMode = KLNStorageModePrivate;
        Ref<TarnSorrelFamilyTexture> t = device->newTextureWithDescriptor(d);
        EXPECT_TRUE(t);
        if (!t) return nullptr;
        textures.push_back(t);
        KLNRenderPassAttachmentDescriptorPrivate* a =
            pass._descriptorPrivate()->attachments.objectAtIndexedSubscript(index)->_descriptorPrivate();
        a->texture = t.get();
        a->loadAction = KLNLoadActionClear;
        a->storeAction = KLNStoreActionStore;
        return t->impl();
    }
    std::vector<std::vector<uint8_t>> endAndTake()
    {
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        std::vector<std::vector<uint8_t>> kicks;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (u32At(r, kKindWord) == kDockyardKickRender) kicks.emplace_back(r.begin(), r.end());
        return kicks;
    }
    // Raw 32-bit words of GPU memory.
    static std::vector<uint32_t> words(uint64_t gpuAddress, size_t count)
    {
        std::vector<uint32_t> out(count);
        const void* p = GantryGPUMemoryTranslate(gpuAddress);
        EXPECT_NE(p, nullptr);
        if (p) std::memcpy(out.data(), p, count * 4);
        return out;
    }
    // The same, or nothing where the address is not mapped (for searching).
    static std::vector<uint32_t> wordsIfMapped(uint64_t gpuAddress, size_t count)
    {
        const void* p = GantryGPUMemoryTranslate(gpuAddress);
        if (!p) return {};
        std::vector<uint32_t> out(count);
        std::memcpy(out.data(), p, count * 4);
        return out;
    }
    // Checks the five state updates at `stream` and the blocks they point at; returns the address after.
    static uint64_t expectDriverDrawState(uint64_t stream, uint32_t x, uint32_t y, uint64_t program = 0)
    {
        using U = DockyardVDMStateUpdateLayout;
        for (const std::vector<uint32_t>& record : driverDrawRecords(x, y, program)) {
            const std::vector<uint32_t> update = words(stream, 2);
            uint8_t bytes[8];
            std::memcpy(bytes, update.data(), 8);
            EXPECT_EQ(sysRecordGet(bytes, U::kind).value_or(9), kDockyardVDMStateUpdate);
            EXPECT_EQ(sysRecordGet(bytes, U::sizeInWords).value_or(0), record.size());
            const uint64_t block = (sysRecordGet(bytes, U::addressHigh).value_or(0) << 32) |
                                   (sysRecordGet(bytes, U::addressLow).value_or(0) << 2);
            EXPECT_EQ(words(block, record.size()), record);
            stream += 8;
        }
        return stream;
    }
    static uint8_t u8(const std::vector<uint8_t>& r, size_t offset) { return r.at(offset); }
    static uint32_t u32(const std::vector<uint8_t>& r, size_t offset) { return u32At(r, offset); }
    static uint64_t u64(const std::vector<uint8_t>& r, size_t offset) { return u64At(r, offset); }

    StandInCompiler compiler;
    KLNRenderPassDescriptor pass;
    std::vector<Ref<TarnSorrelFamilyTexture>> textures;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
    RenderContextA* core = nullptr;
};

// ---- the visibility-result clear -----------------------------------------------------------------------

// The clear sequence at the start of a pass with a visibility buffer: the five state records, the index
// state and the indexed point draw over the pass's pool-12 list; the slots the pass enables are listed as
// slot x 2, a single one twice, and a pass that enables none jumps over the sequence.
TEST_F(RenderPassLifecycleTest, VisibilityClearListsTheEnabledSlots)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> offsets;
        std::vector<uint16_t> indices;  // the list at the end of the pass; empty: the clear is skipped
    };
    const Case cases[] = {
        {"no offset: skipped", {}, {}},
        {"one offset: listed twice", {24}, {6, 6}},
        {"offsets 0, 8, 0", {0, 8, 0}, {0, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TarnSorrelFamilyBuffer> visibility = newBuffer(256);
        pass._descriptorPrivate()->visibilityResultBuffer = visibility.get();
        open();
        for (uint64_t offset : c.offsets) ASSERT_TRUE(core->appendVisibilityIndex(offset));
        const uint64_t list = core->visibilityIndexBlockAddress;
        ASSERT_NE(list, 0u);
        const uint32_t skippedBefore = core->userDrawTokenNext;
        core->finalizeVisibilityClear();
        const std::vector<uint16_t> listed = [&] {
            std::vector<uint16_t> v(c.indices.size());
            if (!v.empty()) std::memcpy(v.data(), GantryGPUMemoryTranslate(list), v.size() * 2);
            return v;
        }();
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        const std::vector<uint8_t>& k = kicks[0];
        EXPECT_EQ(u32(k, kSkipWord), 0u);

        // The clear sequence follows the begin's prologue: find its first state update by the raster
        // record it points at.
        const uint64_t stream = u64(k, 200);
        const std::vector<uint32_t> head = words(stream, 64);
        uint64_t sequence = 0;
        for (size_t i = 0; i + 1 < head.size() && !sequence; i += 2) {
            uint8_t bytes[8];
            std::memcpy(bytes, &head[i], 8);
            using U = DockyardVDMStateUpdateLayout;
            if (sysRecordGet(bytes, U::kind).value_or(9) != kDockyardVDMStateUpdate) continue;
            const uint64_t block = (sysRecordGet(bytes, U::addressHigh).value_or(0) << 32) |
                                   (sysRecordGet(bytes, U::addressLow).value_or(0) << 2);
            if (wordsIfMapped(block, 3) == std::vector<uint32_t>{0x02000062, 0x00200200, 0x17200000}) sequence = stream + 4 * i;
        }
        if (c.indices.empty()) {
            // The sequence's first word (the clear program's record) became a link past the draw: the
            // stream decodes through the link to its end, with no clear record and no draw on the way.
            const DockyardKickDump dump = DockyardDecodeKick(k);
            EXPECT_TRUE(dump.ok()) << dump.text();
            EXPECT_NE(dump.find("vdm.streamLink"), nullptr) << dump.text();
            EXPECT_EQ(dump.find("vdm.drawIndexed"), nullptr);
            EXPECT_EQ(dump.find("vdm.word"), nullptr) << dump.text();
            EXPECT_EQ(core->userDrawTokenNext, skippedBefore + 1);
            EXPECT_EQ(core->skippedDrawCount, 1u);
            finishAll();
            continue;
        }
        ASSERT_NE(sequence, 0u);
        const uint64_t drawAt = expectDriverDrawState(sequence, 0x17200000, 0x07E00F00);
        const std::vector<uint32_t> draw = words(drawAt, 9);
        const uint32_t count = static_cast<uint32_t>(c.indices.size());
        EXPECT_EQ(draw[0], 0x40000001u);
        EXPECT_EQ(draw[1], 0x0000FFFFu);
        EXPECT_EQ(draw[2], 0x61F30300u | ((list >> 32) & 0xFF));
        EXPECT_EQ(draw[3], list & 0xFFFFFFFFu);
        EXPECT_EQ(draw[4], count);
        EXPECT_EQ(draw[5], 1u);
        EXPECT_EQ(draw[6], 0u);
        EXPECT_EQ(draw[8], (list >> 40) & 0xFF);
        EXPECT_EQ(listed, c.indices);
        const DockyardKickDump dump = DockyardDecodeKick(k);
        EXPECT_TRUE(dump.ok()) << dump.text();
        EXPECT_EQ(dump.field("vdm.drawIndexed", "indexCount"), count) << dump.text();
        finishAll();
    }
}

// With the device's clear program compiled, the pass copies that program's state-load program into the
// vertex program pool, its draw's vertex-output record carries the program's state word (low word
// masked by 0x0F1C00FF, high word last) and the kick still decodes.
TEST_F(RenderPassLifecycleTest, VisibilityClearCarriesTheClearProgramsStateWord)
{
    SubmissionTest::core->compileDriverShaders(device.get());
    const auto* program = SubmissionTest::core->driverPrograms().clearVisibilityVertexVariant.get();
    ASSERT_NE(program, nullptr);
    Ref<TarnSorrelFamilyBuffer> visibility = newBuffer(256);
    pass._descriptorPrivate()->visibilityResultBuffer = visibility.get();
    open();
    const uint8_t* programs = core->dataBufferAllocator.getBasePointer<uint8_t>(Tarn::kPoolVertexPrograms);
    ASSERT_NE(programs, nullptr);
    EXPECT_GT(core->dataBufferAllocator.getPointer<uint8_t>(Tarn::kPoolVertexPrograms), programs);
    ASSERT_TRUE(core->appendVisibilityIndex(24));
    core->finalizeVisibilityClear();
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 1u);
    const std::vector<uint8_t>& k = kicks[0];
    EXPECT_EQ(u32(k, kSkipWord), 0u);
    const std::vector<uint32_t> head = words(u64(k, 200), 96);
    std::vector<uint32_t> output;
    for (size_t i = 0; i + 1 < head.size() && output.empty(); ++i) {
        uint8_t bytes[8];
        std::memcpy(bytes, &head[i], 8);
        using U = DockyardVDMStateUpdateLayout;
        if (sysRecordGet(bytes, U::kind).value_or(9) != kDockyardVDMStateUpdate) continue;
        const uint64_t block = (sysRecordGet(bytes, U::addressHigh).value_or(0) << 32) |
                               (sysRecordGet(bytes, U::addressLow).value_or(0) << 2);
        const std::vector<uint32_t> w = wordsIfMapped(block, 5);
        if (!w.empty() && w[0] == 0x0C280000u) output = w;
    }
    ASSERT_EQ(output.size(), 5u);
    EXPECT_EQ(output[1], static_cast<uint32_t>(program->stageWord) & 0x0F1C00FFu);
    EXPECT_EQ(output[4], static_cast<uint32_t>(program->stageWord >> 32));
    const DockyardKickDump dump = DockyardDecodeKick(k);
    EXPECT_TRUE(dump.ok()) << dump.text();
    EXPECT_EQ(dump.field("vdm.drawIndexed", "indexCount"), 2u) << dump.text();
}

// A restart begins a new list and a new clear: the new pass's clear reads only its own indices.
TEST_F(RenderPassLifecycleTest, RestartBeginsANewVisibilityList)
{
    Ref<TarnSorrelFamilyBuffer> visibility = newBuffer(256);
    pass._descriptorPrivate()->visibilityResultBuffer = visibility.get();
    open();
    ASSERT_TRUE(core->appendVisibilityIndex(8));
    ASSERT_TRUE(core->appendVisibilityIndex(16));
    const uint64_t first = core->visibilityIndexBlockAddress;
    uint64_t dirty = 0;
    core->restartRenderPass(dirty, Tarn::kSplitReasonMemoryBarrier, false);
    const uint64_t second = core->visibilityIndexBlockAddress;
    EXPECT_EQ(second, first + 4);  // after the first pass's two indices
    EXPECT_EQ(core->visibilitySlotCount, 0u);
    ASSERT_TRUE(core->appendVisibilityIndex(40));
    core->finalizeVisibilityClear();
    uint16_t listed[2] = {};
    std::memcpy(listed, GantryGPUMemoryTranslate(second), 4);
    EXPECT_EQ(listed[0], 10u);
    EXPECT_EQ(listed[1], 10u);
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const DockyardKickDump dump = DockyardDecodeKick(kicks[i]);
        EXPECT_TRUE(dump.ok()) << dump.text();
        EXPECT_EQ(dump.field("vdm.drawIndexed", "indexCount"), 2u) << i;
        EXPECT_EQ(dump.field("vdm.drawIndexed", "indexAddressLow"), (i ? second : first) & 0xFFFFFFFFu) << i;
    }
    finishAll();
}

// With clearing switched off by the descriptor, no clear is written and no slot is listed.
TEST_F(RenderPassLifecycleTest, VisibilityClearOffListsNothing)
{
    Ref<TarnSorrelFamilyBuffer> visibility = newBuffer(256);
    pass._descriptorPrivate()->visibilityResultBuffer = visibility.get();
    pass._descriptorPrivate()->visibilityResultType = 1;
    open();
    EXPECT_EQ(core->visibilityIndexBlockAddress, 0u);
    EXPECT_TRUE(core->appendVisibilityIndex(16));
    EXPECT_EQ(core->visibilitySlotCount, 0u);
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(core->skippedDrawCount, 0u);
    finishAll();
}

// An offset whose slot does not fit a 16-bit index (slot x 2) is refused instead of clearing slot 0.
TEST_F(RenderPassLifecycleTest, VisibilityOffsetBeyondTheIndexRangeIsRefused)
{
    Ref<TarnSorrelFamilyBuffer> visibility = newBuffer(256);
    pass._descriptorPrivate()->visibilityResultBuffer = visibility.get();
    open();
    EXPECT_TRUE(core->appendVisibilityIndex(0x7FFF * 8));
    EXPECT_FALSE(core->appendVisibilityIndex(0x8000 * 8));
    EXPECT_EQ(core->visibilitySlotCount, 1u);
    endAndTake();
    finishAll();
}

// A visibility list whose pool cannot grow at all voids the pass: the record's skip word is set and the
// command buffer completes with an error, nothing is written past the pool's end.
TEST_F(RenderPassLifecycleTest, VisibilityListThatCannotGrowVoidsThePass)
{
    Ref<TarnSorrelFamilyBuffer> visibility = newBuffer(256);
    pass._descriptorPrivate()->visibilityResultBuffer = visibility.get();
    open();
    // Leave one byte in the list's buffer and let no new buffer be made.
    auto& s = core->dataBufferAllocator.state(Tarn::kPoolVisibilityList);
    ASSERT_NE(s.position, nullptr);
    s.position = s.limit - 1;
    GantryResourceFailNextCreationsForTesting(1000);
    EXPECT_FALSE(core->appendVisibilityIndex(8));
    GantryResourceFailNextCreationsForTesting(0);
    EXPECT_TRUE(core->kickVoided());
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(u32(kicks[0], kSkipWord), 1u);
    finishAll();
}

// ---- the empty pass as fast clears --------------------------------------------------------------------

// A pass that only clears ends as fast clears: the converted-pass bytes, the payload words of both
// halves, and a stream of the five state records, one point draw per plane, the barrier and the end.
TEST_F(RenderPassLifecycleTest, EmptyClearedPassBecomesFastClears)
{
    Tarn::HAL300::Texture* t = attachCleared(0, 70);  // RGBA8
    ASSERT_NE(t, nullptr);
    const Tarn::CompressionMetadataGen2* meta = t->getCompressionMetadata();
    ASSERT_NE(meta, nullptr);
    open();
    ASSERT_TRUE(core->framebuffer->isFastClearConversionAllowedForEmptyRender());
    const uint64_t stream = core->vdmCursorAddress();
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 1u);
    const std::vector<uint8_t>& k = kicks[0];
    EXPECT_EQ(u32(k, kSkipWord), 0u);
    EXPECT_TRUE(core->convertedToFastClear);
    for (size_t offset : {0x646, 0x8b0, 0x245, 0x249}) EXPECT_EQ(u8(k, at(offset)), 1u) << offset;
    EXPECT_EQ(u32(k, at(0x2bc)), 8u);
    EXPECT_EQ(u32(k, at(0x6ac)), 8u);
    for (size_t offset = 0x1f0; offset < 0x218; offset += 8) EXPECT_EQ(u64(k, at(offset)), 0u) << offset;
    EXPECT_EQ(u64(k, at(0x220)), 0u);

    // 64 x 32 texels in macroblocks of the metadata, rounded up to even counts, a quarter of them.
    ASSERT_EQ(meta->macroblockWidth[0], 16u);
    ASSERT_EQ(meta->macroblockHeight[0], 16u);
    const uint32_t points = (4 * 2 < 7 ? 7 : 4 * 2) >> 2;  // 4 x 2 macroblocks
    const uint64_t draws = expectDriverDrawState(stream, 0x47200000, 0x07E00F00);
    // The plane's draw follows the fast-clear program's vertex-state record; the program of its texel
    // size (4 bytes: two macroblocks per 4 points) draws 8 x 2 / 4 points after it.
    EXPECT_EQ(words(draws + kProgramRecordRoom, 4), (std::vector<uint32_t>{0x61C40000, points, 1, 0}));
    const uint64_t texelDraw = draws + 2 * kProgramRecordRoom + 16;
    EXPECT_EQ(words(texelDraw, 6), (std::vector<uint32_t>{0x61C40000, 4, 1, 0, 0x20000182, kEndWord}));
    const DockyardKickDump dump = DockyardDecodeKick(k);
    EXPECT_TRUE(dump.ok()) << dump.text();
    finishAll();
}

// A cleared attachment with a resolve target clears both: the target is listed for the clears (usage 3)
// and gets its own program and point draw after the attachment's.
TEST_F(RenderPassLifecycleTest, FastClearsClearTheResolveTargetToo)
{
    Tarn::HAL300::Texture* t = attachCleared(0, 70);
    ASSERT_NE(t, nullptr);
    KLNTextureDescriptor d;
    d.pixelFormat = 70;
    d.width = 64;
    d.height = 32;
    d.usage = KLNTextureUsageRenderTarget;
    d.storageMode = KLNStorageModePrivate;
    Ref<TarnSorrelFamilyTexture> target = device->newTextureWithDescriptor(d);
    ASSERT_TRUE(target);
    textures.push_back(target);
    KLNRenderPassAttachmentDescriptorPrivate* a = pass._descriptorPrivate()->attachments.objectAtIndexedSubscript(0)->_descriptorPrivate();
    a->resolveTexture = target.get();
    a->storeAction = KLNStoreActionStoreAndMultisampleResolve;
    open();
    ASSERT_TRUE(core->framebuffer->isFastClearConversionAllowedForEmptyRender());
    const uint64_t stream = core->vdmCursorAddress();
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_TRUE(core->convertedToFastClear);
    const uint32_t points = 2;  // 4 x 2 macroblocks of 16 x 16 in both textures
    const uint64_t draws = expectDriverDrawState(stream, 0x47200000, 0x07E00F00);
    EXPECT_EQ(words(draws + kProgramRecordRoom, 4), (std::vector<uint32_t>{0x61C40000, points, 1, 0}));
    const uint64_t second = draws + 2 * kProgramRecordRoom + 16;
    EXPECT_EQ(words(second, 4), (std::vector<uint32_t>{0x61C40000, points, 1, 0}));
    // Both planes again by the program of their texel size, 4 points each.
    const uint64_t third = second + kProgramRecordRoom + 16, fourth = third + kProgramRecordRoom + 16;
    EXPECT_EQ(words(third, 4), (std::vector<uint32_t>{0x61C40000, 4, 1, 0}));
    EXPECT_EQ(words(fourth, 6), (std::vector<uint32_t>{0x61C40000, 4, 1, 0, 0x20000182, kEndWord}));
    finishAll();
}

// A pass that drew, or one whose framebuffer does not allow it, ends as a normal pass.
TEST_F(RenderPassLifecycleTest, PassWithWorkIsNotConverted)
{
    for (bool drew : {true, false}) {
        SCOPED_TRACE(drew);
        pass = KLNRenderPassDescriptor{};
        textures.clear();
        attachCleared(0, 70);
        if (!drew) pass._descriptorPrivate()->ignoreClears = true;
        open();
        core->passHasDraws = drew;
        const auto kicks = endAndTake();
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_FALSE(core->convertedToFastClear);
        EXPECT_EQ(u8(kicks[0], at(0x245)), 0u);
        EXPECT_EQ(u8(kicks[0], at(0x249)), 0u);
        finishAll();
    }
}

// ---- counter sampling, restart -------------------------------------------------------------------------

// Sampling with only an end index still names the sample buffer.
TEST_F(RenderPassLifecycleTest, CounterSamplingWithOnlyAnEndIndex)
{
    const Ref<TarnKLNCounterSampleBuffer> samples = device->newCounterSampleBufferWithLength_label_error(64, "s", nullptr);
    ASSERT_TRUE(samples);
    open();
    ASSERT_TRUE(Tarn::setCounterSampleLocation(core->counterSampling, samples.get(), Tarn::kCounterSampleIndexNone, 7,
                                               Tarn::kCounterSampleIndexNone, Tarn::kCounterSampleIndexNone));
    const uint32_t id = core->counterSampling.storage->_res.kernelId;
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 1u);
    const uint32_t want[6] = {id, 0xFFFFFFFFu, 7, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    const size_t offsets[6] = {0x24c, 0x250, 0x254, 0x658, 0x65c, 0x660};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(u32(kicks[0], at(offsets[i])), want[i]) << offsets[i];
    finishAll();
}

// A restart counts the hardware pass, marks the encoder restarted for good, gives the handlers the reason,
// leaves the dirty word of the split (no variants, no geometry context: bits 1, 4 and 5 cleared), and the
// next pass keeps the earlier contents (0x645).
TEST_F(RenderPassLifecycleTest, RestartCountsThePassAndKeepsContents)
{
    open();
    std::vector<uint64_t> reasons;
    static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())
        ->addSplitHandler([&](TarnSorrelFamilyRenderContext*, uint64_t r) { reasons.push_back(r); });
    uint64_t dirty = 0;
    core->restartRenderPass(dirty, Tarn::kSplitReasonMemoryBarrier, false);
    EXPECT_EQ(dirty, 0xFFFFF0701C0701CCull);
    EXPECT_EQ(reasons, std::vector<uint64_t>{0x10});
    EXPECT_EQ(core->hardwarePassCount, 2u);
    EXPECT_TRUE(core->restarted);
    EXPECT_FALSE(core->restarting);
    EXPECT_FALSE(core->opensChain());
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(u8(kicks[1], at(0x645)), 1u);
    finishAll();
}

// ---- the output map ------------------------------------------------------------------------------------

// The output map keeps an output's physical attachment only when the framebuffer has it; the channel
// nibbles of a late-bound pipeline move to the physical positions, unmapped outputs' dropped. The same
// map again changes nothing unless the linker state changed.
TEST_F(RenderPassLifecycleTest, OutputMapAndChannelMasks)
{
    open();
    core->framebuffer->colorPresentMask = 0b1011;  // attachments 0, 1 and 3
    RenderContextA::OutputMapPipeline pipeline;
    pipeline.hasFragmentProgram = true;
    pipeline.fragmentUsesOutputMap = true;
    pipeline.lateBoundRenderTargets = true;
    pipeline.statelessChannelMasks[0] = 0x00004321;  // outputs 0-3: nibbles 1, 2, 3, 4
    pipeline.statelessChannelMasks[1] = 0x00000F0F;  // outputs 0 and 2
    core->outputMapPipeline = &pipeline;
    const uint8_t map[8] = {3, 1, 2, 0, 4, 5, 6, 7};  // output 2 -> attachment 2, which is absent
    std::memcpy(core->colorAttachmentMap, map, 8);

    core->updateVirtualMapping(false, true);
    const uint8_t want[8] = {3, 1, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(core->outputMap, want, 8));
    // Output 0's nibble (1) to attachment 3, output 1's (2) stays, output 2's (3) dropped, output 3's (4)
    // to attachment 0.
    EXPECT_EQ(core->channelMasks[0], 0x00001024u);
    EXPECT_EQ(core->channelMasks[1], 0x0000F000u);
    // The changed render targets led to the fragment program's ISP update, which consumed the flag.
    EXPECT_FALSE(core->renderTargetsChanged);
    EXPECT_EQ(core->fragmentShaderISPStateUpdates, 1u);

    // The same map again: unchanged, and with the linker state unchanged nothing is recomputed. (A pass
    // starts with the linker state marked changed; no bound pipeline's metadata binding cleared it here.)
    core->renderTargetsChanged = false;
    core->linkerStateChanged = false;
    core->updateVirtualMapping(false, true);
    EXPECT_FALSE(core->renderTargetsChanged);
    EXPECT_EQ(core->fragmentShaderISPStateUpdates, 1u);
    // Neither argument: nothing at all.
    const uint32_t binds = core->statelessPsoMetadataBinds;
    core->updateVirtualMapping(false, false);
    EXPECT_EQ(core->statelessPsoMetadataBinds, binds);
    endAndTake();
    finishAll();
}

// ---- the rate-map patch draw ---------------------------------------------------------------------------

// The patch draw: the five state records (raster 0x17E00000), the index state, a point draw of no
// vertices yet, the barrier; one draw and one barrier more, and the dirty bits of the draw.
TEST_F(RenderPassLifecycleTest, VRRPatchDrawWords)
{
    open();
    const uint64_t stream = core->vdmCursorAddress();
    const uint32_t draws = core->drawRecordCount, barriers = core->vertexBarrierCount;
    core->dirtyBits.drawDirtyBits = 0;
    uint8_t* header = core->emitVRRPatchDraw(nullptr, 0x1000, 0);
    ASSERT_NE(header, nullptr);
    const uint64_t after = expectDriverDrawState(stream, 0x17E00000, 0x07E00F00);
    EXPECT_EQ(words(after, 7), (std::vector<uint32_t>{0x40000001, 0x0000FFFF, 0x61C40000, 0, 1, 0, 0x20000160}));
    EXPECT_EQ(header, static_cast<uint8_t*>(GantryGPUMemoryTranslate(after + 8)));
    EXPECT_EQ(core->drawRecordCount, draws + 1);
    EXPECT_EQ(core->vertexBarrierCount, barriers + 1);
    EXPECT_EQ(core->dirtyBits.drawDirtyBits, 0x5F500000000001ull);
    endAndTake();
    finishAll();
}

// A pass with a mutable rate map begins with its first rate-map batch: the patch draw of the device's
// patch program, its five state records carrying the program's word, then the point draw of no
// vertices yet and its barrier. A pass without a map draws no patch.
TEST_F(RenderPassLifecycleTest, AMutableRateMapPassBeginsWithThePatchProgramDraw)
{
    const Tarn::RenderPipeline* patch = SubmissionTest::core->driverPrograms().vrrPatchPipeline.get();
    ASSERT_NE(patch, nullptr);
    const auto* program = static_cast<const Tarn::HAL300::VertexProgramVariant*>(patch->vertexVariant());
    ASSERT_NE(program, nullptr);
    open();
    EXPECT_EQ(core->vrrPatchDraw, nullptr);
    endAndTake();
    finishAll();

    KLNRasterizationRateMapDescriptor d;
    d.screenSize = {64, 32, 1};
    d.layers.resize(1);
    d.layers[0].horizontalSampleStorage = {1.0f, 1.0f};
    d.layers[0].verticalSampleStorage = {1.0f};
    d.skipSampleValidationAndApplySampleAtTileGranularity = true;
    d.mutability = 1;
    Ref<TarnSorrelFamilyRasterizationRateMap> map = device->newRasterizationRateMapWithDescriptor(&d);
    ASSERT_TRUE(map);
    pass._descriptorPrivate()->rasterizationRateMap = map.get();
    open();
    ASSERT_NE(core->vrrPatchDraw, nullptr);
    ASSERT_NE(core->rateMapPatchStart, nullptr);
    // The draw's words end the patch sequence.
    EXPECT_EQ(words(core->rateMapPatchEnd - 28, 7), (std::vector<uint32_t>{0x40000001, 0x0000FFFF, 0x61C40000, 0, 1, 0, 0x20000160}));
    // Its state records follow the program's own record: found by the raster record they point at.
    const uint64_t start = reinterpret_cast<uint64_t>(core->rateMapPatchStart) +
                           core->dataBufferAllocator.state(Tarn::kPoolVDM).gpuDelta;
    const std::vector<uint32_t> head = words(start, 24);
    uint64_t sequence = 0;
    for (size_t i = 0; i + 1 < head.size() && !sequence; ++i) {
        uint8_t bytes[8];
        std::memcpy(bytes, &head[i], 8);
        using U = DockyardVDMStateUpdateLayout;
        if (sysRecordGet(bytes, U::kind).value_or(9) != kDockyardVDMStateUpdate) continue;
        const uint64_t block = (sysRecordGet(bytes, U::addressHigh).value_or(0) << 32) |
                               (sysRecordGet(bytes, U::addressLow).value_or(0) << 2);
        if (wordsIfMapped(block, 3) == std::vector<uint32_t>{0x02000062, 0x00200200, 0x17E00000}) sequence = start + 4 * i;
    }
    ASSERT_NE(sequence, start) << "the program's record comes first";
    ASSERT_NE(sequence, 0u);
    expectDriverDrawState(sequence, 0x17E00000, 0x07E00F00, program->vs_state_word);
    const auto kicks = endAndTake();
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(u32(kicks[0], kSkipWord), 0u);
    finishAll();
}

}  // namespace
}  // namespace TarnTest
