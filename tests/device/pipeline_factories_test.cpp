// The device's pipeline, function and library factories: what each passes to its compile road, the
// telemetry it marks, the pipeline states it keeps, how the asynchronous forms answer, the error mapping
// of function compiles and the validation of dynamic library requests.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/dynamic_library_descriptor.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/library.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/mutable_dictionary.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "raytracing/acceleration_structure_image.h"
#include "tests/compiler/compiler_test_support.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

using Roads = Tarn::DeviceCompileRoads;

// What a pipeline road was handed.
struct PipelineCall {
    const void* descriptor = nullptr;
    TarnSorrelFamilyDevice* device = nullptr;
    KLNBinaryArchive* archive = nullptr;
    uint64_t options = 0;
    bool reflection = false, error = false, task = false, completion = false;
};

class PipelineFactories : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        device->_impl->_internalBuild = true;  // pipeline states are kept only on internal builds
        // Compiles go to a service the test reads, counted in the device's own telemetry.
        device->_impl->_commonShaderFactory.reset();
        device->_impl->_compiler =
            std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), nullptr, device->_impl->_telemetry.get());
        device->_impl->_commonShaderFactory =
            std::make_unique<Tarn::UserCommonShaderFactory>(device->_impl->_compiler.get(), 1, true);
    }
    void TearDown() override
    {
        device = nullptr;
        DeviceTest::TearDown();
    }

    uint64_t usage(unsigned word) const { return device->_impl->_telemetry->usage[word].load(); }
    size_t storedStates() const { return device->_pipelineStates->size(); }

    // A road that records its call and answers with `answer` (synchronously or through the completion).
    template <class D>
    Roads::PipelineRoad<D> recordingRoad(PipelineCall& call, Ref<KLNObject> answer, Ref<KLNObject> reflection = nullptr)
    {
        return [&call, answer, reflection](const D* d, TarnSorrelFamilyDevice* dev, KLNBinaryArchive* a, uint64_t o,
                                          Ref<KLNObject>* r, Ref<KLNError>* e, KLN4CompilerTask* t,
                                          Roads::PipelineCompletion c) -> Ref<KLNObject> {
            call = {d, dev, a, o, r != nullptr, e != nullptr, t != nullptr, static_cast<bool>(c)};
            Ref<KLNError> failure = answer ? nullptr : KLNError::errorWithDomain_code_description("road", 9, "failed");
            if (c) {
                c(answer.get(), reflection.get(), failure.get());
                return nullptr;
            }
            if (r) *r = reflection;
            if (e) *e = failure;
            return answer;
        };
    }

    Ref<TarnSorrelFamilyDevice> device;
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
};

TEST_F(PipelineFactories, RenderFormsMarkVertexAmplificationOnlyAboveOne)
{
    PipelineCall call;
    device->_compileRoads.renderPipeline = recordingRoad<KLNRenderPipelineDescriptor>(call, makeRef<KLNObject>());
    device->_compileRoads.meshRenderPipeline = recordingRoad<KLNMeshRenderPipelineDescriptor>(call, makeRef<KLNObject>());
    device->_compileRoads.tileRenderPipeline = recordingRoad<KLNTileRenderPipelineDescriptor>(call, makeRef<KLNObject>());
    auto render = makeRef<KLNRenderPipelineDescriptor>();
    render->setMaxVertexAmplificationCount(1);
    EXPECT_TRUE(device->newRenderPipelineStateWithDescriptor_error(render.get(), nullptr));
    EXPECT_EQ(usage(1) & Tarn::kTelemetryUsage1VertexAmplification, 0u);
    EXPECT_TRUE(device->newRenderPipelineStateWithTileDescriptor_error(makeRef<KLNTileRenderPipelineDescriptor>().get(), nullptr));
    EXPECT_EQ(usage(1) & Tarn::kTelemetryUsage1VertexAmplification, 0u) << "tile forms mark nothing";
    auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    mesh->setMaxVertexAmplificationCount(2);
    device->newRenderPipelineStateWithMeshDescriptor_completionHandler(mesh.get(), nullptr);
    EXPECT_EQ(usage(1) & Tarn::kTelemetryUsage1VertexAmplification, 1ull << 34);
}

TEST_F(PipelineFactories, EveryFormPassesItsArgumentsInOrder)
{
    PipelineCall call;
    device->_compileRoads.renderPipeline = recordingRoad<KLNRenderPipelineDescriptor>(call, makeRef<KLNObject>());
    device->_compileRoads.computePipeline = recordingRoad<KLNComputePipelineDescriptor>(call, makeRef<KLNObject>());
    auto render = makeRef<KLNRenderPipelineDescriptor>();
    auto compute = makeRef<KLNComputePipelineDescriptor>();
    Ref<KLNObject> reflection;
    Ref<KLNError> error;
    struct Case {
        const char* name;
        std::function<void()> call;
        const void* descriptor;
        uint64_t options;
        bool reflection, error, completion;
    };
    const Case cases[] = {
        {"render", [&] { device->newRenderPipelineStateWithDescriptor_error(render.get(), &error); }, render.get(), 0,
         false, true, false},
        {"render with reflection",
         [&] { device->newRenderPipelineStateWithDescriptor_options_reflection_error(render.get(), 3, &reflection, &error); },
         render.get(), 3, true, true, false},
        {"render later", [&] { device->newRenderPipelineStateWithDescriptor_completionHandler(render.get(), nullptr); },
         render.get(), 0, false, false, true},
        {"compute later with options",
         [&] { device->newComputePipelineStateWithDescriptor_options_completionHandler(compute.get(), 5, nullptr); },
         compute.get(), 5, false, false, true},
        {"compute", [&] { device->newComputePipelineStateWithDescriptor_error(compute.get(), nullptr); }, compute.get(), 0,
         false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        call = {};
        c.call();
        EXPECT_EQ(call.descriptor, c.descriptor);
        EXPECT_EQ(call.device, device.get());
        EXPECT_EQ(call.archive, nullptr);
        EXPECT_EQ(call.options, c.options);
        EXPECT_EQ(call.reflection, c.reflection);
        EXPECT_EQ(call.error, c.error);
        EXPECT_FALSE(call.task);
        EXPECT_EQ(call.completion, c.completion) << "every asynchronous form completes through the device";
    }
}

TEST_F(PipelineFactories, HandlersGetTwoOrThreeArgumentsAndLabelledStatesAreKept)
{
    PipelineCall call;
    const Ref<KLNObject> pipeline = makeRef<KLNObject>(), reflection = makeRef<KLNObject>();
    device->_compileRoads.computePipeline = recordingRoad<KLNComputePipelineDescriptor>(call, pipeline, reflection);
    auto compute = makeRef<KLNComputePipelineDescriptor>();
    compute->setLabel("blur");

    KLNObject* got = nullptr;
    KLNObject* gotReflection = nullptr;
    int calls = 0;
    device->newComputePipelineStateWithDescriptor_completionHandler(compute.get(), [&](KLNObject* p, KLNError* e) {
        got = p;
        EXPECT_EQ(e, nullptr);
        ++calls;
    });
    EXPECT_EQ(got, pipeline.get());
    device->newComputePipelineStateWithDescriptor_options_completionHandler(
        compute.get(), 1, [&](KLNObject* p, KLNObject* r, KLNError*) {
            got = p;
            gotReflection = r;
            ++calls;
        });
    EXPECT_EQ(gotReflection, reflection.get()) << "the forms with options get the reflection";
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(storedStates(), 2u) << "each completion stored the pipeline before the handler ran";

    // Unlabelled states and failed pipelines are offered too but not kept.
    compute->setLabel("");
    EXPECT_TRUE(device->newComputePipelineStateWithDescriptor_error(compute.get(), nullptr));
    device->_compileRoads.computePipeline = recordingRoad<KLNComputePipelineDescriptor>(call, nullptr);
    compute->setLabel("blur");
    Ref<KLNError> error;
    EXPECT_FALSE(device->newComputePipelineStateWithDescriptor_error(compute.get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "road") << "the road's error reaches the caller";
    EXPECT_EQ(storedStates(), 2u);
}

TEST_F(PipelineFactories, ARoadNobodyInstalledFailsEveryForm)
{
    device->_compileRoads.tileRenderPipeline = nullptr;
    auto tile = makeRef<KLNTileRenderPipelineDescriptor>();
    Ref<KLNError> error;
    EXPECT_FALSE(device->newRenderPipelineStateWithTileDescriptor_options_reflection_error(tile.get(), 0, nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "TarnKilnSorrel");
    EXPECT_EQ(error->code(), 5);
    EXPECT_EQ(error->localizedDescription(), Tarn::kCompileRoadMissingMessage);
    int calls = 0;
    device->newRenderPipelineStateWithTileDescriptor_completionHandler(tile.get(), [&](KLNObject* p, KLNError* e) {
        EXPECT_EQ(p, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->code(), 5);
        ++calls;
    });
    EXPECT_EQ(calls, 1) << "the handler is answered at once";
}

// ---- visible and intersection functions

Ref<KLNFunction> visibleFunction(KLNFunctionType type = KLNFunctionTypeVisible)
{
    Ref<KLNFunction> f = CompileFixture::function("vf");
    f->setFunctionType(type);
    return f;
}

TEST_F(PipelineFactories, AVisibleFunctionCompilesIntoALibraryAttachedToIt)
{
    const Ref<KLNFunction> function = visibleFunction();
    Ref<KLNError> error = KLNError::errorWithDomain_code_description("x", 1, "stale");
    device->compileVisibleFunction_withDescriptor_error(function.get(), nullptr, &error);
    EXPECT_FALSE(error) << "the out-parameter is cleared first";
    EXPECT_TRUE(dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(function->vendorPrivate().get()));
    EXPECT_TRUE(usage(0) & (1ull << 43));
    EXPECT_TRUE(service->receivedRequests().back().request->sync());

    // With a handler the compile is asynchronous and the handler gets no error.
    const Ref<KLNFunction> later = visibleFunction();
    CallCounter done;
    device->compileVisibleFunction_withDescriptor_completionHandler(later.get(), nullptr, [&](KLNError* e) {
        EXPECT_EQ(e, nullptr);
        done.hit();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_TRUE(later->vendorPrivate());
}

TEST_F(PipelineFactories, FunctionCompileErrorsAreMapped)
{
    struct Case {
        uint64_t compilerError;
        int64_t code;
    };
    for (const Case& c : {Case{1, 2}, Case{2, 3}, Case{3, 4}, Case{7, 5}}) {
        SCOPED_TRACE(c.compilerError);
        const Ref<KLNFunction> function = visibleFunction();
        service->injectFault({.error = static_cast<int64_t>(c.compilerError), .message = "broken"});
        Ref<KLNError> error;
        device->compileVisibleFunction_withDescriptor_error(function.get(), nullptr, &error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "TarnKilnSorrel");
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), "broken");
        EXPECT_FALSE(function->vendorPrivate()) << "nothing is attached";
    }
}

TEST_F(PipelineFactories, ADestinationArchiveGetsTheBinaryAndTheFunctionNothing)
{
    const Ref<KLNFunction> function = visibleFunction();
    auto archive = makeRef<KLNBinaryArchive>();
    Ref<KLNError> error = KLNError::errorWithDomain_code_description("x", 1, "stale");
    device->compileVisibleFunction_withDescriptor_destinationBinaryArchive_error(function.get(), nullptr, archive.get(), &error);
    EXPECT_FALSE(error);
    EXPECT_FALSE(function->vendorPrivate());
    EXPECT_EQ(service->receivedRequests().back().request->destinationBinaryArchive().get(), archive.get());

    service->injectFault({.error = 2, .message = "no"});
    device->compileVisibleFunction_withDescriptor_destinationBinaryArchive_error(function.get(), nullptr, archive.get(), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3);
}

TEST_F(PipelineFactories, IntersectionFunctionsTakeTheIntersectionRoads)
{
    const Ref<KLNFunction> function = visibleFunction(KLNFunctionTypeIntersection);
    auto descriptor = makeRef<KLNFunctionDescriptor>();
    auto archive = makeRef<KLNBinaryArchive>();
    int sets = 0;
    device->_compileRoads.intersectionFnSet = [&](const KLNFunctionDescriptor* d, KLNFunction* f,
                                                  TarnSorrelFamilyDevice* dev, KLNBinaryArchive* a, Ref<KLNError>* e) {
        EXPECT_EQ(d, descriptor.get());
        EXPECT_EQ(f, function.get());
        EXPECT_EQ(dev, device.get());
        EXPECT_EQ(a, nullptr);
        EXPECT_NE(e, nullptr);
        ++sets;
    };
    struct Linked {
        KLNBinaryArchive* archive;
        bool async;
    };
    std::vector<Linked> linked;
    uint64_t answer = 0;
    device->_compileRoads.binaryLinkedIntersectionProgramVariants =
        [&](const KLNFunctionDescriptor*, KLNFunction*, TarnSorrelFamilyDevice*, KLNBinaryArchive* a, bool async,
            KLN4CompilerTask* task, Roads::IntersectionCompletion done) {
            EXPECT_EQ(task, nullptr);
            linked.push_back({a, async});
            done(answer, std::optional<std::string>("intersection failed"));
        };

    Ref<KLNError> error;
    device->compileVisibleFunction_withDescriptor_error(function.get(), descriptor.get(), &error);
    EXPECT_EQ(sets, 1);
    EXPECT_TRUE(service->receivedRequests().empty()) << "no visible-function compile";

    KLNError* handed = reinterpret_cast<KLNError*>(1);
    device->compileVisibleFunction_withDescriptor_completionHandler(function.get(), descriptor.get(),
                                                                    [&](KLNError* e) { handed = e; });
    EXPECT_EQ(handed, nullptr) << "success hands no error";
    answer = 3;
    int64_t code = 0;
    device->compileVisibleFunction_withDescriptor_completionHandler(function.get(), descriptor.get(),
                                                                    [&](KLNError* e) { code = e ? e->code() : 0; });
    EXPECT_EQ(code, 4);
    device->compileVisibleFunction_withDescriptor_completionHandler(function.get(), descriptor.get(), nullptr);
    device->compileVisibleFunction_withDescriptor_destinationBinaryArchive_error(function.get(), descriptor.get(),
                                                                                 archive.get(), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 4);
    EXPECT_EQ(error->localizedDescription(), "intersection failed");
    ASSERT_EQ(linked.size(), 4u);
    EXPECT_TRUE(linked[0].async);
    EXPECT_FALSE(linked[2].async) << "synchronous without a handler";
    EXPECT_EQ(linked[3].archive, archive.get());
    EXPECT_FALSE(linked[3].async);
}

// ---- dynamic libraries and framework libraries

TEST_F(PipelineFactories, DynamicLibraryRequestsAreValidatedThenRouted)
{
    Ref<KLNError> error;
    EXPECT_FALSE(device->newDynamicLibraryWithDescriptor_error(makeRef<KLNDynamicLibraryDescriptor>().get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), KLNDynamicLibraryDomain);
    error = nullptr;
    EXPECT_FALSE(device->newDynamicLibrary_error(nullptr, &error));
    EXPECT_TRUE(error);
    error = nullptr;
    EXPECT_FALSE(device->newDynamicLibraryWithURL_options_error("", 0, &error));
    EXPECT_TRUE(error);
    EXPECT_TRUE(service->receivedRequests().empty());

    auto library = makeRef<KLNLibrary>();
    library->setLabel("lib");
    auto descriptor = makeRef<KLNDynamicLibraryDescriptor>();
    descriptor->setLibrary(library);
    descriptor->setOptions(0x1000000);
    error = nullptr;
    const Ref<TarnSorrelFamilyDynamicLibrary> made = device->newDynamicLibraryWithDescriptor_error(descriptor.get(), &error);
    ASSERT_TRUE(made);
    EXPECT_FALSE(error);
    const auto request = service->receivedRequests().back();
    EXPECT_EQ(request.kind, TarnCompilerCoreService::RequestKind::Library);
    EXPECT_EQ(request.library.get(), library.get());
    EXPECT_EQ(request.options, 0x1000000u);
    EXPECT_TRUE(request.sync);
    EXPECT_TRUE(device->newDynamicLibrary_computeDescriptor_error(library.get(),
                                                                  makeRef<KLNComputePipelineDescriptor>().get(), nullptr));
    EXPECT_EQ(service->receivedRequests().back().options, 0u);

    // A library written to a file loads back through its URL.
    const std::string path = testing::TempDir() + "/pipeline_factories_library.bin";
    {
        std::ofstream out(path, std::ios::binary);
        const KLNData* binary = made->binaryData();
        out.write(reinterpret_cast<const char*>(binary->bytes()), static_cast<std::streamsize>(binary->length()));
    }
    EXPECT_TRUE(device->newDynamicLibraryWithURL_error("file://" + path, nullptr));
    descriptor->setLibrary(nullptr);
    descriptor->setUrl(path);
    EXPECT_TRUE(device->newDynamicLibraryWithDescriptor_error(descriptor.get(), nullptr));
    error = nullptr;
    EXPECT_FALSE(device->newDynamicLibraryWithURL_error(path + ".missing", &error));
    EXPECT_TRUE(error) << "the loader's error";
    std::remove(path.c_str());
}

TEST_F(PipelineFactories, FrameworkLibrariesMarkHowTheyWereMade)
{
    constexpr uint64_t offline = 1ull << 41, source = 1ull << 42;
    struct Case {
        const char* name;
        std::function<bool()> make;
        uint64_t bit;
    };
    const Case cases[] = {
        {"default library", [&] { return bool(device->newDefaultLibrary()); }, offline},
        {"library data", [&] { return bool(device->newLibraryWithData_error(KLNData::dataWithBytes("x", 1).get(), nullptr)); },
         offline},
        {"library file", [&] { return bool(device->newLibraryWithFile_error("/nonexistent", nullptr)); }, source},
        {"library source", [&] { return bool(device->newLibraryWithSource_options_error("kernel", nullptr, nullptr)); },
         source},
        {"library source later",
         [&] {
             bool made = false;
             device->newLibraryWithSource_options_completionHandler("k", nullptr,
                                                                    [&](KLNLibrary* l, KLNError*) { made = l; });
             return made;
         },
         source},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device->_impl->_telemetry->usage[0] = 0;
        c.make();
        EXPECT_EQ(usage(0) & (offline | source), c.bit);
    }
}

TEST_F(PipelineFactories, DecodingDataCompileStatisticsAndSerializedStructures)
{
    EXPECT_EQ(device->indirectArgumentBufferDecodingData()->length(), 0u);
    device->setIndirectArgumentBufferDecodingData(KLNData::dataWithBytes("abc", 3).get());
    EXPECT_EQ(device->indirectArgumentBufferDecodingData()->length(), 0u);

    const uint64_t times[4] = {400, 300, 200, 100};
    auto dictionary = makeRef<KLNMutableDictionary>();
    device->deserializeCompileTimeStats_addToDictionary(KLNData::dataWithBytes(times, 31).get(), dictionary.get());
    EXPECT_EQ(dictionary->count(), 0u) << "short data adds nothing";
    device->deserializeCompileTimeStats_addToDictionary(KLNData::dataWithBytes(times, 32).get(), dictionary.get());
    const std::pair<const char*, uint64_t> expected[] = {{KLNCompileTimeStatisticsKeyDriverTotal, 400},
                                                         {KLNCompileTimeStatisticsKeyCompilerTotal, 300},
                                                         {KLNCompileTimeStatisticsKeyTranslator, 200},
                                                         {KLNCompileTimeStatisticsKeyBackend, 100}};
    for (const auto& [key, value] : expected) {
        const KLNNumber* number = dictionary->numberForKey(key);
        ASSERT_TRUE(number) << key;
        EXPECT_EQ(number->type(), KLNNumber::Type::UInt64);
        EXPECT_EQ(number->unsignedLongLongValue(), value);
    }

    EXPECT_TRUE(device->isCompatibleWithAccelerationStructure(0x100F006ull << 32 | 0x55));
    EXPECT_TRUE(device->isCompatibleWithAccelerationStructure(0x3001002ull << 32 | Tarn::kBvhChipCodes[3]));
    EXPECT_FALSE(device->isCompatibleWithAccelerationStructure(0x3001002ull << 32 | Tarn::kBvhChipCodes[2]));
}

}  // namespace
}  // namespace TarnTest
