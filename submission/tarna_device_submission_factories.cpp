// The device's factories of command queues.
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/error.h"
#include "platform/system/dispatch.h"
#include "submission/tarna_command_buffer_klnnext.h"
#include "submission/tarna_command_queue.h"
#include "submission/tarna_late_eval_event.h"
#include "submission/tarna_ml_context.h"

// Creates the objects through which work is submitted to a device: command queues, command
// buffers, command allocators, late-eval events and deadline profiles. Each factory allocates an
// object, initialises it with this device and hands the result to an adopting `Ref`, which the
// caller then owns. Those that depend on `_impl` return null before allocating when the device has
// none. Where a factory runs `setupDeferred()`, its place matters: after the object for the two
// `KLNCommandQueue` factories, before it for the command buffer and the plain and descriptor
// allocators.
Ref<KLNCommandQueue> TarnSorrelFamilyDevice::newCommandQueue()
{
    if (!_impl) return nullptr;
    Tarn::emitCommandQueueLifetimeSignpost(this, "CommandQueue is allocated!");
    // The queue is made first; the deferred set-up follows it.
    Ref<KLNCommandQueue> queue =
        Ref<KLNCommandQueue>::adopt(TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(this, nullptr));
    setupDeferred();
    return queue;
}

// Shares its initialiser with `newCommandQueue()`, which passes a null descriptor; here the
// pointer comes from a reference, so the initialiser can tell the two cases apart.
Ref<KLNCommandQueue> TarnSorrelFamilyDevice::newCommandQueueWithDescriptor(const KLNCommandQueueDescriptor& descriptor)
{
    if (!_impl) return nullptr;
    Tarn::emitCommandQueueLifetimeSignpost(this, "CommandQueue is allocated!");
    Ref<KLNCommandQueue> queue =
        Ref<KLNCommandQueue>::adopt(TarnSorrelFamilyCommandQueue::alloc()->initWithDevice_descriptor(this, &descriptor));
    setupDeferred();
    return queue;
}

// Unlike the `KLNCommandQueue` factories, this one emits no lifetime signpost and does not run the
// deferred set-up.
Ref<GantryKiln4CommandQueue> TarnSorrelFamilyDevice::newKLN4CommandQueue()
{
    if (!_impl) return nullptr;
    return Ref<GantryKiln4CommandQueue>::adopt(TarnSorrelFamilyCommandQueue_klnnext::alloc()->initWithDevice(this));
}

Ref<GantryKiln4CommandQueue> TarnSorrelFamilyDevice::newKLN4CommandQueueWithDescriptor_error(
    const KLNCommandQueueDescriptor& descriptor, Ref<KLNError>*)
{
    // A queue that cannot be made is nil; the error out-parameter is left as it is.
    if (!_impl) return nullptr;
    return Ref<GantryKiln4CommandQueue>::adopt(TarnSorrelFamilyCommandQueue_klnnext::alloc()->initWithDevice_descriptor(this, &descriptor));
}

Ref<TarnSorrelFamilyCommandBuffer_klnnext> TarnSorrelFamilyDevice::newCommandBuffer()
{
    if (!_impl) return nullptr;
    // Runs ahead of the allocation, so the initialiser sees a device whose deferred set-up has
    // already been called.
    setupDeferred();
    return Ref<TarnSorrelFamilyCommandBuffer_klnnext>::adopt(TarnSorrelFamilyCommandBuffer_klnnext::alloc()->initWithDevice(this));
}

Ref<TarnSorrelFamilyCommandAllocator_klnnext> TarnSorrelFamilyDevice::newCommandAllocator()
{
    if (!_impl) return nullptr;
    setupDeferred();
    return Ref<TarnSorrelFamilyCommandAllocator_klnnext>::adopt(TarnSorrelFamilyCommandAllocator_klnnext::alloc()->initWithDevice(this));
}

// The error parameter is unnamed and never written, so a caller has to test the returned reference
// for null.
Ref<TarnSorrelFamilyCommandAllocator_klnnext> TarnSorrelFamilyDevice::newCommandAllocatorWithDescriptor_error(
    const KLN4CommandAllocatorDescriptor& descriptor, Ref<KLNError>*)
{
    if (!_impl) return nullptr;
    setupDeferred();
    return Ref<TarnSorrelFamilyCommandAllocator_klnnext>::adopt(
        TarnSorrelFamilyCommandAllocator_klnnext::alloc()->initWithDevice_descriptor(this, descriptor));
}

// Takes a different initialiser from the other allocators, one that aliases the device's pools,
// and goes to it without calling `setupDeferred()`.
Ref<TarnSorrelFamilyCommandAllocator_klnnext> TarnSorrelFamilyDevice::newDevicePoolAliasedCommandAllocator()
{
    if (!_impl) return nullptr;
    return Ref<TarnSorrelFamilyCommandAllocator_klnnext>::adopt(
        TarnSorrelFamilyCommandAllocator_klnnext::alloc()->initWithDeviceAndAliasToDevicePools(this));
}

// Does not test `_impl`, so a device without one still reaches the initialiser.
Ref<TarnSorrelFamilyLateEvalEvent> TarnSorrelFamilyDevice::newLateEvalEvent()
{
    return Ref<TarnSorrelFamilyLateEvalEvent>::adopt(TarnSorrelFamilyLateEvalEvent::alloc()->initWithDevice(this));
}

Ref<TarnSorrelFamilyDeadlineProfile> TarnSorrelFamilyDevice::newProfileWithExecutionSize(uint64_t executionSize)
{
    // The initialiser is given `deviceRef()` here, where the other factories pass `this`;
    // `executionSize` is forwarded unchecked, zero included.
    return Ref<TarnSorrelFamilyDeadlineProfile>::adopt(
        TarnSorrelFamilyDeadlineProfile::alloc()->initWithDevice_executionSize(deviceRef(), executionSize));
}
