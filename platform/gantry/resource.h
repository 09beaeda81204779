// Gantry resources: the base of every GPU memory object, with its embedded allocation record.
#pragma once

#include <cstdint>
#include <string>

#include "platform/gantry/gpu_memory.h"
#include "platform/kiln/object.h"

// The allocation record the kernel keeps for every resource; the driver reads and writes its words.
struct GantryAllocationRecord {
    uint64_t gpuAddress = 0;     // GPU address used in hardware state
    uint64_t lengthWord = 0;     // bits 0-55 length, bits 61-63 resource kind
    void* cpuAddress = nullptr;  // CPU mapping of the same bytes
    uint64_t kernelId = 0;       // kernel resource reference
    uint64_t identity = 0;       // low 56 bits tell allocations apart
    uint64_t gpuVirtualAddress = 0;
    std::string label;
    uint64_t globalId = 0;

    uint64_t length() const { return lengthWord & ((uint64_t{1} << 56) - 1); }
    uint32_t resourceKind() const { return static_cast<uint32_t>(lengthWord >> 61); }
    void setResourceKind(uint32_t kind) { lengthWord = (lengthWord & ~(uint64_t{7} << 61)) | (uint64_t{kind & 7} << 61); }
};

class GantryKilnResource : public KLNObject {
public:
    // A resource of GPU memory of the given length (null record on failure: gpuAddress 0).
    static Ref<GantryKilnResource> createWithLength(uint64_t length, uint64_t alignment = 0);

    GantryAllocationRecord _res;

    bool isValid() const { return _res.gpuAddress != 0; }

protected:
    GantryKilnResource() = default;
    ~GantryKilnResource() override;

    GantryGPUMemoryBlock _block;
};
