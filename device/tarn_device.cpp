#include "device/tarn_device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "device/tarna_device_template.h"
#include "device/tarns_fatal.h"
#include "device/tarns_util.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "memory/tarn_sparse_heap.h"
#include "platform/dockyard/dockyard.h"
#include "platform/kiln/device.h"
#include "platform/system/config.h"
#include "platform/system/time.h"

namespace {
constexpr const char kTarnSourceName[] = "tarna_device_template";

// Core devices that can receive kernel notifications. A notification runs under this lock, so a
// device's destruction waits for a callback already running on it.
struct LiveDevices {
    std::mutex lock;
    std::set<Tarn::Device*> devices;
};

LiveDevices& liveDevices()
{
    static auto* l = new LiveDevices;  // lives for the process
    return *l;
}

struct DataBufferState {
    std::mutex lock;
    bool ready = false;
    Tarn::DataBufferParam params[Tarn::kDataBufferPoolCount] = {};
};

DataBufferState& dataBufferState()
{
    static auto* s = new DataBufferState;  // lives for the process
    return *s;
}

uint64_t alignUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace

namespace Tarn {

Device::Device(TarnSorrelFamilyDevice* apiDevice, uint64_t options, uint32_t simultaneousInstances)
    : _apiDevice(apiDevice), _simultaneousInstances(simultaneousInstances)
{
    GantryKilnDevice* gantry = apiDevice;
    _deviceRef = gantry->deviceRef();

    _heaps = new HAL300::HeapSet(kQueueLabelPrefix, gantry, &_icbHeapVersion);
    _gpuCoreConfig = TarnGPUCoreConfig::initialValues();

    // The descriptor-slot pools, empty, sharing the pool epoch.
    _textureDescriptorPool.emplace(&_poolEpoch);
    _samplerPool.emplace(&_poolEpoch);
    _bvhStatePool.emplace(&_poolEpoch);
    _softwareAccelerationStructurePool.emplace(&_poolEpoch);
    _tensorStatePool.emplace(&_poolEpoch);
    _pipelineStatePool.emplace(&_poolEpoch);
    _indirectCommandBufferPool.emplace(&_poolEpoch);
    _visibleFunctionTablePool.emplace(&_poolEpoch);
    _intersectionTableEntryPool.emplace(&_poolEpoch);
    _userIntersectionFunctionTablePool.emplace(&_poolEpoch);
    // The pooled allocators, empty.
    _commandBufferRecordAllocator.emplace(0);
    _computeContextAllocator.emplace(0);
    _accelerationStructureBuilderAllocator.emplace(0);
    _renderContextAllocator.emplace(0);
    _resourceGroupUsageAllocator.emplace(sizeof(ResourceGroupBindingBlock));
    _renderDeferredAllocator.emplace(0);
    _renderSmallAllocator.emplace(0);
    _sparseBlitAllocator.emplace(0);
    _deviceOptions = options;

    _disableDriverSuballocation = SysPreferencesGetBool(KLNPreferenceDomain, "DisableDriverSuballocation");
    if (auto v = SysPreferencesCopyValue(KLNPreferenceDomain, "CPUMappingForPrivateTexturesMode"))
        _cpuMappingForPrivateTexturesMode = static_cast<uint32_t>(std::clamp<int64_t>(v->asInteger().value_or(0), 0, 2));
    _plinthCompressedWriteValidation = SysPreferencesGetBool(KLNPreferenceDomain, "PlinthCompressedWriteValidation");
    _commandQueueLifetimeTracing = SysPreferencesGetBool(KLNPreferenceDomain, "CommandQueueLifetimeTracing");

    _notificationPort = DockyardNotificationPortCreate(kDockyardMasterPortDefault);
    if (!_notificationPort) return;
    DockyardNotificationPortSetDispatchQueue(_notificationPort, SysDispatchQueue::globalQueue(SysQoS::Default));

    SysProgramInfo program = SysGetProgramInfo();
    _platformFlag = program.activePlatform == 2;
    _internalBuild = SysDeviceInfoGetBool("InternalBuild");
    _sdkVersion = program.sdkVersion;
    switch (_cpuMappingForPrivateTexturesMode) {
    case 2: _cpuMappingForPrivateTextures = true; break;
    case 1: _cpuMappingForPrivateTextures = false; break;
    default: _cpuMappingForPrivateTextures = !(_platformFlag && _sdkVersion < 0x0E0000); break;
    }
    _supportedCommandBufferErrorOptions = 1;

    _disableUICFlushingForResidencySets = SysFeatureEnabled("Tarn", "disable_uic_flushing_for_residency_sets");
    _umaWithPreemptFormula = SysFeatureEnabled("Tarn", "enable_uma_with_preempt_formula");
    int64_t tgmem = 0;
    if (SysBootArgGetInt("gpu_usc_max_tgmem", &tgmem)) _maxThreadgroupMemory = static_cast<int32_t>(std::clamp<int64_t>(tgmem, 0, 63));

    if (const char* v = std::getenv("TKC_STATELESS_PSO_PROTOTYPE"); v && *v && std::strlen(v) < 15) {
        std::string s(v);
        if (s == "call" || s == "1") _statelessPrototypeMode = 1;
        else if (s == "partialcall" || s == "2") _statelessPrototypeMode = 2;
    }
    auto rtvSource = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return v && *v && std::strlen(v) < 20 ? v : nullptr;
    };
    const char* rtv = rtvSource("TKC_RTV");
    if (!rtv) rtv = rtvSource("TKC_LBRT");
    if (rtv) {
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

    std::lock_guard<std::mutex> g(liveDevices().lock);
    liveDevices().devices.insert(this);
}

Device::~Device()
{
    {
        std::lock_guard<std::mutex> g(liveDevices().lock);
        liveDevices().devices.erase(this);
    }
    // This device's profile-control programs (the process-wide instance moves to the latest live one).
    delete _profileControlLoader;
    _profileControlLoader = nullptr;

    releaseConnectionDependentMembers();

    if (_notificationPort) {
        DockyardNotificationPortDestroy(_notificationPort);
        _notificationPort = nullptr;
    }
    _compressedTextureMacroblockAccessQueue = nullptr;
    _compressedTexturePartialMacroblockAccessQueue = nullptr;

    // Pooled allocators in reverse order of their table, then the descriptor-slot pools in reverse
    // order, then the heaps.
    _sparseBlitAllocator.reset();
    _renderSmallAllocator.reset();
    _renderDeferredAllocator.reset();
    _resourceGroupUsageAllocator.reset();
    _renderContextAllocator.reset();
    _accelerationStructureBuilderAllocator.reset();
    _computeContextAllocator.reset();
    _commandBufferRecordAllocator.reset();
    _userIntersectionFunctionTablePool.reset();
    _intersectionTableEntryPool.reset();
    _visibleFunctionTablePool.reset();
    _indirectCommandBufferPool.reset();
    _pipelineStatePool.reset();
    _tensorStatePool.reset();
    _softwareAccelerationStructurePool.reset();
    _bvhStatePool.reset();
    _samplerPool.reset();
    _textureDescriptorPool.reset();

    delete _heaps;
    _heaps = nullptr;
}

std::array<MempoolCore*, 10> Device::mempools()
{
    auto p = [](auto& o) -> MempoolCore* { return o ? &*o : nullptr; };
    return {p(_textureDescriptorPool),      p(_samplerPool),          p(_bvhStatePool),
            p(_softwareAccelerationStructurePool), p(_tensorStatePool),  p(_pipelineStatePool),
            p(_indirectCommandBufferPool),  p(_visibleFunctionTablePool), p(_intersectionTableEntryPool),
            p(_userIntersectionFunctionTablePool)};
}

bool Device::readGPUCoreConfig()
{
    size_t size = TarnGPUCoreConfig::kSize;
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
    _maxActiveUSCsInMGPU = _gpuCoreConfig.MaxActiveUSCsInMGPU();
    _numUSCs = _gpuCoreConfig.coreMaskBitCount();
    return ok;
}

bool Device::setupUSCProfileControl()
{
    delete _profileControlLoader;
    _profileControlLoader = USCProfileControlStateLoaderGen1::create(*this);
    return _profileControlLoader != nullptr;
}

bool Device::registerForDeviceNotifications()
{
    if (!_notificationPort) return false;
    uint64_t reference[kDockyardAsyncReferenceCount] = {0, reinterpret_cast<uint64_t>(&Device::deviceNotificationCallback),
                                                        reinterpret_cast<uint64_t>(this)};
    DockyardReturn r = DockyardConnectCallAsyncScalarMethod(
        GantryDeviceGetConnect(_deviceRef), kDockyardSelectorRegisterNotifications,
        DockyardNotificationPortGetPort(_notificationPort), reference, kDockyardAsyncReferenceCount, nullptr, 0);
    if (r == kDockyardSuccess) return true;
    TARN_REPORT("setupImmediate", "Dockyard DockyardConnectCallAsyncScalarMethod call with selector %u failed. %u: %s\n",
                kDockyardSelectorRegisterNotifications, static_cast<unsigned>(r), DockyardErrorString(r));
    DockyardNotificationPortDestroy(_notificationPort);
    _notificationPort = nullptr;
    return false;
}

void Device::createConnectionDependentMembers()
{
    GantryKilnDevice* gantry = _apiDevice;
    if (!_depthRWBounceBuffer) _depthRWBounceBuffer = new DeviceInternalBuffer<DepthRWBounceBufferInfo>(gantry);
    if (!_scissorBitsBuffer) _scissorBitsBuffer = new DeviceInternalBuffer<ScissorBitsBufferInfo>(gantry);
}

void Device::releaseConnectionDependentMembers()
{
    delete _scissorBitsBuffer;
    _scissorBitsBuffer = nullptr;
    delete _depthRWBounceBuffer;
    _depthRWBounceBuffer = nullptr;
    delete _internalSparseQueue;
    _internalSparseQueue = nullptr;
}

void Device::deviceNotificationCallback(void* reference, int result, uint64_t type, uint64_t value)
{
    if (result != 0) return;
    std::lock_guard<std::mutex> g(liveDevices().lock);
    auto* device = static_cast<Device*>(reference);
    if (!liveDevices().devices.count(device)) return;
    switch (type) {
    case 0: {
        SysUnfairLockGuard s(device->_samplerLock);
        device->_samplerQoSOverride = value;
        // Live samplers pick the override up from the sampler tables, which keep their words in step.
        break;
    }
    case 1:
        if (device->_profileControlLoader) device->_profileControlLoader->handleProfileControlChanged();
        break;
    default:
        TARN_REPORT("deviceNotificationCallback", "Invalid Tarn device notification\n");
        break;
    }
}

uint64_t Device::samplerQoSOverride()
{
    SysUnfairLockGuard s(_samplerLock);
    return _samplerQoSOverride;
}

void Device::alertCommandBufferActivityStart()
{
    int32_t previousValue = _commandBuffersInFlight.fetch_add(1);
    if (!(previousValue < 2147483647)) tarnsFailedAssertionActivityBelowMax();
}

void Device::alertCommandBufferActivityComplete()
{
    int32_t previousValue = _commandBuffersInFlight.fetch_sub(1);
    if (!(previousValue >= 0)) tarnsFailedAssertionActivityNonNegative();
    if (previousValue == 1) {
        SysUnfairLockGuard g(_activityLock);
        _lastActivityEndTime = SysWallClockSeconds();
        _cachesPurged = false;
    }
}

void computeDataBufferParams(uint32_t d, DataBufferParam (&out)[kDataBufferPoolCount])
{
    const uint64_t base = 32768;
    const uint64_t pool10 = base + 3456 + 1792ull * d;
    const uint64_t pool31 = base + alignUp(d == 1 ? 736 : 736ull * (d + 1), 64) + (d == 1 ? 1664 : 1664ull * d + 2048);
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
    if (s.ready) return;
    computeDataBufferParams(config.field32(TarnGPUCoreConfig::Fields::dieCount), s.params);
    s.ready = true;
}

const DataBufferParam* databuffer_params()
{
    DataBufferState& s = dataBufferState();
    std::lock_guard<std::mutex> g(s.lock);
    return s.ready ? s.params : nullptr;
}

void resetDataBufferParamsForTesting()
{
    DataBufferState& s = dataBufferState();
    std::lock_guard<std::mutex> g(s.lock);
    s.ready = false;
}

}  // namespace Tarn
