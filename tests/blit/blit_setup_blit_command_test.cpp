// The driver programs of a render blit pass: the framebuffer's background-object and end-of-tile
// programs placed in pools 6 and 4, their words in the command's 3D part, the command word and the
// register-usage maxima.
#include "blit/tarna_blit_usc_state_loader.h"

#include "platform/kiln/device.h"
#include "programs/background_object_program_variant.h"
#include "programs/driver_programs.h"
#include "programs/end_of_tile_program_variant.h"
#include "tests/render/framebuffer_compiler_fixture.h"
#include "tests/render/framebuffer_pass_fixture.h"

namespace TarnTest {
namespace {

using DB = TKCDrawBuffer;
using DBState = _TKCDrawBufferStateInternal;

// Rounds up by division, so `a` need not be a power of two but must not be zero. For v = 130 and a
// = 64, 193 / 64 = 3 gives 192; a value already on a boundary is unchanged.
uint64_t align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
// Copies the bytes because `p + at` need not be aligned for a 64-bit load. There is no bounds
// check: the caller must have eight bytes from `at`.
uint64_t u64(const uint8_t* p, size_t at)
{
    uint64_t v;
    std::memcpy(&v, p + at, 8);
    return v;
}

class SetupBlitCommandTest : public FramebufferPassTest {
protected:
    void SetUp() override
    {
        FramebufferPassTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so stop here before
        // `core` is used.
        if (HasFatalFailure()) return;
        compiler.install(core);
        // The preference changes before the switch is reset, here and in TearDown, so anything
        // read after the reset sees the new value.
        SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", SysValue(true));
        Tarn::resetDriverUberSwitchForTesting();
        cb = newCommandBuffer();
        ASSERT_TRUE(cb);
        GantryKilnCommandBufferStorage* storage = cb->commandBufferStorage();
        // Built on the command buffer's storage and resource list, so it must not outlive `cb`.
        allocator = std::make_unique<Tarn::HAL300::DataBufferAllocator>(
            Tarn::BlitUSCStateLoader::dataBufferConfigs(core->_gpuCoreConfig), storage, storage->resourceList, 0);
        allocator->bindForCommand();
    }
    void TearDown() override
    {
        // Released before the commit, while the storage it was built on still exists.
        allocator.reset();
        // Null when SetUp returned early.
        if (cb) cb->commit();
        cb = nullptr;
        SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverUberVariants", std::nullopt);
        Tarn::resetDriverUberSwitchForTesting();
        FramebufferPassTest::TearDown();
    }
    // One loaded and stored RGBA8 attachment.
    std::unique_ptr<Tarn::HAL300::Framebuffer> framebuffer()
    {
        Tarn::FramebufferDriverConfig c = config();
        c.imageblockSampleLength = 8;
        c.presentMask |= 1u;
        c.attachments[0].texture = texture(kPassRGBA8);
        DB& d = c.drawBufferState.encoded[0];
        d.set(DB::pbeSourceFormat, 5);
        d.set(DB::numWrittenComponents, 4);
        d.set(DB::outputPartitionOffset, 0);
        // ORed in, so bits already set by config() survive; attachment 0 is bit 0 here and in the
        // load and store masks.
        c.drawBufferState.state.set(DBState::enabledBits, c.drawBufferState.state.get(DBState::enabledBits) | 1u);
        c.loadLoadMask = 0x1;
        c.storeStoreMask = 0x1;
        return std::make_unique<Tarn::HAL300::Framebuffer>(device.get(), nullptr, c, 64, 64, false);
    }

    StandInCompiler compiler;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    std::unique_ptr<Tarn::HAL300::DataBufferAllocator> allocator;
};

TEST_F(SetupBlitCommandTest, TheTileProgramsWordsGoToThe3DPartAndTheTrackerGetsBoth)
{
    auto fb = framebuffer();
    ASSERT_TRUE(fb->bgoVariant && fb->bgoVariant->esl && fb->eotVariant);
    fb->sampleCount = 2;
    fb->tileWidth = fb->tileHeight = 16;
    Tarn::StateLoaderProgramsTracker tracker;
    Tarn::BlitUSCStateLoader loader;
    loader.tracker = &tracker;
    // Starting from all ones shows which bits the call clears: in the expected word only bits
    // 17-20 are zero.
    loader.commandWord = 0xFFFFFFFFFFFFFFFFull;
    std::vector<uint8_t> part(448, 0);
    // Read before the call, because placing a program moves the pool's write position.
    const uint64_t p6 = allocator->getGPUAddress(6);
    ASSERT_TRUE(loader.setupBlitCommand(part, nullptr, *allocator, *fb));

    const Tarn::HAL300::BackgroundObjectProgramVariant* bgo = fb->bgoVariant;
    const uint64_t b = align(p6, 64);
    const uint64_t stored0 = bgo->esl->programWords[0], stored1 = bgo->esl->programWords[1];
    // The pass mask sits from bit 47 up; the low 47 bits come from the stored word.
    EXPECT_EQ(u64(part.data(), 160), (uint64_t{bgo->passMasks[0]} << 47) | (stored0 & 0x7FFFFFFFFFFFull));
    // The address fills bits 6-47, and the stored word keeps bits 0-5 and 48-63. A 64-byte aligned
    // address has no low six bits to lose.
    EXPECT_EQ(u64(part.data(), 168), (stored1 & 0xFFFF00000000003Full) | (b & 0xFFFFFFFFFFC0ull));
    // The end-of-tile pair twice.
    EXPECT_NE(u64(part.data(), 192) | u64(part.data(), 200), 0u);
    EXPECT_EQ(u64(part.data(), 208), u64(part.data(), 192));
    EXPECT_EQ(u64(part.data(), 216), u64(part.data(), 200));
    // Two samples on a 16 x 16 tile with 8 bytes per pixel: base 8 below 9 gives field 1.
    EXPECT_EQ(u64(part.data(), 440), 0xFFFFFFFFFFE1FFFFull);
    ASSERT_EQ(tracker.count, 2u);
    EXPECT_EQ(tracker.entries[0].kind, 9u);
    EXPECT_EQ(tracker.entries[0].gpuAddress, b);
    // A lower bound only, since a maximum may also be raised by another program.
    EXPECT_GE(loader.registerUsageMaxima[0], bgo->spillBytes);
}

TEST_F(SetupBlitCommandTest, AShortPartIsRefusedAndNothingIsPlaced)
{
    auto fb = framebuffer();
    Tarn::BlitUSCStateLoader loader;
    // One byte short: the command word at offset 440 needs bytes up to 447, hence a part of 448.
    std::vector<uint8_t> part(447, 0);
    const uint64_t p6 = allocator->getGPUAddress(6);
    EXPECT_FALSE(loader.setupBlitCommand(part, nullptr, *allocator, *fb));
    EXPECT_EQ(allocator->getGPUAddress(6), p6);
}

}  // namespace
}  // namespace TarnTest
