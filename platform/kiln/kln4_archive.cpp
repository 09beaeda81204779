/*
 * Binds an archive to its device, then fills it from a file, passing on the loader's result and
 * error unchanged.
 */
#include "platform/kiln/kln4_archive.h"

#include "platform/kiln/binary_archive.h"

_KLN4Archive* _KLN4Archive::initWithDevice(KLNDevice* device)
{
    if (!device) {
        release();
        return nullptr;
    }
    _device = Ref<KLNDevice>(device);
    return this;
}

bool _KLN4Archive::loadFromURL_error(const std::string& url, Ref<KLNError>* error)
{
    return KLNLoadBinaryArchiveFile(url, *this, error);
}
