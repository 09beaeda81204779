// The bodies of the direct launch's driver words and launch words, inlined where a kernel launch is
// encoded (the context's launch and this file's out-of-line forms), so that the launch's fields are
// written as stores with the fields known. Other callers use the declarations in compute_dispatch.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "compute/compute_dispatch.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"
#include "programs/variants/stage_driver_argument_tables.h"

namespace Tarn {

// The thread-count and division words of a threadgroup size; false for a size no division word holds.
bool threadgroupSizeWords(const uint32_t threads[3], ComputeThreadgroupSizeWords& out);

// The threads per threadgroup and their three words. Writes nothing unless every check passed. The
// words of the size `last` holds are taken from it; those of another size are computed and kept there.
[[gnu::always_inline]] inline bool setThreadgroupSizeWords(ComputeDriverArgumentTable& args, const uint32_t threads[3],
                                                           ComputeThreadgroupSizeWords* last)
{
    using A = ComputeDriverArgumentTable;
    ComputeThreadgroupSizeWords computed;
    const ComputeThreadgroupSizeWords* w = last;
    if (!last || !last->valid || last->threads[0] != threads[0] || last->threads[1] != threads[1] || last->threads[2] != threads[2]) {
        if (!threadgroupSizeWords(threads, computed)) return false;
        if (last) *last = computed;
        w = last ? last : &computed;
    }
    for (int i = 0; i < 3; ++i) args.words[A::kThreadsPerThreadgroupWord + i] = threads[i];
    args.words[A::kThreadsTotalWord] = w->threadsTotal;
    args.words[A::kDivideByXYWord] = w->divideByXY;
    args.words[A::kDivideByXWord] = w->divideByX;
    return true;
}

[[gnu::always_inline]] inline bool setDirectThreadgroupGridInline(ComputeDriverArgumentTable& args, const uint32_t threadgroups[3],
                                                                  const uint32_t threads[3], ComputeThreadgroupSizeWords* last)
{
    using A = ComputeDriverArgumentTable;
    if (!setThreadgroupSizeWords(args, threads, last)) return false;
    for (int i = 0; i < 3; ++i) {
        args.words[A::kThreadgroupsPerGridWord + i] = threadgroups[i];
        args.words[A::kThreadsPerGridWord + i] = threadgroups[i] * threads[i];
    }
    return true;
}

[[gnu::always_inline]] inline uint32_t threadgroupDistributionBitsInline(uint16_t distribution)
{
    const uint32_t mode = distribution & 0xff, index = distribution >> 8;
    const uint32_t modeBits = mode == 1 ? 0x28 : (mode == 2 || mode == 3) ? 0x30 : 0;
    const uint32_t low = mode == 3 ? (index < 4 ? 4 + index : 0) : 1;
    return modeBits | low;
}

// The program address's two fields of a launch form: bits 38-47 (beside the template's word 1) and 6-37.
template <class L>
[[gnu::always_inline]] inline void encodeInstanceProgramAddress(std::span<uint8_t> out, uint64_t programAddress)
{
    sysRecordSet(out, L::programAddressHigh, (programAddress >> 38) & 0x3ff);
    sysRecordSet(out, L::programAddressLow, (programAddress >> 6) & 0xffffffff);
}

// Words 0-3 of every launch form: the template's word 0, word 1 beside the program address bits
// 38-47, bits 6-37 of the address, the distribution beside the template's word 3.
template <class L>
[[gnu::always_inline]] inline void encodeInstanceHead(std::span<uint8_t> out, std::span<const uint32_t> t, uint64_t programAddress,
                                                      uint32_t distribution, bool templateWord3)
{
    auto templateWord = [&](size_t i) { return i < t.size() ? t[i] : 0u; };
    const uint32_t word0 = templateWord(0);
    std::memcpy(out.data(), &word0, 4);
    sysRecordSet(out, L::template1, templateWord(1) & 0x3fffff);
    encodeInstanceProgramAddress<L>(out, programAddress);
    sysRecordSet(out, L::template3, templateWord3 ? (templateWord(3) >> 6) : (0x40000000u >> 6));
    sysRecordSet(out, L::distribution, distribution & 0x3f);
}

[[gnu::always_inline]] inline void encodeDirectInstanceTokenInline(std::span<uint8_t, DockyardCDMInstanceDirectLayout::kSize> out,
                                                                   std::span<const uint32_t> t, uint64_t programAddress,
                                                                   uint32_t distribution, const uint32_t (&grid)[3],
                                                                   const uint32_t (&threads)[3], bool threadsForm)
{
    using L = DockyardCDMInstanceDirectLayout;
    std::memset(out.data(), 0, out.size());
    encodeInstanceHead<L>(out, t, programAddress, distribution, threadsForm);
    sysRecordSet(out, L::gridX, grid[0]);
    sysRecordSet(out, L::gridY, grid[1]);
    sysRecordSet(out, L::gridZ, grid[2]);
    sysRecordSet(out, L::threadsX, threads[0] & 0x7ff);
    sysRecordSet(out, L::threadsY, threads[1] & 0x7ff);
    sysRecordSet(out, L::threadsZ, threads[2] & 0x7ff);
}

// With the grid and the threads per threadgroup from the driver table.
[[gnu::always_inline]] inline void encodeDirectInstanceTokenInline(std::span<uint8_t, DockyardCDMInstanceDirectLayout::kSize> out,
                                                                   std::span<const uint32_t> t, uint64_t programAddress,
                                                                   uint32_t distribution, const ComputeDriverArgumentTable& args,
                                                                   bool threadsForm)
{
    using A = ComputeDriverArgumentTable;
    const uint32_t* g = &args.words[A::kThreadsPerGridWord];
    const uint32_t* s = &args.words[A::kThreadsPerThreadgroupWord];
    const uint32_t grid[3] = {g[0], g[1], g[2]}, threads[3] = {s[0], s[1], s[2]};
    encodeDirectInstanceTokenInline(out, t, programAddress, distribution, grid, threads, threadsForm);
}

}  // namespace Tarn
