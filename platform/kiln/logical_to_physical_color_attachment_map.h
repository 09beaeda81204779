// The framework's map from the logical colour attachments a pipeline writes to the physical attachments
// of the pass (8 entries, the identity until set).
#pragma once

#include <cstdint>

#include "platform/kiln/object.h"

class KLNLogicalToPhysicalColorAttachmentMap final : public KLNObject {
public:
    static constexpr uint64_t kEntries = 8;

    static KLNLogicalToPhysicalColorAttachmentMap* alloc() { return new KLNLogicalToPhysicalColorAttachmentMap; }

    // Logical indices past the 8 entries are ignored; the physical index is kept as given.
    void setPhysicalIndex_forLogicalIndex(uint64_t physicalIndex, uint64_t logicalIndex)
    {
        if (logicalIndex < kEntries) _physical[logicalIndex] = physicalIndex;
    }
    // The physical index of a logical one; a logical index past the entries maps to itself.
    uint64_t getPhysicalIndexForLogicalIndex(uint64_t logicalIndex) const
    {
        return logicalIndex < kEntries ? _physical[logicalIndex] : logicalIndex;
    }
    void reset()
    {
        for (uint64_t i = 0; i < kEntries; ++i) _physical[i] = i;
    }

private:
    KLNLogicalToPhysicalColorAttachmentMap() { reset(); }
    ~KLNLogicalToPhysicalColorAttachmentMap() override = default;

    uint64_t _physical[kEntries];
};
