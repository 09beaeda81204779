// The Kiln4 compiler object: its factories, forwarding of every request form, the pipeline data set, the
// states handed to the device, and the order in which asynchronous tasks finish.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "compiler/kiln4_compiler.h"
#include "compiler/tarn_binary_function.h"
#include "compiler/user_binary_function_factory.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_pipeline_factory.h"
#include "compiler/user_tile_shader_factory.h"
#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_device.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "render/tarn_render_pipeline_state.h"
#include "tests/compiler/compiler_test_support.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

// One call of the device's stored-state observer. The state pointer is raw, so tests compare
// addresses against references they hold themselves; null is what a failed request delivers.
struct Stored {
    KLNObject* state;
    bool compute;
};

// Each test starts with a fresh device, service and library, because gtest builds a new fixture
// object per test. Request lists and stored states can therefore be checked by exact size and
// index.
class Kiln4CompilerTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        // Compiles go to a service the test reads.
        device->_impl->_commonShaderFactory.reset();
        // The factories keep the address of this compile front (FactoriesOfTheirOwn compares it),
        // so it has to be in place before newCompiler below builds them.
        device->_impl->_compiler =
            std::make_unique<Tarn::Compiler>(makeRef<KLNCompiler>(service), nullptr, device->_impl->_telemetry.get());
        // The observer captures the fixture and can be reached from more than one requesting
        // thread, so it appends under the lock that storedStates takes. TearDown clears it again.
        device->storedPipelineStateObserverForTesting = [this](KLNObject* s, bool compute) {
            std::lock_guard<std::mutex> g(storedLock);
            stored.push_back({s, compute});
        };
        TKCCannedProgram p;
        // Filler code for compute compiles. The tests here look at requests, states and tasks, not
        // at these bytes.
        p.code = std::vector<uint8_t>(64, 0xA5);
        service->registerProgram(TKCStreamTokenComputeProgram, p);
        // The library holds a single function, so a descriptor naming anything else, such as
        // "absent", makes its request fail.
        library->setFunctions({function("kernel", KLNFunctionTypeKernel)});
        // A null descriptor means no destination archive. Tests that need one build a second
        // compiler on the same device and service.
        compiler = newCompiler(nullptr);
        ASSERT_TRUE(compiler);
    }
    void TearDown() override
    {
        compiler = nullptr;
        // Cleared before the fixture's device reference goes, since another holder could keep the
        // device alive while the lambda still points at this fixture.
        device->storedPipelineStateObserverForTesting = nullptr;
        device = nullptr;
        DeviceTest::TearDown();
    }
    // Drops the error, so a failure shows up as a null reference that the caller has to check.
    Ref<TarnSorrelFamilyCompiler> newCompiler(const KLN4CompilerDescriptor* descriptor)
    {
        return device->newCompilerWithDescriptor_error(descriptor, nullptr);
    }
    static Ref<KLNFunction> function(const std::string& name, KLNFunctionType type)
    {
        auto f = makeRef<KLNFunction>();
        f->setName(name);
        f->setFunctionType(type);
        return f;
    }
    // The name is not looked up here. A wrong one still gives a well-formed descriptor, and the
    // failure appears when a request converts it.
    Ref<KLN4ComputePipelineDescriptor> compute(const std::string& name = "kernel")
    {
        auto f = makeRef<KLN4LibraryFunctionDescriptor>();
        f->setLibrary(library);
        f->setName(name);
        auto d = makeRef<KLN4ComputePipelineDescriptor>();
        d->setComputeFunctionDescriptor(f);
        d->setLabel("k4");
        return d;
    }
    // Returns a copy taken under the lock, so the caller can index it while later requests go on
    // appending.
    std::vector<Stored> storedStates()
    {
        std::lock_guard<std::mutex> g(storedLock);
        return stored;
    }
    // Runs an asynchronous form; the handler notes its sequence among the task's events.
    struct Later {
        Ref<_KLN4CompilerTask> task;
        Ref<KLNObject> result;
        Ref<KLNError> error;
        // Drawn from the same counter as the task's own events, which makes the two directly
        // comparable. Zero until the handler has run.
        uint64_t handlerSequence = 0;
    };
    template <class Call>
    Later later(Call call)
    {
        // Owned by this frame and by the handler's closure together, as the handler may run on
        // another thread.
        auto later = std::make_shared<Later>();
        CallCounter done;
        Ref<KLN4CompilerTask> task = call([later, &done](KLNObject* r, KLNError* e) {
            // Wrapped in references so that the test can still examine the state and the error
            // after the handler has returned.
            later->result = Ref<KLNObject>(r);
            later->error = Ref<KLNError>(e);
            // Must come before done.hit(): the hit releases the waiting thread, which goes on to
            // copy the whole record.
            later->handlerSequence = _KLN4CompilerTask::nextEventSequence();
            done.hit();
        });
        EXPECT_TRUE(done.waitFor(1));
        // The event list and the pending-handler flag belong to the private task class, hence the
        // cast. The checks are EXPECT rather than ASSERT because gtest's fatal assertions need a
        // function returning void.
        later->task = Ref<_KLN4CompilerTask>(dynamic_cast<_KLN4CompilerTask*>(task.get()));
        EXPECT_TRUE(later->task);
        // The last step follows the handler on the same thread; wait for it.
        for (int i = 0; i < 1000 && later->task && !later->task->hasNoPendingCompletionHandlers(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The polling above gives up after 1000 rounds of a millisecond or more. A task that never
        // took its last step is returned all the same, and expectFinishedInOrder then fails on the
        // event count.
        return *later;
    }
    // Status 3, then the handler, then "no pending completion handlers".
    static void expectFinishedInOrder(const Later& l)
    {
        // A fatal assertion here leaves this helper, not the test that called it.
        ASSERT_TRUE(l.task);
        const std::vector<_KLN4CompilerTask::Event> events = l.task->events();
        // Checked fatally because the lines below index both events.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].what, "status 3");
        EXPECT_EQ(events[1].what, "no pending completion handlers");
        // Sequence numbers such as 5 for the status, 6 for the handler and 7 for the last step
        // pass. Gaps are allowed, since only the order is compared.
        EXPECT_LT(events[0].sequence, l.handlerSequence);
        EXPECT_LT(l.handlerSequence, events[1].sequence);
    }

    Ref<TarnSorrelFamilyDevice> device;
    Ref<TarnCompilerCoreService> service = TarnCompilerCoreService::create();
    Ref<KLNLibrary> library = makeRef<KLNLibrary>();
    Ref<TarnSorrelFamilyCompiler> compiler;
    // Guards the stored list, which the observer fills and storedStates copies.
    std::mutex storedLock;
    std::vector<Stored> stored;
};

// Takes a compiler made without an archive and looks at the factories it owns, then makes another
// with an archive to see that it is passed on.
TEST_F(Kiln4CompilerTest, FactoriesOfTheirOwn)
{
    Tarn::UserPipelineFactory* pipelines = compiler->pipelineFactory();
    ASSERT_TRUE(pipelines && compiler->dylibFactory() && compiler->binaryFunctionFactory());
    // Seven queues, none shared with another factory or with the device's own.
    const std::set<SysDispatchQueue*> queues{
        compiler->dylibFactory()->functionQueue.get(),
        compiler->dylibFactory()->commonShaderFactory->functionQueue.get(),
        pipelines->functionQueue.get(),
        pipelines->commonShaderFactory->functionQueue.get(),
        pipelines->tileShaderFactory->functionQueue.get(),
        compiler->binaryFunctionFactory()->functionQueue.get(),
        compiler->binaryFunctionFactory()->commonShaderFactory->functionQueue.get(),
    };
    EXPECT_EQ(queues.size(), 7u);
    // Trace identifier 0 and the KIRNT interfaces everywhere; one compile front, the device's.
    for (const Tarn::UserShaderFactory* f :
         {static_cast<const Tarn::UserShaderFactory*>(pipelines), static_cast<const Tarn::UserShaderFactory*>(pipelines->commonShaderFactory.get()),
          static_cast<const Tarn::UserShaderFactory*>(pipelines->tileShaderFactory.get()),
          static_cast<const Tarn::UserShaderFactory*>(compiler->dylibFactory()),
          static_cast<const Tarn::UserShaderFactory*>(compiler->binaryFunctionFactory()->commonShaderFactory.get())}) {
        // A braced list needs one element type, hence the casts to the common base in the loop
        // header. The trace identifier, the interface flag and the compile front are all read
        // through that base.
        EXPECT_EQ(f->traceObjectId, 0u);
        EXPECT_TRUE(f->useKIRNTInterfaces);
        EXPECT_EQ(f->compiler, device->_impl->_compiler.get());
    }
    // No destination archive in the descriptor: none for the factories.
    EXPECT_EQ(compiler->harvestingArchive(), nullptr);
    auto archive = makeRef<KLNBinaryArchive>();
    auto descriptor = makeRef<KLN4CompilerDescriptor>();
    descriptor->setDestinationBinaryArchive(archive);
    // The temporary compiler lives until the end of the full expression, so its archive pointer
    // can still be read and compared here.
    EXPECT_EQ(newCompiler(descriptor.get())->harvestingArchive(), archive.get());
}

// The forms without a dynamic-linking descriptor are the forms with a nil one; every pipeline request is
// recorded, stored with the device and given its reflection.
TEST_F(Kiln4CompilerTest, ComputeFormsRecordStoreAndForward)
{
    auto d = compute();
    Ref<KLNError> error;
    const Ref<KLNObject> a = compiler->newComputePipelineStateWithDescriptor_compilerTaskOptions_error(d.get(), nullptr, &error);
    const Ref<KLNObject> b = compiler->newComputePipelineStateWithDescriptor_dynamicLinkingDescriptor_compilerTaskOptions_error(
        d.get(), nullptr, nullptr, &error);
    ASSERT_TRUE(a) << (error ? error->localizedDescription() : "");
    ASSERT_TRUE(b);
    // Equal descriptors do not share a state: the second call makes a new object, and the request
    // count below shows that it went to the service again.
    EXPECT_NE(a.get(), b.get());
    const auto requests = service->receivedRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request->function()->name(), "kernel");
    EXPECT_EQ(requests[1].request->function()->name(), "kernel");

    const auto entries = compiler->pipelineDataSetSerializer()->entries();
    ASSERT_EQ(entries.size(), 2u);
    // The data set refers to the caller's descriptor object itself, so identity is compared rather
    // than content.
    EXPECT_EQ(entries[0].descriptor.get(), d.get());
    EXPECT_FALSE(entries[0].binaryFunction);
    const std::vector<Stored> s = storedStates();
    ASSERT_EQ(s.size(), 2u);
    // Both calls are synchronous, so the stored states are in call order and index 0 belongs to
    // the first form.
    EXPECT_EQ(s[0].state, a.get());
    EXPECT_TRUE(s[0].compute);
}

// The compiler descriptor's destination archive is the destination of every pipeline request.
TEST_F(Kiln4CompilerTest, HarvestingArchiveIsTheDestination)
{
    auto archive = makeRef<KLNBinaryArchive>();
    auto descriptor = makeRef<KLN4CompilerDescriptor>();
    descriptor->setDestinationBinaryArchive(archive);
    Ref<TarnSorrelFamilyCompiler> harvesting = newCompiler(descriptor.get());
    Ref<KLNError> error;
    ASSERT_TRUE(harvesting->newComputePipelineStateWithDescriptor_compilerTaskOptions_error(compute().get(), nullptr, &error));
    ASSERT_TRUE(compiler->newComputePipelineStateWithDescriptor_compilerTaskOptions_error(compute().get(), nullptr, &error));
    // Both compilers send through the device's one compile front and so reach the same service.
    // Index 0 is the harvesting compiler's request, index 1 the fixture's.
    const auto requests = service->receivedRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].request->destinationBinaryArchive().get(), archive.get());
    EXPECT_EQ(requests[1].request->destinationBinaryArchive().get(), nullptr);
}

// A failed synchronous request still hands its (nil) state to the device's store.
TEST_F(Kiln4CompilerTest, FailedRequestStoresNil)
{
    Ref<KLNError> error;
    // A compute descriptor given to the render form is the wrong kind and yields code 2 with the
    // render message.
    EXPECT_FALSE(compiler->newRenderPipelineStateWithDescriptor_compilerTaskOptions_error(compute().get(), nullptr, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->localizedDescription(), "Internal error during render pipeline creation");
    EXPECT_FALSE(compiler->newComputePipelineStateWithDescriptor_compilerTaskOptions_error(compute("absent").get(), nullptr,
                                                                                         &error));
    EXPECT_EQ(error->localizedDescription(), "Internal error during compute pipeline creation");
    const std::vector<Stored> s = storedStates();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].state, nullptr);
    // The flag follows the form that was called, not the descriptor: a compute descriptor was
    // passed, yet the state is stored as a render one.
    EXPECT_FALSE(s[0].compute);
    EXPECT_EQ(s[1].state, nullptr);
    EXPECT_TRUE(s[1].compute);
    // Both failures are in the data set as well, so recording does not depend on a request's
    // success.
    EXPECT_EQ(compiler->pipelineDataSetSerializer()->entries().size(), 2u);
}

// Sends one request that succeeds and one that fails. Both must take the same finishing path, with
// the handler between the task's two events.
TEST_F(Kiln4CompilerTest, AsynchronousPipelineFinishesTaskInOrder)
{
    auto d = compute();
    const Later ok = later([&](TarnSorrelFamilyCompiler::Handler h) {
        return compiler->newComputePipelineStateWithDescriptor_compilerTaskOptions_completionHandler(d.get(), nullptr,
                                                                                                    std::move(h));
    });
    EXPECT_TRUE(ok.result);
    EXPECT_FALSE(ok.error);
    expectFinishedInOrder(ok);
    EXPECT_EQ(ok.task->compiler(), compiler.get());
    // Pipeline requests get the plain task; the dispatch-group kind is what dynamic libraries get,
    // as DynamicLibrariesAreNotRecorded checks.
    EXPECT_FALSE(dynamic_cast<_KLN4DispatchGroupCompilerTask*>(ok.task.get()));

    // An unsupported render descriptor now finishes its task too, with the error.
    const Later failed = later([&](TarnSorrelFamilyCompiler::Handler h) {
        return compiler->newRenderPipelineStateWithDescriptor_compilerTaskOptions_completionHandler(d.get(), nullptr,
                                                                                                   std::move(h));
    });
    EXPECT_FALSE(failed.result);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code(), 2);
    expectFinishedInOrder(failed);
    // The first request had finished before the second was sent, so the order of the two entries
    // is fixed.
    const std::vector<Stored> s = storedStates();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].state, ok.result.get());
    EXPECT_EQ(s[1].state, nullptr);
}

// Pairs a synchronous success with an asynchronous failure, so that both forms and both outcomes
// appear in one data set.
TEST_F(Kiln4CompilerTest, BinaryFunctionFormsRecordAndFinish)
{
    // The fixture's kernel is replaced by one visible function, leaving "absent" without a match.
    library->setFunctions({function("vis", KLNFunctionTypeVisible)});
    auto descriptorFor = [&](const char* name) {
        auto fd = makeRef<KLN4LibraryFunctionDescriptor>();
        fd->setLibrary(library);
        fd->setName(name);
        auto d = makeRef<KLN4BinaryFunctionDescriptor>();
        d->setFunctionDescriptor(fd);
        return d;
    };
    auto visible = descriptorFor("vis");
    Ref<KLNError> error;
    const Ref<KLNObject> made = compiler->newBinaryFunctionWithDescriptor_compilerTaskOptions_error(visible.get(), nullptr, &error);
    EXPECT_TRUE(dynamic_cast<TarnSorrelFamilyBinaryFunction*>(made.get()))
        << (error ? error->localizedDescription() : "");
    auto absent = descriptorFor("absent");
    const Later failed = later([&](TarnSorrelFamilyCompiler::Handler h) {
        return compiler->newBinaryFunctionWithDescriptor_compilerTaskOptions_completionHandler(absent.get(), nullptr,
                                                                                              std::move(h));
    });
    EXPECT_FALSE(failed.result);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->code(), 1);
    EXPECT_EQ(failed.error->localizedDescription(), "Internal error creating binary function");
    expectFinishedInOrder(failed);
    const auto entries = compiler->pipelineDataSetSerializer()->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].descriptor.get(), visible.get());
    // This flag tells such entries from pipeline ones, where ComputeFormsRecordStoreAndForward
    // expects it false.
    EXPECT_TRUE(entries[0].binaryFunction);
    EXPECT_EQ(entries[1].descriptor.get(), absent.get());
    // Binary functions are not pipeline states: nothing was stored with the device.
    EXPECT_TRUE(storedStates().empty());
}

// Two threads sending asynchronous requests to one compiler: every handler runs once, every task
// finishes, every request is recorded.
TEST_F(Kiln4CompilerTest, TwoThreadsShareOneCompiler)
{
    constexpr int kPerThread = 4;
    auto d = compute();
    CallCounter done;
    // Guards the task list alone. It is taken after the request has returned, so neither thread
    // holds it while inside the compiler.
    std::mutex lock;
    std::vector<Ref<KLN4CompilerTask>> tasks;
    auto send = [&] {
        for (int i = 0; i < kPerThread; ++i) {
            Ref<KLN4CompilerTask> t = compiler->newComputePipelineStateWithDescriptor_compilerTaskOptions_completionHandler(
                d.get(), nullptr, [&](KLNObject* s, KLNError* e) {
                    EXPECT_TRUE(s);
                    EXPECT_FALSE(e);
                    done.hit();
                });
            std::lock_guard<std::mutex> g(lock);
            tasks.push_back(t);
        }
    };
    std::thread a(send), b(send);
    // Joining ends the sending, not the handlers. The wait below covers those, and they use locals
    // of this test by reference.
    a.join();
    b.join();
    ASSERT_TRUE(done.waitFor(2 * kPerThread));
    for (const Ref<KLN4CompilerTask>& t : tasks) {
        auto* task = dynamic_cast<_KLN4CompilerTask*>(t.get());
        ASSERT_TRUE(task);
        for (int i = 0; i < 1000 && !task->hasNoPendingCompletionHandlers(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(task->status(), 3);
        EXPECT_TRUE(task->hasNoPendingCompletionHandlers());
    }
    // Read again after all tasks have finished: two threads times four requests is 8, and a
    // handler run twice would push the count past that.
    EXPECT_EQ(done.calls(), 2 * kPerThread);
    EXPECT_EQ(compiler->pipelineDataSetSerializer()->entries().size(), size_t(2 * kPerThread));
    EXPECT_EQ(storedStates().size(), size_t(2 * kPerThread));
}

// A dynamic library goes through a dispatch-group task, asynchronously, and reaches the service
// without entering the pipeline data set.
TEST_F(Kiln4CompilerTest, DynamicLibrariesAreNotRecorded)
{
    const Later l = later([&](TarnSorrelFamilyCompiler::Handler h) {
        return compiler->newDynamicLibrary_completionHandler(library.get(), std::move(h));
    });
    EXPECT_TRUE(dynamic_cast<_KLN4DispatchGroupCompilerTask*>(l.task.get()));
    expectFinishedInOrder(l);
    Ref<KLNError> error;
    // The result is not looked at. The call is here to add a second library request, which makes
    // the count below 2, one from each form.
    compiler->newDynamicLibrary_error(library.get(), &error);
    size_t libraryRequests = 0;
    for (const auto& r : service->receivedRequests())
        if (r.kind == TarnCompilerCoreService::RequestKind::Library) ++libraryRequests;
    EXPECT_EQ(libraryRequests, 2u);
    EXPECT_TRUE(compiler->pipelineDataSetSerializer()->entries().empty());
}

// Works on one pipeline in two phases: first with nothing left open, then with an open state put
// in by hand. Each phase uses the synchronous and the asynchronous form.
TEST_F(Kiln4CompilerTest, Specialisation)
{
    auto classic = makeRef<KLNRenderPipelineDescriptor>();
    // The alloc and init pair hands back a reference that the caller owns, and adopt takes it over
    // without adding another.
    auto pipeline = Ref<TarnSorrelFamilyRenderPipeline>::adopt(
        TarnSorrelFamilyRenderPipeline::alloc()->initWithDevice_pipelineStateDescriptor(device.get(), classic.get()));
    auto d = makeRef<KLN4RenderPipelineDescriptor>();
    // Nothing open: the pipeline itself.
    Ref<KLNError> error;
    EXPECT_EQ(compiler->newRenderPipelineStateBySpecializationWithDescriptor_pipeline_error(d.get(), pipeline.get(), &error).get(),
              pipeline.get());
    // The asynchronous form has run the handler with (state, nil) before it returns.
    bool ran = false;
    Ref<KLN4CompilerTask> task = compiler->newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler(
        d.get(), pipeline.get(), [&](KLNObject* s, KLNError* e) {
            ran = true;
            EXPECT_EQ(s, pipeline.get());
            EXPECT_EQ(e, nullptr);
        });
    EXPECT_TRUE(ran);
    auto* t = dynamic_cast<_KLN4CompilerTask*>(task.get());
    ASSERT_TRUE(t);
    // No polling is needed here, unlike in later(): the task has already taken its last step when
    // the call returns.
    EXPECT_EQ(t->status(), 3);
    EXPECT_TRUE(t->hasNoPendingCompletionHandlers());

    // Open state: sync and async forms hand out a new, fully specified pipeline; the source stays open.
    pipeline->_impl.specializableState =
        std::make_unique<Tarn::SpecializableRenderPipelineState>(Tarn::SpecializableRenderPipelineState::unspecialized());
    d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
    const Ref<KLNObject> sync =
        compiler->newRenderPipelineStateBySpecializationWithDescriptor_pipeline_error(d.get(), pipeline.get(), &error);
    ASSERT_TRUE(sync);
    EXPECT_NE(sync.get(), pipeline.get());
    EXPECT_FALSE(error);
    // A dynamic_cast to a reference throws on a wrong type instead of giving null, so the test
    // would fail at this point.
    const Tarn::SpecializableRenderPipelineState& fixed =
        *dynamic_cast<TarnSorrelFamilyRenderPipeline&>(*sync)._impl.specializableState;
    EXPECT_FALSE(fixed.hasAnyUnspecialized());
    EXPECT_EQ(fixed.colorPixelFormats[0], 70u);
    // The test sets no write mask, so this value comes from an untouched attachment.
    EXPECT_EQ(fixed.writeMasks, 0xFu);
    EXPECT_TRUE(pipeline->_impl.specializableState->hasAnyUnspecialized());
    Ref<KLNObject> asyncState;
    compiler->newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler(
        d.get(), pipeline.get(), [&](KLNObject* s, KLNError* e) {
            asyncState = Ref<KLNObject>(s);
            EXPECT_EQ(e, nullptr);
        });
    ASSERT_TRUE(asyncState);
    EXPECT_NE(asyncState.get(), pipeline.get());
    // Specialising the same source twice with the same descriptor gives two separate pipelines.
    EXPECT_NE(asyncState.get(), sync.get());

    // A failed specialisation reaches the handler with its error (it used to arrive as nil, nil).
    Ref<KLNError> handed;
    compiler->newRenderPipelineStateBySpecializationWithDescriptor_pipeline_completionHandler(
        makeRef<KLN4TileRenderPipelineDescriptor>().get(), pipeline.get(), [&](KLNObject* s, KLNError* e) {
            EXPECT_EQ(s, nullptr);
            handed = Ref<KLNError>(e);
        });
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->code(), 1);
    EXPECT_EQ(handed->domain(), "TarnKilnSorrel");
    EXPECT_EQ(handed->localizedDescription(), "Provided descriptor was of incorrect type");
    // Specialisations are not recorded; each was stored.
    EXPECT_TRUE(compiler->pipelineDataSetSerializer()->entries().empty());
    // Two calls with nothing open, two with the open state and the failed one make 5. The first
    // two stored the source pipeline and the last stored null.
    EXPECT_EQ(storedStates().size(), 5u);
}

}  // namespace
}  // namespace TarnTest
