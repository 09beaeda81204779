#include "compiler/pipeline_binaries.h"

#include "compiler/pipeline_link_steps.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/variants/program_variant.h"

namespace Tarn {

uint32_t debugIdentifierOf(uint64_t uniqueId)
{
    return static_cast<uint32_t>(uniqueId);
}

// Variants keep no compiled image of their own beside the retained reply.
Ref<KLNData> shaderBinaryData(const ProgramVariant& variant)
{
    return KLNPipelineBinaryData(variant.retained_reply, nullptr, 0);
}

Ref<_KLNPipelineStateBinary> pipelineStateBinaryOf(const ProgramVariant& variant)
{
    const Ref<KLNData> data = shaderBinaryData(variant);
    return _KLNPipelineStateBinary::initWithBinary_uniqueIdentifier_debugIdentifier(data.get(), variant.uniqueId,
                                                                                   debugIdentifierOf(variant.uniqueId));
}

Ref<_KLNPipelineStateBinary> pipelineStateBinaryOf(const DynamicLibrary& library)
{
    const Ref<KLNData> data = KLNPipelineBinaryData(library.image, nullptr, 0);
    return _KLNPipelineStateBinary::initWithBinary_uniqueIdentifier_debugIdentifier(data.get(), library.uniqueId,
                                                                                   debugIdentifierOf(library.uniqueId));
}

std::vector<Ref<_KLNPipelineStateBinary>> getIntersectionFunctionPipelineBinaries(
    const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>& sets)
{
    std::vector<Ref<_KLNPipelineStateBinary>> binaries;
    for (const auto& set : sets) {
        if (!set) continue;
        for (const IntersectionPipeline& pipeline : set->pipelines)
            if (pipeline.variant) binaries.push_back(pipelineStateBinaryOf(*pipeline.variant));
    }
    return binaries;
}

std::vector<Ref<_KLNPipelineStateBinary>> PipelineLinkSteps::DylibResources::getPipelineBinaries() const
{
    std::vector<Ref<_KLNPipelineStateBinary>> binaries;
    binaries.reserve(dylibs.size());
    for (const auto& library : dylibs)
        if (library) binaries.push_back(pipelineStateBinaryOf(*library));
    return binaries;
}

}  // namespace Tarn
