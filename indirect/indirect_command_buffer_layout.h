// The memory layout of indirect command buffers: the header that every reader and writer of an
// indirect command buffer finds its sections through, and the layout records that keep it with the
// creation flags. The header is a hardware record: execution programs and the blit operations read it.
//
// Each section is an (offset, stride) pair: command i's copy starts at offset + i x stride from the
// start of the memory. An absent section is (0xFFFFFFFF, 0xFFFFFFFF) unless stated otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "memory/tarn_heap.h"
#include "memory/tarna_mempool_template.h"
#include "platform/kiln/indirect_command_buffer_descriptor.h"
#include "platform/system/record_fields.h"

namespace Tarn {

inline constexpr uint32_t kIcbAbsent = 0xFFFFFFFFu;
// The shader core reaches indirect command buffer memory through addresses biased by 64 GiB, unless
// the resource options carry the unbiased bit.
inline constexpr uint64_t kIcbAddressBias = kShaderCoreAddressBias;
inline constexpr uint64_t kIcbUnbiasedOption = 0x800000ull;
// Control-stream words.
inline constexpr uint32_t kIcbVdmNoop = 0x20000000u;
inline constexpr uint32_t kIcbVdmBarrier = 0x21000160u;
inline constexpr uint32_t kIcbVdmEnd = 0x28000000u;
inline constexpr uint32_t kIcbCdmNoBarrier = 0x60000000u;
inline constexpr uint32_t kIcbCdmEnd = 0x80000000u;

inline constexpr uint32_t kIcbComputeHeaderSize = 104;
inline constexpr uint32_t kIcbRenderHeaderSize = 380;
inline constexpr uint32_t kIcbComputeRecordStride = 48;
inline constexpr uint32_t kIcbComputeProgramSlotSize = 192;
inline constexpr uint32_t kIcbComputeArgumentBlockSize = 280;
inline constexpr uint32_t kIcbRenderArgumentBlockSize = 152;
inline constexpr uint32_t kIcbRenderMinimumLength = 1664;
inline constexpr uint32_t kIcbObjectThreadgroupSlots = 31;

// Bits of the not-inherited render state mask, in the descriptor's order.
enum IcbRenderState : uint16_t {
    kIcbStateDepthStencil = 1u << 0,
    kIcbStateDepthBias = 1u << 1,
    kIcbStateDepthTestBounds = 1u << 2,
    kIcbStateDepthClipMode = 1u << 3,
    kIcbStateCullMode = 1u << 4,
    kIcbStateStencilReference = 1u << 5,
    kIcbStateFrontFacingWinding = 1u << 6,
    kIcbStateTriangleFillMode = 1u << 7,
    kIcbStateBlendColor = 1u << 8,
    kIcbStateScissorRects = 1u << 9,
    kIcbStateViewports = 1u << 10,
};
// The mask of the render states a descriptor does not inherit.
uint16_t icbNotInheritedMask(const KLNIndirectCommandBufferDescriptor& descriptor);
// Compute buffers hold dispatches; any other command kind makes a render buffer.
inline bool icbIsCompute(uint64_t commandTypes) { return (commandTypes & 0x60) != 0; }

// The bits of a header's first word: the buffer's kind (set: compute) and what its commands inherit or
// keep; and of a render header's type flags: an inherited pipeline and the command kinds it holds.
namespace IcbHeaderFlagFields {
inline constexpr SysRecordField compute{"compute", 0, 0, 1};
inline constexpr SysRecordField inheritPipelineState{"inheritPipelineState", 0, 1, 1};
inline constexpr SysRecordField inheritBuffers{"inheritBuffers", 0, 2, 1};
inline constexpr SysRecordField dynamicAttributeStrides{"dynamicAttributeStrides", 0, 3, 1};
}  // namespace IcbHeaderFlagFields
namespace IcbRenderTypeFlagFields {
inline constexpr SysRecordField inheritPipelineState{"inheritPipelineState", 0, 0, 1};
inline constexpr SysRecordField patches{"patches", 0, 1, 1};
inline constexpr SysRecordField draws{"draws", 0, 3, 1};
inline constexpr SysRecordField mesh{"mesh", 0, 4, 1};
}  // namespace IcbRenderTypeFlagFields

namespace IcbComputeHeaderFields {
inline constexpr std::array<SysRecordField, 26> fields = {{
    sysByteField("flags", 0, 4),
    sysByteField("commandCount", 4, 4),
    sysByteField("kernelBufferBindCount", 8, 4),
    sysByteField("commandTypes", 12, 4),
    sysByteField("branchOffset", 16, 4),
    sysByteField("closingWordOffset", 20, 4),
    sysByteField("dispatchRecordOffset", 24, 4),
    sysByteField("dispatchRecordStride", 28, 4),
    sysByteField("kernelBufferTableOffset", 32, 4),
    sysByteField("kernelBufferTableStride", 36, 4),
    sysByteField("argumentBlockOffset", 40, 4),
    sysByteField("argumentBlockStride", 44, 4),
    sysByteField("pipelineBlockOffset", 48, 4),
    sysByteField("pipelineBlockStride", 52, 4),
    sysByteField("programSlotOffset", 56, 4),
    sysByteField("programSlotStride", 60, 4),
    sysByteField("threadgroupBlockOffset", 64, 4),
    sysByteField("threadgroupBlockStride", 68, 4),
    sysByteField("identifierOffset", 72, 4),
    sysByteField("identifierStride", 76, 4),
    sysByteField("dispatchArgumentsOffset", 80, 4),
    sysByteField("dispatchArgumentsStride", 84, 4),
    sysByteField("dispatchFlagOffset", 88, 4),
    sysByteField("dispatchFlagStride", 92, 4),
    sysByteField("strideTableOffset", 96, 4),
    sysByteField("strideTableStride", 100, 4),
}};
}  // namespace IcbComputeHeaderFields

namespace IcbRenderHeaderFields {
inline constexpr std::array<SysRecordField, 91> fields = {{
    sysByteField("flags", 0, 4),
    sysByteField("commandCount", 4, 4),
    sysByteField("vertexBufferBindCount", 8, 4),
    sysByteField("fragmentBufferBindCount", 12, 4),
    sysByteField("fragmentProgramExtent", 16, 4),
    sysByteField("vertexProgramExtent", 20, 4),
    sysByteField("fragmentBranchOffset", 24, 4),
    sysByteField("vertexBranchOffset", 28, 4),
    sysByteField("reserved32", 32, 8),
    sysByteField("reserved40", 40, 8),
    sysByteField("reserved48", 48, 8),
    sysByteField("reserved56", 56, 8),
    sysByteField("reserved64", 64, 8),
    sysByteField("typeFlags", 72, 4),
    sysByteField("reserved76", 76, 4),
    sysByteField("objectBufferBindCount", 80, 4),
    sysByteField("objectProgramExtent", 84, 4),
    sysByteField("objectBranchOffset", 88, 4),
    sysByteField("objectThreadgroupSlotCount", 92, 4),
    sysByteField("meshBufferBindCount", 96, 4),
    sysByteField("meshProgramExtent", 100, 4),
    sysByteField("meshBranchOffset", 104, 4),
    sysByteField("statePointerWordsOffset", 108, 4),
    sysByteField("programWordsOffset", 112, 4),
    sysByteField("drawWordsOffset", 116, 4),
    sysByteField("lastWordOffset", 120, 4),
    sysByteField("drawRecordOffset", 124, 4),
    sysByteField("drawRecordStride", 128, 4),
    sysByteField("renderStateOffset", 132, 4),
    sysByteField("renderStateStride", 136, 4),
    sysByteField("fragmentProgramOffset", 140, 4),
    sysByteField("fragmentProgramStride", 144, 4),
    sysByteField("fragmentBufferTableOffset", 148, 4),
    sysByteField("fragmentBufferTableStride", 152, 4),
    sysByteField("vertexProgramOffset", 156, 4),
    sysByteField("vertexProgramStride", 160, 4),
    sysByteField("vertexBufferTableOffset", 164, 4),
    sysByteField("vertexBufferTableStride", 168, 4),
    sysByteField("objectProgramOffset", 172, 4),
    sysByteField("objectProgramStride", 176, 4),
    sysByteField("objectBufferTableOffset", 180, 4),
    sysByteField("objectBufferTableStride", 184, 4),
    sysByteField("meshProgramOffset", 188, 4),
    sysByteField("meshProgramStride", 192, 4),
    sysByteField("meshBufferTableOffset", 196, 4),
    sysByteField("meshBufferTableStride", 200, 4),
    sysByteField("vertexArgumentOffset", 204, 4),
    sysByteField("vertexArgumentStride", 208, 4),
    sysByteField("objectArgumentOffset", 212, 4),
    sysByteField("objectArgumentStride", 216, 4),
    sysByteField("meshArgumentOffset", 220, 4),
    sysByteField("meshArgumentStride", 224, 4),
    sysByteField("fragmentArgumentOffset", 228, 4),
    sysByteField("fragmentArgumentStride", 232, 4),
    sysByteField("vertexPipelineOffset", 236, 4),
    sysByteField("vertexPipelineStride", 240, 4),
    sysByteField("objectPipelineOffset", 244, 4),
    sysByteField("objectPipelineStride", 248, 4),
    sysByteField("meshPipelineOffset", 252, 4),
    sysByteField("meshPipelineStride", 256, 4),
    sysByteField("fragmentPipelineOffset", 260, 4),
    sysByteField("fragmentPipelineStride", 264, 4),
    sysByteField("drawArgumentsOffset", 268, 4),
    sysByteField("drawArgumentsStride", 272, 4),
    sysByteField("meshArgumentsOffset", 276, 4),
    sysByteField("meshArgumentsStride", 280, 4),
    sysByteField("depthBiasOffset", 284, 4),
    sysByteField("depthBiasStride", 288, 4),
    sysByteField("depthBoundsOffset", 292, 4),
    sysByteField("depthBoundsStride", 296, 4),
    sysByteField("scissorWordsOffset", 300, 4),
    sysByteField("scissorWordsStride", 304, 4),
    sysByteField("dynamicStateOffset", 308, 4),
    sysByteField("dynamicStateStride", 312, 4),
    sysByteField("notInheritedMask", 316, 2),
    sysByteField("reserved318", 318, 2),
    sysByteField("maxScissorRectCount", 320, 1),
    sysByteField("maxViewportCount", 321, 1),
    sysByteField("reserved322", 322, 2),
    sysByteField("strideTableOffset", 324, 4),
    sysByteField("strideTableStride", 328, 4),
    sysByteField("tessellationOffset", 332, 4),
    sysByteField("tessellationStride", 336, 4),
    sysByteField("reserved340", 340, 8),
    sysByteField("identifierOffset", 348, 4),
    sysByteField("identifierStride", 352, 4),
    sysByteField("reserved356", 356, 8),
    sysByteField("threadgroupLengthsOffset", 364, 4),
    sysByteField("threadgroupLengthsStride", 368, 4),
    sysByteField("threadgroupOffsetsOffset", 372, 4),
    sysByteField("threadgroupOffsetsStride", 376, 4),
}};
}  // namespace IcbRenderHeaderFields

struct IcbComputeHeaderLayout {
    static constexpr size_t kSize = kIcbComputeHeaderSize;
    static constexpr std::span<const SysRecordField> fields = IcbComputeHeaderFields::fields;
};
struct IcbRenderHeaderLayout {
    static constexpr size_t kSize = kIcbRenderHeaderSize;
    static constexpr std::span<const SysRecordField> fields = IcbRenderHeaderFields::fields;
};
using IcbComputeHeader = SysRecord<IcbComputeHeaderLayout>;
using IcbRenderHeader = SysRecord<IcbRenderHeaderLayout>;

// Reports a header word name that the header does not have; returns false.
bool icbReportUnknownHeaderWord(std::string_view name);
// Sets the header word `name` (names are built while the layout is placed) to the low 32 bits of
// `value`; a name the header does not have is reported and gives false, with nothing written.
template <class Header>
bool icbSetHeaderWord(Header& h, std::string_view name, uint64_t value)
{
    return h.set(name, value & 0xFFFFFFFFull) || icbReportUnknownHeaderWord(name);
}

// A compute command's dispatch record: 12 words of the compute data master's control stream.
namespace IcbDispatchRecordFields {
inline constexpr SysRecordField barrier = sysByteField("barrier", 0, 4);
inline constexpr SysRecordField pipelineValueA = {"pipelineValueA", 4, 3, 12};
inline constexpr SysRecordField subKernelTarget = {"subKernelTarget", 4, 19, 1};
inline constexpr SysRecordField programAddressFlag = {"programAddressFlag", 8, 2, 1};
inline constexpr SysRecordField pipelineValueB = {"pipelineValueB", 8, 3, 18};
inline constexpr SysRecordField programAddressHigh = {"programAddressHigh", 8, 22, 10};  // address bits 38-47
inline constexpr SysRecordField programAddressLow = sysByteField("programAddressLow", 12, 4);  // address >> 6
inline constexpr SysRecordField launch = sysByteField("launch", 16, 4);
inline constexpr SysRecordField gridX = sysByteField("gridX", 20, 4);
inline constexpr SysRecordField gridY = sysByteField("gridY", 24, 4);
inline constexpr SysRecordField gridZ = sysByteField("gridZ", 28, 4);
inline constexpr SysRecordField threadsX = {"threadsX", 32, 0, 11};
inline constexpr SysRecordField threadsY = {"threadsY", 36, 0, 11};
inline constexpr SysRecordField threadsZ = {"threadsZ", 40, 0, 11};
inline constexpr SysRecordField closing = sysByteField("closing", 44, 4);
inline constexpr SysRecordField fields[] = {barrier, pipelineValueA, subKernelTarget, programAddressFlag, pipelineValueB,
                                            programAddressHigh, programAddressLow, launch, gridX, gridY, gridZ,
                                            threadsX, threadsY, threadsZ, closing};
}  // namespace IcbDispatchRecordFields
struct IcbDispatchRecordLayout {
    static constexpr size_t kSize = kIcbComputeRecordStride;
    static constexpr std::span<const SysRecordField> fields = IcbDispatchRecordFields::fields;
};
// The default record of a command: no barrier, the sub-kernel target set, the command's state-load
// program at `programAddress`, an empty grid.
struct IcbDispatchRecord : SysRecord<IcbDispatchRecordLayout> {
    static IcbDispatchRecord reset(uint64_t programAddress);
};

// One section of the layout as the header gives it.
struct IcbSection {
    uint32_t offset = kIcbAbsent;
    uint32_t stride = kIcbAbsent;
    bool present() const { return offset != kIcbAbsent; }
    // Byte offset of command i's copy.
    uint64_t at(uint32_t i) const { return uint64_t{offset} + uint64_t{i} * stride; }
};

// The sections of a compute layout, read once from the header when the layout is placed, so that
// command writers reach a field with one multiply-add.
struct IcbComputeSections {
    IcbSection dispatchRecord, kernelBufferTable, argumentBlock, pipelineBlock, programSlot, threadgroupBlock,
        identifier, dispatchArguments, dispatchFlag, strideTable;
    uint32_t branchOffset = kIcbAbsent;  // of the state-load program slot
};
// The sections of a render layout, likewise.
struct IcbRenderSections {
    IcbSection drawRecord, renderState, fragmentProgram, fragmentBufferTable, vertexProgram, vertexBufferTable,
        objectProgram, objectBufferTable, meshProgram, meshBufferTable, vertexArgument, objectArgument, meshArgument,
        fragmentArgument, vertexPipeline, objectPipeline, meshPipeline, fragmentPipeline, drawArguments,
        meshArguments, depthBias, depthBounds, scissorWords, dynamicState, strideTable, tessellation, identifier,
        threadgroupLengths, threadgroupOffsets;
    // Offsets inside a draw record: program words, draw words and the last word.
    uint32_t programWordsAt = 0, drawWordsAt = 0, lastWordAt = 0;
};

// The compute layout record.
struct IndirectComputeCommandBufferGen4 {
    uint32_t commandCount = 0;
    uint32_t prefixOffset = 0;  // always 0
    uint32_t one = 1;
    uint64_t bufferLength = 0;  // before rounding to the page size
    uint8_t inheritPipelineState = 0;
    uint8_t inheritBuffers = 0;
    uint8_t supportRayTracing = 0;
    uint8_t biasedAddress = 0;
    IcbComputeHeader header;
    MempoolCore::RangeAllocation slot;
    uint8_t dynamicAttributeStrides = 0;
    IcbComputeSections sections;  // from the header, set with it

    // Fills the flags, header and length for n commands; false when a section offset or stride
    // would not fit the header's 32-bit words (nothing to allocate then).
    bool computeLayout(const KLNIndirectCommandBufferDescriptor& descriptor, uint64_t n, uint64_t options);
    IcbSection section(const char* stem) const;  // by field stem, e.g. "argumentBlock"
    uint32_t word(const char* field) const { return static_cast<uint32_t>(header.get(field).value_or(0)); }
    // Returns commands [first, first + count) to their creation state in the memory at `cpu`
    // (GPU address `gpu`, the biased address the shader core uses). The caller checks the range.
    void resetCommands(uint8_t* cpu, uint64_t gpu, uint32_t first, uint32_t count) const;
};

// The render layout record.
struct IndirectCommandBufferGen4 {
    uint32_t commandCount = 0;
    uint32_t prefixOffset = 0;
    uint64_t bufferLength = 0;  // at least 1664
    IcbRenderHeader header;
    uint8_t inheritPipelineState = 0;
    uint8_t inheritBuffers = 0;
    uint8_t supportRayTracing = 0;
    uint8_t biasedAddress = 0;
    // The state-inheritance record: not-inherited mask, zero, scissor and viewport counts, two zeros.
    uint16_t notInheritedMask = 0;
    uint16_t reservedMask = 0;
    uint8_t maxScissorRectCount = 0;
    uint8_t maxViewportCount = 0;
    uint8_t reservedCounts[2] = {};
    MempoolCore::RangeAllocation slot;
    uint32_t objectThreadgroupSlotCount = kIcbObjectThreadgroupSlots;
    uint32_t one = 1;
    uint8_t hasDraws = 0;
    uint8_t hasIndexedDraws = 0;
    uint8_t hasPatches = 0;
    uint8_t hasMeshDraws = 0;
    uint8_t meshOnly = 0;
    uint8_t dynamicAttributeStrides = 0;
    IcbRenderSections sections;  // from the header, set with it

    bool computeLayout(const KLNIndirectCommandBufferDescriptor& descriptor, uint64_t n, uint64_t options);
    IcbSection section(const char* stem) const;  // by field stem, e.g. "argumentBlock"
    uint32_t word(const char* field) const { return static_cast<uint32_t>(header.get(field).value_or(0)); }
    uint32_t drawStride() const { return word("drawRecordStride"); }
    // The 8 bytes of the state-inheritance record.
    std::array<uint8_t, 8> inheritanceRecord() const;
};

// Sizes of the pieces of a render command, from the command kinds, the mask and the counts.
struct IcbRenderSizes {
    uint32_t drawStride;     // S
    uint32_t stateSize;      // Z
    uint32_t programWords;   // bytes of program words in a draw record
    uint32_t drawWords;      // bytes of draw words in a draw record
};
IcbRenderSizes icbRenderSizes(uint64_t commandTypes, bool inheritPipeline, uint16_t mask, uint8_t sc, uint8_t vp);

// Writes `value` repeated at its element size (1, 2, 4, 8 or 16 bytes) over `length` bytes; a 2-byte
// value is written as a 4-byte pattern plus a final half when the length is not a multiple of 4. Any
// other element size writes nothing and gives false.
bool icbFill(uint8_t* dst, uint64_t length, uint32_t elementSize, const uint8_t* value);

}  // namespace Tarn
