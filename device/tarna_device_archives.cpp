// The device's archives: classic binary archives and the newer API's archives, and the device's own shader
// factories they compile with.
#include "compiler/tarn_binary_archive.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"

Ref<TarnSorrelFamilyBinaryArchive> TarnSorrelFamilyDevice::newBinaryArchiveWithDescriptor_error(
    const KLNBinaryArchiveDescriptor* descriptor, Ref<KLNError>* error)
{
    return Ref<TarnSorrelFamilyBinaryArchive>::adopt(static_cast<TarnSorrelFamilyBinaryArchive*>(
        TarnSorrelFamilyBinaryArchive::alloc()->initWithDevice_descriptor_error(this, descriptor, error)));
}

Tarn::UserCommonShaderFactory* TarnSorrelFamilyDevice::commonShaderFactory() const
{
    return _impl ? _impl->_commonShaderFactory.get() : nullptr;
}

Tarn::UserTileShaderFactory* TarnSorrelFamilyDevice::tileShaderFactory() const
{
    return _impl ? _impl->_tileShaderFactory.get() : nullptr;
}
