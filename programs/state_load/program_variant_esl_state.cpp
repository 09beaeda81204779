#include "programs/state_load/program_variant_esl_state.h"

#include <algorithm>
#include <cstddef>

#include "programs/variants/program_variant.h"

namespace Tarn {

ExecuteIndirectState::ExecuteIndirectState() : loadShader(ESLInstructionEncoderGen3::LoadShader::templateRecord()) {}

ExecuteIndirectState::~ExecuteIndirectState() = default;

ProgramVariantESLState::ProgramVariantESLState(ProgramVariantType type, const ProgramVariant& variant)
    : stateLoadEncoder(std::make_unique<ESLStateLoadEncoderGen2>(type)), encoder(*stateLoadEncoder)
{
    resourceSlots = (type == ProgramVariantType::Fragment || type == ProgramVariantType::BlitFragment ||
                     type == ProgramVariantType::BlitVertex)
                        ? 9
                        : 8;
    encoder.registerCounts[0] = variant.registerCounts[0];
    encoder.registerCounts[1] = variant.registerCounts[1];
}

ProgramVariantESLState::~ProgramVariantESLState() = default;

void ProgramVariantESLState::addResource(const GantryKilnResource* resource)
{
    if (!resource) return;
    for (uint32_t i = 0; i < resourceSlots; ++i)
        if (!resources[i]) {
            resources[i] = resource;
            return;
        }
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
    for (uint32_t i = 0; i < resourceSlots; ++i)
        if (resources[i] && std::find(resources.begin(), resources.begin() + i, resources[i]) == resources.begin() + i)
            uniqueResourceMask |= 1u << i;
}

bool ProgramVariantESLState::finish()
{
    return encoder.appendLdshdr() && encoder.finish();
}

}  // namespace Tarn
