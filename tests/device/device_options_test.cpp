/*
 * Checks how the device option word is worked out from environment variables, the program's
 * deployment version, per-application tables and an override, and how the kernel's option word
 * follows from it. The option-bit tests set these process-wide inputs, call computeDeviceOptions
 * directly and compare the whole word, so a stray bit fails as surely as a missing one. Since the
 * inputs are global, OptionsTest clears the variables and fixes the process name before each test.
 * One test goes through created devices instead, where the word is gathered once and later
 * environment changes have no effect. The others cover number parsing, version comparison and tick
 * conversion.
 */
#include <gtest/gtest.h>

#include "device/support/tarns_util.h"
#include "device_fixture.h"

using namespace TarnTest;
namespace DO = Tarn::DeviceOptions;

namespace {

// All environment variables the gathering reads, cleared for each case.
const char* const kOptionVariables[] = {
    "KLN_SHADER_PAGE_FAULT_REPORTING", "KLN_COMPAT_NO_OOB_FAULT",      "KLN_COMPAT_DISCARD",
    "KLN_COMPAT_INVARIANT",            "KLN_COMPAT_LOAD_ACTION",       "KLN_COMPAT_STORE_ACTION",
    "KLN_COMPAT_DEPTH_SNAPSHOT",       "KLN_COMPAT_SIMD_BARRIER",      "KLN_COMPAT_CONCURRENT_DISPATCH",
    "KLN_COMPAT_TRACKED_HEAP",         "TARN_FLAT_VARYING_ANALYSIS",   "TARN_FORCE_CONSISTENT_TILE_SIZE",
    "TARN_DISABLE_CONSERVATIVE_DEPTH", "TARN_COMPUTE_SPLIT_DISPATCH",  "TARN_ENABLE_FMA_FOLD",
    "TARN_ENABLE_ZLS_STALL",           "TARN_RELAX_CDM_CTXSTORE_TIMEOUT", "KLN_COMPAT_DEVICE_NAME",
};

class OptionsTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // A null value unsets the variable, and ScopedEnv remembers what it held before. Later
        // env.set calls on the same name keep that first saved value, so the developer's own
        // environment comes back when the fixture is destroyed.
        for (const char* v : kOptionVariables) env.set(v, nullptr);
        // Programs without a bundle identifier are matched by process name, so a fixed name that
        // no test row uses keeps the real binary's name out of the results.
        SysSetProcessNameForTesting("options-test");
    }
    ScopedEnv env;
};

// One row of inputs and the exact word they must give. `legacy` picks the deployment version,
// which decides whether the compatibility defaults start switched on.
struct EnvCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    bool legacy;
    uint64_t expectedOptions;
};

TEST_F(OptionsTest, EnvironmentDecidesOptionBits)
{
    // The bits a legacy program gets with no variable set. Each can still be cleared by its own
    // variable, as the "cleared one by one" row shows.
    const uint64_t legacyDefaults =
        DO::compatDiscard | DO::compatInvariant | DO::compatLoadAction | DO::compatDepthSnapshot | DO::disableConservativeDepth;
    // Out-of-bounds faults are suppressed by default. Page fault reporting drops that bit, but an
    // explicit KLN_COMPAT_NO_OOB_FAULT of 1 brings it back, so the specific variable wins over the
    // general one. Only a plain "0" or "1" counts in these rows: "true", " 1", "01" and the empty
    // string all leave the default as it was.
    const EnvCase cases[] = {
        {"nothing set", {}, false, DO::noOutOfBoundsFault},
        {"page fault reporting", {{"KLN_SHADER_PAGE_FAULT_REPORTING", "1"}}, false, 0},
        {"reporting, then no-oob forced", {{"KLN_SHADER_PAGE_FAULT_REPORTING", "1"}, {"KLN_COMPAT_NO_OOB_FAULT", "1"}}, false,
         DO::noOutOfBoundsFault},
        {"no-oob cleared", {{"KLN_COMPAT_NO_OOB_FAULT", "0"}}, false, 0},
        {"each switch on",
         {{"TARN_COMPUTE_SPLIT_DISPATCH", "1"}, {"TARN_FLAT_VARYING_ANALYSIS", "1"}, {"TARN_ENABLE_ZLS_STALL", "1"},
          {"TARN_ENABLE_FMA_FOLD", "1"}, {"KLN_COMPAT_TRACKED_HEAP", "1"}, {"TARN_RELAX_CDM_CTXSTORE_TIMEOUT", "1"},
          {"KLN_COMPAT_SIMD_BARRIER", "1"}, {"KLN_COMPAT_CONCURRENT_DISPATCH", "1"}, {"KLN_COMPAT_STORE_ACTION", "1"},
          {"TARN_FORCE_CONSISTENT_TILE_SIZE", "1"}},
         false,
         DO::noOutOfBoundsFault | DO::computeSplitDispatch | DO::flatVaryingAnalysis | DO::enableZLSStall |
             DO::enableFMAFold | DO::compatTrackedHeap | DO::relaxCDMContextStoreTimeout | DO::compatSIMDBarrier |
             DO::compatConcurrentDispatch | DO::compatStoreAction | DO::forceConsistentTileSize},
        {"legacy defaults", {}, true, DO::noOutOfBoundsFault | legacyDefaults},
        {"legacy defaults cleared one by one",
         {{"KLN_COMPAT_DISCARD", "0"}, {"KLN_COMPAT_INVARIANT", "0"}, {"KLN_COMPAT_LOAD_ACTION", "0"},
          {"KLN_COMPAT_DEPTH_SNAPSHOT", "0"}, {"TARN_DISABLE_CONSERVATIVE_DEPTH", "0"}},
         true, DO::noOutOfBoundsFault},
        {"unusable values keep defaults", {{"TARN_ENABLE_ZLS_STALL", "true"}, {"KLN_COMPAT_NO_OOB_FAULT", " 1"}}, false,
         DO::noOutOfBoundsFault},
        {"leading zero is unusable", {{"TARN_COMPUTE_SPLIT_DISPATCH", "01"}}, false, DO::noOutOfBoundsFault},
        {"empty is the default", {{"KLN_COMPAT_NO_OOB_FAULT", ""}}, false, DO::noOutOfBoundsFault},
    };
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that its destructor unsets this row's variables before the
        // next row runs; otherwise switches would pile up from row to row.
        ScopedEnv local;
        for (auto& [k, v] : c.vars) local.set(k, v);
        SysProgramInfo info;
        // The lower value makes the program legacy and the higher one does not; the rest of the
        // program information stays at its defaults.
        info.minimumDeploymentVersionSet = c.legacy ? 0x07E30000 : 0x07E90000;
        SysSetProgramInfoForTesting(info);
        ::testing::internal::CaptureStderr();
        Tarn::GatheredDeviceOptions g = Tarn::computeDeviceOptions();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(g.options, c.expectedOptions) << std::hex << g.options;
    }
}

TEST_F(OptionsTest, KernelOptionsFollowTheFinalWord)
{
    // With nothing set, the single default option bit maps to a single kernel bit.
    Tarn::GatheredDeviceOptions g = Tarn::computeDeviceOptions();
    EXPECT_EQ(g.kernelOptions, Tarn::KernelOptions::fromNoOutOfBoundsFault);

    // The framework's override replaces every bit, and the kernel word follows it.
    uint64_t override = DO::kernelOption0 | DO::relaxCDMContextStoreTimeout | (1ull << 40);
    KLNSetOverridenDeviceCreationFlagsForTesting(&override);
    // Set after the override to show that the environment no longer counts: the stall bit must be
    // missing from the result. The default no-fault bit is missing from the override too, so its
    // kernel bit must also go, which proves the kernel word is derived after the override is
    // applied.
    env.set("TARN_ENABLE_ZLS_STALL", "1");
    g = Tarn::computeDeviceOptions();
    EXPECT_EQ(g.options, override);
    EXPECT_EQ(g.kernelOptions, Tarn::KernelOptions::fromKernelOption0 | Tarn::KernelOptions::fromRelaxCDMTimeout);
}

TEST_F(OptionsTest, UnusableBooleanIsReportedOncePerRead)
{
    env.set("TARN_ENABLE_ZLS_STALL", "true");
    ::testing::internal::CaptureStderr();
    // Starts as the opposite of the default, so the false checked below can only have been written
    // by the call.
    bool v = true;
    findEnvVarNum("TARN_ENABLE_ZLS_STALL", v, false);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(v);
    EXPECT_NE(err.find("Tarn: tarns_util:"), std::string::npos);
    EXPECT_NE(err.find(":findEnvVarNum: *** Unsupported value for EV TARN_ENABLE_ZLS_STALL (true)\n"), std::string::npos)
        << err;
    // Searches again from one character past the first match; finding nothing means the message
    // was printed once.
    EXPECT_EQ(err.find("Unsupported", err.find("Unsupported") + 1), std::string::npos);
}

// The number reader accepts a leading numeric part and ignores what follows, so "12abc" gives 12.
// Only a lowercase 0x prefix selects hexadecimal: "0x1F" gives 31, while "0X1F" stops after its
// first digit and gives 0. "-1" wraps to the largest 64-bit value. Text without digits is
// reported, but an empty or unset variable fails silently.
TEST_F(OptionsTest, NumberReader)
{
    struct NumCase {
        const char* value;
        bool ok;
        uint64_t result;
        bool reported;
    };
    const NumCase cases[] = {
        {"0x1F", true, 31, false},   {"31", true, 31, false},    {"0X1F", true, 0, false},
        {"q", false, 0, true},       {"-1", true, UINT64_MAX, false}, {"12abc", true, 12, false},
        {"  42", true, 42, false},   {"", false, 0, false},      {nullptr, false, 0, false},
    };
    for (const NumCase& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        env.set("TARN_FORCE_GPU_PRIORITY", c.value);
        // 77 appears in no expected result, so an untouched output shows up. On failure the result
        // is 0, neither this value nor the 5 passed to the call.
        uint64_t r = 77;
        ::testing::internal::CaptureStderr();
        bool ok = findEnvVarNum("TARN_FORCE_GPU_PRIORITY", r, 5);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(!err.empty(), c.reported) << err;
    }
}

// The first device created gathers the options for the whole process, and the reset in the
// fixture's SetUp is what lets this test see a first gathering.
TEST_F(OptionsTest, GatheredOncePerProcessAndSharedByLaterDevices)
{
    env.set("TARN_ENABLE_ZLS_STALL", "1");
    Ref<TarnSorrelFamilyDevice> first = createDevice();
    ASSERT_TRUE(first);
    env.set("TARN_ENABLE_ZLS_STALL", "0");
    env.set("TARN_COMPUTE_SPLIT_DISPATCH", "1");
    // The other chip variant, created after both variables changed. Gathering again would lose the
    // stall bit and gain the split-dispatch bit.
    Ref<TarnSorrelFamilyDevice> second = createDevice(true);
    ASSERT_TRUE(second);
    const uint64_t expected = DO::noOutOfBoundsFault | DO::enableZLSStall;
    EXPECT_EQ(first->deviceCreationFlags(), expected);
    // A later device receives the same options as the first, not an empty word.
    EXPECT_EQ(second->deviceCreationFlags(), expected);
    // The stall option has no kernel counterpart, so only the no-fault bit is passed on.
    EXPECT_EQ(first->kernelOptions(), Tarn::KernelOptions::fromNoOutOfBoundsFault);
    EXPECT_EQ(second->kernelOptions(), first->kernelOptions());
}

TEST(TimeBase, ConvertsTicksWithTheProcessRatio)
{
    Tarn::TimebaseInfo tb = Tarn::getTimebaseInfo();
    ASSERT_NE(tb.denom, 0u);
    // Multiplies before dividing, so the integer division loses as little as possible: with a
    // ratio of 125/3, 3000 ticks are 375000 / 3 = 125000 ns.
    EXPECT_EQ(Tarn::ticksToNanoseconds(3000), 3000ull * tb.numer / tb.denom);
}

// ---- per-application tables --------------------------------------------------------------

TEST(CompareToVersion, DottedComponentsCompareNumerically)
{
    struct V {
        const char* a;
        const char* b;
        int expected;
    };
    // A missing component counts as zero, so "1.2" equals "1.2.0", and leading zeros do not
    // matter. Components compare as numbers, so "1.10" is above "1.9", where a plain text
    // comparison would say the opposite. Letters after equal digits still decide the order.
    const V cases[] = {{"1.2", "1.2.0", 0}, {"1.10", "1.9", 1},  {"1.2.2", "1.2.3", -1}, {"2", "1.2.3", 1},
                       {"0", "0", 0},        {"10", "9", 1},       {"1.02", "1.2", 0},     {"1.2a", "1.2b", -1}};
    for (const V& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(Tarn::compareToVersion(c.a, c.b), c.expected);
        // Swapping the arguments must flip the sign, and equal versions must stay 0 both ways.
        EXPECT_EQ(Tarn::compareToVersion(c.b, c.a), -c.expected);
    }
}

TEST_F(OptionsTest, RowsMatchByPrefixCaseAndVersionRange)
{
    Tarn::AppBundleTable table = {
        [] {
            Tarn::AppBundleInfo r;
            r.identifierPrefix = "com.Example.Game";
            r.minimumVersion = "1.2.3";
            // Flags are pointers to members of DeviceOptionFlags. The null entry has to be
            // skipped, since writing through it would be undefined.
            r.flags = {&Tarn::DeviceOptionFlags::compatTrackedHeap, nullptr};
            return r;
        }(),
        [] {
            Tarn::AppBundleInfo r;
            r.identifierPrefix = "renderer-tool";
            // With the check off, the minimum of "5" must be ignored; the matching cases below
            // have an empty version and would otherwise fail it.
            r.checkVersion = false;
            r.minimumVersion = "5";
            r.flags = {&Tarn::DeviceOptionFlags::enableFMAFold};
            return r;
        }(),
    };
    struct AppCase {
        const char* identifier;
        const char* version;
        const char* processName;
        bool heap;
        bool fma;
    };
    // The prefix matches in any letter case and may be followed by more text, but a shorter
    // identifier does not match. An empty version fails the minimum of 1.2.3, while "1.10" passes
    // because 10 is above 2. The process name is consulted only when the identifier is empty, so
    // "org.other" running as renderer-tool gets nothing.
    const AppCase cases[] = {
        {"com.example.game", "1.2.3", "x", true, false},    {"COM.EXAMPLE.GAMEPLUS", "1.10", "x", true, false},
        {"com.example.game", "2", "x", true, false},        {"com.example.game", "1.2", "x", false, false},
        {"com.example.game", "1.2.2", "x", false, false},   {"com.example.game", "", "x", false, false},
        {"com.example.gam", "9", "x", false, false},        {"", "", "renderer-tool", false, true},
        {"", "", "Renderer-Tool-2", false, true},           {"org.other", "1", "renderer-tool", false, false},
    };
    for (const AppCase& c : cases) {
        SCOPED_TRACE(std::string(c.identifier) + " " + c.version + " " + c.processName);
        SysSetMainBundleForTesting({c.identifier, c.version, {}});
        SysSetProcessNameForTesting(c.processName);
        // Fresh flags for each case, so a flag set by an earlier match cannot carry over.
        Tarn::DeviceOptionFlags f;
        Tarn::applyWorkaroundForAppList(table, f);
        EXPECT_EQ(f.compatTrackedHeap, c.heap);
        EXPECT_EQ(f.enableFMAFold, c.fma);
    }
}

TEST_F(OptionsTest, BuiltInTablesApplyByGroup)
{
    EXPECT_EQ(Tarn::compatibilityTable1().size(), 1u);
    EXPECT_EQ(Tarn::compatibilityTable2().size(), 17u);
    const Tarn::AppBundleTable t3 = Tarn::compatibilityTable3();
    // Stops here on a wrong size, because rows are picked by index below and a shorter table would
    // be read past its end.
    ASSERT_EQ(t3.size(), 45u);
    // Row 9 (index 8) switches on three flags; only a legacy application gets table 3.
    SysSetMainBundleForTesting({t3[8].identifierPrefix, "1.0", {}});
    SysProgramInfo legacy;
    legacy.minimumDeploymentVersionSet = 0x07E30000;
    SysSetProgramInfoForTesting(legacy);
    uint64_t w = Tarn::computeDeviceOptions().options;
    EXPECT_EQ(w, DO::noOutOfBoundsFault | DO::compatConcurrentDispatch | DO::enableFMAFold | DO::compatDiscard |
                     DO::compatInvariant | DO::compatLoadAction | DO::compatDepthSnapshot | DO::disableConservativeDepth);
    // The same application is no longer legacy, so both the table 3 flags and the legacy defaults
    // disappear.
    SysSetProgramInfoForTesting(SysProgramInfo{});
    EXPECT_EQ(Tarn::computeDeviceOptions().options, DO::noOutOfBoundsFault);
    // Table 2 rows are matched through the process name of bare tools.
    SysSetMainBundleForTesting({"", "", {}});
    SysSetProcessNameForTesting("gpu-bench");
    EXPECT_EQ(Tarn::computeDeviceOptions().options, DO::noOutOfBoundsFault | DO::relaxCDMContextStoreTimeout);
    // Table 1 turns off compressed writes.
    SysSetMainBundleForTesting({Tarn::compatibilityTable1()[0].identifierPrefix, "3", {}});
    // The process name is still "gpu-bench", but the identifier is no longer empty, so the table 2
    // bit is gone.
    EXPECT_EQ(Tarn::computeDeviceOptions().options, DO::noOutOfBoundsFault | DO::disableCompressedWrites);
}

TEST_F(OptionsTest, CompatibilityNameFromEnvironment)
{
    struct NameCase {
        const char* value;
        bool replaced;
        const char* name;
        const char* vendor;
    };
    // Kept in a named string because the case stores only a pointer to its characters.
    const std::string longName(300, 'x');
    // The vendor is the text before the first space, so a one-word name has none. An overlong or
    // empty value is refused and replaces nothing.
    const NameCase cases[] = {
        {"Acme Rocket GPU", true, "Acme Rocket GPU", "Acme"},
        {"Acme", true, "Acme", ""},
        {longName.c_str(), false, "", ""},
        {"", false, "", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.value);
        env.set("KLN_COMPAT_DEVICE_NAME", c.value);
        Tarn::GatheredDeviceOptions g = Tarn::computeDeviceOptions();
        EXPECT_EQ(g.replaceNameAccessors, c.replaced);
        EXPECT_EQ(g.compatDeviceName, c.name);
        EXPECT_EQ(g.compatDeviceVendor, c.vendor);
        // The variable is emptied for later reads and child processes.
        ASSERT_NE(std::getenv("KLN_COMPAT_DEVICE_NAME"), nullptr);
        // Holds for refused values too: the variable stays defined but empty, which is why each
        // case has to set it again.
        EXPECT_STREQ(std::getenv("KLN_COMPAT_DEVICE_NAME"), "");
    }
}

// Without the environment variable, which SetUp cleared, the name comes from the matched table
// row, and its vendor is again the first word. Table 3 needs a legacy program.
TEST_F(OptionsTest, TableNameFlagUsesVendorDefault)
{
    SysProgramInfo legacy;
    legacy.minimumDeploymentVersionSet = 0x07E30000;
    SysSetProgramInfoForTesting(legacy);
    const Tarn::AppBundleTable t3 = Tarn::compatibilityTable3();
    SysSetMainBundleForTesting({t3[7].identifierPrefix, "1", {}});  // row 8: the Intel name
    Tarn::GatheredDeviceOptions g = Tarn::computeDeviceOptions();
    EXPECT_EQ(g.compatDeviceName, "Intel Compatibility Mode");
    EXPECT_EQ(g.compatDeviceVendor, "Intel");
    SysSetMainBundleForTesting({t3[5].identifierPrefix, "1", {}});  // row 6: the default name
    g = Tarn::computeDeviceOptions();
    EXPECT_EQ(g.compatDeviceName, "AMD Compatibility Mode");
    EXPECT_EQ(g.compatDeviceVendor, "AMD");
}

}  // namespace
