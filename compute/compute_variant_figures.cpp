/*
 * Copies the compute-only fields of a program metadata table into a ComputeVariantFigures by field
 * number, deriving nothing from them.
 */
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
    // Each pair sits in two consecutive fields, the low half first. For the masks, index 1 holds
    // slots 64 to 127, so slot 70 is bit 6 of the second word.
    for (unsigned i = 0; i < 2; ++i) {
        f.textureRegionOffsets[i] = table.u32(F::kTextureRegionOffsetFirst + i);
        f.writtenBuffers[i] = table.u64(F::kWrittenBuffersLow + i);
        f.usedTextures[i] = table.u64(F::kUsedTexturesLow + i);
        f.writtenTextures[i] = table.u64(F::kWrittenTexturesLow + i);
    }
    f.samplerRegionOffset = table.u32(F::kSamplerRegionOffset);
    f.userDataRegionOffset = table.u32(F::kUserDataRegionOffset);
    // The cast turns a signed byte of -1 back into 255.
    f.kindByte = static_cast<uint8_t>(table.i8(F::kKindByte));
    return f;
}

}  // namespace Tarn
