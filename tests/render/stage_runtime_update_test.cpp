// Stage variants growing with a linking pipeline's runtime state (global-binding table words, load-shader
// figures and the re-encoded header, the fragment ISP bit, shared variants updated from several threads),
// the render pipeline's spill sizing and its finalisation (ISP bits, explicit visibility group, function
// handles, intersection spill needs, the pipeline-table slot, the label signpost, a null descriptor), all
// worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "isa/quill_disassembler.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/gantry/resource_list.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "platform/system/notify.h"
#include "platform/system/signpost.h"
#include "programs/intersection_pipeline_set.h"
#include "render/tarn_render_pipeline_state.h"
#include "tests/device/intersection_test_support.h"
#include "programs/stage_runtime_update.h"
#include "programs/variants/tile_program_variant.h"
#include "programs/variants/user_program_variants.h"
#include "render/indirect_pipeline_record.h"
#include "render/spill_params_vertex.h"
#include "render/tarn_render_pipeline.h"
#include "tests/compiler/reply_test_support.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/programs/gather_test_support.h"

namespace TarnTest {
namespace {

using Tarn::DynamicLoader::RuntimeState;
using Tarn::GlobalBindingTable;
using Tarn::ThreadgroupBindingRule;

TEST(GlobalBindingTable, EntriesByStageRule)
{
    // Buffer 4; textures 3 and 65; sampler 2; threadgroup buffers 0 and 5.
    RuntimeState::GlobalBindingTableLayout layout;
    layout.sampler_state_registers_count = 6;
    layout.global_binding_buffers = 1u << 4;
    layout.global_binding_textures = {1u << 3, 1u << 1};
    layout.global_binding_samplers = 1u << 2;
    layout.global_binding_tgbuffers = (1u << 0) | (1u << 5);
    // 3 x 32 + 14, 65 x 32 + 14, 2 x 8, then the two threadgroup-buffer words of the stage.
    const std::vector<uint32_t> common = {0x4000006E, 0x4000006F, 0x4000082E, 0x4000082F, 0x60000010, 0x60000011};
    struct Case {
        ThreadgroupBindingRule rule;
        uint32_t first, second;
        std::vector<uint32_t> recorded;
    };
    const Case cases[] = {
        {ThreadgroupBindingRule::Vertex, 0, 0, {}},        {ThreadgroupBindingRule::Object, 166, 171, {0, 5}},
        {ThreadgroupBindingRule::Mesh, 166, 166, {}},      {ThreadgroupBindingRule::Fragment, 184, 189, {}},
        {ThreadgroupBindingRule::Tile, 168, 173, {}},      {ThreadgroupBindingRule::Compute, 474, 479, {0, 5}},
    };
    for (const Case& c : cases) {
        GlobalBindingTable table;
        table.max = 9;
        table.merge(layout);
        table.updateGlobalBindingTableInfo(c.rule);
        std::vector<uint32_t> expected = common;
        expected.push_back(c.first);
        expected.push_back(c.second);
        EXPECT_EQ(table.max, 9u);
        EXPECT_EQ(table.bufferWords, 10u);
        EXPECT_EQ(table.gatheredWords, 8u);
        EXPECT_EQ(gatheredEntryWords(table.gatherer), expected) << int(c.rule);
        EXPECT_EQ(table.threadgroup_memory_indices.list(), c.recorded) << int(c.rule);
    }
    GlobalBindingTable empty;
    empty.updateGlobalBindingTableInfo(ThreadgroupBindingRule::Fragment);
    EXPECT_EQ(empty.bufferWords, 0u);
    EXPECT_TRUE(empty.gatherer.segments.empty());
    EXPECT_TRUE(empty.gatherer.optimized);
}

// Every rebuild meets the mask's arguments again: each is listed once. Indices 0-34 all fit; an index
// above 34 has no driver word and is refused (the rebuild says so) instead of running past the list.
TEST(GlobalBindingTable, RecordedIndicesAreListedOnceAndStopAt34)
{
    struct Case {
        const char* name;
        uint64_t mask;
        bool accepted;
        size_t listed;
        uint32_t last;
    };
    const Case cases[] = {
        {"eight arguments", 0xFF, true, 8, 7},
        {"indices 0 to 34", (uint64_t{1} << 35) - 1, true, 35, 34},
        {"index 35 beside 0 and 34", (uint64_t{1} << 35) | (uint64_t{1} << 34) | 1, false, 2, 34},
        {"index 63", uint64_t{1} << 63, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const ThreadgroupBindingRule rule : {ThreadgroupBindingRule::Object, ThreadgroupBindingRule::Compute}) {
            GlobalBindingTable table;
            RuntimeState::GlobalBindingTableLayout layout;
            layout.global_binding_tgbuffers = c.mask;
            table.merge(layout);
            EXPECT_EQ(GlobalBindingTable::acceptsThreadgroupBuffers(rule, c.mask), c.accepted);
            for (int i = 0; i < 5; ++i) EXPECT_EQ(table.updateGlobalBindingTableInfo(rule), c.accepted);
            ASSERT_EQ(table.threadgroup_memory_indices.count(), c.listed);
            if (c.listed) {
                EXPECT_EQ(table.threadgroup_memory_indices.indices().back(), c.last);
            }
        }
        // The stages that list nothing take any mask.
        EXPECT_TRUE(GlobalBindingTable::acceptsThreadgroupBuffers(ThreadgroupBindingRule::Fragment, c.mask));
    }
}

TEST(LoadShaderFigures, RegisterWordByHand)
{
    struct Case {
        uint32_t spill, ipr;
        uint64_t before, after;
    };
    const Case cases[] = {
        // 100 bytes: 25 words in both halves; 10 bytes: 3 words + 1 = 4.
        {100, 10, 0xABCDE123456789ABull, 0xABCDE00400190019ull},
        // 8 bytes: 2 + 1 = 3, kept even: 2.
        {0, 8, 0, 0x0000000200000000ull},
        // Nothing: only the kept top bits.
        {0, 0, 0xFFFFFFFFFFFFFFFFull, 0xFFFFF00000000000ull},
        // 0x40000 bytes: 0x10000 words, of which the low 16 bits fit.
        {0x40000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Tarn::LoadShaderFigures f{0, c.spill, c.ipr};
        EXPECT_EQ(f.registerWord(c.before), c.after) << c.spill << " " << c.ipr;
    }
}

TEST(LoadShaderFigures, RaisedToLinkedNeedsNeverLowered)
{
    Tarn::LoadShaderFigures f{30, 64, 40};
    RuntimeState s;
    s.max_temporary_register_count = 20;
    s.total_spill_buffer_bytes = 96;
    s.tls_alloc_size = 32;
    s.total_ipr_buffer_bytes = 12;
    f.raise(s);
    EXPECT_EQ(f.temporaryRegisterCount, 30u);
    EXPECT_EQ(f.spillBufferBytes, 128u);
    EXPECT_EQ(f.iprBufferBytes, 40u);
    EXPECT_TRUE(f.raised);
    // A sum past 32 bits saturates instead of wrapping to a small stack.
    s.total_spill_buffer_bytes = 0xFFFFFFF0u;
    f.raise(s);
    EXPECT_EQ(f.spillBufferBytes, 0xFFFFFFFFu);
}

class StageRuntimeUpdateTest : public StageFactoryTest {
protected:
    void TearDown() override
    {
        pipelines.clear();
        variants.clear();
        StageFactoryTest::TearDown();
    }
    const TKCDeserializedReply& reply(const TKCTableFields& fields, const TKCCannedProgram& base = {})
    {
        TKCCannedProgram p = base;
        if (p.code.empty()) p.code = std::vector<uint8_t>(256, 3);
        p.moduleProgram = fields;
        replies.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        parsed.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(parsed.back()->deserialize(replies.back().data(), replies.back().size()));
        return *parsed.back();
    }
    static TKCTableFields registers(uint32_t temporary, uint32_t interface, uint32_t spill = 0)
    {
        TKCTableFields f;
        f.u32[P::kTemporaryRegisters] = temporary;
        f.u32[P::kInterfaceRegisters] = interface;
        f.u32[P::kSpillBytes] = spill;
        return f;
    }
    template <class V, class... Args>
    V* make(const TKCTableFields& fields, Args&&... args)
    {
        return makeFrom<V>(reply(fields), args...);
    }
    template <class V, class... Args>
    V* makeFrom(const TKCDeserializedReply& r, Args&&... args)
    {
        auto v = std::make_unique<V>(*device->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false), args...);
        V* raw = v.get();
        variants.push_back(std::move(v));
        return raw;
    }
    Tarn::HAL300::FragmentProgramVariant* fragment(const TKCTableFields& fields, bool indirect = false,
                                                   const TKCCannedProgram& base = {})
    {
        Tarn::FragmentProgramKey key;
        key.supportIndirectCommandBuffers = indirect;
        return makeFrom<Tarn::HAL300::FragmentProgramVariant>(reply(fields, base), key, nullptr, nullptr);
    }
    Tarn::HAL300::VertexProgramVariant* vertex(const TKCTableFields& fields)
    {
        const TKCDeserializedReply& r = reply(fields);
        return makeFrom<Tarn::HAL300::VertexProgramVariant>(r, nullptr, Tarn::VsStateConfigGen3(r), false, nullptr,
                                                            false);
    }
    // The allocation word the placed header holds, as the disassembler reads it back.
    static std::string encodedHeader(const Tarn::ESLStateLoadEncoderGen2& e)
    {
        return Tarn::QuillDisassembler::disassemble(e.program().data() + e.ldshdrOffset(), e.program().size() - e.ldshdrOffset());
    }
    Tarn::RenderPipeline& pipeline()
    {
        pipelines.push_back(std::make_unique<Tarn::RenderPipeline>());
        return *pipelines.back();
    }

    std::vector<std::vector<uint8_t>> replies;
    std::vector<std::unique_ptr<TKCDeserializedReply>> parsed;
    std::vector<std::unique_ptr<Tarn::RenderPipeline>> pipelines;
    std::vector<std::unique_ptr<Tarn::ProgramVariant>> variants;
};

TEST_F(StageRuntimeUpdateTest, FragmentUpdateRaisesFiguresAndReencodesBothPrograms)
{
    auto* v = fragment(registers(10, 0, 40), true);
    ASSERT_TRUE(v->esl_state && v->esl_state->hasExecuteIndirectProgram());
    ASSERT_TRUE(v->esl_state->encoder.finished());
    const std::string before = encodedHeader(v->esl_state->encoder);
    v->fragment_isp_word = 0xFFFFFFFFull;

    RuntimeState s;
    s.max_temporary_register_count = 20;
    s.total_spill_buffer_bytes = 96;
    s.tls_alloc_size = 32;
    s.total_ipr_buffer_bytes = 12;
    s.global_binding_table_layout.global_binding_tgbuffers = 1u << 2;
    v->updateWithRuntimeState(s);

    EXPECT_EQ(v->loadShaderFigures.temporaryRegisterCount, 20u);
    EXPECT_EQ(v->loadShaderFigures.spillBufferBytes, 128u);
    EXPECT_EQ(v->loadShaderFigures.iprBufferBytes, 12u);
    // 128 bytes: 32 words in both halves; 12 bytes: 3 + 1 = 4.
    for (const Tarn::ESLStateLoadEncoderGen2* e : {&v->esl_state->encoder, v->esl_state->executeIndirect.encoder.get()})
        EXPECT_EQ(e->loadShader.registerAllocation.allocationWord, 0x0000000400200020ull);
    const std::string after = encodedHeader(v->esl_state->encoder);
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("allocationWord=0x400200020"), std::string::npos) << after;
    EXPECT_EQ(gatheredEntryWords(v->globalBindings.gatherer), std::vector<uint32_t>{186});
    // No side effects: the ISP word stays.
    EXPECT_EQ(v->fragment_isp_word.load(), 0xFFFFFFFFull);

    // Side effects clear Tagwritedisable (bit 21) alone; smaller figures lower nothing.
    RuntimeState smaller;
    smaller.has_side_effects = 1;
    v->updateWithRuntimeState(smaller);
    EXPECT_EQ(v->fragment_isp_word.load(), 0xFFDFFFFFull);
    EXPECT_EQ(v->esl_state->encoder.loadShader.registerAllocation.allocationWord, 0x0000000400200020ull);
}

TEST_F(StageRuntimeUpdateTest, VertexUpdatedBeforeFinalizeStartsWithTheLinkedFigures)
{
    // Buffer bind point 60: the pipeline finalises the variant after linking.
    TKCTableFields f = registers(4, 0, 8);
    addDirectBuffer(f, 60);
    auto* v = vertex(f);
    ASSERT_FALSE(v->finalized);
    RuntimeState s;
    s.total_spill_buffer_bytes = 400;  // 100 words
    s.global_binding_table_layout.global_binding_tgbuffers = 1;
    v->updateWithRuntimeState(s);
    v->finalize();
    ASSERT_TRUE(v->esl);
    EXPECT_EQ(v->esl->encoder.loadShader.registerAllocation.allocationWord, 0x0000000000640064ull);
    EXPECT_NE(encodedHeader(v->esl->encoder).find("allocationWord=0x640064"), std::string::npos);
    EXPECT_EQ(gatheredEntryWords(v->globalBindings.gatherer), std::vector<uint32_t>{0});  // the vertex stage leaves the word 0
}

TEST_F(StageRuntimeUpdateTest, ObjectMeshAndTileRules)
{
    RuntimeState s;
    s.global_binding_table_layout.global_binding_tgbuffers = 1u << 3;
    s.total_ipr_buffer_bytes = 40;  // 10 words + 1, kept even: 10
    auto* object = make<Tarn::HAL300::ObjectProgramVariant>(registers(1, 0), nullptr, false, false, nullptr);
    auto* mesh = make<Tarn::HAL300::MeshProgramVariant>(registers(1, 0), nullptr,
                                                        Tarn::VsStateConfigGen3(reply({})), false, nullptr);
    auto* tile = make<Tarn::HAL300::TileProgramVariant>(registers(1, 0), nullptr, nullptr, 0u);
    object->updateWithRuntimeState(s);
    object->updateWithRuntimeState(s);
    mesh->updateWithRuntimeState(s);
    tile->updateWithRuntimeState(s);
    EXPECT_EQ(gatheredEntryWords(object->globalBindings.gatherer), std::vector<uint32_t>{169});
    EXPECT_EQ(object->globalBindings.threadgroup_memory_indices.list(), (std::vector<uint32_t>{3}));  // listed once
    EXPECT_EQ(gatheredEntryWords(mesh->globalBindings.gatherer), std::vector<uint32_t>{166});
    EXPECT_EQ(mesh->globalBindings.threadgroup_memory_indices.count(), 0u);
    EXPECT_EQ(gatheredEntryWords(tile->globalBindings.gatherer), std::vector<uint32_t>{171});
    for (Tarn::ProgramVariantESLState* esl : {object->esl.get(), static_cast<Tarn::ProgramVariantESLState*>(mesh->esl.get()), static_cast<Tarn::ProgramVariantESLState*>(tile->esl.get())})
        EXPECT_EQ(esl->encoder.loadShader.registerAllocation.allocationWord, 0x0000000A00000000ull);
}

// A cached variant shared by pipelines created on several threads: every update lands, none is lost.
TEST_F(StageRuntimeUpdateTest, SharedVariantUpdatedFromTwoThreads)
{
    auto* v = fragment(registers(1, 0));
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 2; ++t)
        threads.emplace_back([v, t] {
            for (uint32_t i = 0; i < 200; ++i) {
                RuntimeState s;
                s.max_temporary_register_count = 2 * i + t;
                s.total_spill_buffer_bytes = 4 * (2 * i + t);
                s.global_binding_table_layout.global_binding_samplers = uint64_t{1} << (t * 32 + i % 32);
                s.has_side_effects = t;
                v->updateWithRuntimeState(s);
                (void)(v->fragment_isp_word.load() & Tarn::FragmentProgramVariant::kIspTagwritedisable);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(v->loadShaderFigures.temporaryRegisterCount, 399u);
    EXPECT_EQ(v->loadShaderFigures.spillBufferBytes, 4u * 399);
    EXPECT_EQ(v->globalBindings.masks[3], ~uint64_t{0});
    EXPECT_EQ(v->globalBindings.gatheredWords, 128u);
    EXPECT_EQ(v->esl_state->encoder.loadShader.registerAllocation.allocationWord, (uint64_t{399} << 16) | 399 | (uint64_t{0} << 32));
}

// One die of eight cores, spill sizing 1, P = 96: W = 1, K = N = 2, M = 2 x 107 + 58 = 272.
TEST_F(StageRuntimeUpdateTest, SpillParamsWorkedByHand)
{
    Tarn::Device& core = *device->_impl;
    {
        // Vertex: the linked stage's 4 module-data and 16 spill bytes beat the variant's 10 registers:
        // T = 32 x 20 = 640; I = 32 x 64 linked interface bytes = 2048 (the variant's own 7 interface
        // registers do not count). (640 + 17280) = 17920: 1 per 64K, 5 per 4K; I: 1 and 1. u64 = 2, u4 = 6,
        // d = 96 x 6 + 10 x 2 = 596.
        // [5] = (0 x 2 + 2 x 2 + 2 + 272 + 64) x 1 = 342 -> 344; [6] = ((596 - 96) x 2 + 272 + 2 + 64) = 1338 -> 1344.
        Tarn::RenderPipeline& rp = pipeline();
        ASSERT_TRUE(rp.setVertexVariant(vertex(registers(10, 7)), 1));
        Tarn::DynamicLoader::RuntimeState& s = rp.mainRuntimeState(Tarn::RenderPipeline::kVertexStage);
        s.max_temporary_register_count = 90;  // the linked register count is no byte figure: unused
        s.tls_alloc_size = 4;
        s.total_spill_buffer_bytes = 16;
        s.total_ipr_buffer_bytes = 64;
        rp.constructSpillParams(core);
        EXPECT_EQ(rp.vertexSpillParams, (std::array<uint32_t, 8>{1, 1, 0, 0, 0, 344, 1344, 596}));
        EXPECT_EQ(rp.fragmentSpillParams, (std::array<uint32_t, 6>{}));
    }
    {
        // Fragment with 3 scratch blocks: A = 16384 | 64 = 16448, B = 384 | 64 = 448. T = 1280 (+17280 =
        // 18560: 1 and 5), I = 0. u64 = 1, u4 = 5. [0] = 5 x 1 + 64 x 1 + 96 x 5 + 10 x 1 = 559; [3] = 5 + 1.
        TKCTableFields f = registers(40, 0);
        f.u32[Tarn::StageProgramField::kScratchBlockCount] = 3;
        Tarn::RenderPipeline& rp = pipeline();
        ASSERT_TRUE(rp.setFragmentVariant(fragment(f), 1, false));
        rp.constructSpillParams(core);
        EXPECT_EQ(rp.fragmentSpillParams, (std::array<uint32_t, 6>{559, 6, 1, 6, 1, 0}));
        EXPECT_EQ(rp.vertexSpillParams, (std::array<uint32_t, 8>{}));
    }
    {
        // Tile over a fragment stage: T = 3200 (+17280 = 20480: 1 and exactly 5); the linked 3200 interface
        // bytes: I = 102400, 2 per 64K, 25 per 4K. u64 = 3, u4 = 30.
        Tarn::RenderPipeline& rp = pipeline();
        ASSERT_TRUE(rp.setFragmentVariant(fragment(registers(40, 0)), 1, false));
        ASSERT_TRUE(rp.setTileVariant(fragment(registers(100, 0)), 1));
        rp.mainRuntimeState(Tarn::RenderPipeline::kTileStage).total_ipr_buffer_bytes = 3200;
        rp.constructSpillParams(core);
        EXPECT_EQ(rp.fragmentSpillParams, (std::array<uint32_t, 6>{2910, 990, 30, 0, 1, 2}));
    }
}

// The fragment variant's ISP bits go into raster words 1 and 4: bits 21, 22, 26 and Passtype 5 (bits 29-31)
// of the low half over word 1's initial 0x200 give 0xA4600200 (bit 21 cleared by side effects); the high
// half's 17 bits become word 4.
TEST_F(StageRuntimeUpdateTest, FinalizeCopiesTheFragmentIspBits)
{
    struct Case {
        bool sideEffects;
        uint32_t word1;
    };
    for (const Case c : {Case{false, 0xA4600200u}, Case{true, 0xA4400200u}}) {
        Tarn::RenderPipeline& rp = pipeline();
        auto* v = fragment(registers(1, 0));
        v->fragment_isp_word = (1ull << 21) | (1ull << 22) | (1ull << 26) | (5ull << 29) | (0x1ABCDull << 32);
        ASSERT_TRUE(rp.setFragmentVariant(v, 1, false));
        rp.mainRuntimeState(Tarn::RenderPipeline::kFragmentStage).has_side_effects = c.sideEffects;
        rp.finalize(*device->_impl, nullptr, static_cast<const KLNRenderPipelineDescriptor*>(nullptr));
        EXPECT_EQ(rp.rasterStateWords[1], c.word1) << c.sideEffects;
        EXPECT_EQ(rp.rasterStateWords[4], 0x1ABCDu);
        EXPECT_TRUE(rp.finalized);
    }
}

// A cloned pipeline is finalised without a descriptor: every stage still completes, and nothing that
// needs the descriptor (handles, visibility group, table slot, depth cap) happens.
TEST_F(StageRuntimeUpdateTest, FinalizeOnANullDescriptor)
{
    for (int form = 0; form < 2; ++form) {
        Tarn::RenderPipeline& rp = pipeline();
        auto* v = vertex(registers(1, 0));
        ASSERT_TRUE(rp.setVertexVariant(v, 1));
        rp.mainRuntimeState(Tarn::RenderPipeline::kVertexStage).total_spill_buffer_bytes = 40;
        if (form == 0) rp.finalize(*device->_impl, nullptr, static_cast<const KLNRenderPipelineDescriptor*>(nullptr));
        else rp.finalize(*device->_impl, nullptr, static_cast<const KLNTileRenderPipelineDescriptor*>(nullptr));
        EXPECT_TRUE(rp.finalized);
        ASSERT_TRUE(v->esl);
        EXPECT_EQ(v->loadShaderFigures.spillBufferBytes, 40u);
        EXPECT_FALSE(rp.hasExplicitVisibilityGroup);
        EXPECT_FALSE(rp.resourceIndexAllocation);
        EXPECT_EQ(rp.max_rqp_ray_payload_size_align.max_traversal_depth, 0xFFFFFFFFu);
        for (const auto& handles : rp.stageFunctionHandles) EXPECT_TRUE(handles.empty());
        // Spill sizing still runs: T = 32 + 17280 (1 per 64K, 5 per 4K), I = 0: d = 96 x 5 + 10 x 1.
        EXPECT_EQ(rp.vertexSpillParams[7], 490u);
    }
}

TEST_F(StageRuntimeUpdateTest, FinalizeExplicitVisibilityGroupDepthCapTelemetryAndRuntimeBuffers)
{
    struct Case {
        uint32_t group;
        uint32_t passtype;
        bool expectGroup;
        uint32_t flush, passtypeAfter;
        uint64_t depth;
        uint32_t cap;
    };
    // 0x2ABCD keeps its low 17 bits; Passtype 1 (word below 0x40000000) loses its low bit, 3 does not. A
    // traversal depth rounds up to a multiple of 8 (13 -> 16); depth 0 leaves the cap alone.
    const Case cases[] = {{0x2ABCD, 1, true, 0xABCD, 0, 5, 8},
                          {0x2ABCD, 3, true, 0xABCD, 3, 13, 16},
                          {0xFFFFFFFF, 1, false, 0, 1, 0, 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        Tarn::RenderPipeline& rp = pipeline();
        auto* v = vertex(registers(1, 0));
        v->bindsBinaryFunctions[1] = true;
        v->esl->stageBufferMask[0] |= uint64_t{1} << 60;
        ASSERT_TRUE(rp.setVertexVariant(v, 1));
        rp.mainRuntimeState(Tarn::RenderPipeline::kVertexStage).uses_dpg = 1;
        Tarn::setRasterStateField(rp.rasterStateWords, Tarn::RasterStateWordsLayout::Passtype, c.passtype);
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        d->setExplicitVisibilityGroupID(c.group);
        d->setMaxAccelerationStructureTraversalDepth(c.depth);
        device->_impl->_telemetry->usage[1] = 0;
        rp.finalize(*device->_impl, nullptr, d.get());
        EXPECT_EQ(rp.hasExplicitVisibilityGroup, c.expectGroup);
        EXPECT_EQ(rp.rasterStateWords[4], c.flush);
        EXPECT_EQ(rp.rasterStateWords[1] >> 29, c.passtypeAfter);
        EXPECT_EQ(rp.max_rqp_ray_payload_size_align.max_traversal_depth, c.cap);
        EXPECT_EQ(rp.max_frg_ray_payload_size_align.max_traversal_depth, c.cap);
        EXPECT_EQ(device->_impl->_telemetry->usage[1].load() & 0x402000u, 0x2000u);
        EXPECT_TRUE(rp.bindsRuntimeStateBuffers);
    }
}

class FinalizeHandlesTest : public StageRuntimeUpdateTest {
protected:
    std::shared_ptr<Tarn::HAL300::IntersectionPipelineSet> intersectionSet(uint32_t resourceIndex, uint32_t temporary = 10,
                                                                           uint32_t interface = 4)
    {
        IntersectionFields f;
        f.temporaryRegisters = temporary;
        f.interfaceRegisters = interface;
        intersectionReplies.push_back(intersectionReply(f));
        TKCDeserializedReply r;
        EXPECT_TRUE(r.deserialize(intersectionReplies.back().data(), intersectionReplies.back().size()));
        const Tarn::ProgramBindingRemap remap(r, static_cast<uint32_t>(Tarn::ProgramVariantType::Intersection), false);
        auto v = std::make_shared<Tarn::HAL300::IntersectionProgramVariant>(*device->_impl, r, remap, false, nullptr);
        v->finalize();
        Tarn::IntersectionProgramVariantSet variants;
        variants.value = Tarn::IntersectionProgramVariantSet::Variants({v});
        return std::make_shared<Tarn::HAL300::IntersectionPipelineSet>(variants, *device->_impl, 1, resourceIndex, false);
    }
    void TearDown() override
    {
        pipelines.clear();
        StageRuntimeUpdateTest::TearDown();
    }
    std::vector<std::vector<uint8_t>> intersectionReplies;
};

// Fragment stage handles: a visible function by its map offset, an intersection function by its set (type 1
// with the slot word of a set with a table element), a private intersection function taking a position, a
// binary intersection function the next position, a binary function through its library.
TEST_F(FinalizeHandlesTest, FunctionHandlesOfAStage)
{
    TKCCannedProgram program;
    program.link.visibleFunctions = {"vis"};
    program.link.visibleFunctionOffsets = {0x40};
    auto* v = fragment(registers(1, 0), false, program);
    Tarn::RenderPipeline& rp = pipeline();
    ASSERT_TRUE(rp.setFragmentVariant(v, 1, false));
    auto& sets = rp.intersection_pipeline_sets[Tarn::RenderPipeline::kFragmentStage];
    sets = {intersectionSet(0), intersectionSet(Tarn::kIntersectionNoElement), intersectionSet(Tarn::kIntersectionNoElement)};
    const uint32_t element = sets[0]->elementIndex();
    ASSERT_NE(element, 0u);

    auto vis = newFunction("vis", KLNFunctionTypeVisible);
    auto hit = newFunction("hit", KLNFunctionTypeIntersection);
    auto lost = newFunction("lost", KLNFunctionTypeVisible);
    auto hidden = newFunction("hidden", KLNFunctionTypeIntersection);
    auto binaryHit = newFunction("binaryHit", KLNFunctionTypeIntersection);
    binaryHit->setVendorPrivate(Ref<KLNObject>(TarnSorrelFamilyIntersectionProgram::create(0).get()));
    auto fromLibrary = newFunction("shade", KLNFunctionTypeVisible);
    auto library = Ref<TarnSorrelFamilyDynamicLibrary>::adopt(TarnSorrelFamilyDynamicLibrary::alloc());
    library->_impl = std::make_shared<Tarn::HAL300::DynamicLibrary>();
    library->_impl->linkInfo.exportedSymbols["shade"].offset = 0x80;
    fromLibrary->setVendorPrivate(Ref<KLNObject>(library.get()));
    auto linked = makeRef<KLNLinkedFunctions>();
    linked->setFunctions({vis, hit, lost});
    linked->setPrivateFunctions({hidden});
    linked->setBinaryFunctions({binaryHit, fromLibrary});
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setFragmentLinkedFunctions(linked);
    rp.finalize(*device->_impl, nullptr, d.get());

    const uint64_t code = v->code.allocation.gpuAddress;
    struct Case {
        const KLNFunction* function;
        bool present;
        uint32_t type;
        uint64_t value;
        KLNObject* dylib;
    };
    const Case cases[] = {
        {vis.get(), true, TarnSorrelFamilyFunctionHandle::kVisibleOffset, code + 0x40, nullptr},
        {hit.get(), true, TarnSorrelFamilyFunctionHandle::kIntersectionSlot, (element & 0x0FFFFFFFu) | 0x80000000u, nullptr},
        {lost.get(), false, 0, 0, nullptr},
        {binaryHit.get(), true, TarnSorrelFamilyFunctionHandle::kIntersectionIndex, 2, nullptr},  // after the private one
        {fromLibrary.get(), true, TarnSorrelFamilyFunctionHandle::kVisibleOffset, 0x80, library.get()},
    };
    const auto& handles = rp.stageFunctionHandles[Tarn::RenderPipeline::kFragmentStage];
    for (const Case& c : cases) {
        const auto it = handles.find(c.function);
        ASSERT_EQ(it != handles.end(), c.present) << c.function->name();
        if (it == handles.end()) continue;
        EXPECT_EQ(it->second->_impl.handleType, c.type) << c.function->name();
        EXPECT_EQ(it->second->_impl.value, c.value) << c.function->name();
        EXPECT_EQ(it->second->dylib(), c.dylib) << c.function->name();
    }
    EXPECT_EQ(rp.stageFunctionsByName[Tarn::RenderPipeline::kFragmentStage].size(), 3u);
    EXPECT_TRUE(rp.stageFunctionHandles[Tarn::RenderPipeline::kVertexStage].empty());
    for (const Ref<KLNFunction>& f : {binaryHit, fromLibrary}) f->setVendorPrivate(nullptr);
}

// Eight cores. The pipeline: T = 32 x 20 + 17280 = 17920 (1 per 64K, 5 per 4K), I = 32 x 16 words = 512
// (1, 1): linked = 8. Its variant: 32 x 10 + 17280 = 17600 (1, 5), 32 x 200 = 6400 (1, 2): own = 9.
// weighted = max(24 x 8 x (5 + 1) + 10 x 8 x (1 + 1), 8 x 9) = 1312.
TEST_F(FinalizeHandlesTest, IntersectionSpillNeedsWorkedByHand)
{
    Tarn::RenderPipeline& rp = pipeline();
    ASSERT_TRUE(rp.setVertexVariant(vertex(registers(1, 0)), 1));
    auto set = intersectionSet(Tarn::kIntersectionNoElement, 10, 200);
    set->pipelines[0].runtimeState.max_temporary_register_count = 20;
    set->pipelines[0].runtimeState.total_ipr_buffer_bytes = 64;
    rp.intersection_pipeline_sets[Tarn::RenderPipeline::kVertexStage] = {set};
    rp.finalize(*device->_impl, nullptr, static_cast<const KLNRenderPipelineDescriptor*>(nullptr));
    const auto& info = rp.intersectionSpillInfo[Tarn::RenderPipeline::kVertexStage];
    ASSERT_TRUE(info);
    EXPECT_EQ(info->c[7], 1312);
    EXPECT_EQ(info->c[9], 9);
    EXPECT_EQ(info->c[10], 8);
    EXPECT_EQ(info->c[0], 0);
    EXPECT_FALSE(rp.intersectionSpillInfo[Tarn::RenderPipeline::kFragmentStage]);
}

TEST_F(FinalizeHandlesTest, PipelineTableSlotHoldsTheIdentifier)
{
    Tarn::MempoolCore& pool = *device->_impl->_pipelineStatePool;
    const auto slotWord = [&](uint32_t index) {
        uint64_t word = 0;
        SysUnfairLockGuard g(pool.lock());
        if (const uint8_t* at = pool.slotAddressLocked(0, index)) std::memcpy(&word, at, 8);
        return word;
    };
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setSupportIndirectCommandBuffers(true);
    d->setResourceIndex(7);
    Tarn::RenderPipeline& rp = pipeline();
    rp.gpuUniqueIdentifier = 0x1000001234ull;
    rp.finalize(*device->_impl, nullptr, d.get());
    EXPECT_EQ(rp.resourceIndexAllocation.index(), 7u);
    EXPECT_EQ(slotWord(7), 0x1000001234ull);

    // A pool-chosen slot; finalising again takes a new one and gives the old one back.
    Tarn::RenderPipeline& other = pipeline();
    d->setResourceIndex(0);
    other.gpuUniqueIdentifier = 0x1000005678ull;
    other.finalize(*device->_impl, nullptr, d.get());
    const uint32_t first = other.resourceIndexAllocation.index();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(slotWord(first), 0x1000005678ull);
    const auto isFree = [&](uint32_t index) {
        for (const auto& i : pool.freeList().intervals())
            if (index >= i.start && index < i.start + i.count) return true;
        return false;
    };
    EXPECT_FALSE(isFree(first));
    other.finalize(*device->_impl, nullptr, d.get());
    EXPECT_NE(other.resourceIndexAllocation.index(), 0u);
    EXPECT_NE(other.resourceIndexAllocation.index(), first);
    EXPECT_TRUE(isFree(first));

    // Without indirect-command-buffer support no slot is taken.
    Tarn::RenderPipeline& plain = pipeline();
    plain.finalize(*device->_impl, nullptr, makeRef<KLNRenderPipelineDescriptor>().get());
    EXPECT_FALSE(plain.resourceIndexAllocation);
}

TEST_F(FinalizeHandlesTest, LabelledPipelineSignpost)
{
    std::vector<SysSignpost> seen;
    const auto setSignpostsEnabled = [](bool enabled) {
        SysNotifySetStateAndPost(kSysSignpostEnablementNotification, enabled ? 1 : 0);
        SysNotifyDrainForTesting();
    };
    setSignpostsEnabled(true);
    SysSignpostSetSinkForTesting([&](const SysSignpost& s) {
        if (s.name == std::string("RenderPipelineLabel")) seen.push_back(s);
    });
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setLabel("sky");
    auto api = Ref<TarnSorrelFamilyRenderPipeline>::adopt(TarnSorrelFamilyRenderPipeline::alloc());
    api->initWithDevice_pipelineStateDescriptor(device.get(), d.get());
    auto* v = vertex(registers(1, 0));
    ASSERT_TRUE(api->_impl.setVertexVariant(v, 1));
    api->_impl.finalize(*device->_impl, api.get(), d.get());
    // Unlabelled: nothing.
    auto unlabelled = Ref<TarnSorrelFamilyRenderPipeline>::adopt(TarnSorrelFamilyRenderPipeline::alloc());
    unlabelled->initWithDevice_pipelineStateDescriptor(device.get(), nullptr);
    unlabelled->_impl.finalize(*device->_impl, unlabelled.get(), static_cast<const KLNRenderPipelineDescriptor*>(nullptr));
    SysSignpostSetSinkForTesting(nullptr);
    setSignpostsEnabled(false);
    ASSERT_EQ(seen.size(), 1u);
    const std::string sep = " \t\t\t\t\t\t\t\t  ";
    const std::string absentUnique = "4294967295";
    const std::string expected = "Label=sky" + sep + "VertexID=" + std::to_string(v->functionId) + sep + "FragmentID=4294967295" + sep + "TileID=4294967295" +
                                 sep + "MeshID=4294967295" + sep + "ObjectID=4294967295" + sep + "VertexUniqueID=" +
                                 std::to_string(v->uniqueId) + sep + "FragmentUniqueID=" + absentUnique + sep +
                                 "TileUniqueID=" + absentUnique + sep + "MeshUniqueID=" + absentUnique + sep +
                                 "ObjectUniqueID=" + absentUnique + sep + "VertexRequestHash=" + v->requestHash + sep +
                                 "FragmentRequestHash=" + sep + "TileRequestHash=" + sep + "MeshRequestHash=" + sep +
                                 "ObjectRequestHash= ";
    EXPECT_EQ(seen[0].message, expected);
    api->_impl.vertex_variant = nullptr;
}

// Raster words 2 and 3 carry the fragment's raster code in bits 22-23; codes 1 and 2 become 0 on a device
// that restricts them once word 2 is at least 0x10000000. Word 7 bits 12 and 13 are the two raster flags.
TEST_F(StageRuntimeUpdateTest, FragmentRasterCodeAndFlags)
{
    struct Case {
        const char* name;
        uint8_t code;
        bool restrict;
        uint32_t word2Before;
        uint32_t word2After;
    };
    const Case cases[] = {
        {"code 1 unrestricted", 1, false, 0x17200000, 0x17600000},
        {"code 1 restricted, word 2 high", 1, true, 0x17200000, 0x17200000},
        {"code 2 restricted, word 2 low", 2, true, 0x07200000, 0x07A00000},
        {"code 2 restricted at the bound", 2, true, 0x10000000, 0x10000000},
        {"code 3 is never restricted", 3, true, 0x17200000, 0x17E00000},
        // The test reads the whole code: 5 and 6 are not 1 or 2 and keep their low two bits (1 and 2).
        {"code 5 restricted keeps 1", 5, true, 0x17200000, 0x17600000},
        {"code 6 restricted keeps 2", 6, true, 0x17200000, 0x17A00000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TKCTableFields f = registers(1, 0);
        f.u32[Tarn::StageProgramField::kFragmentRasterFlags] = 3;
        auto* v = fragment(f);
        v->pass_code = c.code;
        Tarn::RenderPipeline& rp = pipeline();
        rp.rasterStateWords[2] = rp.rasterStateWords[3] = c.word2Before;
        ASSERT_TRUE(rp.setFragmentVariant(v, 1, c.restrict));
        EXPECT_EQ(rp.rasterStateWords[2], c.word2After);
        EXPECT_EQ(rp.rasterStateWords[3], c.word2After);
        EXPECT_EQ(rp.rasterStateWords[7], 0x3080u);
    }
}

TEST(MeshPrimitiveCode, ByOutputKind)
{
    const uint32_t expected[] = {1, 2, 0, 3, 0, 0};
    for (uint32_t kind = 0; kind < 6; ++kind) EXPECT_EQ(Tarn::meshPrimitiveCodeForOutputKind(kind), expected[kind]) << kind;
    EXPECT_EQ(Tarn::meshPrimitiveCodeForOutputKind(0xFFFFFFFFu), 0u);
}

// Resident allocations: the vertex and fragment variants' blocks share heap chunks, so a chunk both use is
// one entry with a bit in both masks; the vertex-state record (in the indirect-command-buffer code heap)
// is the vertex stage's alone. A full list fails the setter with the creation error.
TEST_F(StageRuntimeUpdateTest, ResidentAllocationsAreSharedAcrossStages)
{
    auto* v = vertex(registers(1, 0));
    auto* f = fragment(registers(1, 0));
    Tarn::RenderPipeline& rp = pipeline();
    ASSERT_TRUE(rp.setVertexVariant(v, 1));
    ASSERT_TRUE(rp.setFragmentVariant(f, 1, false));
    const auto entryOf = [&](const GantryKilnResource* resource) {
        const uint64_t identity = Tarn::RenderPipelineResource::of(resource).resourceId;
        for (uint32_t i = 0; i < rp.resource_count; ++i)
            if (rp.resource_info[i].resourceId == identity) return static_cast<int>(i);
        return -1;
    };
    for (uint32_t i = 0; i < rp.resource_count; ++i)
        for (uint32_t j = 0; j < i; ++j) EXPECT_NE(rp.resource_info[i].resourceId, rp.resource_info[j].resourceId);
    const int code = entryOf(f->text_resource);
    ASSERT_GE(code, 0);
    EXPECT_EQ(entryOf(v->text_resource), code);
    EXPECT_TRUE((rp.vertexResidencyMask >> code) & 1);
    EXPECT_TRUE((rp.fragmentResidencyMask >> code) & 1);
    const int record = entryOf(v->vs_state_resource);
    ASSERT_GE(record, 0);
    EXPECT_TRUE((rp.vertexResidencyMask >> record) & 1);
    EXPECT_FALSE((rp.fragmentResidencyMask >> record) & 1);
    EXPECT_EQ(rp.resource_info[record].gpuAddress, v->vs_state_resource->_res.gpuAddress);
    EXPECT_EQ(rp.objectResidencyMask | rp.meshResidencyMask, 0u);

    // 26 entries of other allocations: the fragment stage's first new allocation does not fit.
    Tarn::RenderPipeline& full = pipeline();
    full.resource_count = Tarn::RenderPipeline::kMaxResources;
    for (uint32_t i = 0; i < full.resource_count; ++i) full.resource_info[i] = {nullptr, 64, 0xFF00000000000000ull + i};
    std::string message;
    EXPECT_FALSE(full.setFragmentVariant(fragment(registers(1, 0)), 1, false, &message));
    EXPECT_EQ(message, "Internal error during render pipeline creation");
    EXPECT_EQ(full.resource_count, Tarn::RenderPipeline::kMaxResources);
}

// SCS config tables: a stage whose variant uses driver slot 65 gets an 8-byte block holding its runtime
// state's SCS layout word (0x60000000 for a fresh payload record); a later finalize without the slot keeps
// the table. Indirect-command-buffer pipelines take the block from the indirect-command-buffer generic heap.
TEST_F(StageRuntimeUpdateTest, ScsConfigTablesFollowDriverSlot65)
{
    for (const bool indirect : {false, true}) {
        SCOPED_TRACE(indirect);
        auto* v = vertex(registers(1, 0));
        v->esl->stageBufferMask[1] |= 2;  // slot 65
        Tarn::RenderPipeline& rp = pipeline();
        rp.supports_indirect_command_buffers = indirect;
        ASSERT_TRUE(rp.setVertexVariant(v, 1));
        rp.createScsPerShaderConfigTables(*device->_impl);
        EXPECT_EQ(rp.scsStageMask, 1u);
        const std::shared_ptr<Tarn::HeapBuffer> table = rp.scsConfigTables[Tarn::RenderPipeline::kVertexStage];
        ASSERT_TRUE(table && table->cpuAddress());
        EXPECT_EQ(table->fromGenericHeap(), !indirect);
        uint64_t word = 0;
        std::memcpy(&word, table->cpuAddress(), 8);
        EXPECT_EQ(word, 0x60000000ull);
        for (size_t s = 1; s < Tarn::RenderPipeline::kStageCount; ++s) EXPECT_FALSE(rp.scsConfigTables[s]) << s;

        v->esl->stageBufferMask[1] = 0;
        rp.createScsPerShaderConfigTables(*device->_impl);
        EXPECT_EQ(rp.scsStageMask, 0u);
        EXPECT_EQ(rp.scsConfigTables[Tarn::RenderPipeline::kVertexStage], table);
    }
}

// An indirect-capable pipeline places its 440-byte record in the indirect-command-buffer code heap at
// finalize: its identifier is the record's address plus 2^36 and goes into its pipeline-table slot; the
// record holds raster word 7; the device's vertex spill configuration rises to the pipeline's vertex spill
// parameters (kind 1, words 0-6 and word 8). Destroying the pipeline returns the record.
TEST_F(StageRuntimeUpdateTest, IndirectPipelineRecordIsPlacedAndPublished)
{
    Tarn::Device& core = *device->_impl;
    ASSERT_TRUE(core._vertexSpillInfo);
    core._vertexSpillInfo->config = {};
    auto* v = vertex(registers(1, 0));
    Tarn::RenderPipeline& rp = pipeline();
    rp.supports_indirect_command_buffers = true;
    ASSERT_TRUE(rp.setVertexVariant(v, 1));
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setSupportIndirectCommandBuffers(true);
    rp.finalize(core, nullptr, d.get());
    const Tarn::Heap<true>::Allocation& block = rp.indirectRecordAllocation.allocation;
    ASSERT_TRUE(block.cpuAddress);
    EXPECT_EQ(block.heap, &core._heaps->icbCode());
    EXPECT_EQ(rp.gpuUniqueIdentifier, block.gpuAddress + 0x1000000000ull);
    uint32_t word7 = 0;
    std::memcpy(&word7, static_cast<const uint8_t*>(block.cpuAddress) + 104, 4);
    EXPECT_EQ(word7, 0x80u);
    const uint8_t flags = static_cast<const uint8_t*>(block.cpuAddress)[268];
    EXPECT_EQ(flags & 1, 1);  // rasterization on
    Tarn::MempoolCore& pool = *core._pipelineStatePool;
    uint64_t slot = 0;
    {
        SysUnfairLockGuard g(pool.lock());
        if (const uint8_t* at = pool.slotAddressLocked(0, rp.resourceIndexAllocation.index())) std::memcpy(&slot, at, 8);
    }
    EXPECT_EQ(slot, rp.gpuUniqueIdentifier);
    // T = 32 + 17280 (1 per 64K, 5 per 4K), I = 0: d = 96 x 5 + 10 x 1 = 490.
    EXPECT_EQ(rp.vertexSpillParams[7], 490u);
    EXPECT_EQ(core._vertexSpillInfo->stage, 1u);
    EXPECT_EQ(core._vertexSpillInfo->config.c[8], 490);
    EXPECT_EQ(core._vertexSpillInfo->config.c[0], static_cast<int32_t>(rp.vertexSpillParams[0]));
    EXPECT_EQ(core._vertexSpillInfo->config.c[7], 0);

    rp.destroy();
    EXPECT_FALSE(rp.indirectRecordAllocation.allocation);

    // Without indirect support: no record, identifier 0.
    Tarn::RenderPipeline& plain = pipeline();
    ASSERT_TRUE(plain.setVertexVariant(vertex(registers(1, 0)), 1));
    plain.finalize(core, nullptr, makeRef<KLNRenderPipelineDescriptor>().get());
    EXPECT_FALSE(plain.indirectRecordAllocation.allocation);
    EXPECT_EQ(plain.gpuUniqueIdentifier, 0u);
}

// Program address tables list the fragment stage first, then the vertex stage, each with its code range
// and unique identifier.
TEST_F(StageRuntimeUpdateTest, ProgramAddressTablesFragmentFirst)
{
    auto* v = vertex(registers(1, 0));
    auto* f = fragment(registers(1, 0));
    Tarn::RenderPipeline& rp = pipeline();
    ASSERT_TRUE(rp.setVertexVariant(v, 1));
    ASSERT_TRUE(rp.setFragmentVariant(f, 1, false));
    KLNProgramAddressTableMappedBinaries array;
    rp.appendProgramAddressTables(array);
    ASSERT_EQ(array.size(), 2u);
    EXPECT_EQ(array[0]->type(), "fragment");
    EXPECT_EQ(array[0]->mappedAddress(), f->code_address);
    EXPECT_EQ(array[0]->mappedSize(), 256u);
    EXPECT_EQ(array[0]->binaryUniqueId(), f->uniqueId);
    EXPECT_EQ(array[1]->type(), "vertex");
    EXPECT_EQ(array[1]->mappedAddress(), v->code_address);
    EXPECT_NE(f->uniqueId, v->uniqueId);
}

// Binding an intersection stage's resources enters its set's state-load data and its variants' unique
// resources with usage 0x80; the stage programs' own allocations are not entered.
TEST_F(FinalizeHandlesTest, BindResourcesEntersIntersectionAllocations)
{
    auto* f = fragment(registers(1, 0));
    Tarn::RenderPipeline& rp = pipeline();
    ASSERT_TRUE(rp.setFragmentVariant(f, 1, false));
    const auto set = intersectionSet(Tarn::kIntersectionNoElement);
    const GantryKilnResource* data = set->getEslResourceInfo();
    ASSERT_TRUE(data);
    rp.intersection_pipeline_sets[Tarn::RenderPipeline::kFragmentStage] = {set};
    GantryResourceList list;
    rp.bindResources(&list, nullptr);
    ASSERT_FALSE(list.entries.empty());
    for (const GantryResourceListEntry& e : list.entries) EXPECT_EQ(e.flags, 0x80u);
    const auto listed = [&](const GantryKilnResource* r) { return list.byKernelId.count(r->_res.kernelId) != 0; };
    EXPECT_TRUE(listed(data));
    EXPECT_TRUE(listed(set->pipelines[0].variant->eslState.resources[2]));
}

// Each stage's sets are entered wherever they stand, the stages before and after them empty; a pipeline
// without sets enters nothing.
TEST_F(FinalizeHandlesTest, BindResourcesEntersTheSetsOfEveryStage)
{
    using P = Tarn::RenderPipeline;
    struct Case {
        const char* name;
        std::vector<P::Stage> stages;
    };
    const Case cases[] = {
        {"none", {}},
        {"vertex", {P::kVertexStage}},
        {"tile", {P::kTileStage}},
        {"mesh (the last)", {P::kMeshStage}},
        {"object and mesh", {P::kObjectStage, P::kMeshStage}},
        {"vertex and fragment", {P::kVertexStage, P::kFragmentStage}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tarn::RenderPipeline rp;
        std::vector<const GantryKilnResource*> blocks;
        for (P::Stage stage : c.stages) {
            const auto set = intersectionSet(Tarn::kIntersectionNoElement);
            blocks.push_back(set->getEslResourceInfo());
            ASSERT_TRUE(blocks.back());
            rp.intersection_pipeline_sets[stage] = {nullptr, set};
        }
        GantryResourceList list;
        rp.bindResources(&list, nullptr);
        EXPECT_EQ(list.entries.empty(), c.stages.empty());
        for (const GantryKilnResource* block : blocks) {
            ASSERT_TRUE(list.byKernelId.count(block->_res.kernelId));
            EXPECT_EQ(list.entries[list.byKernelId.at(block->_res.kernelId)].flags, 0x80u);
        }
    }
}

// A pipeline that owns its variants deletes them when destroyed (the sanitizer reports a leak otherwise);
// one that does not leaves them alive.
TEST_F(StageRuntimeUpdateTest, DestroyDeletesOnlyOwnedVariants)
{
    auto* kept = fragment(registers(1, 0));
    {
        Tarn::RenderPipeline rp;
        ASSERT_TRUE(rp.setFragmentVariant(kept, 1, false));
    }
    EXPECT_EQ(kept->registerCounts[0], 1u);
    const TKCDeserializedReply& r = reply(registers(1, 0));
    auto* owned = new Tarn::HAL300::FragmentProgramVariant(*device->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false),
                                                         Tarn::FragmentProgramKey{}, nullptr, nullptr);
    Tarn::RenderPipeline rp;
    ASSERT_TRUE(rp.setFragmentVariant(owned, 1, false));
    rp.ownsVariants = true;
    rp.destroy();
    EXPECT_EQ(rp.fragment_variant, nullptr);
    EXPECT_FALSE(rp.ownsVariants);
}

// The fragment side's scratch terms: A = max(128 h, 16384) | 64 and B = 128 h | 64 (both 0 without scratch
// blocks). T = 1280 + 17280 gives 1 and 5 pages, I = 0: u64 = 1, u4 = 5, so f0 = 5 B/64K + 64 B/4K + 490.
TEST(FragmentSpillParams, ScratchBlockTerms)
{
    struct Case {
        uint32_t h;
        uint32_t f0, f3;
    };
    // h = 1: A = 16448 (5 + 1 pages), B = 192 (1 and 1); h = 200: A = B = 25664 (7 and 1 pages).
    const Case cases[] = {{0, 490, 0}, {1, 559, 6}, {200, 943, 8}};
    for (const Case& c : cases) {
        const Tarn::SpillParamsFragment f = Tarn::computeFragmentSpillParams(1280, 0, c.h);
        EXPECT_EQ(f[0], c.f0) << c.h;
        EXPECT_EQ(f[3], c.f3) << c.h;
        EXPECT_EQ(f[1], 6u) << c.h;
    }
}

// The fragment merge into the indirect fragment configuration, by hand with Q1 = Q2 = 8, Q3 = 914, P = 96,
// W = 1 and f = {200, 100, 3, 4, 5, 6}: sizeA = (4 x 8 + 7 x 8 + 5 + 914 + 6 + 64) = 1077 -> 1080; sizeB =
// (104 x 8 + 5 + 914 + 6 + 64) = 1821 -> 1824. Words only rise: a larger word 5 stays.
TEST_F(StageRuntimeUpdateTest, IndirectFragmentSpillConfigByHand)
{
    Tarn::SpillInfoGen4 config(*device->_impl, nullptr);
    config.X = 8;
    config.Y = 8;
    config.Kc = 914;
    config.P = 96;
    config.D = 1;
    config.config.c[5] = 5000;
    Tarn::raiseIndirectFragmentSpillConfig(config, {200, 100, 3, 4, 5, 6});
    EXPECT_EQ(config.stage, 2u);
    const int32_t* c = config.config.c;
    EXPECT_EQ(c[0], 5);
    EXPECT_EQ(c[1], 6);
    EXPECT_EQ(c[5], 5000);
    EXPECT_EQ(c[6], 1824);
    EXPECT_EQ(c[8], 200);
    config.config.c[5] = 0;
    Tarn::raiseIndirectFragmentSpillConfig(config, {200, 100, 3, 4, 5, 6});
    EXPECT_EQ(config.config.c[5], 1080);
}

// Indirect-capable pipelines finalised on several threads at once each place their own record and raise
// the device's shared spill configuration to the largest need (run under the thread sanitizer too).
TEST_F(StageRuntimeUpdateTest, IndirectPipelinesFinalizedConcurrently)
{
    Tarn::Device& core = *device->_impl;
    core._vertexSpillInfo->config = {};
    constexpr int kThreads = 4;
    std::vector<Tarn::RenderPipeline*> made;
    for (int i = 0; i < kThreads; ++i) {
        Tarn::RenderPipeline& rp = pipeline();
        rp.supports_indirect_command_buffers = true;
        // 1 + 100 i temporaries: the last pipeline's vertex spill word 7 is the largest.
        ASSERT_TRUE(rp.setVertexVariant(vertex(registers(1 + 100 * static_cast<uint32_t>(i), 0)), 1));
        made.push_back(&rp);
    }
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setSupportIndirectCommandBuffers(true);
    std::vector<std::thread> threads;
    for (Tarn::RenderPipeline* rp : made) threads.emplace_back([&, rp] { rp->finalize(core, nullptr, d.get()); });
    for (std::thread& t : threads) t.join();
    std::set<uint64_t> identifiers;
    for (const Tarn::RenderPipeline* rp : made) {
        EXPECT_NE(rp->gpuUniqueIdentifier, 0u);
        identifiers.insert(rp->gpuUniqueIdentifier);
    }
    EXPECT_EQ(identifiers.size(), made.size());
    EXPECT_EQ(core._vertexSpillInfo->config.c[8], static_cast<int32_t>(made.back()->vertexSpillParams[7]));
}

}  // namespace
}  // namespace TarnTest

namespace TarnTest {
namespace {

uint32_t recordWord(const Tarn::IndirectPipelineRecord& r, size_t offset)
{
    uint32_t v = 0;
    std::memcpy(&v, r.bytes + offset, 4);
    return v;
}

// An indirect pipeline record takes its stage words from the variants: the vertex variant's output-state
// word (the value direct draws split into words 1 and 4 of the vertex output block, with the fragment
// variant's raster bits 16 and 21-23 beside its low half), the vertex stage record of the variant's
// indirect program for the rasterization mode (W0 without bit 5, W1, W2 in its program-address form, 0, W4,
// W5), and the fragment state record of the fragment variant's indirect program with the varying table's
// address (F0, F1 under the address's bits 32-47, F2 under its bits 2-31, F3, F4's low 22 bits, 0, F6).
TEST_F(StageRuntimeUpdateTest, IndirectRecordStageWordsFromTheVariants)
{
    const TKCDeserializedReply& r = reply(registers(4, 0));
    auto* v = makeFrom<Tarn::HAL300::VertexProgramVariant>(r, nullptr, Tarn::VsStateConfigGen3(r), true, nullptr, false);
    auto* f = fragment(registers(4, 0), true);
    ASSERT_TRUE(v->esl && f->esl_state);
    v->vs_state_word = 0x123456789ABCDEF0ull;
    f->fragment_control_word = 0x00FF00FFu;
    v->esl->executeIndirectVertexRecords[0] = {0x000000A0u, 0xB1u, 0xB2u, 0xB3u, 0xB4u, 0xB5u, 0xB6u};
    v->esl->executeIndirectVertexRecords[1] = {0x00000021u, 0x22u, 0xFFFFFFFFu, 0x24u, 0x25u, 0x26u, 0x27u};
    f->esl_state->executeIndirectRecord = {0xF0u, 0xABCD1234u, 0xFFFFFFFFu, 0xF3u, 0xFFFFFFFFu, 0xF5u, 0xF6u};
    Tarn::RenderPipeline& rp = pipeline();
    ASSERT_TRUE(rp.setVertexVariant(v, 1));
    ASSERT_TRUE(rp.setFragmentVariant(f, 1, false));
    const Tarn::ProgramVaryingTable* table = f->esl_state->varyingTable.get();
    const uint64_t V = table ? table->vitAddress[0] : 0;

    Tarn::IndirectPipelineRecord record;
    ASSERT_TRUE(Tarn::encodeIndirectPipelineRecord(Tarn::indirectPipelineRecordInputs(rp), record));
    // 0x9ABCDEF0 & 0x0F1C00FF = 0x0A1C00F0, with 0x00FF00FF & 0x00E10000.
    EXPECT_EQ(recordWord(record, 88), 0x0AFD00F0u);
    EXPECT_EQ(recordWord(record, 112), 0x12345678u);
    // Rasterization on: the second record.
    EXPECT_EQ(recordWord(record, 144), 0x01u);
    EXPECT_EQ(recordWord(record, 148), 0x22u);
    EXPECT_EQ(recordWord(record, 152), 0x003FFFFFu);
    EXPECT_EQ(recordWord(record, 156), 0u);
    EXPECT_EQ(recordWord(record, 160), 0x25u);
    EXPECT_EQ(recordWord(record, 164), 0x26u);
    EXPECT_EQ(recordWord(record, 220), 0xF0u);
    EXPECT_EQ(recordWord(record, 224), 0xABCD0000u | static_cast<uint32_t>((V >> 32) & 0xFFFF));
    EXPECT_EQ(recordWord(record, 228), 0x3u | static_cast<uint32_t>(V & 0xFFFFFFFCu));
    EXPECT_EQ(recordWord(record, 232), 0xF3u);
    EXPECT_EQ(recordWord(record, 236), 0x003FFFFFu);
    EXPECT_EQ(recordWord(record, 240), 0u);
    EXPECT_EQ(recordWord(record, 244), 0xF6u);

    // Rasterization off: the first record, no fragment words and no fragment raster bits.
    rp.rasterStateWords[7] |= 1u << 17;
    ASSERT_TRUE(Tarn::encodeIndirectPipelineRecord(Tarn::indirectPipelineRecordInputs(rp), record));
    EXPECT_EQ(recordWord(record, 88), 0x0A1C00F0u);
    EXPECT_EQ(recordWord(record, 144), 0x80u);
    EXPECT_EQ(recordWord(record, 148), 0xB1u);
    EXPECT_EQ(recordWord(record, 152), 0xB6u);
    EXPECT_EQ(recordWord(record, 160), 0xB4u);
    EXPECT_EQ(recordWord(record, 164), 0xB5u);
    EXPECT_EQ(recordWord(record, 220), 0u);
    EXPECT_EQ(recordWord(record, 244), 0u);
}

}  // namespace
}  // namespace TarnTest
