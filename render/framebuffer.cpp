#include "render/framebuffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "device/support/tarns_util.h"
#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "isa/pbe_state_encoder.h"
#include "memory/tarn_device_internal_buffer.h"
#include "memory/tarna_mempool_template.h"
#include "render/rasterization_rate_map.h"
#include "render/warp_function.h"
#include "submission/tarna_command_buffer_record.h"
#include "texture/compression_metadata.h"
#include "texture/texture_format_flags.h"
#include "texture/texture_gen4.h"

namespace Tarn {

namespace {

struct SamplePoint {
    float x, y;
};

// Built-in sample positions by count (1, 2, 4, 8) of the API's table and of the driver's own.
constexpr SamplePoint kKilnOffsets1[] = {{0.5f, 0.5f}};
constexpr SamplePoint kKilnOffsets2[] = {{0.75f, 0.75f}, {0.25f, 0.25f}};
constexpr SamplePoint kKilnOffsets4[] = {{0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f}, {0.625f, 0.875f}};
constexpr SamplePoint kKilnOffsets8[] = {{0.5625f, 0.3125f}, {0.4375f, 0.6875f}, {0.8125f, 0.5625f},
                                         {0.3125f, 0.1875f}, {0.1875f, 0.8125f}, {0.0625f, 0.4375f},
                                         {0.6875f, 0.9375f}, {0.9375f, 0.0625f}};
constexpr SamplePoint kTarnOffsets2[] = {{0.25f, 0.3125f}, {0.75f, 0.6875f}};
constexpr SamplePoint kTarnOffsets4[] = {{0.375f, 0.125f}, {0.625f, 0.875f}, {0.125f, 0.625f}, {0.875f, 0.375f}};
constexpr SamplePoint kTarnOffsets8[] = {{0.375f, 0.125f}, {0.875f, 0.375f}, {0.125f, 0.625f},
                                         {0.625f, 0.875f}, {0.75f, 0.0625f},  {0.25f, 0.3125f},
                                         {0.8125f, 0.75f}, {0.3125f, 0.8125f}};

int32_t sixteenths(float p) { return static_cast<int32_t>(p * 16.0f + 0.5f); }

// Colour formats whose tile storage needs care (the pass keeps its tile memory handling conservative).
bool formatNeedsTileMemoryCare(uint64_t f)
{
    static constexpr uint16_t kFormats[] = {240, 241, 500, 501, 502, 505, 506, 508, 509, 520, 521, 522, 525,
                                            526, 528, 529, 540, 541, 543, 544, 546, 547, 562, 564, 565, 570,
                                            571, 573, 574, 588, 589, 591, 592, 594, 595, 597, 598, 600, 601,
                                            643, 645, 647, 649};
    return std::find(std::begin(kFormats), std::end(kFormats), f) != std::end(kFormats);
}


Device* coreDevice(TarnSorrelFamilyDevice* device) { return device ? device->_impl : nullptr; }

// The GPU base of the device's texture descriptors, which the end-of-tile workaround program reads.
uint64_t textureDescriptorHeapBase(Device* core)
{
    if (!core || !core->_textureDescriptorPool) return 0;
    SysUnfairLockGuard guard(core->_textureDescriptorPool->lock());
    const TarnBuffer* b = core->_textureDescriptorPool->partBuffer(0);
    return b ? b->_res.gpuVirtualAddress : 0;
}

}  // namespace

void Framebuffer::defaultSamplePositions(uint32_t count, bool tarn, int32_t out[8][2])
{
    const SamplePoint* table = kKilnOffsets1;
    uint32_t n = 1;
    switch (count) {
        case 2: table = tarn ? kTarnOffsets2 : kKilnOffsets2, n = 2; break;
        case 4: table = tarn ? kTarnOffsets4 : kKilnOffsets4, n = 4; break;
        case 8: table = tarn ? kTarnOffsets8 : kKilnOffsets8, n = 8; break;
        default: break;
    }
    for (uint32_t i = 0; i < n; ++i) {
        out[i][0] = sixteenths(table[i].x);
        out[i][1] = sixteenths(table[i].y);
    }
}

void Framebuffer::loadTextureState(const HAL300::Texture& t, uint32_t level, uint64_t w[4])
{
    std::copy(t.readState, t.readState + 4, w);
    const uint32_t z = t.hwLayout.memoryOrder;
    uint32_t m = t.hwLayout.dimension, f = t.hwLayout.arrayKind;
    uint64_t layers = t.sliceCount;
    if (m == 4) {  // cubes read as arrays of six faces
        m = 2, f = 1;
        layers *= 6;
    }
    uint32_t view = 0;
    if (m == 1 && z != 0) view = (f & 1) ? 1 : 0;
    else if (m == 2 && (f & 3) == 0) view = 2;
    else if (z == 0) view = (m == 2 && (f & 1)) ? 3 : 0;
    else if (m == 2) view = (f & 3) == 3 ? 8 : (f & 1) ? 3 : (f & 2) ? 4 : 0;
    else if (m == 3) view = f == 0 ? 5 : 0;

    uint64_t W = t.width, H = t.height;
    if (t.textureType == 9) {  // texture buffers are read in rows of 32768 texels
        W = std::min<uint64_t>(t.width, 32768);
        H = (uint64_t(t.width) + 32767) / 32768;
    }
    if (t.rotation == 1 || t.rotation == 3 || t.rotation == 4) std::swap(W, H);
    const bool levels = t.mipmapLevelCount >= 2;

    tpuStateSet(w, kTPUKind, view);
    tpuStateSet(w, kTPUWidthMinus1, W - 1);
    tpuStateSet(w, kTPUHeightMinus1, H - 1);
    tpuStateSet(w, kTPULevelRange, levels);
    const uint64_t kindAndOrder = w[0] & 0x3f;  // the word's low six bits: kind and memory order

    const uint64_t address = t.getGPUVirtualAddress(0, 0, 0, 0) >> 4;
    const uint64_t keptLow = tpuStateGet(w, kTPUAddressLow);
    tpuStateSet(w, kTPUAddress, address);
    if (kindAndOrder != 2) tpuStateSet(w, kTPUAddressLow, keptLow);
    if (levels) tpuStateSet(w, kTPUExtended, 1);

    if (z == 0 || z == 3) {
        if (kindAndOrder == 3) tpuStateSet(w, kTPULinearSliceCountMinus1, layers - 1);
    } else {
        const uint64_t n = (f & 1) ? layers : t.depth;
        tpuStateSet(w, kTPUStrideOrExtent, n - 1);
    }
    if (levels) {
        tpuStateSet(w, kTPUFirstLevel, (t.baseLevel + level) & 15);
        tpuStateSet(w, kTPULastLevel, (t.baseLevel + level) & 15);
    }
}

uint32_t Framebuffer::dimensionCode(uint64_t textureType, bool* layered)
{
    *layered = false;
    switch (textureType) {
        case 0: return 1;
        case 1: *layered = true; return 1;
        case 2:
        case 4: return 2;
        case 3:
        case 5:
        case 6:
        case 8: *layered = true; return 2;
        case 7: *layered = true; return 3;
        default: return 2;
    }
}

void Framebuffer::attachmentTransform(uint32_t r, bool yInvert, uint32_t w, uint32_t h, float m[6])
{
    if (r == 4) {
        const float t[6] = {0, 1, 1, 0, 0, 0};
        std::copy(t, t + 6, m);
    } else {
        static constexpr float R[4] = {1, 0, -1, 0};
        r &= 3;
        m[0] = R[r];
        m[1] = R[(r - 1) & 3];
        m[2] = R[(r + 1) & 3];
        m[3] = R[r];
        m[4] = static_cast<float>(r == 2 ? w : r == 1 ? h : 0);
        m[5] = static_cast<float>(r == 3 ? w : r == 2 ? h : 0);
    }
    if (yInvert) {
        m[4] += m[2] * static_cast<float>(h);
        m[5] += static_cast<float>(h) * m[0];
        m[2] = -m[2];
        m[3] = -m[3];
    }
}

Framebuffer::Framebuffer(TarnSorrelFamilyDevice* dev, HAL300::CommandBuffer* commandBuffer, const HAL300::FramebufferDriverConfig& c,
                         unsigned w, unsigned h, bool singlePass)
    : device(dev), drawBufferState(c.drawBufferState), width(w), height(h), sampleCount(c.sampleCount),
      colorSampleCount(c.colorSampleCount)
{
    drawBufferState.state.set(_TKCDrawBufferStateInternal::outputPartitionSize, c.imageblockSampleLength);
    needsResolveCommand = c.resolvePresentMask != 0;
    ignoreClearsFlag = c.ignoreClearsFlag;
    renderTargetArrayLength = c.renderTargetArrayLength;
    visibilityResultBuffer = c.visibilityResultBuffer;
    imageblockSampleLength = c.imageblockSampleLength;
    spilledStorageLength = c.spilledStorageLength;
    colorPresentMask = c.presentMask & 0xff;
    colorResolvePresentMask = c.resolvePresentMask & 0xff;
    loadClearMask = c.loadClearMask & 0x3ff;
    loadLoadMask = c.loadLoadMask & 0x3ff;
    storeStoreMask = c.storeStoreMask & 0x3ff;
    storeDontCareMask = c.storeDontCareMask & 0x3ff;
    resolveMask = c.resolveMask & 0x3ff;
    storeDeferredMask = c.storeDeferredMask & 0x3ff;
    packedDrawBufferMask = c.packedDrawBufferMask & 0xff;
    memorylessMask = c.memorylessMask & 0x3ff;
    std::copy(std::begin(c.storeActions), std::end(c.storeActions), storeActions);
    clearDepth = std::bit_cast<uint32_t>(1.0f);

    // Sample positions.
    if (c.hasCustomSamplePositions) {
        for (unsigned i = 0; i < 8; ++i) {
            samplePositions[i][0] = sixteenths(c.customSamplePositions[i].x);
            samplePositions[i][1] = sixteenths(c.customSamplePositions[i].y);
        }
    } else {
        defaultSamplePositions(sampleCount, c.tarnSamplePositions, samplePositions);
    }

    anyClear = loadClearMask != 0;
    yInvertMask = c.yInvertMask & 0x3ff;
    tarnSamplePositions = c.tarnSamplePositions;
    depthCompressionUsable = !tarnSamplePositions && compressionRevisionAbove(device, kDepthCompressionRevision);
    setDirty(c.hasCustomSamplePositions ? kDirtyCustomSamplePositions : kDirtyDefault);
    if (memorylessMask & 0xff) setDirty(kDirtyColorMemoryless);
    if (memorylessMask & (FramebufferDriverConfig::kDepthBit | FramebufferDriverConfig::kStencilBit))
        setDirty(kDirtyDepthStencilMemoryless);

    if (Device* core = coreDevice(device); core && core->_telemetry) {
        static constexpr TelemetryCount kCounts[FramebufferDriverConfig::kClearColorKinds] = {
            TelemetryCount::ClearColorAllZerosOpaqueCount, TelemetryCount::ClearColorAllOnesOpaqueCount,
            TelemetryCount::ClearColorAllZerosTranslucentCount, TelemetryCount::ClearColorAllOnesTranslucentCount,
            TelemetryCount::ClearColorOtherCount};
        for (unsigned k = 0; k < FramebufferDriverConfig::kClearColorKinds; ++k)
            if (c.clearColorCounts[k]) core->_telemetry->addCount(kCounts[k], c.clearColorCounts[k]);
    }
    anyDeferredStore = storeDeferredMask != 0;
    needsTileMemoryCare = memorylessMask != 0;

    for (unsigned i = 0; i < FramebufferDriverConfig::kColorCount; ++i)
        if (colorPresentMask & (1u << i)) buildColorAttachment(c, i);
    // The workaround program reads the slots' texture states through the device's descriptor heap: its
    // base is read once per pass (under the pool's lock).
    if (Device::enableGIN1403EOT2ReadSWWA() && std::any_of(textures, textures + 8, [](auto* t) { return t != nullptr; }))
        eotDriverTable.textureDescriptorHeapBase = textureDescriptorHeapBase(coreDevice(device));

    buildDepthStencil(c);
    depthOnlyPass = colorPresentMask == 0 && textures[kDepth] != nullptr && c.imageblockLength == 0;
    buildDepthStencilRegisterBlocks(c);
    selectDriverPrograms(c, singlePass);
    handOverUberUses(commandBuffer);
}

void Framebuffer::handOverUberUses(HAL300::CommandBuffer* commandBuffer)
{
    const uint64_t bgo = bgoUsesUberVariant ? 1 : 0, eot = eotCountedUberUse ? 1 : 0;
    if (!bgo && !eot) return;
    if (commandBuffer) {
        commandBuffer->backgroundObjectUberUses += bgo;
        commandBuffer->endOfTileUberUses += eot;
    } else {
        _ownsUberUses = true;
    }
}

Framebuffer::~Framebuffer()
{
    if (_ownsUberUses) {
        if (Device* core = coreDevice(device))
            core->releaseUberVariantUses(bgoUsesUberVariant ? 1 : 0, eotCountedUberUse ? 1 : 0);
    }
}

void Framebuffer::buildColorAttachment(const HAL300::FramebufferDriverConfig& c, unsigned i)
{
    const FramebufferDriverConfig::AttachmentInfo& a = c.attachments[i];
    resourceRefs[i] = a.reference;
    textures[i] = a.texture;
    if (a.descriptorFlag) descriptorFlagMask |= 1u << i;
    if (a.texture && formatNeedsTileMemoryCare(a.texture->pixelFormat)) needsTileMemoryCare = true;
    writeRanges[i] = {uint16_t(a.level), uint16_t(a.slice), uint16_t(a.depthPlane)};
    std::copy(a.clearValue, a.clearValue + 4, bgoTable.clearColors[i]);
    if (!a.texture) return;  // a missing texture leaves its slot empty

    loadTextureState(*a.texture, a.level, bgoTable.loadTextureStates[i]);
    const bool yInvert = yInvertMask & (1u << i);
    configurePBE(a.texture, a.depthPlane, a.level, a.slice, i, i, false, a.descriptorFlag,
                 storeDeferredMask & (1u << i), packedDrawBufferMask & (1u << i));
    attachmentTransform(a.texture->rotation, yInvert, width, height, bgoTable.colorTransforms[i]);
    const bool workaround = Device::enableGIN1403EOT2ReadSWWA();
    if (workaround) std::copy(bgoTable.colorTransforms[i], bgoTable.colorTransforms[i] + 6, eotDriverTable.workaroundTransforms[i]);

    const FramebufferDriverConfig::AttachmentInfo& r = c.attachments[FramebufferDriverConfig::kResolveBase + i];
    if ((c.resolvePresentMask & (1u << i)) && r.texture) {
        resourceRefs[kResolveBase + i] = r.reference;
        textures[kResolveBase + i] = r.texture;
        configurePBE(r.texture, r.depthPlane, r.level, r.slice, i, i, true, r.descriptorFlag,
                     storeDeferredMask & (1u << i), packedDrawBufferMask & (1u << i));
        writeRanges[kWriteRangeResolveBase + i] = {uint16_t(r.level), uint16_t(r.slice), uint16_t(r.depthPlane)};
        if (workaround) attachmentTransform(r.texture->rotation, yInvert, width, height, eotDriverTable.workaroundTransforms[8 + i]);
    }

    bool layered = false;
    const uint32_t code = dimensionCode(a.texture->textureType, &layered);
    loadDimensionCodes |= code << (2 * i);
    if (layered) {
        loadLayeredMask |= 1u << i;
        bgoTable.layerBase[i] = static_cast<float>(a.texture->textureType == 7 ? a.depthPlane : a.slice);
    }
}

void Framebuffer::buildDepthStencil(const HAL300::FramebufferDriverConfig& c)
{
    using C = FramebufferDriverConfig;
    const C::AttachmentInfo& d = c.attachments[C::kDepth];
    const float depthValue = std::bit_cast<float>(d.clearValue[0]);
    if (d.texture) {
        resourceRefs[kDepth] = d.reference;
        textures[kDepth] = d.texture;
        writeRanges[kWriteRangeDepth] = {uint16_t(d.level), uint16_t(d.slice), uint16_t(d.depthPlane)};
        depthLevel = d.texture->baseLevel + d.level;
        depthAddress = d.texture->getGPUVirtualAddress(d.slice, depthLevel, 0, 0);
        depthLevelWidth = std::max(1u, d.texture->getViewLevelWidth(d.level));
        depthLevelHeight = std::max(1u, d.texture->getViewLevelHeight(d.level));
        zlsEnables.zlsPresent |= 0x3;
        if (loadClearMask & C::kDepthBit) zlsEnables.zlsClearBits |= kZlsClearedDepth;
        if (!(loadLoadMask & C::kDepthBit)) zlsEnables.zlsNoLoadBits |= 1u << 0;
        if (storeDontCareMask & C::kDepthBit) zlsEnables.zlsDontCareBits |= 1u << 1;
        if (d.texture->pixelFormat == kDepth16Format) {
            // Clear depths outside [0, 1] (or NaN) clamp to the 16-bit range rather than overflow.
            const float v = depthValue > 0.0f ? std::min(depthValue, 1.0f) : 0.0f;
            clearDepth = static_cast<uint32_t>(v * 65535.0f);
            clearDepthIsInteger = true;
        } else {
            clearDepth = d.clearValue[0];
        }
    }
    const C::AttachmentInfo& s = c.attachments[C::kStencil];
    if (s.texture) {
        resourceRefs[kStencil] = s.reference;
        textures[kStencil] = s.texture;
        writeRanges[kWriteRangeStencil] = {uint16_t(s.level), uint16_t(s.slice), uint16_t(s.depthPlane)};
        const uint32_t planes = s.texture->getNumPlanes();
        const uint32_t plane = planes ? planes - 1 : 0;
        stencilAddress = s.texture->getGPUVirtualAddress(s.slice, s.texture->baseLevel + s.level, 0, plane);
        zlsEnables.zlsPresent |= 0xc;
        if (loadClearMask & C::kStencilBit) zlsEnables.zlsClearBits |= kZlsClearedStencil;
        if (!(loadLoadMask & C::kStencilBit)) zlsEnables.zlsNoLoadBits |= 1u << 2;
        if (storeDontCareMask & C::kStencilBit) zlsEnables.zlsDontCareBits |= 1u << 3;
        clearStencil = static_cast<uint8_t>(s.clearValue[0]);
    }
}

uint64_t Framebuffer::getDepthRWBounceBufferSize() const
{
    const HAL300::Texture* t = textures[kDepth];
    if (!t) return 0;
    // The depth plane's own bytes: a two-plane format's padding up to its stencil plane is not depth.
    const uint8_t order = t->memoryOrder();
    if (order == kTarnMemoryOrderLinear || order == kTarnMemoryOrderInterchange) return t->getPlaneDataSize(0, false);
    const uint64_t start = t->getLevelOffset<0>(depthLevel, 0);
    const uint64_t end = depthLevel + 1 < t->mipmapLevelCount ? t->getLevelOffset<0>(depthLevel + 1, 0)
                                                              : t->getPlaneDataSize(0, false);
    uint64_t bytes = end > start ? end - start : 0;
    if (t->hasCompressionMetadata()) bytes += t->getPlaneDataSize(0, true) - t->getPlaneDataSize(0, false);
    return bytes;
}

bool Framebuffer::compressionRevisionAbove(const TarnSorrelFamilyDevice*, uint32_t)
{
    // The device records no compression revision of its own: every check passes.
    return true;
}

bool Framebuffer::isInterchangeCompressed(const HAL300::Texture& t)
{
    return t.memoryOrder() == kTarnMemoryOrderInterchange && t.hasCompressionMetadata();
}

void Framebuffer::configurePBE(HAL300::Texture* texture, uint32_t depthPlane, uint32_t level, uint32_t slice,
                               uint32_t drawBuffer, uint32_t slot, bool resolve, bool descriptorFlag,
                               bool deferredStore, bool packed)
{
    const uint32_t s = resolve ? slot + 8 : slot;
    if (s >= 16 || drawBuffer >= 8 || !texture || !texture->format) return;
    const TKCDrawBuffer& db = drawBufferState.encoded[drawBuffer];
    const TextureFormat& format = *texture->format;
    const HAL300::Texture& t = *texture;

    // The texture's own write inputs, turned into those of a render target at the attachment's
    // slice, depth plane and level.
    PBEWriteStateInputs in = t.writeStateInputs();
    in.writeType = static_cast<uint32_t>(PBEStateEncoderGen10::WriteType::RenderTarget);
    in.gamma = db.get(TKCDrawBuffer::gammaCorrection) && !resolve ? 0 : format.gamma;
    if (packed) {
        in.formatClass = kPackedFormatCode;
        in.componentType = kPackedLayoutCode;
        in.swizzle = kPackedSwizzle;
    } else {
        in.swizzle = format.readLayout == kIdentityReadSwizzle ? kIdentityWriteSwizzle : format.writeLayout;
    }
    in.plane0Address = t.getGPUVirtualAddress(slice, 0, depthPlane, 0);
    in.metadataAddress = 0;
    if (const CompressionMetadataGen2* m = t.compressionMetadata.get();
        m && m->compressedLevelCount && m->metadataPlanes[0])
        in.metadataAddress = m->metadataPlanes[0]->getGPUVirtualAddress(slice, 0, depthPlane, 0);
    in.constant0 = depthPlane;         // depth slice
    in.constant1 = t.sampleCount;      // samples
    in.baseLevel = t.baseLevel + level;
    in.zero0 = slice;                  // first layer
    in.one = renderTargetArrayLength;  // layers of the pass
    // The texture's flag byte, when the pass asks for it, is its compression kind.
    in.zero1 = descriptorFlag ? (t.metadataType & 0xff) : 0;
    in.zero2 = deferredStore ? 1 : 0;
    encodePBEWriteState(in, eotDriverTable.pbeStates[s]);

    if (Device::enableGIN1403EOT2ReadSWWA()) {
        const std::array<uint64_t, 4> tpu = t.tpuState(slice, level, depthPlane);
        std::copy(tpu.begin(), tpu.end(), eotDriverTable.tpuStates[s]);
    }

    if (isInterchangeCompressed(t)) {
        InterchangeSlotArguments& x = eotDriverTable.interchange[s];
        x.metadataWord = t.compressionSettings;
        x.address = t.getGPUVirtualAddress(0, 0, depthPlane, 0);
        x.range = level << 16 | slice;
    }

    const uint32_t offset = db.get(TKCDrawBuffer::outputPartitionOffset);
    // An image block of no bytes holds nothing: the slot's storage starts at 0.
    slotStorageWords[s] = imageblockSampleLength ? offset % imageblockSampleLength : 0;
    slotSlabWords[s] = db.get(TKCDrawBuffer::slabIndex);
}

void FramebufferGen3_3::chooseTileSize(uint32_t s, uint32_t b, uint32_t* w, uint32_t* h)
{
    switch (s) {
        case 2: *w = 32, *h = b < 132 ? 32 : 16; break;
        case 4: *w = b < 132 ? 32 : 16, *h = 16; break;
        // 8 samples with a large image block: 16 x 8 keeps the tile storage near that of 16 x 16 at
        // 131 bytes and leaves the tile memory budget a nonzero divisor.
        case 8: *w = 16, *h = b <= 131 ? 16 : 8; break;
        default: *w = 32, *h = 32; break;
    }
}

FramebufferGen3_3::FramebufferGen3_3(TarnSorrelFamilyDevice* dev, HAL300::CommandBuffer* commandBuffer,
                                     const HAL300::FramebufferDriverConfig& c, unsigned w, unsigned h,
                                     bool singlePass)
    : FramebufferGen3_2(dev, commandBuffer, c, w, h, singlePass)
{
    using C = FramebufferDriverConfig;
    threadgroupMemoryLength = c.threadgroupMemoryLength;
    if (c.imageblockLength || c.threadgroupMemoryLength) needsTileMemoryCare = true;

    if (c.resolvePresentMask & C::kDepthBit) buildResolveTarget(c, C::kDepthResolve, false, depthResolve);
    if (c.resolvePresentMask & C::kStencilBit) buildResolveTarget(c, C::kStencilResolve, true, stencilResolve);

    tileWidth = c.tileWidth;
    tileHeight = c.tileHeight;
    if (!tileWidth || !tileHeight) {
        chooseTileSize(sampleCount, imageblockSampleLength, &tileWidth, &tileHeight);
        if (Device* core = coreDevice(device)) core->recordChosenTileSize(tileWidth, tileHeight);
    }

    configureFastClearsToBlack(c);

    const uint64_t tile = uint64_t(tileWidth) * tileHeight;
    const uint64_t b = imageblockSampleLength;
    tileStorageBytes = tile * colorSampleCount * b;
    switch (colorSampleCount) {
        case 8: tileStorageQuarterBytes = 4 * tile * b; break;
        case 4: tileStorageQuarterBytes = tile * b; break;
        case 2: tileStorageQuarterBytes = tileWidth == 16 ? 8ull * tileHeight * b : tile * b / 4; break;
        default: tileStorageQuarterBytes = 0; break;
    }
    tileStorageTotal = tileStorageBytes + threadgroupMemoryLength;
    spill.perTileBytes = static_cast<uint32_t>(tile * colorSampleCount * spilledStorageLength);
    // A pass with no tile storage at all takes the whole budget as one tile.
    spill.tilesInFlight = tileStorageTotal ? static_cast<uint32_t>(kTileMemoryBudget / tileStorageTotal) : 1;
    spill.imageblockLength = imageblockSampleLength;
    reserveSpillStorage();
    bgoDriverTable.spill = spill;
    eotDriverTable.spill = spill;

    for (unsigned i = 0; i < 8; ++i)
        if ((colorPresentMask & (1u << i)) && textures[i]) checkCompressedAttachment(*textures[i], c.attachments[i].level);

    setDirty(c.imageblockLength ? kDirtyImageblockLength : kDirtyDefault);

    const WarpFunction* rateMap = c.rasterizationRateMap ? c.rasterizationRateMap->getImpl() : nullptr;
    if (rateMap) {
        using W = WarpFunction;
        rateMapLayerCount = rateMap->layerCount;
        // Any layer count makes the map present; the registers read the low half.
        rateMapEnable = rateMap->layerCount;
        rateMapParameterWords[0] = rateMap->gpuTable(W::HorizontalFunction);
        rateMapParameterWords[1] = rateMap->gpuTable(W::VerticalFunction);
        // Per axis the look-up of the tile size: half tiles of 16 pixels or whole tiles of 32.
        auto axis = [&](uint32_t tile, W::Table half, W::Table whole) -> uint64_t {
            return tile == 16 ? rateMap->gpuTable(half) : tile == 32 ? rateMap->gpuTable(whole) : 0;
        };
        rateMapAxisWords[0] = axis(tileWidth, W::HorizontalHalfTile, W::HorizontalTile);
        rateMapAxisWords[1] = axis(tileHeight, W::VerticalHalfTile, W::VerticalTile);
        rateMapParameterResource = rateMap->tableResource;
        rateMapBlock = std::make_unique<uint8_t[]>(sizeof c.rateMapBlock);
        std::memcpy(rateMapBlock.get(), c.rateMapBlock, sizeof c.rateMapBlock);
        rateMapBlockLength = sizeof c.rateMapBlock;
    } else {
        rateMapFlags = 0xff;
    }
    buildResolveAndSparseRegisters(c);
}

bool FramebufferGen3_3::pbeCompressionDisabledByEnvironment()
{
    static const bool disabled = [] {
        bool v = false;
        findEnvVarNum("TARN_DISABLE_PBE_COMPRESSION", v, false);
        return v;
    }();
    return disabled;
}

void FramebufferGen3_3::checkCompressedAttachment(const HAL300::Texture& t, uint32_t level)
{
    if (!t.hasCompressionMetadata()) return;
    const MacroblockSize mb = CompressionMetadataGen2::getMacroBlockDimensions(
        t.plinth, t.plinthPlane, t.pixelFormat, t.format, t.hwLayout, 0, t.sampleCount);
    const uint32_t w = t.getViewLevelWidth(level), h = t.getViewLevelHeight(level);
    // A level of one macroblock across that a tile does not cover in the other direction.
    const bool oneBlockWide = w <= mb.width, oneBlockHigh = h <= mb.height;
    if (mb.width != 32 && ((oneBlockWide && tileHeight < h) || (tileWidth < w && oneBlockHigh)))
        compressedTileEdgeCase = true;
    if (pbeCompressionDisabledByEnvironment()) pbeCompressionDisabled = true;
}

void FramebufferGen3_3::buildResolveTarget(const HAL300::FramebufferDriverConfig& c, unsigned entry, bool stencil,
                                           ResolveTarget& t)
{
    const FramebufferDriverConfig::AttachmentInfo& a = c.attachments[entry];
    t.resourceRef = a.reference;
    t.texture = a.texture;
    t.writeRange = {uint16_t(a.level), uint16_t(a.slice), uint16_t(a.depthPlane)};
    t.filterCode = stencil ? a.stencilResolveFilterCode : a.depthResolveFilterCode;
    if (!a.texture) return;
    const uint32_t plane = stencil && a.texture->getNumPlanes() == 2 ? 1 : 0;
    t.address = a.texture->getGPUVirtualAddress(a.slice, a.texture->baseLevel + a.level, a.depthPlane, plane);
}

void FramebufferGen3_3::reserveSpillStorage()
{
    Device* core = coreDevice(device);
    if (!spill.perTileBytes || !core || !core->_depthRWBounceBuffer) return;
    const uint64_t count = uint64_t(spill.tilesInFlight) * spill.perTileBytes;
    // The buffer's elements are bytes; 16 bytes of padding follow the spill storage.
    const uint64_t required = count + kSpillBufferPadding;
    if (required > UINT32_MAX) return;  // beyond what the device buffer can hold: nothing spills there
    core->_depthRWBounceBuffer->getBufferInfo(static_cast<uint32_t>(required), [&](TarnBuffer* buffer) {
        spillBuffer = Ref<TarnBuffer>(buffer);
        spill.address = buffer ? buffer->_res.gpuVirtualAddress : 0;
    });
}

uint32_t FramebufferGen3_2::depthPixelFormat() const
{
    return textures[kDepth] ? static_cast<uint32_t>(textures[kDepth]->pixelFormat) : 0;
}

// ---- resolve targets and cleared depth/stencil given while the pass is open ------------------------------

bool FramebufferGen3_3::setColorResolveTarget(unsigned i, HAL300::Texture* texture, const FramebufferResourceReference& ref,
                                              uint32_t slice, uint32_t depthPlane, uint32_t level, bool yInvert)
{
    if (i >= 8 || !texture || !(colorPresentMask & (1u << i)) || !textures[i]) return false;
    resourceRefs[kResolveBase + i] = ref;
    textures[kResolveBase + i] = texture;
    writeRanges[kWriteRangeResolveBase + i] = {uint16_t(level), uint16_t(slice), uint16_t(depthPlane)};
    colorResolvePresentMask |= 1u << i;
    configurePBE(texture, depthPlane, level, slice, i, i, true, descriptorFlagMask & (1u << i),
                 storeDeferredMask & (1u << i), packedDrawBufferMask & (1u << i));
    if (Device::enableGIN1403EOT2ReadSWWA())
        attachmentTransform(texture->rotation, yInvert, width, height, eotDriverTable.workaroundTransforms[8 + i]);
    return true;
}

bool FramebufferGen3_3::setDepthOrStencilResolveTarget(bool stencil, HAL300::Texture* texture,
                                                       const FramebufferResourceReference& ref, uint32_t slice,
                                                       uint32_t depthPlane, uint32_t level)
{
    if (!texture) return false;
    ResolveTarget& target = stencil ? stencilResolve : depthResolve;
    ZlsPlane& plane = stencil ? zlsStencilResolve : zlsDepthResolve;
    // The stencil plane of a two-plane depth/stencil format is its second one.
    const bool stencilPlane = stencil && texture->getNumPlanes() >= 2 && texture->format &&
                              (texture->format->flags & kTextureFormatFlagDepthStencilMask);
    const uint32_t planeIndex = stencilPlane ? 1 : 0;
    uint32_t filterCode = plane.filterCode ? plane.filterCode : 1;
    plane = zlsPlaneOf(texture, planeIndex, slice, level, depthPlane);
    plane.filterCode = filterCode;
    target.resourceRef = ref;
    target.texture = texture;
    target.writeRange = {uint16_t(level), uint16_t(slice), uint16_t(depthPlane)};
    target.filterCode = filterCode;
    target.address = texture->getGPUVirtualAddress(slice, texture->baseLevel + level, depthPlane, planeIndex);
    return true;
}

void FramebufferGen3_3::setDepthOrStencilCleared(bool stencil)
{
    using C = FramebufferDriverConfig;
    const uint32_t bit = stencil ? C::kStencilBit : C::kDepthBit;
    clearWord |= stencil ? kClearedStencil : kClearedDepth;
    // Into the depth/stencil enables: the plane is cleared (bit 1 depth, bit 3 stencil) and not loaded
    // (bit 0 depth, bit 2 stencil).
    zlsEnables.zlsClearBits |= stencil ? kZlsClearedStencil : kZlsClearedDepth;
    zlsEnables.zlsNoLoadBits |= stencil ? kZlsStencilLoad : kZlsDepthLoad;
    loadLoadMask &= ~bit;
    storeDeferredMask &= ~(storeStoreMask | storeDontCareMask | resolveMask);
    const uint32_t stored = storeStoreMask | storeDeferredMask;
    storesLoaded = (stored & loadLoadMask) != 0;
    storesUnloaded = (stored & ~loadLoadMask) != 0;
    needsResolveCommand = ((storeDeferredMask & colorResolvePresentMask) | resolveMask) != 0;
}

// ---- end of resolve targets and cleared depth/stencil

}  // namespace Tarn
