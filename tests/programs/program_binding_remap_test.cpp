// The binding remap built from stand-in compiler replies: entries of the three styles, the driver
// bind-point tables, argument-layout lookups, execute-indirect compatibility and the refusal of replies
// whose bindings lie outside their tables. Expected entries are raw words worked out by hand.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/function_reflection.h"
#include "programs/indirect_argument_layout.h"
#include "programs/variants/program_binding_remap.h"
#include "tests/programs/canned_reply.h"

namespace {

using Tarn::ProgramBindingRemap;
using Style = ProgramBindingRemap::RemapStyle;
using Range = ProgramBindingRemap::Range;
namespace P = TKCMetadata::Program;
namespace B = TKCMetadata::Binding;
namespace ML = TKCMetadata::ModuleLink;

// Checks ProgramBindingRemap by describing a compiler reply in memory and comparing the tables
// derived from it with literal words. Program sets the area sizes and binding lists, Reply turns
// them into the view that the remap reads, and tableOf picks the table that an Expect refers to.
// The tests cover the entries of the styles, ranges and load masks, the bind-point and
// argument-slot lookups called directly, the execute-indirect check, and malformed replies. No
// state is shared between tests. The constant is the word left in a texture, sampler or buffer
// entry that no binding wrote.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// A binding table element: bind point (absent when nullopt), index and kind byte.
TKCTableFields binding(std::optional<int32_t> bindPoint, uint32_t index, uint8_t kind = 0)
{
    TKCTableFields f;
    // An unset key is a different input from bind point 0: the compatibility check refuses a
    // texture without a bind point, and a style 1 buffer without one becomes 0x200000.
    if (bindPoint) f.i32[B::kBindPoint] = *bindPoint;
    // Textures and samplers give their index directly. Buffer lists pack it one bit up, so callers
    // write 2 << 1 for buffer entry 2.
    f.u32[B::kIndex] = index;
    f.u8[B::kKind] = kind;
    return f;
}

// Fixes the second base argument, so that the tests differ only in the program they describe.
struct Reply : TarnTest::CannedReply {
    explicit Reply(const TKCCannedProgram& p) : CannedReply(p, "f") {}
};

// A program with the given binding lists and area sizes (in the units the compiler gives: 8 per buffer,
// texture word or sampler entry, 4 per driver-argument word).
struct Program {
    TKCCannedProgram p;
    // The defaults give 32 bytes of buffers, 128 of texture words, 32 of samplers and 16 of driver
    // arguments. A texture takes four words, so 16 texture entries hold four textures, indices 0
    // to 3.
    Program(uint32_t bufferEntries = 4, uint32_t textureEntries = 16, uint32_t samplerEntries = 4,
            uint32_t driverWords = 4)
    {
        p.code = std::vector<uint8_t>(16, 0);
        p.moduleProgram.u32[P::kBufferAreaSize] = bufferEntries * 8;
        p.moduleProgram.u32[P::kTextureAreaSize] = textureEntries * 8;
        p.moduleProgram.u32[P::kSamplerAreaSize] = samplerEntries * 8;
        p.moduleProgram.u32[P::kDriverArgumentAreaSize] = driverWords * 4;
    }
    // The setters return the object itself so that a case can chain them on a temporary; the
    // result is copied into the case before that temporary ends.
    Program& textures(std::vector<TKCTableFields> b) { return list(P::kTextureBindings, std::move(b)); }
    Program& samplers(std::vector<TKCTableFields> b) { return list(P::kSamplerBindings, std::move(b)); }
    Program& buffers(std::vector<TKCTableFields> b) { return list(P::kBufferBindings, std::move(b)); }
    Program& specials(std::vector<TKCTableFields> b) { return list(P::kSpecialBindings, std::move(b)); }
    Program& list(unsigned field, std::vector<TKCTableFields> b)
    {
        // Replaces the list for this field, so a second call to the same setter drops the bindings
        // of the first. A list that was never set stays absent from the reply.
        p.moduleProgram.tableVectors[field] = std::move(b);
        return *this;
    }
};

enum class Table { Texture, Sampler, Buffer, DriverArgument };

// Returns a reference into the remap, which must outlive its use. The default branch stands for
// DriverArgument and also gives the compiler a return on every path.
const std::vector<uint32_t>& tableOf(const ProgramBindingRemap& r, Table t)
{
    switch (t) {
    case Table::Texture: return r.textureRemap;
    case Table::Sampler: return r.samplerRemap;
    case Table::Buffer: return r.bufferRemap;
    default: return r.driverArgumentRemap;
    }
}

// The position counts table words, not bindings: the texture with index 2 starts at word 4 x 2 =
// 8.
struct Expect {
    Table table;
    size_t at;
    uint32_t entry;
};

// A layout whose argument 7 sits at byte offset 40 (slot 5), at layout index 3.
std::array<std::unique_ptr<Tarn::HAL300::IndirectArgumentLayout>, 4> layoutsWithArgument7()
{
    auto type = Ref<KLNStructType>::adopt(new KLNStructType);
    // The byte offset is turned into a slot of 8 bytes, 40 / 8 = 5, which is the number the
    // expected texture entries start from.
    type->setMembers({KLNStructMember{7, 40, 60}});
    std::array<std::unique_ptr<Tarn::HAL300::IndirectArgumentLayout>, 4> layouts;
    // Slots 0 to 2 stay null. The tests reach this layout through bits 20 and up of the bind
    // point, so the array position has to match the 3 in argumentBufferBindPoint.
    layouts[3] = std::make_unique<Tarn::HAL300::IndirectArgumentLayout>(type.get());
    return layouts;
}

// Layout 3, argument index k, as a negative bind point.
int32_t argumentBufferBindPoint(uint32_t k) { return static_cast<int32_t>(0x80000000u | (3u << 20) | k); }

// Many expected words carry a kind in bits 20 and up and a slot below it: 0x60000F is kind 6, slot
// 15. Argument-buffer entries also keep the top bit and carry the layout index in place of the
// kind, as in 0x80300005 for layout 3, slot 5.
TEST(ProgramBindingRemap, EntriesOfEachStyle)
{
    struct Case {
        const char* name;
        Program program;
        // Selects the column of the driver bind-point tables: 1 is vertex, 3 compute, 7 object and
        // 8 mesh. The same bind point can therefore give different entries, such as 50003 hex for
        // point 38 in a mesh program and for point 40 in an object program.
        uint32_t programType;
        Style style;
        // Style 1 needs one word per driver argument; the other styles are given none here. The
        // top two bits choose the kind and the rest is the slot: 0x40000002 gives 0x300002,
        // 0x80000003 gives 0xA00003 and 0xC0000001 gives 0xB00001. With both bits clear the value
        // is added to a base that depends on the stage, so 5 becomes 0x60004B (70 + 5) for vertex
        // and 0x600049 (68 + 5) for compute. 0x3FFFFFFF is a special value that gives 0x400000.
        std::vector<uint32_t> offsets;
        // Lists only the telling words; the neighbours checked against kNone show that a binding
        // writes no further than its own four words.
        std::vector<Expect> expect;
    };
    const auto layouts = layoutsWithArgument7();
    // Argument 7 of layout 3 has bind point 0x80300007. The layout puts it at slot 5, and texture
    // index 1 owns words 4 to 7, so these become 0x80300005 to 0x80300008. Argument 9 is not in
    // the layout and falls back to slot 0, giving 0x80300000 to 0x80300003. Samplers do not go
    // through the layout and keep 9. In the paired case, special kind 64 at index 1 takes the 7
    // from offset 1 and writes 0x800007 to words 1 and 2, replacing what offset 2 would have
    // given; word 3 is still translated from its own offset.
    const Case cases[] = {
        {"direct texture: its four words", Program().textures({binding(5, 2)}), 1, Style::Plain, {},
         {{Table::Texture, 7, kNone}, {Table::Texture, 8, 8}, {Table::Texture, 11, 11}, {Table::Texture, 12, kNone}}},
        {"argument-buffer texture found in layout 3", Program().textures({binding(argumentBufferBindPoint(7), 1)}), 1,
         Style::Plain, {},
         {{Table::Texture, 4, 0x80300005}, {Table::Texture, 5, 0x80300006}, {Table::Texture, 7, 0x80300008}}},
        {"argument-buffer texture missing from the layout", Program().textures({binding(argumentBufferBindPoint(9), 0)}),
         1, Style::Plain, {}, {{Table::Texture, 0, 0x80300000}, {Table::Texture, 3, 0x80300003}}},
        {"constant sampler", Program().samplers({binding(0x400007, 1)}), 1, Style::Plain, {},
         {{Table::Sampler, 1, 0x400000}}},
        {"argument-buffer sampler keeps its bind point", Program().samplers({binding(argumentBufferBindPoint(9), 2)}), 2,
         Style::Plain, {}, {{Table::Sampler, 2, 0x80300009}}},
        {"plain buffer: its packed index", Program().buffers({binding(3, 2 << 1)}), 1, Style::Plain, {},
         {{Table::Buffer, 2, 2}}},
        {"argument-buffer buffer with its flag: slot 0",
         Program().buffers({binding(argumentBufferBindPoint(9), 1 << 1, 1), binding(argumentBufferBindPoint(9), 2 << 1)}),
         1, Style::Plain, {}, {{Table::Buffer, 1, 0x80300000}, {Table::Buffer, 2, 0x80300009}}},
        {"later binding wins", Program().buffers({binding(3, 0), binding(argumentBufferBindPoint(4), 0)}), 1,
         Style::Plain, {}, {{Table::Buffer, 0, 0x80300004}}},
        {"style 1 vertex: 61, 50, 53, API 7, none",
         Program(5).buffers({binding(61, 0), binding(50, 1 << 1), binding(53, 2 << 1), binding(7, 3 << 1),
                             binding(std::nullopt, 4 << 1)}),
         1, Style::ExecuteIndirect, {5, 5, 5, 5},
         {{Table::Buffer, 0, 0xC00000}, {Table::Buffer, 1, 0x60000F}, {Table::Buffer, 2, 53},
          {Table::Buffer, 3, 0x200007}, {Table::Buffer, 4, 0x200000}}},
        {"style 1 compute: 63, 48, 35, 56, 68, 50",
         Program(6).buffers({binding(63, 0), binding(48, 1 << 1), binding(35, 2 << 1), binding(56, 3 << 1),
                             binding(68, 4 << 1), binding(50, 5 << 1)}),
         3, Style::ExecuteIndirect, {5, 5, 5, 5},
         {{Table::Buffer, 0, 0xC00000}, {Table::Buffer, 1, 48}, {Table::Buffer, 2, 0x300001}, {Table::Buffer, 3, 0x500000},
          {Table::Buffer, 4, 0x300000}, {Table::Buffer, 5, 0x60000F}}},
        {"style 1 mesh and object use their own columns",
         Program(2).buffers({binding(38, 0), binding(36, 1 << 1)}), 8, Style::ExecuteIndirect, {5, 5, 5, 5},
         {{Table::Buffer, 0, 0x500003}, {Table::Buffer, 1, 0x300005}}},
        {"style 1 object", Program(2).buffers({binding(40, 0), binding(41, 1 << 1)}), 7, Style::ExecuteIndirect,
         {5, 5, 5, 5}, {{Table::Buffer, 0, 0x500003}, {Table::Buffer, 1, 0x30000C}}},
        {"style 2: 41, 7, 0x900003, 50",
         Program(4).buffers({binding(41, 0), binding(7, 1 << 1), binding(0x900003, 2 << 1), binding(50, 3 << 1)}), 6,
         Style::Intersection, {},
         {{Table::Buffer, 0, 0x900005}, {Table::Buffer, 1, 0x82C00007}, {Table::Buffer, 2, 0x900003},
          {Table::Buffer, 3, 3}}},
        {"style 0 and 2 driver arguments: j", Program(), 6, Style::Intersection, {},
         {{Table::DriverArgument, 0, 0}, {Table::DriverArgument, 3, 3}}},
        {"style 1 driver arguments", Program(), 1, Style::ExecuteIndirect, {0x3FFFFFFF, 5, 0x40000002, 0xC0000001},
         {{Table::DriverArgument, 0, 0x400000}, {Table::DriverArgument, 1, 0x60004B},
          {Table::DriverArgument, 2, 0x300002}, {Table::DriverArgument, 3, 0xB00001}}},
        {"style 1 compute driver arguments", Program(), 3, Style::ExecuteIndirect,
         {0x3FFFFFFF, 5, 0x40000002, 0x80000003},
         {{Table::DriverArgument, 0, 0x400000}, {Table::DriverArgument, 1, 0x600049},
          {Table::DriverArgument, 2, 0x300002}, {Table::DriverArgument, 3, 0xA00003}}},
        {"style 1 paired driver arguments",
         Program().specials({binding(std::nullopt, 1, 64), binding(std::nullopt, 0, 63)}), 1, Style::ExecuteIndirect,
         {0x3FFFFFFF, 0x40000007, 5, 5},
         {{Table::DriverArgument, 0, 0x400000}, {Table::DriverArgument, 1, 0x800007},
          {Table::DriverArgument, 2, 0x800007}, {Table::DriverArgument, 3, 0x60004B}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply(c.program.p);
        // After the program type come a flag, the custom border colour flag, the layouts, the flag
        // for the secondary metadata, the style and the offsets. The neighbouring booleans convert
        // silently, so a swapped pair would still compile.
        const ProgramBindingRemap remap(reply.view, c.programType, false, false, &layouts, false, c.style, c.offsets);
        EXPECT_TRUE(remap.isValid());
        for (const Expect& e : c.expect) {
            const std::vector<uint32_t>& table = tableOf(remap, e.table);
            // Ends the test on failure, because the next line would otherwise read past the table.
            ASSERT_LT(e.at, table.size());
            EXPECT_EQ(table[e.at], e.entry) << "entry " << e.at;
        }
    }
}

TEST(ProgramBindingRemap, EmptyListsAndRanges)
{
    // Three buffers, eight texture words, two samplers and three driver arguments, with no lists
    // set. The sizes of the tables therefore come from the areas alone, not from the bindings.
    const Reply empty(Program(3, 8, 2, 3).p);
    for (Style style : {Style::Plain, Style::Intersection}) {
        const ProgramBindingRemap r(empty.view, 1, false, false, nullptr, false, style);
        EXPECT_EQ(r.textureRemap, std::vector<uint32_t>(8, kNone));
        EXPECT_EQ(r.samplerRemap, std::vector<uint32_t>(2, kNone));
        EXPECT_EQ(r.bufferRemap, std::vector<uint32_t>(3, kNone));
        // Driver arguments have no unbound word: without style 1 each entry starts as its own
        // position.
        EXPECT_EQ(r.driverArgumentRemap, (std::vector<uint32_t>{0, 1, 2}));
        // The ranges are half open, and an empty one is {0, 0}, not a pair of extreme values left
        // over from a minimum and maximum search.
        for (const Range& range : {r.textureRange, r.samplerRange, r.bufferRange}) EXPECT_EQ(range, (Range{0, 0}));
        EXPECT_EQ(r.textureWordFlags, std::vector<bool>(8, false));
        EXPECT_EQ(r.isIntersection, style == Style::Intersection);
    }

    // Ceilings: 9 bytes of buffers give two entries, 5 of driver arguments two words.
    TKCCannedProgram odd = Program().p;
    // Sizes that are not a multiple of the entry size round up: 9 / 8 and 5 / 4 both give 2, so a
    // partly covered last entry still has a place in the table.
    odd.moduleProgram.u32[P::kBufferAreaSize] = 9;
    odd.moduleProgram.u32[P::kDriverArgumentAreaSize] = 5;
    const Reply oddReply(odd);
    const ProgramBindingRemap o(oddReply.view, 0, true);
    EXPECT_EQ(o.bufferRemap.size(), 2u);
    EXPECT_EQ(o.driverArgumentRemap.size(), 2u);

    // Texture 2 at bind point 5 with kind 6 flags its words; an argument-buffer texture leaves the range.
    const auto layouts = layoutsWithArgument7();
    const Reply textures(Program().textures({binding(5, 2, 6), binding(argumentBufferBindPoint(7), 0, 1)}).p);
    const ProgramBindingRemap t(textures.view, 1, false, false, &layouts, false);
    // Index 2 gives words 4 x 2 = 8 up to, but not including, 12. The argument-buffer texture at
    // index 0 fills words 0 to 3 of the table, yet the range must not start at 0 because of it.
    EXPECT_EQ(t.textureRange, (Range{8, 12}));
    for (size_t w = 0; w < t.textureWordFlags.size(); ++w) EXPECT_EQ(t.textureWordFlags[w], w >= 8 && w < 12) << w;

    // Samplers: index 2 covers one word, or three with custom border colours; a constant sampler nothing.
    const Reply samplers(Program().samplers({binding(1, 2), binding(0x400007, 3)}).p);
    // The constant sampler at index 3 does not widen the range, which would otherwise end at 4.
    EXPECT_EQ(ProgramBindingRemap(samplers.view, 2, false, false, nullptr, false).samplerRange, (Range{2, 3}));
    const ProgramBindingRemap custom(samplers.view, 2, false, true, nullptr, false);
    // With custom border colours the range counts three words per sampler, so index 2 runs from 2
    // x 3 = 6 to 9. Such a range is not a pair of positions in the sampler table of four entries.
    EXPECT_EQ(custom.samplerRange, (Range{6, 9}));
    EXPECT_TRUE(custom.customBorderColorSamplers);
    const Reply constantOnly(Program().samplers({binding(0x400007, 1)}).p);
    EXPECT_EQ(ProgramBindingRemap(constantOnly.view, 2, false).samplerRange, (Range{0, 0}));

    // Buffers 1 and 3 direct: the range is their union.
    const Reply buffers(Program().buffers({binding(3, 3 << 1), binding(2, 1 << 1)}).p);
    // The union runs from the lowest index to one past the highest, so it also takes in entry 2,
    // which no binding uses. The order of the list does not matter: index 3 comes first here.
    EXPECT_EQ(ProgramBindingRemap(buffers.view, 1, false).bufferRange, (Range{1, 4}));
}

TEST(ProgramBindingRemap, LoadValues)
{
    Program program;
    // Mask A is 101 in its low half and 1 in its high half, and mask B is 011. The overlap in bit
    // 0 shows that the union is an OR and not a sum: 101 | 011 = 111.
    program.p.link.moduleLink.u64 = {{ML::kLoadMaskALow, 0b101},
                                     {ML::kLoadMaskAHigh, 1},
                                     {ML::kLoadMaskBLow, 0b011},
                                     {ML::kLoadMaskE, 0b111}};
    program.p.link.constantSamplers = {{1, 2}, {3, 4}};
    const Reply reply(program.p);
    const ProgramBindingRemap r(reply.view, 1, false);
    EXPECT_EQ(r.loadMaskUnion, (ProgramBindingRemap::Mask128{0b111, 1}));
    EXPECT_EQ(r.loadMaskB, (ProgramBindingRemap::Mask128{0b011, 0}));
    // Mask E stays on its own: its bits are not reported as part of mask B.
    EXPECT_EQ(r.loadMaskE, (ProgramBindingRemap::Mask128{0b111, 0}));
    // Four words for each set bit: the union has three bits in the low half and one in the high
    // half, so 4 x 4 = 16. Mask E has three bits, so 3 x 4 = 12.
    EXPECT_EQ(r.loadMaskUnionWords, 16u);
    EXPECT_EQ(r.loadMaskEWords, 12u);
    // Comes from the two constant samplers of the link data, at four words each, and not from the
    // masks.
    EXPECT_EQ(r.loadListWords, 8u);
    EXPECT_TRUE(r.gathersLoadMaskWords);

    // Mask B alone does not gather the words; driver bind point 49 (44 for compute) does.
    struct Case {
        const char* name;
        uint32_t programType;
        int32_t bindPoint;
        bool gathers;
        bool frequency3;
    };
    // The same number means different things by stage. Point 44 gathers the words only for
    // compute, where 49 does so for vertex; the frequency 3 binding is 61 for vertex and 63 for
    // compute.
    const Case cases[] = {
        {"vertex 49", 1, 49, true, false}, {"vertex 44", 1, 44, false, false}, {"compute 44", 3, 44, true, false},
        {"vertex 61", 1, 61, false, true}, {"compute 61", 3, 61, false, false}, {"compute 63", 3, 63, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program p;
        p.buffers({binding(c.bindPoint, 0)});
        // Keeps a mask in the reply that does not gather words by itself, so a true result can
        // only come from the bind point.
        p.p.link.moduleLink.u64 = {{ML::kLoadMaskBLow, 1}};
        const Reply bound(p.p);
        const ProgramBindingRemap remap(bound.view, c.programType, false);
        EXPECT_EQ(remap.gathersLoadMaskWords, c.gathers);
        EXPECT_EQ(remap.hasFrequency3Binding, c.frequency3);
    }
}

TEST(ProgramBindingRemap, DriverBindPointTables)
{
    using Tarn::ArgumentTable;
    struct Row {
        uint32_t bindPoint;
        uint32_t programType;
        uint32_t slot;
        unsigned frequency;
    };
    // Mesh and object programs have columns of their own for the points from 35 up: 38 is slot 3
    // at frequency 1 for mesh but slot 14 at frequency 0 for object. Points without an entry for
    // the stage fall through to frequency 2 with the slot counted from 35, so 63 for vertex gives
    // 28 and 100 for object gives 65. A new table entry takes its point out of that fallback.
    const Row rows[] = {
        {35, 8, 0, 2}, {36, 8, 5, 0}, {37, 8, 4, 0}, {38, 8, 3, 1}, {39, 8, 4, 2},  {41, 8, 6, 2},
        {35, 7, 9, 0}, {36, 7, 10, 0}, {37, 7, 13, 0}, {38, 7, 14, 0}, {39, 7, 4, 1}, {40, 7, 3, 1},
        {41, 7, 12, 0}, {44, 7, 9, 2}, {35, 1, 0, 2}, {39, 1, 4, 0}, {41, 2, 5, 0}, {44, 3, 1, 0},
        {45, 0, 2, 0}, {46, 6, 3, 0}, {59, 7, 0, 1}, {60, 8, 1, 1}, {61, 1, 0, 3}, {62, 2, 7, 0},
        {65, 3, 2, 1}, {67, 8, 0, 0}, {63, 1, 28, 2}, {100, 7, 65, 2},
    };
    for (const Row& r : rows) {
        uint32_t slot = 0;
        TarnBindPointUpdateFrequency frequency = TarnBindPointUpdateFrequency0;
        // The slot and the frequency are output references, and the program type comes last, after
        // them.
        ArgumentTable::remapBindPoint(r.bindPoint, slot, frequency, r.programType);
        EXPECT_EQ(slot, r.slot) << "bind point " << r.bindPoint << " type " << r.programType;
        EXPECT_EQ(unsigned{frequency}, r.frequency) << "bind point " << r.bindPoint << " type " << r.programType;
    }

    // The slots are not a fixed distance from the points: 43 gives 6 but 47 gives 13. Point 42
    // lies between two mapped ones and has no slot, so a range check cannot replace the table.
    const std::pair<uint32_t, uint32_t> scs[] = {{36, 2}, {37, 3}, {40, 4}, {41, 5}, {43, 6}, {45, 7}, {47, 13}, {48, 14}};
    for (const auto& [bindPoint, expected] : scs) {
        // No expected slot is 99, so a call that returned true without writing the slot would fail
        // here.
        uint32_t slot = 99;
        EXPECT_TRUE(Tarn::IntersectionArgumentTable::remapIntersectionBindPointToScs(bindPoint, slot));
        EXPECT_EQ(slot, expected) << bindPoint;
    }
    uint32_t untouched = 99;
    EXPECT_FALSE(Tarn::IntersectionArgumentTable::remapIntersectionBindPointToScs(42, untouched));
    // A refused point must leave the caller's value alone.
    EXPECT_EQ(untouched, 99u);

    // The compute execute-indirect table, through style-1 buffer entries: frequency 0 kind 3, 1 kind 5,
    // 2 kind 6, 3 kind 12.
    const std::pair<int32_t, uint32_t> compute[] = {{35, 0x300001}, {36, 0x300002}, {40, 0x300003}, {56, 0x500000},
                                                    {58, 0x500001}, {62, 0x500002}, {63, 0xC00000}, {67, 0x300004},
                                                    {68, 0x300000}, {44, 0x600009}};
    // Program(1) keeps the default of four driver-argument words, and style 1 needs an offset for
    // each, even though only the buffer entry is checked.
    const std::vector<uint32_t> offsets{5, 5, 5, 5};
    for (const auto& [bindPoint, entry] : compute) {
        const Reply reply(Program(1).buffers({binding(bindPoint, 0)}).p);
        const ProgramBindingRemap r(reply.view, 3, false, false, nullptr, false, Style::ExecuteIndirect, offsets);
        EXPECT_EQ(r.bufferRemap[0], entry) << bindPoint;
    }
}

TEST(ProgramBindingRemap, ArgumentSlotProbing)
{
    using Tarn::ArgumentSlotBucket;
    // Keys 0, 16 and 32 all hash to bucket 0 of 16 (key x 37 AND 15): they sit at 0, 0 + 1 and 0 + 1 + 2.
    std::array<ArgumentSlotBucket, 16> buckets{};
    // Each miss moves on by one more than the last, so from bucket 0 the search visits 0, 1, 3 and
    // 6. Bucket 1 has to be filled for key 32 to be found in bucket 3, because a search stops at
    // the first empty bucket.
    buckets[0] = {0, 8};
    buckets[1] = {16, 16};
    buckets[3] = {32, 24};
    buckets[5] = {1, 40};  // key 1 hashes to 5
    EXPECT_EQ(Tarn::findArgumentSlot(buckets, 32), std::optional<uint64_t>(24));
    EXPECT_EQ(Tarn::findArgumentSlot(buckets, 16), std::optional<uint64_t>(16));
    EXPECT_EQ(Tarn::findArgumentSlot(buckets, 1), std::optional<uint64_t>(40));
    // 48 probes 0, 1, 3 and stops at the empty bucket 6.
    EXPECT_EQ(Tarn::findArgumentSlot(buckets, 48), std::nullopt);
    // Filling the bucket where the last search stopped makes the same key found, which shows that
    // 6 is the next place after 3.
    buckets[6] = {48, 56};
    EXPECT_EQ(Tarn::findArgumentSlot(buckets, 48), std::optional<uint64_t>(56));
    // A bucket array of 64: key 3 first probes (111 AND 63) = 47.
    std::vector<ArgumentSlotBucket> large(64);
    // The mask follows the size of the array: 3 x 37 = 111 would be bucket 15 under the mask of 16
    // buckets. The value uses high bits to show that all 64 come back unchanged.
    large[47] = {3, 0x3C000000000000A0ull};
    EXPECT_EQ(Tarn::findArgumentSlot(large, 3), std::optional<uint64_t>(0x3C000000000000A0ull));
    // No buckets, or a full table without the key: not found, and the search ends.
    EXPECT_EQ(Tarn::findArgumentSlot({}, 3), std::nullopt);
    // No bucket is empty, so the search needs a limit of its own. Key 14 starts at (518 AND 3) = 2
    // and then visits 3, 1 and 0, which is the whole table, before it gives up.
    std::array<ArgumentSlotBucket, 4> full{{{10, 1}, {11, 2}, {12, 3}, {13, 4}}};
    EXPECT_EQ(Tarn::findArgumentSlot(full, 14), std::nullopt);
}

TEST(ProgramBindingRemap, ExecuteIndirectCompatibility)
{
    struct Case {
        const char* name;
        bool forCompute;
        Program program;
        uint64_t maskE;
        bool compatible;
    };
    // The sign bit marks an argument-buffer resource. The check receives no layouts, so it judges
    // the bind point alone.
    const int32_t ab = argumentBufferBindPoint(1);
    // Textures pass only through an argument buffer, while samplers may also be constant ones.
    // Special kinds 11, 62, 97 and 113 follow the sampler rule; kind 14 passes even when bound
    // directly. For buffers, vertex points 49 and 50 and compute points 44 and 45 are refused
    // outright, but vertex 53 and compute 48 only when mask E has a bit. 0x10002C is refused
    // because its low 20 bits are 44, whereas 0x8000002C has the same low bits and passes, since
    // the argument-buffer test takes precedence.
    const Case cases[] = {
        {"nothing bound", false, Program(), 0, true},
        {"direct texture", false, Program().textures({binding(5, 0)}), 0, false},
        {"texture without bind point", false, Program().textures({binding(std::nullopt, 0)}), 0, false},
        {"argument-buffer texture", false, Program().textures({binding(ab, 0)}), 0, true},
        {"constant-sampler bind point on a texture", false, Program().textures({binding(0x400001, 0)}), 0, false},
        {"sampler without bind point", false, Program().samplers({binding(std::nullopt, 0)}), 0, false},
        {"direct sampler", false, Program().samplers({binding(5, 0)}), 0, false},
        {"constant sampler", false, Program().samplers({binding(0x400001, 0)}), 0, true},
        {"argument-buffer sampler", false, Program().samplers({binding(ab, 0)}), 0, true},
        {"special 11 without bind point", false, Program().specials({binding(std::nullopt, 0, 11)}), 0, false},
        {"special 113 direct", false, Program().specials({binding(5, 0, 113)}), 0, false},
        {"special 62 constant sampler", false, Program().specials({binding(0x400002, 0, 62)}), 0, true},
        {"special 97 argument buffer", false, Program().specials({binding(ab, 0, 97)}), 0, true},
        {"special 14 direct", false, Program().specials({binding(5, 0, 14)}), 0, true},
        {"special without kind", false, Program().specials({binding(std::nullopt, 0)}), 0, true},
        {"vertex buffer 49", false, Program().buffers({binding(49, 0)}), 0, false},
        {"vertex buffer 50", false, Program().buffers({binding(50, 0)}), 0, false},
        {"vertex buffer 53 with mask E", false, Program().buffers({binding(53, 0)}), 1, false},
        {"vertex buffer 53 without mask E", false, Program().buffers({binding(53, 0)}), 0, true},
        {"vertex buffer 44", false, Program().buffers({binding(44, 0)}), 0, true},
        {"compute buffer 44", true, Program().buffers({binding(44, 0)}), 0, false},
        {"compute buffer 45", true, Program().buffers({binding(45, 0)}), 0, false},
        {"compute buffer 48 with mask E", true, Program().buffers({binding(48, 0)}), 1, false},
        {"compute buffer 48 without mask E", true, Program().buffers({binding(48, 0)}), 0, true},
        {"compute buffer 49", true, Program().buffers({binding(49, 0)}), 0, true},
        {"compute: bits 0-19 of the bind point", true, Program().buffers({binding(0x10002C, 0)}), 0, false},
        {"argument-buffer buffer", true, Program().buffers({binding(static_cast<int32_t>(0x8000002C), 0)}), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p = c.program.p;
        // A zero mask is left absent, so the passing cases also cover a reply without that field.
        if (c.maskE) p.link.moduleLink.u64[ML::kLoadMaskE] = c.maskE;
        const Reply reply(p);
        EXPECT_EQ(ProgramBindingRemap::isShaderExecuteIndirectCompatible(reply.view, c.forCompute), c.compatible);
    }
}

// Replies whose bindings lie outside their tables: the check refuses them and the remap built anyway
// skips those bindings (the sanitizers see any write past a table).
TEST(ProgramBindingRemap, MalformedRepliesAreRefused)
{
    struct Case {
        const char* name;
        TKCCannedProgram program;
        Style style;
        std::vector<uint32_t> offsets;
        bool valid;
    };
    auto noBindingTable = [] {
        TKCCannedProgram p = Program().p;
        p.withBindingTable = false;
        return p;
    };
    // The program has a texture that fits its table, so the missing link metadata is the only
    // reason for refusal.
    auto noLoadTable = [] {
        TKCCannedProgram p = Program().textures({binding(1, 0)}).p;
        p.withLinkMetadata = false;
        return p;
    };
    auto noLists = [] {
        TKCCannedProgram p = Program(2, 8, 2, 4).p;
        return p;
    };
    auto hugeArea = [] {
        TKCCannedProgram p = Program().p;
        // Would ask for more than half a billion texture words, so the size has to be refused and
        // not just rounded.
        p.moduleProgram.u32[P::kTextureAreaSize] = 0xFFFFFFFF;
        return p;
    };
    // One offset for each of the four default driver arguments, the smallest count that style 1
    // accepts here.
    const std::vector<uint32_t> four{5, 5, 5, 5};
    // The limits are tested at their edges. Texture index 1 ends at word 4 x 1 + 3 = 7, which fits
    // a table of 8 but not one of 7. Index 0x40000000 times 4 is 2^32, which is 0 in 32 bits and
    // would look like the first texture, so the product needs a wider type. A paired special also
    // writes the word after its index: 2 reaches word 3 and fits four words, 3 reaches word 4 and
    // does not. Plain style does not use the special indices, so 9 is accepted there.
    const Case cases[] = {
        {"bindings inside their tables", Program(2, 8, 2).textures({binding(1, 1)}).samplers({binding(1, 1)})
                                             .buffers({binding(1, 1 << 1)}).p,
         Style::Plain, {}, true},
        {"texture word 4 x index + 3 past the table", Program(2, 7).textures({binding(1, 1)}).p, Style::Plain, {}, false},
        {"texture index whose words wrap 32 bits", Program().textures({binding(1, 0x40000000)}).p, Style::Plain, {}, false},
        {"sampler index past the table", Program(2, 8, 2).samplers({binding(1, 2)}).p, Style::Plain, {}, false},
        {"constant sampler index past the table", Program(2, 8, 2).samplers({binding(0x400001, 7)}).p, Style::Plain, {},
         false},
        {"buffer index past the table", Program(2).buffers({binding(1, 2 << 1)}).p, Style::Intersection, {}, false},
        {"argument-buffer buffer index past the table",
         Program(2).buffers({binding(argumentBufferBindPoint(1), 5 << 1)}).p, Style::Plain, {}, false},
        {"paired special index + 1 past the table", Program().specials({binding(std::nullopt, 3, 64)}).p,
         Style::ExecuteIndirect, four, false},
        {"paired special inside the table", Program().specials({binding(std::nullopt, 2, 64)}).p,
         Style::ExecuteIndirect, four, true},
        {"style 1 offsets shorter than the driver arguments", Program().p, Style::ExecuteIndirect, {5, 5, 5}, false},
        {"style 1 special index past the offsets", Program().specials({binding(std::nullopt, 4, 7)}).p,
         Style::ExecuteIndirect, four, false},
        {"style 0 ignores special indices", Program().specials({binding(std::nullopt, 9, 64)}).p, Style::Plain, {}, true},
        {"no binding table", noBindingTable(), Style::Plain, {}, false},
        {"no load table", noLoadTable(), Style::Plain, {}, false},
        {"binding lists absent: empty", noLists(), Style::Plain, {}, true},
        {"area size beyond any slot", hugeArea(), Style::Plain, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply reply(c.program);
        // The static check takes only the number of offsets; their values play no part in whether
        // a reply is valid.
        EXPECT_EQ(ProgramBindingRemap::isReplyValid(reply.view, false, c.style, c.offsets.size()), c.valid);
        const ProgramBindingRemap remap(reply.view, 1, false, false, nullptr, false, c.style, c.offsets);
        // The constructor must reach the same verdict as the static check, so that a caller can
        // ask either one.
        EXPECT_EQ(remap.isValid(), c.valid);
        const ProgramBindingRemap copy(remap);
        // A copy keeps the verdict together with the tables, so a refused remap does not turn
        // valid by being copied.
        EXPECT_EQ(copy.isValid(), c.valid);
        EXPECT_EQ(copy.textureRemap, remap.textureRemap);
    }

    // A reply without a secondary metadata record: the secondary remap has no binding table.
    const Reply plain(Program().p);
    // The second argument selects the secondary metadata record, as the sixth constructor argument
    // does below.
    EXPECT_FALSE(ProgramBindingRemap::isReplyValid(plain.view, true));
    const ProgramBindingRemap secondary(plain.view, 8, false, false, nullptr, true);
    EXPECT_FALSE(secondary.isValid());
    // Without a binding table there are no area sizes, so the table is empty, unlike the table
    // full of kNone that a program with sizes but no bindings gets.
    EXPECT_TRUE(secondary.textureRemap.empty());
    EXPECT_EQ(secondary.loadMaskUnionWords, 0u);
}

}  // namespace
