// The compiler's metadata schema, as far as the driver reads it: FlatBuffers tables in the reply's
// metadata sections, named by field number (field n sits at vtable offset 4 + 2n), and the fixed
// statistics records beside the reply. Absent fields read as zero, false, empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system/record_fields.h"

namespace TKCMetadata {

constexpr uint16_t fieldSlot(unsigned field) { return static_cast<uint16_t>(4 + 2 * field); }

// Root of the module metadata (the start of section "__GPU_METADATA") and of every function's metadata
// buffer (the slot-5 symbol "<function>@md").
namespace Root {
inline constexpr unsigned kProgram = 0;        // table: the program table
inline constexpr unsigned kFunction = 4;       // table: the function table
inline constexpr unsigned kIntersection = 7;   // table: intersection metadata
}  // namespace Root

// The program table (module or function).
namespace Program {
inline constexpr unsigned kTemporaryRegisters = 0;   // u32
inline constexpr unsigned kRelocationOrigin = 13;    // vector: origin of metadata relocation offsets
inline constexpr unsigned kSpillBytes = 14;          // u32: stack (spill) bytes
inline constexpr unsigned kHasSideEffects = 16;      // bool
inline constexpr unsigned kHasTextureStores = 17;    // bool
inline constexpr unsigned kUsesDPG = 44;             // bool
inline constexpr unsigned kPerInvocationSizeA = 36;  // u32
inline constexpr unsigned kInterfaceRegisters = 38;  // u32
inline constexpr unsigned kPerInvocationSizeB = 39;  // u32
inline constexpr unsigned kLargeStack = 55;          // bool: the variant may use the large stack
inline constexpr unsigned kResourceMaskFirst = 49;   // u64 masks 49 to 53
inline constexpr unsigned kResourceMaskCount = 5;
}  // namespace Program

// Root of the link metadata (section "__GPU_LD_MD").
namespace LinkRoot {
inline constexpr unsigned kModuleLink = 0;       // table: the module link table
inline constexpr unsigned kListedFunctions = 11; // table whose field 0 is a vector of visible functions
}  // namespace LinkRoot

namespace ModuleLink {
inline constexpr unsigned kImage = 0;            // present when the compiled image may be kept
inline constexpr unsigned kModuleId = 1;         // u32
inline constexpr unsigned kTypeName = 2;         // string
inline constexpr unsigned kDataSize = 20;        // u32
inline constexpr unsigned kDataAlignment = 21;   // u32
inline constexpr unsigned kRequestHash = 38;     // string
inline constexpr unsigned kModuleAttributes = 41;// u32
}  // namespace ModuleLink

// Root of the architecture link metadata (section "__GPU_ARCH_LD_MD"): field 0 is a table of limits.
namespace ArchRoot {
inline constexpr unsigned kLimits = 0;
}
namespace ArchLimits {
inline constexpr unsigned kImageblockBytesPerThread = 0;  // u32
inline constexpr unsigned kImageblockFlag = 1;            // bool
}  // namespace ArchLimits

}  // namespace TKCMetadata

// The driver statistics that come with a function compile: four u64 durations in nanoseconds.
struct TKCDriverStatistics {
    static constexpr size_t kSize = 32;
#define TKC_DRIVER_STATISTICS_FIELDS(F) \
    F(driverTotal, 0, 0, 64)            \
    F(compilerTotal, 8, 0, 64)          \
    F(translator, 16, 0, 64)            \
    F(backend, 24, 0, 64)
    SYS_RECORD_FIELDS(TKC_DRIVER_STATISTICS_FIELDS)
#undef TKC_DRIVER_STATISTICS_FIELDS
};

// The compiler service's own statistics of one request: time queued and time serving, in nanoseconds.
struct TKCServiceStatistics {
    static constexpr size_t kSize = 16;
#define TKC_SERVICE_STATISTICS_FIELDS(F) \
    F(queued, 0, 0, 64)                  \
    F(serving, 8, 0, 64)
    SYS_RECORD_FIELDS(TKC_SERVICE_STATISTICS_FIELDS)
#undef TKC_SERVICE_STATISTICS_FIELDS
};
