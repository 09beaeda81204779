/*
 * Builds vertex program variants in three ways: from a reply with full vertex state, as a shell
 * around a mesh variant, or as a clone. The full constructor makes the state-load state, links the
 * shader, places the vs-state record and then finalizes, unless the shader binds one of two buffer
 * points that must wait for linking. Finalizing and merging a runtime state both rewrite the
 * load-shader words from loadShaderFigures, under runtimeMutex. A shell has no state-load state,
 * so the shared paths test for null before using it.
 */
#include "programs/variants/vertex_program_variant.h"

#include <bit>
#include <cstring>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/execute_indirect_esl.h"
#include "programs/variants/program_bindings_list.h"
#include "programs/variants/stage_launch_words.h"
#include "programs/variants/user_program_variants.h"
#include "programs/variants/vs_state_words.h"

namespace Tarn {
namespace {

namespace PT = TKCMetadata::PostTessellation;

// A shader that binds either of these two points is not finalized by its constructor.
constexpr unsigned kBufferBindPointLinkedA = 59;
constexpr unsigned kBufferBindPointLinkedB = 60;

}  // namespace

VertexProgramVaryings::VertexProgramVaryings(const TKCDeserializedReply& reply)
{
    namespace V = TKCMetadata::Varyings;
    const TKCMetadataTable table = linkRootTable(reply, TKCMetadata::LinkRoot::kVaryings);
    // Without the semantics field both strings stay empty, and the types are not read even if the
    // reply has them.
    if (!table.has(V::kSemantics)) return;
    varying_semantics = std::string(table.string(V::kSemantics));
    varying_types = std::string(table.string(V::kTypes));
}

VertexProgramVaryings replyVertexVaryings(const TKCDeserializedReply& reply)
{
    return VertexProgramVaryings(reply);
}

PostTessellationValues readPostTessellationValues(const TKCDeserializedReply& reply)
{
    const TKCMetadataTable root = TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes());
    PostTessellationValues v;
    // The early return leaves present false, which tells a missing table from one whose fields are
    // all zero.
    if (!root.has(TKCMetadata::LinkRoot::kPostTessellation)) return v;
    const TKCMetadataTable t = root.table(TKCMetadata::LinkRoot::kPostTessellation);
    v.present = true;
    v.tessellationMode = t.i8(PT::kTessellationMode);
    v.second = t.i8(PT::kSecondValue);
    v.kind = t.i8(PT::kKind);
    v.flag = t.flag(PT::kFlag);
    return v;
}

bool VertexProgramVariant::replyFits(const TKCDeserializedReply& reply, bool supportIndirectCommandBuffers)
{
    // Without indirect command buffers the offsets are not examined and the reply is accepted.
    return !supportIndirectCommandBuffers || VertexProgramVariantESLState::driverEIOffsets(reply).has_value();
}

bool VertexProgramVariant::offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t bindPoint)
{
    TableWords words;
    if (kind == 131) {
        words.put(DriverArgumentOffset::make(4, bindPoint & 0x1FFFFFFF).word);
    } else if (kind == 60) {
        // Values past the table name no driver word: word 0 stands in.
        const auto& table = vertexDriverValueWords();
        // The bounds test keeps an out-of-range bind point from reading past the table. One word
        // is still put in that case, unlike a kind that nobody handles, which puts none.
        words.put(bindPoint < table.size() ? DriverArgumentOffset::make(0, table[bindPoint]).word : 0);
    } else if (!writeSharedArgumentWords(words, kind, bindPoint, false)) {
        writeVertexFixedWords(words, kind, false);  // any other kind writes nothing
    }
    return words.copyTo(out);
}

VertexProgramVariant::VertexProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                           const ProgramBindingRemap& remap, const void* argumentLayouts,
                                           const VsStateConfigGen3& config, bool useIndirectCodeHeap,
                                           const void* profileControl, bool, Ref<KLNData> retainedData)
    : ProgramVariant(d, reply, name_, remap, useIndirectCodeHeap), fragmentPrimitiveId(config.fragmentPrimitiveId),
      retained_data(std::move(retainedData))
{
    // The state is created first because the figures, the link step and the resource slots below
    // all work on it.
    esl = std::make_unique<HAL300::VertexProgramVariantESLState>(
        d, reply, name, remap, eslCodeView(), argumentLayouts, config, useIndirectCodeHeap,
        static_cast<const USCProfileControlGen1*>(profileControl));
    adoptCodeResources(*esl);
    esl->heapBytes += total_bytes;
    esl->buildUniqueResourceMask();
    // The state-load program starts the shader with the register, stack and interface figures its state
    // read from the reply.
    loadShaderFigures = {esl->temporaryRegisterCount, esl->spillBufferBytes, esl->iprBufferBytes};
    writeMainLoadShaderWords();

    internalRelocationsApplied = prepareStageLink(*this, *esl, reply, d, linkInfo);

    vs_state_word = vsStateWord(config);
    const TKCMetadataTable stage = linkRootTable(reply, TKCMetadata::LinkRoot::kStage);
    const VsStateCounts first = vertexSubTableCounts(stage.table(TKCMetadata::Stage::kVaryings));
    const VsStateCounts second = vertexSubTableCounts(stage.table(TKCMetadata::Stage::kSecondVaryings));
    vs_state_record = vsStateRecord(first, second);
    // Placing the record fills in the allocation, resource and pointer members, so the byte count
    // and resource slot 1 can be set only afterwards.
    placeVsStateRecord(d, vs_state_record, vs_state_allocation, vs_state_resource, vs_state_pointer);
    vs_state_bytes += static_cast<uint32_t>(vs_state_allocation.length);
    esl->resources[1] = vs_state_resource;

    const PostTessellationValues aux = readPostTessellationValues(reply);
    tessellationMode = aux.tessellationMode;
    postTessellationSecond = aux.second;
    postTessellationKind = aux.kind;
    postTessellationFlag = aux.flag;
    // Slot 1 was filled after the first mask was built, so the mask is built again to take in the
    // vs-state resource.
    esl->buildUniqueResourceMask();

    // Tests one bit of the stage buffer mask. With only bit 59 set, the first flag is true and the
    // second false, which is enough to put off finalizing.
    const auto binds = [&](unsigned bindPoint) { return ((esl->stageBufferMask[0] >> bindPoint) & 1) != 0; };
    bindsBinaryFunctions[0] = binds(kBufferBindPointLinkedA);
    bindsBinaryFunctions[1] = binds(kBufferBindPointLinkedB);
    // This has to stay the last step: finalizing drops the state's configuration copy and uses the
    // figures, flags and resources set above.
    if (!needsRuntimeState()) finalize();
}

// Leaves esl null and does not finalize; finishStatePrograms returns at once for such a shell.
VertexProgramVariant::VertexProgramVariant(Device& d, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap,
                                           std::unique_ptr<MeshProgramVariant> mesh)
    : ProgramVariant(d, reply, {}, remap), meshVariant(std::move(mesh))
{
}

VertexProgramVariant::~VertexProgramVariant()
{
    // The clone flag is passed along because a clone holds a copy of the allocation it does not
    // own; releasing it there would free the record under the source variant.
    releaseVsStateRecord(vs_state_allocation, is_clone);
    // The explicit resets fix the order: the attachment goes first and the state-load state last,
    // before the remaining members and the base class are destroyed.
    attachment.reset();
    retained_data = {};
    varyings = {};
    esl.reset();
}

// Needs a non-null esl. The constructor, finishStatePrograms and updateWithRuntimeState all come
// through here, so the main program's words are derived in one way.
void VertexProgramVariant::writeMainLoadShaderWords()
{
    writeLoadShaderWords(esl->encoder, loadShaderFigures, launchCounts(esl->loadShaderWordB, esl->backendField37));
}

void VertexProgramVariant::finishStatePrograms()
{
    if (!esl) return;
    // When the state asks to skip this, the words written by the constructor stay in place.
    if (!esl->skipLoadShaderSetup) writeMainLoadShaderWords();
    writeConstantCalculationInfo(*esl);
    refreshExecuteIndirectProgram(*esl, loadShaderFigures, launchCounts(esl->loadShaderWordB, esl->backendField37));
    // The draw records that follow read the encoder's count words and the configuration, so they
    // are made after the load-shader words are written and before the configuration is dropped.
    esl->finish();
    // ---- draw emission ----
    // The direct draws' stage records, from the main program's count words (the runtime states a
    // pipeline merges later leave those words as they are).
    if (esl->vertexConfig)
        for (size_t i = 0; i < drawStageRecords.size(); ++i)
            drawStageRecords[i] = vertexShaderStateRecord(esl->encoder.registerCounts[0], esl->encoder.registerCounts[1],
                                                          *esl->vertexConfig,
                                                          HAL300::VertexProgramVariantESLState::kExecuteIndirectRecordSelects[i]);
    // ---- end of draw emission ----
    // The execute-indirect records were written at construction; the configuration copy is no longer read.
    esl->vertexConfig.reset();
    writeStageMasks(*esl);
    esl->buildUniqueResourceMask();
}

void VertexProgramVariant::finalize()
{
    // Test and set of the flag both happen under the lock, so the gather runs once even with
    // several pipelines sharing the variant. The callback must not lock this mutex again, as
    // std::mutex is not recursive.
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    if (finalized) return;
    finalizeStageGather<VertexDriverArgumentTable>(*this, ThreadgroupBindingRule::Vertex, offsetForConstantType,
                                                   [this] { finishStatePrograms(); });
    finalized = true;
}

void VertexProgramVariant::updateWithRuntimeState(const DynamicLoader::RuntimeState& state)
{
    {
        const std::lock_guard<std::mutex> hold(runtimeMutex);
        // The merge comes first, since the lines below carry loadShaderFigures into the state and
        // then rebuild the main and execute-indirect programs from it. Without them the programs
        // would keep starting the shader with the earlier register and stack figures.
        mergeRuntimeState(state, ThreadgroupBindingRule::Vertex, {});
        if (esl) {
            esl->temporaryRegisterCount = loadShaderFigures.temporaryRegisterCount;
            esl->spillBufferBytes = loadShaderFigures.spillBufferBytes;
            esl->iprBufferBytes = loadShaderFigures.iprBufferBytes;
            writeMainLoadShaderWords();
            refreshExecuteIndirectProgram(*esl, loadShaderFigures,
                                          launchCounts(esl->loadShaderWordB, esl->backendField37));
        }
    }
    // The wrapped mesh variant has its own lock.
    if (meshVariant) meshVariant->updateWithRuntimeState(state);
}

// ---- Deep clones of pipelines
VertexProgramVariant::VertexProgramVariant(const VertexProgramVariant& s, VariantCloneCopy tag) : ProgramVariant(s, tag)
{
    // A shell's null state stays null in the clone.
    if (s.esl) esl = std::make_unique<HAL300::VertexProgramVariantESLState>(*s.esl, ESLStateSharedCopy{});
    vs_state_word = s.vs_state_word;
    vs_state_record = s.vs_state_record;
    vs_state_pointer = s.vs_state_pointer;
    vs_state_resource = s.vs_state_resource;
    // Copies the handle only, not the record behind it, so the source has to outlive the clone's
    // use of it.
    vs_state_allocation = s.vs_state_allocation;
    varyings = s.varyings;
    tessellationMode = s.tessellationMode;
    postTessellationSecond = s.postTessellationSecond;
    postTessellationKind = s.postTessellationKind;
    postTessellationFlag = s.postTessellationFlag;
    fragmentPrimitiveId = s.fragmentPrimitiveId;
    retained_data = s.retained_data;
    vs_state_bytes = s.vs_state_bytes;
    // A clone of a finalized variant counts as finalized too, which is why the finished draw
    // records are copied below rather than made again.
    finalized = s.finalized;
    linkInfo = s.linkInfo;
    internalRelocationsApplied = s.internalRelocationsApplied;
    bindsBinaryFunctions[0] = s.bindsBinaryFunctions[0];
    bindsBinaryFunctions[1] = s.bindsBinaryFunctions[1];
    // The wrapped variant gets a clone of its own, so a later runtime-state update of this shell
    // does not go to the source's mesh variant.
    if (s.meshVariant) meshVariant = std::make_unique<HAL300::MeshProgramVariant>(*s.meshVariant, tag);
    drawStageRecords = s.drawStageRecords;  // draw emission
}

}  // namespace Tarn
