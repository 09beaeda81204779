// The GPU-visible records of indirect command buffers executed in a render pass: the control-stream
// link and call words, the execution record the patch-up program reads, the range record the
// range-execution program reads, the state blocks of the driver program draws, the state block of the
// states the commands set themselves, and the pass-stream words written ahead of each call. Plain
// functions of their inputs: no state, no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "isa/esl_load_shader.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"

namespace Tarn {

// ---- control-stream words -------------------------------------------------------------------------------

// A call into memory outside the stream: a stream link with bit 28 set; it returns after the callee's
// end word.
#define TARN_ICB_VDM_CALL_FIELDS(F) \
    F(addressHigh, 0, 0, 8)         \
    F(call, 3, 4, 1)                \
    F(kind, 3, 5, 3)                \
    F(addressLow, 4, 0, 32)
struct IcbVdmCallLayout {
    static constexpr size_t kSize = 8;
    static constexpr uint64_t kKind = 4;
    SYS_RECORD_FIELDS(TARN_ICB_VDM_CALL_FIELDS)
};

// The placeholder word a batch's first execution reserves (a link to address 0 until the batch closes).
inline constexpr uint64_t kIcbPlaceholderWord = 0x80000000ull;
// The barrier words that end the patch-up stream (pool 1) and the range stream (pool 2).
inline constexpr uint32_t kIcbPatchUpStreamBarrier = 0x21000960u;
inline constexpr uint32_t kIcbRangeStreamBarrier = 0x21000160u;
// The offset the direct call carries in its target's bits 32-39 (the patch-up program's window).
inline constexpr uint64_t kIcbDirectCallBias = uint64_t{1} << 36;
// The word an indirect range's call slot starts with (the end of a stream), until the range-execution
// program rewrites the slot.
inline constexpr uint32_t kIcbCallSlotInitialWord = 0x28000000u;

uint64_t icbLinkWord(uint64_t target);
// The call of a direct range, to the first command's words at `target`.
uint64_t icbDirectCallWord(uint64_t target);
// The call of an indirect range, to its call slot at `target`.
uint64_t icbIndirectCallWord(uint64_t target);

// ---- records the driver programs read -------------------------------------------------------------------

// The execution record, 736 bytes in pool 3 (8-aligned), one per execution: user buffer 1 of the patch-up
// program. Bytes not listed are not written.
#define TARN_ICB_EXECUTION_RECORD_FIELDS(F)                                                   \
    F(rangeKind, 0, 0, 32)                                                                    \
    F(rangeValue, 8, 0, 64)                                                                   \
    F(inheritBuffers, 40, 0, 8)                                                               \
    F(word44, 44, 0, 32)                                                                      \
    F(word48, 48, 0, 64)                                                                      \
    F(word56, 56, 0, 32)                                                                      \
    F(word64, 64, 0, 64)                                                                      \
    F(pipelineStateMode, 72, 0, 8) /* 2 - inheritPipelineState */                             \
    F(vertexState0, 76, 0, 32)                                                                \
    F(vertexState1, 80, 0, 32)                                                                \
    F(vertexState2, 84, 0, 32)                                                                \
    F(vertexState3, 88, 0, 32)                                                                \
    F(vertexState4, 92, 0, 32)                                                                \
    F(vertexState5, 96, 0, 32)                                                                \
    F(fragmentState0, 100, 0, 32)                                                             \
    F(fragmentState1VaryingHigh, 104, 0, 16) /* varying table address bits 32-47 */          \
    F(fragmentState1High, 106, 0, 16)                                                         \
    F(fragmentState2Low, 108, 0, 2)                                                           \
    F(fragmentState2VaryingLow, 108, 2, 30) /* varying table address bits 2-31 */            \
    F(fragmentState3, 112, 0, 32)                                                             \
    F(fragmentState4, 116, 0, 32)                                                             \
    F(fragmentState5, 120, 0, 32)                                                             \
    F(fragmentState6, 124, 0, 32)                                                             \
    F(rasterState0, 128, 0, 32)                                                               \
    F(rasterState1, 132, 0, 32)                                                               \
    F(rasterState2, 136, 0, 32)                                                               \
    F(rasterState3, 140, 0, 32)                                                               \
    F(rasterState4, 144, 0, 32)                                                               \
    F(meshStateWord, 252, 0, 32)                                                              \
    F(meshStateWord64, 256, 0, 64)                                                            \
    F(meshSize, 264, 0, 32)                                                                   \
    F(meshTopologyA, 268, 0, 8)                                                               \
    F(meshTopologyB, 269, 0, 8)                                                               \
    F(objectVariantFlag, 270, 0, 8)                                                           \
    F(objectSize, 272, 0, 32)                                                                 \
    F(colorAttachment0, 276, 0, 8)                                                            \
    F(colorAttachment1, 277, 0, 8)                                                            \
    F(colorAttachment2, 278, 0, 8)                                                            \
    F(colorAttachment3, 279, 0, 8)                                                            \
    F(colorAttachment4, 280, 0, 8)                                                            \
    F(colorAttachment5, 281, 0, 8)                                                            \
    F(colorAttachment6, 282, 0, 8)                                                            \
    F(colorAttachment7, 283, 0, 8)                                                            \
    F(blendRed, 328, 0, 32)                                                                   \
    F(blendGreen, 332, 0, 32)                                                                 \
    F(blendBlue, 336, 0, 32)                                                                  \
    F(blendAlpha, 340, 0, 32)                                                                 \
    F(copiedRecordCount, 728, 0, 32)
struct IndirectRenderExecutionRecordLayout {
    static constexpr size_t kSize = 736;
    static constexpr size_t kAlignment = 8;
    static constexpr uint32_t kWord56 = 28;
    // Byte regions copied whole: the framebuffer's 40 bytes, 16 viewport or scissor records of 16 bytes,
    // 16 depth-range records of 8 bytes.
    static constexpr size_t kFramebufferStateAt = 288, kFramebufferStateBytes = 40;
    static constexpr size_t kRectsAt = 344, kRectBytes = 16;
    static constexpr size_t kDepthRangesAt = 600, kDepthRangeBytes = 8;
    static constexpr size_t kMaxRects = 16;
    // Instructions placed whole with an inherited pipeline state: the fragment variant's load-shader
    // header (room up to the first branch), a branch to the vertex code, a branch to the fragment code.
    static constexpr size_t kLoadShaderAt = 176, kLoadShaderRoom = 32;
    static constexpr size_t kVertexBranchAt = 208, kFragmentBranchAt = 218, kBranchBytes = 10;
    SYS_RECORD_FIELDS(TARN_ICB_EXECUTION_RECORD_FIELDS)
};

// The range record, 32 bytes in pool 17, one per indirect-range execution; a batch's records are
// contiguous and user buffer 0 of the range-execution program points at the first.
#define TARN_ICB_RANGE_RECORD_FIELDS(F)   \
    F(indirectCommandBufferAddress, 0, 0, 64) \
    F(rangeAddress, 8, 0, 64)             \
    F(patchUpArgumentsAddress, 16, 0, 64) \
    F(callSlotAddress, 24, 0, 64) /* the slot's address plus 2^36 */
struct IndirectRangeRecordLayout {
    static constexpr size_t kSize = 32;
    SYS_RECORD_FIELDS(TARN_ICB_RANGE_RECORD_FIELDS)
};

// The bits of the not-inherited state mask: the commands set these states themselves.
enum IcbNotInheritedBit : uint32_t {
    kIcbDepthStencilState = 0,
    kIcbDepthBias = 1,
    kIcbDepthTestBounds = 2,
    kIcbDepthClipMode = 3,
    kIcbCullMode = 4,
    kIcbStencilReference = 5,
    kIcbFrontFacingWinding = 6,
    kIcbTriangleFillMode = 7,
    kIcbBlendColor = 8,
    kIcbScissorRects = 9,
    kIcbViewports = 10,
};

// What the execution record takes from the encoder and the bound pipeline.
struct IcbExecutionRecordInputs {
    uint32_t rangeKind = 1;  // 1 direct, 0 indirect
    uint64_t rangeValue = 0;
    bool inheritBuffers = false;
    bool inheritPipelineState = false;
    // Present only when the pipeline state is inherited and the bound pipeline has the stage: the vertex
    // variant's state words W0-W5, the fragment variant's F0-F6 with the varying table's GPU address.
    std::optional<std::array<uint32_t, 6>> vertexState;
    std::optional<std::array<uint32_t, 7>> fragmentState;
    uint64_t varyingTable = 0;
    // The encoder's raster state words 0-4 (written when the pipeline state is inherited and a pipeline
    // is bound).
    std::optional<std::array<uint32_t, 5>> rasterState;
    // With the pipeline state inherited: the fragment variant's prepared load-shader header in the form
    // its program carries (none without a fragment stage), and the code addresses of the vertex and
    // fragment variants that the record's branches take.
    const ESLInstructionEncoderGen3::LoadShader* fragmentLoadShader = nullptr;
    LoadShaderEmitType fragmentLoadShaderForm = LoadShaderEmitLong;
    std::optional<uint64_t> vertexCode, fragmentCode;
    std::array<uint8_t, 8> colorAttachmentMap{0, 1, 2, 3, 4, 5, 6, 7};
    std::array<uint8_t, 40> framebufferState{};
    std::array<float, 4> blendColor{};
    uint32_t notInheritedMask = 0;
    // The encoder's viewports (16 bytes each) with their depth ranges (8 bytes each), and its scissor
    // rects (16 bytes each); at most 16 of each are copied.
    std::span<const uint8_t> viewports, depthRanges, scissors;
    uint32_t viewportCount = 0, scissorCount = 0;
};
// Fills the record's listed bytes; the rest of `record` is left as it was.
void encodeIcbExecutionRecord(const IcbExecutionRecordInputs& in, std::span<uint8_t, IndirectRenderExecutionRecordLayout::kSize> record);

// The output topology codes a and b of the execution record's mesh words.
uint8_t icbMeshTopologyCodeA(uint32_t outputTopology);
uint8_t icbMeshTopologyCodeB(uint32_t outputTopology);

// ---- state blocks ---------------------------------------------------------------------------------------

// The block of the states the commands set themselves: six words 1, d0, d1, d2, d3, 0x0001FFFF. Each
// set mask bit switches on the fields that the state's words own.
#define TARN_ICB_DYNAMIC_STATE_BLOCK_FIELDS(F)                  \
    F(head, 0, 0, 32)                                           \
    F(d0DepthBias, 4, 1, 1)                                     \
    F(d0Scissor, 4, 3, 1)                                       \
    F(d0DepthBounds, 4, 5, 1)                                   \
    F(d1Scissor, 10, 0, 1)                                      \
    F(d1DepthBias, 10, 1, 1)                                    \
    F(d1DepthStencil, 10, 2, 2)                                 \
    F(d1DepthBounds, 11, 0, 1)                                  \
    F(d2StencilReference, 12, 0, 8)                             \
    F(d2FillMode, 14, 2, 2)                                     \
    F(d2DepthStencilLow, 14, 5, 1)                              \
    F(d2DepthStencilHigh, 15, 0, 3)                             \
    F(d3CullMode, 16, 0, 2)                                     \
    F(d3ClipMode, 17, 2, 2)                                     \
    F(d3Winding, 18, 0, 1)                                      \
    F(tail, 20, 0, 32)
struct IcbDynamicStateBlockLayout {
    static constexpr size_t kSize = 24;
    static constexpr uint32_t kHead = 1, kTail = 0x0001FFFFu;
    // The words' fixed bits, which no field covers.
    static constexpr uint32_t kD0Base = 0x000007D4u, kD1Base = 0xE2E00000u, kD2Base = 0xF0C00000u, kD3Base = 0x00023020u;
    SYS_RECORD_FIELDS(TARN_ICB_DYNAMIC_STATE_BLOCK_FIELDS)
};
// The block for a not-inherited mask (its low 32 bits); none when every state is inherited (0).
std::optional<std::array<uint32_t, 6>> icbDynamicStateBlock(uint64_t notInheritedMask);

// The five state blocks of a driver program draw, in order; block 3's words 1 and 4 come from the
// program's output-state word.
inline constexpr uint32_t kIcbDriverDrawBlock1[5] = {kDockyardPPPPipelineIspHeader, 0x00200200, 0x17E00000, 0x17E00000, 0};
inline constexpr uint32_t kIcbDriverDrawBlock2[7] = {kDockyardPPPIspFaceStencilHeader, 0x00040200, 0x07E00F00, 0x07E00F00,
                                                     kDockyardPPPDefaultFaceStencil, kDockyardPPPDefaultFaceStencil, 0};
inline constexpr uint32_t kIcbDriverDrawBlock3Head = kDockyardPPPPrimitiveStateHeader,
                         kIcbDriverDrawOutputMask = kDockyardPPPPrimitiveStateProgramBits;
inline constexpr uint32_t kIcbDriverDrawBlock4[3] = {kDockyardPPPRasterTailHeader, 0, 0x00020080};
inline constexpr uint32_t kIcbDriverDrawBlock5[2] = {kDockyardPPPControlHeader, 0x00000480};
std::array<uint32_t, 5> icbDriverDrawBlock3(uint64_t outputStateWord);
// The two words that follow the blocks in the driver program's stream.
inline constexpr uint32_t kIcbDriverDrawTail[2] = {0x40000001u, 0x0000FFFFu};
// The point draw of a driver program and the indirect form of the patch-up draw.
inline constexpr uint32_t kIcbPointDrawControl = 0x61C40000u, kIcbIndirectPointDrawControl = 0x64040000u;

// ---- pass-stream words ahead of a call ------------------------------------------------------------------

// A 64-byte-aligned program address as two words: bits 38-47 in bits 22-31 of the first, bits 6-37 as
// the second.
#define TARN_ICB_PROGRAM_ADDRESS_FIELDS(F) \
    F(low22, 0, 0, 22)                     \
    F(addressHigh, 2, 6, 10)               \
    F(addressLow, 4, 0, 32)
struct IcbProgramAddressLayout {
    static constexpr size_t kSize = 8;
    SYS_RECORD_FIELDS(TARN_ICB_PROGRAM_ADDRESS_FIELDS)
};
// The two words of `address` with `low22` in bits 0-21 of the first.
std::array<uint32_t, 2> icbProgramAddressWords(uint64_t address, uint32_t low22 = 0);

// The code address an ABI state-load program continues into. Vertex, object and mesh: the inherited
// variant's, else 0xFFFFFFFF. Fragment: 0xFFFFFFFF when the state is not inherited, 0xFFFFFFFE when it
// is but the pipeline has no fragment variant.
inline constexpr uint64_t kIcbNoContinuation = 0xFFFFFFFFu, kIcbNoFragmentVariant = 0xFFFFFFFEu;
uint64_t icbStageContinuation(std::optional<uint64_t> inheritedCode);
uint64_t icbFragmentContinuation(bool inheritPipelineState, std::optional<uint64_t> fragmentCode);

// The amplification word of the pass stream: (n - 1) AND 7.
inline constexpr uint32_t icbAmplificationCode(uint32_t amplificationCount) { return (amplificationCount - 1) & 7u; }

// The words of a state not inherited, in stream order (pool 0): the amplification word, the vertex ABI
// program (with draw commands), the object and mesh ABI programs (with mesh commands). The fragment
// blocks go through pool 30 (`icbFragmentProgramBlock`, `icbAmplificationBlock`).
struct IcbNotInheritedStreamWords {
    std::array<uint32_t, 10> words{};
    uint32_t count = 0;
};
IcbNotInheritedStreamWords icbNotInheritedStreamWords(uint32_t amplificationCount, std::optional<uint64_t> vertexProgram,
                                                      std::optional<std::pair<uint64_t, uint64_t>> objectMeshPrograms);
std::array<uint32_t, 3> icbFragmentProgramBlock(uint64_t fragmentProgram);
std::array<uint32_t, 2> icbAmplificationBlock(uint32_t amplificationCount);
// The inherited vertex block: W0, W1, W2 with the ABI program's address, W4, W5 and the amplification
// word (W6 when the count equals W6's low three bits minus one, else the code of the count).
std::array<uint32_t, 7> icbInheritedVertexWords(const std::array<uint32_t, 7>& w, uint64_t vertexProgram,
                                                uint32_t amplificationCount);
// The inherited fragment block: F0, F1', F2' (with the varying table), F3, F4 with the ABI program's
// address, F6.
std::array<uint32_t, 7> icbInheritedFragmentWords(const std::array<uint32_t, 7>& f, uint64_t varyingTable,
                                                  uint64_t fragmentProgram);

// ---- mesh commands and mesh pipelines ----
// The execution record's mesh words (bytes 252-275), written whenever the bound pipeline has a mesh
// stage: a 32-bit and a 64-bit state word of the mesh variant, the two variants' size fields (stored
// times 4), the topology codes of the mesh program's output topology and the object variant's flag.
struct IcbMeshRecordWords {
    uint32_t meshStateWord = 0;
    uint64_t meshStateWord64 = 0;
    uint32_t meshSizeField = 0;
    uint32_t outputTopology = 0;
    uint8_t objectFlag = 0;
    uint32_t objectSizeField = 0;
};
void encodeIcbMeshRecordWords(const IcbMeshRecordWords& in, std::span<uint8_t, IndirectRenderExecutionRecordLayout::kSize> record);
// The low 22 bits of an inherited stage word in the program-address form of the pass stream: bit 2
// cleared, then 4 added (the inherited vertex block's W2, the mesh block's O1 and M4 words).
uint32_t icbInheritedProgramWordLow(uint32_t word);
// ---- end of mesh commands and mesh pipelines ----

}  // namespace Tarn
