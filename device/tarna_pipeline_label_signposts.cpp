// Re-emission of pipeline labels on signpost enablement.
#include "device/tarna_pipeline_label_signposts.h"

#include <array>
#include <string>

#include "compute/tarn_compute_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "device/tarna_trace_event.h"
#include "memory/tarn_resource_signpost.h"
#include "platform/system/signpost.h"
#include "render/tarn_render_pipeline_state.h"

namespace Tarn {
namespace {

constexpr const char* kSep = " ";
constexpr uint32_t kNoStage = 0xFFFFFFFF;

struct StageIdentity {
    uint64_t id = kNoStage;
    uint64_t uniqueId = kNoStage;
    std::string requestHash;
};

// What the device's compiled-function registry knows of the variant; without an entry, the variant's
// own unique identifier and the identifier it carries (0 when it has none).
StageIdentity identityOf(Device* core, const ProgramVariant* variant, uint32_t identifier)
{
    if (!variant) return {};
    if (core) {
        if (std::optional<FunctionCompiledEventInfo> info = core->variantEventInfo(variant))
            return {info->identifier, info->uniqueIdentifier & 0xFFFFFFFFu, info->requestHash};
    }
    return {identifier, variant->uniqueId & 0xFFFFFFFFu, {}};
}

const SysSignpostLog* shaderTimeline()
{
    const SysSignpostLog* log = tarnaSignpostLog(SignpostCategory::ShaderTimeline);
    return log ? log : SysSignpostLogCreate(kTarnSignpostSubsystem, kSysSignpostCategoryShaderTimeline);
}

void emitCompute(Device* core, const TarnSorrelFamilyComputePipeline& pipeline)
{
    const ComputeProgramVariant* v = pipeline._impl.getComputeVariant();
    const StageIdentity s = identityOf(core, v, v ? v->figures.identifier : 0);
    const std::string message = formatSignpostFields({
        signpostString(kSep, "Label", pipeline.label()),
        signpostNumber(kSep, "ID", s.id),
        signpostNumber(kSep, "UniqueID", s.uniqueId),
        signpostString(kSep, "RequestHash", s.requestHash),
    });
    SysSignpostEmitEvent(shaderTimeline(), "ComputePipelineLabel", message);
}

void emitRender(Device* core, const TarnSorrelFamilyRenderPipelineCommon& pipeline)
{
    const RenderPipeline& r = pipeline._impl;
    const std::array<const ProgramVariant*, 5> variants = {r.vertex_variant, r.fragment_variant, r.tile_variant,
                                                           r.mesh_variant, r.object_variant};
    static constexpr const char* kIDs[5] = {"VertexID", "FragmentID", "TileID", "MeshID", "ObjectID"};
    static constexpr const char* kUniqueIDs[5] = {"VertexUniqueID", "FragmentUniqueID", "TileUniqueID", "MeshUniqueID",
                                                  "ObjectUniqueID"};
    static constexpr const char* kHashes[5] = {"VertexRequestHash", "FragmentRequestHash", "TileRequestHash",
                                               "MeshRequestHash", "ObjectRequestHash"};
    std::array<StageIdentity, 5> stages;
    for (size_t i = 0; i < stages.size(); ++i) stages[i] = identityOf(core, variants[i], 0);
    std::vector<SignpostField> fields = {signpostString(kSep, "Label", pipeline.label())};
    for (size_t i = 0; i < 5; ++i) fields.push_back(signpostNumber(kSep, kIDs[i], stages[i].id));
    for (size_t i = 0; i < 5; ++i) fields.push_back(signpostNumber(kSep, kUniqueIDs[i], stages[i].uniqueId));
    for (size_t i = 0; i < 5; ++i) fields.push_back(signpostString(kSep, kHashes[i], stages[i].requestHash));
    SysSignpostEmitEvent(shaderTimeline(), "RenderPipelineLabel", formatSignpostFields(fields));
}

}  // namespace

void emitPipelineLabelSignposts(TarnSorrelFamilyDevice& device, const std::vector<Ref<KLNObject>>& states)
{
    Device* core = device._impl;
    for (const Ref<KLNObject>& state : states) {
        if (!tarnaSignpostsEnabled()) return;
        if (const auto* c = dynamic_cast<const TarnSorrelFamilyComputePipeline*>(state.get())) {
            if (!c->label().empty()) emitCompute(core, *c);
        } else if (const auto* r = dynamic_cast<const TarnSorrelFamilyRenderPipelineCommon*>(state.get())) {
            if (!r->label().empty()) emitRender(core, *r);
        }
    }
}

}  // namespace Tarn
