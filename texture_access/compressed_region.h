// The compressed region engine: CPU access to a rectangle of one level (of one slice) of a framebuffer-compressed
// texture, macroblock by macroblock, for every codec instance, direction and memory order.
//
// One walk visits the macroblocks the region touches, rows top to bottom, columns left to right, and sorts each:
//   whole    inside the level and covered completely: the direction's own action (a write encodes straight from
//            the caller's rows, a read decodes straight into them);
//   edge     cut by the level's right or bottom edge, its part inside the level covered completely: the partial
//            record's body, run on the calling thread;
//   partial  its part inside the level covered only in part: the same body, run on the device's serial
//            partial-macroblock queue, so that every read-modify-write of a macroblock (from any thread, of any
//            texture of the device) runs alone and decodes what the one before encoded, and every partial read
//            sees a body and metadata that one merge left together.
// The macroblock shape, pixel size and slot size come from the codec instance (CompressedRegionGeometry), the
// offsets from the placement of the memory order (texture_access/macroblock_placement.h). When the texture's
// shared surface is mapped with a cache mode that must not be worked on piecewise, slots are staged: copied whole
// into a stack buffer (and back, for writes); a partial macroblock's copy in, merge and copy back, or copy in and
// decode, are one closure on the queue. Every decode is bounded by the one slot: damaged metadata that states
// more payload than the slot holds decodes the rest as the codec's error colour and reads nothing past it.
//
// Include this header where an instance of Texture::processCompressedRegion2D is instantiated.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "compression/brennic_compressor.h"
#include "texture/texture.h"
#include "texture_access/macroblock_placement.h"

namespace Tarn {

// The template arguments of a codec instance type.
template <class Codec>
struct CodecInstanceParams;
template <BrennicCompressionGen2::PixelFormat PF, unsigned N, uint8_t Flag, BrennicCompressionGen2::SubblockOrder SO,
          TarnTextureFootprint FP>
struct CodecInstanceParams<BrennicCompressionGen2::Compressor<PF, N, Flag, SO, FP>> {
    static constexpr BrennicCompressionGen2::PixelFormat kPixelFormat = PF;
    static constexpr unsigned kSamples = N;
    static constexpr uint8_t kFlag = Flag;
    static constexpr BrennicCompressionGen2::SubblockOrder kSubblockOrder = SO;
    static constexpr TarnTextureFootprint kFootprint = FP;
};

// Macroblock geometry and slot of a codec instance in a memory order.
template <class Codec, unsigned MemoryOrder>
struct CompressedRegionGeometry {
    static_assert(MemoryOrder >= kTarnMemoryOrderTwiddled && MemoryOrder <= kTarnMemoryOrderInterchange,
                  "compressed levels lie in memory orders 1 to 3");
    static constexpr uint32_t kWidth = Codec::kMacroblockWidth;
    static constexpr uint32_t kHeight = Codec::kMacroblockHeight;
    static constexpr uint32_t kPixelBytes = Codec::kPixelBytes;     // all samples of a pixel
    static constexpr uint32_t kRowBytes = Codec::kDensePitch;       // a decoded macroblock row
    static constexpr uint32_t kRawBytes = uint32_t(Codec::kMacroblockBytes);
    static constexpr bool kLossy = CodecInstanceParams<Codec>::kFootprint != 0;
    // The GPU-native orders give every macroblock its raw size, half of it at a lossy footprint; the interchange
    // tiling gives it its codec's area (the footprint's subblock budget times the subblocks).
    static constexpr uint32_t kSlotBytes = MemoryOrder == kTarnMemoryOrderInterchange ? uint32_t(Codec::kMacroblockAreaBytes)
                                           : kLossy                                  ? kRawBytes / 2
                                                                                     : kRawBytes;
    // Metadata bytes of one macroblock: one per subblock in the interchange tiling, an 8-byte texel otherwise (the
    // four-subblock macroblocks use its first four).
    static constexpr uint32_t kMetadataBytes = MemoryOrder == kTarnMemoryOrderInterchange ? Codec::kSubblocks : 8;
    static constexpr MacroblockShape kShape{kWidth, kHeight, kSlotBytes, kMetadataBytes};
    // Whether the codec's encode of a macroblock, which may take its whole area, fits the slot; where it does not
    // the macroblock is encoded locally and only the slot's bytes are stored.
    static constexpr bool kEncodesInSlot = Codec::kMacroblockAreaBytes <= kSlotBytes;
    static_assert(isPow2(kWidth) && isPow2(kHeight) && kSlotBytes != 0);
};

// Whether the slots of a texture whose shared surface reports this cache mode are staged: the cache kind (bits
// 8 to 11) inhibited (0x100), posted (0x600) or any kind from there up. Default, write-through, copy-back,
// write-combined and inner copy-back (0x000, 0x200 to 0x500) are worked on in place.
bool compressedRegionStagesCacheMode(uint32_t cacheMode);
// The texture's staging decision: read once per call; a texture without a shared surface works in place.
bool compressedRegionStaged(const Texture& texture);
// The serial queue of the texture's device on which partial macroblocks are worked; for a texture without a
// device context, one queue of the process.
SysDispatchQueue& compressedRegionQueue(const Texture& texture);

enum class MacroblockKind : uint8_t { Whole, Edge, Partial };

// What the region covers of one macroblock.
struct MacroblockCoverage {
    uint32_t firstRow, firstColumn;   // first covered row and column, counted from the macroblock's top-left pixel
    uint32_t rowCount, columnCount;   // covered rows and columns
    uint8_t validWidth, validHeight;  // the macroblock's columns and rows inside the level
    MacroblockKind kind;
    uint32_t regionRow, regionColumn; // the first covered pixel, counted from the region's top-left pixel
};

// The macroblocks of W x H pixels that a region of a level touches. All range arithmetic is 64-bit: a region at
// the level's end cannot wrap. A region that is empty, or that does not lie inside the level, has no macroblocks.
template <uint32_t W, uint32_t H>
class CompressedRegionWalk {
public:
    CompressedRegionWalk(uint32_t levelWidth, uint32_t levelHeight, uint32_t x, uint32_t y, uint32_t width,
                         uint32_t height)
        : _x(x), _y(y), _right(uint64_t(x) + width - 1), _bottom(uint64_t(y) + height - 1)
    {
        _empty = width == 0 || height == 0 || levelWidth == 0 || levelHeight == 0 ||
                 uint64_t(x) + width > levelWidth || uint64_t(y) + height > levelHeight;
        if (_empty) return;
        firstColumn = x / W;
        lastColumn = uint32_t(_right / W);
        firstRow = y / H;
        lastRow = uint32_t(_bottom / H);
        _lastLevelColumn = (levelWidth - 1) / W;
        _lastLevelRow = (levelHeight - 1) / H;
        _edgeWidth = uint8_t((levelWidth - 1) % W + 1);
        _edgeHeight = uint8_t((levelHeight - 1) % H + 1);
    }

    bool empty() const { return _empty; }

    MacroblockCoverage coverage(uint32_t mx, uint32_t my) const
    {
        const uint64_t left = uint64_t(mx) * W, top = uint64_t(my) * H;
        const uint64_t x0 = left > _x ? left : _x, y0 = top > _y ? top : _y;
        const uint64_t x1 = left + W - 1 < _right ? left + W - 1 : _right;
        const uint64_t y1 = top + H - 1 < _bottom ? top + H - 1 : _bottom;
        MacroblockCoverage c;
        c.firstRow = uint32_t(y0 - top);
        c.firstColumn = uint32_t(x0 - left);
        c.rowCount = uint32_t(y1 - y0 + 1);
        c.columnCount = uint32_t(x1 - x0 + 1);
        c.validWidth = mx == _lastLevelColumn ? _edgeWidth : uint8_t(W);
        c.validHeight = my == _lastLevelRow ? _edgeHeight : uint8_t(H);
        c.regionRow = uint32_t(y0 - _y);
        c.regionColumn = uint32_t(x0 - _x);
        const bool partial = top < _y || left < _x || c.rowCount != c.validHeight || c.columnCount != c.validWidth;
        c.kind = partial                                      ? MacroblockKind::Partial
                 : c.validWidth < W || c.validHeight < H ? MacroblockKind::Edge
                                                              : MacroblockKind::Whole;
        return c;
    }

    uint32_t firstColumn = 0, lastColumn = 0, firstRow = 0, lastRow = 0;

private:
    uint64_t _x, _y, _right, _bottom;
    bool _empty = true;
    uint32_t _lastLevelColumn = 0, _lastLevelRow = 0;
    uint8_t _edgeWidth = 0, _edgeHeight = 0;
};

// The one record of a macroblock that the walk hands to the partial body, on the queue or on the calling thread.
// The walk fills it for each macroblock just before the call and waits for the call; the pointers are borrowed
// for that long. Texture memory is read-only for reads, the caller's rows for writes.
template <bool IsRead>
struct PartialMacroblockCaptures {
    using TextureBytes = std::conditional_t<IsRead, const uint8_t*, uint8_t*>;
    using LinearBytes = std::conditional_t<IsRead, uint8_t*, const uint8_t*>;

    const Texture* texture = nullptr;          // lossy instances read its format's component type
    TextureBytes slot = nullptr;               // the macroblock's slot in the level
    uint8_t* staging = nullptr;                // the call's copy of the slot; null when the slot is used in place
    TextureBytes macroblockMetadata = nullptr; // its metadata bytes, always in place
    LinearBytes linearData = nullptr;          // the caller's first covered pixel
    uint64_t linearStride = 0;
    uint32_t firstRow = 0, firstColumn = 0, rowCount = 0, columnCount = 0;
    uint8_t validWidth = 0, validHeight = 0;

    // The bytes the codec works on.
    TextureBytes macroblockBody() const { return staging ? staging : slot; }
};

// What the directions share: the component type lossy instances give the codec, and the covered rows.
template <class Codec, unsigned MemoryOrder>
struct CompressedRegionActionBase {
    using Geometry = CompressedRegionGeometry<Codec, MemoryOrder>;

    template <bool IsRead>
    static eTarnTextureFormatComponentType componentType(const PartialMacroblockCaptures<IsRead>& c)
    {
        if constexpr (Geometry::kLossy)
            return c.texture && c.texture->format ? eTarnTextureFormatComponentType(c.texture->format->componentType)
                                                  : kTarnComponentUNorm;
        else
            return kTarnComponentUNorm; // the lossless codecs do not read it
    }
    // Byte of the covered rectangle's first pixel in a decoded macroblock.
    template <bool IsRead>
    static uint64_t coveredOffset(const PartialMacroblockCaptures<IsRead>& c)
    {
        return uint64_t(c.firstRow) * Geometry::kRowBytes + uint64_t(c.firstColumn) * Geometry::kPixelBytes;
    }
};

// The per-macroblock action of a direction: whole(c) for a whole macroblock and partial(c), the partial record's
// body.
template <class Codec, bool IsRead, unsigned MemoryOrder>
struct CompressedRegionAction;

template <class Codec, unsigned MemoryOrder>
struct CompressedRegionAction<Codec, false, MemoryOrder> : CompressedRegionActionBase<Codec, MemoryOrder> {
    using Base = CompressedRegionActionBase<Codec, MemoryOrder>;
    using Geometry = typename Base::Geometry;
    using Captures = PartialMacroblockCaptures<false>;

    // Encoded straight from the caller's rows; staged, the whole staging copy then goes to the slot.
    static void whole(const Captures& c)
    {
        encode(c, c.linearData, c.linearStride, c.macroblockBody(), uint8_t(Geometry::kWidth), uint8_t(Geometry::kHeight));
        if (c.staging) std::memcpy(c.slot, c.staging, Geometry::kSlotBytes);
    }

    // The merge: decode the whole macroblock (bounded by its slot), copy the covered rows over it and encode it
    // with its valid size. Staged, the slot is copied in first and back last, inside the same call.
    static void partial(const Captures& c)
    {
        if (c.staging) std::memcpy(c.staging, c.slot, Geometry::kSlotBytes);
        uint8_t* body = c.macroblockBody();
        alignas(16) uint8_t merged[Geometry::kRawBytes];
        Codec::decompressMacroblockInArea(merged, Geometry::kRowBytes, body, Geometry::kSlotBytes, c.macroblockMetadata,
                                          Base::componentType(c));
        uint8_t* at = merged + Base::coveredOffset(c);
        const size_t rowBytes = size_t(c.columnCount) * Geometry::kPixelBytes;
        if (c.columnCount != 0)
            for (uint32_t r = 0; r < c.rowCount; ++r)
                std::memcpy(at + uint64_t(r) * Geometry::kRowBytes, c.linearData + uint64_t(r) * c.linearStride, rowBytes);
        encode(c, merged, Geometry::kRowBytes, body, c.validWidth, c.validHeight);
        if (c.staging) std::memcpy(c.slot, c.staging, Geometry::kSlotBytes);
    }

private:
    static void encode(const Captures& c, const uint8_t* pixels, uint64_t pitch, uint8_t* body, uint8_t width,
                       uint8_t height)
    {
        if constexpr (Geometry::kEncodesInSlot) {
            Codec::compressMacroblock(pixels, pitch, body, c.macroblockMetadata, width, height, Base::componentType(c));
        } else {
            alignas(16) uint8_t local[Codec::kMacroblockAreaBytes];
            Codec::compressMacroblock(pixels, pitch, local, c.macroblockMetadata, width, height, Base::componentType(c));
            std::memcpy(body, local, Geometry::kSlotBytes);
        }
    }
};

// Reads. Every action copies the slot into the staging buffer itself, so that a partial read's copy and decode
// run in one closure on the queue: a merge of the same macroblock can no longer fall between the copy of the body
// and the read of its metadata.
template <class Codec, unsigned MemoryOrder>
struct CompressedRegionAction<Codec, true, MemoryOrder> : CompressedRegionActionBase<Codec, MemoryOrder> {
    using Base = CompressedRegionActionBase<Codec, MemoryOrder>;
    using Geometry = typename Base::Geometry;
    using Captures = PartialMacroblockCaptures<true>;

    // Decoded straight into the caller's rows, at the caller's pitch.
    static void whole(const Captures& c) { decode(c, c.linearData, c.linearStride); }

    // Decode the whole macroblock into a scratch macroblock and copy the covered rows out.
    static void partial(const Captures& c)
    {
        alignas(16) uint8_t decoded[Geometry::kRawBytes];
        decode(c, decoded, Geometry::kRowBytes);
        const uint8_t* at = decoded + Base::coveredOffset(c);
        const size_t rowBytes = size_t(c.columnCount) * Geometry::kPixelBytes;
        if (c.columnCount != 0)
            for (uint32_t r = 0; r < c.rowCount; ++r)
                std::memcpy(c.linearData + uint64_t(r) * c.linearStride, at + uint64_t(r) * Geometry::kRowBytes, rowBytes);
    }

private:
    // Staged, exactly one slot is copied. The codec steps from subblock to subblock by the payload each one states
    // and never reads past the slot's bytes (the four-subblock format's subblocks are walked the same way).
    static void decode(const Captures& c, uint8_t* pixels, uint64_t pitch)
    {
        if (c.staging) std::memcpy(c.staging, c.slot, Geometry::kSlotBytes);
        Codec::decompressMacroblockInArea(pixels, pitch, c.macroblockBody(), Geometry::kSlotBytes, c.macroblockMetadata,
                                          Base::componentType(c));
    }
};

template <class Codec, bool IsRead, unsigned MemoryOrder>
void Texture::processCompressedRegion2D(void* target, const void* source, void* metadata, uint64_t, uint32_t levelWidth,
                                        uint32_t levelHeight, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                        uint64_t bytesPerRow, uint32_t mipmapLevel, uint32_t) const
{
    using Geometry = CompressedRegionGeometry<Codec, MemoryOrder>;
    using Action = CompressedRegionAction<Codec, IsRead, MemoryOrder>;
    using Captures = PartialMacroblockCaptures<IsRead>;

    // A level without CPU memory (or metadata) has nothing the engine can address; the dispatch reports it.
    const CompressedRegionWalk<Geometry::kWidth, Geometry::kHeight> walk(levelWidth, levelHeight, x, y, width, height);
    if (walk.empty() || !target || !source || !metadata) return;
    const MacroblockPlacement placement =
        MacroblockPlacement::forTexture(*this, MemoryOrder, Geometry::kShape, levelWidth, levelHeight, mipmapLevel);
    alignas(16) uint8_t staging[Geometry::kSlotBytes] = {};
    SysDispatchQueue& queue = compressedRegionQueue(*this);

    typename Captures::TextureBytes body;
    typename Captures::LinearBytes linear;
    if constexpr (IsRead) {
        body = static_cast<const uint8_t*>(source);
        linear = static_cast<uint8_t*>(target);
    } else {
        body = static_cast<uint8_t*>(target);
        linear = static_cast<const uint8_t*>(source);
    }
    const auto meta = static_cast<typename Captures::TextureBytes>(metadata);

    Captures c;
    c.texture = this;
    c.staging = compressedRegionStaged(*this) ? staging : nullptr;
    c.linearStride = bytesPerRow;
    for (uint64_t my = walk.firstRow; my <= walk.lastRow; ++my) {
        for (uint64_t mx = walk.firstColumn; mx <= walk.lastColumn; ++mx) {
            const MacroblockCoverage cover = walk.coverage(uint32_t(mx), uint32_t(my));
            c.slot = body + placement.bodyOffset(uint32_t(mx), uint32_t(my));
            c.macroblockMetadata = meta + placement.metadataOffset(uint32_t(mx), uint32_t(my));
            c.linearData = linear + uint64_t(cover.regionRow) * bytesPerRow + uint64_t(cover.regionColumn) * Geometry::kPixelBytes;
            c.firstRow = cover.firstRow;
            c.firstColumn = cover.firstColumn;
            c.rowCount = cover.rowCount;
            c.columnCount = cover.columnCount;
            c.validWidth = cover.validWidth;
            c.validHeight = cover.validHeight;
            switch (cover.kind) {
            case MacroblockKind::Whole: Action::whole(c); break;
            case MacroblockKind::Edge: Action::partial(c); break;
            case MacroblockKind::Partial: queue.sync([&c] { Action::partial(c); }); break;
            }
        }
    }
}

} // namespace Tarn
