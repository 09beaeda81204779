/*
 * Records a render pass's colour, depth and stencil attachments as entries plus bit masks that
 * tell which are present, cleared, loaded, stored, resolved or memoryless. One constructor reads a
 * pass descriptor, the other takes arrays of textures; both start from the same defaults. In the
 * descriptor path the attachments come first, then the sample counts derived from their textures,
 * then the custom positions limited by those counts, and last the load/store patch, which rewrites
 * masks that must be complete by then. Tile sizes and the rate map are taken by a separate call.
 */
#include "render/framebuffer_driver_config.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "render/rasterization_rate_map.h"
#include "render/warp_function.h"
#include "texture/tarna_texture.h"
#include "texture/texture_format.h"

namespace Tarn {
namespace {

constexpr uint64_t kStorageModeMemoryless = 3;
// An absolute tolerance: one 8-bit step, 1/255 or about 0.0039, is far above it, so a colour one
// step away from black is not counted as black.
constexpr double kClearTolerance = 1e-6;

// Copying the bytes gives the bit pattern without reading a float through an integer pointer,
// which the language leaves undefined. 1.0f gives 0x3F800000.
uint32_t floatBits(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Truncation toward zero, saturated to the target range (NaN gives 0) so that no value is undefined.
uint32_t truncateUnsigned(double v)
{
    // Written as a negated comparison so that NaN, for which each comparison is false, returns 0
    // together with zero and the negatives.
    if (!(v > 0.0)) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}
// Returns the two's complement bits of the signed result, so -1.5 becomes -1 and then 0xFFFFFFFF.
uint32_t truncateSigned(double v)
{
    // NaN has to leave before the clamp, which would pass it through to an undefined integer cast.
    // Both int32 limits are exact in a double, so the clamped value fits.
    if (std::isnan(v)) return 0;
    const double t = std::clamp(v, double(INT32_MIN), double(INT32_MAX));
    return static_cast<uint32_t>(static_cast<int32_t>(t));
}
// Conversion to float rounding to nearest: values up to FLT_MAX plus half its last unit round to
// FLT_MAX (3.4028235e38 among them); from there on they overflow to infinity.
uint32_t floatOf(double v)
{
    // FLT_MAX is (2 - 2^-23) * 2^127, and half its last unit adds 2^-24 * 2^127, which gives this
    // threshold. The tie itself goes to infinity under round-half-to-even, hence >= in the test
    // below.
    static const double kOverflow = std::ldexp(2.0 - std::ldexp(1.0, -24), 127);
    if (std::isfinite(v) && std::fabs(v) >= kOverflow) return floatBits(v > 0 ? HUGE_VALF : -HUGE_VALF);
    return floatBits(static_cast<float>(v));
}

// Prefers the entry the texture already holds and looks up the pixel format only when there is
// none. A null texture gives the unsupported entry, for which drawBufferFormatOf returns class 0.
const TextureFormat* formatOfTexture(const HAL300::Texture* t)
{
    const HAL300::TextureFormatTable& table = HAL300::TextureFormatTable::shared();
    if (!t) return table.texFormatUnsupported();
    return t->format ? t->format : table.formatForPixelFormat(t->pixelFormat);
}

// The core object of an API texture, null for objects that are not this driver's textures or have none.
HAL300::Texture* coreOf(KLNResource* resource)
{
    // The cast yields null for a null resource as well as for an object of another class, so
    // callers need no check of their own.
    auto* texture = dynamic_cast<TarnSorrelFamilyTexture*>(resource);
    return texture ? texture->impl() : nullptr;
}

bool isMemoryless(const HAL300::Texture* t) { return t && t->storageMode == kStorageModeMemoryless; }
uint32_t sampleCountOf(const HAL300::Texture* t) { return t ? t->sampleCount : 0; }

// An attachment entry from an API texture: the reference, the core object and the subresource.
void fillEntry(FramebufferDriverConfig::AttachmentInfo& e, KLNResource* resource, uint32_t level, uint32_t slice,
               uint32_t depthPlane, bool descriptorFlag)
{
    // The entry keeps the API resource even when there is no core object; the residency references
    // are then 0. Clear values and resolve filter codes are not touched here, so callers set them
    // afterwards.
    e.texture = coreOf(resource);
    e.reference.resource = resource;
    e.reference.residencyResources[0] = e.texture ? e.texture->sparsePagesResource : 0;
    e.reference.residencyResources[1] = e.texture ? e.texture->sparseQueueResource : 0;
    e.level = level;
    e.slice = slice;
    e.depthPlane = depthPlane;
    e.descriptorFlag = descriptorFlag;
}

// MultisampleResolve becomes StoreAndMultisampleResolve when the patch mode asks for it.
uint64_t patchedStore(uint64_t store, uint32_t patchMode)
{
    return store == KLNStoreActionMultisampleResolve && patchMode >= kTarnLoadStorePatchResolveStores
               ? uint64_t(KLNStoreActionStoreAndMultisampleResolve)
               : store;
}

// Which telemetry bucket a clear colour falls in. Channels the format does not store match anything.
FramebufferDriverConfig::ClearColorKind clearColorKind(const KLNClearColor& c, const TextureFormat& format)
{
    using L = FormatSwizzleLayout;
    // Selectors 2 to 5 name a stored channel; the others stand for a channel without storage.
    auto stored = [&](const SysRecordField& channel) {
        const uint32_t s = formatSwizzleSelector(format, channel);
        return s >= 2 && s <= 5;
    };
    const bool r = stored(L::red), g = stored(L::green), b = stored(L::blue), a = stored(L::alpha);
    auto is = [](bool isStored, double v, double target) {
        return !isStored || std::fabs(v - target) <= kClearTolerance;
    };
    const bool rgbZero = is(r, c.red, 0) && is(g, c.green, 0) && is(b, c.blue, 0);
    const bool rgbOne = is(r, c.red, 1) && is(g, c.green, 1) && is(b, c.blue, 1);
    const bool aZero = is(a, c.alpha, 0), aOne = is(a, c.alpha, 1);
    // The order decides ties. In a format without alpha both aZero and aOne hold, so a clear to 0,
    // 0, 0 counts as transparent black whatever alpha was given. A NaN in a stored channel fails
    // each comparison and ends in kOtherColor.
    if (rgbZero && aZero) return FramebufferDriverConfig::kTransparentBlack;
    if (rgbOne && aZero) return FramebufferDriverConfig::kTransparentWhite;
    if (rgbZero && aOne) return FramebufferDriverConfig::kOpaqueBlack;
    if (rgbOne && aOne) return FramebufferDriverConfig::kOpaqueWhite;
    return FramebufferDriverConfig::kOtherColor;
}

// Saturates, since a plain cast would turn 256 into 0, which reads as no count.
uint8_t sampleCountByte(uint64_t count) { return static_cast<uint8_t>(std::min<uint64_t>(count, 0xFF)); }

}  // namespace

// The source class selects the encoding: integer classes get truncated integers, and the rest,
// class 0 included, get float bits. A red of 1.0 is stored as 1 for class 5 but as 0x3F800000 for
// class 3. Values are not limited to the channel width, so 300 stays 300 in class 5.
void packClearColor(const KLNClearColor& color, uint32_t sourceClass, uint32_t out[4])
{
    const double channels[4] = {color.red, color.green, color.blue, color.alpha};
    for (unsigned c = 0; c < 4; ++c) {
        switch (sourceClass) {
        case 5: case 9: case 11: case 18: out[c] = truncateUnsigned(channels[c]); break;
        case 4: case 8: case 10: out[c] = truncateSigned(channels[c]); break;
        default: out[c] = floatOf(channels[c]); break;
        }
    }
}

void FramebufferDriverConfig::initialiseDefaults()
{
    // Marks all eight colour formats as known, because they come from actual textures and not from
    // a pipeline still to be specialised.
    specialisedFormatMask = 0xFF;
    mode = 0;
    for (unsigned i = 0; i < 8; ++i) drawBufferAttachment[i] = int8_t(i);
    // Runs over the depth and stencil slots too, so a slot without an attachment holds the
    // unsupported entry and not null.
    for (const TextureFormat*& f : attachmentFormats) f = HAL300::TextureFormatTable::shared().texFormatUnsupported();
    for (uint64_t& s : storeActions) s = KLNStoreActionUnknown;
    renderTargetArrayLength = 1;
}

// A null descriptor leaves just the defaults: no attachment present and an array length of 1.
FramebufferDriverConfig::FramebufferDriverConfig(const KLNRenderPassDescriptorPrivate* descriptor, unsigned,
                                                 eTarnLoadStorePatchMode patchMode)
{
    initialiseDefaults();
    if (!descriptor) return;
    const KLNRenderPassDescriptorPrivate& d = *descriptor;
    const uint32_t patch = patchMode;

    tarnSamplePositions = d.driverDefaultSamplePositions;
    ignoreClearsFlag = d.ignoreClears;
    // Clamped while still 64 bits wide: narrowing first would turn 2^32 into 0. A length of 0
    // becomes 1.
    renderTargetArrayLength =
        uint32_t(std::clamp<uint64_t>(d.renderTargetArrayLength, 1, kMaxArrayLength));
    lateBoundFlag = d.lateBoundFormats;

    auto privateAt = [&](unsigned index) -> const KLNRenderPassAttachmentDescriptorPrivate* {
        const KLNRenderPassAttachmentDescriptor* a = d.attachments._descriptorAtIndex(index);
        return a ? a->_descriptorPrivate() : nullptr;
    };
    // Load and DontCare/deferred store bits, common to every attachment.
    auto actionMasks = [&](uint32_t m, uint64_t load, uint64_t store) {
        if (load == KLNLoadActionClear) loadClearMask |= m;
        if (load == KLNLoadActionLoad) loadLoadMask |= m;
        if (store == KLNStoreActionDontCare) storeDontCareMask |= m;
        if (store == KLNStoreActionUnknown) storeDeferredMask |= m;
    };

    uint32_t lastColorSamples = 0;
    for (unsigned i = 0; i < kColorCount; ++i) {
        const KLNRenderPassAttachmentDescriptorPrivate* a = privateAt(i);
        // An attachment without a texture sets no mask bit, whatever its load and store actions
        // say.
        if (!a || !a->texture) continue;
        const uint32_t m = 1u << i;
        AttachmentInfo& e = attachments[i];
        fillEntry(e, a->texture, a->level, a->slice, a->depthPlane, d.perPassFlag);
        presentMask |= m;
        if (isMemoryless(e.texture)) memorylessMask |= m;
        // With resolve patching on, MultisampleResolve turns into StoreAndMultisampleResolve here,
        // so the attachment lands in storeStoreMask below as well as, given a resolve texture, in
        // resolveMask.
        const uint64_t s = patchedStore(a->storeAction, patch);
        storeActions[i] = s;
        if (a->resolveTexture) {
            fillEntry(attachments[kResolveBase + i], a->resolveTexture, a->resolveLevel, a->resolveSlice,
                      a->resolveDepthPlane, d.perPassFlag);
            // resolvePresentMask records that a resolve texture is bound; resolveMask, that the
            // store action also writes it.
            resolvePresentMask |= m;
            if (s == KLNStoreActionMultisampleResolve || s == KLNStoreActionStoreAndMultisampleResolve)
                resolveMask |= m;
        }
        actionMasks(m, a->loadAction, s);
        if (s == KLNStoreActionStore || s == KLNStoreActionStoreAndMultisampleResolve) storeStoreMask |= m;
        // Needed before the clear colour is packed, as the format's class decides between integer
        // and float bits.
        const TextureFormat* format = formatOfTexture(e.texture);
        attachmentFormats[i] = format;
        if (a->loadAction == KLNLoadActionClear) {
            packClearColor(a->clearColor, drawBufferFormatOf(format).sourceClass, e.clearValue);
            ++clearColorCounts[clearColorKind(a->clearColor, *format)];
        }
        if (a->yInvert) yInvertMask |= m;
        // The highest-numbered colour attachment with a core object wins; one without leaves the
        // earlier count in place.
        if (e.texture) lastColorSamples = sampleCountOf(e.texture);
    }

    // Depth.
    const KLNRenderPassAttachmentDescriptorPrivate* depth = privateAt(KLNRenderPassAttachmentDescriptorArray::kDepthIndex);
    const bool hasDepth = depth && depth->texture;
    HAL300::Texture* depthCore = nullptr;
    if (hasDepth) {
        AttachmentInfo& e = attachments[kDepth];
        fillEntry(e, depth->texture, depth->level, depth->slice, depth->depthPlane, false);
        depthCore = e.texture;
        const uint64_t s = patchedStore(depth->storeAction, patch);
        storeActions[8] = s;
        // Depth clears are held as float bits in the first word only, limited to the 0 to 1 range.
        e.clearValue[0] = floatBits(static_cast<float>(std::clamp(depth->clearDepth, 0.0, 1.0)));
        presentMask |= kDepthBit;
        if (depth->resolveTexture) {
            AttachmentInfo& r = attachments[kDepthResolve];
            fillEntry(r, depth->resolveTexture, depth->resolveLevel, depth->resolveSlice, depth->resolveDepthPlane, false);
            // Shifted by one so that 0 can mean no filter: filter value 0 is stored as 1.
            r.depthResolveFilterCode = uint32_t(depth->depthResolveFilter) + 1;
            resolvePresentMask |= kDepthBit;
        }
        actionMasks(kDepthBit, depth->loadAction, s);
        // Storing with custom sample positions still writes the depth attachment, so it counts as
        // a store.
        if (s == KLNStoreActionStore || s == KLNStoreActionStoreAndMultisampleResolve ||
            s == KLNStoreActionCustomSampleDepthStore)
            storeStoreMask |= kDepthBit;
        if (s == KLNStoreActionMultisampleResolve || s == KLNStoreActionStoreAndMultisampleResolve)
            resolveMask |= kDepthBit;
        attachmentFormats[8] = formatOfTexture(depthCore);
        if (isMemoryless(depthCore)) memorylessMask |= kDepthBit;
    } else {
        storeActions[8] = KLNStoreActionDontCare;
    }

    // Stencil.
    const KLNRenderPassAttachmentDescriptorPrivate* stencil =
        privateAt(KLNRenderPassAttachmentDescriptorArray::kStencilIndex);
    HAL300::Texture* stencilCore = nullptr;
    const bool hasStencil = stencil && stencil->texture;
    if (hasStencil) {
        AttachmentInfo& e = attachments[kStencil];
        fillEntry(e, stencil->texture, stencil->level, stencil->slice, stencil->depthPlane, false);
        stencilCore = e.texture;
        const uint64_t s = patchedStore(stencil->storeAction, patch);
        storeActions[9] = s;
        // Kept as a plain integer, unlike depth, which is held as float bits.
        e.clearValue[0] = stencil->clearStencil;
        presentMask |= kStencilBit;
        if (stencil->resolveTexture) {
            AttachmentInfo& r = attachments[kStencilResolve];
            fillEntry(r, stencil->resolveTexture, stencil->resolveLevel, stencil->resolveSlice,
                      stencil->resolveDepthPlane, false);
            // The depth attachment's filter code (whether or not depth is resolved), 0 without depth.
            r.depthResolveFilterCode = hasDepth ? uint32_t(depth->depthResolveFilter) + 1 : 0;
            // Without depth the code is 1, the same as filter value 0 gives.
            r.stencilResolveFilterCode = hasDepth ? uint32_t(stencil->stencilResolveFilter) + 1 : 1;
            resolvePresentMask |= kStencilBit;
        }
        actionMasks(kStencilBit, stencil->loadAction, s);
        if (s == KLNStoreActionStore || s == KLNStoreActionStoreAndMultisampleResolve) storeStoreMask |= kStencilBit;
        if (s == KLNStoreActionMultisampleResolve || s == KLNStoreActionStoreAndMultisampleResolve)
            resolveMask |= kStencilBit;
        attachmentFormats[9] = formatOfTexture(stencilCore);
        if (isMemoryless(stencilCore)) memorylessMask |= kStencilBit;
    }

    // Sample counts; a texture without a core object gives none. When one count is 0 both take the other.
    uint64_t color = lastColorSamples ? lastColorSamples
                     : d.colorSampleCount ? d.colorSampleCount
                                          : d.defaultRasterSampleCount;
    // Depth is asked before stencil, and the descriptor's default is used only when neither gives
    // a count.
    uint64_t raster = sampleCountOf(depthCore) ? sampleCountOf(depthCore)
                      : sampleCountOf(stencilCore) ? sampleCountOf(stencilCore)
                                                   : d.defaultRasterSampleCount;
    // With color 4 and raster 0 both become 4. If both are 0 they stay 0.
    if (color == 0 || raster == 0) color = raster = std::max(color, raster);
    colorSampleCount = sampleCountByte(color);
    sampleCount = sampleCountByte(raster);

    // Custom positions: one per sample, no more than the descriptor holds.
    if (d.customSamplePositionCount != 0) {
        hasCustomSamplePositions = true;
        // Relies on sampleCount being final. With 4 samples and 2 positions given, 2 are copied
        // and the remaining entries keep their initial values.
        const uint32_t n = std::min<uint32_t>({sampleCount, d.customSamplePositionCount, 8});
        for (uint32_t i = 0; i < n; ++i) customSamplePositions[i] = d.customSamplePositions[i];
    }

    // Turns discarded contents into deferred stores, except for memoryless attachments, which have
    // no backing memory to store to. The deferred bits must be added before storeDontCareMask is
    // cut down: with DontCare 0b011 and memoryless 0b010, attachment 0 becomes deferred and
    // attachment 1 stays DontCare. Only masks change; storeActions keeps its values.
    if (patch != 0 && !tarnSamplePositions) {
        storeDeferredMask |= storeDontCareMask & ~memorylessMask;
        storeDontCareMask &= memorylessMask;
        // Present attachments that are neither memoryless nor cleared get loaded, including those
        // whose load action was DontCare.
        if (patch & kTarnLoadStorePatchLoads) loadLoadMask |= presentMask & ~(memorylessMask | loadClearMask);
    }
    visibilityResultBuffer = d.visibilityResultBuffer;
}

// Builds a colour-only configuration. The three arrays may each be null, and an index below count
// is marked present even when its texture is null. storeActions keeps its default of Unknown, so
// the store flag shows in the masks alone.
FramebufferDriverConfig::FramebufferDriverConfig(unsigned count, const FramebufferResourceReference* references,
                                                 HAL300::Texture* const* textures, const unsigned* depthPlanes,
                                                 unsigned clearValue, bool clear, bool load, bool store)
{
    initialiseDefaults();
    count = std::min(count, kColorCount);
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t m = 1u << i;
        HAL300::Texture* t = textures ? textures[i] : nullptr;
        attachmentFormats[i] = formatOfTexture(t);
        // Raster and colour counts are the same here, taken from the last texture that is not
        // null.
        if (t) sampleCount = colorSampleCount = sampleCountByte(t->sampleCount);
        AttachmentInfo& e = attachments[i];
        if (references) e.reference = references[i];
        e.texture = t;
        e.depthPlane = depthPlanes ? depthPlanes[i] : 0;
        // The value goes unconverted into all four words, so the caller supplies bits already
        // encoded for the format.
        if (clear)
            for (uint32_t& c : e.clearValue) c = clearValue;
        presentMask |= m;
        if (!store) storeDontCareMask |= m;
        if (clear) loadClearMask |= m;
        // Clear takes precedence, so an attachment is not marked both cleared and loaded.
        if (load && !clear) loadLoadMask |= m;
        if (store) storeStoreMask |= m;
    }
}

void FramebufferDriverConfig::takePassSizes(const KLNRenderPassDescriptorPrivate& d)
{
    // Sizes beyond 32 bits are out of range anyway: they saturate rather than wrap to a small size.
    auto narrow = [](uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX)); };
    tileWidth = narrow(d.tileWidth);
    tileHeight = narrow(d.tileHeight);
    imageblockLength = narrow(d.imageblockSampleLength);
    threadgroupMemoryLength = narrow(d.threadgroupMemoryLength);
    // Null when no map is set or when it belongs to another class; the layered bit then stays
    // clear.
    rasterizationRateMap = dynamic_cast<TarnSorrelFamilyRasterizationRateMap*>(d.rasterizationRateMap);
    const WarpFunction* map = rasterizationRateMap ? rasterizationRateMap->getImpl() : nullptr;
    // Zeroed before the bit is set, so a second call does not keep the bit of an earlier map. One
    // layer leaves the block zero; two or more set the layered bit.
    std::memset(rateMapBlock, 0, sizeof rateMapBlock);
    if (map && map->layerCount >= 2) rateMapBlock[0] |= kRateMapLayeredBit;
}

}  // namespace Tarn
