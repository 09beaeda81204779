/*
 * Constructs mesh program variants in two forms. The pipeline form takes its vertex state from a
 * configuration and makes state-load states; the analysis form needs only a reply, from which it
 * reads the vertex state and the varyings.
 */
#include "programs/variants/user_program_variants.h"

#include "programs/variants/program_bindings_list.h"
#include "programs/variants/segmented_argument_gatherer.h"

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;

// Copies both strings into the result, so the varyings do not depend on the reply's lifetime.
VertexProgramVaryings varyingsOf(const TKCDeserializedReply& reply)
{
    const TKCMetadataTable table = driverProgramTable(reply);
    return VertexProgramVaryings{std::string(table.string(P::kVaryingSemantics)), std::string(table.string(P::kVaryingTypes))};
}

}  // namespace

MeshProgramVariant::MeshProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                       const ProgramBindingRemap& remap, const void*, const VsStateConfigGen3& config,
                                       bool supportIndirectCommandBuffers, const void*)
    : ProgramVariant(d, reply, name_, remap), vertexState(config), esl(makeESLState(ProgramVariantType::Mesh, &reply, &remap))
{
    // Unlike the main state, this one is made from the stage type alone, without the reply or the
    // remap.
    if (supportIndirectCommandBuffers) executeIndirectESL = makeESLState(ProgramVariantType::Mesh);
}

// Sets the analysis flag and makes no state-load state here.
MeshProgramVariant::MeshProgramVariant(Device& d, const TKCDeserializedReply& reply)
    : ProgramVariant(d, reply, {}, ProgramBindingRemap(reply, 0, true)), vertexState(reply), analysis(true),
      varyings(varyingsOf(reply))
{
}

MeshProgramVariant::~MeshProgramVariant() = default;

}  // namespace Tarn
