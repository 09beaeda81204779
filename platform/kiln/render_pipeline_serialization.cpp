// Stand-ins for the framework's render, mesh and tile descriptor validation and the serialised stage
// descriptions the driver puts into its stage program keys.
#include <string>

#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"

namespace {

constexpr const char* kPipelineErrorDomain = "KLNRenderPipelineErrorDomain";

Ref<KLNError> pipelineError(const std::string& description)
{
    return KLNError::errorWithDomain_code_description(kPipelineErrorDomain, 1, description);
}

void appendWord(std::string& bytes, uint64_t word)
{
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(word >> (8 * i)));
}

}  // namespace

bool KLNRenderPipelineDescriptorCommon::validateCommon(Ref<KLNError>* error) const
{
    if (validationFailure().empty()) return true;
    if (error) *error = pipelineError(validationFailure());
    return false;
}

// The description: a stage tag, the flags, the options and the function's name.
Ref<KLNData> KLNRenderPipelineDescriptorCommon::serializeStage(KLNSerializedStage stage, const KLNFunction* function,
                                                               uint64_t flags, uint64_t options,
                                                               Ref<KLNError>* error) const
{
    _serializationFlags[stage] = flags;
    if (failingSerializations() & (1u << stage)) {
        if (error) *error = pipelineError("Failed to serialize pipeline stage " + std::to_string(stage));
        return nullptr;
    }
    std::string bytes(1, static_cast<char>(stage));
    appendWord(bytes, flags);
    appendWord(bytes, options);
    if (function) bytes += function->name();
    return KLNData::dataWithBytes(bytes.data(), bytes.size());
}

Ref<KLNData> KLNRenderPipelineDescriptorCommon::newSerializedMeshDataWithFlags_options_error(uint64_t flags,
                                                                                            uint64_t options,
                                                                                            Ref<KLNError>* error) const
{
    return serializeStage(KLNSerializedMesh, meshFunction().get(), flags, options, error);
}

Ref<KLNData> KLNRenderPipelineDescriptorCommon::newSerializedObjectDataWithFlags_options_error(uint64_t flags,
                                                                                              uint64_t options,
                                                                                              Ref<KLNError>* error) const
{
    return serializeStage(KLNSerializedObject, objectFunction().get(), flags, options, error);
}

Ref<KLNData> KLNRenderPipelineDescriptorCommon::newSerializedFragmentDataWithFlags_options_error(uint64_t flags,
                                                                                                uint64_t options,
                                                                                                Ref<KLNError>* error) const
{
    if (!fragmentFunction()) {
        _serializationFlags[KLNSerializedFragment] = flags;
        return nullptr;
    }
    return serializeStage(KLNSerializedFragment, fragmentFunction().get(), flags, options, error);
}

Ref<KLNData> KLNRenderPipelineDescriptor::newSerializedVertexDataWithFlags_options_error(uint64_t flags,
                                                                                        uint64_t options,
                                                                                        Ref<KLNError>* error) const
{
    return serializeStage(KLNSerializedVertex, vertexFunction().get(), flags, options, error);
}

bool KLNRenderPipelineDescriptor::validateWithDevice_error(const KLNDevice*, Ref<KLNError>* error) const
{
    if (!vertexFunction() && !meshFunction()) {
        if (error) *error = pipelineError("No vertex function provided");
        return false;
    }
    return validateCommon(error);
}

bool KLNMeshRenderPipelineDescriptor::validateWithDevice_error(const KLNDevice*, Ref<KLNError>* error) const
{
    return validateCommon(error);
}

bool KLNTileRenderPipelineDescriptor::validateWithDevice_error(const KLNDevice*, Ref<KLNError>* error) const
{
    if (validationFailure().empty()) return true;
    if (error) *error = pipelineError(validationFailure());
    return false;
}
