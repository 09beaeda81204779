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

// The page granule of the address space (also the VM page size of the platform).
inline constexpr uint64_t kGantryVMPageSize = 16384;
// Largest single host-backed allocation the stand-in accepts.
inline constexpr uint64_t kGantryGPUMemoryMaxAllocation = uint64_t{1} << 32;
// Largest address range a reservation (without host memory) may cover.
inline constexpr uint64_t kGantryGPUMemoryMaxReservation = uint64_t{1} << 40;

// Allocates zero-filled memory at a fresh GPU virtual address aligned to `alignment` (a power of two,
// at least 16 KiB is used), or at exactly `fixedAddress` when it is non-zero (failing when that range is
// taken or misaligned). Returns a block with gpuAddress 0 when the length is 0 or too large.
GantryGPUMemoryBlock GantryGPUMemoryAllocate(uint64_t length, uint64_t alignment = 0, uint64_t fixedAddress = 0);
// Maps caller memory at a fresh GPU virtual address (or at fixedAddress); the memory stays the caller's.
GantryGPUMemoryBlock GantryGPUMemoryMapHost(void* cpu, uint64_t length, uint64_t fixedAddress = 0);
// Reserves a GPU address range without memory behind it (cpuAddress null). Pages of it are backed by
// other memory with GantryGPUMemoryMapPages.
GantryGPUMemoryBlock GantryGPUMemoryReserve(uint64_t length, uint64_t alignment);
// Backs (cpu non-null) or unbacks (cpu null) `bytes` of a reservation at byte `offset`, in steps of
// pageSize. False when the range lies outside the reservation or is not page aligned.
bool GantryGPUMemoryMapPages(uint64_t reservationAddress, uint64_t offset, uint64_t bytes, uint64_t pageSize, void* cpu);
void GantryGPUMemoryFree(const GantryGPUMemoryBlock& block);
// CPU address of a GPU address inside a live block (or a backed page of a reservation), or nullptr.
void* GantryGPUMemoryTranslate(uint64_t gpuAddress);
// Bytes of host-backed memory currently allocated (caller memory and reservations are not counted).
uint64_t GantryGPUMemoryLiveBytes();
