/*
 * Builds function handles: initialisation gives the base the API function type that fits the
 * handle type, then records the type, value and library, and create wraps the result in an owning
 * reference.
 */
#include "device/tarn_function_handle.h"

#include "device/tarna_device_template.h"

KLNFunctionType TarnSorrelFamilyFunctionHandle::functionTypeForHandleType(uint32_t handleType)
{
    switch (handleType) {
    case kIntersectionIndex:
    case kIntersectionSlot: return KLNFunctionTypeIntersection;
    case kVisibleOffset: return KLNFunctionTypeVisible;
    default: return static_cast<KLNFunctionType>(0);
    }
}

TarnSorrelFamilyFunctionHandle* TarnSorrelFamilyFunctionHandle::initWithHandleType_name_device_handle_dylib(
    uint32_t handleType, std::string name, TarnSorrelFamilyDevice* device, uint64_t handle,
    TarnSorrelFamilyDynamicLibrary* dylib)
{
    // Runs first, so a refusal leaves the type, value and library untouched.
    if (!initWithFunctionType_name_device(functionTypeForHandleType(handleType), std::move(name), device)) return nullptr;
    _impl = {handleType, handle};
    _binary_dylib = dylib;
    return this;
}

Ref<TarnSorrelFamilyFunctionHandle> TarnSorrelFamilyFunctionHandle::create(uint32_t handleType, std::string name,
                                                                           TarnSorrelFamilyDevice* device, uint64_t handle,
                                                                           TarnSorrelFamilyDynamicLibrary* dylib)
{
    // Takes over the reference from alloc. A failed initialisation does not release it, so
    // dropping h on return does.
    auto h = Ref<TarnSorrelFamilyFunctionHandle>::adopt(alloc());
    if (!h->initWithHandleType_name_device_handle_dylib(handleType, std::move(name), device, handle, dylib)) return nullptr;
    return h;
}

TarnSorrelFamilyDevice* TarnSorrelFamilyFunctionHandle::device() const
{
    // The downcast relies on initialisation having given the base a TarnSorrelFamilyDevice.
    return static_cast<TarnSorrelFamilyDevice*>(_KLNFunctionHandle::device());
}
