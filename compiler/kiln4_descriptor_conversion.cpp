#include "compiler/kiln4_descriptor_conversion.h"

#include <flatbuffers/flatbuffers.h>

#include <functional>
#include <utility>

#include "compiler/kiln4_to_3_conversion_utility.h"
#include "platform/kiln/compute_pipeline_descriptor.h"
#include "platform/kiln/data.h"
#include "platform/kiln/kln4_pipeline_descriptors.h"
#include "platform/kiln/linked_functions.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"

namespace Tarn {

namespace {

// The API's pixel-format values the classic render and mesh descriptors always get for depth and stencil.
constexpr KLNPixelFormat kConvertedDepthAttachmentPixelFormat = 651;
constexpr KLNPixelFormat kConvertedStencilAttachmentPixelFormat = 652;
constexpr size_t kColorAttachmentCount = 8;

using Archives = Kiln4DescriptorConversion::Archives;

// The pipeline script of a converted descriptor: the framework's FlatBuffers table whose root names the
// pipeline kind (slot 8: 1 render, 2 compute) and holds the kind's table (slot 10). Stage compiles take
// their archive identity from the request's script, so without one a harvest would store nothing and a
// later archive lookup could not find it. The Kiln4 descriptors here carry no vertex or stage-input
// layout, so the kind's table is empty and the identity is the stage key's digest alone. (Project
// choice: mesh and tile pipelines are render pipelines, kind 1.)
constexpr uint8_t kScriptKindRender = 1;
constexpr uint8_t kScriptKindCompute = 2;
constexpr flatbuffers::voffset_t kScriptKindSlot = 8;
constexpr flatbuffers::voffset_t kScriptPipelineSlot = 10;

Ref<KLNData> pipelineScript(uint8_t kind)
{
    flatbuffers::FlatBufferBuilder b;
    const flatbuffers::uoffset_t pipeline = b.EndTable(b.StartTable());
    const flatbuffers::uoffset_t root = b.StartTable();
    b.AddOffset(kScriptPipelineSlot, flatbuffers::Offset<flatbuffers::Table>(pipeline));
    b.AddElement<uint8_t>(kScriptKindSlot, kind, 0);
    b.Finish(flatbuffers::Offset<flatbuffers::Table>(b.EndTable(root)));
    return KLNData::dataWithBytes(b.GetBufferPointer(), b.GetSize());
}

// One stage of a conversion: where its Kiln4 parts come from and where the classic ones go. The setters
// hold a reference to the classic descriptor, so blocks that run later on the queue keep it alive.
struct Stage {
    const KLN4FunctionDescriptor* functionDescriptor = nullptr;
    const KLN4StaticLinkingDescriptor* staticLinking = nullptr;
    const KLN4PipelineStageDynamicLinkingDescriptor* dynamicLinking = nullptr;
    std::function<void(uint64_t)> setMaxCallStackDepth;
    std::function<void(std::vector<Ref<KLNDynamicLibrary>>)> setPreloadedLibraries;
    std::function<void(Ref<KLNFunction>)> setFunction;
    // The classic stage's linked-functions object, made before any block runs.
    Ref<KLNLinkedFunctions> linkedFunctions;
};

// Where a stage's classic parts go: the classic descriptor's setters and its linked-functions property,
// as pointers to the members of whichever class declares them.
template <class SetDepth, class SetLibraries, class SetFunction, class Linked, class SetLinked>
struct StageSlots {
    SetDepth setMaxCallStackDepth;
    SetLibraries setPreloadedLibraries;
    SetFunction setFunction;
    Linked linkedFunctions;
    SetLinked setLinkedFunctions;
};
// Spelled out: not every supported compiler deduces an aggregate's arguments from its initialiser.
template <class SetDepth, class SetLibraries, class SetFunction, class Linked, class SetLinked>
StageSlots(SetDepth, SetLibraries, SetFunction, Linked, SetLinked)
    -> StageSlots<SetDepth, SetLibraries, SetFunction, Linked, SetLinked>;

// One stage from its Kiln4 parts into `to`; the stage's classic linked-functions object is made when the
// descriptor has none yet.
template <class Classic, class... Slots>
Stage makeStage(const Ref<Classic>& to, const KLN4FunctionDescriptor* functionDescriptor,
                const KLN4StaticLinkingDescriptor* staticLinking,
                const KLN4PipelineStageDynamicLinkingDescriptor* dynamicLinking, const StageSlots<Slots...>& slots)
{
    Stage s;
    s.functionDescriptor = functionDescriptor;
    s.staticLinking = staticLinking;
    s.dynamicLinking = dynamicLinking;
    s.setMaxCallStackDepth = [to, set = slots.setMaxCallStackDepth](uint64_t d) { std::invoke(set, *to.get(), d); };
    s.setPreloadedLibraries = [to, set = slots.setPreloadedLibraries](std::vector<Ref<KLNDynamicLibrary>> l) {
        std::invoke(set, *to.get(), std::move(l));
    };
    s.setFunction = [to, set = slots.setFunction](Ref<KLNFunction> f) { std::invoke(set, *to.get(), std::move(f)); };
    s.linkedFunctions = std::invoke(slots.linkedFunctions, *to.get());
    if (!s.linkedFunctions) {
        s.linkedFunctions = makeRef<KLNLinkedFunctions>();
        std::invoke(slots.setLinkedFunctions, *to.get(), s.linkedFunctions);
    }
    return s;
}

// Steps 6, 8 and 9 of every conversion, over its stages in order: dynamic linking, stage functions,
// linked functions. A stage function or linked function asked for and not made is noted in `failure`.
void convertStages(std::vector<Stage>& stages, SysDispatchGroup* group, SysDispatchQueue* queue, KLNDevice* device,
                   const Archives* archives, KLNBinaryArchive* destinationArchive, Kiln4ConversionFailure* failure)
{
    const Archives searched = archives ? *archives : Archives{};
    Ref<Kiln4ConversionFailure> failureRef(failure);
    for (Stage& stage : stages) {
        if (!stage.dynamicLinking) continue;
        stage.setMaxCallStackDepth(stage.dynamicLinking->maxCallStackDepth());
        stage.setPreloadedLibraries(stage.dynamicLinking->preloadedLibraries());
        stage.linkedFunctions->setBinaryFunctions(getBinaryFunctions(stage.dynamicLinking->binaryLinkedFunctions()));
    }
    for (Stage& stage : stages) {
        if (!stage.functionDescriptor) continue;
        Kiln4To3ConversionUtility::createFunction(
            stage.functionDescriptor, searched, destinationArchive, false, group, queue, device,
            [setFunction = stage.setFunction, failureRef](KLNFunction* function, KLNError* error) {
                setFunction(Ref<KLNFunction>(function));
                if (!function && failureRef) failureRef->noteMissing(error);
            },
            nullptr);
    }
    for (Stage& stage : stages) {
        Kiln4To3ConversionUtility::createLinkedFunctions(
            stage.staticLinking, searched, destinationArchive, group, queue, device,
            [linked = stage.linkedFunctions, failureRef](const Kiln4To3ConversionUtility::LinkedFunctions& result) {
                linked->setFunctions(result.functions);
                linked->setPrivateFunctions(result.privateFunctions);
                linked->setGroups(result.groups);
                if (result.missing && failureRef) failureRef->noteMissing(result.error.get());
            });
    }
}

// Colour attachments of render and mesh pipelines: every field, the blend factors and operations only
// when blending is then on.
template <class Classic>
void copyColorAttachments(const KLN4RenderPipelineDescriptorCommon& from, Classic& to)
{
    for (size_t i = 0; i < kColorAttachmentCount; ++i) {
        const KLN4RenderPipelineColorAttachmentDescriptor* a = from.colorAttachments()->objectAtIndexedSubscript(i);
        if (!a) continue;  // never touched: the Kiln4 defaults are the classic ones
        KLNRenderPipelineColorAttachmentDescriptor* c = to.colorAttachments()->objectAtIndexedSubscript(i);
        c->setPixelFormat(a->pixelFormat());
        c->setWriteMask(a->writeMask());
        c->setBlendingStateSPI(a->blendingState());
        if (c->blendingStateSPI() == 0) continue;
        c->setRgbBlendOperation(a->rgbBlendOperation());
        c->setSourceRGBBlendFactor(a->sourceRGBBlendFactor());
        c->setDestinationRGBBlendFactor(a->destinationRGBBlendFactor());
        c->setAlphaBlendOperation(a->alphaBlendOperation());
        c->setSourceAlphaBlendFactor(a->sourceAlphaBlendFactor());
        c->setDestinationAlphaBlendFactor(a->destinationAlphaBlendFactor());
    }
}

// What render and mesh conversions copy alike (steps 1 to 3 and 7 of both, the fragment stage's flag).
template <class Classic>
void copyRenderCommon(const KLN4RenderPipelineDescriptorCommon& from, Classic& to, const Archives* archives)
{
    to.setBinaryArchives(archives ? *archives : Archives{});
    if (!from.label().empty()) to.setLabel(from.label());
    to.setRasterSampleCount(from.rasterSampleCount());
    to.setAlphaToCoverageEnabled(from.alphaToCoverageState() == KLN4StateEnabled);
    to.setAlphaToOneEnabled(from.alphaToOneState() == KLN4StateEnabled);
    to.setRasterizationEnabled(from.isRasterizationEnabled());
    to.setMaxVertexAmplificationCount(from.maxVertexAmplificationCount());
    copyColorAttachments(from, to);
    to.setSupportIndirectCommandBuffers(from.supportIndirectCommandBuffers() == KLN4StateEnabled);
    to.setResourceIndex(from.resourceIndex());
    to.setForceResourceIndex(from.forceResourceIndex());
    to.setSupportAddingFragmentBinaryFunctions(from.supportFragmentBinaryLinking());
    to.setColorAttachmentMappingState(from.colorAttachmentMappingState());
    to.setDepthAttachmentPixelFormat(kConvertedDepthAttachmentPixelFormat);
    to.setStencilAttachmentPixelFormat(kConvertedStencilAttachmentPixelFormat);
    to.setPipelineScript(pipelineScript(kScriptKindRender));
}

template <class Classic>
Stage fragmentStage(const KLN4RenderPipelineDescriptorCommon& from, const Ref<Classic>& to,
                    const KLN4RenderPipelineDynamicLinkingDescriptor* linking)
{
    return makeStage(to, from.fragmentFunctionDescriptor().get(), from._fragmentStaticLinkingDescriptorNoAlloc(),
                     linking ? linking->fragmentLinkingDescriptor().get() : nullptr,
                     StageSlots{&Classic::setMaxFragmentCallStackDepth, &Classic::setFragmentPreloadedLibraries,
                                &Classic::setFragmentFunction, &Classic::fragmentLinkedFunctions,
                                &Classic::setFragmentLinkedFunctions});
}

// The compiler options of the options, into copies of the classic descriptor's dictionaries; the option
// word is returned. `driverOptions` is null for a descriptor without driver compiler options (tile).
uint64_t convertOptions(const KLN4PipelineOptions* options, KLNDictionary::Entries* driverOptions,
                        KLNDictionary::Entries& spiOptions)
{
    if (!options) return 0;
    uint64_t word = 0;
    if (options->shaderReflection() & KLN4ShaderReflectionBindingInfo) word |= kPipelineOptionArgumentInfo;
    if (options->shaderReflection() & KLN4ShaderReflectionBufferTypeInfo) word |= kPipelineOptionBufferTypeInfo;
    if (options->shaderValidation() == KLN4ShaderValidationEnabled) word |= kPipelineOptionShaderValidation;
    if (options->enablePerformanceStatistics()) word |= kPipelineOptionPerformanceStatistics;
    if (options->enablePostVertexDump()) word |= kPipelineOptionPostVertexDump;
    if (options->enablePostMeshDump()) {
        word |= kPipelineOptionPostMeshDump;
        spiOptions.insert_or_assign(kSPIKeyPostMeshDump, KLNValue(nullptr));
    }
    if (options->enableAccelerationStructureViewerInstrumentation())
        spiOptions.insert_or_assign(kSPIKeyAccelerationStructureViewer, KLNValue(nullptr));
    if (const KLN4ShaderValidationConfig* config = options->shaderValidationConfig().get()) {
        const std::pair<bool, const char*> checks[] = {
            {config->enableBoundsChecking(), "enable-bounds-checking"},
            {config->enableThreadgroupMemoryChecks(), "enable-threadgroup-memory-checks"},
            {config->enableTextureChecks(), "enable-texture-checks"},
            {config->enableResourceUsageValidation(), "enable-resource-usage-validation"},
            {config->enableStackOverflow(), "enable-stack-overflow"},
        };
        bool any = false;
        for (const auto& [enabled, key] : checks) {
            if (!enabled) continue;
            any = true;
            spiOptions.insert_or_assign(key, KLNValue(nullptr));
        }
        if (!any) spiOptions.insert_or_assign(kSPIKeyDisableShaderValidation, KLNValue(nullptr));
    }
    if (options->enableResourcePatchingInstrumentation()) word |= kPipelineOptionResourcePatching;
    if (options->enableResourceUsageInstrumentation()) word |= kPipelineOptionResourceUsage;
    if (driverOptions && options->maxNumRegisters() != 0)
        driverOptions->insert_or_assign("maxNumRegisters", KLNValue(options->maxNumRegisters()));
    return word;
}

KLNDictionary::Entries entriesOf(const Ref<KLNDictionary>& dictionary)
{
    return dictionary ? dictionary->entries() : KLNDictionary::Entries{};
}

// Render, mesh and compute: both dictionaries and the plug-in data.
template <class Classic>
uint64_t convertOptionsWithDriverOptions(const KLN4PipelineOptions* options, Classic* classic)
{
    KLNDictionary::Entries driverOptions = entriesOf(classic->driverCompilerOptions());
    KLNDictionary::Entries spiOptions = entriesOf(classic->gpuCompilerSPIOptions());
    const uint64_t word = convertOptions(options, &driverOptions, spiOptions);
    classic->setDriverCompilerOptions(makeRef<KLNDictionary>(std::move(driverOptions)));
    classic->setGpuCompilerSPIOptions(makeRef<KLNDictionary>(std::move(spiOptions)));
    classic->setPluginData(options ? options->pluginData() : nullptr);
    return word;
}

}  // namespace

Ref<KLNRenderPipelineDescriptor> Kiln4DescriptorConversion::createKLNRenderPipelineDescriptor(
    const KLN4RenderPipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
    SysDispatchGroup* group, SysDispatchQueue* queue, KLNDevice* device, const Archives* archives,
    KLNBinaryArchive* destinationArchive, Kiln4ConversionFailure* failure)
{
    Ref<KLNRenderPipelineDescriptor> to = makeRef<KLNRenderPipelineDescriptor>();
    const KLN4RenderPipelineDescriptor& from = *descriptor;
    copyRenderCommon(from, *to, archives);
    to->setVertexDescriptor(from.vertexDescriptor());
    to->setInputPrimitiveTopology(from.inputPrimitiveTopology());
    to->setSupportAddingVertexBinaryFunctions(from.supportVertexBinaryLinking());

    using Classic = KLNRenderPipelineDescriptor;
    Stage vertex = makeStage(to, from.vertexFunctionDescriptor().get(), from._vertexStaticLinkingDescriptorNoAlloc(),
                             linking ? linking->vertexLinkingDescriptor().get() : nullptr,
                             StageSlots{&Classic::setMaxVertexCallStackDepth, &Classic::setVertexPreloadedLibraries,
                                        &Classic::setVertexFunction, &Classic::vertexLinkedFunctions,
                                        &Classic::setVertexLinkedFunctions});
    std::vector<Stage> stages{std::move(vertex), fragmentStage(from, to, linking)};
    convertStages(stages, group, queue, device, archives, destinationArchive, failure);
    return to;
}

Ref<KLNMeshRenderPipelineDescriptor> Kiln4DescriptorConversion::createKLNMeshRenderPipelineDescriptor(
    const KLN4MeshRenderPipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
    SysDispatchGroup* group, SysDispatchQueue* queue, KLNDevice* device, const Archives* archives,
    KLNBinaryArchive* destinationArchive, Kiln4ConversionFailure* failure)
{
    Ref<KLNMeshRenderPipelineDescriptor> to = makeRef<KLNMeshRenderPipelineDescriptor>();
    const KLN4MeshRenderPipelineDescriptor& from = *descriptor;
    copyRenderCommon(from, *to, archives);
    to->setPayloadMemoryLength(from.payloadMemoryLength());
    const uint64_t grid = from.maxTotalThreadgroupsPerMeshGrid();
    to->setMaxThreadgroupsPerMeshGrid(grid == 0 ? KLNSize{0, 0, 0} : KLNSize{grid, 1, 1});
    to->setMaxTotalThreadsPerMeshThreadgroup(from.maxTotalThreadsPerMeshThreadgroup());
    to->setMaxTotalThreadsPerObjectThreadgroup(from.maxTotalThreadsPerObjectThreadgroup());
    to->setRequiredThreadsPerMeshThreadgroup(from.requiredThreadsPerMeshThreadgroup());
    to->setRequiredThreadsPerObjectThreadgroup(from.requiredThreadsPerObjectThreadgroup());
    to->setMeshThreadgroupSizeIsMultipleOfThreadExecutionWidth(from.meshThreadgroupSizeIsMultipleOfThreadExecutionWidth());
    to->setObjectThreadgroupSizeIsMultipleOfThreadExecutionWidth(from.objectThreadgroupSizeIsMultipleOfThreadExecutionWidth());
    to->setSupportAddingMeshBinaryFunctions(from.supportMeshBinaryLinking());
    to->setSupportAddingObjectBinaryFunctions(from.supportObjectBinaryLinking());

    using Classic = KLNMeshRenderPipelineDescriptor;
    Stage mesh = makeStage(to, from.meshFunctionDescriptor().get(), from._meshStaticLinkingDescriptorNoAlloc(),
                           linking ? linking->meshLinkingDescriptor().get() : nullptr,
                           StageSlots{&Classic::setMaxMeshCallStackDepth, &Classic::setMeshPreloadedLibraries,
                                      &Classic::setMeshFunction, &Classic::meshLinkedFunctions,
                                      &Classic::setMeshLinkedFunctions});
    Stage object = makeStage(to, from.objectFunctionDescriptor().get(), from._objectStaticLinkingDescriptorNoAlloc(),
                             linking ? linking->objectLinkingDescriptor().get() : nullptr,
                             StageSlots{&Classic::setMaxObjectCallStackDepth, &Classic::setObjectPreloadedLibraries,
                                        &Classic::setObjectFunction, &Classic::objectLinkedFunctions,
                                        &Classic::setObjectLinkedFunctions});
    std::vector<Stage> stages{std::move(mesh), std::move(object), fragmentStage(from, to, linking)};
    convertStages(stages, group, queue, device, archives, destinationArchive, failure);
    return to;
}

Ref<KLNTileRenderPipelineDescriptor> Kiln4DescriptorConversion::createKLNTileRenderPipelineDescriptor(
    const KLN4TileRenderPipelineDescriptor* descriptor, const KLN4RenderPipelineDynamicLinkingDescriptor* linking,
    SysDispatchGroup* group, SysDispatchQueue* queue, KLNDevice* device, const Archives* archives,
    KLNBinaryArchive* destinationArchive, Kiln4ConversionFailure* failure)
{
    Ref<KLNTileRenderPipelineDescriptor> to = makeRef<KLNTileRenderPipelineDescriptor>();
    const KLN4TileRenderPipelineDescriptor& from = *descriptor;
    to->setBinaryArchives(archives ? *archives : Archives{});
    if (!from.label().empty()) to->setLabel(from.label());
    to->setRasterSampleCount(from.rasterSampleCount());
    to->setThreadgroupSizeMatchesTileSize(from.threadgroupSizeMatchesTileSize());
    to->setMaxTotalThreadsPerThreadgroup(from.maxTotalThreadsPerThreadgroup());
    to->setRequiredThreadsPerThreadgroup(from.requiredThreadsPerThreadgroup());
    for (const auto& [index, attachment] : from.colorAttachments()->entries())
        if (index < kColorAttachmentCount)
            to->colorAttachments()->objectAtIndexedSubscript(index)->setPixelFormat(attachment->pixelFormat());
    to->setSupportAddingBinaryFunctions(from.supportBinaryLinking());
    to->setPipelineScript(pipelineScript(kScriptKindRender));

    using Classic = KLNTileRenderPipelineDescriptor;
    std::vector<Stage> stages{makeStage(to, from.tileFunctionDescriptor().get(), from._staticLinkingDescriptorNoAlloc(),
                                        linking ? linking->tileLinkingDescriptor().get() : nullptr,
                                        StageSlots{&Classic::setMaxCallStackDepth, &Classic::setPreloadedLibraries,
                                                   &Classic::setTileFunction, &Classic::linkedFunctions,
                                                   &Classic::setLinkedFunctions})};
    convertStages(stages, group, queue, device, archives, destinationArchive, failure);
    return to;
}

Ref<KLNComputePipelineDescriptor> Kiln4DescriptorConversion::createKLNComputePipelineDescriptor(
    const KLN4ComputePipelineDescriptor* descriptor, const KLN4PipelineStageDynamicLinkingDescriptor* linking,
    SysDispatchGroup* group, SysDispatchQueue* queue, KLNDevice* device, const Archives* archives,
    KLNBinaryArchive* destinationArchive, Kiln4ConversionFailure* failure)
{
    Ref<KLNComputePipelineDescriptor> to = makeRef<KLNComputePipelineDescriptor>();
    const KLN4ComputePipelineDescriptor& from = *descriptor;
    to->setBinaryArchives(archives ? *archives : Archives{});
    if (!from.label().empty()) to->setLabel(from.label());
    to->setThreadGroupSizeIsMultipleOfThreadExecutionWidth(from.threadGroupSizeIsMultipleOfThreadExecutionWidth());
    to->setMaxTotalThreadsPerThreadgroup(from.maxTotalThreadsPerThreadgroup());
    to->setRequiredThreadsPerThreadgroup(from.requiredThreadsPerThreadgroup());
    to->setSupportIndirectCommandBuffers(from.supportIndirectCommandBuffers() == KLN4StateEnabled);
    to->setResourceIndex(from.resourceIndex());
    to->setForceResourceIndex(from.forceResourceIndex());
    to->setSupportAddingBinaryFunctions(from.supportBinaryLinking());
    to->setPipelineScript(pipelineScript(kScriptKindCompute));

    using Classic = KLNComputePipelineDescriptor;
    std::vector<Stage> stages{makeStage(to, from.computeFunctionDescriptor().get(), from.staticLinkingDescriptor(), linking,
                                        StageSlots{&Classic::setMaxCallStackDepth, &Classic::setPreloadedLibraries,
                                                   &Classic::setComputeFunction, &Classic::linkedFunctions,
                                                   &Classic::setLinkedFunctions})};
    convertStages(stages, group, queue, device, archives, destinationArchive, failure);
    return to;
}

uint64_t Kiln4DescriptorConversion::convertPipelineOptions(const KLN4PipelineOptions* options,
                                                           KLNRenderPipelineDescriptor* classic)
{
    const uint64_t word = convertOptionsWithDriverOptions(options, classic);
    if (options && options->enablePostVertexDump()) classic->setPostVertexDumpBufferIndex(options->postVertexDumpBufferIndex());
    return word;
}

uint64_t Kiln4DescriptorConversion::convertPipelineOptions(const KLN4PipelineOptions* options,
                                                           KLNMeshRenderPipelineDescriptor* classic)
{
    return convertOptionsWithDriverOptions(options, classic);
}

uint64_t Kiln4DescriptorConversion::convertPipelineOptions(const KLN4PipelineOptions* options,
                                                           KLNComputePipelineDescriptor* classic)
{
    return convertOptionsWithDriverOptions(options, classic);
}

uint64_t Kiln4DescriptorConversion::convertPipelineOptions(const KLN4PipelineOptions* options,
                                                           KLNTileRenderPipelineDescriptor* classic)
{
    // The tile descriptor has no driver compiler options: the register limit has no effect.
    KLNDictionary::Entries spiOptions = entriesOf(classic->gpuCompilerSPIOptions());
    const uint64_t word = convertOptions(options, nullptr, spiOptions);
    classic->setGpuCompilerSPIOptions(makeRef<KLNDictionary>(std::move(spiOptions)));
    classic->setPluginData(options ? options->pluginData() : nullptr);
    return word;
}

}  // namespace Tarn
