#include "programs/variants/program_variant.h"

#include <algorithm>
#include <cstring>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "linker/tarn_function_signpost.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/program_variant_esl_state.h"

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
                                         bool customBorderColor_, const void* argumentLayouts_, uint64_t mutableBuffers_,
                                         RemapStyle style_)
    : ProgramBindingRemap(reply, programType_, driverProgram_)
{
    customBorderColor = customBorderColor_;
    argumentLayouts = argumentLayouts_;
    mutableBuffers = mutableBuffers_;
    style = style_;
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
    properties = readStageVariantProperties(table, spillBytes);
    loadShaderFigures = {registerCounts[0], spillBytes, properties.baseIprBytes};
    visibleFunctions.populate(reply, code.allocation.gpuAddress);
    announceCompiledFunction(reply);
}

void ProgramVariant::announceCompiledFunction(const TKCDeserializedReply& reply)
{
    namespace ML = TKCMetadata::ModuleLink;
    const TKCMetadataTable module =
        TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes())
            .table(TKCMetadata::LinkRoot::kModuleLink);
    functionId = module.u32(ML::kModuleId);
    functionName = std::string(module.string(ML::kLinkName));
    functionType = std::string(module.string(ML::kTypeName));
    emitCompiledEvent = module.flag(ML::kEmitCompiledEvent);
    requestHash = std::string(module.string(ML::kRequestHash));
    if (!emitCompiledEvent && !device->_internalBuild) return;
    FunctionCompiledEventInfo info;
    info.name = functionName;
    info.label = name;
    info.type = functionType;
    info.requestHash = requestHash;
    info.identifier = functionId;
    info.uniqueIdentifier = uniqueId;
    info.codeAddress = code.allocation.gpuAddress;
    info.codeSize = code.allocation.length;
    info.reemitOnEverySystem = emitCompiledEvent;
    if (functionSignpostsEnabled()) emitVariantCompiledSignpost(info);
    device->registerVariantEventInfo(this, info);
}

// The registry keeps copies of the strings; unregistering an address that never registered does nothing.
ProgramVariant::~ProgramVariant()
{
    if (device) device->unregisterVariantEventInfo(this);
}

std::unique_ptr<ProgramVariantESLState> ProgramVariant::makeESLState(ProgramVariantType type) const
{
    auto state = std::make_unique<ProgramVariantESLState>(type, *this);
    state->addVariantSections(*this);
    state->buildUniqueResourceMask();
    // A program made after a linking pipeline raised the figures starts with them.
    if (loadShaderFigures.raised) writeLoadShaderFigures(state->encoder, loadShaderFigures);
    state->finish();
    return state;
}

void ProgramVariant::finalizeGatherSizes(const ProgramBindingRemap&)
{
    sectionSizes[0] = gatherer.size() * sizeof(uint32_t);
    sectionSizes[1] = heapBytes;
}

}  // namespace Tarn
