/*
 * Turns figures read from a compiler reply into the words that launch a stage's state-load
 * programs, and keeps those programs in step when the figures change. Counts and figures go into
 * the main encoder first and then, through applyLoadShaderFigures, into a placed execute-indirect
 * program, so both carry the same values. The kind tables follow a separate path: a special
 * binding's kind and value become up to four words in a TableWords, which are then read either as
 * driver-argument offsets or as execute-indirect offsets. The remaining functions check that a
 * reply can be used, build the execute-indirect program and relocate the placed sections.
 */
#include "programs/variants/stage_launch_words.h"

#include <algorithm>
#include <limits>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "isa/esl_load_shader.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/stage_runtime_update.h"
#include "programs/state_load/execute_indirect_esl.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/program_variant.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;

using LM = LocalMemoryWordLayout;

// x rounded up to a multiple of `unit` (a power of two); past 32 bits, the largest such multiple.
uint32_t roundUp32(uint64_t x, uint64_t unit)
{
    // Adding unit - 1 and clearing the low bits rounds up: 17 with unit 16 gives 32 & ~15 = 32.
    // The mask works only when `unit` is a power of two.
    const uint64_t rounded = (x + unit - 1) & ~(unit - 1);
    // The cap is itself a multiple of `unit`, 0xFFFFFFF0 for 16, so a clamped result still keeps
    // the alignment callers rely on.
    const uint64_t largest = std::numeric_limits<uint32_t>::max() & ~(unit - 1);
    return static_cast<uint32_t>(std::min(rounded, largest));
}

// Takes only these three local-memory fields from the instruction; its other fields don't reach
// the configuration word.
SysRecord<LM> localMemoryWordOf(const TarnQuillInstruction_SPECLM_0& speclm)
{
    SysRecord<LM> word;
    word.set(LM::localMemoryEnable, speclm.localMemoryEnable);
    word.set(LM::localMemorySize, speclm.localMemorySize);
    word.set(LM::imageBlockEnable, speclm.imageBlockEnable);
    return word;
}

}  // namespace

uint64_t loadShaderConfigurationWord(const ESLStateLoadEncoderGen2::LoadShader& header)
{
    return recordWord64(localMemoryWordOf(header.speclm));
}

LoadShaderLaunchCounts launchCounts(uint32_t loadShaderWordB, uint32_t backendField37)
{
    // The sums are 64-bit so that adding 3 to a value near the 32-bit limit can't wrap to a tiny
    // count.
    const uint64_t u = (uint64_t{loadShaderWordB} + 3) / 4;
    // Adding 1 and clearing bit 0 rounds the quotient up to an even number: field 5 gives 2 and
    // stays 2, field 9 gives 3 and becomes 4, and field 0 stays 0.
    const uint64_t r = (((uint64_t{backendField37} + 3) / 4) + 1) & ~uint64_t{1};
    return {static_cast<uint32_t>(u), static_cast<uint32_t>(r)};
}

LoadShaderLaunchCounts launchCountsOf(const ESLStateLoadEncoderGen2& encoder)
{
    return {encoder.registerCounts[0], encoder.registerCounts[1]};
}

std::array<uint32_t, 4> loadShaderLaunchWords(LoadShaderLaunchCounts counts, bool stageFlag10)
{
    using L = LoadShaderLaunchWordsLayout;
    SysRecord<L> r;
    // The mask drops the high bits of a count too large for its field, so such a count comes out
    // smaller rather than saturated.
    r.set(L::registerCount, counts.r & L::registerCount.maxValue());
    r.set(L::loadShaderWordCount, counts.u & L::loadShaderWordCount.maxValue());
    r.set(L::stageFlag10, stageFlag10 ? 1 : 0);
    return r.words32();
}

void writeLoadShaderWords(ESLStateLoadEncoderGen2& encoder, const LoadShaderFigures& figures,
                          LoadShaderLaunchCounts counts)
{
    // Index 0 is U and index 1 is R; launchCountsOf reads them back in this order, so the two
    // functions must change together.
    encoder.registerCounts[0] = counts.u;
    encoder.registerCounts[1] = counts.r;
    writeLoadShaderFigures(encoder, figures);
}

TKCMetadataTable backendStageTable(const TKCDeserializedReply& reply)
{
    return TKCMetadataTable::root(reply.getBackendMetadataBuffer()).table(TKCMetadata::Root::kStage);
}

// Reads the reply's loader-metadata section, not the backend metadata buffer that
// backendStageTable uses; `field` picks the table within that root.
TKCMetadataTable linkRootTable(const TKCDeserializedReply& reply, unsigned field)
{
    return TKCMetadataTable::root(reply.section(TKCDeserializedReply::kSlotLoaderMetadata).bytes()).table(field);
}

StageThreadgroupFigures readStageThreadgroupFigures(const TKCMetadataTable& bindingTable,
                                                    const TKCMetadataTable& stageTable,
                                                    uint32_t declaredMaxTotalThreadsPerThreadgroup)
{
    StageThreadgroupFigures f;
    // Held in 64 bits so that 4 * words can't wrap before roundUp32 clamps it. With 5 words the
    // stage memory is 20 bytes and the reservation is 8 words; with 0x40000000 words the byte
    // figure stops at 0xFFFFFFFC.
    const uint64_t words = stageTable.u32(TKCMetadata::BackendStage::kThreadgroupMemoryWords);
    f.stageMemoryBytes = roundUp32(4 * words, 4);
    f.reservedThreadgroupWords = roundUp32(words, 4);
    f.staticThreadgroupMemoryLength = roundUp32(bindingTable.u32(P::kStaticThreadgroupMemoryBytes), 16);
    f.declaredMaxTotalThreadsPerThreadgroup = declaredMaxTotalThreadsPerThreadgroup;
    // Zero means no limit was declared. The declared value is kept beside the effective one, so a
    // reader can still tell a default 1024 from a declared 1024.
    f.maxTotalThreadsPerThreadgroup =
        declaredMaxTotalThreadsPerThreadgroup ? declaredMaxTotalThreadsPerThreadgroup : kDefaultMaxTotalThreadsPerThreadgroup;
    return f;
}

void writeStageMasks(ProgramVariantESLState& state)
{
    // The buffers and textures any argument group of the state loads from.
    state.stageBufferMask = state.argumentMaskUnion(0);
    state.stageTextureMask = state.argumentMaskUnion(1);
}

void mergeArgumentMasks(ProgramVariantESLState& s, const std::array<bool, 4>& mergeFlags)
{
    // ORs into the target so bits already there survive, then clears the source so that a moved
    // bit belongs to one group only.
    const auto move = [](ArgumentMask128& from, ArgumentMask128& to) {
        to[0] |= from[0];
        to[1] |= from[1];
        from = {};
    };
    s.changeArgumentMasks([&](ArgumentMasks& m) {
        auto& ei = m.executeIndirectMasks;
        // The flags run texture, sampler, buffer, while the execute-indirect masks run buffer,
        // texture, sampler. That is why flag 0 pairs with mask 1, flag 1 with mask 2 and flag 2
        // with mask 0.
        if (mergeFlags[0]) move(m.textureMask, ei[1]);
        if (mergeFlags[1]) move(m.samplerMask, ei[2]);
        if (mergeFlags[2]) move(m.bufferMask, ei[0]);
        // One flag moves the whole special group, its binding flags included, into masks 3 to 6.
        if (mergeFlags[3]) {
            move(m.specialBufferMask, ei[3]);
            move(m.specialTextureMask, ei[4]);
            move(m.specialSamplerMask, ei[5]);
            move(m.specialBindingFlags, ei[6]);
        }
    });
    // Has to come after the moves, since the stage masks are computed from the groups as they now
    // stand.
    writeStageMasks(s);
}

void refreshExecuteIndirectProgram(ProgramVariantESLState& state, const LoadShaderFigures& figures,
                                   LoadShaderLaunchCounts counts)
{
    ExecuteIndirectState& ei = state.executeIndirect;
    // Both are needed: the encoder to rewrite the words and the allocation to receive the copy.
    if (!ei.encoder || !ei.programAllocation) return;
    // The words must be in the encoder before publishing, or the block would receive the old
    // figures.
    writeLoadShaderWords(*ei.encoder, figures, counts);
    publishExecuteIndirectProgram(state);
}

void applyLoadShaderFigures(ProgramVariantESLState& state, const LoadShaderFigures& figures,
                            LoadShaderLaunchCounts counts)
{
    // The state's own sizes are updated together with the encoders, so later readers of the state
    // see the figures the programs were written with.
    state.temporaryRegisterCount = figures.temporaryRegisterCount;
    state.spillBufferBytes = figures.spillBufferBytes;
    state.iprBufferBytes = figures.iprBufferBytes;
    writeLoadShaderWords(state.encoder, figures, counts);
    refreshExecuteIndirectProgram(state, figures, counts);
}

void writeConstantCalculationInfo(ProgramVariantESLState& state)
{
    // The sentinel offset marks a state that recorded no such program; its encoder is left
    // untouched.
    if (state.constantCalculationOffset == ProgramVariantESLState::kNoConstantCalculation) return;
    // Passes the code addresses as they are at this moment, so the state's code has to be placed
    // before this call.
    state.encoder.setConstantCalculationProgramInfo(state.constantCalculationOffset, state.constantCalculationEnd, 0,
                                                    state.code.gpuAddress, state.code.cpuAddress, state.code.size,
                                                    state.constantCalculationNotInlined);
}

DriverEIOffset driverEIOffset(uint32_t sourceClass, uint32_t offset)
{
    using L = DriverEIOffsetLayout;
    return recordWord32<L>({{L::offsetClass, sourceClass}, {L::offset, offset}});
}

// These are the kinds writeSharedArgumentWords handles, less 109 and 110, whose values index
// 8-byte entries instead of binding slots. Callers need this test before that function, which cuts
// a negative value to 20 bits and would yield an ordinary-looking record number.
bool isBindingTypedKind(uint32_t kind)
{
    switch (kind) {
    case 11: case 12: case 13: case 16: case 17: case 62: case 93: case 97: case 98: case 113: return true;
    default: return false;
    }
}

// Copies the raw words, so they must have been put in the execute-indirect form; copyTo reads the
// same storage as driver-argument offsets.
DriverEIOffsetWords TableWords::executeIndirectWords() const
{
    DriverEIOffsetWords w;
    w.count = static_cast<uint32_t>(_count);
    std::copy_n(_words.begin(), _count, w.words.begin());
    return w;
}

bool TableWords::copyTo(std::span<DriverArgumentOffset> out) const
{
    // Checked before the loop so that a short `out` isn't left half written. A longer `out` keeps
    // its entries past the count.
    if (_count > out.size()) return false;
    for (size_t i = 0; i < _count; ++i) out[i] = DriverArgumentOffset::fromWord(_words[i]);
    return true;
}

bool writeSharedArgumentWords(TableWords& out, uint32_t kind, uint32_t value, bool executeIndirect)
{
    // The cut also removes a sampler value's class bits: 0x00400002 becomes 2. Kind 93 therefore
    // tests the whole `value`, as `b` can no longer show a constant sampler.
    const uint32_t b = value & 0xFFFFF;
    // Texture record b's word k (section 2) or sampler record b's word k (section 3); the execute-indirect
    // form names the same words as class-0 offsets.
    const auto texture = [&](uint32_t k) {
        out.put(executeIndirect ? driverEIOffset(0, 32 * b + k) : DriverArgumentOffset::make(2, 32 * b + k).word);
    };
    const auto sampler = [&](uint32_t k) {
        out.put(executeIndirect ? driverEIOffset(0, 8 * b + k) : DriverArgumentOffset::make(3, 8 * b + k).word);
    };
    switch (kind) {
    // With b = 3, kind 11 gives words 100 to 103 and kind 12 gives 96 to 99, the two halves of the
    // record's first eight words.
    case 11: for (uint32_t k = 4; k < 8; ++k) texture(k); return true;
    case 12: for (uint32_t k = 0; k < 4; ++k) texture(k); return true;
    case 13: texture(8); return true;
    case 16: texture(9); return true;
    case 17: texture(10); return true;
    case 62: texture(11); return true;
    case 93:
        // A constant sampler has no texture word: word 0 stands in.
        if (isConstantSamplerClass(value)) out.put(0);
        else texture(12);
        return true;
    case 97: texture(14); texture(15); return true;
    case 98: sampler(0); sampler(1); return true;
    case 113: sampler(0); return true;
    case 109:
        // Each entry is two 32-bit words, so value 5 gives word 10 here and word 11 for kind 110.
        // Both kinds use the full `value`, not `b`, because an entry index may exceed 20 bits.
        if (executeIndirect) out.put(driverEIOffset(0, 2 * value));
        else out.put(DriverArgumentOffset::make(6, 2 * (value & 0x0FFFFFFF)).word);
        return true;
    case 110:
        // The mask keeps the result within the 30-bit offset: the largest value gives 2 *
        // 0x1FFFFFFF + 1 = 0x3FFFFFFF.
        if (executeIndirect) out.put(driverEIOffset(0, 2 * (value & 0x1FFFFFFF) + 1));
        else out.put(DriverArgumentOffset::make(6, 2 * (value & 0x0FFFFFFF) + 1).word);
        return true;
    default: return false;
    }
}

// The result has three states, and an optional holding false still tests as true. Callers must
// look at the contained value to tell a run that didn't fit from one that was written.
std::optional<bool> writeDriverWordRun(std::span<const DriverWordRun> table, std::span<DriverArgumentOffset> out,
                                       uint32_t kind)
{
    for (const DriverWordRun& run : table) {
        // The first run of the kind decides; a later run with the same kind is not reached, even
        // when the first doesn't fit.
        if (run.kind != kind) continue;
        if (run.count > out.size()) return false;
        // A run with first 40 and count 2 gives words 40 and 41 of section 0.
        for (uint32_t i = 0; i < run.count; ++i) out[i] = DriverArgumentOffset::make(0, run.first + i);
        return true;
    }
    return std::nullopt;
}

bool stageReplyFits(const TKCDeserializedReply& reply, bool supportIndirectCommandBuffers,
                    const DriverEIOffsetTable& table)
{
    namespace P = TKCMetadata::Program;
    namespace SB = TKCMetadata::SpecialBinding;
    const TKCMetadataTable binding = driverProgramTable(reply);
    for (size_t i = 0, n = binding.vectorLength(P::kSpecialBindings, 4); i < n; ++i) {
        const TKCMetadataTable s = binding.tableAt(P::kSpecialBindings, i);
        // The value is read unsigned, so a negative one becomes very large and is refused by the
        // same comparison.
        if (static_cast<uint8_t>(s.i8(SB::kKind)) == 43 && s.u32(SB::kValue) > ThreadgroupMemoryIndexList::kMaxIndex)
            return false;
    }
    // The offsets are built here only to learn whether they fit and are then dropped;
    // setupStageExecuteIndirect builds them again from the same reply and table.
    return !supportIndirectCommandBuffers || buildDriverEIOffsets(reply, table).has_value();
}

bool setupStageExecuteIndirect(ProgramVariantESLState& state, Device& device, const TKCDeserializedReply& reply,
                               const void* argumentLayouts, const void* profileControl, const DriverEIOffsetTable& table,
                               LoadShaderEmitType headerForm)
{
    // This check and the offset check come before the state is touched, so failing either leaves
    // it as it was.
    if (!device._heaps) return false;
    const std::optional<std::vector<DriverEIOffset>> offsets = buildDriverEIOffsets(reply, table);
    if (!offsets) return false;
    using Layouts = std::vector<std::unique_ptr<HAL300::IndirectArgumentLayout>>;
    // The casts are unchecked: `argumentLayouts` must point to a vector of exactly the type named
    // above, and `profileControl` to a USCProfileControlGen1.
    return state.setupExecuteIndirectESL<false>(reply, IndirectArgumentLayouts(static_cast<const Layouts*>(argumentLayouts)),
                                                static_cast<const USCProfileControlGen1*>(profileControl), *offsets, true,
                                                *device._heaps, headerForm);
}

bool prepareStageLink(const ProgramVariant& v, const ProgramVariantESLState& state, const TKCDeserializedReply& reply,
                      Device& device, DynamicLoader::LinkInfo& linkInfo)
{
    using DynamicLoader::SectionView;
    // Pairs the GPU address with the CPU address of the same block, so the sections must already
    // be placed when this function runs.
    const auto placed = [](const HeapBlock& block, uint64_t length) {
        return SectionView{block.allocation.gpuAddress, static_cast<uint8_t*>(block.allocation.cpuAddress), length};
    };
    const std::string linkName(
        linkRootTable(reply, TKCMetadata::LinkRoot::kModuleLink).string(TKCMetadata::ModuleLink::kLinkName));
    // Link information must be initialized from the reply before its relocations can be applied.
    linkInfo.initialize(reply, &device, linkName, false);
    return linkInfo.applyInternalRelocations(
        placed(v.code, v.codeSize), placed(v.const_allocation, v.const_allocation.allocation.length),
        {v.cstring_view.address, static_cast<uint8_t*>(v.cstring_view.pointer), v.cstring_view.length},
        {state.constantData.gpuAddress, state.constantData.cpuAddress, state.constantData.size},
        {v.common_view.address, static_cast<uint8_t*>(v.common_view.pointer), v.common_view.length});
}

}  // namespace Tarn
