// Classic binary archives: harvesting a pipeline's stages into the archive, the device's archive
// creation, and the archive file the archive is read from and written to.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <map>

#include "compiler/tarn_binary_archive.h"
#include "compiler/tarn_compiler.h"
#include "compiler/user_common_shader_factory.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "tests/compiler/kiln4_test_support.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

using Stored = _KLNBinaryArchive::StoredKind;

// The process id keeps test processes that run at the same time off each other's files. Within one
// process the same name gives the same path, so a test can overwrite its own file.
std::string tempPath(const char* name)
{
    return (std::filesystem::temp_directory_path() /
            ("tarn_binary_archive_" + std::to_string(::getpid()) + "_" + name)).string();
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    // Binary mode prevents newline translation, and truncation removes a longer earlier file, so
    // the result holds exactly `bytes`. The stream closes on return, before the caller opens the
    // path again.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test a device with an empty archive, and helpers that read back the requests the
// compiler service received. Those requests accumulate, so a test clears them just before the step
// it wants to observe.
class BinaryArchives : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        archive = newArchive();
        ASSERT_TRUE(archive);
    }
    void TearDown() override
    {
        // The archive was made by the device, so it is released first.
        archive = nullptr;
        device = nullptr;
        DeviceTest::TearDown();
    }
    // Valid descriptors of each kind; `script` is the framework's pipeline script (here one without a
    // vertex format), which a stage's archive identity needs.
    template <class Descriptor>
    static Ref<Descriptor> finish(Ref<Descriptor> d, bool script)
    {
        // Decided at compile time: descriptor types without colorAttachments() skip the pixel
        // format, which lets one helper finish every kind.
        if constexpr (requires { d->colorAttachments(); })
            d->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
        // Leaving the script out gives a descriptor that is complete in every other respect, as
        // the refusal test needs.
        if (script) d->setPipelineScript(pipelineScript());
        return d;
    }
    // The name and hash let a test build pipelines that differ only in their vertex function and
    // share an identical fragment stage.
    static Ref<KLNRenderPipelineDescriptor> renderDescriptor(bool script, const char* vertex = "vert_fn", uint8_t hash = 0)
    {
        auto d = makeRef<KLNRenderPipelineDescriptor>();
        d->setVertexFunction(makeFunction(vertex, KLNFunctionTypeVertex, hash));
        d->setFragmentFunction(makeFunction("frag_fn", KLNFunctionTypeFragment));
        return finish(d, script);
    }
    static Ref<KLNMeshRenderPipelineDescriptor> meshDescriptor(bool script, bool object = false)
    {
        auto d = makeRef<KLNMeshRenderPipelineDescriptor>();
        // Without an object function the harvest is expected to store only the mesh and fragment
        // stages; with one, three entries.
        if (object) d->setObjectFunction(makeFunction("object_fn", KLNFunctionTypeObject));
        d->setMeshFunction(makeFunction("mesh_fn", KLNFunctionTypeMesh));
        d->setFragmentFunction(makeFunction("frag_fn", KLNFunctionTypeFragment));
        return finish(d, script);
    }
    static Ref<KLNTileRenderPipelineDescriptor> tileDescriptor(bool script)
    {
        auto d = makeRef<KLNTileRenderPipelineDescriptor>();
        // A tile function has the kernel type, and that is the type its archive entry is expected
        // to carry.
        d->setTileFunction(makeFunction("tile_fn", KLNFunctionTypeKernel));
        return finish(d, script);
    }
    static Ref<KLNComputePipelineDescriptor> computeDescriptor(bool script)
    {
        auto d = makeRef<KLNComputePipelineDescriptor>();
        d->setComputeFunction(makeFunction("kernel_fn", KLNFunctionTypeKernel));
        return finish(d, script);
    }
    // A new archive without a file.
    Ref<TarnSorrelFamilyBinaryArchive> newArchive() const
    {
        // No URL is set on the descriptor, so nothing is read and the archive starts empty.
        // Callers check the returned reference, as no error is collected here.
        return device->newBinaryArchiveWithDescriptor_error(makeRef<KLNBinaryArchiveDescriptor>().get(), nullptr);
    }
    static Ref<KLNData> pipelineScript() { return KLNData::dataWithBytes(std::vector<uint8_t>{4, 0, 0, 0}); }
    TarnCompilerCoreService* service() const { return device->_impl->_compiler->compilerObject()->service(); }
    // The function requests sent since the last clear that name a destination archive: (function name,
    // identity).
    std::vector<std::pair<std::string, KLNUINT256_t>> stageCompiles() const
    {
        std::vector<std::pair<std::string, KLNUINT256_t>> out;
        for (const auto& r : service()->receivedRequests()) {
            // Requests without a function or a destination archive are passed over. This keeps out
            // the analysis compile of a mesh function, which would otherwise be looked up in the
            // archive and not be found.
            if (!r.request || !r.request->function() || !r.request->destinationBinaryArchive()) continue;
            // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function
            // that returns a value. The check is therefore repeated below before the identity is
            // dereferenced.
            EXPECT_TRUE(r.request->vendorPluginFunctionId()) << r.request->function()->name();
            if (r.request->vendorPluginFunctionId())
                out.emplace_back(r.request->function()->name(), *r.request->vendorPluginFunctionId());
        }
        return out;
    }
    size_t functionRequests() const
    {
        size_t n = 0;
        // Counts function requests whether or not they name an archive, unlike stageCompiles(), so
        // a compile that bypasses the archive is counted too. The comparison adds 1 or 0.
        for (const auto& r : service()->receivedRequests()) n += r.kind == TarnCompilerCoreService::RequestKind::Function;
        return n;
    }

    Ref<TarnSorrelFamilyDevice> device;
    Ref<TarnSorrelFamilyBinaryArchive> archive;
};

TEST_F(BinaryArchives, NilDescriptorsAreRecordedThenRefused)
{
    using Add = std::function<bool(Ref<KLNError>*)>;
    struct Case {
        const char* name;
        Add add;
        Stored kind;
    };
    TarnSorrelFamilyBinaryArchive* a = archive.get();
    const Case cases[] = {
        {"render", [a](Ref<KLNError>* e) { return a->addRenderPipelineFunctionsWithDescriptor_error(nullptr, e); }, Stored::Render},
        {"mesh", [a](Ref<KLNError>* e) { return a->addMeshRenderPipelineFunctionsWithDescriptor_options_error(nullptr, 0, e); },
         Stored::MeshRender},
        {"tile", [a](Ref<KLNError>* e) { return a->addTileRenderPipelineFunctionsWithDescriptor_error(nullptr, e); },
         Stored::TileRender},
        {"compute", [a](Ref<KLNError>* e) { return a->addComputePipelineFunctionsWithDescriptor_error(nullptr, e); },
         Stored::Compute},
    };
    // The cases share one archive, so its descriptor list grows by one per case, from 1 to 4.
    size_t recorded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The slot starts with an unrelated error, so the checks below pass only if the refusal
        // replaces it.
        Ref<KLNError> error = KLNError::errorWithDomain_code_description("old", 9, "stale");
        EXPECT_FALSE(c.add(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "TarnKilnSorrel");
        EXPECT_EQ(error->code(), 2);
        EXPECT_EQ(error->localizedDescription(), "pipeline descriptor is nil");
        const auto stored = archive->storedDescriptors();
        // The size is checked before back() is used. The increment is done once, as the assertion
        // evaluates its arguments a single time.
        ASSERT_EQ(stored.size(), ++recorded);
        EXPECT_EQ(stored.back().kind, c.kind);
        // The nil descriptor itself is kept as an entry with its kind, so a refused add still
        // leaves a trace.
        EXPECT_EQ(stored.back().descriptor, nullptr);
    }
}

TEST_F(BinaryArchives, ValidationFailuresKeepTheDescriptorRecorded)
{
    auto descriptor = makeRef<KLNComputePipelineDescriptor>();  // no compute function
    Ref<KLNError> error;
    EXPECT_FALSE(archive->addComputePipelineFunctionsWithDescriptor_error(descriptor.get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "TarnKilnSorrel");
    EXPECT_EQ(error->code(), 2);
    EXPECT_EQ(error->localizedDescription(), "computeFunction must not be nil.");
    // Without an error slot: the same refusal, no error made.
    EXPECT_FALSE(archive->addComputePipelineFunctionsWithDescriptor_options_error(descriptor.get(), 0, nullptr));
    // Two refused adds of the same descriptor give two entries: the list is a record of calls and
    // does not merge duplicates.
    const auto stored = archive->storedDescriptors();
    ASSERT_EQ(stored.size(), 2u);
    // Pointer equality: the archive holds the caller's descriptor object, not a copy of it.
    EXPECT_EQ(stored[0].descriptor.get(), descriptor.get());
}

// A kernel with no linked functions needs no dynamic libraries; the empty list goes on to the compile.
TEST_F(BinaryArchives, AComputePipelineCompilesIntoTheArchive)
{
    auto descriptor = computeDescriptor(true);
    // Cleared so that the requests examined below belong to this add alone.
    service()->clearReceivedRequests();
    Ref<KLNError> error;
    EXPECT_TRUE(archive->addComputePipelineFunctionsWithDescriptor_options_error(descriptor.get(), 0, &error))
        << (error ? error->localizedDescription() : "");
    EXPECT_FALSE(error);
    const auto requests = service()->receivedRequests();
    ASSERT_FALSE(requests.empty());
    // The compile must name this very archive object as its destination; an equal or empty other
    // archive would not do.
    EXPECT_EQ(requests.back().request->destinationBinaryArchive().get(), archive.get());
    EXPECT_EQ(archive->count(), 1u);
    service()->clearReceivedRequests();
}

// Render, mesh and tile harvests compile every stage into the archive: each compile names it as the
// destination and its result lands under the identity the request carried, with the function's type.
TEST_F(BinaryArchives, RenderMeshAndTilePipelinesCompileIntoTheArchive)
{
    // Built outside the table because the lambdas capture these references; they must live until
    // the last case has run.
    auto render = renderDescriptor(true);
    auto mesh = meshDescriptor(true);
    auto tile = tileDescriptor(true);

    using Add = std::function<bool(TarnSorrelFamilyBinaryArchive*, Ref<KLNError>*)>;
    struct Case {
        const char* name;
        Add add;
        Stored kind;
        // (function, type) of every entry, by function name.
        std::map<std::string, KLNFunctionType> entries;
    };
    const Case cases[] = {
        {"render", [&](auto* a, auto* e) { return a->addRenderPipelineFunctionsWithDescriptor_error(render.get(), e); },
         Stored::Render, {{"frag_fn", KLNFunctionTypeFragment}, {"vert_fn", KLNFunctionTypeVertex}}},
        {"mesh",
         [&](auto* a, auto* e) { return a->addMeshRenderPipelineFunctionsWithDescriptor_options_error(mesh.get(), 0, e); },
         Stored::MeshRender,
         {{"frag_fn", KLNFunctionTypeFragment}, {"mesh_fn", KLNFunctionTypeMesh}}},  // the passthrough object stage is the driver's
        {"tile", [&](auto* a, auto* e) { return a->addTileRenderPipelineFunctionsWithDescriptor_error(tile.get(), e); },
         Stored::TileRender, {{"tile_fn", KLNFunctionTypeKernel}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new archive per case keeps the entry and descriptor counts independent of the cases
        // before it.
        Ref<TarnSorrelFamilyBinaryArchive> into = newArchive();
        ASSERT_TRUE(into);
        service()->clearReceivedRequests();
        Ref<KLNError> error;
        EXPECT_TRUE(c.add(into.get(), &error)) << (error ? error->localizedDescription() : "");
        EXPECT_FALSE(error);
        const auto stored = into->storedDescriptors();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].kind, c.kind);

        // The mesh function's analysis compile names no archive; every stage compile names this one.
        std::map<std::string, KLNFunctionType> landed;
        // Looks each result up by the identity its own request carried, which ties what was sent
        // to what was stored.
        for (const auto& [name, identity] : stageCompiles()) {
            const auto entry = into->function(identity);
            ASSERT_TRUE(entry) << name;
            EXPECT_TRUE(entry->binary && entry->binary->length() > 0);
            landed[name] = entry->type;
        }
        EXPECT_EQ(landed, c.entries);
        // The map above shows that the expected functions landed; the count shows that nothing
        // else did, such as an entry under an identity no request named.
        EXPECT_EQ(into->count(), c.entries.size());
        service()->clearReceivedRequests();
    }
}

// The stages of one pipeline, and different functions whose keys are equal, each keep their own entry,
// and a later pipeline creation that looks its stages up in the archive finds every one of them.
TEST_F(BinaryArchives, HarvestedStagesKeepTheirOwnEntriesAndAreFoundAgain)
{
    using Descriptors = std::vector<Ref<KLNRenderPipelineDescriptorCommon>>;
    struct Case {
        const char* name;
        Descriptors descriptors;
        // Function name and type of every entry.
        std::map<std::string, KLNFunctionType> entries;
    };
    const Case cases[] = {
        // Mesh and object keys left at their defaults digest alike.
        {"mesh and object stages of one pipeline", {meshDescriptor(true, true)},
         {{"frag_fn", KLNFunctionTypeFragment}, {"mesh_fn", KLNFunctionTypeMesh}, {"object_fn", KLNFunctionTypeObject}}},
        // Two vertex functions with equal key state; the fragment stage is the same request twice.
        {"two vertex functions", {renderDescriptor(true, "vert_a", 0xA), renderDescriptor(true, "vert_b", 0xB)},
         {{"frag_fn", KLNFunctionTypeFragment}, {"vert_a", KLNFunctionTypeVertex}, {"vert_b", KLNFunctionTypeVertex}}},
    };
    // The descriptors are held by their common base, so the kind is found by a cast. Whatever is
    // not a mesh descriptor is treated as a render descriptor, so the table may list only those
    // two kinds.
    auto add = [](TarnSorrelFamilyBinaryArchive* into, KLNRenderPipelineDescriptorCommon* d, Ref<KLNError>* e) {
        if (auto* mesh = dynamic_cast<KLNMeshRenderPipelineDescriptor*>(d))
            return into->addMeshRenderPipelineFunctionsWithDescriptor_options_error(mesh, 0, e);
        return into->addRenderPipelineFunctionsWithDescriptor_error(static_cast<KLNRenderPipelineDescriptor*>(d), e);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TarnSorrelFamilyBinaryArchive> into = newArchive();
        ASSERT_TRUE(into);
        service()->clearReceivedRequests();
        for (const auto& d : c.descriptors) {
            Ref<KLNError> error;
            // Fatal, because the lookups further down make sense only when every stage was
            // harvested.
            ASSERT_TRUE(add(into.get(), d.get(), &error)) << (error ? error->localizedDescription() : "");
        }
        std::map<std::string, KLNFunctionType> landed;
        std::map<std::string, KLNUINT256_t> identities;
        for (const auto& [name, identity] : stageCompiles()) {
            const auto entry = into->function(identity);
            ASSERT_TRUE(entry) << name;
            landed[name] = entry->type;
            identities[name] = identity;
        }
        EXPECT_EQ(landed, c.entries);
        // The map alone could miss a collision. If vert_a and vert_b shared an identity, both
        // names would still find a vertex entry and the map would match, but the archive would
        // hold 2 entries instead of 3. For that case, four harvested stages give three entries
        // because the fragment stage is shared.
        EXPECT_EQ(into->count(), c.entries.size()) << "an entry overwrote another";

        // Found again, on a device whose caches hold nothing: every stage from the archive, no compile;
        // the same lookup in an empty archive fails.
        Ref<TarnSorrelFamilyDevice> fresh = createDevice();
        ASSERT_TRUE(fresh);
        // The control for the lookups: if one succeeded here, the pipeline would have come from
        // somewhere other than the archive.
        Ref<KLNBinaryArchive> empty = makeRef<KLNBinaryArchive>();
        service()->clearReceivedRequests();
        for (const auto& d : c.descriptors) {
            // Creates a pipeline with its stages taken from the given archive. The lookup data
            // lives on the stack, which suffices because it is passed by pointer for the duration
            // of the call.
            auto lookUp = [&](KLNBinaryArchive* in, Ref<KLNError>* e) -> Ref<KLNObject> {
                const Tarn::UserShaderFactory::ArchiveLookupInfo lookup{Ref<KLNBinaryArchive>(in), 0, d.get()};
                Tarn::UserCommonShaderFactory* factory = fresh->commonShaderFactory();
                if (auto* mesh = dynamic_cast<KLNMeshRenderPipelineDescriptor*>(d.get()))
                    return factory->createRenderPipeline_impl(mesh, fresh.get(), nullptr, 0, nullptr, e, &lookup, nullptr, nullptr);
                return factory->createRenderPipeline_impl(static_cast<KLNRenderPipelineDescriptor*>(d.get()), fresh.get(),
                                                          nullptr, 0, nullptr, e, &lookup, nullptr, nullptr);
            };
            Ref<KLNError> error;
            EXPECT_TRUE(lookUp(into.get(), &error)) << (error ? error->localizedDescription() : "");
            // Runs after the successful lookup on the same device, so it also shows that a
            // pipeline just found does not make a lookup in an empty archive succeed.
            EXPECT_FALSE(lookUp(empty.get(), nullptr));
        }
        // Covers all lookups of the case, including the failed ones: a miss must fail and not fall
        // back to compiling.
        EXPECT_EQ(functionRequests(), 0u) << "a lookup compiled";
    }
}

// Without a pipeline script no stage has an archive identity: the add fails before anything is
// compiled, with or without an error slot, and the descriptor stays recorded.
TEST_F(BinaryArchives, ADescriptorWithoutAPipelineScriptIsRefused)
{
    // These descriptors have their functions set, so the missing script is the only reason left
    // for a refusal.
    auto render = renderDescriptor(false);
    auto mesh = meshDescriptor(false);
    auto tile = tileDescriptor(false);
    auto compute = computeDescriptor(false);
    using Add = std::function<bool(Ref<KLNError>*)>;
    TarnSorrelFamilyBinaryArchive* a = archive.get();
    const std::pair<const char*, Add> cases[] = {
        {"render", [&](Ref<KLNError>* e) { return a->addRenderPipelineFunctionsWithDescriptor_error(render.get(), e); }},
        {"mesh", [&](Ref<KLNError>* e) { return a->addMeshRenderPipelineFunctionsWithDescriptor_options_error(mesh.get(), 0, e); }},
        {"tile", [&](Ref<KLNError>* e) { return a->addTileRenderPipelineFunctionsWithDescriptor_error(tile.get(), e); }},
        {"compute", [&](Ref<KLNError>* e) { return a->addComputePipelineFunctionsWithDescriptor_error(compute.get(), e); }},
    };
    size_t recorded = 0;
    for (const auto& [name, add] : cases) {
        SCOPED_TRACE(name);
        // Cleared per case, so the check for an empty list covers both the add with an error slot
        // and the one without.
        service()->clearReceivedRequests();
        Ref<KLNError> error;
        EXPECT_FALSE(add(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "TarnKilnSorrel");
        EXPECT_EQ(error->code(), 2);
        EXPECT_EQ(error->localizedDescription(), "pipeline descriptor has no pipeline script");
        EXPECT_FALSE(add(nullptr));
        EXPECT_TRUE(service()->receivedRequests().empty());
        // Both adds of a case are recorded, so the four cases leave 8 descriptors.
        recorded += 2;
        ASSERT_EQ(archive->storedDescriptors().size(), recorded);
        // Unlike the nil case, the recorded entry holds a real descriptor.
        EXPECT_TRUE(archive->storedDescriptors().back().descriptor);
    }
    EXPECT_EQ(archive->count(), 0u);
}

TEST_F(BinaryArchives, ArchiveFilesRoundTripAndBadFilesAreRefused)
{
    // All 32 bytes are zero except the first, which makes the identity easy to find in the encoded
    // file.
    KLNUINT256_t id{};
    id[0] = 0xAB;
    archive->addFunction(id, {KLNFunctionTypeVisible, KLNData::dataWithBytes("\x01\x02\x03", 3), nullptr});
    const std::vector<uint8_t> bytes = KLNEncodeBinaryArchiveFile(*archive);
    // The expected file is written out by hand: 8 bytes of magic, a 4-byte little-endian entry
    // count of 1, then the first byte of the identity.
    std::vector<uint8_t> expected = {'K', 'L', 'N', 'B', 'A', 'R', 'C', '1', 1, 0, 0, 0, 0xAB};
    // Pads the identity with its 31 zero bytes, from 13 to 44 bytes.
    expected.resize(8 + 4 + 32, 0);
    // The rest of the entry: type 5 and binary length 3 as 4-byte little-endian values, the three
    // binary bytes, and four zero bytes. The file is 59 bytes long in all.
    for (uint8_t b : {5, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0}) expected.push_back(b);
    EXPECT_EQ(bytes, expected);

    const std::string path = tempPath("archive.bin");
    ASSERT_TRUE(archive->serializeToURL_error(path, nullptr));
    auto descriptor = makeRef<KLNBinaryArchiveDescriptor>();
    // With a URL set, creating the archive reads the file instead of starting empty.
    descriptor->setUrl(path);
    Ref<TarnSorrelFamilyBinaryArchive> read = device->newBinaryArchiveWithDescriptor_error(descriptor.get(), nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->url(), path);
    // Fatal, since the next two checks dereference the entry that was found.
    ASSERT_TRUE(read->function(id));
    EXPECT_EQ(read->function(id)->type, KLNFunctionTypeVisible);
    EXPECT_EQ(read->function(id)->binary->length(), 3u);

    // `why` is the end of the expected message; the prefix with the path is the same for every
    // case.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* why;
    };
    std::vector<uint8_t> trailing = expected;
    trailing.push_back(0);
    // The binary length sits at offset 48, after magic, count, identity and type. Setting its top
    // byte makes it reach far past the end of the file, which the reader must notice before it
    // takes the bytes.
    std::vector<uint8_t> hugeLength = expected;
    hugeLength[8 + 4 + 32 + 4] = 0xFF;  // binary length 0xFF000003
    hugeLength[8 + 4 + 32 + 7] = 0xFF;
    // Each bad file is made from the good one or kept minimal, so that one defect is tested at a
    // time. The truncated file keeps 56 of 59 bytes: the binary is complete and the cut falls
    // within the last four bytes of the entry.
    const Case cases[] = {
        {"wrong magic", {'K', 'L', 'N', 'B', 'A', 'R', 'C', '2', 0, 0, 0, 0}, "not a binary archive"},
        {"truncated entry", std::vector<uint8_t>(expected.begin(), expected.end() - 3), "truncated archive"},
        {"length past the end", hugeLength, "truncated archive"},
        {"bytes after the last entry", trailing, "bytes after the last archive entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same path and reuses the descriptor, so each creation has to
        // read the file anew.
        writeFile(path, c.bytes);
        Ref<KLNError> error;
        EXPECT_FALSE(device->newBinaryArchiveWithDescriptor_error(descriptor.get(), &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), "Invalid archive file " + path + ": " + c.why);
    }
    // Removes the temporary file and also sets up the last check, a URL where no file exists.
    std::remove(path.c_str());
    Ref<KLNError> error;
    EXPECT_FALSE(device->newBinaryArchiveWithDescriptor_error(descriptor.get(), &error));
    ASSERT_TRUE(error);
    // A file that cannot be opened has its own message, distinct from the one for a file with
    // invalid contents.
    EXPECT_EQ(error->localizedDescription(), "Cannot read archive file: " + path);
}

}  // namespace
}  // namespace TarnTest
