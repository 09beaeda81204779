// Factories of the family device for IO command queues, buffers over shared surfaces and function
// handles of binary-linked intersection functions.
#include "compiler/tarn_binary_function.h"
#include "device/tarn_device.h"
#include "device/tarn_function_handle.h"
#include "device/tarna_device_template.h"
#include "device/tarna_telemetry.h"
#include "memory/tarna_buffer.h"
#include "platform/gantry/io_command_queue.h"
#include "platform/kiln/function.h"
#include "platform/kiln/function_descriptor.h"

Ref<GantryKilnIOCommandQueue> TarnSorrelFamilyDevice::newIOCommandQueueWithDescriptor_error(
    const KLNIOCommandQueueDescriptor& descriptor, Ref<KLNError>* error)
{
    if (Tarn::TarnATelemetry* t = _impl ? _impl->_telemetry.get() : nullptr)
        t->set(1, Tarn::kTelemetryUsage1FastResourceLoading);
    return GantryKilnDevice::newIOCommandQueueWithDescriptor_error(descriptor, error);
}

Ref<TarnSorrelFamilyBuffer> TarnSorrelFamilyDevice::newBufferWithPlinth(PlinthSurface* plinth)
{
    return tarnAdopt<TarnSorrelFamilyBuffer>(TarnSorrelFamilyBuffer::alloc()->initWithDevice_plinth_pinnedGPUAddress(this, plinth, 0));
}

Ref<TarnSorrelFamilyFunctionHandle> TarnSorrelFamilyDevice::functionHandleWithFunction(KLNFunction* function)
{
    return functionHandleWithFunction_resourceIndex(function, 0);
}

Ref<TarnSorrelFamilyFunctionHandle> TarnSorrelFamilyDevice::functionHandleWithFunction_resourceIndex(KLNFunction* function,
                                                                                                   uint64_t resourceIndex)
{
    if (!function || !(function->options() & KLNFunctionOptionCompileToBinary) ||
        function->functionType() != KLNFunctionTypeIntersection)
        return nullptr;
    return Tarn::Device::getBinaryLinkedIntersectionFnHandle(function, this, resourceIndex);
}

Ref<TarnSorrelFamilyFunctionHandle> TarnSorrelFamilyDevice::functionHandleWithBinaryFunction(
    TarnSorrelFamilyBinaryFunction* function)
{
    return function ? functionHandleWithFunction(function->function()) : nullptr;
}
