// The start of a render kick: the kernel record's stream header and render part, the vertex control
// stream's prologue and its PPP blocks, the per-core-group block, the depth-store stall block, the kick's
// constants block, the per-kick driver slots and the default scissor.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/kiln/render_pass_descriptor.h"
#include "platform/system/config.h"
#include "platform/system/render_settings.h"
#include "render/render_context.h"
#include "render/tarna_render_context.h"
#include "submission/tarna_spill_info_gen4.h"
#include "tests/submission/submission_fixture.h"

namespace TarnTest {
namespace {

using Kick = DockyardRenderCommandLayout;

// Fixture for tests that open a render pass and read what beginning the kick wrote. Some read the
// open pass through its core, turning GPU addresses into CPU bytes; others end and commit it, then
// read the record the kernel received. The core pointer is borrowed from the encoder, so the
// fixture holds the encoder and its command buffer for the length of a test.
class RenderBeginTest : public SubmissionTest {
protected:
    void TearDown() override
    {
        // The encoder goes before the command buffer it was made from, and both go before the base
        // fixture takes down what they were created on.
        encoder = nullptr;
        cb = nullptr;
        SubmissionTest::TearDown();
    }

    // A 64 x 32 pass (or the given descriptor) on a new command buffer of `q`; its core.
    Tarn::HAL300::RenderContextA* open(KLNRenderPassDescriptor* d = nullptr, TarnSorrelFamilyCommandQueue* q = nullptr,
                              const KLNCommandBufferDescriptor* cbd = nullptr)
    {
        // The default size is applied to the shared pass, so other fields a test has already set
        // there stay in force. A descriptor passed in is used as it is, and its size is the
        // caller's job.
        if (!d) {
            pass.renderTargetWidth = 64;
            pass.renderTargetHeight = 32;
            d = &pass;
        }
        if (!q) q = queue.get();
        cb = cbd ? driverBuffer(q->commandBufferWithDescriptor(*cbd)) : driverBuffer(q->commandBuffer());
        encoder = cb->renderCommandEncoderWithDescriptor(d);
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        // Failure comes back as null, which callers must check before using the core.
        EXPECT_TRUE(encoder);
        if (!encoder) return nullptr;
        // The pointer is not owned: it is good while the encoder member holds this encoder, and
        // another call of this method replaces that encoder.
        return static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
    }

    // The CPU bytes behind a GPU address of a pool's current buffer.
    const uint8_t* cpuOf(Tarn::HAL300::RenderContextA* c, uint32_t pool, uint64_t gpu, uint64_t bytes)
    {
        // The pool is remapped first because a protected command buffer places the same data class
        // in another pool. Reading the unmapped index would look in the wrong buffer.
        const GantryDataBufferPoolBuffer& b = c->storage->poolBuffers[c->dataBufferAllocator.remapDBClass(pool)];
        EXPECT_GE(gpu, b.gpuAddress);
        EXPECT_LE(gpu + bytes, b.gpuAddress + static_cast<uint64_t>(b.cpuEnd - b.cpuAddress));
        // EXPECT records a failure but lets the function go on, so the range is tested again here
        // to avoid returning a pointer outside the mapping. A range that ends exactly at the
        // buffer's end is accepted.
        if (gpu < b.gpuAddress || gpu + bytes > b.gpuAddress + static_cast<uint64_t>(b.cpuEnd - b.cpuAddress)) return nullptr;
        return b.cpuAddress + (gpu - b.gpuAddress);
    }
    static uint32_t u32(const uint8_t* p, size_t o)
    {
        uint32_t v;
        // Copied rather than read through a cast pointer, since the byte offset need not suit the
        // alignment of the type.
        std::memcpy(&v, p + o, 4);
        return v;
    }
    static uint64_t u64(const uint8_t* p, size_t o)
    {
        uint64_t v;
        std::memcpy(&v, p + o, 8);
        return v;
    }
    // The target of a state-update word.
    static uint64_t stateUpdateTarget(uint64_t word, uint32_t* sizeInWords)
    {
        using L = DockyardVDMStateUpdateLayout;
        EXPECT_EQ(sysWordGet(word, L::kind), kDockyardVDMStateUpdate);
        *sizeInWords = static_cast<uint32_t>(sysWordGet(word, L::sizeInWords));
        // The low field leaves out the two lowest address bits, so targets are multiples of 4
        // bytes: a low field of 0x10 with a high field of 0 gives address 0x40.
        return (sysWordGet(word, L::addressHigh) << 32) | (sysWordGet(word, L::addressLow) << 2);
    }
    // The render kicks the kernel received.
    std::vector<std::span<const uint8_t>> renderKicks(const DockyardSubmission& s)
    {
        // The spans don't own their bytes, so callers keep the submission in a named variable for
        // as long as they read the kicks.
        std::vector<std::span<const uint8_t>> out;
        // Byte 168 is the stream header's kind word, 8 + 0xa0, which the first test also checks.
        // Other driver commands in the submission are left out, so tests can count render kicks
        // exactly.
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (u32At(r, 168) == kDockyardKickRender) out.push_back(r);
        return out;
    }

    // Tests that need private settings fill this before the encoder is made. The framework builds
    // a new fixture for each test, so nothing set here reaches the next one.
    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
};

// Ends a pass that has no draws and no attachments, so the record shows what beginning and ending
// alone write. A field that moves or changes its default shows up under its own trace name.
TEST_F(RenderBeginTest, KickRecordCarriesHeaderGeometryAndControlWords)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    // The tile size is chosen by the driver, so it is taken from the open pass and compared with
    // the record later instead of being written as a constant.
    const uint32_t tileW = c->framebuffer->tileWidth, tileH = c->framebuffer->tileHeight;
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = renderKicks(s);
    ASSERT_EQ(kicks.size(), 1u);
    const std::span<const uint8_t> k = kicks[0];
    struct Case {
        const char* name;
        // Rows keep the part's base and the field's offset apart, so they can be matched to the
        // layout. The width, for example, is at 200 + 0x840, byte 2312 of the record.
        size_t offset;  // record offset (render offset + 200, stream offset + 8)
        unsigned bytes;
        uint64_t value;
    };
    // The two kick-slot flag words of 0x1c follow the anisotropy rule tested below: a setting of 3
    // gives 4 + 3 x 8 = 28.
    const Case cases[] = {
        {"fence block", 8 + 0x88, 8, 0},
        {"timestamp size", 8 + 0x94, 4, 0},
        {"timestamp offset", 8 + 0x98, 4, 0},
        {"render part size", 8 + 0x9c, 4, 0x9d0},
        {"kind", 8 + 0xa0, 4, 1},
        {"stage words", 8 + 0xa4, 8, 0},
        {"barrier flags", 8 + 0xb4, 8, 0},
        {"per-core-group present", 200 + 0x230, 4, 1},
        {"VDM kick-slot flags", 200 + 0x238, 4, 0x1c},
        {"tiling skip render", 200 + 0x23c, 1, 0},
        {"PDM kick-slot flags", 200 + 0x808, 4, 0x1c},
        // No rate map: bit 15; no framebuffer flag word: no bit 18. The end of the pass adds bit 0:
        // no primitives, direct work only.
        {"render area control", 200 + 0x490, 8, 0x10c001},
        // x end 64, x start 0, y end 32, y start 0.
        {"render area", 200 + 0x498, 8, 0x0000002000000040ull},
        {"visibility address", 200 + 0x6c0, 8, 0},
        {"width", 200 + 0x840, 4, 64},
        {"height", 200 + 0x844, 4, 32},
        // No attachments and no raster sample count: the framebuffer has 0 samples.
        {"sample count", 200 + 0x848, 4, 0},
        {"framebuffer words present", 200 + 0x8a4, 1, 0},
    };
    for (const Case& e : cases) {
        SCOPED_TRACE(e.name);
        // Fields are 1, 4 or 8 bytes wide. Clearing the value first keeps the bytes that the copy
        // doesn't reach at zero, so one 64-bit compare serves every width.
        uint64_t v = 0;
        std::memcpy(&v, k.data() + e.offset, e.bytes);
        EXPECT_EQ(v, e.value);
    }
    EXPECT_EQ(u32At(k, 200 + 0x890), tileW);
    EXPECT_EQ(u32At(k, 200 + 0x894), tileH);
    EXPECT_NE(tileW, 0u);
    EXPECT_NE(u64At(k, 200 + 0x228), 0u);
    // The per-core-group block has to start on a 64-byte boundary, so the low six bits of its
    // address are zero.
    EXPECT_EQ(u64At(k, 200 + 0x228) % 64, 0u);
    EXPECT_NE(u64At(k, 200), 0u);  // the kick's first VDM word
}

// One switch on the command buffer must show up in two separate bytes of the render part, 0x23c
// and 0x646. Running it both off and on proves that the bytes follow the switch and are not
// constants.
TEST_F(RenderBeginTest, SkipRenderAndNoStoreReachBothHalves)
{
    struct Case {
        bool skip;
        uint8_t expected;
    };
    for (Case e : {Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(e.skip);
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        cb = newCommandBuffer();
        // The switch is set between making the command buffer and making the encoder. The open
        // helper does both in one go and leaves no place for it, so the steps are written out
        // here.
        cb->setSkipRender(e.skip);
        encoder = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoder);
        encoder->endEncoding();
        const DockyardSubmission s = commitAndTake(cb.get());
        const auto kicks = renderKicks(s);
        ASSERT_EQ(kicks.size(), 1u);
        EXPECT_EQ(kicks[0][200 + 0x23c], e.expected);
        EXPECT_EQ(kicks[0][200 + 0x646], e.expected);
        encoder = nullptr;
    }
}

// The kick-slot control flags follow the process's clustered anisotropies: (a != 0) x 4 + a x 8.
TEST_F(RenderBeginTest, KickSlotFlagsFollowTheClusteredAnisotropySettings)
{
    // The settings belong to the process, not to this fixture. They are reset before the test's
    // values go in, and the values are removed and reset again at the end so that later tests get
    // the defaults.
    SysRenderSettingsResetForTesting();
    SysPreferencesSetValue(kSysRenderSettingsDomain, "clustered_vdm_aniso", SysValue(0));
    // The two settings differ so that a swap of the two flag words would be caught: 0 gives no
    // bits at all, while 5 gives 4 + 5 x 8 = 44.
    SysPreferencesSetValue(kSysRenderSettingsDomain, "clustered_pdm_aniso", SysValue(5));
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    cb = newCommandBuffer();
    encoder = cb->renderCommandEncoderWithDescriptor(&pass);
    ASSERT_TRUE(encoder);
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = renderKicks(s);
    ASSERT_EQ(kicks.size(), 1u);
    EXPECT_EQ(u32(kicks[0].data(), 200 + 0x238), 0u);
    EXPECT_EQ(u32(kicks[0].data(), 200 + 0x808), 44u);
    encoder = nullptr;
    SysPreferencesSetValue(kSysRenderSettingsDomain, "clustered_vdm_aniso", std::nullopt);
    SysPreferencesSetValue(kSysRenderSettingsDomain, "clustered_pdm_aniso", std::nullopt);
    SysRenderSettingsResetForTesting();
}

// Follows the first three words of the stream to the blocks they point at. The pass is still open,
// so the pools' current buffers are the ones this kick wrote to.
TEST_F(RenderBeginTest, PrologueStartsTheStreamWithThreePPPBlocks)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    const uint64_t first = c->renderCommand->get(Kick::controlStreamAddress);
    // Three state-update words of 8 bytes make the 24 bytes that are mapped.
    const uint8_t* words = cpuOf(c, Tarn::kPoolVDM, first, 24);
    ASSERT_TRUE(words);
    struct Case {
        uint32_t sizeInWords;
        std::vector<uint32_t> block;  // leading words; the rest of the block is zero
    };
    // The first block is spelled out in full. The other two are 33 words, or 132 bytes, with a
    // header and zeros; their headers differ in bit 1 alone, so the order of the two matters.
    const Case cases[] = {
        {6, {1, 0x7aa, 0xe2e00000, 0xf0c00000, 0x23020, 0x1ffff}},
        {33, {0x13d03762}},
        {33, {0x13d03760}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        uint32_t size = 0;
        const uint64_t target = stateUpdateTarget(u64(words, 8 * i), &size);
        EXPECT_EQ(size, cases[i].sizeInWords);
        // The size in the state-update word counts 32-bit words, hence the factor 4 for the mapped
        // bytes.
        const uint8_t* block = cpuOf(c, Tarn::kPoolPPP, target, 4 * size);
        ASSERT_TRUE(block);
        for (uint32_t w = 0; w < size; ++w)
            EXPECT_EQ(u32(block, 4 * w), w < cases[i].block.size() ? cases[i].block[w] : 0u) << "word " << w;
    }
    // First draw re-emits scissor state and both stages' arguments.
    for (unsigned bit : {6u, 36u, 45u, 54u}) EXPECT_TRUE((c->dirtyBits.drawDirtyBits >> bit) & 1) << bit;
    EXPECT_TRUE(c->dirtyBits.stage(Tarn::RenderDirtyBits::kVertex).bufferDirty.test(64));
    EXPECT_TRUE(c->dirtyBits.stage(Tarn::RenderDirtyBits::kFragment).bufferDirty.test(64));
    encoder->endEncoding();
    cb->commit();
}

// Checks a pass in which no scissor was set. The record is four words: the x and y ranges with the
// end in the low half, then the depth range as two floats.
TEST_F(RenderBeginTest, DefaultScissorRecordCoversTheRenderArea)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    const uint64_t address = c->clipState.fullScreenScissorAddress;
    EXPECT_EQ(c->renderCommand->get(Kick::scissorTableAddress), address);  // the pool's first record of the kick
    const uint8_t* rec = cpuOf(c, Tarn::kPoolScissor, address, 16);
    ASSERT_TRUE(rec);
    EXPECT_EQ(u32(rec, 0), 0x00000040u);  // x start 0, x end 64
    EXPECT_EQ(u32(rec, 4), 0x00000020u);  // y start 0, y end 32
    EXPECT_EQ(u32(rec, 8), 0u);           // depth 0.0
    EXPECT_EQ(u32(rec, 12), 0x3f800000u);  // depth 1.0
    // The depth bias table gets an address even though this pass sets no depth bias.
    EXPECT_NE(c->renderCommand->get(Kick::depthBiasTableAddress), 0u);
    encoder->endEncoding();
    cb->commit();
}

// Follows one set of inputs to two places: as floats in the constants block that the shaders reach
// through slot 56, and as whole sixteenths in the kick record. The private data's address ends the
// same block.
TEST_F(RenderBeginTest, ConstantsBlockHoldsSamplePositionsAndPrivateData)
{
    pass.renderTargetWidth = 64;
    pass.renderTargetHeight = 32;
    KLNRenderPassDescriptorPrivate& p = *pass._descriptorPrivate();
    p.defaultRasterSampleCount = 4;
    // All coordinates are multiples of 1/16, so turning them into sixteenths and back loses
    // nothing: 0.625 is 10 sixteenths, and 10 / 16 is 0.625 again.
    const KLNSamplePosition positions[4] = {{0.25f, 0.75f}, {0.75f, 0.25f}, {0.125f, 0.625f}, {0.875f, 0.375f}};
    for (int i = 0; i < 4; ++i) p.customSamplePositions[i] = positions[i];
    p.customSamplePositionCount = 4;
    Ref<TarnSorrelFamilyBuffer> data = newBuffer(4096);
    cb = newCommandBuffer();
    // Set before the encoder exists, because the constants block is already written when the test
    // reads it from the newly opened pass.
    cb->setPrivateData_offset(data.get(), 0x40);
    encoder = cb->renderCommandEncoderWithDescriptor(&pass);
    ASSERT_TRUE(encoder);
    Tarn::HAL300::RenderContextA* c = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
    // The driver tables start at slot 31, so slot 56 is entry 56 - 31 = 25.
    const uint64_t vertexSlot = c->vertexBindings.driverArguments->bufferGPUAddress[56 - 31];
    EXPECT_EQ(c->fragmentBindings.driverArguments->bufferGPUAddress[56 - 31], vertexSlot);
    EXPECT_EQ(vertexSlot % 16, 0u);
    // The tile stage gets the same constants at slot 56 and the fragment half's shader-constant-space
    // block (in pool 4) at slot 64; neither is left 0.
    EXPECT_EQ(c->tileBindings.driverArguments->bufferGPUAddress[56 - 31], vertexSlot);
    const uint64_t fragmentScs = c->fragmentBindings.driverArguments->bufferGPUAddress[64 - 31];
    ASSERT_NE(fragmentScs, 0u);
    EXPECT_NE(cpuOf(c, Tarn::kPoolFragmentInline, fragmentScs, 8), nullptr);
    EXPECT_EQ(c->tileBindings.driverArguments->bufferGPUAddress[64 - 31], fragmentScs);
    // The part checked ends at byte 88: 16 floats from 0x10 reach 0x50, and the 8-byte private
    // data address follows them.
    const uint8_t* block = cpuOf(c, Tarn::kPoolVertexInline, vertexSlot, 88);
    ASSERT_TRUE(block);
    // Sixteenths 4, 12, 12, 4, 2, 10, 14, 6 divided by 16; pairs 4-7 are zero.
    const float expected[16] = {0.25f, 0.75f, 0.75f, 0.25f, 0.125f, 0.625f, 0.875f, 0.375f};
    // Bit patterns are compared, so the result must be exact and a negative zero would fail.
    // Entries 8 to 15 of the expected array have no initializer and are therefore zero.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(u32(block, 0x10 + 4 * i), std::bit_cast<uint32_t>(expected[i])) << i;
    const GantryKilnResource* r = data.get();
    EXPECT_EQ(u64(block, 0x50), r->_res.gpuAddress + 0x40);
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = renderKicks(s);
    ASSERT_EQ(kicks.size(), 1u);
    const uint32_t positionWords[8] = {4, 12, 12, 4, 2, 10, 14, 6};
    // The raster sample count alone gives the framebuffer 4 samples; the first test, which sets
    // neither that nor attachments, gets 0.
    EXPECT_EQ(u32At(kicks[0], 200 + 0x848), 4u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(u32At(kicks[0], 200 + 0x84c + 4 * i), positionWords[i]) << i;
}

// Begins two more kicks on the same encoder, first as a restart and then as a fresh kick, to show
// which driver slots survive. A restart keeps slots 47, 48 and 51 and clears the others listed; a
// fresh kick clears those three too.
TEST_F(RenderBeginTest, RestartedKickKeepsItsLoadSlots)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    struct Case {
        uint32_t slot;
        bool keptOnRestart;
    };
    const Case cases[] = {{47, true}, {48, true}, {51, true}, {52, false}, {54, false}, {55, false},
                          {57, false}, {66, false}, {68, false}};
    auto fill = [&] {
        for (const Case& e : cases) {
            // Each slot and stage gets its own value, so a copy from the wrong slot or the wrong
            // table can't pass. Slot 47 holds 0x102f in the vertex table and 0x202f in the
            // fragment table.
            c->vertexBindings.driverArguments->bufferGPUAddress[e.slot - 31] = 0x1000 + e.slot;
            c->fragmentBindings.driverArguments->bufferGPUAddress[e.slot - 31] = 0x2000 + e.slot;
        }
    };
    fill();
    c->endRenderPassCommon(true, true, true);
    // The flag goes in after the old kick has ended and before the new one begins, since it is the
    // begin that decides which slots to clear.
    c->passRestarted = true;
    c->beginRenderPass();
    for (const Case& e : cases) {
        SCOPED_TRACE(e.slot);
        EXPECT_EQ(c->vertexBindings.driverArguments->bufferGPUAddress[e.slot - 31], e.keptOnRestart ? 0x1000u + e.slot : 0u);
        EXPECT_EQ(c->fragmentBindings.driverArguments->bufferGPUAddress[e.slot - 31], e.keptOnRestart ? 0x2000u + e.slot : 0u);
    }
    // A fresh kick clears them all.
    fill();
    // The slots are filled again before this kick because the restart has already cleared most of
    // them, which would hide a begin that clears nothing.
    c->endRenderPassCommon(true, true, true);
    c->passRestarted = false;
    c->beginRenderPass();
    for (const Case& e : cases) {
        SCOPED_TRACE(e.slot);
        EXPECT_EQ(c->vertexBindings.driverArguments->bufferGPUAddress[e.slot - 31], 0u);
    }
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    // One kick from opening the encoder, one restart and one fresh kick.
    EXPECT_EQ(renderKicks(s).size(), 3u);
}

// The pool that holds the per-core-group block depends on the command buffer's protection options.
// Both the remap and the address in the kick record must agree, or protected work would name a
// block in another class's memory.
TEST_F(RenderBeginTest, PerCoreGroupBlockFollowsTheProtectionClass)
{
    struct Case {
        uint32_t protection;
        uint32_t pool;
    };
    for (Case e : {Case{0, 31}, Case{1, 37}, Case{3, 40}, Case{7, 43}}) {
        SCOPED_TRACE(e.protection);
        KLNCommandBufferDescriptor d;
        d.protectionOptions = e.protection;
        Tarn::HAL300::RenderContextA* c = open(nullptr, nullptr, &d);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->dataBufferAllocator.remapDBClass(Tarn::kPoolPerCoreGroup), e.pool);
        const uint64_t block = c->renderCommand->get(Kick::perCoreGroupBlockAddress);
        const GantryDataBufferPoolBuffer& b = c->storage->poolBuffers[e.pool];
        ASSERT_NE(b.resource, nullptr);
        EXPECT_GE(block, b.gpuAddress);
        // Strictly below the end, since an address equal to the end would leave no room for the
        // block.
        EXPECT_LT(block, b.gpuAddress + static_cast<uint64_t>(b.cpuEnd - b.cpuAddress));
        EXPECT_EQ(block % 64, 0u);
        encoder->endEncoding();
        cb->commit();
        // The open helper replaces the command buffer before the encoder. Without this line the
        // previous encoder would still be held while its command buffer is let go.
        encoder = nullptr;
    }
}

// With the stall flag on, the vertex stream starts with a small block of its own that the kick
// must not run through. The test reads that block from the word before it to its last word and
// checks that the kick starts after it.
TEST_F(RenderBeginTest, StallWorkaroundBlockIsJumpedOver)
{
    // The override and the reset of the device options come before the device is created, so that
    // the new device is built with the flag. The fixture's own device already exists, which is why
    // a second device and queue are needed.
    uint64_t flags = Tarn::kCreationFlagForceStallZStore;
    KLNSetOverridenDeviceCreationFlagsForTesting(&flags);
    Tarn::resetDeviceOptionsForTesting();
    Ref<TarnSorrelFamilyDevice> stallDevice = createDevice();
    ASSERT_TRUE(stallDevice);
    Ref<TarnSorrelFamilyCommandQueue> q = Ref<TarnSorrelFamilyCommandQueue>::adopt(
        TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(stallDevice.get(), nullptr));
    Tarn::HAL300::RenderContextA* c = open(nullptr, q.get());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->forceStallZStoreWA);
    const uint64_t start = c->stallBlockAddress;
    ASSERT_NE(start, 0u);
    // The mapping starts 8 bytes early to take in the link word. The block itself is 4 x 8 bytes
    // of state updates, 16 of draw and 8 of return word, 56 in all.
    const uint8_t* vdm = cpuOf(c, Tarn::kPoolVDM, start - 8, 8 + 56);
    ASSERT_TRUE(vdm);
    // The placeholder links past the block: four state updates, the 16-byte draw and the return word.
    const uint64_t link = u64(vdm, 0);
    using Link = DockyardVDMStreamLinkLayout;
    EXPECT_EQ(sysWordGet(link, Link::kind), Link::kKind);
    EXPECT_EQ((sysWordGet(link, Link::addressHigh) << 32) | sysWordGet(link, Link::addressLow), start + 56);
    // The kick's first stream word is the link's target, so the normal prologue starts right after
    // the block.
    EXPECT_EQ(c->renderCommand->get(Kick::controlStreamAddress), start + 56);
    struct Case {
        uint32_t sizeInWords;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        // Header, scissor (last tile x 1, y 0), flags, then x offset 32, half width 32, y offset 16,
        // -half height -16, depth 0 and range 1.
        {10, {0x3000, 1, 0, 0, 0x42000000, 0x42000000, 0x41800000, 0xc1800000, 0, 0x3f800000}},
        {2, {0x00800000, 0x480}},
        {5, {0x2000062, 0x200, 0x7200000, 0x7200000, 0}},
        {7, {0x20000e0, 0x200, 0x7200f00, 0x7200f00, 0xe000000, 0xe000000, 0}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        uint32_t size = 0;
        // The first 8 bytes are the link, so state update i is at 8 + 8 x i, and the draw follows
        // at 8 + 32.
        const uint64_t target = stateUpdateTarget(u64(vdm, 8 + 8 * i), &size);
        ASSERT_EQ(size, cases[i].sizeInWords);
        const uint8_t* block = cpuOf(c, Tarn::kPoolPPP, target, 4 * size);
        ASSERT_TRUE(block);
        for (uint32_t w = 0; w < size; ++w) EXPECT_EQ(u32(block, 4 * w), cases[i].words[w]) << "word " << w;
    }
    EXPECT_EQ(u64(vdm, 8 + 32), 0x361c40900ull);  // a direct draw of 3 vertices
    EXPECT_EQ(u64(vdm, 8 + 40), 1u);               // one instance from vertex 0
    // The context keeps a CPU pointer to the last 8 bytes of the block, so the return word can
    // still be reached once the stream has moved on.
    EXPECT_EQ(c->stallBlockReturnWord, reinterpret_cast<const uint64_t*>(vdm + 8 + 48));
    encoder->endEncoding();
    cb->commit();
    // The encoder and command buffer are fixture members and would outlive this test's local queue
    // and device. They are released here, before the queue they came from.
    encoder = nullptr;
    cb = nullptr;
    q = nullptr;
}

// When the kick's own allocations can't be listed, the kick must be marked as skipped instead of
// running with memory the kernel wasn't told about. The kick before it has to stay unaffected.
TEST_F(RenderBeginTest, FullResourceListVoidsTheKick)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->kickVoided());
    c->endRenderPassCommon(true, true, true);
    c->passRestarted = true;
    // The kick's resource list takes one entry: the pass's own allocations do not fit.
    c->resourceList->capacity = 1;
    c->beginRenderPass();
    EXPECT_TRUE(c->kickVoided());
    // The capacity is put back before the pass ends, so the failure is confined to the begin. The
    // record must still carry the skip afterwards.
    c->resourceList->capacity = GantryResourceList::kDefaultCapacity;
    encoder->endEncoding();
    const DockyardSubmission s = commitAndTake(cb.get());
    const auto kicks = renderKicks(s);
    ASSERT_EQ(kicks.size(), 2u);
    EXPECT_EQ(u32At(kicks[0], 140), 0u);  // the first kick runs
    EXPECT_EQ(u32At(kicks[1], 140), 1u);  // the second is skipped
}

// Feeds chosen sizes into a restarted kick and checks the spill numbers computed for both halves,
// then that the page counts arrive in the two descriptors of the record.
TEST_F(RenderBeginTest, DriverProgramSpillNeedsRaiseBothHalves)
{
    Tarn::HAL300::RenderContextA* c = open();
    ASSERT_TRUE(c);
    // The worked numbers below hold for one die and a maximum count of 96, so the test stops here
    // on other values. A die count of 0 is read as 1.
    ASSERT_EQ(std::max<uint32_t>(1, core->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount)), 1u);
    ASSERT_EQ(Tarn::ptcMaxCount(), 96u);
    // The first kick is ended before the inputs are changed, because the spill needs are worked
    // out when a kick begins.
    c->endRenderPassCommon(true, true, true);
    // Tile data of 8 words per pixel (A = 256, B = 0), tile-table counts T0-T5 = 20, 3, 2, 1, 0, 1 and
    // granules k1 = m1 = 2, k2 = m2 = 8: k3 = k4 = 2 x 107 + 58 = 272.
    c->framebuffer->perPixelTileDataSizes[0] = 8;
    c->framebuffer->perPixelTileDataSizes[1] = 0;
    const uint32_t counts[6] = {20, 3, 2, 1, 0, 1};
    std::copy(std::begin(counts), std::end(counts), c->tileTableCounts);
    c->fragmentSpill.X = 2;
    c->fragmentSpill.Y = 8;
    c->vertexSpill.Xr = 2;
    c->vertexSpill.Yr = 8;
    c->passRestarted = true;
    c->beginRenderPass();
    // a = (256 + 0x1437f) >> 16 = 1, b = 0, blocks 1, pages (256 + 0x537f) >> 12 = 5; e = 480 + 10 + 20 =
    // 510; x = max(5 + 1 + 3 - 96, 0) + 3 = 3, y = 3 x 8 + 3 x 2 = 30, z = 414 x 2 = 828, r = 0 + 1 + 1 +
    // 272 + 1 = 275: s5 = (30 + 275 + 64 + 7) & ~7 = 376, s6 = (828 + 275 + 64 + 7) & ~7 = 1168.
    const int32_t fragment[9] = {1, 0, 1, 0, 1, 376, 1168, 0, 510};
    // q1 = (8 + 0 + 272 + 65 + 7) & ~7 = 352, q2 = (272 + 394 x 2 + 65 + 7) & ~7 = 1128.
    const int32_t vertex[9] = {1, 0, 0, 0, 0, 352, 1128, 0, 490};
    // Adding 7 and masking the low three bits rounds up to a multiple of 8: 30 + 275 + 64 = 369
    // becomes 376, and 272 + 788 + 65 = 1125 becomes 1128.
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(c->fragmentSpill.config.c[i], fragment[i]);
        EXPECT_EQ(c->vertexSpill.config.c[i], vertex[i]);
    }
    EXPECT_EQ(c->fragmentSpill.stage, 2u);
    EXPECT_EQ(c->vertexSpill.stage, 1u);
    // Both descriptors were written.
    using U = DockyardUMADescriptorLayout;
    struct Case {
        size_t offset;
        uint64_t pages;
    };
    // The page counts are the last entry of each configuration above, 490 for the vertex half and
    // 510 for the fragment half. Different values show that the two descriptors are not swapped.
    for (Case e : {Case{Kick::kVertexUMADescriptorOffset, 490}, Case{Kick::kFragmentUMADescriptorOffset, 510}}) {
        SCOPED_TRACE(e.offset);
        const std::span<const uint8_t> desc(c->streamCommand->record() + e.offset, U::kSize);
        // The directory code shows that the descriptor was filled in, not just that its page field
        // holds a number.
        EXPECT_EQ(sysRecordGet(desc, U::directoryCode), U::kDirectoryCode);
        EXPECT_EQ(sysRecordGet(desc, U::pagesRequired), e.pages);
    }
    encoder->endEncoding();
    cb->commit();
}

TEST_F(RenderBeginTest, VisibilityBufferIsAddressedAndMadeResidentAgain)
{
    Ref<TarnSorrelFamilyBuffer> visibility = newBuffer(4096);
    struct Case {
        bool withBuffer;
    };
    for (Case e : {Case{false}, Case{true}}) {
        SCOPED_TRACE(e.withBuffer);
        // A new descriptor for each case keeps the buffer of one case out of the next.
        KLNRenderPassDescriptor d;
        d.renderTargetWidth = 64;
        d.renderTargetHeight = 32;
        d._descriptorPrivate()->visibilityResultBuffer = e.withBuffer ? visibility.get() : nullptr;
        Tarn::HAL300::RenderContextA* c = open(&d);
        ASSERT_TRUE(c);
        const GantryKilnResource* r = visibility.get();
        // The record holds only the low bits of the address, hence the mask. Without a buffer the
        // field must be 0, not an old address.
        EXPECT_EQ(c->renderCommand->get(Kick::visibilityResultAddress),
                  e.withBuffer ? r->_res.gpuAddress & 0x7ffffffffffull : 0u);
        // Bit 1 follows the buffer: set as soon as a pass with one is opened, clear for a pass
        // without.
        EXPECT_EQ((c->secondDirtyBits >> 1) & 1, e.withBuffer ? 1u : 0u);
        encoder->endEncoding();
        cb->commit();
        encoder = nullptr;
    }
}

}  // namespace
}  // namespace TarnTest
