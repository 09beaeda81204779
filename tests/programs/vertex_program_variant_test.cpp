// The vertex variant made from a reply: its vs-state word and record, the two tables of driver words, its
// state-load state (execute-indirect records, dirty bits, output locations), finalisation and teardown.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "device/tarn_device.h"
#include "memory/tarn_heap.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/vertex_program_variant.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/device/device_fixture.h"
#include "tests/programs/gather_test_support.h"

namespace {

using namespace TarnTest;
using Tarn::HAL300::VertexProgramVariant;
using Tarn::VertexProgramVariantESLState;
namespace P = TKCMetadata::Program;
namespace S = TKCMetadata::Stage;
namespace SB = TKCMetadata::SpecialBinding;
namespace VO = TKCMetadata::VertexOutput;
namespace PT = TKCMetadata::PostTessellation;

TKCTableFields specialBinding(uint8_t kind, int32_t value, uint32_t position)
{
    return TKCTableFields{.u8 = {{SB::kKind, kind}}, .i32 = {{SB::kValue, value}}, .u32 = {{SB::kPosition, position}}};
}

TKCTableFields namedOutput(const std::string& name, uint32_t location)
{
    return TKCTableFields{.u32 = {{VO::kSecond, location}}, .strings = {{VO::kName, name}}};
}

// Free bytes of all chunks of a heap.
uint64_t freeBytes(const Tarn::Heap<true>& heap)
{
    uint64_t total = 0;
    heap.forEachChunk([&](const Tarn::Heap<true>::Chunk& c) { total += c.freeBytes; });
    return total;
}

class VertexVariantTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
    }
    void TearDown() override
    {
        variants.clear();
        device = nullptr;
        DeviceTest::TearDown();
    }
    const TKCDeserializedReply& reply(TKCCannedProgram p)
    {
        if (p.code.empty()) p.code.assign(64, 0);
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "vertex", {}, {}));
        replies.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(replies.back()->deserialize(images.back().data(), images.back().size()));
        return *replies.back();
    }
    std::unique_ptr<VertexProgramVariant> build(const TKCCannedProgram& p, bool indirectCommandBuffers = false)
    {
        const TKCDeserializedReply& r = reply(p);
        const Tarn::ProgramBindingRemap remap(r, 1, false, false, nullptr, false);
        return std::make_unique<VertexProgramVariant>(*device->_impl, r, "vertex", remap, nullptr,
                                                      Tarn::VsStateConfigGen3(r), indirectCommandBuffers, nullptr, false);
    }
    VertexProgramVariant* make(const TKCCannedProgram& p, bool indirectCommandBuffers = false)
    {
        variants.push_back(build(p, indirectCommandBuffers));
        return variants.back().get();
    }
    VertexProgramVariant* make(const TKCTableFields& binding, bool indirectCommandBuffers = false)
    {
        TKCCannedProgram p;
        p.moduleProgram = binding;
        return make(p, indirectCommandBuffers);
    }
    Tarn::Heap<true>& icbCode() { return device->_impl->_heaps->icbCode(); }

    Ref<TarnSorrelFamilyDevice> device;
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> replies;
    std::vector<std::unique_ptr<VertexProgramVariant>> variants;
};

// The vertex table's fields 2 to 5 and the architecture table's flags through the reply: flag 7 (field
// 2) -> bit 18, architecture flag 2 -> bit 24, flag 4 -> bit 26; width 18 -> 0x3FFFF; counts 3 and 5
// high.
TEST_F(VertexVariantTest, VsStateWordFromTheReply)
{
    TKCCannedProgram p;
    p.stageTable = TKCTableFields{.u32 = {{S::kOutputWordsA, 3}, {S::kOutputWordsB, 5}, {S::kMaskWidth, 18}},
                                  .flags = {{S::kFlag7, true}}};
    p.archLimits = TKCTableFields{.flags = {{2, true}, {4, true}}};
    EXPECT_EQ(make(p)->vs_state_word, 0x000500030507FFFFull);
    // Without a vertex table: no counts and no flags, width 0.
    EXPECT_EQ(make(TKCCannedProgram{})->vs_state_word, 0u);
}

// Sub-table P is field 6, Q field 7 of the vertex table (u8 fields, field 1 a u32 of which the low byte
// counts); the record is written to its placement in the indirect-command-buffer code heap, even without
// indirect command buffers, and the pointer word names that placement.
TEST_F(VertexVariantTest, RecordFromBothSubTablesInTheIndirectCodeHeap)
{
    TKCCannedProgram p;
    p.stageVaryings = TKCTableFields{.u8 = {{0, 0x10}, {2, 0x12}, {3, 0x13}, {4, 0x14}, {5, 0x15}, {6, 0x16}, {7, 0x17}},
                                     .u32 = {{1, 0x111}}};
    p.stageTables[S::kSecondVaryings] =
        TKCTableFields{.u8 = {{0, 0x20}, {2, 0x22}, {3, 0x23}, {4, 0x24}, {5, 0x25}, {6, 0x26}, {7, 0x27}},
                       .u32 = {{1, 0x321}}};
    const VertexProgramVariant* v = make(p);
    const std::array<uint32_t, 5> expected = {0x10100000, 0x17151413, 0x16121110, 0x27252423, 0x26222120};
    EXPECT_EQ(v->vs_state_record, expected);
    ASSERT_TRUE(v->vs_state_allocation);
    EXPECT_EQ(v->vs_state_allocation.heap, &icbCode());
    EXPECT_EQ(v->vs_state_bytes, v->vs_state_allocation.length);
    EXPECT_GE(v->vs_state_bytes, 20u);
    uint8_t placed[20];
    std::memcpy(placed, v->vs_state_allocation.cpuAddress, sizeof placed);
    const uint8_t bytes[20] = {0x00, 0x00, 0x10, 0x10, 0x13, 0x14, 0x15, 0x17, 0x10, 0x11, 0x12, 0x16,
                               0x23, 0x24, 0x25, 0x27, 0x20, 0x21, 0x22, 0x26};
    EXPECT_EQ(std::memcmp(placed, bytes, sizeof bytes), 0);
    const uint64_t a = v->vs_state_allocation.gpuAddress;
    EXPECT_EQ(v->vs_state_pointer, ((a >> 32) & 0xFF) | 0x500 | ((a >> 2) & 0x3FFFFFFF) << 34);
    EXPECT_EQ(v->vs_state_resource, v->vs_state_allocation.chunk);
    EXPECT_EQ(v->esl->resources[1], v->vs_state_resource);
}

// The two tables of the vertex stage's special bindings: argument-table words (section in bits 29-31)
// for the finalize gather, and driver execute-indirect offsets.
TEST_F(VertexVariantTest, KindTables)
{
    struct Case {
        uint8_t kind;
        uint32_t value;
        std::vector<uint32_t> words;
        std::vector<uint32_t> executeIndirect;
    };
    const Case cases[] = {
        {60, 0, {167}, {167}},
        {60, 3, {170}, {0x4000001E}},
        {60, 5, {179}, {0x4000001F}},
        {60, 16, {172}, {172}},
        {60, 17, {0}, {0}},
        {93, 0x00400005, {0}, {0}},
        {93, 0x00300005, {0x400000AC}, {0xAC}},
        {11, 1, {0x40000024, 0x40000025, 0x40000026, 0x40000027}, {36, 37, 38, 39}},
        {12, 1, {0x40000020, 0x40000021, 0x40000022, 0x40000023}, {32, 33, 34, 35}},
        {13, 5, {0x400000A8}, {0xA8}}, {16, 0, {0x40000009}, {9}}, {17, 0, {0x4000000A}, {10}},
        {62, 0, {0x4000000B}, {11}}, {97, 0, {0x4000000E, 0x4000000F}, {14, 15}},
        {98, 1, {0x60000008, 0x60000009}, {8, 9}}, {113, 1, {0x60000008}, {8}},
        {109, 3, {0xC0000006}, {6}}, {110, 3, {0xC0000007}, {7}},
        {131, 3, {0x80000003}, {0xC0000003}},
        {61, 0, {166}, {166}}, {84, 0, {184}, {184}}, {85, 0, {185}, {185}}, {108, 0, {186}, {186}},
        {64, 0, {4, 5}, {4, 5}}, {118, 0, {6, 7}, {6, 7}}, {119, 0, {8, 9}, {8, 9}}, {74, 0, {0}, {0}},
        {120, 0, {}, {}}, {43, 2, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " value " << c.value);
        std::array<Tarn::DriverArgumentOffset, 4> out{};
        ASSERT_TRUE(VertexProgramVariant::offsetForConstantType(out, c.kind, c.value));
        std::vector<uint32_t> written;
        for (size_t i = 0; i < c.words.size(); ++i) written.push_back(out[i].word);
        EXPECT_EQ(written, c.words);
        const Tarn::DriverEIOffsetWords ei =
            VertexProgramVariantESLState::executeIndirectOffsetForConstantType(c.kind, static_cast<int32_t>(c.value));
        EXPECT_EQ(std::vector<uint32_t>(ei.words.begin(), ei.words.begin() + ei.count), c.executeIndirect);
    }
    // Words that do not fit their place are refused.
    std::array<Tarn::DriverArgumentOffset, 1> one{};
    EXPECT_FALSE(VertexProgramVariant::offsetForConstantType(one, 64, 0));
    EXPECT_TRUE(VertexProgramVariant::offsetForConstantType(one, 60, 3));
}

// Through the reply: the driver execute-indirect list of the special bindings; a binding whose words
// land past the list leaves the reply unfit for indirect command buffers.
TEST_F(VertexVariantTest, DriverExecuteIndirectListOfTheReply)
{
    TKCTableFields f;
    f.u32[P::kDriverArgumentAreaSize] = 16;
    f.tableVectors[P::kSpecialBindings] = {specialBinding(60, 5, 0), specialBinding(60, 3, 1), specialBinding(93, 0x00400000, 2),
                                           specialBinding(13, -1, 3)};
    TKCCannedProgram p;
    p.moduleProgram = f;
    const TKCDeserializedReply& fits = reply(p);
    const auto list = VertexProgramVariantESLState::driverEIOffsets(fits);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (std::vector<uint32_t>{0x4000001F, 0x4000001E, 0, 0x3FFFFFFF}));
    EXPECT_TRUE(VertexProgramVariant::replyFits(fits, true));

    f.tableVectors[P::kSpecialBindings] = {specialBinding(64, 0, 3)};  // words 3 and 4 of a 4-word list
    p.moduleProgram = f;
    const TKCDeserializedReply& past = reply(p);
    EXPECT_FALSE(VertexProgramVariantESLState::driverEIOffsets(past));
    EXPECT_FALSE(VertexProgramVariant::replyFits(past, true));
    EXPECT_TRUE(VertexProgramVariant::replyFits(past, false));
    // Built anyway, the variant has no execute-indirect program and its records stay zero.
    const VertexProgramVariant* v = make(p, true);
    EXPECT_FALSE(v->esl->executeIndirect.programAllocation);
    EXPECT_FALSE(v->esl->executeIndirect.encoder);
    EXPECT_EQ(v->esl->executeIndirectVertexRecords, (std::array<std::array<uint32_t, 7>, 6>{}));
}

// The six execute-indirect records from the finished encoder's counts (binding-table field 31 = 18 gives
// U = 5, field 37 = 20 gives R = 6) and the configuration: counts 3 and 5 plus one for the stack, the
// binding flag (field 16) as 4, selectors 0x20, 0, 0x21, 1, 0x22, 2. All zero without the program.
TEST_F(VertexVariantTest, SixExecuteIndirectRecords)
{
    TKCCannedProgram p;
    p.moduleProgram.u32[P::kThreadInvariantSpills] = 18;
    p.moduleProgram.u32[P::kBindingValue37] = 20;
    p.moduleProgram.u32[P::kSpillBytes] = 16;
    p.moduleProgram.flags[P::kHasSideEffects] = true;
    p.stageTable = TKCTableFields{.u32 = {{S::kOutputWordsA, 3}, {S::kOutputWordsB, 5}}};
    const VertexProgramVariant* v = make(p, true);
    ASSERT_TRUE(v->esl->executeIndirect.programAllocation);
    EXPECT_EQ(v->esl->executeIndirect.encoder->ldshdrForm, Tarn::LoadShaderEmitLong);
    const std::array<std::array<uint32_t, 7>, 6> expected = {{
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x24, 0},
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x04, 0},
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x25, 0},
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x05, 0},
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x26, 0},
        {0x4000002E, 0x600, 0x28, 0, 0x50903, 0x06, 0},
    }};
    EXPECT_EQ(v->esl->executeIndirectVertexRecords, expected);
    // Finalisation (done in the constructor) keeps them and frees the configuration copy.
    EXPECT_TRUE(v->finalized);
    EXPECT_FALSE(v->esl->vertexConfig);

    const VertexProgramVariant* plain = make(p, false);
    EXPECT_FALSE(plain->esl->executeIndirect.programAllocation);
    EXPECT_EQ(plain->esl->executeIndirectVertexRecords, (std::array<std::array<uint32_t, 7>, 6>{}));
}

// Outputs are matched by name when any of summary fields 0, 1, 3 to 7 is non-zero (field 2 does not
// count); only then, and only with at least 7 outputs, the outputs from the seventh on with a name give
// the locations (a later one of the same name wins).
TEST_F(VertexVariantTest, OutputLocationsNeedSevenOutputs)
{
    std::vector<TKCTableFields> eight(6, namedOutput("early", 1));
    eight.push_back(namedOutput("color", 10));
    eight.push_back(namedOutput("", 11));
    std::vector<TKCTableFields> dup = eight;
    dup.push_back(namedOutput("color", 12));
    const std::vector<TKCTableFields> six(6, namedOutput("color", 3));
    struct Case {
        const char* what;
        TKCTableFields summary;
        std::vector<TKCTableFields> outputs;
        bool matched;
        std::unordered_map<std::string, uint32_t> locations;
    };
    const Case cases[] = {
        {"no summary", {}, eight, false, {}},
        {"field 2 only", {.u8 = {{2, 1}}}, eight, false, {}},
        {"field 1", {.u32 = {{1, 1}}}, eight, true, {{"color", 10}}},
        {"field 7", {.u8 = {{7, 4}}}, dup, true, {{"color", 12}}},
        {"six outputs", {.u8 = {{0, 1}}}, six, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TKCCannedProgram p;
        p.stageTables[S::kOutputSummary] = c.summary;
        p.vertexOutputs = c.outputs;
        const VertexProgramVariant* v = make(p);
        EXPECT_EQ(v->outputsMatchedByName(), c.matched);
        EXPECT_EQ(v->esl->outputLocations, c.locations);
        EXPECT_EQ(v->esl->outputLocations.max_load_factor(), 1.0f);
    }
}

// Dirty bits: always 0x8000; direct arguments 0x6200, uniform entries 0x6000. The merge flags move the
// direct buffers into the execute-indirect group (0x6400) and the special group into the second
// execute-indirect group (0x7000); the stage buffer mask keeps them.
TEST_F(VertexVariantTest, DirtyBitsAndMaskMerge)
{
    EXPECT_EQ(make(TKCTableFields{})->esl->emissionFlags, 0x8000u);
    TKCTableFields buffer;
    addDirectBuffer(buffer, 3);
    VertexProgramVariant* v = make(buffer);
    EXPECT_EQ(v->esl->emissionFlags, 0xE200u);
    TKCCannedProgram uniforms;
    uniforms.arguments = {TKCTableFields{.u8 = {{TKCMetadata::StateLoadEntry::kKind, 6}}}};
    EXPECT_EQ(make(uniforms)->esl->emissionFlags, 0xE000u);

    Tarn::VertexProgramVariantESLState& s = *v->esl;
    ASSERT_EQ(s.argumentMasks().bufferMask[0], uint64_t{1} << 3);
    s.mergeArgumentMasks({false, false, true, false}, false);
    EXPECT_EQ(s.argumentMasks().bufferMask, (Tarn::ArgumentMask128{}));
    EXPECT_EQ(s.argumentMasks().executeIndirectMasks[0][0], uint64_t{1} << 3);
    EXPECT_EQ(s.stageBufferMask[0] & (uint64_t{1} << 3), uint64_t{1} << 3);
    EXPECT_EQ(s.emissionFlags, 0xE400u);
    s.changeArgumentMasks([](Tarn::ArgumentMasks& m) { m.specialBindingFlags = {4, 0}; });
    s.mergeArgumentMasks({false, false, false, true}, true);
    EXPECT_EQ(s.argumentMasks().specialBindingFlags, (Tarn::ArgumentMask128{}));
    EXPECT_EQ(s.argumentMasks().executeIndirectMasks[6][0], 4u);
    EXPECT_EQ(s.emissionFlags, 0xF400u);
}

// A shader binding buffer bind point 59 or 60 is finalised by the pipeline: the first finalize builds the
// lists and frees the configuration copy, a second one changes nothing.
TEST_F(VertexVariantTest, DeferredFinalizeAndIdempotence)
{
    struct Case {
        int32_t bindPoint;
        bool deferred;
    };
    for (const Case c : {Case{60, true}, Case{59, true}, Case{58, false}}) {
        SCOPED_TRACE(c.bindPoint);
        TKCTableFields f;
        addDirectBuffer(f, c.bindPoint);
        f.u32[P::kDriverArgumentAreaSize] = 8;
        f.tableVectors[P::kSpecialBindings] = {specialBinding(60, 3, 0)};
        VertexProgramVariant* v = make(f);
        EXPECT_EQ(v->needsRuntimeState(), c.deferred);
        EXPECT_EQ(v->finalized, !c.deferred);
        EXPECT_EQ(bool(v->binding_remap), c.deferred);
        EXPECT_EQ(bool(v->esl->vertexConfig), c.deferred);
        v->finalize();
        EXPECT_TRUE(v->finalized);
        EXPECT_FALSE(v->binding_remap);
        EXPECT_FALSE(v->esl->vertexConfig);
        ASSERT_FALSE(v->gather.malformed);
        const std::vector<uint32_t> words = gatheredEntryWords(v->gather.driver_gatherer);
        EXPECT_EQ(words, (std::vector<uint32_t>{170, 0}));
        const std::vector<uint8_t> program(v->esl->encoder.program().begin(), v->esl->encoder.program().end());
        v->finalize();
        EXPECT_EQ(gatheredEntryWords(v->gather.driver_gatherer), words);
        EXPECT_EQ(std::vector<uint8_t>(v->esl->encoder.program().begin(), v->esl->encoder.program().end()), program);
    }
}

// The record goes back to its heap with the variant, unless the variant is a clone, which shares it.
// Without indirect command buffers the record is the only block of the indirect-command-buffer code heap.
TEST_F(VertexVariantTest, CloneDoesNotReleaseTheRecord)
{
    std::unique_ptr<VertexProgramVariant> clone = build(TKCCannedProgram{});
    ASSERT_TRUE(clone->vs_state_allocation);
    const Tarn::Heap<true>::Allocation record = clone->vs_state_allocation;
    const uint64_t beforeClone = freeBytes(icbCode());
    clone->is_clone = true;
    clone.reset();
    EXPECT_EQ(freeBytes(icbCode()), beforeClone);
    icbCode().deallocateImpl(record);
    EXPECT_GT(freeBytes(icbCode()), beforeClone);

    std::unique_ptr<VertexProgramVariant> owner = build(TKCCannedProgram{});
    ASSERT_TRUE(owner->vs_state_allocation);
    const uint64_t beforeOwner = freeBytes(icbCode());
    owner.reset();
    EXPECT_GT(freeBytes(icbCode()), beforeOwner);
}

// The post-tessellation table's signed bytes and flag; the varyings table's two strings, both only when
// the semantics are present.
TEST_F(VertexVariantTest, AuxiliaryValuesAndVaryings)
{
    TKCCannedProgram p;
    p.postTessellation = TKCTableFields{.u8 = {{PT::kFlag, 1}},
                                        .i8 = {{PT::kTessellationMode, -1}, {PT::kSecondValue, -3}, {PT::kKind, 1}}};
    p.vertexVaryings = TKCTableFields{.strings = {{TKCMetadata::Varyings::kSemantics, "position,color"},
                                                  {TKCMetadata::Varyings::kTypes, "float4,half4"}}};
    const VertexProgramVariant* v = make(p);
    EXPECT_EQ(v->tessellationMode, -1);
    EXPECT_EQ(v->postTessellationSecond, -3);
    EXPECT_EQ(v->postTessellationKind, 1);
    EXPECT_TRUE(v->postTessellationFlag);
    // Varyings of a constructed variant are filled by the analysis path only.
    EXPECT_EQ(v->varyings, Tarn::VertexProgramVaryings{});
    EXPECT_EQ(Tarn::VertexProgramVaryings(reply(p)), (Tarn::VertexProgramVaryings{"position,color", "float4,half4"}));

    const VertexProgramVariant* none = make(TKCCannedProgram{});
    EXPECT_EQ(none->tessellationMode, 0);
    EXPECT_FALSE(none->postTessellationFlag);
    TKCCannedProgram typesOnly;
    typesOnly.vertexVaryings = TKCTableFields{.strings = {{TKCMetadata::Varyings::kTypes, "float4"}}};
    EXPECT_EQ(Tarn::VertexProgramVaryings(reply(typesOnly)), Tarn::VertexProgramVaryings{});
}

// A linking pipeline's figures reach both programs: the main header and the placed execute-indirect
// program are encoded again with the raised register word (400 stack bytes: 100 words in both halves);
// the execute-indirect records keep the counts they were written with.
TEST_F(VertexVariantTest, RuntimeUpdateRewritesBothPrograms)
{
    TKCCannedProgram p;
    p.moduleProgram.u32[P::kThreadInvariantSpills] = 18;
    p.moduleProgram.u32[P::kBindingValue37] = 20;
    VertexProgramVariant* v = make(p, true);
    ASSERT_TRUE(v->esl->executeIndirect.programAllocation);
    const auto records = v->esl->executeIndirectVertexRecords;
    EXPECT_EQ(records[0][1], 0x600u);
    Tarn::DynamicLoader::RuntimeState s;
    s.total_spill_buffer_bytes = 400;
    v->updateWithRuntimeState(s);
    EXPECT_EQ(v->esl->encoder.loadShader.registerAllocation.allocationWord & 0xFFFFFFFFu, 0x00640064u);
    EXPECT_EQ(v->esl->executeIndirect.encoder->loadShader.registerAllocation.allocationWord & 0xFFFFFFFFu, 0x00640064u);
    EXPECT_EQ(v->esl->executeIndirect.loadShader.registerAllocation.allocationWord & 0xFFFFFFFFu, 0x00640064u);
    const std::span<const uint8_t> program = v->esl->executeIndirect.encoder->program();
    EXPECT_EQ(std::memcmp(v->esl->executeIndirect.programAllocation.cpuAddress, program.data(), program.size()), 0);
    EXPECT_EQ(v->esl->executeIndirectVertexRecords, records);
}

// Pipelines of several threads update a shared deferred variant while one of them finalises it; every
// update and the finalisation take the variant's mutex (run under the TSan preset too).
TEST_F(VertexVariantTest, UpdatesAndFinalizeFromSeveralThreads)
{
    TKCTableFields f;
    addDirectBuffer(f, 60);
    VertexProgramVariant* v = make(f, true);
    ASSERT_TRUE(v->needsRuntimeState());
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 3; ++t)
        threads.emplace_back([v, t] {
            for (uint32_t i = 0; i < 100; ++i) {
                Tarn::DynamicLoader::RuntimeState s;
                s.max_temporary_register_count = 3 * i + t;
                s.total_spill_buffer_bytes = 4 * (3 * i + t);
                v->updateWithRuntimeState(s);
                if (t == 2 && i == 50) v->finalize();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(v->finalized);
    EXPECT_EQ(v->loadShaderFigures.temporaryRegisterCount, 299u);
    EXPECT_EQ(v->loadShaderFigures.spillBufferBytes, 4u * 299);
    EXPECT_EQ(v->esl->encoder.loadShader.registerAllocation.allocationWord & 0xFFFFFFFFu, (299u << 16) | 299u);
}

}  // namespace
