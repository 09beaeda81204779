// Pipeline labels on the ShaderTimeline channel: published at creation and re-emitted on signpost
// enablement.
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

// Writes the labels of compute and render pipelines to the ShaderTimeline signpost channel, with
// identifiers that tie each label to its compiled functions. At creation a pipeline is described
// by what its variants carry themselves. On re-emission the device's registry is asked first, with
// the variant as fallback. Both paths end in the same two emit helpers, and pipelines without a
// label are left out.
constexpr const char* kSep = " ";
// Reported as the identifier of a stage the pipeline does not have.
constexpr uint32_t kNoStage = 0xFFFFFFFF;

struct StageIdentity {
    // The defaults describe an absent stage: both identifiers 0xFFFFFFFF and an empty hash.
    uint64_t id = kNoStage;
    uint64_t uniqueId = kNoStage;
    std::string requestHash;
};

// The variant's own identity: its function identifier, unique identifier and request hash.
StageIdentity ownIdentity(const ProgramVariant* variant)
{
    if (!variant) return {};
    return {variant->functionId, variant->uniqueId, variant->requestHash};
}

// What the device's compiled-function registry knows of the variant, else its own identity; the unique
// identifier's low 32 bits.
StageIdentity registeredIdentity(Device* core, const ProgramVariant* variant)
{
    if (!variant) return {};
    StageIdentity s = ownIdentity(variant);
    if (core) {
        if (std::optional<FunctionCompiledEventInfo> info = core->variantEventInfo(variant))
            s = {info->identifier, info->uniqueIdentifier, info->requestHash};
    }
    // Applied to either source: 0x100000005 is reported as 5.
    s.uniqueId &= 0xFFFFFFFFu;
    return s;
}

const SysSignpostLog* shaderTimeline()
{
    const SysSignpostLog* log = tarnaSignpostLog(SignpostCategory::ShaderTimeline);
    // The fallback log is not kept here, so each call without a registered log asks for one again.
    return log ? log : SysSignpostLogCreate(kTarnSignpostSubsystem, kSysSignpostCategoryShaderTimeline);
}

void emitCompute(const TarnSorrelFamilyComputePipeline& pipeline, const StageIdentity& s)
{
    const std::string message = formatSignpostFields({
        signpostString(kSep, "Label", pipeline.label()),
        signpostNumber(kSep, "ID", s.id),
        signpostNumber(kSep, "UniqueID", s.uniqueId),
        signpostString(kSep, "RequestHash", s.requestHash),
    });
    SysSignpostEmitEvent(shaderTimeline(), "ComputePipelineLabel", message);
}

using StageVariants = std::array<const ProgramVariant*, 5>;
StageVariants stageVariantsOf(const RenderPipeline& r)
{
    // The order vertex, fragment, tile, mesh, object must match the name tables in emitRender,
    // which pair with it by index alone.
    return {r.vertex_variant, r.fragment_variant, r.tile_variant, r.mesh_variant, r.object_variant};
}

void emitRender(const TarnSorrelFamilyRenderPipelineCommon& pipeline, const std::array<StageIdentity, 5>& stages,
                const char* sep, const char* tail)
{
    static constexpr const char* kIDs[5] = {"VertexID", "FragmentID", "TileID", "MeshID", "ObjectID"};
    static constexpr const char* kUniqueIDs[5] = {"VertexUniqueID", "FragmentUniqueID", "TileUniqueID", "MeshUniqueID",
                                                  "ObjectUniqueID"};
    static constexpr const char* kHashes[5] = {"VertexRequestHash", "FragmentRequestHash", "TileRequestHash",
                                               "MeshRequestHash", "ObjectRequestHash"};
    std::vector<SignpostField> fields = {signpostString(sep, "Label", pipeline.label())};
    // Fields are grouped by kind, not by stage: the label, five identifiers, five unique
    // identifiers, five hashes. Absent stages keep their fields, so a message has 16 in every
    // case.
    for (size_t i = 0; i < 5; ++i) fields.push_back(signpostNumber(sep, kIDs[i], stages[i].id));
    for (size_t i = 0; i < 5; ++i) fields.push_back(signpostNumber(sep, kUniqueIDs[i], stages[i].uniqueId));
    for (size_t i = 0; i < 5; ++i) fields.push_back(signpostString(sep, kHashes[i], stages[i].requestHash));
    SysSignpostEmitEvent(shaderTimeline(), "RenderPipelineLabel", formatSignpostFields(fields) + tail);
}

}  // namespace

void emitPipelineLabelSignposts(TarnSorrelFamilyDevice& device, const std::vector<Ref<KLNObject>>& states)
{
    Device* core = device._impl;
    for (const Ref<KLNObject>& state : states) {
        // Tested for each state, so that a long list stops early when signposts are switched off
        // meanwhile.
        if (!tarnaSignpostsEnabled()) return;
        // A null entry, or an object of neither pipeline kind, fails both casts and is passed
        // over.
        if (const auto* c = dynamic_cast<const TarnSorrelFamilyComputePipeline*>(state.get())) {
            if (!c->label().empty()) emitCompute(*c, registeredIdentity(core, c->_impl.getComputeVariant()));
        } else if (const auto* r = dynamic_cast<const TarnSorrelFamilyRenderPipelineCommon*>(state.get())) {
            if (r->label().empty()) continue;
            const StageVariants variants = stageVariantsOf(r->_impl);
            std::array<StageIdentity, 5> stages;
            for (size_t i = 0; i < stages.size(); ++i) stages[i] = registeredIdentity(core, variants[i]);
            emitRender(*r, stages, kSep, "");
        }
    }
}

void emitComputePipelineCreationLabel(const TarnSorrelFamilyComputePipeline& pipeline)
{
    if (pipeline.label().empty() || !tarnaSignpostsEnabled()) return;
    // Uses the variant's own values without asking the registry, and the unique identifier is not
    // cut to 32 bits as it is on re-emission.
    emitCompute(pipeline, ownIdentity(pipeline._impl.getComputeVariant()));
}

void emitRenderPipelineCreationLabel(const KLNObject* pipeline)
{
    // Takes the base type, so null and objects that are not render pipelines are accepted and
    // ignored.
    const auto* r = dynamic_cast<const TarnSorrelFamilyRenderPipelineCommon*>(pipeline);
    if (!r || r->label().empty() || !tarnaSignpostsEnabled()) return;
    const StageVariants variants = stageVariantsOf(r->_impl);
    std::array<StageIdentity, 5> stages;
    for (size_t i = 0; i < stages.size(); ++i) stages[i] = ownIdentity(variants[i]);
    // The creation message differs from the re-emitted one in its separator and in the trailing
    // space.
    emitRender(*r, stages, kSignpostSepBuffer, " ");
}

}  // namespace Tarn
