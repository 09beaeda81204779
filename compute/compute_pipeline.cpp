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
    maxTotalThreadsPerThreadgroup = variant->maxTotalThreadsPerThreadgroup;
    temporaryRegisters = variant->registerCounts[0];
    interfaceRegisters = variant->registerCounts[1];
    perThreadImageblockSize = variant->perThreadImageblockSize;
    flags = variant->flags;
    rayPayload.merge(variant->rayPayload);
}

}  // namespace Tarn
