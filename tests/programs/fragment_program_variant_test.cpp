// Fragment variants and their state-load state: the ISP and control words and the facts of a reply and a
// key, the fragment tables of driver-argument words and execute-indirect offsets, the state's records,
// counts word, pass information, dirty bits and clone. Every expected word is worked out by hand from the
// field tables.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/tile_program_variant.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

namespace FI = TKCMetadata::FragmentIteration;
using Tarn::DriverArgumentOffset;
using Tarn::FragmentProgramKey;
using Tarn::FragmentProgramVariantESLState;
using Variant = Tarn::HAL300::FragmentProgramVariant;

// Builds one row of a record list. The value field is left out when none is given, because a
// missing value and a value of 0 are different inputs to the code under test.
TKCTableFields record(int8_t kind, std::optional<uint32_t> value = std::nullopt, uint32_t components = 1, uint32_t location = 0)
{
    TKCTableFields f{.i8 = {{FI::kKind, kind}}, .u32 = {{FI::kComponents, components}, {FI::kLocation, location}}};
    if (value) f.u32[FI::kValue] = *value;
    return f;
}

// A key whose draw buffer 0 is enabled with four written components of format 1.
FragmentProgramKey oneTargetKey()
{
    // The smallest key that gets an ISP word at once: nothing in it is left open. Tests start from
    // it and open one thing at a time.
    FragmentProgramKey key;
    key.ds.state.set(_TKCDrawBufferStateInternal::enabledBits, 1);
    key.ds.encoded[0].set(TKCDrawBuffer::pbeSourceFormat, 1);
    key.ds.encoded[0].set(TKCDrawBuffer::numWrittenComponents, 4);
    return key;
}

// Builds variants and states from canned programs and owns what they were built from. The lists
// hold unique_ptrs, so references handed to a test stay valid when a later call makes a list grow.
class FragmentVariantTest : public StageFactoryTest {
protected:
    void TearDown() override
    {
        // States and variants were built on the fixture's device, so they are destroyed before the
        // base class tears down. The replies, images and remaps outlive them as members of the
        // fixture.
        states.clear();
        variants.clear();
        StageFactoryTest::TearDown();
    }
    const TKCDeserializedReply& reply(TKCCannedProgram p)
    {
        // A program without code gets 256 zero bytes, and one without fragment tables gets default
        // ones, so a test sets only the fields it is about. The program is taken by value, so the
        // caller's copy stays as it was.
        if (p.code.empty()) p.code.assign(256, 0);
        if (!p.fragmentTables) p.fragmentTables = TKCFragmentTables{};
        // The canned program goes through the real image format and back, so the tests also depend
        // on the builder and the parser agreeing. The image is stored before parsing and kept as
        // long as the reply.
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        parsed.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(parsed.back()->deserialize(images.back().data(), images.back().size()));
        return *parsed.back();
    }
    Variant& variant(TKCCannedProgram p, const FragmentProgramKey& key)
    {
        // Each call parses a reply of its own, so two variants in one test share no tables.
        const TKCDeserializedReply& r = reply(std::move(p));
        variants.push_back(std::make_unique<Variant>(*device->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false), key,
                                                     nullptr, nullptr));
        return *variants.back();
    }
    FragmentProgramVariantESLState& state(TKCCannedProgram p, const _TKCDrawBufferState& ds = {}, bool icb = false)
    {
        const TKCDeserializedReply& r = reply(std::move(p));
        // Kept in a list because callers pass it to finalize themselves. remaps.back() belongs to
        // the latest state, so finalize a state before making the next one.
        remaps.push_back(std::make_unique<Tarn::ProgramBindingRemap>(r, 2, false));
        states.push_back(std::make_unique<FragmentProgramVariantESLState>(
            *device->_impl, r, "f", *remaps.back(), ds, Tarn::BufferView<unsigned char>{0x10000, nullptr, 256}, nullptr,
            icb, nullptr));
        return *states.back();
    }

    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> parsed;
    std::vector<std::unique_ptr<Tarn::ProgramBindingRemap>> remaps;
    std::vector<std::unique_ptr<FragmentProgramVariantESLState>> states;
    std::vector<std::unique_ptr<Variant>> variants;
};

// The ISP word of a one-target key (4 components, level 0 of the pass routine, width 17): the pass mask
// is the pass channels (0x2), with the top channel standing for every further pass (0x8 -> 0x1FFF8); check
// and pass channels meeting (0x3 and 0x2) is the needs flag.
TEST_F(FragmentVariantTest, IspWordAndDeferralByKeyAndReply)
{
    // check and pass are the two channel masks of the pass table; edit runs last on the key. isp
    // is the complete expected word, and passtype repeats one field of it, so a wrong layout and a
    // wrong value show up separately.
    struct Case {
        const char* name;
        int8_t mode;
        uint64_t check, pass;
        bool flag11, passFlag0, metadata2, archFlag0;
        uint32_t samplePOT;
        std::function<void(FragmentProgramKey&)> edit;
        uint64_t isp;
        uint32_t passtype;  // the word's Passtype field
        bool deferred, partitionPending;
        uint8_t passCode;  // of raw pass code 5
    };
    const auto none = [](FragmentProgramKey&) {};
    // The pass mask sits from bit 32 and Passtype from bit 29. In the second row 0x3 & 0x2 is not
    // 0, so Passtype is 1: 0x2 << 32 | 1 << 29 = 0x0000000220000000. With mode 0xFF the same masks
    // leave Passtype 0. Mode 2 with flag 11 gives Passtype 3, 0x60000000, and also keeps pass code
    // 5 where the other rows get 3.
    const Case cases[] = {
        {"mode 0", 0, 1, 2, false, false, false, false, 0, none, 0x0000000200000000ull, 0, false, false, 3},
        {"mode 0 with the needs flag", 0, 3, 2, false, false, false, false, 0, none, 0x0000000220000000ull, 1, false, false, 3},
        {"mode 1 without needs flag or flag 11", 1, 1, 2, false, false, false, false, 0, none, 0x0000000244000000ull, 2,
         false, false, 3},
        {"mode 0xFF", -1, 3, 2, false, false, false, false, 0, none, 0x0000000200000000ull, 0, false, false, 3},
        {"mode 2 with flag 11, one sample", 2, 1, 2, true, false, false, false, 0, none, 0x0000000260000000ull, 3, false,
         false, 5},
        {"mode 2 with flag 11, four samples", 2, 1, 2, true, false, false, false, 2, none, 0x0000000264000000ull, 3, false,
         false, 5},
        {"pass flag 0, second table, arch flag 0", 0, 1, 2, false, true, true, true, 0, none, 0x0000000206400000ull, 0,
         false, false, 3},
        {"top pass channel covers the rest", 0, 0, 8, false, false, false, false, 0, none, 0x0001FFF800000000ull, 0, false,
         false, 3},
        {"format 23 in buffer 7", 0, 1, 2, false, false, false, false, 0,
         [](FragmentProgramKey& k) { k.ds.encoded[7].set(TKCDrawBuffer::pbeSourceFormat, 23); }, 0, 0, true, false, 3},
        {"a write mask left open", 0, 1, 2, false, false, false, false, 0,
         [](FragmentProgramKey& k) { k.cs.colorMaskState.set(_TKCColorMaskState::maskUnknown, 0x10); }, 0, 0, true, false, 3},
        {"the blend state of attachment 3 left open", 0, 1, 2, false, false, false, false, 0,
         [](FragmentProgramKey& k) { k.cs.blendState[3].set(_TKCBlendState::unknown, 1); }, 0, 0, true, false, 3},
        {"partition offset 0xFF in inactive buffer 5", 0, 1, 2, false, false, false, false, 0,
         [](FragmentProgramKey& k) { k.ds.encoded[5].set(TKCDrawBuffer::outputPartitionOffset, 0xFF); },
         0x0000000200000000ull, 0, false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p;
        TKCFragmentTables t;
        // The mode field is a signed byte, so the row written as -1 stands for 0xFF and is
        // compared in its signed form further down.
        t.shaderInfo->fields.i8[TKCMetadata::FragmentShaderInfo::kMode] = c.mode;
        t.pass->fields.u64 = {{TKCMetadata::Pass::kMaskA, c.check}, {TKCMetadata::Pass::kMaskB, c.pass}};
        t.pass->fields.u8[TKCMetadata::Pass::kCode] = 5;
        t.pass->fields.flags[TKCMetadata::Pass::kFlag0] = c.passFlag0;
        t.fragmentLoad->fields.flags[TKCMetadata::FragmentLoad::kFlag11] = c.flag11;
        t.archFragment->fields.flags[TKCMetadata::ArchFragment::kFlag0] = c.archFlag0;
        // An empty table is enough: the variant records whether the second table exists, not what
        // it holds.
        if (c.metadata2) t.secondIterations = TKCNestedTable{};
        p.fragmentTables = t;
        FragmentProgramKey key = oneTargetKey();
        key.ds.state.set(_TKCDrawBufferStateInternal::sampleCountPOT, c.samplePOT);
        // Runs after the sample count is set and before the variant is built, since the
        // constructor is what reads the key.
        c.edit(key);
        const Variant& v = variant(p, key);
        EXPECT_EQ(v.fragment_isp_word.load(), c.isp);
        const auto isp = Tarn::recordOfWord64<Tarn::FragmentIspWordLayout>(v.fragment_isp_word.load());
        EXPECT_EQ(isp.get(Tarn::FragmentIspWordLayout::Passtype), c.passtype);
        EXPECT_EQ(isp.get(Tarn::FragmentIspWordLayout::Tagwritedisable), 0u);
        // A key left open in its formats, masks or blending defers the word: it stays 0 and so do
        // both recorded pass inputs. Format 23 does this even in buffer 7, which is not enabled.
        EXPECT_EQ(v.isp_deferred, c.deferred);
        // An undetermined partition offset is a separate matter: the ISP word is still built, and
        // only the pending mark is set, here even for a buffer that is not enabled.
        EXPECT_EQ(v.partition_offsets_pending, c.partitionPending);
        EXPECT_EQ(v.pass_input_a, c.deferred ? 0 : c.check);
        EXPECT_EQ(v.pass_input_b, c.deferred ? 0 : c.pass);
        EXPECT_EQ(v.fragment_info_mode, c.mode);
        EXPECT_EQ(v.raw_pass_code, 5u);
        EXPECT_EQ(v.pass_code, c.passCode);
        // The key holds the power of two, so 2 becomes 1 << 2 = 4 samples.
        EXPECT_EQ(v.sample_count, 1u << c.samplePOT);
        EXPECT_EQ(v.has_metadata2_table, c.metadata2);
    }
}

// The explicit local-image-block record moves the pass mask up by 8 and asks the pass routine with
// width 9: pass channels 0x8 cover bits 3 to 8 (0x1F8), shifted 0x1F800.
TEST_F(FragmentVariantTest, ExplicitImageBlockShiftsThePassMask)
{
    TKCCannedProgram p;
    TKCFragmentTables t;
    t.pass->fields.u64 = {{TKCMetadata::Pass::kMaskB, 8}};
    // The presence of the child record makes the difference; its fields are empty.
    t.archFragment->children.push_back({TKCMetadata::ArchFragment::kExplicitLIB, TKCNestedTable{}});
    p.fragmentTables = t;
    const Variant& v = variant(p, oneTargetKey());
    EXPECT_TRUE(v.has_explicit_image_block_info);
    // The shifted mask 0x1F800 goes in from bit 32, giving 0x0001F80000000000. The load state
    // below keeps the same mask without that shift, so the two have to be changed together.
    EXPECT_EQ(v.fragment_isp_word.load(), 0x0001F80000000000ull);
    EXPECT_EQ(v.esl_state->passInformation, 0x1F800u);
}

TEST_F(FragmentVariantTest, ControlWordFromTheRecords)
{
    struct Case {
        const char* name;
        std::vector<TKCTableFields> records;
        bool loadFlag4;
        uint32_t control;
        bool kind7;
    };
    // Bit 16 says that there are records. For kind 8 a value of 0 sets bit 22 and 1 sets bit 23,
    // so both together give 0x00C10000; a value of 2 adds nothing, and a missing value has the
    // effect of 0. Bit 21 has two sources: a kind 6 record, or flag 4 of the load table, which
    // needs no records.
    const Case cases[] = {
        {"no records", {}, false, 0, false},
        {"kind 8 with values 0 and 1", {record(8, 0), record(8, 1)}, false, 0x00C10000, false},
        {"kind 8 with value 2", {record(8, 2)}, false, 0x00010000, false},
        {"kind 8 without value", {record(8)}, false, 0x00410000, false},
        {"kind 6", {record(6)}, false, 0x00210000, false},
        {"kind 7", {record(7)}, false, 0x00010000, true},
        {"load table field 4 without records", {}, true, 0x00200000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p;
        TKCFragmentTables t;
        t.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = c.records;
        t.fragmentLoad->fields.flags[TKCMetadata::FragmentLoad::kFlag4] = c.loadFlag4;
        p.fragmentTables = t;
        const Variant& v = variant(p, oneTargetKey());
        EXPECT_EQ(v.fragment_control_word, c.control);
        const auto w = [&](const SysRecordField& f) {
            return Tarn::recordField32<Tarn::FragmentControlWordLayout>(v.fragment_control_word, f);
        };
        EXPECT_EQ(w(Tarn::FragmentControlWordLayout::hasInfoRecords), c.records.empty() ? 0u : 1u);
        // The expected bit is taken from the complete word, so this line tests the field's
        // position in the layout rather than a second value.
        EXPECT_EQ(w(Tarn::FragmentControlWordLayout::fragmentFlag4), (c.control >> 21) & 1);
        EXPECT_EQ(v.has_info_kind_7, c.kind7);
    }
}

TEST_F(FragmentVariantTest, FactsOfTheReplyTables)
{
    TKCCannedProgram p;
    // The module's own 16 spill bytes must not be counted: the expected total of 128 is made of
    // the two fragment tables alone.
    p.moduleProgram.u32[TKCMetadata::Program::kSpillBytes] = 16;
    TKCFragmentTables t;
    t.shaderInfo->fields.u32[TKCMetadata::FragmentShaderInfo::kSpillBytes] = 100;
    t.secondIterations = TKCNestedTable{{.u32 = {{TKCMetadata::SecondIterations::kSpillBytes, 28}}}, {}};
    t.fragmentLoad->fields.strings = {{0, "color"}, {1, "float4"}};
    t.fragmentLoad->fields.flags[9] = true;
    // Each field holds 0x100 plus its own number, so an expected value names its source: 0x10E is
    // field 14. Two swapped fields would therefore show up in the comparison.
    for (unsigned f = 12; f <= 33; ++f) t.fragmentLoad->fields.u32[f] = 0x100 + f;
    t.archFragment->fields.flags[TKCMetadata::ArchFragment::kFlag1] = true;
    p.fragmentTables = t;
    p.secondaryMetadataRoot = TKCTableFields{.u16 = {{TKCMetadata::SecondaryRoot::kLoadShaderWord, 0x1234}}};
    FragmentProgramKey key = oneTargetKey();
    // Stored as a power of two: 3 gives the 8 colour samples expected below. The ordinary sample
    // count is a separate field.
    key.ds.state.set(_TKCDrawBufferStateInternal::colorSampleCountPOT, 3);
    key.cs.fragmentState.set(_TKCFragmentState::pridAllocationStrategy, 5);
    const Variant& v = variant(p, key);
    EXPECT_EQ(v.varyings.varying_semantics, "color");
    EXPECT_EQ(v.varyings.varying_types, "float4");
    EXPECT_TRUE(v.varyings.manufacture_unlinked_varyings);
    EXPECT_EQ(v.fragment_spill_bytes, 128u);  // 100 + 28: the variant spills
    EXPECT_EQ(v.metadata2_word_1, 0x1234u);
    EXPECT_EQ(v.color_sample_count, 8u);
    EXPECT_EQ(v.prid_allocation_strategy, 5u);
    EXPECT_TRUE(v.arch_flag_1);
    // The order is that of the variant's array, not of the table: fields 14 and 13, then 25 to 27,
    // 15 to 22, and 12 last.
    const std::array<uint32_t, 14> words = {0x10E, 0x10D, 0x119, 0x11A, 0x11B, 0x10F, 0x110,
                                            0x111, 0x112, 0x113, 0x114, 0x115, 0x116, 0x10C};
    EXPECT_EQ(v.fragment_words, words);
    EXPECT_EQ(v.fragment_word_28, 0x11Cu);
    EXPECT_EQ(v.fragment_word_31, 0x11Fu);
    // These flags come from fields 23, 24 and 33, which the loop above filled with non-zero words
    // such as 0x117.
    EXPECT_TRUE(v.fragment_flag_23 && v.fragment_flag_24 && v.fragment_flag_33);
}

// Argument-table words: section in bits 29-31, offset below.
TEST(FragmentOffsetForConstantType, WordsByKind)
{
    struct Case {
        uint32_t kind, bindPoint, sampleCount;
        std::vector<uint32_t> words;
    };
    // Kind 75 takes two words for each sample from 168, so four samples end at 175. In 0x40000044
    // the section is 2 and the offset 0x44, and kind 131 puts its bind point 0x12345 straight into
    // the offset of section 4. Kind 55 has no words, which still counts as success.
    const Case cases[] = {
        {75, 0, 4, {168, 169, 170, 171, 172, 173, 174, 175}},
        {75, 0, 1, {168, 169}},
        {43, 5, 1, {189}},
        {27, 0, 1, {219, 220, 221, 222}},
        {28, 0, 1, {223, 224}},
        {24, 0, 1, {226}},
        {111, 0, 1, {484}},
        {112, 0, 1, {485}},
        {131, 0x12345, 1, {0x80012345}},
        {11, 2, 1, {0x40000044, 0x40000045, 0x40000046, 0x40000047}},
        {98, 3, 1, {0x60000018, 0x60000019}},
        {55, 0, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // The marker value shows writes past the expected words. Sixteen entries leave room for
        // the longest row, 8 words, and the marker behind it.
        std::vector<DriverArgumentOffset> out(16, DriverArgumentOffset::fromWord(0xDEAD));
        ASSERT_TRUE(Tarn::FragmentProgramVariant::offsetForConstantType(out, c.kind, c.bindPoint, c.sampleCount));
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(out[i].word, c.words[i]) << i;
        EXPECT_EQ(out[c.words.size()].word, 0xDEADu);
    }
    std::vector<DriverArgumentOffset> all(256);
    // A run of 256 words from 228 ends at 483, just before the word 484 of kind 111.
    ASSERT_TRUE(Tarn::FragmentProgramVariant::offsetForConstantType(all, 142, 0, 1));
    EXPECT_EQ(all.front().word, 228u);
    EXPECT_EQ(all.back().word, 483u);
    // Words past the list are refused.
    std::vector<DriverArgumentOffset> short7(7);
    // Four samples need 8 words and the list has 7; the second call needs 256 and gets 255. The
    // size is checked against the whole run, so one missing entry is enough for a refusal.
    EXPECT_FALSE(Tarn::FragmentProgramVariant::offsetForConstantType(short7, 75, 0, 4));
    EXPECT_FALSE(Tarn::FragmentProgramVariant::offsetForConstantType(std::span(all).subspan(1), 142, 0, 1));
}

// The driver execute-indirect list of a 64-byte driver area: kind 27 at word 0 (class-1 offsets
// 0x20-0x23), kind 75 at word 4 (two words per sample from 168), kind 24 at word 15; every other word has
// no source.
TEST_F(FragmentVariantTest, ExecuteIndirectOffsetsOfKinds27And75)
{
    namespace SB = TKCMetadata::SpecialBinding;
    const auto special = [](int8_t kind, uint32_t position) {
        return TKCTableFields{.i8 = {{SB::kKind, kind}}, .u32 = {{SB::kPosition, position}}};
    };
    TKCCannedProgram p;
    // 64 bytes are 16 words, which is the length of the list built from this reply.
    p.moduleProgram.u32[TKCMetadata::Program::kDriverArgumentAreaSize] = 64;
    p.moduleProgram.tableVectors[TKCMetadata::Program::kSpecialBindings] = {special(27, 0), special(75, 4), special(24, 15)};
    const TKCDeserializedReply& r = reply(p);
    struct Case {
        // With POT 2 the run is 8 words and covers words 4 to 11. With POT 3 it would be 16 words
        // from word 4, up to 19, past the end of the list, so no list is returned at all.
        uint32_t samplePOT;
        bool fits;  // 2 << POT words from word 4 fit the 16-word list up to POT 2
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, true}, Case{3, false}}) {
        SCOPED_TRACE(c.samplePOT);
        // The builder knows nothing of sample counts; the callback brings in the count of the
        // case, so the same reply can serve all four.
        const auto list = Tarn::buildDriverEIOffsets(r, [&](uint8_t kind, int32_t value) {
            return FragmentProgramVariantESLState::executeIndirectOffsetForConstantType(kind, value, c.samplePOT);
        });
        ASSERT_EQ(list.has_value(), c.fits);
        if (!list) continue;
        // 0x3FFFFFFF marks a word without a source. Starting from a full list of it also checks
        // that the gap between kind 75 and word 15 is left alone.
        std::vector<uint32_t> expected(16, 0x3FFFFFFF);
        expected[0] = 0x40000020, expected[1] = 0x40000021, expected[2] = 0x40000022, expected[3] = 0x40000023;
        for (uint32_t k = 0; k < (2u << c.samplePOT); ++k) expected[4 + k] = 168 + k;
        expected[15] = 226;
        EXPECT_EQ(*list, expected);
    }
    // Long runs are returned as a first word and a length instead of a list. The lookup does not
    // know the size of the area: POT 3 gives 2 << 3 = 16 words here, and it is the builder above
    // that turns them down.
    const auto words = FragmentProgramVariantESLState::executeIndirectOffsetForConstantType(75, 0, 3);
    EXPECT_EQ(words.runFirst, 168u);
    EXPECT_EQ(words.runLength, 16u);
    const auto wide = FragmentProgramVariantESLState::executeIndirectOffsetForConstantType(142, 0, 0);
    EXPECT_EQ(wide.runFirst, 228u);
    EXPECT_EQ(wide.runLength, 256u);
    EXPECT_EQ(FragmentProgramVariantESLState::executeIndirectOffsetForConstantType(43, 5, 0).words[0], 189u);
    // A kind without a source reports a count of 0 rather than an error.
    EXPECT_EQ(FragmentProgramVariantESLState::executeIndirectOffsetForConstantType(57, 5, 0).count, 0u);
}

TEST(FragmentStateCounts, CountsWordForOneAndTwoLists)
{
    // A lone count goes into bits 16-23, whichever list it belongs to. With two lists the first
    // moves up to bits 24-31 and the second takes bits 16-23: 3 and 2 give 0x0302 there. Seven
    // bits of a count survive, so 0x80 becomes 0 and 0x81 becomes 1.
    EXPECT_EQ(FragmentProgramVariantESLState::varyingCountsWord(0, 0), 0u);
    EXPECT_EQ(FragmentProgramVariantESLState::varyingCountsWord(3, 0), 0x00030000u);
    EXPECT_EQ(FragmentProgramVariantESLState::varyingCountsWord(3, 2), 0x03020000u);
    EXPECT_EQ(FragmentProgramVariantESLState::varyingCountsWord(0, 5), 0x00050000u);
    EXPECT_EQ(FragmentProgramVariantESLState::varyingCountsWord(0x80, 0x81), 0x00010000u);
}

// The direct record of a finalized state: U = 40 / 4 = 10 (word 4: 10 << 3), R = 20 / 4 + 1 = 6 (word 3),
// the interface byte's low four bits (0x1B -> 0xB), and the counts of two lists of 2 and 1 inputs.
TEST_F(FragmentVariantTest, DirectRecordAndCountsAfterFinalize)
{
    // Kind 0 with a value of 0; only the location differs between the inputs, and the counts word
    // depends on how many there are.
    const auto varying = [](uint32_t location) { return record(0, 0, 1, location); };
    struct Case {
        const char* name;
        bool second;
        uint32_t counts;
    };
    for (const Case c : {Case{"one list", false, 0x00020000}, Case{"two lists", true, 0x02010000}}) {
        SCOPED_TRACE(c.name);
        TKCCannedProgram p;
        p.moduleProgram.u32[TKCMetadata::Program::kThreadInvariantSpills] = 40;
        p.moduleProgram.u32[TKCMetadata::Program::kBindingValue37] = 20;
        p.moduleProgram.u8[TKCMetadata::Program::kFeedbackBits] = 0x1B;
        TKCFragmentTables t;
        t.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = {varying(0), varying(1)};
        if (c.second)
            t.secondIterations = TKCNestedTable{{.tableVectors = {{TKCMetadata::SecondIterations::kRecords, {varying(2)}}}}, {}};
        p.fragmentTables = t;
        Variant& v = variant(p, oneTargetKey());
        // The helper just constructs the variant, so this also shows that the constructor has
        // already finalized it and its state.
        ASSERT_TRUE(v.finalized);
        const FragmentProgramVariantESLState& s = *v.esl_state;
        EXPECT_EQ(s.directRecord, (FragmentProgramVariantESLState::Record{0x1000000, c.counts, 0, 6, 0x50, 0, 0xB}));
        // A second finalize changes nothing.
        const uint64_t flags = s.emissionFlags;
        // Copied out before the second finalize, because the encoder's span shows its current
        // contents and would compare equal to itself.
        const std::vector<uint8_t> program(s.encoder.program().begin(), s.encoder.program().end());
        v.finalize();
        EXPECT_EQ(s.directRecord, (FragmentProgramVariantESLState::Record{0x1000000, c.counts, 0, 6, 0x50, 0, 0xB}));
        EXPECT_EQ(s.emissionFlags, flags);
        EXPECT_EQ(std::vector<uint8_t>(s.encoder.program().begin(), s.encoder.program().end()), program);
        // No execute-indirect program was asked for, so the second record stays at its zero
        // default.
        EXPECT_EQ(s.executeIndirectRecord, FragmentProgramVariantESLState::Record{});
        EXPECT_EQ(s.fixedWord, 0x700u);
        EXPECT_EQ(s.hasSecondList, c.second);
        ASSERT_TRUE(s.varyingTable && s.varyingTable->resource());
        // The varying buffer has to be in the state's resource list under its fixed slot as well
        // as in the table.
        EXPECT_EQ(s.resources[FragmentProgramVariantESLState::kVaryingBufferSlot], s.varyingTable->resource());
    }
}

// Dirty bits: construction sets bit 43 only with a non-empty group (group 0: bits 39 and 43), finalize
// always.
TEST_F(FragmentVariantTest, DirtyBitsOfConstructionAndFinalize)
{
    TKCCannedProgram empty;
    // Uses the state without a variant around it, because a variant finalizes during construction
    // and would hide the bits as they stand before that.
    FragmentProgramVariantESLState& bare = state(empty);
    EXPECT_EQ(bare.emissionFlags, 0u);
    EXPECT_EQ(bare.resources[FragmentProgramVariantESLState::kVaryingBufferSlot], nullptr);  // no inputs, no buffer
    // Must come before the next state() call, which would put another remap at the back of the
    // list.
    bare.finalize(*remaps.back());
    // 0x0000080000000000 is bit 43 alone. It is set although there are no inputs and the counts
    // word stays 0.
    EXPECT_EQ(bare.emissionFlags, 0x0000080000000000ull);
    EXPECT_EQ(bare.directRecord[1], 0u);

    TKCCannedProgram buffer;
    addDirectBuffer(buffer.moduleProgram, 3);
    FragmentProgramVariantESLState& bound = state(buffer);
    EXPECT_EQ(bound.emissionFlags, 0x0000088000000000ull);
    // Buffer 3 is bit 3 of the first mask word. Its group is not empty, so bits 39 and 43 are set
    // before finalize.
    EXPECT_EQ(bound.stageBufferMask[0], uint64_t{1} << 3);
}

TEST_F(FragmentVariantTest, PassInformationSkippedForAnUnknownFormat)
{
    TKCCannedProgram p;
    TKCFragmentTables t;
    t.pass->fields.u64 = {{TKCMetadata::Pass::kMaskA, 3}, {TKCMetadata::Pass::kMaskB, 2}};
    p.fragmentTables = t;
    _TKCDrawBufferState ds = oneTargetKey().ds;
    // The pass mask 2 is stored as it is, and since the check mask 3 meets it the pass flag is
    // set.
    EXPECT_EQ(state(p, ds).passInformation, 2u);
    EXPECT_TRUE(states.back()->passFlag);
    // Buffer 6 is not enabled, but its format still counts: the pass information is left at 0 and
    // the flag clear, as with the deferred ISP word of a variant.
    ds.encoded[6].set(TKCDrawBuffer::pbeSourceFormat, 23);
    EXPECT_EQ(state(p, ds).passInformation, 0u);
    EXPECT_FALSE(states.back()->passFlag);
}

// A clone's varying buffer is its own block with the source's bytes; its programs start the code at the
// new place.
TEST_F(FragmentVariantTest, CloneHasItsOwnVaryingBuffer)
{
    TKCCannedProgram p;
    TKCFragmentTables t;
    t.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = {record(0, 0, 1, 3)};
    p.fragmentTables = t;
    FragmentProgramVariantESLState& source = state(p);
    // The source is finalized first so that its record is complete; the clone is compared with
    // that record at the end.
    source.finalize(*remaps.back());
    ASSERT_TRUE(source.varyingTable && source.varyingTable->buffer.allocation.cpuAddress);
    // A clone starts as a default-constructed state with no device, reply or remap of its own.
    // Being local, it is gone before the fixture tears down.
    auto clone = std::make_unique<FragmentProgramVariantESLState>();
    Tarn::BufferView<unsigned char> code{0x40000, nullptr, 256};
    const GantryKilnResource* resources[6] = {};
    clone->cloneProgramInfo(source, code, resources, 64);
    ASSERT_TRUE(clone->varyingTable);
    const Tarn::HeapBlock& own = clone->varyingTable->buffer;
    const Tarn::HeapBlock& theirs = source.varyingTable->buffer;
    EXPECT_NE(own.allocation.gpuAddress, theirs.allocation.gpuAddress);
    ASSERT_EQ(own.allocation.length, theirs.allocation.length);
    // 3 sets of header 0x101 and entry 0x3000C (location 3, kind 0).
    EXPECT_EQ(std::memcmp(own.allocation.cpuAddress, theirs.allocation.cpuAddress, 24), 0);
    uint32_t entry = 0;
    // The first entry follows the 4-byte header. Location 3 is in the upper half: 3 << 16 is
    // 0x30000, and the low half holds 0xC.
    std::memcpy(&entry, static_cast<const uint8_t*>(own.allocation.cpuAddress) + 4, 4);
    EXPECT_EQ(entry, 0x3000Cu);
    // The slot must name the clone's own buffer. Pointing at the source's would tie the clone to a
    // block that it does not own.
    EXPECT_EQ(clone->resources[FragmentProgramVariantESLState::kVaryingBufferSlot], clone->varyingTable->resource());
    EXPECT_TRUE(clone->isShared);
    EXPECT_EQ(clone->heapBytes, source.heapBytes);
    // The mask keeps the low 48 bits, so the comparison covers just the address part of the word:
    // the start of the new code view.
    EXPECT_EQ(clone->encoder.loadShader.ldshdr.codeAddress & 0xFFFFFFFFFFFFull, 0x40000u);
    EXPECT_EQ(clone->directRecord, source.directRecord);
}

// A tile variant's state is the fragment state over an all-zero draw-buffer state, in the ordinary code
// heap: its varying buffer has the plain GPU address, and finalize completes the record and fixed word.
TEST_F(FragmentVariantTest, TileVariantKeepsAFragmentState)
{
    TKCCannedProgram p;
    TKCFragmentTables t;
    t.shaderInfo->fields.tableVectors[TKCMetadata::FragmentShaderInfo::kRecords] = {record(0, 0, 1, 2)};
    p.fragmentTables = t;
    const TKCDeserializedReply& r = reply(p);
    // Built straight from the reply, without a fragment key, so there is no draw-buffer state to
    // pass in.
    Tarn::HAL300::TileProgramVariant tile(*device->_impl, r, "t", Tarn::ProgramBindingRemap(r, 2, false), nullptr, nullptr, 0);
    ASSERT_TRUE(tile.esl && tile.esl->varyingTable);
    const Tarn::ProgramVaryingTable& table = *tile.esl->varyingTable;
    EXPECT_EQ(table.heapIndex, 1u);
    EXPECT_EQ(table.vitAddress[0], table.buffer.allocation.gpuAddress);
    EXPECT_EQ(tile.esl->resources[FragmentProgramVariantESLState::kVaryingBufferSlot], table.resource());
    EXPECT_FALSE(tile.esl->hasExecuteIndirectProgram());
    // Called explicitly here; the record, fixed word and encoder are checked after it. The single
    // input gives a count of 1 in bits 16-23, 0x00010000.
    tile.finalize();
    EXPECT_EQ(tile.esl->fixedWord, 0x700u);
    EXPECT_EQ(tile.esl->directRecord[1], 0x00010000u);
    EXPECT_TRUE(tile.esl->encoder.finished());
}

}  // namespace
}  // namespace TarnTest
