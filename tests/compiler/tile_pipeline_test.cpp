// Tile render pipeline creation: entry failures, compile errors and their codes, the link failing on a
// foreign binary function, options 0 without reflection, the reflection with its buffer prefetch list,
// statistics of synchronous and asynchronous creations, and the device's road.
#include <gtest/gtest.h>

#include "platform/kiln/render_pipeline_state.h"

#include "compiler/user_tile_shader_factory.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/render_pipeline_functions_descriptor.h"
#include "platform/kiln/render_pipeline_reflection.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "programs/intersection_program_variant.h"
#include "render/tarn_render_pipeline_state.h"
#include "tests/compiler/user_stage_test_support.h"

namespace TarnTest {
namespace {

// What one creation gave back, by either form below. The object members are owning references, so
// the objects outlive the callback that passed them as raw pointers.
struct PipelineOutcome {
    Ref<KLNObject> pipeline;
    Ref<KLNObject> reflection;
    Ref<KLNError> error;
    int calls = 0;
};

// The fixture runs createTileRenderPipeline_impl in its synchronous and completion forms against
// the test service. Descriptors are recorded by descriptor(), so TearDown can release what
// compiles attached to their tile functions.
class TilePipeline : public StageFactoryTest {
protected:
    void TearDown() override
    {
        // Both the switch and the collected list are reached through free functions and outlast
        // the fixture, so they are reset here or a later test would see this one's statistics.
        KLNSetCompilePerformanceStatisticsEnabled(false);
        KLNClearCollectedCompilePipelinePerformanceStatistics();
        // Clearing the vendor private lets go of the program and its cached variants while the
        // device is still there; the factory goes next and the base fixture last.
        for (auto& d : descriptors)
            if (d->tileFunction()) d->tileFunction()->setVendorPrivate(nullptr);
        descriptors.clear();
        tileFactoryOwner.reset();
        StageFactoryTest::TearDown();
    }
    // Makes a descriptor that passes creation as it stands: a tile function of the given name and
    // a format on attachment 0. Each call makes a new function, so its compile does not meet
    // results cached for another.
    Ref<KLNTileRenderPipelineDescriptor> descriptor(const std::string& name = "tile")
    {
        auto d = makeRef<KLNTileRenderPipelineDescriptor>();
        d->setTileFunction(newFunction(name, KLNFunctionTypeFragment));
        d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
        descriptors.push_back(d);
        return d;
    }
    // The synchronous form with both out-pointers.
    PipelineOutcome create(const KLNTileRenderPipelineDescriptor* d, uint64_t options)
    {
        PipelineOutcome o;
        // The null last argument, in the completion's place, selects the synchronous form, which
        // returns the pipeline and fills the two out-pointers.
        o.pipeline = tileFactory.createTileRenderPipeline_impl(d, device.get(), nullptr, options, &o.reflection, &o.error,
                                                               nullptr, nullptr, nullptr);
        return o;
    }
    // The completion form; also checks that the return value and the error out-pointer stay nil.
    PipelineOutcome createAsync(const KLNTileRenderPipelineDescriptor* d, uint64_t options)
    {
        PipelineOutcome o;
        CallCounter done;
        Ref<KLNError> outError;
        const Ref<KLNObject> returned = tileFactory.createTileRenderPipeline_impl(
            d, device.get(), nullptr, options, nullptr, &outError, nullptr, nullptr,
            [&](KLNObject* p, KLNObject* r, KLNError* e) {
                o.pipeline = Ref<KLNObject>(p);
                o.reflection = Ref<KLNObject>(r);
                o.error = Ref<KLNError>(e);
                ++o.calls;
                // Last in the callback: waitFor may return as soon as this is hit, and the caller
                // then reads o, so every write to o has to come before.
                done.hit();
            });
        EXPECT_TRUE(done.waitFor(1));
        EXPECT_FALSE(returned);
        EXPECT_FALSE(outError);
        return o;
    }

    std::vector<Ref<KLNTileRenderPipelineDescriptor>> descriptors;
    std::unique_ptr<Tarn::UserTileShaderFactory> tileFactoryOwner =
        std::make_unique<Tarn::UserTileShaderFactory>(&compiler, kStageTraceId, true);
    // Bound to the owner's object, so it has to be declared after tileFactoryOwner and must not be
    // used once TearDown has reset it.
    Tarn::UserTileShaderFactory& tileFactory = *tileFactoryOwner;
};

TEST_F(TilePipeline, EntryFailures)
{
    // A null descriptor still reaches the completion, exactly once, with the error; the completion
    // form does not report it by its return value.
    const PipelineOutcome nilAsync = createAsync(nullptr, 0);
    EXPECT_EQ(nilAsync.calls, 1);
    ASSERT_TRUE(nilAsync.error);
    EXPECT_EQ(nilAsync.error->code(), 2);
    EXPECT_EQ(nilAsync.error->domain(), "TarnKilnSorrel");
    EXPECT_EQ(nilAsync.error->localizedDescription(), "pipeline descriptor is nil");

    const PipelineOutcome nilSync = create(nullptr, 0);
    EXPECT_FALSE(nilSync.pipeline);
    ASSERT_TRUE(nilSync.error);
    EXPECT_EQ(nilSync.error->localizedDescription(), "pipeline descriptor is nil");

    auto invalid = descriptor();
    invalid->setValidationFailure("tile function missing");
    const PipelineOutcome rejected = create(invalid.get(), 0);
    EXPECT_FALSE(rejected.pipeline);
    ASSERT_TRUE(rejected.error);
    EXPECT_EQ(rejected.error->code(), 2);
    EXPECT_EQ(rejected.error->localizedDescription(), "tile function missing");
    EXPECT_EQ(compiles(), 0u);
    // Without out-pointers the failure is dropped.
    EXPECT_FALSE(tileFactory.createTileRenderPipeline_impl(nullptr, device.get(), nullptr, 0, nullptr, nullptr, nullptr,
                                                           nullptr, nullptr));
}

// A pipeline object the framework base refuses fails creation with the tile pipeline's internal error.
TEST_F(TilePipeline, ARefusedPipelineObjectFailsCreation)
{
    // Armed just before the creation, because it acts on the next pipeline state to be
    // initialized; the error therefore comes from building the object and not from the compile.
    _KLNRenderPipelineState::failNextInitializationForTesting();
    const PipelineOutcome o = create(descriptor("refused").get(), 0);
    EXPECT_FALSE(o.pipeline);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->localizedDescription(), Tarn::kTilePipelineInternalErrorMessage);
}

TEST_F(TilePipeline, CompileErrorsGiveMappedCodes)
{
    struct Case {
        int64_t compilerError;
        std::optional<std::string> message;
        int64_t code;
        const char* description;
    };
    // Compiler errors 1, 2 and 3 map to one higher, so a time-out, 3, gives 4, while 7 is a code
    // outside those and gives 5.
    const Case cases[] = {
        {1, "bad", 2, "bad"},
        {2, "worse", 3, "worse"},
        {3, "too slow", 4, "too slow"},
        // Without a message of its own the compile reports its default text, which the pipeline passes on.
        {7, std::nullopt, 5, "Internal error during function compilation"},
    };
    int n = 0;
    for (const Case& c : cases) {
        service->injectFault(TKCCompileFault{.error = c.compilerError, .message = c.message});
        // A new function name per case, as a program can keep a failed result and answer the next
        // request with it instead of compiling again.
        const PipelineOutcome o = create(descriptor("failing" + std::to_string(n++)).get(), 0);
        EXPECT_FALSE(o.pipeline) << c.compilerError;
        ASSERT_TRUE(o.error) << c.compilerError;
        EXPECT_EQ(o.error->code(), c.code) << c.compilerError;
        EXPECT_EQ(o.error->localizedDescription(), c.description) << c.compilerError;
    }
    // The completion form goes through the same mapping: 3 again gives 4.
    service->injectFault(TKCCompileFault{.error = 3, .message = "too slow"});
    const PipelineOutcome async = createAsync(descriptor("async").get(), 0);
    ASSERT_TRUE(async.error);
    EXPECT_EQ(async.error->code(), 4);
    EXPECT_EQ(async.error->localizedDescription(), "too slow");
}

TEST_F(TilePipeline, OptionsZeroMakesNoReflection)
{
    auto d = descriptor();
    const PipelineOutcome o = create(d.get(), 0);
    ASSERT_TRUE(o.pipeline) << (o.error ? o.error->localizedDescription() : "");
    EXPECT_FALSE(o.error);
    EXPECT_FALSE(o.reflection);
    auto* tile = dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(o.pipeline.get());
    ASSERT_TRUE(tile);
    EXPECT_TRUE(tile->_impl.tile_variant);
    EXPECT_FALSE(tile->tileReflectionData());
    // The variant stays in the function's cache: a second pipeline binds the same one.
    const PipelineOutcome again = create(d.get(), 0);
    ASSERT_TRUE(again.pipeline);
    EXPECT_EQ(dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(again.pipeline.get())->_impl.tile_variant,
              tile->_impl.tile_variant);
    EXPECT_EQ(compiles(), 1u);
}

TEST_F(TilePipeline, ForeignBinaryFunctionFailsTheLink)
{
    auto d = descriptor();
    auto foreign = newFunction("foreign", KLNFunctionTypeVisible);
    // A plain object as the vendor private plays the part of another driver's data: it is present,
    // but is none of the types the link can use.
    foreign->setVendorPrivate(makeRef<KLNObject>());
    auto linked = makeRef<KLNLinkedFunctions>();
    linked->setBinaryFunctions({foreign});
    d->setLinkedFunctions(linked);
    const PipelineOutcome o = create(d.get(), 0);
    EXPECT_FALSE(o.pipeline);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code(), 2);
    EXPECT_EQ(o.error->localizedDescription(), "Internal error during tile pipeline creation");
    // foreign is not a descriptor's tile function, so the fixture's TearDown would not clear it.
    foreign->setVendorPrivate(nullptr);
}

// A binary intersection function that was never compiled has no pipeline set: the link would use the
// missing set, so creation fails before the loader.
TEST_F(TilePipeline, BinaryIntersectionFunctionWithoutVariantsFails)
{
    auto d = descriptor();
    auto intersection = newFunction("never compiled", KLNFunctionTypeIntersection);
    // The right type of private this time, so the failure comes from the program holding no
    // variants and not from its type.
    intersection->setVendorPrivate(TarnSorrelFamilyIntersectionProgram::create(0));
    auto linked = makeRef<KLNLinkedFunctions>();
    linked->setBinaryFunctions({intersection});
    d->setLinkedFunctions(linked);
    const PipelineOutcome o = create(d.get(), 0);
    EXPECT_FALSE(o.pipeline);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code(), 2);
    EXPECT_EQ(o.error->localizedDescription(), "Internal error during tile pipeline creation");
    intersection->setVendorPrivate(nullptr);
}

TEST_F(TilePipeline, ReflectionCarriesTheTileBufferPrefetchList)
{
    // Bind points 0 and 3 used, 3 not promoted, nothing forced.
    TKCCannedProgram p;
    p.code = std::vector<uint8_t>(32, 1);
    p.moduleProgram.u64[85] = 0x9;
    p.moduleProgram.u64[87] = 0x8;
    registerProgram(TKCStreamTokenTileProgram, p);
    // 0x40000 asks for a reflection, where options 0 above gives none. The reflection reports the
    // options with the two low bits added: 0x40000 | 3 = 0x40003.
    const PipelineOutcome o = create(descriptor().get(), 0x40000);
    ASSERT_TRUE(o.pipeline) << (o.error ? o.error->localizedDescription() : "");
    auto* reflection = dynamic_cast<KLNRenderPipelineReflection*>(o.reflection.get());
    ASSERT_TRUE(reflection);
    EXPECT_EQ(reflection->form(), KLNRenderPipelineReflection::Form::Tile);
    EXPECT_TRUE(reflection->tileData());
    EXPECT_EQ(reflection->flags(), 0u);
    EXPECT_EQ(reflection->options(), 0x40003u);
    ASSERT_TRUE(reflection->performanceStatistics());
    const KLNDictionaryValue* list = reflection->performanceStatistics()->objectForKey("TileBufferPrefetch");
    ASSERT_TRUE(list);
    const auto* strings = std::get_if<KLNStringList>(list);
    ASSERT_TRUE(strings);
    // One string for each bind point up to the highest used one. 0x9 has bits 0 and 3, so the list
    // has four entries; 1 and 2 are unused, 3 is in the 0x8 mask and is not promoted, and 0 is
    // used and outside that mask, so it is promoted.
    EXPECT_EQ(*strings, (KLNStringList{"promoted", "unused", "unused", "not promoted"}));
    auto* tile = dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(o.pipeline.get());
    // Pipeline and reflection hold the same data object, not equal copies.
    EXPECT_EQ(tile->tileReflectionData().get(), reflection->tileData());
}

TEST_F(TilePipeline, StatisticsOfSynchronousAndAsynchronousCreations)
{
    KLNSetCompilePerformanceStatisticsEnabled(true);
    // Two functions, so each creation does its own compile, and the asynchronous one starts after
    // the synchronous one returned; that fixes the order of the collected entries checked by index
    // below.
    ASSERT_TRUE(create(descriptor("sync").get(), 0x10000).pipeline);
    ASSERT_TRUE(createAsync(descriptor("async").get(), 0x10000).pipeline);
    const auto collected = KLNCollectedCompilePipelinePerformanceStatistics();
    ASSERT_EQ(collected.size(), 2u);
    // Tile pipelines are collected under the compute key, and of the two entries only the
    // synchronous creation's carries the pipeline total.
    for (const auto& c : collected) EXPECT_EQ(c.kindKey, KLNCompileTimeStatisticsKeyPipelinesCompute);
    EXPECT_TRUE(collected[0].statistics->objectForKey(KLNCompileTimeStatisticsKeyPipelineTotal));
    EXPECT_FALSE(collected[1].statistics->objectForKey(KLNCompileTimeStatisticsKeyPipelineTotal));
}

TEST_F(TilePipeline, DebugInstrumentationDataFollowsTheOption)
{
    // The fault carries no error, so the compile succeeds and only its reply changes.
    service->injectFault(TKCCompileFault{.debugInstrumentation = true});
    const PipelineOutcome o = create(descriptor().get(), 0x1000000);
    ASSERT_TRUE(o.pipeline) << (o.error ? o.error->localizedDescription() : "");
    auto* tile = dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(o.pipeline.get());
    ASSERT_TRUE(tile->tileDebugInstrumentationData());
    EXPECT_TRUE(tile->tileDebugInstrumentationData()->linkedDynamicLibraries().empty());
}

// A tile pipeline derived with an added binary function shares the tile variant, hangs under the
// family's root (also when derived from a derived one, through the functions descriptor), holds no tile
// function private, places and links the library and makes its handle at the library's address; a
// function without a driver library fails with the default message.
TEST_F(TilePipeline, DerivedTilePipelineLinksAddedBinaryFunctions)
{
    const PipelineOutcome o = create(descriptor().get(), 0);
    auto* tile = dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(o.pipeline.get());
    ASSERT_TRUE(tile) << (o.error ? o.error->localizedDescription() : "");
    const Ref<TarnSorrelFamilyDynamicLibrary> library = exportingLibrary(device.get(), "shade");
    ASSERT_TRUE(library && library->_impl);
    // Named like the symbol the library exports; with the library as its vendor private, the
    // function stands for that symbol.
    const Ref<KLNFunction> shade = newFunction("shade", KLNFunctionTypeVisible);
    shade->setVendorPrivate(Ref<KLNObject>(library.get()));
    const auto stage = Tarn::RenderPipeline::kTileStage;
    {
        // The block ends the life of both derived pipelines before shade's reference to the
        // library is dropped at the end of the test.
        Ref<KLNError> e;
        const Ref<TarnSorrelFamilyTileRenderPipeline> derived =
            tile->newTileRenderPipelineStateWithAdditionalBinaryFunctions_error({shade}, &e);
        ASSERT_TRUE(derived) << (e ? e->localizedDescription() : "");
        EXPECT_EQ(derived->basePipeline(), tile);
        EXPECT_EQ(derived->tileFunctionPrivate(), nullptr);
        const Tarn::RenderPipeline& to = derived->_impl;
        EXPECT_EQ(to.tile_variant, tile->_impl.tile_variant);
        // Handles are kept per stage and keyed by the function's address, so the lookup uses the
        // same object that was passed in.
        const auto handle = to.stageFunctionHandles[stage].find(shade.get());
        ASSERT_NE(handle, to.stageFunctionHandles[stage].end());
        EXPECT_EQ(handle->second->_impl.value, library->_impl->moduleInfo().text.gpuAddress);
        ASSERT_FALSE(to.dylib_resources[stage].dylibs.empty());
        // Added libraries are appended, so the new one is last.
        EXPECT_EQ(to.dylib_resources[stage].dylibs.back(), library->_impl);
        EXPECT_FALSE(to.loader_runtime_states[stage].empty());
        EXPECT_EQ(tile->_impl.stageFunctionHandles[stage].count(shade.get()), 0u) << "the source is not changed";

        // An empty functions descriptor adds nothing, so a handle for shade in the result can only
        // have been copied from derived.
        const auto d = makeRef<KLNRenderPipelineFunctionsDescriptor>();
        const Ref<TarnSorrelFamilyRenderPipelineCommon> again =
            derived->newRenderPipelineStateWithAdditionalBinaryFunctions_error(d.get(), nullptr);
        ASSERT_TRUE(dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(again.get()));
        EXPECT_EQ(again->basePipeline(), tile);
        EXPECT_EQ(again->_impl.stageFunctionHandles[stage].count(shade.get()), 1u) << "handles are copied";
    }
    // No vendor private at all: this fails with code 1, unlike the code 2 of a failed link during
    // creation.
    const Ref<KLNFunction> bare = newFunction("bare", KLNFunctionTypeVisible);
    Ref<KLNError> e;
    EXPECT_FALSE(tile->newTileRenderPipelineStateWithAdditionalBinaryFunctions_error({bare}, &e));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code(), 1);
    EXPECT_EQ(e->localizedDescription(), "Failed to allocate a new pipeline");
    shade->setVendorPrivate(nullptr);
}

}  // namespace
}  // namespace TarnTest
