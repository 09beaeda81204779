#include "programs/user_program_variants.h"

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

MeshProgramVariant::MeshProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                       const ProgramBindingRemap& remap, const void*, const VsStateConfigGen3& config,
                                       bool supportIndirectCommandBuffers, const void*)
    : ProgramVariant(d, reply, name_, remap), vertexState(config), esl(makeESLState(ProgramVariantType::Mesh))
{
    if (supportIndirectCommandBuffers) executeIndirectESL = makeESLState(ProgramVariantType::Mesh);
}

MeshProgramVariant::MeshProgramVariant(Device& d, const TKCDeserializedReply& reply)
    : ProgramVariant(d, reply, {}, ProgramBindingRemap(reply, 0, true)), vertexState(reply), analysis(true),
      varyings(varyingsOf(reply))
{
}

MeshProgramVariant::~MeshProgramVariant() = default;

ObjectProgramVariant::ObjectProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                           const ProgramBindingRemap& remap, const void*,
                                           bool supportIndirectCommandBuffers, bool passthrough_, const void*)
    : ProgramVariant(d, reply, name_, remap), passthrough(passthrough_), esl(makeESLState(ProgramVariantType::Object))
{
    if (supportIndirectCommandBuffers) executeIndirectESL = makeESLState(ProgramVariantType::Object);
}

ObjectProgramVariant::~ObjectProgramVariant() = default;

FragmentProgramVariant::FragmentProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                               const ProgramBindingRemap& remap, const FragmentProgramKey& key,
                                               const void*, const void*)
    : ProgramVariant(d, reply, name_, remap), esl(makeESLState(ProgramVariantType::Fragment))
{
    if (key.supportIndirectCommandBuffers) executeIndirectESL = makeESLState(ProgramVariantType::Fragment);
    const TKCMetadataTable table = driverProgramTable(reply);
    for (unsigned i = 0; i < 3; ++i) usageFlags[i] = table.flag(P::kFragmentUsageFirst + i);
    const VertexProgramVaryings inputs = varyingsOf(reply);
    varyings.varying_semantics = inputs.varying_semantics;
    varyings.varying_types = inputs.varying_types;
    usesPrimitiveId = driverProgramTable(reply).flag(P::kUsesPrimitiveId);
}

FragmentProgramVariant::~FragmentProgramVariant() = default;

}  // namespace Tarn
