// Descriptor of a dynamic library request (a library to compile or a file to load) and the framework's
// validation of dynamic library requests, which the device runs before it makes one.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/error.h"
#include "platform/kiln/library.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNDynamicLibraryDescriptor final : public KLNObject {
    KLN_PROPERTY(Ref<KLNLibrary>, library, setLibrary, nullptr)
    KLN_PROPERTY(std::string, url, setUrl, {})
    KLN_PROPERTY(uint64_t, options, setOptions, 0)
};

// Error codes of the framework's validation (domain KLNDynamicLibraryDomain).
inline constexpr int64_t KLNDynamicLibraryErrorUnsupported = 2;

// A descriptor names a library or a URL (not neither); false with an error otherwise.
bool KLNValidateDynamicLibraryDescriptor(const KLNDynamicLibraryDescriptor* descriptor, Ref<KLNError>* error);
// A library to compile must be given; the state (0 for the device's own requests) is not consulted.
bool KLNValidateDynamicLibrary(const KLNLibrary* library, uint64_t state, Ref<KLNError>* error);
// A URL must not be empty.
bool KLNValidateDynamicLibraryURL(const std::string& url, Ref<KLNError>* error);
