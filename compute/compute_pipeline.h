// The compute pipeline the compute encoder binds: an application's (whose API object owns it, with the
// user state) or one of the driver's own (owned by the device's driver-program tables).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/gantry/resource_list.h"
#include "platform/kiln/pipeline_state_binary.h"
#include "platform/kiln/program_address_table_mapped_binary.h"
#include "raytracing/ray_payload_size_align.h"

class GantryKilnResource;

namespace Tarn {

class Device;
class ComputeProgramVariant;
struct UserComputePipelineState;

// A driver pipeline refers to its variant without owning it.
class ComputePipeline {
public:
    ComputePipeline() = default;
    ~ComputePipeline();
    ComputePipeline(const ComputePipeline&) = delete;
    ComputePipeline& operator=(const ComputePipeline&) = delete;

    ComputeProgramVariant* getComputeVariant() const { return _variant; }
    // Installs the variant and takes over its threadgroup, register, stack, ray-payload and flag figures.
    void setComputeVariant(ComputeProgramVariant* variant, bool ownsVariant);

    bool ownsVariant = false;
    uint32_t maxTotalThreadsPerThreadgroup = 0;
    uint32_t temporaryRegisters = 0;
    uint32_t interfaceRegisters = 0;
    uint32_t perThreadImageblockSize = 0;
    uint8_t flags = 0;
    RayPayloadSizeAlignImpl rayPayload;

    // What a user pipeline adds (compute/tarn_compute_pipeline.h); null for the driver's pipelines.
    std::shared_ptr<UserComputePipelineState> user;
    // Steps of user pipeline creation (compute/tarn_compute_pipeline.cpp), in this order; the last after
    // the function handles are made. Each does nothing without `user`.
    void computeMaximumRayPayloadSizes();
    void createScsPerShaderConfigTable(Device& device);
    void constructSpillParamsForIntersection(Device& device);

    // Adds, with usage 0x80, every allocation the kernel and its intersection programs execute from to a
    // kick's resource list: the variant's unique resources, each set's state-load block (once built) and
    // the unique resources of the sets' variants.
    void bindResources(GantryResourceList* list);
    // Where `bindResources` entered each resource in a list, in the order of its walk. Kept by one
    // encoder (the pipeline is shared): a later walk that finds a resource still held at its entry with
    // 0x80 does not enter it again, which would change nothing; the others are entered and remembered.
    struct ListedResources {
        struct Entry {
            const GantryAllocationRecord* record = nullptr;
            GantryResourceListRemembered listed;
        };
        std::vector<Entry> entries;
    };
    void bindResources(GantryResourceList* list, ListedResources& listed);
    // Calls `visit` with every resource the pipeline keeps alive: the variant's unique resources, the
    // linked libraries', the sets' variants'; with indirect-command-buffer support also the heap chunks
    // of the variant's execute-indirect blocks, the link buffers, the execute-indirect record and the
    // SCS table.
    void enumResources(const std::function<void(const GantryKilnResource*)>& visit) const;
    // Program-address-table entries of the variant (type `type`, "compute" when null), the linked
    // libraries ("compute-dylib-resource") and the sets' variants ("user-intersection"); none without a
    // variant.
    void appendProgramAddressTables(KLNProgramAddressTableMappedBinaries& out, const char* type) const;
    // The binaries of the variant, the linked libraries and the sets' variants under `prefix`,
    // `prefix`-dynamic-libraries and `prefix`-intersection-functions ("compute" without a prefix);
    // nothing without a variant.
    std::optional<KLNPipelineStateBinariesByType> getPipelineBinariesMap(const char* prefix) const;

private:
    void bindResources(GantryResourceList* list, ListedResources* listed);
    ComputeProgramVariant* _variant = nullptr;
};

}  // namespace Tarn
