// Finalisation of render, mesh render and tile render pipelines, once their stages are bound and linked:
// the stage variants are completed and grown by the stages' runtime states, the fragment variant's ISP
// bits copied, ray payloads merged (with the descriptor's traversal-depth cap), spill sizing, telemetry,
// the label signpost, function handles, the explicit visibility group, whether the stages bind the
// runtime states' buffers, the intersection spill needs and, for pipelines usable from indirect command
// buffers, the pipeline's slot in the device's pipeline table.
#include <algorithm>
#include <cstring>
#include <limits>

#include "device/tarn_device.h"
#include "device/tarna_pipeline_label_signposts.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/variants/tile_program_variant.h"
#include "render/tarn_render_pipeline.h"
#include "render/tarn_render_pipeline_state.h"

namespace Tarn {
namespace {

using Stage = RenderPipeline::Stage;
// The payload, spill, config table, telemetry and buffer-use loops walk this list, so a stage
// missing from it would be passed over by all of them.
constexpr Stage kStageOrder[] = {RenderPipeline::kVertexStage, RenderPipeline::kFragmentStage, RenderPipeline::kTileStage,
                                 RenderPipeline::kObjectStage, RenderPipeline::kMeshStage};

// Feature-usage bits of telemetry word 1 a linked stage sets.
constexpr unsigned kTelemetryUsageWord = 1;
constexpr uint64_t kUsageLinkedDPG = 0x2000;
constexpr uint64_t kUsageLinkedPayloadVariants = 0x400000;

// All bits set stands for "no group", which leaves 0 free to be a real group number.
constexpr uint32_t kNoVisibilityGroup = 0xFFFFFFFFu;
constexpr uint32_t kRegisterOverhead = 17280;

// Both helpers round up to whole units: 0 gives 0, 1 gives 1, 0x10000 gives 1 here and 0x10001
// gives 2.
uint32_t per64K(uint64_t x) { return static_cast<uint32_t>((x + 0xFFFF) >> 16); }
uint32_t per4K(uint64_t x) { return static_cast<uint32_t>((x + 0xFFF) >> 12); }

// The stage's state of a stage that has been bound (null otherwise: nothing is made for it).
const DynamicLoader::RuntimeState* boundState(const RenderPipeline& rp, Stage stage)
{
    const auto& states = rp.loader_runtime_states[stage];
    return states.empty() ? nullptr : &states.front();
}

// A common form for the three descriptor types, so that one finalisation body can serve them all.
// The linked function pointers are borrowed, so the descriptor must outlive this record. The
// defaults describe a tile pipeline made without a descriptor.
struct Descriptors {
    const KLNLinkedFunctions* linked[RenderPipeline::kStageCount] = {};
    uint64_t traversalDepth = 0;
    uint32_t visibilityGroup = kNoVisibilityGroup;
    bool indirect = false;
    uint64_t resourceIndex = 0;
    bool explicitVisibility = false;
    bool slot = false;
};

// What the classic and mesh render descriptors share; the caller fills the linked functions.
template <class Descriptor>
Descriptors describeRender(const Descriptor* d)
{
    Descriptors r;
    // Set before the null test on purpose: even without a descriptor, a visibility group the
    // pipeline already holds is still written to its raster words. No table slot is taken in that
    // case, because `indirect` stays false.
    r.explicitVisibility = r.slot = true;
    if (!d) return r;
    r.linked[RenderPipeline::kFragmentStage] = d->fragmentLinkedFunctions().get();
    r.traversalDepth = d->maxAccelerationStructureTraversalDepth();
    r.visibilityGroup = d->explicitVisibilityGroupID();
    r.indirect = d->supportIndirectCommandBuffers();
    r.resourceIndex = d->resourceIndex();
    return r;
}

Descriptors describe(const KLNRenderPipelineDescriptor* d)
{
    Descriptors r = describeRender(d);
    if (d) r.linked[RenderPipeline::kVertexStage] = d->vertexLinkedFunctions().get();
    return r;
}

Descriptors describe(const KLNMeshRenderPipelineDescriptor* d)
{
    Descriptors r = describeRender(d);
    if (d) {
        r.linked[RenderPipeline::kObjectStage] = d->objectLinkedFunctions().get();
        r.linked[RenderPipeline::kMeshStage] = d->meshLinkedFunctions().get();
    }
    return r;
}

// Tile pipelines leave the visibility and slot switches off, so finalisation neither touches their
// visibility words nor gives them a place in the pipeline table.
Descriptors describe(const KLNTileRenderPipelineDescriptor* d)
{
    Descriptors r;
    if (!d) return r;
    r.linked[RenderPipeline::kTileStage] = d->linkedFunctions().get();
    r.traversalDepth = d->maxAccelerationStructureTraversalDepth();
    return r;
}

// Driver slots the stage variants' usage masks are tested for: the runtime states' two linked buffers and
// the SCS per-shader config table.
constexpr unsigned kLinkedBufferSlotA = 59;
constexpr unsigned kLinkedBufferSlotB = 60;
constexpr unsigned kScsConfigTableSlot = 65;

// The mask is an array of 64-bit words: slot 59 is bit 59 of word 0, and slot 65 is bit 1 of word
// 1. A stage without a state uses no slot.
bool usesDriverSlot(const ProgramVariantESLState* state, unsigned slot)
{
    return state && ((state->stageBufferMask[slot / 64] >> (slot % 64)) & 1) != 0;
}

}  // namespace

// Works in two passes whose order counts. The first folds the intersection pipelines' payloads
// into their stage's runtime state; the second folds the stage states into the pipeline-wide
// maxima, which would otherwise miss the intersection payloads.
void RenderPipeline::computeMaximumRayPayloadSizes()
{
    for (const Stage stage : kStageOrder) {
        if (intersection_pipeline_sets[stage].empty()) continue;
        RayPayloadSizeAlignImpl& payload = mainRuntimeState(stage).ray_payload_size_align;
        for (const auto& set : intersection_pipeline_sets[stage])
            if (set)
                set->forEachPipelineState([&](const IntersectionPipeline&, const DynamicLoader::RuntimeState& s) {
                    payload.merge(s.ray_payload_size_align);
                });
    }
    // Vertex, object and mesh stages share one maximum, fragment and tile stages the other.
    // Neither is reset here, so values set earlier, such as the traversal depth, go into the
    // merge.
    for (const Stage stage : {kVertexStage, kObjectStage, kMeshStage})
        if (const DynamicLoader::RuntimeState* s = boundState(*this, stage))
            max_rqp_ray_payload_size_align.merge(s->ray_payload_size_align);
    for (const Stage stage : {kFragmentStage, kTileStage})
        if (const DynamicLoader::RuntimeState* s = boundState(*this, stage))
            max_frg_ray_payload_size_align.merge(s->ray_payload_size_align);
}

// Sizes the spill needs of each stage's intersection pipelines, keeping the largest figure found
// for each word. A stage without intersection sets gets no record.
void RenderPipeline::constructSpillParamsForIntersection(Device& device)
{
    const int64_t n = device._gpuCoreConfig.coreMaskBitCount();
    for (const Stage stage : kStageOrder) {
        if (intersection_pipeline_sets[stage].empty()) continue;
        auto accumulator = std::make_shared<SpillInfoGen4::SpillConfig>();
        int32_t* c = accumulator->c;
        const auto raise = [](int32_t& word, int64_t v) {
            // Raises a word and never lowers it: 5 stays 5 when offered 3. Values above the 32-bit
            // signed maximum are held at 2147483647 instead of wrapping to a negative number,
            // which would lose the comparison.
            word = static_cast<int32_t>(std::max<int64_t>(word, std::min<int64_t>(v, std::numeric_limits<int32_t>::max())));
        };
        for (const auto& set : intersection_pipeline_sets[stage]) {
            if (!set) continue;
            set->forEachPipelineState([&](const IntersectionPipeline& p, const DynamicLoader::RuntimeState& s) {
                // With 10 temporary registers T is 320 + 17280 = 17600, which is 1 unit of 64K and
                // 5 of 4K.
                const uint64_t T = 32ull * s.max_temporary_register_count + kRegisterOverhead;
                const uint64_t I = 32ull * ((uint64_t{s.total_ipr_buffer_bytes} + 3) / 4);
                // Without a variant only the fixed overhead remains: 17280 is 1 unit of 64K and 5
                // of 4K, so `own` is 6.
                const uint64_t Tv = p.variant ? 32ull * p.variant->registerCounts[0] + kRegisterOverhead : kRegisterOverhead;
                const uint64_t Iv = p.variant ? 32ull * p.variant->registerCounts[1] : 0;
                const int64_t linked = int64_t{per64K(T)} + per4K(T) + per64K(I) + per4K(I);
                const int64_t own = int64_t{per64K(Tv)} + per4K(Tv) + per64K(Iv) + per4K(Iv);
                // Continuing the example, the first operand is 24n * 6 + 10n * 2 = 164n and the
                // second is 6n, so 164n is kept. The arithmetic is done in 64 bits and limited to
                // 32 when it is stored.
                const int64_t weighted = std::max<int64_t>(24 * n * (int64_t{per4K(T)} + per4K(I)) +
                                                               10 * n * (int64_t{per64K(T)} + per64K(I)),
                                                           n * own);
                raise(c[9], own);
                raise(c[10], linked);
                raise(c[7], weighted);
            });
            set->patchEslPrograms();
        }
        // Indirect command buffers size their spill memory for every pipeline usable from them.
        if (supports_indirect_command_buffers) {
            // Vertex needs go to the vertex record, fragment and tile needs to the fragment
            // record, and object and mesh needs to the geometry record.
            SpillInfoGen4* target = stage == kVertexStage                              ? device._vertexSpillInfo.get()
                                    : stage == kFragmentStage || stage == kTileStage ? device._fragmentSpillInfo.get()
                                                                                      : device._geometrySpillInfo.get();
            // The device's spill records are shared by its pipelines, so the merge is done under
            // the lock.
            SysUnfairLockGuard guard(device._indirectSpillLock);
            if (target) target->config.mergeFrom(*accumulator);
        }
        // Moved out last, because the merge above still reads the accumulator.
        intersectionSpillInfo[stage] = std::move(accumulator);
    }
}

// Gives each stage that uses the config table slot its own 8-byte table holding the stage's
// payload layout word. The payload sizes must have been computed first, since the word is read
// from the stage's runtime state and is not refreshed afterwards.
void RenderPipeline::createScsPerShaderConfigTables(Device& device)
{
    // The mask is rebuilt from zero and completed before the heap test, so it is right even on a
    // device without heaps, where no tables are made.
    scsStageMask = 0;
    for (const Stage stage : kStageOrder)
        if (usesDriverSlot(stageESLState(stage), kScsConfigTableSlot)) scsStageMask |= 1u << stage;
    if (!device._heaps) return;
    for (const Stage stage : kStageOrder) {
        if (!((scsStageMask >> stage) & 1)) continue;
        Heap<true>& heap = supports_indirect_command_buffers ? device._heaps->icbGeneric() : device._heaps->generic();
        std::shared_ptr<HeapBuffer> table = HeapBuffer::create(heap, sizeof(uint64_t), !supports_indirect_command_buffers);
        // A buffer without a CPU address is stored without its layout word being written.
        if (table->cpuAddress()) {
            const uint64_t layout = mainRuntimeState(stage).ray_payload_size_align.layoutWord();
            std::memcpy(table->cpuAddress(), &layout, sizeof(layout));
        }
        scsConfigTables[stage] = std::move(table);
    }
}

bool RenderPipeline::gatherMalformed() const
{
    const ProgramVariant* const stages[] = {vertex_variant, fragment_variant, object_variant, mesh_variant, tile_variant};
    for (const ProgramVariant* v : stages)
        if (v && v->gather.malformed) return true;
    return false;
}

// The label line is the device's creation-time "RenderPipelineLabel" with the stages' own identities.
void RenderPipeline::emitLabelUpdateSignpost(KLNObject* pipeline) { emitRenderPipelineCreationLabel(pipeline); }

// The shared body of the finalize overloads, to be run once the stages are linked. Variants are
// completed first because the later sizing and handle steps read them, and payload sizes come
// before the tables that store them. Nothing is returned; `finalized` is set at the end.
template <class Descriptor>
static void finalizePipeline(RenderPipeline& rp, Device& device, KLNObject* pipeline, const Descriptor* descriptor)
{
    using RP = RenderPipeline;
    const Descriptors d = describe(descriptor);

    // Complete the variants and grow them by their stages' runtime states.
    if (rp.vertex_variant) {
        rp.vertex_variant->finalize();
        rp.vertex_variant->updateWithRuntimeState(rp.mainRuntimeState(RP::kVertexStage));
    }
    if (rp.fragment_variant) {
        rp.fragment_variant->finalize();
        rp.fragment_variant->updateWithRuntimeState(rp.mainRuntimeState(RP::kFragmentStage));
        // Follows the fragment variant's completion and update, so the bits are taken from its
        // final state.
        rp.copyFragmentRasterBits(rp.restrictRasterCode);
    }
    if (rp.object_variant) {
        rp.object_variant->finalize();
        // A refusal does not stop the finalisation, and `finalized` is still set at the end. Since
        // nothing is returned, this flag is what records the refusal.
        if (!rp.object_variant->updateWithRuntimeState(rp.mainRuntimeState(RP::kObjectStage)))
            rp.runtimeStateRefused = true;
    }
    if (rp.mesh_variant) {
        rp.mesh_variant->finalize();
        rp.mesh_variant->updateWithRuntimeState(rp.mainRuntimeState(RP::kMeshStage));
    }
    auto* tile = dynamic_cast<TileProgramVariant*>(rp.tile_variant);
    if (tile) {
        tile->finalize();
        tile->updateWithRuntimeState(rp.mainRuntimeState(RP::kTileStage));
    }

    // The traversal-depth cap, ray payloads and spill sizing.
    if (d.traversalDepth) {
        // Rounds the depth up to a multiple of 8: 5 becomes 8, 8 stays 8 and 9 becomes 16. The
        // limit is the largest multiple of 8 that fits in 32 bits. A depth of 0 skips the block
        // and leaves both fields as they are.
        const uint64_t cap = std::min<uint64_t>((d.traversalDepth + 7) & ~uint64_t{7}, 0xFFFFFFF8u);
        rp.max_rqp_ray_payload_size_align.max_traversal_depth = static_cast<uint32_t>(cap);
        rp.max_frg_ray_payload_size_align.max_traversal_depth = static_cast<uint32_t>(cap);
    }
    // The cap is already in both maxima at this point, so the merges in this call take it into
    // account.
    rp.computeMaximumRayPayloadSizes();
    rp.createScsPerShaderConfigTables(device);
    rp.constructSpillParams(device);

    // Telemetry of what the linked stages use.
    uint64_t usage = 0;
    for (const Stage stage : kStageOrder)
        if (const DynamicLoader::RuntimeState* s = boundState(rp, stage)) {
            if (s->uses_dpg) usage |= kUsageLinkedDPG;
            if (s->ray_ifb_payload_variants) usage |= kUsageLinkedPayloadVariants;
        }
    // The bits of all stages are gathered first and written in one call; if no stage set a bit,
    // nothing is written.
    if (usage && device._telemetry) device._telemetry->set(kTelemetryUsageWord, usage);

    // The label signpost.
    rp.emitLabelUpdateSignpost(pipeline);

    // Function handles of each stage with a variant and linked functions.
    auto* api = dynamic_cast<TarnSorrelFamilyRenderPipelineCommon*>(pipeline);
    TarnSorrelFamilyDevice* apiDevice = api ? api->device() : nullptr;
    // Filled by position but read by Stage value, so the order here has to match the enum's
    // numbering.
    const ProgramVariant* variants[RP::kStageCount] = {rp.vertex_variant, rp.fragment_variant, rp.tile_variant,
                                                       rp.object_variant, rp.mesh_variant};
    // Both a variant and linked functions are needed; a stage with only one of them gets no
    // handles from this loop.
    for (const Stage stage : {RP::kVertexStage, RP::kObjectStage, RP::kMeshStage, RP::kFragmentStage, RP::kTileStage})
        if (variants[stage] && d.linked[stage])
            constructVisibleFunctionHandles_impl(apiDevice, d.linked[stage], *variants[stage], rp.stageFunctionHandles[stage],
                                                 rp.stageFunctionsByName[stage], rp.intersection_pipeline_sets[stage]);

    // The explicit visibility group: raster word 4 takes it, and word 1's bit 29 is cleared while its
    // two top bits are clear.
    if (d.explicitVisibility) {
        // A descriptor without a group does not clear one: a group the pipeline already has is
        // kept and written again below.
        if (d.visibilityGroup != kNoVisibilityGroup) {
            rp.explicitVisibilityGroupID = d.visibilityGroup;
            rp.hasExplicitVisibilityGroup = true;
        }
        if (rp.hasExplicitVisibilityGroup) {
            using L = RasterStateWordsLayout;
            setRasterStateField(rp.rasterStateWords, L::VisibilityGroup, rp.explicitVisibilityGroupID);
            // The comparison holds exactly when bits 30 and 31 are clear. A word of 0x20000000
            // passes and has its bit cleared, while 0x40000000 is left alone.
            if (rp.rasterStateWords[1] <= 0x3FFFFFFFu) setRasterStateField(rp.rasterStateWords, L::Passtype, 0);
        }
    }

    rp.noteRuntimeStateBufferUse();

    // Intersection spill needs.
    rp.constructSpillParamsForIntersection(device);

    // The pipeline-table slot of a pipeline usable from indirect command buffers. A caller-chosen index
    // beyond the pool's storage grows the pool to cover it.
    if (d.slot && d.indirect && device._pipelineStatePool) {
        MempoolCore& pool = *device._pipelineStatePool;
        // Index 0 means the caller chose none, and an index too large for 32 bits is treated the
        // same way: the pool then picks a slot itself. The pipeline keeps the allocation as a
        // member.
        rp.resourceIndexAllocation =
            d.resourceIndex && d.resourceIndex <= std::numeric_limits<uint32_t>::max()
                ? MempoolCore::RangeAllocation::fixedCovering(pool, static_cast<uint32_t>(d.resourceIndex), 1)
                : MempoolCore::RangeAllocation(pool, 1, 0);
        // Index 0 also marks an allocation that got no slot, and then nothing is written. The slot
        // receives the pipeline's 8-byte identifier as it is now, so the identifier must be set
        // before finalisation.
        if (const uint32_t index = rp.resourceIndexAllocation.index())
            pool.writeSlot(0, index, &rp.gpuUniqueIdentifier, sizeof(uint64_t));
    }
    // Set last, after all the steps above have run.
    rp.finalized = true;
}

// The pointer overloads accept null, which describe() turns into default settings; the reference
// overloads further down forward the address of their argument to the same body.
void RenderPipeline::finalize(Device& device, KLNObject* pipeline, const KLNRenderPipelineDescriptor* descriptor)
{
    finalizePipeline(*this, device, pipeline, descriptor);
}
void RenderPipeline::finalize(Device& device, KLNObject* pipeline, const KLNMeshRenderPipelineDescriptor* descriptor)
{
    finalizePipeline(*this, device, pipeline, descriptor);
}
void RenderPipeline::finalize(Device& device, KLNObject* pipeline, const KLNTileRenderPipelineDescriptor* descriptor)
{
    finalizePipeline(*this, device, pipeline, descriptor);
}
void RenderPipeline::finalize(Device& device, KLNObject* pipeline, const KLNRenderPipelineDescriptor& descriptor)
{
    finalizePipeline(*this, device, pipeline, &descriptor);
}
void RenderPipeline::finalize(Device& device, KLNObject* pipeline, const KLNMeshRenderPipelineDescriptor& descriptor)
{
    finalizePipeline(*this, device, pipeline, &descriptor);
}
void RenderPipeline::finalize(Device& device, KLNObject* pipeline, const KLNTileRenderPipelineDescriptor& descriptor)
{
    finalizePipeline(*this, device, pipeline, &descriptor);
}

// Raises the flag if any stage's mask has either linked buffer slot set. It never lowers the flag,
// so a repeated call cannot undo an earlier finding. The masks have to be complete by then, which
// is why finalisation and derivation call it only after linking.
void RenderPipeline::noteRuntimeStateBufferUse()
{
    for (const Stage stage : kStageOrder) {
        const ProgramVariantESLState* state = stageESLState(stage);
        if (usesDriverSlot(state, kLinkedBufferSlotA) || usesDriverSlot(state, kLinkedBufferSlotB))
            bindsRuntimeStateBuffers = true;
    }
}

}  // namespace Tarn
