#include "memory/tarn_heap.h"

#include <algorithm>

namespace Tarn {

Heap<true>::Heap(const std::string& label, KLNDevice* device, uint32_t guard, uint32_t blockHeader,
                 AtomicVersion* version)
    : _queue(SysDispatchQueue::create(label, SysDispatchQueue::Kind::Serial)),
      _device(device),
      _guard((guard + 63) & ~63u),
      _blockHeader(blockHeader ? blockHeader : 32),
      _version(version)
{
}

Heap<true>::~Heap()
{
    _queue->sync([this] { _chunks.clear(); });
}

Heap<true>::Allocation Heap<true>::allocateImpl(unsigned long length, const GantryKilnResource** resource)
{
    Allocation a;
    if (length == 0 || length > kGantryGPUMemoryMaxAllocation) return a;
    _queue->sync([&] {
        uint64_t granules = (uint64_t{length} + _blockHeader + _guard + 63) / 64;
        Ref<GantryKilnResource> chunk = GantryKilnResource::createWithLength(granules * 64);
        if (!chunk) return;
        if (_version) _version->fetch_add(1);
        a.gpuAddress = chunk->_res.gpuAddress + _blockHeader;
        a.cpuAddress = static_cast<uint8_t*>(chunk->_res.cpuAddress) + _blockHeader;
        a.length = length;
        a.chunk = chunk.get();
        a.heap = this;
        _chunks.push_back(std::move(chunk));
    });
    if (resource) *resource = a.chunk;
    return a;
}

void Heap<true>::deallocateImpl(const Allocation& allocation)
{
    if (!allocation.chunk) return;
    _queue->sync([&] {
        auto it = std::find_if(_chunks.begin(), _chunks.end(),
                               [&](const Ref<GantryKilnResource>& c) { return c.get() == allocation.chunk; });
        if (it != _chunks.end()) _chunks.erase(it);
    });
}

}  // namespace Tarn

namespace Tarn::HAL300 {

HeapSet::HeapSet(const std::string& labelPrefix, KLNDevice* device, AtomicVersion* icbVersion)
{
    _heaps[Generic] = new Heap<true>(labelPrefix + "GenericHeap", device, 0, 32, nullptr);
    _heaps[Code] = new Heap<true>(labelPrefix + "CodeHeap", device, 64, 64, nullptr);
    _heaps[ICBGeneric] = new Heap<true>(labelPrefix + "ICBGenericHeap", device, 0, 32, icbVersion);
    _heaps[ICBCode] = new Heap<true>(labelPrefix + "ICBCodeHeap", device, 64, 64, icbVersion);
}

HeapSet::~HeapSet()
{
    // Reverse order: indirect-command-buffer code, indirect-command-buffer generic, code, generic.
    for (int i = Count - 1; i >= 0; --i) delete _heaps[i];
}

}  // namespace Tarn::HAL300
