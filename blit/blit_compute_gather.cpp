#include "blit/blit_compute_gather.h"

#include "programs/variants/program_variant.h"

namespace Tarn {

namespace {

template <class Gatherer>
std::vector<BlitGatherSegment> segmentsOf(const Gatherer& g)
{
    std::vector<BlitGatherSegment> out;
    out.reserve(g.segments.size());
    for (const auto& s : g.segments) out.push_back({s.section, s.offsets});
    return out;
}

}  // namespace

BlitGatherDescription blitGatherDescription(const ProgramVariant& v)
{
    BlitGatherDescription d;
    const DriverTableGatherState& table = v.driverTable;
    d.firstAreaSlots = table.gatherSlots64;
    d.segments64 = segmentsOf(table.argumentGatherer);
    d.orPatches = table.gatherFixups;
    d.firstRegionWords = static_cast<uint32_t>(v.gatherer.optimized ? v.gatherer.entry_count : v.gatherer.entries.size());
    d.firstSegments32 = segmentsOf(v.gatherer);
    const uint64_t bytes = uint64_t{d.firstAreaSlots} * 8 + uint64_t{d.firstRegionWords} * 4;
    // The reply's lists are bounded far below 4 GiB; a larger block could not be placed.
    d.blockBytes = bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
    return d;
}

std::shared_ptr<const BlitGatherDescription> makeBlitGatherDescription(const ProgramVariant& v)
{
    return std::make_shared<const BlitGatherDescription>(blitGatherDescription(v));
}

}  // namespace Tarn
