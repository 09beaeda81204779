// The records a render command of an indirect command buffer writes into its draw record and its render
// state block, beside the vertex control stream's own records (platform/dockyard/control_stream_records.h:
// state updates, index states, direct draws, vertex program words), which it writes through those
// descriptions. Every record here is a run of little-endian 32-bit words; the names of fields that the
// words only carry as a whole (the fixed header words) are the project's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"

namespace Tarn {

// A patch draw: the fixed control word under bits 32-39 of the tessellation-factor buffer's address,
// bits 0-31 of that address, the patch count, the instance count, the first patch, the base instance,
// the factor buffer's instance stride in words (19 bits), the factor buffer's last word (its length in
// words minus one) and bits 40-47 of the factor address.
struct IcbPatchDrawLayout {
    static constexpr size_t kSize = 36;
    static constexpr uint32_t kControl = 0xB2F00C00u;
#define TARN_ICB_PATCH_DRAW_FIELDS(F) \
    F(factorAddressHigh, 0, 0, 8)     \
    F(control, 1, 0, 24)              \
    F(factorAddressLow, 4, 0, 32)     \
    F(patchCount, 8, 0, 32)           \
    F(instanceCount, 12, 0, 32)       \
    F(patchStart, 16, 0, 32)          \
    F(baseInstance, 20, 0, 32)        \
    F(factorStrideWords, 24, 0, 19)   \
    F(lastFactorWord, 28, 0, 32)      \
    F(factorAddressTop, 32, 0, 32)
    SYS_RECORD_FIELDS(TARN_ICB_PATCH_DRAW_FIELDS)
#undef TARN_ICB_PATCH_DRAW_FIELDS
};

// The tessellation-factor scale a patch draw's state-load programs read: the fixed word, then the scale
// as an IEEE 754 half in the low 16 bits of the second word.
struct IcbTessellationScaleLayout {
    static constexpr size_t kSize = 8;
    static constexpr uint32_t kHeader = 0x40000080u;
#define TARN_ICB_TESSELLATION_SCALE_FIELDS(F) \
    F(header, 0, 0, 32)                       \
    F(scale, 4, 0, 32)
    SYS_RECORD_FIELDS(TARN_ICB_TESSELLATION_SCALE_FIELDS)
#undef TARN_ICB_TESSELLATION_SCALE_FIELDS
};

// The tessellation slot's first byte as a tessellated pipeline sets it (its bits 4-7 stay as they are):
// the vertex stage's tessellation bit, the factor step function and the factor format.
struct IcbTessellationFlagsLayout {
    static constexpr size_t kSize = 1;
#define TARN_ICB_TESSELLATION_FLAGS_FIELDS(F) \
    F(tessellationBit, 0, 0, 1)               \
    F(stepFunction, 0, 1, 2)                  \
    F(factorFormat, 0, 3, 1)
    SYS_RECORD_FIELDS(TARN_ICB_TESSELLATION_FLAGS_FIELDS)
#undef TARN_ICB_TESSELLATION_FLAGS_FIELDS
};

// The tessellation words a tessellated vertex pipeline places before a patch draw's words: the fixed
// head, the tessellation program word (its fields below), the fixed tail.
struct IcbTessellationWordsLayout {
    static constexpr size_t kSize = 12;
    static constexpr uint32_t kHead = 0x40000090u, kTail = 0x3C00u;
#define TARN_ICB_TESSELLATION_WORDS_FIELDS(F) \
    F(head, 0, 0, 32)                         \
    F(program, 4, 0, 32)                      \
    F(tail, 8, 0, 32)
    SYS_RECORD_FIELDS(TARN_ICB_TESSELLATION_WORDS_FIELDS)
#undef TARN_ICB_TESSELLATION_WORDS_FIELDS
};
// The tessellation program word: the vertex stage's byte ORed over bits 16-23, the partitioning, the
// output primitive, the vertex stage's tessellation bit, the enable, the factor limit, the winding and
// the domain.
struct IcbTessellationProgramWordLayout {
    static constexpr size_t kSize = 4;
    static constexpr SysRecordField byteLane = {"byteLane", 2, 0, 8};  // overlaps the fields below
#define TARN_ICB_TESSELLATION_PROGRAM_WORD_FIELDS(F) \
    F(partitioning, 2, 1, 2)                         \
    F(output, 2, 3, 1)                               \
    F(vertexBit, 2, 4, 1)                            \
    F(enable, 2, 5, 1)                               \
    F(factorLimit, 2, 7, 6)                          \
    F(winding, 3, 5, 1)                              \
    F(domain, 3, 6, 2)
    SYS_RECORD_FIELDS(TARN_ICB_TESSELLATION_PROGRAM_WORD_FIELDS)
#undef TARN_ICB_TESSELLATION_PROGRAM_WORD_FIELDS
};

// A mesh draw: the fixed control word, the three draw values (threads or threadgroup products of the
// grid) and the threads per object threadgroup.
struct IcbMeshDrawLayout {
    static constexpr size_t kSize = 28;
    static constexpr uint32_t kControl = 0x70000000u;
#define TARN_ICB_MESH_DRAW_FIELDS(F) \
    F(control, 0, 0, 32)             \
    F(drawX, 4, 0, 32)               \
    F(drawY, 8, 0, 32)               \
    F(drawZ, 12, 0, 32)              \
    F(objectX, 16, 0, 32)            \
    F(objectY, 20, 0, 32)            \
    F(objectZ, 24, 0, 32)
    SYS_RECORD_FIELDS(TARN_ICB_MESH_DRAW_FIELDS)
#undef TARN_ICB_MESH_DRAW_FIELDS
};

// The program words of a mesh draw whose pipeline is inherited: the fixed word, the object and the mesh
// state-load programs' addresses (bits 38-47 in bits 22-31 of the first word of each pair, bits 6-37 in
// the second), four zero words.
struct IcbInheritedMeshProgramWordsLayout {
    static constexpr size_t kSize = 36;
    static constexpr uint32_t kHeader = 0x40000A00u;
#define TARN_ICB_INHERITED_MESH_PROGRAM_FIELDS(F) \
    F(header, 0, 0, 32)                           \
    F(objectAddressHigh, 4, 22, 10)               \
    F(objectAddressLow, 8, 0, 32)                 \
    F(meshAddressHigh, 12, 22, 10)                \
    F(meshAddressLow, 16, 0, 32)
    SYS_RECORD_FIELDS(TARN_ICB_INHERITED_MESH_PROGRAM_FIELDS)
#undef TARN_ICB_INHERITED_MESH_PROGRAM_FIELDS
};

// The program words of a mesh draw whose pipeline is the command's own (the geometry words of the
// pipeline's indirect record with the command's own program slots): the fixed word (the record's geometry
// marker); the mesh stage's first word and the low half of its second value (with the rasterization flag of
// `IndirectPipelineGeometryWordFields`); the word the mesh and object stages share; the object stage's
// bits 0-21 of its first value's high half under bits 38-47 of the object state-load program's address,
// then bits 6-37 of that address; the mesh stage's bits 0-21 of its third value's low half under bits
// 38-47 of the mesh program's address, then bits 6-37; the object word, whose bits 0-6 hold the object
// payload in KiB when the pipeline limits it; the mesh stage's fourth word, a zero word and its last value.
struct IcbMeshProgramWordsLayout {
    static constexpr size_t kSize = 52;
#define TARN_ICB_MESH_PROGRAM_FIELDS(F) \
    F(header, 0, 0, 32)                 \
    F(meshWord0, 4, 0, 32)              \
    F(meshWord1Low, 8, 0, 32)           \
    F(meshObjectWord, 12, 0, 32)        \
    F(objectValue0High, 16, 0, 22)      \
    F(objectAddressHigh, 16, 22, 10)    \
    F(objectAddressLow, 20, 0, 32)      \
    F(meshWord2Low, 24, 0, 22)          \
    F(meshAddressHigh, 24, 22, 10)      \
    F(meshAddressLow, 28, 0, 32)        \
    F(objectWord, 32, 0, 32)            \
    F(meshWord3, 36, 0, 32)             \
    F(reserved, 40, 0, 32)              \
    F(meshWord4, 44, 0, 64)
    SYS_RECORD_FIELDS(TARN_ICB_MESH_PROGRAM_FIELDS)
#undef TARN_ICB_MESH_PROGRAM_FIELDS
    static constexpr SysRecordField objectPayloadKiB = {"objectPayloadKiB", 32, 0, 7};  // over objectWord
};
static_assert(sysRecordFieldsValid(IcbMeshProgramWordsLayout::fields, IcbMeshProgramWordsLayout::kSize));

// The program words of a draw whose vertex pipeline is the command's own: the first 24 bytes of the vertex
// stage's shader-state record (`DockyardVDMVertexShaderStateLayout`), its program-address fields holding
// the command's vertex program slot; the stage's bits 0-21 of word 2 under the address's bits 38-47.
struct IcbVertexProgramWordsLayout {
    static constexpr size_t kSize = 24;
    using ShaderState = DockyardVDMVertexShaderStateLayout;
    static constexpr SysRecordField header = ShaderState::header;
    static constexpr SysRecordField word1 = sysByteField("word1", 4, 4);
    static constexpr SysRecordField word2 = {"word2", 8, 0, 22};
    static constexpr SysRecordField programAddressHigh = ShaderState::programAddressHigh;
    static constexpr SysRecordField programAddressLow = ShaderState::programAddressLow;
    static constexpr SysRecordField outputWords = sysByteField("outputWords", 16, 8);
    static constexpr SysRecordField fields[] = {header, word1, word2, programAddressHigh, programAddressLow, outputWords};
};
static_assert(sysRecordFieldsValid(IcbVertexProgramWordsLayout::fields, IcbVertexProgramWordsLayout::kSize));
static_assert(IcbVertexProgramWordsLayout::programAddressHigh.byteOffset == 8 &&
              IcbVertexProgramWordsLayout::programAddressLow.byteOffset == 12);

// The render state block's first 28 bytes as a command that inherits its pipeline writes them: a PPP
// state header with the fragment state-load program present and that program's address (bits 38-47 in
// bits 22-31 of the first word, bits 6-37 in the second), then a header with the common and face control
// words present, and those three words (their fields are the PPP layouts').
struct IcbInheritedRenderStateLayout {
    static constexpr size_t kSize = 28;
#define TARN_ICB_INHERITED_RENDER_STATE_FIELDS(F) \
    F(programHeader, 0, 0, 32)                    \
    F(programAddressHigh, 4, 22, 10)              \
    F(programAddressLow, 8, 0, 32)                \
    F(controlHeader, 12, 0, 32)                   \
    F(isp, 16, 0, 32)                             \
    F(front, 20, 0, 32)                           \
    F(back, 24, 0, 32)
    SYS_RECORD_FIELDS(TARN_ICB_INHERITED_RENDER_STATE_FIELDS)
#undef TARN_ICB_INHERITED_RENDER_STATE_FIELDS
};

// The render state block of a command with a pipeline of its own, up to the emitted token at byte 84:
// the fragment stage's seven words (among them the varying table's address and the fragment state-load
// program's address pair), the PPP state header of the pipeline's groups, the common and the front and
// back face control words (their fields are the PPP layouts'), a pipeline float, the stage control word,
// a stage value, a mesh value, the raster word (the PPP control word), a pipeline word, a stage word and
// a second stage value.
struct IcbRenderStateLayout {
    static constexpr size_t kSize = 84;
#define TARN_ICB_RENDER_STATE_FIELDS(F) \
    F(fragmentWord0, 0, 0, 32)          \
    F(fragmentWord1, 4, 0, 32)          \
    F(fragmentWord2, 8, 0, 32)          \
    F(fragmentWord3, 12, 0, 32)         \
    F(fragmentWord4, 16, 0, 32)         \
    F(programAddressLow, 20, 0, 32)     \
    F(fragmentWord5, 24, 0, 32)         \
    F(header, 28, 0, 32)                \
    F(isp, 32, 0, 32)                   \
    F(front, 36, 0, 32)                 \
    F(back, 40, 0, 32)                  \
    F(pipelineFloat, 44, 0, 32)         \
    F(stageControl, 48, 0, 32)          \
    F(stageValue, 52, 0, 64)            \
    F(meshValue, 60, 0, 32)             \
    F(raster, 64, 0, 32)                \
    F(pipelineWord, 68, 0, 32)          \
    F(stageWord, 72, 0, 32)             \
    F(secondStageValue, 76, 0, 64)
    SYS_RECORD_FIELDS(TARN_ICB_RENDER_STATE_FIELDS)
#undef TARN_ICB_RENDER_STATE_FIELDS
};
static_assert(sysRecordFieldsValid(IcbRenderStateLayout::fields, IcbRenderStateLayout::kSize));

// The address fields within fragment words 1, 2 and 4 of the render state block (bits of the one word;
// the word's other bits are the fragment stage's): the varying table's address bits 32-47 and 2-31, and
// bits 38-47 of the fragment state-load program's address (bits 6-37 are the word after).
struct IcbFragmentWordFields {
    static constexpr size_t kSize = 4;
    static constexpr SysRecordField tableAddressHigh = {"tableAddressHigh", 0, 0, 16};
    static constexpr SysRecordField tableAddressLow = {"tableAddressLow", 0, 2, 30};
    static constexpr SysRecordField programAddressHigh = {"programAddressHigh", 2, 6, 10};
};

// The stage control word of the render state block: the stage's bits (three runs of its first value's
// low word) and the fragment stage's flag bits (two runs of its flag word), in place.
struct IcbStageControlWordLayout {
    static constexpr size_t kSize = 4;
#define TARN_ICB_STAGE_CONTROL_FIELDS(F) \
    F(stageLow, 0, 0, 8)                 \
    F(fragmentFlag, 2, 0, 1)             \
    F(stageMiddle, 2, 2, 3)              \
    F(fragmentFlags, 2, 5, 3)            \
    F(stageHigh, 3, 0, 4)
    SYS_RECORD_FIELDS(TARN_ICB_STAGE_CONTROL_FIELDS)
#undef TARN_ICB_STAGE_CONTROL_FIELDS
    static constexpr SysRecordField stageFields[] = {stageLow, stageMiddle, stageHigh};
    static constexpr SysRecordField fragmentFields[] = {fragmentFlag, fragmentFlags};
};
static_assert(sysRecordFieldsValid(IcbStageControlWordLayout::fields, IcbStageControlWordLayout::kSize));

}  // namespace Tarn
