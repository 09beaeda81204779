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
#include "device/tarn_device.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "tests/device/device_fixture.h"

namespace TarnTest {
namespace {

using Stored = _KLNBinaryArchive::StoredKind;

std::string tempPath(const char* name)
{
    return (std::filesystem::temp_directory_path() /
            ("tarn_binary_archive_" + std::to_string(::getpid()) + "_" + name)).string();
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class BinaryArchives : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        device = createDevice();
        ASSERT_TRUE(device);
        archive = device->newBinaryArchiveWithDescriptor_error(makeRef<KLNBinaryArchiveDescriptor>().get(), nullptr);
        ASSERT_TRUE(archive);
    }
    void TearDown() override
    {
        archive = nullptr;
        device = nullptr;
        DeviceTest::TearDown();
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
    size_t recorded = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<KLNError> error = KLNError::errorWithDomain_code_description("old", 9, "stale");
        EXPECT_FALSE(c.add(&error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "TarnKilnSorrel");
        EXPECT_EQ(error->code(), 2);
        EXPECT_EQ(error->localizedDescription(), "pipeline descriptor is nil");
        const auto stored = archive->storedDescriptors();
        ASSERT_EQ(stored.size(), ++recorded);
        EXPECT_EQ(stored.back().kind, c.kind);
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
    const auto stored = archive->storedDescriptors();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].descriptor.get(), descriptor.get());
}

// A kernel with no linked functions needs no dynamic libraries; the empty list goes on to the compile.
TEST_F(BinaryArchives, AComputePipelineCompilesIntoTheArchive)
{
    auto function = makeRef<KLNFunction>();
    function->setName("kernel_fn");
    function->setFunctionType(KLNFunctionTypeKernel);
    auto descriptor = makeRef<KLNComputePipelineDescriptor>();
    descriptor->setComputeFunction(function);
    TarnCompilerCoreService* service = device->_impl->_compiler->compilerObject()->service();
    service->clearReceivedRequests();
    Ref<KLNError> error;
    EXPECT_TRUE(archive->addComputePipelineFunctionsWithDescriptor_options_error(descriptor.get(), 0, &error))
        << (error ? error->localizedDescription() : "");
    EXPECT_FALSE(error);
    const auto requests = service->receivedRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().request->destinationBinaryArchive().get(), archive.get());
    service->clearReceivedRequests();
}

// Render, mesh and tile harvests compile every stage into the archive: each compile names it as the
// destination and its result lands under the identity the request carried, with the function's type.
TEST_F(BinaryArchives, RenderMeshAndTilePipelinesCompileIntoTheArchive)
{
    auto fn = [](const char* name, KLNFunctionType type) {
        auto f = makeRef<KLNFunction>();
        f->setName(name);
        f->setFunctionType(type);
        return f;
    };
    auto render = makeRef<KLNRenderPipelineDescriptor>();
    render->setVertexFunction(fn("vert_fn", KLNFunctionTypeVertex));
    render->setFragmentFunction(fn("frag_fn", KLNFunctionTypeFragment));
    render->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
    auto mesh = makeRef<KLNMeshRenderPipelineDescriptor>();
    mesh->setMeshFunction(fn("mesh_fn", KLNFunctionTypeMesh));
    mesh->setFragmentFunction(fn("frag_fn", KLNFunctionTypeFragment));
    mesh->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
    auto tile = makeRef<KLNTileRenderPipelineDescriptor>();
    tile->setTileFunction(fn("tile_fn", KLNFunctionTypeKernel));
    tile->colorAttachments()->objectAtIndexedSubscript(0)->setPixelFormat(70);
    // The framework's pipeline script (here one without a vertex format): a compile's identity needs one.
    const Ref<KLNData> script = KLNData::dataWithBytes(std::vector<uint8_t>{4, 0, 0, 0});
    render->setPipelineScript(script);
    mesh->setPipelineScript(script);
    tile->setPipelineScript(script);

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
    TarnCompilerCoreService* service = device->_impl->_compiler->compilerObject()->service();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<TarnSorrelFamilyBinaryArchive> into =
            device->newBinaryArchiveWithDescriptor_error(makeRef<KLNBinaryArchiveDescriptor>().get(), nullptr);
        ASSERT_TRUE(into);
        service->clearReceivedRequests();
        Ref<KLNError> error;
        EXPECT_TRUE(c.add(into.get(), &error)) << (error ? error->localizedDescription() : "");
        EXPECT_FALSE(error);
        const auto stored = into->storedDescriptors();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].kind, c.kind);

        std::map<std::string, KLNFunctionType> landed;
        for (const auto& r : service->receivedRequests()) {
            // The mesh function's analysis compile names no archive; every stage compile names this one.
            if (!r.request || !r.request->function() || !r.request->destinationBinaryArchive()) continue;
            EXPECT_EQ(r.request->destinationBinaryArchive().get(), into.get()) << r.request->function()->name();
            ASSERT_TRUE(r.request->vendorPluginFunctionId()) << r.request->function()->name();
            const auto entry = into->function(*r.request->vendorPluginFunctionId());
            ASSERT_TRUE(entry) << r.request->function()->name();
            EXPECT_TRUE(entry->binary && entry->binary->length() > 0);
            landed[r.request->function()->name()] = entry->type;
        }
        EXPECT_EQ(landed, c.entries);
        EXPECT_EQ(into->count(), c.entries.size());
        service->clearReceivedRequests();
    }
}

TEST_F(BinaryArchives, ArchiveFilesRoundTripAndBadFilesAreRefused)
{
    KLNUINT256_t id{};
    id[0] = 0xAB;
    archive->addFunction(id, {KLNFunctionTypeVisible, KLNData::dataWithBytes("\x01\x02\x03", 3), nullptr});
    const std::vector<uint8_t> bytes = KLNEncodeBinaryArchiveFile(*archive);
    std::vector<uint8_t> expected = {'K', 'L', 'N', 'B', 'A', 'R', 'C', '1', 1, 0, 0, 0, 0xAB};
    expected.resize(8 + 4 + 32, 0);
    for (uint8_t b : {5, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0}) expected.push_back(b);
    EXPECT_EQ(bytes, expected);

    const std::string path = tempPath("archive.bin");
    ASSERT_TRUE(archive->serializeToURL_error(path, nullptr));
    auto descriptor = makeRef<KLNBinaryArchiveDescriptor>();
    descriptor->setUrl(path);
    Ref<TarnSorrelFamilyBinaryArchive> read = device->newBinaryArchiveWithDescriptor_error(descriptor.get(), nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->url(), path);
    ASSERT_TRUE(read->function(id));
    EXPECT_EQ(read->function(id)->type, KLNFunctionTypeVisible);
    EXPECT_EQ(read->function(id)->binary->length(), 3u);

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* why;
    };
    std::vector<uint8_t> trailing = expected;
    trailing.push_back(0);
    std::vector<uint8_t> hugeLength = expected;
    hugeLength[8 + 4 + 32 + 4] = 0xFF;  // binary length 0xFF000003
    hugeLength[8 + 4 + 32 + 7] = 0xFF;
    const Case cases[] = {
        {"wrong magic", {'K', 'L', 'N', 'B', 'A', 'R', 'C', '2', 0, 0, 0, 0}, "not a binary archive"},
        {"truncated entry", std::vector<uint8_t>(expected.begin(), expected.end() - 3), "truncated archive"},
        {"length past the end", hugeLength, "truncated archive"},
        {"bytes after the last entry", trailing, "bytes after the last archive entry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.bytes);
        Ref<KLNError> error;
        EXPECT_FALSE(device->newBinaryArchiveWithDescriptor_error(descriptor.get(), &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), "Invalid archive file " + path + ": " + c.why);
    }
    std::remove(path.c_str());
    Ref<KLNError> error;
    EXPECT_FALSE(device->newBinaryArchiveWithDescriptor_error(descriptor.get(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Cannot read archive file: " + path);
}

}  // namespace
}  // namespace TarnTest
