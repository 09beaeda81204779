#include "programs/variants/compute_program_variant.h"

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
namespace CLS = TKCMetadata::ComputeLoadStage;

// Driver argument words the compute encoder writes at dispatch (section 0 of the argument table).
constexpr uint32_t kThreadgroupMemoryOffsetWords = 474;  // + i: offset of threadgroup-memory argument i
// Where an indirect compute command keeps its threadgroup-memory offsets in its own argument area.
constexpr uint32_t kIndirectThreadgroupMemoryOffsetWords = 34;

// Driver words of the kinds that name no binding: kind -> the section-0 words, in order.
struct FixedWords {
    uint32_t kind;
    std::array<uint32_t, 3> words;
    uint8_t count;
};
constexpr FixedWords kDriverWords[] = {
    {94, {3}, 1},        {38, {4}, 1},        {39, {5}, 1},         {40, {6}, 1},
    {35, {7}, 1},        {36, {8}, 1},        {37, {9}, 1},         {45, {10}, 1},
    {46, {11}, 1},       {47, {12}, 1},       {32, {13}, 1},        {33, {14}, 1},
    {34, {15}, 1},       {44, {16, 17}, 2},   {64, {18, 19}, 2},    {72, {20, 21, 22}, 3},
    {73, {23, 24, 25}, 3}, {118, {26, 27}, 2}, {119, {28, 29}, 2},  {42, {470}, 1},
    {58, {471}, 1},      {111, {472}, 1},     {84, {473}, 1},
};
// The same kinds' execute-indirect sources: class-1 words name words of the indirect compute command's
// own argument area (its stage-in origin in words 12-14, its stage-in size in words 15-17, threadgroup
// counts and sizes from word 18); class-0 words the driver argument words of the same number.
struct FixedSources {
    uint32_t kind;
    uint32_t sourceClass;
    std::array<uint32_t, 3> offsets;
    uint8_t count;
};
constexpr FixedSources kExecuteIndirectSources[] = {
    {38, 1, {0x12}, 1},  {39, 1, {0x13}, 1},  {40, 1, {0x14}, 1},
    {35, 1, {0x15}, 1},  {36, 1, {0x16}, 1},  {37, 1, {0x17}, 1},
    {45, 1, {0x18}, 1},  {46, 1, {0x19}, 1},  {47, 1, {0x1A}, 1},
    {32, 1, {0x1B}, 1},  {33, 1, {0x1C}, 1},  {34, 1, {0x1D}, 1},
    {44, 1, {0x1E, 0x1F}, 2}, {42, 1, {0x20}, 1}, {94, 1, {0x21}, 1}, {111, 1, {0x45}, 1},
    {72, 1, {0x0C, 0x0D, 0x0E}, 3},
    // Kind 73 is the stage-in region's size: the indirect command keeps it beside the origin kind 72
    // reads, in words 15-17 of its argument area (the project's choice; the command's writer puts the
    // size there).
    {73, 1, {0x0F, 0x10, 0x11}, 3},
    {58, 0, {471}, 1},   {84, 0, {473}, 1},   {64, 0, {18, 19}, 2},
    {118, 0, {26, 27}, 2}, {119, 0, {28, 29}, 2},
};

constexpr unsigned kBufferBindPointLinkedA = 56;
constexpr unsigned kBufferBindPointLinkedB = 58;


}  // namespace

bool ComputeProgramVariant::offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value,
                                                  ThreadgroupMemoryIndexList& threadgroupIndices)
{
    TableWords words;
    if (kind == 43) {
        // The offset of threadgroup-memory argument `value` in the threadgroup's memory.
        if (value > ThreadgroupMemoryIndexList::kMaxIndex || out.empty()) return false;
        words.put(DriverArgumentOffset::make(0, kThreadgroupMemoryOffsetWords + value).word);
        return words.copyTo(out) && threadgroupIndices.add(value);
    }
    if (kind == 131) {
        words.put(DriverArgumentOffset::make(4, value & 0x1FFFFFFF).word);
        return words.copyTo(out);
    }
    if (writeSharedArgumentWords(words, kind, value, false)) return words.copyTo(out);
    for (const FixedWords& f : kDriverWords)
        if (f.kind == kind) {
            for (uint8_t i = 0; i < f.count; ++i) words.put(DriverArgumentOffset::make(0, f.words[i]).word);
            return words.copyTo(out);
        }
    return true;  // any other kind writes nothing
}

DriverEIOffsetWords ComputeProgramVariant::executeIndirectOffsetForConstantType(uint8_t kind, int32_t signedValue)
{
    const uint32_t value = static_cast<uint32_t>(signedValue);
    TableWords words;
    if (kind == 43) {
        if (value > ThreadgroupMemoryIndexList::kMaxIndex) return {};  // such a reply is refused before construction
        words.put(driverEIOffset(1, kIndirectThreadgroupMemoryOffsetWords + value));
        return words.executeIndirectWords();
    }
    if (kind == 131) {
        words.put(driverEIOffset(3, value));
        return words.executeIndirectWords();
    }
    if (writeSharedArgumentWords(words, kind, value, true)) return words.executeIndirectWords();
    for (const FixedSources& f : kExecuteIndirectSources)
        if (f.kind == kind) {
            for (uint8_t i = 0; i < f.count; ++i) words.put(driverEIOffset(f.sourceClass, f.offsets[i]));
            return words.executeIndirectWords();
        }
    return {};
}

std::optional<std::vector<DriverEIOffset>> ComputeProgramVariant::driverEIOffsets(const TKCDeserializedReply& reply)
{
    return buildDriverEIOffsets(reply, executeIndirectOffsetForConstantType);
}

bool ComputeProgramVariant::replyFits(const TKCDeserializedReply& reply, bool supportIndirectCommandBuffers)
{
    return stageReplyFits(reply, supportIndirectCommandBuffers, executeIndirectOffsetForConstantType);
}

ComputeProgramVariant::ComputeProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                             const ProgramBindingRemap& remap, const void* argumentLayouts,
                                             bool supportIndirectCommandBuffers, const void* profileControl)
    : ProgramVariant(d, reply, name_, remap, supportIndirectCommandBuffers),
      esl(makeESLState(ProgramVariantType::Compute, &reply, &remap,
                       static_cast<const USCProfileControlGen1*>(profileControl))),
      figures(readComputeVariantFigures(driverProgramTable(reply)))
{
    const TKCMetadataTable binding = driverProgramTable(reply);
    const TKCMetadataTable loadStage = linkRootTable(reply, TKCMetadata::LinkRoot::kComputeLoadStage);
    const TKCMetadataTable stage = backendStageTable(reply);
    launch_flag = binding.flag(P::kLaunchFlag);
    const StageThreadgroupFigures tg =
        readStageThreadgroupFigures(binding, stage, loadStage.u32(CLS::kMaxTotalThreadsPerThreadgroup));
    stage_memory_bytes = tg.stageMemoryBytes;
    esl->stageMemoryBytes = stage_memory_bytes;
    setLoadShaderStageMemory(esl->encoder, stage_memory_bytes);
    // The state-load program starts the kernel with the register, stack and interface figures its state
    // read from the reply.
    loadShaderFigures = {esl->temporaryRegisterCount, esl->spillBufferBytes, esl->iprBufferBytes};
    writeLoadShaderWords(esl->encoder, loadShaderFigures, mainLaunchCounts());

    if (supportIndirectCommandBuffers &&
        setupStageExecuteIndirect(*esl, d, reply, argumentLayouts, profileControl, executeIndirectOffsetForConstantType))
        publishExecuteIndirectProgram(*esl);
    esl->buildUniqueResourceMask();
    writeStageMasks(*esl);
    stageBufferMask = esl->stageBufferMask;
    esl->heapBytes += total_bytes;

    internalRelocationsApplied = prepareStageLink(*this, *esl, reply, d, linkInfo);

    load_stage_flag_2 = loadStage.flag(CLS::kFlag2);
    load_stage_flag_1 = loadStage.flag(CLS::kFlag1);
    stage_flag_3 = stage.flag(TKCMetadata::BackendStage::kFlag3);
    load_stage_flag_5 = loadStage.flag(CLS::kFlag5);
    any_threadgroup_size = loadStage.flag(CLS::kAnyThreadgroupSize);
    declared_max_total_threads_per_threadgroup = tg.declaredMaxTotalThreadsPerThreadgroup;
    reserved_threadgroup_words = tg.reservedThreadgroupWords;
    static_threadgroup_memory_length = tg.staticThreadgroupMemoryLength;
    max_total_threads_per_threadgroup = tg.maxTotalThreadsPerThreadgroup;
    thread_capacity = kThreadCapacity;

    if (!needsRuntimeState()) finalize();
}

ComputeProgramVariant::~ComputeProgramVariant() = default;

bool ComputeProgramVariant::needsRuntimeState() const
{
    const uint64_t linked = (uint64_t{1} << kBufferBindPointLinkedA) | (uint64_t{1} << kBufferBindPointLinkedB);
    return (stageBufferMask[0] & linked) != 0;
}

LoadShaderLaunchCounts ComputeProgramVariant::mainLaunchCounts() const
{
    return launchCounts(esl->loadShaderWordB, esl->backendField37);
}

std::span<const uint32_t> ComputeProgramVariant::launchWords(KernelDispatchForm form) const
{
    switch (form) {
    case KernelDispatchForm::Threadgroups: return dispatch_threadgroups_words;
    case KernelDispatchForm::IndirectThreadgroups: return dispatch_threadgroups_indirect_words;
    case KernelDispatchForm::IndirectThreads: return dispatch_threads_indirect_words;
    case KernelDispatchForm::Threads: return dispatch_threads_words;
    }
    return {};
}

void ComputeProgramVariant::writeLaunchTemplates()
{
    using L = KernelLaunchWordsLayout;
    const LoadShaderLaunchCounts counts = launchCountsOf(esl->encoder);
    const auto fill = [&](std::span<uint32_t> words, bool indirectThreadgroups, bool indirectThreads) {
        SysRecord<L> r;
        r.set(L::registerCount, counts.r & L::registerCount.maxValue());
        r.set(L::subKernelXTarget, kSubKernelXTargetWorkitems);
        r.set(L::launchFlag, launch_flag ? 1 : 0);
        r.set(L::indirectThreadgroups, indirectThreadgroups ? 1 : 0);
        r.set(L::indirectThreads, indirectThreads ? 1 : 0);
        r.set(L::loadShaderWordCount, counts.u & L::loadShaderWordCount.maxValue());
        r.set(L::templateFlag, 1);
        const auto filled = r.words32();
        std::copy(filled.begin(), filled.end(), words.begin());
    };
    fill(dispatch_threadgroups_words, false, false);
    fill(dispatch_threads_words, false, false);
    fill(dispatch_threadgroups_indirect_words, true, false);
    fill(dispatch_threads_indirect_words, false, true);
}

void ComputeProgramVariant::finishStatePrograms()
{
    if (!esl->skipLoadShaderSetup) writeLoadShaderWords(esl->encoder, loadShaderFigures, mainLaunchCounts());
    writeConstantCalculationInfo(*esl);
    refreshExecuteIndirectProgram(*esl, loadShaderFigures, mainLaunchCounts());
    esl->finish();
    writeLaunchTemplates();
    writeStageMasks(*esl);
    stageBufferMask = esl->stageBufferMask;
    esl->buildUniqueResourceMask();
}

void ComputeProgramVariant::finalize()
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    if (finalized) return;
    const bool lists = binding_remap && bindings_and_dma_list;
    ThreadgroupMemoryIndexList& indices = globalBindings.threadgroup_memory_indices;
    finalizeStageGather<ComputeDriverArgumentTable>(
        *this, ThreadgroupBindingRule::Compute,
        [&indices](std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value) {
            return offsetForConstantType(out, kind, value, indices);
        },
        [this] { finishStatePrograms(); });
    // Driver bind point 38 is no special binding of a finalized compute variant.
    if (lists) special_binding_mask[0] &= ~(uint64_t{1} << 38);
    finalized = true;
}

}  // namespace Tarn
