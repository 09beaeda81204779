// The two driver programs of indirect command buffers executed in a render pass: the VDM patch-up
// program and the range-execution program. Each is a vertex program wrapped in a standalone render
// pipeline with rasterization off, compiled once per device and API generation.
#pragma once

#include <cstdint>

namespace Tarn {

class Device;
class RenderPipeline;

enum class RenderIndirectExecutionProgram : unsigned { PatchUp = 0, RangeExecution = 1 };

// The pipeline of `program` for the classic (generation 0) or newer (generation 1) encoders: compiled
// synchronously on the first call and kept by the device. A failed compile stops the process with the
// error's name, the compiler's message and the key. Null for a device without a compiler.
const RenderPipeline* renderIndirectExecutionPipeline(Device& device, unsigned generation,
                                                      RenderIndirectExecutionProgram program);

// Raises the device's vertex and geometry indirect spill sizing to the patch-up pipeline's eight vertex
// spill counts (counts 0-6 to parameters 0-6, count 8 to parameter 7; never lowered) and marks both
// sizings as vertex-kind work (kind word 1).
void raiseIndirectSpillForPatchUp(Device& device, const RenderPipeline& patchUp);

}  // namespace Tarn
