// Descriptor of a tile render pipeline: the tile function, the colour formats of the tile memory it runs
// on, its threadgroup settings and tile buffers, and what its compile request carries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kiln/compiler.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/data.h"
#include "platform/kiln/descriptor_array.h"
#include "platform/kiln/dictionary.h"
#include "platform/kiln/dynamic_library.h"
#include "platform/kiln/error.h"
#include "platform/kiln/function.h"
#include "platform/kiln/linked_functions.h"
#include "platform/kiln/object.h"
#include "platform/kiln/pipeline_buffer_descriptor.h"
#include "platform/kiln/pixel_format.h"
#include "platform/kiln/profile_control.h"
#include "platform/kiln/property.h"
#include "platform/kiln/texture_descriptor.h"

class KLNDevice;

class KLNTileRenderPipelineColorAttachmentDescriptor final : public KLNObject {
    KLN_PROPERTY(KLNPixelFormat, pixelFormat, setPixelFormat, KLNPixelFormatInvalid)
};

using KLNTileRenderPipelineColorAttachmentDescriptorArray =
    KLNDescriptorArray<KLNTileRenderPipelineColorAttachmentDescriptor>;

class KLNTileRenderPipelineDescriptor final : public KLNObject {
    KLN_PROPERTY(std::string, label, setLabel, {})
    // Framework validation (stand-in): a non-empty failure text makes it fail with that description.
    KLN_PROPERTY(std::string, validationFailure, setValidationFailure, {})
    KLN_PROPERTY(Ref<KLNFunction>, tileFunction, setTileFunction, nullptr)
    KLN_PROPERTY(uint64_t, sampleCount, setSampleCount, 1)
    // The sample counts as the framework keeps them privately (0: take `sampleCount`).
    KLN_PROPERTY(uint64_t, rasterSampleCount, setRasterSampleCount, 0)
    KLN_PROPERTY(uint64_t, colorSampleCount, setColorSampleCount, 0)
    KLN_PROPERTY(bool, threadgroupSizeMatchesTileSize, setThreadgroupSizeMatchesTileSize, false)
    KLN_PROPERTY(uint64_t, maxTotalThreadsPerThreadgroup, setMaxTotalThreadsPerThreadgroup, 0)
    KLN_PROPERTY(KLNSize, requiredThreadsPerThreadgroup, setRequiredThreadsPerThreadgroup, {})
    KLN_PROPERTY(Ref<KLNData>, pluginData, setPluginData, nullptr)
    KLN_PROPERTY(KLNTextureWriteRoundingMode, textureWriteRoundingMode, setTextureWriteRoundingMode,
                 KLNTextureWriteRoundingModeDefault)
    KLN_PROPERTY(Ref<KLNLinkedFunctions>, linkedFunctions, setLinkedFunctions, nullptr)
    KLN_PROPERTY(bool, supportAddingBinaryFunctions, setSupportAddingBinaryFunctions, false)
    KLN_PROPERTY(uint64_t, maxCallStackDepth, setMaxCallStackDepth, 1)
    KLN_PROPERTY(uint64_t, maxAccelerationStructureTraversalDepth, setMaxAccelerationStructureTraversalDepth, 0)
    KLN_PROPERTY(std::vector<Ref<KLNDynamicLibrary>>, preloadedLibraries, setPreloadedLibraries, {})
    KLN_PROPERTY(Ref<KLNProfileControl>, profileControl, setProfileControl, nullptr)
    KLN_PROPERTY(std::vector<Ref<KLNBinaryArchive>>, binaryArchives, setBinaryArchives, {})
    KLN_PROPERTY(Ref<KLNDictionary>, gpuCompilerSPIOptions, setGpuCompilerSPIOptions, nullptr)
    KLN_PROPERTY(Ref<KLNData>, pipelineScript, setPipelineScript, nullptr)
    // The framework's serialized tile data (what `newSerializedTileDataWithFlags_options_error` returns).
    KLN_PROPERTY(Ref<KLNData>, serializedTileData, setSerializedTileData, nullptr)

public:
    bool validateWithDevice_error(const KLNDevice* device, Ref<KLNError>* error) const;
    KLNTileRenderPipelineColorAttachmentDescriptorArray* colorAttachments() { return _colorAttachments.get(); }
    const KLNTileRenderPipelineColorAttachmentDescriptorArray* colorAttachments() const { return _colorAttachments.get(); }
    KLNPipelineBufferDescriptorArray* tileBuffers() { return _tileBuffers.get(); }
    const KLNPipelineBufferDescriptorArray* tileBuffers() const { return _tileBuffers.get(); }
    // New references (null when the descriptor has none).
    Ref<KLNData> newPipelineScript() const { return _pipelineScript; }
    Ref<KLNData> newSerializedTileDataWithFlags_options_error(uint64_t, uint64_t, Ref<KLNError>*) const
    {
        return _serializedTileData;
    }

private:
    Ref<KLNTileRenderPipelineColorAttachmentDescriptorArray> _colorAttachments =
        makeRef<KLNTileRenderPipelineColorAttachmentDescriptorArray>();
    Ref<KLNPipelineBufferDescriptorArray> _tileBuffers = makeRef<KLNPipelineBufferDescriptorArray>();
};
