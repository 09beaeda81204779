// The Gantry GPU base framework's device: the base class of the driver's device, holding the
// kernel connection that every kernel call goes through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dockyard/dockyard.h"
#include "platform/kiln/device.h"

// What the driver's kernel calls are made through (the handle of `deviceRef`).
struct GantryDevice {
    Ref<DockyardConnection> connect;
    DockyardPort port = 0;
    uint16_t options = 0;
};
using GantryDeviceRef = GantryDevice*;

// The kernel connection of a device reference, or null when it has none.
DockyardConnection* GantryDeviceGetConnect(GantryDeviceRef device);

class GantryKilnBuffer;
class GantryKilnIOCommandQueue;
class GantryKilnResourcePool;
struct KLNIOCommandQueueDescriptor;
struct GantrySubAllocator;

// An object whose resource-information trace signpost can be emitted again (resources and heaps).
class GantryResourceInfoTraceEmitter {
public:
    virtual void emitResourceInfoTraceEvent() {}
    // True when another object (a heap for its memory) reports this one.
    virtual bool emitsThroughAnotherObject() const { return false; }

protected:
    ~GantryResourceInfoTraceEmitter() = default;
};

// The device's memory information: the live resources and heaps made on it, so that a trace starting
// late can be told about everything that exists. Registered objects are not retained; an object leaves
// when it is destroyed.
class GantryMemoryInfo {
public:
    void add(KLNObject* object, GantryResourceInfoTraceEmitter* emitter);
    void remove(const KLNObject* object);
    // Emits the resource information of every registered object still alive, in registration order.
    void getAnnotationListAndEmitResourceInfo();
    size_t count() const;

private:
    struct Entry {
        KLNObject* object;
        GantryResourceInfoTraceEmitter* emitter;
    };
    mutable std::mutex _lock;
    std::vector<Entry> _entries;
};
struct GantryDataBufferPoolTemplates;

class GantryKilnDevice : public KLNDevice {
public:
    // Opens the kernel service on the port. Consumes the allocation's reference: on failure the
    // object is released and nullptr returned.
    GantryKilnDevice* initWithAcceleratorPort_options(KLNAcceleratorPort port, uint16_t options);

    GantryDeviceRef deviceRef() { return &_device; }
    uint16_t kernelOptions() const { return _device.options; }

    std::string name() const override { return "Sorrel GPU"; }
    std::string vendorName() const override { return "Unknown"; }
    std::string familyName() const override { return "Sorrel"; }
    bool supportsPrimitiveType(uint64_t) const override { return false; }
    uint64_t deviceCreationFlags() const override { return 0; }
    uint32_t gpuCoreCount() const override { return 0; }
    std::optional<std::string> gpuRevisionName() const override { return std::nullopt; }

    // Memory above which the framework splits command-buffer segments (the machine's memory size).
    uint64_t _segmentByteThreshold = 0;

    // The device's identifier in the system registry.
    uint64_t registryID() const { return _registryID; }

    // Bytes of one sparse tile for a sparse page size code (101, 102, 103; others are 16 KiB).
    uint64_t sparseTileSizeInBytesForSparsePageSize(uint32_t sparsePageSize) const;

    // Sub-allocation of small buffers from shared primary buffers. Returns the primary buffer (kept by
    // the device) with the heap index, buffer index and offset, or null. With a non-zero parent address
    // the range is taken at *bufferOffset inside the primary buffer that starts at parentAddress and is
    // parentLength long. Private storage (options bit 0x20000) comes from its own primaries.
    GantryKilnBuffer* allocBufferSubDataWithLength_options_alignment_heapIndex_bufferIndex_bufferOffset_parentAddress_parentLength(
        uint64_t length, uint64_t options, uint64_t alignment, uint16_t* heapIndex, uint16_t* bufferIndex,
        uint64_t* bufferOffset, uint64_t parentAddress, uint64_t parentLength);
    // Bytes of the primary buffers sub-allocations are carved from.
    static constexpr uint64_t kSubAllocationPrimarySize = 262144;
    // The sub-allocator outlives the device while sub-allocated buffers remain.
    const std::shared_ptr<GantrySubAllocator>& subAllocator() const { return _subAllocator; }

    // The templates of the 44 command-buffer data-buffer pools, shared by the device's command buffers.
    GantryDataBufferPoolTemplates* dataBufferPoolTemplates() const { return _dataBufferPoolTemplates.get(); }
    // The device's hardware resource pools (`count` entries, at most 44, any may be null): pool buffers of
    // its command buffers come from them, and each pool's argument record becomes its template's.
    void setHwResourcePool_count(GantryKilnResourcePool* const* pools, uint32_t count);
    Ref<GantryKilnResourcePool> hwResourcePool(uint32_t index) const;

    // Gives cached memory back (the driver frees its own caches first).
    virtual void _purgeDevice() {}
    // Command queues alive on the device (the queue base counts itself in and out).
    virtual void _incrementCommandQueueCount() { _commandQueueCount.fetch_add(1); }
    virtual void _decrementCommandQueueCount() { _commandQueueCount.fetch_sub(1); }
    uint32_t commandQueueCount() const { return _commandQueueCount.load(); }

    // The live resources and heaps of the device; shared with them, as internal ones may outlive it.
    const std::shared_ptr<GantryMemoryInfo>& memoryInfo() const { return _memoryInfo; }
    // The device's identifier among the framework's trace objects.
    uint64_t globalTraceObjectID() const { return _globalTraceObjectID; }

    // The base device's capability answers that driver devices build on.
    virtual uint32_t maxInterpolatedComponents() const { return 124; }
    virtual uint32_t argumentBuffersSupport() const { return 2; }
    virtual bool supportsFunctionPointers() const { return true; }
    virtual uint64_t minimumLinearTextureAlignmentForPixelFormat(uint64_t) const { return 16; }
    virtual bool supportsMemoryOrderAtomics() const { return false; }
    virtual uint32_t latestSupportedGenericBVHVersion() const { return 0x100; }

    // An IO command queue for the descriptor; nil with an error of KLNIOErrorDomain when the descriptor
    // asks for a priority, type or command-buffer count the framework does not have.
    virtual Ref<GantryKilnIOCommandQueue> newIOCommandQueueWithDescriptor_error(const KLNIOCommandQueueDescriptor& descriptor,
                                                                               Ref<KLNError>* error);

protected:
    GantryKilnDevice() = default;
    ~GantryKilnDevice() override;

private:
    GantryDevice _device;
    uint64_t _registryID = 0;
    std::shared_ptr<GantrySubAllocator> _subAllocator;
    std::shared_ptr<GantryDataBufferPoolTemplates> _dataBufferPoolTemplates;
    std::atomic<uint32_t> _commandQueueCount{0};
    std::shared_ptr<GantryMemoryInfo> _memoryInfo = std::make_shared<GantryMemoryInfo>();
    uint64_t _globalTraceObjectID = 0;
};
