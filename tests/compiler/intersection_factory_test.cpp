// Intersection functions through the shader factories: binary-linked compiles de-duplicated by key,
// errors mapped to error objects, KIR-linked stage compiles that take the stage's reply and the variant
// sets out of one reply array, and the pipeline sets a stage gets.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "compiler/tarn_binary_function.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_shader_factory_intersection.h"
#include "device/tarn_device.h"
#include "device/tarn_function_handle.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/function_descriptor.h"
#include "platform/kiln/library.h"
#include "tests/compiler/compiler_test_support.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

using Tarn::UserCommonShaderFactory;
using Tarn::UserShaderFactory;

// The name is more than a label: a stage compile looks up its replies by function name, so
// functions linked into one stage need different names.
Ref<KLNFunction> functionOf(const std::string& name, KLNFunctionType type)
{
    auto f = makeRef<KLNFunction>();
    f->setName(name);
    f->setFunctionType(type);
    return f;
}

// Fixture with two canned programs, one for intersection functions and one for a compute stage
// whose reply is an array. Tests reach the factory either through createIntersectionFnSet and its
// callback variant, which compile one function to a binary, or through compileStage(), which links
// functions into a stage. Both paths store their variant sets in the function's program, where
// programOf() finds them.
class IntersectionFactory : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        TKCCannedProgram intersection;
        intersection.code.assign(16, 0);
        // The optional has to be given a value before the next line writes through it.
        intersection.intersection = TKCTableFields{};
        intersection.intersection->u64[3] = 5;  // selectorLow
        // Every compiled intersection function yields two variants; the size checks in the tests
        // below depend on this number.
        intersection.intersectionVariants = 2;
        service->registerProgram(TKCStreamTokenUserIntersectionProgram, intersection);
        TKCCannedProgram stage;
        stage.code.assign(16, 0);
        // Makes the service answer a stage compile with an array that holds the stage's reply next
        // to those of the requested intersection functions.
        stage.replyArray = true;
        service->registerProgram(TKCStreamTokenComputeProgram, stage);
    }
    void TearDown() override
    {
        // The service keeps the requests' functions, whose programs hold variants in the device's heaps.
        service->clearReceivedRequests();
        device = nullptr;
        DeviceTest::TearDown();
    }
    // Counts compiles since the last clearReceivedRequests(). The comparison adds 1 for a function
    // request and 0 for any other kind.
    size_t functionRequests() const
    {
        size_t n = 0;
        for (const auto& r : service->receivedRequests()) n += r.kind == TarnCompilerCoreService::RequestKind::Function;
        return n;
    }
    // Returns null when the function has no program yet or has one of another kind, because
    // dynamic_cast gives null in both cases. The result points into the function's vendor private
    // and is valid only as long as that is kept.
    static Tarn::UserIntersectionProgram* programOf(const KLNFunction& f)
    {
        auto* p = dynamic_cast<TarnSorrelFamilyIntersectionProgram*>(f.vendorPrivate().get());
        return p ? &p->_impl : nullptr;
    }

    struct StageResult {
        // Separates a callback that never ran from a success, since error is 0 in both.
        bool called = false;
        bool hasCode = false;
        uint64_t error = 0;
        std::optional<std::string> message;
        // Borrowed pointers: the sets belong to the entries in the linked functions' programs, so
        // those functions must outlive any use of them.
        std::vector<Tarn::IntersectionProgramVariantSet*> sets;
    };
    // A synchronous KIR-linked compute compile of "kernel" linking `linked`.
    StageResult compileStage(const std::vector<Ref<KLNFunction>>& requested, const std::vector<Ref<KLNFunction>>& linked)
    {
        auto request = makeRef<KLNCompileFunctionRequestData>();
        request->setSync(true);
        request->setFunction(functionOf("kernel", KLNFunctionTypeKernel));
        // `requested` decides which functions the compiler is asked for, `linked` which ones the
        // factory expects in the reply array. Passing different lists is how a test makes an
        // intersection reply go missing.
        request->setVisibleFunctions(requested);
        UserShaderFactory::DriverRequestDataImpl driverRequest;
        driverRequest.linkedFunctions = makeRef<KLNLinkedFunctions>();
        driverRequest.linkedFunctions->setFunctions(linked);
        driverRequest.intersectionContext.device = device.get();
        StageResult out;
        factory.compileFunctionWithKirLinkedIntersectionFunction_Impl(
            Tarn::ComputeProgramKey{}, request.get(), driverRequest,
            [&](TKCDeserializedReply& reply, const Tarn::CompileFunctionReplyMetadata& m,
                UserShaderFactory::DriverReplyDataImpl& data) {
                // The reply and the data arrive by reference for the length of the callback, so
                // everything the tests look at later is copied out here.
                out.called = true;
                out.hasCode = reply.section(TKCDeserializedReply::kSlotCode).present();
                out.error = m.error;
                out.message = m.message;
                out.sets = data.intersectionVariantSets;
            });
        return out;
    }

    Ref<TarnSorrelFamilyDevice> device;
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    // Declared before the compiler, which keeps its address; the factory in turn keeps the
    // compiler's. Reordering these members would leave a pointer to a destroyed object during
    // teardown.
    Tarn::UsageTelemetry telemetry;
    Tarn::Compiler compiler{makeRef<KLNCompiler>(service), nullptr, &telemetry};
    UserCommonShaderFactory factory{&compiler, 0x7711, true};
};

TEST_F(IntersectionFactory, TwoRequestsForOneKeyCompileOnce)
{
    const Ref<KLNFunction> f = functionOf("isect", KLNFunctionTypeIntersection);
    // (The compile marks its descriptor as a visible-function request, so each request brings its own.)
    Ref<KLNError> error = KLNError::errorWithDomain_code_description("x", 1, "stale");
    // `error` starts out as a stale object, so the null check after the call proves that success
    // clears it and does not just leave it alone.
    EXPECT_FALSE(factory.createIntersectionFnSet(makeRef<KLNFunctionDescriptor>().get(), f.get(), device.get(), nullptr,
                                                 &error, nullptr, nullptr));
    EXPECT_FALSE(error);
    EXPECT_FALSE(factory.createIntersectionFnSet(makeRef<KLNFunctionDescriptor>().get(), f.get(), device.get(), nullptr,
                                                 &error, nullptr, nullptr));
    // Two calls, one compile: the second call found the entry that the first had filled.
    EXPECT_EQ(functionRequests(), 1u);
    const auto requests = service->receivedRequests();
    ASSERT_FALSE(requests.empty());
    uint32_t head = 0;
    // Copied with memcpy because the key is a plain byte buffer with no promise of alignment for a
    // 32-bit read.
    std::memcpy(&head, requests.front().keyData->bytes(), 4);
    EXPECT_EQ(head, 0x107u) << "a user intersection key";
    EXPECT_TRUE(requests.front().sync);

    Tarn::UserIntersectionProgram* program = programOf(*f);
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(f->precompiledOutput());
    ASSERT_EQ(program->m_variantSetEntries.size(), 1u);
    const auto& entry = *program->m_variantSetEntries.begin()->second;
    ASSERT_NE(entry.variantSet, nullptr);
    ASSERT_EQ(entry.variantSet->variants()->size(), 2u);
    // The value 5 comes from the canned program, which shows that the variant was filled from the
    // reply and not left at its defaults.
    EXPECT_EQ((*entry.variantSet->variants())[0]->selectorLow, 5u);
    EXPECT_TRUE((*entry.variantSet->variants())[0]->usesICBCodeHeap) << "binary-linked variants use the ICB code heap";

    // A forced request compiles again; the entry keeps its first result.
    const Tarn::IntersectionProgramVariantSet* first = entry.variantSet.get();
    auto descriptor = makeRef<KLNFunctionDescriptor>();
    // Option 4 is what forces the compile: the count goes from 1 to 2 although the entry already
    // has a set.
    descriptor->setPipelineOptions(4);
    // The forced key differs only in options the key ignores, so it names the same entry.
    EXPECT_FALSE(factory.createIntersectionFnSet(descriptor.get(), f.get(), device.get(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(functionRequests(), 2u);
    // The pointer must not change, because stages and handles made earlier may still refer to the
    // first set.
    EXPECT_EQ(program->m_variantSetEntries.begin()->second->variantSet.get(), first);
}

TEST_F(IntersectionFactory, CompileFailuresBecomeErrorObjects)
{
    struct Case {
        const char* name;
        TKCCompileFault fault;
        // Code of the error object, which is one higher than the compiler's in the first two rows:
        // 2 becomes 3 and 1 becomes 2. A reply that reports success but has no object counts as an
        // ordinary failure, code 3, with a fixed message.
        int64_t code;
        const char* description;
    } cases[] = {
        {"compiler error 2", {.error = 2, .message = "boom"}, 3, "boom"},
        {"fatal error", {.error = 1, .message = "fatal"}, 2, "fatal"},
        {"success without an object", {.noObject = true}, 3, "Internal error during function compilation."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->injectFault(c.fault);
        // A new function for each case brings a new program, so no case can be answered by the
        // entry of the one before.
        const Ref<KLNFunction> f = functionOf(c.name, KLNFunctionTypeIntersection);
        Ref<KLNError> seen;
        Ref<KLNError> error;
        const Ref<KLNError> result = factory.createIntersectionFnSet(makeRef<KLNFunctionDescriptor>().get(), f.get(),
                                                                     device.get(), nullptr, &error, nullptr,
                                                                     [&](KLNError* e) { seen = Ref<KLNError>(e); });
        ASSERT_TRUE(result);
        // The error is reported in three ways, as return value, out parameter and callback
        // argument, and all three must agree.
        EXPECT_EQ(result, error);
        EXPECT_EQ(result, seen);
        EXPECT_EQ(result->code(), c.code);
        EXPECT_EQ(result->localizedDescription(), c.description);
        // The entry stays in the program after a failure, but without a set. Code that walks the
        // entries has to expect a null variantSet.
        EXPECT_EQ(programOf(*f)->m_variantSetEntries.begin()->second->variantSet, nullptr);
    }
}

TEST_F(IntersectionFactory, AsynchronousRequestsReachTheirCompletionOnce)
{
    const Ref<KLNFunction> f = functionOf("isect", KLNFunctionTypeIntersection);
    // The completions may run on another thread, so the counters are touched only under this lock.
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    uint64_t codes = 0;
    for (int i = 0; i < 2; ++i)
        factory.createBinaryLinkedIntersectionProgramVariants(makeRef<KLNFunctionDescriptor>().get(), f.get(), device.get(),
                                                              nullptr, true, nullptr,
                                                              [&](uint64_t code, const std::string&) {
                                                                  std::lock_guard<std::mutex> g(m);
                                                                  ++calls;
                                                                  // Combined with OR so that an error from either
                                                                  // request still shows after both are done.
                                                                  codes |= code;
                                                                  cv.notify_all();
                                                              });
    std::unique_lock<std::mutex> lock(m);
    // The predicate also covers completions that ran before the wait began, whose notification
    // would otherwise be missed. The time limit turns a lost completion into a failure in place of
    // a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls == 2; }));
    EXPECT_EQ(codes, 0u);
    EXPECT_EQ(functionRequests(), 1u);
    EXPECT_FALSE(service->receivedRequests().front().sync);
}

// A function may keep its intersection variants after the application released the device: the variants
// return their code to the device's heaps when the function goes.
TEST_F(IntersectionFactory, VariantsKeepTheirDeviceUntilTheyAreFreed)
{
    Ref<KLNFunction> f = functionOf("isect", KLNFunctionTypeIntersection);
    // Starts at a value that is not success, so a callback that never runs fails the check below.
    uint64_t code = ~0ull;
    factory.createBinaryLinkedIntersectionProgramVariants(makeRef<KLNFunctionDescriptor>().get(), f.get(), device.get(),
                                                          nullptr, false, nullptr,
                                                          [&](uint64_t c, const std::string&) { code = c; });
    ASSERT_EQ(code, 0u);
    ASSERT_EQ(programOf(*f)->m_variantSetEntries.size(), 1u);
    // The service's record of the request holds the function too. Without this call, dropping `f`
    // below would free nothing and the test would show nothing.
    service->clearReceivedRequests();
    device = nullptr;
    f = nullptr;  // frees the variants, then the device
}

TEST_F(IntersectionFactory, KirLinkedStageTakesItsReplyAndTheSetsFromOneArray)
{
    const Ref<KLNFunction> isect = functionOf("isect", KLNFunctionTypeIntersection);
    const Ref<KLNFunction> visible = functionOf("vf", KLNFunctionTypeVisible);
    // The two lists name the functions in opposite order, so replies cannot be matched by
    // position. The visible function adds no set, which is why two linked functions give one.
    const StageResult a = compileStage({isect, visible}, {visible, isect});
    ASSERT_TRUE(a.called);
    EXPECT_EQ(a.error, 0u) << a.message.value_or("");
    EXPECT_TRUE(a.hasCode);
    ASSERT_EQ(a.sets.size(), 1u);
    ASSERT_EQ(a.sets[0]->variants()->size(), 2u);
    // The opposite of a binary-linked variant, whose code goes to the ICB code heap.
    EXPECT_FALSE((*a.sets[0]->variants())[0]->usesICBCodeHeap);

    // A second stage compile shares the function's variant set.
    const StageResult b = compileStage({isect, visible}, {visible, isect});
    ASSERT_EQ(b.sets.size(), 1u);
    EXPECT_EQ(b.sets[0], a.sets[0]);
    EXPECT_EQ(programOf(*isect)->m_variantSetEntries.size(), 1u);

    // The stage's pipeline sets: one per intersection function, at the given resource index.
    const Ref<KLNLinkedFunctions> linked = makeRef<KLNLinkedFunctions>();
    linked->setFunctions({visible, isect});
    UserShaderFactory::IntersectionResourceIndices indices;
    // Runs parallel to the linked functions, visible ones included: `visible` is at position 0
    // with index 0, `isect` at position 1 with index 5. The only set made is for `isect`, so it
    // must land on element 5.
    indices.functions = {0, 5};
    const auto sets = factory.createIntersectionPipelineSets(*device->_impl, a.sets, linked.get(), 2, &indices);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]->pipelines.size(), 2u);
    EXPECT_EQ(sets[0]->elementIndex(), 5u);
    // The 2 passed to createIntersectionPipelineSets comes back as the stack depth of the
    // pipeline.
    EXPECT_EQ(sets[0]->pipelines[0].runtimeState.max_call_stack_depth, 2u);
    EXPECT_TRUE(factory.createIntersectionPipelineSets(*device->_impl, {}, makeRef<KLNLinkedFunctions>().get(), 2).empty());
}

TEST_F(IntersectionFactory, MissingStageReplyIsLoggedAndFails)
{
    TKCCannedProgram stage;
    stage.code.assign(16, 0);
    stage.replyArray = true;
    // The array still holds the reply for "isect" but none for the stage itself. Registering under
    // the same token replaces the program from SetUp.
    stage.omitStageReply = true;
    service->registerProgram(TKCStreamTokenComputeProgram, stage);
    const Ref<KLNFunction> isect = functionOf("isect", KLNFunctionTypeIntersection);
    testing::internal::CaptureStderr();
    const StageResult r = compileStage({isect}, {isect});
    // The capture is ended before the first ASSERT, which could leave the test and keep stderr
    // redirected.
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.called);
    EXPECT_EQ(r.error, 2u);
    EXPECT_EQ(r.message, "Internal error during function compilation.");
    EXPECT_FALSE(r.hasCode);
    EXPECT_NE(log.find("Failed to find compiler reply with function name \"kernel\". The available function names in "
                       "the reply array are: \"isect\"."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("tarna_user_shader_factory_template"), std::string::npos) << log;
}

TEST_F(IntersectionFactory, MissingIntersectionReplyEndsTheRequest)
{
    const Ref<KLNFunction> missing = functionOf("missing", KLNFunctionTypeIntersection);
    const Ref<KLNFunction> later = functionOf("later", KLNFunctionTypeIntersection);
    // Only `later` is asked for, while `missing` comes first in the linked list. The factory meets
    // the gap before it gets to a function that does have a reply.
    const StageResult r = compileStage({later}, {missing, later});
    EXPECT_EQ(r.error, 2u);
    EXPECT_EQ(r.message, "Internal error during function compilation.");
    EXPECT_TRUE(r.sets.empty());
    EXPECT_FALSE(r.hasCode);
    EXPECT_EQ(later->vendorPrivate(), nullptr) << "functions after the failing one are not processed";
}

TEST_F(IntersectionFactory, CompilerErrorPassesThroughAStageCompile)
{
    service->injectFault({.error = 2, .message = "stage failed"});
    const Ref<KLNFunction> isect = functionOf("isect", KLNFunctionTypeIntersection);
    const StageResult r = compileStage({isect}, {isect});
    // The compiler's code 2 arrives unchanged here, whereas createIntersectionFnSet turns the same
    // fault into an error object with code 3.
    EXPECT_EQ(r.error, 2u);
    EXPECT_EQ(r.message, "stage failed");
    EXPECT_FALSE(r.hasCode);
    EXPECT_TRUE(r.sets.empty());
}

TEST_F(IntersectionFactory, BinaryFunctionsTakeTheirProgramsSet)
{
    const Ref<KLNFunction> f = functionOf("isect", KLNFunctionTypeIntersection);
    auto descriptor = makeRef<KLNFunctionDescriptor>();
    descriptor->setOptions(8);  // global: the set is cached and shared
    ASSERT_FALSE(factory.createIntersectionFnSet(descriptor.get(), f.get(), device.get(), nullptr, nullptr, nullptr, nullptr));
    const Ref<KLNLinkedFunctions> linked = makeRef<KLNLinkedFunctions>();
    linked->setBinaryFunctions({f, functionOf("plain", KLNFunctionTypeVisible)});
    // No stage sets are passed in, so the set can come only from the program of the binary
    // function itself. The visible function in the list adds nothing, hence one set and not two.
    const auto a = factory.createIntersectionPipelineSets(*device->_impl, {}, linked.get(), 1);
    const auto b = factory.createIntersectionPipelineSets(*device->_impl, {}, linked.get(), 1);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_NE(a[0], nullptr);
    // Both calls must return the same object; a set made anew for each stage would fail here.
    EXPECT_EQ(a[0], b[0]);
    EXPECT_TRUE(a[0]->shared);
}

TEST_F(IntersectionFactory, BinaryLinkedFunctionHandles)
{
    const Ref<KLNFunction> f = functionOf("isect", KLNFunctionTypeIntersection);
    device->_impl->_telemetry->usage[1] = 0;
    EXPECT_FALSE(Tarn::Device::getBinaryLinkedIntersectionFnHandle(f.get(), device.get(), 0)) << "no program yet";
    // A program without a compiled entry has no set: nil, telemetry unchanged.
    factory.intersectionProgramFor(f.get(), 0);
    // Having a program is not enough: until a compile has filled an entry there is no set to name.
    EXPECT_FALSE(Tarn::Device::getBinaryLinkedIntersectionFnHandle(f.get(), device.get(), 0));
    EXPECT_EQ(device->_impl->_telemetry->usage[1].load(), 0u);

    ASSERT_FALSE(factory.createIntersectionFnSet(makeRef<KLNFunctionDescriptor>().get(), f.get(), device.get(), nullptr,
                                                 nullptr, nullptr, nullptr));
    const Ref<TarnSorrelFamilyFunctionHandle> h = Tarn::Device::getBinaryLinkedIntersectionFnHandle(f.get(), device.get(), 9);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->_impl.handleType, 1u);
    // Bit 31 is combined with the element index, so element 9 gives 0x80000000 | 9.
    EXPECT_EQ(h->_impl.value, 0x80000009u) << "the set's element 9 with bit 31 set";
    EXPECT_EQ(h->name(), "isect");
    // Bit 22 appears only now that a handle was really made; the two refused calls above left the
    // word at 0.
    EXPECT_EQ(device->_impl->_telemetry->usage[1].load(), 1ull << 22);
    EXPECT_TRUE(programOf(*f)->m_usedThroughFunctionHandle.load());
    // The named element stays taken while the function lives.
    bool free9 = false;
    // Each free interval covers start up to, but not including, start + count. An interval with
    // start 8 and count 2 would hold 8 and 9 and set the flag.
    for (const auto& i : device->_impl->_intersectionTableEntryPool->freeList().intervals())
        free9 |= 9 >= i.start && 9 < i.start + i.count;
    EXPECT_FALSE(free9);
}

// The device's forwarders hand out handles only for intersection functions compiled to a binary; every
// other function gets nil even when its program has a set.
TEST_F(IntersectionFactory, TheDeviceHandsOutHandlesOnlyForBinaryIntersectionFunctions)
{
    struct Case {
        const char* name;
        KLNFunctionType type;
        uint64_t options;
        bool handle;
    };
    // The third row has a compiled set like the first two and lacks only the binary option, so it
    // shows that the option decides. The last two rows have the option but the wrong type.
    const Case cases[] = {
        {"binary intersection", KLNFunctionTypeIntersection, KLNFunctionOptionCompileToBinary, true},
        {"binary intersection, other bits too", KLNFunctionTypeIntersection, KLNFunctionOptionCompileToBinary | 8, true},
        {"intersection not compiled to a binary", KLNFunctionTypeIntersection, 8, false},
        {"binary visible function", KLNFunctionTypeVisible, KLNFunctionOptionCompileToBinary, false},
        {"binary kernel", KLNFunctionTypeKernel, KLNFunctionOptionCompileToBinary, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ref<KLNFunction> f = functionOf(c.name, c.type);
        f->setOptions(c.options);
        // Every intersection function gets its program's set, so only the rule decides.
        if (c.type == KLNFunctionTypeIntersection) {
            ASSERT_FALSE(factory.createIntersectionFnSet(makeRef<KLNFunctionDescriptor>().get(), f.get(), device.get(),
                                                         nullptr, nullptr, nullptr, nullptr));
        }
        const Ref<TarnSorrelFamilyFunctionHandle> indexed = device->functionHandleWithFunction_resourceIndex(f.get(), 12);
        EXPECT_EQ(bool(indexed), c.handle);
        // A refused function has no handle to look into, so the remaining checks apply to the
        // first two rows only.
        if (!indexed) continue;
        EXPECT_EQ(indexed->_impl.handleType, TarnSorrelFamilyFunctionHandle::kIntersectionSlot);
        EXPECT_EQ(indexed->_impl.value, 0x8000000Cu) << "element 12 with bit 31 set";
        // Without an index the set already made for the function is named again.
        const Ref<TarnSorrelFamilyFunctionHandle> plain = device->functionHandleWithFunction(f.get());
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->_impl.value, 0x8000000Cu);
        const Ref<TarnSorrelFamilyBinaryFunction> binary =
            Ref<TarnSorrelFamilyBinaryFunction>::adopt(TarnSorrelFamilyBinaryFunction::alloc()->initWithFunction(f.get()));
        const Ref<TarnSorrelFamilyFunctionHandle> viaBinary = device->functionHandleWithBinaryFunction(binary.get());
        ASSERT_TRUE(viaBinary);
        // All three ways of asking must name element 12, the one fixed by the indexed call at the
        // start. Making the calls in another order would change what the calls without an index
        // return.
        EXPECT_EQ(viaBinary->_impl.value, 0x8000000Cu);
        EXPECT_EQ(viaBinary->name(), c.name);
    }
    EXPECT_FALSE(device->functionHandleWithFunction(nullptr));
    EXPECT_FALSE(device->functionHandleWithBinaryFunction(nullptr));
}

// Functions made from a descriptor carry its options, which the handle rule reads.
TEST(FunctionOptions, FunctionsCarryTheirDescriptorsOptions)
{
    auto library = makeRef<KLNLibrary>();
    // The library's own function has no options set, so what the made function carries can come
    // only from the descriptor.
    library->setFunctions({functionOf("isect", KLNFunctionTypeIntersection)});
    auto descriptor = makeRef<KLNFunctionDescriptor>();
    descriptor->setName("isect");
    descriptor->setOptions(KLNFunctionOptionCompileToBinary | KLNFunctionOptionPipelineIndependent);
    const Ref<KLNFunction> made = library->newFunctionWithDescriptor_destinationArchive_error(descriptor.get(), nullptr, nullptr);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->options(), 9u);
    // Looked up by name alone there is no descriptor, so the options stay 0 and the device would
    // give no handle for this function.
    EXPECT_EQ(library->newFunctionWithName("isect")->options(), 0u);
}

}  // namespace
}  // namespace TarnTest
