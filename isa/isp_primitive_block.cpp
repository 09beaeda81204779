/*
 * Sizes a primitive block, lays it out in memory and packs the control-stream entry that points at
 * it. The size methods decode their counts from the packed vertexLayout, vertexCountWord and
 * blockFlags, and both byteSize and emit build on them, so the reserved and written sizes agree.
 * In memory the vertex area comes first, then fill words, the header with its optional words, and
 * the index bytes. emit leaves the vertex area untouched and zeroes the index area; the caller
 * fills both through the VertexEncoder.
 */
#include "isa/isp_primitive_block.h"

#include <bit>
#include <cstring>

namespace Tarn::ISPPFEncoderGen2 {
namespace {

// A field of one 32-bit word of the block description.
uint64_t field(uint32_t word, const SysRecordField& f)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &word, sizeof bytes);
    return sysRecordGet(bytes, f).value_or(0);
}

using Flags = PrimitiveBlockFlagsLayout;
using VertexLayout = PrimitiveBlockVertexLayoutLayout;
using Entry = PrimitiveBlockEntryLayout;

constexpr uint64_t kPageMask = ~uint64_t{0x7FFF};  // 32 KiB pages

}  // namespace

uint32_t PrimitiveBlock::optionalWordCount() const
{
    // emit tests the same bits when it writes these words, so the two must change together. Bits
    // 16, 18 and 19 give 1 + 1 + 1 + 4 = 7; the highest sum, 8, still fits the entry's four-bit
    // optionalWords.
    const bool a = field(blockFlags, Flags::optionalA) != 0;
    const bool b = field(blockFlags, Flags::optionalB) != 0;
    const bool d = field(blockFlags, Flags::optionalD) != 0;
    const bool e = field(blockFlags, Flags::optionalEMode) == 2;
    return uint32_t{a} + uint32_t{b} + uint32_t{a && b} + 4 * uint32_t{d} + uint32_t{e};
}

uint32_t PrimitiveBlock::vertexAreaBytes() const
{
    const auto extra = static_cast<uint32_t>(field(vertexLayout, VertexLayout::extraBytes));
    const auto size = static_cast<uint32_t>(field(vertexLayout, VertexLayout::vertexBytes));
    const auto vertices =
        static_cast<uint32_t>(field(vertexCountWord, PrimitiveBlockVertexCountLayout::vertexCountMinus1)) + 1;
    // Rounds up to a whole word: 6 extra bytes and three 16-byte vertices make 54, which becomes
    // 56. The field widths keep the sum far below the mask's top, so it clears just the two low
    // bits.
    return (extra + size * vertices + 3) & 0x3FFFC;
}

uint32_t PrimitiveBlock::fillWordCount() const
{
    return static_cast<uint32_t>(field(vertexLayout, VertexLayout::fillWords));
}

uint32_t PrimitiveBlock::indexAreaWords() const { return (3 * triangleCount + 3) / 4; }

uint64_t PrimitiveBlock::byteSize() const
{
    // The 10 is the fixed header: seven words before the optional ones and three after.
    return uint64_t{vertexAreaBytes()} + 4 * (uint64_t{fillWordCount()} + 10 + optionalWordCount() + indexAreaWords());
}

std::optional<std::pair<uint64_t, uint64_t>> PrimitiveBlock::emit(unsigned* out, unsigned long long gpuAddress,
                                                                  VertexEncoder* encoder) const
{
    if (triangleCount == 0 || triangleCount > kMaxTriangles) return std::nullopt;
    const uint32_t k = optionalWordCount();
    const uint32_t vertexBytes = vertexAreaBytes();
    const uint32_t fill = fillWordCount();
    const uint32_t indexWords = indexAreaWords();

    if (out) {
        auto* bytes = reinterpret_cast<unsigned char*>(out);
        unsigned char* p = bytes + vertexBytes;
        auto put = [&](uint32_t w) {
            std::memcpy(p, &w, sizeof w);
            p += sizeof w;
        };
        for (uint32_t i = 0; i < fill; ++i) put(kFillWord);
        for (uint32_t w : stateWords) put(w);
        put(stateWord4);
        put(blockFlags);
        put(stateWord6);
        const bool a = field(blockFlags, Flags::optionalA) != 0;
        const bool b = field(blockFlags, Flags::optionalB) != 0;
        // A goes out before B, although the struct declares them the other way round.
        if (a) put(optionalA);
        if (b) put(optionalB);
        if (a && b) put(optionalC);
        if (field(blockFlags, Flags::optionalD) != 0)
            for (uint32_t w : optionalD) put(w);
        if (field(blockFlags, Flags::optionalEMode) == 2) put(optionalE);
        put(vertexLayout);
        put(stateWord16);
        put(vertexCountWord);
        unsigned char* index = p;
        std::memset(index, 0, 4 * size_t{indexWords});
        if (encoder) {
            encoder->vertexSizeWords = static_cast<uint32_t>(field(vertexLayout, VertexLayout::vertexBytes) >> 2);
            encoder->vertexArea = out;
            encoder->verticesWritten = 0;
            encoder->indexArea = reinterpret_cast<uint32_t*>(index);
            encoder->indexAreaEnd = reinterpret_cast<uint32_t*>(index + 4 * size_t{indexWords});
        }
    }

    const uint64_t header = gpuAddress + vertexBytes + 4 * uint64_t{fill};
    const uint64_t indexEnd = header + 4 * (10 + uint64_t{k}) + 4 * uint64_t{indexWords};
    const uint64_t vertexCountMinus1 =
        field(vertexCountWord, PrimitiveBlockVertexCountLayout::vertexCountMinus1);
    // Ten bytes per vertex, rounded up to a word, extend the range for the page test only: three
    // vertices give (20 + 13) >> 2 = 8 words.
    const uint64_t tail = ((10 * vertexCountMinus1 + 13) >> 2) * 4;
    const uint64_t p0 = gpuAddress & kPageMask, p1 = (indexEnd + tail) & kPageMask, ph = header & kPageMask;
    // The end of the range whose page the header is not in. With no fill words, a block at 0x17FC0
    // with 128 vertex bytes has its header at 0x18040, so this is 0x10000 and otherPage becomes 2.
    const uint64_t other = ph == p0 ? p1 : p0;
    const bool crosses = p0 != p1;

    PrimitiveBlockEntryRecord r;
    r.set(Entry::entryType, 0xE);
    r.set(Entry::optionalWords, k);
    r.set(Entry::pageCrossing, crosses && other != 0 ? 3 : 0);
    r.set(Entry::fixedOne, 1);
    const uint32_t triangles = triangleCount - 1;
    r.set(Entry::triangleCountMinus1, triangles);
    // Keeps the number of ones in the shared byte even: 128 triangles store 127, seven ones, so
    // the bit is 1.
    r.set(Entry::parity, std::popcount(triangles) & 1);
    r.set(Entry::headerAddressWords, (header >> 2) & Entry::headerAddressWords.maxValue());
    if (crosses) r.set(Entry::otherPage, (other >> 15) & 0xFFF);
    uint64_t first, second;
    std::memcpy(&first, r.bytes, 8);
    std::memcpy(&second, r.bytes + 8, 8);
    return std::pair{first, second};
}

}  // namespace Tarn::ISPPFEncoderGen2
