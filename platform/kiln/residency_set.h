// Residency sets of the framework: the descriptor and the interface an application uses.
#pragma once

#include <cstdint>
#include <string>

#include "platform/kiln/resource.h"

struct KLNResidencySetDescriptor {
    std::string label;
    uint64_t initialCapacity = 0;
};

class KLNResidencySet : public KLNObject {
public:
    virtual void addAllocation(KLNAllocation* allocation) = 0;
    virtual void removeAllocation(KLNAllocation* allocation) = 0;
    virtual void removeAllAllocations() = 0;
    virtual bool containsAllocation(const KLNAllocation* allocation) const = 0;
    virtual uint64_t allocationCount() const = 0;
    // Makes the kernel's view match the set's members; false when the kernel refused the change.
    virtual bool commit() = 0;

protected:
    ~KLNResidencySet() override = default;
};
