// Gantry command buffers and command allocators of the newer API generation. A command buffer is
// made for a device and begun again and again with an allocator, which supplies the command-buffer
// storage (kernel command stream, data-buffer pools, sideband buffer) from its own or the device's
// hardware resource pools; the allocator keeps that memory until it is reset. A command buffer is
// committed through a queue of the newer generation.
//
// Ownership: a begun command buffer retains its allocator and holds its storage until it begins
// again or is destroyed; the allocator holds every storage it handed out until its reset. So memory
// the kernel may still read stays alive while either holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/gantry/command_buffer.h"
#include "platform/gantry/resource_pool.h"
#include "platform/kiln/command_allocator.h"

class GantryKiln4CommandBuffer;

// One storage an allocator handed out; destroyed when the last holder lets it go.
struct GantryKiln4AllocatorStorage {
    explicit GantryKiln4AllocatorStorage(GantryKilnCommandBufferStorage* s) : storage(s) {}
    ~GantryKiln4AllocatorStorage() { GantryKilnCommandBufferStorageDestroy(storage); }
    GantryKiln4AllocatorStorage(const GantryKiln4AllocatorStorage&) = delete;
    GantryKiln4AllocatorStorage& operator=(const GantryKiln4AllocatorStorage&) = delete;
    GantryKilnCommandBufferStorage* storage;
};

class GantryKiln4CommandAllocator : public KLNObject {
public:
    static GantryKiln4CommandAllocator* alloc() { return new GantryKiln4CommandAllocator; }
    // Each initialiser retains the device. Consumes the allocation's reference: null (released) without
    // a device or kernel connection.
    GantryKiln4CommandAllocator* initWithDevice(GantryKilnDevice* device);
    GantryKiln4CommandAllocator* initWithDevice_descriptor(GantryKilnDevice* device,
                                                           const KLN4CommandAllocatorDescriptor& descriptor);
    // Storage of this allocator comes from the device's hardware resource pools.
    GantryKiln4CommandAllocator* initWithDeviceAndAliasToDevicePools(GantryKilnDevice* device);

    // The allocator's own hardware resource pools (`count` entries, any may be null).
    void setHwResourcePool_count(GantryKilnResourcePool* const* pools, uint32_t count);
    bool aliasesDevicePools() const { return _aliasDevicePools; }

    // A fresh storage for a command buffer begun with this allocator (null when none can be made).
    std::shared_ptr<GantryKiln4AllocatorStorage> newStorage();
    // Gives back the storages handed out so far (the application resets only after their work
    // completed; a command buffer still holding one keeps it until it begins again).
    virtual void reset();
    // Bytes of the storages the allocator holds.
    virtual uint64_t allocatedSize() const;

    GantryKilnDevice* device() const { return _device; }
    const std::string& label() const { return _label; }

    GantryKilnDevice* _device = nullptr;  // retained through _retainedDevice

protected:
    GantryKiln4CommandAllocator() = default;
    ~GantryKiln4CommandAllocator() override;

private:
    bool initCommon(GantryKilnDevice* device);
    Ref<KLNObject> _retainedDevice;
    std::string _label;
    bool _aliasDevicePools = false;
    mutable std::mutex _lock;
    std::vector<std::shared_ptr<GantryKiln4AllocatorStorage>> _storages;
    Ref<GantryKilnResourcePool> _pools[kGantryDataBufferPoolCount];
    bool _hasPools = false;
};

class GantryKiln4CommandBuffer : public GantryKilnCommandBuffer {
public:
    static GantryKiln4CommandBuffer* alloc() { return new GantryKiln4CommandBuffer; }
    // Retains the device. Consumes the allocation's reference: null (released) without a device or
    // kernel connection.
    GantryKiln4CommandBuffer* initWithDevice(GantryKilnDevice* device);

    // Takes a fresh storage from the allocator (the previous one is let go) and retains the allocator.
    // Refused (reported, nothing changed) without an allocator, while committed work has not completed,
    // or when the allocator cannot supply memory.
    virtual bool beginCommandBufferWithAllocator_options(GantryKiln4CommandAllocator* allocator,
                                                         const KLN4CommandBufferOptions* options);
    virtual void endCommandBuffer();
    bool isBegun() const { return _begun; }
    bool isEnded() const { return _ended; }
    GantryKiln4CommandAllocator* commandAllocator() const { return _commandAllocator.get(); }

    // The queue's commit: through `queue`, once per begin.
    void commitOnQueue(GantryKilnCommandQueue* queue);

protected:
    GantryKiln4CommandBuffer() = default;
    ~GantryKiln4CommandBuffer() override;

private:
    Ref<GantryKiln4CommandAllocator> _commandAllocator;  // `_KLN4CommandBuffer._commandAllocator`
    std::shared_ptr<GantryKiln4AllocatorStorage> _storageHold;
    bool _begun = false;
    bool _ended = false;
};

// The encoder bases of the newer generation's machine-learning and debug encoders. Each is the
// command buffer's current encoder from its initialisation to its end.
class GantryKiln4MachineLearningCommandEncoder : public KLNCommandEncoder {
public:
    // Refused (false) when the command buffer is not begun or another encoder is encoding.
    bool initWithCommandBuffer(GantryKiln4CommandBuffer* commandBuffer);
    void setCommandBuffer(GantryKiln4CommandBuffer* commandBuffer) { _commandBuffer = Ref<GantryKiln4CommandBuffer>(commandBuffer); }
    GantryKiln4CommandBuffer* commandBuffer() const { return _commandBuffer.get(); }
    // The event the machine-learning work signals when it starts and ends, and the two values.
    GantryKLNLateEvalEvent* event() const { return _event.get(); }
    uint64_t startEventValue() const { return _startEventValue; }
    uint64_t endEventValue() const { return _endEventValue; }
    void endEncoding() override;
    bool hasEnded() const { return _ended; }

protected:
    GantryKiln4MachineLearningCommandEncoder() = default;
    ~GantryKiln4MachineLearningCommandEncoder() override;

private:
    Ref<GantryKiln4CommandBuffer> _commandBuffer;
    Ref<GantryKLNLateEvalEvent> _event;
    uint64_t _startEventValue = 0;
    uint64_t _endEventValue = 0;
    bool _ended = false;
};

class GantryKilnDebugCommandEncoder : public KLNCommandEncoder {
public:
    // Refused (false) when another encoder is encoding.
    bool initWithCommandBuffer(GantryKilnCommandBuffer* commandBuffer);
    GantryKilnCommandBuffer* commandBuffer() const { return _commandBuffer.get(); }
    void endEncoding() override;
    void updateFence(KLNFence*) override {}
    void waitForFence(KLNFence*) override {}

protected:
    GantryKilnDebugCommandEncoder() = default;
    ~GantryKilnDebugCommandEncoder() override;

private:
    Ref<GantryKilnCommandBuffer> _commandBuffer;
};
