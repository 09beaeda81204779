// Builds the keys of user render-pipeline stages from the API's render-pipeline descriptors.
#pragma once

#include <cstdint>
#include <span>

#include "programs/fragment_program_keys.h"
#include "programs/geometry_program_keys.h"

class KLNDictionary;
class KLNMeshRenderPipelineDescriptor;
class KLNRenderPipelineDescriptor;
class KLNLinkedFunctions;
template <class T>
class KLNDescriptorArray;
class KLNPipelineBufferDescriptor;
class TarnSorrelFamilyDevice;

namespace Tarn {

// The device values a fragment key reads (the other user-stage keys read the last two): its three debug overrides (stateless pipeline state 0, 1 or 2;
// late-bound render target; primitive-ID allocation strategy 0 default, 1 conservative acquire, 2 and 7
// logical translator), its shader-debug-info caching switch and its creation flags.
struct FragmentKeyDeviceState {
    uint32_t statelessPSOOverride = 0;
    uint32_t lateBoundRenderTargetOverride = 0;
    uint32_t pridAllocationStrategy = 0;
    bool shaderDebugInfoCaching = false;
    uint64_t deviceCreationFlags = 0;
};
// The one place where the device's settings become fragment-key inputs.
FragmentKeyDeviceState fragmentKeyDeviceState(const TarnSorrelFamilyDevice& device);

// Process-wide windows of fragment-key request numbers in which the device's overrides apply, from the
// "TKC_MIN_/TKC_MAX_..._OVERRIDE" environment settings; by default every request gets the device's values.
struct FragmentKeyOverrideWindows {
    uint64_t minStateless = 0, maxStateless = ~0ull;
    uint64_t minLBRT = 0, maxLBRT = ~0ull;
    uint64_t minPridOverride = 0, maxPridOverride = ~0ull;

    // Bounds from the environment; a setting that is not a decimal number keeps its default.
    static FragmentKeyOverrideWindows fromEnvironment();
    // The device's overrides as request number `request` sees them (0 outside a window).
    FragmentKeyDeviceState effective(uint64_t request, FragmentKeyDeviceState device) const;
};
// The process's windows, read from the environment once, before the first fragment key.
const FragmentKeyOverrideWindows& fragmentKeyOverrideWindows();
// The number of this fragment-key request (0 for the first of the process); distinct across threads.
uint64_t nextFragmentKeyRequest();

// The common-state bits that come from a descriptor's driver compiler options: "disableTextureRWBoundsCheck"
// and "tarn_enable_stack_shadow" as booleans, the low 16 bits of "maxNumRegisters". A null dictionary or a
// missing entry reads as false or 0.
void applyDriverCompilerOptions(_TKCCommonContextStateSorrel& common, const KLNDictionary* options);

// Bit i set for each buffer i = 0..30 whose mutability is "mutable".
uint64_t mutableBufferMask(const KLNDescriptorArray<KLNPipelineBufferDescriptor>* buffers);

// Binary functions are linked, or may be added later.
bool mayLinkBinaryFunctions(const KLNLinkedFunctions* linkedFunctions, bool supportAddingBinaryFunctions);

struct UserProgramKeyFactory {
    static VertexProgramKey CreateVertexProgramKey(const KLNRenderPipelineDescriptor& descriptor,
                                                   std::span<const uint8_t> script, const FragmentProgramVaryings& fv,
                                                   bool hasPrimId,
                                                   std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                                                   bool flushNaNVaryings);

    // For a render-pipeline or a mesh render-pipeline descriptor.
    template <class Descriptor>
    static MeshProgramKey CreateMeshProgramKey(const Descriptor& descriptor, std::span<const uint8_t> script,
                                               std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                                               bool noObjectShader, const FragmentProgramVaryings& fv, bool hasPrimId);

    // The fragment key of a render or mesh render pipeline: the colour attachments' draw-buffer layout,
    // blending and masks, the fixed-function fragment state, the compiler switches of the descriptor and
    // the device, and the producer stage's varyings (none when null). The framework data is kept only in
    // OpenGL mode. Never fails.
    template <class Descriptor>
    static FragmentProgramKey CreateFragmentProgramKey(const Descriptor& descriptor, const FragmentKeyDeviceState& device,
                                                       uint64_t pipelineOptions,
                                                       std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                                                       std::span<const uint8_t> frameworkData,
                                                       const VertexProgramVaryings* varyings);
    template <class Descriptor>
    static FragmentProgramKey CreateFragmentProgramKey(const Descriptor& descriptor,
                                                       const TarnSorrelFamilyDevice& device,
                                                       uint64_t pipelineOptions,
                                                       std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                                                       std::span<const uint8_t> frameworkData,
                                                       const VertexProgramVaryings* varyings)
    {
        return CreateFragmentProgramKey(descriptor, fragmentKeyDeviceState(device), pipelineOptions, dynamicLibraries,
                                        frameworkData, varyings);
    }

    // The key of a user object function in front of a mesh stage with the two given needs. The custom
    // border colour flag follows `needsCustomBorderColorSamplers`, as the variant's binding remap does.
    template <class Descriptor>
    static ObjectProgramKey CreateObjectProgramKey(const Descriptor& descriptor, const FragmentKeyDeviceState& device,
                                                   uint64_t pipelineOptions,
                                                   std::span<const Ref<KLNDynamicLibrary>> dynamicLibraries,
                                                   std::span<const uint8_t> frameworkData, bool meshNeedsTGCounts,
                                                   bool meshNeedsOSGridPosition);
};

// The common-state bits a user-stage key takes from the pipeline options (compiler statistics, debug
// instrumentation) and the device (debug information, soft-fault optimisation).
void applyPipelineOptionsAndDevice(_TKCCommonContextStateSorrel& common, const FragmentKeyDeviceState& device,
                                   uint64_t pipelineOptions);

}  // namespace Tarn
