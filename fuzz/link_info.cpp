// Feeds compiled modules to the link information: raw bytes, and linkable stand-in images (symbols,
// imports, relocations of every type in every section, link metadata) with input-chosen fields and bytes
// overwritten or cut off. Whatever parses is read into link information, whose relocations are then
// applied to, reverted from and applied again to exactly sized copies of the sections, and whose API
// relocations are tried on every symbol, so a patch outside its section shows up under the sanitizer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compiler/tkc_deserialized_reply.h"
#include "fuzz/linkable_image.h"
#include "linker/tarn_link_info.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/data.h"

namespace {

using Tarn::DynamicLoader::LinkInfo;
using Tarn::DynamicLoader::SectionView;

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | uint32_t{byte()} << 8 | uint32_t{byte()} << 16 | uint32_t{byte()} << 24; }
    size_t index(size_t size) { return size ? (byte() | (size_t(byte()) << 8) | (size_t(byte()) << 16)) % size : 0; }
};

void mutate(Reader& r, std::vector<uint8_t>& image)
{
    for (unsigned edits = r.byte() % 8; edits && !image.empty(); --edits) image[r.index(image.size())] = r.byte();
    if (r.byte() % 4 == 0) image.erase(image.end() - static_cast<std::ptrdiff_t>(r.index(image.size() + 1)), image.end());
}

// An exactly sized copy of a slot's bytes (common data: zeros of its size).
std::vector<uint8_t> copyOf(const TKCDeserializedReply& reply, TKCDeserializedReply::Slot slot)
{
    const Tarn::ReplySection& s = reply.section(slot);
    if (slot == TKCDeserializedReply::kSlotDataCommon) return std::vector<uint8_t>(static_cast<size_t>(std::min<uint64_t>(s.size, 1 << 16)), 0);
    return std::vector<uint8_t>(s.bytes().begin(), s.bytes().end());
}

SectionView view(std::vector<uint8_t>& bytes, uint64_t address)
{
    return {address, bytes.empty() ? nullptr : bytes.data(), bytes.size()};
}

void link(const std::vector<uint8_t>& image, bool dynamicLibrary)
{
    TKCDeserializedReply reply;
    if (!reply.deserialize(image.data(), image.size())) return;
    LinkInfo info;
    info.initialize(reply, nullptr, "module", dynamicLibrary);
    if (info.owner != &info) std::abort();
    std::vector<uint8_t> text = copyOf(reply, TKCDeserializedReply::kSlotCode);
    std::vector<uint8_t> constants = copyOf(reply, TKCDeserializedReply::kSlotCodeConst);
    std::vector<uint8_t> strings = copyOf(reply, TKCDeserializedReply::kSlotCodeCString);
    std::vector<uint8_t> data = copyOf(reply, TKCDeserializedReply::kSlotData);
    std::vector<uint8_t> common = copyOf(reply, TKCDeserializedReply::kSlotDataCommon);
    const uint64_t a = 0x1000FFFFFF00ull;
    info.applyInternalRelocations(view(text, a), view(constants, a + 0x100), view(strings, a + 0x200), view(data, a + 0x300),
                                  view(common, a + 0x400));
    info.revertInternalRelocations(view(text, a), view(constants, a + 0x100), view(strings, a + 0x200), view(data, a + 0x300),
                                   view(common, a + 0x400));
    info.applyInternalRelocations(view(text, 8), view(constants, 16), view(strings, 24), view(data, 32), view(common, 40));
    const LinkInfo::SPIRelocationSections sections{view(constants, 0x2000), view(common, 0x5000)};
    const uint8_t bytes[24] = {};
    const Ref<KLNData> constant = KLNData::dataWithBytes(bytes, sizeof bytes);
    for (const auto* symbols : {&info.exportedSymbols, &info.privateSymbols})
        for (const auto& [name, record] : *symbols) {
            if (record.owner && record.owner != &info) std::abort();
            info.applySPIRelocation(name, 0x1234, sections);
            info.applySPIConstantRelocation(name, constant.get(), sections);
        }
    const LinkInfo copy = info;
    if (copy.owner != &info || copy.exportedSymbols.size() != info.exportedSymbols.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    Reader r{data + 1, size - 1};
    if (data[0] % 4 == 0) {
        link(std::vector<uint8_t>(data + 1, data + size), data[0] & 4);
        return 0;
    }
    std::vector<uint8_t> image = LinkableImage::image(r);
    if (data[0] % 4 != 1) mutate(r, image);
    link(image, data[0] & 8);
    return 0;
}
