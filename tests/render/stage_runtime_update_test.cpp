// Stage variants growing with a linking pipeline's runtime state (global-binding table words, load-shader
// figures and the re-encoded header, the fragment ISP bit, shared variants updated from several threads)
// and the render pipeline's spill sizing, all worked out by hand.
#include <gtest/gtest.h>

#include <thread>

#include "isa/quill_disassembler.h"
#include "programs/stage_runtime_update.h"
#include "programs/tile_program_variant.h"
#include "programs/user_program_variants.h"
#include "render/tarn_render_pipeline.h"
#include "tests/compiler/user_stage_test_support.h"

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
        table.rebuild(c.rule);
        std::vector<uint32_t> expected = common;
        expected.push_back(c.first);
        expected.push_back(c.second);
        EXPECT_EQ(table.max, 9u);
        EXPECT_EQ(table.bufferWords, 10u);
        EXPECT_EQ(table.gatheredWords, 8u);
        EXPECT_EQ(table.entries, expected) << int(c.rule);
        EXPECT_EQ(table.threadgroupMemoryIndices, c.recorded) << int(c.rule);
    }
    GlobalBindingTable empty;
    empty.rebuild(ThreadgroupBindingRule::Fragment);
    EXPECT_EQ(empty.bufferWords, 0u);
    EXPECT_TRUE(empty.entries.empty());
}

TEST(GlobalBindingTable, RecordedIndicesStopAt35)
{
    GlobalBindingTable table;
    RuntimeState::GlobalBindingTableLayout layout;
    layout.global_binding_tgbuffers = 0xFF;  // eight arguments per rebuild
    table.merge(layout);
    for (int i = 0; i < 5; ++i) table.rebuild(ThreadgroupBindingRule::Object);
    EXPECT_EQ(table.threadgroupMemoryIndices.size(), GlobalBindingTable::kMaxThreadgroupMemoryIndices);
    EXPECT_EQ(table.threadgroupMemoryIndices.back(), 2u);  // 35 = 4 x 8 + 3: the fifth pass stops after 2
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
    const TKCDeserializedReply& reply(const TKCTableFields& fields)
    {
        TKCCannedProgram p{.code = std::vector<uint8_t>(16, 3)};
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
        const TKCDeserializedReply& r = reply(fields);
        auto v = std::make_unique<V>(*device->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false), args...);
        V* raw = v.get();
        variants.push_back(std::move(v));
        return raw;
    }
    Tarn::HAL300::FragmentProgramVariant* fragment(const TKCTableFields& fields, bool indirect = false)
    {
        Tarn::FragmentProgramKey key;
        key.supportIndirectCommandBuffers = indirect;
        return make<Tarn::HAL300::FragmentProgramVariant>(fields, key, nullptr, nullptr);
    }
    Tarn::HAL300::VertexProgramVariant* vertex(const TKCTableFields& fields)
    {
        const TKCDeserializedReply& r = reply(fields);
        return make<Tarn::HAL300::VertexProgramVariant>(fields, nullptr, Tarn::VsStateConfigGen3(r), false, nullptr,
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
    ASSERT_TRUE(v->esl && v->executeIndirectESL);
    ASSERT_TRUE(v->esl->encoder.finished());
    const std::string before = encodedHeader(v->esl->encoder);
    v->fragmentIspWord = 0xFFFFFFFFull;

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
    for (const Tarn::ProgramVariantESLState* esl : {v->esl.get(), v->executeIndirectESL.get()})
        EXPECT_EQ(esl->encoder.loadShader.registerAllocation.allocationWord, 0x0000000400200020ull);
    const std::string after = encodedHeader(v->esl->encoder);
    EXPECT_NE(after, before);
    EXPECT_NE(after.find("allocationWord=0x400200020"), std::string::npos) << after;
    EXPECT_EQ(v->globalBindings.entries, std::vector<uint32_t>{186});
    // No side effects: the ISP word stays.
    EXPECT_EQ(v->fragmentIspWord.load(), 0xFFFFFFFFull);

    // Side effects clear Tagwritedisable (bit 21) alone; smaller figures lower nothing.
    RuntimeState smaller;
    smaller.has_side_effects = 1;
    v->updateWithRuntimeState(smaller);
    EXPECT_EQ(v->fragmentIspWord.load(), 0xFFDFFFFFull);
    EXPECT_EQ(v->esl->encoder.loadShader.registerAllocation.allocationWord, 0x0000000400200020ull);
}

TEST_F(StageRuntimeUpdateTest, VertexUpdatedBeforeFinalizeStartsWithTheLinkedFigures)
{
    auto* v = vertex(registers(4, 0, 8));
    ASSERT_FALSE(v->esl);
    RuntimeState s;
    s.total_spill_buffer_bytes = 400;  // 100 words
    s.global_binding_table_layout.global_binding_tgbuffers = 1;
    v->updateWithRuntimeState(s);
    v->finalize();
    ASSERT_TRUE(v->esl);
    EXPECT_EQ(v->esl->encoder.loadShader.registerAllocation.allocationWord, 0x0000000000640064ull);
    EXPECT_NE(encodedHeader(v->esl->encoder).find("allocationWord=0x640064"), std::string::npos);
    EXPECT_EQ(v->globalBindings.entries, std::vector<uint32_t>{0});  // the vertex stage leaves the word 0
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
    EXPECT_EQ(object->globalBindings.entries, std::vector<uint32_t>{169});
    EXPECT_EQ(object->globalBindings.threadgroupMemoryIndices, (std::vector<uint32_t>{3, 3}));  // once per update
    EXPECT_EQ(mesh->globalBindings.entries, std::vector<uint32_t>{166});
    EXPECT_TRUE(mesh->globalBindings.threadgroupMemoryIndices.empty());
    EXPECT_EQ(tile->globalBindings.entries, std::vector<uint32_t>{171});
    for (Tarn::ProgramVariantESLState* esl : {object->esl.get(), mesh->esl.get(), static_cast<Tarn::ProgramVariantESLState*>(tile->esl.get())})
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
                (void)(v->fragmentIspWord.load() & Tarn::FragmentProgramVariant::kIspTagwritedisable);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(v->loadShaderFigures.temporaryRegisterCount, 399u);
    EXPECT_EQ(v->loadShaderFigures.spillBufferBytes, 4u * 399);
    EXPECT_EQ(v->globalBindings.masks[3], ~uint64_t{0});
    EXPECT_EQ(v->globalBindings.gatheredWords, 128u);
    EXPECT_EQ(v->esl->encoder.loadShader.registerAllocation.allocationWord, (uint64_t{399} << 16) | 399 | (uint64_t{0} << 32));
}

// One die of eight cores, spill sizing 1, P = 96: W = 1, K = N = 2, M = 2 x 107 + 58 = 272.
TEST_F(StageRuntimeUpdateTest, SpillParamsWorkedByHand)
{
    Tarn::Device& core = *device->_impl;
    {
        // Vertex: T = 32 x max(20, 10) = 640, I = 32 x 64 = 2048. (640 + 17280) = 17920: 1 per 64K, 5 per
        // 4K; I: 1 and 1. u64 = 2, u4 = 6, d = 96 x 6 + 10 x 2 = 596.
        // [5] = (0 x 2 + 2 x 2 + 2 + 272 + 64) x 1 = 342 -> 344; [6] = ((596 - 96) x 2 + 272 + 2 + 64) = 1338 -> 1344.
        Tarn::RenderPipeline& rp = pipeline();
        ASSERT_TRUE(rp.setVertexVariant(vertex(registers(10, 64)), 1));
        rp.mainRuntimeState(Tarn::RenderPipeline::kVertexStage).max_temporary_register_count = 20;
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
        // Tile over a fragment stage: T = 3200 (+17280 = 20480: 1 and exactly 5); the linked 12800 interface
        // bytes (3200 words) beat the variant's 0: I = 102400, 2 per 64K, 25 per 4K. u64 = 3, u4 = 30.
        Tarn::RenderPipeline& rp = pipeline();
        ASSERT_TRUE(rp.setFragmentVariant(fragment(registers(40, 0)), 1, false));
        ASSERT_TRUE(rp.setTileVariant(fragment(registers(100, 0)), 1));
        rp.mainRuntimeState(Tarn::RenderPipeline::kTileStage).total_ipr_buffer_bytes = 12800;
        rp.constructSpillParams(core);
        EXPECT_EQ(rp.fragmentSpillParams, (std::array<uint32_t, 6>{2910, 990, 30, 0, 1, 2}));
    }
}

}  // namespace
}  // namespace TarnTest
