#include "programs/variants/user_program_variants.h"

#include "programs/variants/program_bindings_list.h"
#include "programs/variants/segmented_argument_gatherer.h"

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;

VertexProgramVaryings varyingsOf(const TKCDeserializedReply& reply)
{
    const TKCMetadataTable table = driverProgramTable(reply);
    return VertexProgramVaryings{std::string(table.string(P::kVaryingSemantics)), std::string(table.string(P::kVaryingTypes))};
}

// A fragment iteration list: five u32 words per input (kind, selector, components, location, slot offset).
std::vector<FragmentShaderIteration> iterationsOf(const TKCMetadataTable& table, bool first)
{
    const unsigned field = first ? StageProgramField::kFragmentIterationsFirst : StageProgramField::kFragmentIterationsSecond;
    std::vector<FragmentShaderIteration> list(table.vectorLength(field, 4) / 5);
    for (size_t i = 0; i < list.size(); ++i) {
        FragmentShaderIteration& it = list[i];
        // The kind is a signed byte widened: a negative kind is beyond every known kind and skipped.
        it.kind = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(table.u32At(field, 5 * i))));
        it.selector = table.u32At(field, 5 * i + 1);
        it.components = table.u32At(field, 5 * i + 2);
        it.location = table.u32At(field, 5 * i + 3);
        it.slotOffset = table.u32At(field, 5 * i + 4);
    }
    return list;
}

std::vector<uint32_t> outputOrderOf(const TKCMetadataTable& table)
{
    std::vector<uint32_t> order(table.vectorLength(StageProgramField::kVaryingOutputOrder, 4));
    for (size_t i = 0; i < order.size(); ++i) order[i] = table.u32At(StageProgramField::kVaryingOutputOrder, i);
    return order;
}

// The vertex outputs the reply lists for the fragment inputs (stage table of the link metadata).
std::vector<VertexShaderOutput> vertexOutputsOf(const TKCDeserializedReply& reply)
{
    namespace VO = TKCMetadata::VertexOutput;
    const TKCMetadataTable stage = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes())
                                       .table(TKCMetadata::LinkRoot::kStage);
    std::vector<VertexShaderOutput> outputs(stage.vectorLength(TKCMetadata::Stage::kOutputs, 4));
    for (size_t i = 0; i < outputs.size(); ++i) {
        const TKCMetadataTable o = stage.tableAt(TKCMetadata::Stage::kOutputs, i);
        outputs[i] = {static_cast<uint8_t>(o.flag(VO::kPresent) ? 1 : 0), o.u32(VO::kSecond),
                      static_cast<uint8_t>(o.i8(VO::kKind)), std::string(o.string(VO::kName))};
    }
    return outputs;
}

}  // namespace

FragmentVaryingInputs readFragmentVaryingInputs(const TKCDeserializedReply& reply)
{
    const TKCMetadataTable table = driverProgramTable(reply);
    return {iterationsOf(table, true), iterationsOf(table, false), outputOrderOf(table), vertexOutputsOf(reply)};
}

FragmentProgramVariant::FragmentProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                               const ProgramBindingRemap& remap, const FragmentProgramKey& key,
                                               const void*, const void*)
    : ProgramVariant(d, reply, name_, remap), esl(makeESLState(ProgramVariantType::Fragment, &reply, &remap))
{
    if (key.supportIndirectCommandBuffers) executeIndirectESL = makeESLState(ProgramVariantType::Fragment);
    const TKCMetadataTable table = driverProgramTable(reply);
    for (unsigned i = 0; i < 3; ++i) usageFlags[i] = table.flag(P::kFragmentUsageFirst + i);
    const VertexProgramVaryings inputs = varyingsOf(reply);
    varyings.varying_semantics = inputs.varying_semantics;
    varyings.varying_types = inputs.varying_types;
    usesPrimitiveId = driverProgramTable(reply).flag(P::kUsesPrimitiveId);

    const FragmentVaryingInputs fragmentInputs = readFragmentVaryingInputs(reply);
    varyingTable = std::make_unique<ProgramVaryingTable>(d, key.supportIndirectCommandBuffers, fragmentInputs.first,
                                                         fragmentInputs.second, fragmentInputs.outputOrder,
                                                         fragmentInputs.outputs);
    heapBytes += varyingTable->buffer.allocation.length;
    if (const GantryKilnResource* resource = varyingTable->resource()) {
        esl->addResource(resource);
        esl->buildUniqueResourceMask();
    }
}

FragmentProgramVariant::~FragmentProgramVariant() = default;

}  // namespace Tarn
