/*
 * Creates devices from a chosen GPU configuration, environment, boot arguments and preferences,
 * and then reads the driver core behind _impl to see what construction made of them. The fixture's
 * kernel object answers structure calls and delivers notifications, so a test can hand in tables,
 * errors and events. Some results outlive a device, which is why tests that loop over
 * configurations call resetProcessState and set their inputs before createDevice. Pure functions,
 * such as the core counts and buffer sizes, are checked without a device. The crash functions run
 * as death tests in a child process.
 */
#include <gtest/gtest.h>

#include "device/support/tarns_fatal.h"
#include "device_fixture.h"
#include "isa/quill_disassembler.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "platform/gantry/gpu_memory.h"

using namespace TarnTest;

namespace {

// Checks two counts taken from the core mask: the cores in total, and the most cores that any one
// die has.
TEST(GPUCoreConfig, DerivedCoreCounts)
{
    struct Case {
        const char* name;
        uint64_t primaryLow, secondaryLow;
        uint32_t dies, perDie;
        uint32_t expectedCores, expectedMaxPerDie;
    };
    // With 8 cores per die, 0x7FFF splits into 0xFF and 0x7F, giving 8 + 7 = 15 cores and a
    // maximum of 8. 0x7F7F gives 7 + 7 = 14 and 7. The secondary mask counts when the primary one
    // is empty: 0x0F0F gives 4 + 4. Without dies there is nothing to take a maximum of, so that
    // result is 0 while the mask still counts 8.
    const Case cases[] = {
        {"one full die", 0xFF, 0, 1, 8, 8, 8},
        {"two dies, second partial", 0x7FFF, 0, 2, 8, 15, 8},
        {"two partial dies", 0x7F7F, 0, 2, 8, 14, 7},
        {"secondary mask when primary empty", 0, 0x0F0F, 2, 8, 8, 4},
        {"no dies", 0xFF, 0, 0, 8, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TarnGPUCoreConfig cfg;
        cfg.set("primaryCoreMaskLow", c.primaryLow);
        cfg.set("secondaryCoreMaskLow", c.secondaryLow);
        cfg.set("dieCount", c.dies);
        cfg.set("coresPerDie", c.perDie);
        EXPECT_EQ(cfg.coreMaskBitCount(), c.expectedCores);
        EXPECT_EQ(cfg.MaxActiveUSCsInMGPU(), c.expectedMaxPerDie);
    }
    // The 128-bit mask counts its high word too.
    TarnGPUCoreConfig wide;
    // Two bits in the high word and none in the low one, so a count that stopped after 64 bits
    // would give 0.
    wide.set("primaryCoreMaskHigh", 0x3);
    EXPECT_EQ(wide.coreMaskBitCount(), 2u);
}

TEST(GPUCoreConfig, InitialValuesBeforeTheKernelsCopy)
{
    // Raw bytes: u32 1 at 72, 76, 80, 84, 88, 92, 100 (die count), 104, 108 and 142; u8 1 at 136.
    TarnGPUCoreConfig c = TarnGPUCoreConfig::initialValues();
    // Setting one byte is enough for a u32 of 1, because its low byte comes first and the other
    // three stay zero. The loop compares all 152 bytes, so a value at a wrong offset shows up
    // twice.
    uint8_t expected[152] = {};
    for (uint32_t off : {72u, 76u, 80u, 84u, 88u, 92u, 100u, 104u, 108u, 142u}) expected[off] = 1;
    expected[136] = 1;
    for (uint32_t i = 0; i < 152; ++i) EXPECT_EQ(c.bytes[i], expected[i]) << "byte " << i;
    // The core masks start at zero, so both counts are 0 until the kernel's values arrive, even
    // though the die count is already 1.
    EXPECT_EQ(c.coreMaskBitCount(), 0u);
    EXPECT_EQ(c.MaxActiveUSCsInMGPU(), 0u);
}

TEST_F(DeviceTest, GpuCoreCountUsesMaskOnlyWhenValid)
{
    // The mask 0x0F has four cores and the count says six. With the mask marked invalid,
    // gpuCoreCount has to answer 6, while numUSCs still gives the mask's 4.
    setConfig({{"primaryCoreMaskLow", 0x0F}, {"coreCount", 6}, {"coreMaskValid", 0}});
    Ref<TarnSorrelFamilyDevice> dev = createDevice();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->gpuCoreCount(), 6u);
    EXPECT_EQ(dev->_impl->numUSCs(), 4u);
}

TEST_F(DeviceTest, RevisionNameStaysInsideItsTable)
{
    struct Case {
        uint32_t index;
        const char* name;
    };
    // Indexes 1 to 6 have names. Zero, the first index past the end and the largest possible value
    // all have to give the fallback name and not read outside the table.
    for (Case c : {Case{0, "UnknownRev"}, Case{1, "A0"}, Case{6, "C1"}, Case{7, "UnknownRev"}, Case{0xFFFFFFFF, "UnknownRev"}}) {
        SCOPED_TRACE(c.index);
        resetProcessState();
        setConfig({{"revisionIndex", c.index}});
        Ref<TarnSorrelFamilyDevice> dev = createDevice();
        ASSERT_TRUE(dev);
        EXPECT_EQ(dev->gpuRevisionName(), c.name);
    }
}

TEST(DataBufferParams, InitialSizesForOneAndSeveralDies)
{
    struct Case {
        uint32_t dies;
        uint64_t pool10, pool31;
    };
    // The first size grows by 1792 for each die: 38016, 39808, 41600. The second has no fixed
    // step: it grows by 5184 from one die to two and by 2368 from two to three, so three dies are
    // checked as well.
    for (Case c : {Case{1, 38016, 35200}, Case{2, 39808, 40384}, Case{3, 41600, 32768 + 2944 + 7040}}) {
        SCOPED_TRACE(c.dies);
        Tarn::DataBufferParam p[Tarn::kDataBufferPoolCount];
        Tarn::computeDataBufferParams(c.dies, p);
        for (int i : {10, 35, 38, 41}) EXPECT_EQ(p[i].initialSize, c.pool10) << i;
        for (int i : {31, 37, 40, 43}) EXPECT_EQ(p[i].initialSize, c.pool31) << i;
        EXPECT_EQ(p[7].initialSize, 786432u);
        EXPECT_EQ(p[8].initialSize, 1048576u);
        EXPECT_EQ(p[19].initialSize, 1024u);
        EXPECT_EQ(p[20].initialSize, 64u);
        // This pool starts with no memory at all, yet its flag is 1 like that of the others.
        EXPECT_EQ(p[28].initialSize, 0u);
        EXPECT_EQ(p[33].initialSize, 15360u);
        // These entries lie next to those with sizes of their own, so a special size written one
        // index too far would be noticed here.
        for (int i : {0, 6, 9, 11, 18, 21, 27, 29, 30, 32, 34, 36, 39, 42}) EXPECT_EQ(p[i].initialSize, 32768u) << i;
        for (auto& e : p) EXPECT_EQ(e.flag, 1u);
    }
}

// The table belongs to the process and is computed once. There is no resetProcessState between the
// two devices, because the second has to find the table of the first.
TEST_F(DeviceTest, DataBufferTableIsFixedByTheFirstDevice)
{
    setConfig({{"dieCount", 2}, {"coresPerDie", 4}});
    Ref<TarnSorrelFamilyDevice> a = createDevice();
    ASSERT_TRUE(a);
    setConfig({{"dieCount", 1}});
    Ref<TarnSorrelFamilyDevice> b = createDevice();
    ASSERT_TRUE(b);
    ASSERT_NE(Tarn::databuffer_params(), nullptr);
    // 40384 is the size for two dies. Had the second device computed the table again for its one
    // die, this would be 35200.
    EXPECT_EQ(Tarn::databuffer_params()[31].initialSize, 40384u);
}

TEST_F(DeviceTest, ProfileControlProgramsSizedByDieCount)
{
    // The numbers fit 256 bytes of program per die, with the stride rounded up to a power of two.
    // Three dies need 768 bytes, so the stride is 1024, and the block is 2 * 1024 + 768 = 2816.
    struct Case {
        uint32_t dies;
        uint64_t stride, block;
    };
    // The programs have a block per die for at most 16 dies: a kernel naming more sizes them as for 16.
    for (Case c : {Case{1, 256, 768}, Case{3, 1024, 2816}, Case{16, 4096, 12288}, Case{17, 4096, 12288},
                   Case{0xFFFFFFFF, 4096, 12288}}) {
        SCOPED_TRACE(c.dies);
        resetProcessState();
        setConfig({{"dieCount", c.dies}});
        Ref<TarnSorrelFamilyDevice> dev = createDevice();
        ASSERT_TRUE(dev);
        Tarn::USCProfileControlStateLoaderGen1* l = dev->_impl->_profileControlLoader.get();
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->allocation.length, c.block);
        EXPECT_EQ(l->programOffsets[0], 0u);
        EXPECT_EQ(l->programOffsets[1], c.stride);
        // The first program starts on a multiple of the stride. The allocation itself may start
        // elsewhere, so alignmentOffset moves the program up by less than one stride within the
        // block.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(l->programCPUAddress(0)) % c.stride, 0u);
        EXPECT_LT(l->alignmentOffset, c.stride);
        // The block is filled with two-byte no-operations around the programs, which start with the
        // first core's branch.
        const uint16_t* units = static_cast<const uint16_t*>(l->allocation.cpuAddress);
        // The last two-byte unit of the block, which lies behind both programs and so must still
        // hold the filler.
        EXPECT_EQ(units[c.block / 2 - 1], 0x0006);
        // rfind with position 0 can match only at the very start of the text, so this asks whether
        // the first instruction is the branch.
        for (int p = 0; p < 2; ++p)
            EXPECT_EQ(Tarn::QuillDisassembler::disassembleOne(l->programCPUAddress(p), 16).text.rfind("B_1 ", 0), 0u);
        EXPECT_EQ(l->resource, l->allocation.chunk);
    }
}

TEST_F(DeviceTest, ProfileControlReadsTheKernelTable)
{
    // Answers structure call 261 with a 72-byte record: 16 two-byte table entries from byte 8 to
    // 39, the enabling byte at 40 and the settings word at 48. It is installed before
    // createDevice, since the loader reads the record while the device is made.
    kernel->setStructHandler(261, [](const uint8_t* in, size_t, uint8_t* out, size_t* outSize) {
        uint32_t request = 0;
        std::memcpy(&request, in, 4);
        // Other requests through the same selector are refused, so the loader gets the table only
        // if it asks with 11.
        if (request != 11) return kDockyardReturnBadArgument;
        std::memset(out, 0, 72);
        uint16_t table[16] = {0x5, 0x0, 0x3};
        std::memcpy(out + 8, table, sizeof table);
        out[40] = 1;
        uint16_t word = 0x0D07;  // first: level 3, position; second: level 1, position, flow
        std::memcpy(out + 48, &word, 2);
        *outSize = 72;
        return kDockyardSuccess;
    });
    Ref<TarnSorrelFamilyDevice> dev = createDevice();
    ASSERT_TRUE(dev);
    Tarn::USCProfileControlStateLoaderGen1* l = dev->_impl->_profileControlLoader.get();
    EXPECT_TRUE(l->enabled);
    EXPECT_EQ(l->branchBlocks[0], 0x5);
    EXPECT_EQ(l->branchBlocks[2], 0x3);

    // Setting word 0x0D07 at byte 48, little-endian.
    DockyardProfileControlRecord word;
    word.bytes[48] = 0x07;
    word.bytes[49] = 0x0D;
    // Each byte of the word describes one program. 0x07 is binary 0111: level 3 in the low two
    // bits, then the position bit. 0x0D is 1101: level 1, then the position and flow bits.
    Tarn::ProfileConfiguration first = Tarn::ProfileControlKernelRecord::decodeConfiguration(word, 0);
    Tarn::ProfileConfiguration second = Tarn::ProfileControlKernelRecord::decodeConfiguration(word, 1);
    EXPECT_EQ(first.cliqueTraceLevel, 3);
    EXPECT_TRUE(first.emitPosition);
    EXPECT_FALSE(first.emitThreadControlFlow);
    EXPECT_EQ(second.cliqueTraceLevel, 1);
    EXPECT_TRUE(second.emitPosition);
    EXPECT_TRUE(second.emitThreadControlFlow);
    Tarn::ProfileConfiguration both[2] = {first, second};
    DockyardProfileControlRecord encoded;
    // Encodes the two decoded settings into a fresh record, which has to give the same two bytes
    // again. This keeps the two directions in step with each other.
    Tarn::ProfileControlKernelRecord::encodeConfigurations(encoded, both);
    EXPECT_EQ(encoded.bytes[48], 0x07);
    EXPECT_EQ(encoded.bytes[49], 0x0D);
}

// Each device owns its profile-control programs; the process-wide instance is the latest live one and
// never points into a destroyed device's heap.
TEST_F(DeviceTest, ProfileControlLoaderLifetimeIsPerDevice)
{
    Ref<TarnSorrelFamilyDevice> a = createDevice();
    Ref<TarnSorrelFamilyDevice> b = createDevice(true);
    ASSERT_TRUE(a && b);
    // The newest device provides the process-wide instance, although the older one is still alive.
    EXPECT_EQ(Tarn::USCProfileControlStateLoaderGen1::processInstance(), b->_impl->_profileControlLoader.get());
    // Destroying the newest device must hand the instance back to the survivor, not leave it
    // pointing at freed programs.
    b = nullptr;
    EXPECT_EQ(Tarn::USCProfileControlStateLoaderGen1::processInstance(), a->_impl->_profileControlLoader.get());
    // The survivor's programs are intact and still receive profile-control changes.
    EXPECT_EQ(kernel->deliverNotification(1, 0), 1u);
    EXPECT_EQ(Tarn::QuillDisassembler::disassembleOne(a->_impl->_profileControlLoader->programCPUAddress(0), 16)
                  .text.rfind("B_1 ", 0),
              0u);
    a = nullptr;
    EXPECT_EQ(Tarn::USCProfileControlStateLoaderGen1::processInstance(), nullptr);
}

TEST_F(DeviceTest, DeviceNotifications)
{
    Ref<TarnSorrelFamilyDevice> dev = createDevice();
    ASSERT_TRUE(dev);

    // Type 0: sampler QoS override.
    EXPECT_EQ(kernel->deliverNotification(0, 7), 1u);
    EXPECT_EQ(dev->_impl->samplerQoSOverride(), 7u);
    // A non-zero result is dropped.
    kernel->deliverNotification(0, 9, kDockyardReturnError);
    EXPECT_EQ(dev->_impl->samplerQoSOverride(), 7u);

    // Type 1 whose state read fails falls back to defaults and says so.
    kernel->failSelector(261, kDockyardReturnNotReady);
    ::testing::internal::CaptureStderr();
    // The notification is handled before this call returns, so its message is already in the
    // captured text.
    kernel->deliverNotification(1, 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Tarn: Cannot determine the current kernel state of USC profile control. Falling back on default "
                       "settings\n"),
              std::string::npos)
        << err;
    // The default settings leave profile control switched off.
    EXPECT_FALSE(dev->_impl->_profileControlLoader->enabled);

    // Any other type is reported.
    ::testing::internal::CaptureStderr();
    kernel->deliverNotification(5, 0);
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(":deviceNotificationCallback: *** Invalid Tarn device notification\n"), std::string::npos) << err;

    // After teardown no notification reaches the device.
    dev = nullptr;
    // No receiver is left. A registration that outlived its device would be counted here and would
    // call into freed memory.
    EXPECT_EQ(kernel->deliverNotification(0, 1), 0u);
}

TEST(SamplerQoS, OverrideRewritesBits54To59)
{
    const uint64_t word = 0xFFFFFFFFFFFFFFFFull;
    // Overrides 1 and 3 both put binary 111110 into the field. In a word of all ones this clears
    // bit 54 alone, and in a zero word it sets bits 55 to 59. The override 1 << 32 clears all six
    // bits. Bits outside the field keep their value.
    EXPECT_EQ(Tarn::applySamplerQoSOverride(word, 1), 0xFFBFFFFFFFFFFFFFull);
    EXPECT_EQ(Tarn::applySamplerQoSOverride(word, uint64_t{1} << 32), 0xF03FFFFFFFFFFFFFull);
    EXPECT_EQ(Tarn::applySamplerQoSOverride(0, 3), 0x0F80000000000000ull);
}

TEST_F(DeviceTest, TeardownReleasesEverything)
{
    // Measured before the device exists, so that GPU memory held by others does not disturb the
    // comparison at the end.
    const uint64_t gpuBytes = GantryGPUMemoryLiveBytes();
    Ref<TarnSorrelFamilyDevice> dev = createDevice();
    ASSERT_TRUE(dev);
    EXPECT_GT(GantryGPUMemoryLiveBytes(), gpuBytes);
    EXPECT_EQ(DockyardLiveNotificationPortCount(), baselinePorts + 1);
    // A weak reference does not keep the device alive. If lock() still gave a device after dev is
    // cleared, something else, such as a reference cycle, would be holding it.
    WeakRef<TarnSorrelFamilyDevice> weak(dev.get());
    dev = nullptr;
    EXPECT_FALSE(weak.lock());
    EXPECT_EQ(DockyardLiveNotificationPortCount(), baselinePorts);
    EXPECT_EQ(GantryGPUMemoryLiveBytes(), gpuBytes);
    // The kernel side must have no registration left either, or it could still call back into the
    // destroyed device.
    EXPECT_EQ(kernel->liveRegistrationCount(), 0u);
}

TEST_F(DeviceTest, SettingsReadAtConstruction)
{
    // The pointers in env are not copied, so the strings they point to have to live as long as the
    // cases. That is why the long values are named variables and not temporaries.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        std::optional<int64_t> tgmem;
        std::optional<int64_t> cpuMappingMode;
        uint32_t statelessMode, rtvFlag, rtvMode;
        int32_t maxTGMem;
        uint32_t mappingMode;
    };
    const std::string longValue(15, 'c');
    const std::string longRTV(20, 'x');
    // The threadgroup limit defaults to 12 and is clamped to 0 to 63, so 100 gives 63 and -5 gives
    // 0. Mapping mode 7 ends up as 2. TKC_LBRT counts only where TKC_RTV is missing or too long,
    // and the flag is 1 only in the case where TKC_RTV itself supplied the mode.
    const Case cases[] = {
        {"defaults", {}, std::nullopt, std::nullopt, 0, 0, 0, 12, 0},
        {"partial call", {{"TKC_STATELESS_PSO_PROTOTYPE", "partialcall"}}, std::nullopt, std::nullopt, 2, 0, 0, 12, 0},
        {"call by digit", {{"TKC_STATELESS_PSO_PROTOTYPE", "1"}}, std::nullopt, std::nullopt, 1, 0, 0, 12, 0},
        {"too long", {{"TKC_STATELESS_PSO_PROTOTYPE", longValue.c_str()}}, std::nullopt, std::nullopt, 0, 0, 0, 12, 0},
        {"rtv wins", {{"TKC_RTV", "backend"}, {"TKC_LBRT", "overlap"}}, std::nullopt, std::nullopt, 0, 1, 3, 12, 0},
        {"long rtv falls back", {{"TKC_RTV", longRTV.c_str()}, {"TKC_LBRT", "6"}}, std::nullopt, std::nullopt, 0, 0, 6, 12, 0},
        {"unknown rtv", {{"TKC_RTV", "sideways"}}, std::nullopt, std::nullopt, 0, 0, 0, 12, 0},
        {"tgmem high", {}, 100, std::nullopt, 0, 0, 0, 63, 0},
        {"tgmem negative", {}, -5, std::nullopt, 0, 0, 0, 0, 0},
        {"mapping mode 7", {}, std::nullopt, 7, 0, 0, 0, 12, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetProcessState();
        // Unsets the three variables first, so that values from the shell that runs the test
        // cannot change a case.
        ScopedEnv env{{"TKC_STATELESS_PSO_PROTOTYPE", nullptr}, {"TKC_RTV", nullptr}, {"TKC_LBRT", nullptr}};
        for (auto& [k, v] : c.env) env.set(k, v);
        SysBootArgSetForTesting("gpu_usc_max_tgmem", c.tgmem);
        if (c.cpuMappingMode) SysPreferencesSetValue(KLNPreferenceDomain, "CPUMappingForPrivateTexturesMode", SysValue(*c.cpuMappingMode));
        Ref<TarnSorrelFamilyDevice> dev = createDevice();
        ASSERT_TRUE(dev);
        Tarn::Device& d = *dev->_impl;
        EXPECT_EQ(d._statelessPrototypeMode, c.statelessMode);
        EXPECT_EQ(d._renderTargetViewFlag, c.rtvFlag);
        EXPECT_EQ(d._renderTargetViewMode, c.rtvMode);
        EXPECT_EQ(d._maxThreadgroupMemory, c.maxTGMem);
        EXPECT_EQ(d._cpuMappingForPrivateTexturesMode, c.mappingMode);
    }
}

TEST_F(DeviceTest, PreferencesAndFeatureFlags)
{
    SysPreferencesSetValue(KLNPreferenceDomain, "DisableDriverSuballocation", SysValue(true));
    // This preference is given as text, not as a boolean, and "YES" has to count as true.
    SysPreferencesSetValue(KLNPreferenceDomain, "CommandQueueLifetimeTracing", SysValue("YES"));
    SysPreferencesSetValue(KLNPreferenceDomain, "PlinthCompressedWriteValidation", SysValue(false));
    SysFeatureSetForTesting("Tarn", "enable_uma_with_preempt_formula", true);
    SysDeviceInfoSetForTesting("InternalBuild", true);
    SysProgramInfo info;
    info.activePlatform = 2;
    // The major version sits above the low 16 bits, so 0x0D0000 means SDK 13.0, which is below the
    // limit of 14.0 tested at the end.
    info.sdkVersion = 0x0D0000;
    SysSetProgramInfoForTesting(info);
    // Everything above has to be set by now, because the device reads these settings while it is
    // constructed.
    Ref<TarnSorrelFamilyDevice> dev = createDevice();
    ASSERT_TRUE(dev);
    Tarn::Device& d = *dev->_impl;
    EXPECT_TRUE(d._disableDriverSuballocation);
    EXPECT_TRUE(d._commandQueueLifetimeTracing);
    EXPECT_FALSE(d._plinthCompressedWriteValidation);
    EXPECT_TRUE(d._umaWithPreemptFormula);
    // This flag was not set above, so it has to stay off. The flag that was set must not switch on
    // its neighbour.
    EXPECT_FALSE(d._disableUICFlushingForResidencySets);
    EXPECT_TRUE(d._internalBuild);
    EXPECT_TRUE(d._platformFlag);
    // Mode 0 on the platform with an SDK older than 14.0 does not map private textures.
    EXPECT_FALSE(d._cpuMappingForPrivateTextures);
}

TEST(FatalChecks, ComposedDriverProgramMessage)
{
    const char key[] = "KEYBYTES";
    // Error 3 is turned into its name, and the key follows as plain characters.
    EXPECT_EQ(Tarn::composeDriverProgramCrashMessage("compile failed", 3, key, 8),
              "compile failed (KLNCompilerErrorTimeout). KEYBYTES");
    // The code 9 has no name and gets the fallback. The given length decides how much of the key
    // is printed: 3 of "KEYBYTES" gives "KEY".
    EXPECT_EQ(Tarn::composeDriverProgramCrashMessage("x", 9, key, 3), "x (UnknownErrorCode). KEY");
    EXPECT_STREQ(Tarn::compilerErrorName(1), "KLNCompilerErrorFatalError");
    EXPECT_STREQ(Tarn::compilerErrorName(2), "KLNCompilerErrorCompilationError");
}

TEST(FatalChecksDeathTest, CrashFunctionsStopTheProcess)
{
    // In this style the child process starts the test program afresh and runs up to the death
    // statement, so it does not depend on threads that were running at the time of a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char key[] = "K1";
    // The expected text is a regular expression, so brackets, parentheses and dots are escaped.
    // The 2 is the key length, which prints "K1" without its end mark.
    EXPECT_DEATH(tarnsCrashedDriverProgramCompile({"bad", Tarn::compilerErrorName(3), 2, key}),
                 "crash in \\[Tarn\\] Crashed\\.: bad \\(KLNCompilerErrorTimeout\\)\\. K1");
    EXPECT_DEATH(tarnsFailedAssertionDebugBuffer(), "DebugBuffer Shmem's allocation \\(and grow\\) failed\\.");
    EXPECT_DEATH(tarnsFailedAssertionCompilerNoError("compiler says no"), "compiler says no");
}

TEST_F(DeviceTest, CommandBufferActivityCountIsChecked)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Ref<TarnSorrelFamilyDevice> dev = createDevice();
    ASSERT_TRUE(dev);
    dev->_impl->alertCommandBufferActivityStart();
    EXPECT_EQ(dev->_impl->commandBuffersInFlight(), 1);
    dev->_impl->alertCommandBufferActivityComplete();
    EXPECT_EQ(dev->_impl->commandBuffersInFlight(), 0);
    // The statement runs in the child process, so the counter set to -1 there does not reach this
    // process. Completing a command buffer checks the value from before the decrement, and a
    // negative one stops the process.
    EXPECT_DEATH(
        {
            dev->_impl->_commandBuffersInFlight = -1;
            dev->_impl->alertCommandBufferActivityComplete();
        },
        "crash in \\[Tarn\\] Failed assertion \"previousValue >= 0\":");
    // 2147483647 is the largest int, so one more command buffer would overflow the counter. The
    // start is refused at that value.
    EXPECT_DEATH(
        {
            dev->_impl->_commandBuffersInFlight = 2147483647;
            dev->_impl->alertCommandBufferActivityStart();
        },
        "crash in \\[Tarn\\] Failed assertion \"previousValue < 2147483647\":");
}

}  // namespace
