// Binding a render pipeline in the render context: the dirty word, the stage resource masks, the raster
// and vertex output words, the sample values in the fragment driver table, the fragment spill merge and
// the stateless metadata record. Words are written out by hand.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "memory/tarn_heap_buffer.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/gantry/gpu_memory.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/trace.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "programs/variants/vs_state_words.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/hw_tessellation_context.h"
#include "render/render_context.h"
#include "render/render_pipeline_binding.h"
#include "render/specializable_render_pipeline_linker_state.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarna_render_context.h"
#include "render/tarna_render_context_klnnext.h"
#include "tests/raytracing/intersection_table_fakes.h"
#include "tests/submission/klnnext_fixture.h"
#include "tests/render/geometry_stage_figures_test_access.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextA;
using Tarn::HAL300::RenderContextB;

uint32_t wordAt(const void* base, size_t offset)
{
    uint32_t w;
    std::memcpy(&w, static_cast<const uint8_t*>(base) + offset, 4);
    return w;
}
std::vector<uint32_t> gpuWords(uint64_t gpuAddress, size_t count)
{
    std::vector<uint32_t> out(count);
    const void* p = GantryGPUMemoryTranslate(gpuAddress);
    EXPECT_NE(p, nullptr);
    if (p) std::memcpy(out.data(), p, count * 4);
    return out;
}
uint16_t halfAt(const void* base, size_t offset)
{
    uint16_t h;
    std::memcpy(&h, static_cast<const uint8_t*>(base) + offset, 2);
    return h;
}

class RenderPipelineBindingTest : public NewGenerationTest {
protected:
    void SetUp() override
    {
        NewGenerationTest::SetUp();
        if (HasFatalFailure()) return;
        pass.renderTargetWidth = 64;
        pass.renderTargetHeight = 32;
        cb = newCommandBuffer();
        encoder = cb->renderCommandEncoderWithDescriptor(&pass);
        ASSERT_TRUE(encoder);
        ctx = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override
    {
        if (encoder) encoder->endEncoding();
        if (cb) cb->commit();
        encoder = nullptr;
        cb = nullptr;
        if (encoder4) encoder4->endEncoding();
        encoder4 = nullptr;
        if (cb4 && !cb4->isEnded()) commit4(cb4.get());
        cb4 = nullptr;
        finishAll();
        pipelines.clear();
        variants.clear();
        NewGenerationTest::TearDown();
    }
    // The newer generation's context over the same pass size.
    RenderContextB* newerContext()
    {
        cb4 = device->newCommandBuffer();
        if (!cb4 || !cb4->beginCommandBufferWithAllocator(allocator.get())) return nullptr;
        encoder4 = cb4->renderCommandEncoderWithDescriptor_options(&pass, 0);
        return encoder4 ? encoder4->_impl : nullptr;
    }
    const TKCDeserializedReply& reply()
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 3);
        p.moduleProgram = programFields;
        images.push_back(TarnCompilerCoreService::buildReplyImage(p, "f", {}, {}));
        parsed.push_back(std::make_unique<TKCDeserializedReply>());
        EXPECT_TRUE(parsed.back()->deserialize(images.back().data(), images.back().size()));
        return *parsed.back();
    }
    // A vertex variant whose state uses `buffers` (both halves of the 128-bit mask) and sets `dirtyMask`.
    Tarn::HAL300::VertexProgramVariant* vertex(uint64_t buffersLow, uint64_t buffersHigh = 0, uint64_t dirtyMask = 0)
    {
        const TKCDeserializedReply& r = reply();
        auto v = std::make_unique<Tarn::HAL300::VertexProgramVariant>(*device->_impl, r, "v", Tarn::ProgramBindingRemap(r, 2, false),
                                                                      nullptr, Tarn::VsStateConfigGen3(r), false, nullptr, false);
        auto* raw = v.get();
        EXPECT_TRUE(raw->esl);
        if (raw->esl) {
            raw->esl->stageBufferMask = {buffersLow, buffersHigh};
            raw->esl->stageTextureMask = {0, 0};
            raw->esl->emissionFlags = dirtyMask;
        }
        variants.push_back(std::move(v));
        return raw;
    }
    Tarn::HAL300::FragmentProgramVariant* fragment(uint32_t controlWord = 0)
    {
        const TKCDeserializedReply& r = reply();
        auto f = std::make_unique<Tarn::HAL300::FragmentProgramVariant>(
            *device->_impl, r, "f", Tarn::ProgramBindingRemap(r, 2, false), Tarn::FragmentProgramKey(), nullptr, nullptr);
        auto* raw = f.get();
        raw->fragment_control_word = controlWord;
        if (raw->esl_state) {
            raw->esl_state->stageBufferMask = {0, 0};
            raw->esl_state->stageTextureMask = {0, 0};
            raw->esl_state->emissionFlags = 0;
        }
        variants.push_back(std::move(f));
        return raw;
    }
    Tarn::RenderPipeline* pipeline(Tarn::VertexProgramVariant* v, Tarn::FragmentProgramVariant* f)
    {
        pipelines.push_back(std::make_unique<Tarn::RenderPipeline>());
        Tarn::RenderPipeline* p = pipelines.back().get();
        p->vertex_variant = v;
        p->fragment_variant = f;
        return p;
    }
    uint64_t& dirty() { return ctx->dirtyBits.drawDirtyBits; }
    uint32_t* isp() { return ctx->rasterState.words.pipelineIspBlock; }
    uint32_t* vertexOutput() { return ctx->rasterState.words.vertexOutputBlock; }
    // The fragment driver values, from the first byte after the slot address arrays.
    const uint8_t* fragmentValues() const
    {
        return reinterpret_cast<const uint8_t*>(ctx->fragmentBindings.driverArguments->rest);
    }

    // Ends the classic pass, commits, and returns the render kicks the kernel kept, in order.
    std::vector<std::vector<uint8_t>> endAndTakeKicks()
    {
        encoder->endEncoding();
        encoder = nullptr;
        const DockyardSubmission s = commitAndTake(cb.get());
        cb = nullptr;
        std::vector<std::vector<uint8_t>> kicks;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (u32At(r, kKindWord) == kDockyardKickRender) kicks.emplace_back(r.begin(), r.end());
        return kicks;
    }
    static constexpr size_t kKindWord = 168;

    // Module program table fields of the next variants' replies.
    TKCTableFields programFields;
    KLNRenderPassDescriptor pass;
    Ref<TarnSorrelFamilyCommandBuffer> cb;
    Ref<KLNRenderCommandEncoder> encoder;
    RenderContextA* ctx = nullptr;
    Ref<TarnSorrelFamilyCommandBuffer_klnnext> cb4;
    Ref<TarnSorrelFamilyRenderContext_klnnext> encoder4;
    std::vector<std::vector<uint8_t>> images;
    std::vector<std::unique_ptr<TKCDeserializedReply>> parsed;
    std::vector<std::unique_ptr<Tarn::ProgramVariant>> variants;
    std::vector<std::unique_ptr<Tarn::RenderPipeline>> pipelines;
};

// Binding the bound pipeline again, or no pipeline, leaves every dirty bit, mask and raster word as it was.
TEST_F(RenderPipelineBindingTest, SamePipelineTwiceChangesNothing)
{
    Tarn::RenderPipeline* p = pipeline(vertex(0x18), fragment(0x00e10000));
    p->sample_coverage = 0.5f;
    ctx->setRenderPipelineStateCommon(p);
    const Tarn::RenderDirtyBits dirtyBefore = ctx->dirtyBits;
    const Tarn::RasterPppWords wordsBefore = ctx->rasterState.words;
    for (const Tarn::RenderPipeline* again : {static_cast<const Tarn::RenderPipeline*>(p), static_cast<const Tarn::RenderPipeline*>(nullptr)}) {
        SCOPED_TRACE(again ? "same pipeline" : "no pipeline");
        ctx->setRenderPipelineStateCommon(again);
        EXPECT_EQ(0, std::memcmp(&ctx->dirtyBits, &dirtyBefore, sizeof dirtyBefore));
        EXPECT_EQ(0, std::memcmp(&ctx->rasterState.words, &wordsBefore, sizeof wordsBefore));
        EXPECT_EQ(ctx->boundPipeline(), p);
    }
}

// A vertex-only pipeline: the vertex groups and the no-fragment raster words, then the rasterization
// control of a first binding.
TEST_F(RenderPipelineBindingTest, PipelineWithoutFragmentProgram)
{
    dirty() = 0;
    isp()[1] = 0xFFFFFFFF;
    isp()[2] = 0;
    isp()[3] = 0x00000001;
    isp()[4] = 0xFFFFFFFF;
    vertexOutput()[1] = 0xFFFFFFFF;
    ctx->setRenderPipelineStateCommon(pipeline(vertex(0, 0, uint64_t{1} << 22), nullptr));
    // Word 1: bits 22, 25, 26, 29-31 cleared, bit 21 set; word 4 bits 0-16 cleared; faces gain 0x00c00000.
    EXPECT_EQ(isp()[1], 0x19BFFFFFu);
    EXPECT_EQ(isp()[2], 0x00C00000u);
    EXPECT_EQ(isp()[3], 0x00C00001u);
    EXPECT_EQ(isp()[4], 0xFFFE0000u);
    // The vertex output block's fragment raster bits (16, 21-23) go.
    EXPECT_EQ(vertexOutput()[1] & 0x00E10000u, 0u);
    // Bits 0 and 2 (vertex), the variant's bit 22, 44 (ISP) and 49 (rasterization control).
    EXPECT_EQ(dirty(), 0x0002100000400005ull);
    EXPECT_EQ(ctx->boundFragmentVariant(), nullptr);
    EXPECT_TRUE(ctx->linkerStateChanged);
}

// A fragment variant's raster bits 16 and 21-23 land in the vertex output block's word 1, not in raster
// word 4; the fragment groups are dirty.
TEST_F(RenderPipelineBindingTest, FragmentRasterBitsGoToTheVertexOutputBlock)
{
    vertexOutput()[1] = 0x00000000;
    ctx->setRenderPipelineStateCommon(pipeline(vertex(0), fragment(0xFFE1FFFF)));
    EXPECT_EQ(vertexOutput()[1] & 0x00E10000u, 0x00E10000u);
    EXPECT_EQ(isp()[4] & 0x00E10000u, 0u);
    EXPECT_EQ(dirty() & 0x100000000006ull, 0x100000000006ull);
    ctx->dirtyBits.clear();
    // A pipeline without fragment program clears them again.
    ctx->setRenderPipelineStateCommon(pipeline(vertex(0), nullptr));
    EXPECT_EQ(vertexOutput()[1] & 0x00E10000u, 0u);
}

// Buffer needs added to the vertex buffer-resource mask: only the bits the previous vertex variant did
// not have, after slots 59, 60 and 65 are cleared.
TEST_F(RenderPipelineBindingTest, VertexBufferNeedsAreOnlyTheNewOnes)
{
    struct Case {
        const char* name;
        uint64_t previousLow, nextLow, nextHigh;
        uint64_t maskLow, maskHigh;  // the mask after the second binding (it started as all ones below 64)
        bool bufferDirty;
    };
    const Case cases[] = {
        {"same buffers", 0x0000000000000018, 0x0000000000000018, 0, 0xE7FFFFFFFFFFFFFF, 0x0000000000000000, false},
        {"one new slot", 0x0000000000000018, 0x0000000000000118, 0, 0xE7FFFFFFFFFFFFFF, 0x0000000000000000, true},
        {"new slots 60 and 65", 0x0000000000000018, 0x1000000000000018, 0x2, 0xF7FFFFFFFFFFFFFF, 0x0000000000000002, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx->setRenderPipelineStateCommon(pipeline(vertex(c.previousLow), nullptr));
        ctx->dirtyBits.clear();
        ctx->dirtyBits.mark(Tarn::RenderDirtyBits::kVertex).bufferBind.words[0] = ~uint64_t{0};
        ctx->setRenderPipelineStateCommon(pipeline(vertex(c.nextLow, c.nextHigh), nullptr));
        const Tarn::SlotMask128& m = ctx->dirtyBits.stage(Tarn::RenderDirtyBits::kVertex).bufferBind;
        EXPECT_EQ(m.words[0], c.maskLow);
        EXPECT_EQ(m.words[1], c.maskHigh);
        EXPECT_EQ((ctx->dirtyBits.drawDirtyBits >> 7) & 1, c.bufferDirty ? 1u : 0u);
    }
}

// A new vertex variant takes slots 59, 60 and 65 (the pipeline's runtime-state buffers and SCS table) out
// of the stage's pending buffer bindings, in both halves of the mask, and keeps every other pending slot.
TEST_F(RenderPipelineBindingTest, TheStagesDriverSlotsLeaveThePendingBindings)
{
    struct Case {
        const char* name;
        uint64_t pendingLow, pendingHigh;
        uint64_t maskLow, maskHigh;
    };
    const Case cases[] = {
        {"both halves pending", ~uint64_t{0}, ~uint64_t{0}, 0xE7FFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFD},
        {"slots 65 and 70 pending", 0, 0x0000000000000042, 0, 0x0000000000000040},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx->setRenderPipelineStateCommon(pipeline(vertex(0x18), nullptr));
        ctx->dirtyBits.clear();
        Tarn::SlotMask128& pending = ctx->dirtyBits.mark(Tarn::RenderDirtyBits::kVertex).bufferBind;
        pending.words[0] = c.pendingLow;
        pending.words[1] = c.pendingHigh;
        ctx->setRenderPipelineStateCommon(pipeline(vertex(0x18), nullptr));
        const Tarn::SlotMask128& m = ctx->dirtyBits.stage(Tarn::RenderDirtyBits::kVertex).bufferBind;
        EXPECT_EQ(m.words[0], c.maskLow);
        EXPECT_EQ(m.words[1], c.maskHigh);
    }
}

// A vertex variant that uses only user buffer slots 0-30: the classic instance adds them (dirty bit 7),
// the newer one, whose user slots are the argument tables', adds nothing.
TEST_F(RenderPipelineBindingTest, UserBufferSlotsByInstance)
{
    Tarn::RenderPipeline* p = pipeline(vertex(0x40000005), nullptr);
    ctx->dirtyBits.clear();
    ctx->setRenderPipelineStateCommon(p);
    EXPECT_EQ(ctx->dirtyBits.stage(Tarn::RenderDirtyBits::kVertex).bufferBind.words[0], 0x40000005u);
    EXPECT_EQ((ctx->dirtyBits.drawDirtyBits >> 7) & 1, 1u);

    RenderContextB* newer = newerContext();
    ASSERT_NE(newer, nullptr);
    newer->dirtyBits.clear();
    newer->setRenderPipelineStateCommon(p);
    EXPECT_EQ(newer->dirtyBits.stage(Tarn::RenderDirtyBits::kVertex).bufferBind.words[0], 0u);
    EXPECT_EQ((newer->dirtyBits.drawDirtyBits >> 7) & 1, 0u);
}

// The same fragment variant with a different linker state runs the fragment step again; with the same
// linker state it does not.
TEST_F(RenderPipelineBindingTest, NewLinkerStateRerunsTheFragmentStep)
{
    Tarn::VertexProgramVariant* v = vertex(0);
    Tarn::FragmentProgramVariant* f = fragment();
    Tarn::RenderPipeline* first = pipeline(v, f);
    first->specializableLinkerState = std::make_unique<Tarn::SpecializableRenderPipelineLinkerState>();
    first->specializableLinkerState->functionAddresses[3] = 0x1000;
    Tarn::RenderPipeline* same = pipeline(v, f);
    same->specializableLinkerState = std::make_unique<Tarn::SpecializableRenderPipelineLinkerState>();
    same->specializableLinkerState->functionAddresses[3] = 0x1000;
    Tarn::RenderPipeline* other = pipeline(v, f);
    other->specializableLinkerState = std::make_unique<Tarn::SpecializableRenderPipelineLinkerState>();
    other->specializableLinkerState->functionAddresses[3] = 0x2000;

    ctx->setRenderPipelineStateCommon(first);
    ctx->dirtyBits.clear();
    ctx->linkerStateChanged = false;
    ctx->setRenderPipelineStateCommon(same);
    EXPECT_FALSE(ctx->linkerStateChanged);
    EXPECT_EQ(ctx->dirtyBits.drawDirtyBits & 0x100000000006ull, 0u);

    ctx->setRenderPipelineStateCommon(other);
    EXPECT_TRUE(ctx->linkerStateChanged);
    EXPECT_EQ(ctx->dirtyBits.drawDirtyBits & 0x100000000006ull, 0x100000000006ull);
}

// A tile pipeline after a vertex pipeline unbinds both variants and leaves the tile form of the dirty word.
TEST_F(RenderPipelineBindingTest, TilePipelineAfterVertexUnbindsBoth)
{
    ctx->setRenderPipelineStateCommon(pipeline(vertex(0), fragment()));
    ASSERT_NE(ctx->vertexVariant, nullptr);
    ASSERT_NE(ctx->boundFragmentVariant(), nullptr);
    Tarn::RenderPipeline* tile = pipeline(nullptr, nullptr);
    tile->tile_variant = fragment();  // any program stands for the tile program here
    dirty() = ~uint64_t{0};
    ctx->setRenderPipelineStateCommon(tile);
    EXPECT_EQ(ctx->vertexVariant, nullptr);
    EXPECT_EQ(ctx->boundFragmentVariant(), nullptr);
    EXPECT_EQ(dirty(), 0xFFFFF07FFFFF01FCull);
}

// Sample coverage and mask are stored in the fragment driver table when they change; only values other
// than (1.0, all samples) set fragment driver constant 1 and dirty bit 36.
TEST_F(RenderPipelineBindingTest, SampleCoverageAndMask)
{
    struct Case {
        float coverage;
        uint32_t mask;
        uint32_t coverageWord;
        bool dirty;
    };
    const Case cases[] = {{0.5f, 0x0000000F, 0x3F000000, true}, {1.0f, 0xFFFFFFFF, 0x3F800000, false}};
    Tarn::VertexProgramVariant* v = vertex(0);
    for (const Case& c : cases) {
        Tarn::RenderPipeline* p = pipeline(v, nullptr);
        p->sample_coverage = c.coverage;
        p->sample_mask = c.mask;
        ctx->dirtyBits.clear();
        ctx->setRenderPipelineStateCommon(p);
        EXPECT_EQ(wordAt(fragmentValues(), 28), c.coverageWord);
        EXPECT_EQ(wordAt(fragmentValues(), 32), c.mask);
        EXPECT_EQ(ctx->dirtyBits.stage(Tarn::RenderDirtyBits::kFragment).flags & 2, c.dirty ? 2u : 0u);
        EXPECT_EQ((ctx->dirtyBits.drawDirtyBits >> 36) & 1, c.dirty ? 1u : 0u);
    }
}

// The rasterization control is re-sent for a first binding, a changed flag or changed words 5-7, and not
// for a pipeline whose words only differ as the same float (0.0 and -0.0).
TEST_F(RenderPipelineBindingTest, RasterizationControl)
{
    Tarn::VertexProgramVariant* v = vertex(0);
    struct Case {
        const char* name;
        bool enabled;
        uint32_t word6;
        bool dirty;
    };
    const Case cases[] = {{"first", true, 0, true},
                          {"same", true, 0, false},
                          {"negative zero", true, 0x80000000, false},
                          {"word 6", true, 0x3F800000, true},
                          {"disabled", false, 0x3F800000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tarn::RenderPipeline* p = pipeline(v, nullptr);
        p->rasterization_enabled = c.enabled;
        p->rasterStateWords[6] = c.word6;
        ctx->dirtyBits.clear();
        ctx->setRenderPipelineStateCommon(p);
        EXPECT_EQ((ctx->dirtyBits.drawDirtyBits >> 49) & 1, c.dirty ? 1u : 0u);
        EXPECT_EQ(ctx->rasterState.pipelineRasterizationEnabled, c.enabled ? 1u : 0u);
    }
}

// The pipeline's allocations of the stages that changed go to the kick's list with usage 0x80; an entry
// no changed stage uses does not.
TEST_F(RenderPipelineBindingTest, ResidencyOfTheChangedStages)
{
    std::vector<Ref<GantryKilnResource>> blocks;
    for (int i = 0; i < 3; ++i) blocks.push_back(TarnTest::makeBlock(device.get()));
    Tarn::RenderPipeline* p = pipeline(vertex(0), fragment());
    for (uint32_t i = 0; i < 3; ++i) p->resource_info[i] = Tarn::RenderPipelineResource::of(blocks[i].get());
    p->resource_count = 3;
    p->vertexResidencyMask = 0b001;
    p->fragmentResidencyMask = 0b010;
    p->objectResidencyMask = 0b100;  // no object stage is bound
    ctx->setRenderPipelineStateCommon(p);
    ASSERT_NE(ctx->resourceList, nullptr);
    const auto flagsOf = [&](const GantryKilnResource* r) -> int64_t {
        for (const GantryResourceListEntry& e : ctx->resourceList->entries)
            if (e.record == &r->_res) return e.flags;
        return -1;
    };
    EXPECT_EQ(flagsOf(blocks[0].get()) & 0x80, 0x80);
    EXPECT_EQ(flagsOf(blocks[1].get()) & 0x80, 0x80);
    EXPECT_EQ(flagsOf(blocks[2].get()), -1);
}

// The runtime states' two program buffers bind driver slots 59 and 60 and the SCS tables slot 65, in the
// vertex and the fragment stage, with their argument and resource bits and dirty groups.
TEST_F(RenderPipelineBindingTest, RuntimeStateBuffersAndScsTables)
{
    Tarn::Heap<true>& heap = device->_impl->_heaps->generic();
    Tarn::RenderPipeline* p = pipeline(vertex(0), fragment());
    const std::shared_ptr<Tarn::HeapBuffer> buffers[6] = {Tarn::HeapBuffer::create(heap, 64, true), Tarn::HeapBuffer::create(heap, 64, true),
                                                          Tarn::HeapBuffer::create(heap, 64, true), Tarn::HeapBuffer::create(heap, 64, true),
                                                          Tarn::HeapBuffer::create(heap, 8, true), Tarn::HeapBuffer::create(heap, 8, true)};
    for (const auto& b : buffers) ASSERT_TRUE(b);
    for (Tarn::RenderPipeline::Stage stage : {Tarn::RenderPipeline::kVertexStage, Tarn::RenderPipeline::kFragmentStage}) {
        Tarn::DynamicLoader::RuntimeState& state = p->mainRuntimeState(stage);
        state.got = buffers[2 * stage];
        state.global_constructors = buffers[2 * stage + 1];
        p->scsConfigTables[stage] = buffers[4 + stage];
    }
    p->bindsRuntimeStateBuffers = true;
    p->scsStageMask = 0b11;
    ctx->dirtyBits.clear();
    ctx->setRenderPipelineStateCommon(p);

    struct Slot {
        uint32_t slot;
        const Tarn::HeapBuffer* vertexBuffer;
        const Tarn::HeapBuffer* fragmentBuffer;
    };
    const Slot slots[] = {{59, buffers[0].get(), buffers[2].get()},
                          {60, buffers[1].get(), buffers[3].get()},
                          {65, buffers[4].get(), buffers[5].get()}};
    const Tarn::RenderDirtyBits::StageBits& vb = ctx->dirtyBits.stage(Tarn::RenderDirtyBits::kVertex);
    const Tarn::RenderDirtyBits::StageBits& fb = ctx->dirtyBits.stage(Tarn::RenderDirtyBits::kFragment);
    for (const Slot& s : slots) {
        SCOPED_TRACE(s.slot);
        EXPECT_EQ(ctx->vertexBindings.driverArguments->bufferGPUAddress[s.slot - 31], s.vertexBuffer->gpuAddress());
        EXPECT_EQ(ctx->fragmentBindings.driverArguments->bufferGPUAddress[s.slot - 31], s.fragmentBuffer->gpuAddress());
        EXPECT_EQ(ctx->vertexBindings.boundBufferResources[s.slot], &s.vertexBuffer->resource()->_res);
        EXPECT_EQ(ctx->fragmentBindings.boundBufferResources[s.slot], &s.fragmentBuffer->resource()->_res);
        EXPECT_TRUE(vb.bufferDirty.test(s.slot) && vb.bufferBind.test(s.slot));
        EXPECT_TRUE(fb.bufferDirty.test(s.slot) && fb.bufferBind.test(s.slot));
    }
    // Bits 6, 7, 36 and 37.
    EXPECT_EQ(ctx->dirtyBits.drawDirtyBits & 0x30000000C0ull, 0x30000000C0ull);
}

// A pipeline with the same fragment program but another explicit visibility group takes its raster
// words, the face words keeping the context's depth and object bits.
TEST_F(RenderPipelineBindingTest, VisibilityGroupChangeMergesRasterWords)
{
    Tarn::VertexProgramVariant* v = vertex(0);
    Tarn::FragmentProgramVariant* f = fragment();
    Tarn::RenderPipeline* first = pipeline(v, f);
    first->hasExplicitVisibilityGroup = true;
    first->explicitVisibilityGroupID = 5;
    Tarn::RenderPipeline* second = pipeline(v, f);
    second->hasExplicitVisibilityGroup = true;
    second->explicitVisibilityGroupID = 7;
    second->rasterStateWords = {0x11111111, 0x22222222, 0xFFFFFFFF, 0x00000000, 0x00012345, 0x00840002, 0, 0x80};
    ctx->setRenderPipelineStateCommon(first);
    EXPECT_EQ(ctx->visibilityGroupChanged, 0u);
    isp()[2] = 0x00000000;
    isp()[3] = 0xFFFFFFFF;
    ctx->dirtyBits.clear();
    ctx->setRenderPipelineStateCommon(second);
    EXPECT_EQ(ctx->visibilityGroupChanged, 1u);
    EXPECT_EQ(ctx->visibilityGroupID, 7u);
    EXPECT_TRUE(ctx->splitForbidden);
    const uint32_t want[5] = {0x11111111, 0x22222222, 0x08DFFFFF, 0xF7200000, 0x00012345};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(isp()[i], want[i]) << i;
    EXPECT_EQ((ctx->dirtyBits.drawDirtyBits >> 44) & 1, 1u);
}

// A pipeline with an explicit visibility group forbids splitting the pass for the rest of the encoder:
// the kick ends with word 0x4a0 = 0x11ffff and the memoryless bytes 0x240 and 0x7e0 set, also after a
// pipeline without a group is bound; without such a pipeline 0x4a0 is 0x100000 and both bytes 0.
TEST_F(RenderPipelineBindingTest, AVisibilityGroupPipelineForbidsSplittingThePass)
{
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "a pipeline with a group was bound" : "no pipeline with a group");
        if (group) {
            cb = newCommandBuffer();
            encoder = cb->renderCommandEncoderWithDescriptor(&pass);
            ASSERT_TRUE(encoder);
            ctx = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
        }
        Tarn::VertexProgramVariant* v = vertex(0);
        Tarn::RenderPipeline* grouped = pipeline(v, fragment());
        grouped->hasExplicitVisibilityGroup = group;
        grouped->explicitVisibilityGroupID = 3;
        ctx->setRenderPipelineStateCommon(grouped);
        ctx->setRenderPipelineStateCommon(pipeline(v, fragment()));
        EXPECT_EQ(ctx->splitForbidden, group);
        encoder->endEncoding();
        encoder = nullptr;
        const DockyardSubmission s = commitAndTake(cb.get());
        cb = nullptr;
        std::vector<std::span<const uint8_t>> kicks;
        for (std::span<const uint8_t> r : recordsOfType(s, kDockyardRecordDriverCommand))
            if (sysRecordGet(r, DockyardRenderCommandLayout::kind).value_or(0) == kDockyardKickRender) kicks.push_back(r);
        ASSERT_EQ(kicks.size(), 1u);
        uint64_t word4a0 = 0;
        std::memcpy(&word4a0, kicks[0].data() + 200 + 0x4a0, 8);
        EXPECT_EQ(word4a0, group ? 0x11ffffu : 0x100000u);
        EXPECT_EQ(kicks[0][200 + 0x240], group ? 1 : 0);
        EXPECT_EQ(kicks[0][200 + 0x7e0], group ? 1 : 0);
    }
}

// Spill parameters beyond the pass's configurations grow them: bit 3 of spillBufferGrown for the vertex
// side, bit 4 for the fragment side; parameters already covered grow nothing.
TEST_F(RenderPipelineBindingTest, SpillGrowth)
{
    Tarn::RenderPipeline* small = pipeline(vertex(0), fragment());
    ctx->vertexSpill.config = {};
    ctx->fragmentSpill.config = {};
    for (int32_t& c : ctx->vertexSpill.config.c) c = 1 << 20;
    for (int32_t& c : ctx->fragmentSpill.config.c) c = 1 << 20;
    ctx->spillBufferGrown = 0;
    ctx->setRenderPipelineStateCommon(small);
    EXPECT_EQ(ctx->spillBufferGrown, 0u);

    Tarn::RenderPipeline* vertexHeavy = pipeline(vertex(0), nullptr);
    vertexHeavy->vertexSpillParams = {0, 0, 0, 0, 0, 0, 0, (1u << 20) + 1};
    ctx->setRenderPipelineStateCommon(vertexHeavy);
    EXPECT_EQ(ctx->spillBufferGrown, 0x08u);
    EXPECT_EQ(ctx->vertexSpill.config.c[8], (1 << 20) + 1);

    Tarn::RenderPipeline* fragmentHeavy = pipeline(vertex(0), fragment());
    fragmentHeavy->fragmentSpillParams = {0, 0, 0, 0, (1u << 20) + 2, 0};
    ctx->setRenderPipelineStateCommon(fragmentHeavy);
    EXPECT_EQ(ctx->spillBufferGrown, 0x18u);
    EXPECT_EQ(ctx->fragmentSpill.config.c[0], (1 << 20) + 2);
}

// While device tracing is on, a newly bound vertex and fragment variant report the buffers they use that
// stay in memory (used, not promoted, not forced into promotion); none for a variant without such
// buffers, nothing for a variant bound already.
TEST_F(RenderPipelineBindingTest, TraceEventsOfNewVariants)
{
    Tarn::VertexProgramVariant* v = vertex(0);
    v->properties.usedBuffers.words = {0x00000000000000FF, 0x0000000000000003};
    v->properties.notPromotedBuffers.words = {0x000000000000000F, 0x0000000000000001};
    v->properties.forcedPromotionBuffers.words = {0x0000000000000003, 0x0000000000000000};
    Tarn::FragmentProgramVariant* f = fragment();
    f->properties.usedBuffers.words = {0x0000000000000010, 0};
    f->properties.notPromotedBuffers.words = {0x0000000000000001, 0};  // nothing left: no event
    GantryClearTraceEventsForTesting();
    GantrySetDeviceTracingForTesting(true);
    ctx->setRenderPipelineStateCommon(pipeline(v, f));
    ctx->setRenderPipelineStateCommon(pipeline(v, f));
    GantrySetDeviceTracingForTesting(false);
    std::vector<GantryTraceEventRecord> events;
    for (const GantryTraceEventRecord& e : GantryRecordedTraceEventsForTesting())
        if (e.eventClass == 0x80 && (e.code == 130 || e.code == 194 || e.code == 450)) events.push_back(e);
    GantryClearTraceEventsForTesting();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 130u);
    EXPECT_EQ(events[0].words[0], ctx->commandBufferTraceId);
    EXPECT_EQ(events[0].words[1], ctx->encoderTraceId);
    EXPECT_EQ(events[0].words[2], 0x000000000000000Cu);
    EXPECT_EQ(events[0].words[3], 0x0000000000000001u);
}

// A restart of the pass keeps the bound stages due: the vertex and fragment groups and the vertex
// variant's own dirty bits are set in the new dirty word.
TEST_F(RenderPipelineBindingTest, RestartKeepsTheBoundStagesDirty)
{
    ctx->setRenderPipelineStateCommon(pipeline(vertex(0, 0, uint64_t{1} << 22), fragment()));
    uint64_t word = 0;
    ctx->restartRenderPass(word, Tarn::kSplitReasonRequested, true);
    EXPECT_EQ(word & 0x400003ull, 0x400003ull);
}

// Binding a vertex pipeline takes the vertex program's point-size flag, bit 18 of its first output-state
// word: points it draws keep their size without rasterization.
TEST_F(RenderPipelineBindingTest, TheVertexProgramsPointSizeFlagFollowsBinding)
{
    for (bool writes : {true, false}) {
        SCOPED_TRACE(writes);
        Tarn::HAL300::VertexProgramVariant* v = vertex(0);
        v->vs_state_word = writes ? 0x0000000700040003ull : 0x000000070003FFFFull;
        ctx->setRenderPipelineStateCommon(pipeline(v, fragment()));
        EXPECT_EQ(ctx->rasterServices.shaderWritesPointSize, writes);
    }
}

// A stateless fragment program's ISP block is rebuilt from the pipeline (its header word among them) when
// the render targets of a late-bound pipeline changed or, forced, when the linker state changed since
// the stateless metadata was bound; with neither the block stays as it was.
TEST_F(RenderPipelineBindingTest, StatelessIspBlockIsRebuiltWhenForcedByTheLinkerState)
{
    Tarn::FragmentProgramVariant* f = fragment();
    f->properties.fragmentProperties = Tarn::FragmentProperty::kSpecializableFirst;
    Tarn::RenderPipeline* p = pipeline(vertex(0), f);
    p->rasterStateWords[0] = 0x11111111;
    ctx->setRenderPipelineStateCommon(p);
    struct Case {
        const char* name;
        bool linkerChanged, targetsChanged, lateBound;
        uint32_t header;
    } cases[] = {
        {"linker state changed: forced", true, false, false, 0x11111111},
        {"nothing changed", false, false, false, 0},
        {"late-bound targets changed", false, true, true, 0x11111111},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p->lateBoundRenderTargets = c.lateBound ? 1 : 0;
        ctx->linkerStateChanged = c.linkerChanged;
        ctx->renderTargetsChanged = c.targetsChanged;
        isp()[0] = 0;
        ctx->updateFragmentShaderISPState(f);
        EXPECT_EQ(isp()[0], c.header);
        EXPECT_EQ(ctx->rasterServices.statelessIspForced, c.linkerChanged);
    }
}

// From the bound pipeline, the fragment variant's two stateless flags choose the parts: stateless
// metadata the format codes, stateless functions the blend colour and driver values.
TEST_F(RenderPipelineBindingTest, StatelessMetadataPartsFromThePipeline)
{
    ctx->framebuffer->drawBufferState.encoded[0].set(TKCDrawBuffer::outputPartitionOffset, 0x21);
    const uint8_t map[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ctx->rasterState.setBlendColorRed_green_blue_alpha(1.0f, 1.0f, 1.0f, 1.0f);
    struct Case {
        const char* name;
        uint8_t properties;
        bool pending;
        uint16_t code0;
        uint32_t red;
    };
    const Case cases[] = {{"neither", 0, false, 0, 0},
                          {"metadata", Tarn::FragmentProperty::kSpecializableSecond, true, 0x21, 0},
                          {"functions", Tarn::FragmentProperty::kSpecializableFirst, true, 0, 0x3F800000},
                          {"both", Tarn::FragmentProperty::kSpecializableFirst | Tarn::FragmentProperty::kSpecializableSecond,
                           true, 0x21, 0x3F800000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tarn::FragmentProgramVariant* f = fragment();
        f->properties.fragmentProperties = c.properties;
        ctx->setRenderPipelineStateCommon(pipeline(vertex(0), f));
        std::memcpy(ctx->outputMap, map, 8);
        std::memset(ctx->statelessMetadata, 0, sizeof ctx->statelessMetadata);
        ctx->statelessMetadataPending = false;
        ctx->statelessMetadataEmitted = false;
        ctx->bindStatelessPsoMetadataArgumentBuffer(false, true);
        EXPECT_EQ(ctx->statelessMetadataPending, c.pending);
        EXPECT_EQ(halfAt(ctx->statelessMetadata, 0), c.code0);
        EXPECT_EQ(wordAt(ctx->statelessMetadata, 16), c.red);
    }
}

// The fragment spill merge, worked by hand; negative terms count as 0, and values below the
// configuration's change nothing.
TEST(FragmentSpillMerge, ValuesByHand)
{
    const Tarn::FragmentSpillConstants k{.W = 2, .K = 3, .N = 5, .M = 7, .P = 10};
    const uint32_t f[6] = {1, 2, 3, 4, 5, 6};
    const uint32_t base[6] = {20, 30, 40, 50, 60, 70};
    Tarn::SpillInfoGen4::SpillConfig config;
    config.c[7] = -5;
    EXPECT_TRUE(Tarn::mergeFragmentSpillParams(config, f, base, k));
    const int32_t want[13] = {5, 6, 50, 60, 70, 1312, 592, -5, 21, 0, 0, 0, 0};
    for (int i = 0; i < 13; ++i) EXPECT_EQ(config.c[i], want[i]) << i;

    const Tarn::FragmentSpillConstants large{.W = 2, .K = 3, .N = 5, .M = 7, .P = 100};
    Tarn::SpillInfoGen4::SpillConfig low;
    EXPECT_TRUE(Tarn::mergeFragmentSpillParams(low, f, base, large));
    EXPECT_EQ(low.c[5], 1176);
    EXPECT_EQ(low.c[6], 528);
    Tarn::SpillInfoGen4::SpillConfig high;
    for (int32_t& c : high.c) c = 2000;
    EXPECT_FALSE(Tarn::mergeFragmentSpillParams(high, f, base, large));
    for (int32_t c : high.c) EXPECT_EQ(c, 2000);
}

// The stateless metadata record: format codes of the mapped attachments (none for an attachment without
// format or an output beyond attachment 7), the blend colour; an emitted record that did not change is
// not marked again.
TEST_F(RenderPipelineBindingTest, StatelessMetadataRecord)
{
    _TKCDrawBufferState& ds = ctx->framebuffer->drawBufferState;
    ds.encoded[0].set(TKCDrawBuffer::outputPartitionOffset, 0x12);
    ds.encoded[1].set(TKCDrawBuffer::outputPartitionOffset, 0xFF);
    ds.encoded[2].set(TKCDrawBuffer::outputPartitionOffset, 0x34);
    const uint8_t map[8] = {1, 0, 9, 2, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(ctx->outputMap, map, 8);
    ctx->rasterState.setBlendColorRed_green_blue_alpha(0.25f, 0.5f, 1.0f, 2.0f);

    ctx->linkerStateChanged = true;
    ctx->bindStatelessPsoMetadataArgumentBuffer(false, false);
    EXPECT_TRUE(ctx->linkerStateChanged);
    EXPECT_FALSE(ctx->statelessMetadataPending);

    ctx->bindStatelessPsoMetadataArgumentBuffer(true, false);
    EXPECT_FALSE(ctx->linkerStateChanged);
    EXPECT_TRUE(ctx->statelessMetadataPending);
    const uint16_t codes[8] = {0, 0x12, 0, 0x34, 0, 0, 0, 0};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(halfAt(ctx->statelessMetadata, 2 * k), codes[k]) << k;
    const uint32_t blend[4] = {0x3E800000, 0x3F000000, 0x3F800000, 0x40000000};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(wordAt(ctx->statelessMetadata, 16 + 4 * k), blend[k]) << k;
    for (size_t offset = 32; offset < 80; offset += 4) EXPECT_EQ(wordAt(ctx->statelessMetadata, offset), 0u) << offset;

    // Emitted once: the same values leave it; a new blend colour marks it again.
    ctx->statelessMetadataPending = false;
    ctx->statelessMetadataEmitted = true;
    ctx->bindStatelessPsoMetadataArgumentBuffer(true, false);
    EXPECT_FALSE(ctx->statelessMetadataPending);
    ctx->rasterState.setBlendColorRed_green_blue_alpha(0.25f, 0.5f, 1.0f, 4.0f);
    ctx->bindStatelessPsoMetadataArgumentBuffer(true, false);
    EXPECT_TRUE(ctx->statelessMetadataPending);
    EXPECT_EQ(wordAt(ctx->statelessMetadata, 28), 0x40800000u);
}

// What binding gives the newer encoder's draw: the vertex variant's state-load program behind a vertex
// stage record (the variant keeps no precomputed records: zero words around the program's address), its
// vs-state pointer as the program word, the fragment variant's state record from its template with the
// varying table set of the provoking vertex, and the buffer of a driver slot the vertex variant uses
// (not one it does not use) in the kick's list.
TEST_F(RenderPipelineBindingTest, TheDrawEmitsTheBoundStages)
{
    RenderContextB* k = newerContext();
    ASSERT_TRUE(k);
    Tarn::HAL300::VertexProgramVariant* v = vertex(uint64_t{1} << 40);
    Tarn::HAL300::FragmentProgramVariant* f = fragment();
    ASSERT_TRUE(v->esl && v->esl->encoder.finished());
    ASSERT_TRUE(f->esl_state && f->esl_state->encoder.finished() && f->esl_state->varyingTable);
    // A record at 0x12'3210ABCC: address bits 32-39, 5 words, address bits 2-31.
    v->vs_state_pointer = 0x3210ABCC00000512ull;
    f->esl_state->directRecord = {0x01000000, 0xAAAA5555, 0xFFFFFFF1, 0x33333333, 0x44444444, 0x55555555, 0x66666666};
    f->esl_state->varyingTable->vitAddress = {0x0000111122223330ull, 0x0000ABCD12345678ull, 0x0000777788889990ull};
    constexpr uint64_t kOwn = 1 << 20;
    Ref<TarnSorrelFamilyBuffer> used = newBuffer(kOwn), unused = newBuffer(kOwn);
    k->vertexBindings.setVertexProgramBuffer(used.get(), 0, 40, 0);
    k->vertexBindings.setVertexProgramBuffer(unused.get(), 0, 41, 0);
    auto& rest = k->vertexBindings.driverArguments->rest;
    sysRecordSet({reinterpret_cast<uint8_t*>(rest), Tarn::VertexRasterValuesLayout::kSize},
                 Tarn::VertexRasterValuesLayout::amplificationCount, 1);
    k->rasterState.setProvokingVertexMode(1);
    // The pass's own state first, without programs.
    encoder4->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    k->setRenderPipelineStateCommon(pipeline(v, f));

    const uint64_t vertexProgram = (k->dataBufferAllocator.getGPUAddress(5) + 63) & ~uint64_t{63};
    const uint64_t fragmentProgram = (k->dataBufferAllocator.getGPUAddress(6) + 63) & ~uint64_t{63};
    const uint64_t s = k->dataBufferAllocator.getGPUAddress(Tarn::kPoolVDM);
    encoder4->drawPrimitives_vertexStart_vertexCount(3, 0, 3);
    EXPECT_FALSE(k->drawRecordOverflowed);
    EXPECT_FALSE(k->kickVoided());

    // Stage record (the variant's record of rasterization on and provoking mode 1: header 0x4000002e,
    // zero counts and output words, selector 1), program word, then the fragment record's 0x700 reference.
    const std::vector<uint32_t> got = gpuWords(s, 11);
    ASSERT_EQ(got.size(), 11u);
    const std::vector<uint32_t> stage(got.begin(), got.begin() + 9);
    EXPECT_EQ(stage, (std::vector<uint32_t>{0x4000002e, 0, static_cast<uint32_t>(((vertexProgram >> 38) & 0x3ff) << 22),
                                            static_cast<uint32_t>(vertexProgram >> 6), 0, 1, 0, 0x00000512, 0x3210ABCC}));
    ASSERT_EQ(got[9] & ~0xffu, 0x700u);
    const uint64_t record = (uint64_t{got[9] & 0xff} << 32) | got[10];
    EXPECT_EQ(gpuWords(record, 7),
              (std::vector<uint32_t>{0x01000000, 0xAAAAABCD, 0x12345679, 0x33333333,
                                     0x00044444 | static_cast<uint32_t>(((fragmentProgram >> 38) & 0x3ff) << 22),
                                     static_cast<uint32_t>(fragmentProgram >> 6), 0x66666666}));

    const auto flagsOf = [&](const GantryKilnResource* r) -> int64_t {
        const auto it = k->resourceList->byKernelId.find(r->_res.kernelId);
        return it == k->resourceList->byKernelId.end() ? -1 : int64_t{k->resourceList->entries[it->second].flags};
    };
    EXPECT_EQ(flagsOf(used.get()), 1);
    EXPECT_EQ(flagsOf(unused.get()), -1);
}

// A pipeline without fragment program, and a tile pipeline, leave the draws nothing to emit of the
// stages they unbind; the vertex side follows the new vertex variant.
TEST_F(RenderPipelineBindingTest, UnboundStagesLeaveNothingToEmit)
{
    Tarn::HAL300::VertexProgramVariant* v = vertex(uint64_t{1} << 3);
    ctx->setRenderPipelineStateCommon(pipeline(v, fragment()));
    ASSERT_NE(ctx->fragmentStageEmission.program.program, nullptr);
    ASSERT_TRUE(ctx->vertexStageFigures.usedBuffers.test(3));

    Tarn::HAL300::VertexProgramVariant* other = vertex(uint64_t{1} << 5);
    ctx->setRenderPipelineStateCommon(pipeline(other, nullptr));
    EXPECT_EQ(ctx->fragmentStageEmission.program.program, nullptr);
    EXPECT_FALSE(ctx->fragmentStageFigures.usedBuffers.any());
    EXPECT_EQ(ctx->vertexStageEmission.program.program, &other->esl->encoder);
    EXPECT_FALSE(ctx->vertexStageFigures.usedBuffers.test(3));
    EXPECT_TRUE(ctx->vertexStageFigures.usedBuffers.test(5));

    Tarn::RenderPipeline* tile = pipeline(nullptr, nullptr);
    tile->tile_variant = fragment();
    ctx->setRenderPipelineStateCommon(tile);
    EXPECT_EQ(ctx->vertexStageEmission.program.program, nullptr);
    EXPECT_FALSE(ctx->vertexStageFigures.usedBuffers.any());
    EXPECT_EQ(ctx->vertexStageFigures.programWord, 0u);
}

// Binding a pipeline starts both stages' emissions and figures and the output map's view from their
// defaults, to the last byte of each: whatever a draw or a test left in them (records, usage, flags,
// self-address words at their ends) is gone, and only what the new variants give is set. The vertex
// output block's word 3 keeps its other bits around the amplification count.
TEST_F(RenderPipelineBindingTest, ABindingStartsTheStageRecordsAndTheOutputMapViewFromTheirDefaults)
{
    Tarn::HAL300::VertexProgramVariant* v1 = vertex(uint64_t{1} << 3);
    Tarn::HAL300::VertexProgramVariant* v2 = vertex(uint64_t{1} << 5, 0x9);
    Tarn::HAL300::FragmentProgramVariant* f1 = fragment();
    Tarn::HAL300::FragmentProgramVariant* f2 = fragment();
    ASSERT_TRUE(f2->esl_state && f2->esl_state->encoder.finished());
    f2->esl_state->stageBufferMask = {0x80, 0};
    v2->vs_state_pointer = 0x1122334455667788ull;
    ctx->setRenderPipelineStateCommon(pipeline(v1, f1));
    ASSERT_NE(ctx->boundOutputMapPipeline, nullptr);

    const auto litter = [](Tarn::StageProgramEmission& e, Tarn::DrawStageFigures& f) {
        e.program.entries64 = reinterpret_cast<const Tarn::DriverTableGatherer64*>(uintptr_t{0x40});
        e.program.entries32 = reinterpret_cast<const Tarn::DriverTableGatherer*>(uintptr_t{0x80});
        e.program.selfAddress[0] = e.program.selfAddress[1] = true;
        for (uint32_t& o : e.program.selfOffset) o = 0x44;
        for (uint64_t& w : e.program.storedWords) w = 0x55;
        for (uint32_t& w : e.templateWords) w = 0x66;
        e.extraWord = 0x77;
        e.varyingAddress = 0x88;
        for (auto& h : e.headerValue) h = 0x99;
        e.trackerKind = 0xAA;
        for (auto& w : e.selfAddressWord) w = 0xBB;
        for (auto& row : f.vertexStageRecords)
            for (uint32_t& w : row) w = 0x5A5A5A5A;
        f.writtenBuffers.set(9);
        f.writtenTextures.set(10);
        f.usedTextures.set(11);
        f.driverArgumentUsage.set(40);
        f.driverArgumentUsage.set(127);
        f.stageWordByte = 7;
        f.depthRangeByte = 1;
        f.secondCommandFlagByte = 2;
        f.variantFiguresTaken = true;
    };
    litter(ctx->vertexStageEmission, ctx->vertexStageFigures);
    litter(ctx->fragmentStageEmission, ctx->fragmentStageFigures);
    auto& view = *ctx->boundOutputMapPipeline;
    view.fragmentUsesOutputMap = true;
    view.hasOwnColorAttachmentMap = true;
    for (uint8_t& a : view.colorAttachmentMap) a = 9;
    view.statelessChannelMasks[0] = view.statelessChannelMasks[1] = 0xF;
    view.lateBoundRenderTargets = true;
    ctx->rasterState.amplificationCount = 3;
    vertexOutput()[3] = 0xABCDEF05;

    Tarn::RenderPipeline* p = pipeline(v2, f2);
    p->statelessChannelMasks[1] = 0x30;
    ctx->setRenderPipelineStateCommon(p);

    // Every part of both emissions and figures, besides what the variants give, holds its default.
    const auto expectDefaults = [](const Tarn::StageProgramEmission& e, const Tarn::DrawStageFigures& f, uint32_t kind) {
        EXPECT_EQ(e.program.entries64, nullptr);
        EXPECT_EQ(e.program.entries32, nullptr);
        EXPECT_FALSE(e.program.selfAddress[0] || e.program.selfAddress[1]);
        for (uint32_t o : e.program.selfOffset) EXPECT_EQ(o, 0u);
        for (uint64_t w : e.program.storedWords) EXPECT_EQ(w, 0u);
        EXPECT_FALSE(e.extraWord.has_value());
        EXPECT_EQ(e.trackerKind, kind);
        for (const auto& w : e.selfAddressWord) EXPECT_FALSE(w.has_value());
        for (const auto& row : f.vertexStageRecords)
            for (uint32_t w : row) EXPECT_EQ(w, 0u);
        EXPECT_FALSE(f.writtenBuffers.any());
        EXPECT_FALSE(f.writtenTextures.any());
        EXPECT_FALSE(f.usedTextures.any());
        EXPECT_FALSE(f.driverArgumentUsage.any());
        EXPECT_EQ(f.stageWordByte, 0u);
        EXPECT_EQ(f.variantFiguresTaken, false);
    };
    {
        SCOPED_TRACE("vertex");
        const Tarn::StageProgramEmission& e = ctx->vertexStageEmission;
        const Tarn::DrawStageFigures& f = ctx->vertexStageFigures;
        expectDefaults(e, f, 0);
        EXPECT_EQ(e.program.program, &v2->esl->encoder);
        EXPECT_EQ(e.program.state, v2->esl.get());
        for (uint32_t w : e.templateWords) EXPECT_EQ(w, 0u);
        EXPECT_EQ(e.varyingAddress, 0u);
        for (const auto& h : e.headerValue) EXPECT_FALSE(h.has_value());
        EXPECT_EQ(f.usedBuffers.words[0], uint64_t{1} << 5);
        EXPECT_EQ(f.usedBuffers.words[1], 0x9u);
        EXPECT_EQ(f.programWord, 0x1122334455667788ull);
        EXPECT_EQ(f.depthRangeByte, 0u);
        EXPECT_EQ(f.secondCommandFlagByte, 0u);
    }
    {
        SCOPED_TRACE("fragment");
        const Tarn::StageProgramEmission& e = ctx->fragmentStageEmission;
        const Tarn::DrawStageFigures& f = ctx->fragmentStageFigures;
        expectDefaults(e, f, 1);
        EXPECT_EQ(e.program.program, &f2->esl_state->encoder);
        // Without linked runtime state the pipeline gives no header sizes.
        for (const auto& h : e.headerValue) EXPECT_FALSE(h.has_value());
        EXPECT_EQ(f.usedBuffers.words[0], 0x80u);
        EXPECT_EQ(f.usedBuffers.words[1], 0u);
        EXPECT_EQ(f.programWord, 0u);
        EXPECT_EQ(f.depthRangeByte, 0u);
    }
    EXPECT_EQ(ctx->outputMapPipeline, &view);
    EXPECT_TRUE(view.hasFragmentProgram);
    EXPECT_FALSE(view.fragmentUsesOutputMap);
    EXPECT_FALSE(view.hasOwnColorAttachmentMap);
    for (uint8_t k = 0; k < 8; ++k) EXPECT_EQ(view.colorAttachmentMap[k], k);
    EXPECT_EQ(view.statelessChannelMasks[0], 0u);
    EXPECT_EQ(view.statelessChannelMasks[1], 0x30u);
    EXPECT_FALSE(view.lateBoundRenderTargets);
    // Count 3: bits 0-2 are 2, the rest as they were.
    EXPECT_EQ(vertexOutput()[3], 0xABCDEF02u);
}

// Pipelines without fragment program in a row leave the fragment figures empty without clearing them
// again; a fragment program bound after them fills them from its own state, and the next pipeline
// without one empties them.
TEST_F(RenderPipelineBindingTest, FragmentFiguresFollowTheFragmentProgramAcrossPipelinesWithoutOne)
{
    Tarn::HAL300::VertexProgramVariant* v1 = vertex(uint64_t{1} << 3);
    Tarn::HAL300::VertexProgramVariant* v2 = vertex(uint64_t{1} << 5);
    Tarn::HAL300::FragmentProgramVariant* f1 = fragment();
    Tarn::HAL300::FragmentProgramVariant* f2 = fragment();
    ASSERT_TRUE(f1->esl_state && f1->esl_state->encoder.finished());
    ASSERT_TRUE(f2->esl_state && f2->esl_state->encoder.finished());
    // f1 reads slots 2 and 35 (the depth ranges), f2 slot 7.
    f1->esl_state->stageBufferMask = {0x0000000800000004ull, 0};
    f1->esl_state->directRecord[1] = 0xAAAA5555;
    f2->esl_state->stageBufferMask = {0x80, 0};
    f2->esl_state->directRecord[1] = 0x12345678;
    struct Step {
        const char* name;
        Tarn::HAL300::VertexProgramVariant* v;
        Tarn::HAL300::FragmentProgramVariant* f;
        uint64_t usedLow;
        uint8_t depthRange;
        uint32_t templateWord1;
    };
    const Step steps[] = {
        {"no fragment program", v1, nullptr, 0, 0, 0},
        {"no fragment program again", v2, nullptr, 0, 0, 0},
        {"f1 after two without", v1, f1, 0x0000000800000004ull, 1, 0xAAAA5555},
        {"none after f1", v2, nullptr, 0, 0, 0},
        {"none again", v1, nullptr, 0, 0, 0},
        {"f2", v2, f2, 0x80, 0, 0x12345678},
        {"f1 after f2", v1, f1, 0x0000000800000004ull, 1, 0xAAAA5555},
        {"none after f1 again", v2, nullptr, 0, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ctx->setRenderPipelineStateCommon(pipeline(s.v, s.f));
        EXPECT_EQ(ctx->fragmentStageEmission.program.program, s.f ? &s.f->esl_state->encoder : nullptr);
        EXPECT_EQ(ctx->fragmentStageEmission.templateWords[1], s.templateWord1);
        EXPECT_EQ(ctx->fragmentStageFigures.usedBuffers.words[0], s.usedLow);
        EXPECT_EQ(ctx->fragmentStageFigures.usedBuffers.words[1], 0u);
        EXPECT_EQ(ctx->fragmentStageFigures.depthRangeByte, s.depthRange);
        EXPECT_EQ(ctx->vertexStageEmission.program.program, &s.v->esl->encoder);
    }
}

// The command flag bytes a variant's reply gives (module program field 109, bytes 0-2).
TEST_F(RenderPipelineBindingTest, CommandFlagBytesComeFromTheReply)
{
    programFields.u32[109] = 0x00C0A005;
    EXPECT_EQ(vertex(0)->properties.commandFlagBytes, (std::array<uint8_t, 3>{0x05, 0xA0, 0xC0}));
    programFields.u32.clear();
    EXPECT_EQ(fragment()->properties.commandFlagBytes, (std::array<uint8_t, 3>{}));
}

// What binding ORs into the pass's render command, read by field from the kick the kernel kept: the
// vertex variant's two command flag bytes, the fragment variant's first and third, the runtime states'
// second flag byte (vertex: geometry byte, fragment: 0x80c) and the two pass words; the fragment
// variant's second byte makes the pass load its attachments. Bytes already set stay set.
TEST_F(RenderPipelineBindingTest, CommandFlagBytesAndPassWordsInTheRenderCommand)
{
    using R = DockyardRenderCommandLayout;
    struct Case {
        const char* name;
        std::array<uint8_t, 3> vertexFlags, fragmentFlags;
        uint8_t vertexRuntime, fragmentRuntime;
        // 0x23f, 0x242, 0x24b, 0x648, 0x650, 0x80c, 0x645
        std::array<uint64_t, 7> want;
    };
    const Case cases[] = {
        {"nothing set", {}, {}, 0, 0, {0x80, 0, 0, 0, 0, 0, 0}},
        {"every byte", {0x05, 0x30, 0xFF}, {0x02, 0x01, 0x40}, 1, 1, {0x85, 0x30, 1, 0x02, 0x40, 1, 1}},
        {"fragment only", {}, {0x10, 0, 0x08}, 0, 1, {0x80, 0, 0, 0x10, 0x08, 1, 0}},
    };
    const SysRecordField fields[] = {R::tilingRecordFlags,    R::tilingRecordFlags2,   R::geometryRecordFlags,
                                     R::fragmentRecordFlags,  R::fragmentRecordFlags3, R::fragmentRuntimeFlags,
                                     R::loadsAttachments};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!encoder) {
            cb = newCommandBuffer();
            encoder = cb->renderCommandEncoderWithDescriptor(&pass);
            ASSERT_TRUE(encoder);
            ctx = static_cast<TarnSorrelFamilyRenderContext*>(encoder.get())->_impl.get();
        }
        Tarn::VertexProgramVariant* v = vertex(0);
        v->properties.commandFlagBytes = c.vertexFlags;
        Tarn::FragmentProgramVariant* f = fragment();
        f->properties.commandFlagBytes = c.fragmentFlags;
        Tarn::RenderPipeline* p = pipeline(v, f);
        p->mainRuntimeState(Tarn::RenderPipeline::kVertexStage).uses_dpg = c.vertexRuntime;
        p->mainRuntimeState(Tarn::RenderPipeline::kFragmentStage).uses_dpg = c.fragmentRuntime;
        ASSERT_NE(ctx->renderCommand, nullptr);
        ctx->renderCommand->set(R::tilingRecordFlags, 0x80);
        ctx->passWord32 = 0x11223344;
        ctx->passWord64 = 0x5566778899AABBCCull;
        ctx->setRenderPipelineStateCommon(p);
        const auto kicks = endAndTakeKicks();
        ASSERT_EQ(kicks.size(), 1u);
        const std::span<const uint8_t> record(kicks[0]);
        for (size_t i = 0; i < std::size(fields); ++i)
            EXPECT_EQ(sysRecordGet(record, fields[i]).value_or(~0ull), c.want[i]) << fields[i].name;
        EXPECT_EQ(sysRecordGet(record, R::bindingPassWord32).value_or(0), 0x11223344u);
        EXPECT_EQ(sysRecordGet(record, R::bindingPassWord64).value_or(0), 0x5566778899AABBCCull);
        finishAll();
    }
}

// A tile pipeline's second command flag byte makes the pass load its attachments and its runtime
// state's second flag byte goes to 0x80c; a vertex pipeline's runtime state byte sets the geometry byte.
TEST_F(RenderPipelineBindingTest, TileAndRuntimeStateFlagBytes)
{
    using R = DockyardRenderCommandLayout;
    Tarn::RenderPipeline* tile = pipeline(nullptr, nullptr);
    tile->tile_variant = fragment();
    tile->tile_variant->properties.commandFlagBytes = {0, 1, 0};
    tile->mainRuntimeState(Tarn::RenderPipeline::kTileStage).uses_dpg = 1;
    ASSERT_FALSE(ctx->attachmentReadPipelineBound);
    ctx->setRenderPipelineStateCommon(tile);
    EXPECT_TRUE(ctx->attachmentReadPipelineBound);
    ASSERT_NE(ctx->renderCommand, nullptr);
    EXPECT_EQ(ctx->renderCommand->get(R::fragmentRuntimeFlags), 1u);
    EXPECT_EQ(ctx->renderCommand->get(R::geometryRecordFlags), 0u);

    // A vertex pipeline whose runtime state sets nothing leaves the geometry byte as it is.
    Tarn::RenderPipeline* plain = pipeline(vertex(0), fragment());
    ctx->setRenderPipelineStateCommon(plain);
    EXPECT_EQ(ctx->renderCommand->get(R::geometryRecordFlags), 0u);
    Tarn::RenderPipeline* dpg = pipeline(vertex(0), fragment());
    dpg->mainRuntimeState(Tarn::RenderPipeline::kVertexStage).uses_dpg = 1;
    ctx->setRenderPipelineStateCommon(dpg);
    EXPECT_EQ(ctx->renderCommand->get(R::geometryRecordFlags), 1u);
}

// Newly bound stages report their linked temporary registers (131 vertex, 195 fragment, 451 tile) when
// not zero, and a fragment variant its two pass inputs (196); the same variants again report nothing.
TEST_F(RenderPipelineBindingTest, RegisterAndPassInputTraceEvents)
{
    Tarn::FragmentProgramVariant* f = fragment();
    f->pass_input_a = 7;
    f->pass_input_b = 9;
    Tarn::VertexProgramVariant* v = vertex(0);
    Tarn::RenderPipeline* p = pipeline(v, f);
    p->mainRuntimeState(Tarn::RenderPipeline::kVertexStage).max_temporary_register_count = 24;
    p->mainRuntimeState(Tarn::RenderPipeline::kFragmentStage).max_temporary_register_count = 0;
    Tarn::RenderPipeline* again = pipeline(v, f);
    Tarn::RenderPipeline* tile = pipeline(nullptr, nullptr);
    tile->tile_variant = fragment();
    tile->mainRuntimeState(Tarn::RenderPipeline::kTileStage).max_temporary_register_count = 40;

    GantryClearTraceEventsForTesting();
    GantrySetDeviceTracingForTesting(true);
    ctx->setRenderPipelineStateCommon(p);
    ctx->setRenderPipelineStateCommon(again);
    ctx->setRenderPipelineStateCommon(tile);
    GantrySetDeviceTracingForTesting(false);
    struct Event {
        uint32_t code;
        uint64_t a, b;
        bool operator==(const Event&) const = default;
    };
    std::vector<Event> events;
    for (const GantryTraceEventRecord& e : GantryRecordedTraceEventsForTesting()) {
        if (e.eventClass != 0x80 || !(e.code == 131 || e.code == 195 || e.code == 196 || e.code == 451)) continue;
        EXPECT_EQ(e.words[0], ctx->commandBufferTraceId);
        EXPECT_EQ(e.words[1], ctx->encoderTraceId);
        events.push_back({e.code, e.words[2], e.words[3]});
    }
    GantryClearTraceEventsForTesting();
    EXPECT_EQ(events, (std::vector<Event>{{131, 24, 0}, {196, 7, 9}, {451, 40, 0}}));
}

// A pipeline that may amplify, bound while no amplification count was set in the pass, gets one view
// with the default mappings (8 zero bytes at vertex slot 58) and the pending flag is cleared; a
// pipeline of one view, or a pass whose count was set, keeps the count.
TEST_F(RenderPipelineBindingTest, DefaultAmplificationOfAmplifyingPipelines)
{
    struct Case {
        const char* name;
        uint32_t maxAmplification;
        uint32_t countSetBefore;  // 0: none
        uint32_t wantCount;
        bool wantPending;
    };
    const Case cases[] = {
        {"amplifying pipeline", 2, 0, 1, false},
        {"one view", 1, 0, 3, true},
        {"count set in the pass", 4, 3, 3, false},
    };
    const KLNVertexAmplificationViewMapping given[3] = {{1, 2}, {3, 4}, {5, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx->secondDirtyBits |= Tarn::kSecondDirtyDefaultAmplification;
        if (c.countSetBefore) {
            ASSERT_TRUE(ctx->setVertexAmplificationCount(c.countSetBefore, given));
        } else {
            // Three views without clearing the pending flag: the binding's own copy is then the only one.
            ctx->rasterState.amplificationCount = 3;
            ctx->vertexBindings.driverArguments->bufferGPUAddress[58 - 31] = 0;
        }
        Tarn::RenderPipeline* p = pipeline(vertex(0), fragment());
        p->max_vertex_amplification_count = c.maxAmplification;
        ctx->setRenderPipelineStateCommon(p);
        EXPECT_EQ(ctx->rasterState.amplificationCount, c.wantCount);
        EXPECT_EQ((ctx->secondDirtyBits & Tarn::kSecondDirtyDefaultAmplification) != 0, c.wantPending);
        // Word 3 bits 0-2 of the vertex output block: count - 1.
        EXPECT_EQ(vertexOutput()[3] & 7u, (c.wantCount - 1) & 7u);
        const uint64_t slot = ctx->vertexBindings.driverArguments->bufferGPUAddress[58 - 31];
        if (c.maxAmplification >= 2 && !c.countSetBefore) {
            ASSERT_NE(slot, 0u);
            EXPECT_EQ(gpuWords(slot, 2), (std::vector<uint32_t>{0, 0}));
            EXPECT_EQ(ctx->viewMappings[0].viewportArrayIndexOffset, 0u);
        } else if (!c.countSetBefore) {
            EXPECT_EQ(slot, 0u);
        }
    }
}

// A post-tessellation vertex program hands the pipeline's tessellation settings to the tessellation
// context.
TEST_F(RenderPipelineBindingTest, TessellatedVertexProgramSetsTheTessellationContext)
{
    Tarn::VertexProgramVariant* v = vertex(0);
    v->tessellationMode = 1;
    Tarn::RenderPipeline* p = pipeline(v, fragment());
    p->tess_partition_mode = 1;
    p->tess_winding = 1;
    p->tess_factor_step_function = 2;
    p->max_tessellation_factor = 32.0f;
    ctx->setRenderPipelineStateCommon(p);
    auto* tessellation = ctx->tessellationContext.object();
    ASSERT_NE(tessellation, nullptr);
    EXPECT_EQ(tessellation->vertexVariant, v);
    EXPECT_EQ(tessellation->partitionMode, 1u);
    EXPECT_EQ(tessellation->winding, 1u);
    EXPECT_EQ(tessellation->stepFunction, 2u);
    EXPECT_EQ(tessellation->maxFactor, 32u);
    EXPECT_EQ(ctx->dirtyBits.stage(Tarn::RenderDirtyBits::kVertex).flags & 0x20, 0x20u);
}

// With a geometry context, an amplification count also reaches the object and mesh tables, and the
// mesh stage gets its own copy of the mappings at its slot 58; a bound mesh program's output block is
// due again.
TEST_F(RenderPipelineBindingTest, AmplificationReachesTheGeometryContext)
{
    const KLNVertexAmplificationViewMapping given[3] = {{1, 2}, {3, 4}, {5, 6}};
    auto* geometry = ctx->geometryContext.object();
    ASSERT_NE(geometry, nullptr);
    for (bool meshBound : {false, true}) {
        SCOPED_TRACE(meshBound);
        Tarn::GeometryStageFigures mesh = geometry->meshFigures();
        mesh.bound = meshBound;
        Tarn::GeometryStageFiguresTestAccess::replaceMeshFigures(*geometry, mesh);
        ctx->dirtyBits.clear();
        ASSERT_TRUE(ctx->setVertexAmplificationCount(3, given));
        const uint64_t vertexCopy = ctx->vertexBindings.driverArguments->bufferGPUAddress[58 - 31];
        const uint64_t meshCopy = geometry->meshBindings.driverArguments->bufferGPUAddress[58 - 31];
        ASSERT_NE(meshCopy, 0u);
        EXPECT_NE(meshCopy, vertexCopy);
        EXPECT_EQ(meshCopy % 16, 0u);
        EXPECT_EQ(gpuWords(meshCopy, 6), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(geometry->meshBindings.boundBufferResources[58], ctx->vertexBindings.boundBufferResources[58]);
        EXPECT_EQ(geometry->objectBindings.driverArguments->amplificationCount, 3u);
        EXPECT_EQ(geometry->meshBindings.driverArguments->amplificationCount, 3u);
        EXPECT_TRUE(ctx->dirtyBits.stage(Tarn::RenderDirtyBits::kMesh).bufferDirty.test(58));
        // Bit 26, and bit 2 only with a mesh program.
        EXPECT_EQ(ctx->dirtyBits.drawDirtyBits & 0x4000004ull, meshBound ? 0x4000004ull : 0x4000000ull);
    }
}

// SCS tables of the tile, object and mesh stages: the tile stage's goes to its driver table at slot 65
// without masks; a mesh pipeline's object and mesh tables go to the geometry context's tables with
// their stage masks and dirty bits 16-17 and 26-27; a pipeline without mesh stage binds neither.
TEST_F(RenderPipelineBindingTest, ScsTablesOfTileObjectAndMeshStages)
{
    using Stage = Tarn::RenderPipeline::Stage;
    Tarn::Heap<true>& heap = device->_impl->_heaps->generic();
    std::shared_ptr<Tarn::HeapBuffer> tables[5];
    for (auto& t : tables) {
        t = Tarn::HeapBuffer::create(heap, 8, true);
        ASSERT_TRUE(t);
    }
    const auto withTables = [&](Tarn::RenderPipeline* p, uint32_t mask) {
        for (Stage stage : {Tarn::RenderPipeline::kTileStage, Tarn::RenderPipeline::kObjectStage, Tarn::RenderPipeline::kMeshStage})
            p->scsConfigTables[stage] = tables[stage];
        p->scsStageMask = mask;
        return p;
    };

    // Object and mesh bits of a vertex pipeline: nothing made.
    ctx->setRenderPipelineStateCommon(withTables(pipeline(vertex(0), fragment()), 0b11000));
    EXPECT_FALSE(ctx->geometryContext.exists());

    Tarn::RenderPipeline* tile = withTables(pipeline(nullptr, nullptr), 0b00100);
    tile->tile_variant = fragment();
    ctx->dirtyBits.clear();
    ctx->setRenderPipelineStateCommon(tile);
    Tarn::TileStageBindings& tileStage = ctx->tileStage();
    EXPECT_EQ(tileStage.driverArguments->bufferGPUAddress[65 - 31], tables[Tarn::RenderPipeline::kTileStage]->gpuAddress());
    EXPECT_EQ(tileStage.boundBufferResources[65], &tables[Tarn::RenderPipeline::kTileStage]->resource()->_res);
    EXPECT_FALSE(ctx->dirtyBits.stage(Tarn::RenderDirtyBits::kFragment).bufferBind.test(65));

    auto mesh = std::make_unique<Tarn::HAL300::MeshProgramVariant>(reply());
    Tarn::RenderPipeline* meshPipeline = withTables(pipeline(nullptr, fragment()), 0b11000);
    meshPipeline->mesh_variant = mesh.get();
    ctx->dirtyBits.clear();
    ctx->setRenderPipelineStateCommon(meshPipeline);
    auto* geometry = ctx->geometryContext.object();
    ASSERT_NE(geometry, nullptr);
    EXPECT_EQ(geometry->objectBindings.driverArguments->bufferGPUAddress[65 - 31], tables[Tarn::RenderPipeline::kObjectStage]->gpuAddress());
    EXPECT_EQ(geometry->meshBindings.driverArguments->bufferGPUAddress[65 - 31], tables[Tarn::RenderPipeline::kMeshStage]->gpuAddress());
    EXPECT_EQ(geometry->objectBindings.boundBufferResources[65], &tables[Tarn::RenderPipeline::kObjectStage]->resource()->_res);
    EXPECT_EQ(geometry->meshBindings.boundBufferResources[65], &tables[Tarn::RenderPipeline::kMeshStage]->resource()->_res);
    for (Tarn::RenderDirtyBits::Stage stage : {Tarn::RenderDirtyBits::kObject, Tarn::RenderDirtyBits::kMesh}) {
        SCOPED_TRACE(stage);
        EXPECT_TRUE(ctx->dirtyBits.stage(stage).bufferBind.test(65));
        EXPECT_TRUE(ctx->dirtyBits.stage(stage).bufferDirty.test(65));
    }
    EXPECT_EQ(ctx->dirtyBits.drawDirtyBits & 0xC030000ull, 0xC030000ull);
    ctx->setRenderPipelineStateCommon(pipeline(vertex(0), fragment()));
    meshPipeline->mesh_variant = nullptr;
    variants.push_back(std::move(mesh));
}

// A mesh pipeline adds the object and mesh stages' allocations when its object variant changed, only
// the mesh stage's when only the mesh variant changed, and none when neither did.
TEST_F(RenderPipelineBindingTest, ResidencyOfChangedObjectAndMeshStages)
{
    auto meshA = std::make_unique<Tarn::HAL300::MeshProgramVariant>(reply());
    auto meshB = std::make_unique<Tarn::HAL300::MeshProgramVariant>(reply());
    const TKCDeserializedReply& r = reply();
    auto object = std::make_unique<Tarn::HAL300::ObjectProgramVariant>(*device->_impl, r, "o", Tarn::ProgramBindingRemap(r, 2, false),
                                                                       nullptr, false, false, nullptr);
    struct Case {
        const char* name;
        Tarn::MeshProgramVariant* mesh;
        Tarn::ObjectProgramVariant* object;
        bool wantObject, wantMesh;  // 0x80 entries after the binding
    };
    const Case cases[] = {
        {"first mesh pipeline, no object stage", meshA.get(), nullptr, false, true},
        {"another mesh variant", meshB.get(), nullptr, false, true},
        {"the same variants", meshB.get(), nullptr, false, false},
        {"an object variant", meshB.get(), object.get(), true, true},
    };
    const auto flagsOf = [&](const GantryKilnResource* b) -> int64_t {
        for (const GantryResourceListEntry& e : ctx->resourceList->entries)
            if (e.record == &b->_res) return e.flags;
        return -1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh allocations per case: the list shows what this binding added.
        const Ref<GantryKilnResource> blocks[2] = {TarnTest::makeBlock(device.get()), TarnTest::makeBlock(device.get())};
        Tarn::RenderPipeline* p = pipeline(nullptr, fragment());
        p->mesh_variant = c.mesh;
        p->object_variant = c.object;
        for (uint32_t i = 0; i < 2; ++i) p->resource_info[i] = Tarn::RenderPipelineResource::of(blocks[i].get());
        p->resource_count = 2;
        p->objectResidencyMask = 0b01;
        p->meshResidencyMask = 0b10;
        ASSERT_NE(ctx->resourceList, nullptr);
        ctx->setRenderPipelineStateCommon(p);
        EXPECT_EQ(flagsOf(blocks[0].get()) != -1, c.wantObject);
        EXPECT_EQ(flagsOf(blocks[1].get()) != -1, c.wantMesh);
    }
    ctx->setRenderPipelineStateCommon(pipeline(vertex(0), fragment()));
    variants.push_back(std::move(meshA));
    variants.push_back(std::move(meshB));
    variants.push_back(std::move(object));
}

// A mesh pipeline whose object variant is dropped while its mesh variant stays (only the object stage's
// figures are stored again) leaves the draws no object stage: they launch the mesh grid through the
// passthrough path.
TEST_F(RenderPipelineBindingTest, AMeshPipelineThatDropsItsObjectVariantLeavesNoObjectStage)
{
    auto mesh = std::make_unique<Tarn::HAL300::MeshProgramVariant>(reply());
    const TKCDeserializedReply& r = reply();
    auto object = std::make_unique<Tarn::HAL300::ObjectProgramVariant>(*device->_impl, r, "o", Tarn::ProgramBindingRemap(r, 2, false),
                                                                       nullptr, false, false, nullptr);
    auto* geometry = ctx->geometryContext.object();
    ASSERT_NE(geometry, nullptr);
    const std::pair<Tarn::ObjectProgramVariant*, bool> steps[] = {{object.get(), true}, {nullptr, false}, {object.get(), true}};
    for (auto [variant, objectStage] : steps) {
        SCOPED_TRACE(variant != nullptr);
        Tarn::RenderPipeline* p = pipeline(nullptr, fragment());
        p->mesh_variant = mesh.get();
        p->object_variant = variant;
        ctx->setRenderPipelineStateCommon(p);
        EXPECT_EQ(geometry->objectFigures().bound, variant != nullptr);
        EXPECT_EQ(geometry->hasObjectStage(), objectStage);
    }
    ctx->setRenderPipelineStateCommon(pipeline(vertex(0), fragment()));
    variants.push_back(std::move(mesh));
    variants.push_back(std::move(object));
}

// The newer instance ORs the same bytes into its own render command and keeps the same pass flag.
TEST_F(RenderPipelineBindingTest, NewerInstanceCommandFlagBytes)
{
    using R = DockyardRenderCommandLayout;
    RenderContextB* newer = newerContext();
    ASSERT_NE(newer, nullptr);
    ASSERT_NE(newer->renderCommand, nullptr);
    Tarn::VertexProgramVariant* v = vertex(0);
    v->properties.commandFlagBytes = {0x03, 0x0C, 0};
    Tarn::FragmentProgramVariant* f = fragment();
    f->properties.commandFlagBytes = {0x20, 0x02, 0x10};
    Tarn::RenderPipeline* p = pipeline(v, f);
    p->mainRuntimeState(Tarn::RenderPipeline::kFragmentStage).uses_dpg = 1;
    newer->passWord32 = 0xCAFE;
    newer->setRenderPipelineStateCommon(p);
    const std::pair<SysRecordField, uint64_t> want[] = {
        {R::tilingRecordFlags, 0x03},   {R::tilingRecordFlags2, 0x0C},   {R::fragmentRecordFlags, 0x20},
        {R::fragmentRecordFlags3, 0x10}, {R::fragmentRuntimeFlags, 1},   {R::bindingPassWord32, 0xCAFE},
        {R::geometryRecordFlags, 0}};
    for (const auto& [field, value] : want) EXPECT_EQ(newer->renderCommand->get(field), value) << field.name;
    EXPECT_TRUE(newer->attachmentReadPipelineBound);
}

}  // namespace
}  // namespace TarnTest
