// The bindings list copied out of a reply's binding table: entries in list order with their kind bytes
// widened by list, the driver-argument area size and the five binding masks.
#include <gtest/gtest.h>

#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/program_bindings_list.h"
#include "tests/programs/canned_reply.h"

namespace {

using Tarn::ProgramBindingsAndDMAList;
namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace SB = TKCMetadata::SpecialBinding;

// Fixes the second CannedReply argument at "f", so both tests build a reply from the program
// alone.
struct Reply : TarnTest::CannedReply {
    explicit Reply(const TKCCannedProgram& p) : CannedReply(p, "f") {}
};

// Fills one row with the field ids of the ordinary binding tables; the special table has its own
// ids, so its row is written out by hand in the test. The kind is stored as a raw byte, which
// leaves the choice of sign or zero extension to the list.
TKCTableFields binding(uint8_t kind, int32_t bindPoint, uint32_t index, bool flag)
{
    TKCTableFields f;
    f.u8[B::kKind] = kind;
    f.i32[B::kBindPoint] = bindPoint;
    f.u32[B::kIndex] = index;
    f.u8[B::kFlag] = flag ? 1 : 0;
    return f;
}

TEST(ProgramBindingsAndDMAList, EntriesByList)
{
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(16, 0);
    // 0xF0 is 240 as an unsigned byte and 240 - 256 = -16 as a signed one, so this kind tells the
    // two widenings apart; 6 reads the same either way.
    p.moduleProgram.tableVectors[P::kTextureBindings] = {binding(0xF0, -5, 3, true), binding(6, 9, 4, false)};
    p.moduleProgram.tableVectors[P::kSamplerBindings] = {binding(0x81, 0x400007, 2, true)};
    // 0x80300002 does not fit a positive int32_t, so it goes in through a cast and is compared
    // further down as uint32_t, which checks the bit pattern.
    p.moduleProgram.tableVectors[P::kBufferBindings] = {binding(1, static_cast<int32_t>(0x80300002), 7, false)};
    TKCTableFields special;
    special.u8[SB::kKind] = 0xF0;
    special.i32[SB::kValue] = 61;
    special.u32[SB::kPosition] = 12;
    special.u8[B::kFlag] = 1;  // field 3 of a special binding is not a flag
    p.moduleProgram.tableVectors[P::kSpecialBindings] = {special};
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 36;
    // Gives each mask its own bit, 0x100 up to 0x1000 for i = 4, so that swapped or repeated masks
    // show.
    for (unsigned i = 0; i < 5; ++i) p.resourceMasks[i] = 0x100ull << i;
    const Reply reply(p);
    const ProgramBindingsAndDMAList list(reply.view);

    ASSERT_EQ(list.textureEntries.size(), 2u);
    EXPECT_EQ(list.textureEntries[0]->kind, -16) << "texture kinds are sign-extended";
    EXPECT_EQ(list.textureEntries[0]->bindPoint, -5);
    EXPECT_EQ(list.textureEntries[0]->index, 3u);
    EXPECT_TRUE(list.textureEntries[0]->flag);
    EXPECT_EQ(list.textureEntries[1]->kind, 6);
    EXPECT_FALSE(list.textureEntries[1]->flag);
    ASSERT_EQ(list.samplerEntries.size(), 1u);
    // 0x81 is 129, and 129 - 256 = -127: sampler kinds are sign-extended like texture kinds.
    EXPECT_EQ(list.samplerEntries[0]->kind, -127);
    EXPECT_EQ(list.samplerEntries[0]->bindPoint, 0x400007);
    ASSERT_EQ(list.bufferEntries.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(list.bufferEntries[0]->bindPoint), 0x80300002u);
    EXPECT_EQ(list.bufferEntries[0]->index, 7u);
    ASSERT_EQ(list.specialEntries.size(), 1u);
    EXPECT_EQ(list.specialEntries[0]->kind, 240) << "special kinds are zero-extended";
    EXPECT_EQ(list.specialEntries[0]->bindPoint, 61);
    EXPECT_EQ(list.specialEntries[0]->index, 12u);
    EXPECT_FALSE(list.specialEntries[0]->flag);
    EXPECT_EQ(list.driverArgumentAreaSize, 36u);
    EXPECT_EQ(list.bindingMasks, (std::array<uint64_t, 5>{0x100, 0x200, 0x400, 0x800, 0x1000}));
}

TEST(ProgramBindingsAndDMAList, EmptyAndMissingTables)
{
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(16, 0);
    // An empty table and an absent one must give the same result: four empty lists, size 0 and
    // five zero masks.
    for (bool withTable : {true, false}) {
        SCOPED_TRACE(withTable ? "empty binding table" : "no binding table");
        p.withBindingTable = withTable;
        const Reply reply(p);
        const ProgramBindingsAndDMAList list(reply.view);
        EXPECT_TRUE(list.textureEntries.empty());
        EXPECT_TRUE(list.samplerEntries.empty());
        EXPECT_TRUE(list.bufferEntries.empty());
        EXPECT_TRUE(list.specialEntries.empty());
        EXPECT_EQ(list.driverArgumentAreaSize, 0u);
        EXPECT_EQ(list.bindingMasks, (std::array<uint64_t, 5>{}));
    }
}

}  // namespace
