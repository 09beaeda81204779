// Texture fills of the blit encoder: the fast-clear argument record and its three builders, the texture
// facts a fill reads, the road a fill takes (buffer, raw view, or fast clear of whole macroblocks with the
// edges through a view) with its macroblock geometry and edge strips, the pattern expansion every road
// shares, and the process-wide switch that keeps fills off the pixel back-end compression.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "blit/blit_view_formats.h"
#include "platform/kiln/texture_descriptor.h"
#include "platform/system/record_fields.h"
#include "texture/texture_layout.h"

namespace Tarn {

namespace HAL300 {
class Texture;
}

// The 48-byte record the fast-clear program reads. The clear pattern is two 8-byte halves of one
// 16-byte field; nothing is ever written past its end.
struct FastClearArgumentsLayout {
    static constexpr size_t kSize = 48;
    static constexpr uint32_t kClearPatternBytes = 16;
    static constexpr SysRecordField clearPatternLow = sysByteField("clearPatternLow", 0, 8);
    static constexpr SysRecordField clearPatternHigh = sysByteField("clearPatternHigh", 8, 8);
    static constexpr SysRecordField texelCode = sysByteField("texelCode", 16, 4);
    static constexpr SysRecordField extentX = sysByteField("extentX", 20, 4);
    static constexpr SysRecordField extentY = sysByteField("extentY", 24, 4);
    static constexpr SysRecordField originX = sysByteField("originX", 28, 4);
    static constexpr SysRecordField originY = sysByteField("originY", 32, 4);
    static constexpr SysRecordField tileRowPitch = sysByteField("tileRowPitch", 36, 4);
    static constexpr SysRecordField sampleCount = sysByteField("sampleCount", 40, 4);
    static constexpr SysRecordField compressionRatio = sysByteField("compressionRatio", 44, 2);
    static constexpr SysRecordField macroblockMode = sysByteField("macroblockMode", 46, 1);
    static constexpr SysRecordField memoryOrder2 = sysByteField("memoryOrder2", 47, 1);
    static constexpr std::array<SysRecordField, 12> fields{
        clearPatternLow, clearPatternHigh, texelCode,    extentX,          extentY,        originX,
        originY,         tileRowPitch,     sampleCount, compressionRatio, macroblockMode, memoryOrder2};
};
using FastClearArguments = SysRecord<FastClearArgumentsLayout>;

// What the fast-clear builders read of a texture plane.
struct FastClearTextureFacts {
    uint64_t pixelFormat = 0;
    uint32_t bytesPerPixel = 0;      // of the plane
    bool hasMetadata = false;
    uint32_t metadataLevels = 0;     // levels the compression metadata covers
    uint8_t memoryOrder = 0;
    bool interchange32 = false;      // stored in 32-pixel-wide interchange tiles
    uint32_t footprint = 0;          // 0 lossless, 1 to 3 lossy
    uint32_t rotation = 0;
    uint32_t sampleCount = 1;        // rounded up to a power of two
    uint32_t width = 1;
    uint32_t firstLevelOffset = 0;
    bool macroblock16x8 = false;
};

FastClearTextureFacts fastClearTextureFacts(const HAL300::Texture& texture, uint32_t plane);

// The texel sizes the fast-clear programs exist for.
bool isFastClearTexelSize(uint32_t texel);

class BlitDispatchParametersGen2_2 {
public:
    static uint32_t getFastClearShaderTexelSize(const FastClearTextureFacts& t);
    static uint32_t getFastClearShaderTexelSize(const HAL300::Texture& texture, uint32_t plane);
    // Writes the record for a clear to clearValue (packed pixel bytes of the plane, four 16-bit channels for
    // the 5-byte formats; a value shorter than the texel is repeated) and sets multiplierOut to the grid-width
    // multiplier. False, with nothing written, when the value is empty or the texel size has no fast-clear
    // program (the pattern would not fit the 16-byte field): such levels are filled through a view.
    static bool setupFastClearArguments(FastClearArguments& arguments, uint32_t& multiplierOut,
                                        std::span<const uint8_t> clearValue, const FastClearTextureFacts& t,
                                        uint32_t level, uint32_t originX, uint32_t originY, uint32_t extentX,
                                        uint32_t extentY);
};

class BlitDispatchParametersGen2_3 {
public:
    static void setupFastClearToBlackArguments(FastClearArguments& arguments, const FastClearTextureFacts& t,
                                               uint32_t originX, uint32_t originY, uint32_t extentX,
                                               uint32_t extentY);
};

// Whether TARN_DISABLE_PBE_COMPRESSION is set: read once per process, unset or unreadable is false.
bool disablePBECompressionOnUICC();

// ---- Texture fill plans ----

struct FillRect {
    uint64_t width = 0, height = 0, x = 0, y = 0;
    friend bool operator==(const FillRect&, const FillRect&) = default;
};

struct TextureFillRequest {
    uint32_t level = 0, slice = 0;
    uint64_t x = 0, y = 0, z = 0, width = 0, height = 0, depth = 0;
    std::span<const uint8_t> pattern;
};
// The request of an API fill: the level, slice and region, and the pattern's `length` bytes.
TextureFillRequest textureFillRequest(uint32_t level, uint32_t slice, const KLNRegion& region, const void* bytes,
                                      uint64_t length);

// What a fill reads of its texture (the adapter below fills it from a texture object).
struct TextureFillFacts {
    uint64_t textureType = 0;
    uint64_t pixelFormat = 0;
    uint32_t sampleCount = 1;
    uint32_t width = 1, height = 1;  // first level of the storage
    uint32_t depth = 1;
    uint32_t baseLevel = 0;
    uint32_t levelCount = 1;         // levels of the texture (a view's own)
    uint32_t sliceCount = 1;         // slices a fill may address
    uint32_t texelBytes = 0;         // T0: bytes per texel or block
    bool sparse = false;
    uint32_t footprint = 0;
    bool hasMetadata = false;
    uint32_t compressedLevels = 0;
    uint32_t macroblockWidth = 0, macroblockHeight = 0;  // of plane 0 when compressed
    uint32_t fastClearTexelSize = 0;
};

TextureFillFacts textureFillFacts(const HAL300::Texture& texture);

// Nothing: an empty pattern, or a request outside the texture (`refused`).
enum class TextureFillRoad : uint8_t { Nothing, Buffer, View, FastClear };
enum class FillEngine : uint8_t { Hardware, Kernel };

struct TextureFillPlan {
    TextureFillRoad road = TextureFillRoad::Nothing;
    bool refused = false;        // level, slice or region outside the texture: nothing is encoded
    uint32_t aliasType = 0;
    uint32_t blitFlags = 0;      // 8 under the compression switch
    TextureFillRequest region;   // normalised by texture type
    // Buffer road: byte range of the texture's memory.
    uint64_t bufferOffset = 0, bufferSize = 0;
    // Fast-clear road: macroblock geometry of the level.
    uint32_t mbW = 0, mbH = 0, mbWs = 0, levelW = 0, levelH = 0;
    uint32_t cntX = 0, cntY = 0, fx = 0, fy = 0, ex = 0, ey = 0, nX = 0, nY = 0;
    uint64_t ax0 = 0, ax1 = 0, ay0 = 0, ay1 = 0;
    bool wholeRegionByView = false;  // no whole macroblock: the edge view fills everything
    uint32_t stripCount = 0;         // top, bottom, left, right in that order, those present
    std::array<FillRect, 4> strips{};
    uint32_t shift = 0;              // edge coordinates doubled for a 4-sample texture on the hardware engine
    bool edgeViewSingleSample2x2 = false;
    bool black = false;              // the interior needs only the metadata pass
    uint32_t metadataGridX = 0, metadataGridY = 0;
};

// The alias type the raw view format of a fill level is chosen with: 0 without compressed levels, 2 for a
// lossy compressed level, else 1. Mipmap generation's level-by-level roads use the same rule.
uint32_t fillAliasType(bool hasMetadata, uint32_t compressedLevels, uint32_t footprint, uint32_t level);

// The road and geometry of a texture fill. An empty pattern plans nothing; a level, slice or region
// outside the texture is refused.
TextureFillPlan planTextureFill(const TextureFillFacts& t, const TextureFillRequest& request, FillEngine engine,
                                bool disablePBE);

// The raw view a fill writes its level through: its format on `engine` and the view request over
// `texture` at (slice, level). The fast-clear road's edge view keeps the texture's samples; the other
// roads take the format's multiplier as the view's sample count.
struct TextureFillView {
    BlitViewFormat format;
    TextureBlitViewRequest request;
};
TextureFillView textureFillView(BlitEngine engine, const HAL300::Texture& texture, const TextureFillFacts& facts,
                                const TextureFillPlan& plan, uint32_t slice, uint32_t level);

// Writes `size` bytes to `out`, byte i being pattern[i mod pattern.size()]. False (nothing written) for an
// empty pattern.
bool expandFillPattern(std::span<const uint8_t> pattern, std::span<uint8_t> out);

} // namespace Tarn
