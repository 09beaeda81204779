// Variants of the user stages besides the tile stage: fragment variants here, compute, object, vertex
// and mesh variants in their own headers (the driver makes compute, vertex and object variants of its own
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
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/fragment_framebuffer_access.h"

namespace Tarn {

class IntersectionProgramVariantSet;
class MeshProgramVariant;

// What a fragment reply says of its inputs: the two iteration lists, the varying-to-output order map and
// the vertex outputs they are read from.
struct FragmentVaryingInputs {
    std::vector<FragmentShaderIteration> first, second;
    std::vector<uint32_t> outputOrder;
    std::vector<VertexShaderOutput> outputs;
};
FragmentVaryingInputs readFragmentVaryingInputs(const TKCDeserializedReply& reply);

class FragmentProgramVariant : public ProgramVariant {
public:
    FragmentProgramVariant(Device& device, const TKCDeserializedReply& reply, const std::string& name,
                           const ProgramBindingRemap& remap, const FragmentProgramKey& key, const void* argumentLayouts,
                           const void* profileControl);
    ~FragmentProgramVariant() override;
    // Also clears `Tagwritedisable` of the ISP word when the linked code has side effects.
    void updateWithRuntimeState(const DynamicLoader::RuntimeState& state);

    // The ISP bits the render pipeline copies (`Tagwritedisable` is bit 21). Read without the lock:
    // only the update changes it, by clearing that bit.
    static constexpr uint64_t kIspTagwritedisable = uint64_t{1} << 21;
    std::atomic<uint64_t> fragmentIspWord{0};

    // The varyings the fragment function consumes and whether it reads the primitive identifier; the
    // vertex key of the same pipeline is specialised for both.
    FragmentProgramVaryings varyings;
    bool usesPrimitiveId = false;
    // The three fragment usage flags the device's usage telemetry records.
    bool usageFlags[3] = {};
    std::unique_ptr<ProgramVariantESLState> esl;
    // The state-load copy for indirect command buffers (only for a key that supports them).
    std::unique_ptr<ProgramVariantESLState> executeIndirectESL;
    // Where each input is read from; its buffer is in the indirect-command-buffer code heap when the key
    // supports indirect command buffers.
    std::unique_ptr<ProgramVaryingTable> varyingTable;
    // Its colour-attachment reads and writes (stateless framebuffer functions are chosen by them).
    FragmentFramebufferAccess framebufferAccess;
};

namespace HAL300 {
class FragmentProgramVariant final : public Tarn::FragmentProgramVariant {
public:
    using Tarn::FragmentProgramVariant::FragmentProgramVariant;
};
}  // namespace HAL300

}  // namespace Tarn
