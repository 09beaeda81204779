// The Gantry base framework's IO command queue: what the base device makes for
// newIOCommandQueueWithDescriptor:error:. It keeps its device and the settings of its descriptor.
#pragma once

#include <cstdint>

#include "platform/kiln/io_command_queue.h"

class GantryKilnDevice;

class GantryKilnIOCommandQueue final : public KLNIOCommandQueue {
public:
    static GantryKilnIOCommandQueue* alloc() { return new GantryKilnIOCommandQueue; }
    // Keeps the device (retained) and the descriptor's settings. Consumes the allocation's reference:
    // without a device the object is released and nullptr returned. The descriptor is not checked here:
    // the device checks it before it makes the queue.
    GantryKilnIOCommandQueue* initWithDescriptor_device(const KLNIOCommandQueueDescriptor& descriptor,
                                                        GantryKilnDevice* device);

    GantryKilnDevice* device() const { return _device; }
    int64_t priority() const { return _priority; }
    int64_t type() const { return _type; }
    uint64_t maxCommandBufferCount() const { return _maxCommandBufferCount; }
    uint64_t maxCommandsInFlight() const { return _maxCommandsInFlight; }

private:
    GantryKilnIOCommandQueue() = default;
    ~GantryKilnIOCommandQueue() override = default;

    GantryKilnDevice* _device = nullptr;
    Ref<KLNObject> _retainedDevice;
    int64_t _priority = KLNIOPriorityNormal;
    int64_t _type = KLNIOCommandQueueTypeConcurrent;
    uint64_t _maxCommandBufferCount = 0;
    uint64_t _maxCommandsInFlight = 0;
};

// The refusal of a descriptor the base device cannot make a queue for, as the error's description;
// empty when the descriptor is acceptable.
std::string GantryIOCommandQueueDescriptorProblem(const KLNIOCommandQueueDescriptor& descriptor);
