// The simulated GPU address space: GPU memory is host memory mapped at a GPU virtual address, so
// everything written for the GPU can be read back.
#pragma once

#include <cstddef>
#include <cstdint>

struct GantryGPUMemoryBlock {
    uint64_t gpuAddress = 0;
    void* cpuAddress = nullptr;
    uint64_t length = 0;
};

// Allocates zero-filled memory at a fresh GPU virtual address aligned to `alignment` (a power of two,
// at least 16 KiB is used). Returns a block with gpuAddress 0 when the length is 0 or too large.
GantryGPUMemoryBlock GantryGPUMemoryAllocate(uint64_t length, uint64_t alignment = 0);
void GantryGPUMemoryFree(const GantryGPUMemoryBlock& block);
// CPU address of a GPU address inside a live block, or nullptr.
void* GantryGPUMemoryTranslate(uint64_t gpuAddress);
uint64_t GantryGPUMemoryLiveBytes();
// Largest single allocation the stand-in accepts.
inline constexpr uint64_t kGantryGPUMemoryMaxAllocation = uint64_t{1} << 36;
