#include "platform/gantry/resource.h"

#include <atomic>

namespace {
std::atomic<uint64_t> nextIdentity{1};
}

Ref<GantryKilnResource> GantryKilnResource::createWithLength(uint64_t length, uint64_t alignment)
{
    auto r = Ref<GantryKilnResource>::adopt(new GantryKilnResource);
    r->_block = GantryGPUMemoryAllocate(length, alignment);
    if (!r->_block.gpuAddress) return nullptr;
    uint64_t id = nextIdentity.fetch_add(1);
    r->_res.gpuAddress = r->_block.gpuAddress;
    r->_res.gpuVirtualAddress = r->_block.gpuAddress;
    r->_res.lengthWord = length & ((uint64_t{1} << 56) - 1);
    r->_res.cpuAddress = r->_block.cpuAddress;
    r->_res.kernelId = id;
    r->_res.identity = id;
    r->_res.globalId = id;
    return r;
}

GantryKilnResource::~GantryKilnResource()
{
    GantryGPUMemoryFree(_block);
}
