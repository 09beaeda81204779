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
    : ProgramVariant(d, reply, {}, remap), vertexState(config)
{
    buildDriverTableGathers<TileDispatchVertexArgumentTable>(*this, reply, remap);
    label.clear();
    // The state over the placed code: code resources in slots 2-5, the sections' bytes, finished.
    esl = makeDriverESLState(ProgramVariantType::TileDispatchVertex, reply, remap);
    vertexShaderWords =
        vertexShaderStateRecord(esl->encoder.registerCounts[0], esl->encoder.registerCounts[1], vertexState, 0);

    // Private memory and page directories: the spill bytes (or the thread-invariant spills, when more)
    // stand for the temporary registers, the interface registers for the interface bytes.
    {
        const SpillInfoGen4 spill(d, d._vertexSpillBuffer.get());
        const SpillRegisterBytes bytes = driverProgramSpillRegisterBytes(spill_buffer_bytes, binding_value_31, binding_value_38);
        spillParams = computeVertexSpillParams(spill, bytes.temporary, bytes.interface);
    }

    writeDriverArgumentEntries<TileDispatchVertexArgumentTable>(*this, reply);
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
