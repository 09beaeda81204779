// The records a draw's state emission writes besides the stage programs: the references the vertex
// control stream holds to its PPP records, the stream links, the vertex stage record, the fixed PPP
// header record and the rate-map viewport record. Each has one field description; the emission and the
// tests' field checks come from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "isa/control_stream_tokens.h"
#include "platform/dockyard/control_stream_records.h"
#include "platform/system/record_fields.h"
#include "render/clip_rect_context.h"
#include "render/render_stage_bindings.h"
#include "render/tarna_render_usc_state_loader.h"

namespace Tarn {

// The 8-byte reference in the control stream to one PPP record: the record's length in words and its
// GPU address (bits 32-39, then bits 2-31). The control stream's own state-update token.
using PPPStatePointerLayout = DockyardVDMStateUpdateLayout;
// The 8-byte link that continues a stream in the block its pool moved to.
using StreamLinkLayout = DockyardVDMStreamLinkLayout;

// The vertex stage record (28 bytes, appended to the control stream directly): the chosen precomputed
// record R with the vertex state-load program's address P merged into words 2 and 3, and word 6 fitted to
// the vertex amplification count.
struct VertexStageRecordLayout {
    static constexpr size_t kSize = 28;
    static constexpr size_t kWords = 7;
    static constexpr uint32_t kWord2KeptBits = 0x003fffff;
    static constexpr uint32_t kAmplificationMask = 7;
#define TARN_VERTEX_STAGE_RECORD_FIELDS(F) \
    F(head, 0, 0, 64)                      \
    F(templateWord2, 8, 0, 22)             \
    F(programAddressHigh, 10, 6, 10)       \
    F(programAddressLow, 12, 0, 32)        \
    F(middle, 16, 0, 64)                   \
    F(amplification, 24, 0, 32)
    SYS_RECORD_FIELDS(TARN_VERTEX_STAGE_RECORD_FIELDS)
#undef TARN_VERTEX_STAGE_RECORD_FIELDS
};

// The fixed PPP header record (24 bytes): sent whenever a draw re-sends any of the table, depth-bias,
// raster, control or depth-bounds records, so that the hardware takes the words after it as a full set.
struct FixedPPPHeaderRecord {
    static constexpr size_t kSize = 24;
    static constexpr uint32_t kWords[6] = {0x00000001, 0x000007aa, 0xe2e00000, 0xf0c00000, 0x00023020, 0x0001ffff};
};

// The rate-map viewport record (56 bytes, pool 21): the scissor patch record's layout with kind 1, the
// address of the raster token's scissor pair plus bit 36, the viewport's scissor clamped into it.
using RateMapViewportRecordLayout = ScissorPatchRecordLayout;
inline constexpr uint64_t kRateMapTokenAddressBit = uint64_t{1} << 36;

// The PPP records' headers and fixed words of a draw (their first words; the other words are the
// context's state words).
inline constexpr uint32_t kISPFaceRecordHeader = kDockyardPPPIspFaceStencilHeader;
inline constexpr uint32_t kISPFaceCommonInitial = 0x00040200;
inline constexpr uint32_t kISPControlRecordHeader = kDockyardPPPControlHeader;
inline constexpr uint32_t kISPControlInitial = 0x00000480;
inline constexpr uint32_t kTableIndexRecordHeader = kDockyardPPPTableAddressesHeader;
inline constexpr uint32_t kDepthBoundsRecordHeader = kDockyardPPPDepthBoundsHeader;
inline constexpr uint32_t kVertexOutputRecordHeader = kDockyardPPPPrimitiveStateHeader;
// The pipeline raster tail (rasterStateWords 5-7) when no pipeline is bound.
inline constexpr uint32_t kRasterTailWithoutPipeline[3] = {kDockyardPPPRasterTailHeader, 0, 0x00000080};

// What the emission reads of a bound user stage besides its state-load program view. Project choice:
// the program variants do not keep these figures in one place yet; pipeline binding copies them into
// the render context with the stage's program view (tests set them directly).
struct DrawStageFigures {
    // Vertex: the precomputed vertex stage records, indexed by rasterization enabled + 2 x
    // provoking-vertex mode (0-2: the variant keeps one pair per mode), and the 64-bit program word.
    uint32_t vertexStageRecords[6][VertexStageRecordLayout::kWords] = {};
    uint64_t programWord = 0;
    SlotMask128 usedBuffers, writtenBuffers, usedTextures, writtenTextures;
    // Vertex: the driver-argument usage mask (bit n: driver slot n) and the variant's own stage-word
    // byte: the pass's vertex stage word is 1 when the mask is not empty, else that byte.
    SlotMask128 driverArgumentUsage;
    uint8_t stageWordByte = 0;
    // Fragment: the depth-range byte and the second command flag byte.
    uint8_t depthRangeByte = 0;
    uint8_t secondCommandFlagByte = 0;
    // Vertex: the variant's own records and usage were copied in (a stage bound anew starts without).
    bool variantFiguresTaken = false;
};

// The provoking-vertex mode (0, 1, 2) the API set behind the raster state's flat-shading code (0, 2, 1): the index of the vertex stage record pair and of the varying table set a draw uses.
constexpr uint32_t provokingVertexModeOf(uint32_t code) { return code == 2 ? 1 : code == 1 ? 2 : 0; }

}  // namespace Tarn
