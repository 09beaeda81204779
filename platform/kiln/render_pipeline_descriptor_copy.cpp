// Copies of render and mesh render pipeline descriptors: every property, and new colour-attachment and
// buffer entries, so that changing the source afterwards leaves the copy as it was.
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"

namespace {

// Builds independent copies of the two pipeline descriptor classes by reading each property
// through its getter and writing it through the setter of a newly made descriptor. Both copy()
// methods first run copyCommonTo() for the state they share and then add the properties of their
// own class. Buffer and colour-attachment entries are recreated one by one, while objects held
// through a Ref are shared between source and copy. Nothing here finds properties by itself: one
// added to a descriptor class needs its own line, or the copy silently keeps the default.
void copyBuffers(const KLNPipelineBufferDescriptorArray& from, KLNPipelineBufferDescriptorArray& to)
{
    // Mutability is the one value carried over per buffer. Entries that the target already has
    // under other indices stay as they are, so the target should be a fresh descriptor.
    for (const auto& [index, buffer] : from.entries()) to.objectAtIndexedSubscript(index)->setMutability(buffer->mutability());
}

// Covers every property of the attachment class, so a copied entry packs to the same
// descriptorPrivateWord() as its source.
void copyAttachment(const KLNRenderPipelineColorAttachmentDescriptor& from, KLNRenderPipelineColorAttachmentDescriptor& to)
{
    to.setPixelFormat(from.pixelFormat());
    // Goes through the three-valued state because the bool accessor would turn unspecialised (2)
    // into disabled (0).
    to.setBlendingState(from.blendingState());
    to.setSourceRGBBlendFactor(from.sourceRGBBlendFactor());
    to.setDestinationRGBBlendFactor(from.destinationRGBBlendFactor());
    to.setSourceAlphaBlendFactor(from.sourceAlphaBlendFactor());
    to.setDestinationAlphaBlendFactor(from.destinationAlphaBlendFactor());
    to.setRgbBlendOperation(from.rgbBlendOperation());
    to.setAlphaBlendOperation(from.alphaBlendOperation());
    to.setWriteMask(from.writeMask());
    // The flag is stored apart from the mask, so both are copied; the mask keeps its value even
    // while the flag is set.
    to.setWriteMaskUnspecialized(from.isWriteMaskUnspecialized());
}

}  // namespace

// Fills the part of the target that both descriptor classes inherit. The recorded flags of earlier
// serialisation requests are not carried over, so lastSerializationFlags() of a new copy starts at
// 0 for each stage.
void KLNRenderPipelineDescriptorCommon::copyCommonTo(KLNRenderPipelineDescriptorCommon& to) const
{
    to.setObjectLinkedFunctions(objectLinkedFunctions());
    to.setSupportAddingObjectBinaryFunctions(supportAddingObjectBinaryFunctions());
    to.setMaxTotalThreadsPerObjectThreadgroup(maxTotalThreadsPerObjectThreadgroup());
    to.setMaxObjectCallStackDepth(maxObjectCallStackDepth());
    to.setObjectPreloadedLibraries(objectPreloadedLibraries());
    to.setRequiredThreadsPerObjectThreadgroup(requiredThreadsPerObjectThreadgroup());
    to.setObjectThreadgroupSizeIsMultipleOfThreadExecutionWidth(objectThreadgroupSizeIsMultipleOfThreadExecutionWidth());
    to.setFragmentFunction(fragmentFunction());
    to.setFragmentLinkedFunctions(fragmentLinkedFunctions());
    to.setSupportAddingFragmentBinaryFunctions(supportAddingFragmentBinaryFunctions());
    to.setMaxFragmentCallStackDepth(maxFragmentCallStackDepth());
    to.setFragmentPreloadedLibraries(fragmentPreloadedLibraries());
    to.setMeshFunction(meshFunction());
    to.setObjectFunction(objectFunction());
    to.setAlphaToCoverageEnabled(isAlphaToCoverageEnabled());
    to.setAlphaToOneEnabled(isAlphaToOneEnabled());
    to.setPointSmoothEnabled(isPointSmoothEnabled());
    to.setSampleMask(sampleMask());
    to.setSampleCoverage(sampleCoverage());
    to.setSampleCoverageInvert(sampleCoverageInvert());
    to.setOpenGLModeEnabled(openGLModeEnabled());
    to.setFragmentDepthCompareClampMask(fragmentDepthCompareClampMask());
    to.setTextureWriteRoundingMode(textureWriteRoundingMode());
    to.setColorAttachmentMappingState(colorAttachmentMappingState());
    to.setSampleCount(sampleCount());
    to.setRasterSampleCount(rasterSampleCount());
    to.setColorSampleCount(colorSampleCount());
    // Copies the reference, not the dictionary: a change inside that dictionary shows through both
    // descriptors, while setting another one on the source leaves the copy alone. A null reference
    // is passed on as null.
    to.setDriverCompilerOptions(driverCompilerOptions());
    to.setSupportIndirectCommandBuffers(supportIndirectCommandBuffers());
    to.setMaxVertexAmplificationCount(maxVertexAmplificationCount());
    to.setMaxAccelerationStructureTraversalDepth(maxAccelerationStructureTraversalDepth());
    to.setExplicitVisibilityGroupID(explicitVisibilityGroupID());
    to.setNeedsCustomBorderColorSamplers(needsCustomBorderColorSamplers());
    to.setMeshLinkedFunctions(meshLinkedFunctions());
    to.setSupportAddingMeshBinaryFunctions(supportAddingMeshBinaryFunctions());
    to.setMaxTotalThreadsPerMeshThreadgroup(maxTotalThreadsPerMeshThreadgroup());
    to.setLogicOperationEnabled(isLogicOperationEnabled());
    // Copied even while logic operations are disabled, so enabling them later on the copy picks up
    // the operation chosen on the source.
    to.setLogicOperation(logicOperation());
    to.setAlphaTestEnabled(isAlphaTestEnabled());
    to.setAlphaTestFunction(alphaTestFunction());
    // The list itself is duplicated but its archives are shared, so giving the source a different
    // list later does not alter the copy's.
    to.setBinaryArchives(binaryArchives());
    to.setCompilerTimeoutInSeconds(compilerTimeoutInSeconds());
    to.setGpuCompilerSPIOptions(gpuCompilerSPIOptions());
    to.setPipelineScript(pipelineScript());
    to.setPipelineLibrary(pipelineLibrary());
    to.setProfileControl(profileControl());
    to.setLabel(label());
    to.setDepthAttachmentPixelFormat(depthAttachmentPixelFormat());
    to.setStencilAttachmentPixelFormat(stencilAttachmentPixelFormat());
    to.setResourceIndex(resourceIndex());
    // Index and flag belong together, as the index is taken as given only when forced: a copy of a
    // descriptor forced to slot 7 is forced to slot 7 as well.
    to.setForceResourceIndex(forceResourceIndex());
    to.setPluginData(pluginData());
    to.setMaxMeshCallStackDepth(maxMeshCallStackDepth());
    to.setMeshPreloadedLibraries(meshPreloadedLibraries());
    to.setRequiredThreadsPerMeshThreadgroup(requiredThreadsPerMeshThreadgroup());
    to.setMeshThreadgroupSizeIsMultipleOfThreadExecutionWidth(meshThreadgroupSizeIsMultipleOfThreadExecutionWidth());
    to.setValidationFailure(validationFailure());
    // A copy fails in the same places as its source: with mask 0x4, bit 2 is set and the mesh
    // stage's description fails for both.
    to.setFailingSerializations(failingSerializations());
    // Each descriptor has buffer arrays of its own, so the entries are copied into the target's
    // arrays; sharing an array would let later edits of the source reach the copy.
    copyBuffers(*objectBuffers(), *to.objectBuffers());
    copyBuffers(*fragmentBuffers(), *to.fragmentBuffers());
    copyBuffers(*meshBuffers(), *to.meshBuffers());
    // Indices are kept, not closed up: an attachment stored under index 3 lands under index 3 even
    // if lower ones are absent.
    for (const auto& [index, attachment] : colorAttachments()->entries())
        copyAttachment(*attachment, *to.colorAttachments()->objectAtIndexedSubscript(index));
}

// Starts from a newly made descriptor, so whatever is not set below has its default value. The
// source is only read.
Ref<KLNRenderPipelineDescriptor> KLNRenderPipelineDescriptor::copy() const
{
    auto c = makeRef<KLNRenderPipelineDescriptor>();
    KLNRenderPipelineDescriptor& to = *c;
    copyCommonTo(to);
    to.setVertexFunction(vertexFunction());
    to.setMaxVertexCallStackDepth(maxVertexCallStackDepth());
    to.setVertexLinkedFunctions(vertexLinkedFunctions());
    to.setSupportAddingVertexBinaryFunctions(supportAddingVertexBinaryFunctions());
    to.setVertexPreloadedLibraries(vertexPreloadedLibraries());
    // The layout is known here only as a KLNObject, so its reference is handed over and both
    // descriptors point to the same layout object.
    to.setVertexDescriptor(vertexDescriptor());
    to.setPostVertexDumpBufferIndex(postVertexDumpBufferIndex());
    to.setClipDistanceEnableMask(clipDistanceEnableMask());
    to.setVertexDepthCompareClampMask(vertexDepthCompareClampMask());
    to.setTessellationFactorStepFunction(tessellationFactorStepFunction());
    to.setTessellationPartitionMode(tessellationPartitionMode());
    to.setTessellationFactorFormat(tessellationFactorFormat());
    to.setVertexAmplificationMode(vertexAmplificationMode());
    // Rasterization is on by default, so without this line a copy of a descriptor that turned it
    // off would rasterize again.
    to.setRasterizationEnabled(isRasterizationEnabled());
    to.setInputPrimitiveTopology(inputPrimitiveTopology());
    to.setTessellationOutputWindingOrder(tessellationOutputWindingOrder());
    to.setMaxTessellationFactor(maxTessellationFactor());
    to.setTessellationFactorScaleEnabled(isTessellationFactorScaleEnabled());
    to.setMaxPipelineChildren(maxPipelineChildren());
    to.setPipelineMemoryLength(pipelineMemoryLength());
    // Vertex buffers are declared in this class and not in the common part, so copyCommonTo() does
    // not reach them.
    copyBuffers(*vertexBuffers(), *to.vertexBuffers());
    return c;
}

// Works like the copy above, with the common part first. The mesh and object stages' functions,
// linking options and buffers already come with that part, which leaves the payload size, the mesh
// grid limits and the rasterization switch.
Ref<KLNMeshRenderPipelineDescriptor> KLNMeshRenderPipelineDescriptor::copy() const
{
    auto c = makeRef<KLNMeshRenderPipelineDescriptor>();
    KLNMeshRenderPipelineDescriptor& to = *c;
    copyCommonTo(to);
    to.setPayloadMemoryLength(payloadMemoryLength());
    to.setMaxThreadgroupsPerMeshGrid(maxThreadgroupsPerMeshGrid());
    to.setMaxTotalThreadgroupsPerMeshGrid(maxTotalThreadgroupsPerMeshGrid());
    // Set here as well because each descriptor class has its own rasterization switch, outside the
    // common part.
    to.setRasterizationEnabled(isRasterizationEnabled());
    return c;
}
