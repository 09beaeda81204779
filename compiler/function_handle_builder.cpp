#include "compiler/function_handle_builder.h"

#include "raytracing/user_intersection_function_table.h"

namespace Tarn {

Ref<TarnSorrelFamilyFunctionHandle> intersectionFunctionHandle(const IntersectionPipelineSets& sets, uint32_t position,
                                                               const std::string& name, TarnSorrelFamilyDevice* device)
{
    const HAL300::IntersectionPipelineSet* set = position < sets.size() ? sets[position].get() : nullptr;
    if (set && set->elementIndex() != 0)
        return TarnSorrelFamilyFunctionHandle::create(
            TarnSorrelFamilyFunctionHandle::kIntersectionSlot, name, device, intersectionSlotWord(set->elementIndex()), nullptr);
    return TarnSorrelFamilyFunctionHandle::create(
        TarnSorrelFamilyFunctionHandle::kIntersectionIndex, name, device, position, nullptr);
}

void constructVisibleFunctionHandles(TarnSorrelFamilyDevice* device, const KLNLinkedFunctions* linked,
                                     const VisibleFunctionsMap& visibleFunctions, FunctionHandleMap& handles,
                                     FunctionNameMap& names, const IntersectionPipelineSets& sets)
{
    if (!linked) return;
    const bool emulation = device && device->requiresRaytracingEmulation();
    const auto typeOf = [](const KLNFunction& f) {
        return f.functionType() == KLNFunctionTypeVisible ? TarnSorrelFamilyFunctionHandle::kVisibleOffset
                                                         : TarnSorrelFamilyFunctionHandle::kIntersectionIndex;
    };
    handles.reserve(linked->functions().size() + linked->binaryFunctions().size());
    // The position of the next intersection function among the stage's sets.
    uint32_t position = 0;
    for (const Ref<KLNFunction>& f : linked->functions()) {
        if (!f) continue;
        names.try_emplace(f->name(), f);
        const KLNFunctionType type = f->functionType();
        if (type == KLNFunctionTypeVisible || (type == KLNFunctionTypeIntersection && emulation)) {
            const uint64_t offset = visibleFunctions.getVisibleFunctionOffset(f->name());
            if (offset != VisibleFunctionsMap::kNotFound && !handles.count(f.get()))
                handles.emplace(f.get(), TarnSorrelFamilyFunctionHandle::create(
                                             typeOf(*f), f->name(), device, offset, nullptr));
        } else if (type == KLNFunctionTypeIntersection && !handles.count(f.get())) {
            handles.emplace(f.get(), intersectionFunctionHandle(sets, position, f->name(), device));
            ++position;
        }
    }
    // Private intersection functions take their set position without a handle.
    for (const Ref<KLNFunction>& f : linked->privateFunctions())
        if (f && f->functionType() == KLNFunctionTypeIntersection && !emulation) ++position;
    for (const Ref<KLNFunction>& f : linked->binaryFunctions()) {
        if (!f) continue;
        KLNObject* attached = f->vendorPrivate().get();
        if (dynamic_cast<TarnSorrelFamilyIntersectionProgram*>(attached)) {
            // A function that already has its handle keeps it and its position.
            if (handles.count(f.get())) continue;
            handles.emplace(f.get(), intersectionFunctionHandle(sets, position, f->name(), device));
            ++position;
        } else if (auto* library = dynamic_cast<TarnSorrelFamilyDynamicLibrary*>(attached)) {
            if (!library->_impl || handles.count(f.get())) continue;
            const uint64_t address =
                library->_impl->linkInfo.addressForSymbol(f->name(), library->_impl->moduleInfo().text.gpuAddress);
            if (address != ~uint64_t{0})
                handles.emplace(f.get(), TarnSorrelFamilyFunctionHandle::create(
                                             typeOf(*f), f->name(), device, address, library));
        }
    }
}

}  // namespace Tarn
