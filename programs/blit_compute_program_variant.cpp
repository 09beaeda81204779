#include "programs/blit_compute_program_variant.h"

#include <algorithm>
#include <array>

#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace SB = TKCMetadata::SpecialBinding;

// One driver argument kind and the argument-table words it gathers.
struct DriverArgumentMapping {
    uint8_t kind;
    uint8_t count;
    std::array<uint32_t, 2> words;
};

// The blit compute argument table's words per driver argument kind; any other kind gathers nothing.
constexpr std::array<DriverArgumentMapping, 20> kDriverArgumentMappings{{
    {13, 1, {28, 0}},
    {35, 1, {3, 0}},
    {36, 1, {4, 0}},
    {37, 1, {5, 0}},
    {43, 1, {30, 0}},
    {51, 2, {24, 25}},
    {52, 2, {26, 27}},
    {67, 1, {15, 0}},
    {69, 1, {10, 0}},
    {71, 1, {17, 0}},
    {77, 1, {16, 0}},
    {86, 1, {11, 0}},
    {87, 1, {18, 0}},
    {88, 1, {12, 0}},
    {89, 1, {19, 0}},
    {90, 1, {20, 0}},
    {91, 1, {21, 0}},
    {101, 1, {14, 0}},
    {102, 1, {13, 0}},
    {111, 1, {29, 0}},
}};

uint32_t roundUp(uint32_t value, uint32_t multiple)
{
    return (value + multiple - 1) & ~(multiple - 1);
}

}  // namespace

std::span<const uint32_t> blitComputeDriverArgumentEntries(uint32_t kind)
{
    for (const DriverArgumentMapping& m : kDriverArgumentMappings)
        if (m.kind == kind) return {m.words.data(), m.count};
    return {};
}

BlitComputeProgramVariant::BlitComputeProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                     const ProgramBindingRemap& remap)
    : ProgramVariant(d, reply, {}, remap)
{
}

BlitComputeProgramVariant::~BlitComputeProgramVariant()
{
    esl.reset();
}

bool BlitComputeProgramVariant::initCommon(Device&, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap)
{
    const TKCMetadataTable table = driverProgramTable(reply);
    kernelFlag = table.u32(P::kBlitKernelFlag) != 0;

    // The driver-argument records (the special bindings): kind in field 0, destination in field 2 (word 0
    // without one). A record without a kind, or of a kind the table does not map, writes nothing; one
    // whose words would end past the gatherer makes the reply malformed.
    std::vector<DriverArgumentOffset>& entries = gatherer.entries;
    const size_t records = table.vectorLength(P::kSpecialBindings, 4);
    for (size_t i = 0; i < records; ++i) {
        const TKCMetadataTable record = table.tableAt(P::kSpecialBindings, i);
        if (!record.has(SB::kKind)) continue;
        const std::span<const uint32_t> words = blitComputeDriverArgumentEntries(static_cast<uint8_t>(record.i8(SB::kKind)));
        if (words.empty()) continue;
        const uint64_t destination = record.u32(SB::kPosition);
        if (destination + words.size() > entries.size()) return false;
        for (size_t k = 0; k < words.size(); ++k) entries[destination + k] = DriverArgumentOffset::make(0, words[k]);
    }
    gatherer.finalizeForOptimizedGather();
    finalizeGatherSizes(remap);

    constant1024 = 1024;
    constant3072 = 3072;
    alignedLengthWord = roundUp(table.u32(P::kStaticThreadgroupMemoryBytes), 16);
    scratchWordCount = roundUp(TKCMetadataTable::root(reply.getBackendMetadataBuffer())
                                   .table(TKCMetadata::Root::kStage)
                                   .u32(TKCMetadata::BackendStage::kThreadgroupMemoryWords),
                               4);
    return true;
}

}  // namespace Tarn
