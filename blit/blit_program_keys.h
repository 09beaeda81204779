// The values the blit paths put into the keys of their driver programs: the fields of the fragment
// blit word, the vertex word and the compute operation word, the fast-clear word, the device word, the
// sparse kernels and uber-blit operations, and the draw-buffer block of a blit's destination.
#pragma once

#include <cstdint>

#include "programs/driver_program_keys.h"
#include "programs/tkc_bit_field.h"
#include "programs/tkc_context_state.h"

namespace Tarn {

struct TextureFormat;

// Blit word of render-blit fragment programs.
struct BlitFragmentWord : TKCBitWord<uint32_t, BlitFragmentWord> {
#define TKC_FIELDS(F)                 \
    F(blitType3D, 0, 4)               \
    F(sampleCount, 4, 4)              \
    F(source3D, 8, 1)                 \
    F(config3DFourthFlag, 9, 1)       \
    F(config3DFirstFlag, 10, 1)       \
    F(config3DSecondFlag, 11, 1)      \
    F(config3DThirdFlag, 12, 1)       \
    F(formatCode, 13, 5)              \
    F(mipmapDownsample, 18, 1)        \
    F(unused, 19, 13)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS
};

// Word of TA-blit vertex programs.
struct BlitVertexWord : TKCBitWord<uint32_t, BlitVertexWord> {
#define TKC_FIELDS(F)                  \
    F(operation, 0, 3)                 \
    F(formatCode, 3, 5)                \
    F(bytesPerPixelLog2, 8, 3)         \
    F(unused11, 11, 12)                \
    F(sampleCountLog2, 23, 2)          \
    F(sourceOriginNonZero, 25, 1)      \
    F(unused26, 26, 1)                 \
    F(indirectCommandFlag, 27, 1)      \
    F(unused28, 28, 4)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS

    // Operations of the vertex word.
    static constexpr uint32_t kCopyIndirectCommands = 4, kResetIndirectCommands = 5;
    // The operation of a texture-to-buffer TA blit by the source's texture type.
    static uint32_t textureToBufferOperation(uint64_t textureType);
};

// Operation word of compute-blit programs.
struct BlitComputeOperationWord : TKCBitWord<uint32_t, BlitComputeOperationWord> {
#define TKC_FIELDS(F)                       \
    F(sourceKind, 0, 2)                     \
    F(destinationLinear, 2, 1)              \
    F(unused3, 3, 1)                        \
    F(source3D, 4, 1)                       \
    F(unused5, 5, 1)                        \
    F(destination3D, 6, 1)                  \
    F(unused7, 7, 1)                        \
    F(formatCode, 8, 5)                     \
    F(destinationSampleCountLog2, 13, 2)    \
    F(sourceOriginNonZero, 15, 1)           \
    F(hasRegion, 16, 1)                     \
    F(hasSource, 17, 1)                     \
    F(filtered, 18, 1)                      \
    F(partialTiles, 19, 1)                  \
    F(destinationSparse, 20, 1)             \
    F(sourceSparse, 21, 1)                  \
    F(unused22, 22, 1)                      \
    F(patternFill, 23, 1)                   \
    F(textureBlit, 24, 1)                   \
    F(unused25, 25, 7)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS

    // Source kinds.
    static constexpr uint32_t kSourceTexture = 0, kSourceLinear = 1, kSourceNone = 2;
    // The format code of buffer blits by element size (1, 2, 4, 8 or 16 bytes); 0 for any other size.
    static uint32_t bufferFormatCode(uint32_t elementBytes);
    // The word of a buffer blit's main dispatch (copy, or fill); 0 for an element size without a code.
    static uint32_t bufferBlit(uint32_t elementBytes, bool fill);
    // The word of a buffer blit's edges: byte copy, byte fill, or byte fill with a pattern of 2 bytes or
    // more.
    static uint32_t bufferEdge(bool fill, bool longPattern);
};

// Word of fast-clear compute programs.
struct BlitFastClearWord : TKCBitWord<uint32_t, BlitFastClearWord> {
#define TKC_FIELDS(F)       \
    F(pass, 0, 3)           \
    F(texelSize, 3, 8)      \
    F(flag, 11, 1)          \
    F(unused, 12, 20)
    TKC_DECLARE_BIT_FIELDS(uint32_t, TKC_FIELDS)
#undef TKC_FIELDS

    // The colour pass of a texture fill with texels of `texelBytes` bytes.
    static uint32_t colourPass(uint32_t texelBytes);
    static constexpr uint32_t kMetadataPass = 6;
    // The compression-metadata transfer after a sparse mapping move.
    static constexpr uint32_t kCompressionMetadataTransfer = 0x802;
};

// Kernels of sparse-texture keys.
enum class BlitSparseKernel : uint32_t {
    CoalescedMappingBatch = 0,
    IndirectMapping = 1,
    AccessCounterBatch = 2,
    HeapMappingSingle = 4,
};

// Operations of the uber-blit kernel.
enum class UberBlitOperation : uint32_t {
    BufferCopyFillOrTextureToBuffer = 0,
    BufferToTextureFirstGroup = 1,
    BufferToTextureSecondGroup = 2,
    TextureToTexture = 3,
    FilteredTextureToTexture = 4,
    SparseMipTail = 5,
    IndirectCommands = 6,
};

// ceil(log2(n)), 0 below 2.
uint32_t blitCeilLog2(uint32_t n);

// The fragment key's device word for the device's 3-bit device index; 0 above 7.
uint32_t blitDeviceWord(uint32_t deviceIndex);

// The draw-buffer block of a blit's destination: a single-attachment compiler configuration of the
// destination's format. Project choice: the destination's sample count is both the raster and the
// colour sample count. `tileStorageSize` is the per-pixel tile storage the configuration computed. A
// null format gives the all-zero block.
struct BlitDrawBufferBlock {
    _TKCDrawBufferState block{};
    uint32_t tileStorageSize = 0;
};
BlitDrawBufferBlock blitDrawBufferBlock(const TextureFormat* format, uint32_t sampleCount);
// The block of a render blit: the tile-storage size in bits 12 to 20 of word 8.
_TKCDrawBufferState renderBlitDrawBufferBlock(const TextureFormat* format, uint32_t sampleCount);

}  // namespace Tarn
