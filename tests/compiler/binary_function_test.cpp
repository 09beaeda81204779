// Binary functions of the newer API: made from a binary-function descriptor by converting its function
// descriptor and compiling the function for dynamic linking, synchronously or through a completion.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "compiler/kiln4_to_3_conversion_utility.h"
#include "compiler/tarn_binary_function.h"
#include "compiler/user_binary_function_factory.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/kln4_binary_function.h"
#include "programs/intersection_program_variant.h"
#include "tests/device/device_fixture.h"
#include "tests/compiler/kiln4_test_support.h"

namespace TarnTest {
namespace {

class ForeignFunctionDescriptor final : public KLN4FunctionDescriptor {};

class BinaryFunctions : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        TKCCannedProgram intersection;
        intersection.code.assign(16, 0);
        intersection.intersection = TKCTableFields{};
        intersection.intersection->u64[3] = 5;
        intersection.intersectionVariants = 2;
        service->registerProgram(TKCStreamTokenUserIntersectionProgram, intersection);
        library = makeRef<KLNLibrary>();
        library->setFunctions({makeFunction("visible_fn", KLNFunctionTypeVisible, 1),
                               makeFunction("hit_fn", KLNFunctionTypeIntersection, 2)});
    }
    void TearDown() override
    {
        service->clearReceivedRequests();
        device = nullptr;
        DeviceTest::TearDown();
    }
    Ref<KLN4BinaryFunctionDescriptor> descriptorFor(const char* name) { return binaryFunctionOf(libraryFunction(library, name)); }
    // Runs a request synchronously or through the completion; (binary function, error).
    std::pair<Ref<TarnSorrelFamilyBinaryFunction>, Ref<KLNError>> make(const KLN4BinaryFunctionDescriptor* d, bool async,
                                                                     const KLN4CompilerTaskOptions* options = nullptr)
    {
        Ref<KLNError> error;
        if (!async) {
            Ref<TarnSorrelFamilyBinaryFunction> made = factory.createBinaryFunction(d, device.get(), nullptr, options, &error,
                                                                                    nullptr, nullptr);
            return {made, error};
        }
        std::mutex lock;
        std::condition_variable done;
        int calls = 0;
        Ref<TarnSorrelFamilyBinaryFunction> made;
        EXPECT_FALSE(factory.createBinaryFunction(d, device.get(), nullptr, options, nullptr, nullptr,
                                                  [&](TarnSorrelFamilyBinaryFunction* b, KLNError* e) {
                                                      std::lock_guard<std::mutex> g(lock);
                                                      ++calls;
                                                      made = Ref<TarnSorrelFamilyBinaryFunction>(b);
                                                      error = Ref<KLNError>(e);
                                                      done.notify_all();
                                                  }));
        std::unique_lock<std::mutex> g(lock);
        EXPECT_TRUE(done.wait_for(g, std::chrono::seconds(5), [&] { return calls > 0; }));
        g.unlock();
        // A second call would be a fault: give it a moment to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g.lock();
        EXPECT_EQ(calls, 1);
        return {made, error};
    }

    Ref<TarnSorrelFamilyDevice> device;
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Tarn::UsageTelemetry telemetry;
    Tarn::Compiler compiler{makeRef<KLNCompiler>(service), nullptr, &telemetry};
    Tarn::UserBinaryFunctionFactory factory{&compiler, 0x25a, true};
    Ref<KLNLibrary> library;
};

TEST_F(BinaryFunctions, VisibleAndIntersectionFunctionsKeepTheirCompiledForm)
{
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "completion" : "synchronous");
        const auto [visible, visibleError] = make(descriptorFor("visible_fn").get(), async);
        ASSERT_TRUE(visible) << (visibleError ? visibleError->localizedDescription() : "");
        EXPECT_NE(dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(visible->dynamicLibrary()), nullptr);
        EXPECT_EQ(visible->intersectionProgram(), nullptr);
        ASSERT_TRUE(visible->function());
        EXPECT_EQ(visible->function()->name(), "visible_fn");

        const auto [hit, hitError] = make(descriptorFor("hit_fn").get(), async);
        ASSERT_TRUE(hit) << (hitError ? hitError->localizedDescription() : "");
        EXPECT_NE(dynamic_cast<TarnSorrelFamilyIntersectionProgram*>(hit->intersectionProgram()), nullptr);
        EXPECT_EQ(hit->dynamicLibrary(), nullptr);
    }
}

TEST_F(BinaryFunctions, ShaderValidationSetsBit24OnlyWhenEnabled)
{
    struct Case {
        std::optional<int64_t> validation;
        uint64_t pipelineOptions;
    };
    for (const Case& c : {Case{std::nullopt, 0}, Case{0, 0}, Case{1, 0x1000000}, Case{2, 0}}) {
        SCOPED_TRACE(c.validation ? *c.validation : -1);
        auto d = descriptorFor("visible_fn");
        if (c.validation) {
            auto options = makeRef<KLN4PipelineOptions>();
            options->setShaderValidation(*c.validation);
            d->setPipelineOptions(options);
        }
        service->clearReceivedRequests();
        ASSERT_TRUE(make(d.get(), false).first);
        const auto requests = service->receivedRequests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back().request->pipelineOptions(), c.pipelineOptions);
    }
}

// Failures reach the caller once, also for a function descriptor the driver does not convert (which
// would otherwise never finish an asynchronous request).
TEST_F(BinaryFunctions, FailuresReachTheCallerOnce)
{
    auto foreign = makeRef<KLN4BinaryFunctionDescriptor>();
    foreign->setFunctionDescriptor(makeRef<ForeignFunctionDescriptor>());
    auto noFunction = makeRef<KLN4BinaryFunctionDescriptor>();
    auto specialisedMissing = makeRef<KLN4BinaryFunctionDescriptor>();
    {
        auto s = makeRef<KLN4SpecializedFunctionDescriptor>();
        s->setFunctionDescriptor(libraryFunction(library, "absent"));
        specialisedMissing->setFunctionDescriptor(s);
    }
    struct Case {
        const char* name;
        Ref<KLN4BinaryFunctionDescriptor> descriptor;
        const char* domain;
        int64_t code;
        const char* message;
    };
    const Case cases[] = {
        {"foreign function descriptor", foreign, "TarnKilnSorrel", 1, "Internal error creating binary function"},
        {"no function descriptor", noFunction, "TarnKilnSorrel", 1, "Internal error creating binary function"},
        {"library lacks the function", descriptorFor("absent"), "TarnKilnSorrel", 1, "Internal error creating binary function"},
        {"conversion error passed on", specialisedMissing, "KLNLibraryErrorDomain", 5,
         "Function absent was not found in the library"},
    };
    for (const Case& c : cases) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (async ? " (completion)" : ""));
            const auto [made, error] = make(c.descriptor.get(), async);
            EXPECT_FALSE(made);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), c.domain);
            EXPECT_EQ(error->code(), c.code);
            EXPECT_EQ(error->localizedDescription(), c.message);
        }
    }
    service->injectFault({.error = 2, .message = "does not compile"});
    const auto [made, error] = make(descriptorFor("visible_fn").get(), false);
    EXPECT_FALSE(made);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3);
    EXPECT_EQ(error->localizedDescription(), "does not compile");
}

TEST_F(BinaryFunctions, InitialisersWithoutACompiledFormGiveNil)
{
    EXPECT_EQ(TarnSorrelFamilyBinaryFunction::alloc()->initWithDynamicLibrary(nullptr), nullptr);
    EXPECT_EQ(TarnSorrelFamilyBinaryFunction::alloc()->initWithIntersectionProgram(nullptr), nullptr);
    auto program = KLNData::dataWithBytes("x", 1);
    auto made = Ref<TarnSorrelFamilyBinaryFunction>::adopt(TarnSorrelFamilyBinaryFunction::alloc()->initWithIntersectionProgram(program.get()));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->intersectionProgram(), program.get());
    EXPECT_EQ(made->function(), nullptr);
}

TEST_F(BinaryFunctions, ClassicFunctionsTakeTheRelocations)
{
    const auto [made, error] = make(descriptorFor("visible_fn").get(), false);
    ASSERT_TRUE(made);
    auto relocation = makeRef<KLNBufferRelocation>();
    relocation->setSymbolName("table");
    relocation->setBufferGPUAddress(0x1000);
    relocation->setOffset(0x40);
    made->setRelocations({relocation});
    // One made from a compiled form alone has no classic function and contributes nothing.
    auto formOnly = Ref<TarnSorrelFamilyBinaryFunction>::adopt(
        TarnSorrelFamilyBinaryFunction::alloc()->initWithDynamicLibrary(KLNData::dataWithBytes("x", 1).get()));
    const auto functions = Tarn::getBinaryFunctions({made, formOnly});
    ASSERT_EQ(functions.size(), 1u);
    EXPECT_EQ(functions[0].get(), made->function());
    ASSERT_EQ(functions[0]->relocations().size(), 1u);
    EXPECT_EQ(functions[0]->relocations()[0]->symbolName(), "table");
    const auto* buffer = dynamic_cast<const KLNBufferRelocation*>(functions[0]->relocations()[0].get());
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->offset(), 0x40u);
}

}  // namespace
}  // namespace TarnTest
