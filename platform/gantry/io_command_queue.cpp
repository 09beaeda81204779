/*
 * Makes IO command queues for the base device: the descriptor is checked first, and only an
 * acceptable one leads to an allocation, whose reference the returned Ref adopts. A refusal
 * reaches the caller as an error carrying the problem text.
 */
#include "platform/gantry/io_command_queue.h"

#include <string>

#include "platform/gantry/device.h"
#include "platform/kiln/error.h"

GantryKilnIOCommandQueue* GantryKilnIOCommandQueue::initWithDescriptor_device(const KLNIOCommandQueueDescriptor& d,
                                                                              GantryKilnDevice* device)
{
    if (!device) {
        release();
        return nullptr;
    }
    _device = device;
    // This reference keeps the device alive for as long as the queue, so the plain pointer beside
    // it stays usable.
    _retainedDevice = Ref<KLNObject>(device);
    _priority = d.priority;
    _type = d.type;
    _maxCommandBufferCount = d.maxCommandBufferCount;
    _maxCommandsInFlight = d.maxCommandsInFlight;
    return this;
}

std::string GantryIOCommandQueueDescriptorProblem(const KLNIOCommandQueueDescriptor& d)
{
    // Reports the first problem found. The range test relies on High being the smallest priority
    // value and Low the largest.
    if (d.priority < KLNIOPriorityHigh || d.priority > KLNIOPriorityLow)
        return "Invalid IO command queue priority: " + std::to_string(d.priority);
    if (d.type != KLNIOCommandQueueTypeConcurrent && d.type != KLNIOCommandQueueTypeSerial)
        return "Invalid IO command queue type: " + std::to_string(d.type);
    // maxCommandsInFlight is not examined, so zero is accepted there.
    if (d.maxCommandBufferCount == 0) return "An IO command queue needs a maxCommandBufferCount of at least 1";
    return {};
}

Ref<GantryKilnIOCommandQueue> GantryKilnDevice::newIOCommandQueueWithDescriptor_error(const KLNIOCommandQueueDescriptor& d,
                                                                                    Ref<KLNError>* error)
{
    if (std::string problem = GantryIOCommandQueueDescriptorProblem(d); !problem.empty()) {
        KLNSetError(error, KLNIOErrorDomain, KLNIOErrorInternal, std::move(problem));
        return nullptr;
    }
    return Ref<GantryKilnIOCommandQueue>::adopt(GantryKilnIOCommandQueue::alloc()->initWithDescriptor_device(d, this));
}
