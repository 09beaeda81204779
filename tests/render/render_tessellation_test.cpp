// Patch draws of the classic render encoder through its tessellation context: the tessellation state
// record and the patch draw records at the end of the control stream (words computed by hand), the
// vertex driver slots they fill, the factor setters, the half-precision factor scale, and the refusals
// of bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/gantry/resource_list.h"
#include "platform/kiln/failure.h"
#include "programs/variants/user_program_variants.h"
#include "render/hw_tessellation_context.h"
#include "render/render_context.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarna_render_context.h"
#include "tests/compiler/user_stage_test_support.h"
#include "tests/render/render_classic_pass_fixture.h"

namespace TarnTest {
namespace {

using Tarn::HAL300::RenderContextA;

uint32_t hi8(uint64_t a) { return static_cast<uint32_t>((a >> 32) & 0xFF); }
uint32_t top8(uint64_t a) { return static_cast<uint32_t>((a >> 40) & 0xFF); }
uint32_t hi16(uint64_t a) { return static_cast<uint32_t>((a >> 32) & 0xFFFF); }
uint32_t lo32(uint64_t a) { return static_cast<uint32_t>(a); }

class TessellationTest : public ClassicPassTest {
protected:
    void SetUp() override
    {
        ClassicPassTest::SetUp();
        TKCCannedProgram program;
        program.code = std::vector<uint8_t>(64, 3);
        const std::vector<uint8_t> image = TarnCompilerCoreService::buildReplyImage(program, "f", {}, {});
        ASSERT_TRUE(reply.deserialize(image.data(), image.size()));
        vertex = std::make_unique<Tarn::HAL300::VertexProgramVariant>(
            *device->_impl, reply, "f", Tarn::ProgramBindingRemap(reply, 2, false), nullptr, Tarn::VsStateConfigGen3(reply),
            false, nullptr, false);
        vertex->tessellationMode = 1;  // a post-tessellation vertex program
        pipeline.vertex_variant = vertex.get();
        pipeline.tess_partition_mode = 2;
        pipeline.tess_winding = 1;
        pipeline.tess_factor_step_function = 1;
        pipeline.tess_factor_format = 0;
        pipeline.max_tessellation_factor = 16.0f;
        factors = newBuffer(10);
        arguments = newBuffer(64);
        patchIndices = newBuffer(64);
        ASSERT_TRUE(factors && arguments && patchIndices);
        ASSERT_EQ(factors->_res.length(), 10u);
    }
    void TearDown() override
    {
        // The program goes before the device the base fixture releases.
        rc->setRenderPipelineStateCommon(nullptr);
        vertex.reset();
        ClassicPassTest::TearDown();
    }
    void bind(const Tarn::RenderPipeline& p) { rc->setRenderPipelineStateCommon(&p); }
    uint8_t* streamPosition() { return rc->dataBufferAllocator.state(Tarn::kPoolVDM).position; }
    std::vector<uint32_t> wordsSince(const uint8_t* before)
    {
        std::vector<uint32_t> w(static_cast<size_t>(streamPosition() - before) / 4);
        std::memcpy(w.data(), before, w.size() * 4);
        return w;
    }
    uint64_t vertexSlot(uint32_t s) const { return rc->vertexBindings.driverArguments->bufferGPUAddress[s - 31]; }
    uint32_t driverValue(const SysRecordField& f) const
    {
        const auto* bytes = reinterpret_cast<const uint8_t*>(rc->vertexBindings.driverArguments->rest);
        return static_cast<uint32_t>(sysRecordGet({bytes, Tarn::VertexTessellationValuesLayout::kSize}, f).value_or(0));
    }
    // The kick's list flags of the allocation behind `buffer` (small buffers may share one).
    uint32_t gantryFlags(const TarnSorrelFamilyBuffer* buffer) const { return listed(buffer->_res).value_or(0); }
    Tarn::HAL300::HWTessellationContextA* tessellation() { return rc->tessellationContext.get(); }
    void drawDirect(uint64_t start, uint64_t count, uint64_t instances, uint64_t base, TarnSorrelFamilyBuffer* indices = nullptr)
    {
        api->drawPatches_patchStart_patchCount_patchIndexBuffer_patchIndexBufferOffset_instanceCount_baseInstance(
            3, start, count, indices, 0, instances, base);
    }
    void drawIndirect(uint64_t offset)
    {
        api->drawPatches_patchIndexBuffer_patchIndexBufferOffset_indirectBuffer_indirectBufferOffset(3, nullptr, 0,
                                                                                                     arguments.get(), offset);
    }

    TKCDeserializedReply reply;
    std::unique_ptr<Tarn::HAL300::VertexProgramVariant> vertex;
    Tarn::RenderPipeline pipeline;
    Ref<TarnSorrelFamilyBuffer> factors, arguments, patchIndices;
};

// Half-precision factor scales: round to nearest even, 65520 and more become infinity, NaN stays a
// quiet NaN, tiny values become subnormals.
TEST(TessellationHalf, FloatsBecomeHalves)
{
    struct Case {
        float value;
        uint16_t half;
    };
    const Case cases[] = {
        {1.0f, 0x3C00},     {0.5f, 0x3800},      {-2.0f, 0xC000},   {1.0f / 3.0f, 0x3555},
        {65504.0f, 0x7BFF}, {65519.0f, 0x7BFF},  {65520.0f, 0x7C00}, {70000.0f, 0x7C00},
        {-70000.0f, 0xFC00}, {0.0f, 0x0000},     {5.9604645e-08f, 0x0001},
        {1.0009765625f, 0x3C01}, {1.00048828125f, 0x3C00}, {1.00146484375f, 0x3C02},
        {std::numeric_limits<float>::quiet_NaN(), 0x7E00}, {std::numeric_limits<float>::infinity(), 0x7C00},
    };
    for (const Case& c : cases) EXPECT_EQ(Tarn::halfFromFloat(c.value), c.half) << c.value;
}

// The state record's configuration and scale words for the bound pipeline's settings: bit 21 always,
// step function bits 17-18, format 19, (maximum - 1 - fractional odd) in 23-28, winding 29, partition
// 30-31; the scale is 1.0 unless scaling is enabled.
TEST_F(TessellationTest, StateRecordCarriesThePipelineSettings)
{
    struct Case {
        const char* name;
        uint32_t partition, winding, step, format;
        float maxFactor;
        bool scaleEnabled;
        float scale;
        uint32_t word1, word2;
    };
    const Case cases[] = {
        {"fractional odd, 16: 14", 2, 1, 1, 0, 16.0f, false, 8.0f, 0xA7220000, 0x3C00},
        {"power of two, 16: 15", 0, 0, 2, 1, 16.0f, false, 8.0f, 0x07AC0000, 0x3C00},
        {"integer, 64, scale 70000 is infinity", 1, 0, 0, 0, 64.0f, true, 70000.0f, 0x5FA00000, 0x7C00},
        {"fractional even, 1, scale 0.5", 3, 0, 3, 0, 1.0f, true, 0.5f, 0xC0260000, 0x3800},
    };
    api->setTessellationFactorBuffer_offset_instanceStride(factors.get(), 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tarn::RenderPipeline p;
        p.vertex_variant = vertex.get();
        p.tess_partition_mode = c.partition;
        p.tess_winding = c.winding;
        p.tess_factor_step_function = c.step;
        p.tess_factor_format = c.format;
        p.max_tessellation_factor = c.maxFactor;
        p.tessellation_factor_scale_enabled = c.scaleEnabled;
        bind(p);
        api->setTessellationFactorScale(c.scale);
        const uint8_t* before = streamPosition();
        drawDirect(0, 1, 1, 0);
        const std::vector<uint32_t> w = wordsSince(before);
        ASSERT_GE(w.size(), 12u);
        const size_t s = w.size() - 12;  // the state record, then the 9-word draw
        EXPECT_EQ(w[s], 0x40000090u);
        EXPECT_EQ(w[s + 1], c.word1);
        EXPECT_EQ(w[s + 2], c.word2);
        EXPECT_EQ(w[s + 3] & 0xFFFFFF00u, 0xB2F00C00u);
        rc->setRenderPipelineStateCommon(nullptr);
    }
}

// A direct patch draw: the driver slots (35 factors at the offset, 39 the factor buffer's base without
// a patch index buffer, 41 empty), the driver values, then the state record and the 9-word draw. A
// second draw with unchanged settings writes the draw alone.
TEST_F(TessellationTest, DirectPatchDrawWritesStateAndDraw)
{
    bind(pipeline);
    api->setTessellationFactorBuffer_offset_instanceStride(factors.get(), 4, 24);
    const uint64_t f = factors->_res.gpuAddress + 4;
    EXPECT_EQ(vertexSlot(35), f);
    const uint32_t records = rc->drawRecordCount;
    const uint8_t* before = streamPosition();
    drawDirect(5, 7, 2, 9);
    std::vector<uint32_t> w = wordsSince(before);
    ASSERT_GE(w.size(), 12u);
    const std::vector<uint32_t> expected{0x40000090, 0xA7220000, 0x3C00, 0xB2F00C00 | hi8(f), lo32(f), 7, 2, 5, 9, 6, 2, top8(f)};
    EXPECT_EQ(std::vector<uint32_t>(w.end() - 12, w.end()), expected);
    EXPECT_EQ(rc->drawRecordCount, records + 1);
    EXPECT_TRUE(rc->passHasDraws);
    EXPECT_NE(rc->telemetryWords[1] & RenderContextA::kTelemetryPatchDraw, 0u);
    EXPECT_EQ(vertexSlot(39), factors->_res.gpuAddress) << "the factor buffer's base, without its offset";
    EXPECT_EQ(vertexSlot(41), 0u);
    using V = Tarn::VertexTessellationValuesLayout;
    EXPECT_EQ(driverValue(V::controlPointsPerPatch), 3u);
    EXPECT_EQ(driverValue(V::hasPatchIndexBuffer), 0u);
    EXPECT_EQ(driverValue(V::baseInstance), 9u);
    EXPECT_EQ(gantryFlags(factors.get()) & 1u, 1u);
    EXPECT_EQ(tessellation()->changeFlags, 0u);

    // Unchanged settings: the draw alone; a patch index buffer takes slot 39.
    before = streamPosition();
    drawDirect(0, 4, 1, 0, patchIndices.get());
    w = wordsSince(before);
    ASSERT_GE(w.size(), 9u);
    EXPECT_EQ(w[w.size() - 9], 0xB2F00C00 | hi8(f));
    EXPECT_TRUE(w.size() < 12 || w[w.size() - 12] != 0x40000090u);
    EXPECT_EQ(vertexSlot(39), patchIndices->_res.gpuAddress);
    EXPECT_EQ(driverValue(V::hasPatchIndexBuffer), 1u);
}

// An indirect patch draw: its 7 words; the arguments' buffer enters the lists with 65 once; slot 45
// points at the base instance (+12), slot 44 at the patch start (+8) unless the pass passes no draw
// start, when it points at a 0 in pool 3.
TEST_F(TessellationTest, IndirectPatchDrawPointsIntoItsArguments)
{
    vertex->properties.usedBuffers.set(44);
    bind(pipeline);
    api->setTessellationFactorBuffer_offset_instanceStride(factors.get(), 0, 8);
    const uint64_t f = factors->_res.gpuAddress;
    struct Case {
        bool passDrawStart;
        bool patchStartFromArguments;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.passDrawStart);
        rc->passDrawStart = c.passDrawStart;
        const uint8_t* before = streamPosition();
        drawIndirect(16);
        const std::vector<uint32_t> w = wordsSince(before);
        ASSERT_GE(w.size(), 7u);
        const uint64_t i = arguments->_res.gpuAddress + 16;
        const std::vector<uint32_t> expected{0xB4300C00 | hi8(f), lo32(f), hi16(i), lo32(i) & ~3u, 2, 2, top8(f)};
        EXPECT_EQ(std::vector<uint32_t>(w.end() - 7, w.end()), expected);
        EXPECT_EQ(vertexSlot(45), i + 12);
        if (c.patchStartFromArguments) {
            EXPECT_EQ(vertexSlot(44), i + 8);
        } else {
            EXPECT_NE(vertexSlot(44), i + 8);
            uint32_t zero = 1;
            std::memcpy(&zero, rc->dataBufferAllocator.state(Tarn::kPoolVertexInline).position - 4, 4);
            EXPECT_EQ(zero, 0u);
        }
        EXPECT_EQ(gantryFlags(arguments.get()) & 65u, 65u);
    }
    rc->passDrawStart = true;
}

// The factor buffer (usage 1) and the last indirect buffer (65) are entered in every kick a patch draw
// writes into, also after a split between draws.
TEST_F(TessellationTest, TessellationBuffersEnterEveryKick)
{
    bind(pipeline);
    api->setTessellationFactorBuffer_offset_instanceStride(factors.get(), 0, 0);
    drawIndirect(0);
    EXPECT_EQ(gantryFlags(factors.get()) & 1u, 1u);
    EXPECT_EQ(gantryFlags(arguments.get()) & 65u, 65u);
    const uint32_t kicks = rc->splitCount;
    api->insertSplit();
    ASSERT_EQ(rc->splitCount, kicks + 1);
    drawIndirect(0);
    EXPECT_EQ(gantryFlags(factors.get()) & 1u, 1u);
    EXPECT_EQ(gantryFlags(arguments.get()) & 65u, 65u);
}

// A second pipeline with the same program and settings but another step function writes a new state
// record before the next patch draw, direct or indirect; the same pipeline again writes none.
TEST_F(TessellationTest, NewStepFunctionEmitsAStateRecord)
{
    api->setTessellationFactorBuffer_offset_instanceStride(factors.get(), 0, 0);
    struct Case {
        const char* name;
        std::function<void()> draw;
        size_t drawWords;
    };
    const Case cases[] = {
        {"direct", [&] { drawDirect(0, 1, 1, 0); }, 9},
        {"indirect", [&] { drawIndirect(0); }, 7},
    };
    // Two pipelines that differ in the step function alone.
    Tarn::RenderPipeline a, b;
    for (Tarn::RenderPipeline* p : {&a, &b}) {
        p->vertex_variant = vertex.get();
        p->tess_partition_mode = 0;
        p->tess_winding = 0;
        p->max_tessellation_factor = 8.0f;
    }
    a.tess_factor_step_function = 0;
    b.tess_factor_step_function = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bind(a);
        c.draw();
        const uint8_t* before = streamPosition();
        c.draw();
        EXPECT_EQ(wordsSince(before).size(), c.drawWords) << "unchanged settings";
        bind(b);
        before = streamPosition();
        c.draw();
        const std::vector<uint32_t> w = wordsSince(before);
        ASSERT_GE(w.size(), c.drawWords + 3);
        EXPECT_EQ(w[w.size() - c.drawWords - 3], 0x40000090u);
        EXPECT_EQ(w[w.size() - c.drawWords - 2], 0x03A20000u);  // step 1, maximum 8 - 1, power of two
        rc->setRenderPipelineStateCommon(nullptr);
    }
}

// The factor setters: a 10-byte buffer is 3 words (length field 2); the same buffer, offset and stride
// again changes nothing; the per-instance patch count is the stride over one patch's factors (quad
// patches with single-precision factors: 24 bytes).
TEST_F(TessellationTest, FactorSettersKeepTheirState)
{
    bind(pipeline);
    api->setTessellationFactorBuffer_offset_instanceStride(factors.get(), 0, 48);
    Tarn::HAL300::HWTessellationContextA* t = tessellation();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->factorWords, 3u);
    rc->dirtyBits.clear();
    t->changeFlags = 0;
    api->setTessellationFactorBuffer_offset_instanceStride(factors.get(), 0, 48);
    EXPECT_FALSE(rc->dirtyBits.stage(Tarn::RenderDirtyBits::kVertex).bufferDirty.test(35));
    EXPECT_EQ(t->changeFlags, 0u);
    api->setTessellationFactorScale(t->factorScale);
    EXPECT_EQ(t->changeFlags, 0u);
    api->setTessellationFactorScale(std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(t->changeFlags, 1u) << "a NaN scale always counts as changed";

    Tarn::RenderPipeline quads;
    quads.vertex_variant = vertex.get();
    quads.max_tessellation_factor = 16.0f;
    quads.tess_factor_step_function = 2;
    quads.tess_factor_format = 1;
    vertex->postTessellationSecond = 1;  // quad patches
    bind(quads);
    drawDirect(0, 1, 1, 0);
    EXPECT_EQ(driverValue(Tarn::VertexTessellationValuesLayout::patchesPerInstanceStride), 2u);
}

// Bad input is reported once under the draw's selector and draws nothing.
TEST_F(TessellationTest, BadPatchDrawsAreRefused)
{
    constexpr const char* kDirect =
        "-[TarnSorrelFamilyRenderContext drawPatches:patchStart:patchCount:patchIndexBuffer:patchIndexBufferOffset:"
        "instanceCount:baseInstance:]";
    constexpr const char* kIndirect =
        "-[TarnSorrelFamilyRenderContext drawPatches:patchIndexBuffer:patchIndexBufferOffset:indirectBuffer:"
        "indirectBufferOffset:]";
    constexpr const char* kFactors = "-[TarnSorrelFamilyRenderContext setTessellationFactorBuffer:offset:instanceStride:]";
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::function<void()> call;
        const char* method;
        const char* message;
    };
    TarnSorrelFamilyBuffer* ab = arguments.get();
    const Case cases[] = {
        {"no post-tessellation program", [&] { vertex->tessellationMode = 0; bind(pipeline); },
         [&] { drawDirect(0, 1, 1, 0); }, kDirect, "post-tessellation"},
        {"no factor buffer", [&] { bind(pipeline); }, [&] { drawDirect(0, 1, 1, 0); }, kDirect, "factor buffer"},
        {"patch count past 32 bits", [&] { bind(pipeline); }, [&] { drawDirect(0, uint64_t{1} << 32, 1, 0); }, kDirect,
         "does not fit"},
        {"null indirect buffer", [&] { bind(pipeline); },
         [&] { api->drawPatches_patchIndexBuffer_patchIndexBufferOffset_indirectBuffer_indirectBufferOffset(3, nullptr, 0, nullptr, 0); },
         kIndirect, "null"},
        {"arguments past the buffer", [&] { bind(pipeline); },
         [&] { api->drawPatches_patchIndexBuffer_patchIndexBufferOffset_indirectBuffer_indirectBufferOffset(3, nullptr, 0, ab, 52); },
         kIndirect, "outside"},
        {"factor offset past the buffer", [] {},
         [&] { api->setTessellationFactorBuffer_offset_instanceStride(factors.get(), 10, 0); }, kFactors, "not inside"},
        {"stride past 32 bits", [] {},
         [&] { api->setTessellationFactorBuffer_offset_instanceStride(factors.get(), 0, uint64_t{1} << 32); }, kFactors,
         "32 bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vertex->tessellationMode = 1;
        c.setUp();
        KLNClearReportedFailures();
        const uint8_t* before = streamPosition();
        const uint32_t records = rc->drawRecordCount;
        c.call();
        ASSERT_EQ(KLNReportedFailures().size(), 1u);
        EXPECT_EQ(KLNReportedFailures()[0].method, std::string(c.method));
        EXPECT_NE(KLNReportedFailures()[0].message.find(c.message), std::string::npos) << KLNReportedFailures()[0].message;
        EXPECT_EQ(streamPosition(), before);
        EXPECT_EQ(rc->drawRecordCount, records);
        rc->setRenderPipelineStateCommon(nullptr);
    }
    EXPECT_FALSE(rc->passHasDraws);
}

}  // namespace
}  // namespace TarnTest
