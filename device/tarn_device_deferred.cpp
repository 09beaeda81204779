// The deferred set-up of the device (once per process, at the first real use), memory-pool decay while
// the GPU is idle, memory pressure and memory purges. The uber-variant pruning timers it installs on the
// decay queue are the driver-program registry's.
#include <cstdio>
#include <cstring>

#include "device/support/tarns_process_state.h"
#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_sparse_heap.h"
#include "platform/gantry/resource_pool.h"
#include "programs/driver_programs.h"
#include "platform/kiln/device.h"
#include "platform/system/config.h"
#include "platform/system/time.h"

namespace {

constexpr const char kTarnSourceName[] = "tarn_device_deferred";

SysOnce& deferredSetupOnce()
{
    static auto* once = Tarn::keepForProcess(new SysOnce);  // lives for the process
    return *once;
}

constexpr uint64_t kDecayIntervalNs = 3000000000ull;
constexpr uint64_t kIdleGraceMicroseconds = 3000000;

bool inList(uint32_t k, std::initializer_list<uint32_t> list)
{
    for (uint32_t v : list)
        if (v == k) return true;
    return false;
}

// The resource flags (argument word 88) of a data-buffer class's pool.
uint64_t poolResourceFlags(uint32_t k)
{
    if (inList(k, {0, 1, 2, 9, 14})) return 0x38000000;
    if (inList(k, {3, 19})) return 0x4808000000;
    if (k == 22) return 0x4008000000;
    if (inList(k, {30, 31, 37, 40, 43})) return 0x48000000;
    if (inList(k, {4, 7, 12, 13, 15, 16, 21, 23, 24, 25, 26, 27, 29, 32, 33, 34})) return 0x8000000;
    return 0x18000000;
}

}  // namespace

namespace Tarn {

void resetDeferredSetupForTesting()
{
    deferredSetupOnce().reset();
}

// ---- hardware resource pools ---------------------------------------------------------------------------

uint64_t cacheableDataBufferClasses()
{
    uint64_t mask = 0;
    if (std::getenv("TARN_DATA_BUFFER_CACHING_OVERRIDE") &&
        findEnvVarNum("TARN_DATA_BUFFER_CACHING_OVERRIDE", mask)) {
        std::fprintf(stderr, "Tarn: environment variable forcing the following data buffer classes to use cacheable memory: 0x%016llX\n",
                     static_cast<unsigned long long>(mask));
        return mask;
    }
    if (auto v = SysPreferencesCopyValue(KLNPreferenceDomain, "dataBufferCachingOverride"))
        if (auto n = v->asInteger()) {
            mask = static_cast<uint64_t>(*n);
            std::fprintf(stderr, "Tarn: preference forcing the following data buffer classes to use cacheable memory: 0x%016llX\n",
                         static_cast<unsigned long long>(mask));
            return mask;
        }
    return ~uint64_t{0};
}

GantryResourceArgs hardwareResourcePoolArgs(uint32_t k, uint64_t cacheable)
{
    namespace F = GantryResourceArgsFields;
    const DataBufferParam* params = databuffer_params();
    const uint64_t initialSize = params && k < kDataBufferPoolCount ? params[k].initialSize : 0;
    const bool isCacheable = k == 33 || ((cacheable >> k) & 1);
    uint64_t level = 0;
    if (inList(k, {35, 36, 37})) level = 1;
    else if (inList(k, {38, 39, 40})) level = 3;
    else if (inList(k, {41, 42, 43})) level = 7;
    GantryResourceArgs a;
    std::span<uint8_t> bytes = a.span();
    sysRecordSet(bytes, F::cacheControl, isCacheable ? 0 : 0x400);
    sysRecordSet(bytes, F::poolInitialSize, initialSize & 0xffff);
    sysRecordSet(bytes, F::poolCount, 1);
    sysRecordSet(bytes, F::poolFlags, 1);
    sysRecordSet(bytes, F::memoryType32, 0x1000101);
    sysRecordSet(bytes, F::poolAlignment, inList(k, {0, 1, 2, 9, 14, 30, 31, 37, 40, 43}) ? 0x8000 : 0);
    sysRecordSet(bytes, F::poolLevel, level);
    sysRecordSet(bytes, F::allocationSize, initialSize);
    sysRecordSet(bytes, F::allocationFlags, poolResourceFlags(k));
    return a;
}

void Device::setupHWResourcePools(GantryKilnDevice* apiDevice, Ref<GantryKilnResourcePool>* pools)
{
    const uint64_t cacheable = cacheableDataBufferClasses();
    for (uint32_t k = 0; k < kDataBufferPoolCount; ++k) {
        const GantryResourceArgs args = hardwareResourcePoolArgs(k, cacheable);
        pools[k] = Ref<GantryKilnResourcePool>::adopt(
            GantryKilnResourcePool::alloc()->initWithDevice_resourceClass_resourceArgs_resourceArgsSize_options(
                apiDevice, &GantryKilnPooledResource::alloc, &args, kGantryResourceArgsSize, 0));
    }
}

// ---- the deferred set-up -------------------------------------------------------------------------------

namespace {

// Grows a descriptor pool to `slots` when it holds fewer (the new range goes into the free list).
void growTo(MempoolCore& pool, uint32_t slots)
{
    SysUnfairLockGuard g(pool.lock());
    if (pool.capacity() < slots) pool.grow(slots, true);
}

void writeSlotZeroWord(MempoolCore& pool, uint64_t word)
{
    pool.writeSlot(0, 0, &word, sizeof word);
}

}  // namespace

void Device::runDeferredSetup()
{
    TarnSorrelFamilyDevice* api = _apiDevice;

    // The hardware resource pools of the 44 data-buffer classes.
    Ref<GantryKilnResourcePool> pools[kDataBufferPoolCount];
    setupHWResourcePools(api, pools);
    GantryKilnResourcePool* raw[kDataBufferPoolCount];
    for (uint32_t k = 0; k < kDataBufferPoolCount; ++k) raw[k] = pools[k].get();
    api->setHwResourcePool_count(raw, kDataBufferPoolCount);

    // The first storage of the descriptor-slot pools.
    {
        SysUnfairLockGuard g(_textureDescriptorPool->lock());
        if (_textureDescriptorPool->isSparse() && _textureDescriptorPool->capacity() == 0 &&
            _textureDescriptorPool->sparseHeap() && !_textureDescriptorPool->sparseHeap()->isSetUp())
            _textureDescriptorPool->sparseHeap()->setupDeferred(1);
        if (_textureDescriptorPool->capacity() < 16) _textureDescriptorPool->grow(16, true);
    }
    for (MempoolCore* p : {static_cast<MempoolCore*>(_samplerPool.get()), static_cast<MempoolCore*>(_bvhStatePool.get()),
                           static_cast<MempoolCore*>(_softwareAccelerationStructurePool.get()),
                           static_cast<MempoolCore*>(_tensorStatePool.get())})
        growTo(*p, 16);
    for (MempoolCore* p : {static_cast<MempoolCore*>(_pipelineStatePool.get()),
                           static_cast<MempoolCore*>(_indirectCommandBufferPool.get()),
                           static_cast<MempoolCore*>(_visibleFunctionTablePool.get()),
                           static_cast<MempoolCore*>(_intersectionTableEntryPool.get()),
                           static_cast<MempoolCore*>(_userIntersectionFunctionTablePool.get())})
        growTo(*p, 32);

    // Fixed slot-0 records.
    writeSlotZeroWord(*_pipelineStatePool, 0x1AB0300);
    writeSlotZeroWord(*_indirectCommandBufferPool, 0x1AB0400);
    writeSlotZeroWord(*_visibleFunctionTablePool, 0);
    writeSlotZeroWord(*_userIntersectionFunctionTablePool, 0);

    // 4 to 7. The state loader's two programs, the driver shaders, the thread-group-size optimisation
    // pipeline and the patch pipeline, each compiled synchronously through the compile front. A device
    // whose compile front could not be made reports and goes on without them (the thread-group-size check
    // would otherwise stop the process).
    if (_compiler) {
        driverPrograms().uscStateLoader.setup(api, *_compiler, *this);
        compileDriverShaders(api);
    } else {
        TARN_REPORT("runDeferredSetup", "The device has no compiler: its driver shaders are not built\n");
    }

    // The driver fragment-sync library (render-target-view modes 2 and 7 only).
    setupDriverFragmentSyncLibrary(*this);

    // The null texture: its buffer and descriptor pair in slot 0 of the texture descriptors.
    _untrackedBuffer = Ref<TarnBuffer>::adopt(TarnBuffer::alloc()->initUntrackedInternalBufferWithDevice_length_options_type(
        api, 128, 0x20, kTarnInternalBufferNullTexture));
    const uint64_t a = _untrackedBuffer ? _untrackedBuffer->_res.gpuAddress : 0;
    const uint64_t pair[8] = {0x000000000B6D0019ull, (a >> 4) & 0xFFFFFFFFFFCull, 0, 0,
                              0x1000000000000019ull, 0x80000000073C7774ull, 0x0002200000000000ull, 0x100};
    std::memcpy(_nullTextureDescriptor, pair, sizeof pair);
    {
        SysUnfairLockGuard g(_textureDescriptorPool->lock());
        const uint64_t zero = 0;
        if (uint8_t* s = _textureDescriptorPool->slotAddressLocked(0, 0)) std::memcpy(s, pair, 32);
        if (uint8_t* s = _textureDescriptorPool->slotAddressLocked(1, 0)) std::memcpy(s, pair + 4, 32);
        if (uint8_t* s = _textureDescriptorPool->slotAddressLocked(2, 0)) std::memcpy(s, &zero, 8);
    }
    {
        SysUnfairLockGuard g(_tensorStatePool->lock());
        if (uint8_t* s = _tensorStatePool->slotAddressLocked(0, 0)) {
            std::memset(s, 0, 8);
            std::memset(s + 210, 0, 10);
        }
    }

    // Memory-pool decay: the queue and its four sources.
    _decayQueue = SysDispatchQueue::create(std::string(kQueueLabelPrefix) + "MemoryPoolDecay",
                                           SysDispatchQueue::Kind::Serial, SysQoS::Utility);
    {
        SysUnfairLockGuard g(_activityLock);
        _lastActivityEndTime = SysWallClockMicroseconds();
    }
    _decayTimer = SysDispatchSource::createTimer(_decayQueue.get());
    _decayTimer->setTimer(0, kDecayIntervalNs, SysDispatchTimeForever);
    _decayTimer->setEventHandler([this] { decayTimerFired(); });
    _memoryPressureSource =
        SysDispatchSource::createMemoryPressure(_decayQueue.get(), SysMemoryPressureWarn | SysMemoryPressureCritical);
    _memoryPressureSource->setEventHandler([this] { memoryPressureFired(_memoryPressureSource->data()); });
    for (SysDispatchSource* source : {_decayTimer.get(), _memoryPressureSource.get()}) source->resume();
    // The background-object and end-of-tile uber pruning timers, disarmed, on the same queue.
    installUberPruningTimers(_decayQueue.get());
}

// ---- decay, pressure and purge -------------------------------------------------------------------------

void Device::purgeDevice(float fraction)
{
    for (auto* allocator : {_commandBufferRecordAllocator.get(), _computeContextAllocator.get(),
                            _renderContextAllocator.get(), _framebufferAllocator.get(), _resourceGroupUsageAllocator.get(),
                            _renderDeferredAllocator.get(), _renderSmallAllocator.get()})
        allocator->shrink(fraction);
    _accelerationStructureBuilderAllocator->shrink(fraction);
    if (!(fraction >= 0.99f)) return;
    for (HAL300::HeapSet::Index i : {HAL300::HeapSet::Generic, HAL300::HeapSet::Code, HAL300::HeapSet::ICBGeneric,
                                     HAL300::HeapSet::ICBCode})
        (*_heaps)[i].shrink();
    for (auto* spill : {_vertexSpillBuffer.get(), _fragmentSpillBuffer.get(), _computeSpillBuffer.get()})
        if (spill) spill->reset();
    if (_depthRWBounceBuffer) _depthRWBounceBuffer->reset();
    if (_scissorBitsBuffer) _scissorBitsBuffer->reset();
}

void Device::decayTimerFired()
{
    // Only tried: a submission holding the lock is never kept waiting, and the destruction that drains
    // this queue under the lock cannot deadlock.
    if (!_activityLock.tryLock()) return;
    std::lock_guard<SysUnfairLock> g(_activityLock, std::adopt_lock);
    if (_commandBuffersInFlight.load() > 0 || _cachesPurged) return;
    // The idle seconds beyond the first 3 (the difference is taken in whole ticks first, so the float
    // keeps its precision).
    const int64_t idle = static_cast<int64_t>(SysWallClockMicroseconds() - _lastActivityEndTime);
    const float t = static_cast<float>(idle - static_cast<int64_t>(kIdleGraceMicroseconds)) / 1000000.0f;
    if (t <= 0) return;
    if (t < 10) {
        purgeDevice(1.0f / std::max(10.0f - t, 1.0f));
    } else {
        _cachesPurged = true;
        purgeDevice(1.0f);
    }
}

void Device::memoryPressureFired(uint64_t level)
{
    // Pressure that reached the critical level purges everything, also when a warning arrived with it.
    if (level & SysMemoryPressureCritical) purgeDevice(1.0f);
    else if (level & SysMemoryPressureWarn) purgeDevice(0.1f);
}

}  // namespace Tarn

// ---- the API device ------------------------------------------------------------------------------------

void TarnSorrelFamilyDevice::setupDeferred()
{
    if (!_impl) return;
    deferredSetupOnce().run([this] { _impl->runDeferredSetup(); });
}

void TarnSorrelFamilyDevice::_purgeDevice()
{
    if (_impl) _impl->purgeDevice(1.0f);
    GantryKilnDevice::_purgeDevice();
}

void TarnSorrelFamilyDevice::shrinkHeaps()
{
    if (!_impl) return;
    for (Tarn::HAL300::HeapSet::Index i : {Tarn::HAL300::HeapSet::Generic, Tarn::HAL300::HeapSet::Code,
                                           Tarn::HAL300::HeapSet::ICBGeneric, Tarn::HAL300::HeapSet::ICBCode})
        (*_impl->_heaps)[i].shrink();
}

void TarnSorrelFamilyDevice::_incrementCommandQueueCount()
{
    GantryKilnDevice::_incrementCommandQueueCount();
    if (_impl && _impl->_telemetry) _impl->_telemetry->commandQsInFlight.fetch_add(1);
}

void TarnSorrelFamilyDevice::_decrementCommandQueueCount()
{
    GantryKilnDevice::_decrementCommandQueueCount();
    if (_impl && _impl->_telemetry) _impl->_telemetry->commandQsInFlight.fetch_sub(1);
}
