#pragma once
// The common shader factory: the compile roads of compute-class work. So far the two that make dynamic
// libraries: a library compiled into a dynamic library, and a visible function compiled on its own into a
// dynamic library attached to the function.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "compiler/user_shader_factory.h"
#include "compiler/user_shader_factory_intersection.h"
#include "compiler/user_stage_variant.h"
#include "platform/kiln/mutable_dictionary.h"
#include "platform/system/lock.h"
#include "programs/compute_program_keys.h"
#include "raytracing/ray_payload_size_align.h"

class KLNComputePipelineDescriptor;
class KLNComputePipelineReflection;
class KLNDictionary;
class KLNFunctionDescriptor;
class KLNLibrary;
class KLNRenderPipelineDescriptor;
class KLNRenderPipelineReflection;
class TarnSorrelFamilyBinaryArchive;
class TarnSorrelFamilyComputePipeline;
class TarnSorrelFamilyDevice;
class TarnSorrelFamilyDynamicLibrary;

namespace Tarn {


// Usage bit of telemetry word 0: a dynamic library was made.
inline constexpr uint64_t kUsageDynamicLibrary = 1ull << 43;
// Trace codes of dynamic-library compiles (class 0x80).
inline constexpr uint32_t kTraceClassCompile = 0x80;
inline constexpr uint32_t kTraceDynamicLibraryStart = 0x200;
inline constexpr uint32_t kTraceDynamicLibraryEnd = 0x201;

class UserCommonShaderFactory : public UserShaderFactory {
public:
    // (library or null, error or null).
    using LibraryCompletion = std::function<void(TarnSorrelFamilyDynamicLibrary*, KLNError*)>;
    // (reply record, compiler error code, message): the record is borrowed for the call.
    using VisibleFunctionReply =
        std::function<void(const KLNBinaryRequestReply&, uint64_t, const std::optional<std::string>&)>;
    using VisibleFunctionCompletion = std::function<void(KLNError*)>;

    using UserShaderFactory::UserShaderFactory;

    // The key of a dynamic-library compile on the device: binary functions may be linked, debug
    // information as the device caches it, soft-fault optimisation off unless the device was created
    // without out-of-bounds faults, and the driver compiler options (none without a descriptor).
    static DynamicLibraryKey dynamicLibraryKey(const TarnSorrelFamilyDevice& device, const KLNDictionary* driverCompilerOptions);

    // Compiles the library into a dynamic library. Without a completion the request is synchronous and
    // the new library (or null, with `*error` set) is the result; with one the result is null and the
    // completion gets the outcome once, on a thread of the compiler service.
    Ref<TarnSorrelFamilyDynamicLibrary> createDynamicLibrary(KLNLibrary* library,
                                                             const KLNComputePipelineDescriptor* descriptor,
                                                             TarnSorrelFamilyDevice* device, uint64_t options,
                                                             Ref<KLNError>* error, KLN4CompilerTask* task,
                                                             LibraryCompletion completion);

    // Sends the compile request of a visible function; the reply block gets the reply with compiler code
    // 0 only when it holds a binary.
    void compileVisibleFunction(const KLNFunctionDescriptor* descriptor, KLNFunction* function,
                                TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive, bool async,
                                KLN4CompilerTask* task, VisibleFunctionReply reply);
    // Compiles the function into a dynamic library and attaches it as the function's vendor-private
    // object. On any failure the function keeps its previous object; the error goes to the completion
    // (asynchronous form) or into `error`.
    void createDynamicLibraryForFunction(const KLNFunctionDescriptor* descriptor, KLNFunction* function,
                                         TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive,
                                         Ref<KLNError>* error, KLN4CompilerTask* task,
                                         VisibleFunctionCompletion completion);
    // Compiles an intersection function into its variant sets, synchronously. The result is the error
    // (null on success), also stored into `error` and passed to `completion` when given.
    Ref<KLNError> createIntersectionFnSet(KLNFunctionDescriptor* descriptor, KLNFunction* function,
                                          TarnSorrelFamilyDevice* device, KLNBinaryArchive* destinationArchive,
                                          Ref<KLNError>* error, KLN4CompilerTask* task,
                                          VisibleFunctionCompletion completion);

    // ---- Compute, vertex and tessellation object stages (compiler/user_compute_stage.cpp,
    // compiler/user_vertex_stage.cpp). Each completion runs exactly once: before the call returns on the
    // caller's thread when synchronous, else on the global concurrent queue. Variants stay owned by their
    // program; statistics are null when nothing was compiled.
    using ComputeVariantCompletion = std::function<void(HAL300::ComputeProgramVariant*, ReflectionKey,
                                                        KLNMutableDictionary*, uint64_t, const std::optional<std::string>&)>;
    using VertexVariantCompletion = std::function<void(HAL300::VertexProgramVariant*, ReflectionKey,
                                                       KLNMutableDictionary*, uint64_t, const std::optional<std::string>&)>;
    using VertexAnalysisCompletion =
        std::function<void(const VertexProgramVaryings*, uint64_t, const std::optional<std::string>&)>;
    using TessellationObjectCompletion =
        std::function<void(HAL300::ObjectProgramVariant*, ReflectionKey, uint64_t, const std::optional<std::string>&)>;

    // The key of a compute function as the compute stage derives it.
    static ComputeProgramKey computeProgramKey(const KLNComputePipelineDescriptor& descriptor,
                                               const TarnSorrelFamilyDevice& device, uint64_t options,
                                               const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                                               const KLNData* frameworkData);
    // The compute function's program (its holder made on the serial queue on first use).
    HAL300::ComputeProgram* computeProgramForFunction(KLNFunction* function);
    void createComputeProgramVariant(const KLNComputePipelineDescriptor& descriptor, TarnSorrelFamilyDevice* device,
                                     uint64_t options, KLNBinaryArchive* destinationArchive,
                                     const ArchiveLookupInfo* archiveLookupInfo,
                                     const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                                     HAL300::ComputeProgram* program, KLNData* frameworkData, bool async,
                                     KLN4CompilerTask* compilerTask, ComputeVariantCompletion completion);
    // The classic archive's add: compiles into `archive`; false (with `*error`) when no variant results.
    bool addComputePipelineFunctionsToArchive(const KLNComputePipelineDescriptor& descriptor,
                                              TarnSorrelFamilyDevice* device, uint64_t options,
                                              KLNBinaryArchive* archive, Ref<KLNError>* error);

    // The key of the vertex stage: specialised for the fragment variant's varyings, the device flags and
    // the options.
    static VertexProgramKey vertexProgramKey(const KLNRenderPipelineDescriptor& descriptor,
                                             const TarnSorrelFamilyDevice& device, uint64_t options,
                                             const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                                             const HAL300::FragmentProgramVariant* fragmentVariant,
                                             const KLNData* frameworkData);
    void createVertexProgramVariant(const KLNRenderPipelineDescriptor& descriptor, TarnSorrelFamilyDevice* device,
                                    uint64_t options, KLNBinaryArchive* destinationArchive,
                                    const ArchiveLookupInfo* archiveLookupInfo,
                                    const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                                    HAL300::VertexProgram* program, const HAL300::FragmentProgramVariant* fragmentVariant,
                                    KLNData* frameworkData, KLNData* archiverId, bool async,
                                    KLN4CompilerTask* compilerTask, VertexVariantCompletion completion);
    // The flat-varying analysis of the vertex function: its output varyings.
    void createVertexProgramAnalysis(const KLNRenderPipelineDescriptor& descriptor, TarnSorrelFamilyDevice* device,
                                     uint64_t options, HAL300::VertexProgram* program, KLNData* frameworkData,
                                     bool async, VertexAnalysisCompletion completion);
    // The driver's tessellation object program in front of a mesh-form post-tessellation vertex stage;
    // `flag` is the vertex variant's tessellation mode value being 1. Always synchronous.
    template <class Descriptor>
    void createTessellationObjectProgramVariant(const Descriptor& descriptor, TarnSorrelFamilyDevice* device,
                                                uint64_t options, bool flag, TessellationObjectCompletion completion);

    // Sends a stage's request: through the linked-intersection road when the linked functions hold
    // intersection functions (and the device does not emulate ray tracing), else as an archive lookup
    // when the request data asks for one (function identity: the key's digest and the script's vertex
    // format), else as a compile.
    template <class Key>
    void dispatchStageRequest(const Key& key, KLNCompileFunctionRequestData* request,
                              const DriverRequestDataImpl& driverRequest, const KLNLinkedFunctions* linkedFunctions,
                              bool requiresRaytracingEmulation, TarnSorrelFamilyDevice* device,
                              FunctionCompletion completion)
    {
        if (!requiresRaytracingEmulation && hasKirLinkedIntersectionFunction(linkedFunctions)) {
            if (kirLinkedIntersectionCompile) {
                kirLinkedIntersectionCompile(key, request, driverRequest, std::move(completion));
                return;
            }
            // The intersection sets are built from the same reply array, for this device.
            DriverRequestDataImpl linked = driverRequest;
            linked.linkedFunctions = Ref<KLNLinkedFunctions>(const_cast<KLNLinkedFunctions*>(linkedFunctions));
            linked.intersectionContext.device = device;
            compileFunctionWithKirLinkedIntersectionFunction_Impl(key, request, std::move(linked), std::move(completion));
            return;
        }
        if (driverRequest.lookupOnly) {
            lookupFunction<TKCDeserializedReply>(
                driverRequest, RequestFunctionIdentity(key, *request),
                LookupCompletion<TKCDeserializedReply>(
                    [&completion](TKCDeserializedReply& reply, const CompileFunctionReplyMetadata& m) {
                        DriverReplyDataImpl none;
                        completion(reply, m, none);
                    }));
            return;
        }
        compileFunction_Impl(key, request, driverRequest, std::move(completion));
    }

    // The device's tessellation object variants (at most two), kept for the factory's life.
    HAL300::TessellationObjectProgram tessellationObjectProgram;
    // Replaces the compile of stages with linked intersection functions in intermediate form when set
    // (tests); unset, they compile together with their intersection functions into one reply array.
    std::function<void(const ProgramKeyBase&, KLNCompileFunctionRequestData*, const DriverRequestDataImpl&,
                       FunctionCompletion)>
        kirLinkedIntersectionCompile;
    // ---- end of the compute, vertex and tessellation object stages
    // ---- Compute pipelines (compiler/user_compute_pipeline.cpp)
    // (pipeline or null, reflection or null, error or null); the arguments are borrowed for the call.
    using ComputePipelineCompletion =
        std::function<void(TarnSorrelFamilyComputePipeline*, KLNComputePipelineReflection*, KLNError*)>;
    // The road behind the device's compute pipeline forms. Without a completion: the new pipeline (owned
    // by the caller) or null with `*error` set. With one: null, and the completion gets the outcome once.
    Ref<TarnSorrelFamilyComputePipeline> createComputePipeline_impl(
        const KLNComputePipelineDescriptor* descriptor, TarnSorrelFamilyDevice* device,
        KLNBinaryArchive* destinationArchive, uint64_t options, Ref<KLNComputePipelineReflection>* reflection,
        Ref<KLNError>* error, const ArchiveLookupInfo* archiveLookupInfo, KLN4CompilerTask* compilerTask,
        ComputePipelineCompletion completion);
    // The ray payload record of every indirect compute pipeline of the device, merged under its lock.
    void mergeIndirectComputeRayPayload(const RayPayloadSizeAlignImpl& payload);
    RayPayloadSizeAlignImpl indirectComputeRayPayload() const;
    // Guards indirectComputeRayPayloadRecord.
    mutable SysUnfairLock indirectComputeRayPayloadLock;
    RayPayloadSizeAlignImpl indirectComputeRayPayloadRecord;
    // ---- end of compute pipelines

    // ---- Fragment, mesh and object stages (compiler/user_fragment_stage.cpp,
    // compiler/user_mesh_object_stage.cpp). Completions as above; the fragment and mesh completions also
    // get the entry's archiver identifier.
    using FragmentVariantCompletion =
        std::function<void(HAL300::FragmentProgramVariant*, ReflectionKey, KLNMutableDictionary*, uint64_t,
                           const std::optional<std::string>&, KLNData*)>;
    // The fragment function's program (its holder made on the serial queue on first use).
    HAL300::FragmentProgram* fragmentProgramForFunction(KLNFunction* function);
    // The fragment variant of a render or mesh render pipeline, compiled for the producer stage's
    // varyings (none when null).
    template <class Descriptor>
    void createFragmentProgramVariant(const Descriptor& descriptor, TarnSorrelFamilyDevice* device, uint64_t options,
                                      KLNBinaryArchive* destinationArchive, const ArchiveLookupInfo* archiveLookupInfo,
                                      const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                                      HAL300::FragmentProgram* program, const VertexProgramVaryings* varyings,
                                      KLNData* frameworkData, bool async, KLN4CompilerTask* compilerTask,
                                      FragmentVariantCompletion completion);
    // (variant or null, reflection key, error, message).
    using ObjectVariantCompletion =
        std::function<void(HAL300::ObjectProgramVariant*, ReflectionKey, uint64_t, const std::optional<std::string>&)>;
    // The object function's program (its holder made on the serial queue on first use).
    HAL300::ObjectProgram* objectProgramForFunction(KLNFunction* function);
    // The object stage in front of a mesh stage with the two given needs: the user's object function
    // compiled for the pipeline, or without one the device's passthrough object program (always
    // synchronous, at most four variants).
    template <class Descriptor>
    void createUserOrPassthroughObjectProgramVariant(const Descriptor& descriptor, TarnSorrelFamilyDevice* device,
                                                     uint64_t options, KLNBinaryArchive* destinationArchive,
                                                     const ArchiveLookupInfo* archiveLookupInfo, KLNData* archiverId,
                                                     const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                                                     KLNFunction* objectFunction, KLNData* frameworkData,
                                                     bool meshNeedsTGCounts, bool meshNeedsOSGridPosition, bool async,
                                                     KLN4CompilerTask* compilerTask, ObjectVariantCompletion completion);
    using MeshAnalysisCompletion =
        std::function<void(const VertexProgramVaryings*, uint64_t, const std::optional<std::string>&)>;
    using MeshVariantCompletion =
        std::function<void(HAL300::MeshProgramVariant*, ReflectionKey, KLNMutableDictionary*, uint64_t,
                           const std::optional<std::string>&, KLNData*)>;
    // The mesh function's program (its holder made on the serial queue on first use); analysis and real
    // variants share it.
    HAL300::MeshProgram* meshProgramForFunction(KLNFunction* function);
    // The analysis pass of the mesh function: its output varyings, for the fragment key.
    template <class Descriptor>
    void createMeshProgramAnalysis(const Descriptor& descriptor, TarnSorrelFamilyDevice* device, uint64_t options,
                                   HAL300::MeshProgram* program, KLNData* frameworkData, bool async,
                                   MeshAnalysisCompletion completion);
    // The mesh variant, compiled for what the fragment variant (may be null) reads.
    template <class Descriptor>
    void createMeshProgramVariant(const Descriptor& descriptor, TarnSorrelFamilyDevice* device, uint64_t options,
                                  KLNBinaryArchive* destinationArchive, const ArchiveLookupInfo* archiveLookupInfo,
                                  KLNData* archiverId, const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries,
                                  HAL300::MeshProgram* program, const HAL300::FragmentProgramVariant* fragmentVariant,
                                  KLNData* frameworkData, bool async, KLN4CompilerTask* compilerTask,
                                  MeshVariantCompletion completion);
    // The device's passthrough object variants, kept for the factory's life.
    HAL300::PassthroughObjectProgram passthroughObjectProgram;
    // ---- end of the fragment, mesh and object stages

    // ---- Render pipelines (compiler/user_render_pipeline.cpp, compiler/user_render_pipeline_construct.cpp)
    // The summary of a render descriptor every step of render pipeline creation reads: the stage
    // functions, their program holders' programs, the serialised stage descriptions and the stages'
    // dynamic libraries. Functions and programs are borrowed; descriptions and library lists are owned.
    struct RenderPipelineDescriptorInfo {
        KLNFunction* fragmentFunction = nullptr;
        KLNFunction* vertexFunction = nullptr;
        KLNFunction* meshFunction = nullptr;
        KLNFunction* objectFunction = nullptr;
        HAL300::FragmentProgram* fragmentProgram = nullptr;
        HAL300::VertexProgram* vertexProgram = nullptr;
        HAL300::MeshProgram* meshProgram = nullptr;
        HAL300::ObjectProgram* objectProgram = nullptr;
        Ref<KLNData> serializedFragmentData;
        Ref<KLNData> serializedVertexData;
        Ref<KLNData> serializedMeshData;
        Ref<KLNData> serializedObjectData;
        std::unique_ptr<std::vector<Ref<KLNDynamicLibrary>>> fragmentLibraries;
        std::unique_ptr<std::vector<Ref<KLNDynamicLibrary>>> vertexLibraries;
        std::unique_ptr<std::vector<Ref<KLNDynamicLibrary>>> meshLibraries;
        std::unique_ptr<std::vector<Ref<KLNDynamicLibrary>>> objectLibraries;
        ~RenderPipelineDescriptorInfo();
    };
    // Fills the summary; false (with `*error` as the framework or the library load set it, possibly
    // none) when a description or a library list cannot be made.
    template <class Descriptor>
    bool populateRenderPipelineDescriptorInfo(RenderPipelineDescriptorInfo& info, const Descriptor& descriptor,
                                              uint64_t options, TarnSorrelFamilyDevice* device, Ref<KLNError>* error);
    // The vertex function's program (its holder made on the serial queue on first use).
    HAL300::VertexProgram* vertexProgramForFunction(KLNFunction* function);

    // (pipeline or null, reflection or null, error or null).
    using RenderPipelineCompletion = std::function<void(KLNObject*, KLNObject*, KLNError*)>;
    // Creates a render pipeline from a classic or mesh descriptor. Without a completion the call is
    // synchronous: the result is the new pipeline (or null with `*error`); with one the result is null and
    // the completion gets the outcome once, possibly on another thread.
    template <class Descriptor>
    Ref<KLNObject> createRenderPipeline_impl(const Descriptor* descriptor, TarnSorrelFamilyDevice* device,
                                             KLNBinaryArchive* archive, uint64_t options, Ref<KLNObject>* reflection,
                                             Ref<KLNError>* error, const ArchiveLookupInfo* archiveLookupInfo,
                                             KLN4CompilerTask* compilerTask, RenderPipelineCompletion completion);

    // The archive road of the same steps: every stage compiles synchronously into `archive` and nothing is
    // constructed. False (with `*error`) when validation, the summary or a stage failed.
    template <class Descriptor>
    bool addRenderPipelineFunctionsToArchive(const Descriptor* descriptor, TarnSorrelFamilyDevice* device,
                                             uint64_t options, KLNBinaryArchive* archive, Ref<KLNError>* error);
    // Both: validation, summary, stage order and geometry chains; construction unless `archiveRoad`.
    template <class Descriptor>
    Ref<KLNObject> runRenderRoad(const Descriptor* descriptor, TarnSorrelFamilyDevice* device, KLNBinaryArchive* archive,
                                 uint64_t options, Ref<KLNObject>* reflection, Ref<KLNError>* error,
                                 const ArchiveLookupInfo* archiveLookupInfo, KLN4CompilerTask* compilerTask,
                                 RenderPipelineCompletion completion, bool archiveRoad);

    // The reflection flag word of a render pipeline from its fragment variant and its vertex variant (the
    // mesh variant for a mesh pipeline); either may be null.
    static uint64_t getRenderPipelineFlags(const ProgramVariant* fragmentVariant, const ProgramVariant* vertexVariant);
    // One entry per present stage: the variant's performance statistics with its buffer prefetch list,
    // plus the stage's compile statistics when `compileStatistics` has them.
    Ref<KLNMutableDictionary> getRenderPipelinePerformanceStatistics(const ProgramVariant* fragmentVariant,
                                                                     const ProgramVariant* vertexVariant,
                                                                     const KLNMutableDictionary* compileStatistics) const;
    // The prefetch list of a variant's buffer bind points ("unused", "promoted", "not promoted"), from 0 to
    // the highest bind point it uses. Compute and tile pipelines list theirs the same way.
    static KLNStringList bufferPrefetchList(const ProgramVariant& variant);
    // Hands `count` descriptor pairs and their identifiers to the reflection object (render or compute);
    // nothing when either array is null. The second form takes a variant's sampler records in order.
    template <class Reflection>
    static void setConstantSamplerIdentifiersOnReflection(const std::array<uint64_t, 2>* descriptors,
                                                          const uint64_t* identifiers, size_t count,
                                                          Reflection* reflection);
    template <class Reflection>
    static void setConstantSamplersOnReflection(const std::vector<ConstantSamplerRecord>& samplers,
                                                Reflection* reflection);

    // The largest ray payloads of the device's pipelines usable from indirect command buffers (query and
    // fragment stages), merged under `rayPayloadLock`.
    void mergeRayPayloads(const RayPayloadSizeAlignImpl& rqp, const RayPayloadSizeAlignImpl& frg);
    // Copies of both records, taken under the lock (query stages first).
    std::pair<RayPayloadSizeAlignImpl, RayPayloadSizeAlignImpl> indirectRenderRayPayloads() const;
    mutable SysUnfairLock rayPayloadLock;
    RayPayloadSizeAlignImpl maxRqpRayPayloadSizeAlign;
    RayPayloadSizeAlignImpl maxFrgRayPayloadSizeAlign;
    // ---- end of render pipelines
};

}  // namespace Tarn
