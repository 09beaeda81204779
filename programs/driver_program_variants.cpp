/*
 * Turns compiler replies for three of the driver's own shaders into variants. Each constructor
 * lets the ProgramVariant base take the reply and remap, gathers bindings through an argument
 * table type, then makes the state-load program in esl. The order matters where shader words are
 * encoded, because they take their register counts from esl. The passthrough vertex and
 * dummy-feedback variants then write their driver arguments and settle the gather sizes. The
 * clear-visibility variant does neither, and records resource masks instead.
 */
#include "programs/driver_program_variants.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/variants/user_program_variants.h"
#include "programs/variants/vs_state_words.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;

}  // namespace

std::optional<DriverArgumentOffset> PassthroughVertexArgumentTable::bufferEntry(const DriverTableBinding&)
{
    // The binding is ignored, so two different buffer bindings both resolve to this one word.
    return DriverArgumentOffset::make(1, 0);
}

DriverTableEntries PassthroughVertexArgumentTable::driverArgumentEntries(const DriverArgumentRecord&)
{
    // The record is not examined here; the limit to the first one comes from kFirstRecordOnly in
    // the table's declaration.
    return DriverTableEntries::run(0, 0, 2);
}

std::optional<DriverArgumentOffset> ClearVisibilityArgumentTable::bufferEntry(const DriverTableBinding&)
{
    return DriverArgumentOffset::make(0, 0);
}

DriverTableEntries ClearVisibilityArgumentTable::driverArgumentEntries(const DriverArgumentRecord& record)
{
    // hasKind is tested first so that a record without a kind is never matched by its kind field.
    // A record of kind 21 yields no entries, one of kind 22 the two-word run below.
    if (!record.hasKind || record.kind != kCounterKind) return {};
    return DriverTableEntries::run(0, 0, 2);
}

ClearVisibilityVertexProgramVariant::ClearVisibilityVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                         const ProgramBindingRemap& remap)
    : ProgramVariant(d, reply, {}, remap)
{
    buildDriverTableGathers<ClearVisibilityArgumentTable>(*this, reply, remap);
    label.clear();
    esl = makeDriverESLState(ProgramVariantType::ClearVisibilityVertex, reply, remap);
    // What the remap reserved of each group: the reply's resource masks.
    const TKCMetadataTable table = driverProgramTable(reply);
    // Only the low 64 bits of each group come from the reply; the second word keeps its zero from
    // the member initializer, as do words 1 to 7 of the fourth group.
    for (unsigned g = 0; g < 3; ++g) reservedMasks[g][0] = table.u64(P::kResourceMaskFirst + g);
    reservedMask3[0] = table.u64(P::kResourceMaskFirst + 3);
    recomputeCombinedMasks();
}

ClearVisibilityVertexProgramVariant::~ClearVisibilityVertexProgramVariant()
{
    descriptorBlock.reset();
    esl.reset();
}

// Bit g of a combined mask is set when any word of group g is non-zero; index 0 covers the
// reserved masks and index 1 the driver masks. With only reservedMasks[2][0] = 5 and
// reservedMask3[0] = 1, combinedMasks[0] is 4 | 8 = 12. Nothing updates these by itself, so call
// it again after changing a group mask.
void ClearVisibilityVertexProgramVariant::recomputeCombinedMasks()
{
    auto any = [](const auto& words) {
        for (uint64_t w : words)
            if (w) return true;
        return false;
    };
    // The loop only sets bits, so without this reset a group whose masks went back to zero would
    // stay marked.
    combinedMasks[0] = combinedMasks[1] = 0;
    for (unsigned g = 0; g < 3; ++g) {
        if (any(reservedMasks[g])) combinedMasks[0] |= 1u << g;
        if (any(driverMasks[g])) combinedMasks[1] |= 1u << g;
    }
    if (any(reservedMask3)) combinedMasks[0] |= 1u << 3;
    if (any(driverMask3)) combinedMasks[1] |= 1u << 3;
}

// ---- The state loader's two programs

PassthroughVertexProgramVariant::PassthroughVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                 const ProgramBindingRemap& remap,
                                                                 const VsStateConfigGen3& config)
    : ProgramVariant(d, reply, {}, remap), vertexState(config)
{
    buildDriverTableGathers<PassthroughVertexArgumentTable>(*this, reply, remap);
    label.clear();
    esl = makeDriverESLState(ProgramVariantType::PassthroughVertex, reply, remap);
    {
        // Needs esl, whose register counts go into the words, and vertexState, which the
        // initializer list has already copied from the config.
        const auto words = vertexShaderStateRecord(esl->encoder.registerCounts[0], esl->encoder.registerCounts[1], vertexState, 0);
        std::copy(words.begin(), words.end(), vertexShaderWords);
    }
    writeDriverArgumentEntries<PassthroughVertexArgumentTable>(*this, reply);
    finalizeGatherSizes(remap);
    outputSelectWord = vsStateWord(vertexState);

    // The varying-words block, from the stage table of the link metadata.
    const TKCMetadataTable stage = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes())
                                       .table(TKCMetadata::LinkRoot::kStage);
    const std::array<uint32_t, 5> block = vsStateRecord(vertexSubTableCounts(stage.table(TKCMetadata::Stage::kVaryings)), {});
    static_assert(kVsStateRecordBytes == kVaryingWordsBytes);
    varyingWords.allocate(d._heaps->icbCode(), kVaryingWordsBytes);
    if (varyingWords.allocation.cpuAddress) std::memcpy(varyingWords.allocation.cpuAddress, block.data(), kVsStateRecordBytes);
    // The block's chunk must be entered in esl before buildUniqueResourceMask runs at the end of
    // this constructor.
    esl->resources[1] = varyingWords.allocation.chunk;
    varyingWordsAddress = vsStatePointer(varyingWords.allocation.gpuAddress);

    outputRecords = readVertexOutputRecords(stage);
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
    // Shares the clear-visibility table, so here too only records of kind 22 gather driver
    // arguments.
    buildDriverTableGathers<ClearVisibilityArgumentTable>(*this, reply, remap);
    label.clear();
    esl = makeDriverESLState(ProgramVariantType::DummyFeedbackFragment, reply, remap);
    SysRecord<FragmentStateRecordLayout> words;
    writeDriverFragmentStateWords(words.bytes, esl->encoder.registerCounts, driverProgramTable(reply).u32(P::kFeedbackBits));
    // The copy is sized by the destination, seven 32-bit words or 28 bytes; a layout of another
    // size would be cut short or read past its end.
    static_assert(sizeof fragmentShaderWords == FragmentStateRecordLayout::kSize);
    std::memcpy(fragmentShaderWords, words.bytes, sizeof fragmentShaderWords);
    writeDriverArgumentEntries<ClearVisibilityArgumentTable>(*this, reply);
    finalizeGatherSizes(remap);
    fragmentStateWord = kFragmentStateWord;
    fragmentControlWord = kFragmentControlWord;
}

DummyFeedbackFragmentProgramVariant::~DummyFeedbackFragmentProgramVariant()
{
    esl.reset();
}

}  // namespace Tarn
