// The device's compiler set-up: driver-shader file, compiler hash, target data, cache identity and the
// compile front with its two factories.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>

#include "compiler/tarn_compiler.h"
#include "compiler/tarn_compiler_setup.h"
#include "compiler/tkc_target.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_tile_shader_factory.h"
#include "device_fixture.h"
#include "platform/compiler_service/compiler_service.h"

namespace TarnTest {
namespace {

namespace fs = std::filesystem;

// Reports reach the log once at error level (and once more at info level).
size_t logged(const std::string& text)
{
    // The comparison yields 0 or 1, which is added up. Entries at info level are skipped, so one
    // report counts as 1 although it is logged twice.
    size_t n = 0;
    for (const SysLogEntry& e : SysLogEntries())
        n += e.level == SysLogLevel::Error && e.message.find(text) != std::string::npos;
    return n;
}

// A reference to the fixture's own string, so a test that needs a damaged hash first copies it
// with std::string(kGoodHash) and edits the copy.
const std::string& kGoodHash = InstalledBundle::kHash;

// Starts each test from an installed bundle without driver shaders, runtime library and hash file.
// A test then puts back just the files its case needs, before it creates a device.
class CompilerSetupTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        dir = bundle.dir;
        // Kept in memory from the build's own resources, so that writeBundle can restore the file
        // after the removal below and a test can write a shortened copy. Removing a file that is
        // not there is no error for fs::remove.
        builtDriverShaders = InstalledBundle::read(bundle.builtResources / "ds.B0");
        fs::remove(dir / "ds.B0");
        fs::remove(dir / "kiln_rt.kilnlib");
        fs::remove(dir / "compiler" / "tarna_compiler_hash");
    }
    // The driver-shader file as the build made it, unless another is given.
    void writeBundle(bool driverShaders = true, bool runtime = true, const std::optional<std::string>& ds = std::nullopt)
    {
        // With driverShaders false the ds argument has no effect, and no file is written.
        if (driverShaders) writeFile(dir / "ds.B0", ds.value_or(builtDriverShaders));
        if (runtime) writeFile(dir / "kiln_rt.kilnlib", "runtime");
    }
    void writeHash(const std::string& text) { writeFile(dir / "compiler" / "tarna_compiler_hash", text); }
    // The reference points into the device, so the caller has to hold its Ref for as long as it
    // uses the result.
    static Tarn::Device& core(TarnSorrelFamilyDevice* d) { return *d->_impl; }

    static void writeFile(const fs::path& path, const std::string& bytes) { InstalledBundle::write(path, bytes); }
    fs::path dir;
    std::string builtDriverShaders;
};

TEST_F(CompilerSetupTest, GoodBundleMakesTheCompileFrontAndBothFactories)
{
    // Both files have to be in place before createDevice, because the set-up reads them while the
    // device is being made.
    writeBundle();
    writeHash(kGoodHash);
    Ref<TarnSorrelFamilyDevice> d = createDevice();
    ASSERT_TRUE(d);
    Tarn::Device& c = core(d.get());
    ASSERT_TRUE(c._compiler);
    EXPECT_TRUE(c._commonShaderFactory);
    EXPECT_TRUE(c._tileShaderFactory);
    EXPECT_EQ(c._commonShaderFactory->compiler, c._compiler.get());
    // The two factories share one compiler but must not share a function queue.
    EXPECT_NE(c._commonShaderFactory->functionQueue.get(), c._tileShaderFactory->functionQueue.get());
    EXPECT_EQ(c._targetArchitecture, 0x10024u);
    EXPECT_EQ(c._compiler->telemetry(), c._telemetry.get());

    // The driver-shader file is the read-only pipeline cache, told about the GPU revision.
    KLNPipelineCache* cache = c._compiler->driverPipelineCache();
    ASSERT_TRUE(cache);
    EXPECT_TRUE(cache->readOnly());
    EXPECT_EQ(cache->path(), (dir / "ds.B0").string());
    // It holds the driver's precompiled programs, each a compiled object for its key.
    KLNPipelineCachePrograms built;
    // Decodes the same bytes a second time, apart from the device's cache, to get a list of keys
    // and objects to compare it with.
    ASSERT_TRUE(KLNDecodePipelineCacheFile(std::span(reinterpret_cast<const uint8_t*>(builtDriverShaders.data()),
                                                     builtDriverShaders.size()),
                                           built, nullptr));
    // Without this check an empty file would pass, since the loop below would have nothing to
    // compare.
    EXPECT_GT(cache->programCount(), 0u);
    EXPECT_EQ(cache->programCount(), built.size());
    for (const auto& [key, object] : built) {
        const Ref<KLNData> held = cache->programForKeyData(key);
        ASSERT_TRUE(held);
        EXPECT_TRUE(std::ranges::equal(held->span(), object->span()));
    }
    EXPECT_EQ(cache->deviceInfo().revisionNumber, 35u);
    EXPECT_EQ(cache->deviceInfo().driverVersion, 0x20001u);
    EXPECT_STREQ(cache->deviceInfo().revisionName, "B0");
    EXPECT_EQ(cache->deviceInfo().version, 0x1000002u);

    KLNCompiler* object = d->compiler();
    ASSERT_TRUE(object);
    EXPECT_EQ(object->compilerFlags(), 0x21Cu);
    EXPECT_EQ(object->fallbackDeviceFeatureProfile(), 12u);
    EXPECT_EQ(object->device(), d.get());
    EXPECT_EQ(object->pluginPath(), (dir / "compiler" / "TarnCompilerCore").string());

    // Target data: code, 124, path length, 31 words of 1024, then the resource path.
    const std::vector<uint8_t>& t = object->targetData();
    const std::string path = dir.string();
    // 136 is 4 bytes of code, 4 for the number 124, 4 for the path length and 31 words of 4 bytes.
    ASSERT_EQ(t.size(), 136 + path.size());
    // Numbers are little-endian: 0x10024 becomes 24 00 01 00 and 1024 becomes 00 04 00 00. The
    // upper length bytes are expected to be zero, which holds for a path shorter than 256 bytes.
    const uint8_t head[16] = {0x24, 0x00, 0x01, 0x00, 0x7C, 0, 0, 0, static_cast<uint8_t>(path.size()), 0, 0, 0,
                              0x00, 0x04, 0x00, 0x00};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), t.begin()));
    // The last of the 31 words starts at 12 + 4 * 30 = 132, so this pins the end of the table as
    // the head pins its start.
    EXPECT_EQ(t[132], 0x00);
    EXPECT_EQ(t[133], 0x04);
    EXPECT_EQ(std::string(t.begin() + 136, t.end()), path);
    EXPECT_EQ(logged("Could not open"), 0u);
    EXPECT_EQ(logged("Compiler setup failed."), 0u);

    // The hash file's numbers keep their low byte.
    const Tarn::CompilerHash hash = Tarn::compilerHash();
    EXPECT_EQ(hash[0], 0x00);
    EXPECT_EQ(hash[10], 0x0a);
    EXPECT_EQ(hash[31], 0xff);

    // A second device of the process derives the same identity; another hash another identity.
    Ref<TarnSorrelFamilyDevice> again = createDevice(true);
    ASSERT_TRUE(again && again->compiler());
    EXPECT_EQ(again->compiler()->cacheUUID(), object->cacheUUID());
    Tarn::CompilerHash other = hash;
    // One flipped bit in one byte has to be enough to change the identity. The unchanged hash with
    // the same target data then gives the device's own identity again, so these two inputs
    // determine it.
    other[5] ^= 1;
    EXPECT_NE(Tarn::compilerCacheIdentity(other, t), object->cacheUUID());
    EXPECT_EQ(Tarn::compilerCacheIdentity(hash, t), object->cacheUUID());
}

// The driver programs the set-up compiles with the driver-shader file's cache are all in the file the
// build made.
TEST_F(CompilerSetupTest, DriverShaderFileHoldsTheProgramsTheSetUpAsksFor)
{
    writeBundle();
    writeHash(kGoodHash);
    Ref<TarnSorrelFamilyDevice> d = createDevice();
    ASSERT_TRUE(d && d->compiler());
    TarnCompilerCoreService* service = TarnCompilerCoreService::shared();
    // Drops the requests made while the device was created, so that the loop sees those of
    // setupDeferred alone.
    service->clearReceivedRequests();
    d->setupDeferred();
    size_t cached = 0;
    for (const TarnCompilerCoreService::ReceivedRequest& r : service->receivedRequests()) {
        // Requests that carry no pipeline cache are not looked up in the driver-shader file, so
        // they have no part in this check.
        if (!r.pipelineCache) continue;
        ++cached;
        EXPECT_EQ(r.pipelineCache.get(), core(d.get())._compiler->driverPipelineCache());
        ASSERT_TRUE(r.keyData);
        EXPECT_TRUE(r.pipelineCache->programForKeyData(r.keyData->span()))
            << "stream token " << static_cast<unsigned>(r.keyData->bytes()[0]);
    }
    // Keeps the test from passing when the loop met no request with a cache.
    EXPECT_GE(cached, 5u);
}

TEST_F(CompilerSetupTest, HashFileMissingOrMalformedGivesATimeBasedHash)
{
    // An empty file value means that no hash file is written for the case.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        const char* report;
    };
    // The second text has 31 numbers where 32 are needed, and the third has two characters
    // overwritten in the middle of a good text. Both count as malformed, not as partly usable.
    const Case cases[] = {
        {"missing", std::nullopt, "*** Could not open: "},
        {"31 numbers", std::string("1 2 3 4 5 6 7 8 9 a b c d e f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f"),
         "*** Malformed compiler hash in: "},
        {"not hexadecimal", std::string(kGoodHash).replace(6, 2, "zz"), "*** Malformed compiler hash in: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hash outlives a single device, so without this reset a later case would get the hash
        // of the one before and report nothing.
        Tarn::resetCompilerHashForTesting();
        // The counts of exactly 1 below hold for this case's messages only if the earlier ones are
        // gone.
        SysLogClear();
        fs::remove(dir / "compiler" / "tarna_compiler_hash");
        if (c.file) writeHash(*c.file);
        writeBundle();
        Ref<TarnSorrelFamilyDevice> d = createDevice();
        ASSERT_TRUE(d);
        // Not a failure: the set-up goes on.
        EXPECT_TRUE(d->compiler());
        EXPECT_EQ(logged(std::string(c.report) + (dir / "compiler" / "tarna_compiler_hash").string()), 1u);
        EXPECT_EQ(logged("tarna_compiler:"), 1u);
        const Tarn::CompilerHash h = Tarn::compilerHash();
        // The time fills at most the first 8 bytes and the other 24 stay zero. Single bytes of the
        // time may be zero, so one that is not is enough here.
        EXPECT_TRUE(std::any_of(h.begin(), h.begin() + 8, [](uint8_t b) { return b != 0; }));
        EXPECT_TRUE(std::all_of(h.begin() + 8, h.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST_F(CompilerSetupTest, FailuresLeaveNoCompileFront)
{
    // The reports are fragments, each of which must occur in some error entry. They need not come
    // from the same entry.
    struct Case {
        const char* name;
        bool driverShaders, runtime, loadFails;
        std::optional<std::string> ds;
        std::vector<std::string> reports;
    };
    // The cut file lacks just its last byte, which is already enough for it to be refused like
    // plain garbage.
    const Case cases[] = {
        {"no driver-shader file", false, true, false, std::nullopt,
         {"tarna_device_template:", "*** FATAL: driver shader binary file not found in " + dir.string() +
                                        " for extension B0!!!\n\n"}},
        {"not a pipeline cache", true, true, false, "garbage", {"*** unable to load precompiled driver shaders\n"}},
        {"a pipeline cache cut short", true, true, false, builtDriverShaders.substr(0, builtDriverShaders.size() - 1),
         {"*** unable to load precompiled driver shaders\n"}},
        {"no runtime library", true, false, false, std::nullopt,
         {"tarna_compiler:", ":initialize: *** FATAL: kiln runtime couldn't be found!!!\n\n",
          "*** Compiler setup failed.\n"}},
        {"compiler object fails", true, true, true, std::nullopt,
         {":initialize: *** Compiler initialization failed\n", "*** Compiler setup failed.\n"}},
    };
    // A good hash for all cases keeps the hash reports out of the log, so the failures come from
    // the other files or the compiler object.
    writeHash(kGoodHash);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // writeBundle adds files but removes none, so the files of the previous case have to go
        // first. Otherwise the case without a runtime library would still find one.
        fs::remove(dir / "ds.B0");
        fs::remove(dir / "kiln_rt.kilnlib");
        writeBundle(c.driverShaders, c.runtime, c.ds);
        // Has to be set before createDevice, since the compiler object is loaded during its
        // set-up.
        TarnCompilerCoreSetLoadFailsForTesting(c.loadFails);
        SysLogClear();
        Ref<TarnSorrelFamilyDevice> d = createDevice();
        ASSERT_TRUE(d);  // the caller does not act on the set-up's answer
        EXPECT_FALSE(core(d.get())._compiler);
        EXPECT_FALSE(core(d.get())._commonShaderFactory);
        EXPECT_FALSE(core(d.get())._tileShaderFactory);
        EXPECT_EQ(d->compiler(), nullptr);
        // Asking the same device again fails too and returns false, so a failed set-up leaves
        // nothing behind that a second call would take for success.
        EXPECT_FALSE(d->setupCompiler(0x10024));
        // The set-up has run twice by now, in createDevice and in the call above, so a report may
        // occur more than once.
        for (const std::string& r : c.reports) EXPECT_GE(logged(r), 1u) << r;
    }
}

TEST_F(CompilerSetupTest, UnknownArchitectureFindsNoDriverShaders)
{
    writeBundle();
    Ref<TarnSorrelFamilyDevice> d = createDevice();
    ASSERT_TRUE(d);
    // Drops what creating the device logged, so that the count below covers the call with the
    // unknown code.
    SysLogClear();
    EXPECT_FALSE(d->setupCompiler(0x12345));
    EXPECT_EQ(TKCTargetArchToFeatureProfile(0x12345), 0xFFFFFFFFu);
    // No revision matches the code, so the name stays null. The report prints this as "(null)"
    // where a known architecture would show a name such as B0.
    EXPECT_EQ(d->targetDeviceInfo()->revisionName, nullptr);
    EXPECT_EQ(d->targetDeviceInfo()->revisionNumber, 0u);
    EXPECT_EQ(logged("for extension (null)!!!"), 1u);
}

TEST(CompilerHashText, ParsesThirtyTwoHexadecimalNumbers)
{
    struct Case {
        std::string text;
        bool parses;
        uint8_t first, last;
    };
    std::string many;
    // Makes "0X0a", "0X1a" and so on, each ended by a tab. The last index is 31, and 31 % 10 = 1,
    // so the last number is 0x1a. This covers the capital prefix and tabs as separators.
    for (int i = 0; i < 32; ++i) many += "0X" + std::to_string(i % 10) + "a\t";
    // Forty characters cannot hold 32 separated numbers, which need at least 32 digits and 31
    // separators. A prefix without digits and a stray minus sign are refused as well.
    const Case cases[] = {
        {kGoodHash, true, 0x00, 0xff},
        {many + "trailing words are ignored", true, 0x0a, 0x1a},
        {std::string(kGoodHash).substr(0, 40), false, 0, 0},
        {"", false, 0, 0},
        {"0x", false, 0, 0},
        {std::string(kGoodHash).replace(3, 1, "-"), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<Tarn::CompilerHash> h = Tarn::parseCompilerHash(c.text);
        ASSERT_EQ(h.has_value(), c.parses);
        // A refused text has no value to look at, and reading an empty optional is undefined.
        if (!h) continue;
        EXPECT_EQ((*h)[0], c.first);
        EXPECT_EQ((*h)[31], c.last);
    }
}

TEST(CompilerTargetData, PinnedBytes)
{
    const std::vector<uint8_t> t = Tarn::compilerTargetData(0x10024, "/b", "X\n1\n");
    // 12 bytes of head, 124 of words, 2 for "/b" and 4 for the environment text.
    ASSERT_EQ(t.size(), 12u + 124u + 2u + 4u);
    const uint8_t head[12] = {0x24, 0x00, 0x01, 0x00, 0x7C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), t.begin()));
    for (size_t w = 0; w < 31; ++w) {
        EXPECT_EQ(t[12 + 4 * w], 0x00);
        EXPECT_EQ(t[13 + 4 * w], 0x04);
        // Joining the two upper bytes with OR checks in one step that both are zero.
        EXPECT_EQ(t[14 + 4 * w] | t[15 + 4 * w], 0x00);
    }
    // Nothing separates the path from the environment text. The path length of 2 in the head tells
    // where one ends and the other begins.
    EXPECT_EQ(std::string(t.begin() + 136, t.end()), "/bX\n1\n");
}

TEST_F(CompilerSetupTest, EnvironmentBlockNamesTheClientBeforeTheStatusFileSwitch)
{
    // Covers a variable that is left out because the table does not list it, and a prefix that is
    // unset so that the name starts with tkc_status.
    ScopedEnv env{{"TKC_ENABLE_STATUS_FILE", "1"}, {"TKC_FORCE_PIC", "0"}, {"TKC_NOT_IN_THE_TABLE", "5"},
                  {"TKC_STATUS_LOG_PREFIX", nullptr}};
    SysSetProcessNameForTesting("my app.v2");
    SysLogSetLevelEnabled(SysLogLevel::Debug, true);
    // The space and the dot of "my app.v2" both become underscores. Names and values alternate,
    // each ended by a newline.
    EXPECT_EQ(Tarn::compilerEnvironmentBlock(),
              "TKC_CLIENT_PROCESS_NAME\ntkc_status_my_app_v2\nTKC_ENABLE_STATUS_FILE\n1\nTKC_FORCE_PIC\n0\n");
    std::vector<std::string> lines;
    for (const SysLogEntry& e : SysLogEntries())
        if (e.category == "TKCEnv") lines.push_back(e.message);
    // The log lists the two variables taken from the environment, but not the client name that was
    // added to the block.
    EXPECT_EQ(lines, (std::vector<std::string>{"serialize(){\n", "TKC_ENABLE_STATUS_FILE = 1\n", "TKC_FORCE_PIC = 0\n", "}\n"}));
    SysLogSetLevelEnabled(SysLogLevel::Debug, false);

    // Only with internal diagnostics does the environment reach the target data.
    writeBundle();
    writeHash(kGoodHash);
    // Has to be created before the diagnostics are switched on, as it is the device without the
    // environment text.
    Ref<TarnSorrelFamilyDevice> plain = createDevice();
    TarnCompilerCoreSetInternalDiagnosticsForTesting(true);
    Ref<TarnSorrelFamilyDevice> diagnosed = createDevice();
    ASSERT_TRUE(plain->compiler() && diagnosed->compiler());
    const std::vector<uint8_t>& a = plain->compiler()->targetData();
    const std::vector<uint8_t>& b = diagnosed->compiler()->targetData();
    // The block is appended whole, so the sizes differ by exactly its length. The identity covers
    // the target data and therefore changes with it.
    EXPECT_EQ(b.size(), a.size() + Tarn::compilerEnvironmentBlock().size());
    EXPECT_NE(plain->compiler()->cacheUUID(), diagnosed->compiler()->cacheUUID());
}

}  // namespace
}  // namespace TarnTest
