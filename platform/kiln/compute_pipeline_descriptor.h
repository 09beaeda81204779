// A compute pipeline descriptor, as far as compiles read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/compiler.h"
#include "platform/kiln/data.h"
#include "platform/kiln/device.h"
#include "platform/kiln/dictionary.h"
#include "platform/kiln/error.h"
#include "platform/kiln/function.h"
#include "platform/kiln/linked_functions.h"
#include "platform/kiln/object.h"
#include "platform/kiln/pipeline_buffer_descriptor.h"
#include "platform/kiln/pipeline_library.h"
#include "platform/kiln/profile_control.h"
#include "platform/kiln/property.h"
#include "platform/kiln/texture_descriptor.h"

// Domain of descriptor validation errors.
inline constexpr const char* KLNPipelineDescriptorErrorDomain = "KLNPipelineDescriptorErrorDomain";

enum KLNTextureWriteRoundingMode : uint64_t {
    KLNTextureWriteRoundingModeDefault = 0,
    KLNTextureWriteRoundingModeNearestEven = 1,
    KLNTextureWriteRoundingModeTowardZero = 2,
};

class KLNComputePipelineDescriptor final : public KLNObject {
    KLN_PROPERTY(Ref<KLNDictionary>, driverCompilerOptions, setDriverCompilerOptions, nullptr)
    KLN_PROPERTY(Ref<KLNFunction>, computeFunction, setComputeFunction, nullptr)
    KLN_PROPERTY(std::string, label, setLabel, {})
    KLN_PROPERTY(bool, supportIndirectCommandBuffers, setSupportIndirectCommandBuffers, false)
    KLN_PROPERTY(uint32_t, maxTotalThreadsPerThreadgroup, setMaxTotalThreadsPerThreadgroup, 0)
    KLN_PROPERTY(bool, threadGroupSizeIsMultipleOfThreadExecutionWidth, setThreadGroupSizeIsMultipleOfThreadExecutionWidth, false)
    KLN_PROPERTY(Ref<KLNLinkedFunctions>, linkedFunctions, setLinkedFunctions, nullptr)
    KLN_PROPERTY(bool, supportAddingBinaryFunctions, setSupportAddingBinaryFunctions, false)
    KLN_PROPERTY(bool, needsCustomBorderColorSamplers, setNeedsCustomBorderColorSamplers, false)
    KLN_PROPERTY(KLNTextureWriteRoundingMode, textureWriteRoundingMode, setTextureWriteRoundingMode,
                 KLNTextureWriteRoundingModeDefault)
    KLN_PROPERTY(uint64_t, maxCallStackDepth, setMaxCallStackDepth, 1)
    KLN_PROPERTY(Ref<KLNPipelineLibrary>, pipelineLibrary, setPipelineLibrary, nullptr)
    KLN_PROPERTY(Ref<KLNProfileControl>, profileControl, setProfileControl, nullptr)
    // What compile requests carry: archives to look functions up in, the time limit, the private compiler
    // options, the framework's pipeline script and its stage-input data.
    KLN_PROPERTY(std::vector<Ref<KLNBinaryArchive>>, binaryArchives, setBinaryArchives, {})
    KLN_PROPERTY(uint64_t, compilerTimeoutInSeconds, setCompilerTimeoutInSeconds, 0)
    KLN_PROPERTY(Ref<KLNDictionary>, gpuCompilerSPIOptions, setGpuCompilerSPIOptions, nullptr)
    KLN_PROPERTY(Ref<KLNData>, pipelineScript, setPipelineScript, nullptr)
    KLN_PROPERTY(Ref<KLNData>, serializedComputeData, setSerializedComputeData, nullptr)
    // The pipeline's slot in the device's pipeline resource-index pool (0: any free one), the ray
    // traversal depth limit (0: none) and libraries to prefer when resolving imports.
    KLN_PROPERTY(uint64_t, resourceIndex, setResourceIndex, 0)
    KLN_PROPERTY(bool, forceResourceIndex, setForceResourceIndex, false)
    KLN_PROPERTY(KLNSize, requiredThreadsPerThreadgroup, setRequiredThreadsPerThreadgroup, {})
    KLN_PROPERTY(Ref<KLNData>, pluginData, setPluginData, nullptr)
    KLN_PROPERTY(uint64_t, maxAccelerationStructureTraversalDepth, setMaxAccelerationStructureTraversalDepth, 0)
    KLN_PROPERTY(std::vector<Ref<KLNDynamicLibrary>>, preloadedLibraries, setPreloadedLibraries, {})

public:
    // Threads per threadgroup no compute pipeline may exceed.
    static constexpr uint64_t kMaxTotalThreadsPerThreadgroupLimit = 1024;
    // False (with `*error` in KLNPipelineDescriptorErrorDomain, when given) when the descriptor cannot make a pipeline on
    // the device: no compute function, a function that is not a kernel, or a threadgroup size above the
    // limit.
    bool validateWithDevice_error(const KLNDevice* device, Ref<KLNError>* error) const;
    // A copy whose properties do not change when this descriptor's do (buffer options copied too).
    Ref<KLNComputePipelineDescriptor> copy() const;

    KLNPipelineBufferDescriptorArray* buffers() { return _buffers.get(); }
    const KLNPipelineBufferDescriptorArray* buffers() const { return _buffers.get(); }
    // New references (null when the descriptor has none).
    Ref<KLNData> newPipelineScript() const { return _pipelineScript; }
    Ref<KLNData> newSerializedComputeData() const { return _serializedComputeData; }

private:
    Ref<KLNPipelineBufferDescriptorArray> _buffers = makeRef<KLNPipelineBufferDescriptorArray>();
};
