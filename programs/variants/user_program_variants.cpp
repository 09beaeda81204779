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

}  // namespace

VertexProgramVaryings replyVertexVaryings(const TKCDeserializedReply& reply)
{
    return varyingsOf(reply);
}

VertexProgramVariant::VertexProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                           const ProgramBindingRemap& remap, const void*,
                                           const VsStateConfigGen3& config, bool supportIndirectCommandBuffers,
                                           const void*, bool)
    : ProgramVariant(d, reply, name_, remap), vertexState(config)
{
    if (supportIndirectCommandBuffers) executeIndirectESL = makeESLState(ProgramVariantType::Vertex);
    namespace VO = TKCMetadata::VertexOutput;
    const TKCMetadataTable stage = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes())
                                       .table(TKCMetadata::LinkRoot::kStage);
    patchFragmentVaryingTable = stage.flag(TKCMetadata::Stage::kPatchFragmentVaryings);
    const size_t outputs = stage.vectorLength(TKCMetadata::Stage::kOutputs, 4);
    for (size_t i = 0; i < outputs; ++i) {
        const TKCMetadataTable o = stage.tableAt(TKCMetadata::Stage::kOutputs, i);
        if (o.has(VO::kName)) varyingLocations.try_emplace(std::string(o.string(VO::kName)), o.u32(VO::kSecond));
    }
}

VertexProgramVariant::VertexProgramVariant(Device& d, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                           std::unique_ptr<MeshProgramVariant> mesh)
    : ProgramVariant(d, reply, {}, remap), meshVariant(std::move(mesh))
{
}

VertexProgramVariant::~VertexProgramVariant() = default;

void VertexProgramVariant::finalize()
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    if (finalized) return;
    finalizeStageGather<VertexDriverArgumentTable>(*this, ThreadgroupBindingRule::Vertex, placeNoDriverValues,
                                                   [this] { esl = makeESLState(ProgramVariantType::Vertex); });
    finalized = true;
}

MeshProgramVariant::MeshProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                       const ProgramBindingRemap& remap, const void*, const VsStateConfigGen3& config,
                                       bool supportIndirectCommandBuffers, const void*)
    : ProgramVariant(d, reply, name_, remap), vertexState(config), esl(makeESLState(ProgramVariantType::Mesh, &reply, &remap))
{
    if (supportIndirectCommandBuffers) executeIndirectESL = makeESLState(ProgramVariantType::Mesh);
}

MeshProgramVariant::MeshProgramVariant(Device& d, const TKCDeserializedReply& reply)
    : ProgramVariant(d, reply, {}, ProgramBindingRemap(reply, 0, true)), vertexState(reply), analysis(true),
      varyings(varyingsOf(reply))
{
}

MeshProgramVariant::~MeshProgramVariant() = default;

}  // namespace Tarn
