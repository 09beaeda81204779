/*
 * Plans how a texture region is filled and computes the arguments of fast clears. The facts
 * functions reduce a texture to plain values, and planTextureFill combines them with a request to
 * pick a road: a byte range for buffers, a texture view, or a fast clear of whole macroblocks with
 * up to four edge strips. setupFastClearArguments then turns a clear value into the argument
 * block, and textureFillView describes the view for one slice and level. Nothing here encodes
 * commands, and the only state kept between calls is the cached environment switch.
 */
#include "blit/tarna_blit_fills.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "device/support/tarns_util.h"
#include "platform/plinth/plinth.h"
#include "texture/compression_metadata.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

using L = FastClearArgumentsLayout;

// Pixel formats whose fast clear works in 5-byte texels of four 10-bit channels.
bool isTenBitFastClearFormat(uint64_t pixelFormat)
{
    return pixelFormat == 552 || pixelFormat == 553 || (pixelFormat >= 630 && pixelFormat <= 641);
}

// Lossy formats whose first footprint stores at ratio 7 instead of 6.
bool isRatio7Format(uint64_t pixelFormat)
{
    switch (pixelFormat) {
    case 90: case 91: case 94: case 554: case 555: case 586: case 587: case 628: case 629: return true;
    default: return false;
    }
}

// The 5-byte clear value of those formats: four 10-bit channels.
constexpr SysRecordField kTenBitChannels[4] = {{"c0", 0, 0, 10}, {"c1", 1, 2, 10}, {"c2", 2, 4, 10}, {"c3", 3, 6, 10}};
// Each channel starts 10 bits after the one before, at byte i and bit 2 * i; the last runs from
// bit 30 to bit 39 and so ends exactly at the fifth byte.
static_assert(sysRecordFieldsValid(kTenBitChannels, 5));

// A level is never smaller than 1: size 100 gives 12 at shift 3 and 1 at shift 7. Shifts of 32 or
// more are caught first because C++ leaves them undefined for a 32-bit value.
uint32_t levelSize(uint32_t size, uint32_t shift) { return shift >= 32 ? 1 : std::max(size >> shift, 1u); }

// The sum is made in 64 bits so that it does not wrap for 32-bit sizes. The divisor must not be 0;
// 17 over 16 gives 2, and 0 over 16 gives 0.
uint32_t ceilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Overlays the first count bytes of the 16-byte pattern and writes both halves back. Bytes past
// count keep what the argument block already held, so a 10-byte pattern leaves bytes 10 to 15 as
// they were.
void setPattern(FastClearArguments& a, const uint8_t* bytes, uint32_t count)
{
    uint8_t pattern[L::kClearPatternBytes];
    const uint64_t low = a.get(L::clearPatternLow), high = a.get(L::clearPatternHigh);
    std::memcpy(pattern, &low, 8);
    std::memcpy(pattern + 8, &high, 8);
    std::memcpy(pattern, bytes, std::min<uint32_t>(count, L::kClearPatternBytes));
    uint64_t outLow = 0, outHigh = 0;
    std::memcpy(&outLow, pattern, 8);
    std::memcpy(&outHigh, pattern + 8, 8);
    a.set(L::clearPatternLow, outLow);
    a.set(L::clearPatternHigh, outHigh);
}

uint32_t macroblockMode(const FastClearTextureFacts& t)
{
    // The 32-wide interchange tile wins when both facts are set.
    if (t.interchange32) return 1;
    return t.macroblock16x8 ? 2 : 0;
}

} // namespace

FastClearTextureFacts fastClearTextureFacts(const HAL300::Texture& texture, uint32_t plane)
{
    FastClearTextureFacts f;
    f.pixelFormat = texture.pixelFormat;
    f.bytesPerPixel = texture.bytesPerBlock(plane);
    f.hasMetadata = texture.hasCompressionMetadata();
    f.metadataLevels = texture.compressedLevelCount();
    f.memoryOrder = texture.memoryOrder();
    // The tile width is asked for only when there is metadata in interchange order; otherwise
    // interchange32 keeps its default. A plinth-backed texture answers for its own plane, others
    // for plane 0.
    if (f.hasMetadata && f.memoryOrder == kTarnMemoryOrderInterchange) {
        const uint32_t tileWidth = texture.plinth ? PlinthGetCompressedTileWidthOfPlane(texture.plinth, texture.plinthPlane)
                                                  : texture.interchangePlaneInfo(0).tileWidth;
        f.interchange32 = tileWidth == 32;
    }
    f.footprint = TarnTextureCompressionSettings::footprint(texture.compressionSettings, 0);
    f.rotation = texture.rotation;
    // Rounds up to a power of two and turns 0 into 1, so the pitch computation never sees a zero
    // sample count; 3 becomes 4.
    f.sampleCount = std::bit_ceil(std::max(texture.sampleCount, 1u));
    f.width = texture.width;
    f.firstLevelOffset = texture.baseLevel;
    f.macroblock16x8 = texture.is16x8Macroblock();
    return f;
}

bool isFastClearTexelSize(uint32_t texel)
{
    // planTextureFill uses this as its gate for the fast-clear road; a texel of 32 bytes, for
    // instance, goes through the view instead.
    return texel == 1 || texel == 2 || texel == 4 || texel == 5 || texel == 8 || texel == 16;
}

uint32_t BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(const FastClearTextureFacts& t)
{
    // The ten-bit formats are tested first, so they give 5 even on 32-wide interchange tiles.
    // Elsewhere such tiles are cleared four pixels at a time: 4 bytes per pixel make a 16-byte
    // texel.
    if (isTenBitFastClearFormat(t.pixelFormat)) return 5;
    return t.interchange32 ? t.bytesPerPixel * 4 : t.bytesPerPixel;
}

uint32_t BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(const HAL300::Texture& texture, uint32_t plane)
{
    return getFastClearShaderTexelSize(fastClearTextureFacts(texture, plane));
}

// Refuses before the first write, so on false both the argument block and multiplierOut are
// unchanged.
bool BlitDispatchParametersGen2_2::setupFastClearArguments(FastClearArguments& a, uint32_t& multiplierOut,
                                                           std::span<const uint8_t> clearValue,
                                                           const FastClearTextureFacts& t, uint32_t level,
                                                           uint32_t originX, uint32_t originY, uint32_t extentX,
                                                           uint32_t extentY)
{
    const uint32_t bpp = t.bytesPerPixel;
    const uint32_t texel = getFastClearShaderTexelSize(t);
    // The pattern must fit the 16-byte field: 32-wide interchange tiles of more than 4 bytes per pixel, and
    // texels above 16 bytes, have no fast clear.
    if (clearValue.empty() || texel == 0 || texel > L::kClearPatternBytes || bpp == 0) return false;
    // Needed beside the texel test because a ten-bit format reports 5 whatever its pixel size. It
    // also bounds the loop below, which writes 4 * bpp bytes into a 16-byte array.
    if (t.interchange32 && bpp * 4 > L::kClearPatternBytes) return false;

    // The value, repeated when shorter than what the rules read (at most 16 bytes).
    uint8_t value[L::kClearPatternBytes];
    expandFillPattern(clearValue, value);

    // Rotation 4 in interchange order exchanges the axes, so extent and origin must be swapped
    // together.
    const bool swap = t.memoryOrder == kTarnMemoryOrderInterchange && t.rotation == 4;
    a.set(L::extentX, swap ? extentY : extentX);
    a.set(L::extentY, swap ? extentX : extentY);
    a.set(L::originX, swap ? originY : originX);
    a.set(L::originY, swap ? originX : originY);
    a.set(L::sampleCount, t.sampleCount);
    a.set(L::memoryOrder2, t.memoryOrder == kTarnMemoryOrderTiled ? 1 : 0);
    a.set(L::macroblockMode, macroblockMode(t));

    uint8_t pattern[L::kClearPatternBytes] = {};
    uint32_t patternBytes = 0;
    if (t.interchange32) {
        // Lays one pixel down four times; with 4 bytes per pixel this fills all 16 bytes.
        for (uint32_t i = 0; i < 4 * bpp; ++i) pattern[i] = value[i % bpp];
        patternBytes = (texel / 4) * 4;
    } else if (texel <= 3) {
        // Repeats the texel until at least four bytes are covered: sizes 1 and 2 give 4 bytes,
        // size 3 gives 6. The count on the next line follows the same steps.
        for (uint32_t offset = 0; offset < 4; offset += texel) std::memcpy(pattern + offset, value, texel);
        patternBytes = ((3 / texel) + 1) * texel;
    } else if (texel == 5) {
        // The top 10 bits of each 16-bit channel, packed into 40 bits, twice.
        uint16_t c[4];
        // Reads eight bytes of the expanded value, so a shorter clear value repeats across the
        // channels. A channel of 65535 becomes 1023, the largest 10-bit number.
        std::memcpy(c, value, sizeof c);
        for (uint32_t i = 0; i < 4; ++i) {
            sysRecordSet(std::span<uint8_t>(pattern, 5), kTenBitChannels[i], c[i] >> 6u);
            sysRecordSet(std::span<uint8_t>(pattern + 5, 5), kTenBitChannels[i], c[i] >> 6u);
        }
        patternBytes = 10;
    } else {
        // Copies whole 4-byte words, which takes texels of 4, 8 and 16 bytes entirely.
        std::memcpy(pattern, value, (texel / 4) * 4);
        patternBytes = (texel / 4) * 4;
    }
    setPattern(a, pattern, patternBytes);

    // The ratio stays 8 for levels without metadata and for footprints outside 1 to 3. Plans from
    // planTextureFill send footprints 1 and 2 through the view, so those cases matter only to
    // other callers.
    uint32_t ratio = 8;
    if (t.hasMetadata && level < t.metadataLevels) {
        switch (t.footprint) {
        case 1: ratio = isRatio7Format(t.pixelFormat) ? 7 : 6; break;
        case 2: ratio = 5; break;
        case 3: ratio = 4; break;
        default: break;
        }
    }
    a.set(L::compressionRatio, ratio);

    if (t.memoryOrder == kTarnMemoryOrderTiled) {
        uint32_t element = bpp;
        // At ratio 4 an element counts half its bytes but never less than one: 4 becomes 2, while
        // 1 stays 1.
        if (ratio == 4 && texel != 5) element = std::max(bpp, 2u) / 2;
        else if (ratio == 6 && texel == 5) element = 4;
        const uint32_t p = element * t.sampleCount;
        // Splits 16 KiB into a near-square tile from the position of the element size's top bit.
        // For 4 bytes and one sample z is 29, giving 1 << (14 - 8) = 64 elements across and 128 >>
        // 1 = 64 rows, and 64 * 64 * 4 = 16384.
        const int z = std::countl_zero(p);
        // Elements across and rows of one 16 KiB tile; sizes beyond one tile row keep one element across.
        uint64_t across = (z >> 1) >= 8 ? uint64_t{1} << ((z >> 1) - 8) : 1;
        const uint32_t rowShift = static_cast<uint32_t>(32 - z) >> 1;
        const uint64_t rows = rowShift < 8 ? 128u >> rowShift : 1;
        // A one-byte element could not be halved above, so the tile is made twice as wide instead,
        // 256 rather than 128.
        if (ratio == 4 && texel == 1) across = 256;
        const uint32_t w = levelSize(t.width, t.firstLevelOffset + level);
        // The pitch counts the elements, samples included, in a row of tiles. In the 64 by 64 case
        // a level 100 wide needs two tiles, so the pitch is 64 * 1 * 64 * 2 = 8192.
        const uint64_t pitch = rows * t.sampleCount * across * ceilDiv(w, across);
        a.set(L::tileRowPitch, pitch & 0xffffffffu);  // project choice: kept to the field's 32 bits
    }

    const uint32_t g = t.interchange32 ? texel / 4 : texel;
    // One-byte texels have a code of their own; otherwise the code is the size less one, so 4
    // gives 3, except that 16 bytes per pixel share 7 with size 8. The code is then repeated in
    // all four bytes of the word.
    const uint32_t code = g == 1 ? 96 : (bpp == 16 ? 7 : g - 1);
    const uint8_t codes[4] = {static_cast<uint8_t>(code), static_cast<uint8_t>(code), static_cast<uint8_t>(code),
                              static_cast<uint8_t>(code)};
    uint32_t codeWord = 0;
    std::memcpy(&codeWord, codes, 4);
    a.set(L::texelCode, codeWord);

    // Half the texel size, rounded up: 1 gives 1, 5 gives 3 and 16 gives 8.
    multiplierOut = (texel + 1) / 2;
    return true;
}

// Takes extent and origin as given, without the axis swap of the general case. Pattern,
// compression ratio and tile-row pitch are not written and keep whatever the block held.
void BlitDispatchParametersGen2_3::setupFastClearToBlackArguments(FastClearArguments& a,
                                                                  const FastClearTextureFacts& t, uint32_t originX,
                                                                  uint32_t originY, uint32_t extentX, uint32_t extentY)
{
    a.set(L::extentX, extentX);
    a.set(L::extentY, extentY);
    a.set(L::originX, originX);
    a.set(L::originY, originY);
    a.set(L::sampleCount, t.sampleCount);
    a.set(L::memoryOrder2, t.memoryOrder == kTarnMemoryOrderTiled ? 1 : 0);
    a.set(L::macroblockMode, macroblockMode(t));
    a.set(L::texelCode, 0);
}

bool disablePBECompressionOnUICC()
{
    // The environment is read on the first call only; later changes to the variable have no effect
    // in this process.
    static const bool value = [] {
        bool v = false;
        findEnvVarNum("TARN_DISABLE_PBE_COMPRESSION", v, false);
        return v;
    }();
    return value;
}

TextureFillView textureFillView(BlitEngine engine, const HAL300::Texture& texture, const TextureFillFacts& facts,
                                const TextureFillPlan& plan, uint32_t slice, uint32_t level)
{
    TextureFillView v;
    v.format = blitTextureViewFormat(engine, facts.texelBytes, facts.sampleCount, facts.pixelFormat, 0,
                                     static_cast<BlitFormatAliasType>(plan.aliasType),
                                     facts.sampleCount == 2 && facts.texelBytes == 16);
    // A fast clear keeps the texture's real sample count, while a view fill takes the multiplier
    // of the chosen format, at least 1.
    const uint32_t samples = plan.road == TextureFillRoad::FastClear ? facts.sampleCount : std::max(v.format.multiplier, 1u);
    TextureBlitViewRequest& q = v.request;
    q.pixelFormat = v.format.pixelFormat;
    q.usage = texture.usage;
    q.compressionSettings = texture.compressionSettings;
    q.colorSpaceConversion = texture.colorSpaceConversion;
    q.slice = slice;
    q.level = level;
    q.plinth = texture.plinth;
    q.plinthPlane = texture.plinthPlane;
    q.plinthSlice = texture.plinthSlice;
    q.sampleCount = samples;
    // Array and cube textures become plain 2D views, because the request already names one slice.
    // 3D is tested first and so wins over the sample count.
    q.textureType = facts.textureType == KLNTextureType3D ? KLNTextureType3D
                    : samples >= 2                         ? KLNTextureType2DMultisample
                                                           : KLNTextureType2D;
    return v;
}

bool expandFillPattern(std::span<const uint8_t> pattern, std::span<uint8_t> out)
{
    if (pattern.empty()) return false;
    // The last repeat may be cut: a 3-byte pattern in 16 bytes ends with its first byte. An empty
    // pattern would mean a modulo by zero, hence the early return, which leaves out untouched.
    for (size_t i = 0; i < out.size(); ++i) out[i] = pattern[i % pattern.size()];
    return true;
}

TextureFillFacts textureFillFacts(const HAL300::Texture& texture)
{
    TextureFillFacts f;
    f.textureType = texture.textureType;
    f.pixelFormat = texture.pixelFormat;
    f.sampleCount = texture.sampleCount;
    f.width = texture.width;
    f.height = texture.height;
    f.depth = texture.depth;
    f.baseLevel = texture.baseLevel;
    f.levelCount = texture.viewLevelCount;
    f.sliceCount = std::max(texture.getNumSlices(), 1u);
    f.texelBytes = texture.format ? texture.format->bytesPerTexel : 0;
    f.sparse = texture.sparsePageSize != 0;
    f.footprint = TarnTextureCompressionSettings::footprint(texture.compressionSettings, 0);
    f.hasMetadata = texture.hasCompressionMetadata();
    f.compressedLevels = texture.compressedLevelCount();
    // Without metadata the macroblock sizes keep their defaults; the planner tests hasMetadata
    // before it relies on them.
    if (f.hasMetadata) {
        const MacroblockSize mb = CompressionMetadataGen2::getMacroBlockDimensions(
            texture.plinth, texture.plinthPlane, texture.pixelFormat, texture.format, texture.hwLayout, 0,
            texture.sampleCount);
        f.macroblockWidth = mb.width;
        f.macroblockHeight = mb.height;
    }
    f.fastClearTexelSize = BlitDispatchParametersGen2_2::getFastClearShaderTexelSize(texture, 0);
    return f;
}

uint32_t fillAliasType(bool hasMetadata, uint32_t compressedLevels, uint32_t footprint, uint32_t level)
{
    // The result is 0 without compression, 2 for a compressed level with a nonzero footprint, and
    // 1 for the remaining levels of a compressed texture.
    if (!hasMetadata || compressedLevels == 0) return 0;
    return level < compressedLevels && footprint != 0 ? 2 : 1;
}

// Decides in order: empty pattern, bounds, buffer, view, fast clear. Each early return leaves the
// later fields at their defaults, so a caller must look at refused and road before reading the
// macroblock fields.
TextureFillPlan planTextureFill(const TextureFillFacts& t, const TextureFillRequest& request, FillEngine engine,
                                bool disablePBE)
{
    TextureFillPlan p;
    p.region = request;
    if (request.pattern.empty()) return p;  // nothing to repeat: nothing is encoded
    p.aliasType = fillAliasType(t.hasMetadata, t.compressedLevels, t.footprint, request.level);
    const bool pbe = disablePBE && t.hasMetadata && t.compressedLevels != 0;
    p.blitFlags = pbe ? 8 : 0;

    // A reference into the plan, so the dimensions forced below are also what the caller finds in
    // p.region.
    TextureFillRequest& r = p.region;
    // Dimensions the type lacks are set to 1 whatever the caller passed, but the origins are kept.
    // A 2D request with z = 1 is therefore refused by the bounds check.
    switch (t.textureType) {
    case KLNTextureType2D: case KLNTextureType2DArray: case KLNTextureType2DMultisample: case KLNTextureTypeCube:
    case KLNTextureTypeCubeArray: case KLNTextureType2DMultisampleArray:
        r.depth = 1;
        break;
    case KLNTextureType1D: case KLNTextureType1DArray:
        r.height = 1;
        r.depth = 1;
        break;
    default: break;
    }

    // The region must lie inside the level (and the level and slice inside the texture).
    auto outside = [](uint64_t origin, uint64_t size, uint64_t limit) { return size > limit || origin > limit - size; };
    const uint32_t shift = t.baseLevel + request.level;
    const bool is3D = t.textureType == KLNTextureType3D;
    // The helper compares the size first, so limit - size cannot wrap and origin + size is never
    // formed. With limit 64 and size 16, origin 48 passes and 49 is refused.
    if (request.level >= t.levelCount || request.slice >= t.sliceCount ||
        outside(r.x, r.width, levelSize(t.width, shift)) ||
        outside(r.y, r.height, t.textureType == KLNTextureTypeTextureBuffer ? 1 : levelSize(t.height, shift)) ||
        outside(r.z, r.depth, is3D ? levelSize(t.depth, shift) : 1)) {
        p.refused = true;
        return p;
    }

    if (t.textureType == KLNTextureTypeTextureBuffer) {
        // Positions become bytes: x = 10 and width 100 with 4-byte single-sample texels give
        // offset 40 and size 400.
        const uint64_t e = uint64_t{t.sampleCount} * t.texelBytes;
        p.road = TextureFillRoad::Buffer;
        p.bufferOffset = r.x * e;
        p.bufferSize = r.width * e;
        return p;
    }

    // Texel sizes without a fast-clear program (32-wide interchange tiles of more than 4 bytes per pixel)
    // and levels without a macroblock size go through the view.
    const bool fastClear = t.hasMetadata && !t.sparse && request.level < t.compressedLevels && t.footprint != 1 &&
                           t.footprint != 2 && isFastClearTexelSize(t.fastClearTexelSize) && t.macroblockWidth != 0 &&
                           t.macroblockHeight != 0;
    if (!fastClear) {
        p.road = TextureFillRoad::View;
        return p;
    }
    p.road = TextureFillRoad::FastClear;
    p.mbW = t.macroblockWidth;
    p.mbH = t.macroblockHeight;
    p.mbWs = (t.sampleCount == 4 || t.sampleCount == 8) ? p.mbW * 2 : p.mbW;
    p.levelW = levelSize(t.width, t.baseLevel + request.level);
    p.levelH = levelSize(t.height, t.baseLevel + request.level);
    p.cntX = ceilDiv(p.levelW, p.mbW);
    p.cntY = ceilDiv(p.levelH, p.mbH);
    p.fx = ceilDiv(r.x, p.mbW);
    p.fy = ceilDiv(r.y, p.mbH);
    const uint64_t endX = r.x + r.width, endY = r.y + r.height;
    // The start is rounded up and the end down, so only whole macroblocks count. An end on the
    // level's edge takes in the partial last block: with a width of 100 and 16-wide blocks, an end
    // of 60 gives 3, but 100 gives 7.
    p.ex = endX == p.levelW ? p.cntX : static_cast<uint32_t>(endX / p.mbW);
    p.ey = endY == p.levelH ? p.cntY : static_cast<uint32_t>(endY / p.mbH);
    // A region inside one block can end before it starts: x = 17 and width 10 give fx = 2 and ex =
    // 1. Without this test the unsigned difference would wrap.
    if (p.ex < p.fx || p.ey < p.fy) {
        p.nX = p.nY = 0;
    } else {
        p.nX = p.ex - p.fx;
        p.nY = p.ey - p.fy;
    }
    p.ax0 = uint64_t{p.fx} * p.mbW;
    p.ax1 = uint64_t{p.ex} * p.mbW;
    p.ay0 = uint64_t{p.fy} * p.mbH;
    p.ay1 = uint64_t{p.ey} * p.mbH;

    // With four samples on the hardware engine the edge view is single-sampled and twice as large
    // on both axes, so each strip is doubled: x = 10 becomes 20.
    const bool twoByTwo = engine == FillEngine::Hardware && t.sampleCount == 4;
    p.edgeViewSingleSample2x2 = twoByTwo;
    p.shift = twoByTwo ? 1 : 0;
    auto shifted = [&](FillRect rect) {
        return FillRect{rect.width << p.shift, rect.height << p.shift, rect.x << p.shift, rect.y << p.shift};
    };
    const bool aligned = r.x == p.ax0 && r.y == p.ay0 && endX <= p.ax1 && endY <= p.ay1;
    if (p.nX == 0 || p.nY == 0) {
        // With no whole block to clear, the region becomes a single strip for the view. An aligned
        // region of zero width and height gets no strip at all.
        if (!aligned || r.width != 0 || r.height != 0) {
            p.wholeRegionByView = true;
            p.strips[p.stripCount++] = shifted({r.width, r.height, r.x, r.y});
        }
        return p;
    }
    if (!aligned) {
        // At the level's edge ay1 can lie past the region's end, so the smaller of the two bounds
        // the side strips.
        const uint64_t rows = std::min(endY, p.ay1) - p.ay0;
        // Top and bottom strips span the full width and the side strips only the rows between, so
        // none overlap. For 16 by 16 blocks in a larger level, a 100 by 100 region at (10, 10) has
        // its blocks from 16 to 96, leaving strips of 100 by 6, 100 by 14, 6 by 80 and 14 by 80.
        if (r.y != p.ay0) p.strips[p.stripCount++] = shifted({r.width, p.ay0 - r.y, r.x, r.y});
        if (endY > p.ay1) p.strips[p.stripCount++] = shifted({r.width, endY - p.ay1, r.x, p.ay1});
        if (r.x != p.ax0) p.strips[p.stripCount++] = shifted({p.ax0 - r.x, rows, r.x, p.ay0});
        if (endX > p.ax1) p.strips[p.stripCount++] = shifted({endX - p.ax1, rows, p.ax1, p.ay0});
    }

    // Black when the first T0 bytes of the (repeated) pattern are zero.
    p.black = true;
    for (uint32_t i = 0; i < t.texelBytes; ++i)
        if (request.pattern[i % request.pattern.size()] != 0) p.black = false;
    // Doubling for 4 or 8 samples can bring a 16-wide block to 32; 10 blocks across then make 40
    // grid columns.
    p.metadataGridX = p.mbWs == 32 ? p.nX * 4 : p.nX;
    p.metadataGridY = p.nY;
    return p;
}

TextureFillRequest textureFillRequest(uint32_t level, uint32_t slice, const KLNRegion& region, const void* bytes,
                                      uint64_t length)
{
    TextureFillRequest request;
    request.level = level;
    request.slice = slice;
    request.x = region.origin.x;
    request.y = region.origin.y;
    request.z = region.origin.z;
    request.width = region.size.width;
    request.height = region.size.height;
    request.depth = region.size.depth;
    // The span refers to the caller's bytes without copying them, and the plan's region carries
    // the same span, so the bytes must outlive both. A length of 0 yields a plan that fills
    // nothing.
    request.pattern = std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), length);
    return request;
}

} // namespace Tarn
