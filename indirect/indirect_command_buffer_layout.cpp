/*
 * Computes the byte layout of indirect command buffers for n commands, and puts compute commands
 * back to their starting bytes. Both layout methods move a running end offset through the sections
 * in a fixed order and store the resulting offset and stride pairs as 32-bit header words. The
 * header is then the source: the cached section copies are read back from it, and the reset code
 * finds its targets through it. Range errors and unknown word names raise one sticky flag that
 * decides the final result. A layout call must have returned true before its record is used, for
 * example by resetCommands.
 */
#include "indirect/indirect_command_buffer_layout.h"

#include <cstring>
#include <string>

#include "device/support/tarns_util.h"
#include "platform/system/record_word32.h"

namespace {
constexpr const char kTarnSourceName[] = "indirect_command_buffer_layout";
}  // namespace

namespace Tarn {

// The constant false lets icbSetHeaderWord chain this call after a failed set with ||, so report
// and result come from one expression.
bool icbReportUnknownHeaderWord(std::string_view name)
{
    // The precision argument is needed because a string_view need not end in a null byte.
    TARN_REPORT("icbSetHeaderWord", "The indirect command buffer header has no word `%.*s`\n", static_cast<int>(name.size()),
                name.data());
    return false;
}

namespace {

using Wide = unsigned __int128;

// The alignment need not be a power of two but must not be zero. For example, alignUp(156, 32) is
// 187 / 32 * 32 = 160, and 160 stays 160.
Wide alignUp(Wide x, Wide a) { return (x + a - 1) / a * a; }

// Places sections one after the other and collects the header words; every value is checked
// against the header's 32-bit words once at the end.
class Placer {
public:
    explicit Placer(uint64_t n) : _n(n) {}
    // The first byte not yet taken, counted from the start of the memory. It is 128 bits wide so
    // that a 64-bit command count times a stride cannot wrap before check() sees the result.
    Wide end = 0;
    void align(Wide a) { end = alignUp(end, a); }
    // Places n copies of a section of `stride` bytes at the running offset.
    std::pair<Wide, Wide> place(Wide stride)
    {
        // The copies sit back to back with no padding, so aligning the section start aligns the
        // later commands only if the stride is itself a multiple of that alignment.
        Wide at = end;
        end += stride * _n;
        return {at, stride};
    }
    void check(Wide v)
    {
        // The limit itself is refused because 0xFFFFFFFF marks an absent section; 0xFFFFFFFE is
        // the largest value accepted. The flag is never cleared, so later good values cannot hide
        // a bad one.
        if (v >= kIcbAbsent) _overflow = true;
    }
    // A header word that could not be set fails the layout.
    void fail() { _overflow = true; }
    bool ok() const { return !_overflow; }

private:
    Wide _n;
    bool _overflow = false;
};

template <class Header>
void setWord(Header& h, Placer& p, const char* name, uint64_t value)
{
    // An unknown name does not stop the placing; it shows up only when the layout method returns
    // ok().
    if (!icbSetHeaderWord(h, name, value)) p.fail();
}

template <class Header>
void setPair(Header& h, Placer& p, const char* stem, std::pair<Wide, Wide> pair)
{
    // The checks need the full 128-bit values, because the header word keeps only the low 32 bits:
    // 0x100000010 would otherwise be stored as 0x10 unnoticed.
    p.check(pair.first);
    p.check(pair.second);
    setWord(h, p, (std::string(stem) + "Offset").c_str(), static_cast<uint64_t>(pair.first));
    setWord(h, p, (std::string(stem) + "Stride").c_str(), static_cast<uint64_t>(pair.second));
}

// Reserves no space, so sections placed later move up. Passing 0 instead of the default records a
// section that present() accepts but whose stride is 0.
template <class Header>
void setAbsent(Header& h, Placer& p, const char* stem, uint32_t value = kIcbAbsent)
{
    setWord(h, p, (std::string(stem) + "Offset").c_str(), value);
    setWord(h, p, (std::string(stem) + "Stride").c_str(), value);
}

// The argument is the bare stem, such as "argumentBlock"; the suffixes are added here. A stem the
// header lacks reads like an absent section and is not reported.
template <class Header>
IcbSection sectionOf(const Header& h, const char* offsetField)
{
    std::string stem(offsetField);
    IcbSection s;
    s.offset = static_cast<uint32_t>(h.get(stem + "Offset").value_or(kIcbAbsent));
    s.stride = static_cast<uint32_t>(h.get(stem + "Stride").value_or(kIcbAbsent));
    return s;
}

template <class Layout>
void storeCommonFlags(Layout& l, const KLNIndirectCommandBufferDescriptor& d, uint64_t n, uint64_t options)
{
    // A count beyond 32 bits is cut here, but both layout methods also check the full n and then
    // return false.
    l.commandCount = static_cast<uint32_t>(n);
    l.biasedAddress = (options & kIcbUnbiasedOption) == 0;
    l.inheritPipelineState = d.inheritPipelineState;
    l.inheritBuffers = d.inheritBuffers;
    l.supportRayTracing = d.supportRayTracing;
    // Both layout methods compute the same condition for their stride table. The two must stay
    // equal, or this flag would disagree with the section that was placed.
    l.dynamicAttributeStrides = d.supportDynamicAttributeStride && !d.inheritBuffers;
}

}  // namespace

uint16_t icbNotInheritedMask(const KLNIndirectCommandBufferDescriptor& d)
{
    // The position in this array is the bit number, so the order must match IcbRenderState: if
    // only inheritCullMode is false, index 4 gives the mask 0x10.
    const bool inherited[] = {d.inheritDepthStencilState,       d.inheritDepthBias,          d.inheritDepthTestBounds,
                              d.inheritDepthClipMode,           d.inheritCullMode,           d.inheritStencilReferenceValues,
                              d.inheritFrontFacingWinding,      d.inheritTriangleFillMode,   d.inheritBlendColor,
                              d.inheritScissorRects,            d.inheritViewports};
    uint16_t mask = 0;
    for (unsigned i = 0; i < 11; ++i)
        if (!inherited[i]) mask |= uint16_t(1u << i);
    return mask;
}

namespace {
// A header's first word.
uint32_t icbHeaderFlags(bool compute, bool inheritPipelineState, bool inheritBuffers, bool dynamicAttributeStrides)
{
    namespace F = IcbHeaderFlagFields;
    // The four flags take bits 0 to 3; a compute buffer that inherits only its buffers gets bits 0
    // and 2, the value 5.
    uint32_t flags = sysWord32With(0, F::compute, compute);
    flags = sysWord32With(flags, F::inheritPipelineState, inheritPipelineState);
    flags = sysWord32With(flags, F::inheritBuffers, inheritBuffers);
    return sysWord32With(flags, F::dynamicAttributeStrides, dynamicAttributeStrides);
}
}  // namespace

// Trailing bytes too few for a whole element stay untouched: a 4-byte value over 10 bytes fills 8
// of them.
bool icbFill(uint8_t* dst, uint64_t length, uint32_t elementSize, const uint8_t* value)
{
    uint8_t pattern[16];
    uint32_t unit = elementSize;
    switch (elementSize) {
    case 1: case 4: case 8: case 16: std::memcpy(pattern, value, elementSize); break;
    case 2:
        std::memcpy(pattern, value, 2);
        std::memcpy(pattern + 2, value, 2);
        unit = 4;
        break;
    default: return false;
    }
    uint64_t i = 0;
    for (; i + unit <= length; i += unit) std::memcpy(dst + i, pattern, unit);
    // Over 6 bytes, the loop writes one 4-byte pattern and stops at i = 4, and this copy fills the
    // last two.
    if (elementSize == 2 && i + 2 <= length) std::memcpy(dst + i, value, 2);
    return true;
}

// ---- compute ---------------------------------------------------------------------------------------

bool IndirectComputeCommandBufferGen4::computeLayout(const KLNIndirectCommandBufferDescriptor& d, uint64_t n,
                                                     uint64_t options)
{
    const bool P = d.inheritPipelineState, IB = d.inheritBuffers;
    const bool dyn = d.supportDynamicAttributeStride && !IB;
    // With inherited buffers the count is 0, so the kernel buffer table still gets a real offset
    // but has stride 0 and takes no room.
    const Wide E = IB ? 0 : d.maxKernelBufferBindCount;
    storeCommonFlags(*this, d, n, options);

    Placer p(n);
    IcbComputeHeader& h = header;
    setWord(h, p, "flags", icbHeaderFlags(true, P, IB, dyn));
    p.check(n);
    p.check(E);
    setWord(h, p, "commandCount", n);
    setWord(h, p, "kernelBufferBindCount", static_cast<uint64_t>(E));
    setWord(h, p, "commandTypes", d.commandTypes);
    setWord(h, p, "branchOffset", P ? kIcbAbsent : IB ? 86 : dyn ? 126 : 106);
    setWord(h, p, "closingWordOffset", 44);

    // Example for one command with two buffers, nothing inherited and no dynamic strides: record
    // at 104, closing word at 152, buffer table at 160 (stride 16), argument block at 192,
    // pipeline block at 480, program slot at 512, threadgroup block at 704, identifier at 856,
    // dispatch arguments at 864 and flag at 896, ending at 897.
    p.end = kIcbComputeHeaderSize;
    setPair(h, p, "dispatchRecord", p.place(kIcbComputeRecordStride));
    p.end += 4;  // the closing word after the last record
    p.align(32);
    setPair(h, p, "kernelBufferTable", p.place(8 * E));
    p.align(32);
    setPair(h, p, "argumentBlock", p.place(kIcbComputeArgumentBlockSize));
    if (!P) {
        p.align(32);
        setPair(h, p, "pipelineBlock", p.place(24));
    } else {
        setAbsent(h, p, "pipelineBlock");
    }
    if (dyn) {
        p.align(8);
        setPair(h, p, "strideTable", p.place(4 * E));
    } else {
        setAbsent(h, p, "strideTable");
    }
    // The dispatch record stores a program's address without its low six bits, so slots must start
    // on 64-byte boundaries. The slot size of 192 is three times 64, which keeps this true for
    // later commands, provided the memory itself is 64-byte aligned.
    p.align(64);
    setPair(h, p, "programSlot", p.place(kIcbComputeProgramSlotSize));
    setPair(h, p, "threadgroupBlock", p.place(152));
    // With an inherited pipeline the pair is (0, 0), not the absent marker, so present() alone
    // does not tell that the section is missing.
    if (!P) setPair(h, p, "identifier", p.place(8));
    else setAbsent(h, p, "identifier", 0);
    p.align(32);
    setPair(h, p, "dispatchArguments", p.place(32));
    setPair(h, p, "dispatchFlag", p.place(1));
    // The second operand matters only for n = 0, where the sections end at 128 and the length
    // becomes 620. From one command on, the sections are longer.
    const Wide length = std::max<Wide>(p.end, Wide{48} * n + 620);
    // Catches a last section whose offset fits a header word but whose end does not.
    p.check(length);
    bufferLength = static_cast<uint64_t>(length);
    IcbComputeSections& c = sections;
    c.dispatchRecord = section("dispatchRecord");
    c.kernelBufferTable = section("kernelBufferTable");
    c.argumentBlock = section("argumentBlock");
    c.pipelineBlock = section("pipelineBlock");
    c.programSlot = section("programSlot");
    c.threadgroupBlock = section("threadgroupBlock");
    c.identifier = section("identifier");
    c.dispatchArguments = section("dispatchArguments");
    c.dispatchFlag = section("dispatchFlag");
    c.strideTable = section("strideTable");
    c.branchOffset = word("branchOffset");
    return p.ok();
}

IcbSection IndirectComputeCommandBufferGen4::section(const char* stem) const { return sectionOf(header, stem); }

void IndirectComputeCommandBufferGen4::resetCommands(uint8_t* cpu, uint64_t gpu, uint32_t first, uint32_t count) const
{
    const IcbSection buffers = section("kernelBufferTable"), arguments = section("argumentBlock"),
                     pipeline = section("pipelineBlock"), threadgroup = section("threadgroupBlock"),
                     identifier = section("identifier"), records = section("dispatchRecord"),
                     programs = section("programSlot"), dispatch = section("dispatchArguments");
    auto zero = [&](const IcbSection& s) {
        // Copies of a section are contiguous, so one memset covers the range. The stride test
        // skips pairs stored as (0, 0), whose offset is that of the header.
        if (s.present() && s.stride) std::memset(cpu + s.at(first), 0, uint64_t{s.stride} * count);
    };
    if (!inheritBuffers) zero(buffers);
    zero(arguments);
    if (!inheritPipelineState) zero(pipeline);
    zero(threadgroup);
    zero(identifier);
    // Has to follow the zeroing, which would otherwise wipe the addresses written into the
    // argument blocks.
    for (uint32_t i = first; i < first + count; ++i) {
        // Argument slots the state-load program reads: the dispatch arguments, the threads per
        // threadgroup inside them, the stage-in region and the block itself.
        const uint64_t block = gpu + arguments.at(i), args = gpu + dispatch.at(i);
        // These are absolute GPU addresses, stored in bytes 8 to 39 of the block, so the contents
        // are valid only while the memory stays at `gpu`.
        const uint64_t slots[4] = {args, args + 12, block + 48, block};
        std::memcpy(cpu + arguments.at(i) + 8, slots, sizeof slots);
        const IcbDispatchRecord record = IcbDispatchRecord::reset(gpu + programs.at(i));
        std::memcpy(cpu + records.at(i), record.bytes, sizeof record.bytes);
    }
    const uint32_t end = kIcbCdmEnd;
    // Lands at 104 + 48 * commandCount, in the four bytes reserved behind the last record. It
    // depends on the whole buffer's count, not on the range being reset.
    std::memcpy(cpu + records.at(commandCount), &end, 4);
}

IcbDispatchRecord IcbDispatchRecord::reset(uint64_t A)
{
    namespace F = IcbDispatchRecordFields;
    IcbDispatchRecord r;
    r.set(F::barrier, kIcbCdmNoBarrier);
    r.set(F::subKernelTarget, 1);
    r.set(F::programAddressFlag, 1);
    // The address is split at bit 38. For A = 0x4000000040 the high field gets 1, and the low
    // field gets (A >> 6) cut to 32 bits, also 1.
    r.set(F::programAddressHigh, (A >> 38) & 0x3FF);
    r.set(F::programAddressLow, (A >> 6) & 0xFFFFFFFFu);
    r.set(F::launch, 0x40000000u);
    r.set(F::closing, kIcbCdmNoBarrier);
    return r;
}

// ---- render ----------------------------------------------------------------------------------------

IcbRenderSizes icbRenderSizes(uint64_t ct, bool P, uint16_t mask, uint8_t sc, uint8_t vp)
{
    // The kinds overlap: `draws` is also true for indexed and patch commands, and mesh bits may be
    // set beside them.
    const bool draws = ct & 0xF, mesh = ct & 0x180, patches = ct & 0xC, indexed = ct & 2;
    auto m = [&](unsigned bit) { return (mask >> bit) & 1u; };
    IcbRenderSizes s{};
    // One stride serves all commands of the buffer, so the tests run from the largest need to the
    // smallest and the first match is big enough for the other kinds.
    if (P) s.programWords = mesh ? 36 : (indexed || patches) ? 20 : draws ? 12 : 0;
    else s.programWords = mesh ? 52 : patches ? 44 : indexed ? 32 : draws ? 24 : 0;
    s.drawWords = patches ? 36 : indexed ? 28 : (ct & 1) ? 16 : 0;
    // Mesh commands alone would get 0 from the line above; patches keep their larger 36.
    if (mesh && s.drawWords < 28) s.drawWords = 28;
    // Indexed draws with their own pipeline and an empty mask take 20 + 0 + 32 + 28 + 4 = 84
    // bytes.
    s.drawStride = 20 + (mask ? 8 : 0) + s.programWords + s.drawWords + 4;
    const uint32_t base = P ? 28 : 84;
    if (!mask) {
        s.stateSize = base;
    } else {
        // Example with an inherited pipeline, only viewports per command and vp = 2: 28, plus 52
        // for the viewports, plus 8 + 16 for the scissor part, plus the final 4, gives 108.
        s.stateSize = base + 8 * (m(0) + m(1) + m(2));
        if (m(10)) s.stateSize += 24u * vp + 4;
        if (P && (m(3) || m(4) || m(6))) s.stateSize += 4;
        if (m(9) || m(10)) s.stateSize += 8 + 8u * (m(10) ? vp : sc);
        s.stateSize += 4;
    }
    return s;
}

bool IndirectCommandBufferGen4::computeLayout(const KLNIndirectCommandBufferDescriptor& d, uint64_t n, uint64_t options)
{
    const uint64_t ct = d.commandTypes;
    const bool P = d.inheritPipelineState, IB = d.inheritBuffers;
    const bool draws = ct & 0xF, mesh = ct & 0x180, patches = ct & 0xC, indexed = ct & 2;
    const bool dyn = d.supportDynamicAttributeStride && !IB;
    const Wide V = IB ? 0 : d.maxVertexBufferBindCount, F = IB ? 0 : d.maxFragmentBufferBindCount,
               O = IB ? 0 : d.maxObjectBufferBindCount, M = IB ? 0 : d.maxMeshBufferBindCount;
    const uint16_t mask = icbNotInheritedMask(d);
    const uint8_t sc = static_cast<uint8_t>(d.maxScissorRectCount), vp = static_cast<uint8_t>(d.maxViewportCount);
    auto m = [&](unsigned bit) { return ((mask >> bit) & 1u) != 0; };

    // Scissors per command over inherited viewports produce one scissor entry per viewport, and the
    // command holds only sc of them.
    if (m(9) && !m(10) && vp > sc) {
        // This exit comes before any member is written, so the record keeps its former contents,
        // unlike a failure found while placing.
        TARN_REPORT("computeLayout", "%u viewports do not fit the %u scissor rectangles a command holds\n", unsigned{vp},
                    unsigned{sc});
        return false;
    }
    storeCommonFlags(*this, d, n, options);
    notInheritedMask = mask;
    maxScissorRectCount = sc;
    maxViewportCount = vp;
    hasDraws = draws;
    hasIndexedDraws = indexed;
    hasPatches = patches;
    hasMeshDraws = mesh;
    meshOnly = !draws && mesh;

    const IcbRenderSizes sizes = icbRenderSizes(ct, P, mask, sc, vp);
    const uint32_t programExtent = P ? 116 : 156;
    // Both slot sizes are multiples of 64, so the single align(64) before the fragment programs
    // also aligns the vertex, object and mesh programs that follow.
    const uint32_t programSlot = P ? 128 : 192;
    IcbRenderHeader& h = header;
    Placer p(n);
    p.check(n);
    for (Wide c : {V, F, O, M}) p.check(c);
    setWord(h, p, "flags", icbHeaderFlags(false, P, IB, dyn));
    setWord(h, p, "commandCount", n);
    setWord(h, p, "vertexBufferBindCount", static_cast<uint64_t>(V));
    setWord(h, p, "fragmentBufferBindCount", static_cast<uint64_t>(F));
    setWord(h, p, "fragmentProgramExtent", programExtent);
    setWord(h, p, "vertexProgramExtent", draws ? programExtent : kIcbAbsent);
    setWord(h, p, "fragmentBranchOffset", P ? kIcbAbsent : IB ? 78 : 98);
    setWord(h, p, "vertexBranchOffset", (!draws || P) ? kIcbAbsent : IB ? 78 : dyn ? 118 : 98);
    {
        namespace T = IcbRenderTypeFlagFields;
        uint32_t types = sysWord32With(0, T::inheritPipelineState, P);
        types = sysWord32With(types, T::patches, patches);
        types = sysWord32With(types, T::draws, draws);
        setWord(h, p, "typeFlags", sysWord32With(types, T::mesh, mesh));
    }
    setWord(h, p, "objectBufferBindCount", static_cast<uint64_t>(O));
    setWord(h, p, "objectProgramExtent", mesh ? programExtent : kIcbAbsent);
    setWord(h, p, "objectBranchOffset", (!mesh || P) ? kIcbAbsent : IB ? 106 : 126);
    setWord(h, p, "objectThreadgroupSlotCount", mesh ? kIcbObjectThreadgroupSlots : 0);
    setWord(h, p, "meshBufferBindCount", static_cast<uint64_t>(M));
    setWord(h, p, "meshProgramExtent", mesh ? programExtent : kIcbAbsent);
    setWord(h, p, "meshBranchOffset", (!mesh || P) ? kIcbAbsent : IB ? 78 : 98);
    // Must mirror the sum in icbRenderSizes, where a non-empty mask adds 8 bytes before the
    // program words. For the 84-byte indexed record the offsets are 20, 52 and 80.
    const uint32_t programWordsAt = mask ? 28 : 20;
    setWord(h, p, "statePointerWordsOffset", 4);
    setWord(h, p, "programWordsOffset", programWordsAt);
    setWord(h, p, "drawWordsOffset", programWordsAt + sizes.programWords);
    setWord(h, p, "lastWordOffset", sizes.drawStride - 4);

    // 1. draw records, one more than the commands for the end word
    p.end = kIcbRenderHeaderSize;
    // Set by hand because place() would reserve only n records. Two plain draws with nothing but
    // an empty mask have stride 64, so the records run from 380 to 572 and the render states start
    // there.
    setPair(h, p, "drawRecord", {p.end, sizes.drawStride});
    p.end += Wide{sizes.drawStride} * (Wide{n} + 1);
    // 2. render state blocks
    setPair(h, p, "renderState", p.place(sizes.stateSize));
    // 3. program slots
    p.align(64);
    setPair(h, p, "fragmentProgram", p.place(programSlot));
    // The order of these calls is the memory order; a section that is not present takes no bytes.
    auto optional = [&](bool present, const char* stem, Wide stride) {
        if (present) setPair(h, p, stem, p.place(stride));
        else setAbsent(h, p, stem);
    };
    optional(draws, "vertexProgram", programSlot);
    optional(mesh, "objectProgram", programSlot);
    optional(mesh, "meshProgram", programSlot);
    // 4. buffer tables
    auto table = [&](bool present, const char* stem, Wide count) {
        // Inherited buffers give (0, 0) even for a stage the buffer does not have; without
        // inheritance a missing stage gets the absent marker. Code that looks for a table must
        // therefore test the stride as well.
        if (IB) setAbsent(h, p, stem, 0);
        else optional(present, stem, 8 * count);
    };
    table(draws, "vertexBufferTable", V);
    table(mesh, "objectBufferTable", O);
    table(mesh, "meshBufferTable", M);
    table(true, "fragmentBufferTable", F);
    // 5. argument and pipeline blocks
    optional(draws, "vertexArgument", kIcbRenderArgumentBlockSize);
    optional(draws && !P, "vertexPipeline", 40);
    optional(mesh, "objectArgument", kIcbRenderArgumentBlockSize);
    optional(mesh, "meshArgument", kIcbRenderArgumentBlockSize);
    optional(mesh && !P, "objectPipeline", 40);
    optional(mesh && !P, "meshPipeline", 40);
    optional(true, "fragmentArgument", kIcbRenderArgumentBlockSize);
    optional(!P, "fragmentPipeline", 40);
    // 6. per-command values
    optional(draws, "drawArguments", 16);
    // The per-viewport arrays of the dynamic state record and the scissor words hold one entry per
    // viewport when viewports are per command, else one per scissor. The record holds the whole update
    // token: its clipped scissors are one per viewport, so over inherited viewports that outnumber the
    // scissors the record grows by those entries (otherwise the token could not be emitted).
    const Wide perViewport = m(10) ? vp : sc;
    const Wide clipped = std::max<Wide>(perViewport, vp);
    // With sc = 1, vp = 3 and only depth bias per command, perViewport is 1 and clipped is 3, so
    // the stride is 60 + 16 + 72 + 24 + 48 = 220.
    optional(mask != 0, "dynamicState", 60 + 16 * Wide{sc} + 24 * Wide{vp} + 24 * perViewport + 16 * clipped);
    optional(m(1), "depthBias", 12);
    optional(m(2), "depthBounds", 8);
    optional(m(9) || m(10), "scissorWords", 16 * perViewport);
    optional(mesh, "meshArguments", 52);
    // 7. attribute strides
    p.align(8);
    // The rounding before this line happens even when there is no stride table, so it can also
    // shift the sections that follow.
    optional(dyn, "strideTable", 4 * V);
    // 8. the rest
    optional(patches, "tessellation", 8);
    optional(true, "identifier", 16);
    optional(mesh, "threadgroupLengths", 128);
    optional(mesh, "threadgroupOffsets", 124);
    // These three fields are two, one and one bytes wide and their values already have those
    // types, so they need no range check.
    h.set("notInheritedMask", mask);
    h.set("maxScissorRectCount", sc);
    h.set("maxViewportCount", vp);
    const Wide length = std::max<Wide>(p.end, kIcbRenderMinimumLength);
    p.check(length);
    bufferLength = static_cast<uint64_t>(length);
    IcbRenderSections& r = sections;
    // A section added to IcbRenderSections must be listed here too, or its cached copy stays at
    // the absent default while the header holds the real pair.
    const std::pair<IcbSection*, const char*> named[] = {
        {&r.drawRecord, "drawRecord"}, {&r.renderState, "renderState"}, {&r.fragmentProgram, "fragmentProgram"},
        {&r.fragmentBufferTable, "fragmentBufferTable"}, {&r.vertexProgram, "vertexProgram"},
        {&r.vertexBufferTable, "vertexBufferTable"}, {&r.objectProgram, "objectProgram"},
        {&r.objectBufferTable, "objectBufferTable"}, {&r.meshProgram, "meshProgram"},
        {&r.meshBufferTable, "meshBufferTable"}, {&r.vertexArgument, "vertexArgument"},
        {&r.objectArgument, "objectArgument"}, {&r.meshArgument, "meshArgument"},
        {&r.fragmentArgument, "fragmentArgument"}, {&r.vertexPipeline, "vertexPipeline"},
        {&r.objectPipeline, "objectPipeline"}, {&r.meshPipeline, "meshPipeline"},
        {&r.fragmentPipeline, "fragmentPipeline"}, {&r.drawArguments, "drawArguments"},
        {&r.meshArguments, "meshArguments"}, {&r.depthBias, "depthBias"}, {&r.depthBounds, "depthBounds"},
        {&r.scissorWords, "scissorWords"}, {&r.dynamicState, "dynamicState"}, {&r.strideTable, "strideTable"},
        {&r.tessellation, "tessellation"}, {&r.identifier, "identifier"},
        {&r.threadgroupLengths, "threadgroupLengths"}, {&r.threadgroupOffsets, "threadgroupOffsets"}};
    for (const auto& [s, stem] : named) *s = section(stem);
    r.programWordsAt = word("programWordsOffset");
    r.drawWordsAt = word("drawWordsOffset");
    r.lastWordAt = word("lastWordOffset");
    return p.ok();
}

IcbSection IndirectCommandBufferGen4::section(const char* stem) const { return sectionOf(header, stem); }

std::array<uint8_t, 8> IndirectCommandBufferGen4::inheritanceRecord() const
{
    // The mask goes low byte first: 0x0402 becomes 02 04, followed by two zeros, the scissor
    // count, the viewport count and two more zeros.
    return {uint8_t(notInheritedMask), uint8_t(notInheritedMask >> 8), 0, 0, maxScissorRectCount, maxViewportCount, 0, 0};
}

}  // namespace Tarn
