// What binding a render pipeline writes besides the render context's members: the raster-word masks
// of the binding, the fragment driver-table values it stores, the stateless metadata record and the
// fragment-side spill merge (shared by the fragment and the tile dispatch configuration).
#pragma once

#include <cstdint>

#include "platform/system/record_fields.h"
#include "render/render_draw_dirty_bits.h"
#include "submission/tarna_spill_info_gen4.h"

namespace Tarn {

class VertexProgramVariant;
class FragmentProgramVariant;
class RenderPipeline;
struct StageProgramEmission;

// The load-shader header's sizes a stage program's emission patches, from the pipeline's linked stage
// `stage` (a RenderPipeline::Stage): its register count, its module data and spill bytes, its interface
// bytes. Nothing without that stage's runtime state.
void takeLinkedHeaderValues(StageProgramEmission& emission, const RenderPipeline& pipeline, uint32_t stage);

// The draw dirty bits a bound variant's stage sets (0 for none): binding the variant ORs them in, and so
// does a restart of the pass.
uint64_t stageDirtyMask(const VertexProgramVariant* variant);
uint64_t stageDirtyMask(const FragmentProgramVariant* variant);

// Raster (ISP) words of a pipeline without fragment program: word 1 keeps these bits and gains the
// no-fragment bit, word 4 loses its low 17 bits, the face words gain the depth-output qualifier 3.
inline constexpr uint32_t kNoFragmentControlKeptBits = 0x199fffff;
inline constexpr uint32_t kNoFragmentControlBits = 0x00200000;
inline constexpr uint32_t kNoFragmentFifthKeptBits = 0xfffe0000;
inline constexpr uint32_t kNoFragmentFaceBits = 0x00c00000;
// Face-word bits the context keeps (depth write, depth compare, object type) when it merges a
// pipeline's face words; the rest come from the pipeline.
inline constexpr uint32_t kContextFaceBits = 0xf7200000;
inline constexpr uint32_t kPipelineFaceBits = 0x08dfffff;
// The fragment variant's raster bits (16, 21-23) that go to the vertex output block's word 1; a
// pipeline without fragment program clears them there.
inline constexpr uint32_t kFragmentVertexOutputBits = 0x00e10000;

// Draw dirty word changes of the binding.
inline constexpr uint64_t kBindingNoFragmentDirtyKeep = 0xffffe07ffffffff9ull;
inline constexpr uint64_t kBindingNoFragmentDirtySet = 0x100000000004ull;
inline constexpr uint64_t kBindingTileDirtyKeep = 0xffffe07fffff01f8ull;
inline constexpr uint64_t kBindingMeshClearsVertexBits = 0xfe01ull;     // bits 0, 9-15
inline constexpr uint64_t kBindingVertexDirtyClear = 0xfe44ull;         // bits 2, 6, 9-15
inline constexpr uint64_t kBindingVertexDirtySet = 0x5ull;              // bits 0, 2
inline constexpr uint64_t kBindingFragmentDirtyClear = 0xf9000000004ull; // bits 2, 36, 39-43
inline constexpr uint64_t kBindingFragmentDirtySet = 0x100000000006ull;  // bits 1, 2, 44
// Vertex driver-argument flag of a tessellated vertex program; fragment driver constant 1 (the
// sample coverage and mask).
inline constexpr uint64_t kVertexFlagTessellation = uint64_t{1} << 5;
inline constexpr uint64_t kFragmentFlagSampleCoverage = uint64_t{1} << 1;
// The dirty record's flag word: the default vertex amplification is still pending (set for a new
// context, cleared by an amplification count).
inline constexpr uint64_t kSecondDirtyDefaultAmplification = uint64_t{1} << 2;

// Driver buffer slots the binding fills or clears: the runtime states' two linked program buffers and
// the SCS per-shader config table.
inline constexpr uint32_t kSlotRuntimeBufferA = 59, kSlotRuntimeBufferB = 60, kSlotScsConfigTable = 65;
// Usage of every pipeline allocation in the kick's list.
inline constexpr uint32_t kPipelineResourceUsage = 0x80;

// Project choice: the fragment driver values the binding keeps sit in the fragment driver table after
// the raster values (FragmentRasterValuesLayout, 28 bytes), counted from the same first byte: the
// sample coverage and mask, then the driver word and the 16 bytes the stateless metadata record copies.
struct FragmentBindingValuesLayout {
    static constexpr size_t kSize = 64;
#define TARN_FRAGMENT_BINDING_VALUES_FIELDS(F) \
    F(sampleCoverage, 28, 0, 32)               \
    F(sampleMask, 32, 0, 32)                   \
    F(statelessDriverWord, 40, 0, 64)          \
    F(statelessDriverBytesLow, 48, 0, 64)      \
    F(statelessDriverBytesHigh, 56, 0, 64)
    SYS_RECORD_FIELDS(TARN_FRAGMENT_BINDING_VALUES_FIELDS)
#undef TARN_FRAGMENT_BINDING_VALUES_FIELDS
};

// The stateless metadata record: eight 16-bit colour-attachment format codes, the blend colour, three
// zero words, a driver word and 16 driver bytes.
struct StatelessMetadataLayout {
    static constexpr size_t kSize = 80;
#define TARN_STATELESS_METADATA_FIELDS(F) \
    F(format0, 0, 0, 16)                  \
    F(format1, 2, 0, 16)                  \
    F(format2, 4, 0, 16)                  \
    F(format3, 6, 0, 16)                  \
    F(format4, 8, 0, 16)                  \
    F(format5, 10, 0, 16)                 \
    F(format6, 12, 0, 16)                 \
    F(format7, 14, 0, 16)                 \
    F(blendRed, 16, 0, 32)                \
    F(blendGreen, 20, 0, 32)              \
    F(blendBlue, 24, 0, 32)               \
    F(blendAlpha, 28, 0, 32)              \
    F(zero0, 32, 0, 64)                   \
    F(zero1, 40, 0, 64)                   \
    F(zero2, 48, 0, 64)                   \
    F(driverWord, 56, 0, 64)              \
    F(driverBytesLow, 64, 0, 64)          \
    F(driverBytesHigh, 72, 0, 64)
    SYS_RECORD_FIELDS(TARN_STATELESS_METADATA_FIELDS)
#undef TARN_STATELESS_METADATA_FIELDS
    // fields[0] to fields[7] are the eight format codes.
};

// The constants of a fragment-side spill merge: W the per-core multiplier, K, N, M, P the
// configuration's four constants.
struct FragmentSpillConstants {
    int32_t W = 1, K = 0, N = 0, M = 0, P = 0;
    static FragmentSpillConstants of(const SpillInfoGen4& spill, uint32_t dieCount);
};

// Merges a pipeline's six fragment spill parameters `f` with the pass's base (a, b, c, d0, d1, e)
// into the eight values of `config` (its values 0-6 and 8, as the pass's own programs place them);
// true when a value rose. All arithmetic is 32-bit.
bool mergeFragmentSpillParams(SpillInfoGen4::SpillConfig& config, const uint32_t (&f)[6], const uint32_t (&base)[6],
                              const FragmentSpillConstants& k);
// Raises the eight values of `config` (values 0-6 and 8) to the pipeline's vertex spill parameters
// (signed maxima); true when a value rose.
bool mergeVertexSpillParams(SpillInfoGen4::SpillConfig& config, const uint32_t (&v)[8]);

}  // namespace Tarn
