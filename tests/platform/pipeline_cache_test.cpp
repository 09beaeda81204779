// The pipeline cache file: its bytes pinned by hand, the files it refuses, and a cache opened from one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/kiln/compiler.h"
#include "platform/kiln/data.h"

namespace {

// Keys are made from strings too: GCC 12 at -O2 warns falsely (stringop-overread) on map lookups with
// constant initializer-list vector keys.
std::vector<uint8_t> bytesOf(const std::string& s)
{
    // Copies by length, so zero bytes inside the string survive. A literal passed directly still
    // ends at its first NUL while converting to std::string, which is why data with zeros is built
    // with an explicit length.
    return std::vector<uint8_t>(s.begin(), s.end());
}

Ref<KLNData> dataOf(const std::string& s)
{
    return KLNData::dataWithBytes(s.data(), s.size());
}

// Two programs: key {1, 2} compiled to "abc", key {3} compiled to "z".
const std::string kTwoPrograms = std::string("KLNPCACH\x02\x00\x00\x00", 12) +
                                 std::string("\x02\x00\x00\x00\x01\x02\x03\x00\x00\x00" "abc", 13) +
                                 std::string("\x01\x00\x00\x00\x03\x01\x00\x00\x00" "z", 10);

TEST(PipelineCacheFile, EncodesEachProgramAfterItsKey)
{
    KLNPipelineCachePrograms programs;
    programs[bytesOf("\x03")] = dataOf("z");
    // Added second but expected first in the file: entries come out in key order, not in the order
    // of insertion.
    programs[bytesOf("\x01\x02")] = dataOf("abc");
    EXPECT_EQ(KLNEncodePipelineCacheFile(programs), bytesOf(kTwoPrograms));
    // With no programs the file is just the eight magic bytes and a zero count, 12 bytes in all.
    EXPECT_EQ(KLNEncodePipelineCacheFile({}), bytesOf(std::string("KLNPCACH\0\0\0\0", 12)));

    KLNPipelineCachePrograms read;
    std::string why;
    ASSERT_TRUE(KLNDecodePipelineCacheFile(bytesOf(kTwoPrograms), read, &why)) << why;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_TRUE(std::ranges::equal(read.at(bytesOf("\x01\x02"))->span(), bytesOf("abc")));
    EXPECT_TRUE(std::ranges::equal(read.at(bytesOf("\x03"))->span(), bytesOf("z")));
}

TEST(PipelineCacheFile, RefusesWhatIsNotACompleteCache)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* why;
    };
    const std::string head = std::string("KLNPCACH\x01\x00\x00\x00", 12);
    // One whole entry: key length 1, key 07, program length 2, then "ok", so 4 + 1 + 4 + 2 = 11
    // bytes, with lengths stored low byte first.
    const std::string entry = std::string("\x01\x00\x00\x00\x07\x02\x00\x00\x00" "ok", 11);
    // The case "length past the end" claims a key of 0xFFFFFFFF bytes with one byte left. The key
    // would start at offset 16, and a 32-bit sum of the two wraps to 15, so a bounds check done
    // that way would let it through.
    const Case cases[] = {
        {"empty", "", "not a pipeline cache"},
        {"another magic", std::string("KLNBARC1\0\0\0\0", 12), "not a pipeline cache"},
        {"no count", "KLNPCACH", "truncated pipeline cache"},
        {"fewer entries than counted", std::string("KLNPCACH\x02\x00\x00\x00", 12) + entry, "truncated pipeline cache"},
        {"program cut short", head + entry.substr(0, entry.size() - 1), "truncated pipeline cache"},
        {"length past the end", head + std::string("\xFF\xFF\xFF\xFF\x07", 5), "truncated pipeline cache"},
        {"empty key", head + std::string("\x00\x00\x00\x00\x02\x00\x00\x00" "ok", 10),
         "pipeline cache entry without key or program"},
        {"empty program", head + std::string("\x01\x00\x00\x00\x07\x00\x00\x00\x00", 9),
         "pipeline cache entry without key or program"},
        {"one key twice", std::string("KLNPCACH\x02\x00\x00\x00", 12) + entry + entry,
         "two pipeline cache entries for one key"},
        {"bytes after the entries", head + entry + "x", "bytes after the last pipeline cache entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KLNPipelineCachePrograms programs;
        // An entry present beforehand shows whether a refusal disturbs the caller's map. The last
        // two cases hold a complete valid entry before the bad part, so a decoder storing entries
        // as it reads them would leave two here.
        programs[bytesOf("\x09")] = dataOf("kept");
        std::string why;
        EXPECT_FALSE(KLNDecodePipelineCacheFile(bytesOf(c.bytes), programs, &why));
        EXPECT_EQ(why, c.why);
        // Nothing of a refused file is added.
        EXPECT_EQ(programs.size(), 1u);
    }
}

// Gives each test a fresh temporary directory and removes it with its contents afterwards.
class PipelineCacheOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must be a writable array, since mkdtemp replaces the trailing X characters in place.
        char tmpl[] = "/tmp/tarn_pipeline_cache_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string file(const std::string& bytes)
    {
        const std::string path = (dir / "ds.B0").string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned. A second call in the same test overwrites the
        // first file.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::filesystem::path dir;
};

TEST_F(PipelineCacheOpen, HoldsTheFilesProgramsByKey)
{
    const KLNTargetDeviceInfo info{35, 0x20001, "B0", 0x1000002};
    KLNPipelineCache* opened = KLNPipelineCache::alloc()->initWithFilePath_readOnly_deviceInfo(file(kTwoPrograms), true, &info);
    // The init call returns a raw pointer that is null on failure, so it is checked before a Ref
    // adopts it.
    ASSERT_TRUE(opened);
    const Ref<KLNPipelineCache> cache = Ref<KLNPipelineCache>::adopt(opened);
    EXPECT_EQ(cache->programCount(), 2u);
    // The missing key {1} is a prefix of the stored key {1, 2}, so a lookup has to compare whole
    // keys.
    const uint8_t key[] = {1, 2}, missing[] = {1};
    const Ref<KLNData> program = cache->programForKeyData(key);
    ASSERT_TRUE(program);
    EXPECT_TRUE(std::ranges::equal(program->span(), bytesOf("abc")));
    EXPECT_FALSE(cache->programForKeyData(missing));
    // The file holds only keys and programs, so this value comes from the info passed in.
    EXPECT_EQ(cache->deviceInfo().revisionNumber, 35u);
    EXPECT_TRUE(cache->readOnly());
}

TEST_F(PipelineCacheOpen, FailsOnAFileThatIsNotACompleteCache)
{
    // The first file has the magic but no count; the second is the valid 35-byte file without its
    // last byte, so its final program is cut short.
    for (const std::string& bytes : {std::string("KLNPCACH"), kTwoPrograms.substr(0, kTwoPrograms.size() - 1)})
        EXPECT_EQ(KLNPipelineCache::alloc()->initWithFilePath_readOnly_deviceInfo(file(bytes), true, nullptr), nullptr);
    // A path with no file behind it gives null too, the same result as a malformed file.
    EXPECT_EQ(KLNPipelineCache::alloc()->initWithFilePath_readOnly_deviceInfo((dir / "none").string(), true, nullptr),
              nullptr);
}

}  // namespace
