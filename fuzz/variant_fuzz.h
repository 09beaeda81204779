// What the fuzz targets of the program variants share: a reader of the input bytes, the edits that cut or
// overwrite a reply image before it is parsed, and one device (made once) whose heaps the variants use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/compiler_service.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/dockyard/dockyard.h"

namespace VariantFuzz {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint32_t word() { return byte() | (uint32_t{byte()} << 8) | (uint32_t{byte()} << 16) | (uint32_t{byte()} << 24); }
    uint64_t wide() { return uint64_t{word()} << 32 | word(); }
    size_t index(size_t size) { return size ? (byte() | (size_t(byte()) << 8) | (size_t(byte()) << 16)) % size : 0; }
};

// Below `bound` seven times in eight, else any 32-bit word.
inline uint32_t small(Reader& r, uint32_t bound)
{
    return r.byte() % 8 ? r.byte() % bound : r.word();
}

// Fewer than `maxRecords` driver-argument records of the binding table, each field present or not: a kind
// (from `kinds` three times in four, else any byte), an index, a destination (below `positionBound` seven
// times in eight).
inline std::vector<TKCTableFields> driverArgumentRecords(Reader& r, std::span<const uint8_t> kinds, unsigned maxRecords,
                                                         uint32_t positionBound)
{
    namespace SB = TKCMetadata::SpecialBinding;
    std::vector<TKCTableFields> records(r.byte() % maxRecords);
    for (TKCTableFields& s : records) {
        const uint8_t present = r.byte();
        if (present & 1) s.u8[SB::kKind] = r.byte() % 4 ? kinds[r.byte() % kinds.size()] : r.byte();
        if (present & 2) s.u32[SB::kValue] = small(r, 8);
        if (present & 4) s.u32[SB::kPosition] = small(r, positionBound);
    }
    return records;
}

inline void abortUnless(bool ok)
{
    if (!ok) std::abort();
}

// One time in four: up to three bytes of the image overwritten and, one time in four of those, its tail cut.
inline void mutate(Reader& r, std::vector<uint8_t>& image)
{
    if (r.byte() % 4) return;
    for (unsigned edits = r.byte() % 4; edits && !image.empty(); --edits) image[r.index(image.size())] = r.byte();
    if (r.byte() % 4 == 0) image.resize(image.size() - r.index(image.size() + 1));
}

// The device of every input (null when it could not be made).
inline TarnSorrelFamilyDevice* device()
{
    static Ref<DockyardKernelService> kernel = DockyardKernelService::create();
    static const DockyardPort port = DockyardPublishService(kernel.get());
    static Ref<TarnSorrelFamilyDevice> made = [] {
        auto* d = static_cast<TarnSorrelFamilyDevice*>(TarnAspenDevice::alloc())->initWithAcceleratorPort(port);
        return Ref<TarnSorrelFamilyDevice>::adopt(static_cast<TarnSorrelFamilyDevice*>(d));
    }();
    return made.get();
}

}  // namespace VariantFuzz
