#include "platform/kiln/dynamic_library_descriptor.h"

#include "platform/kiln/dynamic_library.h"

bool KLNValidateDynamicLibraryDescriptor(const KLNDynamicLibraryDescriptor* descriptor, Ref<KLNError>* error)
{
    if (!descriptor) {
        KLNSetError(error, KLNDynamicLibraryDomain, KLNDynamicLibraryErrorUnsupported, "descriptor is nil");
        return false;
    }
    if (!descriptor->library() && descriptor->url().empty()) {
        KLNSetError(error, KLNDynamicLibraryDomain, KLNDynamicLibraryErrorUnsupported,
                    "descriptor names neither a library nor a URL");
        return false;
    }
    return true;
}

bool KLNValidateDynamicLibrary(const KLNLibrary* library, uint64_t, Ref<KLNError>* error)
{
    if (library) return true;
    KLNSetError(error, KLNDynamicLibraryDomain, KLNDynamicLibraryErrorUnsupported, "library is nil");
    return false;
}

bool KLNValidateDynamicLibraryURL(const std::string& url, Ref<KLNError>* error)
{
    if (!url.empty()) return true;
    KLNSetError(error, KLNDynamicLibraryDomain, KLNDynamicLibraryErrorUnsupported, "URL is empty");
    return false;
}
