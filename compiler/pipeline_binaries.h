// Copies of a pipeline's GPU code for profiling tools: one pipeline-state binary per stage variant,
// linked dynamic library and intersection pipeline. A binary holds the code's kept binary (see
// KLNPipelineBinaryData), its unique identifier and its debug identifier, the low 32 bits of the unique
// identifier (the value signposts and program address tables name the code by).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/kiln/data.h"
#include "platform/kiln/pipeline_state_binary.h"

namespace Tarn {

class DynamicLibrary;
class ProgramVariant;
namespace HAL300 {
class IntersectionPipelineSet;
}

uint32_t debugIdentifierOf(uint64_t uniqueId);
// The variant's kept binary (its retained reply image); null when it keeps none.
Ref<KLNData> shaderBinaryData(const ProgramVariant& variant);
Ref<_KLNPipelineStateBinary> pipelineStateBinaryOf(const ProgramVariant& variant);
Ref<_KLNPipelineStateBinary> pipelineStateBinaryOf(const DynamicLibrary& library);
// One binary per pipeline of every set, sets in order, pipelines in order (null sets skipped).
std::vector<Ref<_KLNPipelineStateBinary>> getIntersectionFunctionPipelineBinaries(
    const std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>& sets);

}  // namespace Tarn
