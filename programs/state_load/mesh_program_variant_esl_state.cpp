/*
 * Adds the mesh-stage part to the common state-load state. The constructor reads the reply's mesh
 * and stage tables into plain members; stageRecord packs those members, a stage configuration and
 * an encoder's counts into the nine record words, so the encoder's counts must be settled before
 * it is called. The two raise methods turn the argument masks the common state holds into dirty
 * bits. The shared-copy constructor takes over another state's figures without reading a reply.
 */
#include "programs/state_load/mesh_program_variant_esl_state.h"

#include "compiler/tkc_deserialized_reply.h"
#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"
#include "programs/state_load/dirty_arguments.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/stage_launch_words.h"

namespace Tarn {
namespace {

namespace MT = TKCMetadata::Mesh;
namespace MO = TKCMetadata::MeshOutput;
using L = MeshStageRecordLayout;

// Output entries before this index are never named.
constexpr size_t kFirstNamedOutput = 6;

// The render state loader's mesh-stage dirty bits a pipeline holding the variant raises: per mask group
// (0 direct, 1 dependency, 2 special, 3 and 4 execute-indirect) when the group has any bit, then the word
// raised in any case.
struct EmissionBits {
    std::array<uint64_t, 5> group;
    uint64_t always;
};
constexpr EmissionBits kConstructionEmission = {{0x620000000, 0, 0x680000000, 0x640000000, 0x700000000}, 0x800000000};
// Group 4 adds just 0x100000000 here because the constant word already holds the bits above it:
// with group 4 alone dirty, both tables give 0xF00000000.
constexpr EmissionBits kFinalizeEmission = {{0x620000000, 0, 0x680000000, 0x640000000, 0x100000000}, 0xE00000000};
// Raised at construction when the binding table lists state-load entries.
constexpr uint64_t kStateLoadEntriesEmission = 0x600000000;

// The four full masks are constant, so the result depends on the state's own masks alone. With
// just group 0 dirty, the construction table gives 0x800000000 | 0x620000000 = 0xE20000000.
uint64_t emissionFlagsOf(const ProgramVariantESLState& state, const EmissionBits& bits)
{
    const ArgumentMask128 all{~uint64_t{0}, ~uint64_t{0}};
    const DirtyArguments dirty = getDirtyArguments(state.argumentMasks(), all, all, all, all);
    uint64_t flags = bits.always;
    for (size_t g = 0; g < bits.group.size(); ++g)
        if (dirty.groups[g]) flags |= bits.group[g];
    return flags;
}

}  // namespace

uint32_t meshOutputPrimitiveType(uint32_t topology)
{
    constexpr uint32_t kPoint = 0, kLine = 1, kTriangle = 3;
    return topology == 0 ? kPoint : topology == 1 ? kLine : kTriangle;
}

MeshProgramVariantESLState::MeshProgramVariantESLState(Device& device, const TKCDeserializedReply& reply,
                                                       const std::string& name, const ProgramBindingRemap& remap,
                                                       BufferView<unsigned char> code,
                                                       const USCProfileControlGen1* profile,
                                                       bool useIndirectCommandBufferHeap, const VsStateConfigGen3& config)
    : ProgramVariantESLState(ProgramVariantType::Mesh, device, reply, name, remap, code, profile,
                             useIndirectCommandBufferHeap),
      stageConfig(std::make_unique<VsStateConfigGen3>(config))
{
    outputNames.max_load_factor(1.0f);
    const TKCMetadataTable mesh = linkRootTable(reply, TKCMetadata::LinkRoot::kMeshForm);
    const TKCMetadataTable stage = backendStageTable(reply);

    // u32 arithmetic, as the stage's memory word takes it.
    stageMemoryBytes = 4 * stage.u32(TKCMetadata::BackendStage::kThreadgroupMemoryWords) + mesh.u32(MT::kWord6) +
                       mesh.u32(MT::kWord28) + mesh.u32(MT::kWord7) * mesh.u32(MT::kWord7Multiplier);

    const TKCMetadataTable dimensions = mesh.table(MT::kDimensions);
    meshDimensions = {dimensions.u32(0), dimensions.u32(1), dimensions.u32(2)};
    threadLimitRaw = mesh.u32(MT::kThreadLimit);
    itemCount = mesh.u32(MT::kItemCount);
    meshTableValue1 = mesh.u32(MT::kValue1);
    outputPrimitiveType = meshOutputPrimitiveType(static_cast<uint8_t>(mesh.i8(MT::kOutputTopology)));

    const TKCMetadataTable countersB = mesh.table(MT::kCountersB);
    // One non-zero counter is enough; with all of them zero the output list is not read and the
    // name map stays empty.
    for (unsigned i = 0; i < MT::kCounterCount; ++i) hasNamedOutputs = hasNamedOutputs || countersB.u32(i) != 0;
    if (hasNamedOutputs) {
        const size_t outputs = mesh.vectorLength(MT::kOutputs, 4);
        for (size_t i = kFirstNamedOutput; i < outputs; ++i) {
            const TKCMetadataTable entry = mesh.tableAt(MT::kOutputs, i);
            const std::string_view outputName = entry.string(MO::kName);
            if (!outputName.empty()) outputNames.insert_or_assign(std::string(outputName), entry.u32(MO::kValue));
        }
    }
}

// Defaulted here and not in the header, where VsStateConfigGen3 is just declared: deleting through
// the unique_ptr needs the complete type.
MeshProgramVariantESLState::~MeshProgramVariantESLState() = default;

// ---- Deep clones of pipelines
MeshProgramVariantESLState::MeshProgramVariantESLState(const MeshProgramVariantESLState& s, ESLStateSharedCopy)
    : ProgramVariantESLState(s.encoder.variantType())
{
    copySharedFrom(s);
    // A copy of its own, so that either state can drop its configuration without touching the
    // other's; a source that has already given its own up leaves this one null.
    if (s.stageConfig) stageConfig = std::make_unique<VsStateConfigGen3>(*s.stageConfig);
    directStageRecord = s.directStageRecord;
    executeIndirectStageRecord = s.executeIndirectStageRecord;
    meshDimensions = s.meshDimensions;
    itemCount = s.itemCount;
    meshTableValue1 = s.meshTableValue1;
    outputPrimitiveType = s.outputPrimitiveType;
    threadLimitRaw = s.threadLimitRaw;
    outputNames = s.outputNames;
    hasNamedOutputs = s.hasNamedOutputs;
}

MeshStageRecord MeshProgramVariantESLState::stageRecord(const VsStateConfigGen3& c,
                                                        const ESLStateLoadEncoderGen2& encoder) const
{
    const uint32_t n = itemCount;
    // x is n * meshWord9 rounded up to a multiple of 4, y is n * meshWord8 divided by 4 and
    // rounded up; the masks cut them to 15 and 13 bits. With n = 3 and both words 3, x = 12 and y
    // = 3.
    const uint32_t x = (n * c.meshWord9 + 3) & 0x7FFC;
    const uint32_t y = ((c.meshWord8 * n + 3) >> 2) & 0x1FFF;
    const LoadShaderLaunchCounts counts = launchCountsOf(encoder);
    SysRecord<L> r;
    r.set(L::outputWordsA, c.vertexWordA & 0xFF);
    r.set(L::outputWordsTotal, (c.vertexWordA + c.vertexWordB + (c.spillBytes != 0 ? 1u : 0u)) & 0xFF);
    r.set(L::outputWordsB, c.vertexWordB & 0xFF);
    r.set(L::configFlag6, (c.flags >> 6) & 1);
    r.set(L::hasItemWords, x != 0 || y != 0 ? 1 : 0);
    r.set(L::secondLoadShaderCount, counts.r & L::secondLoadShaderCount.maxValue());
    r.set(L::firstLoadShaderCount, counts.u & L::firstLoadShaderCount.maxValue());
    // Without the test for zero, n - 1 would wrap and the mask would leave 511; 0 and 1 items both
    // store 0.
    r.set(L::lastItemIndex, (n == 0 ? 0 : n - 1) & L::lastItemIndex.maxValue());
    // Stores the number of blocks minus one for 1 to 512 items: 16 items give 527 >> 4 = 32, cut
    // to 0; 17 give 33, cut to 1. No items give 31, the same as 512 items.
    r.set(L::itemBlocks, ((n + 0x1FF) >> 4) & L::itemBlocks.maxValue());
    r.set(L::configFlags9to10, (c.flags >> 9) & 3);
    r.set(L::dimensionX, meshDimensions[0] & L::dimensionX.maxValue());
    r.set(L::dimensionY, meshDimensions[1] & L::dimensionY.maxValue());
    r.set(L::dimensionZ, meshDimensions[2] & L::dimensionZ.maxValue());
    r.set(L::itemWordsA, x);
    r.set(L::itemWordsB, y);
    // Rounded up to 16-byte units: 40 bytes give 55 >> 4 = 3.
    r.set(L::memoryUnitsA, ((c.meshWord6 + c.bindingSizeBytes + 15) >> 4) & L::memoryUnitsA.maxValue());
    r.set(L::memoryUnitsB, ((c.meshWord7 + 15) >> 4) & L::memoryUnitsB.maxValue());
    return r.words32();
}

void MeshProgramVariantESLState::raiseConstructionEmissionFlags(bool hasStateLoadEntries)
{
    emissionFlags |= emissionFlagsOf(*this, kConstructionEmission) | (hasStateLoadEntries ? kStateLoadEntriesEmission : 0);
}

void MeshProgramVariantESLState::raiseFinalizeEmissionFlags()
{
    emissionFlags |= emissionFlagsOf(*this, kFinalizeEmission);
}

}  // namespace Tarn
