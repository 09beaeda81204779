/*
 * Turns a compile reply into a blit compute variant in two stages. The constructor sets up the
 * gathers for the reply's bindings through the argument table's lookups; `initCommon` then adds
 * the driver-argument entries, publishes the sizes and derives the variant's figures. The lookups
 * keep no state and only map a binding or record to a section and word, while `driverTable` holds
 * the verdict that `initCommon` returns.
 */
#include "programs/blit_compute_program_variant.h"

#include <algorithm>
#include <array>

#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {
namespace {

namespace P = TKCMetadata::Program;
namespace SB = TKCMetadata::SpecialBinding;

// The blit compute argument table's words per driver argument kind.
constexpr DriverWordRun kDriverArgumentRuns[] = {
    {13, 28, 1}, {35, 3, 1},  {36, 4, 1},  {37, 5, 1},  {43, 30, 1}, {51, 24, 2}, {52, 26, 2},
    {67, 15, 1}, {69, 10, 1}, {71, 17, 1}, {77, 16, 1}, {86, 11, 1}, {87, 18, 1}, {88, 12, 1},
    {89, 19, 1}, {90, 20, 1}, {91, 21, 1}, {101, 14, 1}, {102, 13, 1}, {111, 29, 1},
};

uint32_t roundUp(uint32_t value, uint32_t multiple)
{
    // Holds only for a power-of-two multiple, since the mask clears the low bits: 20 with multiple
    // 16 gives 35 & ~15 = 32. Zero stays 0.
    return (value + multiple - 1) & ~(multiple - 1);
}

}  // namespace

std::optional<std::array<DriverArgumentOffset, 4>> BlitComputeArgumentTable::textureEntries(const DriverTableBinding& b)
{
    if (b.type == 6) return driverTableQuad(2, 4);
    return driverTableQuad(2, b.argumentIndex != 0 ? 8 : 0);
}

std::optional<DriverArgumentOffset> BlitComputeArgumentTable::samplerEntry(const DriverTableBinding&)
{
    return DriverArgumentOffset::make(3, 12);
}

std::optional<DriverArgumentOffset> BlitComputeArgumentTable::bufferEntry(const DriverTableBinding& b)
{
    switch (b.argumentIndex) {
    case 0x2C: return DriverArgumentOffset::make(1, 0x14);
    case 0x2D: return DriverArgumentOffset::make(1, 0x15);
    case 0x30: return DriverArgumentOffset::make(1, 0x16);
    // Other indices count up from word 16, so index 3 gathers from word 19.
    default: return DriverArgumentOffset::make(1, 0x10 + b.index20());
    }
}

std::optional<std::array<DriverArgumentOffset, 4>> BlitComputeArgumentTable::driverSlotOffsets(uint32_t bit)
{
    return driverTableQuad(0, bit == 0 ? 0 : 8);
}

std::optional<std::array<DriverArgumentOffset, 4>> BlitComputeArgumentTable::driverMaskOffsets(uint32_t)
{
    return driverTableQuad(0, 4);
}

std::optional<DriverArgumentOffset> BlitComputeArgumentTable::extraOffset(uint32_t)
{
    return DriverArgumentOffset::make(0, 12);
}

DriverTableEntries BlitComputeArgumentTable::driverArgumentEntries(const DriverArgumentRecord& record)
{
    if (!record.hasKind) return {};
    return driverTableRunForKind(kDriverArgumentRuns, record.kind);
}

BlitComputeProgramVariant::BlitComputeProgramVariant(Device& d, const TKCDeserializedReply& reply,
                                                     const ProgramBindingRemap& remap)
    : ProgramVariant(d, reply, {}, remap)
{
    buildDriverTableGathers<BlitComputeArgumentTable>(*this, reply, remap);
}

BlitComputeProgramVariant::~BlitComputeProgramVariant()
{
    // Drops the state before the remaining members, which would otherwise be destroyed ahead of it
    // in reverse order.
    esl.reset();
}

bool BlitComputeProgramVariant::initCommon(Device&, const TKCDeserializedReply& reply, const ProgramBindingRemap& remap)
{
    const TKCMetadataTable table = driverProgramTable(reply);
    kernelFlag = table.u32(P::kBlitKernelFlag) != 0;

    writeDriverArgumentEntries<BlitComputeArgumentTable>(*this, reply);
    // Follows the entry writes so that the published sizes include them.
    finalizeGatherSizes(remap);

    constant1024 = 1024;
    constant3072 = 3072;
    alignedLengthWord = roundUp(table.u32(P::kStaticThreadgroupMemoryBytes), 16);
    // Read from the backend metadata's stage table, not the program table used above; 5 words
    // become 8.
    scratchWordCount = roundUp(TKCMetadataTable::root(reply.getBackendMetadataBuffer())
                                   .table(TKCMetadata::Root::kStage)
                                   .u32(TKCMetadata::BackendStage::kThreadgroupMemoryWords),
                               4);
    return driverTable.insideTables;
}

}  // namespace Tarn
