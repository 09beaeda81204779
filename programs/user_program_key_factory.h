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

namespace Tarn {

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
};

}  // namespace Tarn
