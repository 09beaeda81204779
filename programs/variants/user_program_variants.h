// Variants of the user stages besides the tile stage: mesh variants here, vertex, compute, object and
// fragment variants in their own headers (the driver makes compute, vertex and object variants of its own
// programs too). Each keeps its code and data in the device's heaps (ProgramVariant) and, when the
// pipeline supports indirect command buffers, a copy of its state-load program for them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "programs/fragment_program_keys.h"
#include "programs/program_key.h"
#include "programs/program_varying_table.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/variants/compute_program_variant.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/fragment_framebuffer_access.h"

namespace Tarn {

class IntersectionProgramVariantSet;
class MeshProgramVariant;

class MeshProgramVariant : public ProgramVariant {
public:
    MeshProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                       const ProgramBindingRemap& remap, const void* argumentLayouts, const VsStateConfigGen3& config,
                       bool supportIndirectCommandBuffers, const void* profileControl);
    // The analysis form: only the mesh function's output varyings.
    MeshProgramVariant(Device& device, const TKCDeserializedReply& reply);
    ~MeshProgramVariant() override;
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    VsStateConfigGen3 vertexState;
    bool analysis = false;
    VertexProgramVaryings varyings;
    std::unique_ptr<ProgramVariantESLState> esl;
    std::unique_ptr<ProgramVariantESLState> executeIndirectESL;
};

namespace HAL300 {
class MeshProgramVariant final : public Tarn::MeshProgramVariant {
public:
    using Tarn::MeshProgramVariant::MeshProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
