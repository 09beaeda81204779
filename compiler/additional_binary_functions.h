// Binary functions added to an existing pipeline: a derived pipeline takes its parent's intersection
// pipeline sets (shared sets shared, the others copied), one new set per added intersection function,
// and a function handle per added function. Compute and render pipelines share this step.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "compiler/function_handle_builder.h"
#include "compiler/pipeline_link_steps.h"

namespace Tarn {

class Device;

// Pipelines of one compute function share its variant: linking patches the variant's placed code and
// finalising builds its state-load program, so both run one pipeline at a time.
std::mutex& variantLinkLock();
// Sets the device's indirect-command-buffer flags of a compute pipeline's link results.
void setComputeIndirectCommandBufferFlags(Device& device, bool usesDPG, uint32_t payloadVariants);
// Whether some compute pipeline of the device made for indirect command buffers uses device-side dispatch.
bool computeIndirectCommandBuffersUseDPG(const Device& device);

inline constexpr const char* kDescendantSetsNotEmptyMessage = "Expected null intersectionPipelineSets for Descendant PSO.";

// Fills `outSets` (which must be empty) and adds the added functions' handles to `handles`.
// `resourceIndices` (may be null) has one entry per function: the low 32 bits of an intersection
// function's entry are the resource index of its new set. False when `outSets` is not empty (with
// `message`), or when an added function other than an intersection function is not backed by a driver
// dynamic library or its library does not export its name. The caller keeps every added library placed
// (one use in its library list) before the call and for as long as the handles live.
// Places the driver dynamic library of every added function that is not an intersection function into
// `libraries` (one use each, before the merge reads addresses in them). False when one has none.
bool placeAddedFunctionLibraries(PipelineLinkSteps::DylibResources& libraries,
                                 const std::vector<Ref<KLNFunction>>& functions);

bool mergeAndInsertAdditionalBinaryLinkedFunctions(TarnSorrelFamilyDevice* device,
                                                   const std::vector<Ref<KLNFunction>>& functions,
                                                   const uint64_t* resourceIndices, FunctionHandleMap& handles,
                                                   IntersectionPipelineSets& outSets,
                                                   const IntersectionPipelineSets& parentSets,
                                                   uint32_t maxCallStackDepth, std::string& message);

}  // namespace Tarn
