// Descriptors of the function tables a pipeline makes: the number of function slots and the resource
// index the table should occupy.
#pragma once

#include <cstdint>

#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNVisibleFunctionTableDescriptor final : public KLNObject {
    KLN_PROPERTY(uint64_t, functionCount, setFunctionCount, 0)
    KLN_PROPERTY(uint64_t, resourceIndex, setResourceIndex, 0)
};

class KLNIntersectionFunctionTableDescriptor final : public KLNObject {
    KLN_PROPERTY(uint64_t, functionCount, setFunctionCount, 0)
    KLN_PROPERTY(uint64_t, resourceIndex, setResourceIndex, 0)
    // Only when set does the table take `resourceIndex`; otherwise the pool chooses.
    KLN_PROPERTY(bool, forceResourceIndex, setForceResourceIndex, false)
};
