/*
 * Builds the parts of the state-load state that only the vertex stage has, on top of the common
 * program state. Static tables turn a kind, and for kind 60 its value, into driver-table word
 * numbers, which are written in argument-table or execute-indirect form. The constructor uses that
 * mapping to set up the execute-indirect program, then fills its shader-state records, merges the
 * argument masks, derives the dirty bits and finally reads the output locations. The copy
 * constructor repeats none of this and takes the finished results from its source.
 */
#include "programs/state_load/vertex_program_variant_esl_state.h"

#include <algorithm>

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/dirty_arguments.h"
#include "programs/variants/stage_launch_words.h"
#include "programs/variants/vs_state_words.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace VO = TKCMetadata::VertexOutput;

// Words of the vertex driver table (section 0) that the stage's fixed kinds name, in the execute-indirect
// list as class-0 offsets of the same numbers.
struct FixedWords {
    uint8_t kind;
    std::array<uint32_t, 2> words;
    // How many of `words` count. A one-word kind leaves the second element zero, which must not be
    // read as word 0, a real word that kind 74 names.
    uint8_t count;
};
// Searched from the front, so a kind should appear once; a second row for it would never be
// reached.
constexpr FixedWords kFixedWords[] = {
    {61, {166}, 1}, {64, {4, 5}, 2}, {74, {0}, 1},     {84, {184}, 1},
    {85, {185}, 1}, {108, {186}, 1}, {118, {6, 7}, 2}, {119, {8, 9}, 2},
};

// Kind 60, values 3 and 5 in the execute-indirect list: words of the indirect draw's own area (class 1).
constexpr uint32_t kIndirectDrawWordValue3 = 0x1E;
constexpr uint32_t kIndirectDrawWordValue5 = 0x1F;

}  // namespace

const std::array<uint32_t, 17>& vertexDriverValueWords()
{
    // The position is the kind-60 value, so the order matters: value 0 gives word 167, value 2
    // word 183 and value 16 word 172.
    static constexpr std::array<uint32_t, 17> kWords = {167, 169, 183, 170, 171, 179, 168, 180, 181,
                                                        182, 173, 174, 175, 176, 177, 178, 172};
    return kWords;
}

bool writeVertexFixedWords(TableWords& out, uint32_t kind, bool executeIndirect)
{
    for (const FixedWords& f : kFixedWords)
        if (f.kind == kind) {
            // Words go out in table order: kind 118 puts word 6, then word 7.
            for (uint8_t i = 0; i < f.count; ++i)
                out.put(executeIndirect ? driverEIOffset(0, f.words[i]) : DriverArgumentOffset::make(0, f.words[i]).word);
            return true;
        }
    // Nothing has been put into `out` at this point, so the caller may still try another source
    // for the kind.
    return false;
}

// Tries the kinds with their own rule first (131 and 60), then the shared kinds, then the fixed
// vertex words. A kind that none of them knows adds no word of its own here.
DriverEIOffsetWords VertexProgramVariantESLState::executeIndirectOffsetForConstantType(uint8_t kind, int32_t signedValue)
{
    // A negative value becomes a very large one: -1 turns into 4294967295, which fails the table's
    // bound check for kind 60 and puts a plain 0.
    const uint32_t value = static_cast<uint32_t>(signedValue);
    TableWords words;
    if (kind == 131) {
        words.put(driverEIOffset(3, value));
        return words.executeIndirectWords();
    }
    if (kind == 60) {
        // Values 5 and 3 must be tested before the table lookup, because the table has entries for
        // them too (179 and 170), which would otherwise be used here.
        if (value == 5) words.put(driverEIOffset(1, kIndirectDrawWordValue5));
        else if (value == 3) words.put(driverEIOffset(1, kIndirectDrawWordValue3));
        else words.put(value < vertexDriverValueWords().size() ? driverEIOffset(0, vertexDriverValueWords()[value]) : 0);
        return words.executeIndirectWords();
    }
    if (!writeSharedArgumentWords(words, kind, value, true)) writeVertexFixedWords(words, kind, true);
    return words.executeIndirectWords();
}

std::optional<std::vector<DriverEIOffset>> VertexProgramVariantESLState::driverEIOffsets(const TKCDeserializedReply& reply)
{
    return buildDriverEIOffsets(reply, executeIndirectOffsetForConstantType);
}

VertexProgramVariantESLState::VertexProgramVariantESLState(Device& d, const TKCDeserializedReply& reply,
                                                           const std::string& name, const ProgramBindingRemap& remap,
                                                           BufferView<unsigned char> code, const void* argumentLayouts,
                                                           const VsStateConfigGen3& config,
                                                           bool supportIndirectCommandBuffers,
                                                           const USCProfileControlGen1* profile, bool)
    : ProgramVariantESLState(ProgramVariantType::Vertex, d, reply, name, remap, code, profile,
                             supportIndirectCommandBuffers),
      vertexConfig(std::make_unique<VsStateConfigGen3>(config))
{
    outputLocations.max_load_factor(1.0f);
    // The records are written once, from the finished execute-indirect encoder; its two count words
    // never change afterwards.
    if (supportIndirectCommandBuffers &&
        setupStageExecuteIndirect(*this, d, reply, argumentLayouts, profile, executeIndirectOffsetForConstantType,
                                  LoadShaderEmitLong)) {
        // The records share both register counts and the configuration, and differ only in their
        // selector byte.
        const ESLStateLoadEncoderGen2& e = *executeIndirect.encoder;
        for (size_t i = 0; i < executeIndirectVertexRecords.size(); ++i)
            executeIndirectVertexRecords[i] = vertexShaderStateRecord(e.registerCounts[0], e.registerCounts[1],
                                                                      *vertexConfig, kExecuteIndirectRecordSelects[i]);
    }
    mergeArgumentMasks(remap.argumentMaskMergeFlags, driverProgramTable(reply).vectorLength(P::kStateLoadEntries, 4) > 0);
    buildUniqueResourceMask();
    outputsMatchedByName = readOutputLocations(reply, outputLocations);
}

VertexProgramVariantESLState::~VertexProgramVariantESLState() = default;

// ---- Deep clones of pipelines
VertexProgramVariantESLState::VertexProgramVariantESLState(const VertexProgramVariantESLState& s, ESLStateSharedCopy)
    : ProgramVariantESLState(s.encoder.variantType())
{
    copySharedFrom(s);
    // The source's configuration may already have been freed by its variant's finalize; the copy
    // then has none either.
    if (s.vertexConfig) vertexConfig = std::make_unique<VsStateConfigGen3>(*s.vertexConfig);
    executeIndirectVertexRecords = s.executeIndirectVertexRecords;
    outputLocations = s.outputLocations;
    outputsMatchedByName = s.outputsMatchedByName;
}

void mergeVertexArgumentMasks(ProgramVariantESLState& state, const std::array<bool, 4>& mergeFlags,
                              bool hasUniformEntries)
{
    using V = VertexProgramVariantESLState;
    // Has to come first: the dirty bits below are computed from the masks as they stand after the
    // merge.
    Tarn::mergeArgumentMasks(state, mergeFlags);

    // With constant full masks for all four arguments, the resulting groups depend only on the
    // state's own argument masks.
    constexpr ArgumentMask128 kAll{~uint64_t{0}, ~uint64_t{0}};
    const DirtyArguments groups = getDirtyArguments(state.argumentMasks(), kAll, kAll, kAll, kAll);
    uint64_t& flags = state.emissionFlags;
    // Assigned rather than or-ed, so a repeated call starts afresh and drops bits of groups that
    // have since become empty.
    flags = V::kDirtyAlways;
    if (groups.groups[0]) flags |= V::kDirtyDirectArguments;
    if (groups.groups[2]) flags |= V::kDirtySpecialArguments;
    if (groups.groups[3]) flags |= V::kDirtyExecuteIndirectArguments;
    if (groups.groups[4]) flags |= V::kDirtyExecuteIndirectSpecialArguments;
    // The four group constants already contain 0x6000, so this changes the result only when none
    // of them was set: uniform entries alone give 0xE000, and with group 0 the flags are 0xE200
    // either way.
    if (hasUniformEntries) flags |= V::kDirtyUniforms;
}

void VertexProgramVariantESLState::mergeArgumentMasks(const std::array<bool, 4>& mergeFlags, bool hasUniformEntries)
{
    mergeVertexArgumentMasks(*this, mergeFlags, hasUniformEntries);
}

// Adds to `locations` without clearing it. True means matching by name applies, even if no named
// output was found.
bool VertexProgramVariantESLState::readOutputLocations(const TKCDeserializedReply& reply,
                                                       std::unordered_map<std::string, uint32_t>& locations)
{
    namespace S = TKCMetadata::Stage;
    const TKCMetadataTable stage = linkRootTable(reply, TKCMetadata::LinkRoot::kStage);
    const TKCMetadataTable summary = stage.table(S::kOutputSummary);
    // The summary has the form of the varying sub-tables: a u32 field 1, u8 fields otherwise.
    const bool matched = std::any_of(std::begin(S::kOutputSummaryFields), std::end(S::kOutputSummaryFields),
                                     [&](unsigned f) { return f == 1 ? summary.u32(f) != 0 : summary.i8(f) != 0; });
    if (!matched) return false;
    const size_t outputs = stage.vectorLength(S::kOutputs, 4);
    // With eight outputs, entries 6 and 7 are read; with six or fewer the loop does not run and
    // the result is still true.
    for (size_t i = kFirstNamedOutput; i < outputs; ++i) {
        const TKCMetadataTable o = stage.tableAt(S::kOutputs, i);
        const std::string_view name = o.string(VO::kName);
        if (!name.empty()) locations[std::string(name)] = o.u32(VO::kSecond);
    }
    return true;
}

}  // namespace Tarn
