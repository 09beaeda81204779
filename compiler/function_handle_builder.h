// Function handles of a pipeline stage: what function tables store for each visible and intersection
// function the stage links. Visible functions compiled into the stage are found by name in its variant's
// visible-function map (their code offset); intersection functions take the position of their
// intersection pipeline set (or, for a set with an element in the device's table, its slot word);
// binary functions from dynamic libraries take their address in the library's placed code. Compute,
// render and tile pipelines share this builder.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/tarn_function_handle.h"
#include "device/tarna_device_template.h"
#include "linker/tarn_dynamic_library.h"
#include "platform/kiln/function.h"
#include "platform/kiln/linked_functions.h"
#include "programs/intersection_pipeline_set.h"
#include "programs/intersection_program_variant.h"
#include "programs/visible_functions_map.h"

namespace Tarn {

using FunctionHandleMap = std::unordered_map<const KLNFunction*, Ref<TarnSorrelFamilyFunctionHandle>>;
using FunctionNameMap = std::unordered_map<std::string, Ref<KLNFunction>>;
using IntersectionPipelineSets = std::vector<std::shared_ptr<HAL300::IntersectionPipelineSet>>;

// The handle of the intersection function at position `position` of the stage's sets: a set with an
// element in the device's table gives type 1 and its slot word, any other position type 0 and itself.
Ref<TarnSorrelFamilyFunctionHandle> intersectionFunctionHandle(const IntersectionPipelineSets& sets, uint32_t position,
                                                               const std::string& name, TarnSorrelFamilyDevice* device);

// The handles of one stage's linked functions, added to `handles` (functions that have one keep it);
// `names` gets each function's name on first sight. Nothing without linked functions.
void constructVisibleFunctionHandles(TarnSorrelFamilyDevice* device, const KLNLinkedFunctions* linked,
                                     const VisibleFunctionsMap& visibleFunctions, FunctionHandleMap& handles,
                                     FunctionNameMap& names, const IntersectionPipelineSets& sets);

// The stage form named by its variant type: every stage variant has its visible-function map.
template <class Variant>
void constructVisibleFunctionHandles_impl(TarnSorrelFamilyDevice* device, const KLNLinkedFunctions* linked,
                                          const Variant& variant, FunctionHandleMap& handles, FunctionNameMap& names,
                                          IntersectionPipelineSets sets)
{
    constructVisibleFunctionHandles(device, linked, variant.visibleFunctions, handles, names, sets);
}

}  // namespace Tarn
