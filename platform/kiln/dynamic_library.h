// A dynamic library linked into pipelines, identified by its 32-byte library UUID.
#pragma once

#include "platform/kiln/object.h"
#include "platform/kiln/property.h"
#include "platform/kiln/uint256.h"

class KLNDynamicLibrary final : public KLNObject {
    KLN_PROPERTY(KLNUINT256_t, libraryUUID, setLibraryUUID, {})
};
