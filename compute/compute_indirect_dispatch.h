// The records of indirect kernel launches and of the threadgroup-size optimisation kernel that runs
// ahead of them, and the CPU threadgroup-size optimisation of direct launches.
//
// A concurrent pass keeps one optimisation kernel per barrier interval: the kernel reads the indirect
// arguments of up to 96 dispatches of the interval (one entry each in its parameter block) and writes
// thread-dispatch arguments that those dispatches then read as their own indirect arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/system/record_fields.h"

namespace Tarn {

struct ComputeDriverArgumentTable;
class ComputeProgramVariant;

// Entries of one optimisation kernel's parameter block in a concurrent pass (one in a serial pass).
inline constexpr uint32_t kTGOptEntriesPerKernel = 96;
// The kernel's launch: 96 threads, one per possible entry, in threadgroups of 32.
inline constexpr uint32_t kTGOptKernelThreads = 96, kTGOptKernelThreadgroup = 32;
// Words of the kernel's direct launch (overwritten with no-op words when no dispatch used it).
inline constexpr uint32_t kTGOptKernelLaunchWords = 10;
// The driver slots of an indirect launch and of the optimisation kernel.
inline constexpr uint32_t kIndirectSlotArguments = 35, kIndirectSlotThreadgroupSize = 36;
inline constexpr uint32_t kTGOptSlotParameters = 38, kTGOptSlotCount = 39;
// The label of the kernel's launches in program-address capture.
inline constexpr const char* kTGOptLabel = "driver-tg-opt";

// One 48-byte entry of the parameter block: where the dispatch's indirect arguments are, where the
// kernel writes its output record, the API's threads per threadgroup (0, 0, 0 for a thread dispatch,
// whose threadgroup size is in memory) and the limits the kernel sizes threadgroups within. Bytes
// 16-27, 42-43 and 45-47 are the kernel's.
#define TARN_TG_OPT_ENTRY_FIELDS(F)   \
    F(argumentsAddress, 0, 0, 64)     \
    F(outputAddress, 8, 0, 64)        \
    F(threadsX, 28, 0, 16)            \
    F(threadsY, 30, 0, 16)            \
    F(threadsZ, 32, 0, 16)            \
    F(maxThreadsPerThreadgroup, 34, 0, 16) \
    F(threadCapacity, 36, 0, 16)      \
    F(slotsPerCore, 38, 0, 16)        \
    F(gpuThreadgroupSlots, 40, 0, 16) \
    F(threadDispatch, 44, 0, 8)
struct TGOptEntryLayout {
    static constexpr size_t kSize = 48;
    SYS_RECORD_FIELDS(TARN_TG_OPT_ENTRY_FIELDS)
};

// The 16-byte count record (pool 3): the entries filled so far; the rest is the kernel's.
#define TARN_TG_OPT_COUNT_FIELDS(F) F(entries, 0, 0, 16)
struct TGOptCountLayout {
    static constexpr size_t kSize = 16;
    SYS_RECORD_FIELDS(TARN_TG_OPT_COUNT_FIELDS)
};

// The 32-byte output record the kernel writes and the dispatch reads: indirect thread-dispatch
// arguments (threads per grid, then threads per threadgroup).
#define TARN_TG_OPT_OUTPUT_FIELDS(F) \
    F(gridX, 0, 0, 32)               \
    F(gridY, 4, 0, 32)               \
    F(gridZ, 8, 0, 32)               \
    F(threadsX, 12, 0, 32)           \
    F(threadsY, 16, 0, 32)           \
    F(threadsZ, 20, 0, 32)
struct TGOptOutputLayout {
    static constexpr size_t kSize = 32;
    SYS_RECORD_FIELDS(TARN_TG_OPT_OUTPUT_FIELDS)
};

// The 12-byte threadgroup-size record of an indirect launch (slot 36): the API's threads per
// threadgroup of a threadgroup dispatch, 1, 1, 1 for a thread dispatch.
#define TARN_INDIRECT_THREADGROUP_SIZE_FIELDS(F) \
    F(threadsX, 0, 0, 32)                        \
    F(threadsY, 4, 0, 32)                        \
    F(threadsZ, 8, 0, 32)
struct IndirectThreadgroupSizeLayout {
    static constexpr size_t kSize = 12;
    SYS_RECORD_FIELDS(TARN_INDIRECT_THREADGROUP_SIZE_FIELDS)
};

// The CPU optimisation of a direct launch's threadgroup: grows the threadgroup of (x, y, z) threads
// one axis at a time (by 32 threads while it is a multiple of 32, else by the axis's lowest set bit)
// until it holds a multiple of 32 threads and at least capacity / 96 of them, within the grid of
// threads `grid`, the maximum `maxThreads` and without lowering the share of the `capacity` resident
// threads its threadgroups fill. Products are 16-bit, as the hardware words hold them. A threadgroup
// that is already large and aligned enough (or holds no thread) is returned as it is.
std::array<uint32_t, 3> optimizeThreadgroupSize(const uint32_t threads[3], const uint32_t grid[3], uint16_t maxThreads,
                                                uint16_t capacity);

// The optimisation applied to a launch: the driver table's threads per threadgroup become the
// optimised ones (the grid in threads and the division words stay) and the launch takes the direct
// thread form.
void directTGSizeOptimization(const ComputeProgramVariant& variant, ComputeDriverArgumentTable& args, uint32_t& mode);

}  // namespace Tarn
