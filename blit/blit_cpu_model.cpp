#include "blit/blit_cpu_model.h"

#include <algorithm>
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

namespace {

// One buffer launch over `n` elements of `e` bytes: its ordering against the launches since the last
// barrier, then its effect. A fill's destination byte at offset o of the blit takes pattern byte
// (phase + o) mod the pattern's length.
struct BufferLaunch {
    bool barrierBefore, fill;
    Range read, write;
    uint64_t e, n, phase, patternLength;
};

void runLaunch(BlitCPUModelReport& report, std::vector<Range>& reads, std::vector<Range>& writes, const BufferLaunch& l)
{
    if (l.barrierBefore) {
        reads.clear();
        writes.clear();
    }
    if (overlapsAny(writes, l.write) || overlapsAny(reads, l.write) || overlapsAny(writes, l.read))
        ++report.dependentWithoutBarrier;
    reads.push_back(l.read);
    writes.push_back(l.write);
    ++report.dispatches;
    if (l.n == 0) return;
    if (!l.fill && l.read.overlaps(l.write) && l.read.start != l.write.start) ++report.selfOverlapping;
    uint8_t* to = hostBytes(l.write);
    const uint8_t* from = hostBytes(l.read);
    if (!to || !from) {
        ++report.refused;
        return;
    }
    if (l.fill) {
        for (uint64_t i = 0; i < l.write.length; ++i) to[i] = from[(l.phase + i) % l.patternLength];
    } else {
        for (uint64_t j = 0; j < l.n; ++j) std::memmove(to + j * l.e, from + j * l.e, l.e);
    }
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
        // Destination byte a takes block byte a mod 16.
        runLaunch(report, reads, writes, {d.barrierBefore, fill, read, write, e, n, write.start, 16});
    }
    return report;
}

BlitCPUModelReport runKernelBufferDispatches(std::span<const KernelBlitDispatchLogEntry> dispatches)
{
    using A = UberBlitBufferArgumentsLayout;
    BlitCPUModelReport report;
    std::vector<Range> reads, writes;
    for (const KernelBlitDispatchLogEntry& d : dispatches) {
        const uint8_t* record = hostBytes({d.buffers[2], A::kSize});
        if (d.operation != uint32_t(UberBlitOperation::BufferCopyFillOrTextureToBuffer) || !record) {
            ++report.refused;
            continue;
        }
        const std::span<const uint8_t> r(record, A::kSize);
        const uint64_t start = sysRecordGet(r, A::destinationStart).value_or(0);
        const uint64_t e = sysRecordGet(r, A::elementSize).value_or(0);
        const uint64_t pattern = sysRecordGet(r, A::patternLength).value_or(0);
        if (sysRecordGet(r, A::sourceIsBuffer).value_or(0) != 1 || e == 0 || (e & (e - 1)) != 0 || e > 16) {
            ++report.refused;
            continue;
        }
        const bool fill = pattern != 0;
        const uint64_t n = d.grid[0];
        const Range write{d.buffers[1] + start, n * e};
        const Range read = fill ? Range{d.buffers[0], std::max<uint64_t>(16, pattern)} : Range{d.buffers[0] + start, n * e};
        runLaunch(report, reads, writes, {d.barrierBefore, fill, read, write, e, n, start, fill ? pattern : 1});
    }
    return report;
}

}  // namespace Tarn
