/*
 * Checks how sampler descriptions become the 64-bit hardware word and border colour values, then
 * how a device shares, stores and updates the samplers made from them. The first tests need no
 * device: they feed descriptors and raw values to the encoders and compare fields, whole words or
 * channels with numbers worked out by hand. The later ones create samplers through the device and
 * compare three places that must agree: the sampler object, its slot in the sampler pool and the
 * table that lets equal requests share. The last two send device notifications that rewrite the
 * override bits in words that already exist, once step by step and once while other threads create
 * and release samplers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "device/tarn_sampler.h"
#include "tests/memory/memory_fixture.h"
#include "texture/texture_format.h"

using namespace TarnTest;
using Tarn::SamplerDescriptor;
using Tarn::SamplerStateRecord;
using L = Tarn::SamplerStateLayout;

namespace {

// Copies the raw word into a record so that its fields can be read by name.
SamplerStateRecord recordOf(uint64_t word)
{
    SamplerStateRecord r;
    std::memcpy(r.bytes, &word, 8);
    return r;
}

// Encodes without any device, so the result never carries a device's override bits. The
// notification test relies on that when it uses this as the unchanged reference.
uint64_t wordOf(const KLNSamplerDescriptor& d) { return Tarn::SamplerStateEncoderGen5::SamplerStateFields(SamplerDescriptor(d)).word; }

// Border colour components travel as raw 32-bit values, so a float goes in as its bit pattern;
// 1.0f becomes 0x3F800000.
uint32_t floatBits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

TEST(SamplerWord, FieldsOfTheHardwareWord)
{
    // Starts from a default descriptor, so each row states only what it changes.
    auto with = [](auto change) {
        KLNSamplerDescriptor d;
        change(d);
        return d;
    };
    struct Case {
        const char* name;
        KLNSamplerDescriptor d;
        // Only the fields named in a row are compared. reductionOrCompare has to be read together
        // with weightedAverage: the value 2 is the maximum reduction when weightedAverage is 0,
        // and the comparison less when it is 1.
        std::initializer_list<std::pair<std::string_view, uint64_t>> fields;
    };
    // LOD clamps and bias are in steps of 1/64: a clamp of 2 gives 128, and the upper limit 960 is
    // 15 x 64. The bias is an 11-bit two's complement field, so -0.5 is -32, stored as 2048 - 32 =
    // 0x7E0, and the lower limit -1024 is 0x400. Anisotropy is stored as its base-2 logarithm
    // rounded up: 3 gives 2, 16 gives 4, 31 gives 5.
    const Case cases[] = {
        {"lod minimum above the maximum takes the maximum", with([](auto& d) { d.lodMinClamp = 5, d.lodMaxClamp = 2; }),
         {{"lodMin", 128}, {"lodMax", 128}}},
        {"lod maximum clamps at 960", with([](auto& d) { d.lodMaxClamp = 1000; }), {{"lodMax", 960}, {"lodMin", 0}}},
        {"negative and NaN lod minimum give 0", with([](auto& d) { d.lodMinClamp = NAN, d.lodMaxClamp = 1; }), {{"lodMin", 0}}},
        {"bias 100 clamps at 1023", with([](auto& d) { d.lodBias = 100; }), {{"lodBias", 1023}}},
        {"bias -100 clamps at -1024", with([](auto& d) { d.lodBias = -100; }), {{"lodBias", 0x400}}},
        {"bias -0.5", with([](auto& d) { d.lodBias = -0.5f; }), {{"lodBias", 0x7E0}}},
        {"anisotropy 16 normalised", with([](auto& d) { d.maxAnisotropy = 16; }), {{"anisotropy", 4}, {"unnormalized", 0}}},
        {"anisotropy 3", with([](auto& d) { d.maxAnisotropy = 3; }), {{"anisotropy", 2}}},
        {"anisotropy 31", with([](auto& d) { d.maxAnisotropy = 31; }), {{"anisotropy", 5}}},
        {"unnormalised: no anisotropy, repeat becomes clamp",
         with([](auto& d) {
             // Both modes asked for here would encode as something other than clamp with
             // normalised coordinates; repeat, for one, is 1 in the next row. Here they must come
             // out as 0, and the anisotropy of 16 must vanish as well.
             d.normalizedCoordinates = false, d.maxAnisotropy = 16, d.sAddressMode = KLNSamplerAddressModeRepeat;
             d.tAddressMode = KLNSamplerAddressModeMirrorRepeat;
         }),
         {{"anisotropy", 0}, {"unnormalized", 1}, {"sAddressMode", 0}, {"tAddressMode", 0}}},
        {"address modes normalised",
         with([](auto& d) {
             d.sAddressMode = KLNSamplerAddressModeMirrorClampToEdge, d.tAddressMode = KLNSamplerAddressModeRepeat;
             d.rAddressMode = KLNSamplerAddressModeClampToBorderColor;
         }),
         {{"sAddressMode", 5}, {"tAddressMode", 1}, {"rAddressMode", 3}}},
        {"reduction maximum", with([](auto& d) { d.reductionMode = KLNSamplerReductionModeMaximum; }),
         {{"reductionOrCompare", 2}, {"weightedAverage", 0}}},
        {"reduction minimum", with([](auto& d) { d.reductionMode = KLNSamplerReductionModeMinimum; }),
         {{"reductionOrCompare", 1}, {"weightedAverage", 0}}},
        {"weighted average without compare", with([](auto& d) { d.compareFunction = 8; }),
         {{"reductionOrCompare", 6}, {"weightedAverage", 1}}},
        {"weighted average comparing less", with([](auto& d) { d.compareFunction = KLNCompareFunctionLess; }),
         {{"reductionOrCompare", 2}, {"weightedAverage", 1}}},
        {"linear filters and mip", with([](auto& d) {
             // The mip field keeps 0 for no mip filter, so nearest is 1 and linear 2, one more
             // than in the min and mag fields.
             d.minFilter = d.magFilter = KLNSamplerMinMagFilterLinear, d.mipFilter = KLNSamplerMipFilterLinear;
         }),
         {{"minFilter", 1}, {"magFilter", 1}, {"mipFilter", 2}}},
        {"nearest mip", with([](auto& d) { d.mipFilter = KLNSamplerMipFilterNearest; }), {{"mipFilter", 1}}},
        {"border and seams", with([](auto& d) { d.borderColor = KLNSamplerBorderColorOpaqueWhite, d.forceSeamsOnCubemapFiltering = true; }),
         {{"borderColor", 2}, {"forceSeams", 1}, {"qosOverride", 0}, {"reserved54", 0}}},
    };
    // mismatches returns a text naming what differs, and an empty one means that every listed
    // field matched.
    for (const Case& c : cases) EXPECT_EQ(recordOf(wordOf(c.d)).mismatches(c.fields), "") << c.name;
}

TEST(SamplerWord, AWordPinnedByHand)
{
    KLNSamplerDescriptor d;
    d.minFilter = d.magFilter = KLNSamplerMinMagFilterLinear;
    d.mipFilter = KLNSamplerMipFilterLinear;
    d.maxAnisotropy = 4;
    d.sAddressMode = d.tAddressMode = KLNSamplerAddressModeRepeat;
    d.lodMinClamp = 1;
    d.lodMaxClamp = 10;
    d.lodBias = 0.25f;
    d.compareFunction = KLNCompareFunctionLessEqual;
    // lodMin 64, lodMax 640 << 10, anisotropy 2 << 20, mag 1 << 23, min 1 << 25, mip 2 << 27, s and t repeat
    // (1 << 29, 1 << 32), compare code 3 -> value 0 with bit 42, bias 16 << 43.
    const uint64_t expected = 64 | 640ull << 10 | 2ull << 20 | 1ull << 23 | 1ull << 25 | 2ull << 27 | 1ull << 29 |
                              1ull << 32 | 1ull << 42 | 16ull << 43;
    // Comparing the whole word also catches a stray bit in a field that the table test does not
    // name for a row.
    EXPECT_EQ(wordOf(d), expected);
}

TEST(SamplerWord, CompareCodesBothWays)
{
    // Indexed by compare function, 0 to 7. The codes are not in function order, so both directions
    // are checked: function 2 gives code 6, and code 6 must give 2 again.
    const uint32_t codes[8] = {1, 2, 6, 3, 4, 7, 5, 8};
    for (uint64_t f = 0; f < 8; ++f) {
        EXPECT_EQ(Tarn::samplerCompareCodeForFunction(f), codes[f]);
        EXPECT_EQ(Tarn::samplerCompareFunctionForCode(codes[f]), f);
    }
    // Out of range the two mappings are no longer inverses: function 9 gives code 0, and code 0
    // reads back as never.
    EXPECT_EQ(Tarn::samplerCompareCodeForFunction(9), 0u);
    EXPECT_EQ(Tarn::samplerCompareFunctionForCode(0), KLNCompareFunctionNever);
    // A second step turns the code into the value stored in the word. Less is function 1, code 2,
    // value 2; less-equal is function 3, code 3, value 0. Code 0, the one for an unknown function,
    // gives 6, the same as code 8.
    const uint32_t values[] = {6, 7, 2, 0, 3, 1, 4, 5, 6, 7, 6};
    for (uint32_t code = 0; code < 11; ++code) EXPECT_EQ(Tarn::samplerHardwareCompareValue(code), values[code]) << code;
}

TEST(SamplerBorder, ChannelOrderOfTheComponentLayout)
{
    const uint32_t widths[4] = {8, 8, 8, 8};
    // Red and alpha are set and green and blue are not, so a swap of red and blue moves a 255
    // where it can be seen.
    const uint32_t color[4] = {floatBits(1), floatBits(0), floatBits(0), floatBits(1)};
    uint32_t out[4];
    Tarn::encodeSamplerBorderColorChannels(0xA700, widths, 0, Tarn::kTarnComponentUNorm, color, out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{0, 0, 255, 255}));
    Tarn::encodeSamplerBorderColorChannels(0x8000, widths, 0, Tarn::kTarnComponentUNorm, color, out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{255, 0, 0, 255}));
    Tarn::encodeSamplerBorderColorChannels(0x10000, widths, 0, Tarn::kTarnComponentUNorm, color, out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{255, 0, 0, 0})) << "alpha only";
    // The array still holds 255 in its first entry from the call before, so an unknown layout has
    // to write the zeros and may not just return.
    Tarn::encodeSamplerBorderColorChannels(0x1234, widths, 0, Tarn::kTarnComponentUNorm, color, out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{0, 0, 0, 0})) << "unknown layout";

    // Through the format table: BGRA8 swaps red and blue, RGBA8 does not.
    const auto& table = Tarn::HAL300::TextureFormatTable::shared();
    Tarn::encodeSamplerBorderColor(table.formatForPixelFormat(80), color, out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{0, 0, 255, 255}));
    Tarn::encodeSamplerBorderColor(table.formatForPixelFormat(70), color, out);
    EXPECT_EQ(std::vector<uint32_t>(out, out + 4), (std::vector<uint32_t>{255, 0, 0, 255}));
}

TEST(SamplerBorder, WideBorderFormatsHoldTwelveBitColour)
{
    // (1, 0.5, 0, 1) in unorm: 12-bit channels give 4095 and trunc(0.5 x 4095) = 2047, the 8-bit alpha 255.
    const uint32_t color[4] = {floatBits(1), floatBits(0.5f), floatBits(0), floatBits(1)};
    const auto& table = Tarn::HAL300::TextureFormatTable::shared();
    struct Case {
        uint64_t pixelFormat;
        std::vector<uint32_t> border;
    };
    // The half in green stays in place when red and blue swap, so its value shows the channel
    // width and the position of the full value shows the order.
    const Case cases[] = {
        {71, {4095, 2047, 0, 255}},  // sRGBA8: wide, straight order
        {81, {0, 2047, 4095, 255}},  // sBGRA8: wide, red and blue swapped
        {70, {255, 127, 0, 255}},    // RGBA8: 8 bits per channel
        {80, {0, 127, 255, 255}},    // BGRA8
    };
    for (const Case& c : cases) {
        uint32_t out[4];
        Tarn::encodeSamplerBorderColor(table.formatForPixelFormat(c.pixelFormat), color, out);
        EXPECT_EQ(std::vector<uint32_t>(out, out + 4), c.border) << c.pixelFormat;
    }
}

TEST(SamplerBorder, ChannelTypes)
{
    struct Case {
        const char* name;
        // The component is raw bits, read according to the type: a float pattern for the
        // normalised and float types, a plain integer for the integer ones.
        uint32_t type, width, offset, component, expected;
    };
    // Normalised values are scaled and cut, not rounded: 0.5 x 255 = 127.5 gives 127 and 0.5 x
    // 32767 gives 16383. A signed -1 becomes -127, which is 0x81, so 0x80 appears only for the
    // integer -128. The offset shifts the finished channel left.
    const Case cases[] = {
        {"unorm half", Tarn::kTarnComponentUNorm, 8, 0, floatBits(0.5f), 127},
        {"unorm above 1 clamps", Tarn::kTarnComponentUNorm, 5, 0, floatBits(3.0f), 31},
        {"unorm at a bit offset", Tarn::kTarnComponentUNorm, 8, 6, floatBits(1.0f), 255u << 6},
        {"snorm -1", Tarn::kTarnComponentSNorm, 8, 0, floatBits(-1.0f), 0x81},
        {"snorm 0.5", Tarn::kTarnComponentSNorm, 16, 0, floatBits(0.5f), 16383},
        {"uint masked", Tarn::kTarnComponentUInt, 4, 0, 0x1F, 0xF},
        {"uint 32 as is", Tarn::kTarnComponentUInt, 32, 0, 0xDEADBEEF, 0xDEADBEEF},
        {"sint -1 in 8 bits", Tarn::kTarnComponentSInt, 8, 0, 0xFFFFFFFF, 0xFF},
        {"sint -128 in 8 bits", Tarn::kTarnComponentSInt, 8, 0, uint32_t(-128), 0x80},
        {"float 32 as is", Tarn::kTarnComponentFloat, 32, 0, floatBits(1.5f), floatBits(1.5f)},
        {"float 16", Tarn::kTarnComponentFloat, 16, 0, floatBits(1.0f), 0x3C00},
    };
    for (const Case& c : cases) {
        // Only the first channel has a width, and layout 0x8000 keeps the order straight, so the
        // whole result lands in the first output.
        const uint32_t widths[4] = {c.width, 0, 0, 0};
        const uint32_t components[4] = {c.component, 0, 0, 0};
        uint32_t out[4];
        Tarn::encodeSamplerBorderColorChannels(0x8000, widths, c.offset, c.type, components, out);
        EXPECT_EQ(out[0], c.expected) << c.name;
    }
}

TEST(SamplerBorder, HalfPrecision)
{
    struct Case {
        float value;
        uint16_t half;
    };
    // 65504 is the largest finite half, and 65520 lies halfway to the next step, 65536, so it goes
    // to infinity while 65519 falls back. At the small end 2^-24 is the smallest half above zero:
    // 2^-25 is a tie and rounds to the even 0, while 1.5 x 2^-25 is past the tie and gives 1.
    // 2^-14 is the first normal value.
    const Case cases[] = {
        {1.0f, 0x3C00},       {-2.0f, 0xC000},      {65504.0f, 0x7BFF},       {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},   {-1e9f, 0xFC00},      {std::ldexp(1.0f, -25), 0},
        {std::ldexp(1.5f, -25), 1},                  {std::ldexp(1.0f, -24), 1}, {std::ldexp(1.0f, -14), 0x0400},
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},      // halfway, rounds to even
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},  // halfway, rounds up to even
        {-0.0f, 0x8000},
    };
    for (const Case& c : cases) EXPECT_EQ(Tarn::samplerHalfFromFloat(c.value), c.half) << c.value;
    // The mask keeps the exponent and the top mantissa bit, so the sign and the rest of the
    // payload may be anything.
    EXPECT_EQ(Tarn::samplerHalfFromFloat(NAN) & 0x7E00, 0x7E00) << "a quiet NaN";
}

// The description's state word, worked out by hand: anisotropy in bits 0-4, the s, t and r address
// modes from bits 5, 8 and 11, normalized coordinates 14, LOD average 15, min and mag filters from 16
// and 18, argument buffers 20, border colour from 21, seams 24, reduction from 25; each value cut to
// its field.
TEST(SamplerDescription, TheStateWordWorkedOutByHand)
{
    KLNSamplerDescriptor d;
    d.maxAnisotropy = 3.6f;  // rounds to 4
    d.sAddressMode = 2, d.tAddressMode = 3, d.rAddressMode = 4;
    d.normalizedCoordinates = true;
    d.lodAverage = true;
    d.minFilter = d.magFilter = KLNSamplerMinMagFilterLinear;
    d.supportArgumentBuffers = true;
    d.borderColor = 2;
    d.forceSeamsOnCubemapFiltering = true;
    d.reductionMode = 1;
    // 4 | 2 << 5 | 3 << 8 | 4 << 11 | 1 << 14 | 1 << 15 | 1 << 16 | 1 << 18 | 1 << 20 | 2 << 21 |
    // 1 << 24 | 1 << 25.
    EXPECT_EQ(SamplerDescriptor(d).stateWord, 0x0355E344u);
    // Out of range: anisotropy 40 keeps 8 (40 & 31), address mode 9 keeps 1, reduction 6 keeps 2.
    KLNSamplerDescriptor wide;
    wide.maxAnisotropy = 40;
    wide.sAddressMode = 9;
    wide.normalizedCoordinates = false;
    wide.reductionMode = 6;
    // Without the cut, 9 << 5 would also set bit 8, the lowest bit of the t address mode, and 6 <<
    // 25 would set bit 27, above the reduction field.
    EXPECT_EQ(SamplerDescriptor(wide).stateWord, 8u | 1u << 5 | 2u << 25);
    // A shader's constant sampler goes into the same layout. Its filters are stored as given, so
    // the 2 in magFilter arrives as 2 << 18.
    Tarn::ConstantSamplerValues c;
    c.sAddressMode = 1, c.tAddressMode = 2, c.rAddressMode = 3;
    c.minFilter = 1;
    c.magFilter = 2;
    c.normalizedCoordinates = true;
    c.maxAnisotropy = 16;
    c.borderColor = 1;
    c.reductionMode = 2;
    // 16 | 1 << 5 | 2 << 8 | 3 << 11 | 1 << 14 | 1 << 16 | 2 << 18 | 1 << 21 | 2 << 25
    EXPECT_EQ(SamplerDescriptor(c).stateWord, 0x04295A30u);
}

TEST(SamplerDescription, FromAConstantSamplerOfAShader)
{
    Tarn::ConstantSamplerValues c;
    c.sAddressMode = 2;
    c.magFilter = 1;
    c.mipFilter = 2;
    c.normalizedCoordinates = true;
    c.compareFunction = 3;
    // Rounded to the nearest whole number, as in the API descriptor, hence the 8 below.
    c.maxAnisotropy = 7.6f;
    c.lodMaxClamp = 4;
    const SamplerDescriptor d(c);
    EXPECT_EQ(d.field(Tarn::SamplerStateWordLayout::sAddressMode), 2u);
    EXPECT_EQ(d.field(Tarn::SamplerStateWordLayout::maxAnisotropy), 8u);
    EXPECT_EQ(d.compareCode(), 3u);
    // The mask picks bits 5 to 8, so the one flag in that range that is not listed has to be
    // clear. A mip filter of 2 sets two flags, one for filtering between levels at all and one for
    // doing it linearly.
    EXPECT_EQ(d.flags & 0x1E0, SamplerDescriptor::kFlagMagLinear | SamplerDescriptor::kFlagMipFiltering |
                                   SamplerDescriptor::kFlagMipLinear);
    // The API descriptor built back from a description gives the same description.
    KLNSamplerDescriptor api = d.apiDescriptor();
    // Descriptions are compared through their ordering alone: two are equal when neither comes
    // before the other, which takes both checks.
    EXPECT_FALSE(SamplerDescriptor(api) < d);
    EXPECT_FALSE(d < SamplerDescriptor(api));
}

// ---------------------------------------------------------------------------------------------------------------
// The device's samplers

class SamplerTest : public MemoryTest {
protected:
    // Reads the word from the pool's memory, not from the sampler object, to show what was really
    // written there. It takes the pool's lock itself, and a slot without an address reads as 0.
    uint64_t slotWord(uint32_t index)
    {
        SysUnfairLockGuard g(core->_samplerPool->lock());
        const uint8_t* p = core->_samplerPool->slotAddressLocked(0, index);
        uint64_t w = 0;
        if (p) std::memcpy(&w, p, 8);
        return w;
    }
    // Counts the entries for API samplers, under the sampler lock and not the pool's lock used
    // above. Bindless samplers are not in this number.
    size_t tableSize()
    {
        SysUnfairLockGuard g(core->_samplerLock);
        return core->samplerTablesLocked().apiSamplers.size();
    }
    // Bits 55 to 59, the override field of the word. The wider mask 0x0FC0000000000000 used below
    // adds bit 54, which has to stay clear.
    static constexpr uint64_t kQoS = 0x0F80000000000000ull;
};

TEST_F(SamplerTest, EqualDescriptorsShareOneSamplerWhileItLives)
{
    KLNSamplerDescriptor d;
    d.minFilter = KLNSamplerMinMagFilterLinear;
    Ref<TarnSorrelFamilySampler> a = device->newSamplerStateWithDescriptor(d);
    Ref<TarnSorrelFamilySampler> b = device->newSamplerStateWithDescriptor(d);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a->resourceIndex(), 0u);
    EXPECT_EQ(a->uniqueIdentifier(), a->resourceIndex());
    // The pool slot must already hold the finished word when the factory returns.
    EXPECT_EQ(slotWord(a->resourceIndex()), a->impl().word());
    d.label = "other";
    Ref<TarnSorrelFamilySampler> c = device->newSamplerStateWithDescriptor(d);
    EXPECT_NE(c.get(), a.get()) << "labels tell samplers apart";
    EXPECT_EQ(c->label(), "other");

    // A released sampler is not handed out again: the next request makes a new one.
    WeakRef<TarnSorrelFamilySampler> weak(a.get());
    // Both names refer to the same sampler, so both have to be cleared before it dies. c stays
    // alive, and its entry is the one left in the table.
    a = b = nullptr;
    EXPECT_FALSE(weak.lock());
    EXPECT_EQ(tableSize(), 1u) << "the dead sampler left the table";
    // Makes the descriptor equal to that of the dead sampler again, so a stale table entry would
    // be found here if there were one.
    d.label.clear();
    Ref<TarnSorrelFamilySampler> again = device->newSamplerStateWithDescriptor(d);
    ASSERT_TRUE(again);
    EXPECT_EQ(tableSize(), 2u);
    EXPECT_EQ(slotWord(again->resourceIndex()), again->impl().word());

    // Samplers keep their device.
    EXPECT_EQ(again->device(), device.get());
}

TEST_F(SamplerTest, OverriddenLODClampsFindTheirOwnSampler)
{
    KLNSamplerDescriptor d;
    Ref<TarnSorrelFamilySampler> s = device->newSamplerStateWithDescriptor(d);
    // The clamps 1 and 2 replace those of the sampler passed in and appear in the word as 64 and
    // 128. The sampler passed in is not changed; another one is returned.
    Ref<TarnSorrelFamilySampler> o = core->findOrCreateSamplerWithOverride(s.get(), device.get(), 1, 2, false);
    ASSERT_TRUE(o);
    EXPECT_NE(o.get(), s.get());
    EXPECT_EQ(recordOf(o->impl().word()).mismatches({{"lodMin", 64}, {"lodMax", 128}}), "");
    // The last argument does not take part in the lookup: with the same clamps, true finds the
    // sampler that was made with false.
    EXPECT_EQ(core->findOrCreateSamplerWithOverride(s.get(), device.get(), 1, 2, true).get(), o.get());
}

TEST_F(SamplerTest, CustomBorderColourOfASampler)
{
    KLNSamplerDescriptor d;
    d.borderColor = KLNSamplerBorderColorCustom;
    // Format 80 is BGRA8, so the red set below comes out in the third channel.
    d.pixelFormat = 80;
    d.customBorderColorValue[0] = floatBits(1);
    d.customBorderColorValue[3] = floatBits(1);
    Ref<TarnSorrelFamilySampler> s = device->newSamplerStateWithDescriptor(d);
    ASSERT_TRUE(s);
    const uint32_t* b = s->impl().borderValue();
    EXPECT_EQ(std::vector<uint32_t>(b, b + 4), (std::vector<uint32_t>{0, 0, 255, 255}));
    // 3 is the code for a custom colour; the colour itself is not in the word but in the border
    // value.
    EXPECT_EQ(recordOf(s->impl().word()).get(L::borderColor), 3u);
    d.pixelFormat = 9999;  // outside the table: the default entry, no colour
    Ref<TarnSorrelFamilySampler> t = device->newSamplerStateWithDescriptor(d);
    EXPECT_EQ(std::vector<uint32_t>(t->impl().borderValue(), t->impl().borderValue() + 4), (std::vector<uint32_t>{0, 0, 0, 0}));
}

TEST_F(SamplerTest, CustomBorderColourOfAWideBorderFormat)
{
    KLNSamplerDescriptor d;
    d.borderColor = KLNSamplerBorderColorCustom;
    d.pixelFormat = 81;  // sBGRA8
    d.customBorderColorValue[0] = floatBits(1);
    d.customBorderColorValue[1] = floatBits(0.25f);
    d.customBorderColorValue[3] = floatBits(0.5f);
    Ref<TarnSorrelFamilySampler> s = device->newSamplerStateWithDescriptor(d);
    ASSERT_TRUE(s);
    // Blue 0, green trunc(0.25 x 4095) = 1023, red 4095 in 12 bits; alpha trunc(0.5 x 255) = 127 in 8.
    const uint32_t* b = s->impl().borderValue();
    EXPECT_EQ(std::vector<uint32_t>(b, b + 4), (std::vector<uint32_t>{0, 1023, 4095, 127}));
}

TEST_F(SamplerTest, BindlessConstantSamplersAreSharedWhileHeld)
{
    SamplerDescriptor d;
    // Bit 14 alone: normalised coordinates, everything else zero.
    d.stateWord = 1u << 14;
    std::shared_ptr<Tarn::HAL300::Sampler> a = core->allocateBindlessConstantSampler(d);
    std::shared_ptr<Tarn::HAL300::Sampler> b = core->allocateBindlessConstantSampler(d);
    EXPECT_EQ(a, b);
    // Noted before the references go, for the comparison after the slot has been freed.
    const uint32_t index = a->resourceIndex();
    EXPECT_NE(index, 0u);
    // Both holders must let go; with one left, the next request would return the same live
    // sampler.
    a.reset();
    b.reset();
    std::shared_ptr<Tarn::HAL300::Sampler> c = core->allocateBindlessConstantSampler(d);
    // One owner means that the device's own table holds no strong reference, so a sampler dies
    // with its last user.
    EXPECT_EQ(c.use_count(), 1);
    EXPECT_EQ(c->resourceIndex(), index) << "the slot came back and was handed out again";
}

TEST_F(SamplerTest, TypeZeroNotificationsRestampEverySampler)
{
    KLNSamplerDescriptor d;
    d.forceSeamsOnCubemapFiltering = true;
    Ref<TarnSorrelFamilySampler> api = device->newSamplerStateWithDescriptor(d);
    std::shared_ptr<Tarn::HAL300::Sampler> bindless = core->allocateBindlessConstantSampler(SamplerDescriptor(d));
    // The registered list points at these two locals and notifications write through the pointers,
    // so they have to outlive the registration, which ends further down.
    uint64_t words[2] = {0x0040000000000001ull, 0x0123};  // one with a stray bit 54
    Tarn::ConstantSamplerList list{{&words[0], &words[1]}};
    core->registerConstantSamplerList(list);
    EXPECT_EQ(words[0], 1u) << "bit 54 cleared at registration";

    Tarn::Device::deviceNotificationCallback(core, 0, 0, 7);
    // The value is kept as sent, but the words carry only on or off: 7 here and 1 at the end both
    // set all five override bits.
    EXPECT_EQ(core->samplerQoSOverride(), 7u);
    // Covers all the places a word can live: both sampler objects, both words of the registered
    // list and both pool slots. Missing one would leave it out of step with the others.
    for (uint64_t w : {api->impl().word(), bindless->word(), words[0], words[1], slotWord(api->resourceIndex()),
                       slotWord(bindless->resourceIndex())})
        EXPECT_EQ(w & 0x0FC0000000000000ull, kQoS) << std::hex << w;
    EXPECT_EQ(words[1] & ~kQoS, 0x0123u);
    // The descriptor must still be as it was when the sampler was made, which is why it is changed
    // only after this line.
    EXPECT_EQ(api->impl().word() & ~kQoS, wordOf(d)) << "nothing else changed";

    // Samplers made while the override is on carry it from the start.
    d.lodBias = 1;
    Ref<TarnSorrelFamilySampler> later = device->newSamplerStateWithDescriptor(d);
    EXPECT_EQ(later->impl().word() & kQoS, kQoS);

    // Only the low 32 bits of the value count.
    Tarn::Device::deviceNotificationCallback(core, 0, 0, 1ull << 40);
    // 1 << 40 has nothing in its low 32 bits, so it counts as 0 and switches the override off
    // everywhere, also in the sampler that was created with it.
    for (uint64_t w : {api->impl().word(), later->impl().word(), bindless->word(), words[0], slotWord(later->resourceIndex())})
        EXPECT_EQ(w & 0x0FC0000000000000ull, 0u) << std::hex << w;

    core->unregisterConstantSamplerList(list);
    Tarn::Device::deviceNotificationCallback(core, 0, 0, 1);
    // The word was left without the override by the notification before, so it stays clear only if
    // this one passes it by, while the API sampler still follows.
    EXPECT_EQ(words[0] & kQoS, 0u) << "an unregistered list is left alone";
    EXPECT_EQ(api->impl().word() & kQoS, kQoS);
}

TEST_F(SamplerTest, RestampingRacesSamplerCreationAndRelease)
{
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    // Each round drops its sampler at the end, so creation and release both run against the
    // notifier. The two seeds give anisotropies 2 and 3, so the threads never ask for equal
    // descriptors; what they contend for is the tables and the pool.
    auto churn = [&](int seed) {
        for (int i = 0; i < 400; ++i) {
            KLNSamplerDescriptor d;
            d.lodBias = float((i * 7 + seed) % 23);
            d.maxAnisotropy = float(1 + seed);
            Ref<TarnSorrelFamilySampler> s = device->newSamplerStateWithDescriptor(d);
            if (s) ++made;
            // Every third round also makes a bindless sampler from the same descriptor, so that
            // kind is created and released during the race too.
            if (i % 3 == 0) {
                std::shared_ptr<Tarn::HAL300::Sampler> b = core->allocateBindlessConstantSampler(SamplerDescriptor(d));
            }
        }
    };
    std::thread notifier([&] {
        // Alternates between off and on, so words are rewritten in both directions.
        uint64_t v = 0;
        while (!stop.load()) Tarn::Device::deviceNotificationCallback(core, 0, 0, (v++) & 1);
    });
    std::thread a(churn, 1), b(churn, 2);
    // The creating threads are joined before stop is set, which keeps notifications coming for as
    // long as samplers are being made.
    a.join();
    b.join();
    stop = true;
    notifier.join();
    // Two threads of 400 rounds: no request may have failed, which also needs slots to come back
    // to the pool as samplers die.
    EXPECT_EQ(made.load(), 800);
    // Every sampler alive now follows the last override.
    Tarn::Device::deviceNotificationCallback(core, 0, 0, 1);
    // The first thread asked for this descriptor too, for instance at i = 20, where (140 + 1) % 23
    // = 3. Its samplers are gone, so this request makes a new one, and both the object and its
    // slot must carry the override.
    KLNSamplerDescriptor d;
    d.lodBias = 3;
    d.maxAnisotropy = 2;
    Ref<TarnSorrelFamilySampler> s = device->newSamplerStateWithDescriptor(d);
    EXPECT_EQ(s->impl().word() & kQoS, kQoS);
    EXPECT_EQ(slotWord(s->resourceIndex()) & kQoS, kQoS);
}

}  // namespace
