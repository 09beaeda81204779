/*
 * Copies the module program table of a compiled stage into a plain record and answers questions
 * about its buffer masks. The reader fills the record field by field, joining 64-bit halves into
 * buffer masks and 32-bit words into sampler records. The promotion mask is not stored but
 * computed from three of those masks on each call.
 */
#include "programs/stage_variant_properties.h"

#include <bit>

#include "compiler/tkc_metadata_table.h"
#include "platform/compiler_service/metadata_schema.h"

namespace Tarn {

int BufferMask128::highest() const
{
    // The high word goes first and is tested for zero, because a zero count of 64 would give 63
    // for an empty word. With only bit 64 set the count is 63 and the result 64.
    if (words[1]) return 127 - std::countl_zero(words[1]);
    if (words[0]) return 63 - std::countl_zero(words[0]);
    return -1;
}

BufferMask128 StageVariantProperties::promotedBuffers() const
{
    BufferMask128 m;
    // Forced bits are ORed in last, so they win over both other masks: used 0111, not promoted
    // 0010 and forced 1010 give 1111.
    for (size_t i = 0; i < 2; ++i)
        m.words[i] = (usedBuffers.words[i] & ~notPromotedBuffers.words[i]) | forcedPromotionBuffers.words[i];
    return m;
}

StageVariantProperties readStageVariantProperties(const TKCMetadataTable& table, uint32_t spillBytes)
{
    namespace F = StageProgramField;
    namespace P = TKCMetadata::Program;
    // The tessellation fields and the debug data are not read from the table and stay at their
    // defaults here.
    StageVariantProperties p;
    p.baseSpillBytes = spillBytes;
    p.perCallSpillBytes = table.u32(F::kPerCallSpillBytes);
    p.baseIprBytes = table.u32(F::kBaseIprBytes);
    p.perCallIprBytes = table.u32(F::kPerCallIprBytes);
    p.privateMemorySize = table.u32(F::kPrivateMemorySize);
    p.extraDataSize = table.u32(F::kExtraDataSize);
    p.hasSideEffects = table.flag(P::kHasSideEffects);
    p.usesDPG = table.flag(P::kUsesDPG);
    p.rayIfbPayloadVariants = table.u32(F::kRayIfbPayloadVariants);
    // A mask takes two consecutive fields, low half first, which is why only the first field
    // number is passed.
    const auto mask = [&table](unsigned first) {
        BufferMask128 m;
        m.words = {table.u64(first), table.u64(first + 1)};
        return m;
    };
    p.usedBuffers = mask(F::kUsedBuffersLow);
    p.notPromotedBuffers = mask(F::kNotPromotedBuffersLow);
    p.forcedPromotionBuffers = mask(F::kForcedPromotionBuffersLow);
    p.outputFlags = table.u32(F::kOutputFlags);
    p.maxVertices = table.u32(F::kMaxVertices);
    p.maxPrimitives = table.u32(F::kMaxPrimitives);
    for (unsigned i = 0; i < 3; ++i) p.maxMeshGrid[i] = table.u32(F::kMaxMeshGridFirst + i);
    p.fragmentProperties = static_cast<uint8_t>(table.u32(F::kFragmentBoolsFirst));
    p.reflectionValue = table.u32(F::kReflectionValue);
    p.meshObjectNeeds = static_cast<uint8_t>(table.u32(F::kMeshObjectNeeds));
    p.scratchBlockCount = table.u32(F::kScratchBlockCount);
    p.fragmentRasterFlags = static_cast<uint8_t>(table.u32(F::kFragmentRasterFlags) & 3u);
    // ---- command flag bytes
    for (unsigned i = 0; i < 3; ++i) p.commandFlagBytes[i] = static_cast<uint8_t>(table.u32(F::kCommandFlagBytes) >> (8 * i));
    // ---- end of command flag bytes
    // Identifiers as (low, high) u32 pairs, descriptors as four u32 words each; a sampler needs both.
    const size_t ids = table.vectorLength(F::kConstantSamplerIds, 4) / 2;
    const size_t words = table.vectorLength(F::kConstantSamplerWords, 4) / 4;
    // The shorter vector decides: 6 identifier words and 8 descriptor words give min(3, 2) = 2
    // samplers, and incomplete groups are dropped by the divisions.
    for (size_t i = 0; i < std::min(ids, words); ++i) {
        ConstantSamplerRecord r;
        r.identifier = table.u32At(F::kConstantSamplerIds, 2 * i) |
                       uint64_t{table.u32At(F::kConstantSamplerIds, 2 * i + 1)} << 32;
        // `w` selects the 64-bit half: for sampler 1 the second half joins words 6 (low) and 7
        // (high).
        for (size_t w = 0; w < 2; ++w)
            r.descriptor[w] = table.u32At(F::kConstantSamplerWords, 4 * i + 2 * w) |
                              uint64_t{table.u32At(F::kConstantSamplerWords, 4 * i + 2 * w + 1)} << 32;
        p.constantSamplers.push_back(r);
    }
    return p;
}

}  // namespace Tarn
