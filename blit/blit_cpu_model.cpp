#include "blit/blit_cpu_model.h"

#include <cstring>
#include <vector>

#include "blit/blit_program_keys.h"
#include "platform/gantry/gpu_memory.h"

namespace Tarn {

namespace {

struct Range {
    uint64_t start, length;
    bool overlaps(const Range& o) const { return start < o.start + o.length && o.start < start + length; }
};

bool overlapsAny(const std::vector<Range>& set, const Range& r)
{
    for (const Range& s : set)
        if (s.overlaps(r)) return true;
    return false;
}

// The CPU bytes of a GPU range, or null when any byte of it is unmapped or the range is not contiguous.
uint8_t* hostBytes(const Range& r)
{
    if (r.length == 0) return nullptr;
    auto* first = static_cast<uint8_t*>(GantryGPUMemoryTranslate(r.start));
    auto* last = static_cast<uint8_t*>(GantryGPUMemoryTranslate(r.start + r.length - 1));
    return first && last == first + (r.length - 1) ? first : nullptr;
}

uint64_t elementBytesOf(uint32_t formatCode)
{
    for (uint32_t e : {1u, 2u, 4u, 8u, 16u})
        if (BlitComputeOperationWord::bufferFormatCode(e) == formatCode) return e;
    return 0;
}

uint64_t driverField(const BlitComputeDispatchLogEntry& d, const SysRecordField& f)
{
    return sysRecordGet(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.driver.data()),
                                                 BlitBufferDriverTableLayout::kSize),
                        f)
        .value_or(0);
}

}  // namespace

BlitCPUModelReport runBlitBufferDispatches(std::span<const BlitComputeDispatchLogEntry> dispatches)
{
    using W = BlitComputeOperationWord;
    using T = BlitBufferDriverTableLayout;
    BlitCPUModelReport report;
    std::vector<Range> reads, writes;
    for (const BlitComputeDispatchLogEntry& d : dispatches) {
        W word;
        word.key = d.operation;
        const uint64_t kind = word.get(W::sourceKind);
        const uint64_t e = elementBytesOf(static_cast<uint32_t>(word.get(W::formatCode)));
        const bool fill = kind == W::kSourceNone;
        if (!word.get(W::destinationLinear) || e == 0 || (kind != W::kSourceLinear && !fill)) {
            ++report.refused;
            continue;
        }
        const uint64_t n = driverField(d, T::count);
        const Range write{driverField(d, T::destinationAddress), n * e};
        const Range read{driverField(d, T::sourceAddress), fill ? 16 : n * e};
        if (d.barrierBefore) {
            reads.clear();
            writes.clear();
        }
        if (overlapsAny(writes, write) || overlapsAny(reads, write) || overlapsAny(writes, read))
            ++report.dependentWithoutBarrier;
        reads.push_back(read);
        writes.push_back(write);
        ++report.dispatches;
        if (n == 0) continue;
        if (!fill && read.overlaps(write) && read.start != write.start) ++report.selfOverlapping;
        uint8_t* to = hostBytes(write);
        const uint8_t* from = hostBytes(read);
        if (!to || !from) {
            ++report.refused;
            continue;
        }
        if (fill) {
            // Destination byte a takes block byte a mod 16.
            for (uint64_t i = 0; i < write.length; ++i) to[i] = from[(write.start + i) & 15];
        } else {
            for (uint64_t j = 0; j < n; ++j) std::memmove(to + j * e, from + j * e, e);
        }
    }
    return report;
}

}  // namespace Tarn
