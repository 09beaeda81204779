// The function tables' view of the pipelines' intersection sets: the set a table or the driver's
// built-in table makes when no other maker is installed.
#pragma once

#include <memory>

#include "programs/intersection_pipeline_set.h"
#include "raytracing/intersection_table_set.h"

namespace Tarn {

// Wraps a pipeline set (shared with whoever else holds it).
std::shared_ptr<IntersectionTableSet> intersectionTableSetOf(std::shared_ptr<HAL300::IntersectionPipelineSet> set);
// A new pipeline set of `variants` for the device, seen as a table set.
std::shared_ptr<IntersectionTableSet> makeIntersectionPipelineTableSet(const IntersectionProgramVariantSet& variants,
                                                                       Device& device, uint32_t maxCallDepth,
                                                                       uint32_t resourceIndex, bool shared);

}  // namespace Tarn
