// The two compile roads that make dynamic libraries: a library compiled into a dynamic library, and a
// visible function compiled on its own into a library attached to the function.
#include <gtest/gtest.h>

#include <cstring>

#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/library.h"
#include "tests/compiler/compiler_test_support.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

using Tarn::UserCommonShaderFactory;
// Handed to the factory at construction and expected back as the first word of the trace events it
// records, so a trace can be tied to this factory.
constexpr uint64_t kTraceId = 0x7711;

// Fixture for both compile roads. Requests go through a real factory and compiler into the
// service, which records what it received and can be told to fail. A test therefore checks the
// returned objects on one side and the recorded request on the other.
class LibraryCompiles : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        // The tests read usage bits back from this object, so recording is switched on before a
        // compile runs.
        telemetry.recording = 1;
        // The tests compare exact event counts and index from 0, so events left by an earlier test
        // have to go first.
        GantryClearTraceEventsForTesting();
    }
    // Tracing is switched through a free function and not through the fixture, so it is turned off
    // here for the tests that follow. The device reference is dropped before the base class tears
    // down.
    void TearDown() override
    {
        GantrySetDeviceTracingForTesting(false);
        device = nullptr;
        DeviceTest::TearDown();
    }
    // Takes a recorded request's key data apart as six 32-bit words, checks the fixed ones and
    // returns the state word, the one that varies with device and options. The header word works
    // out as 0x54F.
    uint32_t keyWord(const TarnCompilerCoreService::ReceivedRequest& r)
    {
        // 0x108, the record header, the state word, the second word, a zero word, 0x60.
        EXPECT_EQ(r.keyData->length(), 24u);
        uint32_t words[6];
        std::memcpy(words, r.keyData->bytes(), sizeof words);
        EXPECT_EQ(words[0], 0x108u);
        EXPECT_EQ(words[1], (5u << 8) | 0x4F);
        EXPECT_EQ(words[3], 0u);
        EXPECT_EQ(words[5], 0x60u);
        return words[2];
    }
    // The newest request the service has recorded, so call it right after the compile in question.
    // EXPECT does not leave the function, hence the second test for empty: back() on an empty
    // vector would be undefined, and an empty record is returned instead.
    TarnCompilerCoreService::ReceivedRequest lastRequest()
    {
        const auto requests = service->receivedRequests();
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? TarnCompilerCoreService::ReceivedRequest{} : requests.back();
    }

    Ref<TarnSorrelFamilyDevice> device;
    // Declaration order matters from here on: the compiler is built from the service and the
    // telemetry, and the factory from the compiler's address. Members are destroyed in reverse, so
    // each user goes before what it points to.
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Tarn::UsageTelemetry telemetry;
    Tarn::Compiler compiler{makeRef<KLNCompiler>(service), nullptr, &telemetry};
    UserCommonShaderFactory factory{&compiler, kTraceId, true};
};

TEST_F(LibraryCompiles, KeyWordsOfDynamicLibraryCompiles)
{
    // maxNumRegisters is deliberately wider than its 16-bit field. 0x12345 keeps only 0x2345; its
    // bit 16, shifted by 10, would otherwise land in bit 26, which stands for debug information
    // caching.
    auto options = makeRef<KLNDictionary>(KLNDictionary::Entries{
        {"disableTextureRWBoundsCheck", true}, {"maxNumRegisters", 0x12345}, {"tarn_enable_stack_shadow", 1}});
    struct Case {
        const char* name;
        bool caching;
        uint64_t creationFlags;
        const KLNDictionary* driverOptions;
        uint32_t word;
    };
    // In the last row the shift binds tighter than the ors: 0x2345 << 10 is 0x8D1400, and with
    // 0x48000200 and 4 the whole word is 0x488D1604. Bit 26 stays clear there because caching is
    // off.
    const Case cases[] = {
        {"bits 9 and 30 without a descriptor", false, 0, nullptr, 0x40000200},
        {"bit 26 with debug information caching", true, 0, nullptr, 0x44000200},
        {"no bit 30 on a device without out-of-bounds faults", false, 0x2, nullptr, 0x00000200},
        {"driver compiler options: bits 2, 10-25 and 27", false, 0, options.get(), 0x48000200 | 4 | 0x2345u << 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both device settings are written in every round, so no case inherits them from the one
        // before. The same device gives different words, which shows that the key is worked out
        // from its state at the time of the call.
        device->_impl->_shaderDebugInfoCaching = c.caching;
        device->_impl->_deviceOptions = c.creationFlags;
        EXPECT_EQ(UserCommonShaderFactory::dynamicLibraryKey(*device, c.driverOptions).state.common.key, c.word);
        EXPECT_EQ(UserCommonShaderFactory::dynamicLibraryKey(*device, c.driverOptions).state.reserved, 0u);
    }

    // The words reach the compiler in the key data of both roads.
    device->_impl->_shaderDebugInfoCaching = true;
    device->_impl->_deviceOptions = 0;
    auto descriptor = makeRef<KLNComputePipelineDescriptor>();
    descriptor->setDriverCompilerOptions(options);
    factory.createDynamicLibrary(makeRef<KLNLibrary>().get(), descriptor.get(), device.get(), 0, nullptr, nullptr, nullptr);
    // The option bits of the last case above plus bit 26, since caching is now on: 0x4C8D1604 in
    // full.
    EXPECT_EQ(keyWord(lastRequest()), 0x4C000200u | 4 | 0x2345u << 10);
    factory.createDynamicLibraryForFunction(nullptr, CompileFixture::function("vf").get(), device.get(), nullptr, nullptr,
                                            nullptr, nullptr);
    EXPECT_EQ(keyWord(lastRequest()), 0x44000200u) << "no descriptor options for a visible function";
    device->_impl->_shaderDebugInfoCaching = false;
    factory.createDynamicLibraryForFunction(nullptr, CompileFixture::function("vf").get(), device.get(), nullptr, nullptr,
                                            nullptr, nullptr);
    EXPECT_EQ(keyWord(lastRequest()), 0x40000200u);
}

TEST_F(LibraryCompiles, ALibraryCompiledSynchronously)
{
    GantrySetDeviceTracingForTesting(true);
    auto library = makeRef<KLNLibrary>();
    library->setLabel("shaders");
    // A stale error is put in the slot to show that a successful synchronous compile clears it; an
    // untouched slot would fail the check below.
    Ref<KLNError> error = KLNError::errorWithDomain_code_description("x", 1, "stale");
    // The options carry a bit in the low half and 5 in the high half. Only 0x1000000 may reach the
    // request, which holds 32 bits of them.
    const Ref<TarnSorrelFamilyDynamicLibrary> made =
        factory.createDynamicLibrary(library.get(), nullptr, device.get(), 0x1000000 | 0x500000000ull, &error, nullptr, nullptr);
    ASSERT_TRUE(made);
    EXPECT_FALSE(error);
    EXPECT_EQ(made->_impl->name, "shaders");
    ASSERT_TRUE(made->debugInstrumentationData());
    EXPECT_TRUE(telemetry.usage[0].load() & (1ull << 43));

    const auto r = lastRequest();
    EXPECT_EQ(r.kind, TarnCompilerCoreService::RequestKind::Library);
    EXPECT_TRUE(r.sync);
    EXPECT_EQ(r.library.get(), library.get());
    EXPECT_EQ(r.options, 0x1000000u) << "the low half of the options";
    EXPECT_TRUE(r.useKIRNTInterfaces);
    const auto events = GantryRecordedTraceEventsForTesting();
    // ASSERT and not EXPECT, because the lines below index the vector. The pair is 0x200 followed
    // by 0x201.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 0x200u);
    EXPECT_EQ(events[0].eventClass, 0x80u);
    EXPECT_EQ(events[0].words[0], kTraceId);
    EXPECT_EQ(events[0].words[2], 0u) << "synchronous";
    EXPECT_EQ(events[1].code, 0x201u);
}

// One way a compile can go wrong, with the error both roads must report for it. The fault is what
// the service is told to answer; code and description are what the caller sees.
struct FailureCase {
    const char* name;
    TKCCompileFault fault;
    int64_t code;
    const char* description;
};

// Reply errors 1, 2 and 3 surface as codes 2, 3 and 4, and 7 as 5. A reply without an error but
// with an unusable binary counts as a compilation error, code 3. The reply's message becomes the
// description, and a general text stands in when there is none. In the last row the error wins
// although a binary came with it. The table is built on first use and lives on, so references into
// it stay valid.
const std::vector<FailureCase>& failures()
{
    static const std::vector<FailureCase> cases = {
        {"fatal error", {.error = 1, .message = "fatal"}, 2, "fatal"},
        {"compilation error", {.error = 2, .message = "bad shader"}, 3, "bad shader"},
        {"time-out without a message", {.error = 3}, 4, "Internal error during function compilation"},
        {"any larger code", {.error = 7}, 5, "Internal error during function compilation"},
        {"success without a binary", {.noObject = true}, 3, "Internal error during function compilation"},
        {"a binary that is no library", {.badMagic = true}, 3, "Internal error during function compilation"},
        {"an error that comes with a binary", {.error = 1, .message = "late", .objectWithError = true}, 2, "late"},
    };
    return cases;
}

TEST_F(LibraryCompiles, LibraryCompileFailures)
{
    for (const FailureCase& c : failures()) {
        SCOPED_TRACE(c.name);
        service->injectFault(c.fault);
        // A fresh slot for each case, so an error left by the previous one cannot satisfy the
        // checks.
        Ref<KLNError> error;
        EXPECT_FALSE(factory.createDynamicLibrary(makeRef<KLNLibrary>().get(), nullptr, device.get(), 0, &error, nullptr, nullptr));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "TarnKilnSorrel");
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), c.description);
    }
}

TEST_F(LibraryCompiles, AnAsynchronousLibraryCompileAnswersOnlyTheCompletion)
{
    CallCounter calls;
    Ref<TarnSorrelFamilyDynamicLibrary> delivered;
    Ref<KLNError> deliveredError, slot;
    // Passing a completion makes the compile asynchronous: the return value is empty even on
    // success. The test's own reference to the library ends with this statement, so the compile
    // cannot count on the caller to keep it alive.
    const auto none = factory.createDynamicLibrary(makeRef<KLNLibrary>().get(), nullptr, device.get(), 0, &slot, nullptr,
                                                   [&](TarnSorrelFamilyDynamicLibrary* lib, KLNError* e) {
                                                       delivered = Ref<TarnSorrelFamilyDynamicLibrary>(lib);
                                                       deliveredError = Ref<KLNError>(e);
                                                       // The hit comes last because it releases the waiting
                                                       // test, which then reads the two references written
                                                       // above it.
                                                       calls.hit();
                                                   });
    EXPECT_FALSE(none);
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_TRUE(delivered);
    EXPECT_FALSE(deliveredError);
    EXPECT_FALSE(lastRequest().sync);

    service->injectFault({.error = 2, .message = "nope"});
    CallCounter failed;
    factory.createDynamicLibrary(makeRef<KLNLibrary>().get(), nullptr, device.get(), 0, &slot, nullptr,
                                 [&](TarnSorrelFamilyDynamicLibrary* lib, KLNError* e) {
                                     EXPECT_EQ(lib, nullptr);
                                     deliveredError = Ref<KLNError>(e);
                                     failed.hit();
                                 });
    ASSERT_TRUE(failed.waitFor(1));
    ASSERT_TRUE(deliveredError);
    EXPECT_EQ(deliveredError->code(), 3);
    // The same slot was passed to both compiles, the successful and the failed one, and neither
    // may write to it.
    EXPECT_FALSE(slot) << "the error reaches only the completion";
    EXPECT_EQ(failed.calls(), 1);
}

// ---- Visible functions --------------------------------------------------------------------------

TEST_F(LibraryCompiles, AVisibleFunctionGetsItsLibrary)
{
    GantrySetDeviceTracingForTesting(true);
    const Ref<KLNFunction> function = CompileFixture::function("visible_fn");
    auto archive = makeRef<KLNBinaryArchive>();
    auto destination = makeRef<KLNBinaryArchive>();
    auto descriptor = makeRef<KLNFunctionDescriptor>();
    descriptor->setBinaryArchives({archive});
    service->injectFault({.debugInstrumentation = true});
    Ref<KLNError> error;
    factory.createDynamicLibraryForFunction(descriptor.get(), function.get(), device.get(), destination.get(), &error, nullptr,
                                            nullptr);
    EXPECT_FALSE(error);
    // This road returns no library; it attaches the result to the function, where later users look
    // for it.
    auto* library = dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(function->vendorPrivate().get());
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(library->_impl->name, "visible_fn");
    ASSERT_TRUE(function->precompiledOutput());
    // On success the function gets an output object that is present but empty. After a failed
    // compile there is none at all, so presence and not length tells the two apart.
    EXPECT_EQ(function->precompiledOutput()->length(), 0u);
    ASSERT_TRUE(function->debugInstrumentationData());
    EXPECT_TRUE(telemetry.usage[0].load() & (1ull << 43));
    EXPECT_TRUE(telemetry.usage[0].load() & (1ull << 46)) << "the request names archives";
    EXPECT_TRUE(telemetry.usage[0].load() & (1ull << 47)) << "and a destination";

    const auto r = lastRequest();
    EXPECT_EQ(r.kind, TarnCompilerCoreService::RequestKind::Function);
    EXPECT_EQ(r.request->function(), function);
    EXPECT_TRUE(r.request->sync());
    EXPECT_TRUE(r.request->useKIRNTInterfaces());
    EXPECT_EQ(r.request->destinationBinaryArchive(), destination);
    ASSERT_EQ(r.request->binaryArchives().size(), 1u);
    EXPECT_EQ(r.request->vendorPluginFunctionId(), KLNUINT256_t{});
    const auto events = GantryRecordedTraceEventsForTesting();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 0x200u);
    EXPECT_EQ(events[0].words[0], kTraceId);
    // On this road the second word of both events is the function's address, which ties start and
    // end to the same compile.
    EXPECT_EQ(events[0].words[1], reinterpret_cast<uint64_t>(function.get()));
    EXPECT_EQ(events[1].code, 0x201u);
    EXPECT_EQ(events[1].words[1], reinterpret_cast<uint64_t>(function.get()));
}

// Visible functions compiled into one destination archive each keep an entry of their own, under the
// function's bit-code hash (their requests carry the all-zero identity), where a later request that must
// come from that archive finds it.
TEST_F(LibraryCompiles, VisibleFunctionsKeepTheirOwnEntriesInADestinationArchive)
{
    auto destination = makeRef<KLNBinaryArchive>();
    std::vector<Ref<KLNFunction>> functions;
    for (uint8_t hash : {0x31, 0x32, 0x33}) {
        // The hash is promoted to int here, so 0x31 gives the name "visible_49". The hashes differ
        // in their first element only.
        Ref<KLNFunction> f = CompileFixture::function("visible_" + std::to_string(hash));
        KLNUINT256_t h{};
        h[0] = hash;
        f->setBitCodeHash(h);
        f->setFunctionType(KLNFunctionTypeVisible);
        Ref<KLNError> error;
        factory.createDynamicLibraryForFunction(nullptr, f.get(), device.get(), destination.get(), &error, nullptr, nullptr);
        // The streamed text is evaluated only when the check fails, so the null error of a
        // successful compile is not dereferenced.
        ASSERT_FALSE(error) << error->localizedDescription();
        functions.push_back(f);
    }
    // Stored under the identity in their requests, all three would share the zero key and leave a
    // single entry.
    EXPECT_EQ(destination->count(), 3u) << "an entry overwrote another";
    EXPECT_FALSE(destination->function(KLNUINT256_t{})) << "nothing under the all-zero identity";
    for (const auto& f : functions) {
        const auto entry = destination->function(f->bitCodeHash());
        ASSERT_TRUE(entry) << f->name();
        EXPECT_EQ(entry->type, KLNFunctionTypeVisible);
        // The stored binary must be a whole compiler reply that can be read back, not just some
        // bytes under the right hash.
        TKCDeserializedReply reply;
        ASSERT_TRUE(reply.deserialize(entry->binary->bytes(), entry->binary->length()));
    }

    // Compiled again with the archive as the only source it may come from: found, so it succeeds.
    auto fromArchive = makeRef<KLNFunctionDescriptor>();
    fromArchive->setBinaryArchives({destination});
    fromArchive->setOptions(0x4);
    Ref<KLNError> error;
    // Asks for the function with hash 0x32 and names no destination, so success depends on the
    // entry the loop above stored for it.
    factory.createDynamicLibraryForFunction(fromArchive.get(), functions[1].get(), device.get(), nullptr, &error, nullptr,
                                            nullptr);
    EXPECT_FALSE(error) << error->localizedDescription();
}

TEST_F(LibraryCompiles, AFailedVisibleFunctionCompileKeepsThePreviousObject)
{
    for (const FailureCase& c : failures()) {
        SCOPED_TRACE(c.name);
        const Ref<KLNFunction> function = CompileFixture::function("vf");
        auto previous = makeRef<KLNLibrary>();
        // Any distinguishable object will do as the earlier result, as it is compared by address
        // only. A failed compile must neither replace nor clear it.
        function->setVendorPrivate(previous);
        service->injectFault(c.fault);
        Ref<KLNError> error;
        factory.createDynamicLibraryForFunction(nullptr, function.get(), device.get(), nullptr, &error, nullptr, nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), c.description);
        EXPECT_EQ(function->vendorPrivate().get(), previous.get());
        EXPECT_FALSE(function->precompiledOutput());
    }
}

TEST_F(LibraryCompiles, AnAsynchronousVisibleFunctionCompileCallsTheCompletionOnce)
{
    const Ref<KLNFunction> function = CompileFixture::function("vf");
    CallCounter calls;
    Ref<KLNError> slot, delivered;
    // The completion takes only an error, since the library is attached to the function; a null
    // error means success.
    factory.createDynamicLibraryForFunction(nullptr, function.get(), device.get(), nullptr, &slot, nullptr, [&](KLNError* e) {
        delivered = Ref<KLNError>(e);
        calls.hit();
    });
    ASSERT_TRUE(calls.waitFor(1));
    EXPECT_FALSE(delivered);
    EXPECT_TRUE(function->vendorPrivate());
    EXPECT_FALSE(lastRequest().request->sync());

    service->injectFault({.error = 7});
    CallCounter failed;
    factory.createDynamicLibraryForFunction(nullptr, function.get(), device.get(), nullptr, &slot, nullptr, [&](KLNError* e) {
        delivered = Ref<KLNError>(e);
        failed.hit();
    });
    ASSERT_TRUE(failed.waitFor(1));
    // The first compile left this reference null, so an error here can only come from the second
    // completion.
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->code(), 5);
    EXPECT_FALSE(slot);
}

}  // namespace
}  // namespace TarnTest
