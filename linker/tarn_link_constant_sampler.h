#pragma once
// The bindless constant samplers that linked modules declare. Until the device keeps its own sampler
// objects for constant samplers, a module's constant sampler is this stand-in: one slot of the device's
// sampler pool per distinct sampler (by the compiler's two sampler keys), shared while any module holds
// it and released with the last holder.
#include <cstdint>
#include <memory>

#include "memory/tarna_mempool_template.h"

namespace Tarn {

class Device;
class TKCMetadataTable;

class LinkConstantSampler {
public:
    LinkConstantSampler(uint64_t key1, uint64_t key2, MempoolCore::RangeAllocation slot)
        : _key1(key1), _key2(key2), _slot(std::move(slot))
    {
    }
    // The sampler's slot in the device's bindless sampler heap.
    uint32_t resourceIndex() const { return _slot.index(); }
    uint64_t key1() const { return _key1; }
    uint64_t key2() const { return _key2; }

private:
    uint64_t _key1;
    uint64_t _key2;
    MempoolCore::RangeAllocation _slot;
};

// The device's live sampler for the constant-sampler table (a `ConstantSampler` table of the compiler's
// link metadata), or a new one; null when the device is null or its sampler pool has no free slot. The
// device must outlive the samplers it hands out.
std::shared_ptr<LinkConstantSampler> allocateBindlessConstantSampler(Device* device, const TKCMetadataTable& constantSampler);

}  // namespace Tarn
