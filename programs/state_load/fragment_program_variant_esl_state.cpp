/*
 * Builds the fragment stage's state-load state from a compiler reply, keeps it current and copies
 * it for code placed elsewhere. The constructor reads the reply's metadata tables into a varying
 * table, pass information and fragment words, and sets up a second program for indirect command
 * buffers when the pipeline supports them. finalize then writes the register and memory figures
 * into both encoders, finishes the main one and derives the state records and emission flags from
 * the results. A later runtime update raises the same figures and writes them again. Both programs
 * take their figures from the same three members, so those must be current before either encoder
 * is written.
 */
#include "programs/state_load/fragment_program_variant_esl_state.h"

#include <algorithm>
#include <limits>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "linker/tarn_dynamic_loader.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/stage_runtime_update.h"
#include "programs/state_load/dirty_arguments.h"
#include "programs/state_load/execute_indirect_esl.h"
#include "programs/state_load/shader_pass_info.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace FI = TKCMetadata::FragmentIteration;
namespace FL = TKCMetadata::FragmentLoad;
namespace VO = TKCMetadata::VertexOutput;

constexpr uint64_t kCodeAddressMask = 0x0000FFFFFFFFFFFFull;  // bits 0-47 of the code address word

TKCMetadataTable backendRoot(const TKCDeserializedReply& reply)
{
    return TKCMetadataTable::root(reply.getBackendMetadataBuffer());
}
TKCMetadataTable sectionRoot(const TKCDeserializedReply& reply, TKCDeserializedReply::Slot slot)
{
    return TKCMetadataTable::root(reply.section(slot).bytes());
}

// An iteration list: a vector of FragmentIteration tables. The kind is a signed byte widened: a negative
// kind lies beyond every known kind and takes no entry.
std::vector<FragmentShaderIteration> iterationsOf(const TKCMetadataTable& record, unsigned field)
{
    std::vector<FragmentShaderIteration> list(record.vectorLength(field, 4));
    for (size_t i = 0; i < list.size(); ++i) {
        const TKCMetadataTable t = record.tableAt(field, i);
        // Going through int32_t sign-extends the byte: a stored -1 becomes 0xFFFFFFFF, whereas a
        // plain unsigned byte would give 255, which could be taken for a real kind.
        list[i] = {static_cast<uint32_t>(static_cast<int32_t>(t.i8(FI::kKind))), t.u32(FI::kValue),
                   t.u32(FI::kComponents), t.u32(FI::kLocation), t.u32(FI::kSlotOffset)};
    }
    return list;
}

// Driver words of the kinds that name no binding: kind -> the section-0 words, in order.
struct FixedWords {
    uint8_t kind;
    std::array<uint32_t, 2> words;
    // Tells how many of the two words are used. The unused one is zero-filled, and 0 is itself a
    // valid-looking word number, so it cannot serve as an end marker.
    uint8_t count;
};
constexpr FixedWords kExecuteIndirectWords[] = {
    {24, {226}, 1}, {25, {225}, 1},     {28, {223, 224}, 2}, {56, {227}, 1}, {64, {4, 5}, 2}, {105, {6, 7}, 2},
    {106, {8}, 1},  {107, {9}, 1},      {111, {484}, 1},     {112, {485}, 1}, {140, {10}, 1},
};
// Kind 27's words come from the indirect command's own argument area (class 1, offsets 0x20 to 0x23).
constexpr uint32_t kKind27FirstOffset = 0x20;
// The longest run, 16 words, covers 168 to 183 and so ends just below the first word of kind 43.
constexpr uint32_t kPerSampleFirstWord = 168;
constexpr uint32_t kThreadgroupFirstWord = 184;  // kind 43: + the value
constexpr uint32_t kKind142FirstWord = 228;
// The run covers words 228 to 483, directly below word 484 of kind 111, so neither number can grow
// without overlapping a neighbour.
constexpr uint32_t kKind142Words = 256;

}  // namespace

// Gathers what the varying table is built from: two iteration lists, an order of outputs and the
// outputs themselves, taken from three different sections of the reply.
FragmentVaryingInputs readFragmentVaryingInputs(const TKCDeserializedReply& reply)
{
    FragmentVaryingInputs in;
    const TKCMetadataTable info = backendRoot(reply).table(TKCMetadata::FragmentRoot::kFragmentShaderInfo);
    in.first = iterationsOf(info, TKCMetadata::FragmentShaderInfo::kRecords);
    const TKCMetadataTable second = sectionRoot(reply, TKCDeserializedReply::kSlotGPUMetadata2)
                                        .table(TKCMetadata::FragmentSecondaryRoot::kSecondIterations);
    // The presence of the table is recorded apart from its length: a table without records gives
    // hasSecondList true and an empty list, a missing table gives false.
    in.hasSecondList = second.present();
    if (in.hasSecondList) in.second = iterationsOf(second, TKCMetadata::SecondIterations::kRecords);
    const TKCMetadataTable load =
        sectionRoot(reply, TKCDeserializedReply::kSlotLoaderMetadata).table(TKCMetadata::FragmentLinkRoot::kFragmentLoad);
    in.outputOrder.resize(load.vectorLength(FL::kOutputOrder, 4));
    for (size_t i = 0; i < in.outputOrder.size(); ++i) in.outputOrder[i] = load.u32At(FL::kOutputOrder, i);
    in.outputs.resize(load.vectorLength(FL::kOutputs, 4));
    for (size_t i = 0; i < in.outputs.size(); ++i) {
        const TKCMetadataTable o = load.tableAt(FL::kOutputs, i);
        // The name is copied into a string of its own, so the result does not depend on the
        // reply's buffer staying alive.
        in.outputs[i] = {static_cast<uint8_t>(o.flag(VO::kPresent) ? 1 : 0), o.u32(VO::kSecond),
                         static_cast<uint8_t>(o.i8(VO::kKind)), std::string(o.string(VO::kName))};
    }
    return in;
}

bool FragmentProgramVariantESLState::tarnsGetShaderPassInfo(unsigned width, const _TKCDrawBufferState& state,
                                                            uint64_t checkChannels, uint64_t passChannels,
                                                            unsigned& passMask, bool& partial)
{
    // The namespace qualification is needed: unqualified, the name would find this member first
    // and call itself without end.
    return ::Tarn::tarnsGetShaderPassInfo(width, state, checkChannels, passChannels, passMask, partial);
}

unsigned FragmentProgramVariantESLState::getShaderPassInfoExplicitLIB(unsigned width, const TKCMetadataTable& explicitLib,
                                                                      const TKCMetadataTable& fragmentInfo, bool& partial)
{
    return ::Tarn::getShaderPassInfoExplicitLIB(width, explicitLib, fragmentInfo, partial);
}

// Maps one constant kind to the driver words that supply it in the execute-indirect program. Kinds
// with a computed or long range are handled in the switch, then the shared argument words are
// tried, then the fixed table. The first match wins, so a kind added to an earlier step hides its
// entry in a later one.
DriverEIOffsetWords FragmentProgramVariantESLState::executeIndirectOffsetForConstantType(uint8_t kind, int32_t signedValue,
                                                                                         uint32_t sampleCountPOT)
{
    const uint32_t value = static_cast<uint32_t>(signedValue);
    TableWords words;
    switch (kind) {
    case 27:
        for (uint32_t k = 0; k < 4; ++k) words.put(driverEIOffset(1, kKind27FirstOffset + k));
        return words.executeIndirectWords();
    case 43:
        // The value selects a word after the base: value 2 reads word 186 of section 0.
        words.put(driverEIOffset(0, value + kThreadgroupFirstWord));
        return words.executeIndirectWords();
    // The run doubles with the sample exponent: 0 gives 2 words, 1 gives 4, 2 gives 8 and 3 gives
    // 16. The mask keeps the shift within 0 to 3, so a larger exponent cannot run into the words
    // of kind 43.
    case 75: return DriverEIOffsetWords::run(kPerSampleFirstWord, 2u << (sampleCountPOT & 3));
    // Here the value is the section-0 word number itself, with no base added.
    case 131:
        words.put(driverEIOffset(0, value));
        return words.executeIndirectWords();
    case 142: return DriverEIOffsetWords::run(kKind142FirstWord, kKind142Words);
    default: break;
    }
    if (writeSharedArgumentWords(words, kind, value, true)) return words.executeIndirectWords();
    for (const FixedWords& f : kExecuteIndirectWords)
        if (f.kind == kind) {
            for (uint8_t i = 0; i < f.count; ++i) words.put(driverEIOffset(0, f.words[i]));
            return words.executeIndirectWords();
        }
    return {};  // 54, 55, 57 and every other kind write nothing
}

// Packs the two entry counts of the varying table. With a second list, the first count moves to
// the upper field: 5 and 3 give upper 5 and lower 3, while 5 and 0 give lower 5 and upper 0. Two
// zero counts give a zero word, which finalize takes as nothing to merge.
uint32_t FragmentProgramVariantESLState::varyingCountsWord(uint32_t entriesA, uint32_t entriesB)
{
    using L = VaryingCountsLayout;
    if (entriesB != 0) return recordWord32<L>({{L::upperCount, entriesA}, {L::lowerCount, entriesB}});
    return recordWord32<L>({{L::lowerCount, entriesA}});
}

FragmentProgramVariantESLState::FragmentProgramVariantESLState() : ProgramVariantESLState(ProgramVariantType::Fragment) {}

FragmentProgramVariantESLState::~FragmentProgramVariantESLState()
{
    // The varying buffer goes back to its heap before the generic state is torn down.
    varyingTable.reset();
}

// Leaves the state usable but not final: the figures are not yet written to the main encoder here
// and directRecord is not yet taken, as both happen in finalize. The reply is read here and not
// kept by this body, so whatever later calls need must be stored in members now.
FragmentProgramVariantESLState::FragmentProgramVariantESLState(Device& d, const TKCDeserializedReply& reply,
                                                               const std::string& name, const ProgramBindingRemap& remap,
                                                               const _TKCDrawBufferState& drawBuffers,
                                                               BufferView<unsigned char> code_,
                                                               IndirectArgumentLayouts layouts,
                                                               bool supportIndirectCommandBuffers,
                                                               const USCProfileControlGen1* profile)
    : ProgramVariantESLState(ProgramVariantType::Fragment, d, reply, name, remap, code_, profile,
                             supportIndirectCommandBuffers)
{
    const TKCMetadataTable binding = driverProgramTable(reply);
    const TKCMetadataTable fragmentRecord = backendRoot(reply).table(TKCMetadata::FragmentRoot::kFragmentShaderInfo);
    const TKCMetadataTable linkRoot = sectionRoot(reply, TKCDeserializedReply::kSlotLoaderMetadata);
    const TKCMetadataTable passMasks = linkRoot.table(TKCMetadata::FragmentLinkRoot::kPass);
    const TKCMetadataTable varyingInputs = linkRoot.table(TKCMetadata::FragmentLinkRoot::kFragmentLoad);
    const TKCMetadataTable archRoot = sectionRoot(reply, TKCDeserializedReply::kSlotArchLoaderMetadata);
    const TKCMetadataTable archFragment = archRoot.table(TKCMetadata::FragmentArchRoot::kFragment);
    const TKCMetadataTable explicitLib = archFragment.table(TKCMetadata::ArchFragment::kExplicitLIB);
    const TKCMetadataTable second = sectionRoot(reply, TKCDeserializedReply::kSlotGPUMetadata2)
                                        .table(TKCMetadata::FragmentSecondaryRoot::kSecondIterations);

    // The varying table from both lists; its buffer (when it has one) is resident with the state.
    const FragmentVaryingInputs inputs = readFragmentVaryingInputs(reply);
    hasSecondList = inputs.hasSecondList;
    varyingTable = std::make_unique<ProgramVaryingTable>(d, supportIndirectCommandBuffers, inputs.first, inputs.second,
                                                         inputs.outputOrder, inputs.outputs);
    resources[kVaryingBufferSlot] = varyingTable->resource();
    heapBytes += static_cast<uint32_t>(varyingTable->buffer.allocation.length);

    interfaceByte = static_cast<uint8_t>(binding.i8(P::kFeedbackBits));

    // Pass information, for known render-target formats only.
    bool q = false;
    if (fragmentRecord.present() && passMasks.present()) {
        bool flag = false;
        // With an unknown render-target format passInformation is left untouched and flag stays
        // false, but the mode test below still runs and can set q through the load table's own
        // flag.
        if (!drawBuffers.anyFunction(&_TKCDrawBufferState::isRtFormatUnknown)) {
            // An explicit part takes the low 8 bits and leaves 9 of the 17 for the pass type.
            // Without one, the pass type has the full 17 bits and is not shifted.
            const unsigned s = explicitLib.present() ? 8 : 0;
            unsigned passType = 0;
            tarnsGetShaderPassInfo(17 - s, drawBuffers, passMasks.u64(TKCMetadata::Pass::kMaskA),
                                   passMasks.u64(TKCMetadata::Pass::kMaskB), passType, flag);
            // Both calls receive the same flag by reference, so its final value is what stands
            // after the second call when an explicit table exists.
            const unsigned explicitPart = explicitLib.present() ? getShaderPassInfoExplicitLIB(s, explicitLib, fragmentRecord, flag) : 0;
            // For an explicit part of 0x05 and a pass type of 0x3 the result is 0x305; without an
            // explicit table the same pass type gives 0x3.
            passInformation = explicitPart | (passType << s);
        }
        passFlag = flag;
        // Modes 1 and 2 also honour the load table's flag, mode 0 looks at the pass flag alone,
        // and for other modes q stays false. The result serves one purpose, to hold back the
        // fallback for fragmentFlagA further down.
        const int8_t mode = fragmentRecord.i8(TKCMetadata::FragmentShaderInfo::kMode);
        if (mode == 1 || mode == 2) q = varyingInputs.flag(FL::kFlag11) || flag;
        else if (mode == 0) q = flag;
    }

    // Fragment flags and words: from the tile record when the reply has one, else from the
    // architecture fragment table.
    namespace ATF = TKCMetadata::ArchTileFragment;
    const TKCMetadataTable tile = archRoot.table(TKCMetadata::ArchRoot::kTile);
    if (tile.present()) {
        fragmentFlagB = tile.flag(ATF::kFlagB);
        fragmentWord3 = tile.u32(ATF::kWord3);
        fragmentWord4 = tile.u32(ATF::kWord4);
        if (tile.flag(ATF::kFlagA)) fragmentFlagA = true;
    } else {
        fragmentWord3 = archFragment.u32(TKCMetadata::ArchFragment::kWord3);
        fragmentWord4 = archFragment.u32(TKCMetadata::ArchFragment::kWord4);
    }
    // The fallback applies to both branches above. The record's flag counts when the tile record
    // has not already set fragmentFlagA and q does not forbid it.
    if (!fragmentFlagA && !q) fragmentFlagA = fragmentRecord.flag(TKCMetadata::FragmentShaderInfo::kFlag9);
    gatherCount = binding.u32(1);
    fragmentWord1 = fragmentRecord.u32(TKCMetadata::FragmentShaderInfo::kSpillBytes);
    fragmentWord2 = second.u32(TKCMetadata::SecondIterations::kWord);

    // The execute-indirect program and its record, for pipelines with indirect command buffers.
    if (supportIndirectCommandBuffers && d._heaps) {
        const uint32_t samples = drawBuffers.state.get(_TKCDrawBufferStateInternal::sampleCountPOT);
        // An empty result means the reply's constants could not be turned into offsets, and the
        // state then goes without an execute-indirect program. The sample exponent is captured by
        // value because the stage table's signature has room for just kind and value.
        const std::optional<std::vector<DriverEIOffset>> offsets =
            buildDriverEIOffsets(reply, [samples](uint8_t kind, int32_t value) {
                return executeIndirectOffsetForConstantType(kind, value, samples);
            });
        // The order of the conditions matters: publishing needs the program that the setup places,
        // and the record is read from an encoder that exists after both succeeded. If either
        // fails, executeIndirectRecord keeps its initial value.
        if (offsets && setupExecuteIndirectESL<false>(reply, layouts, profile, *offsets, true, *d._heaps, LoadShaderEmitLong) &&
            publishExecuteIndirectProgram(*this))
            executeIndirectRecord = recordOf(*executeIndirect.encoder);
    }

    // Must be known before setDirtyBits, which reads it to decide on the state bit.
    hasUniformEntries = binding.vectorLength(P::kStateLoadEntries, 4) > 0;
    mergeArgumentMasks(*this, remap.argumentMaskMergeFlags);
    setDirtyBits(false);
    buildUniqueResourceMask();
}

// Snapshot of the three members that the main and the execute-indirect encoder are both written
// from. Going through this one place keeps the two programs' headers in agreement.
LoadShaderFigures FragmentProgramVariantESLState::figures() const
{
    return LoadShaderFigures{temporaryRegisterCount, spillBufferBytes, iprBufferBytes};
}

void FragmentProgramVariantESLState::writeBudgetWords()
{
    writeLoadShaderWords(encoder, figures(), launchCounts(loadShaderWordB, backendField37));
}

// Derives a state record from an encoder's current launch counts, so it has to be taken again
// whenever those counts are rewritten. The varying counts are not part of it; finalize adds them
// afterwards.
FragmentProgramVariantESLState::Record FragmentProgramVariantESLState::recordOf(const ESLStateLoadEncoderGen2& e) const
{
    using L = FragmentStateRecordLayout;
    const LoadShaderLaunchCounts counts = launchCountsOf(e);
    SysRecord<L> r;
    r.set(L::header, L::kHeader);
    // The mask drops bits that do not fit the field: a count one above the field's maximum is
    // recorded as 0 and does not spill into the neighbouring field.
    r.set(L::registerCount, counts.r & L::registerCount.maxValue());
    r.set(L::loadShaderWordCount, counts.u & L::loadShaderWordCount.maxValue());
    r.set(L::interfaceBits, interfaceByte & L::interfaceBits.maxValue());
    return r.words32();
}

// Adds bits to emissionFlags according to which argument groups are dirty. It starts from the
// present flags and clears none, so bits set at construction survive the second call from
// finalize.
void FragmentProgramVariantESLState::setDirtyBits(bool finalized)
{
    using L = FragmentDirtyWordLayout;
    const ArgumentMask128 all{~uint64_t{0}, ~uint64_t{0}};
    // The four masks passed after the state's own are full, with both 64-bit halves set.
    const DirtyArguments d = getDirtyArguments(argumentMasks(), all, all, all, all);
    SysRecord<L> r;
    sysRecordSet(r.span(), SysRecordField{"word", 0, 0, 64}, emissionFlags);
    // Group 1 has no bit here. If it alone is dirty and there are no uniform entries, the
    // constructor's call adds nothing, while finalize's call still sets the state bit.
    if (d.groups[0]) r.set(L::fragmentArguments, 1);
    if (d.groups[2]) r.set(L::fragmentSpecial, 1);
    if (d.groups[3]) r.set(L::fragmentExecuteIndirectA, 1);
    if (d.groups[4]) r.set(L::fragmentExecuteIndirectB, 1);
    // At construction the state bit comes with every group but group 1 and with uniform-ABI entries;
    // finalize always sets it.
    if (finalized || d.groups[0] || d.groups[2] || d.groups[3] || d.groups[4] || hasUniformEntries)
        r.set(L::fragmentState, 1);
    emissionFlags = sysRecordGet(r.span(), SysRecordField{"word", 0, 0, 64}).value_or(0);
}

void FragmentProgramVariantESLState::finalize(const ProgramBindingRemap& remap)
{
    // The figures go in before finish, while the main encoder is still open. The skip applies to
    // the main program's words alone; the execute-indirect program below is refreshed regardless.
    if (!skipLoadShaderSetup) writeBudgetWords();
    writeConstantCalculationInfo(*this);
    // The execute-indirect program takes the same figures; it is copied to its block again.
    if (hasExecuteIndirectProgram()) {
        refreshExecuteIndirectProgram(*this, figures(), launchCounts(loadShaderWordB, backendField37));
        executeIndirectRecord = recordOf(*executeIndirect.encoder);
    }
    finish();

    using L = FragmentStateRecordLayout;
    // Taken after finish, so that the counts describe the finished encoder.
    directRecord = recordOf(encoder);
    const uint32_t varyingCounts = varyingCountsWord(varyingTable ? varyingTable->entries[0] : 0,
                                                     varyingTable ? varyingTable->entries[1] : 0);
    if (varyingCounts != 0) {
        using C = VaryingCountsLayout;
        // Replaces the two count fields and keeps the word's other bits, by loading the old word
        // into a record first.
        const auto merge = [&](uint32_t& word) {
            SysRecord<C> r;
            sysRecordSet(r.span(), SysRecordField{"word", 0, 0, 32}, word);
            r.set(C::upperCount, recordField32<C>(varyingCounts, C::upperCount));
            r.set(C::lowerCount, recordField32<C>(varyingCounts, C::lowerCount));
            word = static_cast<uint32_t>(sysRecordGet(r.span(), SysRecordField{"word", 0, 0, 32}).value_or(0));
        };
        // The direct record's word is replaced as a whole, unlike the execute-indirect one, whose
        // other bits are kept. When both counts are 0, neither is touched.
        directRecord[1] = varyingCounts;
        if (useIndirectCommandBufferHeap) merge(executeIndirectRecord[1]);
    }
    // The record is built as a layout of L::kSize bytes but stored as a plain word array, so a
    // change to one size without the other must stop the build.
    static_assert(L::kSize == sizeof(Record));
    fixedWord = kFixedWord;
    mergeArgumentMasks(*this, remap.argumentMaskMergeFlags);
    setDirtyBits(true);
    buildUniqueResourceMask();
}

void FragmentProgramVariantESLState::updateWithRuntimeState(const DynamicLoader::RuntimeState& runtime)
{
    LoadShaderFigures raised = figures();
    raised.raise(runtime);
    // The raised values are stored back before anything is written, because writeBudgetWords and
    // the refresh below read them through figures().
    temporaryRegisterCount = raised.temporaryRegisterCount;
    spillBufferBytes = raised.spillBufferBytes;
    iprBufferBytes = raised.iprBufferBytes;
    writeBudgetWords();
    if (hasExecuteIndirectProgram()) {
        refreshExecuteIndirectProgram(*this, figures(), launchCounts(loadShaderWordB, backendField37));
        executeIndirectRecord = recordOf(*executeIndirect.encoder);
        // The record's counts word stays as finalize merged it.
    }
}

// Makes this state a copy of the source whose code lies at another address. Plain values are
// copied, then addresses inside both load-shader programs are moved to the new code, and the
// varying buffer is duplicated. The order matters, since the new addresses are computed from
// members filled in first.
void FragmentProgramVariantESLState::cloneProgramInfo(const FragmentProgramVariantESLState& source,
                                                      BufferView<unsigned char>& code_,
                                                      const GantryKilnResource* const* codeResources, unsigned)
{
    copySharedFrom(source);
    hasSecondList = source.hasSecondList;
    passInformation = source.passInformation;
    gatherCount = source.gatherCount;
    fragmentWord1 = source.fragmentWord1;
    fragmentWord2 = source.fragmentWord2;
    interfaceByte = source.interfaceByte;
    fragmentFlagA = source.fragmentFlagA;
    fragmentFlagB = source.fragmentFlagB;
    fragmentWord3 = source.fragmentWord3;
    fragmentWord4 = source.fragmentWord4;
    directRecord = source.directRecord;
    executeIndirectRecord = source.executeIndirectRecord;
    fixedWord = source.fixedWord;
    hasUniformEntries = source.hasUniformEntries;
    passFlag = source.passFlag;

    code = code_;
    mainEntryOffset = source.mainEntryOffset;
    // A caller that passes resources must supply at least six entries, as the same indices 2 to 5
    // are used on both sides. With a null pointer the slots keep what they already hold.
    if (codeResources)
        for (size_t i = 2; i <= 5; ++i) resources[i] = codeResources[i];
    // Both programs start the shader at its new place; an out-of-line constant calculation is branched
    // to there as well.
    const uint64_t entry = (code.gpuAddress + mainEntryOffset) & kCodeAddressMask;
    // Without an out-of-line constant calculation the offset is a sentinel and this sum means
    // nothing; the check in the loop keeps it from being used.
    const uint64_t constantCalculation = (code.gpuAddress + constantCalculationOffset) & kCodeAddressMask;
    for (ESLStateLoadEncoderGen2* e : {&encoder, executeIndirect.encoder.get()}) {
        // The execute-indirect encoder is null when the state has no such program.
        if (!e) continue;
        uint64_t& address = e->loadShader.ldshdr.codeAddress;
        // Replaces the low 48 bits and keeps the upper 16, which carry other data:
        // 0x00A5000012345000 with entry 0x80000100 becomes 0x00A5000080000100.
        address = (address & ~kCodeAddressMask) | entry;
        // A finished encoder already holds its header in encoded form, so changing the field alone
        // would leave the old address there.
        if (e->finished()) e->encodeLoadShaderInPlace();
        if (constantCalculationOffset != kNoConstantCalculation) e->retargetConstantCalculationBranch(constantCalculation);
    }
    // executeIndirect keeps its own copy of the load-shader records, which must follow the
    // encoder's after the loop has moved the address.
    if (executeIndirect.encoder) executeIndirect.loadShader = executeIndirect.encoder->loadShader;

    // The clone has a varying buffer of its own, with the source's bytes.
    varyingTable = source.varyingTable ? source.varyingTable->clone() : nullptr;
    // The slot is set again so that it names the clone's buffer and not the source's, whose
    // lifetime is tied to the source state.
    resources[kVaryingBufferSlot] = varyingTable ? varyingTable->resource() : nullptr;
    buildUniqueResourceMask();
}

}  // namespace Tarn
