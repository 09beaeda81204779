// Dynamic libraries: creation from bytes, files and replies, counted placement in the device's
// indirect-command-buffer heaps with the library's relocations applied, copies, kept images, the
// "FunctionCompiled" signpost and the library filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "device/tarn_device.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/library.h"
#include "platform/system/log.h"
#include "platform/system/signpost.h"
#include "tests/linker/link_test_support.h"

namespace TarnTest {
namespace {

namespace ML = TKCMetadata::ModuleLink;
using Tarn::DynamicLibrary;
using Tarn::DynamicLoader::kRelocTextLow;

// A library whose code carries its own text address in two load-immediates and whose data has a word
// relocated by it.
TKCCannedProgram libraryProgram(bool withCommon = true)
{
    TKCCannedProgram p;
    CodeBuilder code;
    code.add(loadImmediate(0x40));
    code.add(loadImmediate(0));
    p.code = code.bytes;
    p.constants.assign(16, 0xC1);
    p.strings.assign(8, 'a');
    p.data.assign(16, 0);
    putWord(p.data, 0, 0x40);
    if (withCommon) p.commonBytes = 48;
    p.moduleId = 31;
    p.link.symbols = {{"libfn", "__CODE", 8}};
    p.link.relocations = {{"__CODE", 0, 3, false, {}, "__CODE"}, {"__CODE", 8, 4, false, {}, "__CODE"},
                          {"__DATA", 0, 0, false, {}, "__CODE"}};
    p.link.moduleLink.u32[ML::kImage] = 1;
    return p;
}

Ref<KLNData> binaryOf(const TKCCannedProgram& p)
{
    return KLNData::dataWithBytes(TarnCompilerCoreService::buildReplyImage(p, "entry", {}, {}));
}

uint64_t freeBytes(Tarn::Heap<true>& heap)
{
    uint64_t bytes = 0;
    heap.forEachChunk([&](const Tarn::Heap<true>::Chunk& c) { bytes += c.freeBytes; });
    return bytes;
}

class Libraries : public LinkerDeviceTest {
protected:
    Ref<TarnSorrelFamilyDynamicLibrary> fromBytes(KLNData* bytes, const std::string& name = "lib")
    {
        return Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
            TarnSorrelFamilyDynamicLibrary::alloc()->initWithBinaryData_name_device(bytes, name, device.get()));
    }
    std::vector<uint8_t> bytesAt(const DynamicLibrary::Region& r)
    {
        return std::vector<uint8_t>(r.cpuAddress, r.cpuAddress + r.size);
    }
};

TEST_F(Libraries, PlacementAppliesTheLibrarysRelocationsInTheICBHeaps)
{
    const auto lib = fromBytes(binaryOf(libraryProgram()).get());
    ASSERT_TRUE(lib);
    DynamicLibrary& impl = *lib->_impl;
    EXPECT_EQ(impl.moduleId, 31u);
    EXPECT_EQ(impl.typeName, "function");
    EXPECT_EQ(impl.requestHash.size(), 64u);
    EXPECT_TRUE(impl.image.empty()) << "the device does not keep images";
    ASSERT_TRUE(impl.allocateCodeHeap());

    const DynamicLibrary::Region text = impl.regionForTesting(DynamicLibrary::kText);
    ASSERT_NE(text.cpuAddress, nullptr);
    EXPECT_EQ(text.heap, &core->_heaps->icbCode());
    EXPECT_EQ(text.gpuAddress, text.placement.gpuAddress + 0x1000000000ull);
    const std::vector<uint8_t> code = bytesAt(text);
    EXPECT_EQ(immediateAt(code, 0), static_cast<int64_t>(static_cast<uint32_t>(text.gpuAddress) + 0x40));
    EXPECT_EQ(immediateAt(code, 8), static_cast<int64_t>(text.gpuAddress >> 32));
    const DynamicLibrary::Region data = impl.regionForTesting(DynamicLibrary::kData);
    EXPECT_EQ(data.heap, &core->_heaps->icbGeneric());
    EXPECT_EQ(data.gpuAddress, data.placement.gpuAddress);
    EXPECT_EQ(wordAt(bytesAt(data), 0), text.gpuAddress + 0x40);
    EXPECT_EQ(bytesAt(impl.regionForTesting(DynamicLibrary::kTextConst)), std::vector<uint8_t>(16, 0xC1));
    EXPECT_EQ(bytesAt(impl.regionForTesting(DynamicLibrary::kDataCommon)), std::vector<uint8_t>(48, 0));

    const Tarn::DynamicLoader::ModuleInfo m = impl.moduleInfo();
    EXPECT_EQ(m.linkInfo, &impl.linkInfo);
    EXPECT_EQ(m.text.gpuAddress, text.gpuAddress);
    EXPECT_EQ(m.text.size, code.size());
    EXPECT_EQ(impl.linkInfo.addressForSymbol("libfn", m.text.gpuAddress), text.gpuAddress + 8);
    impl.deallocateCodeHeap();
}

TEST_F(Libraries, TwoUsersShareOnePlacementThatIsFreedOnce)
{
    const auto lib = fromBytes(binaryOf(libraryProgram(false)).get());
    ASSERT_TRUE(lib);
    DynamicLibrary& impl = *lib->_impl;
    Tarn::Heap<true>& code = core->_heaps->icbCode();
    Tarn::Heap<true>& generic = core->_heaps->icbGeneric();
    // The heaps have their first chunks once something was placed; measure from there.
    impl.allocateCodeHeap();
    impl.deallocateCodeHeap();
    const uint64_t codeFree = freeBytes(code), genericFree = freeBytes(generic);

    impl.allocateCodeHeap();
    const DynamicLibrary::Region first = impl.regionForTesting(DynamicLibrary::kText);
    const uint64_t placedCodeFree = freeBytes(code);
    EXPECT_LT(placedCodeFree, codeFree);
    impl.allocateCodeHeap();
    EXPECT_EQ(impl.useCountForTesting(), 2);
    EXPECT_EQ(impl.regionForTesting(DynamicLibrary::kText).cpuAddress, first.cpuAddress) << "the second user only counts";
    EXPECT_EQ(freeBytes(code), placedCodeFree);
    std::vector<const GantryKilnResource*> resources;
    impl.enumResources([&](const GantryKilnResource* r) { resources.push_back(r); });
    EXPECT_EQ(resources.size(), 4u) << "no common data";

    impl.deallocateCodeHeap();
    EXPECT_NE(impl.regionForTesting(DynamicLibrary::kText).cpuAddress, nullptr);
    impl.deallocateCodeHeap();
    EXPECT_EQ(impl.regionForTesting(DynamicLibrary::kText).cpuAddress, nullptr);
    EXPECT_EQ(freeBytes(code), codeFree);
    EXPECT_EQ(freeBytes(generic), genericFree);
    // A release without a use changes nothing (nothing is freed twice).
    impl.deallocateCodeHeap();
    EXPECT_EQ(impl.useCountForTesting(), 0);
    EXPECT_EQ(freeBytes(code), codeFree);
    impl.allocateCodeHeap();
    EXPECT_EQ(impl.useCountForTesting(), 1) << "placed again by one use";
    impl.deallocateCodeHeap();
}

TEST_F(Libraries, ACopyPlacesBlocksOfItsOwn)
{
    const auto lib = fromBytes(binaryOf(libraryProgram()).get());
    ASSERT_TRUE(lib);
    DynamicLibrary& source = *lib->_impl;
    source.allocateCodeHeap();
    const DynamicLibrary::Region sourceText = source.regionForTesting(DynamicLibrary::kText);
    const std::vector<uint8_t> sourceCode = bytesAt(sourceText);

    Tarn::HAL300::DynamicLibrary copy(static_cast<const Tarn::HAL300::DynamicLibrary&>(source));
    EXPECT_EQ(copy.useCountForTesting(), 0);
    EXPECT_EQ(copy.regionForTesting(DynamicLibrary::kText).cpuAddress, nullptr) << "a copy starts unplaced";
    EXPECT_EQ(copy.linkInfo.owner, &source.linkInfo);
    EXPECT_EQ(copy.linkInfo.gotBase, source.linkInfo.gotBase);
    copy.deallocateCodeHeap();
    EXPECT_EQ(bytesAt(source.regionForTesting(DynamicLibrary::kText)), sourceCode) << "releasing the unplaced copy";

    copy.allocateCodeHeap();
    const DynamicLibrary::Region copyText = copy.regionForTesting(DynamicLibrary::kText);
    EXPECT_NE(copyText.cpuAddress, sourceText.cpuAddress);
    EXPECT_EQ(immediateAt(bytesAt(copyText), 0), static_cast<int64_t>(static_cast<uint32_t>(copyText.gpuAddress) + 0x40))
        << "relocated for its own placement";
    copy.deallocateCodeHeap();
    EXPECT_EQ(copy.regionForTesting(DynamicLibrary::kText).cpuAddress, nullptr);
    EXPECT_EQ(source.regionForTesting(DynamicLibrary::kText).cpuAddress, sourceText.cpuAddress);
    EXPECT_EQ(bytesAt(source.regionForTesting(DynamicLibrary::kText)), sourceCode);
    source.deallocateCodeHeap();
}

TEST_F(Libraries, UsersOnSeveralThreadsBalanceThePlacement)
{
    const auto lib = fromBytes(binaryOf(libraryProgram()).get());
    ASSERT_TRUE(lib);
    std::shared_ptr<Tarn::HAL300::DynamicLibrary> impl = lib->_impl;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([impl] {
            for (int i = 0; i < 100; ++i) {
                impl->allocateCodeHeap();
                const Tarn::DynamicLoader::ModuleInfo m = impl->moduleInfo();
                EXPECT_NE(m.text.cpu, nullptr);
                impl->deallocateCodeHeap();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(impl->useCountForTesting(), 0);
    EXPECT_EQ(impl->regionForTesting(DynamicLibrary::kText).cpuAddress, nullptr);
}

TEST_F(Libraries, KeptImagesShowThePlacedCode)
{
    core->_keepCompiledImages = true;
    const Ref<KLNData> bytes = binaryOf(libraryProgram());
    const auto lib = fromBytes(bytes.get());
    ASSERT_TRUE(lib);
    DynamicLibrary& impl = *lib->_impl;
    ASSERT_EQ(impl.image.size(), bytes->length());
    const size_t textSize = impl.textBytes.size();
    EXPECT_EQ(std::memcmp(impl.image.data() + impl.textImageOffset, impl.textBytes.data(), textSize), 0);
    impl.allocateCodeHeap();
    const std::vector<uint8_t> placed = bytesAt(impl.regionForTesting(DynamicLibrary::kText));
    EXPECT_EQ(std::memcmp(impl.image.data() + impl.textImageOffset, placed.data(), textSize), 0);
    EXPECT_NE(placed, impl.textBytes);
    impl.deallocateCodeHeap();

    TKCCannedProgram withoutField = libraryProgram();
    withoutField.link.moduleLink.u32.erase(ML::kImage);
    EXPECT_TRUE(fromBytes(binaryOf(withoutField).get())->_impl->image.empty()) << "the compiler did not allow keeping it";
}

TEST_F(Libraries, PlacementEmitsTheFunctionCompiledSignpost)
{
    std::mutex lock;
    std::vector<SysSignpost> posts;
    SysSignpostSetSinkForTesting([&](const SysSignpost& s) {
        std::lock_guard<std::mutex> g(lock);
        posts.push_back(s);
    });
    const auto lib = fromBytes(binaryOf(libraryProgram()).get(), "mylib");
    lib->_impl->uniqueId = 0x123456789ull;
    lib->_impl->allocateCodeHeap();
    SysSignpostSetSinkForTesting(nullptr);
    const DynamicLibrary::Region text = lib->_impl->regionForTesting(DynamicLibrary::kText);
    std::vector<SysSignpost> compiled;
    for (const SysSignpost& s : posts)
        if (s.name == "FunctionCompiled") compiled.push_back(s);
    ASSERT_EQ(compiled.size(), 1u);
    EXPECT_EQ(compiled[0].category, "ShaderTimeline");
    EXPECT_EQ(compiled[0].message, "Name=mylib Type=function ID=31 UniqueID=" + std::to_string(0x23456789u) +
                                       " RequestHash=" + lib->_impl->requestHash + " Addr=" + std::to_string(text.gpuAddress) +
                                       " Size=" + std::to_string(text.size));
    lib->_impl->deallocateCodeHeap();
}

// The common section is zero-fill: nothing in the file bounds its size. A library declaring more than a
// section entry describes is refused with its reason logged, before anything is placed.
TEST_F(Libraries, ALibraryWhoseCommonDataCannotBePlacedIsRefused)
{
    struct Case {
        uint64_t commonBytes;
        bool made;
    };
    const Case cases[] = {{48, true}, {0xFFFFFFFFull, true}, {0x100000000ull, false}, {0xC4000000000000ull, false}};
    for (const Case& c : cases) {
        SysLogClear();
        TKCCannedProgram p = libraryProgram();
        p.commonBytes = c.commonBytes;
        const auto library = fromBytes(binaryOf(p).get());
        EXPECT_EQ(bool(library), c.made) << c.commonBytes;
        if (library) {
            EXPECT_EQ(library->_impl->commonSize, c.commonBytes) << "kept as declared, placed on first use";
        }
        bool logged = false;
        for (const SysLogEntry& e : SysLogEntries())
            logged |= e.level == SysLogLevel::Error && e.message.find("not a loadable image") != std::string::npos;
        EXPECT_EQ(logged, !c.made) << c.commonBytes;
    }
}

TEST_F(Libraries, InitialisersAndIdentifiers)
{
    const Ref<KLNData> bytes = binaryOf(libraryProgram());
    const auto a = fromBytes(bytes.get());
    const auto b = fromBytes(bytes.get());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->binaryUniqueId(), a->binaryUniqueId() + 1);

    // From a library object: its install name, else its label, names the library.
    auto library = makeRef<KLNLibrary>();
    library->setLabel("labelled");
    Ref<KLNError> error;
    auto fromLibrary = Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithLibrary_binaryData_device_error(library.get(), bytes.get(), device.get(), &error));
    ASSERT_TRUE(fromLibrary);
    EXPECT_EQ(fromLibrary->_impl->name, "labelled");
    EXPECT_EQ(fromLibrary->binaryData(), bytes.get());
    library->setInstallName("@rpath/lib.dylib");
    fromLibrary = Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithLibrary_binaryData_device_error(library.get(), bytes.get(), device.get(), &error));
    EXPECT_EQ(fromLibrary->_impl->name, "@rpath/lib.dylib");

    // From a file, with and without options.
    const std::string path = ::testing::TempDir() + "tarn_dynamic_library_test.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->bytes()), static_cast<std::streamsize>(bytes->length()));
    }
    auto fromFile = Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithURL_device_error("file://" + path, device.get(), &error));
    auto withOptions = Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithURL_device_options_error(path, device.get(), 0, &error));
    ASSERT_TRUE(fromFile && withOptions);
    EXPECT_EQ(fromFile->_impl->textBytes, withOptions->_impl->textBytes);
    EXPECT_EQ(fromFile->libraryUUID(), fromLibrary->libraryUUID());
    EXPECT_EQ(a->libraryUUID(), fromLibrary->libraryUUID()) << "identified by the binary however it was made";
    EXPECT_NE(a->libraryUUID(), KLNUINT256_t{});
    std::remove(path.c_str());
    error = nullptr;
    EXPECT_FALSE(Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithURL_device_error(path, device.get(), &error)));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), KLNDynamicLibraryDomain);

    // Bytes that are no reply make no library.
    const uint8_t junk[64] = {1, 2, 3};
    EXPECT_FALSE(fromBytes(KLNData::dataWithBytes(junk, sizeof junk).get()));
    EXPECT_FALSE(fromBytes(nullptr));
    error = nullptr;
    EXPECT_FALSE(Ref<TarnSorrelFamilyDynamicLibrary>::adopt(TarnSorrelFamilyDynamicLibrary::alloc()->initWithLibrary_binaryData_device_error(
        library.get(), KLNData::dataWithBytes(junk, sizeof junk).get(), device.get(), &error)));
    EXPECT_FALSE(error) << "the driver reports nothing itself";

    // From a parsed reply.
    TKCDeserializedReply reply;
    ASSERT_TRUE(reply.deserialize(bytes->bytes(), bytes->length()));
    auto fromReply = Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithCompilerReply_name_device(reply, "driverlib", device.get()));
    ASSERT_TRUE(fromReply);
    EXPECT_EQ(fromReply->_impl->name, "driverlib");
    EXPECT_GT(fromReply->binaryUniqueId(), b->binaryUniqueId());
    EXPECT_EQ(fromReply->_impl->linkInfo.exportedSymbols.count("libfn"), 1u);
}

TEST_F(Libraries, TheFilterKeepsTheLibrariesAnImportResolvedTo)
{
    const Ref<KLNData> bytes = binaryOf(libraryProgram());
    const std::vector<Ref<TarnSorrelFamilyDynamicLibrary>> libraries = {fromBytes(bytes.get()), fromBytes(bytes.get()),
                                                                        fromBytes(bytes.get())};
    Tarn::DynamicLoader::DynamicLibraryFilter filter;
    filter.owners = {libraries[2]->_impl->linkInfo.owner, libraries[0]->_impl->linkInfo.owner};
    const auto kept = filter.newFilteredLinkedDynamicLibraries(libraries);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], libraries[0]);
    EXPECT_EQ(kept[1], libraries[2]);
}

}  // namespace
}  // namespace TarnTest
