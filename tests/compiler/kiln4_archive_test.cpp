// The newer API's archive: loading, its classic binary archive made once, by-name lookups, binary
// functions taken only from the archive, and pipeline lookups that never compile.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "compiler/kiln4_compiler.h"
#include "compiler/kiln4_to_3_conversion_utility.h"
#include "compiler/tarn_binary_archive.h"
#include "compiler/tarn_binary_function.h"
#include "compiler/tarn_compiler.h"
#include "compiler/tarn_kiln4_archive.h"
#include "compute/tarn_compute_pipeline.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/kln4_binary_function.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "tests/compiler/kiln4_test_support.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

// A concrete descriptor that is none of the compute, render, mesh or tile types used in this
// suite. It lets a test drive the render lookup down its unrecognised-kind path.
class ForeignPipelineDescriptor final : public KLN4PipelineDescriptor {};

// Tests share one setup: a device, a two-function library and a file path. The tests that load an
// archive must create the file first, because SetUp only chooses its path.
class Kiln4Archives : public DeviceTest {
protected:
    // A fatal failure here makes gtest skip the test body but still run TearDown, so TearDown has
    // to cope with a path that was not yet set.
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        // One file per test process: the suite runs tests of this fixture in parallel processes.
        path = (std::filesystem::temp_directory_path() /
                ("tarn_kiln4_archive_" + std::to_string(::getpid()) + ".bin")).string();
        library = makeRef<KLNLibrary>();
        // The remaining bytes stay zero from the member's initialiser. The first byte must equal
        // the third argument given to held_fn below: that value is how the entry in the file is
        // matched to the function. absent_fn uses 0x22, so the same file has no entry for it.
        held[0] = 0x11;
        library->setFunctions(
            {makeFunction("held_fn", KLNFunctionTypeVisible, 0x11), makeFunction("absent_fn", KLNFunctionTypeVisible, 0x22)});
    }
    void TearDown() override
    {
        // The result is ignored on purpose: a test that wrote no file leaves nothing to remove,
        // and that is no failure.
        std::remove(path.c_str());
        // The device reference is dropped before the base fixture tears down, the reverse of the
        // order in SetUp.
        device = nullptr;
        DeviceTest::TearDown();
    }
    // An archive file holding the compiled form of `held_fn`.
    void writeArchiveFile()
    {
        std::vector<uint8_t> bytes = {'K', 'L', 'N', 'B', 'A', 'R', 'C', '1', 1, 0, 0, 0};
        // The key is copied from the held member, so the file and the function(held) checks cannot
        // drift apart. A change to the surrounding bytes has to stay in step with what the archive
        // loader accepts.
        bytes.insert(bytes.end(), held.begin(), held.end());
        for (uint8_t b : {5, 0, 0, 0, 2, 0, 0, 0, 0xC0, 0xDE, 0, 0, 0, 0}) bytes.push_back(b);
        // Truncation matters because a test may write this path more than once, and leftover bytes
        // of a longer file would otherwise trail the new content. The stream closes when the
        // function returns, so the file is complete before a caller opens it.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // A name the library does not have still yields a descriptor here; the failure shows up later,
    // when an archive tries to resolve it. The error cases depend on that.
    Ref<KLN4BinaryFunctionDescriptor> binaryFunction(const char* name) { return binaryFunctionOf(libraryFunction(library, name)); }

    Ref<TarnSorrelFamilyDevice> device;
    std::string path;
    Ref<KLNLibrary> library;
    // Key of the one entry that writeArchiveFile puts in the file, also used to query a loaded
    // archive directly.
    KLNUINT256_t held{};
};

TEST_F(Kiln4Archives, LoadingRemembersTheFileAndFailuresGiveNil)
{
    writeArchiveFile();
    Ref<KLNError> error;
    Ref<TarnSorrelFamilyArchive_klnnext> archive = device->newArchiveWithURL_error(path, &error);
    ASSERT_TRUE(archive) << (error ? error->localizedDescription() : "");
    // A successful load must leave the error slot empty, so callers may test either the result or
    // the error.
    EXPECT_FALSE(error);
    EXPECT_EQ(archive->url(), path);
    EXPECT_TRUE(archive->function(held));
    // The same error variable is passed again; it was just shown to be empty, so the error checked
    // next must come from this failed load.
    EXPECT_FALSE(device->newArchiveWithURL_error(path + ".missing", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Cannot read archive file: " + path + ".missing");
}

TEST_F(Kiln4Archives, ByNameLookupsAreNilAndLeaveTheErrorAlone)
{
    writeArchiveFile();
    Ref<TarnSorrelFamilyArchive_klnnext> archive = device->newArchiveWithURL_error(path, nullptr);
    ASSERT_TRUE(archive);
    // Starting from a non-null error distinguishes a lookup that leaves the slot alone from one
    // that clears it. With a null start, both would look the same.
    const Ref<KLNError> sentinel = KLNError::errorWithDomain_code_description("mine", 7, "untouched");
    Ref<KLNError> error = sentinel;
    EXPECT_FALSE(archive->newRenderPipelineStateWithName_error("p", &error));
    EXPECT_FALSE(archive->newComputePipelineStateWithName_error("p", &error));
    EXPECT_EQ(error, sentinel);
    // A descriptor of no render kind: nil, no error.
    error = nullptr;
    EXPECT_FALSE(archive->newRenderPipelineStateWithDescriptor_error(makeRef<ForeignPipelineDescriptor>().get(), &error));
    EXPECT_FALSE(error);
}

TEST_F(Kiln4Archives, TheClassicBinaryArchiveIsMadeOnce)
{
    writeArchiveFile();
    Ref<TarnSorrelFamilyArchive_klnnext> loaded = device->newArchiveWithURL_error(path, nullptr);
    ASSERT_TRUE(loaded);
    // Several threads asking at once share one.
    TarnSorrelFamilyBinaryArchive* seen[4] = {};
    // Each thread writes its own element of seen, so the threads share nothing here except the
    // archive whose lazy creation is being tested.
    std::vector<std::thread> threads;
    // The loop variable is a reference to an array element, so capturing it by reference stays
    // valid after the iteration ends.
    for (auto& s : seen)
        threads.emplace_back([&s, &loaded] { s = loaded->archivePipelineFactory()->getOrCreateBinaryArchive(); });
    // All writes to seen must finish before the main thread reads it; a thread still joinable at
    // destruction would also terminate the process.
    for (auto& t : threads) t.join();
    // Checked first because four null pointers would compare equal and pass the loop below.
    ASSERT_TRUE(seen[0]);
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(seen[0]->url(), path);
    EXPECT_TRUE(seen[0]->function(held)) << "opened on the archive's own file";
    // Converting the archive for a compile request reuses it, every time.
    for (int i = 0; i < 2; ++i) {
        // One input must give exactly one output, and that output must be the object the threads
        // already saw, not a second classic archive opened on the same file.
        const auto converted = Tarn::Kiln4To3ConversionUtility::convertBinaryArchives({loaded});
        ASSERT_EQ(converted.size(), 1u);
        EXPECT_EQ(converted[0].get(), seen[0]);
    }
    // An archive that was never loaded: its classic archive comes from a descriptor without a file.
    auto unloaded = Ref<TarnSorrelFamilyArchive_klnnext>::adopt(
        TarnSorrelFamilyArchive_klnnext::alloc()->initWithDevice_error(device.get(), nullptr));
    ASSERT_TRUE(unloaded);
    TarnSorrelFamilyBinaryArchive* empty = unloaded->archivePipelineFactory()->getOrCreateBinaryArchive();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->url(), "");
    EXPECT_EQ(empty->count(), 0u);
    // Without a device the initialiser gives back null, so there is no reference to adopt and the
    // raw result is compared directly.
    EXPECT_EQ(TarnSorrelFamilyArchive_klnnext::alloc()->initWithDevice_error(nullptr, nullptr), nullptr);
}

TEST_F(Kiln4Archives, BinaryFunctionsComeOnlyFromTheArchive)
{
    writeArchiveFile();
    Ref<TarnSorrelFamilyArchive_klnnext> archive = device->newArchiveWithURL_error(path, nullptr);
    ASSERT_TRUE(archive);
    Ref<KLNError> error;
    // held_fn carries 0x11, the key stored in the file, so this lookup is the one that succeeds.
    // The result must carry both a dynamic library and the function it was made from.
    Ref<TarnSorrelFamilyBinaryFunction> made = archive->newBinaryFunctionWithDescriptor_error(binaryFunction("held_fn").get(), &error);
    ASSERT_TRUE(made) << (error ? error->localizedDescription() : "");
    EXPECT_FALSE(error);
    EXPECT_TRUE(made->dynamicLibrary());
    EXPECT_EQ(made->function()->name(), "held_fn");
    // Taken after the successful lookup and compared again at the end, to show that the failing
    // lookups in between do not replace the classic archive.
    TarnSorrelFamilyBinaryArchive* classic = archive->archivePipelineFactory()->getOrCreateBinaryArchive();

    struct Case {
        const char* name;
        Ref<KLN4BinaryFunctionDescriptor> descriptor;
        // Code 2 means the function was resolved but the archive has no entry for it, as with
        // absent_fn and its 0x22. Code 1 means there was no function to look up at all, either
        // because the library lacks the name or because the descriptor names none.
        int64_t code;
        const char* message;
    };
    const Case cases[] = {
        {"not in the archive", binaryFunction("absent_fn"), 2, "Function not found in binary archives"},
        {"not in the library", binaryFunction("nowhere_fn"), 1, "Internal error looking up binary function"},
        {"no function descriptor", makeRef<KLN4BinaryFunctionDescriptor>(), 1, "Internal error looking up binary function"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so an error left by the previous case cannot satisfy the check
        // below.
        error = nullptr;
        EXPECT_FALSE(archive->newBinaryFunctionWithDescriptor_error(c.descriptor.get(), &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "TarnKilnSorrel");
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), c.message);
    }
    EXPECT_EQ(archive->archivePipelineFactory()->getOrCreateBinaryArchive(), classic) << "made once for all lookups";
}

// Every stage of a pipeline lookup comes from the archive. A stage it holds (harvested into a classic
// binary archive written to the archive's file) makes the pipeline without a compile; a stage it lacks
// fails with the lookup's error 4, which maps to the driver's code 5 with the archive's own message.
// Lookups run on another device, whose caches hold nothing the harvest compiled.
TEST_F(Kiln4Archives, PipelineStagesComeOnlyFromTheArchive)
{
    const Ref<KLNFunction> kernel = makeFunction("kernel_fn", KLNFunctionTypeKernel);
    // From here the library holds just the kernel. The file from writeArchiveFile has an entry for
    // held_fn alone, which is why it serves as the archive that lacks this stage.
    library->setFunctions({kernel});
    auto descriptor = makeRef<KLN4ComputePipelineDescriptor>();
    descriptor->setComputeFunctionDescriptor(libraryFunction(library, "kernel_fn"));
    TarnCompilerCoreService* service = device->_impl->_compiler->compilerObject()->service();

    // Compiles the kernel into a classic archive and writes it to the archive file.
    auto harvestKernel = [&] {
        // The ASSERT macros in this lambda return from the lambda only, not from the test. The
        // caller must therefore check for a fatal failure after calling it.
        Ref<TarnSorrelFamilyBinaryArchive> classic =
            device->newBinaryArchiveWithDescriptor_error(makeRef<KLNBinaryArchiveDescriptor>().get(), nullptr);
        ASSERT_TRUE(classic);
        auto harvested = makeRef<KLNComputePipelineDescriptor>();
        harvested->setComputeFunction(kernel);
        // A pipeline script without a vertex format: the identity is the same as the lookup's without one.
        harvested->setPipelineScript(KLNData::dataWithBytes(std::vector<uint8_t>{4, 0, 0, 0}));
        // Earlier requests are dropped so that the single function request counted below is
        // certain to belong to this harvest.
        service->clearReceivedRequests();
        Ref<KLNError> error;
        ASSERT_TRUE(classic->addComputePipelineFunctionsWithDescriptor_options_error(harvested.get(), 0, &error))
            << (error ? error->localizedDescription() : "");
        ASSERT_EQ(classic->count(), 1u);
        std::vector<Ref<KLNCompileFunctionRequestData>> harvest;
        for (const auto& r : service->receivedRequests())
            if (r.kind == TarnCompilerCoreService::RequestKind::Function) harvest.push_back(r.request);
        // One kernel means one function request. Its id is then used as the key into the classic
        // archive, tying the stored entry to the very compile that produced it.
        ASSERT_EQ(harvest.size(), 1u);
        ASSERT_TRUE(harvest[0]->vendorPluginFunctionId());
        const auto entry = classic->function(*harvest[0]->vendorPluginFunctionId());
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->type, KLNFunctionTypeKernel);
        // Overwrites the file at the fixture's path, so the archive opened afterwards contains the
        // harvested kernel.
        ASSERT_TRUE(classic->serializeToURL_error(path, nullptr));
    };
    struct Case {
        const char* name;
        bool held;
        const char* message;  // null: the lookup makes the pipeline
    };
    const Case cases[] = {
        {"a stage the archive lacks", false, "Function not found in archive"},
        {"a stage the archive holds", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.held) harvestKernel();
        else writeArchiveFile();
        // Stops the test if the harvest failed; continuing would open a stale or absent file and
        // report misleading lookup errors.
        if (HasFatalFailure()) return;
        Ref<TarnSorrelFamilyDevice> fresh = createDevice();
        ASSERT_TRUE(fresh);
        Ref<TarnSorrelFamilyArchive_klnnext> archive = fresh->newArchiveWithURL_error(path, nullptr);
        ASSERT_TRUE(archive);
        TarnCompilerCoreService* lookups = fresh->_impl->_compiler->compilerObject()->service();
        // Requests sent while the device was created or the archive loaded must not count against
        // the lookup.
        lookups->clearReceivedRequests();
        Ref<KLNError> error;
        Ref<KLNObject> state = archive->newComputePipelineStateWithDescriptor_error(descriptor.get(), &error);
        if (!c.message) {
            ASSERT_TRUE(state) << (error ? error->localizedDescription() : "");
            EXPECT_FALSE(error);
            EXPECT_TRUE(dynamic_cast<TarnSorrelFamilyComputePipeline*>(state.get()));
        } else {
            EXPECT_FALSE(state);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), "TarnKilnSorrel");
            EXPECT_EQ(error->code(), 5);
            EXPECT_EQ(error->localizedDescription(), c.message);
        }
        // Checked for both outcomes: a miss must fail outright and not fall back to compiling.
        // Requests of other kinds are allowed.
        for (const auto& r : lookups->receivedRequests())
            EXPECT_NE(r.kind, TarnCompilerCoreService::RequestKind::Function) << "a compile was sent";
    }
}

// Pipelines that a Kiln4 compiler harvested into a binary archive are found in it again: the archive,
// written to a file and opened as a Kiln4 archive on another device, gives every stage of the same
// descriptor from its entries, with no stage compile (a mesh pipeline's analysis pass is always compiled).
TEST_F(Kiln4Archives, PipelinesHarvestedByAKiln4CompilerAreFoundAgain)
{
    // Each function gets a different number from 1 to 6, so stages stay distinct in the archive
    // and the entry counts below can be exact.
    library->setFunctions({makeFunction("vert_fn", KLNFunctionTypeVertex, 1), makeFunction("frag_fn", KLNFunctionTypeFragment, 2),
                           makeFunction("mesh_fn", KLNFunctionTypeMesh, 3), makeFunction("object_fn", KLNFunctionTypeObject, 4),
                           makeFunction("tile_fn", KLNFunctionTypeKernel, 5), makeFunction("kernel_fn", KLNFunctionTypeKernel, 6)});
    auto named = [&](const char* name) { return libraryFunction(library, name); };
    auto render = makeRef<KLN4RenderPipelineDescriptor>();
    render->setVertexFunctionDescriptor(named("vert_fn"));
    render->setFragmentFunctionDescriptor(named("frag_fn"));
    render->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
    auto mesh = makeRef<KLN4MeshRenderPipelineDescriptor>();
    mesh->setMeshFunctionDescriptor(named("mesh_fn"));
    mesh->setObjectFunctionDescriptor(named("object_fn"));
    mesh->setFragmentFunctionDescriptor(named("frag_fn"));
    mesh->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
    auto tile = makeRef<KLN4TileRenderPipelineDescriptor>();
    tile->setTileFunctionDescriptor(named("tile_fn"));
    tile->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
    auto compute = makeRef<KLN4ComputePipelineDescriptor>();
    compute->setComputeFunctionDescriptor(named("kernel_fn"));

    struct Case {
        const char* name;
        Ref<KLN4PipelineDescriptor> descriptor;
        size_t entries;          // stage entries the harvest leaves in the archive
        size_t lookupCompiles;   // function requests of the lookup (the mesh analysis)
    };
    // The entry counts follow the stages set above: render has vert_fn and frag_fn, giving 2; mesh
    // has mesh_fn, object_fn and frag_fn, giving 3; tile and compute have one function each.
    // Adding a stage to a descriptor means raising its count here.
    const Case cases[] = {
        {"render", render, 2, 0},
        {"mesh with an object stage", mesh, 3, 1},
        {"tile", tile, 1, 0},
        {"compute", compute, 1, 0},
    };
    // One helper drives both the compiler and the archive, so harvest and lookup use the same
    // descriptor through matching calls. Because the source is a template parameter, the requires
    // checks pick whichever signature that type has: with task options if it offers one, otherwise
    // the plain form. The unused branch is discarded at compile time.
    auto make = [](auto* from, const KLN4PipelineDescriptor* d, Ref<KLNError>* e) -> Ref<KLNObject> {
        if (auto* c = dynamic_cast<const KLN4ComputePipelineDescriptor*>(d)) {
            if constexpr (requires { from->newComputePipelineStateWithDescriptor_compilerTaskOptions_error(c, nullptr, e); })
                return from->newComputePipelineStateWithDescriptor_compilerTaskOptions_error(c, nullptr, e);
            else
                return from->newComputePipelineStateWithDescriptor_error(c, e);
        }
        // Everything that is not a compute descriptor comes this way, so render, mesh and tile
        // share one entry point and the callee tells them apart.
        if constexpr (requires { from->newRenderPipelineStateWithDescriptor_compilerTaskOptions_error(d, nullptr, e); })
            return from->newRenderPipelineStateWithDescriptor_compilerTaskOptions_error(d, nullptr, e);
        else
            return from->newRenderPipelineStateWithDescriptor_error(d, e);
    };
    // Each case starts with a new, empty classic archive and overwrites the file, so its entry
    // count covers one pipeline. The harvesting device is shared, however: frag_fn appears in both
    // the render and mesh cases, and the mesh case must still record it to reach 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TarnSorrelFamilyBinaryArchive> classic =
            device->newBinaryArchiveWithDescriptor_error(makeRef<KLNBinaryArchiveDescriptor>().get(), nullptr);
        ASSERT_TRUE(classic);
        auto compilerDescriptor = makeRef<KLN4CompilerDescriptor>();
        // The destination has to be on the descriptor before the compiler is created from it;
        // pipelines made by that compiler then leave their stages in this archive.
        compilerDescriptor->setDestinationBinaryArchive(classic);
        Ref<TarnSorrelFamilyCompiler> harvesting = device->newCompilerWithDescriptor_error(compilerDescriptor.get(), nullptr);
        ASSERT_TRUE(harvesting);
        Ref<KLNError> error;
        // Making the pipeline is what fills the archive, so the count and the serialisation have
        // to come after it. The pipeline itself is discarded.
        ASSERT_TRUE(make(harvesting.get(), c.descriptor.get(), &error)) << (error ? error->localizedDescription() : "");
        EXPECT_EQ(classic->count(), c.entries);
        ASSERT_TRUE(classic->serializeToURL_error(path, nullptr));

        Ref<TarnSorrelFamilyDevice> fresh = createDevice();
        ASSERT_TRUE(fresh);
        Ref<TarnSorrelFamilyArchive_klnnext> archive = fresh->newArchiveWithURL_error(path, nullptr);
        ASSERT_TRUE(archive);
        TarnCompilerCoreService* lookups = fresh->_impl->_compiler->compilerObject()->service();
        lookups->clearReceivedRequests();
        // Cleared so that a message printed for the lookup cannot be one left from the harvest.
        error = nullptr;
        EXPECT_TRUE(make(archive.get(), c.descriptor.get(), &error)) << (error ? error->localizedDescription() : "");
        size_t compiles = 0;
        // The comparison adds 1 for a function request and 0 for anything else.
        for (const auto& r : lookups->receivedRequests()) compiles += r.kind == TarnCompilerCoreService::RequestKind::Function;
        // An exact count, not an upper limit: the mesh lookup must send its one analysis request,
        // and the other kinds must send none.
        EXPECT_EQ(compiles, c.lookupCompiles);
    }
}

// A stage or linked function the conversion cannot make fails the lookup before any stage is looked
// up: with the conversion's first error, else code 2 and the road's message.
TEST_F(Kiln4Archives, AFunctionTheConversionCannotMakeFailsTheLookup)
{
    auto archive = Ref<TarnSorrelFamilyArchive_klnnext>::adopt(
        TarnSorrelFamilyArchive_klnnext::alloc()->initWithDevice_error(device.get(), nullptr));
    // This archive was never loaded from a file. A lookup that got as far as its stages would
    // report a missing stage, so the conversion errors expected below also show that the
    // conversion fails first.
    ASSERT_TRUE(archive);
    auto named = [&](const char* name) { return libraryFunction(library, name); };
    // Wraps a name the library does not have; its functions are held_fn and absent_fn, not absent.
    // The specialised form makes the conversion report an error of its own, whereas the plain
    // descriptor for the same name fails without one.
    auto specialisedAbsent = makeRef<KLN4SpecializedFunctionDescriptor>();
    specialisedAbsent->setFunctionDescriptor(named("absent"));
    auto computeWith = [](Ref<KLN4FunctionDescriptor> f) {
        auto d = makeRef<KLN4ComputePipelineDescriptor>();
        d->setComputeFunctionDescriptor(f);
        return d;
    };
    auto render = makeRef<KLN4RenderPipelineDescriptor>();
    render->setVertexFunctionDescriptor(named("absent"));
    auto mesh = makeRef<KLN4MeshRenderPipelineDescriptor>();
    mesh->setMeshFunctionDescriptor(named("absent"));
    auto tile = makeRef<KLN4TileRenderPipelineDescriptor>();
    tile->setTileFunctionDescriptor(named("absent"));
    // The compute function itself resolves here, so the missing linked function alone must be
    // enough to fail the lookup.
    auto linkedAbsent = computeWith(named("held_fn"));
    auto broken = makeRef<KLN4StaticLinkingDescriptor>();
    broken->setPrivateFunctionDescriptors({named("absent")});
    linkedAbsent->setStaticLinkingDescriptor(broken);

    using Lookup = std::function<Ref<KLNObject>(Ref<KLNError>*)>;
    // The lookups capture this raw pointer without owning the archive. That is sound because
    // archive is declared before the cases and so outlives them.
    TarnSorrelFamilyArchive_klnnext* a = archive.get();
    // The descriptor is captured by value as a Ref, since several are temporaries made inside the
    // case table and nothing else would keep them alive.
    auto computeLookup = [a](Ref<KLN4ComputePipelineDescriptor> d) -> Lookup {
        return [a, d](Ref<KLNError>* e) { return a->newComputePipelineStateWithDescriptor_error(d.get(), e); };
    };
    // Takes the base descriptor type so that render, mesh and tile all go through the same call.
    // The tile case still expects its own message, so the archive has to choose the wording from
    // the descriptor's kind.
    auto renderLookup = [a](Ref<KLN4PipelineDescriptor> d) -> Lookup {
        return [a, d](Ref<KLNError>* e) { return a->newRenderPipelineStateWithDescriptor_error(d.get(), e); };
    };
    struct Case {
        const char* name;
        Lookup lookup;
        const char* domain;
        int64_t code;
        const char* message;
    };
    // The first case passes the library's error through unchanged, with its own domain and code.
    // The others have no error to pass on, so they get the driver's domain and code 2. Code 5 here
    // belongs to the library's domain and is unrelated to the driver's code 5 for a missing stage.
    const Case cases[] = {
        {"specialised function with an error", computeLookup(computeWith(specialisedAbsent)), "KLNLibraryErrorDomain", 5,
         "Function absent was not found in the library"},
        {"compute function without an error", computeLookup(computeWith(named("absent"))), "TarnKilnSorrel", 2,
         "Internal error during compute pipeline creation"},
        {"linked function", computeLookup(linkedAbsent), "TarnKilnSorrel", 2,
         "Internal error during compute pipeline creation"},
        {"vertex function", renderLookup(render), "TarnKilnSorrel", 2, "Internal error during render pipeline creation"},
        {"mesh function", renderLookup(mesh), "TarnKilnSorrel", 2, "Internal error during render pipeline creation"},
        {"tile function", renderLookup(tile), "TarnKilnSorrel", 2, "Internal error during tile pipeline creation"},
    };
    TarnCompilerCoreService* service = device->_impl->_compiler->compilerObject()->service();
    // Cleared once before the loop, so the final check covers every case together.
    service->clearReceivedRequests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<KLNError> error;
        EXPECT_FALSE(c.lookup(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), c.domain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), c.message);
        // Without an error slot: still nil.
        EXPECT_FALSE(c.lookup(nullptr));
    }
    // Stricter than the other tests, which look at function requests alone: a failed conversion
    // must send the compiler service nothing of any kind.
    EXPECT_TRUE(service->receivedRequests().empty());
}

}  // namespace
}  // namespace TarnTest
