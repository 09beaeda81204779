// Deep clones of render pipelines: the clone owns copies of the source's stage variants, whose code and
// sections lie in new GPU memory (everything else they name stays shared with the source), owns copies
// of the source's dynamic libraries, is linked and finalized again, and gets its own visible function
// handles and visible function tables. Auxiliary pipelines are cloned this way when a pipeline's state is
// copied.
#include <cstring>

#include "compiler/user_render_pipeline.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/mesh_render_pipeline_descriptor.h"
#include "platform/kiln/render_pipeline_descriptor.h"
#include "platform/kiln/tile_render_pipeline_descriptor.h"
#include "programs/variants/fragment_program_variant.h"
#include "programs/variants/mesh_program_variant.h"
#include "programs/variants/object_program_variant.h"
#include "programs/variants/tile_program_variant.h"
#include "programs/variants/vertex_program_variant.h"
#include "raytracing/visible_function_table.h"
#include "render/tarn_render_pipeline.h"

namespace Tarn {
namespace {

using S = RenderPipeline;
constexpr uint64_t kCodeAddressMask = 0xFFFFFFFFFFFFull;

// The code resources of a placed variant, as its state-load state names them in slots 2 to 5.
std::array<const GantryKilnResource*, ProgramVariantESLState::kMaxResourceSlots> codeResources(const ProgramVariant& v)
{
    std::array<const GantryKilnResource*, ProgramVariantESLState::kMaxResourceSlots> r{};
    r[2] = v.text_resource;
    r[3] = v.const_resource;
    r[4] = v.cstring_resource;
    r[5] = v.common_resource;
    return r;
}

BufferView<unsigned char> codeView(const ProgramVariant& v)
{
    return {v.code_address, static_cast<unsigned char*>(v.code.allocation.cpuAddress), v.codeSize};
}

// Moves the shared copy of a vertex, object or mesh state-load state onto the copy's code: the code
// view and code resources become the copy's; each program's load-shader header starts the shader at
// its new place (the low 48 bits of the address word, the upper 16 kept) and a branch to an out-of-line
// constant-calculation program is encoded again at its place with the new absolute target.
void rebaseStateLoadState(ProgramVariantESLState& state, const ProgramVariant& copy)
{
    state.code = codeView(copy);
    const auto resources = codeResources(copy);
    for (size_t i = 2; i <= 5; ++i) state.resources[i] = resources[i];
    const uint64_t entry = (copy.code_address + state.mainEntryOffset) & kCodeAddressMask;
    for (ESLStateLoadEncoderGen2* e : {&state.encoder, state.executeIndirect.encoder.get()}) {
        if (!e) continue;
        uint64_t& address = e->loadShader.ldshdr.codeAddress;
        address = (address & ~kCodeAddressMask) | entry;
        if (e->finished()) e->encodeLoadShaderInPlace();
        if (e->constCalcBranchOffset() != 0)
            e->retargetConstantCalculationBranch((copy.code_address + e->constCalcStart()) & kCodeAddressMask);
    }
    if (state.executeIndirect.encoder) state.executeIndirect.loadShader = state.executeIndirect.encoder->loadShader;
    state.buildUniqueResourceMask();
}

// The same for the fragment form (fragment and tile stages): a fresh state made the source's shared
// copy over the copy's code.
void rebaseFragmentState(std::unique_ptr<FragmentProgramVariantESLState>& state,
                         const FragmentProgramVariantESLState* source, const ProgramVariant& copy)
{
    if (!source) {
        state.reset();
        return;
    }
    if (!state) state = std::make_unique<FragmentProgramVariantESLState>();
    BufferView<unsigned char> code = codeView(copy);
    const auto resources = codeResources(copy);
    state->cloneProgramInfo(*source, code, resources.data(), copy.total_bytes);
}

// The copied code still holds the source's section addresses: they are taken out and the copy's put in.
// The data the relocations also patch is shared with the source (the state-load state's constant data,
// or the variant's data block): it is given without bytes, so that it keeps the source's values and
// text patches that name it stay as they are. `sections`: whether the first relocation named the
// constant, string-constant and common sections (the tile stage names text and data only).
void moveInternalRelocations(const ProgramVariant& source, ProgramVariant& copy, const DynamicLoader::LinkInfo& linkInfo,
                             uint64_t sharedDataAddress, bool sections)
{
    using DynamicLoader::SectionView;
    const auto text = [](const ProgramVariant& at, const ProgramVariant& bytes) {
        return SectionView{at.code.allocation.gpuAddress, static_cast<uint8_t*>(bytes.code.allocation.cpuAddress), bytes.codeSize};
    };
    const auto block = [&](const HeapBlock& at, const HeapBlock& bytes) {
        if (!sections) return SectionView{};
        return SectionView{at.allocation.gpuAddress, static_cast<uint8_t*>(bytes.allocation.cpuAddress), bytes.allocation.length};
    };
    const SectionView data{sharedDataAddress, nullptr, 0};
    linkInfo.revertInternalRelocations(text(source, copy), block(source.const_allocation, copy.const_allocation),
                                       block(source.cstring_allocation, copy.cstring_allocation), data,
                                       block(source.common_allocation, copy.common_allocation));
    linkInfo.applyInternalRelocations(text(copy, copy), block(copy.const_allocation, copy.const_allocation),
                                      block(copy.cstring_allocation, copy.cstring_allocation), data,
                                      block(copy.common_allocation, copy.common_allocation));
}

// A copy of a stage variant placed in new memory with its state-load state and relocations moved;
// null when it cannot be placed.
template <class Variant, class Concrete>
std::unique_ptr<Variant> placedCopy(const Variant& source)
{
    auto copy = std::make_unique<Concrete>(source, VariantCloneCopy{});
    if (!copy->placeCloneSections(source)) return nullptr;
    return copy;
}

// The placed copy's mesh part: the state-load state moved onto the copied code, the relocations moved.
void rebaseMesh(const MeshProgramVariant& source, MeshProgramVariant& copy)
{
    if (!copy.esl) return;
    rebaseStateLoadState(*copy.esl, copy);
    moveInternalRelocations(source, copy, copy.linkInfo, copy.esl->constantData.gpuAddress, true);
}

std::unique_ptr<VertexProgramVariant> copyVertex(const VertexProgramVariant& source)
{
    std::unique_ptr<VertexProgramVariant> copy = placedCopy<VertexProgramVariant, HAL300::VertexProgramVariant>(source);
    if (!copy) return nullptr;
    if (copy->esl) {
        rebaseStateLoadState(*copy->esl, *copy);
        moveInternalRelocations(source, *copy, copy->linkInfo, copy->esl->constantData.gpuAddress, true);
    }
    // A mesh-form shell's mesh variant is placed anew as well.
    if (copy->meshVariant && source.meshVariant) {
        if (!copy->meshVariant->placeCloneSections(*source.meshVariant)) return nullptr;
        rebaseMesh(*source.meshVariant, *copy->meshVariant);
    }
    return copy;
}

std::unique_ptr<FragmentProgramVariant> copyFragment(const FragmentProgramVariant& source)
{
    std::unique_ptr<FragmentProgramVariant> copy =
        placedCopy<FragmentProgramVariant, HAL300::FragmentProgramVariant>(source);
    if (!copy) return nullptr;
    rebaseFragmentState(copy->esl_state, source.esl_state.get(), *copy);
    if (copy->esl_state)
        moveInternalRelocations(source, *copy, copy->linkInfo, copy->esl_state->constantData.gpuAddress, true);
    return copy;
}

std::unique_ptr<TileProgramVariant> copyTile(const TileProgramVariant& source)
{
    std::unique_ptr<TileProgramVariant> copy = placedCopy<TileProgramVariant, HAL300::TileProgramVariant>(source);
    if (!copy) return nullptr;
    rebaseFragmentState(copy->esl, source.esl.get(), *copy);
    moveInternalRelocations(source, *copy, copy->linkInfo, copy->data.allocation.gpuAddress, false);
    return copy;
}

std::unique_ptr<ObjectProgramVariant> copyObject(const ObjectProgramVariant& source)
{
    std::unique_ptr<ObjectProgramVariant> copy = placedCopy<ObjectProgramVariant, HAL300::ObjectProgramVariant>(source);
    if (!copy) return nullptr;
    if (copy->esl) {
        rebaseStateLoadState(*copy->esl, *copy);
        // A pass-through variant is never relocated.
        if (!copy->passthrough)
            moveInternalRelocations(source, *copy, copy->linkInfo, copy->esl->constantData.gpuAddress, true);
    }
    return copy;
}

std::unique_ptr<MeshProgramVariant> copyMesh(const MeshProgramVariant& source)
{
    std::unique_ptr<MeshProgramVariant> copy = placedCopy<MeshProgramVariant, HAL300::MeshProgramVariant>(source);
    if (!copy) return nullptr;
    rebaseMesh(source, *copy);
    return copy;
}

// What a cloned visible function table stores for a function: the new handle's address.
struct ClonedHandleValue final : FunctionHandleView {
    explicit ClonedHandleValue(Ref<TarnSorrelFamilyFunctionHandle> h) : handle(std::move(h)) {}
    uint64_t handleValue() const override { return handle->_impl.value; }
    Ref<TarnSorrelFamilyFunctionHandle> handle;
};
using ClonedHandles = std::vector<std::unique_ptr<ClonedHandleValue>>;

// The new handles of one stage's visible (and, on a device that emulates ray tracing, intersection)
// functions, keyed by the source handle's address: a function of the stage variant moves by the code
// address difference; a library function takes its address in the clone's copy of its library.
void cloneStageHandles(const RenderPipeline& source, const RenderPipeline& target, S::Stage stage,
                       TarnSorrelFamilyDevice* device, ClonedHandles& keep,
                       TarnSorrelFamilyVisibleFunctionTable::CloneHandleMap& map)
{
    const ProgramVariant* from = source.stageVariant(stage);
    const ProgramVariant* to = target.stageVariant(stage);
    if (!from || !to) return;
    const bool emulated = device->requiresRaytracingEmulation();
    for (const auto& [function, handle] : source.stageFunctionHandles[stage]) {
        if (!handle) continue;
        const KLNFunctionType type = handle->functionType();
        if (type != KLNFunctionTypeVisible && !(type == KLNFunctionTypeIntersection && emulated)) continue;
        const std::string& name = handle->name();
        const uint64_t old = handle->_impl.value;
        uint64_t address = VisibleFunctionsMap::kNotFound;
        if (from->visibleFunctions.getVisibleFunctionOffset(name) != VisibleFunctionsMap::kNotFound) {
            address = old + (to->code_address - from->code_address);
        } else if (const TarnSorrelFamilyDynamicLibrary* library = handle->dylib()) {
            const uint64_t id = library->binaryUniqueId();
            for (const std::shared_ptr<HAL300::DynamicLibrary>& copy : target.dylib_resources[stage].dylibs) {
                if (!copy || copy->uniqueId != id) continue;
                address = copy->linkInfo.addressForSymbol(name, copy->codeRegion().gpuAddress);
                break;
            }
        }
        if (address == VisibleFunctionsMap::kNotFound) continue;
        Ref<TarnSorrelFamilyFunctionHandle> made =
            TarnSorrelFamilyFunctionHandle::create(handle->_impl.handleType, name, device, address, nullptr);
        if (!made) continue;
        keep.push_back(std::make_unique<ClonedHandleValue>(std::move(made)));
        map[old] = keep.back().get();
    }
}

}  // namespace

bool RenderPipeline::clone(const RenderPipeline& source, TarnSorrelFamilyDevice* apiDevice)
{
    destroy();
    clonedVisibleFunctionTables.clear();
    visibleFunctionTableSet.reset();
    visibleFunctionTableHeap.reset();
    for (std::unique_ptr<RenderPipeline>& a : auxiliaryPipelines) a.reset();
    if (!apiDevice || !apiDevice->_impl || &source == this) return false;
    Device& core = *apiDevice->_impl;
    // From here on the copies belong to the pipeline, also when a later step fails.
    ownsVariants = true;
    const bool restrict = (apiDevice->deviceCreationFlags() & kDeviceRestrictRasterCode) != 0;

    // Stage copies, vertex, fragment, tile, object, mesh.
    const auto fail = [&] {
        clonedVisibleFunctionTables.clear();
        visibleFunctionTableSet.reset();
        visibleFunctionTableHeap.reset();
        destroy();
        finalized = false;
        return false;
    };
    if (source.vertex_variant) {
        std::unique_ptr<VertexProgramVariant> copy = copyVertex(*source.vertex_variant);
        if (!copy || !setVertexVariant(copy.release(), 1)) return fail();
    }
    if (source.fragment_variant) {
        std::unique_ptr<FragmentProgramVariant> copy = copyFragment(*source.fragment_variant);
        if (!copy || !setFragmentVariant(copy.release(), 1, restrict)) return fail();
    }
    if (source.tile_variant) {
        const auto* tile = dynamic_cast<const TileProgramVariant*>(source.tile_variant);
        std::unique_ptr<TileProgramVariant> copy = tile ? copyTile(*tile) : nullptr;
        if (!copy || !setTileVariant(copy.release(), 1)) return fail();
    }
    if (source.object_variant) {
        std::unique_ptr<ObjectProgramVariant> copy = copyObject(*source.object_variant);
        if (!copy || !setObjectVariant(copy.release())) return fail();
    }
    if (source.mesh_variant) {
        std::unique_ptr<MeshProgramVariant> copy = copyMesh(*source.mesh_variant);
        if (!copy || !setMeshVariant(copy.release())) return fail();
    }

    copyState(source, core);
    ownsVariants = true;
    max_rqp_ray_payload_size_align = source.max_rqp_ray_payload_size_align;
    max_frg_ray_payload_size_align = source.max_frg_ray_payload_size_align;

    // Each stage linked again with copies of its libraries; the copy's linked code refreshes its debug
    // bytes. The link runs from indirect command buffers when the pipeline does (project choice).
    static const DynamicLoader::LinkInfo kNoImports;
    for (size_t k = 0; k < kStageCount; ++k) {
        ProgramVariant* v = stageVariant(static_cast<Stage>(k));
        if (!v) continue;
        std::vector<DynamicLoader::ModuleInfo> modules{
            PipelineLinkSteps::variantModule(kNoImports, v->code, nullptr, v->data, nullptr)};
        for (const std::shared_ptr<HAL300::DynamicLibrary>& library : source.dylib_resources[k].dylibs) {
            if (!library) continue;
            auto copy = std::make_shared<HAL300::DynamicLibrary>(*library);
            dylib_resources[k].place(copy);
            modules.push_back(copy->moduleInfo());
        }
        DynamicLoader::RuntimeState& state = mainRuntimeState(static_cast<Stage>(k));
        const std::vector<DynamicLoader::EntryPointInfo> entries{{v, &state, &state}};
        std::string message;
        if (!DynamicLoader::load(core, modules, modules, entries, v->properties.extraDataSize, nullptr, &message,
                                 supports_indirect_command_buffers, nullptr, nullptr))
            return fail();
        v->copyRelocatedTextIntoRetainedReply();
    }

    if (mesh_variant)
        finalize(core, nullptr, static_cast<const KLNMeshRenderPipelineDescriptor*>(nullptr));
    else if (tile_variant)
        finalize(core, nullptr, static_cast<const KLNTileRenderPipelineDescriptor*>(nullptr));
    else if (vertex_variant || fragment_variant)
        finalize(core, nullptr, static_cast<const KLNRenderPipelineDescriptor*>(nullptr));
    if (runtimeStateRefused) return fail();

    // Handles of the vertex, fragment and tile stages for the table clones (discarded afterwards).
    ClonedHandles handles;
    std::array<TarnSorrelFamilyVisibleFunctionTable::CloneHandleMap, 3> maps;
    for (Stage stage : {kVertexStage, kFragmentStage, kTileStage})
        cloneStageHandles(source, *this, stage, apiDevice, handles, maps[stage]);

    // The tables, each under its source's resource index in the clone's own table heap.
    visibleFunctionTableSet = std::make_shared<FunctionTableSet<TarnSorrelFamilyVisibleFunctionTable>>();
    visibleFunctionTableHeap = std::make_unique<VisibleFunctionTableMempool>(&core._poolEpoch);
    visibleFunctionTableHeap->setDevice(apiDevice);
    {
        SysUnfairLockGuard g(visibleFunctionTableHeap->lock());
        if (visibleFunctionTableHeap->capacity() < 32 && !visibleFunctionTableHeap->grow(32, true)) return fail();
    }
    if (const auto& from = source.visibleFunctionTableSet) {
        SysUnfairLockGuard targetLock(visibleFunctionTableSet->lock);
        SysUnfairLockGuard sourceLock(from->lock);
        std::vector<uint64_t> indices;
        for (const auto& [index, table] : from->tables) indices.push_back(index);
        if (!visibleFunctionTableHeap->reserve(indices.data(), indices.size())) return fail();
        for (const auto& [index, weak] : from->tables) {
            const Ref<TarnSorrelFamilyVisibleFunctionTable> table = weak.lock();
            if (!table) continue;
            const uint32_t type = table->type();
            if (type < 1 || type > 3) {
                visibleFunctionTableSet->tables[index] = {};
                continue;
            }
            Ref<TarnSorrelFamilyVisibleFunctionTable> copy =
                table->clone_clonedResourceIndex_clonedVisibleFunctionHeap_cloneHandleMap(
                    apiDevice, static_cast<uint32_t>(index), visibleFunctionTableHeap.get(), maps[type - 1]);
            if (!copy) return fail();
            visibleFunctionTableSet->tables[index] = WeakRef<TarnSorrelFamilyVisibleFunctionTable>(copy.get());
            clonedVisibleFunctionTables.push_back(std::move(copy));
        }
    }

    noteRuntimeStateBufferUse();
    return true;
}

void RenderPipeline::cloneAuxiliaryPipelines(const RenderPipeline& source, Device& device)
{
    for (size_t i = 0; i < kAuxiliaryPipelineCount; ++i) {
        if (!source.auxiliaryPipelines[i]) continue;
        auto made = std::make_unique<RenderPipeline>();
        if (!made->clone(*source.auxiliaryPipelines[i], device._apiDevice)) {
            auxiliaryPipelines[i].reset();
            continue;
        }
        // Its own varying table: the fragment variant's, patched for its own vertex outputs.
        if (made->vertex_variant && made->fragment_variant) made->attachFragmentVaryingTable();
        auxiliaryPipelines[i] = std::move(made);
    }
}

}  // namespace Tarn
