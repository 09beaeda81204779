// The core of every compute pass: `Tarn::ComputeContext`, over the context base of its command-buffer
// generation. A pass is a sequence of kicks (816-byte driver command records, each carrying one compute
// command) whose compute control stream continues from kick to kick in pool 22. The context opens,
// splits, suspends and closes kicks, writes the barrier, substream and progress words, keeps the
// fences, counter sampling and timestamps of its kicks, and reserves driver data for dispatches.
//
// One thread at a time uses a context (the encoding thread). The context owns its fence lists, its
// coalescing tracker, its vectors and maps; it borrows the device, the command buffer, the pipeline and
// every bound resource.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "compute/compute_control_words.h"
#include "compute/compute_dispatch.h"
#include "compute/compute_pipeline.h"
#include "compute/tarna_compute_usc_state_loader.h"
#include "device/tarna_kln_counters.h"
#include "platform/kiln/pipeline_state_binary.h"
#include "platform/kiln/program_address_table_mapped_binary.h"
#include "programs/state_loader_programs_tracker.h"
#include "programs/variants/stage_driver_argument_tables.h"
#include "raytracing/ray_payload_size_align.h"
#include "submission/tarn_compute_coalescing_tracker.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_context_template.h"
#include "submission/tarna_encoder_base.h"
#include "submission/tarna_fence_list.h"
#include "submission/tarna_spill_info_gen4.h"

struct KLNComputePassDescriptor;
class TarnSorrelFamilyUserIntersectionFunctionTable;
class TarnSorrelFamilySampler;
class GantryKilnVisibleFunctionTable;
class GantryKilnAccelerationStructure;
class KLNResourceList;
struct GantryResourceList;
class TarnSorrelFamilyIndirectCommandBuffer;
class TarnSorrelFamilyBuffer;

namespace Tarn {

class ComputePipeline;
class ComputeProgramVariant;
class MempoolCore;
template <class T>
class FunctionTableSet;

// Clones the live intersection tables of `set` for one launch (their memory made resident in both
// lists); the clones' heap through `heap`. Null when nothing was cloned.
std::shared_ptr<void> cloneComputeIntersectionTables(TarnSorrelFamilyDevice* device,
                                                     FunctionTableSet<TarnSorrelFamilyUserIntersectionFunctionTable>& set,
                                                     StateLoaderProgramsTracker* tracker, KLNResourceList* resourceList,
                                                     GantryResourceList* gantryResourceList, MempoolCore** heap);

// The compute command of a kick: its record, fields of the record's one description.
using TarnComputeCommandRec = DockyardComputeCommandLayout;

// Trace codes of compute kicks (class 128).
inline constexpr uint32_t kComputeTraceClass = 128;
inline constexpr uint32_t kComputeTraceKickBegin = 64;
inline constexpr uint32_t kComputeTraceKickEnd = 65;
inline constexpr uint32_t kComputeTraceKickSplit = 66;

// Usage flags of the Gantry resource list as compute passes use them.
inline constexpr uint32_t kComputeUsageRead = 1;
inline constexpr uint32_t kComputeUsageReadWrite = 3;
inline constexpr uint32_t kComputeUsageDriverInternal = 0x80;
inline constexpr uint32_t kComputeUsageSampleBuffer = 277;


// Driver buffer slots the pass itself binds.
inline constexpr uint32_t kComputeSlotStageInRegion = 40;
// Project choice: the per-kick SCS parameter block and the heap-base table take driver slots 60 and
// 61, which no dispatch writes.
inline constexpr uint32_t kComputeSlotScsParameters = 60;
inline constexpr uint32_t kComputeSlotHeapTable = 61;

// The creation record the encoders fill (the pass descriptor's answers and the encoder's options).
struct ComputeContextConfig {
    const KLNComputePassDescriptor* passDescriptor = nullptr;
    uint32_t driverOption = 0;
    uint32_t dispatchType = 0;  // 1: concurrent
    uint64_t numThisEncoder = 0;
    uint32_t substreamCount = 0;
    bool allowCoalescing = false;
    bool usedForRaytracingEmulation = false;
    bool captureProgramAddresses = false;
    bool duplicateShaderAddresses = false;
};

// The classic encoder's binding tables, which the state loader reads as the kernel's user arguments:
// buffer slots 0-30, texture slots 0-127 (each entry ends with the texture's hardware descriptor in two
// 32-byte halves), sampler slots 0-15, and the bound, compressed and flush texture masks.
struct ComputeUserArgumentTable {
    static constexpr uint32_t kBufferSlots = 31, kTextureSlots = 128, kSamplerSlots = 16;
    struct TextureEntry {
        uint8_t state[48];
        uint64_t layoutWord;
        uint64_t layoutWord32;  // a u32, zero-extended
        uint64_t descriptor[8];
    };
    struct SamplerEntry {
        uint64_t handle, state, extra[2];
    };
    uint64_t bufferAddress[kBufferSlots] = {};
    uint64_t bufferCpuAddress[kBufferSlots] = {};
    TextureEntry textureEntry[kTextureSlots] = {};
    SamplerEntry samplerEntry[kSamplerSlots] = {};
    uint32_t attributeStride[kBufferSlots] = {};
    uint32_t bufferLength[kBufferSlots] = {};
    uint32_t bufferDescriptor[kBufferSlots][2] = {};
    uint64_t boundTextures[2] = {}, compressedTextures[2] = {}, flushTextures[2] = {};
};
static_assert(sizeof(ComputeUserArgumentTable::TextureEntry) == 128);

// The driver table with the classic user table directly behind it: the 64-bit argument gather reads the
// two as one array of 8-byte words (the user sections start at the bases the variant's flat offsets use).
struct ComputeCombinedArgumentTable {
    ComputeDriverArgumentTable driver;
    ComputeUserArgumentTable user;
};
static_assert(offsetof(ComputeCombinedArgumentTable, user) == sizeof(ComputeDriverArgumentTable));
static_assert(offsetof(ComputeUserArgumentTable, bufferCpuAddress) == 8 * 31);
static_assert(offsetof(ComputeUserArgumentTable, textureEntry) == 8 * 62);
static_assert(offsetof(ComputeUserArgumentTable, samplerEntry) == 8 * 2110);
static_assert(offsetof(ComputeUserArgumentTable, attributeStride) == 8 * 2174);
static_assert(offsetof(ComputeUserArgumentTable, bufferLength) == 8 * 2174 + 4 * 31);
static_assert(offsetof(ComputeUserArgumentTable, bufferDescriptor) == 8 * 2205);

namespace HAL300 {
class ConfigurableLayoutUserArgumentTable;
// The service bundles of the two instances: the command-buffer classes they encode into and whether
// the instance is the classic one. Project choice: the encoding policy and the service bundle are one
// bundle here.
struct EncoderComputeServiceClasses {
    using Classes = HAL300::Classes;
    static constexpr bool kClassic = true;
};
struct EncoderComputeServiceClassesNext {
    using Classes = HAL300::ClassesKlnnext;
    static constexpr bool kClassic = false;
};
// The newer instance's service configuration (its pool table is the unified one).
struct EncoderComputeServiceConfigB {
    TarnSorrelFamilyDevice* device = nullptr;
    TarnSorrelFamilyCommandBuffer_klnnext* commandBuffer = nullptr;
    KLNCommandEncoder* encoder = nullptr;
};
}  // namespace HAL300

template <class Services>
class ComputeContext : public Tarn::ContextCommon<typename Services::Classes, HAL300::DataBufferAllocator> {
public:
    using Base = Tarn::ContextCommon<typename Services::Classes, HAL300::DataBufferAllocator>;
    using CommandBufferT = typename Base::CommandBufferT;
    using Base::apiResourceList, Base::barriers, Base::commandBuffer, Base::commandBufferCore,
        Base::commandBufferTraceId, Base::contextSwitch, Base::dataBufferAllocator, Base::device, Base::encoder,
        Base::encoderTraceId, Base::resourceGroupUsage, Base::resourceList, Base::sidebandAllocator, Base::storage;
    using Base::createScsParameters, Base::currentCommand, Base::encodeTimestampLists, Base::endCommand,
        Base::finalizeScsParameters, Base::newCommand, Base::useResourceCommon;

    static constexpr uint32_t kPassPool = kDataBufferPoolComputeControlStream;
    static constexpr uint8_t kPassNoKernelYet = 1, kPassFailed = 2;

    // Builds the context in its block; opens no pass. `configuration` is the pool table (classic: the
    // service configuration's; the newer instance takes the unified table when it is null).
    ComputeContext(CommandBufferT* commandBuffer, const DataBufferPoolConfig* configuration, KLNCommandEncoder* encoder,
                   const ComputeContextConfig& config);
    ~ComputeContext();

    // ---- passes and kicks ----
    void beginComputePass(bool restart, uint32_t pool);
    void endComputePass(bool restart, uint32_t pool);
    void restartComputePass(uint32_t pool, bool unused = false);
    void suspendComputePass(uint32_t pool = kPassPool);
    void resumeComputePass(uint32_t pool = kPassPool);
    bool passOpen() const { return kernelCommand != nullptr; }
    // What the encoder base calls when the encoder really ends: the pass ends.
    void closeKick() { endComputePass(false, kPassPool); }
    bool suspended() const { return isSuspended; }
    // Driver data for a dispatch: `length` bytes rounded to 16 at a 16-byte boundary in pool 3 (or the
    // scratch pool); the CPU address, the GPU address through `gpuAddress`. Stops the process when the
    // pool cannot provide them.
    uint8_t* allocateDataBuffer(uint64_t* gpuAddress, uint64_t length, bool scratch);
    // The resource through which two kicks of one pass are ordered (pool 19's buffer).
    GantryKilnResource* getProxyResourceForRestart();

    // ---- control words ----
    // A barrier into the pool (none for pools above 25); `visibility`, `first` and `second` as the
    // instance reads them.
    void encodeBarrier(uint32_t pool, uint32_t visibility, bool first, bool second);
    void setSubstream(uint32_t substream);
    void signalProgress(uint32_t value);
    void waitForProgress(uint32_t value);
    // The words reserved and appended at the pass pool's write position (with the substream state).
    bool appendWords(uint32_t pool, std::initializer_list<uint32_t> words);
    bool appendBytes(uint32_t pool, const void* bytes, uint64_t length);
    // A two-word link from the pool's write position to `target`.
    bool appendLink(uint32_t pool, uint64_t target);

    // ---- pipeline binding and kernel launch ----
    enum class EnqueueMode : uint32_t { DirectThreadgroups = 0, IndirectThreadgroups = 1, IndirectThreads = 2, DirectThreads = 3 };
    // Binds the pipeline (its ray payloads, its SCS table slot); it takes effect at the next launch.
    void setPipelineCommon(ComputePipeline* pipeline);
    // The driver slots of a pipeline with user state or the fast-divide table: the SCS table (or the
    // null slot), the fast-divide table and the binary-linking runtime-state slots.
    void bindPipelineDriverSlots(const ComputePipeline* pipeline, const ComputeProgramVariant* variant);
    // One of the pipeline's driver slots. The newer instance keeps it only in the driver table; the
    // classic one also keeps the per-slot base addresses of the binding tables. A resident slot names
    // its resource and is bound again at the next launch.
    [[gnu::always_inline]] void setPipelineDriverSlot(uint32_t slot, uint64_t gpu, uint8_t* cpu, const GantryAllocationRecord* resource,
                                                      bool resident)
    {
        driverArgs->setSlot(slot, gpu, reinterpret_cast<uint64_t>(cpu));
        if constexpr (Services::kClassic) {
            bufferGpuAddresses[slot] = gpu;
            bufferCpuAddresses[slot] = reinterpret_cast<uint64_t>(cpu);
        }
        slotResource[slot] = resident ? resource : nullptr;
        if (resident) {
            boundBufferMask[slot / 64] |= uint64_t{1} << (slot % 64);
            dirtyFlags |= 1;
        }
    }
    // Direct threadgroup and thread dispatches: the grid record, the driver grid words and the launch.
    // False when nothing was launched (no pipeline, a threadgroup dimension of 0, a threadgroup over the
    // pipeline's maximum, or a launch `performEnqueueKernel` dropped).
    bool executeKernelCommonImpl(uint32_t pool, const uint32_t threadsPerThreadgroup[3], const uint32_t threadgroupsPerGrid[3]);
    bool executeKernelThreadsInternal(uint32_t pool, const uint32_t threadsPerGrid[3], const uint32_t threadsPerThreadgroup[3]);
    // Launches the bound pipeline with the driver table's grid: threadgroup memory, spill sizing, the
    // argument block, the state-load program and the launch words, then the serial fence token.
    bool performEnqueueKernel(uint32_t pool, uint64_t indirectAddress, EnqueueMode mode);
    // The front rules of the API's dispatch methods (both faces): the threadgroup limit, the row split
    // of tall grids under the split option (chunks of at most 64 rows, each with its origin record in
    // slot 55), the dispatch feature bit and the command-index range. Return the launches made.
    uint32_t dispatchThreadgroups(const uint32_t threadgroups[3], const uint32_t threads[3]);
    uint32_t dispatchThreads(const uint32_t threadsPerGrid[3], const uint32_t threads[3]);
    // Whether dispatches split their grids: the split option is on and the variant does not read the
    // dispatch-information record. Forms that are not split then bind an origin record of zeros.
    bool splitsDispatches() const;
    // Binds slot 55: the origin record of a chunk starting at `firstRow` of the whole grid, or 13 zero
    // words when `groups` is null.
    void bindRowSplitOrigin(const uint32_t* groups, const uint32_t* threads, uint32_t firstRow);
    // Before a launch: clears the no-kernel flag, binds the dispatch-information record (slot 67) when
    // the variant reads it, and publishes the device's descriptor heaps, sampler heap and their
    // resources when their generations changed since the kick saw them.
    void prepareForEnqueue(bool indirect);
    // Its body, inline in the launch (and defined beside it); the steps that publish are out of line:
    // the dispatch-information record, the descriptor heaps of a new generation and the sampler heap of
    // a new generation.
    [[gnu::always_inline]] inline void prepareForLaunch(bool indirect);
    void bindDispatchInformation();
    void publishDescriptorHeaps(uint32_t generation, bool indirect);
    void publishSamplerHeap(uint32_t samplerGeneration, bool indirect);
    // The context's function-table pools (slots 50 and 51); null: the device's.
    MempoolCore* intersectionFunctionTablePool = nullptr;
    MempoolCore* visibleFunctionTablePool = nullptr;
    // The records of the heap-base table's two pool words.
    const GantryAllocationRecord* heapTableRecords[2] = {};
    // ---- program-address capture (GPU tools) ----
    // With capture and the duplicate option on: the launch's intersection function tables are cloned
    // into a heap of their own, which becomes the context's table pool (slot 50).
    void duplicateShaderAddresses();
    // The launch's capture records: the pipeline's new binaries by key, its program-address entries and
    // the state-load programs the tracker kept, into the current command's array (or the encoder's).
    void appendProgramAddressTables();
    // The tracker of the state-load programs launched (made when capture is on).
    std::unique_ptr<StateLoaderProgramsTracker> programsTracker;
    // The intersection tables of the bound kernel, when it has any (not owned).
    FunctionTableSet<TarnSorrelFamilyUserIntersectionFunctionTable>* intersectionTables = nullptr;
    // The clones of earlier launches (their heaps and tables), kept until the context goes.
    std::vector<std::shared_ptr<void>> clonedTables;
    // The name driver operations give their launches (absent for the API's).
    std::optional<std::string> programAddressLabel;
    std::set<uint64_t> seenBinaryIdentifiers;
    KLNPipelineStateBinariesByType binariesByKey;
    KLNProgramAddressTableMappedBinaries programAddressTables;
    // The newer face's per-command grouping (UserCommandScope): the command's array and label.
    std::unique_ptr<KLNProgramAddressTableMappedBinaries> currentCommandTables;
    std::optional<std::string> currentCommandLabel;
    std::vector<KLNProgramAddressTableMappedBinaries> commandTables;
    uint32_t userCommandDepth = 0;
    // The encoded local-memory instruction of the last launch.
    uint64_t lastSpeclmWord = 0;
    // The driver words of the last direct launch's threadgroup size.
    ComputeThreadgroupSizeWords threadgroupSizeWords;
    // The local memory of a launch (threadgroup memory, imageblock bytes per sample and size), and the
    // instruction encoded for the last one (none when it cannot hold the imageblock).
    struct LocalMemoryKey {
        uint32_t threadgroupMemoryBytes = 0, perSample = 0, depth = 0, width = 0, height = 0;
        bool operator==(const LocalMemoryKey&) const = default;
    };
    struct {
        LocalMemoryKey key;
        std::optional<uint64_t> word;
        bool filled = false;
    } localMemoryInstruction;
    // The spill checks of the last variants launched, by their inputs, each with the configuration it
    // left: while the configuration still holds at least that much in every value, the same check can
    // raise nothing (a check raises each value to at least its own need), so a pipeline switch back to
    // a variant checked before skips the computation. The device's figures the check reads are fixed.
    struct SpillCheckKey {
        uint32_t stack = 0, registers = 0, interfaceBytes = 0, threadgroupMemory = 0, imageblock = 0, threads = 0;
        bool operator==(const SpillCheckKey&) const = default;
    };
    struct SpillCheck {
        SpillCheckKey key;
        SpillInfoGen4::SpillConfig after;
        bool filled = false;
    };
    std::array<SpillCheck, 2> spillChecks;
    uint32_t nextSpillCheck = 0;
    // Where the kick's list took the resources of the last two pipelines bound (by pipeline; the key is
    // only compared), so that a switch back to one checks its entries instead of entering them again.
    struct ListedPipeline {
        const ComputePipeline* pipeline = nullptr;
        ComputePipeline::ListedResources resources;
    };
    std::array<ListedPipeline, 2> listedPipelines;
    uint32_t lastListedPipeline = 0;
    ComputePipeline::ListedResources& listedResourcesOf(const ComputePipeline* p)
    {
        for (uint32_t i = 0; i < 2; ++i)
            if (listedPipelines[i].pipeline == p) {
                lastListedPipeline = i;
                return listedPipelines[i].resources;
            }
        lastListedPipeline ^= 1;
        ListedPipeline& slot = listedPipelines[lastListedPipeline];
        slot.pipeline = p;
        slot.resources.entries.clear();
        return slot.resources;
    }
    // The compute spill check of a launch with these inputs; true when the configuration grew.
    bool checkComputeSpill(const SpillCheckKey& key);
    // The check itself, which is kept.
    bool runComputeSpillCheck(const SpillCheckKey& key);
    // The launch counter before and after the last API command's launches.
    uint32_t commandIndexRange[2] = {};
    uint32_t threadgroupMemoryBytes = 0;
    // Launches dropped by the enqueue rules (a broken multiple-of-32 rule, or no room on a full list).
    uint32_t droppedLaunches = 0;

    // ---- resource binding (classic instance) ----
    static constexpr uint32_t kBufferSlots = 69;
    // A buffer (or none) at a slot with an offset and an attribute stride.
    void setBuffer_impl(GantryKilnResource* buffer, uint64_t offset, uint32_t slot, uint32_t stride);
    // Copies `length` bytes into pool 3 and binds them at the slot.
    void setBytes_length_atIndex(const void* bytes, uint64_t length, uint32_t slot);
    // The slot's buffer at a new offset from its base.
    void setBufferOffset_atIndex(uint64_t offset, uint32_t slot);
    // The texture's 128-byte entry (or the device's null descriptor for none) at a texture slot.
    void setTextureInternal(const ComputeUserArgumentTable::TextureEntry* entry, GantryKilnResource* texture, uint32_t slot);
    // Makes the slot's resource resident in the current kick (usage 3 when written, else 1; driver-owned
    // slots 0x80).
    void bindBufferResourceToCommand(uint32_t slot, bool written);
    void bindTextureResourceToCommand(uint32_t slot, bool written);
    // Where the kick's resource list took the record (and its kernel allocation) entered from each
    // buffer slot. A slot whose record the list still holds at that entry, with the usage asked, need
    // not be entered again. Each kick has a list of its own (the entries of an earlier kick leave the
    // live list), so the entry itself is checked, not only what the slot entered.
    GantryResourceListRemembered residentSlots[kBufferSlots] = {};
    // Whether the slot's resource is in the list with `usage` through the slot; its entry with `usage`
    // (refused entries are not remembered).
    bool slotResident(uint32_t slot, uint32_t usage) const;
    void listSlotResource(uint32_t slot, uint32_t usage);
    void enableNullBufferBinds(bool enable) { if (enable) nullBufferAddress = 0; }
    // A range of buffers (null entries empty their slots), then the whole range marked bound.
    void setBuffers_impl(GantryKilnResource* const* buffers, const uint64_t* offsets, uint32_t first, uint32_t count,
                         const uint32_t* strides);
    // Function tables and acceleration structures by their 32-bit handles, their memory resident through
    // the slot's resource.
    void setVisibleFunctionTable_atBufferIndex(GantryKilnVisibleFunctionTable* table, uint32_t slot);
    void setIntersectionFunctionTable_atBufferIndex(TarnSorrelFamilyUserIntersectionFunctionTable* table, uint32_t slot);
    void setAccelerationStructure_atBufferIndex(GantryKilnAccelerationStructure* structure, uint32_t slot);
    // Samplers: the heap handle and state word (and the border colour when the state asks for it); the
    // clamp forms bind the device's sampler with those clamps.
    void setSamplerState_atIndex(TarnSorrelFamilySampler* sampler, uint32_t slot);
    void setSamplerStates_withRange(TarnSorrelFamilySampler* const* samplers, uint32_t first, uint32_t count);
    void setSamplerState_lodMinClamp_lodMaxClamp_atIndex(TarnSorrelFamilySampler* sampler, float lodMin, float lodMax, uint32_t slot);
    void setSamplerStates_lodMinClamps_lodMaxClamps_withRange(TarnSorrelFamilySampler* const* samplers, const float* lodMins,
                                                              const float* lodMaxs, uint32_t first, uint32_t count);
    // Slots 0-34: a function table or similar object whose resources join each kick with the slot's.
    static constexpr uint32_t kTableObjectSlots = 35;
    GantryKilnResource* boundTableObjects[kTableObjectSlots] = {};
    // The clamped samplers bound through the clamp forms, kept while the context binds them.
    std::vector<Ref<KLNObject>> clampedSamplers;
    ComputeCombinedArgumentTable argumentTables;
    ComputeUserArgumentTable& userTable = argumentTables.user;
    // The newer face's bound argument table (the application's, or a driver operation's own for the
    // length of its launches), which its launches gather their user arguments from; null when none is
    // set. Not owned: the encoder retains the table's object.
    HAL300::ConfigurableLayoutUserArgumentTable* argumentTable = nullptr;
    const GantryAllocationRecord* slotResource[kBufferSlots] = {};
    uint64_t bufferGpuAddresses[kBufferSlots] = {}, bufferCpuAddresses[kBufferSlots] = {};
    const GantryAllocationRecord* textureResource[ComputeUserArgumentTable::kTextureSlots] = {};
    // The two auxiliary resources of each texture slot (none when the texture has none).
    const GantryAllocationRecord* textureAuxiliary[ComputeUserArgumentTable::kTextureSlots][2] = {};
    uint64_t boundTextureMask[2] = {};
    // The buffer slots the bound kernel uses (read or written) and those it writes, from its variant's
    // masks; a slot outside the write mask is only read.
    uint64_t kernelBufferUse[2] = {}, kernelBufferWrite[2] = {};

    // ---- virtual substreams ----
    struct VirtualSubstream {
        uint32_t firstCommand = 0xffffffff, commandCount = 0, substream = 0, emittedCount = 0;
        uint32_t completedEpoch = 0xffffffff, completedSignal = 0xffffffff, completedSweep = 0xffffffff;
        uint32_t barrierCount = 1, waitDepth = 0;
        std::vector<uint32_t> waits;  // indices within the batch of the virtual substreams it waits for
    };
    struct RecordedCommand {
        uint8_t* cpu;
        uint64_t gpu, length;
        uint8_t barrierAfter, flush;
    };
    VirtualSubstream& beginVirtualSubstream();
    uint32_t nextVirtualSubstream();
    void waitForVirtualSubstream(uint32_t index);
    // Schedules the batch into pool 34 in sweeps and links the pass's stream to it and back.
    void endVirtualSubstream();
    std::vector<VirtualSubstream> virtualSubstreams;
    std::vector<RecordedCommand> recordedCommands;
    int32_t savedSubstream = -1;
    uint32_t reservedSweeps = 0, firstVirtualSubstream = 0;

    // ---- Indirect dispatch and the threadgroup-size optimisation kernel ----
    // The API's indirect dispatches (front rules: the zero origin record under split dispatch, the
    // threadgroup limit for the threadgroup form, the dispatch feature bit and the command-index
    // range). Null buffers and offsets whose arguments do not lie inside the buffer at a 4-byte boundary
    // launch nothing. Return the launches made.
    uint32_t dispatchThreadgroupsIndirect(GantryKilnResource* buffer, uint64_t offset, const uint32_t threads[3]);
    uint32_t dispatchThreadsIndirect(GantryKilnResource* buffer, uint64_t offset);
    // An indirect threadgroup dispatch (dropped when the threadgroup exceeds the pipeline's maximum)
    // and an indirect thread dispatch, each through the optimisation kernel when the launch allows it.
    bool executeKernelThreadgroupsIndirectInternal(uint32_t pool, GantryKilnResource* buffer, uint64_t offset,
                                                   const uint32_t threads[3]);
    bool executeKernelThreadsIndirectInternal(uint32_t pool, GantryKilnResource* buffer, uint64_t offset);
    // Whether an indirect dispatch of the bound pipeline goes through the optimisation kernel.
    bool indirectTGOptimizationApplies() const;
    // The optimised path: an entry for the dispatch in the current kernel's parameter block and a launch
    // that reads the kernel's output record (its CPU address through `output`). False, with nothing
    // launched, when no kernel can take the entry.
    bool executeIndirectKernelWithThreadgroupOptimization(uint32_t pool, uint64_t argumentsAddress, bool threadDispatch,
                                                          const uint32_t threads[3], uint8_t** output);
    // A launch in the indirect-threads form with a threadgroup record of 1, 1, 1: the arguments in
    // `buffer` at `offset`, or at `address` (with pool 3's buffer as resource) when there is no buffer.
    bool executeKernelWithImprovedIndirectCommon(uint32_t pool, GantryKilnResource* buffer, uint64_t offset, uint64_t address);
    // Binds the argument buffer at a slot for reading (usage object, kick's list, coalescing tracker).
    void encodeIndirectComputeParameters(GantryKilnResource* buffer, uint64_t offset, uint32_t slot);
    // Inserts an optimisation kernel (nothing inside a virtual substream): the previous kernel of the
    // state, when it got no entry, becomes no-op words; a new parameter block (slot 38) and count record
    // (slot 39); the kernel's launch, and in a concurrent pass the barrier after it. The bound pipeline,
    // the label and the driver words of the launch being encoded are kept. Without the device's kernel
    // (its deferred set-up not run) the state is emptied and indirect dispatches take the plain path.
    void insertIndirectTGOptKernel(uint32_t pool, uint8_t*& parameters, uint8_t*& count, uint8_t*& instanceToken,
                                   uint8_t*& fenceToken);
    // The pass's own kernel after a barrier or at a kick's begin: concurrent passes without substreams.
    void insertPassTGOptKernel(uint32_t pool);
    // At a kick's end: the pass's kernel becomes no-op words when no dispatch used it; the state is
    // dropped when the pass really ends.
    void retirePassTGOptKernel(bool restart);
    // An indirect thread dispatch of a driver pipeline, the bound pipeline kept.
    bool executeKernelThreadsIndirectWithPipelineInternal(uint32_t pool, ComputePipeline* driverPipeline, uint64_t address,
                                                          const GantryAllocationRecord* resource);
    uint8_t* tgOptParameters = nullptr;
    uint8_t* tgOptCount = nullptr;
    uint8_t* tgOptInstanceToken = nullptr;
    uint8_t* tgOptFenceToken = nullptr;
    // Raised while a kernel is being inserted: a kick restarted by its launch begins without one.
    bool insertingTGOptKernel = false;

    // ---- bookkeeping the encoders drive ----
    void updateFence(uint16_t id);
    void waitForFence(uint16_t id);
    // An API resource with its usage flags (read 1, write 2) in every resource list of the kick.
    void useResource(KLNResource* resource, uint32_t usage);
    // Whether the kick's list has no room for another entry (inline: every launch asks).
    bool resourceListFull() const { return !resourceList || resourceList->entries.size() >= resourceList->capacity; }
    // The kick saw work (a launch): it is not empty when it ends.
    void noteKernelEnqueued() { passFlags &= static_cast<uint8_t>(~kPassNoKernelYet); }
    bool failed() const { return (passFlags & kPassFailed) != 0; }
    // Binds a driver slot: its addresses in the driver table, its resource, the bound mask and the dirty
    // bit.
    void bindDriverSlot(uint32_t slot, uint64_t gpuAddress, uint8_t* cpuAddress, const GantryAllocationRecord* resource)
    {
        if (!ComputeDriverArgumentTable::isDriverSlot(slot)) return;
        driverArgs->setSlot(slot, gpuAddress, reinterpret_cast<uint64_t>(cpuAddress));
        slotResource[slot] = resource;
        boundBufferMask[slot / 64] |= uint64_t{1} << (slot % 64);
        dirtyFlags |= 1;
    }
    TarnStreamHardwareCommandRec* record() { return kernelCommand; }
    // The compute command's field (record offsets), read and written by the record's own accessors
    // (inlined, the field's word known once the record reaches it).
    [[gnu::always_inline]] bool setCommand(const SysRecordField& f, uint64_t v) { return kernelCommand && kernelCommand->set(f, v); }
    // 0 when the record does not reach the field.
    [[gnu::always_inline]] uint64_t command(const SysRecordField& f) const
    {
        return kernelCommand ? std::as_const(*kernelCommand).get(f) : 0;
    }

    // ---- classic encoder face ----
    // The stage-in region (origin x, y, z, size width, height, depth), bound as driver slot 40.
    void setStageInRegion(const uint32_t (&region)[6]);
    // A progress-marker launch: a byte of pool 20 that the GPU marks, recorded in the command buffer's
    // marker list with the two identifiers, bound as driver slot 57 for the device's marker kernel.
    // Nothing when the device has no marker kernel.
    void issueProgressMarkerDispatch(uint64_t marker, uint64_t previousMarker);
    // ---- end of the classic encoder face ----

    // ---- state (data model of the pass) ----
    ComputeUSCStateLoader stateLoader;
    uint32_t coreScratch = 0, coreCount = 0;
    uint64_t scratchSizes[4] = {};
    uint32_t imageblockWidth = 0, imageblockHeight = 0, imageblockDepth = 0;
    uint32_t usedStageMask = 0;
    uint32_t dispatchType = 0;
    uint32_t previousDispatchType = 0, previousStageMask = 0;
    bool updatesFence = false;
    bool userPipelineBound = false;
    uint8_t barrierFlushFlag = 0;
    uint64_t nullBufferAddress = 0;
    TarnStreamHardwareCommandRec* kernelCommand = nullptr;
    uint8_t* computeCommand = nullptr;
    ComputePipeline* pipeline = nullptr;
    // Raised once the bound pipeline's state is in the stream; a new pipeline clears it.
    uint8_t pipelineStateEmitted = 0;
    const void* lastEnqueuedVariant = nullptr;
    // The buffer and texture slots the last enqueued variant uses.
    uint64_t lastVariantBuffers[2] = {}, lastVariantTextures[2] = {};
    ComputeDriverArgumentTable* driverArgs = &argumentTables.driver;
    std::unique_ptr<FenceList> updateFenceList, waitFenceList;
    uint64_t boundBufferMask[2] = {};
    uint8_t dirtyFlags = 0;
    uint32_t residentGeneration = 0;
    uint32_t boundDescriptorHeapGeneration = 0, boundSamplerHeapGeneration = 0;
    bool executedIndirectCommandBuffer = false;
    std::unique_ptr<ComputeCoalescingResourceTracker> coalescingTracker;
    uint32_t substreamCount = 0;
    int32_t currentSubstream = -1;
    uint32_t substreamSignalCount[2] = {};
    uint32_t progressEpoch = 0;
    struct ProgressValue {
        uint32_t substream = 0, signalIndex = 0, epoch = 0;
    };
    std::map<uint32_t, ProgressValue> progressValues;
    std::unique_ptr<SpillInfoGen4> spillInfo;
    ComputeCounterSamplingContextGen1 counterSampling;
    // The name the encoder base knows it by.
    ComputeCounterSamplingContextGen1& sampling = counterSampling;
    uint8_t flushOption = 0;
    uint32_t maxDispatchesBetweenBarriers = 0, dispatchesSinceBarrier = 0;
    uint16_t threadgroupDistribution = 0;
    uint8_t passFlags = 0;
    uint32_t stageInRegion[6] = {};
    uint64_t heapTableGPU = 0;
    uint8_t* heapTableCPU = nullptr;
    GantryKilnResource* privateData = nullptr;
    uint64_t privateDataOffset = 0;
    bool captureProgramAddresses = false, duplicateShaderAddressesOn = false;
    uint64_t encoderKindMask = 4, encoderUsageMask = 0;
    bool inVirtualSubstream = false;
    uint64_t scsParametersGPU = 0;
    ScsPerKickParameters* scsParameters = nullptr;
    RayPayloadSizeAlignImpl rayPayloadSizes;
    // The last pipeline merge into `rayPayloadSizes` that changed nothing.
    RayPayloadMergeMemo rayPayloadMerges;
    bool usedForRaytracingEmulation = false;
    std::vector<TarnTimestampEntry> startTimestamps, endTimestamps;
    bool dispatchedSinceBegin = false;
    // The Gantry feature word of the encoded work (bit 0 dispatch, bit 1 blit, bit 2 acceleration
    // structure or ray-tracing emulation).
    uint32_t featureWord = 0;
    // The counter filter batch range (0x0c8) and the context byte copied at the end.
    uint32_t counterFilterFirst = 0, counterFilterLast = 0;
    uint8_t contextByte = 0;
    bool isSuspended = false;
    GantryKilnResource* suspendProxy = nullptr;

    // ---- GPU-side control flow ----
    // If/else, while and do-while blocks in the pass's control stream. A condition compares the 32-bit
    // value at buffer + offset with a reference value (the API's comparison values); the answers of the
    // End methods are true when the blocks' kicks are not failed.
    void encodeStartIf_offset_comparison_referenceValue(GantryKilnResource* buffer, uint64_t offset, uint64_t comparison,
                                                        uint32_t referenceValue);
    void encodeStartElse();
    bool encodeEndIf();
    void encodeStartWhile_offset_comparison_referenceValue(GantryKilnResource* buffer, uint64_t offset, uint64_t comparison,
                                                           uint32_t referenceValue);
    bool encodeEndWhile();
    void encodeStartDoWhile();
    bool encodeEndDoWhile_offset_comparison_referenceValue(GantryKilnResource* buffer, uint64_t offset, uint64_t comparison,
                                                           uint32_t referenceValue);
    // When the pass really ends: the branch targets of blocks still open go to the stream's end (the
    // next word of `pool`, where the end word goes), and the blocks are dropped.
    void closeOpenControlFlowBlocks(uint32_t pool);
    // The callbacks the blocks run: the failure, before the outermost block, after it, before each
    // block's body and after it.
    void handleControlFlowFailure();
    void handleFirstControlFlowPrologue();
    void handleLastControlFlowEpilogue();
    void handleControlFlowPrologue();
    void handleControlFlowEpilogue();
    struct ControlFlowDelegate {
        struct Callback {
            ComputeContext* object = nullptr;
            void (ComputeContext::*function)() = nullptr;
            bool engaged = false;
            void operator()() const
            {
                if (engaged && object && function) (object->*function)();
            }
        };
        Callback failure, firstPrologue, lastEpilogue, prologue, epilogue;
    };
    ControlFlowContext<ControlFlowDelegate> controlFlow{ControlFlowDelegate{
        {this, &ComputeContext::handleControlFlowFailure, true},
        {this, &ComputeContext::handleFirstControlFlowPrologue, true},
        {this, &ComputeContext::handleLastControlFlowEpilogue, true},
        {this, &ComputeContext::handleControlFlowPrologue, true},
        {this, &ComputeContext::handleControlFlowEpilogue, true}}, {}};
    // ---- indirect command buffers ----
    // A range of a compute indirect command buffer: kind 1 the commands first to last (inclusive), kind
    // 0 the GPU address of a range record the range program reads.
    struct IcbExecutionRange {
        uint32_t kind = 1;
        uint32_t first = 0, last = 0;
        uint64_t indirectAddress = 0;
    };
    // The side streams of the executions since the last barrier (pool 26 the patch programs, pool 27
    // the range programs; GPU address 0 when closed), the main stream's pending link that enters them
    // and the position after it where the stream returns. The driver pipelines are fetched at the first
    // execution.
    struct IcbExecutionState {
        ComputePipeline* rangeExecutionPipeline = nullptr;
        ComputePipeline* patchExecutionPipeline = nullptr;
        uint64_t patchStreamGpuAddress = 0, rangeStreamGpuAddress = 0;
        uint8_t* patchStreamAddress = nullptr;
        uint8_t* rangeStreamAddress = nullptr;
        uint8_t* pendingLink = nullptr;
        uint64_t returnGpuAddress = 0;
        uint8_t* returnAddress = nullptr;
    };
    IcbExecutionState icbExecution;
    // The API fronts: a direct range (nothing for length 0), a range record in a buffer (classic: the
    // buffer joins the resource lists) or at a GPU address (newer: nothing is tracked).
    void executeCommandsInBuffer_withRange(TarnSorrelFamilyIndirectCommandBuffer* icb, uint64_t location, uint64_t length);
    void executeCommandsInBuffer_indirectBuffer_indirectBufferOffset(TarnSorrelFamilyIndirectCommandBuffer* icb,
                                                                    TarnSorrelFamilyBuffer* buffer, uint64_t offset);
    void executeCommandsInBuffer_indirectBuffer(TarnSorrelFamilyIndirectCommandBuffer* icb, uint64_t address);
    // Makes the pass's stream run the range's commands once the range and patch programs of the side
    // streams prepared them. Nothing for a buffer that is not an executable compute one, a range past
    // its commands, or a buffer that inherits the pipeline state while no pipeline made for indirect
    // command buffers is bound. Inside a virtual substream the driver programs' launches are staged and
    // recorded in it as every launch there is.
    void executeCommandsInBufferCommon(TarnSorrelFamilyIndirectCommandBuffer* icb, const IcbExecutionRange& range);
    // Closes the open side streams: the pending link enters the range stream (when open), which ends in
    // a barrier and a link to the patch stream, which ends in a barrier and a link back to the return
    // position. Called by barriers on pools 22 and 23 and by the end of the pass.
    void patchCDMControlStreamAndReset();

private:
    uint32_t scratchPool() const;
    // A pool of the on-demand set gets its buffer; false when it cannot.
    bool ensurePool(uint32_t pool);
    void writeCounterSampling();
    void bindStageInRegion();
    // A restarted kick: the bound pipeline's resources, spill needs and bound slots again.
    void rebindForRestart();
    // Step of a launch: the dirty slots' resources join the kick, and the written textures decide the
    // barrier flush and the compressed-write byte. Inline in the launch (and defined beside it): its
    // early return for a launch with nothing to enter; the rest is out of line.
    [[gnu::always_inline]] inline void refreshResidency(const ComputeProgramVariant& variant);
    void enterBoundResidency(const ComputeProgramVariant& variant);
    void markBufferSlot(uint32_t slot);
    // A slot's address words: the user table's (with length and descriptor) or the driver table's.
    void setSlotWords(uint32_t slot, uint64_t address, uint64_t cpuAddress, uint32_t length, uint64_t descriptorBase);
    // Publishes a heap's chunk addresses into driver slots; true when they changed.
    bool refreshHeap(MempoolCore* heap, std::initializer_list<uint32_t> slots, bool indirect);
};

// Groups the capture records of one API command of the newer face: at depth 0 a fresh array becomes
// the command's and its label (absent for user dispatches, "driver-..." for driver operations) is kept;
// when the outermost scope ends the array joins the encoder's list of command arrays.
template <class Context>
class UserCommandScope {
public:
    UserCommandScope(Context& context, std::optional<std::string> label = std::nullopt) : _context(context)
    {
        if (!_context.captureProgramAddresses) return;
        if (_context.userCommandDepth == 0) {
            _context.currentCommandTables = std::make_unique<KLNProgramAddressTableMappedBinaries>();
            _context.currentCommandLabel = std::move(label);
        }
        ++_context.userCommandDepth;
    }
    ~UserCommandScope()
    {
        if (!_context.captureProgramAddresses || _context.userCommandDepth == 0) return;
        if (--_context.userCommandDepth != 0) return;
        if (_context.currentCommandTables) _context.commandTables.push_back(std::move(*_context.currentCommandTables));
        _context.currentCommandTables.reset();
        _context.currentCommandLabel.reset();
    }
    UserCommandScope(const UserCommandScope&) = delete;
    UserCommandScope& operator=(const UserCommandScope&) = delete;

private:
    Context& _context;
};

extern template class ComputeContext<HAL300::EncoderComputeServiceClasses>;
extern template class ComputeContext<HAL300::EncoderComputeServiceClassesNext>;

namespace HAL300 {
class EncoderComputeServiceA final : public Tarn::ComputeContext<EncoderComputeServiceClasses> {
public:
    EncoderComputeServiceA(TarnSorrelFamilyCommandBuffer* commandBuffer, const EncoderComputeServiceConfigA& service,
                           KLNCommandEncoder* encoder, const ComputeContextConfig& config);
};
class EncoderComputeServiceB final : public Tarn::ComputeContext<EncoderComputeServiceClassesNext> {
public:
    EncoderComputeServiceB(const EncoderComputeServiceConfigB& service, const ComputeContextConfig& config);
};
}  // namespace HAL300

}  // namespace Tarn
