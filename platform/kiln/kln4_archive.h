// The newer API's archive of compiled pipelines and functions, read from a file; it answers the
// per-function lookups of the pipelines built from it like a binary archive.
#pragma once

#include <string>

#include "platform/kiln/compiler.h"
#include "platform/kiln/device.h"
#include "platform/kiln/error.h"

class _KLN4Archive : public KLNBinaryArchive {
public:
    // Consumes the allocation's reference: nil (the object released) for a nil device.
    _KLN4Archive* initWithDevice(KLNDevice* device);
    // Reads the archive's file; NO with an error when it cannot be read or is not an archive.
    virtual bool loadFromURL_error(const std::string& url, Ref<KLNError>* error);
    KLNDevice* device() const { return _device.get(); }

protected:
    _KLN4Archive() = default;
    ~_KLN4Archive() override = default;

private:
    Ref<KLNDevice> _device;
};
