// The state-load state of a variant: the short shader-core program, built with the state-load encoder,
// that loads the variant's constants and starts it whenever an encoder binds a pipeline that holds the
// variant, the resources it needs resident and its resource information.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "isa/esl_state_load_encoder.h"

class GantryKilnResource;

namespace Tarn {

class ProgramVariant;

class ProgramVariantESLState {
public:
    ProgramVariantESLState(ProgramVariantType type, const ProgramVariant& variant);

    // Adds a resource the program reads (kept resident with the variant).
    void addResource(const GantryKilnResource* resource);
    // Takes the variant's code and data sections: their resource information, bytes and resources.
    void addVariantSections(const ProgramVariant& variant);
    // The mask of the resources' first occurrences (bit i: resource i is not a repeat).
    void buildUniqueResourceMask();
    // Closes the program with its load-shader header.
    bool finish();

    ESLStateLoadEncoderGen2 encoder;
    std::array<uint64_t, 4> resourceInfo{};  // 32 bytes of state-load resource information
    std::vector<const GantryKilnResource*> resources;
    uint64_t totalBytes = 0;
    uint64_t uniqueResourceMask = 0;
};

}  // namespace Tarn
