#include "programs/tile_dispatch_vertex_program_variant.h"

#include "programs/variants/vs_state_words.h"

namespace Tarn {
namespace {

constexpr DriverWordRun kTileDispatchKinds[] = {
    {53, 15, 1}, {54, 2, 2},   {55, 4, 2},   {56, 6, 2},   {57, 8, 2},  {64, 16, 2},
    {95, 0, 1},  {96, 1, 1},   {115, 10, 2}, {116, 12, 2}, {117, 14, 1},
};

}  // namespace

DriverTableEntries TileDispatchVertexArgumentTable::driverArgumentEntries(const DriverArgumentRecord& record)
{
    if (!record.hasKind) return {};
    return driverTableRunForKind(kTileDispatchKinds, record.kind);
}

TileDispatchVertexProgramVariant::TileDispatchVertexProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                                   const ProgramBindingRemap& remap,
                                                                   const VsStateConfigGen3& config)
    : DriverVertexProgramVariant(d, reply, remap, config)
{
    buildDriverTableGathers<TileDispatchVertexArgumentTable>(*this, reply, remap);
    // The state over the placed code: code resources in slots 2-5, the sections' bytes, finished.
    esl = makeDriverESLState(ProgramVariantType::TileDispatchVertex, reply, remap);
    writeVertexShaderWords(0);
    // Private memory and page directories: the spill bytes (or the thread-invariant spills, when more)
    // stand for the temporary registers, the interface registers for the interface bytes.
    computeSpillParams();
    writeDriverArgumentEntries<TileDispatchVertexArgumentTable>(*this, reply);
    finalizeGatherSizes(remap);
    outputSelectWord = vsStateWord(vertexState);
    placeVaryingWords({});
    esl->buildUniqueResourceMask();
}

}  // namespace Tarn
