// Pipeline binding and the one kernel launch every compute dispatch ends in.
#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "compute/compute_context.h"
#include "compute/compute_dispatch.h"
#include "compute/compute_dispatch_inline.h"
#include "compute/compute_indirect_dispatch.h"
#include "compute/compute_pipeline.h"
#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_options.h"
#include "device/tarna_device_template.h"
#include "isa/esl_state_load_use.h"
#include "memory/tarn_heap_buffer.h"
#include "memory/tarna_mempool_template.h"
#include "memory/tarna_buffer.h"
#include "memory/tarna_resource_group_template.h"
#include "programs/driver_programs.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/trace.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/compute_program_variant.h"
#include "render/tarna_render_usc_state_loader.h"

namespace Tarn {

namespace {

using R = TarnComputeCommandRec;
using A = ComputeDriverArgumentTable;

constexpr uint32_t kSlotGrid = 35, kSlotThreadgroupSize = 36, kSlotFastDivide = 37, kSlotScsTable = 62;
constexpr uint32_t kSlotGot = 56, kSlotGlobalConstructors = 58, kSlotRowSplitOrigin = 55;
constexpr uint32_t kSlotSamplerHeap = 47, kSlotDispatchInformation = 67, kSlotToolsDispatch = 68;
constexpr uint32_t kSlotTextureRegion0 = 44, kSlotTextureRegion1 = 45, kSlotSamplerRegion = 48, kSlotUserDataRegion = 63;
// Kind 8 of the state-loader programs tracker: "compute-sl".
constexpr uint32_t kStateLoaderKindCompute = 8;
constexpr uint32_t kComputeTraceLaunch = 0x102;
constexpr uint32_t kProgramPool = 5;
constexpr uint32_t kComputeTraceLaunchStack = 0x103;
// The fence token after a serial launch, without and with the flush.
const uint32_t kBarrierWords[2] = {cdmBarrierWord(false), cdmBarrierWord(true)};

uint32_t nextPow2(uint32_t v)
{
    return v < 2 ? 1 : std::bit_ceil(v);
}

const DynamicLoader::RuntimeState* runtimeOf(const ComputePipeline* p)
{
    return p && p->user ? &p->user->loader_runtime_state : nullptr;
}

}  // namespace

template <class S>
void ComputeContext<S>::setPipelineCommon(ComputePipeline* p)
{
    pipeline = p;
    pipelineStateEmitted = 0;
    if (!p) return;
    const ComputeProgramVariant* v = p->getComputeVariant();
    if (v) {
        // A slot the variant's write mask does not name is only read; a written slot is used as well.
        for (int i = 0; i < 2; ++i) {
            kernelBufferWrite[i] = v->figures.writtenBuffers[i];
            kernelBufferUse[i] = v->properties.usedBuffers.words[i] | kernelBufferWrite[i];
        }
    }
    // A pipeline without an SCS table, binary-linking slots and the fast-divide table binds only the
    // null SCS slot, which names no resource.
    const UserComputePipelineState* user = p->user.get();
    if ((user && (user->scs_per_shader_config_table || user->requires_binary_linking_bindings)) ||
        (v && v->figures.has(ComputeVariantFlag::kNeedsFastIntegerDivide))) {
        bindPipelineDriverSlots(p, v);
    } else {
        setPipelineDriverSlot(kSlotScsTable, nullBufferAddress, nullptr, nullptr, false);
    }
    // The merge reads and writes only the payload figures, which no slot above reads.
    rayPayloadMerges.merge(rayPayloadSizes, p->rayPayload);
}

template <class S>
void ComputeContext<S>::bindPipelineDriverSlots(const ComputePipeline* p, const ComputeProgramVariant* v)
{
    // Project choice: a heap buffer needs residency when it has a backing resource.
    auto resourceOf = [](const HeapBuffer* b) { return b && b->resource() ? &b->resource()->_res : nullptr; };

    const HeapBuffer* table = p->user ? p->user->scs_per_shader_config_table.get() : nullptr;
    if (table)
        setPipelineDriverSlot(kSlotScsTable, table->gpuAddress(), table->cpuAddress(), resourceOf(table), resourceOf(table) != nullptr);
    else
        setPipelineDriverSlot(kSlotScsTable, nullBufferAddress, nullptr, nullptr, false);

    if (v && v->figures.has(ComputeVariantFlag::kNeedsFastIntegerDivide)) {
        TarnBuffer* divide = device->_impl->driverPrograms().fastIntegerDivideBuffer.get();
        if (divide) {
            setPipelineDriverSlot(kSlotFastDivide, divide->_res.gpuAddress, static_cast<uint8_t*>(divide->_res.cpuAddress), &divide->_res, true);
            // Project choice: the usage object's binding kinds are the ten argument-table kinds, so the table
            // is registered as a buffer (kind 0) at slot 37.
            if (resourceGroupUsage) resourceGroupUsage->setResource(divide, 0, kSlotFastDivide);
            if (apiResourceList) KLNResourceListAddResource(apiResourceList, divide);
        } else {
            setPipelineDriverSlot(kSlotFastDivide, nullBufferAddress, nullptr, nullptr, false);
        }
    }

    if (p->user && p->user->requires_binary_linking_bindings) {
        // The null address is set aside while the two runtime-state slots are written: a missing
        // offset table reads 0, a missing constructor table the set-aside null address.
        const uint64_t savedNull = nullBufferAddress;
        nullBufferAddress = 0;
        const DynamicLoader::RuntimeState& rs = p->user->loader_runtime_state;
        const HeapBuffer* got = rs.got.get();
        const HeapBuffer* ctors = rs.global_constructors.get();
        setPipelineDriverSlot(kSlotGot, got ? got->gpuAddress() : nullBufferAddress, got ? got->cpuAddress() : nullptr, resourceOf(got),
                   resourceOf(got) != nullptr);
        setPipelineDriverSlot(kSlotGlobalConstructors, ctors ? ctors->gpuAddress() : savedNull, ctors ? ctors->cpuAddress() : nullptr,
                   resourceOf(ctors), resourceOf(ctors) != nullptr);
        nullBufferAddress = savedNull;
    }
}

template <class S>
bool ComputeContext<S>::executeKernelCommonImpl(uint32_t pool, const uint32_t threads[3], const uint32_t groups[3])
{
    // Every dimension is checked before anything is written (a dimension of 0 would make a division
    // constant's divisor 0).
    // The API's dispatch methods check the pipeline's threadgroup limit first; driver launches come
    // here directly.
    if (!pipeline || !threads[0] || !threads[1] || !threads[2]) return false;
    uint64_t gpu = 0;
    // The take inside the pool's buffer when it has the room (what `allocate` does then, without the
    // take's checks), else `allocate`.
    uint8_t* record = dataBufferAllocator.reserveAndTakeInBuffer(3, DispatchGridRecordLayout::kSize, 4, &gpu);
    if (!record) record = dataBufferAllocator.allocate(3, DispatchGridRecordLayout::kSize, 4, &gpu);
    if (!record) std::abort();
    using G = DispatchGridRecordLayout;
    std::span<uint8_t> r(record, G::kSize);
    sysRecordSet(r, G::gridX, groups[0]);
    sysRecordSet(r, G::gridY, groups[1]);
    sysRecordSet(r, G::gridZ, groups[2]);
    sysRecordSet(r, G::threadsX, threads[0]);
    sysRecordSet(r, G::threadsY, threads[1]);
    sysRecordSet(r, G::threadsZ, threads[2]);
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(3)];
    const GantryAllocationRecord* res = b.resource ? &b.resource->_res : nullptr;
    bindDriverSlot(kSlotGrid, gpu, record, res);
    bindDriverSlot(kSlotThreadgroupSize, gpu + 12, record + 12, res);
    if (!setDirectThreadgroupGridInline(*driverArgs, groups, threads, &threadgroupSizeWords)) return false;
    return performEnqueueKernel(pool, 0, EnqueueMode::DirectThreadgroups);
}

template <class S>
bool ComputeContext<S>::executeKernelThreadsInternal(uint32_t pool, const uint32_t grid[3], const uint32_t threads[3])
{
    if (!pipeline || !threads[0] || !threads[1] || !threads[2]) return false;
    if (uint64_t{threads[0]} * threads[1] * threads[2] > pipeline->maxTotalThreadsPerThreadgroup) return false;
    uint64_t gpu = 0;
    // As in the threadgroup form: inside the pool's buffer when it has the room, else `allocate`.
    uint8_t* record = dataBufferAllocator.reserveAndTakeInBuffer(3, DispatchGridRecordLayout::kSize, 4, &gpu);
    if (!record) record = dataBufferAllocator.allocate(3, DispatchGridRecordLayout::kSize, 4, &gpu);
    if (!record) std::abort();
    using G = DispatchGridRecordLayout;
    std::span<uint8_t> r(record, G::kSize);
    sysRecordSet(r, G::gridX, grid[0]);
    sysRecordSet(r, G::gridY, grid[1]);
    sysRecordSet(r, G::gridZ, grid[2]);
    sysRecordSet(r, G::threadsX, 1);
    sysRecordSet(r, G::threadsY, 1);
    sysRecordSet(r, G::threadsZ, 1);
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(3)];
    const GantryAllocationRecord* res = b.resource ? &b.resource->_res : nullptr;
    bindDriverSlot(kSlotGrid, gpu, record, res);
    bindDriverSlot(kSlotThreadgroupSize, gpu + 12, record + 12, res);
    if (!setDirectThreadGrid(*driverArgs, grid, threads, &threadgroupSizeWords)) return false;
    return performEnqueueKernel(pool, 0, EnqueueMode::DirectThreads);
}

template <class S>
bool ComputeContext<S>::refreshHeap(MempoolCore* heap, std::initializer_list<uint32_t> slots, bool indirect)
{
    if (!heap || slots.size() == 0 || slots.size() > MempoolCore::kMaxParts) return false;
    uint64_t bases[MempoolCore::kMaxParts] = {};
    MempoolCore::ChunkInfo parts[MempoolCore::kMaxParts] = {};
    size_t i = 0;
    for (uint32_t slot : slots) {
        bases[i] = driverArgs->slotAddress(slot);
        parts[i] = {&bases[i], &slotResource[slot]};
        ++i;
    }
    bool sparse = false;
    const bool changed = heap->addToResourceList(parts, apiResourceList, &sparse);
    if (!changed) return false;
    i = 0;
    for (uint32_t slot : slots) {
        driverArgs->setSlot(slot, bases[i], 0);
        boundBufferMask[slot / 64] |= uint64_t{1} << (slot % 64);
        ++i;
    }
    dirtyFlags |= 1;
    // The heap adds its buffers to the API's list when one is recorded (and never in its sparse
    // form); work that reaches the heap through indirect paths needs them in the kick as well.
    const bool addedItself = apiResourceList && !sparse;
    if ((indirect || executedIndirectCommandBuffer) && !addedItself)
        for (uint32_t slot : slots) GantryResourceListAddResource(resourceList, slotResource[slot], kComputeUsageDriverInternal);
    return true;
}

template <class S>
void ComputeContext<S>::duplicateShaderAddresses()
{
    if (!captureProgramAddresses || !duplicateShaderAddressesOn || !intersectionTables) return;
    MempoolCore* heap = nullptr;
    std::shared_ptr<void> clones =
        cloneComputeIntersectionTables(device, *intersectionTables, programsTracker.get(), apiResourceList, resourceList, &heap);
    if (!clones || !heap) return;
    intersectionFunctionTablePool = heap;
    clonedTables.push_back(std::move(clones));
    refreshHeap(intersectionFunctionTablePool, {50}, false);
}

template <class S>
void ComputeContext<S>::appendProgramAddressTables()
{
    if (!pipeline) return;
    const char* label = programAddressLabel ? programAddressLabel->c_str() : nullptr;
    // Project choice: without a label the state-load programs are listed as "compute-sl".
    const std::string slLabel = programAddressLabel ? *programAddressLabel + "-sl" : std::string("compute-sl");
    if (std::optional<KLNPipelineStateBinariesByType> map = pipeline->getPipelineBinariesMap(label))
        for (const auto& [key, binaries] : *map)
            for (const Ref<_KLNPipelineStateBinary>& b : binaries)
                if (b && seenBinaryIdentifiers.insert(b->uniqueIdentifier()).second) binariesByKey[key].push_back(b);
    KLNProgramAddressTableMappedBinaries& out = currentCommandTables ? *currentCommandTables : programAddressTables;
    pipeline->appendProgramAddressTables(out, label);
    if (programsTracker) {
        for (uint32_t i = 0; i < programsTracker->count; ++i) {
            const StateLoaderProgramsTracker::Entry& e = programsTracker->entries[i];
            out.push_back(_KLNProgramAddressTableMappedBinary::initWithMappedAddress_mappedSize_binaryUniqueId_type(
                e.gpuAddress, e.size, e.debugIdentifier, slLabel));
        }
        programsTracker->count = 0;
    }
}

template <class S>
bool ComputeContext<S>::splitsDispatches() const
{
    const ComputeProgramVariant* v = pipeline ? pipeline->getComputeVariant() : nullptr;
    return (device->_impl->_deviceOptions & DeviceOptions::computeSplitDispatch) && v &&
           !v->figures.has(ComputeVariantFlag::kReadsDispatchInformation);
}

template <class S>
void ComputeContext<S>::bindRowSplitOrigin(const uint32_t* groups, const uint32_t* threads, uint32_t firstRow)
{
    uint64_t gpu = 0;
    uint8_t* at = dataBufferAllocator.allocate(3, RowSplitOriginLayout::kSize, 4, &gpu);
    if (!at) std::abort();
    std::memset(at, 0, RowSplitOriginLayout::kSize);
    if (groups && threads) {
        using O = RowSplitOriginLayout;
        std::span<uint8_t> r(at, O::kSize);
        sysRecordSet(r, O::groupOriginY, firstRow);
        sysRecordSet(r, O::groupsX, groups[0]);
        sysRecordSet(r, O::groupsY, groups[1]);
        sysRecordSet(r, O::groupsZ, groups[2]);
        sysRecordSet(r, O::threadOriginY, firstRow * threads[1]);
        sysRecordSet(r, O::threadsX, groups[0] * threads[0]);
        sysRecordSet(r, O::threadsY, groups[1] * threads[1]);
        sysRecordSet(r, O::threadsZ, groups[2] * threads[2]);
        sysRecordSet(r, O::one, 1);
    }
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(3)];
    bindDriverSlot(kSlotRowSplitOrigin, gpu, at, b.resource ? &b.resource->_res : nullptr);
}

template <class S>
uint32_t ComputeContext<S>::dispatchThreadgroups(const uint32_t groups[3], const uint32_t threads[3])
{
    if (!pipeline) return 0;
    // A threadgroup over the pipeline's limit is dropped without a report.
    auto fits = [&] { return uint64_t{threads[0]} * threads[1] * threads[2] <= pipeline->maxTotalThreadsPerThreadgroup; };
    featureWord |= 1;
    uint32_t launched = 0;
    auto launch = [&](const uint32_t* chunk) {
        commandIndexRange[0] = Base::userDrawTokenNext;
        if (executeKernelCommonImpl(kDataBufferPoolComputeControlStream, threads, chunk)) ++launched;
        commandIndexRange[1] = Base::userDrawTokenNext;
    };
    if (!splitsDispatches()) {
        if (fits()) launch(groups);
        return launched;
    }
    // Tall grids are launched in chunks of at most 64 rows of threadgroups, each with the origin of its
    // first row; a grid of 0 rows launches nothing.
    RowSplitChunk chunks[64];
    uint32_t rowsLeft = groups[1];
    while (rowsLeft) {
        const size_t n = rowSplitChunks(rowsLeft, chunks);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t firstRow = groups[1] - rowsLeft + chunks[i].firstRow;
            bindRowSplitOrigin(groups, threads, firstRow);
            if (!fits()) return launched;
            const uint32_t chunk[3] = {groups[0], chunks[i].rows, groups[2]};
            launch(chunk);
        }
        // The chunk table holds 64 chunks: taller grids continue from the next row.
        uint32_t taken = 0;
        for (size_t i = 0; i < n; ++i) taken += chunks[i].rows;
        rowsLeft -= taken;
    }
    return launched;
}

template <class S>
uint32_t ComputeContext<S>::dispatchThreads(const uint32_t grid[3], const uint32_t threads[3])
{
    if (!pipeline) return 0;
    // A form that is not split still reads an origin record: one of zeros, bound before the limit is
    // checked.
    if (splitsDispatches()) bindRowSplitOrigin(nullptr, nullptr, 0);
    if (uint64_t{threads[0]} * threads[1] * threads[2] > pipeline->maxTotalThreadsPerThreadgroup) return 0;
    featureWord |= 1;
    commandIndexRange[0] = Base::userDrawTokenNext;
    const bool launched = executeKernelThreadsInternal(kDataBufferPoolComputeControlStream, grid, threads);
    commandIndexRange[1] = Base::userDrawTokenNext;
    return launched ? 1 : 0;
}

template <class S>
void ComputeContext<S>::bindDispatchInformation()
{
    uint64_t gpu = 0;
    uint8_t* at = dataBufferAllocator.allocate(3, DispatchInformationLayout::kSize, 16, &gpu);
    if (!at) std::abort();
    using D = DispatchInformationLayout;
    std::span<uint8_t> r(at, D::kSize);
    sysRecordSet(r, D::toolsDispatchBuffer, driverArgs->slotAddress(kSlotToolsDispatch));
    sysRecordSet(r, D::grid, driverArgs->slotAddress(kSlotGrid));
    sysRecordSet(r, D::threadgroupSize, driverArgs->slotAddress(kSlotThreadgroupSize));
    sysRecordSet(r, D::stageInRegion, driverArgs->slotAddress(kComputeSlotStageInRegion));
    const GantryDataBufferPoolBuffer& b = storage->poolBuffers[dataBufferAllocator.remapDBClass(3)];
    bindDriverSlot(kSlotDispatchInformation, gpu, at, b.resource ? &b.resource->_res : nullptr);
}

template <class S>
void ComputeContext<S>::publishDescriptorHeaps(uint32_t generation, bool indirect)
{
    Device& core = *device->_impl;
    boundDescriptorHeapGeneration = generation;
    refreshHeap(core._textureDescriptorPool.get(), {42, 43, 46}, indirect);
    refreshHeap(core._bvhStatePool.get(), {59}, indirect);
    // The heap-base table's two words name the device's pipeline-handle pools.
    const std::array<MempoolCore*, 2> tablePools = core.pipelineHandlePools();
    for (uint32_t w = 0; w < 2; ++w) {
        if (!tablePools[w] || !heapTableCPU) continue;
        uint64_t base = 0;
        std::memcpy(&base, heapTableCPU + 8 * w, 8);
        if (tablePools[w]->addSinglePartToResourceList(base, heapTableRecords[w], apiResourceList))
            std::memcpy(heapTableCPU + 8 * w, &base, 8);
        if (heapTableRecords[w]) GantryResourceListAddResource(resourceList, heapTableRecords[w], kComputeUsageDriverInternal);
    }
    refreshHeap(core._intersectionTableEntryPool.get(), {65}, indirect);
    refreshHeap(intersectionFunctionTablePool ? intersectionFunctionTablePool : core._userIntersectionFunctionTablePool.get(), {50},
                indirect);
    refreshHeap(visibleFunctionTablePool ? visibleFunctionTablePool : core._visibleFunctionTablePool.get(), {51}, indirect);
    refreshHeap(core._tensorStatePool.get(), {64}, indirect);
}

template <class S>
void ComputeContext<S>::publishSamplerHeap(uint32_t samplerGeneration, bool indirect)
{
    boundSamplerHeapGeneration = samplerGeneration;
    refreshHeap(device->_impl->_samplerPool.get(), {kSlotSamplerHeap}, indirect);
    setCommand(R::samplerHeapAddress, driverArgs->slotAddress(kSlotSamplerHeap));
    setCommand(R::samplerHeapGeneration, samplerGeneration);
}

template <class S>
inline void ComputeContext<S>::prepareForLaunch(bool indirect)
{
    noteKernelEnqueued();
    const ComputeProgramVariant* variant = pipeline ? pipeline->getComputeVariant() : nullptr;
    if (!indirect && variant && variant->figures.has(ComputeVariantFlag::kReadsDispatchInformation)) bindDispatchInformation();

    Device& core = *device->_impl;
    // The one epoch of the device's descriptor pools changes whenever one of them gets new storage.
    const uint32_t generation = core._poolEpoch.load(std::memory_order_relaxed);
    if (generation != boundDescriptorHeapGeneration) publishDescriptorHeaps(generation, indirect);

    // Project choice: the device's sampler-heap generation word is its pool epoch plus one (0 without
    // a sampler pool).
    const uint32_t samplerGeneration = core._samplerPool ? generation + 1 : 0;
    if (samplerGeneration != boundSamplerHeapGeneration) publishSamplerHeap(samplerGeneration, indirect);

    core._alwaysResident.addToResourceList(resourceList, kComputeUsageDriverInternal, residentGeneration);
}

template <class S>
void ComputeContext<S>::prepareForEnqueue(bool indirect)
{
    prepareForLaunch(indirect);
}

template <class S>
inline void ComputeContext<S>::refreshResidency(const ComputeProgramVariant& variant)
{
    // The classic face has nothing to enter when no slot the kernel uses was bound since the last launch
    // and the texture step has nothing to look at (no texture bound, or a kernel that neither reads nor
    // writes a texture): the common launch that only rebinds its grid records, and the first launch
    // after a switch to a kernel without textures whose buffer slots the previous one used, return here.
    if constexpr (S::kClassic) {
        const ComputeVariantFigures& f = variant.figures;
        const bool buffers = (dirtyFlags & 1) && ((boundBufferMask[0] & kernelBufferUse[0]) | (boundBufferMask[1] & kernelBufferUse[1]));
        if (!buffers && !((dirtyFlags & 2) && (f.usedTextures[0] | f.writtenTextures[0] | f.usedTextures[1] | f.writtenTextures[1])))
            return;
    }
    enterBoundResidency(variant);
}

namespace {

// Whether every value of `now` is at least the kept one: four values to a vector compare, the rest one
// by one.
[[gnu::always_inline]] inline bool spillConfigCovers(const SpillInfoGen4::SpillConfig& now, const SpillInfoGen4::SpillConfig& kept)
{
    using Lanes = int32_t __attribute__((vector_size(16)));
    constexpr size_t kValues = std::size(SpillInfoGen4::SpillConfig{}.c), kVectors = kValues / 4;
    Lanes below{};
#pragma GCC unroll 4
    for (size_t i = 0; i < kVectors; ++i) {
        Lanes a, b;
        std::memcpy(&a, now.c + 4 * i, sizeof a);
        std::memcpy(&b, kept.c + 4 * i, sizeof b);
        below |= a < b;
    }
    uint64_t halves[2];
    std::memcpy(halves, &below, sizeof halves);
    bool covered = (halves[0] | halves[1]) == 0;
    for (size_t i = 4 * kVectors; i < kValues; ++i) covered &= now.c[i] >= kept.c[i];
    return covered;
}

// The six inputs compared with one branch (field by field: a key just built is still in its six stores).
template <class Key>
[[gnu::always_inline]] inline bool sameSpillInputs(const Key& a, const Key& b)
{
    return ((a.stack ^ b.stack) | (a.registers ^ b.registers) | (a.interfaceBytes ^ b.interfaceBytes) |
            (a.threadgroupMemory ^ b.threadgroupMemory) | (a.imageblock ^ b.imageblock) | (a.threads ^ b.threads)) == 0;
}

// Whether a kept check with these inputs still holds; then the compute stage is marked as the check
// would mark it.
template <class Checks, class Key>
[[gnu::always_inline]] inline bool keptSpillCheckHolds(const Checks& checks, SpillInfoGen4& spill, const Key& key)
{
    for (const auto& c : checks) {
        if (!c.filled || !sameSpillInputs(c.key, key)) continue;
        if (!spillConfigCovers(spill.config, c.after)) return false;
        spill.stage = SpillInfoGen4::kStageCompute;
        return true;
    }
    return false;
}

}  // namespace

template <class S>
bool ComputeContext<S>::runComputeSpillCheck(const SpillCheckKey& key)
{
    const bool grew = spillInfo->checkSpillParamsForCompute(key.stack, key.registers, key.interfaceBytes, key.threadgroupMemory,
                                                            key.imageblock, key.threads);
    spillChecks[nextSpillCheck] = {key, spillInfo->config, true};
    nextSpillCheck = (nextSpillCheck + 1) % spillChecks.size();
    return grew;
}

// Inline in the launch, which comes next in this file.
template <class S>
[[gnu::always_inline]] inline bool ComputeContext<S>::checkComputeSpill(const SpillCheckKey& key)
{
    return !keptSpillCheckHolds(spillChecks, *spillInfo, key) && runComputeSpillCheck(key);
}

template <class S>
bool ComputeContext<S>::performEnqueueKernel(uint32_t pool, uint64_t indirectAddress, EnqueueMode mode)
{
    if (!pipeline || !kernelCommand) return false;
    auto* variant = pipeline->getComputeVariant();
    if (!variant || !variant->esl) return false;
    const DynamicLoader::RuntimeState* rs = runtimeOf(pipeline);

    if (captureProgramAddresses) duplicateShaderAddresses();
    prepareForLaunch(false);
    // Inside a virtual substream the words are staged in pool 33 and scheduled later.
    const bool staged = inVirtualSubstream;
    const uint32_t streamPool = staged ? kDataBufferPoolCPUOnly : pool;
    if (rs && rs->uses_dpg) setCommand(R::launchByte24f, command(R::launchByte24f) | 1);

    // The CPU threadgroup-size optimisation of a direct launch, before anything is sized by the
    // threadgroup.
    if (!indirectAddress && variant->imageblockFlag && !(rs && rs->reads_tgsrs) && !variant->static_threadgroup_memory_length &&
        !variant->reserved_threadgroup_words && !variant->threadgroupMemoryIndexCount()) {
        uint32_t optimizedMode = static_cast<uint32_t>(mode);
        directTGSizeOptimization(*variant, *driverArgs, optimizedMode);
        mode = static_cast<EnqueueMode>(optimizedMode);
    }
    const uint32_t* tpt = &driverArgs->words[A::kThreadsPerThreadgroupWord];
    const uint64_t threads = uint64_t{tpt[0]} * tpt[1] * tpt[2];

    // Threadgroup memory: static, then each dynamic buffer at its offset (bit 31 set), then the
    // local-memory spill of the threadgroup that runs. Mend: the spill is sized after any change of the
    // threadgroup size (the threadgroup-size optimisation runs before this point), so that it covers
    // the launched threadgroup and not the API's.
    // The first dynamic buffer starts behind the words the kernel reserves for itself.
    uint64_t tgBytes = uint64_t{variant->reserved_threadgroup_words} * 4;
    const auto indices = variant->globalBindings.threadgroup_memory_indices.indices();
    for (uint32_t index : indices) {
        if (index >= A::kThreadgroupMemoryIndices) continue;
        driverArgs->words[A::kThreadgroupMemoryOffsetsWord + index] = static_cast<uint32_t>(tgBytes) | 0x80000000u;
        tgBytes += driverArgs->words[A::kThreadgroupMemoryLengthsWord + index];
    }
    if (rs && (rs->max_lm_spill_size || rs->max_sgpr_lm_size))
        tgBytes += uint64_t{rs->max_lm_spill_size} * threads + uint64_t{rs->max_sgpr_lm_size} * 96;
    threadgroupMemoryBytes = static_cast<uint32_t>(std::min<uint64_t>(tgBytes, UINT32_MAX));

    // Imageblock bytes.
    const uint32_t perSample = variant->perThreadImageblockSize;
    const uint32_t imageblockBytes = imageblockWidth && imageblockHeight && perSample
                                         ? std::max(imageblockDepth, 1u) * ((perSample + 3) / 4) * nextPow2(imageblockWidth) * 4 *
                                               nextPow2(imageblockHeight)
                                         : 0;

    // Per-variant work when the variant changes: the pipeline's resources and the spill needs.
    if (variant != lastEnqueuedVariant) {
        // The slots the new variant uses that the previous one did not (all of them after none) are
        // bound again at this launch. The previous variant's masks are kept here: its pipeline may be
        // gone by now.
        // The masks are read before any is written (the compiler cannot tell the arrays apart).
        const uint64_t kept = lastEnqueuedVariant != nullptr ? ~uint64_t{0} : 0;
        const ComputeVariantFigures& f = variant->figures;
        const uint64_t buffers[2] = {variant->properties.usedBuffers.words[0] | f.writtenBuffers[0],
                                     variant->properties.usedBuffers.words[1] | f.writtenBuffers[1]};
        const uint64_t textures[2] = {f.usedTextures[0] | f.writtenTextures[0], f.usedTextures[1] | f.writtenTextures[1]};
        const uint64_t lastBuffers[2] = {lastVariantBuffers[0] & kept, lastVariantBuffers[1] & kept};
        const uint64_t lastTextures[2] = {lastVariantTextures[0] & kept, lastVariantTextures[1] & kept};
        for (int i = 0; i < 2; ++i) {
            boundBufferMask[i] |= buffers[i] & ~lastBuffers[i];
            boundTextureMask[i] |= textures[i] & ~lastTextures[i];
            lastVariantBuffers[i] = buffers[i];
            lastVariantTextures[i] = textures[i];
        }
        dirtyFlags |= 3;
        lastEnqueuedVariant = variant;
        pipeline->bindResources(resourceList, listedResourcesOf(pipeline));
        const uint32_t stack = rs ? rs->tls_alloc_size + rs->total_spill_buffer_bytes : 0;
        const bool grew = checkComputeSpill({stack, pipeline->temporaryRegisters, rs ? rs->total_ipr_buffer_bytes : 0,
                                             threadgroupMemoryBytes, imageblockBytes,
                                             indirectAddress ? 0 : static_cast<uint32_t>(threads)});
        if (grew) {
            encoderKindMask |= uint64_t{1} << 53;
            spillInfo->allocateUSCSpillBuffer(*reinterpret_cast<TarnUMADescRec*>(kernelCommand->record() + kDockyardComputeUMADescriptorOffset),
                                              false);
        }
        if (stack && GantryDeviceTracingEnabled())
            GantryDeviceTraceEvent(0, kComputeTraceClass, kComputeTraceLaunchStack, commandBufferTraceId, encoderTraceId, stack, 0);
    }

    // Dispatch kind.
    if (mode != EnqueueMode::DirectThreadgroups) setCommand(R::dispatchKind, 2);
    else if (command(R::dispatchKind) == 0) setCommand(R::dispatchKind, variant->figures.directThreadgroupDispatchKind());

    // Residency of the slots bound since the last launch that the kernel uses.
    refreshResidency(*variant);
    boundBufferMask[0] = boundBufferMask[1] = 0;
    boundTextureMask[0] = boundTextureMask[1] = 0;
    dirtyFlags = 0;

    // Reservations: the argument block, the state-load program, the launch words and the fence token.
    const std::span<const uint8_t> program = variant->esl->encoder.program();
    const uint32_t argumentPool = dataBufferAllocator.protectionOptions() == 0 ? kDataBufferPoolComputeSaveArea : 3;
    const uint64_t argumentBytes = variant->gather.gather_size_0;
    const uint64_t launchBytes = indirectAddress ? 36 : 40;
    const bool serial = dispatchType != KLNDispatchTypeConcurrent;
    // Inline at both calls: the first is on every launch, and a closure passed out of line costs the
    // launch a store of each capture.
    auto reserveAll = [&]() __attribute__((always_inline)) {
        const uint32_t sequence = substreamCount && currentSubstream >= 0 ? static_cast<uint32_t>(currentSubstream) : kTarnCDMNoSequence;
        const bool args = !argumentBytes || (ensurePool(argumentPool) && dataBufferAllocator.reserve(argumentPool, argumentBytes + 31, 32));
        const bool prog = dataBufferAllocator.reserve(kProgramPool, program.size() + 63, 64);
        bool words;
        if (staged) {
            words = ensurePool(streamPool) && dataBufferAllocator.reserve(streamPool, launchBytes, 4) &&
                    tarnaReserveCDMTokenSpace<HAL300::Encoders>(kDataBufferPoolResizable, dataBufferAllocator, launchBytes + 4, false,
                                                                false, kTarnCDMNoSequence, {kTarnDataBufferReserveExtend});
        } else {
            words = tarnaReserveCDMTokenSpace<HAL300::Encoders>(streamPool, dataBufferAllocator, launchBytes + (serial ? 4 : 0),
                                                                false, substreamCount != 0, sequence, {});
        }
        return args && prog && words;
    };
    bool reserved = reserveAll();
    const bool listFull = resourceListFull();
    if (listFull && !controlFlow.blocks.empty()) {
        // Inside an open GPU-side block a restart would move the rest of the block into another kick,
        // away from the branches that jump over it: the pass fails instead and restarts when the
        // outermost block closes.
        passFlags |= kPassFailed;
    } else if (listFull) {
        restartComputePass(kPassPool);
        passFlags &= static_cast<uint8_t>(~kPassNoKernelYet);
        reserved = reserveAll();
        if (resourceListFull()) passFlags |= kPassFailed;
    }
    // Left open by the hardware description: a launch whose pools got no room while the list was full
    // is dropped (project choice); the failure flag stays set.
    if (!reserved) {
        ++droppedLaunches;
        return false;
    }

    // Texture stores flush at the barrier unless the pass opted out and no compressed texture is
    // written; the compute command's byte 0x24a follows the second option byte the same way.
    if (rs && rs->has_texture_stores) {
        if (!flushOption || Base::compressedWriteFlags[0]) barrierFlushFlag = 1;
        if (!flushOption || Base::compressedWriteFlags[1]) setCommand(R::launchByte24a, 1);
    }

    // Without partial SIMD groups only whole groups of 32 threads run; project choice: such a launch is
    // dropped before any of its words are written.
    if (mode != EnqueueMode::IndirectThreads && !variant->any_threadgroup_size && threads % 32 != 0) {
        ++droppedLaunches;
        return false;
    }

    driverArgs->words[A::kImageblockBytesWord] = imageblockBytes;
    driverArgs->words[A::kThreadgroupMemoryBytesWord] = threadgroupMemoryBytes;

    // The argument block: the 64-bit entries (buffer addresses, texture and sampler words) from the
    // driver table and the user table behind it by flat offset, then the 32-bit driver words by section,
    // then the variant's constant bits ORed into their words. Words no entry fills stay 0.
    uint64_t argumentGPU = 0;
    if (argumentBytes) {
        uint8_t* block = dataBufferAllocator.take(argumentPool, argumentBytes, 32, &argumentGPU);
        if (!block) return false;
        std::memset(block, 0, argumentBytes);
        const VariantGatherState& g = variant->gather;
        // The argument buffer's regions the kernel reads its textures, samplers and trailing user data
        // from.
        const ComputeVariantFigures& f = variant->figures;
        auto region = [&](uint32_t slot, uint32_t offset) {
            driverArgs->setSlot(slot, argumentGPU + offset, reinterpret_cast<uint64_t>(block) + offset);
        };
        if (g.has_load_textures) {
            region(kSlotTextureRegion0, f.textureRegionOffsets[0]);
            region(kSlotTextureRegion1, f.textureRegionOffsets[1]);
        }
        if (g.has_load_samplers_or_list) region(kSlotSamplerRegion, f.samplerRegionOffset);
        if (f.has(ComputeVariantFlag::kHasUserDataRegion)) region(kSlotUserDataRegion, f.userDataRegionOffset);
        const uint64_t n64 = g.user_gatherer.entry_count, n32 = g.driver_gatherer.entry_count;
        const uint64_t driverWordsAt = 8 * n64;
        driverArgs->setWord64(A::kDriverWordsAddressWord, argumentGPU + driverWordsAt + 8);
        // A block smaller than its entries (a malformed variant) is not gathered.
        if (driverWordsAt + 4 * n32 <= argumentBytes) {
            if constexpr (S::kClassic) {
                // The fixed-layout user table lies behind the driver table: the 64-bit entries index the
                // two as one table by their flat offsets, the 32-bit ones by section.
                const GatherSection combined = sectionOf(argumentTables);
                if (n64) gatherFlatOffsets<uint64_t>(g.user_gatherer, block, ComputeDriverOnlySections{combined});
                if (n32)
                    gatherWithSections<uint32_t>(g.driver_gatherer, block + driverWordsAt,
                                                 ComputeFixedLayoutSections{combined, &userTable});
            } else {
                // The bound argument table's sections by their offsets in its block (kind 7 is the
                // buffers' section again); without a table the user sections gather 0.
                const ConfigurableLayoutSections sections{sectionOf(argumentTables.driver), argumentTable};
                auto sectionFor = [&](uint32_t kind) { return sections(kind == 7 ? 1 : kind); };
                if (n64) gatherWithSections<uint64_t>(g.user_gatherer, block, sectionFor);
                if (n32) gatherWithSections<uint32_t>(g.driver_gatherer, block + driverWordsAt, sectionFor);
            }
            for (const auto& [word, bits] : g.gather_fixups) {
                if (uint64_t{word} * 4 + 4 > argumentBytes) continue;
                uint32_t value;
                std::memcpy(&value, block + 4 * uint64_t{word}, 4);
                value |= bits;
                std::memcpy(block + 4 * uint64_t{word}, &value, 4);
            }
        }
    }

    // The state-load program, with the launch's local-memory instruction.
    uint64_t programGPU = 0;
    uint8_t* at = dataBufferAllocator.take(kProgramPool, program.size(), 64, &programGPU);
    if (!at) return false;
    const uint64_t user[1] = {argumentGPU};
    const std::span<const uint64_t> driver(reinterpret_cast<const uint64_t*>(driverArgs->words), A::kWords);
    unsigned char* end = nullptr;
    LdShdrTransformCompute transform;
    // Launches with the same local memory share one encoding of the instruction.
    const LocalMemoryKey key{threadgroupMemoryBytes, perSample, imageblockDepth, imageblockWidth, imageblockHeight};
    if (!localMemoryInstruction.filled || localMemoryInstruction.key != key)
        localMemoryInstruction = {key, encodeComputeSpeclm(key.threadgroupMemoryBytes, key.perSample, key.depth, key.width, key.height),
                                  true};
    const std::optional<uint64_t>& speclm = localMemoryInstruction.word;
    transform.speclmWord = speclm.value_or(0);
    transform.valid = speclm.has_value();
    if (rs) {
        transform.sizeOverride0 = rs->max_temporary_register_count;
        transform.sizeOverride1 = rs->tls_alloc_size + rs->total_spill_buffer_bytes;
        transform.sizeOverride2 = rs->total_ipr_buffer_bytes;
    }
    lastSpeclmWord = transform.speclmWord;
    if (!variant->esl->encoder.finished() ||
        !variant->esl->encoder.emitUscStateLoad(at, program.size(), &end, argumentGPU, user, driver, transform))
        std::memcpy(at, program.data(), program.size());
    if (programsTracker)
        programsTracker->append({kStateLoaderKindCompute, programGPU, reinterpret_cast<uint64_t>(at), program.size(),
                                 variant->figures.identifier});

    // The launch words of the mode.
    const uint32_t distribution = threadgroupDistributionBitsInline(threadgroupDistribution);
    uint64_t tokenBytes = DockyardCDMInstanceDirectLayout::kSize;
    if (mode == EnqueueMode::IndirectThreadgroups) tokenBytes = DockyardCDMInstanceIndirectThreadgroupsLayout::kSize;
    if (mode == EnqueueMode::IndirectThreads) tokenBytes = DockyardCDMInstanceIndirectThreadsLayout::kSize;
    uint64_t wordsGPU = 0;
    // A serial launch's fence token follows its words (every form's words are whole words): both are
    // taken at once when the reservation holds both, else one by one as before.
    const bool fenced = serial && !staged && streamPool < 26;
    uint8_t* words = fenced ? dataBufferAllocator.take(streamPool, tokenBytes + 4, 4, &wordsGPU) : nullptr;
    uint8_t* fenceAt = words ? words + tokenBytes : nullptr;
    if (!words) words = dataBufferAllocator.take(streamPool, tokenBytes, 4, &wordsGPU);
    if (!words) return false;
    switch (mode) {
    case EnqueueMode::DirectThreadgroups:
    case EnqueueMode::DirectThreads: {
        const bool threadsForm = mode == EnqueueMode::DirectThreads;
        encodeDirectInstanceTokenInline(
            std::span<uint8_t, DockyardCDMInstanceDirectLayout::kSize>(words, DockyardCDMInstanceDirectLayout::kSize),
            variant->launchWords(threadsForm ? KernelDispatchForm::Threads : KernelDispatchForm::Threadgroups), programGPU,
            distribution, *driverArgs, threadsForm);
        break;
    }
    case EnqueueMode::IndirectThreadgroups:
        encodeIndirectThreadgroupsInstanceToken(
            std::span<uint8_t, DockyardCDMInstanceIndirectThreadgroupsLayout::kSize>(words, tokenBytes),
            variant->launchWords(KernelDispatchForm::IndirectThreadgroups), programGPU, distribution, indirectAddress, *driverArgs);
        break;
    case EnqueueMode::IndirectThreads:
        encodeIndirectThreadsInstanceToken(std::span<uint8_t, DockyardCDMInstanceIndirectThreadsLayout::kSize>(words, tokenBytes),
                                           variant->launchWords(KernelDispatchForm::IndirectThreads), programGPU, distribution,
                                           indirectAddress);
        break;
    }
    if (variant->figures.has(ComputeVariantFlag::kTracingRequested) && GantryDeviceTracingEnabled()) {
        // Project choice: the two masks are the variant's buffer and texture use masks (low words).
        GantryDeviceTraceEvent(0, kComputeTraceClass, kComputeTraceLaunch, commandBufferTraceId, encoderTraceId,
                               variant->properties.usedBuffers.words[0], variant->figures.usedTextures[0]);
    }
    if (staged && !virtualSubstreams.empty()) {
        VirtualSubstream& v = virtualSubstreams.back();
        if (v.firstCommand == 0xffffffff) v.firstCommand = static_cast<uint32_t>(recordedCommands.size());
        ++v.commandCount;
        recordedCommands.push_back({words, wordsGPU, tokenBytes, 0, 0});
    }
    ++Base::userDrawTokenNext;
    ++dispatchesSinceBarrier;
    dispatchedSinceBegin = true;

    if (serial && staged) {
        if (!recordedCommands.empty()) {
            recordedCommands.back().barrierAfter = 1;
            recordedCommands.back().flush = barrierFlushFlag;
        }
        barrierFlushFlag = 0;
    } else if (serial) {
        if (streamPool < 26) {
            const uint32_t fence = kBarrierWords[barrierFlushFlag != 0];
            if (!fenceAt) fenceAt = dataBufferAllocator.take(streamPool, 4, 4);
            if (fenceAt) std::memcpy(fenceAt, &fence, 4);
            maxDispatchesBetweenBarriers = std::max(maxDispatchesBetweenBarriers, dispatchesSinceBarrier);
            dispatchesSinceBarrier = 0;
        }
        barrierFlushFlag = 0;
    }
    if (captureProgramAddresses) appendProgramAddressTables();
    return true;
}

#define TARN_COMPUTE_ENQUEUE_INSTANCE(S)                                                                          \
    template void ComputeContext<S>::setPipelineCommon(ComputePipeline*);                                           \
    template void ComputeContext<S>::bindPipelineDriverSlots(const ComputePipeline*, const ComputeProgramVariant*); \
    template bool ComputeContext<S>::executeKernelCommonImpl(uint32_t, const uint32_t[3], const uint32_t[3]);       \
    template bool ComputeContext<S>::executeKernelThreadsInternal(uint32_t, const uint32_t[3], const uint32_t[3]);  \
    template bool ComputeContext<S>::performEnqueueKernel(uint32_t, uint64_t, EnqueueMode);                        \
    template bool ComputeContext<S>::checkComputeSpill(const SpillCheckKey&);                                      \
    template bool ComputeContext<S>::runComputeSpillCheck(const SpillCheckKey&);                                   \
    template void ComputeContext<S>::duplicateShaderAddresses();                                                   \
    template void ComputeContext<S>::appendProgramAddressTables();                                                 \
    template void ComputeContext<S>::prepareForEnqueue(bool);                                                      \
    template void ComputeContext<S>::bindDispatchInformation();                                                    \
    template void ComputeContext<S>::publishDescriptorHeaps(uint32_t, bool);                                       \
    template void ComputeContext<S>::publishSamplerHeap(uint32_t, bool);                                           \
    template bool ComputeContext<S>::refreshHeap(MempoolCore*, std::initializer_list<uint32_t>, bool);            \
    template bool ComputeContext<S>::splitsDispatches() const;                                                     \
    template void ComputeContext<S>::bindRowSplitOrigin(const uint32_t*, const uint32_t*, uint32_t);               \
    template uint32_t ComputeContext<S>::dispatchThreadgroups(const uint32_t[3], const uint32_t[3]);              \
    template uint32_t ComputeContext<S>::dispatchThreads(const uint32_t[3], const uint32_t[3]);
TARN_COMPUTE_ENQUEUE_INSTANCE(HAL300::EncoderComputeServiceClasses)
TARN_COMPUTE_ENQUEUE_INSTANCE(HAL300::EncoderComputeServiceClassesNext)
#undef TARN_COMPUTE_ENQUEUE_INSTANCE

}  // namespace Tarn
