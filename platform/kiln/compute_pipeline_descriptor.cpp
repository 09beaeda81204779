/*
 * Checks a compute pipeline descriptor before use and duplicates one so that later edits to either
 * leave the other's settings alone. Validation stops at the first broken rule and reports just
 * that one, while the duplicate is built without being validated.
 */
#include "platform/kiln/compute_pipeline_descriptor.h"

#include <cstdio>

bool KLNComputePipelineDescriptor::validateWithDevice_error(const KLNDevice*, Ref<KLNError>* error) const
{
    const KLNFunction* function = _computeFunction.get();
    // This test must come first, since the next one dereferences the function.
    if (!function) {
        KLNSetError(error, KLNPipelineDescriptorErrorDomain, 1, "computeFunction must not be nil.");
        return false;
    }
    // Every rejection here carries code 1, so callers can tell the causes apart only by the
    // message.
    if (function->functionType() != KLNFunctionTypeKernel) {
        KLNSetError(error, KLNPipelineDescriptorErrorDomain, 1,
                    "function " + function->name() + " is not a kernel function.");
        return false;
    }
    // The limit is inclusive: 1024 passes and 1025 fails. The default of 0 passes too. The device
    // argument plays no part, so the bound is the same for any device.
    if (_maxTotalThreadsPerThreadgroup > kMaxTotalThreadsPerThreadgroupLimit) {
        char text[128];
        std::snprintf(text, sizeof text, "maxTotalThreadsPerThreadgroup (%u) exceeds the device limit (%llu).",
                      _maxTotalThreadsPerThreadgroup,
                      static_cast<unsigned long long>(kMaxTotalThreadsPerThreadgroupLimit));
        KLNSetError(error, KLNPipelineDescriptorErrorDomain, 1, text);
        return false;
    }
    return true;
}

Ref<KLNComputePipelineDescriptor> KLNComputePipelineDescriptor::copy() const
{
    auto c = makeRef<KLNComputePipelineDescriptor>();
    c->_driverCompilerOptions = _driverCompilerOptions;
    // Copying a Ref shares the object it points to, so both descriptors name the same function.
    c->_computeFunction = _computeFunction;
    c->_label = _label;
    c->_supportIndirectCommandBuffers = _supportIndirectCommandBuffers;
    c->_maxTotalThreadsPerThreadgroup = _maxTotalThreadsPerThreadgroup;
    c->_threadGroupSizeIsMultipleOfThreadExecutionWidth = _threadGroupSizeIsMultipleOfThreadExecutionWidth;
    c->_linkedFunctions = _linkedFunctions;
    c->_supportAddingBinaryFunctions = _supportAddingBinaryFunctions;
    c->_needsCustomBorderColorSamplers = _needsCustomBorderColorSamplers;
    c->_textureWriteRoundingMode = _textureWriteRoundingMode;
    c->_maxCallStackDepth = _maxCallStackDepth;
    c->_pipelineLibrary = _pipelineLibrary;
    c->_profileControl = _profileControl;
    c->_binaryArchives = _binaryArchives;
    c->_compilerTimeoutInSeconds = _compilerTimeoutInSeconds;
    c->_gpuCompilerSPIOptions = _gpuCompilerSPIOptions;
    c->_pipelineScript = _pipelineScript;
    c->_serializedComputeData = _serializedComputeData;
    c->_resourceIndex = _resourceIndex;
    c->_maxAccelerationStructureTraversalDepth = _maxAccelerationStructureTraversalDepth;
    c->_preloadedLibraries = _preloadedLibraries;
    // Buffer entries are rebuilt rather than shared, because a shared entry would let
    // setMutability on one descriptor alter the other. Each keeps its index.
    for (const auto& [index, buffer] : _buffers->entries()) {
        auto b = makeRef<KLNPipelineBufferDescriptor>();
        b->setMutability(buffer->mutability());
        c->_buffers->setObject_atIndexedSubscript(b, index);
    }
    return c;
}
