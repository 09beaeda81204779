/*
 * Hands out one pool slot per device and key pair, shared by reference count. A process-wide
 * registry holds weak pointers, so the callers' shared pointers alone decide how long a sampler
 * and its slot live.
 */
#include "linker/tarn_link_constant_sampler.h"

#include <map>
#include <mutex>
#include <tuple>

#include "compiler/tkc_metadata_table.h"
#include "device/support/tarns_process_state.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {
namespace {

struct Registry {
    std::mutex lock;
    std::map<std::tuple<const Device*, uint64_t, uint64_t>, std::weak_ptr<LinkConstantSampler>> samplers;
};

Registry& registry()
{
    static auto* r = Tarn::keepForProcess(new Registry);  // lives for the process
    return *r;
}

}  // namespace

std::shared_ptr<LinkConstantSampler> allocateBindlessConstantSampler(Device* device, const TKCMetadataTable& table)
{
    if (!device || !device->_samplerPool) return nullptr;
    const uint64_t k1 = table.u64(TKCMetadata::ConstantSampler::kKey1);
    const uint64_t k2 = table.u64(TKCMetadata::ConstantSampler::kKey2);
    Registry& r = registry();
    // Held from the lookup to the insertion, so two threads asking for the same keys cannot both
    // take a slot.
    std::lock_guard<std::mutex> g(r.lock);
    const auto key = std::make_tuple(static_cast<const Device*>(device), k1, k2);
    // An entry can outlast its sampler; lock() then gives null and a new sampler is made for the
    // key.
    if (auto it = r.samplers.find(key); it != r.samplers.end())
        if (std::shared_ptr<LinkConstantSampler> live = it->second.lock()) return live;
    // Samplers of devices and modules that are gone leave expired entries; they go when a sampler is made.
    for (auto it = r.samplers.begin(); it != r.samplers.end();) it = it->second.expired() ? r.samplers.erase(it) : std::next(it);
    MempoolCore::RangeAllocation slot(*device->_samplerPool, 1, 0);
    // Nothing has been entered for the key yet, so a later call can try again.
    if (!slot) return nullptr;
    auto sampler = std::make_shared<LinkConstantSampler>(k1, k2, std::move(slot));
    r.samplers[key] = sampler;
    return sampler;
}

}  // namespace Tarn
