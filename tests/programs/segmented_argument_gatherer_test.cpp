// Gather entries, segments, the combined tables' section bases, the finalize gather build of a user stage
// and the encoders' gather. Entry words are pinned as raw 32-bit values computed by hand (section in
// bits 29-31, offset in bits 0-28).
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/stage_runtime_update.h"
#include "programs/variants/program_binding_remap.h"
#include "programs/variants/program_bindings_list.h"
#include "programs/variants/segmented_argument_gatherer.h"
#include "tests/programs/gather_test_support.h"

namespace TarnTest {
namespace {

using Tarn::CombinedUserDriverArgumentTableBases;
using Tarn::DriverArgumentOffset;
using Tarn::DriverTableGatherer;
using Tarn::DriverTableGatherer64;

// Takes raw words rather than section and offset pairs, so the tests below feed the gatherer exact
// bit patterns without going through make.
std::vector<DriverArgumentOffset> entriesOf(std::initializer_list<uint32_t> words)
{
    std::vector<DriverArgumentOffset> out;
    for (uint32_t w : words) out.push_back(DriverArgumentOffset::fromWord(w));
    return out;
}

TEST(DriverArgumentOffset, WordsByHand)
{
    EXPECT_EQ(DriverArgumentOffset{}.word, 0u);
    // Section 2 shifted up by 29 bits is 0x40000000, and offset 8 fills the low bits.
    EXPECT_EQ(DriverArgumentOffset::make(2, 8).word, 0x40000008u);
    EXPECT_EQ(DriverArgumentOffset::make(3, 5).word, 0x60000005u);
    // The largest section and the largest offset together set all 32 bits, so the two fields leave
    // no gap between them.
    EXPECT_EQ(DriverArgumentOffset::make(7, 0x1FFFFFFF).word, 0xFFFFFFFFu);
    EXPECT_EQ(DriverArgumentOffset::make(1, 0x20000003).word, 0x20000003u) << "an offset keeps its low 29 bits";
    // The top three bits of 0xA are 101, which is section 5; the remaining bits hold 0x123.
    const DriverArgumentOffset e = DriverArgumentOffset::fromWord(0xA0000123);
    EXPECT_EQ(e.section(), 5u);
    EXPECT_EQ(e.offset(), 0x123u);
}

// Entry order is destination order, so only neighbours of the same section may be joined. Section
// 2 therefore appears twice below: merging (2, 16) into the first segment would move it ahead of
// (1, 3).
TEST(SegmentedArgumentGatherer, RunsOfOneSectionBecomeSegments)
{
    DriverTableGatherer g;
    // (2, 8), (2, 9), (1, 3), (2, 16).
    g.entries = entriesOf({0x40000008, 0x40000009, 0x20000003, 0x40000010});
    g.finalizeForOptimizedGather();
    using Segment = DriverTableGatherer::Segment;
    EXPECT_EQ(g.segments, (std::vector<Segment>{{2, {8, 9}}, {1, {3}}, {2, {16}}}));
    // Finalizing moves the work into segments and empties entries, so entry_count is what still
    // tells how many elements a destination needs.
    EXPECT_EQ(g.entry_count, 4u);
    EXPECT_TRUE(g.entries.empty());
    EXPECT_TRUE(g.optimized);

    // Finalizing with no entries must still set the optimized flag; a gatherer with nothing to
    // gather is a valid finished one.
    DriverTableGatherer empty;
    empty.finalizeForOptimizedGather();
    EXPECT_TRUE(empty.segments.empty());
    EXPECT_EQ(empty.entry_count, 0u);
    EXPECT_TRUE(empty.optimized);
}

// The distances between sections are the same in each row: 31 units from kind 1 to 5 and from 5 to
// 2, then 2048 to kind 3, 64 to kind 4 and 31 to kind 6. Only the start of kind 1 depends on the
// stage. Kind 7 shares its base with kind 1.
TEST(CombinedUserDriverArgumentTable, SectionBasesOfEveryStage)
{
    // Kinds 0, 1, 5, 2, 3, 4, 6, 7 in 8-byte units, as the stages' tables give them.
    struct Row {
        CombinedUserDriverArgumentTableBases bases;
        // Columns follow ascending base rather than ascending kind, with kind 7 last because it
        // repeats the base of kind 1.
        std::array<uint32_t, 8> byKind0152346_7;
    };
    const Row rows[] = {
        {CombinedUserDriverArgumentTableBases::of<Tarn::VertexDriverArgumentTable>(), {0, 94, 125, 156, 2204, 2268, 2299, 94}},
        {CombinedUserDriverArgumentTableBases::of<Tarn::ObjectDriverArgumentTable>(), {0, 119, 150, 181, 2229, 2293, 2324, 119}},
        {CombinedUserDriverArgumentTableBases::of<Tarn::MeshDriverArgumentTable>(), {0, 85, 116, 147, 2195, 2259, 2290, 85}},
        {CombinedUserDriverArgumentTableBases::of<Tarn::FragmentDriverArgumentTable>(), {0, 243, 274, 305, 2353, 2417, 2448, 243}},
        {CombinedUserDriverArgumentTableBases::of<Tarn::TileDriverArgumentTable>(), {0, 233, 264, 295, 2343, 2407, 2438, 233}},
        {CombinedUserDriverArgumentTableBases::of<Tarn::ComputeDriverArgumentTable>(), {0, 272, 303, 334, 2382, 2446, 2477, 272}},
    };
    // Translates a column of the rows into the kind that indexes base8; the two arrays must keep
    // the same order.
    const unsigned kinds[8] = {0, 1, 5, 2, 3, 4, 6, 7};
    for (size_t r = 0; r < std::size(rows); ++r)
        for (unsigned i = 0; i < 8; ++i) {
            EXPECT_EQ(rows[r].bases.base8[kinds[i]], rows[r].byKind0152346_7[i]) << "row " << r << " kind " << kinds[i];
            // The same position counted in 4-byte words is twice the 8-byte one, for example 2 *
            // 156 = 312 for kind 2 of the vertex table.
            EXPECT_EQ(rows[r].bases.base4(kinds[i]), 2 * rows[r].byKind0152346_7[i]);
        }
}

using Variant = GatherVariant;
using Range = GatherRange;
using Remap = GatherRemap;
using Bindings = GatherBindings;

// The flat offsets expected below are these bases plus an entry's offset: 94 for section 1, 156
// for section 2 and 2204 for section 3.
const CombinedUserDriverArgumentTableBases kVertex = CombinedUserDriverArgumentTableBases::of<Tarn::VertexDriverArgumentTable>();

// A stand-in stage mapping: kind 64 takes driver words 4 and 5, kind 11 four words of texture record a,
// kind 13 one; other kinds write nothing.
bool testOffsets(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t bindPoint)
{
    // The low 20 bits of the bind point select the texture record, and a record is 32 driver words
    // long. Bind point 2 with kind 13 gives 32 * 2 + 8 = 72.
    const uint32_t a = bindPoint & 0xFFFFF;
    std::vector<DriverArgumentOffset> words;
    if (kind == 64) words = {DriverArgumentOffset::make(0, 4), DriverArgumentOffset::make(0, 5)};
    if (kind == 11)
        for (uint32_t k = 0; k < 4; ++k) words.push_back(DriverArgumentOffset::make(2, 32 * a + 4 + k));
    if (kind == 13) words = {DriverArgumentOffset::make(2, 32 * a + 8)};
    // Checked before the copy, so a span that is too short is left untouched and the caller sees a
    // failure. A kind with no words passes and also writes nothing.
    if (words.size() > out.size()) return false;
    std::copy(words.begin(), words.end(), out.begin());
    return true;
}

// Runs both halves of the build in order; the second is not entered when the first fails. Both
// must be given the same bases.
bool build(Variant& v, const CombinedUserDriverArgumentTableBases& bases = kVertex)
{
    return Tarn::beginFinalizeGatherBuild(v, bases) &&
           Tarn::endFinalizeGatherBuild(v, bases, testOffsets, Tarn::ThreadgroupBindingRule::Vertex);
}

// One binding per case: the entry words it gathers and their flat offsets in the vertex table.
TEST(FinalizeGatherBuild, OneBindingCases)
{
    struct Case {
        const char* name;
        char list;  // t, s, b
        int32_t kind, bindPoint;
        uint32_t index;
        bool customBorderColors;
        // First position and number of positions in the gather list. One texture needs four, a
        // sampler three with custom border colours and one without, a buffer one.
        Range range;
        std::vector<uint32_t> words;
        std::vector<uint32_t> flat;
    };
    // A texture spans 16 units, so bind point 2 starts at 32; kind 6 reads units 12 to 15 of it
    // and the other kinds here 8 to 11. A sampler spans 4 units and is read from its second one,
    // so sampler 1 starts at 4 + 1 = 5. Buffer 30 is the last in section 1, and buffer 31 comes
    // from the driver section instead.
    const Case cases[] = {
        {"buffer at bind point 30: section 1 offset 30", 'b', 0, 30, 0, false, {0, 1}, {0x2000001E}, {94 + 30}},
        {"buffer at bind point 31: driver word 5", 'b', 0, 31, 0, false, {0, 1}, {0x00000005}, {5}},
        {"texture of kind 6 at bind point 2: offsets 44-47", 't', 6, 2, 0, false, {0, 4},
         {0x4000002C, 0x4000002D, 0x4000002E, 0x4000002F}, {200, 201, 202, 203}},
        {"texture of another kind at bind point 2: offsets 40-43", 't', 1, 2, 0, false, {0, 4},
         {0x40000028, 0x40000029, 0x4000002A, 0x4000002B}, {196, 197, 198, 199}},
        {"texture at bind point 0: (2, 9) is flat offset 165", 't', 0, 0, 0, false, {0, 4},
         {0x40000008, 0x40000009, 0x4000000A, 0x4000000B}, {164, 165, 166, 167}},
        {"custom border colours: sampler 1 fills offsets 5, 6, 7", 's', 0, 1, 0, true, {0, 3},
         {0x60000005, 0x60000006, 0x60000007}, {2209, 2210, 2211}},
        {"one sampler word without them", 's', 0, 1, 0, false, {0, 1}, {0x60000005}, {2209}},
    };
    for (const Case& c : cases) {
        // A new variant for each case, so no list or range carries over from the previous one.
        Variant v;
        v.custom_border_color_samplers = c.customBorderColors;
        Remap& r = *v.binding_remap;
        Bindings& l = *v.bindings_and_dma_list;
        (c.list == 't' ? r.textureRange : c.list == 's' ? r.samplerRange : r.bufferRange) = c.range;
        v.add(c.list == 't' ? l.textureEntries : c.list == 's' ? l.samplerEntries : l.bufferEntries, c.kind,
              c.bindPoint, c.index);
        ASSERT_TRUE(build(v)) << c.name;
        EXPECT_EQ(gatheredEntryWords(v.gather.user_gatherer), c.words) << c.name;
        EXPECT_EQ(v.gather.user_gatherer.flat_offsets, c.flat) << c.name;
        EXPECT_EQ(v.gather.user_gatherer.entry_count, c.words.size()) << c.name;
        EXPECT_TRUE(v.gather.user_gatherer.entries.empty()) << c.name;
    }
}

TEST(GlobalBindingTable, BufferWordsFollowTheHighestBuffer)
{
    // The count is two 32-bit words for each slot up to the highest set bit, gaps included: bit 63
    // gives 2 * 64 = 128 and an empty mask gives 0. The 1 is widened before the shift because an
    // int cannot be shifted by 63.
    for (const auto& [mask, words] : {std::pair<uint64_t, uint32_t>{1, 2}, {uint64_t{1} << 63, 128}, {0, 0}}) {
        Tarn::GlobalBindingTable t;
        t.masks[0] = mask;
        t.updateGlobalBindingTableInfo(Tarn::ThreadgroupBindingRule::Vertex);
        EXPECT_EQ(t.bufferWords, words) << mask;
        EXPECT_TRUE(t.gatherer.optimized);
    }
}

// Two textures, a custom-border-colour sampler beside a constant sampler, three buffers with key-value
// fixups, load masks A, B and E, a load list and the frequency-3 bind point.
struct RichVariant : Variant {
    RichVariant()
    {
        custom_border_color_samplers = true;
        binding_flag_17 = true;
        load_mask = {0x100, 0};
        has_key_value_map = true;
        // Keys are buffer bind points and match the three buffers added below; the values are the
        // bits that end up in the gather fixups.
        key_value_map = {{30, 0x10}, {31, 0x20}, {4, 0x40}};
        remap_word = 7;
        globalBindings.max = 2;
        Remap& r = *binding_remap;
        // Each range starts at 0 within its own kind. The build places them one after another,
        // textures first, then samplers, then buffers: 8 + 3 + 3 = 14 positions.
        r.textureRange = {0, 8};
        r.samplerRange = {0, 3};
        r.bufferRange = {0, 3};
        // The second mask word covers textures 64 to 127, so its bit 6 is texture 70.
        r.loadMaskUnion = {uint64_t{1} << 1, uint64_t{1} << 6};  // textures 1 and 70
        r.loadMaskB = {0, uint64_t{1} << 6};
        // Two textures at four words each. The flag on the next line makes the build gather a
        // second set of the same size, which is why 16 texture words are expected later.
        r.loadMaskUnionWords = 8;
        r.gathersLoadMaskWords = true;
        r.loadMaskE = {0b101, 0};  // samplers 0 and 2
        // Two samplers at four words each; the fourth word of each is a zero in the load list.
        r.loadMaskEWords = 8;
        r.loadListWords = 4;
        r.customBorderColorSamplers = true;
        r.hasFrequency3Binding = true;
        Bindings& l = *bindings_and_dma_list;
        // The last argument sets a flag on the entry that later shows up as bit 3 of
        // gather_extra_mask.
        add(l.textureEntries, 0, 3, 0, true);
        add(l.textureEntries, 6, 65, 1);
        add(l.textureEntries, 0, -5, 7);  // an argument-buffer texture gathers nothing
        add(l.samplerEntries, 0, 2, 0);
        add(l.samplerEntries, 0, 0x400007, 5);  // a constant sampler has no place in the list
        add(l.bufferEntries, 0, 30, 0);
        // Buffer indices advance by two per buffer, so indices 0, 2 and 4 are the first, second
        // and third buffer positions.
        add(l.bufferEntries, 0, 31, 2);
        // The flag on this buffer is what sets bit 4 of special_binding_mask.
        add(l.bufferEntries, 0, 4, 4, true);
        // Kind 64 yields two words, filling driver positions 0 and 1 and leaving position 2 for
        // the kind-13 entry.
        add(l.specialEntries, 64, 0, 0);
        add(l.specialEntries, 11, -1, 2);  // skipped: no bind point
        add(l.specialEntries, 13, 2, 2);
        // Shares index 2 with the kind-13 entry without overwriting it, since testOffsets writes
        // nothing for kind 93. Its presence together with binding_flag_17 brings load_mask into
        // gather_extra_mask.
        add(l.specialEntries, 93, 7, 2);
        // Not a multiple of four on purpose of the size check: 10 bytes must round up to three
        // 32-bit words.
        l.driverArgumentAreaSize = 10;
        // Slot 0 marks buffer 3, slot 1 texture 0 and slot 3 sampler 1; these feed the global
        // binding table and are independent of the entries above.
        l.bindingMasks = {1u << 3, 1u << 0, 0, 1u << 1, 0};
    }
};

TEST(FinalizeGatherBuild, RichRemapListsAndSizes)
{
    RichVariant v;
    ASSERT_TRUE(build(v));
    const Tarn::VariantGatherState& g = v.gather;
    EXPECT_FALSE(g.malformed);
    // Textures at 0 and 4, the three sampler words at 8, the buffers at 11, 12, 13.
    EXPECT_EQ(gatheredEntryWords(g.user_gatherer),
              (std::vector<uint32_t>{0x40000038, 0x40000039, 0x4000003A, 0x4000003B, 0x4000041C, 0x4000041D, 0x4000041E,
                                     0x4000041F, 0x60000009, 0x6000000A, 0x6000000B, 0x2000001E, 0x00000005, 0x20000004}));
    // Both textures lie in section 2 and share one segment, the sampler words form the second, and
    // the three buffers need one each because buffer 31 in section 0 separates two section 1
    // entries.
    EXPECT_EQ(g.user_gatherer.segments.size(), 5u);
    EXPECT_EQ(g.user_gatherer.flat_offsets,
              (std::vector<uint32_t>{212, 213, 214, 215, 1208, 1209, 1210, 1211, 2213, 2214, 2215, 124, 5, 98}));
    // The key-value bits go into the upper halves of the buffers' 64-bit words 11, 12 and 13.
    EXPECT_EQ(g.gather_fixups, (Tarn::GatherFixups{{23, 0x10}, {25, 0x20}, {27, 0x40}}));
    EXPECT_EQ(v.special_binding_mask, (std::array<uint64_t, 2>{1u << 4, 0}));
    // Texture 3's flag, the load mask (flag 17 with a kind-93 binding) and mask B (texture 70).
    EXPECT_EQ(v.gather_extra_mask, (std::array<uint64_t, 2>{(1u << 3) | 0x100, uint64_t{1} << 6}));

    // These offsets count from the start of their section, without the stage base. Texture 1 gives
    // 16 + 8 = 24 and texture 70 gives 70 * 16 + 8 = 1128; the second set starts four units
    // further, at 28 and 1132. Sampler 2 gives 4 * 2 + 1 = 9.
    EXPECT_EQ(g.load_list, (std::vector<uint32_t>{24, 25, 26, 27, 1128, 1129, 1130, 1131, 28, 29, 30, 31, 1132, 1133,
                                                  1134, 1135, 1, 2, 3, 0, 9, 10, 11, 0}));
    // Driver values: kind 64 at 0, kind 13 of texture 2 at 2; 10 bytes are three words.
    EXPECT_EQ(g.driver_gather_words, 3u);
    EXPECT_EQ(gatheredEntryWords(g.driver_gatherer), (std::vector<uint32_t>{0x4, 0x5, 0x40000048}));
    // Driver values are 32-bit, so the flat offset uses the 4-byte base of section 2, 312, and not
    // 156.
    EXPECT_EQ(g.driver_gatherer.flat_offsets, (std::vector<uint32_t>{4, 5, 312 + 72}));

    // Global binding table: buffer 3 gives 8 words; texture 0 and sampler 1 two entries each.
    EXPECT_EQ(v.globalBindings.max, 7u);
    EXPECT_EQ(v.globalBindings.driverWords, 3u);
    EXPECT_EQ(v.globalBindings.bufferWords, 8u);
    EXPECT_EQ(v.globalBindings.gatheredWords, 4u);
    EXPECT_EQ(gatheredEntryWords(v.globalBindings.gatherer),
              (std::vector<uint32_t>{0x4000000E, 0x4000000F, 0x60000008, 0x60000009}));

    // direct 14, rounded 16, U 8 + 8, E 8, list 4: 44 user words.
    EXPECT_EQ(g.user_gather_words, 44u);
    const uint32_t sizes[8] = {g.gather_size_0, g.gather_size_1, g.gather_size_2, g.gather_size_3,
                               g.gather_size_4, g.gather_size_5, g.gather_size_6, g.gather_size_7};
    // Sizes are in bytes. User words take 8 each; the 3 driver words, 8 buffer words and 4
    // gathered words take 4 each, giving 352 + 60 = 412 for the first. The 14 direct words are 112
    // bytes unpadded and 128 padded.
    const uint32_t expected[8] = {44 * 8 + (3 + 8 + 4) * 4, 128, 192, 112, 112, 12 + 112, 256, 320};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sizes[i], expected[i]) << "gather_size_" << i;
    EXPECT_EQ(g.load_texture_words, 16u);
    EXPECT_EQ(g.load_sampler_words, 8u);
    EXPECT_EQ(g.load_list_words, 4u);
    EXPECT_TRUE(g.has_load_textures);
    EXPECT_TRUE(g.has_load_samplers_or_list);
}

// Bindings that name positions outside the lists fail the build and leave the lists empty.
TEST(FinalizeGatherBuild, PositionsOutsideTheListsFail)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*spoil)(Variant&);
    };
    // The driver list has three words. Kind 11 at index 2 needs positions 2 to 5 and is refused by
    // testOffsets, while index 3 already lies past the end. Texture index 9 would start at
    // position 36 of 8, and buffer index 40 at position 20 of 3. The last two cases use sizes near
    // the limits of 32-bit arithmetic.
    const Case cases[] = {
        {"a driver value whose words run past the driver list",
         [](Variant& v) { v.add(v.bindings_and_dma_list->specialEntries, 11, 1, 2); }},
        {"a driver value past the driver list",
         [](Variant& v) { v.add(v.bindings_and_dma_list->specialEntries, 13, 1, 3); }},
        {"a texture outside the texture range", [](Variant& v) { v.add(v.bindings_and_dma_list->textureEntries, 0, 1, 9); }},
        {"a buffer outside the buffer range", [](Variant& v) { v.add(v.bindings_and_dma_list->bufferEntries, 0, 1, 40); }},
        {"a driver area beyond any table",
         [](Variant& v) { v.bindings_and_dma_list->driverArgumentAreaSize = 0xFFFFFFFF; }},
        {"a load list beyond any table", [](Variant& v) { v.binding_remap->loadListWords = 0x40000000; }},
    };
    for (const Case& c : cases) {
        // Starts from a variant that builds successfully, so the one spoiled value is what causes
        // the failure.
        RichVariant v;
        c.spoil(v);
        EXPECT_FALSE(build(v)) << c.name;
        EXPECT_TRUE(v.gather.malformed) << c.name;
        // The variant also holds valid bindings, so empty lists here mean that a failed build
        // drops partial results instead of leaving some of them usable.
        EXPECT_TRUE(v.gather.user_gatherer.segments.empty()) << c.name;
        EXPECT_TRUE(v.gather.driver_gatherer.segments.empty()) << c.name;
        EXPECT_TRUE(v.gather.driver_gatherer.entries.empty()) << c.name;
    }
}

// From a compiler reply through the binding remap and the bindings list: a sampler at index 0 with
// custom border colours takes list positions 4 to 6; the constant sampler at index 1 beside it has no
// range and would have landed on the buffers' positions 7 and 8 and past the list.
TEST(FinalizeGatherBuild, FromAReplyConstantSamplersTakeNoPlace)
{
    namespace P = TKCMetadata::Program;
    namespace B = TKCMetadata::Binding;
    // Fills only the three fields the test needs; the kind defaults to 0 for samplers and buffers.
    auto binding = [](int32_t bindPoint, uint32_t index, uint8_t kind = 0) {
        TKCTableFields f;
        f.i32[B::kBindPoint] = bindPoint;
        f.u32[B::kIndex] = index;
        f.u8[B::kKind] = kind;
        return f;
    };
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(16, 0);
    p.moduleProgram.u32[P::kBufferAreaSize] = 4 * 8;
    p.moduleProgram.u32[P::kTextureAreaSize] = 16 * 8;
    p.moduleProgram.u32[P::kSamplerAreaSize] = 4 * 8;
    p.moduleProgram.u32[P::kDriverArgumentAreaSize] = 8;
    p.moduleProgram.tableVectors[P::kTextureBindings] = {binding(3, 0, 6)};
    // Bind point 0x400002 marks the second sampler as constant, like 0x400007 in RichVariant.
    // Without being skipped, its index 1 would map to positions 4 + 3 = 7 to 9.
    p.moduleProgram.tableVectors[P::kSamplerBindings] = {binding(1, 0), binding(0x400002, 1)};
    p.moduleProgram.tableVectors[P::kBufferBindings] = {binding(31, 0), binding(5, 2)};
    // Serializing and reading back makes the remap and the list work from a real reply image
    // instead of hand-filled structures.
    const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(p, "f", {}, {});
    TKCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(image.data(), image.size()));

    GatherVariantOf<Tarn::ProgramBindingRemap, Tarn::ProgramBindingsAndDMAList> v;
    v.binding_remap = std::make_unique<Tarn::ProgramBindingRemap>(reply, 1, false, true, nullptr, false);
    v.bindings_and_dma_list = std::make_unique<Tarn::ProgramBindingsAndDMAList>(reply);
    // The variant carries its own copy of this flag, and it must agree with the remap before the
    // build, since it decides between one and three words per sampler.
    v.custom_border_color_samplers = v.binding_remap->customBorderColorSamplers;
    ASSERT_TRUE(Tarn::beginFinalizeGatherBuild(v, kVertex));
    ASSERT_TRUE(Tarn::endFinalizeGatherBuild(v, kVertex, testOffsets, Tarn::ThreadgroupBindingRule::Vertex));
    const Tarn::VariantGatherState& g = v.gather;
    EXPECT_EQ(gatheredEntryWords(g.user_gatherer), (std::vector<uint32_t>{0x4000003C, 0x4000003D, 0x4000003E, 0x4000003F,
                                                                          0x60000005, 0x60000006, 0x60000007, 0x00000005,
                                                                          0x20000005}));
    EXPECT_EQ(g.user_gather_words, 12u);  // 9 direct words rounded up to 12
    EXPECT_EQ(g.driver_gather_words, 2u);
    EXPECT_EQ(g.gather_size_0, 12u * 8 + 2 * 4);
}

TEST(SegmentedArgumentGatherer, GatherArgumentsWithFixups)
{
    // The 64-bit gatherer reads section 0 from the first table and section 1 from the second,
    // using an entry's offset directly as the index. (1, 2) thus yields 0xD2 and (0, 1) yields
    // 0xA1.
    DriverTableGatherer64 g;
    // (1, 2), (1, 0), (0, 1), (1, 1): three segments.
    g.entries = entriesOf({0x20000002, 0x20000000, 0x00000001, 0x20000001});
    g.finalizeForOptimizedGather();
    ASSERT_EQ(g.segments.size(), 3u);
    const uint64_t argumentTable[2] = {0xA0, 0xA1};
    const uint64_t driverTable[3] = {0xD0, 0xD1, 0xD2};
    // Word 1 is the upper half of element 0, word 6 the lower half of element 3.
    const Tarn::GatherFixups fixups = {{1, 0x80000000}, {6, 0x2}};
    std::vector<uint64_t> out(4, 0xEE);
    ASSERT_TRUE(g.gatherArguments(out, argumentTable, driverTable, &fixups));
    EXPECT_EQ(out, (std::vector<uint64_t>{0x80000000000000D2ull, 0xD0, 0xA1, 0xD3}));

    std::vector<uint64_t> small(3, 0xEE);
    // The destination size is checked before the first write; three elements cannot take four
    // entries.
    EXPECT_FALSE(g.gatherArguments(small, argumentTable, driverTable, &fixups));
    EXPECT_EQ(small, (std::vector<uint64_t>(3, 0xEE))) << "nothing is written into a short destination";

    // An element outside its table gathers 0; a fixup outside the destination is skipped.
    const Tarn::GatherFixups outside = {{8, 1}};
    // The driver table is cut to two elements, so (1, 2) falls outside it. The call reports
    // failure but still gathers the other elements, and the zero replaces what the earlier call
    // left in out[0]. Word 8 is just past the eight words of four elements.
    EXPECT_FALSE(g.gatherArguments(out, argumentTable, std::span<const uint64_t>(driverTable, 2), &outside));
    EXPECT_EQ(out, (std::vector<uint64_t>{0, 0xD0, 0xA1, 0xD1}));

    // One base for every section.
    DriverTableGatherer d;
    // Sections 2, 0 and 7 are ignored by this call; only the offsets 3, 0 and 1 index the base.
    d.entries = entriesOf({0x40000003, 0x00000000, 0xE0000001});
    d.finalizeForOptimizedGather();
    const uint32_t base[4] = {10, 11, 12, 13};
    std::vector<uint32_t> words(3);
    ASSERT_TRUE(d.gatherDriverOnlyArguments(words, base));
    EXPECT_EQ(words, (std::vector<uint32_t>{13, 10, 11}));
}

TEST(SegmentedArgumentGatherer, CopiesAreIndependent)
{
    DriverTableGatherer g;
    g.entries = entriesOf({0x40000008, 0x20000003});
    g.finalizeForOptimizedGather();
    DriverTableGatherer copy = g;
    // Changes the source after copying; shared segment storage would make the copy show 99.
    g.segments[0].offsets[0] = 99;
    EXPECT_EQ(copy.segments[0].offsets[0], 8u);
    EXPECT_EQ(copy.entry_count, 2u);
    EXPECT_TRUE(copy.optimized);
}

}  // namespace
}  // namespace TarnTest
