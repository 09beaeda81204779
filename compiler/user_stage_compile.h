// The one compile road of every user stage (compute, vertex, fragment, mesh, object, tile), written once
// over a traits struct per stage: check the function, program and device; derive the key; the
// reflection bookkeeping; the entry (archive candidate or cache slot, with a reflection-only request for
// an existing one); for a new entry the start event, the request with its common data, linked functions
// and the stage's extras, the driver request data and the send; the reply handler (statistics and end
// event, reply checks, signalPending, profile control, binding remap, the variant, the checks after it,
// the usage telemetry and the store); then the finishing step and the stage's completion.
//
// A traits struct names the stage's program, variant and key types and its constants as static members,
// and its steps as static or member functions; an instance carries what one request adds to the road
// (a fragment variant, the producer's varyings, an archiver identifier, the object stage's two needs).
// The bodies of the stage steps stand in the stage's source file, which is the only one that runs the
// road for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/user_common_shader_factory.h"
#include "compiler/user_stage_variant.h"
#include "compiler/user_tile_shader_factory.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_usage_telemetry.h"
#include "platform/gantry/stage_trace.h"
#include "platform/kiln/profile_control.h"

class KLNComputePipelineDescriptor;
class KLNRenderPipelineDescriptor;
class KLNTileRenderPipelineDescriptor;

namespace Tarn {

// What every stage's create call hands to the road besides its descriptor and completion. Everything is
// borrowed for the call; the reply handler keeps what it needs.
template <class Program>
struct UserStageRequest {
    Ref<KLNFunction> function;
    Program* program = nullptr;
    TarnSorrelFamilyDevice* device = nullptr;
    uint64_t options = 0;
    KLNBinaryArchive* destinationArchive = nullptr;
    const UserShaderFactory::ArchiveLookupInfo* lookupInfo = nullptr;
    const std::vector<Ref<KLNDynamicLibrary>>* dynamicLibraries = nullptr;
    KLNData* frameworkData = nullptr;
    bool async = false;
    KLN4CompilerTask* compilerTask = nullptr;
    // Passed through to the compile request (vertex, mesh and object stages; none for the others).
    KLNData* archiverId = nullptr;
};

// What the reply handler keeps of the descriptor and the function, which may be gone by then.
struct StageReplyInputs {
    bool supportIndirectCommandBuffers = false;
    bool customBorderColor = false;
    // The mutable buffers the binding remap gets.
    uint64_t mutableBuffers = 0;
    std::string label, functionName;
    Ref<KLNProfileControl> profileControl;
};

// What a stage's variant builder reads once the reply passed its checks.
template <class Traits>
struct StageVariantBuild {
    TarnSorrelFamilyDevice& device;
    const TKCDeserializedReply& reply;
    const StageReplyInputs& in;
    const typename Traits::ReplyExtras& extras;
    const typename Traits::Key& key;
    typename Traits::Program& program;
    USCProfileControlGen1* profile;
    StageOutcome& outcome;
    const StageReplyContext& context;
    UsageTelemetry* telemetry;

    // The binding remap of a user stage: not a driver program, the stage's custom-border-colour flag and
    // argument layouts, the primary metadata.
    ProgramBindingRemap remap(uint32_t programType = Traits::kRemapProgramType) const
    {
        return ProgramBindingRemap(reply, programType, false, in.customBorderColor, &program.argument_layouts,
                                   false, Traits::kRemapStyle);
    }
};

// What a stage's completion gets besides the variant and the reflection key: (statistics, error, message),
// the same and the entry's archiver identifier, or (error, message).
enum class StageCompletionForm : uint8_t { WithStatistics, WithArchiverId, WithoutStatistics };

// The steps most stages take alike; a stage's traits hide the ones it takes otherwise.
struct UserStageTraits {
    using Factory = UserCommonShaderFactory;
    // Nothing of the request reaches the reply handler beyond the common inputs.
    struct ReplyExtras {};

    static constexpr ProgramBindingRemap::RemapStyle kRemapStyle = ProgramBindingRemap::RemapStyle::Plain;
    // The start event carries the asynchronous flag.
    static constexpr bool kStartTraceCarriesAsync = true;
    // A reply with a second metadata section fails before the variant is built.
    static constexpr bool kSecondMetadataFails = true;
    // The builder makes the stack, execute-indirect and telemetry checks itself (`makeAcceptedVariant`).
    static constexpr bool kAcceptsOwnVariant = false;
    // The execute-indirect state is checked before the stack.
    static constexpr bool kStateBeforeStack = false;
    static constexpr StageCompletionForm kCompletionForm = StageCompletionForm::WithStatistics;

    template <class Descriptor>
    static Ref<KLNData> frameworkData(const Descriptor&, KLNData* given)
    {
        return Ref<KLNData>(given);
    }
    template <class Descriptor>
    static bool archiveOnly(const Descriptor& d, uint64_t options, bool archiveLookup)
    {
        return isArchiveOnlyRequest(d, options, archiveLookup);
    }
    template <class Descriptor>
    static KLNPipelineCache* pipelineCache(const Descriptor& d)
    {
        return stagePipelineCache(d);
    }
    // The request's fields after the first ones: archives, options, time-out, script and private options.
    template <class Descriptor>
    static void commonRequestData(const UserShaderFactory& factory, KLNCompileFunctionRequestData* request,
                                  const Descriptor& d, uint64_t options)
    {
        factory.initializeCommonRequestData(request, d, options, options | 3);
    }
    template <class Descriptor>
    void requestExtras(KLNCompileFunctionRequestData*, const Descriptor&) const
    {
    }
    ReplyExtras replyExtras() const { return {}; }
    template <class Descriptor>
    static bool customBorderColor(const Descriptor& d)
    {
        return d.needsCustomBorderColorSamplers();
    }
    template <class Descriptor>
    static std::string label(const Descriptor& d, const KLNFunction&)
    {
        return d.label();
    }
    template <class Key>
    static bool supportIndirectCommandBuffers(const Key& key)
    {
        return key.getSupportIndirectCommandBuffers();
    }
    template <class Key>
    static uint64_t remapMutableBuffers(const Key& key)
    {
        return key.cs.mutableBuffers;
    }
    template <class Key>
    static void send(UserCommonShaderFactory& factory, const Key& key, KLNCompileFunctionRequestData* request,
                     UserShaderFactory::DriverRequestDataImpl driverRequest, const KLNLinkedFunctions* linked,
                     TarnSorrelFamilyDevice* device, UserShaderFactory::FunctionCompletion handler)
    {
        factory.dispatchStageRequest(key, request, driverRequest, linked, device->requiresRaytracingEmulation(), device,
                                     std::move(handler));
    }
};

struct ComputeStageTraits : UserStageTraits {
    using Program = HAL300::ComputeProgram;
    using Variant = HAL300::ComputeProgramVariant;
    using Key = ComputeProgramKey;
    static constexpr UserStage kStage = UserStage::Compute;
    static constexpr uint32_t kTraceCompileStart = kGantryTraceComputeCompileStart;
    static constexpr uint32_t kTraceCompileEnd = kGantryTraceComputeCompileEnd;
    static constexpr KLNFunctionType kFunctionType = KLNFunctionTypeKernel;
    static constexpr uint32_t kRemapProgramType = 3;
    static constexpr bool kExecuteIndirectForCompute = true;
    static constexpr bool kStateBeforeStack = true;

    Key key(const KLNComputePipelineDescriptor& d, const TarnSorrelFamilyDevice& device, uint64_t options,
            const std::vector<Ref<KLNDynamicLibrary>>& libraries, const KLNData* frameworkData) const;
    static const KLNLinkedFunctions* linkedFunctions(const KLNComputePipelineDescriptor& d);
    static bool supportIndirectCommandBuffers(const Key& key) { return key.supportIndirectCommandBuffers; }
    // The compute remap takes no mutable buffers.
    static uint64_t remapMutableBuffers(const Key&) { return 0; }
    static std::unique_ptr<Variant> makeVariant(const StageVariantBuild<ComputeStageTraits>& b);
    static void recordUsage(UsageTelemetry& telemetry, const Variant& v);
};

struct VertexStageTraits : UserStageTraits {
    using Program = HAL300::VertexProgram;
    using Variant = HAL300::VertexProgramVariant;
    using Key = VertexProgramKey;
    using ReplyExtras = FragmentPrimitiveIdReading;
    static constexpr UserStage kStage = UserStage::Vertex;
    static constexpr uint32_t kTraceCompileStart = kGantryTraceVertexCompileStart;
    static constexpr uint32_t kTraceCompileEnd = kGantryTraceVertexCompileEnd;
    static constexpr KLNFunctionType kFunctionType = KLNFunctionTypeVertex;
    static constexpr uint32_t kRemapProgramType = 1;
    // The mesh form of a post-tessellation vertex function is remapped as a mesh stage.
    static constexpr uint32_t kMeshFormRemapProgramType = 8;
    static constexpr bool kExecuteIndirectForCompute = false;
    static constexpr bool kAcceptsOwnVariant = true;

    const HAL300::FragmentProgramVariant* fragmentVariant = nullptr;

    Key key(const KLNRenderPipelineDescriptor& d, const TarnSorrelFamilyDevice& device, uint64_t options,
            const std::vector<Ref<KLNDynamicLibrary>>& libraries, const KLNData* frameworkData) const;
    static const KLNLinkedFunctions* linkedFunctions(const KLNRenderPipelineDescriptor& d);
    ReplyExtras replyExtras() const { return fragmentPrimitiveIdReading(fragmentVariant); }
    // The plain variant, or the vertex shell of a mesh-form reply around its accepted mesh variant.
    static std::unique_ptr<Variant> makeAcceptedVariant(const StageVariantBuild<VertexStageTraits>& b);
};

struct FragmentStageTraits : UserStageTraits {
    using Program = HAL300::FragmentProgram;
    using Variant = HAL300::FragmentProgramVariant;
    using Key = FragmentProgramKey;
    static constexpr UserStage kStage = UserStage::Fragment;
    static constexpr uint32_t kTraceCompileStart = kGantryTraceFragmentCompileStart;
    static constexpr uint32_t kTraceCompileEnd = kGantryTraceFragmentCompileEnd;
    static constexpr KLNFunctionType kFunctionType = KLNFunctionTypeFragment;
    static constexpr uint32_t kRemapProgramType = 2;
    static constexpr bool kExecuteIndirectForCompute = false;
    // The start event carries 1 and 0, whatever the asynchronous flag.
    static constexpr bool kStartTraceCarriesAsync = false;
    // Fragment replies are not checked for a second metadata section.
    static constexpr bool kSecondMetadataFails = false;

    const VertexProgramVaryings* varyings = nullptr;

    template <class Descriptor>
    Key key(const Descriptor& d, const TarnSorrelFamilyDevice& device, uint64_t options,
            const std::vector<Ref<KLNDynamicLibrary>>& libraries, const KLNData* frameworkData) const;
    template <class Descriptor>
    static const KLNLinkedFunctions* linkedFunctions(const Descriptor& d)
    {
        return d.fragmentLinkedFunctions().get();
    }
    // In OpenGL mode the request does without the KIRNT interfaces.
    template <class Descriptor>
    void requestExtras(KLNCompileFunctionRequestData* request, const Descriptor& d) const
    {
        if (d.openGLModeEnabled()) request->setUseKIRNTInterfaces(false);
    }
    static bool supportIndirectCommandBuffers(const Key& key) { return key.supportIndirectCommandBuffers; }
    static std::unique_ptr<Variant> makeVariant(const StageVariantBuild<FragmentStageTraits>& b);
    static void recordUsage(UsageTelemetry& telemetry, const Variant& v);
    static constexpr StageCompletionForm kCompletionForm = StageCompletionForm::WithArchiverId;
};

struct MeshStageTraits : UserStageTraits {
    using Program = HAL300::MeshProgram;
    using Variant = HAL300::MeshProgramVariant;
    using Key = MeshProgramKey;
    using ReplyExtras = FragmentPrimitiveIdReading;
    static constexpr UserStage kStage = UserStage::Mesh;
    static constexpr uint32_t kTraceCompileStart = kGantryTraceMeshCompileStart;
    static constexpr uint32_t kTraceCompileEnd = kGantryTraceMeshCompileEnd;
    static constexpr KLNFunctionType kFunctionType = KLNFunctionTypeMesh;
    static constexpr uint32_t kRemapProgramType = 8;
    static constexpr bool kExecuteIndirectForCompute = false;

    const HAL300::FragmentProgramVariant* fragmentVariant = nullptr;

    template <class Descriptor>
    Key key(const Descriptor& d, const TarnSorrelFamilyDevice& device, uint64_t options,
            const std::vector<Ref<KLNDynamicLibrary>>& libraries, const KLNData* frameworkData) const;
    template <class Descriptor>
    static const KLNLinkedFunctions* linkedFunctions(const Descriptor& d)
    {
        return d.meshLinkedFunctions().get();
    }
    ReplyExtras replyExtras() const { return fragmentPrimitiveIdReading(fragmentVariant); }
    static std::unique_ptr<Variant> makeVariant(const StageVariantBuild<MeshStageTraits>& b);
    static void recordUsage(UsageTelemetry& telemetry, const Variant& v);
    static constexpr StageCompletionForm kCompletionForm = StageCompletionForm::WithArchiverId;
};

struct ObjectStageTraits : UserStageTraits {
    using Program = HAL300::ObjectProgram;
    using Variant = HAL300::ObjectProgramVariant;
    using Key = ObjectProgramKey;
    static constexpr UserStage kStage = UserStage::Object;
    static constexpr uint32_t kTraceCompileStart = kGantryTraceObjectCompileStart;
    static constexpr uint32_t kTraceCompileEnd = kGantryTraceObjectCompileEnd;
    static constexpr KLNFunctionType kFunctionType = KLNFunctionTypeObject;
    static constexpr uint32_t kRemapProgramType = 7;
    static constexpr bool kExecuteIndirectForCompute = false;

    bool meshNeedsTGCounts = false;
    bool meshNeedsOSGridPosition = false;

    template <class Descriptor>
    Key key(const Descriptor& d, const TarnSorrelFamilyDevice& device, uint64_t options,
            const std::vector<Ref<KLNDynamicLibrary>>& libraries, const KLNData* frameworkData) const;
    template <class Descriptor>
    static const KLNLinkedFunctions* linkedFunctions(const Descriptor& d)
    {
        return d.objectLinkedFunctions().get();
    }
    static std::unique_ptr<Variant> makeVariant(const StageVariantBuild<ObjectStageTraits>& b);
    static void recordUsage(UsageTelemetry& telemetry, const Variant& v);
    // The object stage hands on no statistics.
    static constexpr StageCompletionForm kCompletionForm = StageCompletionForm::WithoutStatistics;
};

struct TileStageTraits : UserStageTraits {
    using Factory = UserTileShaderFactory;
    using Program = HAL300::TileProgram;
    using Variant = HAL300::TileProgramVariant;
    using Key = TileProgramKey;
    static constexpr UserStage kStage = UserStage::Tile;
    static constexpr uint32_t kTraceCompileStart = kGantryTraceTileCompileStart;
    static constexpr uint32_t kTraceCompileEnd = kGantryTraceTileCompileEnd;
    static constexpr KLNFunctionType kFunctionType = KLNFunctionTypeKernel;
    static constexpr uint32_t kRemapProgramType = 2;
    static constexpr bool kExecuteIndirectForCompute = false;
    // Tile replies are not checked for a second metadata section (nor for indirect-command-buffer use: a
    // tile variant never supports them).
    static constexpr bool kSecondMetadataFails = false;

    // The serialised tile data of the descriptor.
    static Ref<KLNData> frameworkData(const KLNTileRenderPipelineDescriptor& d, KLNData*);
    Key key(const KLNTileRenderPipelineDescriptor& d, const TarnSorrelFamilyDevice& device, uint64_t options,
            const std::vector<Ref<KLNDynamicLibrary>>& libraries, const KLNData* frameworkData) const;
    // Tile descriptors have no pipeline library.
    static bool archiveOnly(const KLNTileRenderPipelineDescriptor& d, uint64_t options, bool archiveLookup);
    static KLNPipelineCache* pipelineCache(const KLNTileRenderPipelineDescriptor&) { return nullptr; }
    // As the common request data, without a time-out.
    static void commonRequestData(const UserShaderFactory& factory, KLNCompileFunctionRequestData* request,
                                  const KLNTileRenderPipelineDescriptor& d, uint64_t options);
    static const KLNLinkedFunctions* linkedFunctions(const KLNTileRenderPipelineDescriptor& d);
    static bool supportIndirectCommandBuffers(const Key&) { return false; }
    static bool customBorderColor(const KLNTileRenderPipelineDescriptor&) { return false; }
    // Tile variants are named by their function.
    static std::string label(const KLNTileRenderPipelineDescriptor&, const KLNFunction& function);
    // Linked intersection functions compile with the stage; otherwise a compile or an archive lookup by
    // the request's script.
    static void send(UserTileShaderFactory& factory, const Key& key, KLNCompileFunctionRequestData* request,
                     UserShaderFactory::DriverRequestDataImpl driverRequest, const KLNLinkedFunctions* linked,
                     TarnSorrelFamilyDevice* device, UserShaderFactory::FunctionCompletion handler);
    static std::unique_ptr<Variant> makeVariant(const StageVariantBuild<TileStageTraits>& b);
    static void recordUsage(UsageTelemetry& telemetry, const Variant& v);
};

// Hands an entry's result to a stage's completion in the stage's form.
template <class Traits, class Completion, class Result>
void reportStage(const Completion& completion, const Result& r, const ReflectionKey& key, KLNMutableDictionary* statistics)
{
    if constexpr (Traits::kCompletionForm == StageCompletionForm::WithStatistics)
        completion(r.variant, key, statistics, r.error, r.message);
    else if constexpr (Traits::kCompletionForm == StageCompletionForm::WithArchiverId)
        completion(r.variant, key, statistics, r.error, r.message, r.pipeline_archiver_id.get());
    else
        completion(r.variant, key, r.error, r.message);
}

// The road itself. `completion` is called once, in the stage's form: before the call returns when
// synchronous, else on the global concurrent queue.
template <class Traits, class Descriptor, class Completion>
void compileUserStageVariant(typename Traits::Factory& factory, const Traits& stage, const Descriptor& d,
                             const UserStageRequest<typename Traits::Program>& r, Completion completion)
{
    using Program = typename Traits::Program;
    using Variant = typename Traits::Variant;
    using Result = typename Program::Result;
    using DriverReplyDataImpl = UserShaderFactory::DriverReplyDataImpl;
    Program* program = r.program;
    const Ref<KLNFunction>& function = r.function;
    if (!function || !program || !r.device) {
        reportStage<Traits>(completion, Result{nullptr, KLNCompilerErrorCompilationError, kInternalCompileErrorMessage, {}},
                            ReflectionKey{}, nullptr);
        return;
    }
    TarnSorrelFamilyDevice* device = r.device;
    const Ref<KLNData> frameworkData = Traits::frameworkData(d, r.frameworkData);
    const typename Traits::Key key = stage.key(d, *device, r.options, *r.dynamicLibraries, frameworkData.get());
    const StageReflection reflection = stageReflection(*program, d.gpuCompilerSPIOptions().get(), r.options);

    typename Program::Entry* entry = nullptr;
    // Filled by this request's compile, read by its report.
    auto statistics = std::make_shared<Ref<KLNMutableDictionary>>();
    if (enterStageEntry(factory.compiler->compilerObject(), *program, key, function.get(), reflection,
                        r.destinationArchive || r.lookupInfo, r.async, entry)) {
        const bool async = r.async;
        const bool archiveOnly = Traits::archiveOnly(d, r.options, r.lookupInfo != nullptr);
        stageTrace(Traits::kTraceCompileStart, factory.traceObjectId, entry, Traits::kStartTraceCarriesAsync ? async : 1, 0);

        const KLNLinkedFunctions* linked = Traits::linkedFunctions(d);
        const Ref<KLNCompileFunctionRequestData> request = newStageRequest(
            factory, function.get(), frameworkData.get(), Traits::pipelineCache(d), r.destinationArchive, async);
        stage.requestExtras(request.get(), d);
        if (r.archiverId) request->setArchiverId(Ref<KLNData>(r.archiverId));
        Traits::commonRequestData(factory, request.get(), d, r.options);
        setStageLinkedFunctions(request.get(), linked);
        UserShaderFactory::DriverRequestDataImpl driverRequest = stageDriverRequest(r.lookupInfo, Traits::kFunctionType, r.compilerTask);

        const StageReplyInputs in{Traits::supportIndirectCommandBuffers(key), Traits::customBorderColor(d),
                                  Traits::remapMutableBuffers(key), Traits::label(d, *function), function->name(),
                                  d.profileControl()};
        UsageTelemetry* telemetry = factory.compiler->telemetry();
        Traits::send(
            factory, key, request.get(), std::move(driverRequest), linked, device,
            [&factory, in, extras = stage.replyExtras(), key, program, entry, reflection, archiveOnly, async, statistics,
             telemetry, function, device = Ref<TarnSorrelFamilyDevice>(device)](
                TKCDeserializedReply& reply, const CompileFunctionReplyMetadata& m, DriverReplyDataImpl& replyData) {
                *statistics = stageReplyStatistics(factory, m, reply, in.functionName, async, Traits::kTraceCompileEnd,
                                                   entry);
                StageOutcome outcome{m.error, m.message};
                if constexpr (Traits::kSecondMetadataFails)
                    checkStageReply(reply, Traits::kStage, in.supportIndirectCommandBuffers,
                                    Traits::kExecuteIndirectForCompute, outcome);
                else
                    checkStageExecuteIndirectCompatible(reply, Traits::kStage, in.supportIndirectCommandBuffers,
                                                        Traits::kExecuteIndirectForCompute, outcome);
                if constexpr (Traits::kStage == UserStage::Fragment) checkFragmentVaryingInputs(reply, outcome);
                if constexpr (Traits::kStage == UserStage::Mesh || Traits::kStage == UserStage::Vertex)
                    checkStageMeshTables(reply, Traits::kStage, outcome);
                checkStageStateLoad(reply, Traits::kStage, in.customBorderColor, outcome);
                program->signalPending(reflection.options, m.reflection.get(), reflection.key, outcome.error);

                const StageReplyContext c{Traits::kStage, in.supportIndirectCommandBuffers, Traits::kStateBeforeStack,
                                          m,           replyData,
                                          Ref<KLNObject>(device.get())};
                std::unique_ptr<Variant> variant;
                if (!outcome.failed()) {
                    const std::unique_ptr<USCProfileControlGen1> profile =
                        makeStageProfileControl(*device, in.profileControl.get());
                    const StageVariantBuild<Traits> b{*device, reply,   in, extras, key, *program, profile.get(),
                                                      outcome, c,       telemetry};
                    if constexpr (Traits::kAcceptsOwnVariant)
                        variant = Traits::makeAcceptedVariant(b);
                    else
                        variant = Traits::makeVariant(b);
                }
                if constexpr (Traits::kAcceptsOwnVariant) {
                    storeStageResult(*program, entry, std::move(variant), outcome, m.pipelineArchiverId, archiveOnly);
                } else {
                    storeStageVariant(*program, entry, std::move(variant), outcome, c, archiveOnly,
                                      [telemetry](Variant& v, StageOutcome&) {
                                          if (telemetry) Traits::recordUsage(*telemetry, v);
                                          return true;
                                      });
                }
            });
    }

    finishStageRequest<Program>(Ref<KLNObject>(function.get()), *program, entry, key, r.async,
                                [reflection, statistics, completion = std::move(completion)](const Result& result) {
                                    reportStage<Traits>(completion, result, reflection.key, statistics->get());
                                });
}

}  // namespace Tarn
