#include "programs/state_load/program_variant_esl_state.h"

#include <algorithm>
#include <cstddef>

#include "programs/variants/program_variant.h"

namespace Tarn {

ProgramVariantESLState::ProgramVariantESLState(ProgramVariantType type, const ProgramVariant& variant) : encoder(type)
{
    encoder.registerCounts[0] = variant.registerCounts[0];
    encoder.registerCounts[1] = variant.registerCounts[1];
}

void ProgramVariantESLState::addResource(const GantryKilnResource* resource)
{
    if (resource) resources.push_back(resource);
}

void ProgramVariantESLState::addVariantSections(const ProgramVariant& variant)
{
    resourceInfo = variant.eslResourceInfo;
    totalBytes += variant.eslSize;
    for (const GantryKilnResource* r : variant.heapResources) addResource(r);
}

void ProgramVariantESLState::buildUniqueResourceMask()
{
    uniqueResourceMask = 0;
    for (size_t i = 0; i < resources.size() && i < 64; ++i)
        if (std::find(resources.begin(), resources.begin() + static_cast<std::ptrdiff_t>(i), resources[i]) ==
            resources.begin() + static_cast<std::ptrdiff_t>(i))
            uniqueResourceMask |= 1ull << i;
}

bool ProgramVariantESLState::finish()
{
    return encoder.appendLdshdr() && encoder.finish();
}

}  // namespace Tarn
