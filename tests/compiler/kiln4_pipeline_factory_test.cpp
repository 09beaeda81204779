// The Kiln4 pipeline factory: conversion into the classic roads, synchronous and asynchronous delivery,
// the roads each descriptor kind takes, unsupported descriptors and functions the conversion cannot make.
#include <gtest/gtest.h>

#include <thread>

#include "compiler/user_pipeline_factory.h"
#include "compiler/user_tile_shader_factory.h"
#include "compute/tarn_compute_pipeline.h"
#include "platform/kiln/compute_pipeline_reflection.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "tests/compiler/kiln4_test_support.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

struct Outcome {
    Ref<KLNObject> state;
    Ref<KLNObject> reflection;
    Ref<KLNError> error;
    int calls = 0;
    std::thread::id thread;
};

class Kiln4PipelineFactoryTest : public StageFactoryTest {
protected:
    // Its stage factories' variants live in the device's heaps: it goes before the device.
    std::unique_ptr<Tarn::UserPipelineFactory> pipelinesOwner = std::make_unique<Tarn::UserPipelineFactory>(&compiler, 0, true);
    Tarn::UserPipelineFactory& pipelines = *pipelinesOwner;
    Ref<KLNLibrary> library = makeRef<KLNLibrary>();

    void SetUp() override
    {
        StageFactoryTest::SetUp();
        library->setFunctions({newFunction("kernel", KLNFunctionTypeKernel), newFunction("vert", KLNFunctionTypeVertex)});
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 0xA5);
        registerProgram(TKCStreamTokenComputeProgram, p);
    }
    void TearDown() override
    {
        pipelinesOwner.reset();
        StageFactoryTest::TearDown();
    }
    Ref<KLN4LibraryFunctionDescriptor> libraryFunction(const std::string& name) { return TarnTest::libraryFunction(library, name); }
    Ref<KLN4ComputePipelineDescriptor> compute(const std::string& name = "kernel")
    {
        auto d = makeRef<KLN4ComputePipelineDescriptor>();
        d->setComputeFunctionDescriptor(libraryFunction(name));
        d->setLabel("k4");
        return d;
    }
    Outcome computeNow(const KLN4ComputePipelineDescriptor* d, bool wantReflection = false)
    {
        Outcome o;
        o.state = pipelines.createComputePipeline(d, nullptr, device.get(), nullptr, nullptr,
                                                  wantReflection ? &o.reflection : nullptr, &o.error, nullptr, nullptr);
        return o;
    }
    template <class Call>
    Outcome later(Call call)
    {
        Outcome o;
        CallCounter done;
        const Ref<KLNObject> returned = call([&](KLNObject* s, KLNObject* r, KLNError* e) {
            o.state = Ref<KLNObject>(s);
            o.reflection = Ref<KLNObject>(r);
            o.error = Ref<KLNError>(e);
            ++o.calls;
            done.hit();
        });
        EXPECT_FALSE(returned);
        EXPECT_TRUE(done.waitFor(1));
        // Nothing more arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(done.calls(), 1);
        return o;
    }
    static void expectError(const Outcome& o, int64_t code, const std::string& message)
    {
        EXPECT_FALSE(o.state);
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->domain(), kTarnErrorDomain);
        EXPECT_EQ(o.error->code(), code);
        EXPECT_EQ(o.error->localizedDescription(), message);
    }
};

TEST_F(Kiln4PipelineFactoryTest, ComputeThroughTheClassicRoad)
{
    auto d = compute();
    d->options()->setShaderReflection(KLN4ShaderReflectionBindingInfo | KLN4ShaderReflectionBufferTypeInfo);
    const Outcome o = computeNow(d.get(), true);
    ASSERT_TRUE(o.state) << (o.error ? o.error->localizedDescription() : "");
    auto* state = dynamic_cast<TarnSorrelFamilyComputePipeline*>(o.state.get());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->label(), "k4");
    // Reflection bits 0 and 1 reached the classic road: its reflection carries them.
    auto* reflection = dynamic_cast<KLNComputePipelineReflection*>(o.reflection.get());
    ASSERT_TRUE(reflection);
    EXPECT_EQ(reflection->options() & 0x3, 0x3u);

    const std::vector<TarnCompilerCoreService::ReceivedRequest> requests = service->receivedRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request->function()->name(), "kernel");
    // No lookup archives: no archive list.
    EXPECT_TRUE(requests[0].request->binaryArchives().empty());
}

// An asynchronous request whose functions are all library functions still creates the pipeline on the
// factory's queue: the compile request is sent from there, not from the caller's thread.
TEST_F(Kiln4PipelineFactoryTest, AsynchronousCreationRunsOnTheFactoryQueue)
{
    auto d = compute();
    const Outcome o = later([&](Tarn::UserPipelineFactory::PipelineCompletion c) {
        return pipelines.createComputePipeline(d.get(), nullptr, device.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                               std::move(c));
    });
    ASSERT_TRUE(o.state);
    EXPECT_FALSE(o.error);
    const auto requests = service->receivedRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].thread, std::this_thread::get_id());
}

// A stage function the conversion cannot make fails the request (it used to be built without it).
TEST_F(Kiln4PipelineFactoryTest, MissingStageFunctionFails)
{
    auto d = compute("absent");
    expectError(computeNow(d.get()), 2, "Internal error during compute pipeline creation");
    const Outcome async = later([&](Tarn::UserPipelineFactory::PipelineCompletion c) {
        return pipelines.createComputePipeline(d.get(), nullptr, device.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                               std::move(c));
    });
    expectError(async, 2, "Internal error during compute pipeline creation");

    auto render = makeRef<KLN4RenderPipelineDescriptor>();
    render->setVertexFunctionDescriptor(libraryFunction("absent"));
    Outcome r;
    r.state = pipelines.createRenderPipeline(render.get(), nullptr, device.get(), nullptr, nullptr, nullptr, &r.error,
                                             nullptr, nullptr);
    expectError(r, 2, "Internal error during render pipeline creation");
    EXPECT_EQ(compiles(), 0u);
}

// A descriptor of no render kind fails with code 2 on both forms (the asynchronous handler used to be
// left uncalled).
TEST_F(Kiln4PipelineFactoryTest, UnsupportedRenderDescriptorFails)
{
    auto notRender = compute();
    Outcome now;
    now.state = pipelines.createRenderPipeline(notRender.get(), nullptr, device.get(), nullptr, nullptr, nullptr,
                                               &now.error, nullptr, nullptr);
    expectError(now, 2, "Internal error during render pipeline creation");
    const Outcome async = later([&](Tarn::UserPipelineFactory::PipelineCompletion c) {
        return pipelines.createRenderPipeline(nullptr, nullptr, device.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                              std::move(c));
    });
    expectError(async, 2, "Internal error during render pipeline creation");
}

// Mesh descriptors go to the common factory's render road (which compiles the mesh function), tile
// descriptors to the tile factory, whose own validation answers a descriptor without a tile function.
TEST_F(Kiln4PipelineFactoryTest, EachKindTakesItsRoad)
{
    library->setFunctions({newFunction("meshy", KLNFunctionTypeMesh)});
    auto mesh = makeRef<KLN4MeshRenderPipelineDescriptor>();
    mesh->setMeshFunctionDescriptor(libraryFunction("meshy"));
    Outcome m;
    m.state = pipelines.createRenderPipeline(mesh.get(), nullptr, device.get(), nullptr, nullptr, nullptr, &m.error,
                                             nullptr, nullptr);
    bool meshCompiled = false;
    for (const auto& request : service->receivedRequests())
        if (request.request && request.request->function() && request.request->function()->name() == "meshy")
            meshCompiled = true;
    EXPECT_TRUE(meshCompiled);

    service->clearReceivedRequests();
    Outcome t;
    t.state = pipelines.createRenderPipeline(makeRef<KLN4TileRenderPipelineDescriptor>().get(), nullptr, device.get(),
                                             nullptr, nullptr, nullptr, &t.error, nullptr, nullptr);
    expectError(t, 2, "Internal error during tile pipeline creation");
    Outcome r;
    r.state = pipelines.createRenderPipeline(makeRef<KLN4RenderPipelineDescriptor>().get(), nullptr, device.get(),
                                             nullptr, nullptr, nullptr, &r.error, nullptr, nullptr);
    EXPECT_FALSE(r.state);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->localizedDescription(), "No vertex function provided");
    EXPECT_TRUE(service->receivedRequests().empty());
}

}  // namespace
}  // namespace TarnTest
