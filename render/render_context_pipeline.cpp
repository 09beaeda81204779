// Render pipeline binding in the render context: the bound stage programs and what the draws emit of
// them, the dirty state and resource masks the next draw re-emits, spill needs, raster words, residency,
// the pipeline's driver buffers, and the stateless metadata record.
#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/gantry/resource.h"
#include "platform/gantry/resource_list.h"
#include "platform/gantry/trace.h"
#include "programs/program_varying_table.h"
#include "programs/state_load/program_variant_esl_state.h"
#include "programs/state_load/vertex_program_variant_esl_state.h"
#include "programs/state_load/fragment_program_variant_esl_state.h"
#include "programs/tkc_context_state.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "programs/variants/vs_state_words.h"
#include "render/render_context.h"
#include "render/hw_geometry_pipeline_context.h"
#include "render/piecewise_copy.h"
#include "render/hw_tessellation_context.h"
#include "render/render_pipeline_binding.h"
#include "render/specializable_render_pipeline_linker_state.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {

// ---- shared spill merges --------------------------------------------------------------------------------

FragmentSpillConstants FragmentSpillConstants::of(const SpillInfoGen4& spill, uint32_t dieCount)
{
    FragmentSpillConstants k;
    k.W = static_cast<int32_t>(std::max<uint32_t>(dieCount, 1));
    k.P = static_cast<int32_t>(ptcMaxCount());
    k.K = static_cast<int32_t>(spill.X);
    k.N = static_cast<int32_t>(spill.Y);
    k.M = static_cast<int32_t>(static_cast<uint32_t>(k.K) * static_cast<uint32_t>(k.P + 11) + 58u);
    return k;
}

namespace {

// The eight values of a render-side configuration: its values 0-6 and 8 (value 7 is not used there).
constexpr int kRenderSpillSlots[8] = {0, 1, 2, 3, 4, 5, 6, 8};

int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }
uint32_t u32(int32_t v) { return static_cast<uint32_t>(v); }
uint32_t nonNegative(uint32_t v) { return s32(v) > 0 ? v : 0u; }

[[gnu::always_inline]] inline bool raiseValues(SpillInfoGen4::SpillConfig& config, const int32_t (&values)[8])
{
    bool grew = false;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        int32_t& c = config.c[kRenderSpillSlots[i]];
        if (values[i] > c) {
            c = values[i];
            grew = true;
        }
    }
    return grew;
}

// The merges over any indexable six or eight values (the pipeline's arrays are read in place).
template <class Fragment>
[[gnu::always_inline]] inline bool mergeFragmentSpill(SpillInfoGen4::SpillConfig& config, const Fragment& f, const uint32_t (&base)[6],
                                                      const FragmentSpillConstants& k)
{
    // 32-bit wrap-around arithmetic, the max(x, 0) terms signed.
    const uint32_t a = base[0], b = base[1], c = base[2], d0 = base[3], d1 = base[4], e = base[5];
    const uint32_t W = u32(k.W), K = u32(k.K), N = u32(k.N), M = u32(k.M), P = u32(k.P);
    const uint32_t x = a + f[0];
    const uint32_t y = nonNegative(f[1] + b - P) + b;
    const uint32_t z = (f[3] + f[2] + c) * N + y * K;
    const uint32_t w = nonNegative(x - P) * K;
    const uint32_t s = d0 + f[4] + f[5] + d1 + M + e;
    const uint32_t A = ((z + s + 64) * W + 7) & ~7u;
    const uint32_t G = ((w + s + 64) * W + 7) & ~7u;
    const int32_t values[8] = {s32(f[4]), s32(f[5]), s32(d0), s32(d1), s32(e), s32(A), s32(G), s32(x)};
    return raiseValues(config, values);
}

template <class Vertex>
[[gnu::always_inline]] inline bool mergeVertexSpill(SpillInfoGen4::SpillConfig& config, const Vertex& v)
{
    int32_t values[8];
    for (int i = 0; i < 8; ++i) values[i] = s32(v[i]);
    return raiseValues(config, values);
}

}  // namespace

bool mergeFragmentSpillParams(SpillInfoGen4::SpillConfig& config, const uint32_t (&f)[6], const uint32_t (&base)[6],
                              const FragmentSpillConstants& k)
{
    return mergeFragmentSpill(config, f, base, k);
}

bool mergeVertexSpillParams(SpillInfoGen4::SpillConfig& config, const uint32_t (&v)[8]) { return mergeVertexSpill(config, v); }

namespace {

// What the binding reads of a stage variant: the buffers and textures it uses and writes, and the draw
// dirty bits binding it sets. Project choice: the used masks are the stage masks of the variant's
// state-load state and the dirty mask its emission flags; variants keep no written masks yet (empty).
struct StageUse {
    SlotMask128 usedBuffers, writtenBuffers, usedTextures, writtenTextures;
    uint64_t dirtyMask = 0;
};

[[gnu::always_inline]] inline StageUse stageUse(const ProgramVariantESLState* esl)
{
    StageUse u;
    if (!esl) return u;
    u.usedBuffers.words[0] = esl->stageBufferMask[0];
    u.usedBuffers.words[1] = esl->stageBufferMask[1];
    u.usedTextures.words[0] = esl->stageTextureMask[0];
    u.usedTextures.words[1] = esl->stageTextureMask[1];
    u.dirtyMask = esl->emissionFlags;
    return u;
}
[[gnu::always_inline]] inline StageUse stageUse(const VertexProgramVariant* v) { return v ? stageUse(v->esl.get()) : StageUse{}; }
[[gnu::always_inline]] inline StageUse stageUse(const FragmentProgramVariant* f) { return f ? stageUse(f->esl_state.get()) : StageUse{}; }

// The driver slots a pipeline's own buffers take (runtime-state buffers, SCS table).
constexpr SlotMask128 kPipelineDriverSlots = SlotMask128::of({kSlotRuntimeBufferA, kSlotRuntimeBufferB, kSlotScsConfigTable});

// The new needs of a stage whose variant changed from `previous` to `current`, into its dirty record's
// resource masks: slots 59, 60 and 65 are cleared first; the newer instance adds only driver slots (31
// and up), its user slots being the bound argument tables'. Returns (buffer bit added, texture bit added).
[[gnu::always_inline]] inline std::pair<bool, bool> addStageNeeds(RenderDirtyBits::StageBits& bits, const StageUse& current, const StageUse& previous,
                                    bool classic)
{
    SlotMask128 buffers = (current.usedBuffers | current.writtenBuffers).without(previous.usedBuffers | previous.writtenBuffers);
    const SlotMask128 textures = (current.usedTextures | current.writtenTextures).without(previous.usedTextures | previous.writtenTextures);
    bits.bufferBind = bits.bufferBind.without(kPipelineDriverSlots);
    if (!classic) buffers.words[0] &= ~((uint64_t{1} << HAL300::FixedLayoutUserArgumentTable::kBufferSlots) - 1);
    bits.bufferBind |= buffers;
    bits.textureBind |= textures;
    return {buffers.any(), textures.any()};
}

bool writesMemory(const StageUse& u) { return u.writtenBuffers.any() || u.writtenTextures.any(); }

// The linker states' function addresses compared as one block.
[[gnu::always_inline]] inline bool linkerStatesDiffer(const RenderPipeline* previous, const RenderPipeline& next)
{
    if (!previous) return true;
    const SpecializableRenderPipelineLinkerState* a = previous->specializableLinkerState.get();
    const SpecializableRenderPipelineLinkerState* b = next.specializableLinkerState.get();
    if (!a || !b) return false;
    return std::memcmp(a->functionAddresses.data(), b->functionAddresses.data(), sizeof a->functionAddresses) != 0;
}

void addPipelineResource(GantryResourceList* list, const GantryKilnResource* resource)
{
    if (list && resource) GantryResourceListAddResource(list, &resource->_res, kPipelineResourceUsage);
}

// Trace event codes of a newly bound vertex, fragment and tile variant: its memory-resident buffers, its
// stage's linked temporary registers, and (fragment) its two pass inputs.
constexpr uint32_t kTraceVertexBuffers = 130, kTraceFragmentBuffers = 194, kTraceTileBuffers = 450;
constexpr uint32_t kTraceVertexRegisters = 131, kTraceFragmentRegisters = 195, kTraceTileRegisters = 451;
constexpr uint32_t kTraceFragmentPassInputs = 196;

// The two words of a newly bound variant's trace event: the buffers it uses that stay in memory.
// Project choice: the variant's second and third masks are its not-promoted and forced-promotion
// buffer masks.
std::pair<uint64_t, uint64_t> memoryBufferWords(const ProgramVariant& v)
{
    const StageVariantProperties& p = v.properties;
    uint64_t w[2];
    for (int i = 0; i < 2; ++i)
        w[i] = p.usedBuffers.words[i] & p.notPromotedBuffers.words[i] & ~p.forcedPromotionBuffers.words[i];
    return {w[0], w[1]};
}

[[gnu::always_inline]] inline const DynamicLoader::RuntimeState* mainRuntimeState(const RenderPipeline& p, RenderPipeline::Stage stage)
{
    const auto& states = p.loader_runtime_states[stage];
    return states.empty() ? nullptr : &states.front();
}

// The second of a stage runtime state's four flag bytes (side effects, dynamic program groups,
// threadgroup state registers, built-in state), which binding ORs into the render command. Project
// choice: as the compute launch does with the same byte. 0 without the stage.
[[gnu::always_inline]] inline uint8_t runtimeStateSecondFlag(const RenderPipeline& p, RenderPipeline::Stage stage)
{
    const DynamicLoader::RuntimeState* state = mainRuntimeState(p, stage);
    return state ? state->uses_dpg : 0;
}

// The state-load program of a user stage as the draw emits it: the finished program (an unfinished one
// cannot be copied, so nothing is emitted for it), its state, its argument block size and its identifier.
// Project choice: the view's gather lists are those of the driver-table form; a user stage's lists are of
// the combined-table form, so the view carries none and the block is placed without being gathered.
// Written into `view`, a default view, which stays as it is without a finished program.
[[gnu::always_inline]] inline void takeUserStageProgramView(DriverProgramView& view, const ProgramVariant& variant,
                                                          const ProgramVariantESLState* state)
{
    if (!state || !state->encoder.finished()) return;
    view.program = &state->encoder;
    view.state = state;
    view.gatherSize = variant.gather.gather_size_0;
    view.debugIdentifier = static_cast<uint32_t>(variant.uniqueId);
}

// Sets `object` to its type's default value, copied in pieces (folded to immediates: the default is a
// constant).
template <class T>
[[gnu::always_inline]] inline void resetToDefault(T& object)
{
    static constexpr T kDefault{};
    copyInPieces<64>(object, kDefault);
}

// What the draw reads of a user stage's variant besides its program: the buffers and textures it uses
// and writes (the binding's masks), into figures that start empty. Binding fills the depth-range byte
// and the command flag bytes afterwards from the variant; variants keep no precomputed stage records,
// driver-argument usage or stage-word byte: those stay empty.
[[gnu::always_inline]] inline void takeStageFigures(DrawStageFigures& f, const StageUse& use)
{
    f.usedBuffers = use.usedBuffers;
    f.writtenBuffers = use.writtenBuffers;
    f.usedTextures = use.usedTextures;
    f.writtenTextures = use.writtenTextures;
}

// The provoking-vertex mode (0, 1, 2) behind the raster state's flat-shading code (0, 2, 1): the index
// of the varying table set whose address the fragment state record takes.
uint32_t provokingVertexMode(uint32_t code) { return code == 2 ? 1 : code == 1 ? 2 : 0; }

// ORs `bits` into a byte field of the pass's render command (nothing without an open command); the
// binding's own calls are inline.
[[gnu::always_inline]] inline void orCommandByte(TarnRenderCommandRec* command, const SysRecordField& field, uint8_t bits)
{
    if (command && bits) command->set(field, command->get(field) | bits);
}

}  // namespace

void takeLinkedHeaderValues(StageProgramEmission& emission, const RenderPipeline& pipeline, uint32_t stage)
{
    const DynamicLoader::RuntimeState* rs = mainRuntimeState(pipeline, static_cast<RenderPipeline::Stage>(stage));
    if (!rs) return;
    emission.headerValue[0] = rs->max_temporary_register_count;
    emission.headerValue[1] = rs->tls_alloc_size + rs->total_spill_buffer_bytes;
    emission.headerValue[2] = rs->total_ipr_buffer_bytes;
}

// ---- indirect command buffers: the driver programs' state-load view ----
DriverProgramView userStageProgramViewOf(const ProgramVariant& variant, const ProgramVariantESLState* state)
{
    DriverProgramView view;
    takeUserStageProgramView(view, variant, state);
    return view;
}
// ---- end of indirect command buffers

uint64_t stageDirtyMask(const VertexProgramVariant* variant) { return stageUse(variant).dirtyMask; }
uint64_t stageDirtyMask(const FragmentProgramVariant* variant) { return stageUse(variant).dirtyMask; }

// ---- the binding ------------------------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::traceNewVariant(uint32_t code, const ProgramVariant& variant) const
{
    if (!GantryDeviceTracingEnabled()) return;
    const auto [low, high] = memoryBufferWords(variant);
    if (low | high) traceRenderEvent(code, low, high);
}

template <class Policy>
void RenderContext<Policy>::traceStageRegisters(uint32_t code, const RenderPipeline& pipeline, uint32_t stage) const
{
    if (!GantryDeviceTracingEnabled()) return;
    // Project choice: the runtime state keeps one linked count, already the maximum over the libraries
    // linked into the stage, so it stands for the sum of the stage's and the libraries' registers.
    const DynamicLoader::RuntimeState* state = mainRuntimeState(pipeline, static_cast<RenderPipeline::Stage>(stage));
    if (state && state->max_temporary_register_count) traceRenderEvent(code, state->max_temporary_register_count, 0);
}

template <class Policy>
void RenderContext<Policy>::orRenderCommandByte(const SysRecordField& field, uint8_t bits)
{
    orCommandByte(renderCommand, field, bits);
}

template <class Policy>
void RenderContext<Policy>::orBuiltinStateFlag(uint32_t stage, const SysRecordField& field)
{
    const RenderPipeline* pipeline = boundPipeline();
    const DynamicLoader::RuntimeState* state =
        pipeline ? mainRuntimeState(*pipeline, static_cast<RenderPipeline::Stage>(stage)) : nullptr;
    if (state && state->requires_builtin_state) orRenderCommandByte(field, deviceBuiltinStateFlag ? 0 : 1);
}

template <class Policy>
void RenderContext<Policy>::takeBuiltinStateStages()
{
    builtinStatePipeline = renderPipeline;
    builtinStateKnown = true;
    builtinStateStages = 0;
    const RenderPipeline* pipeline = boundPipeline();
    if (!pipeline) return;
    uint32_t stages = 0;
#pragma GCC unroll 5
    for (uint32_t stage = 0; stage < RenderPipeline::kStageCount; ++stage) {
        const DynamicLoader::RuntimeState* state = mainRuntimeState(*pipeline, static_cast<RenderPipeline::Stage>(stage));
        if (state && state->requires_builtin_state) stages |= builtinStateBit(stage);
    }
    builtinStateStages = stages;
}

template <class Policy>
void RenderContext<Policy>::applyNoFragmentRasterWords()
{
    uint32_t* isp = rasterState.words.pipelineIspBlock;
    isp[1] = (isp[1] & kNoFragmentControlKeptBits) | kNoFragmentControlBits;
    isp[4] &= kNoFragmentFifthKeptBits;
    isp[2] |= kNoFragmentFaceBits;
    isp[3] |= kNoFragmentFaceBits;
    rasterState.words.vertexOutputBlock[1] &= ~kFragmentVertexOutputBits;
}

template <class Policy>
void RenderContext<Policy>::setRenderPipelineStateCommon(const RenderPipeline* pipeline)
{
    // The same pipeline again changes nothing.
    const RenderPipeline* previous = boundPipeline();
    if (pipeline == previous || !pipeline) return;
    const RenderPipeline& P = *pipeline;
    renderPipeline = pipeline;
    forgetBuiltinStateStages();
    pipelineBound = true;
    rasterServices.pipeline = pipeline;
    uint64_t& dirty = dirtyBits.drawDirtyBits;

    // The output map's view of the pipeline.
    if (!boundOutputMapPipeline) boundOutputMapPipeline = std::make_unique<OutputMapPipeline>();
    OutputMapPipeline& view = *boundOutputMapPipeline;
    resetToDefault(view);
    view.hasFragmentProgram = P.fragment_variant != nullptr;
    view.statelessChannelMasks[0] = P.statelessChannelMasks[0];
    view.statelessChannelMasks[1] = P.statelessChannelMasks[1];
    view.lateBoundRenderTargets = P.lateBoundRenderTargets == 1;
    outputMapPipeline = &view;

    // The explicit visibility group. Project choice: a pipeline without an explicit group compares
    // as group 0 (the value such a pipeline holds).
    if (splitForbidden) visibilityGroupChanged = visibilityGroupID != P.explicitVisibilityGroupID;
    if (P.hasExplicitVisibilityGroup) {
        visibilityGroupID = P.explicitVisibilityGroupID;
        splitForbidden = true;
    }

    // The stateless linker state.
    const bool linkerChanged = linkerStatesDiffer(previous, P);
    linkerStateChanged = linkerStateChanged || linkerChanged;

    // The stage programs. The object and mesh variants bound before, to tell which of them changed.
    uint32_t residency = 0;
    auto* geometryBefore = geometryContext.exists() ? geometryContext.object() : nullptr;
    const void* objectBefore = geometryBefore ? geometryBefore->objectVariant : nullptr;
    const void* meshBefore = geometryBefore ? geometryBefore->meshVariant : nullptr;
    // ---- object and mesh stages ----
    // A mesh pipeline binds its object and mesh variants (the geometry context is made for it); any
    // other pipeline unbinds them.
    if (P.mesh_variant || geometryContext.exists()) {
        if (auto* geometry = geometryContext.object()) geometry->setRenderPipelineState(P.tile_variant ? nullptr : &P);
    }
    // ---- end of object and mesh stages ----
    if (P.tile_variant) {
        bindTileStage(P);
    } else {
        using R = DockyardRenderCommandLayout;
        if (P.mesh_variant) {
            vertexVariant = nullptr;
            dirty &= ~kBindingMeshClearsVertexBits;
            geometryContext.object();
            // Both stages' allocations when the object variant changed, the mesh stage's when only it did.
            if (P.object_variant != objectBefore) residency |= P.objectResidencyMask | P.meshResidencyMask;
            else if (P.mesh_variant != meshBefore) residency |= P.meshResidencyMask;
            // The geometry flag byte: set by the object stage's runtime state, else the mesh stage's.
            const uint8_t objectFlag = runtimeStateSecondFlag(P, RenderPipeline::kObjectStage);
            orCommandByte(renderCommand, R::geometryRecordFlags, objectFlag ? 1 : runtimeStateSecondFlag(P, RenderPipeline::kMeshStage));
        } else {
            bindVertexStage(P, residency);
            orCommandByte(renderCommand, R::geometryRecordFlags, runtimeStateSecondFlag(P, RenderPipeline::kVertexStage));
        }
        // Points keep the size the program writes: the mesh program's flag (taken when the geometry stage
        // binds it), else the vertex program's. Project choice: the vertex program's flag is the same
        // bit 18 of its first output-state word, which both variants build alike.
        if (!P.mesh_variant)
            rasterServices.shaderWritesPointSize =
                P.vertex_variant && ((P.vertex_variant->vs_state_word >> VsStateWordLayout::vertexFlag7.firstBit()) & 1);
        // The fragment program.
        const FragmentProgramVariant* fragment = P.fragment_variant;
        if (fragment != boundFragmentVariant() || linkerChanged) {
            linkerStateChanged = true;
            if (fragment) {
                bindFragmentStage(P, residency);
            } else {
                fragmentVariant = nullptr;
                applyNoFragmentRasterWords();
                dirty = (dirty & kBindingNoFragmentDirtyKeep) | kBindingNoFragmentDirtySet;
            }
            orCommandByte(renderCommand, R::fragmentRuntimeFlags, runtimeStateSecondFlag(P, RenderPipeline::kFragmentStage));
        } else if (visibilityGroupChanged == 1) {
            uint32_t* isp = rasterState.words.pipelineIspBlock;
            for (int i : {0, 1, 4}) isp[i] = P.rasterStateWords[i];
            for (int i : {2, 3}) isp[i] = (isp[i] & kContextFaceBits) | (P.rasterStateWords[i] & kPipelineFaceBits);
            dirty |= kDrawDirtyISPState;
        }

        // The pipeline's own allocations.
        for (uint32_t bits = residency; bits; bits &= bits - 1) {
            const auto i = static_cast<uint32_t>(std::countr_zero(bits));
            if (i < P.resource_count) addPipelineResource(resourceList, P.resource_info[i].resource);
        }
        if (P.program_varying_table) addPipelineResource(resourceList, P.program_varying_table->resource());

        // Sample coverage and mask, kept in the fragment driver table.
        using V = FragmentBindingValuesLayout;
        auto* values = reinterpret_cast<uint8_t*>(fragmentBindings.driverArguments->rest);
        static_assert(sizeof(fragmentBindings.driverArguments->rest) >= V::kSize);
        const std::span<uint8_t> record(values, V::kSize);
        const float coverage = std::bit_cast<float>(static_cast<uint32_t>(sysRecordGet(record, V::sampleCoverage).value_or(0)));
        const auto mask = static_cast<uint32_t>(sysRecordGet(record, V::sampleMask).value_or(0));
        if (coverage != P.sample_coverage || mask != P.sample_mask) {
            sysRecordSet(record, V::sampleCoverage, std::bit_cast<uint32_t>(P.sample_coverage));
            sysRecordSet(record, V::sampleMask, P.sample_mask);
            if (!(P.sample_coverage == 1.0f && P.sample_mask == 0xFFFFFFFFu)) {
                dirtyBits.mark(RenderDirtyBits::kFragment).flags |= kFragmentFlagSampleCoverage;
                dirty |= kDrawDirtyFragmentArguments;
            }
        }

        // Rasterization control (raster words 5-7, word 6 compared as a float).
        const bool wordsDiffer = previous && (previous->rasterStateWords[5] != P.rasterStateWords[5] ||
                                              previous->rasterStateWords[7] != P.rasterStateWords[7] ||
                                              std::bit_cast<float>(previous->rasterStateWords[6]) !=
                                                  std::bit_cast<float>(P.rasterStateWords[6]));
        if (!previous || (rasterState.pipelineRasterizationEnabled != 0) != P.rasterization_enabled || wordsDiffer) {
            rasterState.pipelineRasterizationEnabled = P.rasterization_enabled ? 1 : 0;
            dirty |= kDrawDirtyPppCtrl;
        }
    }

    // What the draws emit of the bound stages.
    refreshStageEmissionsInline();

    // The stages' intersection pipelines.
    P.bindResources(resourceList, nullptr);
    // The pipeline's driver buffers.
    if (P.bindsRuntimeStateBuffers) bindRuntimeStateBuffers(P);
    if (P.scsStageMask) bindScsTables(P);
}

template <class Policy>
void RenderContext<Policy>::refreshStageEmissions()
{
    refreshStageEmissionsInline();
}

template <class Policy>
inline void RenderContext<Policy>::refreshStageEmissionsInline()
{
    const RenderPipeline* pipeline = boundPipeline();
    resetToDefault(vertexStageEmission);
    resetToDefault(vertexStageFigures);
    if (const auto* vertex = static_cast<const VertexProgramVariant*>(vertexVariant)) {
        takeUserStageProgramView(vertexStageEmission.program, *vertex, vertex->esl.get());
        vertexStageEmission.trackerKind = kKindVertexSL;
        takeStageFigures(vertexStageFigures, stageUse(vertex));
        // The draw's program word is the pointer word through which the hardware reads the variant's
        // vs-state record (direct and indirect draws alike).
        vertexStageFigures.programWord = vertex->vs_state_pointer;
    }

    const FragmentProgramVariant* fragment = boundFragmentVariant();
    if (!fragment && fragmentStageEmissionEmpty) return;
    resetToDefault(fragmentStageEmission);
    resetToDefault(fragmentStageFigures);
    fragmentStageEmissionEmpty = !fragment;
    if (!fragment) return;
    const FragmentProgramVariantESLState* state = fragment->esl_state.get();
    StageProgramEmission& e = fragmentStageEmission;
    takeUserStageProgramView(e.program, *fragment, state);
    e.trackerKind = kKindFragmentSL;
    if (state) std::copy(state->directRecord.begin(), state->directRecord.end(), e.templateWords);
    // The pipeline's own (patched) varying table when it has one, else the variant's.
    const ProgramVaryingTable* table = pipeline && pipeline->program_varying_table ? pipeline->program_varying_table.get()
                                       : state                                       ? state->varyingTable.get()
                                                                                     : nullptr;
    if (table) e.varyingAddress = table->vitAddress[provokingVertexMode(rasterState.provokingVertexCode)];
    // The load-shader header's sizes from the linked fragment stage.
    if (pipeline) takeLinkedHeaderValues(e, *pipeline, RenderPipeline::kFragmentStage);
    takeStageFigures(fragmentStageFigures, stageUse(fragment));
    // Project choice: the variant's depth-range byte is its use of driver slot 35, where draws bind the
    // viewport depth ranges it reads.
    fragmentStageFigures.depthRangeByte = fragmentStageFigures.usedBuffers.test(kFragmentSlotDepthRanges) ? 1 : 0;
    fragmentStageFigures.secondCommandFlagByte = fragment->properties.commandFlagBytes[1];
}

template <class Policy>
void RenderContext<Policy>::bindTileStage(const RenderPipeline& P)
{
    ++tilePipelineBinds;
    uint64_t& dirty = dirtyBits.drawDirtyBits;
    // The object and mesh stages are unbound (a tile pipeline has none).
    if (geometryContext.exists()) dirty &= ~kDrawDirtyMeshStateGroup;
    vertexVariant = nullptr;
    fragmentVariant = nullptr;
    applyNoFragmentRasterWords();
    dirty = (dirty & kBindingTileDirtyKeep) | kBindingNoFragmentDirtySet;
    // The tile dispatch's spill configuration (kind 5). Project choice: its pass values are the pass's
    // fragment spill base (the tile-table counts).
    const uint32_t dies = device ? device->_impl->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount) : 1;
    bool grew = mergeFragmentSpill(tileSpill.config, P.fragmentSpillParams, tileTableCounts, FragmentSpillConstants::of(tileSpill, dies));
    if (const auto& extra = P.intersectionSpillInfo[RenderPipeline::kTileStage]) grew = tileSpill.config.mergeFrom(*extra) || grew;
    tileSpill.stage = 5;
    if (GantryDeviceTracingEnabled()) {
        traceNewVariant(kTraceTileBuffers, *P.tile_variant);
        traceStageRegisters(kTraceTileRegisters, P, RenderPipeline::kTileStage);
    }
    // The tile program's second command flag byte asks the pass to load its attachments; its runtime
    // state's flag byte goes to the fragment half of the command.
    attachmentReadPipelineBound = attachmentReadPipelineBound || P.tile_variant->properties.commandFlagBytes[1] != 0;
    orCommandByte(renderCommand, DockyardRenderCommandLayout::fragmentRuntimeFlags, runtimeStateSecondFlag(P, RenderPipeline::kTileStage));
    if (grew && streamCommand) {
        auto* desc = reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + DockyardRenderCommandLayout::kFragmentUMADescriptorOffset);
        tileSpill.allocateUSCSpillBuffer(*desc, false);
    }
}

template <class Policy>
void RenderContext<Policy>::bindVertexStage(const RenderPipeline& P, uint32_t& residency)
{
    uint64_t& dirty = dirtyBits.drawDirtyBits;
    if (geometryContext.exists()) dirty &= ~kDrawDirtyMeshStateGroup;
    const VertexProgramVariant* vertex = P.vertex_variant;
    // A post-tessellation vertex program (tessellation mode 1) runs behind the tessellation stage, which
    // takes the pipeline's tessellation settings.
    if (vertex && vertex->tessellationMode == 1) {
        dirtyBits.mark(RenderDirtyBits::kVertex).flags |= kVertexFlagTessellation;
        dirty |= kDrawDirtyVertexArguments;
        if (auto* tessellation = tessellationContext.object()) tessellation->setRenderPipelineState(&P);
    }
    const auto* previousVertex = static_cast<const VertexProgramVariant*>(vertexVariant);
    if (vertex == previousVertex) return;
    // A pipeline that may amplify gets the single view with the default mappings while no amplification
    // count was set in the pass.
    if ((secondDirtyBits & kSecondDirtyDefaultAmplification) && P.max_vertex_amplification_count >= 2) {
        setVertexAmplificationCount(1, kDefaultViewMappings);
        secondDirtyBits &= ~kSecondDirtyDefaultAmplification;
    }
    vertexVariant = vertex;
    if (!vertex) return;

    using R = DockyardRenderCommandLayout;
    orCommandByte(renderCommand, R::tilingRecordFlags, vertex->properties.commandFlagBytes[0]);
    orCommandByte(renderCommand, R::tilingRecordFlags2, vertex->properties.commandFlagBytes[1]);

    // The vertex output block from the program's output words.
    using O = VertexOutputBlockLayout;
    uint32_t* w = rasterState.words.vertexOutputBlock;
    w[1] = (w[1] & O::kKeptWord1Bits) | (static_cast<uint32_t>(vertex->vs_state_word) & O::kProgramWord1Bits);
    w[2] = 0;
    static_assert(sizeof rasterState.words.vertexOutputBlock == O::kSize);
    sysWordSet(rasterState.words.vertexOutputBlock, O::amplificationCountMinus1, (rasterState.amplificationCount - 1) & 7);
    w[4] = static_cast<uint32_t>(vertex->vs_state_word >> 32);

    const StageUse use = stageUse(vertex);
    dirty = ((dirty & ~kBindingVertexDirtyClear) | use.dirtyMask) | kBindingVertexDirtySet;
    const auto [buffers, textures] =
        addStageNeeds(dirtyBits.mark(RenderDirtyBits::kVertex), use, stageUse(previousVertex), Policy::kClassic);
    if (buffers) dirty |= kDrawDirtyVertexBufferResidency;
    if (textures) dirty |= kDrawDirtyVertexTextureResidency;

    bool grew = mergeVertexSpill(vertexSpill.config, P.vertexSpillParams);
    if (const auto& extra = P.intersectionSpillInfo[RenderPipeline::kVertexStage]) grew = vertexSpill.config.mergeFrom(*extra) || grew;
    if (grew) {
        if (streamCommand) {
            auto* desc = reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + DockyardRenderCommandLayout::kVertexUMADescriptorOffset);
            vertexSpill.allocateUSCSpillBuffer(*desc, true);
        }
        spillBufferGrown |= 1u << 3;
    }
    if (GantryDeviceTracingEnabled()) {
        traceNewVariant(kTraceVertexBuffers, *vertex);
        traceStageRegisters(kTraceVertexRegisters, P, RenderPipeline::kVertexStage);
    }
    residency |= P.vertexResidencyMask;
}

template <class Policy>
void RenderContext<Policy>::bindFragmentStage(const RenderPipeline& P, uint32_t& residency)
{
    uint64_t& dirty = dirtyBits.drawDirtyBits;
    const FragmentProgramVariant* fragment = P.fragment_variant;
    const auto* previousFragment = boundFragmentVariant();
    fragmentVariant = fragment;

    // The command flag bytes: the first and third into the fragment half of the command, the second asks
    // the pass to load its attachments.
    using R = DockyardRenderCommandLayout;
    const std::array<uint8_t, 3>& flags = fragment->properties.commandFlagBytes;
    orCommandByte(renderCommand, R::fragmentRecordFlags, flags[0]);
    attachmentReadPipelineBound = attachmentReadPipelineBound || flags[1] != 0;
    orCommandByte(renderCommand, R::fragmentRecordFlags3, flags[2]);

    updateVirtualMapping(false, true);
    updateFragmentShaderISPState(fragment);
    // The variant's raster bits 16 and 21-23 belong to the vertex output block's word 1.
    uint32_t& outputWord = rasterState.words.vertexOutputBlock[1];
    outputWord = (outputWord & ~kFragmentVertexOutputBits) | (fragment->fragment_control_word & kFragmentVertexOutputBits);

    const StageUse use = stageUse(fragment);
    dirty = ((dirty & ~kBindingFragmentDirtyClear) | use.dirtyMask) | kBindingFragmentDirtySet;
    const auto [buffers, textures] = addStageNeeds(dirtyBits.mark(RenderDirtyBits::kFragment), use,
                                                   stageUse(previousFragment), Policy::kClassic);
    if (buffers) dirty |= kDrawDirtyFragmentBufferResidency;
    if (textures) dirty |= kDrawDirtyFragmentTextureResidency;

    const uint32_t dies = device ? device->_impl->_gpuCoreConfig.field32(TarnGPUCoreConfig::Fields::dieCount) : 1;
    bool grew = mergeFragmentSpill(fragmentSpill.config, P.fragmentSpillParams, tileTableCounts, FragmentSpillConstants::of(fragmentSpill, dies));
    if (const auto& extra = P.intersectionSpillInfo[RenderPipeline::kFragmentStage])
        grew = fragmentSpill.config.mergeFrom(*extra) || grew;
    if (grew) {
        if (streamCommand) {
            auto* desc = reinterpret_cast<TarnUMADescRec*>(streamCommand->record() + DockyardRenderCommandLayout::kFragmentUMADescriptorOffset);
            fragmentSpill.allocateUSCSpillBuffer(*desc, false);
        }
        spillBufferGrown |= 1u << 4;
    }
    fragmentWritesMemory = fragmentWritesMemory || writesMemory(use);
    if (GantryDeviceTracingEnabled()) {
        traceNewVariant(kTraceFragmentBuffers, *fragment);
        traceStageRegisters(kTraceFragmentRegisters, P, RenderPipeline::kFragmentStage);
        // Project choice: the variant's two 32-bit words of the event are its two pass inputs.
        traceRenderEvent(kTraceFragmentPassInputs, fragment->pass_input_a, fragment->pass_input_b);
    }
    if (renderCommand) {
        renderCommand->set(R::bindingPassWord32, passWord32);
        renderCommand->set(R::bindingPassWord64, passWord64);
    }
    residency |= P.fragmentResidencyMask;
}

template <class Policy>
void RenderContext<Policy>::bindRuntimeStateBuffers(const RenderPipeline& P)
{
    // Project choice: the runtime state's two program buffers are its linked-symbol table (slot 59) and
    // its module table (slot 60), and both are made resident (flag 1).
    uint64_t& dirty = dirtyBits.drawDirtyBits;
    for (RenderPipeline::Stage stage : {RenderPipeline::kVertexStage, RenderPipeline::kFragmentStage}) {
        const DynamicLoader::RuntimeState* state = mainRuntimeState(P, stage);
        if (!state) continue;
        const std::shared_ptr<HeapBuffer>* buffers[2] = {&state->got, &state->global_constructors};
        for (uint32_t i = 0; i < 2; ++i) {
            const HeapBuffer* buffer = buffers[i]->get();
            if (!buffer) continue;
            const uint32_t slot = i == 0 ? kSlotRuntimeBufferA : kSlotRuntimeBufferB;
            const GantryAllocationRecord* record = buffer->resource() ? &buffer->resource()->_res : nullptr;
            if (stage == RenderPipeline::kVertexStage) {
                vertexBindings.driverArguments->bufferGPUAddress[slot - VertexDriverArgumentTable::kFirstSlot] = buffer->gpuAddress();
                vertexBindings.boundBufferResources[slot] = record;
                dirtyBits.mark(RenderDirtyBits::kVertex).bufferDirty.set(slot);
                dirtyBits.mark(RenderDirtyBits::kVertex).bufferBind.set(slot);
                dirty |= kDrawDirtyVertexArguments | kDrawDirtyVertexBufferResidency;
            } else {
                fragmentBindings.driverArguments->bufferGPUAddress[slot - FragmentDriverArgumentTable::kFirstSlot] = buffer->gpuAddress();
                fragmentBindings.boundBufferResources[slot] = record;
                dirtyBits.mark(RenderDirtyBits::kFragment).bufferBind.set(slot);
                dirtyBits.mark(RenderDirtyBits::kFragment).bufferDirty.set(slot);
                dirty |= kDrawDirtyFragmentArguments | kDrawDirtyFragmentBufferResidency;
            }
        }
    }
}

template <class Policy>
void RenderContext<Policy>::bindScsTables(const RenderPipeline& P)
{
    vertexRayPayload.merge(P.max_rqp_ray_payload_size_align);
    fragmentRayPayload.merge(P.max_frg_ray_payload_size_align);
    // Project choice: an SCS table is always made resident (flag 1). The tile stage's table goes to the
    // tile stage's driver table without masks; the object and mesh stages' (only a mesh pipeline's) to
    // the geometry context's tables.
    uint64_t& dirty = dirtyBits.drawDirtyBits;
    constexpr uint32_t kTileBit = 1u << RenderPipeline::kTileStage;
    if ((P.scsStageMask & kTileBit) && P.scsConfigTables[RenderPipeline::kTileStage]) {
        const HeapBuffer* table = P.scsConfigTables[RenderPipeline::kTileStage].get();
        TileStageBindings& tile = tileStage();
        tile.driverArguments->bufferGPUAddress[kSlotScsConfigTable - TileStageDriverArgumentTable::kFirstSlot] = table->gpuAddress();
        tile.boundBufferResources[kSlotScsConfigTable] = table->resource() ? &table->resource()->_res : nullptr;
    }
    if (P.mesh_variant) {
        struct GeometryStage {
            RenderPipeline::Stage stage;
            RenderDirtyBits::Stage bits;
            uint64_t dirtyBits;  // arguments and buffer residency
        };
        constexpr GeometryStage stages[] = {{RenderPipeline::kObjectStage, RenderDirtyBits::kObject, uint64_t{3} << 16},
                                            {RenderPipeline::kMeshStage, RenderDirtyBits::kMesh, uint64_t{3} << 26}};
        for (const GeometryStage& g : stages) {
            const HeapBuffer* table = P.scsConfigTables[g.stage].get();
            if (!(P.scsStageMask & (1u << g.stage)) || !table) continue;
            auto* geometry = geometryContext.object();
            if (!geometry) break;
            const GantryAllocationRecord* record = table->resource() ? &table->resource()->_res : nullptr;
            constexpr uint32_t slot = kSlotScsConfigTable;
            if (g.stage == RenderPipeline::kObjectStage) {
                geometry->objectBindings.driverArguments->bufferGPUAddress[slot - ObjectStageDriverArgumentTable::kFirstSlot] = table->gpuAddress();
                geometry->objectBindings.boundBufferResources[slot] = record;
            } else {
                geometry->meshBindings.driverArguments->bufferGPUAddress[slot - MeshStageDriverArgumentTable::kFirstSlot] = table->gpuAddress();
                geometry->meshBindings.boundBufferResources[slot] = record;
            }
            dirtyBits.mark(g.bits).bufferBind.set(slot);
            dirtyBits.mark(g.bits).bufferDirty.set(slot);
            dirty |= g.dirtyBits;
        }
    }
    for (RenderPipeline::Stage stage : {RenderPipeline::kVertexStage, RenderPipeline::kFragmentStage}) {
        if (!(P.scsStageMask & (1u << stage))) continue;
        const HeapBuffer* table = P.scsConfigTables[stage].get();
        if (!table) continue;
        const GantryAllocationRecord* record = table->resource() ? &table->resource()->_res : nullptr;
        constexpr uint32_t slot = kSlotScsConfigTable;
        if (stage == RenderPipeline::kVertexStage) {
            vertexBindings.driverArguments->bufferGPUAddress[slot - VertexDriverArgumentTable::kFirstSlot] = table->gpuAddress();
            vertexBindings.boundBufferResources[slot] = record;
            dirtyBits.mark(RenderDirtyBits::kVertex).bufferDirty.set(slot);
            dirtyBits.mark(RenderDirtyBits::kVertex).bufferBind.set(slot);
            dirty |= kDrawDirtyVertexArguments | kDrawDirtyVertexBufferResidency;
        } else {
            fragmentBindings.driverArguments->bufferGPUAddress[slot - FragmentDriverArgumentTable::kFirstSlot] = table->gpuAddress();
            fragmentBindings.boundBufferResources[slot] = record;
            dirtyBits.mark(RenderDirtyBits::kFragment).bufferBind.set(slot);
            dirtyBits.mark(RenderDirtyBits::kFragment).bufferDirty.set(slot);
            dirty |= kDrawDirtyFragmentArguments | kDrawDirtyFragmentBufferResidency;
        }
    }
}

// ---- the fragment program's raster words --------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::updateFragmentShaderISPState(const FragmentProgramVariant* fragment)
{
    // The raster state merges the words; for late-bound render targets it derives them from the pass's
    // draw buffers and the output map's channel masks, when those or the linker state changed.
    const RenderPipeline* pipeline = boundPipeline();
    rasterServices.pipeline = pipeline;
    rasterServices.statelessIspUpdate = pipeline && pipeline->lateBoundRenderTargets == 1 && renderTargetsChanged;
    // The forced flag: the linker state changed since the stateless metadata was last bound.
    rasterServices.statelessIspForced = pipeline && linkerStateChanged;
    if (framebuffer) rasterServices.drawBuffers = &framebuffer->drawBufferState;
    rasterServices.remappedAttachmentWords[0] = channelMasks[0];
    rasterServices.remappedAttachmentWords[1] = channelMasks[1];
    rasterState.updateFragmentShaderISPState(fragment);
    renderTargetsChanged = false;
}

// ---- the stateless metadata record --------------------------------------------------------------------------

template <class Policy>
void RenderContext<Policy>::bindStatelessPsoMetadataArgumentBuffer(bool force, bool fromPipeline)
{
    bool formats = force, driverValues = force;
    if (!force && fromPipeline) {
        const FragmentProgramVariant* fragment = boundPipeline() ? boundPipeline()->fragment_variant : nullptr;
        formats = fragment && usesStatelessMetadata(*fragment);
        driverValues = fragment && usesStatelessFunctions(*fragment);
    }
    if (!formats && !driverValues) return;
    linkerStateChanged = false;

    using S = StatelessMetadataLayout;
    SysRecord<S> next;
    // Format codes of the mapped attachments. Project choice: an attachment without format (code 255)
    // gets code 0, as an output mapped beyond attachment 7.
    if (formats && framebuffer) {
        for (uint32_t k = 0; k < 8; ++k) {
            const uint8_t attachment = outputMap[k];
            if (attachment > 7) continue;
            const uint32_t code = framebuffer->drawBufferState.encoded[attachment].get(TKCDrawBuffer::outputPartitionOffset);
            next.set(S::fields[k], code == 0xFF ? 0 : code);
        }
    }
    // The blend colour and the driver values of the fragment driver table.
    if (driverValues) {
        using R = FragmentRasterValuesLayout;
        using V = FragmentBindingValuesLayout;
        const auto* values = reinterpret_cast<const uint8_t*>(fragmentBindings.driverArguments->rest);
        const std::span<const uint8_t> record(values, V::kSize);
        const std::pair<SysRecordField, SysRecordField> copies[] = {
            {R::blendRed, S::blendRed},       {R::blendGreen, S::blendGreen},
            {R::blendBlue, S::blendBlue},     {R::blendAlpha, S::blendAlpha},
            {V::statelessDriverWord, S::driverWord}, {V::statelessDriverBytesLow, S::driverBytesLow},
            {V::statelessDriverBytesHigh, S::driverBytesHigh}};
        for (const auto& [from, to] : copies) next.set(to, sysRecordGet(record, from).value_or(0));
    }
    // An unchanged record that a draw already emitted stays as it is; the blend colour compares as floats.
    if (statelessMetadataEmitted) {
        SysRecord<S> stored;
        std::memcpy(stored.bytes, statelessMetadata, S::kSize);
        bool same = true;
        for (size_t i = 0; i < std::size(S::fields); ++i) {
            const uint64_t a = stored.get(S::fields[i]), b = next.get(S::fields[i]);
            const bool blend = i >= 8 && i <= 11;  // blendRed to blendAlpha
            same = same && (blend ? std::bit_cast<float>(static_cast<uint32_t>(a)) == std::bit_cast<float>(static_cast<uint32_t>(b))
                                  : a == b);
        }
        if (same) return;
    }
    std::memcpy(statelessMetadata, next.bytes, S::kSize);
    statelessMetadataPending = true;
}

template class RenderContext<CommandEncoding>;
template class RenderContext<CommandEncodingNext>;

}  // namespace Tarn
