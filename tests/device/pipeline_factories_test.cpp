// The device's pipeline, function and library factories: the shader factory each calls, the telemetry
// it marks, the pipeline states it keeps, how the asynchronous forms answer, what a device without a
// compiler answers, the error mapping of function compiles and the validation of dynamic library requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "compiler/user_common_shader_factory.h"
#include "compiler/user_tile_shader_factory.h"
#include "device/tarn_device.h"
#include "linker/tarn_dynamic_library.h"
#include "programs/intersection_program_variant.h"
#include "programs/tkc_stream_tokens.h"
#include "compute/tarn_compute_pipeline.h"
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
        device->_impl->_tileShaderFactory.reset();
        device->_impl->_compiler =
            std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), nullptr, device->_impl->_telemetry.get());
        device->_impl->_commonShaderFactory =
            std::make_unique<Tarn::UserCommonShaderFactory>(device->_impl->_compiler.get(), 1, true);
        // The tile factory uses the same compiler.
        device->_impl->_tileShaderFactory =
            std::make_unique<Tarn::UserTileShaderFactory>(device->_impl->_compiler.get(), 1, true);
    }
    void TearDown() override
    {
        // The service keeps the requests it received, with their functions, whose variants hold the
        // device, while the device's compiler holds the service: dropping that history lets the device
        // go here instead of living on, still registered for signpost enablement, after the test.
        service->clearReceivedRequests();
        WeakRef<TarnSorrelFamilyDevice> gone(device.get());
        device = nullptr;
        // A compile's reply handler may still be letting go of its reference on another thread.
        for (int i = 0; i < 500 && !gone.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(gone.expired()) << "the device outlived the test";
        DeviceTest::TearDown();
    }

    uint64_t usage(unsigned word) const { return device->_impl->_telemetry->usage[word].load(); }
    size_t storedStates() const { return device->_pipelineStates->size(); }

    // A compute function whose compile the service answers with a canned program (a function it does not
    // know fails to compile).
    Ref<KLNComputePipelineDescriptor> computeDescriptor(const std::string& label)
    {
        TKCCannedProgram p;
        p.code = std::vector<uint8_t>(64, 0xA5);
        service->registerProgram(TKCStreamTokenComputeProgram, p);
        auto d = makeRef<KLNComputePipelineDescriptor>();
        auto f = makeRef<KLNFunction>();
        f->setName("kernel");
        f->setFunctionType(KLNFunctionTypeKernel);
        d->setComputeFunction(f);
        d->setLabel(label);
        return d;
    }

    Ref<TarnSorrelFamilyDevice> device;
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
};

TEST_F(PipelineFactories, RenderFormsMarkVertexAmplificationOnlyAboveOne)
{
    // The descriptors have no functions: the factories refuse them, after the marking.
    auto render = makeRef<KLNRenderPipelineDescriptor>();
    render->setMaxVertexAmplificationCount(1);
    Ref<KLNError> error;
    EXPECT_FALSE(device->newRenderPipelineStateWithDescriptor_error(render.get(), &error));
    EXPECT_TRUE(error) << "the render factory answered";
    EXPECT_EQ(usage(1) & Tarn::kTelemetryUsage1VertexAmplification, 0u);
    error = nullptr;
    EXPECT_FALSE(device->newRenderPipelineStateWithTileDescriptor_error(makeRef<KLNTileRenderPipelineDescriptor>().get(), &error));
    EXPECT_TRUE(error) << "the tile factory answered";
    EXPECT_EQ(usage(1) & Tarn::kTelemetryUsage1VertexAmplification, 0u) << "tile forms mark nothing";
    auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    mesh->setMaxVertexAmplificationCount(2);
    device->newRenderPipelineStateWithMeshDescriptor_completionHandler(mesh.get(), nullptr);
    EXPECT_EQ(usage(1) & Tarn::kTelemetryUsage1VertexAmplification, 1ull << 34);
}

TEST_F(PipelineFactories, HandlersGetTwoOrThreeArgumentsAndLabelledStatesAreKept)
{
    auto compute = computeDescriptor("blur");
    // The asynchronous compiles answer on other threads; the handlers keep what they were given.
    std::mutex lock;
    Ref<KLNObject> got;
    bool reflectionHanded = false;
    CallCounter done;
    device->newComputePipelineStateWithDescriptor_completionHandler(compute.get(), [&](KLNObject* p, KLNError* e) {
        {
            std::lock_guard<std::mutex> g(lock);
            got = Ref<KLNObject>(p);
            EXPECT_EQ(e, nullptr);
        }
        done.hit();
    });
    ASSERT_TRUE(done.waitFor(1));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_TRUE(dynamic_cast<TarnSorrelFamilyComputePipeline*>(got.get()));
    }
    device->newComputePipelineStateWithDescriptor_options_completionHandler(
        compute.get(), 3, [&](KLNObject*, KLNObject* r, KLNError*) {
            {
                std::lock_guard<std::mutex> g(lock);
                reflectionHanded = r != nullptr;
            }
            done.hit();
        });
    ASSERT_TRUE(done.waitFor(2));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_TRUE(reflectionHanded) << "the forms with options get the reflection";
    }
    EXPECT_EQ(storedStates(), 2u) << "each completion stored the pipeline before the handler ran";

    // Unlabelled states and failed pipelines are offered too but not kept.
    compute->setLabel("");
    EXPECT_TRUE(device->newComputePipelineStateWithDescriptor_error(compute.get(), nullptr));
    auto broken = computeDescriptor("blur");
    service->injectFault({.error = 2, .message = "broken"});
    Ref<KLNError> error;
    EXPECT_FALSE(device->newComputePipelineStateWithDescriptor_error(broken.get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "broken") << "the factory's error reaches the caller";
    EXPECT_EQ(storedStates(), 2u);
}

// A device whose compiler could not be set up has no shader factories: every form fails at once.
TEST_F(PipelineFactories, ADeviceWithoutCompilerFailsEveryForm)
{
    device->_impl->_commonShaderFactory.reset();
    device->_impl->_tileShaderFactory.reset();
    struct Case {
        const char* name;
        std::function<Ref<KLNObject>(Ref<KLNError>*)> now;
        std::function<void(TarnSorrelFamilyDevice::PipelineHandler)> later;
    };
    auto render = makeRef<KLNRenderPipelineDescriptor>();
    auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    auto tile = makeRef<KLNTileRenderPipelineDescriptor>();
    auto compute = makeRef<KLNComputePipelineDescriptor>();
    const Case cases[] = {
        {"render", [&](Ref<KLNError>* e) { return device->newRenderPipelineStateWithDescriptor_error(render.get(), e); },
         [&](auto h) { device->newRenderPipelineStateWithDescriptor_completionHandler(render.get(), std::move(h)); }},
        {"mesh", [&](Ref<KLNError>* e) { return device->newRenderPipelineStateWithMeshDescriptor_error(mesh.get(), e); },
         [&](auto h) { device->newRenderPipelineStateWithMeshDescriptor_completionHandler(mesh.get(), std::move(h)); }},
        {"tile",
         [&](Ref<KLNError>* e) {
             return device->newRenderPipelineStateWithTileDescriptor_options_reflection_error(tile.get(), 0, nullptr, e);
         },
         [&](auto h) { device->newRenderPipelineStateWithTileDescriptor_completionHandler(tile.get(), std::move(h)); }},
        {"compute", [&](Ref<KLNError>* e) { return device->newComputePipelineStateWithDescriptor_error(compute.get(), e); },
         [&](auto h) { device->newComputePipelineStateWithDescriptor_completionHandler(compute.get(), std::move(h)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<KLNError> error;
        EXPECT_FALSE(c.now(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "TarnKilnSorrel");
        EXPECT_EQ(error->code(), 5);
        EXPECT_EQ(error->localizedDescription(), "This kind of pipeline cannot be compiled by this device");
        int calls = 0;
        c.later([&](KLNObject* p, KLNError* e) {
            EXPECT_EQ(p, nullptr);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->code(), 5);
            ++calls;
        });
        EXPECT_EQ(calls, 1) << "the handler is answered at once";
    }
    const Ref<KLNFunction> function = CompileFixture::function("vf");
    Ref<KLNError> error;
    device->compileVisibleFunction_withDescriptor_error(function.get(), nullptr, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 5);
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

    // The set road attaches the function's intersection program; no library is made for it.
    Ref<KLNError> error;
    device->compileVisibleFunction_withDescriptor_error(function.get(), descriptor.get(), &error);
    EXPECT_TRUE(dynamic_cast<TarnSorrelFamilyIntersectionProgram*>(function->vendorPrivate().get()));

    // The binary-linked road: asynchronous with a handler, its compile error mapped (3 gives 4).
    const Ref<KLNFunction> linked = visibleFunction(KLNFunctionTypeIntersection);
    service->injectFault({.error = 3, .message = "intersection failed"});
    CallCounter done;
    int64_t code = 0;
    std::string text;
    device->compileVisibleFunction_withDescriptor_completionHandler(linked.get(), descriptor.get(), [&](KLNError* e) {
        code = e ? e->code() : 0;
        text = e ? e->localizedDescription() : "";
        done.hit();
    });
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_EQ(code, 4);
    EXPECT_EQ(text, "intersection failed");
    EXPECT_FALSE(service->receivedRequests().back().request->sync());

    // Into a destination archive: synchronous, the archive on the request, the error mapped.
    const Ref<KLNFunction> archived = visibleFunction(KLNFunctionTypeIntersection);
    service->injectFault({.error = 3, .message = "intersection failed"});
    error = nullptr;
    device->compileVisibleFunction_withDescriptor_destinationBinaryArchive_error(archived.get(), descriptor.get(),
                                                                                 archive.get(), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 4);
    EXPECT_EQ(error->localizedDescription(), "intersection failed");
    EXPECT_TRUE(service->receivedRequests().back().request->sync());
    EXPECT_EQ(service->receivedRequests().back().request->destinationBinaryArchive().get(), archive.get());
    for (const Ref<KLNFunction>& f : {function, linked, archived}) f->setVendorPrivate(nullptr);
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
