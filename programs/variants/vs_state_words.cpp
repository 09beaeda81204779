/*
 * Packs per-stage counts and configuration flags into the exact bit layouts declared with
 * SYS_RECORD_FIELDS. For the vs-state record, a metadata table is first reduced to eight byte
 * counts, two such halves are packed into five words, and placement copies those into a heap block
 * and derives the pointer word from the block's GPU address. The vs-state word and the seven-word
 * shader-state record are built separately, both from one VsStateConfigGen3. Values too wide for
 * their field are masked rather than refused.
 */
#include "programs/variants/vs_state_words.h"

#include <bit>
#include <cstring>

#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"
#include "programs/variants/program_variant.h"

namespace Tarn {
namespace {

// The vs-state pointer word: bits 32-39 of the address, the record's size in words, bits 2-31 of the
// address.
struct VsStatePointerLayout {
    static constexpr size_t kSize = 8;
// The numbers after a field's name are its byte offset, first bit and width. The size thus sits in
// bits 8-11 of the first word, and addressLow starts at bit 2 of the second, leaving two zero bits
// where a word-aligned address has them.
#define TARN_VS_STATE_POINTER_FIELDS(F) F(addressHigh, 0, 0, 8) F(sizeInWords, 1, 0, 4) F(addressLow, 4, 2, 30)
    SYS_RECORD_FIELDS(TARN_VS_STATE_POINTER_FIELDS)
#undef TARN_VS_STATE_POINTER_FIELDS
    static constexpr uint32_t kSizeInWords = 5;
};

// The vs-state record: header, then per half counts 3, 4, 5, 7 and 0, 1, 2, 6, one byte each.
struct VsStateRecordLayout {
    static constexpr size_t kSize = kVsStateRecordBytes;
#define TARN_VS_STATE_RECORD_FIELDS(F)                                                                            \
    F(header, 0, 0, 32) F(first3, 4, 0, 8) F(first4, 5, 0, 8) F(first5, 6, 0, 8) F(first7, 7, 0, 8)               \
    F(first0, 8, 0, 8) F(first1, 9, 0, 8) F(first2, 10, 0, 8) F(first6, 11, 0, 8) F(second3, 12, 0, 8)            \
    F(second4, 13, 0, 8) F(second5, 14, 0, 8) F(second7, 15, 0, 8) F(second0, 16, 0, 8) F(second1, 17, 0, 8)      \
    F(second2, 18, 0, 8) F(second6, 19, 0, 8)
    SYS_RECORD_FIELDS(TARN_VS_STATE_RECORD_FIELDS)
#undef TARN_VS_STATE_RECORD_FIELDS
    static constexpr uint32_t kHeader = 0x10100000;
};

// The seven-word vertex shader-state record: the state-load program's two count words, the output word
// counts and the selector byte with the output flags. Bits 22-31 of word 2 and word 3 take the
// state-load program's address when an encoder emits the record.
using VertexShaderStateLayout = DockyardVDMVertexShaderStateLayout;

}  // namespace

VsStateCounts vertexSubTableCounts(const TKCMetadataTable& t)
{
    VsStateCounts c;
    // Field 1 is stored wider than the others and needs the u32 accessor; the cast keeps its low
    // byte, so 0x102 becomes 2.
    for (unsigned n = 0; n < 8; ++n) c.count[n] = n == 1 ? static_cast<uint8_t>(t.u32(1)) : static_cast<uint8_t>(t.i8(n));
    return c;
}

VsStateCounts meshCounterTableCounts(const TKCMetadataTable& t)
{
    VsStateCounts c;
    for (unsigned n = 0; n < 8; ++n) c.count[n] = static_cast<uint8_t>(t.u32(n));
    return c;
}

uint64_t vsStateWord(const VsStateConfigGen3& config)
{
    using L = VsStateWordLayout;
    auto bit = [&](unsigned n) -> uint64_t { return (config.flags >> n) & 1; };
    // A width of 32 wraps to 0 and gives an empty mask, not a full one. Keeping n at 31 or less
    // also keeps the shift below defined.
    const uint32_t n = (config.maskWidth & 0xFF) % 32;
    // For n = 20 this gives 0xBFFFF: outputMask0 is 0x3FFFF, outputMask19 is 1 and the higher mask
    // fields are 0.
    const uint32_t mask = n ? (L::kOutputMask & ((1u << n) - 1)) : 0;
    SysRecord<L> r;
    r.set(L::outputMask0, mask & L::outputMask0.maxValue());
    r.set(L::outputMask19, (mask >> 19) & 1);
    r.set(L::outputMask20, (mask >> 20) & 1);
    r.set(L::outputMask21, (mask >> 21) & 7);
    r.set(L::outputMask26, (mask >> 26) & 1);
    r.set(L::outputMask27, (mask >> 27) & 1);
    r.set(L::outputMask28, (mask >> 28) & 0xF);
    r.set(L::vertexFlag7, bit(7));
    r.set(L::vertexFlags2to3, bit(2) | bit(3) << 1);
    // Has to follow the mask fields, because it overwrites four of them. Flag 1 sets both bit 19
    // and bit 20, while flag 0 sets bit 19 alone.
    if (!bit(9)) {
        r.set(L::outputMask19, bit(0) | bit(1));
        r.set(L::outputMask20, bit(1));
        r.set(L::outputMask26, bit(4));
        r.set(L::outputMask27, bit(5));
    }
    r.set(L::outputWordsA, config.vertexWordA & 0xFF);
    r.set(L::outputWordsB, config.vertexWordB & 0xFF);
    return r.word64();
}

std::array<uint32_t, 5> vsStateRecord(const VsStateCounts& a, const VsStateCounts& b)
{
    using L = VsStateRecordLayout;
    // Indexed by count number, since the record's byte order differs: count 3 goes to byte 4 of
    // the record and count 0 to byte 8, or to bytes 12 and 16 for the second half.
    static constexpr const SysRecordField* first[8] = {&L::first0, &L::first1, &L::first2, &L::first3,
                                                       &L::first4, &L::first5, &L::first6, &L::first7};
    static constexpr const SysRecordField* second[8] = {&L::second0, &L::second1, &L::second2, &L::second3,
                                                        &L::second4, &L::second5, &L::second6, &L::second7};
    SysRecord<L> r;
    r.set(L::header, L::kHeader);
    for (unsigned i = 0; i < 8; ++i) {
        r.set(*first[i], a.count[i]);
        r.set(*second[i], b.count[i]);
    }
    return r.words32();
}

uint64_t vsStatePointer(uint64_t a)
{
    using L = VsStatePointerLayout;
    SysRecord<L> r;
    // Address 0x1234567890 packs to 0x3456789000000512: high byte 0x12, size 5, then the low word.
    // Bits 0-1 and those above 39 are dropped, so the record must be 4-byte aligned and lie below
    // 2^40.
    r.set(L::addressHigh, (a >> 32) & 0xFF);
    r.set(L::sizeInWords, L::kSizeInWords);
    r.set(L::addressLow, (a >> 2) & L::addressLow.maxValue());
    return r.word64();
}

void placeVsStateRecord(Device& device, const std::array<uint32_t, 5>& record, Heap<true>::Allocation& allocation,
                        const GantryKilnResource*& resource, uint64_t& pointer)
{
    // The outputs are not touched on this path, so they are empty afterwards only if the caller
    // passed them in empty.
    if (!device._heaps) return;
    allocation = device._heaps->icbCode().allocateImpl(kVsStateRecordBytes, &resource);
    // The pointer word is written last, once the bytes are in place; a failed allocation leaves it
    // as the caller passed it.
    if (!allocation.cpuAddress) return;
    static_assert(std::endian::native == std::endian::little, "the record's words are little-endian");
    std::memcpy(allocation.cpuAddress, record.data(), kVsStateRecordBytes);
    pointer = vsStatePointer(allocation.gpuAddress);
}

void releaseVsStateRecord(Heap<true>::Allocation& allocation, bool isClone)
{
    // A clone shares its block with the variant it was copied from, so returning it here as well
    // would free it twice.
    if (!isClone && allocation && allocation.heap) allocation.heap->deallocateImpl(allocation);
    allocation = {};
}

std::array<uint32_t, 7> vertexShaderStateRecord(uint32_t firstCount, uint32_t secondCount,
                                                const VsStateConfigGen3& config, uint8_t select)
{
    using L = VertexShaderStateLayout;
    SysRecord<L> r;
    r.set(L::header, L::kHeader);
    r.set(L::secondCount, secondCount & L::secondCount.maxValue());
    r.set(L::firstCount, firstCount & L::firstCount.maxValue());
    r.set(L::outputWordsA, config.vertexWordA & 0xFF);
    // One more word is counted when there are spill bytes, however many: counts 6 and 4 with 16
    // spill bytes give 11. The sum wraps at 256.
    r.set(L::outputWordsTotal, (config.vertexWordA + config.vertexWordB + (config.spillBytes != 0 ? 1 : 0)) & 0xFF);
    r.set(L::outputWordsB, config.vertexWordB & 0xFF);
    // Only bits 0, 1 and 5 of the selector are used: 0x21 gives index 1 with the high bit set, 2
    // gives index 2 with it clear.
    r.set(L::selectIndex, select & 3);
    r.set(L::outputFlag, config.bindingFlagsAny ? 1 : 0);
    r.set(L::selectHigh, (select >> 5) & 1);
    r.set(L::vertexFlag6, (config.flags >> 6) & 1);
    return r.words32();
}

}  // namespace Tarn
