#include "compute/compute_pipeline.h"

#include "programs/variants/user_program_variants.h"

namespace Tarn {

ComputePipeline::~ComputePipeline()
{
    if (ownsVariant) delete _variant;
}

void ComputePipeline::setComputeVariant(ComputeProgramVariant* variant, bool owns)
{
    _variant = variant;
    ownsVariant = owns;
    if (!variant) return;
    // Driver variants carry their limit only in the compute figures (1024 when the reply gives none);
    // user pipelines set theirs from the linked state afterwards.
    maxTotalThreadsPerThreadgroup =
        variant->maxTotalThreadsPerThreadgroup ? variant->maxTotalThreadsPerThreadgroup : variant->max_total_threads_per_threadgroup;
    temporaryRegisters = variant->registerCounts[0];
    interfaceRegisters = variant->registerCounts[1];
    perThreadImageblockSize = variant->perThreadImageblockSize;
    flags = variant->flags;
    rayPayload.merge(variant->rayPayload);
}

}  // namespace Tarn
