// Render blits: a texture written by rendering one rectangle into it. The destination is the only
// colour attachment of a framebuffer built for the blit, a blit fragment program computes each pixel,
// and the rectangle goes to the hardware as a primitive block of four vertices in a fast 2D command.
// This header gives what the render blits compute: the configuration of a described blit, the blit
// words of the fragment key, the sampler, the primitive block's words, the rectangle's vertex and
// varying words, the header word and the fast-render fields of a blit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "isa/isp_primitive_block.h"
#include "platform/system/record_fields.h"
#include "submission/tarna_data_buffer_allocator.h"

namespace Tarn {

class TarnStreamHardwareCommandRec;

// A blit described word by word (raw memory or a fill into a multisample texture, a texture into a
// buffer wrapper, a buffer wrapper into a texture): eighteen u32 words and four flag bytes.
struct Blit3DConfig {
    enum Type : uint32_t { kRawToTexture = 1, kFill = 2, kTextureToBuffer = 3, kBufferToTexture = 4 };
    uint32_t type = 0;
    uint32_t sampleCount = 0;
    uint32_t textureX = 0, textureY = 0;  // blocks
    uint32_t formatCode = 0;
    uint32_t regionWidth = 0, regionHeight = 0;  // blocks
    uint32_t rowLengthPerSample = 0;
    uint32_t renderWidth = 0, renderHeight = 0;  // the framebuffer's size
    uint32_t bufferRowTexels = 0;
    uint32_t bufferBytesPerRow = 0;  // not read by the render blit
    uint32_t rectangleX = 0, rectangleY = 0;
    uint32_t slice = 0;
    uint32_t rectangleWidth = 0, rectangleHeight = 0;
    uint32_t extraWord = 0;
    uint8_t firstFlag = 0;  // set by fills whose rectangle does not start at the origin
    uint8_t secondFlag = 0, thirdFlag = 0, fourthFlag = 0;
};
static_assert(sizeof(Blit3DConfig) == 76, "eighteen words and four flag bytes");
static_assert(offsetof(Blit3DConfig, rectangleX) == 48 && offsetof(Blit3DConfig, slice) == 56 &&
              offsetof(Blit3DConfig, extraWord) == 68 && offsetof(Blit3DConfig, firstFlag) == 72 &&
              offsetof(Blit3DConfig, fourthFlag) == 75);

// The fragment driver table words 0-5 of a described blit (32-bit words).
struct Blit3DDriverWordsLayout {
    static constexpr size_t kSize = 24;
#define TARN_BLIT_3D_DRIVER_FIELDS(F) \
    F(textureX, 0, 0, 16)             \
    F(textureY, 2, 0, 16)             \
    F(regionWidth, 4, 0, 32)          \
    F(regionHeight, 8, 0, 32)         \
    F(rowLengthPerSample, 12, 0, 32)  \
    F(bufferRowTexels, 16, 0, 32)     \
    F(extraWord, 20, 0, 32)
    SYS_RECORD_FIELDS(TARN_BLIT_3D_DRIVER_FIELDS)
#undef TARN_BLIT_3D_DRIVER_FIELDS
};
// Writes the six driver words into the table's first three slots (slots past the table stay unwritten).
void writeBlit3DDriverWords(const Blit3DConfig& config, std::span<uint64_t> driverTable);

// Blit words of the fragment key: a texture-to-texture render blit (source three-dimensional, the
// framebuffer's samples) and a described blit.
uint32_t renderTextureBlitWord(bool source3D, uint32_t framebufferSampleCount);
uint32_t render3DBlitWord(const Blit3DConfig& config);

// The packed sampler of a render blit: filtered (linear minification and magnification) or not.
uint64_t renderBlitSamplerWord(bool filtered);

// The primitive block of a render blit: the five fragment state words, the variant's two precomputed
// primitive words, four vertices with five varying words each (`withTextureCoordinates`) or one.
ISPPFEncoderGen2::PrimitiveBlock renderBlitPrimitiveBlock(const std::array<uint32_t, 5>& fragmentStateWords,
                                                          uint32_t precomputedWord0, uint32_t precomputedWord1,
                                                          bool withTextureCoordinates, uint32_t framebufferSampleCount);

// One vertex of the rectangle: 24-bit fixed-point x and y (eight fractional bits, biased by 0x200000)
// and four zero bytes.
struct RenderBlitVertexLayout {
    static constexpr size_t kSize = 10;
    static constexpr uint32_t kBias = 0x200000;
#define TARN_RENDER_BLIT_VERTEX_FIELDS(F) F(x, 0, 0, 24) F(y, 3, 0, 24) F(reserved, 6, 0, 32)
    SYS_RECORD_FIELDS(TARN_RENDER_BLIT_VERTEX_FIELDS)
#undef TARN_RENDER_BLIT_VERTEX_FIELDS
};
// The hardware coordinate of pixel coordinate t.
uint32_t renderBlitCoordinate(uint32_t t);
// The four vertices (x0, y0), (x0, y1), (x1, y0), (x1, y1) into 40 bytes; false when `out` is shorter.
bool writeRenderBlitPositions(std::span<uint8_t> out, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

// A float rotated left by one bit (its sign in bit 0), the form the varyings take; 1.0 is 0x7F000000.
uint32_t renderBlitVarying(float value);
// Texture coordinates of the four vertices: (uA, vA), (uA, vB), (uB, vA), (uB, vB) at depth w.
struct RenderBlitTextureCoordinates {
    float uA = 0, vA = 0, uB = 1, vB = 1, w = 0;
};
// The varyings of the four vertices at stride `stride` words: word 0 of each is 1.0; with coordinates,
// words 1-3 are u, v, w and word 4 is 1.0. False when `area` is too short.
bool writeRenderBlitVaryings(std::span<uint32_t> area, uint32_t stride, const RenderBlitTextureCoordinates* coordinates);

// The block header word: the low seven bits of bytes 0 to 5 become 0x40, 0x41, 0x42, 0x43, 0x42, 0x41;
// bit 7 of each and bytes 6 and 7 are kept.
struct RenderBlitHeaderWordLayout {
    static constexpr size_t kSize = 8;
#define TARN_RENDER_BLIT_HEADER_FIELDS(F) \
    F(selector0, 0, 0, 7) F(selector1, 1, 0, 7) F(selector2, 2, 0, 7) F(selector3, 3, 0, 7) F(selector4, 4, 0, 7) F(selector5, 5, 0, 7)
    SYS_RECORD_FIELDS(TARN_RENDER_BLIT_HEADER_FIELDS)
#undef TARN_RENDER_BLIT_HEADER_FIELDS
};
uint64_t renderBlitHeaderWord(uint64_t header);

// The fast-render fields of a render blit that the framebuffer gives: the store-control word (0x300
// when the device's revision check holds or either store-control word is set, else 0x100), the
// framebuffer word and flag, the geometry block and tile size; then the rectangle over the block's
// first words when one is given.
struct RenderBlitFramebufferFields {
    bool revisionCheck = false;
    uint32_t storeControl[2] = {};
    uint32_t framebufferWord = 0;
    uint32_t framebufferFlagWord = 0;
    uint32_t width = 0, height = 0, sampleCount = 0;
    int32_t samplePositions[8][2] = {};
    uint32_t geometryWord = 0;
    uint32_t tileWidth = 0, tileHeight = 0;
};
struct RenderBlitRectangle {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};
void writeRenderBlitFields(TarnStreamHardwareCommandRec* command, const RenderBlitFramebufferFields& fields,
                           const RenderBlitRectangle* rectangle);
// The cache flag bytes from the blit flags (bit 3: 892; bit 1 or 2: 893).
void writeRenderBlitFlagBytes(TarnStreamHardwareCommandRec* command, uint32_t blitFlags);

// The fill value of a described blit: room for 2 x size - 1 bytes in pool 4, the value at the write
// position rounded up to a multiple of its size. Its GPU address (argument slot 9), or nothing for a
// size that is 0 or not a power of two (nothing placed). A pool that cannot give the room ends the process.
inline constexpr uint32_t kRenderBlitFillPool = 4;
std::optional<uint64_t> placeRenderBlitFillValue(HAL300::DataBufferAllocator& allocator, const void* value, uint64_t size);

// Argument slots of the blit fragment program a render blit writes: the source's descriptor (0-3),
// the packed sampler (8) and the source address (9); slots 0-11 are cleared first.
struct RenderBlitArgumentSlots {
    static constexpr uint32_t kDescriptor = 0, kSampler = 8, kSourceAddress = 9, kCleared = 12;
};
// Clears slots 0-11 and writes the given ones; false when the table is shorter than 12 slots.
bool writeRenderBlitArguments(std::span<uint64_t> arguments, const std::array<uint64_t, 4>* descriptor,
                              std::optional<uint64_t> sampler, uint64_t sourceAddress);

// The rectangle's primitive block in pool 14 at the write position: the block's words, the varyings at
// the start of its vertex area (stride: its vertex size in words), the index word after its header
// words with its selectors, and the four positions after the index word; the write position advances
// past them (188 bytes with texture coordinates, 116 without). The primitive control word (the first
// word of the block's control-stream entry, project choice) is the result. A pool that cannot give the
// room ends the process; nothing for a block whose vertex area cannot hold the varyings.
inline constexpr uint32_t kRenderBlitPrimitivePool = 14;
inline constexpr uint64_t kRenderBlitPositionBytes = 40;
struct RenderBlitRectangleCorners {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::optional<uint64_t> emitRenderBlitPrimitiveBlock(HAL300::DataBufferAllocator& allocator,
                                                     const ISPPFEncoderGen2::PrimitiveBlock& block,
                                                     const RenderBlitRectangleCorners& corners,
                                                     const RenderBlitTextureCoordinates* coordinates);

}  // namespace Tarn
