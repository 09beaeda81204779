// Dynamic libraries made from input-chosen binaries (raw bytes, or linkable stand-in images with bytes
// overwritten or cut off), now and then read from a library file through the device, then placed in the
// code heaps and linked: a program image of its own imports the library's symbols (and, through input-
// chosen aliases, cycles among them), and the loader resolves, sizes and patches them for one or two
// entry points with input-chosen template states. A binary that does not parse, or declares more common
// data than a section can hold, makes no library; a placed library's regions hold exactly its sections;
// each placement is given back by its last user; and a patch outside a section, the GOT or the module
// table shows up under the sanitizer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "fuzz/linkable_image.h"
#include "fuzz/variant_fuzz.h"
#include "linker/tarn_dynamic_library.h"
#include "linker/tarn_dynamic_loader.h"
#include "platform/kiln/data.h"
#include "platform/system/log.h"

namespace {

using Tarn::DynamicLoader::ModuleInfo;
using Tarn::DynamicLoader::RuntimeState;
using VariantFuzz::abortUnless;
using VariantFuzz::Reader;

// A library file of its own, made once for the process and removed at its exit.
const std::string& libraryPath()
{
    static const std::string* path = [] {
        char pattern[] = "/tmp/tarn_fuzz_dylibXXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(std::filesystem::path(libraryPath()).parent_path(), ignored);
        });
        return new std::string(std::string(made) + "/library.kilnlib");  // lives for the process
    }();
    return *path;
}

std::vector<uint8_t> binary(Reader& r, bool raw)
{
    if (raw) {
        std::vector<uint8_t> bytes(r.byte() % 4 ? r.byte() : r.index(4096));
        for (uint8_t& b : bytes) b = r.byte();
        return bytes;
    }
    std::vector<uint8_t> image = LinkableImage::image(r);
    VariantFuzz::mutate(r, image);
    return image;
}

Ref<TarnSorrelFamilyDynamicLibrary> library(TarnSorrelFamilyDevice* device, const std::vector<uint8_t>& bytes, bool file)
{
    if (file) {
        FILE* f = std::fopen(libraryPath().c_str(), "wb");
        if (!f) std::abort();
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
        std::fclose(f);
        // Unparsable bytes make no library and, as the framework's initialisers, no error of their own.
        Ref<KLNError> error;
        return device->newDynamicLibraryWithURL_error("file://" + libraryPath(), &error);
    }
    const Ref<KLNData> data = KLNData::dataWithBytes(bytes);
    return Ref<TarnSorrelFamilyDynamicLibrary>::adopt(
        TarnSorrelFamilyDynamicLibrary::alloc()->initWithBinaryData_name_device(data.get(), "library", device));
}

// The placed regions hold the sections' bytes, sizes as parsed.
void checkPlaced(const Tarn::DynamicLibrary& lib)
{
    using L = Tarn::DynamicLibrary;
    const std::vector<uint8_t>* bytes[] = {&lib.textBytes, &lib.constBytes, &lib.cstringBytes, &lib.dataBytes};
    for (size_t i = 0; i < 4; ++i) {
        const L::Region region = lib.regionForTesting(static_cast<L::RegionIndex>(i));
        abortUnless(region.size == bytes[i]->size());
        abortUnless(region.size == 0 || !region.heap || region.cpuAddress);
    }
    abortUnless(lib.regionForTesting(L::kDataCommon).size == lib.commonSize);
}

RuntimeState templateState(Reader& r)
{
    RuntimeState s;
    s.max_call_stack_depth = r.byte() % 8;
    s.base_spill_buffer_bytes = r.byte() % 4 ? r.byte() : r.word();
    s.base_ipr_buffer_bytes = r.byte() % 4 ? r.byte() : r.word();
    s.max_temporary_register_count = r.byte() % 4 ? r.byte() % 64 : r.byte();
    s.got_size = r.byte() % 4 ? 0 : r.byte() * 8;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TarnSorrelFamilyDevice* device = VariantFuzz::device();
    if (size == 0 || !device) return 0;
    Reader r{data + 1, size - 1};
    const std::vector<uint8_t> bytes = binary(r, data[0] % 4 == 0);
    const Ref<TarnSorrelFamilyDynamicLibrary> lib = library(device, bytes, data[0] % 8 == 1);
    TKCDeserializedReply parsed;
    const bool usable = !bytes.empty() && parsed.deserialize(bytes.data(), bytes.size()) &&
                        parsed.section(TKCDeserializedReply::kSlotDataCommon).size <= Tarn::DynamicLibrary::kMaxSectionBytes;
    abortUnless(bool(lib) == usable);
    const Ref<TarnSorrelFamilyDynamicLibrary> program = library(device, binary(r, false), false);
    if (!lib || !program) {
        SysLogClear();
        return 0;
    }
    Tarn::DynamicLibrary& l = *lib->_impl;
    Tarn::DynamicLibrary& p = *program->_impl;
    abortUnless(l.commonSize <= Tarn::DynamicLibrary::kMaxSectionBytes);
    // Placing gigabytes of common data is allowed, but beyond this run's memory.
    if (l.commonSize > (64u << 20) || p.commonSize > (64u << 20)) {
        SysLogClear();
        return 0;
    }
    l.allocateCodeHeap();
    p.allocateCodeHeap();
    if (data[0] & 16) l.allocateCodeHeap();  // a second user of the same placement
    checkPlaced(l);
    checkPlaced(p);

    const std::vector<ModuleInfo> modules = {p.moduleInfo(), l.moduleInfo()};
    const std::vector<ModuleInfo> toLink = data[0] & 32 ? modules : std::vector<ModuleInfo>{modules[0]};
    Tarn::DynamicLoader::SymbolAliases aliases;
    for (unsigned n = r.byte() % 4; n; --n) aliases["s" + std::to_string(r.byte() % 8)] = "s" + std::to_string(r.byte() % 8);
    Tarn::DylibBuiltinState::MainBuiltinPsoState block;
    for (uint8_t& b : block.bytes) b = r.byte();
    RuntimeState main, first = templateState(r), second, secondTemplate = templateState(r);
    std::vector<Tarn::DynamicLoader::EntryPointInfo> entries = {{nullptr, &main, data[0] & 64 ? &first : &main}};
    if (r.byte() & 1) entries.push_back({nullptr, &second, &secondTemplate});
    if (entries[0].templateState == &main) main = first;
    Tarn::DynamicLoader::DynamicLibraryFilter filter;
    std::string error;
    const bool linked = Tarn::DynamicLoader::load(*device->_impl, modules, toLink, entries, r.byte(), &filter, &error,
                                                   r.byte() & 1, r.byte() & 1 ? &block : nullptr,
                                                   aliases.empty() ? nullptr : &aliases);
    if (!linked && !error.empty()) abortUnless(error.find_first_not_of(" \n") != std::string::npos);
    if (linked) abortUnless(main.tls_alloc_size % 16 == 0);
    if (data[0] & 16) l.deallocateCodeHeap();
    l.deallocateCodeHeap();
    p.deallocateCodeHeap();
    abortUnless(l.useCountForTesting() == 0 && !l.regionForTesting(Tarn::DynamicLibrary::kText).cpuAddress);
    SysLogClear();
    return 0;
}
