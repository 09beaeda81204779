// What a render pipeline object answers from its core pipeline: its identifier, its allocated bytes and
// its function handles by stage.
#include <gtest/gtest.h>

#include "device/tarn_function_handle.h"
#include "platform/kiln/function.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "render/tarn_render_pipeline_state.h"

namespace {

Ref<TarnSorrelFamilyRenderPipeline> pipeline(bool indirect)
{
    auto d = makeRef<KLNRenderPipelineDescriptor>();
    d->setSupportIndirectCommandBuffers(indirect);
    return Ref<TarnSorrelFamilyRenderPipeline>::adopt(
        TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(nullptr, d.get()));
}

TEST(RenderPipelineQueries, IdentifierAndAllocatedSize)
{
    const Ref<TarnSorrelFamilyRenderPipeline> a = pipeline(false), b = pipeline(false), icb = pipeline(true);
    // Without indirect support: distinct per pipeline and fixed for its life.
    EXPECT_NE(a->uniqueIdentifier(), b->uniqueIdentifier());
    EXPECT_EQ(a->uniqueIdentifier(), a->uniqueIdentifier());
    // With it: the record's GPU identifier.
    icb->_impl.gpuUniqueIdentifier = 0x1000000040ull;
    EXPECT_EQ(icb->uniqueIdentifier(), 0x1000000040ull);
    // The indirect pipeline record adds its 440 bytes; no stage variants, no slot.
    EXPECT_EQ(a->allocatedSize(), 0u);
    EXPECT_EQ(icb->allocatedSize(), 440u);
    EXPECT_EQ(a->resourceIndex(), 0u);
    EXPECT_EQ(a->getVertexShaderTelemetryID(), 0u);
    EXPECT_EQ(a->getFragmentShaderTelemetryID(), 0u);
    EXPECT_EQ(a->maxTotalThreadsPerThreadgroup(), 0u);
    EXPECT_EQ(a->maxTotalThreadsPerObjectThreadgroup(), 0u);
    EXPECT_EQ(a->maxTotalThreadsPerMeshThreadgroup(), 0u);
}

TEST(RenderPipelineQueries, FunctionHandlesByStage)
{
    const Ref<TarnSorrelFamilyRenderPipeline> p = pipeline(false);
    const Ref<KLNFunction> f = makeRef<KLNFunction>();
    const Ref<TarnSorrelFamilyFunctionHandle> h = TarnSorrelFamilyFunctionHandle::create(
        TarnSorrelFamilyFunctionHandle::kVisibleOffset, "shade", nullptr, 0x40, nullptr);
    p->_impl.stageFunctionsByName[Tarn::RenderPipeline::kFragmentStage]["shade"] = f;
    p->_impl.stageFunctionHandles[Tarn::RenderPipeline::kFragmentStage][f.get()] = h;
    struct Case {
        const char* name;
        uint64_t stage;
        bool found;
    };
    const Case cases[] = {
        {"shade", 2, true},
        {"shade", 1, false},   // another stage
        {"shade", 3, false},   // two stages at once
        {"shade", 32, false},  // not a stage
        {"other", 2, false},
        {nullptr, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.name ? c.name : "nil") << " " << c.stage);
        EXPECT_EQ(p->functionHandleWithName_stage(c.name, c.stage), c.found ? h.get() : nullptr);
    }
    EXPECT_EQ(p->fragmentFunctionHandleWithFunction(f.get()), h.get());
    EXPECT_EQ(p->vertexFunctionHandleWithFunction(f.get()), nullptr);
    EXPECT_EQ(p->fragmentFunctionHandleWithFunction(nullptr), nullptr);
}

}  // namespace
