#include "blit/blit_cpu_model.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "blit/blit_program_keys.h"
#include "blit/tarna_blit_ta.h"
#include "indirect/indirect_command_buffer_layout.h"
#include "indirect/tarna_indirect_compute_command.h"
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

// ---- indirect-command-buffer blits

std::optional<ICBBlitLaunch> icbBlitLaunchOf(const KernelBlitDispatchLogEntry& launch)
{
    using A = UberBlitICBArgumentsLayout;
    const uint8_t* record = hostBytes({launch.buffers[2], A::kSize});
    if (launch.operation != uint32_t(UberBlitOperation::IndirectCommands) || !record) return std::nullopt;
    const std::span<const uint8_t> r(record, A::kSize);
    ICBBlitLaunch l;
    const uint64_t operation = sysRecordGet(r, A::operation).value_or(~0ull);
    if (operation != ICBBlitOpCopy && operation != ICBBlitOpReset) return std::nullopt;
    l.operation = static_cast<ICBBlitOpType>(operation);
    l.computeFlag = static_cast<uint32_t>(sysRecordGet(r, A::computeFlag).value_or(0));
    l.destination = launch.buffers[0];
    l.source = l.operation == ICBBlitOpCopy ? launch.buffers[1] : 0;
    l.destinationIndex = static_cast<uint32_t>(sysRecordGet(r, A::destinationIndex).value_or(0));
    l.sourceIndex = static_cast<uint32_t>(sysRecordGet(r, A::sourceIndex).value_or(0));
    l.count = launch.grid[0];
    return l;
}

std::optional<ICBBlitLaunch> icbBlitLaunchOf(const BlitDispatchContext::RenderBlitLogEntry& draw)
{
    using D = BlitVertexDriverTableLayout;
    BlitVertexWord word;
    word.key = draw.keyWord;
    const uint64_t operation = word.get(BlitVertexWord::operation);
    if ((operation != BlitVertexWord::kCopyIndirectCommands && operation != BlitVertexWord::kResetIndirectCommands) ||
        draw.driver.size() * 8 < D::kSize)
        return std::nullopt;
    const std::span<const uint8_t> t(reinterpret_cast<const uint8_t*>(draw.driver.data()), D::kSize);
    ICBBlitLaunch l;
    l.operation = operation == BlitVertexWord::kCopyIndirectCommands ? ICBBlitOpCopy : ICBBlitOpReset;
    l.computeFlag = static_cast<uint32_t>(word.get(BlitVertexWord::indirectCommandFlag));
    l.destination = sysRecordGet(t, D::destinationAddress).value_or(0);
    l.source = l.operation == ICBBlitOpCopy ? sysRecordGet(t, D::sourceAddress).value_or(0) : 0;
    l.destinationIndex = static_cast<uint32_t>(sysRecordGet(t, D::destinationIndex).value_or(0));
    l.sourceIndex = l.operation == ICBBlitOpCopy ? static_cast<uint32_t>(sysRecordGet(t, D::sourceIndex).value_or(0)) : 0;
    l.count = draw.vertexCount;
    return l;
}

namespace {

// The shader core reaches indirect-command-buffer memory through plain or biased addresses.
uint8_t* shaderBytes(uint64_t address, uint64_t length)
{
    if (uint8_t* p = hostBytes({address, length})) return p;
    return address >= kIcbAddressBias ? hostBytes({address - kIcbAddressBias, length}) : nullptr;
}

constexpr uint32_t kComputeHeaderFlag = 1u, kInheritPipelineFlag = 2u, kInheritBuffersFlag = 4u, kStridesFlag = 8u;
constexpr uint32_t kHasDrawsType = 8u, kHasMeshDrawsType = 16u;
// The state-load program of a compute command: its local-memory instruction, then two 10-byte loads per
// address of the command's own state.
constexpr uint32_t kSpeclmBytes = 8, kAddressLoadBytes = 20;

// One buffer as a program sees it: its header (read from its memory) and its commands' sections.
struct ICBView {
    uint64_t gpu = 0;
    bool compute = false;
    uint32_t flags = 0, typeFlags = 0, commands = 0;
    IndirectComputeCommandBufferGen4 c;  // only the header is set
    IndirectCommandBufferGen4 r;

    static std::optional<ICBView> read(uint64_t gpu, uint32_t computeFlag)
    {
        ICBView v;
        v.gpu = gpu;
        v.compute = computeFlag != 0;
        const size_t size = v.compute ? kIcbComputeHeaderSize : kIcbRenderHeaderSize;
        const uint8_t* header = gpu ? shaderBytes(gpu, size) : nullptr;
        if (!header) return std::nullopt;
        if (v.compute) std::memcpy(v.c.header.bytes, header, size);
        else std::memcpy(v.r.header.bytes, header, size);
        v.flags = v.word("flags");
        v.commands = v.word("commandCount");
        if (!v.compute) v.typeFlags = v.word("typeFlags");
        // A compute header marks itself in its flags; a render header never does.
        if (((v.flags & kComputeHeaderFlag) != 0) != v.compute) return std::nullopt;
        return v;
    }
    uint32_t word(const char* name) const { return compute ? c.word(name) : r.word(name); }
    IcbSection section(const char* stem) const { return compute ? c.section(stem) : r.section(stem); }
};

// Command i's copy of a section; `ok` falls when a present section lies outside mapped memory.
struct SectionBytes {
    uint8_t* at = nullptr;
    uint32_t size = 0;
};
SectionBytes sectionBytes(const ICBView& v, const char* stem, uint32_t i, bool& ok)
{
    const IcbSection s = v.section(stem);
    if (!s.present() || s.stride == 0 || s.stride == kIcbAbsent) return {};
    uint8_t* at = shaderBytes(v.gpu + s.at(i), s.stride);
    if (!at) ok = false;
    return {at, s.stride};
}

void zero(const SectionBytes& b)
{
    if (b.at) std::memset(b.at, 0, b.size);
}

bool resetComputeCommand(const ICBView& v, uint32_t i, bool first)
{
    bool ok = true;
    const bool inheritPipeline = v.flags & kInheritPipelineFlag, inheritBuffers = v.flags & kInheritBuffersFlag;
    if (!inheritBuffers) zero(sectionBytes(v, "kernelBufferTable", i, ok));
    const SectionBytes arguments = sectionBytes(v, "argumentBlock", i, ok);
    zero(arguments);
    if (!inheritPipeline) zero(sectionBytes(v, "pipelineBlock", i, ok));
    zero(sectionBytes(v, "threadgroupBlock", i, ok));
    zero(sectionBytes(v, "identifier", i, ok));
    const SectionBytes record = sectionBytes(v, "dispatchRecord", i, ok);
    const IcbSection dispatch = v.section("dispatchArguments"), programs = v.section("programSlot"),
                     block = v.section("argumentBlock");
    if (!ok || !arguments.at || !record.at || !dispatch.present() || !programs.present()) return false;
    // The slots the state-load program reads: the dispatch arguments, the threads per threadgroup inside
    // them, the stage-in region and the block itself.
    namespace A = IcbComputeArgumentFields;
    const uint64_t blockAddress = v.gpu + block.at(i), argumentsAddress = v.gpu + dispatch.at(i);
    const std::span<uint8_t> slots(arguments.at, arguments.size);
    sysRecordSet(slots, A::slot(1), argumentsAddress);
    sysRecordSet(slots, A::slot(2), argumentsAddress + 12);
    sysRecordSet(slots, A::slot(3), blockAddress + 48);
    sysRecordSet(slots, A::slot(4), blockAddress);
    const IcbDispatchRecord reset = IcbDispatchRecord::reset(v.gpu + programs.at(i));
    std::memcpy(record.at, reset.bytes, std::min<size_t>(record.size, sizeof reset.bytes));
    if (first) {
        // The closing word behind the last record, which the CPU reset rewrites too.
        uint8_t* end = shaderBytes(v.gpu + v.section("dispatchRecord").at(v.commands), 4);
        if (!end) return false;
        const uint32_t word = kIcbCdmEnd;
        std::memcpy(end, &word, 4);
    }
    return true;
}

bool resetRenderCommand(const ICBView& v, uint32_t i)
{
    bool ok = true;
    const SectionBytes record = sectionBytes(v, "drawRecord", i, ok);
    if (!record.at) return false;
    const uint32_t noop = kIcbVdmNoop;
    icbFill(record.at, record.size, 4, reinterpret_cast<const uint8_t*>(&noop));
    if (!(v.flags & kInheritBuffersFlag)) {
        zero(sectionBytes(v, "fragmentBufferTable", i, ok));
        if (v.typeFlags & kHasDrawsType) zero(sectionBytes(v, "vertexBufferTable", i, ok));
        if (v.typeFlags & kHasMeshDrawsType) {
            zero(sectionBytes(v, "objectBufferTable", i, ok));
            zero(sectionBytes(v, "meshBufferTable", i, ok));
        }
        if (v.flags & kStridesFlag) zero(sectionBytes(v, "strideTable", i, ok));
    }
    zero(sectionBytes(v, "identifier", i, ok));
    return ok;
}

// Copies what both sections hold, from byte `from` of the source's to byte `to` of the destination's.
void copyTail(const SectionBytes& d, uint32_t to, const SectionBytes& s, uint32_t from)
{
    if (!d.at || !s.at || to >= d.size || from >= s.size) return;
    std::memmove(d.at + to, s.at + from, std::min(d.size - to, s.size - from));
}

// The address loads of a compute command's state-load program: one per present state section.
uint32_t addressLoads(const ICBView& v)
{
    uint32_t n = 0;
    for (const char* stem : {"kernelBufferTable", "argumentBlock", "pipelineBlock", "strideTable"}) {
        const IcbSection s = v.section(stem);
        if (s.present() && s.stride != 0) ++n;
    }
    return n;
}

bool copyComputeCommand(const ICBView& d, uint32_t di, const ICBView& s, uint32_t si)
{
    namespace A = IcbComputeArgumentFields;
    namespace R = IcbDispatchRecordFields;
    bool ok = true;
    for (const char* stem : {"kernelBufferTable", "pipelineBlock", "threadgroupBlock", "identifier", "dispatchArguments",
                             "dispatchFlag", "strideTable"})
        copyTail(sectionBytes(d, stem, di, ok), 0, sectionBytes(s, stem, si, ok), 0);

    // The argument block, but for the slots that point into the destination command.
    const SectionBytes to = sectionBytes(d, "argumentBlock", di, ok), from = sectionBytes(s, "argumentBlock", si, ok);
    if (to.at && from.at) {
        const std::span<uint8_t> slots(to.at, to.size);
        uint64_t own[4];
        for (uint32_t k = 0; k < 4; ++k) own[k] = sysRecordGet(slots, A::slot(k + 1)).value_or(0);
        copyTail(to, 0, from, 0);
        for (uint32_t k = 0; k < 4; ++k) sysRecordSet(slots, A::slot(k + 1), own[k]);
    }
    // The record, but for the address of the destination command's own state-load program.
    const SectionBytes record = sectionBytes(d, "dispatchRecord", di, ok),
                       source = sectionBytes(s, "dispatchRecord", si, ok);
    if (record.at && source.at) {
        const std::span<uint8_t> r(record.at, record.size);
        const SysRecordField* own[] = {&R::programAddressFlag, &R::programAddressHigh, &R::programAddressLow};
        uint64_t values[3];
        for (size_t k = 0; k < 3; ++k) values[k] = sysRecordGet(r, *own[k]).value_or(0);
        copyTail(record, 0, source, 0);
        for (size_t k = 0; k < 3; ++k) sysRecordSet(r, *own[k], values[k]);
    }
    // The state-load program: the local-memory instruction and what follows the address loads (the tail
    // and the branch to the pipeline's program); the destination keeps its own loads.
    const SectionBytes program = sectionBytes(d, "programSlot", di, ok), sourceProgram = sectionBytes(s, "programSlot", si, ok);
    if (program.at && sourceProgram.at && program.size >= kSpeclmBytes && sourceProgram.size >= kSpeclmBytes) {
        std::memcpy(program.at, sourceProgram.at, kSpeclmBytes);
        copyTail(program, kSpeclmBytes + kAddressLoadBytes * addressLoads(d), sourceProgram,
                 kSpeclmBytes + kAddressLoadBytes * addressLoads(s));
    }
    return ok && record.at && source.at;
}

}  // namespace

BlitCPUModelReport runICBBlits(std::span<const ICBBlitLaunch> launches)
{
    BlitCPUModelReport report;
    for (const ICBBlitLaunch& l : launches) {
        const std::optional<ICBView> d = ICBView::read(l.destination, l.computeFlag);
        const bool copy = l.operation == ICBBlitOpCopy;
        const std::optional<ICBView> s = copy ? ICBView::read(l.source, l.computeFlag) : std::nullopt;
        // Invocations past a buffer's commands would write outside them: the launch is refused whole.
        const bool inside = d && uint64_t{l.destinationIndex} + l.count <= d->commands &&
                            (!copy || (s && uint64_t{l.sourceIndex} + l.count <= s->commands));
        if (!inside || (copy && !d->compute)) {
            ++report.refused;
            continue;
        }
        ++report.dispatches;
        if (copy && l.source == l.destination && l.sourceIndex != l.destinationIndex &&
            l.sourceIndex < l.destinationIndex + l.count && l.destinationIndex < l.sourceIndex + l.count)
            ++report.selfOverlapping;
        bool ok = true;
        for (uint32_t i = 0; i < l.count && ok; ++i) {
            if (copy) ok = copyComputeCommand(*d, l.destinationIndex + i, *s, l.sourceIndex + i);
            else if (d->compute) ok = resetComputeCommand(*d, l.destinationIndex + i, i == 0);
            else ok = resetRenderCommand(*d, l.destinationIndex + i);
        }
        if (!ok) ++report.refused;
    }
    return report;
}

}  // namespace Tarn
