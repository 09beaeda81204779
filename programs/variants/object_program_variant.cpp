/*
 * Turns an object-stage compiler reply into a variant with its state-load programs and launch
 * words, and holds the special-binding word tables that the mesh stage shares. Construction fills
 * the state-load state, sets up the execute-indirect program if asked, records the bind point
 * masks and prepares linking; the order matters because later steps read what earlier ones stored.
 * It then finalizes at once, unless bind point 59 or 60 is in use and pipeline creation has to
 * link first. Finalizing passes the argument table and the closing state-program step to the
 * shared gather code while holding the runtime mutex.
 */
#include "programs/variants/object_program_variant.h"

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/execute_indirect_esl.h"
#include "programs/variants/program_bindings_list.h"
#include "programs/variants/segmented_argument_gatherer.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace SB = TKCMetadata::SpecialBinding;
namespace OLS = TKCMetadata::ObjectLoadStage;

// Driver argument word of threadgroup-memory argument 0's offset (argument i at + i).
constexpr uint32_t kThreadgroupMemoryOffsetWords = 166;

// Driver words (section 0) of the kinds that name no binding; the execute-indirect sources of the same
// kinds are the class-0 words of the same numbers.
struct FixedWords {
    uint32_t kind;
    std::array<uint32_t, 2> words;
    // Number of `words` in use. A count of 0 is still an entry, one that writes nothing, and
    // differs from a kind that has no entry at all.
    uint8_t count;
};
constexpr FixedWords kDriverWords[] = {
    {64, {4, 5}, 2}, {84, {237}, 1}, {111, {236}, 1}, {118, {6, 7}, 2}, {119, {8, 9}, 2},
};
// The mesh stage's words in place of the object's (kind 111 writes none), in the same two forms.
constexpr FixedWords kMeshDriverWords[] = {{84, {167}, 1}, {108, {168}, 1}, {111, {}, 0}};
// The mesh stage's kind 43: every binding reads driver word 166 (no argument index is listed); its
// execute-indirect source is class 1, offset 0x24.
constexpr uint32_t kMeshThreadgroupMemoryWord = 166;
constexpr uint32_t kMeshThreadgroupMemorySource = 0x24;

// Mesh entries are searched first so that they hide the object's. For the mesh stage kind 84 gives
// word 167, kind 64 falls through to words 4 and 5, and kind 111 stops at its empty entry instead
// of reaching word 236. For the object stage kind 108 has no entry and gives null.
const FixedWords* fixedWordsOf(ObjectTableStage stage, uint32_t kind)
{
    if (stage == ObjectTableStage::Mesh)
        for (const FixedWords& f : kMeshDriverWords)
            if (f.kind == kind) return &f;
    for (const FixedWords& f : kDriverWords)
        if (f.kind == kind) return &f;
    return nullptr;
}

constexpr unsigned kBufferBindPointLinkedA = 59;
constexpr unsigned kBufferBindPointLinkedB = 60;


std::array<uint32_t, 3> xyz(const TKCMetadataTable& t)
{
    return {t.u32(0), t.u32(1), t.u32(2)};
}

}  // namespace

// Words are collected locally and copied to `out` in one go, so the copy's result tells whether
// they fit. Kinds 43 and 131 are settled before the shared and fixed tables are asked.
bool objectTableArgumentOffset(ObjectTableStage stage, std::span<DriverArgumentOffset> out, uint32_t kind,
                               uint32_t value, ThreadgroupMemoryIndexList& threadgroupIndices)
{
    const bool mesh = stage == ObjectTableStage::Mesh;
    TableWords words;
    if (kind == 43 && mesh) {
        words.put(DriverArgumentOffset::make(0, kMeshThreadgroupMemoryWord).word);
        return words.copyTo(out);
    }
    if (kind == 43) {
        // The largest listable index is 34, so the highest word written below is 166 + 34 = 200.
        if (value > ThreadgroupMemoryIndexList::kMaxIndex) return false;
        words.put(DriverArgumentOffset::make(0, kThreadgroupMemoryOffsetWords + value).word);
        // The copy comes first, so an index is listed only once its word has found room in `out`.
        return words.copyTo(out) && threadgroupIndices.add(value);
    }
    if (kind == 131) {
        // Only the low 29 bits of the value go into the word: 0xE0000005 is written as 5.
        words.put(DriverArgumentOffset::make(4, value & 0x1FFFFFFF).word);
        return words.copyTo(out);
    }
    if (writeSharedArgumentWords(words, kind, value, false)) return words.copyTo(out);
    if (const FixedWords* f = fixedWordsOf(stage, kind)) {
        for (uint8_t i = 0; i < f->count; ++i) words.put(DriverArgumentOffset::make(0, f->words[i]).word);
        return words.copyTo(out);
    }
    return true;  // any other kind writes nothing
}

// Resolves kinds in the same order as the argument table, but answers with an offset class and an
// offset. An empty result means that the kind contributes no offset.
DriverEIOffsetWords objectTableExecuteIndirectOffset(ObjectTableStage stage, uint8_t kind, int32_t signedValue)
{
    const bool mesh = stage == ObjectTableStage::Mesh;
    // A negative value becomes a large unsigned one, so -1 for the object's kind 43 fails the
    // index check below and yields an empty result.
    const uint32_t value = static_cast<uint32_t>(signedValue);
    TableWords words;
    if (kind == 43 && mesh) {
        words.put(driverEIOffset(1, kMeshThreadgroupMemorySource));
        return words.executeIndirectWords();
    }
    if (kind == 43) {
        // Class 2: the indirect command's threadgroup-memory offsets, by argument index.
        if (value > ThreadgroupMemoryIndexList::kMaxIndex) return {};  // such a reply is refused before construction
        words.put(driverEIOffset(2, value));
        return words.executeIndirectWords();
    }
    if (kind == 131) {
        // The object reads the value's class-0 word, the mesh stage its class-3 word.
        words.put(driverEIOffset(mesh ? 3 : 0, value));
        return words.executeIndirectWords();
    }
    if (writeSharedArgumentWords(words, kind, value, true)) return words.executeIndirectWords();
    if (const FixedWords* f = fixedWordsOf(stage, kind)) {
        // Fixed words keep their numbers and take class 0: the mesh stage's kind 84 gives class 0,
        // offset 167.
        for (uint8_t i = 0; i < f->count; ++i) words.put(driverEIOffset(0, f->words[i]));
        return words.executeIndirectWords();
    }
    return {};
}

bool ObjectProgramVariant::offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value,
                                                 ThreadgroupMemoryIndexList& threadgroupIndices)
{
    return objectTableArgumentOffset(ObjectTableStage::Object, out, kind, value, threadgroupIndices);
}

DriverEIOffsetWords ObjectProgramVariant::executeIndirectOffsetForConstantType(uint8_t kind, int32_t value)
{
    return objectTableExecuteIndirectOffset(ObjectTableStage::Object, kind, value);
}

std::optional<std::vector<DriverEIOffset>> ObjectProgramVariant::driverEIOffsets(const TKCDeserializedReply& reply)
{
    return buildDriverEIOffsets(reply, executeIndirectOffsetForConstantType);
}

// Passes the same table function as the constructor and `driverEIOffsets`, so a reply is judged by
// the offsets that construction will really use.
bool ObjectProgramVariant::replyFits(const TKCDeserializedReply& reply, bool supportIndirectCommandBuffers)
{
    return stageReplyFits(reply, supportIndirectCommandBuffers, executeIndirectOffsetForConstantType);
}

ObjectProgramVariant::ObjectProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                           const ProgramBindingRemap& remap, const void* argumentLayouts,
                                           bool supportIndirectCommandBuffers, bool passthrough_, const void* profileControl)
    : ProgramVariant(d, reply, name_, remap, supportIndirectCommandBuffers), passthrough(passthrough_),
      esl(makeESLState(ProgramVariantType::Object, &reply, &remap,
                       static_cast<const USCProfileControlGen1*>(profileControl)))
{
    const TKCMetadataTable binding = driverProgramTable(reply);
    const TKCMetadataTable stage = backendStageTable(reply);
    const TKCMetadataTable loadStage = linkRootTable(reply, TKCMetadata::LinkRoot::kObjectLoadStage);
    const StageThreadgroupFigures tg =
        readStageThreadgroupFigures(binding, stage, loadStage.u32(OLS::kMaxTotalThreadsPerThreadgroup));
    // The byte count is kept in the variant, in the state and in the encoder's load-shader setup.
    // All three have to agree, so a change to one must reach the others.
    stage_memory_bytes = tg.stageMemoryBytes;
    esl->stageMemoryBytes = stage_memory_bytes;
    setLoadShaderStageMemory(esl->encoder, stage_memory_bytes);
    // The state-load program starts the shader with the register, stack and interface figures its state
    // read from the reply.
    loadShaderFigures = {esl->temporaryRegisterCount, esl->spillBufferBytes, esl->iprBufferBytes};
    writeLoadShaderWords(esl->encoder, loadShaderFigures, mainLaunchCounts());
    threadgroup_size = xyz(loadStage.table(OLS::kThreadgroupSize));
    required_threads_per_threadgroup = xyz(loadStage.table(OLS::kRequiredThreadsPerThreadgroup));
    declared_max_total_threads_per_threadgroup = tg.declaredMaxTotalThreadsPerThreadgroup;
    payload_length = loadStage.u32(OLS::kPayloadLength);
    stage_flag_10 = stage.flag(TKCMetadata::BackendStage::kFlag10);

    // The launch words are read only after the setup has succeeded; otherwise they keep their
    // initial zeros.
    if (supportIndirectCommandBuffers &&
        setupStageExecuteIndirect(*esl, d, reply, argumentLayouts, profileControl, executeIndirectOffsetForConstantType))
        execute_indirect_load_shader_words = executeIndirectLaunchWords(*esl, stage_flag_10);
    // Runs after the execute-indirect setup because the masks also cover the bind points of that
    // program. The copy taken next is what `needsRuntimeState` tests at the end of the
    // constructor.
    writeStageMasks(*esl);
    stageBufferMask = esl->stageBufferMask;
    esl->buildUniqueResourceMask();
    esl->heapBytes += total_bytes;

    if (!passthrough) internalRelocationsApplied = prepareStageLink(*this, *esl, reply, d, linkInfo);

    load_stage_flag_5 = loadStage.flag(OLS::kFlag5);
    reserved_threadgroup_words = tg.reservedThreadgroupWords;
    static_threadgroup_memory_length = tg.staticThreadgroupMemoryLength;
    max_total_threads_per_threadgroup = tg.maxTotalThreadsPerThreadgroup;

    // Has to stay last: finalizing reads the state, masks and link results set above. With bind
    // point 59 or 60 in use the variant leaves here unfinished, with `finalized` still false.
    if (!needsRuntimeState()) finalize();
}

ObjectProgramVariant::~ObjectProgramVariant() = default;

bool ObjectProgramVariant::needsRuntimeState() const
{
    // Bits 59 and 60 of the first mask word, together 0x1800000000000000. Either one alone is
    // enough to defer finalizing.
    const uint64_t linked = (uint64_t{1} << kBufferBindPointLinkedA) | (uint64_t{1} << kBufferBindPointLinkedB);
    return (stageBufferMask[0] & linked) != 0;
}

LoadShaderLaunchCounts ObjectProgramVariant::mainLaunchCounts() const
{
    return launchCounts(esl->loadShaderWordB, esl->backendField37);
}

// Runs as the callback of `finalize`, so the runtime mutex is already held and must not be taken
// again here.
void ObjectProgramVariant::finishStatePrograms()
{
    // Repeats the constructor's write, since the figures may have grown through a linking
    // pipeline's runtime state in the meantime.
    if (!esl->skipLoadShaderSetup) writeLoadShaderWords(esl->encoder, loadShaderFigures, mainLaunchCounts());
    writeConstantCalculationInfo(*esl);
    refreshExecuteIndirectProgram(*esl, loadShaderFigures, mainLaunchCounts());
    // The refreshed program needs fresh launch words; those taken in the constructor describe the
    // program as it was before the refresh.
    execute_indirect_load_shader_words = executeIndirectLaunchWords(*esl, stage_flag_10);
    esl->finish();
    // The counts are read back from the encoder, so this has to follow the last change to the main
    // program's load-shader words.
    main_load_shader_words = loadShaderLaunchWords(launchCountsOf(esl->encoder), stage_flag_10);
    writeStageMasks(*esl);
    stageBufferMask = esl->stageBufferMask;
    esl->buildUniqueResourceMask();
}

void ObjectProgramVariant::finalize()
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    // Tested under the lock, so of several pipelines sharing the variant one does the work and the
    // others return after it has finished.
    if (finalized) return;
    // The argument table adds kind-43 indices to this list while the words are written, so it is
    // bound into the callback by reference.
    ThreadgroupMemoryIndexList& indices = globalBindings.threadgroup_memory_indices;
    finalizeStageGather<ObjectDriverArgumentTable>(
        *this, ThreadgroupBindingRule::Object,
        [&indices](std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value) {
            return offsetForConstantType(out, kind, value, indices);
        },
        [this] { finishStatePrograms(); });
    finalized = true;
}

// ---- Deep clones of pipelines
ObjectProgramVariant::ObjectProgramVariant(const ObjectProgramVariant& s, VariantCloneCopy tag) : ProgramVariant(s, tag)
{
    passthrough = s.passthrough;
    // A clone of a finalized variant counts as finalized too, so calling `finalize` on it does not
    // gather a second time.
    finalized = s.finalized;
    // A source without state-load state leaves the clone's pointer null.
    if (s.esl) esl = s.esl->makeSharedCopy();
    linkInfo = s.linkInfo;
    internalRelocationsApplied = s.internalRelocationsApplied;
    main_load_shader_words = s.main_load_shader_words;
    execute_indirect_load_shader_words = s.execute_indirect_load_shader_words;
    threadgroup_size = s.threadgroup_size;
    required_threads_per_threadgroup = s.required_threads_per_threadgroup;
    payload_length = s.payload_length;
    declared_max_total_threads_per_threadgroup = s.declared_max_total_threads_per_threadgroup;
    stage_flag_10 = s.stage_flag_10;
    stage_memory_bytes = s.stage_memory_bytes;
    reserved_threadgroup_words = s.reserved_threadgroup_words;
    static_threadgroup_memory_length = s.static_threadgroup_memory_length;
    max_total_threads_per_threadgroup = s.max_total_threads_per_threadgroup;
    load_stage_flag_5 = s.load_stage_flag_5;
    stageBufferMask = s.stageBufferMask;
}

}  // namespace Tarn
