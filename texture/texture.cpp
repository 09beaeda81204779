// Layout arithmetic of the texture core: layout decision, validity, level, layer, plane and slice sizes,
// strides, alignments and addresses.
#include "texture/texture.h"

#include <algorithm>
#include <cmath>

#include "device/support/tarns_util.h"
#include "platform/gantry/trace.h"
#include "platform/plinth/plinth.h"
#include "texture/compression_metadata.h"
#include "texture/interchange_tiled_memory.h"
#include "texture/sparse_page_table.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

// Works out where the pieces of a texture lie in memory and how many bytes they take, without
// touching a texel. The layout decision comes first, since validation, sizes, strides and
// addresses all branch on the memory order it settles. Level sizes then add up to level offsets,
// padded chains and plane sizes, while pieceOffset sums the same terms to address one piece, so a
// change of padding on one side must be made on the other. Where a view argument appears, the GPU
// address path passes 0 and the CPU pointer path passes 1; the two differ mainly for the
// non-power-of-two page layout. The sparse page-table calculation at the end stands alone and
// takes all its inputs as arguments.
constexpr const char kTarnSourceName[] = "texture";

// Both bounds are inclusive, so a single format is written as a pair of equal numbers. The value
// stays 64 bits wide in the comparison, so a format number beyond 32 bits matches no range instead
// of wrapping into one.
bool inList(uint64_t v, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges)
{
    for (auto [lo, hi] : ranges)
        if (v >= lo && v <= hi) return true;
    return false;
}

// The first character lands in the highest byte and the last in the lowest, so "420f" gives
// 0x34323066. isVideoRange relies on this order when it splits off the last character.
constexpr uint32_t fourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// Shifting a 32-bit value by 32 or more is undefined in C++, so such levels are answered directly.
// A size of 5 gives 5, 2, 1 and then stays at 1.
uint32_t shiftedAtLeast1(uint32_t v, uint32_t shift) { return shift >= 32 ? 1 : std::max(1u, v >> shift); }

} // namespace

bool tarnsGPUTileForBits(uint32_t bits, uint32_t& tw, uint32_t& th)
{
    struct Row {
        uint32_t bits, w, h;
    };
    // Each row describes a tile of 16384 bytes: 256 x 128 elements of 4 bits, or 16 x 8 elements
    // of 1024 bits. A new row has to keep that product, because tiled level sizes are a tile count
    // times one constant.
    static const Row kTiles[] = {{4, 256, 128}, {8, 128, 128}, {16, 128, 64}, {32, 64, 64},  {64, 64, 32},
                                 {128, 32, 32}, {256, 32, 16}, {512, 16, 16}, {1024, 16, 8}};
    for (const Row& r : kTiles) {
        if (r.bits == bits) {
            tw = r.w;
            th = r.h;
            return true;
        }
    }
    // Only exact element sizes have a tile. Any other size, such as 96 bits, clears both outputs
    // and returns false, which callers take to mean that the level is not tiled.
    tw = th = 0;
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Format classes and colour

bool Texture::isYUVTexture(uint64_t pf)
{
    return inList(pf, {{240, 241}, {500, 510}, {520, 530}, {540, 548}, {560, 560}, {562, 575}, {580, 585},
                       {588, 602}, {607, 613}, {615, 620}});
}

bool Texture::isTwiddledOnlyFormat(uint64_t pf)
{
    return inList(pf, {{130, 135}, {140, 143}, {150, 153}, {160, 167}, {170, 170}, {172, 172}, {174, 174},
                       {176, 176}, {178, 183}, {185, 200}, {203, 218}, {221, 236}});
}

bool Texture::isVideoRange(uint32_t code)
{
    // The function works by exclusion: a code found neither here nor in the families below counts
    // as video range, and that includes 0 and unknown codes.
    static const uint32_t kFullRange[] = {
        fourcc("420f"), fourcc("422f"), fourcc("444f"), fourcc("yuvf"), fourcc("&yuf"), fourcc("&f4p"),
        fourcc("xf20"), fourcc("xf22"), fourcc("xf44"), fourcc("xf4p"), fourcc("xw20"), fourcc("xw22"),
        fourcc("xw44"), fourcc("xw4p"), fourcc("tf20"), fourcc("tf22"), fourcc("tf44"), fourcc("pf20"),
        fourcc("pf22"), fourcc("pf44"), fourcc("/8f0"), fourcc("/xf0"), fourcc("-8f0"), fourcc("-xf0"),
        fourcc("|8f0"), fourcc("|xf0"), fourcc("===2"), fourcc("===3")};
    for (uint32_t c : kFullRange)
        if (c == code) return false;
    // Families whose codes ending in 0, 2 or 4 are full range.
    static const uint32_t kFamilies[] = {fourcc("&8f "), fourcc("&xf "), fourcc("#8f "), fourcc("[8f "),
                                         fourcc("[xf "), fourcc("[tf "), fourcc("]8f "), fourcc("]xf ")};
    char last = char(code & 0xff);
    // The families are compared on their upper three bytes, so the blank that ends each entry is a
    // placeholder. "&8f2" matches "&8f " and ends in 2, hence full range; "&8f1" matches the same
    // family but stays video range.
    for (uint32_t f : kFamilies)
        if ((code & 0xffffff00u) == (f & 0xffffff00u) && (last == '0' || last == '2' || last == '4')) return false;
    return true;
}

uint32_t Texture::initColorSpaceConversionType() const
{
    // These formats are decided before the surface is looked at, so they return 7 with or without
    // one.
    if (inList(pixelFormat, {{586, 587}, {623, 623}, {628, 629}})) return 7;
    if (!plinth || inList(pixelFormat, {{240, 241}, {540, 548}, {588, 589}})) return 0;
    // The range flag shifts the result within each matrix group: 2 for video and 4 for full range
    // with matrices 1 and 7, 5 and 6 with matrix 9, 1 and 3 in the default case.
    uint32_t r = isVideoRange(PlinthGetPixelFormat(plinth)) ? 1 : 0;
    switch (PlinthGetYCbCrMatrix(plinth)) {
    case 1:
    case 7: return 4 - 2 * r;
    case 9: return 6 - r;
    case 11:
    case 12: return 0;
    case 250: return 8;
    default: return 3 - 2 * r;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Layout decision and validity

void Texture::initTextureLayout(uint8_t requestedOrder)
{
    const uint64_t pf = pixelFormat;
    const uint8_t fp = TarnTextureCompressionSettings::footprint(compressionSettings, 0);

    // Only data that is stored compressed takes the lossy interchange tiles: a texture whose compression is
    // disabled keeps its texels whole, in the tiles of its requested order.
    bool eligible = false;
    // The compressed-surface flag outweighs the disabled flag: with both set, the texture does not
    // count as disabled.
    const bool disabled = (compressionSettings & TarnTextureCompressionSettings::kDisabled) &&
                          !(compressionSettings & TarnTextureCompressionSettings::kCompressedPlinth);
    if (!plinth && fp != 0 && !disabled) {
        bool excluded = false;
        if (fp == 1 && inList(pf, {{552, 553}, {637, 641}})) excluded = true;
        if (fp == 3 && (inList(pf, {{554, 575}, {580, 602}, {606, 629}}) || pf < 552 || pf > 649)) excluded = true;
        // Interchange tiles hold a single level, so only a plain 2D texture addressed with at most
        // one level can qualify.
        if (!excluded && textureType == KLNTextureType2D && addressingLevelCount <= 1)
            eligible = inList(pf, {{1, 1},     {10, 14},   {20, 20},   {22, 26},   {30, 34},   {60, 60},
                                   {62, 65},   {70, 74},   {80, 81},   {84, 85},   {90, 91},   {94, 94},
                                   {110, 110}, {112, 115}, {552, 555}, {576, 579}, {603, 605}, {630, 649}});
    }

    // Plain 2D and buffer textures reach the default case and keep these starting values. The 2D
    // array and multisample cases change only the kind.
    uint8_t dim = kTarnDim2D, kind = kTarnArrayNone;
    switch (textureType) {
    case KLNTextureType1D: dim = kTarnDim1D; break;
    case KLNTextureType1DArray: dim = kTarnDim1D, kind = kTarnArrayArray; break;
    case KLNTextureType2DArray: kind = kTarnArrayArray; break;
    case KLNTextureType2DMultisample: kind = kTarnArrayMultisample; break;
    case KLNTextureTypeCube: dim = kTarnDimCube; break;
    case KLNTextureTypeCubeArray: dim = kTarnDimCube, kind = kTarnArrayArray; break;
    case KLNTextureType3D: dim = kTarnDim3D; break;
    case KLNTextureType2DMultisampleArray: kind = kTarnArrayMultisampleArray; break;
    default: break;
    }
    // Runs after the switch so that array and multisample kinds win; a YUV format only replaces
    // the kind that was left at none.
    if (kind == kTarnArrayNone && isYUVTexture(pf)) kind = kTarnArrayVideo;

    // From here on the decision works on a local order. Later steps may replace it, and the
    // earlier ones must not be taken as final before it is stored at the end.
    uint8_t order = textureType == KLNTextureTypeTextureBuffer ? uint8_t(kTarnMemoryOrderLinear) : requestedOrder;
    if (!twiddledOnly) {
        if (plinth) {
            // A surface's memory already exists, so its own address format replaces the requested
            // order. Formats other than 2, 3 and 5 are treated as linear rows.
            switch (PlinthGetAddressFormatOfPlane(plinth, plinthPlane)) {
            case 2: order = kTarnMemoryOrderTwiddled; break;
            case 3: order = kTarnMemoryOrderTiled; break;
            case 5: order = kTarnMemoryOrderInterchange; break;
            default: order = kTarnMemoryOrderLinear; break;
            }
        } else if (bytesPerRow != 0 || inList(pf, {{550, 551}, {624, 627}, {650, 650}}) || isYUVTexture(pf)) {
            // A caller's row pitch only has meaning for linear rows, so a non-zero pitch forces
            // this order even when the texture would qualify for interchange tiles.
            order = kTarnMemoryOrderLinear;
        } else if (eligible) {
            order = kTarnMemoryOrderInterchange;
        }
    }

    // The sparse tier depends on the order chosen above and may still change it. Tier 1 keeps
    // linear rows or switches to GPU tiles, while tier 2 needs the twiddled order and a texture
    // that is not one-dimensional.
    if (sparsePageSize != 0) {
        const bool oneD = textureType == KLNTextureType1D || textureType == KLNTextureType1DArray;
        if (order == kTarnMemoryOrderLinear && tier1Allowed && heapOrBufferBacked) {
            sparseTier = 1;
        } else if (tier1Allowed && order == kTarnMemoryOrderLinear && textureType == KLNTextureTypeTextureBuffer) {
            sparseTier = 1;
        } else if (tier1Allowed && (oneD || (usage & KLNTextureUsageShaderWrite))) {
            sparseTier = 1;
            order = kTarnMemoryOrderTiled;
        } else if (order == kTarnMemoryOrderTwiddled && !oneD) {
            sparseTier = 2;
        } else {
            // Tier 0 together with a non-zero page size marks a sparse request that no layout can
            // serve; validateTextureParams turns it into a failure.
            sparseTier = 0;
        }
        // Tier 1 works on 16 KiB pages whatever page size was asked for, so later size arithmetic
        // sees the replaced value.
        if (sparseTier == 1) sparsePageSize = 16384;
    }

    hwLayout.memoryOrder = order;
    hwLayout.dimension = dim;
    hwLayout.arrayKind = kind;
    hwLayout.compressionSettings = compressionSettings;
}

bool Texture::validateTextureParams()
{
    // Has to run after initTextureLayout, because it judges the sparse tier that function sets and
    // the memory order it decides.
    const uint64_t pf = pixelFormat;
    // Formats 160 to 167 need both sizes to be powers of two; 64 x 48 is refused.
    if (inList(pf, {{160, 167}}) && (!isPow2(width) || !isPow2(height))) return false;
    // An odd width or height is refused for these formats only when the texture may be written or
    // rendered to. A usage of 0 states nothing about its use and is treated as if it might be.
    if ((width & 1 || height & 1) &&
        inList(pf, {{500, 502}, {505, 506}, {508, 509}, {520, 522}, {525, 526}, {528, 529}, {540, 541},
                    {543, 544}, {546, 547}, {562, 562}, {564, 565}, {567, 568}, {570, 571}, {573, 574},
                    {580, 581}, {583, 584}, {591, 592}, {594, 595}, {597, 598}, {600, 601}, {608, 609},
                    {611, 612}, {615, 616}, {618, 619}}) &&
        (usage == 0 || (usage & (KLNTextureUsageShaderWrite | KLNTextureUsageRenderTarget))))
        return false;
    // A colour format of two or more planes needs a surface to supply them. Depth formats, the
    // listed packed formats and metadata planes are exempt.
    if (format && format->planeCount >= 2 && !plinth && format->depthClass == 0 &&
        !inList(pf, {{550, 551}, {624, 627}, {650, 650}}) && metadataType != kTarnTextureCompressionMetadataPlane)
        return false;
    if (sparsePageSize != 0 && sparseTier == 0) return false;
    // Lossy levels take half their size in the twiddled and tiled sums. Linear rows have no such
    // reduced form, so the combination is refused.
    if (isLossy() && memoryOrder() == kTarnMemoryOrderLinear) return false;
    // Linear rows and interchange tiles hold one level: their layout has no storage for further levels, whose
    // offsets would lie past the texture's memory.
    if ((memoryOrder() == kTarnMemoryOrderLinear || memoryOrder() == kTarnMemoryOrderInterchange) &&
        mipmapLevelCount > 1)
        return false;
    if (memoryOrder() == kTarnMemoryOrderInterchange) {
        if ((compressionSettings & TarnTextureCompressionSettings::kDisabled) &&
            inList(pf, {{508, 510}, {528, 530}, {546, 548}, {567, 569}, {580, 585}, {588, 589}, {594, 596},
                        {600, 602}, {611, 612}, {618, 620}, {630, 636}, {643, 643}, {645, 645}, {647, 647},
                        {649, 649}}))
            return false;
        if ((compressionSettings & TarnTextureCompressionSettings::kCompressedPlinth) && plinth) {
            for (uint32_t p = 0; p < PlinthGetPlaneCount(plinth); ++p) {
                // The subtraction may wrap around, and plinthPieceBase undoes it by adding
                // plinthPlane back. With plinthPlane 1 and p 0 the argument is 0xffffffff and the
                // sum is 0, so the loop checks every plane of the surface and not just those from
                // plinthPlane on.
                uint64_t base = plinthPieceBase(0, p - plinthPlane);
                if (base % 2048 != 0) return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Derived facts

bool Texture::regionCopiesCoverLayout() const
{
    const uint8_t order = memoryOrder();
    // Linear rows and interchange tiles hold one level of a 1D or 2D image or array: the storage's own level
    // count and base level decide, not the view's.
    if ((order == kTarnMemoryOrderLinear || order == kTarnMemoryOrderInterchange) &&
        (dimension() == kTarnDim3D || dimension() == kTarnDimCube || mipmapLevelCount > 1 || baseLevel != 0))
        return false;
    // Lossy interchange tiles are sized for compressed data; the tile walk of uncompressed data moves whole texels.
    if (order == kTarnMemoryOrderInterchange && !plinth && isLossy() && compressedLevelCount() == 0) return false;
    // A layout of no bytes has nothing to copy; the pieces of a surface's rows and tiles are the surface's, which
    // the layout does not count.
    return planeOffsets[2] != 0 || plinth != nullptr;
}

bool Texture::isLayered() const
{
    // Volumes and cubes count as layered even without an array kind. mipmapSize pads the chain of
    // such textures and getBaseAlignment may raise their alignment, so both must ask the same
    // question.
    return dimension() == kTarnDim3D || dimension() == kTarnDimCube || arrayKind() == kTarnArrayArray ||
           arrayKind() == kTarnArrayMultisampleArray;
}

// Partial blocks count as whole ones: 10 texels in blocks of 4 make 3 blocks. A size of 0 still
// gives one block, and a block size of 0 is taken as 1 to avoid a division by zero.
uint32_t Texture::widthInBlocks() const { return uint32_t(divCeil(std::max(width, 1u), std::max(blockWidth, 1u))); }
uint32_t Texture::heightInBlocks() const { return uint32_t(divCeil(std::max(height, 1u), std::max(blockHeight, 1u))); }

// The level is counted from the view's first level, so the base level is added before the shift. A
// width of 100 with base level 1 gives 12 for view level 2, that is 100 >> 3.
uint32_t Texture::getViewLevelWidth(uint32_t level) const { return shiftedAtLeast1(width, baseLevel + level); }
uint32_t Texture::getViewLevelHeight(uint32_t level) const { return shiftedAtLeast1(height, baseLevel + level); }
uint32_t Texture::getViewLevelDepth(uint32_t level) const
{
    // Only a volume loses depth from level to level; arrays keep their slice count, which
    // getNumSlices reports.
    return dimension() == kTarnDim3D ? shiftedAtLeast1(depth, baseLevel + level) : 1;
}

uint32_t Texture::getNumSlices() const
{
    // For cubes sliceCount counts whole cubes, so an array of 2 cubes has 12 slices.
    if (dimension() == kTarnDimCube) return sliceCount * 6;
    return isArray() ? sliceCount : 1;
}

const CompressionMetadataGen2* Texture::getCompressionMetadata() const
{
    // The downcast is unchecked, so the object must really be a TextureGen4 and fully constructed.
    // The pointer returned is borrowed: the texture keeps ownership, and callers must expect null.
    return static_cast<const TextureGen4*>(this)->compressionMetadata.get();
}

uint32_t Texture::compressedLevelCount() const
{
    const CompressionMetadataGen2* m = getCompressionMetadata();
    return m ? m->compressedLevelCount : 0;
}

bool Texture::is16x8Macroblock() const
{
    const CompressionMetadataGen2* m = getCompressionMetadata();
    // The samples count towards the area, so 16 x 8 pixels with one sample and 8 x 8 pixels with
    // two both reach 128. Widening the first factor keeps the product from overflowing 32 bits.
    return m && uint64_t(m->macroblockWidth[0]) * m->macroblockHeight[0] * sampleCount == 128;
}

uint64_t Texture::levelAlignment(uint32_t level) const
{
    // The last compressed level already takes the smaller alignment. With three compressed levels,
    // levels 0 and 1 align to 2048 and level 2 onwards to 128.
    return hasCompressionMetadata() && level + 1 < compressedLevelCount() ? 2048 : 128;
}

bool Texture::levelTileFor(uint32_t level, uint32_t plane, uint32_t& tw, uint32_t& th) const
{
    // The tile is chosen by the bits of a whole element over all samples. Four bytes with 4
    // samples are 128 bits and give 32 x 32; if the level is lossy, the 64 bits left give 64 x 32.
    uint32_t bits = bytesPerBlock(plane) * sampleCount * 8;
    if (levelIsLossy(level)) bits /= 2;
    return tarnsGPUTileForBits(bits, tw, th);
}

// ---------------------------------------------------------------------------------------------------------------
// Level sizes

uint64_t Texture::sumLevelSizesTwiddled(uint32_t w, uint32_t h, uint32_t plane, uint32_t first, uint32_t end) const
{
    // The sizes passed in are those of level first, not of level 0, which lets the tiled sum hand
    // over its remaining levels. Rounding up happens once here, and halving a power of two keeps
    // it one.
    uint64_t wp = nextPow2(w), hp = nextPow2(h);
    const uint64_t bpe = bytesPerElement(plane);
    const uint64_t P = sparsePageSize;
    uint64_t total = 0;
    for (uint32_t i = first; i < end; ++i) {
        uint64_t s = uint64_t(uint32_t(wp * hp)) * bpe;
        if (levelIsLossy(i)) s /= 2;
        const uint64_t a = levelAlignment(i);
        // A level of at least one sparse page starts and ends on page boundaries so that it can be
        // mapped by itself. Smaller levels are packed at the level alignment and may share a page.
        total += (P != 0 && s >= P) ? alignUp(s, P) : alignUp(s, a);
        if (wp > 1) wp /= 2;
        if (hp > 1) hp /= 2;
    }
    return total;
}

uint64_t Texture::sumLevelSizesTiled(uint32_t W, uint32_t H, uint32_t plane, uint32_t n) const
{
    uint64_t total = 0;
    const bool blockFormat = format && format->blockShape != 0;
    for (uint32_t i = 0; i < n && i < 32; ++i) {
        // Block formats round level sizes up and others round down: 5 blocks become 3 at level 1,
        // while 5 texels become 2. isLevelTiled uses the same rule, and the two must agree on
        // which levels are tiled.
        const uint64_t m = blockFormat ? (uint64_t(1) << i) - 1 : 0;
        const uint32_t wi = uint32_t(std::max<uint64_t>(1, (W + m) >> i));
        const uint32_t hi = uint32_t(std::max<uint64_t>(1, (H + m) >> i));
        uint32_t tw = 0, th = 0;
        // A level without a tile for its element size is stored twiddled, like a level smaller than its tile.
        if (!levelTileFor(i, plane, tw, th) || wi < tw || hi < th) {
            // Once one level falls back, the remaining ones follow it. The call covers levels i to
            // n at their twiddled sizes, and the break keeps them from being counted twice.
            total += sumLevelSizesTwiddled(wi, hi, plane, i, n);
            break;
        }
        const uint32_t tX = uint32_t(divCeil(W, tw)), tY = uint32_t(divCeil(H, th));
        const uint32_t mask = (uint32_t(1) << i) - 1;
        const bool remX = (tX & mask) != 0, remY = (tY & mask) != 0;
        // The count starts from level 0's tile grid and not from the level's own size. For 5 x 4
        // tiles at level 1 it takes 20 >> 2 = 5, then adds 4 >> 1 = 2 for the odd column, giving 7
        // tiles.
        uint32_t count = uint32_t((uint64_t(tX) * tY) >> (2 * i));
        count += (remX ? tY >> i : 0) + (remY ? tX >> i : 0) + (remX && remY ? 1 : 0);
        total += alignUp(uint64_t(count) * kTarnGPUTileBytes, levelAlignment(i));
    }
    return total;
}

uint64_t Texture::npotLevelOffset(uint32_t level, uint32_t plane) const
{
    // Reads the record that initSparseNPOT filled, so it is only meaningful after that succeeded.
    // There are two records; a plane index of 2 or more uses the first.
    const tarnsTwiddledBlockInfo& r = npotPlaneInfo[plane < 2 ? plane : 0];
    const uint64_t unit = r.unit;
    const uint32_t v = format ? format->npotAlign : 0;
    uint64_t total = 0;
    // Cleared by the first level that does not stay tiled and not set again, so the chain is a run
    // of tiled levels followed by twiddled ones.
    bool tiling = true;
    for (uint32_t i = 0; i < level && i < 32; ++i) {
        uint64_t bw = divCeil(shiftedAtLeast1(width, i), blockWidth);
        uint64_t bh = divCeil(shiftedAtLeast1(height, i), blockHeight);
        // Padding to the format's alignment applies only in mode 0 and only while both sides reach
        // it. Smaller levels keep their exact block counts.
        if (r.mode == 0 && v != 0 && v < 32 && bw >= (uint64_t(1) << v) && bh >= (uint64_t(1) << v)) {
            bw = alignUp(bw, uint64_t(1) << v);
            bh = alignUp(bh, uint64_t(1) << v);
        }
        const uint32_t pwLog2 = r.widthLog2 > i ? r.widthLog2 - i : 0;
        const uint32_t phLog2 = r.heightLog2 > i ? r.heightLog2 - i : 0;
        // The exponents stop at 0, so small levels count one element per side, and the size is
        // rounded up to 128 bytes. This is both the fallback size and the yardstick for the tiled
        // one.
        const uint64_t pow2Size = alignUp(uint64_t(r.bytesPerElement) << (pwLog2 + phLog2), 128);
        if (tiling) {
            TileShapeLog2 tile{r.tileWidthLog2, r.tileHeightLog2};
            const bool pow2Mode = r.mode == 1 || r.mode == 2;
            const int32_t sw = int32_t(pow2Mode ? pwLog2 : ceilLog2(bw));
            const int32_t sh = int32_t(pow2Mode ? phLog2 : ceilLog2(bh));
            // The tile shape is adapted in place for each level, starting from the shape in the
            // record. Failure means that no tile suits the level, which ends tiling.
            if (tarnsAdaptTileShape(tile, sw, sh)) {
                const uint64_t tiled =
                    divCeil(bw, uint64_t(1) << tile.width) * divCeil(bh, uint64_t(1) << tile.height) * unit * r.tileUnits;
                // Tiles are kept only while they cost less than four thirds of the power-of-two
                // size. For 32768 bytes the limit is 43690, so two tiles of 16384 bytes stay and
                // three, at 49152, do not.
                if (tiled < (4 * pow2Size) / 3) {
                    total += tiled;
                    continue;
                }
            }
            tiling = false;
        }
        total += pow2Size;
    }
    return total;
}

uint64_t Texture::levelOffset(unsigned view, uint32_t level, uint32_t plane) const
{
    // Only the CPU view has the non-power-of-two page layout. The GPU view of the same texture
    // falls through to the twiddled sums, so offsets from different views must not be mixed.
    if (view == 1 && sparseNPOT) return npotLevelOffset(level, plane);
    if (memoryOrder() == kTarnMemoryOrderTiled) return sumLevelSizesTiled(widthInBlocks(), heightInBlocks(), plane, level);
    return sumLevelSizesTwiddled(widthInBlocks(), heightInBlocks(), plane, 0, level);
}

bool Texture::isLevelTiled(uint32_t level, uint32_t) const
{
    // Answers for plane 0 whatever plane is passed. A level is tiled when a tile exists for its
    // element size and the level is at least one tile in both directions.
    if (memoryOrder() != kTarnMemoryOrderTiled) return false;
    const bool blockFormat = format && format->blockShape != 0;
    const uint64_t m = blockFormat && level < 32 ? (uint64_t(1) << level) - 1 : 0;
    const uint64_t wi = level < 32 ? std::max<uint64_t>(1, (widthInBlocks() + m) >> level) : 1;
    const uint64_t hi = level < 32 ? std::max<uint64_t>(1, (heightInBlocks() + m) >> level) : 1;
    uint32_t tw = 0, th = 0;
    return levelTileFor(level, 0, tw, th) && wi >= tw && hi >= th;
}

uint64_t Texture::mipmapSize(unsigned view, uint32_t plane) const
{
    // These orders have no level chain, so the result is 0 and callers must size a slice from its
    // stride instead, as planeSize and linearSliceSize do.
    if (memoryOrder() == kTarnMemoryOrderLinear || memoryOrder() == kTarnMemoryOrderInterchange) return 0;
    // The offset of the level just past the last one is the size of the whole chain.
    uint64_t L = levelOffset(view, addressingLevelCount, plane);
    if (sparseNPOT) {
        L = alignUp(L, plinthOffsetAlignment);
        if (view == 1) return L;
    }
    if (!isLayered()) return L;
    if (metadataType == kTarnTextureCompressionMetadataPlane) return alignUp(L, 128);
    // Large layers are padded to 16 KiB and small ones only to their level alignment. A chain of
    // 20000 bytes becomes 32768; one of 10000 becomes 10240 with compression metadata and 10112
    // without.
    if (L >= 16384) return alignUp(L, 16384);
    return alignUp(L, hasCompressionMetadata() ? 2048 : 128);
}

uint64_t Texture::linearSliceSize(unsigned view, uint32_t plane) const
{
    return alignUp(stride(view, false, plane) * height, 128);
}

uint64_t Texture::getGPULayerSize(uint32_t plane) const
{
    const uint64_t P = sparsePageSize;
    const uint64_t layer = mipmapSize(0, plane);
    // For a cube, one layer is all six faces, each rounded up to pages before the multiplication
    // so that every face starts on a page.
    if (dimension() == kTarnDimCube) return alignUp(alignUp(layer, P) * 6, P);
    if (memoryOrder() == kTarnMemoryOrderLinear) return linearSliceSize(0, plane);
    return alignUp(layer, P);
}

// ---------------------------------------------------------------------------------------------------------------
// Strides and plane sizes

uint64_t Texture::stride(unsigned view, bool units, uint32_t plane) const
{
    // The units flag changes the meaning of the result by order: tiles across for interchange
    // memory, multiples of 16 bytes for linear rows.
    switch (memoryOrder()) {
    case kTarnMemoryOrderInterchange: {
        if (plinth) {
            const uint64_t tiles = PlinthGetWidthInCompressedTilesOfPlane(plinth, plinthPlane + plane);
            return units ? tiles : tiles * PlinthGetBytesPerTileDataOfPlane(plinth, plinthPlane + plane);
        }
        const InterchangeTiledMemory::PlaneInfo info = interchangePlaneInfo(plane);
        const bool subsampled = format && (format->yuvType == 2 || format->yuvType == 3);
        uint64_t w = width;
        if (subsampled && (units ? plane != 0 : plane == 1)) w = divCeil(w, 2);
        const uint64_t tilesAcross = divCeil(w, info.tileWidth);
        if (units) return tilesAcross;
        const uint8_t f = TarnTextureCompressionSettings::footprint(compressionSettings, plane);
        // Footprints 1 to 3 take the stored size of a compressed tile. Otherwise the tile holds
        // whole texels, and its bytes follow from its area times the bits per element.
        const uint64_t tileBytes = (f >= 1 && f <= 3) ? info.tileBytes[f]
                                                      : uint64_t(info.tileWidth) * info.tileHeight * info.elementBits / 8;
        return tileBytes * tilesAcross;
    }
    case kTarnMemoryOrderTwiddled:
    // Twiddled and tiled memory has no rows, hence a stride of 0; sizes for these orders come from
    // mipmapSize.
    case kTarnMemoryOrderTiled: return 0;
    default: break;
    }
    if (plinth) {
        const uint64_t b = PlinthGetBytesPerRowOfPlane(plinth, plinthPlane + plane);
        return units ? b >> 4 : b;
    }
    if (inList(pixelFormat, {{550, 551}, {624, 627}, {650, 650}})) {
        // Rows of these formats are packed and rounded up to 16 bytes: 5 blocks of 4 bytes take 20
        // bytes and give a stride of 32, or 2 units.
        const uint64_t b = alignUp(uint64_t(bytesPerBlock(plane)) * width, 16);
        return units ? (b >> 4) & ((uint64_t(1) << 36) - 1) : b;
    }
    // For buffer textures the GPU view caps the pitch at 32768 texels, while the other view
    // reports the full pitch.
    uint64_t b = bytesPerRow;
    if (view == 0 && textureType == KLNTextureTypeTextureBuffer)
        b = std::min<uint64_t>(b, uint64_t(format ? format->bytesPerTexel : 0) * 32768);
    return units ? b >> 4 : b;
}

uint64_t Texture::planeSize(unsigned view, uint32_t plane, bool includeMetadata, bool padToNextPlane) const
{
    // The size is built in three steps: the plane's own data by layout, then its metadata, then
    // padding up to the next plane. The order matters because each step aligns the result of the
    // one before.
    const uint64_t P = sparsePageSize;
    const uint64_t layer = mipmapSize(view, plane);
    uint64_t size = 0;
    if (sparseTier == 2) {
        const uint64_t layers = dimension() == kTarnDim3D    ? depth
                                : dimension() == kTarnDimCube ? uint64_t(sliceCount) * 6
                                : isArray()                   ? sliceCount
                                                              : 1;
        // A tier 2 plane is measured in page-table entries, not texels: 8 bytes per page, with
        // pages counted in groups of 256. With 16 KiB pages, a layer of 5 MiB is 320 pages,
        // rounded to 512, and takes 4096 bytes.
        size = P ? layers * (alignUp(mipmapSize(view, 0), 256 * P) / P) * 8 : 0;
    } else if (isArray()) {
        uint64_t perSlice;
        if (dimension() == kTarnDimCube) perSlice = alignUp(alignUp(layer, P) * 6, P);
        else if (memoryOrder() != kTarnMemoryOrderLinear) perSlice = alignUp(layer, P);
        else perSlice = alignUp(stride(view, false, plane) * height, 128);
        // The per-slice size has to match the step pieceOffset takes from slice to slice, or the
        // last slice would end outside the plane.
        size = perSlice * sliceCount;
    } else if (dimension() == kTarnDimCube) {
        size = alignUp(layer, P) * 6;
    } else if (memoryOrder() == kTarnMemoryOrderInterchange) {
        if (plinth) {
            const uint32_t p = plinthPlane + plane;
            size = uint64_t(PlinthGetHeightInCompressedTilesOfPlane(plinth, p)) *
                   PlinthGetWidthInCompressedTilesOfPlane(plinth, p) * PlinthGetBytesPerTileDataOfPlane(plinth, p);
        } else {
            const InterchangeTiledMemory::PlaneInfo info = interchangePlaneInfo(plane);
            // Only yuvType 3 halves the height of plane 1, rounding up, whereas the stride above
            // also halves the width for yuvType 2.
            uint64_t h = height;
            if (plane == 1 && format && format->yuvType == 3) h = divCeil(h, 2);
            size = stride(view, false, plane) * divCeil(h, info.tileHeight);
        }
    } else if (memoryOrder() == kTarnMemoryOrderTwiddled || memoryOrder() == kTarnMemoryOrderTiled) {
        // Every depth slice of a volume takes a full layer of the level chain, rounded up to
        // pages.
        size = dimension() == kTarnDim3D ? alignUp(layer, P) * depth : layer;
    } else {
        uint64_t rows = height;
        if (plinth) rows = PlinthGetHeightOfPlane(plinth, plinthPlane + plane);
        else if (plane == 1 && format && format->yuvType == 3) rows = height / 2;
        const uint64_t s = stride(view, false, plane);
        // Counts whole pitches first; the trim below applies to the last plane only. For 10 rows
        // of 100 single-sample texels of 4 bytes at a pitch of 512, 5120 becomes 5008.
        size = rows * s;
        // The last row of the last plane ends after its texels (all samples of each), not after a whole pitch.
        if (plane + 1 == getNumPlanes() && size >= s) size = size + uint64_t(width) * bytesPerElement(plane) - s;
    }

    // Metadata directly follows the texels, so their size is rounded up to its alignment even when
    // the metadata itself is left out. Leaving it out also returns before the padding for the next
    // plane.
    if (const CompressionMetadataGen2* m = getCompressionMetadata()) {
        if (m->metadataPlanes[0]) size = alignUp(size, m->metadataPlanes[0]->getBaseAlignment());
        if (!includeMetadata) return size;
        if (plane < 2 && m->metadataPlanes[plane]) size += m->metadataPlanes[plane]->getPlaneSize<0>(0, true);
    }
    if (padToNextPlane && plane + 1 < getNumPlanes()) size = alignUp(size, plinthOffsetAlignment);
    return size;
}

uint64_t Texture::getBaseAlignment() const
{
    if (metadataType == kTarnTextureCompressionMetadataPlane) return 128;
    // A residency map skips the sparse rules below, so it gets its alignment from the memory order
    // alone.
    const bool residency = metadataType == kTarnTextureResidencyMap;
    if (!residency) {
        if (sparseNPOT) return plinthOffsetAlignment;
        if (sparsePageSize) return sparsePageSize;
    }
    const uint8_t order = memoryOrder();
    if ((order == kTarnMemoryOrderTwiddled || order == kTarnMemoryOrderTiled) && isLayered() &&
        mipmapSize(0, 0) >= 16384)
        return 16384;
    // Slices of a linear 2D array are spaced at multiples of 128 bytes, so the base needs that
    // alignment for each slice to keep it. Other linear textures need only 16.
    const bool linear2DArray = order == kTarnMemoryOrderLinear && dimension() == kTarnDim2D && isArray();
    if (order != kTarnMemoryOrderLinear || linear2DArray) return (!residency && hasCompressionMetadata()) ? 2048 : 128;
    return 16;
}

// ---------------------------------------------------------------------------------------------------------------
// Addresses

uint64_t Texture::plinthPieceBase(uint32_t slice, uint32_t plane) const
{
    // The surface must not be null. Slice and plane count from the texture's own first slice and
    // plane. With fewer than two slices the slice argument is ignored.
    PlinthSurface* s = plinth;
    if (PlinthGetSliceCount(s) >= 2)
        return reinterpret_cast<uintptr_t>(PlinthGetBaseAddressOfCompressedTileDataRegionOfSliceAndPlane(
            s, plinthSlice + slice, plinthPlane + plane));
    return reinterpret_cast<uintptr_t>(PlinthGetBaseAddressOfPlane(s, plinthPlane + plane));
}

uint64_t Texture::pieceOffset(unsigned view, uint32_t slice, uint32_t level, uint32_t depthSlice, uint32_t plane,
                              bool withDepth) const
{
    const uint64_t P = sparsePageSize;
    // In tier 2 the slice, face and depth steps count bytes of page-table entries, in line with
    // the sizes planeSize gives for that tier.
    const bool tier2 = sparseTier == 2;
    // Bytes of page-table entries (8 per page) for x bytes of pages, counted in multiples of 256 pages.
    auto pageTableBytes = [P](uint64_t x) { return P ? alignUp(x, 256 * P) / P * 8 : 0; };
    // Every plane after the first takes the same entry, one for the GPU view and one for the other
    // view.
    uint64_t off = plane >= 1 ? planeOffsets[view == 0 ? 0 : 1] : 0;
    const uint32_t F = std::max(facesPerSlice, 1u);
    // The slice index counts faces. With 6 faces per slice, slice 8 is array element 1 and face 2.
    const uint64_t a = slice / F, face = slice % F;
    const uint64_t layer = mipmapSize(view, plane);
    const bool linear = memoryOrder() == kTarnMemoryOrderLinear;
    const bool cube = dimension() == kTarnDimCube;
    if (isArray() && slice >= F) {
        if (tier2) {
            const uint64_t X = linear ? alignUp(stride(view, false, plane) * height, 128) : alignUp(layer, P);
            off += a * pageTableBytes(X) * (cube ? 6 : 1);
        } else if (cube) {
            // Faces are rounded to pages one by one and then as a group of six, exactly as in
            // planeSize.
            off += a * alignUp(alignUp(layer, P) * 6, P);
        } else if (!linear) {
            off += a * alignUp(layer, P);
        } else {
            off += a * alignUp(stride(view, false, plane) * height, 128);
        }
    }
    // Faces and depth slices exclude each other. The depth step applies only when the caller asks
    // for it, and outside tier 2 it includes the extra pad between slices.
    if (face != 0) {
        off += tier2 ? face * pageTableBytes(alignUp(layer, P)) : face * alignUp(layer, P);
    } else if (withDepth && dimension() == kTarnDim3D && depthSlice != 0) {
        off += tier2 ? depthSlice * pageTableBytes(mipmapSize(1, plane)) : depthSlice * (layer + depthSlicePad);
    }
    if (level != 0) off += levelOffset(view, level, plane);
    return off;
}

uint64_t Texture::getGPUVirtualAddress(uint32_t slice, uint32_t level, uint32_t depthSlice, uint32_t plane) const
{
    // Surface pieces are addressed by their distance from the texture's first piece, so the
    // surface's CPU addresses cancel out. The level and depth slice play no part here, as these
    // orders hold one level.
    if (plinth && (memoryOrder() == kTarnMemoryOrderLinear || memoryOrder() == kTarnMemoryOrderInterchange))
        return gpuAddress + plinthPieceBase(slice, plane) - plinthPieceBase(0, 0);
    return gpuAddress + pieceOffset(0, slice, level, depthSlice, plane, true);
}

uint8_t* Texture::getCPUPtr(uint32_t slice, uint32_t level, uint32_t plane, uint32_t) const
{
    // Without a CPU mapping there is nothing to point at, so callers must handle null.
    if (!cpuAddress) return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(cpuAddress);
    if (plinth && (memoryOrder() == kTarnMemoryOrderLinear || memoryOrder() == kTarnMemoryOrderInterchange))
        return reinterpret_cast<uint8_t*>(base + plinthPieceBase(slice, plane) - plinthPieceBase(0, 0));
    // Depth is left out on purpose of this sum: the unnamed last argument is ignored, and for a
    // volume the pointer is that of depth slice 0. The volume copy routines step through the
    // slices themselves.
    return reinterpret_cast<uint8_t*>(base + pieceOffset(1, slice, level, 0, plane, false));
}

// ---------------------------------------------------------------------------------------------------------------
// Addressing sizes and blit views

uint32_t Texture::addressingBaseInBlocks(uint32_t level, bool isHeight) const
{
    const uint32_t size0 = isHeight ? height : width;
    const uint32_t block = std::max(isHeight ? blockHeight : blockWidth, 1u);
    const bool blockFormat = format && format->blockShape != 0;
    // Block-format levels too small for GPU tiles and ASTC levels in twiddled memory take their
    // size from level 0 rounded to a power of two. The other levels are halved in texels first and
    // divided into blocks afterwards.
    const bool pow2Rule = (memoryOrder() == kTarnMemoryOrderTiled && blockFormat && !isLevelTiled(level)) ||
                          (memoryOrder() == kTarnMemoryOrderTwiddled && isASTC);
    if (pow2Rule) {
        const uint64_t b = divCeil(std::max(size0, 1u), block);
        if (b < 2) return 1;
        // The order of rounding changes the result. With 100 texels in blocks of 4 at level 2,
        // this gives 25 blocks, rounded to 32, then 8; the plain rule below gives 25 texels, then
        // 7 blocks.
        return level >= 64 ? 1 : uint32_t(std::max<uint64_t>(1, nextPow2(b) >> level));
    }
    return uint32_t(divCeil(shiftedAtLeast1(size0, level), block));
}

uint32_t Texture::getAddressingBaseLevelWidthInBlocks(uint32_t level) const { return addressingBaseInBlocks(level, false); }
uint32_t Texture::getAddressingBaseLevelHeightInBlocks(uint32_t level) const { return addressingBaseInBlocks(level, true); }

bool Texture::blitTextureViewAllowed(uint32_t level) const
{
    // Textures without block compression, and those with a single level, have no level sizes that
    // could disagree, so they pass at once.
    if (!format || format->blockShape == 0 || addressingLevelCount < 2) return true;
    const uint32_t l = level + baseLevel;
    // Scales a level's block count back up to level 0. A count of 1 stays 1, because it may have
    // been held at the minimum and says nothing about the larger levels.
    auto scaled = [l](uint32_t b) -> uint64_t { return b == 1 || l >= 32 ? 1 : uint64_t(b) << l; };
    const uint64_t w = std::max<uint64_t>(widthInBlocks(), scaled(getAddressingBaseLevelWidthInBlocks(l)));
    const uint64_t h = std::max<uint64_t>(heightInBlocks(), scaled(getAddressingBaseLevelHeightInBlocks(l)));
    const uint64_t d = metadataType == kTarnTextureCompressionMetadataPlane ? 0 : depth;
    const uint64_t levels = floorLog2(std::max({w, h, d})) + 1;
    // A chain counted in blocks is shorter than one counted in texels. A 64 x 64 texture with 4 x
    // 4 blocks is 16 blocks wide and has 5 such levels, so level 5 is refused although the texture
    // itself has 7.
    return levels > 1 && levels > l;
}

// ---------------------------------------------------------------------------------------------------------------
// Non-power-of-two page layout

bool Texture::initSparseNPOT()
{
    // Cleared first so that every early return leaves the layout off. Records may be partly filled
    // at that point and count only once the flag is set.
    sparseNPOT = 0;
    const auto& self = static_cast<const TextureGen4&>(*this);
    const uint8_t dim = dimension();
    const uint32_t W = widthInBlocks(), H = heightInBlocks();
    if (memoryOrder() != kTarnMemoryOrderTwiddled || dim < kTarnDim2D || self.isCompressionAllowed()) return false;
    // With both sides a power of two, the twiddled layout wastes no space and needs no pages of
    // its own.
    if (isPow2(W) && isPow2(H)) return false;
    if ((pixelFormat == 255 || pixelFormat == 260) && (width < 64 || height < 64)) return false;

    const uint64_t unit = plinthOffsetAlignment;
    const uint64_t vmPage = device ? device->vmPageSize : 16384;
    const bool cube = dim == kTarnDimCube;
    const uint32_t planes = std::min(getNumPlanes(), 2u);
    for (uint32_t p = 0; p < planes; ++p) {
        tarnsTwiddledBlockInfo& r = npotPlaneInfo[p];
        r = {};
        const uint32_t elt = bytesPerElement(p);
        r.width = uint16_t(width);
        r.height = uint16_t(height);
        r.layerCount = uint16_t(dim == kTarnDim3D ? depth : cube ? sliceCount * 6 : isArray() ? sliceCount : 1);
        // The record keeps 16 bits of the granule. A granule of 65536 becomes 0 here and is
        // rejected by the zero check below.
        r.unit = uint16_t(unit & 0xffff);
        r.addressingLevelCount = uint8_t(addressingLevelCount);
        r.widthLog2 = uint8_t(ceilLog2(W));
        r.heightLog2 = uint8_t(ceilLog2(H));
        r.bytesPerElement = uint8_t(elt);
        r.pitchAlignLog2 = format ? format->npotAlign : 0;
        // Modes 1 and 2 make npotLevelOffset measure levels by their power-of-two exponents; mode
        // 0 uses the exact block counts.
        r.mode = isASTC ? uint8_t(1 + (cube ? 1 : 0)) : 0;
        r.constant4 = 4;
        r.blockWidth = uint8_t(blockWidth);
        r.blockHeight = uint8_t(blockHeight);
        r.isCube = cube;
        r.is3D = dim == kTarnDim3D;
        // An element size of 0 or a zero granule cannot form pages.
        if (elt == 0 || r.unit == 0) return false;
        // Level 0 must fill at least one virtual-memory page, and a page must hold at least one
        // granule, or splitting into pages gains nothing.
        if (uint64_t(W) * elt * H < vmPage || vmPage < r.unit) return false;
        // Element sizes divisible by 3 get three granules per tile so that the count comes out as
        // a power of two. With 16384-byte granules, 12-byte elements give 49152 / 12 = 4096 per
        // tile, just as 4-byte elements do with one granule.
        const uint64_t v = elt % 3 == 0 ? 3 * uint64_t(r.unit) / elt : uint64_t(r.unit) / elt;
        TileShapeLog2 tile = tarnsSplitPageIntoTile(ceilLog2(v), TileSplit::WidthRoundsDown);
        // ASTC tiles are at least 32 blocks on each side. This can make the tile larger than the
        // split intended, which is why its byte size is checked afterwards.
        if (isASTC) tile.width = std::max(tile.width, 5), tile.height = std::max(tile.height, 5);
        r.tileWidthLog2 = uint8_t(tile.width);
        r.tileHeightLog2 = uint8_t(tile.height);
        // A tile must be a whole number of granules, and at most 255 of them, for the record to describe it.
        // Otherwise the texture keeps its plain twiddled layout, and says so.
        const uint64_t tileBytes = uint64_t(elt) << (tile.width + tile.height);
        if (tileBytes % r.unit != 0 || tileBytes / r.unit > 255) {
            TARN_REPORT("initSparseNPOT",
                        "Sparse NPOT tile of %llu bytes is not a whole number of at most 255 %u-byte units; "
                        "pixel format %llu keeps the twiddled layout\n",
                        static_cast<unsigned long long>(tileBytes), unsigned(r.unit),
                        static_cast<unsigned long long>(pixelFormat));
            return false;
        }
        r.tileUnits = uint8_t(tileBytes / r.unit);
        // Level 0 has to span a full tile in both directions; a narrower texture keeps the plain
        // layout.
        if (W < (uint64_t(1) << tile.width) || H < (uint64_t(1) << tile.height)) return false;
    }
    // Set only after every plane has passed, since offsets and alignments switch to the page
    // layout as soon as it is non-zero.
    sparseNPOT = 1;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Texture-info emission

bool Texture::assembleTextureInfoEmission(uint64_t id, bool isView, bool callerFlag, uint64_t* out0, uint64_t* out1,
                                          uint64_t* out2, uint64_t* out3)
{
    // When nobody is tracing or an output is missing, the four outputs are left untouched and the
    // caller must not use them.
    if (!device || !(device->textureInfoTracing || GantryDeviceTracingEnabled()) || !out0 || !out1 || !out2 || !out3)
        return false;
    // Cuts a value to its lowest bits and moves it into place, so an oversized value cannot spill
    // into its neighbour. The count must stay below 64 for the shift to be defined.
    auto bits = [](uint64_t v, unsigned lo, unsigned count) { return (v & ((uint64_t(1) << count) - 1)) << lo; };
    // Sizes are stored less one so that 65536 fits into 16 bits. Buffer textures store their full
    // width in 32 bits and have no height field.
    uint64_t w1 = textureType == KLNTextureTypeTextureBuffer ? bits(width, 0, 32)
                                                              : bits(width - 1, 0, 16) | bits(height - 1, 16, 16);
    w1 |= bits(depth - 1, 32, 16) | bits(sliceCount - 1, 48, 16);
    // Fields that outgrew their place are split: levels keep four bits low down and a fifth near
    // the top. A level count of 17 puts 1 at bit 35 and 1 at bit 59.
    uint64_t w2 = bits(pixelFormat, 0, 12) | bits(textureType, 12, 4) | bits(usage, 16, 8) | bits(storageMode, 24, 4) |
                  bits(cpuCacheMode, 28, 4) | bits(compressionSettings, 32, 3) | bits(mipmapLevelCount, 35, 4) |
                  bits(baseLevel, 39, 4) | bits(viewLevelCount, 43, 4) | bits(sampleCount - 1, 47, 4) |
                  bits(rotation, 51, 4) | bits(plinthPlane, 55, 2) | bits(compressionSettings >> 3, 57, 2) |
                  bits(mipmapLevelCount >> 4, 59, 1) | bits(baseLevel >> 4, 60, 1) | bits(viewLevelCount >> 4, 61, 1);
    // Converting an infinite, undefined or too large float to an integer is undefined, so such
    // values are reported as 0. Going through a signed 64-bit integer keeps negative values
    // defined.
    uint32_t reported = 0;
    if (std::isfinite(reportedValue) && std::fabs(reportedValue) < 2147483648.0f)
        reported = uint32_t(int64_t(reportedValue));
    const bool compressed = compressedLevelCount() != 0;
    uint64_t w3 = bits(callerFlag, 0, 1) | bits(plinth != nullptr, 1, 1) | bits(bufferPlinth != nullptr, 2, 1) |
                  bits(isView, 3, 1) | bits(twiddledOnly, 4, 1) | bits(bytesPerRow != 0, 5, 1) | bits(sparseNPOT, 6, 1) |
                  bits(compressed, 7, 1) | bits(usage >= 256, 9, 1) | bits(reported >> 4, 17, 4) |
                  bits(usage >> 16, 21, 8) | bits(reported >> 19, 32, 13);
    if (!callerFlag) w3 |= bits(heapOrBufferBacked, 29, 1);
    // These two bits stay 0 for an uncompressed texture even if its settings carry a footprint.
    if (compressed) w3 |= bits(TarnTextureCompressionSettings::footprint(compressionSettings, 0), 30, 2);
    *out0 = id;
    *out1 = w1;
    *out2 = w2;
    *out3 = w3;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Sparse page-table walk

void tarnCalcSparseInputs(uint32_t pageSize, uint32_t width, uint32_t height, uint32_t blockWidth, uint32_t blockHeight,
                          uint32_t bytesPerTexel, uint32_t levelCount, uint32_t firstPackedLevel,
                          uint32_t firstTailLevel, uint32_t slice, uint32_t level, bool usePow2Sizes, uint32_t originX,
                          uint32_t originY, uint32_t extentX, uint32_t extentY, TarnSparseTextureConstInputs* out,
                          bool wholeTail)
{
    if (!out) return;
    // A block size of 0 counts as 1, which keeps the divisions below defined.
    blockWidth = std::max(blockWidth, 1u);
    blockHeight = std::max(blockHeight, 1u);
    const SparsePageTableLayout g = sparsePageTableLayout(pageSize, width, height, blockWidth, blockHeight,
                                                          bytesPerTexel, levelCount, firstPackedLevel);
    const TileShapeLog2 standard = g.tile;
    const uint32_t tailLevel = g.firstPackedLevel;

    // Every level from the first packed one on uses the first packed level's entries.
    const uint32_t m = std::min(level, tailLevel);
    auto blocksAt = [&](uint32_t size, uint32_t block) -> uint64_t {
        // Shifts texels first and rounds to blocks afterwards. A level whose size has shrunk to 0
        // reports 0 blocks, which the tile counts below raise to 1.
        const uint32_t s = m >= 32 ? 0 : size >> m;
        return s == 0 ? 0 : divCeil(s, block);
    };
    int32_t lwm, lhm;
    if (usePow2Sizes) {
        lwm = int32_t(g.levelWidthLog2(m));
        lhm = int32_t(g.levelHeightLog2(m));
    } else {
        lwm = int32_t(ceilLog2(blocksAt(width, blockWidth)));
        lhm = int32_t(ceilLog2(blocksAt(height, blockHeight)));
    }
    TileShapeLog2 tile = standard;
    // The call may have altered the shape before failing, so the standard tile is put back.
    if (!tarnsAdaptTileShape(tile, lwm, lhm)) tile = standard;

    // A packed tail larger than a page takes a second column of entries.
    const bool tailExtra = level >= firstPackedLevel && g.packedTailBytes > pageSize;
    // One more in the exponent doubles the width in entries, which makes room for the second
    // column.
    out->widthInTilesLog2 = uint32_t(std::max(0, lwm - tile.width)) + (tailExtra ? 1 : 0);
    out->heightInTilesLog2 = uint32_t(std::max(0, lhm - tile.height));
    out->tileWidthLog2 = uint32_t(tile.width);
    out->tileHeightLog2 = uint32_t(tile.height);
    out->squareTiles = tile.width == tile.height;
    // Entries are numbered slice by slice, and levels within a slice by their start; packed levels
    // share the start of the first packed one.
    out->firstPage = uint32_t(g.sliceStride * slice + g.levelEntryStart[m]);
    out->bytesPerTexel = uint8_t(bytesPerTexel);

    uint64_t bx, by;
    if (usePow2Sizes) {
        bx = uint64_t(1) << lwm;
        by = uint64_t(1) << lhm;
    } else {
        bx = std::max<uint64_t>(1, blocksAt(width, blockWidth));
        by = std::max<uint64_t>(1, blocksAt(height, blockHeight));
    }
    const uint64_t tilesX = divCeil(bx, uint64_t(1) << tile.width), tilesY = divCeil(by, uint64_t(1) << tile.height);
    if (m < firstTailLevel) {
        // The region is given in standard tiles; convert it to the adapted shape.
        auto convert = [](uint64_t v, int32_t from, int32_t to, bool roundUp) {
            // Converts through elements, with origins rounded down and ends rounded up so that no
            // page is lost. Tile 3 of 64 elements, seen in tiles of 128, starts at 192 >> 7 = 1
            // and ends at 256 / 128 = 2, giving one tile.
            const uint64_t elements = v << from;
            return roundUp ? divCeil(elements, uint64_t(1) << to) : elements >> to;
        };
        const uint64_t x0 = std::min(convert(originX, standard.width, tile.width, false), tilesX);
        const uint64_t y0 = std::min(convert(originY, standard.height, tile.height, false), tilesY);
        // The sum is made in 64 bits so that a large extent cannot wrap. Both ends are clamped to
        // the level, so a region wholly outside it comes out empty rather than negative.
        const uint64_t x1 = std::min(convert(uint64_t(originX) + extentX, standard.width, tile.width, true), tilesX);
        const uint64_t y1 = std::min(convert(uint64_t(originY) + extentY, standard.height, tile.height, true), tilesY);
        out->regionOriginX = uint32_t(x0);
        out->regionOriginY = uint32_t(y0);
        out->regionWidth = uint32_t(x1 - x0);
        out->regionHeight = uint32_t(y1 - y0);
    } else if (wholeTail) {
        // The tail is mapped as one unit, so the caller's region is ignored and all tiles of the
        // first packed level are covered.
        out->regionOriginX = out->regionOriginY = 0;
        out->regionWidth = uint32_t(tilesX);
        out->regionHeight = uint32_t(tilesY);
    } else {
        // Pages mapped at given heap addresses: the caller's region stands, as given.
        out->regionOriginX = originX;
        out->regionOriginY = originY;
        out->regionWidth = extentX;
        out->regionHeight = extentY;
    }
    // Only the whole tail takes the packed tail's second column.
    if (tailExtra && wholeTail) out->regionWidth += 1;
}

} // namespace Tarn
