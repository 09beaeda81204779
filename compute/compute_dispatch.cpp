/*
 * Builds the words a kernel launch needs: the grid and division entries of the driver table, the
 * launch words of direct and indirect dispatches, and the local-memory instruction. The grid
 * setters fill the driver table, and the launch encoders that take that table read it afterwards,
 * so it has to be filled first. Nothing is kept between calls here; a caller that wants to reuse
 * the last threadgroup size passes its own record of it.
 */
#include "compute/compute_dispatch.h"
#include "compute/compute_dispatch_inline.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "isa/esl_load_shader.h"
#include "isa/esl_state_load_use.h"
#include "platform/system/record_fields.h"
#include "programs/variants/stage_driver_argument_tables.h"

namespace Tarn {

namespace {
using A = ComputeDriverArgumentTable;
}  // namespace

// All words are computed before out is assigned, so a refusal leaves it untouched. For 8 x 8 x 4
// the total is 256 and the plane 64, packed as 0x00400100; division by 64 gives shift 5 and magic
// 0x7fff, packed as 0x7fff0005, and division by 8 gives 0x7fff0002.
[[gnu::noinline]] bool threadgroupSizeWords(const uint32_t threads[3], ComputeThreadgroupSizeWords& out)
{
    ComputeDivisionConstants xy, x;
    const uint32_t total = threads[0] * threads[1] * threads[2];
    const uint32_t productXY = threads[0] * threads[1];
    // A zero Z has to be caught here, because the divisors below come from X and Y alone.
    if (!threads[0] || !threads[1] || !threads[2]) return false;
    if (!computeDivisionConstants(productXY & 0xffff, xy) || !computeDivisionConstants(threads[0] & 0xffff, x)) return false;
    auto division = [](const ComputeDivisionConstants& c) {
        uint32_t w = 0;
        sysWordSet(w, ComputeDivisionWordLayout::shift, c.shift);
        sysWordSet(w, ComputeDivisionWordLayout::magic, c.magic);
        return w;
    };
    uint32_t totalWord = 0;
    sysWordSet(totalWord, ComputeThreadsTotalWordLayout::threadsTotal, total & 0xffff);
    sysWordSet(totalWord, ComputeThreadsTotalWordLayout::threadsPerPlane, productXY & 0xffff);
    out = {{threads[0], threads[1], threads[2]}, totalWord, division(xy), division(x), true};
    return true;
}

bool computeDivisionConstants(uint32_t d, ComputeDivisionConstants& out)
{
    if (d == 0 || d > 0xffff) return false;
    // For 1, d - 1 has no set bit: countl_zero would give 32 and h would wrap.
    if (d == 1) {
        out = {0, 0xffff};
        return true;
    }
    const uint32_t h = 31 - static_cast<uint32_t>(std::countl_zero((d - 1) & 0xffff));
    out.shift = static_cast<uint16_t>(h);
    // h is at most 15, so the sum stays below 2^32, and d exceeds 2^h, so the magic fits 16 bits.
    // For d = 3, h is 1 and (131072 + 2) / 3 - 1 = 43690.
    out.magic = static_cast<uint16_t>(((uint32_t{1} << (16 + h)) + d - 1) / d - 1);
    return true;
}

size_t rowSplitChunks(uint32_t rows, std::span<RowSplitChunk> out)
{
    size_t count = 0;
    uint32_t n = rows;
    // Strictly greater, so the tail below is not empty when rows is a multiple of 64: 128 rows
    // give {0, 64} and {64, 64}, 150 rows end with {128, 22}. A full span stops the split, so
    // covering the grid takes one entry per 64 rows, rounded up.
    while (n > 64 && count < out.size()) {
        out[count++] = {rows - n, 64};
        n -= 64;
    }
    if (n > 0 && count < out.size()) out[count++] = {rows - n, n};
    return count;
}

// Mode 1 gives 0x29 and mode 2 gives 0x31; mode 3 with cluster index 2 (0x0203) gives 0x36.
uint32_t threadgroupDistributionBits(uint16_t distribution)
{
    return threadgroupDistributionBitsInline(distribution);
}

// setThreadgroupSizeWords checks everything before it writes a word, so a refused grid leaves the table as it was.
bool setDirectThreadgroupGrid(ComputeDriverArgumentTable& args, const uint32_t threadgroups[3], const uint32_t threads[3],
                              ComputeThreadgroupSizeWords* last)
{
    return setDirectThreadgroupGridInline(args, threadgroups, threads, last);
}

bool setDirectThreadGrid(ComputeDriverArgumentTable& args, const uint32_t threadsPerGrid[3], const uint32_t threads[3],
                         ComputeThreadgroupSizeWords* last)
{
    if (!setThreadgroupSizeWords(args, threads, last)) return false;
    for (int i = 0; i < 3; ++i) {
        // Zeros replace the threadgroup counts an earlier threadgroup dispatch may have left in
        // the table.
        args.words[A::kThreadgroupsPerGridWord + i] = 0;
        args.words[A::kThreadsPerGridWord + i] = threadsPerGrid[i];
    }
    return true;
}

namespace {

// The indirect forms' word 4 and 5: the template's 16-bit field beside bits 32-47 of the argument
// address, then its low 32 bits.
template <class L>
void encodeIndirectAddress(std::span<uint8_t> out, std::span<const uint32_t> t, uint64_t indirectAddress)
{
    const uint32_t word4 = t.size() > 4 ? t[4] : 0u;
    sysRecordSet(out, L::templateIndirectField, word4 >> 16);
    // Address bits above 47 are dropped: 0x123456789abc is split into 0x1234 and 0x56789abc.
    sysRecordSet(out, L::indirectAddressHigh, (indirectAddress >> 32) & 0xffff);
    sysRecordSet(out, L::indirectAddressLow, indirectAddress & 0xffffffff);
}

}  // namespace

void encodeDirectInstanceToken(std::span<uint8_t, DockyardCDMInstanceDirectLayout::kSize> out,
                               std::span<const uint32_t> t, uint64_t programAddress, uint32_t distribution,
                               const uint32_t (&grid)[3], const uint32_t (&threads)[3], bool threadsForm)
{
    encodeDirectInstanceTokenInline(out, t, programAddress, distribution, grid, threads, threadsForm);
}

void encodeDirectInstanceToken(std::span<uint8_t, DockyardCDMInstanceDirectLayout::kSize> out,
                               std::span<const uint32_t> t, uint64_t programAddress, uint32_t distribution,
                               const ComputeDriverArgumentTable& args, bool threadsForm)
{
    encodeDirectInstanceTokenInline(out, t, programAddress, distribution, args, threadsForm);
}

void encodeIndirectThreadgroupsInstanceToken(std::span<uint8_t, DockyardCDMInstanceIndirectThreadgroupsLayout::kSize> out,
                                             std::span<const uint32_t> t, uint64_t programAddress, uint32_t distribution,
                                             uint64_t indirectAddress, const ComputeDriverArgumentTable& args)
{
    using L = DockyardCDMInstanceIndirectThreadgroupsLayout;
    std::memset(out.data(), 0, out.size());
    // Passing true keeps the template's word 3; the direct threadgroup form puts a constant there
    // instead.
    encodeInstanceHead<L>(out, t, programAddress, distribution, true);
    encodeIndirectAddress<L>(out, t, indirectAddress);
    // The grid is read through the indirect address, but the threadgroup size is not, so the table
    // must already hold it. Each dimension keeps 11 bits.
    sysRecordSet(out, L::threadsX, args.words[A::kThreadsPerThreadgroupWord] & 0x7ff);
    sysRecordSet(out, L::threadsY, args.words[A::kThreadsPerThreadgroupWord + 1] & 0x7ff);
    sysRecordSet(out, L::threadsZ, args.words[A::kThreadsPerThreadgroupWord + 2] & 0x7ff);
}

void encodeIndirectThreadsInstanceToken(std::span<uint8_t, DockyardCDMInstanceIndirectThreadsLayout::kSize> out,
                                        std::span<const uint32_t> t, uint64_t programAddress, uint32_t distribution,
                                        uint64_t indirectAddress)
{
    using L = DockyardCDMInstanceIndirectThreadsLayout;
    std::memset(out.data(), 0, out.size());
    encodeInstanceHead<L>(out, t, programAddress, distribution, true);
    encodeIndirectAddress<L>(out, t, indirectAddress);
}

uint64_t computeLocalMemoryOperand(uint32_t threadgroupMemoryBytes, bool imageblock)
{
    using L = ComputeLocalMemoryOperandLayout;
    uint8_t bytes[L::kSize] = {};
    const std::span<uint8_t> r(bytes, L::kSize);
    sysRecordSet(r, L::threadgroupMemoryUsed, threadgroupMemoryBytes != 0 ? 1 : 0);
    // Rounded up in 64 bits, so a size near 2^32 cannot wrap. 100 bytes make 2 blocks, and the
    // operand without an imageblock is 0x800001.
    sysRecordSet(r, L::threadgroupMemoryBlocks, ((uint64_t{threadgroupMemoryBytes} + 63) / 64) & 0x3ff);
    sysRecordSet(r, L::imageblockUsed, imageblock ? 1 : 0);
    uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    return word;
}

std::optional<uint64_t> encodeComputeSpeclm(uint32_t threadgroupMemoryBytes, uint32_t perSample, uint32_t depth, uint32_t width,
                                            uint32_t height)
{
    using ESLInstructionEncoderGen3::SpecLM;
    // A depth of 0 does not turn the imageblock off; it counts as 1 below.
    const bool imageblock = perSample && width && height;
    auto speclm = TarnQuillInstruction_SPECLM_0::templateRecord();
    speclm.setLocalMemoryWord(computeLocalMemoryOperand(threadgroupMemoryBytes, imageblock));
    if (imageblock) {
        auto pow2 = [](uint32_t v) { return v < 2 ? 1u : std::bit_ceil(v); };
        // The sample size is passed in 4-byte units, rounded up (5 bytes count as 2), and width
        // and height are raised to powers of two (20 becomes 32).
        const SpecLM::ImageBlockData d = SpecLM::encodeImageBlockData((perSample + 3) / 4, std::max(depth, 1u), pow2(width), pow2(height));
        speclm.imageBlockWidthLog2 = d.imageBlockWidthLog2;
        speclm.imageBlockHeightLog2 = d.imageBlockHeightLog2;
        speclm.sampleCountCode = d.sampleCountCode;
        speclm.bytesPerSample = d.bytesPerSample;
    }
    const auto encoded = ESLInstructionEncoderGen3::Tarn3EncodedInstr::encode(speclm);
    if (!encoded) return std::nullopt;
    return encoded->word;
}

}  // namespace Tarn
