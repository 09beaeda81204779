#include "programs/driver_program_variants.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/user_program_variants.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;

}  // namespace

BackgroundObjectProgramVariant::BackgroundObjectProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                               const ProgramBindingRemap& remap,
                                                               const BackgroundObjectProgramKey& key)
    : ProgramVariant(d, reply, {}, remap), isUberVariant(key.isUberKey()),
      esl(makeESLState(ProgramVariantType::BackgroundObject))
{
}

BackgroundObjectProgramVariant::~BackgroundObjectProgramVariant() = default;

EndOfTileProgramVariantBase::EndOfTileProgramVariantBase(Device& d, const TKCDeserializedReply& reply,
                                                         const ProgramBindingRemap& remap, uint32_t variantCode_,
                                                         const EndOfTileProgramKey&)
    : ProgramVariant(d, reply, {}, remap), variantCode(variantCode_)
{
}

EndOfTileProgramVariant::EndOfTileProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                 const ProgramBindingRemap& remap, const EndOfTileProgramKey& key)
    : EndOfTileProgramVariantBase(d, reply, remap, kVariantCode, key), isUberVariant(key.isUberKey()),
      esl(makeESLState(ProgramVariantType::EndOfTile))
{
}

EndOfTileProgramVariant::~EndOfTileProgramVariant() = default;

SWEndOfTileProgramVariant::SWEndOfTileProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                     const ProgramBindingRemap& remap, const EndOfTileProgramKey& key)
    : EndOfTileProgramVariantBase(d, reply, remap, kVariantCode, key)
{
}

SWEndOfTileProgramVariant::~SWEndOfTileProgramVariant()
{
    varyingTable.reset();
    esl.reset();
}

BlitFragmentProgramVariant::BlitFragmentProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                       const ProgramBindingRemap& remap, const BlitFragmentProgramKey&)
    : ProgramVariant(d, reply, {}, remap), esl(makeESLState(ProgramVariantType::BlitFragment))
{
}

BlitFragmentProgramVariant::~BlitFragmentProgramVariant() = default;

BlitVertexProgramVariant::BlitVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                   const ProgramBindingRemap& remap, const VsStateConfigGen3& config,
                                                   const BlitVertexProgramKey&)
    : ProgramVariant(d, reply, {}, remap), vertexState(config), esl(makeESLState(ProgramVariantType::BlitVertex))
{
}

BlitVertexProgramVariant::~BlitVertexProgramVariant() = default;

BlitComputeProgramVariant::BlitComputeProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                     const ProgramBindingRemap& remap)
    : ProgramVariant(d, reply, {}, remap)
{
}

BlitComputeProgramVariant::~BlitComputeProgramVariant() = default;

// The driver words each argument kind gathers belong to the blit compute program's own table; until it
// is given, the gatherer keeps the entries the core sized and is segmented here.
void BlitComputeProgramVariant::initCommon(Device&, const TKCDeserializedReply&, const ProgramBindingRemap&)
{
    gatherer.finalizeForOptimizedGather();
}

DriverVertexProgramVariant::DriverVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                       const ProgramBindingRemap& remap,
                                                       const VsStateConfigGen3& config, ProgramVariantType type)
    : ProgramVariant(d, reply, {}, remap), vertexState(config)
{
    driverBlock.allocate(d._heaps->generic(), kDriverBlockBytes);
    std::memset(driverBlock.allocation.cpuAddress, 0, kDriverBlockBytes);
    heapBytes += driverBlock.allocation.length;
    heapResources[2] = driverBlock.allocation.chunk;
    esl = makeESLState(type);
}

DriverVertexProgramVariant::~DriverVertexProgramVariant()
{
    // The heap block goes first, then the state-load state, then the sections.
    driverBlock.reset();
    esl.reset();
}

BlitVertexFastClearProgramVariant::BlitVertexFastClearProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                     const ProgramBindingRemap& remap,
                                                                     const VsStateConfigGen3& config)
    : DriverVertexProgramVariant(d, reply, remap, config, ProgramVariantType::BlitFastClearVertex)
{
}

TileDispatchVertexProgramVariant::TileDispatchVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                   const ProgramBindingRemap& remap,
                                                                   const VsStateConfigGen3& config)
    : DriverVertexProgramVariant(d, reply, remap, config, ProgramVariantType::TileDispatchVertex)
{
}

ClearVisibilityVertexProgramVariant::ClearVisibilityVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                         const ProgramBindingRemap& remap)
    : ProgramVariant(d, reply, {}, remap)
{
    // What the remap reserved of each group: the reply's resource masks.
    const TKCMetadataTable table = driverProgramTable(reply);
    for (unsigned g = 0; g < 3; ++g) reservedMasks[g][0] = table.u64(P::kResourceMaskFirst + g);
    reservedMask3[0] = table.u64(P::kResourceMaskFirst + 3);
    recomputeCombinedMasks();
}

ClearVisibilityVertexProgramVariant::~ClearVisibilityVertexProgramVariant()
{
    descriptorBlock.reset();
    esl.reset();
}

void ClearVisibilityVertexProgramVariant::recomputeCombinedMasks()
{
    auto any = [](const auto& words) {
        for (uint64_t w : words)
            if (w) return true;
        return false;
    };
    combinedMasks[0] = combinedMasks[1] = 0;
    for (unsigned g = 0; g < 3; ++g) {
        if (any(reservedMasks[g])) combinedMasks[0] |= 1u << g;
        if (any(driverMasks[g])) combinedMasks[1] |= 1u << g;
    }
    if (any(reservedMask3)) combinedMasks[0] |= 1u << 3;
    if (any(driverMask3)) combinedMasks[1] |= 1u << 3;
}

// ---- Driver vertex words

namespace {

// The seven vertex-state words: the shader-core register counts, the output word counts and the
// output flags. Bits 22-31 of word 2 and word 3 take the state-load program's address when an encoder
// emits the block.
struct VertexShaderWordsLayout {
    static constexpr size_t kSize = 28;
#define TARN_VERTEX_SHADER_WORDS_FIELDS(F)                                                                        \
    F(header, 0, 0, 32) F(secondRegisterCount, 5, 0, 12) F(firstRegisterCount, 8, 3, 18)                         \
    F(programAddressHigh, 8, 22, 10) F(programAddressLow, 12, 0, 32) F(outputWordsA, 16, 0, 8)                   \
    F(outputWordsTotal, 17, 0, 8) F(outputWordsB, 18, 0, 8) F(outputFlag, 20, 2, 1) F(blitOutputs, 20, 5, 1)     \
    F(vertexFlag6, 20, 6, 1) F(word6, 24, 0, 32)
    SYS_RECORD_FIELDS(TARN_VERTEX_SHADER_WORDS_FIELDS)
#undef TARN_VERTEX_SHADER_WORDS_FIELDS
    static constexpr uint32_t kHeader = 0x4000002E;
};

// The 64-bit output-select word: the low n bits of the output mask 0x7CFBFFFF (bits 18, 24, 25 and 31
// are clear in it and carry flags of the vertex state instead; bits 19, 20, 26 and 27 are replaced by
// flags unless flag 9 is set), and the two output word counts in the high half.
struct OutputSelectWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_OUTPUT_SELECT_WORD_FIELDS(F)                                                                         \
    F(outputMask0, 0, 0, 18) F(vertexFlag7, 2, 2, 1) F(outputMask19, 2, 3, 1) F(outputMask20, 2, 4, 1)            \
    F(outputMask21, 2, 5, 3) F(vertexFlags2to3, 3, 0, 2) F(outputMask26, 3, 2, 1) F(outputMask27, 3, 3, 1)        \
    F(outputMask28, 3, 4, 4) F(outputWordsA, 4, 0, 8) F(outputWordsB, 6, 0, 8)
    SYS_RECORD_FIELDS(TARN_OUTPUT_SELECT_WORD_FIELDS)
#undef TARN_OUTPUT_SELECT_WORD_FIELDS
    static constexpr uint32_t kOutputMask = 0x7CFBFFFFu;
};

// The 64-bit address word of the varying-words block: bits 32-39 of the address, the block's size in
// words, and bits 2-31 of the address.
struct VaryingWordsAddressLayout {
    static constexpr size_t kSize = 8;
#define TARN_VARYING_WORDS_ADDRESS_FIELDS(F) F(addressHigh, 0, 0, 8) F(sizeInWords, 1, 0, 8) F(addressLow, 4, 2, 30)
    SYS_RECORD_FIELDS(TARN_VARYING_WORDS_ADDRESS_FIELDS)
#undef TARN_VARYING_WORDS_ADDRESS_FIELDS
    static constexpr uint32_t kSizeInWords = 5;
};

// The varying-words block: header, the two varying words of the stage table's varying bytes, two
// amplify words.
struct VaryingWordsBlockLayout {
    static constexpr size_t kSize = 20;
#define TARN_VARYING_WORDS_BLOCK_FIELDS(F)                                                                        \
    F(header, 0, 0, 32) F(varying3, 4, 0, 8) F(varying4, 5, 0, 8) F(varying5, 6, 0, 8) F(varying7, 7, 0, 8)       \
    F(varying0, 8, 0, 8) F(varying1, 9, 0, 8) F(varying2, 10, 0, 8) F(varying6, 11, 0, 8) F(amplify0, 12, 0, 32)  \
    F(amplify1, 16, 0, 32)
    SYS_RECORD_FIELDS(TARN_VARYING_WORDS_BLOCK_FIELDS)
#undef TARN_VARYING_WORDS_BLOCK_FIELDS
};

uint32_t word32(std::span<const uint8_t> bytes, size_t at)
{
    return static_cast<uint32_t>(sysRecordGet(bytes, SysRecordField{"word", static_cast<uint32_t>(at), 0, 32}).value_or(0));
}

}  // namespace

// ---- Driver vertex words

void driverVertexShaderWords(const ESLStateLoadEncoderGen2& encoder, const VsStateConfigGen3& config, bool blitOutputs,
                             uint32_t (&w)[7])
{
    using L = VertexShaderWordsLayout;
    const auto& V = config.v;
    SysRecord<L> r;
    r.set(L::header, L::kHeader);
    r.set(L::secondRegisterCount, encoder.registerCounts[1] & L::secondRegisterCount.maxValue());
    r.set(L::firstRegisterCount, encoder.registerCounts[0] & L::firstRegisterCount.maxValue());
    r.set(L::outputWordsA, V[4] & 0xFF);
    r.set(L::outputWordsTotal, (V[4] + V[6] + (V[2] != 0 ? 1 : 0)) & 0xFF);
    r.set(L::outputWordsB, V[6] & 0xFF);
    r.set(L::outputFlag, V[3] & 1);
    r.set(L::blitOutputs, blitOutputs ? 1 : 0);
    r.set(L::vertexFlag6, (V[13] >> 6) & 1);
    for (size_t i = 0; i < 7; ++i) w[i] = word32(r.span(), 4 * i);
}

uint64_t driverOutputSelectWord(const VsStateConfigGen3& config)
{
    using L = OutputSelectWordLayout;
    const auto& V = config.v;
    auto bit = [&](unsigned n) -> uint64_t { return (V[13] >> n) & 1; };
    const uint32_t n = (V[5] & 0xFF) % 32;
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
    if (!bit(9)) {
        r.set(L::outputMask19, bit(0) | bit(1));
        r.set(L::outputMask20, bit(1));
        r.set(L::outputMask26, bit(4));
        r.set(L::outputMask27, bit(5));
    }
    r.set(L::outputWordsA, V[4] & 0xFF);
    r.set(L::outputWordsB, V[6] & 0xFF);
    return sysRecordGet(r.span(), SysRecordField{"word", 0, 0, 64}).value_or(0);
}

uint64_t varyingWordsAddressWord(uint64_t a)
{
    using L = VaryingWordsAddressLayout;
    SysRecord<L> r;
    r.set(L::addressHigh, (a >> 32) & 0xFF);
    r.set(L::sizeInWords, L::kSizeInWords);
    r.set(L::addressLow, (a >> 2) & L::addressLow.maxValue());
    return sysRecordGet(r.span(), SysRecordField{"word", 0, 0, 64}).value_or(0);
}

// ---- The state loader's two programs

namespace {

// Puts the variant's section resources and bytes into its state-load state.
void addSectionResources(ProgramVariantESLState& esl, const ProgramVariant& variant)
{
    esl.buildUniqueResourceMask();
    esl.resourceInfo = variant.eslResourceInfo;
    esl.totalBytes += variant.eslSize;
    for (const GantryKilnResource* r : variant.heapResources) esl.addResource(r);
    esl.buildUniqueResourceMask();
}

}  // namespace

PassthroughVertexProgramVariant::PassthroughVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                 const ProgramBindingRemap& remap,
                                                                 const VsStateConfigGen3& config)
    : ProgramVariant(d, reply, {}, remap), vertexState(config)
{
    esl = std::make_unique<ProgramVariantESLState>(ProgramVariantType::PassthroughVertex, *this);
    esl->finish();
    driverVertexShaderWords(esl->encoder, vertexState, false, vertexShaderWords);
    addSectionResources(*esl, *this);

    // Driver arguments: the first record alone, whatever its kind, takes entries 0 and 1 at its position.
    const TKCMetadataTable table = driverProgramTable(reply);
    if (table.vectorLength(P::kArguments, 4) > 0) {
        const uint64_t at = table.tableAt(P::kArguments, 0).u32(TKCMetadata::DriverArgument::kGathererIndex);
        if (at + 1 < gatherer.entries.size()) {
            gatherer.entries[at] = DriverArgumentOffset::make(0, 0);
            gatherer.entries[at + 1] = DriverArgumentOffset::make(0, 1);
        }
    }
    gatherer.finalizeForOptimizedGather();
    outputSelectWord = driverOutputSelectWord(vertexState);

    // The varying-words block, from the stage table of the link metadata.
    const TKCMetadataTable stage = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes())
                                       .table(TKCMetadata::LinkRoot::kStage);
    const TKCMetadataTable f = stage.table(TKCMetadata::Stage::kVaryings);
    using B = VaryingWordsBlockLayout;
    auto byte = [&](unsigned n) { return uint64_t{static_cast<uint8_t>(f.u32(n))}; };
    SysRecord<B> block;
    block.set(B::header, kVaryingWordsHeader);
    const SysRecordField* varying[8] = {&B::varying0, &B::varying1, &B::varying2, &B::varying3,
                                        &B::varying4, &B::varying5, &B::varying6, &B::varying7};
    for (unsigned i = 0; i < 8; ++i) block.set(*varying[i], byte(i));
    static_assert(B::kSize == kVaryingWordsBytes);
    varyingWords.allocate(d._heaps->icbCode(), kVaryingWordsBytes);
    if (varyingWords.allocation.cpuAddress) std::memcpy(varyingWords.allocation.cpuAddress, block.bytes, B::kSize);
    esl->addResource(varyingWords.allocation.chunk);
    varyingWordsAddress = varyingWordsAddressWord(varyingWords.allocation.gpuAddress);

    // The vertex outputs.
    const size_t outputs = stage.vectorLength(TKCMetadata::Stage::kOutputs, 4);
    outputRecords.resize(outputs);
    for (size_t i = 0; i < outputs; ++i) {
        const TKCMetadataTable o = stage.tableAt(TKCMetadata::Stage::kOutputs, i);
        VertexOutputRecord& r = outputRecords[i];
        r.present = o.u32(TKCMetadata::VertexOutput::kPresent) & 0xFF;
        r.first = o.u32(TKCMetadata::VertexOutput::kFirst);
        r.second = o.u32(TKCMetadata::VertexOutput::kSecond);
        r.kind = o.i8(TKCMetadata::VertexOutput::kKind);
    }
    esl->buildUniqueResourceMask();
}

PassthroughVertexProgramVariant::~PassthroughVertexProgramVariant()
{
    outputRecords.clear();
    varyingWords.reset();
    esl.reset();
}

DummyFeedbackFragmentProgramVariant::DummyFeedbackFragmentProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                         const ProgramBindingRemap& remap)
    : ProgramVariant(d, reply, {}, remap)
{
    esl = std::make_unique<ProgramVariantESLState>(ProgramVariantType::DummyFeedbackFragment, *this);
    const uint32_t feedback = driverProgramTable(reply).u32(P::kFeedbackBits) & 0xF;
    esl->finish();
    const uint32_t words[7] = {kFragmentShaderHeader, 0, 0, esl->encoder.registerCounts[1] & 0xFFF,
                               (esl->encoder.registerCounts[0] & 0x3FFFF) << 3, 0, feedback};
    std::memcpy(fragmentShaderWords, words, sizeof words);
    addSectionResources(*esl, *this);
    gatherer.finalizeForOptimizedGather();
    fragmentStateWord = kFragmentStateWord;
    fragmentControlWord = kFragmentControlWord;
}

DummyFeedbackFragmentProgramVariant::~DummyFeedbackFragmentProgramVariant()
{
    esl.reset();
}

}  // namespace Tarn
