/*
 * Checks the four state words that StateFields computes from an Inputs value, read either raw or
 * as named fields through record(). A test takes attachment() or a default Inputs, changes a few
 * members and constructs StateFields again after a change, since an existing one keeps the words
 * of its earlier inputs. The meaning of word2 depends on the surface: it can hold mip levels,
 * linear array layers, a second plane or a companion address, and two tests copy it into the
 * record type that fits. word3 is checked mainly for planar surfaces, where it carries codes such
 * as the colour conversion.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "isa/pbe_state_encoder.h"

namespace Tarn {
namespace {

using Encoder = PBEStateEncoderGen10;
using Inputs = Encoder::Inputs;
using L = PBETextureLayoutLayout;

PBETextureLayout layout(uint64_t order, uint64_t dimension, uint8_t arrayKind = 0, uint32_t accessPattern = 0)
{
    // arrayKind replaces byte 2 as a whole: bit 0 means array, bit 1 multisample, and the tests
    // use 4 for planar. accessPattern fills bytes 4-7 low byte first, so 5u << 8 puts 5 into byte
    // 5.
    PBETextureLayout l;
    l.set(L::memoryOrder, order);
    l.set(L::dimension, dimension);
    l.bytes[2] = arrayKind;
    for (int i = 0; i < 4; ++i) l.bytes[4 + i] = static_cast<uint8_t>(accessPattern >> (8 * i));
    return l;
}

// A reference attachment: 1920 x 1080, two-dimensional, GPU-native order 1, the fixed format.
Inputs attachment()
{
    Inputs in;
    in.writeType = Encoder::WriteType::RenderTarget;
    in.formatCode = 0x23;
    in.formatSubCode = 3;
    // Four 3-bit selectors starting at bit 6: 2, 3, 4 and 5. They turn into channel codes 0, 1, 2
    // and 3, which are the 0xE4 in bits 16-23 of word0 below.
    in.swizzle = 0x2C680;
    in.layout = layout(1, 2);
    in.width = 1920;
    in.height = 1080;
    in.depth = 1;
    in.baseAddress = 0x123400;
    return in;
}

Inputs with(Inputs in, const std::function<void(Inputs&)>& edit)
{
    // The parameter is a copy, so the caller's inputs stay as they were.
    edit(in);
    return in;
}

TEST(PBEState, WordsOfAnAttachment)
{
    struct Case {
        const char* name;
        Inputs in;
        uint64_t words[4];
    };
    // In word0 width - 1 = 0x77F starts at bit 24 and height - 1 = 0x437 at bit 39. word1 starts
    // with the address >> 4, 0x123400 giving 0x12340, and takes the linear stride as 7680 - 1 =
    // 0x1DFF at bit 44. Level 2 of 5 puts levelCount - 1 = 4 at bit 48 and the level at bit 44 of
    // word2.
    const Case cases[] = {
        {"GPU-native order", attachment(), {0x00021B877FE468D2ull, 0x0000000000012340ull, 0, 0}},
        {"linear rows: address bits 4-5 and the stride",
         with(attachment(), [](Inputs& in) {
             in.layout = layout(0, 2);
             in.baseAddress = 0x123410;
             in.stride0 = 7680;
         }),
         {0x00021B877FE468C2ull, 0x01DFF00000012341ull, 0, 0}},
        {"level 2 of 5", with(attachment(), [](Inputs& in) {
             in.mipLevel = 2;
             in.levelCount = 5;
         }),
         {0x10021B877FE468D2ull, 0x8000000000012340ull, 0x0004200000000000ull, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoder::StateFields s(c.in);
        EXPECT_EQ(s.word0, c.words[0]) << std::hex << s.word0;
        EXPECT_EQ(s.word1, c.words[1]) << std::hex << s.word1;
        EXPECT_EQ(s.word2, c.words[2]) << std::hex << s.word2;
        EXPECT_EQ(s.word3, c.words[3]) << std::hex << s.word3;
    }
}

TEST(PBEState, DimensionCodes)
{
    struct Case {
        uint64_t dimension;
        uint8_t arrayKind;  // bit 0 array, bit 1 multisample
        uint32_t targetLayers;
        uint64_t image, attachment;
    };
    // The layer count matters only to an attachment: cubes and arrays get code 2 for a single
    // target layer and 3 for more, while an image write keeps 6 for a cube, 7 for a cube array and
    // 3 for an array. Combinations without a code of their own give 15, as dimension 9 does even
    // with the multisample bit set.
    const Case cases[] = {
        {1, 0, 1, 2, 2}, {2, 0, 1, 2, 2}, {2, 2, 1, 4, 4}, {3, 0, 1, 5, 5}, {4, 0, 1, 6, 2}, {4, 0, 6, 6, 3},
        {4, 1, 1, 7, 2}, {4, 1, 12, 7, 3}, {2, 3, 1, 8, 8}, {0, 3, 1, 8, 8}, {1, 1, 1, 3, 2}, {2, 1, 4, 3, 3},
        {0, 0, 1, 15, 15}, {5, 0, 1, 15, 15}, {9, 2, 1, 15, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dimension " << c.dimension << " kind " << int(c.arrayKind) << " layers " << c.targetLayers);
        Inputs in = attachment();
        in.layout = layout(1, c.dimension, c.arrayKind);
        in.targetLayers = c.targetLayers;
        in.writeType = Encoder::WriteType::ImageWrite;
        EXPECT_EQ(Encoder::StateFields(in).record().get(PBEStateLayout::dimensionCode), c.image);
        in.writeType = Encoder::WriteType::RenderTarget;
        EXPECT_EQ(Encoder::StateFields(in).record().get(PBEStateLayout::dimensionCode), c.attachment);
    }
}

TEST(PBEState, ChannelCodesOfTheSwizzleSelectors)
{
    Inputs in = attachment();
    // Selectors 2, 3, 4 give 0, 1, 2; every other selector gives 3.
    for (uint32_t s = 0; s < 8; ++s) {
        // Only the first selector varies. The fixed codes of the other three show that a value of
        // s does not disturb its neighbours.
        in.swizzle = s << 6 | 2 << 9 | 3 << 12 | 4 << 15;
        const auto r = Encoder::StateFields(in).record();
        EXPECT_EQ(r.mismatches({{"channel0", s >= 2 && s <= 4 ? s - 2 : 3}, {"channel1", 0}, {"channel2", 1}, {"channel3", 2}}), "")
            << s;
    }
}

TEST(PBEState, SparseTextureInGpuNativeOrder)
{
    Inputs in = attachment();
    in.writeType = Encoder::WriteType::ImageWrite;
    in.sparsePageSize = 0x10000;
    const Encoder::StateFields s(in);
    EXPECT_EQ(s.word0 >> 62 & 1, 1u);
    // The two lowest bits of word1 have two uses: address bits 4-5 for linear rows, as in the
    // 0x12341 above, and the page size code for a sparse texture. The address field proper starts
    // above them and holds the address >> 6.
    EXPECT_EQ(s.word1 & 3, 2u);
    EXPECT_EQ(s.record().mismatches({{"sparseFlag", 1}, {"addressLowOrPageCode", 2}, {"baseAddress", 0x123400 >> 6},
                                     {"sparseExtentFlag", 0}}),
              "");
    in.layout = layout(2, 2);  // another order: no sparse flag, the page size only marks the extent
    // Has to follow the layout() call, which sets byte 2 back to 0.
    in.layout.bytes[2] = 1;
    EXPECT_EQ(Encoder::StateFields(in).record().mismatches({{"sparseFlag", 0}, {"sparseExtentFlag", 1}, {"addressLowOrPageCode", 0}}), "");
    // Page sizes 0x4000, 0x10000 and 0x40000 have codes 1, 2 and 3; another size such as 0x8000
    // gives 0. The layout is set again because the previous step left a different order in it.
    for (auto [page, code] : {std::pair<uint32_t, uint64_t>{0x4000, 1}, {0x40000, 3}, {0x8000, 0}}) {
        in.layout = layout(1, 2);
        in.sparsePageSize = page;
        EXPECT_EQ(Encoder::StateFields(in).record().get(PBEStateLayout::addressLowOrPageCode), code) << page;
    }
}

TEST(PBEState, ExtentByOrderAndDimension)
{
    struct Case {
        const char* name;
        Inputs in;
        uint64_t extent;
    };
    auto cube = [](Encoder::WriteType type, uint8_t kind) {
        return with(attachment(), [=](Inputs& in) {
            in.writeType = type;
            in.layout = layout(2, 4, kind);
            in.arrayLength = 3;
            in.firstLayer = 4;
            in.targetLayers = 2;
        });
    };
    // The field holds a count minus one, and the count depends on the use. The image write ignores
    // firstLayer: 3 - 1 = 2. The cube array attachment counts faces from it: 18 - 4 - 1 = 13. The
    // single cube keeps 6 - 1 = 5 even with firstLayer 4. Three dimensions give 16 - 5 - 1 = 10.
    // Without a stride the result is 0, not a wrapped -1.
    const Case cases[] = {
        {"image array: layers - 1", cube(Encoder::WriteType::ImageWrite, 1), 2},
        {"attachment of a cube array: 6 layers each from the first", cube(Encoder::WriteType::RenderTarget, 1), 6 * 3 - 4 - 1},
        {"attachment of a cube: its 6 faces", cube(Encoder::WriteType::RenderTarget, 0), 5},
        {"three-dimensional attachment: depth planes from the plane",
         with(attachment(), [](Inputs& in) {
             in.layout = layout(1, 3);
             in.depth = 16;
             in.depthSlice = 5;
         }),
         10},
        {"linear: the stride", with(attachment(), [](Inputs& in) {
             in.layout = layout(0, 2);
             in.stride0 = 256;
         }),
         255},
        {"linear without a stride", with(attachment(), [](Inputs& in) { in.layout = layout(3, 2); }), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Encoder::StateFields(c.in).record().get(PBEStateLayout::extent), c.extent);
    }
}

TEST(PBEState, FormatClassCodeWithGamma)
{
    struct Case {
        uint64_t pixelFormat;
        bool planar;
        uint64_t code;
    };
    // The same number can differ by layout: 610 gives 2 when planar and 1 when not. The codes are
    // not plain ranges either, as planar 570 gives 1 although 563 and 575 around it give 3.
    const Case cases[] = {
        {563, true, 3}, {575, true, 3}, {585, true, 3}, {610, true, 2}, {620, true, 2}, {570, true, 1}, {614, true, 1},
        {700, true, 1}, {587, false, 3}, {641, false, 3}, {623, false, 2}, {640, false, 2}, {70, false, 1}, {610, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pixelFormat);
        Inputs in = attachment();
        in.pixelFormat = c.pixelFormat;
        in.layout = layout(1, 2, c.planar ? 4 : 0);
        // Without gamma encoding the code is 0 whatever the format.
        EXPECT_EQ(Encoder::StateFields(in).record().get(PBEStateLayout::formatClassCode), 0u);
        in.gammaEncoding = 1;
        EXPECT_EQ(Encoder::StateFields(in).record().get(PBEStateLayout::formatClassCode), c.code);
    }
}

TEST(PBEState, LinearArrayCarriesItsLayers)
{
    Inputs in;
    in.layout = layout(0, 2, 1);
    in.width = 64;
    in.height = 64;
    in.stride0 = 256;
    in.arrayLength = 6;
    in.mipLevel = 1;
    in.levelCount = 3;
    const Encoder::StateFields s(in);
    EXPECT_EQ(s.record().mismatches({{"dimensionCode", 3}, {"extensionFlag", 1}, {"mipFlag", 1}, {"extent", 255}}), "");
    // Layers of 256 x 64 bytes; P = 262144, layer field (P * 16 - 16) in bits 11-38.
    SysRecord<PBELinearArrayWordLayout> w;
    std::memcpy(w.bytes, &s.word2, 8);
    EXPECT_EQ(w.mismatches({{"arrayLengthMinus1", 5}, {"layerSizeUnits", (262144ull * 16 - 16) >> 11}, {"mipLevel", 1},
                            {"levelCountMinus1", 2}}),
              "");
    // Traced: 6 - 1 = 5 in the lowest bits, (262144 * 16 - 16) >> 11 = 0x7FF at bit 11, level 1 at
    // bit 44 and 3 - 1 = 2 at bit 48.
    EXPECT_EQ(s.word2, 0x0002'1000'003F'F805ull);
    EXPECT_EQ(s.word3, 0u);
}

TEST(PBEState, PlanarVideoWithPlaneOneAndCompanion)
{
    Inputs in;
    in.layout = layout(1, 2, 4, 1u << 4 | 5u << 8 | 0u << 16);  // default codes, companion code 5, plane code 0
    in.width = in.height = 128;
    in.baseAddress = 0x400000;
    in.plane1Address = 0x410000;
    in.stride1 = 128;
    in.companionAddress = 0x500000;
    in.colorSpaceConversion = 2;
    in.chromaLocation = 5;
    in.yuvType = 3;
    const Encoder::StateFields s(in);
    // Conversion 2 gives code 3, and location 5 with yuvType 3 gives chroma code 5, as in the
    // tables of the next test.
    EXPECT_EQ(s.record().mismatches({{"extensionFlag", 1}, {"companionFlag", 1}, {"conversionCode", 3}, {"chromaCode", 5},
                                     {"planeCode", 4}}),
              "");
    SysRecord<PBEPlaneWordLayout> w;
    std::memcpy(w.bytes, &s.word2, 8);
    EXPECT_EQ(w.mismatches({{"planeAddress", 0x41000}, {"stride1Minus1", 127}, {"companionCode", 5}}), "");
    // Companion code 5 at bit 60, stride1 - 1 = 0x7F at bit 44 and the plane address 0x410000 >> 4
    // in the low bits.
    EXPECT_EQ(s.word2, 0x5007F00000041000ull);
    EXPECT_EQ(s.word3, 0x000000000000051Cull);

    // Without its own codes the defaults apply; without a companion there are none.
    in.layout = layout(1, 2, 4, 1u << 4);
    EXPECT_EQ(Encoder::StateFields(in).word2 >> 60, 4u);
    in.companionAddress = 0;
    const Encoder::StateFields noCompanion(in);
    EXPECT_EQ(noCompanion.word2 >> 60, 0u);
    EXPECT_EQ(noCompanion.word3, 0x518u);
}

TEST(PBEState, ChromaAndConversionCodes)
{
    struct Case {
        uint32_t location, yuvType;
        uint64_t chroma;
    };
    // The location alone does not decide the code: location 5 gives 1 for yuvType 2, 5 for yuvType
    // 3 and 4 for yuvType 1. An unlisted location still gets a code, as 9 does with 4.
    const Case cases[] = {{1, 2, 1}, {1, 3, 3}, {3, 3, 1}, {4, 2, 2}, {5, 2, 1}, {5, 3, 5}, {6, 2, 2}, {6, 3, 6},
                          {0, 2, 2}, {9, 3, 4}, {5, 1, 4}};
    for (const Case& c : cases) {
        Inputs in;
        in.layout = layout(1, 2, 4);
        in.chromaLocation = c.location;
        in.yuvType = c.yuvType;
        EXPECT_EQ(Encoder::StateFields(in).record().get(PBEStateLayout::chromaCode), c.chroma) << c.location << " " << c.yuvType;
    }
    // Conversions 2 and 3 swap their codes, the other accepted values here map to themselves, and
    // 9 and 32 give 0.
    const std::pair<uint32_t, uint64_t> conversions[] = {{1, 1}, {2, 3}, {3, 2}, {4, 4}, {8, 8}, {9, 0}, {28, 28}, {31, 31}, {32, 0}};
    for (auto [conversion, code] : conversions) {
        Inputs in;
        in.layout = layout(1, 2, 4);
        in.colorSpaceConversion = conversion;
        EXPECT_EQ(Encoder::StateFields(in).record().get(PBEStateLayout::conversionCode), code) << conversion;
    }
    // Not planar: no colour-conversion word.
    Inputs plain;
    plain.layout = layout(1, 2, 0);
    plain.colorSpaceConversion = 2;
    EXPECT_EQ(Encoder::StateFields(plain).word3, 0u);
}

TEST(PBEState, CompanionOnlyKeepsTheMipInformation)
{
    Inputs in;
    in.layout = layout(2, 2, 0, 2u << 8);
    in.width = in.height = 256;
    in.companionAddress = 0x7654320;
    in.mipLevel = 3;
    in.levelCount = 9;
    const Encoder::StateFields s(in);
    // Companion code 2 from byte 5 of the layout at bit 60, 9 - 1 = 8 at bit 48, level 3 at bit 44
    // and the companion address >> 4 below. The mip fields sit where they do without a companion.
    EXPECT_EQ(s.word2, 0x2008300000765432ull);
    EXPECT_EQ(s.record().mismatches({{"extensionFlag", 1}, {"companionFlag", 1}, {"mipFlag", 1}}), "");
}

TEST(PBEState, ExtraBitAndLinearFlag)
{
    Inputs in = attachment();
    in.extraBit = 1;
    in.linearFlag = true;
    // The linear flag is dropped for order 1 although the input asks for it; the same input with
    // order 0 places it.
    EXPECT_EQ(Encoder::StateFields(in).record().mismatches({{"extraBit", 1}, {"linearFlag", 0}}), "");
    in.layout = layout(0, 2);
    EXPECT_EQ(Encoder::StateFields(in).record().mismatches({{"extraBit", 1}, {"linearFlag", 1}}), "");
    // Only bit 0 of the byte is placed: higher bits never reach the neighbouring fields.
    in.extraBit = 0xFE;
    in.linearFlag = false;
    in.rotation = 0;
    EXPECT_EQ(Encoder::StateFields(in).record().mismatches({{"extraBit", 0}, {"linearFlag", 0}, {"rotation", 0}, {"sampleCode", 0}}), "");
}

TEST(PBEState, RotationAndSampleCodes)
{
    // Not a mask of the low bits: rotation 4 gives 1, where 4 & 3 would give 0, and 5 gives 0.
    for (auto [rotation, code] : {std::pair<uint32_t, uint64_t>{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 1}, {5, 0}}) {
        Inputs in = attachment();
        in.rotation = rotation;
        EXPECT_EQ(Encoder::StateFields(in).record().get(PBEStateLayout::rotation), code) << rotation;
    }
    // One and two samples share code 0, so the code alone cannot tell them apart.
    for (auto [samples, code] : {std::pair<uint32_t, uint64_t>{1, 0}, {2, 0}, {4, 1}, {8, 2}}) {
        Inputs in = attachment();
        in.samples = samples;
        EXPECT_EQ(Encoder::StateFields(in).record().get(PBEStateLayout::sampleCode), code) << samples;
    }
}

}  // namespace
}  // namespace Tarn
