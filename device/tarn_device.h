// The core device object behind the API device: heaps, GPU core configuration, settings, queues
// and the kernel-notification state every other subsystem reaches through the device's `_impl`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/tarn_always_resident.h"
#include "device/tarn_device_tables.h"
#include "device/tarn_gpu_core_config.h"
#include "device/tarna_telemetry.h"
#include "linker/tarn_function_signpost.h"
#include "memory/tarn_device_internal_buffer.h"
#include "memory/tarn_heap.h"
#include "memory/tarn_pooled_allocator.h"
#include "memory/tarna_mempool_template.h"
#include "memory/tarna_resource_group_template.h"
#include "platform/gantry/device.h"
#include "platform/kiln/compiler.h"
#include "platform/system/dispatch.h"
#include "platform/system/lock.h"
#include "platform/tally/tally.h"
#include "submission/tarna_fence_list.h"

class TarnSorrelFamilyDevice;
class TarnSorrelFamilyFunctionHandle;
class TarnSorrelFamilySampler;
class KLNBinaryArchive;
struct DockyardNotificationPort;
struct KLNSamplerDescriptor;

namespace Tarn {

class USCProfileControlStateLoaderGen1;
class SpillInfoGen4;
class Compiler;
class UserCommonShaderFactory;
class UserTileShaderFactory;
class InternalSparseQueue;
class TextureDeviceBinding;
class SamplerGen3;
struct SamplerDescriptor;
struct SamplerTables;
struct ConstantSamplerList;
struct DepthStencilStateCache;
namespace HAL300 {
using Sampler = SamplerGen3;
}
// Driver programs (programs/driver_programs.h).
struct DriverProgramState;
struct StatelessPSOLibrary;
class ComputePipeline;
class RenderPipeline;  // indirect command buffers in render passes
class BackgroundObjectProgramKey;
class EndOfTileProgramKey;
class BlitFragmentProgramKey;
class BlitVertexProgramKey;
class BlitComputeProgramKey;
class BlitSparseProgramKey;
class BlitFastClearProgramKey;
class BlitVertexFastClearProgramKey;
class UberBlitProgramKey;
class TensorBlitProgramKey;
class BVHBuilderProgramKey;
class ComputeControlFlowPredicateProgramKey;
class TileDispatchVertexProgramKey;
class DriverIntersectionFunctionTableGen2;
class StatelessPSODynamicLibraryKey;
namespace HAL300 {
class EndOfTileProgramVariant;
class BlitFragmentProgramVariant;
class BlitVertexProgramVariant;
class BlitComputeProgramVariant;
class BlitVertexFastClearProgramVariant;
class ComputeProgramVariant;
class TileDispatchVertexProgramVariant;
}  // namespace HAL300

// Label prefix of the driver's dispatch queues.
inline constexpr const char* kQueueLabelPrefix = "com.brennic.tarn.";

// Sampler words carry the shader-core QoS field in bits 54 to 59.
inline constexpr uint64_t kSamplerQoSFieldMask = 0x0FC0000000000000ull;
inline constexpr uint64_t kSamplerQoSOverrideBits = 0x0F80000000000000ull;
inline constexpr uint64_t applySamplerQoSOverride(uint64_t word, uint64_t overrideValue)
{
    uint64_t q = (overrideValue & 0xFFFFFFFFull) ? kSamplerQoSOverrideBits : 0;
    return (word & ~kSamplerQoSFieldMask) | q;
}

class Device {
public:
    Device(TarnSorrelFamilyDevice* apiDevice, uint64_t options, uint32_t simultaneousInstances);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Whether construction got as far as the notification port (the rest is skipped without it).
    bool hasNotificationPort() const { return static_cast<bool>(_notificationPort); }

    // The kernel-connection steps of device creation, each reporting its own failure; every step runs
    // and the creation decides at the end.
    bool readGPUCoreConfig();
    bool setupUSCProfileControl();
    bool registerForDeviceNotifications();
    static void setupDataBufferParams(const TarnGPUCoreConfig& config);

    // Members that need a working kernel connection.
    void createConnectionDependentMembers();
    void releaseConnectionDependentMembers();

    static void deviceNotificationCallback(void* reference, int result, uint64_t type, uint64_t value);

    // Command-buffer activity (counts of command buffers in flight, and the start of idleness).
    void alertCommandBufferActivityStart();
    void alertCommandBufferActivityComplete();
    int32_t commandBuffersInFlight() const { return _commandBuffersInFlight.load(); }

    // ---- deferred set-up, memory-pool decay and purge
    // One Gantry hardware resource pool per data-buffer class (44 entries; a pool that cannot be made
    // stays null).
    static void setupHWResourcePools(GantryKilnDevice* apiDevice, Ref<GantryKilnResourcePool>* pools);
    // The deferred set-up's steps for this device (run once per process by the API device).
    void runDeferredSetup();
    bool deferredSetupRan() const { return static_cast<bool>(_decayQueue); }
    // Frees `fraction` of the cached records and, from 0.99 up, idle heap memory and internal buffers.
    void purgeDevice(float fraction);
    // The decay sources' handlers (on the decay queue).
    void decayTimerFired();
    void memoryPressureFired(uint64_t level);

    // The sampler QoS override of the latest type-0 notification.
    uint64_t samplerQoSOverride();
    // A type-0 notification: stores the override and re-stamps the QoS field of every live sampler and
    // of every registered constant-sampler word.
    void setSamplerQoSOverride(uint64_t value);

    // Samplers, de-duplicated by description (device/tarn_sampler.cpp). All take the sampler lock.
    Ref<TarnSorrelFamilySampler> findOrCreateSampler(const SamplerDescriptor& description,
                                                     TarnSorrelFamilyDevice* device, const KLNSamplerDescriptor* api);
    Ref<TarnSorrelFamilySampler> findOrCreateSamplerWithOverride(const TarnSorrelFamilySampler* sampler,
                                                                 TarnSorrelFamilyDevice* device, float lodMinClamp,
                                                                 float lodMaxClamp, bool);
    std::shared_ptr<HAL300::Sampler> allocateBindlessConstantSampler(const SamplerDescriptor& description);
    void registerConstantSamplerList(ConstantSamplerList& list);
    void unregisterConstantSamplerList(ConstantSamplerList& list);
    // The tables, made on first use; the caller holds the sampler lock.
    SamplerTables& samplerTablesLocked();

    // The texture core's view of this device (texture/texture_device_binding.cpp), made on first use.
    TextureDeviceBinding& textureBinding();

    // ---- shader profiling
    // Program-address sampling is on while sample memory is mapped (or sampling was asked for without
    // memory).
    bool isShaderSamplingEnabled() const;
    // The next sampled encoder's identifier (wraps to 0 instead of reaching 0xFFFFFFFF).
    uint32_t nextSampledEncoderIdentifier();
    // Converts one raw profiling record into the legacy sample format at `output` (4608 bytes of room);
    // returns the length written, 0 for a raw length below 32 or above 4608 (reported).
    static uint32_t generateLegacyFormatSample(uint32_t encoderId, const uint8_t* raw, uint64_t rawLength, uint8_t* output);
    // Whether after-fragment memory barriers are honoured (decided once per process).
    static bool isAfterFragmentMemoryBarrierSupported();

    // Derived from the GPU core configuration.
    uint32_t maxActiveUSCsInMGPU() const { return _maxActiveUSCsInMGPU; }
    uint32_t numUSCs() const { return _numUSCs; }

    // Identity.
    GantryDeviceRef _deviceRef = nullptr;
    TarnSorrelFamilyDevice* _apiDevice = nullptr;  // not retained
    AtomicVersion _icbHeapVersion{0};


    // GPU core configuration and what is derived from it.
    TarnGPUCoreConfig _gpuCoreConfig;
    uint32_t _maxActiveUSCsInMGPU = 0;
    uint32_t _numUSCs = 0;
    uint32_t _simultaneousInstances = 0;


    // The lock the internal sparse queue's creation takes.
    SysUnfairLock _internalSparseQueueLock;

    // The descriptor-slot pools in declaration order (absent ones as null).
    std::array<MempoolCore*, 10> mempools();

    // Resource group identifiers allocated on this device (256 bits).
    uint64_t _resourceGroupIds[4] = {};

    // Options word (a copy of the process's gathered word).
    uint64_t _deviceOptions = 0;

    // Framebuffer values.
    uint32_t _framebufferValues[2] = {32, 32};

    // Decay and activity: the end of the last command-buffer activity (system clock, microseconds), the
    // fully-purged byte and the count of command buffers in flight, all under the activity lock.
    uint64_t _lastActivityEndTime = 0;
    bool _cachesPurged = false;
    std::atomic<int32_t> _commandBuffersInFlight{0};
    SysUnfairLock _activityLock;

    // Consistent performance state (tools): whether the mode is on, under its lock.
    bool _consistentPerfStateMode = false;
    SysUnfairLock _consistentPerfStateLock;
    // Shader sampling: the caller's sample memory and its size, the flag of sampling asked for without
    // memory, the next encoder identifier, and the counter source groups and source in use. Mapping and
    // unmapping are one tool thread's; the identifier is taken by any encoding thread.
    uint8_t* _shaderSampleMemory = nullptr;
    bool _shaderSamplingWithoutMemory = false;
    std::atomic<uint32_t> _nextSampledEncoderId{0};
    std::vector<Ref<TallyCounterSourceGroup>> _counterSourceGroups;
    Ref<TallyCounterSource> _counterSource;
    uint32_t _shaderSampleMemorySize = 0;

    // Sampler tables (the lock guards the QoS override and the sampler maps; the override is also read
    // without it).
    SysUnfairLock _samplerLock;
    std::atomic<uint64_t> _samplerQoSOverride{0};

    // The tile size a framebuffer last chose for itself (width in the high half, height in the low),
    // 0 until one chose; written by framebuffers on any encoding thread.
    std::atomic<uint64_t> _lastChosenTileSize{0};
    void recordChosenTileSize(uint32_t width, uint32_t height)
    {
        _lastChosenTileSize.store(uint64_t{width} << 32 | height, std::memory_order_relaxed);
    }
    uint32_t lastChosenTileWidth() const { return static_cast<uint32_t>(_lastChosenTileSize.load(std::memory_order_relaxed) >> 32); }
    uint32_t lastChosenTileHeight() const { return static_cast<uint32_t>(_lastChosenTileSize.load(std::memory_order_relaxed)); }

    // The depth-stencil state cache's lock.
    SysUnfairLock _depthStencilLock;

    // Settings read at construction.
    bool _platformFlag = false;
    bool _internalBuild = false;

    // Compiled functions, re-emitted as "FunctionCompiled" events when signposts become enabled. Program
    // variants register under their own address; the registry holds at most 13108 entries (80 bytes
    // each within 1 MiB) and refuses new and updated entries beyond.
    void registerVariantEventInfo(const void* variant, const FunctionCompiledEventInfo& info);
    void unregisterVariantEventInfo(const void* variant);
    // The registered entry of a variant, when there is one.
    std::optional<FunctionCompiledEventInfo> variantEventInfo(const void* variant);
    // Every entry marked for every system, and on internal builds the others too.
    void reemitCompiledFunctions();
    size_t compiledFunctionCount();
    static constexpr size_t kCompiledFunctionFootprintLimit = 1048576;
    static constexpr size_t kCompiledFunctionEntryFootprint = 80;
    std::unordered_map<const void*, FunctionCompiledEventInfo> _compiledFunctions;
    SysUnfairLock _compiledFunctionsLock;
    uint32_t _sdkVersion = 0;
    uint32_t _cpuMappingForPrivateTexturesMode = 0;
    bool _cpuMappingForPrivateTextures = false;
    bool _disableDriverSuballocation = false;
    bool _plinthCompressedWriteValidation = false;
    bool _commandQueueLifetimeTracing = false;
    bool _disableUICFlushingForResidencySets = false;
    bool _umaWithPreemptFormula = false;
    int32_t _maxThreadgroupMemory = 12;
    uint32_t _statelessPrototypeMode = 0;
    uint32_t _renderTargetViewFlag = 0;
    uint32_t _renderTargetViewMode = 0;
    uint32_t _supportedCommandBufferErrorOptions = 0;

    // The next unique identifier of programs, libraries and state-loader code.
    std::atomic<uint64_t> _nextUniqueId{1};

    // Indirect-command-buffer features that some pipeline of the device needs (flags 0 to 8): only ever set
    // to 1, atomically, by pipeline creation, and read by the encoders that execute indirect command buffers.
    static constexpr unsigned kIndirectCommandBufferFlagCount = 9;
    std::array<std::atomic<uint8_t>, kIndirectCommandBufferFlagCount> _indirectCommandBufferFlags{};
    void setIndirectCommandBufferFlag(unsigned flag)
    {
        if (flag < kIndirectCommandBufferFlagCount) _indirectCommandBufferFlags[flag].exchange(1);
    }
    // Two device bytes nothing sets (they stay 0): the one render contexts copy at their creation,
    // whose negation a stage asking for the built-in state ORs into its kick flag byte; and the one an
    // indirect command buffer's state emission tests where a draw tests its fragment program's second
    // command flag byte (bit 16 of the kick's flag word).
    uint8_t _builtinStateFlag = 0;
    uint8_t _indirectCommandBufferWideLines = 0;
    // The spill configuration indirect command buffers run with (the thirteen entries of a spill sizing
    // configuration): raised, never lowered, by every compute pipeline made with indirect-command-buffer
    // support. Each entry is raised on its own, atomically, so pipelines made on many threads need no lock.
    static constexpr unsigned kSpillConfigEntryCount = 13;
    std::array<std::atomic<int32_t>, kSpillConfigEntryCount> _indirectCommandBufferSpillConfig{};
    void raiseIndirectCommandBufferSpillEntry(unsigned entry, int32_t value)
    {
        if (entry >= kSpillConfigEntryCount) return;
        std::atomic<int32_t>& word = _indirectCommandBufferSpillConfig[entry];
        int32_t seen = word.load(std::memory_order_relaxed);
        while (seen < value && !word.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
        }
    }
    // The tessellation tables tessellated render pipelines read (not owned; null while none is made).
    const GantryKilnResource* _tessellationTables = nullptr;

    // Compile settings: dynamic libraries keep a copy of their whole compiler reply image; shader debug
    // information is asked for in every user-stage and dynamic-library key.
    bool _keepCompiledImages = false;
    bool _shaderDebugInfoCaching = false;

    // The compiler set-up's target architecture and the device information of its pipeline cache.
    uint32_t _targetArchitecture = 0;
    KLNTargetDeviceInfo _targetDeviceInfo{};
    const KLNTargetDeviceInfo* targetDeviceInfo() const { return &_targetDeviceInfo; }

    // Floating-point configuration words.
    uint32_t _halfFPConfig = 0;
    uint32_t _singleFPConfig = 0;

    // The sample-pattern setting (0-7) the framebuffer folds into its background-object key.
    uint32_t _samplePatternSetting = 0;

    // ---- What the device owns, declared in the order it is made: members are destroyed in reverse,
    // so everything that allocates from the heaps and pools goes before them.

    // The telemetry collector (written by every subsystem, read by nothing the device owns).
    std::unique_ptr<TarnATelemetry> _telemetry;

    // Driver heaps (generic, code, indirect-command-buffer generic and code).
    std::unique_ptr<HAL300::HeapSet> _heaps;

    // Descriptor-slot pools: one epoch counter shared by all, changed whenever a pool's storage changes,
    // then the ten pools.
    std::atomic<uint32_t> _poolEpoch{0};
    // The allocations every kick carries, with their generation word.
    AlwaysResidentAllocations _alwaysResident;
    std::unique_ptr<TextureDescriptorMempool> _textureDescriptorPool;
    std::unique_ptr<SamplerMempool> _samplerPool;
    std::unique_ptr<BVHStateMempool> _bvhStatePool;
    std::unique_ptr<SoftwareAccelerationStructureMempool> _softwareAccelerationStructurePool;
    std::unique_ptr<TensorStateMempool> _tensorStatePool;
    std::unique_ptr<PipelineStateMempool> _pipelineStatePool;
    std::unique_ptr<IndirectCommandBufferMempool> _indirectCommandBufferPool;
    std::unique_ptr<VisibleFunctionTableMempool> _visibleFunctionTablePool;
    std::unique_ptr<IntersectionTableEntryMempool> _intersectionTableEntryPool;
    std::unique_ptr<UserIntersectionFunctionTableMempool> _userIntersectionFunctionTablePool;
    // The two pools an encoder's pipeline-handle table names, word 0 first. Project choice: the
    // pipeline-state pool, then the indirect-command-buffer pool.
    std::array<MempoolCore*, 2> pipelineHandlePools() const
    {
        return {_pipelineStatePool.get(), _indirectCommandBufferPool.get()};
    }

    // The texture core's context and slot table over the texture-descriptor pool (made with the first
    // texture; goes before the pools it holds slots in).
    std::once_flag _textureBindingOnce;
    std::unique_ptr<TextureDeviceBinding> _textureBinding;

    // Sampler tables (weak references only) and the depth-stencil states (one reference each).
    std::unique_ptr<SamplerTables> _samplerTables;
    std::unique_ptr<DepthStencilStateCache> _depthStencilStates;

    // Recycled records. Block sizes of records that belong to other subsystems are set when those
    // records exist (0 until then: such an allocator hands out nothing).
    std::unique_ptr<PooledAllocator<8>> _commandBufferRecordAllocator;
    std::unique_ptr<PooledAllocator<8>> _computeContextAllocator;
    std::unique_ptr<PooledAllocator<16>> _accelerationStructureBuilderAllocator;
    std::unique_ptr<PooledAllocator<8>> _renderContextAllocator;
    std::unique_ptr<PooledAllocator<8>> _framebufferAllocator;
    std::unique_ptr<PooledAllocator<8>> _resourceGroupUsageAllocator;
    std::unique_ptr<PooledAllocator<8>> _renderDeferredAllocator;
    std::unique_ptr<PooledAllocator<8>> _renderSmallAllocator;
    std::unique_ptr<PooledAllocator<8>> _sparseBlitAllocator;
    // ---- tessellation contexts ----
    // Blocks of the render passes' tessellation contexts (both encoder generations share the list).
    static constexpr uint64_t kTessellationContextBlockBytes = 256;
    std::unique_ptr<PooledAllocator<8>> _tessellationContextAllocator =
        std::make_unique<PooledAllocator<8>>(kTessellationContextBlockBytes);
    // ---- end of tessellation contexts ----

    // Fence groups shared by the encoders' fence lists (destroyed after every encoder of the device).
    std::unique_ptr<FenceGroupPool> _fenceGroupPool;

    // Compressed-texture access queues.
    Ref<SysDispatchQueue> _compressedTexturePartialMacroblockAccessQueue;
    Ref<SysDispatchQueue> _compressedTextureMacroblockAccessQueue;

    // Kernel notifications.
    struct NotificationPortDeleter {
        void operator()(DockyardNotificationPort* port) const;
    };
    std::unique_ptr<DockyardNotificationPort, NotificationPortDeleter> _notificationPort;

    // The internal sparse queue (made with the first sparse mapping), then the internal buffers (made
    // with the connection-dependent members).
    std::unique_ptr<InternalSparseQueue> _internalSparseQueue;
    // The shader-core spill buffers of vertex, fragment and compute work.
    std::unique_ptr<DeviceInternalBuffer<USCSpillBufferResourceInfo>> _vertexSpillBuffer;
    std::unique_ptr<DeviceInternalBuffer<USCSpillBufferResourceInfo>> _fragmentSpillBuffer;
    std::unique_ptr<DeviceInternalBuffer<USCSpillBufferResourceInfo>> _computeSpillBuffer;
    std::unique_ptr<DeviceInternalBuffer<DepthRWBounceBufferInfo>> _depthRWBounceBuffer;
    std::unique_ptr<DeviceInternalBuffer<ScissorBitsBufferInfo>> _scissorBitsBuffer;
    // Spill sizing of vertex, fragment and compute work (each bound to its spill buffer) and one without
    // a buffer; destroyed before the buffers.
    std::unique_ptr<SpillInfoGen4> _vertexSpillInfo;
    std::unique_ptr<SpillInfoGen4> _fragmentSpillInfo;
    std::unique_ptr<SpillInfoGen4> _computeSpillInfo;
    // Held while the compute sizing is raised: pipelines and blit encoders raise it from any thread.
    std::mutex _computeSpillInfoLock;
    std::unique_ptr<SpillInfoGen4> _spillInfo;
    // The object and mesh side of indirect command buffers (bound to the vertex spill buffer). The vertex,
    // fragment and this sizing are raised, never lowered, by every pipeline usable from indirect command
    // buffers and by render encoders, under `_indirectSpillLock` (pipelines are made on many threads).
    std::unique_ptr<SpillInfoGen4> _geometrySpillInfo;
    SysUnfairLock _indirectSpillLock;
    // The device-wide depth-bias and scissor tables of render encoders, made with the internal buffers
    // only when their switch is on (nothing turns them on yet).
    bool _deviceDepthBiasTableSwitch = false;
    bool _deviceScissorTableSwitch = false;
    std::unique_ptr<DepthBiasTable> _depthBiasTable;
    std::unique_ptr<ScissorTable> _scissorTable;

    // ---- BVH builder: the device-wide QTB layout-table buffer, made by the first builder that needs it
    // (under the lock, checked again once it is held) and never replaced ----
    std::mutex _qtbTablesLock;
    Ref<TarnBuffer> _qtbTablesBuffer;
    // ---- end of the BVH builder ----

    // This device's profile-control programs (code-heap blocks).
    std::unique_ptr<USCProfileControlStateLoaderGen1> _profileControlLoader;

    // The compile front (made by the device's compiler set-up, kept for the device's lifetime).
    std::unique_ptr<Compiler> _compiler;

    // Made by the deferred set-up when it ran for this device: the null texture's untracked 128-byte
    // buffer and the descriptor pair written for it, and memory-pool decay (its queue and two sources; the
    // two uber pruning timers on the same queue belong to the driver-program registry; all four are
    // cancelled and the queue drained first at destruction).
    Ref<TarnBuffer> _untrackedBuffer;
    uint64_t _nullTextureDescriptor[8] = {};
    Ref<SysDispatchQueue> _decayQueue;
    Ref<SysDispatchSource> _decayTimer;
    Ref<SysDispatchSource> _memoryPressureSource;
    // The two user shader factories over the compile front (destroyed before it: common, then tile).
    std::unique_ptr<UserTileShaderFactory> _tileShaderFactory;
    std::unique_ptr<UserCommonShaderFactory> _commonShaderFactory;

    // ---- Driver programs (programs/driver_program_*.cpp): found by key, or compiled on first use and kept
    // for the device's life. The registry goes first of all members (it holds heap blocks and waits for
    // compiles still running into it).
    DriverProgramState& driverPrograms();
    using BinaryArchives = std::vector<Ref<KLNBinaryArchive>>;
    // Blocking: the first requester compiles synchronously, others wait for it; never null.
    template <class Variant, class Key, class ProgramType>
    Variant* findOrCreateDriverProgramVariant(ProgramType& program, const Key& key, const BinaryArchives& archives);
    // Non-blocking: the variant when already built, else null; a first request of a key not precompiled
    // compiles asynchronously.
    template <class Variant, class Key, class ProgramType>
    Variant* tryFindOrCreateDriverProgramVariant(ProgramType& program, const Key& key, const BinaryArchives& archives);
    // The end-of-tile variant of a pass, its companion and the workaround variant (slots already set are
    // kept). True when the pass counted one live use of the uber variants, which its command buffer gives
    // back (`releaseUberVariantUses`) once its work is done.
    bool populateEndOfTileProgramVariants(const EndOfTileProgramKey& key, const BinaryArchives& archives,
                                          HAL300::EndOfTileProgramVariant*& variant,
                                          HAL300::EndOfTileProgramVariant*& companion,
                                          HAL300::EndOfTileProgramVariant*& workaround, uint64_t traceValue);
    static bool enableGIN1403EOT2ReadSWWA();
    HAL300::BlitFragmentProgramVariant* findOrCreateBlitProgramVariant(BlitFragmentProgramKey& key);
    HAL300::BlitVertexProgramVariant* findOrCreateBlitProgramVariant(BlitVertexProgramKey& key);
    HAL300::BlitComputeProgramVariant* findOrCreateBlitProgramVariant(BlitComputeProgramKey& key);
    HAL300::BlitComputeProgramVariant* findOrCreateBlitProgramVariant(BlitSparseProgramKey& key);
    HAL300::BlitComputeProgramVariant* findOrCreateBlitProgramVariant(BlitFastClearProgramKey& key);
    HAL300::BlitVertexFastClearProgramVariant* findOrCreateBlitProgramVariant(BlitVertexFastClearProgramKey& key);
    HAL300::ComputeProgramVariant* findOrCreateComputeControlFlowPredicateProgram(
        const ComputeControlFlowPredicateProgramKey& key);
    HAL300::TileDispatchVertexProgramVariant* findOrCreateTileDispatchVertexProgram(const TileDispatchVertexProgramKey& key);
    ComputePipeline* findOrCreateUberBlitPipeline(UberBlitProgramKey& key);
    ComputePipeline* findOrCreateComputeFastClearPipeline(BlitFastClearProgramKey& key);
    ComputePipeline* findOrCreateBVHBuilderPipeline(BVHBuilderProgramKey& key);
    ComputePipeline* findOrCreateTensorBlitPipeline(TensorBlitProgramKey& key);
    // Set-up: the clear-visibility program, the threadgroup-size optimisation pipeline (with the fast
    // integer divide table it reads) and the variable-rasterization-rate patch pipeline.
    void compileDriverShaders(TarnSorrelFamilyDevice* device);
    void createTGOptimizationDriverShaderAndBufferIfNeeded(TarnSorrelFamilyDevice* device);
    void createFastIntegerDivideBufferIfNeeded(TarnSorrelFamilyDevice* device);
    // The progress-marker kernel: made once per process, by the first device that asks.
    void createComputeProgressMarkerDriverShaderIfNeeded(TarnSorrelFamilyDevice* device);
    // Indirect command buffer execution: the range and patch pipelines of compute passes, both compiled
    // synchronously on the first call of either and kept for the device's life; a failed compile stops
    // the process, so the answer is never null.
    ComputePipeline* getComputeRangeExecutionShader();
    ComputePipeline* getComputePatchExecutionShader();
    StatelessPSOLibrary getStatelessPSODynamicLibrary(const StatelessPSODynamicLibraryKey& key);
    // The deferred set-up's one-shot pruning timers of the two uber kinds, disarmed, on `queue` (a serial
    // queue of the device's own when null).
    void installUberPruningTimers(SysDispatchQueue* queue);
    // A released command buffer's uber-variant uses; a count reaching zero arms its kind's timer (1 s).
    void releaseUberVariantUses(uint64_t backgroundObjectUses, uint64_t endOfTileUses);
    // The handle of a binary-linked intersection function: the function's pipeline set as a type-1 handle
    // (its element index, top four bits cleared, bit 31 set); nil while the function has no set.
    static Ref<TarnSorrelFamilyFunctionHandle> getBinaryLinkedIntersectionFnHandle(KLNFunction* function,
                                                                                  TarnSorrelFamilyDevice* device,
                                                                                  uint64_t resourceIndex);

    struct DriverProgramStateDeleter {
        void operator()(DriverProgramState* state) const;
    };
    std::once_flag _driverProgramsOnce;
    std::unique_ptr<DriverProgramState, DriverProgramStateDeleter> _driverPrograms;

    // The driver's built-in intersection table (raytracing/driver_intersection_table.h): built once per
    // device by the first caller (concurrent callers wait), read-only afterwards; a failed build ends the
    // process. Holds heap elements and variants, so it goes before the pools and heaps.
    DriverIntersectionFunctionTableGen2* setupDriverIntersectionTableIfNeeded();
    struct DriverIntersectionTableDeleter {
        void operator()(DriverIntersectionFunctionTableGen2* table) const;
    };
    std::once_flag _driverIntersectionTableOnce;
    std::unique_ptr<DriverIntersectionFunctionTableGen2, DriverIntersectionTableDeleter> _driverIntersectionTable;

    // ---- Indirect command buffers in render passes: the VDM patch-up and range-execution pipelines
    // (render/render_icb_programs.cpp), indexed [generation: 0 classic, 1 newer][program: 0 patch-up,
    // 1 range execution]. Each is compiled synchronously by the first encoder of its generation that asks
    // and kept for the device's life; declared last, so they go before the heaps that hold their code.
    struct RenderIndirectExecutionPipelineDeleter {
        void operator()(RenderPipeline* pipeline) const;
    };
    std::once_flag _renderIndirectExecutionOnce[2][2];
    std::unique_ptr<RenderPipeline, RenderIndirectExecutionPipelineDeleter> _renderIndirectExecutionPipelines[2][2];
    // ---- end of indirect command buffers in render passes
};

// The process-wide data-buffer parameter table: initial size and flag of each of the 44
// per-command-buffer data-buffer pools.
struct DataBufferParam {
    uint64_t initialSize;
    uint32_t flag;
};
inline constexpr int kDataBufferPoolCount = 44;
const DataBufferParam* databuffer_params();
// The table for a die count (what setupDataBufferParams stores once).
void computeDataBufferParams(uint32_t dieCount, DataBufferParam (&out)[kDataBufferPoolCount]);
void resetDataBufferParamsForTesting();

// The deferred set-up's pieces: the classes whose pool buffers use cacheable memory (bit k: class k;
// the override variable, else the preference, else all), and the argument record of class k's pool.
uint64_t cacheableDataBufferClasses();
GantryResourceArgs hardwareResourcePoolArgs(uint32_t dataBufferClass, uint64_t cacheableClasses);
// Tests: let the next setupDeferred of the process run again.
void resetDeferredSetupForTesting();

}  // namespace Tarn

namespace Tarn::HAL300 {
using Device = Tarn::Device;
}
