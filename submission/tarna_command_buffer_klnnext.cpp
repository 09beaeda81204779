/*
 * Implements the klnnext command allocator and command buffer. The allocator's record holds three
 * blocks allocated up front and two lists of reusable spares, so encoder and render state seldom
 * need fresh memory. The command buffer builds its core record in a block from the device's pool
 * and returns it on destruction. It can also keep a render pass open for merging: that pass ends
 * before kernel command space is reserved, and its state is released before commit and
 * destruction. Beginning a command buffer marks the allocator as active, and the allocator's reset
 * or destruction ends that activity.
 */
#include "submission/tarna_command_buffer_klnnext.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_sparse_heap.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_encoder_factories.h"
#include "submission/tarna_ml_context.h"

// ---- the allocator record ------------------------------------------------------------------------------

namespace Tarn {

uint64_t HAL300::largestEncoderCoreSize()
{
    // Takes the largest of the three core sizes so that the one encoder block fits whichever is
    // built in it.
    return std::max({computeContextKlnnextSize(), mergeableRenderContextSize(), uint64_t{sizeof(MLContext)}});
}

CommandAllocatorImpl::CommandAllocatorImpl()
{
    encoder.size = HAL300::largestEncoderCoreSize();
    framebuffer.size = HAL300::framebufferSize();
    third.size = HAL300::computeContextKlnnextSize();
    for (Block* b : {&encoder, &framebuffer, &third}) {
        b->block = std::calloc(1, b->size);
        // A size of 0 keeps a failed block out of allocatedSize(). makeRecord() then sees the null
        // block and makes the initializer fail.
        if (!b->block) b->size = 0;
    }
    spareRender.blockSize = HAL300::mergeableRenderContextSize();
    spareFramebuffer.blockSize = HAL300::framebufferSize();
}

CommandAllocatorImpl::~CommandAllocatorImpl()
{
    // Frees the fixed blocks and the spares now on the lists. A spare still handed out is on
    // neither list, so it has to be given back before this runs.
    for (Spares* s : {&spareFramebuffer, &spareRender})
        for (void* b : s->blocks) std::free(b);
    for (Block* b : {&encoder, &framebuffer, &third}) std::free(b->block);
}

// Hands out the fixed block if it is free and large enough, otherwise a heap block of the
// requested size. The memory is zeroed either way; the result is null if the heap allocation
// fails.
void* CommandAllocatorImpl::take(Block& fixed, uint64_t size)
{
    if (!fixed.inUse && fixed.block && fixed.size >= size) {
        fixed.inUse = 1;
        std::memset(fixed.block, 0, fixed.size);
        return fixed.block;
    }
    // The block is taken (an encoder that was not ended): this one gets its own.
    return std::calloc(1, size);
}

// Tells the two kinds of block apart by address, so it must be given the same Block that was
// passed to take(). Null is ignored.
void CommandAllocatorImpl::release(Block& fixed, void* block)
{
    if (!block) return;
    if (block == fixed.block) fixed.inUse = 0;
    else std::free(block);
}

void* CommandAllocatorImpl::takeSpare(Spares& spares)
{
    if (!spares.blocks.empty()) {
        void* b = spares.blocks.back();
        spares.blocks.pop_back();
        std::memset(b, 0, spares.blockSize);
        return b;
    }
    void* b = std::calloc(1, spares.blockSize);
    // Only new allocations are counted, and giving a block back does not lower the count. With
    // blocks of 512 bytes, taking two, returning both and taking two again leaves bytes at 1024.
    if (b) spares.bytes += spares.blockSize;
    return b;
}

void CommandAllocatorImpl::giveBackSpare(Spares& spares, void* block)
{
    if (block) spares.blocks.push_back(block);
}

}  // namespace Tarn

// ---- allocator -----------------------------------------------------------------------------------------

bool TarnSorrelFamilyCommandAllocator_klnnext::makeRecord()
{
    // If one of the blocks is missing, the record stays in _impl and the result is false. The
    // initializers then call release(), and the destructor deletes the record.
    _impl = new (std::nothrow) Tarn::CommandAllocatorImpl;
    return _impl && _impl->encoder.block && _impl->framebuffer.block && _impl->third.block;
}

TarnSorrelFamilyCommandAllocator_klnnext* TarnSorrelFamilyCommandAllocator_klnnext::initWithDevice(TarnSorrelFamilyDevice* device)
{
    if (!GantryKiln4CommandAllocator::initWithDevice(device)) return nullptr;
    initResourcePools(device);
    if (!makeRecord()) {
        release();
        return nullptr;
    }
    return this;
}

TarnSorrelFamilyCommandAllocator_klnnext* TarnSorrelFamilyCommandAllocator_klnnext::initWithDevice_descriptor(
    TarnSorrelFamilyDevice* device, const KLN4CommandAllocatorDescriptor& descriptor)
{
    if (!GantryKiln4CommandAllocator::initWithDevice_descriptor(device, descriptor)) return nullptr;
    initResourcePools(device);
    if (!makeRecord()) {
        release();
        return nullptr;
    }
    return this;
}

TarnSorrelFamilyCommandAllocator_klnnext* TarnSorrelFamilyCommandAllocator_klnnext::initWithDeviceAndAliasToDevicePools(
    TarnSorrelFamilyDevice* device)
{
    // Unlike the other two initializers, this one does not call initResourcePools, so the
    // allocator sets up no hardware pools of its own.
    if (!GantryKiln4CommandAllocator::initWithDeviceAndAliasToDevicePools(device)) return nullptr;
    if (!makeRecord()) {
        release();
        return nullptr;
    }
    return this;
}

void TarnSorrelFamilyCommandAllocator_klnnext::initResourcePools(TarnSorrelFamilyDevice* device)
{
    Ref<GantryKilnResourcePool> pools[Tarn::kDataBufferPoolCount];
    Tarn::Device::setupHWResourcePools(device, pools);
    GantryKilnResourcePool* raw[Tarn::kDataBufferPoolCount];
    // The raw array only borrows the pools; the references held in the local array are dropped
    // when this method returns.
    for (int k = 0; k < Tarn::kDataBufferPoolCount; ++k) raw[k] = pools[k].get();
    setHwResourcePool_count(raw, Tarn::kDataBufferPoolCount);
    commandBufferActivity = false;
}

TarnSorrelFamilyDevice* TarnSorrelFamilyCommandAllocator_klnnext::apiDevice() const
{
    return static_cast<TarnSorrelFamilyDevice*>(_device);
}

void TarnSorrelFamilyCommandAllocator_klnnext::alertCommandBufferActivityStart()
{
    // The device is told once per active period: three command buffers begun between two resets
    // give one start, and the next reset gives one completion.
    if (commandBufferActivity) return;
    commandBufferActivity = true;
    if (apiDevice() && apiDevice()->_impl) apiDevice()->_impl->alertCommandBufferActivityStart();
}

void TarnSorrelFamilyCommandAllocator_klnnext::reset()
{
    if (commandBufferActivity) {
        // Clearing the flag lets the next begin report a new start and keeps the destructor from
        // reporting this completion again.
        commandBufferActivity = false;
        if (apiDevice() && apiDevice()->_impl) apiDevice()->_impl->alertCommandBufferActivityComplete();
    }
    GantryKiln4CommandAllocator::reset();
}

uint64_t TarnSorrelFamilyCommandAllocator_klnnext::allocatedSize() const
{
    uint64_t bytes = GantryKiln4CommandAllocator::allocatedSize();
    // The spare totals include blocks that are handed out at the moment, not just those on the
    // lists.
    if (_impl)
        bytes += _impl->encoder.size + _impl->framebuffer.size + _impl->third.size + _impl->spareRender.bytes +
                 _impl->spareFramebuffer.bytes;
    return bytes;
}

TarnSorrelFamilyCommandAllocator_klnnext::~TarnSorrelFamilyCommandAllocator_klnnext()
{
    delete _impl;
    _impl = nullptr;
    // Closes a period that no reset() has ended, so that the device's starts and completions stay
    // paired.
    if (commandBufferActivity && apiDevice() && apiDevice()->_impl) apiDevice()->_impl->alertCommandBufferActivityComplete();
}

// ---- command buffer ------------------------------------------------------------------------------------

TarnSorrelFamilyCommandBuffer_klnnext* TarnSorrelFamilyCommandBuffer_klnnext::initWithDevice(TarnSorrelFamilyDevice* device)
{
    if (!device || !device->_impl || !GantryKiln4CommandBuffer::initWithDevice(device)) return nullptr;
    Tarn::Device* core = device->_impl;
    auto& pool = core->_commandBufferRecordAllocator;
    // The block must be at least as large as the core record, because the record is constructed in
    // place inside it.
    void* block = pool && pool->blockSize() >= sizeof(Tarn::CommandBuffer) ? pool->acquire() : nullptr;
    if (!block) {
        release();
        return nullptr;
    }
    // This generation's core has no owning command buffer and priority 1.
    _impl = new (block) Tarn::CommandBuffer(*core, nullptr, 1);
    _impl->pendingMarker = 1;
    _impl->priorityUsed = 0;
    releaseMergeableRender();
    // The destructor returns the record to its pool only when this pointer and _impl are both set.
    _device_impl = core;
    return this;
}

TarnSorrelFamilyDevice* TarnSorrelFamilyCommandBuffer_klnnext::apiDevice() const
{
    return static_cast<TarnSorrelFamilyDevice*>(device());
}

TarnSorrelFamilyCommandAllocator_klnnext* TarnSorrelFamilyCommandBuffer_klnnext::allocator() const
{
    // Gives null when the allocator is of another class or not set.
    return dynamic_cast<TarnSorrelFamilyCommandAllocator_klnnext*>(commandAllocator());
}

TarnSorrelFamilyCommandBuffer_klnnext::TarnSorrelFamilyCommandBuffer_klnnext() = default;

TarnSorrelFamilyCommandBuffer_klnnext::~TarnSorrelFamilyCommandBuffer_klnnext()
{
    // Kept render state belongs to the allocator's blocks: it goes first.
    releaseMergeableRender();
    destroyInternalSparseMappingEncoderCore();
    _internalSparseMappingEncoder = nullptr;
    if (_impl && _device_impl) {
        _device_impl->releaseUberVariantUses(std::exchange(_impl->backgroundObjectUberUses, 0),
                                             std::exchange(_impl->endOfTileUberUses, 0));
        // The record was built in place in a pool block, so it is destroyed by hand and the block
        // goes back to the same pool.
        Tarn::CommandBuffer* record = std::exchange(_impl, nullptr);
        record->~CommandBuffer();
        _device_impl->_commandBufferRecordAllocator->release(record);
    }
}

bool TarnSorrelFamilyCommandBuffer_klnnext::beginCommandBufferWithAllocator(GantryKiln4CommandAllocator* allocator)
{
    return beginCommandBufferWithAllocator_options(allocator, nullptr);
}

bool TarnSorrelFamilyCommandBuffer_klnnext::beginCommandBufferWithAllocator_options(GantryKiln4CommandAllocator* allocator,
                                                                                    const KLN4CommandBufferOptions* options)
{
    _options = options;
    // A failed begin leaves the allocator's activity and the residency set untouched.
    if (!GantryKiln4CommandBuffer::beginCommandBufferWithAllocator_options(allocator, options)) return false;
    if (auto* a = dynamic_cast<TarnSorrelFamilyCommandAllocator_klnnext*>(allocator)) a->alertCommandBufferActivityStart();
    // The device's internal residency set (the sparse texture-descriptor range) stays resident for the work.
    if (KLNResidencySet* set = _device_impl ? Tarn::deviceInternalResidencySet(*_device_impl) : nullptr)
        useInternalResidencySet(set);
    return true;
}

void TarnSorrelFamilyCommandBuffer_klnnext::endCommandBuffer()
{
    destroyInternalSparseMappingEncoderCore();
    GantryKiln4CommandBuffer::endCommandBuffer();
}

void TarnSorrelFamilyCommandBuffer_klnnext::endCommandBufferInternal()
{
    // Skips the destruction of the internal sparse mapping encoder's core, which endCommandBuffer
    // does first.
    GantryKiln4CommandBuffer::endCommandBuffer();
}

void TarnSorrelFamilyCommandBuffer_klnnext::fillCommandBufferArgs_commandQueue(GantryCommandQueueCommandBufferArgs* args,
                                                                              GantryKilnCommandQueue* queue)
{
    // Command buffers of this kind carry no deadline, so both fields are set to 0.
    args->set(GantryCommandQueueCommandBufferArgsLayout::deadlineNamespace, 0);
    args->set(GantryCommandQueueCommandBufferArgsLayout::deadline, 0);
    GantryKiln4CommandBuffer::fillCommandBufferArgs_commandQueue(args, queue);
}

void TarnSorrelFamilyCommandBuffer_klnnext::commit()
{
    // Kept render state is released first because its pass may still have to end, and that must
    // happen before the commit.
    releaseMergeableRender();
    GantryKiln4CommandBuffer::commit();
}

// ---- encoders ------------------------------------------------------------------------------------------

void TarnSorrelFamilyCommandBuffer_klnnext::releaseMergeableRender()
{
    // Read before the resets, since they clear the state it asks about.
    const bool kept = holdsMergeableRender();
    // The context first: it may still end its pass, which reads the framebuffer.
    _mergeable_render.reset();
    _mergeable_framebuffer.reset();
    if (kept) _mergeableAllocator = nullptr;
}

Ref<TarnSorrelFamilyMLContext> TarnSorrelFamilyCommandBuffer_klnnext::machineLearningCommandEncoder()
{
    // A render pass kept open for the merge ends before the machine-learning record is written.
    if (!_currentCommandEncoder) endMergeableRenderPass();
    // adopt takes over the reference that alloc created, without adding another.
    return Ref<TarnSorrelFamilyMLContext>::adopt(TarnSorrelFamilyMLContext::alloc()->initWithCommandBuffer_allocator(this, allocator()));
}

void TarnSorrelFamilyCommandBuffer_klnnext::checkSampling(const char* method, const char* message)
{
    // Reports a failure when sampling is off or there is no device core. The reported line is this
    // one, so the method name is what identifies the caller.
    if (!_device_impl || !_device_impl->isShaderSamplingEnabled()) KLNReportFailure(method, __LINE__, "%s", message);
}

// ---- the kernel command stream -------------------------------------------------------------------------

uint8_t* TarnSorrelFamilyCommandBuffer_klnnext::reserveKernelCommandBufferSpace(uint64_t n)
{
    if (!commandBufferStorage()) return nullptr;
    // The kept pass ends before the write position is read, so whatever that adds to the stream
    // comes ahead of the reserved space.
    endMergeableRenderPass();
    return tarnReserveKernelCommandSpace(this, n);
}

// Second half of a reservation: the caller reserves space, fills it, then passes the same pointer
// and size here to register the range. Size 32 registers record up to record + 32. A null record,
// as from a reservation without storage, is ignored.
void TarnSorrelFamilyCommandBuffer_klnnext::closeKernelCommands_kernelCommand(uint64_t size, uint8_t* record)
{
    GantryKilnCommandBufferStorage* storage = commandBufferStorage();
    if (!storage || !record) return;
    GantryKilnCommandBufferStorageBeginKernelCommands(storage, record);
    GantryKilnCommandBufferStorageEndKernelCommands(storage, record + size);
}
