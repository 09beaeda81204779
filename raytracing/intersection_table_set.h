// What the function tables need of an intersection pipeline set: the instantiation of an intersection
// function's variants for one pipeline (its element of the intersection program heap, its state-load
// programs and the resources they use). The sets themselves are built with the pipelines; tables and the
// driver's built-in table reach them only through this interface and make them with the registered
// maker.
//
// Ownership: sets are shared (std::shared_ptr) by the pipeline, the tables and the clones that use them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "programs/intersection_program_variant.h"

class GantryKilnResource;

namespace Tarn {

class Device;

class IntersectionTableSet {
public:
    // The state-load program of one pipeline with the entry words of its template.
    struct Program {
        uint64_t gpuAddress = 0;
        uint64_t cpuAddress = 0;
        uint64_t size = 0;
        uint32_t entryWordA = 0;
        uint32_t entryWordB = 0;
        uint32_t debugIdentifier = 0;
        const void* stateLoadTemplate = nullptr;
    };

    virtual ~IntersectionTableSet() = default;

    virtual size_t pipelineCount() const = 0;
    virtual const HAL300::IntersectionProgramVariant& variant(size_t pipeline) const = 0;
    // The set's element of the intersection program heap; 0 when it has none.
    virtual uint32_t elementIndex() const = 0;
    virtual bool excludedFromTables() const = 0;
    // Builds the state-load data once (it writes the set's element when it has one).
    virtual void buildEslDataIfNeeded() = 0;
    // Pipeline i's state-load program; builds the state-load data first when missing.
    virtual Program program(size_t pipeline) = 0;
    // The resource of the block holding every state-load program; builds the data first when missing.
    virtual const GantryKilnResource* eslResource() = 0;
    // Every resource of pipeline i's variant that its resource mask selects, lowest bit first.
    virtual void forEachVariantResource(size_t pipeline,
                                        const std::function<void(const GantryKilnResource*)>& visit) const = 0;
    // A copy with an element and state-load data of its own (null when it cannot be made).
    virtual std::shared_ptr<IntersectionTableSet> copy() const = 0;
    // The buffer-slot array of the user table that owns this set.
    virtual void setTableBufferSlots(uint64_t gpuAddress, uint64_t cpuAddress, uint64_t size) = 0;
};

// Makes a set of `variants` for a device: `maxCallDepth`, the element choice (0xffffffff none, 0 a free
// one, else that index) and whether the set is shared.
using IntersectionTableSetMaker = std::function<std::shared_ptr<IntersectionTableSet>(
    const IntersectionProgramVariantSet& variants, Device& device, uint32_t maxCallDepth, uint32_t resourceIndex,
    bool shared)>;

// Installs the maker (replacing the previous one; an empty function removes it).
void setIntersectionTableSetMaker(IntersectionTableSetMaker maker);
// A set made by the installed maker; without one, a pipeline set of the variants.
std::shared_ptr<IntersectionTableSet> makeIntersectionTableSet(const IntersectionProgramVariantSet& variants,
                                                               Device& device, uint32_t maxCallDepth,
                                                               uint32_t resourceIndex, bool shared);

}  // namespace Tarn
