#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/vs_state_words.h"

namespace {

struct Config {
    uint32_t a = 0, b = 0, maskWidth = 0, flags = 0, spill = 0;
    bool flagAny = false;
    Tarn::VsStateConfigGen3 make() const
    {
        Tarn::VsStateConfigGen3 c;
        c.vertexWordA = a;
        c.vertexWordB = b;
        c.maskWidth = maskWidth;
        c.flags = flags;
        c.spillBytes = spill;
        c.bindingFlagsAny = flagAny;
        return c;
    }
};

TEST(VsStateWords, VsStateWordMatchesWordsWorkedOutByHand)
{
    struct Case {
        const char* what;
        Config config;
        uint64_t word;
    };
    const Case cases[] = {
        // Width 0: only the flag bits (flag 2 -> bit 24, flag 7 -> bit 18).
        {"width 0", {.maskWidth = 0, .flags = 0x84}, 0x01040000ull},
        // Width 18: 0x3FFFF plus flag bits; flag 9 clear and flags 0, 1, 4, 5 clear leave 19, 20, 26, 27 0.
        {"width 18", {.maskWidth = 18, .flags = 0x8}, 0x0203FFFFull},
        // Width 28 with flag 9: bits 19, 20, 26 and 27 stay as the mask left them (all set) whatever
        // flags 0, 1, 4 and 5 say.
        {"width 28 flag 9", {.maskWidth = 28, .flags = 0x200}, 0x0CFBFFFFull},
        {"width 18 flag 9", {.maskWidth = 18, .flags = 0x233}, 0x0003FFFFull},
        // Width 28 without flag 9: the four bits follow flags 0, 1, 4 and 5 (none here).
        {"width 28", {.maskWidth = 28}, 0x00E3FFFFull},
        // Width 32 behaves as 0; flag 1 alone sets bit 19, flag 2 (value 2) bits 19 and 20.
        {"width 32 flags 1", {.maskWidth = 32, .flags = 1}, 0x00080000ull},
        {"flags 2", {.flags = 2}, 0x00180000ull},
        // Only the low byte of the width counts (0x108 is 8); the counts' low bytes go high.
        {"counts", {.a = 0x103, .b = 0x205, .maskWidth = 0x108}, 0x00050003000000FFull},
    };
    for (const Case& c : cases) EXPECT_EQ(Tarn::vsStateWord(c.config.make()), c.word) << c.what;
}

TEST(VsStateWords, PointerAndRecordMatchWordsWorkedOutByHand)
{
    // 0x12 in address bits 32-39: bits 0-7; 5 in bits 8-11; address bits 2-31 in bits 34-63.
    EXPECT_EQ(Tarn::vsStatePointer(0x12'8765'4320ull), (uint64_t{0x87654320} << 32) | 0x512);
    EXPECT_EQ(Tarn::vsStatePointer(0xFF'0000'0003ull), 0x5FFull);

    Tarn::VsStateCounts p, q;
    p.count = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
    q.count = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27};
    const std::array<uint32_t, 5> expected = {0x10100000, 0x17151413, 0x16121110, 0x27252423, 0x26222120};
    EXPECT_EQ(Tarn::vsStateRecord(p, q), expected);
}

TEST(VsStateWords, VertexShaderStateRecordMatchesWordsWorkedOutByHand)
{
    struct Case {
        const char* what;
        uint32_t first, second;
        Config config;
        uint8_t select;
        std::array<uint32_t, 7> words;
    };
    const Case cases[] = {
        // Counts 0x12345 << 3 and 0xABC << 8; 3 and 5 output words plus one for spilling; the output flag
        // (4) and the selector 0x20 in word 5.
        {"blit", 0x12345, 0xABC, {.a = 3, .b = 5, .spill = 1, .flagAny = true}, 0x20,
         {0x4000002E, 0xABC00, 0x91A28, 0, 0x50903, 0x24, 0}},
        // Counts cut to 18 and 12 bits; the total wraps at 8 bits; flag 6 shows as 0x40, the others not.
        {"wide", 0xFFFFFFFF, 0xFFFFFFFF, {.a = 0xFF, .b = 0x102, .flags = 0xFFFF}, 0,
         {0x4000002E, 0xFFF00, 0x1FFFF8, 0, 0x201FF, 0x40, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tarn::vertexShaderStateRecord(c.first, c.second, c.config.make(), c.select), c.words) << c.what;
    // The six selectors of an execute-indirect vertex program: word 5 = selector (+ 4 for the flag).
    const uint8_t selectors[] = {0x20, 0, 0x21, 1, 0x22, 2};
    for (uint8_t k : selectors)
        EXPECT_EQ(Tarn::vertexShaderStateRecord(0, 0, Config{.flagAny = true}.make(), k)[5], k + 4u) << int(k);
}

// Vertex sub-tables keep u8 fields 0 and 2-7 and the low byte of the u32 field 1; mesh counter tables
// take each u32 modulo 256.
TEST(VsStateWords, CountTablesReadTheirFieldWidths)
{
    flatbuffers::FlatBufferBuilder b;
    auto start = b.StartTable();
    b.AddElement<uint8_t>(4 + 2 * 0, 0x81);
    b.AddElement<uint32_t>(4 + 2 * 1, 0x1234);
    b.AddElement<uint8_t>(4 + 2 * 7, 0xFE);
    b.Finish(flatbuffers::Offset<void>(b.EndTable(start)));
    const std::span<const uint8_t> bytes(b.GetBufferPointer(), b.GetSize());
    const Tarn::VsStateCounts v = Tarn::vertexSubTableCounts(Tarn::TKCMetadataTable::root(bytes));
    EXPECT_EQ(v.count, (std::array<uint8_t, 8>{0x81, 0x34, 0, 0, 0, 0, 0, 0xFE}));

    flatbuffers::FlatBufferBuilder m;
    start = m.StartTable();
    m.AddElement<uint32_t>(4 + 2 * 2, 0x1FF);
    m.AddElement<uint32_t>(4 + 2 * 6, 0x100);
    m.Finish(flatbuffers::Offset<void>(m.EndTable(start)));
    const std::span<const uint8_t> mb(m.GetBufferPointer(), m.GetSize());
    EXPECT_EQ(Tarn::meshCounterTableCounts(Tarn::TKCMetadataTable::root(mb)).count,
              (std::array<uint8_t, 8>{0, 0, 0xFF, 0, 0, 0, 0, 0}));
}

}  // namespace

namespace {

struct Reply {
    explicit Reply(const TKCCannedProgram& p) : image(TarnCompilerCoreService::buildReplyImage(p, "main", {}, {}))
    {
        ok = reply.deserialize(image.data(), image.size());
    }
    std::vector<uint8_t> image;
    TKCDeserializedReply reply;
    bool ok = false;
};

// The configuration of a vertex reply: binding-table figures, the vertex table's counts and width, flag
// bit 7 from its field 2 and bits 0-5 from the architecture table; without a vertex (or mesh) table only
// the binding-table figures.
TEST(VsStateConfig, ReadsTheBindingVertexAndArchitectureTables)
{
    namespace P = TKCMetadata::Program;
    namespace S = TKCMetadata::Stage;
    TKCCannedProgram p;
    p.code.assign(16, 0);
    p.moduleProgram.u32[P::kBindingWord1] = 0x77;
    p.moduleProgram.u32[P::kSpillBytes] = 12;
    p.moduleProgram.flags[17] = true;
    TKCTableFields vertex;
    vertex.flags[S::kFlag7] = true;
    vertex.u32 = {{S::kOutputWordsA, 3}, {S::kOutputWordsB, 9}, {S::kMaskWidth, 20}};
    p.stageTable = vertex;
    TKCTableFields arch;
    arch.flags = {{1, true}, {4, true}, {5, true}};
    arch.u32[6] = 1;  // not a flag field
    p.archLimits = arch;
    const Reply withVertex(p);
    ASSERT_TRUE(withVertex.ok);
    const Tarn::VsStateConfigGen3 c(withVertex.reply);
    EXPECT_EQ(c.bindingWord1, 0x77u);
    EXPECT_EQ(c.spillBytes, 12u);
    EXPECT_TRUE(c.bindingFlagsAny);
    EXPECT_EQ(c.vertexWordA, 3u);
    EXPECT_EQ(c.vertexWordB, 9u);
    EXPECT_EQ(c.maskWidth, 20u);
    EXPECT_EQ(c.flags, 0x80u | 0x32u);
    EXPECT_EQ(c.meshWord8 | c.meshWord9 | c.meshWord6 | c.meshWord7 | c.meshWord28 | c.bindingSizeBytes, 0u);

    // Without the architecture section the flags hold bit 7 alone.
    p.withArchLinkMetadata = false;
    const Reply noArch(p);
    ASSERT_TRUE(noArch.ok);
    EXPECT_EQ(Tarn::VsStateConfigGen3(noArch.reply).flags, 0x80u);

    // Without a vertex or mesh table: the binding figures, everything after them 0.
    p.stageTable.reset();
    p.withArchLinkMetadata.reset();
    p.moduleProgram.flags[17] = false;
    const Reply none(p);
    ASSERT_TRUE(none.ok);
    const Tarn::VsStateConfigGen3 n(none.reply);
    EXPECT_EQ(n.bindingWord1, 0x77u);
    EXPECT_FALSE(n.bindingFlagsAny);
    EXPECT_EQ(n.vertexWordA | n.vertexWordB | n.maskWidth | n.flags, 0u);
}

}  // namespace
