// The DQuad form written from its fields: a form of the one-channel 16-bit format at each lossy
// footprint, bytes laid out by hand (mode, base field, anchor, padding, seven slots), among them
// slots wider than their codes and fields that carry bits past their widths; and forms of the
// two-channel 8-bit format whose codes do not fit their groups.
#include <gtest/gtest.h>

#include "compression/brennic_r16.h"
#include "compression/brennic_rg8.h"
#include "tests/compression/codec_instances.h"

namespace TarnTest {
namespace {

using R16 = PixelFormatTraits<kPixelFormatR16>;
using RG8 = PixelFormatTraits<kPixelFormatRG8>;

template <TarnTextureFootprint FP>
std::string packed(const R16::DQuadForm& form)
{
    Bytes out(R16::dquadBytes(FP), 0);
    R16::DQuadCoder<FP>::packDQuadForm(out.data(), form);
    return hex(out);
}

TEST(DQuadPack, FieldsInPlace)
{
    struct Case {
        const char* name;
        unsigned fp;
        R16::DQuadForm form;
        const char* bytes;
    };
    const Case cases[] = {
        // Mode 13 at footprint 3: 8-bit base field 0xAB, anchor 5, 7-bit slots, no padding.
        {"mode 13, 7-bit slots", 3, {{13}, {0xAB00}, {5}, {{1, 2, 3, 4, 5, 6, 127}}}, "BD DA 80 60 40 28 18 FE"},
        // The same with bits past each field's width: the base's dropped byte, anchor 13, code 0xFF.
        {"bits past the widths", 3, {{13}, {0xABCD}, {13}, {{1, 2, 3, 4, 5, 6, 0xFF}}}, "BD DA 80 60 40 28 18 FE"},
        // Mode 15 at footprint 2: 10-bit base field, 9-bit slots.
        {"mode 15, 9-bit slots", 2, {{15}, {0}, {0}, {{511, 36, 256, 0, 0, 0, 0}}}, "0F 00 FE 93 00 08 00 00 00 00"},
        // Mode 0 at footprint 1: the 16-bit base, 3 bits of padding, 5-bit codes in 10-bit slots.
        {"mode 0, codes narrower than slots", 1, {{0}, {0x1234}, {2}, {{0, 1, 2, 3, 31, 17, 9}}}, "40 23 21 00 10 80 00 03 7C 10 41 02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = c.fp == 1 ? packed<1>(c.form) : c.fp == 2 ? packed<2>(c.form) : packed<3>(c.form);
        EXPECT_EQ(got, c.bytes);
    }
}

TEST(DQuadPack, CodesPastTheEndLeftOut)
{
    // Footprint 2, 8 bytes: the groups of these modes are wider than the 5 or 4 bits the head leaves
    // them, so they follow each other with no gap; a code that would end past bit 63 is left out
    // whole, and a narrower code after it that still ends by bit 63 takes its place.
    struct Case {
        const char* name;
        RG8::DQuadForm form;
        const char* bytes;
    };
    const Case cases[] = {
        // Modes 4 and 3 (codes 2, 1; bases 0x81, 0x7E; anchors 3, 4; padding 1): 4- and 2-bit codes
        // from bit 29; slot 5's code of channel 0 ends at bit 62, channel 1's (1) is left out, bit 63 clear.
        {"modes 4, 3", {{4, 3}, {0x81, 0x7E}, {3, 4}, {{15, 0, 10, 5, 1, 8, 3}, {0, 1, 2, 3, 0, 1, 2}}}, "4A A0 DF E8 81 D4 3A 40"},
        // Modes 2 and 3 (code 0 with extension 3, code 1; padding 6): 2- and 4-bit codes from bit 36;
        // slot 4's code of channel 1 is left out and slot 5's of channel 0 takes bits 62 and 63.
        {"modes 2, 3", {{2, 3}, {0xA5, 0x3C}, {6, 1}, {{1, 2, 3, 1, 2, 1, 1}, {9, 6, 15, 3, 10, 5, 12}}}, "C8 A5 3C 0E 50 6A 7F 63"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(RG8::dquadBytes(2) + 1, 0);
        RG8::DQuadCoder<2>::packDQuadForm(out.data(), c.form);
        EXPECT_EQ(out.back(), 0u);
        out.pop_back();
        EXPECT_EQ(hex(out), c.bytes);
    }
}

} // namespace
} // namespace TarnTest
