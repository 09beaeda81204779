/*
 * Turns a colour of four doubles into the bytes of one texel. KLNPackColor looks the format up in
 * a constant table and takes one of two paths: formats with whole-byte channels convert each
 * channel in a loop through channel(), while packed 32-bit formats set the bit fields named by the
 * texel layouts. Both paths fill a local buffer that is copied out at the end. The converters
 * return bit patterns that fit the channel width, and no state is kept between calls.
 */
#include "platform/kiln/pack_color.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include "platform/system/record_fields.h"

namespace {

// The 32-bit packed texels (channel order from bit 0 up).
#define KLN_RGB10A2_TEXEL_FIELDS(F) F(red, 0, 0, 10) F(green, 0, 10, 10) F(blue, 0, 20, 10) F(alpha, 0, 30, 2)
struct Rgb10A2TexelLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(KLN_RGB10A2_TEXEL_FIELDS)
};
#define KLN_BGR10A2_TEXEL_FIELDS(F) F(blue, 0, 0, 10) F(green, 0, 10, 10) F(red, 0, 20, 10) F(alpha, 0, 30, 2)
// Red and blue trade places against Rgb10A2TexelLayout; the packing code sets fields by name, so
// the swap lives in this table alone.
struct Bgr10A2TexelLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(KLN_BGR10A2_TEXEL_FIELDS)
};
#define KLN_RG11B10F_TEXEL_FIELDS(F) F(red, 0, 0, 11) F(green, 0, 11, 11) F(blue, 0, 22, 10)
struct Rg11B10FTexelLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(KLN_RG11B10F_TEXEL_FIELDS)
};
#define KLN_RGB9E5_TEXEL_FIELDS(F) F(red, 0, 0, 9) F(green, 0, 9, 9) F(blue, 0, 18, 9) F(exponent, 0, 27, 5)
struct Rgb9E5TexelLayout {
    static constexpr size_t kSize = 4;
    SYS_RECORD_FIELDS(KLN_RGB9E5_TEXEL_FIELDS)
};
#undef KLN_RGB10A2_TEXEL_FIELDS
#undef KLN_BGR10A2_TEXEL_FIELDS
#undef KLN_RG11B10F_TEXEL_FIELDS
#undef KLN_RGB9E5_TEXEL_FIELDS
static_assert(sysRecordFieldsValid(Rgb10A2TexelLayout::fields, Rgb10A2TexelLayout::kSize) &&
              sysRecordFieldsValid(Bgr10A2TexelLayout::fields, Bgr10A2TexelLayout::kSize) &&
              sysRecordFieldsValid(Rg11B10FTexelLayout::fields, Rg11B10FTexelLayout::kSize) &&
              sysRecordFieldsValid(Rgb9E5TexelLayout::fields, Rgb9E5TexelLayout::kSize));

enum class Kind : uint8_t { Unorm, Srgb, Snorm, Uint, Sint, Float, Rgb10A2, Rgb10A2Uint, Bgr10A2, Rg11B10F, Rgb9E5 };

// A format whose channels are whole bytes: `channels` of `bits` each, taken from the colour in `order`.
struct Layout {
    KLNPixelFormat format;
    Kind kind;
    // The packed 32-bit kinds carry 1 and 32 here with an empty order; KLNPackColor gives them
    // their own cases and does not read these values.
    uint8_t channels, bits;
    // order[i] is the colour index stored as the i-th channel in memory: {B, G, R, A} puts
    // color[2] first.
    uint8_t order[4];
};

constexpr uint8_t R = 0, G = 1, B = 2, A = 3;

// Project choice: the API formats packed here are the plain colour formats; the values are the API's.
constexpr Layout kLayouts[] = {
    {1, Kind::Unorm, 1, 8, {A}},           // A8Unorm
    {10, Kind::Unorm, 1, 8, {R}},          {11, Kind::Srgb, 1, 8, {R}},          {12, Kind::Snorm, 1, 8, {R}},
    {13, Kind::Uint, 1, 8, {R}},           {14, Kind::Sint, 1, 8, {R}},          {20, Kind::Unorm, 1, 16, {R}},
    {22, Kind::Snorm, 1, 16, {R}},         {23, Kind::Uint, 1, 16, {R}},         {24, Kind::Sint, 1, 16, {R}},
    {25, Kind::Float, 1, 16, {R}},         {30, Kind::Unorm, 2, 8, {R, G}},      {31, Kind::Srgb, 2, 8, {R, G}},
    {32, Kind::Snorm, 2, 8, {R, G}},       {33, Kind::Uint, 2, 8, {R, G}},       {34, Kind::Sint, 2, 8, {R, G}},
    {53, Kind::Uint, 1, 32, {R}},          {54, Kind::Sint, 1, 32, {R}},         {55, Kind::Float, 1, 32, {R}},
    {60, Kind::Unorm, 2, 16, {R, G}},      {62, Kind::Snorm, 2, 16, {R, G}},     {63, Kind::Uint, 2, 16, {R, G}},
    {64, Kind::Sint, 2, 16, {R, G}},       {65, Kind::Float, 2, 16, {R, G}},     {70, Kind::Unorm, 4, 8, {R, G, B, A}},
    {71, Kind::Srgb, 4, 8, {R, G, B, A}},  {72, Kind::Snorm, 4, 8, {R, G, B, A}}, {73, Kind::Uint, 4, 8, {R, G, B, A}},
    {74, Kind::Sint, 4, 8, {R, G, B, A}},  {80, Kind::Unorm, 4, 8, {B, G, R, A}}, {81, Kind::Srgb, 4, 8, {B, G, R, A}},
    {90, Kind::Rgb10A2, 1, 32, {}},        {91, Kind::Rgb10A2Uint, 1, 32, {}},   {92, Kind::Rg11B10F, 1, 32, {}},
    {93, Kind::Rgb9E5, 1, 32, {}},         {94, Kind::Bgr10A2, 1, 32, {}},       {103, Kind::Uint, 2, 32, {R, G}},
    {104, Kind::Sint, 2, 32, {R, G}},      {105, Kind::Float, 2, 32, {R, G}},    {110, Kind::Unorm, 4, 16, {R, G, B, A}},
    {112, Kind::Snorm, 4, 16, {R, G, B, A}}, {113, Kind::Uint, 4, 16, {R, G, B, A}}, {114, Kind::Sint, 4, 16, {R, G, B, A}},
    {115, Kind::Float, 4, 16, {R, G, B, A}}, {123, Kind::Uint, 4, 32, {R, G, B, A}}, {124, Kind::Sint, 4, 32, {R, G, B, A}},
    {125, Kind::Float, 4, 32, {R, G, B, A}},
};

// Shifting a 64-bit value by 64 is undefined, hence the separate branch; 10 bits give 1023.
uint64_t maxOf(uint32_t bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

uint64_t unorm(double v, uint32_t bits)
{
    // std::clamp passes NaN through and casting NaN to an integer is undefined, so it is caught
    // first.
    if (std::isnan(v)) return 0;
    return static_cast<uint64_t>(std::floor(std::clamp(v, 0.0, 1.0) * double(maxOf(bits)) + 0.5));
}

// The scale is the largest positive value, so -1 in 8 bits gives -127, stored as 0x81, and -128 is
// never produced.
uint64_t snorm(double v, uint32_t bits)
{
    if (std::isnan(v)) return 0;
    const double m = double(maxOf(bits - 1));
    const double s = std::clamp(v, -1.0, 1.0) * m;
    // Rounding the magnitude sends halves away from zero on both sides: -0.5 in 8 bits is -63.5
    // and becomes -64.
    const auto q = static_cast<int64_t>(s < 0 ? -std::floor(-s + 0.5) : std::floor(s + 0.5));
    return static_cast<uint64_t>(q) & maxOf(bits);
}

uint64_t uinteger(double v, uint32_t bits)
{
    if (std::isnan(v)) return 0;
    return static_cast<uint64_t>(std::trunc(std::clamp(v, 0.0, double(maxOf(bits)))));
}

uint64_t sinteger(double v, uint32_t bits)
{
    if (std::isnan(v)) return 0;
    // The range is lopsided, -128 to 127 for 8 bits; clamping before the cast keeps infinite input
    // defined.
    const double hi = double(maxOf(bits - 1)), lo = -hi - 1;
    return static_cast<uint64_t>(static_cast<int64_t>(std::trunc(std::clamp(v, lo, hi)))) & maxOf(bits);
}

// Linear near zero, a power curve above: 0.5 gives about 0.735, which unorm turns into 188 in 8
// bits.
double srgbEncode(double v)
{
    if (std::isnan(v)) return 0;
    v = std::clamp(v, 0.0, 1.0);
    return v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// IEEE half precision, rounded to nearest even.
uint16_t half(float f)
{
    const uint32_t x = std::bit_cast<uint32_t>(f);
    const uint32_t sign = (x >> 16) & 0x8000;
    const uint32_t e = (x >> 23) & 0xff;
    uint32_t m = x & 0x7fffff;
    // Infinity keeps an empty mantissa; a NaN gets bit 0x200 so that it stays NaN even when its
    // kept top bits are all zero.
    if (e == 0xff) return static_cast<uint16_t>(sign | 0x7c00 | (m ? 0x200 | (m >> 13) : 0));
    const int32_t he = int32_t(e) - 127 + 15;
    if (he >= 31) return static_cast<uint16_t>(sign | 0x7c00);
    if (he <= 0) {
        // Below 2^-25 a value is under half the smallest subnormal, 2^-24, and rounds to signed
        // zero.
        if (he < -10) return static_cast<uint16_t>(sign);
        // Subnormal halves have no implied leading one, so the float's is made explicit before
        // shifting: 2^-24 has he = -9, shift 23, and yields 1.
        m |= 0x800000;
        const uint32_t shift = uint32_t(14 - he);
        const uint32_t r = m >> shift, rest = m & ((1u << shift) - 1), halfway = 1u << (shift - 1);
        const uint32_t q = r + (rest > halfway || (rest == halfway && (r & 1)) ? 1 : 0);
        return static_cast<uint16_t>(sign | q);
    }
    const uint32_t r = (uint32_t(he) << 10) | (m >> 13), rest = m & 0x1fff;
    // A round-up may carry from the mantissa into the exponent, which gives the correct next
    // value: 65520 becomes 0x7c00, infinity.
    const uint32_t q = r + (rest > 0x1000 || (rest == 0x1000 && (r & 1)) ? 1 : 0);
    return static_cast<uint16_t>(sign | q);
}

// The unsigned small floats (5 exponent bits, `mantissa` bits) from the half of the value.
uint32_t smallFloat(double v, uint32_t mantissa)
{
    // Without this test NaN would pass through std::max and half() and come out as infinity below.
    if (std::isnan(v)) return (0x1fu << mantissa) | 1;
    // The mask strips the sign that a negative zero still carries after std::max.
    const uint32_t h = half(static_cast<float>(std::max(v, 0.0))) & 0x7fff;
    if (h >= 0x7c00) return 0x1fu << mantissa;
    const uint32_t drop = 10 - mantissa, r = h >> drop, rest = h & ((1u << drop) - 1), halfway = 1u << (drop - 1);
    return r + (rest > halfway || (rest == halfway && (r & 1)) ? 1 : 0);
}

// Three 9-bit mantissas with a shared 5-bit exponent (bias 15).
void sharedExponent(const double c[4], std::span<uint8_t> texel)
{
    using T = Rgb9E5TexelLayout;
    constexpr int kBias = 15, kBits = 9;
    // The largest encodable value, 511/512 * 65536 = 65408; clamping to it keeps the exponent
    // within 31.
    constexpr double kMax = double((1 << kBits) - 1) / (1 << kBits) * 65536.0;
    double v[3];
    for (int i = 0; i < 3; ++i) v[i] = std::isnan(c[i]) ? 0 : std::clamp(c[i], 0.0, kMax);
    const double largest = std::max({v[0], v[1], v[2]});
    // Black skips the log2 of zero and ends with exponent 0. For 1.0, e is 0 + 1 + 15 = 16 and the
    // mantissa 1.0 / 2^-8 = 256.
    int e = std::max(-kBias - 1, largest > 0 ? int(std::floor(std::log2(largest))) : -kBias - 1) + 1 + kBias;
    // Rounding can lift the largest mantissa to 512, one past nine bits: 0.9999 starts with e = 15
    // and rounds to 512, so e becomes 16 and the mantissa 256.
    if (std::floor(largest / std::ldexp(1.0, e - kBias - kBits) + 0.5) == double(1 << kBits)) ++e;
    const SysRecordField mantissas[3] = {T::red, T::green, T::blue};
    for (int i = 0; i < 3; ++i)
        sysRecordSet(texel, mantissas[i], std::min(std::floor(v[i] / std::ldexp(1.0, e - kBias - kBits) + 0.5), 511.0));
    sysRecordSet(texel, T::exponent, uint64_t(e));
}

uint64_t channel(Kind kind, double v, uint32_t bits, bool colour)
{
    switch (kind) {
    case Kind::Unorm: return unorm(v, bits);
    // Alpha arrives with `colour` false and stays linear.
    case Kind::Srgb: return unorm(colour ? srgbEncode(v) : v, bits);
    case Kind::Snorm: return snorm(v, bits);
    case Kind::Uint: return uinteger(v, bits);
    case Kind::Sint: return sinteger(v, bits);
    case Kind::Float: return bits == 16 ? half(static_cast<float>(v)) : std::bit_cast<uint32_t>(static_cast<float>(v));
    default: return 0;
    }
}

}  // namespace

size_t KLNPackColor(KLNPixelFormat format, const double color[4], void* out)
{
    const Layout* l = std::find_if(std::begin(kLayouts), std::end(kLayouts), [&](const Layout& x) { return x.format == format; });
    // A null colour also returns 0, even when only the size is wanted; `out` is then left
    // untouched.
    if (l == std::end(kLayouts) || !color) return 0;
    uint8_t bytes[KLNPackColorMaxBytes] = {};
    const std::span<uint8_t> texel(bytes, 4);
    size_t size = 4;
    switch (l->kind) {
    case Kind::Rgb10A2:
        sysRecordSet(texel, Rgb10A2TexelLayout::red, unorm(color[R], 10));
        sysRecordSet(texel, Rgb10A2TexelLayout::green, unorm(color[G], 10));
        sysRecordSet(texel, Rgb10A2TexelLayout::blue, unorm(color[B], 10));
        sysRecordSet(texel, Rgb10A2TexelLayout::alpha, unorm(color[A], 2));
        break;
    case Kind::Bgr10A2:
        sysRecordSet(texel, Bgr10A2TexelLayout::red, unorm(color[R], 10));
        sysRecordSet(texel, Bgr10A2TexelLayout::green, unorm(color[G], 10));
        sysRecordSet(texel, Bgr10A2TexelLayout::blue, unorm(color[B], 10));
        sysRecordSet(texel, Bgr10A2TexelLayout::alpha, unorm(color[A], 2));
        break;
    case Kind::Rgb10A2Uint:
        sysRecordSet(texel, Rgb10A2TexelLayout::red, uinteger(color[R], 10));
        sysRecordSet(texel, Rgb10A2TexelLayout::green, uinteger(color[G], 10));
        sysRecordSet(texel, Rgb10A2TexelLayout::blue, uinteger(color[B], 10));
        sysRecordSet(texel, Rgb10A2TexelLayout::alpha, uinteger(color[A], 2));
        break;
    case Kind::Rg11B10F:
        sysRecordSet(texel, Rg11B10FTexelLayout::red, smallFloat(color[R], 6));
        sysRecordSet(texel, Rg11B10FTexelLayout::green, smallFloat(color[G], 6));
        sysRecordSet(texel, Rg11B10FTexelLayout::blue, smallFloat(color[B], 5));
        break;
    case Kind::Rgb9E5: sharedExponent(color, texel); break;
    default: {
        const uint32_t width = l->bits / 8;
        size = size_t{l->channels} * width;
        for (uint32_t i = 0; i < l->channels; ++i) {
            const uint64_t v = channel(l->kind, color[l->order[i]], l->bits, l->order[i] != A);
            // Copies the low `width` bytes of v, which come first on a little-endian host.
            std::memcpy(bytes + i * width, &v, width);  // little-endian channels
        }
        break;
    }
    }
    if (out) std::memcpy(out, bytes, size);
    return size;
}
