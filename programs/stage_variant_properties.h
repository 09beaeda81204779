// What pipeline construction, indirect-command-buffer bookkeeping and reflection read of a user stage
// variant beyond its code: the stack and interface-register figures per call, the buffer promotion masks,
// the stage limits of mesh and object variants, the fragment variant's reflection and specialisation
// properties, constant samplers and debug instrumentation. (The object stage's payload length and
// threadgroup limits are the object variant's own, from its load stage table.) Read once from the reply's module program table
// when the variant is built; absent fields are zero.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/kiln/data.h"
#include "platform/kiln/object.h"

class TKCDeserializedReply;

namespace Tarn {

class TKCMetadataTable;

// Fields of the module program table (beside TKCMetadata::Program's) that hold these properties.
namespace StageProgramField {
inline constexpr unsigned kPerCallSpillBytes = 80;      // u32: spill bytes with one call level (base included)
inline constexpr unsigned kBaseIprBytes = 81;           // u32: interface-register bytes of the entry
inline constexpr unsigned kPerCallIprBytes = 82;        // u32: interface-register bytes with one call level
inline constexpr unsigned kPrivateMemorySize = 83;      // u32
inline constexpr unsigned kRayIfbPayloadVariants = 84;  // u32
inline constexpr unsigned kUsedBuffersLow = 85;         // u64 pairs: 128-bit buffer masks (low, high)
inline constexpr unsigned kNotPromotedBuffersLow = 87;
inline constexpr unsigned kForcedPromotionBuffersLow = 89;
inline constexpr unsigned kOutputFlags = 91;            // u32: vertex and mesh output flags word
inline constexpr unsigned kMaxVertices = 92;            // u32: mesh
inline constexpr unsigned kMaxPrimitives = 93;          // u32: mesh
inline constexpr unsigned kMaxMeshGridFirst = 95;       // u32 x3: object's declared mesh threadgroup grid
inline constexpr unsigned kFragmentBoolsFirst = 98;     // u8 bits: R0 R1 R2 R3, specialisation 1 and 2, ICB P1, P2
inline constexpr unsigned kReflectionValue = 99;        // u32: fragment reflection value R4
inline constexpr unsigned kExtraDataSize = 100;         // u32: extra data bytes the loader adds
inline constexpr unsigned kConstantSamplerIds = 101;    // vector of u32 pairs (low, high): sampler identifiers
inline constexpr unsigned kConstantSamplerWords = 102;  // vector of u32 quads: each sampler's two descriptor words
inline constexpr unsigned kMeshObjectNeeds = 103;       // u8 bits: mesh needs threadgroup counts (0), grid position (1)
inline constexpr unsigned kScratchBlockCount = 107;         // u32: fragment scratch blocks (128 bytes each)
inline constexpr unsigned kFragmentRasterFlags = 108;       // u8 bits: the fragment's two raster flags (0, 1)
// ---- command flag bytes: u32, bytes 0-2 the stage's first, second and third command flag byte, which
// binding the stage ORs into the render command (project choice of position, after the fields above)
inline constexpr unsigned kCommandFlagBytes = 109;
// ---- end of command flag bytes
}  // namespace StageProgramField

// Bits of the fragment property byte.
namespace FragmentProperty {
inline constexpr uint8_t kR0 = 1u << 0, kR1 = 1u << 1, kR2 = 1u << 2, kR3 = 1u << 3;
inline constexpr uint8_t kSpecializableFirst = 1u << 4, kSpecializableSecond = 1u << 5;
inline constexpr uint8_t kIcbP1 = 1u << 6, kIcbP2 = 1u << 7;
}  // namespace FragmentProperty

// A 128-bit mask of buffer bind points (bit n: bind point n).
struct BufferMask128 {
    std::array<uint64_t, 2> words{};
    bool test(unsigned n) const { return n < 128 && ((words[n / 64] >> (n % 64)) & 1); }
    void set(unsigned n) { if (n < 128) words[n / 64] |= uint64_t{1} << (n % 64); }
    bool any() const { return words[0] || words[1]; }
    // The highest set bit; nothing when empty.
    int highest() const;
};

struct ConstantSamplerRecord {
    uint64_t identifier = 0;
    std::array<uint64_t, 2> descriptor{};  // the sampler's 16-byte descriptor
};

struct StageVariantProperties {
    uint32_t baseSpillBytes = 0;
    uint32_t perCallSpillBytes = 0;
    uint32_t baseIprBytes = 0;
    uint32_t perCallIprBytes = 0;
    uint32_t privateMemorySize = 0;
    uint32_t extraDataSize = 0;
    bool hasSideEffects = false;
    bool usesDPG = false;
    uint32_t rayIfbPayloadVariants = 0;
    BufferMask128 usedBuffers;
    BufferMask128 notPromotedBuffers;
    BufferMask128 forcedPromotionBuffers;
    uint32_t outputFlags = 0;
    uint32_t maxVertices = 0;
    uint32_t maxPrimitives = 0;
    std::array<uint32_t, 3> maxMeshGrid{};
    uint8_t fragmentProperties = 0;
    uint32_t reflectionValue = 0;
    uint8_t meshObjectNeeds = 0;
    uint32_t scratchBlockCount = 0;
    uint8_t fragmentRasterFlags = 0;
    // ---- command flag bytes: the first, second and third command flag byte of the stage (a vertex stage
    // uses two, a fragment stage three, a tile stage its second).
    std::array<uint8_t, 3> commandFlagBytes{};
    // ---- end of command flag bytes
    // A mesh variant wrapped by a post-tessellation vertex shell, with the shell's tessellation mode value.
    bool postTessellation = false;
    int32_t tessellationMode = 0;
    std::vector<ConstantSamplerRecord> constantSamplers;
    Ref<KLNData> debugInstrumentationData;

    bool fragment(uint8_t bit) const { return (fragmentProperties & bit) != 0; }
    // Bind points promoted to the shader's own registers: used minus not-promoted, plus forced.
    BufferMask128 promotedBuffers() const;
};

// The properties of a reply's module program table (spill base from `spillBytes`, the stage's own figure).
StageVariantProperties readStageVariantProperties(const TKCMetadataTable& table, uint32_t spillBytes);

}  // namespace Tarn
