#include "submission/tarna_command_buffer_klnnext.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "memory/tarn_sparse_heap.h"
#include "platform/kiln/failure.h"
#include "submission/tarna_command_buffer.h"
#include "submission/tarna_encoder_standins_klnnext.h"
#include "submission/tarna_ml_context.h"

// ---- the allocator record ------------------------------------------------------------------------------

namespace Tarn {

CommandAllocatorImpl::CommandAllocatorImpl()
{
    encoder.size = HAL300::largestEncoderCoreSize();
    framebuffer.size = HAL300::framebufferSize();
    third.size = sizeof(HAL300::ComputeContextKlnnext);
    for (Block* b : {&encoder, &framebuffer, &third}) {
        b->block = std::calloc(1, b->size);
        if (!b->block) b->size = 0;
    }
    spareRender.blockSize = HAL300::mergeableRenderContextSize();
    spareFramebuffer.blockSize = HAL300::framebufferSize();
}

CommandAllocatorImpl::~CommandAllocatorImpl()
{
    for (Spares* s : {&spareFramebuffer, &spareRender})
        for (void* b : s->blocks) std::free(b);
    for (Block* b : {&encoder, &framebuffer, &third}) std::free(b->block);
}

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
    if (commandBufferActivity) return;
    commandBufferActivity = true;
    if (apiDevice() && apiDevice()->_impl) apiDevice()->_impl->alertCommandBufferActivityStart();
}

void TarnSorrelFamilyCommandAllocator_klnnext::reset()
{
    if (commandBufferActivity) {
        commandBufferActivity = false;
        if (apiDevice() && apiDevice()->_impl) apiDevice()->_impl->alertCommandBufferActivityComplete();
    }
    GantryKiln4CommandAllocator::reset();
}

uint64_t TarnSorrelFamilyCommandAllocator_klnnext::allocatedSize() const
{
    uint64_t bytes = GantryKiln4CommandAllocator::allocatedSize();
    if (_impl)
        bytes += _impl->encoder.size + _impl->framebuffer.size + _impl->third.size + _impl->spareRender.bytes +
                 _impl->spareFramebuffer.bytes;
    return bytes;
}

TarnSorrelFamilyCommandAllocator_klnnext::~TarnSorrelFamilyCommandAllocator_klnnext()
{
    delete _impl;
    _impl = nullptr;
    if (commandBufferActivity && apiDevice() && apiDevice()->_impl) apiDevice()->_impl->alertCommandBufferActivityComplete();
}

// ---- command buffer ------------------------------------------------------------------------------------

TarnSorrelFamilyCommandBuffer_klnnext* TarnSorrelFamilyCommandBuffer_klnnext::initWithDevice(TarnSorrelFamilyDevice* device)
{
    if (!device || !device->_impl || !GantryKiln4CommandBuffer::initWithDevice(device)) return nullptr;
    Tarn::Device* core = device->_impl;
    auto& pool = core->_commandBufferRecordAllocator;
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
    _device_impl = core;
    return this;
}

TarnSorrelFamilyDevice* TarnSorrelFamilyCommandBuffer_klnnext::apiDevice() const
{
    return static_cast<TarnSorrelFamilyDevice*>(device());
}

TarnSorrelFamilyCommandAllocator_klnnext* TarnSorrelFamilyCommandBuffer_klnnext::allocator() const
{
    return dynamic_cast<TarnSorrelFamilyCommandAllocator_klnnext*>(commandAllocator());
}

TarnSorrelFamilyCommandBuffer_klnnext::TarnSorrelFamilyCommandBuffer_klnnext() = default;

TarnSorrelFamilyCommandBuffer_klnnext::~TarnSorrelFamilyCommandBuffer_klnnext()
{
    // Kept render state belongs to the allocator's blocks: it goes first.
    releaseMergeableRender();
    if (_internalSparseMappingEncoder) {
        _internalSparseMappingEncoder->destroyImpl();
        _internalSparseMappingEncoder = nullptr;
    }
    if (_impl && _device_impl) {
        _device_impl->releaseUberVariantUses(std::exchange(_impl->backgroundObjectUberUses, 0),
                                             std::exchange(_impl->endOfTileUberUses, 0));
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
    if (!GantryKiln4CommandBuffer::beginCommandBufferWithAllocator_options(allocator, options)) return false;
    if (auto* a = dynamic_cast<TarnSorrelFamilyCommandAllocator_klnnext*>(allocator)) a->alertCommandBufferActivityStart();
    // The device's internal residency set (the sparse texture-descriptor range) stays resident for the work.
    if (KLNResidencySet* set = _device_impl ? Tarn::deviceInternalResidencySet(*_device_impl) : nullptr)
        useInternalResidencySet(set);
    return true;
}

void TarnSorrelFamilyCommandBuffer_klnnext::endCommandBuffer()
{
    if (_internalSparseMappingEncoder) _internalSparseMappingEncoder->destroyImpl();
    GantryKiln4CommandBuffer::endCommandBuffer();
}

void TarnSorrelFamilyCommandBuffer_klnnext::endCommandBufferInternal()
{
    GantryKiln4CommandBuffer::endCommandBuffer();
}

void TarnSorrelFamilyCommandBuffer_klnnext::fillCommandBufferArgs_commandQueue(GantryCommandQueueCommandBufferArgs* args,
                                                                              GantryKilnCommandQueue* queue)
{
    args->set(GantryCommandQueueCommandBufferArgsLayout::deadlineNamespace, 0);
    args->set(GantryCommandQueueCommandBufferArgsLayout::deadline, 0);
    GantryKiln4CommandBuffer::fillCommandBufferArgs_commandQueue(args, queue);
}

void TarnSorrelFamilyCommandBuffer_klnnext::commit()
{
    releaseMergeableRender();
    GantryKiln4CommandBuffer::commit();
}

// ---- encoders ------------------------------------------------------------------------------------------

Ref<KLNRenderCommandEncoder> TarnSorrelFamilyCommandBuffer_klnnext::renderCommandEncoderWithDescriptor(
    const KLNRenderPassDescriptor* descriptor)
{
    return renderCommandEncoderWithDescriptor_options(descriptor, 0);
}

Ref<TarnSorrelFamilyRenderContext_klnnext> TarnSorrelFamilyCommandBuffer_klnnext::renderCommandEncoderWithDescriptor_options(
    const KLNRenderPassDescriptor* descriptor, uint64_t options)
{
    Ref<TarnSorrelFamilyRenderContext_klnnext> encoder = Ref<TarnSorrelFamilyRenderContext_klnnext>::adopt(
        TarnSorrelFamilyRenderContext_klnnext::alloc()->initWithCommandBuffer_allocator_descriptor_options_captureProgramAddressTable(
            this, allocator(), descriptor, options, false));
    if (!encoder || !encoder->_mergeable) return encoder;
    // The pass's state is kept for the merge at commit; what was kept for an earlier pass goes first.
    const bool keptBefore = holdsMergeableRender();
    _mergeable_framebuffer.reset();
    _mergeable_render.reset();
    _mergeable_render = std::move(encoder->_impl_wrapper);
    _mergeable_framebuffer = std::move(encoder->_framebuffer_wrapper);
    if (!keptBefore) _mergeableAllocator = Ref<GantryKiln4CommandAllocator>(commandAllocator());
    return encoder;
}

void TarnSorrelFamilyCommandBuffer_klnnext::releaseMergeableRender()
{
    const bool kept = holdsMergeableRender();
    _mergeable_framebuffer.reset();
    _mergeable_render.reset();
    if (kept) _mergeableAllocator = nullptr;
}

Ref<KLNComputeCommandEncoder> TarnSorrelFamilyCommandBuffer_klnnext::computeCommandEncoder()
{
    return newComputeEncoder();
}

Ref<TarnSorrelFamilyComputeContext_klnnext> TarnSorrelFamilyCommandBuffer_klnnext::newComputeEncoder()
{
    if (_impl) _impl->priorityUsed = 1;
    return Ref<TarnSorrelFamilyComputeContext_klnnext>::adopt(
        TarnSorrelFamilyComputeContext_klnnext::alloc()->initWithCommandBuffer_allocator_captureProgramAddressTable(
            this, allocator(), false));
}

void TarnSorrelFamilyCommandBuffer_klnnext::allocateInternalSparseMappingEncoder()
{
    if (_internalSparseMappingEncoder) return;
    if (_impl) _impl->priorityUsed = 1;
    _internalSparseMappingEncoder = Ref<TarnSorrelFamilyComputeContext_klnnext>::adopt(
        TarnSorrelFamilyComputeContext_klnnext::alloc()->initWithCommandBufferForQueueSparseOperation_allocator(
            this, allocator()));
}

void TarnSorrelFamilyCommandBuffer_klnnext::commitEncoder()
{
    // The internal encoder's pending work (and the fences it waits for or updates) reaches the kernel
    // before later mapping records.
    if (_internalSparseMappingEncoder) _internalSparseMappingEncoder->endPendingWork();
}

Ref<TarnSorrelFamilyMLContext> TarnSorrelFamilyCommandBuffer_klnnext::machineLearningCommandEncoder()
{
    return Ref<TarnSorrelFamilyMLContext>::adopt(TarnSorrelFamilyMLContext::alloc()->initWithCommandBuffer_allocator(this, allocator()));
}

void TarnSorrelFamilyCommandBuffer_klnnext::checkSampling(const char* method, const char* message)
{
    if (!_device_impl || !_device_impl->isShaderSamplingEnabled()) KLNReportFailure(method, __LINE__, "%s", message);
}

Ref<TarnSorrelFamilyRenderContext_klnnext> TarnSorrelFamilyCommandBuffer_klnnext::sampledRenderCommandEncoderWithDescriptor(
    const KLNRenderPassDescriptor* d)
{
    checkSampling("sampledRenderCommandEncoderWithDescriptor:", "Sampling not enabled on RenderCommand.device");
    return Ref<TarnSorrelFamilyRenderContext_klnnext>::adopt(
        TarnSorrelFamilySampledRenderContext_klnnext::alloc()->initWithCommandBuffer_allocator_descriptor_options(
            this, allocator(), d, 0));
}

Ref<TarnSorrelFamilyRenderContext_klnnext>
TarnSorrelFamilyCommandBuffer_klnnext::sampledRenderCommandEncoderWithDescriptor_programInfoBuffer_capacity(
    const KLNRenderPassDescriptor* d, void* programInfoBuffer, uint64_t capacity)
{
    constexpr const char* kMethod = "sampledRenderCommandEncoderWithDescriptor:programInfoBuffer:capacity:";
    if (programInfoBuffer) KLNReportFailure(kMethod, __LINE__, "Sampling supports NULL buffer mode only in Kiln 4");
    if (capacity) KLNReportFailure(kMethod, __LINE__, "Sampling supports NULL buffer mode only in Kiln 4");
    return sampledRenderCommandEncoderWithDescriptor(d);
}

Ref<TarnSorrelFamilyComputeContext_klnnext> TarnSorrelFamilyCommandBuffer_klnnext::sampledComputeCommandEncoder()
{
    checkSampling("sampledComputeCommandEncoder", "Sampling not enabled on ComputeCommand.device");
    return Ref<TarnSorrelFamilyComputeContext_klnnext>::adopt(
        TarnSorrelFamilySampledComputeContext_klnnext::alloc()->initWithCommandBuffer_allocator(this, allocator()));
}

Ref<TarnSorrelFamilyComputeContext_klnnext> TarnSorrelFamilyCommandBuffer_klnnext::sampledComputeCommandEncoder_capacity(
    void* programInfoBuffer, uint64_t capacity)
{
    constexpr const char* kMethod = "sampledComputeCommandEncoder:capacity:";
    if (programInfoBuffer) KLNReportFailure(kMethod, __LINE__, "Sampling supports NULL buffer mode only in Kiln 4");
    if (capacity) KLNReportFailure(kMethod, __LINE__, "Sampling supports NULL buffer mode only in Kiln 4");
    return sampledComputeCommandEncoder();
}

// ---- timestamps and counter heaps ----------------------------------------------------------------------

void TarnSorrelFamilyCommandBuffer_klnnext::writeTimestampIntoHeap_atIndex(Tarn::TarnCounterStorage* heap, uint64_t index)
{
    // Passes still to be merged keep their timestamps' place open.
    if (index > UINT32_MAX || holdsMergeableRender()) return;
    if (_impl) _impl->priorityUsed = 1;
    Ref<TarnSorrelFamilyComputeContext_klnnext> encoder = Ref<TarnSorrelFamilyComputeContext_klnnext>::adopt(
        TarnSorrelFamilyComputeContext_klnnext::alloc()->initWithCommandBuffer_allocator_captureProgramAddressTable(
            this, allocator(), false));
    if (!encoder) return;
    encoder->setLabel("DriverCmdBufLevelTimestampCounter");
    encoder->_impl->commandBufferLevelTimestampEncoder = true;
    // The progress marker in front of the timestamp needs the compute progress-marker driver program,
    // which the driver-program subsystem makes; without it the timestamp alone is written.
    encoder->addCommandBufferLevelTimestamp(heap, static_cast<uint32_t>(index));
    encoder->endEncoding();
}

void TarnSorrelFamilyCommandBuffer_klnnext::resolveCounterHeap(Tarn::TarnCounterStorage* heap, uint64_t location,
                                                               uint64_t length, uint64_t destAddress,
                                                               GantryKilnResource* destResource, KLNFence* waitFence,
                                                               KLNFence* updateFence)
{
    if (holdsMergeableRender()) return;
    if (_impl) _impl->priorityUsed = 1;
    Ref<TarnSorrelFamilyComputeContext_klnnext> encoder = Ref<TarnSorrelFamilyComputeContext_klnnext>::adopt(
        TarnSorrelFamilyComputeContext_klnnext::alloc()->initWithCommandBuffer_allocator_captureProgramAddressTable(
            this, allocator(), false));
    if (!encoder) return;
    encoder->setLabel("TimestampCounterResolve");
    constexpr uint64_t kResolveStage = 0x10000000;
    if (waitFence) encoder->waitForFence_beforeEncoderStages(waitFence, kResolveStage);
    encoder->internalResolveCounterHeap_offset_size_destAddress_destResource(heap, location * 8, length * 8, destAddress,
                                                                            destResource);
    if (updateFence) encoder->updateFence_afterEncoderStages(updateFence, kResolveStage);
    encoder->endEncoding();
}

void TarnSorrelFamilyCommandBuffer_klnnext::resolveCounterHeap_withRange_intoBuffer_atOffset_waitFence_updateFence(
    Tarn::TarnCounterStorage* heap, uint64_t location, uint64_t length, GantryKilnResource* buffer, uint64_t offset,
    KLNFence* waitFence, KLNFence* updateFence)
{
    const uint64_t address = buffer ? buffer->_res.gpuAddress + offset : 0;
    resolveCounterHeap(heap, location, length, address, buffer, waitFence, updateFence);
}

void TarnSorrelFamilyCommandBuffer_klnnext::resolveCounterHeap_withRange_intoBuffer_waitFence_updateFence(
    Tarn::TarnCounterStorage* heap, uint64_t location, uint64_t length, uint64_t rangeAddress, KLNFence* waitFence,
    KLNFence* updateFence)
{
    resolveCounterHeap(heap, location, length, rangeAddress, nullptr, waitFence, updateFence);
}

// ---- the kernel command stream -------------------------------------------------------------------------

uint8_t* TarnSorrelFamilyCommandBuffer_klnnext::reserveKernelCommandBufferSpace(uint64_t n)
{
    if (!commandBufferStorage()) return nullptr;
    return tarnReserveKernelCommandSpace(this, n);
}

void TarnSorrelFamilyCommandBuffer_klnnext::closeKernelCommands_kernelCommand(uint64_t size, uint8_t* record)
{
    GantryKilnCommandBufferStorage* storage = commandBufferStorage();
    if (!storage || !record) return;
    GantryKilnCommandBufferStorageBeginKernelCommands(storage, record);
    GantryKilnCommandBufferStorageEndKernelCommands(storage, record + size);
}

void TarnSorrelFamilyCommandBuffer_klnnext::
    encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
        uint32_t backSrc, uint32_t backDst, uint32_t frontSrc, uint32_t frontDst)
{
    Ref<TarnSorrelFamilyComputeContext_klnnext> encoder = newComputeEncoder();
    if (!encoder) return;
    encoder->encodeSyncComputeWithBackFacingBarrierSrcMask_BackFacingBarrierDstMask_FrontFacingBarrierSrcMask_FrontFacingBarrierDstMask(
        backSrc, backDst, frontSrc, frontDst);
    encoder->endEncoding();
}
