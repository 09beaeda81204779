// A dynamic library linked into pipelines, identified by its 32-byte library UUID. The framework's
// base of the drivers' dynamic library classes: it answers the library's binary data, install name,
// label and device; drivers subclass it and run one of its initialisers first.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/data.h"
#include "platform/kiln/debug_instrumentation_data.h"
#include "platform/kiln/device.h"
#include "platform/kiln/error.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"
#include "platform/kiln/uint256.h"

class KLNLibrary;

// Errors of the framework's dynamic library initialisers.
inline constexpr const char* KLNDynamicLibraryDomain = "KLNDynamicLibraryDomain";
enum KLNDynamicLibraryError : int64_t {
    KLNDynamicLibraryErrorNone = 0,
    KLNDynamicLibraryErrorInvalidFile = 1,
};

class KLNDynamicLibrary : public KLNObject {
    KLN_PROPERTY(KLNUINT256_t, libraryUUID, setLibraryUUID, {})
    KLN_PROPERTY(std::string, label, setLabel, {})
    KLN_PROPERTY(Ref<KLNDebugInstrumentationData>, debugInstrumentationData, setDebugInstrumentationData, nullptr)

public:
    KLNDynamicLibrary() = default;

    const std::string& installName() const { return _installName; }
    void setInstallName(std::string name) { _installName = std::move(name); }
    // The compiled library's bytes (null before an initialiser ran).
    KLNData* binaryData() const { return _binaryData.get(); }
    KLNDevice* device() const { return _device.get(); }

    // The base initialisers: the library's name, the binary and the device (retained); the UUID is the
    // SHA-256 of the binary. False (with an error of KLNDynamicLibraryDomain) without usable bytes.
    bool initWithLibrary_binaryData_device_error(KLNLibrary* library, KLNData* binaryData, KLNDevice* device,
                                                 Ref<KLNError>* error);
    // Reads the binary from a file URL ("file://" followed by a path) or a path.
    bool initWithURL_device_options_error(const std::string& url, KLNDevice* device, uint64_t options,
                                          Ref<KLNError>* error);

protected:
    ~KLNDynamicLibrary() override;

private:
    bool setBinary(KLNData* binaryData, KLNDevice* device, Ref<KLNError>* error);

    std::string _installName;
    Ref<KLNData> _binaryData;
    Ref<KLNDevice> _device;
};

// The framework's name of the base class.
using _KLNDynamicLibrary = KLNDynamicLibrary;
