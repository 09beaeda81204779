// Fast clears: clearing compressed attachments through their metadata instead of writing pixels, either by
// the end-of-tile workaround program (clear to black) or by blits replacing a pass that only clears.
#include <bit>
#include <cmath>
#include <cstring>

#include "device/tarn_device.h"
#include "platform/kiln/pack_color.h"
#include "platform/plinth/plinth.h"
#include "platform/system/record_word32.h"
#include "render/framebuffer.h"
#include "render/framebuffer_compiler_config.h"
#include "texture/compression_metadata.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

constexpr uint32_t kColorBits = 0xff, kDepthBit = 1u << Framebuffer::kDepth, kStencilBit = 1u << Framebuffer::kStencil;
// Format-table format class of the 128-bit four-channel formats, whose compression tile is 16 x 8.
constexpr uint32_t kWideFormatClass = 56;
// Format-table component type of the extended-range formats, which the metadata cannot clear to black.
constexpr uint32_t kExtendedRangeComponent = 5;
constexpr uint8_t kInterchangeOrder = 3;
constexpr uint32_t kTransposed = 4;

// A null texture yields class 0, which isIntegerClass rejects, so a missing attachment is treated
// as non-integer.
uint32_t channelClass(const HAL300::Texture* t) { return t ? drawBufferFormatOf(t->format).sourceClass : 0; }

bool isIntegerClass(uint32_t k)
{
    switch (k) {
    case 4: case 5: case 8: case 9: case 10: case 11: case 18: return true;
    default: return false;
    }
}

// A subset of the classes isIntegerClass accepts. Code choosing between signed and unsigned must
// therefore ask this question first.
bool isUnsignedClass(uint32_t k) { return k == 5 || k == 9 || k == 11 || k == 18; }

// Whether `t` can be cleared through its compression metadata at view level `level`. Textures that are
// themselves metadata (type 1) or sparse residency textures (type 2) never can.
bool isCompressionEligible(const HAL300::Texture* t, uint32_t level)
{
    if (!t || t->sparsePageSize != 0) return false;
    const CompressionMetadataGen2* m = t->getCompressionMetadata();
    // The view level is relative to the texture's base level, so the two are added before the
    // test: base level 2 and view level 1 need a compressedLevelCount of at least 4. The sum is
    // widened to 64 bits so that it cannot wrap to a small, accepted value.
    if (!m || uint64_t(t->baseLevel) + level >= m->compressedLevelCount) return false;
    return t->metadataType != 1 && t->metadataType != 2;
}

// The clear colour as one texel of the texture's pixel format; 0 bytes for a format without a packing.
size_t packColor(const HAL300::Texture* t, const double rgba[4], unsigned char* out)
{
    return t ? KLNPackColor(t->pixelFormat, rgba, out) : 0;
}

// Rounds up to a power of two: 300 gives 512, 256 stays 256 and 0 gives 1. The result must fit 32
// bits, so `v` may not exceed 2^31.
uint32_t nextPowerOfTwo(uint32_t v) { return std::bit_ceil(std::max(v, 1u)); }

}  // namespace

// `out` needs room for one texel of the attachment's pixel format. A return of 0 means the format
// has no packing and there are no bytes to use.
size_t Framebuffer::FastClearConfig::ColorAttachmentConfig::makeClearBytes(unsigned char* out) const
{
    return packColor(texture, clearColor, out);
}

// Copies the float's four bytes as they are; the texture's format is not consulted, unlike for
// colour.
size_t Framebuffer::FastClearConfig::DepthAttachmentConfig::makeClearBytes(unsigned char* out) const
{
    std::memcpy(out, &clearDepth, 4);
    return 4;
}

size_t Framebuffer::FastClearConfig::StencilAttachmentConfig::makeClearBytes(unsigned char* out) const
{
    std::memcpy(out, &clearStencil, 4);
    return 4;
}

// Stencil is taken to be in the last plane: a two-plane depth-stencil texture gives 1, a
// single-plane one 0. A missing texture also gives 0. Every type but kResolveTarget selects the
// attachment itself.
uint32_t Framebuffer::FastClearConfig::StencilAttachmentConfig::getTexturePlane(eAttachmentType type) const
{
    const HAL300::Texture* t = type == kResolveTarget ? resolveTexture : texture;
    const uint32_t planes = t ? t->getNumPlanes() : 0;
    return planes ? planes - 1 : 0;
}

// Checks the first N colour attachments, of which the first R may have resolve targets. It answers
// true when no attachment is both cleared and written, so callers must test separately that there
// is something to clear.
template <unsigned N, unsigned R>
bool Framebuffer::isFastClearConversionAllowedOnClearColorAttachementsImpl(
    uint32_t clearMask, uint32_t storeMask, uint32_t resolveMask, HAL300::Texture* const* textures,
    HAL300::Texture* const* resolveTextures, const AttachmentWriteRangeInfo* writeRanges,
    const AttachmentWriteRangeInfo* resolveWriteRanges)
{
    static_assert(N <= 8 && R <= N);
    // An attachment that is cleared but neither stored nor resolved is left out, as its contents
    // are dropped. With clear 0b0111, store 0b0001 and resolve 0b0100 the mask is 0b0101, and
    // attachment 1 is not examined.
    const uint32_t mask = (storeMask | resolveMask) & clearMask & kColorBits & ((1u << N) - 1);
    for (uint32_t m = mask; m; m &= m - 1) {
        const unsigned i = unsigned(std::countr_zero(m));
        const HAL300::Texture* t = textures[i];
        // Also rejects a null texture, which the dereferences further down rely on.
        if (!isCompressionEligible(t, writeRanges[i].level)) return false;
        if (resolveMask & (1u << i)) {
            if (isIntegerClass(channelClass(t))) return false;
            // Indices from R up have no entry in `resolveTextures`. They become null here, and the
            // eligibility test then refuses them before `r` is dereferenced.
            const HAL300::Texture* r = i < R ? resolveTextures[i] : nullptr;
            if (!isCompressionEligible(r, resolveWriteRanges[i].level) || r->pixelFormat != t->pixelFormat)
                return false;
        }
        const double zero[4] = {};
        // Only the returned size matters, so no output buffer is passed.
        if (packColor(t, zero, nullptr) == 0) return false;
    }
    return true;
}

// The template's body is in this source file, so other files can link only to the instantiations
// made here; a different N or R needs its own line.
template bool Framebuffer::isFastClearConversionAllowedOnClearColorAttachementsImpl<8, 8>(
    uint32_t, uint32_t, uint32_t, HAL300::Texture* const*, HAL300::Texture* const*, const AttachmentWriteRangeInfo*,
    const AttachmentWriteRangeInfo*);

bool FramebufferGen3::isFastClearToBlackEOT2Allowed() const
{
    // Evaluated once, on the first call, and kept for the life of the process.
    static const bool workaround = Device::enableGIN1403EOT2ReadSWWA();
    if (!workaround || anyDeferredStore || storeDeferredMask) return false;
    const uint32_t w = (resolveMask | storeStoreMask) & loadClearMask;
    // At least one colour attachment must be both cleared and written. A depth or stencil
    // attachment that is cleared and written rules the whole pass out, while one cleared and then
    // discarded does not.
    if (!(w & kColorBits) || (w & (kDepthBit | kStencilBit))) return false;
    if (renderTargetArrayLength >= 2 || ignoreClearsFlag) return false;
    if (!isFastClearConversionAllowedOnClearColorAttachementsImpl<8, 8>(
            loadClearMask, storeStoreMask, resolveMask, textures, textures + kResolveBase, writeRanges,
            writeRanges + kWriteRangeResolveBase))
        return false;
    for (uint32_t m = w & kColorBits; m; m &= m - 1) {
        const unsigned i = unsigned(std::countr_zero(m));
        const HAL300::Texture* t = textures[i];
        if (isIntegerClass(channelClass(t))) {
            // Black means that all four channels are zero, alpha included, so opaque black (0, 0,
            // 0, 1) does not qualify.
            for (uint32_t word : bgoTable.clearColors[i])
                if (word) return false;
        } else {
            // Compared as floats: -0.0 is black, NaN is not.
            for (uint32_t word : bgoTable.clearColors[i])
                if (!(std::bit_cast<float>(word) == 0.0f)) return false;
        }
        // configureFastClearToBlack exchanges the axes only for the interchange order, so a
        // transposed texture in another order has no matching table entry.
        if (t->rotation == kTransposed && t->memoryOrder() != kInterchangeOrder) return false;
        if (t->format && t->format->componentType == kExtendedRangeComponent) return false;
    }
    return true;
}

// Fills one end-of-tile table slot: 0-7 for colour attachments, 8-15 for their resolve targets.
// Sizes are first worked out in untransposed axes and exchanged at the end. It reads tileWidth and
// tileHeight, which must be set before.
void FramebufferGen3::configureFastClearToBlack(unsigned slot, HAL300::Texture* texture,
                                                const HAL300::FramebufferDriverConfig::AttachmentInfo& info)
{
    const CompressionMetadataGen2* metadata = texture ? texture->getCompressionMetadata() : nullptr;
    if (slot >= 16 || !metadata) return;  // the slot stays unconfigured
    const Texture& t = *texture;
    const bool interchange = t.memoryOrder() == kInterchangeOrder;

    uint32_t tw = 16, th = 16;
    uint32_t mode = 2;
    if (interchange) {
        if (t.plinth) {
            tw = PlinthGetCompressedTileWidthOfPlane(t.plinth, t.plinthPlane);
            th = PlinthGetCompressedTileHeightOfPlane(t.plinth, t.plinthPlane);
        } else {
            const InterchangeTiledMemory::PlaneInfo p = t.interchangePlaneInfo(0);
            tw = p.tileWidth;
            th = p.tileHeight;
        }
        if (tw == 32) mode = 8;
    }
    const bool wide = t.format && t.format->formatClass == kWideFormatClass;
    if (!interchange && wide) th = 8;
    // More samples per pixel mean that a compression tile covers fewer pixels. An ordinary 16 x 16
    // tile becomes 16 x 8 at two samples, 8 x 8 at four and 8 x 4 at eight; a wide 16 x 8 tile
    // becomes 8 x 8, 8 x 4 and 4 x 4.
    switch (t.sampleCount) {
    case 2: (wide ? tw : th) >>= 1; break;
    case 4: tw >>= 1, th >>= 1; break;
    case 8:
        if (wide) tw >>= 2, th >>= 1;
        else tw >>= 1, th >>= 2;
        break;
    default: break;
    }
    // Halving can reach zero, and both values are divisors below.
    tw = std::max(tw, 1u), th = std::max(th, 1u);

    const MacroblockSize mb = CompressionMetadataGen2::getMacroBlockDimensions(
        t.plinth, t.plinthPlane, t.pixelFormat, t.format, t.hwLayout, 0, t.sampleCount);
    const uint32_t mbw = std::max(mb.width, 1u), mbh = std::max(mb.height, 1u);
    // The address lookup takes the level counted from the texture's base, whereas the width and
    // height lookups take the view-relative one.
    const uint32_t level = t.baseLevel + info.level;
    const uint32_t w = t.getViewLevelWidth(info.level), h = t.getViewLevelHeight(info.level);
    // Rounded up so that a partly covered block at the edge is cleared too: a width of 100 with
    // 32-pixel blocks gives 4.
    uint32_t blocksX = (w + mbw - 1) / mbw, blocksY = (h + mbh - 1) / mbh;
    uint32_t blockW = mbw, blockH = mbh;
    // Compression tiles per render tile, limited by the texture's own size: width 100 rounds to
    // 128, a 32-pixel render tile caps it at 32, and 16-pixel compression tiles make 2.
    const uint32_t tileX = std::min(nextPowerOfTwo(w), tileWidth) / tw;
    const uint32_t tileY = std::min(nextPowerOfTwo(h), tileHeight) / th;
    namespace F = FastClearToBlackFields;
    const auto blocksWord = [](uint64_t x, uint64_t y) { return sysWord32With(sysWord32With(0, F::tileBlocksX, x), F::tileBlocksY, y); };
    uint32_t tileBlocks = blocksWord(tileX, tileY);

    const Texture* plane = metadata->metadataPlanes[0].get();
    const uint64_t address = plane ? plane->getGPUVirtualAddress(info.slice, level, info.depthPlane, 0) : 0;

    // Every pair must be exchanged together with the mode's swapped flag; leaving one out would
    // mix transposed and untransposed axes in the same slot.
    if (interchange && t.rotation == kTransposed) {
        tileBlocks = blocksWord(sysWord32Get(tileBlocks, F::tileBlocksY), sysWord32Get(tileBlocks, F::tileBlocksX));
        std::swap(blocksX, blocksY);
        std::swap(blockW, blockH);
        mode = sysWord32With(mode, F::swapped, 1);
    }
    eotDriverTable.fastClearToBlack[slot] = {mode, tileBlocks, address, blocksX, blocksY, blockW, blockH};
}

void FramebufferGen3::configureFastClearsToBlack(const HAL300::FramebufferDriverConfig& config)
{
    // This check also guarantees that each texture in the mask below is non-null and has metadata.
    if (!isFastClearToBlackEOT2Allowed()) return;
    const uint32_t w = (resolveMask | storeStoreMask) & loadClearMask & kColorBits;
    for (uint32_t m = w; m; m &= m - 1) {
        const unsigned i = unsigned(std::countr_zero(m));
        configureFastClearToBlack(i, textures[i], config.attachments[i]);
        // The resolve target of attachment 3, for example, uses slot 11.
        if (HAL300::Texture* r = textures[kResolveBase + i])
            configureFastClearToBlack(8 + i, r, config.attachments[HAL300::FramebufferDriverConfig::kResolveBase + i]);
    }
}

// Tests only attachments and masks, not whether the pass draws anything; the caller has to know
// that before replacing the pass with blits.
bool FramebufferGen3_3::isFastClearConversionAllowedForEmptyRender() const
{
    if (renderTargetArrayLength != 1 || ignoreClearsFlag) return false;
    const uint32_t written = (resolveMask | storeStoreMask) & loadClearMask;
    // Needed because the colour check accepts an empty mask: a pass that writes no cleared
    // attachment would otherwise pass.
    if (!(written & 0x3ff)) return false;
    if (!isFastClearConversionAllowedOnClearColorAttachementsImpl<8, 8>(
            loadClearMask, storeStoreMask, resolveMask, textures, textures + kResolveBase, writeRanges,
            writeRanges + kWriteRangeResolveBase))
        return false;
    if ((written & kDepthBit) && !isCompressionEligible(textures[kDepth], writeRanges[kWriteRangeDepth].level))
        return false;
    if ((written & kStencilBit) && !isCompressionEligible(textures[kStencil], writeRanges[kWriteRangeStencil].level))
        return false;
    const uint32_t resolved = resolveMask & loadClearMask;
    // Depth and stencil resolve targets are kept in their own records, not in the texture array
    // the colour check walks, so they are tested here.
    if ((resolved & kDepthBit) && !isCompressionEligible(depthResolve.texture, depthResolve.writeRange.level))
        return false;
    if ((resolved & kStencilBit) && !isCompressionEligible(stencilResolve.texture, stencilResolve.writeRange.level))
        return false;
    return true;
}

// Gathers what the replacement blits need, from state the framebuffer already holds. The
// eligibility check should have succeeded first, since textures are copied here without being
// tested.
void FramebufferGen3_3::populateFastClearConfig(FastClearConfig* out) const
{
    *out = FastClearConfig{};
    auto place = [](FastClearConfig::AttachmentConfig& e, HAL300::Texture* t, const AttachmentWriteRangeInfo& r,
                    const FramebufferResourceReference& ref) {
        e.texture = t;
        e.slice = r.slice, e.level = r.level, e.depthPlane = r.depthPlane;
        e.resourceRef = ref;
    };
    auto placeResolve = [](FastClearConfig::AttachmentConfig& e, HAL300::Texture* t,
                           const AttachmentWriteRangeInfo& r, const FramebufferResourceReference& ref) {
        e.resolveTexture = t;
        e.resolveSlice = r.slice, e.resolveLevel = r.level, e.resolveDepthPlane = r.depthPlane;
        e.resolveResourceRef = ref;
    };
    const uint32_t written = (resolveMask | storeStoreMask) & loadClearMask;
    for (uint32_t m = written & kColorBits; m; m &= m - 1) {
        const unsigned i = unsigned(std::countr_zero(m));
        // Entries are packed without gaps: if attachments 0 and 3 qualify, they become entries 0
        // and 1, so an entry's index is not its attachment number.
        FastClearConfig::ColorAttachmentConfig& e = out->colors[out->count++];
        place(e, textures[i], writeRanges[i], resourceRefs[i]);
        const uint32_t k = channelClass(textures[i]);
        for (unsigned c = 0; c < 4; ++c) {
            const uint32_t word = bgoTable.clearColors[i][c];
            // Turns the stored bits back into a number by the format's class. The word 0xffffffff
            // becomes 4294967295 for an unsigned class but -1 for a signed one, and 0x3f800000
            // becomes 1.0 for a float class. A double holds each of these exactly.
            e.clearColor[c] = isUnsignedClass(k)  ? double(word)
                              : isIntegerClass(k) ? double(int32_t(word))
                                                  : double(std::bit_cast<float>(word));
        }
        // Without a resolve the entry's resolve fields keep the defaults from the reset above.
        if (resolveMask & (1u << i))
            placeResolve(e, textures[kResolveBase + i], writeRanges[kWriteRangeResolveBase + i],
                         resourceRefs[kResolveBase + i]);
    }
    if (written & kDepthBit) {
        place(out->depth, textures[kDepth], writeRanges[kWriteRangeDepth], resourceRefs[kDepth]);
        out->depth.clearDepth = clearDepth;
        if (resolveMask & kDepthBit)
            placeResolve(out->depth, depthResolve.texture, depthResolve.writeRange, depthResolve.resourceRef);
    }
    if (written & kStencilBit) {
        place(out->stencil, textures[kStencil], writeRanges[kWriteRangeStencil], resourceRefs[kStencil]);
        out->stencil.clearStencil = clearStencil;
        if (resolveMask & kStencilBit)
            placeResolve(out->stencil, stencilResolve.texture, stencilResolve.writeRange, stencilResolve.resourceRef);
    }
}

}  // namespace Tarn
