/*
 * Decides whether a compiler reply, and later the variant built from it, may be used for a user
 * stage, and supplies the request, statistics and trace helpers around that decision. The reply
 * checks share one StageOutcome: a check that finds it already failed returns false at once, so
 * the first refusal keeps its message. The binding check has to pass before the state-load check,
 * which builds a remap from the same reply. The stack and execute-indirect state checks run once
 * the variant exists, and their failures are not final, unlike those of the reply checks.
 */
#include "compiler/user_stage_variant.h"

#include <array>

#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/compiler_service/metadata_schema.h"
#include "platform/kiln/compile_statistics.h"
#include "platform/system/time.h"
#include "programs/program_varying_table.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/user_program_variants.h"

namespace Tarn {
namespace {

using S = UserStage;
using C = StageCheck;

// The stage messages as the API reports them; the two stage-independent ones follow.
constexpr std::array<StageCheckMessage, 14> kStageCheckMessages = {{
    {S::Compute, C::IndirectCommandBuffers, "Compute function cannot be used with indirect command buffers"},
    {S::Vertex, C::IndirectCommandBuffers, "Vertex shader cannot be used with indirect command buffers"},
    {S::PostTessellationVertex, C::IndirectCommandBuffers,
     "Post-tessellation vertex shader cannot be used with indirect command buffers"},
    {S::Fragment, C::IndirectCommandBuffers, "Fragment shader cannot be used with indirect command buffers"},
    {S::Mesh, C::IndirectCommandBuffers, "Mesh shader cannot be used with indirect command buffers"},
    {S::Object, C::IndirectCommandBuffers, "Object shader cannot be used with indirect command buffers"},
    {S::Compute, C::StackSpace, "Compute function exceeds available stack space"},
    {S::Vertex, C::StackSpace, "Vertex function exceeds available stack space"},
    {S::PostTessellationVertex, C::StackSpace, "Vertex function exceeds available stack space"},
    {S::Fragment, C::StackSpace, "Fragment function exceeds available stack space"},
    {S::Mesh, C::StackSpace, "Mesh function exceeds available stack space"},
    {S::Object, C::StackSpace, "Object function exceeds available stack space"},
    {S::Tile, C::StackSpace, "Tile function exceeds available stack space"},
    {S::Compute, C::ResourceAllocation, "Resource allocation failure"},
}};

}  // namespace

// The two checks whose text does not depend on the stage are answered first, then the table is
// searched for the exact pair of stage and check.
const char* stageCheckMessage(UserStage stage, StageCheck check)
{
    if (check == C::InternalError) return kInternalCompileErrorMessage;
    if (check == C::ResourceAllocation) return "Resource allocation failure";
    for (const StageCheckMessage& m : kStageCheckMessages)
        if (m.stage == stage && m.check == check) return m.message;
    // A pair without a row ends here. For example, Tile has a StackSpace row but no
    // IndirectCommandBuffers row, so that pair reports the internal error text. The result is
    // therefore never null.
    return kInternalCompileErrorMessage;
}

bool exceedsStageStackLimit(uint64_t spillBytes, bool largeStack)
{
    // The limit itself is still allowed: 261092 spill bytes pass with the normal stack and 261093
    // do not, while with the large stack 4177472 is the last size that passes.
    return spillBytes > (largeStack ? kStageLargeStackLimitBytes : kStageStackLimitBytes);
}

void StageOutcome::fail(UserStage stage, StageCheck check, bool final)
{
    // Error and message are overwritten by each call, so callers test failed() before running a
    // further check if the earlier reason is to survive.
    error = KLNCompilerErrorCompilationError;
    message = stageCheckMessage(stage, check);
    // Finality only accumulates: a later non-final failure cannot clear it. storeStageResult
    // relies on this, since it lets an archive-only failure be retried only while this flag is
    // false.
    finalFailure = finalFailure || final;
}

bool checkStageReply(const TKCDeserializedReply& reply, UserStage stage, bool supportIndirectCommandBuffers,
                     bool forCompute, StageOutcome& outcome)
{
    if (outcome.failed()) return false;
    // The mere presence of the section refuses the reply; its contents are not read. This comes
    // before the binding checks, so a reply with both problems reports the internal error.
    if (reply.section(TKCDeserializedReply::kSlotGPUMetadata2).present()) {
        outcome.fail(stage, C::InternalError, true);
        return false;
    }
    return checkStageExecuteIndirectCompatible(reply, stage, supportIndirectCommandBuffers, forCompute, outcome);
}

namespace {

// The tables a fragment variant reads without checking for them.
bool hasFragmentTables(const TKCDeserializedReply& reply)
{
    const TKCMetadataTable info =
        TKCMetadataTable::root(reply.getBackendMetadataBuffer()).table(TKCMetadata::FragmentRoot::kFragmentShaderInfo);
    const TKCMetadataTable link = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes());
    const TKCMetadataTable arch = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotArchLoaderMetadata).bytes());
    // Presence of the information table is not enough: its record vector, with elements of 4
    // bytes, must be found as well. The remaining tables come from two different sections, the
    // loader metadata and the architecture loader metadata.
    return info.present() && info.vectorStart(TKCMetadata::FragmentShaderInfo::kRecords, 4).has_value() &&
           link.table(TKCMetadata::LinkRoot::kModuleLink).present() &&
           link.table(TKCMetadata::FragmentLinkRoot::kPass).present() &&
           link.table(TKCMetadata::FragmentLinkRoot::kFragmentLoad).present() &&
           arch.table(TKCMetadata::FragmentArchRoot::kFragment).present();
}

}  // namespace

bool checkFragmentVaryingInputs(const TKCDeserializedReply& reply, StageOutcome& outcome)
{
    if (outcome.failed()) return false;
    const FragmentVaryingInputs inputs = readFragmentVaryingInputs(reply);
    // Both input lists are measured against the same output order and must both fit; a failure of
    // either, or a missing table, ends in the same final internal error.
    if (hasFragmentTables(reply) && ProgramVaryingTable::listFits(inputs.first, inputs.outputOrder, inputs.outputs) &&
        ProgramVaryingTable::listFits(inputs.second, inputs.outputOrder, inputs.outputs))
        return true;
    outcome.fail(UserStage::Fragment, C::InternalError, true);
    return false;
}

bool checkStageExecuteIndirectCompatible(const TKCDeserializedReply& reply, UserStage stage,
                                         bool supportIndirectCommandBuffers, bool forCompute, StageOutcome& outcome)
{
    if (outcome.failed()) return false;
    // The binding remap indexes its tables by the reply's indices: a reply whose bindings lie outside
    // them (or that has no binding or load table) is refused before the remap is built.
    if (!ProgramBindingRemap::isReplyValid(reply)) {
        // This applies with or without indirect command buffers, because the remap is built in
        // both cases.
        outcome.fail(stage, C::InternalError, true);
        return false;
    }
    // Compatibility is asked only when the pipeline wants indirect command buffers; otherwise an
    // incompatible shader passes.
    if (supportIndirectCommandBuffers && !ProgramBindingRemap::isShaderExecuteIndirectCompatible(reply, forCompute)) {
        outcome.fail(stage, C::IndirectCommandBuffers, true);
        return false;
    }
    return true;
}

bool checkStageStateLoad(const TKCDeserializedReply& reply, UserStage stage, bool customBorderColorSamplers,
                         StageOutcome& outcome)
{
    // Besides keeping the first error, this return stops the remap below from being constructed
    // for a reply that checkStageReply or checkStageExecuteIndirectCompatible has refused. Pass
    // the same outcome through those checks first.
    if (outcome.failed()) return false;
    // The remap's list sizes are those of every remap of the reply (plain style, no layouts needed).
    const ProgramBindingRemap remap(reply, 0, false, customBorderColorSamplers, nullptr, false);
    if (ProgramVariantESLState::isReplyValid(reply, remap)) return true;
    outcome.fail(stage, C::InternalError, true);
    return false;
}

bool checkStageMeshTables(const TKCDeserializedReply& reply, UserStage stage, StageOutcome& outcome)
{
    if (outcome.failed()) return false;
    // A plain vertex reply carries no mesh table; its mesh form does and is made into a mesh variant.
    if (stage != UserStage::Mesh && !replyIsMeshForm(reply)) return true;
    // Reached for the mesh stage whether or not the reply has the mesh-form marker, so a mesh
    // reply without its tables is refused instead of being taken for a plain one.
    if (MeshProgramVariant::replyHasMeshTables(reply)) return true;
    outcome.fail(stage, C::InternalError, true);
    return false;
}

bool checkStageStack(const ProgramVariant& variant, UserStage stage, StageOutcome& outcome)
{
    // The outcome is not tested here; acceptStageVariant does that before calling. It also joins
    // this check and the state check with a short-circuit, so the one that runs first for the
    // stage decides the message.
    if (!exceedsStageStackLimit(variant.spillBytes, variant.largeStack)) return true;
    // Left non-final, so for an archive-only request the next requester may try again.
    outcome.fail(stage, C::StackSpace);
    return false;
}

bool checkStageExecuteIndirectState(bool supportIndirectCommandBuffers, bool hasExecuteIndirectState, UserStage stage,
                                    StageOutcome& outcome)
{
    // A missing state matters only when indirect command buffers are supported; without them the
    // second flag is ignored.
    if (!supportIndirectCommandBuffers || hasExecuteIndirectState) return true;
    outcome.fail(stage, C::InternalError);
    return false;
}

std::unique_ptr<USCProfileControlGen1> makeStageProfileControl(TarnSorrelFamilyDevice& device,
                                                               const KLNProfileControl* control)
{
    Device& core = *device._impl;
    auto record = std::make_unique<USCProfileControlGen1>(core, core._gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount),
                                                          core._gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::coresPerDie));
    // Without a descriptor control the record is still returned, carrying the two device figures
    // but with initialized not set here, so callers need no null test on the result.
    if (control) {
        ProfileConfiguration& c = record->configurations[0];
        c.cliqueTraceLevel = static_cast<uint8_t>(control->uscCliqueTraceLevel());
        c.emitPosition = control->uscEmitPosition();
        c.emitThreadControlFlow = control->uscEmitThreadControlFlow();
        record->initialized = true;
    }
    return record;
}

uint64_t backendTimeOf(const KLNMutableDictionary* statistics)
{
    // A null dictionary and a dictionary without the key both give 0, so 0 cannot be told apart
    // from a measured time of zero.
    const KLNNumber* backend = statistics ? statistics->numberForKey(KLNCompileTimeStatisticsKeyBackend) : nullptr;
    return backend ? backend->unsignedLongLongValue() : 0;
}

uint64_t statsMetadataCompileTimeNs(const TKCDeserializedReply& reply)
{
    const ReplySection& section = reply.section(TKCDeserializedReply::kSlotStatsMetadata);
    const TKCMetadataTable root = TKCMetadataTable::root(section.bytes());
    SysTimebase timebase{1, 1};
    // If the host timebase cannot be read, or has a zero denominator, ticks are counted as
    // nanoseconds one to one. This also keeps the division below from dividing by zero.
    if (SysTimebaseInfo(&timebase) != 0 || timebase.denom == 0) timebase = {1, 1};
    uint64_t ticks = 0;
    const size_t phases = root.vectorLength(TKCMetadata::StatsRoot::kPhases, 4);
    for (size_t i = 0; i < phases; ++i) ticks += root.tableAt(TKCMetadata::StatsRoot::kPhases, i).u64(TKCMetadata::StatsPhase::kTicks);
    // Phases are summed first and converted once, multiplying before dividing to limit rounding
    // loss. With a timebase of 125/3, 10 ticks give 1250 / 3 = 416; dividing first would give 3 *
    // 125 = 375.
    return ticks * timebase.numer / timebase.denom;
}

Ref<KLNCompileFunctionRequestData> newStageRequest(const UserShaderFactory& factory, KLNFunction* function,
                                                   KLNData* frameworkData, KLNPipelineCache* pipelineCache,
                                                   KLNBinaryArchive* destinationArchive, bool async)
{
    const Ref<KLNCompileFunctionRequestData> request = makeRef<KLNCompileFunctionRequestData>();
    request->setUseKIRNTInterfaces(factory.useKIRNTInterfaces);
    request->setSync(!async);
    request->setFunction(Ref<KLNFunction>(function));
    request->setFrameworkData(Ref<KLNData>(frameworkData));
    request->setPipelineCache(Ref<KLNPipelineCache>(pipelineCache));
    request->setDestinationBinaryArchive(Ref<KLNBinaryArchive>(destinationArchive));
    return request;
}

void setStageLinkedFunctions(KLNCompileFunctionRequestData* request, const KLNLinkedFunctions* linkedFunctions)
{
    // With no linked functions the request's three lists stay as they were.
    if (!linkedFunctions) return;
    request->setVisibleFunctions(linkedFunctions->functions());
    request->setVisibleFunctionGroups(linkedFunctions->groups());
    request->setPrivateVisibleFunctions(linkedFunctions->privateFunctions());
}

UserShaderFactory::DriverRequestDataImpl stageDriverRequest(const UserShaderFactory::ArchiveLookupInfo* lookupInfo,
                                                            KLNFunctionType functionType, KLN4CompilerTask* task)
{
    UserShaderFactory::DriverRequestDataImpl data;
    // The function type is used only for an archive lookup; without lookup information it is
    // ignored and lookupOnly is not set here. The compiler task is attached in both cases.
    if (lookupInfo) {
        data.lookupOnly = true;
        data.archive = lookupInfo->archive;
        data.descriptor = lookupInfo->descriptor;
        data.functionType = functionType;
    }
    data.compilerTask = Ref<KLN4CompilerTask>(task);
    return data;
}

Ref<KLNMutableDictionary> stageReplyStatistics(const UserShaderFactory& factory, const CompileFunctionReplyMetadata& m,
                                               const TKCDeserializedReply& reply, const std::string& functionName,
                                               bool async, uint32_t traceCode, const void* entry)
{
    auto statistics = makeRef<KLNMutableDictionary>();
    // Must run before the trace below, which takes the backend time out of this dictionary.
    factory.fillCompilePerformanceStatisticsDictionary(m.driverStatistics.get(), m.compilerServiceStatistics.get(),
                                                       statistics.get(), m.compileTimeNs, functionName, async);
    stageTrace(traceCode, factory.traceObjectId, entry, backendTimeOf(statistics.get()),
               reply.section(TKCDeserializedReply::kSlotCode).size);
    return statistics;
}

PostTessellationRecord replyPostTessellationRecord(const TKCDeserializedReply& reply)
{
    return readPostTessellationValues(reply);
}

FragmentPrimitiveIdReading fragmentPrimitiveIdReading(const HAL300::FragmentProgramVariant* fragmentVariant)
{
    // An empty result means there is no fragment variant, which differs from a variant that does
    // not read the identifier (false). The value is copied out, so a reply handler need not hold
    // the variant.
    return fragmentVariant ? FragmentPrimitiveIdReading(fragmentVariant->usesPrimitiveId) : std::nullopt;
}

VsStateConfigGen3 stageVertexConfig(const TKCDeserializedReply& reply, const FragmentPrimitiveIdReading& reading)
{
    VsStateConfigGen3 config(reply);
    // Tests whether a reading exists, not whether it is true: a reading of false still replaces
    // the value the configuration took from the reply, and an empty one leaves that value alone.
    if (reading) config.fragmentPrimitiveId = *reading;
    return config;
}

bool replyIsMeshForm(const TKCDeserializedReply& reply)
{
    // Only the presence of the entry counts here; whether the mesh tables are complete is left to
    // checkStageMeshTables.
    return TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes())
        .has(TKCMetadata::LinkRoot::kMeshForm);
}

TarnSorrelFamilyComputeOrFragmentOrTileProgram* computeOrFragmentOrTileHolder(KLNFunction* function)
{
    return stageProgramHolder<TarnSorrelFamilyComputeOrFragmentOrTileProgram>(function);
}

}  // namespace Tarn
