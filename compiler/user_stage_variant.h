// What every user-stage factory (compute, vertex, fragment, mesh, object) shares between deriving its key
// and handing a variant to its completion: the per-stage program caches, the reply checks and their
// messages, the archive-only rule, the store step, the finishing step that waits for the entry and
// promotes candidates, the reflection bookkeeping, the profile-control record and the trace events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "compiler/tarn_program.h"
#include "compiler/user_program_holders.h"
#include "compiler/user_shader_factory.h"
#include "isa/tarna_usc_profile_control_gen1_template.h"
#include "platform/gantry/stage_trace.h"
#include "platform/gantry/trace.h"
#include "platform/kiln/dictionary.h"
#include "platform/kiln/mutable_dictionary.h"
#include "platform/kiln/profile_control.h"
#include "programs/variants/vertex_program_variant.h"

class TarnSorrelFamilyDevice;

namespace Tarn {

// ---- Reply checks

enum class UserStage : uint8_t { Compute, Vertex, PostTessellationVertex, Fragment, Mesh, Object, Tile };
enum class StageCheck : uint8_t {
    InternalError,           // a second metadata section, or no execute-indirect state where one is needed
    IndirectCommandBuffers,  // the shader cannot run from indirect command buffers
    ResourceAllocation,      // a device resource the variant needs could not be made
    StackSpace,              // the variant's stack exceeds the limit
};

struct StageCheckMessage {
    UserStage stage;
    StageCheck check;
    const char* message;
};
// The message of a failed check (every stage reports an internal error and a resource failure alike).
const char* stageCheckMessage(UserStage stage, StageCheck check);

// Stack limits of user-stage variants: the spill bytes allowed, sixteen times as many with the large stack.
inline constexpr uint64_t kStageStackLimitBytes = 261092;
inline constexpr uint64_t kStageLargeStackLimitBytes = 4177472;
bool exceedsStageStackLimit(uint64_t spillBytes, bool largeStack);

// What a stage's reply handler decided: the error, the message, and whether the failure is final (a
// validation failure, never retried).
struct StageOutcome {
    uint64_t error = KLNCompilerErrorNoError;
    std::optional<std::string> message;
    bool finalFailure = false;

    bool failed() const { return error != KLNCompilerErrorNoError; }
    // Error 2 with the stage's message for the check; `final` marks a validation failure.
    void fail(UserStage stage, StageCheck check, bool final = false);
};

// The checks made on a reply before a variant is built, when the compile reported no error: a
// "__GPU_METADATA_2" section fails as an internal error; with indirect command buffers, a shader that is
// not execute-indirect compatible fails with the stage's message. Both are final. True when it passes.
bool checkStageReply(const TKCDeserializedReply& reply, UserStage stage, bool supportIndirectCommandBuffers,
                     bool forCompute, StageOutcome& outcome);
// The second of those checks alone, for the stages whose replies may carry a second metadata section.
// Fails the fragment stage with the internal error when its reply lacks a table the fragment variant
// reads (the fragment shader information with its record vector, the load table, the pass table, the
// fragment load table, the architecture fragment table) or when its input lists do not fit the varying
// table (more than 127 entries, or a varying whose output is not listed). True when it passes.
bool checkFragmentVaryingInputs(const TKCDeserializedReply& reply, StageOutcome& outcome);
bool checkStageExecuteIndirectCompatible(const TKCDeserializedReply& reply, UserStage stage,
                                         bool supportIndirectCommandBuffers, bool forCompute, StageOutcome& outcome);
// The state-load state's check of the reply (its entry ranges, constant-sampler slots and records, block
// size), with the stage's custom-border-colour flag: a reply it refuses fails as a final internal error.
bool checkStageStateLoad(const TKCDeserializedReply& reply, UserStage stage, bool customBorderColorSamplers,
                         StageOutcome& outcome);
// The mesh table's check, for the mesh stage and for a vertex reply in mesh form (one with a mesh table):
// a reply without the mesh table, its dimension or counter tables, or (with a non-zero counter of the
// second set) its output list or the name of an output from index 6 on fails as a final internal error.
bool checkStageMeshTables(const TKCDeserializedReply& reply, UserStage stage, StageOutcome& outcome);
// The checks after the variant was built (each stage makes them in its own order); a failed check leaves
// the variant to be deleted. True when it passes.
bool checkStageStack(const ProgramVariant& variant, UserStage stage, StageOutcome& outcome);
// With indirect command buffers, the variant needs its state-load copy for them.
bool checkStageExecuteIndirectState(bool supportIndirectCommandBuffers, bool hasExecuteIndirectState, UserStage stage,
                                    StageOutcome& outcome);

// ---- Requests

// Reflection kinds of the pipeline options (`kReflectionOptionBits`) and the restricted bits.
inline constexpr uint64_t kOptionFailOnArchiveMiss = 0x4;
inline constexpr uint64_t kOptionCompilerStatistics = 0x40000;
inline constexpr uint64_t kOptionDebugTraceBuffer = 0x200000;
inline constexpr uint64_t kOptionDebugInstrumentation = 0x1000000;
inline constexpr uint64_t kOptionArchiveOnly = 0x400000000ull;

// True when the request may not compile at run time: an archive lookup, a pipeline library that has a
// cache and disables run-time compilation, a fail-on-miss request with archives, or the archive-only bit.
template <class Descriptor>
bool isArchiveOnlyRequest(const Descriptor& descriptor, uint64_t options, bool archiveLookup)
{
    if (archiveLookup) return true;
    if (const auto& library = descriptor.pipelineLibrary())
        if (library->pipelineCache() && library->disableRunTimeCompilation()) return true;
    if ((options & kOptionFailOnArchiveMiss) && !descriptor.binaryArchives().empty()) return true;
    return (options & kOptionArchiveOnly) != 0;
}

template <class Descriptor>
KLNPipelineCache* stagePipelineCache(const Descriptor& descriptor)
{
    const auto& library = descriptor.pipelineLibrary();
    return library ? library->pipelineCache().get() : nullptr;
}

// The reflection a request asks for (Program::getOrCreateCompileOptions with bits 0 and 1 always wanted):
// the reflection key of the private options and the options the request goes on with.
struct StageReflection {
    ReflectionKey key;
    uint64_t options = 0;
    uint64_t pendingReflection() const { return options & kReflectionOptionBits; }
};
template <class ProgramType>
StageReflection stageReflection(ProgramType& program, const KLNDictionary* gpuCompilerSPIOptions, uint64_t options)
{
    StageReflection r;
    r.key.initGPUCompilerSPIOptionsHash(gpuCompilerSPIOptions);
    r.options = program.getOrCreateCompileOptions(options | 3, r.key);
    return r;
}

// A stage's compile request with the fields every stage sets first: the factory's KIRNT choice, sync,
// the function, the framework data, the pipeline cache and the destination archive.
Ref<KLNCompileFunctionRequestData> newStageRequest(const UserShaderFactory& factory, KLNFunction* function,
                                                   KLNData* frameworkData, KLNPipelineCache* pipelineCache,
                                                   KLNBinaryArchive* destinationArchive, bool async);
// The visible functions, visible-function groups and private visible functions of the stage's linked
// functions.
void setStageLinkedFunctions(KLNCompileFunctionRequestData* request, const KLNLinkedFunctions* linkedFunctions);
// The driver request data of a stage: an archive lookup of `functionType` with lookup information.
UserShaderFactory::DriverRequestDataImpl stageDriverRequest(const UserShaderFactory::ArchiveLookupInfo* lookupInfo,
                                                            KLNFunctionType functionType, KLN4CompilerTask* task);
// The statistics dictionary of one compiled reply, and the end trace event with the backend time and the
// code size.
Ref<KLNMutableDictionary> stageReplyStatistics(const UserShaderFactory& factory, const CompileFunctionReplyMetadata& m,
                                               const TKCDeserializedReply& reply, const std::string& functionName,
                                               bool async, uint32_t traceCode, const void* entry);
// The post-tessellation record and mesh-form marker of a reply's loader metadata.
using PostTessellationRecord = PostTessellationValues;
PostTessellationRecord replyPostTessellationRecord(const TKCDeserializedReply& reply);
// What a vertex-type stage (vertex, mesh) keeps of the fragment variant for its reply handler: whether it
// reads the primitive identifier, when there is a fragment variant.
using FragmentPrimitiveIdReading = std::optional<bool>;
// The vertex-state configuration of a reply, with the fragment variant's primitive-identifier reading.
FragmentPrimitiveIdReading fragmentPrimitiveIdReading(const HAL300::FragmentProgramVariant* fragmentVariant);
VsStateConfigGen3 stageVertexConfig(const TKCDeserializedReply& reply, const FragmentPrimitiveIdReading& reading);
bool replyIsMeshForm(const TKCDeserializedReply& reply);

// A reflection-only request for an existing entry, whose group getOrCreateVariantEntry entered for it:
// its handler records the reflection and leaves the group.
template <class ProgramType>
void requestStageReflection(KLNCompiler* compiler, Ref<KLNObject> holder, ProgramType& program,
                            typename ProgramType::Entry* entry, KLNFunction* function,
                            const StageReflection& reflection, bool async)
{
    const Ref<SysDispatchGroup> group = entry->ve_group;
    compiler->reflectionWithFunction_options_sync_completionHandler(
        function, reflection.pendingReflection(), !async,
        [holder = std::move(holder), &program, group, reflection](KLNData* data, int64_t error, const char*) {
            program.signalPending(reflection.options, data, reflection.key, static_cast<uint64_t>(error));
            group->leave();
        });
}

// The shader-core profile control of a user variant: the device's two profile figures, and the
// descriptor's profile control when it has one (then marked present).
std::unique_ptr<USCProfileControlGen1> makeStageProfileControl(TarnSorrelFamilyDevice& device,
                                                               const KLNProfileControl* control);

// The backend compile time of a statistics dictionary ("Backend", 0 when absent).
uint64_t backendTimeOf(const KLNMutableDictionary* statistics);
// The compile time listed in a reply's "__GPU_STATS_MD" section, in nanoseconds (host timebase).
uint64_t statsMetadataCompileTimeNs(const TKCDeserializedReply& reply);

// A trace event of class 0x80 when device tracing is on.
inline void stageTrace(uint32_t code, uint64_t traceId, const void* entry, uint64_t w2, uint64_t w3)
{
    if (GantryDeviceTracingEnabled())
        GantryDeviceTraceEvent(0, kGantryTraceClassCompile, code, traceId, reinterpret_cast<uint64_t>(entry), w2, w3);
}

// ---- Store and finish

// The store step of a reply handler: the variant (or its failure) goes into the entry and the entry's
// group is left. A failure without a variant is retried by the next requester when the request was
// archive-only and the failure not final, and always after a time-out (code 3: the limit is not part of
// the key, so a later request with a longer one must compile again).
template <class ProgramType, class Variant>
void storeStageResult(ProgramType& program, typename ProgramType::Entry* entry, std::unique_ptr<Variant> variant,
                      const StageOutcome& outcome, Ref<KLNData> archiverId, bool archiveOnly)
{
    const Ref<SysDispatchGroup> group = entry->ve_group;
    program.storeCompileResult(entry, std::move(variant), outcome.error, outcome.message, std::move(archiverId),
                               archiveOnly && !outcome.finalFailure);
    group->leave();
}

// What a stage's reply handler hands to the shared step once it made its variant.
struct StageReplyContext {
    UserStage stage;
    bool supportIndirectCommandBuffers = false;
    // Compute checks the execute-indirect state before the stack; the other stages after it.
    bool stateBeforeStack = false;
    const CompileFunctionReplyMetadata& metadata;
    const UserShaderFactory::DriverReplyDataImpl& replyData;
    Ref<KLNObject> device;
};

// The shared step of every stage's reply handler once its variant is made: the variant keeps the device
// and the reply's debug data, passes the stack and execute-indirect checks in the stage's order, then
// `accept` (which records the stage's usage and may still refuse it by failing the outcome); a kept
// variant takes the reply's intersection sets (see below), a refused one is deleted. True when the variant is kept.
template <class Variant, class Accept>
bool acceptStageVariant(std::unique_ptr<Variant>& variant, StageOutcome& outcome, const StageReplyContext& c,
                        Accept&& accept)
{
    if (!variant) return false;
    variant->retainedDevice = c.device;
    variant->properties.debugInstrumentationData = c.metadata.debugInstrumentationData;
    const auto state = [&] {
        if constexpr (requires { variant->executeIndirectESL; })
            return checkStageExecuteIndirectState(c.supportIndirectCommandBuffers, variant->executeIndirectESL != nullptr,
                                                  c.stage, outcome);
        else if constexpr (requires { variant->esl_state->hasExecuteIndirectProgram(); })
            // Fragment stage: the execute-indirect program of its state was placed.
            return checkStageExecuteIndirectState(c.supportIndirectCommandBuffers,
                                                  variant->esl_state && variant->esl_state->hasExecuteIndirectProgram(),
                                                  c.stage, outcome);
        else if constexpr (requires { variant->esl->executeIndirect.programAllocation; })
            // Compute and object stages: the execute-indirect program of their state was placed.
            return checkStageExecuteIndirectState(c.supportIndirectCommandBuffers,
                                                  variant->esl && bool(variant->esl->executeIndirect.programAllocation),
                                                  c.stage, outcome);
        else
            return true;
    };
    const auto stack = [&] { return checkStageStack(*variant, c.stage, outcome); };
    const bool usable = !outcome.failed() && (c.stateBeforeStack ? state() && stack() : stack() && state()) &&
                        accept(*variant, outcome);
    if (!usable) {
        variant.reset();
        return false;
    }
    // A vertex, object or mesh variant whose gather is built (by its finalize) takes them only when the
    // gather names intersection or linked-function arguments; one finalized later, and the other stages,
    // always do.
    const bool geometry = c.stage == UserStage::Vertex || c.stage == UserStage::PostTessellationVertex ||
                          c.stage == UserStage::Object || c.stage == UserStage::Mesh;
    const bool gatherBuilt = [&] {
        if constexpr (requires { variant->finalized; }) return variant->finalized;
        return false;
    }();
    if (!geometry || !gatherBuilt || variant->gather_extra_mask[0] || variant->gather_extra_mask[1])
        variant->linked_intersection_sets = c.replyData.intersectionVariantSets;
    return true;
}

// The step above followed by the store step: what the entry gets for a reply.
template <class ProgramType, class Variant, class Accept>
void storeStageVariant(ProgramType& program, typename ProgramType::Entry* entry, std::unique_ptr<Variant> variant,
                       StageOutcome& outcome, const StageReplyContext& c, bool archiveOnly, Accept&& accept)
{
    acceptStageVariant(variant, outcome, c, std::forward<Accept>(accept));
    storeStageResult(program, entry, std::move(variant), outcome, c.metadata.pipelineArchiverId, archiveOnly);
}

// The entry step of every request: the key's entry (new, or one another requester made); for an existing
// entry a pending reflection is requested. True when the entry is new and this request compiles it.
template <class ProgramType, class Key>
bool enterStageEntry(KLNCompiler* compiler, ProgramType& program, const Key& key, KLNFunction* function,
                     const StageReflection& reflection, bool archiving, bool async, typename ProgramType::Entry*& entry)
{
    bool isNew = false;
    entry = program.getOrCreateVariantEntry(key, isNew, reflection.options, archiving);
    if (!isNew && reflection.pendingReflection())
        requestStageReflection(compiler, Ref<KLNObject>(function), program, entry, function, reflection, async);
    return isNew;
}

// The finishing step of every request: once the entry is complete (asynchronous: a group notification on
// the global queue; synchronous: an unbounded wait on this thread), a candidate is promoted into the
// cache (or discarded for an equal entry another requester made) and `report` gets what the entry holds.
// `holder` keeps the program alive until then.
template <class ProgramType, class Key>
void finishStageRequest(Ref<KLNObject> holder, ProgramType& program, typename ProgramType::Entry* entry, const Key& key,
                        bool async, std::function<void(const typename ProgramType::Result&)> report)
{
    ProgramType::whenEntryReady(entry, async, [holder = std::move(holder), &program, entry, key, report = std::move(report)] {
        typename ProgramType::Entry scratch;
        typename ProgramType::Entry* answer = program.consolidate(entry, key, scratch);
        report(program.readEntry(answer));
    });
}

// Usage telemetry bits of user-stage variants (telemetry word 0).
inline constexpr uint64_t kUsageComputeVariant = 1ull << 40;
inline constexpr uint64_t kUsageVertexVariant = 1ull << 38;
inline constexpr uint64_t kUsageMeshFormVertexVariant = 1ull << 45;
inline constexpr uint64_t kUsageDynamicLibrariesLinked = 1ull << 48;
inline constexpr uint64_t kUsageRayTracingResources = 1ull << 54;
inline constexpr uint64_t kUsageVariantTelemetry = 1ull << 56;

}  // namespace Tarn
