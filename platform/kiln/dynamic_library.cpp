#include "platform/kiln/dynamic_library.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/kiln/device.h"
#include "platform/kiln/library.h"
#include "platform/system/digest.h"

KLNDynamicLibrary::~KLNDynamicLibrary() = default;

bool KLNDynamicLibrary::setBinary(KLNData* binaryData, KLNDevice* device, Ref<KLNError>* error)
{
    if (!binaryData || binaryData->length() == 0) {
        KLNSetError(error, KLNDynamicLibraryDomain, KLNDynamicLibraryErrorInvalidFile, "Invalid dynamic library binary");
        return false;
    }
    _binaryData = Ref<KLNData>(binaryData);
    _device = Ref<KLNDevice>(device);
    setLibraryUUID(SysSHA256(binaryData->bytes(), binaryData->length()));
    return true;
}

bool KLNDynamicLibrary::initWithLibrary_binaryData_device_error(KLNLibrary* library, KLNData* binaryData,
                                                                KLNDevice* device, Ref<KLNError>* error)
{
    if (library) {
        _installName = library->installName();
        setLabel(library->label());
    }
    return setBinary(binaryData, device, error);
}

bool KLNDynamicLibrary::initWithURL_device_options_error(const std::string& url, KLNDevice* device, uint64_t,
                                                         Ref<KLNError>* error)
{
    constexpr std::string_view kScheme = "file://";
    const std::string path = std::string_view(url).starts_with(kScheme) ? url.substr(kScheme.size()) : url;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        KLNSetError(error, KLNDynamicLibraryDomain, KLNDynamicLibraryErrorInvalidFile, "Cannot read file " + url);
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return setBinary(KLNData::dataWithBytes(bytes).get(), device, error);
}
