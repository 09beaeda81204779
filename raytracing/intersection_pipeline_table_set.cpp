/*
 * Adapts an intersection pipeline set to the interface through which function tables read it.
 * Calls forward to one shared set, so buffer slots set or state-load data built through one
 * adapter show for every other holder of that set. Asking for a program builds that data first,
 * while variant and count queries only read. The free functions wrap an existing set, or construct
 * a new one and wrap it.
 */
#include "raytracing/intersection_pipeline_table_set.h"

#include <utility>

namespace Tarn {

namespace {

class PipelineTableSet final : public IntersectionTableSet {
public:
    explicit PipelineTableSet(std::shared_ptr<HAL300::IntersectionPipelineSet> set) : _set(std::move(set)) {}

    size_t pipelineCount() const override { return _set->pipelines.size(); }
    const HAL300::IntersectionProgramVariant& variant(size_t pipeline) const override
    {
        // No range check here, unlike program() and forEachVariantResource(): the index must be
        // below pipelineCount().
        return *_set->pipelines[pipeline].variant;
    }
    uint32_t elementIndex() const override { return _set->elementIndex(); }
    bool excludedFromTables() const override { return _set->excludedFromTables; }
    void buildEslDataIfNeeded() override { _set->ensureEslData(); }
    Program program(size_t pipeline) override
    {
        const IntersectionEslData& data = _set->ensureEslData();
        Program p;
        // An index past either list gives the default Program: zero addresses and size, null
        // template.
        if (pipeline >= data.programs.size() || pipeline >= _set->pipelines.size()) return p;
        const IntersectionProgramVariantESLState& state = _set->pipelines[pipeline].variant->eslState;
        p.gpuAddress = data.programs[pipeline].gpuAddress;
        p.cpuAddress = reinterpret_cast<uint64_t>(data.programs[pipeline].cpuAddress);
        p.size = data.programs[pipeline].size;
        p.entryWordA = state.entryWordA;
        p.entryWordB = state.entryWordB;
        p.debugIdentifier = static_cast<uint32_t>(state.debugId);
        // Points into the variant's own state, so it is valid only while that variant lives.
        p.stateLoadTemplate = &state;
        return p;
    }
    const GantryKilnResource* eslResource() override { return _set->getEslResourceInfo(); }
    void forEachVariantResource(size_t pipeline,
                                const std::function<void(const GantryKilnResource*)>& visit) const override
    {
        if (pipeline >= _set->pipelines.size()) return;
        const IntersectionProgramVariantESLState& state = _set->pipelines[pipeline].variant->eslState;
        // Mask 0b101 with three slots visits slots 0 and 2; a selected slot that holds null is
        // skipped.
        for (size_t i = 0; i < state.resourceSlots; ++i)
            if ((state.uniqueResourceMask >> i & 1u) && state.resources[i]) visit(state.resources[i]);
    }
    std::shared_ptr<IntersectionTableSet> copy() const override
    {
        // The set is copy-constructed, so buffer slots later set on the clone do not reach this
        // one.
        return std::make_shared<PipelineTableSet>(std::make_shared<HAL300::IntersectionPipelineSet>(*_set));
    }
    void setTableBufferSlots(uint64_t gpuAddress, uint64_t cpuAddress, uint64_t size) override
    {
        _set->tableBufferSlots = {gpuAddress, cpuAddress, size};
    }

private:
    std::shared_ptr<HAL300::IntersectionPipelineSet> _set;
};

}  // namespace

std::shared_ptr<IntersectionTableSet> intersectionTableSetOf(std::shared_ptr<HAL300::IntersectionPipelineSet> set)
{
    // The adapter dereferences its set unchecked, so a null set becomes a null result here.
    if (!set) return nullptr;
    return std::make_shared<PipelineTableSet>(std::move(set));
}

std::shared_ptr<IntersectionTableSet> makeIntersectionPipelineTableSet(const IntersectionProgramVariantSet& variants,
                                                                       Device& device, uint32_t maxCallDepth,
                                                                       uint32_t resourceIndex, bool shared)
{
    return intersectionTableSetOf(
        std::make_shared<HAL300::IntersectionPipelineSet>(variants, device, maxCallDepth, resourceIndex, shared));
}

}  // namespace Tarn
