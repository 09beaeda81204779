/*
 * Checks the word stream that a program key serializes to, and the mode queries beside it. A
 * stream is a head word (0x100 plus the token's low byte), then the records, then the terminator
 * 0x60. A record opens with a word holding its kind in the low byte and, above it, the number of
 * words from the start of the stream to the record's end, so a record's head depends on what
 * stands before it. OneRecordKey isolates this framing, and the table of key classes then compares
 * full streams against words spelled out or built from an equal key.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "key_test_support.h"
#include "programs/compute_program_keys.h"
#include "programs/driver_program_keys.h"
#include "programs/fragment_program_keys.h"
#include "programs/geometry_program_keys.h"

namespace {

using namespace Tarn;
using TarnTest::streamOf;
using TarnTest::wordsOf;

// A key with one record of a chosen payload size, to check the framing.
class OneRecordKey final : public ProgramKey<(_TKCStreamToken)30> {
public:
    // The three calls must come in this order: beginStream starts the stream afresh, appendRecord
    // adds to it, and endStream closes it and hands out its address and byte size. The address
    // points into storage that the next serialize call reuses.
    void serialize(const void*& data, size_t& bytes) const override
    {
        beginStream();
        appendRecord(0x77, payload.data(), payload.size());
        endStream(data, bytes);
    }
    std::vector<uint8_t> payload;
};

TEST(ProgramKeyStream, KeysWithoutRecordsAreHeadAndTerminator)
{
    // Token 22 is 0x16, so the head is 0x116; with no record the terminator follows at once. The
    // second template argument leaves no mark in the stream.
    EXPECT_EQ(streamOf(ProgramKey<(_TKCStreamToken)22, DriverShaderCompilationMode::PipelineCache>()),
              (std::vector<uint32_t>{0x116, 0x60}));
    EXPECT_EQ(streamOf(ProgramKey<(_TKCStreamToken)23>()), (std::vector<uint32_t>{0x117, 0x60}));
    // Only the token's low byte enters the head word.
    EXPECT_EQ(streamOf(ProgramKey<(_TKCStreamToken)0x1FF>()), (std::vector<uint32_t>{0x1FF, 0x60}));

    ProgramKey<(_TKCStreamToken)20, DriverShaderCompilationMode::PipelineCache> mode1;
    ProgramKey<(_TKCStreamToken)20> mode0;
    EXPECT_TRUE(mode1.isPrecompiledToPipelineCache());
    EXPECT_FALSE(mode0.isPrecompiledToPipelineCache());
    EXPECT_FALSE(mode1.isPrecompiledToBinaryArchive());
    EXPECT_FALSE(mode1.getSupportIndirectCommandBuffers());
    EXPECT_TRUE(mode1.legalizeStateForTargetOS(TKCTargetOS{1, 0xFFFF}));
    // A key without records adds nothing to the digest, so the result equals that of an input to
    // which nothing was fed.
    EXPECT_EQ(TarnTest::digestOf(mode1), TarnTest::DigestInput().sha());
}

TEST(ProgramKeyStream, RecordsArePaddedTo64BitUnitsAndCountTheWholeStream)
{
    struct Case {
        size_t payload;
        size_t recordWords;
    };
    // Head word and payload together are rounded up to 8 bytes: 5 payload bytes make 4 + 5 = 9,
    // rounded to 16, or 4 words; 12 make exactly 16, also 4 words; 24 make 28, rounded to 32, or 8
    // words.
    const Case cases[] = {{0, 2}, {1, 2}, {4, 2}, {5, 4}, {8, 4}, {12, 4}, {24, 8}, {40, 12}, {72, 20}, {80, 22}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        OneRecordKey key;
        // Payload bytes run from 0xA0 to at most 0xEF, so none of them can pass for zero padding.
        for (size_t i = 0; i < c.payload; ++i) key.payload.push_back(static_cast<uint8_t>(0xA0 + i));
        const auto s = streamOf(key);
        ASSERT_EQ(s.size(), 1 + c.recordWords + 1);
        EXPECT_EQ(s[0], 0x11Eu);
        // For a 5-byte payload the record takes 4 words, and 1 + 4 = 5 gives 0x577: the stream's
        // head is counted, the terminator is not.
        EXPECT_EQ(s[1], ((1 + c.recordWords) << 8) | 0x77);
        EXPECT_EQ(s.back(), 0x60u);
        std::vector<uint8_t> body((c.recordWords - 1) * 4);
        std::memcpy(body.data(), &s[2], body.size());
        for (size_t i = 0; i < body.size(); ++i) EXPECT_EQ(body[i], i < c.payload ? key.payload[i] : 0) << "byte " << i;
    }
}

TEST(ProgramKeyStream, SerializeRebuildsInPlaceAndCopiesCarryTheLastStream)
{
    OneRecordKey key;
    key.payload = {1, 2, 3, 4, 5};
    const void* first = nullptr;
    size_t firstBytes = 0;
    key.serialize(first, firstBytes);
    // Copies the words out before the second call, because that call writes into the same storage.
    const std::vector<uint32_t> firstWords(static_cast<const uint32_t*>(first),
                                           static_cast<const uint32_t*>(first) + firstBytes / 4);
    const void* second = nullptr;
    size_t secondBytes = 0;
    key.serialize(second, secondBytes);
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstBytes, secondBytes);
    EXPECT_EQ(std::memcmp(first, second, firstBytes), 0);

    OneRecordKey copy = key;
    EXPECT_EQ(copy.lastStream(), firstWords);
    copy.payload = {9};
    // One byte needs a record of 2 words, so the count is 3 and the head 0x377. The original must
    // still hold its own stream afterwards, so copies may not share storage.
    EXPECT_EQ(streamOf(copy), (std::vector<uint32_t>{0x11E, 0x377, 9, 0x60}));
    EXPECT_EQ(key.lastStream(), firstWords);
}

// The stream of every key class, with the record payloads decoded back from the words.
TEST(ProgramKeyStream, EveryKeyClassWritesItsRecords)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint32_t>()> stream;
        std::function<std::vector<uint32_t>()> expected;
    };
    const std::vector<Case> cases = {
        {"empty vertex key",
         [] { return streamOf(VertexProgramKey()); },
         [] {
             // The count 9 is the head word plus 8 record words: the record's head, six state
             // words and one word of padding.
             std::vector<uint32_t> e{0x103, 0x93C};
             for (int i = 0; i < 6; ++i) e.push_back(0);
             e.insert(e.end(), {0, 0x60});
             return e;
         }},
        {"vertex key with varyings",
         [] {
             VertexProgramKey k(FragmentProgramVaryings{"ABCDE", "xyz", true}, {}, nullptr, {}, false);
             k.cs.mutableBuffers = 0x40000001;
             return streamOf(k);
         },
         [] {
             // Builds the same key again, so the state words come from the key itself and only the
             // framing and the varyings are spelled out.
             VertexProgramKey k(FragmentProgramVaryings{"ABCDE", "xyz", true}, {}, nullptr, {}, false);
             k.cs.mutableBuffers = 0x40000001;
             std::vector<uint32_t> e{0x103, 0x93C};
             for (uint32_t w : wordsOf(k.cs)) e.push_back(w);
             e.push_back(0);
             // The count goes on from 9: four more words make 0xD. Characters are packed with the
             // first in the lowest byte, so "ABCD" reads 0x44434241.
             e.insert(e.end(), {0xD4B, 0x44434241, 0x45, 0});  // 5 bytes then 7 zero bytes
             e.insert(e.end(), {0xF4C, 0x7A7978, 0x60});
             return e;
         }},
        {"mesh key",
         [] {
             MeshProgramKey k({}, true, true, FragmentProgramVaryings{"", "t", false}, nullptr, {}, true);
             k.cs.payloadMemoryLength = 512;
             return streamOf(k);
         },
         [] {
             MeshProgramKey k({}, true, true, FragmentProgramVaryings{"", "t", false}, nullptr, {}, true);
             k.cs.payloadMemoryLength = 512;
             std::vector<uint32_t> e{0x10A, 0xB3E};
             for (uint32_t w : wordsOf(k.cs)) e.push_back(w);
             e.push_back(0);
             // The empty first string writes no 0x4B record, so the 0x4C record follows the state
             // directly: 11 + 2 = 13, or 0xD.
             e.insert(e.end(), {0xD4C, 0x74, 0x60});
             return e;
         }},
        {"object key",
         [] { return streamOf(ObjectProgramKey({}, nullptr, {}, true, true)); },
         [] {
             std::vector<uint32_t> e{0x109, 0xB3D, 0, 0, 0, 0, 0x6, 0, 0, 0, 0, 0x60};
             return e;
         }},
        {"fresh fragment key",
         [] { return streamOf(FragmentProgramKey()); },
         [] {
             // Eighteen state words, only the seventeenth non-zero, then padding: 1 + 1 + 18 + 1 =
             // 21, or 0x15. The next record has eleven words after its head, and 21 + 12 = 33
             // gives 0x21 with no padding.
             std::vector<uint32_t> e{0x104, 0x153F};
             for (int i = 0; i < 18; ++i) e.push_back(i == 16 ? 0x76543210 : 0);
             e.push_back(0);
             e.push_back(0x2142);
             for (int i = 0; i < 11; ++i) e.push_back(0);
             e.push_back(0x60);
             return e;
         }},
        {"fragment key with vertex varyings",
         [] {
             FragmentProgramKey k;
             k.vv = VertexProgramVaryings{"s", ""};
             return streamOf(k);
         },
         [] {
             // A fresh key's stream without its terminator is the prefix; the added record raises
             // the count from 0x21 to 0x23.
             std::vector<uint32_t> e = streamOf(FragmentProgramKey());
             e.pop_back();
             e.insert(e.end(), {0x234B, 0x73, 0x60});
             return e;
         }},
        {"tile key",
         [] {
             TileProgramKey k;
             k.ts.maxTotalThreadsPerThreadgroup = 256;
             k.ts.flags.set(_TKCTileState::Flags::dispatchSizeMatchesTileSize, 1);
             return streamOf(k);
         },
         [] {
             std::vector<uint32_t> e = streamOf(FragmentProgramKey());
             // The tile key writes the same two records as a fresh fragment key under token 5,
             // then one of its own: 33 + 4 = 37, or 0x25.
             e[0] = 0x105;
             e.pop_back();
             e.insert(e.end(), {0x2543, 256, 1, 0, 0x60});
             return e;
         }},
        {"compute key",
         [] {
             ComputeProgramKey k;
             // A 64-bit field takes two words, low half first: this one is written as 3, 1.
             k.cs.mutableBuffers = 0x100000003ull;
             k.cs.maxTotalThreadsPerThreadgroup = 1024;
             k.cs.common.key = 0x200;
             k.cs.flags.key = 0x21;
             return streamOf(k);
         },
         [] { return std::vector<uint32_t>{0x106, 0x94E, 3, 1, 1024, 0x200, 0x21, 0, 0, 0x60}; }},
        {"user intersection key",
         [] { return streamOf(UserIntersectionProgramKey(true, true, {}, 0, nullptr)); },
         [] { return std::vector<uint32_t>{0x107, 0x354, (1u << 19) | (1u << 23), 0x60}; }},
        {"dynamic library key",
         [] {
             DynamicLibraryKey k;
             k.state.common.key = 0x40000200;
             return streamOf(k);
         },
         [] { return std::vector<uint32_t>{0x108, 0x54F, 0x40000200, 0, 0, 0x60}; }},
        {"background object key",
         [] {
             BackgroundObjectProgramKey k;
             k.ds.encoded[2].key = 0x2A;
             k.ds.state.key = 0x400C04;
             k.state = BackgroundObjectProgramKey::kUberState | 0xFF000000;
             return streamOf(k);
         },
         [] {
             // The first record ends after 5 words. The second adds its head and 11 words, so 5 +
             // 12 = 17 gives 0x11; encoded[2] is the third of them.
             std::vector<uint32_t> e{0x10D, 0x544, 0xFF000000, 0x100, 0, 0x1142};
             for (int i = 0; i < 8; ++i) e.push_back(i == 2 ? 0x2A : 0);
             e.insert(e.end(), {0x400C04, 0, 0, 0x60});
             return e;
         }},
        {"end of tile key",
         [] {
             EndOfTileProgramKey k;
             k.state.w0 = 0x2000001;
             k.state.words[15] = 7;
             k.state.w17 = 9;
             k.state.x = EndOfTileProgramKey::kUberX;
             // These four values must leave no trace: the expected stream has no place for them.
             k.u = {1, 2, 3, 4};
             return streamOf(k);
         },
         [] {
             std::vector<uint32_t> e{0x113, 0x1745, 0x2000001};
             for (int i = 0; i < 16; ++i) e.push_back(i == 15 ? 7 : 0);
             e.insert(e.end(), {9, 0, 0x2000000, 0, 0x60});
             return e;
         }},
        {"BVH builder key",
         [] {
             BVHBuilderProgramKey k;
             k.word.set(BVHBuilderKernelWord::kernelIndex, 5);
             // The index sits in the low bits and this field at bit 30, which together give
             // 0x40000005.
             k.word.set(BVHBuilderKernelWord::verification, 1);
             return streamOf(k);
         },
         [] { return std::vector<uint32_t>{0x118, 0x355, 0x40000005, 0x60}; }},
        {"passthrough object key",
         [] {
             PassthroughObjectProgramKey k;
             k.value = 3;
             return streamOf(k);
         },
         [] { return std::vector<uint32_t>{0x11A, 0x358, 3, 0x60}; }},
        {"tessellation object key",
         [] {
             TessellationObjectProgramKey k;
             k.value = 1;
             return streamOf(k);
         },
         [] { return std::vector<uint32_t>{0x168, 0x369, 1, 0x60}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.stream(), c.expected());
    }
}

TEST(ProgramKeyStream, StreamTokensAndModes)
{
    struct Case {
        const char* name;
        int32_t streamType;
        bool precompiled;
        bool indirectCommandBuffers;
    };
    const Case cases[] = {
        {"vertex", VertexProgramKey().streamType, VertexProgramKey().isPrecompiledToPipelineCache(), false},
        {"fragment", FragmentProgramKey().streamType, FragmentProgramKey().isPrecompiledToPipelineCache(), false},
        {"tile", TileProgramKey().streamType, TileProgramKey().isPrecompiledToPipelineCache(), false},
        {"compute", ComputeProgramKey().streamType, ComputeProgramKey().isPrecompiledToPipelineCache(), false},
        {"passthrough", PassthroughObjectProgramKey().streamType,
         PassthroughObjectProgramKey().isPrecompiledToPipelineCache(),
         PassthroughObjectProgramKey().getSupportIndirectCommandBuffers()},
        {"tessellation", TessellationObjectProgramKey().streamType,
         TessellationObjectProgramKey().isPrecompiledToPipelineCache(),
         TessellationObjectProgramKey().getSupportIndirectCommandBuffers()},
    };
    const Case expected[] = {{"vertex", 3, false, false},      {"fragment", 4, false, false},
                             {"tile", 5, false, false},        {"compute", 6, false, false},
                             {"passthrough", 26, true, true},  {"tessellation", 104, true, true}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].streamType, expected[i].streamType);
        EXPECT_EQ(cases[i].precompiled, expected[i].precompiled);
        EXPECT_EQ(cases[i].indirectCommandBuffers, expected[i].indirectCommandBuffers);
    }
    // These tokens are the low bytes of the head words in the streams above: 19 is 0x13 and gives
    // 0x113.
    EXPECT_EQ(ObjectProgramKey().streamType, 9);
    EXPECT_EQ(MeshProgramKey().streamType, 10);
    EXPECT_EQ(DynamicLibraryKey().streamType, 8);
    EXPECT_EQ(UserIntersectionProgramKey().streamType, 7);
    EXPECT_EQ(BackgroundObjectProgramKey().streamType, 13);
    EXPECT_EQ(EndOfTileProgramKey().streamType, 19);
    EXPECT_EQ(BVHBuilderProgramKey().streamType, 24);
    DynamicLibraryKey library;
    EXPECT_FALSE(library.isPrecompiledToPipelineCache());
    EXPECT_FALSE(library.isPrecompiledToBinaryArchive());
    EXPECT_FALSE(library.getSupportIndirectCommandBuffers());
}

}  // namespace
