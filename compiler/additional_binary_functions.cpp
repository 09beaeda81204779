/*
 * Extends a pipeline with functions added after it was built. Functions that are not intersection
 * functions come from dynamic libraries: the first routine places those libraries, and the second
 * looks up their symbols to make handles. Intersection functions get a pipeline set each, and
 * their handles refer to it by position.
 */
#include "compiler/additional_binary_functions.h"

#include "programs/intersection_program_variant.h"

namespace Tarn {

// Null entries and intersection functions are passed over, so an empty list succeeds. The first
// function without a usable library stops the walk, and libraries placed before it stay in the
// list.
bool placeAddedFunctionLibraries(PipelineLinkSteps::DylibResources& libraries,
                                 const std::vector<Ref<KLNFunction>>& functions)
{
    for (const Ref<KLNFunction>& f : functions) {
        if (!f || f->functionType() == KLNFunctionTypeIntersection) continue;
        auto* library = dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(f->vendorPrivate().get());
        if (!library || !library->_impl) return false;
        libraries.place(library->_impl);
    }
    return true;
}

bool mergeAndInsertAdditionalBinaryLinkedFunctions(TarnSorrelFamilyDevice* device,
                                                   const std::vector<Ref<KLNFunction>>& functions,
                                                   const uint64_t* resourceIndices, FunctionHandleMap& handles,
                                                   IntersectionPipelineSets& outSets,
                                                   const IntersectionPipelineSets& parentSets,
                                                   uint32_t maxCallStackDepth, std::string& message)
{
    // Positions are counted from the front of outSets, so it has to start empty. Only this refusal
    // writes message; the other failures return false without text.
    if (!outSets.empty()) {
        message = kDescendantSetsNotEmptyMessage;
        return false;
    }
    if (!device || !device->_impl) return false;
    // The parent's sets: a shared set stays one object, any other is copied for the new pipeline.
    outSets.reserve(parentSets.size() + functions.size());
    // Null entries are carried over too, so every parent set keeps its index.
    for (const std::shared_ptr<HAL300::IntersectionPipelineSet>& set : parentSets)
        outSets.push_back(!set || set->shared ? set : std::make_shared<HAL300::IntersectionPipelineSet>(*set));

    // One new set per added intersection function, at the position its handle names.
    std::vector<uint32_t> positions(functions.size(), 0);
    // Sets are all appended before any handle is made. With three parent sets and the functions
    // visible, intersection, intersection, positions become 0, 3, 4 and outSets ends with five
    // entries. A function without a program still adds a null entry.
    for (size_t i = 0; i < functions.size(); ++i) {
        const Ref<KLNFunction>& f = functions[i];
        if (!f || f->functionType() != KLNFunctionTypeIntersection) continue;
        auto* program = dynamic_cast<TarnSorrelFamilyIntersectionProgram*>(f->vendorPrivate().get());
        const uint32_t index = resourceIndices ? static_cast<uint32_t>(resourceIndices[i]) : 0;
        positions[i] = static_cast<uint32_t>(outSets.size());
        outSets.push_back(program ? program->_impl.getOrCreatePipelineSet(*device->_impl, maxCallStackDepth, index)
                                  : nullptr);
    }

    for (size_t i = 0; i < functions.size(); ++i) {
        const Ref<KLNFunction>& f = functions[i];
        if (!f) continue;
        if (f->functionType() == KLNFunctionTypeIntersection) {
            // A handle already in the map is kept.
            if (!handles.count(f.get()))
                handles.emplace(f.get(), intersectionFunctionHandle(outSets, positions[i], f->name(), device));
            continue;
        }
        auto* library = dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(f->vendorPrivate().get());
        if (!library || !library->_impl) return false;
        // The handle's address is in the placed code, which the caller's library list keeps placed.
        const uint64_t address =
            library->_impl->linkInfo.addressForSymbol(f->name(), library->_impl->moduleInfo().text.gpuAddress);
        // All ones is the lookup's answer for a symbol it cannot resolve. Sets and handles added
        // before this return remain in the outputs.
        if (address == ~uint64_t{0}) return false;
        const uint32_t type = f->functionType() == KLNFunctionTypeVisible ? TarnSorrelFamilyFunctionHandle::kVisibleOffset
                                                                          : TarnSorrelFamilyFunctionHandle::kIntersectionIndex;
        handles[f.get()] = TarnSorrelFamilyFunctionHandle::create(type, f->name(), device, address, library);
    }
    return true;
}

}  // namespace Tarn
