#pragma once
// The tile shader factory: the compile road of tile render pipelines. It shares the compile front,
// trace identifier and function-object queue of every user shader factory and builds the variants of
// tile functions: keyed by the colour formats, sample counts, threadgroup settings and mutable tile
// buffers of the pipeline, cached on the tile function.
#include "platform/kiln/error.h"
#include "platform/kiln/object.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "compiler/user_shader_factory.h"
#include "compiler/user_stage_variant.h"
#include "programs/fragment_program_keys.h"

class KLNTileRenderPipelineDescriptor;
class TarnSorrelFamilyDevice;

namespace Tarn {

class UserTileShaderFactory : public UserShaderFactory {
public:
    using UserShaderFactory::UserShaderFactory;

    // (variant or null, reflection key, statistics of this call's compile or null, compiler error,
    // message). The variant stays owned by its program. Runs exactly once: before the call returns on
    // the caller's thread when synchronous, else on the global concurrent queue.
    using TileVariantCompletion = std::function<void(HAL300::TileProgramVariant*, ReflectionKey, KLNMutableDictionary*,
                                                     uint64_t, const std::optional<std::string>&)>;

    // The key of a tile function as the pipeline needs it compiled: the colour formats alone make the
    // draw-buffer state and the enable bytes of the colour mask; no driver compiler options.
    static TileProgramKey tileProgramKey(const KLNTileRenderPipelineDescriptor& descriptor,
                                         const TarnSorrelFamilyDevice& device, uint64_t options,
                                         const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries);
    // The tile function's program; its holder is made on the serial queue on first use, so concurrent
    // creations for one function share it. Null for a function whose vendor-private object is foreign.
    HAL300::TileProgram* tileProgramForFunction(KLNFunction* function);
    void createTileProgramVariant(const KLNTileRenderPipelineDescriptor& descriptor, TarnSorrelFamilyDevice* device,
                                  uint64_t options, KLNBinaryArchive* destinationArchive,
                                  const ArchiveLookupInfo* archiveLookupInfo,
                                  const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                                  HAL300::TileProgram* program, bool async, KLN4CompilerTask* compilerTask,
                                  TileVariantCompletion completion);
    // The classic archive's add: compiles into `archive`; false (with `*error` when given) when no
    // variant results.
    bool addTileRenderPipelineFunctionsToArchive(const KLNTileRenderPipelineDescriptor& descriptor,
                                                 TarnSorrelFamilyDevice* device, uint64_t options,
                                                 KLNBinaryArchive* archive, Ref<KLNError>* error);

    // Makes a tile render pipeline: validates the descriptor, compiles (or finds) the tile variant, binds
    // and links it with its intersection functions and dynamic libraries, then statistics, reflection and
    // debug-instrumentation data as the options ask. Without a completion the result is the new pipeline
    // (owned by the caller) or null with `*error` set when given; with one the result is null and the
    // completion gets (pipeline, reflection, error) once.
    Ref<KLNObject> createTileRenderPipeline_impl(const KLNTileRenderPipelineDescriptor* descriptor,
                                                 TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive,
                                                 uint64_t options, Ref<KLNObject>* reflection, Ref<KLNError>* error,
                                                 const ArchiveLookupInfo* archiveLookupInfo,
                                                 KLN4CompilerTask* compilerTask,
                                                 std::function<void(KLNObject*, KLNObject*, KLNError*)> completion);
};

// Error text of tile pipeline creation without a more precise one.
inline constexpr const char* kTilePipelineInternalErrorMessage = "Internal error during tile pipeline creation";

}  // namespace Tarn
