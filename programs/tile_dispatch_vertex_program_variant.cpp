#include "programs/tile_dispatch_vertex_program_variant.h"

#include <algorithm>

#include "compiler/tkc_metadata_table.h"
#include "device/tarn_device.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/variants/vs_state_words.h"
#include "submission/tarna_spill_info_gen4.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace DA = TKCMetadata::DriverArgument;

struct KindWords {
    uint32_t kind;
    std::array<uint32_t, 2> words;
    uint32_t count;
};
constexpr KindWords kTileDispatchKinds[] = {
    {53, {15, 0}, 1},  {54, {2, 3}, 2},   {55, {4, 5}, 2},   {56, {6, 7}, 2},
    {57, {8, 9}, 2},   {64, {16, 17}, 2}, {95, {0, 0}, 1},   {96, {1, 0}, 1},
    {115, {10, 11}, 2}, {116, {12, 13}, 2}, {117, {14, 0}, 1},
};

}  // namespace

std::span<const uint32_t> tileDispatchDriverArgumentWords(uint32_t kind)
{
    for (const KindWords& k : kTileDispatchKinds)
        if (k.kind == kind) return std::span<const uint32_t>(k.words.data(), k.count);
    return {};
}

TileDispatchVertexProgramVariant::TileDispatchVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                   const ProgramBindingRemap& remap,
                                                                   const VsStateConfigGen3& config)
    : ProgramVariant(d, reply, {}, remap), vertexState(config)
{
    label.clear();
    // The state over the placed code: code resources in slots 2-5, the sections' bytes, finished.
    esl = makeESLState(ProgramVariantType::TileDispatchVertex, &reply, &remap);
    vertexShaderWords =
        vertexShaderStateRecord(esl->encoder.registerCounts[0], esl->encoder.registerCounts[1], vertexState, 0);

    // Private memory and page directories: the spill bytes (or the thread-invariant spills, when more)
    // stand for the temporary registers, the interface registers for the interface bytes.
    {
        const SpillInfoGen4 spill(d, d._vertexSpillBuffer.get());
        const SpillRegisterBytes bytes = driverProgramSpillRegisterBytes(spill_buffer_bytes, binding_value_31, binding_value_38);
        spillParams = computeVertexSpillParams(spill, bytes.temporary, bytes.interface);
    }

    // The tables have no words for bindings or driver-mask slots: every one of them would gather from
    // outside them.
    const GatherBuild::Figures figures = GatherBuild::figuresOf(remap);
    if (figures.direct != 0 || figures.u != 0 || remap.loadMaskEWords != 0) gathersInsideTables = false;

    // Driver arguments by kind, from each record's destination (0 without one); records without a
    // kind and kinds not listed write nothing.
    const TKCMetadataTable table = driverProgramTable(reply);
    const size_t arguments = table.vectorLength(P::kArguments, 4);
    std::vector<DriverArgumentOffset>& entries = gatherer.entries;
    for (size_t i = 0; i < arguments; ++i) {
        const TKCMetadataTable argument = table.tableAt(P::kArguments, i);
        if (!argument.has(DA::kKind)) continue;
        const std::span<const uint32_t> words = tileDispatchDriverArgumentWords(argument.u32(DA::kKind) % 256);
        if (words.empty()) continue;
        const uint64_t at = argument.has(DA::kGathererIndex) ? argument.u32(DA::kGathererIndex) : 0;
        if (at + words.size() > entries.size()) {
            gathersInsideTables = false;
            continue;
        }
        for (size_t k = 0; k < words.size(); ++k) entries[at + k] = DriverArgumentOffset::make(0, words[k]);
    }
    gatherer.finalizeForOptimizedGather();
    finalizeGatherSizes(remap);

    outputSelectWord = vsStateWord(vertexState);
    placeVsStateRecord(d, vsStateRecord({}, {}), varyingWords, varyingWordsResource, varyingWordsAddress);
    esl->resources[1] = varyingWordsResource;
    esl->buildUniqueResourceMask();
}

TileDispatchVertexProgramVariant::~TileDispatchVertexProgramVariant()
{
    // The varying-words block goes first, then the state-load state, then the sections.
    releaseVsStateRecord(varyingWords, false);
    varyingWordsResource = nullptr;
    esl.reset();
}

}  // namespace Tarn
