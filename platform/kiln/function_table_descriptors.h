// Descriptors of the function tables pipelines make: how many functions the table holds and, when
// `forceResourceIndex` is set, the resource index it must take.
#pragma once

#include <cstdint>

#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

class KLNVisibleFunctionTableDescriptor final : public KLNObject {
    KLN_PROPERTY(uint64_t, functionCount, setFunctionCount, 0)
    KLN_PROPERTY(uint64_t, resourceIndex, setResourceIndex, 0)
    KLN_PROPERTY(bool, forceResourceIndex, setForceResourceIndex, false)
};

class KLNIntersectionFunctionTableDescriptor final : public KLNObject {
    KLN_PROPERTY(uint64_t, functionCount, setFunctionCount, 0)
    KLN_PROPERTY(uint64_t, resourceIndex, setResourceIndex, 0)
    KLN_PROPERTY(bool, forceResourceIndex, setForceResourceIndex, false)
};
