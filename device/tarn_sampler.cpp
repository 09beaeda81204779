/*
 * Turns API sampler descriptors into a compact driver description, packs that into a 64-bit
 * hardware word with encoded border colours, and shares samplers between equal descriptions. The
 * description is both the input of the encoder and the key of the device's tables: a lookup that
 * finds no live sampler builds one, whose core encodes the word, stamps the QoS override and
 * writes the word to its pool slot. A later override change restamps the registered samplers and
 * constant lists. The tables are guarded by _samplerLock, which a registered sampler also takes in
 * its destructor to remove its entry.
 */
#include "device/tarn_sampler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <tuple>

#include "device/tarn_device.h"
#include "device/tarna_device_template.h"
#include "platform/system/record_word32.h"
#include "texture/texture_format.h"
#include "texture/texture_format_flags.h"
#include "texture/texture_types.h"

namespace Tarn {

namespace {

using W = SamplerStateWordLayout;
using H = SamplerStateLayout;

uint32_t floatBits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float bitsFloat(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Clears the field before setting it and cuts the value to the field's width, so a negative number
// cast to uint64_t is stored as the low bits of its two's complement form.
uint64_t setBits(uint64_t word, const SysRecordField& f, uint64_t value)
{
    const uint64_t mask = f.maxValue() << f.firstBit();
    return (word & ~mask) | ((value & f.maxValue()) << f.firstBit());
}

// trunc(x * 64) clamped to [lo, hi]; NaN gives 0.
int64_t scaledClamp(float x, int64_t lo, int64_t hi)
{
    // Tested first because std::clamp passes NaN through, and converting NaN to an integer is
    // undefined.
    if (std::isnan(x)) return 0;
    const double v = std::trunc(double(x) * 64.0);
    // Clamped while still a double, so a huge input never reaches the integer conversion. With
    // limits 0 and 960, 0.99 gives 63 and 1000 gives 960, which is 15.0 in steps of 1/64.
    return static_cast<int64_t>(std::clamp(v, double(lo), double(hi)));
}

// Unnormalised coordinates fold modes 2 and 3 into code 0, while the other modes keep their code
// either way. Modes 4 and 5 share code 3, and a mode above 5 gives 4.
uint32_t addressModeCode(uint32_t mode, bool normalized)
{
    switch (mode) {
    case 0: return 0;
    case 1: return 5;
    case 2: return normalized ? 1 : 0;
    case 3: return normalized ? 2 : 0;
    case 4:
    case 5: return 3;
    default: return 4;
    }
}

// Components of the API as 32-bit values: float bits for normalised and float channels, integers otherwise.
uint32_t encodeChannel(uint32_t component, uint32_t width, uint32_t bitOffset, uint32_t type)
{
    // An absent channel, such as the fourth of a 5-6-5-0 class, encodes as 0; the signed cases
    // below shift by width - 1 and need a width of at least 1.
    if (width == 0) return 0;
    const uint64_t maxValue = (uint64_t{1} << width) - 1;
    switch (type) {
    case kTarnComponentUNorm: {
        float f = bitsFloat(component);
        f = std::isnan(f) ? 0.0f : std::clamp(f, 0.0f, 1.0f);
        // Truncates rather than rounds: 0.5 in 8 bits is 127.5, so 127, and with a bit offset of 6
        // it becomes 8128. The product is a double because a float cannot hold the 32-bit maximum
        // exactly.
        return static_cast<uint32_t>(static_cast<uint64_t>(double(f) * double(maxValue)) << bitOffset);
    }
    case kTarnComponentSNorm: {
        float f = bitsFloat(component);
        f = std::isnan(f) ? 0.0f : std::clamp(f, -1.0f, 1.0f);
        // Scaled by the largest positive value, so the range is symmetric: -1.0 in 8 bits is -127,
        // stored as 0x81, and 0x80 is not produced.
        const int64_t v = static_cast<int64_t>(double(f) * double((int64_t{1} << (width - 1)) - 1));
        return static_cast<uint32_t>(static_cast<uint64_t>(v) & maxValue) << bitOffset;
    }
    case kTarnComponentUInt:
        // Keeps the low bits without saturating: 300 in 8 bits becomes 44.
        return width >= 32 ? component : static_cast<uint32_t>(component & maxValue) << bitOffset;
    case kTarnComponentSInt:
        if (width >= 32) return component;
        // The sign comes from bit 31 and the rest from the low width - 1 bits, again without
        // saturating. In 8 bits -2 stays 0xFE, while 200 (0xC8) loses its bit 7 and becomes 0x48.
        return static_cast<uint32_t>(((component >> 31) << (width - 1)) | (component & (maxValue >> 1))) << bitOffset;
    // A width below 32 gives a 16-bit half float whatever the width is, and the bit offset is not
    // applied.
    case kTarnComponentFloat: return width >= 32 ? component : samplerHalfFromFloat(bitsFloat(component));
    default: return 0;
    }
}

// Each width belongs to the API component at the same position, before the lanes are reordered;
// the one bit offset is shared by all four channels.
struct ChannelWidths {
    uint32_t widths[4];
    uint32_t bitOffset;
};

// Channel widths of a format's class (classes not listed have no border colour).
bool channelWidthsForClass(uint32_t formatClass, ChannelWidths* out)
{
    switch (formatClass) {
    case 0:
    case 10:
    case 40: *out = {{8, 8, 8, 8}, 0}; return true;
    case 9:
    case 35:
    case 50: *out = {{16, 16, 16, 16}, 0}; return true;
    case 12: *out = {{4, 4, 4, 4}, 0}; return true;
    case 14: *out = {{1, 5, 5, 5}, 0}; return true;
    case 13: *out = {{5, 5, 5, 1}, 0}; return true;
    case 11: *out = {{5, 6, 5, 0}, 0}; return true;
    case 33:
    case 49:
    case 56: *out = {{32, 32, 32, 32}, 0}; return true;
    case 38: *out = {{10, 10, 10, 2}, 0}; return true;
    // Ten-bit channels in 16-bit containers: the value sits 6 bits up.
    case 8:
    case 34: *out = {{8, 8, 8, 8}, 6}; return true;
    default: return false;
    }
}

// Which lane order a component layout code gives: 0 straight, 1 red and blue swapped, 2 reversed, 3 alpha
// last to first, 4 alpha only, 5 red and alpha, -1 none.
int laneOrderOf(uint32_t code)
{
    switch (code) {
    case 0x8000: case 0x8080: case 0x8680: case 0xA480: case 0xC680: case 0x12480: case 0x12680:
    case 0x14680: case 0x1C680: case 0x2C680: return 0;
    case 0xA700: case 0x12700: case 0x2A700: return 1;
    case 0x13940: return 2;
    case 0x23540: return 3;
    case 0x10000: return 4;
    case 0x1A480: return 5;
    // Callers rely on the negative value: encodeSamplerBorderColor then turns to the write layout,
    // and encodeSamplerBorderColorChannels writes zeros.
    default: return -1;
    }
}

}  // namespace

// ---- compare codes -----------------------------------------------------------------------------------

uint32_t samplerCompareCodeForFunction(uint64_t f)
{
    // The codes run from 1 to 8, which leaves 0 for a function out of range. This table and
    // samplerCompareFunctionForCode must stay inverse, since apiDescriptor reads the stored code
    // back through it; code 0 reads back as Never.
    static const uint32_t kCodes[8] = {1, 2, 6, 3, 4, 7, 5, 8};
    return f < 8 ? kCodes[f] : 0;
}

uint64_t samplerCompareFunctionForCode(uint32_t code)
{
    switch (code) {
    case 2: return KLNCompareFunctionLess;
    case 3: return KLNCompareFunctionLessEqual;
    case 4: return KLNCompareFunctionGreater;
    case 5: return KLNCompareFunctionGreaterEqual;
    case 6: return KLNCompareFunctionEqual;
    case 7: return KLNCompareFunctionNotEqual;
    case 8: return KLNCompareFunctionAlways;
    default: return KLNCompareFunctionNever;
    }
}

uint32_t samplerHardwareCompareValue(uint32_t code)
{
    static const uint32_t kValues[10] = {6, 7, 2, 0, 3, 1, 4, 5, 6, 7};
    // Code 0 and codes of 10 or more share the value of code 8, so a description without a valid
    // compare function is encoded like Always.
    return code < 10 ? kValues[code] : 6;
}

// ---- description ---------------------------------------------------------------------------------------

namespace {
// The values of the description's state word (the anisotropy as given, rounded here).
struct StateWordValues {
    // The members stand in the order in which both constructors name them, as designated
    // initialisers require. Those with a default may be left out, which the constant-sampler
    // constructor does.
    float maxAnisotropy;
    uint64_t sAddressMode, tAddressMode, rAddressMode;
    bool normalizedCoordinates, lodAverage = false;
    uint64_t minFilter, magFilter;
    bool supportArgumentBuffers = false;
    uint64_t borderColor;
    bool forceSeams = false;
    uint64_t reductionMode;
};
// The word made field by field, each value cut to its field.
uint32_t descriptionStateWord(const StateWordValues& v)
{
    using W = SamplerStateWordLayout;
    // Adding 0.5 before the truncating conversion rounds to nearest: 3.4 gives 3 and 3.5 gives 4.
    // The clamp sends negative values to 0 and keeps large ones within 32 bits.
    const double aniso = std::clamp(double(v.maxAnisotropy) + 0.5, 0.0, 4294967295.0);
    uint32_t w = sysWord32With(0, W::maxAnisotropy, uint32_t(aniso));
    w = sysWord32With(w, W::sAddressMode, v.sAddressMode);
    w = sysWord32With(w, W::tAddressMode, v.tAddressMode);
    w = sysWord32With(w, W::rAddressMode, v.rAddressMode);
    w = sysWord32With(w, W::normalizedCoordinates, v.normalizedCoordinates);
    w = sysWord32With(w, W::lodAverage, v.lodAverage);
    w = sysWord32With(w, W::minFilter, v.minFilter);
    w = sysWord32With(w, W::magFilter, v.magFilter);
    w = sysWord32With(w, W::supportArgumentBuffers, v.supportArgumentBuffers);
    w = sysWord32With(w, W::borderColor, v.borderColor);
    w = sysWord32With(w, W::forceSeams, v.forceSeams);
    return sysWord32With(w, W::reductionMode, v.reductionMode);
}
// The flags of the filters.
uint16_t filterFlags(uint64_t minFilter, uint64_t magFilter, uint64_t mipFilter)
{
    // A mip filter of 2 sets both mip flags, so the linear flag does not occur without the
    // filtering flag. A min or mag filter of 2 sets no flag here and is carried by the state word
    // alone.
    return uint16_t((mipFilter != 0 ? SamplerDescriptor::kFlagMipFiltering : 0) | (mipFilter == 2 ? SamplerDescriptor::kFlagMipLinear : 0) |
                    (minFilter == 1 ? SamplerDescriptor::kFlagMinLinear : 0) | (magFilter == 1 ? SamplerDescriptor::kFlagMagLinear : 0));
}
}  // namespace

SamplerDescriptor::SamplerDescriptor(const KLNSamplerDescriptor& d)
{
    flags = uint16_t(filterFlags(d.minFilter, d.magFilter, d.mipFilter) | samplerCompareCodeForFunction(d.compareFunction));
    stateWord = descriptionStateWord({.maxAnisotropy = d.maxAnisotropy,
                                      .sAddressMode = d.sAddressMode,
                                      .tAddressMode = d.tAddressMode,
                                      .rAddressMode = d.rAddressMode,
                                      .normalizedCoordinates = d.normalizedCoordinates,
                                      .lodAverage = d.lodAverage,
                                      .minFilter = d.minFilter,
                                      .magFilter = d.magFilter,
                                      .supportArgumentBuffers = d.supportArgumentBuffers,
                                      .borderColor = d.borderColor,
                                      .forceSeams = d.forceSeamsOnCubemapFiltering,
                                      .reductionMode = d.reductionMode});
    // Copied for a custom border only, so descriptors that differ just in unused border values
    // still make equal keys and share a sampler.
    if (d.borderColor == KLNSamplerBorderColorCustom) {
        std::copy(std::begin(d.customBorderColorValue), std::end(d.customBorderColorValue), borderColorComponents);
        borderColorPixelFormat = d.pixelFormat;
    }
    lodMinClamp = d.lodMinClamp;
    lodMaxClamp = d.lodMaxClamp;
    lodBias = d.lodBias;
    label = d.label;
}

SamplerDescriptor::SamplerDescriptor(const ConstantSamplerValues& c)
{
    // The constant sampler keeps no LOD average, argument-buffer or seams flag.
    stateWord = descriptionStateWord({.maxAnisotropy = c.maxAnisotropy,
                                      .sAddressMode = c.sAddressMode,
                                      .tAddressMode = c.tAddressMode,
                                      .rAddressMode = c.rAddressMode,
                                      .normalizedCoordinates = c.normalizedCoordinates,
                                      .minFilter = c.minFilter,
                                      .magFilter = c.magFilter,
                                      .borderColor = c.borderColor,
                                      .reductionMode = c.reductionMode});
    // The constant's compareFunction is taken as a compare code already and cut to four bits,
    // whereas the API constructor translates its function first.
    flags = uint16_t(filterFlags(c.minFilter, c.magFilter, c.mipFilter) | (c.compareFunction & 0xF));
    lodMinClamp = c.lodMinClamp;
    lodMaxClamp = c.lodMaxClamp;
    lodBias = c.lodBias;
}

uint32_t SamplerDescriptor::field(const SysRecordField& f) const
{
    return static_cast<uint32_t>((uint64_t{stateWord} >> f.firstBit()) & f.maxValue());
}

// Rebuilds an API descriptor for samplers made from a description alone. It returns what the
// description kept: the anisotropy comes back rounded, and resourceIndex, which the description
// does not hold, stays at its default.
KLNSamplerDescriptor SamplerDescriptor::apiDescriptor() const
{
    KLNSamplerDescriptor d;
    // The filtering flag decides first; the linear flag counts only when it is set.
    d.mipFilter = (flags & kFlagMipFiltering) ? ((flags & kFlagMipLinear) ? KLNSamplerMipFilterLinear
                                                                            : KLNSamplerMipFilterNearest)
                                              : KLNSamplerMipFilterNotMipmapped;
    d.compareFunction = samplerCompareFunctionForCode(compareCode());
    d.maxAnisotropy = float(field(W::maxAnisotropy));
    d.sAddressMode = field(W::sAddressMode);
    d.tAddressMode = field(W::tAddressMode);
    d.rAddressMode = field(W::rAddressMode);
    d.normalizedCoordinates = field(W::normalizedCoordinates);
    d.lodAverage = field(W::lodAverage);
    d.minFilter = field(W::minFilter);
    d.magFilter = field(W::magFilter);
    d.supportArgumentBuffers = field(W::supportArgumentBuffers);
    d.forceSeamsOnCubemapFiltering = field(W::forceSeams);
    d.borderColor = field(W::borderColor);
    std::copy(std::begin(borderColorComponents), std::end(borderColorComponents), d.customBorderColorValue);
    d.pixelFormat = borderColorPixelFormat;
    d.lodMinClamp = lodMinClamp;
    d.lodMaxClamp = lodMaxClamp;
    d.lodBias = lodBias;
    d.reductionMode = field(W::reductionMode);
    d.label = label;
    return d;
}

bool operator<(const SamplerDescriptor& a, const SamplerDescriptor& b)
{
    if (a.flags != b.flags) return a.flags < b.flags;
    if (a.stateWord != b.stateWord) return a.stateWord < b.stateWord;
    // Floats decide only when one is less than the other; NaN and equal values pass to the next field.
    for (auto [x, y] : {std::pair{a.lodMinClamp, b.lodMinClamp}, std::pair{a.lodMaxClamp, b.lodMaxClamp},
                        std::pair{a.lodBias, b.lodBias}}) {
        if (x < y) return true;
        if (y < x) return false;
    }
    for (int i = 0; i < 4; ++i)
        if (a.borderColorComponents[i] != b.borderColorComponents[i])
            return a.borderColorComponents[i] < b.borderColorComponents[i];
    if (a.borderColorPixelFormat != b.borderColorPixelFormat) return a.borderColorPixelFormat < b.borderColorPixelFormat;
    // The label is part of the key, so two descriptions that differ only in their label get two
    // samplers.
    return a.label < b.label;
}

// ---- hardware word -------------------------------------------------------------------------------------

uint64_t SamplerStateEncoderGen5::driverSamplerWord(uint16_t flags, bool normalizedCoordinates, bool linear)
{
    using W = SamplerStateWordLayout;
    // The word is built from a description like any other, so it follows the same encoding rules.
    // The linear argument reaches the state word alone; mip filtering and the compare code have to
    // come in through flags. Fields not set below stay zero, and no QoS override is applied.
    SamplerDescriptor d;
    d.flags = flags;
    uint8_t state[W::kSize] = {};
    sysRecordSet(state, W::maxAnisotropy, 1);
    sysRecordSet(state, W::normalizedCoordinates, normalizedCoordinates ? 1 : 0);
    sysRecordSet(state, W::minFilter, linear ? 1 : 0);
    sysRecordSet(state, W::magFilter, linear ? 1 : 0);
    std::memcpy(&d.stateWord, state, sizeof d.stateWord);
    d.lodMinClamp = 0.0f;
    // The encoder clamps this to 960, the top of its LOD range.
    d.lodMaxClamp = FLT_MAX;
    return SamplerStateFields(d).word;
}

SamplerStateEncoderGen5::SamplerStateFields::SamplerStateFields(const SamplerDescriptor& d)
{
    const bool normalized = d.field(W::normalizedCoordinates);
    const uint32_t minF = d.field(W::minFilter), magF = d.field(W::magFilter);
    const uint32_t aniso = d.field(W::maxAnisotropy);
    // When the clamps are reversed the minimum is pulled down to the maximum: 5 and 2 encode as 2
    // and 2, that is 128 and 128.
    const float lodMin = d.lodMaxClamp < d.lodMinClamp ? d.lodMaxClamp : d.lodMinClamp;

    uint64_t w = 0;
    w = setBits(w, H::lodMin, uint64_t(scaledClamp(lodMin, 0, 960)));
    w = setBits(w, H::lodMax, uint64_t(scaledClamp(d.lodMaxClamp, 0, 960)));
    // Stored as a power of two: 16 gives 4, and 64 is capped at 5. Values below 2 and unnormalised
    // coordinates give 0.
    w = setBits(w, H::anisotropy, normalized && aniso >= 2 ? std::min(ceilLog2(aniso), 5u) : 0);
    // Filter 2 cannot be mixed with another: if either the min or the mag filter is 2, this line
    // and the next set both fields to 2.
    w = setBits(w, H::magFilter, minF == 2 ? 2 : (magF == 1 || magF == 2) ? magF : 0);
    w = setBits(w, H::minFilter, (minF == 2 || magF == 2) ? 2 : minF == 1 ? 1 : 0);
    // With unnormalised coordinates the mip field stays 0 even when the description asks for mip
    // filtering.
    if (normalized && (d.flags & SamplerDescriptor::kFlagMipFiltering))
        w = setBits(w, H::mipFilter, (d.flags & SamplerDescriptor::kFlagMipLinear) ? 2 : 1);
    w = setBits(w, H::sAddressMode, addressModeCode(d.field(W::sAddressMode), normalized));
    w = setBits(w, H::tAddressMode, addressModeCode(d.field(W::tAddressMode), normalized));
    w = setBits(w, H::rAddressMode, addressModeCode(d.field(W::rAddressMode), normalized));
    w = setBits(w, H::unnormalized, normalized ? 0 : 1);
    // The reduction mode and the compare value share one field. Modes 1 and 2 occupy it, so the
    // compare code is dropped; mode 3 leaves it and the weighted-average bit 0; the remaining
    // modes set that bit and store the compare value.
    switch (d.field(W::reductionMode)) {
    case 1: w = setBits(w, H::reductionOrCompare, 1); break;
    case 2: w = setBits(w, H::reductionOrCompare, 2); break;
    case 3: break;
    default:
        w = setBits(w, H::weightedAverage, 1);
        w = setBits(w, H::reductionOrCompare, samplerHardwareCompareValue(d.compareCode()));
        break;
    }
    // A signed amount in steps of 1/64: -0.5 becomes -32, and setBits keeps its low bits.
    w = setBits(w, H::lodBias, uint64_t(scaledClamp(d.lodBias, -1024, 1023)));
    w = setBits(w, H::borderColor, d.field(W::borderColor));
    w = setBits(w, H::forceSeams, d.field(W::forceSeams));
    word = w;
}

// ---- border colour -------------------------------------------------------------------------------------

uint16_t samplerHalfFromFloat(float value)
{
    const uint32_t u = floatBits(value);
    const uint16_t sign = uint16_t((u >> 16) & 0x8000);
    const uint32_t mantissa = u & 0x7FFFFF;
    const float magnitude = std::fabs(value);
    // Handled before the magnitude tests, which are false for NaN. The quiet bit is forced on, so
    // the result stays a NaN even if the ten payload bits kept are all zero.
    if (std::isnan(value)) return uint16_t(sign | 0x7E00 | (mantissa >> 13));
    // 65520 lies midway between 65504, the largest finite half, and 65536; the tie goes to even,
    // which here means infinity.
    if (magnitude >= 65520.0f) return uint16_t(sign | 0x7C00);
    // 2^-25 is half of the smallest subnormal half, and the tie goes to even, so it and anything
    // smaller become a signed zero.
    if (magnitude <= std::ldexp(1.0f, -25)) return sign;
    // Below 1.5 units of 2^-24 the nearest value is one unit.
    if (magnitude < 3.0f * std::ldexp(1.0f, -25)) return uint16_t(sign | 1);
    const int32_t exponent = int32_t((u >> 23) & 0xFF) - 127;
    if (exponent < -14) {
        // Subnormal half: the value in units of 2^-24, rounded to nearest even.
        const float units = magnitude * std::ldexp(1.0f, 24);
        // A value just under 2^-14 can round up to 1024, or 0x400, which is already the bit
        // pattern of the smallest normal half.
        return uint16_t(sign | uint16_t(std::nearbyint(units)));
    }
    // Normal half: round the 23-bit mantissa to 10 bits, nearest even (a carry moves into the exponent).
    uint32_t h = uint32_t(exponent + 15) << 10 | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1FFF;
    // The 13 dropped bits are compared with their midpoint 0x1000. For 2047.5 they are exactly
    // that and h is 0x67FF, which is odd, so h becomes 0x6800, or 2048: the carry has raised the
    // exponent.
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
    return uint16_t(sign | h);
}

void encodeSamplerBorderColorChannels(uint32_t layoutCode, const uint32_t widths[4], uint32_t bitOffset,
                                      uint32_t componentType, const uint32_t components[4], uint32_t out[4])
{
    uint32_t c[4];
    // Encoded in component order first, because widths belong to components and not to lanes; the
    // switch then only moves finished values.
    for (int i = 0; i < 4; ++i) c[i] = encodeChannel(components[i], widths[i], bitOffset, componentType);
    switch (laneOrderOf(layoutCode)) {
    case 0: out[0] = c[0], out[1] = c[1], out[2] = c[2], out[3] = c[3]; break;
    case 1: out[0] = c[2], out[1] = c[1], out[2] = c[0], out[3] = c[3]; break;
    case 2: out[0] = c[3], out[1] = c[2], out[2] = c[1], out[3] = c[0]; break;
    case 3: out[0] = c[1], out[1] = c[2], out[2] = c[3], out[3] = c[0]; break;
    case 4: out[0] = c[3], out[1] = out[2] = out[3] = 0; break;
    case 5: out[0] = c[0], out[1] = c[3], out[2] = out[3] = 0; break;
    default: out[0] = out[1] = out[2] = out[3] = 0; break;
    }
}

void encodeSamplerBorderColor(const TextureFormat* format, const uint32_t components[4], uint32_t out[4])
{
    // Cleared up front, so a null format or a class without border colour returns zeros.
    out[0] = out[1] = out[2] = out[3] = 0;
    ChannelWidths w;
    if (!format || !channelWidthsForClass(format->formatClass, &w)) return;
    // The 8-bit classes hold the colour in 12 bits per channel for the formats that carry the wide-border flag.
    const uint32_t c = format->formatClass;
    // The fourth channel keeps 8 bits: for a UNorm format 1.0 encodes as 4095 in the first three
    // channels and 255 in the fourth.
    if ((c == 0 || c == 10 || c == 40) && (format->flags & kTextureFormatFlagWideBorder)) w = {{12, 12, 12, 8}, 0};
    // The read layout names the order of most formats; those whose read layout has no border order
    // (packed ARGB, single-channel alpha) are named by their write layout.
    const uint32_t code = laneOrderOf(format->readLayout) >= 0 ? format->readLayout : format->writeLayout;
    // If neither layout code has a lane order, the write layout's code is passed on and the result
    // is all zeros.
    encodeSamplerBorderColorChannels(code, w.widths, w.bitOffset, format->componentType, components, out);
}

// ---- core sampler --------------------------------------------------------------------------------------

SamplerGen3::SamplerGen3(Device* device, const KLNSamplerDescriptor* api, const SamplerDescriptor& description,
                         unsigned qosOverride, bool)
    : _description(description)
{
    uint64_t word = SamplerStateEncoderGen5::SamplerStateFields(description).word;
    if (description.field(W::borderColor) == KLNSamplerBorderColorCustom) {
        const TextureFormat* f = HAL300::TextureFormatTable::shared().formatForPixelFormat(description.borderColorPixelFormat);
        encodeSamplerBorderColor(f, description.borderColorComponents, _border);
    }
    // Without a device or a pool the sampler has no slot and its word lives in memory alone.
    // Without an API descriptor the requested resource index is 0.
    if (device && device->_samplerPool) _slot = MempoolCore::RangeAllocation(*device->_samplerPool, 1, api ? api->resourceIndex : 0);
    // The override goes in before the first slot write, so the slot does not receive the bare
    // word.
    _word.store(applySamplerQoSOverride(word, qosOverride), std::memory_order_relaxed);
    writeSlot();
}

void SamplerGen3::writeSlot()
{
    if (!_slot || !_slot.pool()) return;
    const uint64_t w = word();
    _slot.pool()->writeSlot(0, _slot.index(), &w, sizeof w);
}

void SamplerGen3::stampQoSOverride(uint64_t overrideValue)
{
    // The load and the store are separate steps, so two stampings must not overlap;
    // Device::setSamplerQoSOverride calls this under _samplerLock. The slot is rewritten
    // afterwards to match the new word.
    _word.store(applySamplerQoSOverride(word(), overrideValue), std::memory_order_relaxed);
    writeSlot();
}

// ---- device tables -------------------------------------------------------------------------------------

SamplerTables& Device::samplerTablesLocked()
{
    // The tables are made on first use, so the lock also keeps two threads from both creating
    // them.
    _samplerLock.assertOwner();
    if (!_samplerTables) _samplerTables = std::make_unique<SamplerTables>();
    return *_samplerTables;
}

Ref<TarnSorrelFamilySampler> Device::findOrCreateSampler(const SamplerDescriptor& description,
                                                         TarnSorrelFamilyDevice* device, const KLNSamplerDescriptor* api)
{
    SysUnfairLockGuard g(_samplerLock);
    SamplerTables& t = samplerTablesLocked();
    auto it = t.apiSamplers.find(description);
    if (it != t.apiSamplers.end())
        if (Ref<TarnSorrelFamilySampler> live = it->second.ref.lock()) return live;
    const KLNSamplerDescriptor made = api ? KLNSamplerDescriptor{} : description.apiDescriptor();
    // Built while the lock is held, so two threads asking for the same description cannot each
    // make a sampler, and an override change cannot fall between reading the value and registering
    // the sampler.
    auto sampler = Ref<TarnSorrelFamilySampler>::adopt(
        TarnSorrelFamilySampler::alloc()->initWithDevice_samplerDescriptor_driverDescriptor_initialQOSOverride(
            device, api ? *api : made, description, unsigned(_samplerQoSOverride.load() & 0xFFFFFFFFu)));
    if (!sampler) return nullptr;
    // A new entry, or the entry of a sampler that died; the dying one leaves the new entry alone.
    t.apiSamplers.insert_or_assign(description, SamplerTables::APISamplerEntry{WeakRef<TarnSorrelFamilySampler>(sampler.get()),
                                                                               sampler.get()});
    // Set last, after the entry exists. A sampler that fails to initialise is destroyed while this
    // function holds the lock, and its destructor must not find a device here and try to take the
    // lock again.
    sampler->_registeredIn = this;
    return sampler;
}

Ref<TarnSorrelFamilySampler> Device::findOrCreateSamplerWithOverride(const TarnSorrelFamilySampler* sampler,
                                                                     TarnSorrelFamilyDevice* device, float lodMinClamp,
                                                                     float lodMaxClamp, bool)
{
    if (!sampler) return nullptr;
    // Works on a copy, so the source sampler keeps its clamps. The changed copy is looked up as a
    // key of its own, and repeated calls with the same clamps share one sampler while it lives.
    SamplerDescriptor d = sampler->impl().description();
    d.lodMinClamp = lodMinClamp;
    d.lodMaxClamp = lodMaxClamp;
    return findOrCreateSampler(d, device, nullptr);
}

std::shared_ptr<HAL300::Sampler> Device::allocateBindlessConstantSampler(const SamplerDescriptor& description)
{
    SysUnfairLockGuard g(_samplerLock);
    SamplerTables& t = samplerTablesLocked();
    auto it = t.bindlessSamplers.find(description);
    if (it != t.bindlessSamplers.end())
        if (std::shared_ptr<HAL300::Sampler> live = it->second.lock()) return live;
    auto sampler = std::make_shared<HAL300::Sampler>(this, nullptr, description,
                                                     unsigned(_samplerQoSOverride.load() & 0xFFFFFFFFu), false);
    // The table keeps a weak reference, so the callers own the sampler; an expired entry for the
    // same description is replaced here.
    t.bindlessSamplers.insert_or_assign(description, std::weak_ptr<HAL300::Sampler>(sampler));
    return sampler;
}

// The table keeps the list's address, not a copy, so the list and the words it points to must stay
// in place until unregisterConstantSamplerList.
void Device::registerConstantSamplerList(ConstantSamplerList& list)
{
    // Stamped under the lock, so an override that changes meanwhile is not missed.
    SysUnfairLockGuard g(_samplerLock);
    const uint64_t q = _samplerQoSOverride.load();
    for (uint64_t* w : list.words)
        if (w) *w = applySamplerQoSOverride(*w, q);
    samplerTablesLocked().constantSamplerLists.push_back(&list);
}

void Device::unregisterConstantSamplerList(ConstantSamplerList& list)
{
    SysUnfairLockGuard g(_samplerLock);
    auto& lists = samplerTablesLocked().constantSamplerLists;
    lists.erase(std::remove(lists.begin(), lists.end(), &list), lists.end());
}

void Device::setSamplerQoSOverride(uint64_t value)
{
    SysUnfairLockGuard g(_samplerLock);
    // Stored under the same lock that creation holds, so a sampler is either made with the new
    // value or already in a table and stamped below.
    _samplerQoSOverride.store(value);
    SamplerTables& t = samplerTablesLocked();
    // A sampler in the table is alive, or dying and waiting for this lock to leave the table: its core is
    // intact either way.
    for (auto& [key, entry] : t.apiSamplers)
        if (entry.sampler && entry.sampler->_impl) entry.sampler->_impl->stampQoSOverride(value);
    for (ConstantSamplerList* list : t.constantSamplerLists)
        for (uint64_t* w : list->words)
            if (w) *w = applySamplerQoSOverride(*w, value);
    // Locking the weak pointer keeps the sampler alive while it is stamped; expired entries are
    // passed over.
    for (auto& [key, weak] : t.bindlessSamplers)
        if (std::shared_ptr<HAL300::Sampler> s = weak.lock()) s->stampQoSOverride(value);
}

}  // namespace Tarn

// ---- API sampler ---------------------------------------------------------------------------------------

TarnSorrelFamilySampler* TarnSorrelFamilySampler::initWithDevice_samplerDescriptor_driverDescriptor_initialQOSOverride(
    TarnSorrelFamilyDevice* device, const KLNSamplerDescriptor& descriptor, const Tarn::SamplerDescriptor& driverDescriptor,
    unsigned initialQOSOverride)
{
    if (!device || !device->_impl) {
        // A failed initialisation gives up the reference that came from alloc, so the caller
        // adopts a null pointer and has nothing left to release.
        release();
        return nullptr;
    }
    initWithDevice_samplerDescriptor(device, descriptor);
    _impl.reset();
    _impl.emplace(device->_impl, &descriptor, driverDescriptor, initialQOSOverride, false);
    return this;
}

uint64_t TarnSorrelFamilySampler::uniqueIdentifier() const
{
    const uint32_t index = resourceIndex();
    // With index 0 the address of the core serves instead, which is distinct among living samplers
    // but may come back after this one is destroyed.
    return index ? index : reinterpret_cast<uint64_t>(&*_impl);
}

TarnSorrelFamilySampler::~TarnSorrelFamilySampler()
{
    // A sampler that was never registered skips the lock. The core must still exist at this point,
    // since its description is the key for the lookup.
    if (Tarn::Device* d = _registeredIn) {
        SysUnfairLockGuard g(d->_samplerLock);
        auto& table = d->samplerTablesLocked().apiSamplers;
        auto it = table.find(_impl->description());
        // The count can reach zero before this destructor gets the lock, and a lookup in between
        // finds the weak reference dead and puts a new sampler under the same key. Comparing
        // addresses keeps that newer entry in the table.
        if (it != table.end() && it->second.sampler == this) table.erase(it);
    }
}

Ref<TarnSorrelFamilySampler> TarnSorrelFamilyDevice::newSamplerStateWithDescriptor(const KLNSamplerDescriptor& descriptor)
{
    if (!_impl) return nullptr;
    // The descriptor goes along with the description so that a new sampler can use its
    // resourceIndex, which the description does not carry.
    return _impl->findOrCreateSampler(Tarn::SamplerDescriptor(descriptor), this, &descriptor);
}
