// What compute pipeline creation reads of a compute variant beyond the figures every stage variant has
// and the compute variant's own threadgroup facts: the execute-indirect and local-memory figures, the
// register figures the pipeline's link state starts from and three flags. Read once from the reply when
// the variant is built; absent fields are zero.
#pragma once

#include <cstdint>
#include <string>

#include "linker/tarn_link_info.h"
#include "platform/kiln/data.h"

class TKCDeserializedReply;

namespace Tarn {

class TKCMetadataTable;

class Device;

// Fields of the module program table (beside the common ones) that hold these figures.
namespace ComputeProgramField {
inline constexpr unsigned kIndirectArgumentSize = 120;   // u32: indirect argument words
inline constexpr unsigned kMaxLmSpillSize = 122;         // u32: local-memory spill bytes per thread
inline constexpr unsigned kMaxSgprLmSize = 123;          // u32: SGPR local-memory bytes per SIMD group
inline constexpr unsigned kMxuOperandGprBytes = 124;     // u32
inline constexpr unsigned kMxuAccumulatorGprBytes = 125; // u32
inline constexpr unsigned kFlags = 126;                  // u32: the ComputeVariantFlag bits
inline constexpr unsigned kSamplerStateRegisters = 127;  // u32
inline constexpr unsigned kIndirectSpillBytes = 128;     // u32: spill bytes of indirect execution
inline constexpr unsigned kIdentifier = 131;             // u32: the variant's 32-bit identifier
// Project choice: the argument-buffer region offsets and the dispatch use masks take fields 132-141.
inline constexpr unsigned kTextureRegionOffsetFirst = 132;  // u32 x2: the two texture regions' byte offsets
inline constexpr unsigned kSamplerRegionOffset = 134;       // u32: the sampler region's byte offset
inline constexpr unsigned kUserDataRegionOffset = 135;      // u32: the trailing user-data region's byte offset
inline constexpr unsigned kWrittenBuffersLow = 136;         // u64 pairs: 128-bit masks (low, high)
inline constexpr unsigned kUsedTexturesLow = 138;
inline constexpr unsigned kWrittenTexturesLow = 140;
// Project choice: the variant's kind byte (the compute command's dispatch kind of a direct threadgroup
// launch) takes field 142; its two optional program attachments are flag bits 8 and 9.
inline constexpr unsigned kKindByte = 142;  // byte
}  // namespace ComputeProgramField

namespace ComputeVariantFlag {
inline constexpr uint32_t kReadsTgsrs = 1u << 0;
inline constexpr uint32_t kHasTextureStores = 1u << 1;
inline constexpr uint32_t kDynamicThreadgroupMemory = 1u << 2;
// The kernel reads its SCS layout from a per-shader configuration table (the project's choice of bit).
inline constexpr uint32_t kPerShaderScsConfigTable = 1u << 3;
// Project choice: bits 4-7 carry the variant's dispatch flags.
inline constexpr uint32_t kReadsDispatchInformation = 1u << 4;  // reads the dispatch-information record
inline constexpr uint32_t kNeedsFastIntegerDivide = 1u << 5;    // reads the fast-integer-divide table
inline constexpr uint32_t kTracingRequested = 1u << 6;          // launches are traced (code 0x102)
inline constexpr uint32_t kHasUserDataRegion = 1u << 7;         // declares a trailing user-data region
inline constexpr uint32_t kFirstProgramAttachment = 1u << 8;    // carries the first optional program attachment
inline constexpr uint32_t kSecondProgramAttachment = 1u << 9;   // carries the second
}  // namespace ComputeVariantFlag

struct ComputeVariantFigures {
    uint32_t indirectArgumentSize = 0;
    uint32_t maxLmSpillSize = 0;
    uint32_t maxSgprLmSize = 0;
    uint32_t mxuOperandGprBytes = 0;
    uint32_t mxuAccumulatorGprBytes = 0;
    uint32_t flags = 0;
    uint32_t samplerStateRegisters = 0;
    uint32_t indirectSpillBytes = 0;
    uint32_t identifier = 0;
    uint32_t textureRegionOffsets[2] = {};
    uint32_t samplerRegionOffset = 0;
    uint32_t userDataRegionOffset = 0;
    uint8_t kindByte = 0;
    // Slots a launch writes (buffers) and the texture slots it reads and writes (bit n: slot n).
    uint64_t writtenBuffers[2] = {}, usedTextures[2] = {}, writtenTextures[2] = {};

    bool has(uint32_t flag) const { return (flags & flag) != 0; }
    // The dispatch kind a direct threadgroup launch writes into a kick's compute command that has none
    // yet: 1 for a variant with either program attachment, else its kind byte.
    uint8_t directThreadgroupDispatchKind() const
    {
        return has(ComputeVariantFlag::kFirstProgramAttachment | ComputeVariantFlag::kSecondProgramAttachment) ? 1 : kindByte;
    }
};

ComputeVariantFigures readComputeVariantFigures(const TKCMetadataTable& table);

}  // namespace Tarn
