// The pipeline and intersection-function compile roads the device's factories forward to. The shader
// factories install the roads they build; a request for a road nobody installed fails like a compile
// that cannot start: no pipeline and an error in the driver's domain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/kiln/error.h"
#include "platform/kiln/object.h"

class KLNBinaryArchive;
class KLN4CompilerTask;
class KLNComputePipelineDescriptor;
class KLNFunction;
class KLNFunctionDescriptor;
class KLNMeshRenderPipelineDescriptor;
class KLNRenderPipelineDescriptor;
class KLNTileRenderPipelineDescriptor;
class TarnSorrelFamilyDevice;

namespace Tarn {

// Error code and text of a request whose compile road is not installed.
inline constexpr int64_t kCompileRoadMissingCode = 5;
inline constexpr const char* kCompileRoadMissingMessage = "This kind of pipeline cannot be compiled by this device";

struct DeviceCompileRoads {
    // Called once with (pipeline, reflection, error); every argument may be null.
    using PipelineCompletion = std::function<void(KLNObject*, KLNObject*, KLNError*)>;
    // Arguments in order: descriptor, device, binary archive, options, reflection out-parameter, error
    // out-parameter, compiler task, completion. Without a completion the result is the new pipeline
    // (owned by the caller) or null with the error set; with one, the result is not used.
    template <class Descriptor>
    using PipelineRoad = std::function<Ref<KLNObject>(const Descriptor*, TarnSorrelFamilyDevice*, KLNBinaryArchive*,
                                                      uint64_t, Ref<KLNObject>*, Ref<KLNError>*, KLN4CompilerTask*,
                                                      PipelineCompletion)>;
    // Builds the variant set of an intersection function: (descriptor, function, device, archive, error).
    using IntersectionFnSetRoad = std::function<void(const KLNFunctionDescriptor*, KLNFunction*, TarnSorrelFamilyDevice*,
                                                     KLNBinaryArchive*, Ref<KLNError>*)>;
    // Called once with the compiler error code (0 for success) and the compiler's message.
    using IntersectionCompletion = std::function<void(uint64_t, const std::optional<std::string>&)>;
    // Creates the binary-linked variants of an intersection function: (descriptor, function, device,
    // archive, asynchronous, compiler task, completion).
    using LinkedIntersectionRoad =
        std::function<void(const KLNFunctionDescriptor*, KLNFunction*, TarnSorrelFamilyDevice*, KLNBinaryArchive*, bool,
                           KLN4CompilerTask*, IntersectionCompletion)>;

    PipelineRoad<KLNRenderPipelineDescriptor> renderPipeline;
    PipelineRoad<KLNMeshRenderPipelineDescriptor> meshRenderPipeline;
    PipelineRoad<KLNTileRenderPipelineDescriptor> tileRenderPipeline;
    PipelineRoad<KLNComputePipelineDescriptor> computePipeline;
    IntersectionFnSetRoad intersectionFnSet;
    LinkedIntersectionRoad binaryLinkedIntersectionProgramVariants;
};

}  // namespace Tarn
