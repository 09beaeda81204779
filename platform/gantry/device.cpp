#include "platform/gantry/device.h"

#include <atomic>

#include "platform/gantry/buffer.h"
#include "platform/gantry/command_buffer_storage.h"
#include "platform/gantry/resource_pool.h"

DockyardConnection* GantryDeviceGetConnect(GantryDeviceRef device)
{
    return device ? device->connect.get() : nullptr;
}

GantryKilnDevice* GantryKilnDevice::initWithAcceleratorPort_options(KLNAcceleratorPort port, uint16_t options)
{
    Ref<DockyardConnection> connect;
    if (DockyardServiceOpen(port, &connect) != kDockyardSuccess) {
        release();
        return nullptr;
    }
    _device.connect = std::move(connect);
    _device.port = port;
    _device.options = options;
    static std::atomic<uint64_t> nextRegistryID{0x100000a00};
    _registryID = nextRegistryID.fetch_add(1);
    _subAllocator = std::make_shared<GantrySubAllocator>();
    _dataBufferPoolTemplates = std::make_shared<GantryDataBufferPoolTemplates>();
    return this;
}

GantryKilnDevice::~GantryKilnDevice() = default;

void GantryKilnDevice::setHwResourcePool_count(GantryKilnResourcePool* const* pools, uint32_t count)
{
    GantryDataBufferPoolTemplates* t = _dataBufferPoolTemplates.get();
    if (!t) return;
    std::lock_guard<std::mutex> g(t->resourcePoolLock);
    for (uint32_t i = 0; i < kGantryDataBufferPoolCount; ++i) {
        GantryKilnResourcePool* pool = pools && i < count ? pools[i] : nullptr;
        t->resourcePools[i] = Ref<GantryKilnResourcePool>(pool);
        if (pool) t->pools[i].setResourceArgs_resourceArgsSize(&pool->args(), kGantryResourceArgsSize);
    }
}

Ref<GantryKilnResourcePool> GantryKilnDevice::hwResourcePool(uint32_t index) const
{
    GantryDataBufferPoolTemplates* t = _dataBufferPoolTemplates.get();
    if (!t || index >= kGantryDataBufferPoolCount) return nullptr;
    std::lock_guard<std::mutex> g(t->resourcePoolLock);
    return t->resourcePools[index];
}

// ---- sparse tiles and sub-allocation -------------------------------------------------------------

uint64_t GantryKilnDevice::sparseTileSizeInBytesForSparsePageSize(uint32_t sparsePageSize) const
{
    return KLNSparsePageSizeInBytes(sparsePageSize);
}

GantryKilnBuffer* GantryKilnDevice::allocBufferSubDataWithLength_options_alignment_heapIndex_bufferIndex_bufferOffset_parentAddress_parentLength(
    uint64_t length, uint64_t options, uint64_t alignment, uint16_t* heapIndex, uint16_t* bufferIndex,
    uint64_t* bufferOffset, uint64_t parentAddress, uint64_t parentLength)
{
    if (!_subAllocator || length == 0 || length > kSubAllocationPrimarySize || !heapIndex || !bufferIndex ||
        !bufferOffset)
        return nullptr;
    if (alignment == 0) alignment = 1;
    if (alignment & (alignment - 1)) return nullptr;
    const uint16_t h = (options & 0x20000) ? 1 : 0;
    GantrySubAllocator& s = *_subAllocator;
    std::lock_guard<std::mutex> g(s.lock);
    auto& primaries = s.heaps[h];
    if (parentAddress) {
        if (*bufferOffset % alignment) return nullptr;
        for (size_t i = 0; i < primaries.size(); ++i) {
            GantrySubAllocator::Primary& p = primaries[i];
            if (p.buffer->gpuAddress() != parentAddress || p.buffer->length() != parentLength) continue;
            if (!p.ranges.takeAt(*bufferOffset, length)) return nullptr;
            *heapIndex = h;
            *bufferIndex = static_cast<uint16_t>(i);
            return p.buffer.get();
        }
        return nullptr;
    }
    for (size_t i = 0; i < primaries.size(); ++i) {
        if (!primaries[i].ranges.takeAligned(length, alignment, bufferOffset)) continue;
        *heapIndex = h;
        *bufferIndex = static_cast<uint16_t>(i);
        return primaries[i].buffer.get();
    }
    if (primaries.size() >= 0xFFFF) return nullptr;
    // The device owns its primaries (they must not retain it); the buffers carved from them do.
    GantryResourceArgs primaryArgs;
    primaryArgs.set(GantryResourceArgsFields::allocationFlags, kGantryAllocationFlagInternal);
    GantryKilnBuffer* primary =
        GantryKilnBuffer::alloc()->initWithDevice_pointer_length_alignment_options_sysMemSize_gpuAddress_gpuTag_args_argsSize_deallocator(
            this, nullptr, kSubAllocationPrimarySize, 0, options & 0x3FF, kSubAllocationPrimarySize, 0, 0, &primaryArgs,
            kGantryResourceArgsSize, nullptr);
    if (!primary) return nullptr;
    primary->_res.gpuAddress = primary->gpuAddress();
    primary->_res.cpuAddress = primary->contents();
    primary->_res.setResourceKind(kGantryResourceKindBuffer);
    primary->setLabel("Gantry sub-allocation primary buffer");
    GantrySubAllocator::Primary p;
    p.buffer = Ref<GantryKilnBuffer>::adopt(primary);
    p.ranges = GantryFreeRanges(kSubAllocationPrimarySize);
    primaries.push_back(std::move(p));
    if (!primaries.back().ranges.takeAligned(length, alignment, bufferOffset)) return nullptr;
    *heapIndex = h;
    *bufferIndex = static_cast<uint16_t>(primaries.size() - 1);
    return primary;
}
