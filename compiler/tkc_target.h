// What the external compiler knows about its targets: the feature profile of a target-architecture
// code, the GPU revision behind a code, the object-file subtypes of GPU revisions, and the compiler
// environment variables that take part in the identity of cached code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// The feature profile (6 to 12) of a target-architecture code; -1 (0xFFFFFFFF) for a code the table
// does not have.
uint32_t TKCTargetArchToFeatureProfile(uint32_t targetArchitecture);

namespace TKCEnv {
// The compiler environment table, in order (56 names).
const char* const* getStatusVariables(size_t& count);
}  // namespace TKCEnv

namespace Tarn {

// The target-architecture code of both chip variants.
inline constexpr uint32_t kTarnTargetArchitecture = 0x10024;
// The GPU code CPU type of architecture objects.
inline constexpr uint32_t kGPUCodeCPUType = 0x1000013;

// A GPU revision: its number (the object-file subtype of its code) and name.
struct GPURevision {
    uint64_t number = 0;
    const char* name = nullptr;
};
// The revision of a target-architecture code; number 0 and no name for a code the table does not have.
GPURevision gpuRevisionForTargetArchitecture(uint32_t targetArchitecture);
// The compiler target architecture of a GPU object-file subtype (35 subtypes), nothing for others.
std::optional<uint32_t> targetArchitectureForGPUSubtype(uint32_t subtype);

}  // namespace Tarn
