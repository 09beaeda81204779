#include "render/framebuffer_compiler_config.h"

#include <algorithm>

#include "render/specializable_render_pipeline_state.h"
#include "texture/texture_format.h"
#include "texture/texture_format_flags.h"

namespace Tarn {
namespace {

using DB = TKCDrawBuffer;
using DBS = _TKCDrawBufferStateInternal;

constexpr uint32_t kImageblockLimit = 256;
constexpr uint32_t kPackedClass = 18;
constexpr uint32_t kUnpackedOfPacked = 9;

// Source-format classes by channel width and component type. 8-bit: 2 signed normalised, 3 unsigned
// normalised, 4 signed integer, 5 unsigned integer; 16-bit: 6-9 likewise, 15 half float, 22 brain float
// (older compiler targets read 22 as 15); 32-bit: 10 signed integer, 11 unsigned integer, 17 float;
// 32-bit packed: 18 10:10:10:2 unsigned integer (the packed form of class 9), 19 10:10:10:2 unsigned
// normalised, 20 11:11:10 float, 21 shared-exponent 9:9:9:5. The 16-bit 5:6:5, 5:5:5:1 and 4:4:4:4 formats
// are written as class 3. Which class a format takes is this driver's choice; every format outside these
// families takes class 0 (not storable).
enum ChannelWidth { kWidthNone, kWidth8, kWidth16, kWidth32, kWidthSmallUNorm, kPacked10, kPacked11, kPacked9E5 };

// Channel width by the format table's layout class.
ChannelWidth channelWidthOf(uint32_t layoutClass)
{
    switch (layoutClass) {
    case 0: case 10: case 40: return kWidth8;
    case 9: case 35: case 50: return kWidth16;
    case 33: case 49: case 56: return kWidth32;
    case 11: case 12: case 13: case 14: return kWidthSmallUNorm;
    case 38: return kPacked10;
    case 37: return kPacked11;
    case 39: return kPacked9E5;
    default: return kWidthNone;
    }
}

uint32_t sourceClassOf(const TextureFormat& f)
{
    const uint32_t t = f.componentType;
    switch (channelWidthOf(f.formatClass)) {
    case kWidth8:
        return t == kTarnComponentSNorm ? 2 : t == kTarnComponentUNorm ? 3 : t == kTarnComponentSInt ? 4
             : t == kTarnComponentUInt ? 5 : 0;
    case kWidth16:
        return t == kTarnComponentSNorm ? 6 : t == kTarnComponentUNorm ? 7 : t == kTarnComponentSInt ? 8
             : t == kTarnComponentUInt ? 9 : t == kTarnComponentFloat ? 15 : t == kTarnComponentBF ? 22 : 0;
    case kWidth32:
        return t == kTarnComponentSInt ? 10 : t == kTarnComponentUInt ? 11 : t == kTarnComponentFloat ? 17 : 0;
    case kWidthSmallUNorm: return t == kTarnComponentUNorm ? 3 : 0;
    case kPacked10: return t == kTarnComponentUInt ? 18 : t == kTarnComponentUNorm ? 19 : 0;
    case kPacked11: return 20;
    case kPacked9E5: return 21;
    case kWidthNone: break;
    }
    return 0;
}

// Pre-emit swizzle code: 1 when red and blue are swapped in memory, else 0 (this driver's choice).
uint32_t swizzleCodeOf(const TextureFormat& f)
{
    using L = FormatSwizzleLayout;
    return formatSwizzleSelector(f, L::red) == 4 && formatSwizzleSelector(f, L::blue) == 2 ? 1 : 0;
}

uint32_t classSize(uint32_t k, uint32_t n)
{
    if (k >= 2 && k <= 5) return n;
    if ((k >= 6 && k <= 9) || (k >= 12 && k <= 16) || k == 22) return 2 * n;
    if (k == 10 || k == 11 || k == 17) return 4 * n;
    if (k >= 18 && k <= 21) return 4;
    return 0;
}

uint32_t classAlignment(uint32_t k)
{
    if (k >= 2 && k <= 5) return 1;
    if ((k >= 6 && k <= 9) || (k >= 12 && k <= 16) || k == 22) return 2;
    if (k == 10 || k == 11 || (k >= 17 && k <= 21)) return 4;
    // Formats the pixel back end cannot store take no space; alignment 1 keeps the running offset.
    return 1;
}

uint32_t roundUp(uint32_t value, uint32_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

uint32_t log2Count(uint8_t count)
{
    uint32_t l = 0;
    while (count > 1) count >>= 1, ++l;
    return l & 3;
}

}  // namespace

uint32_t formatSwizzleSelector(const TextureFormat& format, const SysRecordField& channel)
{
    SysRecord<FormatSwizzleLayout> r;
    r.set(SysRecordField{"word", 0, 0, 32}, format.readLayout);
    return uint32_t(r.get(channel));
}

DrawBufferFormat drawBufferFormatOf(const TextureFormat* format)
{
    if (!format || !HAL300::TextureFormatTable::shared().isSupported(format)) return {};
    const TextureFormat& f = *format;
    const bool depthOrStencil = f.depthClass != 0 || (f.flags & kTextureFormatFlagDepthStencilMask) != 0;
    if (depthOrStencil || f.planeCount != 1 || f.blockShape != 0 || f.yuvType != 0) return {};
    const uint32_t k = sourceClassOf(f);
    if (k == 0) return {};
    return {k, f.channelCount, swizzleCodeOf(f), f.gamma != kTarnGammaLinear};
}

FramebufferCompilerConfig::FramebufferCompilerConfig() = default;

void FramebufferCompilerConfig::initialize(const SpecializableRenderPipelineState& state, uint32_t statelessOverride,
                                           uint32_t lateBoundOverride)
{
    mode = lateBoundOverride == 1 ? 2 : state.colorAttachmentMappingMode;
    sampleCount = state.rasterSampleCount;
    colorSampleCount = state.colorSampleCount;
    const uint64_t* formats = state.colorPixelFormats;
    if (mode == 1) {
        for (unsigned i = 0; i < 8; ++i) drawBufferAttachment[i] = int8_t(state.colorAttachmentMap[i]);
        formats = state.mappedColorPixelFormats;
    } else {
        lateBoundFlag |= mode == 2;
    }
    if (statelessOverride == 1 || statelessOverride == 2) {
        presentMask |= 0xFF;
        return;
    }
    const HAL300::TextureFormatTable& table = HAL300::TextureFormatTable::shared();
    for (unsigned i = 0; i < 8; ++i) {
        const uint64_t f = formats[i];
        if (f == SpecializableRenderPipelineState::kUnspecializedPixelFormat) {
            presentMask |= 1u << i;
            continue;
        }
        specialisedFormatMask |= uint8_t(1u << i);
        if (f == 0) continue;
        attachmentFormats[i] = table.formatForPixelFormat(f);
        presentMask |= 1u << i;
    }
}

void FramebufferCompilerConfigGen3::buildDrawBufferState(unsigned explicitLength, bool)
{
    const bool allSpecialised = specialisedFormatMask == 0xFF;
    const bool lateBound = mode == 2 || mode == 3;
    const uint8_t enabled = uint8_t(presentMask & 0xFF);
    auto formatOf = [&](unsigned i) { return drawBufferFormatOf(attachmentFormats[i]); };
    auto unpackedClass = [](uint32_t k) { return k == kPackedClass ? kUnpackedOfPacked : k; };
    auto isUnknown = [&](unsigned i) { return !(specialisedFormatMask & (1u << i)); };

    // Packing: only when the unpacked layout of fully specified formats does not fit.
    bool unpackedOverflows = false;
    if (allSpecialised) {
        uint32_t size = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if (!(enabled & (1u << i))) continue;
            const DrawBufferFormat f = formatOf(i);
            const uint32_t k = unpackedClass(f.sourceClass);
            size = roundUp(size, classAlignment(k)) + classSize(k, f.components);
            if (size > kImageblockLimit) unpackedOverflows = true;
        }
    }
    const bool packed = allSpecialised && unpackedOverflows && !lateBound;

    // One alignment for all attachments when formats are late bound.
    uint32_t commonAlignment = 4;
    if (allSpecialised) {
        commonAlignment = 1;
        bool any = false;
        for (unsigned i = 0; i < 8; ++i) {
            if (!(enabled & (1u << i))) continue;
            const uint32_t c = formatOf(i).sourceClass;
            const uint32_t a = classAlignment(unpackedOverflows ? c : unpackedClass(c));
            commonAlignment = any ? std::max(commonAlignment, a) : a;
            any = true;
        }
    }

    // Place the enabled attachments.
    TKCDrawBuffer words[8] = {};
    uint32_t offset = 0, spill = 0;
    bool spilled = false, undetermined = lateBound;
    for (unsigned i = 0; i < 8; ++i) {
        if (!(enabled & (1u << i))) continue;
        TKCDrawBuffer& w = words[i];
        uint32_t size = 16, alignment = 4;
        if (isUnknown(i)) {
            w.set(DB::pbeSourceFormat, kNoFormat);
            undetermined = true;
        } else {
            // A format the pixel back end cannot store has class 0: it takes no space and its word is
            // not given to any draw buffer.
            const DrawBufferFormat f = formatOf(i);
            const uint32_t k = packed ? f.sourceClass : unpackedClass(f.sourceClass);
            // The packed bit and mask mark an attachment kept in the 4-byte packed class, which the store
            // state then writes through the fixed packed format.
            const bool packedForm = k == kPackedClass;
            w.set(DB::packed, packedForm);
            w.set(DB::numWrittenComponents, f.components & 7);
            w.set(DB::preEmitSwizzle, f.swizzle & 7);
            w.set(DB::gammaCorrection, k == 3 && f.srgb);
            w.set(DB::pbeSourceFormat, k);
            size = classSize(k, f.components);
            alignment = lateBound ? commonAlignment : classAlignment(k);
            if (packedForm) packedDrawBufferMask |= 1u << i;
        }
        uint32_t placed = roundUp(offset, alignment);
        if (placed + size > kImageblockLimit || spilled) {
            placed = roundUp(spill, alignment);
            spill = placed + size;
            spilled = true;
        } else {
            offset = placed + size;
        }
        w.set(DB::outputPartitionOffset, undetermined && (i > 0 || lateBound) ? 0xFF : placed & 0xFF);
        w.set(DB::knownOnLIB, 1);
        w.set(DB::slabIndex, 0);
    }

    // Draw buffers take the words of their attachments.
    uint32_t enabledBits = 0;
    for (unsigned j = 0; j < 8; ++j) {
        const int8_t k = drawBufferAttachment[j];
        if (k < 0 || k > 7 || words[k].get(DB::pbeSourceFormat) == 0) continue;
        drawBufferState.encoded[j] = words[k];
        enabledBits |= 1u << j;
    }

    // Image-block size and the state word.
    uint32_t size = explicitLength ? explicitLength : offset;
    size = std::clamp(roundUp(size, 8), 8u, kImageblockLimit);
    if (spilled) size = kImageblockLimit;
    _TKCDrawBufferStateInternal& s = drawBufferState.state;
    s.set(DBS::enabledBits, enabledBits);
    s.set(DBS::outputPartitionSize, undetermined || !allSpecialised || (spilled && !lateBoundFlag) ? 0x1FF : size);
    s.set(DBS::sampleCountPOT, log2Count(sampleCount));
    s.set(DBS::colorSampleCountPOT, log2Count(colorSampleCount));
    if (!spilled) {
        s.set(DBS::LIBSpilling, 0);
        s.set(DBS::LIBSpillingKnown, 1);
    } else if (lateBoundFlag) {
        s.set(DBS::LIBSpilling, 1);
        s.set(DBS::LIBSpillingKnown, 1);
    }
    s.set(DBS::maxSlabIndex, 0);
    s.set(DBS::useSlabs, 0);
    imageblockSampleLength = size;
    spilledStorageLength = spill;
}

}  // namespace Tarn
