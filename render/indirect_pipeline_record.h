// The 440-byte record an indirect-capable render pipeline publishes in the indirect-command-buffer code heap:
// what the GPU needs to switch to the pipeline while it runs an indirect command buffer (branches into the
// stages' indirect state-load programs, the fragment load-shader instruction, the raster words, the stage
// words, the linked-buffer and SCS config-table addresses). The record's GPU address plus 2^36 is the
// pipeline's `gpuUniqueIdentifier`.
//
// Two layouts share the record: the geometry path (a pipeline with a mesh variant) and the vertex path. The
// fragment fields are written only when the fragment stage is used (a fragment variant and rasterization
// enabled). The record is cleared before it is filled, so fields a path does not write read 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "isa/esl_load_shader.h"
#include "memory/tarn_heap.h"
#include "platform/system/record_fields.h"
#include "submission/tarna_spill_info_gen4.h"

namespace Tarn {

class RenderPipeline;

struct IndirectPipelineRecordLayout {
    static constexpr size_t kSize = 440;
    // The whole word that opens the geometry words (also the first of the mesh program words an indirect
    // render command writes for a pipeline of its own).
    static constexpr uint32_t kGeometryMarker = 0x40000D0Cu;
    // Emitted instructions (not fields): 10-byte branches and the fragment load-shader instruction.
    static constexpr uint32_t kVertexBranchOffset = 0;
    static constexpr uint32_t kObjectBranchOffset = 10;
    static constexpr uint32_t kMeshBranchOffset = 20;
    static constexpr uint32_t kFragmentBranchOffset = 30;
    static constexpr uint32_t kFragmentLoadShaderOffset = 40;
    static constexpr uint32_t kFragmentLoadShaderBytes = 28;

#define TARN_INDIRECT_PIPELINE_RECORD_FIELDS(F) \
    F(rasterControl, 68, 0, 32)                 \
    F(rasterWord1Out, 72, 0, 32)                \
    F(rasterWord2Out, 76, 0, 32)                \
    F(rasterWord3Out, 80, 0, 32)                \
    F(rasterWord6, 84, 0, 32)                   \
    F(stageLowWord, 88, 0, 32)                  \
    F(stageFirstValue, 92, 0, 64)               \
    F(meshLoadWord, 100, 0, 32)                 \
    F(rasterWord7, 104, 0, 32)                  \
    F(rasterWord4, 108, 0, 32)                  \
    F(stageHighWord, 112, 0, 32)                \
    F(stageSecondValue, 116, 0, 64)             \
    F(rasterCopy0, 124, 0, 32)                  \
    F(rasterCopy1, 128, 0, 32)                  \
    F(rasterCopy2, 132, 0, 32)                  \
    F(rasterCopy3, 136, 0, 32)                  \
    F(rasterCopy4, 140, 0, 32)                  \
    F(vertexBlockWord0, 144, 0, 32)             \
    F(vertexBlockWord1, 148, 0, 32)             \
    F(vertexBlockWord2, 152, 0, 32)             \
    F(vertexBlockReserved, 156, 0, 32)          \
    F(vertexBlockValue, 160, 0, 64)             \
    F(geometryMarker, 168, 0, 32)               \
    F(meshWord0, 172, 0, 32)                    \
    F(meshWord1Low, 176, 0, 32)                 \
    F(meshObjectWord, 180, 0, 32)               \
    F(objectValue0High, 184, 0, 32)             \
    F(objectValue1Low, 188, 0, 32)              \
    F(meshWord2Low, 192, 0, 32)                 \
    F(meshWord2High, 196, 0, 32)                \
    F(objectValue1High, 200, 0, 32)             \
    F(meshWord3, 204, 0, 32)                    \
    F(geometryReserved, 208, 0, 32)             \
    F(meshWord4, 212, 0, 64)                    \
    F(fragmentWord0, 220, 0, 32)                \
    F(fragmentWord1Low, 224, 0, 32)             \
    F(fragmentWord1High, 228, 0, 32)            \
    F(fragmentWord2, 232, 0, 32)                \
    F(fragmentWord3, 236, 0, 32)                \
    F(fragmentReserved, 240, 0, 32)             \
    F(fragmentWord4, 244, 0, 32)                \
    F(tessellationControlBit, 248, 0, 1)        \
    F(tessellationControlStep, 248, 1, 2)       \
    F(tessellationControlFormat, 248, 3, 1)     \
    F(tessellationMarker, 256, 0, 32)           \
    F(tessellationStep, 262, 1, 2)              \
    F(tessellationFormat, 262, 3, 1)            \
    F(tessellationBit, 262, 4, 1)               \
    F(tessellationEnable, 262, 5, 1)            \
    F(tessellationMaxFactor, 262, 7, 6)         \
    F(tessellationWinding, 263, 5, 1)           \
    F(tessellationPartition, 263, 6, 2)         \
    F(tessellationTail, 264, 0, 32)             \
    F(flagRasterization, 268, 0, 1)             \
    F(flagTessellation, 268, 1, 1)              \
    F(flagFragment, 268, 2, 1)                  \
    F(flagGeometry, 268, 3, 1)                  \
    F(flagLateBound, 268, 4, 1)                 \
    F(flagLateBindingByte, 268, 5, 1)           \
    F(flagMultisample, 268, 6, 1)               \
    F(flagLateBindingMode, 268, 7, 1)           \
    F(meshKindA, 269, 0, 8)                     \
    F(meshKindB, 270, 0, 8)                     \
    F(objectFlagByte, 271, 0, 8)                \
    F(fragmentFirstBuffer, 280, 0, 64)          \
    F(vertexFirstBuffer, 288, 0, 64)            \
    F(objectFirstBuffer, 296, 0, 64)            \
    F(meshFirstBuffer, 304, 0, 64)              \
    F(fragmentSecondBuffer, 312, 0, 64)         \
    F(vertexSecondBuffer, 320, 0, 64)           \
    F(objectSecondBuffer, 328, 0, 64)           \
    F(meshSecondBuffer, 336, 0, 64)             \
    F(vertexScsTable, 352, 0, 64)               \
    F(fragmentScsTable, 360, 0, 64)             \
    F(objectScsTable, 368, 0, 64)               \
    F(meshScsTable, 376, 0, 64)                 \
    F(meshSizeBytes, 384, 0, 32)                \
    F(objectSizeBytes, 388, 0, 32)              \
    F(channelMask0, 400, 0, 64)                 \
    F(channelMask1, 408, 0, 64)                 \
    F(geometryTail, 416, 0, 32)
    SYS_RECORD_FIELDS(TARN_INDIRECT_PIPELINE_RECORD_FIELDS)
#undef TARN_INDIRECT_PIPELINE_RECORD_FIELDS
};
using IndirectPipelineRecord = SysRecord<IndirectPipelineRecordLayout>;

// Fields written over others after them: the tessellation byte ORed over bits 16-23 of the word at 260, and
// the object payload size (in KiB, rounded up) over bits 0-6 of the word at 200.
struct IndirectPipelineRecordOverlays {
    static constexpr size_t kSize = IndirectPipelineRecordLayout::kSize;
#define TARN_INDIRECT_PIPELINE_RECORD_OVERLAY_FIELDS(F) \
    F(tessellationByteLane, 262, 0, 8)                  \
    F(objectPayloadKiB, 200, 0, 7)
    SYS_RECORD_FIELDS(TARN_INDIRECT_PIPELINE_RECORD_OVERLAY_FIELDS)
#undef TARN_INDIRECT_PIPELINE_RECORD_OVERLAY_FIELDS
};
static_assert(sysRecordFieldsValid(IndirectPipelineRecordOverlays::fields, IndirectPipelineRecordOverlays::kSize));

// Fields the record writes into the geometry stage words it copies (bits of one 32-bit word): the flag
// of mesh word 1's low half that is set when rasterization is disabled, and the two parts of the word
// mesh and object share (bits 16-27 of mesh word 1's high half, bits 0-11 of object value 0's low half).
struct IndirectPipelineGeometryWordFields {
    static constexpr size_t kSize = 4;
    static constexpr SysRecordField rasterizationDisabled = {"rasterizationDisabled", 0, 5, 1};
    static constexpr SysRecordField meshPart = {"meshPart", 2, 0, 12};
    static constexpr SysRecordField objectPart = {"objectPart", 0, 0, 12};
};

// Everything the record is made of, gathered from a pipeline and its variants.
struct IndirectPipelineRecordInputs {
    struct RasterBlock {
        std::array<uint32_t, 3> words{};
        uint64_t value = 0;
    };
    // The stage that feeds the common words: the vertex variant (vertex path) or the mesh variant.
    struct StageWords {
        uint64_t programAddress = 0;  // indirect state-load program, as the GPU sees it
        uint32_t rasterOrWord = 0;
        uint64_t stageValue = 0;
        uint64_t firstValue = 0;
        uint64_t secondValue = 0;
    };

    std::array<uint32_t, 8> rasterWords{};  // rasterization is enabled when bit 17 of word 7 is clear
    bool geometryPath = false;

    StageWords vertex;
    std::array<RasterBlock, 2> vertexRasterBlocks{};  // rasterization disabled, enabled
    bool tessellation = false;                          // the vertex variant carries the tessellation marker
    uint32_t tessellationBit = 0;
    uint8_t tessellationByte = 0;
    uint32_t tessellationFactorStepFunction = 0;
    uint32_t tessellationFactorFormat = 0;
    uint32_t tessellationPartitionMode = 0;
    uint32_t tessellationWindingCounterClockwise = 0;
    int32_t maxTessellationFactor = 0;

    StageWords mesh;
    uint32_t meshOutputKind = 0;
    uint32_t meshLoadWord = 0;
    uint32_t m0 = 0;
    uint64_t m1 = 0;
    uint64_t m2 = 0;
    uint32_t m3 = 0;
    uint64_t m4 = 0;
    uint32_t meshSizeWord = 0;
    uint32_t objectPayloadLength = 0;

    uint64_t objectProgramAddress = 0;
    uint64_t o0 = 0;
    uint64_t o1 = 0;
    uint32_t objectSizeWord = 0;
    uint8_t objectFlagByte = 0;

    bool hasFragmentVariant = false;
    uint64_t fragmentProgramAddress = 0;
    ESLInstructionEncoderGen3::LoadShader fragmentLoadShader = ESLInstructionEncoderGen3::LoadShader::templateRecord();
    uint32_t f0 = 0;
    uint64_t f1 = 0;
    uint32_t f2 = 0;
    uint32_t f3 = 0;
    uint32_t f4 = 0;
    uint32_t fragmentRasterFeatureWord = 0;
    uint8_t lateBindingByte = 0;
    uint32_t lateBindingMode = 0;
    uint64_t varyingWord = 0;

    bool lateBoundRenderTargets = false;
    std::array<uint32_t, 2> statelessChannelMasks{};
    uint32_t rasterSampleCount = 1;

    // Per runtime state, in the order fragment, vertex, object, mesh: its first and second linked buffer.
    std::array<uint64_t, 4> firstLinkedBuffers{};
    std::array<uint64_t, 4> secondLinkedBuffers{};
    // SCS config tables by stage index (vertex 0, fragment 1, tile 2, object 3, mesh 4) and the mask of
    // stages that have one.
    uint32_t scsStageMask = 0;
    std::array<uint64_t, 5> scsTables{};

    bool rasterizationEnabled() const;
    bool fragmentStageUsed() const { return hasFragmentVariant && rasterizationEnabled(); }
};

// Fills `record` (cleared first). False when an instruction cannot hold its operands (a branch target or
// the load-shader record out of range); the record is then all zero.
bool encodeIndirectPipelineRecord(const IndirectPipelineRecordInputs& inputs, IndirectPipelineRecord& record);

// The inputs of a pipeline: what its members and bound variants hold (the stage words from the variants'
// records for their indirect state-load programs). Values no variant carries read 0 (see the comments in
// the implementation).
IndirectPipelineRecordInputs indirectPipelineRecordInputs(const RenderPipeline& pipeline);

// What a pipeline's `gpuUniqueIdentifier` adds to its record's GPU address.
inline constexpr uint64_t kIndirectRecordIdentifierOffset = kShaderCoreAddressBias;
// The device's sticky indirect-command-buffer feature flags a linked stage raises: its stage's flag when
// its runtime state uses dynamic program groups, the shared flag when it has payload variants.
inline constexpr unsigned kFragmentFeatureFlag = 5;
inline constexpr unsigned kVertexFeatureFlag = 6;
inline constexpr unsigned kGeometryFeatureFlag = 7;
inline constexpr unsigned kSharedFeatureFlag = 8;

// The fragment merge into the device's indirect fragment spill configuration: the kind becomes 2, words
// 0 and 1 rise to `f` 4 and 5, words 5 and 6 to the two sizes the configuration's constants give, word 8
// to `f` 0 (signed maxima).
void raiseIndirectFragmentSpillConfig(SpillInfoGen4& config, const std::array<uint32_t, 6>& fragmentSpillParams);

// The vertex-path merge into the device's indirect vertex spill configuration: the kind becomes 1, words 0-6
// rise to `vertexSpillParams` 0-6 and word 8 to `vertexSpillParams` 7 (signed maxima; word 7 is kept).
// True when a word grew.
bool raiseIndirectVertexSpillConfig(SpillInfoGen4::SpillConfig& config, uint32_t& kind,
                                    const std::array<uint32_t, 8>& vertexSpillParams);

}  // namespace Tarn
