/*
 * Builds the variant of a fragment function from the compiler's reply and the pipeline's key. The
 * constructor makes the state-load state, hands it the code's resources, copies the reply's facts
 * into fields and packs the ISP and control words from them. It then finalizes the variant, unless
 * the state uses a buffer bind point that linking fills, in which case `finalize` is left to a
 * later caller. When the key leaves formats, masks or blending open, the ISP word is not computed
 * here; `statelessIspInputs` and `ispWord` produce it from draw buffers given later. `finalize`
 * and `updateWithRuntimeState` both hold `runtimeMutex` for their whole run.
 */
#include "programs/variants/fragment_program_variant.h"

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/shader_pass_info.h"
#include "programs/variants/program_bindings_list.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace FL = TKCMetadata::FragmentLoad;
namespace FSI = TKCMetadata::FragmentShaderInfo;

// Kinds with fixed runs of section-0 words in the fragment driver table (486 words; 168 to 183 the
// per-sample words of kind 75, from 184 the threadgroup words of kind 43 and of linked threadgroup
// buffers).
constexpr Tarn::DriverWordRun kFragmentDriverWords[] = {
    {64, 4, 2},    {105, 6, 2},   {106, 8, 1},   {107, 9, 1},   {140, 10, 1},  {27, 219, 4},  {28, 223, 2},
    {25, 225, 1},  {24, 226, 1},  {56, 227, 1},  {142, 228, 256}, {111, 484, 1}, {112, 485, 1},
};
constexpr uint32_t kPerSampleFirstWord = 168;    // kind 75: two per sample
constexpr uint32_t kThreadgroupFirstWord = 184;  // kind 43: + the bind point
// The order of the fourteen copied words: fragment load table fields.
constexpr unsigned kCopiedWordFields[14] = {14, 13, 25, 26, 27, 15, 16, 17, 18, 19, 20, 21, 22, 12};

TKCMetadataTable sectionRoot(const TKCDeserializedReply& reply, TKCDeserializedReply::Slot slot)
{
    return TKCMetadataTable::root(reply.section(slot).bytes());
}

}  // namespace

// Kinds whose words depend on an argument are handled first, then the words shared between stages,
// then the fixed runs, so a kind known to an earlier step does not reach a later one. A kind that
// no step knows counts as success with nothing written.
bool FragmentProgramVariant::offsetForConstantType(std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t bindPoint,
                                                   uint32_t sampleCount)
{
    TableWords words;
    switch (kind) {
    case 75: {
        // The run is made per call because its length follows the sample count: 4 samples take
        // words 168 to 175, and 8 samples end at 183, the last word before the threadgroup words.
        const DriverWordRun perSample[] = {{75, kPerSampleFirstWord, 2 * sampleCount}};
        return writeDriverWordRun(perSample, out, kind).value_or(true);
    }
    case 43:
        // Bind point 0 reads word 184, and bind point 34 reads word 218, the last one before the
        // run of kind 27 at 219.
        words.put(DriverArgumentOffset::make(0, bindPoint + kThreadgroupFirstWord).word);
        return words.copyTo(out);
    case 131:
        words.put(DriverArgumentOffset::make(4, bindPoint & 0x1FFFFFFF).word);
        return words.copyTo(out);
    default: break;
    }
    if (writeSharedArgumentWords(words, kind, bindPoint, false)) return words.copyTo(out);
    return writeDriverWordRun(kFragmentDriverWords, out, kind).value_or(true);  // any other kind writes nothing
}

// Reads the variant without changing it, so that one variant can serve draws with different draw
// buffers. Without draw buffers the pass information, the flag and the sample count stay 0, and
// the variant's own facts are still filled in.
FragmentProgramVariant::IspInputs FragmentProgramVariant::statelessIspInputs(const FragmentProgramVariant& variant,
                                                                            const _TKCDrawBufferState* drawBuffers,
                                                                            uint32_t channelMask0, uint32_t channelMask1)
{
    // Shift code 1 leaves the low 8 bits to the explicit image block.
    const unsigned shift = variant.has_explicit_image_block_info ? 8 : 0;
    // The values follow the member order of `IspInputs`: pass information, needs-flag, mode, the
    // four variant flags, sample count. Several neighbours are bools, so a swapped pair would
    // still compile; keep this list and the one in the constructor in step with the struct.
    IspInputs in{0, false, variant.fragment_info_mode, variant.fragment_flag_11, variant.has_metadata2_table,
                 variant.arch_flag_0, variant.pass_flag_0, 0};
    if (!drawBuffers) return in;
    // With an unknown format no pass information can be worked out, so it stays 0 and `needsFlag`
    // stays false; the sample count below is still taken.
    if (!drawBuffers->anyFunction(&_TKCDrawBufferState::isRtFormatUnknown)) {
        unsigned info = 0;
        // The first argument shrinks by as much as the result is moved up. With an explicit image
        // block it is 9, and an `info` of 0x1FF becomes 0x1FF00, which still fits the 17-bit mask
        // 0x1FFFF.
        tarnsGetShaderPassInfo(17 - shift, *drawBuffers, channelMask0, channelMask1, info, in.needsFlag);
        in.passInformation = (info << shift) & 0x1FFFF;
    }
    in.sampleCountPOT = static_cast<uint32_t>(drawBuffers->state.get(_TKCDrawBufferStateInternal::sampleCountPOT));
    return in;
}

// Depends on nothing but its inputs, so the constructor and a draw-time caller get the same word
// from the same facts.
uint64_t FragmentProgramVariant::ispWord(const IspInputs& in)
{
    using L = FragmentIspWordLayout;
    // Modes 1 and 2 give pass type 2, or 3 when either flag is set; mode 0 gives 0 or 1 from
    // `needsFlag` alone, ignoring `fragmentFlag11`. Any other mode stays at 0.
    uint32_t passtype = 0;
    if (in.mode == 1 || in.mode == 2) passtype = 2 | ((in.fragmentFlag11 || in.needsFlag) ? 1 : 0);
    else if (in.mode == 0) passtype = in.needsFlag ? 1 : 0;
    // Pass type 2 disables merging at every sample count, pass type 3 only with more than one
    // sample. Mode 1 with `needsFlag` gives type 3: at `sampleCountPOT` 2 merging is off, at 0 it
    // is off only if `passFlag0` is set.
    const bool triMergeDisable = passtype == 2 || (passtype == 3 && in.sampleCountPOT != 0) || in.passFlag0;
    SysRecord<L> r;
    r.set(L::TagsortFlushData, in.passInformation & L::TagsortFlushData.maxValue());
    r.set(L::Passtype, passtype);
    r.set(L::TriMergeDisable, triMergeDisable ? 1 : 0);
    r.set(L::SampleMaskSelect, in.archFlag0 ? 1 : 0);
    r.set(L::TwoPassFbOpa, in.hasMetadata2Table ? 1 : 0);
    return recordWord64(r);
}

FragmentProgramVariant::FragmentProgramVariant(Device& d, const TKCDeserializedReply& reply, const std::string& name_,
                                               const ProgramBindingRemap& remap, const FragmentProgramKey& key,
                                               const void* argumentLayouts, const void* profileControl)
    : ProgramVariant(d, reply, name_, remap, key.getSupportIndirectCommandBuffers())
{
    const bool icb = key.getSupportIndirectCommandBuffers();
    using Layouts = std::vector<std::unique_ptr<HAL300::IndirectArgumentLayout>>;
    // Both untyped pointers are cast without a check, so the caller must pass exactly a vector of
    // unique pointers to `HAL300::IndirectArgumentLayout` and a `USCProfileControlGen1`. The code
    // view uses the address and size the base class has already set, which is why the state is
    // made in the body and not earlier.
    esl_state = std::make_unique<FragmentProgramVariantESLState>(
        d, reply, name_, remap, key.ds,
        BufferView<unsigned char>{code_address, static_cast<unsigned char*>(code.allocation.cpuAddress), codeSize},
        IndirectArgumentLayouts(static_cast<const Layouts*>(argumentLayouts)), icb,
        static_cast<const USCProfileControlGen1*>(profileControl));

    // The code's resources and bytes go with the state; then the link information.
    const GantryKilnResource* codeResources[] = {text_resource, const_resource, cstring_resource, common_resource};
    // The code's four resources take slots 2 to 5 of the state; slots 0 and 1 are left as the
    // state set them.
    for (size_t i = 0; i < 4; ++i) esl_state->resources[2 + i] = codeResources[i];
    esl_state->addResource(data.allocation.chunk);
    esl_state->resourceInfo = eslResourceInfo;
    esl_state->totalBytes += eslSize;
    esl_state->heapBytes += total_bytes;
    // Comes after the four slots and the data chunk are in place, so that the mask is built from
    // the complete list.
    esl_state->buildUniqueResourceMask();
    internalRelocationsApplied = prepareStageLink(*this, *esl_state, reply, d, linkInfo);

    // The facts.
    const TKCMetadataTable binding = driverProgramTable(reply);
    // The facts are spread over several sections of the reply, and some tables are optional:
    // `explicitLib` and `secondIterations` are asked below whether they are present, and their
    // absence is itself a fact the variant records.
    const TKCMetadataTable info =
        TKCMetadataTable::root(reply.getBackendMetadataBuffer()).table(TKCMetadata::FragmentRoot::kFragmentShaderInfo);
    const TKCMetadataTable linkRoot = sectionRoot(reply, TKCDeserializedReply::kSlotLoaderMetadata);
    const TKCMetadataTable pass = linkRoot.table(TKCMetadata::FragmentLinkRoot::kPass);
    const TKCMetadataTable load = linkRoot.table(TKCMetadata::FragmentLinkRoot::kFragmentLoad);
    const TKCMetadataTable arch = sectionRoot(reply, TKCDeserializedReply::kSlotArchLoaderMetadata)
                                      .table(TKCMetadata::FragmentArchRoot::kFragment);
    const TKCMetadataTable explicitLib = arch.table(TKCMetadata::ArchFragment::kExplicitLIB);
    const TKCMetadataTable metadata2 = sectionRoot(reply, TKCDeserializedReply::kSlotGPUMetadata2);
    const TKCMetadataTable secondIterations = metadata2.table(TKCMetadata::FragmentSecondaryRoot::kSecondIterations);

    for (unsigned i = 0; i < 3; ++i) usageFlags[i] = binding.flag(P::kFragmentUsageFirst + i);
    usesPrimitiveId = binding.flag(P::kUsesPrimitiveId);
    // The strings are copied, so the varyings do not depend on the reply's bytes after
    // construction.
    varyings = {std::string(load.string(FL::kVaryingSemantics)), std::string(load.string(FL::kVaryingTypes)),
                load.flag(FL::kManufactureUnlinkedVaryings)};
    has_explicit_image_block_info = explicitLib.present();
    fragment_info_mode = info.i8(FSI::kMode);
    fragment_flag_5 = load.flag(5);
    fragment_info_mode_nonzero = fragment_info_mode != 0;
    fragment_flag_6 = load.flag(6);
    fragment_info_mode_is_two = fragment_info_mode == 2;
    // Not final yet: a kind-6 record in the loop further down can still set this flag, and the
    // control word is packed after that loop for this reason.
    fragment_flag_4 = load.flag(FL::kFlag4);
    arch_flag_0 = arch.flag(TKCMetadata::ArchFragment::kFlag0);
    binding_flag_19 = binding.flag(19);
    fragment_flag_10 = load.flag(10);
    raw_pass_code = static_cast<uint8_t>(pass.i8(TKCMetadata::Pass::kCode));
    temporary_register_count_copy = binding.u32(P::kTemporaryRegisters);
    // `fragment_words[0]` comes from field 14 and `fragment_words[13]` from field 12. The array
    // must not grow past the fourteen entries of `kCopiedWordFields`, since its own size bounds
    // the loop.
    for (size_t i = 0; i < fragment_words.size(); ++i) fragment_words[i] = load.u32(kCopiedWordFields[i]);
    // Fields 23, 24 and 33 are 32-bit words in the reply, unlike the fields read with `flag`; any
    // non-zero value counts as set.
    fragment_flag_23 = load.u32(23) != 0;
    fragment_flag_24 = load.u32(24) != 0;
    fragment_word_28 = load.u32(28);
    fragment_flag_8 = load.flag(8);
    metadata2_word_1 = metadata2.u16(TKCMetadata::SecondaryRoot::kLoadShaderWord);
    fragment_word_29 = load.u32(29);
    fragment_word_30 = load.u32(30);
    fragment_word_31 = load.u32(31);
    fragment_flag_33 = load.u32(33) != 0;
    fragment_flag_7 = load.flag(7);
    fragment_flag_11 = load.flag(FL::kFlag11);
    has_metadata2_table = secondIterations.present();
    arch_flag_1 = arch.flag(TKCMetadata::ArchFragment::kFlag1);
    pass_flag_0 = pass.flag(TKCMetadata::Pass::kFlag0);

    fragment_spill_bytes = info.u32(FSI::kSpillBytes);
    // The second iterations' spill is added only for a variant that has a spill buffer: 256 bytes
    // in the shader information and 64 there make 320, but with `spill_buffer_bytes` 0 the figure
    // stays 256.
    if (spill_buffer_bytes != 0 && reply.section(TKCDeserializedReply::kSlotGPUMetadata2).present())
        fragment_spill_bytes += secondIterations.u32(TKCMetadata::SecondIterations::kSpillBytes);

    const _TKCDrawBufferState& ds = key.ds;
    const uint32_t sampleCountPOT = ds.state.get(_TKCDrawBufferStateInternal::sampleCountPOT);
    // The key stores sample counts as powers of two, so a stored 2 means 4 samples. `finalize`
    // later uses this count to size the words of kind 75.
    sample_count = static_cast<uint8_t>(1u << sampleCountPOT);
    color_sample_count = static_cast<uint8_t>(1u << ds.state.get(_TKCDrawBufferStateInternal::colorSampleCountPOT));

    // What the key leaves open: formats, write masks or blend states defer the ISP word to draw time.
    bool blendUnknown = false;
    // One blend state marked unknown is enough to defer the word.
    for (const _TKCBlendState& blend : key.cs.blendState) blendUnknown = blendUnknown || blend.get(_TKCBlendState::unknown);
    isp_deferred = ds.anyFunction(&_TKCDrawBufferState::isRtFormatUnknown) ||
                   key.cs.colorMaskState.get(_TKCColorMaskState::maskUnknown) != 0 || blendUnknown;
    // Unknown partition offsets are recorded on their own and do not defer the ISP word.
    partition_offsets_pending = ds.anyFunction(&_TKCDrawBufferState::isRtPartitionOffsetUnknown);
    prid_allocation_strategy = static_cast<uint32_t>(key.cs.fragmentState.get(_TKCFragmentState::pridAllocationStrategy));

    // For a deferred variant this whole block is skipped, so the two pass inputs and the ISP word
    // keep their initial values.
    if (!isp_deferred) {
        // The pass masks are 64-bit in the reply; the variant keeps their low words.
        const uint64_t maskA = pass.u64(TKCMetadata::Pass::kMaskA), maskB = pass.u64(TKCMetadata::Pass::kMaskB);
        pass_input_a = static_cast<uint32_t>(maskA);
        pass_input_b = static_cast<uint32_t>(maskB);
        const unsigned explicitShift = has_explicit_image_block_info ? 8 : 0;
        IspInputs in{0, false, fragment_info_mode, fragment_flag_11, has_metadata2_table, arch_flag_0, pass_flag_0,
                     sampleCountPOT};
        unsigned passInfo = 0;
        FragmentProgramVariantESLState::tarnsGetShaderPassInfo(17 - explicitShift, ds, maskA, maskB, passInfo, in.needsFlag);
        in.passInformation = (passInfo << explicitShift) & 0x1FFFF;
        // The explicit image block's part is ORed in after the assignment above, which would
        // otherwise overwrite it. The word is packed last because `in` must be complete by then.
        if (has_explicit_image_block_info)
            in.passInformation |= FragmentProgramVariantESLState::getShaderPassInfoExplicitLIB(explicitShift, explicitLib, info,
                                                                                              in.needsFlag);
        // Relaxed order makes the word itself atomic but does not order any other field with it.
        fragment_isp_word.store(ispWord(in), std::memory_order_relaxed);
    }

    // The shader information's records.
    const size_t records = info.vectorLength(FSI::kRecords, 4);
    // Records add up rather than replace each other: with two kind-8 records, one of value 0 and
    // one of value 1, both flags end up set. Kinds other than 6, 7 and 8 still count for
    // `hasInfoRecords`.
    for (size_t i = 0; i < records; ++i) {
        namespace FI = TKCMetadata::FragmentIteration;
        const TKCMetadataTable r = info.tableAt(FSI::kRecords, i);
        const auto kind = static_cast<uint8_t>(r.i8(FI::kKind));
        const auto value = static_cast<int32_t>(r.u32(FI::kValue));
        if (kind == 6) fragment_flag_4 = true;
        if (kind == 7) has_info_kind_7 = true;
        if (kind == 8 && value == 1) has_info_kind_8_value_1 = true;
        if (kind == 8 && value == 0) has_info_kind_8_value_0 = true;  // an absent value reads as 0
    }
    fragment_info_mode_is_one_or_two = fragment_info_mode == 1 || fragment_info_mode == 2;
    // The reply's pass code is used in mode 2 only; every other mode gets 3, while `raw_pass_code`
    // keeps what the reply said.
    pass_code = fragment_info_mode_is_two ? raw_pass_code : 3;
    {
        using L = FragmentControlWordLayout;
        fragment_control_word = recordWord32<L>({{L::hasInfoRecords, records > 0 ? 1 : 0},
                                                 {L::fragmentFlag4, fragment_flag_4 ? 1 : 0},
                                                 {L::infoKind8Value0, has_info_kind_8_value_0 ? 1 : 0},
                                                 {L::infoKind8Value1, has_info_kind_8_value_1 ? 1 : 0}});
    }

    // The shifts start from a 64-bit one, because a plain int would overflow for bind points of 32
    // and up.
    const uint64_t linked = (uint64_t{1} << kLinkedBufferBindPointA) | (uint64_t{1} << kLinkedBufferBindPointB);
    // If either bind point is in the state's buffer mask, the variant leaves the constructor with
    // `finalized` false, and its creator must call `finalize` once linking has bound them.
    if ((esl_state->stageBufferMask[0] & linked) == 0) finalize();
}

FragmentProgramVariant::~FragmentProgramVariant()
{
    // The state-load state (its varying buffer first) goes before the sections it points at.
    esl_state.reset();
}

// A repeated call returns at once, as does a call on a variant without a binding remap, which then
// stays unfinalized. The remap check must come before the gather build, whose second callback
// dereferences it.
void FragmentProgramVariant::finalize()
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    if (finalized || !binding_remap) return;
    // The callback captures this copy of the count and not the variant, which is enough because
    // `offsetForConstantType` is static.
    const uint32_t samples = sample_count;
    finalizeStageGather<FragmentDriverArgumentTable>(
        *this, ThreadgroupBindingRule::Fragment,
        [samples](std::span<DriverArgumentOffset> out, uint32_t kind, uint32_t value) {
            return offsetForConstantType(out, kind, value, samples);
        },
        [this] { esl_state->finalize(*binding_remap); });
    // Set after the build has returned, still under the mutex, so a second caller that waited for
    // the lock finds the work finished.
    finalized = true;
}

// The runtime state is merged into the variant and then passed on to the state-load state, so that
// both describe the linked code.
void FragmentProgramVariant::updateWithRuntimeState(const DynamicLoader::RuntimeState& state)
{
    const std::lock_guard<std::mutex> hold(runtimeMutex);
    mergeRuntimeState(state, ThreadgroupBindingRule::Fragment, {});
    esl_state->updateWithRuntimeState(state);
    // Clears just this bit in one atomic step, leaving the others as they are. A later state
    // without side effects does not set it again, so one linked function with side effects is
    // enough.
    if (state.has_side_effects) fragment_isp_word.fetch_and(~kIspTagwritedisable, std::memory_order_relaxed);
}

// ---- Deep clones of pipelines
FragmentProgramVariant::FragmentProgramVariant(const FragmentProgramVariant& s, VariantCloneCopy tag) : ProgramVariant(s, tag)
{
    // The clone gets a default-made state where the source has one; the source's state is not
    // copied here, just the fact that it exists.
    if (s.esl_state) esl_state = std::make_unique<FragmentProgramVariantESLState>();
    // An atomic cannot be copied, so the value is loaded and stored. The fields after it are
    // copied one by one, and a field added to the class must be added here too, or the clone keeps
    // its default.
    fragment_isp_word.store(s.fragment_isp_word.load());
    fragment_control_word = s.fragment_control_word;
    varyings = s.varyings;
    has_explicit_image_block_info = s.has_explicit_image_block_info;
    fragment_flag_5 = s.fragment_flag_5;
    fragment_info_mode_nonzero = s.fragment_info_mode_nonzero;
    fragment_flag_6 = s.fragment_flag_6;
    fragment_info_mode_is_two = s.fragment_info_mode_is_two;
    fragment_flag_4 = s.fragment_flag_4;
    arch_flag_0 = s.arch_flag_0;
    has_info_kind_7 = s.has_info_kind_7;
    has_info_kind_8_value_0 = s.has_info_kind_8_value_0;
    has_info_kind_8_value_1 = s.has_info_kind_8_value_1;
    binding_flag_19 = s.binding_flag_19;
    fragment_flag_10 = s.fragment_flag_10;
    pass_code = s.pass_code;
    raw_pass_code = s.raw_pass_code;
    temporary_register_count_copy = s.temporary_register_count_copy;
    fragment_spill_bytes = s.fragment_spill_bytes;
    sample_count = s.sample_count;
    color_sample_count = s.color_sample_count;
    fragment_words = s.fragment_words;
    fragment_flag_23 = s.fragment_flag_23;
    fragment_flag_24 = s.fragment_flag_24;
    fragment_word_28 = s.fragment_word_28;
    fragment_info_mode_is_one_or_two = s.fragment_info_mode_is_one_or_two;
    fragment_flag_8 = s.fragment_flag_8;
    metadata2_word_1 = s.metadata2_word_1;
    fragment_word_29 = s.fragment_word_29;
    fragment_word_30 = s.fragment_word_30;
    fragment_word_31 = s.fragment_word_31;
    fragment_flag_33 = s.fragment_flag_33;
    partition_offsets_pending = s.partition_offsets_pending;
    isp_deferred = s.isp_deferred;
    prid_allocation_strategy = s.prid_allocation_strategy;
    pass_input_a = s.pass_input_a;
    pass_input_b = s.pass_input_b;
    fragment_flag_7 = s.fragment_flag_7;
    fragment_flag_11 = s.fragment_flag_11;
    fragment_info_mode = s.fragment_info_mode;
    has_metadata2_table = s.has_metadata2_table;
    arch_flag_1 = s.arch_flag_1;
    pass_flag_0 = s.pass_flag_0;
    // A clone of a finalized variant counts as finalized, so `finalize` on it returns without
    // building anything.
    finalized = s.finalized;
    usesPrimitiveId = s.usesPrimitiveId;
    for (size_t i = 0; i < 3; ++i) usageFlags[i] = s.usageFlags[i];
    // The constructor from a reply does not fill this field or `imageblock_sample_length`, so
    // whatever was set on the source afterwards reaches the clone through these copies.
    framebufferAccess = s.framebufferAccess;
    linkInfo = s.linkInfo;
    internalRelocationsApplied = s.internalRelocationsApplied;
    imageblock_sample_length = s.imageblock_sample_length;
}

}  // namespace Tarn
