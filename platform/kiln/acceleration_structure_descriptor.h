// The framework's acceleration-structure descriptors, with the fields the driver reads.
#pragma once

#include <cstdint>

struct KLNAccelerationStructureDescriptor {
    virtual ~KLNAccelerationStructureDescriptor() = default;
    uint64_t usage = 0;
    // Allocation: an explicit slot index (used when forceResourceIndex is set) and the storage mode.
    uint32_t resourceIndex = 0;
    bool forceResourceIndex = false;
    uint64_t storageMode = 2;  // private
};

struct KLNPrimitiveAccelerationStructureDescriptor : KLNAccelerationStructureDescriptor {};

// Instance descriptor types of the API; 2 and 4 describe motion instances.
enum : uint64_t {
    KLNAccelerationStructureInstanceDescriptorTypeDefault = 0,
    KLNAccelerationStructureInstanceDescriptorTypeUserID = 1,
    KLNAccelerationStructureInstanceDescriptorTypeMotion = 2,
    KLNAccelerationStructureInstanceDescriptorTypeIndirect = 3,
    KLNAccelerationStructureInstanceDescriptorTypeIndirectMotion = 4,
};

struct KLNInstanceAccelerationStructureDescriptor : KLNAccelerationStructureDescriptor {
    uint64_t instanceDescriptorType = KLNAccelerationStructureInstanceDescriptorTypeDefault;
};
