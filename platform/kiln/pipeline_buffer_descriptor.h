// Per-buffer options of a pipeline stage.
#pragma once

#include <cstdint>

#include "platform/kiln/descriptor_array.h"
#include "platform/kiln/object.h"
#include "platform/kiln/property.h"

enum KLNMutability : uint64_t {
    KLNMutabilityDefault = 0,
    KLNMutabilityMutable = 1,
    KLNMutabilityImmutable = 2,
};

// Holds one setting that starts as KLNMutabilityDefault, so a descriptor nobody has changed asks
// for neither mutable nor immutable; the array alias below collects these per buffer.
class KLNPipelineBufferDescriptor final : public KLNObject {
    KLN_PROPERTY(KLNMutability, mutability, setMutability, KLNMutabilityDefault)
};

using KLNPipelineBufferDescriptorArray = KLNDescriptorArray<KLNPipelineBufferDescriptor>;
