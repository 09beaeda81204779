// The framework's library makers as the stand-in framework has them: it checks what it is given and
// makes an empty library; compiling shader source is the framework's, not the driver's.
#include <fstream>

#include "platform/kiln/data.h"
#include "platform/kiln/device.h"
#include "platform/kiln/error.h"
#include "platform/kiln/library.h"

namespace {

constexpr const char* kLibraryErrorDomain = "KLNLibraryErrorDomain";
constexpr int64_t kLibraryErrorCompileFailure = 3;
constexpr int64_t kLibraryErrorFileNotFound = 6;

Ref<KLNLibrary> library(const std::string& label)
{
    auto made = makeRef<KLNLibrary>();
    made->setLabel(label);
    return made;
}

}  // namespace

Ref<KLNLibrary> KLNDevice::newDefaultLibrary() { return library("default"); }

Ref<KLNLibrary> KLNDevice::newLibraryWithData_error(const KLNData* data, Ref<KLNError>* error)
{
    if (data && data->length() != 0) return library({});
    KLNSetError(error, kLibraryErrorDomain, kLibraryErrorFileNotFound, "Invalid library data");
    return nullptr;
}

Ref<KLNLibrary> KLNDevice::newLibraryWithFile_error(const std::string& path, Ref<KLNError>* error)
{
    if (std::ifstream(path, std::ios::binary).good()) return library(path);
    KLNSetError(error, kLibraryErrorDomain, kLibraryErrorFileNotFound, "Library file not found: " + path);
    return nullptr;
}

Ref<KLNLibrary> KLNDevice::newLibraryWithSource_options_error(const std::string& source, const KLNObject*,
                                                             Ref<KLNError>* error)
{
    if (!source.empty()) return library({});
    KLNSetError(error, kLibraryErrorDomain, kLibraryErrorCompileFailure, "Library source is empty");
    return nullptr;
}

void KLNDevice::newLibraryWithSource_options_completionHandler(const std::string& source, const KLNObject* options,
                                                              std::function<void(KLNLibrary*, KLNError*)> handler)
{
    Ref<KLNError> error;
    const Ref<KLNLibrary> made = newLibraryWithSource_options_error(source, options, &error);
    if (handler) handler(made.get(), error.get());
}
