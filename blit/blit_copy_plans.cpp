// The decisions of the texture copies that encode nothing: see blit/tarna_blit_texture_copies.h.
#include <algorithm>
#include <bit>

#include "blit/tarna_blit_texture_copies.h"
#include "texture/compression_metadata.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

bool isCombinedDepthStencil(uint64_t f) { return f == kBlitDepth24Stencil8 || f == kBlitDepth32Stencil8; }
bool isStencilView(uint64_t f) { return f == kBlitStencilView8 || f == kBlitStencilView32; }

uint32_t metadataLevels(const HAL300::Texture& t) { return t.hasCompressionMetadata() ? t.compressedLevelCount() : 0; }

// The metadata texture of a plane, or null.
const HAL300::Texture* metadataPlane(const HAL300::Texture& t, uint32_t plane)
{
    const CompressionMetadataGen2* m = t.getCompressionMetadata();
    return m && plane < 2 ? m->metadataPlanes[plane].get() : nullptr;
}

constexpr uint32_t kWrapperLimit = 0x7fff;

}  // namespace

BlitPlanePairing blitCopyPlanePairing(uint64_t destinationFormat, uint32_t destinationPlanes, uint64_t sourceFormat,
                                      uint32_t sourcePlanes)
{
    BlitPlanePairing p;
    p.count = std::min(destinationPlanes, sourcePlanes);
    p.destinationStart = isStencilView(sourceFormat) && isCombinedDepthStencil(destinationFormat) ? 1 : 0;
    p.sourceStart = isStencilView(destinationFormat) && isCombinedDepthStencil(sourceFormat) ? 1 : 0;
    return p;
}

BlitFormatAliasType blitTextureCopyAliasType(const HAL300::Texture& d, uint32_t destinationLevel,
                                             const HAL300::Texture& s, uint32_t sourceLevel)
{
    const uint32_t dl = metadataLevels(d), sl = metadataLevels(s);
    if (dl == 0 && sl == 0) return BlitFormatAliasType::Unsigned;
    if (sl > 0 && sourceLevel < sl && s.isLossy()) return BlitFormatAliasType::Lossy;
    if (d.hasCompressionMetadata() && destinationLevel < dl)
        return d.isLossy() ? BlitFormatAliasType::Lossy : BlitFormatAliasType::ChannelLayout;
    return BlitFormatAliasType::ChannelLayout;
}

BlitFormatAliasType blitBufferCopyAliasType(const HAL300::Texture& t, uint32_t level)
{
    const bool format255 = t.pixelFormat == kBlitDepth24Stencil8;
    if (!t.hasCompressionMetadata()) return format255 ? BlitFormatAliasType::ChannelLayout : BlitFormatAliasType::Unsigned;
    const uint32_t levels = t.compressedLevelCount();
    if (levels == 0 && !format255) return BlitFormatAliasType::Unsigned;
    return level < levels && t.isLossy() ? BlitFormatAliasType::Lossy : BlitFormatAliasType::ChannelLayout;
}

bool blitLevelHasMetadata(const HAL300::Texture& t, uint32_t storageLevel)
{
    return t.hasCompressionMetadata() && storageLevel < t.compressedLevelCount();
}

uint64_t blitCopyLevelSize(const HAL300::Texture& t, uint32_t level, uint32_t plane)
{
    const uint8_t order = t.memoryOrder();
    if (order == kTarnMemoryOrderLinear || order == kTarnMemoryOrderInterchange) return t.getPlaneSize<0>(plane, false);
    const uint64_t here = t.getLevelOffset<0>(level, plane);
    const bool nextLevel = level + 1 < t.mipmapLevelCount || level + 1 == t.addressingLevelCount;
    const uint64_t next = nextLevel ? t.getLevelOffset<0>(level + 1, plane) : t.getMipmapSize<0>(plane);
    return next > here ? next - here : 0;
}

uint32_t blitStorageLevelExtent(uint32_t extent, uint32_t level)
{
    return level >= 32 ? 1 : std::max<uint32_t>(1, extent >> level);
}

// ---- spans and copy ranges

void appendBlitMemRange(std::vector<MemRange>& ranges, uint64_t start, uint64_t length)
{
    if (!ranges.empty() && ranges.back().end == start) {
        ranges.back().end = start + length;
        return;
    }
    ranges.push_back({start, start + length});
}

void sortAndMergeBlitMemRanges(std::vector<MemRange>& ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const MemRange& a, const MemRange& b) { return a.start < b.start; });
    size_t kept = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (kept > 0 && ranges[i].start == ranges[kept - 1].end)
            ranges[kept - 1].end = ranges[i].end;
        else
            ranges[kept++] = ranges[i];
    }
    ranges.resize(kept);
}

bool blitMemRangesOverlap(const std::vector<MemRange>& sorted, uint64_t start, uint64_t end)
{
    auto it = std::upper_bound(sorted.begin(), sorted.end(), start,
                               [](uint64_t value, const MemRange& r) { return value < r.end; });
    return it != sorted.end() && it->start < end;
}

void sortAndMergeBlitCopyRanges(std::vector<CopyRange>& ranges)
{
    std::sort(ranges.begin(), ranges.end(),
              [](const CopyRange& a, const CopyRange& b) { return a.destination < b.destination; });
    size_t kept = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        CopyRange& last = ranges[kept > 0 ? kept - 1 : 0];
        if (kept > 0 && ranges[i].destination == last.destination + last.size &&
            ranges[i].source == last.source + last.size)
            last.size += ranges[i].size;
        else
            ranges[kept++] = ranges[i];
    }
    ranges.resize(kept);
}

bool blitCopyRangesRunForward(const std::vector<CopyRange>& ranges)
{
    return !ranges.empty() && ranges.front().source > ranges.front().destination;
}

// ---- range copies

BlitRangeCopyPlan planBlitRangeCopy(const HAL300::Texture& d, uint32_t destinationSlice, uint32_t destinationLevel,
                                    const HAL300::Texture& s, uint32_t sourceSlice, uint32_t sourceLevel,
                                    uint32_t sliceCount, uint32_t levelCount)
{
    BlitRangeCopyPlan plan;
    const BlitPlanePairing pairs = blitCopyPlanePairing(d.pixelFormat, d.getNumPlanes(), s.pixelFormat, s.getNumPlanes());
    if (sliceCount == 0 || levelCount == 0 || pairs.count == 0) return plan;

    // Visits every (plane pair, slice, level) in walk order.
    auto walk = [&](auto&& visit) {
        for (uint32_t i = 0; i < pairs.count; ++i)
            for (uint32_t sl = 0; sl < sliceCount; ++sl)
                for (uint32_t l = 0; l < levelCount; ++l) {
                    BlitRangeCopyBlit b;
                    b.destinationPlane = pairs.destinationStart + i;
                    b.sourcePlane = pairs.sourceStart + i;
                    b.destinationSlice = destinationSlice + sl;
                    b.sourceSlice = sourceSlice + sl;
                    b.destinationLevel = destinationLevel + l;
                    b.sourceLevel = sourceLevel + l;
                    const uint32_t dl = b.destinationLevel + d.baseLevel, sLevel = b.sourceLevel + s.baseLevel;
                    b.width = std::min(blitStorageLevelExtent(d.width, dl), blitStorageLevelExtent(s.width, sLevel));
                    b.height = std::min(blitStorageLevelExtent(d.height, dl), blitStorageLevelExtent(s.height, sLevel));
                    b.depth = std::min(blitStorageLevelExtent(d.depth, dl), blitStorageLevelExtent(s.depth, sLevel));
                    visit(b, dl, sLevel, blitStorageLevelExtent(s.depth, sLevel));
                }
    };

    plan.direct = d.sparsePageSize != 0 || s.sparsePageSize != 0 || d.memoryOrder() != s.memoryOrder();
    if (plan.direct) {
        walk([&](const BlitRangeCopyBlit& b, uint32_t, uint32_t, uint32_t) { plan.blits.push_back(b); });
        return plan;
    }

    // Capacity hint: every source depth slice, twice where the source level carries metadata.
    size_t capacity = 0;
    for (uint32_t l = 0; l < levelCount; ++l) {
        const uint32_t sLevel = sourceLevel + l + s.baseLevel;
        const uint32_t depth = blitStorageLevelExtent(s.depth, sLevel);
        capacity += depth * (blitLevelHasMetadata(s, sLevel) ? 2 : 1);
    }
    capacity *= size_t{sliceCount} * pairs.count;
    plan.sourceSpans.reserve(capacity);
    plan.copies.reserve(capacity);

    walk([&](const BlitRangeCopyBlit& b, uint32_t, uint32_t sLevel, uint32_t depth) {
        const uint64_t size = blitCopyLevelSize(s, sLevel, b.sourcePlane);
        for (uint32_t z = 0; z < depth; ++z)
            appendBlitMemRange(plan.sourceSpans, s.getGPUVirtualAddress(b.sourceSlice, sLevel, z, b.sourcePlane), size);
    });
    if (s.hasCompressionMetadata()) {
        walk([&](const BlitRangeCopyBlit& b, uint32_t, uint32_t sLevel, uint32_t depth) {
            const HAL300::Texture* m = metadataPlane(s, b.sourcePlane);
            if (!m || !blitLevelHasMetadata(s, sLevel)) return;
            const uint64_t size = blitCopyLevelSize(*m, sLevel, 0);
            for (uint32_t z = 0; z < depth; ++z)
                appendBlitMemRange(plan.sourceSpans, m->getGPUVirtualAddress(b.sourceSlice, sLevel, z, 0), size);
        });
    }
    sortAndMergeBlitMemRanges(plan.sourceSpans);

    walk([&](const BlitRangeCopyBlit& b, uint32_t dl, uint32_t sLevel, uint32_t depth) {
        const uint64_t size = blitCopyLevelSize(s, sLevel, b.sourcePlane);
        const HAL300::Texture* dm = blitLevelHasMetadata(d, dl) ? metadataPlane(d, b.destinationPlane) : nullptr;
        // The source's metadata is copied along only where the source has some for this level: a source
        // without metadata has no object to read, so only the body is copied.
        const HAL300::Texture* sm = blitLevelHasMetadata(s, sLevel) ? metadataPlane(s, b.sourcePlane) : nullptr;
        for (uint32_t z = 0; z < depth; ++z) {
            const uint64_t at = d.getGPUVirtualAddress(b.destinationSlice, dl, z, b.destinationPlane);
            bool overlaps = blitMemRangesOverlap(plan.sourceSpans, at, at + size);
            uint64_t metadataAt = 0, metadataSize = 0;
            if (dm) {
                metadataAt = dm->getGPUVirtualAddress(b.destinationSlice, dl, z, 0);
                metadataSize = blitCopyLevelSize(*dm, dl, 0);
                overlaps = overlaps || blitMemRangesOverlap(plan.sourceSpans, metadataAt, metadataAt + metadataSize);
            }
            if (!overlaps) {
                BlitRangeCopyBlit one = b;
                one.z = z;
                one.depth = 1;
                plan.blits.push_back(one);
                continue;
            }
            plan.copies.push_back({at, s.getGPUVirtualAddress(b.sourceSlice, sLevel, z, b.sourcePlane), size});
            if (dm && sm) plan.copies.push_back({metadataAt, sm->getGPUVirtualAddress(b.sourceSlice, sLevel, z, 0), metadataSize});
        }
    });
    sortAndMergeBlitCopyRanges(plan.copies);
    if (!plan.copies.empty() && !blitCopyRangesRunForward(plan.copies)) std::reverse(plan.copies.begin(), plan.copies.end());
    return plan;
}

// ---- buffer-texture copies

bool blitBufferWrapperUsable(BlitBufferDirection direction, uint32_t width, uint32_t height, uint64_t bytesPerRow,
                             uint32_t pixelSize, uint64_t address, uint64_t pixelFormat)
{
    if (pixelSize == 0 || pixelFormat == kBlitDepth24Stencil8 || address % 16 != 0) return false;
    if (direction == BlitBufferDirection::BufferToTexture)
        return (width | height) <= kWrapperLimit && (bytesPerRow / pixelSize * pixelSize) % 16 == 0;
    return (bytesPerRow / pixelSize) % 16 == 0 && (width | height) <= kWrapperLimit;
}

BlitMultisampleShape planBlitMultisampleShape(BlitBufferDirection direction, uint32_t width, uint32_t height,
                                              uint64_t bytesPerRow, uint32_t samples, uint32_t texelBytes,
                                              uint64_t address)
{
    BlitMultisampleShape shape;
    if (texelBytes == 0 || samples == 0) return shape;
    const uint64_t s = bytesPerRow / texelBytes;
    shape.rowPerSample = s / samples;
    shape.k = samples < 2 ? 0 : static_cast<uint32_t>(std::bit_width(samples - 1));
    const bool aligned = address % 16 == 0;
    const uint64_t firstWidth = uint64_t{width} << shape.k;
    const bool firstRows = direction == BlitBufferDirection::BufferToTexture ? (s * texelBytes) % 16 == 0 : s % 16 == 0;
    if (aligned && firstRows && firstWidth <= kWrapperLimit && height <= kWrapperLimit) {
        shape.usable = true;
        shape.width = static_cast<uint32_t>(firstWidth);
        shape.height = height;
        shape.rowTexels = s;
        shape.bytesPerRow = bytesPerRow;
        return shape;
    }
    if (samples < 2 || !aligned) return shape;
    for (uint32_t j = 1; j <= shape.k; ++j) {
        const uint64_t w = shape.rowPerSample << (shape.k - j);
        const uint64_t h = uint64_t{height} << j;
        const bool rows = direction == BlitBufferDirection::BufferToTexture ? (w * texelBytes) % 16 == 0 : w % 16 == 0;
        if (w > kWrapperLimit || h > kWrapperLimit || !rows) continue;
        shape.usable = shape.reshaped = true;
        shape.width = static_cast<uint32_t>(w);
        shape.height = static_cast<uint32_t>(h);
        shape.rowTexels = w;
        shape.bytesPerRow = w * texelBytes;
        return shape;
    }
    return shape;
}

Blit3DConfig blitMultisampleCopyConfig(const BlitMultisampleCopy& c)
{
    const BlitMultisampleShape& sh = c.shape;
    const bool reshaped = c.kind != Blit3DConfig::kRawToTexture && sh.reshaped;
    const uint32_t s1 = static_cast<uint32_t>(sh.rowPerSample);
    Blit3DConfig f;
    f.type = c.kind;
    f.sampleCount = c.samples;
    f.textureX = c.blockWidth ? c.originX / c.blockWidth : 0;
    f.textureY = c.blockHeight ? c.originY / c.blockHeight : 0;
    f.formatCode = c.formatCode;
    f.regionWidth = c.kind == Blit3DConfig::kTextureToBuffer && reshaped ? c.width << sh.k : c.width;
    f.regionHeight = c.height;
    f.rowLengthPerSample = s1;
    const uint64_t s = c.texelBytes ? c.bytesPerRow / c.texelBytes : 0;
    if (c.kind == Blit3DConfig::kRawToTexture) {
        f.renderWidth = c.width << sh.k;
        f.renderHeight = c.height;
    } else {
        f.renderWidth = sh.width;
        f.renderHeight = sh.height;
    }
    f.bufferRowTexels = static_cast<uint32_t>(reshaped ? sh.width : s);
    f.bufferBytesPerRow = static_cast<uint32_t>(reshaped ? sh.bytesPerRow : c.bytesPerRow);
    const bool toBuffer = c.kind == Blit3DConfig::kTextureToBuffer;
    f.rectangleX = toBuffer ? 0 : f.textureX;
    f.rectangleY = toBuffer ? 0 : f.textureY;
    f.slice = c.kind == Blit3DConfig::kRawToTexture ? c.z : 0;
    f.rectangleWidth = toBuffer ? sh.width : c.width;
    f.rectangleHeight = toBuffer ? sh.height : c.height;
    // Reshaped rows: the shift of a power-of-two row (the wrapper's width, or S1 when reading into a
    // buffer), else the row itself.
    const uint32_t row = toBuffer ? s1 : sh.width;
    const bool pow2 = reshaped && std::has_single_bit(row);
    f.extraWord = !reshaped ? 0 : pow2 ? static_cast<uint32_t>(std::countr_zero(row)) : row;
    f.firstFlag = reshaped ? 1 : 0;
    f.secondFlag = pow2 ? 1 : 0;
    f.thirdFlag = toBuffer && reshaped && s1 != c.width ? 1 : 0;
    f.fourthFlag = c.originX >= c.blockWidth || c.originY >= c.blockHeight ? 1 : 0;
    return f;
}

}  // namespace Tarn
