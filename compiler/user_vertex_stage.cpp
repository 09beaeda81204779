// The vertex stage of the common shader factory: vertex variants (plain, or the shell of a mesh-form
// post-tessellation function), the flat-varying analysis, and the device's tessellation object program.
#include <memory>

#include "compiler/driver_object_stage.h"
#include "compiler/user_common_shader_factory.h"
#include "compiler/user_stage_compile.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "programs/user_program_key_factory.h"

namespace Tarn {
namespace {

using CF = _TKCCommonContextStateSorrel;
using VF = VertexProgramKey::Flags;

// Bits tested in the device's creation flags when a vertex key is built. This one is used
// inverted: the key's disable flag goes up when the bit is clear.
constexpr uint64_t kCreationNoOutOfBoundsFault = 1ull << 1;
constexpr uint64_t kCreationInvariantPosition = 1ull << 8;
constexpr uint64_t kCreationFMAFold = 1ull << 9;
// Selects bits 18, 19, 30 and 31 of the pipeline options. Only these are copied as they stand into
// the key.
constexpr uint64_t kVertexNonReflectionOptions = 0xC00C0000;
constexpr const char* kTessellationObjectName = "ms_tessellation_object";

// Turns a missing data object into an empty span, so callers need no null check. The span owns
// nothing, so the data must outlive its use.
std::span<const uint8_t> bytesOf(const KLNData* data)
{
    return data ? data->span() : std::span<const uint8_t>{};
}

// The tessellation mode goes to both the shell and the mesh variant it wraps, so the two agree.
// The other three fields go to the shell alone.
template <class Variant>
void takePostTessellationRecord(Variant& variant, const PostTessellationRecord& r)
{
    variant.tessellationMode = r.tessellationMode;
    variant.postTessellationSecond = r.second;
    variant.postTessellationKind = r.kind;
    variant.postTessellationFlag = r.flag;
    // The wrapped mesh variant of a mesh-form shell is the post-tessellation stage pipelines bind.
    if (variant.meshVariant) {
        variant.meshVariant->properties.postTessellation = true;
        variant.meshVariant->properties.tessellationMode = r.tessellationMode;
    }
}

// Either word being nonzero is enough: {0, 4} gives the flag, {0, 0} gives 0, which changes
// nothing when ORed into a usage value. Taking the base type lets the vertex and mesh paths share
// it.
uint64_t bindingMaskUsage(const ProgramVariant& variant)
{
    return variant.telemetryBindingMask[0] || variant.telemetryBindingMask[1] ? kUsageRayTracingResources : 0;
}

}  // namespace

VertexProgramKey UserCommonShaderFactory::vertexProgramKey(const KLNRenderPipelineDescriptor& d,
                                                           const TarnSorrelFamilyDevice& device, uint64_t options,
                                                           const std::vector<Ref<KLNDynamicLibrary>>& libraries,
                                                           const HAL300::FragmentProgramVariant* fragmentVariant,
                                                           const KLNData* frameworkData)
{
    // Without a fragment variant the key is built from default varyings and no primitive id, so it
    // depends on no particular fragment stage.
    const FragmentProgramVaryings fv = fragmentVariant ? fragmentVariant->varyings : FragmentProgramVaryings{};
    const bool hasPrimId = fragmentVariant && fragmentVariant->usesPrimitiveId;
    // This must come before the flag settings below, which write into the key it returns.
    VertexProgramKey key =
        UserProgramKeyFactory::CreateVertexProgramKey(d, bytesOf(frameworkData), fv, hasPrimId, libraries, false);
    const uint64_t creation = device.deviceCreationFlags();
    _TKCCommonContextStateSorrel& common = key.cs.common;
    common.set(CF::debugInfoEnabled, device.shaderDebugInfoCaching());
    // Creation flags of 0 set this to 1; flags of 2 (bit 1) set it to 0.
    common.set(CF::disableSoftFaultOptimization, !(creation & kCreationNoOutOfBoundsFault));
    common.set(CF::forceSoftwareEmulatedRaytracing, 0);
    common.set(CF::disableGIN1087SWWA, 0);
    common.set(CF::disableGIN1122SWWA, 0);
    common.set(CF::genTelemetryStatistics, 0);
    common.set(CF::genCompilerStatistics, (options & kOptionCompilerStatistics) != 0);
    common.set(CF::debugInstrumentationEnabled, (options & kOptionDebugInstrumentation) != 0);
    VF& flags = key.cs.flags;
    // Creation flags of 0x300 turn on both this flag (0x100) and the FMA fold below (0x200).
    flags.set(VF::positionInvariance, (creation & kCreationInvariantPosition) != 0);
    flags.set(VF::enableFMAFold, (creation & kCreationFMAFold) != 0);
    flags.set(VF::enableFlushNANVaryings, 0);
    flags.set(VF::disableTemporalSplits, 0);
    flags.set(VF::disableRIARTU, 0);
    flags.set(VF::disableRIARTT, 0);
    flags.set(VF::debugTraceBufferEnabled, (options & kOptionDebugTraceBuffer) != 0);
    // Options of 0x800C0001 leave 0x800C0000 here. Requests that differ only in option bits
    // outside this mask and the three tests above get equal keys, and so can share a variant.
    key.non_reflection_pipeline_options = options & kVertexNonReflectionOptions;
    return key;
}

VertexProgramKey VertexStageTraits::key(const KLNRenderPipelineDescriptor& d, const TarnSorrelFamilyDevice& device,
                                        uint64_t options, const std::vector<Ref<KLNDynamicLibrary>>& libraries,
                                        const KLNData* frameworkData) const
{
    return UserCommonShaderFactory::vertexProgramKey(d, device, options, libraries, fragmentVariant, frameworkData);
}

// Hands out a raw pointer from the descriptor's reference; ownership does not pass to the caller.
const KLNLinkedFunctions* VertexStageTraits::linkedFunctions(const KLNRenderPipelineDescriptor& d)
{
    return d.vertexLinkedFunctions().get();
}

// Turns a compiled reply into the variant to store. A plain reply becomes the variant directly; a
// mesh-form reply first becomes a mesh variant, which must be accepted before a vertex shell is
// wrapped around it. When a reply does not fit or its mesh is refused, the result is null and the
// reason is in the outcome.
std::unique_ptr<HAL300::VertexProgramVariant> VertexStageTraits::makeAcceptedVariant(
    const StageVariantBuild<VertexStageTraits>& b)
{
    Device& core = *b.device._impl;
    const VsStateConfigGen3 config = stageVertexConfig(b.reply, b.extras);
    const PostTessellationRecord record = replyPostTessellationRecord(b.reply);
    const bool icb = b.in.supportIndirectCommandBuffers;
    UsageTelemetry* telemetry = b.telemetry;
    std::unique_ptr<Variant> variant;
    if (!replyIsMeshForm(b.reply)) {
        // A reply whose special bindings name execute-indirect words past their list makes no variant.
        if (!Variant::replyFits(b.reply, icb)) {
            // Checked before construction, so the variant's constructor never sees such a reply.
            b.outcome.fail(UserStage::Vertex, StageCheck::InternalError, true);
            return nullptr;
        }
        variant = std::make_unique<Variant>(core, b.reply, b.in.label, b.remap(), &b.program.argument_layouts, config,
                                            icb, b.profile, false);
        acceptStageVariant(variant, b.outcome, b.context, [&](Variant& v, StageOutcome& o) {
            // Kind 1 cannot be combined with indirect command buffers. The failure is recorded
            // against the post-tessellation stage, not the plain vertex stage, and returning false
            // refuses the variant.
            if (icb && v.postTessellationKind == 1) {
                o.fail(UserStage::PostTessellationVertex, StageCheck::IndirectCommandBuffers);
                return false;
            }
            // Comes after the refusal above, so a refused variant reports no usage. Telemetry is
            // optional and may be null.
            if (telemetry) telemetry->set(0, kUsageVertexVariant | bindingMaskUsage(v));
            return true;
        });
        return variant;
    }
    auto mesh = std::make_unique<HAL300::MeshProgramVariant>(core, b.reply, b.in.label, b.remap(kMeshFormRemapProgramType),
                                                             &b.program.argument_layouts, config, icb, b.profile);
    // Works on a copy, so the wrapped variant is checked as a mesh stage while the build's own
    // context keeps its stage.
    StageReplyContext meshContext = b.context;
    meshContext.stage = UserStage::Mesh;
    // The mesh shares the vertex build's outcome, so its failure surfaces as the failure of this
    // request. The callback itself refuses nothing; it only records usage.
    if (acceptStageVariant(mesh, b.outcome, meshContext, [&](HAL300::MeshProgramVariant& v, StageOutcome&) {
            if (telemetry)
                telemetry->set(0, kUsageMeshFormVertexVariant | bindingMaskUsage(v) |
                                      (v.telemetryFlag ? kUsageVariantTelemetry : 0));
            return true;
        })) {
        // The shell takes ownership of the mesh, and `mesh` is empty from here on.
        variant = std::make_unique<Variant>(core, b.reply, ProgramBindingRemap(b.reply, 0, true), std::move(mesh));
        variant->retainedDevice = Ref<KLNObject>(&b.device);
        // Without a record the shell is a post-tessellation function of kind 2.
        takePostTessellationRecord(*variant, record.present ? record : PostTessellationRecord{true, 0, 0, 2, false});
    }
    return variant;
}

void UserCommonShaderFactory::createVertexProgramVariant(
    const KLNRenderPipelineDescriptor& d, TarnSorrelFamilyDevice* device, uint64_t options,
    KLNBinaryArchive* destinationArchive, const ArchiveLookupInfo* lookupInfo,
    const std::vector<Ref<KLNDynamicLibrary>>& dynamicLibraries, HAL300::VertexProgram* program,
    const HAL300::FragmentProgramVariant* fragmentVariant, KLNData* frameworkData, KLNData* archiverId, bool async,
    KLN4CompilerTask* compilerTask, VertexVariantCompletion completion)
{
    // The traits carry the fragment variant because the key depends on its varyings and primitive
    // id use, and the generic request has no place for it.
    compileUserStageVariant(*this, VertexStageTraits{.fragmentVariant = fragmentVariant}, d,
                            UserStageRequest<HAL300::VertexProgram>{d.vertexFunction(), program, device, options,
                                                                    destinationArchive, lookupInfo, &dynamicLibraries,
                                                                    frameworkData, async, compilerTask, archiverId},
                            std::move(completion));
}

// Compiles the vertex function under an analysis key and reports only its varyings. Requests with
// equal keys share one entry in the program: the first starts the compile, and later ones just
// wait for or read its result.
void UserCommonShaderFactory::createVertexProgramAnalysis(const KLNRenderPipelineDescriptor& d,
                                                          TarnSorrelFamilyDevice* device, uint64_t options,
                                                          HAL300::VertexProgram* program, KLNData* frameworkData,
                                                          bool async, VertexAnalysisCompletion completion)
{
    using Program = HAL300::VertexProgram;
    const Ref<KLNFunction> function = d.vertexFunction();
    // Reports the error through the completion at once, before an entry is created that nothing
    // would ever fill.
    if (!function || !program || !device) {
        completion(nullptr, KLNCompilerErrorCompilationError, kInternalCompileErrorMessage);
        return;
    }
    // Only the vertex-related descriptor state: no framework data, varyings, options or device flags.
    VertexProgramKey key(FragmentProgramVaryings{}, {}, nullptr, {}, false);
    key.initCommon(d);
    key.cs.common.set(CF::disableDMAPromotion, 0);
    // The flag is part of the key, so an analysis result gets an entry apart from a variant
    // compiled without it.
    key.cs.flags.set(VF::flatVaryingAnalysis, 1);

    bool isNew = false;
    Program::Entry* entry = program->getOrCreateVariantEntry(key, isNew, 0, false);
    // Only the request that created the entry compiles. Dropping this test would compile and store
    // the same entry more than once.
    if (isNew) {
        // Worked out now and captured by value, because the descriptor is only borrowed and the
        // compile may finish after this call.
        const bool archiveOnly = isArchiveOnlyRequest(d, options, false);
        stageTrace(kGantryTraceVertexCompileStart, traceObjectId, entry, async, 0);
        const Ref<KLNCompileFunctionRequestData> request =
            newStageRequest(*this, function.get(), frameworkData, stagePipelineCache(d), nullptr, async);
        // Matches the key, which holds no options: whichever caller comes first, the shared result
        // does not depend on its options.
        request->setPipelineOptions(0);
        request->setTimeoutInSeconds(d.compilerTimeoutInSeconds());
        request->setGpuCompilerSPIOptions(d.gpuCompilerSPIOptions());
        // The callback holds a reference on the device but plain pointers to the factory, program
        // and entry, which must therefore outlive the compile.
        compiler->compileProgram<TKCDeserializedReply>(
            key, request.get(), nullptr,
            CompileMetadataCompletion<TKCDeserializedReply>(
                [this, program, entry, archiveOnly, device = Ref<TarnSorrelFamilyDevice>(device)](
                    TKCDeserializedReply& reply, const CompileFunctionReplyMetadata& m) {
                    // Traced before the outcome is looked at, so a failed compile also closes the
                    // start event.
                    stageTrace(kGantryTraceVertexCompileEnd, traceObjectId, entry, statsMetadataCompileTimeNs(reply),
                               reply.section(TKCDeserializedReply::kSlotCode).size);
                    const StageOutcome outcome{m.error, m.message};
                    std::unique_ptr<HAL300::VertexProgramVariant> variant;
                    if (!outcome.failed()) {
                        // Built with an empty label and without argument layouts, profile or
                        // indirect command buffer support, since callers here read only the
                        // varyings.
                        variant = std::make_unique<HAL300::VertexProgramVariant>(
                            *device->_impl, reply, std::string(), ProgramBindingRemap(reply, 0, true), nullptr,
                            VsStateConfigGen3(reply), false, nullptr, false);
                        variant->retainedDevice = Ref<KLNObject>(device.get());
                        variant->varyings = replyVertexVaryings(reply);
                        // Finalizing is skipped if either of the two binary function flags is set.
                        if (!variant->bindsBinaryFunctions[0] && !variant->bindsBinaryFunctions[1]) variant->finalize();
                    }
                    // Runs on failure too, with a null variant, so that requests waiting on the
                    // entry receive the error.
                    storeStageResult(*program, entry, std::move(variant), outcome, m.pipelineArchiverId, archiveOnly);
                }));
    }
    finishStageRequest<Program>(Ref<KLNObject>(function.get()), *program, entry, key, async,
                                [completion = std::move(completion)](const Program::Result& r) {
                                    // The varyings pointer leads into the stored variant and is
                                    // good only as long as that lives; a failed compile passes
                                    // null.
                                    completion(r.variant ? &r.variant->varyings : nullptr, r.error, r.message);
                                });
}

// Ignores the descriptor and the options: the flag alone makes the key, so there are at most two
// distinct keys, 0 and 1.
template <class Descriptor>
void UserCommonShaderFactory::createTessellationObjectProgramVariant(const Descriptor&, TarnSorrelFamilyDevice* device,
                                                                     uint64_t, bool flag,
                                                                     TessellationObjectCompletion completion)
{
    TessellationObjectProgramKey key;
    key.value = flag ? 1 : 0;
    // The callback refers to `completion`, a parameter of this function, so it must run before
    // this function returns. Making the compile asynchronous would require moving the completion
    // into the callback.
    compileDriverObjectVariant(*compiler, tessellationObjectProgram, key, kTessellationObjectName, false, device,
                               [&completion](HAL300::ObjectProgramVariant* variant, uint64_t error,
                                             const std::optional<std::string>& message) {
                                   // No reflection key is worked out for this program, so the
                                   // completion gets a default one.
                                   completion(variant, ReflectionKey{}, error, message);
                               });
}

// The template's body is in this source file, so other sources can link only against the
// descriptor types instantiated here. A new descriptor type needs its own line.
template void UserCommonShaderFactory::createTessellationObjectProgramVariant(const KLNRenderPipelineDescriptor&,
                                                                              TarnSorrelFamilyDevice*, uint64_t, bool,
                                                                              TessellationObjectCompletion);

}  // namespace Tarn
