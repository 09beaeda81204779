// Render pipelines derived with added binary functions: the source's stage variants shared, its
// libraries, handles and runtime states copied, the added functions merged stage by stage and the
// stages linked again (vertex, mesh, object and tile stages through the shared derived-stage link, the
// fragment stage incrementally with the stateless libraries and the built-in state). Three forms:
// vertex and fragment, mesh/object/fragment, and tile.
#include <span>

#include "compiler/additional_binary_functions.h"
#include "compiler/kiln4_to_3_conversion_utility.h"
#include "compiler/pipeline_link_steps.h"
#include "compiler/user_render_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/kiln/error.h"
#include "platform/kiln/render_pipeline_functions_descriptor.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/tile_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "render/incremental_link.h"
#include "render/indirect_pipeline_record.h"
#include "render/specializable_render_pipeline_linker_state.h"
#include "render/tarn_render_pipeline_state.h"

namespace {

using Tarn::RenderPipeline;
using S = RenderPipeline;

// The default texts below stay as the reported error when a step fails without writing a message
// of its own. This one serves the vertex/fragment and tile forms, and also requests turned away
// before anything is allocated.
constexpr const char* kDerivedRenderPipelineFailure = "Failed to allocate a new pipeline";
constexpr const char* kDerivedMeshPipelineFailure = "Failed to allocate a new mesh pipeline";

// The stages that take part come from the list handed to deriveStages. The form itself decides two
// things there: whether the fragment link receives the linker state's referenced libraries, and
// how the fragment raster bits are copied. The tile form does neither.
enum class DerivedForm { VertexFragment, MeshObjectFragment, Tile };

// One stage's added functions with their resource indices (null: none given).
struct AddedStage {
    // The function list is held by reference and the indices by bare pointer, so an entry is good
    // only while the caller's vectors live. The entries here sit in arrays on the stack of the
    // call that runs the derivation.
    S::Stage stage;
    const std::vector<Ref<KLNFunction>>& functions;
    const uint64_t* indices;
};

// Gives read access to a source stage's first runtime state without adding one to the source,
// which is const here. A stage with no state yields one shared default state. It is static so that
// the returned reference stays valid after the call.
const Tarn::DynamicLoader::RuntimeState& sourceStateOf(const RenderPipeline& source, S::Stage stage)
{
    static const Tarn::DynamicLoader::RuntimeState kEmpty;
    return source.loader_runtime_states[stage].empty() ? kEmpty : source.loader_runtime_states[stage].front();
}

// Callers can pass their error pointer straight through: a null pointer or an empty message leaves
// everything as it was. All failures of the derivation use the same domain and code 1, so only the
// text tells them apart.
void storeError(Ref<KLNError>* error, const std::string& message)
{
    if (error && !message.empty()) *error = KLNError::errorWithDomain_code_description(kTarnErrorDomain, 1, message);
}

// Copies the source's state into the derived core `to`, merges and links the stages' added functions
// and takes the link results over; false on failure (`message` says why). The form decides which stages
// take part (vertex, then fragment; mesh, then object and fragment when present; tile), how the
// fragment stage links and which raster words it refreshes.
bool deriveStages(TarnSorrelFamilyDevice* apiDevice, const RenderPipeline& from, RenderPipeline& to, bool icb,
                  DerivedForm form, std::span<const AddedStage> added, std::string& message)
{
    using namespace Tarn;
    // Both the device and its core are dereferenced without a test, so each caller checks them
    // first.
    Device& core = *apiDevice->_impl;
    size_t total = 0;
    for (const AddedStage& s : added) total += s.functions.size();
    // The sum over all stages is used as spare room in every stage's library list: with 2 vertex
    // and 3 fragment functions, each list reserves 5 more places. This call also destroys what
    // `to` held and makes it share the source's variants without owning them, so it has to come
    // before anything is added to `to`.
    to.copyStateAndFunctionsFromOriginal(core, from, total);

    // The first stage of each form is always merged and linked; the others only when the pipeline has
    // them, each only when everything before it succeeded. A stage that takes no part places and checks
    // none of its functions.
    const auto takesPart = [&](size_t i) { return i == 0 || to.stageVariant(added[i].stage) != nullptr; };

    // The added libraries are placed before the merges read their addresses.
    bool ok = true;
    // Counts per stage how many libraries came from the source. The later link needs the figure to
    // tell inherited libraries from added ones.
    size_t inherited[S::kStageCount] = {};
    for (size_t i = 0; i < added.size(); ++i) {
        const AddedStage& s = added[i];
        // Read from the source's list, because the derived list may grow a few lines below. With 3
        // libraries in the source the count stays 3, however many are added. It is recorded before
        // the skip test, so a stage that takes no part has its count too.
        inherited[s.stage] = from.dylib_resources[s.stage].dylibs.size();
        to.stageFunctionHandles[s.stage].reserve(to.stageFunctionHandles[s.stage].size() + s.functions.size());
        if (!takesPart(i)) continue;
        // Once one placement has failed, the short circuit stops further placing, while the loop
        // still runs on to reserve handles and enter names. No message is written here, so the
        // caller's default text is what gets reported.
        ok = ok && placeAddedFunctionLibraries(to.dylib_resources[s.stage], s.functions);
        // Null functions are passed over. try_emplace keeps an entry that already has the name, so
        // of two added functions called "f" the first one stays.
        for (const Ref<KLNFunction>& f : s.functions)
            if (f) to.stageFunctionsByName[s.stage].try_emplace(f->name(), f);
    }

    // Merging has its own loop so that the libraries of all stages are in place before the first
    // merge. The loop ends at the first failure, and the failing merge may have put its reason in
    // `message`.
    for (size_t i = 0; ok && i < added.size(); ++i) {
        if (!takesPart(i)) continue;
        const AddedStage& s = added[i];
        // New intersection sets go into the derived pipeline, with the source's sets passed beside
        // them as input. The call stack depth comes from the source stage's first runtime state,
        // or from the default state if that stage has none.
        ok = mergeAndInsertAdditionalBinaryLinkedFunctions(
            apiDevice, s.functions, s.indices, to.stageFunctionHandles[s.stage], to.intersection_pipeline_sets[s.stage],
            from.intersection_pipeline_sets[s.stage], sourceStateOf(from, s.stage).max_call_stack_depth, message);
    }

    // Kept apart from `message` so that a link which fails without a text does not wipe out the
    // text already there.
    std::string loaderMessage;
    // User stage variants carry no imports of their own: their module is their placed code and data.
    static const DynamicLoader::LinkInfo kNoImports;
    // A stage without a variant is skipped, and that includes the first one, although it was
    // merged without a look at its variant: the module to link is built from the variant's code
    // and data. Stages link in list order and the first failure ends the loop.
    for (size_t i = 0; ok && i < added.size(); ++i) {
        const AddedStage& s = added[i];
        ProgramVariant* v = to.stageVariant(s.stage);
        if (!v) continue;
        const DynamicLoader::ModuleInfo module = PipelineLinkSteps::variantModule(kNoImports, v->code, nullptr, v->data, nullptr);
        // Stages other than the fragment stage link with no built-in state and no extra modules.
        // The result of the link is tested by the loop condition after the continue.
        if (s.stage != S::kFragmentStage) {
            // The link works on the derived pipeline's main runtime state for this stage. The
            // source's state is passed as a const reference, so the source keeps its own linked
            // result.
            ok = PipelineLinkSteps::relinkStage(to.dylib_resources[s.stage], inherited[s.stage], *apiDevice, module,
                                                v->properties.extraDataSize, s.functions,
                                                to.intersection_pipeline_sets[s.stage],
                                                from.intersection_pipeline_sets[s.stage], to.mainRuntimeState(s.stage),
                                                sourceStateOf(from, s.stage), icb, &loaderMessage, nullptr, {});
            continue;
        }
        // The static cast relies on the stage test above: only the fragment stage gets this far,
        // and its variant is a fragment variant.
        auto* fragment = static_cast<HAL300::FragmentProgramVariant*>(v);
        // Built from the derived pipeline's own linker state, which copyState duplicated from the
        // source. The pointer is null when the source had none. The partition offsets were copied
        // in the same step, so this must follow the state copy.
        const DylibBuiltinState::MainBuiltinPsoState builtin =
            mainBuiltinPsoState(*fragment, to.specializableLinkerState.get(), to.colorPartitionOffsets);
        // A mesh pipeline's fragment stage also links the libraries its linker state refers to.
        std::vector<DynamicLoader::ModuleInfo> extra;
        // Null libraries are left out. For the vertex/fragment form, or without a linker state,
        // the list stays empty and the link sees just the stage's own and added libraries.
        if (form == DerivedForm::MeshObjectFragment && to.specializableLinkerState)
            for (const std::shared_ptr<HAL300::DynamicLibrary>& lib : to.specializableLinkerState->getReferencedDylibs())
                if (lib) extra.push_back(lib->moduleInfo());
        // The fragment stage's own libraries keep their places; the added ones join this link.
        ok = PipelineLinkSteps::relinkStage(to.dylib_resources[s.stage], inherited[s.stage], *apiDevice, module,
                                            v->properties.extraDataSize, s.functions,
                                            to.intersection_pipeline_sets[s.stage],
                                            from.intersection_pipeline_sets[s.stage], to.mainRuntimeState(s.stage),
                                            sourceStateOf(from, s.stage), icb, &loaderMessage, &builtin, extra);
    }
    // A loader text replaces the default one. After a failed merge the link loop has not run and
    // loaderMessage is empty, so the merge's text survives.
    if (!ok && !loaderMessage.empty()) message = loaderMessage;

    // Whatever the outcome: payloads, SCS tables, intersection spill, the linked-buffer use, spill sizing.
    if (!apiDevice->requiresRaytracingEmulation()) {
        // The order matters: the payload pass merges the intersection pipelines' payload sizes
        // into each stage's runtime state, and the config tables then store the layout word taken
        // from that state. Swapped, the tables would hold the layout from before the merge.
        to.computeMaximumRayPayloadSizes();
        to.createScsPerShaderConfigTables(core);
        to.constructSpillParamsForIntersection(core);
    }
    // These two steps run on every device, with or without ray tracing emulation, and after a
    // failed link as well.
    to.noteRuntimeStateBufferUse();
    to.constructSpillParams(core);
    // From here on, shared variants and device-wide flags are changed, so a failed derivation has
    // to leave before this point.
    if (!ok) return false;

    // The variants take the link results; indirect-capable pipelines raise the device's sticky flags
    // (the tile stage raises none).
    const auto flags = [&](S::Stage stage, unsigned stageFlag) {
        // A pipeline that is not usable from indirect command buffers leaves the device's flags
        // alone. Otherwise dpg use raises the flag of the given stage, while payload variants
        // raise one flag that all stages have in common.
        if (!icb) return;
        const DynamicLoader::RuntimeState& st = to.mainRuntimeState(stage);
        if (st.uses_dpg) core.setIndirectCommandBufferFlag(stageFlag);
        if (st.ray_ifb_payload_variants) core.setIndirectCommandBufferFlag(kSharedFeatureFlag);
    };
    // Inside the switch, `continue` moves on to the next added stage, so a stage without a variant
    // neither updates nor raises flags. `break` only leaves the switch.
    for (const AddedStage& s : added) {
        const DynamicLoader::RuntimeState& state = to.mainRuntimeState(s.stage);
        switch (s.stage) {
        case S::kVertexStage:
            if (!to.vertex_variant) continue;
            // The variant pointer was copied from the source pipeline, so both pipelines refer to
            // the same object and the update is visible through either of them. The same holds for
            // the other stages below.
            to.vertex_variant->updateWithRuntimeState(state);
            flags(s.stage, kVertexFeatureFlag);
            break;
        case S::kMeshStage:
            if (!to.mesh_variant) continue;
            to.mesh_variant->updateWithRuntimeState(state);
            // Mesh and object stages raise the same geometry flag, so either of them is enough to
            // set it.
            flags(s.stage, kGeometryFeatureFlag);
            break;
        case S::kObjectStage:
            // A refusal below ends the derivation without a new message. The mesh stage comes
            // earlier in the list, so its variant has been updated by then, while the fragment
            // stage has not.
            if (!to.object_variant) continue;
            // The object variant refuses linked code whose threadgroup buffers it cannot list.
            if (!to.object_variant->updateWithRuntimeState(state)) return false;
            flags(s.stage, kGeometryFeatureFlag);
            break;
        case S::kFragmentStage:
            if (!to.fragment_variant) continue;
            to.fragment_variant->updateWithRuntimeState(state);
            flags(s.stage, kFragmentFeatureFlag);
            break;
        case S::kTileStage:
            // The tile variant is held through its base type. The cast gives null for a missing
            // variant or one of another type, and the update is then skipped.
            if (auto* tile = dynamic_cast<TileProgramVariant*>(to.tile_variant)) tile->updateWithRuntimeState(state);
            break;
        }
    }
    // Runs after the fragment variant has taken its link result, so the bits are copied from the
    // updated variant. The restriction is read from the device's creation flags here, whereas
    // finalisation uses the value stored in the pipeline. The tile form copies nothing, even if a
    // fragment variant is present.
    if (to.fragment_variant) {
        const bool restrict = (apiDevice->deviceCreationFlags() & kDeviceRestrictRasterCode) != 0;
        if (form == DerivedForm::VertexFragment)
            to.copyFragmentRasterBits(restrict, RenderPipeline::FragmentRasterCopy::Always);
        else if (form == DerivedForm::MeshObjectFragment)
            to.copyFragmentRasterBits(restrict, RenderPipeline::FragmentRasterCopy::ControlOnlyUnlessStateless);
    }
    return true;
}

// The parent of a derived pipeline: the receiver's base pipeline when it has one of the same kind.
template <class Pipeline>
Pipeline* derivationParent(Pipeline* receiver)
{
    // Only the parent object is chosen here. The state to copy still comes from the receiver, so
    // functions added in an earlier derivation are carried into the next one. A null base, or one
    // of another pipeline class, makes the cast fail and the receiver becomes the parent.
    auto* base = dynamic_cast<Pipeline*>(receiver->basePipeline());
    return base ? base : receiver;
}

}  // namespace

// Allocates the new pipeline object, derives its core from the receiver's and returns null with an
// error on any failure. The receiver stays usable, since its core is passed as a const source.
// Null index pointers mean that no resource indices were given.
Ref<TarnSorrelFamilyRenderPipeline>
TarnSorrelFamilyRenderPipeline::_newRenderPipelineStateWithAdditionalBinaryFunctions_vertexFunctionResourceIndices_fragmentAdditionalBinaryFunctions_fragmentFunctionResourceIndices_error(
    const std::vector<Ref<KLNFunction>>& vertexFunctions, const uint64_t* vertexResourceIndices,
    const std::vector<Ref<KLNFunction>>& fragmentFunctions, const uint64_t* fragmentResourceIndices, Ref<KLNError>* error)
{
    // Set before the first check so that each early return has a text; merge and link overwrite it
    // with something more precise when they can.
    std::string message = kDerivedRenderPipelineFailure;
    TarnSorrelFamilyDevice* apiDevice = device();
    if (!apiDevice || !apiDevice->_impl) return storeError(error, message), nullptr;
    Ref<TarnSorrelFamilyRenderPipeline> derived = Ref<TarnSorrelFamilyRenderPipeline>::adopt(
        TarnSorrelFamilyRenderPipeline::alloc()->initWithParent(derivationParent(this)));
    if (!derived) return storeError(error, message), nullptr;
    // The vertex stage stands first because the first entry is always merged; the fragment entry
    // takes part only if the pipeline has a fragment variant.
    const AddedStage stages[] = {{S::kVertexStage, vertexFunctions, vertexResourceIndices},
                                 {S::kFragmentStage, fragmentFunctions, fragmentResourceIndices}};
    // The indirect-command-buffer answer is an argument, so it is read before the new core is
    // filled. It therefore rests on what initWithParent set up, not on the copied state.
    if (!deriveStages(apiDevice, _impl, derived->_impl, derived->supportIndirectCommandBuffers(),
                      DerivedForm::VertexFragment, stages, message))
        return storeError(error, message), nullptr;
    // Has to follow the derivation, because the core receives its function table sets from the
    // source during the state copy.
    derived->adoptCoreFunctionTableSets();
    return derived;
}

// Fills this pipeline from `source`, which must be a different one: the copy begins by destroying
// what this pipeline holds, so deriving from itself would lose the state. A null device or source
// returns false with the message untouched, so the caller's default text stands. The message
// pointer may be null, in which case the text goes to a local string.
bool Tarn::RenderPipeline::setPipelineStateWithAdditionalMeshObjectFragmentFunctions(
    TarnSorrelFamilyDevice* device, TarnSorrelFamilyRenderPipeline* source,
    const std::vector<Ref<KLNFunction>>& meshFunctions, const uint64_t* meshResourceIndices,
    const std::vector<Ref<KLNFunction>>& objectFunctions, const uint64_t* objectResourceIndices,
    const std::vector<Ref<KLNFunction>>& fragmentFunctions, const uint64_t* fragmentResourceIndices,
    std::string* message)
{
    std::string local;
    std::string& m = message ? *message : local;
    if (!device || !device->_impl || !source) return false;
    const AddedStage stages[] = {{kMeshStage, meshFunctions, meshResourceIndices},
                                 {kObjectStage, objectFunctions, objectResourceIndices},
                                 {kFragmentStage, fragmentFunctions, fragmentResourceIndices}};
    return deriveStages(device, source->_impl, *this, source->supportIndirectCommandBuffers(),
                        DerivedForm::MeshObjectFragment, stages, m);
}

// Picks the form from the variants the receiver has: mesh first, then tile, otherwise vertex and
// fragment. A null descriptor counts as one with no added functions, which still gives a new
// derived pipeline.
Ref<TarnSorrelFamilyRenderPipelineCommon> TarnSorrelFamilyRenderPipelineCommon::newRenderPipelineStateWithAdditionalBinaryFunctions_error(
    const KLNRenderPipelineFunctionsDescriptor* descriptor, Ref<KLNError>* error)
{
    static const Ref<KLNRenderPipelineFunctionsDescriptor> kNone = makeRef<KLNRenderPipelineFunctionsDescriptor>();
    const KLNRenderPipelineFunctionsDescriptor& d = descriptor ? *descriptor : *kNone;
    // Resource indices, when given, name one index per function: a shorter list would be read past its end.
    const auto indicesFit = [](const std::vector<uint64_t>& indices, const std::vector<Ref<KLNFunction>>& functions) {
        // Three functions with two indices are refused, three with four are accepted, and an empty
        // list means that no indices were given.
        return indices.empty() || indices.size() >= functions.size();
    };
    // Turns an empty list into null explicitly, since data() of an empty vector need not be null
    // and null is what marks absent indices.
    const auto indicesOf = [](const std::vector<uint64_t>& indices) { return indices.empty() ? nullptr : indices.data(); };
    const bool mesh = _impl.mesh_variant != nullptr;
    auto* render = dynamic_cast<TarnSorrelFamilyRenderPipeline*>(this);
    auto* tile = dynamic_cast<TarnSorrelFamilyTileRenderPipeline*>(this);
    // Only the lists of the chosen form are checked. A short tile index list on a vertex/fragment
    // pipeline has no effect, because it is not read.
    const bool fits =
        mesh ? indicesFit(d.meshAdditionalBinaryFunctionResourceIndices(), d.meshAdditionalBinaryFunctions()) &&
                   indicesFit(d.objectAdditionalBinaryFunctionResourceIndices(), d.objectAdditionalBinaryFunctions()) &&
                   indicesFit(d.fragmentAdditionalBinaryFunctionResourceIndices(), d.fragmentAdditionalBinaryFunctions())
        : _impl.tile_variant
            ? indicesFit(d.tileAdditionalBinaryFunctionResourceIndices(), d.tileAdditionalBinaryFunctions())
            : indicesFit(d.vertexAdditionalBinaryFunctionResourceIndices(), d.vertexAdditionalBinaryFunctions()) &&
                  indicesFit(d.fragmentAdditionalBinaryFunctionResourceIndices(), d.fragmentAdditionalBinaryFunctions());
    if (mesh) {
        std::string message = kDerivedMeshPipelineFailure;
        TarnSorrelFamilyDevice* apiDevice = device();
        // A receiver of the wrong class, a missing device and index lists that do not fit all
        // leave this null, and so end in the same default mesh error below.
        Ref<TarnSorrelFamilyRenderPipeline> derived =
            render && apiDevice && fits ? Ref<TarnSorrelFamilyRenderPipeline>::adopt(
                                              TarnSorrelFamilyRenderPipeline::alloc()->initWithParent(derivationParent(render)))
                                        : nullptr;
        // The state is copied from the receiver itself, even when its base pipeline was chosen as
        // the parent.
        if (derived && derived->_impl.setPipelineStateWithAdditionalMeshObjectFragmentFunctions(
                           apiDevice, render, d.meshAdditionalBinaryFunctions(),
                           indicesOf(d.meshAdditionalBinaryFunctionResourceIndices()), d.objectAdditionalBinaryFunctions(),
                           indicesOf(d.objectAdditionalBinaryFunctionResourceIndices()), d.fragmentAdditionalBinaryFunctions(),
                           indicesOf(d.fragmentAdditionalBinaryFunctionResourceIndices()), &message)) {
            derived->adoptCoreFunctionTableSets();
            return derived;
        }
        storeError(error, message);
        return nullptr;
    }
    if (!fits || (!render && !tile)) {
        storeError(error, kDerivedRenderPipelineFailure);
        return nullptr;
    }
    // Needs both the tile variant and the tile class. A tile object without a tile variant falls
    // through to the next test and ends in an error there.
    if (_impl.tile_variant && tile)
        return tile->_newTileRenderPipelineStateWithAdditionalBinaryFunctions_tileFunctionResourceIndices_error(
            d.tileAdditionalBinaryFunctions(), indicesOf(d.tileAdditionalBinaryFunctionResourceIndices()), error);
    if (!render) {
        storeError(error, kDerivedRenderPipelineFailure);
        return nullptr;
    }
    return render->_newRenderPipelineStateWithAdditionalBinaryFunctions_vertexFunctionResourceIndices_fragmentAdditionalBinaryFunctions_fragmentFunctionResourceIndices_error(
        d.vertexAdditionalBinaryFunctions(), indicesOf(d.vertexAdditionalBinaryFunctionResourceIndices()),
        d.fragmentAdditionalBinaryFunctions(), indicesOf(d.fragmentAdditionalBinaryFunctionResourceIndices()), error);
}

// Rewrites the binary functions descriptor as a functions descriptor and hands it to the general
// entry point, so both share one set of checks and one dispatch. Only the function lists are
// filled in; no resource indices are set. A null descriptor forwards an empty one.
Ref<TarnSorrelFamilyRenderPipelineCommon> TarnSorrelFamilyRenderPipelineCommon::newRenderPipelineStateWithBinaryFunctions_error(
    const KLN4RenderPipelineBinaryFunctionsDescriptor* descriptor, Ref<KLNError>* error)
{
    const Ref<KLNRenderPipelineFunctionsDescriptor> d = makeRef<KLNRenderPipelineFunctionsDescriptor>();
    if (descriptor) {
        d->setVertexAdditionalBinaryFunctions(Tarn::getBinaryFunctions(descriptor->vertexAdditionalBinaryFunctions()));
        d->setFragmentAdditionalBinaryFunctions(Tarn::getBinaryFunctions(descriptor->fragmentAdditionalBinaryFunctions()));
        d->setTileAdditionalBinaryFunctions(Tarn::getBinaryFunctions(descriptor->tileAdditionalBinaryFunctions()));
        d->setMeshAdditionalBinaryFunctions(Tarn::getBinaryFunctions(descriptor->meshAdditionalBinaryFunctions()));
        d->setObjectAdditionalBinaryFunctions(Tarn::getBinaryFunctions(descriptor->objectAdditionalBinaryFunctions()));
    }
    return newRenderPipelineStateWithAdditionalBinaryFunctions_error(d.get(), error);
}

Ref<TarnSorrelFamilyRenderPipeline> TarnSorrelFamilyRenderPipeline::newRenderPipelineStateWithAdditionalBinaryFunctions_fragmentAdditionalBinaryFunctions_error(
    const std::vector<Ref<KLNFunction>>& vertexFunctions, const std::vector<Ref<KLNFunction>>& fragmentFunctions,
    Ref<KLNError>* error)
{
    return _newRenderPipelineStateWithAdditionalBinaryFunctions_vertexFunctionResourceIndices_fragmentAdditionalBinaryFunctions_fragmentFunctionResourceIndices_error(
        vertexFunctions, nullptr, fragmentFunctions, nullptr, error);
}

// The tile stage is the only entry, so it is always merged. This form raises no indirect command
// buffer flags and copies no fragment raster bits; otherwise it follows the vertex/fragment form
// step by step.
Ref<TarnSorrelFamilyTileRenderPipeline>
TarnSorrelFamilyTileRenderPipeline::_newTileRenderPipelineStateWithAdditionalBinaryFunctions_tileFunctionResourceIndices_error(
    const std::vector<Ref<KLNFunction>>& tileFunctions, const uint64_t* tileResourceIndices, Ref<KLNError>* error)
{
    std::string message = kDerivedRenderPipelineFailure;
    TarnSorrelFamilyDevice* apiDevice = device();
    if (!apiDevice || !apiDevice->_impl) return storeError(error, message), nullptr;
    Ref<TarnSorrelFamilyTileRenderPipeline> derived = Ref<TarnSorrelFamilyTileRenderPipeline>::adopt(
        TarnSorrelFamilyTileRenderPipeline::alloc()->initWithParent(derivationParent(this)));
    if (!derived) return storeError(error, message), nullptr;
    const AddedStage stages[] = {{S::kTileStage, tileFunctions, tileResourceIndices}};
    if (!deriveStages(apiDevice, _impl, derived->_impl, derived->supportIndirectCommandBuffers(), DerivedForm::Tile,
                      stages, message))
        return storeError(error, message), nullptr;
    derived->adoptCoreFunctionTableSets();
    return derived;
}

Ref<TarnSorrelFamilyTileRenderPipeline> TarnSorrelFamilyTileRenderPipeline::newTileRenderPipelineStateWithAdditionalBinaryFunctions_error(
    const std::vector<Ref<KLNFunction>>& tileFunctions, Ref<KLNError>* error)
{
    return _newTileRenderPipelineStateWithAdditionalBinaryFunctions_tileFunctionResourceIndices_error(tileFunctions, nullptr,
                                                                                                      error);
}
