/*
 * Runs the begin, end and commit cycle of a reusable command buffer whose memory comes from a
 * separate allocator. Each begin obtains a new storage, which the allocator's list and the command
 * buffer then own jointly; commit clears the state so that the same object can begin again.
 * Encoders take the command buffer's single current-encoder slot when they are initialised and
 * free it when they end or are destroyed, so one at a time can encode.
 */
#include "platform/gantry/kiln4_command_buffer.h"

#include <atomic>

#include "platform/gantry/device.h"
#include "platform/kiln/failure.h"

// ---- allocator -------------------------------------------------------------------------------------

bool GantryKiln4CommandAllocator::initCommon(GantryKilnDevice* device)
{
    // Checked before any field is set. The public initialisers turn false into a release and a
    // null result.
    if (!device || !GantryDeviceKernelService(device)) return false;
    _device = device;
    _retainedDevice = Ref<KLNObject>(device);
    return true;
}

GantryKiln4CommandAllocator* GantryKiln4CommandAllocator::initWithDevice(GantryKilnDevice* device)
{
    if (!initCommon(device)) {
        release();
        return nullptr;
    }
    return this;
}

GantryKiln4CommandAllocator* GantryKiln4CommandAllocator::initWithDevice_descriptor(
    GantryKilnDevice* device, const KLN4CommandAllocatorDescriptor& descriptor)
{
    if (!initCommon(device)) {
        release();
        return nullptr;
    }
    _label = descriptor.label;
    return this;
}

GantryKiln4CommandAllocator* GantryKiln4CommandAllocator::initWithDeviceAndAliasToDevicePools(GantryKilnDevice* device)
{
    if (!initCommon(device)) {
        release();
        return nullptr;
    }
    _aliasDevicePools = true;
    return this;
}

GantryKiln4CommandAllocator::~GantryKiln4CommandAllocator() = default;

void GantryKiln4CommandAllocator::setHwResourcePool_count(GantryKilnResourcePool* const* pools, uint32_t count)
{
    std::lock_guard<std::mutex> g(_lock);
    // Slots from count upwards are emptied, as are all slots when pools is null. _hasPools is set
    // even then, so newStorage passes on an array with null entries instead of no array.
    for (uint32_t i = 0; i < kGantryDataBufferPoolCount; ++i)
        _pools[i] = Ref<GantryKilnResourcePool>(pools && i < count ? pools[i] : nullptr);
    _hasPools = true;
}

std::shared_ptr<GantryKiln4AllocatorStorage> GantryKiln4CommandAllocator::newStorage()
{
    GantryKilnResourcePool* pools[kGantryDataBufferPoolCount] = {};
    bool own;
    {
        std::lock_guard<std::mutex> g(_lock);
        // Aliasing to the device's pools takes precedence: pools set on such an allocator are kept
        // but not passed to its storages.
        own = _hasPools && !_aliasDevicePools;
        for (uint32_t i = 0; own && i < kGantryDataBufferPoolCount; ++i) pools[i] = _pools[i].get();
    }
    // The pools stay alive: the allocator holds them and the storage takes its own references.
    GantryKilnCommandBufferStorage* s = GantryKilnCommandBufferStorageCreate(_device, own ? pools : nullptr);
    if (!s) return nullptr;
    // Shared so that a reset of the allocator gives up only the allocator's part; a command buffer
    // still using the storage keeps it.
    auto hold = std::make_shared<GantryKiln4AllocatorStorage>(s);
    std::lock_guard<std::mutex> g(_lock);
    _storages.push_back(hold);
    return hold;
}

void GantryKiln4CommandAllocator::reset()
{
    // Declared outside the locked scope so that the storages are let go after the lock is
    // released, not while it is held.
    std::vector<std::shared_ptr<GantryKiln4AllocatorStorage>> dropped;
    {
        std::lock_guard<std::mutex> g(_lock);
        dropped.swap(_storages);
    }
}

uint64_t GantryKiln4CommandAllocator::allocatedSize() const
{
    std::lock_guard<std::mutex> g(_lock);
    uint64_t bytes = 0;
    // Covers the storages since the last reset; one that survives only through a command buffer is
    // no longer counted.
    for (const auto& s : _storages) bytes += GantryKilnCommandBufferStorageAllocatedSize(s->storage);
    return bytes;
}

// ---- command buffer --------------------------------------------------------------------------------

GantryKiln4CommandBuffer* GantryKiln4CommandBuffer::initWithDevice(GantryKilnDevice* device)
{
    if (!initWithDeviceOnly(device)) {
        release();
        return nullptr;
    }
    return this;
}

GantryKiln4CommandBuffer::~GantryKiln4CommandBuffer() = default;

bool GantryKiln4CommandBuffer::beginCommandBufferWithAllocator_options(GantryKiln4CommandAllocator* allocator,
                                                                       const KLN4CommandBufferOptions*)
{
    if (!allocator) {
        KLNReportFailure("beginCommandBufferWithAllocator:options:", __LINE__, "allocator must not be nil");
        return false;
    }
    // A buffer that was ended but not committed may begin again; only one still open is refused.
    if (_begun && !_ended) {
        KLNReportFailure("beginCommandBufferWithAllocator:options:", __LINE__,
                         "beginCommandBuffer called on a command buffer that has not ended");
        return false;
    }
    // Comes before the allocator is asked for memory, so a begin refused because of unfinished
    // work adds no storage to its list.
    if (!resetForReuse()) {
        KLNReportFailure("beginCommandBufferWithAllocator:options:", __LINE__,
                         "beginCommandBuffer called before the committed work of the command buffer completed");
        return false;
    }
    std::shared_ptr<GantryKiln4AllocatorStorage> hold = allocator->newStorage();
    if (!hold) {
        KLNReportFailure("beginCommandBufferWithAllocator:options:", __LINE__,
                         "the command allocator could not supply command-buffer memory");
        return false;
    }
    // Must come before the move, which leaves hold empty. It also means the previous storage is
    // let go only after the new one has been handed over.
    useStorage(hold->storage);
    _storageHold = std::move(hold);
    _commandAllocator = Ref<GantryKiln4CommandAllocator>(allocator);
    _begun = true;
    _ended = false;
    return true;
}

void GantryKiln4CommandBuffer::endCommandBuffer()
{
    if (!_begun || _ended) {
        KLNReportFailure("endCommandBuffer", __LINE__, "endCommandBuffer called on a command buffer that was not begun");
        return;
    }
    // An encoder left open is reported, but if the report returns the buffer still counts as
    // ended.
    if (_currentCommandEncoder)
        KLNReportFailure("endCommandBuffer", __LINE__, "Command encoder %p has not ended encoding",
                         static_cast<void*>(_currentCommandEncoder));
    _ended = true;
}

void GantryKiln4CommandBuffer::commitOnQueue(GantryKilnCommandQueue* queue)
{
    if (!queue) return;
    if (_begun && !_ended) KLNReportFailure("commit", __LINE__, "commit of a command buffer that was not ended");
    // commit() takes no queue argument, so the queue has to be set first.
    setCommitQueue(queue);
    commit();
    // The next begin starts a new round.
    _begun = false;
    _ended = false;
}

// ---- encoder bases ---------------------------------------------------------------------------------

bool GantryKiln4MachineLearningCommandEncoder::initWithCommandBuffer(GantryKiln4CommandBuffer* commandBuffer)
{
    // An encoder can start only between begin and end, and only while the slot is free. False
    // leaves the command buffer unchanged, and the object is not released here.
    if (!commandBuffer || !commandBuffer->isBegun() || commandBuffer->isEnded() ||
        commandBuffer->_currentCommandEncoder)
        return false;
    // Created before the slot is taken, so a failure does not leave the command buffer pointing at
    // an unusable encoder.
    GantryKLNLateEvalEvent* e = GantryKLNLateEvalEvent::alloc()->initWithDevice(commandBuffer->device());
    if (!e) return false;
    _event = Ref<GantryKLNLateEvalEvent>::adopt(e);
    static std::atomic<uint64_t> nextValue{1};
    // Each encoder draws a pair of values from one process-wide counter: the first gets 1 and 2,
    // the next 3 and 4. The atomic step keeps pairs distinct across threads.
    _startEventValue = nextValue.fetch_add(2);
    _endEventValue = _startEventValue + 1;
    _commandBuffer = Ref<GantryKiln4CommandBuffer>(commandBuffer);
    commandBuffer->_currentCommandEncoder = this;
    return true;
}

void GantryKiln4MachineLearningCommandEncoder::endEncoding()
{
    _ended = true;
    // The comparison matters because another encoder may have taken the slot since this one ended,
    // and its entry must stay.
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
}

GantryKiln4MachineLearningCommandEncoder::~GantryKiln4MachineLearningCommandEncoder()
{
    // The slot is a plain pointer, so an encoder destroyed without endEncoding has to clear it or
    // the command buffer would keep a dangling one.
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
}

bool GantryKilnDebugCommandEncoder::initWithCommandBuffer(GantryKilnCommandBuffer* commandBuffer)
{
    // Accepts the general command buffer type and tests only the slot, with no check of begin or
    // end.
    if (!commandBuffer || commandBuffer->_currentCommandEncoder) return false;
    _commandBuffer = Ref<GantryKilnCommandBuffer>(commandBuffer);
    commandBuffer->_currentCommandEncoder = this;
    return true;
}

void GantryKilnDebugCommandEncoder::endEncoding()
{
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
}

GantryKilnDebugCommandEncoder::~GantryKilnDebugCommandEncoder()
{
    // Covers an encoder dropped before endEncoding; _commandBuffer is null if initialisation was
    // refused.
    if (_commandBuffer && _commandBuffer->_currentCommandEncoder == this) _commandBuffer->_currentCommandEncoder = nullptr;
}
