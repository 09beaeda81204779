/*
 * Turns a mesh function's compiler reply into a variant ready to draw with. The main constructor
 * builds the state-load state `esl`, writes the load-shader words, prepares linking, packs the
 * vs-state words and record, and copies out thread limits and flags. It then either finalizes the
 * variant itself or leaves that to the pipeline, as `needsRuntimeState` decides. `finalize`
 * gathers the driver arguments and hands over to `finishStatePrograms`, which completes the
 * programs and stage record. Both `finalize` and `updateWithRuntimeState` change `esl` under
 * `runtimeMutex`, and a null `esl` marks the analysis form, which they leave alone.
 */
#include "programs/variants/mesh_program_variant.h"

#include <cstring>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/execute_indirect_esl.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/program_bindings_list.h"
#include "programs/variants/segmented_argument_gatherer.h"
#include "programs/variants/user_program_variants.h"
#include "programs/variants/vs_state_words.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace MT = TKCMetadata::Mesh;
namespace MO = TKCMetadata::MeshOutput;
namespace ST = TKCMetadata::PostTessellation;

constexpr unsigned kBufferBindPointLinkedA = 59;
constexpr unsigned kBufferBindPointLinkedB = 60;
// Output entries before this index carry no name the variant reads.
constexpr size_t kFirstNamedOutput = 6;

TKCMetadataTable meshTableOf(const TKCDeserializedReply& reply)
{
    return linkRootTable(reply, TKCMetadata::LinkRoot::kMeshForm);
}

}  // namespace

// Packs two sizes and four flags into one word. With `meshWord8` = 13, `meshWord9` = 6 and `flags`
// = 0x101, the sizes become 4 and 2 words, placed at bits 0 and 10, and flags 8 and 0 land on bits
// 29 and 31, giving 0xA0000804.
uint32_t meshVsControlWord(const VsStateConfigGen3& c)
{
    using L = MeshVsControlWordLayout;
    SysRecord<L> r;
    // Adding 3 before the shift rounds up, so 12 stays 3 words while 13 becomes 4. The field has
    // eight bits, so the largest size it can express is 255 words, or 1020 bytes.
    r.set(L::itemWordsB, ((c.meshWord8 + 3) >> 2) & 0xFF);
    r.set(L::itemWordsA, ((c.meshWord9 + 3) >> 2) & 0xFF);
    r.set(L::configFlag10, (c.flags >> 10) & 1);
    r.set(L::configFlag8, (c.flags >> 8) & 1);
    r.set(L::configFlag1, (c.flags >> 1) & 1);
    r.set(L::configFlag0, c.flags & 1);
    return r.word32(0);
}

bool MeshProgramVariant::replyHasMeshTables(const TKCDeserializedReply& reply)
{
    const TKCMetadataTable mesh = meshTableOf(reply);
    if (!mesh.present()) return false;
    for (const unsigned field : {MT::kDimensions, MT::kCountersA, MT::kCountersB})
        if (!mesh.table(field).present()) return false;
    const TKCMetadataTable countersB = mesh.table(MT::kCountersB);
    bool named = false;
    for (unsigned i = 0; i < MT::kCounterCount; ++i) named = named || countersB.u32(i) != 0;
    // With every counter of set B at zero no output name is needed, so the reply passes even
    // without an output list.
    if (!named) return true;
    if (!mesh.vectorStart(MT::kOutputs, 4)) return false;
    const size_t outputs = mesh.vectorLength(MT::kOutputs, 4);
    // Only entries from index 6 on are checked: a list of nine must have names at 6, 7 and 8, and
    // a list of six or fewer passes without a look at its entries.
    for (size_t i = kFirstNamedOutput; i < outputs; ++i) {
        const TKCMetadataTable entry = mesh.tableAt(MT::kOutputs, i);
        if (!entry.present() || !entry.has(MO::kName)) return false;
    }
    return true;
}

DriverEIOffsetWords MeshProgramVariant::executeIndirectOffsetForConstantType(uint8_t kind, int32_t value)
{
    return objectTableExecuteIndirectOffset(ObjectTableStage::Mesh, kind, value);
}

bool MeshProgramVariant::offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value)
{
    // The mesh entries list no threadgroup-memory index.
    ThreadgroupMemoryIndexList unlisted;
    return objectTableArgumentOffset(ObjectTableStage::Mesh, out, kind, value, unlisted);
}

MeshProgramVariant::MeshProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                       const ProgramBindingRemap& remap, const void* argumentLayouts,
                                       const VsStateConfigGen3& config, bool supportIndirectCommandBuffers,
                                       const void* profileControl)
    : ProgramVariant(d, reply, name_, remap, supportIndirectCommandBuffers), vertexState(config)
{
    const auto* profile = static_cast<const USCProfileControlGen1*>(profileControl);
    esl = std::make_unique<HAL300::MeshProgramVariantESLState>(d, reply, name, remap, eslCodeView(), profile,
                                                                codeInIndirectCodeHeap(), config);
    completeUserESLState(*esl);
    const TKCMetadataTable binding = driverProgramTable(reply);
    const TKCMetadataTable mesh = meshTableOf(reply);

    setLoadShaderStageMemory(esl->encoder, esl->stageMemoryBytes);
    // The state-load program starts the shader with the register, stack and interface figures its state
    // read from the reply.
    loadShaderFigures = {esl->temporaryRegisterCount, esl->spillBufferBytes, esl->iprBufferBytes};
    writeLoadShaderWords(esl->encoder, loadShaderFigures, mainLaunchCounts());

    // The execute-indirect program starts with the 28-byte header; its stage memory word comes from the
    // state's figure.
    if (supportIndirectCommandBuffers &&
        setupStageExecuteIndirect(*esl, d, reply, argumentLayouts, profileControl, executeIndirectOffsetForConstantType,
                                  LoadShaderEmitLong))
        esl->executeIndirectStageRecord = esl->stageRecord(config, *esl->executeIndirect.encoder);
    // Gives a variant that still waits for its pipeline's link a first set of masks;
    // `finishStatePrograms` writes them again.
    writeStageMasks(*esl);
    esl->raiseConstructionEmissionFlags(binding.vectorLength(P::kStateLoadEntries, 4) > 0);
    esl->buildUniqueResourceMask();
    esl->heapBytes += total_bytes;
    esl->buildUniqueResourceMask();

    internalRelocationsApplied = prepareStageLink(*this, *esl, reply, d, linkInfo);

    vs_state_word = vsStateWord(config);
    vs_control_word = meshVsControlWord(config);
    placeVsStateRecord(reply);

    const StageThreadgroupFigures tg =
        readStageThreadgroupFigures(binding, backendStageTable(reply), mesh.u32(MT::kThreadLimit));
    thread_limit = tg.declaredMaxTotalThreadsPerThreadgroup;
    max_total_threads_per_threadgroup = tg.maxTotalThreadsPerThreadgroup;
    mesh_flag_23 = mesh.flag(MT::kFlag23);
    mesh_flag_27 = mesh.flag(MT::kFlag27);
    mesh_flag_26 = mesh.flag(MT::kFlag26);
    reserved_threadgroup_words = tg.reservedThreadgroupWords;
    static_threadgroup_memory_length = tg.staticThreadgroupMemoryLength;
    // Repeated because `placeVsStateRecord` has since stored the record's resource in
    // `esl->resources[1]`.
    esl->buildUniqueResourceMask();

    // The signed-values table may be absent: all values 0.
    const TKCMetadataTable signedValues = linkRootTable(reply, TKCMetadata::LinkRoot::kPostTessellation);
    // These values are read as signed bytes and widened, so a stored 0xFF arrives as -1, not 255.
    aux_value_0 = signedValues.i8(ST::kTessellationMode);
    aux_value_2 = signedValues.i8(ST::kSecondValue);
    aux_value_5 = signedValues.i8(ST::kKind);
    aux_flag_6 = signedValues.flag(ST::kFlag);

    // Stays last, since finalizing works on the state and link data set up above and ends by
    // dropping `esl->stageConfig`. `finalize` locks `runtimeMutex` itself, so the constructor must
    // not hold it here.
    if (!needsRuntimeState()) finalize();
}

// Leaves `esl` null, which makes `needsRuntimeState` answer false and turns `finalize` and
// `updateWithRuntimeState` into no-ops.
MeshProgramVariant::MeshProgramVariant(const TKCDeserializedReply& reply) : varyings(replyVertexVaryings(reply)) {}

MeshProgramVariant::~MeshProgramVariant()
{
    releaseVsStateRecord(vs_state_allocation, is_clone);
}

// Needs `esl` to exist already, because the placed record's resource is entered in its resource
// table.
void MeshProgramVariant::placeVsStateRecord(const TKCDeserializedReply& reply)
{
    const TKCMetadataTable mesh = meshTableOf(reply);
    vs_state_record = vsStateRecord(meshCounterTableCounts(mesh.table(MT::kCountersA)),
                                    meshCounterTableCounts(mesh.table(MT::kCountersB)));
    // The qualification is required: inside the class the member of the same name hides the
    // namespace function.
    Tarn::placeVsStateRecord(*device, vs_state_record, vs_state_allocation, vs_state_resource, vs_state_pointer);
    esl->resources[1] = vs_state_resource;
}

// Tests bits 59 and 60 of the first buffer mask word. A mask with bits 2 and 60 set answers true,
// one with only bit 58 false. The constants are widened to 64 bits because shifting a plain int
// that far is undefined.
bool MeshProgramVariant::needsRuntimeState() const
{
    const uint64_t linked = (uint64_t{1} << kBufferBindPointLinkedA) | (uint64_t{1} << kBufferBindPointLinkedB);
    return esl && (esl->stageBufferMask[0] & linked) != 0;
}

LoadShaderLaunchCounts MeshProgramVariant::mainLaunchCounts() const
{
    return launchCounts(esl->loadShaderWordB, esl->backendField37);
}

// The order matters: the load-shader words go in before `esl->finish()`, the direct stage record
// is taken from the encoder after it, and `stageConfig` is reset last because the record is built
// from it.
void MeshProgramVariant::finishStatePrograms()
{
    if (!esl->skipLoadShaderSetup) writeLoadShaderWords(esl->encoder, loadShaderFigures, mainLaunchCounts());
    writeConstantCalculationInfo(*esl);
    refreshExecuteIndirectProgram(*esl, loadShaderFigures, mainLaunchCounts());
    esl->finish();
    if (esl->stageConfig) esl->directStageRecord = esl->stageRecord(*esl->stageConfig, esl->encoder);
    writeStageMasks(*esl);
    esl->raiseFinalizeEmissionFlags();
    esl->buildUniqueResourceMask();
    esl->stageConfig.reset();
}

void MeshProgramVariant::finalize()
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    // Checked under the lock, so when two pipelines sharing the variant arrive together, the
    // second waits and then finds the work done.
    if (finalized || !esl) return;
    // The callback runs while `runtimeMutex` is held. As `std::mutex` is not recursive,
    // `finishStatePrograms` and whatever it calls must not lock it again.
    finalizeStageGather<MeshDriverArgumentTable>(*this, ThreadgroupBindingRule::Mesh, offsetForConstantType,
                                                 [this] { finishStatePrograms(); });
    finalized = true;
}

void MeshProgramVariant::updateWithRuntimeState(const DynamicLoader::RuntimeState& state)
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    if (!esl) return;  // an analysis object is never updated
    mergeRuntimeState(state, ThreadgroupBindingRule::Mesh, {});
    // Follows the merge so that the headers are encoded from the figures as they stand after it.
    applyLoadShaderFigures(*esl, loadShaderFigures, mainLaunchCounts());
}

// ---- Deep clones of pipelines
MeshProgramVariant::MeshProgramVariant(const MeshProgramVariant& s, VariantCloneCopy tag) : ProgramVariant(s, tag)
{
    // The base constructor copies only its own part, so a field added to this class must be added
    // here too. Copying `finalized` keeps a clone of a finished variant from gathering again.
    finalized = s.finalized;
    vertexState = s.vertexState;
    if (s.esl) esl = std::make_unique<HAL300::MeshProgramVariantESLState>(*s.esl, ESLStateSharedCopy{});
    linkInfo = s.linkInfo;
    internalRelocationsApplied = s.internalRelocationsApplied;
    vs_state_word = s.vs_state_word;
    vs_control_word = s.vs_control_word;
    vs_state_record = s.vs_state_record;
    // The pointer still refers to the source's block, so the source has to outlive every use of
    // the clone's record.
    vs_state_pointer = s.vs_state_pointer;
    vs_state_resource = s.vs_state_resource;
    vs_state_allocation = s.vs_state_allocation;
    varyings = s.varyings;
    reserved_threadgroup_words = s.reserved_threadgroup_words;
    static_threadgroup_memory_length = s.static_threadgroup_memory_length;
    aux_flag_6 = s.aux_flag_6;
    mesh_flag_23 = s.mesh_flag_23;
    mesh_flag_27 = s.mesh_flag_27;
    max_total_threads_per_threadgroup = s.max_total_threads_per_threadgroup;
    thread_limit = s.thread_limit;
    aux_value_0 = s.aux_value_0;
    aux_value_2 = s.aux_value_2;
    aux_value_5 = s.aux_value_5;
    mesh_flag_26 = s.mesh_flag_26;
}

}  // namespace Tarn
