// TA blit commands: render commands whose work runs in the vertex stage. A blit vertex program is drawn
// with a vertex and an instance count and reads and writes memory itself; the 3D part runs over a 1x1
// dummy attachment and draws nothing. The blit dispatch context builds them (its members in
// blit/tarna_blit_dispatch_context.h); this header gives the records and words they write.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "blit/blit_region.h"
#include "blit/tarna_blit_render_blits.h"
#include "blit/tarna_blit_usc_state_loader.h"
#include "platform/system/record_fields.h"

namespace Tarn {

// The 36 program bytes of one TA draw (pool 0): the vertex program's first two stage words, its third
// under bits 38-47 of the state-load program's address, bits 6-37 of that address, its fourth and fifth.
struct TABlitProgramRecordLayout {
    static constexpr size_t kSize = 36;
#define TARN_TA_BLIT_PROGRAM_FIELDS(F) \
    F(stageWord0, 0, 0, 64)            \
    F(stageWord1, 8, 0, 64)            \
    F(stageWord2Low, 16, 0, 22)        \
    F(programAddressHigh, 18, 6, 10)   \
    F(programAddressLow, 20, 0, 32)    \
    F(stageWord3, 24, 0, 64)           \
    F(stageWord4, 32, 0, 32)
    SYS_RECORD_FIELDS(TARN_TA_BLIT_PROGRAM_FIELDS)
#undef TARN_TA_BLIT_PROGRAM_FIELDS
};

// One TA draw (16 bytes in pool 0).
struct TABlitDrawLayout {
    static constexpr size_t kSize = 16;
    static constexpr uint32_t kHeader = 0x61C40000;
#define TARN_TA_BLIT_DRAW_FIELDS(F) F(header, 0, 0, 32) F(vertexCount, 4, 0, 32) F(instanceCount, 8, 0, 32) F(reserved, 12, 0, 32)
    SYS_RECORD_FIELDS(TARN_TA_BLIT_DRAW_FIELDS)
#undef TARN_TA_BLIT_DRAW_FIELDS
};

// The driver table of a blit vertex program (little-endian bytes).
struct BlitVertexDriverTableLayout {
    static constexpr size_t kSize = 48;
#define TARN_BLIT_VERTEX_DRIVER_FIELDS(F) \
    F(sourceAddress, 0, 0, 64)            \
    F(destinationAddress, 8, 0, 64)       \
    F(firstRegionAddress, 16, 0, 64)      \
    F(sourceX, 24, 0, 16)                 \
    F(sourceY, 26, 0, 16)                 \
    F(rowLength, 28, 0, 32)               \
    F(sourceSlice, 32, 0, 32)             \
    F(sourceIndex, 36, 0, 32)             \
    F(destinationIndex, 40, 0, 32)
    SYS_RECORD_FIELDS(TARN_BLIT_VERTEX_DRIVER_FIELDS)
#undef TARN_BLIT_VERTEX_DRIVER_FIELDS
};

// What a TA draw reads of a blit vertex program besides its emission: the precomputed vertex-stage
// words and the primitive-state word.
struct BlitVertexStageWords {
    uint64_t word0 = 0, word1 = 0;
    uint32_t word2 = 0;
    uint64_t word3 = 0;
    uint32_t word4 = 0;
    uint64_t primitiveState = 0;
};
struct BlitVertexProgramView {
    BlitProgramView program;
    BlitVertexStageWords words;
};

struct TABlitWords {
    static constexpr uint32_t kStatePool = 30, kStreamPool = 0, kAreaPool = 31, kAttachmentPool = 11;
    // Room a command's common state takes: the eight blocks in pool 30, their words in pool 0.
    static constexpr uint64_t kCommonStateBytes = 876, kCommonStreamBytes = 72;
    // Room a draw takes in pool 0: its program bytes, one state word, the draw and the end word.
    // Project choice: the end word's 4 bytes are reserved with the draw (64, not 60).
    static constexpr uint64_t kDrawStreamBytes = 64;
    static constexpr uint64_t kStateWordBytes = 8;
    // The render command's fixed values.
    static constexpr uint32_t kTraversalDepth = 8;
    static constexpr uint32_t kSmallDrawTotal = 63, kFewPrimitivesTotal = 5;
    // Resource-list usages of the TA blit bindings.
    static constexpr uint32_t kUsageSource = 1, kUsageCounterResolveSource = 0x103, kUsageDestination = 3,
                              kUsageCompanion = 1, kUsageSampleBuffer = 0x115, kUsageProgram = 0x80;
};

// The eight common state blocks of a TA blit command, in the order written (24, 132, 132, 20, 28, 40,
// 12 and 8 bytes); the sixth is the raster token of one 1x1 viewport as its encoder writes it.
std::array<std::vector<uint8_t>, 8> taBlitCommonStateBlocks();

// The 36 program bytes for a program at `programAddress`.
std::array<uint8_t, TABlitProgramRecordLayout::kSize> taBlitProgramRecord(const BlitVertexStageWords& words,
                                                                          uint64_t programAddress);

// The vertex word of a texture-to-buffer TA blit: the operation of the source's texture type, the
// format code, ceil(log2(texel bytes x samples)) and ceil(log2(samples)) when 2 or more, and the
// non-zero-origin bit.
uint32_t taBlitTextureToBufferWord(uint64_t sourceTextureType, uint32_t formatCode, uint64_t texelSize, uint32_t samples,
                                   bool sourceOriginNonZero);

// The framebuffer's fields of a TA blit command: the register words the framebuffer wrote from
// render-part 848 copied to 1736, the geometry block and tile size, the framebuffer word, and the pair
// of framebuffer words with its flag when the pair's first word is set.
void writeTABlitFramebufferFields(TarnStreamHardwareCommandRec* command, const RenderBlitFramebufferFields& fields,
                                  const uint32_t (&pair)[2]);

// The driver table of a texture-to-buffer TA blit: no source address, the destination, the source
// origin, the buffer's row length in texels and the source slice. False (nothing written) for a texel
// size of 0, a row length past 32 bits or a table shorter than six slots.
bool writeTABlitTextureToBufferDriver(std::span<uint64_t> driver, uint64_t destinationAddress, const BlitRegion& region,
                                      uint64_t texelSize, uint64_t bytesPerRow);

}  // namespace Tarn
