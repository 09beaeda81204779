/*
 * Builds the core device object, connects it to the kernel driver through Dockyard and takes it
 * down again. Construction makes the empty heaps, pools and allocators, reads settings from
 * preferences, boot arguments and the environment, and finally enters the device in a process-wide
 * live set. The steps that need the kernel connection are separate calls: the core configuration
 * has to be read before the connection-dependent members and the data-buffer table are made,
 * because both are sized from it. Notifications enter through a static callback that looks the
 * device up in the live set before touching it, and the destructor leaves that set first.
 * Command-buffer starts and completions keep a count and an idle time under the activity lock.
 */
#include "device/tarn_device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "blit/tarna_blit_sparse_batch.h"
#include "compiler/tarn_compiler.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_tile_shader_factory.h"
#include "device/support/tarns_process_state.h"
#include "device/tarn_depth_stencil.h"
#include "device/tarn_sampler.h"
#include "device/tarna_device_template.h"
#include "device/support/tarns_fatal.h"
#include "device/support/tarns_util.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "memory/tarn_sparse_heap.h"
#include "texture/texture_device_binding.h"
#include "platform/dockyard/dockyard.h"
#include "platform/kiln/device.h"
#include "platform/system/config.h"
#include "platform/system/time.h"
#include "programs/driver_programs.h"
#include "submission/tarna_command_buffer_record.h"
#include "submission/tarna_context_switch_sizes.h"
#include "submission/tarna_encoder_factories.h"
#include "submission/tarna_spill_info_gen4.h"

namespace {
// The core device's failure reports carry the device template's name: the device reports as one source,
// and readers of the log match that name, not this file's.
constexpr const char kTarnSourceName[] = "tarna_device_template";

// Core devices that can receive kernel notifications. A notification runs under this lock, so a
// device's destruction waits for a callback already running on it.
struct LiveDevices {
    std::mutex lock;
    // Plain addresses, not owned: the constructor inserts one as its last step and the destructor
    // erases it as its first.
    std::set<Tarn::Device*> devices;
};

LiveDevices& liveDevices()
{
    // Only a pointer is static, so no static destructor ends the mutex or the set at process exit,
    // and a notification that arrives late still finds both. The language runs the initialiser
    // once even when first calls race.
    static auto* l = Tarn::keepForProcess(new LiveDevices);  // lives for the process
    return *l;
}

// One table for the whole process. `params` means something only while `ready` is true, and both
// are written under `lock`. Once ready, the entries stay unchanged until the testing reset, which
// is why readers may keep a plain pointer to them.
struct DataBufferState {
    std::mutex lock;
    bool ready = false;
    Tarn::DataBufferParam params[Tarn::kDataBufferPoolCount] = {};
};

DataBufferState& dataBufferState()
{
    static auto* s = Tarn::keepForProcess(new DataBufferState);  // lives for the process
    return *s;
}

}  // namespace

namespace Tarn {

Device::Device(TarnSorrelFamilyDevice* apiDevice, uint64_t options, uint32_t simultaneousInstances)
    : _apiDevice(apiDevice), _simultaneousInstances(simultaneousInstances)
{
    GantryKilnDevice* gantry = apiDevice;
    _deviceRef = gantry->deviceRef();

    _telemetry = std::make_unique<TarnATelemetry>();
    // The heap set receives the address of `_icbHeapVersion`, which is declared ahead of `_heaps`
    // and therefore still exists while the heaps are destroyed. Keep that declaration order.
    _heaps = std::make_unique<HAL300::HeapSet>(kQueueLabelPrefix, gantry, &_icbHeapVersion);
    // These values stand until readGPUCoreConfig succeeds, so anything sized earlier uses them
    // instead of the kernel's figures.
    _gpuCoreConfig = TarnGPUCoreConfig::initialValues();

    // The descriptor-slot pools, empty, sharing the pool epoch.
    _textureDescriptorPool = std::make_unique<std::remove_reference_t<decltype(*_textureDescriptorPool)>>(&_poolEpoch);
    // Each pool gets the address of the one shared `_poolEpoch`, declared before the pools so that
    // it outlives them. The decltype expression takes the pool's type from the member, so changing
    // the type in the header is enough.
    _samplerPool = std::make_unique<std::remove_reference_t<decltype(*_samplerPool)>>(&_poolEpoch);
    _bvhStatePool = std::make_unique<std::remove_reference_t<decltype(*_bvhStatePool)>>(&_poolEpoch);
    _softwareAccelerationStructurePool = std::make_unique<std::remove_reference_t<decltype(*_softwareAccelerationStructurePool)>>(&_poolEpoch);
    _tensorStatePool = std::make_unique<std::remove_reference_t<decltype(*_tensorStatePool)>>(&_poolEpoch);
    _pipelineStatePool = std::make_unique<std::remove_reference_t<decltype(*_pipelineStatePool)>>(&_poolEpoch);
    _indirectCommandBufferPool = std::make_unique<std::remove_reference_t<decltype(*_indirectCommandBufferPool)>>(&_poolEpoch);
    _visibleFunctionTablePool = std::make_unique<std::remove_reference_t<decltype(*_visibleFunctionTablePool)>>(&_poolEpoch);
    _intersectionTableEntryPool = std::make_unique<std::remove_reference_t<decltype(*_intersectionTableEntryPool)>>(&_poolEpoch);
    _userIntersectionFunctionTablePool = std::make_unique<std::remove_reference_t<decltype(*_userIntersectionFunctionTablePool)>>(&_poolEpoch);
    // The pooled allocators, empty.
    _commandBufferRecordAllocator = std::make_unique<std::remove_reference_t<decltype(*_commandBufferRecordAllocator)>>(sizeof(CommandBuffer));
    _computeContextAllocator = std::make_unique<std::remove_reference_t<decltype(*_computeContextAllocator)>>(HAL300::computeContextSize());
    _accelerationStructureBuilderAllocator = std::make_unique<std::remove_reference_t<decltype(*_accelerationStructureBuilderAllocator)>>(0);
    _renderContextAllocator = std::make_unique<std::remove_reference_t<decltype(*_renderContextAllocator)>>(HAL300::renderContextSize());
    _framebufferAllocator = std::make_unique<std::remove_reference_t<decltype(*_framebufferAllocator)>>(HAL300::framebufferSize());
    _resourceGroupUsageAllocator = std::make_unique<std::remove_reference_t<decltype(*_resourceGroupUsageAllocator)>>(sizeof(ResourceGroupBindingBlock));
    _renderDeferredAllocator = std::make_unique<std::remove_reference_t<decltype(*_renderDeferredAllocator)>>(0);
    _renderSmallAllocator = std::make_unique<std::remove_reference_t<decltype(*_renderSmallAllocator)>>(0);
    // ---- sparse batching: the blit dispatch contexts' range trackers
    _sparseBlitAllocator = std::make_unique<std::remove_reference_t<decltype(*_sparseBlitAllocator)>>(sizeof(SparseRangeTracker));
    // ---- end of sparse batching
    _fenceGroupPool = std::make_unique<FenceGroupPool>();
    _deviceOptions = options;
    // The driver programs' registry, empty: created with the device so lookups need no once-check.
    driverPrograms();

    _disableDriverSuballocation = SysPreferencesGetBool(KLNPreferenceDomain, "DisableDriverSuballocation");
    // A missing preference leaves mode 0, and a value that is not an integer counts as 0. Others
    // are clamped: -1 gives 0 and 7 gives 2, so the switch further down sees 0, 1 or 2.
    if (auto v = SysPreferencesCopyValue(KLNPreferenceDomain, "CPUMappingForPrivateTexturesMode"))
        _cpuMappingForPrivateTexturesMode = static_cast<uint32_t>(std::clamp<int64_t>(v->asInteger().value_or(0), 0, 2));
    _plinthCompressedWriteValidation = SysPreferencesGetBool(KLNPreferenceDomain, "PlinthCompressedWriteValidation");
    _commandQueueLifetimeTracing = SysPreferencesGetBool(KLNPreferenceDomain, "CommandQueueLifetimeTracing");

    _notificationPort.reset(DockyardNotificationPortCreate(kDockyardMasterPortDefault));
    // The settings read above are kept, while the members set below keep their header
    // initialisers, for example 12 for `_maxThreadgroupMemory`. The device also never enters the
    // live set. Callers detect this state through hasNotificationPort().
    if (!_notificationPort) return;
    // Callbacks run on a global queue, concurrently with the threads that use or destroy the
    // device; the live set's lock is what orders them.
    DockyardNotificationPortSetDispatchQueue(_notificationPort.get(), SysDispatchQueue::globalQueue(SysQoS::Default));

    SysProgramInfo program = SysGetProgramInfo();
    _platformFlag = program.activePlatform == 2;
    _internalBuild = SysDeviceInfoGetBool("InternalBuild");
    _sdkVersion = program.sdkVersion;
    // Modes 2 and 1 force the answer. Mode 0 says yes unless the platform flag is set and the SDK
    // version is below 0x0E0000: with the flag set, 0x0D0000 gives false and 0x0E0000 gives true.
    switch (_cpuMappingForPrivateTexturesMode) {
    case 2: _cpuMappingForPrivateTextures = true; break;
    case 1: _cpuMappingForPrivateTextures = false; break;
    default: _cpuMappingForPrivateTextures = !(_platformFlag && _sdkVersion < 0x0E0000); break;
    }
    _supportedCommandBufferErrorOptions = 1;

    _disableUICFlushingForResidencySets = SysFeatureEnabled("Tarn", "disable_uic_flushing_for_residency_sets");
    _umaWithPreemptFormula = SysFeatureEnabled("Tarn", "enable_uma_with_preempt_formula");
    int64_t tgmem = 0;
    // A boot argument of 100 is stored as 63 and -1 as 0; without the argument the header's 12
    // stays.
    if (SysBootArgGetInt("gpu_usc_max_tgmem", &tgmem)) _maxThreadgroupMemory = static_cast<int32_t>(std::clamp<int64_t>(tgmem, 0, 63));

    // Unset, empty, unrecognised or overlong values leave the mode at 0. The longest accepted
    // word, "partialcall", has 11 characters and fits the limit of 14.
    if (const char* v = std::getenv("TKC_STATELESS_PSO_PROTOTYPE"); v && *v && std::strlen(v) < 15) {
        std::string s(v);
        if (s == "call" || s == "1") _statelessPrototypeMode = 1;
        else if (s == "partialcall" || s == "2") _statelessPrototypeMode = 2;
    }
    // Null stands for unset, empty or 20 characters and more. The longest table name,
    // "overlap-translator", has 18, so a new name must stay below 20 or the limit must grow with
    // it.
    auto rtvSource = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v && *v && std::strlen(v) < 20 ? v : nullptr;
    };
    // The second variable is consulted only when the first is unset, empty or too long. An
    // unrecognised word in TKC_RTV still hides TKC_LBRT and leaves flag and mode at 0.
    const char* rtv = rtvSource("TKC_RTV");
    if (!rtv) rtv = rtvSource("TKC_LBRT");
    if (rtv) {
        // The digit a user types is not the mode that is stored: "1" or "translator" gives mode 2,
        // and "2" or "conservative" gives mode 1. From "3" on they agree, so "backend" and "3"
        // both give flag 1, mode 3. Comparison is on the whole string, so "overlap" does not match
        // "overlap-translator".
        struct RTV { const char* name; const char* digit; uint32_t flag, mode; };
        static constexpr RTV table[] = {{"translator", "1", 1, 2},  {"conservative", "2", 1, 1},
                                        {"backend", "3", 1, 3},     {"collapsed", "4", 1, 4},
                                        {"onePRIDPerRog", "5", 0, 5}, {"overlap", "6", 0, 6},
                                        {"overlap-translator", "7", 0, 7}};
        for (const RTV& r : table)
            if (std::strcmp(rtv, r.name) == 0 || std::strcmp(rtv, r.digit) == 0) {
                _renderTargetViewFlag = r.flag;
                _renderTargetViewMode = r.mode;
            }
    }

    _compressedTextureMacroblockAccessQueue = SysDispatchQueue::create(
        std::string(kQueueLabelPrefix) + "CompressedTextureMacroblockAccess", SysDispatchQueue::Kind::Concurrent);
    _compressedTexturePartialMacroblockAccessQueue = SysDispatchQueue::create(
        std::string(kQueueLabelPrefix) + "CompressedTexturePartialMacroblockAccess", SysDispatchQueue::Kind::Serial);

    _halfFPConfig = 14;
    _singleFPConfig = 84;

    // Publishing the device comes last, so a callback that finds it in the set sees every member
    // above already initialised.
    std::lock_guard<std::mutex> g(liveDevices().lock);
    liveDevices().devices.insert(this);
}

Device::~Device()
{
    // No notification reaches the device from here on; the members then go in reverse order of
    // declaration (profile-control programs and internal buffers first, the heaps last).
    {
        // Taking the lock also waits for a callback in progress, so this block has to stay ahead
        // of any teardown.
        std::lock_guard<std::mutex> g(liveDevices().lock);
        liveDevices().devices.erase(this);
    }
    // Memory-pool decay stops first: its sources are cancelled under the activity lock and the queue
    // drained, so no handler runs on the members that follow. The timer only tries the lock, so a tick
    // already running returns instead of blocking the drain.
    if (_decayQueue) {
        SysUnfairLockGuard g(_activityLock);
        DriverProgramState& dp = driverPrograms();
        // The list holds addresses, so the assignment below clears the members themselves, and
        // null entries are sources that were never made. The two pruning timers belong to the
        // driver-program registry but fire on the decay queue; left active, they could queue a
        // handler after the drain.
        for (Ref<SysDispatchSource>* source : {&_decayTimer, &_memoryPressureSource, &dp.backgroundObjectPruningTimer,
                                               &dp.endOfTilePruningTimer})
            if (*source) {
                (*source)->cancel();
                *source = nullptr;
            }
        // The empty block does no work; waiting for it to run is what drains the queue.
        _decayQueue->sync([] {});
    }
    _decayQueue = nullptr;
}

// unique_ptr calls this only for a port that is not null, so a device whose port was never made or
// was already dropped needs no check here.
void Device::NotificationPortDeleter::operator()(DockyardNotificationPort* port) const
{
    DockyardNotificationPortDestroy(port);
}

// The lambda converts each pool type to the common base so that they fit one array. The pointers
// do not own the pools, and a new pool needs both an entry here and a larger array size in the
// header.
std::array<MempoolCore*, 10> Device::mempools()
{
    auto p = [](auto& o) -> MempoolCore* { return o.get(); };
    return {p(_textureDescriptorPool),      p(_samplerPool),          p(_bvhStatePool),
            p(_softwareAccelerationStructurePool), p(_tensorStatePool),  p(_pipelineStatePool),
            p(_indirectCommandBufferPool),  p(_visibleFunctionTablePool), p(_intersectionTableEntryPool),
            p(_userIntersectionFunctionTablePool)};
}

bool Device::readGPUCoreConfig()
{
    size_t size = TarnGPUCoreConfig::kSize;
    // The call writes into a copy, so a failure that leaves the record partly filled cannot damage
    // the stored configuration.
    TarnGPUCoreConfig record = _gpuCoreConfig;
    DockyardReturn r = DockyardConnectCallStructMethod(GantryDeviceGetConnect(_deviceRef), kDockyardSelectorDeviceConfig,
                                                       nullptr, 0, record.bytes, &size);
    bool ok = r == kDockyardSuccess;
    if (ok) {
        _gpuCoreConfig = record;
    } else {
        TARN_REPORT("setupImmediate", "Dockyard DockyardConnectCallStructMethod with selector %u failed. %u: %s\n",
                    kDockyardSelectorDeviceConfig, static_cast<unsigned>(r), DockyardErrorString(r));
    }
    // Derived again on failure too, from whatever configuration is stored, so these two figures
    // always match `_gpuCoreConfig` when this returns.
    _maxActiveUSCsInMGPU = _gpuCoreConfig.MaxActiveUSCsInMGPU();
    _numUSCs = _gpuCoreConfig.coreMaskBitCount();
    return ok;
}

bool Device::setupUSCProfileControl()
{
    // The old loader is destroyed first. With the second reset alone, the new one would be created
    // while the old one still held its code-heap blocks.
    _profileControlLoader.reset();
    _profileControlLoader.reset(USCProfileControlStateLoaderGen1::create(*this));
    return _profileControlLoader != nullptr;
}

bool Device::registerForDeviceNotifications()
{
    if (!_notificationPort) return false;
    // The kernel hands these words back with each notification: slot 1 is the function to call and
    // slot 2 arrives as its `reference` argument. The callback is static because a plain function
    // address has to fit in one word.
    uint64_t reference[kDockyardAsyncReferenceCount] = {0, reinterpret_cast<uint64_t>(&Device::deviceNotificationCallback),
                                                        reinterpret_cast<uint64_t>(this)};
    DockyardReturn r = DockyardConnectCallAsyncScalarMethod(
        GantryDeviceGetConnect(_deviceRef), kDockyardSelectorRegisterNotifications,
        DockyardNotificationPortGetPort(_notificationPort.get()), reference, kDockyardAsyncReferenceCount, nullptr, 0);
    if (r == kDockyardSuccess) return true;
    TARN_REPORT("setupImmediate", "Dockyard DockyardConnectCallAsyncScalarMethod call with selector %u failed. %u: %s\n",
                kDockyardSelectorRegisterNotifications, static_cast<unsigned>(r), DockyardErrorString(r));
    // Dropping the port makes hasNotificationPort() false, and a further call to this method then
    // returns false at once without a report.
    _notificationPort.reset();
    return false;
}

// Each member is made only when absent, so a repeated call fills gaps and leaves existing members
// alone, including the core count they were built with. A changed configuration takes effect only
// after releaseConnectionDependentMembers.
void Device::createConnectionDependentMembers()
{
    GantryKilnDevice* gantry = _apiDevice;
    const uint32_t coreCount = _gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::coreCount);
    using SpillBuffer = DeviceInternalBuffer<USCSpillBufferResourceInfo>;
    for (auto* holder : {&_vertexSpillBuffer, &_fragmentSpillBuffer, &_computeSpillBuffer})
        if (!*holder) *holder = std::make_unique<SpillBuffer>(gantry, _simultaneousInstances, coreCount);
    // Each sizing object receives a bare pointer to its buffer, so the buffers are made above and
    // must outlive these objects.
    if (!_vertexSpillInfo) _vertexSpillInfo = std::make_unique<SpillInfoGen4>(*this, _vertexSpillBuffer.get());
    if (!_fragmentSpillInfo) _fragmentSpillInfo = std::make_unique<SpillInfoGen4>(*this, _fragmentSpillBuffer.get());
    if (!_computeSpillInfo) _computeSpillInfo = std::make_unique<SpillInfoGen4>(*this, _computeSpillBuffer.get());
    if (!_spillInfo) _spillInfo = std::make_unique<SpillInfoGen4>(*this, nullptr);
    // Shares the vertex buffer with `_vertexSpillInfo`, so that buffer may go only after both
    // sizing objects.
    if (!_geometrySpillInfo) _geometrySpillInfo = std::make_unique<SpillInfoGen4>(*this, _vertexSpillBuffer.get());
    if (!_depthRWBounceBuffer)
        _depthRWBounceBuffer = std::make_unique<DeviceInternalBuffer<DepthRWBounceBufferInfo>>(gantry, _simultaneousInstances, coreCount);
    if (!_scissorBitsBuffer) _scissorBitsBuffer = std::make_unique<DeviceInternalBuffer<ScissorBitsBufferInfo>>(gantry);
    if (_deviceDepthBiasTableSwitch && !_depthBiasTable) _depthBiasTable = std::make_unique<DepthBiasTable>(gantry);
    if (_deviceScissorTableSwitch && !_scissorTable) _scissorTable = std::make_unique<ScissorTable>(gantry);
}

// Runs in the reverse order of creation, so sizing objects go before the buffers they point to.
// Everything is left null, which lets createConnectionDependentMembers build a fresh set. The
// sparse queue is made elsewhere and is not rebuilt by that call.
void Device::releaseConnectionDependentMembers()
{
    _scissorTable.reset();
    _depthBiasTable.reset();
    _scissorBitsBuffer.reset();
    _depthRWBounceBuffer.reset();
    _geometrySpillInfo.reset();
    _spillInfo.reset();
    _computeSpillInfo.reset();
    _fragmentSpillInfo.reset();
    _vertexSpillInfo.reset();
    _computeSpillBuffer.reset();
    _fragmentSpillBuffer.reset();
    _vertexSpillBuffer.reset();
    _internalSparseQueue.reset();
}

void Device::deviceNotificationCallback(void* reference, int result, uint64_t type, uint64_t value)
{
    if (result != 0) return;
    // Held through the whole dispatch, so the device cannot finish its destructor meanwhile. The
    // mutex is not recursive: a handler called from here that creates or destroys a device would
    // deadlock.
    std::lock_guard<std::mutex> g(liveDevices().lock);
    auto* device = static_cast<Device*>(reference);
    // Until this lookup succeeds, `device` is only an address to compare and must not be
    // dereferenced, since the notification may outlive its device.
    if (!liveDevices().devices.count(device)) return;
    switch (type) {
    case 0: device->setSamplerQoSOverride(value); break;
    case 1:
        // The loader is null until setupUSCProfileControl has succeeded, and the notification is
        // then ignored.
        if (device->_profileControlLoader) device->_profileControlLoader->handleProfileControlChanged();
        break;
    default:
        TARN_REPORT("deviceNotificationCallback", "Invalid Tarn device notification\n");
        break;
    }
}

uint64_t Device::samplerQoSOverride()
{
    // The value is atomic and can be read without the lock; taking it here makes the caller wait
    // for a sampler-table operation in progress.
    SysUnfairLockGuard s(_samplerLock);
    return _samplerQoSOverride;
}

void Device::alertCommandBufferActivityStart()
{
    // The count and the fully-purged byte change together under the activity lock, so the decay timer
    // (which holds the lock while it decides) never purges work that just started.
    SysUnfairLockGuard g(_activityLock);
    // The separate load and store form one step only because the lock is held. The atomic type
    // serves commandBuffersInFlight(), which reads without it.
    const int32_t previousValue = _commandBuffersInFlight.load();
    // 2147483647 is the largest int32_t, so the test has to come before the addition.
    if (!(previousValue < 2147483647)) tarnsFailedAssertionActivityBelowMax();
    _commandBuffersInFlight.store(previousValue + 1);
    _cachesPurged = false;
}

void Device::alertCommandBufferActivityComplete()
{
    SysUnfairLockGuard g(_activityLock);
    const int32_t previousValue = _commandBuffersInFlight.load();
    if (!(previousValue > 0)) tarnsFailedAssertionActivityNonNegative();
    _commandBuffersInFlight.store(previousValue - 1);
    // Only the step from 1 to 0 starts idleness: with two buffers in flight, the first completion
    // stores 1 and leaves the time alone, and the second stores 0 and records it.
    if (previousValue == 1) _lastActivityEndTime = SysWallClockMicroseconds();
}

void computeDataBufferParams(uint32_t d, DataBufferParam (&out)[kDataBufferPoolCount])
{
    // The save-area pools hold one compute (S1) or render (S3) save area beside the common size.
    const uint64_t base = 32768;
    const ContextSwitchSizes sizes = contextSwitchSizes(1, d);
    const uint64_t pool10 = base + sizes.computeSaveArea;
    const uint64_t pool31 = base + sizes.renderSaveArea;
    // Every entry first gets 32768 bytes and flag 1; the lines below replace sizes only, so they
    // must follow this loop. The index lists do not overlap. If the compute save area were 4096
    // bytes, pools 10, 35, 38 and 41 would each start at 36864.
    for (int i = 0; i < kDataBufferPoolCount; ++i) out[i] = {base, 1};
    out[7].initialSize = 786432;
    out[8].initialSize = 1048576;
    out[19].initialSize = 1024;
    out[20].initialSize = 64;
    out[28].initialSize = 0;
    out[33].initialSize = 15360;
    for (int i : {10, 35, 38, 41}) out[i].initialSize = pool10;
    for (int i : {31, 37, 40, 43}) out[i].initialSize = pool31;
}

void Device::setupDataBufferParams(const TarnGPUCoreConfig& config)
{
    DataBufferState& s = dataBufferState();
    std::lock_guard<std::mutex> g(s.lock);
    // The first caller's die count decides the table for the process; later devices return here
    // whatever their own configuration says.
    if (s.ready) return;
    computeDataBufferParams(config.field32(TarnGPUCoreConfig::Fields::dieCount), s.params);
    s.ready = true;
}

const DataBufferParam* databuffer_params()
{
    DataBufferState& s = dataBufferState();
    std::lock_guard<std::mutex> g(s.lock);
    // Null until setupDataBufferParams has run. The pointer stays valid after the lock is released
    // because the table has static lifetime.
    return s.ready ? s.params : nullptr;
}

void resetDataBufferParamsForTesting()
{
    DataBufferState& s = dataBufferState();
    std::lock_guard<std::mutex> g(s.lock);
    // Only the mark is cleared. The next set-up rewrites the same array in place, so a pointer
    // obtained earlier will show the new values.
    s.ready = false;
}

}  // namespace Tarn
