/*
 * Works out the values a state-load header takes from its pass, and patches copies of a finished
 * program for one use. A fragment transform turns the pass geometry into an encoded SPECLM word,
 * which the inline emission code stores in the copy itself. That code also checks table bounds and
 * copies the program before it calls the patch function here, so nothing below checks an index or
 * an offset again. Patches take their source bits from the shared template and write only to the
 * caller's memory.
 */
#include "isa/esl_state_load_use.h"

#include <cstring>

#include "isa/quill_forms.h"

namespace Tarn {

namespace ESLInstructionEncoderGen3 {
namespace {

uint32_t blockLog2(uint32_t pixels)
{
    // A size of 1 is not in the loop but still gets its true log2 from the fallback 0; a size such
    // as 48 gets 0 as well.
    for (uint32_t log2 = 1; log2 <= 10; ++log2)
        if (pixels == 1u << log2) return log2;
    return 0;
}

uint32_t sampleCode(uint32_t samples)
{
    switch (samples) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 3;
    default: return 0;
    }
}

uint32_t roundUpPow2(uint32_t v)
{
    // The bound on p stops the shift at the top bit; without it p would become 0 for larger v and
    // the loop would never end. 33 gives 64, and 0 gives 1.
    uint32_t p = 1;
    while (p < v && p < 0x80000000u) p <<= 1;
    return v < 2 ? 1 : p;
}

}  // namespace

SpecLM::ImageBlockData SpecLM::encodeImageBlockData(uint32_t wordsPerSample, uint32_t sampleCount, uint32_t width,
                                                    uint32_t height)
{
    // Three words per sample are 12 bytes: 12 + 7 = 19, masked to 16.
    return {blockLog2(width), blockLog2(height), sampleCode(sampleCount), (4 * (wordsPerSample & 0xFF) + 7) & 0xF8};
}

}  // namespace ESLInstructionEncoderGen3

TarnQuillInstruction_SPECLM_0 fragmentPassSpecLM(uint32_t bytesPerSample, uint32_t sampleCount, uint32_t blockWidth,
                                                 uint32_t blockHeight, uint32_t localMemoryBytes)
{
    using ESLInstructionEncoderGen3::SpecLM;
    auto speclm = TarnQuillInstruction_SPECLM_0::templateRecord();
    const uint32_t samples = sampleCount > 1 ? sampleCount : 1;
    // A partial word is dropped, so 7 bytes count as 4, and fewer than 4 bytes leave no image
    // block.
    const uint32_t perPixel = (bytesPerSample & ~3u) * samples;
    const uint32_t w = ESLInstructionEncoderGen3::roundUpPow2(blockWidth);
    const uint32_t h = ESLInstructionEncoderGen3::roundUpPow2(blockHeight);
    // The unrounded sizes are tested too, because rounding turns a width or height of 0 into 1 and
    // would hide it.
    if (blockWidth * blockHeight * perPixel != 0 && perPixel * w * h != 0) {
        speclm.imageBlockEnable = 1;
        const SpecLM::ImageBlockData data = SpecLM::encodeImageBlockData(bytesPerSample >> 2, samples, w, h);
        speclm.imageBlockWidthLog2 = data.imageBlockWidthLog2;
        speclm.imageBlockHeightLog2 = data.imageBlockHeightLog2;
        speclm.sampleCountCode = data.sampleCountCode;
        speclm.bytesPerSample = data.bytesPerSample;
    }
    const uint64_t size = ((uint64_t{localMemoryBytes} + 63) & ~uint64_t{63}) & 0xFFFF;
    SysRecord<LocalMemoryWordLayout> word;
    word.set(LocalMemoryWordLayout::localMemoryEnable, localMemoryBytes != 0 ? 1 : 0);
    word.set(LocalMemoryWordLayout::localMemorySize, size);
    // Repeats the enable bit chosen above, so this word has to be built after the image-block
    // decision.
    word.set(LocalMemoryWordLayout::imageBlockEnable, speclm.imageBlockEnable);
    speclm.setLocalMemoryWord(recordWord64(word));
    return speclm;
}

LdShdrTransformFragment::LdShdrTransformFragment(uint32_t bytesPerSample, uint32_t sampleCount, uint32_t blockWidth,
                                                 uint32_t blockHeight, uint8_t, uint32_t localMemoryBytes)
{
    const TarnQuillInstruction_SPECLM_0 speclm =
        fragmentPassSpecLM(bytesPerSample, sampleCount, blockWidth, blockHeight, localMemoryBytes);
    const auto encoded = ESLInstructionEncoderGen3::Tarn3EncodedInstr::encode(speclm);
    // A failed encoding is kept as an invalid transform, which makes emission refuse before it
    // writes anything. The size overrides stay unset here; until the owner sets all three, no
    // sizes are patched.
    valid = encoded.has_value();
    speclmWord = encoded ? encoded->word : 0;
}

namespace {

using QuillForms::Ldimm2Form;
using QuillForms::RegisterAllocationForm;

// The copy at `to` of the 8-byte load-immediate at `from` with immediate `value`; every other bit
// stays as encoded.
void patchLoadImmediate(const unsigned char* from, unsigned char* to, uint32_t value)
{
    QuillCodec::patchField<Ldimm2Form::layout, Ldimm2Form::Imm>(from, to, value);
}

// A pair of load-immediates holding a 64-bit value: low word first, high word 8 bytes later.
void patchPair(const unsigned char* from, unsigned char* to, uint64_t value)
{
    patchLoadImmediate(from, to, static_cast<uint32_t>(value));
    patchLoadImmediate(from + 8, to + 8, static_cast<uint32_t>(value >> 32));
}

// The register-allocation unit at `from` with sizes 1 and 2 as the unit at `to`: interface count
// 2 * ceil(size2 / 8) in bits 33-43, both word counts ceil(size1 / 4).
void patchRegisterAllocation(const unsigned char* from, unsigned char* to, uint32_t size1, uint32_t size2)
{
    // Adding 28 to 4 * size2 and clearing the low five bits rounds up to whole groups of 8: size2
    // = 20 gives 108, then 96, then 6.
    const uint64_t interfaceCount = ((4 * uint64_t{size2} + 28) & 0xFFE0) >> 4;
    // A size1 of 10 gives 3 words.
    const uint64_t words = ((uint64_t{size1} + 3) / 4) & 0xFFFF;
    using W = RegisterAllocationWordLayout;
    SysRecord<W> word;
    word.set(W::interfaceCount, interfaceCount);
    word.set(W::wordCountA, words);
    word.set(W::wordCountB, words);
    QuillCodec::patchField<RegisterAllocationForm::layout, RegisterAllocationForm::Word>(from, to, recordWord64(word));
}

uint32_t driverWord(std::span<const uint64_t> table, uint32_t index)
{
    uint32_t word;
    // Argument 5 is read at byte 20, inside 64-bit entry 2. The index must already have been
    // checked against the table.
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(table.data()) + size_t{4} * index, sizeof word);
    return word;
}

}  // namespace

void eslPatchUscStateLoad(const ESLStateLoadEncoderGen2& p, unsigned char* destination, const EslUseTables& t,
                          const LdShdrTransformFields& transform, bool patchSizes)
{
    // Patches read the template's units, never the copy just written.
    const uint8_t* from = p.program().data();
    if (p.gatherBaseLoaded()) patchPair(from + p.gatherBaseOffset(), destination + p.gatherBaseOffset(), t.gatherAddress);
    // Without a table, the copy keeps the immediates of the template.
    if (t.userTable.data())
        for (const auto& e : p.userBufferPointers())
            patchPair(from + e.programOffset, destination + e.programOffset, t.userTable[e.bufferIndex] + e.addend);
    if (t.driverTable.data()) {
        for (const auto& e : p.driverBufferPointers())
            patchPair(from + e.programOffset, destination + e.programOffset, t.driverTable[e.bufferIndex] + e.addend);
        for (const auto& e : p.driverArgumentLoads())
            patchLoadImmediate(from + e.programOffset, destination + e.programOffset, driverWord(t.driverTable, e.argumentIndex));
    }

    // The long-header test guards the offset: in the 20-byte short header, a 10-byte unit at
    // offset 18 would run past the header's end.
    if (patchSizes && eslLongHeader(p) && transform.sizeOverride0 && transform.sizeOverride1 && transform.sizeOverride2) {
        const size_t at = eslRegisterAllocationOffset(p);
        patchRegisterAllocation(from + at, destination + at, *transform.sizeOverride1, *transform.sizeOverride2);
    }
}

void eslKeepRegisterAllocation(const unsigned char* from, uint32_t size1, uint32_t size2, EslKeptRegisterAllocation& kept)
{
    static_assert(RegisterAllocationForm::layout.kBytes == EslKeptRegisterAllocation::kBytes);
    // The unpatched bytes are kept as the key that later uses compare with their template, so a
    // different program or header causes a new patch. Nothing here locks, so threads must not
    // share one kept unit while emitting.
    std::memcpy(kept.from, from, EslKeptRegisterAllocation::kBytes);
    // As in a use: the unit copied with the program, then patched.
    std::memcpy(kept.patched, from, EslKeptRegisterAllocation::kBytes);
    patchRegisterAllocation(kept.from, kept.patched, size1, size2);
    kept.size1 = size1;
    kept.size2 = size2;
    kept.made = true;
}

}  // namespace Tarn
