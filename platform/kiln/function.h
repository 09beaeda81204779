// A compiled API function, as far as pipelines link it: its identity is the hash of its bit code.
#pragma once

#include "platform/kiln/object.h"
#include "platform/kiln/property.h"
#include "platform/kiln/uint256.h"

class KLNFunction final : public KLNObject {
    KLN_PROPERTY(KLNUINT256_t, bitCodeHash, setBitCodeHash, {})
};
