#include "programs/driver_program_variants.h"

#include <algorithm>
#include <cstring>

#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/user_program_variants.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;

// More gatherer entries than any driver program uses: a reply asking for more is cut to this.
constexpr uint32_t kMaxGathererEntries = 4096;

}  // namespace

TKCMetadataTable driverProgramTable(const TKCDeserializedReply& reply)
{
    return TKCMetadataTable::root(reply.getBackendMetadataBuffer()).table(TKCMetadata::Root::kProgram);
}

ProgramBindingRemap::ProgramBindingRemap(const TKCDeserializedReply& reply, uint32_t programType_, bool driverProgram_)
    : programType(programType_), driverProgram(driverProgram_)
{
    const uint32_t groups = driverProgramTable(reply).u32(P::kDriverResourceGroups);
    for (unsigned g = 0; g < 4; ++g) usesDriverResourceGroup[g] = (groups >> g) & 1;
}

ProgramBindingRemap::ProgramBindingRemap(const TKCDeserializedReply& reply, uint32_t programType_, bool driverProgram_,
                                         bool customBorderColor_, const void* argumentLayouts_, uint64_t mutableBuffers_)
    : ProgramBindingRemap(reply, programType_, driverProgram_)
{
    customBorderColor = customBorderColor_;
    argumentLayouts = argumentLayouts_;
    mutableBuffers = mutableBuffers_;
}

bool ProgramBindingRemap::isShaderExecuteIndirectCompatible(const TKCDeserializedReply& reply, bool)
{
    return !driverProgramTable(reply).flag(P::kNotExecuteIndirect);
}

VsStateConfigGen3::VsStateConfigGen3(const TKCDeserializedReply& reply)
{
    const TKCMetadataTable state = driverProgramTable(reply).table(P::kVertexState);
    for (unsigned n = 0; n < v.size(); ++n) v[n] = state.u32(n);
    v[3] = v[3] ? 1 : 0;
}

void HeapBlock::allocate(Heap<true>& heap, uint64_t length)
{
    reset();
    allocation = heap.allocateImpl(length);
}

void HeapBlock::reset()
{
    if (allocation) allocation.heap->deallocateImpl(allocation);
    allocation = {};
}

ProgramVariantESLState::ProgramVariantESLState(ProgramVariantType type, const ProgramVariant& variant) : encoder(type)
{
    encoder.registerCounts[0] = variant.registerCounts[0];
    encoder.registerCounts[1] = variant.registerCounts[1];
}

void ProgramVariantESLState::addResource(const GantryKilnResource* resource)
{
    if (resource) resources.push_back(resource);
}

void ProgramVariantESLState::buildUniqueResourceMask()
{
    uniqueResourceMask = 0;
    for (size_t i = 0; i < resources.size() && i < 64; ++i)
        if (std::find(resources.begin(), resources.begin() + static_cast<std::ptrdiff_t>(i), resources[i]) ==
            resources.begin() + static_cast<std::ptrdiff_t>(i))
            uniqueResourceMask |= 1ull << i;
}

bool ProgramVariantESLState::finish()
{
    return encoder.appendLdshdr() && encoder.finish();
}

ProgramVariant::ProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                               const ProgramBindingRemap&)
    : device(&d), name(name_), uniqueId(d._nextUniqueId.fetch_add(1))
{
    auto upload = [](HeapBlock& block, Heap<true>& heap, std::span<const uint8_t> bytes) {
        if (bytes.empty()) return;
        block.allocate(heap, bytes.size());
        std::memcpy(block.allocation.cpuAddress, bytes.data(), bytes.size());
    };
    const ReplySection& text = reply.section(TKCDeserializedReply::kSlotCode);
    codeSize = text.size;
    upload(code, d._heaps->code(), text.bytes());
    upload(data, d._heaps->generic(), reply.section(TKCDeserializedReply::kSlotData).bytes());
    heapBytes = code.allocation.length + data.allocation.length;
    heapResources[0] = code.allocation.chunk;
    heapResources[1] = data.allocation.chunk;
    eslResourceInfo = {code.allocation.gpuAddress, code.allocation.length, data.allocation.gpuAddress,
                       data.allocation.length};
    eslSize = heapBytes;

    const TKCMetadataTable table = driverProgramTable(reply);
    registerCounts[0] = table.u32(P::kTemporaryRegisters);
    registerCounts[1] = table.u32(P::kInterfaceRegisters);
    flags = static_cast<uint8_t>(table.u32(P::kVariantFlags));
    maxTotalThreadsPerThreadgroup = table.u32(P::kMaxTotalThreads);
    gatherer.assign(std::min(table.u32(P::kGathererEntries), kMaxGathererEntries), 0);
    spillBytes = table.u32(P::kSpillBytes);
    largeStack = table.flag(P::kLargeStack);
    telemetryFlag = table.flag(P::kTelemetryFlag);
    rayTracingResources[0] = table.u64(P::kRayTracingResourceFirst);
    rayTracingResources[1] = table.u64(P::kRayTracingResourceFirst + 1);
    telemetryBindingMask[0] = table.u64(P::kTelemetryBindingMaskLow);
    telemetryBindingMask[1] = table.u64(P::kTelemetryBindingMaskHigh);
}

ProgramVariant::~ProgramVariant() = default;

std::unique_ptr<ProgramVariantESLState> ProgramVariant::makeESLState(ProgramVariantType type) const
{
    auto state = std::make_unique<ProgramVariantESLState>(type, *this);
    state->resourceInfo = eslResourceInfo;
    state->totalBytes += eslSize;
    for (const GantryKilnResource* r : heapResources) state->addResource(r);
    state->buildUniqueResourceMask();
    state->finish();
    return state;
}

BackgroundObjectProgramVariant::BackgroundObjectProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                               const ProgramBindingRemap& remap,
                                                               const BackgroundObjectProgramKey& key)
    : ProgramVariant(d, reply, {}, remap), isUberVariant(key.isUberKey()),
      esl(makeESLState(ProgramVariantType::BackgroundObject))
{
}

BackgroundObjectProgramVariant::~BackgroundObjectProgramVariant() = default;

EndOfTileProgramVariantBase::EndOfTileProgramVariantBase(Device& d, const TKCDeserializedReply& reply,
                                                         const ProgramBindingRemap& remap, uint32_t variantCode_,
                                                         const EndOfTileProgramKey&)
    : ProgramVariant(d, reply, {}, remap), variantCode(variantCode_)
{
}

EndOfTileProgramVariant::EndOfTileProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                 const ProgramBindingRemap& remap, const EndOfTileProgramKey& key)
    : EndOfTileProgramVariantBase(d, reply, remap, kVariantCode, key), isUberVariant(key.isUberKey()),
      esl(makeESLState(ProgramVariantType::EndOfTile))
{
}

EndOfTileProgramVariant::~EndOfTileProgramVariant() = default;

SWEndOfTileProgramVariant::SWEndOfTileProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                     const ProgramBindingRemap& remap, const EndOfTileProgramKey& key)
    : EndOfTileProgramVariantBase(d, reply, remap, kVariantCode, key)
{
}

SWEndOfTileProgramVariant::~SWEndOfTileProgramVariant()
{
    varyingTable.reset();
    esl.reset();
}

BlitFragmentProgramVariant::BlitFragmentProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                       const ProgramBindingRemap& remap, const BlitFragmentProgramKey&)
    : ProgramVariant(d, reply, {}, remap), esl(makeESLState(ProgramVariantType::BlitFragment))
{
}

BlitFragmentProgramVariant::~BlitFragmentProgramVariant() = default;

BlitVertexProgramVariant::BlitVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                   const ProgramBindingRemap& remap, const VsStateConfigGen3& config,
                                                   const BlitVertexProgramKey&)
    : ProgramVariant(d, reply, {}, remap), vertexState(config), esl(makeESLState(ProgramVariantType::BlitVertex))
{
}

BlitVertexProgramVariant::~BlitVertexProgramVariant() = default;

BlitComputeProgramVariant::BlitComputeProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                     const ProgramBindingRemap& remap)
    : ProgramVariant(d, reply, {}, remap)
{
}

BlitComputeProgramVariant::~BlitComputeProgramVariant() = default;

void BlitComputeProgramVariant::initCommon(Device&, const TKCDeserializedReply& reply, const ProgramBindingRemap&)
{
    const TKCMetadataTable table = driverProgramTable(reply);
    const size_t count = table.vectorLength(P::kArguments, 4);
    for (size_t i = 0; i < count; ++i) {
        const TKCMetadataTable argument = table.tableAt(P::kArguments, i);
        if (!argument.present()) continue;
        driverArgumentGather.emplace_back(static_cast<uint8_t>(argument.u32(TKCMetadata::DriverArgument::kKind) & 0xFF),
                                          argument.u32(TKCMetadata::DriverArgument::kGathererIndex));
    }
}

DriverVertexProgramVariant::DriverVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                       const ProgramBindingRemap& remap,
                                                       const VsStateConfigGen3& config, ProgramVariantType type)
    : ProgramVariant(d, reply, {}, remap), vertexState(config)
{
    driverBlock.allocate(d._heaps->generic(), kDriverBlockBytes);
    std::memset(driverBlock.allocation.cpuAddress, 0, kDriverBlockBytes);
    heapBytes += driverBlock.allocation.length;
    heapResources[2] = driverBlock.allocation.chunk;
    esl = makeESLState(type);
}

DriverVertexProgramVariant::~DriverVertexProgramVariant()
{
    // The heap block goes first, then the state-load state, then the sections.
    driverBlock.reset();
    esl.reset();
}

BlitVertexFastClearProgramVariant::BlitVertexFastClearProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                     const ProgramBindingRemap& remap,
                                                                     const VsStateConfigGen3& config)
    : DriverVertexProgramVariant(d, reply, remap, config, ProgramVariantType::BlitFastClearVertex)
{
}

TileDispatchVertexProgramVariant::TileDispatchVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                   const ProgramBindingRemap& remap,
                                                                   const VsStateConfigGen3& config)
    : DriverVertexProgramVariant(d, reply, remap, config, ProgramVariantType::TileDispatchVertex)
{
}

ComputeProgramVariant::ComputeProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                             const ProgramBindingRemap& remap, const void*,
                                             bool supportIndirectCommandBuffers, const void*, const void*)
    : ProgramVariant(d, reply, name_, remap)
{
    if (supportIndirectCommandBuffers) executeIndirectESL = makeESLState(ProgramVariantType::Compute);
}

ComputeProgramVariant::~ComputeProgramVariant() = default;

void ComputeProgramVariant::finalize()
{
    if (finalized) return;
    esl = makeESLState(ProgramVariantType::Compute);
    finalized = true;
}

VertexProgramVariant::VertexProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                           const ProgramBindingRemap& remap, const void*,
                                           const VsStateConfigGen3& config, bool supportIndirectCommandBuffers,
                                           const void*, bool, const void*)
    : ProgramVariant(d, reply, name_, remap), vertexState(config)
{
    if (supportIndirectCommandBuffers) executeIndirectESL = makeESLState(ProgramVariantType::Vertex);
}

VertexProgramVariant::VertexProgramVariant(Device& d, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                           std::unique_ptr<MeshProgramVariant> mesh)
    : ProgramVariant(d, reply, {}, remap), vertexState(reply), meshVariant(std::move(mesh))
{
    vertexState.v = {};
}

VertexProgramVariant::~VertexProgramVariant() = default;

void VertexProgramVariant::finalize()
{
    if (finalized) return;
    esl = makeESLState(ProgramVariantType::Vertex);
    finalized = true;
}

ClearVisibilityVertexProgramVariant::ClearVisibilityVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                         const ProgramBindingRemap& remap)
    : ProgramVariant(d, reply, {}, remap)
{
    // What the remap reserved of each group: the reply's resource masks.
    const TKCMetadataTable table = driverProgramTable(reply);
    for (unsigned g = 0; g < 3; ++g) reservedMasks[g][0] = table.u64(P::kResourceMaskFirst + g);
    reservedMask3[0] = table.u64(P::kResourceMaskFirst + 3);
    recomputeCombinedMasks();
}

ClearVisibilityVertexProgramVariant::~ClearVisibilityVertexProgramVariant()
{
    descriptorBlock.reset();
    esl.reset();
}

void ClearVisibilityVertexProgramVariant::recomputeCombinedMasks()
{
    auto any = [](const auto& words) {
        for (uint64_t w : words)
            if (w) return true;
        return false;
    };
    combinedMasks[0] = combinedMasks[1] = 0;
    for (unsigned g = 0; g < 3; ++g) {
        if (any(reservedMasks[g])) combinedMasks[0] |= 1u << g;
        if (any(driverMasks[g])) combinedMasks[1] |= 1u << g;
    }
    if (any(reservedMask3)) combinedMasks[0] |= 1u << 3;
    if (any(driverMask3)) combinedMasks[1] |= 1u << 3;
}

void ClearVisibilityVertexProgramVariant::finalizeGatherSizes(const ProgramBindingRemap&)
{
    sectionSizes[0] = gatherer.size() * sizeof(uint32_t);
    sectionSizes[1] = heapBytes;
}

ComputePipeline::~ComputePipeline()
{
    if (ownsVariant) delete _variant;
}

void ComputePipeline::setComputeVariant(ComputeProgramVariant* variant, bool owns)
{
    _variant = variant;
    ownsVariant = owns;
    if (!variant) return;
    maxTotalThreadsPerThreadgroup = variant->maxTotalThreadsPerThreadgroup;
    temporaryRegisters = variant->registerCounts[0];
    interfaceRegisters = variant->registerCounts[1];
    perThreadImageblockSize = variant->perThreadImageblockSize;
    flags = variant->flags;
    rayPayload.merge(variant->rayPayload);
}

void RenderPipeline::makeStandaloneDriverPipeline()
{
    fragmentState = 0;
    linkedState = 0;
    pipelineFlags |= kStandaloneDriverPipeline;
}

void RenderPipeline::setVertexVariantDriverShader(RenderPipeline* pipeline, Device*,
                                                  std::unique_ptr<VertexProgramVariant> variant)
{
    pipeline->_vertexVariant = std::move(variant);
}

}  // namespace Tarn
