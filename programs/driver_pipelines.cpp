// Driver programs found or compiled under their kind's device lock (blit fragment, blit vertex, blit
// compute, sparse and fast-clear programs, vertex fast clears, control-flow predicates, tile-dispatch
// vertex programs) and the fixed tables of driver compute pipelines (uber blits, compute fast clears, BVH
// builder kernels, tensor blits).
#include "blit/blit_compute_gather.h"
#include "compiler/tarn_compiler.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/driver_program_support.h"

namespace Tarn {
namespace {

// Stops the process as a failed compile when the variant's gathers would read outside its tables.
template <class Variant>
std::unique_ptr<Variant> refuseOutsideTables(std::unique_ptr<Variant> variant, const ProgramKeyBase& key)
{
    requireInsideDriverTables(key, *variant);
    return variant;
}

// The per-thread memory of a compute program: field 0 of the sub-table in field 0 of the architecture
// link metadata's root (0 when any of them is absent).
uint32_t archImageblockBytes(const TKCDeserializedReply& reply, bool* flag = nullptr)
{
    const TKCMetadataTable limits =
        TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotArchLoaderMetadata).bytes())
            .table(TKCMetadata::ArchRoot::kLimits);
    if (flag) *flag = limits.flag(TKCMetadata::ArchLimits::kImageblockFlag);
    return limits.u32(TKCMetadata::ArchLimits::kImageblockBytesPerThread);
}

// One body for the blit compute, sparse and fast-clear kinds.
template <class Key>
HAL300::BlitComputeProgramVariant* findOrCreateBlitCompute(Device& device, SysUnfairLock& deviceLock,
                                                           DriverProgram<HAL300::BlitComputeProgramVariant, Key>& program,
                                                           Key& key)
{
    return findOrCreateLockedDriverVariant<HAL300::BlitComputeProgramVariant>(
        device, deviceLock, program, key, true, DriverCompileFailure::NamedError, [&](const TKCDeserializedReply& reply) {
            const ProgramBindingRemap remap(reply, 0, true);
            // A reply whose state-load entries leave their lists or areas, or whose constant-calculation
            // program lies outside the code, is malformed.
            if (!ProgramVariantESLState::isReplyValid(reply, remap, ProgramVariantType::BlitCompute))
                crashDriverProgramCompile(key, KLNCompilerErrorCompilationError,
                                          std::string(kInternalCompileErrorMessage));
            auto variant = std::make_unique<HAL300::BlitComputeProgramVariant>(device, reply, remap);
            // The state-load state over the uploaded code, finished by its construction; then the
            // variant's heap resources and bytes.
            variant->esl = std::make_unique<BlitComputeProgramVariantESLState>(
                device, reply, remap,
                BufferView<unsigned char>{variant->code_address, static_cast<unsigned char*>(variant->code.allocation.cpuAddress),
                                          variant->codeSize});
            for (const GantryKilnResource* r : variant->heapResources) variant->esl->addResource(r);
            variant->esl->totalBytes += variant->heapBytes;
            variant->esl->buildUniqueResourceMask();
            // A reply whose driver-argument records point outside the gatherer is malformed.
            if (!variant->initCommon(device, reply, remap))
                crashDriverProgramCompile(key, KLNCompilerErrorCompilationError,
                                          std::string(kInternalCompileErrorMessage));
            variant->perThreadMemorySize = archImageblockBytes(reply);
            // The argument block the blit state loader writes for every dispatch of the variant.
            variant->gatherDescription = makeBlitGatherDescription(*variant);
            return variant;
        });
}

// Builds a driver compute pipeline from a reply into `slot` of the table.
template <size_t N>
void buildTablePipeline(Device& device, DriverPipelineTable<N>& table, size_t slot, const ProgramKeyBase& key,
                        const TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message,
                        bool withArchMetadata)
{
    if (error != KLNCompilerErrorNoError) crashDriverProgramAssertion(message);
    requireRemappableDriverReply(key, reply);
    std::unique_ptr<HAL300::ComputeProgramVariant> variant;
    {
        const ProgramBindingRemap remap(reply, 3, true);
        variant = std::make_unique<HAL300::ComputeProgramVariant>(device, reply, std::string(), remap, nullptr, false,
                                                                  nullptr);
    }
    if (withArchMetadata && !reply.hasExtraMetadata)
        variant->perThreadImageblockSize = archImageblockBytes(reply, &variant->imageblockFlag);
    auto pipeline = std::make_unique<ComputePipeline>();
    pipeline->setComputeVariant(variant.get(), false);
    variant->finalize();
    table.variants[slot] = std::move(variant);
    table.slots[slot].store(pipeline.release(), std::memory_order_release);
}

template <size_t N, class Key>
ComputePipeline* findOrCreateTablePipeline(Device& device, DriverPipelineTable<N>& table, size_t slot, Key& key,
                                           bool withArchMetadata)
{
    if (ComputePipeline* p = table.slots[slot].load(std::memory_order_acquire)) return p;
    SysUnfairLockGuard g(table.lock);
    if (ComputePipeline* p = table.slots[slot].load(std::memory_order_acquire)) return p;
    sendDriverRequest(
        device, key, {},
        [&](TKCDeserializedReply& reply, uint64_t error, const std::optional<std::string>& message) {
            buildTablePipeline(device, table, slot, key, reply, error, message, withArchMetadata);
        },
        false);
    return table.slots[slot].load(std::memory_order_acquire);
}

}  // namespace

size_t computeFastClearPipelineSlot(const BlitFastClearProgramKey& key)
{
    if (key.value & BlitFastClearProgramKey::kClearToBlack) return 0;
    switch (key.texelSize()) {
    case 1: return 2;
    case 2: return 3;
    case 4: return 4;
    case 5: return 5;
    case 8: return 6;
    case 16: return 7;
    default: return 8;
    }
}

size_t bvhBuilderPipelineSlot(const BVHBuilderProgramKey& key)
{
    return key.word.get(BVHBuilderKernelWord::kernelIndex) +
           kBVHBuilderKernelCount * key.word.get(BVHBuilderKernelWord::optionalVariant) +
           kBVHBuilderPipelineSlots * key.word.get(BVHBuilderKernelWord::verification);
}

// ---- Blit fragment and blit vertex programs

HAL300::BlitFragmentProgramVariant* Device::findOrCreateBlitProgramVariant(BlitFragmentProgramKey& key)
{
    DriverProgramState& dp = driverPrograms();
    return findOrCreateLockedDriverVariant<HAL300::BlitFragmentProgramVariant>(
        *this, dp.blitFragmentLock, dp.blitFragment, key, true, DriverCompileFailure::NamedError,
        [&](const TKCDeserializedReply& reply) {
            const ProgramBindingRemap remap(reply, 0, true);
            auto variant = refuseOutsideTables(std::make_unique<HAL300::BlitFragmentProgramVariant>(*this, reply, remap, key), key);
            // The argument block the blit state loader writes for every draw of the variant.
            variant->gatherDescription = makeBlitGatherDescription(*variant);
            return variant;
        });
}

HAL300::BlitVertexProgramVariant* Device::findOrCreateBlitProgramVariant(BlitVertexProgramKey& key)
{
    DriverProgramState& dp = driverPrograms();
    return findOrCreateLockedDriverVariant<HAL300::BlitVertexProgramVariant>(
        *this, dp.blitVertexLock, dp.blitVertex, key, false, DriverCompileFailure::NamedError,
        [&](const TKCDeserializedReply& reply) {
            const ProgramBindingRemap remap(reply, 0, true);
            const VsStateConfigGen3 config(reply);
            return refuseOutsideTables(
                std::make_unique<HAL300::BlitVertexProgramVariant>(*this, reply, remap, config, key), key);
        });
}

// ---- Blit compute, sparse, fast-clear and vertex fast-clear programs

HAL300::BlitComputeProgramVariant* Device::findOrCreateBlitProgramVariant(BlitComputeProgramKey& key)
{
    DriverProgramState& dp = driverPrograms();
    return findOrCreateBlitCompute(*this, dp.blitComputeLock, dp.blitCompute, key);
}

HAL300::BlitComputeProgramVariant* Device::findOrCreateBlitProgramVariant(BlitSparseProgramKey& key)
{
    DriverProgramState& dp = driverPrograms();
    return findOrCreateBlitCompute(*this, dp.blitSparseLock, dp.blitSparse, key);
}

HAL300::BlitComputeProgramVariant* Device::findOrCreateBlitProgramVariant(BlitFastClearProgramKey& key)
{
    DriverProgramState& dp = driverPrograms();
    return findOrCreateBlitCompute(*this, dp.blitFastClearLock, dp.blitFastClear, key);
}

HAL300::BlitVertexFastClearProgramVariant* Device::findOrCreateBlitProgramVariant(BlitVertexFastClearProgramKey& key)
{
    DriverProgramState& dp = driverPrograms();
    return findOrCreateLockedDriverVariant<HAL300::BlitVertexFastClearProgramVariant>(
        *this, dp.blitVertexLock, dp.blitVertexFastClear, key, false, DriverCompileFailure::NamedError,
        [&](const TKCDeserializedReply& reply) {
            const ProgramBindingRemap remap(reply, 0, true);
            const VsStateConfigGen3 config(reply);
            return refuseOutsideTables(
                std::make_unique<HAL300::BlitVertexFastClearProgramVariant>(*this, reply, remap, config), key);
        });
}

// ---- Control-flow predicate and tile-dispatch vertex programs

HAL300::ComputeProgramVariant* Device::findOrCreateComputeControlFlowPredicateProgram(
    const ComputeControlFlowPredicateProgramKey& key)
{
    DriverProgramState& dp = driverPrograms();
    ComputeControlFlowPredicateProgramKey lookup = key;
    return findOrCreateLockedDriverVariant<HAL300::ComputeProgramVariant>(
        *this, dp.controlFlowPredicateLock, dp.controlFlowPredicate, lookup, false, DriverCompileFailure::NamedError,
        [&](const TKCDeserializedReply& reply) {
            const ProgramBindingRemap remap(reply, 0, true);
            auto variant = std::make_unique<HAL300::ComputeProgramVariant>(*this, reply, std::string(), remap, nullptr,
                                                                           false, nullptr);
            variant->finalize();
            return variant;
        });
}

HAL300::TileDispatchVertexProgramVariant* Device::findOrCreateTileDispatchVertexProgram(
    const TileDispatchVertexProgramKey& key)
{
    DriverProgramState& dp = driverPrograms();
    TileDispatchVertexProgramKey lookup = key;
    return findOrCreateLockedDriverVariant<HAL300::TileDispatchVertexProgramVariant>(
        *this, dp.tileDispatchVertexLock, dp.tileDispatchVertex, lookup, false, DriverCompileFailure::Assertion,
        [&](const TKCDeserializedReply& reply) {
            const ProgramBindingRemap remap(reply, 0, true);
            const VsStateConfigGen3 config(reply);
            // A reply whose gathers would read outside the variant's tables is malformed.
            return refuseOutsideTables(
                std::make_unique<HAL300::TileDispatchVertexProgramVariant>(*this, reply, remap, config), lookup);
        });
}

// ---- Driver compute-pipeline tables

ComputePipeline* Device::findOrCreateUberBlitPipeline(UberBlitProgramKey& key)
{
    // The operation indexes the table: a word beyond it would write outside it.
    if (key.value >= kUberBlitPipelineSlots)
        failDriverProgramAssertion("findOrCreateUberBlitPipeline", "operation < kUberBlitPipelineSlots");
    return findOrCreateTablePipeline(*this, driverPrograms().uberBlitPipelines, key.value, key, true);
}

ComputePipeline* Device::findOrCreateComputeFastClearPipeline(BlitFastClearProgramKey& key)
{
    return findOrCreateTablePipeline(*this, driverPrograms().computeFastClearPipelines,
                                     computeFastClearPipelineSlot(key), key, false);
}

ComputePipeline* Device::findOrCreateBVHBuilderPipeline(BVHBuilderProgramKey& key)
{
    const size_t slot = bvhBuilderPipelineSlot(key);
    if (slot >= kBVHBuilderPipelineSlots)
        failDriverProgramAssertion("findOrCreateBVHBuilderPipeline", "slot < kBVHBuilderPipelineSlots");
    return findOrCreateTablePipeline(*this, driverPrograms().bvhBuilderPipelines, slot, key, false);
}

ComputePipeline* Device::findOrCreateTensorBlitPipeline(TensorBlitProgramKey& key)
{
    if (key.value >= kTensorBlitPipelineSlots)
        failDriverProgramAssertion("findOrCreateTensorBlitPipeline", "slot < kTensorBlitPipelineSlots");
    return findOrCreateTablePipeline(*this, driverPrograms().tensorBlitPipelines, key.value, key, false);
}

}  // namespace Tarn
