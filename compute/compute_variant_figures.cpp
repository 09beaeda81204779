#include "compute/compute_variant_figures.h"

#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {

ComputeVariantFigures readComputeVariantFigures(const TKCMetadataTable& table)
{
    namespace F = ComputeProgramField;
    ComputeVariantFigures f;
    f.indirectArgumentSize = table.u32(F::kIndirectArgumentSize);
    f.maxLmSpillSize = table.u32(F::kMaxLmSpillSize);
    f.maxSgprLmSize = table.u32(F::kMaxSgprLmSize);
    f.mxuOperandGprBytes = table.u32(F::kMxuOperandGprBytes);
    f.mxuAccumulatorGprBytes = table.u32(F::kMxuAccumulatorGprBytes);
    f.flags = table.u32(F::kFlags);
    f.samplerStateRegisters = table.u32(F::kSamplerStateRegisters);
    f.indirectSpillBytes = table.u32(F::kIndirectSpillBytes);
    f.identifier = table.u32(F::kIdentifier);
    return f;
}

}  // namespace Tarn
