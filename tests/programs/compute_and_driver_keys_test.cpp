/*
 * Checks the compute and driver program keys: how compiler options are hashed into a key, how a
 * constructor fills its fields, and which keys count as precompiled to the pipeline cache.
 * Expected hashes are built by hand from the same dictionary values, so the tests fix both the
 * order and the byte layout of the hash input. The precompiled checks run tables of near misses,
 * each a step away from an accepted key. The last test covers how dictionary values convert to
 * booleans and numbers, and it needs no key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_test_support.h"
#include "platform/kiln/dictionary.h"
#include "programs/compute_program_keys.h"
#include "programs/driver_program_keys.h"

namespace {

using namespace Tarn;
using DBS = _TKCDrawBufferStateInternal;

// Appends the lowest byte first by shifting, so the expected hash input does not depend on the
// byte order of the host.
void appendLE64(std::vector<uint8_t>& out, uint64_t v)
{
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(ReflectionKey, HashesTheSortedOptionEntries)
{
    // No dictionary and an empty one are different cases: null leaves the hash zero, while an
    // empty dictionary gives the SHA-256 of zero bytes. Keys made from the two therefore differ.
    ReflectionKey none;
    none.initGPUCompilerSPIOptionsHash(nullptr);
    EXPECT_EQ(none.gpuCompilerSPIOptionsHash, KLNUINT256_t{});

    ReflectionKey empty;
    empty.initGPUCompilerSPIOptionsHash(makeRef<KLNDictionary>().get());
    EXPECT_EQ(empty.gpuCompilerSPIOptionsHash, SysSHA256(nullptr, 0));
    EXPECT_NE(empty, none);

    // Entries fed in key order, 16 bytes each.
    auto two = makeRef<KLNDictionary>(KLNDictionary::Entries{{"zeta", 3}, {"alpha", "on"}});
    // Each entry gives the hash of its name and then the hash of its value, 8 bytes each. The two
    // entries make 32 bytes, with alpha first although zeta was listed first.
    std::vector<uint8_t> input;
    appendLE64(input, KLNStringHash("alpha"));
    appendLE64(input, KLNValue("on").hash());
    appendLE64(input, KLNStringHash("zeta"));
    appendLE64(input, KLNValue(3).hash());
    ReflectionKey key;
    key.initGPUCompilerSPIOptionsHash(two.get());
    EXPECT_EQ(key.gpuCompilerSPIOptionsHash, SysSHA256(input.data(), input.size()));

    // The same entries added in another order give the same key; another value does not.
    KLNDictionary::Entries reordered;
    reordered.emplace("alpha", "on");
    reordered.emplace("zeta", 3);
    ReflectionKey same;
    same.initGPUCompilerSPIOptionsHash(makeRef<KLNDictionary>(std::move(reordered)).get());
    EXPECT_EQ(same, key);
    ReflectionKey other;
    other.initGPUCompilerSPIOptionsHash(makeRef<KLNDictionary>(KLNDictionary::Entries{{"zeta", 4}, {"alpha", "on"}}).get());
    EXPECT_NE(other, key);
    // Numbers of equal value hash alike whatever their type.
    EXPECT_EQ(KLNValue(3).hash(), KLNValue(3.0).hash());
    EXPECT_EQ(KLNValue(true).hash(), KLNValue(uint64_t(1)).hash());
}

TEST(UserIntersectionProgramKey, ConstructorFillsStateOptionsAndHashes)
{
    const std::vector<Ref<KLNDynamicLibrary>> libraries = {TarnTest::library(8)};
    auto compilerOptions = makeRef<KLNDictionary>(KLNDictionary::Entries{{"opt", 1}});
    const UserIntersectionProgramKey key(true, false, libraries, 0xFFFFFFFFFFFFFFFFull, compilerOptions.get());
    // The first constructor argument sets bit 19 and the second sets bit 23.
    EXPECT_EQ(key.intersectionState, 1u << 19);
    EXPECT_EQ(UserIntersectionProgramKey(false, true, {}, 0, nullptr).intersectionState, 1u << 23);
    // All 64 option bits went in and only bits 18, 30 and 31 are kept, so options that differ
    // elsewhere give the same field.
    EXPECT_EQ(key.non_reflection_pipeline_options, 0xC0040000u);
    EXPECT_EQ(key.dynamic_libraries.dynamic_libraries_hash, (std::vector<KLNUINT256_t>{TarnTest::filled(8)}));
    EXPECT_EQ(key.compilerOptionsHash, hashGPUCompilerSPIOptions(compilerOptions.get()));
    EXPECT_EQ(UserIntersectionProgramKey(false, false, {}, 0, nullptr).compilerOptionsHash, KLNUINT256_t{});
    // Equal to the digest of a default DigestInput, although state, options and libraries are all
    // set on this key.
    EXPECT_EQ(TarnTest::digestOf(key), TarnTest::DigestInput().sha());

    // Ordered by options hash first; keys that differ only in their libraries are ordered, not equivalent.
    const UserIntersectionProgramKey plain(true, false, {}, 0xFFFFFFFFFFFFFFFFull, compilerOptions.get());
    // Which of the two sorts first is left open. What matters is that one does: an ordered
    // container would otherwise take them for the same key.
    EXPECT_TRUE(plain < key || key < plain);
    EXPECT_FALSE(plain == key);
    // Without options the hash is zero, which sorts ahead of the hash of a real dictionary.
    const UserIntersectionProgramKey noOptions(true, false, libraries, 0xFFFFFFFFFFFFFFFFull, nullptr);
    EXPECT_TRUE(noOptions < key);
    // A key is not less than its own copy, as a strict ordering requires.
    EXPECT_FALSE(key < UserIntersectionProgramKey(key));
}

TEST(DriverProgramKeys, BVHBuilderKernelsOutsideVerificationArePrecompiled)
{
    BVHBuilderProgramKey key;
    key.word.set(BVHBuilderKernelWord::kernelIndex, 5);
    EXPECT_TRUE(key.isPrecompiledToPipelineCache());
    key.word.set(BVHBuilderKernelWord::verification, 1);
    EXPECT_FALSE(key.isPrecompiledToPipelineCache());
    EXPECT_FALSE(key.isPrecompiledToBinaryArchive());
    EXPECT_FALSE(key.getSupportIndirectCommandBuffers());
    // Kernel index 5 sits in the low bits and the verification flag is bit 30, which gives
    // 0x40000005.
    EXPECT_EQ(TarnTest::streamOf(key), (std::vector<uint32_t>{0x118, 0x355, 0x40000005, 0x60}));
}

TEST(DriverProgramKeys, PrecompiledBackgroundObjectKeys)
{
    struct Case {
        const char* name;
        uint32_t encoded3;
        uint32_t state;
        uint32_t unused;
        uint64_t word;
        bool precompiled;
    };
    // The accepted uber keys pair exactly this background word with a state of bit 22 plus a key
    // number from bit 10: key 3 is 0x400000 + 0xC00. The slab case adds bit 28 to key 1. Any other
    // change tried, such as bit 8, a missing bit 22 or one more bit in the background word, makes
    // the key not precompiled. A key with both words zero is accepted too.
    const uint64_t uber = BackgroundObjectProgramKey::kUberState;
    const Case cases[] = {
        {"all zero", 0, 0, 0, 0, true},
        {"all zero but the unused word", 0, 0, 0xFFFF, 0, true},
        {"uber key 0", 0, 0x400000, 0, uber, true},
        {"uber key 3", 0, 0x00400C00, 0, uber, true},
        {"uber key with slabs", 0, 0x10400400, 0, uber, true},
        {"uber pattern plus bit 8", 0, 0x00400D00, 0, uber, false},
        {"uber pattern without known spilling", 0, 0x00000C00, 0, uber, false},
        {"uber state word, other background word", 0, 0x00400C00, 0, uber | 1, false},
        {"uber pattern with an encoded buffer", 0x10, 0x00400C00, 0, uber, false},
        {"zero state, background word set", 0, 0, 0, 1, false},
        {"zero word, state set", 0, 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundObjectProgramKey key;
        key.ds.encoded[3].key = c.encoded3;
        key.ds.state.key = c.state;
        // Set to 0xFFFF in one case to show that this word has no say in the answer.
        key.ds._unused = c.unused;
        key.state = c.word;
        EXPECT_EQ(key.isPrecompiledToPipelineCache(), c.precompiled);
        EXPECT_FALSE(key.isPrecompiledToBinaryArchive());
        EXPECT_FALSE(key.getSupportIndirectCommandBuffers());
    }
}

TEST(DriverProgramKeys, PrecompiledEndOfTileKeys)
{
    struct Case {
        const char* name;
        uint32_t w0;
        uint32_t word5;
        uint32_t w17;
        uint64_t x;
        std::array<uint16_t, 4> u;
        bool precompiled;
    };
    // With this X, w0 may hold bit 0, bit 25, both or neither. With X at 0, w0 has to be 0 as
    // well, so w0 = 1 is accepted in one case and refused in the other.
    const uint64_t uber = EndOfTileProgramKey::kUberX;
    const Case cases[] = {
        {"all zero", 0, 0, 0, 0, {0, 0, 0, 0}, true},
        {"uber W0 0", 0, 0, 0, uber, {0, 0, 0, 0}, true},
        {"uber W0 1", 1, 0, 0, uber, {0, 0, 0, 0}, true},
        {"uber W0 bit 25", 0x2000000, 0, 0, uber, {0, 0, 0, 0}, true},
        {"uber W0 bits 0 and 25", 0x2000001, 0, 0, uber, {0, 0, 0, 0}, true},
        {"W0 2 with the uber X", 2, 0, 0, uber, {0, 0, 0, 0}, false},
        {"W0 1 without X", 1, 0, 0, 0, {0, 0, 0, 0}, false},
        {"a state word", 0, 1, 0, 0, {0, 0, 0, 0}, false},
        {"U1", 0, 0, 0, uber, {1, 0, 0, 0}, false},
        {"U3", 0, 0, 0, 0, {0, 0, 1, 0}, false},
        {"U4 is not examined", 0, 0, 0, 0, {0, 0, 0, 9}, true},
        {"bytes 68-71 are not examined", 1, 0, 0xFFFFFFFF, uber, {0, 0, 0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EndOfTileProgramKey key;
        key.state.w0 = c.w0;
        key.state.words[5] = c.word5;
        key.state.w17 = c.w17;
        key.state.x = c.x;
        // The case names count from one: U1 is u[0] and U4 is u[3]. Only the last element may be
        // nonzero without changing the answer.
        key.u = c.u;
        EXPECT_EQ(key.isPrecompiledToPipelineCache(), c.precompiled);
    }
}

TEST(DriverProgramKeys, StatelessLibraryTypeSuffixes)
{
    struct Case {
        bool isFloat;
        bool is32Bit;
        unsigned countMinusOne;
        const char* suffix;
    };
    // The count is stored less one: 3 gives .v4, while 0 is a scalar and gets no vector part at
    // all, as in .i16.
    const Case cases[] = {{true, true, 3, ".v4f32"}, {false, false, 0, ".i16"}, {true, false, 1, ".v2f16"},
                          {false, true, 2, ".v3i32"}, {true, true, 0, ".f32"}};
    for (const auto& c : cases) {
        std::string name = "fn";
        appendStatelessPSOTypeSuffix(name, c.isFloat, c.is32Bit, c.countMinusOne);
        EXPECT_EQ(name, std::string("fn") + c.suffix);
    }
}

}  // namespace

namespace {

TEST(KLNValue, ReadsAsBooleanAndNumber)
{
    struct Case {
        KLNValue value;
        bool asBool;
        uint64_t asNumber;
    };
    // The two readings can disagree for strings: YES is true but has no digits, so its number is
    // 0. A fraction is cut, 2.5 to 2, and -1 wraps to the largest 64-bit value.
    const Case cases[] = {
        {KLNValue(true), true, 1},        {KLNValue(0u), false, 0},        {KLNValue(70000LL), true, 70000},
        {KLNValue(uint16_t(7)), true, 7}, {KLNValue(2.5), true, 2},        {KLNValue(-1), true, UINT64_MAX},
        {KLNValue("YES"), true, 0},       {KLNValue("64"), true, 64},      {KLNValue("0"), false, 0},
        {KLNValue("no"), false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.boolValue(), c.asBool);
        EXPECT_EQ(c.value.unsignedLongLongValue(), c.asNumber);
    }
}

}  // namespace
